// The PostgreSQL ODBC driver's own log files kept off. The driver reads
// process-wide defaults for its logs from the driver manager's driver
// list (odbcinst.ini, section "PostgreSQL Unicode" or "PostgreSQL ANSI",
// keys CommLog and Debug), and a distribution's list may turn the
// communication log on there. A connection's "CommLog=0" holds only while
// that connection is open: whatever the driver logs outside one (the
// closing of the last connection) goes to a new /tmp/psqlodbc_<program>_
// <user><pid>.log, one per process.
//
// Before the process's first ODBC call, the driver manager is pointed at
// a copy of its driver list with those defaults off, kept in memory (an
// anonymous file, read through /proc/self/fd): every driver the list names
// is found as before, and a connection that asks for the logs still gets
// them.
#pragma once

#include <string>

// The driver list's text with CommLog and Debug at 0 in the sections the
// PostgreSQL driver reads its defaults from; Changed says whether any
// value was different. Every other line stays as it was.
std::string WithoutPostgreSqlDriverLogs(const std::string& DriverList, bool& Changed);

// Does the pointing once a process; nothing when the list turns no log on,
// cannot be read, or the process's environment already chose the list's
// file name (ODBCINSTINI; a name of a parent's in-memory copy, inherited
// without its descriptor, does not count).
void KeepPostgreSqlDriverLogsOff();
// Called once a connection to PostgreSQL is open: the driver manager and
// the driver have read the list and keep its name, so the variable goes
// again, and a program this process starts does not inherit a name of this
// process's descriptors.
void PostgreSqlDriverLogsSettled();
