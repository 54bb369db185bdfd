// The record import service object. See serRecImport.h.

#include "service/serRecImport.h"

#include "service/BvConfigInfo.h"
#include "rtl/Utf.h"
#include "sqlserver/MSAccess.h"
#include "windows/EventLog.h"
#include "windows/Registry.h"

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>
#include <set>
#include <unistd.h>

TKVXRecordImport* ServiceInstance = nullptr;
TdtmKVXRecImport* ImportDataModule = nullptr;

const String RecordImportServiceName = u"KVXRecordImport";
const String RecordImportDisplayName = u"KVX Record Import";

namespace {

const String ServiceDescription = u"KVX Record Import Service";
const String ServiceEntity = u"COURT RODURE SYSTEM #1";
const String ServicesKeyPath = u"\\SYSTEM\\CurrentControlSet\\Services\\";
const String EventSourceKeyPath = u"\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\";
constexpr Cardinal ServiceRegistryAccess = KEY_READ | KEY_WRITE;
constexpr Cardinal ServiceEventId = 1;

// The errors dataset's columns and the text each keeps (longer values are
// cut, never refused: an error must not fail to be recorded).
struct TErrorColumn {
    const Char* Name;
    Word Length;
};
const TErrorColumn ErrorColumns[] = {
    {u"UniqueKey", 64}, {u"Format", 64}, {u"Category", 128}, {u"Value", 1024}, {u"ErrorMessage", 2048}};

class TImportErrorsStore : public TMemData {
protected:
    void InternalPrepare() override { InitFields(); }
    void InternalOpen(bool) override
    {
        if (FFields.GetCount() == 0)
            InitFields();
    }
    void CreateFieldDescs() override
    {
        Word no = 1;
        for (const TErrorColumn& c : ErrorColumns) {
            TFieldDesc* f = CreateFieldDesc();
            f->SetName(c.Name);
            f->PutDataType(dtWStr);
            f->SetLength(c.Length);
            f->SetSize(GetBufferSize(dtWStr, c.Length));
            f->SetFieldNo(no++);
            FFields.Add(f);
        }
    }
};

std::atomic<TLoggedMessageReportCheck> ReportCheck{nullptr};

std::mutex HandlerLock;
TProgramExceptionHandler& ProgramHandler()
{
    static TProgramExceptionHandler handler;
    return handler;
}

Cardinal WriteString(HKEY Key, const String& Name, const String& Value)
{
    return RegSetValueExW(Key, Name, REG_SZ, reinterpret_cast<const Byte*>(Value.c_str()),
        static_cast<Cardinal>((Value.size() + 1) * sizeof(Char)));
}

Cardinal WriteInteger(HKEY Key, const String& Name, Cardinal Value)
{
    return RegSetValueExW(Key, Name, REG_DWORD, reinterpret_cast<const Byte*>(&Value), sizeof Value);
}

void ServiceController(Cardinal CtrlCode)
{
    if (ServiceInstance != nullptr)
        ServiceInstance->Controller(CtrlCode);
}

// The same form as the module's own refusal messages, so that a reader
// finds every refused row by its key. An error that no field caused (a
// server's refusal of the row) has neither category nor value: the
// parentheses then hold only what is known.
String ImportErrorText(const String& Key, const String& Message, const String& Format, const String& Category,
    const String& Value)
{
    String Context = u"format " + Format;
    if (!Category.empty() || !Value.empty())
        Context += u", " + (Category.empty() ? String(u"value") : Category) + u" '" + Value + u"'";
    return ImportRowName(Key) + u": " + ImportReasonText(Message) + u" (" + Context + u")";
}

// An event is one line, also where a message has several (a server's
// message of several lines, a lock refusal with its holder's details): a
// reader of the journal or the console takes each line for an event. A
// line that ends a sentence or a clause, or that the next one continues
// in lower case, runs on after a blank; other lines are parted by "; ".
String OneLine(const String& Text)
{
    String Line;
    Line.reserve(Text.size());
    for (std::size_t I = 0; I < Text.size();) {
        const Char Ch = Text[I];
        if (Ch != u'\r' && Ch != u'\n') {
            Line += Ch;
            ++I;
            continue;
        }
        while (I < Text.size() && (Text[I] == u'\r' || Text[I] == u'\n' || Text[I] == u' ' || Text[I] == u'\t'))
            ++I;
        while (!Line.empty() && (Line.back() == u' ' || Line.back() == u'\t'))
            Line.pop_back();
        if (Line.empty() || I == Text.size())
            continue;
        const Char Last = Line.back();
        const bool RunsOn = Last == u'.' || Last == u':' || Last == u';' || Last == u',' || Last == u'!' ||
                            Last == u'?' || (Text[I] >= u'a' && Text[I] <= u'z');
        Line += RunsOn ? u" " : u"; ";
    }
    return Line;
}

void ConsoleLine(const std::string& Text)
{
    std::fputs((Text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

// ---------------------------------------------------------------------------
// TImportErrors

TImportErrors::TImportErrors(TComponent* AOwner) : TMemDataSet(AOwner) { }

void TImportErrors::CreateIRecordSet() { SetIRecordSet(new TImportErrorsStore()); }

void TImportErrors::Clear()
{
    while (!IsEmpty()) {
        First();
        Delete();
    }
}

// ---------------------------------------------------------------------------
// TKVXRecordImport

TKVXRecordImport::TKVXRecordImport(TComponent* AOwner) : TService(AOwner)
{
    SetName(RecordImportServiceName);
    SetDisplayName(RecordImportDisplayName);
    SetInteractive(true);
    OnStart = [this](TService* Sender, bool& Started) { ServiceStart(Sender, Started); };
    OnExecute = [this](TService* Sender) { ServiceExecute(Sender); };
    AfterInstall = [this](TService* Sender) { ServiceAfterInstall(Sender); };
    AfterUninstall = [this](TService* Sender) { ServiceAfterUninstall(Sender); };
    Operations.GetMinutesBetweenRuns = [this] {
        TdtmKVXRecImport* module = GetDataModule();
        if (module == nullptr)
            throw Exception(u"The import data module does not exist");
        return module->GetMinutesBetweenRuns();
    };
    Operations.ProcessPendingImports = [this] {
        TdtmKVXRecImport* module = GetDataModule();
        if (module == nullptr)
            throw Exception(u"The import data module does not exist");
        module->ProcessPendingImports();
    };
    FErrors = new TImportErrors(this);
    FErrors->Open();
    // What an installed service needs to find its site, its registry, its
    // code page and its server.
    SetEnvironmentNames({"KVX_DRIVES", "KVX_REGISTRY", "KVX_ACP", "KVX_SQLSERVER_PG"});
    OnStopRequest = [this](TService*) { BreakRunningStatements(); };
}

void TKVXRecordImport::BreakRunningStatements()
{
    // Runs on the application's thread while the service thread may be in
    // a statement: it only asks the provider to cancel what runs (the
    // commands take that call from another thread), and the row's
    // transaction is rolled back on the service thread as for any error.
    // The module's components and its connection's own command live as
    // long as the module.
    TdtmKVXRecImport* module = GetDataModule();
    if (module == nullptr)
        return;
    // First, so that the module takes the broken-off statement's error for
    // the stop's doing, not the row's; and the statement the run sends on a
    // component of its own (its reads of the staging table, the row's
    // delete, a procedure's call), which no list below holds.
    module->BreakRunStatements();
    for (Integer i = 0; i < module->GetComponentCount(); ++i)
        if (auto* dataSet = dynamic_cast<TCustomDADataSet*>(module->GetComponent(i)))
            dataSet->BreakExec();
    if (TBvSQLDatabase* connection = module->GetdbCFG())
        for (Integer i = 0; i < connection->GetSQLCount(); ++i)
            if (auto* sql = dynamic_cast<TMSSQL*>(connection->GetSQL(i)))
                sql->BreakExec();
}

// The data module forgets the errors dataset when the dataset goes.
TKVXRecordImport::~TKVXRecordImport() = default;

TdtmKVXRecImport* TKVXRecordImport::GetDataModule() const
{
    return FDataModule != nullptr ? FDataModule : ImportDataModule;
}

TKVXRecordImport::TServiceController TKVXRecordImport::GetServiceController() const { return ServiceController; }

void TKVXRecordImport::ServiceStart(TService*, bool& Started)
{
    if (TdtmKVXRecImport* module = GetDataModule()) {
        module->OnGenMessage = [this](const String& Text, Integer Kind) { GenerateMessage(Text, Kind); };
        module->xsEntity = ServiceEntity;
        // Without it a refused row would be reported nowhere but the event
        // log's free text; with it every refusal is kept for its report.
        module->SetErrors(FErrors);
        module->OnProgress = [this](TObject*) { OnModuleProgress(); };
        module->OnRecordCount = [this](Integer Count) { OnModuleRecordCount(Count); };
    }
    Started = true;
}

void TKVXRecordImport::ServiceExecute(TService*)
{
    // COM needs no initialisation per thread on this host.
    const String ReadingInterval = u"reading the run interval of " + ServiceEntity;
    try {
        // Reading the interval also opens the configuration row of the
        // entity, which selects the import format.
        FDoing = ReadingInterval;
        xsMinsBetweenRuns = Operations.GetMinutesBetweenRuns();
        Integer ticks = 0;
        // An operator who starts the service by hand watches the first run.
        if (GetConsole()) {
            RunImports();
            ProcessRequests(false);
        }
        while (!Terminated() && !RunLimitReached()) {
            if (ticks == INT_MAX)
                throw EIntOverflow(u"Integer overflow");
            ++ticks;
            if (ticks >= xsMinsBetweenRuns) {
                ticks = 0;
                // An interval of 0 or less is not a schedule: it is read
                // again every tick until one is configured.
                if (xsMinsBetweenRuns > 0) {
                    RunImports();
                    if (Terminated() || RunLimitReached())
                        break;
                }
                FDoing = ReadingInterval;
                xsMinsBetweenRuns = Operations.GetMinutesBetweenRuns();
            }
            ServiceSleep(1000);
            ProcessRequests(false);
        }
    } catch (const EDatabaseError& E) {
        // A driver's words alone ("... unable due to the connection lost")
        // say neither which server nor what the service was doing.
        EndOnError(E.GetMessage() + DatabaseErrorContext(E.GetMessage()), ConnectionLost());
    } catch (const Exception& E) {
        EndOnError(E.GetMessage());
    } catch (const std::exception& E) {
        EndOnError(UTF8ToString(E.what()));
    }
}

String TKVXRecordImport::DatabaseErrorContext(const String& Message) const
{
    String Where;
    if (const TdtmKVXRecImport* module = GetDataModule())
        if (const TBvSQLDatabase* connection = module->GetdbCFG())
            Where = ConnectionTargetText(*connection);
    // A connect error names its server already.
    if (!Where.empty() && Message.find(Where) != String::npos)
        Where.clear();
    if (FDoing.empty())
        return Where.empty() ? String() : u" (" + Where + u")";
    return u" (while " + FDoing + (Where.empty() ? String() : u"; " + Where) + u")";
}

bool TKVXRecordImport::ConnectionLost() const
{
    // A lost connection is let go by the framework; a cancelled statement
    // leaves it connected.
    const TdtmKVXRecImport* module = GetDataModule();
    const TBvSQLDatabase* connection = module != nullptr ? module->GetdbCFG() : nullptr;
    return connection != nullptr && !connection->GetConnected();
}

void TKVXRecordImport::EndOnError(const String& Message, bool Lost)
{
    // A stop request cancels the running statement: the error that follows
    // is the stop's doing, and the stop a normal one. A server lost on the
    // way is not, and the service manager must see that failure.
    if (StopRequested() && !Lost) {
        GenerateMessage(u"The import run was cut short by the stop request: " + Message, ImportMessageInformation);
        return;
    }
    GenerateMessage(Message, ImportMessageError);
    SetExitCode(1);
}

void TKVXRecordImport::RunImports()
{
    ++FImportRuns;
    FRowsTotal = 0;
    FRowsDone = 0;
    FErrorsReported = 0;
    FDoing = u"reading the staged rows for import run " + IntToStr(FImportRuns);
    if (Operations.RunStarts)
        Operations.RunStarts();
    try {
        Operations.ProcessPendingImports();
    } catch (...) {
        // The rows refused before the failure are reported all the same;
        // the error that ends the run follows, on a line of its own.
        EndLiveProgress();
        ReportImportErrors();
        throw;
    }
    // The run's result line ends its output: the refusals the errors
    // dataset holds come before it.
    ReportImportErrors();
    if (GetConsole())
        ShowProgress(true);
}

void TKVXRecordImport::EndLiveProgress()
{
    if (GetConsole() && ::isatty(STDOUT_FILENO))
        SetConsoleStatusLine(std::string());
}

void TKVXRecordImport::OnModuleRecordCount(Integer Count)
{
    FRowsTotal = Count;
    FRowsDone = 0;
    FDoing = u"taking the " + IntToStr(Count) + u" staged rows of import run " + IntToStr(FImportRuns) +
             u" through their procedures";
}

void TKVXRecordImport::OnModuleProgress()
{
    // Called before each row: a stop request ends the run before the next
    // one instead of after the whole staging table.
    ProcessRequests(false);
    if (Terminated())
        if (TdtmKVXRecImport* module = GetDataModule())
            module->SetCancelProcessing(true);
    if (GetConsole()) {
        ShowProgress(false);
        ++FRowsDone;
    }
}

void TKVXRecordImport::ShowProgress(bool Final)
{
    const TdtmKVXRecImport* module = GetDataModule();
    const std::string format = module != nullptr ? StringToUTF8(module->xsFormatFK) : std::string();
    // Errors rows count binding refusals only; the module counts them all.
    const Integer failed = module != nullptr
                               ? module->GetRefusedRows()
                               : FErrorsReported + (FErrors->GetActive() ? FErrors->GetRecordCount() : 0);
    char line[256];
    if (Final) {
        // Rows whose work ended: a row a stop cancelled, or stopped before
        // it began, was announced as started but is not done.
        const Integer done = module != nullptr ? module->GetHandledRows() : FRowsDone;
        std::snprintf(line, sizeof line, "Import run %d, format %s: %d of %d rows done, %d refused", FImportRuns,
            format.c_str(), done, FRowsTotal, failed);
        // Rows left staged through no fault of theirs are told apart.
        std::string tail;
        if (module != nullptr && module->GetSkippedRows() > 0)
            tail += ", " + std::to_string(module->GetSkippedRows()) + " skipped";
        if (module != nullptr && module->GetCancelledRows() > 0)
            tail += ", " + std::to_string(module->GetCancelledRows()) + " cancelled";
        std::snprintf(line + std::strlen(line), sizeof line - std::strlen(line), "%s", tail.c_str());
        EndLiveProgress();
        ConsoleLine(line);
    } else if (::isatty(STDOUT_FILENO)) {
        // One line rewritten in place (the events echoed meanwhile keep
        // clear of it); a log file gets the summary only.
        std::snprintf(line, sizeof line, "format %s: row %d of %d, %d refused", format.c_str(), FRowsDone + 1,
            FRowsTotal, failed);
        SetConsoleStatusLine(line);
    }
}

void TKVXRecordImport::ReportImportErrors()
{
    if (!FErrors->GetActive())
        return;
    FErrors->First();
    while (!FErrors->GetEof()) {
        GenerateMessage(ImportErrorText(FErrors->FieldByName(u"UniqueKey")->GetAsString(),
                            FErrors->FieldByName(u"ErrorMessage")->GetAsString(),
                            FErrors->FieldByName(u"Format")->GetAsString(),
                            FErrors->FieldByName(u"Category")->GetAsString(),
                            FErrors->FieldByName(u"Value")->GetAsString()),
            ImportMessageError);
        FErrors->Next();
        ++FErrorsReported;
    }
    FErrors->Clear();
}

void TKVXRecordImport::GenerateMessage(const String& sMessage, Integer imesstype)
{
    Word type = 0;
    switch (imesstype) {
    case ImportMessageError:
        type = EVENTLOG_ERROR_TYPE;
        break;
    case ImportMessageInformation:
        type = EVENTLOG_INFORMATION_TYPE;
        break;
    default:
        return;
    }
    // Once a stop is requested the events go straight to the event log:
    // delivering a crash report for each (seconds apiece over a network)
    // would hold the stop past the service manager's patience. So do they
    // when no report of them would reach anyone.
    const String Line = OneLine(sMessage);
    const TLoggedMessageReportCheck Check = ReportCheck.load();
    if (StopRequested() || (Check != nullptr && !Check()))
        DefaultServiceLogMessage(this, Line, type, 0, ServiceEventId);
    else
        LogMessage(Line, type, 0, ServiceEventId);
}

void TKVXRecordImport::ServiceAfterInstall(TService*)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServicesKeyPath + GetName(), 0, ServiceRegistryAccess, key) == 0) {
        const Cardinal Written = WriteString(key, u"Description", ServiceDescription);
        RegCloseKey(key);
        CheckRegistryWrite(Written, ServicesKeyPath + GetName());
    }
    const String EventSource = EventSourceKeyPath + GetName();
    CheckRegistryWrite(RegCreateKeyExW(HKEY_LOCAL_MACHINE, EventSource, ServiceRegistryAccess, key), EventSource);
    Cardinal Written = WriteString(key, u"EventMessageFile", UTF8ToString(ExecutablePath()));
    if (Written == 0)
        Written = WriteInteger(key, u"TypesSupported", 7);
    RegCloseKey(key);
    CheckRegistryWrite(Written, EventSource);
}

void TKVXRecordImport::ServiceAfterUninstall(TService*)
{
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, EventSourceKeyPath + GetName());
}

// ---------------------------------------------------------------------------
// The program block's last resort

void SetLoggedMessageReportCheck(TLoggedMessageReportCheck Check) { ReportCheck.store(Check); }

void SetProgramExceptionHandler(TProgramExceptionHandler Handler)
{
    std::lock_guard<std::mutex> guard(HandlerLock);
    ProgramHandler() = std::move(Handler);
}

void HandleProgramException(const Exception& E)
{
    TProgramExceptionHandler handler;
    {
        std::lock_guard<std::mutex> guard(HandlerLock);
        handler = ProgramHandler();
    }
    if (handler)
        handler(E);
    else
        TEventLogger(RecordImportServiceName)
            .LogMessage(OneLine(E.GetMessage()), EVENTLOG_ERROR_TYPE, 0, ServiceEventId);
}
