// The platform's provider registered under the SQL Server class ids over
// the private PostgreSQL, for the record set tests. Kept apart from the
// access layer's headers (see OLEDBRecordSetTestSupport.h).
#include "PgTestServer.h"

#include "oledb/Provider.h"

namespace OLEDBRSTest {

namespace {

// The provider hands the backend the driver string it built for FreeTDS;
// the cluster's is used instead.
class TPgRedirect final : public IBackendConnection {
public:
    TPgRedirect(std::unique_ptr<IBackendConnection> Inner, String Odbc)
        : FInner(std::move(Inner)), FOdbc(std::move(Odbc))
    {
    }
    void Connect(const String&, Cardinal Timeout) override { FInner->Connect(FOdbc, Timeout); }
    void Disconnect() override { FInner->Disconnect(); }
    bool IsConnected() const override { return FInner->IsConnected(); }
    TServerKind GetServerKind() const override { return FInner->GetServerKind(); }
    String GetInfo(TBackendInfo What) override { return FInner->GetInfo(What); }
    void SetCurrentCatalog(const String& Database) override { FInner->SetCurrentCatalog(Database); }
    std::unique_ptr<IBackendStatement> CreateStatement() override { return FInner->CreateStatement(); }
    void SetAutoCommit(bool On) override { FInner->SetAutoCommit(On); }
    bool GetAutoCommit() const override { return FInner->GetAutoCommit(); }
    void EndTransaction(bool Commit) override { FInner->EndTransaction(Commit); }

private:
    std::unique_ptr<IBackendConnection> FInner;
    String FOdbc;
};

}  // namespace

void RegisterPgProvider(TPgCluster* Cluster)
{
    const String odbc = Cluster->GetOdbcConnectionString();
    RegisterOleDbProvider({CLSID_SQLOLEDB, CLSID_SQLNCLI, CLSID_SQLNCLI10, CLSID_SQLNCLI11},
                          [odbc](const TBackendTarget& Target) {
                              TBackendTarget pg;
                              pg.ConnectionString = odbc;
                              pg.PostgreSQL = true;
                              pg.Catalog = Target.Catalog;
                              return std::unique_ptr<IBackendConnection>(
                                  std::make_unique<TPgRedirect>(CreateDefaultBackend(pg), odbc));
                          });
}

}  // namespace OLEDBRSTest
