// The exception information object (see EException.h): creation with its
// call-stack modes, the deferred stack copy and its later walk, the flags,
// the BugID and the report macros, and the Delete rule that keeps the
// object alive while its exception object still refers to it.
#include "pallixlog/EException.h"

#include "pallixlog/ECallStack.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EHash.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/EOSErrors.h"
#include "pallixlog/EProcesses.h"
#include "pallixlog/EStackFormatters.h"
#include "pallixlog/ESystemInfo.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/EVariables.h"
#include "rtl/DateUtils.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>

const TGUID PallixExceptionInfoIdent{0x978B5719, 0x7BBE, 0x4277, {0xBD, 0x11, 0x2E, 0x55, 0x64, 0x20, 0xDD, 0x87}};

const Char* const UnknownExceptionTypeText = u"Unknown exception type";
const Char* const UnknownErrorMessageText = u"Unknown error message";
const Char* const ExceptionInfoFreeErrorText =
    u"EException.TPallixExceptionInfo.BeforeDestruction: use Delete method to remove exception info; do not "
    u"call Destroy/Free";

namespace {

std::atomic<TExceptionCallStackBuilder> g_stackBuilder{nullptr};
std::atomic<TExceptionClock> g_exceptionClock{nullptr};
std::atomic<Integer> g_eidCounter{0};

constexpr std::size_t kContextRegistersAt = 0x9C;
constexpr std::size_t kContextRegisterCount = 9;
constexpr NativeUInt kStackDumpSize = 64;

String TextOrDefault(const String& text, const Char* fallback)
{
    return text.empty() ? TranslateText(fallback) : text;
}

bool IsLeakType(const String& type) { return type == u"EMemoryLeak" || type == u"EResourceLeak"; }

// The offset of the raw header inside a run-time exception: the same for
// every class of the family, whose base is always at offset 0.
std::ptrdiff_t RawHeaderOffset()
{
    static const std::ptrdiff_t offset = [] {
        Exception probe(u"");
        return reinterpret_cast<const char*>(&probe.RawHeader()) - reinterpret_cast<const char*>(&probe);
    }();
    return offset;
}

String FrameText(const TPallixDebugInfo& item)
{
    const Char nul = u'\0';
    const TPXLocationInfo& l = item.Location;
    if (l.DebugDetail == ddSourceCode)
        return u"U" + l.UnitName + nul + u"C" + l.ClassName + nul + u"P" + l.ProcedureName + nul + u"O" +
               IntToStr(l.ProcOffsetLine) + nul;
    return u"M" + ExtractFileName(l.ModuleName) + nul + u"O" + UIntToStr(l.Address - l.Module) + nul + u"R" + nul +
           u"R" + nul;
}

TPallixBaseStackList* NewDefaultList() { return GetDefaultStackListClass()->Create(); }

void FreeOptions(TPallixModuleOptions* options)
{
    if (!options) return;
    options->Destroy();
    delete options;
}

template <class T>
void FreeCheckedObject(T*& object)
{
    if (!object) return;
    T* o = object;
    object = nullptr;
    o->Destroy();
    delete o;
}

} // namespace

// --- context registers ---------------------------------------------------------------------

TContextRegisters GetContextRegisters(const TContextRecord& context)
{
    TContextRegisters r;
    std::memcpy(&r.ContextFlags, context.Raw, sizeof(Cardinal));
    NativeUInt cells[kContextRegisterCount];
    std::memcpy(cells, context.Raw + kContextRegistersAt, sizeof(cells));
    r.Rdi = cells[0];
    r.Rsi = cells[1];
    r.Rbx = cells[2];
    r.Rdx = cells[3];
    r.Rcx = cells[4];
    r.Rax = cells[5];
    r.Rbp = cells[6];
    r.Rip = cells[7];
    r.Rsp = cells[8];
    return r;
}

void SetContextRegisters(TContextRecord& context, const TContextRegisters& r)
{
    std::memcpy(context.Raw, &r.ContextFlags, sizeof(Cardinal));
    const NativeUInt cells[kContextRegisterCount] = {r.Rdi, r.Rsi, r.Rbx, r.Rdx, r.Rcx, r.Rax, r.Rbp, r.Rip, r.Rsp};
    std::memcpy(context.Raw + kContextRegistersAt, cells, sizeof(cells));
}

TContextRegisters ContextRegistersOf(const TThreadRegisters& t, Cardinal contextFlags)
{
    TContextRegisters r;
    r.ContextFlags = contextFlags;
    r.Rdi = t.Rdi, r.Rsi = t.Rsi, r.Rbx = t.Rbx, r.Rdx = t.Rdx, r.Rcx = t.Rcx, r.Rax = t.Rax;
    r.Rbp = t.Rbp, r.Rip = t.Rip, r.Rsp = t.Rsp;
    return r;
}

