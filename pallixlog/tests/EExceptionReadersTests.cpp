// The exception readers: the OS reader's texts, real faults caught in a
// thread, language objects of the three generations laid out by hand in
// this process's memory, the registry walk with its per-module cache, and
// the run time's own exceptions read as language objects.
#include "pallixlog/EExceptionReaders.h"

#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EReportText.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "windows/CodeView.h"
#include "windows/ProcessModules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace {

constexpr NativeUInt W = sizeof(NativeUInt);

// The registry as the logger sets it up, and the shared modules list,
// for one test.
struct ReadersStarted {
    ReadersStarted() { EExceptionReadersStart(); }
    ~ReadersStarted()
    {
        EExceptionReadersStop();
        SetExceptionReadingMode(0);
        FreeModulesList();
    }
};

__attribute__((noinline)) void CodeInThisModule() { asm volatile(""); }

NativeUInt ExeAddress() { return reinterpret_cast<NativeUInt>(&CodeInThisModule); }
NativeUInt ExeModule() { return reinterpret_cast<NativeUInt>(FindModuleByAddress(ExeAddress())); }
String ExeName() { return ExtractFileName(GetModuleFileName()); }

// Hand-made class tables and objects in zeroed process memory. Each
// generation keeps the name slot, the instance size and the parent cell at
// its own distance below the class pointer.
class ObjectArena {
public:
    ObjectArena() : FBytes(64 * 1024, 0) {}

    NativeUInt AddClass(Integer layout, const std::string& name, NativeUInt parent)
    {
        NativeUInt nameSlot = layout == 17 ? 56 : layout == 11 ? 44 : 28;
        NativeUInt sizeSlot = nameSlot - 4, parentSlot = nameSlot - 8;
        NativeUInt cls = Alloc(256) + 128;
        NativeUInt nameAt = Alloc(name.size() + 1);
        Byte len = static_cast<Byte>(name.size());
        Put(nameAt, &len, 1);
        Put(nameAt + 1, name.data(), name.size());
        NativeUInt cell = 0;
        if (parent) {
            cell = Alloc(W);
            Put(cell, &parent, W);
        }
        Cardinal size = 64;
        Put(cls - sizeSlot, &size, 4);
        Put(cls - nameSlot, &nameAt, W);
        Put(cls - parentSlot, &cell, W);
        return cls;
    }
    // TObject -> Exception -> name, in one generation.
    NativeUInt AddExceptionClass(Integer layout, const std::string& name)
    {
        NativeUInt tobject = AddClass(layout, "TObject", 0);
        NativeUInt exception = AddClass(layout, "Exception", tobject);
        return AddClass(layout, name, exception);
    }
    NativeUInt AddObject(NativeUInt cls, NativeUInt message, Integer help, NativeUInt mark)
    {
        NativeUInt obj = Alloc(6 * W);
        Put(obj, &cls, W);
        Put(obj + W, &message, W);
        Put(obj + 2 * W, &help, 4);
        Put(obj + 4 * W, &mark, W);
        return obj;
    }
    NativeUInt AddUtf16(const String& text)
    {
        NativeUInt at = Alloc((text.size() + 1) * 2);
        Put(at, text.c_str(), (text.size() + 1) * 2);
        return at;
    }
    NativeUInt AddAnsi(const std::string& text)
    {
        NativeUInt at = Alloc(text.size() + 1);
        Put(at, text.c_str(), text.size() + 1);
        return at;
    }

private:
    NativeUInt Alloc(std::size_t n)
    {
        FUsed = (FUsed + 15) & ~std::size_t(15);
        NativeUInt at = reinterpret_cast<NativeUInt>(FBytes.data()) + FUsed;
        FUsed += n;
        EXPECT_LE(FUsed, FBytes.size());
        return at;
    }
    void Put(NativeUInt at, const void* p, std::size_t n) { std::memcpy(reinterpret_cast<void*>(at), p, n); }

