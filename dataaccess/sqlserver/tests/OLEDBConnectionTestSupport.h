// Fixtures of the OLE DB connection and command tests: the platform's
// provider registered under the SQL Server class ids over a scripted server
// (whose log shows every statement and transaction step) or over the
// private PostgreSQL, and a connection whose version fields a test may set.
//
// The provider's backend declarations clash with the access library's
// names, so the servers are reached through this header only; their
// definitions live in OLEDBConnectionTestServer.cpp.
#pragma once

#include "PgTestServer.h"

#include "sqlserver/OLEDBAccess.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace OLEDBConnTest {

// A scripted server: every statement answers one empty count unless a
// failure is set for it.
class TTestServer;
std::shared_ptr<TTestServer> NewScriptedServer();
// What the server's connections did, in order ("CONNECT ..." entries
// left out), from entry From on.
std::vector<String> LogSince(const TTestServer& Server, std::size_t From = 0);
std::size_t LogSize(const TTestServer& Server);
bool Logged(const TTestServer& Server, const String& Entry);
// Connecting fails with a refused login of this native number.
void SetLoginRefused(TTestServer& Server, Integer Native, const String& Message);
void ClearLoginRefused(TTestServer& Server);
// Statements whose text contains Part answer one column Pt of the CLR type
// geo.dbo.Point (assembly type "Geo.Point, Geo"), a row for each value
// (nullopt: null).
void ServeUDTColumn(TTestServer& Server, const String& Part, const std::vector<std::optional<TBytes>>& Values);
// Statements whose text contains Part fail at Execute (with the
// command time-out when Timeout).
void FailStatements(TTestServer& Server, const String& Part, bool Timeout, Integer Native, const String& Message);

const std::vector<CLSID>& SqlServerClassIds();
// Every SQL Server class id (or only the given ones) answers with a
// connection to Server.
void RegisterScripted(const std::shared_ptr<TTestServer>& Server);
void RegisterScripted(const std::shared_ptr<TTestServer>& Server, const std::vector<CLSID>& Classes);
void UnregisterSqlServerClasses();
// Every SQL Server class id answers with the provider's own road to a real
// server: unixODBC and the FreeTDS driver, to the server the consumer names.
void RegisterFreeTds();
// Every SQL Server class id answers with a connection to the cluster; the
// connection's database is the PostgreSQL schema that stands for it.
void RegisterPg(TPgCluster* Cluster);

// Every row of a row set, each column as text ("<null>" for null).
std::vector<std::vector<String>> ReadAllRows(IUnknown* Rowset);

class TTestConnection : public TOLEDBConnection {
public:
    void SetVersions(Integer Server, Integer Provider)
    {
        FDBMSPrimaryVer = Server;
        FProviderPrimaryVer = Provider;
    }
    TCRCommand* GetPrivateCommand() const { return FCommand.get(); }
};

// An open connection to a scripted server with server srv.
inline std::unique_ptr<TTestConnection> OpenScripted(const std::shared_ptr<TTestServer>& Server)
{
    RegisterScripted(Server);
    auto c = std::make_unique<TTestConnection>();
    c->SetServer(u"srv");
    c->Connect(String());
    return c;
}

// An open connection to the cluster whose schema Database exists.
inline std::unique_ptr<TTestConnection> OpenPg(TPgCluster* Cluster, const String& Database)
{
    RegisterPg(Cluster);
    auto c = std::make_unique<TTestConnection>();
    c->SetProp(propDatabase, Variant(Database));
    c->Connect(String());
    c->ExecSQL(u"CREATE SCHEMA IF NOT EXISTS " + Database);
    return c;
}

// Every row of a statement's first result, each column as text.
inline std::vector<std::vector<String>> Query(TOLEDBConnection& Connection, const String& SQL)
{
    TOLEDBCommand command;
    command.SetConnection(&Connection);
    command.SetSQL(SQL);
    command.SetRequestIUnknown(true);
    command.Execute(1);
    ComPtr<IUnknown> rows = command.GetIUnknown();
    command.Close();
    command.SetCursorState(csInactive);
    return rows ? ReadAllRows(rows.Get()) : std::vector<std::vector<String>>{};
}

}  // namespace OLEDBConnTest
