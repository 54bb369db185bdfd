// The dispatcher of CLR user-defined type columns, the proxy's error chain
// and the proxy's class registration (see MSUDT.h).
#include "sqlserver/MSUDT.h"

#include "windows/Registry.h"

#include <cassert>
#include <utility>
#include <vector>

// The platform's OLE error (EOleSysError, "OLE error %.8X") is raised by the
// framework's OleCheck. Its header repeats transaction records the OLE DB
// headers also declare, so the one function is declared here.
void OleCheck(HRESULT Result);

namespace {

String TextOf(const Char* p) { return p ? String(p) : String(); }

// Puts Newer in front of what is gathered so far: the chain is walked from
// the outermost record inward, and the innermost text must come first.
void Prepend(String& Gathered, const String& Newer, bool First)
{
    Gathered = First ? Newer : Newer + u"\r\n" + Gathered;
}

}  // namespace

// ---------------------------------------------------------------------------
// The proxy's errors.
EMSUDTError::EMSUDTError(const TExceptionData* Data)
    : Exception(Data ? TextOf(Data->Message) : String()), FHResult(Data ? Data->HResult : E_FAIL)
{
    if (!Data)
        return;
    FHelpLink = TextOf(Data->HelpLink);
    FMessageWide = TextOf(Data->Message);
    FSource = TextOf(Data->Source);
    FStackTrace = TextOf(Data->StackTrace);
    if (Data->InnerException)
        FInnerException = std::make_shared<const EMSUDTError>(Data->InnerException);
}

void FreeExceptionData(TExceptionData* Data)
{
    while (Data) {
        TExceptionData* inner = Data->InnerException;
        LocalFree(Data->HelpLink);
        LocalFree(Data->Message);
        LocalFree(Data->Source);
        LocalFree(Data->StackTrace);
        LocalFree(Data);
        Data = inner;
    }
}

void CheckUDTProxy(HRESULT Result, TExceptionData* Error)
{
    if (!FAILED(Result)) {
        // A call that succeeded owns no chain; one handed back anyway must
        // not leak.
        FreeExceptionData(Error);
        return;
    }
    if (Error) {
        // The exception keeps copies, so the chain is freed before raising.
        EMSUDTError e(Error);
        FreeExceptionData(Error);
        throw e;
    }
    OleCheck(Result);
}

// ---------------------------------------------------------------------------
// Registration.
const Char* const UDTProxyAssemblyName =
    u"Kavdor.Zarv.UDTProxy, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null";

void RegisterUDTProxy()
{
    const String k = u"CLSID\\{67B585B0-589C-3168-AD3F-FCA62F2CD42E}";
    const String server = k + u"\\InprocServer32";
    const String version = server + u"\\1.0.0.0";
    const String cls = u"Kavdor.Zarv.UDTProxy";
    const String assembly = UDTProxyAssemblyName;
    const String runtime = u"v2.0.50727";
    struct TEntry {
        String Key;
        String Name;
        String Value;
    };
    const std::vector<TEntry> entries = {
        {k, u"", cls},
        {server, u"", u"mscoree.dll"},
        {server, u"ThreadingModel", u"Both"},
        {server, u"Class", cls},
        {server, u"Assembly", assembly},
        {server, u"RuntimeVersion", runtime},
        {version, u"Class", cls},
        {version, u"Assembly", assembly},
        {version, u"RuntimeVersion", runtime},
        {k + u"\\ProgId", u"", cls},
        {k + u"\\Implemented Categories\\{62C8FE65-4EBB-45E7-B440-6E39B2CDBF29}", u"", u""},
    };
    for (const TEntry& e : entries) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, e.Key, KEY_ALL_ACCESS, key) != 0)
            continue;
        // Value names compare without letter case, so writing a name
        // replaces any value of that name, whatever its case.
        if (!e.Name.empty() || !e.Value.empty()) {
            const Cardinal size = static_cast<Cardinal>((e.Value.size() + 1) * sizeof(Char));
            RegSetValueExW(key, e.Name, REG_SZ, reinterpret_cast<const Byte*>(e.Value.c_str()), size);
        }
        RegCloseKey(key);
    }
}

// ---------------------------------------------------------------------------
// The dispatcher.
std::shared_ptr<TMSUDTDispatcher> TMSUDTDispatcher::Create()
{
    auto* d = new TMSUDTDispatcher();
    d->AddRef();
    // The owner's reference is a COM reference: late-bound callers that
    // still hold the dispatcher keep it alive after the descriptor is gone.
    return std::shared_ptr<TMSUDTDispatcher>(d, [](TMSUDTDispatcher* p) { p->Release(); });
}

