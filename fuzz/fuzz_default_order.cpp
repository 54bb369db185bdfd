// The provider's default order read from an arbitrary ORDER BY list: the
// scan either gives index fields or stops with the lexer's exception, and
// every field it names is one of the known columns, every descending field
// is also among the fields, and nothing is ever empty between separators.
#include "framework/DBAccessService.h"

#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

std::vector<String> SplitList(const String& List)
{
    std::vector<String> parts;
    if (List.empty())
        return parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = List.find(u';', start);
        parts.push_back(List.substr(start, sep == String::npos ? String::npos : sep - start));
        if (sep == String::npos)
            return parts;
        start = sep + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Bytes map onto characters one to one (Latin-1).
    String orderBy;
    for (std::size_t i = 0; i < size; ++i)
        orderBy += static_cast<Char>(data[i]);
    const std::vector<String> columns = {u"ID", u"NAME", u"CREATED"};
    auto isColumn = [&columns](const String& name) {
        for (const String& c : columns)
            if (SameText(c, name))
                return true;
        return false;
    };
    String fields, descFields;
    try {
        ScanDefaultOrder(orderBy, SQLParserClassOf<TSQLParser>(), nullptr, isColumn, columns, fields, descFields);
    } catch (const Exception&) {
        return 0;
    }
    const std::vector<String> named = SplitList(fields);
    for (const String& f : named)
        Check(isColumn(f));
    for (const String& d : SplitList(descFields)) {
        bool found = false;
        for (const String& f : named)
            found = found || f == d;
        Check(found);
    }
    return 0;
}
