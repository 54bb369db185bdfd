// The debug-information registry: choice and caching of a module's source,
// the safe look-ups that never raise, the normalisation of raw locations,
// their one-line text, and the start/stop failure handler.
#include "pallixlog/EDebugInfo.h"

#include "LoggerTestSupport.h"
#include "pallixlog/EBase.h"
#include "pallixlog/ELowLevel.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/ETypes.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <memory>

namespace edebuginfo_tests {

struct TProbe {
    int Live = 0;
    int Revalidated = 0;
    bool ExactOk = false;
    bool GuessOk = true;
    bool Throw = false;
    std::vector<String> Asked;
};
TProbe g_probe;

// A source that names every address Fake.TExact.Run (exact) or Fake.Guess.
template <bool Exact>
class TFakeSource : public TPXDebugInfoSource {
public:
    static constexpr bool ClassHeuristic = !Exact;
    explicit TFakeSource(NativeUInt module) : TPXDebugInfoSource(module) { ++g_probe.Live; }
    ~TFakeSource() override { --g_probe.Live; }
    bool Heuristic() override { return ClassHeuristic; }
    bool InitializeSource() override
    {
        g_probe.Asked.push_back(Exact ? u"exact" : u"guess");
        if (g_probe.Throw) throw EPallixLogGeneralError(u"broken data");
        return Exact ? g_probe.ExactOk : g_probe.GuessOk;
    }
    bool GetLocationInfo(NativeUInt address, TPXLocationInfo& info) override
    {
        info = TPXLocationInfo{};
        info.Address = address;
        info.UnitName = u"Fake";
        info.ProcedureName = Exact ? u"TExact.Run" : u"Guess";
        info.OffsetFromProcName = 0x1A;
        info.DebugInfo = this;
        return true;
    }
    void Revalidate() override { ++g_probe.Revalidated; }
};
using TExactSource = TFakeSource<true>;
using TGuessSource = TFakeSource<false>;

// Names every address line 50 of its procedure's start, leaves the
// procedure-line offset open and does not name itself as the source.
class TOpenLineSource : public TPXDebugInfoSource {
public:
    static constexpr bool ClassHeuristic = false;
    explicit TOpenLineSource(NativeUInt module) : TPXDebugInfoSource(module) {}
    bool Heuristic() override { return false; }
    bool InitializeSource() override { return true; }
    bool GetLocationInfo(NativeUInt address, TPXLocationInfo& info) override
    {
        ++Calls;
        info = TPXLocationInfo{};
        info.Address = address;
        info.UnitName = u"Open";
        info.ProcedureName = u"Proc";
        info.LineNumber = 50;
        info.ProcOffsetLine = -1;
        return true;
    }
    static inline int Calls = 0;
};

NativeUInt CodeAddress() { return reinterpret_cast<NativeUInt>(&CodeAddress) + 4; }
NativeUInt TestModule() { return reinterpret_cast<NativeUInt>(FindModuleBase(CodeAddress())); }

class DebugInfoRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetLoggerInitialising();
        FreeDebugInfoList();
        FSaved = TPXDebugInfoList::RegisteredClasses();
        for (auto cls : FSaved) UnRegisterDebugInfoSource(cls);
        g_probe = TProbe{};
        ASSERT_NE(TestModule(), 0u);
    }
    void TearDown() override
    {
        FreeDebugInfoList();
        for (auto cls : TPXDebugInfoList::RegisteredClasses()) UnRegisterDebugInfoSource(cls);
        for (auto cls : FSaved) RegisterDebugInfoSource(cls);
        SetDebugInfoRevalidation(false);
        EXPECT_EQ(g_probe.Live, 0);
    }
    TPXDebugInfoList& List()
    {
        TPXDebugInfoList* list = GetDebugInfoList();
        EXPECT_NE(list, nullptr);
        return *list;
    }

    // The registry is made only while the logger is not finalising.
    logtest::PhaseFlagsKept FPhases;
    std::vector<TPXDebugInfoSourceClass> FSaved;
};

