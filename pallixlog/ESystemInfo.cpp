// The system information getters and the virtual-machine detection.
//
// A few texts are computed once and kept. Each is read, filled and reset
// under its own lock: two threads filling one at the same moment would
// otherwise free the text the other is still reading. The detection
// probes that fault on ordinary hardware (the VMware and Parallels I/O
// ports, the Virtual PC opcodes) run under a fault guard: an I/O
// instruction in user mode raises SIGSEGV, an unknown opcode SIGILL, and
// either means "not this machine".
#include "pallixlog/ESystemInfo.h"

#include "pallixlog/EBase.h"
#include "pallixlog/EConfig.h"
#include "pallixlog/ECompatibility.h"
#include "pallixlog/EIdentity.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EProcesses.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/ESysDLLs.h"
#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"
#include "windows/Adapters.h"
#include "windows/ImageHlp.h"
#include "windows/Loader.h"
#include "windows/OSVersion.h"
#include "windows/ProcessModules.h"
#include "windows/SignalRecords.h"
#include "windows/SystemFacts.h"

#include <atomic>
#include <cassert>
#include <cctype>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

TDateTime g_startMoment = 0;

// A text computed on first demand and kept. The computation runs under the
// lock, so that a first burst of askers computes it once (the detectors
// among them probe the processor, which is better done by one thread).
class TKeptSystemText {
public:
    // compute() answers the text, or nothing when it must not be kept yet.
    template <class TCompute> std::optional<String> Get(TCompute compute)
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (!FText) FText = compute();
        return FText;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> guard(FLock);
        FText.reset();
    }

private:
    std::mutex FLock;
    std::optional<String> FText;
};

TKeptSystemText g_appFileDescription;
TKeptSystemText g_appName;
TKeptSystemText g_vmName;
std::atomic<TDebuggerProbe> g_debuggerProbe{nullptr};

String ExeName() { return GetModuleFileNameStr(GetExeModuleHandle()); }

} // namespace

// --- application ------------------------------------------------------------------------

TDateTime GetApplicationStartDate()
{
    if (g_startMoment == 0) g_startMoment = Now();
    return g_startMoment;
}

TDateTime GetApplicationStartTime() { return GetApplicationStartDate(); }

String GetAppNameText()
{
    const std::optional<String> name = g_appName.Get([] {
        String text = GetFileNameAndDescription(ExeName());
        return std::optional<String>(text.empty() ? String(u" ") : text);
    });
    assert(name);
    return Trim(*name);
}

String GetAppVersionText() { return GetFileVersionText(ExeName()); }

String ParametersFromCommandLine(const String& commandLine)
{
    String line = Trim(commandLine);
    std::size_t cut;
    if (!line.empty() && line[0] == u'"') {
        cut = line.find(u'"', 1);
    } else {
        cut = line.find(u' ');
    }
    if (cut == String::npos) return String();
    return Trim(StringView(line).substr(cut + 1));
}

String GetAppParameters() { return ParametersFromCommandLine(SystemFactsProvider().GetCommandLine()); }

TDateTime GetAppCompilationDate()
{
    TDateTime date = 0;
    return GetModuleCompilationDate(reinterpret_cast<NativeUInt>(GetExeModuleHandle()), true, date) ? date : 0;
}

// --- user ------------------------------------------------------------------------------------

String GetUserPrivilegesText()
{
    std::vector<TPrivilegeState> privileges;
    if (!SystemFactsProvider().GetPrivileges(privileges)) return String();
    String text;
    for (const TPrivilegeState& p : privileges) {
        String name = p.Name;
        if (name.size() < 31) name.append(31 - name.size(), u' ');
        text += name + (p.Enabled ? u" - ON" : u" - OFF") + u"\r\n";
    }
    return text;
}

// --- windows: none in a service on this platform ------------------------------------------------

String GetWindowClassName(NativeUInt) { return String(); }
String GetWindowCaption(NativeUInt) { return String(); }
String GetControlClassName(NativeUInt) { return String(); }
String GetControlText(NativeUInt) { return String(); }

// --- computer ------------------------------------------------------------------------------------

UInt64 GetTotalPhysicalMemory()
{
    UInt64 total = 0, available = 0;
    return SystemFactsProvider().GetPhysicalMemory(total, available) ? total : 0;
}

