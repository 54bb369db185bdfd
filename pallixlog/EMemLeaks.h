// The memory-manager filter and the memory leak report.
//
// The filter puts itself in front of the memory-manager table (the six
// entries of windows/MemoryManager.h). Every block it hands out carries a
// hidden header in front of the user's bytes: a short one (owner, tag, sizes,
// state, marker) for untracked blocks, a full one for tracked blocks, which
// also sit in a doubly linked list and carry the call stack of their
// allocation and a marker after the user's bytes. With the headers the filter
// catches double frees, overruns, frees of damaged blocks, virtual calls on
// freed objects and failed allocations, and at shutdown lists every tracked
// block still allocated (ReportLeaks, EMemLeaksReport.cpp).
//
// This is the lowest layer of the logger: routines report failure through
// results and the thread's last error; only the filter's fatal ends and the
// run-time errors 204/203 stop the process (through TerminateProcess).
#pragma once

#include "pallixlog/EBlockType.h"
#include "pallixlog/EClasses.h"
#include "rtl/RtlTypes.h"
#include "windows/MemoryManager.h"

#include <cstddef>
#include <string_view>

enum TLeakErrorType : Byte {
    leNone = 0, leOverflow = 1, leMultiFree = 2, leInvalidBlock = 3, leHang = 4, leUseAfterFree = 5,
    leOutOfMemory = 6,
};

constexpr Cardinal MM_LIVE_MARKER = 0x700FAB10;
constexpr Cardinal MM_FREED_MARKER = 0x70ABF010;
constexpr Cardinal MM_SHORT_LIVE_MARKER = 0x700FAB11;
constexpr Cardinal MM_SHORT_FREED_MARKER = 0x70ABF011;
constexpr int MM_STACK_DEPTH = 36;
constexpr int MM_NAME_LENGTH = 28;

enum TMemBlockState : Byte { bsLive = 0, bsFreed = 1, bsHidden = 2 };

// The header of a tracked block. Pointer, size, tag and stack fields are
// machine words; Name, State, BlockType and GroupCount keep their widths.
// The whole is a multiple of 16 so that the user's bytes keep the
// allocator's alignment, and the marker is the last word before them.
struct TMemBlockHeader {
    TMemBlockHeader* Prev; // older neighbour in the block list
    TMemBlockHeader* Next; // newer neighbour
    NativeUInt Owner;
    NativeUInt Tag;
    NativeUInt FirstSize; // kept across reallocation
    NativeUInt Size;
    NativeUInt GroupSize;
    char Name[MM_NAME_LENGTH]; // zero-padded, no length byte
    Byte State;
    Byte BlockType;
    Word GroupCount;
    NativeUInt CallStack[MM_STACK_DEPTH]; // 0-terminated when shorter
    Cardinal Check; // derived from the block's address and owner
    Cardinal Marker;
};
static_assert(sizeof(TMemBlockHeader) % 16 == 0);

// The header of an untracked block: not listed, no trailing marker.
struct TMemShortHeader {
    NativeUInt Owner;
    NativeUInt Tag;
    NativeUInt FirstSize;
    NativeUInt Size;
    Byte State;
    Byte BlockType;
    // Size again, its low 48 bits, written when the block is freed: the C
    // library keeps its free lists in the first 32 bytes of a freed block of
    // 1 KiB or more (Size among them), and a second free must still say how
    // large the block was. Zero while the block lives.
    Byte FreedSize[6];
    Cardinal Check; // derived from the block's address and owner
    Cardinal Marker;
};
static_assert(sizeof(TMemShortHeader) % 16 == 0);
static_assert(offsetof(TMemShortHeader, FreedSize) >= 32, "the C library's free-list words would cover it");

// The block test reads the marker and the check word in the 8 bytes in
// front of a pointer first; only when both fit is the rest of the header
// read (a foreign block may start right at the beginning of a mapping).
Cardinal MemBlockCheck(const void* userPointer);

// After the user's bytes of a tracked block: the trailing marker and slack.
constexpr NativeUInt MM_FULL_OVERHEAD = sizeof(TMemBlockHeader) + 4 + 12;
constexpr NativeUInt MM_SHORT_OVERHEAD = sizeof(TMemShortHeader);

