// A view of memory as the exception logger's probes, jump follower and code
// writer see it: region queries in the shape of VirtualQuery, reads that
// never fault, writes and protection changes.
//
// Two kinds exist. The process view looks at this process (regions from
// /proc/self/maps, reads of the loaded modules' segments directly and of
// other memory through process_vm_readv, protection through mprotect). An image view is a byte buffer standing at a base address with
// its own regions, 32- or 64-bit, so that code of another architecture can
// be probed and patched in tests.
#pragma once

#include "rtl/RtlTypes.h"

#include <cstddef>
#include <vector>

constexpr Cardinal PAGE_NOACCESS = 0x01;
constexpr Cardinal PAGE_READONLY = 0x02;
constexpr Cardinal PAGE_READWRITE = 0x04;
constexpr Cardinal PAGE_WRITECOPY = 0x08;
constexpr Cardinal PAGE_EXECUTE = 0x10;
constexpr Cardinal PAGE_EXECUTE_READ = 0x20;
constexpr Cardinal PAGE_EXECUTE_READWRITE = 0x40;
constexpr Cardinal PAGE_EXECUTE_WRITECOPY = 0x80;

constexpr Cardinal MEM_COMMIT = 0x1000;
constexpr Cardinal MEM_RESERVE = 0x2000;
constexpr Cardinal MEM_FREE = 0x10000;
constexpr Cardinal MEM_PRIVATE = 0x20000;
constexpr Cardinal MEM_MAPPED = 0x40000;
constexpr Cardinal MEM_IMAGE = 0x1000000;

struct TMemoryBasicInformation {
    NativeUInt BaseAddress;
    NativeUInt AllocationBase; // 0 for free memory
    Cardinal AllocationProtect;
    NativeUInt RegionSize;
    Cardinal State;
    Cardinal Protect;
    Cardinal Type;
};

class TCodeView {
public:
    virtual ~TCodeView() = default;
    // 32 or 64: the width of addresses and of pointer cells in code.
    virtual unsigned AddressBits() const = 0;
    // Lowest and highest address a program may use.
    virtual NativeUInt MinApplicationAddress() const = 0;
    virtual NativeUInt MaxApplicationAddress() const = 0;
    virtual NativeUInt PageSize() const = 0;
    // The region holding address, from the address's page to the region's
    // end. False when the address lies beyond the address space.
    virtual bool Query(NativeUInt address, TMemoryBasicInformation& info) const = 0;
    // Copies count bytes; false (and nothing promised about dest) when any
    // of them cannot be read. Never faults.
    virtual bool Read(NativeUInt address, void* dest, std::size_t count) const = 0;
    // Copies into memory that is writable now; false when it is not.
    virtual bool Write(NativeUInt address, const void* source, std::size_t count) = 0;
    // Gives the pages of the range a new protection; oldProtect is that of
    // the first page before the change.
    virtual bool Protect(NativeUInt address, std::size_t count, Cardinal newProtect, Cardinal& oldProtect) = 0;
    virtual void FlushInstructionCache(NativeUInt address, std::size_t count) = 0;
};

// This process. Nothing here allocates.
TCodeView& ProcessCodeView();

// Copies count bytes of this process through the system, so that an
// unmapped byte fails the copy instead of faulting; false when any cannot
// be read. Needs no object and never allocates: the memory manager reads
// through it after the static objects are gone.
bool ReadProcessMemoryChecked(NativeUInt address, void* dest, std::size_t count);
// How many bytes from address on, up to length, this process can read, told
// by one such copy of a byte of each page the range touches (a page is
// readable as a whole or not at all) instead of a reading of the memory
// map. False, with nothing asked, for a range over more than kTouchPages
// pages. Never allocates.
constexpr unsigned kTouchPages = 16;
bool ReadablePrefixByTouch(NativeUInt address, NativeUInt length, NativeUInt& readable);
// How many such copies were asked of the system (tests).
unsigned ProcessMemoryReadCalls();
// How many times code of this process was written or had its protection
// changed through the process view: what was read from code before holds
// while this stands.
unsigned ProcessCodeChanges();

// Every reading of this process's memory map is counted here, by the
// process view's region queries and by whoever else reads the map (tests
// count readings where a time would say nothing).
void NoteMemoryMapReading();
unsigned MemoryMapReadings();

// A buffer of code or data standing at Base in a foreign address space.
class TImageCodeView : public TCodeView {
public:
    TImageCodeView(NativeUInt base, std::size_t size, unsigned addressBits);
    // Marks [address, address + size) as committed with the protection;
    // the rest of the image is reserved (PAGE_NOACCESS) unless marked.
    void SetRange(NativeUInt address, std::size_t size, Cardinal protect);
    Byte* Data() { return bytes_.data(); }
    NativeUInt Base() const { return base_; }

    unsigned AddressBits() const override { return bits_; }
    NativeUInt MinApplicationAddress() const override { return 0x10000; }
    NativeUInt MaxApplicationAddress() const override;
    NativeUInt PageSize() const override { return 0x1000; }
    bool Query(NativeUInt address, TMemoryBasicInformation& info) const override;
    bool Read(NativeUInt address, void* dest, std::size_t count) const override;
    bool Write(NativeUInt address, const void* source, std::size_t count) override;
    bool Protect(NativeUInt address, std::size_t count, Cardinal newProtect, Cardinal& oldProtect) override;
    void FlushInstructionCache(NativeUInt, std::size_t) override {}

private:
    struct TRange {
        NativeUInt Start;
        NativeUInt End;
        Cardinal Protect;
    };
    const TRange* RangeAt(NativeUInt address) const;
    bool Readable(NativeUInt address, std::size_t count, bool forWrite) const;

    NativeUInt base_;
    unsigned bits_;
    std::vector<Byte> bytes_;
    std::vector<TRange> ranges_; // ordered, disjoint
};