TEST_F(DebugInfoRegistry, ExactClassesAreAskedFirstAndTheSourceIsKept)
{
    static const TPXDebugInfoSourceClassRec invalid{false, nullptr};
    RegisterDebugInfoSource(&invalid);
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TGuessSource>());
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TExactSource>());
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TGuessSource>());
    EXPECT_EQ(TPXDebugInfoList::RegisteredClasses().size(), 3u);
    EXPECT_TRUE(DebugInfoSourceClassOf<TGuessSource>()->Heuristic);
    EXPECT_FALSE(DebugInfoSourceClassOf<TExactSource>()->Heuristic);

    TPXDebugInfoSource* source = List().GetItemFromModule(TestModule());
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->Heuristic());
    EXPECT_EQ(g_probe.Asked, (std::vector<String>{u"exact", u"guess"}));
    EXPECT_EQ(g_probe.Live, 1); // the refusing exact source is gone

    EXPECT_EQ(List().GetItemFromModule(TestModule()), source);
    EXPECT_EQ(List().CreatedSources(), 1);
    EXPECT_EQ(g_probe.Asked.size(), 2u);

    RegisterDebugInfoSourceFirst(DebugInfoSourceClassOf<TExactSource>()); // already there: no move
    EXPECT_EQ(TPXDebugInfoList::RegisteredClasses()[1], DebugInfoSourceClassOf<TGuessSource>());
    UnRegisterDebugInfoSource(DebugInfoSourceClassOf<TGuessSource>());
    RegisterDebugInfoSourceFirst(DebugInfoSourceClassOf<TGuessSource>());
    EXPECT_EQ(TPXDebugInfoList::RegisteredClasses()[0], DebugInfoSourceClassOf<TGuessSource>());
}

TEST_F(DebugInfoRegistry, ModuleWithoutDebugInformationCostsOneAttempt)
{
    g_probe.GuessOk = false;
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TExactSource>());
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TGuessSource>());
    TPXDebugInfoSource* first = List().GetItemFromModule(TestModule());
    EXPECT_NE(dynamic_cast<TEmptyDebugInfoSource*>(first), nullptr);
    EXPECT_EQ(List().GetItemFromModule(TestModule()), nullptr);
    EXPECT_EQ(List().CreatedSources(), 1);
    EXPECT_EQ(g_probe.Asked.size(), 2u);

    TPXLocationInfo info;
    EXPECT_FALSE(FindLocationInfoSafe(CodeAddress(), info));
    EXPECT_EQ(info.DebugDetail, ddModule);
    EXPECT_EQ(info.Module, TestModule());
    EXPECT_FALSE(info.ModuleName.empty());
}

// A class registered after a module was found without debug information
// names that module from then on; the sources already usable stay.
TEST_F(DebugInfoRegistry, AClassRegisteredLaterNamesAModuleFoundWithoutOne)
{
    g_probe.GuessOk = false;
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TGuessSource>());
    TPXLocationInfo info;
    EXPECT_FALSE(FindLocationInfoSafe(CodeAddress(), info));
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TOpenLineSource>());
    EXPECT_TRUE(FindLocationInfoSafe(CodeAddress(), info));
    EXPECT_EQ(info.UnitName, u"Open");
    EXPECT_EQ(List().CreatedSources(), 2);
    EXPECT_EQ(List().GetCount(), 1); // the empty verdict is gone

    // Registering again, or another class, keeps a usable source.
    TPXDebugInfoSource* source = List().GetItemFromModule(TestModule());
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TOpenLineSource>());
    RegisterDebugInfoSourceFirst(DebugInfoSourceClassOf<TExactSource>());
    EXPECT_EQ(List().GetItemFromModule(TestModule()), source);
    EXPECT_EQ(List().CreatedSources(), 2);
}

TEST_F(DebugInfoRegistry, FailingSourceRaisesButSafeLookupsDoNot)
{
    g_probe.Throw = true;
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TExactSource>());
    EXPECT_THROW(List().GetItemFromModule(TestModule()), EPallixLogGeneralError);
    EXPECT_EQ(g_probe.Live, 0);

    Integer nesting = GetLoggerNestingLevel();
    TPXLocationInfo info;
    EXPECT_FALSE(FindLocationInfoSafe(CodeAddress(), info));
    EXPECT_EQ(GetLoggerNestingLevel(), nesting);
    EXPECT_EQ(info.Address, CodeAddress());
    EXPECT_EQ(info.DebugInfo, nullptr);
    EXPECT_TRUE(info.ProcedureName.empty());
    EXPECT_EQ(GetUnitInfoSafe(CodeAddress()), u"");
    TPallixDebugInfo item;
    EXPECT_FALSE(GetStackItemForAddress(CodeAddress(), item));
}

