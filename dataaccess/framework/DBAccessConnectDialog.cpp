// Connect-dialog support: label sets, the stored login and server history in
// the current user's registry, the choice of dialog window, and the network
// manager that finds machines running a database service.
//
// The stored password uses the connection's password form (DBAccess.h): a
// byte complement, which only hides it from a casual glance. Stored logins
// already rely on the format, so it stays; SavePassword is off by default.
#include "framework/DBAccessConnectDialog.h"

#include "store/MemUtils.h"

#include "classes/Filer.h"
#include "rtl/Format.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "windows/ServiceControl.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <thread>

TShowConnectFormProc ShowConnectFormProc;
TShowConnectFormProc ShowConnectFormProcFmx;

// ---------------------------------------------------------------------------
// Label sets

namespace {

// The string table of the built-in label sets. Each row is one set, in the
// order of the identifiers base + 0 .. base + 5.
struct TLabelRow {
    Integer Base;
    const Char* Texts[6];
};

const TLabelRow LabelRows[] = {
    {100, {u"Connect", u"User Name", u"Password", u"Server", u"Connect", u"Cancel"}},
    {200, {u"Ouverture de session", u"Nom utilisateur", u"Mot de passe", u"Serveur", u"Ok", u"Annuler"}},
    {300, {u"Anmeldung", u"Benutzername", u"Kennwort", u"Host-Zeichenfolge", u"Ok", u"Abbrechen"}},
    {400, {u"Connessione", u"Nome Utente", u"Parola d'ordine", u"Stringa Conn.Host", u"Ok", u"Elimina"}},
    {500, {u"Rejestracja", u"U\u017cytkownik", u"Has\u0142o", u"Opis hosta", u"Ok", u"Anuluj"}},
    {600, {u"Iniciar Sess\u00e3o", u"Nome do Usu\u00e1rio", u"Senha", u"Servidor", u"Ok", u"Cancelar"}},
    {0,
     {u"\u0421\u043e\u0435\u0434\u0438\u043d\u0435\u043d\u0438\u0435", u"\u0418\u043c\u044f",
      u"\u041f\u0430\u0440\u043e\u043b\u044c", u"\u0421\u0435\u0440\u0432\u0435\u0440",
      u"\u0421\u043e\u0435\u0434\u0438\u043d\u0438\u0442\u044c", u"\u041e\u0442\u043c\u0435\u043d\u0430"}},
    {700, {u"Conectar", u"Usuario", u"Clave", u"Cadena Conexiyn", u"Ok", u"Cancelar"}},
};

Integer LabelSetBase(TLabelSet Value)
{
    switch (Value) {
    case lsEnglish: return 100;
    case lsFrench: return 200;
    case lsGerman: return 300;
    case lsItalian: return 400;
    case lsPolish: return 500;
    case lsPortuguese: return 600;
    case lsRussian: return 0;
    case lsSpanish: return 700;
    case lsCustom: break;
    }
    return -1;
}

} // namespace

String ConnectDialogString(Integer Ident)
{
    for (const TLabelRow& Row : LabelRows)
        if (Ident >= Row.Base && Ident < Row.Base + 6)
            return Row.Texts[Ident - Row.Base];
    return String();
}

std::unique_ptr<TCRServerEnumerator> CreateBaseServerEnumerator() { return std::make_unique<TCRServerEnumerator>(); }

// ---------------------------------------------------------------------------
// TConnectDialogOption

void TConnectDialogOption::SetCaption(const String& Value)
{
    if (Value == FCaption)
        return;
    FCaption = Value;
    if (FOwner != nullptr)
        FOwner->OptionChanged(this);
}

void TConnectDialogOption::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TConnectDialogOption*>(Dest);
    if (D == nullptr) {
        TPersistent::AssignTo(Dest);
        return;
    }
    D->SetCaption(FCaption);
    D->SetVisible(FVisible);
}

// ---------------------------------------------------------------------------
// TCustomConnectDialog

