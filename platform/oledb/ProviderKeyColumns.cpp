// Unique rows and the base names of a result's columns.
//
// A consumer that asks for unique rows (DBPROP_UNIQUEROWS) finds a row
// again by its table's key without being told the key fields: the primary
// key of a query's table is looked up before the query runs, the key
// columns the query leaves out are added at the end of its select list,
// and the row set reports them as hidden (DBPROP_HIDDENCOLUMNS) with every
// key column marked. The lookup comes first because a driver without a
// second active statement (FreeTDS without MARS) cannot ask the catalog
// while the query's result is open.
//
// A server that does not describe which table and column a result column
// comes from (SQL Server through FreeTDS outside browse mode) leaves every
// column without a base table, so no change could be written back. For a
// simple query over one table the names come from its text instead.
//
// Only a plain SELECT over one table is read this way: one statement, no
// DISTINCT, no join, subquery or function in FROM, no GROUP BY, set
// operation, INTO or FOR, and a select list that cannot aggregate (no
// function but the known row-by-row ones, no window, no subquery, no
// variable assignment). Anything else is left exactly as written and as
// the server described it, since adding columns there could change the
// rows or break the statement. The added columns are qualified by the
// table and named apart from every name of the text, so that none of them
// can take the place of a name the query uses.
#include "oledb/ProviderInternal.h"

#include "oledb/PgDialect.h"
#include "rtl/AsciiChars.h"
#include "rtl/StrUtils.h"

#include <algorithm>

