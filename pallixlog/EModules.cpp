// The modules list and the per-module logger data; see EModules.h.
//
// Records are kept ascending by handle in a flat array: look-ups are a
// binary search, and a module's record is built once and reused (the
// shared list keeps records and their options across refreshes, dropping
// only modules that are gone). A module here is whatever the platform's
// module enumerator lists: the shared objects of the process and the PE
// images laid out by the image loader; PE facts (ranges from the headers,
// resources, version) apply to the latter, ELF segment spans to the former.
#include "pallixlog/EModules.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/EBase.h"
#include "pallixlog/ECompatibility.h"
#include "pallixlog/ECore.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EPeImage.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/ESysDLLs.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/ETypes.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "windows/ImageHlp.h"
#include "windows/ProcessModules.h"
#include "windows/ProcessServices.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace {

template <class T>
void FreeChecked(T*& object)
{
    if (!object) return;
    T* p = object;
    object = nullptr;
    p->Destroy();
    delete p;
}

struct TGlobalLockGuard {
    TGlobalLockGuard() { EnterGlobalLock(); }
    ~TGlobalLockGuard() { LeaveGlobalLock(); }
};

std::atomic<TPallixModulesListEx*> g_sharedList{nullptr};
TPallixModuleOptions* g_mainOptions = nullptr;
// Options made for want of any (so that a report can work), owned here.
TPallixModuleOptions* g_defaultMainOptions = nullptr;
// A plain pointer, not an owning object: the final clean-up that frees it
// runs from the memory filter's end check, after static destructors, and an
// optimised build drops the store with which a destroyed owner would have
// forgotten its text, so the text would be freed twice.
Char* g_pendingOptionsText = nullptr;
std::atomic<TModuleOptionsFactory> g_optionsFactory{nullptr};
std::atomic<TModulesTerminateProc> g_terminateProc{nullptr};
TMemLeaksCheckHook g_EModulesPrevEndCheck = nullptr;

// Takes the saved options text out of its slot; the caller owns it.
std::unique_ptr<Char[]> TakePendingOptionsText()
{
    return std::unique_ptr<Char[]>(std::exchange(g_pendingOptionsText, nullptr));
}

Cardinal ReadU32(const Byte* p)
{
    Cardinal v;
    std::memcpy(&v, p, 4);
    return v;
}

Word ReadU16(const Byte* p)
{
    Word v;
    std::memcpy(&v, p, 2);
    return v;
}

NativeUInt MainModule() { return reinterpret_cast<NativeUInt>(GetMainModuleHandle()); }

// A PE image laid out in this process (the handle's two low bits cleared).
bool AttachPe(NativeUInt module, TPXPeImage& image)
{
    NativeUInt base = module & ~NativeUInt(3);
    if (GetLoadedModuleFileName(base).empty()) return false;
    image.AttachLoadedModule(base);
    return image.StatusOK();
}

// The DOS date and time of a resource directory's stamp (date in the high
// word), local time; 0 when it is no valid date.
TDateTime DosStampToDateTime(Cardinal stamp)
{
    Word date = static_cast<Word>(stamp >> 16), time = static_cast<Word>(stamp & 0xFFFF);
    TDateTime d = 0, t = 0;
    if (!TryEncodeDate(static_cast<Word>(1980 + (date >> 9)), static_cast<Word>((date >> 5) & 15),
                       static_cast<Word>(date & 31), d))
        return 0;
    if (!TryEncodeTime(static_cast<Word>(time >> 11), static_cast<Word>((time >> 5) & 63),
                       static_cast<Word>((time & 31) * 2), 0, t))
        return 0;
    return d + t;
}

// The file name with a long-path prefix removed: the text from the
// character before the first colon that follows the first "?".
String WithoutLongPathPrefix(const String& name)
{
    std::size_t q = name.find(u'?');
    if (q == String::npos) return name;
    std::size_t colon = name.find(u':', q);
    if (colon == String::npos || colon == 0) return name;
    return ExpandLongPath(name.substr(colon - 1));
}

void LinkedFinalCleanup()
{
    if (g_EModulesPrevEndCheck) g_EModulesPrevEndCheck();
    FreeModulesList();
    TakePendingOptionsText();
    g_mainOptions = nullptr;
}

Integer LookupObjectModelVersion(NativeUInt module)
{
    TPallixModulesListEx* list = PeekModulesList();
    if (!list) return 0;
    TPallixModuleInfo* rec = list->ModuleInfoByHandle(module);
    return rec ? rec->ObjectModelVersion : 0;
}