bool IsContextRecordEmpty(const TContextRecord& context)
{
    const TContextRegisters r = GetContextRegisters(context);
    return (r.Rdi | r.Rsi | r.Rbx | r.Rdx | r.Rcx | r.Rax | r.Rbp | r.Rip | r.Rsp) == 0;
}

NativeUInt StackWalkStart(const TContextRegisters& r, NativeUInt stackTop)
{
    // A value elsewhere would have the walk read other memory and lose
    // every caller.
    const bool framed = r.Rbp >= r.Rsp && (stackTop == 0 || r.Rbp < stackTop);
    return framed ? r.Rbp : r.Rsp;
}

// --- registrations ---------------------------------------------------------------------------

void SetExceptionCallStackBuilder(TExceptionCallStackBuilder builder) { g_stackBuilder.store(builder); }
TExceptionCallStackBuilder GetExceptionCallStackBuilder() { return g_stackBuilder.load(); }
void SetExceptionClock(TExceptionClock clock) { g_exceptionClock.store(clock); }

TDateTime ExceptionClockNow()
{
    TExceptionClock clock = g_exceptionClock.load();
    return clock ? clock() : Now();
}

Exception* ExceptionFromObject(NativeUInt object)
{
    if (object == 0) return nullptr;
    return reinterpret_cast<Exception*>(object - static_cast<NativeUInt>(RawHeaderOffset()));
}

NativeUInt ObjectOfException(Exception& exception) { return PrepareLanguageObject(exception); }

NativeUInt ObjectOfExceptionBlock(void* block)
{
    return block ? reinterpret_cast<NativeUInt>(block) + static_cast<NativeUInt>(RawHeaderOffset()) : 0;
}

TPallixBaseStackList* BuildDefaultStackList(NativeUInt firstAddr, NativeUInt stackFrame, NativeUInt topOfStack,
                                            Cardinal threadId, Cardinal methods, TPallixDebugDetails details,
                                            NativeInt stackOffset, void* context)
{
    TStackListPtr list(NewDefaultList());
    list->SetDebugDetails(details);
    list->Build(firstAddr, stackFrame, topOfStack, -1, -1, details, threadId, true, true, false,
                methods == 0 ? 0x80000000u : methods, stackOffset, context);
    return list.release();
}

String EndMessageSentence(const String& message)
{
    if (message.empty()) return message;
    const Char last = message.back();
    if (last <= 0xFF && (last == u'.' || last == u'!' || last == u'?')) return message;
    return message + u".";
}

// --- creation ------------------------------------------------------------------------------------

TPallixExceptionInfo::TPallixExceptionInfo(const TExceptionData& data, bool earlyCapture, bool captureStackDump,
                                           TPallixBaseStackList* callStack)
    : FOptions(nullptr, FreeOptions)
{
    FDebugIdentGUID = PallixExceptionInfoIdent;
    FCaptureStackDump = captureStackDump;
    FInfo = data;
    FInfo.ExceptionMark = reinterpret_cast<NativeUInt>(this);
    FTime = ExceptionClockNow();
    FPXEnabledInThread = IsLoggerActiveInCurrentThread();

    const Cardinal self = GetCurrentThreadId();
    const bool otherThread = FInfo.ExceptionThreadID != 0 && FInfo.ExceptionThreadID != self;
    if (FInfo.ExceptionThreadID == 0) FInfo.ExceptionThreadID = self;
    if (!otherThread) {
        if (FInfo.StackTop == 0) FInfo.StackTop = TPallixBaseStackList::GetCurrentTopOfStack();
        if (FInfo.StackPoint == 0) FInfo.StackPoint = reinterpret_cast<NativeUInt>(__builtin_frame_address(0));
        if (FInfo.StackEIP == 0) FInfo.StackEIP = reinterpret_cast<NativeUInt>(__builtin_return_address(0));
    }

    AttachExceptionObject(FInfo.ExceptionObject);
    FEarlyCapture = earlyCapture;
    FNative = FInfo.ExceptionNative;

    if (otherThread) {
        if (TPallixThreadData* clone = CloneThreadData(FInfo.ExceptionThreadID, false)) {
            FThreadException = clone->GetKind() == tkTThread;
            delete clone;
        }
    } else if (TPallixThreadData* own = FindCurrentThreadData()) {
        FThreadException = own->GetKind() == tkTThread;
    }

    FExceptionNumber = -1;
    FEID = g_eidCounter.fetch_add(1) + 1;
    FModulesRefreshed = false;

    const NativeUInt mode = reinterpret_cast<NativeUInt>(callStack);
    if (otherThread || mode == pxcsEmpty) {
        FCallStack = NewDefaultList();
    } else if (mode == pxcsDeferred) {
        FStackStorageEBP = 1;
        SetContextAndCapture(FInfo.ExceptionContext, true);
    } else if (mode == pxcsFromContext) {
        SetContextAndCapture(FInfo.ExceptionContext, true);
    } else if (callStack == nullptr) {
        FCallStack = BuildDefaultStackList(FInfo.ExceptionAddress, FInfo.StackPoint, FInfo.StackTop,
                                           FInfo.ExceptionThreadID, 0x80000000u,
                                           TPallixDebugDetails{ddModule, ddUnit, ddProcedure, ddSourceCode}, 0, nullptr);
    } else {
        FCallStack = NewDefaultList();
        FCallStack->Assign(callStack);
    }
    FProcessesRefreshed = IsLeakType(FInfo.ExceptionType);
}

