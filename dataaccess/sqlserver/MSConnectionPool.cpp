// SQL Server connection pooling: the key that tells SQL Server connections
// apart, and the factory that opens a pooled OLE DB connection from it.
// The generic pool (framework/CRConnectionPool) does the rest.
//
// The key holds every setting that changes what a connection is once it is
// open. Besides the settings the component always pooled on, it holds the
// initial file name, MARS, the failover partner, the connection time-out
// and the lock time-out: without them a component asking for MARS could be
// handed a pooled connection without it (or one attached to another file),
// and the factory could not make the connection it was asked for.
#include "sqlserver/MSConnectionPool.h"

#include "framework/DASQLMonitor.h"
#include "rtl/StrUtils.h"

#include <mutex>

// ---------------------------------------------------------------------------
// TMSConnectionParameters

std::unique_ptr<TCRConnectionParameters> TMSConnectionParameters::Clone() const
{
    auto Result = std::make_unique<TMSConnectionParameters>();
    Result->Assign(this);
    return Result;
}

void TMSConnectionParameters::AssignTo(TPersistent* Dest) const
{
    if (auto* D = dynamic_cast<TMSConnectionParameters*>(Dest)) {
        D->Database = Database;
        D->Port = Port;
        D->IsolationLevel = IsolationLevel;
        D->Authentication = Authentication;
        D->Provider = Provider;
        D->CompactVersion = CompactVersion;
        D->NativeClientVersion = NativeClientVersion;
        D->QuotedIdentifier = QuotedIdentifier;
        D->Language = Language;
        D->Encrypt = Encrypt;
        D->PersistSecurityInfo = PersistSecurityInfo;
        D->AutoTranslate = AutoTranslate;
        D->NetworkLibrary = NetworkLibrary;
        D->ApplicationName = ApplicationName;
        D->WorkstationID = WorkstationID;
        D->PacketSize = PacketSize;
        D->TrustServerCertificate = TrustServerCertificate;
        D->ForceCreateDatabase = ForceCreateDatabase;
        D->ApplicationIntent = ApplicationIntent;
        D->InitialFileName = InitialFileName;
        D->MultipleActiveResultSets = MultipleActiveResultSets;
        D->FailoverPartner = FailoverPartner;
        D->ConnectionTimeout = ConnectionTimeout;
        D->UseLockTimeout = UseLockTimeout;
        D->LockTimeout = LockTimeout;
    }
    TCRConnectionParameters::AssignTo(Dest);
}

String TMSConnectionParameters::ConnectionParamsToString() const
{
    return TCRConnectionParameters::ConnectionParamsToString() + Format(u"Database=%s\r", {Database});
}

bool TMSConnectionParameters::Equals(const TCRConnectionParameters* ConnectionParameters) const
{
    if (!TCRConnectionParameters::Equals(ConnectionParameters))
        return false;
    const auto* P = dynamic_cast<const TMSConnectionParameters*>(ConnectionParameters);
    if (P == nullptr)
        return true;
    bool Result = SameText(Database, P->Database) && Port == P->Port && IsolationLevel == P->IsolationLevel &&
                  Authentication == P->Authentication && Provider == P->Provider &&
                  QuotedIdentifier == P->QuotedIdentifier && SameText(Language, P->Language) &&
                  Encrypt == P->Encrypt && PersistSecurityInfo == P->PersistSecurityInfo &&
                  AutoTranslate == P->AutoTranslate && SameText(NetworkLibrary, P->NetworkLibrary) &&
                  SameText(ApplicationName, P->ApplicationName) && SameText(WorkstationID, P->WorkstationID) &&
                  PacketSize == P->PacketSize && TrustServerCertificate == P->TrustServerCertificate &&
                  ForceCreateDatabase == P->ForceCreateDatabase && ApplicationIntent == P->ApplicationIntent &&
                  SameText(InitialFileName, P->InitialFileName) &&
                  MultipleActiveResultSets == P->MultipleActiveResultSets &&
                  SameText(FailoverPartner, P->FailoverPartner) && ConnectionTimeout == P->ConnectionTimeout &&
                  UseLockTimeout == P->UseLockTimeout && (!UseLockTimeout || LockTimeout == P->LockTimeout);
    // A client version only names which provider library to load, so it
    // only tells connections apart for the provider it belongs to.
    if (Result && Provider == prCompact)
        Result = CompactVersion == P->CompactVersion;
    if (Result && Provider == prNativeClient)
        Result = NativeClientVersion == P->NativeClientVersion;
    return Result;
}

