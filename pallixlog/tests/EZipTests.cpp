// Zip archives: the exact layout of plain and password-protected entries,
// what outside readers (Python's zipfile, Info-ZIP unzip) make of them, the
// reader's errors, the end-record search, text encodings and limits, and
// extraction that stays inside its folder.
#include "pallixlog/EZip.h"

#include "pallixlog/EZLib.h"
#include "rtl/Paths.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const String kPassword = u"{7D3E5A91-4C2B-4F08-9A6D-1E5B3C7F2A40}";

Word ZipW(const TBytes& b, std::size_t at) { return static_cast<Word>(b.at(at) | (b.at(at + 1) << 8)); }
Cardinal C(const TBytes& b, std::size_t at) { return ZipW(b, at) | (Cardinal(ZipW(b, at + 2)) << 16); }

TBytes ZipReport()
{
    std::string text;
    for (int i = 0; i < 300; ++i) text += "Exception EAccessViolation at 004A1B2C in KVXRecImport.exe, line " + std::to_string(i) + "\r\n";
    return TBytes(text.begin(), text.end());
}

// An archive in memory with the given entries.
TBytes MakeArchive(const std::vector<std::pair<String, TBytes>>& entries, const String& password = {},
                   Word method = ZIP_METHOD_DEFLATE, const String& comment = {})
{
    TBytesStream out;
    TZipFile zip;
    zip.SetPassword(password);
    zip.SetComment(comment);
    zip.Open(&out, zmWrite);
    for (const auto& [name, data] : entries) zip.Add(data, name, method);
    zip.Close();
    return out.GetBytes();
}

// Extra-field ids in order.
std::vector<Word> ExtraIds(const TBytes& b, std::size_t at, std::size_t length)
{
    std::vector<Word> ids;
    for (std::size_t p = at; p + 4 <= at + length; p += 4 + ZipW(b, p + 2)) ids.push_back(ZipW(b, p));
    return ids;
}

// The central directory's first entry.
std::size_t CentralStart(const TBytes& b)
{
    std::size_t end = b.size() - 22;
    while (C(b, end) != ZIP_SIGNATURE_END) --end;
    return C(b, end + 16);
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / ("kvx-ziptest-" + std::to_string(getpid()) + "-XXXXXX")).string();
        FPath = mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(FPath, ec);
    }
    std::string Path() const { return FPath; }
    String Str() const { return UTF8ToString(FPath); }
    std::string Write(const std::string& name, const TBytes& bytes) const
    {
        std::string p = FPath + "/" + name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return p;
    }

private:
    std::string FPath;
};

