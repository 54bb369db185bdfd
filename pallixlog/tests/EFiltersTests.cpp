// The exception filter list: duplicates, the presets added from code, the
// three generations of storage keys, and matching an exception against the
// list (kind, class, source location, published properties, attributes).
#include "pallixlog/EFilters.h"

#include "classes/TypeInfo.h"
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/ENameValue.h"
#include "rtl/Exceptions.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

namespace efilters_tests {

class ECodedError : public Exception {
public:
    explicit ECodedError(Integer code) : Exception(u"coded"), FCode(code) {}
    String ClassName() const override { return u"ECodedError"; }
    Integer GetCode() const { return FCode; }
    Integer FCode;
};

KVX_DECLARE_EXCEPTION(EPlainFilterError, Exception);
KVX_DECLARE_EXCEPTION(EExpectedFilterError, Exception);
KVX_DECLARE_EXCEPTION(EAttributedFilterError, Exception);

} // namespace efilters_tests

using efilters_tests::EAttributedFilterError;
using efilters_tests::ECodedError;
using efilters_tests::EExpectedFilterError;
using efilters_tests::EPlainFilterError;

KVX_REGISTER_TYPEINFO(Exception, ECodedError, Exception,
                      .Property(u"Code", [](const ECodedError& e) { return e.GetCode(); }))
KVX_REGISTER_TYPEINFO(Exception, EPlainFilterError, Exception, )
KVX_REGISTER_TYPEINFO(Exception, EExpectedFilterError, Exception,
                      .Attribute<PallixLogExpected>(12, 345u, u"http://bugs/345"))
KVX_REGISTER_TYPEINFO(Exception, EAttributedFilterError, Exception,
                      .Attribute<PallixLogHandler>(fhtRTL)
                      .Attribute<PallixLogMessage>(u"custom text")
                      .Attribute<PallixLogAction>(fatRestart)
                      .Attribute<PallixLogDialog>(u"TMessageBoxDialog"))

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

namespace efilters_tests {

TExceptionData FilterTestData(Exception& e, bool handled = false)
{
    TExceptionData data;
    data.ExceptionType = e.ClassName();
    data.ExceptionObject = PrepareLanguageObject(e);
    data.ExceptionAddress = 0x401000;
    data.ExceptionNative = true;
    data.ExceptionHandled = handled;
    return data;
}

TPallixExceptionFilter ActiveFilter(const String& className)
{
    TPallixExceptionFilter f;
    f.Active = true;
    f.ExceptionClassName = className;
    f.HandlerType = fhtPallixLog;
    return f;
}

} // namespace efilters_tests

using efilters_tests::ActiveFilter;
using efilters_tests::FilterTestData;

TEST(ExceptionFilterMatching, OneFilterAgainstOneException)
{
    ECodedError five(5), six(6);
    EPlainFilterError plain(u"plain");
    struct Case {
        const char* What;
        TPallixExceptionFilter Filter;
        Exception* Object;
        bool Handled, Optional;
        const Char* Module;
        const Char* Unit;
        bool Matches;
    };
    auto with = [](TPallixExceptionFilter f, auto change) {
        change(f);
        return f;
    };
    const Case cases[] = {
        {"class, any kind", ActiveFilter(u"ECodedError"), &five, false, false, u"", u"", true},
        {"class without regard to case", ActiveFilter(u"ecodederror"), &five, false, false, u"", u"", true},
        {"other class", ActiveFilter(u"EPlainFilterError"), &five, false, false, u"", u"", false},
        {"handled wanted", with(ActiveFilter(u"ECodedError"), [](auto& f) { f.ExceptionType = fetHandled; }), &five,
         false, false, u"", u"", false},
        {"handled given", with(ActiveFilter(u"ECodedError"), [](auto& f) { f.ExceptionType = fetHandled; }), &five,
         true, false, u"", u"", true},
        {"unhandled wanted", with(ActiveFilter(u"ECodedError"), [](auto& f) { f.ExceptionType = fetUnhandled; }),
         &five, true, false, u"", u"", false},
        {"safe call wanted", with(ActiveFilter(u"ECodedError"), [](auto& f) { f.ExceptionType = fetSafeCall; }),
         &five, false, false, u"", u"", false},
        {"safe call given", with(ActiveFilter(u"ECodedError"), [](auto& f) { f.ExceptionType = fetSafeCall; }),
         &five, false, true, u"", u"", true},
        {"unit with extension", with(ActiveFilter(u"ECodedError"), [](auto& f) { f.SourceUnit = u"Unit1.pas"; }),
         &five, false, false, u"", u"Unit1", true},
        {"other unit", with(ActiveFilter(u"ECodedError"), [](auto& f) { f.SourceUnit = u"Unit1.pas"; }), &five, false,
         false, u"", u"Unit2", false},
        {"module: the executable",
         with(ActiveFilter(u"ECodedError"), [](auto& f) { f.SourceModule = u"KVXRecImport"; }), &five, false, false,
         u"/opt/kvx/KVXRecImport", u"", true},
        {"module: a library", with(ActiveFilter(u"ECodedError"), [](auto& f) { f.SourceModule = u"KVXRecImport"; }),
         &five, false, false, u"/usr/lib/libz.so.1", u"", false},
        {"property equal", with(ActiveFilter(u"ECodedError"), [](auto& f) { f.Properties = u"Code=5"; }), &five, false,
         false, u"", u"", true},
        {"property differs", with(ActiveFilter(u"ECodedError"), [](auto& f) { f.Properties = u"Code=5"; }), &six,
         false, false, u"", u"", false},
        {"property quoted, blank lines and LF",
         with(ActiveFilter(u"ECodedError"), [](auto& f) { f.Properties = u"\n=ignored\n\nCode=\"5\"\n"; }), &five,
         false, false, u"", u"", true},
        {"property not a number", with(ActiveFilter(u"ECodedError"), [](auto& f) { f.Properties = u"Code=five"; }),
         &five, false, false, u"", u"", false},
        {"class without the property",
         with(ActiveFilter(u"EPlainFilterError"), [](auto& f) { f.Properties = u"Code=5"; }), &plain, false, false,
         u"", u"", false},
    };
    for (const Case& c : cases) {
        TPallixExceptionsFilters list;
        list.Add(c.Filter);
        TExceptionData data = FilterTestData(*c.Object, c.Handled);
        data._Optional = c.Optional;
        int asked = 0;
        auto location = [&](NativeUInt address, TPXLocationInfo& info) {
            EXPECT_EQ(address, 0x401000u);
            ++asked;
            info.ModuleName = c.Module;
            info.UnitName = c.Unit;
        };
        EXPECT_EQ(list.FindException(data, location), c.Matches ? 0 : -1) << c.What;
        // The location is asked only for a filter that names a source, once.
        bool source = !c.Filter.SourceModule.empty() || !c.Filter.SourceUnit.empty();
        EXPECT_EQ(asked, source ? 1 : 0) << c.What;
        EXPECT_EQ(list.GetCount(), 1) << c.What;
    }
}

