// The connection component: its options, the roads of opening and closing
// with the ConnectCount that drives disconnected mode, sharing a server
// connection, and the stored password form (see DBAccess.h for why that form
// is only a scramble and must stay as it is).
#include "framework/DBAccess.h"

#include "framework/CRConnectionPool.h"

#include <cassert>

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
// TCustomDAConnection

TCustomDAConnection::TCustomDAConnection(TComponent* Owner)
    : TCustomConnection(Owner), FOptions(std::make_unique<TDAConnectionOptions>(this)),
      FPoolingOptions(std::make_unique<TPoolingOptions>(this))
{
    SetLoginPrompt(true);
}

TCustomDAConnection::~TCustomDAConnection()
{
    try {
        Disconnect();
    } catch (...) {
    }
    FreeIConnection();
}

void TCustomDAConnection::SetIConnection(TCRConnection* Value)
{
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
}

void TCustomDAConnection::FreeIConnection()
{
    TCRConnection* Old = FIConnection;
    if (Old == nullptr)
        return;
    SetIConnection(nullptr);
    if (Old->GetPool() != nullptr)
        Old->ReturnToPool();
    else
        delete Old;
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
    // The open itself counts once; PerformConnect's own count is undone so
    // that a successful open leaves the count one higher than before.
    Integer Saved = ++FConnectCount;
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
    CreateIConnection();
    if (FIConnection == nullptr)
        return;
    FIConnection->SetUsername(FUsername);
    FIConnection->SetPassword(FPassword);
    FIConnection->SetServer(GetServerName());
    FIConnection->Connect(String());
}

void TCustomDAConnection::DisconnectFromServer()
{
    if (FIConnection == nullptr)
        return;
    if (FIConnection->GetPool() != nullptr && FIConnection->GetIsValid()) {
        TCRConnection* Pooled = FIConnection;
        SetIConnection(nullptr);
        Pooled->ReturnToPool();
    } else
        FIConnection->Disconnect();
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

void TCustomDAConnection::SetPooling(bool Value)
{
    if (Value == FPooling)
        return;
    Disconnect();
    FreeIConnection();
    FPooling = Value;
}

void TCustomDAConnection::RemoveFromPool()
{
    if (FIConnection != nullptr)
        FIConnection->SetIsValid(false);
}

void TCustomDAConnection::AssignConnectParams(TCustomDAConnection* Source)
{
    SetUsername(Source->FUsername);
    SetPassword(Source->FPassword);
    SetServer(Source->FServer);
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
    else if (FIConnection != nullptr)
        FIConnection->AssignConnect(Source->FIConnection);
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

TConnLostCause TCustomDAConnection::DetectConnLostCause(TObject* Component)
{
    TConnLostCause Cause = clUnknown;
    bool Allow = true;
    for (Integer I = FOperationsStackLen - 1; I >= 0; --I) {
        const TFailOverOperation& Op = FOperationsStack[I];
        if (Op.Operation > Cause) {
            Cause = Op.Operation;
            Allow = Op.AllowFailOver;
        }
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
    auto* DAError = dynamic_cast<EDAError*>(&E);
    bool Fatal = DAError != nullptr && DAError->IsFatalError();
    TObject* Component = DAError != nullptr ? DAError->GetComponent() : nullptr;
    bool LocalFailover = FOptions->GetLocalFailover();

    if (Fatal) {
        ConnLostCause = DetectConnLostCause(Component);
        Reconnect = (GetConnected() || (ReconnectAttempt > 0 && LocalFailover) ||
                     (ConnLostCause == clConnect && FOptions->GetDisconnectedMode())) &&
                    (IsFailOverAllowed() || ConnLostCause == clConnectionApply);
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
