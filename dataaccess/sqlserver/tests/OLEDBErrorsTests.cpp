// The connection's check and the error objects it raises: which answers
// pass, how server records become one EMSError with sub-errors, the
// information path, the connection's error handler, and the fatal and
// key-violation verdicts the component layer relies on.
#include "OLEDBTestSupport.h"

#include <gtest/gtest.h>

namespace {

template <class E>
E CheckRaises(TOLEDBConnection& Conn, HRESULT Status, const TOLEDBAnalyzeProc& Analyze = {})
{
    try {
        Conn.Check(Status, nullptr, Analyze);
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "Check did not raise the expected class";
    return E(0, u"");
}

EMSError CheckRaisesServerError(TOLEDBConnection& Conn, HRESULT Status, TObject* Component)
{
    try {
        Conn.Check(Status, Component);
    } catch (const EMSError& e) {
        return e;
    }
    ADD_FAILURE() << "Check did not raise EMSError";
    return EMSError(0, u"", u"", u"", u"", 0, 0, 0);
}

} // namespace

TEST(OLEDBCheck, PassingAnswersAndProviderCodes)
{
    TTestOLEDBConnection conn;
    SetErrorInfo(0, nullptr);
    EXPECT_NO_THROW(conn.Check(S_OK, nullptr));
    EXPECT_NO_THROW(conn.Check(DB_S_ERRORSOCCURRED, nullptr));

    // Other success codes are failures to the check; without an error
    // object the code is the message.
    EOLEDBError e = CheckRaises<EOLEDBError>(conn, DB_S_ENDOFROWSET);
    EXPECT_EQ(e.GetMessage(), u"OLE DB error occurred. Code 40EC6h");
    EXPECT_EQ(e.GetErrorCode(), DB_S_ENDOFROWSET);
    EXPECT_EQ(e.GetOLEDBErrorCode(), DB_S_ENDOFROWSET);
    EXPECT_EQ(e.GetErrorCount(), 0);

    e = CheckRaises<EOLEDBError>(conn, DB_E_ERRORSINCOMMAND);
    EXPECT_EQ(e.GetMessage(), u"OLE DB error occurred. Code 80040E14h");

    e = CheckRaises<EOLEDBError>(conn, CO_E_NOTINITIALIZED);
    EXPECT_EQ(e.GetMessage(), u"OLE DB error occurred. Code 800401F0h.\r\nCoInitialize has not been called.");

    // Several changes per row pass for Compact only.
    EXPECT_THROW(conn.Check(DB_S_MULTIPLECHANGES, nullptr), EOLEDBError);
    conn.SetProvider(prCompact);
    EXPECT_NO_THROW(conn.Check(DB_S_MULTIPLECHANGES, nullptr));
}

TEST(OLEDBCheck, ServerRecordsMakeOneServerError)
{
    TTestOLEDBConnection conn;
    TErrorRecordData first = ServerRecord(u"Statement 1 failed.", 547, 16, 0);
    TErrorRecordData second = ServerRecord(u"The statement has been terminated.", 3621, 0, 1);
    second.InterfaceId = IID_ICommandPrepare;
    second.Server = u"other";
    ReportError(DB_E_ERRORSINCOMMAND, {first, second});

    TObject owner;
    EMSError e = CheckRaisesServerError(conn, DB_E_ERRORSINCOMMAND, &owner);
    EXPECT_EQ(e.GetMessage(), u"Statement 1 failed.\r\nThe statement has been terminated.");
    // The fields are the last record's.
    EXPECT_EQ(e.GetErrorCode(), 3621);
    EXPECT_EQ(e.GetMSSQLErrorCode(), 3621);
    EXPECT_EQ(e.GetServerName(), u"other");
    EXPECT_EQ(e.GetProcName(), u"proc");
    EXPECT_EQ(e.GetLineNumber(), 7);
    EXPECT_EQ(e.GetLastMessage(), u"The statement has been terminated.");
    EXPECT_EQ(e.GetOLEDBErrorCode(), DB_E_ERRORSINCOMMAND);
    EXPECT_EQ(e.GetComponent(), &owner);

    ASSERT_EQ(e.GetErrorCount(), 2);
    auto* sub0 = dynamic_cast<EMSError*>(e.GetError(0));
    auto* sub1 = dynamic_cast<EMSError*>(e.GetError(1));
    ASSERT_TRUE(sub0 && sub1);
    EXPECT_EQ(sub0->GetMessage(), u"Statement 1 failed.");
    EXPECT_EQ(sub0->GetErrorCode(), 547);
    EXPECT_EQ(sub1->GetErrorCode(), 3621);
    EXPECT_EQ(sub1->Getiid(), IID_ICommandPrepare);
    EXPECT_EQ(sub0->GetOLEDBErrorCode(), DB_E_ERRORSINCOMMAND);
}

TEST(OLEDBCheck, ProviderRecordsAndTheAnalysingCallback)
{
    TTestOLEDBConnection conn;
    ReportError(E_FAIL, {ProviderRecord(u"Login timeout expired")});
    EOLEDBError e = CheckRaises<EOLEDBError>(conn, E_FAIL, [](HRESULT hr) {
        return hr == E_FAIL ? String(u"Parameter 1: bad status") : String();
    });
    EXPECT_EQ(e.ClassName(), u"EOLEDBError");
    EXPECT_EQ(e.GetMessage(), u"Login timeout expired\nParameter 1: bad status");
    ASSERT_EQ(e.GetErrorCount(), 1);
    EXPECT_EQ(e.GetError(0)->ClassName(), u"EOLEDBError");
    EXPECT_EQ(e.GetError(0)->GetMessage(), u"Login timeout expired");
    EXPECT_EQ(e.GetError(0)->Getiid(), IID_IDBInitialize);

    // An empty answer of the callback adds nothing.
    ReportError(E_FAIL, {ProviderRecord(u"x")});
    e = CheckRaises<EOLEDBError>(conn, E_FAIL, [](HRESULT) { return String(); });
    EXPECT_EQ(e.GetMessage(), u"x");
}

TEST(OLEDBCheck, CompactMessagesAreCompletedWithTheirParameters)
{
    TTestOLEDBConnection conn;
    conn.SetProvider(prCompact);
    // Each parameter fills the next slot of the bracketed list; surplus
    // parameters have no slot and are dropped.
    TErrorRecordData r = ProviderRecord(u"There was an error parsing the query. [,,]");
    r.Parameters = {u"1", u"8", u"FROM", u"surplus"};
    ReportError(DB_E_ERRORSINCOMMAND, {r});
    EOLEDBError e = CheckRaises<EOLEDBError>(conn, DB_E_ERRORSINCOMMAND);
    EXPECT_EQ(e.GetMessage(), u"There was an error parsing the query. [1, 8, FROM]");
    ASSERT_EQ(e.GetErrorCount(), 1);
    EXPECT_EQ(e.GetError(0)->GetMessage(), e.GetMessage());

    // A slot after text gets the parameter after ": ".
    r = ProviderRecord(u"Not valid. [ Column name ]");
    r.Parameters = {u"c"};
    ReportError(DB_E_ERRORSINCOMMAND, {r});
    EXPECT_EQ(CheckRaises<EOLEDBError>(conn, DB_E_ERRORSINCOMMAND).GetMessage(), u"Not valid. [ Column name : c]");
}

TEST(OLEDBCheck, InformationMessagesGoToTheHandler)
{
    TTestOLEDBConnection conn;
    std::vector<String> seen;
    conn.SetOnInfoMessage([&](EMSError& E) { seen.push_back(E.GetMessage()); });
    ReportError(S_OK, {ServerRecord(u"first line", 0, 0), ServerRecord(u"second line", 0, 0)});
    EXPECT_NO_THROW(conn.OLEDBError(0, nullptr));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], u"first line\r\nsecond line");

    // No server message: nothing to tell, nothing raised.
    ReportError(S_OK, {ProviderRecord(u"not from the server")});
    EXPECT_NO_THROW(conn.OLEDBError(0, nullptr));
    EXPECT_EQ(seen.size(), 1u);

    // Without a handler the path does not even read the error object.
    TTestOLEDBConnection quiet;
    ReportError(S_OK, {ServerRecord(u"kept", 0, 0)});
    EXPECT_NO_THROW(quiet.OLEDBError(0, nullptr));
    ComPtr<IErrorInfo> left;
    EXPECT_EQ(GetErrorInfo(0, left.Put()), S_OK);
    EXPECT_TRUE(left);
}

