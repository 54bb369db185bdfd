// This system's Windows names first, then unixODBC's headers.
#include "windows/Messages.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <odbcss.h>

#include "WindowsNamesCheck.h"

TEST(WindowsNames, OdbcHeadersLast)
{
    ExpectMessageThroughClientTypes<HWND, UDWORD>();
}
