// The OLE DB record set: row set properties per cursor kind, the field rule,
// local sorting on server cursors, and, over the private PostgreSQL, the
// results of a batch in turn, a static cursor by bookmark and a million rows.
#include "OLEDBRecordSetTestSupport.h"

#include <map>

using namespace OLEDBRSTest;

namespace {

String RecordSetMessage(const std::function<void()>& F)
{
    try {
        F();
    }
    catch (Exception& E) {
        return E.GetMessage();
    }
    return u"<no exception>";
}

// The properties a cursor kind asks for: id -> value ("T", "F" or a number;
// "T!" / "F!" for required ones).
std::map<DBPROPID, std::string> RowsetProps(TMSCursorType Type, Integer ProviderVer = 9, bool ReadOnly = false)
{
    TRSTestConnection conn;
    conn.SetVersions(9, ProviderVer);
    TTestRecordSet rs;
    rs.SetConnection(&conn);
    rs.SetProp(propCursorType, Variant(Integer(Type)));
    rs.FReadOnly = ReadOnly;
    TOLEDBPropertiesSet set(&conn, DBPROPSET_ROWSET);
    rs.BuildRowsetProperties(set);
    std::map<DBPROPID, std::string> out;
    for (ULONG i = 0; i < set.GetPropCount(); ++i) {
        const DBPROP* p = set.GetDBProp(i);
        std::string v = p->vValue.vt == VT_BOOL ? (p->vValue.boolVal ? "T" : "F") : std::to_string(p->vValue.lVal);
        if (p->dwOptions == DBPROPOPTIONS_REQUIRED)
            v += "!";
        EXPECT_TRUE(out.emplace(p->dwPropertyID, v).second) << "twice: " << p->dwPropertyID;
    }
    return out;
}

}  // namespace

TEST(OLEDBRecordSet, RowsetPropertiesPerCursorType)
{
    using M = std::map<DBPROPID, std::string>;
    EXPECT_EQ(RowsetProps(ctDefaultResultSet),
              (M{{231, "2"}, {238, "T"}, {123, "T"}, {217, "T"}, {108, "F"}, {89, "F"}, {87, "F"}, {88, "F"},
                 {90, "F"}, {127, "F"}, {134, "F"}}));
    EXPECT_EQ(RowsetProps(ctStatic),
              (M{{231, "2"}, {108, "T"}, {127, "F"}, {134, "F"}, {87, "F"}, {88, "F"}, {89, "F"}, {90, "F"},
                 {102, "F"}, {132, "F"}, {188, "F"}, {239, "F"}, {238, "F"}, {18, "T"}, {130, "T"}, {14, "T"},
                 {35, "T"}, {2, "T"}}));
    EXPECT_EQ(RowsetProps(ctKeyset),
              (M{{231, "2"}, {108, "T"}, {87, "F"}, {88, "T"}, {89, "T"}, {90, "T"}, {238, "F"}, {47, "T"},
                 {18, "T"}, {130, "T"}, {14, "T"}, {102, "T"}, {134, "T"}, {188, "T"}, {35, "T"}, {2, "T"}}));
    EXPECT_EQ(RowsetProps(ctDynamic),
              (M{{231, "2"}, {108, "T"}, {19, "F"}, {87, "T"}, {88, "T"}, {89, "T"}, {90, "T"}, {102, "T"},
                 {188, "F"}, {239, "F"}, {238, "F"}, {47, "F"}, {18, "T"}, {130, "F"}, {133, "F"}, {14, "F"},
                 {67, "F"}, {134, "T"}, {35, "T"}, {2, "T"}}));
    EXPECT_EQ(RowsetProps(ctBaseTable, 9, true), (M{{231, "2"}}));
    // A read-only keyset asks for no IRowsetUpdate; provider 7 requires it.
    EXPECT_EQ(RowsetProps(ctKeyset, 9, true)[134], "F");
    EXPECT_EQ(RowsetProps(ctKeyset, 7)[134], "T!");
    EXPECT_EQ(RowsetProps(ctDynamic, 7, true)[134], "F!");
}

TEST(OLEDBRecordSet, ServerCursorSwitchesFetchAllOffAndForbidsLocalSorting)
{
    TTestRecordSet rs;
    rs.SetProp(propFetchAll, Variant(true));
    EXPECT_TRUE(rs.GetFetchAll());
    rs.SetProp(propCursorType, Variant(Integer(ctKeyset)));
    EXPECT_FALSE(rs.GetFetchAll());
    EXPECT_TRUE(rs.IsServerCursor());
    EXPECT_EQ(RecordSetMessage([&] { rs.SetIndexFieldNames(u"A"); }),
              u"Local sorting is not compatible with server cursor types");
    rs.SetProp(propCursorType, Variant(Integer(ctDefaultResultSet)));
    EXPECT_FALSE(rs.IsServerCursor());
}

