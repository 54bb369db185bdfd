// The non-visual side of the login dialog a connection may show, and the
// server enumeration behind its server list.
//
// TCustomConnectDialog keeps the dialog's captions (one of the built-in
// label sets or the user's own), remembers the last login and the servers
// used before in the current user's registry, and picks the dialog window.
// The window itself comes through two process-wide hooks that nothing in
// this program sets, so Execute without a hook answers False and leaves the
// connection as it found it.
//
// TCRNetManager lists the machines of the local network and finds those
// that run a given database service through the service control manager,
// and starts, stops and queries services. On this platform the stand-ins of
// windows/ServiceControl.h answer, which report no network and only the
// local services they are given.
#pragma once

#include "framework/DBAccess.h"

#include "classes/Component.h"
#include "rtl/Exceptions.h"
#include "rtl/Lists.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/Variant.h"
#include "windows/Registry.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

enum TConnectDialogOptionKind {
    okServer,
    okUserName,
    okPassword,
    okDatabase,
    okPort,
    okDirect,
    okAuthentication,
    okRole,
    okClientLibrary,
    okProtocol,
    okSchema,
    okHome,
};

class TCustomConnectDialog;

// One field of the dialog: its caption, whether it shows, and its place.
class TConnectDialogOption : public TPersistent {
public:
    TConnectDialogOption(TCustomConnectDialog* Owner, TConnectDialogOptionKind Kind, Integer Order, bool Visible)
        : FOwner(Owner), FKind(Kind), FVisible(Visible), FOrder(Order)
    {
    }
    String ClassName() const override { return u"TConnectDialogOption"; }

    TConnectDialogOptionKind GetKind() const { return FKind; }
    const String& GetCaption() const { return FCaption; }
    // A different caption is stored and the owner told.
    void SetCaption(const String& Value);
    bool GetVisible() const { return FVisible; }
    void SetVisible(bool Value) { FVisible = Value; }
    Integer GetOrder() const { return FOrder; }
    // Negative orders are ignored.
    void SetOrder(Integer Value)
    {
        if (Value >= 0)
            FOrder = Value;
    }

protected:
    // Caption and Visible only: the kind and place belong to the field.
    void AssignTo(TPersistent* Dest) const override;

private:
    TCustomConnectDialog* FOwner;
    TConnectDialogOptionKind FKind;
    String FCaption;
    bool FVisible;
    Integer FOrder;
};

enum TLabelSet { lsCustom, lsEnglish, lsFrench, lsGerman, lsItalian, lsPolish, lsPortuguese, lsRussian, lsSpanish };

// The string table of the built-in label sets, by identifier (base + 0
// caption, 1 user name, 2 password, 3 server, 4 connect, 5 cancel); empty
// for an unknown identifier.
String ConnectDialogString(Integer Ident);

// Base of the providers' server enumerators: knows no server.
class TCRServerEnumerator : public TObject {
public:
    TCRServerEnumerator() = default;
    String ClassName() const override { return u"TCRServerEnumerator"; }
    virtual bool SetProp(Integer Prop, const Variant& Value)
    {
        (void)Prop;
        (void)Value;
        return false;
    }
    virtual bool GetProp(Integer Prop, Variant& Value)
    {
        (void)Prop;
        (void)Value;
        return false;
    }
    virtual void GetServerList(TStrings* List) { List->Clear(); }
};

// A class reference: the maker of an enumerator of that class.
using TCRServerEnumeratorClass = std::unique_ptr<TCRServerEnumerator> (*)();
std::unique_ptr<TCRServerEnumerator> CreateBaseServerEnumerator();

// The dialog windows: shown with the dialog, they connect its connection by
// themselves and answer whether it is connected. The second is for a
// development-environment host and a dialog class named "...fmx".
using TShowConnectFormProc = std::function<bool(TCustomConnectDialog* Dialog)>;
extern TShowConnectFormProc ShowConnectFormProc;
extern TShowConnectFormProc ShowConnectFormProcFmx;

