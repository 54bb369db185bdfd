// The report builders over a real exception information object (made
// without a context, with an empty call stack): the general section's
// numbering and the ids the log file finds facts by, switched-off sections,
// custom fields, the nested-exception choice, the cached build with its
// handler chains and failure path, the "_BugReport" variable, the files'
// encodings, and the XML report's groups and sections.
#include "pallixlog/ELogBuilder.h"

#include "pallixlog/ECallStack.h"
#include "pallixlog/ECompatibility.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/EException.h"
#include "pallixlog/EExceptionManager.h"
#include "pallixlog/ELogFile.h"
#include "pallixlog/EModules.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/ESystemInfo.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EThreadsManager.h"
#include "pallixlog/EXMLBuilder.h"
#include "LoggerTestSupport.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"
#include "windows/OSVersion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

std::string ReportN(const String& s) { return StringToUTF8(s); }

TPallixModuleOptions* g_logBuilderReportOptions = nullptr;

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FillDefaultTexts();
        FreeEventLists();
        EExceptionReadersStart();
        g_logBuilderReportOptions = CreateChecked<TPallixModuleOptions>(u"main");
        SetModuleOptionsFactory([](NativeUInt) { return g_logBuilderReportOptions; });
        SetExceptionCallStackBuilder(BuildExceptionCallStack);
        Info = Make(u"EConvertError", u"Not a number", 0x1000);
        // Only what does not depend on the machine.
        TPallixModuleOptions* o = Info->GetOptions();
        o->SetloSaveModulesSection(false);
        o->SetloSaveProcessesSection(false);
        o->SetloSaveAssemblerAndCPUSections(false);
        o->SetsoExcCount(true);
        o->SetsoExcStatus(true);
        o->SetsoExcNote(true); // on, but its value is empty
    }
    void TearDown() override
    {
        for (TPallixExceptionInfo* i : Made) i->Delete();
        FreeEventLists();
        SetExceptionCallStackBuilder(nullptr);
        SetModuleOptionsFactory(nullptr);
        ResetMainModuleOptions();
        g_logBuilderReportOptions->Destroy();
        delete g_logBuilderReportOptions;
        EExceptionReadersStop();
        ClearDefaultTexts();
    }
    TPallixExceptionInfo* Make(const String& type, const String& message, NativeUInt address)
    {
        TExceptionData data;
        data.ExceptionType = type;
        data.ExceptionMessage = message;
        data.ExceptionAddress = address;
        TPallixExceptionInfo* info = TPallixExceptionInfo::Create(data, false, false, CallStackMode(pxcsEmpty));
        Made.push_back(info);
        return info;
    }
    TPallixExceptionInfo* Info = nullptr;
    std::vector<TPallixExceptionInfo*> Made;
};

// The report as the log file stores it, to read items back by id.
String AsLogEntry(const String& report) { return report + u"\r\n\r\n\r\n"; }

} // namespace

TEST_F(ReportTest, GeneralSectionKeepsIdsAndDropsEmptyGroups)
{
    TStringList fields;
    fields.Add(u"Agency=UNKNOWN");
    fields.Add(u"User=Importer");
    TLogBuilder builder(Info);
    builder.SetCustomFields(&fields);
    const String general = builder.CreateGeneralText();
    EXPECT_TRUE(StartsStr(u"PallixLog 7.1.1.0  \r\n\r\n", general)) << ReportN(general);
    const String entry = AsLogEntry(builder.GetReport());
    struct Item {
        const char* Id;
        String Value;
    } items[] = {{"2.2", u"00001000"},        {"2.5", u"EConvertError"}, {"2.6", u"Not a number."},
                 {"2.7", Info->GetBugIDStr()}, {"2.8", u"1"},            {"2.9", u"New"},
                 {"2.11", u"0"},              {"2.1", u""},             {"1.1", u""}};
    for (const Item& it : items)
        EXPECT_EQ(TLogFile::ItemValueOf(entry, UTF8ToString(it.Id)), it.Value) << it.Id << "\n" << ReportN(entry);
    // Group 1 has nothing switched on: it is gone, and the exception group
    // still carries number 2. Custom data is off: no group 9.
    EXPECT_EQ(general.find(u"Application:"), String::npos) << ReportN(general);
    EXPECT_NE(general.find(u"\r\n  2.10 Note"), String::npos) << ReportN(general);
    EXPECT_EQ(general.find(u"Agency"), String::npos);

    Info->GetOptions()->SetsoCustomData(true);
    const String withFields = AsLogEntry(builder.CreateGeneralText());
    EXPECT_EQ(TLogFile::ItemValueOf(withFields, u"9.1"), u"UNKNOWN") << ReportN(withFields);
    EXPECT_EQ(TLogFile::ItemValueOf(withFields, u"9.2"), u"Importer");
    // An empty list gives no group 9 even with the option on.
    TLogBuilder bare(Info);
    EXPECT_EQ(bare.CreateGeneralText().find(u"9.1"), String::npos);
}

