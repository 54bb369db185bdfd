// The logger's base classes. See EClasses.h.

#include "pallixlog/EClasses.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/EConfig.h"
#include "pallixlog/ECore.h"
#include "pallixlog/EFilters.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EVariables.h"
#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cstring>
#include <new>

// --- reference counting with misuse checks ------------------------------------------------

namespace {

String DebugNameText(const TDebugName& name) { return AnsiToString(name); }

} // namespace

template <class Base>
void TCheckedRefCounted<Base>::AfterConstruction()
{
    if (FName.empty())
        SetName(Format(u"[$%s] %s", {AddrToHex(reinterpret_cast<NativeUInt>(this)), this->ClassName()}));
    // References taken and dropped inside the constructor never reached 0.
    FRefCount.fetch_sub(1);
}

template <class Base>
HRESULT TCheckedRefCounted<Base>::QueryInterface(const TGUID& iid, void** object)
{
    if (object == nullptr) return E_NOINTERFACE;
    *object = nullptr;
    if (iid != IID_IInterface) return E_NOINTERFACE;
    _AddRef();
    *object = this;
    return S_OK;
}

template <class Base>
Integer TCheckedRefCounted<Base>::_AddRef()
{
    Integer n = FRefCount.load();
    do {
        if (n < 0)
            throw ECheckedInterfacedObjectUseDeletedError(u"Attempt to use already deleted object %s",
                                                          {DebugNameText(FName)});
    } while (!FRefCount.compare_exchange_weak(n, n + 1));
    return n + 1;
}

template <class Base>
Integer TCheckedRefCounted<Base>::_Release()
{
    Integer n = FRefCount.fetch_sub(1) - 1;
    if (n == 0) {
        Destroy();
        delete this;
    }
    return n;
}

template <class Base>
void TCheckedRefCounted<Base>::Destroy()
{
    Integer n = FRefCount.load();
    if (n < 0)
        throw ECheckedInterfacedObjectDoubleFreeError(u"Attempt to double-free already deleted object %s",
                                                      {DebugNameText(FName)});
    if (n > 0)
        throw ECheckedInterfacedObjectDeleteError(
            u"Attempt to free object %s while holding active interface reference to it; reference counter: %d",
            {DebugNameText(FName), n});
    BeforeDestruction();
    FRefCount.store(-1);
}

template <class Base>
void TCheckedRefCounted<Base>::SetName(const String& name)
{
    FName = StringToAnsi(name);
    if (FName.size() > kDebugNameMax) FName.resize(kDebugNameMax);
}

template class TCheckedRefCounted<TPersistent>;
template class TCheckedRefCounted<TObject>;

// --- debug-information sources ---------------------------------------------------------------

TPXDebugInfoSource::TPXDebugInfoSource(NativeUInt module) : FModule(module), FLastFileName(FileName()) {}

TPXDebugInfoSource::~TPXDebugInfoSource()
{
    if (_NotifyDelete) _NotifyDelete(this);
}

NativeUInt TPXDebugInfoSource::AddressToOffset(NativeUInt address) { return address - FModule - 0x1000; }

void TPXDebugInfoSource::DestroySource() { delete this; }

String TPXDebugInfoSource::GetUnitInfoByAddr(NativeUInt address)
{
    TPXLocationInfo info;
    return GetLocationInfo(address, info) ? info.UnitName : String();
}

String TPXDebugInfoSource::FileName() const
{
    return FModule == 0 ? String() : GetModuleFileNameStr(reinterpret_cast<void*>(FModule));
}

bool TPXDebugInfoSource::StillLoaded()
{
    String current = FileName();
    if (FLastFileName.empty()) {
        FLastFileName = current;
        return true;
    }
    // File names compare as the system compares them: without letter case.
    return SameText(current, FLastFileName);
}

// --- the module image stream -------------------------------------------------------------------

THModuleStream::THModuleStream(NativeUInt module, Int64 size) : FModule(module), FSize(size)
{
    if (FSize != 0) return;
    String name = GetModuleFileNameStr(reinterpret_cast<void*>(module));
    if (name.empty()) {
        FSize = 0x7FFFFFFF;
        return;
    }
    FSize = GetFileSizeByName(name);
    if (FSize < 0) RaiseLastOSErrorCompat(GetLastError());
}

