// Resource-leak tracking (see EResLeaks.h): the item lists, the recorder,
// the stubs and their hooking, activation by options and command line, the
// stored options, the leak report and the module's start and stop.
//
// One mutex guards the four objects (category, type-name, API-name and stub
// lists) and the stubs' rows: stubs run on whatever thread calls a hooked
// routine, and activation may release the lists meanwhile.
#include "pallixlog/EResLeaks.h"

#include "pallixlog/EDisAsm.h"
#include "pallixlog/EHook.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EMemLeaks.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/EStringsLowLevel.h"
#include "rtl/Exceptions.h"
#include "rtl/HoldOff.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/ImageHlp.h"
#include "windows/MemoryManager.h"
#include "windows/ProcessServices.h"
#include "windows/Win32Shim.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace resleaks {

namespace {

constexpr UINT kBoxStyle = 0x242010;
constexpr Cardinal kErrorBadEnvironment = 10;
constexpr Cardinal kErrorGenFailure = 31;
// The current format of the logger data block.
constexpr Cardinal kPXDataSignature = 0x700FAB10;

struct TTracker {
    THoldOffMutex Lock;
    // The four objects, created and released together.
    TStringListLowLevel* Categories = nullptr; // objects: the categories' TAPILists (owned)
    TStringListLowLevel* TypeNames = nullptr;
    TStringListLowLevel* ApiNames = nullptr;
    TListLowLevel* Stubs = nullptr;
    std::atomic<bool> ListsCreated{false};
    std::atomic<bool> Tracking{false};
    TPallixLeaksOptions Options{};
    bool Wanted = false;
    Cardinal StubSize = 0; // of the 32-bit stub
    TResLeaksBoundaryHook BeginHook = nullptr;
    TResLeakHook LeakHook = nullptr;
    TResLeaksBoundaryHook EndHook = nullptr;
};

constinit TTracker g;

// A stub that records (or a hook it reaches) may call a hooked routine
// again on the same thread: that inner call is not recorded.
thread_local bool t_recording = false;

} // namespace

// --- TAPIList -------------------------------------------------------------------------

namespace {

// The stack walk of a recorded call: the return into the acquiring code
// first, then what the tracer finds above the caller's frame.
struct TResStackFill {
    NativeUInt* Stack;
    Integer Count;
};

bool FillResStack(NativeUInt, NativeUInt address, void* data, bool)
{
    auto& f = *static_cast<TResStackFill*>(data);
    if (address == 0) return false;
    f.Stack[f.Count++] = address;
    return f.Count < RES_STACK_DEPTH;
}

void RecordResStack(NativeUInt* stack, NativeUInt entryCell)
{
    for (int i = 0; i < RES_STACK_DEPTH; ++i) stack[i] = 0;
    if (entryCell == 0) return;
    TResStackFill f{stack, 0};
    stack[f.Count++] = *reinterpret_cast<const NativeUInt*>(entryCell);
    // The saved frame below the return cell is the caller's frame.
    const NativeUInt start = *reinterpret_cast<const NativeUInt*>(entryCell - sizeof(NativeUInt));
    const auto top = reinterpret_cast<NativeUInt>(GetTopOfStack());
    if (start <= entryCell || start + 2 * sizeof(NativeUInt) > top) return;
    const bool raw = (g.Options.Bytes[2] & resopt::loResRAWStackTrace) != 0;
    TStackTracerProc tracer = GetStackTracer(raw ? 2 : 1);
    if (!tracer) tracer = raw ? WalkLeaksRaw : WalkLeaksFrames;
    try {
        tracer(FillResStack, &f, nullptr, start, top, ProcessPageMap());
    } catch (...) {
        // A walk that fails keeps what it found.
    }
}

} // namespace

TAPIList::~TAPIList() { Clear(); }

TAPIItem& TAPIList::Item(Integer index)
{
    if (index < 0 || index >= FCount) LowLevelRunError(RE_RANGE_ERROR);
    return FItems[index];
}

TAPIItem TAPIList::GetItem(Integer index) const { return const_cast<TAPIList*>(this)->Item(index); }

Integer TAPIList::IndexOf(NativeUInt handle) const
{
    for (Integer i = 0; i < FCount; ++i)
        if (FItems[i].Handle == handle) return i;
    return -1;
}

bool TAPIList::Find(NativeUInt handle, Integer& index) const
{
    // Handles compare as unsigned machine words: the sign of a truncated
    // difference is no order at all once handles lie more than 2 GiB apart.
    Integer low = 0, high = FCount - 1;
    while (low <= high) {
        const Integer middle = low + (high - low) / 2;
        const NativeUInt h = FItems[middle].Handle;
        if (h < handle) {
            low = middle + 1;
        } else if (h > handle) {
            high = middle - 1;
        } else {
            index = middle;
            return true;
        }
    }
    index = low;
    return false;
}

