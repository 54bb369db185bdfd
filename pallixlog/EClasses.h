// The logger's shared base classes: reference-counted objects that refuse
// misuse (use after deletion, double deletion, deletion while referenced)
// with worded errors, the abstract debug-information source, a read-only
// stream laid over a loaded module's image, and the abstract text
// formatter behind the modules, processes and call-stack tables.
//
// The misuse checks run in the explicit free path (Destroy/Free): a C++
// destructor must not throw, so destruction is split in two. Destroy()
// checks the count, ends the object's life (count -1) and may raise; the
// storage goes with delete afterwards (or at once when the last interface
// reference is released). An object so destroyed still answers RefCount 0
// and refuses every further use until its storage is freed.
#pragma once

#include "pallixlog/EBase.h"
#include "rtl/Exceptions.h"
#include "rtl/Guid.h"
#include "rtl/Lists.h"
#include "rtl/Object.h"
#include "rtl/SetOf.h"
#include "rtl/Streams.h"

#include <atomic>
#include <functional>
#include <utility>
#include <memory>
#include <vector>

KVX_DECLARE_EXCEPTION(ECheckedInterfacedObjectError, EPallixLogGeneralError);
KVX_DECLARE_EXCEPTION(ECheckedInterfacedObjectUseDeletedError, ECheckedInterfacedObjectError);
KVX_DECLARE_EXCEPTION(ECheckedInterfacedObjectDoubleFreeError, ECheckedInterfacedObjectError);
KVX_DECLARE_EXCEPTION(ECheckedInterfacedObjectDeleteError, ECheckedInterfacedObjectError);
// Raised by the memory filter for a leaked block.
KVX_DECLARE_EXCEPTION(EMemoryLeak, Exception);

