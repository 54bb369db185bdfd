// The desktop services the logger's dialogs reach for: the shell's "open"
// action, the clipboard and the mouse cursor. A service host has no
// desktop, so these record what they are asked and answer as a session
// without a user would: the shell finds no program for any target
// (ERROR_NO_ASSOCIATION) unless a test scripts success, the clipboard
// keeps what is put on it for tests to read, and no window lies under the
// mouse pointer.
#pragma once

#include "rtl/RtlTypes.h"
#include "windows/Messages.h"

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr Cardinal ERROR_NO_ASSOCIATION = 1155;

// --- shell ---------------------------------------------------------------------

constexpr Cardinal SEE_MASK_INVOKEIDLIST = 0x0000000C;
constexpr Cardinal SEE_MASK_UNICODE = 0x00004000;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWDEFAULT = 10;

struct TShellExecuteInfo {
    Cardinal cbSize = 60; // the record's size on the original platform
    Cardinal fMask = 0;
    HWND hwnd = nullptr;
    String lpVerb;
    String lpFile;
    String lpParameters;
    String lpDirectory;
    int nShow = 0;
};
// False with the last error set when the target cannot be opened.
bool ShellExecuteExW(TShellExecuteInfo& info);
std::vector<TShellExecuteInfo> RecordedShellCalls();
// Resets the record; with succeed, later calls answer success.
void ResetShell(bool succeed = false);

// --- global memory blocks -------------------------------------------------------

using HGLOBAL = void*;
constexpr Cardinal GMEM_MOVEABLE = 0x0002;
constexpr Cardinal GMEM_DDESHARE = 0x2000;
HGLOBAL GlobalAlloc(Cardinal flags, std::size_t bytes);
void* GlobalLock(HGLOBAL block);
bool GlobalUnlock(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block); // nullptr on success
std::size_t GlobalSize(HGLOBAL block);
// Blocks allocated and not yet freed nor taken by the clipboard.
Integer GlobalBlocksOutstanding();

// --- clipboard -----------------------------------------------------------------

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_UNICODETEXT = 13;
constexpr UINT CF_HDROP = 15;
constexpr UINT CF_LOCALE = 16;

bool OpenClipboard(HWND owner);
bool EmptyClipboard();
// Takes ownership of the block on success; nullptr when the clipboard is
// not open by this thread or the block is not one of GlobalAlloc's.
HGLOBAL SetClipboardData(UINT format, HGLOBAL block);
bool CloseClipboard();
Cardinal GetUserDefaultLCID();

struct TClipboardItem {
    UINT Format;
    std::vector<Byte> Data;
};
// What the clipboard holds now, in the order it was put.
std::vector<TClipboardItem> ClipboardContents();
bool IsClipboardOpen();
// Tests: empty the clipboard; with busy, OpenClipboard fails (another
// program holds it).
void ResetClipboard(bool busy = false);

// --- cursor --------------------------------------------------------------------

using HCURSOR = void*;
// Standard cursors by their resource numbers.
constexpr std::uintptr_t IDC_ARROW = 32512;
constexpr std::uintptr_t IDC_WAIT = 32514;
constexpr std::uintptr_t IDC_HAND = 32649;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_NCHITTEST = 0x0084;
constexpr UINT WM_MOUSEMOVE = 0x0200;

struct TPoint {
    int x = 0;
    int y = 0;
};
// One handle per standard cursor id, never released.
HCURSOR LoadCursorW(void* instance, std::uintptr_t id);
// Answers the cursor that was in force.
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
bool GetCursorPos(TPoint& point);
// No window lies under the pointer here: nullptr.
HWND WindowFromPoint(TPoint point);
