// The provider interfaces as the SQL Server layer sees them. Interfaces,
// records, result codes and property ids come from the OLE DB layer of the
// platform; the SQL Server code includes this one header for all of them
// and adds here only what that layer does not name.
#pragma once

#include "oledb/Com.h"
#include "oledb/ErrorInfo.h"
#include "oledb/OleDbIntf.h"
#include "oledb/OleDbTypes.h"

// The answer SQL Server Compact gives where some changes touched more than
// one row; it passes the connection's check like DB_S_ERRORSOCCURRED.
inline constexpr HRESULT DB_S_COMPACT_MULTIPLECHANGES = DB_S_MULTIPLECHANGES;
