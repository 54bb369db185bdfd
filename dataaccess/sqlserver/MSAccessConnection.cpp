// The SQL Server connection component and its options. Every option setter
// stores its value and passes it on to an existing OLE DB connection object
// as a property code; connecting pushes them all into a new object, or
// hands them to the SQL Server pool as the key of a pooled connection.
#include "sqlserver/MSAccess.h"

#include "sqlserver/MSConnectionPool.h"
#include "sqlserver/MSConnectionString.h"

#include "framework/DBAccessDataSet.h"

#include "db/DataSet.h"
#include "rtl/StrUtils.h"

#include <cassert>

namespace {

Variant Ord(Integer Value) { return Variant(Value); }

// The record set's mark that a result was handed to it, reached through a
// member pointer of a derived class (the mark is protected).
struct TRecordSetMarks : TOLEDBRecordSet {
    static constexpr bool TOLEDBRecordSet::*Assigned = &TRecordSetMarks::FIUnknownIsAssigned;
};

// Hands the batch's current result to Dest: the first result of the batch
// still sits in the command as its current one, the later ones come from
// the batch's result list.
void HandNextResult(TOLEDBRecordSet* Batch, TOLEDBRecordSet* Dest)
{
    TOLEDBCommand* Cmd = Batch->GetOLEDBCommand();
    if (Cmd->IUnknownIsNull()) {
        Batch->AssignToNextResult(Dest);
        return;
    }
    TOLEDBCommand* DestCmd = Dest->GetOLEDBCommand();
    DestCmd->SetIUnknown(Cmd->GetIUnknown());
    DestCmd->SetRowsAffected(Cmd->GetRowsAffected());
    DestCmd->SetCursorState(csExecuted);
    Dest->*TRecordSetMarks::Assigned = true;
    Cmd->ClearIUnknown();
}

// Texts of the option enumerations, in ordinal order.
constexpr StringView CompactVersionIdents[] = {u"cvAuto", u"cv30", u"cv35", u"cv40"};
constexpr StringView NativeClientVersionIdents[] = {u"ncAuto", u"nc2005", u"nc2008", u"nc2012"};
constexpr StringView ApplicationIntentIdents[] = {u"aiReadWrite", u"aiReadOnly"};
constexpr StringView ProviderIdents[] = {u"prAuto", u"prSQL", u"prNativeClient", u"prCompact"};

template <class E, std::size_t N>
bool IdentTo(const StringView (&Idents)[N], const String& Text, E& Value)
{
    for (std::size_t I = 0; I < N; ++I)
        if (SameText(Idents[I], Text)) {
            Value = static_cast<E>(I);
            return true;
        }
    return false;
}

template <std::size_t N>
String IdentOf(const StringView (&Idents)[N], Integer Value)
{
    return Value >= 0 && static_cast<std::size_t>(Value) < N ? String(Idents[Value]) : String();
}

}  // namespace

String CompactVersionToIdent(TCompactVersion Value) { return IdentOf(CompactVersionIdents, Value); }
bool IdentToCompactVersion(const String& Text, TCompactVersion& Value)
{
    return IdentTo(CompactVersionIdents, Text, Value);
}
String NativeClientVersionToIdent(TNativeClientVersion Value) { return IdentOf(NativeClientVersionIdents, Value); }
bool IdentToNativeClientVersion(const String& Text, TNativeClientVersion& Value)
{
    return IdentTo(NativeClientVersionIdents, Text, Value);
}
String ApplicationIntentToIdent(TApplicationIntent Value) { return IdentOf(ApplicationIntentIdents, Value); }
bool IdentToApplicationIntent(const String& Text, TApplicationIntent& Value)
{
    return IdentTo(ApplicationIntentIdents, Text, Value);
}

// ---------------------------------------------------------------------------
// TCustomMSConnectionOptions

TCustomMSConnectionOptions::TCustomMSConnectionOptions(TCustomMSConnection* Owner)
    : TDAConnectionOptions(Owner), FMSOwner(Owner)
{
}

void TCustomMSConnectionOptions::CheckConnectionClosed() const
{
    if (FMSOwner == nullptr || !FMSOwner->GetConnected())
        return;
    if (FMSOwner->IsDesigning() || FMSOwner->GetComponentState().Contains(csUpdating))
        FMSOwner->Disconnect();
    else
        DatabaseError(u"Cannot perform this operation on an open connection", FMSOwner);
}

void TCustomMSConnectionOptions::PushProp(Integer Prop, const Variant& Value) const
{
    if (FMSOwner != nullptr && FMSOwner->GetIConnection() != nullptr)
        FMSOwner->GetIConnection()->SetProp(Prop, Value);
}

