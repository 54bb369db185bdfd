// The report builder's layout and machine-state sections: numbered and
// aligned general groups, the assembler listing over a 32-bit code image
// (region lines, annotations, the exception mark, the stop before a
// return), the CPU section with and without a context, and the data
// describer's string forms.

#include "pallixlog/ELogBuilder.h"

#include "pallixlog/ETexts.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <vector>

namespace {

std::string LogBuilderN(const String& s) { return StringToUTF8(s); }

std::vector<String> Lines(const String& text)
{
    std::vector<String> out;
    std::size_t start = 0, e;
    while ((e = text.find(u"\r\n", start)) != String::npos) {
        out.push_back(text.substr(start, e - start));
        start = e + 2;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Default texts and an options object to read the captions from.
struct DefaultTexts {
    DefaultTexts() { FillDefaultTexts(); }
    ~DefaultTexts() { ClearDefaultTexts(); }
};
class TextsScope : private DefaultTexts {
public:
    TPallixModuleOptions Options;
};

} // namespace

TEST(LogItem, NumbersAlignsAndDropsEmptyGroups)
{
    TLogItem item;
    item.AddHeader(u"Application");
    item.AddItem(u"Start Date", u"Fri, 11 Dec 2026 10:20:30 +0100", true);
    item.AddItem(u"Name/Description", u"", false);
    item.AddItem(u"Version Number", u"1.0.0.0", true);
    item.AddHeader(u"User"); // all items off: the group goes, numbers stay
    item.AddItem(u"ID", u"x", false);
    item.AddHeader(u"Exception");
    item.AddItem(u"Date", u"d", false);
    item.AddItem(u"Address", u"0040ABCD", true);
    // Three lines: ": " becomes ":_", the blank line a point, and the
    // continuation lines stand in the value column. A line ending in ":"
    // is a value line, not a group caption.
    item.AddItem(u"Message", u"a: b\r\n\nc:\rd", true);
    const std::vector<String> lines = Lines(item.GetValue());
    const std::vector<String> want = {
        u"Application:",
        String(53, u'-'),
        u"  1.1 Start Date    : Fri, 11 Dec 2026 10:20:30 +0100",
        u"  1.3 Version Number: 1.0.0.0",
        u"",
        u"Exception:",
        String(23, u'-'),
        u"  3.2 Address: 0040ABCD",
        u"  3.3 Message: a:_b",
        u"               .",
        u"               c:",
        u"               d",
    };
    EXPECT_EQ(lines, want) << LogBuilderN(item.GetValue());
    EXPECT_TRUE(EndsStr(u"d\r\n", item.GetValue()));
}

TEST(LogItem, LastGroupRemovedLeavesItsSeparatingBlankLine)
{
    TLogItem item;
    item.AddHeader(u"A");
    item.AddItem(u"X", u"1", true);
    item.AddHeader(u"B");
    item.AddItem(u"Y", u"2", false);
    EXPECT_EQ(item.GetValue(), u"A:\r\n----------\r\n  1.1 X: 1\r\n\r\n");
    item.Clear();
    EXPECT_EQ(item.GetValue(), u"\r\n");
    EXPECT_EQ(EmptySectionText(u"Modules Information"), u"Modules Information:\r\n--------------------\r\n\r\n");
}

namespace {

// A 32-bit image: code at 0x00401000 (execute-read), data at 0x00402000.
constexpr NativeUInt kLogBuilderBase = 0x00400000;
constexpr NativeUInt kCode = 0x00401000;
constexpr NativeUInt kData = 0x00402000;

struct CodeImage {
    CodeImage() : View(kLogBuilderBase, 0x4000, 32)
    {
        View.SetRange(kCode, 0x1000, PAGE_EXECUTE_READ);
        View.SetRange(kData, 0x1000, PAGE_READWRITE);
    }
    void Put(NativeUInt at, std::initializer_list<Byte> bytes)
    {
        std::memcpy(View.Data() + (at - kLogBuilderBase), std::data(bytes), bytes.size());
    }
    TImageCodeView View;
};

// Source lines of one routine: line 10 from kCode, line 11 from kCode+4,
// line 12 from kCode+8; nothing outside.
void FakeLookup(NativeUInt address, TPXLocationInfo& info)
{
    if (address < kCode || address >= kCode + 0x20) return;
    info.UnitName = u"Unit1.pas";
    info.ClassName = u"TForm1";
    info.ProcedureName = u"Button1Click";
    info.DebugDetail = ddSourceCode;
    NativeUInt off = address - kCode;
    info.LineNumber = 10 + Integer(std::min<NativeUInt>(off / 4, 2));
    info.OffsetFromLineNumber = Integer(off < 8 ? off % 4 : off - 8);
    info.OffsetFromProcName = Integer(off);
}

} // namespace

TEST(AssemblerSection, CodeOfThisProcessIsAModuleImage)
{
    TextsScope texts;
    // Code of this program is a module's image; the heap is private memory,
    // a shared mapping mapped memory.
    const NativeUInt code = reinterpret_cast<NativeUInt>(&Lines);
    TMemoryBasicInformation info{};
    ASSERT_TRUE(ProcessCodeView().Query(code, info));
    EXPECT_EQ(info.Type, MEM_IMAGE);
    std::vector<char> heap(64);
    ASSERT_TRUE(ProcessCodeView().Query(reinterpret_cast<NativeUInt>(heap.data()), info));
    EXPECT_EQ(info.Type, MEM_PRIVATE);
    void* shared = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    ASSERT_TRUE(ProcessCodeView().Query(reinterpret_cast<NativeUInt>(shared), info));
    EXPECT_EQ(info.Type, MEM_MAPPED);
    ::munmap(shared, 4096);
    const String text = BuildCodeListing(code, code, 0, &texts.Options, 2);
    EXPECT_NE(text.find(u"\r\n; State: MEM_COMMIT, Type: MEM_IMAGE\r\n"), String::npos) << LogBuilderN(text);
}

TEST(AssemblerSection, ListsAroundTheExceptionAndStopsBeforeReturn)
{
    TextsScope texts;
    CodeImage image;
    // 4 x NOP, MOV EAX,[EBP-4] + NOP, NOP x 3, RET.
    std::memset(image.View.Data() + (kCode - kLogBuilderBase), 0x90, 0x100);
    image.Put(kCode + 4, {0x8B, 0x45, 0xFC});
    image.Put(kCode + 11, {0xC3});
    const NativeUInt exc = kCode + 4;
    // By source lines the listing starts at the routine's first line.
    EXPECT_EQ(GetCodeListingStart(exc, 15, image.View, &FakeLookup), kCode);
    // Without locations: whole instructions, at most 15, before it.
    EXPECT_EQ(GetCodeListingStart(exc, 15, image.View, nullptr), kCode);
    EXPECT_EQ(GetCodeListingStart(exc, 2, image.View, nullptr), kCode + 2);
    EXPECT_EQ(GetCodeListingStart(kData + 0x2000, 15, image.View, nullptr), kData + 0x2000);

    const String text = BuildCodeListing(kCode, exc, 0, &texts.Options, 15, image.View, &FakeLookup);
    const std::vector<String> lines = Lines(text);
    ASSERT_GE(lines.size(), 8u) << LogBuilderN(text);
    EXPECT_EQ(lines[0], u"Assembler Information:");
    EXPECT_EQ(lines[2], u"; Base Address: $401000, Allocation Base: $400000, Region Size: 4096");
    EXPECT_EQ(lines[3], u"; Allocation Protect: PAGE_EXECUTE_READ, Protect: PAGE_EXECUTE_READ");
    EXPECT_EQ(lines[4], u"; State: MEM_COMMIT, Type: MEM_IMAGE");
    EXPECT_EQ(lines[5], u"; ");
    // The first line's annotation names the routine with its line, later
    // lines only their line.
    EXPECT_EQ(lines[6], u";");
    EXPECT_EQ(lines[7], u"; Unit1.TForm1.Button1Click (Line=10 - Offset=0)");
    EXPECT_EQ(lines[8], u"; " + String(lines[7].size() - 2, u'-'));
    EXPECT_NE(text.find(u"; Line=11 - Offset=4\r\n"), String::npos) << LogBuilderN(text);
    std::size_t mark = text.find(u"<-- EXCEPTION");
    ASSERT_NE(mark, String::npos);
    EXPECT_NE(text.rfind(u"00401004", mark), String::npos);
    // The NOPs after the exception are listed, the RET is not.
    EXPECT_NE(text.find(u"0040100A"), String::npos);
    EXPECT_EQ(text.find(u"0040100B"), String::npos);
    EXPECT_EQ(text.find(u"RET"), String::npos);
    // Dashes as long as the longest line.
    std::size_t longest = 0;
    for (std::size_t i = 2; i < lines.size(); ++i) longest = std::max(longest, lines[i].size());
    EXPECT_EQ(lines[1], String(longest, u'-'));
    // Mnemonics in one column.
    std::size_t col = String::npos;
    for (const String& l : lines)
        if (StartsStr(u"0040100", l)) {
            std::size_t p = l.find(u"NOP") != String::npos ? l.find(u"NOP") : l.find(u"MOV");
            if (col == String::npos) col = p;
            EXPECT_EQ(p, col) << LogBuilderN(l);
        }
}

TEST(AssemblerSection, NoDebugInformationMeansNoAnnotations)
{
    TextsScope texts;
    CodeImage image;
    std::memset(image.View.Data() + (kCode - kLogBuilderBase), 0x90, 0x40);
    image.Put(kCode + 0x30, {0xC3});
    const String text = CreateAssemblerSectionText(kCode + 0x28, &texts.Options, image.View, nullptr);
    const std::vector<String> lines = Lines(text);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[5], u"; ");
    for (std::size_t i = 6; i < lines.size(); ++i) EXPECT_FALSE(StartsStr(u";", lines[i])) << LogBuilderN(lines[i]);
    // 15 before, the exception, then the NOPs up to the RET.
    EXPECT_EQ(lines.size(), 6u + 15 + 1 + 7);
}

TEST(CPUSection, RegistersAndDumpRows)
{
    TextsScope texts;
    CodeImage image;
    for (int i = 0; i < 64; ++i) image.View.Data()[kData - kLogBuilderBase + i] = Byte(i);
    image.Put(kCode, {'A', 'b', 0x00, 0x7F});
    TCPUState st;
    st.ExceptionAddress = kCode;
    st.StackPointer = kData;
    // No context: every register is question marks; the dump still comes
    // from the exception's stack pointer.
    String text = CreateCPUSectionText(st, &texts.Options, image.View);
    std::vector<String> lines = Lines(text);
    ASSERT_EQ(lines.size(), 11u + 16) << LogBuilderN(text);
    EXPECT_EQ(lines[1], String(29, u'-'));
    EXPECT_EQ(lines[2], u"EAX: ????       EDI: ????    ");
    EXPECT_EQ(lines[7], u"EXP: 00401000   STK: 00402000");
    EXPECT_EQ(lines[8], u"");
    EXPECT_EQ(lines[9], u"Stack:               Memory Dump:");
    EXPECT_EQ(lines[10], String(18, u'-') + u"   " + String(75, u'-'));
    // Highest stack word first; code rows climb by 16.
    EXPECT_EQ(lines[11], u"0040203C: 3F3E3D3C   00401000: 41 62 00 7F 00 00 00 00 00 00 00 00 00 00 00 00  Ab..............");
    EXPECT_TRUE(StartsStr(u"00402000: 03020100   004010F0: ", lines[26])) << LogBuilderN(lines[26]);
    // A captured stack copy wins over the context's stack pointer.
    st.ContextPresent = true;
    st.Esp = kData + 0x100;
    st.StackDump = kData + 0x20;
    lines = Lines(CreateCPUSectionText(st, &texts.Options, image.View));
    EXPECT_EQ(lines[2], u"EAX: 00000000   EDI: 00000000");
    EXPECT_EQ(lines[6], u"EIP: 00000000   FLG: ????    ");
    EXPECT_TRUE(StartsStr(u"0040205C: ", lines[11])) << LogBuilderN(lines[11]);
    // An unreadable stack leaves the headers only.
    st.StackDump = kData + 0xFF0;
    EXPECT_EQ(Lines(CreateCPUSectionText(st, &texts.Options, image.View)).size(), 11u);
}

TEST(CPUSection, DataDescriberShowsStringsAndRawData)
{
    // A run-time string of 200 characters: header, characters, terminator.
    std::vector<Byte> block(12 + 201, 0);
    const Word cp = 1252, size = 1;
    const Integer ref = 1, len = 200;
    std::memcpy(&block[0], &cp, 2);
    std::memcpy(&block[2], &size, 2);
    std::memcpy(&block[4], &ref, 4);
    std::memcpy(&block[8], &len, 4);
    for (int i = 0; i < 200; ++i) block[12 + i] = Byte('a' + i % 26);
    const String shown = DescribeDataAddress(reinterpret_cast<NativeUInt>(&block[12]));
    ASSERT_TRUE(StartsStr(u"ANSI: 'abcdef", shown)) << LogBuilderN(shown);
    EXPECT_EQ(shown.size(), 7u + 125 + 3 + 1);
    EXPECT_TRUE(EndsStr(u"...'", shown));

    // Plain bytes: up to the first zero as 8-bit text and as 16-bit units.
    alignas(8) Byte raw[40] = {'H', 'i', 1, 0, 'x'};
    EXPECT_EQ(DescribeDataAddress(reinterpret_cast<NativeUInt>(raw)), u"Data as ANSI: 'Hi.'; Data as UNICODE: '\u6948.x'");
    EXPECT_EQ(DescribeDataAddress(0), u"");
}