void ReportObjectModelVersion(NativeUInt module, Integer layout)
{
    TPallixModulesListEx* list = PeekModulesList();
    if (!list) return;
    TGlobalLockGuard lock;
    if (TPallixModuleInfo* rec = list->ModuleInfoByHandle(module)) rec->ObjectModelVersion = layout;
}

} // namespace

String GetLoadedModuleFileName(NativeUInt module)
{
    TProcessModule m;
    if (!GetProcessModule(reinterpret_cast<HMODULE>(module), m)) return String();
    return m.FileName;
}

// --- the formatter ---------------------------------------------------------------------

void TModulesFormatter::Assign(const TPersistent* source)
{
    static const std::pair<String TModulesFormatter::*, Integer> captions[] = {
        {&TModulesFormatter::FCaptionHeader, mtDialog_ModulesHeader},
        {&TModulesFormatter::FCaptionHandle, mtModules_Handle},
        {&TModulesFormatter::FCaptionName, mtModules_Name},
        {&TModulesFormatter::FCaptionDescription, mtModules_Description},
        {&TModulesFormatter::FCaptionVersion, mtModules_Version},
        {&TModulesFormatter::FCaptionSize, mtModules_Size},
        {&TModulesFormatter::FCaptionLastModified, mtModules_LastModified},
        {&TModulesFormatter::FCaptionPath, mtModules_Path},
    };
    AssignCaptions(*this, captions, source);
    TBaseFormatter::Assign(source);
}

TPallixModulesFormatter::TPallixModulesFormatter()
{
    TPallixModuleOptions* options = PeekModulesList() ? g_mainOptions : nullptr;
    Assign(options);
    FCaptionHeader.clear();
}

TModulesFormatter* TPallixModulesFormatter::CreateSame() const { return CreateChecked<TPallixModulesFormatter>(); }

std::vector<String> TPallixModulesFormatter::Cells(Integer index) const
{
    TPallixModuleInfo* rec = FModulesList->GetItem(index);
    String normalized = NormalizeFilePath(rec->Name);
    return {
        Format(u"%.8X", {static_cast<Int64>(rec->Handle)}),
        ExtractFileName(ExpandLongPath(rec->Name)),
        rec->Description,
        rec->Version,
        Format(u"%d", {static_cast<Int64>(rec->Size)}),
        DateTimeToLogText(rec->LastModified),
        ExtractFilePath(normalized),
    };
}

void TPallixModulesFormatter::Calculate()
{
    if (GetCalculated()) return;
    Integer* widths[] = {&FMaxHandle, &FMaxName, &FMaxDescription, &FMaxVersion,
                         &FMaxSize,   &FMaxLastModified, &FMaxPath};
    const String* captions[] = {&FCaptionHandle, &FCaptionName, &FCaptionDescription, &FCaptionVersion,
                                &FCaptionSize,   &FCaptionLastModified, &FCaptionPath};
    for (int i = 0; i < 7; ++i) *widths[i] = static_cast<Integer>(captions[i]->size());
    Integer count = FModulesList ? FModulesList->GetCount() : 0;
    for (Integer r = 0; r < count; ++r) {
        std::vector<String> cells = Cells(r);
        for (int i = 0; i < 7; ++i) *widths[i] = std::max(*widths[i], static_cast<Integer>(cells[i].size()));
    }
    FMaxHandle = std::max(FMaxHandle, 8);
    FLineLen = 8;
    for (Integer* w : widths) FLineLen += *w;
    TBaseFormatter::Calculate();
}

String TPallixModulesFormatter::GetItemText(Integer index)
{
    if (!GetCalculated()) throw EAssertionFailed(u"Modules table row built before Calculate");
    const Integer widths[] = {FMaxHandle, FMaxName, FMaxDescription, FMaxVersion, FMaxSize, FMaxLastModified, FMaxPath};
    return TableRowText(Cells(index), widths);
}

void TPallixModulesFormatter::SetText(const String&) { throw EAssertionFailed(u"Unsuppported"); }

void TPallixModulesFormatter::SetAsStrings(const TStrings*) { throw EAssertionFailed(u"Unsuppported"); }

