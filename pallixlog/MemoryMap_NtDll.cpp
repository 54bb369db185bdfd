// Operating-system entry points. See MemoryMap_NtDll.h.

#include "pallixlog/MemoryMap_NtDll.h"

#include "pallixlog/ELowLevel.h"
#include "pallixlog/ESysDLLs.h"

namespace {

TOSEntryPoints g_entries;

void* Find(HMODULE module, const char* name) { return module ? GetProcAddress(module, name) : nullptr; }

void NtDllResolve()
{
    TOSEntryPoints e;
    HMODULE nt = GetNtDllHandle(), k32 = GetKernel32Handle(), psapi = GetPSAPIHandle(), img = GetImageHlpHandle();
    e.RtlInitUnicodeString = Find(nt, "RtlInitUnicodeString");
    e.ZwOpenFile = Find(nt, "ZwOpenFile");
    e.ZwClose = Find(nt, "ZwClose");
    e.NtQueryObject = Find(nt, "NtQueryObject");
    e.NtQueryInformationProcess = Find(nt, "NtQueryInformationProcess");
    e.NtQueryInformationThread = Find(nt, "NtQueryInformationThread");
    e.NtQuerySection = Find(nt, "NtQuerySection");
    e.RtlCreateQueryDebugBuffer = Find(nt, "RtlCreateQueryDebugBuffer");
    e.RtlQueryProcessDebugInformation = Find(nt, "RtlQueryProcessDebugInformation");
    e.RtlDestroyQueryDebugBuffer = Find(nt, "RtlDestroyQueryDebugBuffer");
    e.OpenThread = Find(k32, "OpenThread");
    e.QueryFullProcessImageNameW = Find(k32, "QueryFullProcessImageNameW");
    e.CreateToolhelp32Snapshot = Find(k32, "CreateToolhelp32Snapshot");
    e.Process32FirstW = Find(k32, "Process32FirstW");
    e.Process32NextW = Find(k32, "Process32NextW");
    e.Thread32First = Find(k32, "Thread32First");
    e.Thread32Next = Find(k32, "Thread32Next");
    // Newer systems moved the routine into kernel32 under a K32 name.
    e.GetProcessImageFileNameW = Find(k32, "K32GetProcessImageFileNameW");
    if (!e.GetProcessImageFileNameW) e.GetProcessImageFileNameW = Find(psapi, "GetProcessImageFileNameW");
    if (!e.GetProcessImageFileNameW) e.GetProcessImageFileNameW = Find(k32, "GetProcessImageFileNameW");
    e.GetModuleFileNameExW = Find(psapi, "GetModuleFileNameExW");
    e.GetProcessMemoryInfo = Find(psapi, "GetProcessMemoryInfo");
    e.EnumProcesses = Find(psapi, "EnumProcesses");
    e.StackWalk64 = Find(img, "StackWalk64");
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
