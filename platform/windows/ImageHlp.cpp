// Image help over plain files: see ImageHlp.h. Views and laid-out images are
// remembered by base address with their sizes, so that every translation can
// check that what it hands out lies inside the bytes that exist.
#include "windows/ImageHlp.h"

#include "rtl/CodePages.h"
#include "rtl/HoldOff.h"
#include "rtl/Paths.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct TView {
    std::size_t Size = 0;
    std::vector<Byte> FileBytes; // a file view owns its bytes
    bool Layout = false;         // an image laid out by the loader (mmap)
    String FileName;
};

THoldOffMutex& ViewsLock()
{
    static THoldOffMutex lock;
    return lock;
}
std::map<NativeUInt, TView>& Views()
{
    static std::map<NativeUInt, TView> views;
    return views;
}

std::atomic<TAnsiFileNameResolver> g_resolver{nullptr};

// Images larger than this are not laid out: a damaged SizeOfImage must not
// make the loader reserve gigabytes.
constexpr Cardinal kMaxLayoutSize = 512u * 1024 * 1024;

bool ReadLocalFile(const UTF8String& local, std::vector<Byte>& bytes)
{
    bytes.clear();
    if (local.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND_IH);
        return false;
    }
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND_IH : SetLastErrorFromErrno());
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        SetLastError(5); // access denied: a folder or device is no image
        return false;
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(done);
    return true;
}

// The headers of a PE image in bytes [0, size): checks the DOS header, the
// signature, the optional header of the width and the section table. 0: not
// a PE image at all; ERROR_BAD_EXE_FORMAT_IH: a PE image whose tables do not
// fit; ~0u: fine.
struct THeaders {
    std::size_t NtOffset = 0;
    bool Is64 = false;
    std::size_t SectionsOffset = 0;
    Cardinal SectionCount = 0;
};

Cardinal ParseHeaders(const Byte* data, std::size_t size, THeaders& h)
{
    if (size < sizeof(IMAGE_DOS_HEADER)) return 0;
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, data, sizeof dos);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0) return 0;
    auto nt = static_cast<std::size_t>(dos.e_lfanew);
    if (nt > size || size - nt < 4 + sizeof(IMAGE_FILE_HEADER) + 2) return 0;
    Cardinal signature;
    std::memcpy(&signature, data + nt, 4);
    if (signature != IMAGE_NT_SIGNATURE) return 0;
    IMAGE_FILE_HEADER fh;
    std::memcpy(&fh, data + nt + 4, sizeof fh);
    Word magic;
    std::memcpy(&magic, data + nt + 24, 2);
    h.NtOffset = nt;
    h.Is64 = magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    std::size_t ntSize = h.Is64 ? sizeof(IMAGE_NT_HEADERS64) : sizeof(IMAGE_NT_HEADERS32);
    if (size - nt < ntSize) return ERROR_BAD_EXE_FORMAT_IH;
    h.SectionsOffset = nt + 24 + fh.SizeOfOptionalHeader;
    h.SectionCount = fh.NumberOfSections;
    if (h.SectionsOffset > size || (size - h.SectionsOffset) / sizeof(IMAGE_SECTION_HEADER) < h.SectionCount)
        return ERROR_BAD_EXE_FORMAT_IH;
    return ~0u;
}

std::size_t ViewSizeLocked(NativeUInt base)
{
    auto& views = Views();
    auto it = views.find(base);
    return it == views.end() ? 0 : it->second.Size;
}

bool ParseView(void* base, THeaders& h, std::size_t& size)
{
    {
        std::lock_guard<THoldOffMutex> lock(ViewsLock());
        size = ViewSizeLocked(reinterpret_cast<NativeUInt>(base));
    }
    return size != 0 && ParseHeaders(static_cast<const Byte*>(base), size, h) == ~0u;
}

IMAGE_SECTION_HEADER* SectionAt(void* base, const THeaders& h, Cardinal i)
{
    return reinterpret_cast<IMAGE_SECTION_HEADER*>(static_cast<Byte*>(base) + h.SectionsOffset) + i;
}