class TCustomConnectDialog : public TComponent {
public:
    explicit TCustomConnectDialog(TComponent* Owner);
    ~TCustomConnectDialog() override;
    String ClassName() const override { return u"TCustomConnectDialog"; }

    // Shows the dialog through a hook: True when the connection is open.
    // "Connection is not defined" without a connection. With StoreLogInfo
    // the last login is loaded first and saved after a success; whatever
    // fails, a False answer restores the connection's login.
    virtual bool Execute();
    // The enumerator's servers when UseServerHistory is off and it knows
    // some; otherwise the history.
    virtual void GetServerList(TStrings* List);
    // Sorts by Order when Ordered; this class adds no options.
    virtual void GetOptions(std::vector<TConnectDialogOption*>& Options, bool Ordered = true);

    TCustomDAConnection* GetConnection() const { return FConnection; }
    void SetConnection(TCustomDAConnection* Value);
    Word GetRetries() const { return FRetries; }
    void SetRetries(Word Value) { FRetries = Value; }
    const String& GetDialogClass() const { return FDialogClass; }
    void SetDialogClass(const String& Value) { FDialogClass = Value; }
    bool GetSavePassword() const { return FSavePassword; }
    void SetSavePassword(bool Value) { FSavePassword = Value; }
    bool GetStoreLogInfo() const { return FStoreLogInfo; }
    void SetStoreLogInfo(bool Value) { FStoreLogInfo = Value; }
    bool GetUseServerHistory() const { return FUseServerHistory; }
    void SetUseServerHistory(bool Value) { FUseServerHistory = Value; }
    bool GetNeedConnect() const { return FNeedConnect; }
    void SetNeedConnect(bool Value) { FNeedConnect = Value; }

    // Setting any caption by hand makes the label set lsCustom.
    const String& GetCaption() const { return FCaption; }
    void SetCaption(const String& Value);
    const String& GetConnectButton() const { return FConnectButton; }
    void SetConnectButton(const String& Value);
    const String& GetCancelButton() const { return FCancelButton; }
    void SetCancelButton(const String& Value);
    String GetUsernameLabel() const { return FUserNameOption->GetCaption(); }
    void SetUsernameLabel(const String& Value) { FUserNameOption->SetCaption(Value); }
    String GetPasswordLabel() const { return FPasswordOption->GetCaption(); }
    void SetPasswordLabel(const String& Value) { FPasswordOption->SetCaption(Value); }
    String GetServerLabel() const { return FServerOption->GetCaption(); }
    void SetServerLabel(const String& Value) { FServerOption->SetCaption(Value); }
    TConnectDialogOption* GetServer() const { return FServerOption.get(); }
    void SetServer(const TConnectDialogOption* Value) { FServerOption->Assign(Value); }
    TConnectDialogOption* GetUserName() const { return FUserNameOption.get(); }
    void SetUserName(const TConnectDialogOption* Value) { FUserNameOption->Assign(Value); }
    TConnectDialogOption* GetPassword() const { return FPasswordOption.get(); }
    void SetPassword(const TConnectDialogOption* Value) { FPasswordOption->Assign(Value); }
    TLabelSet GetLabelSet() const { return FLabelSet; }
    virtual void SetLabelSet(TLabelSet Value);

    // Registry places: the per-application key is GetRegistryRoot +
    // "Connect\" + the application's name; the history key is
    // GetServerListKeyPath.
    virtual String GetRegistryRoot() const { return String(); }
    virtual String GetServerStoreName() const { return u"Server"; }
    virtual String GetServerListKeyPath() const { return GetRegistryRoot() + u"Connect"; }
    String GetApplicationKeyPath() const;
    // The history: "Server 1", "Server 2", ... up to the first missing.
    virtual void LoadServerListFromRegistry(TStrings* List);
    // The connection's server first, then the older entries without it.
    virtual void SaveServerListToRegistry();
    // The last login under an open per-application key.
    virtual void LoadInfoFromRegistry(HKEY Key);
    virtual void SaveInfoToRegistry(HKEY Key);