namespace OleDbProvider {

namespace {

// A significant token (no blank, no comment) and where it ends in the text.
struct TKeyColToken {
    const TSqlToken* Token;
    std::size_t End;
};

bool KeyColIsWord(const TKeyColToken& t, const char16_t* word)
{
    return t.Token->Kind == TSqlToken::Word && SameText(t.Token->Text, word);
}

bool KeyColIsPunct(const TKeyColToken& t, Char c)
{
    return t.Token->Kind == TSqlToken::Punct && t.Token->Text.size() == 1 && t.Token->Text[0] == c;
}

// A name part: a plain word (no variable) or a quoted name.
bool KeyColIsNamePart(const TKeyColToken& t)
{
    const TSqlToken& k = *t.Token;
    if (k.Kind == TSqlToken::Bracketed || k.Kind == TSqlToken::Quoted)
        return true;
    return k.Kind == TSqlToken::Word && !k.Text.empty() && k.Text[0] != u'@' && k.Text[0] != u'#';
}

String KeyColUnquoted(TSqlToken::TKind kind, StringView text)
{
    if (kind != TSqlToken::Bracketed && kind != TSqlToken::Quoted)
        return String(text);
    const Char close = kind == TSqlToken::Bracketed ? u']' : u'"';
    // Between the opening and the last character, a doubled closer stands
    // for one; the runs between closers are taken whole.
    const StringView body = text.size() >= 2 ? text.substr(1, text.size() - 2) : StringView();
    String r;
    r.reserve(body.size());
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t found = body.find(close, at);
        if (found == StringView::npos) {
            r.append(body.substr(at));
            break;
        }
        r.append(body.substr(at, found + 1 - at));
        at = found + 1 < body.size() && body[found + 1] == close ? found + 2 : found + 1;
    }
    return r;
}

String KeyColUnquoted(const TSqlToken& t)
{
    return KeyColUnquoted(t.Kind, t.Text);
}

// Words that end the table of FROM, or that make a query more than a
// plain one over one table.
bool KeyColIsClauseWord(const TKeyColToken& t)
{
    static const char16_t* const words[] = {
        u"WHERE",  u"ORDER",     u"GROUP",  u"HAVING", u"UNION",  u"EXCEPT", u"INTERSECT", u"JOIN",  u"INNER",
        u"LEFT",   u"RIGHT",     u"FULL",   u"CROSS",  u"OUTER",  u"APPLY",  u"PIVOT",     u"UNPIVOT", u"FOR",
        u"OPTION", u"INTO",      u"FROM",   u"SELECT", u"WITH",   u"ON",     u"COMPUTE",   u"TABLESAMPLE",
        u"OFFSET", u"FETCH",     u"LIMIT",  u"WINDOW", u"AS",     u"SET"};
    for (const char16_t* w : words)
        if (KeyColIsWord(t, w))
            return true;
    return false;
}

// Functions that keep one value per row, and type names written with a
// length. Any other name before "(" may be an aggregate (a user-defined one
// too) or a window function, so a query calling it is not read as plain.
bool KeyColIsRowFunction(const TSqlToken& t)
{
    static const char16_t* const names[] = {
        u"ISNULL",   u"COALESCE",  u"NULLIF",    u"IIF",       u"CAST",      u"CONVERT",   u"TRY_CAST",
        u"TRY_CONVERT", u"UPPER",  u"LOWER",     u"LTRIM",     u"RTRIM",     u"TRIM",      u"LEN",
        u"DATALENGTH", u"LEFT",    u"RIGHT",     u"SUBSTRING", u"REPLACE",   u"CHARINDEX", u"CONCAT",
        u"REPLICATE", u"SPACE",    u"STR",       u"ABS",       u"ROUND",     u"FLOOR",     u"CEILING",
        u"SIGN",     u"POWER",     u"SQRT",      u"GETDATE",   u"GETUTCDATE", u"SYSDATETIME", u"DATEADD",
        u"DATEDIFF", u"DATEPART",  u"DATENAME",  u"YEAR",      u"MONTH",     u"DAY",       u"VARCHAR",
        u"NVARCHAR", u"CHAR",      u"NCHAR",     u"VARBINARY", u"BINARY",    u"DECIMAL",   u"NUMERIC",
        u"DATETIME2", u"DATETIMEOFFSET", u"TIME", u"FLOAT"};
    for (const char16_t* n : names)
        if (SameText(t.Text, n))
            return true;
    return false;
}

// Words of an expression that may stand before "(" without calling a
// function.
bool KeyColIsOperatorWord(const TSqlToken& t)
{
    static const char16_t* const words[] = {u"CASE", u"WHEN", u"THEN", u"ELSE", u"AND",  u"OR",
                                            u"NOT",  u"IN",   u"IS",   u"LIKE", u"BETWEEN", u"AS"};
    for (const char16_t* w : words)
        if (SameText(t.Text, w))
            return true;
    return false;
}

// Names that look like a column but are values.
bool KeyColIsValueWord(const TSqlToken& t)
{
    static const char16_t* const words[] = {u"NULL",         u"CURRENT_TIMESTAMP", u"CURRENT_USER", u"SESSION_USER",
                                            u"SYSTEM_USER",  u"USER",              u"DEFAULT",      u"TRUE",
                                            u"FALSE",        u"CASE",              u"NOT",          u"EXISTS"};
    for (const char16_t* w : words)
        if (t.Kind == TSqlToken::Word && SameText(t.Text, w))
            return true;
    return false;
}

// One item of the select list: a name (optionally qualified) with an
// optional alias ("name AS alias", "name alias" or "alias = name") names a
// column; * and q.* take every column; anything else is an expression.
// False when the item may make the query more than a plain one: a call of
// a function that may aggregate (a user-defined aggregate looks like any
// other function), a window, a subquery (which may aggregate the outer
// rows), or an assignment to a variable (which returns no rows).
bool KeyColReadItem(const std::vector<TKeyColToken>& item, TSimpleSelect::TItem& out)
{
    if (item.empty())
        return false;
    for (std::size_t i = 0; i < item.size(); ++i) {
        const TSqlToken& k = *item[i].Token;
        if (k.Kind != TSqlToken::Word)
            continue;
        if (SameText(k.Text, u"SELECT") || SameText(k.Text, u"OVER"))
            return false;
        const bool call = i + 1 < item.size() && KeyColIsPunct(item[i + 1], u'(') && !KeyColIsOperatorWord(k);
        if (call && (!KeyColIsRowFunction(k) || (i > 0 && KeyColIsPunct(item[i - 1], u'.'))))
            return false;
    }
    std::size_t i = 0;
    bool aliasFirst = false;
    if (item.size() > 2 && item[0].Token->Kind == TSqlToken::Word && !item[0].Token->Text.empty() &&
        item[0].Token->Text[0] == u'@' &&
        (KeyColIsPunct(item[1], u'=') || (item[1].Token->Kind == TSqlToken::Punct && KeyColIsPunct(item[2], u'='))))
        return false;  // @v = ..., @v += ...
    if (item.size() > 2 && (KeyColIsNamePart(item[0]) || item[0].Token->Kind == TSqlToken::Literal) &&
        KeyColIsPunct(item[1], u'=')) {
        aliasFirst = true;  // T-SQL's alias = expression
        i = 2;
    }
    // name ( . name )* [ . * ]
    std::vector<String> parts;
    bool star = false;
    for (;;) {
        if (!aliasFirst && i < item.size() && KeyColIsPunct(item[i], u'*')) {
            star = true;
            ++i;
            break;
        }
        if (i >= item.size() || !KeyColIsNamePart(item[i]) || KeyColIsValueWord(*item[i].Token))
            return true;  // an expression
        // N'text': a word against a literal is the literal's prefix.
        if (i + 1 < item.size() && item[i + 1].Token->Kind == TSqlToken::Literal &&
            item[i + 1].End - item[i + 1].Token->Text.size() == item[i].End)
            return true;
        parts.push_back(KeyColUnquoted(*item[i].Token));
        ++i;
        if (i < item.size() && KeyColIsPunct(item[i], u'.') && parts.size() < 4) {
            ++i;
            continue;
        }
        break;
    }
    if (star) {
        out.Star = i == item.size();
        return true;
    }
    // An alias: [AS] name.
    if (!aliasFirst && i < item.size() && KeyColIsWord(item[i], u"AS"))
        ++i;
    if (!aliasFirst && i < item.size() &&
        (KeyColIsNamePart(item[i]) || item[i].Token->Kind == TSqlToken::Literal) && !KeyColIsClauseWord(item[i]))
        ++i;
    if (i == item.size())
        out.Column = parts.back();
    return true;
}

}  // namespace

