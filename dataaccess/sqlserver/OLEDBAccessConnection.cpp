// The OLE DB connection: choosing and instantiating the provider, the
// initialization property sets, the one session, what the data source says
// about itself, and the few statements the connection runs by itself
// (quoted identifiers, lock time-out, the validity probe, the ping). The
// session's one idle provider command, which direct executions without
// parameters share, goes whenever the session does.
//
// Every provider answer goes through Check (OLEDBAccessErrors.cpp). A
// failed connect releases whatever provider objects it made, so the next
// attempt starts from nothing.
#include "sqlserver/OLEDBAccess.h"

#include "sqlserver/OLEDBAccessRecordSet.h"

#include "windows/Desktop.h"

#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <cassert>
#include <cstring>
#include <fstream>
#include <utility>

namespace {

// Compact's own property sets and the ids used from them.
constexpr GUID DBPROPSET_SSCE_DBINIT = GuidFromText("2B9AB5BA-4F6C-4DDD-BF18-24DD4BD41848");
constexpr GUID DBPROPSET_SSCE_SESSION = GuidFromText("22FE7D33-5E5C-4A45-B723-8BED2374A06B");
enum : DBPROPID {
    SSCE_MAXBUFFERSIZE = 506,
    SSCE_DBPASSWORD = 507,
    SSCE_ENCRYPTDATABASE = 508,
    SSCE_DEFAULTLOCKESCALATION = 509,
    SSCE_TEMPFILEDIRECTORY = 510,
    SSCE_DEFAULTLOCKTIMEOUT = 511,
    SSCE_TRANSACTIONCOMMITMODE = 512,
    SSCE_LOCKTIMEOUT = 513,
    SSCE_AUTOSHRINKTHRESHOLD = 514,
    SSCE_FLUSHINTERVAL = 518,
    SSCE_MAXDATABASESIZE = 523,
    SSCE_LOCKESCALATION = 524,
    SSCE_TEMPFILEMAXSIZE = 526,
};

// The version stamps a Compact database file carries at byte 16.
constexpr Cardinal CompactStamp30 = 3004180;
constexpr Cardinal CompactStamp35 = 3505053;
constexpr Cardinal CompactStamp40 = 4000000;

// The integer before the first "." of a version text; 0 when none.
Integer PrimaryVersion(const String& Version)
{
    const std::size_t dot = Version.find(u'.');
    return StrToIntDef(Trim(Version.substr(0, dot)), 0);
}

String VariantText(const Variant& V)
{
    return V.IsEmpty() || V.IsNull() ? String() : V.AsString();
}

// Raises the error of a failed property set with Text appended.
template <class F>
void WithAppendedError(const String& Text, F&& SetSet)
{
    try {
        SetSet();
    } catch (Exception& E) {
        AppendErrorMessage(E, Text);
        throw;
    }
}

}  // namespace

namespace {

// The locale id a Compact database gets unless told otherwise; this
// platform keeps one locale for the system and its user.
Cardinal SystemLocaleId() { return GetUserDefaultLCID(); }

}  // namespace

TOLEDBConnection::TOLEDBConnection() : FLocaleIdentifier(SystemLocaleId()) {}

TOLEDBConnection::~TOLEDBConnection()
{
    try {
        Disconnect();
    } catch (const Exception&) {
        // Nothing may leave a destructor; the provider objects are gone
        // either way.
    }
    FColumnsMetaInfo.reset();
    FCommand.reset();
}

bool TOLEDBConnection::IsCompact() const
{
    return FProvider == prCompact || IsCompactVersion(FDBMSPrimaryVer);
}

const TCRCommandClass* TOLEDBConnection::GetCommandClass() const { return TOLEDBCommand::ClassType(); }

TCRRecordSetClass TOLEDBConnection::GetRecordSetClass() const
{
    return RecordSetClassOf<TOLEDBRecordSet>();
}

TCRTransactionClass TOLEDBConnection::GetTransactionClass() const { return TransactionClassOf<TOLEDBTransaction>(); }

// ---------------------------------------------------------------------------
// Choosing the provider

String TOLEDBConnection::DataSourceText(const String& Server, Integer Port)
{
    const Integer port = Port == 0 ? 1433 : Port;
    if (Server.empty())
        return port == 1433 ? String(u"(local)") : u"(local)," + IntToStr(port);
    if (port != 1433 && Server.find(u',') == String::npos)
        return Server + u"," + IntToStr(port);
    return Server;
}

TCompactVersion TOLEDBConnection::DetectCompactVersion(const String& FileName)
{
    std::ifstream file(StringToUTF8(FileName), std::ios::binary);
    if (!file)
        return cvAuto;
    unsigned char stamp[4];
    file.seekg(16);
    if (!file.read(reinterpret_cast<char*>(stamp), 4))
        return cvAuto;
    const Cardinal value = Cardinal(stamp[0]) | Cardinal(stamp[1]) << 8 | Cardinal(stamp[2]) << 16 |
                           Cardinal(stamp[3]) << 24;
    switch (value) {
    case CompactStamp30:
        return cv30;
    case CompactStamp35:
        return cv35;
    case CompactStamp40:
        return cv40;
    default:
        return cvAuto;
    }
}

