// The JCL-format source: name forms, the format check, the look-ups over
// the delta tables, and the source over a module's "JCLDEBUG" section or a
// ".jdbg" file beside it.
#include "pallixlog/EDebugJcl.h"
#include "pallixlog/EModules.h"
#include "JclTestWriter.h"
#include "PeTestImage.h"
#include "windows/ImageHlp.h"

#include <gtest/gtest.h>


namespace jcltests {

using jcltest::TJclData;

// Offsets as the module sees them: code start (base + 0x1000) + offset.
TJclData SampleData()
{
    TJclData d;
    d.ModuleName = "sample";
    d.Units = {{0x100, "Unit1"}, {0x400, "Unit2"}, {0x900, "Tail"}};
    d.Sources = {{0x100, "Unit1.pas"}, {0x400, "Unit2.pas"}, {0x900, "Tail.pas"}};
    d.Symbols = {{0x100, "Unit1", "TFoo.Bar"}, {0x180, "Unit1", ""}, {0x400, "Unit2", "Run"}, {0x440, "Other", "x"}};
    d.Lines = {{0x100, 10}, {0x110, 12}, {0x180, 30}, {0x400, 5}, {0x420, 9}};
    return d;
}

const Byte* Ptr(const std::vector<Byte>& v) { return v.data(); }

struct JclLaidOut {
    explicit JclLaidOut(const std::string& file) : Module(LoadImageLayout(petest::Local(file))) {}
    ~JclLaidOut()
    {
        if (Module) FreeImageLayout(Module);
    }
    NativeUInt Handle() const { return reinterpret_cast<NativeUInt>(Module); }
    HMODULE Module;
};

petest::TTestPe PeWith(const std::vector<Byte>& jcl)
{
    petest::TTestPe pe;
    pe.Sections.push_back({".text", 0x1000, std::vector<Byte>(0x1000, 0xC3), 0x60000020});
    if (!jcl.empty()) pe.Sections.push_back({"JCLDEBUG", 0x3000, jcl});
    return pe;
}

// The tests live in the namespace too, so that its helpers win over
// those of other test files in a unity build.

TEST(JclDebug, NameForms)
{
    const Byte packed[] = {0x8B, 0x29, 0x00};
    EXPECT_EQ(DecodePackedJclName(packed, packed + 3, 255), u"Ab1");
    // A name cut off by the end of the data reads zeros there: the second
    // character keeps the two bits it has in the first byte.
    EXPECT_EQ(DecodePackedJclName(packed, packed + 1, 255), u"A1");
    // At most 255 characters, the "@" included.
    std::vector<Byte> longName(400, 0xFF); // "____" forever
    EXPECT_EQ(DecodePackedJclName(longName.data(), longName.data() + longName.size(), 255).size(), 255u);

    TJclData d;
    d.ModuleName = "m";
    d.Units = {{0, "@Packed_1"}, {0x10, "Dotted.Name"}, {0x20, "Ab1"}, {0x30, "Ünï"}};
    std::vector<Byte> data = d.Build();
    TPXJediDebugScanner s(Ptr(data), data.size(), true);
    ASSERT_TRUE(s.GetValidFormat());
    EXPECT_EQ(s.ModuleNameFromAddr(0x5), u"@Packed_1");
    EXPECT_EQ(s.ModuleNameFromAddr(0x15), u"Dotted.Name");
    EXPECT_EQ(s.ModuleNameFromAddr(0x25), u"Ab1");
    EXPECT_EQ(s.ModuleNameFromAddr(0x35), u"\u00DCn\u00EF");
    EXPECT_EQ(s.DataToStr(0), u"");
    // Name offsets outside the data give no name.
    EXPECT_EQ(s.DataToStr(0x7FFFFFF0), u"");
    EXPECT_EQ(s.DataToStr(-5), u"");
}

TEST(JclDebug, FormatCheck)
{
    TJclData d = SampleData();
    std::vector<Byte> plain = d.Build();
    d.ValidChecksum = true;
    std::vector<Byte> summed = d.Build();

    struct Case {
        const char* Name;
        std::vector<Byte> Data;
        bool Valid;
    };
    std::vector<Case> cases = {
        {"plain", plain, true},
        {"checksum solved", summed, true},
        {"checksum with an altered byte", summed, false},
        {"altered without checksum", plain, true},
        {"size not a multiple of 4", plain, false},
        {"shorter than the header", std::vector<Byte>(plain.begin(), plain.begin() + 32), false},
        {"signature", plain, false},
        {"version 2", plain, false},
    };
    cases[2].Data[40] ^= 0x01;
    cases[3].Data[40] ^= 0x01;
    cases[4].Data.push_back(0);
    cases[6].Data[0] = 'X';
    cases[7].Data[4] = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPXJediDebugScanner s(c.Data.data(), c.Data.size(), true);
        EXPECT_EQ(s.GetValidFormat(), c.Valid);
        if (!c.Valid) {
            EXPECT_EQ(s.ModuleNameFromAddr(0x100), u"");
        }
    }
    TPXJediDebugScanner none(nullptr, 0, true);
    EXPECT_FALSE(none.GetValidFormat());
}