// --- leak options (the 16-byte record of GetLeaksOptions) --------------------------
namespace leakopt {
// byte 0
constexpr Byte loCatchLeaks = 0x01;
constexpr Byte loGroupsSonLeaks = 0x02;
constexpr Byte loHideRTLLeaks = 0x04;
constexpr Byte loCatchLeaksExceptions = 0x10;
constexpr Byte loEnableMMDebugMode = 0x20;
constexpr Byte loZeroFreedMemory = 0x40;
constexpr Byte loShareMM = 0x80;
// byte 1
constexpr Byte loAttemptToUseSharedMM = 0x01;
constexpr Byte loOnlyUnderDebugger = 0x20;
constexpr Byte loAllowManualActivation = 0x80;
// byte 2
constexpr Byte loRAWTracing = 0x02;
} // namespace leakopt

// --- the three tables ------------------------------------------------------------------
// Previous: the one in force before the filter (it owns the real memory).
// Installed: the one the filter put in force. Shared: the one published to
// other modules.
const TMemoryManagerEx& PreviousMemoryManager();
const TMemoryManagerEx& InstalledMemoryManager();
const TMemoryManagerEx& SharedMemoryManager();
// The filter's own six routines.
const TMemoryManagerEx& MemLeaksFilterTable();

bool IsMemLeaksInstalled();
bool IsMemLeaksSharing();
bool IsMemLeaksSharingOwner();

// --- switches and thread variables ------------------------------------------------------
void ActivateMemoryLeakCheck(const TPallixLeaksOptions& options);
void GetMemLeaksOptions(TPallixLeaksOptions& options);
// loMinLeakSize (0 = none) and loMaxLeaks (0 or less = none) of the report.
void SetLeakReportLimits(NativeUInt minLeakSize, Integer maxLeaks);
void DisableLeakTracking();
void EnableLeakTracking();
bool IsTrackingAllocation();
// The stack cell that holds the return address into the code that called
// the memory manager, for the allocation running in this thread (0: none).
NativeUInt GetMMEntryFrame();
Integer GetLeakSuspendCount();
void SetLeakSuspendCount(Integer value);

// Live tracked blocks of non-zero size and their total size (untracked
// blocks are not counted).
NativeInt MemLeaksBlockCount();
NativeInt MemLeaksTotalSize();

// A data block through the filter while it is in force, from the C heap
// otherwise (what the program's global operator new gets); FreeRoutedBlock
// takes either kind back whether or not the filter is in force by then.
void* AllocRoutedBlock(std::size_t size);
void FreeRoutedBlock(void* p);

// --- tags, names, expected leaks -----------------------------------------------------------
void SetBlockTag(void* p, NativeUInt value);
NativeUInt GetBlockTag(void* p); // 0 for foreign or freed blocks
void SetBlockName(void* p, std::string_view name); // full headers; cut to 28
void SetDynArrayBlockName(void* array, std::string_view name);
void SetStringBlockName(void* text, std::string_view name);
String GetBlockName(void* p);
bool RegisterExpectedLeak(void* p);
bool RegisterDynArrayLeak(void* array);
bool UnregisterExpectedLeak(void* p);

// The expected leaks: an array of pointers grown through the memory manager
// in force (so that, under the filter, the list and its array are tracked
// blocks the report knows to leave out).
class TRegisteredLeaks {
public:
    TRegisteredLeaks() = default;
    ~TRegisteredLeaks();
    TRegisteredLeaks(const TRegisteredLeaks&) = delete;
    TRegisteredLeaks& operator=(const TRegisteredLeaks&) = delete;
    bool Add(void* p); // false when already present
    bool Delete(void* p);
    void* GetItem(Integer index) const;
    Integer GetCount() const { return FCount; }
    Integer GetCapacity() const { return FCapacity; }
    bool Contains(const void* p) const;
    void** GetData() const { return FData; }

private:
    void** FData = nullptr;
    Integer FCapacity = 0;
    Integer FCount = 0;
};

// --- errors ----------------------------------------------------------------------------------
using TMemoryErrorHook = void (*)(void* p, bool isObject, const String& name, TLeakErrorType errorType,
                                  NativeUInt entryFrame, const NativeUInt* callStack, NativeUInt size);
