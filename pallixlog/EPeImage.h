// The PE image reader: headers, sections, data directories, the export
// table with its forwarders and the debug directory of a Portable
// Executable image, either a module laid out in this process's memory or a
// file mapped read-only through the image-help layer. Both widths (machine
// 0x14C and 0x8664) are read. The debug-information sources and the
// modules list stand on it.
//
// Everything read from an image is bounds-checked against the view: a
// damaged file gives stError or empty results, never a read outside it.
#pragma once

#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/SetOf.h"
#include "rtl/Streams.h"
#include "windows/ImageHlp.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

enum TPXPeImageStatus { stNotLoaded, stOk, stNotPE, stNotSupported, stNotFound, stError };
enum TPXPeTarget { taUnknown, taWin32, taWin64 };
enum TPXPeResolveCheck { icNotChecked, icResolved, icUnresolved };
enum TPXPeExportSort { esName, esOrdinal, esHint, esAddress, esForwarded, esAddrOrFwd, esSection };
enum TPXSmartCompOption { scSimpleCompare, scIgnoreCase };
using TPXSmartCompOptions = SetOf<TPXSmartCompOption, 8>;

// --- loaded modules and image streams ------------------------------------------------

// 1 for machine 0x14C, 2 for 0x8664, 0 otherwise (no valid headers included).
Integer LoadedModuleTarget(const void* base);
// The NT headers of a module in memory, nil when they are not valid.
const IMAGE_NT_HEADERS32* LoadedModuleNtHeaders32(const void* base);
const IMAGE_NT_HEADERS64* LoadedModuleNtHeaders64(const void* base);
// NT headers + 24 + SizeOfOptionalHeader.
const IMAGE_SECTION_HEADER* LoadedModuleFirstSection(const void* ntHeaders);
// The first section whose 8-byte name equals name (UTF-8, at most 8 bytes).
const IMAGE_SECTION_HEADER* LoadedModuleFindSection(const void* base, const String& name);

// The NT headers of an image file read from a stream, followed by the new
// header offset as a 64-bit value; valid only when it starts with the PE
// signature.
struct TPXStreamNtHeaders32 {
    IMAGE_NT_HEADERS32 Headers;
    UInt64 Offset;
};
struct TPXStreamNtHeaders64 {
    IMAGE_NT_HEADERS64 Headers;
    UInt64 Offset;
};
bool ReadStreamNtHeaders32(TStream& stream, TPXStreamNtHeaders32& headers);
bool ReadStreamNtHeaders64(TStream& stream, TPXStreamNtHeaders64& headers);
Integer StreamImageTarget(TStream& stream);
// 0 mtUnknown, 2 mtLibrary, 3 mtPackage (a library named ".bpl").
Integer GetImageFileModuleType(const String& fileName);

// --- the image -------------------------------------------------------------------------

class TPXPeDebugList;
class TPXPeExportFuncList;

class TPXPeImage : public TObject {
public:
    // noExceptions must be true: the reader reports by status, never by raising.
    explicit TPXPeImage(bool noExceptions = true);
    ~TPXPeImage() override;
    String ClassName() const override { return u"TPXPeImage"; }

    virtual void AfterOpen() {}
    virtual IMAGE_DOS_HEADER GetDOSHeader();
    virtual IMAGE_FILE_HEADER GetCOFFHeader();
    virtual IMAGE_OPTIONAL_HEADER32 GetOptionalHeader32();
    virtual IMAGE_OPTIONAL_HEADER64 GetOptionalHeader64();
    virtual void Clear();
    virtual void AttachLoadedModule(NativeUInt handle, const String& fileName = String());

    const String& GetFileName() const { return FFileName; }
    void SetFileName(const String& value);
    TPXPeImageStatus GetStatus() const { return FStatus; }
    TPXPeTarget GetTarget() const { return FTarget; }
    bool StatusOK() const { return FStatus == stOk; }
    bool GetAttachedImage() const { return FAttachedImage; }
    NativeUInt GetLibHandle() const { return FLibHandle; }
    Byte* GetMappedAddress() const;
    const LOADED_IMAGE& GetLoadedImage() const { return FTarget == taWin64 ? FLoadedImage64 : FLoadedImage32; }

