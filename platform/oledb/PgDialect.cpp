// The PostgreSQL dialect adapter (see PgDialect.h for the list of rewrites).
//
// The rewriter works on tokens, never on raw text, so literals, comments
// and quoted names pass through untouched whatever they contain. A batch is
// cut into statements at top-level semicolons and before a "SET ? =" that
// follows another statement (SQL Server needs no separator there). Each
// statement is first matched against the whole-statement forms (session
// settings, savepoints, lock tables); what is left goes through the
// token rules, which keep a stack of parenthesised scopes so that TOP and
// locking hints can add their LIMIT and FOR UPDATE at the end of the SELECT
// they belong to.
#include "oledb/PgDialect.h"

#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

struct TPgDialect::TLockColumnsMemo {
    // A program makes its lock tables alike: a few forms are enough.
    static constexpr std::size_t MaxForms = 16;
    std::mutex Lock;
    String ServerDatabase;
    std::unordered_map<String, String> Escaped;  // column list -> its rewrite, escaped as a literal
};

namespace {

bool IsAsciiLetter(Char c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsDigit(Char c) { return c >= u'0' && c <= u'9'; }
bool IsBlank(Char c) { return c <= 32; }
bool IsWordStart(Char c) { return IsAsciiLetter(c) || c == u'_' || c == u'@' || c == u'#' || c == u'$' || c >= 0x80; }
bool IsWordChar(Char c) { return IsWordStart(c) || IsDigit(c); }

// The name a quoted or bracketed token stands for.
String Unquote(const TSqlToken& t)
{
    String s;
    if (t.Kind == TSqlToken::Bracketed || t.Kind == TSqlToken::Quoted) {
        const Char close = t.Kind == TSqlToken::Bracketed ? u']' : u'"';
        std::size_t end = t.Text.size() - (t.Unterminated ? 0 : 1);
        for (std::size_t i = 1; i < end; ++i) {
            s += t.Text[i];
            if (t.Text[i] == close && i + 1 < end && t.Text[i + 1] == close)
                ++i;
        }
        return s;
    }
    return t.Text;
}

// FNV-1a over the UTF-8 bytes: stable across processes and sessions.
std::uint64_t StableHash(StringView s)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char b : StringToUTF8(s)) {
        h ^= b;
        h *= 1099511628211ULL;
    }
    return h;
}

bool IsKeyword(const TSqlToken* t, StringView word)
{
    return t && t->Kind == TSqlToken::Word && SameText(t->Text, word);
}

// Table hints; the value says what row lock a SELECT takes for it.
enum THintLock { hlNone = 0, hlShare = 1, hlUpdate = 2 };
std::optional<THintLock> HintLock(const TSqlToken& t)
{
    static const struct {
        const char16_t* Name;
        THintLock Lock;
    } hints[] = {
        {u"NOLOCK", hlNone},          {u"READUNCOMMITTED", hlNone}, {u"READCOMMITTED", hlNone},
        {u"READCOMMITTEDLOCK", hlNone}, {u"REPEATABLEREAD", hlNone}, {u"SERIALIZABLE", hlNone},
        {u"ROWLOCK", hlNone},         {u"PAGLOCK", hlNone},         {u"READPAST", hlNone},
        {u"NOWAIT", hlNone},          {u"HOLDLOCK", hlShare},       {u"TABLOCK", hlShare},
        {u"UPDLOCK", hlUpdate},       {u"XLOCK", hlUpdate},         {u"TABLOCKX", hlUpdate},
    };
    if (t.Kind != TSqlToken::Word)
        return std::nullopt;
    for (const auto& h : hints)
        if (SameText(t.Text, h.Name))
            return h.Lock;
    return std::nullopt;
}

class TRewriter {
public:
    TRewriter(std::vector<TSqlToken> tokens, StringView serverDatabase, TPgDialect::TLockColumnsMemo* lockColumns)
        : T(std::move(tokens)), ServerDatabase(serverDatabase), LockColumns(lockColumns)
    {
    }

    TPgDialect::TRewritten Run()
    {
        std::size_t start = 0;
        DropOldTranCountPrefix(start);
        // Split into statements and rewrite each.
        std::size_t b = start;
        int depth = 0;
        for (std::size_t i = start; i < T.size(); ++i) {
            const TSqlToken& t = T[i];
            if (t.Kind == TSqlToken::Punct && t.Text == u"(")
                ++depth;
            else if (t.Kind == TSqlToken::Punct && t.Text == u")")
                depth = depth > 0 ? depth - 1 : 0;
            else if (depth == 0 && t.Kind == TSqlToken::Punct && t.Text == u";") {
                Statement(b, i);
                Out += u";";
                b = i + 1;
            } else if (depth == 0 && IsSetMarkerAssignment(i) && HasSignificant(b, i)) {
                Statement(b, i);
                Out += u";";
                b = i;
            }
        }
        Statement(b, T.size());
        return {std::move(Out), std::move(RowOutputs), Statements};
    }

private:
    // --- token access ---------------------------------------------------
    bool Significant(std::size_t i) const
    {
        return i < T.size() && T[i].Kind != TSqlToken::Space && T[i].Kind != TSqlToken::Comment;
    }
    std::size_t NextSig(std::size_t i, std::size_t e) const
    {
        while (i < e && !Significant(i))
            ++i;
        return i;
    }
    const TSqlToken* SigAt(std::size_t i, std::size_t e) const
    {
        i = NextSig(i, e);
        return i < e ? &T[i] : nullptr;
    }
    bool HasSignificant(std::size_t b, std::size_t e) const { return NextSig(b, e) < e; }
    bool IsPunct(std::size_t i, StringView p) const
    {
        return i < T.size() && T[i].Kind == TSqlToken::Punct && T[i].Text == p;
    }
    bool IsNamePart(std::size_t i) const
    {
        return i < T.size() &&
               (T[i].Kind == TSqlToken::Word || T[i].Kind == TSqlToken::Bracketed || T[i].Kind == TSqlToken::Quoted);
    }
    // "SET ? =" at i.
    bool IsSetMarkerAssignment(std::size_t i) const
    {
        if (!IsKeyword(&T[i], u"SET"))
            return false;
        std::size_t m = NextSig(i + 1, T.size());
        if (m >= T.size() || T[m].Kind != TSqlToken::Marker)
            return false;
        std::size_t eq = NextSig(m + 1, T.size());
        return IsPunct(eq, u"=");
    }

