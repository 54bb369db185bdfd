// Memory probes, the memory-map slot, jump following and code writing, on
// this process and on 32- and 64-bit images.
#include "LoggerTestSupport.h"

#include "pallixlog/ELowLevel.h"
#include "rtl/SysServices.h"
#include "windows/MemoryManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Counts the allocations of the calling thread while counting is on, so
// that a test can show a probe allocates nothing.
namespace {
thread_local bool t_counting = false;
thread_local int t_allocations = 0;
} // namespace

// g++ takes the free() in a replacing operator delete for a mismatch with
// the operator new beside it, which allocates with malloc() as well.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The non-throwing forms too: the library's would pair its own allocation
// with the free above (std::stable_sort's buffer takes this road).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (t_counting) ++t_allocations;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Pages of this process with protections of the test's choosing.
class ProbePages {
public:
    explicit ProbePages(std::size_t count) : size_(count * GetPageSize())
    {
        base_ = static_cast<Byte*>(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~ProbePages() { ::munmap(base_, size_); }
    Byte* Page(std::size_t i) const { return base_ + i * GetPageSize(); }
    NativeUInt Address(std::size_t i) const { return reinterpret_cast<NativeUInt>(Page(i)); }
    void Protect(std::size_t i, int prot) { ::mprotect(Page(i), GetPageSize(), prot); }

private:
    std::size_t size_;
    Byte* base_;
};

} // namespace

TEST(Probes, ImplausibleAddressesAreRefusedByEveryProbe)
{
    TImageCodeView image32(0x00400000, 0x1000, 32);
    struct Case {
        NativeUInt address;
        bool plausible32;
        bool plausible64;
    };
    const Case cases[] = {
        {0x0000FFFF, false, false},
        {0x00010000, true, true},
        {0x7FFEFFFF, true, true},
        {0x7FFF0000, false, true}, // the guard below 2 GiB exists in 32-bit spaces only
        {0x80000000, false, true},
        {NativeUInt(1) << 47, false, false}, // above user space
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPlausibleAddress(c.address, image32), c.plausible32) << std::hex << c.address;
        EXPECT_EQ(IsPlausibleAddress(c.address), c.plausible64) << std::hex << c.address;
    }
    EXPECT_EQ(GetAccessibleSize(0x0000FFFF, 1), 0u);
    EXPECT_FALSE(IsReadableMemory(reinterpret_cast<const void*>(0xFFFF), 1));
    EXPECT_FALSE(IsExecutableMemory(reinterpret_cast<const void*>(0xFFFF), 1));
    EXPECT_EQ(GetJumpTarget(0xFFFF), 0xFFFFu);
}

TEST(Probes, AccessibleSizeSpansAdjacentRegionsOrGivesNothing)
{
    ProbePages pages(3);
    pages.Protect(1, PROT_READ); // a separate mapping next to page 0
    pages.Protect(2, PROT_NONE);
    NativeUInt page = GetPageSize();
    NativeUInt start = pages.Address(0) + page - 16;

    EXPECT_EQ(GetAccessibleSize(start, 32), 32u);
    EXPECT_EQ(GetAccessibleSize(start, 16 + page), 16 + page);
    EXPECT_TRUE(IsReadableMemory(reinterpret_cast<const void*>(start), 32));
    // a reserved region after them: nothing, not the readable part
    EXPECT_EQ(GetAccessibleSize(start, 17 + page), 0u);
    EXPECT_EQ(GetReadablePrefix(start, 17 + page), 16 + page);
    EXPECT_FALSE(IsReadableMemory(pages.Page(2), 1));
    EXPECT_EQ(GetAccessibleSize(start, 0), 0u);
    // data is not code
    EXPECT_FALSE(IsExecutableMemory(pages.Page(0), 1));
    EXPECT_TRUE(IsExecutableMemory(reinterpret_cast<const void*>(&GetJumpTarget), 1));
}

