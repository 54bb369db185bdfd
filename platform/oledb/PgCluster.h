// A private PostgreSQL server for tests and benchmarks: a fresh cluster in a
// temporary folder, reachable only through a Unix socket in that folder (no
// TCP port), stopped and removed when the object goes. Nothing outside the
// folder is configured or touched.
//
// PostgreSQL refuses to run as root. When the process is root the cluster
// runs as an unprivileged account ("nobody" unless KVX_PG_USER names
// another) that owns the folder. The server is told to die with the thread
// that started it, so a crashed test run leaves no server behind.
#pragma once

#include "rtl/RtlTypes.h"

#include <string>
#include <vector>
#include <sys/types.h>

class TPgCluster {
public:
    TPgCluster() = default;
    TPgCluster(const TPgCluster&) = delete;
    TPgCluster& operator=(const TPgCluster&) = delete;
    ~TPgCluster();

    // The folder of the server programs: KVX_PG_BINDIR, else the newest
    // /usr/lib/postgresql/<version>/bin holding initdb; empty when none.
    static std::string FindServerBinaries();
    // The PostgreSQL ODBC driver (Unicode flavour): KVX_PSQLODBC, else the
    // first of the usual library folders that has it; empty when none.
    static std::string FindOdbcDriver();

    // initdb, then start the server and wait until it accepts connections.
    // Raises Exception with the server's log on failure; nothing is left
    // running then.
    void Start();
    // Fast shutdown, then removes the folder. Safe to call twice.
    void Stop();
    bool IsRunning() const { return FPid > 0; }

    // The folder that holds the socket (the "host" of a client).
    const std::string& GetSocketDir() const { return FDir; }
    int GetPort() const { return 5432; }
    static constexpr const char* UserName = "kvx";
    static constexpr const char* DatabaseName = "postgres";
    // A DSN-less ODBC connection string for the cluster.
    String GetOdbcConnectionString() const;
    // The server process (for tests that kill a client's backend).
    pid_t GetServerPid() const { return FPid; }

private:
    // Runs a server program as the cluster's user and waits for it; its
    // output goes to logFile. Returns the exit status.
    int RunAndWait(const std::string& program, const std::vector<std::string>& args, const std::string& logFile);
    pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& logFile);
    std::string ReadLog(const std::string& logFile) const;

    std::string FBinDir;
    std::string FDir;
    pid_t FPid = -1;
    uid_t FUid = 0;
    gid_t FGid = 0;
    bool FDropPrivileges = false;
};