UInt64 GetFreePhysicalMemory()
{
    UInt64 total = 0, available = 0;
    return SystemFactsProvider().GetPhysicalMemory(total, available) ? available : 0;
}

namespace {
bool MainModuleDisk(UInt64& total, UInt64& available)
{
    String folder = ExtractFilePath(GetModuleFileNameStr(GetMainModuleHandle()));
    return SystemFactsProvider().GetDiskSpace(folder, total, available);
}
} // namespace

UInt64 GetTotalDiskSpace()
{
    UInt64 total = 0, available = 0;
    return MainModuleDisk(total, available) ? total : 0;
}

UInt64 GetFreeDiskSpace()
{
    UInt64 total = 0, available = 0;
    return MainModuleDisk(total, available) ? available : 0;
}

double GetSystemUpTime() { return static_cast<double>(SystemFactsProvider().GetUptimeMilliseconds()) / 86400000.0; }

String GetCPUName()
{
    TCPUNameValues v = SystemFactsProvider().GetCPUNameValues();
    String name = Trim(v.ProcessorNameString);
    if (name.empty() && !v.VendorIdentifier.empty() && !v.Identifier.empty())
        name = Format(u"%s - %s", {v.VendorIdentifier, v.Identifier});
    return name.empty() ? String(u"Unknown CPU") : name;
}

String GetDisplayModeText() { return String(); }
Integer GetDisplayDPI() { return 0; }
String GetVideoCardText() { return String(); }
String GetDefaultPrinterText() { return String(); }

// --- virtual machines --------------------------------------------------------------------------

namespace {

struct TCpuid {
    Cardinal Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
};

bool Cpuid(Cardinal leaf, TCpuid& r)
{
#if defined(__x86_64__) || defined(__i386__)
    __cpuid(leaf, r.Eax, r.Ebx, r.Ecx, r.Edx);
    return true;
#else
    (void)leaf;
    (void)r;
    return false;
#endif
}

bool HypervisorBit()
{
    TCpuid r;
    return Cpuid(1, r) && (r.Ecx & 0x80000000u) != 0;
}

String DetectWine()
{
    HMODULE ntdll = GetNtDllHandle();
    if (!ntdll) return String();
    auto version = reinterpret_cast<const char* (*)()>(GetProcAddress(ntdll, "wine_get_version"));
    auto build = reinterpret_cast<const char* (*)()>(GetProcAddress(ntdll, "wine_get_build_id"));
    bool unix = GetProcAddress(ntdll, "wine_nt_to_unix_file_name") != nullptr;
    if (!version && !build && !unix) return String();
    String text = u"Wine";
    if (version) text += u" " + UTF8ToString(version());
    if (build) text += u" (" + UTF8ToString(build()) + u")";
    return text;
}

#if defined(__x86_64__)
// Each routine loads the registers, runs the one instruction a hypervisor
// answers, and stores them back; on ordinary hardware the instruction
// faults and the routine is abandoned there.
void VMwareBackdoorRoutine(TProbeRegisters& r)
{
    asm volatile("inl %%dx, %%eax" : "+a"(r.Eax), "+b"(r.Ebx), "+c"(r.Ecx), "+d"(r.Edx) : : "memory");
}

void VirtualPCRoutine1(TProbeRegisters& r)
{
    asm volatile(".byte 0x0F, 0x3F, 0x07, 0x0B" : "+a"(r.Eax), "+b"(r.Ebx), "+c"(r.Ecx), "+d"(r.Edx) : : "memory");
}

void VirtualPCRoutine2(TProbeRegisters& r)
{
    asm volatile(".byte 0x0F, 0xC7, 0xC8, 0x01, 0x00" : "+a"(r.Eax), "+b"(r.Ebx), "+c"(r.Ecx), "+d"(r.Edx) : : "memory");
}

void ParallelsRoutine(TProbeRegisters& r)
{
    asm volatile("inl %%dx, %%eax"
                 : "+a"(r.Eax), "+b"(r.Ebx), "+c"(r.Ecx), "+d"(r.Edx), "+S"(r.Esi)
                 :
                 : "memory");
}
#endif

} // namespace