TStrings* TPallixModulesFormatter::GetAsStrings()
{
    if (FStr && !GetModified()) return FStr.get();
    Calculate();
    auto lines = std::make_unique<TStringList>();
    if (!FCaptionHeader.empty()) lines->Add(FCaptionHeader);
    Integer count = FModulesList ? FModulesList->GetCount() : 0;
    String line(static_cast<std::size_t>(FLineLen), u'-');
    if (count > 0) {
        const Integer widths[] = {FMaxHandle, FMaxName, FMaxDescription, FMaxVersion,
                                  FMaxSize,   FMaxLastModified, FMaxPath};
        lines->Add(line);
        lines->Add(TableRowText({FCaptionHandle, FCaptionName, FCaptionDescription, FCaptionVersion, FCaptionSize,
                        FCaptionLastModified, FCaptionPath},
                       widths));
        lines->Add(line);
        for (Integer i = 0; i < count; ++i) lines->Add(GetItemText(i));
        lines->Add(line);
    } else if (!FCaptionHeader.empty()) {
        lines->Add(line);
    }
    FStr = std::move(lines);
    FModified = false;
    return FStr.get();
}

// --- the plain list --------------------------------------------------------------------

TPallixModulesList::TPallixModulesList() = default;

TPallixModulesList::~TPallixModulesList()
{
    // Destroy() normally ran BeforeDestruction; a list deleted without it
    // still releases its records.
    for (TPallixModuleInfo* rec : FModules) delete rec;
    FModules.clear();
    if (FFormatter) delete FFormatter;
}

void TPallixModulesList::BeforeDestruction()
{
    Clear();
    FreeChecked(FFormatter);
}

String TPallixModulesList::GetItemText(Integer index)
{
    TModulesFormatter* f = GetFormatter();
    f->Calculate();
    return f->GetItemText(index);
}

Integer TPallixModulesList::GetCount() { return static_cast<Integer>(FModules.size()); }

void TPallixModulesList::Changed()
{
    if (FFormatter) FFormatter->Changed();
}

TPallixModuleInfo* TPallixModulesList::NewItem() { return new TPallixModuleInfo(); }

void TPallixModulesList::ClearItem(TPallixModuleInfo* item) { *item = TPallixModuleInfo(); }

bool TPallixModulesList::CanAddModule() { return FCanAddModule; }

Integer TPallixModulesList::FindIndex(NativeUInt module) const
{
    auto it = std::upper_bound(FModules.begin(), FModules.end(), module,
                               [](NativeUInt h, const TPallixModuleInfo* rec) { return h < rec->Handle; });
    return static_cast<Integer>(it - FModules.begin()) - 1;
}

Integer TPallixModulesList::Add(TPallixModuleInfo* item)
{
    Integer index = FindIndex(item->Handle) + 1;
    FModules.insert(FModules.begin() + index, item);
    Changed();
    return index;
}

void TPallixModulesList::Delete(Integer index)
{
    TPallixModuleInfo* rec = FModules.at(static_cast<std::size_t>(index));
    FModules.erase(FModules.begin() + index);
    ClearItem(rec);
    delete rec;
    Changed();
}

void TPallixModulesList::Clear()
{
    while (!FModules.empty()) Delete(static_cast<Integer>(FModules.size()) - 1);
    Changed();
}

String TPallixModulesList::ToString() { return GetFormatter()->ToString(); }

TModulesFormatter* TPallixModulesList::GetFormatter()
{
    if (!FFormatter) {
        FFormatter = CreateChecked<TPallixModulesFormatter>();
        FFormatter->SetModulesList(this);
    }
    return FFormatter;
}

void TPallixModulesList::SetFormatter(const TModulesFormatter* value)
{
    if (!value) return;
    if (!FFormatter || FFormatter->ClassName() != value->ClassName()) {
        FreeChecked(FFormatter);
        FFormatter = value->CreateSame();
        FFormatter->SetModulesList(this);
    }
    FFormatter->Assign(value);
}

TPallixModuleInfo* TPallixModulesList::FindModuleInfoByHandle(NativeUInt module)
{
    if (module == 0) return nullptr;
    Integer i = FindIndex(module);
    return i >= 0 && FModules[static_cast<std::size_t>(i)]->Handle == module ? FModules[static_cast<std::size_t>(i)]
                                                                              : nullptr;
}

TPallixModuleInfo* TPallixModulesList::FindModuleInfoByAddr(NativeUInt addr)
{
    return FindModuleInfoByHandle(reinterpret_cast<NativeUInt>(FindModuleByAddress(addr)));
}

TPallixModuleInfo* TPallixModulesList::ModuleInfoByHandle(NativeUInt module)
{
    if (module == 0) return nullptr;
    if (TPallixModuleInfo* rec = FindModuleInfoByHandle(module)) return rec;
    String name = GetLoadedModuleFileName(module);
    if (name.empty() || !CanAddModule()) return nullptr;
    return UpdateModuleInfo(module, NormalizeFilePath(name), true);
}