void TCustomMSConnectionOptions::SetQuotedIdentifier(bool Value)
{
    if (FQuotedIdentifier == Value)
        return;
    FQuotedIdentifier = Value;
    PushProp(propQuotedIdentifier, Variant(Value));
}

void TCustomMSConnectionOptions::SetEncrypt(bool Value)
{
    if (FEncrypt == Value)
        return;
    CheckConnectionClosed();
    FEncrypt = Value;
    PushProp(propEncrypt, Variant(Value));
}

void TCustomMSConnectionOptions::SetProvider(TOLEDBProvider Value)
{
    if (FProvider == Value)
        return;
    CheckConnectionClosed();
    FProvider = Value;
    PushProp(propProvider, Ord(Value));
}

void TCustomMSConnectionOptions::SetCompactVersion(TCompactVersion Value)
{
    if (FCompactVersion == Value)
        return;
    CheckConnectionClosed();
    FCompactVersion = Value;
    PushProp(propCompactVersion, Ord(Value));
}

void TCustomMSConnectionOptions::SetNativeClientVersion(TNativeClientVersion Value)
{
    if (FNativeClientVersion == Value)
        return;
    CheckConnectionClosed();
    FNativeClientVersion = Value;
    PushProp(propNativeClientVersion, Ord(Value));
}

void TCustomMSConnectionOptions::SetDefaultLockTimeout(Integer Value)
{
    if (FDefaultLockTimeout == Value)
        return;
    CheckConnectionClosed();
    FDefaultLockTimeout = Value;
    if (Value <= 0)
        PushProp(propUseLockTimeout, Variant(false));
    else {
        PushProp(propUseLockTimeout, Variant(true));
        PushProp(propLockTimeout, Variant(Value));
    }
}

void TCustomMSConnectionOptions::SetUseWideMemos(bool Value)
{
    if (FUseWideMemos == Value)
        return;
    FUseWideMemos = Value;
    PushProp(propWideMemos, Variant(Value));
}

void TCustomMSConnectionOptions::SetForceCreateDatabase(bool Value)
{
    if (FForceCreateDatabase == Value)
        return;
    FForceCreateDatabase = Value;
    PushProp(propForceCreateDatabase, Variant(Value));
}

TDANumericType TCustomMSConnectionOptions::GetNumericType() const
{
    if (GetEnableBCD())
        return ntBCD;
    return GetEnableFMTBCD() ? ntFmtBCD : ntFloat;
}

void TCustomMSConnectionOptions::SetNumericType(TDANumericType Value)
{
    SetEnableBCD(Value == ntBCD);
    SetEnableFMTBCD(Value == ntFmtBCD);
}

void TCustomMSConnectionOptions::AssignTo(TPersistent* Dest) const
{
    TDAConnectionOptions::AssignTo(Dest);
    auto* D = dynamic_cast<TCustomMSConnectionOptions*>(Dest);
    if (D == nullptr)
        return;
    D->SetQuotedIdentifier(FQuotedIdentifier);
    D->SetEncrypt(FEncrypt);
    D->SetProvider(FProvider);
    D->SetCompactVersion(FCompactVersion);
    D->SetNativeClientVersion(FNativeClientVersion);
    D->SetDefaultLockTimeout(FDefaultLockTimeout);
    D->SetUseWideMemos(FUseWideMemos);
    D->SetForceCreateDatabase(FForceCreateDatabase);
}

// ---------------------------------------------------------------------------
// TMSConnectionOptions

TMSConnectionOptions::TMSConnectionOptions(TCustomMSConnection* Owner) : TCustomMSConnectionOptions(Owner) {}

#define MS_OPTION_SETTER(Name, Type, Field, Prop, Make) \
    void TMSConnectionOptions::Set##Name(Type Value)    \
    {                                                   \
        if (Field == Value)                             \
            return;                                     \
        CheckConnectionClosed();                        \
        Field = Value;                                  \
        PushProp(Prop, Make(Value));                    \
    }

namespace {
Variant V(const String& Value) { return Variant(Value); }
Variant V(bool Value) { return Variant(Value); }
Variant V(Integer Value) { return Variant(Value); }
}  // namespace