std::optional<TSimpleSelect> ParseSimpleSelect(const String& sql)
{
    const std::vector<TSqlToken> all = LexSql(sql);
    if (std::any_of(all.begin(), all.end(), [](const TSqlToken& k) { return k.Unterminated; }))
        return std::nullopt;
    std::vector<TKeyColToken> t;
    std::size_t at = 0;
    for (const TSqlToken& k : all) {
        at += k.Text.size();
        if (k.Kind != TSqlToken::Space && k.Kind != TSqlToken::Comment)
            t.push_back({&k, at});
    }
    // One statement: a closing ";" only.
    while (!t.empty() && KeyColIsPunct(t.back(), u';'))
        t.pop_back();
    std::size_t i = 0;
    if (t.empty() || !KeyColIsWord(t[0], u"SELECT"))
        return std::nullopt;
    ++i;
    if (i < t.size() && KeyColIsWord(t[i], u"ALL"))
        ++i;
    if (i < t.size() && KeyColIsWord(t[i], u"TOP")) {
        ++i;
        if (i < t.size() && t[i].Token->Kind == TSqlToken::Number) {
            ++i;
        } else if (i < t.size() && KeyColIsPunct(t[i], u'(')) {
            int depth = 0;
            do {
                depth += KeyColIsPunct(t[i], u'(') ? 1 : KeyColIsPunct(t[i], u')') ? -1 : 0;
                ++i;
            } while (i < t.size() && depth > 0);
        } else {
            return std::nullopt;
        }
        if (i < t.size() && KeyColIsWord(t[i], u"PERCENT"))
            ++i;
        if (i + 1 < t.size() && KeyColIsWord(t[i], u"WITH") && KeyColIsWord(t[i + 1], u"TIES"))
            i += 2;
    }
    if (i < t.size() && KeyColIsWord(t[i], u"DISTINCT"))
        return std::nullopt;

    // The select list, item by item, to FROM at depth 0.
    TSimpleSelect out;
    std::vector<TKeyColToken> item;
    int depth = 0;
    for (;; ++i) {
        if (i >= t.size())
            return std::nullopt;  // no FROM
        const TKeyColToken& k = t[i];
        if (depth == 0 && (KeyColIsWord(k, u"FROM") || KeyColIsPunct(k, u','))) {
            TSimpleSelect::TItem it;
            if (!KeyColReadItem(item, it))
                return std::nullopt;
            out.Items.push_back(std::move(it));
            item.clear();
            if (KeyColIsWord(k, u"FROM")) {
                out.ListEnd = t[i - 1].End;
                break;
            }
            continue;
        }
        if (depth == 0 && KeyColIsWord(k, u"INTO"))
            return std::nullopt;
        if (KeyColIsPunct(k, u'('))
            ++depth;
        else if (KeyColIsPunct(k, u')') && --depth < 0)
            return std::nullopt;
        item.push_back(k);
    }
    ++i;

    // The table: up to three name parts ("db..t" leaves the schema out).
    std::vector<String> parts;
    for (;;) {
        if (i >= t.size() || !KeyColIsNamePart(t[i]) || KeyColIsClauseWord(t[i]))
            return std::nullopt;
        parts.push_back(KeyColUnquoted(*t[i].Token));
        ++i;
        if (i < t.size() && KeyColIsPunct(t[i], u'.')) {
            ++i;
            if (i < t.size() && KeyColIsPunct(t[i], u'.')) {
                parts.emplace_back();
                ++i;
            }
            if (parts.size() >= 3)
                return std::nullopt;
            continue;
        }
        break;
    }
    out.Table = parts.back();
    if (parts.size() >= 2)
        out.Schema = parts[parts.size() - 2];
    if (parts.size() >= 3)
        out.Catalog = parts[0];
    // An alias, and table hints.
    if (i < t.size() && KeyColIsWord(t[i], u"AS"))
        ++i;
    if (i < t.size() && KeyColIsNamePart(t[i]) && !KeyColIsClauseWord(t[i]))
        out.Alias = KeyColUnquoted(*t[i++].Token);
    if (i + 1 < t.size() && KeyColIsWord(t[i], u"WITH") && KeyColIsPunct(t[i + 1], u'(')) {
        ++i;
        int d = 0;
        do {
            d += KeyColIsPunct(t[i], u'(') ? 1 : KeyColIsPunct(t[i], u')') ? -1 : 0;
            ++i;
        } while (i < t.size() && d > 0);
    }
    // What may follow: nothing, WHERE, ORDER BY or OPTION; none of the
    // words of a larger query at depth 0 anywhere after.
    if (i < t.size() && !KeyColIsWord(t[i], u"WHERE") && !KeyColIsWord(t[i], u"ORDER") &&
        !KeyColIsWord(t[i], u"OPTION"))
        return std::nullopt;
    depth = 0;
    for (; i < t.size(); ++i) {
        const TKeyColToken& k = t[i];
        if (KeyColIsPunct(k, u'('))
            ++depth;
        else if (KeyColIsPunct(k, u')'))
            --depth;
        else if (KeyColIsPunct(k, u';'))
            return std::nullopt;
        else if (depth == 0 && (KeyColIsWord(k, u"GROUP") || KeyColIsWord(k, u"HAVING") || KeyColIsWord(k, u"UNION") ||
                                KeyColIsWord(k, u"EXCEPT") || KeyColIsWord(k, u"INTERSECT") ||
                                KeyColIsWord(k, u"FOR") || KeyColIsWord(k, u"INTO") || KeyColIsWord(k, u"COMPUTE")))
            return std::nullopt;
    }
    return out;
}

