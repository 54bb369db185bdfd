// The exception information object: the message's closing full stop, the
// BugID and its sources, the report macros, the one-way flags and the
// Delete rule. Objects are made without a context, so that no stack is
// walked.
#include "pallixlog/EException.h"

#include "pallixlog/EExceptionManager.h"
#include "pallixlog/EModules.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

namespace {

TPallixModuleOptions* g_exceptionOptions = nullptr;

class InfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EExceptionReadersStart();
        g_exceptionOptions = CreateChecked<TPallixModuleOptions>(u"main");
        SetModuleOptionsFactory([](NativeUInt) { return g_exceptionOptions; });
        SetExceptionCallStackBuilder(BuildExceptionCallStack);
    }
    void TearDown() override
    {
        SetExceptionCallStackBuilder(nullptr);
        SetModuleOptionsFactory(nullptr);
        ResetMainModuleOptions();
        g_exceptionOptions->Destroy();
        delete g_exceptionOptions;
        EExceptionReadersStop();
    }
    static TPallixExceptionInfo* Make(const String& type, const String& message)
    {
        TExceptionData data;
        data.ExceptionType = type;
        data.ExceptionMessage = message;
        data.ExceptionAddress = 0x1000;
        return TPallixExceptionInfo::Create(data, false, false, CallStackMode(pxcsFromContext));
    }
    static TPallixExceptionInfo* MakeFor(Exception& e)
    {
        TExceptionData data;
        FillExceptionDataFromObject(0x1000, e, nullptr, data);
        return TPallixExceptionInfo::Create(data, false, false, CallStackMode(pxcsFromContext));
    }
    // An info tied to a live object waits for it: the object goes first.
    static void Drop(TPallixExceptionInfo* info)
    {
        info->Delete();
        if (TPallixExceptionInfo::IsValid(info)) {
            EXPECT_TRUE(info->ExceptionObjectGone());
        }
    }
};

TEST(ExceptionMessage, EndsWithOneSentenceMark)
{
    struct Case {
        String In, Out;
    } cases[] = {
        {u"Disk full", u"Disk full."},   {u"Done.", u"Done."},   {u"Stop!", u"Stop!"},
        {u"Why?", u"Why?"},             {u"", u""},             {u"Arabic \u061F", u"Arabic \u061F."},
        {u"Ideographic\u3002", u"Ideographic\u3002."}, {u"Ends in ,", u"Ends in ,."},
    };
    for (const Case& c : cases) EXPECT_EQ(EndMessageSentence(c.In), c.Out);
}

TEST_F(InfoTest, MissingTextsFallBackAndTheMessageGetsItsFullStop)
{
    TPallixExceptionInfo* blank = Make(u"", u"");
    EXPECT_EQ(blank->GetExceptionClass(), u"Unknown exception type");
    EXPECT_EQ(blank->GetExceptionMessage(), u"Unknown error message");
    TPallixExceptionInfo* info = Make(u"EConvertError", u"Not a number");
    EXPECT_EQ(info->GetExceptionMessage(), u"Not a number.");
    EXPECT_EQ(info->GetExceptionNumber(), -1);
    EXPECT_GT(info->GetEID(), blank->GetEID());
    blank->Delete();
    info->Delete();
}

TEST_F(InfoTest, TheBugIDIgnoresTheMessageButALeakKeepsIt)
{
    TPallixExceptionInfo* a = Make(u"EConvertError", u"first text");
    TPallixExceptionInfo* b = Make(u"EConvertError", u"second text");
    TPallixExceptionInfo* c = Make(u"ERangeError", u"first text");
    EXPECT_EQ(a->GetBugID(), b->GetBugID());
    EXPECT_NE(a->GetBugID(), c->GetBugID());
    EXPECT_EQ(a->GetBugID() & 0xFFFF, 0u);
    EXPECT_NE(a->GetBugIDSource().find(String(u"econverterror\0\0null\0", 20)), String::npos)
        << StringToUTF8(a->GetBugIDSource());

    TPallixExceptionInfo* leak1 = Make(u"EMemoryLeak", u"12 bytes");
    TPallixExceptionInfo* leak2 = Make(u"EMemoryLeak", u"24 bytes");
    EXPECT_NE(leak1->GetBugID(), leak2->GetBugID());
    EXPECT_EQ(leak1->GetBugID() & 0xFFFF, 1u);
    EXPECT_EQ(leak1->GetCustomID(), 1);

    // The low word is the custom id; the hash stays.
    const Cardinal hash = a->GetBugID() & 0xFFFF0000u;
    a->SetCustomID(5);
    EXPECT_EQ(a->GetBugID(), hash | 5u);
    a->SetBugID(0x12340000);
    a->SetCustomID(5);
    EXPECT_EQ(a->GetBugID(), 0x12340005u);
    EXPECT_EQ(a->GetBugIDStr(), u"12340005");
    for (TPallixExceptionInfo* i : {a, b, c, leak1, leak2}) i->Delete();
}

TEST_F(InfoTest, AnOSErrorIsIdentifiedByItsCode)
{
    EOSError e5(u"Access denied", 5);
    EOSError e6(u"Access denied", 6);
    TPallixExceptionInfo* a = MakeFor(e5);
    TPallixExceptionInfo* b = MakeFor(e6);
    const String& source = a->GetBugIDSource();
    EXPECT_NE(source.find(String(u"\0eoserror_5\0", 12)), String::npos);
    EXPECT_EQ(source.find(String(u"\0eoserror\0", 10)), String::npos);
    EXPECT_NE(a->GetBugID(), b->GetBugID());
    Drop(a);
    Drop(b);
}

TEST_F(InfoTest, MacrosExpandFromTheException)
{
    TPallixExceptionInfo* info = Make(u"EConvertError", u"Bad value");
    info->SetBugID(0x0BAD0001);
    EXPECT_EQ(info->ExpandMacros(u"[%_BUGID%|%bugid%]"), u"[0BAD0001|0BAD0001]");
    EXPECT_EQ(info->ExpandMacros(u"%_ExceptType%: %_ExceptMsg%"), u"EConvertError: Bad value.");
    EXPECT_EQ(info->ExpandMacros(u"<%_CallStack%>"), u"<>");
    info->Delete();
}

TEST_F(InfoTest, FlagsOnlyGoOneWay)
{
    TPallixExceptionInfo* info = Make(u"EConvertError", u"x");
    info->SetHandled(true);
    info->SetFailed(true);
    EXPECT_THROW(info->SetHandled(false), EAssertionFailed);
    EXPECT_THROW(info->SetFailed(false), EAssertionFailed);
    // Processed needs an exception object to be tied to.
    EXPECT_THROW(info->SetProcessed(true), EAssertionFailed);
    EXPECT_FALSE(info->GetProcessed());
    info->Delete();
}

TEST_F(InfoTest, OnlyDeleteRemovesAndItWaitsForALiveObject)
{
    TPallixExceptionInfo* plain = Make(u"EConvertError", u"x");
    EXPECT_THROW(plain->Destroy(), EAssertionFailed);
    EXPECT_TRUE(TPallixExceptionInfo::IsValid(plain));
    int notified = 0;
    EConvertError e(u"tied");
    TPallixExceptionInfo* tied = MakeFor(e);
    tied->SetDeleteNotify([&](TPallixExceptionInfo*) { ++notified; });
    ASSERT_TRUE(tied->GetHasExceptObjRef());
    tied->Delete();
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(TPallixExceptionInfo::IsValid(tied)); // waits for the object
    tied->Delete();                                   // a second request changes nothing
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(tied->ExceptionObjectGone());         // now it goes
    plain->Delete();
}

} // namespace