using HRESULT = Integer;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
// The identifier every reference-counted interface answers to.
constexpr TGUID IID_IInterface{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// A short diagnostic name of at most 99 characters.
using TDebugName = AnsiString;
constexpr std::size_t kDebugNameMax = 99;

// The reference counting with misuse checks, shared by the two classes
// below. Base is the class the object derives from otherwise.
template <class Base>
class TCheckedRefCounted : public Base {
public:
    TCheckedRefCounted() = default;
    ~TCheckedRefCounted() override = default;

    // Ends construction: names the object "[$address] class" and drops the
    // count that guarded the constructor. CreateChecked calls it.
    virtual void AfterConstruction();
    virtual HRESULT QueryInterface(const TGUID& iid, void** object);
    Integer _AddRef();
    // At 0 the object destroys and deletes itself.
    Integer _Release();
    // The checked destruction; raises on misuse and leaves the object as it was.
    virtual void Destroy();
    void Free() { Destroy(); }
    Integer RefCount() const
    {
        Integer n = FRefCount.load();
        return n < 0 ? 0 : n;
    }
    void SetName(const String& name);
    const TDebugName& GetName() const { return FName; }

protected:
    // Releases what the object holds; runs once, inside Destroy.
    virtual void BeforeDestruction() {}

    TDebugName FName;
    std::atomic<Integer> FRefCount{1};
};

// Constructs, then ends construction (count 0, name set).
template <class T, class... Args>
T* CreateChecked(Args&&... args)
{
    T* object = new T(std::forward<Args>(args)...);
    object->AfterConstruction();
    return object;
}

// Owns an object made by CreateChecked: its checked destruction, then its
// storage.
struct TCheckedDeleter {
    template <class T>
    void operator()(T* object) const
    {
        object->Destroy();
        delete object;
    }
};
template <class T>
using TCheckedPtr = std::unique_ptr<T, TCheckedDeleter>;

class TInterfacedPersistent : public TCheckedRefCounted<TPersistent> {
public:
    String ClassName() const override { return u"TInterfacedPersistent"; }
};

class TCheckedInterfacedObject : public TCheckedRefCounted<TObject> {
public:
    String ClassName() const override { return u"TCheckedInterfacedObject"; }
};

extern template class TCheckedRefCounted<TPersistent>;
extern template class TCheckedRefCounted<TObject>;

// --- debug-information sources -------------------------------------------------------

enum TModuleType { mtUnknown, mtProgram, mtLibrary, mtPackage };
enum TPallixDebugDetail { ddNone, ddModule, ddUnit, ddProcedure, ddSourceCode };

class TPXDebugInfoSource;

// The location of one code address.
struct TPXLocationInfo {
    NativeUInt Address = 0;
    Cardinal Offset = 0;
    NativeUInt Module = 0; // the module's handle (base address)
    String ModuleName;
    TModuleType ModuleType = mtUnknown;
    String UnitName;
    String ClassName;
    String ProcedureName;
    Integer OffsetFromProcName = 0;
    Integer ProcOffsetLine = 0;
    Integer LineNumber = 0;
    Integer OffsetFromLineNumber = 0;
    String SourceName;
    TPXDebugInfoSource* DebugInfo = nullptr;
    String BinaryFileName;
    TPallixDebugDetail DebugDetail = ddNone;
};

class TPXDebugInfoSource : public TObject {
public:
    explicit TPXDebugInfoSource(NativeUInt module);
    ~TPXDebugInfoSource() override;
    String ClassName() const override { return u"TPXDebugInfoSource"; }

    virtual NativeUInt AddressToOffset(NativeUInt address);
    virtual void Revalidate() {}
    // Destroys the object (delete this).
    virtual void DestroySource();
    virtual bool Heuristic() { return true; }
    // False when the module holds no data this source can read.
    virtual bool InitializeSource() = 0;
    virtual bool GetLocationInfo(NativeUInt address, TPXLocationInfo& info) = 0;
    virtual String GetUnitInfoByAddr(NativeUInt address);

    // False once another module took over the handle (its file name changed).
    bool StillLoaded();
    String FileName() const;
    NativeUInt Module() const { return FModule; }
    // Told when the source goes, so that a list can drop its entry.
    std::function<void(TPXDebugInfoSource*)> _NotifyDelete;

protected:
    NativeUInt FModule;
    String FLastFileName;
};

// --- the module image stream -----------------------------------------------------------

// Reads a loaded module's image where it lies, without copying; the image
// is never written nor released.
class THModuleStream : public TStream {
public:
    // size 0: the size of the module's file, or 0x7FFFFFFF without a file
    // name. Raises the OS error when the file exists but its size cannot be read.
    THModuleStream(NativeUInt module, Int64 size);
    String ClassName() const override { return u"THModuleStream"; }

    Integer Read(void* buffer, Integer count) override;
    // The image is read-only: writes raise EWriteError.
    Integer Write(const void* buffer, Integer count) override;
    Int64 Seek(Int64 offset, TSeekOrigin origin) override;
    Int64 GetSize() override { return FSize; }
    void SetSize(Int64 newSize) override;

    // Zero-fills buffer, then reads count bytes when all are readable;
    // false for count <= 0, unreadable memory or a short read.
    bool SecureRead(void* buffer, Integer count);
    const void* GetMemory() const { return reinterpret_cast<const void*>(FModule); }

private:
    NativeUInt FModule;
    Int64 FSize = 0;
    Int64 FPosition = 0;
};

// --- text formatters ---------------------------------------------------------------------

class TBaseFormatter : public TInterfacedPersistent {
public:
    String ClassName() const override { return u"TBaseFormatter"; }
    // Any formatter or options object is accepted (descendants take their
    // captions from the options); other sources are refused by TPersistent.
    void Assign(const TPersistent* source) override;
    virtual void Changed();
    virtual void Calculate();
    virtual String GetItemText(Integer index) = 0;
    virtual void SetText(const String& text) = 0;
    virtual TStrings* GetAsStrings() = 0;
    String ToString();
    bool GetModified() const { return FModified; }
    bool GetCalculated() const { return FCalculated; }

protected:
    void BeforeDestruction() override;

    std::unique_ptr<TStringList> FStr;
    bool FModified = false;
    bool FCalculated = false;
};

// --- the options object --------------------------------------------------------------------
//
// Everything the logger may be configured with for one module: several
// hundred named options, the customized texts of the dialogs and reports
// and the exception filters. Every option lives as one text pair in a
// name=value store; the object adds typed access with built-in defaults,
// keeps the texts and filters decoded beside the store and keeps the two
// in step, converts the store to and from its stream form and derives the
// output file names. Keys beginning with "_" are custom fields of one run
// or one exception and are never saved.

class TNameValueStorage;
class TPallixExceptionsFilters;

KVX_DECLARE_EXCEPTION(EOptionsError, EPallixLogGeneralError);
KVX_DECLARE_EXCEPTION(ELoadOptionsError, EOptionsError);
KVX_DECLARE_EXCEPTION(EInvalidVersion, ELoadOptionsError);

constexpr Word PallixLogOptionsVersion = 7007;
// An options set whose version is 1..6999 is of the old generation.
constexpr Word PallixLogCompatibilityVersion = 7000;
// The version of a set that names none.
constexpr Word PallixLogDefaultOptionsVersion = 400;
extern const Char* const PallixLogVersionKey;       // "PallixLog Version"
extern const Char* const PallixLogOptionsSection;   // "Exception Log"
extern const Char* const PallixLogSectionLine;      // "[Exception Log]"
extern const Char* const PallixLogLastLine;         // "PallixLog Last Line -->"

enum TTerminateBtnOperation : int { tbNone = 0, tbTerminate = 1, tbRestart = 2 };
enum TSendScreenshot : int {
    ssNone = 0, ssForegroundWindow = 1, ssActiveWindow = 2, ssApplication = 3, ssWorkarea = 4, ssPrimary = 5,
    ssDesktop = 6,
};
enum TSourceExceptionKind : int { sekCustom = 0, sekMerge = 1, sekFirst = 2, sekLast = 3 };
enum TForegroundType : int { ftGeneral = 0, ftCallStack = 1, ftModules = 2, ftProcesses = 3, ftAssembler = 4, ftCPU = 5 };
enum TPallixLogThreadState : int { dtsDisabled = 0, dtsEnabled = 1, dtsRTLEnabled = 2 };
enum _WER_DUMP_TYPE : int {
    WerDumpTypeUnknown = 0, WerDumpTypeMicroDump = 1, WerDumpTypeMiniDump = 2, WerDumpTypeHeapDump = 3,
    WerDumpTypeMax = 4,
};
using TPallixDebugDetails = SetOf<TPallixDebugDetail, 8>;

// What the memory filter is told: 16 bytes, of which the first three carry
// the leak options bit by bit.
struct TPallixLeaksOptions {
    Byte Bytes[16];
};

// The text encodings of an options stream.
enum TOptionsEncoding : int { oeNone, oeAnsi, oeUTF8, oeUTF16LE, oeUTF16BE };

class TPallixModuleOptions;
using TPallixOptionsNotify = std::function<void(TPallixModuleOptions* sender)>;

// Reads the old binary options form of a version below 7000 from the
// stream into the options; installed by the conversion of old options.
// Without one such a stream is refused as damaged.
using TOldOptionsReader = void (*)(TPallixModuleOptions& options, TStream& stream, Word version);
void SetOldOptionsReader(TOldOptionsReader reader);
TOldOptionsReader GetOldOptionsReader();

// The names of a "Sender Classes" value: ';'-separated, trimmed, empty
// names dropped.
std::vector<String> SplitSenderClassNames(const String& text);

class TPallixModuleOptions : public TInterfacedPersistent {
public:
    explicit TPallixModuleOptions(const String& moduleName = String());
    ~TPallixModuleOptions() override;
    String ClassName() const override { return u"TPallixModuleOptions"; }

    // --- typed access (never raises; absent or unparsable values give the default)
    String GetOption(const String& key, const String& def) const;
    Integer GetOptionInt(const String& key, Integer def) const;
    bool GetOptionBool(const String& key, bool def) const;
    // Writes without notifying: the change reaches the texts and filters at
    // the next batch end.
    void SetOption(const String& key, const String& value);
    void SetOptionInt(const String& key, Integer value);
    void SetOptionBool(const String& key, bool value);
    String GetCustomField(const String& name) const { return GetOption(name, String()); }
    void SetCustomField(const String& name, const String& value) { SetOption(name, value); }
    Integer GetCustomFieldInt(const String& name) const { return GetOptionInt(name, 0); }
    void SetCustomFieldInt(const String& name, Integer value) { SetOptionInt(name, value); }
    bool GetCustomFieldBool(const String& name) const { return GetOptionBool(name, false); }
    void SetCustomFieldBool(const String& name, bool value) { SetOptionBool(name, value); }

    // --- the object
    // The store, after pending object-side changes were written into it.
    TNameValueStorage* GetStorage();
    String GetCustomizedTexts(Integer index) const;
    void SetCustomizedTexts(Integer index, const String& text);
    String GetCustomizedExpandedTexts(Integer index);
    virtual String GetVariableValue(const String& name);
    virtual String ExpandVariables(const String& text);
    String ToString();

    void Assign(const TPersistent* source) override;
    void AssignTo(TPersistent* dest) const override;
    // String lists of name=value lines (values decoded on the way in,
    // encoded and sorted on the way out).
    void Assign(const TStrings& source);
    void AssignTo(TStrings& dest) const;

    virtual void SetActive(bool value);
    virtual void ConvertOldOptions(TStrings& lines);
    virtual void SetToDefaultOptions();
    virtual void SaveToStream(TStream& stream, bool ansi, bool bom);
    virtual void SaveToFile(const String& fileName, bool ansi);
    // oeNone takes the encoding from a byte-order mark (UTF-16LE without one).
    virtual void LoadFromStream(TStream& stream, Word pallixVersion, TOptionsEncoding encoding = oeNone);
    virtual void LoadFromFile(const String& fileName);
    void LoadFromStreamOnce(TStream& stream, Word pallixVersion);

    String OutputFile(const String& fileName);
    String OutputLogFile(const String& baseFile);

    // Writes the decoded texts, filters and version into the store (one
    // batch, never notifies).
    void FlushToStorage();
    // Rereads texts, filters and version from the store; the store's
    // change event. Without a sender pending object-side changes are not
    // written first.
    void StorageUpdated(TNameValueStorage* sender);

    bool GetActive() const { return FActive; }
    const String& GetModuleName() const { return FModuleName; }
    void SetModuleName(const String& name) { FModuleName = name; }
    NativeUInt GetModuleHandle() const { return FModuleHandle; }
    void SetModuleHandle(NativeUInt handle) { FModuleHandle = handle; }
    TPallixExceptionsFilters* GetExceptionsFilters() const { return FExceptionsFilters.get(); }
    void SetExceptionsFilters(const TPallixExceptionsFilters* filters);
    Word GetVersion() const { return FVersion; }
    bool GetLoaded() const { return FLoaded; }
    bool GetNeedUpdate() const { return FNeedUpdate; }
    const TGUID& GetProjectID() const { return FProjectID; }
    void SetProjectID(const TGUID& id) { FProjectID = id; }

    // --- the options (one getter and setter per published property)
    bool GetCompatibilityMode() const;
    void SetCompatibilityMode(bool value);
    void AddSenderClass(const String& name, Integer index = -1);
    void RemoveSenderClass(const String& name);
    TPallixLeaksOptions GetLeaksOptions() const;

#define PX_DECLARE_ACCESSORS(type, name) \
    type Get##name() const;              \
    void Set##name(type value);
#define PX_OPTION_PLAIN(type, name) PX_DECLARE_ACCESSORS(type, name)
#define PX_OPTION_COMPAT(type, name) PX_DECLARE_ACCESSORS(type, name)
#define PX_OPTION_RULE(type, name) PX_DECLARE_ACCESSORS(type, name)
#define PX_OPTION_STATE(type, name)
#define PX_OPTION(rule, type, access, name, key, def, general, text, typeName) PX_OPTION_##rule(type, name)
#include "pallixlog/EClassesPropsTable.inc"
#undef PX_OPTION
#undef PX_OPTION_PLAIN
#undef PX_OPTION_COMPAT
#undef PX_OPTION_RULE
#undef PX_OPTION_STATE
#undef PX_DECLARE_ACCESSORS

    // Called at destruction with the object.
    TPallixOptionsNotify _DeleteNotify;

protected:
    void BeforeDestruction() override;

private:
    void ResetCustomizedTexts();
    void AssignFromOptions(TPallixModuleOptions& other);
    void LoadText(const String& text);
    Word CheckedVersion(Integer value) const;
    String HTMLLayoutFromList() const;
    void NotifyDelete();

    std::unique_ptr<TNameValueStorage> FStorage;
    String FModuleName;
    NativeUInt FModuleHandle = 0;
    std::vector<String> FCustomizedTexts;
    std::unique_ptr<TPallixExceptionsFilters> FExceptionsFilters;
    TGUID FProjectID{};
    bool FLoaded = false;
    bool FNeedUpdate = false;
    bool FActive = false;
    Word FVersion = PallixLogOptionsVersion;
    bool FNotified = false;
    // Set while a stream is loaded: a bad version is then a load error.
    bool FLoading = false;
};

// A formatter's caption text: the options' customised text, or the default
// text when there are no options.
String CaptionText(TPallixModuleOptions* Options, Integer Id);

// Fills a formatter's captions (member, text id) from Source: the options'
// customised texts, the default texts when Source is nil, or a copy of
// another formatter of the same class; any other source leaves them.
template <class F, std::size_t N>
void AssignCaptions(F& Self, const std::pair<String F::*, Integer> (&Captions)[N], const TPersistent* Source)
{
    if (auto* other = dynamic_cast<const F*>(Source)) {
        for (const auto& c : Captions) Self.*c.first = other->*c.first;
        return;
    }
    auto* options = dynamic_cast<const TPallixModuleOptions*>(Source);
    if (Source != nullptr && options == nullptr) return;
    for (const auto& c : Captions)
        Self.*c.first = CaptionText(const_cast<TPallixModuleOptions*>(options), c.second);
}
