// The PostgreSQL ODBC driver's own log files and the driver list they are
// configured in. The driver reads process-wide defaults for its logs from
// the driver manager's driver list (odbcinst.ini in the folder ODBCSYSINI
// names, else /etc; section "PostgreSQL Unicode" or "PostgreSQL ANSI",
// keys CommLog and Debug), and a distribution's list may turn the
// communication log on there. A connection's "CommLog=0" holds only while
// that connection is open: whatever the driver logs outside one (the
// closing of the last connection) goes to a new /tmp/psqlodbc_<program>_
// <user><pid>.log, one per process.
//
// Those defaults are configuration, read by the driver manager from the
// environment the process starts with; nothing here changes the process's
// environment (another thread may read it at any time). The demo site and
// the tests give the driver manager a list of their own with the logs off
// (scripts/run, the test programs' KvxTestEnvironment.cpp); a site that
// points the service at a PostgreSQL server does the same or turns the
// logs off in its list.
#pragma once

#include <string>

// The driver list's text with CommLog and Debug at 0 in the sections the
// PostgreSQL driver reads its defaults from; Changed says whether any
// value was different. Every other line stays as it was.
std::string WithoutPostgreSqlDriverLogs(const std::string& DriverList, bool& Changed);