Integer TAPIList::Add(NativeUInt handle, Integer apiIndex, Integer typeIndex, Integer paramsCount,
                      const NativeUInt* params, NativeUInt entryCell)
{
    Integer index = 0;
    if (!Find(handle, index)) Insert(index, handle, apiIndex, typeIndex, paramsCount, params, entryCell);
    return index;
}

void TAPIList::Insert(Integer index, NativeUInt handle, Integer apiIndex, Integer typeIndex, Integer paramsCount,
                      const NativeUInt* params, NativeUInt entryCell)
{
    if (index < 0 || index > FCount) LowLevelRunError(RE_RANGE_ERROR);
    if (apiIndex < 0 || apiIndex > 0xFFFF || typeIndex < 0 || typeIndex > 0xFF || paramsCount < 0 ||
        paramsCount > 0xFF)
        LowLevelRunError(RE_RANGE_ERROR);
    if (FCount == FCapacity) {
        const Integer capacity = FCount > 15 ? FCount + 64 : 32;
        auto* grown = static_cast<TAPIItem*>(ReallocMem(FItems, NativeInt(capacity) * NativeInt(sizeof(TAPIItem))));
        if (!grown) throw EOutOfMemory(u"The resource list cannot grow.");
        FItems = grown;
        FCapacity = capacity;
    }
    std::memmove(FItems + index + 1, FItems + index, std::size_t(FCount - index) * sizeof(TAPIItem));
    TAPIItem& item = FItems[index];
    std::memset(&item, 0, sizeof item);
    item.Handle = handle;
    item.ApiIndex = static_cast<Word>(apiIndex);
    item.TypeIndex = static_cast<Byte>(typeIndex);
    item.ParamsCount = static_cast<Byte>(paramsCount);
    RecordResStack(item.CallStack, entryCell);
    const Integer copied = paramsCount < RES_MAX_PARAMS ? paramsCount : RES_MAX_PARAMS;
    if (params)
        for (Integer i = 0; i < copied; ++i) item.Params[i] = params[i];
    ++FCount;
}

void TAPIList::Delete(Integer index)
{
    if (index < 0 || index >= FCount) LowLevelRunError(RE_RANGE_ERROR);
    std::memmove(FItems + index, FItems + index + 1, std::size_t(FCount - index - 1) * sizeof(TAPIItem));
    --FCount;
}

void TAPIList::Clear()
{
    if (FItems) FreeMem(FItems);
    FItems = nullptr;
    FCount = FCapacity = 0;
}

// --- hooks and switches --------------------------------------------------------------

void SetResLeaksBeginHook(TResLeaksBoundaryHook hook) { g.BeginHook = hook; }
void SetResLeakHook(TResLeakHook hook) { g.LeakHook = hook; }
void SetResLeaksEndHook(TResLeaksBoundaryHook hook) { g.EndHook = hook; }

void EnableResourceLeakTracking() { g.Tracking.store(true); }
void DisableResourceLeakTracking() { g.Tracking.store(false); }
bool IsResourceTrackingActive() { return g.ListsCreated.load() && g.Tracking.load(); }

TPallixLeaksOptions GetResLeaksOptions()
{
    std::lock_guard<THoldOffMutex> guard(g.Lock);
    return g.Options;
}

// --- fatal ends and messages -------------------------------------------------------------

namespace {

void ShowBox(const String& text, const String& caption) { MessageBoxW(nullptr, text, caption, kBoxStyle); }

[[noreturn]] void FatalError(const String& text)
{
    const String caption = u"PallixLog: EResLeaks unit error.";
    OutputDebugStringW(text.c_str());
    OutputDebugStringW(caption.c_str());
    OutputDebugStringW(text.c_str());
    ShowBox(text, caption);
    TerminateProcess(250);
}

} // namespace

// --- the recorder --------------------------------------------------------------------------

namespace {

TAPIList* CategoryList(Integer categoryIndex)
{
    if (!g.Categories || categoryIndex < 0 || categoryIndex >= g.Categories->GetCount()) return nullptr;
    return static_cast<TAPIList*>(g.Categories->GetObject(categoryIndex));
}

// Under the lock. Failures are the caller's to catch.
void RecordLocked(NativeUInt result, Integer categoryIndex, Integer typeIndex, bool acquires, Integer handleIndex,
                  Integer paramsCount, const NativeUInt* params, NativeUInt frame, Integer apiIndex)
{
    if (!g.Categories || !g.Tracking.load() || IsRunningInIDE()) return;
    TAPIList* list = CategoryList(categoryIndex);
    if (!list) return;
    assert(handleIndex < paramsCount);
    const NativeUInt handle = handleIndex == -1 ? result : params[handleIndex];
    if (acquires) {
        list->Add(handle, apiIndex, typeIndex, paramsCount, params, frame ? frame + sizeof(NativeUInt) : 0);
    } else {
        Integer index = 0;
        if (list->Find(handle, index)) list->Delete(index);
    }
}

} // namespace