    // "IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1;" opens a
    // savepoint on old servers; here it is noise.
    void DropOldTranCountPrefix(std::size_t& start)
    {
        static const char16_t* const pattern[] = {u"IF", u"(", u"@@TRANCOUNT", u"=", u"0", u")", u"SELECT", u"1",
                                                  u"FROM", u"SYSOBJECTS", u"WHERE", u"0", u"=", u"1", u";"};
        std::size_t i = 0;
        for (const char16_t* p : pattern) {
            i = NextSig(i, T.size());
            if (i >= T.size() || !SameText(T[i].Text, p))
                return;
            ++i;
        }
        start = i;
    }

    // --- names -------------------------------------------------------------
    struct TName {
        std::vector<String> Parts;  // "" for an omitted part (db..t)
        std::size_t End;            // first token after the name
    };

    // A dotted name starting at i (a name part).
    TName ReadName(std::size_t i, std::size_t e) const
    {
        TName n;
        n.Parts.push_back(Unquote(T[i]));
        std::size_t j = i + 1;
        while (j < e && IsPunct(j, u".")) {
            if (j + 1 < e && IsNamePart(j + 1)) {
                n.Parts.push_back(Unquote(T[j + 1]));
                j += 2;
            } else if (j + 1 < e && IsPunct(j + 1, u".") && j + 2 < e && IsNamePart(j + 2)) {
                n.Parts.push_back(String());
                ++j;
            } else {
                break;  // "t.*" or a stray dot: the dot is not part of the name
            }
        }
        n.End = j;
        return n;
    }

    static bool IsGlobalTemp(const TName& n) { return n.Parts.back().rfind(u"##", 0) == 0; }

    // The PostgreSQL form of a dotted name.
    String MapName(const TName& n) const
    {
        const auto& p = n.Parts;
        if (IsGlobalTemp(n))
            return u"tempdb." + PgQuoteName(p.back());
        // PostgreSQL's own three-part form, database.schema.table, as a
        // consumer builds it from the server's column metadata: the schema
        // is the table's. With dbo (or nothing) in the middle the first
        // part is a database of this system, which is a schema here.
        if (p.size() == 3 && !ServerDatabase.empty() && SameText(p[0], ServerDatabase) && !p[1].empty() &&
            !SameText(p[1], u"dbo"))
            return PgQuoteName(p[1]) + u"." + PgQuoteName(p[2]);
        if (p.size() == 3)
            return PgQuoteName(p[0]) + u"." + PgQuoteName(p[2]);
        if (p.size() == 2 && (p[0].empty() || SameText(p[0], u"dbo")))
            return PgQuoteName(p[1]);
        String s;
        for (std::size_t i = 0; i < p.size(); ++i)
            s += (i ? u"." : u"") + PgQuoteName(p[i]);
        return s;
    }

    static bool NeedsQuoting(const String& bare)
    {
        // A word of ASCII only has as many bytes of UTF-8 as characters;
        // any other character makes it quoted anyway.
        if (bare.size() > 63)
            return true;
        for (Char c : bare)
            if (c >= 0x80)
                return true;  // PostgreSQL folds ASCII letters only
        return false;
    }

    // --- scopes ------------------------------------------------------------
    struct TScope {
        bool IsSelect = false;
        bool AfterFrom = false;
        bool Blocking = false;  // GROUP, DISTINCT, UNION...: no row locks
        String Limit;
        int Lock = hlNone;
    };

    void CloseScope(const TScope& s)
    {
        if (!s.Limit.empty())
            Out += u" LIMIT " + s.Limit;
        if (s.IsSelect && !s.Blocking && s.Lock == hlUpdate)
            Out += u" FOR UPDATE";
        else if (s.IsSelect && !s.Blocking && s.Lock == hlShare)
            Out += u" FOR SHARE";
    }

    // "( hint, hint )" at i; returns the token after ")" and the strongest lock.
    std::optional<std::pair<std::size_t, int>> HintList(std::size_t i, std::size_t e) const
    {
        if (!IsPunct(i, u"("))
            return std::nullopt;
        int lock = hlNone;
        std::size_t j = i + 1;
        for (;;) {
            j = NextSig(j, e);
            if (j >= e)
                return std::nullopt;
            auto h = HintLock(T[j]);
            if (!h)
                return std::nullopt;
            lock = std::max<int>(lock, *h);
            j = NextSig(j + 1, e);
            if (IsPunct(j, u")"))
                return std::make_pair(j + 1, lock);
            if (!IsPunct(j, u","))
                return std::nullopt;
            ++j;
        }
    }

    // --- statements ----------------------------------------------------------
    void Statement(std::size_t b, std::size_t e)
    {
        std::size_t f = NextSig(b, e);
        if (f >= e) {
            Emit(b, e);
            return;
        }
        Emit(b, f);  // leading blanks and comments
        ++Statements;
        if (SpecialForm(f, e))
            return;
        General(f, e);
    }

    void Emit(std::size_t b, std::size_t e)
    {
        for (std::size_t i = b; i < e; ++i)
            Out += T[i].Text;
    }

    // The words of a statement's significant tokens, up to max.
    std::vector<std::size_t> SigIndexes(std::size_t b, std::size_t e, std::size_t max) const
    {
        std::vector<std::size_t> r;
        for (std::size_t i = NextSig(b, e); i < e && r.size() < max; i = NextSig(i + 1, e))
            r.push_back(i);
        return r;
    }

