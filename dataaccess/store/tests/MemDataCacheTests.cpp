#include "MemDataStoreFixture.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>

namespace {

// A store of (Key, Value) rows with cached updates on, and an apply handler
// that answers from a script and logs the key it was called for.
struct CachedStore {
    std::unique_ptr<TTestMemData> Store = MakeStore({{u"Key", dtInt32}, {u"Value", dtInt32}});
    std::deque<TUpdateRecAction> Script;
    std::vector<String> Calls;
    std::vector<Integer> OldValues;
    int ThrowOnCall = -1;
    std::function<void(const String&)> OnCall;
    std::vector<Byte> NewBuf, OldBuf;

    explicit CachedStore(int Rows)
    {
        for (int i = 1; i <= Rows; ++i)
            AppendRow(*Store, {i, i * 10});
        Store->SetCachedUpdates(true);
        NewBuf.resize(static_cast<std::size_t>(Store->GetRecordSize()));
        OldBuf.resize(NewBuf.size());
        Store->SetCacheRecBuf(NewBuf.data(), OldBuf.data());
        Store->SetOnApplyRecord([this](TUpdateRecKind Kind, TUpdateRecAction& Action, bool) {
            const String kind = Kind == TUpdateRecKind::ukUpdate ? u"U" : Kind == TUpdateRecKind::ukInsert ? u"I" : u"D";
            Calls.push_back(kind + Field(NewBuf.data(), 0));
            OldValues.push_back(Field(OldBuf.data(), 1).empty() ? -1 : StrToInt(Field(OldBuf.data(), 1)));
            if (static_cast<int>(Calls.size()) == ThrowOnCall)
                throw Exception(u"server said no");
            if (OnCall)
                OnCall(Calls.back());
            if (!Script.empty()) {
                Action = Script.front();
                Script.pop_front();
            }
            else
                Action = urApplied;
        });
    }

    String Field(void* Rec, Integer Index)
    {
        Variant v;
        Store->GetFieldAsVariant(Store->GetFields()[Index], Rec, v);
        return v.IsNull() ? String() : VarToStr(v);
    }

    void Update(const String& Key, Integer Value)
    {
        ASSERT_TRUE(Locate(*Store, 0, Key));
        UpdateField(*Store, 1, Value);
    }

    void Delete(const String& Key)
    {
        ASSERT_TRUE(Locate(*Store, 0, Key));
        Store->DeleteRecord();
    }

