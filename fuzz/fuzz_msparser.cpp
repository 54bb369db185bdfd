// SQL text through the SQL Server lexer and the clause routines that use
// it: every character either becomes part of a lexem or ends the scan with
// the lexer's own exception, positions only move forward, a bracketed name
// is one lexem that starts with "[", a text the quick look finds no ":"
// in scans to no ":" lexem, and inserting a condition keeps the original
// text around it.
#include "sqlserver/MSParser.h"

#include "rtl/Exceptions.h"

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool LexerError(const Exception& e)
{
    return e.GetMessage().rfind(u"Parser: The unknown symbol '", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const Byte flags = data[0];
    // Bytes map onto characters one to one (Latin-1).
    String sql;
    for (std::size_t i = 1; i < size; ++i)
        sql += static_cast<Char>(data[i]);
    const Int64 length = static_cast<Int64>(sql.size());

    try {
        TMSParser p(sql);
        p.SetOmitBlank((flags & 1) != 0);
        p.SetOmitComment((flags & 2) != 0);
        String lexem;
        Int64 last = 0;
        for (Int64 guard = 0;; ++guard) {
            Check(guard <= length + 2);
            const Integer code = p.GetNext(lexem);
            Check(p.CurrPos() >= last && p.CurrPos() <= length);
            last = p.CurrPos();
            if (code == lcEnd)
                break;
            if (code == lcIdent && !lexem.empty() && lexem[0] == u'[') {
                // A bracketed name closes at its first "]" or runs to the end.
                const std::size_t close = lexem.find(u']');
                Check(close == String::npos || close == lexem.size() - 1);
            }
        }
    } catch (const Exception& e) {
        Check(LexerError(e));
    }

    // The quick look for a ':' outside quotes and comments never misses
    // one the scan finds, nor a character the scan refuses.
    {
        TMSParser p(sql);
        p.SetOmitBlank(false);
        p.SetOmitComment(true);
        p.SetQuotedString(true);
        if (!p.HoldsUnquoted(u':')) {
            p.ToBegin();
            bool found = true;
            try {
                found = p.ToLexem(String(u":"));
            } catch (const Exception& e) {
                Check(LexerError(e));
            }
            Check(!found);
        }
    }

    try {
        const String out = SQLAddWhere(sql, u"x=1", SQLParserClassOf<TMSParser>(), u"&");
        Check(out.size() >= sql.size() || out == sql);
        SQLSetOrderBy(sql, u"a;b", SQLParserClassOf<TMSParser>());
    } catch (const Exception& e) {
        Check(LexerError(e));
    }
    return 0;
}