TEST(OLEDBRecordSet, FieldRule)
{
    TRSTestConnection conn;
    conn.SetVersions(9, 9);
    struct {
        const char16_t* Name;
        DBTYPE Type;
        DBLENGTH Size;
        Integer Precision;
        bool LongStrings;
        bool FlatBuffers;
        TMSCursorType Cursor;
        Integer ProviderVer;
        Word Expected;
    } cases[] = {
        {u"v50", DBTYPE_STR, 50, 0, true, false, ctDefaultResultSet, 9, dtExtAStr},
        {u"v20", DBTYPE_STR, 20, 0, true, false, ctDefaultResultSet, 9, dtAStr},
        {u"v50s", DBTYPE_STR, 50, 0, true, false, ctStatic, 9, dtAStr},
        {u"v50f", DBTYPE_STR, 50, 0, true, true, ctDefaultResultSet, 9, dtAStr},
        {u"v300", DBTYPE_STR, 300, 0, false, true, ctDefaultResultSet, 9, dtMemo},
        {u"n300", DBTYPE_WSTR, 300, 0, false, true, ctDefaultResultSet, 9, dtWideMemo},
        {u"vb50", DBTYPE_BYTES, 50, 0, true, false, ctDefaultResultSet, 9, dtExtVarBytes},
        {u"num7", DBTYPE_NUMERIC, 19, 19, true, true, ctDefaultResultSet, 7, dtInt64},
        {u"num8", DBTYPE_NUMERIC, 19, 19, true, true, ctDefaultResultSet, 8, dtFloat},
        {u"g", DBTYPE_GUID, 16, 0, true, true, ctDefaultResultSet, 9, dtGuid},
    };
    for (const auto& c : cases) {
        conn.SetVersions(9, c.ProviderVer);
        TTestRecordSet rs;
        rs.SetConnection(&conn);
        rs.SetProp(propCursorType, Variant(Integer(c.Cursor)));
        rs.FLongStrings = c.LongStrings;
        rs.FFlatBuffers = c.FlatBuffers;
        std::unique_ptr<TOLEDBFieldDesc> f(static_cast<TOLEDBFieldDesc*>(rs.CreateFieldDesc()));
        ASSERT_TRUE(rs.DescribeField(c.Name, u"", f.get(), c.Size, 0, c.Precision, false,
                                     DBCOLUMNFLAGS_ISNULLABLE | DBCOLUMNFLAGS_WRITE, c.Type, 1));
        EXPECT_EQ(f->GetDataType(), c.Expected) << StringToUTF8(c.Name);
        EXPECT_EQ(f->GetActualName(), c.Name);
    }

    // Unnamed columns get the first free "__COLUMN" number; unknown types
    // are refused.
    TTestRecordSet rs;
    rs.SetConnection(&conn);
    std::unique_ptr<TOLEDBFieldDesc> a(static_cast<TOLEDBFieldDesc*>(rs.CreateFieldDesc()));
    ASSERT_TRUE(rs.DescribeField(u"", u"", a.get(), 4, 0, 10, false, 0, DBTYPE_I4, 1));
    EXPECT_EQ(a->GetName(), u"__COLUMN1");
    EXPECT_TRUE(a->GetRequired());
    EXPECT_FALSE(a->GetReadOnly());  // a non-writable column of a plain result set stays editable
    rs.GetFields().Add(a.release());
    std::unique_ptr<TOLEDBFieldDesc> b(static_cast<TOLEDBFieldDesc*>(rs.CreateFieldDesc()));
    ASSERT_TRUE(rs.DescribeField(u"", u"", b.get(), 4, 0, 10, true, 0, DBTYPE_I4, 2));
    EXPECT_EQ(b->GetName(), u"__COLUMN2");
    EXPECT_TRUE(b->GetReadOnly());  // auto-increment
    std::unique_ptr<TOLEDBFieldDesc> x(static_cast<TOLEDBFieldDesc*>(rs.CreateFieldDesc()));
    EXPECT_FALSE(rs.DescribeField(u"x", u"", x.get(), 4, 0, 0, false, 0, DBTYPE_FILETIME, 3));
}