TEST(Probes, AllocateNothing)
{
    ProbePages pages(2);
    pages.Protect(1, PROT_NONE);
    int local = 0;
    t_allocations = 0;
    t_counting = true;
    bool readable = IsReadableMemory(&local, sizeof local);
    bool unreadable = IsReadableMemory(pages.Page(1), 1);
    bool executable = IsExecutableMemory(reinterpret_cast<const void*>(&GetJumpTarget), 1);
    NativeUInt size = GetAccessibleSize(pages.Address(0), 8);
    NativeUInt target = GetJumpTarget(pages.Address(0));
    t_counting = false;
    EXPECT_EQ(t_allocations, 0);
    EXPECT_TRUE(readable);
    EXPECT_FALSE(unreadable);
    EXPECT_TRUE(executable);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(target, pages.Address(0));
}

namespace {

NativeUInt* g_hookSlot = nullptr;
bool ReadableHook(NativeUInt* slot, NativeUInt, NativeUInt length)
{
    g_hookSlot = slot;
    return length == 3;
}

} // namespace

TEST(Probes, ReadableHookAnswersInsteadOfProbing)
{
    int local = 0;
    SetReadableMemoryHook(ReadableHook);
    bool three = IsReadableMemory(&local, 3);
    bool four = IsReadableMemory(&local, 4);
    bool implausible = IsReadableMemory(reinterpret_cast<const void*>(0x100), 3);
    SetReadableMemoryHook(nullptr);
    EXPECT_TRUE(three);
    EXPECT_FALSE(four);
    EXPECT_FALSE(implausible); // refused before the hook is asked
    EXPECT_EQ(g_hookSlot, ThreadMemoryMapSlot());
}

namespace {

int g_mapsFreed = 0;
struct CountingMap : TThreadMemoryMap {
    ~CountingMap() override { ++g_mapsFreed; }
};

} // namespace

TEST(Probes, MemoryMapSlotBracketsAndFreesItsObject)
{
    g_mapsFreed = 0;
    ASSERT_EQ(*ThreadMemoryMapSlot(), 0u);
    NativeUInt previous = BeginThreadMemoryMap();
    EXPECT_EQ(previous, 0u);
    EXPECT_EQ(*ThreadMemoryMapSlot(), 2u);
    SetThreadMemoryMap(reinterpret_cast<NativeUInt>(new CountingMap));
    EXPECT_EQ(BeginThreadMemoryMap(), 2u); // nested inside a built map
    EndThreadMemoryMap(2);                 // the inner end leaves it alone
    EXPECT_EQ(g_mapsFreed, 0);
    EndThreadMemoryMap(previous); // the outer end frees it
    EXPECT_EQ(g_mapsFreed, 1);
    EXPECT_EQ(*ThreadMemoryMapSlot(), 0u);

    SetThreadMemoryMap(reinterpret_cast<NativeUInt>(new CountingMap));
    NativeUInt setAside = DisableThreadMemoryMap();
    EXPECT_EQ(*ThreadMemoryMapSlot(), 1u);
    // a stored mode replaces a map object, which goes
    SetThreadMemoryMap(reinterpret_cast<NativeUInt>(new CountingMap));
    EndThreadMemoryMap(1);
    EXPECT_EQ(g_mapsFreed, 2);
    EXPECT_EQ(*ThreadMemoryMapSlot(), 1u);
    FreeThreadMemoryMap();
    EXPECT_EQ(*ThreadMemoryMapSlot(), 0u);
    // the map object set aside by DisableThreadMemoryMap is the caller's
    EXPECT_EQ(g_mapsFreed, 2);
    delete reinterpret_cast<CountingMap*>(setAside);
}

