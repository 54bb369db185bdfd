// The distributed transaction coordinator as the framework sees it: its
// transaction and dispenser interfaces, its isolation levels, and the
// loader of the library that gives the dispenser. The library is loaded on
// first use, once per process, under a lock; until then the entry point
// holds a stub that raises "Function is not linked".
#pragma once

#include "oledb/Com.h"

#include "rtl/Exceptions.h"
#include "rtl/RtlTypes.h"

// The coordinator's published transaction interface.
struct BOID {
    BYTE rgb[16];
};
struct XACTTRANSINFO {
    BOID uow;
    LONG isoLevel;
    ULONG isoFlags;
    DWORD grfTCSupported;
    DWORD grfRMSupported;
    DWORD grfTCSupportedRetaining;
    DWORD grfRMSupportedRetaining;
};

class ICRTransactionSC : public IUnknown {
public:
    static constexpr IID Iid = GuidFromText("0FB15084-AF41-11CE-BD2B-204C4F4F5020");
    virtual HRESULT Commit(BOOL fRetaining, DWORD grfTC, DWORD grfRM) = 0;
    virtual HRESULT Abort(BOID* pboidReason, BOOL fRetaining, BOOL fAsync) = 0;
    virtual HRESULT GetTransactionInfo(XACTTRANSINFO* pinfo) = 0;

protected:
    ~ICRTransactionSC() = default;
};

class ICRTransactionDispenserSC : public IUnknown {
public:
    static constexpr IID Iid = GuidFromText("3A6AD9E1-23B9-11CF-AD60-00AA00A74CCD");
    virtual HRESULT GetOptionsObject(IUnknown** ppOptions) = 0;
    virtual HRESULT BeginTransaction(IUnknown* punkOuter, LONG isoLevel, ULONG isoFlags, IUnknown* pOptions,
                                     ICRTransactionSC** ppTransaction) = 0;

protected:
    ~ICRTransactionDispenserSC() = default;
};

// The coordinator's ISOLATIONLEVEL values.
constexpr LONG ISOLATIONLEVEL_READUNCOMMITTED = 0x100;
constexpr LONG ISOLATIONLEVEL_READCOMMITTED = 0x1000;
constexpr LONG ISOLATIONLEVEL_REPEATABLEREAD = 0x10000;
constexpr LONG ISOLATIONLEVEL_SERIALIZABLE = 0x100000;

// A failed call of a component-object interface.
class EOleSysError : public Exception {
public:
    EOleSysError(const String& Msg, HRESULT ErrorCode) : Exception(Msg), FErrorCode(ErrorCode) {}
    String ClassName() const override { return u"EOleSysError"; }
    HRESULT GetErrorCode() const { return FErrorCode; }

private:
    HRESULT FErrorCode;
};

// Raises EOleSysError for a failure code; success codes pass.
void OleCheck(HRESULT Result);

constexpr const Char* MTSLibraryName = u"xolehlp.dll";

using TDtcGetTransactionManagerEx = HRESULT (*)(const char* i_pszHost, const char* i_pszTmName, REFIID i_riid,
                                                DWORD i_grfOptions, void* i_pvConfigParams, void** o_ppvObject);

// The coordinator's entry point: the stub until LoadMTSLibrary succeeds.
extern TDtcGetTransactionManagerEx DtcGetTransactionManagerEx;

// Loads the library once per process; Exception "Can not find xolehlp.dll"
// when it is absent.
void LoadMTSLibrary();
// Frees the library and puts the stub back (the process's shut-down step;
// a later LoadMTSLibrary loads it again).
void UnloadMTSLibrary();
