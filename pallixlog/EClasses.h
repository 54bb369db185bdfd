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
#include "rtl/Streams.h"

#include <atomic>
#include <functional>
#include <memory>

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
    Cardinal Module = 0;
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
    virtual void InitializeSource() = 0;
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
