// System libraries, COM binding and class inspection. See ESysDLLs.h.

#include "pallixlog/ESysDLLs.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/CodePages.h"
#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"

#include <algorithm>
#include <atomic>
#include <mutex>

// --- libraries -------------------------------------------------------------------

namespace {

std::atomic<Cardinal> g_errorMode{0};

// One cached handle per library. Racing first uses load the same library
// twice and store the same handle; the extra reference is harmless.
enum TLib {
    libKernel32, libGdi32, libUser32, libAdvApi32, libPSAPI, libImageHlp, libIPHlpApi, libWinSpool,
    libShlwapi, libWinInet, libOle32, libNtDll, libConnect, libWinSock, libDNSAPI, libCrypt32,
    libSchannel, libSecur32, libMAPI, libExtendedMAPI, libDbgHelp, libSymSrv, libCount
};
std::atomic<HMODULE> g_handles[libCount];

THoldOffMutex g_pathLock;
String g_mapiPath, g_extMapiPath, g_dbgHelpPath;

HMODULE Cached(TLib lib, const Char* fileName)
{
    HMODULE h = g_handles[lib].load();
    if (h) return h;
    h = LoadLibrarySilent(fileName, SEM_NOOPENFILEERRORBOX);
    if (h) g_handles[lib].store(h);
    return h;
}

String PathOf(const String& stored)
{
    std::lock_guard<THoldOffMutex> g(g_pathLock);
    return stored;
}

void StorePath(String& slot, const String& path)
{
    std::lock_guard<THoldOffMutex> g(g_pathLock);
    // The slot is a 261-character buffer with its terminator.
    slot = path.substr(0, 260);
}

HMODULE CachedFromPath(TLib lib, const String& storedPath)
{
    HMODULE h = g_handles[lib].load();
    if (h) return h;
    String path = PathOf(storedPath);
    if (path.empty()) return nullptr;
    h = LoadLibrarySilent(path, SEM_NOOPENFILEERRORBOX);
    if (h) g_handles[lib].store(h);
    return h;
}

// COM entry points, resolved at first use.
using TCoInitialize = HRESULT (*)(void*);
using TCoInitializeEx = HRESULT (*)(void*, Cardinal);
using TCoUninitialize = void (*)();
using TCoTaskMemFree = void (*)(void*);
std::atomic<void*> g_coInitialize{nullptr}, g_coInitializeEx{nullptr}, g_coUninitialize{nullptr},
    g_coTaskMemFree{nullptr};

void* Resolve(std::atomic<void*>& slot, const char* name)
{
    void* p = slot.load();
    if (p) return p;
    HMODULE ole = GetOle32Handle();
    p = ole ? GetProcAddress(ole, name) : nullptr;
    if (p) slot.store(p);
    return p;
}

} // namespace

Cardinal SetErrorMode(Cardinal mode) { return g_errorMode.exchange(mode); }
Cardinal GetErrorMode() { return g_errorMode.load(); }

HMODULE LoadLibrarySilent(const String& fileName, Cardinal errorMode)
{
    Cardinal previous = SetErrorMode(errorMode);
    HMODULE h = LoadLibrary(fileName);
    Cardinal code = GetLastError();
    SetErrorMode(previous);
    SetLastError(code);
    return h;
}

HMODULE GetKernel32Handle() { return Cached(libKernel32, u"kernel32.dll"); }
HMODULE GetGdi32Handle() { return Cached(libGdi32, u"gdi32.dll"); }
HMODULE GetUser32Handle() { return Cached(libUser32, u"user32.dll"); }
HMODULE GetAdvApi32Handle() { return Cached(libAdvApi32, u"advapi32.dll"); }
HMODULE GetPSAPIHandle() { return Cached(libPSAPI, u"PSAPI.DLL"); }
HMODULE GetImageHlpHandle() { return Cached(libImageHlp, u"imagehlp.dll"); }
HMODULE GetIPHlpApiHandle() { return Cached(libIPHlpApi, u"iphlpapi.dll"); }
HMODULE GetWinSpoolHandle() { return Cached(libWinSpool, u"winspool.drv"); }
HMODULE GetShlwapiHandle() { return Cached(libShlwapi, u"shlwapi.dll"); }
HMODULE GetWinInetHandle() { return Cached(libWinInet, u"wininet.dll"); }
HMODULE GetOle32Handle() { return Cached(libOle32, u"OLE32.dll"); }
HMODULE GetNtDllHandle() { return Cached(libNtDll, u"ntdll.dll"); }
HMODULE GetConnectDllHandle() { return Cached(libConnect, u"connect.dll"); }
HMODULE GetDNSAPIHandle() { return Cached(libDNSAPI, u"DNSAPI.dll"); }
HMODULE GetCrypt32Handle() { return Cached(libCrypt32, u"Crypt32.dll"); }
HMODULE GetSchannelHandle() { return Cached(libSchannel, u"Schannel.dll"); }
HMODULE GetSecur32Handle() { return Cached(libSecur32, u"Secur32.dll"); }