TEST(Probes, PageAlignedBlocks)
{
    void* block = reinterpret_cast<void*>(1);
    EXPECT_EQ(AllocPageAligned(0, block), nullptr);
    EXPECT_EQ(block, nullptr);
    NativeUInt page = GetPageSize();
    void* aligned = AllocPageAligned(page + 1, block);
    ASSERT_NE(block, nullptr);
    auto a = reinterpret_cast<NativeUInt>(aligned);
    auto b = reinterpret_cast<NativeUInt>(block);
    EXPECT_EQ(a % page, 0u);
    EXPECT_GT(a, b);
    EXPECT_LE(a, b + page);
    // two whole pages for the size, zero-filled, inside the block (4 pages)
    auto* bytes = static_cast<Byte*>(aligned);
    for (NativeUInt i = 0; i < 2 * page; ++i) ASSERT_EQ(bytes[i], 0) << i;
    FreeMem(block);
}

namespace {

constexpr NativeUInt kProbeBase = 0x00401000;

// A code page and a data page of an image.
TImageCodeView ProbeImage(unsigned bits, std::initializer_list<Byte> code)
{
    TImageCodeView image(kProbeBase, 0x2000, bits);
    image.SetRange(kProbeBase, 0x1000, PAGE_EXECUTE_READ);
    image.SetRange(kProbeBase + 0x1000, 0x1000, PAGE_READWRITE);
    if (code.size()) std::memcpy(image.Data(), code.begin(), code.size());
    return image;
}

template <typename T>
void Poke(TImageCodeView& image, NativeUInt address, T value)
{
    std::memcpy(image.Data() + (address - image.Base()), &value, sizeof value);
}

} // namespace

TEST(JumpTarget, FollowsOneThunkOnImages)
{
    struct Case {
        const char* what;
        unsigned bits;
        std::initializer_list<Byte> code;
        NativeUInt expected;
    };
    const Case cases[] = {
        {"short jump", 32, {0xEB, 0x05}, kProbeBase + 7},
        {"short jump back", 64, {0x90, 0x90, 0xEB, 0xFC}, kProbeBase},
        {"near jump", 32, {0xE9, 0x00, 0x01, 0x00, 0x00}, kProbeBase + 5 + 0x100},
        {"near jump out of code", 32, {0xE9, 0x00, 0x10, 0x00, 0x00}, kProbeBase}, // lands on data
        {"no jump", 32, {0x55, 0x8B, 0xEC}, kProbeBase},
        // 32-bit: the cell's absolute address; it points into the code page
        {"indirect", 32, {0xFF, 0x25, 0x00, 0x20, 0x40, 0x00}, kProbeBase + 0x40},
        // 64-bit: the cell is relative to the next instruction (kProbeBase + 6 + 0xFFA = kProbeBase + 0x1000)
        {"indirect rip", 64, {0xFF, 0x25, 0xFA, 0x0F, 0x00, 0x00}, kProbeBase + 0x40},
    };
    for (const Case& c : cases) {
        TImageCodeView image = ProbeImage(c.bits, c.code);
        if (c.bits == 32) Poke<std::uint32_t>(image, kProbeBase + 0x1000, kProbeBase + 0x40);
        else Poke<std::uint64_t>(image, kProbeBase + 0x1000, kProbeBase + 0x40);
        EXPECT_EQ(GetJumpTarget(kProbeBase + (c.code.begin()[0] == 0x90 ? 2 : 0), image), c.expected) << c.what;
    }

    // an indirect jump whose cell points at data stays where it is
    TImageCodeView image = ProbeImage(32, {0xFF, 0x25, 0x00, 0x20, 0x40, 0x00});
    Poke<std::uint32_t>(image, kProbeBase + 0x1000, kProbeBase + 0x1800);
    EXPECT_EQ(GetJumpTarget(kProbeBase, image), kProbeBase);
    // only 2 executable bytes at the end of the code page: a near jump is not read
    TImageCodeView edge = ProbeImage(32, {});
    Poke<Byte>(edge, kProbeBase + 0xFFE, 0xEB);
    Poke<Byte>(edge, kProbeBase + 0xFFF, 0xF0);
    EXPECT_EQ(GetJumpTarget(kProbeBase + 0xFFE, edge), kProbeBase + 0xFFE + 2 - 0x10);
}

