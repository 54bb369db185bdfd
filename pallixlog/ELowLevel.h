// The bottom of the exception logger: the protocol by which every logger
// module starts and stops (SafeExec), the memory probes that every reader of
// foreign memory uses, the per-thread memory-map slot, jump following and
// raw code patching, command-line switches, console output, module handles,
// file probes, frame helpers and the logger's process-wide lock.
//
// This layer runs before the run-time services are up, while the process is
// going down and inside other threads' faults. It reports failure through
// results and the thread's last-error code, never by raising, and the
// probes neither allocate nor fault: stack walks call them for every word.
#pragma once

#include "pallixlog/ETypes.h"
#include "rtl/RtlTypes.h"
#include "windows/CodeView.h"

#include <cstddef>

// --- module start and stop -----------------------------------------------

using TInitDoneProc = void (*)();
using TInitDoneErrorHandler = void (*)(TInitDoneProc routine, const String& name);
using TInitDoneTraceHook = void (*)(const String& name);

// Runs one start or stop routine. A name holding "Init" marks the logger as
// initialising, one holding "Done" as finalising. A routine that raises is
// reported to the debugger output and to the failure hook, and its exception
// goes on.
void SafeExec(TInitDoneProc routine, const String& name);
TInitDoneErrorHandler GetInitDoneErrorHandler();
void SetInitDoneErrorHandler(TInitDoneErrorHandler handler);
TInitDoneTraceHook GetInitDoneTraceHook();
void SetInitDoneTraceHook(TInitDoneTraceHook hook);

// The logger's process-wide lock, re-entrant for its owner.
void EnterGlobalLock();
void LeaveGlobalLock();

// --- memory probes ---------------------------------------------------------

constexpr Cardinal READABLE_PROTECTION_MASK = 0xEE;
constexpr Cardinal EXECUTABLE_PROTECTION_MASK = 0xF0;

struct TSystemInfo {
    NativeUInt PageSize;
    NativeUInt MinimumApplicationAddress;
    NativeUInt MaximumApplicationAddress;
    Cardinal NumberOfProcessors;
};
void GetSystemInfoCopy(TSystemInfo& info);
NativeUInt GetPageSize();

// Probes of this process; the forms taking a view probe that view instead
// (and skip the memory hooks, which know only this process).
bool IsPlausibleAddress(NativeUInt address, const TCodeView& view = ProcessCodeView());
// The whole length when [address, address + length) is committed with a
// protection that shares a bit with mask (0 = readable), else 0.
NativeUInt GetAccessibleSize(NativeUInt address, NativeUInt length, Cardinal mask = 0,
                             const TCodeView& view = ProcessCodeView());
// How many bytes from address on, up to length, can be read.
NativeUInt GetReadablePrefix(NativeUInt address, NativeUInt length, const TCodeView& view = ProcessCodeView());
bool IsReadableMemory(const void* address, NativeUInt length);
bool IsExecutableMemory(const void* address, NativeUInt length);
bool IsReadableMemory(NativeUInt address, NativeUInt length, const TCodeView& view);
bool IsExecutableMemory(NativeUInt address, NativeUInt length, const TCodeView& view);
bool SameMemory(const void* a, const void* b, NativeUInt length);

// While one exists on the thread (a stack walk, a code listing), the
// executable probe of this process answers from the code regions of a
// reading of the memory map kept while no module is loaded or unloaded; an
// address they do not show as a module's code is checked against one fresh
// reading per scope. Outside any scope every probe asks the system. Nested
// scopes share the outermost one's reading.
class TCodeRegionScope {
public:
    TCodeRegionScope();
    ~TCodeRegionScope();
    TCodeRegionScope(const TCodeRegionScope&) = delete;
    TCodeRegionScope& operator=(const TCodeRegionScope&) = delete;
};
// How often the code regions were read from the memory map (tests).
unsigned CodeRegionSnapshotReads();

