// The SQL Server statement and update-SQL components: settings that reach
// the OLE DB command, the refused empty statement, the "Result" parameter,
// the XML output stream let go after a failed execution, and the classes an
// update-SQL component accepts.
#include "OLEDBConnectionTestSupport.h"

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSParser.h"

#include "rtl/Streams.h"

#include <gtest/gtest.h>

#include <memory>

using namespace OLEDBConnTest;

namespace MSSQLTest {

String SQLMessage(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"<no error>";
}

TEST(MSSQL, SettingsReachTheCommandAndEmptyStatementsAreRefused)
{
    auto server = NewScriptedServer();
    RegisterScripted(server);
    TMSConnection c(nullptr);
    c.SetServer(u"srv");
    c.SetLoginPrompt(false);

    std::unique_ptr<TCustomDASQL> made(c.CreateSQL());
    auto* sql = dynamic_cast<TMSSQL*>(made.get());
    ASSERT_NE(sql, nullptr);
    EXPECT_TRUE(sql->GetAutoCommit());
    EXPECT_EQ(sql->GetCommandTimeout(), 0);
    EXPECT_NE(dynamic_cast<TMSParams*>(sql->GetParams()), nullptr);
    EXPECT_EQ(sql->GetMacros()->GetParserClass(), SQLParserClassOf<TMSParser>());
    std::unique_ptr<TCustomDADataSet> ds(c.CreateDataSet());
    EXPECT_NE(dynamic_cast<TCustomMSDataSet*>(ds.get()), nullptr);
    EXPECT_EQ(ds->GetConnection(), &c);

    sql->SetCommandTimeout(12);
    sql->SetDescribeParams(true);
    sql->SetPermitPrepare(true);
    EXPECT_EQ(SQLMessage([&] { sql->Prepare(); }), u"No SQL statement provided");
    EXPECT_FALSE(sql->GetPrepared());

    sql->SetSQLText(u"UPDATE T SET A = :A");
    sql->ParamByName(u"@A")->SetAsInteger(1);
    sql->Execute();
    ASSERT_NE(sql->GetOLEDBCommand(), nullptr);
    EXPECT_EQ(sql->GetOLEDBCommand()->GetCommandTimeout(), 12);
    Variant v;
    ASSERT_TRUE(sql->GetOLEDBCommand()->GetProp(propUseDescribeParams, v));
    EXPECT_TRUE(v.AsBoolean());
    sql->SetCommandTimeout(3);
    EXPECT_EQ(sql->GetOLEDBCommand()->GetCommandTimeout(), 3);
    EXPECT_EQ(TMSAccessUtils::GetOLEDBSQL(sql), sql->GetOLEDBCommand()->GetSQL());

    // Copies carry the SQL Server settings and the handlers.
    TMSSQL copy(nullptr);
    int calls = 0;
    sql->BeforeExecute = [&](TObject*) { ++calls; };
    copy.Assign(sql);
    EXPECT_EQ(copy.GetCommandTimeout(), 3);
    EXPECT_TRUE(copy.GetDescribeParams());
    EXPECT_EQ(copy.ParamByName(u"A")->GetAsInteger(), 1);
    ASSERT_TRUE(copy.BeforeExecute);
    copy.BeforeExecute(&copy);
    EXPECT_EQ(calls, 1);
    UnregisterSqlServerClasses();
}

TEST(MSSQL, ResultParameterIsAnInputOutputInteger)
{
    // Parameters are scanned by the command of a connection.
    auto server = NewScriptedServer();
    RegisterScripted(server);
    TMSConnection c(nullptr);
    c.SetServer(u"srv");
    TMSSQL sql(nullptr);
    sql.SetConnection(&c);
    sql.SetSQLText(u"SET :Result = 1; SELECT :Other");
    TMSParam* r = sql.FindResultParam();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetParamType(), ptInputOutput);
    EXPECT_EQ(r->GetDataType(), ftInteger);
    // A typed one keeps its type.
    sql.SetSQLText(u"SET :Result = 'x'");
    sql.ParamByName(u"Result")->SetDataType(ftString);
    EXPECT_EQ(sql.FindResultParam()->GetDataType(), ftString);
    sql.SetSQLText(u"SELECT :Other");
    EXPECT_EQ(sql.FindResultParam(), nullptr);
    UnregisterSqlServerClasses();
}

TEST(MSSQL, FailedXMLExecutionLetsGoOfTheStream)
{
    auto server = NewScriptedServer();
    RegisterScripted(server);
    TMSConnection c(nullptr);
    c.SetServer(u"srv");
    c.SetLoginPrompt(false);
    FailStatements(*server, u"FOR XML", false, 50000, u"no xml today");
    TMSSQL sql(nullptr);
    sql.SetConnection(&c);
    sql.SetSQLText(u"SELECT 1 AS A FOR XML AUTO");
    String xml = u"old";
    EXPECT_THROW(sql.ExecuteForXML(xml), EOLEDBError);
    ASSERT_NE(sql.GetOLEDBCommand(), nullptr);
    EXPECT_FALSE(sql.GetOLEDBCommand()->HasOutputStream());
    UnregisterSqlServerClasses();
}

TEST(MSUpdateSQL, AcceptsOnlySQLServerStatementObjects)
{
    TMSUpdateSQL upd(nullptr);
    EXPECT_EQ(upd.GetDataSetClassName(), u"TCustomMSDataSet");
    EXPECT_EQ(upd.GetSQLClassName(), u"TMSSQL");
    TMSQuery q(nullptr);
    TMSSQL s(nullptr);
    upd.SetObject(stUpdate, &q);
    EXPECT_EQ(upd.GetObject(stUpdate), &q);
    upd.SetObject(stDelete, &s);
    EXPECT_EQ(upd.GetObject(stDelete), &s);
    TCustomDADataSet plain(nullptr);
    EXPECT_EQ(SQLMessage([&] { upd.SetObject(stInsert, &plain); }),
              u"Only TCustomMSDataSet and TMSSQL objects are allowed in update properties");
    EXPECT_EQ(upd.GetObject(stInsert), nullptr);
    upd.SetObject(stUpdate, nullptr);
    upd.SetObject(stDelete, nullptr);
}

}  // namespace MSSQLTest
