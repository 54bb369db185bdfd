// The SQL Server dataset and query over the private PostgreSQL and the
// scripted server: defaults, parameter names with "@", the refused cursor
// settings, locks that need a transaction, edits posted with refresh and a
// row lock in transactions that commit and roll back, batches opened in
// one round trip, and the reconnect a dataset with an open row set forbids.
#include "OLEDBConnectionTestSupport.h"

#include "sqlserver/MSAccess.h"

#include "db/DataSet.h"
#include "db/DataSource.h"
#include "store/Win32Timer.h"

#include <gtest/gtest.h>

#include <memory>

using namespace OLEDBConnTest;

namespace MSDataSetTest {

String DataSetMessage(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"<no error>";
}

// The stand-in names a column's base catalog after the cluster's database:
// with a database of that name the generated two-part names run.
const String PgDatabase = u"postgres";

// A connection to the cluster with a table of its own (ID key, NAME text)
// of two rows: test processes run side by side.
std::unique_ptr<TMSConnection> OpenPgItems(TPgCluster* Cluster, const String& Table)
{
    RegisterPg(Cluster);
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetLoginPrompt(false);
    c->SetDatabase(PgDatabase);
    c->Connect();
    c->ExecSQL(u"CREATE SCHEMA IF NOT EXISTS " + PgDatabase);
    c->ExecSQL(u"DROP TABLE IF EXISTS " + Table);
    c->ExecSQL(u"CREATE TABLE " + Table + u" (ID int PRIMARY KEY, NAME varchar(20))");
    c->ExecSQL(u"INSERT INTO " + Table + u" VALUES (1, 'one'), (2, 'two')");
    return c;
}

String NameOf(TMSConnection& C, const String& Table, Integer Id)
{
    TMSQuery q(nullptr);
    q.SetConnection(&C);
    q.SetSQLText(u"SELECT NAME FROM " + Table + u" WHERE ID = " + IntToStr(Id));
    q.Open();
    return q.GetEof() ? String(u"<none>") : q.FieldByName(u"NAME")->GetAsString();
}

// A query whose refresh timer and tick a test can reach.
class TTimedQuery : public TMSQuery {
public:
    using TMSQuery::TMSQuery;
    using TCustomMSDataSet::AutoRefreshTick;
    using TCustomMSDataSet::GetAutoRefreshTimer;
};

TEST(MSDataSet, DefaultsAndRefusedSettings)
{
    TMSQuery q(nullptr);
    EXPECT_TRUE(q.GetFetchAll());
    EXPECT_EQ(q.GetFetchRows(), 25);
    EXPECT_EQ(q.GetCursorType(), ctDefaultResultSet);
    EXPECT_EQ(q.GetCommandTimeout(), 0);
    TMSDataSetOptions* o = q.GetOptions();
    EXPECT_TRUE(o->GetUniqueRecords());
    EXPECT_TRUE(o->GetHideSystemUniqueFields());
    EXPECT_TRUE(o->GetCursorUpdate());
    EXPECT_TRUE(o->GetQueryIdentity());
    EXPECT_FALSE(o->GetCheckRowVersion());
    EXPECT_FALSE(o->GetRequiredFields());
    EXPECT_TRUE(o->GetLongStrings());
    EXPECT_TRUE(o->GetAllFieldsEditable() == !o->GetSetFieldsReadOnly());
    EXPECT_EQ(o->GetAutoRefreshInterval(), 60);
    EXPECT_NE(dynamic_cast<TMSSQL*>(q.GetCommand()), nullptr);
    EXPECT_NE(dynamic_cast<TMSParams*>(q.GetParams()), nullptr);

    EXPECT_EQ(DataSetMessage([&] { q.SetCursorType(ctBaseTable); }), u"BaseTable cursor is allowed only for TMSTable");
    EXPECT_EQ(q.GetCursorType(), ctDefaultResultSet);
    EXPECT_EQ(DataSetMessage([&] { q.Open(); }), u"No SQL statement provided");

    // A leading "@" is dropped once; a second one stays part of the name.
    q.SetSQLText(u"SELECT :a, :\"@b\"");
    TMSParam* a = q.ParamByName(u"a");
    EXPECT_EQ(q.ParamByName(u"@a"), a);
    EXPECT_EQ(q.FindParam(u"@@b"), q.FindParam(u"@b"));
    EXPECT_EQ(q.FindParam(u"@nope"), nullptr);
    EXPECT_THROW(q.ParamByName(u"@nope"), EDatabaseError);

    // Copies take the cursor type and the parameters.
    q.SetCursorType(ctKeyset);
    a->SetAsInteger(5);
    TMSQuery copy(nullptr);
    copy.Assign(&q);
    EXPECT_EQ(copy.GetCursorType(), ctKeyset);
    EXPECT_EQ(copy.ParamByName(u"a")->GetAsInteger(), 5);
}

TEST(MSDataSet, OptionsReachTheRecordSetAndCommand)
{
    TMSQuery q(nullptr);
    q.GetOptions()->SetDescribeParams(true);
    q.SetCommandTimeout(30);
    q.SetCursorType(ctStatic);
    q.GetOptions()->SetUniqueRecords(false);
    // Settings made before the record set exists are pushed when it comes.
    TDBAccessUtils::CheckIRecordSet(&q);
    TOLEDBRecordSet* r = q.GetOLEDBRecordSet();
    ASSERT_NE(r, nullptr);
    Variant v;
    ASSERT_TRUE(r->GetProp(propCursorType, v));
    EXPECT_EQ(v.AsInteger(), ctStatic);
    ASSERT_TRUE(r->GetProp(propUniqueRecords, v));
    EXPECT_FALSE(v.AsBoolean());
    EXPECT_EQ(q.GetOLEDBCommand()->GetCommandTimeout(), 30);
    ASSERT_TRUE(q.GetOLEDBCommand()->GetProp(propUseDescribeParams, v));
    EXPECT_TRUE(v.AsBoolean());
    // ... and later changes go at once.
    q.SetCommandTimeout(7);
    EXPECT_EQ(q.GetOLEDBCommand()->GetCommandTimeout(), 7);
}

TEST(MSDataSetPg, ServerCursorsRefuseCachedUpdatesAndOpenSettingsAreRefused)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPgItems(cluster, u"MsdsCur");
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SELECT ID, NAME FROM MsdsCur ORDER BY ID");
    q.SetCursorType(ctKeyset);
    q.SetCachedUpdates(true);
    EXPECT_EQ(DataSetMessage([&] { q.Open(); }), u"CachedUpdates not allowed for server cursors");
    EXPECT_FALSE(q.GetActive());

