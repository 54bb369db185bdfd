// The SQL Server components: the connection component the site's database
// component derives from, its option sets, the SQL Server parameters, the
// transaction component and the SQL monitor class. They sit on the
// provider-independent components of framework/DBAccess.h and drive the OLE
// DB server objects of OLEDBAccess.h; every setting travels to the OLE DB
// connection object as a property code.
//
//   Options and connection .......... MSAccessConnection.cpp
//   Parameters ...................... MSAccessParams.cpp
//   Transaction and monitor ......... MSAccessMonitor.cpp
#pragma once

#include "framework/DASQLMonitor.h"
#include "framework/DBAccess.h"
#include "sqlserver/OLEDBAccess.h"
#include "sqlserver/OLEDBAccessRecordSet.h"

#include <functional>
#include <memory>

class TCustomMSConnection;
class TCustomMSConnectionStringBuilder;

// How numbers with a scale reach fields: float, BCD or FMTBCD.
enum TDANumericType { ntFloat, ntBCD, ntFmtBCD };

// ===========================================================================
// Options

// What every SQL Server connection shares. A setter does nothing for an
// unchanged value; the ones that affect connecting refuse a change on an
// open connection ("Cannot perform this operation on an open connection").
class TCustomMSConnectionOptions : public TDAConnectionOptions {
public:
    explicit TCustomMSConnectionOptions(TCustomMSConnection* Owner);
    String ClassName() const override { return u"TCustomMSConnectionOptions"; }

    bool GetQuotedIdentifier() const { return FQuotedIdentifier; }
    void SetQuotedIdentifier(bool Value);
    bool GetEncrypt() const { return FEncrypt; }
    void SetEncrypt(bool Value);
    TOLEDBProvider GetProvider() const { return FProvider; }
    void SetProvider(TOLEDBProvider Value);
    TCompactVersion GetCompactVersion() const { return FCompactVersion; }
    void SetCompactVersion(TCompactVersion Value);
    TNativeClientVersion GetNativeClientVersion() const { return FNativeClientVersion; }
    void SetNativeClientVersion(TNativeClientVersion Value);
    // Milliseconds; 0 or less sends no lock time-out to the server.
    Integer GetDefaultLockTimeout() const { return FDefaultLockTimeout; }
    void SetDefaultLockTimeout(Integer Value);
    bool GetUseWideMemos() const { return FUseWideMemos; }
    void SetUseWideMemos(bool Value);
    bool GetForceCreateDatabase() const { return FForceCreateDatabase; }
    void SetForceCreateDatabase(bool Value);
    // A view over EnableBCD / EnableFMTBCD.
    TDANumericType GetNumericType() const;
    void SetNumericType(TDANumericType Value);

    TCustomMSConnection* GetMSOwner() const { return FMSOwner; }

protected:
    void AssignTo(TPersistent* Dest) const override;
    // Closes a connection being designed or updated; otherwise refuses.
    void CheckConnectionClosed() const;
    // Passes Value to the OLE DB connection object when there is one.
    void PushProp(Integer Prop, const Variant& Value) const;

private:
    TCustomMSConnection* FMSOwner;
    bool FQuotedIdentifier = true;
    bool FEncrypt = false;
    TOLEDBProvider FProvider = prAuto;
    TCompactVersion FCompactVersion = cvAuto;
    TNativeClientVersion FNativeClientVersion = ncAuto;
    Integer FDefaultLockTimeout = 2000;
    bool FUseWideMemos = true;
    bool FForceCreateDatabase = true;
};

// The full option set of a server connection.
class TMSConnectionOptions : public TCustomMSConnectionOptions {
public:
    explicit TMSConnectionOptions(TCustomMSConnection* Owner);
    String ClassName() const override { return u"TMSConnectionOptions"; }

    const String& GetLanguage() const { return FLanguage; }
    void SetLanguage(const String& Value);
    bool GetPersistSecurityInfo() const { return FPersistSecurityInfo; }
    void SetPersistSecurityInfo(bool Value);
    bool GetAutoTranslate() const { return FAutoTranslate; }
    void SetAutoTranslate(bool Value);
    const String& GetNetworkLibrary() const { return FNetworkLibrary; }
    void SetNetworkLibrary(const String& Value);
    const String& GetApplicationName() const { return FApplicationName; }
    void SetApplicationName(const String& Value);
    const String& GetWorkstationID() const { return FWorkstationID; }
    void SetWorkstationID(const String& Value);
    Integer GetPacketSize() const { return FPacketSize; }
    void SetPacketSize(Integer Value);
    const String& GetInitialFileName() const { return FInitialFileName; }
    void SetInitialFileName(const String& Value);
    bool GetMultipleActiveResultSets() const { return FMultipleActiveResultSets; }
    void SetMultipleActiveResultSets(bool Value);
    const String& GetFailoverPartner() const { return FFailoverPartner; }
    void SetFailoverPartner(const String& Value);
    bool GetTrustServerCertificate() const { return FTrustServerCertificate; }
    void SetTrustServerCertificate(bool Value);
    TApplicationIntent GetApplicationIntent() const { return FApplicationIntent; }
    void SetApplicationIntent(TApplicationIntent Value);

