// Unique rows and base names over the scripted backend: which query texts
// the provider reads as a simple query over one table, the key columns it
// adds hidden to such a query, the base names it gives columns a server
// left undescribed, and a table parameter's columns left to defaults.
#include "ProviderTestSupport.h"

#include "oledb/ProviderInternal.h"
#include "oledb/ScriptedBackend.h"
#include "rtl/Utf.h"

#include <algorithm>

using namespace ProviderTest;
using OleDbProvider::ParseSimpleSelect;
using OleDbProvider::TSimpleSelect;

namespace {

const CLSID KeyColumnsClass = GuidFromText("3E1F0A55-9C7D-4B21-8E6A-5D2C7B19F0C7");

TBackendColumn KeyColsCol(const char16_t* name, TBackendType type)
{
    TBackendColumn c;
    c.Name = name;
    c.Type = type;
    c.Size = 20;
    return c;
}

struct TKeyColsFixture {
    std::shared_ptr<TScriptedServer> Server = std::make_shared<TScriptedServer>();
    ComPtr<IDBInitialize> DataSource;
    ComPtr<IDBCreateCommand> Session;
    std::vector<TCatalogArgs> KeyLookups;

    TKeyColsFixture()
    {
        OpenScriptedSession(KeyColumnsClass, Server, DataSource, IID_IDBCreateCommand,
                            reinterpret_cast<IUnknown**>(Session.Put()));
        // The key of dbo.Items: Shop, then ID (the catalog lists them in
        // another order than the key's).
        Server->OnCatalog = [this](TCatalogQuery q, const TCatalogArgs& args) {
            TScriptedBatch b;
            if (q != TCatalogQuery::PrimaryKeys)
                return b;
            KeyLookups.push_back(args);
            TScriptedResult r;
            r.Columns = {KeyColsCol(u"TABLE_CAT", TBackendType::WString), KeyColsCol(u"TABLE_SCHEM", TBackendType::WString),
                         KeyColsCol(u"TABLE_NAME", TBackendType::WString), KeyColsCol(u"COLUMN_NAME", TBackendType::WString),
                         KeyColsCol(u"KEY_SEQ", TBackendType::Int16), KeyColsCol(u"PK_NAME", TBackendType::WString)};
            if (args.Name && *args.Name == u"Items") {
                r.Rows.push_back({String(u"CFG"), String(u"dbo"), String(u"Items"), String(u"ID"), Int64(2), String(u"PK")});
                r.Rows.push_back({String(u"CFG"), String(u"dbo"), String(u"Items"), String(u"Shop"), Int64(1), String(u"PK")});
            }
            b.Results = {r};
            return b;
        };
    }

    ComPtr<ICommandText> Command(const String& sql, bool unique)
    {
        ComPtr<ICommandText> cmd;
        EXPECT_EQ(Session->CreateCommand(nullptr, IID_ICommandText, reinterpret_cast<IUnknown**>(cmd.Put())), S_OK);
        cmd->SetCommandText(DBGUID_DEFAULT, sql.c_str());
        EXPECT_EQ(SetProps(cmd.As<ICommandProperties>().Get(), DBPROPSET_ROWSET,
                           {{DBPROP_UNIQUEROWS, unique}, {DBPROP_IColumnsRowset, true}}),
                  S_OK);
        return cmd;
    }

    std::vector<String> Statements() const
    {
        std::vector<String> out;
        for (const String& s : Server->GetLog())
            if (s.rfind(u"SELECT", 0) == 0)
                out.push_back(s);
        return out;
    }
};

std::vector<String> KeyColsItems(const TSimpleSelect& s)
{
    std::vector<String> out;
    for (const auto& i : s.Items)
        out.push_back(i.Star ? String(u"*") : i.Column);
    return out;
}

}  // namespace