    q.SetCachedUpdates(false);
    q.SetCursorType(ctDefaultResultSet);
    q.Open();
    EXPECT_EQ(q.GetRecordCount(), 2);
    EXPECT_THROW(q.SetCursorType(ctStatic), EDatabaseError);
    EXPECT_THROW(q.SetNonBlocking(true), EDatabaseError);
    EXPECT_EQ(q.GetCursorType(), ctDefaultResultSet);

    // Locks need a transaction: refused before anything reaches the server.
    EXPECT_EQ(DataSetMessage([&] { q.Lock(); }), u"Transaction must be active to perform lock");
    EXPECT_EQ(DataSetMessage([&] { q.LockTable(ltExclusive); }), u"Transaction must be active to perform lock");
    EXPECT_FALSE(c->GetInTransaction());
    q.Close();
    EXPECT_EQ(DataSetMessage([&] { q.Lock(); }), u"Cannot perform this operation on a closed dataset");
    UnregisterSqlServerClasses();
}

TEST(MSDataSetPg, EditPostedWithRefreshAndLockCommitsOrRollsBack)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPgItems(cluster, u"MsdsEdit");
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SELECT ID, NAME FROM MsdsEdit ORDER BY ID");
    q.SetKeyFields(u"ID");
    q.SetRefreshOptions({roAfterUpdate});
    q.Open();
    ASSERT_EQ(q.GetRecordCount(), 2);

    c->StartTransaction();
    q.Lock();
    q.Edit();
    q.FieldByName(u"NAME")->SetAsString(u"uno");
    q.Post();
    c->Commit();
    EXPECT_EQ(q.FieldByName(u"NAME")->GetAsString(), u"uno");
    EXPECT_EQ(NameOf(*c, u"MsdsEdit", 1), u"uno");

    q.Next();
    c->StartTransaction();
    q.Lock(ltExclusive);
    q.Edit();
    q.FieldByName(u"NAME")->SetAsString(u"dos");
    q.Post();
    c->Rollback();
    EXPECT_EQ(NameOf(*c, u"MsdsEdit", 2), u"two");
    // The row is there for the next reader, and the refresh shows it again.
    q.RefreshRecord();
    EXPECT_EQ(q.FieldByName(u"NAME")->GetAsString(), u"two");
    UnregisterSqlServerClasses();
}