MS_OPTION_SETTER(Language, const String&, FLanguage, propLanguage, V)
MS_OPTION_SETTER(PersistSecurityInfo, bool, FPersistSecurityInfo, propPersistSecurityInfo, V)
MS_OPTION_SETTER(AutoTranslate, bool, FAutoTranslate, propAutoTranslate, V)
MS_OPTION_SETTER(NetworkLibrary, const String&, FNetworkLibrary, propNetworkLibrary, V)
MS_OPTION_SETTER(ApplicationName, const String&, FApplicationName, propApplicationName, V)
MS_OPTION_SETTER(WorkstationID, const String&, FWorkstationID, propWorkstationID, V)
MS_OPTION_SETTER(PacketSize, Integer, FPacketSize, propPacketSize, V)
MS_OPTION_SETTER(InitialFileName, const String&, FInitialFileName, propInitialFileName, V)
MS_OPTION_SETTER(MultipleActiveResultSets, bool, FMultipleActiveResultSets, propMultipleActiveResultSets, V)
MS_OPTION_SETTER(FailoverPartner, const String&, FFailoverPartner, propFailoverPartner, V)
MS_OPTION_SETTER(TrustServerCertificate, bool, FTrustServerCertificate, propTrustServerCertificate, V)
MS_OPTION_SETTER(ApplicationIntent, TApplicationIntent, FApplicationIntent, propApplicationIntent, Ord)

#undef MS_OPTION_SETTER

void TMSConnectionOptions::AssignTo(TPersistent* Dest) const
{
    TCustomMSConnectionOptions::AssignTo(Dest);
    auto* D = dynamic_cast<TMSConnectionOptions*>(Dest);
    if (D == nullptr)
        return;
    D->SetLanguage(FLanguage);
    D->SetPersistSecurityInfo(FPersistSecurityInfo);
    D->SetAutoTranslate(FAutoTranslate);
    D->SetNetworkLibrary(FNetworkLibrary);
    D->SetApplicationName(FApplicationName);
    D->SetWorkstationID(FWorkstationID);
    D->SetPacketSize(FPacketSize);
    D->SetFailoverPartner(FFailoverPartner);
    D->SetTrustServerCertificate(FTrustServerCertificate);
    D->SetApplicationIntent(FApplicationIntent);
}

void TMSConnectionOptions::DefineProperties(TFiler* Filer)
{
    TCustomMSConnectionOptions::DefineProperties(Filer);
    Filer->DefineProperty(
        u"Provider",
        [this](TReader* R) {
            TOLEDBProvider P;
            if (IdentTo(ProviderIdents, R->ReadIdent(), P))
                SetProvider(P);
        },
        [this](TWriter* W) { W->WriteIdent(IdentOf(ProviderIdents, GetProvider())); }, GetProvider() != prAuto);
    Filer->DefineProperty(
        u"NativeClientVersion",
        [this](TReader* R) {
            TNativeClientVersion N;
            if (IdentToNativeClientVersion(R->ReadIdent(), N))
                SetNativeClientVersion(N);
        },
        [this](TWriter* W) { W->WriteIdent(NativeClientVersionToIdent(GetNativeClientVersion())); },
        GetNativeClientVersion() != ncAuto);
    Filer->DefineProperty(
        u"CompactVersion",
        [this](TReader* R) {
            TCompactVersion C;
            if (IdentToCompactVersion(R->ReadIdent(), C))
                SetCompactVersion(C);
        },
        [this](TWriter* W) { W->WriteIdent(CompactVersionToIdent(GetCompactVersion())); },
        GetProvider() == prCompact);
    // Forms of earlier versions stored the version under this spelling.
    Filer->DefineProperty(
        u"NativeClientVerison",
        [this](TReader* R) {
            TNativeClientVersion N;
            if (IdentToNativeClientVersion(R->ReadIdent(), N))
                SetNativeClientVersion(N);
        },
        nullptr, false);
}

// ---------------------------------------------------------------------------
// TCustomMSConnection

TCustomMSConnection::TCustomMSConnection(TComponent* Owner) : TCustomDAConnection(Owner)
{
    SetOptionsObject(std::make_unique<TCustomMSConnectionOptions>(this));
    SetSQLMonitorClass(MSSQLMonitorClass());
    SetLockLoginPrompt(false);
}

TCustomMSConnection::~TCustomMSConnection()
{
    // The internal query goes before the connection's own teardown.
    FDataSet.reset();
}

String& TCustomMSConnection::ProjectFolder()
{
    static String Folder;
    return Folder;
}

void TCustomMSConnection::SetDatabase(const String& Value)
{
    if (FDatabase == Value)
        return;
    const bool Compact = GetMSOptions()->GetProvider() == prCompact;
    if (Compact)
        Disconnect();
    FDatabase = Value;
    if (Compact && IsDesigning() && !Value.empty() && Value[0] == u'.' && !ProjectFolder().empty())
        FDatabase = ProjectFolder() + Value;
    if (GetIConnection() != nullptr)
        GetIConnection()->SetProp(propDatabase, Variant(FDatabase));
}

TCRIsolationLevel TCustomMSConnection::GetIsolationLevel() const
{
    TDATransaction* T = GetDefaultTransaction();
    return T != nullptr ? T->GetIsolationLevel() : ilReadCommitted;
}

void TCustomMSConnection::SetIsolationLevel(TCRIsolationLevel Value)
{
    if (TDATransaction* T = GetDefaultTransaction())
        T->SetIsolationLevel(Value);
}

