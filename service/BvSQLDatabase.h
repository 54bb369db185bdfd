// The site's SQL Server connection component. It is bound to a
// configuration-info component and a program id instead of a stored server,
// database and login: whenever it connects it asks the configuration
// component for that program's connection string, so no credentials are
// kept with a program, and a change in the configuration database reaches
// every program at its next connect. Datasets it makes on request are the
// site's query class (BvMSAccess.h).
#pragma once

#include "service/BvConfigInfo.h"
#include "service/BvMSAccess.h"

#include "sqlserver/MSAccess.h"

#include "classes/Filer.h"

// Two defaults differ from the SQL Server connection's (no lock time-out;
// a connection stored as connected does not connect when loaded), and the
// OLE DB provider is stored either as its identifier ("prSQL") or as a
// provider name ("SQLOLEDB.1"), and written back in the form it was read.
class TBvSQLDatabaseOptions : public TMSConnectionOptions {
public:
    explicit TBvSQLDatabaseOptions(TCustomMSConnection* Owner);
    String ClassName() const override { return u"TBvSQLDatabaseOptions"; }

    // The inherited "Provider" (identifiers only) gives way to one that
    // reads both forms.
    void DefineProperties(TFiler* Filer) override;

    // The kind of the stored Provider value read last (vaNull when none)
    // and its text.
    TPropertyValue::TValueKind GetLoadedProviderValueType() const { return FLoadedProviderValueType; }
    const String& GetLoadedProviderText() const { return FLoadedProviderText; }

private:
    void ReadProvider(TReader* Reader);
    void WriteProvider(TWriter* Writer);
    bool ProviderStored() const;

    TPropertyValue::TValueKind FLoadedProviderValueType = TPropertyValue::vaNull;
    String FLoadedProviderText;
};

class TBvSQLDatabase : public TMSConnection {
public:
    explicit TBvSQLDatabase(TComponent* AOwner);
    ~TBvSQLDatabase() override;
    String ClassName() const override { return u"TBvSQLDatabase"; }

    String GetBvVersion() const { return u"2.1"; }
    const String& GetProgramName() const { return FProgramName; }
    // A non-empty id looks the connection string up at once (also when it
    // is the same id again); clearing it clears the connect string.
    void SetProgramName(const String& Value);
    TBvCustomConfigInfo* GetBvConfigInfo() const { return FBvConfigInfo; }
    void SetBvConfigInfo(TBvCustomConfigInfo* Value);
    TBvSQLDatabaseOptions* GetOptions() const;
    void SetOptions(const TBvSQLDatabaseOptions* Value);
    // The program's paths from the configuration component; empty without
    // one.
    String GetHelpFilePath() const;
    String GetLogFilePath() const;

    // A site query, owned by AOwner, attached to this connection.
    TBvMSQuery* CreateDataSet(TComponent* AOwner = nullptr) override;

    // "ProgramName"; the configuration component is set by its owner.
    void DefineProperties(TFiler* Filer) override;

protected:
    // The connection string is looked up afresh at every connect; a failed
    // lookup leaves the connection closed.
    void ConnectToServer() override;
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    void ApplyConfigInfo();
    void ClearConnectString();

    String FProgramName;
    TBvCustomConfigInfo* FBvConfigInfo = nullptr;  // not owned
};