TEST(JclDebug, LookUps)
{
    std::vector<Byte> data = SampleData().Build();
    for (bool cache : {true, false}) {
        SCOPED_TRACE(cache);
        TPXJediDebugScanner s(Ptr(data), data.size(), cache);
        ASSERT_TRUE(s.GetValidFormat());
        EXPECT_TRUE(s.IsModuleNameValid(u"SAMPLE"));
        EXPECT_FALSE(s.IsModuleNameValid(u"other"));
        Integer off = -1;
        // Before the first unit: nothing.
        EXPECT_EQ(s.ModuleStartFromAddr(0x50), 0xFFFFFFFFu);
        EXPECT_EQ(s.ModuleNameFromAddr(0x50), u"");
        EXPECT_EQ(s.ProcNameFromAddr(0x50, off), u"");
        EXPECT_EQ(off, 0);
        EXPECT_EQ(s.LineNumberFromAddr(0x50, off), 0);

        EXPECT_EQ(s.ModuleStartFromAddr(0x114), 0x100u);
        EXPECT_EQ(s.ModuleNameFromAddr(0x114), u"Unit1");
        EXPECT_EQ(s.SourceNameFromAddr(0x114), u"Unit1.pas");
        EXPECT_EQ(s.ProcNameFromAddr(0x114, off), u"Unit1.TFoo.Bar");
        EXPECT_EQ(off, 0x14);
        EXPECT_EQ(s.LineNumberFromAddr(0x114, off), 12);
        EXPECT_EQ(off, 4);
        // A symbol without second name; a line of the same unit.
        EXPECT_EQ(s.ProcNameFromAddr(0x190, off), u"Unit1");
        EXPECT_EQ(s.LineNumberFromAddr(0x190, off), 30);
        // Unit2: the symbol before the unit start does not count.
        EXPECT_EQ(s.ProcNameFromAddr(0x404, off), u"Unit2.Run");
        EXPECT_EQ(s.ProcNameFromAddr(0x450, off), u"Other.x");
        EXPECT_EQ(s.LineNumberFromAddr(0x430, off), 9);
        // In the last unit: no symbol and no line starts in it, and the last
        // source entry only marks the end.
        EXPECT_EQ(s.ModuleNameFromAddr(0x950), u"Tail");
        EXPECT_EQ(s.ProcNameFromAddr(0x950, off), u"");
        EXPECT_EQ(s.LineNumberFromAddr(0x950, off), 0);
        EXPECT_EQ(s.SourceNameFromAddr(0x950), u"");
    }
}

TEST(JclDebug, SourceOverTheModuleSection)
{
    petest::TempDir dir;
    std::string file = dir.Write("jclsec.dll", PeWith(SampleData().Build()).Build());
    JclLaidOut lib(file);
    ASSERT_NE(lib.Handle(), 0u);
    TPXDebugInfoJedi src(lib.Handle());
    EXPECT_FALSE(src.Heuristic());
    ASSERT_TRUE(src.InitializeSource());

    TPXLocationInfo info;
    NativeUInt code = lib.Handle() + 0x1000;
    ASSERT_TRUE(src.GetLocationInfo(code + 0x114, info));
    EXPECT_EQ(info.Address, code + 0x114);
    EXPECT_EQ(info.UnitName, u"Unit1");
    EXPECT_EQ(info.ProcedureName, u"TFoo.Bar"); // the unit prefix is cut
    EXPECT_EQ(info.OffsetFromProcName, 0x14);
    EXPECT_EQ(info.LineNumber, 12);
    EXPECT_EQ(info.OffsetFromLineNumber, 4);
    EXPECT_EQ(info.ProcOffsetLine, 2);
    EXPECT_EQ(info.SourceName, u"Unit1.pas");
    EXPECT_EQ(info.DebugInfo, &src);
    EXPECT_EQ(info.BinaryFileName, GetLoadedModuleFileName(lib.Handle()));
    EXPECT_FALSE(info.BinaryFileName.empty());
    EXPECT_EQ(src.GetUnitInfoByAddr(code + 0x404), u"Unit2");

    // A procedure named like its unit is the unit's initialization.
    ASSERT_TRUE(src.GetLocationInfo(code + 0x190, info));
    EXPECT_EQ(info.ProcedureName, u"Initialization");
    // Before the first unit: no location.
    EXPECT_FALSE(src.GetLocationInfo(code + 0x10, info));
    EXPECT_EQ(info.Address, 0u);
}

TEST(JclDebug, SideFileMustNameTheModule)
{
    petest::TempDir dir;
    TJclData mine = SampleData(), other = SampleData();
    mine.ModuleName = "jclside";
    other.ModuleName = "somethingelse";
    struct Case {
        const char* Name;
        std::vector<Byte> Jdbg;
        bool Usable;
    };
    std::vector<Byte> damaged = mine.Build();
    damaged.resize(damaged.size() - 2);
    const Case cases[] = {
        {"written for this module", mine.Build(), true},
        {"written for another module", other.Build(), false},
        {"damaged", damaged, false},
        {"absent", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string file = dir.Write("jclside.dll", PeWith({}).Build());
        std::string side = dir.Path() + "/jclside.jdbg";
        ::unlink(side.c_str());
        if (!c.Jdbg.empty()) dir.Write("jclside.jdbg", c.Jdbg);
        JclLaidOut lib(file);
        ASSERT_NE(lib.Handle(), 0u);
        TPXDebugInfoJedi src(lib.Handle());
        EXPECT_EQ(src.InitializeSource(), c.Usable);
        TPXLocationInfo info;
        EXPECT_EQ(src.GetLocationInfo(lib.Handle() + 0x1000 + 0x404, info), c.Usable);
        if (c.Usable) {
            EXPECT_EQ(info.ProcedureName, u"Run");
        }
    }
}

} // namespace jcltests
