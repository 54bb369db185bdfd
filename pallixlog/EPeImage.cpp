// The PE image reader; see EPeImage.h.
//
// Two kinds of view stand behind an image. An attached module is laid out
// at its RVAs: an RVA is an offset from the base, bounded by the image size
// (and, for memory that no loader registered, by what the probes find
// readable). A mapped file is the file's bytes: an RVA is translated
// through the section table into a file offset, bounded by the section's
// raw data and by the file size. Every read of the lists below goes
// through RvaData/RvaString, which apply those bounds.
#include "pallixlog/EPeImage.h"

#include "pallixlog/EAnsiFileNamesFix.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/CodePages.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

String DecodeName(const char* p, std::size_t n)
{
    std::string_view bytes(p, n);
    return IsValidUTF8(bytes) ? UTF8ToString(bytes) : AnsiToString(bytes);
}

Char UpCase(Char c) { return c >= u'a' && c <= u'z' ? Char(c - 32) : c; }

bool SameTextAscii(StringView a, StringView b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpCase(a[i]) != UpCase(b[i])) return false;
    return true;
}

int CompareTextAscii(StringView a, StringView b)
{
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        Char x = UpCase(a[i]), y = UpCase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Whether [p, p + len) of the module at base can be read: within the image
// for one the loader laid out (known readable throughout), by the probes
// for other memory.
bool PeImageReadable(const void* base, std::size_t layoutSize, const void* p, std::size_t len)
{
    if (layoutSize) {
        auto off = static_cast<std::size_t>(static_cast<const Byte*>(p) - static_cast<const Byte*>(base));
        return static_cast<const Byte*>(p) >= static_cast<const Byte*>(base) && off <= layoutSize &&
               len <= layoutSize - off;
    }
    return IsReadableMemory(p, len);
}

// The NT headers at base's e_lfanew, when they can be read.
const Byte* ProbeNtHeaders(const void* base, Word& machine)
{
    if (!base) return nullptr;
    std::size_t layout = GetImageLayoutSize(const_cast<HMODULE>(base));
    if (!PeImageReadable(base, layout, base, sizeof(IMAGE_DOS_HEADER))) return nullptr;
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, base, sizeof dos);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0) return nullptr;
    const Byte* nt = static_cast<const Byte*>(base) + dos.e_lfanew;
    if (!PeImageReadable(base, layout, nt, 4 + sizeof(IMAGE_FILE_HEADER))) return nullptr;
    std::memcpy(&machine, nt + 4, 2);
    std::size_t need = machine == IMAGE_FILE_MACHINE_AMD64 ? sizeof(IMAGE_NT_HEADERS64) : sizeof(IMAGE_NT_HEADERS32);
    if (!PeImageReadable(base, layout, nt, need)) return nullptr;
    Cardinal signature;
    std::memcpy(&signature, nt, 4);
    return signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

} // namespace

// --- loaded modules and image streams ------------------------------------------------

Integer LoadedModuleTarget(const void* base)
{
    Word machine = 0;
    if (!ProbeNtHeaders(base, machine)) return 0;
    return machine == IMAGE_FILE_MACHINE_I386 ? 1 : machine == IMAGE_FILE_MACHINE_AMD64 ? 2 : 0;
}

const IMAGE_NT_HEADERS32* LoadedModuleNtHeaders32(const void* base)
{
    Word machine = 0;
    const Byte* nt = ProbeNtHeaders(base, machine);
    return nt && machine != IMAGE_FILE_MACHINE_AMD64 ? reinterpret_cast<const IMAGE_NT_HEADERS32*>(nt) : nullptr;
}

const IMAGE_NT_HEADERS64* LoadedModuleNtHeaders64(const void* base)
{
    Word machine = 0;
    const Byte* nt = ProbeNtHeaders(base, machine);
    return nt && machine == IMAGE_FILE_MACHINE_AMD64 ? reinterpret_cast<const IMAGE_NT_HEADERS64*>(nt) : nullptr;
}

const IMAGE_SECTION_HEADER* LoadedModuleFirstSection(const void* ntHeaders)
{
    auto* nt = static_cast<const Byte*>(ntHeaders);
    Word optSize;
    std::memcpy(&optSize, nt + 20, 2);
    return reinterpret_cast<const IMAGE_SECTION_HEADER*>(nt + 24 + optSize);
}

