// The OLE DB command: the parameter buffer and its bindings, the status
// lines of a failed execution, the server type names, a procedure with
// every kind of parameter on PostgreSQL, decimals that money would round,
// key violations and time-outs.
#include "OLEDBConnectionTestSupport.h"

#include "rtl/Bcd.h"
#include "rtl/DateUtils.h"
#include "rtl/FormatSettings.h"
#include "windows/Messages.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

using namespace OLEDBConnTest;

namespace {

class TTestCommand : public TOLEDBCommand {
public:
    Byte* Buffer() { return FParamsBuffer.data(); }
    void UseProviderCommand(ComPtr<ICommandText> Command) { FICommandText = std::move(Command); }
    void SetStatus(Integer Index, DBSTATUS Status)
    {
        std::memcpy(Buffer() + FParamsAccessorData.rgBindings[static_cast<std::size_t>(Index)].obStatus, &Status,
                    sizeof Status);
    }
};

TParamDesc* AddParam(TOLEDBCommand& Command, const String& Name, Word DataType, TParamDirection Direction,
                     const Variant& Value = Variant(), Integer Size = 0)
{
    TParamDesc* p = Command.AddParam();
    p->SetName(Name);
    p->SetDataType(DataType);
    p->SetParamType(Direction);
    p->SetSize(Size);
    if (!Value.IsEmpty())
        p->SetValue(Value);
    return p;
}

// A provider command that keeps each declaration of the parameters' server
// types it is given.
class TDeclarationsCommand : public TComObject<ICommandText, ICommandWithParameters> {
public:
    struct TDeclared {
        String TypeName;
        DBLENGTH Size;
        DBPARAMFLAGS Flags;
        BYTE Precision;
        BYTE Scale;
    };
    std::vector<std::vector<TDeclared>> Declarations;

