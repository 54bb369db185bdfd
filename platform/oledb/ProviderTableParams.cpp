// Table-valued parameters, emulated on the client: the drivers under this
// provider bind only scalar parameters, so a table parameter's rows are
// written into the statement text as more scalar markers.
//
// On SQL Server the rows fill a table variable of the parameter's type,
// declared ahead of the statement, and the marker becomes that variable; a
// call escape becomes an EXEC of the procedure, since a declaration cannot
// stand in front of an escape. On PostgreSQL a table type is a composite
// type: a marker after FROM or JOIN becomes a VALUES list of the rows, and
// anywhere else (a function's argument) an array of the composite type.
//
// The same rewriting writes SQL Server's DEFAULT for an input the consumer
// left to the procedure's default, which the driver cannot bind.
#include "oledb/ProviderInternal.h"

#include "oledb/PgDialect.h"
#include "rtl/StrUtils.h"

#include <algorithm>

namespace OleDbProvider {

namespace {


TBackendParam ValueParam(const TBackendColumn& c, const TBackendValue& v)
{
    TBackendParam p;
    p.Type = c.Type == TBackendType::Unknown ? TBackendType::WString : c.Type;
    p.Size = c.Size;
    p.Precision = c.Precision;
    p.Scale = c.Scale;
    p.Value = v;
    return p;
}

bool Writable(const TBackendColumn& c) { return !c.ReadOnly && !c.AutoIncrement; }

class TExpander {
public:
    TExpander(const std::vector<TBackendParam>& params, const std::map<std::size_t, TTableValue>& tables)
        : FParams(params), FTables(tables)
    {
        FOut.At.assign(params.size(), std::size_t(-1));
    }

    TExpandedStatement SqlServer(const String& sql)
    {
        FDefaultKeyword = true;
        String prologue;
        for (const auto& [marker, table] : FTables) {
            const String var = VariableOf(marker);
            prologue += u"DECLARE " + var + u" " + table.TypeName + u"; ";
            if (table.Rows.empty())
                continue;
            String names;
            for (const TBackendColumn& c : table.Columns)
                if (Writable(c))
                    names += (names.empty() ? u"" : u", ") + Bracketed(c.Name);
            prologue += u"INSERT INTO " + var + u" (" + names + u") VALUES ";
            for (std::size_t r = 0; r < table.Rows.size(); ++r) {
                prologue += r ? u", (" : u"(";
                bool first = true;
                for (std::size_t k = 0; k < table.Columns.size(); ++k) {
                    if (!Writable(table.Columns[k]))
                        continue;
                    prologue += first ? u"?" : u", ?";
                    first = false;
                    FOut.Params.push_back(ValueParam(table.Columns[k], table.Rows[r][k]));
                }
                prologue += u")";
            }
            prologue += u"; ";
        }
        TCallEscape call;
        const std::vector<TSqlToken> tokens = LexSql(sql);
        String body;
        if (ParseCallEscape(sql, call)) {
            // {? = CALL name (a, b)} as EXEC ? = name a, b
            body = u"EXEC ";
            std::size_t i = 0, marker = 0;
            if (call.ReturnValue) {
                body += Marker(marker++, false) + u" = ";
            }
            body += call.Procedure + (call.Overload.empty() ? u"" : u";" + call.Overload);
            while (i < tokens.size() && !(tokens[i].Kind == TSqlToken::Word && SameText(tokens[i].Text, u"CALL")))
                ++i;
            while (i < tokens.size() && !(tokens[i].Kind == TSqlToken::Punct && tokens[i].Text == u"("))
                ++i;
            int depth = 0;
            String args;
            for (; i < tokens.size(); ++i) {
                const TSqlToken& t = tokens[i];
                if (t.Kind == TSqlToken::Punct && t.Text == u"(" && depth++ == 0)
                    continue;
                if (t.Kind == TSqlToken::Punct && t.Text == u")" && --depth == 0)
                    break;
                args += t.Kind == TSqlToken::Marker ? Marker(marker++, true) : t.Text;
            }
            if (!Trim(args).empty())
                body += u" " + Trim(args);
        } else {
            std::size_t marker = 0;
            for (const TSqlToken& t : tokens)
                body += t.Kind == TSqlToken::Marker ? Marker(marker++, false) : t.Text;
        }
        FOut.Sql = prologue + body;
        return std::move(FOut);
    }