const IMAGE_SECTION_HEADER* LoadedModuleFindSection(const void* base, const String& name)
{
    Word machine = 0;
    const Byte* nt = ProbeNtHeaders(base, machine);
    if (!nt) return nullptr;
    UTF8String wanted = StringToUTF8(name);
    if (wanted.size() > 8) return nullptr;
    Word count;
    std::memcpy(&count, nt + 6, 2);
    const IMAGE_SECTION_HEADER* s = LoadedModuleFirstSection(nt);
    std::size_t layout = GetImageLayoutSize(const_cast<HMODULE>(base));
    for (Word i = 0; i < count; ++i, ++s) {
        if (!PeImageReadable(base, layout, s, sizeof *s)) return nullptr;
        std::size_t len = 0;
        while (len < 8 && s->Name[len]) ++len;
        if (len == wanted.size() && std::memcmp(s->Name, wanted.data(), len) == 0) return s;
    }
    return nullptr;
}

namespace {

template <class T>
bool ReadStreamHeaders(TStream& stream, T& headers)
{
    std::memset(&headers, 0, sizeof headers);
    IMAGE_DOS_HEADER dos{};
    stream.Seek(0, soBeginning);
    if (stream.Read(&dos, sizeof dos) != sizeof dos) return false;
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew == 0) return false;
    if (stream.Seek(dos.e_lfanew, soBeginning) != dos.e_lfanew) return false;
    stream.Read(&headers.Headers, sizeof headers.Headers);
    headers.Offset = static_cast<UInt64>(static_cast<Int64>(dos.e_lfanew));
    return headers.Headers.Signature == IMAGE_NT_SIGNATURE;
}

} // namespace

bool ReadStreamNtHeaders32(TStream& stream, TPXStreamNtHeaders32& headers)
{
    return ReadStreamHeaders(stream, headers);
}

bool ReadStreamNtHeaders64(TStream& stream, TPXStreamNtHeaders64& headers)
{
    return ReadStreamHeaders(stream, headers);
}

Integer StreamImageTarget(TStream& stream)
{
    TPXStreamNtHeaders32 h;
    if (!ReadStreamNtHeaders32(stream, h)) return 0;
    Word machine = h.Headers.FileHeader.Machine;
    return machine == IMAGE_FILE_MACHINE_I386 ? 1 : machine == IMAGE_FILE_MACHINE_AMD64 ? 2 : 0;
}

Integer GetImageFileModuleType(const String& fileName)
{
    try {
        TFileStream stream(fileName, fmOpenRead | fmShareDenyNone);
        TPXStreamNtHeaders32 h;
        if (!ReadStreamNtHeaders32(stream, h)) return 0;
        if (!(h.Headers.FileHeader.Characteristics & IMAGE_FILE_DLL)) return 0;
        return SameTextAscii(ExtractFileExt(fileName), u".bpl") ? 3 : 2;
    } catch (const Exception&) {
        return 0;
    }
}

// --- the image -------------------------------------------------------------------------

TPXPeImage::TPXPeImage(bool noExceptions)
{
    assert(noExceptions && "the PE reader reports by status");
    (void)noExceptions;
    FReadOnlyAccess = true;
}

TPXPeImage::~TPXPeImage()
{
    // Clear is virtual; from here only this class's part runs, which is
    // what releases the view and the alias.
    TPXPeImage::Clear();
}

const void* TPXPeImage::NtHeaders() const { return GetLoadedImage().FileHeader; }

Byte* TPXPeImage::GetMappedAddress() const { return StatusOK() ? GetLoadedImage().MappedAddress : nullptr; }

void TPXPeImage::Clear()
{
    FImageSections.clear();
    FDebugList.reset();
    FExportList.reset();
    if (!FAttachedImage) {
        if (FLoadedImage32.MappedAddress) UnMapAndLoad(&FLoadedImage32);
        if (FLoadedImage64.MappedAddress) UnMapAndLoad(&FLoadedImage64);
    }
    FLoadedImage32 = LOADED_IMAGE{};
    FLoadedImage64 = LOADED_IMAGE{};
    if (FNeedToUnregFileName) {
        UnregisterAnsiFileName(FFileName);
        FNeedToUnregFileName = false;
    }
    FStatus = stNotLoaded;
    FAttachedImage = false;
    FTarget = taUnknown;
    FLibHandle = 0;
    FViewSize = 0;
    FProbeReads = true;
}

