// The per-thread error object and the provider's error records. A record's
// custom object answers both the SQLSTATE interface and the server-fields
// interface; the strings buffer of the latter holds message, server and
// procedure back to back, each zero-terminated, as callers free it in one
// piece.
#include "oledb/ErrorInfo.h"

#include <cassert>
#include <cstring>

namespace {

thread_local ComPtr<IErrorInfo> ThreadErrorInfo;

HRESULT ReturnBStr(BSTR* out, const String& s)
{
    if (!out)
        return E_POINTER;
    *out = SysAllocString(StringView(s));
    return (*out || s.empty()) ? S_OK : E_OUTOFMEMORY;
}

// The description object of one record (and of the whole error).
class TErrorDescription final : public TComObject<IErrorInfo> {
public:
    TErrorDescription(GUID guid, String source, String description)
        : FGuid(guid), FSource(std::move(source)), FDescription(std::move(description))
    {
    }
    HRESULT GetGUID(GUID* p) override
    {
        if (!p)
            return E_POINTER;
        *p = FGuid;
        return S_OK;
    }
    HRESULT GetSource(BSTR* p) override { return ReturnBStr(p, FSource); }
    HRESULT GetDescription(BSTR* p) override { return ReturnBStr(p, FDescription); }
    HRESULT GetHelpFile(BSTR* p) override { return ReturnBStr(p, String()); }
    HRESULT GetHelpContext(DWORD* p) override
    {
        if (!p)
            return E_POINTER;
        *p = 0;
        return S_OK;
    }

private:
    GUID FGuid;
    String FSource;
    String FDescription;
};

class TSqlErrorDetails final : public TComObject<ISQLErrorInfo, ISQLServerErrorInfo> {
public:
    explicit TSqlErrorDetails(const TErrorRecordData& d) : FData(d) {}

    HRESULT GetSQLInfo(BSTR* pbstrSQLState, LONG* plNativeError) override
    {
        if (!pbstrSQLState || !plNativeError)
            return E_POINTER;
        *plNativeError = FData.NativeError;
        return ReturnBStr(pbstrSQLState, FData.SqlState);
    }

    HRESULT GetErrorInfo(SSERRORINFO** ppErrorInfo, OLECHAR** ppStringsBuffer) override
    {
        if (!ppErrorInfo || !ppStringsBuffer)
            return E_POINTER;
        *ppErrorInfo = nullptr;
        *ppStringsBuffer = nullptr;
        if (!FData.HasServerInfo)
            return S_OK;
        const String* parts[] = {&FData.Description, &FData.Server, &FData.Procedure};
        std::size_t chars = 0;
        for (const String* p : parts)
            chars += p->size() + 1;
        auto* info = static_cast<SSERRORINFO*>(CoTaskMemAlloc(sizeof(SSERRORINFO)));
        auto* buffer = static_cast<OLECHAR*>(CoTaskMemAlloc(chars * sizeof(OLECHAR)));
        if (!info || !buffer) {
            CoTaskMemFree(info);
            CoTaskMemFree(buffer);
            return E_OUTOFMEMORY;
        }
        LPOLESTR at[3];
        OLECHAR* w = buffer;
        for (int i = 0; i < 3; ++i) {
            at[i] = w;
            std::memcpy(w, parts[i]->data(), parts[i]->size() * sizeof(OLECHAR));
            w += parts[i]->size();
            *w++ = 0;
        }
        assert(std::size_t(w - buffer) == chars);
        info->pwszMessage = at[0];
        info->pwszServer = at[1];
        info->pwszProcedure = at[2];
        info->lNative = FData.NativeError;
        info->bState = FData.State;
        info->bClass = FData.Class;
        info->wLineNumber = FData.LineNumber;
        *ppErrorInfo = info;
        *ppStringsBuffer = buffer;
        return S_OK;
    }

private:
    TErrorRecordData FData;
};

struct TRecord {
    ERRORINFO Basic;
    String Description;
    String Source;
    std::vector<String> Parameters;
    ComPtr<IUnknown> Custom;
};

// The thread's error object: the whole error's description plus its records.
class TErrorObject final : public TComObject<IErrorInfo, IErrorRecords> {
public:
    TErrorObject(GUID guid, String source) : FGuid(guid), FSource(std::move(source)) {}

    void Add(const TErrorRecordData& d)
    {
        TRecord r;
        r.Basic = ERRORINFO{d.Result, 0, IID_NULL, d.InterfaceId, 0};
        r.Description = d.Description;
        r.Source = d.Source.empty() ? FSource : d.Source;
        r.Parameters = d.Parameters;
        r.Custom = MakeComObject<TSqlErrorDetails>(d);
        FRecords.push_back(std::move(r));
    }

    // IErrorInfo: the whole error speaks with its first record's words.
    HRESULT GetGUID(GUID* p) override
    {
        if (!p)
            return E_POINTER;
        *p = FGuid;
        return S_OK;
    }
    HRESULT GetSource(BSTR* p) override { return ReturnBStr(p, FSource); }
    HRESULT GetDescription(BSTR* p) override
    {
        return ReturnBStr(p, FRecords.empty() ? String() : FRecords.front().Description);
    }
    HRESULT GetHelpFile(BSTR* p) override { return ReturnBStr(p, String()); }
    HRESULT GetHelpContext(DWORD* p) override
    {
        if (!p)
            return E_POINTER;
        *p = 0;
        return S_OK;
    }

