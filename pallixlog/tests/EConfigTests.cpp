// The value codec, the configuration store over the registry and INI files,
// indirect registry strings, multi-line lists, profile strings and the
// embedded INI section.
#include "pallixlog/EConfig.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/Exceptions.h"
#include "rtl/Utf.h"
#include "windows/Profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

class ConfigTempFolder {
public:
    ConfigTempFolder()
    {
        char tmpl[] = "/tmp/kvxconfigXXXXXX";
        FPath = ::mkdtemp(tmpl);
    }
    ~ConfigTempFolder() { std::filesystem::remove_all(FPath); }
    String File(const char* name) const { return UTF8ToString(FPath + "/" + name); }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// A registry of its own for each test, in a temporary folder.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KVX_REGISTRY", (FDir.Path() + "/registry.txt").c_str(), 1);
        ResetRegistry();
        ConfigInit();
    }
    void TearDown() override
    {
        ConfigDone();
        ::unsetenv("KVX_REGISTRY");
        ResetRegistry();
    }
    ConfigTempFolder FDir;
};

void ConfigTestsPut16(std::string& b, std::size_t at, unsigned v)
{
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}
void ConfigTestsPut32(std::string& b, std::size_t at, unsigned v)
{
    ConfigTestsPut16(b, at, v & 0xFFFF);
    ConfigTestsPut16(b, at + 2, v >> 16);
}

// The smallest PE image a string-table reader accepts: headers, one
// ".rsrc" section at RVA 0x1000 (file offset 0x200) holding the directory
// RT_STRING -> block 1 (ids 0..15) -> language 0x409, and that block with
// string 12 = text and every other slot empty.
std::string StringTablePE(const std::u16string& text)
{
    std::string b(0x400, '\0');
    b[0] = 'M', b[1] = 'Z';
    ConfigTestsPut32(b, 0x3C, 0x40);
    ConfigTestsPut32(b, 0x40, 0x4550);           // "PE\0\0"
    ConfigTestsPut16(b, 0x44, 0x14C);            // i386
    ConfigTestsPut16(b, 0x46, 1);                // one section
    ConfigTestsPut16(b, 0x54, 224);              // optional header size (PE32)
    const std::size_t opt = 0x58;
    ConfigTestsPut16(b, opt, 0x10B);             // PE32
    ConfigTestsPut32(b, opt + 92, 16);           // data directories
    ConfigTestsPut32(b, opt + 96 + 16, 0x1000);  // resource directory RVA
    ConfigTestsPut32(b, opt + 96 + 20, 0x100);
    const std::size_t sec = opt + 224;
    std::memcpy(&b[sec], ".rsrc", 5);
    ConfigTestsPut32(b, sec + 8, 0x200);         // virtual size
    ConfigTestsPut32(b, sec + 12, 0x1000);       // RVA
    ConfigTestsPut32(b, sec + 16, 0x200);        // raw size
    ConfigTestsPut32(b, sec + 20, 0x200);        // raw offset
    const std::size_t r = 0x200;
    ConfigTestsPut16(b, r + 14, 1);              // root: one id entry
    ConfigTestsPut32(b, r + 16, 6);              // RT_STRING
    ConfigTestsPut32(b, r + 20, 0x80000000 | 0x18);
    ConfigTestsPut16(b, r + 0x18 + 14, 1);
    ConfigTestsPut32(b, r + 0x18 + 16, 1);       // block 1 = ids 0..15
    ConfigTestsPut32(b, r + 0x18 + 20, 0x80000000 | 0x30);
    ConfigTestsPut16(b, r + 0x30 + 14, 1);
    ConfigTestsPut32(b, r + 0x30 + 16, 0x409);
    ConfigTestsPut32(b, r + 0x30 + 20, 0x48);    // data entry
    std::string block;
    for (int i = 0; i < 16; ++i) {
        std::u16string s = i == 12 ? text : std::u16string();
        block += char(s.size() & 0xFF), block += char(s.size() >> 8);
        for (char16_t c : s) block += char(c & 0xFF), block += char(c >> 8);
    }
    ConfigTestsPut32(b, r + 0x48, 0x1000 + 0x58);
    ConfigTestsPut32(b, r + 0x48 + 4, unsigned(block.size()));
    std::memcpy(&b[r + 0x58], block.data(), block.size());
    return b;
}

} // namespace

