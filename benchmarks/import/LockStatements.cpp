// The record-lock statements of the import benchmark's locked baseline: the
// SQL Server text the module writes for a staged row's lock table,
// rewritten by the provider's PostgreSQL dialect, so that the hand-written
// loop gives the server the same lock work the module does. Apart from
// RawImport.cpp, whose ODBC headers clash with the provider's.
#include "benchmarks/import/RawImport.h"

#include "oledb/PgDialect.h"
#include "rtl/Utf.h"

namespace importbench {

std::vector<std::string> PgLockSessionSetup()
{
    std::vector<std::string> out;
    for (const String& s : TPgDialect().SessionSetup(u"cfg"))
        out.push_back(StringToUTF8(s));
    return out;
}

std::array<std::string, 3> PgLockStatements(const std::string& key)
{
    // The demo site's staging table on database cfg; the lock row's
    // values are fixed, as their width hardly matters.
    const String name = u"[tempdb].[dbo].[##LOCK-cfg.pawnimportstaging." + UTF8ToString(key) + u"]";
    const String sql[3] = {
        u"CREATE TABLE " + name +
            u"(  DatabaseName VARCHAR(30),  TableName    VARCHAR(100),  UniqueKey    VARCHAR(22),  ComputerName "
            u"VARCHAR(30),  UserName     VARCHAR(30),  ProgramName  VARCHAR(30),  TimeLocked   DateTime)",
        u"INSERT INTO " + name +
            u"  (DatabaseName, TableName, UniqueKey, ComputerName, UserName, ProgramName, TimeLocked) VALUES   "
            u"('cfg', 'pawnimportstaging', '" +
            UTF8ToString(key) + u"', 'host', 'user', 'bench_import', '2026-01-01T00:00:00.000')",
        u"DROP TABLE " + name};
    const TPgDialect dialect;
    std::array<std::string, 3> out;
    for (int i = 0; i < 3; ++i)
        out[i] = StringToUTF8(dialect.Rewrite(sql[i]).Sql);
    return out;
}

} // namespace importbench