TCustomConnectDialog::TCustomConnectDialog(TComponent* Owner)
    : TComponent(Owner),
      FServerOption(std::make_unique<TConnectDialogOption>(this, okServer, 0, true)),
      FUserNameOption(std::make_unique<TConnectDialogOption>(this, okUserName, 1, true)),
      FPasswordOption(std::make_unique<TConnectDialogOption>(this, okPassword, 2, true))
{
}

TCustomConnectDialog::~TCustomConnectDialog()
{
    // The connection must not keep a dialog that is gone; free notification
    // tells it too, but only once the base destructor runs.
    if (FConnection != nullptr && FConnection->GetConnectDialog() == this)
        FConnection->SetConnectDialog(nullptr);
}

void TCustomConnectDialog::SetConnection(TCustomDAConnection* Value)
{
    if (Value == FConnection)
        return;
    if (FConnection != nullptr)
        RemoveFreeNotification(FConnection);
    FConnection = Value;
    if (Value != nullptr)
        FreeNotification(Value);
}

void TCustomConnectDialog::Notification(TComponent* AComponent, TOperation Operation)
{
    if (Operation == opRemove && AComponent == FConnection)
        FConnection = nullptr;
    TComponent::Notification(AComponent, Operation);
}

void TCustomConnectDialog::CaptionChanged()
{
    if (!FSettingLabelSet && !GetComponentState().Contains(csLoading) && !GetComponentState().Contains(csReading))
        FLabelSet = lsCustom;
}

void TCustomConnectDialog::OptionChanged(TConnectDialogOption* Option)
{
    (void)Option;
    CaptionChanged();
}

void TCustomConnectDialog::SetCaption(const String& Value)
{
    FCaption = Value;
    CaptionChanged();
}

void TCustomConnectDialog::SetConnectButton(const String& Value)
{
    FConnectButton = Value;
    CaptionChanged();
}

void TCustomConnectDialog::SetCancelButton(const String& Value)
{
    FCancelButton = Value;
    CaptionChanged();
}

void TCustomConnectDialog::SetLabelSet(TLabelSet Value)
{
    FLabelSet = Value;
    Integer Base = LabelSetBase(Value);
    if (Base < 0)
        return;
    FSettingLabelSet = true;
    SetCaption(ConnectDialogString(Base + 0));
    FUserNameOption->SetCaption(ConnectDialogString(Base + 1));
    FPasswordOption->SetCaption(ConnectDialogString(Base + 2));
    FServerOption->SetCaption(ConnectDialogString(Base + 3));
    SetConnectButton(ConnectDialogString(Base + 4));
    SetCancelButton(ConnectDialogString(Base + 5));
    FSettingLabelSet = false;
}

void TCustomConnectDialog::DefineProperties(TFiler* Filer)
{
    TComponent::DefineProperties(Filer);
    // Read-only: these come from older stored forms, the option objects
    // carry them now.
    Filer->DefineProperty(
        u"ServerLabel", [this](TReader* R) { FServerOption->SetCaption(R->ReadString()); }, nullptr, false);
    Filer->DefineProperty(
        u"UsernameLabel", [this](TReader* R) { FUserNameOption->SetCaption(R->ReadString()); }, nullptr, false);
    Filer->DefineProperty(
        u"PasswordLabel", [this](TReader* R) { FPasswordOption->SetCaption(R->ReadString()); }, nullptr, false);
    Filer->DefineProperty(
        u"SavePassword", [](TReader* R) { (void)R->ReadBoolean(); }, nullptr, false);
}

void TCustomConnectDialog::GetOptions(std::vector<TConnectDialogOption*>& Options, bool Ordered)
{
    if (Ordered)
        std::stable_sort(Options.begin(), Options.end(), [](const TConnectDialogOption* A, const TConnectDialogOption* B) {
            return A->GetOrder() < B->GetOrder();
        });
}