bool GetDirectory(const Byte* base, const THeaders& h, int index, IMAGE_DATA_DIRECTORY& dir)
{
    dir = {};
    if (index < 0 || index >= IMAGE_NUMBEROF_DIRECTORY_ENTRIES) return false;
    std::size_t off = h.NtOffset + 24 + (h.Is64 ? 112 : 96) + static_cast<std::size_t>(index) * 8;
    std::memcpy(&dir, base + off, sizeof dir);
    return dir.VirtualAddress != 0;
}

String ResolveAnsiName(const AnsiString& name)
{
    TAnsiFileNameResolver resolver = g_resolver.load();
    if (resolver) {
        String real = resolver(name);
        if (!real.empty()) return real;
    }
    return AnsiToString(name);
}

} // namespace

void SetAnsiFileNameResolver(TAnsiFileNameResolver resolver) { g_resolver.store(resolver); }
TAnsiFileNameResolver GetAnsiFileNameResolver() { return g_resolver.load(); }

bool ReadAnsiNamedFile(const AnsiString& name, std::vector<Byte>& bytes)
{
    return ReadLocalFile(MapToLocalPath(ResolveAnsiName(name)), bytes);
}

bool MapAndLoad(const AnsiString& imageName, const AnsiString&, LOADED_IMAGE* loadedImage, bool, bool readOnly)
{
    assert(loadedImage);
    *loadedImage = LOADED_IMAGE{};
    std::vector<Byte> bytes;
    if (!ReadAnsiNamedFile(imageName, bytes)) return false;
    THeaders h;
    Cardinal check = ParseHeaders(bytes.data(), bytes.size(), h);
    if (check != ~0u) {
        SetLastError(check);
        return false;
    }
    Byte* base = bytes.data();
    std::size_t size = bytes.size();
    {
        std::lock_guard<THoldOffMutex> lock(ViewsLock());
        TView& view = Views()[reinterpret_cast<NativeUInt>(base)];
        view.Size = size;
        view.FileBytes = std::move(bytes); // the buffer moves, its address stays
    }
    IMAGE_FILE_HEADER fh;
    std::memcpy(&fh, base + h.NtOffset + 4, sizeof fh);
    loadedImage->ModuleName = imageName;
    loadedImage->MappedAddress = base;
    loadedImage->FileHeader = base + h.NtOffset;
    loadedImage->NumberOfSections = h.SectionCount;
    loadedImage->Sections = reinterpret_cast<IMAGE_SECTION_HEADER*>(base + h.SectionsOffset);
    loadedImage->LastRvaSection = loadedImage->Sections;
    loadedImage->Characteristics = fh.Characteristics;
    loadedImage->fSystemImage = (fh.Characteristics & IMAGE_FILE_SYSTEM) != 0;
    loadedImage->fReadOnly = readOnly;
    loadedImage->SizeOfImage = static_cast<Cardinal>(size);
    SetLastError(0);
    return true;
}

bool UnMapAndLoad(LOADED_IMAGE* loadedImage)
{
    if (!loadedImage || !loadedImage->MappedAddress) return false;
    std::lock_guard<THoldOffMutex> lock(ViewsLock());
    auto it = Views().find(reinterpret_cast<NativeUInt>(loadedImage->MappedAddress));
    if (it == Views().end() || it->second.Layout) return false;
    Views().erase(it);
    *loadedImage = LOADED_IMAGE{};
    return true;
}

IMAGE_SECTION_HEADER* ImageRvaToSection(void* ntHeaders, void* base, Cardinal rva)
{
    (void)ntHeaders;
    THeaders h;
    std::size_t size;
    if (!ParseView(base, h, size)) return nullptr;
    for (Cardinal i = 0; i < h.SectionCount; ++i) {
        IMAGE_SECTION_HEADER* s = SectionAt(base, h, i);
        if (rva >= s->VirtualAddress && rva - s->VirtualAddress < s->SizeOfRawData) return s;
    }
    return nullptr;
}