    std::vector<Byte> FBytes;
    std::size_t FUsed = 64;
};

TExceptionRecord OSRecord(Cardinal code, NativeUInt address)
{
    TExceptionRecord rec;
    rec.ExceptionCode = code;
    rec.ExceptionAddress = address;
    return rec;
}

TExceptionRecord LanguageRecord(Cardinal code, NativeUInt raiseAddress, NativeUInt object)
{
    TExceptionRecord rec;
    rec.ExceptionCode = code;
    rec.ExceptionAddress = raiseAddress; // where the raise happened, as the system records it
    rec.NumberParameters = 7;
    rec.ExceptionInformation[0] = raiseAddress;
    rec.ExceptionInformation[1] = object;
    return rec;
}

String ModuleBlock(Cardinal code, const String& name, NativeUInt address, NativeUInt module, const String& file)
{
    return u"\r\n\r\nModule: " + file + u"\r\nCode: " + IntToHex(code, 1) + u" (" + name + u")\r\nAddress: " +
           AddrToHex(address) + u" (" + AddrToHex(address - module) + u")";
}

} // namespace

// --- the OS reader -----------------------------------------------------------------------

TEST(OSReader, EveryCodeGivesItsTextNameAndModuleBlock)
{
    const struct {
        Cardinal code;
        const Char* text;
        const Char* name;
    } cases[] = {
        {0x40000005, u"A virtual DOS machine (VDM) is loading, unloading, or moving an MS-DOS or Win16 program segment image.",
         u"STATUS_SEGMENT_NOTIFICATION"},
        {0x40010005, u"Debugger got control C.", u"DBG_CONTROL_C"},
        {0x40010006, u"Debugger printered exception.", u"DBG_PRINTEXCEPTION_C"},
        {0x40010007, u"Debugger recevice RIP exception.", u"DBG_RIPEVENT"},
        {0x40010008, u"Debugger received control break.", u"DBG_CONTROL_BREAK"},
        {0x40010009, u"Debugger command exception.", u"DBG_COMMAND_EXCEPTION"},
        {0x80000001, u"A page of memory that marks the end of a data structure, such as a stack or an array, has been accessed.",
         u"EXCEPTION_GUARD_PAGE"},
        {0x80000002, u"A datatype misalignment was detected in a load or store instruction.",
         u"EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003, u"A breakpoint has been reached.", u"EXCEPTION_BREAKPOINT"},
        {0x80000004, u"A single step or trace operation has just been completed.", u"EXCEPTION_SINGLE_STEP"},
        {0xC0000006, u"The system is unable to load the memory page.", u"EXCEPTION_IN_PAGE_ERROR"},
        {0xC0000008, u"The thread used a handle to a kernel object that was invalid.", u"EXCEPTION_INVALID_HANDLE"},
        {0xC0000017, u"Out of memory.", u"STATUS_NO_MEMORY"},
        {0xC000001D, u"Privileged instruction", u"EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000025, u"Cannot continue from this exception.", u"EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC0000026, u"An exception handler returns an invalid disposition to the exception dispatcher.",
         u"EXCEPTION_INVALID_DISPOSITION"},
        {0xC000008C, u"Range check error", u"EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008D, u"Floating point underflow", u"EXCEPTION_FLT_DENORMAL_OPERAND"},
        {0xC000008E, u"Floating point division by zero", u"EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC000008F, u"Invalid floating point operation", u"EXCEPTION_FLT_INEXACT_RESULT"},
        {0xC0000090, u"Invalid floating point operation", u"EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000091, u"Floating point overflow", u"EXCEPTION_FLT_OVERFLOW"},
        {0xC0000092, u"Invalid floating point operation", u"EXCEPTION_FLT_STACK_CHECK"},
        {0xC0000093, u"Floating point underflow", u"EXCEPTION_FLT_UNDERFLOW"},
        {0xC0000094, u"Division by zero", u"EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xC0000095, u"Integer overflow", u"EXCEPTION_INT_OVERFLOW"},
        {0xC0000096, u"Privileged instruction", u"EXCEPTION_PRIV_INSTRUCTION"},
        {0xC00000FD, u"Stack overflow", u"EXCEPTION_STACK_OVERFLOW"},
        {0xC000013A, u"Control-C hit", u"STATUS_CONTROL_C_EXIT"},
        {0xC0000420, u"Assertion violation.", u"EXCEPTION_ASSERTION_FAILURE"},
        {0x12345678, u"External exception 12345678", u"?"},
    };
    const NativeUInt address = ExeAddress();
    const NativeUInt module = ExeModule();
    ASSERT_NE(module, 0u);
    TExceptionReaderClass os = TDefaultExceptionInfoReader::StaticClass();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto reader = os->CheckAndCreate(OSRecord(c.code, address));
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->GetExceptionType(), u"EExternalException");
        EXPECT_EQ(reader->GetExceptionAddress(), address);
        EXPECT_EQ(reader->GetExceptionMessage(), c.text + ModuleBlock(c.code, c.name, address, module, ExeName()));
    }
}

TEST(OSReader, AddressOutsideModulesAndObjectForm)
{
    std::vector<Byte> heap(16);
    const auto address = reinterpret_cast<NativeUInt>(heap.data());
    ASSERT_EQ(FindModuleByAddress(address), nullptr);
    TExceptionReaderClass os = TDefaultExceptionInfoReader::StaticClass();
    // No module: the executable is named and the address is its own offset.
    auto reader = os->CheckAndCreate(OSRecord(0xC0000094, address));
    EXPECT_EQ(reader->GetExceptionMessage(),
              u"Division by zero" + ModuleBlock(0xC0000094, u"EXCEPTION_INT_DIVIDE_BY_ZERO", address, 0, ExeName()));

    // Made from an object and an address: no record, no module block.
    auto fromObject = os->CheckAndCreate(0x1234, 0xABCDEF, nullptr);
    EXPECT_EQ(fromObject->GetExceptionMessage(), u"External exception $00001234 at address 00ABCDEF");
    EXPECT_EQ(fromObject->GetExceptionAddress(), 0xABCDEFu);
    EXPECT_EQ(fromObject->GetExceptionObject(), 0x1234u);
    EXPECT_FALSE(os->Native(0x1234));
    EXPECT_FALSE(os->Software(0x1234));
    EXPECT_TRUE(os->Default());
}

TEST(OSReader, AccessViolationKinds)
{
    const NativeUInt address = ExeAddress();
    const String where = u"Access violation at address " + AddrToHex(address) + u" in module '" + ExeName() + u"'. ";
    const struct {
        NativeUInt kind;
        const Char* operation;
    } cases[] = {{AV_READ, u"Read"}, {AV_WRITE, u"Write"}, {AV_EXECUTE, u"Execute"}};
    for (const auto& c : cases) {
        TExceptionRecord rec = OSRecord(0xC0000005, address);
        rec.NumberParameters = 2;
        rec.ExceptionInformation[0] = c.kind;
        rec.ExceptionInformation[1] = 0x10;
        auto reader = TDefaultExceptionInfoReader::StaticClass()->CheckAndCreate(rec);
        EXPECT_EQ(reader->GetExceptionMessage(),
                  where + c.operation + u" of address 00000010" +
                      ModuleBlock(0xC0000005, u"EXCEPTION_ACCESS_VIOLATION", address, ExeModule(), ExeName()));
    }
}

// --- real faults ---------------------------------------------------------------------------

namespace {

// A page nobody may touch, for the duration of a test.
struct NoAccessPage {
    NoAccessPage() { Page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }
    ~NoAccessPage() { ::munmap(Page, 4096); }
    void* Page;
};

__attribute__((noinline)) void ReadFrom(volatile int* p) { (void)*p; }
__attribute__((noinline)) void WriteTo(volatile int* p) { *p = 1; }

// Runs routine in a new thread under the fault guard.
bool FaultInThread(void (*routine)(void*), void* arg, TExceptionRecord& rec)
{
    bool faulted = false;
    std::thread t([&] { faulted = SignalGuard([&] { routine(arg); }, rec); });
    t.join();
    return faulted;
}

} // namespace

TEST(ReaderSignals, RealAccessViolationsReadAsTheyHappened)
{
    ReadersStarted started;
    NoAccessPage page;
    ASSERT_NE(page.Page, MAP_FAILED);
    const auto data = reinterpret_cast<NativeUInt>(page.Page);
    const struct {
        void (*routine)(void*);
        const Char* operation;
        NativeUInt kind;
    } cases[] = {
        {[](void* p) { ReadFrom(static_cast<volatile int*>(p)); }, u"Read", AV_READ},
        {[](void* p) { WriteTo(static_cast<volatile int*>(p)); }, u"Write", AV_WRITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        TExceptionRecord rec;
        ASSERT_TRUE(FaultInThread(c.routine, page.Page, rec));
        EXPECT_EQ(rec.ExceptionCode, 0xC0000005u);
        EXPECT_EQ(rec.ExceptionInformation[0], c.kind);
        EXPECT_EQ(rec.ExceptionInformation[1], data);
        auto reader = GetExceptionReaderForRecord(rec);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->ClassType(), TDefaultExceptionInfoReader::StaticClass());
        String expected = u"Access violation at address " + AddrToHex(rec.ExceptionAddress) + u" in module '" +
                          ExeName() + u"'. " + c.operation + u" of address " + AddrToHex(data) + u"\r\n";
        EXPECT_EQ(reader->GetExceptionMessage().substr(0, expected.size()), expected);
    }
}

TEST(ReaderSignals, FaultOutsideCommittedMemoryGivesTheShortForm)
{
    ReadersStarted started;
    NoAccessPage page;
    ASSERT_NE(page.Page, MAP_FAILED);
    TExceptionRecord rec;
    // Jumping into the page faults with the instruction address there.
    ASSERT_TRUE(FaultInThread([](void* p) { reinterpret_cast<void (*)()>(p)(); }, page.Page, rec));
    const auto at = reinterpret_cast<NativeUInt>(page.Page);
    EXPECT_EQ(rec.ExceptionAddress, at);
    EXPECT_EQ(rec.ExceptionInformation[0], AV_EXECUTE);
    auto reader = GetExceptionReaderForRecord(rec);
    String expected = u"Access violation at address " + AddrToHex(at) + u". Execute of address " + AddrToHex(at) +
                      ModuleBlock(0xC0000005, u"EXCEPTION_ACCESS_VIOLATION", at, 0, ExeName());
    EXPECT_EQ(reader->GetExceptionMessage(), expected);
}

namespace {

// Deep enough to overflow any test thread's stack long before the end.
volatile int g_recursionLimit = 1 << 30;

__attribute__((noinline)) int Recurse(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_recursionLimit) return frame[0];
    return Recurse(depth + 1) + frame[0];
}

} // namespace

TEST(ReaderSignals, StackOverflowIsCaughtOnTheAlternateStack)
{
    // A small stack, so that the overflow comes quickly.
    TExceptionRecord rec;
    bool faulted = false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    struct Args {
        TExceptionRecord* rec;
        bool* faulted;
    } args{&rec, &faulted};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* a = static_cast<Args*>(p);
                      *a->faulted = SignalGuard([] { Recurse(0); }, *a->rec);
                      return nullptr;
                  },
                  &args),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_TRUE(faulted);
    EXPECT_EQ(rec.ExceptionCode, 0xC00000FDu);
    EXPECT_EQ(TDefaultExceptionInfoReader::StaticClass()->CheckAndCreate(rec)->GetExceptionMessage().substr(0, 14),
              u"Stack overflow");
}