TEST(OLEDBCheck, TheConnectionsErrorHandlerDecides)
{
    TTestOLEDBConnection conn;
    bool fail = true;
    Integer calls = 0;
    conn.SetOnError([&](Exception& E, bool& Fail, bool&, bool&, Integer, TConnLostCause&) {
        ++calls;
        EXPECT_NE(dynamic_cast<EMSError*>(&E), nullptr);
        Fail = fail;
    });
    ReportError(DB_E_ERRORSINCOMMAND, {ServerRecord(u"deadlock", 1205, 13)});
    EXPECT_THROW(conn.Check(DB_E_ERRORSINCOMMAND, nullptr), EMSError);
    fail = false;
    ReportError(DB_E_ERRORSINCOMMAND, {ServerRecord(u"deadlock", 1205, 13)});
    EXPECT_THROW(conn.Check(DB_E_ERRORSINCOMMAND, nullptr), EAbort);
    EXPECT_EQ(calls, 2);
}

TEST(OLEDBErrors, FatalAndKeyViolationVerdicts)
{
    struct Case {
        Integer Native;
        Byte Class;
        Byte State;
        bool Fatal;
    };
    const Case cases[] = {
        {2627, 14, 1, false}, {50000, 20, 0, true}, {50000, 25, 9, true}, {10054, 16, 1, true},
        {10054, 16, 2, false}, {10054, 10, 1, true}, {233, 16, 1, true},  {64, 16, 1, true},
        {232, 16, 1, true},   {17, 16, 1, true},    {18, 16, 1, false},  {233, 10, 1, false},
        {0, 10, 1, false},    {547, 16, 1, false},
    };
    for (const Case& c : cases) {
        EMSError e(c.Native, u"m", u"m", u"", u"", c.State, c.Class, 0);
        EXPECT_EQ(e.IsFatalError(), c.Fatal) << c.Native << " class " << int(c.Class) << " state " << int(c.State);
        EXPECT_EQ(e.IsKeyViolation(), c.Native == 2627);
    }
    SSERRORINFO info{};
    OLECHAR msg[] = u"dup key", server[] = u"srv";
    info.pwszMessage = msg;
    info.pwszServer = server;
    info.lNative = 2627;
    info.bClass = 14;
    info.bState = 1;
    info.wLineNumber = 4;
    EMSError fromRecord(info, u"shown text", DB_E_INTEGRITYVIOLATION);
    EXPECT_TRUE(fromRecord.IsKeyViolation());
    EXPECT_EQ(fromRecord.GetMessage(), u"shown text");
    EXPECT_EQ(fromRecord.GetLastMessage(), u"dup key");
    EXPECT_EQ(fromRecord.GetServerName(), u"srv");
    EXPECT_EQ(fromRecord.GetProcName(), u"");
    EXPECT_EQ(fromRecord.GetOLEDBErrorCode(), DB_E_INTEGRITYVIOLATION);

    EOLEDBError plain(2627, u"not from the server");
    EXPECT_FALSE(plain.IsFatalError());
    EXPECT_FALSE(plain.IsKeyViolation());
}