std::vector<CLSID> TOLEDBConnection::ProviderClassIds()
{
    switch (FProvider) {
    case prAuto:
        return {CLSID_SQLNCLI11, CLSID_SQLNCLI10, CLSID_SQLNCLI, CLSID_SQLOLEDB};
    case prSQL:
        return {CLSID_SQLOLEDB};
    case prNativeClient:
        switch (FNativeClientVersion) {
        case nc2005:
            return {CLSID_SQLNCLI};
        case nc2008:
            return {CLSID_SQLNCLI10};
        case nc2012:
            return {CLSID_SQLNCLI11};
        default:
            return {CLSID_SQLNCLI11, CLSID_SQLNCLI10, CLSID_SQLNCLI};
        }
    case prCompact: {
        TCompactVersion version = FCompactVersion;
        const TCompactVersion known = DetectCompactVersion(FDatabase);
        if (known != cvAuto) {
            if (version != cvAuto && version != known)
                throw Exception(
                    u"The database file cannot be open with the current version of SQL Server Compact Edition");
            version = known;
        }
        switch (version) {
        case cv30:
            return {CLSID_SQLSERVERCE_3_0};
        case cv35:
            return {CLSID_SQLSERVERCE_3_5};
        case cv40:
            return {CLSID_SQLSERVERCE_4_0};
        default:
            return {CLSID_SQLSERVERCE_4_0, CLSID_SQLSERVERCE_3_5, CLSID_SQLSERVERCE_3_0};
        }
    }
    }
    throw Exception(u"Wrong provider name");
}

void TOLEDBConnection::CreateProvider()
{
    const std::vector<CLSID> ids = ProviderClassIds();
    HRESULT hr = REGDB_E_CLASSNOTREG;
    for (const CLSID& id : ids) {
        hr = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize, FIDBInitialize.PutVoid());
        if (hr != REGDB_E_CLASSNOTREG) {
            FProviderId = id;
            break;
        }
    }
    if (hr == REGDB_E_CLASSNOTREG)
        throw Exception(u"Required provider is not installed");
    Check(hr, FComponent);
}

// ---------------------------------------------------------------------------
// Initialization and session properties

void TOLEDBConnection::SetInitProperties()
{
    {
        TOLEDBPropertiesSet set(this, DBPROPSET_DBINIT);
        set.AddPropStr(DBPROP_INIT_DATASOURCE, DataSourceText(FServer, FPort), false);
        set.AddPropStr(DBPROP_INIT_CATALOG, FDatabase, false);
        set.AddPropInt(DBPROP_INIT_TIMEOUT, FConnectionTimeout);
        if (FAuthentication == auWindows) {
            set.AddPropStr(DBPROP_AUTH_INTEGRATED, String(), false);
        } else if (!FUsername.empty() || !FPassword.empty()) {
            set.AddPropStr(DBPROP_AUTH_USERID, FUsername, false);
            set.AddPropStr(DBPROP_AUTH_PASSWORD, FPassword, false);
        } else {
            set.AddPropStr(DBPROP_AUTH_USERID, u"sa", false);
        }
        if (FPersistSecurityInfo)
            set.AddPropBool(DBPROP_AUTH_PERSIST_SENSITIVE_AUTHINFO, true, false);
        set.AddPropSmallInt(DBPROP_INIT_PROMPT, DBPROMPT_NOPROMPT);
        set.AddPropInt(DBPROP_INIT_HWND, 0);
        set.SetProperties(FIDBProperties.Get());
    }
    {
        TOLEDBPropertiesSet set(this, DBPROPSET_SQLSERVERDBINIT);
        if (!FWorkstationID.empty())
            set.AddPropStr(SSPROP_INIT_WSID, FWorkstationID, false);
        set.AddPropStr(SSPROP_INIT_APPNAME,
                       FApplicationName.empty() ? ExtractFileName(ParamStr(0)) : FApplicationName, false);
        if (!FLanguage.empty())
            set.AddPropStr(SSPROP_INIT_CURRENTLANGUAGE, FLanguage, true);
        set.AddPropBool(SSPROP_INIT_AUTOTRANSLATE, FAutoTranslate, true);
        if (IsNativeClient(FProviderId)) {
            if (FMultipleActiveResultSets)
                set.AddPropBool(SSPROP_INIT_MARSCONNECTION, true, false);
            if (FTrustServerCertificate)
                set.AddPropBool(SSPROP_INIT_TRUST_SERVER_CERTIFICATE, true, false);
            if (!FOldPassword.empty())
                set.AddPropStr(SSPROP_AUTH_OLD_PASSWORD, FOldPassword, false);
            set.AddPropStr(SSPROP_INIT_APPLICATIONINTENT,
                           FApplicationIntent == aiReadOnly ? u"ReadOnly" : u"ReadWrite", false);
        } else if (!FOldPassword.empty()) {
            throw Exception(u"Provider must be SQL Native Client for changing password");
        }
        if (!FInitialFileName.empty())
            set.AddPropStr(SSPROP_INIT_FILENAME, FInitialFileName, false);
        if (!FFailoverPartner.empty())
            set.AddPropStr(SSPROP_INIT_FAILOVERPARTNER, FFailoverPartner, false);
        set.SetProperties(FIDBProperties.Get());
    }
    if (FEncrypt) {
        WithAppendedError(u"Wrong Encrypt value", [&] {
            TOLEDBPropertiesSet set(this, DBPROPSET_SQLSERVERDBINIT);
            set.AddPropBool(SSPROP_INIT_ENCRYPT, true, false);
            set.SetProperties(FIDBProperties.Get());
        });
    }
    if (!FNetworkLibrary.empty()) {
        WithAppendedError(u"Wrong NetworkLibrary value", [&] {
            TOLEDBPropertiesSet set(this, DBPROPSET_SQLSERVERDBINIT);
            set.AddPropStr(SSPROP_INIT_NETWORKLIBRARY, FNetworkLibrary, true);
            set.SetProperties(FIDBProperties.Get());
        });
    }
    WithAppendedError(u"Wrong PacketSize value", [&] {
        TOLEDBPropertiesSet set(this, DBPROPSET_SQLSERVERDBINIT);
        set.AddPropInt(SSPROP_INIT_PACKETSIZE, FPacketSize);
        set.SetProperties(FIDBProperties.Get());
    });
}

