// Error objects of the provider layer. A failing call answers an HRESULT and
// leaves the details in the calling thread's error object: a description,
// and a list of records (one per server message) each with its own basic
// information, parameters, and a custom object that gives the server's
// fields (native number, state, class, line, server and procedure) and the
// SQLSTATE. The connection reads it right after the failing call, on the
// same thread, so the slot is per thread and taking it empties it.
#pragma once

#include "oledb/Com.h"

#include <memory>
#include <optional>
#include <vector>

inline constexpr IID IID_IErrorInfo{0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ISupportErrorInfo{0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_IErrorRecords{0x0C733A67, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_ISQLErrorInfo{0x0C733A74, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_ISQLServerErrorInfo{0x5CF4CA12, 0xEF21, 0x11D0, {0x97, 0xE7, 0x00, 0xC0, 0x4F, 0xC2, 0xAD, 0x98}};

class IErrorInfo : public IUnknown {
public:
    static constexpr IID Iid = IID_IErrorInfo;
    virtual HRESULT GetGUID(GUID* pGUID) = 0;
    virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;
};

class ISupportErrorInfo : public IUnknown {
public:
    static constexpr IID Iid = IID_ISupportErrorInfo;
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

struct ERRORINFO {
    HRESULT hrError;
    DWORD dwMinor;
    CLSID clsid;
    IID iid;
    DISPID dispid;
};

struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

class IErrorRecords : public IUnknown {
public:
    static constexpr IID Iid = IID_IErrorRecords;
    virtual HRESULT AddErrorRecord(ERRORINFO* pErrorInfo, DWORD dwLookupID, DISPPARAMS* pdispparams,
                                   IUnknown* punkCustomError, DWORD dwDynamicErrorID) = 0;
    virtual HRESULT GetBasicErrorInfo(ULONG ulRecordNum, ERRORINFO* pErrorInfo) = 0;
    virtual HRESULT GetCustomErrorObject(ULONG ulRecordNum, REFIID riid, IUnknown** ppObject) = 0;
    virtual HRESULT GetErrorInfo(ULONG ulRecordNum, LCID lcid, IErrorInfo** ppErrorInfo) = 0;
    // The parameters are VARIANTs the caller clears and frees (rgvarg with
    // CoTaskMemFree).
    virtual HRESULT GetErrorParameters(ULONG ulRecordNum, DISPPARAMS* pdispparams) = 0;
    virtual HRESULT GetRecordCount(ULONG* pcRecords) = 0;
};

class ISQLErrorInfo : public IUnknown {
public:
    static constexpr IID Iid = IID_ISQLErrorInfo;
    virtual HRESULT GetSQLInfo(BSTR* pbstrSQLState, LONG* plNativeError) = 0;
};

// The server's fields of one message. The three strings point into one
// strings buffer returned beside it; both are task memory.
struct SSERRORINFO {
    LPOLESTR pwszMessage;
    LPOLESTR pwszServer;
    LPOLESTR pwszProcedure;
    LONG lNative;
    BYTE bState;
    BYTE bClass;
    WORD wLineNumber;
};

class ISQLServerErrorInfo : public IUnknown {
public:
    static constexpr IID Iid = IID_ISQLServerErrorInfo;
    // S_OK with both outputs, or S_OK with both null when the record has no
    // server fields.
    virtual HRESULT GetErrorInfo(SSERRORINFO** ppErrorInfo, OLECHAR** ppStringsBuffer) = 0;
};

// The thread's error object: GetErrorInfo hands it over (S_FALSE and null
// when there is none) and empties the slot; SetErrorInfo replaces it (null
// clears it). The reserved argument must be 0.
HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);

// One message as the provider reports it.
struct TErrorRecordData {
    HRESULT Result = E_FAIL;
    IID InterfaceId = IID_NULL;  // the interface whose call failed
    String Description;
    String Source;
    std::vector<String> Parameters;
    String SqlState;  // five characters, or empty
    // Server fields; a record without them has no ISQLServerErrorInfo data.
    bool HasServerInfo = false;
    LONG NativeError = 0;
    BYTE State = 0;
    BYTE Class = 0;
    WORD LineNumber = 0;
    String Server;
    String Procedure;
};

// Builds an error object from records and installs it on the calling
// thread. The object's own description is the first record's; its source
// and GUID are those given here. Returns hr so a provider can write
// `return ReportError(hr, ...)`.
HRESULT ReportError(HRESULT hr, const std::vector<TErrorRecordData>& records, const String& source = u"",
                    const GUID& guid = IID_NULL);
// Makes the error object without installing it.
ComPtr<IErrorInfo> CreateErrorObject(const std::vector<TErrorRecordData>& records, const String& source = u"",
                                     const GUID& guid = IID_NULL);
