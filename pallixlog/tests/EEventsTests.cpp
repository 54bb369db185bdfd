// The logger's event chains: order of registration, stopping a chain,
// results of events without handlers, the password rule, changes made by
// handlers during a raise, and the result rule of the after-send actions.
#include "pallixlog/EEvents.h"

#include "pallixlog/ETypes.h"
#include "rtl/Exceptions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// A handler object that records its calls in a shared journal.
struct THandler {
    THandler(std::string name, std::vector<std::string>* journal) : Name(std::move(name)), Journal(journal) {}
    std::string Name;
    std::vector<std::string>* Journal;
    bool Stop = false;
    bool Handle = true;
    String Password;

    void OnNotify(TPallixExceptionInfo*, bool& handle, bool& callNext)
    {
        Journal->push_back(Name);
        if (!Handle) handle = false;
        if (Stop) callNext = false;
    }
    void OnBuild(TBaseLogBuilder*, bool& callNext)
    {
        Journal->push_back(Name);
        if (Stop) callNext = false;
    }
    void OnPassword(void*, String& password, bool&)
    {
        Journal->push_back(Name);
        password = Password;
    }
};

TPXExceptionNotifyEvent Notify(THandler& h) { return TPXExceptionNotifyEvent::Of<&THandler::OnNotify>(&h); }

class LoggerEvents : public ::testing::Test {
protected:
    void SetUp() override { FreeEventLists(); }
    void TearDown() override { FreeEventLists(); }
    std::vector<std::string> Journal;
};

} // namespace

TEST(LoggerMethodList, AddInsertDeleteAssign)
{
    TMethodList list;
    auto a = reinterpret_cast<TMethodCode>(+[] {});
    auto b = reinterpret_cast<TMethodCode>(+[] { (void)0; });
    int x = 0, y = 0;
    EXPECT_EQ(list.Add(a, &x), 0);
    EXPECT_EQ(list.Add(a, &y), 1);
    list.Insert(0, b, &x);
    // Delete matches code and object together, first match only.
    list.Delete(a, &y);
    list.Delete(b, &y); // no such pair
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetCode(0), b);
    EXPECT_EQ(list.GetData(1), &x);
    TMethodList copy;
    copy.Assign(&list);
    copy.Assign(nullptr);
    EXPECT_EQ(copy.GetCount(), 2);
    EXPECT_EQ(MethodListCount(nullptr), 0);
    EXPECT_EQ(MethodListCount(&copy), 2);
}

TEST_F(LoggerEvents, OrderFirstFlagAndStoppingOneRaise)
{
    THandler a{"a", &Journal}, b{"b", &Journal}, c{"c", &Journal};
    EXPECT_FALSE(EventListsExist());
    RegisterExceptionNotifyHandler(false, Notify(a));
    RegisterExceptionNotifyHandler(false, Notify(b));
    RegisterExceptionNotifyHandler(true, Notify(c)); // runs before earlier ones
    RegisterExceptionNotifyHandler(true, TPXExceptionNotifyEvent{}); // ignored
    EXPECT_TRUE(EventListsExist());
    EXPECT_EQ(EventHandlerCount(elExceptionNotify), 3);

    EXPECT_TRUE(NotifyExceptionNotify(nullptr));
    EXPECT_EQ(Journal, (std::vector<std::string>{"c", "a", "b"}));

    // Clearing CallNextHandler stops that raise only.
    Journal.clear();
    a.Stop = true;
    a.Handle = false;
    EXPECT_FALSE(NotifyExceptionNotify(nullptr));
    EXPECT_EQ(Journal, (std::vector<std::string>{"c", "a"}));
    a.Stop = false;
    Journal.clear();
    NotifyExceptionNotify(nullptr);
    EXPECT_EQ(Journal, (std::vector<std::string>{"c", "a", "b"}));

    UnregisterExceptionNotifyHandler(Notify(a));
    EXPECT_EQ(EventHandlerCount(elExceptionNotify), 2);
}

TEST_F(LoggerEvents, ResultsWithoutHandlers)
{
    // Neither without lists nor with empty ones does anything change.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(NotifyExceptionNotify(nullptr));
        EXPECT_TRUE(NotifyExceptionAction(nullptr, 2, nullptr, true));
        EXPECT_FALSE(NotifyExceptionAction(nullptr, 2, nullptr, false));
        EXPECT_FALSE(NotifyExceptionError(nullptr, 4, u"failed"));
        EXPECT_EQ(NotifyPasswordRequest(nullptr), u"");
        EXPECT_EQ(NotifyReproduceRequest(nullptr, u"steps"), u"steps");
        EXPECT_EQ(NotifyCustomFileName(nullptr, 1, u"BugReport.px"), u"BugReport.px");
        Word hash = 0x1234, id = 0x5678;
        NotifyCustomBugID(nullptr, hash, id);
        EXPECT_EQ(hash, 0x1234);
        EXPECT_EQ(id, 0x5678);
        CreateEventLists();
    }
}