    IMAGE_DATA_DIRECTORY GetDirectories(Integer directory);
    bool GetDirectoryExists(Integer directory) { return GetDirectories(directory).VirtualAddress != 0; }
    void* DirectoryEntryToData(Integer directory);
    void* RvaToVa(Cardinal rva);
    const IMAGE_SECTION_HEADER* RvaToSection(Cardinal rva);
    bool GetSectionHeader(const String& sectionName, IMAGE_SECTION_HEADER& header);
    String GetImageSectionNameFromRva(Cardinal rva) { (void)rva; return String(); }
    Integer GetSectionCount() const { return static_cast<Integer>(FImageSections.size()); }
    String GetSectionName(Integer index) const { return FImageSections.at(index).first; }
    const IMAGE_SECTION_HEADER* GetSection(Integer index) const { return FImageSections.at(index).second; }

    static String ExpandBySearchPath(const String& moduleName, const String& basePath);
    String ExpandModuleName(const String& moduleName) { return ExpandBySearchPath(moduleName, FFileName); }

    TPXPeDebugList* GetDebugList();
    TPXPeExportFuncList* GetExportList();

    // Bounded access for the lists: len bytes at an RVA, nil when any of
    // them lies outside the image; a NUL-terminated string at an RVA
    // (UTF-8, raw ANSI when not valid), false without a NUL inside the image.
    const Byte* RvaData(Cardinal rva, Cardinal len);
    bool RvaString(Cardinal rva, String& text);
    // Resource bytes of the image's own resource directory.
    bool FindResource(const TResourceId& type, const TResourceId& name, const Byte*& data, Cardinal& size);

protected:
    NativeUInt FLibHandle = 0;
    bool FAttachedImage = false;
    std::unique_ptr<TPXPeDebugList> FDebugList;
    String FFileName;
    LOADED_IMAGE FLoadedImage32;
    LOADED_IMAGE FLoadedImage64;
    std::unique_ptr<TPXPeExportFuncList> FExportList;
    TPXPeImageStatus FStatus = stNotLoaded;
    bool FReadOnlyAccess = true;
    bool FNeedToUnregFileName = false;
    TPXPeTarget FTarget = taUnknown;
    std::vector<std::pair<String, const IMAGE_SECTION_HEADER*>> FImageSections;
    // The bytes that exist behind the mapped address.
    std::size_t FViewSize = 0;
    bool FProbeReads = true;

private:
    void BuildSections();
    const void* NtHeaders() const;
};

// Recognises images built by the run-time library's compiler by their
// resources.
class TPXPeBorImage : public TPXPeImage {
public:
    using TPXPeImage::TPXPeImage;
    String ClassName() const override { return u"TPXPeBorImage"; }
    void AfterOpen() override;
    void Clear() override;
    bool GetIsPackage() const { return FIsPackage; }
    bool GetIsBorlandImage() const { return FIsBorlandImage; }

protected:
    bool FIsPackage = false;
    bool FIsBorlandImage = false;
};

// --- lists of an image -----------------------------------------------------------------

class TPXPeImageBaseList {
public:
    explicit TPXPeImageBaseList(TPXPeImage* image) : FImage(image) {}
    virtual ~TPXPeImageBaseList() = default;
    TPXPeImage* GetImage() const { return FImage; }

protected:
    TPXPeImage* FImage;
};

// The image's debug directory entries (pointers into the image).
class TPXPeDebugList : public TPXPeImageBaseList {
public:
    explicit TPXPeDebugList(TPXPeImage* image);
    Integer GetCount() const { return static_cast<Integer>(FEntries.size()); }
    IMAGE_DEBUG_DIRECTORY GetItems(Integer index) const;

private:
    std::vector<const Byte*> FEntries;
};

class TPXPeExportFuncList;