std::shared_ptr<const TSimpleSelect> ReadSimpleSelect(const String& sql)
{
    std::optional<TSimpleSelect> s = ParseSimpleSelect(sql);
    return s ? std::make_shared<const TSimpleSelect>(std::move(*s)) : nullptr;
}

namespace {

void KeyColReadText(TExecution& e)
{
    if (!e.SelectRead) {
        e.Select = ReadSimpleSelect(e.Sql);
        e.SelectRead = true;
    }
}

// Gives the columns of a simple query that the server left without base
// names their table and column from the text. Items map to columns in
// order; a single * takes the columns the other items leave.
void KeyColNamesFromText(const TSimpleSelect& s, std::vector<TBackendColumn>& columns, std::size_t visible)
{
    for (std::size_t i = 0; i < visible; ++i)
        if (!columns[i].BaseTable.empty())
            return;  // the server describes its columns
    const std::size_t stars = std::count_if(s.Items.begin(), s.Items.end(), [](const auto& x) { return x.Star; });
    if (stars > 1 || s.Items.size() - stars > visible || (stars == 0 && s.Items.size() != visible))
        return;
    const std::size_t starWidth = visible - (s.Items.size() - stars);
    auto give = [&s](TBackendColumn& c, const String& column) {
        if (column.empty())
            return;
        c.BaseCatalog = s.Catalog;
        c.BaseSchema = s.Schema;
        c.BaseTable = s.Table;
        c.BaseColumn = column;
    };
    std::size_t at = 0;
    for (const TSimpleSelect::TItem& item : s.Items) {
        if (item.Star) {
            for (std::size_t k = 0; k < starWidth; ++k, ++at)
                give(columns[at], columns[at].Name);
        } else {
            give(columns[at++], item.Column);
        }
    }
}

// Marks the columns that make up their base table's primary key, as SQL
// Server does for a consumer that asks for unique rows. A table whose key
// the result does not hold whole gets no marks (a part of a key would find
// more than one row). The key of a simple query's table is known already.
void KeyColMarkKeys(TExecution& e, std::vector<TBackendColumn>& columns)
{
    std::vector<std::pair<String, String>> tables;  // schema, table
    for (const TBackendColumn& c : columns) {
        if (c.BaseTable.empty() || c.BaseColumn.empty())
            continue;
        const std::pair<String, String> t{c.BaseSchema, c.BaseTable};
        if (std::find(tables.begin(), tables.end(), t) == tables.end())
            tables.push_back(t);
    }
    for (const auto& [schema, table] : tables) {
        std::vector<bool> inTable(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i)
            inTable[i] = !columns[i].BaseColumn.empty() && SameText(columns[i].BaseTable, table) &&
                         SameText(columns[i].BaseSchema, schema);
        const bool known = e.KeyNames && e.Select && SameText(e.Select->Table, table) &&
                           (e.Select->Schema.empty() || SameText(e.Select->Schema, schema));
        std::optional<std::vector<std::size_t>> keys;
        if (known)
            keys = MatchKeyColumns(*e.KeyNames, columns, inTable);
        else if (e.Session)
            keys = FindPrimaryKeyColumns(*e.Session, schema, table, columns, inTable);
        if (keys)
            for (std::size_t i : *keys)
                columns[i].Key = true;
    }
}

// A token of a DDL text, seen in the text rather than copied out of it:
// the text is read once, for a few names.
struct TKeyColDdlToken {
    TSqlToken::TKind Kind;
    StringView Text;
};
using TKeyColDdlTokens = std::vector<TKeyColDdlToken>;

// A name in DDL: a word (temporary tables' "#" ones too) or a quoted name.
bool KeyColIsDdlNamePart(const TKeyColDdlToken& t)
{
    return t.Kind == TSqlToken::Bracketed || t.Kind == TSqlToken::Quoted ||
           (t.Kind == TSqlToken::Word && !t.Text.empty() && t.Text[0] != u'@');
}

bool KeyColIsDot(const TKeyColDdlTokens& tokens, std::size_t at)
{
    return at < tokens.size() && tokens[at].Kind == TSqlToken::Punct && tokens[at].Text == u".";
}

// The last part of the dotted name that starts at tokens[at] ("db..t",
// "[s].[t]"); empty when no name starts there. Only that part is unquoted:
// the parts before it are passed over as they stand.
String KeyColDdlName(const TKeyColDdlTokens& tokens, std::size_t at)
{
    const TKeyColDdlToken* last = nullptr;
    while (at < tokens.size()) {
        if (KeyColIsDdlNamePart(tokens[at])) {
            last = &tokens[at];
            ++at;
        } else if (!KeyColIsDot(tokens, at)) {
            break;
        }
        if (!KeyColIsDot(tokens, at))
            break;
        ++at;
    }
    return last ? KeyColUnquoted(last->Kind, last->Text) : String();
}

bool KeyColWordIs(const TKeyColDdlTokens& tokens, std::size_t at, const char16_t* word)
{
    return at < tokens.size() && tokens[at].Kind == TSqlToken::Word && SameText(tokens[at].Text, word);
}

// Forgets the keys known for every table of that name, in any catalog
// or schema. A known key's name ends with "\0TABLE" (upper case); what
// follows its last '\0' never holds one, so a name that does matches none.
void KeyColForgetTable(TSessionState& session, const String& table)
{
    if (table.find(u'\0') != String::npos)
        return;
    const std::size_t n = table.size();
    auto endsWithTable = [&table, n](const String& key) {
        if (key.size() <= n || key[key.size() - n - 1] != u'\0')
            return false;
        const Char* tail = key.data() + (key.size() - n);
        for (std::size_t i = 0; i < n; ++i)
            if (tail[i] != AsciiUpper(table[i]))
                return false;
        return true;
    };
    std::lock_guard<std::mutex> g(session.KeysLock);
    for (auto it = session.KnownKeys.begin(); it != session.KnownKeys.end();) {
        if (endsWithTable(it->first))
            it = session.KnownKeys.erase(it);
        else
            ++it;
    }
}

}  // namespace

