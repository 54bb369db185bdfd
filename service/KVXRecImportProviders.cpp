// The SQL Server provider registration of the record import executable,
// apart from the program block because the provider's headers and the
// dataset framework's cannot share one source file.
//
// KVX_SQLSERVER_PG: an ODBC connection string of a PostgreSQL server; when
// set, every SQL Server connection of the program goes to that server (the
// demo site and the end-to-end tests run the executable this way).
// Otherwise the provider reaches SQL Server through FreeTDS.

#include "oledb/Provider.h"
#include "rtl/Utf.h"

#include <cstdlib>

void RegisterRecordImportProviders()
{
    const char* pg = std::getenv("KVX_SQLSERVER_PG");
    if (pg != nullptr && *pg != 0)
        RegisterOleDbProviderOverPg(
            {CLSID_SQLOLEDB, CLSID_SQLNCLI, CLSID_SQLNCLI10, CLSID_SQLNCLI11}, UTF8ToString(pg));
    else
        RegisterOleDbProvider();
}
