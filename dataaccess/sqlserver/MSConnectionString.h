// The SQL Server connection-string keys: which names and aliases a SQL
// Server connection accepts, the setting (property code) each one reaches
// through the connection's callbacks, the value checks, and the order in
// which a string is written back. The generic machinery (splitting,
// quotes, duplicates, the pooling keys) is CRConnectionString's.
#pragma once

#include "framework/CRConnectionString.h"

// The user name has no property code of the server objects: only the
// builder and the component exchange it.
inline constexpr Integer propUsername = 1;

// The keys every SQL Server connection shares: password, server, database,
// provider, data encryption.
class TCustomMSConnectionStringBuilder : public TConnectionStringBuilder {
public:
    using TConnectionStringBuilder::TConnectionStringBuilder;
    String ClassName() const override { return u"TCustomMSConnectionStringBuilder"; }

protected:
    void InitOptions() override;
    bool ReadParam(const String& Name, const String& Value) override;
    void WriteParams(String& Value) override;
};

// The keys of a server connection: port, login, time-out, the network and
// client settings, and Windows authentication.
class TMSConnectionStringBuilder : public TCustomMSConnectionStringBuilder {
public:
    using TCustomMSConnectionStringBuilder::TCustomMSConnectionStringBuilder;
    String ClassName() const override { return u"TMSConnectionStringBuilder"; }

protected:
    // Unquoted values (passwords aside) may hold only blanks, "!".."9",
    // "@".."Z", "a".."z", "\", "_" and "|".
    void CheckParamValue(const String& Name, const String& Value, bool Quoted) override;
    void ParseConnectionString(const String& Value) override;
    void InitOptions() override;
    bool ReadParam(const String& Name, const String& Value) override;
    void WriteParams(String& Value) override;

private:
    bool FIntegratedSecuritySSPI = false;
};