void* ImageRvaToVa(void* ntHeaders, void* base, Cardinal rva, IMAGE_SECTION_HEADER** lastRvaSection)
{
    THeaders h;
    std::size_t size;
    if (!ParseView(base, h, size)) return nullptr;
    IMAGE_SECTION_HEADER* s = ImageRvaToSection(ntHeaders, base, rva);
    if (!s) return nullptr;
    if (lastRvaSection) *lastRvaSection = s;
    UInt64 offset = UInt64(rva - s->VirtualAddress) + s->PointerToRawData;
    if (offset >= size) return nullptr;
    return static_cast<Byte*>(base) + offset;
}

void* ImageDirectoryEntryToData(void* base, bool mappedAsImage, Word directoryEntry, Cardinal* size)
{
    if (size) *size = 0;
    THeaders h;
    std::size_t viewSize;
    if (!ParseView(base, h, viewSize)) return nullptr;
    IMAGE_DATA_DIRECTORY dir;
    if (!GetDirectory(static_cast<Byte*>(base), h, directoryEntry, dir)) return nullptr;
    Byte* p = nullptr;
    if (mappedAsImage) {
        if (UInt64(dir.VirtualAddress) + dir.Size > viewSize) return nullptr;
        p = static_cast<Byte*>(base) + dir.VirtualAddress;
    } else {
        p = static_cast<Byte*>(ImageRvaToVa(base, base, dir.VirtualAddress));
        if (!p || UInt64(p - static_cast<Byte*>(base)) + dir.Size > viewSize) return nullptr;
    }
    if (size) *size = dir.Size;
    return p;
}

std::size_t ImageViewSizeAt(const void* base)
{
    std::lock_guard<THoldOffMutex> lock(ViewsLock());
    return ViewSizeLocked(reinterpret_cast<NativeUInt>(base));
}

// --- the image-layout loader ----------------------------------------------------------