    bool SpecialForm(std::size_t f, std::size_t e)
    {
        auto s = SigIndexes(f, e, 6);
        auto word = [&](std::size_t k, StringView w) { return k < s.size() && IsKeyword(&T[s[k]], w); };
        auto count = s.size();
        auto restEmpty = [&](std::size_t k) { return k >= count || NextSig(s[k - 1] + 1, e) >= e; };

        if (word(0, u"SET") && word(1, u"QUOTED_IDENTIFIER") && (word(2, u"ON") || word(2, u"OFF")) && restEmpty(3)) {
            // PostgreSQL always reads double quotes as names; the setting is
            // kept only so that it can be read back.
            Out += u"SET kvx.quoted_identifier = '" + LowerCase(T[s[2]].Text) + u"'";
            return true;
        }
        if (word(0, u"SET") && word(1, u"LOCK_TIMEOUT") && count >= 3) {
            bool negative = IsPunct(s[2], u"-");
            std::size_t n = negative ? 3 : 2;
            if (n < count && T[s[n]].Kind == TSqlToken::Number && restEmpty(n + 1)) {
                Int64 ms = 0;
                if (TryStrToInt64(T[s[n]].Text, ms)) {
                    if (negative)
                        ms = 0;  // -1: wait for ever
                    else if (ms == 0)
                        ms = 1;  // 0: give up at once
                    Out += u"SET lock_timeout = " + IntToStr(ms);
                    return true;
                }
            }
        }
        if (word(0, u"SET") && count >= 3 && T[s[1]].Kind == TSqlToken::Marker && IsPunct(s[2], u"=")) {
            RowOutputs.push_back(MarkerIndexBefore(s[1]));
            Out += u"SELECT";
            General(s[2] + 1, e);
            return true;
        }
        const bool tran = word(1, u"TRAN") || word(1, u"TRANSACTION");
        if (word(0, u"SAVE") && tran && count == 3 && IsNamePart(s[2])) {
            Out += u"SAVEPOINT " + PgQuoteName(Unquote(T[s[2]]));
            return true;
        }
        if (word(0, u"ROLLBACK") && tran && count == 3 && IsNamePart(s[2])) {
            Out += u"ROLLBACK TO SAVEPOINT " + PgQuoteName(Unquote(T[s[2]]));
            return true;
        }
        if ((word(0, u"ROLLBACK") || word(0, u"COMMIT") || word(0, u"BEGIN")) && tran && count == 2) {
            Out += UpperCase(T[s[0]].Text);
            return true;
        }
        if (word(0, u"DELETE") && DeleteOutputForm(f, e))
            return true;
        if ((word(0, u"CREATE") || word(0, u"DROP")) && word(1, u"TABLE") && count >= 3 && IsNamePart(s[2])) {
            TName n = ReadName(s[2], e);
            if (IsGlobalTemp(n)) {
                GlobalTempTable(word(0, u"CREATE"), n, f, e);
                return true;
            }
        }
        return false;
    }

    // "DELETE [FROM] t OUTPUT DELETED.* [WHERE ...]": PostgreSQL names the
    // deleted rows after the statement, as RETURNING *. Only the whole-row
    // form is taken; an OUTPUT of chosen columns or INTO a table passes
    // through and fails there, as any statement outside the list does.
    bool DeleteOutputForm(std::size_t f, std::size_t e)
    {
        std::size_t output = e;
        int depth = 0;
        for (std::size_t i = NextSig(f + 1, e); i < e; i = NextSig(i + 1, e)) {
            if (IsPunct(i, u"("))
                ++depth;
            else if (IsPunct(i, u")"))
                depth = depth > 0 ? depth - 1 : 0;
            else if (depth == 0 && IsKeyword(&T[i], u"OUTPUT")) {
                output = i;
                break;
            }
        }
        if (output == e)
            return false;
        const std::size_t deleted = NextSig(output + 1, e);
        const std::size_t dot = NextSig(deleted + 1, e);
        const std::size_t star = NextSig(dot + 1, e);
        if (deleted >= e || !IsKeyword(&T[deleted], u"DELETED") || !IsPunct(dot, u".") || !IsPunct(star, u"*"))
            return false;
        const std::size_t rest = NextSig(star + 1, e);
        if (rest < e && !IsKeyword(&T[rest], u"WHERE"))
            return false;
        GeneralFrom(f, output, false, nullptr);
        if (rest < e)
            GeneralFrom(rest, e, false, nullptr);
        // On a line of its own: a line comment at the end must not take it.
        Out += u"\nRETURNING *";
        return true;
    }

    std::size_t MarkerIndexBefore(std::size_t i) const
    {
        std::size_t n = 0;
        for (std::size_t k = 0; k < i; ++k)
            if (T[k].Kind == TSqlToken::Marker)
                ++n;
        return n;
    }

    // A lock table: created under a session advisory lock on its name, so
    // that a live holder refuses others and a dead one's table is replaced.
    // The work is done by the session's two lock procedures (SessionSetup):
    // compiled once per session, where an anonymous block would be compiled
    // again for every lock.
    void GlobalTempTable(bool create, const TName& n, std::size_t f, std::size_t e)
    {
        const String table = MapName(n);
        const std::uint64_t key = StableHash(u"tempdb." + PgFoldName(n.Parts.back()));
        // The advisory lock's key as a bigint, and as the two halves that
        // pg_locks shows it by.
        const String keyArgs = IntToStr(static_cast<Int64>(key)) + u", " + UIntToStr(key >> 32) + u", " +
                               UIntToStr(key & 0xFFFFFFFFu);
        if (create) {
            const String message =
                u"There is already an object named '" + n.Parts.back() + u"' in the database.";
            const String statement = EscapedCreate(n, f, e);
            Out += u"CALL pg_temp.kvx_lock_create('" + EscapeLiteral(table) + u"', " + keyArgs + u", '" +
                   statement + u"', '" + EscapeLiteral(message) + u"')";
        } else {
            Out += u"CALL pg_temp.kvx_lock_drop('" + EscapeLiteral(table) + u"', " + keyArgs + u")";
        }
    }