TEST(ExceptionFilterMatching, ListOrderAndFiltersFromAttributes)
{
    ECodedError five(5);
    TPallixExceptionsFilters list;
    TPallixExceptionFilter inactive = ActiveFilter(u"ECodedError");
    inactive.Active = false;
    list.Add(ActiveFilter(u"EPlainFilterError"));
    list.Add(inactive);
    list.Add(ActiveFilter(u"ECodedError"));
    TExceptionData data = FilterTestData(five);
    EXPECT_EQ(list.FindException(data, nullptr), 2);

    // No attributes and no match: -1, the list as it was.
    EPlainFilterError plain(u"plain");
    TPallixExceptionsFilters empty;
    TExceptionData plainData = FilterTestData(plain);
    EXPECT_EQ(empty.FindException(plainData, nullptr), -1);
    EXPECT_EQ(empty.GetCount(), 0);

    // Only the expected attribute: one filter joins the list for good.
    EExpectedFilterError expected(u"expected");
    TExceptionData expectedData = FilterTestData(expected);
    EXPECT_EQ(list.FindException(expectedData, nullptr), 3);
    ASSERT_EQ(list.GetCount(), 4);
    TPallixExceptionFilter made = list.GetItem(3);
    EXPECT_TRUE(made.Active);
    EXPECT_EQ(made.ExceptionClassName, u"EExpectedFilterError");
    EXPECT_EQ(made.ExceptionType, fetAll);
    EXPECT_EQ(made.HandlerType, fhtPallixLog);
    EXPECT_EQ(made.DialogType, u" ");
    EXPECT_EQ(made.ActionType, fatUnchanged);
    EXPECT_EQ(made.ExpectedContext, 12);
    EXPECT_EQ(made.ExpectedBugID, 345u);
    EXPECT_EQ(made.ExpectedURL, u"http://bugs/345");
    EXPECT_EQ(list.FindException(expectedData, nullptr), 3);
    EXPECT_EQ(list.GetCount(), 4);

    // The other four attributes, through the overload by class name.
    EAttributedFilterError attributed(u"attributed");
    NativeUInt object = PrepareLanguageObject(attributed);
    EXPECT_EQ(list.FindException(u"EAttributedFilterError", true, false, nullptr, object, 0x401000), 4);
    TPallixExceptionFilter four = list.GetItem(4);
    EXPECT_EQ(four.HandlerType, fhtRTL);
    EXPECT_EQ(four.ExceptionMessage, u"custom text");
    EXPECT_EQ(four.ActionType, fatRestart);
    EXPECT_EQ(four.DialogType, u"TMessageBoxDialog");
    EXPECT_EQ(four.ExpectedContext, 0);
    // Without an object nothing can be made.
    EXPECT_EQ(list.FindException(u"EExpectedFilterError2", false, false, nullptr, 0, 0), -1);
}

TEST(ExceptionFilterMatching, ForeignObjectsNeedTheirReader)
{
    ECodedError five(5);
    TPallixExceptionsFilters list;
    TPallixExceptionFilter f = ActiveFilter(u"ECodedError");
    f.Properties = u"Code=5";
    list.Add(f);
    TExceptionData data = FilterTestData(five);
    data.ExceptionNative = false;
    // No reader to vouch for the object: its properties are not read.
    EXPECT_EQ(list.FindException(data, nullptr), -1);
    data.ExceptionReaderClass = TExceptionInfoUnicode::StaticClass();
    EXPECT_EQ(list.FindException(data, nullptr), 0);
}
