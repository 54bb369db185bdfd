// The exception readers, their registry and the exception record helpers.
//
// Objects are read word by word through the process's memory view, whose
// reads never fault: a damaged object yields zeros or a refusal, never a
// second fault inside the logger. Word N of an object lies N pointer widths
// from its start; the help context is an i32 in the low half of word 2.
#include "pallixlog/EExceptionReaders.h"

#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/ESysDLLs.h"
#include "pallixlog/ETypes.h"
#include "rtl/CodePages.h"
#include "rtl/HoldOff.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/CodeView.h"
#include "windows/ProcessModules.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace {

constexpr NativeUInt kWord = sizeof(NativeUInt);
// Longest message read from an object; a text without its terminator in
// readable memory ends at the first unreadable character.
constexpr std::size_t kMaxMessage = 64 * 1024;

NativeUInt ReadersReadWord(NativeUInt object, unsigned index)
{
    NativeUInt value = 0;
    if (object == 0 || !ProcessCodeView().Read(object + index * kWord, &value, kWord)) return 0;
    return value;
}

Integer ReadI32(NativeUInt object, unsigned index)
{
    Integer value = 0;
    if (object == 0 || !ProcessCodeView().Read(object + index * kWord, &value, sizeof value)) return 0;
    return value;
}

// Characters up to the terminator, the first unreadable one or the longest
// message. Read a page's part at a time rather than a character at a time:
// a page is readable as a whole or not at all, so a part that cannot be
// read starts with a character that cannot.
template <class TChar>
std::basic_string<TChar> ReadTerminated(NativeUInt address)
{
    std::basic_string<TChar> text;
    const NativeUInt page = GetPageSize();
    constexpr std::size_t kPart = 256;
    TChar part[kPart];
    while (address != 0 && text.size() < kMaxMessage) {
        const NativeUInt toPageEnd = page - (address & (page - 1));
        // A character across the page's end is read alone.
        std::size_t count = std::max<std::size_t>(1, std::min<NativeUInt>(toPageEnd / sizeof(TChar), kPart));
        count = std::min(count, kMaxMessage - text.size());
        if (!ProcessCodeView().Read(address, part, count * sizeof(TChar))) break;
        const TChar* end = std::find(part, part + count, TChar(0));
        text.append(part, static_cast<std::size_t>(end - part));
        if (end != part + count) break;
        address += count * sizeof(TChar);
    }
    return text;
}

String ReadUTF16Text(NativeUInt address) { return ReadTerminated<Char>(address); }

String ReadAnsiText(NativeUInt address) { return AnsiToString(ReadTerminated<char>(address)); }

// The module holding an address: the one place the readers ask, so that
// the look-up can move with the modules list.
NativeUInt ModuleOfAddress(NativeUInt address)
{
    return reinterpret_cast<NativeUInt>(FindModuleByAddress(address));
}

// The shared list's record of that module, nil when there is none or the
// list may no longer be created.
TPallixModuleInfo* ModuleRecordOf(NativeUInt address)
{
    NativeUInt module = ModuleOfAddress(address);
    if (module == 0) return nullptr;
    TPallixModulesListEx* list = GetModulesList();
    return list ? list->ModuleInfoByHandle(module) : nullptr;
}

String ModuleFileNameOrExe(NativeUInt module)
{
    String name = module ? GetModuleFileNameStr(reinterpret_cast<HMODULE>(module)) : String();
    return name.empty() ? GetModuleFileName() : name;
}

std::atomic<Integer> g_readingMode{0};

NativeUInt ObjectClass(NativeUInt object)
{
    if (object == 0) return 0;
    if (g_readingMode.load() == 1 && !IsReadableMemory(reinterpret_cast<const void*>(object), kWord)) return 0;
    return GetClassTypeRaw(object);
}

bool IsExternalExceptionClass(NativeUInt cls, Integer layout)
{
    if (g_readingMode.load() == 1) return InheritsFromClassName(cls, u"EExternalException");
    return InheritsFromEExternalException(cls, layout);
}