void ForgetAllKnownKeys(TSessionState& session)
{
    std::lock_guard<std::mutex> g(session.KeysLock);
    session.KnownKeys.clear();
}

namespace {

// Whether the text holds a word that may begin a change of a table's
// structure or of what its names mean (Words), and whether the text's
// first word is the only such word (Leading). Most statements hold none
// and need not be read closer; a word inside a literal or comment only
// costs that closer reading.
struct TKeyColTriggers {
    int Words = 0;
    bool Leading = false;
};

// What a character is to the word scan below: 1 starts and continues a
// word (ASCII letters, '_'), 2 only continues one (digits), 0 neither. One
// look-up a character: the scan reads every character of every statement.
struct TKeyColWordChars {
    unsigned char Class[128] = {};
    constexpr TKeyColWordChars()
    {
        for (int c = 'a'; c <= 'z'; ++c)
            Class[c] = Class[c - 'a' + 'A'] = 1;
        Class[static_cast<unsigned char>('_')] = 1;
        for (int c = '0'; c <= '9'; ++c)
            Class[c] = 2;
    }
    int Of(Char c) const { return c < 128 ? Class[c] : 0; }
};
constexpr TKeyColWordChars KeyColWordChars;

TKeyColTriggers KeyColMayChangeKeys(StringView sql)
{
    TKeyColTriggers found;
    StringView previous;
    bool firstWord = true;
    for (std::size_t i = 0; i < sql.size();) {
        if (KeyColWordChars.Of(sql[i]) != 1) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < sql.size() && KeyColWordChars.Of(sql[end]) != 0)
            ++end;
        const StringView word = sql.substr(i, end - i);
        // By length and first letter first: nearly every word of a
        // statement is none of those looked for, and goes by without a
        // comparison. (Words here are ASCII letters, digits and '_'.)
        const Char initial = word[0] | 0x20;
        bool may = word.size() > 3 && initial == u's' && SameText(word.substr(0, 3), u"sp_");
        switch (word.size()) {
        case 3:
            may = initial == u'u' && SameText(word, u"USE");
            break;
        case 4:
            may = may || (initial == u'd' && SameText(word, u"DROP")) || (initial == u'e' && SameText(word, u"EXEC")) ||
                  (initial == u'i' && SameText(word, u"INTO") && !SameText(previous, u"INSERT") &&
                   !SameText(previous, u"MERGE"));
            break;
        case 5:
            may = may || (initial == u'a' && SameText(word, u"ALTER"));
            break;
        case 6:
            may = may || (initial == u'c' && SameText(word, u"CREATE"));
            break;
        case 7:
            may = may || (initial == u'e' && SameText(word, u"EXECUTE"));
            break;
        default:
            break;
        }
        if (may) {
            // Two are enough to read the whole text.
            if (++found.Words > 1)
                return found;
            // Only what stands before it in the text (blanks) may precede
            // a leading word: a comment's or a name's letters would have
            // come first, and a digit or other character may be a word's.
            found.Leading = firstWord && sql.find_first_not_of(u" \t\r\n") == i;
        }
        firstWord = false;
        previous = word;
        i = end;
    }
    return found;
}

