// The provider statement's marker replacement over arbitrary SQL: it either
// gives a text or stops with the lexer's exception, and the text it gives is
// the input with exactly Count "?" characters each turned into ":" and its
// running number, everything else unchanged.
#include "framework/DBAccessService.h"

#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Bytes map onto characters one to one (Latin-1).
    String sql;
    for (std::size_t i = 0; i < size; ++i)
        sql += static_cast<Char>(data[i]);
    Integer count = -1;
    String result;
    try {
        result = ReplaceParamMarkers(sql, SQLParserClassOf<TSQLParser>(), count);
    } catch (const Exception&) {
        return 0;
    }
    Check(count >= 0);
    // Walk both texts: a "?" left alone stays "?", a replaced one is ":"
    // and the next number; every other character is copied.
    std::size_t i = 0, j = 0;
    Integer next = 1;
    for (; i < sql.size() && j < result.size(); ++i) {
        if (sql[i] == u'?' && result[j] != u'?') {
            const String number = u":" + IntToStr(next++);
            Check(result.compare(j, number.size(), number) == 0);
            j += number.size();
            continue;
        }
        Check(sql[i] == result[j]);
        ++j;
    }
    Check(i == sql.size() && j == result.size());
    Check(next - 1 == count);
    return 0;
}