HMODULE LoadImageLayout(const String& fileName)
{
    std::vector<Byte> bytes;
    if (!ReadLocalFile(MapToLocalPath(fileName), bytes)) return nullptr;
    THeaders h;
    Cardinal check = ParseHeaders(bytes.data(), bytes.size(), h);
    if (check != ~0u) {
        SetLastError(check);
        return nullptr;
    }
    Cardinal sizeOfImage, sizeOfHeaders;
    const Byte* opt = bytes.data() + h.NtOffset + 24;
    std::memcpy(&sizeOfImage, opt + 56, 4);
    std::memcpy(&sizeOfHeaders, opt + 60, 4);
    if (sizeOfImage == 0 || sizeOfImage > kMaxLayoutSize) {
        SetLastError(ERROR_BAD_EXE_FORMAT_IH);
        return nullptr;
    }
    void* mem = ::mmap(nullptr, sizeOfImage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    auto* image = static_cast<Byte*>(mem);
    std::size_t headers = std::min<std::size_t>({sizeOfHeaders ? sizeOfHeaders : bytes.size(), bytes.size(), sizeOfImage});
    // The section table must be part of the image for readers of the headers.
    headers = std::min<std::size_t>(
        std::max<std::size_t>(headers, h.SectionsOffset + h.SectionCount * sizeof(IMAGE_SECTION_HEADER)),
        std::min<std::size_t>(bytes.size(), sizeOfImage));
    std::memcpy(image, bytes.data(), headers);
    for (Cardinal i = 0; i < h.SectionCount; ++i) {
        IMAGE_SECTION_HEADER s;
        std::memcpy(&s, bytes.data() + h.SectionsOffset + i * sizeof s, sizeof s);
        if (s.VirtualAddress >= sizeOfImage || s.PointerToRawData >= bytes.size()) continue;
        std::size_t n = std::min<std::size_t>({s.SizeOfRawData, bytes.size() - s.PointerToRawData,
                                               std::size_t(sizeOfImage - s.VirtualAddress)});
        if (s.VirtualSize) n = std::min<std::size_t>(n, std::max<Cardinal>(s.VirtualSize, 0));
        std::memcpy(image + s.VirtualAddress, bytes.data() + s.PointerToRawData, n);
    }
    std::lock_guard<THoldOffMutex> lock(ViewsLock());
    TView& view = Views()[reinterpret_cast<NativeUInt>(image)];
    view.Size = sizeOfImage;
    view.Layout = true;
    view.FileName = ExpandFileName(fileName);
    return image;
}

bool FreeImageLayout(HMODULE module)
{
    std::lock_guard<THoldOffMutex> lock(ViewsLock());
    auto it = Views().find(reinterpret_cast<NativeUInt>(module));
    if (it == Views().end() || !it->second.Layout) return false;
    ::munmap(module, it->second.Size);
    Views().erase(it);
    return true;
}

String GetImageLayoutFileName(HMODULE module)
{
    std::lock_guard<THoldOffMutex> lock(ViewsLock());
    auto it = Views().find(reinterpret_cast<NativeUInt>(module));
    return it == Views().end() || !it->second.Layout ? String() : it->second.FileName;
}

std::size_t GetImageLayoutSize(HMODULE module)
{
    std::lock_guard<THoldOffMutex> lock(ViewsLock());
    auto it = Views().find(reinterpret_cast<NativeUInt>(module));
    return it == Views().end() || !it->second.Layout ? 0 : it->second.Size;
}

std::vector<HMODULE> GetImageLayouts()
{
    std::vector<HMODULE> out;
    std::lock_guard<THoldOffMutex> lock(ViewsLock());
    for (auto& [base, view] : Views())
        if (view.Layout) out.push_back(reinterpret_cast<HMODULE>(base));
    return out;
}

// --- resources ------------------------------------------------------------------------

namespace {

bool ReadU16(const TImageRvaReader& reader, Cardinal rva, Word& v)
{
    const Byte* p = reader(rva, 2);
    if (!p) return false;
    std::memcpy(&v, p, 2);
    return true;
}

bool EntryMatches(const TImageRvaReader& reader, Cardinal dirRva, const IMAGE_RESOURCE_DIRECTORY_ENTRY& e,
                  const TResourceId& id)
{
    bool named = (e.Name & 0x80000000u) != 0;
    if (id.IsNumber) return !named && (e.Name & 0xFFFF) == id.Number;
    if (!named) return false;
    Cardinal at = dirRva + (e.Name & 0x7FFFFFFFu);
    Word len;
    if (!ReadU16(reader, at, len) || len != id.Name.size()) return false;
    const Byte* p = reader(at + 2, Cardinal(len) * 2);
    if (!p) return false;
    for (Word i = 0; i < len; ++i) {
        Char c;
        std::memcpy(&c, p + i * 2, 2);
        Char d = id.Name[i];
        auto up = [](Char x) { return x >= u'a' && x <= u'z' ? Char(x - 32) : x; };
        if (up(c) != up(d)) return false;
    }
    return true;
}

// Finds the entry in the directory at rootRva + offset; any id when id is nil.
bool FindEntry(const TImageRvaReader& reader, Cardinal rootRva, Cardinal offset, const TResourceId* id,
               IMAGE_RESOURCE_DIRECTORY_ENTRY& out)
{
    const Byte* p = reader(rootRva + offset, sizeof(IMAGE_RESOURCE_DIRECTORY));
    if (!p) return false;
    IMAGE_RESOURCE_DIRECTORY dir;
    std::memcpy(&dir, p, sizeof dir);
    Cardinal count = Cardinal(dir.NumberOfNamedEntries) + dir.NumberOfIdEntries;
    for (Cardinal i = 0; i < count; ++i) {
        const Byte* q = reader(rootRva + offset + sizeof dir + i * sizeof out, sizeof out);
        if (!q) return false;
        std::memcpy(&out, q, sizeof out);
        if (!id || EntryMatches(reader, rootRva, out, *id)) return true;
    }
    return false;
}

} // namespace

bool FindImageResource(const TImageRvaReader& reader, Cardinal resourceDirRva, Cardinal resourceDirSize,
                       const TResourceId& type, const TResourceId& name, const Byte*& data, Cardinal& size)
{
    (void)resourceDirSize;
    data = nullptr;
    size = 0;
    if (resourceDirRva == 0) return false;
    IMAGE_RESOURCE_DIRECTORY_ENTRY e;
    // Three fixed levels (type, name, language); each must point at a
    // subdirectory except the last, so a loop in the tree cannot recur.
    if (!FindEntry(reader, resourceDirRva, 0, &type, e) || !(e.OffsetToData & 0x80000000u)) return false;
    if (!FindEntry(reader, resourceDirRva, e.OffsetToData & 0x7FFFFFFFu, &name, e) ||
        !(e.OffsetToData & 0x80000000u))
        return false;
    if (!FindEntry(reader, resourceDirRva, e.OffsetToData & 0x7FFFFFFFu, nullptr, e) ||
        (e.OffsetToData & 0x80000000u))
        return false;
    const Byte* p = reader(resourceDirRva + e.OffsetToData, sizeof(IMAGE_RESOURCE_DATA_ENTRY));
    if (!p) return false;
    IMAGE_RESOURCE_DATA_ENTRY de;
    std::memcpy(&de, p, sizeof de);
    const Byte* bytes = reader(de.OffsetToData, de.Size);
    if (!bytes && de.Size != 0) return false;
    data = bytes;
    size = de.Size;
    return true;
}

bool GetResourceDirectoryStamp(const TImageRvaReader& reader, Cardinal resourceDirRva, Cardinal& stamp)
{
    stamp = 0;
    if (resourceDirRva == 0) return false;
    const Byte* p = reader(resourceDirRva, sizeof(IMAGE_RESOURCE_DIRECTORY));
    if (!p) return false;
    std::memcpy(&stamp, p + 4, 4);
    return true;
}

// --- version resources ----------------------------------------------------------------

namespace {

// The version resource of a file as bytes; empty when none.
bool ReadVersionResource(const String& fileName, std::vector<Byte>& out)
{
    out.clear();
    UTF8String local = MapToLocalPath(fileName);
    // Only PE files carry version resources: a glance at the first two
    // bytes spares reading a large file of another kind.
    char magic[2] = {};
    int fd = local.empty() ? -1 : ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND_IH);
        return false;
    }
    bool mz = ::read(fd, magic, 2) == 2 && magic[0] == 'M' && magic[1] == 'Z';
    ::close(fd);
    if (!mz) {
        SetLastError(1813); // ERROR_RESOURCE_TYPE_NOT_FOUND
        return false;
    }
    std::vector<Byte> bytes;
    if (!ReadLocalFile(local, bytes)) return false;
    THeaders h;
    if (ParseHeaders(bytes.data(), bytes.size(), h) != ~0u) {
        SetLastError(1813); // ERROR_RESOURCE_TYPE_NOT_FOUND
        return false;
    }
    const Byte* base = bytes.data();
    std::size_t size = bytes.size();
    TImageRvaReader reader = [&](Cardinal rva, Cardinal len) -> const Byte* {
        for (Cardinal i = 0; i < h.SectionCount; ++i) {
            IMAGE_SECTION_HEADER s;
            std::memcpy(&s, base + h.SectionsOffset + i * sizeof s, sizeof s);
            if (rva < s.VirtualAddress || rva - s.VirtualAddress >= s.SizeOfRawData) continue;
            UInt64 off = UInt64(rva - s.VirtualAddress) + s.PointerToRawData;
            if (UInt64(rva - s.VirtualAddress) + len > s.SizeOfRawData || off + len > size) return nullptr;
            return base + off;
        }
        return nullptr;
    };
    IMAGE_DATA_DIRECTORY dir;
    GetDirectory(base, h, IMAGE_DIRECTORY_ENTRY_RESOURCE, dir);
    // The version resource is found by type alone: its name is 1 by
    // convention, but any first name counts.
    IMAGE_RESOURCE_DIRECTORY_ENTRY e;
    const Byte* data = nullptr;
    Cardinal len = 0;
    TResourceId type = TResourceId::Id(RT_VERSION);
    if (dir.VirtualAddress && FindEntry(reader, dir.VirtualAddress, 0, &type, e) && (e.OffsetToData & 0x80000000u) &&
        FindEntry(reader, dir.VirtualAddress, e.OffsetToData & 0x7FFFFFFFu, nullptr, e)) {
        TResourceId name = (e.Name & 0x80000000u) ? TResourceId::Named(u"") : TResourceId::Id(Word(e.Name));
        if (name.IsNumber) FindImageResource(reader, dir.VirtualAddress, dir.Size, type, name, data, len);
    }
    if (!data || len < 6) {
        SetLastError(1813);
        return false;
    }
    out.assign(data, data + len);
    return true;
}