TEST_F(DebugInfoRegistry, UnknownModulesAndForeignRemoval)
{
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TExactSource>());
    g_probe.ExactOk = true;
    auto heap = std::make_unique<int>(1);
    EXPECT_EQ(List().GetItemFromModule(0), nullptr);
    EXPECT_EQ(List().GetItemFromModule(reinterpret_cast<NativeUInt>(heap.get())), nullptr);

    TPXDebugInfoSource* source = List().GetItemFromModule(TestModule());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(List().GetCount(), 1);
    // A source destroyed elsewhere leaves the list first.
    source->DestroySource();
    EXPECT_EQ(List().GetCount(), 0);
    EXPECT_NE(List().GetItemFromModule(TestModule()), nullptr);
    EXPECT_EQ(List().CreatedSources(), 2);
}

TEST_F(DebugInfoRegistry, SafeLookupsThroughASource)
{
    g_probe.ExactOk = true;
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TExactSource>());
    NativeUInt address = CodeAddress();
    TPXLocationInfo info;
    EXPECT_TRUE(FindLocationInfoSafe(address, info));
    EXPECT_EQ(info.UnitName, u"Fake");
    EXPECT_EQ(info.ClassName, u"TExact");
    EXPECT_EQ(info.ProcedureName, u"Run");
    EXPECT_EQ(info.SourceName, u"Fake.pas");
    EXPECT_EQ(info.DebugDetail, ddProcedure);
    EXPECT_EQ(info.Offset, static_cast<Cardinal>(address - TestModule()));
    EXPECT_EQ(info.BinaryFileName, info.ModuleName);

    TPallixDebugInfo item;
    item.CustomMsg = u"stale";
    EXPECT_TRUE(FillStackItem(address, 77, true, item, true));
    EXPECT_EQ(item.ThreadID, 77u);
    EXPECT_TRUE(item.RunningThread);
    EXPECT_TRUE(item.ErrorLine);
    EXPECT_EQ(item.LeakType, ltNone);
    EXPECT_TRUE(item.CustomMsg.empty());
    EXPECT_EQ(item.Location.ProcedureName, u"Run");
    EXPECT_TRUE(GetStackItemForAddress(address, item));
    EXPECT_EQ(GetUnitInfoSafe(address), u"Fake");

    String module = ExtractFileName(info.ModuleName);
    module.resize(std::max<std::size_t>(module.size(), 12), u' ');
    EXPECT_EQ(GetAddressText(address), u"(" + IntToHex(info.Offset, 8) + u"){" + module + u"} [" + AddrToHex(address) +
                                           u"] Fake.TExact.Run + $1A");
}

TEST_F(DebugInfoRegistry, OpenLineOffsetEndsAfterOneLookUp)
{
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TOpenLineSource>());
    TOpenLineSource::Calls = 0;
    TPXLocationInfo info;
    EXPECT_TRUE(FindLocationInfoSafe(CodeAddress(), info));
    EXPECT_EQ(info.ProcOffsetLine, 0);
    EXPECT_EQ(info.DebugDetail, ddSourceCode);
    EXPECT_EQ(TOpenLineSource::Calls, 2);
}

TEST_F(DebugInfoRegistry, AddressInNoModule)
{
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TExactSource>());
    TPallixDebugInfo item;
    EXPECT_FALSE(FillStackItem(0x10, 0, false, item, false));
    EXPECT_EQ(item.Location.DebugDetail, ddNone);
    EXPECT_EQ(item.Location.Address, 0x10u);
    EXPECT_EQ(LocationInfoToText(item.Location, false, true, true, true, false, true), u"[00000010]");
    EXPECT_EQ(LocationInfoToText(item.Location, false, true, true, false, true, true), u"");
    EXPECT_EQ(GetAddressText(0x10), u"(00000000){            } [00000010]");
    EXPECT_EQ(g_probe.Asked.size(), 0u);
}

