// This system's Windows names first, then FreeTDS's client headers.
#include "windows/Messages.h"

#include <sybfront.h>
#include <sybdb.h>
#include <sqlfront.h>
#include <sqldb.h>
#include <ctpublic.h>
#include <bkpublic.h>

#include "WindowsNamesCheck.h"

TEST(WindowsNames, TdsHeadersLast)
{
    ExpectMessageThroughClientTypes<HWND, CS_UINT>();
}
