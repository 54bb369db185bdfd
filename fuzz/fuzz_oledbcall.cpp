// The parameter-marker count and the call-escape parser over arbitrary
// text (the bytes taken as UTF-16 code units): no failure, never more
// markers than question marks, and a parsed call never claims more markers
// than the text has.
#include "oledb/PgDialect.h"
#include "oledb/Provider.h"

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

    const std::size_t markers = CountMarkers(sql);
    std::size_t bare = 0;
    for (Char c : sql)
        bare += c == u'?';
    Check(markers <= bare);

    TCallEscape call;
    if (ParseCallEscape(sql, call)) {
        Check(call.Arguments + (call.ReturnValue ? 1 : 0) <= markers);
        Check(!call.Procedure.empty());
    }
    return 0;
}