// --- the language readers' class operations --------------------------------------------

// What tells the three generations apart.
struct TLanguageTraits {
    Cardinal FirstCode, LastCode;
    Cardinal MinParameters;
    Integer MinLayout, MaxLayout;
};

class TLanguageMetaBase : public TExceptionReaderMeta {
public:
    explicit TLanguageMetaBase(TLanguageTraits traits) : FTraits(traits) {}

    std::unique_ptr<TExceptionReader> CheckAndCreate(const TExceptionRecord& rec) const override
    {
        if (rec.ExceptionCode < FTraits.FirstCode || rec.ExceptionCode > FTraits.LastCode) return nullptr;
        if (rec.NumberParameters < FTraits.MinParameters) return nullptr;
        return CheckAndCreate(rec.ExceptionInformation[1], rec.ExceptionInformation[0], &rec);
    }

    std::unique_ptr<TExceptionReader> CheckAndCreate(NativeUInt object, NativeUInt address,
                                                     const TExceptionRecord* rec) const override
    {
        NativeUInt cls = ObjectClass(object);
        if (cls == 0) return nullptr;
        Integer layout = DetectVMTVersion(cls);
        if (layout < FTraits.MinLayout || layout > FTraits.MaxLayout) return nullptr;
        TPallixModuleInfo* module = ModuleRecordOf(address);
        if (!module || module->ObjectModelVersion != layout) {
            if (!IsValidObjectSafe(object)) return nullptr;
            if (module) module->ObjectModelVersion = layout;
        }
        if (IsExternalExceptionClass(cls, layout)) return nullptr;
        return rec ? Make(*rec) : Make(object, address);
    }

    bool IsChildClass(NativeUInt object, const String& parentClassName) const override
    {
        NativeUInt cls = ObjectClass(object);
        if (cls == 0 || parentClassName.empty()) return false;
        Integer layout = DetectVMTVersion(cls);
        for (int depth = 0; cls != 0 && depth < 256; ++depth) {
            String name = GetClassNameByLayout(cls, layout);
            if (name.empty()) return false;
            if (SameText(name, parentClassName)) return true;
            cls = GetVMTParentByLayout(cls, layout);
        }
        return false;
    }

    bool Software(NativeUInt object) const override
    {
        NativeUInt cls = ObjectClass(object);
        return cls != 0 && !InheritsFromEExternal(cls, DetectVMTVersion(cls));
    }

protected:
    virtual std::unique_ptr<TExceptionReader> Make(const TExceptionRecord& rec) const = 0;
    virtual std::unique_ptr<TExceptionReader> Make(NativeUInt object, NativeUInt address) const = 0;

    TLanguageTraits FTraits;
};

} // namespace

// --- the reader base ---------------------------------------------------------------------

String TExceptionReader::ClassName() const { return u"TExceptionReader"; }

void TExceptionReader::Assign(const TPersistent* source)
{
    if (auto* other = dynamic_cast<const TExceptionReader*>(source)) {
        FExceptionRecord = other->FExceptionRecord;
        FExceptionObject = other->FExceptionObject;
        FExceptionAddress = other->FExceptionAddress;
        FExceptionType = other->FExceptionType;
        FExceptionMessage = other->FExceptionMessage;
        FExceptionMark = other->FExceptionMark;
        FHelpContext = other->FHelpContext;
        return;
    }
    TPersistent::Assign(source);
}

std::unique_ptr<TExceptionReader> TExceptionReader::Clone() const
{
    std::unique_ptr<TExceptionReader> copy = ClassType()->NewEmpty();
    copy->Assign(this);
    return copy;
}

void TExceptionReader::CopyTo(TExceptionData& data) const
{
    TExceptionReaderClass cls = ClassType();
    data.ExceptionReaderClass = cls;
    if (data.ExceptionAddress == 0) data.ExceptionAddress = FExceptionAddress;
    data.ExceptionType = FExceptionType;
    data.ExceptionMessage = FExceptionMessage;
    data.ExceptionObject = FExceptionObject;
    data.ExceptionMark = FExceptionMark;
    data.HelpContext = FHelpContext;
    data.ExceptionNative = cls->Native(FExceptionObject);
    data.ExceptionSoftware = cls->Software(FExceptionObject);
}