    HRESULT Cancel() override { return E_NOTIMPL; }
    HRESULT Execute(IUnknown*, REFIID, DBPARAMS*, DBROWCOUNT*, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetDBSession(REFIID, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetCommandText(GUID*, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT SetCommandText(REFGUID, LPCOLESTR) override { return S_OK; }
    HRESULT GetParameterInfo(DB_UPARAMS*, DBPARAMINFO**, OLECHAR**) override { return E_NOTIMPL; }
    HRESULT MapParameterNames(DB_UPARAMS, const OLECHAR*[], DB_LPARAMS[]) override { return E_NOTIMPL; }
    HRESULT SetParameterInfo(DB_UPARAMS cParams, const DB_UPARAMS[], const DBPARAMBINDINFO rgInfo[]) override
    {
        if (cParams == 0)
            return S_OK;  // the previous declaration cleared
        std::vector<TDeclared> declared;
        for (DB_UPARAMS i = 0; i < cParams; ++i)
            declared.push_back({rgInfo[i].pwszDataSourceType, rgInfo[i].ulParamSize, rgInfo[i].dwFlags,
                                rgInfo[i].bPrecision, rgInfo[i].bScale});
        Declarations.push_back(std::move(declared));
        return S_OK;
    }
};

template <class T>
T CommandTestsAt(const Byte* Buffer, DBBYTEOFFSET Offset)
{
    T v;
    std::memcpy(&v, Buffer + Offset, sizeof v);
    return v;
}

Variant Decimal(const char16_t* Text)
{
    return VarFMTBcdCreate(StrToBcd(Text, TFormatSettings::Invariant()));
}

}  // namespace

TEST(OLEDBCommand, ParameterBufferAndBindings)
{
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    TTestCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetProp(propDisableParamScan, Variant(true));
    cmd.SetSQL(u"INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)");

    AddParam(cmd, u"a", dtInt32, pdInput, Variant(5))->SetIsBound(false);
    AddParam(cmd, u"b", dtInt32, pdInput);  // null
    AddParam(cmd, u"c", dtDateTime, pdInput, Variant::FromDateTime(EncodeDateTime(2024, 5, 6, 7, 8, 9, 123)));
    AddParam(cmd, u"d", dtWStr, pdInputOutput, Variant(String(5000, u'x')), 20);
    AddParam(cmd, u"e", dtAStr, pdInputOutput, Variant(AnsiString(9000, 'y')), 10);
    AddParam(cmd, u"f", dtAStr, pdInput, Variant(AnsiString("abc")));

    cmd.QueryIntf(false);
    cmd.CreateParamAccessor();
    ASSERT_TRUE(cmd.GetParamsAccessorDataAvaible());
    const auto& b = cmd.GetParamsAccessorData().rgBindings;
    ASSERT_EQ(b.size(), 6u);
    const Byte* buf = cmd.GetParamsBuffer().data();

    EXPECT_EQ(CommandTestsAt<DBSTATUS>(buf, b[0].obStatus), DBSTATUS_S_DEFAULT);
    EXPECT_EQ(CommandTestsAt<DBSTATUS>(buf, b[1].obStatus), DBSTATUS_S_ISNULL);

    EXPECT_EQ(b[2].wType, DBTYPE_DBTIMESTAMP);
    const DBTIMESTAMP ts = CommandTestsAt<DBTIMESTAMP>(buf, b[2].obValue);
    EXPECT_EQ(ts.year, 2024);
    EXPECT_EQ(ts.second, 9);
    EXPECT_EQ(ts.fraction, 123000000u);

    // In/out text gets the room of the longest server value and is cut
    // to it.
    EXPECT_EQ(b[3].cbMaxLen, 8000u);
    EXPECT_EQ(b[3].eParamIO, DBPARAMIO_INPUT | DBPARAMIO_OUTPUT);
    EXPECT_EQ(CommandTestsAt<DBLENGTH>(buf, b[3].obLength), 3999u * 2);
    EXPECT_EQ(CommandTestsAt<Char>(buf, b[3].obValue + 3999 * 2), 0);
    EXPECT_EQ(CommandTestsAt<Char>(buf, b[3].obValue + 3998 * 2), u'x');
    EXPECT_EQ(b[4].cbMaxLen, 8001u);
    EXPECT_EQ(CommandTestsAt<DBLENGTH>(buf, b[4].obLength), 8000u);
    EXPECT_EQ(buf[b[4].obValue + 7999], 'y');
    EXPECT_EQ(buf[b[4].obValue + 8000], 0);

    // Input text is bound by reference.
    EXPECT_EQ(b[5].wType, DBTYPE_BYREF | DBTYPE_STR);
    EXPECT_EQ(b[5].cbMaxLen, sizeof(void*));
    const char* text = CommandTestsAt<const char*>(buf, b[5].obValue);
    EXPECT_EQ(std::string(text, CommandTestsAt<DBLENGTH>(buf, b[5].obLength)), "abc");

    // The blocks do not overlap and the places are aligned.
    for (std::size_t i = 0; i < b.size(); ++i) {
        EXPECT_EQ(b[i].obStatus % 8, 0u);
        EXPECT_GE(b[i].obLength, b[i].obStatus + sizeof(DBSTATUS));
        EXPECT_GE(b[i].obValue, b[i].obLength + sizeof(DBLENGTH));
        if (i + 1 < b.size()) {
            EXPECT_GE(b[i + 1].obStatus, b[i].obValue + b[i].cbMaxLen);
        }
    }
    cmd.ReleaseIntf();
}

TEST(OLEDBCommand, InputWideTextOfEachExecution)
{
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    TTestCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetProp(propDisableParamScan, Variant(true));
    cmd.SetSQL(u"UPDATE t SET a = ?, b = ?");
    TParamDesc* in = AddParam(cmd, u"a", dtWStr, pdInput, Variant(String(u"first")));
    TParamDesc* inOut = AddParam(cmd, u"b", dtWStr, pdInputOutput, Variant(String(u"kept")), 10);
    const auto textOf = [&](Integer Index) {
        const DBBINDING& b = cmd.GetParamsAccessorData().rgBindings[static_cast<std::size_t>(Index)];
        const Byte* buf = cmd.GetParamsBuffer().data();
        if (!(b.wType & DBTYPE_BYREF))
            return String(reinterpret_cast<const Char*>(buf + b.obValue),
                          CommandTestsAt<DBLENGTH>(buf, b.obLength) / sizeof(Char));
        return String(CommandTestsAt<const Char*>(buf, b.obValue),
                      CommandTestsAt<DBLENGTH>(buf, b.obLength) / sizeof(Char));
    };

    cmd.QueryIntf(false);
    cmd.CreateParamAccessor();
    EXPECT_EQ(cmd.GetParamsAccessorData().rgBindings[0].wType, DBTYPE_BYREF | DBTYPE_WSTR);
    EXPECT_EQ(textOf(0), u"first");
    // A value that may come back is written into the buffer, never over
    // the descriptor's own text.
    EXPECT_EQ(cmd.GetParamsAccessorData().rgBindings[1].wType, DBTYPE_WSTR);
    EXPECT_EQ(textOf(1), u"kept");

    // The next execution reads the values as they are then.
    in->SetValue(Variant(String(u"second, longer than the first")));
    inOut->SetValue(Variant(String(u"changed")));
    cmd.CreateParamAccessor();
    EXPECT_EQ(textOf(0), u"second, longer than the first");
    EXPECT_EQ(textOf(1), u"changed");
    cmd.ReleaseIntf();
}

TEST(OLEDBCommand, StatusLinesOfAFailedExecution)
{
    struct {
        DBSTATUS Status;
        const char16_t* Text;
    } texts[] = {{0, u""},
                 {1, u"invalid ParamType"},
                 {2, u"invalid Value"},
                 {3, u""},
                 {4, u"data truncated"},
                 {5, u"sign mismatch"},
                 {6, u"data overflow"},
                 {7, u"could not allocate memory for return data"},
                 {8, u""},
                 {9, u"unknown status"},
                 {10, u"the data value violates the integrity constraints for the column"},
                 {11, u"the data value violates the schema's constraint for the column"},
                 {12, u"bad status"},
                 {13, u""},
                 {14, u"unknown status"}};
    for (const auto& t : texts)
        EXPECT_EQ(TOLEDBCommand::ParamStatusText(t.Status), t.Text) << t.Status;

    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    TTestCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL(u"INSERT INTO t VALUES (:a, :b, :c)");
    ASSERT_EQ(cmd.GetParams()->GetCount(), 3);
    for (Integer i = 0; i < 3; ++i) {
        cmd.GetParams()->GetItems(i)->SetDataType(dtInt32);
        cmd.GetParams()->GetItems(i)->SetValue(Variant(i));
    }
    cmd.QueryIntf(false);
    cmd.CreateParamAccessor();
    cmd.SetStatus(1, DBSTATUS_E_DATAOVERFLOW);
    cmd.SetStatus(2, 0x63);
    EXPECT_EQ(cmd.AnalyzeParamsStatus(DB_E_ERRORSOCCURRED),
              u"Parameter[1] :b - data overflow (Status = 6h).\nParameter[2] :c - unknown status (Status = 63h).");
    EXPECT_EQ(cmd.AnalyzeParamsStatus(MakeHResult(0x80040E05)),
              u"Cannot execute command in current transaction context until previous opened DataSet (CursorType "
              u"is ctDefaultResultSet) is fetched to end");
    EXPECT_EQ(cmd.AnalyzeParamsStatus(DB_S_ERRORSOCCURRED), u"");
    EXPECT_TRUE(cmd.GetLastExecWarning());
    cmd.ReleaseIntf();

    // The lines reach the user appended to the provider's error.
    FailStatements(*server, u"INSERT INTO t VALUES (?)", false, 8115, u"Arithmetic overflow.");
    TOLEDBCommand run;
    run.SetConnection(c.get());
    run.SetSQL(u"INSERT INTO t VALUES (:a)");
    run.GetParams()->GetItems(0)->SetDataType(dtInt32);
    run.GetParams()->GetItems(0)->SetValue(Variant(1));
    try {
        run.Execute(1);
        FAIL() << "executed";
    } catch (const EMSError& e) {
        EXPECT_EQ(e.GetErrorCode(), 8115);
    }
    EXPECT_EQ(run.GetCursorState(), csInactive);
    EXPECT_FALSE(run.GetExecuting());
}

TEST(OLEDBCommand, ServerTypeNames)
{
    TOLEDBCommand cmd;
    struct {
        Word DataType;
        Word SubDataType;
        Variant Value;
        const char16_t* Expected;
    } cases[] = {
        {dtAStr, 0, {}, u"varchar"},
        {dtInt8, 0, {}, u"tinyint"},
        {dtUInt16, 0, {}, u"int"},
        {dtDate, 0, {}, u"datetime"},
        {dtUInt32, 0, {}, u"bigint"},
        {dtCurrency, 0, {}, u"decimal"},
        {dtBCD, 0, {}, u"decimal"},
        {dtFMTBCD, 0, {}, u"decimal"},
        {dtBlob, 101, {}, u"varbinary"},
        {dtBlob, 0, {}, u"image"},
        {dtWideMemo, 0, Variant(u"wide"), u"nvarchar"},
        {dtMemo, 0, Variant(AnsiString("ansi")), u"varchar"},
        {dtBytes, 0, {}, u"binary"},
        {dtWStr, 0, {}, u"nvarchar"},
        {dtGuid, 0, {}, u"uniqueidentifier"},
        {dtVariant, 0, {}, u"sql_variant"},
        {dtXML, 0, {}, u"xml"},
        {0, 0, Variant(short(1)), u"smallint"},
        {0, 0, Variant(Currency::FromScaled(1)), u"money"},
        {0, 0, Variant(Byte(1)), u"smallint"},
        {0, 0, Variant(Int64(1)), u"bigint"},
        {0, 0, Variant(AnsiString("a")), u"varchar"},
        {0, 0, Variant(true), u"bit"},
    };
    for (const auto& t : cases) {
        TParamDesc* p = AddParam(cmd, u"p", t.DataType, pdInput, t.Value);
        p->SetSubDataType(t.SubDataType);
        EXPECT_EQ(cmd.GetParamTypeName(p), t.Expected) << t.DataType;
    }
}

// A prepared call's executions declare the server types only when one of
// them changed; any change that alters the declaration is declared anew.
TEST(OLEDBCommand, ServerTypesDeclaredAgainOnlyWhenTheyChange)
{
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    struct {
        const char* Change;
        std::function<void(TOLEDBCommand&)> Apply;
        std::function<bool(const TDeclarationsCommand::TDeclared&)> Declared;  // of the changed parameter
        Integer Index;
    } cases[] = {
        {"nothing", [](TOLEDBCommand&) {}, nullptr, 0},
        {"another value of the same shape",
         [](TOLEDBCommand& C) { C.GetParams()->GetItems(1)->SetValue(Variant(u"xyz")); }, nullptr, 0},
        {"type", [](TOLEDBCommand& C) { C.GetParams()->GetItems(0)->SetDataType(dtInt64); },
         [](const auto& D) { return D.TypeName == u"bigint"; }, 0},
        {"size", [](TOLEDBCommand& C) { C.GetParams()->GetItems(1)->SetSize(20); },
         [](const auto& D) { return D.Size == 20; }, 1},
        {"direction", [](TOLEDBCommand& C) { C.GetParams()->GetItems(0)->SetParamType(pdInputOutput); },
         [](const auto& D) { return (D.Flags & DBPARAMFLAGS_ISOUTPUT) != 0; }, 0},
        {"decimal digits", [](TOLEDBCommand& C) { C.GetParams()->GetItems(2)->SetValue(Decimal(u"12.5")); },
         [](const auto& D) { return D.Precision == 3 && D.Scale == 1; }, 2},
        {"decimal places", [](TOLEDBCommand& C) { C.GetParams()->GetItems(2)->SetValue(Decimal(u"0.25")); },
         [](const auto& D) { return D.Precision == 2 && D.Scale == 2; }, 2},
        {"null decimal", [](TOLEDBCommand& C) { C.GetParams()->GetItems(2)->SetNull(true); },
         [](const auto& D) { return D.Precision == 38 && D.Scale == 12; }, 2},
        {"one more parameter", [](TOLEDBCommand& C) { AddParam(C, u"d", dtBool, pdInput, Variant(true)); },
         [](const auto& D) { return D.TypeName == u"bit"; }, 3},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Change);
        TTestCommand cmd;
        cmd.SetConnection(c.get());
        auto provider = MakeComObject<TDeclarationsCommand, ICommandText>();
        auto* declarations = static_cast<TDeclarationsCommand*>(provider.Get());
        cmd.UseProviderCommand(provider);
        AddParam(cmd, u"a", dtInt32, pdInput, Variant(5));
        AddParam(cmd, u"b", dtWStr, pdInput, Variant(u"abc"), 10);
        AddParam(cmd, u"c", dtFMTBCD, pdInput, Decimal(u"1.5"));

        cmd.SetParameterInfo();
        ASSERT_EQ(declarations->Declarations.size(), 1u);
        cmd.SetParameterInfo();
        ASSERT_EQ(declarations->Declarations.size(), 1u) << "declared again without a change";
        t.Apply(cmd);
        cmd.SetParameterInfo();
        if (!t.Declared) {
            EXPECT_EQ(declarations->Declarations.size(), 1u);
            continue;
        }
        ASSERT_EQ(declarations->Declarations.size(), 2u);
        const auto& last = declarations->Declarations.back();
        ASSERT_EQ(last.size(), static_cast<std::size_t>(cmd.GetParams()->GetCount()));
        EXPECT_TRUE(t.Declared(last[static_cast<std::size_t>(t.Index)]));
    }
}

TEST(OLEDBCommand, ProcedureWithEveryKindOfParameter)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbcmd");
    c->ExecSQL(u"CREATE OR REPLACE FUNCTION oledbcmd.AddMul(OUT return_value int, a int, INOUT b int, OUT c int) "
               u"AS $$ SELECT 7, a + b, a * b $$ LANGUAGE sql");