TEST(JumpTarget, FollowsAThunkInThisProcess)
{
    ProbePages pages(1);
    Byte code[] = {0xEB, 0x05};
    std::memcpy(pages.Page(0), code, sizeof code);
    pages.Protect(0, PROT_READ | PROT_EXEC);
    EXPECT_EQ(GetJumpTarget(pages.Address(0)), pages.Address(0) + 7);
}

TEST(CodeWriter, WritesCallsAndJumpsAndKeepsTheProtection)
{
    TImageCodeView image = ProbeImage(32, {});
    NativeUInt at = kProbeBase + 0x10;
    EXPECT_EQ(WriteCallOrJump(at, kProbeBase + 0x800, true, image), at + 5);
    EXPECT_EQ(GetLastError(), 0u);
    // call rel32: E8, then target - (at + 5) little-endian
    const Byte call[] = {0xE8, 0xEB, 0x07, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(image.Data() + 0x10, call, 5), 0);
    EXPECT_EQ(WriteCallOrJump(at + 5, kProbeBase, false, image), at + 10);
    const Byte jump[] = {0xE9, 0xE6, 0xFF, 0xFF, 0xFF}; // backwards: kProbeBase - (at + 10)
    EXPECT_EQ(std::memcmp(image.Data() + 0x15, jump, 5), 0);
    TMemoryBasicInformation info;
    ASSERT_TRUE(image.Query(at, info));
    EXPECT_EQ(info.Protect, PAGE_EXECUTE_READ);
    // the jump just written is followed
    EXPECT_EQ(GetJumpTarget(at + 5, image), kProbeBase);

    // a copy that fails is no success, and the protection still goes back
    struct RefusingView : TImageCodeView {
        using TImageCodeView::TImageCodeView;
        bool Write(NativeUInt, const void*, std::size_t) override { return false; }
    } refusing(kProbeBase, 0x1000, 32);
    refusing.SetRange(kProbeBase, 0x1000, PAGE_EXECUTE_READ);
    WriteCallOrJump(kProbeBase, kProbeBase + 0x100, true, refusing);
    EXPECT_EQ(GetLastError(), 998u);
    ASSERT_TRUE(refusing.Query(kProbeBase, info));
    EXPECT_EQ(info.Protect, PAGE_EXECUTE_READ);

    // outside committed memory: nothing written, ERROR_INVALID_PARAMETER
    SetLastError(0);
    EXPECT_EQ(WriteCallOrJump(0x00300000, kProbeBase, true, image), 0x00300005u);
    EXPECT_EQ(GetLastError(), 87u);
}

TEST(CodeWriter, PatchesCodePagesOfThisProcess)
{
    ProbePages pages(2);
    pages.Protect(0, PROT_READ | PROT_EXEC);
    pages.Protect(1, PROT_NONE);
    Byte nops[] = {0x90, 0x90, 0x90};
    WriteCodeBytes(pages.Address(0) + 8, nops, sizeof nops);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(std::memcmp(pages.Page(0) + 8, nops, 3), 0);
    TMemoryBasicInformation info;
    ASSERT_TRUE(ProcessCodeView().Query(pages.Address(0), info));
    EXPECT_EQ(info.Protect, PAGE_EXECUTE_READ);

    // unmapped memory
    ProbePages gone(1);
    NativeUInt freed = gone.Address(0);
    gone.~ProbePages();
    new (&gone) ProbePages(0);
    WriteCodeBytes(freed, nops, sizeof nops);
    EXPECT_EQ(GetLastError(), 87u);
}

