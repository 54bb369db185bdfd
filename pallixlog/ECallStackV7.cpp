// The list of the raw v7 tracer and its frame validation. The tracer scans
// the stack raw and offers every value that could be a return address;
// here each candidate's call site and call target are resolved and the
// candidates are sorted into frames: the scan is cut at the thread-start
// thunk, repeated recursion cycles are folded, the frames that must stay
// are protected, neighbouring duplicates go and, between protected frames,
// only frames whose CALL targets the procedure of the frame below stay.
#include "pallixlog/ECallStack.h"

#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EDisAsm.h"
#include "pallixlog/EMemLeaks.h"
#include "pallixlog/EStackTracing.h"
#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"

#include <cassert>
#include <memory>

namespace {

bool SameProcedure(const TPXLocationInfo& a, const TPXLocationInfo& b)
{
    return a.Module == b.Module && a.UnitName == b.UnitName && a.ProcedureName == b.ProcedureName;
}

// Neighbouring non-deleted items, or -1.
Integer NextAlive(const TTraceV7& t, Integer from)
{
    for (Integer i = from + 1; i < t.Count; ++i)
        if (!t.Trace[static_cast<std::size_t>(i)].Deleted) return i;
    return -1;
}

void Drop(TStackItem& item)
{
    if (!item.Protect) item.Deleted = true;
}

// One pass; true when it folded something.
bool FoldCyclesOnce(TTraceV7& t)
{
    auto& v = t.Trace;
    bool changed = false;
    for (Integer i = t.Count - 1; i >= 1; --i) {
        if (v[static_cast<std::size_t>(i)].Deleted) continue;
        // The alive items before i, newest first, up to the earlier copy.
        std::vector<Integer> between;
        Integer h = -1;
        for (Integer p = i - 1; p >= 0; --p) {
            if (v[static_cast<std::size_t>(p)].Deleted) continue;
            if (v[static_cast<std::size_t>(p)].Address == v[static_cast<std::size_t>(i)].Address) {
                h = p;
                break;
            }
            between.push_back(p);
        }
        const auto j = static_cast<Integer>(between.size());
        if (h < 0 || j > h) continue;
        // The j alive items before h must repeat those before i.
        bool same = true;
        Integer q = h - 1;
        for (Integer n = 0; n < j && same; ++n) {
            while (q >= 0 && v[static_cast<std::size_t>(q)].Deleted) --q;
            same = q >= 0 && v[static_cast<std::size_t>(q)].Address ==
                                 v[static_cast<std::size_t>(between[static_cast<std::size_t>(n)])].Address;
            --q;
        }
        if (!same) continue;
        for (Integer p : between) {
            v[static_cast<std::size_t>(p)].Protect = false;
            v[static_cast<std::size_t>(p)].Deleted = true;
        }
        v[static_cast<std::size_t>(i)].Protect = false;
        v[static_cast<std::size_t>(i)].Deleted = true;
        changed = true;
    }
    return changed;
}

void FoldCycles(TTraceV7& t)
{
    while (FoldCyclesOnce(t)) {
    }
}

void ApplyProtectionRules(TTraceV7& t, const TTraceV7Facts& facts)
{
    auto& v = t.Trace;
    auto at = [&](Integer i) -> TStackItem& { return v[static_cast<std::size_t>(i)]; };
    // The frame that called the faulting procedure: the nearest CALL
    // target below the fault.
    if (facts.FirstAddr != 0) {
        Integer a = -1;
        NativeUInt best = 0;
        for (Integer i = 0; i < t.Count; ++i) {
            const NativeUInt target = at(i).Target;
            if (target == 0 || target >= facts.FirstAddr) continue;
            if (a < 0 || facts.FirstAddr - target < best) {
                a = i;
                best = facts.FirstAddr - target;
            }
        }
        if (a > 0) at(a).Protect = true;
        if (a > 1) at(a - 1).Protect = true;
    }
    // Synchronisation and automatic-exception frames.
    for (Integer i = 1; i < t.Count; ++i) {
        const TPXLocationInfo& loc = at(i).Location;
        const bool autoException =
            loc.ProcedureName == u"_HandleAutoException" && at(i - 1).Location.ProcedureName == u"Free";
        const bool synchronize = (loc.ProcedureName == u"CheckSynchronize" || loc.ProcedureName == u"Synchronize") &&
                                 (loc.UnitName == u"Classes" || loc.UnitName == u"System.Classes");
        if (autoException || synchronize) at(i - 1).Protect = at(i).Protect = true;
    }
    // Unit initialisation near the bottom of the stack.
    bool systemSeen = false;
    const Integer low = t.Count - 7 > 0 ? t.Count - 7 : 0;
    for (Integer i = t.Count - 2; i >= low; --i) {
        const TPXLocationInfo& loc = at(i).Location;
        const String lower = LowerCase(loc.ProcedureName);
        if (loc.UnitName == loc.ProcedureName || lower == u"initialization" || lower == u"finalization") {
            at(i).Protect = true;
            break;
        }
        if (!systemSeen && loc.UnitName == u"System" &&
            (loc.ProcedureName == u"InitUnits" || loc.ProcedureName == u"FinalizeUnits")) {
            at(i).Protect = true;
            systemSeen = true;
        }
    }
    // The memory filter's entry: the frames that called into it.
    if (facts.MMEntryFrame != 0)
        for (Integer i = t.Count - 1; i >= 0; --i) {
            if (at(i).Stack == 0) continue;
            if (at(i).Stack <= facts.MMEntryFrame) {
                at(i).Protect = true;
                if (i > 0) at(i - 1).Protect = true;
                break;
            }
        }
}

void RemoveNeighbourDuplicates(TTraceV7& t)
{
    auto& v = t.Trace;
    Integer i = NextAlive(t, -1);
    while (i >= 0) {
        const Integer n = NextAlive(t, i);
        if (n < 0) break;
        TStackItem& a = v[static_cast<std::size_t>(i)];
        TStackItem& b = v[static_cast<std::size_t>(n)];
        if (!a.Deleted && !b.Deleted && !(a.Protect && b.Protect)) {
            const TPXLocationInfo& la = a.Location;
            const TPXLocationInfo& lb = b.Location;
            bool dup = a.Address == b.Address || la.Address == lb.Address;
            if (!dup && la.LineNumber != 0)
                dup = la.Module == lb.Module && la.UnitName == lb.UnitName && la.LineNumber == lb.LineNumber;
            else if (!dup)
                dup = la.Module == lb.Module && la.UnitName == lb.UnitName && la.ClassName == lb.ClassName &&
                      la.ProcedureName == lb.ProcedureName && lb.LineNumber == 0;
            if (dup) {
                if (!a.Protect && (b.Protect || (a.Target == 0 && b.Target != 0))) a.Deleted = true;
                else if (!b.Protect) b.Deleted = true;
            }
        }
        i = n;
    }
}

// One stretch between protected items, worked from both ends.
void ValidateStretch(TTraceV7& t, Integer a, Integer b)
{
    auto& v = t.Trace;
    auto at = [&](Integer i) -> TStackItem& { return v[static_cast<std::size_t>(i)]; };
    Integer cur = a, older = b;
    String refUnit = at(a).Location.UnitName, refProc = at(a).Location.ProcedureName;
    while (cur < older) {
        // From the newer end: each frame must have called the one above.
        Integer next = cur + 1;
        while (next < older && at(next).Deleted) ++next;
        if (next >= older) break;
        TStackItem& n = at(next);
        if (n.Target != 0 &&
            (n.TargetLocation.ProcedureName != refProc || n.TargetLocation.UnitName != refUnit)) {
            Drop(n);
        } else {
            refUnit = n.Location.UnitName;
            refProc = n.Location.ProcedureName;
        }
        cur = next;
        if (cur >= older) break;
        // From the older end: the frame its CALL went to, skipping others.
        TStackItem& o = at(older);
        if (!o.Deleted && o.Target != 0) {
            Integer match = -1;
            for (Integer p = older - 1; p > cur; --p) {
                TStackItem& c = at(p);
                if (c.Deleted) continue;
                if (c.Location.ProcedureName == o.TargetLocation.ProcedureName &&
                    c.Location.UnitName == o.TargetLocation.UnitName) {
                    match = p;
                    break;
                }
                Drop(c);
            }
            if (match < 0) break;
            older = match;
        } else {
            --older;
        }
    }
}

void ValidateCallChain(TTraceV7& t)
{
    if (t.Count == 0) return;
    Integer end = t.Count - 1, firstProtected = -1;
    std::vector<std::pair<Integer, Integer>> stretches;
    for (Integer j = t.Count - 2; j >= 0; --j) {
        if (!t.Trace[static_cast<std::size_t>(j)].Protect) continue;
        stretches.emplace_back(j, end);
        end = j;
        firstProtected = j;
    }
    if (firstProtected > 0) stretches.emplace_back(0, firstProtected);
    for (const auto& [a, b] : stretches) ValidateStretch(t, a, b);
}

} // namespace