TPallixExceptionInfo* TPallixExceptionInfo::Create(const TExceptionData& data, bool earlyCapture,
                                                   bool captureStackDump, TPallixBaseStackList* callStack)
{
    return CreateChecked<TPallixExceptionInfo>(data, earlyCapture, captureStackDump, callStack);
}

TPallixExceptionInfo::~TPallixExceptionInfo()
{
    FreeStackList(FCallStack);
    FreeCheckedObject(FModules);
    FreeCheckedObject(FProcesses);
    FReader.reset();
    FStackDump.reset();
    FOptions.reset();
    FreeStackStorage();
}

bool TPallixExceptionInfo::IsValid(const TPallixExceptionInfo* info)
{
    if (!info) return false;
    if (!IsReadableMemory(info, sizeof(TPallixExceptionInfo))) return false;
    if (info->RefCount() < 0) return false;
    return SameMemory(&info->FDebugIdentGUID, &PallixExceptionInfoIdent, sizeof(TGUID));
}

// --- deletion ----------------------------------------------------------------------------------

void TPallixExceptionInfo::Delete()
{
    if (FFreeOnClear) return;
    if (FHasExceptObjRef) {
        FFreeOnClear = true;
        RunDeleteNotifications();
        return;
    }
    FAllowDestructor = true;
    Destroy();
    delete this;
}

void TPallixExceptionInfo::RunDeleteNotifications()
{
    if (TPallixExceptionInfo* inner = FInnerException) {
        SetInnerException(nullptr);
        inner->Delete();
    }
    if (FParentException) FParentException->SetInnerException(nullptr);
    if (FDeleteNotify) {
        TInfoDeleteNotify notify = std::move(FDeleteNotify);
        FDeleteNotify = nullptr;
        if (FFreeOnClear) FDeleteNotify2 = notify;
        notify(this);
    } else if (FDeleteNotify2 && !FFreeOnClear) {
        TInfoDeleteNotify notify = std::move(FDeleteNotify2);
        FDeleteNotify2 = nullptr;
        notify(this);
    }
}

void TPallixExceptionInfo::BeforeDestruction()
{
    if (!FAllowDestructor) throw EAssertionFailed(String(ExceptionInfoFreeErrorText));
    FFreeOnClear = false;
    RunDeleteNotifications();
    FDebugIdentGUID = TGUID{};
    FInfo.ExceptionThreadID = 0;
    TInterfacedPersistent::BeforeDestruction();
}

// --- texts -----------------------------------------------------------------------------------

String TPallixExceptionInfo::GetExceptionClass() const { return TextOrDefault(FInfo.ExceptionType, UnknownExceptionTypeText); }

String TPallixExceptionInfo::GetExceptionMessage() const
{
    return TextOrDefault(FInfo.ExceptionMessage, UnknownErrorMessageText);
}

void TPallixExceptionInfo::SetExceptionObject(NativeUInt value)
{
    const bool refresh = FExceptionObject == 0 && FInfo.ExceptionType.empty() && FInfo.ExceptionMessage.empty();
    FExceptionObject = value;
    FInfo.ExceptionObject = value;
    if (refresh && value != 0) RefreshFromReader();
}

void TPallixExceptionInfo::AttachExceptionObject(NativeUInt object)
{
    if (FObjectAssociated) return;
    FReader.reset();
    FInfo.ExceptionReaderClass = nullptr;
    FHasExceptObjRef = object != 0;
    FInfo.ExceptionObject = object;
    FExceptionObject = object;
    RefreshFromReader();
    if (object != 0) FObjectAssociated = true;
    FInfo.ExceptionMessage = EndMessageSentence(FInfo.ExceptionMessage);
}

