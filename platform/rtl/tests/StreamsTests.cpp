#include "ClassesTestSupport.h"
#include "OtherProcess.h"

#include "rtl/Streams.h"
#include "rtl/SysServices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string Bytes(TMemoryStream& s)
{
    return std::string(static_cast<const char*>(s.GetMemory()), static_cast<std::size_t>(s.GetSize()));
}

} // namespace

TEST(FileStream, OpenAndCreateErrorsCarryTheSystemReason)
{
    TempFolder dir;
    WriteFileBytes(dir.Local("sub/keep.txt"), "x");
    ASSERT_EQ(mkfifo(dir.Local("pipe").c_str(), 0600), 0);
    struct Case {
        String name;
        Word mode;
        String expected;
    };
    const String base = dir.Name();
    const Case cases[] = {
        {base + u"missing.txt", fmOpenRead, u"Cannot open file \"" + base + u"missing.txt\". The system cannot find the file specified"},
        {base + u"nofolder/x.txt", fmCreate, u"Cannot create file \"" + base + u"nofolder/x.txt\". The system cannot find the path specified"},
        {base + u"sub", fmOpenRead, u"Cannot open file \"" + base + u"sub\". Access is denied"},
        // A named pipe is refused at once, not waited on for a writer.
        {base + u"pipe", fmOpenRead, u"Cannot open file \"" + base + u"pipe\". Access is denied"},
        {base + u"pipe", fmCreate, u"Cannot create file \"" + base + u"pipe\". Access is denied"},
        {u"\\\\server\\share\\x.txt", fmOpenRead, u"Cannot open file \"\\\\server\\share\\x.txt\". The network path was not found"},
    };
    for (const Case& c : cases) {
        try {
            TFileStream f(c.name, c.mode);
            ADD_FAILURE() << StringToUTF8(c.name);
        } catch (const EFOpenError& e) {
            EXPECT_NE(c.mode, fmCreate);
            EXPECT_EQ(e.GetMessage(), c.expected);
        } catch (const EFCreateError& e) {
            EXPECT_EQ(c.mode, fmCreate);
            EXPECT_EQ(e.GetMessage(), c.expected);
        }
    }
    // Without a reader, opening the pipe to write fails rather than waits.
    EXPECT_THROW(TFileStream(base + u"pipe", fmOpenWrite), EFOpenError);
}

TEST(FileStream, ReadWriteSeekAndSize)
{
    TempFolder dir;
    String name = dir.Name() + u"data.bin";
    {
        TFileStream f(name, fmCreate | fmShareExclusive);
        f.WriteBuffer("hello world", 11);
        EXPECT_EQ(f.GetSize(), 11);
        f.SetSize(5);
        EXPECT_EQ(f.GetPosition(), 5);
        f.WriteBuffer("!", 1);
    }
    EXPECT_EQ(ReadFileBytes(dir.Local("data.bin")), "hello!");
    {
        // Opening for writing keeps the content.
        TFileStream f(name, fmOpenWrite);
        f.Seek(-1, soEnd);
        f.WriteBuffer("?", 1);
        char c;
        EXPECT_THROW(f.ReadBuffer(&c, 1), EReadError);
    }
    TFileStream r(name, fmOpenRead | fmShareDenyNone);
    char buf[16] = {};
    EXPECT_EQ(r.Read(buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "hello?");
    EXPECT_EQ(r.Read(buf, 4), 0);
    try {
        r.WriteBuffer("x", 1);
        ADD_FAILURE();
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.GetMessage(), u"Stream write error");
    }
    r.SetPosition(1);
    try {
        r.ReadBuffer(buf, 6);
        ADD_FAILURE();
    } catch (const EReadError& e) {
        EXPECT_EQ(e.GetMessage(), u"Stream read error");
    }
}

namespace {

// Opens the file in a child process (see StepInOtherProcess).
int OpenInOtherProcess(const String& name, Word mode)
{
    return StepInOtherProcess([&] { TFileStream other(name, mode); });
}

} // namespace

