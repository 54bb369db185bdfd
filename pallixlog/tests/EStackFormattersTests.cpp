// The call-stack formatters: the boxed table (widths, cells, visibility,
// thread and leak headers), the simple and compact forms and the whole
// text of a list.
#include "pallixlog/EStackFormatters.h"

#include "pallixlog/EModules.h"
#include "pallixlog/ETexts.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace estackformatters_tests {

struct StackFormattersListFree {
    void operator()(TPallixBaseStackList* list) const { FreeStackList(list); }
};
using StackFormattersListPtr = std::unique_ptr<TPallixBaseStackList, StackFormattersListFree>;

TPallixDebugInfo StackFormattersFrame(Cardinal thread, NativeUInt stack, const String& proc, TPallixDebugDetail detail = ddProcedure)
{
    TPallixDebugInfo item;
    item.ThreadID = thread;
    item.StackAddr = stack;
    item.ReturnAddr = 0x401005 + stack;
    item.Methods = 0x20;
    item.Location.Address = 0x401000 + stack;
    item.Location.Module = 0x400000;
    item.Location.ModuleName = u"/opt/app/kvx";
    item.Location.UnitName = u"Unit1";
    item.Location.ProcedureName = proc;
    item.Location.DebugDetail = detail;
    return item;
}

class StackFormatters : public ::testing::Test {
protected:
    void SetUp() override
    {
        FillDefaultTexts();
        // The formatters take the default texts: with the shared modules list
        // about (an earlier test's), a new formatter would take the main
        // module's options, and a test program has none.
        FreeModulesList();
        FList.reset(CreateChecked<TPallixStackListV7>());
        FList->SetCaptureWCTInfo(false);
    }
    TPallixStackFormatter& Table() { return *dynamic_cast<TPallixStackFormatter*>(FList->GetFormatter()); }
    std::vector<String> Lines(TBaseFormatter& f)
    {
        std::vector<String> out;
        TStrings* lines = f.GetAsStrings();
        for (Integer i = 0; i < lines->GetCount(); ++i) out.push_back(lines->Get(i));
        return out;
    }
    StackFormattersListPtr FList;
};

TEST_F(StackFormatters, EmptyListAndHeaderCaption)
{
    TPallixDebugInfo hidden = StackFormattersFrame(0, 0x10, u"Hidden", ddModule);
    FList->Add(hidden);
    EXPECT_TRUE(Lines(Table()).empty());
    Table().SetCaptionHeader(u"Call stack:");
    auto lines = Lines(Table());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], u"Call stack:");
    EXPECT_EQ(lines[1], String(static_cast<std::size_t>(Table().GetLineLen()), u'-'));
}

TEST_F(StackFormatters, TableWidthsCellsAndRows)
{
    TPallixDebugInfo line = StackFormattersFrame(0, 0x10, u"Run");
    line.Location.LineNumber = 120;
    line.Location.ProcOffsetLine = 5;
    line.Location.DebugDetail = ddSourceCode;
    FList->Add(line);
    TPallixDebugInfo longModule = StackFormattersFrame(0, 0x20, u"Other");
    longModule.Location.ModuleName = u"/usr/lib/a-rather-long-module-name.so";
    FList->Add(longModule);
    auto lines = Lines(Table());
    EXPECT_EQ(Table().GetMaxMethods(), 8);
    EXPECT_EQ(Table().GetMaxDetails(), 7); // "Details"
    EXPECT_EQ(Table().GetMaxStackAddress(), 16);
    EXPECT_EQ(Table().GetMaxAddress(), 16);
    EXPECT_EQ(Table().GetMaxOffset(), 8);
    EXPECT_EQ(Table().GetMaxModule(), 28); // the longer module's file name
    // Border, captions, border, two rows, border; every line as long.
    ASSERT_EQ(lines.size(), 6u);
    for (const String& l : lines) EXPECT_EQ(static_cast<Integer>(l.size()), Table().GetLineLen()) << StringToUTF8(l);
    EXPECT_EQ(lines[1].substr(0, 18), u"|Methods |Details|");
    EXPECT_NE(lines[1].find(u"|Procedure/Method|Line  |"), String::npos) << StringToUTF8(lines[1]);
    EXPECT_EQ(lines[3], u"|00000020|04     |0000000000000010|0000000000401010|kvx                         |00001010|"
                        u"Unit1|     |Run             |120[5]|");
    // The older table: address, module, unit, class, procedure, line.
    Table().SetTargetVersion(6);
    EXPECT_THROW(Table().GetItemText(0), EAssertionFailed); // not measured since the change
    Table().Calculate();
    EXPECT_EQ(Table().GetItemText(0).substr(0, 18), u"|0000000000401010|");
    Table().SetTargetVersion(5);
    EXPECT_THROW(Table().GetAsStrings(), EAssertionFailed);
    try {
        Table().SetAsStrings(nullptr);
        FAIL();
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.GetMessage(), u"Unsuppported");
    }
}