IUDTProxy* TMSUDTDispatcher::InitUDTProxy()
{
    if (FUDTProxy)
        return FUDTProxy.Get();
    HRESULT hr = CoCreateInstance(CLSID_UDTProxy, nullptr, CLSCTX_INPROC_SERVER, IUDTProxy::Iid,
                                  FUDTProxy.PutVoid());
    if (hr == REGDB_E_CLASSNOTREG) {
        RegisterUDTProxy();
        hr = CoCreateInstance(CLSID_UDTProxy, nullptr, CLSCTX_INPROC_SERVER, IUDTProxy::Iid, FUDTProxy.PutVoid());
    }
    if (FAILED(hr)) {
        FUDTProxy = nullptr;
        OleCheck(hr);
    }
    if (!FUDTProxy)
        OleCheck(E_NOINTERFACE);
    return FUDTProxy.Get();
}

void TMSUDTDispatcher::ReleaseUDTProxy() { FUDTProxy = nullptr; }

HRESULT TMSUDTDispatcher::GetTypeInfoCount(UINT* pctinfo)
{
    if (pctinfo)
        *pctinfo = 0;
    return S_OK;
}

HRESULT TMSUDTDispatcher::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo)
{
    if (ppTInfo)
        *ppTInfo = nullptr;
    return S_OK;
}

HRESULT TMSUDTDispatcher::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId)
{
    if (!rgszNames || !rgDispId || cNames == 0)
        return E_INVALIDARG;
    IUDTProxy* proxy = InitUDTProxy();
    TBStr name{StringView(TextOf(rgszNames[0]))};
    VARIANT_BOOL isMember = VARIANT_FALSE;
    TExceptionData* error = nullptr;
    // The call fills error, so it runs before error is read.
    const HRESULT hr = proxy->IsMember(name.Get(), &isMember, &error);
    CheckUDTProxy(hr, error);
    // Only the member's own name is looked up: named arguments are not
    // passed on, so their ids stay unknown.
    for (UINT i = 1; i < cNames; ++i)
        rgDispId[i] = DISPID_UNKNOWN;
    if (isMember != VARIANT_FALSE) {
        rgDispId[0] = 1;
        return S_OK;
    }
    rgDispId[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
}

HRESULT TMSUDTDispatcher::Invoke(DISPID, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT*)
{
    if (riid != IID_NULL)
        return DISP_E_UNKNOWNINTERFACE;
    const UINT count = pDispParams ? pDispParams->cArgs : 0;
    if (count && !pDispParams->rgvarg)
        return E_INVALIDARG;
    IUDTProxy* proxy = InitUDTProxy();

    // Late-bound arguments come last first; the proxy takes them in the
    // order of the member's declaration.
    SAFEARRAY* args = SafeArrayCreateVector(VT_VARIANT, 0, count);
    if (!args)
        return E_OUTOFMEMORY;
    auto* items = static_cast<VARIANT*>(args->pvData);
    for (UINT i = 0; i < count; ++i) {
        const HRESULT hr = VariantCopy(&items[i], &pDispParams->rgvarg[count - 1 - i]);
        if (FAILED(hr)) {
            SafeArrayDestroy(args);
            return hr;
        }
    }
    SAFEARRAY* result = nullptr;
    TExceptionData* error = nullptr;
    const HRESULT hr = proxy->Invoke(wFlags, args, &result, &error);
    SafeArrayDestroy(args);

    if (FAILED(hr)) {
        SafeArrayDestroy(result);
        if (pExcepInfo && error) {
            *pExcepInfo = EXCEPINFO{};
            String helpFile, source, description;
            SCODE scode = 0;
            bool first = true;
            for (const TExceptionData* e = error; e; e = e->InnerException) {
                scode = e->HResult;
                Prepend(helpFile, TextOf(e->HelpLink), first);
                Prepend(source, u"[" + TextOf(e->Source) + u"]" + TextOf(e->StackTrace), first);
                Prepend(description, TextOf(e->Message), first);
                first = false;
            }
            pExcepInfo->scode = scode;
            pExcepInfo->bstrHelpFile = SysAllocString(StringView(helpFile));
            pExcepInfo->bstrSource = SysAllocString(StringView(source));
            pExcepInfo->bstrDescription = SysAllocString(StringView(description));
            pExcepInfo->dwHelpContext = 0;
        }
        FreeExceptionData(error);
        return hr;
    }
    FreeExceptionData(error);

    struct TResultGuard {
        SAFEARRAY* Array;
        ~TResultGuard() { SafeArrayDestroy(Array); }
    } guard{result};
    if (pVarResult && result && result->rgsabound[0].cElements > 0) {
        // The result must be an array of values; anything else from the
        // proxy would be read as one.
        if (result->cbElements != sizeof(VARIANT))
            OleCheck(DISP_E_TYPEMISMATCH);
        OleCheck(VariantCopy(pVarResult, static_cast<const VARIANT*>(result->pvData)));
    }
    if (FAfterInvoke)
        FAfterInvoke();
    return S_OK;
}

// ---------------------------------------------------------------------------
void DescribeUDTField(TOLEDBFieldDesc* Field)
{
    assert(Field);
    if (Field->FUDTName.empty() || Field->FAssemblyTypename.empty())
        return;
    Field->FUDTDispatcher = TMSUDTDispatcher::Create();
}
