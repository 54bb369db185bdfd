// The call-stack list: tracer registry, item storage, the filters that cut
// frames of one thread, thread extraction and the splitting of procedure
// names.
#include "pallixlog/ECallStack.h"

#include "pallixlog/EBase.h"
#include "pallixlog/ECore.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/EWaitChains.h"
#include "pallixlog/EThreadsManager.h"
#include "rtl/Exceptions.h"
#include "rtl/Lists.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace ecallstack_tests {

// One frame: thread, stack address, code address, unit, class, procedure.
TPallixDebugInfo CallStackFrame(Cardinal thread, NativeUInt stack, NativeUInt address, const String& unit = String(),
                       const String& cls = String(), const String& proc = String())
{
    TPallixDebugInfo item;
    item.ThreadID = thread;
    item.StackAddr = stack;
    item.ReturnAddr = address + 5;
    item.Location.Address = address;
    item.Location.UnitName = unit;
    item.Location.ClassName = cls;
    item.Location.ProcedureName = proc;
    return item;
}

// The code addresses of a list, in order (the tests' frames are told apart
// by them).
std::vector<NativeUInt> Addresses(TPallixBaseStackList& list)
{
    std::vector<NativeUInt> out;
    for (Integer i = 0; i < list.GetCount(); ++i) out.push_back(list.GetItem(i)->Location.Address);
    return out;
}

struct ListDeleter {
    void operator()(TPallixBaseStackList* list) const { FreeStackList(list); }
};
using CallStackListPtr = std::unique_ptr<TPallixBaseStackList, ListDeleter>;

CallStackListPtr NewList(std::initializer_list<TPallixDebugInfo> frames)
{
    CallStackListPtr list(CreateChecked<TPallixBaseStackList>());
    for (const auto& f : frames) list->Add(f);
    return list;
}

class CallStackRegistry : public ::testing::Test {
protected:
    void SetUp() override { FillTracerRegistry(); }
    void TearDown() override
    {
        SetDefaultTracerMask(0x20);
        FillTracerRegistry();
    }
};

TEST_F(CallStackRegistry, SlotNamesAndClasses)
{
    const std::pair<Integer, const Char*> names[] = {
        {0, u"#0"},  {1, u"Leaks Stack Frames"}, {3, u"PallixLog RAW v6"}, {4, u"#4"},
        {5, u"PallixLog RAW v7"}, {10, u"Windows DbgHelp.dll"}, {12, u"MadExcept RAW"}, {31, u"#31"},
    };
    for (const auto& [slot, name] : names) EXPECT_EQ(GetTracerName(slot), name) << slot;
    EXPECT_EQ(GetTracerClass(3), StackListClassV6());
    EXPECT_EQ(GetTracerClass(5), StackListClassV7());
    EXPECT_EQ(GetTracerClass(4), nullptr);
    EXPECT_THROW(GetTracerClass(32), ERangeError);
    EXPECT_THROW(GetTracerClass(-1), ERangeError);

    ClearTracerRegistry();
    EXPECT_EQ(GetTracerName(4), u"");
    EXPECT_EQ(GetTracerClass(3), nullptr);
}

TEST_F(CallStackRegistry, DefaultTracerIsLowestBitOfMask)
{
    const std::pair<Cardinal, Integer> cases[] = {{0x20, 5}, {0x26, 1}, {0x1, 0}, {0, 0}, {0x80000000u, 31}};
    for (const auto& [mask, tracer] : cases) {
        SetDefaultTracerMask(mask);
        EXPECT_EQ(GetDefaultTracerNo(), tracer) << mask;
    }
    SetDefaultTracerMask(0x20);
    CallStackListPtr plain(CreateChecked<TPallixBaseStackList>());
    EXPECT_EQ(plain->GetTracerNo(), 5);
    EXPECT_EQ(plain->GetAllowedMethods(), 0x20u);
    EXPECT_TRUE(plain->GetCaptureWCTInfo());
    EXPECT_TRUE(plain->GetModified());
    EXPECT_TRUE(plain->GetDebugDetails().Contains(ddSourceCode));
    EXPECT_FALSE(plain->GetDebugDetails().Contains(ddModule));
}

void DummyTracer(TTraceVisitor, void*, const TTraceContext*, NativeUInt, NativeUInt, TExecPageMap&) {}

