// A connection in the PostgreSQL dialect over another connection (see
// CreatePgDialectConnection in PgDialect.h).
#include "oledb/PgDialect.h"

#include "oledb/Provider.h"
#include <map>
#include <unordered_map>

#include "rtl/StrUtils.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

[[noreturn]] void Remap(const TPgDialect& dialect, const EBackendError& e)
{
    std::vector<TBackendDiag> diags = e.GetDiags();
    for (TBackendDiag& d : diags)
        dialect.MapDiag(d);
    throw EBackendError(e.GetFailure(), std::move(diags));
}

// A statement text as it goes to the server: the call escape it was, if
// any, and its rewritten form.
struct TServerText {
    bool IsCall = false;
    TCallEscape Call;
    TPgDialect::TRewritten Rewritten;
};

// What a connection knows about the functions it has called, and the
// server form of the texts it runs again and again.
struct TFunctionCache {
    std::map<String, bool> ReturnValueFirst;
    // Only texts with parameters are kept: those are the ones run again
    // with other values, where a text without them (a lock table's name,
    // a literal) is mostly run once. Bounded, so that a program that
    // builds many different texts does not grow it for ever.
    std::unordered_map<String, TServerText> Texts;
    static constexpr std::size_t MaxTexts = 256;
    // Results described in SQL Server's terms, by the description the
    // driver kept for a prepared text (held here, so that its address
    // stays its own): the same description is not mapped again for every
    // execution. Bounded like Texts.
    std::vector<std::pair<std::shared_ptr<const std::vector<TBackendColumn>>,
                          std::shared_ptr<const std::vector<TBackendColumn>>>>
        Mapped;
    static constexpr std::size_t MaxMapped = 32;
};

// A procedure call as PostgreSQL's driver runs it. PostgreSQL has
// functions, not procedures with a return status; a function whose first
// parameter is "OUT return_value" stands for such a procedure, and
// "{? = CALL f (?, ?)}" passes the return value as that first argument.
// The overload suffix ";n" has no meaning there and goes.
String PgCallText(StringView sql, const TCallEscape& call, bool returnValueFirst)
{
    std::vector<TSqlToken> t = LexSql(sql);
    String out;
    bool droppedReturn = false, sawName = false, inserted = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const TSqlToken& k = t[i];
        if (returnValueFirst && call.ReturnValue && !droppedReturn && k.Kind == TSqlToken::Marker) {
            // "? =" before CALL
            std::size_t j = i + 1;
            while (j < t.size() && t[j].Kind == TSqlToken::Space)
                ++j;
            i = j;  // skip the "="
            droppedReturn = true;
            continue;
        }
        if (k.Kind == TSqlToken::Word && SameText(k.Text, u"CALL"))
            sawName = true;
        if (sawName && k.Kind == TSqlToken::Punct && k.Text == u";" && i + 1 < t.size() &&
            t[i + 1].Kind == TSqlToken::Number) {
            ++i;  // the overload number
            continue;
        }
        if (droppedReturn && !inserted && sawName && k.Kind == TSqlToken::Punct && k.Text == u"(") {
            out += u"(?";
            if (call.Arguments > 0)
                out += u", ";
            inserted = true;
            continue;
        }
        if (droppedReturn && !inserted && sawName && k.Kind == TSqlToken::Punct && k.Text == u"}") {
            out += u" (?)";
            inserted = true;
        }
        out += k.Text;
    }
    return out;
}

class TPgStatement final : public IBackendStatement {
public:
    TPgStatement(std::unique_ptr<IBackendStatement> inner, const TPgDialect& dialect, const String& database,
                 IBackendConnection& connection, TFunctionCache& cache, bool& failed)
        : FInner(std::move(inner)), FDialect(dialect), FDatabase(database), FConnection(connection), FCache(cache),
          FFailed(failed)
    {
    }

    void SetQueryTimeout(Cardinal seconds) override { FInner->SetQueryTimeout(seconds); }

    // PostgreSQL's LISTEN/NOTIFY tells of events a program raises itself,
    // not of changes to a query's result: nothing stands in for a
    // subscription, so asking for one fails rather than never firing.
    void SetQueryNotification(const TQueryNotification&) override
    {
        throw EBackendError(TBackendFailure::General,
                            {TBackendDiag{u"HYC00", 0, u"Query notifications are not available on PostgreSQL."}});
    }