TEST(ReaderSignals, ArithmeticAndTrapSignalsGiveTheirCodes)
{
    TExceptionRecord rec;
    ASSERT_TRUE(FaultInThread(
        // In assembly: the sanitizer would report a division written in C++.
        [](void*) { asm volatile("xorl %%ecx, %%ecx\n\tmovl $10, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx"); },
        nullptr, rec));
    EXPECT_EQ(rec.ExceptionCode, 0xC0000094u);
    ASSERT_TRUE(FaultInThread([](void*) { __builtin_trap(); }, nullptr, rec));
    EXPECT_EQ(rec.ExceptionCode, 0xC000001Du); // ud2
    ASSERT_TRUE(FaultInThread([](void*) { asm volatile("int3"); }, nullptr, rec));
    EXPECT_EQ(rec.ExceptionCode, 0x80000003u);
    EXPECT_FALSE(FaultInThread([](void*) {}, nullptr, rec));
}

// --- language objects -----------------------------------------------------------------------

TEST(LanguageReaders, EachGenerationReadsItsObjects)
{
    ReadersStarted started;
    ObjectArena arena;
    std::vector<Byte> heap(16);
    const auto raise = reinterpret_cast<NativeUInt>(heap.data()) + 5; // outside every module

    NativeUInt unicode = arena.AddObject(arena.AddExceptionClass(17, "EConvertError"),
                                         arena.AddUtf16(u"Bad value \u00E9"), 77, 0xFEED);
    auto reader = GetExceptionReaderForRecord(LanguageRecord(0x0EEDFADE, raise, unicode));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->ClassType(), TExceptionInfoUnicode::StaticClass());
    EXPECT_EQ(reader->GetExceptionType(), u"EConvertError");
    EXPECT_EQ(reader->GetExceptionMessage(), u"Bad value \u00E9");
    EXPECT_EQ(reader->GetHelpContext(), 77);
    EXPECT_EQ(reader->GetExceptionMark(), 0xFEEDu);
    EXPECT_EQ(reader->GetExceptionAddress(), raise - 5);
    EXPECT_TRUE(reader->ClassType()->Native(unicode));
    EXPECT_TRUE(reader->ClassType()->Software(unicode));

    NativeUInt ansi = arena.AddObject(arena.AddExceptionClass(11, "EOldError"), arena.AddAnsi("old text"), 3, 0xFEED);
    reader = GetExceptionReaderForRecord(LanguageRecord(0x0EEDFAE5, raise, ansi));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->ClassType(), TExceptionInfoANSI::StaticClass());
    EXPECT_EQ(reader->GetExceptionType(), u"EOldError");
    EXPECT_EQ(reader->GetExceptionMessage(), u"old text");
    EXPECT_EQ(reader->GetHelpContext(), 3);
    EXPECT_EQ(reader->GetExceptionMark(), 0u); // only the newest generation has one
    EXPECT_FALSE(reader->ClassType()->Native(ansi));

    NativeUInt legacy = arena.AddObject(arena.AddExceptionClass(2, "EAncient"), arena.AddAnsi("ancient"), 0, 0);
    reader = GetExceptionReaderForRecord(LanguageRecord(0x0EEDFACE, 0, legacy));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->ClassType(), TExceptionInfoLegacy::StaticClass());
    EXPECT_EQ(reader->GetExceptionType(), u"EAncient");
    EXPECT_EQ(reader->GetExceptionMessage(), u"ancient");
    EXPECT_EQ(reader->GetExceptionAddress(), 0u); // a zero raise address stays zero
    EXPECT_EQ(static_cast<TLanguageExceptionReader*>(reader.get())->GetVersion(), 2);

    // A generation read with the wrong code, or too few slots, is not taken.
    reader = GetExceptionReaderForRecord(LanguageRecord(0x0EEDFACE, raise, unicode));
    EXPECT_EQ(reader->ClassType(), TDefaultExceptionInfoReader::StaticClass());
    TExceptionRecord shortRec = LanguageRecord(0x0EEDFADE, raise, unicode);
    shortRec.NumberParameters = 1;
    EXPECT_EQ(GetExceptionReaderForRecord(shortRec)->ClassType(), TDefaultExceptionInfoReader::StaticClass());
}

