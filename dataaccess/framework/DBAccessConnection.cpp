// The connection component: its options, the roads of opening and closing
// with the ConnectCount that drives disconnected mode, the login prompt,
// sharing a server connection, its clients and bound transactions, the
// failover decisions, and the stored password form (see DBAccess.h for why
// that form is only a scramble and must stay as it is).
#include "framework/DBAccess.h"

#include "framework/CRConnectionPool.h"
#include "framework/CRConnectionString.h"
#include "framework/CRVio.h"
#include "framework/DASQLMonitor.h"
#include "framework/DBAccessConnectDialog.h"

#include "store/MemUtils.h"

#include <algorithm>
#include <cassert>
#include <exception>

TDASQLMonitorClass* DefaultSQLMonitorClass()
{
    // The monitor component's own class: it has no current instance, so it
    // only hands prepare and execute to the debug-dialog hook.
    return CustomDASQLMonitorClass();
}

void EncryptBytes(std::vector<Byte>& Bytes)
{
    for (Byte& B : Bytes)
        B = static_cast<Byte>(~B);
}

void DecryptBytes(std::vector<Byte>& Bytes)
{
    EncryptBytes(Bytes);  // the complement is its own inverse
}

String EncryptPassword(const String& Password)
{
    static const char16_t Digits[] = u"0123456789ABCDEF";
    std::vector<Byte> Bytes;
    Bytes.reserve(Password.size() * 2);
    for (char16_t C : Password) {
        Bytes.push_back(static_cast<Byte>(C & 0xFF));
        Bytes.push_back(static_cast<Byte>(C >> 8));
    }
    EncryptBytes(Bytes);
    String Result;
    Result.reserve(Bytes.size() * 2);
    for (Byte B : Bytes) {
        Result += Digits[B >> 4];
        Result += Digits[B & 0x0F];
    }
    return Result;
}

namespace {

int HexValue(char16_t C)
{
    if (C >= u'0' && C <= u'9')
        return C - u'0';
    if (C >= u'A' && C <= u'F')
        return C - u'A' + 10;
    if (C >= u'a' && C <= u'f')
        return C - u'a' + 10;
    return -1;
}

} // namespace

String DecryptPassword(const String& Text)
{
    std::vector<Byte> Bytes;
    for (size_t I = 0; I + 1 < Text.size(); I += 2) {
        int Hi = HexValue(Text[I]);
        int Lo = HexValue(Text[I + 1]);
        if (Hi < 0 || Lo < 0)
            break;
        Bytes.push_back(static_cast<Byte>(Hi * 16 + Lo));
    }
    DecryptBytes(Bytes);
    String Result;
    for (size_t I = 0; I + 1 < Bytes.size(); I += 2)
        Result += static_cast<char16_t>(Bytes[I] | (Bytes[I + 1] << 8));
    return Result;
}

// ---------------------------------------------------------------------------
// Options

void TDAConnectionOptions::SetDisconnectedMode(bool Value)
{
    if (Value == FDisconnectedMode)
        return;
    if (FOwner != nullptr)
        FOwner->Disconnect();
    FDisconnectedMode = Value;
    if (FOwner != nullptr && FOwner->GetIConnection() != nullptr)
        FOwner->GetIConnection()->SetProp(propDisconnectedMode, Variant(Value));
}

void TDAConnectionOptions::SetDefaultSortType(TSortType Value)
{
    if (Value == FDefaultSortType)
        return;
    FDefaultSortType = Value;
    if (FOwner != nullptr && FOwner->GetIConnection() != nullptr)
        FOwner->GetIConnection()->SetProp(propDefaultSortType, Variant(static_cast<Integer>(Value)));
}

void TDAConnectionOptions::SetEnableBCD(bool Value)
{
    FEnableBCD = Value;
    if (FOwner != nullptr && FOwner->GetIConnection() != nullptr)
        FOwner->GetIConnection()->SetProp(propEnableBCD, Variant(Value));
}

void TDAConnectionOptions::SetEnableFMTBCD(bool Value)
{
    FEnableFMTBCD = Value;
    if (FOwner != nullptr && FOwner->GetIConnection() != nullptr)
        FOwner->GetIConnection()->SetProp(propEnableFMTBCD, Variant(Value));
}

void TDAConnectionOptions::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TDAConnectionOptions*>(Dest);
    if (D == nullptr) {
        TPersistent::AssignTo(Dest);
        return;
    }
    D->FKeepDesignConnected = FKeepDesignConnected;
    D->SetDisconnectedMode(FDisconnectedMode);
    D->FLocalFailover = FLocalFailover;
    D->SetEnableBCD(FEnableBCD);
    D->SetEnableFMTBCD(FEnableFMTBCD);
    D->FAllowImplicitConnect = FAllowImplicitConnect;
}

void TPoolingOptions::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TPoolingOptions*>(Dest);
    if (D == nullptr) {
        TPersistent::AssignTo(Dest);
        return;
    }
    D->MaxPoolSize = MaxPoolSize;
    D->MinPoolSize = MinPoolSize;
    D->ConnectionLifetime = ConnectionLifetime;
    D->Validate = Validate;
}