void TOLEDBConnection::SetCompactInitProperties()
{
    WithAppendedError(u"Wrong Database file", [&] {
        TOLEDBPropertiesSet set(this, DBPROPSET_DBINIT);
        set.AddPropStr(DBPROP_INIT_DATASOURCE, FDatabase, true);
        switch (FInitMode) {
        case imReadOnly:
            set.AddPropInt(DBPROP_INIT_MODE, DB_MODE_READ);
            break;
        case imExclusive:
            set.AddPropInt(DBPROP_INIT_MODE, DB_MODE_SHARE_EXCLUSIVE);
            break;
        case imShareRead:
            set.AddPropInt(DBPROP_INIT_MODE, DB_MODE_SHARE_DENY_WRITE);
            break;
        case imReadWrite:
            break;
        }
        if (FLocaleIdentifier != SystemLocaleId())
            set.AddPropUInt(DBPROP_INIT_LCID, FLocaleIdentifier);
        set.SetProperties(FIDBProperties.Get());
    });

    TOLEDBPropertiesSet set(this, DBPROPSET_SSCE_DBINIT);
    if (!FPassword.empty())
        set.AddPropStr(SSCE_DBPASSWORD, FPassword, false);
    if (FMaxDatabaseSize != 128)
        set.AddPropInt(SSCE_MAXDATABASESIZE, FMaxDatabaseSize);
    if (FMaxBufferSize != 640)
        set.AddPropInt(SSCE_MAXBUFFERSIZE, FMaxBufferSize);
    if (!FTempFileDirectory.empty())
        set.AddPropStr(SSCE_TEMPFILEDIRECTORY, FTempFileDirectory, false);
    if (FTempFileMaxSize != 128)
        set.AddPropInt(SSCE_TEMPFILEMAXSIZE, FTempFileMaxSize);
    if (FDefaultLockEscalation != 100)
        set.AddPropInt(SSCE_DEFAULTLOCKESCALATION, FDefaultLockEscalation);
    if (FDefaultLockTimeout != 2000)
        set.AddPropInt(SSCE_DEFAULTLOCKTIMEOUT, FDefaultLockTimeout);
    if (FAutoShrinkThreshold != 60)
        set.AddPropInt(SSCE_AUTOSHRINKTHRESHOLD, FAutoShrinkThreshold);
    if (FFlushInterval != 10)
        set.AddPropInt(SSCE_FLUSHINTERVAL, FFlushInterval);
    if (set.GetPropCount() > 0)
        set.SetProperties(FIDBProperties.Get());
}