    for (bool prepared : {false, true}) {
        TOLEDBCommand cmd;
        cmd.SetConnection(c.get());
        AddParam(cmd, u"RETURN_VALUE", dtInt32, pdResult);
        AddParam(cmd, u"a", dtInt32, pdInput, Variant(6));
        AddParam(cmd, u"b", dtInt32, pdInputOutput, Variant(7));
        AddParam(cmd, u"c", dtInt32, pdOutput);
        EXPECT_EQ(cmd.CreateProcCall(u"AddMul", false, false), u"{:RETURN_VALUE = CALL AddMul (:a, :b, :c)}");
        EXPECT_EQ(cmd.GetSQL(), u"{? = CALL AddMul (?, ?, ?)}");
        cmd.SetProp(propStoredProcCall, Variant(true));
        bool reported = false;
        cmd.SetAfterExecute([&](bool ok) { reported = ok; });
        if (prepared)
            cmd.Prepare();
        cmd.Execute(1);
        EXPECT_TRUE(reported);
        TParamDescs& p = *cmd.GetParams();
        EXPECT_EQ(p.GetItems(0)->GetValue().AsInteger(), 7) << prepared;
        EXPECT_EQ(p.GetItems(2)->GetValue().AsInteger(), 13) << prepared;
        EXPECT_EQ(p.GetItems(3)->GetValue().AsInteger(), 42) << prepared;
        EXPECT_FALSE(p.GetItems(3)->GetNull());
        Variant canRead;
        cmd.GetProp(propCanReadParams, canRead);
        EXPECT_TRUE(canRead.AsBoolean());
        EXPECT_EQ(cmd.GetCursorState(), csInactive);
        EXPECT_EQ(cmd.GetPrepared(), prepared);
        EXPECT_FALSE(cmd.GetParamsAccessorDataAvaible());
        if (prepared)
            cmd.Unprepare();
    }

