// Commands and multiple results.
//
// Execute reads the input parameters out of the consumer's buffer through
// the parameter accessor, runs the text on a new backend statement and
// hands the results out: as one row set, as a stream of results through
// IMultipleResults, or not at all. Output parameters and the return value
// come back after the last result (servers send them after every row), so
// the consumer's parameter buffer is written when the results are used up
// or dropped. Several parameter sets run the statement once each, their
// results one after another; a table-valued parameter's rows are written
// into the statement (ProviderTableParams.cpp). With an output stream set
// (DBPROPSET_STREAM) the results go into it as text instead.
//
// A prepared command describes its columns without running (the driver
// prepares the text and reports what the result would hold).
//
// Cancel may come from any thread: the current execution is taken under a
// lock and its backend statement is asked to stop; the backend makes that
// call safe against the running one.
#include "oledb/ProviderInternal.h"

#include "rtl/CodePages.h"
#include "rtl/StrUtils.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace OleDbProvider {

namespace {

// A statement started on a thread of its own (non-blocking execution):
// the consumer polls it through ISSAsynchStatus, and the results are
// handed out only once it has finished.
class TAsyncStart {
public:
    explicit TAsyncStart(std::shared_ptr<TExecution> execution)
    {
        FThread = std::thread([this, execution] {
            std::optional<EBackendError> failure;
            try {
                // An abort that came before the statement started stops it
                // from starting at all.
                if (FAborted)
                    throw EBackendError(TBackendFailure::Canceled, {TBackendDiag{u"HY008", 0, u"Operation canceled"}});
                execution->Run();
            } catch (const EBackendError& e) {
                failure = e;
            }
            std::lock_guard<std::mutex> g(FLock);
            FFailure = std::move(failure);
            FDone = true;
            FChanged.notify_all();
        });
    }
    ~TAsyncStart() { FThread.join(); }

    // Whether it finished within the time; its failure, if any, is kept.
    bool Wait(DWORD milliseconds)
    {
        std::unique_lock<std::mutex> g(FLock);
        if (milliseconds == 0xFFFFFFFF)
            FChanged.wait(g, [this] { return FDone; });
        else
            FChanged.wait_for(g, std::chrono::milliseconds(milliseconds), [this] { return FDone; });
        return FDone;
    }
    void MarkAborted() { FAborted = true; }
    std::optional<EBackendError> TakeFailure()
    {
        std::lock_guard<std::mutex> g(FLock);
        return std::exchange(FFailure, std::nullopt);
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FDone = false;
    std::atomic<bool> FAborted{false};
    std::optional<EBackendError> FFailure;
    std::thread FThread;
};

class TMultipleResults final : public TComObject<IMultipleResults, ISSAsynchStatus, ISSAbort> {
public:
    TMultipleResults(std::shared_ptr<TExecution> execution, const TAccessorTable* accessors, ComPtr<IUnknown> command,
                     std::unique_ptr<TAsyncStart> async = nullptr)
        : FExecution(std::move(execution)), FAccessors(accessors), FCommand(std::move(command)), FAsync(std::move(async))
    {
    }
    ~TMultipleResults() override
    {
        if (FAsync) {
            FExecution->Statement->Cancel();
            FAsync.reset();  // waits for the statement's thread
            FExecution->Done = true;
            return;
        }
        FExecution->Drain();
    }

    // ISSAsynchStatus -------------------------------------------------------
    HRESULT WaitForAsynchCompletion(DWORD dwMillisecTimeOut) override
    {
        if (!FAsync)
            return S_OK;
        if (!FAsync->Wait(dwMillisecTimeOut))
            return DB_S_ASYNCHRONOUS;
        if (auto failure = FAsync->TakeFailure()) {
            FFailed = true;
            FExecution->Done = true;
            return ReportBackendError(*failure, IID_ISSAsynchStatus);
        }
        return FFailed ? E_FAIL : S_OK;
    }
    HRESULT Abort(HCHAPTER, DBASYNCHOP) override
    {
        if (FAsync)
            FAsync->MarkAborted();
        FExecution->Statement->Cancel();
        return S_OK;
    }
    HRESULT GetStatus(HCHAPTER, DBASYNCHOP, DBCOUNTITEM* pulProgress, DBCOUNTITEM* pulProgressMax,
                      DBASYNCHPHASE* peAsynchPhase, LPOLESTR* ppwszStatusText) override
    {
        const bool done = !FAsync || FAsync->Wait(0);
        if (pulProgress)
            *pulProgress = done ? 1 : 0;
        if (pulProgressMax)
            *pulProgressMax = 1;
        if (peAsynchPhase)
            *peAsynchPhase = done ? DBASYNCHPHASE_COMPLETE : DBASYNCHPHASE_INITIALIZATION;
        if (ppwszStatusText)
            *ppwszStatusText = nullptr;
        return S_OK;
    }

    // ISSAbort: stop the batch while its rows are read.
    HRESULT Abort() override
    {
        FExecution->Statement->Cancel();
        return S_OK;
    }

