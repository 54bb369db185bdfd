// The shared library standing in for the system libraries' resource
// routines (see Win32Shim.h). It keeps its own books of what it gave out,
// so that a call naming a heap, a block or a context it never gave (or
// already took back) fails as on the platform instead of touching memory
// that is not what the caller claims.
//
// Built as libkvx_win32shim.so. The heap routines underneath are the
// program's (windows/ProcessServices.h): the library leaves them undefined
// and the loader binds them to the program that links it.
#include "windows/Win32Shim.h"

#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"
#include "windows/ProcessServices.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace win32shim {

namespace {

struct THeapRecord {
    SIZE_T Maximum = 0; // 0: growable
    std::unordered_set<void*> Blocks;
    std::thread::id Holder{}; // HeapLock's holder
    unsigned Depth = 0;
};

enum class TContextKind { Created, Window };

struct TContext {
    TContextKind Kind;
    HWND Window;
};

struct TShimState {
    THoldOffMutex Lock;
    std::condition_variable_any HeapReleased;
    std::unordered_map<HANDLE, THeapRecord> Heaps;
    std::unordered_map<HDC, TContext> Contexts;
    std::uintptr_t NextContext = 0x01010010;
};

TShimState& State()
{
    static TShimState state;
    return state;
}

// The heap's record once no other thread holds its lock; nullptr (last
// error ERROR_INVALID_HANDLE) when the heap is unknown or goes away while
// waiting.
THeapRecord* AwaitHeap(std::unique_lock<THoldOffMutex>& lock, HANDLE heap, DWORD flags)
{
    TShimState& s = State();
    for (;;) {
        auto found = s.Heaps.find(heap);
        if (found == s.Heaps.end()) {
            SetLastError(SHIM_ERROR_INVALID_HANDLE);
            return nullptr;
        }
        THeapRecord& r = found->second;
        if ((flags & HEAP_NO_SERIALIZE) || r.Depth == 0 || r.Holder == std::this_thread::get_id()) return &r;
        s.HeapReleased.wait(lock);
    }
}

// Sizes the program's heaps cannot represent (their bookkeeping would
// overflow) are refused here, like sizes above a fixed heap's maximum.
bool SizeFits(const THeapRecord& r, SIZE_T size)
{
    if (size > SIZE_T(PTRDIFF_MAX) / 2 || (r.Maximum != 0 && size > r.Maximum)) {
        SetLastError(SHIM_ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

HDC NewContext(TContextKind kind, HWND window)
{
    TShimState& s = State();
    std::lock_guard<THoldOffMutex> guard(s.Lock);
    auto dc = reinterpret_cast<HDC>(s.NextContext);
    s.NextContext += 0x10;
    s.Contexts.emplace(dc, TContext{kind, window});
    return dc;
}

template <typename C>
HDC CreateNamedContext(const C* driver, const C* device)
{
    if (!driver && !device) {
        SetLastError(SHIM_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return NewContext(TContextKind::Created, nullptr);
}

} // namespace

extern "C" {

HANDLE HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize)
{
    if (maximumSize != 0 && initialSize > maximumSize) {
        SetLastError(SHIM_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE heap = ::HeapCreate(options, initialSize, maximumSize);
    if (!heap) {
        SetLastError(SHIM_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    TShimState& s = State();
    std::lock_guard<THoldOffMutex> guard(s.Lock);
    s.Heaps[heap].Maximum = maximumSize;
    return heap;
}

BOOL HeapDestroy(HANDLE heap)
{
    TShimState& s = State();
    std::unique_lock<THoldOffMutex> lock(s.Lock);
    THeapRecord* r = AwaitHeap(lock, heap, 0);
    if (!r) return 0;
    for (void* block : r->Blocks) ::HeapFree(heap, 0, block);
    s.Heaps.erase(heap);
    ::HeapDestroy(heap);
    // Waiters on this heap learn that it is gone.
    s.HeapReleased.notify_all();
    return 1;
}

void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size)
{
    TShimState& s = State();
    std::unique_lock<THoldOffMutex> lock(s.Lock);
    THeapRecord* r = AwaitHeap(lock, heap, flags);
    if (!r || !SizeFits(*r, size)) return nullptr;
    void* block = ::HeapAlloc(heap, flags, size);
    if (!block) return nullptr;
    r->Blocks.insert(block);
    return block;
}

void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, SIZE_T size)
{
    TShimState& s = State();
    std::unique_lock<THoldOffMutex> lock(s.Lock);
    THeapRecord* r = AwaitHeap(lock, heap, flags);
    if (!r) return nullptr;
    if (!r->Blocks.count(block)) {
        SetLastError(SHIM_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!SizeFits(*r, size)) return nullptr;
    void* moved = ::HeapReAlloc(heap, flags, block, size);
    if (!moved) return nullptr;
    r->Blocks.erase(block);
    r->Blocks.insert(moved);
    return moved;
}

BOOL HeapFree(HANDLE heap, DWORD flags, void* block)
{
    TShimState& s = State();
    std::unique_lock<THoldOffMutex> lock(s.Lock);
    THeapRecord* r = AwaitHeap(lock, heap, flags);
    if (!r) return 0;
    if (!block) return 1;
    if (!r->Blocks.erase(block)) {
        SetLastError(SHIM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    return ::HeapFree(heap, flags, block) ? 1 : 0;
}

BOOL HeapLock(HANDLE heap)
{
    TShimState& s = State();
    std::unique_lock<THoldOffMutex> lock(s.Lock);
    THeapRecord* r = AwaitHeap(lock, heap, 0);
    if (!r) return 0;
    r->Holder = std::this_thread::get_id();
    ++r->Depth;
    return 1;
}

BOOL HeapUnlock(HANDLE heap)
{
    TShimState& s = State();
    std::lock_guard<THoldOffMutex> guard(s.Lock);
    auto found = s.Heaps.find(heap);
    if (found == s.Heaps.end()) {
        SetLastError(SHIM_ERROR_INVALID_HANDLE);
        return 0;
    }
    THeapRecord& r = found->second;
    if (r.Depth == 0 || r.Holder != std::this_thread::get_id()) {
        SetLastError(SHIM_ERROR_NOT_OWNER);
        return 0;
    }
    if (--r.Depth == 0) {
        r.Holder = std::thread::id{};
        s.HeapReleased.notify_all();
    }
    return 1;
}

HDC CreateCompatibleDC(HDC dc)
{
    if (dc) {
        TShimState& s = State();
        std::lock_guard<THoldOffMutex> guard(s.Lock);
        if (!s.Contexts.count(dc)) {
            SetLastError(SHIM_ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    return NewContext(TContextKind::Created, nullptr);
}

HDC CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR, const DEVMODEA*) { return CreateNamedContext(driver, device); }
HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR, const DEVMODEW*) { return CreateNamedContext(driver, device); }
HDC CreateICA(LPCSTR driver, LPCSTR device, LPCSTR, const DEVMODEA*) { return CreateNamedContext(driver, device); }
HDC CreateICW(LPCWSTR driver, LPCWSTR device, LPCWSTR, const DEVMODEW*) { return CreateNamedContext(driver, device); }

BOOL DeleteDC(HDC dc)
{
    TShimState& s = State();
    std::lock_guard<THoldOffMutex> guard(s.Lock);
    auto found = s.Contexts.find(dc);
    if (found == s.Contexts.end() || found->second.Kind != TContextKind::Created) {
        SetLastError(SHIM_ERROR_INVALID_HANDLE);
        return 0;
    }
    s.Contexts.erase(found);
    return 1;
}

HDC GetDC(HWND window) { return NewContext(TContextKind::Window, window); }

int ReleaseDC(HWND window, HDC dc)
{
    TShimState& s = State();
    std::lock_guard<THoldOffMutex> guard(s.Lock);
    auto found = s.Contexts.find(dc);
    if (found == s.Contexts.end() || found->second.Kind != TContextKind::Window || found->second.Window != window)
        return 0;
    s.Contexts.erase(found);
    return 1;
}

} // extern "C"

} // namespace win32shim