// ---------------------------------------------------------------------------
// TCustomDAConnection: life and settings

TCustomDAConnection::TCustomDAConnection(TComponent* Owner)
    : TCustomConnection(Owner), FOptions(std::make_unique<TDAConnectionOptions>(this)),
      FPoolingOptions(std::make_unique<TPoolingOptions>(this)), FTransactions(std::make_unique<TDATransactions>())
{
    SetLoginPrompt(true);
}

TCustomDAConnection::TCustomDAConnection(TComponent* Owner, const String& ConnectString) : TCustomDAConnection(Owner)
{
    SetConnectString(ConnectString);
}

TCustomDAConnection::~TCustomDAConnection()
{
    Destroying();
    try {
        Disconnect();
    } catch (...) {
        // Nothing may leave a destructor; fatal errors are already dropped
        // by the close itself.
    }
    if (FIOHandler != nullptr) {
        TCRIOHandlerUtils::UnRegisterClient(FIOHandler, this);
        RemoveFreeNotification(FIOHandler);
        FIOHandler = nullptr;
    }
    DetachComponents();
    FCommand.reset();
    if (FInternalTransaction != nullptr) {
        TDATransaction* Internal = FInternalTransaction;
        FTransactions->Remove(Internal);
        FInternalTransaction = nullptr;
        delete Internal;
    }
    for (Integer I = FTransactions->GetCount() - 1; I >= 0; --I) {
        if (I >= FTransactions->GetCount())
            continue;
        TDATransaction* T = FTransactions->GetItems(I);
        try {
            RemoveTransaction(T);
        } catch (...) {
            // A transaction that could not be closed still lets go of this
            // connection: it must not keep a pointer to it.
            T->FConnections.Remove(this);
            if (T->FDefaultConnection == this)
                T->FDefaultConnection = nullptr;
            FTransactions->Remove(T);
        }
    }
    SQLMonitorClass()->ObjectDestroyed(this);
    FSQLs.clear();
    FreeIConnection();
}

void TCustomDAConnection::SetUsername(const String& Value)
{
    if (Value == FUsername)
        return;
    Disconnect();
    FUsername = Value;
}

void TCustomDAConnection::SetPassword(const String& Value)
{
    if (Value == FPassword)
        return;
    Disconnect();
    FPassword = Value;
}

void TCustomDAConnection::SetServer(const String& Value)
{
    if (Value == FServer)
        return;
    Disconnect();
    FServer = Value;
}

void TCustomDAConnection::SetAutoCommit(bool Value)
{
    FAutoCommit = Value;
    if (FIConnection != nullptr)
        FIConnection->SetProp(propAutoCommit, Variant(Value));
}

void TCustomDAConnection::SetConvertEOL(bool Value)
{
    FConvertEOL = Value;
    if (FIConnection != nullptr)
        FIConnection->SetProp(propConvertEOL, Variant(Value));
}

void TCustomDAConnection::SetPooling(bool Value)
{
    if (Value == FPooling)
        return;
    Disconnect();
    FreeIConnection();
    FPooling = Value;
}

void TCustomDAConnection::SetIOHandler(TCRIOHandler* Value)
{
    if (Value == FIOHandler)
        return;
    if (FIOHandler != nullptr) {
        TCRIOHandlerUtils::UnRegisterClient(FIOHandler, this);
        RemoveFreeNotification(FIOHandler);
    }
    Disconnect();
    FIOHandler = Value;
    if (Value != nullptr) {
        TCRIOHandlerUtils::RegisterClient(Value, this);
        FreeNotification(Value);
    }
    if (FIConnection != nullptr)
        FIConnection->SetIOHandler(Value);
}

void TCustomDAConnection::Notification(TComponent* AComponent, TOperation Operation)
{
    if (Operation == opRemove) {
        if (AComponent == FDefaultTransaction)
            SetDefaultTransaction(nullptr);
        if (AComponent == FConnectDialog)
            FConnectDialog = nullptr;
        if (AComponent == FIOHandler) {
            FIOHandler = nullptr;  // it is going away: nothing to unregister from
            if (FIConnection != nullptr)
                FIConnection->SetIOHandler(nullptr);
        }
        std::lock_guard<std::recursive_mutex> Lock(FClientLock);
        // A SQL component freed without unregistering leaves by its identity:
        // it is no longer whole enough to be asked anything.
        TObject* Gone = AComponent;
        FSQLs.erase(std::remove_if(FSQLs.begin(), FSQLs.end(), [&](const TSQLEntry& S) { return S.Object == Gone; }),
                    FSQLs.end());
    }
    TCustomConnection::Notification(AComponent, Operation);
}

void TCustomDAConnection::SetConnectDialog(TCustomConnectDialog* Value)
{
    if (Value == FConnectDialog)
        return;
    if (FConnectDialog != nullptr) {
        RemoveFreeNotification(FConnectDialog);
        if (FConnectDialog->GetConnection() == this)
            FConnectDialog->SetConnection(nullptr);
    }
    FConnectDialog = Value;
    if (Value != nullptr) {
        FreeNotification(Value);
        Value->SetConnection(this);
    }
}