    // The CREATE of a lock table through the token rules, escaped as a
    // literal. What follows the name is rewritten alike whatever the name
    // (a name part, never a keyword, that starts no hint list), so its
    // rewrite is kept by its text (TLockColumnsMemo).
    String EscapedCreate(const TName& n, std::size_t f, std::size_t e)
    {
        const std::size_t mark = Out.size();
        if (LockColumns == nullptr || HintList(NextSig(n.End, e), e)) {
            General(f, e);
            String statement = EscapeLiteral(Out.substr(mark));
            Out.resize(mark);
            return statement;
        }
        General(f, n.End);
        String statement = EscapeLiteral(Out.substr(mark));
        Out.resize(mark);
        String columns;
        for (std::size_t i = n.End; i < e; ++i)
            columns += T[i].Text;
        {
            std::lock_guard<std::mutex> g(LockColumns->Lock);
            if (LockColumns->ServerDatabase != ServerDatabase) {
                LockColumns->Escaped.clear();
                LockColumns->ServerDatabase = String(ServerDatabase);
            }
            if (auto it = LockColumns->Escaped.find(columns); it != LockColumns->Escaped.end())
                return statement + it->second;
        }
        GeneralFrom(n.End, e, true, &T[n.End - 1]);
        String escaped = EscapeLiteral(Out.substr(mark));
        Out.resize(mark);
        statement += escaped;
        std::lock_guard<std::mutex> g(LockColumns->Lock);
        if (LockColumns->ServerDatabase == ServerDatabase) {
            if (LockColumns->Escaped.size() >= TPgDialect::TLockColumnsMemo::MaxForms)
                LockColumns->Escaped.clear();
            LockColumns->Escaped.emplace(std::move(columns), std::move(escaped));
        }
        return statement;
    }

    static String EscapeLiteral(const String& s)
    {
        String r;
        r.reserve(s.size() + 8);
        for (Char c : s) {
            r += c;
            if (c == u'\'')
                r += c;
        }
        return r;
    }

    // The token rules over [b, e).
    void General(std::size_t b, std::size_t e) { GeneralFrom(b, e, IsKeyword(SigAt(b, e), u"CREATE"), nullptr); }

    // The token rules over [b, e) of a statement that began before b: in
    // a CREATE or not, prevSig the significant token before b (at depth 0).
    void GeneralFrom(std::size_t b, std::size_t e, bool createTable, const TSqlToken* prevSig)
    {
        std::vector<TScope> scopes(1);
        std::size_t i = b;
        while (i < e) {
            const TSqlToken& t = T[i];
            if (!Significant(i)) {
                Out += t.Text;
                ++i;
                continue;
            }
            TScope& scope = scopes.back();
            const TSqlToken* next = SigAt(i + 1, e);

            if (t.Kind == TSqlToken::Punct && t.Text == u"(") {
                TScope s;
                s.AfterFrom = IsKeyword(prevSig, u"FROM") || IsKeyword(prevSig, u"JOIN");
                scopes.push_back(s);
                Out += t.Text;
            } else if (t.Kind == TSqlToken::Punct && t.Text == u")") {
                if (scopes.size() > 1) {
                    TScope closed = scopes.back();
                    scopes.pop_back();
                    CloseScope(closed);
                    Out += t.Text;
                    const TSqlToken* after = next;
                    if (closed.AfterFrom && closed.IsSelect &&
                        (!after || (after->Kind == TSqlToken::Punct && (after->Text == u")" || after->Text == u";"))))
                        Out += u" q";  // a derived table must have an alias here
                } else {
                    Out += t.Text;
                }
            } else if (t.Kind == TSqlToken::Word && SameText(t.Text, u"SELECT")) {
                scope.IsSelect = true;
                Out += t.Text;
            } else if (t.Kind == TSqlToken::Word &&
                       (SameText(t.Text, u"GROUP") || SameText(t.Text, u"DISTINCT") || SameText(t.Text, u"UNION") ||
                        SameText(t.Text, u"HAVING") || SameText(t.Text, u"INTERSECT") ||
                        SameText(t.Text, u"EXCEPT"))) {
                scope.Blocking = true;
                Out += t.Text;
            } else if (IsKeyword(&t, u"TOP") && scope.IsSelect &&
                       (IsKeyword(prevSig, u"SELECT") || IsKeyword(prevSig, u"DISTINCT") ||
                        IsKeyword(prevSig, u"ALL")) &&
                       TopCount(i + 1, e)) {
                auto [limit, after] = *TopCount(i + 1, e);
                scope.Limit = limit;
                i = after;
                // Keep one blank between SELECT and what follows.
                while (i < e && T[i].Kind == TSqlToken::Space)
                    ++i;
                prevSig = &t;
                continue;
            } else if (IsKeyword(&t, u"WITH") && HintList(NextSig(i + 1, e), e)) {
                auto [after, lock] = *HintList(NextSig(i + 1, e), e);
                scope.Lock = std::max(scope.Lock, lock);
                i = after;
                continue;
            } else if (t.Kind == TSqlToken::Word && SameText(t.Text, u"@@SPID")) {
                Out += u"pg_backend_pid()";
            } else if (t.Kind == TSqlToken::Word && SameText(t.Text, u"@@IDENTITY")) {
                Out += u"pg_temp.kvx_last_identity()";
            } else if (IsKeyword(&t, u"SCOPE_IDENTITY") && EmptyCall(i + 1, e)) {
                Out += u"pg_temp.kvx_last_identity()";
                i = *EmptyCall(i + 1, e);
                prevSig = &t;
                continue;
            } else if (IsKeyword(&t, u"SERVERPROPERTY") && EditionCall(i + 1, e)) {
                Out += u"'PostgreSQL'";
                i = *EditionCall(i + 1, e);
                prevSig = &t;
                continue;
            } else if (t.Kind == TSqlToken::Word && SameText(t.Text, u"DATETIME") &&
                       (IsKeyword(prevSig, u"AS") ||
                        (createTable && scopes.size() == 2 && prevSig && IsNamePart(IndexOf(prevSig)) &&
                         !IsPunct(NextSig(i + 1, e), u".")))) {
                Out += u"timestamp";
            } else if (IsNamePart(i)) {
                // Most names are one plain word (a column, a keyword): those
                // are not split into parts, which cost an allocation each.
                bool plainWord = t.Kind == TSqlToken::Word;
                std::size_t end = i + 1;
                if (!plainWord || (end < e && IsPunct(end, u"."))) {
                    TName n = ReadName(i, e);
                    plainWord = plainWord && n.Parts.size() == 1;  // "t.*"
                    if (!plainWord)
                        Out += MapName(n);
                    end = n.End;
                }
                if (plainWord)
                    Out += NeedsQuoting(t.Text) ? PgQuoteName(t.Text) : t.Text;
                i = end;
                prevSig = &T[i - 1];
                // The old hint form: "FROM ConnectLib (readuncommitted)".
                std::size_t h = NextSig(i, e);
                if (h < e && !plainWordIsKeyword(t, plainWord)) {
                    if (auto hl = HintList(h, e)) {
                        scopes.back().Lock = std::max(scopes.back().Lock, hl->second);
                        i = hl->first;
                    }
                }
                continue;
            } else {
                Out += t.Text;
            }
            prevSig = &t;
            ++i;
        }
        while (scopes.size() > 1) {  // unbalanced: close what is open
            scopes.pop_back();
        }
        CloseScope(scopes.back());
    }

