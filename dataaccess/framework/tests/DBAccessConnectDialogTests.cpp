// Connect-dialog support: Execute without and with a dialog hook, the login
// and server history in the per-user registry (a private registry file per
// test process), label sets, option order, and the network manager over
// the service control stand-ins.
#include "framework/DBAccessConnectDialog.h"

#include "rtl/StrUtils.h"
#include "rtl/Utf.h"
#include "windows/Registry.h"
#include "windows/ServiceControl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

class TPlainConnection : public TCustomDAConnection {
public:
    using TCustomDAConnection::TCustomDAConnection;
};

// Points the registry at a file of this process and forgets it afterwards.
class DBAccessConnectDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int Counter = 0;
        const char* Dir = std::getenv("TMPDIR");
        FPath = std::string(Dir != nullptr && *Dir ? Dir : "/tmp") + "/kvx_connectdialog_" +
                std::to_string(getpid()) + "_" + std::to_string(Counter++) + ".txt";
        std::remove(FPath.c_str());
        const char* Old = std::getenv("KVX_REGISTRY");
        FHadOld = Old != nullptr;
        if (FHadOld)
            FOld = Old;
        setenv("KVX_REGISTRY", FPath.c_str(), 1);
        ResetRegistry();
        Dialog.SetConnection(&Conn);
        Conn.SetUsername(u"sa");
        Conn.SetPassword(u"pw");
        Conn.SetServer(u"b");
    }
    void TearDown() override
    {
        ShowConnectFormProc = nullptr;
        std::remove(FPath.c_str());
        if (FHadOld)
            setenv("KVX_REGISTRY", FOld.c_str(), 1);
        else
            unsetenv("KVX_REGISTRY");
        ResetRegistry();
    }

    static void WriteValue(const String& Path, const String& Name, const String& Value)
    {
        HKEY Key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Path, KEY_WRITE, Key), 0u);
        String Data = Value + String(1, u'\0');
        RegSetValueExW(Key, Name, REG_SZ, reinterpret_cast<const Byte*>(Data.data()),
                       static_cast<Cardinal>(Data.size() * 2));
        RegCloseKey(Key);
    }
    static String ReadValue(const String& Path, const String& Name)
    {
        HKEY Key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, Path, 0, KEY_READ, Key) != 0)
            return u"<no key>";
        String Value;
        if (!RegQueryStringValue(Key, Name, Value))
            Value = u"<none>";
        RegCloseKey(Key);
        return Value;
    }

    TPlainConnection Conn{nullptr};
    TCustomConnectDialog Dialog{nullptr};

private:
    std::string FPath;
    std::string FOld;
    bool FHadOld = false;
};

TEST_F(DBAccessConnectDialog, ExecuteWithoutConnectionRaises)
{
    TCustomConnectDialog Lone(nullptr);
    try {
        Lone.Execute();
        ADD_FAILURE();
    } catch (const EDatabaseError& E) {
        EXPECT_EQ(E.GetMessage(), u"Connection is not defined");
    }
}

TEST_F(DBAccessConnectDialog, WithoutHookNothingChanges)
{
    WriteValue(u"Connect\\", u"Username", u"stored");
    WriteValue(u"Connect\\", u"Server", u"elsewhere");
    Dialog.SetSavePassword(true);
    WriteValue(u"Connect\\", u"Password", EncryptPassword(u"secret"));
    EXPECT_FALSE(Dialog.Execute());
    EXPECT_EQ(Conn.GetUsername(), u"sa");
    EXPECT_EQ(Conn.GetPassword(), u"pw");
    EXPECT_EQ(Conn.GetServer(), u"b");
    EXPECT_EQ(ReadValue(u"Connect", u"Server 1"), u"<none>");  // no history written
}

TEST_F(DBAccessConnectDialog, HookSeesStoredLoginAndSuccessSavesIt)
{
    // The per-application key: "Connect\" and the (empty) application name.
    WriteValue(u"Connect\\", u"Username", u"stored");
    WriteValue(u"Connect\\", u"Server", u"elsewhere");
    WriteValue(u"Connect\\", u"Password", EncryptPassword(u"secret"));
    String SeenUser, SeenPassword, SeenServer;
    ShowConnectFormProc = [&](TCustomConnectDialog* D) {
        SeenUser = D->GetConnection()->GetUsername();
        SeenPassword = D->GetConnection()->GetPassword();
        SeenServer = D->GetConnection()->GetServer();
        D->GetConnection()->SetPassword(u"typed");
        return true;
    };
    EXPECT_TRUE(Dialog.Execute());
    EXPECT_EQ(SeenUser, u"stored");
    EXPECT_EQ(SeenServer, u"elsewhere");
    EXPECT_EQ(SeenPassword, u"");  // not remembered without SavePassword
    EXPECT_EQ(ReadValue(u"Connect", u"Server 1"), u"elsewhere");
    EXPECT_EQ(ReadValue(u"Connect\\", u"Password"), EncryptPassword(u"secret"));  // left alone

    Dialog.SetSavePassword(true);
    ShowConnectFormProc = [&](TCustomConnectDialog* D) {
        SeenPassword = D->GetConnection()->GetPassword();
        D->GetConnection()->SetPassword(u"new");
        return true;
    };
    EXPECT_TRUE(Dialog.Execute());
    EXPECT_EQ(SeenPassword, u"secret");
    // Complemented UTF-16 bytes in hex: hidden from a glance, not protected.
    EXPECT_EQ(ReadValue(u"Connect\\", u"Password"), u"91FF9AFF88FF");

    // A cancelled dialog puts the connection's login back.
    ShowConnectFormProc = [&](TCustomConnectDialog* D) {
        D->GetConnection()->SetUsername(u"typo");
        return false;
    };
    Conn.SetUsername(u"before");
    EXPECT_FALSE(Dialog.Execute());
    EXPECT_EQ(Conn.GetUsername(), u"before");
}