    void Execute(const String& input, std::vector<TBackendParam>* params) override
    {
        Guarded([&] { ExecuteMapped(input, params); });
    }

    std::vector<TBackendColumn> DescribeResult(const String& input) override
    {
        return Guarded([&] { return DescribeMapped(input); });
    }

    void Catalog(TCatalogQuery query, const TCatalogArgs& args) override
    {
        Guarded([&] { CatalogMapped(query, args); });
    }

    const std::vector<TBackendColumn>& GetColumns() override
    {
        const std::shared_ptr<const std::vector<TBackendColumn>>& columns = CurrentColumns();
        return columns ? *columns : FNone;
    }
    std::shared_ptr<const std::vector<TBackendColumn>> SharedColumns() override { return CurrentColumns(); }
    Int64 GetRowsAffected() override { return FDone ? -1 : FInner->GetRowsAffected(); }

    bool Fetch(std::vector<TBackendValue>& row) override
    {
        return Guarded([&] { return FetchMapped(row); });
    }

    bool NextResult() override
    {
        return Guarded([&] { return NextResultMapped(); });
    }

    std::vector<TBackendDiag> TakeMessages() override
    {
        std::vector<TBackendDiag> m = FInner->TakeMessages();
        for (TBackendDiag& d : m)
            FDialect.MapDiag(d);
        return m;
    }

    void CloseResults() override
    {
        FInner->CloseResults();
        FDone = true;
    }

    void Cancel() override { FInner->Cancel(); }

private:
    // Any failure of a statement may have failed the transaction it ran
    // in: the connection then checks before it commits (PgEndTransaction).
    template <typename F>
    auto Guarded(F&& f) -> decltype(f())
    {
        try {
            return f();
        } catch (...) {
            FFailed = true;
            throw;
        }
    }

    // PostgreSQL has no EXEC: a procedure's EXEC runs as the call escape
    // of the same call, as a stored procedure component's call does.
    static String CallOfExec(const String& input)
    {
        String escape;
        switch (ExecAsCallEscape(input, escape)) {
        case TExecForm::Call:
            return escape;
        case TExecForm::NotCarried:
            throw EBackendError(TBackendFailure::General, {TBackendDiag{u"42000", 0, ExecNotCarriedMessage}});
        case TExecForm::NotExec:
            break;
        }
        return input;
    }

    // The server form of a text: rewritten once and kept when the text has
    // parameters (see TFunctionCache).
    const TServerText& ServerText(const String& input, bool keep)
    {
        if (keep) {
            auto it = FCache.Texts.find(input);
            if (it != FCache.Texts.end())
                return it->second;
        }
        TServerText t;
        String sql = CallOfExec(input);
        if (ParseCallEscape(sql, t.Call)) {
            t.IsCall = true;
            sql = PgCallText(sql, t.Call, t.Call.ReturnValue && ReturnValueFirst(t.Call.Procedure));
        }
        t.Rewritten = FDialect.Rewrite(sql);
        if (!keep) {
            FOnce = std::move(t);
            return FOnce;
        }
        if (FCache.Texts.size() >= TFunctionCache::MaxTexts)
            FCache.Texts.clear();
        return FCache.Texts.emplace(input, std::move(t)).first->second;
    }

    void ExecuteMapped(const String& input, std::vector<TBackendParam>* params)
    {
        ++FResultsSeen;
        FHideCallRows = false;
        const TServerText& text = ServerText(input, params != nullptr && !params->empty());
        // The driver hands output values back as the call's one row as
        // well; SQL Server gives them only as parameters.
        if (text.IsCall && params)
            for (const TBackendParam& p : *params)
                FHideCallRows |= p.Direction != TParamDirection::Input;
        const TPgDialect::TRewritten& r = text.Rewritten;
        FOuter = params;
        FInnerParams.clear();
        FInnerToOuter.clear();
        FRowOutputs = r.RowOutputMarkers;
        // Without outputs taken from rows, the inner statement runs on the
        // caller's parameters themselves and writes their outputs there as
        // its last result passes, where Finish would have copied them: a
        // copy of every value would be made for nothing.
        std::vector<TBackendParam>* inner = params;
        if (params && !FRowOutputs.empty()) {
            inner = &FInnerParams;
            // A new statement runs each execution: sized once, not grown.
            FInnerParams.reserve(params->size());
            FInnerToOuter.reserve(params->size());
            for (std::size_t i = 0; i < params->size(); ++i) {
                if (std::find(FRowOutputs.begin(), FRowOutputs.end(), i) != FRowOutputs.end())
                    continue;
                FInnerParams.push_back((*params)[i]);
                FInnerToOuter.push_back(i);
            }
        }
        FFirstRowOutput = r.StatementCount >= FRowOutputs.size() ? r.StatementCount - FRowOutputs.size() : 0;
        FResult = 0;
        FDone = false;
        try {
            FInner->Execute(r.Sql, inner);
            SkipRowOutputs();
        } catch (const EBackendError& e) {
            Remap(FDialect, e);
        }
    }