bool TMSConnectionParameters::SetProp(Integer Prop, const Variant& Value)
{
    switch (Prop) {
    case propIsolationLevel: IsolationLevel = static_cast<TCRIsolationLevel>(Value.AsInteger()); break;
    case propDatabase: Database = Value.AsString(); break;
    case propPort: Port = Value.AsInteger(); break;
    case propAuthentication: Authentication = static_cast<TMSAuthentication>(Value.AsInteger()); break;
    case propQuotedIdentifier: QuotedIdentifier = Value.AsBoolean(); break;
    case propLanguage: Language = Value.AsString(); break;
    case propEncrypt: Encrypt = Value.AsBoolean(); break;
    case propNetworkLibrary: NetworkLibrary = Value.AsString(); break;
    case propPacketSize: PacketSize = Value.AsInteger(); break;
    case propApplicationName: ApplicationName = Value.AsString(); break;
    case propWorkstationID: WorkstationID = Value.AsString(); break;
    case propAutoTranslate: AutoTranslate = Value.AsBoolean(); break;
    case propProvider: Provider = static_cast<TOLEDBProvider>(Value.AsInteger()); break;
    case propPersistSecurityInfo: PersistSecurityInfo = Value.AsBoolean(); break;
    case propTrustServerCertificate: TrustServerCertificate = Value.AsBoolean(); break;
    case propCompactVersion: CompactVersion = static_cast<TCompactVersion>(Value.AsInteger()); break;
    case propNativeClientVersion: NativeClientVersion = static_cast<TNativeClientVersion>(Value.AsInteger()); break;
    case propForceCreateDatabase: ForceCreateDatabase = Value.AsBoolean(); break;
    case propApplicationIntent: ApplicationIntent = static_cast<TApplicationIntent>(Value.AsInteger()); break;
    case propInitialFileName: InitialFileName = Value.AsString(); break;
    case propMultipleActiveResultSets: MultipleActiveResultSets = Value.AsBoolean(); break;
    case propFailoverPartner: FailoverPartner = Value.AsString(); break;
    case propConnectionTimeout: ConnectionTimeout = Value.AsInteger(); break;
    case propUseLockTimeout: UseLockTimeout = Value.AsBoolean(); break;
    case propLockTimeout: LockTimeout = Value.AsInteger(); break;
    default: return TCRConnectionParameters::SetProp(Prop, Value);
    }
    return true;
}

// ---------------------------------------------------------------------------
// TMSLocalConnectionPool

TMSLocalConnectionPool::~TMSLocalConnectionPool()
{
    // The pooled connections are OLE DB connections: free them while this
    // part of the pool still stands.
    Reset();
}

