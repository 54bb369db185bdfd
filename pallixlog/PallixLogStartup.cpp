// The logger's start-up runner (see PallixLogStartup.h).
//
// Each unit starts after the units whose hooks, lists or lock it uses:
// the lowest units (types, strings, probes, the decoder and stack walkers,
// texts, application kind, code hooks, resource leaks) first; then the
// base hooks, entry points, debug output, modules list, system facts,
// configuration store and core services, the readers, option conversion,
// file-name aliases, threads, call stacks and debug information; then the
// service hooks, event chains, cipher, senders, dialogs, the module's own
// data, the mail shell, the exception manager, the exception roads and the
// top unit that switches the logger on; then the transports; and last the
// site's policy, whose handlers go first in the event chains the manager
// already runs. The top unit starts the report builder and the sockets
// itself, so they are not started here a second time.
#include "pallixlog/PallixLogStartup.h"

#include "pallixlog/BrevlundPallixProcs7.h"
#include "pallixlog/EAnsiFileNamesFix.h"
#include "pallixlog/EAppType.h"
#include "pallixlog/EBase.h"
#include "pallixlog/ECallStack.h"
#include "pallixlog/ECipher.h"
#include "pallixlog/EClassesConvert.h"
#include "pallixlog/EConfig.h"
#include "pallixlog/ECore.h"
#include "pallixlog/EDebugExports.h"
#include "pallixlog/EDebugInfo.h"
#include "pallixlog/EDebugJcl.h"
#include "pallixlog/EDebugNative.h"
#include "pallixlog/EDebugOutput.h"
#include "pallixlog/EDialog.h"
#include "pallixlog/EDisAsm.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EExceptionHook.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/EHook.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EMemLeaks.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EOSErrors.h"
#include "pallixlog/EResLeaks.h"
#include "pallixlog/ESendFTP.h"
#include "pallixlog/ESendMail.h"
#include "pallixlog/ESendMailMAPI.h"
#include "pallixlog/ESendMailSMTP.h"
#include "pallixlog/ESendWeb.h"
#include "pallixlog/ESender.h"
#include "pallixlog/EServiceHook.h"
#include "pallixlog/EStackTracing.h"
#include "pallixlog/EStringsLowLevel.h"
#include "pallixlog/ESystemInfo.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/ETypes.h"
#include "pallixlog/ExceptionLog7.h"
#include "pallixlog/MemoryMap_NtDll.h"
#include "rtl/HoldOff.h"

#include <atomic>
#include <cassert>
#include <mutex>

namespace {

THoldOffMutex g_runnerLock;
int g_startupStarts = 0;

// The factory in force before the module's own data took over. The data
// blocks answer for the modules that carry one; for the others the earlier
// factory keeps answering, so that a program (or a test) that gives its
// options another way still has them once the logger runs.
std::atomic<TModuleOptionsFactory> g_earlierFactory{nullptr};
std::atomic<TModuleOptionsFactory> g_dataFactory{nullptr};

TPallixModuleOptions* ChainedOptionsFactory(NativeUInt module)
{
    TPallixModuleOptions* options = nullptr;
    if (TModuleOptionsFactory data = g_dataFactory.load()) options = data(module);
    if (!options)
        if (TModuleOptionsFactory earlier = g_earlierFactory.load()) options = earlier(module);
    return options;
}

void StartOwnData()
{
    g_earlierFactory = GetModuleOptionsFactory();
    EDebugNativeStart();
    g_dataFactory = GetModuleOptionsFactory();
    SetModuleOptionsFactory(ChainedOptionsFactory);
}

void StopOwnData()
{
    // Put back what the module's data unit installed, so that its stop
    // finds its own factory and restores the earlier one.
    if (GetModuleOptionsFactory() == ChainedOptionsFactory) SetModuleOptionsFactory(g_dataFactory.load());
    EDebugNativeStop();
    g_dataFactory = nullptr;
    g_earlierFactory = nullptr;
}

void StartUnits()
{
    // The foundation: nothing below this line calls anything above it.
    ETypesStart();
    EStringsLowLevelStart();
    ELowLevelStart();
    EDisAsmStart();
    EStackTracingStart();
    ETextsStart();
    EAppTypeStart();
    EHookStart();
    resleaks::EResLeaksStart();
    EBaseStart();
    MemoryMapNtDllStart();
    EDebugOutputStart();
    EModulesStart();
    ESystemInfoStart();
    EConfigStart();
    ECoreStart();
    EExceptionReadersStart();
    EClassesConvertStart();
    EAnsiFileNamesFixStart();
    EThreadsManagerStart();
    ECallStackStart();
    EDebugInfoStart();
    EDebugExportsStart();
    EDebugJclStart();
    EOSErrorsStart();
    // Handling: the service hooks register with the handler layer, which
    // runs them when the exception roads are installed by the top unit.
    EServiceHookInit();
    EEventsStart();
    ECipherStart();
    ESenderStart();
    EDialogStart();
    StartOwnData();
    ESendMailStart();
    EExceptionManagerInit();
    EExceptionHookInit();
    ExceptionLog7Init();
    // Transports.
    ESendWebStart();
    ESendFTPStart();
    ESendMailSMTPStart();
    ESendMailMAPIStart();
    // The site's policy.
    BrevlundPallixProcs7Start();
}

void StopUnits()
{
    // The memory filter's leak report needs the whole logger to deliver it.
    ReportLeaksBeforeLoggerStops();
    // The mail transports register their senders only; the registry is
    // closed below with the sender framework.
    BrevlundPallixProcs7Stop();
    ESendFTPStop();
    ESendWebStop();
    ExceptionLog7Done();
    EExceptionHookDone();
    EExceptionManagerDone();
    StopOwnData();
    EDialogStop();
    ESenderStop();
    EEventsStop();
    EOSErrorsStop();
    EDebugJclStop();
    EDebugExportsStop();
    EDebugInfoStop();
    ECallStackStop();
    EThreadsManagerStop();
    EAnsiFileNamesFixStop();
    EClassesConvertStop();
    EExceptionReadersStop();
    ECoreStop();
    EConfigStop();
    ESystemInfoStop();
    EModulesStop();
    EDebugOutputStop();
    MemoryMapNtDllStop();
    EBaseStop();
    resleaks::EResLeaksStop();
    EHookStop();
    // Runs the handler layer's stop procedures should they still be due.
    EAppTypeStop();
    ETextsStop();
    EStackTracingStop();
    EDisAsmStop();
    ELowLevelStop();
    EStringsLowLevelStop();
    ETypesStop();
}

} // namespace

void StartPallixLog()
{
    std::lock_guard<THoldOffMutex> lock(g_runnerLock);
    if (g_startupStarts++ != 0) return;
    StartUnits();
}

void StopPallixLog()
{
    std::lock_guard<THoldOffMutex> lock(g_runnerLock);
    assert(g_startupStarts >= 0);
    if (g_startupStarts == 0 || --g_startupStarts != 0) return;
    StopUnits();
}

bool IsPallixLogStarted()
{
    std::lock_guard<THoldOffMutex> lock(g_runnerLock);
    return g_startupStarts > 0;
}