TEST_F(DBAccessConnectDialog, HistoryPutsTheCurrentServerFirst)
{
    WriteValue(u"Connect", u"Server 1", u"A");
    WriteValue(u"Connect", u"Server 2", u"B");
    WriteValue(u"Connect", u"Server 3", u"C");
    Dialog.SaveServerListToRegistry();
    TStringList List;
    Dialog.GetServerList(&List);
    ASSERT_EQ(List.GetCount(), 3);
    EXPECT_EQ(List.Get(0), u"b");
    EXPECT_EQ(List.Get(1), u"A");
    EXPECT_EQ(List.Get(2), u"C");

    // A connection without a server leaves the history alone.
    Conn.SetServer(String());
    Dialog.SaveServerListToRegistry();
    Dialog.GetServerList(&List);
    EXPECT_EQ(List.GetCount(), 3);

    // With history off the base enumerator knows nothing: back to history.
    Dialog.SetUseServerHistory(false);
    Dialog.GetServerList(&List);
    EXPECT_EQ(List.GetCount(), 3);
    EXPECT_NE(Dialog.GetServerEnumerator(), nullptr);
}

TEST_F(DBAccessConnectDialog, LabelSetsAndOptions)
{
    Dialog.SetLabelSet(lsGerman);
    EXPECT_EQ(Dialog.GetLabelSet(), lsGerman);
    EXPECT_EQ(Dialog.GetServerLabel(), u"Host-Zeichenfolge");
    EXPECT_EQ(Dialog.GetCaption(), u"Anmeldung");
    EXPECT_EQ(Dialog.GetUsernameLabel(), u"Benutzername");
    EXPECT_EQ(Dialog.GetCancelButton(), u"Abbrechen");
    Dialog.SetCaption(u"Login");
    EXPECT_EQ(Dialog.GetLabelSet(), lsCustom);

    Dialog.SetLabelSet(lsRussian);
    EXPECT_EQ(Dialog.GetPasswordLabel(), u"\u041f\u0430\u0440\u043e\u043b\u044c");
    Dialog.SetServerLabel(u"Host");  // an option's caption counts too
    EXPECT_EQ(Dialog.GetLabelSet(), lsCustom);
    for (Integer Id : {100, 105, 200, 305, 400, 500, 600, 0, 700, 705})
        EXPECT_FALSE(ConnectDialogString(Id).empty()) << Id;
    EXPECT_TRUE(ConnectDialogString(106).empty());

    TConnectDialogOption* Server = Dialog.GetServer();
    Server->SetOrder(-1);
    EXPECT_EQ(Server->GetOrder(), 0);
    Server->SetOrder(5);
    std::vector<TConnectDialogOption*> Options{Dialog.GetServer(), Dialog.GetUserName(), Dialog.GetPassword()};
    Dialog.GetOptions(Options, true);
    EXPECT_EQ(Options.back(), Server);

    TConnectDialogOption Copy(nullptr, okDatabase, 7, false);
    Copy.Assign(Dialog.GetUserName());  // caption and visibility, not kind or order
    EXPECT_EQ(Copy.GetCaption(), Dialog.GetUsernameLabel());
    EXPECT_TRUE(Copy.GetVisible());
    EXPECT_EQ(Copy.GetKind(), okDatabase);
    EXPECT_EQ(Copy.GetOrder(), 7);
}

TEST_F(DBAccessConnectDialog, ConnectionForgetsAFreedDialogAndViceVersa)
{
    auto* D = new TCustomConnectDialog(nullptr);
    Conn.SetConnectDialog(D);
    EXPECT_EQ(D->GetConnection(), &Conn);
    D->Free();
    EXPECT_EQ(Conn.GetConnectDialog(), nullptr);

    auto* C = new TPlainConnection(nullptr);
    TCustomConnectDialog Other(nullptr);
    C->SetConnectDialog(&Other);
    C->Free();
    EXPECT_EQ(Other.GetConnection(), nullptr);
}

// A provider whose login prompt makes its own dialog for each prompt.
int DialogsMade = 0;
int DialogsAlive = 0;

