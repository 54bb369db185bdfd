// Writes through a row set asked for as a server cursor, against the
// private PostgreSQL server: changes, inserts and deletes pending until
// Update, Undo, the original values, a row someone else deleted, a key
// violation, immediate writes through a table opened directly; and a
// table-valued parameter filled through its row set and sent with a
// command.
#include "PgTestServer.h"
#include "ProviderTestSupport.h"

#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

using namespace ProviderTest;

namespace {

struct TPgSession {
    ComPtr<IDBInitialize> DataSource;
    ComPtr<IDBCreateCommand> Session;

    TPgSession(TPgCluster* cluster, const String& catalog)
    {
        RegisterOleDbProvider();
        EXPECT_EQ(CoCreateInstance(CLSID_SQLOLEDB, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize,
                                   DataSource.PutVoid()),
                  S_OK);
        EXPECT_EQ(SetProps(DataSource.As<IDBProperties>().Get(), DBPROPSET_DBINIT,
                           {{DBPROP_INIT_PROVIDERSTRING, cluster->GetOdbcConnectionString(), true},
                            {DBPROP_INIT_CATALOG, catalog}}),
                  S_OK);
        EXPECT_EQ(DataSource->Initialize(), S_OK);
        EXPECT_EQ(DataSource.As<IDBCreateSession>()->CreateSession(nullptr, IID_IDBCreateCommand,
                                                                    reinterpret_cast<IUnknown**>(Session.Put())),
                  S_OK);
    }

    ComPtr<ICommandText> Command(const String& sql)
    {
        ComPtr<ICommandText> cmd;
        EXPECT_EQ(Session->CreateCommand(nullptr, IID_ICommandText, reinterpret_cast<IUnknown**>(cmd.Put())), S_OK);
        EXPECT_EQ(cmd->SetCommandText(DBGUID_DEFAULT, sql.c_str()), S_OK);
        return cmd;
    }

    HRESULT Exec(const String& sql) { return Command(sql)->Execute(nullptr, IID_NULL, nullptr, nullptr, nullptr); }

    std::vector<std::vector<String>> Query(const String& sql)
    {
        ComPtr<IUnknown> rs;
        EXPECT_EQ(Command(sql)->Execute(nullptr, IID_IRowset, nullptr, nullptr, rs.Put()), S_OK) << StringToUTF8(sql);
        return rs ? ReadAll(rs.Get()) : std::vector<std::vector<String>>{};
    }
};

// The record of the tests: id, name and price, each with its status.
struct TItem {
    DBSTATUS IdStatus;
    LONG Id;
    DBSTATUS NameStatus;
    DBLENGTH NameLength;
    OLECHAR Name[21];
    DBSTATUS PriceStatus;
    double Price;
};

HACCESSOR ItemAccessor(IUnknown* rowset)
{
    DBBINDING b[3] = {};
    b[0].iOrdinal = 1;
    b[0].obValue = offsetof(TItem, Id);
    b[0].obStatus = offsetof(TItem, IdStatus);
    b[0].dwPart = DBPART_VALUE | DBPART_STATUS;
    b[0].cbMaxLen = 4;
    b[0].wType = DBTYPE_I4;
    b[1].iOrdinal = 2;
    b[1].obValue = offsetof(TItem, Name);
    b[1].obLength = offsetof(TItem, NameLength);
    b[1].obStatus = offsetof(TItem, NameStatus);
    b[1].dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
    b[1].cbMaxLen = sizeof(TItem::Name);
    b[1].wType = DBTYPE_WSTR;
    b[2].iOrdinal = 3;
    b[2].obValue = offsetof(TItem, Price);
    b[2].obStatus = offsetof(TItem, PriceStatus);
    b[2].dwPart = DBPART_VALUE | DBPART_STATUS;
    b[2].cbMaxLen = 8;
    b[2].wType = DBTYPE_R8;
    HACCESSOR h = 0;
    ComPtr<IUnknown> unk(rowset);
    EXPECT_EQ(unk.As<IAccessor>()->CreateAccessor(DBACCESSOR_ROWDATA, 3, b, sizeof(TItem), &h, nullptr), S_OK);
    return h;
}

// An item to write: the id left to the server (ignored), a name and a price.
TItem NewItem(const char16_t* name, double price)
{
    TItem it{};
    it.IdStatus = DBSTATUS_S_IGNORE;
    it.NameStatus = DBSTATUS_S_OK;
    it.NameLength = std::char_traits<char16_t>::length(name) * 2;
    std::char_traits<char16_t>::copy(it.Name, name, it.NameLength / 2 + 1);
    it.PriceStatus = DBSTATUS_S_OK;
    it.Price = price;
    return it;
}

std::vector<HROW> FetchAll(IRowset* rowset)
{
    DBCOUNTITEM got = 0;
    HROW* rows = nullptr;
    HRESULT hr = rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 100, &got, &rows);
    EXPECT_TRUE(hr == S_OK || hr == DB_S_ENDOFROWSET);
    std::vector<HROW> r(rows, rows + got);
    CoTaskMemFree(rows);
    return r;
}

