#include "benchmarks/sqlserver/PgProvider.h"

#include "oledb/Provider.h"

namespace sqlserverbench {

void RegisterPgProvider(const std::u16string& OdbcConnectionString)
{
    RegisterOleDbProviderOverPg({CLSID_SQLOLEDB, CLSID_SQLNCLI, CLSID_SQLNCLI10, CLSID_SQLNCLI11},
                                OdbcConnectionString);
}

} // namespace sqlserverbench
