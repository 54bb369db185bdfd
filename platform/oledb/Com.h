// The small component-object core the provider layer stands on: result
// codes, reference-counted interfaces found by GUID, length-prefixed
// strings, the task allocator through which a provider hands memory to its
// caller, the tagged value record that property sets carry, and the class
// registry that turns a class id into an object.
//
// The database layer above calls the provider only through these shapes, so
// they keep the conventions callers rely on: every call answers an HRESULT,
// objects start with no references and are freed by their last Release, and
// memory a provider returns is freed by the caller with CoTaskMemFree.
#pragma once

#include "rtl/Guid.h"
#include "rtl/RtlTypes.h"
#include "rtl/Variant.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------
// Scalar types of the interfaces. Sizes are those of the published ABI;
// everything that holds a pointer or a handle is pointer-sized.
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using BYTE = std::uint8_t;
using BOOL = std::int32_t;
inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;
using UINT = std::uint32_t;
using LCID = std::uint32_t;
using DISPID = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using OLECHAR = Char;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using GUID = TGUID;
using IID = TGUID;
using CLSID = TGUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

// Result codes. The high bit marks failure; positive values are successes
// that carry a warning, so callers must compare against S_OK where it
// matters rather than test SUCCEEDED alone.
inline constexpr HRESULT MakeHResult(std::uint32_t v) { return static_cast<HRESULT>(v); }
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
inline constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000A);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHResult(0x80020001);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHResult(0x80020006);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009);

// A GUID from its registry text without braces, at compile time, so that
// the published ids read as they are published:
// GuidFromText("0C733A8B-2A1C-11CE-ADE5-00AA0044773D").
namespace ComDetail {
constexpr std::uint32_t HexDigit(char c)
{
    return c >= '0' && c <= '9' ? std::uint32_t(c - '0')
         : c >= 'A' && c <= 'F' ? std::uint32_t(c - 'A' + 10)
         : c >= 'a' && c <= 'f' ? std::uint32_t(c - 'a' + 10)
                                : throw "not a hexadecimal digit";
}
constexpr std::uint32_t HexAt(const char* s, int pos, int digits)
{
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i)
        v = v * 16 + HexDigit(s[pos + i]);
    return v;
}
}  // namespace ComDetail

consteval GUID GuidFromText(const char (&s)[37])
{
    using ComDetail::HexAt;
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
        throw "malformed GUID text";
    GUID g{HexAt(s, 0, 8), Word(HexAt(s, 9, 4)), Word(HexAt(s, 14, 4)), {}};
    g.D4[0] = Byte(HexAt(s, 19, 2));
    g.D4[1] = Byte(HexAt(s, 21, 2));
    for (int i = 0; i < 6; ++i)
        g.D4[2 + i] = Byte(HexAt(s, 24 + 2 * i, 2));
    return g;
}

// Class contexts of CoCreateInstance; only in-process objects exist here.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

// The root of every interface.
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMalloc{0x00000002, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_NULL{};

// Interfaces are abstract classes. Each names its id as `Iid` so that the
// smart pointer and the object template can find it without a table.
class IUnknown {
public:
    static constexpr IID Iid = IID_IUnknown;
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Objects die by their last Release, never by delete through an interface.
    ~IUnknown() = default;
};

// An intrusive reference to an interface. Adopting a pointer that a call
// returned (already counted) uses Attach; copying counts again.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes a new reference.
    explicit ComPtr(T* p) noexcept : p_(p)
    {
        if (p_)
            p_->AddRef();
    }
    ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComPtr() { Reset(); }
    ComPtr& operator=(const ComPtr& o) noexcept
    {
        ComPtr(o).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept
    {
        ComPtr(std::move(o)).Swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept
    {
        Reset();
        return *this;
    }

    // Adopts a reference the caller already owns.
    static ComPtr Attach(T* p) noexcept
    {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    // Gives the reference away without releasing it.
    T* Detach() noexcept { return std::exchange(p_, nullptr); }
    void Reset() noexcept
    {
        if (T* p = std::exchange(p_, nullptr))
            p->Release();
    }
    void Swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

    T* Get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // The out-parameter of a call that returns a counted pointer; whatever
    // was held is released first.
    T** Put() noexcept
    {
        Reset();
        return &p_;
    }
    void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }

    // QueryInterface for another interface; an empty pointer when the object
    // does not offer it.
    template <class U>
    ComPtr<U> As() const
    {
        ComPtr<U> r;
        if (p_)
            p_->QueryInterface(U::Iid, r.PutVoid());
        return r;
    }

private:
    T* p_ = nullptr;
};

// The usual implementation of IUnknown for an object that implements the
// interfaces Intfs (each derived from IUnknown). QueryInterface answers the
// listed ids and IID_IUnknown; an object that also answers a base interface
// (ICommand of ICommandText) or something computed overrides QueryOther.
// The count is atomic because interfaces are handed between threads (the
// error object, a command cancelled from another thread).
template <class... Intfs>
class TComObject : public Intfs... {
    static_assert(sizeof...(Intfs) > 0, "an object implements at least one interface");
    using First = std::tuple_element_t<0, std::tuple<Intfs...>>;

public:
    TComObject() = default;
    TComObject(const TComObject&) = delete;
    TComObject& operator=(const TComObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown)
            *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
        else
            (void)(TryInterface<Intfs>(riid, ppv) || ...);
        if (!*ppv)
            *ppv = QueryOther(riid);
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++FRefCount; }
    ULONG Release() override
    {
        ULONG n = --FRefCount;
        if (n == 0)
            delete this;
        return n;
    }
    ULONG GetRefCount() const { return FRefCount.load(); }

protected:
    virtual ~TComObject() = default;
    template <class I>
    bool TryInterface(REFIID riid, void** ppv)
    {
        if (riid != I::Iid)
            return false;
        *ppv = static_cast<I*>(this);
        return true;
    }
    // Further interfaces; nullptr when not offered. Must not AddRef.
    virtual void* QueryOther(REFIID) { return nullptr; }
    IUnknown* Unknown() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

private:
    std::atomic<ULONG> FRefCount{0};
};

// Makes an object and returns it as interface I with one reference.
template <class Obj, class I = IUnknown, class... Args>
ComPtr<I> MakeComObject(Args&&... args)
{
    ComPtr<I> r;
    Obj* o = new Obj(std::forward<Args>(args)...);
    o->QueryInterface(I::Iid, r.PutVoid());
    return r;
}

// ---------------------------------------------------------------------------
// The task allocator: memory that crosses the interface (column infos,
// property arrays, strings buffers) is allocated here by the provider and
// freed here by the caller.
void* CoTaskMemAlloc(std::size_t cb);
void* CoTaskMemRealloc(void* pv, std::size_t cb);
void CoTaskMemFree(void* pv);

class IMalloc : public IUnknown {
public:
    static constexpr IID Iid = IID_IMalloc;
    virtual void* Alloc(std::size_t cb) = 0;
    virtual void* Realloc(void* pv, std::size_t cb) = 0;
    virtual void Free(void* pv) = 0;
    // The size of a block, or (size_t)-1 when unknown.
    virtual std::size_t GetSize(void* pv) = 0;
    virtual int DidAlloc(void* pv) = 0;
    virtual void HeapMinimize() = 0;
};
// The process's task allocator (the first argument is reserved and must be 1).
HRESULT CoGetMalloc(DWORD dwMemContext, IMalloc** ppMalloc);

// A zero-terminated UTF-16 copy in task memory; nullptr for nullptr.
LPOLESTR CoTaskStrDup(StringView s);

// ---------------------------------------------------------------------------
// Length-prefixed strings: a 32-bit byte count precedes the characters and a
// zero follows them, so a BSTR is also a plain zero-terminated string. A
// null BSTR is the empty string. They live in task memory.
using BSTR = OLECHAR*;
BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch);
BSTR SysAllocString(StringView s);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);
// The text of a BSTR (empty for a null one).
String BStrToString(BSTR bstr);