void TCustomDAConnection::AssignConnectParams(TCustomDAConnection* Source)
{
    SetUsername(Source->FUsername);
    SetPassword(Source->FPassword);
    SetServer(Source->FServer);
}

void TCustomDAConnection::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TCustomDAConnection*>(Dest);
    if (D == nullptr) {
        TCustomConnection::AssignTo(Dest);
        return;
    }
    D->SetUsername(FUsername);
    D->SetPassword(FPassword);
    D->SetServer(FServer);
    D->SetLoginPrompt(GetLoginPrompt());
    D->FPoolingOptions->Assign(FPoolingOptions.get());
    D->SetPooling(FPooling);
    D->SetConnectDialog(FConnectDialog);
    D->OnError = OnError;
    D->SetConvertEOL(FConvertEOL);
    D->FOptions->Assign(FOptions.get());
    D->SetAutoCommit(FAutoCommit);
    // The rules decide the copy's field types: without them its datasets
    // would show other types than the source's.
    if (FDataTypeMap)
        D->GetDataTypeMap()->Assign(FDataTypeMap.get());
    else
        D->GetDataTypeMap()->Clear();
    D->AfterConnect = AfterConnect;
    D->BeforeConnect = BeforeConnect;
    D->AfterDisconnect = AfterDisconnect;
    D->BeforeDisconnect = BeforeDisconnect;
    D->OnLogin = OnLogin;
}

void TCustomDAConnection::GetLoginParams(TStrings* List)
{
    List->Add(u"SERVER=" + FServer);
    List->Add(u"USERNAME=" + FUsername);
    List->Add(u"PASSWORD=" + FPassword);
}

void TCustomDAConnection::SetLoginParams(TStrings* List)
{
    SetServer(List->GetValue(u"SERVER"));
    SetUsername(List->GetValue(u"USERNAME"));
    SetPassword(List->GetValue(u"PASSWORD"));
}

void TCustomDAConnection::DefineProperties(TFiler* Filer)
{
    TCustomConnection::DefineProperties(Filer);
    Filer->DefineProperty(
        u"Username", [this](TReader* R) { SetUsername(R->ReadString()); },
        [this](TWriter* W) { W->WriteString(FUsername); }, !FUsername.empty());
    Filer->DefineProperty(
        u"Server", [this](TReader* R) { SetServer(R->ReadString()); }, [this](TWriter* W) { W->WriteString(FServer); },
        !FServer.empty());
    Filer->DefineProperty(
        u"LoginPrompt", [this](TReader* R) { SetLoginPrompt(R->ReadBoolean()); },
        [this](TWriter* W) { W->WriteBoolean(GetLoginPrompt()); }, !GetLoginPrompt());
    Filer->DefineProperty(
        u"AutoCommit", [this](TReader* R) { SetAutoCommit(R->ReadBoolean()); },
        [this](TWriter* W) { W->WriteBoolean(FAutoCommit); }, !FAutoCommit);
    Filer->DefineProperty(
        u"DataTypeMap", [this](TReader* R) { R->ReadCollection(GetDataTypeMap()); },
        [this](TWriter* W) { W->WriteCollection(FDataTypeMap.get()); },
        FDataTypeMap && FDataTypeMap->GetCount() > 0);
    // Read while csReading: only remembered, and opened by Loaded.
    Filer->DefineProperty(
        u"Connected", [this](TReader* R) { SetConnected(R->ReadBoolean()); },
        [](TWriter* W) { W->WriteBoolean(true); }, IsConnectedStored());
    // The plain form is still read from settings stored before the
    // scrambled one existed, and never written.
    Filer->DefineProperty(u"Password", [this](TReader* R) { SetPassword(R->ReadString()); }, nullptr, false);
    Filer->DefineProperty(
        u"EncryptedPassword", [this](TReader* R) { SetPassword(DecryptPassword(R->ReadString())); },
        [this](TWriter* W) { W->WriteString(EncryptPassword(FPassword)); }, !FPassword.empty());
}

void TCustomDAConnection::Loaded()
{
    // The base would open whenever the form said Connected; here only a
    // component that may stay connected does.
    TComponent::Loaded();
    bool Open = GetStreamedConnected() && (FOptions->GetKeepDesignConnected() || IsDesigning());
    SetStreamedConnected(false);
    if (!Open)
        return;
    try {
        SetConnected(true);
    } catch (const Exception&) {
        // At design time the failure is the designer's to show; the form
        // itself still loads.
        if (!IsDesigning())
            throw;
    }
}

// ---------------------------------------------------------------------------
// Server connection object

