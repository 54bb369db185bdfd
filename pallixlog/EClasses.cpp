// The logger's base classes. See EClasses.h.

#include "pallixlog/EClasses.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EReportText.h"
#include "rtl/CodePages.h"
#include "rtl/Format.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"

#include <cstring>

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