TEST_F(DebugInfoRegistry, RevalidationOnAnEncryptedModule)
{
    g_probe.ExactOk = true;
    RegisterDebugInfoSource(DebugInfoSourceClassOf<TExactSource>());
    TPallixModulesListEx* modules = GetModulesList();
    ASSERT_NE(modules, nullptr);
    modules->Refresh(false);
    TPallixModuleInfoEx* record = modules->ModuleInfoByHandleEx(TestModule());
    ASSERT_NE(record, nullptr);
    TPXLocationInfo info;
    GetLocationInfoSafe(CodeAddress(), info);

    SetDebugInfoRevalidation(true);
    GetLocationInfoSafe(CodeAddress(), info);
    EXPECT_EQ(g_probe.Revalidated, 0); // the module is not encrypted: the flag waits
    EXPECT_TRUE(GetDebugInfoRevalidation());

    record->ExtraInformation.Encrypted = true;
    GetLocationInfoSafe(CodeAddress(), info);
    GetLocationInfoSafe(CodeAddress(), info);
    record->ExtraInformation.Encrypted = false;
    EXPECT_EQ(g_probe.Revalidated, 1);
    EXPECT_FALSE(GetDebugInfoRevalidation());
}

// --- normalisation ---------------------------------------------------------------------------------

// A location of a module no address of this process lies in.
TPXLocationInfo Raw(const String& unit, const String& cls, const String& proc, const String& source = String())
{
    TPXLocationInfo info;
    info.Address = 0x401000;
    info.Module = 0x400000;
    info.ModuleName = u"C:\\App\\Unit1.exe";
    info.UnitName = unit;
    info.ClassName = cls;
    info.ProcedureName = proc;
    info.SourceName = source;
    return info;
}

TEST(DebugInfoNormalize, NamesSourcesAndDetail)
{
    struct Case {
        TPXLocationInfo In;
        const Char* Unit;
        const Char* Class;
        const Char* Proc;
        const Char* Source;
        TPallixDebugDetail Detail;
    };
    const Case cases[] = {
        {Raw(u"", u"", u"Unit1.TForm1.Button1Click"), u"Unit1", u"TForm1", u"Button1Click", u"Unit1.pas",
         ddProcedure},
        {Raw(u"Project1", u"", u"Project1", u"Project1.dpr"), u"Project1", u"", u"Initialization", u"Project1.dpr",
         ddProcedure},
        {Raw(u"DllMain", u"", u"DllMain"), u"DllMain", u"", u"DllMain", u"DllMain.pas", ddProcedure},
        {Raw(u"Unit2", u"", u"TFoo::Bar"), u"Unit2", u"TFoo", u"Bar", u"Unit2.pas", ddProcedure},
        {Raw(u"", u"", u"", u"Forms.pas"), u"Forms", u"", u"", u"Forms.pas", ddUnit},
        // Without unit and source the module file names them.
        {Raw(u"", u"", u"Exported"), u"Unit1", u"", u"Exported", u"Unit1.exe", ddProcedure},
        {Raw(u"", u"", u""), u"", u"", u"", u"", ddModule},
    };
    for (const Case& c : cases) {
        TPXLocationInfo info = c.In;
        NormalizeLocationInfo(info);
        EXPECT_EQ(info.UnitName, c.Unit) << StringToUTF8(c.In.ProcedureName);
        EXPECT_EQ(info.ClassName, c.Class) << StringToUTF8(c.In.ProcedureName);
        EXPECT_EQ(info.ProcedureName, c.Proc) << StringToUTF8(c.In.ProcedureName);
        EXPECT_EQ(info.SourceName, c.Source) << StringToUTF8(c.In.ProcedureName);
        EXPECT_EQ(info.DebugDetail, c.Detail) << StringToUTF8(c.In.ProcedureName);
        EXPECT_EQ(info.Offset, 0x1000u);
        EXPECT_EQ(info.BinaryFileName, u"C:\\App\\Unit1.exe");
    }
    TPXLocationInfo nothing;
    NormalizeLocationInfo(nothing);
    EXPECT_EQ(nothing.DebugDetail, ddNone);
}

// Answers line 115 for the first instruction of every procedure.
class TLineSource : public TPXDebugInfoSource {
public:
    TLineSource() : TPXDebugInfoSource(0) {}
    bool InitializeSource() override { return true; }
    bool GetLocationInfo(NativeUInt address, TPXLocationInfo& info) override
    {
        Asked = address;
        info.LineNumber = FirstLine;
        return true;
    }
    NativeUInt Asked = 0;
    Integer FirstLine = 115;
};