    // Text in and out, and a decimal whose places money would round.
    c->ExecSQL(u"CREATE OR REPLACE FUNCTION oledbcmd.Echo(INOUT s varchar, OUT d numeric) "
               u"AS $$ SELECT s || '!', 12.345678::numeric $$ LANGUAGE sql");
    TOLEDBCommand echo;
    echo.SetConnection(c.get());
    AddParam(echo, u"s", dtAStr, pdInputOutput, Variant(AnsiString("abc")), 20);
    AddParam(echo, u"d", dtFMTBCD, pdOutput);
    echo.CreateProcCall(u"Echo", false, false);
    echo.SetProp(propStoredProcCall, Variant(true));
    echo.Prepare();
    echo.Execute(1);
    EXPECT_EQ(echo.GetParams()->GetItems(0)->GetValue().AsString(), u"abc!");
    EXPECT_EQ(BcdToStr(echo.GetParams()->GetItems(1)->GetValue().AsBcd(), TFormatSettings::Invariant()),
              u"12.345678");
}

TEST(OLEDBCommand, DecimalsKeepTheirPlacesAndRange)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbdec");
    c->ExecSQL(u"DROP TABLE IF EXISTS Amounts");
    c->ExecSQL(u"CREATE TABLE Amounts (ID INT, V NUMERIC(38, 10))");