void TPXPeImage::SetFileName(const String& value)
{
    if (value == FFileName) return;
    Clear();
    FFileName = value;
    if (value.empty()) return;
    AnsiString ansiName;
    RegisterAnsiFileName(value, ansiName);
    FNeedToUnregFileName = true;
    LOADED_IMAGE image;
    if (!MapAndLoad(ansiName, AnsiString(), &image, true, FReadOnlyAccess)) {
        Cardinal error = GetLastError();
        FStatus = error == 0 ? stNotPE : error == ERROR_FILE_NOT_FOUND_IH ? stNotFound : stError;
        return;
    }
    FViewSize = image.SizeOfImage;
    auto* nt = static_cast<const Byte*>(image.FileHeader);
    Word machine, magic;
    std::memcpy(&machine, nt + 4, 2);
    std::memcpy(&magic, nt + 24, 2);
    if (machine == IMAGE_FILE_MACHINE_AMD64) {
        FTarget = taWin64;
        FLoadedImage64 = image;
    } else {
        FTarget = machine == IMAGE_FILE_MACHINE_I386 ? taWin32 : taUnknown;
        FLoadedImage32 = image;
    }
    if (FTarget == taUnknown) {
        FStatus = stNotSupported;
        return;
    }
    // The optional header must be of the machine's width: the view was
    // checked to hold the headers of the width the magic names.
    if (magic != (FTarget == taWin64 ? IMAGE_NT_OPTIONAL_HDR64_MAGIC : IMAGE_NT_OPTIONAL_HDR32_MAGIC)) {
        FStatus = stError;
        return;
    }
    FStatus = stOk;
    BuildSections();
    AfterOpen();
}

void TPXPeImage::AttachLoadedModule(NativeUInt handle, const String& fileName)
{
    Clear();
    FLibHandle = handle;
    if (handle == 0) return;
    NativeUInt base = handle & ~NativeUInt(3);
    Word machine = 0;
    const Byte* nt = ProbeNtHeaders(reinterpret_cast<const void*>(base), machine);
    if (!nt) {
        FStatus = stNotPE;
        return;
    }
    Integer kind = LoadedModuleTarget(reinterpret_cast<const void*>(base));
    if (kind == 0) {
        FStatus = stNotSupported;
        return;
    }
    FTarget = kind == 1 ? taWin32 : taWin64;
    IMAGE_FILE_HEADER fh;
    std::memcpy(&fh, nt + 4, sizeof fh);
    Cardinal sizeOfImage;
    std::memcpy(&sizeOfImage, nt + 24 + 56, 4);
    FViewSize = GetImageLayoutSize(reinterpret_cast<HMODULE>(base));
    // An image the loader laid out is readable throughout; other memory is
    // probed at every read.
    FProbeReads = FViewSize == 0;
    if (FViewSize == 0) FViewSize = sizeOfImage;
    const IMAGE_SECTION_HEADER* first = LoadedModuleFirstSection(nt);
    if (reinterpret_cast<const Byte*>(first) + std::size_t(fh.NumberOfSections) * sizeof(IMAGE_SECTION_HEADER) >
            reinterpret_cast<const Byte*>(base) + FViewSize ||
        (FProbeReads && !IsReadableMemory(first, std::size_t(fh.NumberOfSections) * sizeof(IMAGE_SECTION_HEADER)))) {
        FStatus = stError;
        return;
    }
    FStatus = stOk;
    FAttachedImage = true;
    FFileName = fileName;
    if (FFileName.empty()) FFileName = GetImageLayoutFileName(reinterpret_cast<HMODULE>(base));
    if (FFileName.empty()) FFileName = GetModuleFileNameStr(reinterpret_cast<HMODULE>(base));
    LOADED_IMAGE image;
    RegisterAnsiFileName(FFileName, image.ModuleName);
    FNeedToUnregFileName = true;
    image.hFile = -1;
    image.MappedAddress = reinterpret_cast<Byte*>(base);
    image.FileHeader = const_cast<Byte*>(nt);
    image.NumberOfSections = fh.NumberOfSections;
    image.Sections = const_cast<IMAGE_SECTION_HEADER*>(first);
    image.LastRvaSection = image.Sections;
    image.Characteristics = fh.Characteristics;
    image.fSystemImage = (fh.Characteristics & IMAGE_FILE_SYSTEM) != 0;
    image.fDOSImage = false;
    image.SizeOfImage = sizeOfImage;
    (FTarget == taWin64 ? FLoadedImage64 : FLoadedImage32) = image;
    BuildSections();
    AfterOpen();
}

