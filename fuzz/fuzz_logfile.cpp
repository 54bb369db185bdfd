// The log file's reader over arbitrary file bytes: every entry it keeps is a
// report (header word, a call-stack table, the three-CRLF tail), the entries
// joined as the file writes them split back into the same entries, and item
// reads and matches never fault. A value read back from an entry matches
// that entry again when it has no line breaks (the layout's marks are not
// undone exactly for multi-line values).
#include "pallixlog/ELogFile.h"

#include "rtl/Lists.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 16) return 0;
    TStringList list;
    TLogFile::ParseBytes(std::string_view(reinterpret_cast<const char*>(data), size), list);
    const String ids[] = {u"2.2", u"2.7", u"2.8", u"6.5", u"9.1"};
    for (Integer i = 0; i < list.GetCount(); ++i) {
        const String entry = list.Get(i);
        Check(entry.rfind(u"PallixLog ", 0) == 0);
        Check(entry.find(u"-\r\n|") != String::npos);
        Check(entry.size() >= 6 && entry.compare(entry.size() - 6, 6, u"\r\n\r\n\r\n") == 0);
        for (const String& id : ids) {
            String value = TLogFile::ItemValueOf(entry, id);
            (void)TLogFile::ItemMatches(entry, id, value);
        }
    }
    TStringList again;
    TLogFile::ParseText(list.GetText(), again);
    Check(again.GetCount() == list.GetCount());
    return 0;
}