    std::vector<TBackendColumn> DescribeMapped(const String& input)
    {
        String sql = CallOfExec(input);
        TCallEscape call;
        if (ParseCallEscape(sql, call))
            sql = PgCallText(sql, call, call.ReturnValue && ReturnValueFirst(call.Procedure));
        FOuter = nullptr;
        FRowOutputs.clear();
        FDone = false;
        ++FResultsSeen;
        try {
            std::vector<TBackendColumn> columns = FInner->DescribeResult(FDialect.Rewrite(sql).Sql);
            for (TBackendColumn& c : columns)
                AsSqlServerOrigin(c);
            return columns;
        } catch (const EBackendError& e) {
            Remap(FDialect, e);
        }
    }

    void CatalogMapped(TCatalogQuery query, const TCatalogArgs& args)
    {
        ++FResultsSeen;
        FOuter = nullptr;
        FRowOutputs.clear();
        FDone = false;
        TCatalogArgs folded = args;
        // Names are stored folded; a database is a schema, and dbo is the
        // current database's.
        auto fold = [](std::optional<String>& s) {
            if (s)
                s = PgFoldName(*s);
        };
        if (folded.Catalog && !folded.Catalog->empty() && (!folded.Schema || SameText(*folded.Schema, u"dbo")))
            folded.Schema = folded.Catalog;
        else if ((!folded.Schema || SameText(*folded.Schema, u"dbo")) && !FDatabase.empty())
            folded.Schema = FDatabase;
        folded.Catalog.reset();
        fold(folded.Schema);
        fold(folded.Name);
        fold(folded.Column);
        try {
            FInner->Catalog(query, folded);
        } catch (const EBackendError& e) {
            Remap(FDialect, e);
        }
    }

    bool FetchMapped(std::vector<TBackendValue>& row)
    {
        if (FDone)
            return false;
        try {
            return FInner->Fetch(row);
        } catch (const EBackendError& e) {
            Remap(FDialect, e);
        }
    }

    bool NextResultMapped()
    {
        if (FDone)
            return false;
        ++FResultsSeen;
        try {
            ++FResult;
            if (!Advance())
                return false;
            return SkipRowOutputs();
        } catch (const EBackendError& e) {
            Remap(FDialect, e);
        }
    }

    // Where a column comes from, as SQL Server would say it. The driver
    // names PostgreSQL's database as the catalog and the schema as the
    // schema; here the schema is the database, so it is the catalog too.
    // A consumer that leaves out the catalog of the current database and
    // qualifies the rest (catalog.schema.table) then names the right
    // table; the schema stays, as the provider's own row writer qualifies
    // tables by it.
    static void AsSqlServerOrigin(TBackendColumn& c) { c.BaseCatalog = c.BaseSchema; }