    // "Provider" and "NativeClientVersion"; "CompactVersion" with the
    // Compact provider; the misspelt "NativeClientVerison" of older forms
    // is read, never written.
    void DefineProperties(TFiler* Filer) override;

protected:
    void AssignTo(TPersistent* Dest) const override;

private:
    String FLanguage;
    bool FPersistSecurityInfo = false;
    bool FAutoTranslate = true;
    String FNetworkLibrary;
    String FApplicationName;
    String FWorkstationID;
    Integer FPacketSize = 4096;
    String FInitialFileName;
    bool FMultipleActiveResultSets = false;
    String FFailoverPartner;
    bool FTrustServerCertificate = false;
    TApplicationIntent FApplicationIntent = aiReadWrite;
};

// Identifier texts of the option enumerations (stored forms and connection
// strings); the lookups ignore letter case and answer false for a text that
// names no value.
String CompactVersionToIdent(TCompactVersion Value);
bool IdentToCompactVersion(const String& Text, TCompactVersion& Value);
String NativeClientVersionToIdent(TNativeClientVersion Value);
bool IdentToNativeClientVersion(const String& Text, TNativeClientVersion& Value);
String ApplicationIntentToIdent(TApplicationIntent Value);
bool IdentToApplicationIntent(const String& Text, TApplicationIntent& Value);

// ===========================================================================
// Connection component

class TMSConnectionParameters;

class TCustomMSConnection : public TCustomDAConnection {
public:
    explicit TCustomMSConnection(TComponent* Owner);
    ~TCustomMSConnection() override;
    String ClassName() const override { return u"TCustomMSConnection"; }

    const String& GetDatabase() const { return FDatabase; }
    void SetDatabase(const String& Value);
    TCustomMSConnectionOptions* GetMSOptions() const
    {
        return static_cast<TCustomMSConnectionOptions*>(TCustomDAConnection::GetOptions());
    }
    // Kept by the default transaction; the connection holds no copy.
    TCRIsolationLevel GetIsolationLevel() const;
    void SetIsolationLevel(TCRIsolationLevel Value);
    // Both connect first.
    String GetClientVersion();
    String GetServerVersion();

    // The settings as one text, through the provider's builder.
    String GetConnectString();
    void SetConnectString(const String& Value);

    void GetConnectionStringParam(Integer Code, Variant& Value) override;
    void SetConnectionStringParam(Integer Code, const Variant& Value) override;

    TDATransaction* CreateTransaction() override;
    const TCRCommandClass* GetICommandClass() override;
    TCRRecordSetClass GetIRecordSetClass() override;
    // The schema whose tables are listed without prefix.
    String GetCurrentSchema() const { return u"dbo"; }

    // A reconnect is withdrawn while any dataset holds an open OLE DB
    // rowset: its rows could not be read on from a new session.
    void ProcessError(Exception& E, bool& Fail, bool& Reconnect, bool& Reexecute, Integer ReconnectAttempt,
                      TConnLostCause& ConnLostCause) override;

    // The folder a design environment registered for relative Compact
    // database paths (with its trailing delimiter); empty at run time.
    static String& ProjectFolder();

protected:
    void AssignTo(TPersistent* Dest) const override;
    void CreateIConnection() override;
    void ConnectToServer() override;
    virtual std::unique_ptr<TCustomMSConnectionStringBuilder> CreateConnectionStringBuilder();
    // The non-pooled road: every setting as a property code.
    virtual void FillConnectionProps(TOLEDBConnection* Connection);
    // The pooled road: the settings that tell pooled connections apart.
    virtual void FillConnectionParameters(TMSConnectionParameters* Parameters);
    // The OLE DB connection object made here got installed.
    virtual void ConnectionInstalled(TOLEDBConnection* Connection) { (void)Connection; }

    String FDatabase;

private:
    TCRConnection* CreateOLEDBConnection();
};

// The SQL Server connection of the site: authentication, port, connection
// time-out, the server process id and informational messages.
using TMSConnectionInfoMessageEvent = std::function<void(TCustomMSConnection* Sender, EMSError& E)>;

class TMSConnection : public TCustomMSConnection {
public:
    explicit TMSConnection(TComponent* Owner);
    // A pooled OLE DB connection outlives the component: it must not keep
    // the component's message handler.
    ~TMSConnection() override;
    String ClassName() const override { return u"TMSConnection"; }

