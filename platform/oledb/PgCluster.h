// A private PostgreSQL server for tests and benchmarks: a fresh cluster in a
// temporary folder, reachable only through a Unix socket in that folder (no
// TCP port), stopped and removed when the object goes. Nothing outside the
// folder is configured or touched, apart from a template cluster kept beside
// it.
//
// initdb costs seconds of CPU, and every test process starts a cluster of
// its own; so initdb runs once per machine into a template folder (keyed by
// the server programs and everything that shapes initdb's output), and each
// cluster starts from a copy of it. Processes share the template through a
// lock file: readers copy under a shared lock, the one that builds or
// replaces it holds an exclusive one. A template whose stamp does not match
// what it holds is rebuilt, never used.
//
// Each cluster folder holds a lock its owner keeps while it lives; a new
// cluster removes folders whose lock is free, i.e. whose owner was killed
// before it could clean up.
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

    // Copy the template (made first when missing or unsound), then start the
    // server and wait until it accepts connections. Raises Exception with
    // the server's log on failure; nothing is left running then.
    void Start();
    // Fast shutdown, then removes the folder. Safe to call twice.
    void Stop();
    // Immediate shutdown (clients cut off, no checkpoint); the folder stays
    // for Restart, which starts the server again on it, at the same socket.
    void HaltImmediately();
    void Restart();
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

    // Where the cluster folder, the template and its lock go; the system's
    // temporary folder when empty. Set before Start.
    const std::string& GetScratchDir() const { return FScratchDir; }
    void SetScratchDir(const std::string& value) { FScratchDir = value; }
    // The template the running cluster was copied from.
    const std::string& GetTemplateDir() const { return FTemplateDir; }
    // How many times this process has run initdb (for tests).
    static int GetInitdbRuns();

private:
    // Runs a server program as the cluster's user and waits for it; its
    // output goes to logFile. Returns the exit status.
    int RunAndWait(const std::string& program, const std::vector<std::string>& args, const std::string& logFile);
    pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& logFile);
    // Starts the server on the folder's data and waits until it is ready.
    void LaunchServer();
    std::string ReadLog(const std::string& logFile) const;
    // A new folder "kvx-pg-*" in the scratch folder, handed to the cluster's
    // user, holding the owner lock (descriptor in ownerLock).
    std::string MakeOwnedFolder(const std::string& scratch, int& ownerLock);
    // Copies the template's data folder to dataDir, making the template
    // first when it is missing or unsound.
    void CopyTemplate(const std::string& scratch, const std::string& dataDir);
    void BuildTemplate(const std::string& scratch, const std::string& stampHead);

    std::string FBinDir;
    std::string FDir;
    std::string FScratchDir;
    std::string FTemplateDir;
    int FOwnerLock = -1;
    pid_t FPid = -1;
    uid_t FUid = 0;
    gid_t FGid = 0;
    bool FDropPrivileges = false;
};