void TCustomConnectDialog::SetServerEnumerator(std::unique_ptr<TCRServerEnumerator> Value,
                                               TCRServerEnumeratorClass Class)
{
    FServerEnumerator = std::move(Value);
    FServerEnumeratorClass = FServerEnumerator ? Class : nullptr;
}

void TCustomConnectDialog::GetServerList(TStrings* List)
{
    if (!FUseServerHistory) {
        TCRServerEnumeratorClass Class = GetServerEnumeratorClass();
        if (!FServerEnumerator || FServerEnumeratorClass != Class)
            SetServerEnumerator(Class(), Class);
        FServerEnumerator->GetServerList(List);
        if (List->GetCount() > 0)
            return;
    }
    LoadServerListFromRegistry(List);
}

bool TCustomConnectDialog::IsDevelopmentHost() const
{
    // No designer is hosted by this program (its application name is
    // empty); a host that embeds one answers True in its descendant.
    return false;
}

String TCustomConnectDialog::GetApplicationKeyPath() const
{
    return GetRegistryRoot() + u"Connect\\" + GetApplicationName();
}

HKEY TCustomConnectDialog::OpenKey(const String& Path, bool Create)
{
    auto TryOpen = [Create](const String& P) -> HKEY {
        HKEY Key = nullptr;
        Cardinal Rc = Create ? RegCreateKeyExW(HKEY_CURRENT_USER, P, KEY_READ | KEY_WRITE, Key)
                             : RegOpenKeyExW(HKEY_CURRENT_USER, P, 0, KEY_READ | KEY_WRITE, Key);
        return Rc == 0 ? Key : nullptr;
    };
    if (HKEY Key = TryOpen(Path))
        return Key;
    // Settings written under the vendor's former name.
    String Upper = UpperCase(Path);
    std::size_t At = Upper.find(u"KAVDOR");
    if (At == String::npos)
        return nullptr;
    String Other = Path;
    Other.replace(At, 6, u"Wenthal");
    return TryOpen(Other);
}

namespace {

void WriteString(HKEY Key, const String& Name, const String& Value)
{
    String Data = Value;
    Data.push_back(u'\0');
    RegSetValueExW(Key, Name, REG_SZ, reinterpret_cast<const Byte*>(Data.data()),
                   static_cast<Cardinal>(Data.size() * sizeof(Char)));
}

// Closes a registry key when it goes out of scope.
struct TKeyGuard {
    HKEY Key;
    ~TKeyGuard()
    {
        if (Key != nullptr)
            RegCloseKey(Key);
    }
};

} // namespace

void TCustomConnectDialog::LoadInfoFromRegistry(HKEY Key)
{
    assert(FConnection != nullptr);
    String Value;
    if (RegQueryStringValue(Key, u"Username", Value))
        FConnection->SetUsername(Value);
    if (RegQueryStringValue(Key, GetServerStoreName(), Value))
        FConnection->SetServer(Value);
    if (FSavePassword && RegQueryStringValue(Key, u"Password", Value))
        FConnection->SetPassword(DecryptPassword(Value));
}

void TCustomConnectDialog::SaveInfoToRegistry(HKEY Key)
{
    assert(FConnection != nullptr);
    WriteString(Key, u"Username", FConnection->GetUsername());
    WriteString(Key, GetServerStoreName(), FConnection->GetServer());
    if (FSavePassword)
        WriteString(Key, u"Password", EncryptPassword(FConnection->GetPassword()));
}

void TCustomConnectDialog::LoadServerListFromRegistry(TStrings* List)
{
    TKeyGuard Guard{OpenKey(GetServerListKeyPath(), false)};
    if (Guard.Key == nullptr)
        return;
    List->Clear();
    String Value;
    for (Integer I = 1; RegQueryStringValue(Guard.Key, Format(u"%s %d", {GetServerStoreName(), I}), Value); ++I)
        List->Add(Value);
}

