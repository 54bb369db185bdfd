// The dataset updater's reports and returned values over the SQLite test
// provider: SQL monitor events around the statements it runs, values that
// come back in parameters copied into the record, and a provider's delta
// record applied with the dataset's own statements.
#include "DBAccessDataSetTestSupport.h"

#include "framework/DBAccessService.h"

#include <memory>
#include <vector>

namespace DBAccessUpdaterTest {

// Every SQLExecute event as "before|after caption", and the message ids.
class UpdaterTRecordingMonitor : public TDASQLMonitorClass {
public:
    bool HasMonitor() const override { return true; }
    void SQLExecute(TObject*, const String& SQL, TDAParams*, const String& Caption, Cardinal& MessageID,
                    bool BeforeEvent) override
    {
        if (BeforeEvent)
            MessageID = ++FLastId;
        Events.push_back((BeforeEvent ? u"before " : u"after ") + Caption);
        Ids.push_back(MessageID);
        Texts.push_back(SQL);
    }
    std::vector<String> Events;
    std::vector<Cardinal> Ids;
    std::vector<String> Texts;

private:
    Cardinal FLastId = 0;
};

class DBAccessUpdater : public SQLiteComponentTest {
protected:
    TCustomDADataSet* Make(const String& SQL)
    {
        auto* D = new TCustomDADataSet(nullptr);
        Owned.emplace_back(D);
        D->SetConnection(&Conn);
        D->SetSQLText(SQL);
        D->SetKeyFields(u"ID");
        return D;
    }
    static void SetText(TCustomDADataSet* D, TStatementType Kind, const String& Text)
    {
        TStringList L;
        L.SetText(Text);
        D->SetUpdateSQL(Kind, &L);
    }
    void TearDown() override
    {
        Conn.SetMonitor(nullptr);
        Owned.clear();
    }
    std::vector<std::unique_ptr<TCustomDADataSet>> Owned;
};

}  // namespace DBAccessUpdaterTest

using namespace DBAccessUpdaterTest;

TEST_F(DBAccessUpdater, MonitorSeesEachStatementOnceWithItsKinds)
{
    UpdaterTRecordingMonitor Monitor;
    Conn.SetMonitor(&Monitor);
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID <= 3 ORDER BY ID");
    D->Open();
    Monitor.Events.clear();
    Monitor.Ids.clear();
    Monitor.Texts.clear();
    D->Edit();
    D->FieldByName(u"NAME")->SetAsString(u"changed");
    D->Post();
    ASSERT_EQ(Monitor.Events, (std::vector<String>{u"before Update", u"after Update"}));
    EXPECT_EQ(Monitor.Ids[0], Monitor.Ids[1]);
    EXPECT_EQ(Monitor.Texts[0].substr(0, 8), u"UPDATE T");

    Monitor.Events.clear();
    Monitor.Ids.clear();
    D->CheckDataSetService();
    EXPECT_EQ(D->GetUpdater()->SelectDbValue(u"Get max", u"SELECT MAX(ID) FROM T").AsInteger(), 30);
    EXPECT_EQ(Monitor.Events, (std::vector<String>{u"before Get max", u"after Get max"}));
    EXPECT_EQ(Monitor.Ids[0], Monitor.Ids[1]);
}

TEST_F(DBAccessUpdater, ReturnedParameterValuesReachTheRecord)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T WHERE ID = 4");
    SetText(D, stUpdate, u"UPDATE T SET NAME = :NAME WHERE ID = :OLD_ID");
    // What the server would hand back in the parameter.
    D->AfterUpdateExecute = nullptr;
    D->BeforeUpdateExecute = [](TDataSet*, const TStatementTypes&, TDAParams* P) {
        P->ParamByName(u"NAME")->SetAsString(u"from server");
    };
    D->Open();
    D->Edit();
    D->FieldByName(u"NAME")->SetAsString(u"typed");
    D->Post();
    EXPECT_EQ(D->FieldByName(u"NAME")->GetAsString(), u"typed");

    D->GetOptions()->SetReturnParams(true);
    D->Edit();
    D->FieldByName(u"NAME")->SetAsString(u"typed again");
    D->Post();
    EXPECT_EQ(D->FieldByName(u"NAME")->GetAsString(), u"from server");
}

TEST_F(DBAccessUpdater, ProviderDeltaIsAppliedWithTheDatasetsStatements)
{
    TCustomDADataSet* D = Make(u"SELECT ID, NAME FROM T ORDER BY ID");
    SetText(D, stUpdate, u"UPDATE T SET NAME = :NAME WHERE ID = :OLD_ID");
    D->CheckDataSetService();
    TCustomDADataSet* Delta = Make(u"SELECT ID, NAME FROM T WHERE ID = 7");
    Delta->Open();
    Delta->Edit();
    Delta->FieldByName(u"NAME")->SetAsString(u"via provider");
    EXPECT_TRUE(D->GetUpdater()->PerformProviderUpdate(ukModify, Delta));
    Delta->Cancel();
    EXPECT_EQ(Count(u"NAME = 'via provider' AND ID = 7"), 1);
    // No statement for the kind: nothing is generated for a provider.
    EXPECT_FALSE(D->GetUpdater()->PerformProviderUpdate(ukDelete, Delta));
    EXPECT_EQ(Count(u"ID = 7"), 1);
}
