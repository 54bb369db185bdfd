// The one private PostgreSQL server of this test program: started on first
// use, stopped by a global test environment when the program ends (also
// after failures). Tests that need it skip with a message when the server
// programs or the ODBC driver are not installed, and fail when they are
// installed but the server does not start.
#pragma once

#include "oledb/PgCluster.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Whether the server programs and the ODBC driver are installed; the reason
// in whyNot when not.
bool PgInstalled(std::string& whyNot);
// The running cluster, or nullptr with the failure in whyNot.
TPgCluster* SharedPgCluster(std::string& whyNot);

#define KVX_REQUIRE_PG(cluster)                                   \
    std::string cluster##_why;                                    \
    if (!PgInstalled(cluster##_why))                              \
        GTEST_SKIP() << cluster##_why;                            \
    TPgCluster* cluster = SharedPgCluster(cluster##_why);         \
    ASSERT_NE(cluster, nullptr) << cluster##_why

// The server's log (log_statement on for the sessions that want it): its
// size now, and the statements it holds from Offset on, one entry per
// request ("statement: ..." or "execute <name>: ...").
std::uintmax_t ServerLogSize(const TPgCluster& Cluster);
std::vector<std::string> LoggedRequests(const TPgCluster& Cluster, std::uintmax_t Offset);
