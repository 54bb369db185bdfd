// unixODBC's headers first, then this system's Windows names.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <odbcss.h>

#include "windows/Messages.h"

#include "WindowsNamesCheck.h"

TEST(WindowsNames, OdbcHeadersFirst)
{
    static_assert(std::is_same_v<SQLHWND, HWND>);
    ExpectMessageThroughClientTypes<SQLHWND, SQLUINTEGER>();
}