template <class T>
std::unique_ptr<TExceptionReader> TExceptionReader::MakeFromObject(NativeUInt object, NativeUInt address)
{
    std::unique_ptr<TExceptionReader> reader(new T());
    reader->FExceptionObject = object;
    reader->FExceptionAddress = address;
    reader->ReadInfo();
    reader->AfterRead();
    return reader;
}

template <class T>
std::unique_ptr<TExceptionReader> TExceptionReader::MakeFromRecord(const TExceptionRecord& rec)
{
    std::unique_ptr<TExceptionReader> reader(new T());
    reader->InitFromRecord(rec);
    reader->ReadInfo();
    reader->AfterRead();
    return reader;
}

namespace {
// Gives the metas access to the protected builders of one reader class.
template <class T>
struct TReaderBuilder : TExceptionReader {
    static std::unique_ptr<TExceptionReader> FromRecord(const TExceptionRecord& rec) { return MakeFromRecord<T>(rec); }
    static std::unique_ptr<TExceptionReader> FromObject(NativeUInt object, NativeUInt address)
    {
        return MakeFromObject<T>(object, address);
    }
};

} // namespace

bool TExceptionReaderMeta::IsChildClass(NativeUInt, const String&) const { return false; }
bool TExceptionReaderMeta::Native(NativeUInt) const { return false; }
bool TExceptionReaderMeta::Software(NativeUInt) const { return false; }

// --- the OS reader --------------------------------------------------------------------------

namespace {

struct TCodeText {
    Cardinal Code;
    const Char* Message; // nullptr: the access-violation text
    const Char* Name;
};

// In code order; the texts are the system's own, misspellings included,
// because reports and bug identifiers have always carried them so.
const TCodeText kCodeTexts[] = {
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
    {0xC0000005, nullptr, u"EXCEPTION_ACCESS_VIOLATION"},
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
};

const TCodeText* FindCode(Cardinal code)
{
    for (const TCodeText& e : kCodeTexts)
        if (e.Code == code) return &e;
    return nullptr;
}

String HexCode(Cardinal code) { return IntToHex(code, 1); }

String AccessViolationText(const TExceptionRecord& rec)
{
    // Slot 0 tells the access: 0 a read, 1 a write, 8 an instruction fetch
    // (a fetch from non-executable memory is not a write).
    NativeUInt kind = rec.ExceptionInformation[0];
    const Char* operation = kind == AV_EXECUTE ? u"Execute" : kind != AV_READ ? u"Write" : u"Read";
    NativeUInt address = rec.ExceptionAddress;
    TMemoryBasicInformation info{};
    String module;
    if (ProcessCodeView().Query(address, info) && info.State == MEM_COMMIT) {
        NativeUInt handle = ModuleOfAddress(address);
        if (handle) module = ExtractFileName(GetModuleFileNameStr(reinterpret_cast<HMODULE>(handle)));
    }
    if (!module.empty())
        return u"Access violation at address " + AddrToHex(address) + u" in module '" + module + u"'. " + operation +
               u" of address " + AddrToHex(rec.ExceptionInformation[1]);
    return u"Access violation at address " + AddrToHex(address) + u". " + operation + u" of address " +
           AddrToHex(rec.ExceptionInformation[1]);
}

} // namespace