// What the provider reads as a plain query over one table, and what not:
// the table's name parts, the column each item names (empty for an
// expression) and where the select list ends.
TEST(ProviderKeyColumns, SimpleQueriesOverOneTable)
{
    struct TCase {
        const char16_t* Sql;
        const char16_t* Catalog;
        const char16_t* Schema;
        const char16_t* Table;
        std::vector<String> Items;
        const char16_t* List;  // the text up to the end of the select list
    } read[] = {
        {u"SELECT Name, Price FROM dbo.Items WHERE ID > 1", u"", u"dbo", u"Items", {u"Name", u"Price"},
         u"SELECT Name, Price"},
        {u"select top (5) i.[Na]]me] AS n, Price*2 x, N'lit' /* c */ FROM [CFG].[dbo].[It ems] AS i WITH (NOLOCK) "
         u"ORDER BY 1;",
         u"CFG", u"dbo", u"It ems", {u"Na]me", u"", u""}, u"select top (5) i.[Na]]me] AS n, Price*2 x, N'lit'"},
        {u"SELECT * FROM CFG..Items", u"CFG", u"", u"Items", {u"*"}, u"SELECT *"},
        // Doubled closers inside a quoted name, at its end too, are one.
        {u"SELECT [a]]]]b], \"x\"\"\", [c]]] FROM [dbo]]].\"It\"\"em\"\"s\"", u"", u"dbo]", u"It\"em\"s",
         {u"a]]b", u"x\"", u"c]"}, u"SELECT [a]]]]b], \"x\"\"\", [c]]]"},
        {u"SELECT t.* , \"Extra\" -- note\nFROM Items t", u"", u"", u"Items", {u"*", u"Extra"},
         u"SELECT t.* , \"Extra\""},
        {u"SELECT Name FROM Items WHERE ID IN (SELECT ID FROM Other GROUP BY ID)", u"", u"", u"Items", {u"Name"},
         u"SELECT Name"},
        {u"SELECT NULL, @v, Code = ID, ISNULL(Name, N'') AS Name, CAST(Price AS varchar(10)) FROM Items", u"", u"",
         u"Items", {u"", u"", u"ID", u"", u""},
         u"SELECT NULL, @v, Code = ID, ISNULL(Name, N'') AS Name, CAST(Price AS varchar(10))"},
    };
    for (const TCase& c : read) {
        SCOPED_TRACE(StringToUTF8(c.Sql));
        const auto s = ParseSimpleSelect(c.Sql);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Catalog, c.Catalog);
        EXPECT_EQ(s->Schema, c.Schema);
        EXPECT_EQ(s->Table, c.Table);
        EXPECT_EQ(KeyColsItems(*s), c.Items);
        EXPECT_EQ(String(c.Sql).substr(0, s->ListEnd), c.List);
    }
    const char16_t* notRead[] = {
        u"SELECT DISTINCT Name FROM Items",
        u"SELECT COUNT(*) FROM Items",
        u"SELECT Name, max(Price) FROM Items",
        u"SELECT Name FROM Items GROUP BY Name",
        u"SELECT Name FROM Items WHERE x = 1 GROUP BY Name",
        u"SELECT ISNULL(MAX(Price), 0) FROM Items",
        u"SELECT CASE WHEN (COUNT(*) > 0) THEN 1 ELSE 0 END FROM Items",
        u"SELECT CONVERT(varchar(10), MIN(Name)) FROM Items",
        u"SELECT Name, ROW_NUMBER() OVER (ORDER BY Name) FROM Items",
        u"SELECT dbo.Total(Price) FROM Items",
        u"SELECT (SELECT MAX(x) FROM y) AS m, Name FROM Items",
        u"SELECT @v = Name FROM Items",
        u"SELECT @v += Name FROM Items",
        u"SELECT a.Name FROM Items a JOIN Shops s ON s.ID = a.Shop",
        u"SELECT Name FROM Items, Shops",
        u"SELECT Name FROM (SELECT Name FROM Items) x",
        u"SELECT COUNT(*) FROM (SELECT Name FROM Items) _RecCount",
        u"SELECT Name INTO Copy FROM Items",
        u"SELECT Name FROM Items UNION SELECT Name FROM Old",
        u"SELECT Name FROM Items; DELETE FROM Items",
        u"SELECT Name FROM Items FOR BROWSE",
        u"SELECT Name FROM @t",
        u"SELECT Name FROM Items WHERE Name = 'unclosed",
        u"SELECT Name FROM dbo.Items() f",
        u"UPDATE Items SET Name = 1",
        u"WITH c AS (SELECT Name FROM Items) SELECT Name FROM c",
        u"SELECT 1",
        u"EXEC GetItems",
    };
    for (const char16_t* sql : notRead)
        EXPECT_FALSE(ParseSimpleSelect(sql)) << StringToUTF8(sql);
}

