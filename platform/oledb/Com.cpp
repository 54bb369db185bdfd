// The component-object core: task memory, length-prefixed strings, the value
// record and the class registry. See Com.h for the conventions.
#include "oledb/Com.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

// ---------------------------------------------------------------------------
// Task memory. Each block carries its size in a header so that GetSize can
// answer; the header keeps the payload aligned for any scalar.
namespace {

struct alignas(std::max_align_t) TTaskHeader {
    std::size_t Size;
};

TTaskHeader* HeaderOf(void* pv) { return static_cast<TTaskHeader*>(pv) - 1; }

}  // namespace

void* CoTaskMemAlloc(std::size_t cb)
{
    auto* h = static_cast<TTaskHeader*>(std::malloc(sizeof(TTaskHeader) + cb));
    if (!h)
        return nullptr;
    h->Size = cb;
    return h + 1;
}

void* CoTaskMemRealloc(void* pv, std::size_t cb)
{
    if (!pv)
        return CoTaskMemAlloc(cb);
    auto* h = static_cast<TTaskHeader*>(std::realloc(HeaderOf(pv), sizeof(TTaskHeader) + cb));
    if (!h)
        return nullptr;
    h->Size = cb;
    return h + 1;
}

void CoTaskMemFree(void* pv)
{
    if (pv)
        std::free(HeaderOf(pv));
}

namespace {

// One allocator for the process; it is never freed, so its count is moot.
class TTaskMalloc final : public IMalloc {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMalloc) {
            *ppv = static_cast<IMalloc*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    void* Alloc(std::size_t cb) override { return CoTaskMemAlloc(cb); }
    void* Realloc(void* pv, std::size_t cb) override { return CoTaskMemRealloc(pv, cb); }
    void Free(void* pv) override { CoTaskMemFree(pv); }
    std::size_t GetSize(void* pv) override { return pv ? HeaderOf(pv)->Size : static_cast<std::size_t>(-1); }
    int DidAlloc(void* pv) override { return pv ? -1 : 0; }
    void HeapMinimize() override {}
};

TTaskMalloc TheTaskMalloc;

}  // namespace

HRESULT CoGetMalloc(DWORD dwMemContext, IMalloc** ppMalloc)
{
    if (!ppMalloc)
        return E_POINTER;
    *ppMalloc = nullptr;
    if (dwMemContext != 1)
        return E_INVALIDARG;
    *ppMalloc = &TheTaskMalloc;
    return S_OK;
}

LPOLESTR CoTaskStrDup(StringView s)
{
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
    if (!p)
        return nullptr;
    std::memcpy(p, s.data(), s.size() * sizeof(OLECHAR));
    p[s.size()] = 0;
    return p;
}

// ---------------------------------------------------------------------------
// BSTR: [UINT32 byte count][characters][0].
BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch)
{
    const std::size_t bytes = std::size_t(cch) * sizeof(OLECHAR);
    if (bytes > 0xFFFFFFF0u)
        return nullptr;
    auto* raw = static_cast<std::uint32_t*>(CoTaskMemAlloc(sizeof(std::uint32_t) + bytes + sizeof(OLECHAR)));
    if (!raw)
        return nullptr;
    raw[0] = static_cast<std::uint32_t>(bytes);
    auto* s = reinterpret_cast<BSTR>(raw + 1);
    if (pch)
        std::memcpy(s, pch, bytes);
    else
        std::memset(s, 0, bytes);
    s[cch] = 0;
    return s;
}

BSTR SysAllocString(const OLECHAR* psz)
{
    if (!psz)
        return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(std::char_traits<Char>::length(psz)));
}