bool ZipHave(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

TBytes Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(LoggerZip, PlainEntryLayout)
{
    const TBytes data = ZipReport();
    const TBytes a = MakeArchive({{u"BugReport.px", data}});

    // Local header: final CRC and sizes written back after the data.
    ASSERT_EQ(C(a, 0), ZIP_SIGNATURE_LOCAL);
    EXPECT_EQ(ZipW(a, 4), 20);     // required version
    EXPECT_EQ(ZipW(a, 6), 0x0800); // UTF-8 names, nothing else
    EXPECT_EQ(ZipW(a, 8), 8);
    EXPECT_EQ(C(a, 14), ZipCRC32(0, data.data(), static_cast<Cardinal>(data.size())));
    const Cardinal packed = C(a, 18);
    EXPECT_EQ(C(a, 22), data.size());
    EXPECT_LT(packed, data.size());
    ASSERT_EQ(ZipW(a, 26), 12);
    EXPECT_EQ(std::string(a.begin() + 30, a.begin() + 42), "BugReport.px");
    const Word extra = ZipW(a, 28);
    EXPECT_EQ(ExtraIds(a, 42, extra), (std::vector<Word>{0x7075, 0x000A}));
    // The Unicode path block: version 1, CRC of the raw name, the name.
    EXPECT_EQ(ZipW(a, 44), 5 + 12);
    EXPECT_EQ(a[46], 1);
    EXPECT_EQ(C(a, 47), ZipCRC32(0, "BugReport.px", 12));
    // No descriptor: the central directory follows the data.
    const std::size_t cd = CentralStart(a);
    EXPECT_EQ(cd, 30u + 12 + extra + packed);
    ASSERT_EQ(C(a, cd), ZIP_SIGNATURE_CENTRAL);
    EXPECT_EQ(ZipW(a, cd + 4), (10 << 8) | 20); // made by NTFS, version 2.0
    EXPECT_EQ(C(a, cd + 16), C(a, 14));
    EXPECT_EQ(C(a, cd + 20), packed);
    EXPECT_EQ(C(a, cd + 42), 0u); // local header offset

    // The NTFS times come back as the DOS time within its 2 s.
    TBytesStream in(a);
    TZipFile zip;
    zip.Open(&in, zmRead);
    ASSERT_EQ(zip.GetFileCount(), 1);
    TZipHeader info = zip.GetFileInfo(0);
    EXPECT_EQ(info.FileName, u"BugReport.px");
    EXPECT_NEAR(info.TimeChange, DosDateTimeToDateTime(info.ModifiedDateTime), 2.5 / 86400);
    TBytes back;
    zip.Read(u"BugReport.px", back);
    EXPECT_EQ(back, data);
}

TEST(LoggerZip, PasswordEntryLayoutAndReading)
{
    const TBytes data = ZipReport();
    const TBytes a = MakeArchive({{u"BugReport.px", data}, {u"Screen.png", TBytes(5000, 7)}}, kPassword);

    EXPECT_EQ(ZipW(a, 6), 0x0809);
    EXPECT_EQ(C(a, 14), 0u);
    EXPECT_EQ(C(a, 18), 0u);
    EXPECT_EQ(C(a, 22), 0u);
    const std::size_t cd = CentralStart(a);
    const Cardinal packed = C(a, cd + 20);
    const std::size_t dataStart = 30 + ZipW(a, 26) + ZipW(a, 28);
    // 16-byte descriptor with the real values after the data, whose size
    // counts the 12-byte encryption header.
    const std::size_t desc = dataStart + packed;
    ASSERT_EQ(C(a, desc), ZIP_SIGNATURE_DESCRIPTOR);
    EXPECT_EQ(C(a, desc + 4), ZipCRC32(0, data.data(), static_cast<Cardinal>(data.size())));
    EXPECT_EQ(C(a, desc + 8), packed);
    EXPECT_EQ(C(a, desc + 12), data.size());
    EXPECT_EQ(C(a, desc + 16), ZIP_SIGNATURE_LOCAL); // the next entry
    EXPECT_EQ(ZipW(a, cd + 8), 0x0809);
    EXPECT_EQ(C(a, cd + 16), C(a, desc + 4));
    EXPECT_EQ(C(a, cd + 24), data.size());

    // The header's last byte decrypts to the DOS time's high byte, which
    // outside readers check when sizes follow the data.
    TZipBasicDecryptionEngine engine;
    TZipBasicEncryptionHeader header;
    std::copy(a.begin() + dataStart, a.begin() + dataStart + 12, header);
    const UTF8String pw = StringToUTF8(kPassword);
    const TBytes pass(pw.begin(), pw.end());
    EXPECT_TRUE(engine.VerifyHeader(header, pass, (C(a, 10) & 0xFFFF) << 16));

    TBytesStream in(a);
    TZipFile zip;
    zip.SetPassword(kPassword);
    zip.Open(&in, zmRead);
    TBytes back;
    zip.Read(0, back);
    EXPECT_EQ(back, data);
    zip.Read(1, back);
    EXPECT_EQ(back, TBytes(5000, 7));
    TZipHeader local;
    auto stream = zip.Read(1, local);
    EXPECT_EQ(local.UncompressedSize, 5000u); // taken from the central entry

    // A wrong password whose check byte does not match by chance (the
    // header is random, so one in 256 would).
    String wrong;
    for (int i = 0; wrong.empty(); ++i) {
        const UTF8String w = "wrong" + std::to_string(i);
        TZipBasicDecryptionEngine e;
        if (!e.VerifyHeader(header, TBytes(w.begin(), w.end()), (C(a, 10) & 0xFFFF) << 16) &&
            !e.VerifyHeader(header, TBytes(w.begin(), w.end()), C(a, desc + 4)))
            wrong = UTF8ToString(w);
    }
    zip.SetPassword(wrong);
    try {
        zip.Read(0, back);
        FAIL();
    } catch (const EZIPInvalidPassword& e) {
        EXPECT_EQ(e.GetMessage(), u"ZIP: Invalid Password");
    }
}

TEST(LoggerZip, ReaderAcceptsTheCrcCheckByteWithDescriptor)
{
    // An archive of the other header rule: flag 0x0008 and the CRC's top
    // byte as the check, built by hand.
    const TBytes data = ZipReport();
    const Cardinal crc = ZipCRC32(0, data.data(), static_cast<Cardinal>(data.size()));
    const UTF8String pw = "secret";
    TBytesStream body;
    {
        TZipBasicEncryptionStream enc(&body, TBytes(pw.begin(), pw.end()), crc);
        TZCompressionStream z(&enc, -15, zcDefault);
        z.WriteBuffer(data.data(), static_cast<Integer>(data.size()));
        z.Finish();
    }
    const TBytes packed = body.GetBytes();
    TBytesStream out;
    auto put = [&](std::initializer_list<Cardinal> values, std::initializer_list<int> widths) {
        auto w = widths.begin();
        for (Cardinal v : values) {
            out.WriteBuffer(&v, *w++); // little-endian host
        }
    };
    const Cardinal time = DateTimeToDosDateTime(45000.5);
    put({ZIP_SIGNATURE_LOCAL, 20, 9, 8, time, 0, 0, 0, 1, 0}, {4, 2, 2, 2, 4, 4, 4, 4, 2, 2});
    out.WriteBuffer("r", 1);
    out.WriteBuffer(packed.data(), static_cast<Integer>(packed.size()));
    put({ZIP_SIGNATURE_DESCRIPTOR, crc, Cardinal(packed.size()), Cardinal(data.size())}, {4, 4, 4, 4});
    const Cardinal cd = static_cast<Cardinal>(out.GetPosition());
    put({ZIP_SIGNATURE_CENTRAL, 20, 20, 9, 8, time, crc, Cardinal(packed.size()), Cardinal(data.size()), 1, 0, 0, 0,
         0, 0, 0},
        {4, 2, 2, 2, 2, 4, 4, 4, 4, 2, 2, 2, 2, 2, 4, 4});
    out.WriteBuffer("r", 1);
    const Cardinal cdSize = static_cast<Cardinal>(out.GetPosition()) - cd;
    put({ZIP_SIGNATURE_END, 0, 0, 1, 1, cdSize, cd, 0}, {4, 2, 2, 2, 2, 4, 4, 2});

    out.SetPosition(0);
    TZipFile zip;
    zip.SetPassword(u"secret");
    zip.Open(&out, zmRead);
    TBytes back;
    zip.Read(u"r", back);
    EXPECT_EQ(back, data);
}

TEST(LoggerZip, PasswordWithStoredMethodIsNotEncrypted)
{
    const TBytes data = ZipReport();
    const TBytes a = MakeArchive({{u"BugReport.px", data}}, kPassword, ZIP_METHOD_STORED);
    EXPECT_EQ(ZipW(a, 6), 0x0800);
    EXPECT_EQ(ZipW(a, 8), 0);
    EXPECT_EQ(C(a, 18), data.size());
    const std::size_t dataStart = 30 + ZipW(a, 26) + ZipW(a, 28);
    EXPECT_EQ(TBytes(a.begin() + dataStart, a.begin() + dataStart + data.size()), data);
    EXPECT_EQ(C(a, dataStart + data.size()), ZIP_SIGNATURE_CENTRAL);
}

TEST(LoggerZip, OutsideReadersAcceptArchives)
{
    const bool python = ZipHave("python3");
    const bool unzip = ZipHave("unzip");
    const bool sevenZip = ZipHave("7zz");
    if (!python && !unzip && !sevenZip) GTEST_SKIP() << "no outside zip reader found";
    TempDir dir;
    const TBytes data = ZipReport();
    const std::string plain = dir.Write("plain.zip", MakeArchive({{u"BugReport.px", data}}));
    const std::string locked = dir.Write("locked.zip", MakeArchive({{u"BugReport.px", data}, {u"Übersicht.txt", {65, 66}}}, kPassword));
    const std::string pw = StringToUTF8(kPassword);
    if (python) {
        const std::string script = dir.Write("check.py", [] {
            std::string s = "import sys, zipfile\n"
                            "z = zipfile.ZipFile(sys.argv[1])\n"
                            "pw = sys.argv[3].encode() if len(sys.argv) > 3 else None\n"
                            "assert z.testzip() is None if pw is None else True\n"
                            "assert len(z.read('BugReport.px', pwd=pw)) == int(sys.argv[2])\n"
                            "i = z.getinfo('BugReport.px')\n"
                            "assert i.create_system == 10 and i.create_version == 20\n"
                            "assert i.flag_bits & 0x800\n"
                            "if pw: assert z.read('\\u00dcbersicht.txt', pwd=pw) == b'AB'\n";
            return TBytes(s.begin(), s.end());
        }());
        const std::string size = std::to_string(data.size());
        EXPECT_EQ(std::system(("python3 " + script + " " + plain + " " + size).c_str()), 0);
        EXPECT_EQ(std::system(("python3 " + script + " " + locked + " " + size + " '" + pw + "'").c_str()), 0);
    }
    if (unzip) {
        EXPECT_EQ(std::system(("unzip -tq " + plain + " >/dev/null").c_str()), 0);
        EXPECT_EQ(std::system(("unzip -tq -P '" + pw + "' " + locked + " >/dev/null").c_str()), 0);
        EXPECT_NE(std::system(("unzip -tq -P wrong " + locked + " >/dev/null 2>&1").c_str()), 0);
    }
    if (sevenZip) {
        EXPECT_EQ(std::system(("7zz t " + plain + " >/dev/null").c_str()), 0);
        EXPECT_EQ(std::system(("7zz t '-p" + pw + "' " + locked + " >/dev/null").c_str()), 0);
    }
}

TEST(LoggerZip, ReaderErrors)
{
    auto openError = [](const TBytes& bytes) -> String {
        TBytesStream in(bytes);
        TZipFile zip;
        try {
            zip.Open(&in, zmRead);
        } catch (const EZIPException& e) {
            EXPECT_EQ(zip.GetMode(), zmClosed);
            return e.GetMessage();
        }
        return u"(opened)";
    };
    EXPECT_EQ(openError({}), u"Stream read error");
    EXPECT_EQ(openError(ZipReport()), u"Error reading zip file");

    TBytes a = MakeArchive({{u"a.txt", ZipReport()}, {u"b.txt", {1, 2, 3}}});
    TBytes damaged = a;
    damaged[CentralStart(a)] = 'X';
    EXPECT_EQ(openError(damaged), u"Invalid Zip Central Header signature");

    // A truncated directory ends in the stream's own read error.
    TBytes cut(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(CentralStart(a)) + 20);
    TBytes tail(a.end() - 22, a.end());
    cut.insert(cut.end(), tail.begin(), tail.end());
    EXPECT_THROW(openError(cut), EReadError);

    // Method 12 in the local header.
    TBytes bzip = a;
    bzip[8] = 12;
    TBytesStream in(bzip);
    TZipFile zip;
    zip.Open(&in, zmRead);
    TBytes out;
    try {
        zip.Read(0, out);
        FAIL();
    } catch (const EZIPInvalidCompression& e) {
        EXPECT_EQ(e.GetMessage(), u"Support for compression method not registered: BZIP2");
    }
    // A damaged local header.
    static_cast<Byte*>(in.GetMemory())[0] = 'X';
    try {
        zip.Read(0, out);
        FAIL();
    } catch (const EZIPInvalidHeaders& e) {
        EXPECT_EQ(e.GetMessage(), u"Invalid Zip Local Header signature");
    }
    try {
        zip.Read(u"missing", out);
        FAIL();
    } catch (const EZIPInvalidIndex& e) {
        EXPECT_EQ(e.GetMessage(), u"The specified file was not found");
    }
    // IndexOf is exact.
    EXPECT_EQ(zip.IndexOf(u"b.txt"), 1);
    EXPECT_EQ(zip.IndexOf(u"B.TXT"), -1);
    // Writing needs a writable archive.
    try {
        zip.Add(TBytes{1}, u"c.txt");
        FAIL();
    } catch (const EZIPWriteError& e) {
        EXPECT_EQ(e.GetMessage(), u"File must be open for writing");
    }
}

TEST(LoggerZip, ModeAndStateErrors)
{
    TZipFile zip;
    try {
        zip.GetFileCount();
        FAIL();
    } catch (const EZIPClosed& e) {
        EXPECT_EQ(e.GetMessage(), u"File must be open");
    }
    TBytesStream s;
    try {
        zip.Open(&s, zmClosed);
        FAIL();
    } catch (const EZIPInvalidOp& e) {
        EXPECT_EQ(e.GetMessage(), u"Invalid argument");
    }
    zip.Open(&s, zmWrite);
    TBytes out;
    try {
        zip.Read(0, out);
        FAIL();
    } catch (const EZIPReadError& e) {
        EXPECT_EQ(e.GetMessage(), u"File must be open for reading");
    }
    EXPECT_THROW(zip.Add(TBytes{1}, u"x", 14), EZIPInvalidCompression);
    zip.Add(TBytes{1}, u"x");
    try {
        zip.SetUTF8Support(false);
        FAIL();
    } catch (const EZIPEmpty& e) {
        EXPECT_EQ(e.GetMessage(), u"Zip file must be empty");
    }
    EXPECT_THROW(zip.GetFileName(1), EZIPInvalidIndex);
    zip.Close();
    EXPECT_EQ(zip.GetMode(), zmClosed);
    EXPECT_EQ(ZipCompressionName(8), u"Deflated");
    EXPECT_EQ(ZipCompressionName(98), u"PPMd version I, Rev 1");
    EXPECT_EQ(ZipCompressionName(128 + 14), u"LZMA");
    EXPECT_EQ(ZipCompressionName(11), u"Unknown");
}

TEST(LoggerZip, EndRecordSearch)
{
    // A comment holding the end-record signature with offsets that do not
    // fit: the real record is still found.
    String comment = u"note PK";
    comment += Char(5);
    comment += Char(6);
    comment += u"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF end";
    TBytes a = MakeArchive({{u"a.txt", ZipReport()}}, {}, ZIP_METHOD_DEFLATE, comment);
    TBytesStream in(a);
    TZipFile zip;
    zip.Open(&in, zmRead);
    EXPECT_EQ(zip.GetFileCount(), 1);
    EXPECT_EQ(zip.GetComment(), comment);
    zip.Close();

    // The longest comment: its record starts 65,557 bytes before the end.
    TBytes longest = MakeArchive({{u"a.txt", {1}}}, {}, ZIP_METHOD_DEFLATE, String(70000, u'c'));
    TBytesStream in2(longest);
    zip.Open(&in2, zmRead);
    EXPECT_EQ(zip.GetComment().size(), 65535u);
    EXPECT_EQ(zip.GetFileCount(), 1);
}

TEST(LoggerZip, CommentsCutAtCharacters)
{
    // Two-byte characters after one ASCII byte: 65,535 bytes would end in
    // the middle of one.
    String text = u"x" + String(40000, u'\u00E9');
    TBytesStream out;
    TZipFile zip;
    zip.SetComment(text);
    zip.Open(&out, zmWrite);
    zip.Add(TBytes{1, 2}, u"a");
    zip.SetFileComment(0, text);
    EXPECT_EQ(zip.GetFileComment(0).size(), 1u + 32767);
    zip.Close();
    out.SetPosition(0);
    zip.Open(&out, zmRead);
    EXPECT_EQ(zip.GetComment(), text.substr(0, 1 + 32767));
    EXPECT_EQ(zip.GetFileComment(0), text.substr(0, 1 + 32767));
    EXPECT_EQ(zip.GetFileInfo(0).FileCommentLength, 65535);
}

TEST(LoggerZip, CodePage437NamesAndUnicodePathField)
{
    TBytesStream out;
    TZipFile zip;
    zip.SetUTF8Support(false);
    zip.SetComment(u"Überblick");
    zip.Open(&out, zmWrite);
    zip.Add(TBytes{1}, u"Übersicht €.txt"); // € is not in code page 437
    zip.Close();
    const TBytes a = out.GetBytes();
    EXPECT_EQ(ZipW(a, 6), 0);
    EXPECT_EQ(a[30], 0x9A); // Ü in code page 437
    out.SetPosition(0);
    zip.Open(&out, zmRead);
    EXPECT_FALSE(zip.GetUTF8Support());
    // The Unicode path field restores what code page 437 lost.
    EXPECT_EQ(zip.GetFileName(0), u"Übersicht €.txt");
    EXPECT_EQ(zip.GetComment(), u"Überblick");
}

TEST(LoggerZip, ArchiveInsideALargerStreamAndReadWrite)
{
    TBytesStream s;
    s.WriteBuffer("PREFIX", 6);
    TZipFile zip;
    zip.Open(&s, zmWrite);
    zip.Add(ZipReport(), u"one.txt");
    zip.Close();
    s.SetPosition(6);
    zip.Open(&s, zmReadWrite);
    zip.Add(TBytes{9, 9}, u"two.txt", ZIP_METHOD_STORED);
    zip.Close();
    s.SetPosition(6);
    zip.Open(&s, zmRead);
    ASSERT_EQ(zip.GetFileNames(), (std::vector<String>{u"one.txt", u"two.txt"}));
    TBytes back;
    zip.Read(u"one.txt", back);
    EXPECT_EQ(back, ZipReport());
    zip.Read(u"two.txt", back);
    EXPECT_EQ(back, (TBytes{9, 9}));
}

TEST(LoggerZip, ExtractionStaysInsideTheFolder)
{
    TempDir dir;
    const String target = dir.Str() + u"/out";
    for (const String& bad : {String(u"../evil.txt"), String(u"sub/../../evil.txt"), String(u"/abs.txt"),
                              String(u"C:/evil.txt"), String(u"sub\\..\\..\\evil.txt")}) {
        TBytesStream in(MakeArchive({{u"fine.txt", {1}}, {bad, {66}}}));
        TZipFile zip;
        zip.Open(&in, zmRead);
        try {
            zip.ExtractAll(target);
            FAIL() << StringToUTF8(bad);
        } catch (const EZIPInvalidHeaders& e) {
            EXPECT_NE(e.GetMessage().find(bad), String::npos);
        }
        EXPECT_THROW(zip.Extract(1, target, false), EZIPInvalidHeaders);
    }
    EXPECT_FALSE(fs::exists(dir.Path() + "/evil.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));

    // Names that only look odd are fine.
    TBytesStream in(MakeArchive({{u"a/b..c/x.txt", {1, 2}}, {u"a/", {}}, {u"empty.txt", {}}}));
    TZipFile zip;
    zip.Open(&in, zmRead);
    zip.ExtractAll(target);
    EXPECT_EQ(Slurp(dir.Path() + "/out/a/b..c/x.txt"), (TBytes{1, 2}));
    EXPECT_TRUE(fs::is_directory(dir.Path() + "/out/a"));
    EXPECT_EQ(fs::file_size(dir.Path() + "/out/empty.txt"), 0u);
    zip.Extract(0, target + u"/flat", false);
    EXPECT_EQ(Slurp(dir.Path() + "/out/flat/x.txt"), (TBytes{1, 2}));
}

TEST(LoggerZip, DirectoryRoundTripByFileNames)
{
    TempDir dir;
    fs::create_directories(dir.Path() + "/src/logs");
    dir.Write("src/BugReport.px", ZipReport());
    dir.Write("src/logs/old.log", {1, 2, 3});
    const String zipName = dir.Str() + u"/r.zip";
    TZipFile::ZipDirectoryContents(zipName, dir.Str() + u"/src", ZIP_METHOD_DEFLATE, kPassword);
    EXPECT_TRUE(TZipFile::IsValid(zipName));
    EXPECT_FALSE(TZipFile::IsValid(dir.Str() + u"/src/BugReport.px"));
    EXPECT_FALSE(TZipFile::IsValid(dir.Str() + u"/missing.zip"));

    TZipFile zip;
    zip.Open(zipName, zmRead);
    EXPECT_EQ(zip.GetFileNames(), (std::vector<String>{u"BugReport.px", u"logs/old.log"}));
    zip.Close();
    // A wrong password passes the one-byte check by chance once in 256
    // (each archive's header is random); such a password then fails later or
    // not at all, so the refusal is shown with the first one that is refused.
    bool refused = false;
    for (int i = 0; i < 16 && !refused; ++i) {
        try {
            TZipFile::ExtractZipFile(zipName, dir.Str() + u"/x", UTF8ToString("bad" + std::to_string(i)));
        } catch (const EZIPInvalidPassword&) {
            refused = true;
        } catch (const Exception&) {
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(TZipFile::ExtractZipFile(zipName, dir.Str() + u"/dst", kPassword), u"");
    EXPECT_EQ(Slurp(dir.Path() + "/dst/BugReport.px"), ZipReport());
    EXPECT_EQ(Slurp(dir.Path() + "/dst/logs/old.log"), (TBytes{1, 2, 3}));

    // A file added by name keeps its own name and modification time.
    const String single = dir.Str() + u"/one.zip";
    zip.Open(single, zmWrite);
    zip.Add(dir.Str() + u"/src/logs/old.log");
    zip.Close();
    zip.Open(single, zmRead);
    EXPECT_EQ(zip.GetFileName(0), u"old.log");
    EXPECT_GT(zip.GetFileInfo(0).TimeChange, 40000.0);
}

TEST(LoggerZip, EncryptionEngineRules)
{
    TZipBasicEncryptionEngine enc;
    EXPECT_THROW(enc.Encode(1), EAssertionFailed);
    TZipBasicEncryptionHeader h;
    EXPECT_THROW(enc.CreateHeader(h, {}, 0), EAssertionFailed);
    TZipBasicDecryptionEngine dec;
    EXPECT_THROW(dec.Decode(1), EAssertionFailed);

    // Round trip, and the stream rules around it.
    const TBytes pass = {'p', 'w'};
    TBytesStream s;
    TZipBasicEncryptionStream es(&s, pass, 0xAB000000);
    EXPECT_EQ(s.GetSize(), 12);
    es.WriteBuffer("hello", 5);
    Byte b;
    EXPECT_THROW(es.Read(&b, 1), EAssertionFailed);
    s.SetPosition(0);
    TZipBasicEncryptionHeader written;
    s.ReadBuffer(written, 12);
    s.SetPosition(0);
    TBytes other = {'x'};
    while (TZipBasicDecryptionEngine().VerifyHeader(written, other, 0xAB000000)) ++other[0];
    TZipBasicDecryptionStream wrong(&s, other, 0xAB000000);
    EXPECT_THROW(wrong.Read(&b, 1), EAssertionFailed);
    EXPECT_FALSE(wrong.VerifyHeader());
    EXPECT_EQ(s.GetPosition(), 0); // moved back by the header
    TZipBasicDecryptionStream ds(&s, pass, 0xAB000000);
    ASSERT_TRUE(ds.VerifyHeader());
    char text[6] = {};
    ds.ReadBuffer(text, 5);
    EXPECT_STREQ(text, "hello");
    EXPECT_THROW(ds.Write("x", 1), EAssertionFailed);
}
