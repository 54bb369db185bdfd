// Between the provider's type codes and the record store's internal types,
// parameter directions, isolation levels and provider names, and the small
// shared operations of the OLE DB unit. Several rules depend on the server
// being SQL Server Compact (major version 3 or 4), which lacks some of SQL
// Server's types and binds others differently.
#include "sqlserver/OLEDBAccess.h"

#include "windows/Loader.h"

#include "rtl/Guid.h"
#include "rtl/StrUtils.h"

#include <atomic>
#include <mutex>

DBTYPE GetOLEDBType(Word DataType, Word SubDataType, Integer ServerMajorVersion)
{
    const bool compact = IsCompactVersion(ServerMajorVersion);
    switch (DataType) {
    case dtUnknown:
    case dtVariant:
        return DBTYPE_VARIANT;
    case dtAStr:
    case dtExtAStr:
        return DBTYPE_STR;
    case dtInt8:
        return compact ? DBTYPE_UI1 : DBTYPE_I1;
    case dtInt16:
        return DBTYPE_I2;
    case dtInt32:
        return DBTYPE_I4;
    case dtFloat:
        // Compact binds decimals read as DB_NUMERIC (sub-type 102) that way.
        return compact && SubDataType == 102 ? DBTYPE_NUMERIC : DBTYPE_R8;
    case dtFMTBCD:
    case dtExtended:
        return DBTYPE_NUMERIC;
    case dtDate:
    case dtTime:
        return DBTYPE_DATE;
    case dtDateTime:
    case dtSQLTimeStamp:
        return compact ? DBTYPE_DBTIMESTAMP : DBTYPE_DATE;
    case dtUInt16:
        return compact ? DBTYPE_UI2 : DBTYPE_I2;
    case dtBool:
        return DBTYPE_BOOL;
    case dtInt64:
        return DBTYPE_I8;
    case dtCurrency:
        return compact ? DBTYPE_CY : DBTYPE_R8;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtXML:
        return DBTYPE_IUNKNOWN;
    case dtTable:
        return DBTYPE_TABLE;
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
        return DBTYPE_BYTES;
    case dtUInt32:
        return DBTYPE_UI4;
    case dtWStr:
    case dtExtWStr:
        return DBTYPE_WSTR;
    case dtBCD:
        return compact ? DBTYPE_NUMERIC : DBTYPE_CY;
    case dtGuid:
        return DBTYPE_GUID;
    case dtSingle:
        return DBTYPE_R4;
    case dtUInt8:
        return DBTYPE_UI1;
    case dtUInt64:
        return DBTYPE_UI8;
    default:
        return SubDataType;
    }
}