void TPallixExceptionInfo::RefreshFromReader()
{
    std::unique_ptr<TExceptionReader> reader;
    if (FInfo.ExceptionObject != 0)
        reader = GetExceptionReaderForObject(FInfo.ExceptionObject, FInfo.ExceptionAddress);
    else if (FInfo.ExceptionRecord.ExceptionCode != 0)
        reader = GetExceptionReaderForRecord(FInfo.ExceptionRecord);
    if (!reader) return;
    // The reader's facts; the address is only filled in, never replaced.
    const NativeUInt address = FInfo.ExceptionAddress;
    const String type = FInfo.ExceptionType;
    const String message = FInfo.ExceptionMessage;
    reader->CopyTo(FInfo);
    if (address != 0) FInfo.ExceptionAddress = address;
    if (FInfo.ExceptionType.empty()) FInfo.ExceptionType = type;
    if (FInfo.ExceptionMessage.empty()) FInfo.ExceptionMessage = message;
    FInfo.ExceptionMark = reinterpret_cast<NativeUInt>(this);
    if (FContextNumber == 0) FContextNumber = FInfo.HelpContext;
    FReader = std::move(reader);
}

bool TPallixExceptionInfo::IsChildClass(const String& className) const
{
    if (className == FInfo.ExceptionType) return true;
    if (FReader && FExceptionObject != 0 && FInfo.ExceptionReaderClass)
        return FInfo.ExceptionReaderClass->IsChildClass(FExceptionObject, className);
    return false;
}

String TPallixExceptionInfo::ToString()
{
    String text = GetExceptionMessage();
    if (TPallixBaseStackList* list = GetCallStack()) text += u"\r\n\r\n" + list->ToString();
    return text;
}

void TPallixExceptionInfo::Assign(const TPersistent* source)
{
    if (dynamic_cast<const TStrings*>(source)) return;
    if (dynamic_cast<const TPallixModuleOptions*>(source) || dynamic_cast<const TNameValueStorage*>(source)) {
        GetOptions()->Assign(source);
        return;
    }
    TInterfacedPersistent::Assign(source);
}

void TPallixExceptionInfo::AssignTo(TPersistent* dest) const
{
    auto* self = const_cast<TPallixExceptionInfo*>(this);
    if (auto* lines = dynamic_cast<TStrings*>(dest)) {
        lines->SetText(self->ToString());
        return;
    }
    if (dynamic_cast<TPallixModuleOptions*>(dest) || dynamic_cast<TNameValueStorage*>(dest)) {
        dest->Assign(self->GetOptions());
        return;
    }
    TInterfacedPersistent::AssignTo(dest);
}

// --- options -----------------------------------------------------------------------------------

TPallixModuleOptions* TPallixExceptionInfo::GetOptions()
{
    if (!FOptions) {
        TPallixModuleOptions* main = GetMainModuleOptions();
        FOptions.reset(CreateChecked<TPallixModuleOptions>(main ? main->GetModuleName() : String()));
        if (main) FOptions->Assign(main);
    }
    return FOptions.get();
}

void TPallixExceptionInfo::SetOptions(TPallixModuleOptions* value)
{
    TPallixModuleOptions* own = GetOptions();
    if (value && value != own) own->Assign(value);
}

TPallixModuleOptions* TPallixExceptionInfo::GetEffectiveOptions()
{
    return FOptions ? FOptions.get() : GetMainModuleOptions();
}

// --- flags -------------------------------------------------------------------------------------

void TPallixExceptionInfo::SetHandled(bool value)
{
    if (!value && FHandled) throw EAssertionFailed(u"Handled cannot be cleared once set");
    FHandled = value;
}

void TPallixExceptionInfo::SetProcessed(bool value)
{
    if (!value && FProcessed) throw EAssertionFailed(u"Processed cannot be cleared once set");
    if (value) SetObjectAssociated(true);
    FProcessed = value;
}

void TPallixExceptionInfo::SetFailed(bool value)
{
    if (!value && FFailed) throw EAssertionFailed(u"Failed cannot be cleared once set");
    FFailed = value;
}

void TPallixExceptionInfo::SetObjectAssociated(bool value)
{
    if (!value) throw EAssertionFailed(u"ObjectAssociated cannot be cleared");
    if (FExceptionObject == 0) throw EAssertionFailed(u"ObjectAssociated needs an exception object");
    FObjectAssociated = true;
}