HMODULE GetWinSockHandle()
{
    HMODULE h = g_handles[libWinSock].load();
    if (h) return h;
    for (const Char* name : {u"ws2_32.dll", u"wsock32.dll", u"mswsock.dll"}) {
        h = LoadLibrarySilent(name, SEM_NOOPENFILEERRORBOX);
        if (h) {
            g_handles[libWinSock].store(h);
            return h;
        }
    }
    return nullptr;
}

void SetMAPILibraryPath(const String& path) { StorePath(g_mapiPath, path); }
void SetExtendedMAPILibraryPath(const String& path) { StorePath(g_extMapiPath, path); }
void SetDbgHelpLibraryPath(const String& path) { StorePath(g_dbgHelpPath, path); }
HMODULE GetMAPIHandle() { return CachedFromPath(libMAPI, g_mapiPath); }
HMODULE GetExtendedMAPIHandle() { return CachedFromPath(libExtendedMAPI, g_extMapiPath); }

HMODULE GetDbgHelpHandle()
{
    HMODULE h = g_handles[libDbgHelp].load();
    if (h) return h;
    h = CachedFromPath(libDbgHelp, g_dbgHelpPath);
    if (h && !g_handles[libSymSrv].load()) {
        // The symbol server library must come from the same folder, or the
        // debugging-help library would pick up an unrelated copy.
        String path = PathOf(g_dbgHelpPath);
        std::size_t cut = path.find_last_of(u"\\/");
        String folder = cut == String::npos ? String() : path.substr(0, cut + 1);
        if (HMODULE sym = LoadLibrarySilent(folder + u"symsrv.dll", SEM_NOOPENFILEERRORBOX))
            g_handles[libSymSrv].store(sym);
    }
    return h;
}

void ReleaseSystemLibraries()
{
    if (IsLibraryOrPackaged()) ReleaseSystemLibrariesNow();
}

void ReleaseSystemLibrariesNow()
{
    g_coInitialize = nullptr;
    g_coInitializeEx = nullptr;
    g_coUninitialize = nullptr;
    g_coTaskMemFree = nullptr;
    for (auto& slot : g_handles)
        if (HMODULE h = slot.exchange(nullptr)) FreeLibrary(h);
}

HRESULT SafeCoInitialize(void* reserved)
{
    auto fn = reinterpret_cast<TCoInitialize>(Resolve(g_coInitialize, "CoInitialize"));
    return fn ? fn(reserved) : E_NOTIMPL;
}

HRESULT SafeCoInitializeEx(void* reserved, Cardinal mode)
{
    auto fn = reinterpret_cast<TCoInitializeEx>(Resolve(g_coInitializeEx, "CoInitializeEx"));
    return fn ? fn(reserved, mode) : SafeCoInitialize(reserved);
}

void SafeCoUninitialize()
{
    if (auto fn = reinterpret_cast<TCoUninitialize>(Resolve(g_coUninitialize, "CoUninitialize"))) fn();
}

void SafeCoTaskMemFree(void* pointer)
{
    if (auto fn = reinterpret_cast<TCoTaskMemFree>(Resolve(g_coTaskMemFree, "CoTaskMemFree"))) fn(pointer);
}

// --- exception codes and contexts ---------------------------------------------------

bool IsLanguageExceptionCode(Cardinal code) { return code >= 0x0EEDFADE && code <= 0x0EEDFAE5; }

bool IsContextEmpty(const TThreadContext32& c)
{
    return (c.Eip | c.Esp | c.Ebp | c.Edi | c.Esi | c.Ebx | c.Edx | c.Ecx | c.Eax) == 0;
}