struct TVerNode {
    const Byte* Start;
    Cardinal Length; // bounded by the parent
    Word ValueLength;
    Word Type;
    String Key;
    const Byte* Value;
    Cardinal ValueBytes;
    const Byte* Children;
    const Byte* End;
};

Cardinal Align4(Cardinal v) { return (v + 3) & ~3u; }

bool ParseVerNode(const Byte* p, Cardinal avail, TVerNode& n)
{
    if (avail < 6) return false;
    Word len;
    std::memcpy(&len, p, 2);
    std::memcpy(&n.ValueLength, p + 2, 2);
    std::memcpy(&n.Type, p + 4, 2);
    if (len < 6 || len > avail) return false;
    n.Start = p;
    n.Length = len;
    n.End = p + len;
    n.Key.clear();
    Cardinal at = 6;
    for (;;) {
        if (at + 2 > len) return false;
        Char c;
        std::memcpy(&c, p + at, 2);
        at += 2;
        if (c == 0) break;
        n.Key += c;
    }
    at = Align4(at);
    Cardinal valueBytes = n.Type == 1 ? Cardinal(n.ValueLength) * 2 : n.ValueLength;
    if (at > len) at = len;
    if (valueBytes > len - at) valueBytes = len - at;
    n.Value = p + at;
    n.ValueBytes = valueBytes;
    at = Align4(at + valueBytes);
    n.Children = p + std::min(at, Cardinal(len));
    return true;
}

