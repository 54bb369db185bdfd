// The process view reads /proc/self/maps with read(2) into a stack buffer
// and touches memory only through process_vm_readv/writev or, for the
// loaded modules' segments, while the dynamic linker holds them mapped, so
// a probe can neither fault nor allocate; the image view is plain
// arithmetic over its buffer.
#include "windows/CodeView.h"

#include "rtl/SysServices.h"
#include "windows/ProcessModules.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

Cardinal ProtectionFromPerms(const char* perms)
{
    bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    if (w) return PAGE_READWRITE;
    if (r) return PAGE_READONLY;
    return PAGE_NOACCESS;
}

int PosixProtection(Cardinal protect)
{
    switch (protect & 0xFF) {
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: return PROT_NONE;
    }
}

NativeUInt ParseHex(const char*& p, const char* end)
{
    NativeUInt v = 0;
    for (; p < end; ++p) {
        char c = *p;
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else break;
        v = v << 4 | d;
    }
    return v;
}

// The region type of a mapping line: code mapped from a file is a loaded
// module's image, as on the original platform; other memory is shared or
// private by the mapping's flag. The fields after the permissions are the
// file offset, the device and the inode (0 for anonymous memory).
Cardinal CodeViewRegionType(const char* perms, const char* end)
{
    const char* p = perms;
    for (int field = 0; field < 3 && p < end; ++field) {
        while (p < end && *p != ' ') ++p;
        while (p < end && *p == ' ') ++p;
    }
    bool fileBacked = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        if (*p != '0') fileBacked = true;
    if (fileBacked && end - perms > 3 && perms[2] == 'x') return MEM_IMAGE;
    return end - perms > 3 && perms[3] == 's' ? MEM_MAPPED : MEM_PRIVATE;
}

// The process's id, asked of the system once and again only in a forked
// child: it lives in a page the kernel clears in the child of any fork,
// however made (atfork handlers do not run for every way of forking). The
// page is mapped as the program starts, never by a probe: a probe must not
// change the address space it looks at (a mapping made then could fill the
// very hole it was asked about). Until then, or without such a page, every
// call asks the system.
std::atomic<std::atomic<pid_t>*> g_pidCell{nullptr};

bool MapPidCell()
{
    const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    if (::madvise(page, size, MADV_WIPEONFORK) != 0) {
        ::munmap(page, size);
        return false;
    }
    static_assert(std::atomic<pid_t>::is_always_lock_free);
    g_pidCell.store(new (page) std::atomic<pid_t>(0), std::memory_order_release);
    return true;
}

const bool g_pidCellMapped = MapPidCell();

pid_t OwnProcessId()
{
    std::atomic<pid_t>* cell = g_pidCell.load(std::memory_order_acquire);
    if (cell == nullptr) return ::getpid();
    pid_t pid = cell->load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        cell->store(pid, std::memory_order_relaxed);
    }
    return pid;
}

std::atomic<unsigned> g_memoryReadCalls{0};
std::atomic<unsigned> g_codeChanges{0};

class TProcessCodeView final : public TCodeView {
public:
    TProcessCodeView() : page_(static_cast<NativeUInt>(::sysconf(_SC_PAGESIZE))) {}

    unsigned AddressBits() const override { return sizeof(void*) * 8; }
    NativeUInt MinApplicationAddress() const override { return 0x10000; }
    // The top of the 47-bit user half, less the guard the system keeps.
    NativeUInt MaxApplicationAddress() const override { return (NativeUInt(1) << 47) - 0x10001; }
    NativeUInt PageSize() const override { return page_; }