// With unique rows asked for, the key is looked up before the query runs,
// the key columns the query leaves out are added in key order, and the row
// set counts them as hidden: the column information counts only the
// query's own columns, the columns row set tells the added ones by their
// id, and every column gets its base names from the text, the expression
// none.
TEST(ProviderKeyColumns, KeyColumnsTheQueryLeavesOutAreAddedHidden)
{
    TKeyColsFixture f;
    f.Server->OnExecute = [](const String&, const std::vector<TBackendParam>*) {
        TScriptedBatch b;
        TScriptedResult r;
        r.Columns = {KeyColsCol(u"Name", TBackendType::WString), KeyColsCol(u"Twice", TBackendType::Int32),
                     KeyColsCol(u"ID", TBackendType::Int32), KeyColsCol(u"Shop", TBackendType::Int32)};
        r.Rows.push_back({String(u"ring"), Int64(10), Int64(1), Int64(7)});
        b.Results = {r};
        return b;
    };
    ComPtr<ICommandText> cmd = f.Command(u"SELECT Name, Price * 2 AS Twice, ID FROM dbo.Items ORDER BY Name", true);
    ComPtr<IUnknown> rowset;
    ASSERT_EQ(cmd->Execute(nullptr, IID_IRowset, nullptr, nullptr, rowset.Put()), S_OK);
    EXPECT_EQ(f.Statements(),
              std::vector<String>{u"SELECT Name, Price * 2 AS Twice, ID, [Items].[Shop] AS [KvxKey1] FROM dbo.Items ORDER BY Name"});
    ASSERT_EQ(f.KeyLookups.size(), 1u);
    EXPECT_EQ(f.KeyLookups[0].Schema.value_or(u"-"), u"dbo");
    EXPECT_EQ(f.KeyLookups[0].Name.value_or(u"-"), u"Items");
    EXPECT_FALSE(f.KeyLookups[0].Catalog);

    DBORDINAL n = 0;
    DBCOLUMNINFO* info = nullptr;
    OLECHAR* strings = nullptr;
    ASSERT_EQ(rowset.As<IColumnsInfo>()->GetColumnInfo(&n, &info, &strings), S_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(String(info[3].pwszName), u"Shop");  // in the array past the count
    const DBCOLUMNFLAGS keyFlags[] = {0, 0, DBCOLUMNFLAGS_KEYCOLUMN, DBCOLUMNFLAGS_KEYCOLUMN};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(info[i].dwFlags & DBCOLUMNFLAGS_KEYCOLUMN, keyFlags[i]) << i;
    CoTaskMemFree(info);
    CoTaskMemFree(strings);
    // Both the row set and the command that made it report the count.
    const std::vector<Variant> ofRowset =
        GetProps(rowset.As<IRowsetInfo>().Get(), DBPROPSET_ROWSET, {DBPROP_HIDDENCOLUMNS});
    const std::vector<Variant> ofCommand =
        GetProps(cmd.As<ICommandProperties>().Get(), DBPROPSET_ROWSET, {DBPROP_HIDDENCOLUMNS});
    ASSERT_EQ(ofRowset.size(), 1u);
    ASSERT_EQ(ofCommand.size(), 1u);
    EXPECT_EQ(ofRowset[0].AsInteger(), 1);
    EXPECT_EQ(ofCommand[0].AsInteger(), 1);

    ComPtr<IUnknown> described;
    ASSERT_EQ(rowset.As<IColumnsRowset>()->GetColumnsRowset(nullptr, 0, nullptr, IID_IRowset, 0, nullptr,
                                                            described.Put()),
              S_OK);
    const auto rows = ReadAll(described.Get());
    ASSERT_EQ(rows.size(), 4u);
    // DBCOLUMN_GUID (2nd), DBCOLUMN_BASECOLUMNNAME (13th), DBCOLUMN_BASESCHEMANAME,
    // DBCOLUMN_BASETABLENAME.
    const std::vector<std::vector<String>> names = {{u"<null>", u"Name", u"dbo", u"Items"},
                                                    {u"<null>", u"<null>", u"<null>", u"<null>"},
                                                    {u"<null>", u"ID", u"dbo", u"Items"}};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ((std::vector<String>{rows[i][1], rows[i][12], rows[i][13], rows[i][14]}), names[i]) << i;
    EXPECT_NE(rows[3][1], u"<null>");
    EXPECT_EQ(rows[3][12], u"Shop");
}

// A query that holds its key whole, or reads every column, is sent as
// written and needs no second look at the key; without unique rows no key
// is looked up, and a server that describes no base names still gets them
// from the text; a query that is no simple one is left alone.
TEST(ProviderKeyColumns, QueriesThatNeedNoAddedColumns)
{
    struct TCase {
        const char16_t* Sql;
        bool Unique;
        std::size_t Lookups;
        const char16_t* BaseOfFirst;  // DBCOLUMN_BASETABLENAME of the first column
    } cases[] = {
        {u"SELECT Shop, ID FROM Items", true, 1, u"Items"},
        {u"SELECT * FROM Items", true, 1, u"Items"},
        {u"SELECT Shop, ID FROM Items", false, 0, u"Items"},
        {u"SELECT Shop, ID FROM Items i JOIN Other o ON o.ID = i.ID", true, 0, u"<null>"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(StringToUTF8(c.Sql));
        TKeyColsFixture f;
        f.Server->OnExecute = [](const String&, const std::vector<TBackendParam>*) {
            TScriptedBatch b;
            TScriptedResult r;
            r.Columns = {KeyColsCol(u"Shop", TBackendType::Int32), KeyColsCol(u"ID", TBackendType::Int32)};
            r.Rows.push_back({Int64(7), Int64(1)});
            b.Results = {r};
            return b;
        };
        ComPtr<ICommandText> cmd = f.Command(c.Sql, c.Unique);
        ComPtr<IUnknown> rowset;
        ASSERT_EQ(cmd->Execute(nullptr, IID_IRowset, nullptr, nullptr, rowset.Put()), S_OK);
        EXPECT_EQ(f.KeyLookups.size(), c.Lookups);
        std::vector<String> sent;
        for (const String& s : f.Server->GetLog())
            if (s.rfind(u"SELECT", 0) == 0)
                sent.push_back(s);
        EXPECT_EQ(sent, std::vector<String>{c.Sql});
        DBORDINAL n = 0;
        DBCOLUMNINFO* info = nullptr;
        OLECHAR* strings = nullptr;
        ASSERT_EQ(rowset.As<IColumnsInfo>()->GetColumnInfo(&n, &info, &strings), S_OK);
        EXPECT_EQ(n, 2u);
        for (DBORDINAL i = 0; i < n; ++i)
            EXPECT_EQ((info[i].dwFlags & DBCOLUMNFLAGS_KEYCOLUMN) != 0, c.Lookups == 1) << i;
        CoTaskMemFree(info);
        CoTaskMemFree(strings);
        ComPtr<IUnknown> described;
        ASSERT_EQ(rowset.As<IColumnsRowset>()->GetColumnsRowset(nullptr, 0, nullptr, IID_IRowset, 0, nullptr,
                                                                described.Put()),
                  S_OK);
        const auto rows = ReadAll(described.Get());
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0][14], c.BaseOfFirst);
    }
}

