// The servers behind the OLE DB connection and command tests: the
// platform's provider over a scripted backend or the private PostgreSQL.
// This unit sees the backend declarations; the tests see only
// OLEDBConnectionTestSupport.h.
#include "PgTestServer.h"
#include "ProviderTestSupport.h"

#include "oledb/Provider.h"
#include "oledb/ScriptedBackend.h"

#include <algorithm>
#include <mutex>

namespace OLEDBConnTest {

class TTestServer {
public:
    std::shared_ptr<TScriptedServer> Server = std::make_shared<TScriptedServer>();
    struct TRule {
        String Part;
        TBackendFailure Failure;
        TBackendDiag Diag;
    };
    std::mutex Lock;
    std::vector<TRule> Rules;
    // Statements whose text contains the key answer this row set.
    std::vector<std::pair<String, TScriptedResult>> Answers;
};

std::shared_ptr<TTestServer> NewScriptedServer()
{
    auto s = std::make_shared<TTestServer>();
    TTestServer* raw = s.get();
    s->Server->OnExecute = [raw](const String& sql, const std::vector<TBackendParam>*) {
        TScriptedBatch b;
        std::lock_guard<std::mutex> lock(raw->Lock);
        for (const auto& r : raw->Rules)
            if (sql.find(r.Part) != String::npos) {
                b.ExecuteError = TScriptedFailure{r.Failure, {r.Diag}};
                return b;
            }
        for (const auto& [part, result] : raw->Answers)
            if (sql.find(part) != String::npos) {
                b.Results.push_back(result);
                return b;
            }
        b.Results.push_back(TScriptedResult{});
        return b;
    };
    return s;
}

std::vector<String> LogSince(const TTestServer& Server, std::size_t From)
{
    const std::vector<String> log = Server.Server->GetLog();
    std::vector<String> out;
    for (std::size_t i = From; i < log.size(); ++i)
        if (log[i].rfind(u"CONNECT ", 0) != 0 && log[i] != u"DISCONNECT")
            out.push_back(log[i]);
    return out;
}

std::size_t LogSize(const TTestServer& Server) { return Server.Server->GetLog().size(); }

bool Logged(const TTestServer& Server, const String& Entry)
{
    const std::vector<String> log = Server.Server->GetLog();
    return std::find(log.begin(), log.end(), Entry) != log.end();
}

void SetLoginRefused(TTestServer& Server, Integer Native, const String& Message)
{
    Server.Server->ConnectError = TScriptedFailure{TBackendFailure::AuthFailed, {{u"28000", Native, Message}}};
}

void ClearLoginRefused(TTestServer& Server) { Server.Server->ConnectError.reset(); }

void ServeUDTColumn(TTestServer& Server, const String& Part, const std::vector<std::optional<TBytes>>& Values)
{
    TScriptedResult r;
    TBackendColumn c;
    c.Name = u"Pt";
    c.Type = TBackendType::Bytes;
    c.Size = 8000;
    c.BaseTable = u"Shapes";
    c.BaseColumn = u"Pt";
    c.UdtCatalog = u"geo";
    c.UdtSchema = u"dbo";
    c.UdtName = u"Point";
    c.AssemblyTypename = u"Geo.Point, Geo";
    r.Columns.push_back(c);
    for (const auto& v : Values)
        r.Rows.push_back({v ? TBackendValue{*v} : TBackendValue{}});
    std::lock_guard<std::mutex> lock(Server.Lock);
    Server.Answers.emplace_back(Part, std::move(r));
}

void FailStatements(TTestServer& Server, const String& Part, bool Timeout, Integer Native, const String& Message)
{
    std::lock_guard<std::mutex> lock(Server.Lock);
    Server.Rules.push_back({Part, Timeout ? TBackendFailure::Timeout : TBackendFailure::General,
                            TBackendDiag{Timeout ? u"HYT00" : u"42000", Native, Message}});
}

const std::vector<CLSID>& SqlServerClassIds()
{
    static const std::vector<CLSID> ids = {CLSID_SQLOLEDB, CLSID_SQLNCLI, CLSID_SQLNCLI10, CLSID_SQLNCLI11};
    return ids;
}

void RegisterScripted(const std::shared_ptr<TTestServer>& Server, const std::vector<CLSID>& Classes)
{
    std::shared_ptr<TScriptedServer> s = Server->Server;
    RegisterOleDbProvider(Classes, [s](const TBackendTarget&) { return s->CreateConnection(); });
}

void RegisterScripted(const std::shared_ptr<TTestServer>& Server) { RegisterScripted(Server, SqlServerClassIds()); }

void UnregisterSqlServerClasses()
{
    for (const CLSID& id : SqlServerClassIds())
        CoUnregisterClass(id);
}

void RegisterFreeTds() { RegisterOleDbProvider(SqlServerClassIds(), CreateDefaultBackend); }

void RegisterPg(TPgCluster* Cluster)
{
    RegisterOleDbProviderOverPg(SqlServerClassIds(), Cluster->GetOdbcConnectionString());
}

std::vector<std::vector<String>> ReadAllRows(IUnknown* Rowset) { return ProviderTest::ReadAll(Rowset); }

}  // namespace OLEDBConnTest