TEST(LanguageReaders, ExitMarkerExternalWrappersAndDamagedObjects)
{
    ReadersStarted started;
    ObjectArena arena;
    std::vector<Byte> heap(16);
    const auto raise = reinterpret_cast<NativeUInt>(heap.data()) + 5;

    NativeUInt exitMarker = arena.AddObject(arena.AddExceptionClass(17, "_TExitDllException"), 42, 9, 0xFEED);
    auto reader = GetExceptionReaderForRecord(LanguageRecord(0x0EEDFADE, raise, exitMarker));
    ASSERT_EQ(reader->ClassType(), TExceptionInfoUnicode::StaticClass());
    EXPECT_EQ(reader->GetExceptionMessage(), u"_TExitDllException, ExitCode: 42");
    EXPECT_EQ(reader->GetHelpContext(), 0);
    EXPECT_EQ(reader->GetExceptionMark(), 0u);
    EXPECT_FALSE(reader->ClassType()->Native(exitMarker));

    // An object wrapping an OS exception goes to the OS reader.
    NativeUInt tobject = arena.AddClass(17, "TObject", 0);
    NativeUInt exception = arena.AddClass(17, "Exception", tobject);
    NativeUInt external = arena.AddClass(17, "EExternal", exception);
    NativeUInt wrapper = arena.AddClass(17, "EExternalException", external);
    NativeUInt wrapped = arena.AddObject(wrapper, arena.AddUtf16(u"x"), 0, 0);
    reader = GetExceptionReaderForRecord(LanguageRecord(0x0EEDFADE, raise, wrapped));
    EXPECT_EQ(reader->ClassType(), TDefaultExceptionInfoReader::StaticClass());
    EXPECT_EQ(reader->GetExceptionType(), u"EExternalException");
    EXPECT_EQ(reader->GetExceptionMessage(),
              u"External exception EEDFADE" + ModuleBlock(0x0EEDFADE, u"?", raise, 0, ExeName()));
    // A hardware fault class is not a software exception.
    NativeUInt av = arena.AddObject(arena.AddClass(17, "EAccessViolation", external), arena.AddUtf16(u"av"), 0, 0);
    EXPECT_FALSE(TExceptionInfoUnicode::StaticClass()->Software(av));

    // A class chain that never reaches TObject fails the validity test.
    NativeUInt orphan = arena.AddObject(arena.AddClass(17, "EOrphan", 0), arena.AddUtf16(u"x"), 0, 0);
    EXPECT_EQ(GetExceptionReaderForRecord(LanguageRecord(0x0EEDFADE, raise, orphan))->ClassType(),
              TDefaultExceptionInfoReader::StaticClass());
    // Guarded mode refuses an object whose first word cannot be read.
    SetExceptionReadingMode(1);
    NoAccessPage page;
    auto unreadable = reinterpret_cast<NativeUInt>(page.Page);
    EXPECT_EQ(TExceptionInfoUnicode::StaticClass()->CheckAndCreate(unreadable, raise, nullptr), nullptr);
    NativeUInt good = arena.AddObject(arena.AddExceptionClass(17, "EGood"), arena.AddUtf16(u"g"), 0, 0);
    EXPECT_NE(TExceptionInfoUnicode::StaticClass()->CheckAndCreate(good, raise, nullptr), nullptr);
}