void TCustomDAConnection::SetIConnection(TCRConnection* Value)
{
    if (Value != nullptr || (FIConnection != nullptr && !IsDestroying())) {
        for (TDAConnectionClient* Client : ClientsOf({ckSQL, ckDataSet}))
            Client->ServerConnectionChanged(Value);
    }
    FIConnection = Value;
    if (Value == nullptr)
        return;
    Value->SetOnError([this](Exception& E, bool& Fail, bool& Reconnect, bool& Reexecute, Integer Attempt,
                             TConnLostCause& Cause) { ProcessError(E, Fail, Reconnect, Reexecute, Attempt, Cause); });
    Value->SetOnReconnectError([this] { Disconnect(); });
    Value->SetOnReconnectSuccess([this] {
        if (AfterConnect)
            AfterConnect(this);
    });
    Value->SetComponent(this);
    // A new server object starts from the component's settings.
    Value->SetProp(propAutoCommit, Variant(FAutoCommit));
    Value->SetProp(propConvertEOL, Variant(FConvertEOL));
    Value->SetProp(propDisconnectedMode, Variant(FOptions->GetDisconnectedMode()));
    Value->SetProp(propEnableBCD, Variant(FOptions->GetEnableBCD()));
    Value->SetProp(propEnableFMTBCD, Variant(FOptions->GetEnableFMTBCD()));
    Value->SetProp(propDefaultSortType, Variant(static_cast<Integer>(FOptions->GetDefaultSortType())));
    Value->SetIOHandler(FIOHandler);
}

void TCustomDAConnection::ReleaseServerTransactions()
{
    for (Integer I = 0; I < FTransactions->GetCount(); ++I) {
        TDATransaction* T = FTransactions->GetItems(I);
        if (T->FITransaction == nullptr)
            continue;
        if (T->FShareTransaction)
            T->FreeITransaction();  // drops the reference only
        else if (FIConnection != nullptr)
            T->FITransaction->RemoveConnection(FIConnection);
    }
}

void TCustomDAConnection::FreeIConnection()
{
    TCRConnection* Old = FIConnection;
    if (Old == nullptr)
        return;
    ReleaseServerTransactions();
    SetIConnection(nullptr);
    if (Old->GetPool() != nullptr)
        Old->ReturnToPool();
    else
        delete Old;
}

void TCustomDAConnection::RemoveFromPool()
{
    if (FIConnection != nullptr)
        FIConnection->SetIsValid(false);
}

void TCustomDAConnection::AssignConnect(TCustomDAConnection* Source)
{
    if (Source == this)
        return;
    Disconnect();
    if (FPooling || (Source != nullptr && Source->FPooling))
        throw Exception(u"Operation is not allowed when Pooling is True");
    if (Source == nullptr) {
        if (FIConnection != nullptr)
            FIConnection->AssignConnect(nullptr);
        return;
    }
    AssignConnectParams(Source);
    if (FIConnection == nullptr && Source->FIConnection != nullptr)
        CreateIConnection();
    if (FIConnection != nullptr && Source->FIConnection == nullptr)
        FreeIConnection();
    else if (FIConnection != nullptr) {
        FIConnection->AssignConnect(Source->FIConnection);
        TCRTransaction* Own = FIConnection->GetInternalTransaction();
        if (Own->GetInTransaction()) {
            // Join the transaction the source's connection is in.
            TDATransaction* T = GetDefaultTransaction();
            T->CheckITransaction();
            if (T->FITransaction != nullptr)
                T->FITransaction->AddConnection(FIConnection);
        }
    }
}

// ---------------------------------------------------------------------------
// Opening and closing

bool TCustomDAConnection::IsLoginPromptNeeded()
{
    if (FLockLoginPrompt || !GetLoginPrompt())
        return false;
    return !(IsDesigning() && (GetComponentState().Contains(csReading) || GetStreamedConnected()));
}

void TCustomDAConnection::SetConnected(bool Value)
{
    if (GetConnected() == Value)
        return;
    bool Reading = GetComponentState().Contains(csReading);
    if (Reading) {
        SetStreamedConnected(Value);
        return;
    }
    if (!Value) {
        FConnectCount = 0;
        FShouldShowPrompt = true;
        if (BeforeDisconnect)
            BeforeDisconnect(this);
        // A client whose close fails because the connection is already lost
        // is told again. The repetition is bounded: a client that fails
        // every time would otherwise hold the close for ever, and the base
        // close below tells every client once more anyway.
        constexpr int MaxCloseBroadcasts = 3;
        for (int Attempt = 1;; ++Attempt) {
            try {
                SendConnectEvent(false);
                break;
            } catch (const EDAError& E) {
                if (!E.IsFatalError())
                    throw;
                if (Attempt == MaxCloseBroadcasts)
                    break;
            }
        }
        // BeforeDisconnect has fired: the base close must not fire it again.
        TNotifyEvent Saved = std::move(BeforeDisconnect);
        BeforeDisconnect = nullptr;
        try {
            TCustomConnection::SetConnected(false);
        } catch (...) {
            BeforeDisconnect = std::move(Saved);
            throw;
        }
        BeforeDisconnect = std::move(Saved);
        return;
    }

    Integer Before = FConnectCount++;
    if (GetLoginPrompt() && !IsDesigning() && OnLogin) {
        try {
            TStringList List;
            GetLoginParams(&List);
            OnLogin(this, &List);
            SetLoginParams(&List);
        } catch (...) {
            // A login handler that refuses leaves nothing counted.
            FConnectCount = Before;
            throw;
        }
    } else if (IsLoginPromptNeeded() && (FConnectDialog != nullptr || ConnectDialogClass() != nullptr)) {
        // The dialog opens the connection by itself. A dialog made here
        // lives for this prompt only.
        std::unique_ptr<TCustomConnectDialog, void (*)(TCustomConnectDialog*)> Made(
            nullptr, [](TCustomConnectDialog* D) { TComponent::Free(D); });
        TCustomConnectDialog* Dialog = FConnectDialog;
        if (Dialog == nullptr) {
            Made.reset(ConnectDialogClass()());
            Dialog = Made.get();
        }
        bool Connected = false;
        try {
            Dialog->SetConnection(this);
            Connected = Dialog->Execute();
        } catch (...) {
            if (!GetConnected())
                FConnectCount = Before;
            throw;
        }
        if (Connected) {
            FConnectCount = Before + 1;
            return;
        }
        FConnectCount = Before;
        if (GetStreamedConnected() || IsDesigning())
            throw EDatabaseError(u"Cannot connect to database");
        throw EAbort(u"Operation aborted");
    }
    // The open itself counts once; PerformConnect's own count is undone so
    // that a successful open leaves the count one higher than before.
    Integer Saved = FConnectCount;
    try {
        PerformConnect(false);
    } catch (...) {
        FConnectCount = GetConnected() ? Saved : Saved - 1;
        throw;
    }
    FConnectCount = Saved;
}