String TCustomMSConnection::GetClientVersion()
{
    Connect();
    return GetIConnection()->GetClientVersion();
}

String TCustomMSConnection::GetServerVersion()
{
    Connect();
    return GetIConnection()->GetServerVersion();
}

std::unique_ptr<TCustomConnectionStringBuilder> TCustomMSConnection::CreateConnectionStringBuilder()
{
    return std::make_unique<TCustomMSConnectionStringBuilder>(
        [this](Integer Code) {
            Variant Value;
            GetConnectionStringParam(Code, Value);
            return Value;
        },
        [this](Integer Code, const Variant& Value) { SetConnectionStringParam(Code, Value); });
}

void TCustomMSConnection::GetConnectionStringParam(Integer Code, Variant& Value)
{
    TCustomMSConnectionOptions* O = GetMSOptions();
    switch (Code) {
    case propPassword: Value = Variant(GetPassword()); break;
    case propDatabase: Value = Variant(FDatabase); break;
    case propEncrypt: Value = Variant(O->GetEncrypt()); break;
    case propForceCreateDatabase: Value = Variant(O->GetForceCreateDatabase()); break;
    // The shared builder reads the provider too (Data Source, writing).
    case propProvider: Value = Ord(O->GetProvider()); break;
    case propCompactVersion: Value = Ord(O->GetCompactVersion()); break;
    case propNativeClientVersion: Value = Ord(O->GetNativeClientVersion()); break;
    default: TCustomDAConnection::GetConnectionStringParam(Code, Value);
    }
}

void TCustomMSConnection::SetConnectionStringParam(Integer Code, const Variant& Value)
{
    TCustomMSConnectionOptions* O = GetMSOptions();
    switch (Code) {
    case propPassword: SetPassword(Value.AsString()); break;
    case propDatabase: SetDatabase(Value.AsString()); break;
    case propEncrypt: O->SetEncrypt(Value.AsBoolean()); break;
    case propForceCreateDatabase: O->SetForceCreateDatabase(Value.AsBoolean()); break;
    case propProvider: O->SetProvider(static_cast<TOLEDBProvider>(Value.AsInteger())); break;
    case propCompactVersion: O->SetCompactVersion(static_cast<TCompactVersion>(Value.AsInteger())); break;
    case propNativeClientVersion:
        O->SetNativeClientVersion(static_cast<TNativeClientVersion>(Value.AsInteger()));
        break;
    default: TCustomDAConnection::SetConnectionStringParam(Code, Value);
    }
}

TDATransaction* TCustomMSConnection::CreateTransaction()
{
    auto* T = new TCustomMSTransaction(nullptr);
    T->SetDefaultConnection(this);
    return T;
}

const TCRCommandClass* TCustomMSConnection::GetICommandClass() { return TOLEDBCommand::ClassType(); }

TCRRecordSetClass TCustomMSConnection::GetIRecordSetClass() { return RecordSetClassOf<TOLEDBRecordSet>(); }

void TCustomMSConnection::AssignTo(TPersistent* Dest) const
{
    TCustomDAConnection::AssignTo(Dest);
    if (auto* D = dynamic_cast<TCustomMSConnection*>(Dest)) {
        D->SetDatabase(FDatabase);
        D->SetIsolationLevel(GetIsolationLevel());
    }
}

TCRConnection* TCustomMSConnection::CreateOLEDBConnection()
{
    if (GetPooling()) {
        TMSConnectionParameters Parameters;
        FillConnectionParameters(&Parameters);
        return TMSConnectionPoolManager::GetConnection(&Parameters, MSSQLMonitorClass());
    }
    auto Connection = std::make_unique<TOLEDBConnection>();
    FillConnectionProps(Connection.get());
    return Connection.release();
}

void TCustomMSConnection::CreateIConnection()
{
    if (GetIConnection() != nullptr)
        return;
    TCRConnection* Connection = CreateOLEDBConnection();
    SetIConnection(Connection);
    Connection->SetProp(propWideMemos, Variant(GetMSOptions()->GetUseWideMemos()));
    ConnectionInstalled(static_cast<TOLEDBConnection*>(Connection));
}