void TPXPeImage::BuildSections()
{
    FImageSections.clear();
    const LOADED_IMAGE& image = GetLoadedImage();
    for (Cardinal i = 0; i < image.NumberOfSections; ++i) {
        const IMAGE_SECTION_HEADER* s = image.Sections + i;
        std::size_t len = 0;
        while (len < 8 && s->Name[len]) ++len;
        FImageSections.emplace_back(DecodeName(reinterpret_cast<const char*>(s->Name), len), s);
    }
}

IMAGE_DOS_HEADER TPXPeImage::GetDOSHeader()
{
    IMAGE_DOS_HEADER h{};
    if (StatusOK()) std::memcpy(&h, GetMappedAddress(), sizeof h);
    return h;
}

IMAGE_FILE_HEADER TPXPeImage::GetCOFFHeader()
{
    assert((FTarget == taWin32 || FTarget == taWin64) && "no COFF header without a known width");
    IMAGE_FILE_HEADER h{};
    if (StatusOK()) std::memcpy(&h, static_cast<const Byte*>(NtHeaders()) + 4, sizeof h);
    return h;
}

IMAGE_OPTIONAL_HEADER32 TPXPeImage::GetOptionalHeader32()
{
    IMAGE_OPTIONAL_HEADER32 h{};
    if (StatusOK() && FTarget == taWin32) std::memcpy(&h, static_cast<const Byte*>(NtHeaders()) + 24, sizeof h);
    return h;
}

IMAGE_OPTIONAL_HEADER64 TPXPeImage::GetOptionalHeader64()
{
    IMAGE_OPTIONAL_HEADER64 h{};
    if (StatusOK() && FTarget == taWin64) std::memcpy(&h, static_cast<const Byte*>(NtHeaders()) + 24, sizeof h);
    return h;
}

IMAGE_DATA_DIRECTORY TPXPeImage::GetDirectories(Integer directory)
{
    if (directory < 0 || directory >= IMAGE_NUMBEROF_DIRECTORY_ENTRIES)
        throw ERangeError(u"Range check error");
    if (!StatusOK()) return IMAGE_DATA_DIRECTORY{};
    return FTarget == taWin64 ? GetOptionalHeader64().DataDirectory[directory]
                              : GetOptionalHeader32().DataDirectory[directory];
}

void* TPXPeImage::DirectoryEntryToData(Integer directory)
{
    if (!StatusOK()) return nullptr;
    Cardinal size = 0;
    return ImageDirectoryEntryToData(GetMappedAddress(), FAttachedImage, static_cast<Word>(directory), &size);
}

void* TPXPeImage::RvaToVa(Cardinal rva)
{
    if (!StatusOK()) return nullptr;
    if (FAttachedImage) return GetMappedAddress() + rva;
    return ImageRvaToVa(const_cast<void*>(NtHeaders()), GetMappedAddress(), rva);
}

const IMAGE_SECTION_HEADER* TPXPeImage::RvaToSection(Cardinal rva)
{
    if (!StatusOK()) return nullptr;
    const IMAGE_SECTION_HEADER* s = ImageRvaToSection(const_cast<void*>(NtHeaders()), GetMappedAddress(), rva);
    if (s) return s;
    for (const auto& [name, header] : FImageSections) {
        Cardinal size = header->SizeOfRawData ? header->SizeOfRawData : header->VirtualSize;
        if (header->VirtualAddress <= rva && UInt64(rva) <= UInt64(header->VirtualAddress) + size) return header;
    }
    return nullptr;
}

bool TPXPeImage::GetSectionHeader(const String& sectionName, IMAGE_SECTION_HEADER& header)
{
    for (const auto& [name, s] : FImageSections)
        if (SameTextAscii(name, sectionName)) {
            header = *s;
            return true;
        }
    header = IMAGE_SECTION_HEADER{};
    return false;
}

const Byte* TPXPeImage::RvaData(Cardinal rva, Cardinal len)
{
    if (!StatusOK()) return nullptr;
    Byte* base = GetMappedAddress();
    if (FAttachedImage) {
        if (UInt64(rva) + len > FViewSize) return nullptr;
        if (len && FProbeReads && !IsReadableMemory(base + rva, len)) return nullptr;
        return base + rva;
    }
    // The headers stand at the start of the file as in the image.
    if (!FImageSections.empty() && UInt64(rva) + len <= FImageSections.front().second->PointerToRawData &&
        UInt64(rva) + len <= FViewSize && rva < FImageSections.front().second->VirtualAddress)
        return base + rva;
    for (const auto& [name, s] : FImageSections) {
        if (rva < s->VirtualAddress || rva - s->VirtualAddress >= s->SizeOfRawData) continue;
        Cardinal inSection = rva - s->VirtualAddress;
        UInt64 offset = UInt64(s->PointerToRawData) + inSection;
        if (UInt64(inSection) + len > s->SizeOfRawData || offset + len > FViewSize) return nullptr;
        return base + offset;
    }
    return nullptr;
}