    // The update result of each cache entry, in list order, by key.
    std::vector<std::pair<String, TUpdateRecAction>> Results()
    {
        std::vector<std::pair<String, TUpdateRecAction>> out;
        for (TCacheItem* e = Store->GetCache(); e; e = e->Next)
            out.emplace_back(Field(TBlockManager::GetRecordPtr(e->Item), 0), e->Item->UpdateResult);
        return out;
    }
};

using Results = std::vector<std::pair<String, TUpdateRecAction>>;

TEST(MemDataCache, ChangesAreRecordedOncePerItem)
{
    CachedStore c(5);
    c.Update(u"2", 21);
    c.Update(u"2", 22);
    EXPECT_EQ(c.Store->GetUpdateStatus(), isUpdated);
    EXPECT_EQ(c.Results(), (Results{{u"2", urNone}}));
    RowBuf old(*c.Store);
    c.Store->GetOldRecord(old);
    EXPECT_EQ(old.Get(1).AsInteger(), 20); // the values before the first change

    // A cached insert deleted before it is applied leaves no trace.
    c.Store->SetToEnd();
    InsertRow(*c.Store, {6, 60});
    EXPECT_EQ(c.Store->GetUpdateStatus(), isAppended);
    EXPECT_EQ(c.Store->GetRecordCount(), 6);
    c.Store->DeleteRecord();
    EXPECT_EQ(c.Store->GetRecordCount(), 5);
    EXPECT_EQ(c.Results(), (Results{{u"2", urNone}}));

    // Deleting an updated record brings its old values back; deleted
    // records are hidden until the filter shows them.
    c.Delete(u"2");
    c.Delete(u"4");
    EXPECT_EQ(Visible(*c.Store), (Names{u"1", u"3", u"5"}));
    c.Store->SetFilterItemTypes({isUnmodified, isUpdated, isAppended, isDeleted});
    EXPECT_EQ(Visible(*c.Store, 1), (Names{u"10", u"20", u"30", u"40", u"50"}));
    EXPECT_EQ(c.Results(), (Results{{u"2", urNone}, {u"4", urNone}}));
    EXPECT_TRUE(c.Store->HasUpdatedOrDeletedRecords());
}

TEST(MemDataCache, ApplyWalksSuspendedAndRetriedEntries)
{
    struct Case {
        std::vector<TUpdateRecAction> Script;
        std::vector<String> Calls;
        Results End;
    } cases[] = {
        {{urSuspended, urSuspended, urApplied}, {u"U1", u"U2", u"U3"}, {{u"1", urApplied}, {u"2", urApplied}, {u"3", urApplied}}},
        {{urSuspended, urSuspended, urRetry},
         {u"U1", u"U2", u"U3", u"U1", u"U2", u"U3"},
         {{u"1", urApplied}, {u"2", urApplied}, {u"3", urApplied}}},
        {{urSuspended, urSkip, urFail}, {u"U1", u"U2", u"U3"}, {{u"1", urSkip}, {u"2", urSkip}, {u"3", urFail}}},
        {{urApplied, urRetry, urAbort}, {u"U1", u"U2", u"U2", u"U3"}, {{u"1", urApplied}, {u"2", urAbort}, {u"3", urApplied}}},
    };
    for (const Case& k : cases) {
        CachedStore c(3);
        for (const char16_t* key : {u"1", u"2", u"3"})
            c.Update(key, 99);
        c.Script.assign(k.Script.begin(), k.Script.end());
        int applied = 0;
        c.Store->SetOnCacheApplied([&] { ++applied; });
        c.Store->ApplyUpdates({TUpdateRecKind::ukUpdate, TUpdateRecKind::ukInsert, TUpdateRecKind::ukDelete});
        EXPECT_EQ(c.Calls, k.Calls);
        EXPECT_EQ(c.Results(), k.End);
        EXPECT_EQ(applied, 1);
        EXPECT_FALSE(c.Store->GetInCacheProcessing());
    }
}

TEST(MemDataCache, ApplyOnlyTheSelectedKinds)
{
    CachedStore c(3);
    c.Update(u"1", 11);
    c.Delete(u"2");
    c.Store->SetToEnd();
    InsertRow(*c.Store, {4, 40});
    c.Store->ApplyUpdates({TUpdateRecKind::ukInsert});
    EXPECT_EQ(c.Calls, (std::vector<String>{u"I4"}));
    EXPECT_EQ(c.Results(), (Results{{u"1", urFail}, {u"2", urFail}, {u"4", urApplied}}));
    EXPECT_TRUE(c.Store->GetUpdatesPending());

    // Commit applies what is pending, then forgets applied entries and
    // drops applied deletes from the store; failures stay listed.
    c.Script = {urApplied, urFail};
    c.Store->CommitUpdates();
    EXPECT_EQ(c.Results(), (Results{{u"2", urFail}}));
    c.Store->SetFilterItemTypes({isUnmodified, isUpdated, isAppended, isDeleted});
    EXPECT_EQ(Visible(*c.Store), (Names{u"1", u"2", u"3", u"4"}));
    c.Script = {urApplied};
    c.Store->CommitUpdates();
    EXPECT_EQ(c.Results(), Results{});
    EXPECT_EQ(Visible(*c.Store), (Names{u"1", u"3", u"4"}));
    EXPECT_FALSE(c.Store->GetUpdatesPending());

    c.Store->RestoreUpdates(); // nothing listed: nothing to do
    EXPECT_EQ(c.Store->GetLastCacheItem(), nullptr);
}

TEST(MemDataCache, OnlyAnAppliedUpdateBecomesTheNewBaseline)
{
    CachedStore c(2);
    c.Update(u"1", 11);
    c.Script = {urFail};
    c.Store->ApplyUpdates({TUpdateRecKind::ukUpdate});
    c.Update(u"1", 12);
    c.Script = {urSkip};
    c.Store->ApplyUpdates({TUpdateRecKind::ukUpdate});
    // A retry is shown the row as it was before the first change.
    c.Script = {urApplied};
    c.Store->ApplyUpdates({TUpdateRecKind::ukUpdate});
    EXPECT_EQ(c.OldValues, (std::vector<Integer>{10, 10, 10}));

    // Once applied, the applied values are what a cancel returns to.
    c.Update(u"1", 13);
    c.Store->CancelUpdates();
    ASSERT_TRUE(Locate(*c.Store, 0, u"1"));
    EXPECT_EQ(CurrentText(*c.Store, 1), u"12");

    // A failed apply leaves the original values for a cancel.
    c.Update(u"2", 21);
    c.Script = {urFail};
    c.Store->ApplyUpdates({TUpdateRecKind::ukUpdate});
    c.Store->CancelUpdates();
    ASSERT_TRUE(Locate(*c.Store, 0, u"2"));
    EXPECT_EQ(CurrentText(*c.Store, 1), u"20");
}

TEST(MemDataCache, CancelAndRevertRestoreTheStore)
{
    CachedStore c(5);
    int canceled = 0, changed = 0;
    c.Store->SetOnCacheCanceled([&] { ++canceled; });
    c.Store->SetOnCacheChanged([&] { ++changed; });
    c.Store->CancelUpdates();
    EXPECT_EQ(canceled, 0);

    c.Update(u"1", 11);
    c.Delete(u"3");
    ASSERT_TRUE(Locate(*c.Store, 0, u"2"));
    InsertRow(*c.Store, {9, 90});
    EXPECT_EQ(Visible(*c.Store), (Names{u"1", u"9", u"2", u"4", u"5"}));

    ASSERT_TRUE(Locate(*c.Store, 0, u"9"));
    c.Store->RevertRecord();
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Visible(*c.Store), (Names{u"1", u"2", u"4", u"5"}));