TEST_F(StackFormatters, ShownItems)
{
    struct Case {
        const char* Name;
        TPallixDebugInfo Item;
        bool Shown;
    };
    TPallixDebugInfo errorLine = StackFormattersFrame(0, 0x10, u"E", ddNone);
    errorLine.ErrorLine = true;
    TPallixDebugInfo disabled = StackFormattersFrame(0, 0x10, u"D");
    disabled.Methods = 0x80000020;
    TPallixDebugInfo ownBit = StackFormattersFrame(0, 0x10, u"O");
    ownBit.Methods = 1;
    TPallixDebugInfo bare = StackFormattersFrame(0, 0x10, u"B", ddNone);
    bare.ReturnAddr = bare.Location.Address;
    const Case cases[] = {
        {"error line", errorLine, true},
        {"disabled tracer", disabled, false},
        {"tracer 0", ownBit, true},
        {"detail outside", StackFormattersFrame(0, 0x10, u"M", ddModule), false},
        {"bare address", bare, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FList->Clear();
        FList->Add(StackFormattersFrame(0, 0x8, u"First"));
        FList->Add(c.Item);
        EXPECT_EQ(Table().IsItemShown(1), c.Shown);
    }
    // The first item of another thread is shown even without a frame.
    FList->Clear();
    FList->Add(StackFormattersFrame(1, 0x8, u"First"));
    FList->Add(StackFormattersFrame(2, 0, u"Start", ddNone));
    EXPECT_TRUE(Table().IsItemShown(1));
}

TEST_F(StackFormatters, ThreadAndLeakHeaders)
{
    TPallixDebugInfo item = StackFormattersFrame(0x7FFFFF55, 0x10, u"Run");
    item.ThreadClass = u"TWorker;Pool";
    item.ThreadName = u"worker";
    item.RunningThread = true;
    item.ErrorLine = true;
    String text;
    Table().GetItemHeaderText(0, 1, text, false, 0, false, item);
    EXPECT_EQ(text, Format(u"%s: %s=%d; %s=TWorker.Pool; %s=worker",
                           {GetDefaultText(mtCallStack_ExceptionThread), GetDefaultText(mtCallStack_ThreadID),
                            Int64(0x7FFFFF55), GetDefaultText(mtCallStack_ThreadClass),
                            GetDefaultText(mtCallStack_ThreadName)}));
    Table().GetItemHeaderText(0, 1, text, false, 0, true, item);
    EXPECT_EQ(text.substr(0, 1), u"*");
    EXPECT_NE(text.find(u"\r\n"), String::npos);

    TPallixDebugInfo leak = StackFormattersFrame(0, 0x10, u"Alloc");
    leak.LeakType = ltMemoryLeak;
    leak.LeakDescription = u"TList";
    leak.LeakSize = 24;
    leak.LeakCount = 2;
    Table().GetItemHeaderText(0, 3, text, false, 0, true, leak);
    EXPECT_EQ(text, Format(u"+%s #3: %s=TList; %s=24; %s=2",
                           {GetDefaultText(mtCallStack_LeakTitle), GetDefaultText(mtCallStack_LeakType),
                            GetDefaultText(mtCallStack_LeakSize), GetDefaultText(mtCallStack_LeakCount)}));
    leak.LeakType = ltResourceLeak;
    Table().GetItemHeaderText(0, 3, text, false, 0, false, leak);
    EXPECT_EQ(text, Format(u"%s #3: %s=TList; %s=2",
                           {GetDefaultText(mtCallStack_LeakTitle), GetDefaultText(mtCallStack_LeakType),
                            GetDefaultText(mtCallStack_LeakCount)}));

    // In the table: a group per thread, its header boxed.
    FList->Add(StackFormattersFrame(0, 0x8, u"Calling"));
    FList->Add(item);
    auto lines = Lines(Table());
    // border, captions, border, row, rule, blank, 3 header lines, rule, row, border
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[5], u"|" + String(static_cast<std::size_t>(Table().GetLineLen() - 2), u' ') + u"|");
    EXPECT_EQ(lines[6].substr(0, 2), u"|*");
}

TEST_F(StackFormatters, SimpleFormTakesTheFirstThread)
{
    auto* simple = CreateChecked<TSimpleStackFormatter>();
    FList->SetFormatter(simple);
    simple->Destroy();
    delete simple;
    EXPECT_EQ(FList->GetFormatter()->ClassName(), u"TSimpleStackFormatter");
    struct Case {
        const char* Name;
        std::vector<Cardinal> Threads;
        std::size_t Lines;
    };
    const Case cases[] = {
        {"two threads", {5, 5, 6, 6}, 2},
        {"thread 0 binds to none", {0, 7, 7, 8}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FList->Clear();
        NativeUInt stack = 0x10;
        for (Cardinal t : c.Threads) FList->Add(StackFormattersFrame(t, stack += 0x10, u"P"));
        TStrings* text = FList->GetFormatter()->GetAsStrings();
        EXPECT_EQ(static_cast<std::size_t>(text->GetCount()), c.Lines);
    }
}

TEST_F(StackFormatters, TextOfAListWithSettingsForOneCall)
{
    FList->Add(StackFormattersFrame(0, 0x10, u"Run"));
    auto* compact = CreateChecked<TCompactStackFormatter>();
    const String text = CallStackToText(FList.get(), u"Stack:", compact);
    compact->Destroy();
    delete compact;
    EXPECT_EQ(text.substr(0, 8), u"Stack:\r\n");
    EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), u'\n'), 2);
    // The list's own formatter and header are back.
    EXPECT_EQ(FList->GetFormatter()->ClassName(), u"TPallixStackFormatter");
    EXPECT_TRUE(Table().GetCaptionHeader().empty());
    // No list: the header and a border only.
    const String empty = CallStackToText(nullptr, u"Stack:");
    EXPECT_EQ(std::count(empty.begin(), empty.end(), u'\n'), 2);
}

} // namespace estackformatters_tests