String CollapseControlChars(StringView text)
{
    String r;
    r.reserve(text.size());
    bool inRun = false;
    for (Char c : text) {
        if (c < 32) {
            if (!inRun) r.push_back(u' ');
            inRun = true;
        } else {
            r.push_back(c);
            inRun = false;
        }
    }
    return r;
}

// --- class inspection --------------------------------------------------------------

namespace {

std::atomic<TVMTLayoutLookupHook> g_layoutLookup{nullptr};
std::atomic<TVMTLayoutReportHook> g_layoutReport{nullptr};

// Where each generation keeps the table's start, the name, the instance
// size and the parent, as offsets below the class pointer.
struct TLayoutSlots {
    NativeUInt Start, Name, Size, Parent;
};

bool SlotsOf(Integer layout, TLayoutSlots& s)
{
    switch (layout) {
    case 2: s = {48, 28, 24, 20}; return true;
    case 3: s = {64, 32, 28, 24}; return true;
    case 4: case 5: case 6: case 7: case 9: case 10: case 11: s = {76, 44, 40, 36}; return true;
    case 12: case 14: case 15: case 16: case 17: s = {88, 56, 52, 48}; return true;
    default: return false;
    }
}

NativeUInt CellSize(const TCodeView& view) { return view.AddressBits() / 8; }

bool ReadCell(const TCodeView& view, NativeUInt address, NativeUInt& value)
{
    value = 0;
    if (view.AddressBits() == 32) {
        Cardinal v = 0;
        if (!view.Read(address, &v, 4)) return false;
        value = v;
        return true;
    }
    UInt64 v = 0;
    if (!view.Read(address, &v, 8)) return false;
    value = static_cast<NativeUInt>(v);
    return true;
}

bool SysDLLsReadable(const TCodeView& view, NativeUInt address, NativeUInt length)
{
    return address != 0 && address >= length && IsReadableMemory(address, length, view);
}

// Class names are read for every exception: the length byte and as much of
// the text as lies in its page are read at once where that succeeds (in
// this process a page is readable as a whole or not at all; a view may
// draw finer lines), else byte and text apart.
bool ReadShortString(const TCodeView& view, NativeUInt address, std::string& bytes)
{
    bytes.clear();
    if (address == 0) return false;
    const NativeUInt page = view.PageSize();
    NativeUInt inPage = std::min<NativeUInt>(256, page - (address & (page - 1)));
    Byte head[256];
    if (!view.Read(address, head, static_cast<std::size_t>(inPage))) {
        inPage = 1;
        if (!view.Read(address, head, 1)) return false;
    }
    const std::size_t len = head[0];
    const std::size_t have = std::min<std::size_t>(len, static_cast<std::size_t>(inPage) - 1);
    bytes.assign(reinterpret_cast<const char*>(head + 1), have);
    if (have == len) return true;
    bytes.resize(len);
    return view.Read(address + 1 + have, bytes.data() + have, len - have);
}

bool IsValidIdentifier(const std::string& s, bool allowHigh)
{
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool ok = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '.')) || (allowHigh && c >= 0x80);
        if (!ok) return false;
    }
    return true;
}

String DecodeClassName(const std::string& bytes)
{
    for (unsigned char c : bytes)
        if (c >= 0x80) {
            String text;
            return DecodeUTF8Strict(bytes, text) ? text : AnsiToString(bytes);
        }
    return String(bytes.begin(), bytes.end());
}

bool ProbeLayout(const TCodeView& view, NativeUInt cls, NativeUInt start, NativeUInt zeroWord, NativeUInt nameSlot,
                 bool allowHigh)
{
    if (!SysDLLsReadable(view, cls - start, start)) return false;
    if (zeroWord) {
        NativeUInt w = 1;
        if (!ReadCell(view, cls - zeroWord, w) || w != 0) return false;
    }
    NativeUInt name = 0;
    std::string bytes;
    return ReadCell(view, cls - nameSlot, name) && ReadShortString(view, name, bytes) &&
           IsValidIdentifier(bytes, allowHigh);
}

// The probes read cells of the 88 bytes below a class: where those can be
// read at once (one read of foreign memory instead of a readability probe
// and two reads for each of three layouts), the cells come from that copy.
// below[kBelow - k] is the byte at cls - k.
constexpr NativeUInt kBelow = 88;