class TDefaultReaderMeta : public TExceptionReaderMeta {
public:
    String ClassName() const override { return u"TDefaultExceptionInfoReader"; }
    std::unique_ptr<TExceptionReader> CheckAndCreate(const TExceptionRecord& rec) const override
    {
        return TReaderBuilder<TDefaultExceptionInfoReader>::FromRecord(rec);
    }
    std::unique_ptr<TExceptionReader> CheckAndCreate(NativeUInt object, NativeUInt address,
                                                     const TExceptionRecord* rec) const override
    {
        return rec ? TReaderBuilder<TDefaultExceptionInfoReader>::FromRecord(*rec)
                   : TReaderBuilder<TDefaultExceptionInfoReader>::FromObject(object, address);
    }
    bool Default() const override { return true; }
    std::unique_ptr<TExceptionReader> NewEmpty() const override
    {
        return std::unique_ptr<TExceptionReader>(new TDefaultExceptionInfoReader());
    }
};

TExceptionReaderClass TDefaultExceptionInfoReader::StaticClass()
{
    static const TDefaultReaderMeta meta;
    return &meta;
}

void TDefaultExceptionInfoReader::ReadInfo()
{
    FExceptionType = u"EExternalException";
    const Cardinal code = FExceptionRecord.ExceptionCode;
    if (code == 0) {
        // Made from an object and an address: there is no record, so the
        // address given stays (the record's would be nil).
        FExceptionMessage = u"External exception $" + AddrToHex(FExceptionObject) + u" at address " +
                            AddrToHex(FExceptionAddress);
        return;
    }
    FExceptionAddress = FExceptionRecord.ExceptionAddress;
    const TCodeText* entry = FindCode(code);
    String message = !entry                 ? u"External exception " + HexCode(code)
                     : entry->Message == nullptr ? AccessViolationText(FExceptionRecord)
                                                 : String(entry->Message);
    NativeUInt module = ModuleOfAddress(FExceptionAddress);
    FExceptionMessage = message + u"\r\n\r\nModule: " + ExtractFileName(ModuleFileNameOrExe(module)) +
                        u"\r\nCode: " + HexCode(code) + u" (" + (entry ? entry->Name : u"?") + u")\r\nAddress: " +
                        AddrToHex(FExceptionAddress) + u" (" + AddrToHex(FExceptionAddress - module) + u")";
}

// --- the language readers ---------------------------------------------------------------------

void TLanguageExceptionReader::Assign(const TPersistent* source)
{
    TExceptionReader::Assign(source);
    if (auto* other = dynamic_cast<const TLanguageExceptionReader*>(source)) FVersion = other->FVersion;
}

void TLanguageExceptionReader::InitFromRecord(const TExceptionRecord& rec)
{
    FExceptionRecord = rec;
    FExceptionAddress = rec.ExceptionInformation[0];
    FExceptionObject = rec.ExceptionInformation[1];
}

void TLanguageExceptionReader::ReadCommon()
{
    // The raise address points behind the 5-byte call that raised it.
    if (FExceptionAddress != 0) FExceptionAddress -= 5;
}

void TExceptionInfoLegacy::ReadInfo()
{
    ReadCommon();
    if (FExceptionObject == 0) return;
    FExceptionMessage = ReadAnsiText(ReadersReadWord(FExceptionObject, 1));
    FHelpContext = ReadI32(FExceptionObject, 2);
    FVersion = 2;
    FExceptionType = GetClassNameByLayout(GetClassTypeRaw(FExceptionObject), 2);
}

void TExceptionInfoANSI::ReadInfo()
{
    ReadCommon();
    if (FExceptionObject == 0) return;
    FExceptionMessage = ReadAnsiText(ReadersReadWord(FExceptionObject, 1));
    FHelpContext = ReadI32(FExceptionObject, 2);
    FVersion = 0;
    Integer layout = 0;
    FExceptionType = GetObjectClassName(FExceptionObject, layout);
}

namespace {
const Char kExitDllClass[] = u"_TExitDllException";
}

void TExceptionInfoUnicode::ReadInfo()
{
    ReadCommon();
    if (FExceptionObject == 0) return;
    Integer layout = 0;
    FExceptionType = GetObjectClassName(FExceptionObject, layout);
    if (FExceptionType != kExitDllClass) {
        FExceptionMessage = ReadUTF16Text(ReadersReadWord(FExceptionObject, 1));
        FHelpContext = ReadI32(FExceptionObject, 2);
        FExceptionMark = ReadersReadWord(FExceptionObject, 4);
    } else {
        // A marker: word 1 is an exit code, not a text.
        FExceptionMessage = Format(u"_TExitDllException, ExitCode: %d", {ReadI32(FExceptionObject, 1)});
        FHelpContext = 0;
        FExceptionMark = 0;
    }
}