bool RunProcessorProbe(TProcessorProbe probe, TProbeRegisters& regs)
{
    assert(probe);
    // A fault signal blocked in this thread (a report built from inside a
    // handler that blocks them) would end the process instead of reaching
    // the guard, so they are let through while the probe runs.
    sigset_t faults, previous;
    sigemptyset(&faults);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) sigaddset(&faults, signal);
    pthread_sigmask(SIG_UNBLOCK, &faults, &previous);
    TExceptionRecord rec;
    const bool faulted = SignalGuard([&] { probe(regs); }, rec);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return !faulted;
}

String ProbeVMwareBackdoor()
{
#if defined(__x86_64__)
    TProbeRegisters r;
    r.Eax = 0x564D5868;
    r.Ecx = 10;
    r.Edx = 0x5658;
    if (!RunProcessorProbe(VMwareBackdoorRoutine, r) || r.Ebx != 0x564D5868) return String();
    switch (r.Ecx) {
    case 1: return u"VMWare Express";
    case 2: return u"VMWare ESX";
    case 3: return u"VMWare GSX";
    case 4: return u"VMWare Workstation";
    default: return u"VMWare";
    }
#else
    return String();
#endif
}

bool ProbeVirtualPC()
{
#if defined(__x86_64__)
    TProbeRegisters first;
    first.Eax = 1;
    if (RunProcessorProbe(VirtualPCRoutine1, first) && first.Ebx == 0) return true;
    TProbeRegisters second;
    return RunProcessorProbe(VirtualPCRoutine2, second);
#else
    return false;
#endif
}

String ProbeParallels()
{
#if defined(__x86_64__)
    TProbeRegisters r;
    r.Eax = 0x13;
    r.Ebx = 0x3141;
    r.Edx = 0xE4;
    r.Esi = 1;
    if (!RunProcessorProbe(ParallelsRoutine, r) || r.Eax != 0x3141 || r.Ebx == 0x3141 || r.Ebx == 0) return String();
    const Integer version = static_cast<Integer>(r.Ebx);
    return version < 0 ? String(u"Parallels") : Format(u"Parallels %d", {version});
#else
    return String();
#endif
}

namespace {

String DetectVMware()
{
    String answer = ProbeVMwareBackdoor();
    if (!answer.empty()) return answer;
    TCpuid r;
    if (HypervisorBit() && Cpuid(0x40000000, r) && r.Ebx == 0x61774D56 && r.Ecx == 0x4D566572 && r.Edx == 0x65726177)
        return u"VMWare";
    return String();
}

String DetectVirtualBox()
{
    TPallixProcessesList* list = CreateChecked<TPallixProcessesList>();
    String answer;
    try {
        list->Refresh();
        for (Integer i = 0; i < list->GetCount() && answer.empty(); ++i)
            if (LowerCase(list->GetItem(i).Name).find(u"vboxservice") != String::npos) answer = u"VirtualBox";
    } catch (...) {
    }
    list->Destroy();
    delete list;
    return answer;
}

String DetectVirtualPC() { return ProbeVirtualPC() ? String(u"VirtualPC") : String(); }

String DetectSandbox()
{
    for (const TProcessModule& m : EnumProcessModulesList())
        if (SameText(ExtractFileName(m.FileName), u"SbieDll.dll")) return u"Sandboxie";
    // The analysis sandboxes are told by the product id their images share.
    const String productId =
        ReadRegString(HKEY_LOCAL_MACHINE, u"\\Software\\Microsoft\\Windows\\CurrentVersion", u"ProductId", String());
    if (productId == u"55274-640-2673064-23950") return u"Joe Box";
    if (productId == u"76487-644-3177037-23510") return u"CW Sandbox";
    if (productId == u"76487-337-8429955-22614") return u"Anubis";
    return String();
}

String DetectHypervisor()
{
    if (!HypervisorBit()) return String();
    TCpuid vendor, iface, version;
    if (Cpuid(0x40000000, vendor) && vendor.Ebx == 0x7263694D && vendor.Ecx == 0x666F736F &&
        vendor.Edx == 0x76482074 && Cpuid(0x40000001, iface) && iface.Eax == 0x31237648) {
        String text = u"Microsoft Hypervisor";
        if (Cpuid(0x40000002, version)) {
            if ((version.Ebx >> 16) != 0)
                text += Format(u" %d.%d.%d", {static_cast<Integer>(version.Ebx >> 16),
                                              static_cast<Integer>(version.Ebx & 0xFFFF),
                                              static_cast<Int64>(version.Eax)});
            if (version.Ecx != 0) text += Format(u" Service Pack %d", {static_cast<Int64>(version.Ecx)});
        }
        return text;
    }
    return u"Hypervisor";
}

} // namespace