void MakeItems(TPgSession& s)
{
    ASSERT_EQ(s.Exec(u"CREATE SCHEMA IF NOT EXISTS chg; DROP TABLE IF EXISTS chg.items;"
                     u"CREATE TABLE chg.items (id SERIAL PRIMARY KEY, name VARCHAR(20) UNIQUE, price FLOAT);"
                     u"INSERT INTO chg.items (name, price) VALUES ('Bolt', 0.5), ('Nut', 0.25), ('Gear', 12)"),
              S_OK);
}

}  // namespace

TEST(ProviderRowsetChangePg, KeysetCursorWritesPendingChanges)
{
    KVX_REQUIRE_PG(cluster);
    TPgSession s(cluster, u"chg");
    MakeItems(s);

    // The row set properties of a keyset cursor that may be updated.
    ComPtr<ICommandText> cmd = s.Command(u"SELECT id, name, price, price * 2 AS total FROM items ORDER BY id");
    ASSERT_EQ(SetProps(cmd.As<ICommandProperties>().Get(), DBPROPSET_ROWSET,
                       {{DBPROP_SERVERCURSOR, true},
                        {DBPROP_OTHERINSERT, false},
                        {DBPROP_OTHERUPDATEDELETE, true},
                        {DBPROP_IRowsetLocate, true},
                        {DBPROP_BOOKMARKS, true},
                        {DBPROP_IRowsetUpdate, true, true}}),
              S_OK);
    ComPtr<IRowset> rs;
    ASSERT_EQ(cmd->Execute(nullptr, IID_IRowset, nullptr, nullptr, reinterpret_cast<IUnknown**>(rs.Put())), S_OK);
    // It reports the cursor that was asked for.
    std::vector<Variant> props = GetProps(rs.As<IRowsetInfo>().Get(), DBPROPSET_ROWSET,
                                          {DBPROP_SERVERCURSOR, DBPROP_OTHERUPDATEDELETE, DBPROP_IRowsetLocate,
                                           DBPROP_IRowsetUpdate});
    ASSERT_EQ(props.size(), 4u);
    for (const Variant& v : props)
        EXPECT_TRUE(v.AsBoolean());
    ComPtr<IRowsetUpdate> upd = rs.As<IRowsetUpdate>();
    ASSERT_TRUE(upd && rs.As<IRowsetChange>());
    // The columns row set: the bookmark first (number 0), then the columns
    // with their base names; a computed column has none.
    {
        ComPtr<IUnknown> cols;
        ASSERT_EQ(rs.As<IColumnsRowset>()->GetColumnsRowset(nullptr, 0, nullptr, IID_IRowset, 0, nullptr, cols.Put()),
                  S_OK);
        auto described = ReadAll(cols.Get());
        ASSERT_EQ(described.size(), 5u);
        EXPECT_EQ(described[0][4], u"0");                                  // DBCOLUMN_NUMBER
        EXPECT_EQ(described[0][10], IntToStr(DBCOLUMNFLAGS_ISBOOKMARK | DBCOLUMNFLAGS_ISFIXEDLENGTH));
        EXPECT_EQ(described[2][12], u"name");                              // DBCOLUMN_BASECOLUMNNAME
        EXPECT_EQ(described[2][14], u"items");                             // DBCOLUMN_BASETABLENAME
        EXPECT_EQ(described[4][12], u"<null>");
        EXPECT_EQ(described[4][14], u"<null>");
    }
    const HACCESSOR h = ItemAccessor(rs.Get());
    std::vector<HROW> rows = FetchAll(rs.Get());
    ASSERT_EQ(rows.size(), 3u);

    // A change waits for Update; the original stays readable meanwhile.
    TItem it = NewItem(u"Bolt M8", 0.75);
    EXPECT_EQ(upd->SetData(rows[0], h, &it), S_OK);
    DBPENDINGSTATUS pending = 0;
    EXPECT_EQ(upd->GetRowStatus(DB_NULL_HCHAPTER, 1, &rows[0], &pending), S_OK);
    EXPECT_EQ(pending, DBPENDINGSTATUS_CHANGED);
    TItem back{};
    EXPECT_EQ(upd->GetOriginalData(rows[0], h, &back), S_OK);
    EXPECT_EQ(String(back.Name), u"Bolt");
    EXPECT_EQ(s.Query(u"SELECT name FROM items WHERE id = 1")[0][0], u"Bolt");

    // An insert and a delete join it; one Update writes all three.
    HROW added = 0;
    TItem nw = NewItem(u"Washer", 0.1);
    EXPECT_EQ(upd->InsertRow(DB_NULL_HCHAPTER, h, &nw, &added), S_OK);
    EXPECT_EQ(upd->DeleteRows(DB_NULL_HCHAPTER, 1, &rows[1], nullptr), S_OK);
    EXPECT_EQ(rs->GetData(rows[1], h, &back), DB_E_DELETEDROW);
    DBCOUNTITEM n = 0;
    HROW* done = nullptr;
    DBROWSTATUS* statuses = nullptr;
    EXPECT_EQ(upd->GetPendingRows(DB_NULL_HCHAPTER, DBPENDINGSTATUS_NEW | DBPENDINGSTATUS_CHANGED |
                                                        DBPENDINGSTATUS_DELETED,
                                  &n, &done, nullptr),
              S_OK);
    EXPECT_EQ(n, 3u);
    rs->ReleaseRows(n, done, nullptr, nullptr, nullptr);
    CoTaskMemFree(done);
    EXPECT_EQ(upd->Update(DB_NULL_HCHAPTER, 0, nullptr, &n, &done, &statuses), S_OK);
    EXPECT_EQ(n, 3u);
    for (DBCOUNTITEM i = 0; i < n; ++i)
        EXPECT_EQ(statuses[i], DBROWSTATUS_S_OK);
    rs->ReleaseRows(n, done, nullptr, nullptr, nullptr);
    CoTaskMemFree(done);
    CoTaskMemFree(statuses);
    EXPECT_EQ(s.Query(u"SELECT id, name FROM items ORDER BY id"),
              (std::vector<std::vector<String>>{{u"1", u"Bolt M8"}, {u"3", u"Gear"}, {u"4", u"Washer"}}));
    // The new row knows the identity the server gave it.
    EXPECT_EQ(rs->GetData(added, h, &back), S_OK);
    EXPECT_EQ(back.Id, 4);
    EXPECT_EQ(upd->GetPendingRows(DB_NULL_HCHAPTER, DBPENDINGSTATUS_CHANGED, &n, nullptr, nullptr), S_FALSE);

    // GetRowsAt starts at the target row in either direction.
    {
        const std::uint32_t third = 3;
        DBCOUNTITEM got = 0;
        HROW* at = nullptr;
        EXPECT_EQ(rs.As<IRowsetLocate>()->GetRowsAt(0, DB_NULL_HCHAPTER, 4, reinterpret_cast<const BYTE*>(&third), -1,
                                                    -1, &got, &at),
                  S_OK);
        ASSERT_EQ(got, 1u);
        EXPECT_EQ(rs->GetData(at[0], h, &back), S_OK);
        EXPECT_EQ(back.Id, 1);  // row 2 was deleted: the next one back
        rs->ReleaseRows(got, at, nullptr, nullptr, nullptr);
        CoTaskMemFree(at);
        at = nullptr;
        EXPECT_EQ(rs.As<IRowsetLocate>()->GetRowsAt(0, DB_NULL_HCHAPTER, 4, reinterpret_cast<const BYTE*>(&third), 0,
                                                    -2, &got, &at),
                  S_OK);
        ASSERT_EQ(got, 2u);
        EXPECT_EQ(rs->GetData(at[0], h, &back), S_OK);
        EXPECT_EQ(back.Id, 3);
        rs->ReleaseRows(got, at, nullptr, nullptr, nullptr);
        CoTaskMemFree(at);
    }

    // Undo forgets a change.
    it = NewItem(u"Cog", 1);
    EXPECT_EQ(upd->SetData(rows[2], h, &it), S_OK);
    EXPECT_EQ(upd->Undo(DB_NULL_HCHAPTER, 1, &rows[2], nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(rs->GetData(rows[2], h, &back), S_OK);
    EXPECT_EQ(String(back.Name), u"Gear");

    // A duplicate name: the row fails with the server's record; a row
    // deleted by someone else is not found.
    it = NewItem(u"Washer", 1);
    EXPECT_EQ(upd->SetData(rows[2], h, &it), S_OK);
    EXPECT_EQ(upd->Update(DB_NULL_HCHAPTER, 1, &rows[2], nullptr, nullptr, &statuses), DB_E_ERRORSOCCURRED);
    EXPECT_EQ(statuses[0], DBROWSTATUS_E_INTEGRITYVIOLATION);
    CoTaskMemFree(statuses);
    EXPECT_EQ(TakeServerError().first, 2627);
    EXPECT_EQ(upd->Undo(DB_NULL_HCHAPTER, 1, &rows[2], nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(s.Exec(u"DELETE FROM items WHERE id = 3"), S_OK);
    it = NewItem(u"Sprocket", 2);
    EXPECT_EQ(upd->SetData(rows[2], h, &it), S_OK);
    EXPECT_EQ(upd->Update(DB_NULL_HCHAPTER, 1, &rows[2], nullptr, nullptr, &statuses), DB_E_ERRORSOCCURRED);
    EXPECT_EQ(statuses[0], DBROWSTATUS_E_CONCURRENCYVIOLATION);
    CoTaskMemFree(statuses);

    rs->ReleaseRows(rows.size(), rows.data(), nullptr, nullptr, nullptr);
    rs->ReleaseRows(1, &added, nullptr, nullptr, nullptr);
    rs.As<IAccessor>()->ReleaseAccessor(h, nullptr);
}

TEST(ProviderRowsetChangePg, TableOpenedDirectlyWritesAtOnce)
{
    KVX_REQUIRE_PG(cluster);
    TPgSession s(cluster, u"chg");
    MakeItems(s);

    // Only IRowsetChange: every change is written by the call that makes it.
    ComPtr<IOpenRowset> open = s.Session.As<IOpenRowset>();
    DBID table{};
    table.eKind = DBKIND_NAME;
    OLECHAR name[] = u"chg.items";
    table.uName.pwszName = name;
    std::vector<DBPROP> p(2);
    for (DBPROP& x : p) {
        x.dwOptions = DBPROPOPTIONS_REQUIRED;
        x.vValue.vt = VT_BOOL;
        x.vValue.boolVal = VARIANT_TRUE;
    }
    p[0].dwPropertyID = DBPROP_IRowsetChange;
    p[1].dwPropertyID = DBPROP_CANFETCHBACKWARDS;
    DBPROPSET set{p.data(), 2, DBPROPSET_ROWSET};
    ComPtr<IRowsetChange> change;
    ASSERT_EQ(open->OpenRowset(nullptr, &table, nullptr, IID_IRowsetChange, 1, &set,
                               reinterpret_cast<IUnknown**>(change.Put())),
              S_OK);
    EXPECT_FALSE(change.As<IRowsetUpdate>());
    ComPtr<IRowset> rs = change.As<IRowset>();
    const HACCESSOR h = ItemAccessor(rs.Get());
    std::vector<HROW> rows = FetchAll(rs.Get());
    ASSERT_EQ(rows.size(), 3u);

    TItem it = NewItem(u"Nut M8", 0.3);
    EXPECT_EQ(change->SetData(rows[1], h, &it), S_OK);
    EXPECT_EQ(s.Query(u"SELECT name FROM items WHERE id = 2")[0][0], u"Nut M8");
    // A refused change leaves the row as it was and says why.
    it = NewItem(u"Gear", 0.3);
    EXPECT_EQ(change->SetData(rows[1], h, &it), DB_E_INTEGRITYVIOLATION);
    TItem back{};
    EXPECT_EQ(rs->GetData(rows[1], h, &back), S_OK);
    EXPECT_EQ(String(back.Name), u"Nut M8");

    // A read-only column (the server's identity) is refused per column.
    it = NewItem(u"Pin", 0.01);
    it.IdStatus = DBSTATUS_S_OK;
    it.Id = 99;
    EXPECT_EQ(change->SetData(rows[0], h, &it), DB_S_ERRORSOCCURRED);
    EXPECT_EQ(it.IdStatus, DBSTATUS_E_PERMISSIONDENIED);

    EXPECT_EQ(change->DeleteRows(DB_NULL_HCHAPTER, 1, &rows[2], nullptr), S_OK);
    HROW added = 0;
    it = NewItem(u"Spring", 0.05);
    EXPECT_EQ(change->InsertRow(DB_NULL_HCHAPTER, h, &it, &added), S_OK);
    EXPECT_EQ(s.Query(u"SELECT id, name FROM items ORDER BY id"),
              (std::vector<std::vector<String>>{{u"1", u"Pin"}, {u"2", u"Nut M8"}, {u"4", u"Spring"}}));

    // Reading again from the start passes the deleted row over.
    rs->ReleaseRows(rows.size(), rows.data(), nullptr, nullptr, nullptr);
    rs->ReleaseRows(1, &added, nullptr, nullptr, nullptr);
    EXPECT_EQ(rs->RestartPosition(DB_NULL_HCHAPTER), S_OK);
    rows = FetchAll(rs.Get());
    EXPECT_EQ(rows.size(), 3u);
    rs->ReleaseRows(rows.size(), rows.data(), nullptr, nullptr, nullptr);
    rs.As<IAccessor>()->ReleaseAccessor(h, nullptr);
}

namespace {

// A table-type row set filled with rows through IRowsetChange.
ComPtr<IRowset> TableParam(TPgSession& s, std::vector<std::pair<const char16_t*, LONG>> rows)
{
    DBID type{};
    type.eKind = DBKIND_GUID_NAME;
    type.uGuid.guid = CLSID_ROWSET_TVP;
    OLECHAR name[] = u"dbo.ItemList";
    type.uName.pwszName = name;
    ComPtr<IRowset> rs;
    EXPECT_EQ(s.Session.As<IOpenRowset>()->OpenRowset(nullptr, &type, nullptr, IID_IRowset, 0, nullptr,
                                                      reinterpret_cast<IUnknown**>(rs.Put())),
              S_OK);
    if (!rs)
        return rs;
    ComPtr<IRowsetChange> change = rs.As<IRowsetChange>();
    EXPECT_TRUE(change);
    struct {
        DBSTATUS NameStatus;
        DBLENGTH NameLength;
        OLECHAR Name[21];
        DBSTATUS QtyStatus;
        LONG Qty;
    } buf{};
    DBBINDING b[2] = {};
    b[0] = {1, offsetof(decltype(buf), Name), offsetof(decltype(buf), NameLength), offsetof(decltype(buf), NameStatus),
            nullptr, nullptr, nullptr, DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS, 0, 0, 42, 0, DBTYPE_WSTR, 0, 0};
    b[1] = {2, offsetof(decltype(buf), Qty), 0, offsetof(decltype(buf), QtyStatus), nullptr, nullptr, nullptr,
            DBPART_VALUE | DBPART_STATUS, 0, 0, 4, 0, DBTYPE_I4, 0, 0};
    HACCESSOR h = 0;
    EXPECT_EQ(rs.As<IAccessor>()->CreateAccessor(DBACCESSOR_ROWDATA, 2, b, sizeof buf, &h, nullptr), S_OK);
    for (const auto& [n, q] : rows) {
        buf.NameLength = std::char_traits<char16_t>::length(n) * 2;
        std::char_traits<char16_t>::copy(buf.Name, n, buf.NameLength / 2 + 1);
        buf.Qty = q;
        HROW row = 0;
        EXPECT_EQ(change->InsertRow(DB_NULL_HCHAPTER, h, &buf, &row), S_OK);
        rs->ReleaseRows(1, &row, nullptr, nullptr, nullptr);
    }
    rs.As<IAccessor>()->ReleaseAccessor(h, nullptr);
    return rs;
}

// Runs sql with one table-valued parameter (null when rowset is empty)
// and reads the rows it answers.
std::vector<std::vector<String>> WithTable(TPgSession& s, const String& sql, IRowset* rowset)
{
    ComPtr<ICommandText> cmd = s.Command(sql);
    // The parameter's type, as the command tells it for a null table.
    DBPROP p[1] = {};
    p[0].dwPropertyID = SSPROP_PARAM_TYPE_TYPENAME;
    p[0].vValue.vt = VT_BSTR;
    p[0].vValue.bstrVal = SysAllocString(StringView(u"ItemList"));
    DBPROPSET set{p, 1, DBPROPSET_SQLSERVERPARAMETER};
    SSPARAMPROPS props{1, 1, &set};
    EXPECT_EQ(cmd.As<ISSCommandWithParameters>()->SetParameterProperties(1, &props), S_OK);
    VariantClear(&p[0].vValue);
    struct {
        DBSTATUS Status;
        DBLENGTH Length;
        IUnknown* Rows;
    } buf{rowset ? DBSTATUS_S_OK : DBSTATUS_S_ISNULL, DBLENGTH(-1), rowset};
    if (rowset)
        rowset->AddRef();  // handed over to the provider
    DBOBJECT object{0, IID_IRowset};
    DBBINDING b{1, offsetof(decltype(buf), Rows), offsetof(decltype(buf), Length), offsetof(decltype(buf), Status),
                nullptr, &object, nullptr, DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS, 0, DBPARAMIO_INPUT,
                sizeof(IUnknown*), 0, DBTYPE_TABLE, 0, 0};
    HACCESSOR h = 0;
    EXPECT_EQ(cmd.As<IAccessor>()->CreateAccessor(DBACCESSOR_PARAMETERDATA, 1, &b, sizeof buf, &h, nullptr), S_OK);
    DBPARAMS params{&buf, 1, h};
    ComPtr<IUnknown> rs;
    EXPECT_EQ(cmd->Execute(nullptr, IID_IRowset, &params, nullptr, rs.Put()), S_OK) << StringToUTF8(sql);
    return rs ? ReadAll(rs.Get()) : std::vector<std::vector<String>>{};
}

}  // namespace

TEST(ProviderRowsetChangePg, TableValuedParameters)
{
    KVX_REQUIRE_PG(cluster);
    TPgSession s(cluster, u"tvp");
    ASSERT_EQ(s.Exec(u"CREATE SCHEMA IF NOT EXISTS tvp; DROP FUNCTION IF EXISTS tvp.TotalQty; DROP TYPE IF EXISTS "
                     u"tvp.ItemList; CREATE TYPE tvp.ItemList AS (Name VARCHAR(20), Qty INT);"
                     u"CREATE FUNCTION tvp.TotalQty(items tvp.ItemList ARRAY) RETURNS INT AS "
                     u"$$ SELECT COALESCE(SUM(Qty), 0)::int FROM unnest(items) $$ LANGUAGE sql"),
              S_OK)
        << StringToUTF8(TakeServerError().second);
    ComPtr<IRowset> items = TableParam(s, {{u"Bolt", 5}, {u"Nut", 3}});
    ASSERT_TRUE(items);
    // In a FROM clause the rows are a table; as an argument, an array of the type.
    EXPECT_EQ(WithTable(s, u"SELECT Name, Qty FROM ? ORDER BY Qty", items.Get()),
              (std::vector<std::vector<String>>{{u"Nut", u"3"}, {u"Bolt", u"5"}}));
    EXPECT_EQ(WithTable(s, u"SELECT TotalQty(?)", items.Get()), (std::vector<std::vector<String>>{{u"8"}}));
    // The rows stay in the row set: a second execution sends them again.
    EXPECT_EQ(WithTable(s, u"SELECT TotalQty(?)", items.Get()), (std::vector<std::vector<String>>{{u"8"}}));
    // An empty table and a null one send no rows.
    ComPtr<IRowset> none = TableParam(s, {});
    EXPECT_EQ(WithTable(s, u"SELECT COUNT(*) FROM ?", none.Get()), (std::vector<std::vector<String>>{{u"0"}}));
    EXPECT_EQ(WithTable(s, u"SELECT TotalQty(?)", nullptr), (std::vector<std::vector<String>>{{u"0"}}));
}
