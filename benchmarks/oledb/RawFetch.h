// The baselines of the provider benchmark: the same rows read with the
// driver manager's own calls and with PostgreSQL's client library. Kept in
// their own file because the ODBC headers declare scalar names that the
// provider's headers declare too.
#pragma once

#include <cstdint>
#include <string>

namespace oledbbench {

// What a fetch read, so that no run can skip work: rows and a checksum.
struct TFetchSum {
    std::int64_t Rows = 0;
    double Sum = 0;
};

// (int, varchar(20), float, timestamp) rows through ODBC with bound columns.
TFetchSum FetchRawOdbc(const std::u16string& connectionString, const char* sql);
// The same through libpq, each value converted from its text.
TFetchSum FetchLibpq(const std::string& conninfo, const char* sql);

} // namespace oledbbench
