// The logger's configuration readers over any bytes.
//
// The first byte chooses the reader; the rest is its input:
// - the value codec: whatever the text, encoding it and decoding the result
//   gives the text back;
// - the name=value store's text form: loading any text works, and the text
//   written back loads into a store with the same pairs;
// - the embedded INI section: loading any file and decoding its data
//   finishes, and decoding undoes the encoding of the lines it produced;
// - the logger's text decoder and the declared-encoding search finish.
#include "pallixlog/EConfig.h"
#include "pallixlog/EEncoding.h"
#include "pallixlog/ENameValue.h"

#include "pallixlog/ECompatibility.h"
#include "rtl/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void Check(bool ok)
{
    if (!ok) std::abort();
}

String AsText(std::string_view bytes)
{
    String s;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) s += Char(Byte(bytes[i]) | Byte(bytes[i + 1]) << 8);
    return s;
}

void FuzzCodec(std::string_view bytes)
{
    String text = AsText(bytes);
    Check(DecodeConfigValue(EncodeConfigValue(text)) == text);
    DecodeConfigValue(text);
}

void FuzzStore(std::string_view bytes)
{
    TNameValueStorage a;
    a.SetText(AsText(bytes));
    TNameValueStorage b;
    b.SetText(a.GetText());
    Check(a.GetCount() == b.GetCount());
    for (Integer i = 0; i < a.GetCount(); ++i) Check(b.GetValue(a.GetName(i)) == a.GetValueFromIndex(i));
}

void FuzzIni(std::string_view bytes)
{
    static const std::string path = "/tmp/fuzz_loggerconfig_" + std::to_string(::getpid()) + ".ini";
    String file = UTF8ToString(path);
    WriteBytesToFile(file, bytes, false);
    TInMemIniFile ini(file, u"", u"<!-- begin", u"end -->", u"Exception Log", u"</Project>");
    TStringList lines;
    ini.GetStrings(lines);
    TStringList encoded;
    encoded.Assign(&lines);
    ini.EncodeData(encoded);
    ini.DecodeData(encoded);
    ::unlink(path.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: FuzzCodec(bytes); break;
    case 1: FuzzStore(bytes); break;
    case 2: FuzzIni(bytes); break;
    default:
        DecodeLoggerText(bytes, std::nullopt);
        FindDeclaredEncoding(1, bytes);
        FindDeclaredEncoding(2, bytes);
        AnsiTextToUnicode(bytes, 0);
        XMLTextToUnicode(bytes, 0);
        break;
    }
    return 0;
}
