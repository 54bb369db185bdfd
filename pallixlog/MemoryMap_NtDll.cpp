// Operating-system entry points. See MemoryMap_NtDll.h.

#include "pallixlog/MemoryMap_NtDll.h"

#include "pallixlog/ELowLevel.h"
#include "pallixlog/ESysDLLs.h"

namespace {

TOSEntryPoints g_entries;

void* FindEntry(HMODULE module, const char* name) { return module ? GetProcAddress(module, name) : nullptr; }

void NtDllResolve()
{
    TOSEntryPoints e;
    HMODULE nt = GetNtDllHandle(), k32 = GetKernel32Handle(), psapi = GetPSAPIHandle(), img = GetImageHlpHandle();
    e.RtlInitUnicodeString = FindEntry(nt, "RtlInitUnicodeString");
    e.ZwOpenFile = FindEntry(nt, "ZwOpenFile");
    e.ZwClose = FindEntry(nt, "ZwClose");
    e.NtQueryObject = FindEntry(nt, "NtQueryObject");
    e.NtQueryInformationProcess = FindEntry(nt, "NtQueryInformationProcess");
    e.NtQueryInformationThread = FindEntry(nt, "NtQueryInformationThread");
    e.NtQuerySection = FindEntry(nt, "NtQuerySection");
    e.RtlCreateQueryDebugBuffer = FindEntry(nt, "RtlCreateQueryDebugBuffer");
    e.RtlQueryProcessDebugInformation = FindEntry(nt, "RtlQueryProcessDebugInformation");
    e.RtlDestroyQueryDebugBuffer = FindEntry(nt, "RtlDestroyQueryDebugBuffer");
    e.OpenThread = FindEntry(k32, "OpenThread");
    e.QueryFullProcessImageNameW = FindEntry(k32, "QueryFullProcessImageNameW");
    e.CreateToolhelp32Snapshot = FindEntry(k32, "CreateToolhelp32Snapshot");
    e.Process32FirstW = FindEntry(k32, "Process32FirstW");
    e.Process32NextW = FindEntry(k32, "Process32NextW");
    e.Thread32First = FindEntry(k32, "Thread32First");
    e.Thread32Next = FindEntry(k32, "Thread32Next");
    // Newer systems moved the routine into kernel32 under a K32 name.
    e.GetProcessImageFileNameW = FindEntry(k32, "K32GetProcessImageFileNameW");
    if (!e.GetProcessImageFileNameW) e.GetProcessImageFileNameW = FindEntry(psapi, "GetProcessImageFileNameW");
    if (!e.GetProcessImageFileNameW) e.GetProcessImageFileNameW = FindEntry(k32, "GetProcessImageFileNameW");
    e.GetModuleFileNameExW = FindEntry(psapi, "GetModuleFileNameExW");
    e.GetProcessMemoryInfo = FindEntry(psapi, "GetProcessMemoryInfo");
    e.EnumProcesses = FindEntry(psapi, "EnumProcesses");
    e.StackWalk64 = FindEntry(img, "StackWalk64");
    g_entries = e;
}

} // namespace

const TOSEntryPoints& OSEntryPoints() { return g_entries; }

Integer ResolvedOSEntryPointCount()
{
    const auto* slots = reinterpret_cast<void* const*>(&g_entries);
    constexpr std::size_t kCount = sizeof(TOSEntryPoints) / sizeof(void*);
    static_assert(kCount == 22, "the table holds 22 entry points");
    Integer n = 0;
    for (std::size_t i = 0; i < kCount; ++i)
        n += slots[i] != nullptr;
    return n;
}

void MemoryMapNtDllStart() { SafeExec(NtDllResolve, u"MemoryMap_NtDll.Init"); }

void MemoryMapNtDllStop()
{
    SafeExec([] { g_entries = TOSEntryPoints{}; }, u"MemoryMap_NtDll.Done");
}