    // Money would round the fifth place and overflow beyond its range.
    struct {
        Integer Id;
        Word DataType;
        Variant Value;
        const char16_t* Expected;
    } cases[] = {
        {1, dtBCD, Decimal(u"12.345678"), u"12.3456780000"},
        {2, dtBCD, Decimal(u"123456789012345678.25"), u"123456789012345678.2500000000"},
        {3, dtFMTBCD, Decimal(u"-0.0000012345"), u"-0.0000012345"},
        {4, dtFMTBCD, Decimal(u"98765432109876543210.5"), u"98765432109876543210.5000000000"},
        {5, dtCurrency, Variant(Currency::FromScaled(123456)), u"12.3456000000"},
        {6, dtBCD, Decimal(u"-7.25"), u"-7.2500000000"},
    };
    for (bool prepared : {false, true}) {
        c->ExecSQL(u"DELETE FROM Amounts");
        for (const auto& t : cases) {
            TOLEDBCommand cmd;
            cmd.SetConnection(c.get());
            cmd.SetSQL(u"INSERT INTO Amounts VALUES (:id, :v)");
            cmd.GetParams()->GetItems(0)->SetDataType(dtInt32);
            cmd.GetParams()->GetItems(0)->SetValue(Variant(t.Id));
            cmd.GetParams()->GetItems(1)->SetDataType(t.DataType);
            cmd.GetParams()->GetItems(1)->SetParamType(pdInput);
            cmd.GetParams()->GetItems(1)->SetValue(t.Value);
            if (prepared)
                cmd.Prepare();
            cmd.Execute(1);
        }
        const auto rows = Query(*c, u"SELECT ID, V FROM Amounts ORDER BY ID");
        ASSERT_EQ(rows.size(), std::size(cases));
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i][1], cases[i].Expected) << cases[i].Id << (prepared ? " prepared" : "");
    }
}