TEST(MSDataSetPg, AutoRefreshFollowsItsIntervalAndStopsOnAFailedRefresh)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPgItems(cluster, u"MsdsAuto");
    TTimedQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SELECT ID, NAME FROM MsdsAuto ORDER BY ID");
    TMSDataSetOptions* o = q.GetOptions();
    // Off: an interval change starts nothing.
    o->SetAutoRefreshInterval(5);
    EXPECT_EQ(q.GetAutoRefreshTimer(), nullptr);
    o->SetAutoRefresh(true);
    ASSERT_NE(q.GetAutoRefreshTimer(), nullptr);
    EXPECT_EQ(q.GetAutoRefreshTimer()->GetInterval(), 5000u);
    EXPECT_TRUE(q.GetAutoRefreshTimer()->GetEnabled());
    o->SetAutoRefreshInterval(2);
    ASSERT_NE(q.GetAutoRefreshTimer(), nullptr);
    EXPECT_EQ(q.GetAutoRefreshTimer()->GetInterval(), 2000u);

    // A tick refreshes an open dataset in browse state only.
    q.Open();
    c->ExecSQL(u"INSERT INTO MsdsAuto VALUES (3, 'three')");
    q.Edit();
    q.AutoRefreshTick();
    q.Cancel();
    EXPECT_EQ(q.GetRecordCount(), 2);
    q.AutoRefreshTick();
    EXPECT_EQ(q.GetRecordCount(), 3);

    // A refresh that fails switches the automatic refresh off.
    c->ExecSQL(u"DROP TABLE MsdsAuto");
    EXPECT_ANY_THROW(q.AutoRefreshTick());
    EXPECT_FALSE(o->GetAutoRefresh());
    EXPECT_EQ(q.GetAutoRefreshTimer(), nullptr);
    UnregisterSqlServerClasses();
}

TEST(MSDataSetPg, InsertAndDeleteRunOnStatementComponentsAndTakeTheIdentity)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPgItems(cluster, u"MsdsIdent");
    c->ExecSQL(u"DROP TABLE MsdsIdent");
    c->ExecSQL(u"CREATE TABLE MsdsIdent (ID INT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, NAME varchar(20))");
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SELECT ID, NAME FROM MsdsIdent ORDER BY ID");
    q.Open();
    q.Append();
    q.FieldByName(u"NAME")->SetAsString(u"bolt");
    q.Post();
    auto* updater = dynamic_cast<TMSDataSetUpdater*>(q.GetUpdater());
    ASSERT_NE(updater, nullptr);
    EXPECT_NE(dynamic_cast<TMSSQL*>(updater->GetUpdateComponent(stInsert)), nullptr);
    const Integer id = q.FieldByName(u"ID")->GetAsInteger();
    EXPECT_GT(id, 0);
    EXPECT_EQ(NameOf(*c, u"MsdsIdent", id), u"bolt");
    q.Delete();
    EXPECT_NE(dynamic_cast<TMSSQL*>(updater->GetUpdateComponent(stDelete)), nullptr);
    EXPECT_EQ(NameOf(*c, u"MsdsIdent", id), u"<none>");
    UnregisterSqlServerClasses();
}