    // Words after which "(" opens something other than a hint list.
    static bool plainWordIsKeyword(const TSqlToken& t, bool plainWord)
    {
        if (!plainWord)
            return false;
        static const char16_t* const words[] = {u"IN", u"VALUES", u"EXISTS", u"AS", u"ON", u"WHERE", u"AND",
                                                u"OR", u"NOT", u"SELECT", u"FROM", u"JOIN", u"INTO", u"SET"};
        for (const char16_t* w : words)
            if (SameText(t.Text, w))
                return true;
        return false;
    }

    std::size_t IndexOf(const TSqlToken* p) const { return static_cast<std::size_t>(p - T.data()); }

    // "n" or "(n)" after TOP: the count and the token after it.
    std::optional<std::pair<String, std::size_t>> TopCount(std::size_t i, std::size_t e) const
    {
        std::size_t j = NextSig(i, e);
        auto integer = [&](std::size_t k) {
            return k < e && T[k].Kind == TSqlToken::Number &&
                   T[k].Text.find_first_not_of(u"0123456789") == String::npos;
        };
        if (integer(j)) {
            std::size_t after = NextSig(j + 1, e);
            if (IsKeyword(after < e ? &T[after] : nullptr, u"PERCENT") ||
                (IsKeyword(after < e ? &T[after] : nullptr, u"WITH") &&
                 IsKeyword(SigAt(after + 1, e), u"TIES")))
                return std::nullopt;
            return std::make_pair(T[j].Text, j + 1);
        }
        if (IsPunct(j, u"(")) {
            std::size_t n = NextSig(j + 1, e);
            std::size_t c = NextSig(n + 1, e);
            if (integer(n) && IsPunct(c, u")")) {
                std::size_t after = NextSig(c + 1, e);
                if (IsKeyword(after < e ? &T[after] : nullptr, u"PERCENT"))
                    return std::nullopt;
                return std::make_pair(T[n].Text, c + 1);
            }
        }
        return std::nullopt;
    }

    std::optional<std::size_t> EmptyCall(std::size_t i, std::size_t e) const
    {
        std::size_t o = NextSig(i, e);
        std::size_t c = NextSig(o + 1, e);
        if (IsPunct(o, u"(") && IsPunct(c, u")"))
            return c + 1;
        return std::nullopt;
    }

    std::optional<std::size_t> EditionCall(std::size_t i, std::size_t e) const
    {
        std::size_t o = NextSig(i, e);
        std::size_t a = NextSig(o + 1, e);
        std::size_t c = NextSig(a + 1, e);
        if (IsPunct(o, u"(") && a < e && T[a].Kind == TSqlToken::Literal && SameText(T[a].Text, u"'EDITION'") &&
            IsPunct(c, u")"))
            return c + 1;
        return std::nullopt;
    }

    std::vector<TSqlToken> T;
    // The PostgreSQL database the session is on; empty when unknown.
    StringView ServerDatabase;
    TPgDialect::TLockColumnsMemo* LockColumns;
    String Out;
    std::vector<std::size_t> RowOutputs;
    std::size_t Statements = 0;
};

}  // namespace

TSqlSpan LexSqlSpan(StringView s, std::size_t from)
{
    assert(from < s.size());
    std::size_t i = from;
    const std::size_t n = s.size();
    const Char c = s[i];
    if (IsBlank(c)) {
        while (i < n && IsBlank(s[i]))
            ++i;
        return {TSqlToken::Space, i, false};
    }
    if (c == u'-' && i + 1 < n && s[i + 1] == u'-') {
        while (i < n && s[i] != u'\n')
            ++i;
        return {TSqlToken::Comment, i, false};
    }
    if (c == u'/' && i + 1 < n && s[i + 1] == u'*') {
        // Both servers nest block comments.
        int depth = 0;
        while (i < n) {
            if (s[i] == u'/' && i + 1 < n && s[i + 1] == u'*') {
                ++depth;
                i += 2;
            } else if (s[i] == u'*' && i + 1 < n && s[i + 1] == u'/') {
                i += 2;
                if (--depth == 0)
                    return {TSqlToken::Comment, i, false};
            } else {
                ++i;
            }
        }
        return {TSqlToken::Comment, i, true};
    }
    if (c == u'\'' || c == u'"' || c == u'[') {
        const Char close = c == u'[' ? u']' : c;
        const TSqlToken::TKind kind =
            c == u'\'' ? TSqlToken::Literal : c == u'"' ? TSqlToken::Quoted : TSqlToken::Bracketed;
        ++i;
        while (i < n) {
            if (s[i] == close) {
                if (i + 1 < n && s[i + 1] == close) {
                    i += 2;
                    continue;
                }
                return {kind, i + 1, false};
            }
            ++i;
        }
        return {kind, i, true};
    }
    if (IsDigit(c) || (c == u'.' && i + 1 < n && IsDigit(s[i + 1]))) {
        while (i < n && IsDigit(s[i]))
            ++i;
        if (i < n && s[i] == u'.') {
            ++i;
            while (i < n && IsDigit(s[i]))
                ++i;
        }
        if (i + 1 < n && (s[i] == u'e' || s[i] == u'E') &&
            (IsDigit(s[i + 1]) || ((s[i + 1] == u'+' || s[i + 1] == u'-') && i + 2 < n && IsDigit(s[i + 2])))) {
            i += 2;
            while (i < n && IsDigit(s[i]))
                ++i;
        }
        return {TSqlToken::Number, i, false};
    }
    if (IsWordStart(c)) {
        while (i < n && IsWordChar(s[i]))
            ++i;
        return {TSqlToken::Word, i, false};
    }
    return {c == u'?' ? TSqlToken::Marker : TSqlToken::Punct, i + 1, false};
}

