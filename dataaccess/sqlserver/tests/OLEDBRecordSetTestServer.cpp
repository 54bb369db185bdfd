// The platform's provider registered under the SQL Server class ids over
// the private PostgreSQL, for the record set tests. Kept apart from the
// access layer's headers (see OLEDBRecordSetTestSupport.h).
#include "PgTestServer.h"

#include "oledb/Provider.h"

namespace OLEDBRSTest {

void RegisterPgProvider(TPgCluster* Cluster)
{
    RegisterOleDbProviderOverPg({CLSID_SQLOLEDB, CLSID_SQLNCLI, CLSID_SQLNCLI10, CLSID_SQLNCLI11},
                                Cluster->GetOdbcConnectionString());
}

}  // namespace OLEDBRSTest