    bool Query(NativeUInt address, TMemoryBasicInformation& info) const override
    {
        if (address > MaxApplicationAddress()) return false;
        NativeUInt pageStart = address & ~(page_ - 1);
        NoteMemoryMapReading();
        int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // Lines arrive in address order; a line may straddle two reads, so
        // the unparsed tail moves to the front of the buffer.
        char buf[4096];
        std::size_t used = 0;
        NativeUInt gapStart = 0; // end of the mapping before address
        bool found = false, done = false;
        info = TMemoryBasicInformation{};
        while (!done) {
            ssize_t n = ::read(fd, buf + used, sizeof buf - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
            std::size_t start = 0;
            for (;;) {
                char* nl = static_cast<char*>(std::memchr(buf + start, '\n', used - start));
                if (!nl) break;
                const char* p = buf + start;
                NativeUInt lo = ParseHex(p, nl);
                ++p; // '-'
                NativeUInt hi = ParseHex(p, nl);
                ++p; // ' '
                const char* perms = p;
                start = static_cast<std::size_t>(nl - buf) + 1;
                if (hi <= address) {
                    gapStart = hi;
                    continue;
                }
                if (lo > address) {
                    // address lies in the free gap before this mapping
                    info.BaseAddress = pageStart;
                    info.RegionSize = lo - pageStart;
                    info.State = MEM_FREE;
                    info.Protect = PAGE_NOACCESS;
                } else {
                    Cardinal prot = ProtectionFromPerms(perms);
                    info.BaseAddress = pageStart;
                    info.AllocationBase = lo;
                    info.AllocationProtect = prot;
                    info.RegionSize = hi - pageStart;
                    // A mapping without access is address space held back:
                    // the counterpart of reserved memory.
                    info.State = prot == PAGE_NOACCESS ? MEM_RESERVE : MEM_COMMIT;
                    info.Protect = prot == PAGE_NOACCESS ? 0 : prot;
                    info.Type = CodeViewRegionType(perms, nl);
                }
                found = done = true;
                break;
            }
            if (start == 0 && used == sizeof buf) break; // line longer than the buffer
            std::memmove(buf, buf + start, used - start);
            used -= start;
        }
        ::close(fd);
        if (!found) {
            // beyond the last mapping
            info.BaseAddress = pageStart;
            info.RegionSize = MaxApplicationAddress() + 1 - pageStart;
            info.State = MEM_FREE;
            info.Protect = PAGE_NOACCESS;
        }
        (void)gapStart;
        return true;
    }

    bool Read(NativeUInt address, void* dest, std::size_t count) const override
    {
        // Code and tables of the loaded modules are most of what reports
        // read, a few bytes at a time: they are copied without a system call.
        if (ReadLoadedModuleMemory(address, dest, count)) return true;
        return ReadProcessMemoryChecked(address, dest, count);
    }

    bool Write(NativeUInt address, const void* source, std::size_t count) override
    {
        if (count == 0) return true;
        g_codeChanges.fetch_add(1, std::memory_order_acq_rel);
        iovec local{const_cast<void*>(source), count};
        iovec remote{reinterpret_cast<void*>(address), count};
        return ::process_vm_writev(OwnProcessId(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(count);
    }

    bool Protect(NativeUInt address, std::size_t count, Cardinal newProtect, Cardinal& oldProtect) override
    {
        TMemoryBasicInformation info;
        if (!Query(address, info) || info.State != MEM_COMMIT) {
            SetLastError(487); // ERROR_INVALID_ADDRESS
            return false;
        }
        oldProtect = info.Protect;
        g_codeChanges.fetch_add(1, std::memory_order_acq_rel);
        NativeUInt lo = address & ~(page_ - 1);
        NativeUInt hi = (address + count + page_ - 1) & ~(page_ - 1);
        if (::mprotect(reinterpret_cast<void*>(lo), hi - lo, PosixProtection(newProtect)) != 0) {
            SetLastErrorFromErrno();
            return false;
        }
        return true;
    }

    void FlushInstructionCache(NativeUInt address, std::size_t count) override
    {
        char* p = reinterpret_cast<char*>(address);
        __builtin___clear_cache(p, p + count);
    }

private:
    NativeUInt page_;
};

std::atomic<unsigned> g_mapReadings{0};

} // namespace

bool ReadProcessMemoryChecked(NativeUInt address, void* dest, std::size_t count)
{
    if (count == 0) return true;
    g_memoryReadCalls.fetch_add(1, std::memory_order_relaxed);
    iovec local{dest, count};
    iovec remote{reinterpret_cast<void*>(address), count};
    return ::process_vm_readv(OwnProcessId(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(count);
}

bool ReadablePrefixByTouch(NativeUInt address, NativeUInt length, NativeUInt& readable)
{
    readable = 0;
    if (length == 0) return true;
    const NativeUInt last = address + (length - 1);
    if (last < address) return false;
    const NativeUInt page = ProcessCodeView().PageSize();
    const NativeUInt first = address & ~(page - 1);
    const NativeUInt pages = ((last & ~(page - 1)) - first) / page + 1;
    if (pages > kTouchPages) return false;
    iovec remote[kTouchPages];
    for (NativeUInt i = 0; i < pages; ++i)
        remote[i] = iovec{reinterpret_cast<void*>(i == 0 ? address : first + i * page), 1};
    unsigned char sink[kTouchPages];
    iovec local{sink, static_cast<std::size_t>(pages)};
    g_memoryReadCalls.fetch_add(1, std::memory_order_relaxed);
    // The copy stops at the first page it cannot read and counts the bytes
    // before it: one per readable page.
    const ssize_t got = ::process_vm_readv(OwnProcessId(), &local, 1, remote, static_cast<unsigned long>(pages), 0);
    if (got <= 0) return true;
    readable = NativeUInt(got) == pages ? length : first + NativeUInt(got) * page - address;
    return true;
}

unsigned ProcessMemoryReadCalls() { return g_memoryReadCalls.load(std::memory_order_relaxed); }
unsigned ProcessCodeChanges() { return g_codeChanges.load(std::memory_order_acquire); }

void NoteMemoryMapReading() { g_mapReadings.fetch_add(1, std::memory_order_relaxed); }
unsigned MemoryMapReadings() { return g_mapReadings.load(std::memory_order_relaxed); }

TCodeView& ProcessCodeView()
{
    // Never destroyed: the memory filter walks stacks through it in frees
    // that run after the static objects are gone.
    alignas(TProcessCodeView) static unsigned char storage[sizeof(TProcessCodeView)];
    static TProcessCodeView* view = new (storage) TProcessCodeView;
    return *view;
}

TImageCodeView::TImageCodeView(NativeUInt base, std::size_t size, unsigned addressBits)
    : base_(base), bits_(addressBits), bytes_(size)
{
    assert(addressBits == 32 || addressBits == 64);
}

NativeUInt TImageCodeView::MaxApplicationAddress() const
{
    return bits_ == 32 ? NativeUInt(0x7FFEFFFF) : (NativeUInt(1) << 47) - 0x10001;
}

void TImageCodeView::SetRange(NativeUInt address, std::size_t size, Cardinal protect)
{
    assert(address >= base_ && address + size <= base_ + bytes_.size());
    NativeUInt end = address + size;
    std::vector<TRange> kept;
    for (const TRange& r : ranges_) {
        if (r.End <= address || r.Start >= end) {
            kept.push_back(r);
            continue;
        }
        if (r.Start < address) kept.push_back({r.Start, address, r.Protect});
        if (r.End > end) kept.push_back({end, r.End, r.Protect});
    }
    kept.push_back({address, end, protect});
    std::sort(kept.begin(), kept.end(), [](const TRange& a, const TRange& b) { return a.Start < b.Start; });
    ranges_ = std::move(kept);
}

const TImageCodeView::TRange* TImageCodeView::RangeAt(NativeUInt address) const
{
    for (const TRange& r : ranges_)
        if (address >= r.Start && address < r.End) return &r;
    return nullptr;
}

bool TImageCodeView::Query(NativeUInt address, TMemoryBasicInformation& info) const
{
    if (address > MaxApplicationAddress()) return false;
    info = TMemoryBasicInformation{};
    info.BaseAddress = address;
    NativeUInt imageEnd = base_ + bytes_.size();
    if (address < base_ || address >= imageEnd) {
        info.State = MEM_FREE;
        info.Protect = PAGE_NOACCESS;
        info.RegionSize = address < base_ ? base_ - address : MaxApplicationAddress() + 1 - address;
        return true;
    }
    info.AllocationBase = base_;
    info.Type = MEM_IMAGE;
    if (const TRange* r = RangeAt(address)) {
        info.State = MEM_COMMIT;
        info.Protect = info.AllocationProtect = r->Protect;
        info.RegionSize = r->End - address;
        return true;
    }
    // reserved up to the next committed range or the image's end
    NativeUInt next = imageEnd;
    for (const TRange& r : ranges_)
        if (r.Start > address) {
            next = std::min(next, r.Start);
        }
    info.State = MEM_RESERVE;
    info.RegionSize = next - address;
    return true;
}

bool TImageCodeView::Readable(NativeUInt address, std::size_t count, bool forWrite) const
{
    const Cardinal mask = forWrite ? 0xCC : 0xEE;
    NativeUInt p = address;
    NativeUInt end = address + count;
    if (end < address) return false;
    while (p < end) {
        const TRange* r = RangeAt(p);
        if (!r || !(r->Protect & mask)) return false;
        p = r->End;
    }
    return true;
}

bool TImageCodeView::Read(NativeUInt address, void* dest, std::size_t count) const
{
    if (count == 0) return true;
    if (!Readable(address, count, false)) return false;
    std::memcpy(dest, bytes_.data() + (address - base_), count);
    return true;
}

bool TImageCodeView::Write(NativeUInt address, const void* source, std::size_t count)
{
    if (count == 0) return true;
    if (!Readable(address, count, true)) return false;
    std::memcpy(bytes_.data() + (address - base_), source, count);
    return true;
}

bool TImageCodeView::Protect(NativeUInt address, std::size_t count, Cardinal newProtect, Cardinal& oldProtect)
{
    const TRange* r = RangeAt(address);
    if (!r) {
        SetLastError(487);
        return false;
    }
    oldProtect = r->Protect;
    NativeUInt lo = address & ~NativeUInt(0xFFF);
    NativeUInt hi = (address + count + 0xFFF) & ~NativeUInt(0xFFF);
    lo = std::max<NativeUInt>(lo, base_);
    hi = std::min<NativeUInt>(hi, base_ + bytes_.size());
    SetRange(lo, hi - lo, newProtect);
    return true;
}