TEST(OLEDBCommand, KeyViolationAndExecutionState)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbkey");
    c->ExecSQL(u"DROP TABLE IF EXISTS Keys");
    c->ExecSQL(u"CREATE TABLE Keys (ID INT PRIMARY KEY, Name VARCHAR(20))");

    TOLEDBCommand cmd;
    cmd.SetConnection(c.get());
    Variant rows;
    cmd.GetProp(propRowsAffected, rows);
    EXPECT_EQ(rows.AsInteger(), 0);  // nothing ran yet

    cmd.SetSQL(u"INSERT INTO Keys VALUES (1, 'one')");
    cmd.Execute(1);
    cmd.GetProp(propRowsAffected, rows);
    EXPECT_EQ(rows.AsInteger(), 1);
    EXPECT_FALSE(cmd.GetParamsAccessorDataAvaible());  // no parameters, no accessor
    try {
        cmd.Execute(1);
        FAIL() << "inserted twice";
    } catch (const EMSError& e) {
        EXPECT_EQ(e.GetErrorCode(), 2627);
        EXPECT_TRUE(e.IsKeyViolation());
    }
    EXPECT_EQ(cmd.GetCursorState(), csInactive);

    // A command whose result is still held does not run again.
    TOLEDBCommand open;
    open.SetConnection(c.get());
    open.SetSQL(u"SELECT ID FROM Keys");
    open.SetRequestIUnknown(true);
    open.Execute(1);
    EXPECT_EQ(open.GetCursorState(), csExecuted);
    ComPtr<IUnknown> first = open.GetIUnknown();
    open.Execute(1);
    EXPECT_EQ(open.GetIUnknown().Get(), first.Get());
    EXPECT_EQ(ReadAllRows(first.Get()), (std::vector<std::vector<String>>{{u"1"}}));
    open.Close();
}