bool SameKey(const String& a, StringView b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](Char x) { return x >= u'a' && x <= u'z' ? Char(x - 32) : x; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

} // namespace

Cardinal GetFileVersionInfoSizeW(const String& fileName, Cardinal* handle)
{
    if (handle) *handle = 0;
    std::vector<Byte> block;
    if (!ReadVersionResource(fileName, block)) return 0;
    return static_cast<Cardinal>(block.size());
}

bool GetFileVersionInfoW(const String& fileName, Cardinal, Cardinal len, void* data)
{
    std::vector<Byte> block;
    if (!data || !ReadVersionResource(fileName, block)) return false;
    Cardinal n = std::min<Cardinal>(len, static_cast<Cardinal>(block.size()));
    if (n < 6) return false;
    std::memcpy(data, block.data(), n);
    // The block's own length word bounds every query; keep it within what
    // was copied so that a damaged length cannot lead a reader past it.
    Word rootLen;
    std::memcpy(&rootLen, data, 2);
    if (rootLen > n) {
        rootLen = static_cast<Word>(std::min<Cardinal>(n, 0xFFFF));
        std::memcpy(data, &rootLen, 2);
    }
    return true;
}

bool VerQueryValueW(const void* block, const String& subBlock, void*& buffer, Cardinal& len)
{
    buffer = nullptr;
    len = 0;
    if (!block) return false;
    auto* p = static_cast<const Byte*>(block);
    Word rootLen;
    std::memcpy(&rootLen, p, 2);
    TVerNode node;
    if (!ParseVerNode(p, rootLen, node)) return false;
    StringView path = subBlock;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == u'\\') ++i;
        if (i >= path.size()) break;
        std::size_t j = path.find(u'\\', i);
        if (j == StringView::npos) j = path.size();
        StringView part = path.substr(i, j - i);
        i = j;
        const Byte* c = node.Children;
        bool found = false;
        while (c + 6 <= node.End) {
            TVerNode child;
            if (!ParseVerNode(c, Cardinal(node.End - c), child)) return false;
            if (SameKey(child.Key, part)) {
                node = child;
                found = true;
                break;
            }
            c += Align4(child.Length);
        }
        if (!found) return false;
    }
    buffer = const_cast<Byte*>(node.Value);
    len = node.Type == 1 ? node.ValueBytes / 2 : node.ValueBytes;
    return node.ValueBytes != 0 || node.Type == 1;
}