bool TPXPeImage::RvaString(Cardinal rva, String& text)
{
    text.clear();
    // Grows the window until a NUL shows up or the view ends; names are
    // short, so the first window nearly always holds the whole of one.
    for (Cardinal window = 64;; window = window < 0x100000 ? window * 4 : window) {
        Cardinal len = window;
        const Byte* p = RvaData(rva, len);
        while (!p && len > 1) {
            len /= 2;
            p = RvaData(rva, len);
        }
        if (!p) return false;
        const void* nul = std::memchr(p, 0, len);
        if (nul) {
            text = DecodeName(reinterpret_cast<const char*>(p), static_cast<const Byte*>(nul) - p);
            return true;
        }
        if (len < window || window >= 0x100000) return false; // the view ends before a NUL
    }
}

bool TPXPeImage::FindResource(const TResourceId& type, const TResourceId& name, const Byte*& data, Cardinal& size)
{
    data = nullptr;
    size = 0;
    IMAGE_DATA_DIRECTORY dir = GetDirectories(IMAGE_DIRECTORY_ENTRY_RESOURCE);
    if (!dir.VirtualAddress) return false;
    return FindImageResource([this](Cardinal rva, Cardinal len) { return RvaData(rva, len); }, dir.VirtualAddress,
                             dir.Size, type, name, data, size);
}

String TPXPeImage::ExpandBySearchPath(const String& moduleName, const String& basePath)
{
    String candidate = ExtractFilePath(basePath) + moduleName;
    if (!basePath.empty() && FileExists(candidate)) return candidate;
    // The system search order here: the current folder.
    if (FileExists(moduleName)) return ExpandFileName(moduleName);
    return moduleName;
}

TPXPeDebugList* TPXPeImage::GetDebugList()
{
    if (!FDebugList) FDebugList = std::make_unique<TPXPeDebugList>(this);
    return FDebugList.get();
}

TPXPeExportFuncList* TPXPeImage::GetExportList()
{
    if (!FExportList) FExportList = std::make_unique<TPXPeExportFuncList>(this);
    return FExportList.get();
}

// --- the run-time library's images -----------------------------------------------------

void TPXPeBorImage::AfterOpen()
{
    if (!StatusOK()) return;
    // The image's own resource directory: asking the system by module handle
    // would answer for the process's executable when the image is a file.
    const Byte* data;
    Cardinal size;
    auto has = [&](const Char* name) {
        return FindResource(TResourceId::Id(RT_RCDATA), TResourceId::Named(name), data, size);
    };
    FIsPackage = has(u"PACKAGEINFO") && has(u"PACKAGEOPTIONS");
    FIsBorlandImage = has(u"DVCLAL") || FIsPackage;
}

void TPXPeBorImage::Clear()
{
    TPXPeImage::Clear();
    FIsPackage = false;
    FIsBorlandImage = false;
}

// --- the debug directory ----------------------------------------------------------------

TPXPeDebugList::TPXPeDebugList(TPXPeImage* image) : TPXPeImageBaseList(image)
{
    if (!image->StatusOK()) return;
    IMAGE_DATA_DIRECTORY dir = image->GetDirectories(IMAGE_DIRECTORY_ENTRY_DEBUG);
    if (!dir.VirtualAddress) return;
    IMAGE_SECTION_HEADER debug, rdata;
    bool inDebug = image->GetSectionHeader(u".debug", debug) && debug.VirtualAddress == dir.VirtualAddress;
    if (!inDebug && !image->GetSectionHeader(u".rdata", rdata)) return;
    // The directory's size counts bytes: Size / 28 entries, no more than the
    // section holding them has room for.
    Cardinal count = dir.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
    const IMAGE_SECTION_HEADER* holder = image->RvaToSection(dir.VirtualAddress);
    if (!holder) return;
    Cardinal span = std::max(holder->SizeOfRawData, holder->VirtualSize);
    UInt64 room = UInt64(holder->VirtualAddress) + span > dir.VirtualAddress
                      ? UInt64(holder->VirtualAddress) + span - dir.VirtualAddress
                      : 0;
    count = static_cast<Cardinal>(std::min<UInt64>(count, room / sizeof(IMAGE_DEBUG_DIRECTORY)));
    for (Cardinal i = 0; i < count; ++i) {
        const Byte* entry = image->RvaData(dir.VirtualAddress + i * Cardinal(sizeof(IMAGE_DEBUG_DIRECTORY)),
                                           sizeof(IMAGE_DEBUG_DIRECTORY));
        if (!entry) break;
        FEntries.push_back(entry);
    }
}

