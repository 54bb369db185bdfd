// The dataset service and updater hooks, the apply hook with its events and
// the cached-update operations of the memory dataset.
#include "MemDSFixture.h"

#include <functional>
#include <string>

using namespace dbconsts;

namespace {

TField* UpdatesF(TDataSet& ds, const Char* Name) { return ds.FieldByName(Name); }

// Records every hook it is asked for, in order.
class TRecordingUpdater : public TDataSetUpdater {
public:
    using TDataSetUpdater::TDataSetUpdater;
    bool PerformAppend() override { return Note("append"); }
    bool PerformDelete() override { return Note("delete"); }
    bool PerformUpdate() override { return Note("update"); }
    bool CacheChanged() override { return Note("changed"); }
    bool CacheApplied() override { return Note("applied"); }
    bool CacheCanceled() override { return Note("canceled"); }
    bool CanBatch() override { return Batch; }
    bool IsBatchFull() override { return BatchFull; }
    void ApplyBatch() override { Note("batch"); }

    bool Note(const char* What)
    {
        if (!Calls.empty())
            Calls += ' ';
        Calls += What;
        if (Fail && std::string(What) == Fail)
            DatabaseError(u"server refused");
        return true;
    }
    std::string Calls;
    const char* Fail = nullptr;
    bool Batch = false;
    bool BatchFull = false;
};

class TRecordingService : public TDataSetService {
public:
    using TDataSetService::TDataSetService;
    void CreateDataSetUpdater() override { SetDataSetUpdater(new TRecordingUpdater(this)); }
};

class TUpdatesDataSet : public TTestMemDataSet {
public:
    TUpdatesDataSet() : TTestMemDataSet({{u"ID", dtInt32}, {u"NAME", dtAStr, 10}}) {}
    TDataSetServiceClass GetDataSetServiceClass() const override
    {
        return [](TMemDataSet* DataSet) -> TDataSetService* { return new TRecordingService(DataSet); };
    }
    TRecordingUpdater& Updater()
    {
        CheckDataSetService();
        return *static_cast<TRecordingUpdater*>(GetDataSetService()->GetUpdater());
    }
};

// Three records 1 a, 2 b, 3 c, with cached updates when asked.
void UpdatesFill(TUpdatesDataSet& ds, bool Cached)
{
    ds.SetCachedUpdates(Cached);
    ds.Open();
    ds.AddRow({Variant(1), Variant(String(u"a"))});
    ds.AddRow({Variant(2), Variant(String(u"b"))});
    ds.AddRow({Variant(3), Variant(String(u"c"))});
    ds.First();
}

} // namespace

TEST(MemDSUpdates, BaseServiceAndUpdaterAreInert)
{
    TTestMemDataSet ds({{u"ID", dtInt32}});
    ds.CheckDataSetService();
    TDataSetService* service = ds.GetDataSetService();
    ASSERT_NE(service->GetUpdater(), nullptr);
    TDataSetUpdater* u = service->GetUpdater();
    EXPECT_EQ(u->GetDataSet(), &ds);
    EXPECT_EQ(u->GetDataSetService(), service);
    EXPECT_TRUE(u->PerformAppend() && u->PerformDelete() && u->PerformUpdate());
    EXPECT_FALSE(u->CanBatch());
    Variant v;
    EXPECT_FALSE(service->SetProp(6, Variant(1)) || service->GetProp(6, v));
}

TEST(MemDSUpdates, ChangesReachTheUpdaterUnlessLocal)
{
    TUpdatesDataSet ds;
    UpdatesFill(ds, false);
    TRecordingUpdater& u = ds.Updater();
    EXPECT_EQ(u.Calls, "append append append");
    u.Calls.clear();

    ds.Edit();
    UpdatesF(ds, u"NAME")->SetAsString(u"x");
    ds.Post();
    ds.Delete();
    EXPECT_EQ(u.Calls, "update delete");
    u.Calls.clear();

    // A record sent by a deferred post is updated when posted.
    ds.Append();
    UpdatesF(ds, u"ID")->SetAsInteger(9);
    ds.DeferredPost();
    EXPECT_TRUE(ds.GetModified() || ds.GetState() == dsInsert);
    ds.Post();
    EXPECT_EQ(u.Calls, "append update");
    u.Calls.clear();

    // A failing hook fails the post and leaves the dataset editing.
    u.Fail = "update";
    ds.Edit();
    UpdatesF(ds, u"NAME")->SetAsString(u"y");
    EXPECT_EQ(RaisedMessage([&] { ds.Post(); }), u"server refused");
    EXPECT_EQ(ds.GetState(), dsEdit);
    EXPECT_TRUE(ds.GetModified());
    ds.Cancel();
    u.Fail = nullptr;
    u.Calls.clear();

    ds.SetLocalUpdate(true);
    ds.Append();
    UpdatesF(ds, u"ID")->SetAsInteger(10);
    ds.Post();
    ds.Edit();
    UpdatesF(ds, u"ID")->SetAsInteger(11);
    ds.Post();
    ds.Delete();
    EXPECT_EQ(u.Calls, "");
}