void RecordResourceCall(NativeUInt result, Integer categoryIndex, Integer typeIndex, bool acquires,
                        Integer handleIndex, Integer paramsCount, const NativeUInt* params, NativeUInt frame,
                        Integer apiIndex)
{
    if (t_recording || !IsResourceTrackingActive()) return;
    t_recording = true;
    try {
        std::lock_guard<THoldOffMutex> guard(g.Lock);
        RecordLocked(result, categoryIndex, typeIndex, acquires, handleIndex, paramsCount, params, frame, apiIndex);
    } catch (...) {
        // The hooked call itself succeeded; its record is dropped.
    }
    t_recording = false;
}

// --- the stubs of this platform: one wrapper per routine ----------------------------------

namespace {

struct TStubRow {
    Integer CategoryIndex;
    Integer TypeIndex;
    Integer ApiIndex;
    Integer HandleIndex;
    NativeUInt CompareValue;
    Integer ResultKind;
    bool Acquires;
    Integer ParamsCount;
};

constexpr Integer kMaxRowsPerStub = 4;

// A routine has one wrapper however many rows name it: "HeapReAlloc"
// releases the old block and acquires the new one in the same call.
// Constant-initialised (the tracker may start before dynamic initialisation
// reaches this file): the wrapper's address comes from a function.
struct TStubSlot {
    const char* Name;
    void* (*Wrapper)();
    bool DropsHeapBlocks;
    std::atomic<void*> Real{nullptr}; // the routine as exported
    TStubRow Rows[kMaxRowsPerStub]{}; // under the lock
    Integer RowCount = 0;
};

enum TStubId {
    stHeapCreate, stHeapDestroy, stHeapAlloc, stHeapReAlloc, stHeapFree, stHeapLock, stHeapUnlock,
    stCreateCompatibleDC, stCreateDCA, stCreateDCW, stCreateICA, stCreateICW, stDeleteDC, stGetDC, stReleaseDC,
    stCount
};

TStubSlot& Slot(int id);

template <typename T>
NativeUInt ToWord(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<NativeUInt>(value);
    else
        return static_cast<NativeUInt>(value);
}

bool CallFailed(const TStubRow& row, NativeUInt result)
{
    return row.ResultKind == 2 ? result != row.CompareValue : result == row.CompareValue;
}

// Items a release took out of the lists before the routine ran.
struct TExtracted {
    Integer Category;
    TAPIItem Item;
};

void ExtractLocked(Integer category, Integer index, std::vector<TExtracted>& out)
{
    TAPIList* list = CategoryList(category);
    out.push_back({category, list->GetItem(index)});
    list->Delete(index);
}

// Before a call of the routine: the items its releasing rows name leave the
// lists now. Once the routine has run, the handle may be given out again at
// once, on another thread, whose acquisition must not find (and keep) the
// old item. A destroyed heap takes its blocks with it: they are no leaks of
// their own.
void BeforeCall(int id, const NativeUInt* params, std::vector<TExtracted>& extracted)
{
    if (t_recording || !IsResourceTrackingActive()) return;
    t_recording = true;
    try {
        std::lock_guard<THoldOffMutex> guard(g.Lock);
        const TStubSlot& slot = Slot(id);
        for (Integer r = 0; r < slot.RowCount && g.Categories; ++r) {
            const TStubRow& row = slot.Rows[r];
            TAPIList* list = CategoryList(row.CategoryIndex);
            if (row.Acquires || !list) continue;
            assert(row.HandleIndex >= 0 && row.HandleIndex < row.ParamsCount);
            Integer index = 0;
            if (list->Find(params[row.HandleIndex], index)) ExtractLocked(row.CategoryIndex, index, extracted);
            if (!slot.DropsHeapBlocks) continue;
            const Integer blocks = g.Categories->IndexOf(u"HeapMem");
            TAPIList* blockList = blocks >= 0 ? CategoryList(blocks) : nullptr;
            for (Integer i = blockList ? blockList->GetCount() - 1 : -1; i >= 0; --i) {
                const TAPIItem& item = blockList->Item(i);
                if (item.ParamsCount > 0 && item.Params[0] == params[0]) ExtractLocked(blocks, i, extracted);
            }
        }
    } catch (...) {
        // What was taken out stays out; the call goes on.
    }
    t_recording = false;
}

// After the call: a failed release puts back what it took out; a successful
// acquisition is recorded.
void AfterCall(int id, NativeUInt result, const NativeUInt* params, NativeUInt frame,
               const std::vector<TExtracted>& extracted)
{
    if (t_recording || !IsResourceTrackingActive()) return;
    t_recording = true;
    try {
        std::lock_guard<THoldOffMutex> guard(g.Lock);
        const TStubSlot& slot = Slot(id);
        for (Integer r = 0; r < slot.RowCount; ++r) {
            const TStubRow& row = slot.Rows[r];
            if (row.Acquires || !CallFailed(row, result)) continue;
            for (const TExtracted& e : extracted) {
                TAPIList* list = CategoryList(e.Category);
                if (!list) continue;
                const Integer index = list->Add(e.Item.Handle, e.Item.ApiIndex, e.Item.TypeIndex, 0, nullptr, 0);
                list->Item(index) = e.Item;
            }
            break;
        }
        for (Integer r = 0; r < slot.RowCount; ++r) {
            const TStubRow& row = slot.Rows[r];
            if (!row.Acquires || CallFailed(row, result)) continue;
            try {
                RecordLocked(result, row.CategoryIndex, row.TypeIndex, true, row.HandleIndex, row.ParamsCount,
                             params, frame, row.ApiIndex);
            } catch (...) {
                // This record is dropped; the call succeeded.
            }
        }
    } catch (...) {
    }
    t_recording = false;
}

template <int Id, typename F>
struct TWrapper;

template <int Id, typename R, typename... A>
struct TWrapper<Id, R(A...)> {
    __attribute__((noinline)) static R Call(A... args)
    {
        auto real = reinterpret_cast<R (*)(A...)>(Slot(Id).Real.load(std::memory_order_acquire));
        const NativeUInt params[] = {ToWord(args)...};
        std::vector<TExtracted> extracted;
        BeforeCall(Id, params, extracted);
        R result = real(args...);
        AfterCall(Id, ToWord(result), params, reinterpret_cast<NativeUInt>(__builtin_frame_address(0)), extracted);
        return result;
    }
};

// The wrapper of a routine with the signature of F. Only the type of the
// library's declaration is used: nothing here refers to the library.
template <int Id, typename F>
void* WrapperOf()
{
    return reinterpret_cast<void*>(&TWrapper<Id, F>::Call);
}

constinit TStubSlot g_slots[stCount] = {
    {"HeapCreate", &WrapperOf<stHeapCreate, decltype(win32shim::HeapCreate)>, false},
    {"HeapDestroy", &WrapperOf<stHeapDestroy, decltype(win32shim::HeapDestroy)>, true},
    {"HeapAlloc", &WrapperOf<stHeapAlloc, decltype(win32shim::HeapAlloc)>, false},
    {"HeapReAlloc", &WrapperOf<stHeapReAlloc, decltype(win32shim::HeapReAlloc)>, false},
    {"HeapFree", &WrapperOf<stHeapFree, decltype(win32shim::HeapFree)>, false},
    {"HeapLock", &WrapperOf<stHeapLock, decltype(win32shim::HeapLock)>, false},
    {"HeapUnlock", &WrapperOf<stHeapUnlock, decltype(win32shim::HeapUnlock)>, false},
    {"CreateCompatibleDC", &WrapperOf<stCreateCompatibleDC, decltype(win32shim::CreateCompatibleDC)>, false},
    {"CreateDCA", &WrapperOf<stCreateDCA, decltype(win32shim::CreateDCA)>, false},
    {"CreateDCW", &WrapperOf<stCreateDCW, decltype(win32shim::CreateDCW)>, false},
    {"CreateICA", &WrapperOf<stCreateICA, decltype(win32shim::CreateICA)>, false},
    {"CreateICW", &WrapperOf<stCreateICW, decltype(win32shim::CreateICW)>, false},
    {"DeleteDC", &WrapperOf<stDeleteDC, decltype(win32shim::DeleteDC)>, false},
    {"GetDC", &WrapperOf<stGetDC, decltype(win32shim::GetDC)>, false},
    {"ReleaseDC", &WrapperOf<stReleaseDC, decltype(win32shim::ReleaseDC)>, false},
};

TStubSlot& Slot(int id) { return g_slots[id]; }

TStubSlot* SlotByName(const String& name)
{
    for (TStubSlot& s : g_slots)
        if (UTF8ToString(s.Name) == name) return &s;
    return nullptr;
}

// Whether the wrapper still sits in an import slot (the code hooks' stop
// puts every import back).
bool WrapperInForce(const TStubSlot& slot)
{
    THookedDLLProcedures* hooks = HookedDLLProcedures();
    if (!hooks) return false;
    for (Integer i = 0; i < hooks->GetCount(); ++i)
        if (hooks->GetItem(i).Handler == reinterpret_cast<NativeUInt>(slot.Wrapper())) return true;
    return false;
}

// The system libraries whose routines are tracked are one shared library
// on this platform.
String PlatformLibraryName(const String& module)
{
    for (const char16_t* name : {u"Kernel32.dll", u"Gdi32.dll", u"user32.dll"})
        if (SameText(module, name)) return win32shim::WIN32SHIM_LIBRARY;
    return module;
}

// The export's address in a loaded library; nullptr when the library is not
// loaded or does not export the name.
void* LoadedExport(const String& library, const String& routineName)
{
    const NativeUInt header = FindLoadedModule(library);
    Dl_info info;
    if (header == 0 || !::dladdr(reinterpret_cast<void*>(header), &info) || !info.dli_fname) return nullptr;
    void* handle = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return nullptr;
    void* address = ::dlsym(handle, StringToUTF8(routineName).c_str());
    ::dlclose(handle);
    return address;
}

} // namespace