    HRESULT GetResult(IUnknown* pUnkOuter, DBRESULTFLAG, REFIID riid, DBROWCOUNT* pcRowsAffected,
                      IUnknown** ppRowset) override
    {
        if (ppRowset)
            *ppRowset = nullptr;
        if (pcRowsAffected)
            *pcRowsAffected = -1;
        if (pUnkOuter)
            return DB_E_NOAGGREGATION;
        if (FAsync) {
            // The results wait for the statement to have started.
            HRESULT hr = WaitForAsynchCompletion(0xFFFFFFFF);
            if (FAILED(hr))
                return hr;
        }
        if (FExecution->RowsetOpen)
            return DB_E_OBJECTOPEN;
        if (FExecution->Done)
            return DB_S_NORESULT;
        try {
            if (FExecution->Started) {
                ++FExecution->Generation;
                if (!FExecution->Statement->NextResult() && !FExecution->NextSet()) {
                    FExecution->Done = true;
                    FExecution->WriteOutputs();
                    ReportMessages(FExecution->Statement->TakeMessages(), IID_IMultipleResults);
                    return DB_S_NORESULT;
                }
            }
            FExecution->Started = true;
        } catch (const EBackendError& e) {
            // The failed statement is passed; the next call goes on with the
            // batch, as SQL Server goes on after a statement's error.
            return ReportBackendError(e, IID_IMultipleResults);
        }
        const std::vector<TBackendColumn>& columns = FExecution->Statement->GetColumns();
        ReportMessages(FExecution->Statement->TakeMessages(), IID_IMultipleResults);
        if (columns.empty()) {
            if (pcRowsAffected)
                *pcRowsAffected = FExecution->Statement->GetRowsAffected();
            return S_OK;
        }
        if (riid == IID_NULL || !ppRowset)
            return S_OK;  // the consumer skips this row set
        TRowsetOptions o;
        o.Creator = FCommand;
        ComPtr<IUnknown> rs = CreateRowset(FExecution, FAccessors, std::move(o));
        return rs->QueryInterface(riid, reinterpret_cast<void**>(ppRowset));
    }

protected:
    void* QueryOther(REFIID riid) override
    {
        if (riid == IID_IDBAsynchStatus)
            return static_cast<IDBAsynchStatus*>(static_cast<ISSAsynchStatus*>(this));
        return nullptr;
    }

private:
    std::shared_ptr<TExecution> FExecution;
    const TAccessorTable* FAccessors;
    ComPtr<IUnknown> FCommand;
    std::unique_ptr<TAsyncStart> FAsync;
    bool FFailed = false;
};

class TCommand final : public TComObject<ICommandText, ICommandPrepare, ICommandProperties, ISSCommandWithParameters,
                                         IAccessor, IColumnsInfo, IColumnsRowset> {
public:
    TCommand(std::shared_ptr<TSessionState> session, IUnknown* sessionObject, String baseTable)
        : FSession(std::move(session)), FSessionObject(sessionObject), FProps(RowsetProperties()),
          FBaseTable(std::move(baseTable))
    {
        // The key columns the last execution added, as its row set reports.
        FProps.OnRead = [this](const GUID& set, DBPROPID id, Variant& v) {
            if (set != DBPROPSET_ROWSET || id != DBPROP_HIDDENCOLUMNS)
                return false;
            const auto last = FLast.lock();
            v = Integer(last ? last->HiddenKeys.size() : 0);
            return true;
        };
    }

    // ICommand ----------------------------------------------------------------
    HRESULT Cancel() override
    {
        std::shared_ptr<TExecution> e;
        {
            std::lock_guard<std::mutex> g(FExecLock);
            e = FRunning;
        }
        if (e && e->Statement)
            e->Statement->Cancel();
        return S_OK;
    }

    HRESULT Execute(IUnknown* pUnkOuter, REFIID riid, DBPARAMS* pParams, DBROWCOUNT* pcRowsAffected,
                    IUnknown** ppRowset) override
    {
        if (ppRowset)
            *ppRowset = nullptr;
        if (pcRowsAffected)
            *pcRowsAffected = -1;
        if (riid != IID_NULL && !ppRowset)
            return E_INVALIDARG;
        if (pUnkOuter && riid != IID_IUnknown)
            return DB_E_NOAGGREGATION;
        if (pUnkOuter)
            return DB_E_NOAGGREGATION;
        if (FText.empty())
            return ReportProviderError(DB_E_NOCOMMAND, u"No command text was set for the command object.",
                                       IID_ICommand);
        if (auto last = FLast.lock(); last && (last->RowsetOpen || (!last->Done && last->Started && FLastMulti)))
            return DB_E_OBJECTOPEN;

        auto e = std::make_shared<TExecution>();
        e->Session = FSession;
        e->Sql = FText;
        e->UniqueRows = UniqueRowsAsked();
        // Unique rows read the text as a query: once, not at every
        // execution of it.
        if (e->UniqueRows) {
            if (!FSelectRead) {
                FSelect = ReadSimpleSelect(FText);
                FSelectRead = true;
            }
            e->Select = FSelect;
            e->SelectRead = true;
        }
        // A prepared statement runs again and again: its text is read once.
        if (!FTextKeepsKeys)
            FTextKeepsKeys = ForgetKeysChangedBy(*FSession, FText);
        PrepareUniqueRows(*e);
        HRESULT hr = BindParameters(pParams, *e);
        if (FAILED(hr))
            return hr;
        // With DBPROP_IMultipleResults the result object is always the
        // multiple results, whatever interface is asked for; with
        // DBPROP_ROWSET_ASYNCH the statement starts on a thread of its own.
        const bool multiple = riid == IID_IMultipleResults ||
                              (riid != IID_NULL && FProps.Get(DBPROPSET_ROWSET, DBPROP_IMultipleResults, Variant(false))
                                                       .AsBoolean());
        const bool async = riid != IID_NULL &&
                           (FProps.Get(DBPROPSET_ROWSET, DBPROP_ROWSET_ASYNCH, Variant(0)).AsInteger() & 1) != 0;
        try {
            e->Statement = FSession->Backend->CreateStatement();
            e->Statement->SetQueryTimeout(static_cast<Cardinal>(FProps.Get(DBPROPSET_ROWSET, DBPROP_COMMANDTIMEOUT,
                                                                           Variant(0))
                                                                    .AsInteger()));
            // Nearly every statement asks for no notification: its
            // properties are read only when one of the texts is set.
            if (const GUID q = DBPROPSET_SQLSERVERROWSET;
                FProps.Has(q, SSPROP_QP_NOTIFICATION_MSGTEXT) || FProps.Has(q, SSPROP_QP_NOTIFICATION_OPTIONS)) {
                TQueryNotification n;
                n.Message = FProps.Get(q, SSPROP_QP_NOTIFICATION_MSGTEXT, Variant(String())).AsString();
                n.Options = FProps.Get(q, SSPROP_QP_NOTIFICATION_OPTIONS, Variant(String())).AsString();
                n.Timeout = static_cast<Cardinal>(FProps.Get(q, SSPROP_QP_NOTIFICATION_TIMEOUT, Variant(0)).AsInt64());
                if (!n.Message.empty() || !n.Options.empty())
                    e->Statement->SetQueryNotification(n);
            }
            {
                std::lock_guard<std::mutex> g(FExecLock);
                FRunning = e;
            }
            if (async) {
                FLast = e;
                FLastMulti = true;
                ComPtr<IUnknown> self(Unknown());
                auto start = std::make_unique<TAsyncStart>(e);
                ComPtr<IUnknown> results = MakeComObject<TMultipleResults, IUnknown>(e, &FAccessors, self, std::move(start));
                HRESULT hr = results->QueryInterface(riid, reinterpret_cast<void**>(ppRowset));
                return FAILED(hr) ? hr : DB_S_ASYNCHRONOUS;
            }
            e->Run();
        } catch (const EBackendError& err) {
            std::lock_guard<std::mutex> g(FExecLock);
            FRunning.reset();
            return ReportBackendError(err, IID_ICommand);
        }
        FLast = e;
        FLastMulti = false;
        if (FOutputStream) {
            e->Started = true;
            return WriteResultsToStream(*e, pcRowsAffected);
        }

        if (multiple) {
            FLastMulti = true;
            ComPtr<IUnknown> self(Unknown());
            ComPtr<IUnknown> results = MakeComObject<TMultipleResults, IUnknown>(e, &FAccessors, self);
            return results->QueryInterface(riid, reinterpret_cast<void**>(ppRowset));
        }
        // One row set (the first result that has rows) or none.
        DBROWCOUNT affected = -1;
        try {
            while (e->Statement->GetColumns().empty()) {
                if (e->Statement->GetRowsAffected() >= 0)
                    affected = (affected < 0 ? 0 : affected) + e->Statement->GetRowsAffected();
                ++e->Generation;
                if (!e->Statement->NextResult() && !e->NextSet()) {
                    // The batch is done: its output values are final now.
                    e->Done = true;
                    e->WriteOutputs();
                    break;
                }
            }
        } catch (const EBackendError& err) {
            e->Drain();
            return ReportBackendError(err, IID_ICommand);
        }
        if (pcRowsAffected)
            *pcRowsAffected = affected;
        ReportMessages(e->Statement->TakeMessages(), IID_ICommand);
        if (e->Done || riid == IID_NULL) {
            e->Drain();
            return S_OK;
        }
        TRowsetOptions o;
        o.DrainOnClose = true;
        o.Creator = ComPtr<IUnknown>(Unknown());
        o.BaseTable = FBaseTable;
        ApplyCursorProperties(FProps, o);
        e->Started = true;
        ComPtr<IUnknown> rs = CreateRowset(e, &FAccessors, std::move(o));
        return rs->QueryInterface(riid, reinterpret_cast<void**>(ppRowset));
    }

    HRESULT GetDBSession(REFIID riid, IUnknown** ppSession) override
    {
        if (!ppSession)
            return E_INVALIDARG;
        *ppSession = nullptr;
        if (!FSessionObject)
            return S_FALSE;
        return FSessionObject->QueryInterface(riid, reinterpret_cast<void**>(ppSession));
    }

    // ICommandText --------------------------------------------------------------
    HRESULT GetCommandText(GUID* pguidDialect, LPOLESTR* ppwszCommand) override
    {
        if (!ppwszCommand)
            return E_INVALIDARG;
        *ppwszCommand = nullptr;
        if (FText.empty()) {
            if (pguidDialect)
                *pguidDialect = DB_NULLGUID;
            return DB_E_NOCOMMAND;
        }
        HRESULT hr = S_OK;
        if (pguidDialect) {
            if (*pguidDialect != DBGUID_DEFAULT && *pguidDialect != FDialect)
                hr = DB_S_DIALECTIGNORED;
            *pguidDialect = FDialect;
        }
        *ppwszCommand = CoTaskStrDup(FText);
        return hr;
    }

    HRESULT SetCommandText(REFGUID rguidDialect, LPCOLESTR pwszCommand) override
    {
        if (rguidDialect != DBGUID_DEFAULT && rguidDialect != DBGUID_SQL)
            return DB_E_DIALECTNOTSUPPORTED;
        if (auto last = FLast.lock(); last && last->RowsetOpen)
            return DB_E_OBJECTOPEN;
        FText = pwszCommand ? String(pwszCommand) : String();
        FTextKeepsKeys = false;
        FSelectRead = false;
        FSelect.reset();
        FMarkers.reset();
        FDialect = rguidDialect;
        FPrepared = false;
        FColumns.reset();
        FDescribed.clear();
        return S_OK;
    }

    // ICommandPrepare ------------------------------------------------------------
    HRESULT Prepare(ULONG) override
    {
        if (FText.empty())
            return DB_E_NOCOMMAND;
        if (auto last = FLast.lock(); last && last->RowsetOpen)
            return DB_E_OBJECTOPEN;
        FPrepared = true;
        return S_OK;
    }
    HRESULT Unprepare() override
    {
        if (auto last = FLast.lock(); last && last->RowsetOpen)
            return DB_E_OBJECTOPEN;
        FPrepared = false;
        FColumns.reset();
        return S_OK;
    }

    // ICommandProperties ----------------------------------------------------------
    HRESULT GetProperties(ULONG c, const DBPROPIDSET ids[], ULONG* pc, DBPROPSET** sets) override
    {
        return FProps.GetProperties(c, ids, pc, sets);
    }
    HRESULT SetProperties(ULONG c, DBPROPSET sets[]) override
    {
        if (auto last = FLast.lock(); last && last->RowsetOpen)
            return DB_E_OBJECTOPEN;
        if (c && !sets)
            return E_INVALIDARG;
        // The stream set holds an interface, which the property table's
        // values cannot; it is kept apart.
        std::vector<DBPROPSET> others;
        ULONG total = 0, failed = 0;
        bool requiredFailed = false;
        for (ULONG i = 0; i < c; ++i) {
            if (sets[i].guidPropertySet != DBPROPSET_STREAM) {
                others.push_back(sets[i]);
                continue;
            }
            if (sets[i].cProperties && !sets[i].rgProperties)
                return E_INVALIDARG;
            for (ULONG k = 0; k < sets[i].cProperties; ++k) {
                DBPROP& p = sets[i].rgProperties[k];
                ++total;
                p.dwStatus = SetStreamProperty(p);
                if (p.dwStatus != DBPROPSTATUS_OK) {
                    ++failed;
                    if (p.dwOptions == DBPROPOPTIONS_OPTIONAL)
                        p.dwStatus = DBPROPSTATUS_NOTSET;
                    else
                        requiredFailed = true;
                }
            }
        }
        if (!others.empty()) {
            HRESULT hr = FProps.SetProperties(static_cast<ULONG>(others.size()), others.data());
            if (FAILED(hr) && total == 0)
                return hr;
            for (const DBPROPSET& set : others)
                for (ULONG k = 0; k < set.cProperties; ++k) {
                    ++total;
                    if (set.rgProperties[k].dwStatus != DBPROPSTATUS_OK) {
                        ++failed;
                        requiredFailed |= set.rgProperties[k].dwStatus != DBPROPSTATUS_NOTSET;
                    }
                }
        }
        if (failed == 0)
            return S_OK;
        return requiredFailed || failed == total ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
    }

    DBPROPSTATUS SetStreamProperty(const DBPROP& p)
    {
        if (p.dwOptions != DBPROPOPTIONS_REQUIRED && p.dwOptions != DBPROPOPTIONS_OPTIONAL)
            return DBPROPSTATUS_BADOPTION;
        if (p.dwPropertyID == DBPROP_OUTPUTSTREAM) {
            if (p.vValue.vt == VT_EMPTY || (p.vValue.vt == VT_UNKNOWN && !p.vValue.punkVal)) {
                FOutputStream.Reset();
                return DBPROPSTATUS_OK;
            }
            if (p.vValue.vt != VT_UNKNOWN)
                return DBPROPSTATUS_BADVALUE;
            ComPtr<ISequentialStream> stream;
            if (FAILED(p.vValue.punkVal->QueryInterface(IID_ISequentialStream, stream.PutVoid())))
                return DBPROPSTATUS_BADVALUE;
            FOutputStream = stream;
            return DBPROPSTATUS_OK;
        }
        if (p.dwPropertyID == DBPROP_OUTPUTENCODING) {
            if (p.vValue.vt == VT_EMPTY) {
                FOutputCodePage = CP_UTF8;
                return DBPROPSTATUS_OK;
            }
            if (p.vValue.vt != VT_BSTR)
                return DBPROPSTATUS_BADVALUE;
            const std::optional<Cardinal> cp = CodePageOfCharset(BStrToString(p.vValue.bstrVal));
            if (!cp)
                return DBPROPSTATUS_BADVALUE;
            FOutputCodePage = *cp;
            return DBPROPSTATUS_OK;
        }
        return DBPROPSTATUS_NOTSUPPORTED;
    }

    // The code page of a character-set name as the web names them.
    static std::optional<Cardinal> CodePageOfCharset(const String& name)
    {
        const String n = LowerCase(Trim(name));
        if (n == u"utf-8" || n == u"utf8")
            return CP_UTF8;
        if (n == u"unicode" || n == u"utf-16" || n == u"utf-16le")
            return CP_UTF16LE;
        if (n == u"ascii" || n == u"us-ascii")
            return CP_ASCII;
        if (n == u"iso-8859-1" || n == u"latin1")
            return CP_LATIN1;
        Integer number = 0;
        for (const char16_t* prefix : {u"windows-", u"cp", u"ibm"})
            if (n.rfind(prefix, 0) == 0 && TryStrToInt(n.substr(std::char_traits<char16_t>::length(prefix)), number) &&
                number > 0 && IsValidCodePage(Cardinal(number)))
                return Cardinal(number);
        return std::nullopt;
    }

    // Every row of every result as text into the output stream, in its
    // encoding: the form in which the server sends XML results (one text
    // column cut into rows) is written back joined.
    HRESULT WriteResultsToStream(TExecution& e, DBROWCOUNT* pcRowsAffected)
    {
        DBROWCOUNT affected = -1;
        String text;
        try {
            do {
                do {
                    const std::vector<TBackendColumn>& columns = e.Statement->GetColumns();
                    if (columns.empty()) {
                        if (e.Statement->GetRowsAffected() >= 0)
                            affected = (affected < 0 ? 0 : affected) + e.Statement->GetRowsAffected();
                        continue;
                    }
                    std::vector<TBackendValue> row;
                    while (e.Statement->Fetch(row))
                        for (std::size_t k = 0; k < row.size(); ++k)
                            text += ValueText(row[k], columns[k]);
                } while (e.Statement->NextResult());
            } while (e.NextSet());
        } catch (const EBackendError& err) {
            e.Drain();
            return ReportBackendError(err, IID_ICommand);
        }
        e.Done = true;
        e.WriteOutputs();
        if (pcRowsAffected)
            *pcRowsAffected = affected;
        std::string bytes;
        if (FOutputCodePage == CP_UTF16LE)
            bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(Char));
        else
            bytes = StringToAnsi(text, FOutputCodePage);
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - at, 0x10000));
            ULONG written = 0;
            HRESULT hr = FOutputStream->Write(bytes.data() + at, chunk, &written);
            if (FAILED(hr))
                return ReportProviderError(hr, u"The output stream refused the result.", IID_ICommand);
            if (written == 0)
                return ReportProviderError(E_FAIL, u"The output stream took no more of the result.",
                                           IID_ICommand);
            at += written;
        }
        return S_OK;
    }

    static String ValueText(const TBackendValue& v, const TBackendColumn& column)
    {
        if (IsNullValue(v))
            return String();
        if (const String* s = std::get_if<String>(&v))
            return *s;
        Char buf[128] = {};
        DBLENGTH length = 0;
        const DBSTATUS st = WriteBoundValue(v, column, DBTYPE_WSTR, buf, sizeof buf, length);
        return st == DBSTATUS_S_OK || st == DBSTATUS_S_TRUNCATED ? String(buf) : String();
    }

    // ICommandWithParameters ---------------------------------------------------------
    HRESULT GetParameterInfo(DB_UPARAMS* pcParams, DBPARAMINFO** prgParamInfo, OLECHAR** ppNamesBuffer) override
    {
        if (!pcParams || !prgParamInfo)
            return E_INVALIDARG;
        *pcParams = 0;
        *prgParamInfo = nullptr;
        if (ppNamesBuffer)
            *ppNamesBuffer = nullptr;
        if (FText.empty())
            return DB_E_NOCOMMAND;
        std::vector<TParamInfo> infos = FDeclared;
        if (infos.empty()) {
            if (!FPrepared)
                return DB_E_NOTPREPARED;
            HRESULT hr = Describe(infos);
            if (hr != S_OK)
                return hr;
        }
        std::size_t chars = 0;
        for (const TParamInfo& p : infos)
            chars += p.Name.size() + 1;
        auto* out = static_cast<DBPARAMINFO*>(CoTaskMemAlloc(sizeof(DBPARAMINFO) * std::max<std::size_t>(infos.size(), 1)));
        OLECHAR* names = ppNamesBuffer ? static_cast<OLECHAR*>(CoTaskMemAlloc(sizeof(OLECHAR) * std::max<std::size_t>(chars, 1)))
                                       : nullptr;
        OLECHAR* w = names;
        for (std::size_t i = 0; i < infos.size(); ++i) {
            const TParamInfo& p = infos[i];
            DBPARAMINFO& o = out[i];
            std::memset(&o, 0, sizeof o);
            o.dwFlags = p.Flags;
            o.iOrdinal = i + 1;
            o.ulParamSize = p.Size;
            o.wType = p.Type;
            o.bPrecision = p.Precision;
            o.bScale = p.Scale;
            if (names && !p.Name.empty()) {
                std::memcpy(w, p.Name.c_str(), (p.Name.size() + 1) * sizeof(OLECHAR));
                o.pwszName = w;
                w += p.Name.size() + 1;
            }
        }
        *pcParams = infos.size();
        *prgParamInfo = out;
        if (ppNamesBuffer)
            *ppNamesBuffer = names;
        return S_OK;
    }

    HRESULT MapParameterNames(DB_UPARAMS cNames, const OLECHAR* rgNames[], DB_LPARAMS rgOrdinals[]) override
    {
        if (cNames && (!rgNames || !rgOrdinals))
            return E_INVALIDARG;
        std::vector<TParamInfo> infos = FDeclared;
        if (infos.empty())
            Describe(infos);
        DB_UPARAMS bad = 0;
        for (DB_UPARAMS i = 0; i < cNames; ++i) {
            rgOrdinals[i] = 0;
            for (std::size_t k = 0; k < infos.size(); ++k)
                if (rgNames[i] && SameText(infos[k].Name, rgNames[i]))
                    rgOrdinals[i] = DB_LPARAMS(k + 1);
            bad += rgOrdinals[i] == 0;
        }
        return bad == 0 ? S_OK : bad == cNames ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
    }

    HRESULT SetParameterInfo(DB_UPARAMS cParams, const DB_UPARAMS rgOrdinals[],
                             const DBPARAMBINDINFO rgInfo[]) override
    {
        if (cParams == 0) {
            FDeclared.clear();
            return S_OK;
        }
        if (!rgOrdinals)
            return E_INVALIDARG;
        bool overridden = false;
        for (DB_UPARAMS i = 0; i < cParams; ++i) {
            if (rgOrdinals[i] == 0)
                return DB_E_BADORDINAL;
            if (FDeclared.size() < rgOrdinals[i])
                FDeclared.resize(rgOrdinals[i]);
            TParamInfo& p = FDeclared[rgOrdinals[i] - 1];
            if (!rgInfo) {
                p = TParamInfo{};
                continue;
            }
            const DBPARAMBINDINFO& b = rgInfo[i];
            p.Name = b.pwszName ? String(b.pwszName) : String();
            p.Flags = b.dwFlags;
            p.Size = b.ulParamSize;
            p.Precision = b.bPrecision;
            p.Scale = b.bScale;
            p.Type = TypeFromName(b.pwszDataSourceType ? String(b.pwszDataSourceType) : String(), overridden);
        }
        return overridden ? DB_S_TYPEINFOOVERRIDDEN : S_OK;
    }

    // A table-valued parameter: the rows of the row set bound to it, or, for
    // a null one, no rows of the type its parameter properties name.
    DBSTATUS ReadTable(const DBBINDING& b, const Byte* base, DBSTATUS status, std::map<std::size_t, TTableValue>& tables)
    {
        TTableValue t;
        auto named = FTableTypes.find(b.iOrdinal);
        if (status == DBSTATUS_S_OK) {
            IUnknown* unk = nullptr;
            std::memcpy(&unk, base + b.obValue, sizeof unk);
            // The consumer hands the row set over with a reference of its
            // own, which is the provider's to release.
            ComPtr<IUnknown> owned = ComPtr<IUnknown>::Attach(unk);
            ComPtr<ITableValueSource> source;
            if (!unk || FAILED(unk->QueryInterface(ITableValueSource::Iid, source.PutVoid())))
                return DBSTATUS_E_CANTCONVERTVALUE;
            t.TypeName = source->GetTypeName();
            t.Columns = source->GetColumns();
            t.Rows = source->GetRows();
            // Only the columns the consumer leaves to their defaults
            // (SSPROP_PARAM_TABLE_DEFAULT_COLUMNS) are not sent, as SQL
            // Server's provider does: an identity or computed column the
            // consumer does not name there goes with its values, which the
            // server refuses.
            for (TBackendColumn& c : t.Columns)
                c.ReadOnly = c.AutoIncrement = false;
            if (auto d = FTableDefaults.find(b.iOrdinal); d != FTableDefaults.end())
                for (unsigned short column : d->second)
                    if (column >= 1 && column <= t.Columns.size())
                        t.Columns[column - 1].ReadOnly = true;
        } else if (status == DBSTATUS_S_ISNULL || status == DBSTATUS_S_DEFAULT) {
            if (named == FTableTypes.end())
                return DBSTATUS_E_UNAVAILABLE;
            t.TypeName = named->second;
            try {
                auto st = FSession->Backend->CreateStatement();
                st->Execute(TableTypeQuery(t.TypeName, FSession->PostgreSQL), nullptr);
                t.Columns = st->GetColumns();
                st->CloseResults();
            } catch (const EBackendError&) {
                return DBSTATUS_E_UNAVAILABLE;
            }
        } else {
            return DBSTATUS_E_BADSTATUS;
        }
        tables[b.iOrdinal - 1] = std::move(t);
        return DBSTATUS_S_OK;
    }

    HRESULT GetParameterProperties(DB_UPARAMS* pcParams, SSPARAMPROPS** prgParamProperties) override
    {
        if (!pcParams || !prgParamProperties)
            return E_INVALIDARG;
        *pcParams = 0;
        *prgParamProperties = nullptr;
        return S_OK;
    }
    HRESULT SetParameterProperties(DB_UPARAMS cParams, SSPARAMPROPS rgParamProperties[]) override
    {
        if (cParams && !rgParamProperties)
            return E_INVALIDARG;
        // Table-valued parameters' type names, for a parameter sent null,
        // and the columns left to their defaults.
        for (DB_UPARAMS i = 0; i < cParams; ++i) {
            const SSPARAMPROPS& pp = rgParamProperties[i];
            String schema, name;
            for (ULONG s = 0; s < pp.cPropertySets; ++s) {
                const DBPROPSET& set = pp.rgPropertySets[s];
                if (set.guidPropertySet != DBPROPSET_SQLSERVERPARAMETER)
                    continue;
                for (ULONG k = 0; k < set.cProperties; ++k) {
                    const DBPROP& p = set.rgProperties[k];
                    if (p.vValue.vt == VT_BSTR && p.dwPropertyID == SSPROP_PARAM_TYPE_TYPENAME)
                        name = BStrToString(p.vValue.bstrVal);
                    else if (p.vValue.vt == VT_BSTR && p.dwPropertyID == SSPROP_PARAM_TYPE_SCHEMANAME)
                        schema = BStrToString(p.vValue.bstrVal);
                    else if (p.dwPropertyID == SSPROP_PARAM_TABLE_DEFAULT_COLUMNS) {
                        if (p.vValue.vt != (VT_ARRAY | VT_UI2) || !p.vValue.parray)
                            return DB_E_ERRORSOCCURRED;
                        const SAFEARRAY* a = p.vValue.parray;
                        const auto* items = static_cast<const unsigned short*>(a->pvData);
                        FTableDefaults[pp.iOrdinal].assign(items, items + a->rgsabound[0].cElements);
                    }
                }
            }
            if (!name.empty())
                FTableTypes[pp.iOrdinal] = schema.empty() ? name : schema + u"." + name;
        }
        return S_OK;
    }

    // IAccessor ------------------------------------------------------------------
    HRESULT AddRefAccessor(HACCESSOR h, DBREFCOUNT* p) override { return FAccessors.AddRef(h, p); }
    HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM n, const DBBINDING b[], DBLENGTH size, HACCESSOR* ph,
                           DBBINDSTATUS st[]) override
    {
        return FAccessors.Create(flags, n, b, size, ph, st, DBORDINAL(-1), false);
    }
    HRESULT GetBindings(HACCESSOR h, DBACCESSORFLAGS* f, DBCOUNTITEM* n, DBBINDING** b) override
    {
        return FAccessors.GetBindings(h, f, n, b);
    }
    HRESULT ReleaseAccessor(HACCESSOR h, DBREFCOUNT* p) override { return FAccessors.Release(h, p); }

    // IColumnsInfo of a prepared command: the columns its row set will
    // have, described by the server without running the statement.
    HRESULT GetColumnInfo(DBORDINAL* pc, DBCOLUMNINFO** pi, OLECHAR** ps) override
    {
        if (!pc || !pi || !ps)
            return E_INVALIDARG;
        *pc = 0;
        *pi = nullptr;
        *ps = nullptr;
        HRESULT hr = DescribeColumns();
        if (FAILED(hr))
            return hr;
        return ColumnInfoOf(*FColumns, DescribedBookmarks(), pc, pi, ps, FColumnsHidden);
    }
    HRESULT MapColumnIDs(DBORDINAL cIds, const DBID rgIds[], DBORDINAL rgColumns[]) override
    {
        HRESULT hr = DescribeColumns();
        if (FAILED(hr))
            return hr;
        return MapColumnIDsOf(*FColumns, cIds, rgIds, rgColumns);
    }

    // IColumnsRowset of a prepared command: what its row set's will give,
    // base names and added key columns included, so that a consumer that
    // describes a prepared statement can write its rows back.
    HRESULT GetAvailableColumns(DBORDINAL* pcOptColumns, DBID** prgOptColumns) override
    {
        return NoOptionalColumns(pcOptColumns, prgOptColumns);
    }
    HRESULT GetColumnsRowset(IUnknown* pUnkOuter, DBORDINAL, const DBID[], REFIID riid, ULONG, DBPROPSET[],
                             IUnknown** ppColRowset) override
    {
        if (ppColRowset)
            *ppColRowset = nullptr;
        HRESULT hr = DescribeColumns();
        if (FAILED(hr))
            return hr;
        return ColumnsRowsetOf(*FColumns, DescribedBookmarks(), FColumnsHidden, pUnkOuter, riid, ppColRowset);
    }