void SetVirtualMachineDebuggerProbe(TDebuggerProbe probe) { g_debuggerProbe.store(probe); }

void ResetVirtualMachineName() { g_vmName.Reset(); }

namespace {

// The virtual machine the program runs on, "native" for none; nothing
// while a debugger is attached, whose traps the probes would trip.
std::optional<String> DetectVirtualMachine()
{
    TDebuggerProbe probe = g_debuggerProbe.load();
    if (probe ? probe() : IsDebuggerAttached()) return std::nullopt;
    // The detectors run with the logger off in this thread, so that nothing
    // they trip over is reported.
    Cardinal thread = GetCurrentThreadId();
    bool wasActive = IsLoggerActiveInThread(thread);
    SetLoggerStateInThread(thread, false);
    String answer;
    try {
        String (*const detectors[])() = {DetectWine,       DetectVMware,  DetectVirtualPC,   ProbeParallels,
                                            DetectVirtualBox, DetectSandbox, DetectHypervisor};
        for (auto detect : detectors) {
            answer = detect();
            if (!answer.empty()) break;
        }
    } catch (...) {
        answer.clear();
    }
    SetLoggerStateInThread(thread, wasActive);
    return answer.empty() ? String(u"native") : answer;
}

} // namespace

String GetVirtualMachineName()
{
    const std::optional<String> name = g_vmName.Get(DetectVirtualMachine);
    return !name || *name == u"native" ? String() : *name;
}

// --- operating system ---------------------------------------------------------------------------

namespace {

const Char* const kOSClassNames[] = {u"",     u"2000", u"XP", u"2003", u"Vista",  u"2008",
                                     u"7",    u"2008 R2", u"8", u"2012", u"8.1", u"2012 R2"};

// This process runs on a 64-bit system when it is a 64-bit process itself
// (a 32-bit one would be told by WOW64).
bool Is64BitSystem() { return sizeof(void*) == 8; }

struct TLanguage {
    const char* Prefix; // of the locale name, as in "de_DE.UTF-8"
    Word LangId;
    const Char* Name;
};

// The languages a locale name is most often given in; others give "".
const TLanguage kSystemInfoLanguages[] = {
    {"en_GB", 0x0809, u"English"}, {"en", 0x0409, u"English"},   {"de", 0x0407, u"German"},
    {"fr", 0x040C, u"French"},     {"es", 0x0C0A, u"Spanish"},   {"it", 0x0410, u"Italian"},
    {"nl", 0x0413, u"Dutch"},      {"pt_BR", 0x0416, u"Portuguese"}, {"pt", 0x0816, u"Portuguese"},
    {"sv", 0x041D, u"Swedish"},    {"da", 0x0406, u"Danish"},    {"nb", 0x0414, u"Norwegian"},
    {"fi", 0x040B, u"Finnish"},    {"pl", 0x0415, u"Polish"},    {"cs", 0x0405, u"Czech"},
    {"ru", 0x0419, u"Russian"},    {"ja", 0x0411, u"Japanese"},  {"zh_TW", 0x0404, u"Chinese"},
    {"zh", 0x0804, u"Chinese"},    {"ko", 0x0412, u"Korean"},    {"C", 0x0409, u"English"},
    {"POSIX", 0x0409, u"English"},
};

String LanguageText(const char* variable)
{
    const char* value = std::getenv(variable);
    if (!value || !*value) value = std::getenv("LANG");
    if (!value || !*value) value = "C";
    std::string locale(value);
    for (const TLanguage& l : kSystemInfoLanguages)
        if (locale.compare(0, std::strlen(l.Prefix), l.Prefix) == 0)
            return Format(u"%s (%s)", {l.Name, IntToHex(static_cast<Cardinal>(l.LangId), 4)});
    return String();
}

} // namespace