std::unique_ptr<TCRConnection> TMSLocalConnectionPool::CreateNewConnector()
{
    const auto* P = static_cast<const TMSConnectionParameters*>(GetConnectionParameters());
    auto Connection = std::make_unique<TOLEDBConnection>();
    Connection->SetProp(propDatabase, Variant(P->Database));
    Connection->SetProp(propPort, Variant(P->Port));
    Connection->SetProp(propAuthentication, Variant(static_cast<Integer>(P->Authentication)));
    Connection->SetProp(propProvider, Variant(static_cast<Integer>(P->Provider)));
    Connection->SetProp(propCompactVersion, Variant(static_cast<Integer>(P->CompactVersion)));
    Connection->SetProp(propNativeClientVersion, Variant(static_cast<Integer>(P->NativeClientVersion)));
    Connection->SetProp(propQuotedIdentifier, Variant(P->QuotedIdentifier));
    Connection->SetProp(propLanguage, Variant(P->Language));
    Connection->SetProp(propEncrypt, Variant(P->Encrypt));
    Connection->SetProp(propPersistSecurityInfo, Variant(P->PersistSecurityInfo));
    Connection->SetProp(propAutoTranslate, Variant(P->AutoTranslate));
    Connection->SetProp(propNetworkLibrary, Variant(P->NetworkLibrary));
    Connection->SetProp(propApplicationName, Variant(P->ApplicationName));
    Connection->SetProp(propWorkstationID, Variant(P->WorkstationID));
    Connection->SetProp(propPacketSize, Variant(P->PacketSize));
    Connection->SetProp(propTrustServerCertificate, Variant(P->TrustServerCertificate));
    Connection->SetProp(propForceCreateDatabase, Variant(P->ForceCreateDatabase));
    Connection->SetProp(propApplicationIntent, Variant(static_cast<Integer>(P->ApplicationIntent)));
    // The settings the key holds beyond the component's historic ones: the
    // connection must be what its pool says it is.
    Connection->SetProp(propInitialFileName, Variant(P->InitialFileName));
    Connection->SetProp(propMultipleActiveResultSets, Variant(P->MultipleActiveResultSets));
    Connection->SetProp(propFailoverPartner, Variant(P->FailoverPartner));
    Connection->SetProp(propConnectionTimeout, Variant(P->ConnectionTimeout));
    Connection->SetProp(propUseLockTimeout, Variant(P->UseLockTimeout));
    if (P->UseLockTimeout)
        Connection->SetProp(propLockTimeout, Variant(P->LockTimeout));
    Connection->SetOnError(P->OnError);
    Connection->GetInternalTransaction()->SetProp(propIsolationLevel,
                                                  Variant(static_cast<Integer>(P->IsolationLevel)));
    Connection->SetUsername(P->Username);
    Connection->SetPassword(P->Password);
    Connection->SetServer(P->Server);
    return Connection;
}

// ---------------------------------------------------------------------------
// TMSConnectionPoolManager

namespace {

// Guards only the making of the process-wide manager; the manager locks
// its own lookups.
std::mutex& ManagerLock()
{
    static std::mutex Lock;
    return Lock;
}

std::unique_ptr<TMSConnectionPoolManager>& Manager()
{
    static std::unique_ptr<TMSConnectionPoolManager> Instance;
    return Instance;
}

}  // namespace

TMSConnectionPoolManager::~TMSConnectionPoolManager()
{
    StopValidation();
    InternalClear();
}

std::unique_ptr<TCRConnectionPool> TMSConnectionPoolManager::CreateConnectionPool(
    const TCRConnectionParameters* Parameters)
{
    return std::make_unique<TMSLocalConnectionPool>(this, Parameters);
}

TCRConnection* TMSConnectionPoolManager::GetConnection(const TMSConnectionParameters* ConnectionParameters,
                                                       TCustomDASQLMonitorClass* MonitorClass)
{
    TMSConnectionPoolManager* M;
    {
        std::lock_guard<std::mutex> Guard(ManagerLock());
        if (!Manager()) {
            Manager() = std::make_unique<TMSConnectionPoolManager>();
            if (MonitorClass != nullptr)
                Manager()->SetSQLMonitorClass([MonitorClass](const String& Msg) {
                    MonitorClass->PoolMessage(nullptr, Msg, false, false);
                });
        }
        M = Manager().get();
    }
    return M->InternalGetConnection(ConnectionParameters);
}

void TMSConnectionPoolManager::Clear()
{
    std::lock_guard<std::mutex> Guard(ManagerLock());
    if (Manager())
        Manager()->InternalClear();
}

Integer TMSConnectionPoolManager::PoolCount()
{
    std::lock_guard<std::mutex> Guard(ManagerLock());
    return Manager() ? Manager()->GetPoolCount() : 0;
}
