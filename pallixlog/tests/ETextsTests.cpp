// The default texts, the show-option list, their lifetime around the
// memory filter's leak check, and the text-translation hook.
#include "pallixlog/ETexts.h"

#include "pallixlog/ECore.h"

#include <gtest/gtest.h>

#include <set>

TEST(DefaultTexts, TableAndShowOptions)
{
    FillDefaultTexts();
    std::set<String> names;
    for (int i = 0; i < MessageTypeCount; ++i) {
        auto t = static_cast<TMessageType>(i);
        EXPECT_FALSE(GetDefaultText(t).empty()) << i;
        EXPECT_EQ(GetMessageTypeName(t).substr(0, 2), u"mt");
        names.insert(GetMessageTypeName(t));
    }
    EXPECT_EQ(names.size(), 184u);
    EXPECT_EQ(GetMessageTypeName(mtDialog_Caption), u"mtDialog_Caption");
    EXPECT_EQ(GetMessageTypeName(mtLog_OSUILanguage), u"mtLog_OSUILanguage");
    EXPECT_EQ(GetDefaultText(mtRTLDialog), u"0");
    EXPECT_EQ(GetDefaultText(mtDialog_CustomButtonCaption), u"&Help");
    EXPECT_EQ(GetDefaultText(mtDialog_HelpButtonCaption), u"&Help");
    EXPECT_EQ(GetDefaultText(mtSend_AskSend),
              u"%s\r\n\r\nDo you want to send report to developers about this problem?");
    EXPECT_EQ(GetDefaultText(mtConsole_AskConsent).back(), u' ');
    EXPECT_EQ(GetDefaultText(mtException_AntiFreeze), u"The application seems to be frozen.");

    const auto& options = GetShowOptions();
    ASSERT_EQ(options.size(), 52u);
    EXPECT_EQ(options.front().Option, u"1. Application|1. Start Date");
    EXPECT_EQ(options.front().PropName, u"soAppStartDate");
    EXPECT_EQ(options.back().Option, u"9. Custom Data|1. All");
    EXPECT_EQ(options.back().PropName, u"soCustomData");
    FillDefaultTexts(); // a refill does not append twice
    EXPECT_EQ(GetShowOptions().size(), 52u);
}

namespace {
int GPrevSteps = 0;
void PrevStep() { ++GPrevSteps; }
String Shout(const String& s) { return s + u"!"; }
} // namespace

TEST(DefaultTexts, RefilledBeforeAndReleasedAfterTheLeakCheck)
{
    TMemLeaksCheckHook savedBegin = MemLeaksBeginCheckHook.exchange(PrevStep);
    TMemLeaksCheckHook savedEnd = MemLeaksEndCheckHook.exchange(PrevStep);
    GPrevSteps = 0;
    ETextsStart();
    ClearDefaultTexts();
    MemLeaksBeginCheckHook.load()();
    EXPECT_EQ(GPrevSteps, 1);
    EXPECT_EQ(GetDefaultText(mtDialog_Caption), u"Error occurred");
    MemLeaksEndCheckHook.load()();
    EXPECT_EQ(GPrevSteps, 2);
    EXPECT_EQ(GetDefaultText(mtDialog_Caption), u"");
    EXPECT_TRUE(GetShowOptions().empty());
    ETextsStop();
    EXPECT_EQ(MemLeaksBeginCheckHook.load(), &PrevStep);
    EXPECT_EQ(MemLeaksEndCheckHook.load(), &PrevStep);
    MemLeaksBeginCheckHook.store(savedBegin);
    MemLeaksEndCheckHook.store(savedEnd);

    EXPECT_EQ(TranslateText(u"x"), u"x");
    SetTranslateTextHook(Shout);
    EXPECT_EQ(TranslateText(u"x"), u"x!");
    SetTranslateTextHook(nullptr);
}
