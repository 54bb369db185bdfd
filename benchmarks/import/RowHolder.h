// Another importer that holds staged rows: a session of its own that has
// taken each row's lock table, as the module takes it, and keeps it until
// the holder goes. An import run meanwhile finds every such row held and
// skips it. Apart from the benchmarks' sources because its ODBC headers
// clash with the provider's.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace importbench {

class TRowHolder {
public:
    // Takes the locks of the rows with the given keys; raises when one
    // cannot be taken.
    TRowHolder(const std::u16string& connectionString, const std::vector<std::string>& keys);
    // Drops the locks and ends the session.
    ~TRowHolder();
    TRowHolder(const TRowHolder&) = delete;
    TRowHolder& operator=(const TRowHolder&) = delete;

private:
    struct TSession;
    std::unique_ptr<TSession> FSession;
};

} // namespace importbench
