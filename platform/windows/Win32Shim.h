// The resource routines of the platform's system libraries (private heaps,
// heap locks, device contexts) as exports of a shared library of their own,
// libkvx_win32shim.so, so that a program calls them the way it calls a
// system library: through its import slots. The resource-leak tracker of the
// exception logger redirects exactly those slots, so these routines must
// live outside the program.
//
// Heaps and blocks are the private heaps of windows/ProcessServices.h; the
// library takes them from the program it is loaded into. Device contexts
// are made-up handles: nothing is drawn, but every handle is unique and
// never given out twice. Each routine answers as the platform does: NULL,
// FALSE or 0 on failure, with the thread's last error set where the
// platform sets one.
//
// The exports carry the platform's plain names (C linkage). They are
// declared in a namespace here because the program's own C++ heap routines
// have the same names and parameters.
#pragma once

#include "windows/Messages.h"

#include <cstddef>

namespace win32shim {

// The library's file: the system libraries whose routines it stands for
// are this one file here.
inline constexpr char16_t WIN32SHIM_LIBRARY[] = u"libkvx_win32shim.so";

using BOOL = int;
using HANDLE = void*;
using HDC = void*;
using SIZE_T = std::size_t;
using LPCSTR = const char*;
using LPCWSTR = const char16_t*;
// The device-mode record is never read: only its pointer is passed on.
struct DEVMODEA;
struct DEVMODEW;

constexpr DWORD HEAP_NO_SERIALIZE = 0x1;
constexpr DWORD HEAP_ZERO_MEMORY = 0x8;

// Last errors the routines set.
constexpr DWORD SHIM_ERROR_INVALID_HANDLE = 6;
constexpr DWORD SHIM_ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD SHIM_ERROR_INVALID_PARAMETER = 87;
constexpr DWORD SHIM_ERROR_NOT_OWNER = 288;

extern "C" {

// --- Kernel32 --------------------------------------------------------------
// A heap made with a maximum size (not 0) refuses a block larger than it.
HANDLE HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize);
// Only heaps made by HeapCreate here; their blocks are freed with them.
BOOL HeapDestroy(HANDLE heap);
// NULL for an unknown heap or a size the heap cannot give.
void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size);
// NULL when the block is not the heap's or cannot grow; the block is then
// left as it was.
void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, SIZE_T size);
// Freeing NULL succeeds; a block that is not the heap's is refused.
BOOL HeapFree(HANDLE heap, DWORD flags, void* block);
// The heap's lock: held by one thread at a time, taken again by its holder
// (each HeapLock needs its HeapUnlock); only the holder may unlock.
BOOL HeapLock(HANDLE heap);
BOOL HeapUnlock(HANDLE heap);

// --- Gdi32 -------------------------------------------------------------------
// A memory context compatible with dc (NULL: the screen); NULL when dc is
// not a live context.
HDC CreateCompatibleDC(HDC dc);
// A context for a driver or a device; NULL when both names are missing.
HDC CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR port, const DEVMODEA* mode);
HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const DEVMODEW* mode);
// Information contexts follow the same rules.
HDC CreateICA(LPCSTR driver, LPCSTR device, LPCSTR port, const DEVMODEA* mode);
HDC CreateICW(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const DEVMODEW* mode);
// Only contexts made by the Create routines; a window's context is refused.
BOOL DeleteDC(HDC dc);

// --- user32 ------------------------------------------------------------------
// The context of a window (NULL: the screen).
HDC GetDC(HWND window);
// 1 when dc is a context GetDC gave for that window, else 0.
int ReleaseDC(HWND window, HDC dc);

} // extern "C"

} // namespace win32shim
