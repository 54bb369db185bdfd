// Image help without the system library: the Portable Executable structures,
// a read-only view of a PE file with bounds-checked RVA translation (the
// mapping that the logger's PE reader asks for by an 8-bit file name), an
// image-layout loader that puts a PE file's sections at their RVAs in this
// process (no relocation, no code run) so that a DLL can stand as a loaded
// module, a resource walker over either form, and the version-resource
// queries.
//
// Everything here treats its input as hostile: every offset, count and
// length read from the file is checked against the bytes that exist, so a
// damaged file gives a failure, never a read out of bounds.
#pragma once

#include "rtl/RtlTypes.h"
#include "windows/Loader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// --- the published structures --------------------------------------------------

#pragma pack(push, 1)
struct IMAGE_DOS_HEADER {
    Word e_magic;
    Word e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum, e_ip, e_cs, e_lfarlc, e_ovno;
    Word e_res[4];
    Word e_oemid, e_oeminfo;
    Word e_res2[10];
    Integer e_lfanew;
};
struct IMAGE_FILE_HEADER {
    Word Machine;
    Word NumberOfSections;
    Cardinal TimeDateStamp;
    Cardinal PointerToSymbolTable;
    Cardinal NumberOfSymbols;
    Word SizeOfOptionalHeader;
    Word Characteristics;
};
struct IMAGE_DATA_DIRECTORY {
    Cardinal VirtualAddress;
    Cardinal Size;
};
constexpr int IMAGE_NUMBEROF_DIRECTORY_ENTRIES = 16;
struct IMAGE_OPTIONAL_HEADER32 {
    Word Magic;
    Byte MajorLinkerVersion, MinorLinkerVersion;
    Cardinal SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint, BaseOfCode, BaseOfData;
    Cardinal ImageBase, SectionAlignment, FileAlignment;
    Word MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion, MinorImageVersion;
    Word MajorSubsystemVersion, MinorSubsystemVersion;
    Cardinal Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
    Word Subsystem, DllCharacteristics;
    Cardinal SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    Cardinal LoaderFlags, NumberOfRvaAndSizes;
    IMAGE_DATA_DIRECTORY DataDirectory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
};
struct IMAGE_OPTIONAL_HEADER64 {
    Word Magic;
    Byte MajorLinkerVersion, MinorLinkerVersion;
    Cardinal SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint, BaseOfCode;
    UInt64 ImageBase;
    Cardinal SectionAlignment, FileAlignment;
    Word MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion, MinorImageVersion;
    Word MajorSubsystemVersion, MinorSubsystemVersion;
    Cardinal Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
    Word Subsystem, DllCharacteristics;
    UInt64 SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    Cardinal LoaderFlags, NumberOfRvaAndSizes;
    IMAGE_DATA_DIRECTORY DataDirectory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
};
struct IMAGE_NT_HEADERS32 {
    Cardinal Signature;
    IMAGE_FILE_HEADER FileHeader;
    IMAGE_OPTIONAL_HEADER32 OptionalHeader;
};
struct IMAGE_NT_HEADERS64 {
    Cardinal Signature;
    IMAGE_FILE_HEADER FileHeader;
    IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
struct IMAGE_SECTION_HEADER {
    Byte Name[8];
    Cardinal VirtualSize;
    Cardinal VirtualAddress;
    Cardinal SizeOfRawData;
    Cardinal PointerToRawData;
    Cardinal PointerToRelocations;
    Cardinal PointerToLinenumbers;
    Word NumberOfRelocations;
    Word NumberOfLinenumbers;
    Cardinal Characteristics;
};
struct IMAGE_EXPORT_DIRECTORY {
    Cardinal Characteristics;
    Cardinal TimeDateStamp;
    Word MajorVersion, MinorVersion;
    Cardinal Name;
    Cardinal Base;
    Cardinal NumberOfFunctions;
    Cardinal NumberOfNames;
    Cardinal AddressOfFunctions;
    Cardinal AddressOfNames;
    Cardinal AddressOfNameOrdinals;
};
struct IMAGE_DEBUG_DIRECTORY {
    Cardinal Characteristics;
    Cardinal TimeDateStamp;
    Word MajorVersion, MinorVersion;
    Cardinal Type;
    Cardinal SizeOfData;
    Cardinal AddressOfRawData;
    Cardinal PointerToRawData;
};
struct IMAGE_RESOURCE_DIRECTORY {
    Cardinal Characteristics;
    Cardinal TimeDateStamp;
    Word MajorVersion, MinorVersion;
    Word NumberOfNamedEntries, NumberOfIdEntries;
};
struct IMAGE_RESOURCE_DIRECTORY_ENTRY {
    Cardinal Name;
    Cardinal OffsetToData;
};
struct IMAGE_RESOURCE_DATA_ENTRY {
    Cardinal OffsetToData, Size, CodePage, Reserved;
};
#pragma pack(pop)

static_assert(sizeof(IMAGE_DOS_HEADER) == 64);
static_assert(sizeof(IMAGE_FILE_HEADER) == 20);
static_assert(sizeof(IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(sizeof(IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(sizeof(IMAGE_NT_HEADERS32) == 248);
static_assert(sizeof(IMAGE_NT_HEADERS64) == 264);
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40);
static_assert(sizeof(IMAGE_EXPORT_DIRECTORY) == 40);
static_assert(sizeof(IMAGE_DEBUG_DIRECTORY) == 28);

constexpr Word IMAGE_DOS_SIGNATURE = 0x5A4D;
constexpr Cardinal IMAGE_NT_SIGNATURE = 0x00004550;
constexpr Word IMAGE_FILE_MACHINE_I386 = 0x14C;
constexpr Word IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr Word IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
constexpr Word IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
constexpr Word IMAGE_FILE_DLL = 0x2000;
constexpr Word IMAGE_FILE_SYSTEM = 0x1000;
constexpr Cardinal IMAGE_SCN_CNT_CODE = 0x20;
constexpr int IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
constexpr int IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
constexpr int IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
constexpr NativeUInt RT_RCDATA = 10;
constexpr NativeUInt RT_VERSION = 16;

constexpr Cardinal ERROR_FILE_NOT_FOUND_IH = 2;
constexpr Cardinal ERROR_BAD_EXE_FORMAT_IH = 193;

// The record MapAndLoad fills. For a mapped file SizeOfImage is the size of
// the file view; for an attached module that of the loaded image.
struct LOADED_IMAGE {
    AnsiString ModuleName;
    NativeInt hFile = -1;
    Byte* MappedAddress = nullptr;
    void* FileHeader = nullptr; // IMAGE_NT_HEADERS32 or IMAGE_NT_HEADERS64
    IMAGE_SECTION_HEADER* LastRvaSection = nullptr;
    Cardinal NumberOfSections = 0;
    IMAGE_SECTION_HEADER* Sections = nullptr;
    Cardinal Characteristics = 0;
    bool fSystemImage = false;
    bool fDOSImage = false;
    bool fReadOnly = true;
    Byte Version = 0;
    Cardinal SizeOfImage = 0;
};

// --- the file view ------------------------------------------------------------------

// Opens the file (an 8-bit name as imagehlp receives it, resolved through
// the file-name alias hook when one is set) and maps it read-only. On failure
// the last error tells why: 0 for a file that is not a PE image,
// ERROR_FILE_NOT_FOUND for a missing one, another code otherwise.
bool MapAndLoad(const AnsiString& imageName, const AnsiString& dllPath, LOADED_IMAGE* loadedImage, bool dotDll,
                bool readOnly);
bool UnMapAndLoad(LOADED_IMAGE* loadedImage);

// Translates an 8-bit file name before it is opened (the CreateFileA hook
// point). Answers the UTF-16 name to open, or an empty text to open the
// 8-bit name itself.
using TAnsiFileNameResolver = String (*)(const AnsiString& name);
void SetAnsiFileNameResolver(TAnsiFileNameResolver resolver);
TAnsiFileNameResolver GetAnsiFileNameResolver();
// Reads a whole file named by 8-bit text through the resolver. The last
// error tells why it fails.
bool ReadAnsiNamedFile(const AnsiString& name, std::vector<Byte>& bytes);

// Nil when the RVA (with len bytes after it) lies in no part of the view.
// The NT headers give the width.
void* ImageRvaToVa(void* ntHeaders, void* base, Cardinal rva, IMAGE_SECTION_HEADER** lastRvaSection = nullptr);
IMAGE_SECTION_HEADER* ImageRvaToSection(void* ntHeaders, void* base, Cardinal rva);
// The directory's data; mappedAsImage tells whether base is an image laid
// out at its RVAs (true) or a file view (false).
void* ImageDirectoryEntryToData(void* base, bool mappedAsImage, Word directoryEntry, Cardinal* size);

// The size of a file view or of an image laid out by the loader below that
// contains address; 0 when the address lies in neither. Lets readers bound
// what they read behind a pointer that the structures above handed out.
std::size_t ImageViewSizeAt(const void* base);

// --- the image-layout loader ----------------------------------------------------------

// Lays a PE file out in this process's memory as the system loader would
// (headers and every section at its RVA, the rest zero), without relocating
// it or running any of it. Answers the module handle (the base), nil on
// failure (last error as MapAndLoad). The image counts as a loaded module:
// the module enumerator lists it under its file name.
HMODULE LoadImageLayout(const String& fileName);
bool FreeImageLayout(HMODULE module);
// The file name a laid-out image was loaded from; empty for other handles.
String GetImageLayoutFileName(HMODULE module);
std::size_t GetImageLayoutSize(HMODULE module);
// Every laid-out image, in address order.
std::vector<HMODULE> GetImageLayouts();

// --- resources ------------------------------------------------------------------------

// A resource is named by a number (a value below 0x10000) or a text.
struct TResourceId {
    bool IsNumber = true;
    Word Number = 0;
    String Name;
    static TResourceId Id(Word n) { return TResourceId{true, n, String()}; }
    static TResourceId Named(const String& s) { return TResourceId{false, 0, s}; }
};
// Walks the resource directory of an image, the first language of the
// name. Reader answers a pointer to len bytes at an RVA or nil when they do
// not exist (a file view and a laid-out image translate differently).
using TImageRvaReader = std::function<const Byte*(Cardinal rva, Cardinal len)>;
bool FindImageResource(const TImageRvaReader& reader, Cardinal resourceDirRva, Cardinal resourceDirSize,
                       const TResourceId& type, const TResourceId& name, const Byte*& data, Cardinal& size);
// The time stamp of the top resource directory; false when there is none.
bool GetResourceDirectoryStamp(const TImageRvaReader& reader, Cardinal resourceDirRva, Cardinal& stamp);

// --- version resources ----------------------------------------------------------------

// The size of the file's version resource; 0 (last error set) when the
// file is missing or carries none.
Cardinal GetFileVersionInfoSizeW(const String& fileName, Cardinal* handle);
bool GetFileVersionInfoW(const String& fileName, Cardinal handle, Cardinal len, void* data);
// Answers a pointer into block and the length of the value (in characters
// for texts, in bytes for binary values). Paths: "\" (the fixed file
// information), "\VarFileInfo\Translation", "\StringFileInfo\<lang><cp>\<key>".
bool VerQueryValueW(const void* block, const String& subBlock, void*& buffer, Cardinal& len);

#pragma pack(push, 1)
struct VS_FIXEDFILEINFO {
    Cardinal dwSignature, dwStrucVersion, dwFileVersionMS, dwFileVersionLS, dwProductVersionMS, dwProductVersionLS;
    Cardinal dwFileFlagsMask, dwFileFlags, dwFileOS, dwFileType, dwFileSubtype, dwFileDateMS, dwFileDateLS;
};
#pragma pack(pop)

// --- symbol names -------------------------------------------------------------------------

constexpr Cardinal UNDNAME_NAME_ONLY = 0x1000;
// Only the name: the qualified name of a "?" symbol (functions, methods,
// constructors, destructors, operators, namespaces). Other forms fail (0).
// Answers the number of characters written.
Cardinal UnDecorateSymbolNameW(const String& name, String& output, Cardinal maxLength, Cardinal flags);
