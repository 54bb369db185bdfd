// The module list over dl_iterate_phdr and the image loader's registry.
// The dynamic linker reports a load bias; the handle is the mapped address
// of the segment that starts at file offset 0, which is where the ELF
// header lies, the same address dladdr reports as the object's base.
#include "windows/ProcessModules.h"

#include "rtl/HoldOff.h"
#include "rtl/Paths.h"
#include "windows/ImageHlp.h"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace {

UTF8String ReadProgramName()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return UTF8String();
    return UTF8String(buf, static_cast<std::size_t>(n));
}

int CountModuleChanges(dl_phdr_info* info, std::size_t, void* data)
{
    auto* generation = static_cast<TModuleGeneration*>(data);
    generation->Adds = info->dlpi_adds;
    generation->Subs = info->dlpi_subs;
    return 1;
}

// The dynamic linker's objects as last listed. A report asks for the list
// once per module it describes, and listing them names each file anew.
// File names depend on the drive map, which may change: the local names are
// kept and translated on each call.
struct TListedModule {
    HMODULE Handle = nullptr;
    UTF8String LocalName; // empty for the program itself
    std::vector<TProcessModuleSpan> Spans;
};

struct TListing {
    std::vector<TListedModule> Modules;
    TModuleGeneration Generation;
    bool Valid = false;
    // The program's own file, kept across listings: it cannot change while
    // the process runs, and every look-up by address lists the modules.
    UTF8String ProgramName;
};

std::atomic<unsigned> g_listings{0};

// Never destroyed: the logger lists modules while the process ends.
THoldOffMutex& ListingLock()
{
    static THoldOffMutex& lock = *new THoldOffMutex;
    return lock;
}

TListing& KeptListing()
{
    static TListing& listing = *new TListing;
    return listing;
}

int CollectListed(dl_phdr_info* info, std::size_t, void* data)
{
    auto* list = static_cast<std::vector<TListedModule>*>(data);
    TListedModule m;
    NativeUInt lowest = ~NativeUInt(0);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        TProcessModuleSpan span;
        span.Begin = info->dlpi_addr + ph.p_vaddr;
        span.End = span.Begin + ph.p_memsz;
        span.Code = (ph.p_flags & PF_X) != 0;
        span.Data = (ph.p_flags & PF_W) != 0;
        span.Readable = (ph.p_flags & PF_R) != 0;
        m.Spans.push_back(span);
        if (ph.p_offset == 0) m.Handle = reinterpret_cast<HMODULE>(span.Begin);
        if (span.Begin < lowest) lowest = span.Begin;
    }
    if (m.Spans.empty()) return 0;
    if (!m.Handle) m.Handle = reinterpret_cast<HMODULE>(lowest);
    const char* name = info->dlpi_name;
    const bool program = list->empty() && (!name || !*name);
    // The vDSO and other nameless objects have no file: no module.
    if (!program && (!name || !*name)) return 0;
    if (!program) m.LocalName = name;
    list->push_back(std::move(m));
    return 0;
}

// Into address order. Insertion sort: the linker lists objects in load
// order, each one's segments ascending, and nothing here may allocate.
void SortSpans(TModuleCodeSpan* spans, std::size_t count)
{
    for (std::size_t i = 1; i < count; ++i)
        for (std::size_t j = i; j > 0 && spans[j].Begin < spans[j - 1].Begin; --j) std::swap(spans[j], spans[j - 1]);
}

// The readable segments of the loaded objects in address order, as the
// dynamic linker listed them at Generation. A report reads code a few bytes
// at a time, and each read looked through every segment of every object;
// with the list kept, a read asks the linker only for its generation. One
// reader at a time uses it: another goes through the objects as before.
struct TReadableSpans {
    static constexpr std::size_t kSpans = 1024;
    std::atomic<bool> Busy{false};
    bool Valid = false;
    TModuleGeneration Generation;
    std::size_t Count = 0;
    TModuleCodeSpan Spans[kSpans];
};

TReadableSpans& ReadableSpans()
{
    // Never destroyed and made without allocating: the memory manager reads
    // through it after the static objects are gone.
    alignas(TReadableSpans) static unsigned char storage[sizeof(TReadableSpans)];
    static TReadableSpans* spans = new (storage) TReadableSpans;
    return *spans;
}