    // The current result's columns, mapped once per result: callers keep
    // the reference while they read the result's rows.
    const std::shared_ptr<const std::vector<TBackendColumn>>& CurrentColumns()
    {
        if (FDone) {
            FColumns.reset();
            FColumnsOf = SIZE_MAX;
            return FColumns;
        }
        if (FColumnsOf == FResultsSeen)
            return FColumns;
        FColumnsOf = FResultsSeen;
        std::shared_ptr<const std::vector<TBackendColumn>> inner = FInner->SharedColumns();
        if (!inner) {
            FColumns.reset();
            return FColumns;
        }
        auto& kept = FCache.Mapped;
        const auto it = std::find_if(kept.begin(), kept.end(), [&inner](const auto& k) { return k.first == inner; });
        if (it != kept.end()) {
            FColumns = it->second;
            return FColumns;
        }
        auto mapped = std::make_shared<std::vector<TBackendColumn>>(*inner);
        for (TBackendColumn& c : *mapped)
            AsSqlServerOrigin(c);
        FColumns = std::move(mapped);
        // Only a description the driver keeps comes back; one made for
        // this execution alone (held only by the statement) is not kept.
        if (inner.use_count() > 2) {
            if (kept.size() >= TFunctionCache::MaxMapped)
                kept.erase(kept.begin());
            kept.emplace_back(std::move(inner), FColumns);
        }
        return FColumns;
    }

    // The inner statement's next result; at the end, outputs are copied.
    bool Advance()
    {
        if (FInner->NextResult())
            return true;
        Finish();
        return false;
    }

    bool ReturnValueFirst(const String& procedure)
    {
        String name = procedure;
        if (auto dot = name.rfind(u'.'); dot != String::npos)
            name = name.substr(dot + 1);
        if (!name.empty() && (name.front() == u'[' || name.front() == u'"'))
            name = name.substr(1, name.size() - 2);
        name = PgFoldName(name);
        auto it = FCache.ReturnValueFirst.find(name);
        if (it != FCache.ReturnValueFirst.end())
            return it->second;
        String literal;
        for (Char c : name) {
            literal += c;
            if (c == u'\'')
                literal += c;
        }
        bool yes = false;
        auto s = FConnection.CreateStatement();
        s->Execute(u"SELECT count(*) FROM pg_proc WHERE proname = '" + literal +
                       u"' AND proargmodes[1] = 'o' AND lower(proargnames[1]) = 'return_value'",
                   nullptr);
        std::vector<TBackendValue> row;
        if (s->Fetch(row) && !row.empty() && std::holds_alternative<Int64>(row[0]))
            yes = std::get<Int64>(row[0]) > 0;
        s->CloseResults();
        FCache.ReturnValueFirst[name] = yes;
        return yes;
    }

    // Results that answer "SET ? = expr" go into their parameters, and the
    // row a call gives beside its output parameters is not shown.
    bool SkipRowOutputs()
    {
        // The driver has written the call's outputs when it ran it: the
        // row that repeats them is passed over unread, the move to the
        // next result dropping it.
        while (FHideCallRows && !FInner->GetColumns().empty()) {
            ++FResult;
            if (!Advance())
                return false;
        }
        while (!FRowOutputs.empty() && FResult >= FFirstRowOutput && FResult - FFirstRowOutput < FRowOutputs.size()) {
            std::vector<TBackendValue> row;
            TBackendValue value;
            if (!FInner->GetColumns().empty() && FInner->Fetch(row) && !row.empty())
                value = row[0];
            if (FOuter && FRowOutputs[FResult - FFirstRowOutput] < FOuter->size())
                (*FOuter)[FRowOutputs[FResult - FFirstRowOutput]].Value = value;
            ++FResult;
            if (!Advance())
                return false;
        }
        return true;
    }

    void Finish()
    {
        FDone = true;
        if (!FOuter)
            return;
        for (std::size_t i = 0; i < FInnerParams.size(); ++i)
            if (FInnerParams[i].Direction != TParamDirection::Input)
                (*FOuter)[FInnerToOuter[i]].Value = FInnerParams[i].Value;
    }

    std::unique_ptr<IBackendStatement> FInner;
    const TPgDialect& FDialect;
    const String& FDatabase;
    IBackendConnection& FConnection;
    TFunctionCache& FCache;
    bool& FFailed;
    // The server form of the last text that was not kept.
    TServerText FOnce;
    bool FHideCallRows = false;
    std::vector<TBackendParam>* FOuter = nullptr;
    // The parameters the inner statement runs on when some of the
    // caller's are row outputs, and where each came from (none otherwise).
    std::vector<TBackendParam> FInnerParams;
    std::vector<std::size_t> FInnerToOuter;
    std::vector<std::size_t> FRowOutputs;
    std::size_t FFirstRowOutput = 0;
    std::size_t FResult = 0;
    bool FDone = true;
    const std::vector<TBackendColumn> FNone;
    // Counts the results this statement has moved to; FColumns holds the
    // mapped columns of result FColumnsOf.
    std::size_t FResultsSeen = 0;
    std::size_t FColumnsOf = SIZE_MAX;
    std::shared_ptr<const std::vector<TBackendColumn>> FColumns;
};