TEST(ConfigCodec, EncodeDecodeTable)
{
    struct Case {
        String Plain, Stored;
    };
    const Case cases[] = {
        {u"", u"\"\""},
        {u"0042", u"0042"},
        {u"-7", u"-7"},
        {u"a--b", u"\"a\\d\\db\""},
        {u"a-b", u"\"a-b\""},
        {u"x\r\ny", u"\"x\\r\\ny\""},
        {u"say \"hi\"", u"\"say \\qhi\\q\""},
        {u"c:\\dir\\", u"\"c:\\\\dir\\\\\""},
        {u"99999999999999999999", u"\"99999999999999999999\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeConfigValue(c.Plain), c.Stored) << StringToUTF8(c.Plain);
        EXPECT_EQ(DecodeConfigValue(c.Stored), c.Plain) << StringToUTF8(c.Stored);
    }
    // Text that is not ours comes back as it came.
    EXPECT_EQ(DecodeConfigValue(u"\"a\\xb\""), u"\"a\\xb\"");
    EXPECT_EQ(DecodeConfigValue(u"plain"), u"plain");
    EXPECT_EQ(DecodeConfigValue(u"\"open"), u"\"open");
    EXPECT_EQ(DecodeConfigValue(u"\"a\\\""), u"a\\");      // a final backslash stays
    EXPECT_EQ(DecodeConfigValue(u"\"a\"\"b\"tail"), u"a\"b");
}

TEST(ProfileStrings, SectionsKeysAndRawValues)
{
    ConfigTempFolder dir;
    String f = dir.File("p.ini");
    EXPECT_EQ(GetPrivateProfileStringW(u"S", u"k", u"def", f), u"def");
    ASSERT_TRUE(WritePrivateProfileStringW(u"Main", u"Key", u"\"quoted\"", f));
    ASSERT_TRUE(WritePrivateProfileStringW(u"Other", u"Key", u"2", f));
    ASSERT_TRUE(WritePrivateProfileStringW(u"MAIN", u"key", u" \"new\" ", f));
    ASSERT_TRUE(WritePrivateProfileStringW(u"main", u"Second", u"x", f));
    EXPECT_EQ(GetPrivateProfileStringW(u"main", u"KEY", u"", f), u"\"new\"");
    EXPECT_EQ(GetPrivateProfileStringW(u"Other", u"key", u"", f), u"2");
    EXPECT_EQ(LoadFileToAnsiString(f), "[Main]\r\nkey= \"new\" \r\nSecond=x\r\n[Other]\r\nKey=2\r\n");
    EXPECT_FALSE(WritePrivateProfileStringW(u"Main", u"Key", u"a\r\nb", f));

    // A file that begins with FF FE stays UTF-16LE.
    String w = dir.File("w.ini");
    WriteBytesToFile(w, "\xFF\xFE", false);
    ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"k", u"\u00E9", w));
    EXPECT_EQ(LoadFileToAnsiString(w), std::string("\xFF\xFE[\0S\0]\0\r\0\n\0k\0=\0\xE9\0\r\0\n\0", 22));
    EXPECT_EQ(GetPrivateProfileStringW(u"s", u"K", u"", w), u"\u00E9");
}

TEST_F(ConfigTest, StoreRoundTripsInRegistryAndIni)
{
    WriteConfigString(u"User", u"Email", u"a\r\nb");
    EXPECT_EQ(ReadConfigString(u"User", u"Email", u""), u"a\r\nb");
    // The registry keeps the value raw.
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, u"\\Software\\PallixLab\\PallixLog\\7.0\\User", u"Email", u""),
              u"a\r\nb");
    EXPECT_EQ(ReadConfigString(u"User", u"Missing", u"dflt"), u"dflt");

    String ini = FDir.File("config.ini");
    SetConfigStore(false, ini);
    WriteConfigString(u"User", u"Email", u"a\r\nb \"x\"");
    EXPECT_EQ(ReadConfigString(u"User", u"Email", u""), u"a\r\nb \"x\"");
    EXPECT_EQ(GetPrivateProfileStringW(u"User", u"Email", u"", ini), u"\"a\\r\\nb \\qx\\q\"");
    EXPECT_EQ(LoadFileToAnsiString(ini).substr(0, 2), "\xFF\xFE");
}