void TCustomDAConnection::PerformConnect(bool Retry)
{
    if (GetComponentState().Contains(csReading)) {
        SetStreamedConnected(true);
        return;
    }
    if (GetConnected())
        return;
    if (!Retry && BeforeConnect)
        BeforeConnect(this);
    ConnectToServer();
    ++FConnectCount;
    SendConnectEvent(true);
    if (AfterConnect)
        AfterConnect(this);
}

void TCustomDAConnection::ConnectToServer()
{
    Cardinal MessageID = 0;
    SQLMonitorClass()->DBConnect(this, MessageID, true);
    CreateIConnection();
    if (FIConnection == nullptr)
        return;
    PushOperation(clConnect, true);
    StartWait();
    try {
        // The internal default transaction works on the server connection's
        // own transaction.
        GetDataTypeMap()->WriteToRules(FIConnection->GetDataTypeMap());
        if (TDATransaction* Internal = GetInternalTransaction())
            Internal->CheckITransaction();
        FIConnection->SetUsername(FUsername);
        FIConnection->SetPassword(FPassword);
        FIConnection->SetServer(GetServerName());
        FIConnection->Connect(String());
    } catch (...) {
        StopWait();
        PopOperation();
        throw;
    }
    StopWait();
    PopOperation();
    SQLMonitorClass()->DBConnect(this, MessageID, false);
}

TDAMapRules* TCustomDAConnection::GetDataTypeMap()
{
    if (!FDataTypeMap)
        FDataTypeMap = CreateDataTypeMap();
    return FDataTypeMap.get();
}

std::unique_ptr<TDAMapRules> TCustomDAConnection::CreateDataTypeMap()
{
    return std::make_unique<TDAConnectionMapRules>(this);
}

void TCustomDAConnection::DisconnectTransaction()
{
    for (Integer I = 0; I < FTransactions->GetCount(); ++I)
        FTransactions->GetItems(I)->CloseTransaction(true);
    ReleaseServerTransactions();
}

void TCustomDAConnection::DisconnectFromServer()
{
    std::exception_ptr Error;
    try {
        DisconnectTransaction();
    } catch (...) {
        Error = std::current_exception();
    }
    if (FIConnection != nullptr) {
        try {
            Cardinal MessageID = 0;
            bool WasConnected = GetConnected();
            if (WasConnected)
                SQLMonitorClass()->DBDisconnect(this, MessageID, true);
            if (FIConnection->GetPool() != nullptr && FIConnection->GetIsValid()) {
                TCRConnection* Pooled = FIConnection;
                SetIConnection(nullptr);
                Pooled->ReturnToPool();
            } else
                FIConnection->Disconnect();
            if (WasConnected)
                SQLMonitorClass()->DBDisconnect(this, MessageID, false);
        } catch (...) {
            if (!Error)
                Error = std::current_exception();
        }
    }
    if (!Error)
        return;
    try {
        std::rethrow_exception(Error);
    } catch (const EDAError& E) {
        if (!(IsDestroying() && E.IsFatalError()))
            throw;
    }
}

void TCustomDAConnection::InternalConnect()
{
    Integer Reached = ++FConnectCount;
    bool SavedPrompt = GetLoginPrompt();
    SetLoginPrompt(SavedPrompt && FShouldShowPrompt);
    try {
        Connect();
    } catch (const EFailOver&) {
        // The operation is run again by the failover loop.
    } catch (...) {
        if (!GetConnected())
            FConnectCount = Reached - 1;
        SetLoginPrompt(SavedPrompt);
        FShouldShowPrompt = !GetConnected();
        throw;
    }
    FConnectCount = Reached;
    SetLoginPrompt(SavedPrompt);
    FShouldShowPrompt = !GetConnected();
}

void TCustomDAConnection::InternalDisconnect()
{
    if (--FConnectCount < 0)
        FConnectCount = 0;
    if (FConnectCount == 0 && FOptions->GetDisconnectedMode() && !GetInTransaction())
        Disconnect();
    FShouldShowPrompt = false;
}