// --- hooking ------------------------------------------------------------------------------

NativeUInt HookWin32API(const String& module, const String& routineName, const String& category,
                        Integer handleIndex, NativeUInt compareValue, Integer resultKind, bool acquires,
                        Integer paramsCount, const String& typeName)
{
    try {
        assert(!(compareValue != 0 && (resultKind == 0 || resultKind == 3 || resultKind == 4)));
        assert(!((resultKind == 3 || resultKind == 4) && handleIndex < 0));
        assert(acquires || handleIndex >= 0);
        SetLastError(kErrorBadEnvironment);
        const String library = PlatformLibraryName(module);
        if (!g.Categories || FindLoadedModule(library) == 0) return 0;
        void* routine = LoadedExport(library, routineName);
        if (!routine) {
            const Char last = routineName.empty() ? u'\0' : routineName.back();
            if (last == u'A' || last == u'W') return 0;
            HookWin32API(module, routineName + u"A", category, handleIndex, compareValue, resultKind, acquires,
                         paramsCount, typeName);
            return HookWin32API(module, routineName + u"W", category, handleIndex, compareValue, resultKind,
                                acquires, paramsCount, typeName);
        }
        TStubSlot* slot = SlotByName(routineName);
        if (!slot) return 0;
        {
            std::lock_guard<THoldOffMutex> guard(g.Lock);
            // A routine bound to more rows than any table has: refused.
            if (!g.Categories || slot->RowCount == kMaxRowsPerStub) return 0;
            Integer categoryIndex = g.Categories->IndexOf(category);
            if (categoryIndex < 0) categoryIndex = g.Categories->AddObject(category, new TAPIList());
            Integer typeIndex = g.TypeNames->IndexOf(typeName);
            if (typeIndex < 0) typeIndex = g.TypeNames->Add(typeName);
            Integer apiIndex = g.ApiNames->IndexOf(routineName);
            if (apiIndex < 0) apiIndex = g.ApiNames->Add(routineName);
            slot->Rows[slot->RowCount++] = {categoryIndex, typeIndex,  apiIndex, handleIndex,
                                            compareValue,  resultKind, acquires, paramsCount};
            if (g.Stubs->IndexOf(slot) < 0) g.Stubs->Add(slot);
        }
        if (!WrapperInForce(*slot)) {
            // The routine is known before any call can reach the wrapper.
            slot->Real.store(routine, std::memory_order_release);
            void* procedure = nullptr;
            if (!HookImportedProcedure({String()}, library, routineName, slot->Wrapper(), procedure)) {
                const Cardinal error = GetLastError();
                std::lock_guard<THoldOffMutex> guard(g.Lock);
                --slot->RowCount;
                if (slot->RowCount == 0 && g.Stubs) g.Stubs->Remove(slot);
                SetLastError(error);
                return 0;
            }
        }
        SetLastError(0);
        return reinterpret_cast<NativeUInt>(routine);
    } catch (...) {
        OutputDebugStringW((u"HookWin32API failed for " + routineName).c_str());
        SetLastError(kErrorGenFailure);
        return 0;
    }
}

