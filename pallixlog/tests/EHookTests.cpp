// Code hooks on 32-bit routines in an image view (bytes assembled from
// fixtures/hook/i386_routines.S), live hooks on this program's x86-64
// code, GOT hooks of this program's calls into libz, and the PE import
// walk over a cross-compiled DLL laid out at its RVAs.
#include "pallixlog/EDisAsm.h"
#include "pallixlog/EHook.h"
#include "pallixlog/ELowLevel.h"
#include "windows/ImageHlp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

// Routines whose first bytes the live tests choose: a RIP-relative load, a
// short conditional jump among the bytes a hook covers, and a first
// instruction as long as the jump (no thread can stop inside the bytes the
// jump replaces).
extern "C" int kvx_hook_rip_value;
int kvx_hook_rip_value = 40;
extern "C" int kvx_hook_rip_routine(int);
extern "C" int kvx_hook_jcc_routine(int);
extern "C" int kvx_hook_wide_routine(int);
asm(R"(
        .text
        .p2align 4
        .type kvx_hook_rip_routine, @function
kvx_hook_rip_routine:
        movl kvx_hook_rip_value(%rip), %eax
        addl %edi, %eax
        ret
        .size kvx_hook_rip_routine, .-kvx_hook_rip_routine
        .p2align 4
        .type kvx_hook_jcc_routine, @function
kvx_hook_jcc_routine:
        testl %edi, %edi
        je 1f
        movl $1, %eax
        ret
1:      movl $2, %eax
        ret
        .size kvx_hook_jcc_routine, .-kvx_hook_jcc_routine
        .p2align 4
        .type kvx_hook_wide_routine, @function
kvx_hook_wide_routine:
        movl $3, %eax
        imull %edi, %eax
        ret
        .size kvx_hook_wide_routine, .-kvx_hook_wide_routine
)");

namespace ehooktest {

// --- 32-bit routines in an image ----------------------------------------------------

constexpr NativeUInt kBase = 0x00400000;
constexpr NativeUInt kHot = kBase + 0x05, kPlain = kBase + 0x20, kRetFirst = kBase + 0x40, kJccFirst = kBase + 0x50,
                     kCallFirst = kBase + 0x70, kThunk = kBase + 0x80, kBackJump = kBase + 0x90,
                     kInt3First = kBase + 0xA0, kHandler = kBase + 0xC0, kHandler2 = kBase + 0xC8,
                     kHelper = kBase + 0xD0, kSecond = kBase + 0xE0, kThunkIntoCovered = kBase + 0xF0;
// The first 64 KiB boundary past the code page: where the first block goes.
constexpr NativeUInt kFirstBlock = kBase + 0x10000;

struct TFixtureRoutine {
    NativeUInt Offset;
    std::vector<Byte> Bytes;
};

// objdump -D -b binary -m i386 --adjust-vma=0x400000 of the assembled .text.
const std::vector<TFixtureRoutine> kI386Routines = {
    {0x00, {0x90, 0x90, 0x90, 0x90, 0x90, 0x8B, 0xFF, 0x55, 0x89, 0xE5, 0x8B, 0x45, 0x08, 0x5D, 0xC3}},
    {0x20, {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x08, 0x8B, 0x45, 0x08, 0x83, 0xC0, 0x01, 0xC9, 0xC3}},
    {0x40, {0xC3}},
    {0x50, {0x74, 0x06, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3, 0xB8, 0x02, 0x00, 0x00, 0x00, 0xC3}},
    {0x70, {0xE8, 0x5B, 0x00, 0x00, 0x00, 0xC3}},
    {0x80, {0xEB, 0x9E}},
    {0x90, {0x90, 0x90, 0x75, 0xFD, 0x90, 0x90, 0xC3}},
    {0xA0, {0xCC, 0xC3}},
    {0xC0, {0xC3}},
    {0xC8, {0xC3}},
    {0xD0, {0xC3}},
    {0xE0, {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x08, 0x8B, 0x45, 0x08, 0x83, 0xC0, 0x02, 0xC9, 0xC3}},
    // jmp 0xF6; at 0xF6 a thunk back to 0xF4, inside the five bytes that
    // hooking the routine at 0xF4 would rewrite.
    {0xF0, {0xEB, 0x04, 0xCC, 0xCC, 0x90, 0x90, 0xEB, 0xFC, 0x90, 0x90, 0x90, 0xC3}},
};

// Passes every call on and remembers the writes, in order.
class TRecordingView : public TCodeView {
public:
    explicit TRecordingView(TCodeView& inner) : FInner(inner) {}
    unsigned AddressBits() const override { return FInner.AddressBits(); }
    NativeUInt MinApplicationAddress() const override { return FInner.MinApplicationAddress(); }
    NativeUInt MaxApplicationAddress() const override { return FInner.MaxApplicationAddress(); }
    NativeUInt PageSize() const override { return FInner.PageSize(); }
    bool Query(NativeUInt a, TMemoryBasicInformation& info) const override { return FInner.Query(a, info); }
    bool Read(NativeUInt a, void* d, std::size_t n) const override { return FInner.Read(a, d, n); }
    bool Write(NativeUInt a, const void* s, std::size_t n) override
    {
        Writes.push_back({a, n});
        return FInner.Write(a, s, n);
    }
    bool Protect(NativeUInt a, std::size_t n, Cardinal p, Cardinal& old) override
    {
        return FInner.Protect(a, n, p, old);
    }
    void FlushInstructionCache(NativeUInt a, std::size_t n) override { FInner.FlushInstructionCache(a, n); }