void TPallixExceptionInfo::SetInnerException(TPallixExceptionInfo* value)
{
    if (FInnerException == value) return;
    if (FInnerException) FInnerException->FParentException = nullptr;
    FInnerException = value;
    if (value) value->FParentException = this;
}

TPallixExceptionInfo* TPallixExceptionInfo::GetBaseException()
{
    TPallixExceptionInfo* info = this;
    while (info->FInnerException) info = info->FInnerException;
    return info;
}

// --- lists and interface state ---------------------------------------------------------------

TPallixModulesList* TPallixExceptionInfo::GetModules()
{
    if (!FModules) FModules = CreateChecked<TPallixModulesList>();
    if (!FModulesRefreshed) {
        FModulesRefreshed = true;
        FModules->Refresh(true);
    }
    return FModules;
}

TPallixProcessesList* TPallixExceptionInfo::GetProcesses()
{
    if (!FProcesses) FProcesses = CreateChecked<TPallixProcessesList>();
    if (!FProcessesRefreshed) {
        FProcessesRefreshed = true;
        FProcesses->Refresh();
    }
    return FProcesses;
}

// Linux has no foreground window, focus or cursor for a service.
NativeUInt TPallixExceptionInfo::GetActiveForm() { return 0; }
NativeUInt TPallixExceptionInfo::GetActiveControl() { return 0; }
String TPallixExceptionInfo::GetActiveFormClass() { return String(); }
String TPallixExceptionInfo::GetActiveFormText() { return String(); }

// --- the call stack ------------------------------------------------------------------------

void TPallixExceptionInfo::SetContextAndCapture(const TContextRecord& context, bool force)
{
    if (IsContextRecordEmpty(context)) return;
    if (!force && !IsContextRecordEmpty(FInfo.ExceptionContext)) return;
    FInfo.ExceptionContext = context;
    if (FCallStack) return;
    const TContextRegisters r = GetContextRegisters(context);
    const NativeUInt frame = StackWalkStart(r, FInfo.StackTop);
    if (FStackStorageEBP == 1 || FStackStorage) {
        FreeStackStorage();
        FInfo.StackPoint = r.Rsp;
        CopyStackToStorage();
        FStackStorageEBP = frame;
        FStackStorageESP = r.Rsp;
        FStackStorageEIP = r.Rip;
        if (FCaptureStackDump) SaveStackDump();
    } else {
        FInfo.StackPoint = frame;
        BuildCallStackNow();
    }
}

namespace {

// A guarded region for a stack copy: PROT_NONE pages around Capacity
// writable bytes.
struct TStackRegion {
    void* Base = nullptr;
    NativeUInt Total = 0;
    NativeUInt Capacity = 0;
};

// Every raise under deferred capture copies its thread's stack. Mapping a
// region for each and unmapping it afterwards cost more than the copy: an
// unmap in a process with several threads makes the kernel flush the other
// processors' translation caches, which on a virtual machine is a round of
// interrupts per raise. Each thread keeps the last two regions it let go
// (a raise inside the handling of another holds two at once).
// The pool itself has no destructor, so that an exception object let go
// after its thread's objects were destroyed (at the process's exit) still
// finds it, closed, and unmaps its region itself.
struct TStackRegionPool {
    TStackRegion Kept[2];
    bool Closed = false;
};

thread_local TStackRegionPool StackRegionPool;

struct TStackRegionPoolCloser {
    ~TStackRegionPoolCloser()
    {
        for (TStackRegion& r : StackRegionPool.Kept)
            if (r.Base) ::munmap(r.Base, r.Total);
        StackRegionPool = TStackRegionPool{};
        StackRegionPool.Closed = true;
    }
};

thread_local TStackRegionPoolCloser StackRegionPoolCloser;

TStackRegion TakeStackRegion(NativeUInt size, NativeUInt page)
{
    TStackRegion* best = nullptr;
    for (TStackRegion& r : StackRegionPool.Kept)
        if (r.Base && r.Capacity >= size && (!best || r.Capacity < best->Capacity)) best = &r;
    if (best) {
        const TStackRegion taken = *best;
        *best = TStackRegion{};
        return taken;
    }
    // Rounded up, so that the next raises of about the same depth fit.
    constexpr NativeUInt grain = 64 * 1024;
    const NativeUInt capacity = size == 0 ? grain : (size + grain - 1) / grain * grain;
    assert(capacity % page == 0);
    TStackRegion r;
    r.Total = capacity + 2 * page;
    r.Capacity = capacity;
    r.Base = ::mmap(nullptr, r.Total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r.Base == MAP_FAILED) RaiseLastOSError();
    if (::mprotect(static_cast<Byte*>(r.Base) + page, capacity, PROT_READ | PROT_WRITE) != 0) {
        const int error = errno;
        ::munmap(r.Base, r.Total);
        errno = error;
        RaiseLastOSError();
    }
    return r;
}

void GiveStackRegion(const TStackRegion& region)
{
    // A copy of an unusually deep stack is not worth keeping resident.
    constexpr NativeUInt keptAtMost = 1024 * 1024;
    if (StackRegionPool.Closed || region.Capacity > keptAtMost) {
        ::munmap(region.Base, region.Total);
        return;
    }
    // Kept regions are unmapped when the thread ends.
    (void)&StackRegionPoolCloser;
    // The smallest kept region makes room for a larger one.
    TStackRegion* slot = nullptr;
    for (TStackRegion& r : StackRegionPool.Kept)
        if (!r.Base || !slot || (slot->Base && r.Capacity < slot->Capacity)) slot = &r;
    if (slot->Base && slot->Capacity >= region.Capacity) {
        ::munmap(region.Base, region.Total);
        return;
    }
    if (slot->Base) ::munmap(slot->Base, slot->Total);
    *slot = region;
}

} // namespace