namespace {

__attribute__((noinline)) void* ReturnAddressSeenFromInside(void** direct)
{
    *direct = __builtin_return_address(0);
    // kept in this frame: a tail call would hand the walk our caller's frame
    void* volatile walked = GetFrameReturnAddress(0);
    return walked;
}

} // namespace

TEST(Frames, ReturnAddressesAndStackBounds)
{
    void* direct = nullptr;
    void* walked = ReturnAddressSeenFromInside(&direct);
    EXPECT_EQ(walked, direct);
    int local = 0;
    EXPECT_GT(reinterpret_cast<NativeUInt>(GetTopOfStack()), reinterpret_cast<NativeUInt>(&local));
    EXPECT_EQ(GetFrameReturnAddress(100000), nullptr); // walks off the stack
    EXPECT_TRUE(IsExecutableMemory(GetCurrentAddress(), 1));
}

TEST(Modules, OffsetsAndHandles)
{
    auto code = reinterpret_cast<NativeUInt>(&GetJumpTarget);
    HMODULE module = FindModuleBase(code);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module, GetMainModuleHandle());
    EXPECT_EQ(module, GetExeModuleHandle()); // linked into the executable
    auto base = reinterpret_cast<NativeUInt>(module);
    EXPECT_EQ(AddressToModuleOffset(code), code - base - 0x1000);
    EXPECT_EQ(AddressToModuleOffset(base + 4), base + 4); // in the header page
    int local = 0;
    auto stack = reinterpret_cast<NativeUInt>(&local);
    EXPECT_EQ(AddressToModuleOffset(stack), stack);
    EXPECT_FALSE(IsRunningInIDE());
    EXPECT_FALSE(IsLibraryOrPackaged());
    EXPECT_EQ(GetModuleFileNameStr(nullptr), GetModuleFileName());
}

TEST(DataBlock, MagicAndVersions)
{
    for (Cardinal magic : {0x700FAB10u, 0x100FAB10u, 0x000FAB10u}) EXPECT_TRUE(IsPXDataMagic(magic));
    for (Cardinal other : {0x200FAB10u, 0x700FAB11u, 0u}) EXPECT_FALSE(IsPXDataMagic(other));
    const std::pair<Word, Word> versions[] = {{599, 599}, {600, 6000}, {602, 6002}, {603, 603}, {700, 700}};
    for (auto [in, out] : versions) {
        Word v = in;
        NormalizeDataVersion(v);
        EXPECT_EQ(v, out) << in;
    }
}

// --- reads and readability of this process ------------------------------------