    std::vector<std::pair<NativeUInt, std::size_t>> Writes;

private:
    TCodeView& FInner;
};

// The routines on an executable page at kBase, room for blocks above it.
struct TI386Image {
    TImageCodeView View{kBase, 0x40000, 32};
    TImageHookMemory Memory{View};
    TRecordingView Recorder{View};
    THookedProcedures List{Recorder, Memory};

    TI386Image()
    {
        for (const auto& r : kI386Routines) std::memcpy(View.Data() + r.Offset, r.Bytes.data(), r.Bytes.size());
        View.SetRange(kBase, 0x1000, PAGE_EXECUTE_READ);
    }
    std::vector<Byte> Bytes(NativeUInt at, std::size_t n) const
    {
        std::vector<Byte> out(n);
        std::memcpy(out.data(), const_cast<TImageCodeView&>(View).Data() + (at - kBase), n);
        return out;
    }
    // A block given back stays in the view as an inaccessible range.
    bool Usable(NativeUInt at) const
    {
        TMemoryBasicInformation info;
        return View.Query(at, info) && info.State == MEM_COMMIT && info.Protect != PAGE_NOACCESS;
    }
    NativeUInt Hook(NativeUInt procedure, NativeUInt handler = kHandler)
    {
        return InstallProcedureHook(&List, procedure, handler);
    }
};

std::vector<Byte> Jump(NativeUInt from, NativeUInt to)
{
    auto disp = static_cast<std::uint32_t>(to - from - 5);
    return {0xE9, Byte(disp), Byte(disp >> 8), Byte(disp >> 16), Byte(disp >> 24)};
}

NativeUInt TargetAt(NativeUInt at, const TCodeView& view)
{
    TInstruction in;
    EXPECT_TRUE(DisassembleInstruction(at, false, in, view)) << std::hex << at;
    return in.Target;
}

TEST(CodeHooksI386, HotPatchIsAppliedOnceAndUnhookRestoresTheSevenBytes)
{
    TI386Image img;
    const std::vector<Byte> before = img.Bytes(kHot - 5, 7);

    EXPECT_EQ(img.Hook(kHot), kHot + 2);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    std::vector<Byte> patched = Jump(kHot - 5, kHandler);
    patched.insert(patched.end(), {0xEB, 0xF9});
    EXPECT_EQ(img.Bytes(kHot - 5, 7), patched);

    // A second hook of the routine, with another handler too, is the first.
    EXPECT_EQ(img.Hook(kHot, kHandler2), kHot + 2);
    ASSERT_EQ(img.List.GetCount(), 1);
    const THookedProcedure& item = img.List.GetItem(0);
    EXPECT_EQ(item.Root, kHot);
    EXPECT_EQ(item.Handler, kHandler);
    EXPECT_EQ(item.TrampolineBlock, 0u);
    EXPECT_EQ(item.TrampolineSize, -1);
    EXPECT_EQ(item.SavedSize, 0u);

    EXPECT_TRUE(RemoveProcedureHook(&img.List, kHandler));
    EXPECT_EQ(img.Bytes(kHot - 5, 7), before);
    EXPECT_EQ(img.List.GetCount(), 0);
}

TEST(CodeHooksI386, NormalHookBuildsATrampolineNearTheCodeAndUnhookFreesIt)
{
    TI386Image img;
    const std::vector<Byte> before = img.Bytes(kPlain, 14);

    // push ebp / mov ebp, esp / sub esp, 8: six bytes cover the jump.
    const NativeUInt trampoline = img.Hook(kPlain);
    ASSERT_EQ(trampoline, kFirstBlock);
    std::vector<Byte> block = img.Bytes(trampoline, 16);
    std::vector<Byte> expected(before.begin(), before.begin() + 6);
    std::vector<Byte> back = Jump(trampoline + 6, kPlain + 6);
    expected.insert(expected.end(), back.begin(), back.end());
    expected.insert(expected.end(), 5, 0x90);
    EXPECT_EQ(block, expected);

    // Only the jump changes; the byte behind it stays.
    std::vector<Byte> entry = Jump(kPlain, kHandler);
    entry.push_back(before[5]);
    EXPECT_EQ(img.Bytes(kPlain, 6), entry);
    const THookedProcedure& item = img.List.GetItem(0);
    EXPECT_EQ(item.TrampolineSize, 11);
    EXPECT_EQ(item.SavedSize, 6u);
    EXPECT_EQ(item.TrampolineBlock, trampoline);

    EXPECT_TRUE(RemoveProcedureHook(&img.List, trampoline));
    EXPECT_EQ(img.Bytes(kPlain, 14), before);
    EXPECT_FALSE(img.Usable(trampoline));
}

TEST(CodeHooksI386, RelativeBranchesReachTheirTargetsThroughStubs)
{
    // A short jump's stub lies below block + 128, a 32-bit one's at the
    // page's end; each stub jumps where the branch went in place.
    struct TCase {
        NativeUInt Routine;
        Cardinal Covered;
        NativeUInt StubOffset;
        NativeUInt Target;
    } cases[] = {
        {kJccFirst, 7, 112, kJccFirst + 8},
        {kCallFirst, 5, 0xFF0, kHelper},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Routine);
        TI386Image img;
        const NativeUInt block = img.Hook(c.Routine);
        ASSERT_EQ(block, kFirstBlock);
        EXPECT_EQ(TargetAt(block, img.View), block + c.StubOffset);
        EXPECT_EQ(TargetAt(block + c.StubOffset, img.View), c.Target);
        EXPECT_EQ(TargetAt(block + c.Covered, img.View), c.Routine + c.Covered);
    }
}