    TExpandedStatement PostgreSQL(const String& sql)
    {
        std::size_t marker = 0;
        String previous;  // the last word before the marker
        for (const TSqlToken& t : LexSql(sql)) {
            if (t.Kind != TSqlToken::Marker) {
                FOut.Sql += t.Text;
                if (t.Kind != TSqlToken::Space && t.Kind != TSqlToken::Comment)
                    previous = t.Kind == TSqlToken::Word ? t.Text : String();
                continue;
            }
            auto table = FTables.find(marker);
            if (table == FTables.end())
                FOut.Sql += Marker(marker, false);
            else if (SameText(previous, u"FROM") || SameText(previous, u"JOIN"))
                FOut.Sql += ValuesList(marker, table->second);
            else
                FOut.Sql += RowArray(table->second);
            ++marker;
            previous.clear();
        }
        return std::move(FOut);
    }

private:
    static String VariableOf(std::size_t marker) { return u"@tvp" + IntToStr(Integer(marker + 1)); }

    // A scalar marker, or the table parameter that stands at that place.
    String Marker(std::size_t marker, bool inExec)
    {
        if (FTables.count(marker))
            return VariableOf(marker);
        if (marker < FParams.size() && FParams[marker].Default && FDefaultKeyword)
            return u"DEFAULT";
        if (marker < FParams.size()) {
            FOut.At[marker] = FOut.Params.size();
            FOut.Params.push_back(FParams[marker]);
            if (inExec && FParams[marker].Direction != TParamDirection::Input)
                return u"? OUTPUT";
        }
        return u"?";
    }

    String ValuesList(std::size_t marker, const TTableValue& table)
    {
        const String alias = u"tvp" + IntToStr(Integer(marker + 1));
        String names;
        for (const TBackendColumn& c : table.Columns)
            names += (names.empty() ? u"" : u", ") + Bracketed(c.Name);
        if (table.Rows.empty()) {
            String nulls;
            for (std::size_t k = 0; k < table.Columns.size(); ++k)
                nulls += k ? u", NULL" : u"NULL";
            return u"(SELECT * FROM (VALUES (" + nulls + u")) AS " + alias + u" (" + names + u") WHERE 1 = 0) AS " +
                   alias;
        }
        String r = u"(VALUES ";
        for (std::size_t i = 0; i < table.Rows.size(); ++i) {
            r += i ? u", (" : u"(";
            for (std::size_t k = 0; k < table.Columns.size(); ++k) {
                r += k ? u", ?" : u"?";
                FOut.Params.push_back(ValueParam(table.Columns[k], table.Rows[i][k]));
            }
            r += u")";
        }
        return r + u") AS " + alias + u" (" + names + u")";
    }

    // Written without brackets, which SQL Server's texts use for names.
    String RowArray(const TTableValue& table)
    {
        if (table.Rows.empty())
            return u"CAST('{}' AS " + table.TypeName + u" ARRAY)";
        String r = u"ARRAY(VALUES ";
        for (std::size_t i = 0; i < table.Rows.size(); ++i) {
            r += i ? u", (CAST(ROW(" : u"(CAST(ROW(";
            for (std::size_t k = 0; k < table.Columns.size(); ++k) {
                r += k ? u", ?" : u"?";
                FOut.Params.push_back(ValueParam(table.Columns[k], table.Rows[i][k]));
            }
            r += u") AS " + table.TypeName + u"))";
        }
        return r + u")";
    }

    const std::vector<TBackendParam>& FParams;
    const std::map<std::size_t, TTableValue>& FTables;
    TExpandedStatement FOut;
    // Inputs left to their default are written as DEFAULT (SQL Server).
    bool FDefaultKeyword = false;
};

}  // namespace

TExpandedStatement ExpandTableParams(const String& sql, const std::vector<TBackendParam>& params,
                                     const std::map<std::size_t, TTableValue>& tables, bool postgreSQL)
{
    TExpander x(params, tables);
    return postgreSQL ? x.PostgreSQL(sql) : x.SqlServer(sql);
}

String TableTypeQuery(const String& typeName, bool postgreSQL)
{
    // A query whose (empty) result has the type's columns.
    return postgreSQL ? u"SELECT (CAST(NULL AS " + typeName + u")).* WHERE 1 = 0"
                      : u"DECLARE @t " + typeName + u"; SELECT * FROM @t";
}

// ---------------------------------------------------------------------------
void TExecution::Run()
{
    // Defaults are written into SQL Server's text, since FreeTDS refuses a
    // parameter bound as default; PostgreSQL's calls have no DEFAULT
    // argument, and there the parameter goes as NULL.
    const bool defaults = !Session->PostgreSQL &&
                          std::any_of(Params.begin(), Params.end(), [](const TBackendParam& p) { return p.Default; });
    if (Tables.empty() && !defaults) {
        Sent.clear();
        SentAt.clear();
        Statement->Execute(Sql, Params.empty() ? nullptr : &Params);
        return;
    }
    TExpandedStatement x = ExpandTableParams(Sql, Params, Tables, Session->PostgreSQL);
    Sent = std::move(x.Params);
    SentAt = std::move(x.At);
    Statement->Execute(x.Sql, Sent.empty() ? nullptr : &Sent);
}

}  // namespace OleDbProvider