namespace {

const Byte g_moduleData[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The probes answer from the system, not from hooks another test set.
struct ProbesOfTheSystem {
    ProbesOfTheSystem() : readable(GetReadableMemoryHook()), executable(GetExecutableMemoryHook())
    {
        SetReadableMemoryHook(nullptr);
        SetExecutableMemoryHook(nullptr);
    }
    ~ProbesOfTheSystem()
    {
        SetReadableMemoryHook(readable);
        SetExecutableMemoryHook(executable);
    }
    TMemoryProbeHook readable, executable;
};

} // namespace

// Reports read the loaded modules' code and tables a few bytes at a time:
// those copies need no system call, even for a module loaded since the
// modules were last listed, and a module unloaded since answers as the
// system does. Other memory is read through the system, once per read.
TEST(ProcessView, ReadsModulesWithoutSystemCallsAndOtherMemoryThroughOne)
{
    ProbePages pages(1);
    std::memset(pages.Page(0), 0x5A, 16);
    std::vector<Byte> heap(16, 0xA5);
    struct Case {
        const char* What;
        const void* Address;
        unsigned SystemCalls;
    };
    const Case cases[] = {{"module code", reinterpret_cast<const void*>(&GetJumpTarget), 0},
                          {"module data", g_moduleData, 0},
                          {"heap", heap.data(), 1},
                          {"mapped page", pages.Page(0), 1}};
    for (const Case& c : cases) {
        Byte bytes[16] = {};
        const unsigned before = ProcessMemoryReadCalls();
        EXPECT_TRUE(ProcessCodeView().Read(reinterpret_cast<NativeUInt>(c.Address), bytes, sizeof bytes)) << c.What;
        EXPECT_EQ(ProcessMemoryReadCalls() - before, c.SystemCalls) << c.What;
        EXPECT_EQ(std::memcmp(bytes, c.Address, sizeof bytes), 0) << c.What;
    }

    void* library = ::dlopen("libthread_db.so.1", RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    const auto entry = reinterpret_cast<NativeUInt>(::dlsym(library, "td_init"));
    ASSERT_NE(entry, 0u);
    Byte loaded[8] = {}, system[8] = {};
    const unsigned before = ProcessMemoryReadCalls();
    EXPECT_TRUE(ProcessCodeView().Read(entry, loaded, sizeof loaded));
    EXPECT_EQ(ProcessMemoryReadCalls(), before);
    ASSERT_TRUE(ReadProcessMemoryChecked(entry, system, sizeof system));
    EXPECT_EQ(std::memcmp(loaded, system, sizeof loaded), 0);
    ::dlclose(library);
    EXPECT_EQ(ProcessCodeView().Read(entry, loaded, sizeof loaded), ReadProcessMemoryChecked(entry, system, 8));
}

// Whether an object is readable is asked for each exception: a few pages
// are told by touching them, not by reading the memory map, with the map's
// answer. Longer ranges still ask the map.
TEST(ProcessView, ReadabilityOfAFewPagesNeedsNoMemoryMap)
{
    ProbesOfTheSystem system;
    ProbePages pages(3);
    pages.Protect(1, PROT_NONE);
    const NativeUInt page = GetPageSize();
    struct Case {
        NativeUInt Address, Length, Readable;
    };
    const Case cases[] = {
        {pages.Address(0) + 10, 20, 20},
        {pages.Address(0) + page - 16, 32, 16},
        {pages.Address(1), 1, 0},
        {pages.Address(2), 8, 8},
        {reinterpret_cast<NativeUInt>(g_moduleData), sizeof g_moduleData, sizeof g_moduleData},
    };
    for (const Case& c : cases) {
        const unsigned readings = MemoryMapReadings();
        const NativeUInt prefix = GetReadablePrefix(c.Address, c.Length);
        const bool readable = IsReadableMemory(reinterpret_cast<const void*>(c.Address), c.Length);
        EXPECT_EQ(MemoryMapReadings(), readings) << c.Address - pages.Address(0);
        EXPECT_EQ(prefix, c.Readable) << c.Address - pages.Address(0);
        EXPECT_EQ(readable, c.Readable == c.Length) << c.Address - pages.Address(0);
        // The memory map's own answer.
        EXPECT_EQ(GetAccessibleSize(c.Address, c.Length) == c.Length, readable) << c.Address - pages.Address(0);
    }
    EXPECT_EQ(GetReadablePrefix(pages.Address(0), (kTouchPages + 2) * page), page);
}

// The process's id is kept for the reads through the system; a forked
// child reads its own memory, however it was forked, not its parent's.
TEST(ProcessView, AForkedChildReadsItsOwnMemory)
{
    std::vector<NativeUInt> value(1, 1); // on the heap: read through the system
    const auto address = reinterpret_cast<NativeUInt>(value.data());
    NativeUInt seen = 0;
    ASSERT_TRUE(ProcessCodeView().Read(address, &seen, sizeof seen));
    ASSERT_EQ(seen, 1u);
    for (const bool raw : {false, true}) {
        const pid_t child = raw ? static_cast<pid_t>(::syscall(SYS_fork)) : ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            value[0] = 2;
            NativeUInt got = 0;
            const bool read = ProcessCodeView().Read(address, &got, sizeof got);
            ::_exit(read && got == 2 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (raw ? "raw fork" : "fork");
    }
}