void TCustomConnectDialog::SaveServerListToRegistry()
{
    if (FConnection == nullptr || FConnection->GetServer().empty())
        return;
    const String Current = FConnection->GetServer();
    TStringList History;
    LoadServerListFromRegistry(&History);
    TKeyGuard Guard{OpenKey(GetServerListKeyPath(), true)};
    if (Guard.Key == nullptr)
        return;
    Integer N = 1;
    WriteString(Guard.Key, Format(u"%s %d", {GetServerStoreName(), N++}), Current);
    for (Integer I = 0; I < History.GetCount(); ++I)
        if (!SameText(History.Get(I), Current))
            WriteString(Guard.Key, Format(u"%s %d", {GetServerStoreName(), N++}), History.Get(I));
}

bool TCustomConnectDialog::Execute()
{
    if (FConnection == nullptr)
        throw EDatabaseError(u"Connection is not defined");
    const String OldUsername = FConnection->GetUsername();
    const String OldPassword = FConnection->GetPassword();
    const String OldServer = FConnection->GetServer();
    const bool Development = IsDevelopmentHost();
    bool Result = false;
    try {
        if (FStoreLogInfo) {
            TKeyGuard Guard{OpenKey(GetApplicationKeyPath(), false)};
            if (Guard.Key != nullptr && (!Development || FConnection->GetUsername().empty()))
                LoadInfoFromRegistry(Guard.Key);
            if (!Development && !FSavePassword)
                FConnection->SetPassword(String());
        }
        if (Development && EndsText(u"fmx", FDialogClass) && ShowConnectFormProcFmx)
            Result = ShowConnectFormProcFmx(this);
        else if (ShowConnectFormProc)
            Result = ShowConnectFormProc(this);
        if (Result && FStoreLogInfo) {
            SaveServerListToRegistry();
            TKeyGuard Guard{OpenKey(GetApplicationKeyPath(), true)};
            if (Guard.Key != nullptr)
                SaveInfoToRegistry(Guard.Key);
        }
    } catch (...) {
        Result = false;
        // The connection's login must come back whatever went wrong, but a
        // refused restore must not hide the first error.
        try {
            FConnection->SetUsername(OldUsername);
            FConnection->SetPassword(OldPassword);
            FConnection->SetServer(OldServer);
        } catch (...) {
        }
        throw;
    }
    if (!Result) {
        FConnection->SetUsername(OldUsername);
        FConnection->SetPassword(OldPassword);
        FConnection->SetServer(OldServer);
    }
    return Result;
}

// ---------------------------------------------------------------------------
// TCRNetManager

struct TCRNetManager::TCache {
    std::mutex Lock;
    // Keyword text (upper-cased) -> machine names in the order found.
    std::map<String, std::vector<String>> Servers;
    bool Exists = false;
};

TCRNetManager::TCRNetManager() : FCache(std::make_shared<TCache>()) {}

TCRNetManager::~TCRNetManager() = default;

TCRNetManager& NetManager()
{
    static TCRNetManager Manager;
    return Manager;
}

TCRServiceStatus TCRNetManager::ServiceStatusOf(Cardinal State)
{
    switch (State) {
    case SERVICE_STOPPED: return ssStopped;
    case SERVICE_START_PENDING: return ssStartPending;
    case SERVICE_STOP_PENDING: return ssStopPending;
    case SERVICE_RUNNING: return ssRunning;
    case SERVICE_CONTINUE_PENDING: return ssContinuePending;
    case SERVICE_PAUSE_PENDING: return ssPausePending;
    case SERVICE_PAUSED: return ssPaused;
    default: break;
    }
    throw Exception(Format(u"Unknown service status $%X (%d)", {State, State}));
}

void TCRNetManager::GetServerList(TStrings* List)
{
    std::vector<String> Names;
    Cardinal Rc = NetServerEnum(1, Names);
    if (Rc != 0)
        throw Exception(u"NetServerEnum error " + IntToStr(static_cast<Integer>(Rc)));
    for (const String& Name : Names)
        List->Add(Name);
}