BSTR SysAllocString(StringView s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

void SysFreeString(BSTR bstr)
{
    if (bstr)
        CoTaskMemFree(reinterpret_cast<std::uint32_t*>(bstr) - 1);
}

UINT SysStringByteLen(BSTR bstr) { return bstr ? reinterpret_cast<std::uint32_t*>(bstr)[-1] : 0; }

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

String BStrToString(BSTR bstr) { return bstr ? String(bstr, SysStringLen(bstr)) : String(); }

// ---------------------------------------------------------------------------
// Arrays.
namespace {

ULONG ElementSize(VARTYPE vt)
{
    switch (vt) {
    case VT_UI1:
    case VT_I1:
        return 1;
    case VT_UI2:
    case VT_I2:
        return 2;
    case VT_I4:
    case VT_UI4:
        return 4;
    case VT_VARIANT:
        return sizeof(VARIANT);
    default:
        return 0;
    }
}

// The element kind is kept in the feature bits' unused upper byte so that
// VariantCopy can rebuild an array without the type code of its owner.
constexpr USHORT FeatureKindShift = 8;

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements)
{
    const ULONG size = ElementSize(vt);
    if (size == 0)
        return nullptr;
    auto* sa = static_cast<SAFEARRAY*>(CoTaskMemAlloc(sizeof(SAFEARRAY)));
    if (!sa)
        return nullptr;
    sa->cDims = 1;
    sa->fFeatures = static_cast<USHORT>(vt << FeatureKindShift);
    sa->cbElements = size;
    sa->cLocks = 0;
    sa->pvData = CoTaskMemAlloc(std::size_t(size) * cElements);
    if (!sa->pvData && cElements) {
        CoTaskMemFree(sa);
        return nullptr;
    }
    if (cElements)
        std::memset(sa->pvData, 0, std::size_t(size) * cElements);
    sa->rgsabound[0] = {cElements, lLbound};
    return sa;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa)
{
    if (!psa)
        return S_OK;
    if (psa->cLocks)
        return MakeHResult(0x8002000D);  // DISP_E_ARRAYISLOCKED
    if (static_cast<VARTYPE>(psa->fFeatures >> FeatureKindShift) == VT_VARIANT) {
        auto* items = static_cast<VARIANT*>(psa->pvData);
        for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i)
            VariantClear(&items[i]);
    }
    CoTaskMemFree(psa->pvData);
    CoTaskMemFree(psa);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Values.
void VariantInit(VARIANT* pv)
{
    std::memset(pv, 0, sizeof(VARIANT));
}

HRESULT VariantClear(VARIANT* pv)
{
    if (!pv)
        return E_INVALIDARG;
    if (!(pv->vt & VT_BYREF)) {
        if (pv->vt & VT_ARRAY)
            SafeArrayDestroy(pv->parray);
        else if (pv->vt == VT_BSTR)
            SysFreeString(pv->bstrVal);
        else if ((pv->vt == VT_UNKNOWN || pv->vt == VT_DISPATCH) && pv->punkVal)
            pv->punkVal->Release();
    }
    VariantInit(pv);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* pvDest, const VARIANT* pvSrc)
{
    if (!pvDest || !pvSrc)
        return E_INVALIDARG;
    if (pvDest == pvSrc)
        return S_OK;
    VARIANT tmp = *pvSrc;
    if (!(pvSrc->vt & VT_BYREF)) {
        if (pvSrc->vt & VT_ARRAY) {
            const SAFEARRAY* s = pvSrc->parray;
            if (s) {
                const auto kind = static_cast<VARTYPE>(s->fFeatures >> FeatureKindShift);
                tmp.parray = SafeArrayCreateVector(kind, s->rgsabound[0].lLbound, s->rgsabound[0].cElements);
                if (!tmp.parray)
                    return E_OUTOFMEMORY;
                if (kind == VT_VARIANT) {
                    // Each element owns what it holds; a flat copy would
                    // free the same texts and arrays twice.
                    const auto* from = static_cast<const VARIANT*>(s->pvData);
                    auto* to = static_cast<VARIANT*>(tmp.parray->pvData);
                    for (ULONG i = 0; i < s->rgsabound[0].cElements; ++i) {
                        const HRESULT hr = VariantCopy(&to[i], &from[i]);
                        if (FAILED(hr)) {
                            SafeArrayDestroy(tmp.parray);
                            return hr;
                        }
                    }
                } else if (s->rgsabound[0].cElements)
                    std::memcpy(tmp.parray->pvData, s->pvData, std::size_t(s->cbElements) * s->rgsabound[0].cElements);
            }
        } else if (pvSrc->vt == VT_BSTR && pvSrc->bstrVal) {
            tmp.bstrVal = SysAllocStringLen(pvSrc->bstrVal, SysStringLen(pvSrc->bstrVal));
            if (!tmp.bstrVal)
                return E_OUTOFMEMORY;
        } else if ((pvSrc->vt == VT_UNKNOWN || pvSrc->vt == VT_DISPATCH) && pvSrc->punkVal) {
            pvSrc->punkVal->AddRef();
        }
    }
    VariantClear(pvDest);
    *pvDest = tmp;
    return S_OK;
}

HRESULT VariantFromValue(const Variant& v, VARIANT* pv)
{
    if (!pv)
        return E_POINTER;
    VariantClear(pv);
    const TVarType t = v.VarType();
    if (t == (varArray | varByte)) {
        const TBytes bytes = v.AsBytes();
        SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
        if (!sa)
            return E_OUTOFMEMORY;
        if (!bytes.empty())
            std::memcpy(sa->pvData, bytes.data(), bytes.size());
        pv->vt = VT_ARRAY | VT_UI1;
        pv->parray = sa;
        return S_OK;
    }
    switch (t) {
    case varEmpty:
        return S_OK;
    case varNull:
        pv->vt = VT_NULL;
        return S_OK;
    case varSmallint:
        pv->vt = VT_I2;
        pv->iVal = static_cast<SHORT>(v.AsInteger());
        return S_OK;
    case varInteger:
        pv->vt = VT_I4;
        pv->lVal = v.AsInteger();
        return S_OK;
    case varShortInt:
        pv->vt = VT_I1;
        pv->cVal = static_cast<signed char>(v.AsInteger());
        return S_OK;
    case varByte:
        pv->vt = VT_UI1;
        pv->bVal = static_cast<BYTE>(v.AsInteger());
        return S_OK;
    case varWord:
        pv->vt = VT_UI2;
        pv->uiVal = static_cast<USHORT>(v.AsInteger());
        return S_OK;
    case varLongWord:
        pv->vt = VT_UI4;
        pv->ulVal = static_cast<ULONG>(v.AsInt64());
        return S_OK;
    case varInt64:
        pv->vt = VT_I8;
        pv->llVal = v.AsInt64();
        return S_OK;
    case varUInt64:
        pv->vt = VT_UI8;
        pv->ullVal = v.AsUInt64();
        return S_OK;
    case varSingle:
        pv->vt = VT_R4;
        pv->fltVal = static_cast<float>(v.AsDouble());
        return S_OK;
    case varDouble:
        pv->vt = VT_R8;
        pv->dblVal = v.AsDouble();
        return S_OK;
    case varCurrency:
        pv->vt = VT_CY;
        pv->cyVal.int64 = v.AsCurrency().GetScaled();
        return S_OK;
    case varDate:
        pv->vt = VT_DATE;
        pv->date = v.AsDateTime();
        return S_OK;
    case varBoolean:
        pv->vt = VT_BOOL;
        pv->boolVal = v.AsBoolean() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    case varError:
        pv->vt = VT_ERROR;
        pv->scode = v.AsInteger();
        return S_OK;
    case varOleStr:
    case varUString:
    case varString: {
        BSTR b = SysAllocString(StringView(v.AsString()));
        if (!b)
            return E_OUTOFMEMORY;
        pv->vt = VT_BSTR;
        pv->bstrVal = b;
        return S_OK;
    }
    default:
        return DISP_E_BADVARTYPE;
    }
}

Variant VariantToValue(const VARIANT& v)
{
    if (v.vt == (VT_ARRAY | VT_UI1)) {
        TBytes bytes;
        if (v.parray && v.parray->rgsabound[0].cElements) {
            const auto* p = static_cast<const Byte*>(v.parray->pvData);
            bytes.assign(p, p + v.parray->rgsabound[0].cElements);
        }
        return Variant(bytes);
    }
    switch (v.vt) {
    case VT_EMPTY:
        return Variant();
    case VT_NULL:
        return VarAsType(Variant(), varNull);
    case VT_I2:
        return Variant(static_cast<short>(v.iVal));
    case VT_I4:
    case VT_INT:
        return Variant(static_cast<int>(v.lVal));
    case VT_I1:
        return Variant(static_cast<signed char>(v.cVal));
    case VT_UI1:
        return Variant(static_cast<unsigned char>(v.bVal));
    case VT_UI2:
        return Variant(static_cast<unsigned short>(v.uiVal));
    case VT_UI4:
    case VT_UINT:
        return Variant(static_cast<unsigned int>(v.ulVal));
    case VT_I8:
        return Variant(static_cast<long long>(v.llVal));
    case VT_UI8:
        return Variant(static_cast<unsigned long long>(v.ullVal));
    case VT_R4:
        return Variant(v.fltVal);
    case VT_R8:
        return Variant(v.dblVal);
    case VT_CY:
        return Variant(Currency::FromScaled(v.cyVal.int64));
    case VT_DATE:
        return Variant::FromDateTime(v.date);
    case VT_BOOL:
        return Variant(v.boolVal != VARIANT_FALSE);
    case VT_ERROR:
        return Variant::FromError(v.scode);
    case VT_BSTR:
        return Variant::FromOleStr(BStrToString(v.bstrVal));
    default:
        throw EVariantTypeCastError(u"Invalid variant type conversion");
    }
}

// ---------------------------------------------------------------------------
// Class registry.
namespace {

struct TGuidLess {
    bool operator()(const TGUID& a, const TGUID& b) const { return std::memcmp(&a, &b, sizeof(TGUID)) < 0; }
};

std::mutex& RegistryLock()
{
    static std::mutex m;
    return m;
}

std::map<TGUID, TClassCreator, TGuidLess>& Registry()
{
    static std::map<TGUID, TClassCreator, TGuidLess> r;
    return r;
}

}  // namespace

void CoRegisterClass(REFCLSID clsid, TClassCreator creator)
{
    std::lock_guard<std::mutex> g(RegistryLock());
    Registry()[clsid] = std::move(creator);
}

void CoUnregisterClass(REFCLSID clsid)
{
    std::lock_guard<std::mutex> g(RegistryLock());
    Registry().erase(clsid);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    TClassCreator creator;
    {
        std::lock_guard<std::mutex> g(RegistryLock());
        auto it = Registry().find(rclsid);
        if (it == Registry().end())
            return REGDB_E_CLASSNOTREG;
        creator = it->second;
    }
    if (!(dwClsContext & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    if (pUnkOuter)
        return CLASS_E_NOAGGREGATION;
    return creator(riid, ppv);
}

// ---------------------------------------------------------------------------
// The local heap: plain process memory.
void* LocalAlloc(UINT uFlags, std::size_t uBytes)
{
    void* p = std::malloc(uBytes ? uBytes : 1);
    if (p && (uFlags & LMEM_ZEROINIT))
        std::memset(p, 0, uBytes);
    return p;
}

void* LocalFree(void* hMem)
{
    std::free(hMem);
    return nullptr;
}