bool CollectStackItemV7(NativeUInt stackAddress, NativeUInt address, void* data, bool isFrameEntry)
{
    auto& t = *static_cast<TTraceV7*>(data);
    const NativeUInt site = FindCallBeforeReturnAddr(address, false);
    // The cheap tests first: every accepted candidate costs two look-ups.
    if (!isFrameEntry && site == address) return true;
    if (t.Count > 0 && t.Trace[static_cast<std::size_t>(t.Count - 1)].Address == address) return true;
    TStackItem item;
    if (isFrameEntry) {
        GetLocationInfoSafe(site, item.Location);
    } else if (!FindLocationInfoSafe(site, item.Location) || item.Location.ProcedureName.empty()) {
        return true;
    }
    if (static_cast<std::size_t>(t.Count) >= t.Trace.size()) t.Trace.resize(t.Trace.empty() ? 64 : 2 * t.Trace.size());
    item.Address = address;
    item.Stack = stackAddress - t.Offset;
    item.Target = site != address ? GetCallTarget(site) : 0;
    if (item.Target != 0) GetLocationInfoSafe(item.Target, item.TargetLocation);
    item.Protect = isFrameEntry;
    // A call into the calling procedure itself is a local call of its
    // code; the real call of this frame lies further back.
    if (item.Target != 0 && SameProcedure(item.Location, item.TargetLocation)) {
        const NativeUInt farther = FindCallBeforeReturnAddr(address, true);
        if (farther != address && farther != site) {
            item.Target = GetCallTarget(farther);
            item.TargetLocation = TPXLocationInfo{};
            if (item.Target != 0) GetLocationInfoSafe(item.Target, item.TargetLocation);
        }
    }
    t.Trace[static_cast<std::size_t>(t.Count)] = std::move(item);
    ++t.Count;
    return true;
}

