// Closing and destroying datasets, sources, links and fields while handlers
// raise: a close completes before the error reaches its caller, destructors
// drop such errors instead of ending the process, and nothing calls a
// handler while an exception unwinds the stack.
#include "VectorDataSet.h"

#include "db/DataSource.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<TVectorDataSet::Column> Schema()
{
    return {{u"ID", ftInteger, 0, false}, {u"Name", ftWideString, 20, false}};
}

void Fill(TDataSet* ds, int n)
{
    ds->Open();
    for (int i = 1; i <= n; ++i)
        ds->AppendRecord({Variant(i), Variant(u"r")});
}

// A link that raises when the dataset's field list changes.
class TRaisingLink : public TDataLink {
protected:
    void DataEvent(TDataEvent event, NativeInt info) override
    {
        if (event == deFieldListChange)
            Abort();
        TDataLink::DataEvent(event, info);
    }
};

}  // namespace

TEST(DataSetTeardown, CloseCompletesBeforeARaisingHandlerReachesTheCaller)
{
    auto owner = std::make_unique<TComponent>(nullptr);
    auto* ds = new TVectorDataSet(owner.get(), Schema());
    auto* src = new TDataSource(owner.get());
    src->SetDataSet(ds);
    Fill(ds, 2);
    bool afterClose = false;
    ds->AfterClose = [&](TDataSet*) { afterClose = true; };
    src->OnStateChange = [&](TObject*) {
        if (src->GetState() == dsInactive)
            Abort();
    };
    ds->calls.clear();

    EXPECT_THROW(ds->Close(), EAbort);
    EXPECT_FALSE(ds->Active());
    EXPECT_EQ(ds->calls, (std::vector<std::string>{"InternalClose"}));
    EXPECT_FALSE(afterClose);  // the close did not end normally

    src->OnStateChange = nullptr;
    ds->Open();
    EXPECT_EQ(ds->GetRecordCount(), 2);
}

TEST(DataSetTeardown, DestructorsDropErrorsOfRaisingHandlers)
{
    auto raise = [](auto&&...) { Abort(); };
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    std::vector<Case> cases = {
        {"dataset deleted while open; the source's handlers raise",
         [&] {
             TDataSource src(nullptr);
             auto* ds = new TVectorDataSet(nullptr, Schema());
             src.SetDataSet(ds);
             Fill(ds, 3);
             src.OnStateChange = raise;
             src.OnDataChange = raise;
             delete ds;
             EXPECT_EQ(src.GetDataSet(), nullptr);
             EXPECT_EQ(src.GetState(), dsInactive);
         }},
        {"dataset freed while open; Free tells the source first, so its error reaches the caller",
         [&] {
             auto owner = std::make_unique<TComponent>(nullptr);
             TDataSource src(nullptr);
             auto* ds = new TVectorDataSet(owner.get(), Schema());
             src.SetDataSet(ds);
             Fill(ds, 3);
             src.OnStateChange = raise;
             EXPECT_THROW(ds->Free(), EAbort);
             EXPECT_EQ(owner->GetComponentCount(), 0);
             EXPECT_EQ(src.GetDataSet(), nullptr);
         }},
        {"source freed under an open dataset; a master link's handler raises",
         [&] {
             auto owner = std::make_unique<TComponent>(nullptr);
             auto* master = new TVectorDataSet(owner.get(), Schema());
             auto* detail = new TVectorDataSet(owner.get(), Schema());
             auto* src = new TDataSource(owner.get());
             src->SetDataSet(master);
             Fill(master, 3);
             TMasterDataLink link(detail);
             link.SetFieldNames(u"ID");
             link.SetDataSource(src);
             ASSERT_TRUE(link.GetActive());
             link.OnMasterDisable = raise;
             src->Free();
             EXPECT_EQ(link.GetDataSource(), nullptr);
             EXPECT_FALSE(link.GetActive());
             EXPECT_TRUE(link.GetFields().empty());
             master->Next();  // the dataset no longer reaches the freed source
         }},
        {"field freed under an open dataset; a link raises on the field list change",
         [&] {
             auto owner = std::make_unique<TComponent>(nullptr);
             auto* ds = new TVectorDataSet(owner.get(), Schema());
             TDataSource src(nullptr);
             src.SetDataSet(ds);
             Fill(ds, 1);
             TRaisingLink link;
             link.SetDataSource(&src);
             ds->FieldByName(u"Name")->Free();
             EXPECT_EQ(ds->FindField(u"Name"), nullptr);
             EXPECT_EQ(ds->GetFieldCount(), 1);
             link.SetDataSource(nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(c.run());
    }
}

TEST(DataSetTeardown, NoHandlerRunsWhileAnExceptionUnwinds)
{
    int handlerCalls = 0;
    auto counted = [&](auto&&...) {
        ++handlerCalls;
        Abort();
    };
    try {
        TDataSource src(nullptr);
        TVectorDataSet detail(nullptr, Schema());
        TMasterDataLink link(&detail);
        TVectorDataSet ds(nullptr, Schema());  // goes first
        src.SetDataSet(&ds);
        link.SetFieldNames(u"ID");
        link.SetDataSource(&src);
        Fill(&ds, 2);
        src.OnStateChange = counted;
        src.OnDataChange = counted;
        link.OnMasterChange = counted;
        link.OnMasterDisable = counted;
        ds.AfterClose = counted;
        ds.FieldByName(u"ID")->OnChange = counted;
        throw std::runtime_error("the original error");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the original error");
    }
    EXPECT_EQ(handlerCalls, 0);
}