TEST_F(CallStackRegistry, StackListForTracer)
{
    CallStackListPtr v6(TPallixBaseStackList::CreateStackListForTracer(3));
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->ClassName(), u"TPallixStackListV6");
    EXPECT_EQ(v6->GetTracerNo(), 3);
    EXPECT_EQ(v6->GetAllowedMethods(), 1u << 3);

    // A slot with a routine but no class gets the generic list.
    TStackTracerProc saved = GetStackTracer(9);
    SetStackTracer(9, DummyTracer);
    CallStackListPtr generic(TPallixBaseStackList::CreateStackListForTracer(9));
    SetStackTracer(9, saved);
    ASSERT_TRUE(generic);
    EXPECT_EQ(generic->ClassName(), u"TGenericStackList");
    EXPECT_EQ(generic->GetTracerNo(), 9);
    EXPECT_EQ(generic->GetAllowedMethods(), 1u << 9);

    if (!GetStackTracer(4)) {
        EXPECT_EQ(TPallixBaseStackList::CreateStackListForTracer(4), nullptr);
    }
    EXPECT_THROW(TPallixBaseStackList::CreateStackListForTracer(32), ERangeError);
}

// --- names ---------------------------------------------------------------------------------

TEST(CallStackNames, ParseClassName)
{
    struct Case {
        const Char* Unit;
        const Char* Name;
        const Char* Class;
        const Char* Method;
    };
    const Case cases[] = {
        {u"", u"TFoo.TFoo", u"TFoo", u"Create"},
        {u"", u"TFoo::~TFoo", u"TFoo", u"Destroy"},
        {u"Unit1", u"Unit1.TFoo.Bar", u"TFoo", u"Bar"},
        {u"unit1", u"Unit1.TFoo.Bar", u"TFoo", u"Bar"},
        {u"", u"TDictionary<System.string,Integer>.Add", u"TDictionary<System.string,Integer>", u"Add"},
        {u"", u"TDictionary<System.string, TList<A.B >>.Add", u"TDictionary<System.string,TList<A.B>>", u"Add"},
        {u"", u"TFoo.Bar(System.Integer).Baz", u"TFoo.Bar(System.Integer)", u"Baz"},
        {u"", u"", u"", u"?"},
        {u"", u".", u"", u"?"},
        {u"", u"..", u"", u"?"},
        {u"Unit1", u"Unit1", u"", u"Initialization"},
        {u"Unit1", u"unit1", u"", u"Initialization"},
        {u"DllMain", u"DllMain", u"", u"DllMain"},
        {u"dllmain", u"dllmain", u"", u"dllmain"},
        {u"", u".TFoo ", u"TFoo", u""},
        {u"", u"TFoo.", u"TFoo", u""},
        {u"", u"@Foo@Bar", u"", u"_Foo_Bar"},
        {u"", u"Plain", u"", u"Plain"},
        {u"", u"A.B.C", u"A.B", u"C"},
    };
    for (const Case& c : cases) {
        String cls = u"stale";
        String method = TPallixBaseStackList::ParseClassName(c.Unit, c.Name, cls);
        EXPECT_EQ(cls, c.Class) << StringToUTF8(c.Name);
        EXPECT_EQ(method, c.Method) << StringToUTF8(c.Name);
    }
    EXPECT_EQ(TPallixBaseStackList::ExtractClassName(u"TFoo.Bar", u""), u"TFoo");
    EXPECT_EQ(TPallixBaseStackList::ExtractMethodName(u"TFoo.Bar", u""), u"Bar");
    EXPECT_EQ(TPallixBaseStackList::ComposeName(u"TFoo", u"Bar"), u"TFoo.Bar");
    EXPECT_EQ(TPallixBaseStackList::ComposeName(u"", u"Bar"), u"Bar");
}

// --- items ---------------------------------------------------------------------------------