// Each refused row's report reads its exception's message: a page's part
// at a time, not a character at a time, so that a long message costs a few
// more reads than a short one. A message that runs into memory that cannot
// be read ends where the readable page does, in either character width.
TEST(LanguageReaders, MessagesAreReadByPagePartsAndEndWhereReadableMemoryDoes)
{
    ReadersStarted started;
    ObjectArena arena;
    std::vector<Byte> heap(16);
    const auto raise = reinterpret_cast<NativeUInt>(heap.data()) + 5;
    const NativeUInt unicodeClass = arena.AddExceptionClass(17, "ELongError");
    const NativeUInt ansiClass = arena.AddExceptionClass(11, "EOldLongError");
    auto read = [&](NativeUInt cls, Cardinal code, NativeUInt message, unsigned& reads) {
        const NativeUInt object = arena.AddObject(cls, message, 0, 0);
        const unsigned before = ProcessMemoryReadCalls();
        auto reader = GetExceptionReaderForRecord(LanguageRecord(code, raise, object));
        const String text = reader ? reader->GetExceptionMessage() : String(u"no reader");
        reads = ProcessMemoryReadCalls() - before;
        return text;
    };
    struct Widths {
        NativeUInt Class;
        Cardinal Code;
        NativeUInt Short, Long;
    };
    const Widths widths[] = {
        {unicodeClass, 0x0EEDFADE, arena.AddUtf16(u"m"), arena.AddUtf16(String(600, u'm'))},
        {ansiClass, 0x0EEDFAE5, arena.AddAnsi("m"), arena.AddAnsi(std::string(600, 'm'))},
    };
    unsigned shortReads = 0, longReads = 0;
    for (const Widths& w : widths) {
        EXPECT_EQ(read(w.Class, w.Code, w.Short, shortReads), u"m");
        EXPECT_EQ(read(w.Class, w.Code, w.Long, longReads), String(600, u'm'));
        EXPECT_LE(longReads, shortReads + 4) << w.Code;
    }

    // Texts without their terminator at the end of a page; the next page
    // cannot be read.
    const std::size_t page = GetPageSize();
    auto* pages = static_cast<Byte*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ::mprotect(pages + page, page, PROT_NONE);
    const String wide = u"wide end";
    std::memcpy(pages + page - wide.size() * 2, wide.data(), wide.size() * 2);
    EXPECT_EQ(read(unicodeClass, 0x0EEDFADE, reinterpret_cast<NativeUInt>(pages + page - wide.size() * 2), longReads),
              wide);
    const std::string narrow = "narrow end";
    std::memcpy(pages + page - narrow.size(), narrow.data(), narrow.size());
    EXPECT_EQ(read(ansiClass, 0x0EEDFAE5, reinterpret_cast<NativeUInt>(pages + page - narrow.size()), longReads),
              u"narrow end");
    ::munmap(pages, 2 * page);
}

