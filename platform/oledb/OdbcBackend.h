// The backend over ODBC: the platform's driver manager (unixODBC) with the
// SQL Server driver (FreeTDS) or the PostgreSQL driver. Connections are
// DSN-less: the connection string names the driver itself.
#pragma once

#include "oledb/Backend.h"

// A new, unconnected ODBC connection. With an old password its login
// changes the login's password from that one to the connection string's
// (SQL Server's drivers only).
std::unique_ptr<IBackendConnection> CreateOdbcConnection(const String& oldPassword = {});