TEST(CallStackItems, StorageCopiesAndOwns)
{
    CallStackListPtr list = NewList({CallStackFrame(1, 0x100, 0x10), CallStackFrame(1, 0x200, 0x20)});
    list->Insert(1, CallStackFrame(1, 0x150, 0x15));
    EXPECT_EQ(Addresses(*list), (std::vector<NativeUInt>{0x10, 0x15, 0x20}));
    // GetItemFunc answers a copy, GetItem the stored record.
    TPallixDebugInfo copy = list->GetItemFunc(0);
    copy.Location.Address = 0x99;
    EXPECT_EQ(list->GetItem(0)->Location.Address, 0x10u);
    list->SetItem(0, copy);
    EXPECT_EQ(list->GetSingleItem(0)->Location.Address, 0x99u);

    auto* owned = new TPallixDebugInfo(CallStackFrame(1, 0x300, 0x30));
    EXPECT_EQ(list->Add(owned, true), 3);
    EXPECT_EQ(list->GetItem(3), owned);
    TPallixDebugInfo outside = CallStackFrame(1, 0x400, 0x40);
    list->Add(&outside, false);
    EXPECT_NE(list->GetItem(4), &outside);

    list->Delete(0);
    EXPECT_EQ(list->GetCount(), 4);
    EXPECT_THROW(list->Delete(4), EListError);
    EXPECT_THROW(list->GetItem(4), std::out_of_range);
    list->Clear();
    EXPECT_EQ(list->GetCount(), 0);
}

TEST(CallStackItems, AddCallStackAndAssign)
{
    TPallixDebugInfo errorFrame = CallStackFrame(0, 0, 0x10);
    errorFrame.ErrorLine = true;
    CallStackListPtr source = NewList({errorFrame, CallStackFrame(0, 0x200, 0x20)});
    CallStackListPtr target = NewList({CallStackFrame(5, 0x100, 0x5)});

    target->AddCallStack(source.get(), false);
    target->AddCallStack(nullptr, true);
    ASSERT_EQ(target->GetCount(), 3);
    EXPECT_TRUE(target->GetItem(1)->RunningThread);
    EXPECT_FALSE(target->GetItem(1)->ErrorLine);

    source->SetDebugDetails(TPallixDebugDetails{ddModule});
    source->SetGetExternalTI([](Cardinal, String&, String&) { return true; });
    target->Assign(source.get());
    EXPECT_EQ(Addresses(*target), (std::vector<NativeUInt>{0x10, 0x20}));
    EXPECT_TRUE(target->GetItem(0)->ErrorLine);
    EXPECT_TRUE(target->GetDebugDetails().Contains(ddModule));
    EXPECT_TRUE(static_cast<bool>(target->GetGetExternalTI()));

    TStringList notAList;
    EXPECT_THROW(target->Assign(&notAList), Exception);
}

TEST(CallStackItems, ExtractThreadTakesFirstRun)
{
    Cardinal self = GetCurrentThreadId();
    CallStackListPtr list(CreateChecked<TPallixStackListV6>());
    for (auto f : {CallStackFrame(7, 0x100, 0x1), CallStackFrame(self, 0x200, 0x2), CallStackFrame(self, 0x300, 0x3), CallStackFrame(7, 0x400, 0x4),
                   CallStackFrame(self, 0x500, 0x5)})
        list->Add(f);

    CallStackListPtr mine(list->ExtractThread(0));
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->ClassName(), u"TPallixStackListV6");
    EXPECT_EQ(Addresses(*mine), (std::vector<NativeUInt>{0x2, 0x3}));
    CallStackListPtr other(list->ExtractThread(7));
    EXPECT_EQ(Addresses(*other), (std::vector<NativeUInt>{0x1}));
    EXPECT_EQ(list->ExtractThread(99), nullptr);

    // Items of thread 0 stand for the calling thread.
    CallStackListPtr zero = NewList({CallStackFrame(7, 0x100, 0x1), CallStackFrame(0, 0x200, 0x2)});
    CallStackListPtr found(zero->ExtractThread(99));
    ASSERT_TRUE(found);
    EXPECT_EQ(Addresses(*found), (std::vector<NativeUInt>{0x2}));
}

TEST(CallStackItems, EncryptedNamesMark)
{
    CallStackListPtr list = NewList({CallStackFrame(1, 0x100, 0x1, u"Unit1")});
    EXPECT_FALSE(list->HasEncryptedNames());
    list->Add(CallStackFrame(1, 0x200, 0x2, u"?p"));
    EXPECT_FALSE(list->HasEncryptedNames());
    list->Add(CallStackFrame(1, 0x300, 0x3, u"?pQUJD"));
    EXPECT_TRUE(list->HasEncryptedNames());
}

// --- filters ---------------------------------------------------------------------------------

