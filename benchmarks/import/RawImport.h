// The baseline of the import benchmark: the demo site's staged rows taken
// through the same two procedures by a hand-written ODBC loop, one
// transaction per row. Kept in its own file because the ODBC headers
// declare scalar names that the provider's headers declare too.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace importbench {

// Runs each statement on its own (autocommit).
void ExecAll(const std::u16string& connectionString, const std::vector<std::string>& statements);
// The first column of a query's first row, as text ("" for none or NULL),
// on a connection of its own.
std::string QueryText(const std::u16string& connectionString, const std::string& sql);
// The statements that take, fill and drop a staged row's lock table, for
// its unique key, as the server receives them.
using TLockStatements = std::function<std::array<std::string, 3>(const std::string& key)>;

// Where a row's lock table is taken and dropped: inside the row's
// transaction around its delete, or, as the module does it, before the
// transaction begins and after it ends, each in a transaction of its own
// (another importer sees the row taken before any of its work, and finds
// it gone once the lock is dropped).
enum class TLockPlacement { AroundDelete, AroundTransaction };

// Imports every staged row; returns the number of rows imported. With
// lock statements, the session first runs `setup` and each row is
// imported inside its lock, placed as `placement` says.
long ImportRawOdbc(const std::u16string& connectionString, const std::vector<std::string>& setup = {},
                   const TLockStatements& locks = nullptr,
                   TLockPlacement placement = TLockPlacement::AroundTransaction);

// The session set-up and the lock statements the provider sends to
// PostgreSQL for the module's record locks (LockStatements.cpp).
std::vector<std::string> PgLockSessionSetup();
std::array<std::string, 3> PgLockStatements(const std::string& key);

} // namespace importbench