struct TModuleCopy {
    NativeUInt Address;
    NativeUInt Last;
    void* Dest;
    std::size_t Count;
    bool Copied;
    TReadableSpans* Spans; // owned by this read, or null
    bool First = true;
    bool Listing = false; // the spans are listed anew in this pass
    bool Fits = true;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Byte by byte and unchecked: a module's globals lie between the address
// sanitizer's red zones, and the thread sanitizer would take a look at
// another thread's data for a race of ours.
__attribute__((no_sanitize_address, no_sanitize_thread)) void CopyMapped(void* dest, NativeUInt from,
                                                                          std::size_t count)
{
    auto* to = static_cast<unsigned char*>(dest);
    const auto* source = reinterpret_cast<const volatile unsigned char*>(from);
    for (std::size_t i = 0; i < count; ++i) to[i] = source[i];
}
#else
void CopyMapped(void* dest, NativeUInt from, std::size_t count)
{
    std::memcpy(dest, reinterpret_cast<const void*>(from), count);
}
#endif

// Runs with the dynamic linker's list lock held: an object it shows stays
// mapped until the callback returns, and so do the kept spans while the
// generation it reports is theirs.
int CopyFromModule(dl_phdr_info* info, std::size_t, void* data)
{
    auto* copy = static_cast<TModuleCopy*>(data);
    if (copy->First) {
        copy->First = false;
        if (TReadableSpans* kept = copy->Spans) {
            const TModuleGeneration now{info->dlpi_adds, info->dlpi_subs};
            if (kept->Valid && kept->Generation == now) {
                const TModuleCodeSpan* begin = kept->Spans;
                const TModuleCodeSpan* span = std::upper_bound(
                    begin, begin + kept->Count, copy->Address,
                    [](NativeUInt a, const TModuleCodeSpan& s) { return a < s.Begin; });
                if (span != begin && copy->Last < (span - 1)->End) {
                    CopyMapped(copy->Dest, copy->Address, copy->Count);
                    copy->Copied = true;
                }
                return 1;
            }
            kept->Valid = false;
            kept->Count = 0;
            kept->Generation = now;
            copy->Listing = true;
        }
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_R) == 0) continue;
        const NativeUInt begin = info->dlpi_addr + ph.p_vaddr;
        if (copy->Listing && ph.p_memsz > 0) {
            if (copy->Spans->Count < TReadableSpans::kSpans)
                copy->Spans->Spans[copy->Spans->Count++] = TModuleCodeSpan{begin, begin + ph.p_memsz};
            else
                copy->Fits = false;
        }
        if (!copy->Copied && begin <= copy->Address && copy->Last < begin + ph.p_memsz) {
            CopyMapped(copy->Dest, copy->Address, copy->Count);
            copy->Copied = true;
            if (!copy->Listing) return 1;
        }
    }
    return 0;
}

} // namespace

bool ReadLoadedModuleMemory(NativeUInt address, void* dest, std::size_t count)
{
    if (count == 0) return true;
    TModuleCopy copy{address, address + (count - 1), dest, count, false, nullptr};
    if (copy.Last < address) return false;
    THoldOffRegion holdOff;
    TReadableSpans& kept = ReadableSpans();
    if (!kept.Busy.exchange(true, std::memory_order_acquire)) copy.Spans = &kept;
    ::dl_iterate_phdr(CopyFromModule, &copy);
    if (copy.Spans) {
        if (copy.Listing && copy.Fits) {
            SortSpans(kept.Spans, kept.Count);
            kept.Valid = true;
        }
        kept.Busy.store(false, std::memory_order_release);
    }
    return copy.Copied;
}

TModuleGeneration ModuleGeneration()
{
    TModuleGeneration generation;
    // The C library's loader lock is held while the callback runs.
    THoldOffRegion holdOff;
    ::dl_iterate_phdr(CountModuleChanges, &generation);
    return generation;
}

namespace {

struct TCodeSpanList {
    TModuleGeneration Generation;
    TModuleCodeSpan* Spans;
    std::size_t Capacity;
    std::size_t Count = 0;
    bool First = true;
    bool Fits = true;
};

int CollectCodeSpans(dl_phdr_info* info, std::size_t, void* data)
{
    auto* list = static_cast<TCodeSpanList*>(data);
    if (list->First) {
        list->Generation.Adds = info->dlpi_adds;
        list->Generation.Subs = info->dlpi_subs;
        list->First = false;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || ph.p_memsz == 0) continue;
        if (list->Count == list->Capacity) {
            list->Fits = false;
            return 1;
        }
        const NativeUInt begin = info->dlpi_addr + ph.p_vaddr;
        list->Spans[list->Count++] = TModuleCodeSpan{begin, begin + ph.p_memsz};
    }
    return 0;
}

} // namespace