NativeUInt CellBelow(const TCodeView& view, const Byte* below, NativeUInt offset)
{
    if (view.AddressBits() == 32) {
        Cardinal v = 0;
        std::memcpy(&v, below + (kBelow - offset), 4);
        return v;
    }
    UInt64 v = 0;
    std::memcpy(&v, below + (kBelow - offset), 8);
    return static_cast<NativeUInt>(v);
}

bool ProbeLayoutBelow(const TCodeView& view, const Byte* below, NativeUInt zeroWord, NativeUInt nameSlot,
                      bool allowHigh)
{
    if (zeroWord && CellBelow(view, below, zeroWord) != 0) return false;
    std::string bytes;
    return ReadShortString(view, CellBelow(view, below, nameSlot), bytes) && IsValidIdentifier(bytes, allowHigh);
}

NativeUInt ModuleOf(NativeUInt address, const TCodeView& view)
{
    if (&view == &ProcessCodeView()) return reinterpret_cast<NativeUInt>(FindModuleBase(address));
    if (auto* image = dynamic_cast<const TImageCodeView*>(&view)) return image->Base();
    return 0;
}

// The raw short string in a class's name slot; false when the slot is nil
// or cannot be read.
bool RawName(NativeUInt cls, Integer layout, const TCodeView& view, std::string& bytes)
{
    TLayoutSlots s;
    NativeUInt name = 0;
    return SlotsOf(layout, s) && cls > s.Start && ReadCell(view, cls - s.Name, name) && name != 0 &&
           ReadShortString(view, name, bytes);
}

bool WalkComparingRaw(NativeUInt cls, Integer layout, const TCodeView& view, const std::string& wanted)
{
    if (layout == 0) layout = DetectVMTVersion(cls, view);
    for (int depth = 0; cls != 0 && depth < 256; ++depth) {
        std::string bytes;
        if (!RawName(cls, layout, view, bytes)) return false;
        if (bytes == wanted) return true;
        cls = GetVMTParentByLayout(cls, layout, view);
    }
    return false;
}

} // namespace

void SetVMTLayoutHooks(TVMTLayoutLookupHook lookup, TVMTLayoutReportHook report)
{
    g_layoutLookup = lookup;
    g_layoutReport = report;
}

Integer DetectVMTVersion(NativeUInt cls, const TCodeView& view)
{
    if (cls == 0) return 0;
    NativeUInt module = ModuleOf(cls, view);
    if (module != 0)
        if (TVMTLayoutLookupHook lookup = g_layoutLookup.load())
            if (Integer cached = lookup(module)) return cached;
    Integer layout = 0;
    // Newest generation first: its table is the largest, so a smaller probe
    // could match inside it by accident. In this process a copy succeeds
    // exactly where the memory is readable, and a class at least twice the
    // copy's size above 0 passes every probe's range test, so the copy
    // answers those probes as they would.
    Byte below[kBelow];
    static_assert(kBelow == 88, "the largest layout's start");
    if (&view == &ProcessCodeView() && cls >= 2 * kBelow && view.Read(cls - kBelow, below, kBelow)) {
        if (ProbeLayoutBelow(view, below, 80, 56, true))
            layout = 17;
        else if (ProbeLayoutBelow(view, below, 68, 44, true))
            layout = 11;
        else if (ProbeLayoutBelow(view, below, 0, 28, false))
            layout = 2;
    } else if (ProbeLayout(view, cls, 88, 80, 56, true))
        layout = 17;
    else if (ProbeLayout(view, cls, 76, 68, 44, true))
        layout = 11;
    else if (ProbeLayout(view, cls, 48, 0, 28, false))
        layout = 2;
    if (layout != 0 && module != 0)
        if (TVMTLayoutReportHook report = g_layoutReport.load()) report(module, layout);
    return layout;
}

NativeUInt GetClassTypeRaw(NativeUInt object, const TCodeView& view)
{
    NativeUInt cls = 0;
    ReadCell(view, object, cls);
    return cls;
}

NativeUInt GetClassTypeSafe(NativeUInt object, const TCodeView& view)
{
    return IsValidObject(object, view) ? GetClassTypeRaw(object, view) : 0;
}