// Where the reading of a text whose only such word leads it may stop: the
// word's own statement names what it changes within its first few tokens
// (the kind, IF EXISTS, a dotted name, an index's ON and table), and no
// later token can change a key. The first opening bracket or separator
// after the leading word ends that part, and is its last token.
bool KeyColEndsLeadingPart(const TSqlSpan& t, StringView sql, std::size_t at)
{
    return t.Kind == TSqlToken::Punct && (sql[at] == u'(' || sql[at] == u';');
}

}  // namespace

bool ForgetKeysChangedBy(TSessionState& session, StringView sql)
{
    {
        std::lock_guard<std::mutex> g(session.KeysLock);
        if (session.KnownKeys.empty())
            return false;
    }
    const TKeyColTriggers triggers = KeyColMayChangeKeys(sql);
    if (triggers.Words == 0)
        return true;
    const bool leadingOnly = triggers.Words == 1 && triggers.Leading;
    TKeyColDdlTokens tokens;
    tokens.reserve(leadingOnly ? 16 : sql.size() / 8 + 4);
    for (std::size_t at = 0; at < sql.size();) {
        const TSqlSpan t = LexSqlSpan(sql, at);
        if (t.Kind != TSqlToken::Space && t.Kind != TSqlToken::Comment)
            tokens.push_back({t.Kind, sql.substr(at, t.End - at)});
        // The bracket itself is kept: "EXEC (" is told by it.
        if (leadingOnly && KeyColEndsLeadingPart(t, sql, at))
            break;
        at = t.End;
    }
    // Object kinds whose change leaves every table's key as it was.
    static const char16_t* const keyless[] = {
        u"PROCEDURE", u"PROC",   u"FUNCTION", u"TRIGGER", u"TYPE",    u"SEQUENCE", u"LOGIN",  u"USER",
        u"ROLE",      u"DEFAULT", u"RULE",    u"STATISTICS", u"COLUMN", u"CONSTRAINT", u"ASSEMBLY"};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const TKeyColDdlToken& t = tokens[i];
        if (t.Kind != TSqlToken::Word)
            continue;
        if (SameText(t.Text, u"USE") || SameText(t.Text, u"sp_executesql") ||
            (t.Text.size() >= 9 && SameText(t.Text.substr(t.Text.size() - 9), u"sp_rename")) ||
            ((SameText(t.Text, u"EXEC") || SameText(t.Text, u"EXECUTE")) && i + 1 < tokens.size() &&
             tokens[i + 1].Kind == TSqlToken::Punct && tokens[i + 1].Text == u"(")) {
            ForgetAllKnownKeys(session);
            return false;
        }
        if (SameText(t.Text, u"INTO")) {
            // SELECT ... INTO makes a table; INSERT and MERGE INTO only add rows.
            if (i == 0 || !(KeyColWordIs(tokens, i - 1, u"INSERT") || KeyColWordIs(tokens, i - 1, u"MERGE")))
                if (const String name = KeyColDdlName(tokens, i + 1); !name.empty())
                    KeyColForgetTable(session, name);
            continue;
        }
        if (!SameText(t.Text, u"CREATE") && !SameText(t.Text, u"ALTER") && !SameText(t.Text, u"DROP"))
            continue;
        std::size_t k = i + 1;
        if (KeyColWordIs(tokens, k, u"OR") && KeyColWordIs(tokens, k + 1, u"ALTER"))
            k += 2;
        while (KeyColWordIs(tokens, k, u"UNIQUE") || KeyColWordIs(tokens, k, u"CLUSTERED") ||
               KeyColWordIs(tokens, k, u"NONCLUSTERED") || KeyColWordIs(tokens, k, u"COLUMNSTORE"))
            ++k;
        if (k >= tokens.size() || tokens[k].Kind != TSqlToken::Word) {
            ForgetAllKnownKeys(session);
            return false;
        }
        const StringView kind = tokens[k].Text;
        if (std::any_of(std::begin(keyless), std::end(keyless), [&kind](const char16_t* w) { return SameText(kind, w); }))
            continue;
        if (SameText(kind, u"TABLE") || SameText(kind, u"VIEW") || SameText(kind, u"SYNONYM")) {
            ++k;
            if (KeyColWordIs(tokens, k, u"IF") && KeyColWordIs(tokens, k + 1, u"EXISTS"))
                k += 2;
            const String name = KeyColDdlName(tokens, k);
            if (name.empty()) {
                ForgetAllKnownKeys(session);
                return false;
            }
            KeyColForgetTable(session, name);
            continue;
        }
        if (SameText(kind, u"INDEX")) {
            // CREATE/DROP INDEX name ON table; the older DROP INDEX table.name
            // names no table apart.
            std::size_t on = k + 1;
            while (on < tokens.size() && !KeyColWordIs(tokens, on, u"ON") &&
                   (KeyColIsDdlNamePart(tokens[on]) || KeyColIsDot(tokens, on)))
                ++on;
            const String name = KeyColWordIs(tokens, on, u"ON") ? KeyColDdlName(tokens, on + 1) : String();
            if (name.empty()) {
                ForgetAllKnownKeys(session);
                return false;
            }
            KeyColForgetTable(session, name);
            continue;
        }
        // A schema, a database, or a kind not read here.
        ForgetAllKnownKeys(session);
        return false;
    }
    return false;
}