// Thread 1's stack with an address-only first item, then thread 2's.
CallStackListPtr TwoThreads()
{
    return NewList({CallStackFrame(1, 0, 0x10), CallStackFrame(1, 0x100, 0x11, u"EThreadsManager", u"", u"ThreadWrapperCT"),
                    CallStackFrame(1, 0x200, 0x12, u"U", u"TA", u"Run"), CallStackFrame(1, 0x300, 0x13, u"U", u"", u"Work"),
                    CallStackFrame(1, 0x400, 0x14, u"U", u"TA", u"Run"), CallStackFrame(2, 0x500, 0x20, u"U", u"TA", u"Run"),
                    CallStackFrame(2, 0x600, 0x21)});
}

TEST(CallStackFilters, ByCaller)
{
    struct Case {
        NativeUInt Caller;
        TCleanDirection Direction;
        bool KeepEntry;
        NativeUInt Result;
        std::vector<NativeUInt> Left;
    };
    const Case cases[] = {
        // No item holds the address: nothing goes, the stack point comes back.
        {0x99, cdUp, false, 0x250, {0x10, 0x11, 0x12, 0x13, 0x14, 0x20, 0x21}},
        // Thread 2's frames are not thread 1's.
        {0x20, cdUp, false, 0x250, {0x10, 0x11, 0x12, 0x13, 0x14, 0x20, 0x21}},
        // Up: down to index 1, sparing the address-only first item.
        {0x13, cdUp, false, 0x300, {0x10, 0x14, 0x20, 0x21}},
        {0x13, cdUp, true, 0x300, {0x10, 0x13, 0x14, 0x20, 0x21}},
        // Down: to the end of thread 1's run.
        {0x12, cdDown, false, 0x250, {0x10, 0x11, 0x20, 0x21}},
        // The address-only item is never the match.
        {0x10, cdUp, false, 0x250, {0x10, 0x11, 0x12, 0x13, 0x14, 0x20, 0x21}},
    };
    for (const Case& c : cases) {
        CallStackListPtr list = TwoThreads();
        EXPECT_EQ(list->FilterOutByCaller(c.Caller, c.Direction, 0x250, c.KeepEntry), c.Result) << c.Caller;
        EXPECT_EQ(Addresses(*list), c.Left) << c.Caller;
    }
}

TEST(CallStackFilters, ByStack)
{
    CallStackListPtr list = TwoThreads();
    list->FilterOutByStack(0);
    EXPECT_EQ(list->GetCount(), 7);
    // From the end backwards, the first frame of thread 1 at or below the
    // point; thread 2's frames are passed over.
    list->FilterOutByStack(0x350);
    EXPECT_EQ(Addresses(*list), (std::vector<NativeUInt>{0x10, 0x14, 0x20, 0x21}));

    // A first item with a stack address goes too.
    CallStackListPtr full = NewList({CallStackFrame(1, 0x100, 0x1), CallStackFrame(1, 0x200, 0x2), CallStackFrame(1, 0x300, 0x3)});
    full->FilterOutByStack(0x200);
    EXPECT_EQ(Addresses(*full), (std::vector<NativeUInt>{0x3}));
}

TEST(CallStackFilters, ByName)
{
    struct Case {
        const Char* Unit;
        TCleanDirection Direction;
        bool KeepEntry;
        NativeUInt Result;
        std::vector<NativeUInt> Left;
    };
    // TA.Run appears twice in thread 1 (0x12, 0x14) and once in thread 2.
    const Case cases[] = {
        {u"U", cdUp, false, 0x400, {0x10, 0x20, 0x21}},
        {u"U", cdUp, true, 0x400, {0x10, 0x14, 0x20, 0x21}},
        {u"", cdDown, false, 0x200, {0x10, 0x11, 0x20, 0x21}},
        {u"", cdDown, true, 0x200, {0x10, 0x11, 0x12, 0x20, 0x21}},
        {u"Other", cdUp, false, 0x50, {0x10, 0x11, 0x12, 0x13, 0x14, 0x20, 0x21}},
    };
    for (const Case& c : cases) {
        CallStackListPtr list = TwoThreads();
        EXPECT_EQ(list->FilterOutByName(c.Unit, u"TA", u"Run", c.Direction, 0x50, c.KeepEntry), c.Result)
            << StringToUTF8(c.Unit) << c.Direction << c.KeepEntry;
        EXPECT_EQ(Addresses(*list), c.Left) << StringToUTF8(c.Unit) << c.Direction << c.KeepEntry;
    }

    // The exception thread decides which frames the name filters see.
    CallStackListPtr list = TwoThreads();
    list->SetExceptionThreadID(2);
    list->FilterOutByName(u"U", u"TA", u"Run", cdDown, 0, false);
    EXPECT_EQ(Addresses(*list), (std::vector<NativeUInt>{0x10, 0x11, 0x12, 0x13, 0x14}));
}