void HookResourceAPIs()
{
    struct TRowText {
        const char16_t* Module;
        const char16_t* Routine;
        const char16_t* Category;
        Integer HandleIndex;
        bool Acquires;
        Integer ParamsCount;
    };
    static const TRowText rows[] = {
        {u"Kernel32.dll", u"HeapCreate", u"Heaps", -1, true, 3},
        {u"Kernel32.dll", u"HeapDestroy", u"Heaps", 0, false, 1},
        {u"Kernel32.dll", u"HeapAlloc", u"HeapMem", -1, true, 3},
        {u"Kernel32.dll", u"HeapReAlloc", u"HeapMem", -1, true, 4},
        {u"Kernel32.dll", u"HeapReAlloc", u"HeapMem", 2, false, 4},
        {u"Kernel32.dll", u"HeapFree", u"HeapMem", 2, false, 3},
        {u"Kernel32.dll", u"HeapLock", u"HeapMemLock", 0, true, 1},
        {u"Kernel32.dll", u"HeapUnlock", u"HeapMemLock", 0, false, 1},
        {u"Gdi32.dll", u"CreateCompatibleDC", u"Device Contexts", -1, true, 1},
        {u"Gdi32.dll", u"CreateDC", u"Device Contexts", -1, true, 4},
        {u"Gdi32.dll", u"CreateIC", u"Device Contexts", -1, true, 4},
        {u"Gdi32.dll", u"DeleteDC", u"Device Contexts", 0, false, 1},
        {u"user32.dll", u"GetDC", u"Device Contexts", -1, true, 1},
        {u"user32.dll", u"ReleaseDC", u"Device Contexts", 1, false, 2},
    };
    for (const TRowText& r : rows)
        HookWin32API(r.Module, r.Routine, r.Category, r.HandleIndex, 0, 1, r.Acquires, r.ParamsCount, r.Category);
}