TEST_F(ConfigTest, RegistryStringsAndIndirectStrings)
{
    String dll = FDir.File("texts.dll");
    std::string pe = StringTablePE(u"Fixture string twelve");
    WriteBytesToFile(dll, pe, false);

    auto put = [](const String& name, const std::u16string& raw) {
        WriteRegString(HKEY_CURRENT_USER, u"\\Software\\Test", name, raw);
    };
    put(u"Indirect", u"@" + dll + u",-12");
    put(u"Fallback", u"@missing.dll,-3;fb");
    put(u"Short", u"@x;fb");
    put(u"NoString", u"@" + dll + u",-13");
    put(u"BadId", u"@" + dll + u",-x");
    put(u"WithZero", std::u16string(u"abc\0", 4));
    put(u"Empty", u"");
    auto read = [](const String& name) { return ReadRegString(HKEY_CURRENT_USER, u"Software\\Test", name, u"dflt"); };
    EXPECT_EQ(read(u"Indirect"), u"Fixture string twelve");
    EXPECT_EQ(read(u"Fallback"), u"fb");
    EXPECT_EQ(read(u"Short"), u"fb");
    EXPECT_EQ(read(u"NoString"), u"@" + dll + u",-13");
    EXPECT_EQ(read(u"BadId"), u"@" + dll + u",-x");
    EXPECT_EQ(read(u"WithZero"), u"abc");
    EXPECT_EQ(read(u"Empty"), u"");
    EXPECT_EQ(read(u"Absent"), u"dflt");
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, u"No\\Such\\Key", u"x", u"dflt"), u"dflt");

    // %variables% in the file name come from the environment.
    ::setenv("KVX_TEST_FIXTURES", FDir.Path().c_str(), 1);
    put(u"Env", u"@%KVX_TEST_FIXTURES%/texts.dll,-12");
    EXPECT_EQ(read(u"Env"), u"Fixture string twelve");
    ::unsetenv("KVX_TEST_FIXTURES");

    String text;
    EXPECT_FALSE(LoadPEStringResource(FDir.File("registry.txt"), 12, text));
    std::string cut = pe.substr(0, 0x260);
    WriteBytesToFile(dll, cut, false);
    EXPECT_FALSE(LoadPEStringResource(dll, 12, text));
}

TEST_F(ConfigTest, ConfigListsRoundTripQuotesAndEmptyText)
{
    TStringList lines;
    lines.SetText(u"Count T=2\r\nT0=\"a\"\r\nT1=\"b\"\r\n");
    EXPECT_EQ(ReadConfigList(lines, u"Count T", u"T", u"def"), u"a\r\nb");
    lines.SetText(u"T=\"one\\r\\ntwo\"");
    EXPECT_EQ(ReadConfigList(lines, u"Count T", u"T", u"def"), u"one\r\ntwo");
    lines.Clear();
    EXPECT_EQ(ReadConfigList(lines, u"Count T", u"T", u"def"), u"def");
    EXPECT_EQ(GetListValue(lines, u"x", u"d"), u"d");

    String ini = FDir.File("list.ini");
    const String texts[] = {u"say \"hi\"\r\nbye", u""};
    for (const String& text : texts) {
        WriteConfigList(ini, u"Texts", u"Count T", text, u"T");
        TStringList read;
        for (const char16_t* key : {u"Count T", u"T0", u"T1"}) {
            String v = GetPrivateProfileStringW(u"Texts", key, u"\x01", ini);
            if (v != u"\x01") read.Add(String(key) + u"=" + v);
        }
        EXPECT_EQ(ReadConfigList(read, u"Count T", u"T", u"default"), text);
    }
}