void TCustomDAConnection::Ping()
{
    InternalConnect();
    try {
        if (FIConnection != nullptr)
            FIConnection->Ping();
    } catch (...) {
        InternalDisconnect();
        throw;
    }
    InternalDisconnect();
}

void TCustomDAConnection::MonitorMessage(const String& Msg)
{
    SQLMonitorClass()->CustomMessage(this, Msg);
}

// ---------------------------------------------------------------------------
// Clients

void TCustomDAConnection::RegisterClient(TObject* Client, TConnectChangeEvent Event)
{
    std::lock_guard<std::recursive_mutex> Lock(FClientLock);
    TCustomConnection::RegisterClient(Client, std::move(Event));
    auto* View = dynamic_cast<TDAConnectionClient*>(Client);
    if (View != nullptr && View->GetClientKind() == ckSQL &&
        std::none_of(FSQLs.begin(), FSQLs.end(), [&](const TSQLEntry& S) { return S.Object == Client; }))
        FSQLs.push_back({Client, View});
}

void TCustomDAConnection::UnRegisterClient(TObject* Client)
{
    std::lock_guard<std::recursive_mutex> Lock(FClientLock);
    TCustomConnection::UnRegisterClient(Client);
    FSQLs.erase(std::remove_if(FSQLs.begin(), FSQLs.end(), [&](const TSQLEntry& S) { return S.Object == Client; }),
                FSQLs.end());
}

Integer TCustomDAConnection::GetSQLCount() const
{
    std::lock_guard<std::recursive_mutex> Lock(FClientLock);
    return static_cast<Integer>(FSQLs.size());
}

TDAConnectionClient* TCustomDAConnection::GetSQL(Integer Index) const
{
    std::lock_guard<std::recursive_mutex> Lock(FClientLock);
    if (Index < 0 || Index >= static_cast<Integer>(FSQLs.size()))
        throw EListError(u"List index out of bounds (%d)", {Index});
    return FSQLs[static_cast<size_t>(Index)].View;
}

std::vector<TDAConnectionClient*> TCustomDAConnection::ClientsOf(std::initializer_list<TDAClientKind> Kinds) const
{
    std::lock_guard<std::recursive_mutex> Lock(FClientLock);
    std::vector<TDAConnectionClient*> Result;
    for (int I = 0; I < GetClientCount(); ++I) {
        auto* View = dynamic_cast<TDAConnectionClient*>(GetClient(I));
        if (View != nullptr && std::find(Kinds.begin(), Kinds.end(), View->GetClientKind()) != Kinds.end())
            Result.push_back(View);
    }
    return Result;
}

void TCustomDAConnection::DetachComponents()
{
    std::vector<TSQLEntry> SQLs;
    {
        std::lock_guard<std::recursive_mutex> Lock(FClientLock);
        SQLs = FSQLs;
    }
    // While this connection is destroyed, a client that fails to let go
    // must not stop the others from doing so.
    auto Detach = [this](TDAConnectionClient* Client) {
        try {
            Client->DetachConnection();
        } catch (...) {
            if (!IsDestroying())
                throw;
        }
    };
    for (const TSQLEntry& SQL : SQLs)
        Detach(SQL.View);
    for (TDAConnectionClient* Client : ClientsOf({ckDataSet, ckMetaData}))
        Detach(Client);
}

// ---------------------------------------------------------------------------
// Transactions

void TCustomDAConnection::AddTransaction(TDATransaction* Transaction)
{
    if (FTransactions->IndexOf(Transaction) < 0)
        FTransactions->Add(Transaction);
    if (Transaction != nullptr)
        Transaction->AddConnection(this);
}

void TCustomDAConnection::RemoveTransaction(TDATransaction* Transaction)
{
    if (Transaction != nullptr)
        Transaction->RemoveConnection(this);
    FTransactions->Remove(Transaction);
    if (FDefaultTransaction == Transaction)
        FDefaultTransaction = nullptr;
}

TDATransaction* TCustomDAConnection::GetDefaultTransaction() const
{
    return FDefaultTransaction != nullptr ? FDefaultTransaction : GetInternalTransaction();
}

TDATransaction* TCustomDAConnection::GetInternalTransaction() const
{
    // Not made again while the connection goes away (a client asking for
    // its transaction then gets none).
    if (FInternalTransaction == nullptr && !IsDestroying()) {
        // Made on first use rather than in the constructor, so that a
        // provider's CreateTransaction makes its own class.
        auto* Self = const_cast<TCustomDAConnection*>(this);
        TDATransaction* Internal = Self->CreateTransaction();
        if (!GetName().empty())
            Internal->SetName(u"tr" + GetName());
        Internal->SetShareTransaction(true);
        Self->FInternalTransaction = Internal;
    }
    return FInternalTransaction;
}

void TCustomDAConnection::SetDefaultTransaction(TDATransaction* Value)
{
    if (Value == FInternalTransaction)
        Value = nullptr;
    if (Value == FDefaultTransaction)
        return;
    if (FDefaultTransaction != nullptr) {
        RemoveFreeNotification(FDefaultTransaction);
        RemoveTransaction(FDefaultTransaction);
    }
    if (Value != nullptr) {
        AddTransaction(Value);
        FreeNotification(Value);
    }
    FDefaultTransaction = Value;
}