TPallixModuleInfo* TPallixModulesList::ModuleInfoByAddr(NativeUInt addr)
{
    return ModuleInfoByHandle(reinterpret_cast<NativeUInt>(FindModuleByAddress(addr)));
}

TPallixModuleInfo* TPallixModulesList::UpdateModuleInfo(NativeUInt module, const String& name, bool loaded)
{
    String fileName = name.empty() ? NormalizeFilePath(GetLoadedModuleFileName(module)) : name;
    if (fileName.empty()) return nullptr;
    TPallixModuleInfo* rec = FindModuleInfoByHandle(module);
    const bool isNew = rec == nullptr;
    if (isNew) rec = NewItem();
    ClearItem(rec);
    rec->Handle = module;
    rec->Name = fileName;
    TDateTime modified = 0;
    rec->LastModified = GetFileModifiedTime(fileName, modified) ? modified : 0;
    GetFileVersionAndDescription(fileName, rec->Description, rec->Version);
    Int64 size = GetFileSizeByName(fileName);
    rec->Size = size > 0 && size <= 0xFFFFFFFF ? static_cast<Cardinal>(size) : 0;
    int kind = loaded ? GetModuleKind(reinterpret_cast<HMODULE>(module)) : GetImageFileModuleType(fileName);
    rec->ModuleType = kind >= 0 && kind <= 3 ? static_cast<TModuleType>(kind) : mtUnknown;
    if (loaded) {
        const void* base = reinterpret_cast<const void*>(module);
        const auto* nt32 = LoadedModuleTarget(base) == 1 ? LoadedModuleNtHeaders32(base) : nullptr;
        const auto* nt64 = LoadedModuleTarget(base) == 2 ? LoadedModuleNtHeaders64(base) : nullptr;
        if (nt32 || nt64) {
            const void* nt = nt32 ? static_cast<const void*>(nt32) : static_cast<const void*>(nt64);
            rec->VirtualSize = nt32 ? nt32->OptionalHeader.SizeOfImage : nt64->OptionalHeader.SizeOfImage;
            const IMAGE_SECTION_HEADER* s = LoadedModuleFirstSection(nt);
            Word sections = nt32 ? nt32->FileHeader.NumberOfSections : nt64->FileHeader.NumberOfSections;
            NativeUInt codeBegin = 0, codeEnd = 0;
            if (sections >= 1 && IsReadableMemory(s, sizeof *s * std::min<Word>(sections, 2))) {
                auto isCode = [](const IMAGE_SECTION_HEADER* h) { return (h->Characteristics & IMAGE_SCN_CNT_CODE) != 0; };
                // A packed image's first section is "UPX0": no raw data, but
                // the code once unpacked.
                bool upx = (s->Characteristics & 0x7FFFFFFFu) == 0x60000080u && std::memcmp(s->Name, "UPX0\0\0\0", 8) == 0;
                if (isCode(s) || upx) {
                    codeBegin = module + s->VirtualAddress;
                    codeEnd = codeBegin + s->VirtualSize;
                    if (sections >= 2 && isCode(s) && isCode(s + 1))
                        codeEnd = module + s[1].VirtualAddress + s[1].VirtualSize;
                }
            }
            if (codeBegin == 0) {
                Cardinal baseOfCode = nt32 ? nt32->OptionalHeader.BaseOfCode : nt64->OptionalHeader.BaseOfCode;
                Cardinal sizeOfCode = nt32 ? nt32->OptionalHeader.SizeOfCode : nt64->OptionalHeader.SizeOfCode;
                codeBegin = module + baseOfCode;
                codeEnd = codeBegin + sizeOfCode;
            }
            rec->CodeBegin = codeBegin;
            rec->CodeEnd = codeEnd;
            if (nt32 && nt32->OptionalHeader.BaseOfData != 0) {
                rec->DataBegin = module + nt32->OptionalHeader.BaseOfData;
                rec->DataEnd = rec->DataBegin + nt32->OptionalHeader.SizeOfInitializedData +
                               nt32->OptionalHeader.SizeOfUninitializedData;
            }
        } else {
            // A shared object: its executable and writable segments.
            TProcessModule m;
            if (GetProcessModule(reinterpret_cast<HMODULE>(module), m)) {
                NativeUInt end = module;
                for (const auto& span : m.Spans) {
                    end = std::max(end, span.End);
                    if (span.Code && rec->CodeBegin == 0) {
                        rec->CodeBegin = span.Begin;
                        rec->CodeEnd = span.End;
                    }
                    if (span.Data && rec->DataBegin == 0) {
                        rec->DataBegin = span.Begin;
                        rec->DataEnd = span.End;
                    }
                }
                rec->VirtualSize = static_cast<Cardinal>(std::min<NativeUInt>(end - module, 0xFFFFFFFF));
            }
        }
    }
    if (isNew) Add(rec);
    else Changed();
    return rec;
}

