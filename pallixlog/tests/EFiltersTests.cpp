// The exception filter list: duplicates, the presets added from code, and
// the three generations of storage keys.
#include "pallixlog/EFilters.h"

#include "pallixlog/ENameValue.h"
#include "rtl/Exceptions.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

TEST(ExceptionFilters, DuplicatesCollapseAndPresets)
{
    TPallixExceptionsFilters list;
    list.AddExpectedException(u"EAbort");
    list.AddExpectedException(u"EAbort");
    list.AddExpectedException(u"EABORT"); // class names compare with case
    list.AddIgnoredException(u"EAbort");
    list.AddFullyIgnoredException(u"EAbort");
    ASSERT_EQ(list.GetCount(), 4);
    TPallixExceptionFilter e = list.GetItem(0);
    EXPECT_TRUE(e.Active);
    EXPECT_EQ(e.HandlerType, fhtPallixLog);
    EXPECT_EQ(e.ActionType, fatUnchanged);
    EXPECT_EQ(e.DialogType, u" ");
    EXPECT_EQ(e.ExpectedContext, -1);
    EXPECT_EQ(list.GetItem(2).HandlerType, fhtRTL);
    EXPECT_EQ(list.GetItem(2).ExpectedContext, 0);
    EXPECT_EQ(list.GetItem(3).HandlerType, fhtNone);
    EXPECT_THROW(list.GetItem(4), EListError);

    TPallixExceptionsFilters copy;
    copy.Assign(&list);
    EXPECT_EQ(copy.GetCount(), 4);
    TPersistent other;
    EXPECT_THROW(copy.Assign(&other), EConvertError);
}

TEST(ExceptionFilters, ReadsOlderLayouts)
{
    struct Case {
        const char16_t* Text;
        bool Active;
        String Class, Message, Dialog;
        TFilterExceptionType Type;
        TFilterHandlerType Handler;
        TFilterActionType Action;
    };
    const Case cases[] = {
        {u"Count=1\r\nAct0=0\r\nT0=\"EFoo\"", false, u"EFoo", u"", u"TPallixLogDialog", fetUnhandled, fhtPallixLog,
         fatNone},
        {u"Count=1\r\nAct0=1\r\nT0=\"EFoo\"\r\nNM0=1\r\nM0000=\"hi\"\r\nZ0=1\r\nD0=2\r\nH0=1\r\nA0=2", true, u"EFoo",
         u"hi", u"TMessageBoxDialog", fetHandled, fhtRTL, fatRestart},
        // The oldest layout has no "Act" key; its filters are read as active.
        {u"Count=1\r\nT0=\"EBar\"\r\nNM0=2\r\nM0000=\"one\"\r\nM0001=\"two\"", true, u"EBar", u"one\r\ntwo",
         u"TMessageBoxDialog", fetUnhandled, fhtNone, fatNone},
        {u"Count=1\r\nT0=\"EBar\"\r\nM0=\"single\"", true, u"EBar", u"single", u"TMessageBoxDialog", fetUnhandled,
         fhtNone, fatNone},
        {u"Count=1\r\nT0=\"EBar\"", true, u"EBar", u"", u"", fetUnhandled, fhtNone, fatNone},
    };
    for (const Case& c : cases) {
        TStringList lines;
        lines.SetText(c.Text);
        TPallixExceptionsFilters list;
        list.Assign(lines);
        ASSERT_EQ(list.GetCount(), 1) << StringToUTF8(c.Text);
        TPallixExceptionFilter f = list.GetItem(0);
        EXPECT_EQ(f.Active, c.Active) << StringToUTF8(c.Text);
        EXPECT_EQ(f.ExceptionClassName, c.Class);
        EXPECT_EQ(f.ExceptionMessage, c.Message);
        EXPECT_EQ(f.DialogType, c.Dialog);
        EXPECT_EQ(f.ExceptionType, c.Type);
        EXPECT_EQ(f.HandlerType, c.Handler);
        EXPECT_EQ(f.ActionType, c.Action);
    }
}

TEST(ExceptionFilters, NewestLayoutRoundTripsAndOldKeysGo)
{
    TPallixExceptionsFilters list;
    TPallixExceptionFilter f;
    f.Active = true;
    f.ExceptionClassName = u"EDatabaseError";
    f.ExceptionType = fetSafeCall;
    f.SourceModule = u"kvx.exe";
    f.SourceUnit = u"Import";
    f.SourceClass = u"TImporter";
    f.SourceProcedure = u"Run";
    f.Properties = u"Code=\"7\"\r\nName=\"x\"";
    f.ExceptionMessage = u"line1\r\nline -- \"2\"";
    f.DialogType = u"TMSClassicDialog";
    f.HandlerType = fhtPallixLog;
    f.ActionType = fatTerminate;
    f.ExpectedContext = 12;
    f.ExpectedURL = u"http://x/y";
    f.ExpectedBugID = 0xFFFFFFFF;
    list.Add(f);
    list.AddIgnoredException(u"EAbort");

    TStringList lines;
    lines.SetText(u"Count=3\r\nAct0=1\r\nM0A01=x\r\nT=y\r\nTx=keep\r\nFilters_9_Type=z\r\nOther=1");
    list.AssignTo(lines);
    EXPECT_EQ(lines.IndexOfName(u"Act0"), -1);
    EXPECT_EQ(lines.IndexOfName(u"M0A01"), -1);
    EXPECT_EQ(lines.IndexOfName(u"T"), -1);
    EXPECT_EQ(lines.IndexOfName(u"Filters_9_Type"), -1);
    EXPECT_EQ(lines.GetValue(u"Tx"), u"keep");
    EXPECT_EQ(lines.GetValue(u"Other"), u"1");
    EXPECT_EQ(lines.GetValue(u"Count"), u"0");
    EXPECT_EQ(lines.GetValue(u"FiltersCount"), u"2");
    EXPECT_EQ(lines.GetValue(u"Filters_0_BugID"), u"4294967295");
    EXPECT_EQ(lines.GetValue(u"Filters_0_Type"), u"\"EDatabaseError\"");

    TPallixExceptionsFilters back;
    back.Assign(lines);
    ASSERT_EQ(back.GetCount(), 2);
    EXPECT_TRUE(back.GetItem(0) == f);
    EXPECT_EQ(back.GetItem(1).ExpectedContext, 0);

    // Through the store values are kept as they are.
    TNameValueStorage store;
    store.SetValue(u"Act0", u"1");
    store.SetValue(u"Keep", u"1");
    list.AssignTo(&store);
    EXPECT_EQ(store.IndexOfName(u"Act0"), -1);
    EXPECT_EQ(store.GetValue(u"Filters_0_Message"), f.ExceptionMessage);
    TPallixExceptionsFilters fromStore;
    fromStore.Assign(&store);
    ASSERT_EQ(fromStore.GetCount(), 2);
    EXPECT_TRUE(fromStore.GetItem(0) == f);

    // Absent and non-numeric keys take their defaults.
    TStringList sparse;
    sparse.SetText(u"FiltersCount=1\r\nFilters_0_Handler=x");
    TPallixExceptionsFilters d;
    d.Assign(sparse);
    ASSERT_EQ(d.GetCount(), 1);
    EXPECT_TRUE(d.GetItem(0).Active);
    EXPECT_EQ(d.GetItem(0).HandlerType, fhtPallixLog);
    EXPECT_EQ(d.GetItem(0).ActionType, fatUnchanged);
    EXPECT_EQ(d.GetItem(0).ExpectedContext, -1);
}
