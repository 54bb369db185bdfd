// System libraries loaded on demand, the COM start/stop calls bound at run
// time, and the safe inspection of objects and classes that other modules
// (even ones built by other compiler generations) raised as exceptions.
//
// The logger must not need any system library at load time: each is loaded
// at its first use and a missing one answers 0, so its users skip the
// feature. Class inspection reads class tables through a memory view and
// never faults: unreadable memory, unknown layouts and broken chains give
// empty names, 0 or false.
#pragma once

#include "rtl/RtlTypes.h"
#include "windows/CodeView.h"
#include "windows/Loader.h"

// --- libraries -------------------------------------------------------------------

constexpr Cardinal SEM_FAILCRITICALERRORS = 0x0001;
constexpr Cardinal SEM_NOOPENFILEERRORBOX = 0x8000;
// The process error mode (which boxes the system may show); answers the
// previous one.
Cardinal SetErrorMode(Cardinal mode);
Cardinal GetErrorMode();

HMODULE LoadLibrarySilent(const String& fileName, Cardinal errorMode = SEM_NOOPENFILEERRORBOX);

HMODULE GetKernel32Handle();
HMODULE GetGdi32Handle();
HMODULE GetUser32Handle();
HMODULE GetAdvApi32Handle();
HMODULE GetPSAPIHandle();
HMODULE GetImageHlpHandle();
HMODULE GetIPHlpApiHandle();
HMODULE GetWinSpoolHandle();
HMODULE GetShlwapiHandle();
HMODULE GetWinInetHandle();
HMODULE GetOle32Handle();
HMODULE GetNtDllHandle();
HMODULE GetConnectDllHandle();
// The first of "ws2_32.dll", "wsock32.dll" and "mswsock.dll" that loads.
HMODULE GetWinSockHandle();
HMODULE GetDNSAPIHandle();
HMODULE GetCrypt32Handle();
HMODULE GetSchannelHandle();
HMODULE GetSecur32Handle();

// Libraries loaded from a full path that another module stores first
// (at most 260 characters); nothing loads while the path is empty.
void SetMAPILibraryPath(const String& path);
void SetExtendedMAPILibraryPath(const String& path);
// Loading it the first time also loads "symsrv.dll" from the same folder.
void SetDbgHelpLibraryPath(const String& path);
HMODULE GetMAPIHandle();
HMODULE GetExtendedMAPIHandle();
HMODULE GetDbgHelpHandle();

// Frees every cached library, only when the logger lives in a library (an
// executable's exit does it anyway).
void ReleaseSystemLibraries();
// Frees them regardless (the library case, and tests).
void ReleaseSystemLibrariesNow();

// --- COM -------------------------------------------------------------------------

using HRESULT = Integer;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr Cardinal COINIT_MULTITHREADED = 0;
constexpr Cardinal COINIT_APARTMENTTHREADED = 2;
HRESULT SafeCoInitialize(void* reserved);
HRESULT SafeCoInitializeEx(void* reserved, Cardinal mode);
void SafeCoUninitialize();
void SafeCoTaskMemFree(void* pointer);

// --- exception codes and contexts ---------------------------------------------------

// The run-time's language exceptions: 0x0EEDFADE to 0x0EEDFAE5.
bool IsLanguageExceptionCode(Cardinal code);

// The registers of a 32-bit thread context that tell whether it was filled.
struct TThreadContext32 {
    Cardinal Edi = 0, Esi = 0, Ebx = 0, Edx = 0, Ecx = 0, Eax = 0;
    Cardinal Ebp = 0, Eip = 0, Esp = 0;
};
bool IsContextEmpty(const TThreadContext32& context);

// Every run of characters below 32 becomes one blank.
String CollapseControlChars(StringView text);

// --- class inspection --------------------------------------------------------------
// Addresses are in the view's address space; every read goes through the
// view, so nothing here faults.

// Module-level cache of detected layouts, kept by the modules list.
using TVMTLayoutLookupHook = Integer (*)(NativeUInt module);
using TVMTLayoutReportHook = void (*)(NativeUInt module, Integer layout);
void SetVMTLayoutHooks(TVMTLayoutLookupHook lookup, TVMTLayoutReportHook report);

Integer DetectVMTVersion(NativeUInt cls, const TCodeView& view = ProcessCodeView());
NativeUInt GetClassTypeSafe(NativeUInt object, const TCodeView& view = ProcessCodeView());
NativeUInt GetClassTypeRaw(NativeUInt object, const TCodeView& view = ProcessCodeView());
String GetObjectClassName(NativeUInt object, Integer& layout, const TCodeView& view = ProcessCodeView());
String GetVMTClassName(NativeUInt cls, const TCodeView& view = ProcessCodeView());
String GetClassNameByLayout(NativeUInt cls, Integer layout, const TCodeView& view = ProcessCodeView());
Integer GetVMTInstanceSize(NativeUInt cls, const TCodeView& view = ProcessCodeView());
NativeUInt GetVMTParent(NativeUInt cls, const TCodeView& view = ProcessCodeView());
NativeUInt GetVMTParentByLayout(NativeUInt cls, Integer layout, const TCodeView& view = ProcessCodeView());
bool IsValidVMT(NativeUInt cls, const TCodeView& view = ProcessCodeView());
bool IsValidObject(NativeUInt object, const TCodeView& view = ProcessCodeView());
bool IsValidVMTSafe(NativeUInt cls, const TCodeView& view = ProcessCodeView());
bool IsValidObjectSafe(NativeUInt object, const TCodeView& view = ProcessCodeView());
bool InheritsFromClassName(NativeUInt cls, const String& name, const TCodeView& view = ProcessCodeView());
bool InheritsFromClassNameEx(NativeUInt cls, const String& name, Integer layout,
                             const TCodeView& view = ProcessCodeView());
bool InheritsFromEExternalException(NativeUInt cls, Integer layout, const TCodeView& view = ProcessCodeView());
bool InheritsFromEExternal(NativeUInt cls, Integer layout, const TCodeView& view = ProcessCodeView());