IMAGE_DEBUG_DIRECTORY TPXPeDebugList::GetItems(Integer index) const
{
    IMAGE_DEBUG_DIRECTORY d;
    std::memcpy(&d, FEntries.at(index), sizeof d);
    return d;
}

// --- exports ------------------------------------------------------------------------------

TPXPeExportFuncItem::TPXPeExportFuncItem(TPXPeExportFuncList* owner, Cardinal address, const String& name,
                                         Word ordinal, Word hint, const String& forwardedName)
    : FAddress(address), FExportList(owner), FForwardedName(forwardedName), FHint(hint), FName(name),
      FOrdinal(ordinal)
{
    std::size_t dot = forwardedName.find(u'.');
    if (dot != String::npos) FForwardedDotPos = forwardedName.substr(dot + 1);
}

String TPXPeExportFuncItem::GetForwardedLibName() const
{
    if (FForwardedName.empty()) return String();
    String lib = FForwardedName.substr(0, FForwardedName.find(u'.'));
    for (Char& c : lib)
        if (c >= u'A' && c <= u'Z') c = Char(c + 32);
    return lib + u".dll";
}

String TPXPeExportFuncItem::GetForwardedFuncName() const
{
    if (!FForwardedDotPos.empty() && FForwardedDotPos[0] == u'#') return String();
    return FForwardedDotPos;
}

Integer TPXPeExportFuncItem::GetForwardedFuncOrdinal() const
{
    if (FForwardedDotPos.empty() || FForwardedDotPos[0] != u'#') return 0;
    Integer n = 0;
    for (std::size_t i = 1; i < FForwardedDotPos.size(); ++i) {
        Char c = FForwardedDotPos[i];
        if (c < u'0' || c > u'9' || n > 0xFFFFF) return 0;
        n = n * 10 + (c - u'0');
    }
    return n;
}

String TPXPeExportFuncItem::AddressOrForwardStr() const
{
    return GetIsForwarded() ? FForwardedName : Format(u"%.8x", {static_cast<Integer>(FAddress)});
}

bool TPXPeExportFuncItem::GetIsExportedVariable() const
{
    TPXPeImage* image = FExportList->GetImage();
    if (image->GetTarget() != taWin32) return false;
    return FAddress >= image->GetOptionalHeader32().BaseOfData;
}

void* TPXPeExportFuncItem::GetMappedAddress() const { return FExportList->GetImage()->RvaToVa(FAddress); }

String TPXPeExportFuncItem::GetSectionName() const
{
    return GetIsForwarded() ? String() : FExportList->GetImage()->GetImageSectionNameFromRva(FAddress);
}

TPXPeExportFuncList::TPXPeExportFuncList(TPXPeImage* image) : TPXPeImageBaseList(image)
{
    if (!image->StatusOK()) return;
    IMAGE_DATA_DIRECTORY dir = image->GetDirectories(IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (!dir.VirtualAddress) return;
    FExportDir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
        image->RvaData(dir.VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY)));
    if (!FExportDir) return;
    IMAGE_EXPORT_DIRECTORY ed;
    std::memcpy(&ed, FExportDir, sizeof ed);
    FBase = ed.Base;
    FFunctionCount = ed.NumberOfFunctions;
    // Hints are 16-bit: a name table longer than that is damaged.
    Cardinal names = std::min<Cardinal>(ed.NumberOfNames, 0x10000);
    for (Cardinal i = 0; i < names; ++i) {
        const Byte* pName = image->RvaData(ed.AddressOfNames + i * 4, 4);
        const Byte* pOrd = image->RvaData(ed.AddressOfNameOrdinals + i * 2, 2);
        if (!pName || !pOrd) break;
        Cardinal nameRva;
        Word ordIndex;
        std::memcpy(&nameRva, pName, 4);
        std::memcpy(&ordIndex, pOrd, 2);
        // An ordinal index outside the functions table names no function.
        if (ordIndex >= ed.NumberOfFunctions) continue;
        const Byte* pFunc = image->RvaData(ed.AddressOfFunctions + Cardinal(ordIndex) * 4, 4);
        if (!pFunc) continue;
        Cardinal funcRva;
        std::memcpy(&funcRva, pFunc, 4);
        UInt64 ordinal = UInt64(ordIndex) + ed.Base;
        if (ordinal > 0xFFFF) continue;
        String name;
        if (!image->RvaString(nameRva, name)) continue;
        String forwarded;
        if (funcRva >= dir.VirtualAddress && UInt64(funcRva) <= UInt64(dir.VirtualAddress) + dir.Size) {
            FAnyForwards = true;
            image->RvaString(funcRva, forwarded);
            // A forwarder must name something; an empty one stays a plain RVA.
        }
        FItems.push_back(std::make_unique<TPXPeExportFuncItem>(this, funcRva, name, static_cast<Word>(ordinal),
                                                               static_cast<Word>(i), forwarded));
    }
}