TEST(CodeHooksI386, ThunksAreFollowedAndARoutineIsHookedOncePerProcedure)
{
    TI386Image img;
    const NativeUInt viaThunk = img.Hook(kThunk);
    ASSERT_NE(viaThunk, kThunk);
    ASSERT_EQ(img.List.GetCount(), 1);
    EXPECT_EQ(img.List.GetItem(0).Root, kThunk);
    EXPECT_EQ(img.List.GetItem(0).Procedure, kPlain);
    EXPECT_EQ(img.Hook(kPlain), viaThunk);
    EXPECT_EQ(img.List.GetCount(), 1);

    // The same handler for another routine patches that routine as well.
    const NativeUInt other = img.Hook(kSecond);
    EXPECT_NE(other, viaThunk);
    EXPECT_EQ(img.List.GetCount(), 2);
    EXPECT_EQ(img.Bytes(kSecond, 5), Jump(kSecond, kHandler));
}

TEST(CodeHooksI386, RefusedHooksLeaveTheImageAsItWas)
{
    struct TCase {
        const char* Name;
        NativeUInt Procedure;
        NativeUInt Handler;
        Cardinal Error;
    } cases[] = {
        {"return first", kRetFirst, kHandler, ERROR_GEN_FAILURE},
        {"breakpoint first", kInt3First, kHandler, ERROR_GEN_FAILURE},
        {"branch into the covered bytes", kBackJump, kHandler, ERROR_GEN_FAILURE},
        {"a thunk of the chain inside the covered bytes", kThunkIntoCovered, kHandler, ERROR_GEN_FAILURE},
        {"instruction runs off the code", kBase + 0xFFB, kHandler, ERROR_GEN_FAILURE},
        {"nil procedure", 0, kHandler, ERROR_INVALID_PARAMETER},
        {"handler is the procedure", kPlain, kPlain, ERROR_INVALID_PARAMETER},
        {"handler not executable", kPlain, kBase + 0x2000, ERROR_INVALID_PARAMETER},
        {"procedure not executable", kBase + 0x2000, kHandler, ERROR_INVALID_PARAMETER},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TI386Image img;
        const Byte tail[] = {0x90, 0x90, 0x90, 0x90, 0xB8}; // mov eax, imm32 cut by the page's end
        std::memcpy(img.View.Data() + 0xFFB, tail, 5);
        const std::vector<Byte> before = img.Bytes(kBase, 0x1000);
        EXPECT_EQ(img.Hook(c.Procedure, c.Handler), c.Procedure);
        EXPECT_EQ(GetLastError(), c.Error);
        EXPECT_EQ(img.List.GetCount(), 0);
        EXPECT_EQ(img.Bytes(kBase, 0x1000), before);
        EXPECT_FALSE(img.Usable(kFirstBlock));
        EXPECT_FALSE(img.Usable(kBase + 0x1000));
    }
}