TEST(OLEDBErrors, AppendingKeepsClassAndFields)
{
    EMSError e(2627, u"dup", u"dup", u"srv", u"p", 1, 14, 3);
    e.GetErrors().Add(std::make_unique<EOLEDBError>(1, u"sub"));
    try {
        try {
            throw e;
        } catch (Exception& x) {
            AppendErrorMessage(x, u"Wrong Encrypt value");
            AppendErrorMessage(x, u"");
            throw;
        }
    } catch (const EMSError& x) {
        EXPECT_EQ(x.GetMessage(), u"dup\nWrong Encrypt value");
        EXPECT_TRUE(x.IsKeyViolation());
        EXPECT_EQ(x.GetServerName(), u"srv");
        EXPECT_EQ(x.GetErrorCount(), 1);
    }
}

TEST(OLEDBErrors, MergingKeepsBothMessagesAndAllSubErrors)
{
    EOLEDBError first(E_FAIL, u"first");
    first.GetErrors().Add(std::make_unique<EOLEDBError>(1, u"a"));
    EMSError second(547, u"second", u"second", u"srv", u"p", 1, 16, 9);
    second.SetOLEDBErrorCode(DB_E_ERRORSINCOMMAND);
    second.GetErrors().Add(std::make_unique<EMSError>(547, u"b", u"b", u"", u"", 1, 16, 9));

    std::unique_ptr<EOLEDBError> merged = MergeErrors(first, second);
    auto* ms = dynamic_cast<EMSError*>(merged.get());
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms->GetMessage(), u"first\r\nsecond");
    EXPECT_EQ(ms->GetErrorCode(), 547);
    EXPECT_EQ(ms->GetLineNumber(), 9);
    EXPECT_EQ(ms->GetOLEDBErrorCode(), DB_E_ERRORSINCOMMAND);
    ASSERT_EQ(ms->GetErrorCount(), 2);
    EXPECT_EQ(ms->GetError(0)->GetMessage(), u"a");
    EXPECT_EQ(ms->GetError(1)->ClassName(), u"EMSError");
    // The copies are independent of their sources.
    first.GetErrors().Clear();
    EXPECT_EQ(ms->GetError(0)->GetMessage(), u"a");

    std::unique_ptr<EOLEDBError> plain = MergeErrors(first, EOLEDBError(E_ABORT, u"x"));
    EXPECT_EQ(plain->ClassName(), u"EOLEDBError");
    EXPECT_EQ(plain->GetErrorCode(), E_ABORT);
}

TEST(OLEDBErrors, MissingInterfaceIsReported)
{
    TTestOLEDBConnection conn;
    ReportError(E_FAIL, {ProviderRecord(u"x")});
    ComPtr<IErrorInfo> obj;
    GetErrorInfo(0, obj.Put());
    try {
        CheckQueryInterface<IRowset>(obj.Get());
        FAIL();
    } catch (const EOLEDBError& e) {
        EXPECT_EQ(e.GetMessage(), u"QueryInterface failed");
        EXPECT_EQ(e.GetErrorCode(), E_NOINTERFACE);
    }
    EXPECT_TRUE(CheckQueryInterface<IErrorRecords>(obj.Get()));
}
