// Process-level services in the shape of the Windows calls that the
// exception logger's bottom layer makes: debugger output, the message box,
// ending the process, the debugger test, thread names, private heaps, the
// standard output handle and the command line.
//
// The logger runs before and after everything else and inside faults, so
// these stand-ins avoid the run-time library where they can: no exceptions,
// and the ones on the logger's hot or fatal paths allocate nothing. Tests
// replace what would reach the user or end the process: debugger output goes
// to a sink, message boxes answer from a script, and ending the process goes
// through a replaceable handler.
#pragma once

#include "rtl/RtlTypes.h"
#include "windows/Messages.h"

#include <cstddef>
#include <vector>

// --- debugger output ---------------------------------------------------
// Without a sink the text is dropped (there is no debugger channel here).
using TDebugOutputSink = void (*)(const Char* text);
void OutputDebugStringW(const Char* text);
void SetDebugOutputSink(TDebugOutputSink sink);

// --- message box -------------------------------------------------------
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;
constexpr UINT MB_TOPMOST = 0x40000;
constexpr UINT MB_SERVICE_NOTIFICATION = 0x200000;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// The button a box with these flags answers when the user just confirms.
int MessageBoxDefaultButton(UINT flags);

struct TMessageBoxCall {
    HWND Owner;
    String Text;
    String Caption;
    UINT Flags;
};
// Nobody sits in front of this process: the box is recorded and answered
// from the script (one answer per box, in order), else with its default
// button.
int MessageBoxW(HWND owner, const String& text, const String& caption, UINT flags);
std::vector<TMessageBoxCall> RecordedMessageBoxes();
void ResetMessageBoxes(std::vector<int> script = {});

// --- ending the process ------------------------------------------------
// The handler may throw to get out (tests do); when it returns the process
// ends with _exit(ProcessExitStatus(exitCode)).
using TTerminateHandler = void (*)(Cardinal exitCode);
// The status a process ending with a 32-bit exit code leaves: the code's
// low byte, but never 0 for a non-zero code (0 reads as a normal stop).
int ProcessExitStatus(Cardinal exitCode);
[[noreturn]] void TerminateProcess(Cardinal exitCode);
TTerminateHandler SetTerminateHandler(TTerminateHandler handler);

// --- debugger ----------------------------------------------------------
// A tracer (TracerPid in /proc/self/status) counts as a debugger.
bool IsDebuggerPresent();
void DebugBreak();

// Gives a thread of this process its name as tools show it: at most 15
// bytes of UTF-8. Answers false when the thread cannot be named.
bool SetOSThreadName(Cardinal threadId, const String& name);
String GetOSThreadName(Cardinal threadId);

// --- private heaps -----------------------------------------------------
// Independent of malloc (every block is its own mapping), so a heap keeps
// working after the process's allocator has been damaged. Thread-safe.
using HANDLE = void*;
constexpr DWORD HEAP_ZERO_MEMORY = 0x8;
HANDLE HeapCreate(DWORD options, std::size_t initialSize, std::size_t maximumSize);
bool HeapDestroy(HANDLE heap);
void* HeapAlloc(HANDLE heap, DWORD flags, std::size_t size);
void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, std::size_t size);
bool HeapFree(HANDLE heap, DWORD flags, void* block);
std::size_t HeapSize(HANDLE heap, DWORD flags, const void* block);

// --- standard output ---------------------------------------------------
// File descriptors stand for handles; -1 is INVALID_HANDLE_VALUE.
constexpr int INVALID_HANDLE_VALUE_FD = -1;
int GetStdOutputHandle();
// Tests point standard output elsewhere; -2 restores descriptor 1.
void SetStdOutputHandle(int fd);
// Succeeds only on a terminal (the output is then a console); writes UTF-8.
bool WriteConsoleW(int handle, const Char* text, std::size_t length, DWORD& written);
bool WriteFile(int handle, const void* bytes, std::size_t count, DWORD& written);
bool FlushFileBuffers(int handle);

// --- command line ------------------------------------------------------
// The process's parameters (1..count); tests install their own list.
Integer ProcessParamCount();
String ProcessParamStr(Integer index);
void SetProcessParams(const std::vector<String>* params); // nullptr = the real ones