TEST(CodeHooksI386, ErrorsOfRemovalAndOfAMissingList)
{
    TI386Image img;
    EXPECT_EQ(InstallProcedureHook(nullptr, kPlain, kHandler), kPlain);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ENVIRONMENT);
    EXPECT_FALSE(RemoveProcedureHook(nullptr, kPlain));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ENVIRONMENT);
    EXPECT_FALSE(RemoveProcedureHook(&img.List, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(RemoveProcedureHook(&img.List, kPlain));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

// Other threads may be running the routine: the entry changes in one
// write no longer than the jump, the hot patch's pad before its entry (and
// after it on the way back), and nothing fills the covered bytes.
TEST(CodeHooksI386, TheEntryChangesLastInOneWrite)
{
    TI386Image img;
    auto writesInto = [&](NativeUInt from, NativeUInt to) {
        std::vector<std::pair<NativeUInt, std::size_t>> out;
        for (const auto& w : img.Recorder.Writes)
            if (w.first < to && w.first + w.second > from) out.push_back(w);
        return out;
    };
    using TWrites = std::vector<std::pair<NativeUInt, std::size_t>>;

    img.Hook(kHot);
    EXPECT_EQ(writesInto(kHot - 5, kHot + 2), (TWrites{{kHot - 5, 5}, {kHot, 2}}));
    img.Recorder.Writes.clear();
    RemoveProcedureHook(&img.List, kHot);
    EXPECT_EQ(writesInto(kHot - 5, kHot + 2), (TWrites{{kHot, 2}, {kHot - 5, 5}}));

    img.Recorder.Writes.clear();
    img.Hook(kPlain);
    EXPECT_EQ(writesInto(kPlain, kPlain + 6), (TWrites{{kPlain, 5}}));
    img.Recorder.Writes.clear();
    RemoveProcedureHook(&img.List, kPlain);
    ASSERT_FALSE(img.Recorder.Writes.empty());
    EXPECT_EQ(img.Recorder.Writes.back(), (std::pair<NativeUInt, std::size_t>{kPlain, 5}));
}

// --- live hooks on this program's code -------------------------------------------------

__attribute__((noipa)) int PlainTarget(int x)
{
    volatile int factor = 3;
    return x * factor;
}

__attribute__((noipa, patchable_function_entry(7, 5))) int PaddedTarget(int x)
{
    volatile int factor = 3;
    return x * factor;
}

using TIntRoutine = int (*)(int);
std::atomic<TIntRoutine> g_original{nullptr};

int AddingHandler(int x) { return g_original.load()(x) + 1000; }

int Call(TIntRoutine routine, int x)
{
    TIntRoutine volatile through = routine;
    return through(x);
}

struct HookModule : ::testing::Test {
    void SetUp() override { EHookStart(); }
    void TearDown() override { EHookStop(); }
};

TEST_F(HookModule, LiveRoutinesRunTheHandlerWhichRunsTheOriginal)
{
    struct TCase {
        const char* Name;
        TIntRoutine Routine;
        int Argument;
        int Original;
        bool HotPatch;
    } cases[] = {
        {"compiled", PlainTarget, 7, 21, false},
        {"patchable entry", PaddedTarget, 7, 21, true},
        {"RIP-relative operand", kvx_hook_rip_routine, 2, 42, false},
        {"short jump taken", kvx_hook_jcc_routine, 0, 2, false},
        {"short jump not taken", kvx_hook_jcc_routine, 5, 1, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        void* trampoline = InstallProcedureHook(reinterpret_cast<void*>(c.Routine), reinterpret_cast<void*>(AddingHandler));
        ASSERT_NE(trampoline, reinterpret_cast<void*>(c.Routine)) << GetLastError();
        g_original = reinterpret_cast<TIntRoutine>(trampoline);
        ASSERT_EQ(HookedProcedures()->GetCount(), 1);
        EXPECT_EQ(HookedProcedures()->GetItem(0).TrampolineSize < 0, c.HotPatch);
        EXPECT_EQ(Call(c.Routine, c.Argument), c.Original + 1000);
        EXPECT_TRUE(RemoveProcedureHook(reinterpret_cast<void*>(c.Routine)));
        EXPECT_EQ(Call(c.Routine, c.Argument), c.Original);
    }
}

TEST_F(HookModule, RoutinesStayCallableWhileTheyArePatched)
{
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> calls{0};
    auto caller = [&](TIntRoutine routine) {
        while (!stop) {
            int r = Call(routine, 5);
            if (r != 15 && r != 1015) ++wrong;
            ++calls;
        }
    };

    // The hot patch goes on and off while another thread runs the routine;
    // the handler's way to the original (the entry's second byte on)
    // stays valid throughout.
    g_original = reinterpret_cast<TIntRoutine>(reinterpret_cast<NativeUInt>(PaddedTarget) + 2);
    std::thread hot(caller, PaddedTarget);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(InstallProcedureHook(reinterpret_cast<void*>(PaddedTarget), reinterpret_cast<void*>(AddingHandler)),
                  reinterpret_cast<void*>(g_original.load()));
        ASSERT_TRUE(RemoveProcedureHook(reinterpret_cast<void*>(PaddedTarget)));
    }
    stop = true;
    hot.join();

    // A normal hook goes on while the routine runs, and off once it rests
    // (its trampoline goes with it).
    stop = false;
    const long before = calls;
    std::thread normal(caller, kvx_hook_wide_routine);
    while (calls == before) std::this_thread::yield();
    g_original = reinterpret_cast<TIntRoutine>(InstallProcedureHook(reinterpret_cast<void*>(kvx_hook_wide_routine),
                                                                    reinterpret_cast<void*>(AddingHandler)));
    const long hooked = calls;
    while (calls < hooked + 1000) std::this_thread::yield();
    stop = true;
    normal.join();
    EXPECT_TRUE(RemoveProcedureHook(reinterpret_cast<void*>(kvx_hook_wide_routine)));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(Call(kvx_hook_wide_routine, 5), 15);
}

void* ResolveKnown(Integer id) { return id == 7 ? reinterpret_cast<void*>(PlainTarget) : nullptr; }

TEST_F(HookModule, KnownProceduresAndClassMethods)
{
    SetKnownProcedureResolver(nullptr);
    EXPECT_EQ(HookKnownProcedure(7, reinterpret_cast<void*>(AddingHandler)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ENVIRONMENT);
    SetKnownProcedureResolver(ResolveKnown);
    EXPECT_EQ(HookKnownProcedure(8, reinterpret_cast<void*>(AddingHandler)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    g_original = reinterpret_cast<TIntRoutine>(HookKnownProcedure(7, reinterpret_cast<void*>(AddingHandler)));
    EXPECT_EQ(Call(PlainTarget, 1), 1003);
    EXPECT_TRUE(UnhookClassMethod(reinterpret_cast<void*>(AddingHandler)));
    SetKnownProcedureResolver(nullptr);

    g_original = reinterpret_cast<TIntRoutine>(
        HookClassMethod(nullptr, reinterpret_cast<void*>(PlainTarget), reinterpret_cast<void*>(AddingHandler)));
    EXPECT_EQ(Call(PlainTarget, 2), 1006);
    EXPECT_TRUE(UnhookClassMethod(reinterpret_cast<void*>(AddingHandler)));
    EXPECT_EQ(Call(PlainTarget, 2), 6);
}

// --- import hooks ---------------------------------------------------------------------

const char* FakeZlibVersion() { return "hooked"; }

void* RealZlibVersion() { return ::dlsym(RTLD_DEFAULT, "zlibVersion"); }

TEST_F(HookModule, AGotHookOfThisProgramsCallReachesTheHandlerUntilRemoved)
{
    void* procedure = nullptr;
    ASSERT_TRUE(HookImportedProcedure({u"no-such-module.so", u""}, u"LIBZ.so", u"zlibVersion",
                                      reinterpret_cast<void*>(FakeZlibVersion), procedure))
        << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(procedure, RealZlibVersion());
    EXPECT_STREQ(zlibVersion(), "hooked");
    ASSERT_EQ(HookedDLLProcedures()->GetCount(), 1);
    EXPECT_EQ(HookedDLLProcedures()->GetItem(0).ImportModule, FindLoadedModule(u""));

    EXPECT_TRUE(UnhookImportedProcedure(reinterpret_cast<void*>(FakeZlibVersion)));
    EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
    EXPECT_EQ(HookedDLLProcedures()->GetCount(), 0);
    EXPECT_FALSE(UnhookImportedProcedure(reinterpret_cast<void*>(FakeZlibVersion)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(HookModule, ImportHooksThatFindNothing)
{
    void* procedure = nullptr;
    void* handler = reinterpret_cast<void*>(FakeZlibVersion);
    // libz imports nothing from itself.
    EXPECT_FALSE(HookImportedProcedure({u"libz.so"}, u"libz.so", u"zlibVersion", handler, procedure));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    THookedDLLProcedures list;
    EXPECT_EQ(list.HookDLLProcedure(FindLoadedModule(u"libz.so"), u"libz.so", false, u"",
                                    reinterpret_cast<NativeUInt>(handler),
                                    reinterpret_cast<NativeUInt>(RealZlibVersion())),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(list.GetCount(), 0);

    EXPECT_FALSE(HookImportedProcedure({u""}, u"libz.so", u"noSuchExport", handler, procedure));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(procedure, nullptr);

    std::vector<Byte> notAModule(4096, 0);
    EXPECT_EQ(list.HookDLLProcedure(reinterpret_cast<NativeUInt>(notAModule.data()), u"libz.so", false, u"", 1, 2),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_BAD_FORMAT);
    EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
}

TEST(HookModuleStopped, EveryEntryReportsTheMissingLists)
{
    ASSERT_EQ(HookedProcedures(), nullptr);
    void* routine = reinterpret_cast<void*>(PlainTarget);
    EXPECT_EQ(InstallProcedureHook(routine, reinterpret_cast<void*>(AddingHandler)), routine);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ENVIRONMENT);
    EXPECT_FALSE(RemoveProcedureHook(routine));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ENVIRONMENT);
    void* procedure = nullptr;
    EXPECT_FALSE(HookImportedProcedure({u""}, u"libz.so", u"zlibVersion", reinterpret_cast<void*>(FakeZlibVersion),
                                       procedure));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ENVIRONMENT);
    EXPECT_FALSE(UnhookImportedProcedure(procedure));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ENVIRONMENT);
}

TEST(HookModuleStopped, DoneRemovesEveryHook)
{
    EHookStart();
    g_original = reinterpret_cast<TIntRoutine>(
        InstallProcedureHook(reinterpret_cast<void*>(PlainTarget), reinterpret_cast<void*>(AddingHandler)));
    void* procedure = nullptr;
    ASSERT_TRUE(HookImportedProcedure({u""}, u"libz.so", u"zlibVersion", reinterpret_cast<void*>(FakeZlibVersion),
                                      procedure));
    EXPECT_EQ(Call(PlainTarget, 1), 1003);
    EXPECT_STREQ(zlibVersion(), "hooked");
    EHookStop();
    EXPECT_EQ(HookedProcedures(), nullptr);
    EXPECT_EQ(HookedDLLProcedures(), nullptr);
    EXPECT_EQ(Call(PlainTarget, 1), 3);
    EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
}

// --- the PE import walk -------------------------------------------------------------------

std::string HookFixture(const char* name)
{
#ifdef KVX_HOOK_FIXTURES_DIR
    std::string path = std::string(KVX_HOOK_FIXTURES_DIR) + "/" + name;
    return ::access(path.c_str(), R_OK) == 0 ? path : std::string();
#else
    (void)name;
    return {};
#endif
}

TEST(PeImportHooks, TheSlotHoldingTheExportIsRewrittenBothWays)
{
    const std::string file = HookFixture("hookimp.dll");
    if (file.empty()) GTEST_SKIP() << "the mingw-w64 cross compiler was missing at build time";
    HMODULE module = LoadImageLayout(String(file.begin(), file.end()));
    ASSERT_NE(module, nullptr);
    auto* base = static_cast<Byte*>(module);
    const NativeUInt handle = reinterpret_cast<NativeUInt>(module);

    // The loader's part: the address table gets the exports' addresses.
    Cardinal lfanew, importRva, nameRva, iatRva;
    std::memcpy(&lfanew, base + 0x3C, 4);
    std::memcpy(&importRva, base + lfanew + 24 + 112 + 8, 4);
    std::memcpy(&nameRva, base + importRva + 12, 4);
    std::memcpy(&iatRva, base + importRva + 16, 4);
    const NativeUInt first = 0x7000'1000, second = 0x7000'2000, handler = 0x7000'3000;
    std::memcpy(base + iatRva, &first, 8);
    std::memcpy(base + iatRva + 8, &second, 8);
    auto slot = [&](int i) {
        NativeUInt v;
        std::memcpy(&v, base + iatRva + 8 * i, 8);
        return v;
    };

    THookedDLLProcedures list;
    EXPECT_EQ(list.HookDLLProcedure(handle, u"kernel32.DLL", false, u"kernel32.DLL.x", handler, second), second);
    EXPECT_EQ(slot(0), first);
    EXPECT_EQ(slot(1), handler);
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(list.GetItem(0).Procedure, second);
    EXPECT_EQ(list.HookDLLProcedure(handle, u"KERNEL32.dll", true, u"", second, handler), handler);
    EXPECT_EQ(slot(1), second);
    EXPECT_EQ(list.GetCount(), 1);

    EXPECT_EQ(list.HookDLLProcedure(handle, u"user32.dll", false, u"", handler, second), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(list.HookDLLProcedure(handle, u"kernel32.dll", false, u"", handler, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

    // Names are UTF-8 when they decode as such, else ANSI.
    struct TName {
        const char* Bytes;
        String Asked;
    } names[] = {{"K\xC3\x89RNEL3.dll", u"k\u00E9rnel3.dll"}, {"K\xC9RNEL32.dll", u"k\u00E9rnel32.dll"}};
    for (const TName& n : names) {
        SCOPED_TRACE(n.Bytes);
        std::memcpy(base + nameRva, n.Bytes, std::strlen(n.Bytes) + 1);
        EXPECT_EQ(list.HookDLLProcedure(handle, n.Asked, false, u"", handler, first), first);
        EXPECT_EQ(list.HookDLLProcedure(handle, n.Asked, true, u"", first, handler), handler);
    }
    FreeImageLayout(module);
}

} // namespace ehooktest
