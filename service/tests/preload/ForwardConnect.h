// The interposed driver connect of the test-only preloaded libraries hands
// every call on to the ODBC driver manager's own entry, unchanged.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <dlfcn.h>

inline SQLRETURN ForwardDriverConnect(SQLHDBC connection, SQLHWND window, SQLWCHAR* in, SQLSMALLINT inLength,
                                      SQLWCHAR* out, SQLSMALLINT outMax, SQLSMALLINT* outLength,
                                      SQLUSMALLINT completion)
{
    using TConnect = SQLRETURN(SQL_API*)(SQLHDBC, SQLHWND, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                                         SQLSMALLINT*, SQLUSMALLINT);
    static const auto next = reinterpret_cast<TConnect>(::dlsym(RTLD_NEXT, "SQLDriverConnectW"));
    if (!next) return SQL_ERROR;
    return next(connection, window, in, inLength, out, outMax, outLength, completion);
}