class TPXPeExportFuncItem {
public:
    TPXPeExportFuncItem(TPXPeExportFuncList* owner, Cardinal address, const String& name, Word ordinal, Word hint,
                        const String& forwardedName);

    Cardinal GetAddress() const { return FAddress; }
    const String& GetName() const { return FName; }
    Word GetOrdinal() const { return FOrdinal; }
    Word GetHint() const { return FHint; }
    const String& GetForwardedName() const { return FForwardedName; }
    bool GetIsForwarded() const { return !FForwardedName.empty(); }
    TPXPeResolveCheck GetResolveCheck() const { return FResolveCheck; }
    void SetResolveCheck(TPXPeResolveCheck value) { FResolveCheck = value; }
    // "kernel32.HeapAlloc" gives "kernel32.dll" and "HeapAlloc";
    // "MYLIB.#12" gives ordinal 12 and no function name.
    String GetForwardedLibName() const;
    String GetForwardedFuncName() const;
    Integer GetForwardedFuncOrdinal() const;
    String AddressOrForwardStr() const;
    bool GetIsExportedVariable() const;
    void* GetMappedAddress() const;
    String GetSectionName() const;

private:
    Cardinal FAddress;
    TPXPeExportFuncList* FExportList;
    String FForwardedName;
    String FForwardedDotPos;
    Word FHint;
    String FName;
    Word FOrdinal;
    TPXPeResolveCheck FResolveCheck = icNotChecked;
};

class TPXPeImagesCache;

class TPXPeExportFuncList : public TPXPeImageBaseList {
public:
    explicit TPXPeExportFuncList(TPXPeImage* image);

    Integer GetCount() const { return static_cast<Integer>(FItems.size()); }
    TPXPeExportFuncItem* GetItems(Integer index) const { return FItems.at(index).get(); }
    TPXPeExportFuncItem* GetItemFromName(const String& name);
    TPXPeExportFuncItem* GetItemFromAddress(Cardinal address);
    TPXPeExportFuncItem* GetItemFromOrdinal(Word ordinal);
    TPXPeExportFuncItem* SmartFindName(const String& compareName, TPXSmartCompOptions options = {});
    void SortList(TPXPeExportSort sortType, bool descending = false);
    void PrepareForFastNameSearch();
    bool OrdinalValid(Cardinal ordinal) const;
    static String ItemName(const TPXPeExportFuncItem* item) { return item ? item->GetName() : String(); }
    // The module name the export directory names.
    String GetName();
    void CheckForwards(TPXPeImagesCache* peImageCache);

    bool GetAnyForwards() const { return FAnyForwards; }
    Cardinal GetBase() const { return FBase; }
    Cardinal GetFunctionCount() const { return FFunctionCount; }
    TPXPeResolveCheck GetTotalResolveCheck() const { return FTotalResolveCheck; }
    // Forwarded-to libraries (sorted, each once) and their checks.
    const std::map<String, TPXPeResolveCheck>& GetForwardedLibsList();

private:
    std::vector<std::unique_ptr<TPXPeExportFuncItem>> FItems;
    bool FAnyForwards = false;
    Cardinal FBase = 0;
    const IMAGE_EXPORT_DIRECTORY* FExportDir = nullptr;
    std::unique_ptr<std::map<String, TPXPeResolveCheck>> FForwardedLibsList;
    Cardinal FFunctionCount = 0;
    TPXPeExportSort FLastSortType = esName;
    bool FLastSortDescending = false;
    bool FSorted = false;
    TPXPeResolveCheck FTotalResolveCheck = icNotChecked;
};

// Images by file name, each opened once.
class TPXPeImagesCache {
public:
    virtual ~TPXPeImagesCache();
    TPXPeImage* GetImages(const String& fileName);
    void Clear();
    Integer GetCount() const { return static_cast<Integer>(FList.size()); }

protected:
    virtual TPXPeImage* GetPeImageClass() { return new TPXPeImage(true); }

private:
    struct TNameLess {
        bool operator()(const String& a, const String& b) const;
    };
    std::map<String, std::unique_ptr<TPXPeImage>, TNameLess> FList;
};