TEST(FileStream, ShareModesHoldBetweenProcesses)
{
    TempFolder dir;
    const String name = dir.Name() + u"shared.log";
    {
        TFileStream f(name, fmCreate);
        f.WriteBuffer("reports", 7);
    }
    struct Case {
        const char* What;
        Word Held, Asked;
        bool Opens;
    } cases[] = {
        {"a reader beside a writer that denies writing", fmOpenReadWrite | fmShareDenyWrite, fmOpenRead | fmShareDenyNone, true},
        {"a second writer", fmOpenReadWrite | fmShareDenyWrite, fmOpenReadWrite | fmShareDenyWrite, false},
        {"a write-only writer", fmOpenReadWrite | fmShareDenyWrite, fmOpenWrite | fmShareDenyNone, false},
        {"a reader that denies the writer's writing", fmOpenReadWrite | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, false},
        {"two readers that deny writing", fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, true},
        {"anything beside an exclusive open", fmOpenRead | fmShareExclusive, fmOpenRead | fmShareDenyNone, false},
        {"a writer beside a reader that denies reading", fmOpenRead | fmShareDenyRead, fmOpenWrite | fmShareDenyNone, true},
        {"compatibility mode denies nothing", fmOpenReadWrite, fmOpenReadWrite, true},
        {"creating over a file whose writing is denied", fmOpenRead | fmShareDenyWrite, fmCreate | fmShareDenyNone, false},
    };
    for (const Case& c : cases) {
        TFileStream held(name, c.Held);
        EXPECT_EQ(OpenInOtherProcess(name, c.Asked), c.Opens ? 0 : 1) << c.What;
        // Within one process the modes never conflict.
        EXPECT_NO_THROW(TFileStream(name, c.Asked == (fmCreate | fmShareDenyNone) ? fmOpenRead : c.Asked)) << c.What;
    }
    // A refused create left the file as it was; once the holder is gone
    // the other process gets in.
    EXPECT_EQ(ReadFileBytes(dir.Local("shared.log")), "reports");
    EXPECT_EQ(OpenInOtherProcess(name, fmOpenReadWrite | fmShareDenyWrite), 0);
}

TEST(MemoryStream, GrowsInBlocksAndNeverExposesStaleBytes)
{
    TMemoryStream m;
    m.WriteBuffer("abcdef", 6);
    EXPECT_EQ(m.GetCapacity(), 0x2000);
    m.SetSize(2);
    m.SetSize(6);
    EXPECT_EQ(Bytes(m), std::string("ab\0\0\0\0", 6));

    m.Seek(10000, soBeginning);
    m.WriteBuffer("xyz", 3);
    EXPECT_EQ(m.GetSize(), 10003);
    EXPECT_EQ(m.GetCapacity(), 0x4000);
    std::string all = Bytes(m);
    EXPECT_EQ(all.substr(0, 2), "ab");
    EXPECT_EQ(all.find_first_not_of('\0', 2), 10000u);
    EXPECT_EQ(all.substr(10000), "xyz");

    // Reading past the end gives nothing; a negative position reads nothing.
    char c = 0;
    EXPECT_EQ(m.Read(&c, 1), 0);
    m.Seek(-5, soBeginning);
    EXPECT_EQ(m.Read(&c, 1), 0);
    EXPECT_EQ(m.Write(&c, 1), 0);

    m.Clear();
    EXPECT_EQ(m.GetSize(), 0);
    EXPECT_EQ(m.GetPosition(), 0);
    EXPECT_EQ(m.GetMemory(), nullptr);
}