TEST_F(ReportTest, SwitchedOffSectionsAndTheWholeLayout)
{
    TLogBuilder builder(Info);
    const String report = builder.GetReport();
    const String modules = EmptySectionText(Info->GetOptions()->GetCustomizedExpandedTexts(mtDialog_ModulesHeader));
    const String header = Info->GetOptions()->GetCustomizedExpandedTexts(mtDialog_ModulesHeader);
    EXPECT_EQ(modules, header + u":\r\n" + String(header.size() + 1, u'-') + u"\r\n\r\n");
    const String want = builder.CreateGeneralText() + u"\r\n" + builder.CreateCallStackText() + u"\r\n" + modules +
                        u"\r\n" + builder.CreateProcessesText() + u"\r\n" + builder.CreateAssemblerText() + u"\r\n" +
                        builder.CreateCPUText();
    EXPECT_EQ(report, want);
    EXPECT_NE(report.find(modules), String::npos);
    EXPECT_TRUE(EndsStr(builder.CreateCPUText(), report)); // nothing follows the CPU section
}

namespace {

struct TBuildCounter {
    int Before = 0, After = 0;
    void OnBefore(TBaseLogBuilder*, bool&) { ++Before; }
    void OnAfter(TBaseLogBuilder*, bool&) { ++After; }
};

// Fails its first build.
class TFailingOnce : public TLogBuilder {
public:
    using TLogBuilder::TLogBuilder;
    int Builds = 0;
    String CreateGeneralText() override
    {
        if (++Builds == 1) throw EAbort(u"no facts");
        return TLogBuilder::CreateGeneralText();
    }
};

} // namespace

TEST_F(ReportTest, BuildsOnceRunsTheChainsAndRetriesAfterFailure)
{
    TBuildCounter counter;
    RegisterBeforeBuildReportHandler(false, TPXBuildReportEvent::Of<&TBuildCounter::OnBefore>(&counter));
    RegisterAfterBuildReportHandler(false, TPXBuildReportEvent::Of<&TBuildCounter::OnAfter>(&counter));
    TFailingOnce builder(Info);
    const Integer nesting = GetLoggerNestingLevel();
    EXPECT_THROW(builder.GetReport(), EAbort);
    EXPECT_EQ(counter.After, 1); // the after chain runs on failure too
    EXPECT_EQ(GetLoggerNestingLevel(), nesting);
    const String report = builder.GetReport();
    EXPECT_EQ(builder.GetReport(), report);
    EXPECT_EQ(builder.Builds, 2);
    EXPECT_EQ(counter.Before, 2);
    EXPECT_EQ(counter.After, 2);
    builder.ResetReport();
    builder.GetReport();
    EXPECT_EQ(builder.Builds, 3);
    EXPECT_EQ(counter.Before, 3);
}

namespace {

// Asks for the report from the chain that runs before it is built.
struct TReportAsker {
    String Seen = u"unset";
    void OnBefore(TBaseLogBuilder* builder, bool&) { Seen = builder->ExpandVariables(u"[%_BugReport%]"); }
};

} // namespace

TEST_F(ReportTest, ReportAskedForWhileItIsBuiltIsEmpty)
{
    TReportAsker asker;
    RegisterBeforeBuildReportHandler(false, TPXBuildReportEvent::Of<&TReportAsker::OnBefore>(&asker));
    TLogBuilder builder(Info);
    EXPECT_FALSE(builder.GetReport().empty());
    EXPECT_EQ(asker.Seen, u"[]");
}

TEST_F(ReportTest, BugReportVariableAndExceptionLookup)
{
    TLogBuilder builder(Info);
    TReportFacts facts;
    facts.VariableValue = [](TPallixExceptionInfo& info, const String& name) {
        return name == u"Class" ? info.GetExceptionClass() : String();
    };
    builder.SetFacts(facts);
    EXPECT_EQ(builder.ExpandVariables(u"[%_bugREPORT%]"), u"[" + builder.GetReport() + u"]");
    EXPECT_EQ(builder.ExpandVariables(u"%Class%"), u"EConvertError");
}