// A host that is not Windows is shown as it is: the distribution with its
// version and the architecture, in the place of the Windows name.
String GetOSNameText()
{
    THostSystem host;
    if (GetHostSystem(host)) {
        String text = host.Name;
        if (!host.Version.empty()) text += u" " + host.Version;
        if (!host.Machine.empty()) text += u" " + host.Machine;
        return text + (Is64BitSystem() ? u" (64 bit)" : u" (32 bit)");
    }
    String text = u"Microsoft Windows";
    Byte cls = GetOSVersionClass();
    if (cls != 0 && cls < sizeof kOSClassNames / sizeof kOSClassNames[0]) {
        text += u" " + String(kOSClassNames[cls]);
    } else {
        TOSVersionInfoEx info;
        if (GetVersionExW(info))
            text += Format(u" %d.%d", {static_cast<Int64>(info.dwMajorVersion), static_cast<Int64>(info.dwMinorVersion)});
    }
    return text + (Is64BitSystem() ? u" (64 bit)" : u" (32 bit)");
}

// The kernel's release is such a host's build.
String GetOSBuildText()
{
    THostSystem host;
    if (GetHostSystem(host)) return host.KernelRelease;
    TOSVersionInfoEx info;
    return GetVersionExW(info) ? Format(u"%d", {static_cast<Int64>(info.dwBuildNumber)}) : String();
}

String GetServicePackText()
{
    TOSVersionInfoEx info;
    if (!GetVersionExW(info)) {
        TOSVersionInfoEx basic;
        basic.dwOSVersionInfoSize = OSVERSIONINFOW_SIZE;
        return GetVersionExW(basic) ? Trim(basic.szCSDVersion) : String();
    }
    if (info.wServicePackMajor == 0) return String();
    String text = Format(u"Service pack %d", {static_cast<Integer>(info.wServicePackMajor)});
    if (info.wServicePackMinor != 0) text += Format(u".%d", {static_cast<Integer>(info.wServicePackMinor)});
    return text;
}

String GetSystemLanguageText() { return LanguageText("LC_ALL"); }
String GetSystemUILanguageText() { return LanguageText("LC_MESSAGES"); }
String GetUserUILanguageText() { return LanguageText("LANGUAGE"); }

String GetCharsetText()
{
    // TranslateCharsetInfo's answers for the ANSI code pages.
    static const struct {
        Cardinal CodePage;
        Cardinal Charset;
    } kCharsets[] = {{1252, 0},   {1250, 238}, {1251, 204}, {1253, 161}, {1254, 162}, {1255, 177}, {1256, 178},
                     {1257, 186}, {1258, 163}, {874, 222},  {932, 128},  {936, 134},  {949, 129},  {950, 136}};
    Cardinal cp = GetACP();
    for (const auto& c : kCharsets)
        if (c.CodePage == cp) return Format(u"%d/%d", {static_cast<Int64>(c.Charset), static_cast<Int64>(cp)});
    return String();
}

String GetPlatformText()
{
    THostSystem host;
    if (GetHostSystem(host) && !host.Kernel.empty()) return Trim(host.Kernel + u" " + host.Machine);
    return Is64BitSystem() ? u"Windows x86-64" : u"Windows x86-32";
}

// --- network ------------------------------------------------------------------------------------

String FormatIPAddress(const String& address)
{
    Integer parts[4] = {0, 0, 0, 0};
    std::size_t start = 0;
    for (int i = 0; i < 4 && start <= address.size(); ++i) {
        std::size_t dot = address.find(u'.', start);
        String part = address.substr(start, dot == String::npos ? String::npos : dot - start);
        parts[i] = StrToIntDef(part, 0);
        if (dot == String::npos) break;
        start = dot + 1;
    }
    return Format(u"%.3d.%.3d.%.3d.%.3d", {parts[0], parts[1], parts[2], parts[3]});
}