void ValidateTraceV7(TTraceV7& trace, const TTraceV7Facts& facts)
{
    assert(trace.Count >= 0 && static_cast<std::size_t>(trace.Count) <= trace.Trace.size());
    // Thread start: nothing older than the thunk belongs to the program.
    if (facts.StartThunk != 0)
        for (Integer i = trace.Count - 1; i >= 1; --i) {
            TStackItem& item = trace.Trace[static_cast<std::size_t>(i)];
            if (item.Location.Address != facts.StartThunk) continue;
            if (item.Protect ||
                (i > trace.Count - 10 &&
                 trace.Trace[static_cast<std::size_t>(i - 1)].Location.ProcedureName == u"Initialization")) {
                item.Protect = true;
                trace.Count = i + 1;
                break;
            }
        }
    trace.Trace.resize(static_cast<std::size_t>(trace.Count));
    FoldCycles(trace);
    ApplyProtectionRules(trace, facts);
    if (!facts.DebugDetails.Contains(ddNone) && !facts.DebugDetails.Contains(ddModule)) {
        RemoveNeighbourDuplicates(trace);
        ValidateCallChain(trace);
    }
    FoldCycles(trace);
}

void TPallixStackListV7::TraceFrames(NativeUInt firstAddr, NativeUInt stackFrame, void* context,
                                     NativeInt stackOffset, bool getDebugInfo, bool runningThread,
                                     Cardinal threadId, TPallixDebugDetails debugDetails, NativeUInt topOfStack)
{
    auto& items = List();
    TTraceV7 trace;
    trace.Trace.resize(64);
    trace.Offset = static_cast<NativeUInt>(stackOffset);
    if (topOfStack > stackFrame)
        TraceStack(FTracerNo, static_cast<const TTraceContext*>(context), stackFrame, topOfStack, &trace,
                   CollectStackItemV7);
    TTraceV7Facts facts;
    facts.FirstAddr = firstAddr;
    facts.StartThunk = GetThreadStartThunk();
    // The memory filter's entry frame is known for the calling thread only.
    if (threadId == 0 || threadId == GetCurrentThreadId()) facts.MMEntryFrame = GetMMEntryFrame();
    facts.DebugDetails = debugDetails;
    ValidateTraceV7(trace, facts);
    if (firstAddr != 0)
        AddFrame(items, firstAddr, debugDetails, getDebugInfo, runningThread, threadId, true, firstAddr, 0);
    for (const TStackItem& item : trace.Trace)
        if (!item.Deleted)
            AddFrame(items, firstAddr, debugDetails, getDebugInfo, runningThread, threadId, false, item.Address,
                     item.Stack);
    Changed();
}

TPallixStackListV7* TPallixStackListV7::_CreateForProcess(NativeUInt stackFrame, NativeUInt topOfStack,
                                                         Cardinal threadId, Cardinal allowedMethods,
                                                         NativeInt stackOffset, void* context,
                                                         TPallixModulesList* modules, HWCT wctSession)
{
    const TPallixDebugDetails details{ddUnit, ddProcedure, ddSourceCode};
    // Thread 0 here: the thread registry is this process's and knows
    // nothing of the target, so only the id is kept.
    std::unique_ptr<TPallixStackListV7> list(new TPallixStackListV7(
        NativeUInt(0), stackFrame, topOfStack, Integer(-1), Integer(-1), details, Cardinal(0), false, true, false,
        allowedMethods, stackOffset, context));
    list->FModules = modules;
    list->FTracerNo = 16;
    list->FCaptureWCTInfo = true;
    // The constructor's caller is code of this process, which the target's
    // stack does not hold: nothing is to be cut there.
    list->FCaller = 0;
    list->FStackFrame = stackFrame;
    list->FTopOfStack = topOfStack;
    list->FThreadID = threadId;
    // The walk reads the copy; the items keep the target's own addresses
    // (the trace takes the offset off again), as Build hands them over.
    const auto shift = static_cast<NativeUInt>(stackOffset);
    list->TraceFrames(0, stackFrame + shift, context, stackOffset, true, false, threadId, details,
                      topOfStack + shift);
    // Taken over only once the list stands: a failed trace leaves the
    // session with the caller.
    list->FWCH = wctSession;
    // The list is built: only the checked object's own end of construction
    // runs (a second build from this process's view would be meaningless).
    list->TInterfacedPersistent::AfterConstruction();
    return list.release();
}