TEST(MemoryStream, PositionsAtTheEndOfTheRangeFailCleanly)
{
    TMemoryStream m;
    m.WriteBuffer("ab", 2);
    char c = 'x';
    // A write there would need a size past the largest position.
    m.Seek(std::numeric_limits<Int64>::max(), soBeginning);
    EXPECT_THROW(m.Write(&c, 1), EStreamError);
    m.Seek(std::numeric_limits<Int64>::max() - 100, soBeginning);
    EXPECT_THROW(m.WriteBuffer(&c, 1), EStreamError);
    EXPECT_THROW(m.SetSize(std::numeric_limits<Int64>::max()), EStreamError);
    // Relative seeks stop at the limits instead of wrapping round.
    EXPECT_EQ(m.Seek(1000, soCurrent), std::numeric_limits<Int64>::max());
    m.Seek(std::numeric_limits<Int64>::min(), soBeginning);
    EXPECT_EQ(m.Seek(-1, soCurrent), std::numeric_limits<Int64>::min());
    EXPECT_EQ(m.Read(&c, 1), 0);
    // The stream itself is untouched.
    EXPECT_EQ(m.GetSize(), 2);
    EXPECT_EQ(Bytes(m), "ab");
}

TEST(MemoryStream, CopyFromAndFiles)
{
    TempFolder dir;
    TBytesStream source(TBytes{'0', '1', '2', '3', '4', '5'});
    source.SetPosition(4);
    TMemoryStream dest;
    EXPECT_EQ(dest.CopyFrom(&source, 0), 6); // 0: the whole source
    EXPECT_EQ(Bytes(dest), "012345");
    source.SetPosition(2);
    EXPECT_EQ(dest.CopyFrom(&source, 3), 3);
    EXPECT_EQ(Bytes(dest), "012345234");
    EXPECT_THROW(dest.CopyFrom(&source, 5), EReadError);

    String name = dir.Name() + u"copy.bin";
    dest.SaveToFile(name);
    TMemoryStream loaded;
    loaded.WriteBuffer("junk", 4);
    loaded.LoadFromFile(name);
    EXPECT_EQ(Bytes(loaded), "012345234");
    EXPECT_EQ(loaded.GetPosition(), 4); // loading keeps the position
    EXPECT_EQ(TBytesStream(TBytes{1, 2}).GetBytes(), (TBytes{1, 2}));
}

TEST(StringStream, HoldsTextInItsEncoding)
{
    struct Case {
        TTextEncoding encoding;
        std::string bytes;
    };
    const Case cases[] = {
        {teUTF8, "A\xC3\xA9"},
        {teUTF16LE, std::string("A\0\xE9\0", 4)},
        {teUTF16BE, std::string("\0A\0\xE9", 4)},
        {teANSI, "A\xE9"},
    };
    for (const Case& c : cases) {
        TStringStream s(u"A\u00E9", c.encoding);
        TBytes b = s.GetBytes();
        EXPECT_EQ(std::string(b.begin(), b.end()), c.bytes);
        EXPECT_EQ(s.GetDataString(), u"A\u00E9");
        s.Seek(0, soEnd);
        s.WriteString(u"!");
        EXPECT_EQ(s.GetDataString(), u"A\u00E9!");
        s.SetPosition(0);
        Integer unit = (c.encoding == teUTF16LE || c.encoding == teUTF16BE) ? 2 : 1;
        EXPECT_EQ(s.ReadString(unit), u"A");
    }
}

TEST(TextEncoding, ByteOrderMarks)
{
    struct Case {
        std::string data;
        bool found;
        TTextEncoding encoding;
        std::size_t length;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBFx", true, teUTF8, 3},
        {"\xFF\xFEx\0", true, teUTF16LE, 2},
        {"\xFE\xFF\0x", true, teUTF16BE, 2},
        {"\xEF\xBB", false, teANSI, 0},
        {"", false, teANSI, 0},
    };
    for (const Case& c : cases) {
        TTextEncoding e = teANSI;
        std::size_t n = 99;
        EXPECT_EQ(DetectEncoding(reinterpret_cast<const Byte*>(c.data.data()), c.data.size(), e, n), c.found);
        EXPECT_EQ(n, c.length);
        if (c.found) {
            EXPECT_EQ(e, c.encoding);
        }
    }
    // An odd byte at the end of UTF-16 text is not silently dropped.
    const Byte odd[] = {'a', 0, 'b'};
    EXPECT_EQ(DecodeText(odd, 3, teUTF16LE), u"a\uFFFD");
}