TEST(MemDSUpdates, OperationsNeedCachedUpdates)
{
    TUpdatesDataSet ds;
    UpdatesFill(ds, false);
    const std::vector<std::function<void()>> ops = {
        [&] { ds.ApplyUpdates(); },   [&] { ds.CommitUpdates(); },
        [&] { ds.CancelUpdates(); },  [&] { ds.RestoreUpdates(); },
        [&] { ds.RevertRecord(); },   [&] { ds.GetUpdateRecordTypes(); },
        [&] { ds.SetUpdateRecordTypes({rtDeleted}); },
    };
    for (const auto& op : ops)
        EXPECT_EQ(RaisedMessage(op), u"Not in cached update mode");

    // Switching needs a closed dataset; the same value changes nothing.
    ds.SetCachedUpdates(false);
    EXPECT_EQ(RaisedMessage([&] { ds.SetCachedUpdates(true); }), SDataSetOpen);
    EXPECT_EQ(ds.UpdateStatus(), usUnmodified);
    EXPECT_FALSE(ds.GetUpdatesPending());
}

TEST(MemDSUpdates, ApplyCallsTheUpdaterPerRecordThenCommitClearsTheCache)
{
    TUpdatesDataSet ds;
    UpdatesFill(ds, true);
    TRecordingUpdater& u = ds.Updater();
    EXPECT_EQ(u.Calls, "");  // cached: nothing goes out yet
    EXPECT_EQ(ds.UpdateStatus(), usInserted);
    EXPECT_EQ(ds.UpdateResult(), uaApplied);  // never applied reports applied

    ds.Next();
    ds.Edit();
    UpdatesF(ds, u"NAME")->SetAsString(u"B");  // an edit left pending is posted
    ds.ApplyUpdates();
    EXPECT_EQ(u.Calls, "append append append applied");
    EXPECT_EQ(UpdatesF(ds, u"NAME")->GetAsString(), u"B");
    EXPECT_EQ(ds.UpdateStatus(), usInserted);  // applied, not yet committed
    ds.CommitUpdates();
    EXPECT_FALSE(ds.GetUpdatesPending());
    EXPECT_EQ(ds.UpdateStatus(), usUnmodified);

    // Only the asked kinds.
    u.Calls.clear();
    ds.Edit();
    UpdatesF(ds, u"NAME")->SetAsString(u"bb");
    ds.Post();
    ds.Delete();
    ds.ApplyUpdates({TUpdateRecKind::ukDelete});
    EXPECT_EQ(u.Calls, "delete applied");
}

TEST(MemDSUpdates, UpdateRecordAndUpdateErrorDecideEachRecord)
{
    TUpdatesDataSet ds;
    UpdatesFill(ds, true);
    TRecordingUpdater& u = ds.Updater();

    // Skip: the handler did the work; the record stays cached.
    ds.OnUpdateRecord = [](TDataSet*, TUpdateKind, TUpdateAction& a) { a = uaSkip; };
    ds.ApplyUpdates();
    EXPECT_EQ(u.Calls, "applied");
    EXPECT_EQ(ds.UpdateResult(), uaSkip);
    EXPECT_TRUE(ds.GetUpdatesPending());

    // Left at fail: "Update failed", which stops the apply.
    int calls = 0;
    ds.OnUpdateRecord = [&](TDataSet*, TUpdateKind k, TUpdateAction&) {
        EXPECT_EQ(k, ukInsert);
        ++calls;
    };
    EXPECT_EQ(RaisedMessage([&] { ds.ApplyUpdates(); }), u"Update failed");
    EXPECT_EQ(calls, 1);

    // OnUpdateError turns the failure into skip for every record.
    std::vector<String> seen;
    ds.OnUpdateError = [&](TDataSet*, EDatabaseError& e, TUpdateKind, TUpdateAction& a) {
        seen.push_back(e.GetMessage());
        EXPECT_EQ(a, uaFail);
        a = uaSkip;
    };
    calls = 0;
    ds.ApplyUpdates();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], u"Update failed");

    // Retry: the record is offered again, and applied the second time.
    calls = 0;
    ds.OnUpdateRecord = [&](TDataSet*, TUpdateKind, TUpdateAction& a) {
        if (++calls % 2 == 0)
            a = uaApplied;
    };
    ds.OnUpdateError = [](TDataSet*, EDatabaseError&, TUpdateKind, TUpdateAction& a) { a = uaRetry; };
    ds.ApplyUpdates();
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(ds.UpdateResult(), uaApplied);

    // An updater error goes to OnUpdateError too; fail passes it on.
    ds.CommitUpdates();
    ds.OnUpdateRecord = nullptr;
    ds.OnUpdateError = [](TDataSet*, EDatabaseError&, TUpdateKind, TUpdateAction&) {};
    u.Fail = "update";
    ds.Edit();
    UpdatesF(ds, u"NAME")->SetAsString(u"z");
    ds.Post();
    EXPECT_EQ(RaisedMessage([&] { ds.ApplyUpdates(); }), u"server refused");
    EXPECT_EQ(ds.GetState(), dsBrowse);
    EXPECT_EQ(UpdatesF(ds, u"NAME")->GetAsString(), u"z");
}