void TPallixExceptionInfo::CopyStackToStorage()
{
    FStackThreadData = CloneThreadData(GetCurrentThreadId(), true);
    const NativeUInt page = GetPageSize();
    const NativeUInt base = FInfo.StackPoint & ~(2 * page - 1);
    const NativeUInt top = FInfo.StackTop;
    assert(top > base);
    const NativeUInt size = (top - base) & ~(page - 1);
    const TStackRegion region = TakeStackRegion(size, page);
    Byte* writable = static_cast<Byte*>(region.Base) + page;
    // The copy ends at the upper guard page, as the stack ends at its top.
    Byte* copy = writable + (region.Capacity - size);
    // What lies below the copy reads as cleared stack, not as the cells
    // of an earlier raise.
    const NativeUInt below = copy - writable;
    std::memset(copy - std::min(below, 2 * page), 0, std::min(below, 2 * page));
    CopyStackCells(base, size / sizeof(NativeUInt), reinterpret_cast<NativeUInt*>(copy));
    // The bytes below the stack point are dead stack.
    const NativeUInt dead = FInfo.StackPoint > base ? FInfo.StackPoint - base : 0;
    std::memset(copy, 0, dead < size ? dead : size);
    FStackStorage = region.Base;
    FStackStorageSize = region.Total;
    FStackStorageCapacity = region.Capacity;
    FStackStorageCopy = copy;
    FStackStorageCopySize = size;
    FStackStorageBase = base;
    FStackStorageTop = top;
    FStackStorageEBP = FStackStorageESP = FInfo.StackPoint;
    FStackStorageEIP = FInfo.StackEIP;
}

void TPallixExceptionInfo::FreeStackStorage()
{
    if (FStackStorage) GiveStackRegion(TStackRegion{FStackStorage, FStackStorageSize, FStackStorageCapacity});
    FStackStorage = nullptr;
    FStackStorageSize = 0;
    FStackStorageCapacity = 0;
    FStackStorageCopy = nullptr;
    FStackStorageCopySize = 0;
    delete FStackThreadData;
    FStackThreadData = nullptr;
}

void TPallixExceptionInfo::SaveStackDump()
{
    FStackDump.reset(new Byte[kStackDumpSize]);
    std::memset(FStackDump.get(), 0, kStackDumpSize);
    const NativeUInt readable = GetReadablePrefix(FInfo.StackPoint, kStackDumpSize);
    if (readable != 0) std::memcpy(FStackDump.get(), reinterpret_cast<const void*>(FInfo.StackPoint), readable);
}

TPallixBaseStackList* TPallixExceptionInfo::GetCallStack()
{
    if (!FCallStack) {
        if (!GetExceptionCallStackBuilder()) throw EAssertionFailed(u"No exception call-stack builder is registered");
        if (!IsContextRecordEmpty(FInfo.ExceptionContext)) {
            if (FStackStorage) BuildCallStackFromStorage();
            else BuildCallStackNow();
        }
    }
    return FCallStack;
}

void TPallixExceptionInfo::SetCallStack(const TPallixBaseStackList* value)
{
    if (!FCallStack) FCallStack = NewDefaultList();
    FCallStack->Assign(value);
    FBugIDBuild = false;
}

void TPallixExceptionInfo::BuildCallStackNow()
{
    TExceptionCallStackBuilder builder = GetExceptionCallStackBuilder();
    assert(builder);
    if (FInfo.ExceptionType == u"EFrozenApplication")
        if (TPallixModulesListEx* shared = GetModulesList()) shared->Refresh(false);
    FCallStack = builder(FInfo, nullptr);
    if (FCaptureStackDump) SaveStackDump();
}