bool GetNetworkAdaptersInfo(String& ipAddresses, String& subnetMasks, String& gateways, String& primaryDNS,
                            String& secondaryDNS, String& dhcp)
{
    ipAddresses.clear();
    subnetMasks.clear();
    gateways.clear();
    primaryDNS.clear();
    secondaryDNS.clear();
    dhcp.clear();
    TAdaptersProvider& provider = AdaptersProvider();
    if (!provider.Available()) return false;
    Cardinal size = 0;
    if (provider.GetAdaptersInfo(nullptr, size) != ERROR_BUFFER_OVERFLOW) return false;
    std::vector<TAdapterInfo> adapters;
    if (provider.GetAdaptersInfo(&adapters, size) != 0) return false;
    static const String kSep = u" - ";
    static const String kNone = u"000.000.000.000";
    for (const TAdapterInfo& a : adapters) {
        ipAddresses += FormatIPAddress(a.IpAddress) + kSep;
        subnetMasks += FormatIPAddress(a.IpMask) + kSep;
        gateways += FormatIPAddress(a.Gateway) + kSep;
        dhcp += String(a.DhcpEnabled ? u"ON             " : u"OFF            ") + kSep;
        // Every adapter adds one entry to both DNS texts, so that they stay
        // in line with the address texts whatever the query answers.
        String first = kNone, second = kNone;
        Cardinal dnsSize = 0;
        if (provider.GetPerAdapterInfo(a.Index, nullptr, dnsSize) == ERROR_BUFFER_OVERFLOW) {
            std::vector<String> servers;
            if (provider.GetPerAdapterInfo(a.Index, &servers, dnsSize) == 0) {
                if (!servers.empty()) first = FormatIPAddress(servers[0]);
                if (servers.size() > 1) second = FormatIPAddress(servers[1]);
            }
        }
        primaryDNS += first + kSep;
        secondaryDNS += second + kSep;
    }
    for (String* t : {&ipAddresses, &subnetMasks, &gateways, &primaryDNS, &secondaryDNS, &dhcp})
        if (t->size() >= kSep.size() && t->compare(t->size() - kSep.size(), kSep.size(), kSep) == 0)
            t->resize(t->size() - kSep.size());
    return true;
}

// --- file facts ------------------------------------------------------------------------------------

String GetFileNameAndDescription(const String& fileName)
{
    String name = ExtractFileName(ExpandLongPath(NormalizeFilePath(fileName)));
    String description, version;
    GetFileVersionAndDescription(fileName, description, version);
    return description.empty() ? name : Format(u"%s - (%s)", {name, description});
}

String GetFileVersionText(const String& fileName)
{
    String description, version;
    GetFileVersionAndDescription(fileName, description, version);
    return version;
}

String GetFileVersionOrZero(const String& fileName)
{
    String version = GetFileVersionText(fileName);
    return version.empty() ? String(u"0.0.0.0") : version;
}

String GetAppFileDescription()
{
    const std::optional<String> description = g_appFileDescription.Get([] {
        String text, version;
        GetFileVersionAndDescription(ExeName(), text, version);
        return std::optional<String>(text.empty() ? String(u" ") : text);
    });
    assert(description);
    return Trim(*description);
}

String GetFileProductVersion(const String& fileName)
{
    Cardinal handle = 0;
    Cardinal size = GetFileVersionInfoSizeW(fileName, &handle);
    if (size == 0) return String();
    std::vector<Byte> block(size);
    if (!GetFileVersionInfoW(fileName, handle, size, block.data())) return String();
    void* value = nullptr;
    Cardinal len = 0;
    if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", value, len) || len < 4) return String();
    Word lang = 0, codePage = 0;
    std::memcpy(&lang, value, 2);
    std::memcpy(&codePage, static_cast<const Byte*>(value) + 2, 2);
    String key = Format(u"\\StringFileInfo\\%.4X%.4X\\ProductVersion",
                        {static_cast<Integer>(lang), static_cast<Integer>(codePage)});
    if (!VerQueryValueW(block.data(), key, value, len) || len <= 1) return String();
    String text(static_cast<const Char*>(value), len);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text.size() > 1 ? text : String();
}

TPXRect GetProcessWindowsRect(Cardinal) { return TPXRect(); }

void ESystemInfoStart()
{
    g_startMoment = Now();
}

void ESystemInfoStop()
{
    g_appFileDescription.Reset();
    g_appName.Reset();
}
