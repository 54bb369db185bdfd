// The operating-system entry points that the process, thread and stack
// code calls, resolved once when this module starts. A missing entry point
// stays empty and its users skip the feature.
#pragma once

#include "rtl/RtlTypes.h"

struct TOSEntryPoints {
    // ntdll
    void* RtlInitUnicodeString = nullptr;
    void* ZwOpenFile = nullptr;
    void* ZwClose = nullptr;
    void* NtQueryObject = nullptr;
    void* NtQueryInformationProcess = nullptr;
    void* NtQueryInformationThread = nullptr;
    void* NtQuerySection = nullptr;
    void* RtlCreateQueryDebugBuffer = nullptr;
    void* RtlQueryProcessDebugInformation = nullptr;
    void* RtlDestroyQueryDebugBuffer = nullptr;
    // kernel32
    void* OpenThread = nullptr;
    void* QueryFullProcessImageNameW = nullptr;
    void* CreateToolhelp32Snapshot = nullptr;
    void* Process32FirstW = nullptr;
    void* Process32NextW = nullptr;
    void* Thread32First = nullptr;
    void* Thread32Next = nullptr;
    // kernel32's K32 form, else PSAPI's, else kernel32's plain form
    void* GetProcessImageFileNameW = nullptr;
    // PSAPI
    void* GetModuleFileNameExW = nullptr;
    void* GetProcessMemoryInfo = nullptr;
    void* EnumProcesses = nullptr;
    // imagehlp
    void* StackWalk64 = nullptr;
};

const TOSEntryPoints& OSEntryPoints();
// How many of the entry points resolved.
Integer ResolvedOSEntryPointCount();

// Resolves the table; starting again (tests) resolves it afresh.
void MemoryMapNtDllStart();
void MemoryMapNtDllStop();
