// Linked into every test program (kvx_tests): the environment its tests
// and the programs they start see, whatever the shell that ran it holds.
//
// The tree's programs read their site from the environment (KVX_DRIVES,
// KVX_REGISTRY, KVX_ACP, KVX_SQLSERVER_PG, ...), and a user who points the
// service at a server of theirs exports those in the shell that later runs
// the tests. A test that names no value for one must not meet that user's
// server or site: each is removed here, and a test that wants one sets it
// for the program it runs.
//
// The driver manager reads the ODBC drivers' defaults from its driver list,
// and a distribution's list may turn the PostgreSQL driver's communication
// log on (a /tmp/psqlodbc_*.log per process). The tests give it their own
// list, written by the build (KVX_TEST_ODBCSYSINI), with those logs off;
// the programs the tests start inherit it. Drivers are named by their
// library's file, so the list needs no other entry.
//
// The environment changes only here, before main and before any static
// object of the program is made (constructor priority 101, the first an
// application may take), so before any thread can read it.

#include <cassert>
#include <cstdlib>

#ifndef KVX_TEST_ODBCSYSINI
#error "KVX_TEST_ODBCSYSINI must name the folder of the tests' driver list"
#endif

namespace {

// What the tree's programs read that a site or a user's shell sets. TMPDIR,
// HOME, TZ and the locale stay the caller's: the tests that depend on them
// set them for what they run.
constexpr const char* kKvxSiteVariables[] = {
    "KVX_SQLSERVER_PG",  // the PostgreSQL that stands in for SQL Server
    "KVX_DRIVES",        // the drive map
    "KVX_REGISTRY",      // the registry stand-in's file
    "KVX_ACP",           // the ANSI code page
    "KVX_UNIT_DIR",      // where --install writes the unit
    "STATE_DIRECTORY",   // the service's state folder, as systemd gives it
    "NOTIFY_SOCKET",     // systemd's readiness socket
    "KVX_REPORT_BUDGET_MS",  // a run's crash-report delivery budget
    "ODBCINSTINI",       // the driver list's file name, within ODBCSYSINI
};

__attribute__((constructor(101))) void KvxTestEnvironmentSet()
{
    for (const char* Name : kKvxSiteVariables)
        ::unsetenv(Name);
    [[maybe_unused]] const int Set = ::setenv("ODBCSYSINI", KVX_TEST_ODBCSYSINI, 1);
    assert(Set == 0);
}

}  // namespace