bool ListModuleCodeSpans(TModuleGeneration& generation, TModuleCodeSpan* spans, std::size_t capacity,
                         std::size_t& count)
{
    TCodeSpanList list{{}, spans, capacity};
    {
        THoldOffRegion holdOff;
        ::dl_iterate_phdr(CollectCodeSpans, &list);
    }
    SortSpans(spans, list.Count);
    generation = list.Generation;
    count = list.Fits ? list.Count : 0;
    return list.Fits;
}

unsigned ProcessModuleListings() { return g_listings.load(); }

bool InListedModuleSegment(NativeUInt address, NativeUInt length)
{
    const NativeUInt last = address + (length == 0 ? 0 : length - 1);
    if (last < address) return false;
    const TModuleGeneration generation = ModuleGeneration();
    // Tried only: the lister allocates while it holds the lock, and the
    // memory manager may probe memory on the same thread.
    THoldOffMutex& lock = ListingLock();
    if (!lock.try_lock()) return false;
    std::lock_guard<THoldOffMutex> guard(lock, std::adopt_lock);
    const TListing& listing = KeptListing();
    if (!listing.Valid || !(listing.Generation == generation)) return false;
    for (const TListedModule& m : listing.Modules)
        for (const TProcessModuleSpan& span : m.Spans)
            if (span.Readable && span.Begin <= address && last < span.End) return true;
    return false;
}

namespace {

// The modules as EnumProcessModulesList gives them; with only set, that
// module alone: turning every module's path into a Windows path cost a
// sanitizer build's program a tenth of its start-up, where the logger asks
// for its own module by handle.
std::vector<TProcessModule> ListProcessModules(HMODULE only)
{
    TListing& listing = KeptListing();
    std::vector<TListedModule> listed;
    UTF8String programName;
    {
        const TModuleGeneration generation = ModuleGeneration();
        std::lock_guard<THoldOffMutex> guard(ListingLock());
        if (!listing.Valid || !(listing.Generation == generation)) {
            listing.Modules.clear();
            {
                THoldOffRegion holdOff;
                ::dl_iterate_phdr(CollectListed, &listing.Modules);
            }
            ++g_listings;
            // Listed after the count was read: a module that came in
            // between makes the next call list again, never a stale list.
            listing.Generation = generation;
            listing.Valid = true;
        }
        listed = listing.Modules;
        if (listing.ProgramName.empty()) listing.ProgramName = ReadProgramName();
        programName = listing.ProgramName;
    }
    std::vector<TProcessModule> list;
    list.reserve(listed.size());
    for (TListedModule& l : listed) {
        if (only && l.Handle != only) continue;
        TProcessModule m;
        m.Handle = l.Handle;
        const UTF8String& localName = l.LocalName.empty() ? programName : l.LocalName;
        if (!localName.empty()) m.FileName = LocalToWindowsPath(localName);
        m.Spans = std::move(l.Spans);
        if (!m.FileName.empty()) list.push_back(std::move(m));
    }
    for (HMODULE h : GetImageLayouts()) {
        if (only && h != only) continue;
        TProcessModule m;
        m.Handle = h;
        m.FileName = GetImageLayoutFileName(h);
        m.PEImage = true;
        auto base = reinterpret_cast<NativeUInt>(h);
        m.Spans.push_back(TProcessModuleSpan{base, base + GetImageLayoutSize(h), false, false});
        if (!m.FileName.empty()) list.push_back(std::move(m));
    }
    return list;
}

} // namespace

std::vector<TProcessModule> EnumProcessModulesList() { return ListProcessModules(nullptr); }

bool GetProcessModule(HMODULE handle, TProcessModule& module)
{
    if (!handle) return false;
    for (auto& m : ListProcessModules(handle))
        if (m.Handle == handle) {
            module = std::move(m);
            return true;
        }
    return false;
}

HMODULE FindModuleByAddress(NativeUInt address)
{
    for (const auto& m : EnumProcessModulesList())
        for (const auto& s : m.Spans)
            if (address >= s.Begin && address < s.End) return m.Handle;
    return nullptr;
}