// ---------------------------------------------------------------------------
// Over the private PostgreSQL

TEST(OLEDBRecordSetPg, BatchResultsOpenInTurn)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbbatch");
    TTestRecordSet first;
    first.SetConnection(c.get());
    first.SetSQL(u"SELECT 1 AS A UNION ALL SELECT 2; SELECT 'x' AS B, 'y' AS C");
    first.Open();
    EXPECT_EQ(Rows(first), (std::vector<std::vector<String>>{{u"1"}, {u"2"}}));

    TTestRecordSet second;
    second.SetConnection(c.get());
    first.AssignToNextResult(&second);
    second.Open();
    ASSERT_EQ(second.GetFields().GetCount(), 2);
    EXPECT_TRUE(SameText(second.GetFields()[1]->GetName(), u"C"));
    EXPECT_EQ(Rows(second), (std::vector<std::vector<String>>{{u"x", u"y"}}));

    TTestRecordSet third;
    third.SetConnection(c.get());
    EXPECT_EQ(RecordSetMessage([&] { first.AssignToNextResult(&third); }), u"Query does not return next result set");
    second.Close();
    first.Close();
}

TEST(OLEDBRecordSetPg, StaticCursorByBookmark)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbstatic");
    TTestRecordSet rs;
    rs.SetConnection(c.get());
    rs.SetSQL(u"SELECT g AS N FROM generate_series(1, 7) AS g ORDER BY g");
    rs.SetProp(propCursorType, Variant(Integer(ctStatic)));
    rs.Open();
    EXPECT_EQ(rs.GetCursorType(), ctStatic);
    EXPECT_EQ(rs.GetFetchRows(), 1);
    // The bookmark column is hidden and last.
    ASSERT_NE(rs.GetBookmarkField(), nullptr);
    EXPECT_TRUE(rs.GetBookmarkField()->GetHidden());
    EXPECT_EQ(rs.GetFields()[rs.GetFields().GetCount() - 1], rs.GetBookmarkField());
    EXPECT_EQ(rs.GetRecordCount(), 7);

    EXPECT_EQ(Rows(rs), (std::vector<std::vector<String>>{{u"1"}, {u"2"}, {u"3"}, {u"4"}, {u"5"}, {u"6"}, {u"7"}}));

    void* rec = nullptr;
    rs.AllocRecBuf(rec);
    rs.SetToEnd();
    rs.GetPriorRecord(rec);
    Variant v;
    rs.GetFieldAsVariant(rs.FieldByName(u"N"), rec, v);
    EXPECT_EQ(v.AsInteger(), 7);
    TRecBookmark last{};
    rs.GetBookmark(&last);
    rs.GetPriorRecord(rec);
    rs.GetFieldAsVariant(rs.FieldByName(u"N"), rec, v);
    EXPECT_EQ(v.AsInteger(), 6);
    TRecBookmark six{};
    rs.GetBookmark(&six);
    EXPECT_EQ(rs.CompareBookmarks(&six, &last), -1);
    EXPECT_EQ(rs.CompareBookmarks(&last, nullptr), -1);
    EXPECT_EQ(rs.CompareBookmarks(nullptr, &last), 1);
    EXPECT_EQ(rs.CompareBookmarks(nullptr, nullptr), 0);

    rs.SetToBookmark(&last);
    rs.GetRecord(rec);
    rs.GetFieldAsVariant(rs.FieldByName(u"N"), rec, v);
    EXPECT_EQ(v.AsInteger(), 7);
    rs.FreeRecBuf(rec);
    rs.Close();
}

// A million rows, fetched 500 at a time, under AddressSanitizer cost half a
// minute of the test run; there a tenth of them still cross two hundred
// fetch blocks, and their sum (past 32 bits) still shows a row lost,
// repeated or read twice at a block's edge.
#if defined(__SANITIZE_ADDRESS__)
constexpr Int64 ManyRows = 100000;
#else
constexpr Int64 ManyRows = 1000000;
#endif

