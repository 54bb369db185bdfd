// The interface of the .NET proxy that holds one value of a SQL Server CLR
// user-defined type: it loads the assembly type, takes and gives back the
// serialized bytes and calls the type's members. The proxy itself is a COM
// server outside this system; only this interface and its class id bind it.
//
// Every call answers an HRESULT. A failed call may also hand back a chain
// of exception records (outermost first) in local-heap memory that the
// caller owns and frees, texts and records, with LocalFree.
#pragma once

#include "oledb/Com.h"

struct TExceptionData {
    std::int32_t HResult;
    Char* HelpLink;
    TExceptionData* InnerException;
    Char* Message;
    Char* Source;
    Char* StackTrace;
};

inline constexpr CLSID CLSID_UDTProxy = GuidFromText("67B585B0-589C-3168-AD3F-FCA62F2CD42E");
inline constexpr IID IID_IUDTProxy = GuidFromText("EBCB57AF-15D4-4A0B-A52F-F07871422D5C");

class IUDTProxy : public IUnknown {
public:
    static constexpr IID Iid = IID_IUDTProxy;
    virtual HRESULT LoadType(BSTR AssemblyTypeName, TExceptionData** Error) = 0;
    // Value is a VT_UI1 array of the serialized bytes, or nullptr for a null
    // instance.
    virtual HRESULT SetValue(SAFEARRAY* Value, TExceptionData** Error) = 0;
    virtual HRESULT GetValue(SAFEARRAY** Value, TExceptionData** Error) = 0;
    virtual HRESULT IsMember(BSTR Name, VARIANT_BOOL* Result, TExceptionData** Error) = 0;
    // Args is a VT_VARIANT array in source order; Result a VT_VARIANT array
    // whose element 0 is the member's result.
    virtual HRESULT Invoke(WORD Flags, SAFEARRAY* Args, SAFEARRAY** Result, TExceptionData** Error) = 0;

protected:
    ~IUDTProxy() = default;
};
