// Resource-leak tracking: besides memory blocks, the logger reports system
// resources the program acquired and never released (private heaps, their
// blocks, heap locks, device contexts).
//
// The program's import slots of the acquiring and releasing routines are
// redirected (import hooks, EHook.h) to stubs. A stub calls the real
// routine and, when the call succeeded, hands the result, the arguments and
// its frame to the recorder, which adds an item with its call stack to the
// list of the resource's category, or removes the item a release names. At
// shutdown every item still listed is a leak and goes to the report hooks.
//
// On this platform a stub is one C++ wrapper per routine (with the routine's
// own signature); the 32-bit stub built from a machine-code template is
// kept for 32-bit images (tests patch it on an image view).
//
// This is one of the logger's lowest modules: it starts right after the
// code hooks and reports failure through results, the last error and its
// fatal end (exit code 250).
#pragma once

#include "pallixlog/EClasses.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "windows/CodeView.h"

#include <cstddef>

namespace resleaks {

constexpr int RES_MAX_PARAMS = 16;
constexpr int RES_STACK_DEPTH = 36;

// One tracked resource. Handle, arguments and stack entries are machine
// words; the index fields keep their widths (a larger value is a range
// error).
struct TAPIItem {
    NativeUInt Handle;     // the key
    Word ApiIndex;         // in the API-name list
    Byte TypeIndex;        // in the type-name list
    Byte ParamsCount;      // arguments of the acquiring call
    NativeUInt Params[RES_MAX_PARAMS];
    NativeUInt CallStack[RES_STACK_DEPTH]; // 0-terminated when shorter
};

// The items of one category, ordered by Handle (unsigned). Indexes outside
// 0..Count-1 and field values too wide are the run time's range error
// (201); a list that cannot grow raises EOutOfMemory.
class TAPIList : public TObject {
public:
    TAPIList() = default;
    ~TAPIList() override;
    String ClassName() const override { return u"TAPIList"; }

    TAPIItem& Item(Integer index);
    TAPIItem GetItem(Integer index) const;
    // First index whose Handle equals, by a linear scan; -1 when none.
    Integer IndexOf(NativeUInt handle) const;
    // Binary search: true with an equal item's index, else false with the
    // insertion position.
    bool Find(NativeUInt handle, Integer& index) const;
    // Adds unless an item with the handle is listed (the first one stays);
    // answers the index of the handle's item. entryCell is the stack cell
    // holding the return address into the acquiring code (0: no stack).
    Integer Add(NativeUInt handle, Integer apiIndex, Integer typeIndex, Integer paramsCount, const NativeUInt* params,
                NativeUInt entryCell);
    void Insert(Integer index, NativeUInt handle, Integer apiIndex, Integer typeIndex, Integer paramsCount,
                const NativeUInt* params, NativeUInt entryCell);
    void Delete(Integer index);
    void Clear();
    Integer GetCount() const { return FCount; }
    Integer GetCapacity() const { return FCapacity; }

private:
    TAPIItem* FItems = nullptr;
    Integer FCount = 0;
    Integer FCapacity = 0;
};

// --- the leak option bits this module reads (of the 16-byte record) -----------
namespace resopt {
constexpr Byte loResCatchLeaks = 0x02;          // byte 1
constexpr Byte loResOnlyUnderDebugger = 0x40;   // byte 1
constexpr Byte loResAllowManualOverride = 0x01; // byte 2
constexpr Byte loResRAWStackTrace = 0x04;       // byte 2
} // namespace resopt

// --- report hooks -------------------------------------------------------------------
using TResLeaksBoundaryHook = void (*)();
using TResLeakHook = void (*)(const String& description, const String& typeName, const String& categoryName,
                              const String& apiName, const NativeUInt* callStack);
void SetResLeaksBeginHook(TResLeaksBoundaryHook hook);
void SetResLeakHook(TResLeakHook hook);
void SetResLeaksEndHook(TResLeaksBoundaryHook hook);

// --- tracking -----------------------------------------------------------------------
void EnableResourceLeakTracking();
void DisableResourceLeakTracking();
// The lists exist and tracking is on.
bool IsResourceTrackingActive();

// The recorder, as a stub calls it after a successful call of a hooked
// routine (this platform's wrappers record through the same steps). params
// holds the call's paramsCount arguments; frame is the stub's frame (the
// cell above it holds the return address into the routine's caller; 0: no
// call stack).
// handleIndex -1 takes the result as the handle. A failure inside is
// caught and the record dropped: the caller's call has succeeded.
void RecordResourceCall(NativeUInt result, Integer categoryIndex, Integer typeIndex, bool acquires,
                        Integer handleIndex, Integer paramsCount, const NativeUInt* params, NativeUInt frame,
                        Integer apiIndex);

// Redirects the program's imports of routineName from the system library
// module to the routine's stub and binds the row to it. resultKind 1: the
// call failed when the result equals compareValue; 2: when it differs.
// Answers the routine's address, or 0 (last error set). A name that is not
// exported is tried with "A" and then "W" appended (the "W" answer counts).
NativeUInt HookWin32API(const String& module, const String& routineName, const String& category,
                        Integer handleIndex, NativeUInt compareValue, Integer resultKind, bool acquires,
                        Integer paramsCount, const String& typeName);
// Every row of the tracked routines, in order.
void HookResourceAPIs();

// Applies the options: copies them, decides (manual override, debugger
// rule), writes the decision back into loResCatchLeaks, and switches
// tracking on (creating the lists and hooking when they do not exist) or off
// (releasing the lists; the stubs stay and record nothing).
void ActivateMemoryLeakCheck(const TPallixLeaksOptions& options);
// The tracker's copy of the options.
TPallixLeaksOptions GetResLeaksOptions();

// The options of a logger data block: only the current format carries
// them (signature 0x700FAB10, version 7000 or later): 16 bytes at offset 46,
// and at offset 62 the flag asking a library to use the executable's block.
bool DecodeStoredResLeakOptions(const Byte* block, std::size_t size, TPallixLeaksOptions& options,
                                bool& useMainModule);
// The stored options of the main module (or of the executable, when the
// main module's block says so) become the tracker's record; answers their
// loResCatchLeaks bit.
bool ReadStoredResLeakOptions();

// The leak report: every listed item to the hooks, then the lists released.
void ReportResourceLeaks();

// --- the 32-bit stub ----------------------------------------------------------------
// The template, 73 bytes up to and including its return.
constexpr std::size_t RES_STUB_TEMPLATE_SIZE = 73;
const Byte* ResStubTemplate();

struct TResStubRow {
    Integer CategoryIndex;
    Integer TypeIndex;
    Integer ApiIndex;
    Integer HandleIndex;
    Cardinal CompareValue;
    Integer ResultKind;
    bool Acquires;
    Integer ParamsCount;
};

// The template's length as measured by the decoder on a 32-bit view.
Cardinal MeasureResStubTemplate();
// Copies the template to stub (on a 32-bit view) and patches it for the row:
// the call to routine, the markers, and the call to recorder.
void BuildResStub(TCodeView& view, NativeUInt stub, const TResStubRow& row, NativeUInt routine,
                  NativeUInt recorder);

// --- start and stop -----------------------------------------------------------------
// "EResLeaks.Init" and "EResLeaks.Done".
void EResLeaksStart();
void EResLeaksStop();

} // namespace resleaks