TEST_F(LoggerEvents, PasswordRequestStopsAtFirstPassword)
{
    THandler a{"a", &Journal}, b{"b", &Journal};
    a.Password = u"";
    b.Password = u"second";
    auto pa = TPXPasswordRequestEvent::Of<&THandler::OnPassword>(&a);
    auto pb = TPXPasswordRequestEvent::Of<&THandler::OnPassword>(&b);
    RegisterEventHandler(elPasswordRequest, false, reinterpret_cast<TMethodCode>(pa.Code), pa.Data);
    RegisterEventHandler(elPasswordRequest, false, reinterpret_cast<TMethodCode>(pb.Code), pb.Data);
    // An empty answer lets the chain go on.
    EXPECT_EQ(NotifyPasswordRequest(nullptr), u"second");
    EXPECT_EQ(Journal, (std::vector<std::string>{"a", "b"}));
    // A password ends it: the second handler is not called.
    Journal.clear();
    a.Password = u"first";
    EXPECT_EQ(NotifyPasswordRequest(nullptr), u"first");
    EXPECT_EQ(Journal, (std::vector<std::string>{"a"}));
}

namespace {

// Adds another handler while it runs, and removes itself.
struct TSelfChanging {
    std::vector<std::string>* Journal;
    THandler* Other;
    void OnBuild(TBaseLogBuilder*, bool&)
    {
        Journal->push_back("changer");
        RegisterBeforeBuildReportHandler(false, TPXBuildReportEvent::Of<&THandler::OnBuild>(Other));
        UnregisterBeforeBuildReportHandler(TPXBuildReportEvent::Of<&TSelfChanging::OnBuild>(this));
    }
};

} // namespace

TEST_F(LoggerEvents, ChangesDuringARaiseCountFromTheNext)
{
    THandler later{"later", &Journal};
    THandler tail{"tail", &Journal};
    TSelfChanging changer{&Journal, &later};
    RegisterBeforeBuildReportHandler(false, TPXBuildReportEvent::Of<&TSelfChanging::OnBuild>(&changer));
    RegisterBeforeBuildReportHandler(false, TPXBuildReportEvent::Of<&THandler::OnBuild>(&tail));
    NotifyBeforeBuildReport(nullptr);
    // The removed handler ran and the added one did not, this time.
    EXPECT_EQ(Journal, (std::vector<std::string>{"changer", "tail"}));
    Journal.clear();
    NotifyBeforeBuildReport(nullptr);
    EXPECT_EQ(Journal, (std::vector<std::string>{"tail", "later"}));
    // Lists are separate: the after-build list saw none of it.
    EXPECT_EQ(EventHandlerCount(elAfterBuildReport), 0);
}

namespace {

void Throwing(void*, TBaseLogBuilder*, bool&) { throw EAbort(u"handler failed"); }

} // namespace

TEST_F(LoggerEvents, HandlerExceptionReachesTheRaiser)
{
    RegisterAfterBuildReportHandler(false, TPXBuildReportEvent::FromFunction(&Throwing));
    EXPECT_THROW(NotifyAfterBuildReport(nullptr), EAbort);
    // Nothing was left locked: registration still works.
    THandler a{"a", &Journal};
    RegisterAfterBuildReportHandler(true, TPXBuildReportEvent::Of<&THandler::OnBuild>(&a));
    a.Stop = true;
    NotifyAfterBuildReport(nullptr);
    EXPECT_EQ(Journal, (std::vector<std::string>{"a"}));
}

TEST(LoggerEventsResult, ActionResultRule)
{
    struct {
        Cardinal In;
        bool Execute;
        Cardinal Out;
    } cases[] = {
        {PX_NOT_HANDLED, true, 0}, {0, true, 0}, {2, true, 2},
        {PX_NOT_HANDLED, false, PX_NOT_HANDLED}, {0, false, PX_FAILED}, {2, false, PX_FAILED},
    };
    for (const auto& c : cases) EXPECT_EQ(ApplyActionResult(c.In, c.Execute), c.Out) << c.In << " " << c.Execute;
}