String TPXPeExportFuncList::GetName()
{
    if (!FExportDir) return String();
    IMAGE_EXPORT_DIRECTORY ed;
    std::memcpy(&ed, FExportDir, sizeof ed);
    String name;
    FImage->RvaString(ed.Name, name);
    return name;
}

TPXPeExportFuncItem* TPXPeExportFuncList::GetItemFromName(const String& name)
{
    if (FSorted && FLastSortType == esName && !FLastSortDescending) {
        auto it = std::lower_bound(FItems.begin(), FItems.end(), name,
                                   [](const auto& item, const String& n) { return item->GetName() < n; });
        return it != FItems.end() && (*it)->GetName() == name ? it->get() : nullptr;
    }
    for (const auto& item : FItems)
        if (item->GetName() == name) return item.get();
    return nullptr;
}

TPXPeExportFuncItem* TPXPeExportFuncList::GetItemFromAddress(Cardinal address)
{
    for (const auto& item : FItems)
        if (item->GetAddress() == address) return item.get();
    return nullptr;
}

TPXPeExportFuncItem* TPXPeExportFuncList::GetItemFromOrdinal(Word ordinal)
{
    for (const auto& item : FItems)
        if (item->GetOrdinal() == ordinal) return item.get();
    return nullptr;
}

TPXPeExportFuncItem* TPXPeExportFuncList::SmartFindName(const String& compareName, TPXSmartCompOptions options)
{
    const bool ignoreCase = options.Contains(scIgnoreCase);
    auto same = [&](StringView a, StringView b) { return ignoreCase ? SameTextAscii(a, b) : a == b; };
    auto identChar = [](Char c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
    };
    for (const auto& item : FItems) {
        const String& name = item->GetName();
        if (same(name, compareName)) return item.get();
        if (options.Contains(scSimpleCompare) || name.size() < 2) continue;
        Char last = name.back();
        if ((last == u'A' || last == u'W') && identChar(name[name.size() - 2]) &&
            same(StringView(name).substr(0, name.size() - 1), compareName))
            return item.get();
    }
    return nullptr;
}

void TPXPeExportFuncList::SortList(TPXPeExportSort sortType, bool descending)
{
    if (FSorted && FLastSortType == sortType && FLastSortDescending == descending) return;
    using P = const std::unique_ptr<TPXPeExportFuncItem>&;
    auto less = [sortType](const TPXPeExportFuncItem& a, const TPXPeExportFuncItem& b) -> bool {
        switch (sortType) {
        case esName: return a.GetName() < b.GetName();
        case esOrdinal: return a.GetOrdinal() < b.GetOrdinal();
        case esHint: return a.GetHint() < b.GetHint();
        case esAddress:
            return a.GetAddress() != b.GetAddress() ? a.GetAddress() < b.GetAddress() : a.GetName() < b.GetName();
        case esForwarded:
            return a.GetForwardedName() != b.GetForwardedName() ? a.GetForwardedName() < b.GetForwardedName()
                                                                : a.GetName() < b.GetName();
        case esAddrOrFwd: return a.AddressOrForwardStr() < b.AddressOrForwardStr();
        case esSection: {
            String sa = a.GetSectionName(), sb = b.GetSectionName();
            return sa != sb ? sa < sb : a.GetName() < b.GetName();
        }
        }
        return false;
    };
    if (sortType == esAddrOrFwd) {
        // The text key is formatted once per item, not once per comparison.
        std::vector<std::pair<String, std::unique_ptr<TPXPeExportFuncItem>>> keyed;
        keyed.reserve(FItems.size());
        for (auto& item : FItems) {
            String key = item->AddressOrForwardStr();
            keyed.emplace_back(std::move(key), std::move(item));
        }
        std::sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
            if (a.first != b.first) return descending ? b.first < a.first : a.first < b.first;
            return a.second->GetHint() < b.second->GetHint();
        });
        for (std::size_t i = 0; i < keyed.size(); ++i) FItems[i] = std::move(keyed[i].second);
        FSorted = true;
        FLastSortType = sortType;
        FLastSortDescending = descending;
        return;
    }
    // Equal keys keep the name-table order (the hint is unique per item);
    // std::sort instead of a stable sort needs no temporary buffer.
    std::sort(FItems.begin(), FItems.end(), [&](P a, P b) {
        if (descending ? less(*b, *a) : less(*a, *b)) return true;
        if (descending ? less(*a, *b) : less(*b, *a)) return false;
        return a->GetHint() < b->GetHint();
    });
    FSorted = true;
    FLastSortType = sortType;
    FLastSortDescending = descending;
}