void TOLEDBConnection::SetSessionProperties()
{
    if (FProvider == prCompact) {
        TOLEDBPropertiesSet set(this, DBPROPSET_SSCE_SESSION);
        if (FLockTimeout != 2000)
            set.AddPropInt(SSCE_LOCKTIMEOUT, FLockTimeout);
        if (FLockEscalation != 100)
            set.AddPropInt(SSCE_LOCKESCALATION, FLockEscalation);
        set.AddPropInt(SSCE_TRANSACTIONCOMMITMODE, FTransactionCommitMode == cmSynchCommit ? 1 : 0);
        set.SetProperties(FISessionProperties.Get());
        return;
    }
    Variant level;
    GetInternalTransaction()->GetProp(propIsolationLevel, level);
    const TCRIsolationLevel isolation =
        level.IsEmpty() ? ilReadCommitted : static_cast<TCRIsolationLevel>(level.AsInteger());
    TOLEDBPropertiesSet set(this, DBPROPSET_SESSION);
    set.AddPropInt(DBPROP_SESS_AUTOCOMMITISOLEVELS, GetIsolationLevel(isolation));
    set.SetProperties(FISessionProperties.Get());
}

void TOLEDBConnection::GetConnectionProperties()
{
    const bool compact = FProvider == prCompact;
    if (FDatabase.empty() && !compact) {
        TOLEDBPropertiesGet get(this, DBPROPSET_DATASOURCE);
        get.AddPropId(DBPROP_CURRENTCATALOG);
        std::vector<Variant> values;
        get.GetProperties(FIDBProperties.Get(), values);
        if (!values.empty())
            FDatabase = VariantText(values[0]);
    }
    TOLEDBPropertiesGet get(this, DBPROPSET_DATASOURCEINFO);
    get.AddPropId(DBPROP_DBMSNAME);
    get.AddPropId(DBPROP_DBMSVER);
    get.AddPropId(DBPROP_PROVIDERFRIENDLYNAME);
    get.AddPropId(DBPROP_PROVIDERVER);
    if (compact)
        get.AddPropId(DBPROP_PROVIDERFILENAME);
    std::vector<Variant> values;
    get.GetProperties(FIDBProperties.Get(), values);
    values.resize(5);
    FDBMSName = VariantText(values[0]);
    FDBMSVer = VariantText(values[1]);
    FDBMSPrimaryVer = PrimaryVersion(FDBMSVer);
    FProviderFriendlyName = VariantText(values[2]);
    FProviderVer = VariantText(values[3]);
    FProviderPrimaryVer = PrimaryVersion(FProviderVer);
    if (compact) {
        if (FProviderFriendlyName.empty()) {
            String fileName = VariantText(values[4]);
            const String lower = LowerCase(fileName);
            if (lower.find(u".dll") != String::npos && lower.size() >= 4 &&
                lower.compare(lower.size() - 4, 4, u".dll") == 0)
                fileName.resize(fileName.size() - 4);
            FProviderFriendlyName = fileName;
        }
        if (!IsCompactVersion(FProviderPrimaryVer))
            throw Exception(u"Wrong provider name");
    }
    FServerEdition.clear();
}

// ---------------------------------------------------------------------------
// Connecting

TOLEDBConnection::TIdleCommand TOLEDBConnection::TakeIdleCommand()
{
    if (FIdleCommandSession != FISessionProperties.Get() || !FIdleCommandSession) {
        DropIdleCommand();
        return {};
    }
    FIdleCommandSession = nullptr;
    return std::exchange(FIdleCommand, TIdleCommand{});
}

void TOLEDBConnection::KeepIdleCommand(TIdleCommand Command)
{
    if (!FISessionProperties || !Command.Text || !Command.Properties)
        return;
    FIdleCommand = std::move(Command);
    FIdleCommandSession = FISessionProperties.Get();
}

void TOLEDBConnection::DropIdleCommand()
{
    FIdleCommand = TIdleCommand{};
    FIdleCommandSession = nullptr;
}

void TOLEDBConnection::ReleaseInterfaces()
{
    // An open command would keep the session, and the data source, alive.
    DropIdleCommand();
    if (FInternalTransaction)
        FInternalTransaction->Reset();
    FITransactionJoin = nullptr;
    FISessionProperties = nullptr;
    if (FIDBInitialize)
        FIDBInitialize->Uninitialize();  // an object still open keeps it alive until released
    FIDBProperties = nullptr;
    FIDBCreateSession = nullptr;
    FIDBInitialize = nullptr;
}