void TPallixExceptionInfo::BuildCallStackFromStorage()
{
    TExceptionCallStackBuilder builder = GetExceptionCallStackBuilder();
    assert(builder && FStackStorage);
    TExceptionData d = FInfo;
    d.StackPoint = FStackStorageEBP;
    d.StackTop = FStackStorageTop;
    d.StackEIP = FStackStorageEIP;
    TContextRegisters r = GetContextRegisters(d.ExceptionContext);
    if (IsContextRecordEmpty(d.ExceptionContext)) {
        r = TContextRegisters{};
        r.ContextFlags = CONTEXT_FULL_FLAGS;
        r.Rbp = FStackStorageEBP;
        r.Rsp = FStackStorageESP;
        r.Rip = FStackStorageEIP;
    }
    Byte* copy = FStackStorageCopy;
    const NativeUInt delta = reinterpret_cast<NativeUInt>(copy) - FStackStorageBase;
    // Every word that points into the copied range now points into the copy,
    // so that the frame chain can be followed there.
    const NativeUInt words = FStackStorageCopySize / sizeof(NativeUInt);
    auto* cells = reinterpret_cast<NativeUInt*>(copy);
    auto inRange = [this](NativeUInt v) { return v >= FStackStorageBase && v <= FStackStorageTop; };
    for (NativeUInt i = 0; i < words; ++i)
        if (inRange(cells[i])) cells[i] += delta;
    for (NativeUInt* reg : {&r.Rax, &r.Rcx, &r.Rdx, &r.Rbx, &r.Rsp, &r.Rbp, &r.Rsi, &r.Rdi})
        if (inRange(*reg)) *reg += delta;
    SetContextRegisters(d.ExceptionContext, r);
    d.StackOffset = delta;

    TPallixBaseStackList* list = builder(d, FStackThreadData);
    FreeStackStorage();
    const NativeUInt esp = GetContextRegisters(FInfo.ExceptionContext).Rsp;
    // No filter by the stack point: the walk of the copy starts at the
    // raise's own registers, so every frame it finds lies above the raise's
    // stack pointer; what lay below it was cleared in the copy.
    if (esp != 0) {
        FInfo.StackPoint = esp;
        list->SetStackFrame(esp);
    }
    FCallStack = list;
}

// --- kind of exception ---------------------------------------------------------------------

void TPallixExceptionInfo::DetectExceptionKind()
{
    if (FDetectedType) return;
    FDetectedType = true;
    TPallixBaseStackList* list = GetCallStack();
    assert(list);
    if (!list) return;
    const Integer count = list->GetCount();
    for (Integer i = 0; i < count && !FSynch; ++i) {
        const TPXLocationInfo& l = list->GetItem(i)->Location;
        if (l.UnitName != u"System.Classes") continue;
        if ((l.ClassName.empty() && l.ProcedureName == u"CheckSynchronize") ||
            (l.ClassName == u"TThread" && l.ProcedureName == u"Synchronize"))
            FSynch = true;
    }
    if (FSynch || FInitExc) return;
    for (Integer i = count - 1; i >= 0; --i) {
        const TPXLocationInfo& l = list->GetItem(i)->Location;
        if ((l.ClassName.empty() && l.UnitName == u"System" && l.ProcedureName == u"InitUnits") ||
            l.ProcedureName == u"FinalizeUnits") {
            FInitExc = true;
            break;
        }
    }
}

bool TPallixExceptionInfo::GetInitializationException()
{
    DetectExceptionKind();
    return FInitExc;
}

bool TPallixExceptionInfo::GetSynchronizeException()
{
    DetectExceptionKind();
    return FSynch;
}

// --- BugID ---------------------------------------------------------------------------------