void TCustomMSConnection::FillConnectionProps(TOLEDBConnection* Connection)
{
    Connection->SetProp(propDatabase, Variant(FDatabase));
    TCustomMSConnectionOptions* O = GetMSOptions();
    if (O == nullptr)
        return;
    Connection->SetProp(propQuotedIdentifier, Variant(O->GetQuotedIdentifier()));
    Connection->SetProp(propEncrypt, Variant(O->GetEncrypt()));
    Connection->SetProp(propProvider, Ord(O->GetProvider()));
    Connection->SetProp(propCompactVersion, Ord(O->GetCompactVersion()));
    Connection->SetProp(propNativeClientVersion, Ord(O->GetNativeClientVersion()));
    if (O->GetDefaultLockTimeout() <= 0)
        Connection->SetProp(propUseLockTimeout, Variant(false));
    else {
        Connection->SetProp(propUseLockTimeout, Variant(true));
        Connection->SetProp(propLockTimeout, Variant(O->GetDefaultLockTimeout()));
    }
    Connection->SetProp(propForceCreateDatabase, Variant(O->GetForceCreateDatabase()));
}

void TCustomMSConnection::FillConnectionParameters(TMSConnectionParameters* Parameters)
{
    const TPoolingOptions* Pool = GetPoolingOptions();
    Parameters->MinPoolSize = Pool->MinPoolSize;
    Parameters->MaxPoolSize = Pool->MaxPoolSize;
    Parameters->ConnectionLifeTime = Pool->ConnectionLifetime;
    Parameters->Validate = Pool->Validate;
    Parameters->Username = GetUsername();
    Parameters->Server = GetServer();
    Parameters->Password = GetPassword();
    Parameters->Database = FDatabase;
    Parameters->IsolationLevel = GetIsolationLevel();
    const TCustomMSConnectionOptions* O = GetMSOptions();
    Parameters->Provider = O->GetProvider();
    Parameters->CompactVersion = O->GetCompactVersion();
    Parameters->NativeClientVersion = O->GetNativeClientVersion();
    Parameters->QuotedIdentifier = O->GetQuotedIdentifier();
    Parameters->Encrypt = O->GetEncrypt();
    Parameters->ForceCreateDatabase = O->GetForceCreateDatabase();
    // The lock time-out is part of what a pooled connection is.
    Parameters->UseLockTimeout = O->GetDefaultLockTimeout() > 0;
    Parameters->LockTimeout = O->GetDefaultLockTimeout();
    Parameters->OnError = [this](Exception& E, bool& Fail, bool& Reconnect, bool& Reexecute, Integer Attempt,
                                 TConnLostCause& Cause) { ProcessError(E, Fail, Reconnect, Reexecute, Attempt, Cause); };
}

void TCustomMSConnection::ConnectToServer()
{
    TCustomDAConnection::ConnectToServer();
    if (FDatabase.empty() && GetIConnection() != nullptr) {
        // The database the login landed in; stored without the setter, so
        // nothing disconnects.
        Variant Value;
        if (GetIConnection()->GetProp(propDatabase, Value))
            FDatabase = Value.AsString();
    }
}

TCustomDADataSet* TCustomMSConnection::CreateDataSet(TComponent* AOwner)
{
    auto* DataSet = new TCustomMSDataSet(AOwner);
    if (IsDesigning())
        TDBAccessUtils::SetDesignCreate(DataSet, true);
    DataSet->SetConnection(this);
    return DataSet;
}

TCustomDASQL* TCustomMSConnection::CreateSQL()
{
    auto* SQL = new TMSSQL(nullptr);
    if (IsDesigning())
        TDBAccessUtils::SetDesignCreate(SQL, true);
    SQL->SetConnection(this);
    return SQL;
}

void TCustomMSConnection::DetachComponents()
{
    std::vector<TMSTableData*> Tables;
    for (int I = 0; I < GetDataSetCount(); ++I)
        if (auto* T = dynamic_cast<TMSTableData*>(GetDataSet(I)))
            Tables.push_back(T);
    for (TMSTableData* T : Tables) {
        try {
            T->SetConnection(nullptr);
        } catch (...) {
            if (!IsDestroying())
                throw;
        }
    }
    TCustomDAConnection::DetachComponents();
}