TEST(OLEDBRecordSetPg, MillionRowsArriveComplete)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbmillion");
    TTestRecordSet rs;
    rs.SetConnection(c.get());
    rs.SetSQL(u"SELECT g AS N, 'row ' || g AS T FROM generate_series(1, " + IntToStr(ManyRows) +
              u") AS g ORDER BY g");
    rs.FUniDirectional = true;
    rs.SetProp(propFetchRows, Variant(500));
    rs.Open();
    void* rec = nullptr;
    rs.AllocRecBuf(rec);
    Int64 count = 0, sum = 0;
    TFieldDesc* n = rs.FieldByName(u"N");
    for (;;) {
        rs.GetNextRecord(rec);
        if (rs.GetEof())
            break;
        Integer value = 0;
        bool blank = false;
        rs.GetField(n, rec, &value, false, blank);
        ++count;
        sum += value;
    }
    rs.FreeRecBuf(rec);
    EXPECT_EQ(count, ManyRows);
    EXPECT_EQ(sum, ManyRows * (ManyRows + 1) / 2);
    rs.Close();
}

TEST(OLEDBRecordSetPg, KeysetCursorWritesThroughTheRowset)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbkeyset");
    c->ExecSQL(u"DROP TABLE IF EXISTS KItems");
    c->ExecSQL(u"CREATE TABLE KItems (ID INT PRIMARY KEY, Name VARCHAR(20))");
    c->ExecSQL(u"INSERT INTO KItems VALUES (1, 'one'), (2, 'two'), (3, 'three')");

    TTestRecordSet rs;
    rs.SetConnection(c.get());
    rs.SetSQL(u"SELECT ID, Name FROM KItems ORDER BY ID");
    rs.SetProp(propCursorType, Variant(Integer(ctKeyset)));
    rs.Open();
    ASSERT_EQ(rs.GetCursorType(), ctKeyset);
    EXPECT_EQ(rs.GetRecordCount(), 3);

    std::vector<Byte> buf(static_cast<std::size_t>(rs.GetRecordSize()) + 16);
    void* rec = buf.data();
    rs.SetToBegin();
    rs.GetNextRecord(rec);
    TFieldDesc* name = rs.FieldByName(u"Name");
    rs.PutFieldAsVariant(name, rec, Variant(String(u"uno")));
    rs.UpdateRecord(rec);

    // An update that changes nothing still writes (every block once).
    rs.UpdateRecord(rec);

    rs.InitRecord(rec);
    rs.PutFieldAsVariant(rs.FieldByName(u"ID"), rec, Variant(4));
    rs.PutFieldAsVariant(name, rec, Variant(String(u"four")));
    rs.InsertRecord(rec);
    EXPECT_EQ(rs.GetRecordCount(), 4);
    rs.Close();

    TTestRecordSet check;
    check.SetConnection(c.get());
    check.SetSQL(u"SELECT ID, Name FROM KItems ORDER BY ID");
    check.Open();
    EXPECT_EQ(Rows(check), (std::vector<std::vector<String>>{
                               {u"1", u"uno"}, {u"2", u"two"}, {u"3", u"three"}, {u"4", u"four"}}));
    check.Close();
}

TEST(OLEDBRecordSetPg, TableValuedParameterSendsStoredRows)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbtvp");
    c->ExecSQL(u"DROP FUNCTION IF EXISTS oledbtvp.TotalQty; DROP TYPE IF EXISTS oledbtvp.ItemList");
    c->ExecSQL(u"CREATE TYPE oledbtvp.ItemList AS (Name VARCHAR(20), Qty INT)");
    c->ExecSQL(u"CREATE FUNCTION oledbtvp.TotalQty(items oledbtvp.ItemList ARRAY) RETURNS INT AS "
               u"$$ SELECT COALESCE(SUM(Qty), 0)::int FROM unnest(items) $$ LANGUAGE sql");

    TOLEDBTableTypeRecordSet table;
    table.SetConnection(c.get());
    table.SetProp(propTableTypeName, Variant(String(u"ItemList")));
    TMSTableObject object;
    object.SetData(&table);
    EXPECT_TRUE(object.GetIsNull());  // not open yet
    table.Open();
    EXPECT_FALSE(object.GetIsNull());
    ASSERT_EQ(table.GetFields().GetCount(), 2);
    EXPECT_EQ(table.GetRecordCount(), 0);

    std::vector<Byte> buf(static_cast<std::size_t>(table.GetRecordSize()) + 16);
    void* rec = buf.data();
    const std::pair<const char16_t*, Integer> rows[] = {{u"Bolt", 5}, {u"Nut", 3}, {u"Washer", 4}};
    for (const auto& [n, q] : rows) {
        table.InitRecord(rec);
        table.PutFieldAsVariant(table.GetFields()[0], rec, Variant(String(n)));
        table.PutFieldAsVariant(table.GetFields()[1], rec, Variant(q));
        table.AppendRecord(rec);
    }

    // Each execution sends the stored rows in a new row set.
    for (int run = 0; run < 2; ++run) {
        ComPtr<IRowset> filled = table.GetFilledRowset();
        ASSERT_TRUE(filled);
        TOLEDBCommand cmd;
        cmd.SetConnection(c.get());
        cmd.SetSQL(u"SELECT TotalQty(:items)");
        auto* p = static_cast<TOLEDBParamDesc*>(cmd.GetParams()->GetItems(0));
        p->SetDataType(dtTable);
        p->SetTableTypeName(u"ItemList");
        p->SetValue(Variant::FromByRef(filled.Get()));
        cmd.SetRequestIUnknown(true);
        cmd.Execute(1);
        ComPtr<IUnknown> rs = cmd.GetIUnknown();
        ASSERT_TRUE(rs);
        TTestRecordSet view;
        view.SetIRowset(rs.As<IRowset>().Get());
        cmd.ClearIUnknown();
        cmd.Close();
        cmd.SetCursorState(csInactive);
        view.Open();
        EXPECT_EQ(Rows(view), (std::vector<std::vector<String>>{{u"12"}})) << run;
        view.Close();
        // The command is done with the row set it sent.
        ReleaseTableObjectRowset(&object);
    }
    EXPECT_EQ(table.GetRecordCount(), 3);
    table.Close();
}