protected:
    void* QueryOther(REFIID riid) override
    {
        if (riid == IID_ICommand)
            return static_cast<ICommand*>(static_cast<ICommandText*>(this));
        if (riid == IID_ICommandWithParameters)
            return static_cast<ICommandWithParameters*>(static_cast<ISSCommandWithParameters*>(this));
        return nullptr;
    }

private:
    static constexpr GUID DB_NULLGUID{};

    // Whether the row set of an execution will have a bookmark column.
    bool DescribedBookmarks() const
    {
        TRowsetOptions o;
        ApplyCursorProperties(FProps, o);
        return o.KeepAll && FProps.Get(DBPROPSET_ROWSET, DBPROP_BOOKMARKS, Variant(false)).AsBoolean();
    }

    // The text's parameter markers, counted once a text: a statement run
    // row after row would otherwise be read through at each execution.
    std::size_t Markers()
    {
        if (!FMarkers)
            FMarkers = CountMarkers(FText);
        return *FMarkers;
    }

    bool UniqueRowsAsked() const
    {
        const Variant unique = FProps.Get(DBPROPSET_ROWSET, DBPROP_UNIQUEROWS);
        return unique.VarType() == varBoolean && unique.AsBoolean() && !FOutputStream;
    }

    HRESULT DescribeColumns()
    {
        if (!FPrepared)
            return DB_E_NOTPREPARED;
        // Described as an execution will run it: with unique rows, the key
        // columns that execution adds are described too.
        const bool unique = UniqueRowsAsked();
        if (FColumns && FColumnsUnique == unique)
            return S_OK;
        try {
            TExecution e;
            e.Session = FSession;
            e.Sql = FText;
            e.UniqueRows = unique;
            PrepareUniqueRows(e);
            std::vector<TBackendColumn> columns = FSession->Backend->CreateStatement()->DescribeResult(e.Sql);
            CompleteResultColumns(e, columns);
            FColumnsHidden = e.HiddenKeys.size() < columns.size() ? e.HiddenKeys.size() : 0;
            FColumns = std::move(columns);
            FColumnsUnique = unique;
        } catch (const EBackendError& e) {
            return ReportBackendError(e, IID_IColumnsInfo);
        }
        return S_OK;
    }

    struct TParamInfo {
        String Name;
        DBPARAMFLAGS Flags = DBPARAMFLAGS_ISINPUT | DBPARAMFLAGS_ISNULLABLE;
        DBLENGTH Size = ~DBLENGTH(0);
        DBTYPE Type = DBTYPE_WSTR;
        BYTE Precision = 0;
        BYTE Scale = 0;
    };

    static DBTYPE TypeFromName(const String& name, bool& overridden)
    {
        static const struct {
            const char16_t* Name;
            DBTYPE Type;
        } names[] = {
            {u"bit", DBTYPE_BOOL},        {u"tinyint", DBTYPE_UI1},        {u"smallint", DBTYPE_I2},
            {u"int", DBTYPE_I4},          {u"bigint", DBTYPE_I8},          {u"real", DBTYPE_R4},
            {u"float", DBTYPE_R8},        {u"money", DBTYPE_CY},           {u"smallmoney", DBTYPE_CY},
            {u"decimal", DBTYPE_NUMERIC}, {u"numeric", DBTYPE_NUMERIC},    {u"char", DBTYPE_STR},
            {u"varchar", DBTYPE_STR},     {u"text", DBTYPE_STR},           {u"nchar", DBTYPE_WSTR},
            {u"nvarchar", DBTYPE_WSTR},   {u"ntext", DBTYPE_WSTR},         {u"xml", DBTYPE_WSTR},
            {u"binary", DBTYPE_BYTES},    {u"varbinary", DBTYPE_BYTES},    {u"image", DBTYPE_BYTES},
            {u"datetime", DBTYPE_DBTIMESTAMP}, {u"smalldatetime", DBTYPE_DBTIMESTAMP},
            {u"datetime2", DBTYPE_DBTIMESTAMP}, {u"date", DBTYPE_DBDATE},  {u"time", DBTYPE_DBTIME2},
            {u"uniqueidentifier", DBTYPE_GUID}, {u"sql_variant", DBTYPE_VARIANT},
        };
        String n = LowerCase(Trim(name));
        if (auto paren = n.find(u'('); paren != String::npos)
            n = Trim(n.substr(0, paren));
        for (const auto& x : names)
            if (n == x.Name)
                return x.Type;
        overridden = true;  // an unknown name: the provider keeps its own idea
        return DBTYPE_WSTR;
    }

    // Parameter descriptions of a call escape, from the procedure's
    // parameter schema.
    HRESULT Describe(std::vector<TParamInfo>& infos)
    {
        TCallEscape call;
        if (!ParseCallEscape(FText, call))
            return DB_E_PARAMUNAVAILABLE;
        std::vector<VARIANT> r(3);
        for (VARIANT& v : r)
            VariantInit(&v);
        // "db.schema.name": the last part is the name.
        std::vector<String> parts;
        String cur;
        for (Char c : call.Procedure) {
            if (c == u'.') {
                parts.push_back(cur);
                cur.clear();
            } else if (c != u'[' && c != u']' && c != u'"') {
                cur += c;
            }
        }
        parts.push_back(cur);
        r[2].vt = VT_BSTR;
        r[2].bstrVal = SysAllocString(StringView(parts.back()));
        if (parts.size() >= 2 && !parts[parts.size() - 2].empty()) {
            r[1].vt = VT_BSTR;
            r[1].bstrVal = SysAllocString(StringView(parts[parts.size() - 2]));
        }
        if (parts.size() >= 3 && !parts[0].empty()) {
            r[0].vt = VT_BSTR;
            r[0].bstrVal = SysAllocString(StringView(parts[0]));
        }
        ComPtr<IUnknown> rowset;
        HRESULT hr = SchemaRowset(*FSession, DBSCHEMA_PROCEDURE_PARAMETERS, 3, r.data(), rowset);
        for (VARIANT& v : r)
            VariantClear(&v);
        if (FAILED(hr))
            return hr;
        // Read the rows through the row set's own interfaces.
        ComPtr<IRowset> rs = rowset.As<IRowset>();
        ComPtr<IAccessor> acc = rowset.As<IAccessor>();
        struct TRowBuf {
            DBSTATUS NameStatus;
            DBLENGTH NameLength;
            OLECHAR Name[130];
            DBSTATUS TypeStatus;
            WORD ParamType;
            DBSTATUS DataStatus;
            WORD DataType;
            DBSTATUS SizeStatus;
            Int64 Size;
        };
        DBBINDING b[4] = {};
        b[0] = {4, offsetof(TRowBuf, Name), offsetof(TRowBuf, NameLength), offsetof(TRowBuf, NameStatus), nullptr,
                nullptr, nullptr, DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS, 0, 0, sizeof(TRowBuf::Name), 0,
                DBTYPE_WSTR, 0, 0};
        b[1] = {6, offsetof(TRowBuf, ParamType), 0, offsetof(TRowBuf, TypeStatus), nullptr, nullptr, nullptr,
                DBPART_VALUE | DBPART_STATUS, 0, 0, 2, 0, DBTYPE_UI2, 0, 0};
        b[2] = {10, offsetof(TRowBuf, DataType), 0, offsetof(TRowBuf, DataStatus), nullptr, nullptr, nullptr,
                DBPART_VALUE | DBPART_STATUS, 0, 0, 2, 0, DBTYPE_UI2, 0, 0};
        b[3] = {11, offsetof(TRowBuf, Size), 0, offsetof(TRowBuf, SizeStatus), nullptr, nullptr, nullptr,
                DBPART_VALUE | DBPART_STATUS, 0, 0, 8, 0, DBTYPE_I8, 0, 0};
        HACCESSOR h = 0;
        if (FAILED(acc->CreateAccessor(DBACCESSOR_ROWDATA, 4, b, sizeof(TRowBuf), &h, nullptr)))
            return DB_E_PARAMUNAVAILABLE;
        for (;;) {
            HROW row = 0;
            HROW* prow = &row;
            DBCOUNTITEM got = 0;
            rs->GetNextRows(DB_NULL_HCHAPTER, 0, 1, &got, &prow);
            if (got == 0)
                break;
            TRowBuf buf{};
            rs->GetData(row, h, &buf);
            rs->ReleaseRows(1, &row, nullptr, nullptr, nullptr);
            TParamInfo p;
            p.Name = buf.NameStatus == DBSTATUS_S_OK ? String(buf.Name) : String();
            const WORD kind = buf.TypeStatus == DBSTATUS_S_OK ? buf.ParamType : WORD(DBPARAMTYPE_INPUT);
            const DBPARAMFLAGS io = kind == DBPARAMTYPE_INPUT         ? DBPARAMFLAGS(DBPARAMFLAGS_ISINPUT)
                                  : kind == DBPARAMTYPE_INPUTOUTPUT ? DBPARAMFLAGS(DBPARAMFLAGS_ISINPUT | DBPARAMFLAGS_ISOUTPUT)
                                                                    : DBPARAMFLAGS(DBPARAMFLAGS_ISOUTPUT);
            p.Flags = DBPARAMFLAGS_ISNULLABLE | io;
            p.Type = buf.DataStatus == DBSTATUS_S_OK ? buf.DataType : DBTYPE(DBTYPE_WSTR);
            p.Size = buf.SizeStatus == DBSTATUS_S_OK && buf.Size > 0 ? DBLENGTH(buf.Size) : ~DBLENGTH(0);
            if (kind == DBPARAMTYPE_RETURNVALUE && !call.ReturnValue)
                continue;  // no marker stands for it
            infos.push_back(p);
        }
        acc->ReleaseAccessor(h, nullptr);
        return infos.empty() && Markers() > 0 ? DB_E_PARAMUNAVAILABLE : S_OK;
    }

    // The consumer's parameter buffer into backend parameters.
    HRESULT BindParameters(DBPARAMS* pParams, TExecution& e)
    {
        const std::size_t markers = Markers();
        if (!pParams || markers == 0) {
            if (markers > 0)
                return ReportProviderError(DB_E_PARAMNOTOPTIONAL, u"No value given for one or more required parameters.",
                                           IID_ICommand);
            return S_OK;
        }
        if (pParams->cParamSets == 0)
            return E_INVALIDARG;
        const TAccessor* a = FAccessors.Find(pParams->hAccessor);
        if (!a)
            return DB_E_BADACCESSORHANDLE;
        if (!(a->Flags & DBACCESSOR_PARAMETERDATA))
            return DB_E_BADACCESSORTYPE;
        // Several sets lie one accessor row size apart; each runs the
        // statement once, in order.
        if (pParams->cParamSets > 1 && a->RowSize == 0)
            return ReportProviderError(E_INVALIDARG, u"Several parameter sets need the accessor's row size.",
                                       IID_ICommand);
        e.ParamBindings = a->Bindings;
        for (DB_UPARAMS k = 0; k < pParams->cParamSets; ++k) {
            void* data = static_cast<Byte*>(pParams->pData) + k * a->RowSize;
            std::vector<TBackendParam> params;
            std::map<std::size_t, TTableValue> tables;
            HRESULT hr = BindSet(*a, markers, data, params, tables);
            if (FAILED(hr))
                return hr;
            if (k == 0) {
                e.Params = std::move(params);
                e.Tables = std::move(tables);
                e.ParamData = data;
            } else {
                e.MoreSets.push_back({std::move(params), std::move(tables), data});
            }
        }
        return S_OK;
    }

    // One parameter set of the consumer's buffer.
    HRESULT BindSet(const TAccessor& accessor, std::size_t markers, void* data, std::vector<TBackendParam>& params,
                    std::map<std::size_t, TTableValue>& tables)
    {
        const TAccessor* a = &accessor;
        params.resize(markers);
        std::vector<bool> bound(markers, false);
        const Byte* base = static_cast<const Byte*>(data);
        std::size_t failed = 0;
        for (const DBBINDING& b : a->Bindings) {
            if (b.iOrdinal == 0 || b.iOrdinal > markers)
                return DB_E_BADORDINAL;
            TBackendParam& p = params[b.iOrdinal - 1];
            bound[b.iOrdinal - 1] = true;
            const bool in = b.eParamIO & DBPARAMIO_INPUT;
            const bool out = b.eParamIO & DBPARAMIO_OUTPUT;
            p.Direction = in && out ? TParamDirection::InputOutput : out ? TParamDirection::Output : TParamDirection::Input;
            DBTYPE declared = b.wType & ~DBTYPE_BYREF;
            if (b.iOrdinal <= FDeclared.size()) {
                const TParamInfo& d = FDeclared[b.iOrdinal - 1];
                declared = d.Type;
                p.Precision = d.Precision;
                p.Scale = d.Scale;
                if (d.Size != ~DBLENGTH(0) && d.Size < 0x7FFFFFFF)
                    p.Size = static_cast<Cardinal>(d.Size);
            }
            if (declared == DBTYPE_IUNKNOWN)
                declared = DBTYPE_WSTR;
            p.Type = BackendTypeOf(declared);
            if (p.Type == TBackendType::Numeric && p.Precision == 0 && (b.wType & ~DBTYPE_BYREF) == DBTYPE_NUMERIC)
                p.Precision = b.bPrecision, p.Scale = b.bScale;
            if (out && p.Size == 0 && (b.wType & ~DBTYPE_BYREF) != DBTYPE_IUNKNOWN && b.cbMaxLen > 0 &&
                (p.Type == TBackendType::String || p.Type == TBackendType::WString || p.Type == TBackendType::Bytes))
                p.Size = static_cast<Cardinal>(p.Type == TBackendType::WString ? b.cbMaxLen / 2 : b.cbMaxLen);
            if (!in)
                continue;
            DBSTATUS status = DBSTATUS_S_OK;
            DBLENGTH length = 0;
            if (b.dwPart & DBPART_STATUS)
                std::memcpy(&status, base + b.obStatus, sizeof status);
            if (b.dwPart & DBPART_LENGTH)
                std::memcpy(&length, base + b.obLength, sizeof length);
            else if ((b.wType & ~DBTYPE_BYREF) == DBTYPE_BYTES)
                length = b.cbMaxLen;
            if (!(b.dwPart & DBPART_VALUE) && status == DBSTATUS_S_OK)
                status = DBSTATUS_S_ISNULL;
            DBSTATUS r = (b.wType & ~DBTYPE_BYREF) == DBTYPE_TABLE
                             ? ReadTable(b, base, status, tables)
                             : ReadBoundValue(b.wType, base + b.obValue, length, status, p.Type, p.Value);
            p.Default = status == DBSTATUS_S_DEFAULT && !out;
            if (r != DBSTATUS_S_OK) {
                ++failed;
                if (b.dwPart & DBPART_STATUS)
                    std::memcpy(const_cast<Byte*>(base) + b.obStatus, &r, sizeof r);
            }
        }
        for (std::size_t i = 0; i < markers; ++i)
            if (!bound[i])
                return ReportProviderError(DB_E_PARAMNOTOPTIONAL, u"No value given for one or more required parameters.",
                                           IID_ICommand);
        if (failed)
            return DB_E_ERRORSOCCURRED;
        return S_OK;
    }

    std::shared_ptr<TSessionState> FSession;
    ComPtr<IUnknown> FSessionObject;  // a command keeps its session alive
    TPropertyBag FProps;
    std::optional<std::size_t> FMarkers;
    String FBaseTable;
    TAccessorTable FAccessors;
    String FText;
    bool FTextKeepsKeys = false;                 // FText holds no word that may change a key
    bool FSelectRead = false;                    // FText read as a simple query:
    std::shared_ptr<const TSimpleSelect> FSelect;  // what it is, if it is one
    GUID FDialect = DBGUID_DEFAULT;
    bool FPrepared = false;
    std::optional<std::vector<TBackendColumn>> FColumns;  // described while prepared
    std::size_t FColumnsHidden = 0;  // the key columns unique rows add, at their end
    bool FColumnsUnique = false;     // whether they were described with unique rows
    std::vector<TParamInfo> FDeclared;
    std::map<DBORDINAL, String> FTableTypes;  // table-valued parameters' types by ordinal
    std::map<DBORDINAL, std::vector<unsigned short>> FTableDefaults;  // their columns left to defaults
    std::vector<TParamInfo> FDescribed;
    std::weak_ptr<TExecution> FLast;
    bool FLastMulti = false;
    // Where results go instead of row sets (DBPROPSET_STREAM), and how.
    ComPtr<ISequentialStream> FOutputStream;
    Cardinal FOutputCodePage = CP_UTF8;
    std::mutex FExecLock;
    std::shared_ptr<TExecution> FRunning;
};

}  // namespace

ComPtr<IUnknown> CreateCommand(std::shared_ptr<TSessionState> session, IUnknown* sessionObject, String baseTable)
{
    return MakeComObject<TCommand>(std::move(session), sessionObject, std::move(baseTable));
}

}  // namespace OleDbProvider