namespace {

// Handles of the service control manager, closed in every case.
struct TServiceHandle {
    SC_HANDLE Handle = nullptr;
    ~TServiceHandle()
    {
        if (Handle != nullptr)
            CloseServiceHandle(Handle);
    }
};

SC_HANDLE OpenManager(const String& Server, Cardinal Access)
{
    String Machine = LowerCase(Trim(Server)) == LowerCase(LocalMachineName()) ? String() : Server;
    SC_HANDLE H = OpenSCManagerW(Machine, Access);
    if (H == nullptr)
        RaiseLastOSError();
    return H;
}

SC_HANDLE OpenService(SC_HANDLE Manager, const String& ServiceName)
{
    SC_HANDLE H = OpenServiceW(Manager, ServiceName, SERVICE_ALL_ACCESS);
    if (H == nullptr)
        RaiseLastOSError();
    return H;
}

} // namespace

TCRServicesInfo TCRNetManager::GetServiceNames(const String& Server)
{
    TServiceHandle Manager{OpenManager(Server, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE)};
    std::vector<ENUM_SERVICE_STATUS> Services;
    if (!EnumServicesStatusW(Manager.Handle, SERVICE_WIN32, SERVICE_STATE_ALL, Services))
        RaiseLastOSError();
    TCRServicesInfo Result;
    Result.reserve(Services.size());
    for (const ENUM_SERVICE_STATUS& S : Services)
        Result.push_back({S.ServiceName, S.DisplayName, ServiceStatusOf(S.ServiceStatus.dwCurrentState)});
    return Result;
}

TCRServiceStatus TCRNetManager::GetServiceStatus(const String& Server, const String& ServiceName)
{
    TServiceHandle Manager{OpenManager(Server, SC_MANAGER_CONNECT)};
    TServiceHandle Service{OpenService(Manager.Handle, ServiceName)};
    SERVICE_STATUS Status;
    if (!QueryServiceStatus(Service.Handle, Status))
        RaiseLastOSError();
    return ServiceStatusOf(Status.dwCurrentState);
}

std::vector<String> TCRNetManager::SplitParams(const String& ParamStr)
{
    // Blanks separate arguments, double quotes group blanks and vanish, and
    // an empty pair of quotes before an argument is skipped.
    std::vector<String> Result;
    const String S = Trim(ParamStr);
    std::size_t I = 0;
    while (I < S.size()) {
        while (I < S.size() && S[I] <= u' ')
            ++I;
        while (I + 1 < S.size() && S[I] == u'"' && S[I + 1] == u'"')
            I += 2;
        if (I >= S.size())
            break;
        String Arg;
        bool Quoted = false;
        while (I < S.size() && (Quoted || S[I] > u' ')) {
            if (S[I] == u'"')
                Quoted = !Quoted;
            else
                Arg += S[I];
            ++I;
        }
        Result.push_back(Arg);
    }
    return Result;
}

void TCRNetManager::ServiceStart(const String& Server, const String& ServiceName, const String& ParamStr)
{
    TServiceHandle Manager{OpenManager(Server, SC_MANAGER_ALL_ACCESS)};
    TServiceHandle Service{OpenService(Manager.Handle, ServiceName)};
    if (!StartServiceW(Service.Handle, SplitParams(ParamStr)))
        RaiseLastOSError();
}

void TCRNetManager::ServiceStop(const String& Server, const String& ServiceName)
{
    TServiceHandle Manager{OpenManager(Server, SC_MANAGER_ALL_ACCESS)};
    TServiceHandle Service{OpenService(Manager.Handle, ServiceName)};
    SERVICE_STATUS Status;
    if (!ControlService(Service.Handle, SERVICE_CONTROL_STOP, Status))
        RaiseLastOSError();
}

void TCRNetManager::AddServerToCache(const String& Keywords, const String& Server)
{
    AddToCache(*FCache, Keywords, Server);
}