TEST(LanguageReaders, ModuleCacheIsUsedAndKeptFromTheOSReader)
{
    ReadersStarted started;
    ObjectArena arena;
    TPallixModuleInfo* module = GetModulesList()->ModuleInfoByAddr(ExeAddress());
    ASSERT_NE(module, nullptr);
    module->ClassReader = nullptr;
    module->ObjectModelVersion = 0;

    NativeUInt obj = arena.AddObject(arena.AddExceptionClass(17, "EFirst"), arena.AddUtf16(u"first"), 0, 0);
    auto reader = GetExceptionReaderForRecord(LanguageRecord(0x0EEDFADE, ExeAddress(), obj));
    EXPECT_EQ(reader->ClassType(), TExceptionInfoUnicode::StaticClass());
    EXPECT_EQ(module->ClassReader, TExceptionInfoUnicode::StaticClass());
    EXPECT_EQ(module->ObjectModelVersion, 17);

    // An OS fault in the same module: the cached class refuses, the walk
    // ends at the OS reader, and the cache stays.
    reader = GetExceptionReaderForRecord(OSRecord(0xC0000094, ExeAddress()));
    EXPECT_EQ(reader->ClassType(), TDefaultExceptionInfoReader::StaticClass());
    EXPECT_EQ(module->ClassReader, TExceptionInfoUnicode::StaticClass());

    // With the registry emptied, only the cached class can answer.
    ClearExceptionReaders();
    EXPECT_EQ(GetExceptionReaderForRecord(OSRecord(0xC0000094, 0x10)), nullptr);
    RegisterExceptionReader(TDefaultExceptionInfoReader::StaticClass());
    reader = GetExceptionReaderForObject(obj, ExeAddress());
    EXPECT_EQ(reader->ClassType(), TExceptionInfoUnicode::StaticClass());
    EXPECT_EQ(reader->GetExceptionMessage(), u"first");
    module->ClassReader = nullptr;
}

