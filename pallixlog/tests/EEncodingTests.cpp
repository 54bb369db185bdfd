// Encoders, declared-encoding decoding and text files of the logger.
#include "pallixlog/EEncoding.h"

#include "pallixlog/ECompatibility.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

class EncodingTempFolder {
public:
    EncodingTempFolder()
    {
        char tmpl[] = "/tmp/kvxencodingXXXXXX";
        FPath = ::mkdtemp(tmpl);
    }
    ~EncodingTempFolder() { std::filesystem::remove_all(FPath); }
    String File(const char* name) const { return UTF8ToString(FPath + "/" + name); }

private:
    std::string FPath;
};

} // namespace

TEST(LoggerEncoding, Base64AndUrlAndMimeHeader)
{
    const std::pair<const char*, const char*> b64[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xFF\xFE", "//4="}};
    for (auto [in, want] : b64) EXPECT_EQ(Base64EncodeString(in), UTF8ToString(want)) << in;
    EXPECT_EQ(CalcEncodedSize(4), 8u);
    EXPECT_EQ(URLEncode(u"~ "), u"%7E%20");
    EXPECT_EQ(URLEncode(u"a-Z.0_\u00E9"), u"a-Z.0_%C3%A9");
    EXPECT_EQ(EncodeMIMEHeaderText(u"plain text"), "plain text");
    // One character above 127 puts the whole text into one encoded word.
    EXPECT_EQ(EncodeMIMEHeaderText(u"Jos\u00E9 Smith"), "=?utf-8?B?Sm9zw6kgU21pdGg=?=");
}

TEST(LoggerEncoding, FindDeclaredEncoding)
{
    EXPECT_EQ(FindDeclaredEncoding(1, "status=0\r\ncodepage=windows-1251\r\nrest"), "windows-1251");
    EXPECT_EQ(FindDeclaredEncoding(2, "<?xml version=\"1.0\" encoding=\"utf-8\"?>"), "utf-8");
    EXPECT_EQ(FindDeclaredEncoding(2, "<?xml encoding= koi8-r >"), "koi8-r");
    EXPECT_EQ(FindDeclaredEncoding(1, "no marker here"), "");
    EXPECT_EQ(FindDeclaredEncoding(1, "CodePage="), "");
}

TEST(LoggerEncoding, DecodersFollowDeclarationOrGuess)
{
    EXPECT_EQ(CodePageFromCharsetName(u"UTF-8"), 65001u);
    EXPECT_EQ(CodePageFromCharsetName(u"koi8-r"), 20866u);
    EXPECT_EQ(CodePageFromCharsetName(u"no-such"), 0u);
    EXPECT_EQ(CharsetToCodePage(204), 1251u);
    EXPECT_EQ(CodePageFromLanguageName(u"russian"), 1251u);

    // "Привет" in windows-1251, declared in lower case.
    EXPECT_EQ(AnsiTextToUnicode("codepage=windows-1251\n\xCF\xF0\xE8\xE2\xE5\xF2", 0),
              u"codepage=windows-1251\n\u041F\u0440\u0438\u0432\u0435\u0442");
    EXPECT_EQ(AnsiTextToUnicode("CodePage=utf-8\n\xC3\xA9", 0), u"CodePage=utf-8\n\u00E9");
    EXPECT_EQ(AnsiTextToUnicode(std::string("h\0i\0", 4), 0), u"hi");
    EXPECT_EQ(AnsiTextToUnicode(std::string("\0h\0i", 4), 0), u"hi");
    EXPECT_EQ(AnsiTextToUnicode("caf\xE9", 0), u"caf\u00E9");

    EXPECT_EQ(XMLTextToUnicode("<?xml encoding=\"utf-8\"?>\xC3\xA9", 0), u"<?xml encoding=\"utf-8\"?>\u00E9");
    EXPECT_EQ(XMLTextToUnicode("<?xml encoding=\"windows-1251\"?>\xE0", 0),
              u"<?xml encoding=\"windows-1251\"?>\u0430");

    EXPECT_EQ(UTF8BOMOrAnsiToString("\xEF\xBB\xBF\xC3\xA9"), u"\u00E9");
    EXPECT_EQ(UTF8OrAnsiToString("\xC3\xA9"), u"\u00E9");
    EXPECT_EQ(UTF8OrAnsiToString("\xE9t\xE9"), u"\u00E9t\u00E9");
}

TEST(LoggerEncoding, DecodeLoggerTextMagicAndMarks)
{
    EXPECT_EQ(DecodeLoggerText("Pallix\xE9", teUTF8), u"Pallix\u00E9");
    // The UTF-16LE magic without a mark: the whole data is UTF-16LE.
    std::string wide("P\0a\0l\0l\0i\0x\0!\0", 14);
    EXPECT_EQ(DecodeLoggerText(wide, std::nullopt), u"Pallix!");
    EXPECT_EQ(DecodeLoggerText(std::string("\xFF\xFEh\0", 4), teUTF8), u"h");
    EXPECT_EQ(DecodeLoggerText("\xC3\xA9", teUTF8), u"\u00E9");
    EXPECT_EQ(DecodeLoggerText("\xE9", std::nullopt), u"\u00E9");
}

TEST(LoggerEncoding, TextFilesKeepTheirMark)
{
    EncodingTempFolder dir;
    String f = dir.File("log.txt");
    SaveTextToFile(f, u"\u00E9a", teUTF8, false);
    SaveTextToFile(f, u"b", teUTF16LE, true); // appending keeps the file's own encoding
    EXPECT_EQ(LoadFileToAnsiString(f), "\xEF\xBB\xBF\xC3\xA9" "ab");
    EXPECT_EQ(DetectFileEncoding(f, std::nullopt), teUTF8);
    EXPECT_EQ(LoadTextFile(f, std::nullopt), u"\u00E9ab");

    String w = dir.File("wide.txt");
    SaveTextToFile(w, u"x", teUTF16LE, false);
    EXPECT_EQ(LoadFileToAnsiString(w), std::string("\xFF\xFEx\0", 4));
    EXPECT_EQ(DetectFileEncoding(dir.File("missing.txt"), teUTF8), teUTF8);
}