namespace {

template <class T>
class TLanguageMeta : public TLanguageMetaBase {
public:
    TLanguageMeta(const Char* name, TLanguageTraits traits, bool native)
        : TLanguageMetaBase(traits), FName(name), FNative(native)
    {
    }
    String ClassName() const override { return FName; }
    bool Native(NativeUInt object) const override
    {
        if (!FNative || object == 0) return false;
        Integer layout = 0;
        return GetObjectClassName(object, layout) != kExitDllClass;
    }
    std::unique_ptr<TExceptionReader> NewEmpty() const override { return Make(0, 0); }

protected:
    std::unique_ptr<TExceptionReader> Make(const TExceptionRecord& rec) const override { return T::FromRecord(rec); }
    std::unique_ptr<TExceptionReader> Make(NativeUInt object, NativeUInt address) const override
    {
        return T::FromObject(object, address);
    }

private:
    const Char* FName;
    bool FNative;
};

} // namespace

TExceptionReaderClass TExceptionInfoLegacy::StaticClass()
{
    static const TLanguageMeta<TReaderBuilder<TExceptionInfoLegacy>> meta(
        u"TExceptionInfoLegacy", {LEGACY_EXCEPTION_CODE_FIRST, LEGACY_EXCEPTION_CODE_LAST, 0, 2, 2}, false);
    return &meta;
}

TExceptionReaderClass TExceptionInfoANSI::StaticClass()
{
    static const TLanguageMeta<TReaderBuilder<TExceptionInfoANSI>> meta(
        u"TExceptionInfoANSI", {LANGUAGE_EXCEPTION_CODE_FIRST, LANGUAGE_EXCEPTION_CODE_LAST, 2, 3, 11}, false);
    return &meta;
}

TExceptionReaderClass TExceptionInfoUnicode::StaticClass()
{
    static const TLanguageMeta<TReaderBuilder<TExceptionInfoUnicode>> meta(
        u"TExceptionInfoUnicode", {LANGUAGE_EXCEPTION_CODE_FIRST, LANGUAGE_EXCEPTION_CODE_LAST, 2, 12, 255}, true);
    return &meta;
}

// --- the registry -------------------------------------------------------------------------

namespace {

// Written at start-up and shutdown only, read without a lock.
std::vector<TExceptionReaderClass> g_readers;

// The walk of the registry; an exception inside a class's test counts as
// a refusal.
template <class Try>
std::unique_ptr<TExceptionReader> WalkRegistry(bool downwards, Try tryClass)
{
    const std::size_t n = g_readers.size();
    for (std::size_t i = 0; i < n; ++i) {
        TExceptionReaderClass cls = g_readers[downwards ? n - 1 - i : i];
        std::unique_ptr<TExceptionReader> reader;
        try {
            reader = tryClass(cls);
        } catch (...) {
            reader.reset();
        }
        if (reader) return reader;
    }
    return nullptr;
}

template <class Try>
std::unique_ptr<TExceptionReader> FindReader(NativeUInt address, bool downwards, bool (*cacheable)(TExceptionReaderClass),
                                             Try tryClass)
{
    if (g_readers.empty()) return nullptr;
    TPallixModuleInfo* module = ModuleRecordOf(address);
    if (module && module->ClassReader) {
        auto cached = static_cast<TExceptionReaderClass>(module->ClassReader);
        std::unique_ptr<TExceptionReader> reader;
        try {
            reader = tryClass(cached);
        } catch (...) {
            reader.reset();
        }
        if (reader) return reader;
    }
    std::unique_ptr<TExceptionReader> reader = WalkRegistry(downwards, tryClass);
    if (reader && module && cacheable(reader->ClassType())) module->ClassReader = reader->ClassType();
    return reader;
}

bool NotDefault(TExceptionReaderClass cls) { return !cls->Default(); }
bool NotNamedDefault(TExceptionReaderClass cls) { return cls->ClassName() != u"TDefaultExceptionInfoReader"; }

} // namespace