TEST(OLEDBCommand, TimeOutUnprepares)
{
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    FailStatements(*server, u"WAITFOR", true, 0, u"Query timeout expired");
    TOLEDBCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetProp(propCommandTimeout, Variant(1));
    cmd.SetSQL(u"WAITFOR DELAY '00:00:05'");
    cmd.Prepare();
    ASSERT_TRUE(cmd.GetPrepared());
    try {
        cmd.Execute(1);
        FAIL() << "no time-out";
    } catch (const EOLEDBError& e) {
        EXPECT_EQ(e.GetOLEDBErrorCode(), MakeHResult(0x80040E31));
    }
    EXPECT_FALSE(cmd.GetPrepared());
    EXPECT_EQ(cmd.GetCursorState(), csInactive);

    // The next execution prepares again and runs.
    cmd.SetSQL(u"SELECT 1");
    cmd.Prepare();
    cmd.Execute(1);
    EXPECT_TRUE(cmd.GetPrepared());
}

TEST(OLEDBCommand, NonBlockingNeedsTheNativeClient)
{
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    TOLEDBCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL(u"UPDATE t SET x = 2");
    cmd.SetProp(propNonBlocking, Variant(true));
    bool reported = false;
    cmd.SetAfterExecute([&](bool ok) { reported = ok; });
    cmd.Execute(1);
    // The wait goes on on a worker; its end arrives when this thread pumps.
    for (int i = 0; i < 5000 && cmd.GetCursorState() == csExecuting; ++i) {
        TMsg msg;
        if (WaitForMessage(msg, 1))
            DispatchMessage(msg);
    }
    EXPECT_TRUE(reported);
    EXPECT_TRUE(Logged(*server, u"UPDATE t SET x = 2"));
    EXPECT_EQ(cmd.GetCursorState(), csInactive);

    UnregisterSqlServerClasses();
    RegisterScripted(server, {CLSID_SQLOLEDB});
    TTestConnection old;
    old.Connect(String());
    TOLEDBCommand refused;
    refused.SetConnection(&old);
    refused.SetSQL(u"UPDATE t SET x = 3");
    refused.SetProp(propNonBlocking, Variant(true));
    try {
        refused.Execute(1);
        FAIL() << "executed";
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), u"Provider must be SQL Native Client for nonblocking execute");
    }
    EXPECT_FALSE(Logged(*server, u"UPDATE t SET x = 3"));
    EXPECT_EQ(refused.GetCursorState(), csInactive);
}