TEST(CallStackFilters, ByQualifiedName)
{
    CallStackListPtr list = NewList({CallStackFrame(1, 0x100, 0x1, u"System.Classes", u"TThread", u"Execute"),
                            CallStackFrame(1, 0x200, 0x2, u"Main", u"", u"Initialization")});
    EXPECT_EQ(list->FilterOutByName(u"System.Classes.TThread.Execute", cdDown, 0, true), 0x100u);
    EXPECT_EQ(Addresses(*list), (std::vector<NativeUInt>{0x1}));
    // A program block named as its unit.
    CallStackListPtr block = NewList({CallStackFrame(1, 0x100, 0x1), CallStackFrame(1, 0x200, 0x2, u"Main", u"", u"Initialization")});
    EXPECT_EQ(block->FilterOutByName(u"Main.Main", cdUp, 0, false), 0x200u);
    EXPECT_EQ(block->GetCount(), 0);
}

TEST(CallStackFilters, WrapperFrames)
{
    CallStackListPtr list = TwoThreads();
    list->Add(CallStackFrame(2, 0x700, 0x22, u"EThreadsManager", u"", u"ThreadWrapperBT"));
    list->Add(CallStackFrame(1, 0x800, 0x15, u"EAppISAPI", u"", u"ApplicationHttpExtensionHook"));
    list->Add(CallStackFrame(1, 0x900, 0x16, u"EThreadsManager", u"TX", u"ThreadWrapperBT"));
    list->RemoveWrapperFrames();
    EXPECT_EQ(Addresses(*list), (std::vector<NativeUInt>{0x10, 0x12, 0x13, 0x14, 0x20, 0x21, 0x22, 0x16}));
}

// --- construction and frames ----------------------------------------------------------------------

// A list whose Build records what it was asked and adds two frames.
class TRecordingList : public TPallixBaseStackList {
public:
    using TPallixBaseStackList::TPallixBaseStackList;
    void Build(NativeUInt firstAddr, NativeUInt stackFrame, NativeUInt, Integer startLevel, Integer levels,
               TPallixDebugDetails, Cardinal threadId, bool running, bool getDebugInfo, bool, Cardinal,
               NativeInt stackOffset, void*) override
    {
        Builds++;
        FirstAddr = firstAddr;
        StackFrame = stackFrame;
        Levels = startLevel * 100 + levels;
        Flags = (running ? 1 : 0) | (getDebugInfo ? 2 : 0);
        Offset = stackOffset;
        Add(CallStackFrame(threadId, 0x100, GetCallerAddr() + 1));
        Add(CallStackFrame(threadId, 0x200, GetCallerAddr()));
        Add(CallStackFrame(threadId, 0x300, 0x1234));
    }
    // Leaves only the first address known, as for a lost frame.
    void ForgetFrame() { FStackFrame = 0; }
    int Builds = 0;
    NativeUInt FirstAddr = 0, StackFrame = 0;
    Integer Levels = 0;
    int Flags = 0;
    NativeInt Offset = 0;
};

TEST(CallStackConstruction, FullFormBuildsAndCutsAtCaller)
{
    auto* list = new TRecordingList(0x4321, 0x7000, 0x9000, 2, 10, TPallixDebugDetails{ddUnit}, 0, false, true,
                                    false, 1, 16, nullptr);
    EXPECT_EQ(list->GetAllowedMethods(), GetDefaultTracerMask());
    NativeUInt caller = list->GetCallerAddr();
    EXPECT_NE(caller, 0u);
    list->AfterConstruction();
    EXPECT_EQ(list->Builds, 1);
    EXPECT_EQ(list->FirstAddr, 0x4321u);
    EXPECT_EQ(list->StackFrame, 0x7000u);
    EXPECT_EQ(list->Levels, 210);
    EXPECT_EQ(list->Flags, 2);
    EXPECT_EQ(list->Offset, 16);
    // The frames up to the one of the constructor's caller are gone.
    EXPECT_EQ(Addresses(*list), (std::vector<NativeUInt>{0x1234}));
    EXPECT_EQ(list->GetCallerAddr(), 0u);
    TPallixBaseStackList* done = list;
    FreeStackList(done);

    // An unreadable start frame builds nothing.
    auto* plain = new TPallixBaseStackList(0, 0x7000, 0, 0, 0, TPallixDebugDetails{}, 0, false, false, false, 0x20,
                                           0, nullptr);
    plain->AfterConstruction();
    EXPECT_EQ(plain->GetCount(), 0);
    FreeStackList(plain);
}