void PrepareUniqueRows(TExecution& e)
{
    if (!e.UniqueRows || !e.Session)
        return;
    KeyColReadText(e);
    if (!e.Select)
        return;
    const TSimpleSelect& s = *e.Select;
    e.KeyNames = PrimaryKeyNames(*e.Session, s.Catalog, s.Schema, s.Table);
    if (!e.KeyNames)
        return;
    if (std::any_of(s.Items.begin(), s.Items.end(), [](const auto& x) { return x.Star; }))
        return;  // every column is there
    // Each added column is qualified by the table and named apart from
    // every name of the text, so that it cannot take the place of a name
    // the query uses (an alias that equals a key column, in ORDER BY).
    const std::vector<TSqlToken> tokens = LexSql(e.Sql);
    auto used = [&tokens](const String& name) {
        return std::any_of(tokens.begin(), tokens.end(), [&name](const TSqlToken& k) {
            return (k.Kind == TSqlToken::Word || k.Kind == TSqlToken::Bracketed || k.Kind == TSqlToken::Quoted) &&
                   SameText(KeyColUnquoted(k), name);
        });
    };
    const String qualifier = Bracketed(s.Alias.empty() ? s.Table : s.Alias) + u".";
    String added;
    Integer number = 0;
    for (const String& key : *e.KeyNames) {
        const bool selected = std::any_of(s.Items.begin(), s.Items.end(),
                                          [&key](const auto& x) { return SameText(x.Column, key); });
        if (selected)
            continue;
        String name;
        do
            name = u"KvxKey" + IntToStr(++number);
        while (used(name));
        e.HiddenKeys.push_back(key);
        added += u", " + qualifier + Bracketed(key) + u" AS " + Bracketed(name);
    }
    if (!added.empty())
        e.Sql.insert(s.ListEnd, added);
}

