// The parameter-marker count and the call-escape parser over arbitrary
// text (the bytes taken as UTF-16 code units): no failure, never more
// markers than question marks, and a parsed call never claims more markers
// than the text has. An EXEC taken to its call escape is one the parser
// reads, with the text's markers. The first marker is also taken as a table-valued
// parameter and written out for both servers: no failure, and every
// scalar marker's place lies within what is sent.
#include "oledb/PgDialect.h"
#include "oledb/Provider.h"
#include "oledb/ProviderInternal.h"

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

    String escape;
    if (ExecAsCallEscape(sql, escape) == TExecForm::Call) {
        TCallEscape exec;
        Check(ParseCallEscape(escape, exec));
        Check(CountMarkers(escape) == markers);
    } else {
        Check(escape.empty());
    }

    if (markers > 0 && markers < 64) {
        std::vector<TBackendParam> params(markers);
        for (std::size_t i = 0; i < markers; ++i)
            params[i].Direction = i % 3 == 2 ? TParamDirection::Output : TParamDirection::Input;
        OleDbProvider::TTableValue table;
        table.TypeName = u"dbo.T";
        table.Columns.resize(2);
        table.Columns[0].Name = u"a]b";
        table.Columns[1].Name = u"c";
        table.Rows = {{Int64(1), String(u"x")}, {TBackendValue{}, TBackendValue{}}};
        const std::map<std::size_t, OleDbProvider::TTableValue> tables{{0, table}};
        for (bool pg : {false, true}) {
            OleDbProvider::TExpandedStatement x = OleDbProvider::ExpandTableParams(sql, params, tables, pg);
            Check(x.At.size() == markers && x.At[0] == std::size_t(-1));
            for (std::size_t at : x.At)
                Check(at == std::size_t(-1) || at < x.Params.size());
        }
    }
    return 0;
}