TEST(OLEDBCommand, BreakExecFromAnotherThread)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbbreak");
    TOLEDBCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL(u"SELECT pg_sleep(30)");
    std::atomic<bool> done{false};
    // The cancel is sent until the statement gives up: one sent before the
    // statement reached the server finds nothing to stop.
    std::thread breaker([&] {
        while (!done) {
            cmd.BreakExec();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    HRESULT code = S_OK;
    try {
        cmd.Execute(1);
    } catch (const EOLEDBError& e) {
        code = e.GetOLEDBErrorCode();
    }
    done = true;
    breaker.join();
    EXPECT_EQ(code, MakeHResult(0x80040E4E));
    EXPECT_EQ(cmd.GetCursorState(), csInactive);
    // The command runs again afterwards.
    cmd.SetSQL(u"SELECT 1");
    cmd.Execute(1);
}

namespace {

class TIdleCommandConnection : public TTestConnection {
public:
    ICommandText* Idle() const { return FIdleCommand.Text.Get(); }
    // The command time-out the idle provider command holds.
    Integer IdleTimeout()
    {
        TOLEDBPropertiesGet get(this, DBPROPSET_ROWSET);
        get.AddPropId(DBPROP_COMMANDTIMEOUT);
        std::vector<Variant> values;
        get.GetProperties(FIdleCommand.Properties.Get(), values);
        return values.at(0).AsInteger();
    }
};

void RunPlain(TOLEDBCommand& Command, const String& SQL)
{
    Command.SetSQL(SQL);
    Command.Execute(1);
}

}  // namespace

TEST(OLEDBCommand, PlainExecutionsShareAnIdleProviderCommand)
{
    auto server = NewScriptedServer();
    RegisterScripted(server);
    TIdleCommandConnection c;
    c.SetServer(u"srv");
    c.Connect(String());
    FailStatements(*server, u"BROKEN", false, 208, u"Invalid object name 'broken'.");
    const std::size_t from = LogSize(*server);

    TOLEDBCommand cmd;
    cmd.SetConnection(&c);
    RunPlain(cmd, u"CREATE TABLE [##LOCK-a] (k INT)");
    ICommandText* const first = c.Idle();
    ASSERT_NE(first, nullptr);
    RunPlain(cmd, u"DROP TABLE [##LOCK-a]");
    EXPECT_EQ(c.Idle(), first);

    // Each execution gives the command its own time-out, whoever held the
    // idle command before.
    cmd.SetProp(propCommandTimeout, Variant(7));
    RunPlain(cmd, u"CREATE TABLE [##LOCK-b] (k INT)");
    EXPECT_EQ(c.Idle(), first);
    EXPECT_EQ(c.IdleTimeout(), 7);
    TOLEDBCommand other;
    other.SetConnection(&c);
    RunPlain(other, u"DROP TABLE [##LOCK-b]");
    EXPECT_EQ(c.Idle(), first);
    EXPECT_EQ(c.IdleTimeout(), 0);
    RunPlain(cmd, u"SET LOCK_TIMEOUT 1000");
    EXPECT_EQ(c.IdleTimeout(), 7);

    // A failed execution's command is not kept; the next makes a new one.
    EXPECT_THROW(RunPlain(cmd, u"DROP TABLE BROKEN"), EOLEDBError);
    EXPECT_EQ(c.Idle(), nullptr);
    RunPlain(cmd, u"SET LOCK_TIMEOUT 2000");
    ICommandText* const second = c.Idle();
    ASSERT_NE(second, nullptr);

    // Parameters, a result object or a prepared text need a command set up
    // for them: such executions neither take the idle command nor leave
    // theirs.
    TOLEDBCommand withParam;
    withParam.SetConnection(&c);
    withParam.SetProp(propDisableParamScan, Variant(true));
    AddParam(withParam, u"k", dtInt32, pdInput, Variant(1));
    RunPlain(withParam, u"DELETE FROM t WHERE k = ?");
    EXPECT_EQ(c.Idle(), second);
    Query(c, u"SELECT k FROM t");
    EXPECT_EQ(c.Idle(), second);
    TOLEDBCommand prepared;
    prepared.SetConnection(&c);
    prepared.SetSQL(u"UPDATE t SET k = 2");
    prepared.Prepare();
    prepared.Execute(1);
    prepared.Unprepare();
    EXPECT_EQ(c.Idle(), second);

    EXPECT_EQ(LogSince(*server, from),
              (std::vector<String>{u"CREATE TABLE [##LOCK-a] (k INT)", u"DROP TABLE [##LOCK-a]",
                                   u"CREATE TABLE [##LOCK-b] (k INT)", u"DROP TABLE [##LOCK-b]",
                                   u"SET LOCK_TIMEOUT 1000", u"DROP TABLE BROKEN", u"SET LOCK_TIMEOUT 2000",
                                   u"DELETE FROM t WHERE k = ?", u"SELECT k FROM t", u"UPDATE t SET k = 2"}));

    // The idle command goes with the session.
    c.Disconnect();
    EXPECT_EQ(c.Idle(), nullptr);
    c.Connect(String());
    RunPlain(cmd, u"SET LOCK_TIMEOUT 3000");
    EXPECT_NE(c.Idle(), nullptr);
    EXPECT_TRUE(Logged(*server, u"SET LOCK_TIMEOUT 3000"));
}