Integer THModuleStream::Read(void* buffer, Integer count)
{
    if (count <= 0 || FPosition >= FSize) return 0;
    Int64 n = std::min<Int64>(count, FSize - FPosition);
    std::memcpy(buffer, reinterpret_cast<const Byte*>(FModule) + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return static_cast<Integer>(n);
}

Integer THModuleStream::Write(const void*, Integer) { throw EWriteError(u"Stream write error"); }

void THModuleStream::SetSize(Int64) { throw EWriteError(u"Stream write error"); }

Int64 THModuleStream::Seek(Int64 offset, TSeekOrigin origin)
{
    switch (origin) {
    case soBeginning: FPosition = offset; break;
    case soCurrent: FPosition += offset; break;
    case soEnd: FPosition = FSize + offset; break;
    }
    return FPosition;
}

bool THModuleStream::SecureRead(void* buffer, Integer count)
{
    if (count <= 0) return false;
    std::memset(buffer, 0, static_cast<std::size_t>(count));
    if (FPosition < 0) return false;
    const void* at = reinterpret_cast<const Byte*>(FModule) + FPosition;
    if (!IsReadableMemory(at, static_cast<NativeUInt>(count))) return false;
    return Read(buffer, count) == count;
}

// --- text formatters ---------------------------------------------------------------------------

void TBaseFormatter::Assign(const TPersistent* source)
{
    const bool ours = source == nullptr || dynamic_cast<const TBaseFormatter*>(source) != nullptr ||
                      source->ClassName() == u"TPallixModuleOptions";
    if (!ours) TInterfacedPersistent::Assign(source);
    Changed();
}

void TBaseFormatter::Changed()
{
    FModified = true;
    FCalculated = false;
    FStr.reset();
}

void TBaseFormatter::Calculate() { FCalculated = true; }

String TBaseFormatter::ToString()
{
    TStrings* lines = GetAsStrings();
    return lines ? lines->GetText() : String();
}

void TBaseFormatter::BeforeDestruction() { FStr.reset(); }

// --- the options object ------------------------------------------------------------------

const Char* const PallixLogVersionKey = u"PallixLog Version";
const Char* const PallixLogOptionsSection = u"Exception Log";
const Char* const PallixLogSectionLine = u"[Exception Log]";
const Char* const PallixLogLastLine = u"PallixLog Last Line -->";

namespace {

std::atomic<TOldOptionsReader> g_oldOptionsReader{nullptr};

const Char* const kCompatibilityModeKey = u"CompatibilityMode";

// The texts of the send dialog were kept under "mtSMTP..." names before
// version 500.
constexpr int kFirstRenamedText = mtSendDialog_Caption;
constexpr int kLastRenamedText = mtSendDialog_Caption + 6;
static_assert(mtSendDialog_Caption == 110, "the send dialog's texts start at index 110");

String DecodeBytes(std::string_view bytes, TOptionsEncoding encoding)
{
    switch (encoding) {
    case oeAnsi: return AnsiToString(bytes);
    case oeUTF8: return UTF8ToString(bytes);
    case oeUTF16BE:
    case oeUTF16LE:
    case oeNone: {
        String text(bytes.size() / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto lo = static_cast<unsigned char>(bytes[2 * i]), hi = static_cast<unsigned char>(bytes[2 * i + 1]);
            text[i] = encoding == oeUTF16BE ? static_cast<Char>(lo << 8 | hi) : static_cast<Char>(hi << 8 | lo);
        }
        return text;
    }
    }
    return String();
}

std::string_view BOMOf(TOptionsEncoding encoding)
{
    switch (encoding) {
    case oeUTF8: return "\xEF\xBB\xBF";
    case oeUTF16LE: return "\xFF\xFE";
    case oeUTF16BE: return "\xFE\xFF";
    default: return {};
    }
}

TOptionsEncoding EncodingFromBOM(std::string_view bytes)
{
    for (TOptionsEncoding e : {oeUTF8, oeUTF16LE, oeUTF16BE})
        if (bytes.substr(0, BOMOf(e).size()) == BOMOf(e)) return e;
    return oeNone;
}

std::string ReadRest(TStream& stream)
{
    Int64 position = stream.GetPosition();
    Int64 size = stream.GetSize();
    if (position < 0 || position > size) throw EReadError(u"Stream read error");
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size - position));
    std::size_t done = 0;
    while (done < bytes.size()) {
        Integer chunk = static_cast<Integer>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        Integer got = stream.Read(bytes.data() + done, chunk);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

void WriteBytes(TStream& stream, std::string_view bytes)
{
    if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<Integer>(bytes.size()));
}

std::string UTF16LEBytes(StringView text)
{
    std::string bytes(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    return bytes;
}

bool IsAbsoluteOutputPath(StringView path)
{
    // A local absolute name counts too: the folders of this platform are
    // local names unless they lie under a mapped drive.
    return IsAbsolutePath(path) || (!path.empty() && path[0] == u'/');
}

String ModuleFileOfMain() { return GetModuleFileNameStr(GetMainModuleHandle()); }

NativeUInt HandleOfLoadedModule(const String& moduleName)
{
    if (moduleName.empty()) return 0;
    for (HMODULE module : {GetMainModuleHandle(), GetExeModuleHandle()}) {
        String file = GetModuleFileNameStr(module);
        if (SameText(file, moduleName) || SameText(ExtractFileName(file), moduleName))
            return reinterpret_cast<NativeUInt>(module);
    }
    return 0;
}

} // namespace

void SetOldOptionsReader(TOldOptionsReader reader) { g_oldOptionsReader.store(reader); }
TOldOptionsReader GetOldOptionsReader() { return g_oldOptionsReader.load(); }

TPallixModuleOptions::TPallixModuleOptions(const String& moduleName)
    : FStorage(std::make_unique<TNameValueStorage>()), FModuleName(moduleName),
      FCustomizedTexts(MessageTypeCount), FVersion(PallixLogOptionsVersion)
{
    FStorage->SetOnUpdate([this](TNameValueStorage* sender) { StorageUpdated(sender); });
    FModuleHandle = HandleOfLoadedModule(moduleName);
    SetName(Format(u"TPallixModuleOptions for %d: %s", {static_cast<Int64>(FModuleHandle), moduleName}));
    FExceptionsFilters = std::make_unique<TPallixExceptionsFilters>(this);
    FExceptionsFilters->SetName(
        Format(u"TPallixExceptionsFilters for %d: %s", {static_cast<Int64>(FModuleHandle), moduleName}));
    SetToDefaultOptions();
}

TPallixModuleOptions::~TPallixModuleOptions()
{
    try {
        NotifyDelete();
    } catch (...) {
        // A destructor must not throw; the checked Destroy path reports.
    }
}

void TPallixModuleOptions::BeforeDestruction() { NotifyDelete(); }

void TPallixModuleOptions::NotifyDelete()
{
    if (FNotified) return;
    FNotified = true;
    if (_DeleteNotify) _DeleteNotify(this);
}

// --- typed access --------------------------------------------------------------------------

String TPallixModuleOptions::GetOption(const String& key, const String& def) const
{
    Integer i = FStorage->IndexOfName(key);
    return i < 0 ? def : FStorage->GetValueFromIndex(i);
}

Integer TPallixModuleOptions::GetOptionInt(const String& key, Integer def) const
{
    Integer i = FStorage->IndexOfName(key);
    if (i < 0) return def;
    Integer value = def;
    return TryStrToInt(FStorage->GetValueFromIndex(i), value) ? value : def;
}

bool TPallixModuleOptions::GetOptionBool(const String& key, bool def) const
{
    return GetOptionInt(key, def ? 1 : 0) != 0;
}

void TPallixModuleOptions::SetOption(const String& key, const String& value) { FStorage->InternalSetValue(key, value); }
void TPallixModuleOptions::SetOptionInt(const String& key, Integer value) { SetOption(key, IntToStr(value)); }
void TPallixModuleOptions::SetOptionBool(const String& key, bool value) { SetOption(key, value ? u"1" : u"0"); }

// --- texts, filters and the store ----------------------------------------------------------

TNameValueStorage* TPallixModuleOptions::GetStorage()
{
    if (FNeedUpdate) FlushToStorage();
    return FStorage.get();
}

String TPallixModuleOptions::GetCustomizedTexts(Integer index) const
{
    if (index < 0 || index >= MessageTypeCount) throw EListError(u"List index out of bounds (%d)", {index});
    return TranslateText(FCustomizedTexts[static_cast<std::size_t>(index)]);
}

void TPallixModuleOptions::SetCustomizedTexts(Integer index, const String& text)
{
    if (index < 0 || index >= MessageTypeCount) throw EListError(u"List index out of bounds (%d)", {index});
    FCustomizedTexts[static_cast<std::size_t>(index)] = text;
    FNeedUpdate = true;
}

String CaptionText(TPallixModuleOptions* Options, Integer Id)
{
    return Options ? Options->GetCustomizedExpandedTexts(Id) : GetDefaultText(static_cast<TMessageType>(Id));
}

String TPallixModuleOptions::GetCustomizedExpandedTexts(Integer index)
{
    return ExpandVariables(GetCustomizedTexts(index));
}

String TPallixModuleOptions::GetVariableValue(const String& name) { return ::GetVariableValue(name); }

String TPallixModuleOptions::ExpandVariables(const String& text)
{
    return ExpandVariablesWith(text, [this](const String& name) { return GetVariableValue(name); });
}

String TPallixModuleOptions::ToString() { return GetStorage()->GetText(); }

void TPallixModuleOptions::SetExceptionsFilters(const TPallixExceptionsFilters* filters)
{
    FExceptionsFilters->Assign(filters);
    FNeedUpdate = true;
}

void TPallixModuleOptions::ResetCustomizedTexts()
{
    for (int i = 0; i < MessageTypeCount; ++i)
        FCustomizedTexts[static_cast<std::size_t>(i)] = GetDefaultText(static_cast<TMessageType>(i));
}

void TPallixModuleOptions::FlushToStorage()
{
    FNeedUpdate = false;
    bool changed = FStorage->GetChanged();
    {
        TNameValueBatch batch(*FStorage);
        SetOptionInt(PallixLogVersionKey, FVersion);
        FExceptionsFilters->AssignTo(FStorage.get());
        for (int i = 0; i < MessageTypeCount; ++i)
            FStorage->InternalSetValue(GetMessageTypeName(static_cast<TMessageType>(i)),
                                       FCustomizedTexts[static_cast<std::size_t>(i)]);
        // A flush only brings the store up to the object: nobody is told.
        FStorage->SetChanged(changed);
    }
}

Word TPallixModuleOptions::CheckedVersion(Integer value) const
{
    if (value >= 0 && value <= 65535) return static_cast<Word>(value);
    // A version that does not fit its 16 bits: the options are damaged
    // when they are being loaded; otherwise the set counts as one that
    // names no version.
    if (FLoading) throw ELoadOptionsError(u"Options version %d is out of range", {value});
    return PallixLogDefaultOptionsVersion;
}

void TPallixModuleOptions::StorageUpdated(TNameValueStorage* sender)
{
    if (sender != nullptr && FNeedUpdate) FlushToStorage();
    Word version = CheckedVersion(GetOptionInt(PallixLogVersionKey, PallixLogDefaultOptionsVersion));
    // Versions 6.0 to 6.2 once wrote their number in hundreds.
    if (version >= 600 && version <= 602) version = static_cast<Word>(6000 + (version - 600));
    FVersion = version;
    FExceptionsFilters->Assign(FStorage.get());
    ResetCustomizedTexts();
    std::unique_ptr<TStringList> lines; // the store's lines, made only for list-form texts
    for (int i = 0; i < MessageTypeCount; ++i) {
        String key = GetMessageTypeName(static_cast<TMessageType>(i));
        if (FVersion < 500 && i >= kFirstRenamedText && i <= kLastRenamedText) key = u"mtSMTP" + key.substr(6);
        String& text = FCustomizedTexts[static_cast<std::size_t>(i)];
        if (FStorage->IndexOfName(u"Count " + key) >= 0) {
            if (!lines) {
                lines = std::make_unique<TStringList>();
                FStorage->AssignTo(*lines);
            }
            text = ReadConfigList(*lines, u"Count " + key, key, text);
        } else if (Integer at = FStorage->IndexOfName(key); at >= 0) {
            text = FStorage->GetValueFromIndex(at);
        }
    }
    FNeedUpdate = false;
}

// --- copying -------------------------------------------------------------------------------

void TPallixModuleOptions::Assign(const TPersistent* source)
{
    if (source == this) return;
    auto* store = dynamic_cast<const TNameValueStorage*>(source);
    auto* strings = dynamic_cast<const TStrings*>(source);
    auto* options = dynamic_cast<const TPallixModuleOptions*>(source);
    if (source != nullptr && !store && !strings && !options) {
        TInterfacedPersistent::Assign(source);
        return;
    }
    if (strings) {
        Assign(*strings);
        return;
    }
    // What comes in replaces the object-side edits too.
    FNeedUpdate = false;
    TNameValueBatch batch(*FStorage);
    if (source == nullptr) {
        SetToDefaultOptions();
    } else if (store) {
        FStorage->Clear();
        FStorage->Assign(store);
    } else {
        AssignFromOptions(const_cast<TPallixModuleOptions&>(*options));
    }
}

void TPallixModuleOptions::Assign(const TStrings& source)
{
    FNeedUpdate = false;
    TNameValueBatch batch(*FStorage);
    FStorage->Clear();
    FStorage->Assign(source);
}

void TPallixModuleOptions::AssignFromOptions(TPallixModuleOptions& other)
{
    FStorage->Assign(other.GetStorage());
    SetActive(other.FActive);
    if (FModuleName.empty()) FModuleName = other.FModuleName;
}

void TPallixModuleOptions::AssignTo(TPersistent* dest) const
{
    auto* self = const_cast<TPallixModuleOptions*>(this);
    if (auto* options = dynamic_cast<TPallixModuleOptions*>(dest)) {
        options->Assign(this);
    } else if (auto* store = dynamic_cast<TNameValueStorage*>(dest)) {
        self->GetStorage()->AssignTo(store);
    } else if (auto* strings = dynamic_cast<TStrings*>(dest)) {
        AssignTo(*strings);
    } else {
        TInterfacedPersistent::AssignTo(dest);
    }
}

void TPallixModuleOptions::AssignTo(TStrings& dest) const
{
    const_cast<TPallixModuleOptions*>(this)->GetStorage()->AssignTo(dest);
}

// --- state ---------------------------------------------------------------------------------

void TPallixModuleOptions::SetActive(bool value)
{
    (void)value; // options in hand are always active
    FActive = true;
}

void TPallixModuleOptions::ConvertOldOptions(TStrings& lines) { (void)lines; }

void TPallixModuleOptions::SetToDefaultOptions()
{
    bool compatibility = GetCompatibilityMode();
    {
        TNameValueBatch batch(*FStorage);
        FExceptionsFilters->Clear();
        TStringList versionOnly;
        versionOnly.Add(String(PallixLogVersionKey) + u"=" + IntToStr(PallixLogOptionsVersion));
        FStorage->Assign(versionOnly);
        SetCompatibilityMode(compatibility);
        StorageUpdated(nullptr);
    }
    SetActive(true);
}

// --- streams and files ---------------------------------------------------------------------

void TPallixModuleOptions::LoadText(const String& text)
{
    TStringList lines;
    lines.SetText(text);
    for (Integer i = 0; i < lines.GetCount(); ++i)
        if (lines.Get(i) == PallixLogSectionLine) {
            for (Integer j = i; j >= 0; --j) lines.Delete(j);
            break;
        }
    for (Integer i = 0; i < lines.GetCount(); ++i)
        if (lines.Get(i) == PallixLogLastLine) {
            while (lines.GetCount() > i) lines.Delete(lines.GetCount() - 1);
            break;
        }
    FStorage->Assign(lines);
    if (FStorage->IndexOfName(PallixLogVersionKey) < 0) SetOptionInt(PallixLogVersionKey, FVersion);
    FVersion = CheckedVersion(GetOptionInt(PallixLogVersionKey, FVersion));
    if (FStorage->IndexOfName(kCompatibilityModeKey) < 0)
        SetOptionBool(kCompatibilityModeKey, GetOptionInt(PallixLogVersionKey, PallixLogCompatibilityVersion) <
                                                 PallixLogCompatibilityVersion);
    StorageUpdated(nullptr);
    if (FVersion <= PallixLogDefaultOptionsVersion)
        throw EInvalidVersion(TranslateText(u"Options format is invalid - no version token found"));
}

void TPallixModuleOptions::LoadFromStream(TStream& stream, Word pallixVersion, TOptionsEncoding encoding)
{
    struct TLoadingFlag {
        bool& Flag;
        bool Saved;
        explicit TLoadingFlag(bool& flag) : Flag(flag), Saved(flag) { Flag = true; }
        ~TLoadingFlag() { Flag = Saved; }
    };
    // A failed load must not leave the mode the damaged text asked for.
    bool compatibility = GetCompatibilityMode();
    try {
        TLoadingFlag loading(FLoading);
        TNameValueBatch batch(*FStorage);
        SetToDefaultOptions();
        FVersion = pallixVersion != 0 ? pallixVersion : PallixLogOptionsVersion;
        if (pallixVersion != 0) SetOptionInt(PallixLogVersionKey, FVersion);
        SetCompatibilityMode(FVersion >= 1 && FVersion < PallixLogCompatibilityVersion);
        if (FVersion < PallixLogCompatibilityVersion) {
            TOldOptionsReader reader = GetOldOptionsReader();
            if (!reader) throw EReadError(u"Options of version %d are stored in the old binary form", {FVersion});
            reader(*this, stream, FVersion);
            SetCompatibilityMode(true);
            return;
        }
        std::string bytes = ReadRest(stream);
        std::string_view view(bytes);
        TOptionsEncoding use = encoding;
        if (use == oeNone) {
            use = EncodingFromBOM(view);
            if (use == oeNone) use = oeUTF16LE;
        }
        std::string_view bom = BOMOf(use);
        if (!bom.empty() && view.substr(0, bom.size()) == bom) view.remove_prefix(bom.size());
        LoadText(DecodeBytes(view, use));
    } catch (const std::exception& error) {
        const auto* exception = dynamic_cast<const Exception*>(&error);
        bool outOfMemory = dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
        if (!exception && !outOfMemory) throw;
        // Whatever was half read goes; the defaults stand, to be written
        // back at the next flush.
        FLoading = false;
        SetCompatibilityMode(compatibility);
        SetToDefaultOptions();
        FVersion = PallixLogOptionsVersion;
        FNeedUpdate = true;
        bool wrap = outOfMemory || (!dynamic_cast<const EInvalidVersion*>(exception) &&
                                    (dynamic_cast<const EOutOfMemory*>(exception) ||
                                     dynamic_cast<const EStreamError*>(exception) ||
                                     dynamic_cast<const ELoadOptionsError*>(exception)));
        if (!wrap) throw;
        String module = !FModuleName.empty() ? ExtractFileName(FModuleName) : IntToHex(FModuleHandle, 8);
        String message = exception ? exception->GetMessage() : UTF8ToString(error.what());
        throw ELoadOptionsError(
            TranslateText(u"PallixLog options for module \"%s\" are damaged or have unsupported format:\r\n%s"),
            {module, message});
    }
}

void TPallixModuleOptions::LoadFromStreamOnce(TStream& stream, Word pallixVersion)
{
    if (FLoaded) return;
    LoadFromStream(stream, pallixVersion, oeNone);
    FLoaded = true;
}

void TPallixModuleOptions::LoadFromFile(const String& fileName)
{
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    unsigned char header[19] = {};
    file.Read(header, sizeof header);
    if (std::memcmp(header, "JDBG", 4) == 0) {
        // The logger's debug-information data: the options lie inside it.
        Word version = static_cast<Word>(header[4] | header[5] << 8);
        auto position = static_cast<Integer>(static_cast<Cardinal>(header[6]) | static_cast<Cardinal>(header[7]) << 8 |
                                              static_cast<Cardinal>(header[8]) << 16 |
                                              static_cast<Cardinal>(header[9]) << 24);
        // A position before the start reads as one past the end, which the
        // load refuses as a short stream.
        Int64 at = position < 0 ? file.GetSize() + 1 : position;
        file.Seek(at, soBeginning);
        LoadFromStream(file, version, oeNone);
        return;
    }
    TOptionsEncoding encoding = EncodingFromBOM(std::string_view(reinterpret_cast<const char*>(header), 10));
    file.Seek(0, soBeginning);
    LoadFromStream(file, PallixLogOptionsVersion, encoding == oeNone ? oeAnsi : encoding);
}

void TPallixModuleOptions::SaveToStream(TStream& stream, bool ansi, bool bom)
{
    FVersion = PallixLogOptionsVersion;
    SetOptionInt(PallixLogVersionKey, FVersion);
    TStringList all;
    AssignTo(all);
    TStringList lines;
    for (Integer i = 0; i < all.GetCount(); ++i) {
        String line = all.Get(i);
        std::size_t eq = line.find(u'=');
        if (eq == 0 || eq == String::npos || line[0] == u'_') continue;
        lines.Add(line);
    }
    if (ansi) {
        std::string bytes;
        for (Integer i = 0; i < lines.GetCount(); ++i) bytes += StringToAnsi(lines.Get(i)) + "\r\n";
        WriteBytes(stream, bytes);
        return;
    }
    String text;
    for (Integer i = 0; i < lines.GetCount(); ++i) {
        if (i > 0) text += u"\r\n";
        text += lines.Get(i);
    }
    // Only the end is trimmed: the text begins with the first sorted key, and
    // a loaded key whose name begins with a blank or a control character
    // would lose it and come back as another key (the version's, say).
    text = TrimRight(text);
    if (bom) {
        WriteBytes(stream, "\xEF\xBB\xBF");
        WriteBytes(stream, StringToUTF8(text));
    } else {
        WriteBytes(stream, UTF16LEBytes(text));
    }
}

void TPallixModuleOptions::SaveToFile(const String& fileName, bool ansi)
{
    TFileStream file(fileName, fmCreate);
    String section = String(PallixLogSectionLine) + u"\r\n";
    if (ansi) {
        WriteBytes(file, StringToAnsi(section));
    } else {
        WriteBytes(file, "\xFF\xFE");
        WriteBytes(file, UTF16LEBytes(section));
    }
    SaveToStream(file, ansi, false);
}

// --- output locations ----------------------------------------------------------------------

String TPallixModuleOptions::OutputFile(const String& fileName)
{
    String path = ExpandVariables(GetOutputPath());
    if (IsPXLogFileExtension(path)) return path;
    String name = ExtractFileName(ExpandLongPath(fileName));
    String result;
    if (!path.empty()) {
        result = path + name;
    } else if (GetCompatibilityMode()) {
        result = name;
    } else {
        path = GetLoggerAppDataFolder();
        result = IncludeTrailingPathDelimiter(
                     IncludeTrailingPathDelimiter(path + u"Bug Reports") +
                     ExtractFileName(ExpandLongPath(ModuleFileOfMain()))) +
                 name;
    }
    if (!IsAbsoluteOutputPath(path)) {
        String folder = IsRunningInIDE() ? ExtractFilePath(fileName) : ExtractFilePath(ModuleFileOfMain());
        result = IncludeTrailingPathDelimiter(folder) + result;
    }
    if (GetSaveLogFile()) {
        ForceDirectories(ExtractFileDir(result));
        // An unusable place leaves the name as it is; the log file's writer
        // then reports that it cannot write.
        GetWritableFileName(result, true, false);
    }
    return result;
}

String TPallixModuleOptions::OutputLogFile(const String& baseFile)
{
    String base = !baseFile.empty() ? baseFile : !FModuleName.empty() ? FModuleName : ModuleFileOfMain();
    String result = OutputFile(ChangeFileExt(base, u".px"));
    auto append = [&result](const String& part) {
        String ext = ExtractFileExt(result);
        result = Format(u"%s_%s", {result.substr(0, result.size() - ext.size()), part}) + ext;
    };
    if (GetloAddBugIDInLogFileName()) append(u"%BUGID%");
    if (GetloAddComputerNameInLogFileName()) {
        String computer = GetOverrideComputerName();
        for (Char& c : computer)
            if (String(u"\"*/:<>?\\|").find(c) != String::npos) c = u'_';
        append(computer);
    }
    if (GetloAddDateInLogFileName()) append(FormatDateTime(u"yyyymmddhhnnss", Now()));
    return result;
}