void TCustomMSConnection::OpenDatasets(const std::vector<TCustomMSDataSet*>& DataSets)
{
    if (!FDataSet) {
        FDataSet.reset(static_cast<TCustomMSDataSet*>(CreateDataSet(nullptr)));
        FDataSet->SetBulkExecuting(true);
    }
    TCustomMSDataSet* Batch = FDataSet.get();
    Batch->Close();
    Batch->GetSQL()->Clear();
    Batch->SetParamCheck(false);
    Batch->GetParams()->Clear();
    // Everything is checked before anything is sent.
    for (TCustomMSDataSet* D : DataSets) {
        if (Trim(D->GetSQL()->GetText()).empty())
            DatabaseError(u"No SQL statement provided", D);
        D->Close();
        if (!D->GetOptions()->GetLocalMasterDetail())
            D->AssignMasterParams(D->GetParams());
        if (D->GetCursorType() != ctDefaultResultSet)
            DatabaseError(u"Unallowable cursor type. Supported only ctDefaultResultSet.", D);
        // Each statement ends itself: servers that need no separator take
        // one as well, and others do need it.
        String Statement = TrimRight(D->GetFinalSQL());
        if (Statement.empty() || Statement.back() != u';')
            Statement += u';';
        Batch->GetSQL()->Add(Statement);
        TDAParams* Own = D->GetParams();
        for (int I = 0; I < Own->GetCount(); ++I)
            Batch->GetParams()->Add()->Assign(Own->GetItem(I));
    }
    // The batch's leftovers are released however the opening ends.
    auto Finish = [Batch] {
        if (TOLEDBCommand* Cmd = Batch->GetOLEDBCommand()) {
            Cmd->ClearIUnknown();
            Cmd->ClearIUnknownNext();
            Cmd->ClearIMultipleResults();
            Cmd->SetCursorState(csInactive);
        }
    };
    try {
        Batch->CheckIRecordSet();
        if (TOLEDBRecordSet* R = Batch->GetOLEDBRecordSet())
            R->SetProp(propBulkExecuting, Variant(true));
        Batch->Execute();
        for (TCustomMSDataSet* D : DataSets) {
            D->CheckIRecordSet();
            HandNextResult(Batch->GetOLEDBRecordSet(), D->GetOLEDBRecordSet());
            const bool AutoPrepare = D->GetOptions()->GetAutoPrepare();
            D->GetOptions()->SetAutoPrepare(false);
            try {
                D->Open();
            } catch (...) {
                D->GetOptions()->SetAutoPrepare(AutoPrepare);
                throw;
            }
            D->GetOptions()->SetAutoPrepare(AutoPrepare);
        }
    } catch (...) {
        Finish();
        throw;
    }
    Finish();
}

