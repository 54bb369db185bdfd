// FreeTDS's client headers (db-library, its compatibility front ends,
// client- and bulk-library) first, then this system's Windows names.
#include <sybfront.h>
#include <sybdb.h>
#include <sqlfront.h>
#include <sqldb.h>
#include <ctpublic.h>
#include <bkpublic.h>

#include "windows/Messages.h"

#include "WindowsNamesCheck.h"

TEST(WindowsNames, TdsHeadersFirst)
{
    ExpectMessageThroughClientTypes<HWND, DBUINT>();
}