String GetObjectClassName(NativeUInt object, Integer& layout, const TCodeView& view)
{
    NativeUInt cls = GetClassTypeRaw(object, view);
    if (cls == 0) return String();
    if (layout == 0) layout = DetectVMTVersion(cls, view);
    std::string bytes;
    return RawName(cls, layout, view, bytes) ? DecodeClassName(bytes) : String();
}

String GetClassNameByLayout(NativeUInt cls, Integer layout, const TCodeView& view)
{
    std::string bytes;
    return RawName(cls, layout, view, bytes) ? DecodeClassName(bytes) : String();
}

String GetVMTClassName(NativeUInt cls, const TCodeView& view)
{
    Integer layout = DetectVMTVersion(cls, view);
    std::string bytes;
    if (!RawName(cls, layout, view, bytes)) return String();
    return IsValidIdentifier(bytes, layout >= 9) ? DecodeClassName(bytes) : String();
}

Integer GetVMTInstanceSize(NativeUInt cls, const TCodeView& view)
{
    TLayoutSlots s;
    NativeUInt size = 0;
    if (!SlotsOf(DetectVMTVersion(cls, view), s) || !ReadCell(view, cls - s.Size, size)) return 0;
    return static_cast<Integer>(size);
}

NativeUInt GetVMTParentByLayout(NativeUInt cls, Integer layout, const TCodeView& view)
{
    TLayoutSlots s;
    NativeUInt cell = 0, parent = 0;
    if (!SlotsOf(layout, s) || cls <= s.Start || !ReadCell(view, cls - s.Parent, cell) || cell == 0) return 0;
    ReadCell(view, cell, parent);
    return parent;
}

NativeUInt GetVMTParent(NativeUInt cls, const TCodeView& view)
{
    TLayoutSlots s;
    Integer layout = DetectVMTVersion(cls, view);
    NativeUInt cell = 0, parent = 0;
    if (!SlotsOf(layout, s) || !ReadCell(view, cls - s.Parent, cell) || cell == 0) return 0;
    if (!SysDLLsReadable(view, cell, CellSize(view)) || !ReadCell(view, cell, parent) || parent == 0) return 0;
    return SysDLLsReadable(view, parent - 48, 48) ? parent : 0;
}

bool IsValidVMT(NativeUInt cls, const TCodeView& view)
{
    // Bounded, so that a cycle in damaged tables ends.
    for (int depth = 0; cls != 0 && depth < 256; ++depth) {
        if (GetVMTInstanceSize(cls, view) <= 3) return false;
        String name = GetVMTClassName(cls, view);
        if (name.empty()) return false;
        if (name == u"TObject") return true;
        cls = GetVMTParent(cls, view);
    }
    return false;
}

bool IsValidObject(NativeUInt object, const TCodeView& view)
{
    return object != 0 && SysDLLsReadable(view, object, 4) && IsValidVMT(GetClassTypeRaw(object, view), view);
}

bool IsValidVMTSafe(NativeUInt cls, const TCodeView& view)
{
    try {
        return IsValidVMT(cls, view);
    } catch (...) {
        return false;
    }
}

bool IsValidObjectSafe(NativeUInt object, const TCodeView& view)
{
    try {
        return IsValidObject(object, view);
    } catch (...) {
        return false;
    }
}

bool InheritsFromClassName(NativeUInt cls, const String& name, const TCodeView& view)
{
    for (int depth = 0; cls != 0 && depth < 256; ++depth) {
        String n = GetVMTClassName(cls, view);
        if (n.empty()) return false;
        if (n == name) return true;
        cls = GetVMTParent(cls, view);
    }
    return false;
}

bool InheritsFromClassNameEx(NativeUInt cls, const String& name, Integer layout, const TCodeView& view)
{
    if (layout == 0) layout = DetectVMTVersion(cls, view);
    for (int depth = 0; cls != 0 && depth < 256; ++depth) {
        String n = GetClassNameByLayout(cls, layout, view);
        if (n.empty()) return false;
        if (n == name) return true;
        cls = GetVMTParentByLayout(cls, layout, view);
    }
    return false;
}

bool InheritsFromEExternalException(NativeUInt cls, Integer layout, const TCodeView& view)
{
    return WalkComparingRaw(cls, layout, view, "EExternalException");
}

bool InheritsFromEExternal(NativeUInt cls, Integer layout, const TCodeView& view)
{
    return WalkComparingRaw(cls, layout, view, "EExternal");
}