TEST(MSDataSetPg, DynamicCursorRefusesMultiRecordControls)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPgItems(cluster, u"MsdsDyn");
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SELECT ID, NAME FROM MsdsDyn ORDER BY ID");
    q.SetCursorType(ctDynamic);
    TDataSource source(nullptr);
    source.SetDataSet(&q);
    TDataLink grid;
    grid.SetBufferCount(5);
    grid.SetDataSource(&source);
    EXPECT_EQ(DataSetMessage([&] { q.Open(); }),
              u"Dataset does not support bookmarks, which are required for multi-record data controls");
    UnregisterSqlServerClasses();
}

TEST(MSDataSetPg, OpenDatasetsOpensEveryDatasetOnItsResult)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPgItems(cluster, u"MsdsBatch");
    TMSQuery first(nullptr);
    first.SetConnection(c.get());
    first.SetSQLText(u"SELECT NAME FROM MsdsBatch WHERE ID = :ID");
    first.ParamByName(u"ID")->SetAsInteger(2);
    TMSQuery second(nullptr);
    second.SetConnection(c.get());
    second.SetSQLText(u"SELECT ID, NAME FROM MsdsBatch ORDER BY ID");
    TMSQuery keyset(nullptr);
    keyset.SetConnection(c.get());
    keyset.SetSQLText(u"SELECT 1");
    keyset.SetCursorType(ctKeyset);
    TMSQuery empty(nullptr);
    empty.SetConnection(c.get());

    EXPECT_EQ(DataSetMessage([&] { c->OpenDatasets({&first, &keyset}); }),
              u"Unallowable cursor type. Supported only ctDefaultResultSet.");
    EXPECT_EQ(DataSetMessage([&] { c->OpenDatasets({&empty}); }), u"No SQL statement provided");
    EXPECT_FALSE(first.GetActive());

    c->OpenDatasets({&first, &second});
    ASSERT_TRUE(first.GetActive());
    ASSERT_TRUE(second.GetActive());
    EXPECT_EQ(first.GetRecordCount(), 1);
    EXPECT_EQ(first.FieldByName(u"NAME")->GetAsString(), u"two");
    EXPECT_EQ(second.GetRecordCount(), 2);
    EXPECT_EQ(second.FieldByName(u"NAME")->GetAsString(), u"one");
    UnregisterSqlServerClasses();
}

TEST(MSDataSetPg, ReconnectIsWithdrawnWhileARowSetIsOpen)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPgItems(cluster, u"MsdsReconn");
    TMSQuery q(nullptr);
    q.SetConnection(c.get());
    q.SetSQLText(u"SELECT ID FROM MsdsReconn");
    q.SetFetchAll(false);
    q.SetFetchRows(1);
    q.Open();

    // An error the base rules leave the reconnect to (not fatal, no local
    // failover): only the SQL Server rule can withdraw it.
    EDAError lost(0, u"connection lost");
    bool fail = true, reconnect = false, reexecute = false;
    TConnLostCause cause = clUnknown;
    auto decide = [&] {
        fail = true;
        reconnect = true;
        reexecute = false;
        c->ProcessError(lost, fail, reconnect, reexecute, 0, cause);
    };
    // The open row set could not be read on from a new session.
    ASSERT_NE(q.GetOLEDBRecordSet()->GetIRowset(), nullptr);
    decide();
    EXPECT_FALSE(reconnect);
    q.Close();
    decide();
    EXPECT_TRUE(reconnect);
    UnregisterSqlServerClasses();
}

}  // namespace MSDataSetTest