void RegisterExceptionReader(TExceptionReaderClass cls)
{
    assert(cls != nullptr);
    g_readers.push_back(cls);
}

void ClearExceptionReaders() { g_readers.clear(); }

Integer ExceptionReadersCount() { return static_cast<Integer>(g_readers.size()); }

std::unique_ptr<TExceptionReader> GetExceptionReaderForRecord(const TExceptionRecord& rec)
{
    bool downwards = !g_readers.empty() && g_readers.front()->Default();
    return FindReader(rec.ExceptionAddress, downwards, &NotDefault,
                      [&rec](TExceptionReaderClass cls) { return cls->CheckAndCreate(rec); });
}

std::unique_ptr<TExceptionReader> GetExceptionReaderForObject(NativeUInt object, NativeUInt address)
{
    bool downwards = !g_readers.empty() && g_readers.front()->ClassName() == u"TDefaultExceptionInfoReader";
    return FindReader(address, downwards, &NotNamedDefault, [object, address](TExceptionReaderClass cls) {
        return cls->CheckAndCreate(object, address, nullptr);
    });
}

void SetExceptionReadingMode(Integer mode)
{
    assert(mode == 0 || mode == 1);
    g_readingMode.store(mode);
}

Integer GetExceptionReadingMode() { return g_readingMode.load(); }

// --- exception records ----------------------------------------------------------------------

void FillExceptionDataFromObject(NativeUInt address, Exception& exception, const TContextRecord* context,
                                 TExceptionData& data)
{
    data = TExceptionData();
    data.ExceptionType = exception.ClassName();
    data.ExceptionMessage = exception.GetMessage();
    data.ExceptionObject = PrepareLanguageObject(exception);
    data.ExceptionAddress = address;
    data.ExceptionNative = true;
    data.ExceptionSoftware = true;
    if (context) data.ExceptionContext = *context;
    data.ExceptionThreadID = GetCurrentThreadId();
    data.HelpContext = exception.GetHelpContext();
    data.ExceptionModule = ModuleOfAddress(address);
    data.ExceptionModuleName = ModuleFileNameOrExe(data.ExceptionModule);
    data._SkipCallStack = true;
}

bool ExceptionDataIsClass(const TExceptionData& data, const String& className)
{
    if (SameText(data.ExceptionType, className)) return true;
    if (data.ExceptionReaderClass && data.ExceptionObject)
        return data.ExceptionReaderClass->IsChildClass(data.ExceptionObject, className);
    return false;
}

// --- the run time's exceptions as language objects ----------------------------------------------