// --- activation ---------------------------------------------------------------------------

namespace {

void CreateObjects()
{
    std::lock_guard<THoldOffMutex> guard(g.Lock);
    g.Categories = new TStringListLowLevel(true);
    g.TypeNames = new TStringListLowLevel();
    g.ApiNames = new TStringListLowLevel();
    g.Stubs = new TListLowLevel();
    // Rows name indexes of the lists just made.
    for (TStubSlot& s : g_slots) s.RowCount = 0;
    g.ListsCreated.store(true);
}

// The wrappers stay in the import slots and record nothing until the
// objects exist again.
void ReleaseObjects()
{
    std::lock_guard<THoldOffMutex> guard(g.Lock);
    g.ListsCreated.store(false);
    delete g.Categories;
    delete g.TypeNames;
    delete g.ApiNames;
    delete g.Stubs;
    g.Categories = g.TypeNames = g.ApiNames = nullptr;
    g.Stubs = nullptr;
    for (TStubSlot& s : g_slots) s.RowCount = 0;
}

// 1 forced on, 0 forced off, -1 no switch. The enabling switch is looked
// for first, so with both given it wins.
int ManualSwitch()
{
    const char16_t* const switches[] = {u"PX_EnableResourceLeaks", u"PX_DisableResourceLeaks"};
    for (int s = 0; s < 2; ++s) {
        for (Integer i = 1; i <= ProcessParamCount(); ++i) {
            const String p = ProcessParamStr(i);
            if (p.size() >= 2 && (p[0] == u'/' || p[0] == u'-') && SameText(StringView(p).substr(1), switches[s]))
                return s == 0 ? 1 : 0;
        }
    }
    return -1;
}

// The root class must be in the module that tracks: a tracker in a module
// whose objects come from elsewhere would misjudge the process.
void CheckModule()
{
    HMODULE rootModule = FindModuleBase(reinterpret_cast<NativeUInt>(&SetObjectAllocator));
    const bool foreignRoot = rootModule && rootModule != GetMainModuleHandle();
    if (!IsLibraryOrPackaged() && foreignRoot && GetMainModuleHandle() != GetExeModuleHandle()) {
        String name = GetModuleFileNameStr(GetMainModuleHandle());
        const std::size_t cut = name.find_last_of(u"\\/:");
        if (cut != String::npos) name.erase(0, cut + 1);
        FatalError(u"You can not use res-leaks in \"" + name +
                   u"\" module, because compiled with RunTime-Packages and PallixLog is not.");
    }
}

} // namespace

void ActivateMemoryLeakCheck(const TPallixLeaksOptions& options)
{
    if (IsRunningInIDE()) return;
    try {
        bool on = (options.Bytes[1] & resopt::loResCatchLeaks) != 0;
        const int forced = (options.Bytes[2] & resopt::loResAllowManualOverride) ? ManualSwitch() : -1;
        if (forced >= 0)
            on = forced == 1;
        else if (on && (options.Bytes[1] & resopt::loResOnlyUnderDebugger))
            on = IsDebuggerAttached();
        {
            std::lock_guard<THoldOffMutex> guard(g.Lock);
            g.Options = options;
            if (on)
                g.Options.Bytes[1] |= resopt::loResCatchLeaks;
            else
                g.Options.Bytes[1] &= static_cast<Byte>(~resopt::loResCatchLeaks);
        }
        if (on) {
            // Switching off released the objects; switching on again makes
            // them anew and binds the stubs' rows to them.
            if (!g.ListsCreated.load()) {
                CreateObjects();
                HookResourceAPIs();
            }
            CheckModule();
            EnableResourceLeakTracking();
        } else {
            DisableResourceLeakTracking();
            ReleaseObjects();
        }
    } catch (...) {
        FatalError(u"Error in EResLeaks.ActivateMemoryLeakCheck.");
    }
}

// --- stored options -----------------------------------------------------------------------

bool DecodeStoredResLeakOptions(const Byte* block, std::size_t size, TPallixLeaksOptions& options,
                                bool& useMainModule)
{
    Cardinal signature = 0;
    if (block && size >= 4) std::memcpy(&signature, block, 4);
    // The older format holds only the memory filter's switch.
    if (signature == kPXDataSignature && DecodeStoredLeaksOptions(block, size, options, useMainModule)) return true;
    options = {};
    useMainModule = false;
    return false;
}

bool ReadStoredResLeakOptions()
{
    const TPallixLeaksOptions options = ReadStoredPXDataOptions(DecodeStoredResLeakOptions);
    std::lock_guard<THoldOffMutex> guard(g.Lock);
    g.Options = options;
    return (options.Bytes[1] & resopt::loResCatchLeaks) != 0;
}

// --- the report -----------------------------------------------------------------------------