TEST(DebugInfoNormalize, ProcedureLineOffset)
{
    TLineSource source;
    const std::pair<Integer, Integer> cases[] = {{115, 5}, {120, 0}, {0, 0}, {130, 0}};
    for (const auto& [firstLine, expected] : cases) {
        source.FirstLine = firstLine;
        TPXLocationInfo info = Raw(u"Unit1", u"TForm1", u"Button1Click", u"Unit1.pas");
        info.LineNumber = 120;
        info.ProcOffsetLine = -1;
        info.OffsetFromProcName = 0x20;
        info.DebugInfo = &source;
        NormalizeLocationInfo(info);
        EXPECT_EQ(source.Asked, 0x401000u - 0x20);
        EXPECT_EQ(info.ProcOffsetLine, expected) << firstLine;
        EXPECT_EQ(info.DebugDetail, ddSourceCode);
    }
}

TEST(DebugInfoText, LocationLines)
{
    TPXLocationInfo line = Raw(u"Unit1", u"TForm1", u"Button1Click", u"Unit1.pas");
    line.LineNumber = 120;
    line.ProcOffsetLine = 5;
    line.OffsetFromLineNumber = 0x1A;
    line.OffsetFromProcName = 0x40;
    NormalizeLocationInfo(line);
    TPXLocationInfo before = line;
    before.OffsetFromLineNumber = -4;
    TPXLocationInfo proc = line;
    proc.LineNumber = 0;
    TPXLocationInfo qualified = proc;
    qualified.ClassName.clear();
    qualified.ProcedureName = u"Unit1.Helper";
    TPXLocationInfo noUnit = proc;
    noUnit.UnitName.clear();
    noUnit.ClassName.clear();
    noUnit.ModuleName.clear();

    struct Case {
        const TPXLocationInfo* Info;
        bool Module, Offsets, Line, Address, Relative, LineOffset;
        const Char* Text;
    };
    const Case cases[] = {
        {&line, true, true, true, true, false, true,
         u"{Unit1.exe   }[00401000] Unit1.TForm1.Button1Click (Line 120, \"Unit1.pas\" + 5) + $1A"},
        {&line, true, true, true, true, true, false,
         u"(00001000){Unit1.exe   } [00401000] Unit1.TForm1.Button1Click (Line 120, \"Unit1.pas\") + $1A"},
        {&line, false, false, true, false, false, false, u"Unit1.TForm1.Button1Click (Line 120, \"Unit1.pas\")"},
        {&before, false, true, true, true, false, false,
         u"[00401000] Unit1.TForm1.Button1Click (Line 120, \"Unit1.pas\") - $4"},
        {&line, false, true, false, true, false, false, u"[00401000] Unit1.TForm1.Button1Click + $40"},
        {&proc, false, true, true, false, false, false, u"Unit1.TForm1.Button1Click + $40"},
        {&qualified, false, false, true, true, false, false, u"[00401000] Unit1.Helper"},
        {&noUnit, false, true, true, true, false, false, u"[00401000] Button1Click + $40"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocationInfoToText(*c.Info, c.Module, c.Offsets, c.Line, c.Address, c.Relative, c.LineOffset),
                  c.Text);
}

// --- the start/stop failure handler -------------------------------------------------------------------

void DebugInfoRaisingStart() { throw EPallixLogGeneralError(u"Debug data is damaged"); }

TEST(DebugInfoUnit, FailedUnitStartIsFatal)
{
    logtest::DebugCapture capture;
    logtest::TerminateCatcher catcher;
    TInitDoneErrorHandler before = GetInitDoneErrorHandler();
    EDebugInfoStart();
    EXPECT_EQ(GetInitDoneErrorHandler(), DebugInfoInitDoneErrorHandler);
    Cardinal code = 0;
    try {
        SafeExec(DebugInfoRaisingStart, u"EUnit1.Init");
    } catch (const logtest::TTerminated& t) {
        code = t.Code;
    }
    EDebugInfoStop();
    SetLoggerInitialising();
    EXPECT_EQ(GetInitDoneErrorHandler(), before);
    EXPECT_EQ(code, 31u);
    String expected = u"Debug data is damaged\r\n\r\nEUnit1.Init (Location: ";
    String tail = u")\r\n\r\n(report generated by EDebugInfo.DebugInfoInitDoneErrorHandler)\r\n"
                  u"Press Ctrl + C to copy report to clipboard";
    bool found = false;
    for (const String& text : capture.Lines())
        if (StartsStr(expected, text) && text.find(tail) != String::npos) found = true;
    EXPECT_TRUE(found);
}

} // namespace edebuginfo_tests