TEST(CallStackConstruction, FirstAddressOnlyGivesAnErrorLineItem)
{
    auto* list = new TRecordingList(reinterpret_cast<NativeUInt>(&CallStackFrame) + 8, 0, 0, 0, 0, TPallixDebugDetails{}, 0,
                                    false, true, false, 0, 0, nullptr);
    list->ForgetFrame();
    list->AfterConstruction();
    EXPECT_EQ(list->Builds, 0);
    ASSERT_EQ(list->GetCount(), 1);
    const TPallixDebugInfo& item = *list->GetItem(0);
    EXPECT_TRUE(item.ErrorLine);
    EXPECT_EQ(item.StackAddr, 0u);
    EXPECT_EQ(item.Methods, AddressOnlyMethods);
    EXPECT_EQ(item.ReturnAddr, reinterpret_cast<NativeUInt>(&CallStackFrame) + 8);
    // Filled from the debug information: at least the module.
    EXPECT_GE(item.Location.DebugDetail, ddModule);
    EXPECT_NE(item.Location.Module, 0u);
    TPallixBaseStackList* done = list;
    FreeStackList(done);
}

TEST(CallStackConstruction, InternalFormTakesThreadData)
{
    TPallixThreadData info(0x1000, 7, 0x5555, 0, 0, nullptr);
    info.FTID = 4242;
    info.FCloned = true; // a record of no registry
    info.FThreadClassName = u"TWorker";
    info.FName = u"Pump";
    info.FCallerAddress = 0x5555;
    auto* list = TPallixBaseStackList::_CreateInternal<TRecordingList>(0, 0x7000, 0, 4242, &info, 0x40,
                                                                       TPallixDebugDetails{}, 0, nullptr);
    EXPECT_EQ(list->Flags, 3);
    EXPECT_EQ(list->Levels, -101);
    EXPECT_EQ(list->GetThreadID(), 4242u);
    EXPECT_EQ(list->GetThreadClass(), u"TWorker");
    EXPECT_EQ(list->GetThreadName(), u"Pump");
    EXPECT_EQ(list->GetThreadCallerAddress(), 0x5555u);
    EXPECT_EQ(list->GetThreadParent(), 7u);
    EXPECT_TRUE(list->GetThreadExternal());
    EXPECT_EQ(list->GetAllowedMethods(), 0x40u);
    TPallixBaseStackList* done = list;
    FreeStackList(done);
}

__attribute__((noinline)) NativeUInt CallerOfHere()
{
    NativeUInt call = TPallixBaseStackList::Caller(0);
    asm volatile("" ::: "memory"); // a real call, not a jump
    return call;
}
__attribute__((noinline)) NativeUInt CallerOfMyCaller()
{
    NativeUInt call = TPallixBaseStackList::Caller(1);
    asm volatile("" ::: "memory");
    return call;
}

TEST(CallStackConstruction, CallerFindsTheCallInstruction)
{
    auto here = reinterpret_cast<NativeUInt>(&CallerOfHere);
    NativeUInt call = CallerOfHere();
    EXPECT_GT(call, here);
    EXPECT_LT(call, here + 64);
    // One level up is this test's call of CallerOfMyCaller: a call
    // instruction (E8 rel32) that leads there.
    NativeUInt up = CallerOfMyCaller();
    ASSERT_NE(up, 0u);
    const auto* code = reinterpret_cast<const Byte*>(up);
    ASSERT_EQ(code[0], 0xE8);
    Integer rel;
    std::memcpy(&rel, code + 1, 4);
    EXPECT_EQ(up + 5 + static_cast<NativeUInt>(static_cast<NativeInt>(rel)),
              reinterpret_cast<NativeUInt>(&CallerOfMyCaller));
    EXPECT_EQ(TPallixBaseStackList::Caller(100000), 0u);
    EXPECT_THROW(TPallixBaseStackList::Caller(-1), EAssertionFailed);
}

// --- wait chains and the unit --------------------------------------------------------------------

struct TChainScript {
    std::vector<TWaitChainNodeInfo> Nodes;
    int Opened = 0;
    int Closed = 0;
};
TChainScript g_chain;