namespace {

String HexWord(NativeUInt value)
{
    char text[24];
    std::snprintf(text, sizeof text, "$%08llX", static_cast<unsigned long long>(value));
    return UTF8ToString(text);
}

String Describe(const TAPIItem& item, const String& typeName, const String& apiName)
{
    String text = typeName + u" - API: " + apiName;
    if (item.ParamsCount > 0) {
        text += u"(";
        const Integer shown = item.ParamsCount < RES_MAX_PARAMS ? item.ParamsCount : RES_MAX_PARAMS;
        for (Integer i = 0; i < shown; ++i) {
            if (i > 0) text += u", ";
            text += HexWord(item.Params[i]);
        }
        text += u")";
    }
    return text;
}

} // namespace

void ReportResourceLeaks()
{
    DisableLeakTracking();
    DisableResourceLeakTracking();
    // The lists are taken out under the lock and reported without it: the
    // hooks are free to call into the tracker.
    struct TDetached {
        String Name;
        std::unique_ptr<TAPIList> List;
    };
    std::vector<TDetached> categories;
    std::vector<String> typeNames, apiNames;
    Byte before = 0;
    {
        std::lock_guard<THoldOffMutex> guard(g.Lock);
        if (!g.Categories) return;
        for (Integer c = 0; c < g.Categories->GetCount(); ++c) {
            categories.push_back({g.Categories->Get(c), std::unique_ptr<TAPIList>(CategoryList(c))});
            g.Categories->PutObject(c, nullptr);
        }
        for (Integer i = 0; i < g.TypeNames->GetCount(); ++i) typeNames.push_back(g.TypeNames->Get(i));
        for (Integer i = 0; i < g.ApiNames->GetCount(); ++i) apiNames.push_back(g.ApiNames->Get(i));
        before = g.Options.Bytes[1];
        g.Options.Bytes[1] &= static_cast<Byte>(~resopt::loResCatchLeaks);
    }
    // Calls the hooks make into tracked routines are not recorded.
    t_recording = true;
    const char16_t* section = u"Init";
    bool reported = false;
    try {
        ClearLoggerShuttingDown();
        for (TDetached& category : categories) {
            section = u"GetCategory";
            TAPIList* list = category.List.get();
            section = u"EnumItems";
            for (Integer i = 0; list && g.LeakHook && i < list->GetCount(); ++i) {
                const TAPIItem item = list->GetItem(i);
                if (!reported && g.BeginHook) g.BeginHook();
                reported = true;
                const String& typeName = typeNames.at(item.TypeIndex);
                const String& apiName = apiNames.at(item.ApiIndex);
                NativeUInt stack[RES_STACK_DEPTH];
                std::memcpy(stack, item.CallStack, sizeof stack);
                g.LeakHook(Describe(item, typeName, apiName), typeName, category.Name, apiName, stack);
            }
            section = u"FreeAPIList";
            category.List.reset();
        }
        if (reported && g.EndHook) g.EndHook();
    } catch (...) {
        ShowBox(u"Error in EResLeaks \"" + String(section) + u"\" section.", u"Error in EResLeaks");
    }
    SetLoggerShuttingDown();
    t_recording = false;
    std::lock_guard<THoldOffMutex> guard(g.Lock);
    g.Options.Bytes[1] = static_cast<Byte>(g.Options.Bytes[1] | (before & resopt::loResCatchLeaks));
}

// --- the 32-bit stub ------------------------------------------------------------------------

namespace {

// push ebp; mov ebp, esp; mov edx, 0xAAAAAAAA; mov ecx, 0xBBBBBBBB;
// L: push dword [esp + edx]; dec ecx; jnz L; call 0; cmp eax, 0x33333333;
// je E; push eax; mov edx, 0xCCCCCCCC; mov ecx, 0xDDDDDDDD; push 0xEEEEEEEE;
// push ebp; push 0x22222222; push 0x44444444; push 0xF0FFFFFF;
// call 0x11111111; pop eax; E: pop ebp; ret 0x1234
constexpr Byte kStubTemplate[RES_STUB_TEMPLATE_SIZE] = {
    0x55, 0x8B, 0xEC,                         //
    0xBA, 0xAA, 0xAA, 0xAA, 0xAA,             //
    0xB9, 0xBB, 0xBB, 0xBB, 0xBB,             //
    0xFF, 0x34, 0x14, 0x49, 0x75, 0xFA,       //
    0xE8, 0x00, 0x00, 0x00, 0x00,             //
    0x3D, 0x33, 0x33, 0x33, 0x33, 0x74, 0x26, //
    0x50,                                     //
    0xBA, 0xCC, 0xCC, 0xCC, 0xCC,             //
    0xB9, 0xDD, 0xDD, 0xDD, 0xDD,             //
    0x68, 0xEE, 0xEE, 0xEE, 0xEE, 0x55,       //
    0x68, 0x22, 0x22, 0x22, 0x22,             //
    0x68, 0x44, 0x44, 0x44, 0x44,             //
    0x68, 0xFF, 0xFF, 0xFF, 0xF0,             //
    0xE8, 0x11, 0x11, 0x11, 0x11,             //
    0x58, 0x5D, 0xC2, 0x34, 0x12,
};

// The offset of the bytes in the template; a marker that is missing is a
// broken template.
std::size_t MarkerOffset(const Byte* bytes, std::size_t count)
{
    for (std::size_t i = 0; i + count <= RES_STUB_TEMPLATE_SIZE; ++i)
        if (std::memcmp(kStubTemplate + i, bytes, count) == 0) return i;
    assert(!"stub template marker missing");
    return 0;
}

std::size_t Marker32(Cardinal value)
{
    Byte bytes[4];
    std::memcpy(bytes, &value, 4);
    return MarkerOffset(bytes, 4);
}

void Put32(Byte* code, std::size_t offset, Cardinal value) { std::memcpy(code + offset, &value, 4); }

} // namespace

