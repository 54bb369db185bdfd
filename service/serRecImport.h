// The record import service: the service object that hosts the import data
// module. At start it routes the module's messages to the event log and
// names the configuration entity; its execute loop, on the service thread,
// reads the run interval, runs the pending imports at each expiry of the
// interval and reports every refused row as an error event. Installing
// registers the service as an event source; uninstalling removes that.
//
// Also the program block's last resort for an exception that escapes it
// (ProgramExceptionHandler), which the exception logger takes over.
#pragma once

#include "service/dmKVXRecImport.h"

#include "store/MemDS.h"
#include "windows/Services.h"

#include <functional>

// The data module's operations that the execute loop uses. They call the
// data module by default; tests put their own in place to drive the loop
// without a database.
struct TImportOperations {
    std::function<Integer()> GetMinutesBetweenRuns;
    std::function<void()> ProcessPendingImports;
    // Called as each import run starts (the program block restarts the
    // crash reports' delivery, which a run may have stopped); may be empty.
    std::function<void()> RunStarts;
};

// The in-memory dataset that receives the data module's import errors:
// UniqueKey, Format, Category, Value, ErrorMessage, all text.
class TImportErrors : public TMemDataSet {
public:
    explicit TImportErrors(TComponent* AOwner);
    String ClassName() const override { return u"TImportErrors"; }
    // Removes every row.
    void Clear();

protected:
    void CreateIRecordSet() override;
};

class TKVXRecordImport : public TService {
public:
    explicit TKVXRecordImport(TComponent* AOwner);
    ~TKVXRecordImport() override;
    String ClassName() const override { return u"TKVXRecordImport"; }

    using TServiceController = void (*)(Cardinal CtrlCode);
    // The control handler: passes the code to ServiceInstance's Controller.
    TServiceController GetServiceController() const;

    void ServiceStart(TService* Sender, bool& Started);
    void ServiceExecute(TService* Sender);
    // Kind 1 writes an error event, kind 2 an information event (category
    // 0, event id 1); any other kind writes nothing.
    void GenerateMessage(const String& sMessage, Integer imesstype);
    void ServiceAfterInstall(TService* Sender);
    void ServiceAfterUninstall(TService* Sender);

    // The run interval in loop ticks of one second.
    Integer xsMinsBetweenRuns = 0;

    // The data module the service drives (default: ImportDataModule).
    TdtmKVXRecImport* GetDataModule() const;
    void SetDataModule(TdtmKVXRecImport* Value) { FDataModule = Value; }
    TImportOperations Operations;
    TImportErrors* GetErrors() const { return FErrors; }
    // Import runs since the loop started.
    Integer GetImportRuns() const { return FImportRuns; }

    // Writes one error event (and a console line) for each row of the
    // errors dataset, then empties it.
    void ReportImportErrors();

    // Asks the provider to cancel the data module's running statements;
    // callable from another thread (the stop request's).
    void BreakRunningStatements();

private:
    void RunImports();
    // The loop ended on an error: an error event and exit code 1, unless a
    // stop request (which cancels statements) came first and the
    // connection was not lost (Lost).
    void EndOnError(const String& Message, bool Lost = false);
    // Whether the data module's connection has gone (a lost server).
    bool ConnectionLost() const;
    // What to add to a database error that ends the loop: what the loop
    // was doing (FDoing) and the server.
    String DatabaseErrorContext(const String& Message) const;
    bool RunLimitReached() const { return GetRunLimit() > 0 && FImportRuns >= GetRunLimit(); }
    void OnModuleProgress();
    void OnModuleRecordCount(Integer Count);
    void ShowProgress(bool Final);
    // Clears the live progress line of a run in the foreground on a terminal.
    void EndLiveProgress();

    TdtmKVXRecImport* FDataModule = nullptr;
    TImportErrors* FErrors = nullptr; // owned
    Integer FImportRuns = 0;
    // Progress of the running import.
    Integer FRowsTotal = 0;
    Integer FRowsDone = 0;
    // Errors rows of the running import already reported (and cleared).
    Integer FErrorsReported = 0;
    // What the loop is doing, for an error that ends it.
    String FDoing;
};

// The program's one service object and data module, owned by the service
// application.
extern TKVXRecordImport* ServiceInstance;
extern TdtmKVXRecImport* ImportDataModule;

// The program block hands an exception that escapes it here. The default
// writes its message as one error event of the service's source; the
// exception logger installs its standard notification in its place.
using TProgramExceptionHandler = std::function<void(const Exception& E)>;
void SetProgramExceptionHandler(TProgramExceptionHandler Handler);
void HandleProgramException(const Exception& E);

// Whether a logged message's report would reach anyone now (a sender or a
// log file); the exception logger sets it while it runs. A message whose
// report nobody would receive goes to the event log without passing the
// logger, which would otherwise find its call stack for nothing. nullptr:
// every message passes the logger.
using TLoggedMessageReportCheck = bool (*)();
void SetLoggedMessageReportCheck(TLoggedMessageReportCheck Check);

// The service's names.
extern const String RecordImportServiceName;
extern const String RecordImportDisplayName;