TEST(InMemIniFile, UpdateFileKeepsTheHostAndItsTimes)
{
    ConfigTempFolder dir;
    String host = dir.File("project.xml");
    const std::string before = "<Project>\r\n  <Item>caf\xE9</Item>\r\n  <!-- PallixLog\r\n";
    const std::string after = "  PallixLog -->\r\n</Project>";
    WriteBytesToFile(host, before + "[Exception Log]\r\nPallixLog Version=700\r\nOld=1\r\n" + after, false);
    TFileTimes times = GetFileTimes(host);
    times.LastWriteTime -= 3600LL * 1000000000LL;
    SetFileTimes(host, times);

    {
        TInMemIniFile ini(host, u"", u"<!-- PallixLog", u"PallixLog -->", u"Exception Log", u"</Project>");
        EXPECT_EQ(ini.ReadString(u"exception log", u"OLD", u""), u"1");
        ini.WriteString(u"Exception Log", u"Text", u"a<b> & 100% \u00E9");
        ini.DeleteKey(u"Exception Log", u"Old");
        ini.UpdateFile();
    }
    std::string now = LoadFileToAnsiString(host);
    // The marker lines are rewritten; everything outside them stays byte for byte.
    ASSERT_EQ(now.substr(0, before.size() - 18), before.substr(0, before.size() - 18)) << now;
    EXPECT_EQ(now.substr(now.size() - after.size() + 2), after.substr(2)) << now;
    EXPECT_NE(now.find("Text=a%U003Cb%U003E %U0026 100%% %U00E9"), std::string::npos) << now;
    EXPECT_EQ(now.find("Old=1"), std::string::npos);
    EXPECT_EQ(GetFileTimes(host).LastWriteTime, times.LastWriteTime);

    TInMemIniFile again(host, u"", u"<!-- PallixLog", u"PallixLog -->", u"Exception Log", u"</Project>");
    EXPECT_EQ(again.ReadString(u"Exception Log", u"Text", u""), u"a<b> & 100% \u00E9");

    // A file without the section falls back to the older file.
    TInMemIniFile fallback(dir.File("new.ini"), host, u"<!-- PallixLog", u"PallixLog -->", u"Exception Log", u"");
    EXPECT_EQ(fallback.ReadString(u"Exception Log", u"Text", u""), u"a<b> & 100% \u00E9");
    // A host without the section gets it before the closing text.
    String bare = dir.File("bare.xml");
    WriteBytesToFile(bare, "<Project>\r\n  </Project>", false);
    TInMemIniFile fresh(bare, u"", u"<!-- PallixLog", u"PallixLog -->", u"Exception Log", u"</Project>");
    fresh.WriteString(u"Exception Log", u"A", u"1");
    fresh.UpdateFile();
    EXPECT_EQ(LoadFileToAnsiString(bare),
              "<Project>\r\n<!-- PallixLog\r\n[Exception Log]\r\nA=1\r\nPallixLog -->\r\n  </Project>");
}

TEST(InMemIniFile, EncodeAndDecodeData)
{
    ConfigTempFolder dir;
    TInMemIniFile ini(dir.File("none.ini"), u"", u"<%first>", u"<last>", u"Exception Log", u"");
    TStringList lines;
    lines.Add(u"<%first>");
    lines.Add(u"[Exception Log]");
    lines.Add(u"PallixLog Version=700");
    lines.Add(u"Pct=5%\x01");
    lines.Add(u"1.5");
    lines.Add(u"<last>");
    ini.EncodeData(lines);
    EXPECT_EQ(lines.Get(0), u"<%%first>");
    EXPECT_EQ(lines.Get(3), u"Pct=5%%%U0001");
    EXPECT_EQ(lines.Get(4), u"1.5");
    EXPECT_EQ(lines.Get(5), u"<last>");

    // Decoding needs a version above 463 and no "<" or ">" in the text.
    TStringList body;
    body.SetText(u"[Exception Log]\r\nPallixLog Version=700\r\nA=%U00E9%41%%\r\n");
    ini.SetStrings(body);
    ini.DecodeData(body);
    EXPECT_EQ(body.Get(2), u"A=\u00E9A%");
    TStringList angled;
    angled.SetText(u"[Exception Log]\r\nPallixLog Version=700\r\nA=%U00E9<\r\n");
    ini.DecodeData(angled);
    EXPECT_EQ(angled.Get(2), u"A=%U00E9<");
    TStringList bad;
    bad.SetText(u"[Exception Log]\r\nA=%U00E9%zz\r\n");
    ini.DecodeData(bad);
    EXPECT_EQ(bad.Get(1), u"A=%U00E9%zz");
}