bool GetInternalType(DBTYPE DBType, bool IsLong, bool IsFixed, Integer ServerMajorVersion, Word& DataType,
                     bool WideMemos, bool WideStrings, Integer Scale, Integer Precision, bool SensibleBCDMapping,
                     bool EnableFMTBCD, bool EnableBCD)
{
    const bool compact = IsCompactVersion(ServerMajorVersion);
    switch (DBType) {
    case DBTYPE_I2:
        DataType = dtInt16;
        break;
    case DBTYPE_I4:
        DataType = dtInt32;
        break;
    case DBTYPE_R4:
        DataType = dtSingle;
        break;
    case DBTYPE_R8:
        DataType = dtFloat;
        break;
    case DBTYPE_CY:
        DataType = dtCurrency;
        break;
    case DBTYPE_DATE:
    case DBTYPE_DBTIMESTAMP:
    case DBTYPE_DBTIMESTAMPOFFSET:
        DataType = dtDateTime;
        break;
    case DBTYPE_BOOL:
        DataType = dtBool;
        break;
    case DBTYPE_VARIANT:
        DataType = dtVariant;
        break;
    case DBTYPE_UI1:
        DataType = dtUInt8;
        break;
    case DBTYPE_UI2:
        DataType = compact ? dtUInt16 : dtInt32;
        break;
    case DBTYPE_UI4:
        DataType = compact ? dtUInt32 : dtInt32;
        break;
    case DBTYPE_I8:
        DataType = dtInt64;
        break;
    case DBTYPE_UI8:
        DataType = dtUInt64;
        break;
    case DBTYPE_GUID:
        DataType = dtGuid;
        break;
    case DBTYPE_BYTES:
        DataType = IsLong ? dtBlob : IsFixed ? dtBytes : dtVarBytes;
        break;
    case DBTYPE_STR:
        DataType = IsLong ? dtMemo : dtAStr;
        break;
    case DBTYPE_WSTR:
        if (IsLong)
            DataType = WideMemos && WideStrings ? dtWideMemo : dtMemo;
        else
            DataType = WideStrings ? dtWStr : dtAStr;
        break;
    case DBTYPE_NUMERIC:
        // A currency-sized decimal fits the scaled-integer BCD exactly.
        if (SensibleBCDMapping && EnableBCD && Precision <= 15 && Scale <= 4)
            DataType = dtBCD;
        else if (EnableFMTBCD)
            DataType = dtFMTBCD;
        else if (EnableBCD && !SensibleBCDMapping)
            DataType = dtBCD;
        else
            DataType = dtFloat;
        break;
    case DBTYPE_UDT:
        DataType = dtBlob;
        break;
    case DBTYPE_DBDATE:
        DataType = dtDate;
        break;
    case DBTYPE_DBTIME2:
        DataType = dtTime;
        break;
    case DBTYPE_XML:
        DataType = dtXML;
        break;
    case DBTYPE_TABLE:
        DataType = dtTable;
        break;
    default:
        return false;
    }
    return true;
}

DBPARAMIO GetParamIO(TParamDirection Direction)
{
    switch (Direction) {
    case pdInputOutput:
        return DBPARAMIO_INPUT | DBPARAMIO_OUTPUT;
    case pdOutput:
    case pdResult:
        return DBPARAMIO_OUTPUT;
    default:
        return DBPARAMIO_INPUT;
    }
}

TParamDirection GetParamDirection(WORD ParamType)
{
    switch (ParamType) {
    case DBPARAMTYPE_INPUT:
        return pdInput;
    case DBPARAMTYPE_INPUTOUTPUT:
        return pdInputOutput;
    case DBPARAMTYPE_OUTPUT:
        return pdOutput;
    case DBPARAMTYPE_RETURNVALUE:
        return pdResult;
    default:
        return pdUnknown;
    }
}

namespace {
constexpr const Char* SQLOLEDBName = u"SQLOLEDB.1";
constexpr const Char* NativeClientName = u"SQLNCLI.1";
constexpr const Char* NativeClient10Name = u"SQLNCLI10.1";
constexpr const Char* NativeClient11Name = u"SQLNCLI11.1";
constexpr const Char* Compact30Name = u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.0";
constexpr const Char* Compact35Name = u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.5";
constexpr const Char* Compact40Name = u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.4.0";
} // namespace

String GetProviderName(TOLEDBProvider Provider, TCompactVersion CompactVersion,
                       TNativeClientVersion NativeClientVersion)
{
    switch (Provider) {
    case prAuto:
    case prSQL:
        return SQLOLEDBName;
    case prNativeClient:
        switch (NativeClientVersion) {
        case ncAuto:
        case nc2005:
            return NativeClientName;
        case nc2008:
            return NativeClient10Name;
        case nc2012:
            return NativeClient11Name;
        }
        return String();
    case prCompact:
        switch (CompactVersion) {
        case cv30:
            return Compact30Name;
        case cv35:
            return Compact35Name;
        case cvAuto:
        case cv40:
            return Compact40Name;
        }
        return String();
    }
    return String();
}

TOLEDBProvider GetProvider(const String& Name)
{
    const String n = UpperCase(Name);
    if (n == SQLOLEDBName)
        return prSQL;
    if (n == NativeClientName || n == NativeClient10Name || n == NativeClient11Name)
        return prNativeClient;
    if (n == Compact30Name || n == Compact35Name || n == Compact40Name)
        return prCompact;
    return prAuto;
}

