// PE files arrive from outside: every module the logger reports on, and
// every file it reads debug information from. Whatever the bytes, reading
// them as an image (headers, sections, exports with forwarders, the debug
// directory, resources, the version resource, the logger data and module
// facts of the laid-out image) ends in a status or empty results: never a
// read outside the file, a crash or an assertion.
#include "pallixlog/EModules.h"
#include "pallixlog/EPeImage.h"
#include "windows/ImageHlp.h"

#include "FuzzSupport.h"

#include <cstdint>

namespace {

String Local(const std::string& path) { return String(path.begin(), path.end()); }

void ReadImage(TPXPeImage& image)
{
    for (Integer d = 0; d < IMAGE_NUMBEROF_DIRECTORY_ENTRIES; ++d) {
        (void)image.GetDirectories(d);
        (void)image.DirectoryEntryToData(d);
    }
    (void)image.GetDOSHeader();
    (void)image.GetOptionalHeader32();
    (void)image.GetOptionalHeader64();
    for (Integer i = 0; i < image.GetSectionCount(); ++i) {
        const IMAGE_SECTION_HEADER* s = image.GetSection(i);
        (void)image.RvaToSection(s->VirtualAddress);
        IMAGE_SECTION_HEADER copy;
        FuzzCheck(image.GetSectionHeader(image.GetSectionName(i), copy));
    }
    TPXPeDebugList* debug = image.GetDebugList();
    for (Integer i = 0; i < debug->GetCount(); ++i) (void)debug->GetItems(i);
    TPXPeExportFuncList* exports = image.GetExportList();
    (void)exports->GetName();
    for (Integer i = 0; i < exports->GetCount(); ++i) {
        TPXPeExportFuncItem* item = exports->GetItems(i);
        (void)item->GetForwardedLibName();
        (void)item->GetForwardedFuncName();
        (void)item->GetForwardedFuncOrdinal();
        (void)item->AddressOrForwardStr();
        (void)item->GetIsExportedVariable();
        FuzzCheck(exports->OrdinalValid(item->GetOrdinal()));
    }
    for (TPXPeExportSort sort : {esName, esOrdinal, esHint, esAddress, esForwarded, esAddrOrFwd, esSection})
        exports->SortList(sort, sort == esHint);
    exports->PrepareForFastNameSearch();
    if (exports->GetCount() > 0) {
        String name = exports->GetItems(0)->GetName();
        FuzzCheck(exports->GetItemFromName(name) != nullptr);
        (void)exports->SmartFindName(name.substr(0, name.size() / 2 + 1), {scIgnoreCase});
    }
    (void)exports->GetForwardedLibsList();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1 << 20))
        return 0;
    static TFuzzScratchDir dir("fuzz_pe_image");
    const std::string path = dir.Path() + "/input.dll";
    FuzzWriteBytes(path, data, size);
    const String file = Local(path);

    TPXPeBorImage image;
    image.SetFileName(file);
    FuzzCheck(image.GetStatus() != stNotLoaded && image.GetStatus() != stNotFound);
    if (image.StatusOK()) ReadImage(image);

    String description, version;
    GetFileVersionAndDescription(file, description, version);
    (void)ModuleHasDataTail(0, file);
    (void)GetModuleDataVersion(0, file);

    if (HMODULE module = LoadImageLayout(file)) {
        const auto handle = reinterpret_cast<NativeUInt>(module);
        {
            TPXPeBorImage attached;
            attached.AttachLoadedModule(handle);
            if (attached.StatusOK()) ReadImage(attached);
            (void)GetModuleDataVersion(handle);
            (void)GetModuleBuildTime(handle);
            TPallixModulesList* list = CreateChecked<TPallixModulesList>();
            (void)list->UpdateModuleInfo(handle, String(), true);
            list->Destroy();
            delete list;
        }
        FuzzCheck(FreeImageLayout(module));
    }
    return 0;
}