TDATransaction* TCustomDAConnection::UsedTransaction()
{
    if (!IsMultipleTransactionsSupported())
        for (Integer I = 0; I < FTransactions->GetCount(); ++I)
            if (FTransactions->GetItems(I)->GetActive())
                return FTransactions->GetItems(I);
    return GetDefaultTransaction();
}

bool TCustomDAConnection::DetectInTransaction(bool CheckDefault)
{
    for (Integer I = 0; I < FTransactions->GetCount(); ++I) {
        TDATransaction* T = FTransactions->GetItems(I);
        if (T->DetectInTransaction(T == FInternalTransaction ? CheckDefault : false))
            return true;
    }
    return false;
}

void TCustomDAConnection::SuppressAutoCommit()
{
    if (FIConnection != nullptr)
        FIConnection->SetProp(propAutoCommit, Variant(false));
}

void TCustomDAConnection::RestoreAutoCommit()
{
    if (FIConnection != nullptr)
        FIConnection->SetProp(propAutoCommit, Variant(FAutoCommit));
}

TDATransaction* TCustomDAConnection::CreateTransaction()
{
    auto* T = new TDATransaction(nullptr);
    T->SetDefaultConnection(this);
    return T;
}

void TCustomDAConnection::StartTransaction() { GetDefaultTransaction()->StartTransaction(); }
void TCustomDAConnection::Commit() { GetDefaultTransaction()->Commit(); }
void TCustomDAConnection::Rollback() { GetDefaultTransaction()->Rollback(); }
void TCustomDAConnection::CommitRetaining() { GetDefaultTransaction()->CommitRetaining(); }
void TCustomDAConnection::RollbackRetaining() { GetDefaultTransaction()->RollbackRetaining(); }
void TCustomDAConnection::Savepoint(const String& Name) { GetDefaultTransaction()->Savepoint(Name); }
void TCustomDAConnection::RollbackToSavepoint(const String& Name)
{
    GetDefaultTransaction()->RollbackToSavepoint(Name);
}
void TCustomDAConnection::ReleaseSavepoint(const String& Name) { GetDefaultTransaction()->ReleaseSavepoint(Name); }

// ---------------------------------------------------------------------------
// Connection-string parameters

std::unique_ptr<TCustomConnectionStringBuilder> TCustomDAConnection::CreateConnectionStringBuilder()
{
    return std::make_unique<TConnectionStringBuilder>(
        [this](Integer Code) {
            Variant Value;
            GetConnectionStringParam(Code, Value);
            return Value;
        },
        [this](Integer Code, const Variant& Value) { SetConnectionStringParam(Code, Value); });
}

String TCustomDAConnection::GetConnectString() { return CreateConnectionStringBuilder()->GetConnectionString(); }

void TCustomDAConnection::SetConnectString(const String& Value)
{
    CreateConnectionStringBuilder()->SetConnectionString(Value);
}

void TCustomDAConnection::GetConnectionStringParam(Integer Code, Variant& Value)
{
    switch (Code) {
    case -1: Value = Variant(GetLoginPrompt()); break;
    case -2: Value = Variant(FPooling); break;
    case -3: Value = Variant(FPoolingOptions->ConnectionLifetime); break;
    case -4: Value = Variant(FPoolingOptions->MaxPoolSize); break;
    case -5: Value = Variant(FPoolingOptions->MinPoolSize); break;
    case -6: Value = Variant(FPoolingOptions->Validate); break;
    default:
        Value = Variant(String());
        throw Exception(u"Connection parameter is unknown");
    }
}

void TCustomDAConnection::SetConnectionStringParam(Integer Code, const Variant& Value)
{
    switch (Code) {
    case -1: SetLoginPrompt(Value.AsBoolean()); break;
    case -2: SetPooling(Value.AsBoolean()); break;
    case -3: FPoolingOptions->ConnectionLifetime = Value.AsInteger(); break;
    case -4: FPoolingOptions->MaxPoolSize = Value.AsInteger(); break;
    case -5: FPoolingOptions->MinPoolSize = Value.AsInteger(); break;
    case -6: FPoolingOptions->Validate = Value.AsBoolean(); break;
    default: throw Exception(u"Connection parameter is unknown");
    }
}

// ---------------------------------------------------------------------------
// Failover

Integer TCustomDAConnection::PushOperation(TConnLostCause Operation, bool AllowFailOver)
{
    if (!FOptions->GetLocalFailover())
        return 0;
    if (FOperationsStackLen == static_cast<Integer>(FOperationsStack.size()))
        FOperationsStack.resize(FOperationsStack.size() + 50);
    FOperationsStack[FOperationsStackLen] = {Operation, AllowFailOver};
    return FOperationsStackLen++;
}

TConnLostCause TCustomDAConnection::PopOperation()
{
    if (!FOptions->GetLocalFailover() || FOperationsStackLen == 0)
        return clUnknown;
    return FOperationsStack[--FOperationsStackLen].Operation;
}