void TPallixModulesList::DeleteUnloaded()
{
    for (Integer i = static_cast<Integer>(FModules.size()) - 1; i >= 0; --i) {
        NativeUInt h = FModules[static_cast<std::size_t>(i)]->Handle;
        if (h == 0 || GetLoadedModuleFileName(h).empty()) Delete(i);
    }
}

void TPallixModulesList::Refresh(bool fullRefresh)
{
    FCanAddModule = true;
    try {
        if (fullRefresh) Clear();
        else DeleteUnloaded();
        for (const auto& m : EnumProcessModulesList()) ModuleInfoByHandle(reinterpret_cast<NativeUInt>(m.Handle));
    } catch (...) {
        FCanAddModule = false;
        throw;
    }
    FCanAddModule = false;
}

void TPallixModulesList::Assign(const TPersistent* source)
{
    if (auto* options = dynamic_cast<const TPallixModuleOptions*>(source)) {
        GetFormatter()->Assign(options);
        return;
    }
    if (auto* other = dynamic_cast<const TPallixModulesList*>(source)) {
        Clear();
        for (TPallixModuleInfo* rec : other->FModules) {
            TPallixModuleInfo* copy = NewItem();
            static_cast<TPallixModuleInfo&>(*copy) = static_cast<const TPallixModuleInfo&>(*rec);
            Add(copy);
        }
        return;
    }
    TInterfacedPersistent::Assign(source);
}

// --- the shared list ---------------------------------------------------------------------

void TPallixModulesListEx::Lock() { EnterGlobalLock(); }
void TPallixModulesListEx::Unlock() { LeaveGlobalLock(); }

String TPallixModulesListEx::GetItemText(Integer index)
{
    TGlobalLockGuard lock;
    return TPallixModulesList::GetItemText(index);
}

Integer TPallixModulesListEx::GetCount()
{
    TGlobalLockGuard lock;
    return TPallixModulesList::GetCount();
}

TPallixModuleInfo* TPallixModulesListEx::NewItem() { return new TPallixModuleInfoEx(); }

void TPallixModulesListEx::ClearItem(TPallixModuleInfo* item)
{
    TGlobalLockGuard lock;
    auto* ex = static_cast<TPallixModuleInfoEx*>(item);
    TPallixModuleOptions* options = ex->ExtraInformation.Options;
    ex->ExtraInformation.Options = nullptr;
    if (options) {
        options->_DeleteNotify = nullptr;
        FreeChecked(options);
    }
    ex->FunctionsList.Clear();
    ex->ExtraInformation = TPallixExtraInformation{};
    ex->BaseInfo() = TPallixModuleInfo();
}

void TPallixModulesListEx::OptionsDeleted(TPallixModuleOptions* options)
{
    TGlobalLockGuard lock;
    for (TPallixModuleInfo* rec : FModules) {
        auto* ex = static_cast<TPallixModuleInfoEx*>(rec);
        if (ex->ExtraInformation.Options == options) ex->ExtraInformation.Options = nullptr;
    }
    if (g_mainOptions == options) g_mainOptions = nullptr;
}

TPallixModuleInfo* TPallixModulesListEx::UpdateModuleInfo(NativeUInt module, const String& name, bool loaded)
{
    TGlobalLockGuard lock;
    TPallixModuleInfo* rec = TPallixModulesList::UpdateModuleInfo(module, name, loaded);
    if (!rec) return nullptr;
    auto* ex = static_cast<TPallixModuleInfoEx*>(rec);
    ex->ExtraInformation.PallixVersion = GetModuleDataVersion(module, rec->Name);
    ex->ExtraInformation.CompilationDate = 0;
    ex->ExtraInformation.Encrypted = false;
    if (ModuleHasLoggerData(module, rec->Name)) {
        TPallixModuleOptions* options = CreateChecked<TPallixModuleOptions>(rec->Name);
        options->SetModuleHandle(module);
        options->_DeleteNotify = [this](TPallixModuleOptions* sender) { OptionsDeleted(sender); };
        ex->ExtraInformation.Options = options;
    }
    return rec;
}

Integer TPallixModulesListEx::Add(TPallixModuleInfo* item)
{
    TGlobalLockGuard lock;
    return TPallixModulesList::Add(item);
}

void TPallixModulesListEx::Delete(Integer index)
{
    TGlobalLockGuard lock;
    TPallixModulesList::Delete(index);
}