namespace {

// One class table of the newest layout (generation 17): the table's start
// 88 bytes before the class, a zero word 80 before, the name slot 56 before
// (a short string), the instance size 52 before and the parent cell 48
// before. With 64-bit cells the size slot overlaps the name and parent
// slots; the inspection reads the high half of the name pointer there. The
// name lies in the table's own block, so the block must lie at 16 GiB or
// above for that half to be a size above 3: a block of the heap does not
// where the program is linked at a fixed address (its heap follows it,
// below 4 GiB), and every object of that program would be taken for a
// foreign one.
struct TClassBlock {
    alignas(16) Byte Bytes[368] = {};
    static constexpr std::size_t ClassOffset = 96;
    NativeUInt Class() { return reinterpret_cast<NativeUInt>(Bytes + ClassOffset); }
};

constexpr NativeUInt kLowestClassBlock = NativeUInt(4) << (sizeof(NativeUInt) * 8 / 2);

// Blocks for class tables, from pages mapped for them alone; like the
// tables, they are never given back. Called under g_classLock.
TClassBlock* NewClassBlock()
{
    static Byte* next = nullptr;
    static std::size_t left = 0;
    if (left < sizeof(TClassBlock)) {
        constexpr std::size_t kChunk = 64 * 1024;
        // The kernel places a mapping high without being asked; the hint
        // only names a place should it not.
        void* hints[] = {nullptr, reinterpret_cast<void*>(NativeUInt(1) << 44)};
        void* chunk = MAP_FAILED;
        for (void* hint : hints) {
            chunk = ::mmap(hint, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (chunk != MAP_FAILED && reinterpret_cast<NativeUInt>(chunk) >= kLowestClassBlock) break;
            if (chunk != MAP_FAILED) ::munmap(chunk, kChunk);
            chunk = MAP_FAILED;
        }
        if (chunk == MAP_FAILED) throw std::bad_alloc();
        next = static_cast<Byte*>(chunk);
        left = kChunk;
    }
    static_assert(alignof(TClassBlock) <= 16 && sizeof(TClassBlock) % 16 == 0);
    TClassBlock* block = new (next) TClassBlock();
    next += sizeof(TClassBlock);
    left -= sizeof(TClassBlock);
    assert(reinterpret_cast<NativeUInt>(block) >= kLowestClassBlock);
    return block;
}

THoldOffMutex g_classLock;
std::map<String, TClassBlock*>* g_classTables = nullptr;

void PutAt(NativeUInt address, const void* value, std::size_t size) { std::memcpy(reinterpret_cast<void*>(address), value, size); }

NativeUInt MakeClassTable(const String& name, NativeUInt parent)
{
    TClassBlock* block = NewClassBlock();
    NativeUInt cls = block->Class();
    NativeUInt cell = cls + kWord;          // holds the parent class
    NativeUInt nameAt = cls + 2 * kWord;    // the short string
    UTF8String utf8 = StringToUTF8(name);
    if (utf8.size() > 255) utf8.resize(255);
    Byte len = static_cast<Byte>(utf8.size());
    PutAt(nameAt, &len, 1);
    PutAt(nameAt + 1, utf8.data(), utf8.size());
    PutAt(cell, &parent, kWord);
    Cardinal size = 8 + 5 * kWord;
    PutAt(cls - 52, &size, sizeof size);
    PutAt(cls - 56, &nameAt, kWord);
    NativeUInt parentCell = parent ? cell : 0;
    PutAt(cls - 48, &parentCell, kWord);
    (*g_classTables)[name] = block;
    return cls;
}

NativeUInt ClassTableLocked(const String& name)
{
    if (!g_classTables) g_classTables = new std::map<String, TClassBlock*>();
    auto it = g_classTables->find(name);
    if (it != g_classTables->end()) return it->second->Class();
    NativeUInt parent = name == u"TObject"     ? 0
                        : name == u"Exception" ? ClassTableLocked(u"TObject")
                                               : ClassTableLocked(u"Exception");
    return MakeClassTable(name, parent);
}

} // namespace

NativeUInt LanguageClassTable(const String& className)
{
    std::lock_guard<THoldOffMutex> lock(g_classLock);
    return ClassTableLocked(className.empty() ? String(u"Exception") : className);
}

NativeUInt PrepareLanguageObject(Exception& exception)
{
    TExceptionRawHeader& header = exception.RawHeader();
    header.ClassInfo = reinterpret_cast<const void*>(LanguageClassTable(exception.ClassName()));
    return reinterpret_cast<NativeUInt>(&header);
}

void EExceptionReadersStart()
{
    ClearExceptionReaders();
    RegisterExceptionReader(TDefaultExceptionInfoReader::StaticClass());
    RegisterExceptionReader(TExceptionInfoLegacy::StaticClass());
    RegisterExceptionReader(TExceptionInfoANSI::StaticClass());
    RegisterExceptionReader(TExceptionInfoUnicode::StaticClass());
    SetExceptionReadingMode(0);
}

void EExceptionReadersStop() { ClearExceptionReaders(); }