void TOLEDBConnection::Connect(const String& ConnectString)
{
    if (FConnected)
        return;
    if (FIDBInitialize)
        ReleaseInterfaces();
    try {
        CreateProvider();
        CheckQueryInterface(FIDBInitialize.Get(), IID_IDBProperties, FIDBProperties.PutVoid());
        const bool compact = FProvider == prCompact;
        if (compact)
            SetCompactInitProperties();
        else
            SetInitProperties();

        HRESULT hr = FIDBInitialize->Initialize();
        if (compact && hr == E_FAIL) {
            try {
                OLEDBError(hr, FComponent);
            } catch (Exception& E) {
                if (!FForceCreateDatabase || E.GetMessage().find(u"The database file cannot be found") == String::npos)
                    throw;
            }
            CreateCompactDatabase();
            hr = FIDBInitialize->Initialize();
        }
        Check(hr, FComponent);

        if (!compact) {
            TOLEDBPropertiesSet set(this, DBPROPSET_DATASOURCE);
            set.AddPropBool(DBPROP_MULTIPLECONNECTIONS, false, false);
            set.SetProperties(FIDBProperties.Get());
        }

        CheckQueryInterface(FIDBInitialize.Get(), IID_IDBCreateSession, FIDBCreateSession.PutVoid());
        Check(FIDBCreateSession->CreateSession(nullptr, IID_ISessionProperties,
                                               reinterpret_cast<IUnknown**>(FISessionProperties.Put())),
              FComponent);
        SetSessionProperties();
        GetConnectionProperties();

        TCRConnection::Connect(ConnectString);
        FConnected = true;
        FNativeConnection = true;

        if (!FQuotedIdentifier)
            ExecSQL(u"SET QUOTED_IDENTIFIER OFF");
        if (!compact && FSetLockTimeout)
            ExecSQL(u"SET LOCK_TIMEOUT " + IntToStr(FDefaultLockTimeout));
    } catch (const EFailOver&) {
        throw;
    } catch (...) {
        FConnected = false;
        ReleaseInterfaces();
        throw;
    }
}

void TOLEDBConnection::Disconnect()
{
    if (!FConnected)
        return;
    if (FNativeConnection) {
        ReleaseInterfaces();
    } else {
        // Borrowed objects are the lender's to end; only the references
        // go.
        DropIdleCommand();
        FITransactionJoin = nullptr;
        FISessionProperties = nullptr;
        FIDBCreateSession = nullptr;
        FIDBProperties = nullptr;
        FIDBInitialize = nullptr;
    }
    FConnected = false;
    FColumnsMetaInfo.reset();
    // The next connection may reach another server or database.
    FProcParams.clear();
}

void TOLEDBConnection::Ping() { ExecSQL(u"SELECT 1"); }

bool TOLEDBConnection::CheckIsValid()
{
    FIsValid = static_cast<bool>(FIDBInitialize);
    if (FIsValid) {
        try {
            ExecSQL(u"/* Check connection */");
        } catch (const Exception&) {
            FIsValid = false;
        }
    }
    return FIsValid;
}

void TOLEDBConnection::ExecSQL(const String& Text)
{
    if (!FCommand) {
        FCommand = std::make_unique<TOLEDBCommand>();
        FCommand->SetConnection(this);
    }
    FCommand->SetComponent(FComponent);
    FCommand->SetSQL(Text);
    try {
        FCommand->Execute(1);
    } catch (...) {
        FCommand->SetCursorState(csInactive);
        throw;
    }
    FCommand->SetCursorState(csInactive);
}

void TOLEDBConnection::SetDatabase(const String& Value)
{
    if (FConnected && Value.empty())
        throw Exception(u"Changing database name to default value is not allowed");
    if (FConnected && FIDBProperties) {
        TOLEDBPropertiesSet set(this, DBPROPSET_DATASOURCE);
        set.AddPropStr(DBPROP_CURRENTCATALOG, OLEDBSQLInfo().NormalizeName(Value, false, false), true);
        set.SetProperties(FIDBProperties.Get());
    }
    FDatabase = Value;
}

void TOLEDBConnection::SetQuotedIdentifier(bool Value)
{
    FQuotedIdentifier = Value;
    if (FConnected)
        ExecSQL(Value ? u"SET QUOTED_IDENTIFIER ON" : u"SET QUOTED_IDENTIFIER OFF");
}

String TOLEDBConnection::GetServerEdition()
{
    if (IsCompact()) {
        FServerEdition = u"compact edition";
        return FServerEdition;
    }
    if (!FServerEdition.empty())
        return FServerEdition;

    // The first column of the first row, read as text.
    TOLEDBCommand command;
    command.SetConnection(this);
    command.SetComponent(FComponent);
    command.SetSQL(u"SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))");
    command.SetRequestIUnknown(true);
    command.Execute(1);
    ComPtr<IUnknown> result = command.GetIUnknown();
    command.ClearIUnknown();
    command.SetCursorState(csInactive);
    if (!result)
        return FServerEdition;
    ComPtr<IRowset> rowset = CheckQueryInterface<IRowset>(result.Get());
    ComPtr<IAccessor> accessor = CheckQueryInterface<IAccessor>(rowset.Get());

    constexpr DBLENGTH Width = 2 * 129;
    struct {
        DBSTATUS Status;
        DBLENGTH Length;
        Char Value[Width / 2];
    } row{};
    DBBINDING binding{};
    binding.iOrdinal = 1;
    binding.obStatus = offsetof(decltype(row), Status);
    binding.obLength = offsetof(decltype(row), Length);
    binding.obValue = offsetof(decltype(row), Value);
    binding.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
    binding.dwMemOwner = DBMEMOWNER_CLIENTOWNED;
    binding.cbMaxLen = Width;
    binding.wType = DBTYPE_WSTR;
    HACCESSOR handle = DB_NULL_HACCESSOR;
    Check(accessor->CreateAccessor(DBACCESSOR_ROWDATA, 1, &binding, sizeof row, &handle, nullptr), FComponent);
    DBCOUNTITEM got = 0;
    HROW* rows = nullptr;
    const HRESULT hr = rowset->GetNextRows(DB_NULL_HCHAPTER, 0, 1, &got, &rows);
    try {
        if (hr != DB_S_ENDOFROWSET)
            Check(hr, FComponent);
        if (got > 0) {
            Check(rowset->GetData(rows[0], handle, &row), FComponent);
            if (row.Status == DBSTATUS_S_OK)
                FServerEdition = String(row.Value);
        }
    } catch (...) {
        if (got > 0)
            rowset->ReleaseRows(got, rows, nullptr, nullptr, nullptr);
        FreeCoMem(rows);
        accessor->ReleaseAccessor(handle, nullptr);
        throw;
    }
    if (got > 0)
        rowset->ReleaseRows(got, rows, nullptr, nullptr, nullptr);
    FreeCoMem(rows);
    accessor->ReleaseAccessor(handle, nullptr);
    return FServerEdition;
}