void TPallixModulesListEx::Clear()
{
    TGlobalLockGuard lock;
    TPallixModulesList::Clear();
}

void TPallixModulesListEx::Refresh(bool)
{
    if (FInRefresh) return;
    TGlobalLockGuard lock;
    FInRefresh = true;
    try {
        // Always the partial refresh: records and their options survive.
        TPallixModulesList::Refresh(false);
    } catch (...) {
        FInRefresh = false;
        throw;
    }
    FInRefresh = false;
}

TPallixModuleInfoEx* TPallixModulesListEx::ModuleInfoByHandleEx(NativeUInt module)
{
    TGlobalLockGuard lock;
    return static_cast<TPallixModuleInfoEx*>(ModuleInfoByHandle(module));
}

TPallixModuleInfoEx* TPallixModulesListEx::ModuleInfoByAddrEx(NativeUInt addr)
{
    TGlobalLockGuard lock;
    return static_cast<TPallixModuleInfoEx*>(ModuleInfoByAddr(addr));
}

void TPallixModulesListEx::Cleanup()
{
    TGlobalLockGuard lock;
    std::vector<TPallixModuleInfo*> gone, kept;
    for (TPallixModuleInfo* rec : FModules) {
        if (rec->Handle == 0 || GetLoadedModuleFileName(rec->Handle).empty()) {
            rec->Handle = 0;
            gone.push_back(rec);
        } else {
            kept.push_back(rec);
        }
    }
    gone.insert(gone.end(), kept.begin(), kept.end());
    FModules = std::move(gone);
    Changed();
}

void TPallixModulesListEx::Purge()
{
    {
        TGlobalLockGuard lock;
        for (Integer i = static_cast<Integer>(FModules.size()) - 1; i >= 0; --i) {
            TPallixModuleInfo* rec = FModules[static_cast<std::size_t>(i)];
            TDateTime modified = 0;
            if (!GetFileModifiedTime(rec->Name, modified)) modified = 0;
            if (modified != rec->LastModified) Delete(i);
        }
    }
    Refresh(false);
}

// --- the shared list and options life cycle ------------------------------------------------

TPallixModulesListEx* PeekModulesList() { return g_sharedList.load(); }

TPallixModulesListEx* GetModulesList()
{
    TPallixModulesListEx* list = g_sharedList.load();
    if (list || IsLoggerShuttingDown()) return list;
    BeginWriteAccess();
    try {
        list = g_sharedList.load();
        if (!list) {
            list = CreateChecked<TPallixModulesListEx>();
            TModulesFormatter* f = list->GetFormatter();
            f->Assign(g_mainOptions);
            f->SetCaptionHeader(String());
            g_sharedList.store(list);
            list->Refresh(false);
        }
    } catch (...) {
        EndWriteAccess();
        throw;
    }
    EndWriteAccess();
    return list;
}

void FreeModulesList()
{
    BeginWriteAccess();
    TPallixModulesListEx* list = g_sharedList.exchange(nullptr);
    EndWriteAccess();
    if (list) FreeChecked(list);
}

String ModulesListToText(TPallixModulesList* list, const String& caption)
{
    std::unique_ptr<TPallixModulesList, void (*)(TPallixModulesList*)> own(nullptr, [](TPallixModulesList* p) {
        FreeChecked(p);
    });
    if (!list) {
        own.reset(CreateChecked<TPallixModulesList>());
        list = own.get();
    }
    TModulesFormatter* f = list->GetFormatter();
    if (caption.empty()) return f->ToString();
    String saved = f->GetCaptionHeader();
    f->SetCaptionHeader(caption);
    String text;
    try {
        text = f->ToString();
    } catch (...) {
        f->SetCaptionHeader(saved);
        throw;
    }
    f->SetCaptionHeader(saved);
    return text;
}

void SetModuleOptionsFactory(TModuleOptionsFactory factory) { g_optionsFactory.store(factory); }
TModuleOptionsFactory GetModuleOptionsFactory() { return g_optionsFactory.load(); }
void SetModulesTerminateProc(TModulesTerminateProc proc) { g_terminateProc.store(proc); }

TPallixModuleOptions* GetModuleOptions(NativeUInt module)
{
    const bool isMain = module == MainModule();
    TPallixModuleOptions* result = nullptr;
    if (isMain && g_mainOptions) {
        result = g_mainOptions;
    } else if (TModuleOptionsFactory factory = g_optionsFactory.load()) {
        result = factory(module);
    }
    if (isMain && !g_mainOptions) g_mainOptions = result;
    if (isMain && g_pendingOptionsText) {
        // The text saved at shutdown is applied once, to the rebuilt options.
        std::unique_ptr<Char[]> text = TakePendingOptionsText();
        if (g_mainOptions) {
            TStringList lines;
            lines.SetText(String(text.get()));
            g_mainOptions->Assign(lines);
        }
    }
    return result;
}

