// Shell, clipboard and cursor recorders. See Desktop.h.

#include "windows/Desktop.h"

#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct TDesktop {
    THoldOffMutex Lock;
    std::vector<TShellExecuteInfo> ShellCalls;
    bool ShellSucceeds = false;
    std::map<void*, std::unique_ptr<std::vector<Byte>>> Blocks;
    std::vector<TClipboardItem> Clipboard;
    std::vector<std::unique_ptr<std::vector<Byte>>> Taken;
    bool Busy = false;
    bool Open = false;
    Cardinal OpenBy = 0;
    HCURSOR Cursor = nullptr;
};

TDesktop& Desk()
{
    static TDesktop d;
    return d;
}

} // namespace

bool ShellExecuteExW(TShellExecuteInfo& info)
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    d.ShellCalls.push_back(info);
    if (d.ShellSucceeds) return true;
    SetLastError(ERROR_NO_ASSOCIATION);
    return false;
}

std::vector<TShellExecuteInfo> RecordedShellCalls()
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    return d.ShellCalls;
}

void ResetShell(bool succeed)
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    d.ShellCalls.clear();
    d.ShellSucceeds = succeed;
}

HGLOBAL GlobalAlloc(Cardinal, std::size_t bytes)
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    auto block = std::make_unique<std::vector<Byte>>(bytes);
    // The block's address is its handle; a zero-byte block still needs one.
    if (block->empty()) block->reserve(1);
    void* handle = block.get();
    d.Blocks[handle] = std::move(block);
    return handle;
}

void* GlobalLock(HGLOBAL block)
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    auto it = d.Blocks.find(block);
    if (it == d.Blocks.end()) return nullptr;
    return it->second->data();
}

bool GlobalUnlock(HGLOBAL block)
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    return d.Blocks.count(block) != 0;
}

HGLOBAL GlobalFree(HGLOBAL block)
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    return d.Blocks.erase(block) ? nullptr : block;
}

std::size_t GlobalSize(HGLOBAL block)
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    auto it = d.Blocks.find(block);
    return it == d.Blocks.end() ? 0 : it->second->size();
}

Integer GlobalBlocksOutstanding()
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    return static_cast<Integer>(d.Blocks.size());
}

bool OpenClipboard(HWND)
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    if (d.Busy || d.Open) return false;
    d.Open = true;
    d.OpenBy = GetCurrentThreadId();
    return true;
}

bool EmptyClipboard()
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    if (!d.Open || d.OpenBy != GetCurrentThreadId()) return false;
    d.Clipboard.clear();
    return true;
}

HGLOBAL SetClipboardData(UINT format, HGLOBAL block)
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    auto it = d.Blocks.find(block);
    if (!d.Open || d.OpenBy != GetCurrentThreadId() || it == d.Blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    d.Clipboard.push_back(TClipboardItem{format, *it->second});
    d.Blocks.erase(it);
    return block;
}

bool CloseClipboard()
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    if (!d.Open) return false;
    d.Open = false;
    return true;
}

Cardinal GetUserDefaultLCID() { return 0x0409; }

std::vector<TClipboardItem> ClipboardContents()
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    return d.Clipboard;
}

bool IsClipboardOpen()
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    return d.Open;
}

void ResetClipboard(bool busy)
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    d.Clipboard.clear();
    d.Open = false;
    d.Busy = busy;
}

HCURSOR LoadCursorW(void*, std::uintptr_t id)
{
    // The id itself serves as the handle: stable, distinct and never freed.
    return reinterpret_cast<HCURSOR>(id);
}

HCURSOR SetCursor(HCURSOR cursor)
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    HCURSOR previous = d.Cursor;
    d.Cursor = cursor;
    return previous;
}

HCURSOR GetCursor()
{
    TDesktop& d = Desk();
    std::lock_guard<THoldOffMutex> g(d.Lock);
    return d.Cursor;
}

bool GetCursorPos(TPoint& point)
{
    point = TPoint{};
    return true;
}

HWND WindowFromPoint(TPoint) { return nullptr; }