bool TOLEDBConnection::IsSQLAzureEdition() { return LowerCase(GetServerEdition()) == u"sql azure"; }

void TOLEDBConnection::SetIDBCreateSession(IDBCreateSession* Value)
{
    DropIdleCommand();
    FIDBCreateSession = ComPtr<IDBCreateSession>(Value);
    try {
        Check(FIDBCreateSession->CreateSession(nullptr, IID_ISessionProperties,
                                               reinterpret_cast<IUnknown**>(FISessionProperties.Put())),
              FComponent);
        FConnected = true;
        if (!FQuotedIdentifier)
            ExecSQL(u"SET QUOTED_IDENTIFIER OFF");
    } catch (...) {
        FConnected = false;
        ReleaseInterfaces();
        throw;
    }
}

ComPtr<IRowset> TOLEDBConnection::GetSchemaRowset(const GUID& Schema, const std::vector<Variant>& Restrictions)
{
    std::vector<VARIANT> restrictions(Restrictions.size());
    for (std::size_t i = 0; i < Restrictions.size(); ++i) {
        VariantInit(&restrictions[i]);
        const Variant& r = Restrictions[i];
        const bool emptyText = (r.VarType() == varUString || r.VarType() == varString || r.VarType() == varOleStr) &&
                               r.AsString().empty();
        if (!emptyText)
            VariantFromValue(r, &restrictions[i]);
    }
    ComPtr<IRowset> result;
    try {
        ComPtr<IDBSchemaRowset> schema = CheckQueryInterface<IDBSchemaRowset>(FISessionProperties.Get());
        Check(schema->GetRowset(nullptr, Schema, static_cast<ULONG>(restrictions.size()), restrictions.data(),
                                IID_IRowset, 0, nullptr, reinterpret_cast<IUnknown**>(result.Put())),
              FComponent);
    } catch (...) {
        for (VARIANT& v : restrictions)
            VariantClear(&v);
        throw;
    }
    for (VARIANT& v : restrictions)
        VariantClear(&v);
    return result;
}

const TOLEDBConnection::TProcParamInfos* TOLEDBConnection::FindProcParams(const String& Key) const
{
    const auto It = FProcParams.find(Key);
    return It == FProcParams.end() ? nullptr : &It->second;
}

void TOLEDBConnection::KeepProcParams(const String& Key, TProcParamInfos Params)
{
    FProcParams[Key] = std::move(Params);
}

TOLEDBRecordSet* TOLEDBConnection::GetColumnsMetaInfo()
{
    if (!FColumnsMetaInfo) {
        auto recordSet = std::make_unique<TOLEDBRecordSet>();
        recordSet->SetConnection(this);
        recordSet->SetProp(propFetchAll, Variant(false));
        recordSet->SetProp(propFetchRows, Variant(1));
        recordSet->SetProp(propUniDirectional, Variant(true));
        FColumnsMetaInfo = std::move(recordSet);
    }
    return static_cast<TOLEDBRecordSet*>(FColumnsMetaInfo.get());
}