TPallixModuleOptions* GetMainModuleOptions()
{
    if (!g_mainOptions) GetModuleOptions(MainModule());
    if (g_mainOptions) return g_mainOptions;
    String fileName = GetModuleFileNameStr(GetMainModuleHandle());
    if (!g_defaultMainOptions) g_defaultMainOptions = CreateChecked<TPallixModuleOptions>(fileName);
    g_mainOptions = g_defaultMainOptions;
    String message = Format(u"\r\nCannot use PallixLog's functions in module \"%s\" without activated PallixLog.\r\n"
                            u"Use IDE's \"Project/PallixLog Options...\" menu item to activate PallixLog.",
                            {ExtractFileName(fileName)});
    InternalDebugOutput(message);
    if (TModulesTerminateProc proc = g_terminateProc.load()) {
        proc(PX_EXIT_FATAL);
        proc(11);
        return g_mainOptions;
    }
    ReportFatalErrorAndTerminate(message);
}

void ResetMainModuleOptions()
{
    g_mainOptions = nullptr;
    FreeChecked(g_defaultMainOptions);
    TakePendingOptionsText();
}

const Char* GetPendingOptionsText() { return g_pendingOptionsText; }

// --- the logger data ----------------------------------------------------------------------

const void* GetModuleResource(NativeUInt module, const String& name, NativeUInt type, Cardinal& size)
{
    size = 0;
    TPXPeImage image;
    if (!AttachPe(module, image)) return nullptr;
    const Byte* data = nullptr;
    if (!image.FindResource(TResourceId::Id(static_cast<Word>(type)), TResourceId::Named(name), data, size)) {
        size = 0;
        return nullptr;
    }
    return data;
}

bool ModuleHasDataResource(NativeUInt module)
{
    Cardinal size = 0;
    auto* p = static_cast<const Byte*>(GetModuleResource(module, u"PXDATA", RT_RCDATA, size));
    return p && size >= 4 && IsPXDataMagic(ReadU32(p));
}