TEST_F(ReportTest, NestedChainReportsTheChosenException)
{
    TPallixExceptionInfo* inner = Make(u"EZeroDivide", u"Division by zero", 0x2000);
    Info->SetInnerException(inner);
    Made.pop_back(); // the outer one frees its inner exception
    TLogBuilder builder(Info);
    Info->GetOptions()->SetNestedExceptionStack(sekFirst);
    EXPECT_EQ(builder.GetExceptionInfo(), Info->GetBaseException());
    EXPECT_EQ(TLogFile::ItemValueOf(AsLogEntry(builder.CreateGeneralText()), u"2.2"),
              AddrToHex(Info->GetBaseException()->GetAddress()));
    Info->GetOptions()->SetNestedExceptionStack(sekLast);
    EXPECT_EQ(builder.GetExceptionInfo(), Info);
    EXPECT_EQ(TLogFile::ItemValueOf(AsLogEntry(builder.CreateGeneralText()), u"2.2"), u"00001000");
}

TEST_F(ReportTest, FilesCarryTheirByteOrderMarks)
{
    const std::string base =
        (std::filesystem::temp_directory_path() / ("kvx_report_" + std::to_string(::getpid()))).string();
    TLogBuilder text(Info);
    text.SaveToFile(UTF8ToString(base + ".txt"));
    const AnsiString t = LoadFileToAnsiString(UTF8ToString(base + ".txt"));
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(std::string(t.data(), 2), "\xFF\xFE");
    EXPECT_EQ(t.size(), 2 + 2 * text.GetReport().size());
    TXMLLogBuilder xml(Info);
    xml.SaveToFile(UTF8ToString(base + ".pxx"));
    const AnsiString x = LoadFileToAnsiString(UTF8ToString(base + ".pxx"));
    ASSERT_GE(x.size(), 3u);
    EXPECT_EQ(std::string(x.data(), 3), "\xEF\xBB\xBF");
    EXPECT_EQ(logtest::XmlCheckFile(base + ".pxx"), "");
    std::remove((base + ".txt").c_str());
    std::remove((base + ".pxx").c_str());
}

TEST_F(ReportTest, XMLReportGroupsAndSections)
{
    TPallixModuleOptions* o = Info->GetOptions();
    o->SetloSaveAssemblerAndCPUSections(true);
    TXMLLogBuilder builder(Info);
    IXMLDocument doc = CreateXMLDocument();
    doc->LoadFromString(builder.GetReport());
    IXMLElement root = doc->GetRoot();
    EXPECT_EQ(root->GetName(), u"log");
    EXPECT_EQ(root->GetParams()->GetValue(u"version"), u"7.1.1.0");
    // No group for the application facts (all off): the first group is the
    // exception's, still with id 1. The empty note is left out.
    IXMLElement general = root->GetChild(u"general");
    IXMLElement group = general->GetItem(0);
    EXPECT_EQ(group->GetName(), u"group");
    EXPECT_EQ(group->GetParams()->GetValue(u"id"), u"1");
    EXPECT_EQ(group->GetChild(u"N2")->GetText(), u"00001000");
    EXPECT_EQ(group->GetChild(u"N5")->GetText(), u"EConvertError");
    EXPECT_EQ(group->GetChild(u"N7")->GetText(), Info->GetBugIDStr());
    EXPECT_EQ(group->FindChild(u"N10"), nullptr);
    EXPECT_EQ(group->GetChild(u"N11")->GetText(), u"0");
    EXPECT_FALSE(group->GetChild(u"N2")->GetParams()->GetValue(u"comment").empty());
    // Switched-off and empty sections leave no element; the CPU pointers
    // are always there, the registers only with a context.
    EXPECT_EQ(root->FindChild(u"modules"), nullptr);
    EXPECT_EQ(root->FindChild(u"processes"), nullptr);
    EXPECT_EQ(root->FindChild(u"callstack"), nullptr);
    IXMLElement cpu = root->GetChild(u"cpu");
    EXPECT_EQ(cpu->GetChild(u"pointers")->GetChild(u"exception")->GetText(), u"0x00001000");
    EXPECT_EQ(cpu->FindChild(u"registers"), nullptr);
}

