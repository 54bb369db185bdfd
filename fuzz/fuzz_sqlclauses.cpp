// The clause routines over arbitrary SQL and conditions: they either give
// a result or stop with the lexer's exception, never read or write outside
// the text, and keep the promises that do not depend on the SQL's shape.
#include "store/CRParser.h"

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

bool LexerError(const Exception& e)
{
    return e.GetMessage().rfind(u"Parser: The unknown symbol '", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool omitComments = (data[0] & 1) != 0;
    // Bytes map onto characters one to one (Latin-1), the SQL and the
    // condition separated by the first '|'.
    String sql, condition;
    bool inCondition = false;
    for (std::size_t i = 1; i < size; ++i) {
        const Char c = static_cast<Char>(data[i]);
        if (c == u'|' && !inCondition)
            inCondition = true;
        else
            (inCondition ? condition : sql) += c;
    }
    const TSQLParserClass cls = SQLParserClassOf<TSQLParser>();

    try {
        SQLGetFrom(sql, cls, omitComments, u"&");
        SQLGetWhere(sql, cls, omitComments, u"&");
        SQLGetOrderBy(sql, cls);
        SQLGetFirstTable(sql);

        String wrapped = condition;
        Int64 endPos = 0, startPos = 0;
        SQLGetWherePositions(sql, wrapped, cls, endPos, startPos, u"&", omitComments);
        Check(endPos >= -1 && endPos <= static_cast<Int64>(sql.size()));
        Check((endPos == -1) == (startPos == -1));
        Check(startPos <= endPos + 1);

        const String added = SQLAddWhere(sql, condition, cls, u"&", omitComments);
        if (Trim(condition).empty() || endPos == -1)
            Check(added == sql);
        else
            Check(added.size() >= sql.size() + wrapped.size());

        SQLSetWhere(sql, condition, cls, omitComments);
        const String removed = SQLSetWhere(sql, String(), cls, omitComments);
        Check(removed.size() <= sql.size() + 1);
        SQLSetOrderBy(sql, condition, cls);
        const String unordered = SQLSetOrderBy(sql, String(), cls);
        Check(unordered.size() <= sql.size() + 1);
    } catch (const Exception& e) {
        Check(LexerError(e));
    }
    return 0;
}