TCompactVersion GetCompactVersion(const String& Name)
{
    const String n = UpperCase(Name);
    if (n == Compact30Name)
        return cv30;
    if (n == Compact35Name)
        return cv35;
    if (n == Compact40Name)
        return cv40;
    return cvAuto;
}

TNativeClientVersion GetNativeClientVersion(const String& Name, TNativeClientVersion Current)
{
    const String n = UpperCase(Name);
    if (n == NativeClient11Name)
        return nc2012;
    if (n == NativeClient10Name)
        return nc2008;
    return Current == nc2005 ? nc2005 : ncAuto;
}

bool IsNativeClient(const GUID& ProviderId)
{
    const String id = GUIDToString(ProviderId);
    return id == GUIDToString(CLSID_SQLNCLI) || id == GUIDToString(CLSID_SQLNCLI10) ||
           id == GUIDToString(CLSID_SQLNCLI11);
}

bool IsCompactVersion(Integer MajorVersion)
{
    return MajorVersion == 3 || MajorVersion == 4;
}

ISOLEVEL GetIsolationLevel(TCRIsolationLevel Value)
{
    switch (Value) {
    case ilReadCommitted:
        return ISOLATIONLEVEL_READCOMMITTED;
    case ilReadUnCommitted:
        return ISOLATIONLEVEL_READUNCOMMITTED;
    case ilRepeatableRead:
        return ISOLATIONLEVEL_REPEATABLEREAD;
    case ilIsolated:
        return ISOLATIONLEVEL_SERIALIZABLE;
    case ilSnapshot:
        return ISOLATIONLEVEL_SNAPSHOT;
    default:
        throw Exception(u"Unsupported transaction isolation level");
    }
}

void CheckQueryInterface(IUnknown* Object, REFIID IID, void** Interface)
{
    *Interface = nullptr;
    if (Object == nullptr || Object->QueryInterface(IID, Interface) != S_OK || *Interface == nullptr)
        RaiseQueryInterfaceFailed();
}

void FreeCoMem(void* P)
{
    if (P == nullptr)
        return;
    // The task allocator, asked for once and kept for the process.
    static IMalloc* const malloc = [] {
        IMalloc* m = nullptr;
        CoGetMalloc(1, &m);
        return m;
    }();
    if (malloc)
        malloc->Free(P);
    else
        CoTaskMemFree(P);
}

VARIANT BoolToVariant(bool Value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = Value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

void GetFullObjectName(const String& Catalog, const String& Schema, const String& Name, String& Result,
                       const String& CurrentCatalog)
{
    const TOLEDBSQLInfo& info = OLEDBSQLInfo();
    if (!Catalog.empty() && !SameText(Catalog, CurrentCatalog))
        Result = info.QuoteIfNeed(Catalog) + u"." + info.QuoteIfNeed(Schema) + u"." + info.QuoteIfNeed(Name);
    else if (!Schema.empty())
        Result = info.QuoteIfNeed(Schema) + u"." + info.QuoteIfNeed(Name);
    else
        Result = info.QuoteIfNeed(Name);
}

String RemoveParamPrefix(const String& Name)
{
    if (!Name.empty() && Name[0] == u'@')
        return Name.substr(1, 1000);
    return Name;
}

// ---------------------------------------------------------------------------
// The native-client library

namespace {

void* FilestreamNotInstalled(const Char*, Integer, Integer, const void*, std::size_t, Int64*)
{
    throw Exception(u"Required provider is not installed");
}

std::atomic<TOpenSqlFilestream> OpenSqlFilestreamEntry{&FilestreamNotInstalled};

} // namespace

TOpenSqlFilestream GetOpenSqlFilestream()
{
    return OpenSqlFilestreamEntry.load();
}

void LoadNativeClientLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept loaded for the life of the process: the entry points into it.
        HMODULE module = LoadLibrary(u"sqlncli11.dll");
        if (module == nullptr)
            module = LoadLibrary(u"sqlncli10.dll");
        if (module == nullptr)
            return;
        FARPROC entry = GetProcAddress(module, "OpenSqlFilestream");
        OpenSqlFilestreamEntry.store(entry ? reinterpret_cast<TOpenSqlFilestream>(entry) : &FilestreamNotInstalled);
    });
}