std::vector<TSqlToken> LexSql(StringView s)
{
    std::vector<TSqlToken> out;
    // About one token in four characters: growing the vector moved every
    // token's text several times per statement.
    out.reserve(s.size() / 4 + 4);
    for (std::size_t i = 0; i < s.size();) {
        const TSqlSpan t = LexSqlSpan(s, i);
        out.push_back(TSqlToken{t.Kind, String(s.substr(i, t.End - i)), t.Unterminated});
        i = t.End;
    }
    return out;
}

bool SqlLexesCleanly(StringView sql)
{
    for (const TSqlToken& t : LexSql(sql))
        if (t.Unterminated)
            return false;
    return true;
}

String PgFoldName(StringView name)
{
    String folded = AnsiLowerCase(name);
    const UTF8String bytes = StringToUTF8(folded);
    if (bytes.size() <= 63)
        return folded;
    // Prefix (whole characters, at most 46 bytes) + "_" + 16 hex digits.
    const std::uint64_t h = StableHash(folded);
    String prefix;
    std::size_t used = 0;
    for (std::size_t i = 0; i < folded.size();) {
        std::size_t len = (folded[i] >= 0xD800 && folded[i] < 0xDC00 && i + 1 < folded.size()) ? 2 : 1;
        std::size_t bytesOf = StringToUTF8(StringView(folded).substr(i, len)).size();
        if (used + bytesOf > 46)
            break;
        prefix.append(folded, i, len);
        used += bytesOf;
        i += len;
    }
    return prefix + u"_" + LowerCase(IntToHex(static_cast<UInt64>(h), 16));
}

String PgQuoteName(StringView name)
{
    String r = u"\"";
    for (Char c : PgFoldName(name)) {
        r += c;
        if (c == u'"')
            r += c;
    }
    return r + u"\"";
}

const Char* const ExecNotCarriedMessage =
    u"This form of EXEC is not carried by the PostgreSQL stand-in: it runs \"EXEC [? =] procedure [argument, ...]\" "
    u"alone in its text, with arguments by position and without OUTPUT.";