void TPXPeExportFuncList::PrepareForFastNameSearch()
{
    if (!(FSorted && FLastSortType == esName && !FLastSortDescending)) SortList(esName, false);
}

bool TPXPeExportFuncList::OrdinalValid(Cardinal ordinal) const
{
    return FExportDir && ordinal >= FBase && UInt64(ordinal) < UInt64(FBase) + FFunctionCount;
}

const std::map<String, TPXPeResolveCheck>& TPXPeExportFuncList::GetForwardedLibsList()
{
    if (!FForwardedLibsList) {
        FForwardedLibsList = std::make_unique<std::map<String, TPXPeResolveCheck>>();
        for (const auto& item : FItems)
            if (item->GetIsForwarded()) FForwardedLibsList->emplace(item->GetForwardedLibName(), icNotChecked);
    }
    return *FForwardedLibsList;
}

void TPXPeExportFuncList::CheckForwards(TPXPeImagesCache* peImageCache)
{
    if (!FAnyForwards) return;
    FTotalResolveCheck = icResolved;
    GetForwardedLibsList();
    std::unique_ptr<TPXPeImage> privateImage;
    for (auto& [lib, check] : *FForwardedLibsList) {
        String fileName = FImage->ExpandModuleName(lib);
        TPXPeImage* target;
        if (peImageCache) {
            target = peImageCache->GetImages(fileName);
        } else {
            if (!privateImage) privateImage = std::make_unique<TPXPeImage>(true);
            privateImage->SetFileName(fileName);
            target = privateImage.get();
        }
        check = icResolved;
        TPXPeExportFuncList* exports = target->StatusOK() ? target->GetExportList() : nullptr;
        if (exports) exports->PrepareForFastNameSearch();
        for (const auto& item : FItems) {
            if (!item->GetIsForwarded() || item->GetResolveCheck() != icNotChecked || item->GetForwardedLibName() != lib)
                continue;
            bool found = false;
            if (exports) {
                String func = item->GetForwardedFuncName();
                // A forwarder by ordinal ("LIB.#12") resolves when the
                // target exports that ordinal.
                found = func.empty() ? exports->OrdinalValid(static_cast<Cardinal>(item->GetForwardedFuncOrdinal()))
                                     : exports->GetItemFromName(func) != nullptr;
            }
            item->SetResolveCheck(found ? icResolved : icUnresolved);
            if (!found) check = icUnresolved;
        }
        if (!exports) check = icUnresolved;
        if (check == icUnresolved) FTotalResolveCheck = icUnresolved;
    }
}

// --- the images cache ----------------------------------------------------------------------

bool TPXPeImagesCache::TNameLess::operator()(const String& a, const String& b) const
{
    return CompareTextAscii(a, b) < 0;
}

TPXPeImagesCache::~TPXPeImagesCache() { Clear(); }

TPXPeImage* TPXPeImagesCache::GetImages(const String& fileName)
{
    auto it = FList.find(fileName);
    if (it != FList.end()) return it->second.get();
    std::unique_ptr<TPXPeImage> image(GetPeImageClass());
    image->SetFileName(fileName);
    TPXPeImage* result = image.get();
    FList.emplace(fileName, std::move(image));
    return result;
}

void TPXPeImagesCache::Clear() { FList.clear(); }
