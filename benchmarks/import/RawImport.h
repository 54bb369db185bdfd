// The baseline of the import benchmark: the demo site's staged rows taken
// through the same two procedures by a hand-written ODBC loop, one
// transaction per row. Kept in its own file because the ODBC headers
// declare scalar names that the provider's headers declare too.
#pragma once

#include <string>
#include <vector>

namespace importbench {

// Runs each statement on its own (autocommit).
void ExecAll(const std::u16string& connectionString, const std::vector<std::string>& statements);
// Imports every staged row; returns the number of rows imported.
long ImportRawOdbc(const std::u16string& connectionString);

} // namespace importbench