// --- records and the run time's own exceptions ------------------------------------------------

TEST(ExceptionData, RunTimeExceptionsAreReadAsLanguageObjects)
{
    ReadersStarted started;
    EConvertError error(u"'abc' is not a valid integer value");
    error.SetHelpContext(12);
    EConvertError copy = error; // the header follows the copy's own message
    NativeUInt object = PrepareLanguageObject(copy);
    auto reader = GetExceptionReaderForObject(object, ExeAddress() + 5);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->ClassType(), TExceptionInfoUnicode::StaticClass());
    EXPECT_EQ(reader->GetExceptionType(), u"EConvertError");
    EXPECT_EQ(reader->GetExceptionMessage(), u"'abc' is not a valid integer value");
    EXPECT_EQ(reader->GetHelpContext(), 12);
    EXPECT_EQ(reader->GetExceptionAddress(), ExeAddress());

    TExceptionData data;
    reader->CopyTo(data);
    EXPECT_TRUE(data.ExceptionNative);
    EXPECT_TRUE(data.ExceptionSoftware);
    EXPECT_TRUE(ExceptionDataIsClass(data, u"econverterror"));
    EXPECT_TRUE(ExceptionDataIsClass(data, u"Exception")); // by the class chain
    EXPECT_FALSE(ExceptionDataIsClass(data, u"EAbort"));
    auto clone = reader->Clone();
    EXPECT_EQ(clone->ClassType(), reader->ClassType());
    EXPECT_EQ(clone->GetExceptionMessage(), reader->GetExceptionMessage());

    TContextRecord context;
    context.Raw[0] = 0x5A;
    FillExceptionDataFromObject(ExeAddress(), error, &context, data);
    EXPECT_EQ(data.ExceptionType, u"EConvertError");
    EXPECT_EQ(data.ExceptionMessage, error.GetMessage());
    EXPECT_EQ(data.HelpContext, 12);
    EXPECT_EQ(data.ExceptionModule, ExeModule());
    EXPECT_EQ(ExtractFileName(data.ExceptionModuleName), ExeName());
    EXPECT_EQ(data.ExceptionThreadID, GetCurrentThreadId());
    EXPECT_EQ(data.ExceptionContext.Raw[0], 0x5A);
    EXPECT_TRUE(data._SkipCallStack);
    EXPECT_EQ(data.ExceptionReaderClass, nullptr);
    EXPECT_EQ(data.ExceptionRecord.ExceptionCode, 0u);
    EXPECT_TRUE(ExceptionDataIsClass(data, u"EConvertERROR"));
    EXPECT_FALSE(ExceptionDataIsClass(data, u"Exception")); // no reader to ask
}

TEST(ExceptionData, EmptyRegistryGivesNoReader)
{
    ClearExceptionReaders();
    EXPECT_EQ(GetExceptionReaderForRecord(OSRecord(0xC0000094, 0x10)), nullptr);
    EXPECT_EQ(GetExceptionReaderForObject(0x10, 0x20), nullptr);
}