// Owns one BSTR.
class TBStr {
public:
    TBStr() = default;
    explicit TBStr(StringView s) : p_(SysAllocString(s)) {}
    TBStr(const TBStr&) = delete;
    TBStr& operator=(const TBStr&) = delete;
    TBStr(TBStr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    TBStr& operator=(TBStr&& o) noexcept
    {
        if (this != &o) {
            SysFreeString(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~TBStr() { SysFreeString(p_); }
    BSTR Get() const { return p_; }
    BSTR* Put()
    {
        SysFreeString(p_);
        p_ = nullptr;
        return &p_;
    }
    BSTR Detach() { return std::exchange(p_, nullptr); }
    String ToString() const { return BStrToString(p_); }

private:
    BSTR p_ = nullptr;
};

// ---------------------------------------------------------------------------
// The tagged value record of property sets and error parameters: a type
// code, three reserved words, then a 16-byte payload (pointer-sized fields
// inside it). Owned contents (BSTR, interface, array) are released by
// VariantClear.
using VARTYPE = WORD;
using VARIANT_BOOL = SHORT;
using DATE = double;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

struct CY {
    LONGLONG int64;
};

// A one-dimensional array in task memory (the only shape the layer passes:
// byte arrays and the 16-bit column lists of table parameters).
struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};
// Elements are zero-filled; vt is VT_UI1, VT_UI2, VT_I2, VT_I4, VT_UI4 or
// VT_VARIANT (elements start VT_EMPTY, and destroying or copying the array
// clears or deep-copies each of them, as late-bound calls pass arguments).
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        SAFEARRAY* parray;
        void* byref;
        signed char cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        std::int32_t intVal;
        UINT uintVal;
        struct {
            void* pvRecord;
            void* pRecInfo;
        } brecVal;
    };
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* pv);
// Releases what the value owns and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* pv);
// Deep copy (a new BSTR, a new reference, a new array); pvDest is cleared first.
HRESULT VariantCopy(VARIANT* pvDest, const VARIANT* pvSrc);

// Between the record and the runtime's Variant. Texts become BSTRs, the
// integer kinds keep their width, byte arrays become VT_ARRAY|VT_UI1.
// Kinds with no counterpart answer DISP_E_BADVARTYPE.
HRESULT VariantFromValue(const Variant& v, VARIANT* pv);
// Raises EVariantTypeCastError for kinds with no counterpart.
Variant VariantToValue(const VARIANT& v);

// ---------------------------------------------------------------------------
// The class registry. A provider registers a creator under its class id;
// CoCreateInstance makes the object and asks it for the requested interface.
using TClassCreator = std::function<HRESULT(REFIID riid, void** ppv)>;

void CoRegisterClass(REFCLSID clsid, TClassCreator creator);
void CoUnregisterClass(REFCLSID clsid);
// REGDB_E_CLASSNOTREG for an unknown class and for a context without
// in-process servers; CLASS_E_NOAGGREGATION when an outer object is given.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);

// ---------------------------------------------------------------------------
// The local heap through which some components hand records to their caller
// (freed with LocalFree). LocalFree answers nullptr on success.
inline constexpr UINT LMEM_FIXED = 0x0;
inline constexpr UINT LMEM_ZEROINIT = 0x40;
void* LocalAlloc(UINT uFlags, std::size_t uBytes);
void* LocalFree(void* hMem);