bool ResultColumnsComplete(const TExecution& e, const std::vector<TBackendColumn>& columns)
{
    // Nothing hidden to name, no key to mark, and base names the server
    // gave (or no columns at all).
    return e.HiddenKeys.empty() && !e.UniqueRows &&
           (columns.empty() ||
            std::any_of(columns.begin(), columns.end(), [](const TBackendColumn& c) { return !c.BaseTable.empty(); }));
}

void CompleteResultColumns(TExecution& e, std::vector<TBackendColumn>& columns)
{
    const std::size_t hidden = e.HiddenKeys.size() < columns.size() ? e.HiddenKeys.size() : 0;
    const std::size_t visible = columns.size() - hidden;
    const bool described = std::any_of(columns.begin(), columns.begin() + Int64(visible),
                                       [](const TBackendColumn& c) { return !c.BaseTable.empty(); });
    if (!described) {
        KeyColReadText(e);
        if (e.Select)
            KeyColNamesFromText(*e.Select, columns, visible);
    }
    for (std::size_t k = 0; k < hidden; ++k) {
        TBackendColumn& c = columns[visible + k];
        // Named in the text apart from the query's own names; known to the
        // consumer by the key column's name.
        c.Name = e.HiddenKeys[k];
        if (c.BaseTable.empty() && e.Select) {
            c.BaseCatalog = e.Select->Catalog;
            c.BaseSchema = e.Select->Schema;
            c.BaseTable = e.Select->Table;
            c.BaseColumn = e.HiddenKeys[k];
        }
    }
    if (e.UniqueRows)
        KeyColMarkKeys(e, columns);
}

}  // namespace OleDbProvider
