// The OS error classes: the code-to-class table, the messages, and the
// run time's raise routine once the module has started.
#include "pallixlog/EOSErrors.h"

#include "rtl/SysServices.h"

#include <gtest/gtest.h>

namespace {

// Starts the module for one test and puts the run time back afterwards.
struct OSErrorsStarted {
    OSErrorsStarted() { EOSErrorsStart(); }
    ~OSErrorsStarted() { EOSErrorsStop(); }
};

} // namespace

TEST(OSErrors, TableMapsCodesToClassNames)
{
    const struct {
        Cardinal code;
        const Char* name;
    } cases[] = {
        {0, u"EOSSuccess"},          {2, u"EOSFileNotFound"},     {4, u"EOSError"},
        {5, u"EOSAccessDenied"},     {14, u"EOSOutofmemory"},     {1223, u"EOSCancelled"},
        {4004, u"EOSFullBackup"},    {4005, u"EOSError"},         {0xFFFFFFFF, u"EOSError"},
        {998, u"EOSNoaccess"},       {1009, u"EOSBaddb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        TOSErrorClass cls = MapWin32ErrorToClass(c.code);
        EXPECT_EQ(String(cls->Name), c.name);
        auto e = CreateOSError(cls, c.code, u"");
        EXPECT_EQ(e->ClassName(), c.name);
        EXPECT_EQ(e->GetErrorCode(), c.code);
    }
    EXPECT_EQ(MapWin32ErrorToClass(4), OSErrorBaseClass());
}

TEST(OSErrors, MessagesCarryCodeSystemTextAndInfo)
{
    auto e = CreateOSError(MapWin32ErrorToClass(5), 5, u" (opening the log)");
    EXPECT_EQ(e->GetMessage(), u"System Error.  Code: 5.\r\n" + SysErrorMessage(5) + u" (opening the log)");
    auto zero = CreateOSError(MapWin32ErrorToClass(0), 0, u"ignored");
    EXPECT_EQ(zero->GetMessage(), u"A call to an OS function failed");
    EXPECT_EQ(zero->ClassName(), u"EOSSuccess");
}

TEST(OSErrors, CreateForFollowsTheClassHook)
{
    EXPECT_EQ(CreateOSErrorFor(5, u"")->ClassName(), u"EOSError"); // not started: no hook
    OSErrorsStarted started;
    EXPECT_EQ(GetOSErrorClassHook(), &MapWin32ErrorToClass);
    EXPECT_EQ(CreateOSErrorFor(5, u"")->ClassName(), u"EOSAccessDenied");
}

TEST(OSErrors, RunTimeRaiseRoutineRaisesTheMappedClass)
{
    {
        OSErrorsStarted started;
        try {
            RaiseLastOSError(5, u"!");
            FAIL();
        } catch (const EOSAccessDenied& e) { // caught as its own class, not a slice
            EXPECT_EQ(e.GetErrorCode(), 5u);
            EXPECT_EQ(e.GetMessage(), u"System Error.  Code: 5.\r\n" + SysErrorMessage(5) + u"!");
        }
        EXPECT_THROW(RaiseLastOSError(1223), EOSCancelled);
        EXPECT_THROW(RaiseLastOSError(14), EOSOutofmemory);
        try {
            RaiseLastOSError(0);
            FAIL();
        } catch (const EOSSuccess& e) {
            EXPECT_EQ(e.GetMessage(), u"A call to an OS function failed");
        }
        try {
            RaiseLastOSError(4);
            FAIL();
        } catch (const EOSError& e) {
            EXPECT_EQ(e.ClassName(), u"EOSError");
        }
    }
    // Stopped: the run time raises its plain class again.
    try {
        RaiseLastOSError(5);
        FAIL();
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ClassName(), u"EOSError");
    }
}