class TCountedDialog : public TCustomConnectDialog {
public:
    TCountedDialog() : TCustomConnectDialog(nullptr)
    {
        ++DialogsMade;
        ++DialogsAlive;
    }
    ~TCountedDialog() override { --DialogsAlive; }
};

class TPromptingConnection : public TCustomDAConnection {
public:
    using TCustomDAConnection::TCustomDAConnection;

protected:
    TConnectDialogClass ConnectDialogClass() const override
    {
        return []() -> TCustomConnectDialog* { return new TCountedDialog(); };
    }
};

TEST_F(DBAccessConnectDialog, PromptMakesAndFreesTheProvidersDialog)
{
    TPromptingConnection Prompting(nullptr);
    DialogsMade = DialogsAlive = 0;
    // No window on this platform: the prompt is cancelled, silently.
    EXPECT_THROW(Prompting.Connect(), EAbort);
    EXPECT_EQ(DialogsMade, 1);
    EXPECT_EQ(DialogsAlive, 0);
    EXPECT_EQ(Prompting.GetConnectCount(), 0);
    EXPECT_EQ(Prompting.GetConnectDialog(), nullptr);

    // A dialog window that accepts: the connection's provider makes no
    // server object, so the open itself is empty, but the road is taken.
    TCustomDAConnection* Seen = nullptr;
    ShowConnectFormProc = [&](TCustomConnectDialog* D) {
        Seen = D->GetConnection();
        return true;
    };
    Prompting.Connect();
    EXPECT_EQ(Seen, &Prompting);
    EXPECT_EQ(DialogsMade, 2);
    EXPECT_EQ(DialogsAlive, 0);
    EXPECT_EQ(Prompting.GetConnectCount(), 1);
}

// ---------------------------------------------------------------------------
// Network manager over the service control stand-ins

ENUM_SERVICE_STATUS Service(const char16_t* Name, const char16_t* Display, Cardinal State)
{
    ENUM_SERVICE_STATUS S;
    S.ServiceName = Name;
    S.DisplayName = Display;
    S.ServiceStatus.dwCurrentState = State;
    return S;
}

class DBAccessConnectDialogNet : public ::testing::Test {
protected:
    void TearDown() override { SetLocalServices({}); }
};

TEST_F(DBAccessConnectDialogNet, ServicesOfTheLocalMachine)
{
    EXPECT_TRUE(TCRNetManager::GetServiceNames(u"localhost").empty());  // a Linux host runs none
    SetLocalServices({Service(u"MSSQLSERVER", u"SQL Server (MSSQLSERVER)", SERVICE_STOPPED)});
    TCRServicesInfo Info = TCRNetManager::GetServiceNames(u" LocalHost ");
    ASSERT_EQ(Info.size(), 1u);
    EXPECT_EQ(Info[0].Status, ssStopped);
    TCRNetManager::ServiceStart(u"localhost", u"MSSQLSERVER", u"  -m \"a b\" \"\"-x ");
    EXPECT_EQ(TCRNetManager::GetServiceStatus(u"localhost", u"MSSQLSERVER"), ssRunning);
    EXPECT_EQ(LastStartArguments(u"MSSQLSERVER"), (std::vector<String>{u"-m", u"a b", u"-x"}));
    TCRNetManager::ServiceStop(u"localhost", u"MSSQLSERVER");
    EXPECT_EQ(TCRNetManager::GetServiceStatus(u"localhost", u"MSSQLSERVER"), ssStopped);
    EXPECT_THROW(TCRNetManager::ServiceStop(u"localhost", u"MSSQLSERVER"), EOSError);
    EXPECT_THROW(TCRNetManager::GetServiceStatus(u"localhost", u"missing"), EOSError);
    EXPECT_THROW(TCRNetManager::GetServiceNames(u"otherhost"), EOSError);

    SetLocalServices({Service(u"odd", u"Odd", 8)});
    try {
        TCRNetManager::GetServiceNames(u"localhost");
        ADD_FAILURE();
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(), u"Unknown service status $8 (8)");
    }
}

TEST_F(DBAccessConnectDialogNet, MachinesRunningAService)
{
    TCRNetManager Manager;
    TStringList List;
    Manager.GetServerList(&List);
    EXPECT_EQ(List.GetCount(), 0);  // no network browser here

    List.Add(u"stale");
    Manager.GetServerList(&List, u"sql server", 0, 0);
    EXPECT_EQ(List.GetCount(), 0);  // no time: nothing

    SetLocalServices({Service(u"MSSQL$EXPRESS", u"SQL Server (EXPRESS)", SERVICE_RUNNING)});
    Manager.GetServerList(&List, u"oracle\nsql server", 10, 0);
    ASSERT_EQ(List.GetCount(), 1);
    EXPECT_EQ(List.Get(0), LocalMachineName());
    Manager.GetServerList(&List, u"oracle", 10, 0);
    EXPECT_EQ(List.GetCount(), 0);
}

} // namespace