void TOLEDBConnection::CreateCompactDatabase()
{
    ComPtr<IDBDataSourceAdmin> admin;
    Check(CoCreateInstance(FProviderId, nullptr, CLSCTX_INPROC_SERVER, IID_IDBDataSourceAdmin, admin.PutVoid()),
          FComponent);
    TOLEDBPropertiesSet init(this, DBPROPSET_DBINIT);
    init.AddPropStr(DBPROP_INIT_DATASOURCE, FDatabase, true);
    TOLEDBPropertiesSet compact(this, DBPROPSET_SSCE_DBINIT);
    compact.AddPropBool(SSCE_ENCRYPTDATABASE, FEncrypt, true);
    compact.AddPropStr(SSCE_DBPASSWORD, FPassword, true);
    compact.AddPropInt(SSCE_MAXDATABASESIZE, FMaxDatabaseSize);
    compact.AddPropInt(SSCE_MAXBUFFERSIZE, FMaxBufferSize);
    compact.AddPropStr(SSCE_TEMPFILEDIRECTORY, FTempFileDirectory, true);
    compact.AddPropInt(SSCE_TEMPFILEMAXSIZE, FTempFileMaxSize);
    compact.AddPropInt(SSCE_DEFAULTLOCKESCALATION, FDefaultLockEscalation);
    compact.AddPropInt(SSCE_DEFAULTLOCKTIMEOUT, FDefaultLockTimeout);
    compact.AddPropInt(SSCE_AUTOSHRINKTHRESHOLD, FAutoShrinkThreshold);
    compact.AddPropInt(SSCE_FLUSHINTERVAL, FFlushInterval);
    DBPROPSET sets[2] = {*init.GetPropSet(), *compact.GetPropSet()};
    ComPtr<IUnknown> created;
    Check(admin->CreateDataSource(2, sets, nullptr, IID_IUnknown, created.Put()), FComponent);
}

// ---------------------------------------------------------------------------
// Sharing and copying

void TOLEDBConnection::Assign(const TCRConnection* Source)
{
    TCRConnection::Assign(Source);
    const auto* source = dynamic_cast<const TOLEDBConnection*>(Source);
    if (!source)
        return;
    FConnectionTimeout = source->FConnectionTimeout;
    FDatabase = source->FDatabase;
    FAuthentication = source->FAuthentication;
    FPort = source->FPort;
    FProvider = source->FProvider;
    FQuotedIdentifier = source->FQuotedIdentifier;
    FLanguage = source->FLanguage;
    FEncrypt = source->FEncrypt;
    FPersistSecurityInfo = source->FPersistSecurityInfo;
    FAutoTranslate = source->FAutoTranslate;
    FNetworkLibrary = source->FNetworkLibrary;
    FApplicationName = source->FApplicationName;
    FWorkstationID = source->FWorkstationID;
    FPacketSize = source->FPacketSize;
    FMaxDatabaseSize = source->FMaxDatabaseSize;
    FTrustServerCertificate = source->FTrustServerCertificate;
    FForceCreateDatabase = source->FForceCreateDatabase;
    FApplicationIntent = source->FApplicationIntent;
}

void TOLEDBConnection::AssignConnect(TCRConnection* Source)
{
    if (Source == this)
        return;
    Disconnect();
    auto* source = dynamic_cast<TOLEDBConnection*>(Source);
    if (!source)
        return;
    Assign(source);
    FIDBInitialize = source->FIDBInitialize;
    FIDBProperties = source->FIDBProperties;
    FIDBCreateSession = source->FIDBCreateSession;
    DropIdleCommand();
    FISessionProperties = source->FISessionProperties;
    GetInternalTransaction()->AssignConnect(source->GetInternalTransaction());
    if (source->FConnected)
        GetConnectionProperties();
    FConnected = source->FConnected;
    FNativeConnection = false;
}

// ---------------------------------------------------------------------------
// Distributed transactions

void TOLEDBConnection::Enlist(TCRTransaction* Transaction)
{
    assert(Transaction != nullptr);
    Variant level;
    Transaction->GetProp(propIsolationLevel, level);
    ISOLEVEL isolation = 0;
    if (!level.IsEmpty()) {
        switch (static_cast<TCRIsolationLevel>(level.AsInteger())) {
        case ilReadCommitted:
            isolation = ISOLATIONLEVEL_READCOMMITTED;
            break;
        case ilReadUnCommitted:
            isolation = ISOLATIONLEVEL_READUNCOMMITTED;
            break;
        case ilRepeatableRead:
            isolation = ISOLATIONLEVEL_REPEATABLEREAD;
            break;
        case ilIsolated:
            isolation = ISOLATIONLEVEL_SERIALIZABLE;
            break;
        default:
            break;
        }
    }
    CheckQueryInterface(FISessionProperties.Get(), IID_ITransactionJoin, FITransactionJoin.PutVoid());
    IUnknown* coordinator = nullptr;
    // The coordinator's transaction is a COM object whose declarations
    // clash with the provider's in one unit; its IUnknown is the object.
    if (auto* mts = dynamic_cast<TMTSTransaction*>(Transaction))
        coordinator = reinterpret_cast<IUnknown*>(mts->GetMTSTransaction());
    Check(FITransactionJoin->JoinTransaction(coordinator, isolation, 0, nullptr), FComponent);
}

void TOLEDBConnection::UnEnlist(TCRTransaction* /*Transaction*/)
{
    if (FITransactionJoin)
        Check(FITransactionJoin->JoinTransaction(nullptr, 0, 0, nullptr), FComponent);
}