namespace {

// The tail of a module's file: the data block's start and length; false
// when the file ends in no signature or the length does not fit.
bool ReadDataTail(NativeUInt module, const String& fileName, Word* version)
{
    String name = fileName.empty() ? WithoutLongPathPrefix(GetLoadedModuleFileName(module)) : fileName;
    if (name.empty()) return false;
    try {
        TFileStream stream(name, fmOpenRead | fmShareDenyNone);
        Int64 size = stream.GetSize();
        if (size < 8) return false;
        Byte tail[8];
        stream.Seek(size - 8, soBeginning);
        if (stream.Read(tail, 8) != 8 || !IsPXDataMagic(ReadU32(tail + 4))) return false;
        if (!version) return true;
        Cardinal length = ReadU32(tail);
        // The block must lie in the file and hold at least its version word.
        if (length < 2 || Int64(length) > size - 8) return false;
        Byte word[2];
        stream.Seek(size - 8 - Int64(length), soBeginning);
        if (stream.Read(word, 2) != 2) return false;
        *version = ReadU16(word);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

} // namespace

bool ModuleHasDataTail(NativeUInt module, const String& fileName) { return ReadDataTail(module, fileName, nullptr); }

bool ModuleHasLoggerData(NativeUInt module, const String& fileName)
{
    return ModuleHasDataResource(module) || ModuleHasDataTail(module, fileName);
}

Word GetModuleDataVersion(NativeUInt module, const String& fileName)
{
    Cardinal size = 0;
    auto* p = static_cast<const Byte*>(GetModuleResource(module, u"PXDATA", RT_RCDATA, size));
    if (p && size >= 4 && IsPXDataMagic(ReadU32(p))) return size >= 6 ? ReadU16(p + 4) : Word(0);
    Word version = 0;
    return ReadDataTail(module, fileName, &version) ? version : Word(0);
}

bool IsModuleDataEncrypted(NativeUInt module)
{
    TPallixModulesListEx* list = PeekModulesList();
    if (!list) return false;
    TGlobalLockGuard lock;
    auto* rec = static_cast<TPallixModuleInfoEx*>(list->FindModuleInfoByHandle(module));
    return rec && rec->ExtraInformation.Encrypted;
}

bool IsKnownModule(NativeUInt module)
{
    if (TPallixModulesListEx* list = PeekModulesList()) return list->ModuleInfoByHandleEx(module) != nullptr;
    return !GetLoadedModuleFileName(module).empty();
}

// --- module facts --------------------------------------------------------------------------

void GetFileVersionAndDescription(const String& fileName, String& description, String& version)
{
    description.clear();
    version.clear();
    if (fileName.empty() || !FileExists(fileName)) return;
    Cardinal handle = 0;
    Cardinal size = GetFileVersionInfoSizeW(fileName, &handle);
    if (size == 0) return;
    std::vector<Byte> block(size);
    if (!GetFileVersionInfoW(fileName, handle, size, block.data())) return;
    void* value = nullptr;
    Cardinal len = 0;
    if (VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", value, len) && len >= 4) {
        auto* words = static_cast<const Byte*>(value);
        String key = Format(u"\\StringFileInfo\\%.4X%.4X\\FileDescription",
                            {static_cast<Integer>(ReadU16(words)), static_cast<Integer>(ReadU16(words + 2))});
        if (VerQueryValueW(block.data(), key, value, len) && len > 1) {
            String text(static_cast<const Char*>(value), len);
            while (!text.empty() && text.back() == 0) text.pop_back();
            description = text;
        }
    }
    if (VerQueryValueW(block.data(), u"\\", value, len) && len >= sizeof(VS_FIXEDFILEINFO)) {
        VS_FIXEDFILEINFO info;
        std::memcpy(&info, value, sizeof info);
        String v = Format(u"%d.%d.%d.%d", {static_cast<Integer>(info.dwFileVersionMS >> 16),
                                           static_cast<Integer>(info.dwFileVersionMS & 0xFFFF),
                                           static_cast<Integer>(info.dwFileVersionLS >> 16),
                                           static_cast<Integer>(info.dwFileVersionLS & 0xFFFF)});
        if (v != u"0.0.0.0") version = v;
    }
}

TDateTime GetModuleBuildTime(NativeUInt module)
{
    TPXPeImage image;
    if (!AttachPe(module, image)) return 0;
    auto resourceStamp = [&]() -> TDateTime {
        IMAGE_DATA_DIRECTORY dir = image.GetDirectories(IMAGE_DIRECTORY_ENTRY_RESOURCE);
        Cardinal stamp = 0;
        if (!GetResourceDirectoryStamp([&](Cardinal rva, Cardinal len) { return image.RvaData(rva, len); },
                                       dir.VirtualAddress, stamp) ||
            stamp == 0)
            return 0;
        TDateTime local = DosStampToDateTime(stamp);
        return local == 0 ? 0 : LocalToUTCDateTime(local);
    };
    if (image.GetTarget() == taWin32) {
        if (image.GetOptionalHeader32().NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_RESOURCE) return 0;
        return resourceStamp();
    }
    Cardinal stamp = image.GetCOFFHeader().TimeDateStamp;
    if (stamp != 0) return UnixTimeToDateTime(stamp);
    return resourceStamp();
}

bool GetModuleCompilationDate(NativeUInt module, bool toLocal, TDateTime& date)
{
    date = 0;
    if (TPallixModulesListEx* list = PeekModulesList()) {
        GetModuleOptions(module);
        if (TPallixModuleInfoEx* rec = list->ModuleInfoByHandleEx(module))
            date = rec->ExtraInformation.CompilationDate;
    }
    if (date == 0) date = GetModuleBuildTime(module);
    if (date == 0) return false;
    if (toLocal) date = UTCToLocalDateTime(date);
    return true;
}

// --- start and stop ------------------------------------------------------------------------

void EModulesStart()
{
    g_EModulesPrevEndCheck = MemLeaksEndCheckHook.exchange(LinkedFinalCleanup);
    SetVMTLayoutHooks(LookupObjectModelVersion, ReportObjectModelVersion);
}

void EModulesStop()
{
    SetLoggerShuttingDown();
    BeginWriteAccess();
    if (g_mainOptions) {
        TStringList lines;
        g_mainOptions->AssignTo(lines);
        String text = lines.GetText();
        auto buffer = std::make_unique<Char[]>(text.size() + 1);
        std::copy(text.begin(), text.end(), buffer.get());
        buffer[text.size()] = 0;
        TakePendingOptionsText();
        g_pendingOptionsText = buffer.release();
    }
    g_mainOptions = nullptr;
    TPallixModulesListEx* list = g_sharedList.exchange(nullptr);
    EndWriteAccess();
    if (list) FreeChecked(list);
    SetVMTLayoutHooks(nullptr, nullptr);
}