std::vector<String> TCRNetManager::CachedServers(const String& Keywords) const
{
    std::lock_guard<std::mutex> Guard(FCache->Lock);
    auto It = FCache->Servers.find(UpperCase(Keywords));
    return It == FCache->Servers.end() ? std::vector<String>() : It->second;
}

void TCRNetManager::GetServerList(TStrings* List, const String& Keywords, Cardinal Timeout, Cardinal CacheTimeout)
{
    if (Timeout == 0) {
        List->Clear();
        return;
    }
    StartWait();
    try {
        std::vector<String> Working;
        const Cardinal Now = GetTickCount();
        if (Cardinal(Now - FLastTickCount) > CacheTimeout * 1000u) {
            TStringList Machines;
            GetServerList(&Machines);
            for (Integer I = 0; I < Machines.GetCount(); ++I)
                Working.push_back(Machines.Get(I));
            Working.push_back(LocalMachineName());

            // One worker per machine; the wait is bounded, the workers are
            // not (a machine may take long to answer), so they share the
            // cache and the keyword list by reference count and finish on
            // their own.
            struct TShared {
                std::mutex Lock;
                std::condition_variable Done;
                std::size_t Left;
            };
            auto Shared = std::make_shared<TShared>();
            Shared->Left = Working.size();
            std::vector<String> Words;
            {
                TStringList Lines;
                Lines.SetText(Keywords);
                for (Integer I = 0; I < Lines.GetCount(); ++I)
                    Words.push_back(Lines.Get(I));
            }
            std::shared_ptr<TCache> Cache = FCache;
            for (const String& Server : Working) {
                std::thread([Shared, Cache, Server, Words, Keywords] {
                    try {
                        for (const TCRServiceInfo& Info : GetServiceNames(Server)) {
                            String Name = LowerCase(Info.ServiceName);
                            String Display = LowerCase(Info.DisplayName);
                            bool Match = std::any_of(Words.begin(), Words.end(), [&](const String& W) {
                                return !W.empty() && (Name.find(W) != String::npos || Display.find(W) != String::npos);
                            });
                            if (Match) {
                                AddToCache(*Cache, Keywords, Server);
                                break;
                            }
                        }
                    } catch (...) {
                        // A machine that cannot be asked runs nothing we know.
                    }
                    std::lock_guard<std::mutex> Guard(Shared->Lock);
                    if (--Shared->Left == 0)
                        Shared->Done.notify_all();
                }).detach();
            }
            std::unique_lock<std::mutex> Wait(Shared->Lock);
            Shared->Done.wait_for(Wait, std::chrono::seconds(Timeout), [&] { return Shared->Left == 0; });
            Wait.unlock();
            FLastTickCount = GetTickCount();
        }
        {
            std::lock_guard<std::mutex> Guard(FCache->Lock);
            if (FCache->Exists) {
                auto It = FCache->Servers.find(UpperCase(Keywords));
                Working = It == FCache->Servers.end() ? std::vector<String>() : It->second;
            } else if (Working.empty()) {
                // Nothing refreshed and nothing cached: the machines alone.
                TStringList Machines;
                GetServerList(&Machines);
                for (Integer I = 0; I < Machines.GetCount(); ++I)
                    Working.push_back(Machines.Get(I));
                Working.push_back(LocalMachineName());
            }
        }
        List->Clear();
        for (const String& Server : Working)
            List->Add(Server);
    } catch (...) {
        StopWait();
        throw;
    }
    StopWait();
}

void TCRNetManager::AddToCache(TCache& Cache, const String& Keywords, const String& Server)
{
    std::lock_guard<std::mutex> Guard(Cache.Lock);
    Cache.Exists = true;
    std::vector<String>& Servers = Cache.Servers[UpperCase(Keywords)];
    if (std::none_of(Servers.begin(), Servers.end(), [&](const String& S) { return SameText(S, Server); }))
        Servers.push_back(Server);
}
