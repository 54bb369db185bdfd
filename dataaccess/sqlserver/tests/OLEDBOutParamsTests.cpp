// Output parameters of a batch that also gives row sets: the server sends
// them after every row, so the command reads them back only once the last
// result has been consumed, never while a row set is open or still to come.
#include "OLEDBConnectionTestSupport.h"

#include <gtest/gtest.h>

using namespace OLEDBConnTest;

namespace OLEDBOutParamsTest {

// Reaches what the record set does when it moves on to the batch's next
// row set.
class TBatchOutCommand : public TOLEDBCommand {
public:
    void TakeNextResult()
    {
        FIUnknown = std::move(FIUnknownNext);
        FNextResultRequested = false;
    }
};

bool CanReadParams(TOLEDBCommand& Cmd)
{
    Variant v;
    Cmd.GetProp(propCanReadParams, v);
    return v.AsBoolean();
}

}  // namespace OLEDBOutParamsTest

using namespace OLEDBOutParamsTest;

TEST(OLEDBOutParams, ReadableOnlyAfterTheLastResult)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbout");
    c->ExecSQL(u"DROP TABLE IF EXISTS OutBatch");
    c->ExecSQL(u"CREATE TABLE OutBatch (ID INT, V INT)");
    c->ExecSQL(u"INSERT INTO OutBatch VALUES (1, 10), (2, 20), (3, 30)");

    TBatchOutCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL(u"SELECT V FROM OutBatch ORDER BY ID; SELECT 'b' AS W; "
               u"SET ? = (SELECT CAST(SUM(V) AS INT) FROM OutBatch)");
    TParamDesc* total = cmd.AddParam();
    total->SetName(u"Total");
    total->SetDataType(dtInt32);
    total->SetParamType(pdOutput);
    cmd.SetRequestIUnknown(true);
    cmd.SetRequestMultipleResults(true);
    cmd.QueryIntf(false);
    TOLEDBPropertiesSet set(c.get(), DBPROPSET_ROWSET);
    set.AddPropBool(DBPROP_IMultipleResults, true, false);
    set.SetProperties(cmd.GetICommandProperties());
    cmd.Execute(1);

    // The first row set is open: asking changes nothing.
    ASSERT_FALSE(cmd.IUnknownIsNull());
    cmd.RequestParamsIfPossible();
    EXPECT_FALSE(CanReadParams(cmd));
    EXPECT_TRUE(total->GetNull());
    EXPECT_EQ(ReadAllRows(cmd.GetIUnknown().Get()), (std::vector<std::vector<String>>{{u"10"}, {u"20"}, {u"30"}}));
    cmd.ClearIUnknown();

    // Another row set follows: it is fetched ahead, the parameters wait.
    cmd.RequestParamsIfPossible();
    ASSERT_FALSE(cmd.IUnknownNextIsNull());
    EXPECT_FALSE(cmd.IMultipleResultsIsNull());
    EXPECT_FALSE(CanReadParams(cmd));
    EXPECT_TRUE(total->GetNull());
    cmd.TakeNextResult();
    cmd.RequestParamsIfPossible();
    EXPECT_FALSE(CanReadParams(cmd));
    EXPECT_EQ(ReadAllRows(cmd.GetIUnknown().Get()), (std::vector<std::vector<String>>{{u"b"}}));
    cmd.ClearIUnknown();

    // The last result used up: the batch ends and the value is there.
    cmd.RequestParamsIfPossible();
    EXPECT_TRUE(cmd.IMultipleResultsIsNull());
    EXPECT_TRUE(cmd.IUnknownNextIsNull());
    EXPECT_TRUE(CanReadParams(cmd));
    EXPECT_FALSE(total->GetNull());
    EXPECT_EQ(total->GetValue().AsInteger(), 60);
    cmd.Close();
    cmd.SetCursorState(csInactive);
    cmd.ReleaseIntf();
}