    TMSConnectionOptions* GetOptions() const;
    void SetOptions(const TMSConnectionOptions* Value);
    TMSAuthentication GetAuthentication() const { return FAuthentication; }
    // A change disconnects first.
    void SetAuthentication(TMSAuthentication Value);
    Integer GetPort() const { return FPort; }
    void SetPort(Integer Value);
    Integer GetConnectionTimeout() const { return FConnectionTimeout; }
    void SetConnectionTimeout(Integer Value);

    // The server process id of the login, asked once per server session.
    Integer GetSPID();
    // Logs in once with the current and the new password; a failed login
    // puts the old password back.
    void ChangePassword(const String& NewPassword);

    void GetConnectionStringParam(Integer Code, Variant& Value) override;
    void SetConnectionStringParam(Integer Code, const Variant& Value) override;

    TMSConnectionInfoMessageEvent OnInfoMessage;

protected:
    void AssignTo(TPersistent* Dest) const override;
    void DisconnectFromServer() override;
    std::unique_ptr<TCustomMSConnectionStringBuilder> CreateConnectionStringBuilder() override;
    void FillConnectionProps(TOLEDBConnection* Connection) override;
    void FillConnectionParameters(TMSConnectionParameters* Parameters) override;
    void ConnectionInstalled(TOLEDBConnection* Connection) override;

private:
    void DoInfoMessage(EMSError& E);

    TMSAuthentication FAuthentication = auServer;
    Integer FPort = 1433;
    Integer FConnectionTimeout = 15;
    Integer FSPID = -1;
};

// ===========================================================================
// Parameters (MSAccessParams.cpp)

// Field types past the platform's: XML (52) and user-defined types (53).
constexpr TFieldType ftMSXML = static_cast<TFieldType>(52);
constexpr TFieldType ftMSUDT = static_cast<TFieldType>(53);

class TMSParam : public TDAParam {
public:
    explicit TMSParam(TCollection* Collection);
    String ClassName() const override { return u"TMSParam"; }

    const String& GetTableTypeName() const { return FTableTypeName; }
    void SetTableTypeName(const String& Value) { FTableTypeName = Value; }
    // Reading makes an untyped parameter table-valued; nil for other types.
    TMSTableObject* GetAsTable();
    void SetAsTable(TMSTableObject* Value);

    bool IsObjectDataType(TFieldType DataType) const override;
    using TDAParam::IsObjectDataType;
    void SetDataType(TFieldType Value) override;
    // Only the sized types (strings and byte strings) have a size.
    int GetSize() const override;
    void SetSize(int Value) override;
    void SetAsString(const String& Value) override;
    void SetAsWideString(const String& Value) override;
    void SetValue(const Variant& Value) override;
    bool GetIsNull() const override;

    static bool IsSizedType(TFieldType Type);

protected:
    void CreateParamObject() override;

private:
    String FTableTypeName;
};

class TMSParams : public TDAParams {
public:
    explicit TMSParams(TPersistent* Owner);
    String ClassName() const override { return u"TMSParams"; }

    TMSParam* GetItem(int Index) const;
    TMSParam* operator[](int Index) const { return GetItem(Index); }
    void SetItem(int Index, const TMSParam* Value) { TCollection::SetItem(Index, Value); }
    // A leading "@" of SQL Server parameter names is ignored.
    TMSParam* ParamByName(StringView Value) const;
    TMSParam* FindParam(StringView Value) const;
};

// ===========================================================================
// Transaction component and SQL monitor (MSAccessMonitor.cpp)

class TCustomMSTransaction : public TDATransaction {
public:
    explicit TCustomMSTransaction(TComponent* Owner);
    String ClassName() const override { return u"TCustomMSTransaction"; }

protected:
    TCRTransactionClass GetITransactionClass() override;
};

class TMSSQLMonitor;

// The class object of TMSSQLMonitor: one current instance per process, the
// first monitor made while none is current.
class TMSSQLMonitorClass : public TCustomDASQLMonitorClass {
public:
    TCustomDASQLMonitor* GetMonitorInstance() const override;
    void RegisterMonitorInstance(TCustomDASQLMonitor* Monitor) override;
    void UnRegisterMonitorInstance(TCustomDASQLMonitor* Monitor) override;
    String GetCaption() const override { return u"Zarv"; }
    String GetParamDataType(TDAParam* Param) const override;
    // A server's informational message about Connection, as a custom
    // message (traced under tfMisc).
    void InfoMessage(TCustomDAConnection* Connection, const String& MessageText);
};

TMSSQLMonitorClass* MSSQLMonitorClass();

class TMSSQLMonitor : public TCustomDASQLMonitor {
public:
    explicit TMSSQLMonitor(TComponent* Owner) : TCustomDASQLMonitor(Owner, MSSQLMonitorClass()) {}
    String ClassName() const override { return u"TMSSQLMonitor"; }
};