using TBeforeFreeHook = void (*)(void* p, NativeUInt tag);
void SetMemoryErrorHook(TMemoryErrorHook hook);
TMemoryErrorHook GetMemoryErrorHook();
void SetBeforeFreeHook(TBeforeFreeHook hook);
TBeforeFreeHook GetBeforeFreeHook();
// Writes "EMemLeaks: <type>" to the debug output, then calls the hook; with
// no hook the program ends with run-time error 204 (203 for leOutOfMemory).
void ReportMemoryError(void* p, bool isObject, const String& name, TLeakErrorType errorType, NativeUInt entryFrame,
                       const NativeUInt* callStack, NativeUInt size);
String LeakErrorTypeName(TLeakErrorType errorType);
// False while the filter serves the global operator new or delete or an
// object's delete: those cannot pass an exception on (a raise out of
// operator delete or the nothrow new ends the program; operator new answers
// a failed allocation with bad_alloc), so a hook must not raise the misuse
// it is told of.
bool CanRaiseMemoryError();
// Where a misuse that could not be raised and was not reported goes: the
// debug output and standard error (the service's journal).
void WriteUnraisedMemoryError(const String& text);

// How many freed objects are held back before their memory goes back to the
// previous manager (while loCatchLeaksExceptions is on).
constexpr int MM_OBJECT_QUARANTINE = 64;

// --- the leak report ------------------------------------------------------------------------
using TLeaksBoundaryHook = void (*)(void* data, bool first, const String& text);
using TLeakHook = void (*)(void* data, TBlockType blockType, const String& description, const NativeUInt* callStack,
                           Cardinal groupCount, NativeUInt groupSize, NativeUInt size);
using TComponentNameHook = String (*)(void* object);
void SetLeaksBeginHook(TLeaksBoundaryHook hook);
void SetLeakHook(TLeakHook hook);
void SetLeaksEndHook(TLeaksBoundaryHook hook);
void SetComponentNameHook(TComponentNameHook hook);
TComponentNameHook GetComponentNameHook();

void ReportLeaks();
// The leak report made while the logger that delivers it still runs (its
// senders and report builder are gone by the time the filter itself stops,
// after the program's static objects): called as the logger starts to stop.
// Does nothing unless the filter is installed and tracks leaks; the
// end-check hooks stay for the filter's own stop, which finds no block
// left to report.
void ReportLeaksBeforeLoggerStops();
// The description of one block as the report gives it (class name, counted
// string, array or address), without the name prefix.
String DescribeLeakData(const TMemBlockHeader& header, const void* data);
// The class name of an object from its vtable's type information.
String ObjectClassName(const void* object);
// The index of the construction site of an object of classRef in a
// 32-bit call stack (its calling sequence: B2 01 A1 <class> ... E8, or
// B2 01 E8 <constructor>), -1 when none; reads code through view.
Integer FindConstructionSite(const NativeUInt* callStack, NativeUInt classRef, NativeUInt objectConstructor,
                             const TCodeView& view);

// --- sharing -----------------------------------------------------------------------------------
// The mapping names of this process: "Local\PallixLogMM_PID_" and
// "Local\FastMM_PID_" followed by the process id in 8 upper-case hex digits.
String MemLeaksMappingName(bool compatible);

// --- start and stop --------------------------------------------------------------------------
// Decodes the module's stored filter options from its logger data block;
// false when the block gives none. useMainModule is the flag asking a
// library to read the executable's block instead.
bool DecodeStoredLeaksOptions(const Byte* block, std::size_t size, TPallixLeaksOptions& options, bool& useMainModule);
// Decodes the filter options from the options text of the logger data a
// program file carries at its end ("key=value" lines; absent keys take the
// options object's defaults).
void DecodeLeaksOptionsText(std::string_view text, TPallixLeaksOptions& options);
// Reads the main module's logger data block (or the executable's, when the
// main module's block asks for it) through decode; all-default options when
// no block decodes or reading fails.
using TStoredOptionsDecoder = bool (*)(const Byte* block, std::size_t size, TPallixLeaksOptions& options,
                                       bool& useMainModule);
TPallixLeaksOptions ReadStoredPXDataOptions(TStoredOptionsDecoder decode);
// "EMemLeaks.Init": with wanted == nullptr the module's stored options
// decide; otherwise *wanted is the record to start with.
void EMemLeaksInit(const TPallixLeaksOptions* wanted = nullptr);
// "EMemLeaks.Done".
void EMemLeaksDone();
// Takes the filter out of the table and forgets its state without any
// report (tests; never while blocks of the filter are still to be freed
// through another manager).
void EMemLeaksUninstall();