// Set by the exception manager: asked instead of probing.
using TMemoryProbeHook = bool (*)(NativeUInt* mapSlot, NativeUInt address, NativeUInt length);
void SetReadableMemoryHook(TMemoryProbeHook hook);
void SetExecutableMemoryHook(TMemoryProbeHook hook);
TMemoryProbeHook GetReadableMemoryHook();
TMemoryProbeHook GetExecutableMemoryHook();

// --- the thread's memory-map slot ------------------------------------------
// 0: no map; 1 and 2: modes for the memory hooks (2 = build a map on
// demand); a value not below the page size: a map object the thread owns.

class TThreadMemoryMap {
public:
    virtual ~TThreadMemoryMap() = default;
};

NativeUInt* ThreadMemoryMapSlot();
NativeUInt BeginThreadMemoryMap();
void EndThreadMemoryMap(NativeUInt previous);
void EnableThreadMemoryMap();
NativeUInt DisableThreadMemoryMap();
void SetThreadMemoryMap(NativeUInt value);
void FreeThreadMemoryMap();

// Zero-filled whole pages covering size, plus two; block receives what the
// caller frees with FreeMem. Answers the first page boundary above block.
void* AllocPageAligned(NativeUInt size, void*& block);

// --- code --------------------------------------------------------------------

// Follows one jump thunk (EB, E9, FF 25); the address itself when there is
// none or it leads nowhere executable.
NativeUInt GetJumpTarget(NativeUInt address, const TCodeView& view = ProcessCodeView());
// Overwrites committed memory, code included. Reports through the last
// error: ERROR_INVALID_PARAMETER for an address outside committed memory.
void WriteCodeBytes(NativeUInt address, const void* bytes, std::size_t count, TCodeView& view = ProcessCodeView());
// E8 (call) or E9 (jump) with a 32-bit displacement; answers address + 5.
NativeUInt WriteCallOrJump(NativeUInt address, NativeUInt target, bool isCall, TCodeView& view = ProcessCodeView());
// The offset of address in its module's code as map files count it.
NativeUInt AddressToModuleOffset(NativeUInt address);

void* GetCurrentAddress();
void* GetCurrentFrame();
void* GetTopOfStack();
void* GetFrameReturnAddress(int level);

bool IsDebuggerAttached();
void BreakToDebugger();
void ResetFPU();

// --- process and environment -----------------------------------------------

// "--px_" followed by name, exactly (case-sensitive).
bool HasCommandLineSwitch(const String& name);

// 0 undecided, 1 console, 2 redirected as ANSI bytes, 3 redirected as UTF-16LE.
Byte GetConsoleOutputMode();
void WriteConsoleText(const String& text);
void WriteConsoleLine(const String& text);
// Forgets the decided mode (a process decides once; tests decide again).
void ResetConsoleOutputMode();

bool IsRunningInIDE();
bool IsLibraryOrPackaged();

// Module handles are the load addresses of the modules' headers (spelled
// as the system loader stand-in spells them).
using HMODULE = void*;
String GetModuleFileNameStr(HMODULE module);
HMODULE GetExeModuleHandle();
HMODULE GetMainModuleHandle();
// The module holding address, nullptr when none.
HMODULE FindModuleBase(NativeUInt address);

struct TFileTimes {
    Int64 CreationTime;   // nanoseconds since the Unix epoch
    Int64 LastAccessTime;
    Int64 LastWriteTime;
    bool Valid;
};
TFileTimes GetFileTimes(const String& path);
void SetFileTimes(const String& path, const TFileTimes& times);
bool CanWriteToFile(const String& path);
bool CanReadFromFile(const String& path);
bool ForceDeleteFile(const String& fileName);

void SetDebuggerThreadName(Cardinal threadId, const String& name);
bool IsThreadVarsAllocated();

bool IsPXDataMagic(Cardinal value);
void NormalizeDataVersion(Word& version);
String CopyStringUnique(const String& text);

// The default text protection copies; logger start-up installs its own.
using TTextProtectionHook = void (*)(const String& text, String& out);
TTextProtectionHook GetTextProtectionHook();
void SetTextProtectionHook(TTextProtectionHook hook);

void ELowLevelStart();
void ELowLevelStop();