const Byte* ResStubTemplate() { return kStubTemplate; }

Cardinal MeasureResStubTemplate()
{
    constexpr NativeUInt base = 0x10000;
    TImageCodeView view(base, 0x1000, 32);
    view.SetRange(base, 0x1000, PAGE_EXECUTE_READ);
    std::memcpy(view.Data(), kStubTemplate, RES_STUB_TEMPLATE_SIZE);
    return GetCodeSizeToReturn(base, 4096, view);
}

void BuildResStub(TCodeView& view, NativeUInt stub, const TResStubRow& row, NativeUInt routine,
                  NativeUInt recorder)
{
    assert(row.ParamsCount >= 0 && row.ParamsCount * 4 <= 0xFFFF);
    Byte code[RES_STUB_TEMPLATE_SIZE];
    std::memcpy(code, kStubTemplate, sizeof code);
    const auto params = static_cast<Cardinal>(row.ParamsCount);
    Put32(code, Marker32(0xAAAAAAAA), params * 4 + 4);
    Put32(code, Marker32(0xBBBBBBBB), params);
    const std::size_t compare = Marker32(0x33333333);
    Put32(code, compare, row.CompareValue);
    assert(code[compare + 4] == 0x74);
    if (row.ResultKind == 2) code[compare + 4] = 0x75;
    Put32(code, Marker32(0xCCCCCCCC), static_cast<Cardinal>(row.CategoryIndex));
    Put32(code, Marker32(0xDDDDDDDD), static_cast<Cardinal>(row.TypeIndex));
    Put32(code, Marker32(0xEEEEEEEE), static_cast<Cardinal>(row.ApiIndex));
    Put32(code, Marker32(0x22222222), params);
    Put32(code, Marker32(0x44444444), static_cast<Cardinal>(row.HandleIndex));
    Put32(code, Marker32(0xF0FFFFFF), row.Acquires ? 0xFFFFFFFFu : 0u);
    const Byte ret[] = {0x34, 0x12};
    const auto pop = static_cast<Word>(params * 4);
    std::memcpy(code + MarkerOffset(ret, 2), &pop, 2);
    const Byte realCall[] = {0xE8, 0x00, 0x00, 0x00, 0x00};
    const Byte recorderCall[] = {0xE8, 0x11, 0x11, 0x11, 0x11};
    const std::size_t realAt = MarkerOffset(realCall, 5);
    const std::size_t recorderAt = MarkerOffset(recorderCall, 5);
    view.Write(stub, code, sizeof code);
    WriteCallOrJump(stub + realAt, routine, true, view);
    WriteCallOrJump(stub + recorderAt, recorder, true, view);
}

// --- start and stop -------------------------------------------------------------------------

namespace {

void ResLeaksInit()
{
    DisableLeakTracking();
    try {
        g.StubSize = MeasureResStubTemplate();
        const bool wanted = ReadStoredResLeakOptions();
        g.Wanted = wanted;
        if (!IsRunningInIDE()) {
            if (wanted && g.ListsCreated.load()) {
                ShowBox(u"PallixLog resource filter is already installed.", u"Already installed.");
            } else {
                TPallixLeaksOptions options = GetResLeaksOptions();
                if (wanted) {
                    EnableResourceLeakTracking();
                } else {
                    DisableResourceLeakTracking();
                    options = {};
                }
                resleaks::ActivateMemoryLeakCheck(options);
            }
        }
    } catch (...) {
        EnableLeakTracking();
        FatalError(u"Error in EResLeaks.Initialization.");
    }
    EnableLeakTracking();
}

void ResLeaksDone()
{
    if (IsRunningInIDE()) return;
    try {
        DisableLeakTracking();
        DisableResourceLeakTracking();
        ReportResourceLeaks();
        ReleaseObjects();
    } catch (...) {
        FatalError(u"Error in EResLeaks.Finalization.");
    }
}

} // namespace

void EResLeaksStart() { SafeExec(ResLeaksInit, u"EResLeaks.Init"); }
void EResLeaksStop() { SafeExec(ResLeaksDone, u"EResLeaks.Done"); }

} // namespace resleaks
