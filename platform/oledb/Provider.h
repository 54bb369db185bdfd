// The OLE DB provider of this platform: data source, session, command,
// multiple results and row set objects served over the internal backend
// (ODBC to SQL Server through FreeTDS, or to PostgreSQL through its driver
// and the dialect adapter). It is registered under the class ids the SQL
// Server connection tries (SQLOLEDB and the native-client ids), so
// CoCreateInstance finds it as it would find the Windows providers.
//
// Which server: DBPROP_INIT_PROVIDERSTRING, when set, is the ODBC
// connection string itself ("Driver=...;..."); a PostgreSQL driver there
// selects the dialect adapter, and the catalog (DBPROP_INIT_CATALOG) is
// then the schema that stands for the SQL Server database. Without it the
// FreeTDS driver is used with the server, port, catalog, login and
// application of the initialization properties.
#pragma once

#include "oledb/Backend.h"
#include "oledb/OleDbIntf.h"
#include "oledb/PgDialect.h"

#include <functional>

// Makes the backend connection for an ODBC connection string. The default
// uses ODBC, wrapped in the PostgreSQL dialect when the driver is
// PostgreSQL's; tests pass a scripted backend.
struct TBackendTarget {
    String ConnectionString;
    bool PostgreSQL = false;
    String Catalog;
    // The password the login changes from (SSPROP_AUTH_OLD_PASSWORD).
    String OldPassword;
};
using TBackendFactory = std::function<std::unique_ptr<IBackendConnection>(const TBackendTarget& target)>;
std::unique_ptr<IBackendConnection> CreateDefaultBackend(const TBackendTarget& target);

// Registers the provider under SQLOLEDB, SQLNCLI, SQLNCLI10 and SQLNCLI11.
void RegisterOleDbProvider();
// Registers it under the given class ids with another backend.
void RegisterOleDbProvider(const std::vector<CLSID>& classes, TBackendFactory factory);
// Registers it under the given class ids with every connection sent to
// one PostgreSQL server at its ODBC connection string, whatever server the
// consumer names (the catalog it asks for is kept): tests and benchmarks
// point the SQL Server layer at their private server this way.
void RegisterOleDbProviderOverPg(const std::vector<CLSID>& classes, const String& odbcConnectionString);

// The SQL Server initialization settings that reach FreeTDS as attributes
// of its connection string.
struct TTdsSettings {
    bool Encrypt = false;
    bool TrustServerCertificate = false;
    bool Mars = false;
    Integer PacketSize = 0;  // 0: the server's
    String Language;
    String ApplicationIntent;  // "ReadWrite" or "ReadOnly"
    String AttachFileName;
    // FreeTDS has no attribute for a failover partner: asking for one
    // fails the connection (EBackendError, ConnectFailed) rather than
    // connect without.
    String FailoverPartner;
};

// The ODBC connection string for the FreeTDS driver from the data source,
// port-bearing server text ("host,port", "(local)", "host\instance"),
// catalog, login, application name and settings. The login time-out is
// not part of it: FreeTDS reads "Timeout" as every statement's time-out,
// so the backend sets the login time-out on the connection instead.
String BuildTdsConnectionString(const String& dataSource, const String& catalog, const String& user,
                                const String& password, bool integrated, const String& application,
                                const String& workstation, const TTdsSettings& settings = {});

// The number of ? markers of a statement (outside literals, names and comments).
std::size_t CountMarkers(StringView sql);
