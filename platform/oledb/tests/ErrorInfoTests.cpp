// The thread's error object: records with their server fields, SQLSTATE and
// parameters, the strings buffer callers free in one piece, and the
// hand-over semantics of the per-thread slot.
#include "oledb/OleDbIntf.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TErrorRecordData KeyViolation()
{
    TErrorRecordData d;
    d.Result = DB_E_INTEGRITYVIOLATION;
    d.InterfaceId = IID_ICommandText;
    d.Description = u"Violation of PRIMARY KEY constraint 'pk_t'.";
    d.SqlState = u"23000";
    d.HasServerInfo = true;
    d.NativeError = 2627;
    d.State = 1;
    d.Class = 14;
    d.LineNumber = 3;
    d.Server = u"srv";
    d.Procedure = u"ins_t";
    d.Parameters = {u"pk_t", u"dbo.t"};
    return d;
}

ComPtr<IErrorInfo> TakeThreadError()
{
    ComPtr<IErrorInfo> e;
    GetErrorInfo(0, e.Put());
    return e;
}

}  // namespace

TEST(ComErrors, RecordsCarryServerFields)
{
    TErrorRecordData plain;
    plain.Result = E_FAIL;
    plain.Description = u"second";
    EXPECT_EQ(ReportError(DB_E_ERRORSINCOMMAND, {KeyViolation(), plain}, u"provider"), DB_E_ERRORSINCOMMAND);

    ComPtr<IErrorInfo> info = TakeThreadError();
    ASSERT_TRUE(info);
    TBStr description;
    ASSERT_EQ(info->GetDescription(description.Put()), S_OK);
    EXPECT_EQ(description.ToString(), u"Violation of PRIMARY KEY constraint 'pk_t'.");

    ComPtr<IErrorRecords> records = info.As<IErrorRecords>();
    ASSERT_TRUE(records);
    ULONG count = 0;
    ASSERT_EQ(records->GetRecordCount(&count), S_OK);
    ASSERT_EQ(count, 2u);

    ERRORINFO basic{};
    ASSERT_EQ(records->GetBasicErrorInfo(0, &basic), S_OK);
    EXPECT_EQ(basic.hrError, DB_E_INTEGRITYVIOLATION);
    EXPECT_EQ(basic.iid, IID_ICommandText);

    // The server fields: one record and one strings buffer, both task memory.
    ComPtr<IUnknown> custom;
    ASSERT_EQ(records->GetCustomErrorObject(0, IID_ISQLServerErrorInfo, custom.Put()), S_OK);
    ComPtr<ISQLServerErrorInfo> server = custom.As<ISQLServerErrorInfo>();
    ASSERT_TRUE(server);
    SSERRORINFO* ss = nullptr;
    OLECHAR* strings = nullptr;
    ASSERT_EQ(server->GetErrorInfo(&ss, &strings), S_OK);
    ASSERT_TRUE(ss && strings);
    EXPECT_EQ(ss->lNative, 2627);
    EXPECT_EQ(ss->bState, 1);
    EXPECT_EQ(ss->bClass, 14);
    EXPECT_EQ(ss->wLineNumber, 3);
    EXPECT_EQ(String(ss->pwszMessage), u"Violation of PRIMARY KEY constraint 'pk_t'.");
    EXPECT_EQ(String(ss->pwszServer), u"srv");
    EXPECT_EQ(String(ss->pwszProcedure), u"ins_t");
    EXPECT_EQ(ss->pwszMessage, strings);  // the texts live in the buffer
    CoTaskMemFree(ss);
    CoTaskMemFree(strings);

    ComPtr<ISQLErrorInfo> sql = custom.As<ISQLErrorInfo>();
    ASSERT_TRUE(sql);
    TBStr state;
    LONG native = 0;
    ASSERT_EQ(sql->GetSQLInfo(state.Put(), &native), S_OK);
    EXPECT_EQ(state.ToString(), u"23000");
    EXPECT_EQ(native, 2627);

    DISPPARAMS params{};
    ASSERT_EQ(records->GetErrorParameters(0, &params), S_OK);
    ASSERT_EQ(params.cArgs, 2u);
    EXPECT_EQ(BStrToString(params.rgvarg[1].bstrVal), u"dbo.t");
    for (UINT i = 0; i < params.cArgs; ++i)
        VariantClear(&params.rgvarg[i]);
    CoTaskMemFree(params.rgvarg);

    // Each record speaks for itself.
    ComPtr<IErrorInfo> second;
    ASSERT_EQ(records->GetErrorInfo(1, 0, second.Put()), S_OK);
    ASSERT_EQ(second->GetDescription(description.Put()), S_OK);
    EXPECT_EQ(description.ToString(), u"second");
    TBStr source;
    ASSERT_EQ(second->GetSource(source.Put()), S_OK);
    EXPECT_EQ(source.ToString(), u"provider");

    // A record without server fields gives null outputs, not an error.
    ASSERT_EQ(records->GetCustomErrorObject(1, IID_ISQLServerErrorInfo, custom.Put()), S_OK);
    ASSERT_TRUE(custom);
    ASSERT_EQ(custom.As<ISQLServerErrorInfo>()->GetErrorInfo(&ss, &strings), S_OK);
    EXPECT_EQ(ss, nullptr);
    EXPECT_EQ(strings, nullptr);

    EXPECT_EQ(records->GetBasicErrorInfo(2, &basic), DB_E_BADRECORDNUM);
    EXPECT_EQ(records->GetErrorInfo(2, 0, second.Put()), DB_E_BADRECORDNUM);
}

TEST(ComErrors, TakingTheErrorEmptiesTheSlot)
{
    ReportError(E_FAIL, {KeyViolation()});
    EXPECT_TRUE(TakeThreadError());
    IErrorInfo* none = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
    EXPECT_EQ(none, nullptr);

    // A newer error replaces an older one; setting null clears.
    ReportError(E_FAIL, {KeyViolation()});
    ReportError(E_FAIL, {});
    ComPtr<IErrorInfo> latest = TakeThreadError();
    ULONG count = 9;
    latest.As<IErrorRecords>()->GetRecordCount(&count);
    EXPECT_EQ(count, 0u);
    ReportError(E_FAIL, {KeyViolation()});
    SetErrorInfo(0, nullptr);
    EXPECT_FALSE(TakeThreadError());
}

TEST(ComErrors, ErrorObjectIsPerThread)
{
    ReportError(E_FAIL, {KeyViolation()});
    ComPtr<IErrorInfo> fromOther;
    bool otherSawNone = false;
    std::thread t([&] {
        otherSawNone = !TakeThreadError();
        TErrorRecordData d;
        d.Description = u"worker";
        ReportError(E_FAIL, {d});
        // Handed to the main thread, released there.
        fromOther = TakeThreadError();
    });
    t.join();
    EXPECT_TRUE(otherSawNone);
    ComPtr<IErrorInfo> mine = TakeThreadError();
    ASSERT_TRUE(mine && fromOther);
    TBStr a, b;
    mine->GetDescription(a.Put());
    fromOther->GetDescription(b.Put());
    EXPECT_EQ(a.ToString(), u"Violation of PRIMARY KEY constraint 'pk_t'.");
    EXPECT_EQ(b.ToString(), u"worker");
}