HWCT ChainOpen(Cardinal, void*)
{
    ++g_chain.Opened;
    return 31;
}
void ChainClose(HWCT session)
{
    if (session == 31) ++g_chain.Closed;
}
bool ChainRead(HWCT, NativeUInt, Cardinal flags, Cardinal, Cardinal* count, TWaitChainNodeInfo* nodes, bool* cycle)
{
    if (flags != 5) return false;
    *count = static_cast<Cardinal>(g_chain.Nodes.size());
    for (std::size_t i = 0; i < g_chain.Nodes.size(); ++i) nodes[i] = g_chain.Nodes[i];
    *cycle = false;
    return true;
}
const TWaitChainProvider kChainProvider = {ChainOpen, ChainClose, ChainRead};

TWaitChainNodeInfo ChainNode(Cardinal type, Cardinal status, Cardinal thread)
{
    TWaitChainNodeInfo node{};
    node.ObjectType = type;
    node.ObjectStatus = status;
    node.ThreadObject.ThreadId = thread;
    return node;
}

TEST(CallStackWaitChains, OutOfProcessTextAndOwnSession)
{
    g_chain = TChainScript{};
    SetWaitChainProvider(&kChainProvider);
    ResetWaitChainSupport();
    CallStackListPtr list = NewList({});
    bool deadlock = true;
    g_chain.Nodes = {ChainNode(WctThreadType, WctStatusRunning, 10)};
    EXPECT_EQ(list->GetThreadWaitChainText(31, 10, true, deadlock), u"");
    EXPECT_FALSE(deadlock);
    g_chain.Nodes = {ChainNode(WctThreadType, WctStatusBlocked, 10), ChainNode(WctCriticalSectionType, 6, 0)};
    EXPECT_EQ(list->GetThreadWaitChainText(31, 10, true, deadlock),
              u"thread: [ 000A / 10 ] is blocked -> critical section");

    SetWaitChainSessionsDisabled(true);
    list->EnsureWaitChainSession();
    EXPECT_EQ(list->GetWCH(), 0u);
    SetWaitChainSessionsDisabled(false);
    list->EnsureWaitChainSession();
    list->EnsureWaitChainSession();
    EXPECT_EQ(list->GetWCH(), 31u);
    EXPECT_EQ(g_chain.Opened, 1);
    list->Clear();
    EXPECT_EQ(list->GetWCH(), 0u);
    EXPECT_EQ(g_chain.Closed, 1);
    SetWaitChainProvider(nullptr);
    ResetWaitChainSupport();
}

// The road of a thread object's creation: the user's code, the
// constructor, the step that asks the hook.
__attribute__((noinline)) void* AskCreationContext()
{
    void* context = GetCreationContextHook()();
    asm volatile("" ::: "memory");
    return context;
}
__attribute__((noinline)) void* ThreadConstructor()
{
    void* context = AskCreationContext();
    asm volatile("" ::: "memory"); // no tail call: this frame must stay
    return context;
}
__attribute__((noinline)) void* UserCreatesThread()
{
    void* context = ThreadConstructor();
    asm volatile("" ::: "memory");
    return context;
}

TEST(CallStackUnit, StartJoinsLeakCheckAndThreadCreation)
{
    EXPECT_EXIT(
        {
            MemLeaksBeginCheckHook = nullptr;
            MemLeaksEndCheckHook = nullptr;
            ClearTracerRegistry();
            TCreationContextHook before = GetCreationContextHook();
            ECallStackStart();
            int failed = 0;
            if (GetTracerName(4) != u"#4") failed |= 1;
            auto user = reinterpret_cast<NativeUInt>(&UserCreatesThread);
            auto context = reinterpret_cast<NativeUInt>(UserCreatesThread());
            if (GetCreationContextHook() == before || context <= user || context > user + 64) failed |= 2;
            ClearTracerRegistry();
            MemLeaksBeginCheckHook.load()();
            if (!GetWaitChainSessionsDisabled() || GetTracerName(10) != u"Windows DbgHelp.dll") failed |= 4;
            MemLeaksEndCheckHook.load()();
            if (!GetTracerName(10).empty()) failed |= 8;
            ECallStackStop();
            if (GetCreationContextHook() != before || MemLeaksBeginCheckHook.load() != nullptr) failed |= 16;
            std::_Exit(failed);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace ecallstack_tests