    // IErrorRecords. Records added by a caller carry no text of their own
    // (there is no lookup service here); they keep the basic information,
    // the parameters and the custom object.
    HRESULT AddErrorRecord(ERRORINFO* pErrorInfo, DWORD, DISPPARAMS* pdispparams, IUnknown* punkCustomError,
                           DWORD) override
    {
        if (!pErrorInfo)
            return E_INVALIDARG;
        TRecord r;
        r.Basic = *pErrorInfo;
        r.Source = FSource;
        if (pdispparams) {
            for (UINT i = 0; i < pdispparams->cArgs; ++i) {
                const VARIANT& v = pdispparams->rgvarg[i];
                r.Parameters.push_back(v.vt == VT_BSTR ? BStrToString(v.bstrVal) : String());
            }
        }
        r.Custom = ComPtr<IUnknown>(punkCustomError);
        FRecords.push_back(std::move(r));
        return S_OK;
    }
    HRESULT GetBasicErrorInfo(ULONG n, ERRORINFO* p) override
    {
        if (!p)
            return E_INVALIDARG;
        if (n >= FRecords.size())
            return DB_E_BADRECORDNUM;
        *p = FRecords[n].Basic;
        return S_OK;
    }
    HRESULT GetCustomErrorObject(ULONG n, REFIID riid, IUnknown** pp) override
    {
        if (!pp)
            return E_INVALIDARG;
        *pp = nullptr;
        if (n >= FRecords.size())
            return DB_E_BADRECORDNUM;
        if (!FRecords[n].Custom)
            return S_OK;
        // A custom object without the interface answers a null object, not
        // an error: callers test for null.
        FRecords[n].Custom->QueryInterface(riid, reinterpret_cast<void**>(pp));
        return S_OK;
    }
    HRESULT GetErrorInfo(ULONG n, LCID, IErrorInfo** pp) override
    {
        if (!pp)
            return E_INVALIDARG;
        *pp = nullptr;
        if (n >= FRecords.size())
            return DB_E_BADRECORDNUM;
        const TRecord& r = FRecords[n];
        *pp = MakeComObject<TErrorDescription, IErrorInfo>(r.Basic.clsid, r.Source, r.Description).Detach();
        return S_OK;
    }
    HRESULT GetErrorParameters(ULONG n, DISPPARAMS* p) override
    {
        if (!p)
            return E_INVALIDARG;
        *p = DISPPARAMS{nullptr, nullptr, 0, 0};
        if (n >= FRecords.size())
            return DB_E_BADRECORDNUM;
        const auto& params = FRecords[n].Parameters;
        if (params.empty())
            return S_OK;
        auto* args = static_cast<VARIANTARG*>(CoTaskMemAlloc(params.size() * sizeof(VARIANTARG)));
        if (!args)
            return E_OUTOFMEMORY;
        for (std::size_t i = 0; i < params.size(); ++i) {
            VariantInit(&args[i]);
            args[i].vt = VT_BSTR;
            args[i].bstrVal = SysAllocString(StringView(params[i]));
        }
        p->rgvarg = args;
        p->cArgs = static_cast<UINT>(params.size());
        return S_OK;
    }
    HRESULT GetRecordCount(ULONG* p) override
    {
        if (!p)
            return E_INVALIDARG;
        *p = static_cast<ULONG>(FRecords.size());
        return S_OK;
    }

private:
    // Answered for a record number out of range.
    static constexpr HRESULT DB_E_BADRECORDNUM = MakeHResult(0x80040E42);

    GUID FGuid;
    String FSource;
    std::vector<TRecord> FRecords;
};

}  // namespace

HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo)
{
    if (!pperrinfo)
        return E_INVALIDARG;
    *pperrinfo = nullptr;
    if (dwReserved != 0)
        return E_INVALIDARG;
    if (!ThreadErrorInfo)
        return S_FALSE;
    *pperrinfo = ThreadErrorInfo.Detach();
    return S_OK;
}

HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo)
{
    if (dwReserved != 0)
        return E_INVALIDARG;
    ThreadErrorInfo = ComPtr<IErrorInfo>(perrinfo);
    return S_OK;
}

ComPtr<IErrorInfo> CreateErrorObject(const std::vector<TErrorRecordData>& records, const String& source,
                                     const GUID& guid)
{
    auto* obj = new TErrorObject(guid, source);
    ComPtr<IErrorInfo> r(static_cast<IErrorInfo*>(obj));
    for (const TErrorRecordData& d : records)
        obj->Add(d);
    return r;
}

HRESULT ReportError(HRESULT hr, const std::vector<TErrorRecordData>& records, const String& source, const GUID& guid)
{
    SetErrorInfo(0, CreateErrorObject(records, source, guid).Get());
    return hr;
}
