// The PostgreSQL dialect adapter over arbitrary text (the bytes taken as
// UTF-16 code units, so every character, lone surrogates included, can
// occur): the lexer gives every character back, the rewrite never fails,
// text whose literals, names and comments are all closed stays so after
// the rewrite, and the markers it takes out exist in the input.
#include "oledb/PgDialect.h"

#include "rtl/Utf.h"

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    String sql;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sql += static_cast<Char>(data[i] | (data[i + 1] << 8));
    if (size % 2)
        sql += static_cast<Char>(data[size - 1]);

    String joined;
    std::size_t markers = 0;
    for (const TSqlToken& t : LexSql(sql)) {
        Check(!t.Text.empty());
        joined += t.Text;
        markers += t.Kind == TSqlToken::Marker;
        if (t.Kind == TSqlToken::Bracketed || t.Kind == TSqlToken::Quoted)
            Check(StringToUTF8(PgFoldName(t.Text)).size() <= 63);
    }
    Check(joined == sql);

    TPgDialect dialect;
    TPgDialect::TRewritten r = dialect.Rewrite(sql);
    if (SqlLexesCleanly(sql))
        Check(SqlLexesCleanly(r.Sql));
    for (std::size_t m : r.RowOutputMarkers)
        Check(m < markers);
    Check(r.RowOutputMarkers.size() <= r.StatementCount);
    return 0;
}