TEST_F(ReportTest, XMLComposerDropsEmptyGroupsButKeepsNumbers)
{
    TXMLLogBuilder builder(Info);
    IXMLDocument doc = CreateXMLDocument();
    IXMLElement general = doc->GetRoot();
    TXMLLogBuilderGenericSectionComposer composer(&builder, general);
    composer.AddHeader(u"A");
    composer.AddItem(u"x", u"", true);  // empty value: left out
    composer.AddItem(u"y", u"v", false); // off: left out
    composer.AddHeader(u"B");
    composer.AddItem(u"x", u"", false);
    composer.AddItem(u"y", u"1 < 2", true);
    composer.AddHeader(u"C");
    composer.Finish();
    EXPECT_EQ(doc->ToString(), String(XMLDeclarationText) +
                                   u"\r\n<node>\r\n  <group id=\"1\" comment=\"B\">\r\n"
                                   u"    <N2 comment=\"y\">1 &lt; 2</N2>\r\n  </group>\r\n</node>\r\n");
}

TEST_F(ReportTest, XMLCallStackGroupsThreadsAndLeaks)
{
    TPallixBaseStackList* stack = Info->GetCallStack();
    ASSERT_NE(stack, nullptr);
    TPallixDebugInfo frame;
    frame.ThreadID = MainThreadID();
    frame.ErrorLine = true;
    frame.Methods = 1;
    frame.StackAddr = 0x12FF00;
    frame.Location.Address = 0x401234;
    frame.Location.Module = 0x400000;
    frame.Location.ModuleName = u"kvx.exe";
    frame.Location.UnitName = u"Unit1";
    frame.Location.ProcedureName = u"Proc";
    frame.Location.LineNumber = 42;
    stack->Add(frame);
    TPallixDebugInfo caller = frame;
    caller.ErrorLine = false;
    caller.Location.LineNumber = 0;
    caller.Location.Address = 0x401000;
    stack->Add(caller);
    TPallixDebugInfo leak;
    leak.ThreadID = frame.ThreadID + 1;
    leak.LeakType = ltMemoryLeak;
    leak.LeakBlock = reinterpret_cast<void*>(0x1000);
    leak.LeakSize = 64;
    leak.LeakCount = 2;
    stack->Add(leak);

    TXMLLogBuilder builder(Info);
    IXMLDocument doc = CreateXMLDocument();
    doc->LoadFromString(builder.GetReport());
    IXMLElement section = doc->GetRoot()->GetChild(u"callstack");
    ASSERT_EQ(section->GetCount(), 2) << ReportN(builder.GetReport());
    IXMLElement thread = section->GetItem(0);
    EXPECT_EQ(thread->GetName(), u"thread");
    EXPECT_EQ(thread->GetParams()->GetValue(u"id"), IntToStr(frame.ThreadID));
    EXPECT_EQ(thread->GetParams()->GetValue(u"runningthread"), u"0");
    EXPECT_EQ(thread->GetChild(u"name")->GetText(), u"MAIN");
    std::vector<IXMLElement> lines;
    for (Integer i = 0; i < thread->GetCount(); ++i)
        if (thread->GetItem(i)->GetName() == u"line") lines.push_back(thread->GetItem(i));
    ASSERT_EQ(lines.size(), 2u);
    IXMLElement first = lines[0], second = lines[1];
    EXPECT_EQ(first->GetParams()->GetValue(u"id"), u"0");
    EXPECT_EQ(first->GetParams()->GetValue(u"error"), u"1");
    EXPECT_EQ(second->GetParams()->GetValue(u"id"), u"1");
    EXPECT_EQ(second->GetParams()->GetValue(u"error"), u"0");
    IXMLElement address = first->GetChild(u"address");
    EXPECT_EQ(address->GetText(), u"0x00401234");
    EXPECT_EQ(address->GetParams()->GetValue(u"offset"), u"0x00001234");
    EXPECT_EQ(address->GetParams()->GetValue(u"stack"), u"0x0012FF00");
    EXPECT_EQ(address->GetParams()->GetValue(u"methods"), u"0x00000001");
    IXMLElement location = first->GetChild(u"location");
    EXPECT_EQ(location->GetChild(u"module")->GetText(), u"kvx.exe");
    EXPECT_EQ(location->GetChild(u"module")->GetParams()->GetValue(u"id"), u"0x00400000");
    EXPECT_EQ(location->GetChild(u"unit")->GetText(), u"Unit1");
    EXPECT_EQ(location->GetChild(u"routine")->GetText(), u"Proc");
    EXPECT_EQ(location->GetChild(u"line")->GetText(), u"42");
    EXPECT_EQ(second->GetChild(u"location")->FindChild(u"line"), nullptr);
    IXMLElement leakGroup = section->GetItem(1);
    EXPECT_EQ(leakGroup->GetName(), u"leak");
    EXPECT_EQ(leakGroup->GetParams()->GetValue(u"id"), u"2");
    EXPECT_EQ(leakGroup->GetParams()->GetValue(u"type"), u"1");
    EXPECT_EQ(leakGroup->GetChild(u"block")->GetText(), u"0x00001000");
    EXPECT_EQ(leakGroup->GetChild(u"size")->GetText(), u"64");
    EXPECT_EQ(leakGroup->GetChild(u"count")->GetText(), u"2");
    // The text report draws the same frames in its table.
    TLogBuilder text(Info);
    EXPECT_NE(text.CreateCallStackText().find(u"Unit1"), String::npos) << ReportN(text.CreateCallStackText());
}