bool TCustomDAConnection::IsFailOverAllowed()
{
    for (Integer I = 0; I < FTransactions->GetCount(); ++I) {
        TCRTransaction* Server = FTransactions->GetItems(I)->FITransaction;
        if (Server != nullptr && Server->GetInTransaction() && !Server->CanRestoreAfterFailover())
            return false;
    }
    return true;
}

void TCustomDAConnection::ResetTransactions()
{
    for (Integer I = 0; I < FTransactions->GetCount(); ++I)
        FTransactions->GetItems(I)->ResetTransaction();
}

void TCustomDAConnection::RestoreAfterFailOver()
{
    for (Integer I = 0; I < FTransactions->GetCount(); ++I)
        FTransactions->GetItems(I)->RestoreAfterFailOver();
}

TConnLostCause TCustomDAConnection::DetectConnLostCause(TObject* Component)
{
    TConnLostCause Cause = clUnknown;
    bool Allow = true;
    auto* View = dynamic_cast<TDAConnectionClient*>(Component);
    // A statement without rows in progress keeps its hold on the
    // connection across the reconnect.
    bool CountsOpen = View != nullptr && (View->GetClientKind() == ckSQL ||
                                          (View->GetClientKind() == ckDataSet && !View->GetClientIsQuery()));
    for (Integer I = FOperationsStackLen - 1; I >= 0; --I) {
        const TFailOverOperation& Op = FOperationsStack[I];
        if (Op.Operation > Cause) {
            Cause = Op.Operation;
            Allow = Op.AllowFailOver;
        }
        if ((Cause == clExecute || Cause == clOpen) && CountsOpen)
            ++FConnectCount;
        if (Cause == clConnect) {
            // A connection never opened since its last close has nothing to
            // return to: its first connect is not retried.
            auto* Conn = dynamic_cast<TCustomDAConnection*>(Component);
            if (Conn != nullptr && Conn->FShouldShowPrompt)
                Cause = clUnknown;
            break;
        }
    }
    if (!Allow)
        Cause = clUnknown;
    if ((Cause == clExecute || Cause == clOpen || Cause == clServiceQuery || Cause == clTransStart) &&
        !IsFailOverAllowed())
        Cause = clUnknown;
    return Cause;
}

void TCustomDAConnection::ProcessError(Exception& E, bool& Fail, bool& Reconnect, bool& Reexecute,
                                       Integer ReconnectAttempt, TConnLostCause& ConnLostCause)
{
    ConnLostCause = clUnknown;
    SQLMonitorClass()->DBError(E);
    auto* DAError = dynamic_cast<EDAError*>(&E);
    bool Fatal = DAError != nullptr && DAError->IsFatalError();
    TObject* Component = DAError != nullptr ? DAError->GetComponent() : nullptr;
    bool LocalFailover = FOptions->GetLocalFailover();

    if (Fatal) {
        ConnLostCause = DetectConnLostCause(Component);
        Reconnect = (GetConnected() || (ReconnectAttempt > 0 && LocalFailover) ||
                     (ConnLostCause == clConnect && FOptions->GetDisconnectedMode())) &&
                    (IsFailOverAllowed() || ConnLostCause == clConnectionApply);
        // Rows still to be fetched, or a statement prepared on the lost
        // connection, cannot be carried over to a new one.
        if (Reconnect)
            for (TDAConnectionClient* DataSet : ClientsOf({ckDataSet})) {
                bool Refreshed = ConnLostCause == clRefresh && dynamic_cast<TObject*>(DataSet) == Component;
                if (DataSet->GetClientPrepared() || (DataSet->GetClientHasRowsToFetch() && !Refreshed)) {
                    Reconnect = false;
                    break;
                }
            }
        if (Reconnect)
            for (TDAConnectionClient* SQL : ClientsOf({ckSQL}))
                if (SQL->GetClientPrepared() && !SQL->GetClientExecuting()) {
                    Reconnect = false;
                    break;
                }
    }

    if (Reconnect && LocalFailover) {
        TRetryMode RetryMode = ConnLostCause == clUnknown || ConnLostCause == clExecute ? rmRaise : rmReconnectExecute;
        if (OnConnectionLost)
            OnConnectionLost(this, Component, ConnLostCause, RetryMode);
        Reconnect = RetryMode != rmRaise;
        Reexecute = (RetryMode == rmReconnectExecute && ConnLostCause != clUnknown) ||
                    (ConnLostCause == clConnect && RetryMode != rmRaise);
        Fail = !Reexecute;
    }

    if (!Reexecute && OnError && DAError != nullptr)
        OnError(this, *DAError, Fail);

    if (Fatal && FIConnection != nullptr) {
        FIConnection->SetIsValid(false);
        if (auto* Pool = dynamic_cast<TCRConnectionPool*>(FIConnection->GetPool()))
            Pool->Invalidate();
    }
    if (Fatal && ReconnectAttempt == 0)
        ResetTransactions();
    if (!FInProcessError && !Reconnect && Fatal && ReconnectAttempt == 0) {
        FInProcessError = true;
        try {
            Disconnect();
        } catch (...) {
        }
        FInProcessError = false;
    }
}
