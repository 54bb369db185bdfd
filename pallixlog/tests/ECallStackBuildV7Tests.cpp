// The raw v7 list's frame validation on hand-made candidate lists: which
// candidates the visitor takes, the thread-start cut, cycle folding, the
// protection rules, neighbour duplicates and the call-chain validation.
#include "pallixlog/ECallStack.h"

#include "LoggerTestSupport.h"
#include "pallixlog/EDebugExports.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/EWaitChains.h"
#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace ecallstackv7_tests {

// One candidate: return address, procedure, the procedure its CALL went to
// ("" for none) and whether the walker vouched for it.
TStackItem Candidate(NativeUInt address, const String& proc, const String& targetProc = String(),
                     bool protect = false)
{
    TStackItem item;
    item.Address = address;
    item.Stack = address * 16;
    item.Location.Address = address - 5;
    item.Location.Module = 0x400000;
    item.Location.UnitName = u"App";
    item.Location.ProcedureName = proc;
    if (!targetProc.empty()) {
        item.Target = 0x9000 + address;
        item.TargetLocation.Module = 0x400000;
        item.TargetLocation.UnitName = u"App";
        item.TargetLocation.ProcedureName = targetProc;
    }
    item.Protect = protect;
    return item;
}

TTraceV7 Trace(std::vector<TStackItem> items)
{
    TTraceV7 trace;
    trace.Count = static_cast<Integer>(items.size());
    trace.Trace = std::move(items);
    return trace;
}

std::vector<NativeUInt> Alive(const TTraceV7& trace)
{
    std::vector<NativeUInt> out;
    for (Integer i = 0; i < trace.Count; ++i)
        if (!trace.Trace[static_cast<std::size_t>(i)].Deleted) out.push_back(trace.Trace[static_cast<std::size_t>(i)].Address);
    return out;
}

TTraceV7Facts Facts(TPallixDebugDetails details = TPallixDebugDetails{ddUnit, ddProcedure, ddSourceCode})
{
    TTraceV7Facts facts;
    facts.DebugDetails = details;
    return facts;
}

const TPallixDebugDetails kWithModule{ddModule, ddUnit, ddProcedure, ddSourceCode};

int g_notCode = 42;

__attribute__((noinline)) NativeUInt ReturnAddressHere()
{
    NativeUInt r = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    asm volatile("" ::: "memory");
    return r;
}

TEST(CallStackV7Candidates, OnlyValuesAfterACallUnlessVouchedFor)
{
    // A finalising logger (a module stop of an earlier test) makes no
    // debug-information list, and the frame would name nothing.
    logtest::PhaseFlagsKept phases;
    SetLoggerInitialising();
    auto classes = TPXDebugInfoList::RegisteredClasses();
    const bool registered = std::find(classes.begin(), classes.end(), DebugInfoSourceClassOf<TPXDebugInfoExports>()) ==
                            classes.end();
    if (registered) RegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoExports>());
    const NativeUInt ret = ReturnAddressHere();
    const auto data = reinterpret_cast<NativeUInt>(&g_notCode);

    TTraceV7 trace;
    trace.Offset = 0x100;
    CollectStackItemV7(0x1000, data, &trace, false); // no CALL before it: not a frame
    EXPECT_EQ(trace.Count, 0);
    CollectStackItemV7(0x1008, ret, &trace, false);
    CollectStackItemV7(0x1010, ret, &trace, false); // the same value again: one item
    ASSERT_EQ(trace.Count, 1);
    const TStackItem& frame = trace.Trace[0];
    EXPECT_EQ(frame.Stack, 0x1008u - 0x100);
    EXPECT_FALSE(frame.Protect);
    EXPECT_LT(frame.Location.Address, ret);
    EXPECT_FALSE(frame.Location.ProcedureName.empty());
    EXPECT_NE(frame.Target, 0u); // a direct call of ReturnAddressHere
    EXPECT_NE(frame.TargetLocation.ProcedureName.find(u"ReturnAddressHere"), String::npos);
    CollectStackItemV7(0x1018, data, &trace, true); // the walker vouches for it
    ASSERT_EQ(trace.Count, 2);
    EXPECT_TRUE(trace.Trace[1].Protect);
    EXPECT_EQ(trace.Trace[1].Target, 0u);
    if (registered) UnRegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoExports>());
}

TEST(CallStackV7Rules, RecursionCyclesFoldToOneCopy)
{
    // A -> B -> A -> B -> A, newest first, nothing else in the way.
    auto trace = Trace({Candidate(1, u"A", u"B"), Candidate(2, u"B", u"A"), Candidate(1, u"A", u"B"),
                        Candidate(2, u"B", u"A"), Candidate(1, u"A", u"B", true)});
    ValidateTraceV7(trace, Facts(kWithModule));
    EXPECT_EQ(Alive(trace), (std::vector<NativeUInt>{1, 2, 1}));
    // The protection of a folded copy does not save it.
    EXPECT_TRUE(trace.Trace[4].Deleted);
}