namespace {

// Whether "EXEC" stands anywhere in the text, in any case. Every fourth
// unit is looked at: any four units in a row hold one of them, so an EXEC
// shows as one of its letters there, and only such a letter is checked
// against the places it could stand in the word. Texts run row after row
// (a lock table's DDL) hold none, and are long enough for a test of every
// unit to cost more than the rest of this function.
bool PgMentionsExec(StringView sql)
{
    auto at = [&sql](std::size_t start) { return SameText(sql.substr(start, 4), u"EXEC"); };
    const std::size_t n = sql.size();
    for (std::size_t p = 3; p < n; p += 4) {
        switch (sql[p] | 0x20) {
        case u'e':  // EXEC's first or third letter
            if ((p + 4 <= n && at(p)) || at(p - 2))
                return true;
            break;
        case u'x':
            if (at(p - 1))
                return true;
            break;
        case u'c':
            if (at(p - 3))
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

}  // namespace

TExecForm ExecAsCallEscape(StringView sql, String& escape)
{
    escape.clear();
    // Most texts hold no EXEC; those need not be lexed to see it.
    if (!PgMentionsExec(sql))
        return TExecForm::NotExec;
    std::vector<TSqlToken> all = LexSql(sql);
    std::vector<const TSqlToken*> t;
    for (const TSqlToken& x : all)
        if (x.Kind != TSqlToken::Space && x.Kind != TSqlToken::Comment)
            t.push_back(&x);
    auto word = [&](std::size_t i, StringView w) { return t[i]->Kind == TSqlToken::Word && SameText(t[i]->Text, w); };
    if (t.empty())
        return TExecForm::NotExec;
    if (!word(0, u"EXEC") && !word(0, u"EXECUTE")) {
        // An EXEC after another statement of a batch. Only the short word:
        // PostgreSQL has no EXEC, where its EXECUTE (of a prepared
        // statement, or inside a function's body) is its own.
        for (std::size_t i = 1; i < t.size(); ++i)
            if (word(i, u"EXEC"))
                return TExecForm::NotCarried;
        return TExecForm::NotExec;
    }
    for (const TSqlToken& x : all)
        if (x.Unterminated)
            return TExecForm::NotCarried;
    auto punct = [&](std::size_t i, StringView p) {
        return i < t.size() && t[i]->Kind == TSqlToken::Punct && t[i]->Text == p;
    };
    auto namePart = [&](std::size_t i) {
        return i < t.size() && ((t[i]->Kind == TSqlToken::Word && t[i]->Text[0] != u'@') ||
                                t[i]->Kind == TSqlToken::Bracketed || t[i]->Kind == TSqlToken::Quoted);
    };
    // A statement separator may end the text; a second statement may not.
    std::size_t end = t.size();
    for (std::size_t i = 0; i < t.size(); ++i)
        if (punct(i, u";")) {
            for (std::size_t k = i + 1; k < t.size(); ++k)
                if (!punct(k, u";"))
                    return TExecForm::NotCarried;
            end = i;
            break;
        }
    std::size_t i = 1;
    String head = u"{";
    if (i < end && t[i]->Kind == TSqlToken::Marker) {
        if (!punct(i + 1, u"="))
            return TExecForm::NotCarried;
        head += u"? = ";
        i += 2;
    }
    // The procedure: a dotted name (an "@variable" holding one, or a text
    // in parentheses, is a dynamic EXEC).
    if (!namePart(i))
        return TExecForm::NotCarried;
    String name = t[i++]->Text;
    while (punct(i, u".") && (namePart(i + 1) || punct(i + 1, u"."))) {
        name += u".";
        ++i;
        if (namePart(i))
            name += t[i++]->Text;
    }
    // The arguments: expressions split at commas outside parentheses. An
    // argument by name ("@p = v") and one marked OUTPUT have no plain form
    // in a call.
    String args;
    int depth = 0;
    bool argStart = true;
    for (; i < end; ++i) {
        const TSqlToken& k = *t[i];
        if (argStart && k.Kind == TSqlToken::Word && k.Text[0] == u'@' && punct(i + 1, u"="))
            return TExecForm::NotCarried;
        if (depth == 0 && k.Kind == TSqlToken::Word &&
            (SameText(k.Text, u"OUTPUT") || SameText(k.Text, u"OUT") || SameText(k.Text, u"WITH")))
            return TExecForm::NotCarried;
        const bool first = argStart;
        argStart = false;
        if (punct(i, u"("))
            ++depth;
        else if (punct(i, u")"))
            --depth;
        else if (depth == 0 && punct(i, u",")) {
            args += u", ";
            argStart = true;
            continue;
        }
        if (depth < 0)
            return TExecForm::NotCarried;
        // Tokens keep their own text, and a blank where the text had one
        // or a comment: joined, "- -1" would become a comment and 'a' 'b'
        // one literal.
        if (!first && t[i] - t[i - 1] > 1)
            args += u" ";
        args += k.Text;
    }
    if (depth != 0 || (!args.empty() && argStart))
        return TExecForm::NotCarried;
    escape = head + u"CALL " + name + (args.empty() ? String() : u" (" + args + u")") + u"}";
    return TExecForm::Call;
}

TPgDialect::TPgDialect() : FLockColumns(std::make_shared<TLockColumnsMemo>()) {}

TPgDialect::TRewritten TPgDialect::Rewrite(StringView sql) const
{
    return TRewriter(LexSql(sql), FServerDatabase, FLockColumns.get()).Run();
}

std::vector<String> TPgDialect::SessionSetup(StringView currentDatabase) const
{
    std::vector<String> r;
    r.push_back(u"CREATE SCHEMA IF NOT EXISTS tempdb");
    // SQL Server answers null when the session has made no identity yet;
    // lastval() would fail instead.
    r.push_back(u"CREATE OR REPLACE FUNCTION pg_temp.kvx_last_identity() RETURNS bigint LANGUAGE plpgsql AS "
                u"$$ BEGIN RETURN lastval(); EXCEPTION WHEN object_not_in_prerequisite_state THEN RETURN NULL; "
                u"END $$");
    // The lock tables' two steps (see GlobalTempTable). Taking a lock
    // refuses when the table exists and someone holds its advisory lock
    // (also this session: SQL Server refuses a second CREATE of the same
    // name), or when a live session holds the advisory lock; a table whose
    // holder has gone is replaced. pg_locks is read only when the table
    // exists, which a free lock's does not. Dropping releases every hold
    // this session has on the name.
    r.push_back(u"CREATE OR REPLACE PROCEDURE pg_temp.kvx_lock_create(p_table text, p_key bigint, p_hi oid, "
                u"p_lo oid, p_create text, p_message text) LANGUAGE plpgsql AS $$\n"
                u"BEGIN\n"
                u"  IF (to_regclass(p_table) IS NOT NULL AND EXISTS (SELECT 1 FROM pg_locks WHERE locktype = "
                u"'advisory' AND granted AND database = (SELECT oid FROM pg_database WHERE datname = "
                u"current_database()) AND classid = p_hi AND objid = p_lo AND objsubid = 1))"
                u" OR NOT pg_try_advisory_lock(p_key) THEN\n"
                u"    RAISE EXCEPTION USING ERRCODE = '42P07', MESSAGE = p_message;\n"
                u"  END IF;\n"
                // A table no session holds is a dead holder's, replaced;
                // or a holder's that is being dropped: its drop lets the
                // lock go before its transaction ends, and this drop waits
                // for that end and then finds nothing to drop.
                u"  IF to_regclass(p_table) IS NOT NULL THEN\n"
                u"    EXECUTE 'DROP TABLE IF EXISTS ' || p_table;\n"
                u"  END IF;\n"
                u"  EXECUTE p_create;\n"
                u"END $$");
    r.push_back(u"CREATE OR REPLACE PROCEDURE pg_temp.kvx_lock_drop(p_table text, p_key bigint, p_hi oid, "
                u"p_lo oid) LANGUAGE plpgsql AS $$\n"
                u"BEGIN\n"
                u"  EXECUTE 'DROP TABLE ' || p_table;\n"
                u"  WHILE EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND granted AND pid = "
                u"pg_backend_pid() AND classid = p_hi AND objid = p_lo AND objsubid = 1) LOOP\n"
                u"    PERFORM pg_advisory_unlock(p_key);\n"
                u"  END LOOP;\n"
                u"END $$");
    // A table of tempdb whose holder has gone (a program killed between
    // its row's commit and the drop of the row's lock) would stay until
    // someone took the same name again, which for a row already imported
    // is never: each new session clears them. The key of a name is the one
    // GlobalTempTable gives it (64-bit FNV-1a of "tempdb." and the name's
    // UTF-8). A table is dropped only under its advisory lock, so that a
    // taker who replaces it meanwhile is never robbed, and without waiting
    // on it: one that cannot be dropped now is left to a later session.
    r.push_back(u"DO $$\n"
                u"DECLARE r record; b bytea; h numeric; k bigint;\n"
                u"BEGIN\n"
                u"  FOR r IN SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                u"WHERE n.nspname = 'tempdb' AND c.relkind = 'r' LOOP\n"
                u"    b := convert_to('tempdb.' || r.relname, 'UTF8');\n"
                u"    h := 1469598103934665603;\n"
                u"    FOR i IN 0 .. length(b) - 1 LOOP\n"
                u"      h := h - mod(h, 256) + (mod(h, 256)::int # get_byte(b, i));\n"
                u"      h := mod(h * 1099511628211, 18446744073709551616);\n"
                u"    END LOOP;\n"
                u"    IF h >= 9223372036854775808 THEN h := h - 18446744073709551616; END IF;\n"
                u"    k := h::bigint;\n"
                u"    IF pg_try_advisory_lock(k) THEN\n"
                u"      BEGIN\n"
                u"        EXECUTE 'LOCK TABLE tempdb.' || quote_ident(r.relname) || "
                u"' IN ACCESS EXCLUSIVE MODE NOWAIT';\n"
                u"        EXECUTE 'DROP TABLE tempdb.' || quote_ident(r.relname);\n"
                u"      EXCEPTION WHEN OTHERS THEN NULL;\n"
                u"      END;\n"
                u"      PERFORM pg_advisory_unlock(k);\n"
                u"    END IF;\n"
                u"  END LOOP;\n"
                u"END $$");
    if (!currentDatabase.empty())
        r.push_back(SetCurrentDatabase(currentDatabase));
    return r;
}

String TPgDialect::SetCurrentDatabase(StringView database) const
{
    return u"SET search_path = " + PgQuoteName(database) + u", public";
}

void TPgDialect::MapDiag(TBackendDiag& d) const
{
    static const struct {
        const char16_t* State;
        Integer Native;
    } numbers[] = {
        {u"23505", 2627}, {u"42P07", 2714}, {u"42P01", 208},  {u"40P01", 1205}, {u"55P03", 1222},
        {u"23514", 547},  {u"23503", 547},  {u"23502", 515},  {u"22012", 8134}, {u"22003", 8115},
        {u"22001", 8152}, {u"42703", 207},
    };
    bool mapped = false;
    for (const auto& m : numbers)
        if (d.SqlState == m.State) {
            d.NativeError = m.Native;
            mapped = true;
        }
    // The driver gives most server errors a small native number, which SQL
    // Server's clients read as a network error of class 16: the connection
    // would be taken for lost and its transactions reset. Any other error of
    // the server's with such a number gets SQL Server's number for a plain
    // statement error; a connection failure (08), a terminated session
    // (57P0x), the driver's own states (HY, IM) and success, warning and
    // no-data states keep theirs.
    const String cls = d.SqlState.substr(0, 2);
    const bool keep = d.SqlState.size() != 5 || d.SqlState.rfind(u"57P0", 0) == 0 ||
                      cls == u"00" || cls == u"01" || cls == u"02" || cls == u"08" || cls == u"HY" ||
                      cls == u"IM";
    if (!mapped && !keep && d.NativeError <= 17)
        d.NativeError = 50000;
    // A session the server ended (a shutdown, a crash, a terminated
    // backend) or a link that broke under an open connection. The ODBC
    // driver gives these class 16 and a native number of its own (35),
    // which SQL Server's clients would take for a statement error: a lost
    // connection would pass for a bad row and every statement after it be
    // tried on a dead session. SQL Server ends a session with class 20 or
    // more; so does the stand-in. Login failures (08001, 08004, 57P03) come
    // before there is a connection to lose.
    if ((cls == u"08" && d.SqlState != u"08001" && d.SqlState != u"08004") ||
        (d.SqlState.rfind(u"57P0", 0) == 0 && d.SqlState != u"57P03"))
        d.Class = std::max<Byte>(d.Class, 20);
    // The driver wraps the server's words ("ERROR: text;\nError while
    // executing the query") and joins the statement's text and the
    // connection's with ";\n": when the link is lost both hold the server's
    // words. The server's text is given once, without the driver's closing
    // line, which says nothing a caller needs.
    const String joint = u";\n";
    std::vector<String> parts;
    for (std::size_t from = 0;;) {
        const std::size_t at = d.Message.find(joint, from);
        String part = d.Message.substr(from, at == String::npos ? String::npos : at - from);
        for (const char16_t* prefix : {u"ERROR:", u"FATAL:", u"WARNING:", u"NOTICE:"}) {
            if (part.rfind(prefix, 0) == 0) {
                part.erase(0, std::char_traits<char16_t>::length(prefix));
                while (!part.empty() && part.front() == u' ')
                    part.erase(0, 1);
                break;
            }
        }
        while (!part.empty() && (part.back() == u'\n' || part.back() == u';'))
            part.pop_back();
        if (!part.empty() && part != u"Error while executing the query" &&
            std::find(parts.begin(), parts.end(), part) == parts.end())
            parts.push_back(std::move(part));
        if (at == String::npos)
            break;
        from = at + joint.size();
    }
    d.Message.clear();
    for (const String& part : parts)
        d.Message += (d.Message.empty() ? String() : joint) + part;
}

void PgEndTransaction(IBackendConnection& connection, bool commit, bool mayHaveFailed)
{
    if (commit && mayHaveFailed) {
        try {
            auto probe = connection.CreateStatement();
            probe->Execute(u"SELECT 1", nullptr);
            probe->CloseResults();
        } catch (const EBackendError& e) {
            if (!e.GetDiags().empty() && e.GetDiags().front().SqlState == u"25P02") {
                connection.EndTransaction(false);
                TBackendDiag d{u"25P02", 3998,
                               u"The transaction was rolled back by the server because a statement in it failed."};
                throw EBackendError(TBackendFailure::General, {d});
            }
            throw;
        }
    }
    connection.EndTransaction(commit);
}
