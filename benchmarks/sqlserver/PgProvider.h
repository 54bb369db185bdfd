// The platform's provider registered under the SQL Server class ids over a
// private PostgreSQL cluster, for the SQL Server benchmark. Its own unit:
// the provider's backend header and the access layer both name a
// parameter-direction type.
#pragma once

#include <string>

namespace sqlserverbench {

// Connections made for SQL Server reach the cluster at this ODBC string.
void RegisterPgProvider(const std::u16string& OdbcConnectionString);

} // namespace sqlserverbench
