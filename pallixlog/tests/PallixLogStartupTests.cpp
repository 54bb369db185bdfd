// The start-up runner: the whole logger starts in one call and stops in
// one; nested starts count, the last stop puts every slot the units filled
// back as it found it, a second round does the same again, and nothing is
// left allocated (the child ends through exit, so the leak checker of the
// sanitized build looks).
#include "pallixlog/PallixLogStartup.h"

#include "pallixlog/EBase.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EExceptionHook.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EHook.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/ESender.h"
#include "pallixlog/EServiceHook.h"
#include "pallixlog/ESocket.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/ExceptionLog7.h"
#include "windows/Services.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

int g_failures = 0;
#define CHILD_CHECK(cond)                                                                                      \
    ((cond) ? (void)0 : (void)(++g_failures, std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__)))

TPallixModuleOptions* g_options = nullptr;
TPallixModuleOptions* TestOptions(NativeUInt) { return g_options; }

// The slots the units fill, as one comparable record.
struct TSlots {
    TModuleOptionsFactory OptionsFactory;
    TShowExceptionDialogProc DialogProc;
    TPanicHook Panic;
    TRaiseWithDetailsHook RaiseWithDetails;
    TInitDoneErrorHandler InitDoneError;
    TOldOptionsReader OldOptions;
    TKnownProcedureResolver KnownProcedures;
    TServiceExceptionSlot ServiceException;
    TServiceLogMessageSlot ServiceLogMessage;
    TServiceThreadStartSlot ServiceThreadStart;
    Integer WinSockUses;
    bool Manager;
    bool Roads;
    bool ServiceHooks;

    bool operator==(const TSlots&) const = default;
};

TSlots ReadSlots()
{
    TSlots s{};
    s.OptionsFactory = GetModuleOptionsFactory();
    s.DialogProc = GetShowExceptionDialogProc();
    s.Panic = GetPanicHook();
    s.RaiseWithDetails = GetRaiseWithDetailsHook();
    s.InitDoneError = GetInitDoneErrorHandler();
    s.OldOptions = GetOldOptionsReader();
    s.KnownProcedures = GetKnownProcedureResolver();
    // The service framework's slots answer their value when set; put it back.
    s.ServiceException = SetServiceExceptionSlot(nullptr);
    SetServiceExceptionSlot(s.ServiceException);
    s.ServiceLogMessage = SetServiceLogMessageSlot(nullptr);
    SetServiceLogMessageSlot(s.ServiceLogMessage);
    s.ServiceThreadStart = SetServiceThreadStartSlot(nullptr);
    SetServiceThreadStartSlot(s.ServiceThreadStart);
    s.WinSockUses = WinSockUseCount();
    s.Manager = GetExceptionManager() != nullptr;
    s.Roads = AreExceptionHooksInstalled();
    s.ServiceHooks = AreServiceHooksInstalled();
    return s;
}

void StartAndStopTwice()
{
    // The test program carries no logger data of its own: it gives the
    // main module's options through a factory, which must keep answering.
    g_options = CreateChecked<TPallixModuleOptions>(u"main");
    SetModuleOptionsFactory(TestOptions);
    const TSlots before = ReadSlots();

    StartPallixLog();
    StartPallixLog(); // nested: counted, not started again
    CHILD_CHECK(IsPallixLogStarted());
    // The start-up phase ends with the top unit's start.
    CHILD_CHECK(!IsLoggerInitialising());
    const TSlots running = ReadSlots();
    CHILD_CHECK(running.Manager);
    CHILD_CHECK(running.DialogProc != nullptr);
    CHILD_CHECK(running.WinSockUses == before.WinSockUses + 1);
    CHILD_CHECK(running.OptionsFactory != before.OptionsFactory);
    CHILD_CHECK(GetMainModuleOptions() == g_options);
    CHILD_CHECK(IsPallixLogInstalled());
    CHILD_CHECK(EventListsExist());
    for (const Char* sender : {u"TPXHTTPSender", u"TPXFTPSender", u"TPXMailSMTPClientSender", u"TPXMailShellSender"})
        CHILD_CHECK(FindSenderClass(sender) != nullptr);
    // Without logger data the top unit leaves the roads alone and the
    // logger off.
    CHILD_CHECK(!IsLoggerStarted());
    CHILD_CHECK(!IsPallixLogActive());

    StopPallixLog();
    CHILD_CHECK(IsPallixLogStarted());
    CHILD_CHECK(ReadSlots() == running);
    StopPallixLog();
    CHILD_CHECK(!IsPallixLogStarted());
    CHILD_CHECK(ReadSlots() == before);
    CHILD_CHECK(!EventListsExist());
    StopPallixLog(); // one stop too many does nothing

    // A second round in the same process: the same start, the same end.
    StartPallixLog();
    CHILD_CHECK(ReadSlots() == running);
    CHILD_CHECK(!IsLoggerInitialising());
    CHILD_CHECK(FindSenderClass(u"TPXHTTPSender") != nullptr);
    StopPallixLog();
    CHILD_CHECK(ReadSlots() == before);

    SetModuleOptionsFactory(nullptr);
    ResetMainModuleOptions();
    TCheckedDeleter()(g_options);
    g_options = nullptr;
    // exit, not _Exit: the leak checker runs at the end.
    std::exit(g_failures);
}

} // namespace

TEST(PallixLogStartup, StartsEverythingOnceAndStopsItAll)
{
    EXPECT_EXIT(StartAndStopTwice(), ::testing::ExitedWithCode(0), "");
}