TEST(MemDSUpdates, BatchedRecordsWaitForTheLastOrAFullBatch)
{
    TUpdatesDataSet ds;
    UpdatesFill(ds, true);
    TRecordingUpdater& u = ds.Updater();
    u.Batch = true;
    ds.ApplyUpdates();
    EXPECT_EQ(u.Calls, "append append append batch applied");
    ds.First();
    EXPECT_EQ(ds.UpdateResult(), uaApplied);  // the suspended ones took the batch's result

    ds.CommitUpdates();
    u.Calls.clear();
    u.BatchFull = true;
    ds.Edit();
    UpdatesF(ds, u"NAME")->SetAsString(u"q");
    ds.Post();
    ds.Next();
    ds.Edit();
    UpdatesF(ds, u"NAME")->SetAsString(u"r");
    ds.Post();
    ds.ApplyUpdates();
    EXPECT_EQ(u.Calls, "update batch update batch applied");
}

TEST(MemDSUpdates, CancelRestoreRevertAndRecordTypes)
{
    TUpdatesDataSet ds;
    UpdatesFill(ds, true);
    ds.ApplyUpdates();
    ds.CommitUpdates();
    TRecordingUpdater& u = ds.Updater();
    u.Calls.clear();

    ds.Edit();
    UpdatesF(ds, u"NAME")->SetAsString(u"x");
    ds.Post();
    ds.RevertRecord();
    EXPECT_EQ(UpdatesF(ds, u"NAME")->GetAsString(), u"a");
    EXPECT_EQ(u.Calls, "changed");

    ds.Delete();
    EXPECT_EQ(ds.GetRecordCount(), 2);
    // Changing the shown kinds posts a pending edit first.
    ds.Edit();
    UpdatesF(ds, u"NAME")->SetAsString(u"e");
    ds.SetUpdateRecordTypes({rtModified, rtInserted, rtUnmodified});
    EXPECT_EQ(ds.GetState(), dsBrowse);
    EXPECT_EQ(UpdatesF(ds, u"NAME")->GetAsString(), u"e");
    ds.SetUpdateRecordTypes({rtDeleted});
    EXPECT_EQ(ds.GetRecordCount(), 1);
    EXPECT_EQ(ds.UpdateStatus(), usDeleted);
    ds.SetUpdateRecordTypes({rtModified, rtInserted, rtUnmodified});

    // An edit left open is cancelled by CancelUpdates.
    ds.First();
    ds.Edit();
    UpdatesF(ds, u"NAME")->SetAsString(u"y");
    ds.CancelUpdates();
    EXPECT_EQ(ds.GetState(), dsBrowse);
    EXPECT_EQ(ds.GetRecordCount(), 3);
    EXPECT_FALSE(ds.GetUpdatesPending());
    EXPECT_NE(u.Calls.find("canceled"), std::string::npos);

    // Restore marks applied changes pending again.
    ds.Edit();
    UpdatesF(ds, u"NAME")->SetAsString(u"w");
    ds.Post();
    ds.ApplyUpdates();
    EXPECT_EQ(ds.UpdateResult(), uaApplied);
    ds.RestoreUpdates();
    EXPECT_TRUE(ds.GetUpdatesPending());
    EXPECT_EQ(ds.UpdateResult(), uaApplied);  // back to never applied
}
