// Wait-chain text, over a provider that answers from a script.
#include "pallixlog/EWaitChains.h"

#include "rtl/SysServices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct TScript {
    std::vector<TWaitChainNodeInfo> Nodes;
    bool Cycle = false;
    bool Fails = false;
    int Opened = 0;
    int Closed = 0;
} g_script;

HWCT FakeOpen(Cardinal, void*)
{
    ++g_script.Opened;
    return 77;
}
void FakeClose(HWCT session)
{
    if (session == 77) ++g_script.Closed;
}
bool FakeChain(HWCT, NativeUInt, Cardinal, Cardinal, Cardinal* count, TWaitChainNodeInfo* nodes, bool* cycle)
{
    if (g_script.Fails) return false;
    *count = static_cast<Cardinal>(g_script.Nodes.size());
    for (std::size_t i = 0; i < g_script.Nodes.size(); ++i) nodes[i] = g_script.Nodes[i];
    *cycle = g_script.Cycle;
    return true;
}
const TWaitChainProvider kFake = {FakeOpen, FakeClose, FakeChain};

TWaitChainNodeInfo ThreadNode(Cardinal id, Cardinal status)
{
    TWaitChainNodeInfo node{};
    node.ObjectType = WctThreadType;
    node.ObjectStatus = status;
    node.ThreadObject.ThreadId = id;
    return node;
}

TWaitChainNodeInfo ObjectNode(Cardinal type, const Char* name)
{
    TWaitChainNodeInfo node{};
    node.ObjectType = type;
    node.ObjectStatus = WctStatusOwned;
    std::memcpy(node.LockObject.ObjectName, name,
                std::min<std::size_t>(std::char_traits<Char>::length(name), WCT_OBJNAME_LENGTH) * sizeof(Char));
    return node;
}

class WaitChains : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_script = TScript();
        SetWaitChainProvider(&kFake);
        ResetWaitChainSupport();
    }
    void TearDown() override
    {
        SetWaitChainProvider(nullptr);
        ResetWaitChainSupport();
    }
};

} // namespace

TEST_F(WaitChains, ChainsToText)
{
    const String head = u"Blocked waiting for critical section owned by thread [ 0ABC / 2748 ]";
    const String chain = u"thread -> critical section \"CS1\" -> thread: [ 0ABC / 2748 ] is blocked";
    struct {
        const char* what;
        std::vector<TWaitChainNodeInfo> nodes;
        bool cycle;
        String text;
        String summary;
    } cases[] = {
        {"running alone", {ThreadNode(100, WctStatusRunning)}, false, u"", u""},
        {"critical section",
         {ThreadNode(100, WctStatusBlocked), ObjectNode(WctCriticalSectionType, u"CS1"), ThreadNode(2748, WctStatusBlocked)},
         false, head + u" -> " + chain, head + u"; " + chain},
        {"waits on a thread",
         {ThreadNode(100, WctStatusBlocked), ObjectNode(WctThreadWaitType, u""), ThreadNode(2748, WctStatusRunning)},
         false, u"Blocked waiting for thread [ 0ABC / 2748 ] -> thread -> thread: [ 0ABC / 2748 ] is running",
         u"Blocked waiting for thread [ 0ABC / 2748 ]; thread -> thread: [ 0ABC / 2748 ] is running"},
        {"deadlock keeps one line", {ThreadNode(5, WctStatusRunning)}, true, u"thread: [ 0005 / 5 ] is running",
         u"thread: [ 0005 / 5 ] is running"},
        {"unknown type and status",
         {ObjectNode(42, u""), ThreadNode(1, 99)}, false, u"Unknown -> thread: [ 0001 / 1 ] is Unknown",
         u"Unknown -> thread: [ 0001 / 1 ] is Unknown"},
    };
    for (const auto& c : cases) {
        g_script.Nodes = c.nodes;
        g_script.Cycle = c.cycle;
        bool deadlock = !c.cycle;
        EXPECT_EQ(GetWaitChainSummary(100, deadlock), c.summary) << c.what;
        EXPECT_EQ(deadlock, c.cycle) << c.what;
        HWCT session = OpenWaitChainSession();
        EXPECT_EQ(GetWaitChainText(session, 100, deadlock), c.text) << c.what;
        CloseWaitChainSession(session);
        EXPECT_EQ(session, 0u);
    }
    EXPECT_EQ(g_script.Opened, g_script.Closed);
}

TEST_F(WaitChains, NameOfFullLengthIsTakenWhole)
{
    String name(WCT_OBJNAME_LENGTH, u'N');
    g_script.Nodes = {ObjectNode(WctMutexType, name.c_str()), ThreadNode(3, WctStatusBlocked)};
    bool deadlock = false;
    EXPECT_EQ(GetWaitChainSummary(1, deadlock), u"mutex \"" + name + u"\" -> thread: [ 0003 / 3 ] is blocked");
}

TEST_F(WaitChains, FailuresGiveEmptyOrSystemTexts)
{
    g_script.Fails = true;
    bool deadlock = true;
    EXPECT_EQ(GetWaitChainSummary(1, deadlock), u"");
    EXPECT_FALSE(deadlock);
    EXPECT_EQ(g_script.Closed, 1); // closed after a failed query too

    SetWaitChainProvider(nullptr);
    ResetWaitChainSupport();
    EXPECT_EQ(OpenWaitChainSession(), 0u);
    deadlock = true;
    EXPECT_EQ(GetWaitChainSummary(1, deadlock), SysErrorMessage(127));
    EXPECT_FALSE(deadlock);
    EXPECT_EQ(GetWaitChainText(0, 1, deadlock), u"");
    TStringList lines;
    EXPECT_FALSE(ReadWaitChain(0, 1, lines, 0, deadlock));
    EXPECT_EQ(lines.GetCount(), 0);
}

TEST_F(WaitChains, DetectorSetIsCounted)
{
    LoadWaitChainFunctions();
    LoadWaitChainFunctions();
    UnloadWaitChainFunctions();
    EXPECT_TRUE(AreWaitChainFunctionsLoaded());
    UnloadWaitChainFunctions();
    EXPECT_FALSE(AreWaitChainFunctionsLoaded());
    SetWaitChainProvider(nullptr);
    LoadWaitChainFunctions();
    EXPECT_FALSE(AreWaitChainFunctionsLoaded());
    UnloadWaitChainFunctions();
}
