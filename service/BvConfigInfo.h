// Per-program configuration. Every program of the site has a program id;
// the configuration database's ConnectLib table says, per id, which
// connection string, help file and log file the program is to use, or that
// it uses the site INI's own values. TBvCustomConfigInfo adds these
// per-program questions to the site INI component; TBvConfigInfo answers
// them from ConnectLib over a connection made from the INI's connection
// string. The site's connection component (BvSQLDatabase.h) asks it for its
// connection string every time it connects.
#pragma once

#include "service/BrevlundCfg.h"

#include "rtl/Exceptions.h"
#include "rtl/Lists.h"

class TMSConnection;

// A driver's "unable to connect" does not say to what: adds the server and
// port the connection names to E's message (unless it names the server
// already), so that the operator sees which of the site's settings failed.
void NameServerInConnectError(const TMSConnection& Connection, Exception& E);
// Where every connection of the program really goes when the provider
// sends them all to one other server (e.g. "the PostgreSQL server at
// /run/pg, port 5432, that KVX_SQLSERVER_PG names"): connect errors name
// that, and the server the settings give as the one it stands in for.
// Empty: none.
void SetConnectionsSentTo(const String& Where);
// Where Connection goes, for a message: "server S, port P", or the server
// connections are sent to in its place. Empty when it names no server.
String ConnectionTargetText(const TMSConnection& Connection);

class TBvCustomConfigInfo : public TBrevlundIni {
public:
    explicit TBvCustomConfigInfo(TComponent* AOwner) : TBrevlundIni(AOwner) {}
    String ClassName() const override { return u"TBvCustomConfigInfo"; }

    // The value of AColumnName in the program's row; ADefault when the row
    // says the program uses the INI's value; empty without a row. AResult
    // is left untouched when lookups are skipped.
    virtual void LookupProgramValue(const String& AProgramID, const String& AColumnName, String& AResult,
                                    const String& ADefault) = 0;
    // The program's connection string with the overlay applied. Empty when
    // the INI has no connection string or the id is empty; a program the
    // table gives no connection string raises an error naming the id (an
    // empty string would let the connection fall back to the provider's
    // defaults: the local server with an empty "sa" password).
    virtual String GetConnectString(const String& AProgramID);
    // The program's help and log paths, empty under the same conditions and
    // when the table has no row for the program.
    virtual String GetHelpPath(const String& AProgramID);
    virtual String GetLogPath(const String& AProgramID);
    // Every program id.
    virtual void GetProgramList(TStrings* APrograms) = 0;

    // True only in design mode with the process-wide skip flag set; setting
    // it changes the flag only in design mode.
    bool GetSkipLookups() const;
    void SetSkipLookups(bool Value);
};

class TBvConfigInfo : public TBvCustomConfigInfo {
public:
    explicit TBvConfigInfo(TComponent* AOwner) : TBvCustomConfigInfo(AOwner) {}
    String ClassName() const override { return u"TBvConfigInfo"; }

    void LookupProgramValue(const String& AProgramID, const String& AColumnName, String& AResult,
                            const String& ADefault) override;
    void GetProgramList(TStrings* APrograms) override;

    String GetBvVersion() const { return u"2.1"; }

protected:
    // Whether a lookup error is swallowed. Only a designer could offer to
    // skip similar lookups; this system has none, so every error is
    // unhandled.
    virtual bool HandleLookupError(const Exception& E);
};