void TCustomMSConnection::ProcessError(Exception& E, bool& Fail, bool& Reconnect, bool& Reexecute,
                                       Integer ReconnectAttempt, TConnLostCause& ConnLostCause)
{
    TCustomDAConnection::ProcessError(E, Fail, Reconnect, Reexecute, ReconnectAttempt, ConnLostCause);
    if (!Reconnect)
        return;
    for (int I = 0; I < GetDataSetCount(); ++I) {
        auto* DataSet = dynamic_cast<TCustomDADataSet*>(GetDataSet(I));
        auto* RecordSet = DataSet != nullptr ? dynamic_cast<TOLEDBRecordSet*>(DataSet->GetIRecordSet()) : nullptr;
        if (RecordSet != nullptr && RecordSet->GetIRowset() != nullptr) {
            Reconnect = false;
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// TMSConnection

TMSConnection::TMSConnection(TComponent* Owner) : TCustomMSConnection(Owner)
{
    SetOptionsObject(std::make_unique<TMSConnectionOptions>(this));
    FDatabase.clear();
    SetAuthentication(auServer);
    FPort = 1433;
    SetConnectionTimeout(15);
    FSPID = -1;
}

TMSConnection::~TMSConnection()
{
    if (auto* C = dynamic_cast<TOLEDBConnection*>(GetIConnection()))
        C->SetOnInfoMessage(nullptr);
}

TMSConnectionOptions* TMSConnection::GetOptions() const
{
    auto* O = dynamic_cast<TMSConnectionOptions*>(TCustomDAConnection::GetOptions());
    if (O == nullptr)
        throw EInvalidCast(u"Invalid class typecast");
    return O;
}

void TMSConnection::SetOptions(const TMSConnectionOptions* Value) { GetOptions()->Assign(Value); }

void TMSConnection::SetAuthentication(TMSAuthentication Value)
{
    if (FAuthentication == Value)
        return;
    Disconnect();
    FAuthentication = Value;
    if (GetIConnection() != nullptr)
        GetIConnection()->SetProp(propAuthentication, Ord(Value));
}

void TMSConnection::SetPort(Integer Value)
{
    if (FPort == Value)
        return;
    Disconnect();
    FPort = Value;
    if (GetIConnection() != nullptr)
        GetIConnection()->SetProp(propPort, Variant(Value));
}

void TMSConnection::SetConnectionTimeout(Integer Value)
{
    if (FConnectionTimeout == Value)
        return;
    FConnectionTimeout = Value;
    if (GetIConnection() != nullptr)
        GetIConnection()->SetProp(propConnectionTimeout, Variant(Value));
}

void TMSConnection::AssignTo(TPersistent* Dest) const
{
    TCustomMSConnection::AssignTo(Dest);
    if (auto* D = dynamic_cast<TMSConnection*>(Dest)) {
        D->SetAuthentication(FAuthentication);
        D->SetPort(FPort);
        D->SetConnectionTimeout(FConnectionTimeout);
    }
}

std::unique_ptr<TCustomConnectionStringBuilder> TMSConnection::CreateConnectionStringBuilder()
{
    return std::make_unique<TMSConnectionStringBuilder>(
        [this](Integer Code) {
            Variant Value;
            GetConnectionStringParam(Code, Value);
            return Value;
        },
        [this](Integer Code, const Variant& Value) { SetConnectionStringParam(Code, Value); });
}

void TMSConnection::GetConnectionStringParam(Integer Code, Variant& Value)
{
    const TMSConnectionOptions* O = GetOptions();
    switch (Code) {
    case propUsername: Value = Variant(GetUsername()); break;
    case propPassword: Value = Variant(GetPassword()); break;
    case propServer: Value = Variant(GetServer()); break;
    case propConnectionTimeout: Value = Variant(FConnectionTimeout); break;
    case propDatabase: Value = Variant(FDatabase); break;
    case propPort: Value = Variant(FPort); break;
    case propAuthentication: Value = Ord(FAuthentication); break;
    case propLanguage: Value = Variant(O->GetLanguage()); break;
    case propEncrypt: Value = Variant(O->GetEncrypt()); break;
    case propNetworkLibrary: Value = Variant(O->GetNetworkLibrary()); break;
    case propPacketSize: Value = Variant(O->GetPacketSize()); break;
    case propApplicationName: Value = Variant(O->GetApplicationName()); break;
    case propWorkstationID: Value = Variant(O->GetWorkstationID()); break;
    case propAutoTranslate: Value = Variant(O->GetAutoTranslate()); break;
    case propProvider: Value = Ord(O->GetProvider()); break;
    case propPersistSecurityInfo: Value = Variant(O->GetPersistSecurityInfo()); break;
    case propInitialFileName: Value = Variant(O->GetInitialFileName()); break;
    case propMultipleActiveResultSets: Value = Variant(O->GetMultipleActiveResultSets()); break;
    case propFailoverPartner: Value = Variant(O->GetFailoverPartner()); break;
    case propTrustServerCertificate: Value = Variant(O->GetTrustServerCertificate()); break;
    case propCompactVersion: Value = Ord(O->GetCompactVersion()); break;
    case propNativeClientVersion: Value = Ord(O->GetNativeClientVersion()); break;
    case propForceCreateDatabase: Value = Variant(O->GetForceCreateDatabase()); break;
    case propApplicationIntent: Value = Ord(O->GetApplicationIntent()); break;
    default: TCustomMSConnection::GetConnectionStringParam(Code, Value);
    }
}

void TMSConnection::SetConnectionStringParam(Integer Code, const Variant& Value)
{
    TMSConnectionOptions* O = GetOptions();
    switch (Code) {
    case propUsername: SetUsername(Value.AsString()); break;
    case propServer: SetServer(Value.AsString()); break;
    case propConnectionTimeout: SetConnectionTimeout(Value.AsInteger()); break;
    case propPort: SetPort(Value.AsInteger()); break;
    case propAuthentication: SetAuthentication(static_cast<TMSAuthentication>(Value.AsInteger())); break;
    case propLanguage: O->SetLanguage(Value.AsString()); break;
    case propNetworkLibrary: O->SetNetworkLibrary(Value.AsString()); break;
    case propPacketSize: O->SetPacketSize(Value.AsInteger()); break;
    case propApplicationName: O->SetApplicationName(Value.AsString()); break;
    case propWorkstationID: O->SetWorkstationID(Value.AsString()); break;
    // Arrives as the string's text ("True", "False" or a number).
    case propAutoTranslate:
        O->SetAutoTranslate(Value.VarType() == varUString ? StrToBool(Value.AsString()) : Value.AsBoolean());
        break;
    case propPersistSecurityInfo: O->SetPersistSecurityInfo(Value.AsBoolean()); break;
    case propInitialFileName: O->SetInitialFileName(Value.AsString()); break;
    case propMultipleActiveResultSets: O->SetMultipleActiveResultSets(Value.AsBoolean()); break;
    case propFailoverPartner: O->SetFailoverPartner(Value.AsString()); break;
    case propTrustServerCertificate: O->SetTrustServerCertificate(Value.AsBoolean()); break;
    case propApplicationIntent: O->SetApplicationIntent(static_cast<TApplicationIntent>(Value.AsInteger())); break;
    default: TCustomMSConnection::SetConnectionStringParam(Code, Value);
    }
}

void TMSConnection::FillConnectionProps(TOLEDBConnection* Connection)
{
    TCustomMSConnection::FillConnectionProps(Connection);
    Connection->SetProp(propAuthentication, Ord(FAuthentication));
    Connection->SetProp(propPort, Variant(FPort));
    Connection->SetProp(propConnectionTimeout, Variant(FConnectionTimeout));
    const TMSConnectionOptions* O = GetOptions();
    Connection->SetProp(propLanguage, Variant(O->GetLanguage()));
    Connection->SetProp(propPersistSecurityInfo, Variant(O->GetPersistSecurityInfo()));
    Connection->SetProp(propAutoTranslate, Variant(O->GetAutoTranslate()));
    Connection->SetProp(propNetworkLibrary, Variant(O->GetNetworkLibrary()));
    Connection->SetProp(propApplicationName, Variant(O->GetApplicationName()));
    Connection->SetProp(propWorkstationID, Variant(O->GetWorkstationID()));
    Connection->SetProp(propPacketSize, Variant(O->GetPacketSize()));
    Connection->SetProp(propInitialFileName, Variant(O->GetInitialFileName()));
    Connection->SetProp(propMultipleActiveResultSets, Variant(O->GetMultipleActiveResultSets()));
    Connection->SetProp(propFailoverPartner, Variant(O->GetFailoverPartner()));
    Connection->SetProp(propTrustServerCertificate, Variant(O->GetTrustServerCertificate()));
    Connection->SetProp(propApplicationIntent, Ord(O->GetApplicationIntent()));
}

void TMSConnection::FillConnectionParameters(TMSConnectionParameters* Parameters)
{
    TCustomMSConnection::FillConnectionParameters(Parameters);
    const TMSConnectionOptions* O = GetOptions();
    Parameters->Language = O->GetLanguage();
    Parameters->PersistSecurityInfo = O->GetPersistSecurityInfo();
    Parameters->AutoTranslate = O->GetAutoTranslate();
    Parameters->Authentication = FAuthentication;
    Parameters->Port = FPort;
    Parameters->NetworkLibrary = O->GetNetworkLibrary();
    Parameters->ApplicationName = O->GetApplicationName();
    Parameters->WorkstationID = O->GetWorkstationID();
    Parameters->PacketSize = O->GetPacketSize();
    Parameters->TrustServerCertificate = O->GetTrustServerCertificate();
    Parameters->ApplicationIntent = O->GetApplicationIntent();
    // Settings that make a different connection: pooled on too, so a
    // component never gets a connection made with other values.
    Parameters->InitialFileName = O->GetInitialFileName();
    Parameters->MultipleActiveResultSets = O->GetMultipleActiveResultSets();
    Parameters->FailoverPartner = O->GetFailoverPartner();
    Parameters->ConnectionTimeout = FConnectionTimeout;
}

void TMSConnection::ConnectionInstalled(TOLEDBConnection* Connection)
{
    Connection->SetOnInfoMessage([this](EMSError& E) { DoInfoMessage(E); });
}

void TMSConnection::DoInfoMessage(EMSError& E)
{
    MSSQLMonitorClass()->InfoMessage(this, E.GetMessage());
    if (OnInfoMessage)
        OnInfoMessage(this, E);
}

void TMSConnection::DisconnectFromServer()
{
    // The process id belongs to the server session that ends here: a new
    // session gets a new one, and change notification names its queue by it.
    FSPID = -1;
    if (auto* C = dynamic_cast<TOLEDBConnection*>(GetIConnection()); C != nullptr && C->GetPool() != nullptr)
        C->SetOnInfoMessage(nullptr);
    TCustomMSConnection::DisconnectFromServer();
}

Integer TMSConnection::GetSPID()
{
    if (FSPID != -1)
        return FSPID;
    // The statement of ExecSQL; the SQL component makes Result its
    // input/output integer parameter.
    auto* Cmd = static_cast<TMSSQL*>(GetCommand());
    Cmd->GetSQL()->Clear();
    Cmd->SetSQLText(u"SET :Result = @@SPID");
    TMSParam* Result = Cmd->FindResultParam();
    assert(Result != nullptr);
    Cmd->Execute();
    FSPID = Result->GetAsInteger();
    return FSPID;
}

void TMSConnection::ChangePassword(const String& NewPassword)
{
    const bool WasConnected = GetConnected();
    const String OldPassword = GetPassword();
    const bool OldLoginPrompt = GetLoginPrompt();
    if (WasConnected)
        Disconnect();
    else
        CreateIConnection();
    auto Restore = [&] {
        if (GetIConnection() != nullptr)
            GetIConnection()->SetProp(propOldPassword, Variant(String()));
        SetLoginPrompt(OldLoginPrompt);
        if (!WasConnected)
            Disconnect();
    };
    try {
        SetLoginPrompt(false);
        if (GetIConnection() == nullptr)
            CreateIConnection();
        GetIConnection()->SetProp(propOldPassword, Variant(OldPassword));
        SetPassword(NewPassword);
        try {
            Connect();
        } catch (...) {
            SetPassword(OldPassword);
            throw;
        }
    } catch (...) {
        Restore();
        throw;
    }
    Restore();
}