TEST_F(ReportTest, EveryXMLReportSectionIsWellFormed)
{
    // A message no XML may hold raw, over real code, with every section on.
    const String message = String(u"Row 7 <bad> & \"quoted\"") + Char(0x0001) + u"\r\nsecond line ]]> " + Char(0xD800) +
                           u" end" + Char(0x001B);
    TPallixExceptionInfo* info =
        Make(u"EConvertError", message, reinterpret_cast<NativeUInt>(&ReportN) + 4);
    TPallixModuleOptions* o = info->GetOptions();
    o->SetloSaveModulesSection(true);
    o->SetloSaveProcessesSection(true);
    o->SetloSaveAssemblerAndCPUSections(true);
    TPallixDebugInfo frame;
    frame.ThreadID = MainThreadID();
    frame.ErrorLine = true;
    frame.Location.Address = reinterpret_cast<NativeUInt>(&ReportN);
    frame.Location.ModuleName = u"kvx<1>.exe";
    frame.Location.ProcedureName = String(u"Proc&") + Char(0x0002);
    info->GetCallStack()->Add(frame);
    TStringList fields;
    fields.Add(String(u"Note=line one\nline two") + Char(0x0007));
    TXMLLogBuilder builder(info);
    builder.SetCustomFields(&fields);
    o->SetsoCustomData(true);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kvx_xmlreport_" + std::to_string(::getpid()) + ".pxx")).string();
    builder.SaveToFile(UTF8ToString(path));
    EXPECT_EQ(logtest::XmlCheckFile(path), "") << ReportN(builder.GetReport());
    IXMLDocument doc = CreateXMLDocument();
    doc->LoadFromFile(UTF8ToString(path));
    EXPECT_NE(doc->GetRoot()->FindChild(u"assembler"), nullptr);
    EXPECT_NE(doc->GetRoot()->FindChild(u"modules"), nullptr);
    std::remove(path.c_str());
}

TEST_F(ReportTest, AnUnknownCompilationDateIsLeftEmpty)
{
    // This test program carries no compilation date of its own.
    ASSERT_EQ(GetAppCompilationDate(), 0.0);
    Info->GetOptions()->SetsoAppCompilationDate(true);
    TLogBuilder text(Info);
    const String general = text.CreateGeneralText();
    EXPECT_EQ(general.find(u"1899"), String::npos) << ReportN(general);
    EXPECT_EQ(TLogFile::ItemValueOf(AsLogEntry(general), u"1.5"), u"");
    TXMLLogBuilder xml(Info);
    EXPECT_EQ(xml.GetReport().find(u"1899"), String::npos) << ReportN(xml.GetReport());
}

TEST_F(ReportTest, TheReportNamesTheDistributionAndKernel)
{
    THostSystem host;
    ASSERT_TRUE(GetHostSystem(host));
    Info->GetOptions()->SetsoOSType(true);
    Info->GetOptions()->SetsoOSBuildN(true);
    TLogBuilder text(Info);
    const String general = text.CreateGeneralText();
    EXPECT_NE(general.find(host.Name), String::npos) << ReportN(general);
    EXPECT_NE(general.find(host.KernelRelease), String::npos) << ReportN(general);
    EXPECT_EQ(general.find(u"Windows"), String::npos) << ReportN(general);
}
