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
// The statements that take, fill and drop a staged row's lock table, for
// its unique key, as the server receives them.
using TLockStatements = std::function<std::array<std::string, 3>(const std::string& key)>;

// Imports every staged row; returns the number of rows imported. With
// lock statements, the session first runs `setup` and each row's delete
// happens inside its lock, as the module does it.
long ImportRawOdbc(const std::u16string& connectionString, const std::vector<std::string>& setup = {},
                   const TLockStatements& locks = nullptr);

// The session set-up and the lock statements the provider sends to
// PostgreSQL for the module's record locks (LockStatements.cpp).
std::vector<std::string> PgLockSessionSetup();
std::array<std::string, 3> PgLockStatements(const std::string& key);

} // namespace importbench