// A table-valued parameter's columns the consumer leaves to their defaults
// (SSPROP_PARAM_TABLE_DEFAULT_COLUMNS) are not sent with its rows; every
// other column is, the identity column of the type as well.
TEST(ProviderKeyColumns, TableParameterColumnsLeftToTheirDefaults)
{
    TKeyColsFixture f;
    TScriptedResult type;
    TBackendColumn id = KeyColsCol(u"ID", TBackendType::Int32);
    id.AutoIncrement = true;
    type.Columns = {id, KeyColsCol(u"Name", TBackendType::WString), KeyColsCol(u"Qty", TBackendType::Int32)};
    std::vector<std::size_t> sentParams;
    f.Server->OnExecute = [type, &sentParams](const String& sql, const std::vector<TBackendParam>* params) {
        TScriptedBatch b;
        if (sql == u"DECLARE @t dbo.ItemList; SELECT * FROM @t")
            b.Results = {type};
        else
            sentParams.push_back(params ? params->size() : 0);
        return b;
    };
    ComPtr<IRowsetChange> change;
    ASSERT_NO_FATAL_FAILURE(InsertItemListRows(f.Session.Get(), change, {5, 5}));

    for (const bool leaveQty : {false, true}) {
        SCOPED_TRACE(leaveQty ? "ID and Qty left to their defaults" : "every column sent");
        ComPtr<ICommandText> cmd = f.Command(u"EXEC dbo.AddItems ?", false);
        if (leaveQty) {
            EXPECT_EQ(SetTableDefaultColumns(cmd.Get(), 1, {1, 3}), S_OK);
        }
        struct {
            DBSTATUS TableStatus;
            IUnknown* Table;
        } buf{DBSTATUS_S_OK, change.Get()};
        change->AddRef();  // the provider's to release
        DBOBJECT object{0, IID_IRowset};
        DBBINDING b = {1, offsetof(decltype(buf), Table), 0, offsetof(decltype(buf), TableStatus), nullptr, &object,
                       nullptr, DBPART_VALUE | DBPART_STATUS, 0, DBPARAMIO_INPUT, sizeof(IUnknown*), 0, DBTYPE_TABLE,
                       0, 0};
        HACCESSOR h = 0;
        ASSERT_EQ(cmd.As<IAccessor>()->CreateAccessor(DBACCESSOR_PARAMETERDATA, 1, &b, sizeof buf, &h, nullptr), S_OK);
        DBPARAMS params{&buf, 1, h};
        ASSERT_EQ(cmd->Execute(nullptr, IID_NULL, &params, nullptr, nullptr), S_OK);
        EXPECT_EQ(f.Server->GetLog().back(),
                  leaveQty ? u"DECLARE @tvp1 dbo.ItemList; INSERT INTO @tvp1 ([Name]) VALUES (?), (?); "
                             u"EXEC dbo.AddItems @tvp1"
                           : u"DECLARE @tvp1 dbo.ItemList; INSERT INTO @tvp1 ([ID], [Name], [Qty]) VALUES (?, ?, ?), "
                             u"(?, ?, ?); EXEC dbo.AddItems @tvp1");
        ASSERT_FALSE(sentParams.empty());
        EXPECT_EQ(sentParams.back(), leaveQty ? 2u : 6u);
        cmd.As<IAccessor>()->ReleaseAccessor(h, nullptr);
    }
}