void TPallixExceptionInfo::BuildBugID()
{
    const Char nul = u'\0';
    String src = GetExceptionClass();
    if (FExceptionObject != 0 && FNative) {
        Exception* e = ExceptionFromObject(FExceptionObject);
        if (auto* os = dynamic_cast<EOSError*>(e)) {
            src = u"EOSError_" + UIntToStr(os->GetErrorCode());
        } else if (dynamic_cast<EDatabaseError*>(e)) {
            src += u"_" + e->GetMessage();
        }
    }
    src = ExtractFileName(ParamStr(0)) + nul + ExtractFileName(FInfo.ExceptionModuleName) + nul + src + nul;

    TPallixBaseStackList* list = (FCallStack || GetExceptionCallStackBuilder()) ? GetCallStack() : nullptr;
    Word customSource = 0;
    if (IsLeakType(FInfo.ExceptionType)) {
        src += FInfo.ExceptionMessage + nul;
        if (!list) src += String(1, nul) + u"NULL" + nul;
        else
            for (Integer i = 0; i < list->GetCount(); ++i) src += FrameText(*list->GetItem(i));
        customSource = 1;
    } else if (!list) {
        src += String(1, nul) + u"NULL" + nul;
    } else if (list->GetCount() > 0) {
        const Cardinal thread = list->GetItem(0)->ThreadID;
        Integer taken = 0;
        for (Integer i = 0; i < list->GetCount() && taken < 2; ++i) {
            const TPallixDebugInfo& item = *list->GetItem(i);
            if (item.ThreadID != thread) continue;
            src += FrameText(item);
            ++taken;
        }
    }
    FBugIDSource = AnsiLowerCase(src);
    Word hash = CalcCRC16(FBugIDSource);
    NotifyCustomBugID(this, hash, customSource);
    FBugID = static_cast<Cardinal>(hash) << 16;
    FBugIDBuild = true;
    if (FCustomID == 0) SetCustomID(customSource);
    else FBugID |= FCustomID;
}

Cardinal TPallixExceptionInfo::GetBugID()
{
    if (!FBugIDBuild) BuildBugID();
    return FBugID;
}

void TPallixExceptionInfo::SetBugID(Cardinal value)
{
    FBugID = value;
    FBugIDBuild = true;
}

const String& TPallixExceptionInfo::GetBugIDSource()
{
    if (!FBugIDBuild) BuildBugID();
    return FBugIDSource;
}

String TPallixExceptionInfo::GetBugIDStr() { return IntToHex(GetBugID(), 8); }

Word TPallixExceptionInfo::GetCustomID()
{
    if (!FBugIDBuild) BuildBugID();
    return FCustomID;
}

void TPallixExceptionInfo::SetCustomID(Word value)
{
    if (!FBugIDBuild) BuildBugID();
    FCustomID = value;
    FBugID = (FBugID & 0xFFFF0000u) | value;
}

// --- macros ----------------------------------------------------------------------------------

String TPallixExceptionInfo::ExpandMacros(const String& text)
{
    return ExpandVariablesWith(text, [this](const String& name) -> String {
        String known = GetVariableValue(name);
        if (!known.empty()) return known;
        if (SameText(name, u"bugid") || SameText(name, u"_BugID")) return GetBugIDStr();
        if (SameText(name, u"_ExceptType")) return GetExceptionClass();
        if (SameText(name, u"_ExceptMsg")) return GetExceptionMessage();
        if (SameText(name, u"_CallStack")) {
            TPallixBaseStackList* list = (FCallStack || GetExceptionCallStackBuilder()) ? GetCallStack() : nullptr;
            if (!list) return String();
            TCompactStackFormatter* formatter = CreateChecked<TCompactStackFormatter>();
            formatter->Assign(list->GetFormatter());
            formatter->SetCallStack(list);
            String result = formatter->ToString();
            formatter->Destroy();
            delete formatter;
            return result;
        }
        if (SameText(name, u"_ExceptModulePath")) return ExtractFilePath(FInfo.ExceptionModuleName);
        if (SameText(name, u"_ExceptModuleName")) return ExtractFileName(FInfo.ExceptionModuleName);
        if (SameText(name, u"_ExceptModuleDesc")) return GetFileNameAndDescription(FInfo.ExceptionModuleName);
        if (SameText(name, u"_ExceptModuleVer")) return GetFileVersionText(FInfo.ExceptionModuleName);
        if (SameText(name, u"_MainModuleDesc")) return GetFileNameAndDescription(ParamStr(0));
        if (SameText(name, u"_MainModuleVer")) return GetFileVersionOrZero(ParamStr(0));
        const String self = GetModuleFileNameStr(GetMainModuleHandle());
        if (SameText(name, u"_ThisModuleDesc")) return GetFileNameAndDescription(self);
        if (SameText(name, u"_ThisModuleVer")) return GetFileVersionOrZero(self);
        return String();
    });
}

// --- the exception object's release ----------------------------------------------------------

bool TPallixExceptionInfo::ExceptionObjectGone()
{
    FHasExceptObjRef = false;
    if (FFreeOnClear) {
        FFreeOnClear = false;
        Delete();
        return true;
    }
    FReader.reset();
    FExceptionObject = 0;
    FInfo.ExceptionObject = 0;
    FInfo.ExceptionReaderClass = nullptr;
    return false;
}