    virtual TCRServerEnumeratorClass GetServerEnumeratorClass() const { return &CreateBaseServerEnumerator; }
    TCRServerEnumerator* GetServerEnumerator() const { return FServerEnumerator.get(); }
    virtual void SetServerEnumerator(std::unique_ptr<TCRServerEnumerator> Value, TCRServerEnumeratorClass Class);

    // Told by an option whose caption changed.
    void OptionChanged(TConnectDialogOption* Option);
    // Stream-only properties: the three label captions and the older
    // "SavePassword" (read and ignored).
    void DefineProperties(TFiler* Filer) override;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;
    // Whether the host application is a development environment, judged by
    // its name.
    virtual bool IsDevelopmentHost() const;

private:
    void CaptionChanged();
    // Opens a key of the current user's registry: the path as it is, then
    // with the vendor name "Kavdor" replaced by "Wenthal". Nil when neither
    // opens (or, with Create, can be made).
    static HKEY OpenKey(const String& Path, bool Create);

    TCustomDAConnection* FConnection = nullptr;
    Word FRetries = 3;
    String FDialogClass;
    bool FSavePassword = false;
    bool FStoreLogInfo = true;
    bool FUseServerHistory = true;
    bool FNeedConnect = true;
    String FCaption;
    String FConnectButton;
    String FCancelButton;
    std::unique_ptr<TConnectDialogOption> FServerOption;
    std::unique_ptr<TConnectDialogOption> FUserNameOption;
    std::unique_ptr<TConnectDialogOption> FPasswordOption;
    TLabelSet FLabelSet = lsCustom;
    bool FSettingLabelSet = false;
    std::unique_ptr<TCRServerEnumerator> FServerEnumerator;
    TCRServerEnumeratorClass FServerEnumeratorClass = nullptr;
};

enum TCRServiceStatus {
    ssStopped,
    ssStartPending,
    ssStopPending,
    ssRunning,
    ssContinuePending,
    ssPausePending,
    ssPaused,
};

struct TCRServiceInfo {
    String ServiceName;
    String DisplayName;
    TCRServiceStatus Status = ssStopped;
};
using TCRServicesInfo = std::vector<TCRServiceInfo>;

// Machines of the network and the services they run. One instance serves
// the process (NetManager()); the cache of machines per keyword text is
// filled by worker threads and read under the lock.
class TCRNetManager : public TObject {
public:
    TCRNetManager();
    ~TCRNetManager() override;
    String ClassName() const override { return u"TCRNetManager"; }

    // The machines of the local network. "NetServerEnum error %d".
    void GetServerList(TStrings* List);
    // The machines that run a service matching one of the Keywords (lines,
    // lower case), found within Timeout seconds and cached for
    // CacheTimeout seconds. Timeout 0 answers an empty list.
    void GetServerList(TStrings* List, const String& Keywords, Cardinal Timeout, Cardinal CacheTimeout);

    static TCRServicesInfo GetServiceNames(const String& Server);
    static TCRServiceStatus GetServiceStatus(const String& Server, const String& ServiceName);
    // ParamStr is split like a command line into the start arguments.
    static void ServiceStart(const String& Server, const String& ServiceName, const String& ParamStr = String());
    static void ServiceStop(const String& Server, const String& ServiceName);

    // "Unknown service status $%X (%d)" for a state the manager should not
    // report.
    static TCRServiceStatus ServiceStatusOf(Cardinal State);
    // Command-line splitting of the start parameters.
    static std::vector<String> SplitParams(const String& ParamStr);

    // Adds a machine to the cache under the keyword text.
    void AddServerToCache(const String& Keywords, const String& Server);
    // The machines cached for the keyword text (empty when none).
    std::vector<String> CachedServers(const String& Keywords) const;

private:
    // Keyword text -> machine names, under its own lock. Shared with the
    // workers, which may outlive a wait (and this object).
    struct TCache;
    std::shared_ptr<TCache> FCache;
    static void AddToCache(TCache& Cache, const String& Keywords, const String& Server);
    Cardinal FLastTickCount = 0;
};

TCRNetManager& NetManager();