// A session looks a table's key up once: later statements over the table,
// and the writes of their row sets, use what it learnt, until a statement
// of its own changes a table of that name, the database it names tables
// in, or runs text the provider cannot read; a new session asks again.
TEST(ProviderKeyColumns, ASessionLooksAKeyUpOnceUntilAStatementMayChangeIt)
{
    struct TCase {
        const char16_t* Between;  // run on the session between two queries
        bool Forgets;
    };
    const TCase cases[] = {
        {u"UPDATE dbo.Items SET Name = 'x' WHERE ID = 1", false},
        {u"INSERT INTO dbo.Items (ID, Shop) VALUES (1, 2)", false},
        {u"{call dbo.TakeItem}", false},
        {u"SELECT 'DROP TABLE Items' AS Text", false},
        {u"-- ALTER TABLE Items ADD Price int\nSELECT 1", false},
        {u"CREATE TABLE [tempdb].[dbo].[##LOCK-cfg.items.1] (UniqueKey VARCHAR(22))", false},
        {u"DROP TABLE [tempdb].[dbo].[##LOCK-cfg.items.1]", false},
        {u"CREATE PROCEDURE dbo.TakeItem @ID int AS DELETE FROM dbo.Items WHERE ID = @ID", false},
        {u"ALTER TABLE dbo.Items ADD CONSTRAINT PK_Items PRIMARY KEY (ID)", true},
        {u"alter table [dbo].[items] drop constraint PK_Items", true},
        {u"IF OBJECT_ID('Items') IS NOT NULL DROP TABLE Items", true},
        {u"DROP TABLE IF EXISTS CFG..Items", true},
        {u"CREATE TABLE \"Items\" (ID int PRIMARY KEY)", true},
        {u"CREATE UNIQUE CLUSTERED INDEX IX_Items ON dbo.Items (Shop, ID)", true},
        {u"DROP INDEX Items.IX_Items", true},
        {u"SELECT * INTO Items FROM dbo.OldItems", true},
        {u"USE Other", true},
        {u"EXEC sp_rename 'dbo.Items', 'OldItems'", true},
        {u"EXEC ('DROP TABLE dbo.Items')", true},
        {u"DROP SCHEMA dbo", true},
        {u"EXECUTE (@ddl)", true},
        {u"execute sp_executesql N'DROP TABLE dbo.Items'", true},
        {u"sp_rename 'dbo.Items', 'OldItems'", true},
        {u"SET NOCOUNT ON; drop table Items", true},
        {u"DROP/**/TABLE/* a [name] */CFG.dbo.[Items]", true},
        {u"/* views too */ CREATE OR ALTER VIEW Items AS SELECT 1 AS ID", true},
        {u"ALTER INDEX IX_Items ON [CFG].[dbo].[Items] REBUILD", true},
        {u"select ID into Items from dbo.OldItems", true},
        {u"DROP TABLE [tempdb].[dbo].[##LOCK-cfg.items.it's [DROP]] \"Items\".]", false},
        // Only the last part of a name is the table, and only the whole of it.
        {u"DROP TABLE [Items].dbo.[Other]", false},
        {u"DROP TABLE tems", false},
        {u"DROP TABLE dbo.OldItems", false},
        {u"DROP TABLE [Other].[dbo].ITEMS", true},
    };
    for (const TCase& c : cases) {
        TKeyColsFixture f;
        ComPtr<IUnknown> rowset;
        const String query = u"SELECT Name, ID FROM dbo.Items";
        ASSERT_EQ(f.Command(query, true)->Execute(nullptr, IID_IRowset, nullptr, nullptr, rowset.Put()), S_OK);
        rowset.Reset();
        ASSERT_EQ(f.Command(query, true)->Execute(nullptr, IID_IRowset, nullptr, nullptr, rowset.Put()), S_OK);
        rowset.Reset();
        EXPECT_EQ(f.KeyLookups.size(), 1u) << StringToUTF8(c.Between);
        // Through a command whose last text held no such word: its answer
        // is the last text's, not the next one's.
        ComPtr<ICommandText> between = f.Command(u"UPDATE dbo.Items SET Name = 'y' WHERE ID = 2", false);
        ASSERT_EQ(between->Execute(nullptr, IID_NULL, nullptr, nullptr, nullptr), S_OK);
        ASSERT_EQ(between->SetCommandText(DBGUID_DEFAULT, c.Between), S_OK);
        ASSERT_EQ(between->Execute(nullptr, IID_NULL, nullptr, nullptr, nullptr), S_OK) << StringToUTF8(c.Between);
        ASSERT_EQ(f.Command(query, true)->Execute(nullptr, IID_IRowset, nullptr, nullptr, rowset.Put()), S_OK);
        EXPECT_EQ(f.KeyLookups.size(), c.Forgets ? 2u : 1u) << StringToUTF8(c.Between);
    }

    // Another session of the same data source, or the next connection,
    // does not take this one's word for it.
    TKeyColsFixture f;
    ComPtr<IUnknown> rowset;
    ASSERT_EQ(f.Command(u"SELECT Name FROM dbo.Items", true)->Execute(nullptr, IID_IRowset, nullptr, nullptr,
                                                                      rowset.Put()),
              S_OK);
    rowset.Reset();
    f.Session.Reset();
    ASSERT_EQ(f.DataSource->Uninitialize(), S_OK);
    ASSERT_EQ(f.DataSource->Initialize(), S_OK);
    ASSERT_EQ(f.DataSource.As<IDBCreateSession>()->CreateSession(nullptr, IID_IDBCreateCommand,
                                                                 reinterpret_cast<IUnknown**>(f.Session.Put())),
              S_OK);
    ASSERT_EQ(f.Command(u"SELECT Name FROM dbo.Items", true)->Execute(nullptr, IID_IRowset, nullptr, nullptr,
                                                                      rowset.Put()),
              S_OK);
    EXPECT_EQ(f.KeyLookups.size(), 2u);
}