class TPgConnection final : public IBackendConnection {
public:
    TPgConnection(std::unique_ptr<IBackendConnection> inner, String database)
        : FInner(std::move(inner)), FDatabase(std::move(database))
    {
    }

    void Connect(const String& connectionString, Cardinal loginTimeoutSeconds) override
    {
        // Statement-level rollback (a failed statement leaves the
        // transaction usable, as on SQL Server) and real Booleans, unless
        // the connection string says otherwise.
        String cs = connectionString;
        if (!cs.empty() && cs.back() != u';')
            cs += u';';
        if (LowerCase(cs).find(u"protocol=") == String::npos)
            cs += u"Protocol=7.4-2;";
        if (LowerCase(cs).find(u"boolsaschar=") == String::npos)
            cs += u"BoolsAsChar=0;";
        // The server forms kept so far follow the database of the last
        // session, which names may refer to.
        FCache.Texts.clear();
        try {
            FInner->Connect(cs, loginTimeoutSeconds);
            // Only a help in reading names: a driver that cannot say is no
            // reason to refuse the connection.
            try {
                FDialect.SetServerDatabase(FInner->GetInfo(TBackendInfo::CurrentCatalog));
            } catch (const EBackendError&) {
                FDialect.SetServerDatabase(String());
            }
            for (const String& sql : FDialect.SessionSetup(FDatabase)) {
                auto s = FInner->CreateStatement();
                try {
                    s->Execute(sql, nullptr);
                } catch (const EBackendError& e) {
                    // Two sessions creating the shared schema at once: the
                    // loser's duplicate is harmless.
                    if (e.GetDiags().empty() || (e.GetDiags()[0].SqlState != u"23505" &&
                                                 e.GetDiags()[0].SqlState != u"42P06"))
                        throw;
                }
            }
        } catch (const EBackendError& e) {
            FInner->Disconnect();
            Remap(FDialect, e);
        }
    }
    void Disconnect() override { FInner->Disconnect(); }
    bool IsConnected() const override { return FInner->IsConnected(); }
    TServerKind GetServerKind() const override { return FInner->GetServerKind(); }
    String GetInfo(TBackendInfo what) override
    {
        if (what == TBackendInfo::CurrentCatalog && !FDatabase.empty())
            return FDatabase;
        return FInner->GetInfo(what);
    }
    void SetCurrentCatalog(const String& database) override
    {
        auto s = FInner->CreateStatement();
        try {
            s->Execute(FDialect.SetCurrentDatabase(database), nullptr);
        } catch (const EBackendError& e) {
            FStatementFailed = true;
            Remap(FDialect, e);
        }
        FDatabase = database;
    }
    std::unique_ptr<IBackendStatement> CreateStatement() override
    {
        return std::make_unique<TPgStatement>(FInner->CreateStatement(), FDialect, FDatabase, *FInner, FCache,
                                              FStatementFailed);
    }
    void SetAutoCommit(bool on) override { FInner->SetAutoCommit(on); }
    bool GetAutoCommit() const override { return FInner->GetAutoCommit(); }
    void EndTransaction(bool commit) override
    {
        // Whatever the outcome, the next transaction starts clean.
        const bool mayHaveFailed = std::exchange(FStatementFailed, false);
        try {
            PgEndTransaction(*FInner, commit, mayHaveFailed);
        } catch (const EBackendError& e) {
            Remap(FDialect, e);
        }
    }

private:
    std::unique_ptr<IBackendConnection> FInner;
    String FDatabase;
    TPgDialect FDialect;
    TFunctionCache FCache;
    // A statement of this connection failed since the last transaction
    // ended: only then can the transaction be one the server has failed.
    bool FStatementFailed = false;
};

}  // namespace

std::unique_ptr<IBackendConnection> CreatePgDialectConnection(std::unique_ptr<IBackendConnection> inner,
                                                              String currentDatabase)
{
    return std::make_unique<TPgConnection>(std::move(inner), std::move(currentDatabase));
}
