// Values of SQL Server CLR user-defined types. Such a column arrives as the
// serialized bytes of the value; to let the application call the type's
// members, the column's field descriptor owns a dispatcher, a late-bound
// object that forwards member look-ups and calls to the .NET proxy that
// holds the deserialized value (oledb/UDTProxy.h). The UDT field loads the
// column's bytes into the proxy and exposes the dispatcher.
//
// The proxy is made on first use; when its class is not registered the
// dispatcher registers it under HKEY_CLASSES_ROOT and tries once more.
#pragma once

#include "sqlserver/OLEDBAccess.h"

#include "oledb/Dispatch.h"
#include "oledb/UDTProxy.h"

#include <functional>
#include <memory>

// A failure the proxy reported with its exception records: the outermost
// record's texts, and the record it wraps as the inner error.
class EMSUDTError : public Exception {
public:
    // Copies the chain from Data inward; Data stays the caller's.
    explicit EMSUDTError(const TExceptionData* Data);
    String ClassName() const override { return u"EMSUDTError"; }

    HRESULT GetHResult() const { return FHResult; }
    const String& GetHelpLink() const { return FHelpLink; }
    // nullptr for the innermost error.
    const EMSUDTError* GetInnerException() const { return FInnerException.get(); }
    const String& GetMessageWide() const { return FMessageWide; }
    const String& GetSource() const { return FSource; }
    const String& GetStackTrace() const { return FStackTrace; }

private:
    HRESULT FHResult;
    String FHelpLink;
    // Shared so that the exception stays copyable, as throwing needs.
    std::shared_ptr<const EMSUDTError> FInnerException;
    String FMessageWide;
    String FSource;
    String FStackTrace;
};

// Frees a chain of exception records, each text and each record.
void FreeExceptionData(TExceptionData* Data);

// Raises for a failed proxy call: EMSUDTError from the chain when there is
// one (the chain is freed), else the OLE error of the code. Success passes.
void CheckUDTProxy(HRESULT Result, TExceptionData* Error);

// Writes the proxy's class registration under HKEY_CLASSES_ROOT; a key that
// cannot be opened is skipped.
void RegisterUDTProxy();

// The proxy's assembly name as the registration writes it.
extern const Char* const UDTProxyAssemblyName;

// The dispatcher of one UDT column. The descriptor holds it through the
// TUDTDispatcher base; callers that bind late take its IDispatch.
class TMSUDTDispatcher final : public TUDTDispatcher, public TComObject<IDispatch> {
public:
    // The dispatcher with one reference taken, which the returned owner
    // drops when the descriptor lets it go.
    static std::shared_ptr<TMSUDTDispatcher> Create();

    // Makes the proxy when none is held and answers it.
    IUDTProxy* InitUDTProxy();
    void ReleaseUDTProxy() override;
    IUDTProxy* GetUDTProxy() const { return FUDTProxy.Get(); }

    // Called after each member call that succeeded (the UDT field writes the
    // changed value back).
    const std::function<void()>& GetAfterInvoke() const { return FAfterInvoke; }
    void SetAfterInvoke(std::function<void()> Value) { FAfterInvoke = std::move(Value); }

    IDispatch* GetDispatch() { return this; }

    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

private:
    TMSUDTDispatcher() = default;
    ~TMSUDTDispatcher() override = default;

    ComPtr<IUDTProxy> FUDTProxy;
    std::function<void()> FAfterInvoke;
};

// A dispatch interface as a variant holds it (varDispatch): one reference
// for as long as a copy of the variant lives.
class TDispatchRef final : public IInterface {
public:
    explicit TDispatchRef(IDispatch* Dispatch) : FDispatch(Dispatch)
    {
        if (FDispatch)
            FDispatch->AddRef();
    }
    ~TDispatchRef() override
    {
        if (FDispatch)
            FDispatch->Release();
    }
    TDispatchRef(const TDispatchRef&) = delete;
    TDispatchRef& operator=(const TDispatchRef&) = delete;
    IDispatch* GetDispatch() const { return FDispatch; }

private:
    IDispatch* FDispatch;
};

// Gives a described column of a CLR type its dispatcher: only a column with
// both a type name and an assembly type name gets one.
void DescribeUDTField(TOLEDBFieldDesc* Field);