    c.Store->CancelUpdates();
    EXPECT_EQ(canceled, 1);
    EXPECT_EQ(Visible(*c.Store, 1), (Names{u"10", u"20", u"30", u"40", u"50"}));
    EXPECT_EQ(c.Results(), Results{});
    EXPECT_EQ(c.Store->GetLastCacheItem(), nullptr);
}

TEST(MemDataCache, RevertedRecordsReturnToTheirSortedPlace)
{
    CachedStore c(5);
    c.Store->SetIndexFieldNames(u"Value DESC");
    c.Update(u"1", 45);
    c.Update(u"5", 5);
    EXPECT_EQ(Visible(*c.Store), (Names{u"1", u"4", u"3", u"2", u"5"}));
    ASSERT_TRUE(Locate(*c.Store, 0, u"1"));
    c.Store->RevertRecord();
    EXPECT_EQ(Visible(*c.Store), (Names{u"4", u"3", u"2", u"1", u"5"}));
    c.Update(u"2", 60);
    ASSERT_TRUE(Locate(*c.Store, 0, u"3")); // the current record is none of the changed ones
    c.Store->CancelUpdates();
    EXPECT_EQ(Visible(*c.Store), (Names{u"5", u"4", u"3", u"2", u"1"}));
}

TEST(MemDataCache, HandlerErrorStopsTheApply)
{
    CachedStore c(3);
    for (const char16_t* key : {u"1", u"2", u"3"})
        c.Update(key, 0);
    c.ThrowOnCall = 2;
    int applied = 0;
    c.Store->SetOnCacheApplied([&] { ++applied; });
    EXPECT_THROW(c.Store->ApplyUpdates({TUpdateRecKind::ukUpdate}), Exception);
    EXPECT_EQ(c.Results(), (Results{{u"1", urApplied}, {u"2", urFail}, {u"3", urNone}}));
    EXPECT_EQ(applied, 0);
    EXPECT_FALSE(c.Store->GetInCacheProcessing());
    EXPECT_EQ(CurrentText(*c.Store, 0), u"3"); // the entry after the failing one
}

TEST(MemDataCache, HandlerThatRefreshesItsRecordEndsItsEntry)
{
    CachedStore c(3);
    for (const char16_t* key : {u"1", u"2", u"3"})
        c.Update(key, 0);
    // Refreshing takes the entry out of the list during its own step: no
    // result is recorded for it and the walk goes on with the next one.
    c.OnCall = [&](const String& Call) {
        if (Call == u"U2")
            c.Store->RefreshRecord(c.NewBuf.data());
    };
    c.Script = {urSuspended, urFail, urApplied};
    c.Store->ApplyUpdates({TUpdateRecKind::ukUpdate});
    EXPECT_EQ(c.Calls, (std::vector<String>{u"U1", u"U2", u"U3"}));
    EXPECT_EQ(c.Results(), (Results{{u"1", urApplied}, {u"3", urApplied}}));
    ASSERT_TRUE(Locate(*c.Store, 0, u"2"));
    EXPECT_EQ(c.Store->GetUpdateStatus(), isUnmodified);
    EXPECT_EQ(c.Store->GetUpdateResult(), urNone);
}

TEST(MemDataCache, BlobChangesRollBack)
{
    auto store = MakeStore({{u"Key", dtInt32}, {u"Doc", dtBlob}});
    TFieldDesc* doc = store->GetFields()[1];
    {
        RowBuf row(*store);
        store->CreateComplexFields(row, true);
        row.Set(0, 1);
        store->GetBlob(doc, row)->SetAsAnsiString("old");
        store->AppendRecord(row);
    }
    store->SetCachedUpdates(true);
    {
        RowBuf row(*store);
        store->GetRecord(row);
        store->EditRecord(row);
        store->GetBlob(doc, row)->SetAsAnsiString("new");
        store->PostRecord(row);
    }
    RowBuf current(*store), old(*store);
    store->GetRecord(current);
    store->GetOldRecord(old);
    EXPECT_EQ(store->GetBlob(doc, current)->GetAsAnsiString(), "new");
    EXPECT_EQ(store->GetBlob(doc, old)->GetAsAnsiString(), "old");

    store->CancelUpdates();
    store->SetToBegin();
    store->GetNextRecord(current);
    EXPECT_EQ(store->GetBlob(doc, current)->GetAsAnsiString(), "old");
}

} // namespace
