// The dataset utilities on the private PostgreSQL: requery on the same
// record (or the first when it is gone), a closed dataset left closed, the
// wait mark taken back on errors, and one-value lookups with parameters.
#include "BvTestSupport.h"

#include "service/BvDBLib.h"

#include <gtest/gtest.h>

#include <vector>

using namespace BvTest;

namespace BvDBLibTest {

class BvDBLibPg : public TPgSiteTest {
protected:
    void SetUp() override
    {
        TPgSiteTest::SetUp();
        if (!Ready())
            return;
        Admin = std::make_unique<TAdmin>(u"bvlib");
        Admin->Exec(u"DROP TABLE IF EXISTS Business");
        Admin->Exec(u"CREATE TABLE Business (UniqueKey varchar(22) PRIMARY KEY, State varchar(2))");
        Admin->Exec(u"INSERT INTO Business VALUES ('k1', 'WA'), ('k2', 'OR'), ('k3', 'WA')");
        Db = std::make_unique<TBvSQLDatabase>(nullptr);
        Db->SetConnectString(PgConnectString(u"bvlib"));
        Query = std::make_unique<TBvMSQuery>(nullptr);
        Query->SetConnection(Db.get());
        Query->SetSQLText(u"SELECT UniqueKey, State FROM Business ORDER BY UniqueKey");
    }
    void TearDown() override
    {
        StartWaitProc = nullptr;
        StopWaitProc = nullptr;
        Query.reset();
        Db.reset();
        Admin.reset();
        OLEDBConnTest::UnregisterSqlServerClasses();
    }
    String Key() const { return Query->FieldByName(u"UniqueKey")->GetAsString(); }

    std::unique_ptr<TAdmin> Admin;
    std::unique_ptr<TBvSQLDatabase> Db;
    std::unique_ptr<TBvMSQuery> Query;
};

TEST_F(BvDBLibPg, RequeryReturnsToTheSameRecord)
{
    // The wait mark (the hourglass of a user interface) is set first and
    // taken back last, also when the requery fails; the open in between may
    // set it too.
    std::vector<char> Marks;
    StartWaitProc = [&] { Marks.push_back('+'); };
    StopWaitProc = [&] { Marks.push_back('-'); };
    Query->Open();
    Query->Next();
    Admin->Exec(u"INSERT INTO Business VALUES ('k0', 'ID')");
    Marks.clear();
    RequeryKeepPosition(Query.get());
    EXPECT_EQ(Query->GetRecordCount(), 4);
    EXPECT_EQ(Key(), u"k2");
    ASSERT_FALSE(Marks.empty());
    EXPECT_EQ(Marks.front(), '+');
    EXPECT_EQ(Marks.back(), '-');

    // A new text; the row is gone: the first row.
    Admin->Exec(u"DELETE FROM Business WHERE UniqueKey = 'k2'");
    RequeryKeepPosition(Query.get(), u"SELECT UniqueKey, State FROM Business ORDER BY UniqueKey DESC");
    EXPECT_EQ(Key(), u"k3");

    Marks.clear();
    EXPECT_THROW(RequeryKeepPosition(Query.get(), u"SELECT NoSuchColumn FROM Business"), Exception);
    ASSERT_FALSE(Marks.empty());
    EXPECT_EQ(Marks.back(), '-');
}

TEST_F(BvDBLibPg, ClosedDatasetStaysClosedWithItsNewText)
{
    RequeryKeepPosition(Query.get(), u"SELECT UniqueKey FROM Business WHERE State = 'OR'");
    EXPECT_FALSE(Query->GetActive());
    Query->Open();
    EXPECT_EQ(Query->GetRecordCount(), 1);
    EXPECT_EQ(Key(), u"k2");

    // Without a key field the reopened dataset stands on its first row.
    RequeryKeepPosition(Query.get(), u"SELECT State FROM Business ORDER BY State");
    EXPECT_TRUE(Query->GetActive());
    EXPECT_EQ(Query->FieldByName(u"State")->GetAsString(), u"OR");
}

TEST_F(BvDBLibPg, LookupScalar)
{
    Variant Result;
    LookupScalar(Db.get(), u"SELECT COUNT(*) FROM Business WHERE State = :State", {Variant(u"WA")}, Result);
    EXPECT_TRUE(Result.VarType() == varInteger || Result.VarType() == varInt64) << Result.VarType();
    EXPECT_EQ(Result.AsInteger(), 2);

    // Extra values are ignored.
    LookupScalar(Db.get(), u"SELECT COUNT(*) FROM Business WHERE State = :State",
                 {Variant(u"OR"), Variant(u"WA")}, Result);
    EXPECT_EQ(Result.AsInteger(), 1);
    // A parameter without a value stays unset: it matches nothing.
    LookupScalar(Db.get(), u"SELECT COUNT(*) FROM Business WHERE State = :A OR State = :B", {Variant(u"OR")},
                 Result);
    EXPECT_EQ(Result.AsInteger(), 1);

    // No row: Null.
    LookupScalar(Db.get(), u"SELECT State FROM Business WHERE 1 = 0", {}, Result);
    EXPECT_TRUE(Result.IsNull());
    EXPECT_THROW(LookupScalar(Db.get(), u"SELECT NoSuchColumn FROM Business", {}, Result), Exception);
}

}  // namespace BvDBLibTest