TEST(CallStackV7Rules, CallChainBetweenProtectedFrames)
{
    // Frame 2's CALL went to Other, not to P1 (the frame below it).
    struct Case {
        const char* Name;
        bool ProtectMiddle;
        TPallixDebugDetails Details;
        std::vector<NativeUInt> Alive;
    };
    const TPallixDebugDetails normal{ddUnit, ddProcedure, ddSourceCode};
    const Case cases[] = {
        {"a stray frame goes", false, normal, {10, 11, 13, 14}},
        {"a protected one stays, and the frame above must have called it", true, normal, {10, 11, 12, 14}},
        {"with ddModule the chain is not checked", false, kWithModule, {10, 11, 12, 13, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto trace = Trace({Candidate(10, u"P0", String(), true), Candidate(11, u"P1", u"P0"),
                            Candidate(12, u"P2", u"Other", c.ProtectMiddle), Candidate(13, u"P3", u"P1"),
                            Candidate(14, u"P4", u"P3", true)});
        ValidateTraceV7(trace, Facts(c.Details));
        EXPECT_EQ(Alive(trace), c.Alive);
    }
}

TEST(CallStackV7Rules, NeighbourDuplicates)
{
    // Two candidates of one call site: the one without a target goes.
    auto trace = Trace({Candidate(10, u"P0", String(), true), Candidate(11, u"P1"), Candidate(12, u"P1", u"P0"),
                        Candidate(13, u"P2", u"P1", true)});
    trace.Trace[1].Location.Address = trace.Trace[2].Location.Address;
    ValidateTraceV7(trace, Facts());
    EXPECT_EQ(Alive(trace), (std::vector<NativeUInt>{10, 12, 13}));

    // Both protected: both stay.
    auto both = Trace({Candidate(10, u"P0", String(), true), Candidate(11, u"P0", String(), true)});
    ValidateTraceV7(both, Facts());
    EXPECT_EQ(Alive(both), (std::vector<NativeUInt>{10, 11}));
}

TEST(CallStackV7Rules, ThreadStartCut)
{
    struct Case {
        const char* Name;
        Integer ThunkAt;
        bool Vouched;
        bool InitializationBefore;
        Integer Count;
    };
    const Case cases[] = {
        {"vouched for: cut", 2, true, false, 3},
        {"far from the end, not vouched for: no cut", 2, false, false, 15},
        {"near the end after Initialization: cut", 12, false, true, 13},
        {"near the end without Initialization: no cut", 12, false, false, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<TStackItem> items;
        for (NativeUInt i = 0; i < 15; ++i) items.push_back(Candidate(100 + i, u"P" + IntToStr(static_cast<Int64>(i))));
        TStackItem& thunk = items[static_cast<std::size_t>(c.ThunkAt)];
        thunk.Protect = c.Vouched;
        if (c.InitializationBefore) items[static_cast<std::size_t>(c.ThunkAt - 1)].Location.ProcedureName = u"Initialization";
        auto trace = Trace(items);
        TTraceV7Facts facts = Facts(kWithModule);
        facts.StartThunk = thunk.Location.Address;
        ValidateTraceV7(trace, facts);
        EXPECT_EQ(trace.Count, c.Count);
        EXPECT_EQ(trace.Trace.size(), static_cast<std::size_t>(c.Count));
        if (c.Count < 15) {
            EXPECT_TRUE(trace.Trace.back().Protect);
        }
    }
}

TEST(CallStackV7Rules, ProtectionRules)
{
    auto trace = Trace({Candidate(10, u"Fault"), Candidate(11, u"A", u"X"), Candidate(12, u"B", u"Y"),
                        Candidate(13, u"C", u"Z"), Candidate(14, u"D"), Candidate(15, u"Synchronize"),
                        Candidate(16, u"E"), Candidate(17, u"F")});
    trace.Trace[1].Target = 0x4000;
    trace.Trace[2].Target = 0x6000; // above the fault: not its caller
    trace.Trace[3].Target = 0x4F00; // the nearest below
    trace.Trace[5].Location.UnitName = u"System.Classes";
    TTraceV7Facts facts = Facts(kWithModule);
    facts.FirstAddr = 0x5000;
    facts.MMEntryFrame = 16 * 16 + 8; // between frames 16 and 17
    ValidateTraceV7(trace, facts);
    std::vector<bool> protect;
    for (const TStackItem& item : trace.Trace) protect.push_back(item.Protect);
    EXPECT_EQ(protect, (std::vector<bool>{false, false, true, true, true, true, true, false}));
}

} // namespace ecallstackv7_tests

// --- the list of a thread of another process ------------------------------------------

// Three calls whose return addresses make up a stack of "another process":
// Root -> F1 -> F2 -> F3, each recording where it returns to.
__attribute__((noinline)) void ForeignStackF3(NativeUInt* out)
{
    out[0] = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void ForeignStackF2(NativeUInt* out)
{
    ForeignStackF3(out);
    out[1] = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void ForeignStackF1(NativeUInt* out)
{
    ForeignStackF2(out);
    out[2] = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void ForeignStackRoot(NativeUInt* out)
{
    ForeignStackF1(out);
    asm volatile("" ::: "memory");
}

namespace ecallstackv7_tests {

class CallStackV7ForProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A finalising logger makes no debug-information list.
        SetLoggerInitialising();
        auto classes = TPXDebugInfoList::RegisteredClasses();
        FRegistered = std::find(classes.begin(), classes.end(), DebugInfoSourceClassOf<TPXDebugInfoExports>()) ==
                      classes.end();
        if (FRegistered) RegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoExports>());
        FSaved = GetStackTracer(16);
    }
    void TearDown() override
    {
        SetStackTracer(16, FSaved);
        if (FRegistered) UnRegisterDebugInfoSource(DebugInfoSourceClassOf<TPXDebugInfoExports>());
    }
    logtest::PhaseFlagsKept FPhases;
    bool FRegistered = false;
    TStackTracerProc FSaved = nullptr;
};

TEST_F(CallStackV7ForProcess, TracesTheCopyAndKeepsTheTargetsAddresses)
{
    NativeUInt ret[3] = {};
    ForeignStackRoot(ret);
    // The copy of the target's stack, newest cell first; the target's own
    // stack lies at a made-up address this process never reads.
    const NativeUInt original = NativeUInt(0x7A0000000000);
    std::vector<NativeUInt> copy{0, ret[0], 12345, reinterpret_cast<NativeUInt>(&g_notCode), ret[1], ret[2], 0, 0};
    const auto offset = static_cast<NativeInt>(reinterpret_cast<NativeUInt>(copy.data()) - original);
    const NativeUInt top = original + copy.size() * sizeof(NativeUInt);
    // The target's stack is scanned raw by the process tracer.
    SetStackTracer(16, WalkRawV7);
    TPallixModulesList modules;
    const HWCT session = OpenWaitChainSession();

    struct TFree {
        void operator()(TPallixBaseStackList* l) const { FreeStackList(l); } // closes the session it took over
    };
    std::unique_ptr<TPallixBaseStackList, TFree> list(
        TPallixStackListV7::_CreateForProcess(original, top, 0x7FFF1234, 0x20, offset, nullptr, &modules, session));
    ASSERT_NE(list, nullptr);
    auto* v7 = static_cast<TPallixStackListV7*>(list.get());
    EXPECT_EQ(v7->GetModules(), &modules);
    EXPECT_EQ(list->GetTracerNo(), 16);
    EXPECT_EQ(list->GetThreadID(), 0x7FFF1234u);
    EXPECT_EQ(list->GetWCH(), session);
    EXPECT_TRUE(list->GetCaptureWCTInfo());
    EXPECT_EQ(list->GetAllowedMethods(), 0x20u);

    std::string all;
    for (Integer i = 0; i < list->GetCount(); ++i) all += StringToUTF8(list->GetItem(i)->Location.ProcedureName) + " | ";
    ASSERT_EQ(list->GetCount(), 3) << all;
    const char* procs[] = {"ForeignStackF2", "ForeignStackF1", "ForeignStackRoot"};
    const NativeUInt cells[] = {1, 4, 5};
    for (Integer i = 0; i < 3; ++i) {
        SCOPED_TRACE(procs[i]);
        const TPallixDebugInfo& item = *list->GetItem(i);
        EXPECT_NE(StringToUTF8(item.Location.ProcedureName).find(procs[i]), std::string::npos) << all;
        EXPECT_EQ(item.StackAddr, original + cells[i] * sizeof(NativeUInt));
        EXPECT_EQ(item.ReturnAddr, ret[i]);
        EXPECT_EQ(item.ThreadID, 0x7FFF1234u);
        EXPECT_FALSE(item.RunningThread);
    }
}

TEST_F(CallStackV7ForProcess, MissingProcessTracerFailsWithoutTakingTheSession)
{
    std::vector<NativeUInt> copy(4, 0);
    const NativeUInt original = NativeUInt(0x7A0000000000);
    const auto offset = static_cast<NativeInt>(reinterpret_cast<NativeUInt>(copy.data()) - original);
    SetStackTracer(16, nullptr);
    // A failed creation frees its list (the leak check of the sanitizer
    // build sees it) and leaves the session to the caller.
    EXPECT_THROW(TPallixStackListV7::_CreateForProcess(original, original + 32, 1, 0x20, offset, nullptr, nullptr, 0),
                 EAssertionFailed);
}

} // namespace ecallstackv7_tests