TEST(OLEDBRecordSet, TablesFromTheSQLText)
{
    struct {
        const char16_t* SQL;
        std::vector<std::pair<String, String>> Tables;  // name, alias
    } cases[] = {
        {u"SELECT a FROM dbo.T1 t, [T2] AS x JOIN T3 ON x.id = T3.id WHERE a > 1",
         {{u"dbo.T1", u"t"}, {u"T2", u"x"}, {u"T3", u""}}},
        {u"WITH c AS (SELECT 1 AS n) SELECT * FROM Orders /* note */ o", {{u"Orders", u"o"}}},
        {u"UPDATE T SET a = 1", {}},
    };
    for (const auto& c : cases) {
        TTestRecordSet rs;
        rs.InitUpdatingTableIdx();  // makes the tables list
        rs.GetTablesInfo()->Clear();
        rs.ParseTablesFromSQL(c.SQL);
        TCRTablesInfo* t = rs.GetTablesInfo();
        ASSERT_EQ(t->GetCount(), static_cast<Integer>(c.Tables.size())) << StringToUTF8(c.SQL);
        for (Integer i = 0; i < t->GetCount(); ++i) {
            EXPECT_EQ(t->GetItem(i)->GetTableName(), c.Tables[i].first) << StringToUTF8(c.SQL);
            EXPECT_EQ(t->GetItem(i)->GetTableAlias(), c.Tables[i].second) << StringToUTF8(c.SQL);
            EXPECT_TRUE(t->GetItem(i)->GetIsView());
        }
    }
}

TEST(OLEDBRecordSetPg, StatementWithoutColumnsAndDynamicCursor)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenRSPg(cluster, u"oledbdyn");
    c->ExecSQL(u"CREATE TABLE DItems (ID INT PRIMARY KEY)");
    c->ExecSQL(u"INSERT INTO DItems SELECT g FROM generate_series(1, 5) AS g");

    TTestRecordSet none;
    none.SetConnection(c.get());
    none.SetSQL(u"UPDATE DItems SET ID = ID WHERE ID < 0");
    EXPECT_EQ(RecordSetMessage([&] { none.ExplicitInitFields(); }), u"SQL statement doesn't return rows");

    TTestRecordSet rs;
    rs.SetConnection(c.get());
    rs.SetSQL(u"SELECT ID FROM DItems ORDER BY ID");
    rs.SetProp(propCursorType, Variant(Integer(ctDynamic)));
    rs.Open();
    EXPECT_EQ(rs.GetFetchRows(), 1);
    EXPECT_EQ(rs.GetRecordCount(), -1);  // unknown on a dynamic cursor
    const Integer before = rs.GetRowHandleCalls();
    rs.SetToEnd();  // reads every row, keeping the last
    EXPECT_GE(rs.GetRowHandleCalls() - before, 4);
    std::vector<Byte> buf(static_cast<std::size_t>(rs.GetRecordSize()) + 16);
    rs.GetPriorRecord(buf.data());
    Variant v;
    rs.GetFieldAsVariant(rs.FieldByName(u"ID"), buf.data(), v);
    EXPECT_EQ(v.AsInteger(), 5);
    rs.Close();
}
