// The raw v7 list's frame validation on hand-made candidate lists: which
// candidates the visitor takes, the thread-start cut, cycle folding, the
// protection rules, neighbour duplicates and the call-chain validation.
#include "pallixlog/ECallStack.h"

#include "pallixlog/EDebugExports.h"
#include "pallixlog/EDebugInfo.h"
#include "rtl/StrUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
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
