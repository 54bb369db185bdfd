// The site's dataset utilities: re-running a query while keeping the user
// on the same record, and reading one value with an ad-hoc statement.
// Processing of pending imports re-reads its business list with the first;
// the state-code check counts with the second.
#pragma once

#include "service/BvMSAccess.h"
#include "service/BvSQLDatabase.h"

#include "rtl/Variant.h"

#include <vector>

// When on (the default; nothing turns it off), RequeryKeepPosition marks
// its work as a wait through the framework's StartWaitProc/StopWaitProc,
// which a user interface may hook to show the hourglass.
extern bool BvDBLibHourGlass;

// Closes DataSet, gives it NewSQL when that is not empty, and, when it was
// open, opens it again on the row with the same UniqueKey (the first row
// when that row is gone, or the dataset has no UniqueKey field). A closed
// dataset stays closed.
void RequeryKeepPosition(TBvCustomMSQuery* DataSet, const String& NewSQL = String());

// The first field of the first row of SQL run on Connection, with Values
// given to its parameters in the order the text names them (extra values
// are ignored; parameters without a value stay unset); Null without a row
// or without fields.
void LookupScalar(TBvSQLDatabase* Connection, const String& SQL, const std::vector<Variant>& Values,
                  Variant& Result);