// ---------------------------------------------------------------------------
// Property codes

bool TOLEDBConnection::SetProp(Integer Prop, const Variant& Value)
{
    switch (Prop) {
    case propConnectionTimeout:
        FConnectionTimeout = Value.AsInteger();
        return true;
    case propDatabase:
        SetDatabase(Value.AsString());
        return true;
    case propPort:
        FPort = Value.AsInteger();
        return true;
    case propAuthentication:
        FAuthentication = static_cast<TMSAuthentication>(Value.AsInteger());
        return true;
    case propQuotedIdentifier:
        if (Value.AsBoolean() != FQuotedIdentifier)
            SetQuotedIdentifier(Value.AsBoolean());
        return true;
    case propLanguage:
        FLanguage = Value.AsString();
        return true;
    case propEncrypt:
        FEncrypt = Value.AsBoolean();
        return true;
    case propNetworkLibrary:
        FNetworkLibrary = Value.AsString();
        return true;
    case propPacketSize:
        FPacketSize = Value.AsInteger();
        return true;
    case propApplicationName:
        FApplicationName = Value.AsString();
        return true;
    case propWorkstationID:
        FWorkstationID = Value.AsString();
        return true;
    case propAutoTranslate:
        FAutoTranslate = Value.AsBoolean();
        return true;
    case propProvider:
        FProvider = static_cast<TOLEDBProvider>(Value.AsInteger());
        return true;
    case propPersistSecurityInfo:
        FPersistSecurityInfo = Value.AsBoolean();
        return true;
    case propInitialFileName:
        FInitialFileName = Value.AsString();
        return true;
    case propMultipleActiveResultSets:
        FMultipleActiveResultSets = Value.AsBoolean();
        return true;
    case propOldPassword:
        FOldPassword = Value.AsString();
        return true;
    case propMaxDatabaseSize:
        FMaxDatabaseSize = Value.AsInteger();
        return true;
    case propFailoverPartner:
        FFailoverPartner = Value.AsString();
        return true;
    case propTrustServerCertificate:
        FTrustServerCertificate = Value.AsBoolean();
        return true;
    case propTempFileDirectory:
        FTempFileDirectory = Value.AsString();
        return true;
    case propTempFileMaxSize:
        FTempFileMaxSize = Value.AsInteger();
        return true;
    case propDefaultLockEscalation:
        FDefaultLockEscalation = Value.AsInteger();
        return true;
    case propLockTimeout:
        FDefaultLockTimeout = Value.AsInteger();
        return true;
    case propAutoShrinkThreshold:
        FAutoShrinkThreshold = Value.AsInteger();
        return true;
    case propMaxBufferSize:
        FMaxBufferSize = Value.AsInteger();
        return true;
    case propFlushInterval:
        FFlushInterval = Value.AsInteger();
        return true;
    case propTransactionCommitMode:
        FTransactionCommitMode = static_cast<TCompactCommitMode>(Value.AsInteger());
        return true;
    case propCompactLockTimeout:
        FLockTimeout = Value.AsInteger();
        return true;
    case propCompactLockEscalation:
        FLockEscalation = Value.AsInteger();
        return true;
    case propInitMode:
        FInitMode = static_cast<TMSInitMode>(Value.AsInteger());
        return true;
    case propWideMemos:
        FWideMemos = Value.AsBoolean();
        return true;
    case propCompactVersion:
        FCompactVersion = static_cast<TCompactVersion>(Value.AsInteger());
        return true;
    case propUseLockTimeout:
        FSetLockTimeout = Value.AsBoolean();
        return true;
    case propNativeClientVersion:
        FNativeClientVersion = static_cast<TNativeClientVersion>(Value.AsInteger());
        return true;
    case propLocaleIdentifier:
        FLocaleIdentifier = static_cast<Cardinal>(Value.AsInt64());
        return true;
    case propForceCreateDatabase:
        FForceCreateDatabase = Value.AsBoolean();
        return true;
    case propApplicationIntent:
        FApplicationIntent = static_cast<TApplicationIntent>(Value.AsInteger());
        return true;
    default:
        return TCRConnection::SetProp(Prop, Value);
    }
}

bool TOLEDBConnection::GetProp(Integer Prop, Variant& Value)
{
    switch (Prop) {
    case propConnectionTimeout:
        Value = FConnectionTimeout;
        return true;
    case propDatabase:
        Value = FDatabase;
        return true;
    case propPort:
        Value = FPort;
        return true;
    case propAuthentication:
        Value = static_cast<Integer>(FAuthentication);
        return true;
    case propProvider:
        Value = static_cast<Integer>(FProvider);
        return true;
    case propMaxDatabaseSize:
        Value = FMaxDatabaseSize;
        return true;
    default:
        return TCRConnection::GetProp(Prop, Value);
    }
}
