// The backend over ODBC: the platform's driver manager (unixODBC) with the
// SQL Server driver (FreeTDS) or the PostgreSQL driver. Connections are
// DSN-less: the connection string names the driver itself.
#pragma once

#include "oledb/Backend.h"

// A new, unconnected ODBC connection.
std::unique_ptr<IBackendConnection> CreateOdbcConnection();
