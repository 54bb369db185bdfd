// The import data module end to end on the private PostgreSQL: a site whose
// configuration database holds one import format with two chained
// procedures (the first one's output parameter feeds the second through a
// local variable), a value mapping over a lookup table, CfgState, the
// staging table and the business index. Each SQL Server database of the
// site is a schema there (cfg, znt, mbi).
#include "BvTestSupport.h"

#include "service/dmKVXRecImport.h"

#include "db/DataSet.h"
#include "rtl/StrUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace BvTest;

namespace dmKVXRecImportTest {

const String HouseSel = u"1Mbq{X|VX4ceGLhMm1dd9Q";
const String DirSel = u"23REJOUG118Osx8nK04srJ";
const String StreetSel = u"0sM7{2Duz6GOm|FUrhJ94R";
const String StateSel = u"0XcVMIn|j6tBvBB8|FzfQy";
const String TimeSel = u"VevidOzavevParseTimeOnly";

const Char* const StagingColumns =
    u"UniqueKey, Created, MBINo, ticketno, color, state, housenumber, direction, street, saletime, saledate";

// Every configuration table the module reads, filled for format FMT1.
void CreateSite(TAdmin& Cfg)
{
    const std::vector<String> Script = {
        // The tests of one process share the server.
        u"DROP SCHEMA IF EXISTS znt CASCADE",
        u"DROP SCHEMA IF EXISTS mbi CASCADE",
        u"DROP SCHEMA cfg CASCADE",
        u"CREATE SCHEMA cfg",
        u"CREATE SCHEMA znt",
        u"CREATE SCHEMA mbi",
        u"CREATE TABLE ConnectLib (ProgramID varchar(30) PRIMARY KEY, ConnString varchar(400), "
        u"HelpFile varchar(200), LogFile varchar(200), UseInitial boolean)",
        u"INSERT INTO ConnectLib VALUES ('CFG', '" + PgConnectString(u"cfg") + u"', '', '', false)",
        u"CREATE TABLE impcfgFormat (uniquekey varchar(22) PRIMARY KEY, exportingdescription varchar(60), "
        u"publishlocation varchar(60), agencydownload varchar(60), successlocation varchar(60), "
        u"faillocation varchar(60), fileformat varchar(20), timersetting int)",
        u"INSERT INTO impcfgFormat VALUES ('FMT1', 'COURT RODURE SYSTEM #1', '', '', '', '', 'CSV', 5), "
        u"('FMT2', 'NO TIMER', '', '', '', '', 'CSV', NULL), ('FMT3', 'HUGE', '', '', '', '', 'CSV', 40000000)",
        u"CREATE TABLE impcfgbusiness (UniqueKey varchar(22) PRIMARY KEY, MBINo varchar(15), "
        u"fkFormat varchar(22), Business varchar(30), Businessname varchar(30))",
        u"INSERT INTO impcfgbusiness VALUES ('B1', 'MBI100', 'FMT1', 'B1', 'First Pawn'), "
        u"('B2', 'MBI200', 'FMT1', 'B2', 'Second Pawn')",
        u"CREATE TABLE MBI.dbo.MBI (ECSOBID varchar(15), StoreId varchar(10))",
        u"INSERT INTO MBI.dbo.MBI VALUES ('MBI100', 'S100'), ('MBI200', 'S200')",
        u"CREATE TABLE ImpCfgStoredProcs (UniqueKey varchar(22) PRIMARY KEY, SPName varchar(60))",
        u"INSERT INTO ImpCfgStoredProcs VALUES ('P1', 'kvx_addticket'), ('P2', 'kvx_additem')",
        u"CREATE TABLE ImpCfgSPXref (UniqueKey varchar(22) PRIMARY KEY, FKFormat varchar(22), "
        u"FkStoredProcs varchar(22), ProcessOrder int)",
        // Listed out of order: ProcessOrder decides.
        u"INSERT INTO ImpCfgSPXref VALUES ('X2', 'FMT1', 'P2', 2), ('X1', 'FMT1', 'P1', 1)",
        u"CREATE TABLE ImpCfgStoredProcParams (UniqueKey varchar(22) PRIMARY KEY, FkStoredProcs varchar(22), "
        u"ParamName varchar(60), ParamOrder int, InputParam boolean, ParamDataType varchar(20))",
        u"INSERT INTO ImpCfgStoredProcParams VALUES "
        u"('PP1', 'P1', 'ticketno', 1, true, 'varchar'), ('PP2', 'P1', 'color', 2, true, 'varchar'), "
        u"('PP3', 'P1', 'state', 3, true, 'varchar'), ('PP4', 'P1', 'mbino', 4, true, 'varchar'), "
        u"('PP5', 'P1', 'newkey', 5, false, 'varchar'), "
        u"('PQ1', 'P2', 'ticketkey', 1, true, 'varchar'), ('PQ2', 'P2', 'housenumber', 2, true, 'varchar'), "
        u"('PQ3', 'P2', 'direction', 3, true, 'varchar'), ('PQ4', 'P2', 'street', 4, true, 'varchar'), "
        u"('PQ5', 'P2', 'saletime', 5, true, 'varchar'), ('PQ6', 'P2', 'saledate', 6, true, 'Date'), "
        u"('PQ7', 'P2', 'mbiname', 7, true, 'varchar')",
        u"CREATE TABLE ImpCfgCategory (UniqueKey varchar(22) PRIMARY KEY, Category varchar(30), "
        u"ValueField varchar(30), DBTableName varchar(30))",
        u"INSERT INTO ImpCfgCategory VALUES ('C_COLOR', 'Color', 'ColorName', 'ColorCodes')",
        u"CREATE TABLE ImpCfgElement (UniqueKey varchar(22) PRIMARY KEY, FKFormat varchar(22), "
        u"ImportFieldName varchar(30), FkCategory varchar(22), IncludeFlag int)",
        u"INSERT INTO ImpCfgElement VALUES ('E_TICKET', 'FMT1', 'TicketNumber', NULL, 1), "
        u"('E_COLOR', 'FMT1', 'ItemColor', 'C_COLOR', 1), ('E_STATE', 'FMT1', 'State', NULL, 1), "
        u"('E_ADDR', 'FMT1', 'Address', NULL, 1), ('E_TIME', 'FMT1', 'SaleTime', NULL, 1), "
        u"('E_DATE', 'FMT1', 'SaleDate', NULL, 1)",
        u"CREATE TABLE ImpCfgDataMap (UniqueKey varchar(22) PRIMARY KEY, FkElement varchar(22), "
        u"ImportCode varchar(10), FKKVXCode varchar(22))",
        u"INSERT INTO ImpCfgDataMap VALUES ('M1', 'E_COLOR', 'R', 'K_RED'), ('M2', 'E_COLOR', 'B', 'K_BLUE'), "
        u"('M3', 'E_COLOR', 'G', 'K_GONE')",
        u"CREATE TABLE ColorCodes (UniqueKey varchar(22) PRIMARY KEY, ColorName varchar(20))",
        u"INSERT INTO ColorCodes VALUES ('K_RED', 'RED'), ('K_BLUE', 'BLUE')",
        u"CREATE TABLE ImpCfgSpElementXref (UniqueKey varchar(22) PRIMARY KEY, FKFormat varchar(22), "
        u"FkSpParam varchar(22), FkImportField varchar(22), DefaultValue varchar(20), "
        u"LocalVarName varchar(30), SpecialProcessing varchar(30))",
        u"INSERT INTO ImpCfgSpElementXref VALUES "
        u"('Y1', 'FMT1', 'PP1', 'E_TICKET', NULL, NULL, NULL), "
        u"('Y2', 'FMT1', 'PP2', 'E_COLOR', 'UNKNOWN', NULL, NULL), "
        u"('Y3', 'FMT1', 'PP3', 'E_STATE', NULL, NULL, '" + StateSel + u"'), "
        u"('Y4', 'FMT1', 'PP4', NULL, NULL, 'MBINO', NULL), "
        u"('Y5', 'FMT1', 'PP5', NULL, NULL, NULL, NULL), "
        u"('Z1', 'FMT1', 'PQ1', NULL, NULL, 'newkey', NULL), "
        u"('Z2', 'FMT1', 'PQ2', 'E_ADDR', NULL, NULL, '" + HouseSel + u"'), "
        u"('Z3', 'FMT1', 'PQ3', 'E_ADDR', NULL, NULL, '" + DirSel + u"'), "
        u"('Z4', 'FMT1', 'PQ4', 'E_ADDR', NULL, NULL, '" + StreetSel + u"'), "
        u"('Z5', 'FMT1', 'PQ5', 'E_TIME', NULL, NULL, '" + TimeSel + u"'), "
        u"('Z6', 'FMT1', 'PQ6', 'E_DATE', NULL, NULL, NULL), "
        u"('Z7', 'FMT1', 'PQ7', NULL, NULL, 'MBINAME', NULL)",
        u"CREATE TABLE CfgState (Code varchar(2))",
        u"INSERT INTO CfgState VALUES ('TX'), ('WA')",
        u"CREATE TABLE ZNT.dbo.PawnImportStaging (UniqueKey varchar(22) PRIMARY KEY, Created timestamp, "
        u"MBINo varchar(15), ticketno varchar(20) UNIQUE, color varchar(20), "
        u"state varchar(20), housenumber varchar(40), direction varchar(40), street varchar(40), "
        u"saletime varchar(30), saledate varchar(30))",
        u"CREATE TABLE ImportErrors (UniqueKey varchar(22), Format varchar(22), Category varchar(30), "
        u"Value varchar(60), ErrorMessage varchar(200))",
        u"CREATE TABLE Tickets (TicketKey varchar(30), TicketNo varchar(20), Color varchar(20), "
        u"State varchar(2), MBINo varchar(15))",
        u"CREATE TABLE Items (TicketKey varchar(30), HouseNumber varchar(10), Direction varchar(2), "
        u"Street varchar(40), SaleTime varchar(10), SaleDate timestamp, MBIName varchar(30))",
        // SQL functions number only their input arguments: $1 is ticketno.
        u"CREATE FUNCTION kvx_addticket(OUT return_value int, ticketno varchar, color varchar, state varchar, "
        u"mbino varchar, INOUT newkey varchar) AS $$ INSERT INTO cfg.tickets VALUES ('T-' || $1, $1, $2, $3, $4); "
        u"SELECT 0, ('T-' || $1)::varchar $$ LANGUAGE sql",
        // A street 'BOOM ST' makes the procedure fail on the server.
        u"CREATE FUNCTION kvx_additem(OUT return_value int, ticketkey varchar, housenumber varchar, "
        u"direction varchar, street varchar, saletime varchar, saledate timestamp, mbiname varchar) AS $$ "
        u"INSERT INTO cfg.items VALUES ($1, $2, $3, $4, $5, $6, $7); "
        u"SELECT 1 / (CASE WHEN $4 = 'BOOM ST' THEN 0 ELSE 1 END) - 1 $$ LANGUAGE sql",
    };
    for (const String& Statement : Script)
        Cfg.Exec(Statement);
}

// The statements of a site dataset written out: the stand-in describes a
// column's table with PostgreSQL's catalog, which generated statements
// would name.
void SetStatements(TCustomDADataSet* DataSet, const String& Insert, const String& Delete)
{
    TStringList Lines;
    Lines.SetText(Insert);
    DataSet->SetUpdateSQL(stInsert, &Lines);
    Lines.SetText(Delete);
    DataSet->SetUpdateSQL(stDelete, &Lines);
}

class dmKVXRecImportPg : public TPgSiteTest {
protected:
    void SetUp() override
    {
        TPgSiteTest::SetUp();
        if (!Ready())
            return;
        Cfg = std::make_unique<TAdmin>(u"cfg");
        CreateSite(*Cfg);
        Site = std::make_unique<TSiteFolder>(SiteIni(u"cfg"));
    }
    void TearDown() override
    {
        Errors.reset();
        Module.reset();
        Site.reset();
        Cfg.reset();
        OLEDBConnTest::UnregisterSqlServerClasses();
    }

    // OwnStatements: the staging query writes with the statements it
    // generates itself, as in the service.
    void CreateModule(bool OwnStatements = false)
    {
        Module = std::make_unique<TdtmKVXRecImport>(nullptr);
        TBvMSQuery* Staging = Module->GetPendingImports();
        if (!OwnStatements) {
        Staging->SetKeyFields(u"UniqueKey");
        SetStatements(Staging,
                      u"INSERT INTO ZNT.dbo.PawnImportStaging (" + String(StagingColumns) +
                          u") VALUES (:UniqueKey, :Created, :MBINo, :ticketno, :color, :state, :housenumber, "
                          u":direction, :street, :saletime, :saledate)",
                      u"DELETE FROM ZNT.dbo.PawnImportStaging WHERE UniqueKey = :OLD_UniqueKey");
        }
        // The errors go through a connection of their own, so that the
        // rollback of a failed row keeps them.
        Errors = std::make_unique<TMSQuery>(nullptr);
        Errors->SetConnection(&Cfg->Connection());
        Errors->SetSQLText(u"SELECT * FROM ImportErrors");
        SetStatements(Errors.get(),
                      u"INSERT INTO ImportErrors VALUES (:UniqueKey, :Format, :Category, :Value, :ErrorMessage)",
                      u"DELETE FROM ImportErrors");
        Errors->Open();
        Module->SetErrors(Errors.get());
        Module->OnGenMessage = [this](const String& Text, Integer Kind) {
            Messages.push_back(IntToStr(Kind) + u":" + Text);
        };
    }

    // Stages a row directly; Created orders the rows.
    void Stage(const String& Key, int Second, const String& MBINo, const String& Ticket, const String& Color,
               const String& State, const String& Address, const String& Time, const String& Date)
    {
        const auto Q = [](const String& S) { return S.empty() ? String(u"NULL") : QuotedStr(S); };
        Cfg->Exec(u"INSERT INTO ZNT.dbo.PawnImportStaging (" + String(StagingColumns) + u") VALUES (" + Q(Key) +
                  u", '2026-01-01 00:00:" + (Second < 10 ? u"0" : u"") + IntToStr(Second) + u"', " + Q(MBINo) +
                  u", " + Q(Ticket) + u", " + Q(Color) + u", " + Q(State) + u", " + Q(Address) + u", " +
                  Q(Address) + u", " + Q(Address) + u", " + Q(Time) + u", " + Q(Date) + u")");
    }

    // Rows of a query as "a|b|c" texts.
    std::vector<String> Rows(const String& SQL)
    {
        TMSQuery Q(nullptr);
        Q.SetConnection(&Cfg->Connection());
        Q.SetSQLText(SQL);
        Q.Open();
        std::vector<String> Out;
        for (; !Q.GetEof(); Q.Next()) {
            String Row;
            for (int I = 0; I < Q.GetFieldCount(); ++I)
                Row += (I ? u"|" : u"") + (Q.GetFields()[I]->IsNull() ? String(u"<null>") : Q.GetFields()[I]->GetAsString());
            Out.push_back(Row);
        }
        return Out;
    }

    std::unique_ptr<TAdmin> Cfg;
    std::unique_ptr<TSiteFolder> Site;
    std::unique_ptr<TdtmKVXRecImport> Module;
    std::unique_ptr<TMSQuery> Errors;
    std::vector<String> Messages;
};

std::string Text(const std::vector<String>& Rows)
{
    std::string Out;
    for (const String& R : Rows)
        Out += StringToUTF8(R) + "\n";
    return Out;
}

TEST_F(dmKVXRecImportPg, CreationConnectsOpensTheStagingAndReadsTheConfiguration)
{
    Stage(u"r1", 1, u"MBI100", u"T1", u"", u"", u"", u"", u"");
    CreateModule();
    EXPECT_EQ(Module->xsUSERID, u"Importer");
    EXPECT_TRUE(Module->GetdbCFG()->GetConnected());
    EXPECT_EQ(Module->GetdbCFG()->GetProgramName(), u"CFG");
    EXPECT_TRUE(Module->GetPendingImports()->GetActive());
    EXPECT_EQ(Module->GetPendingImports()->GetRecordCount(), 1);
    EXPECT_FALSE(Module->GetqryConfigInfo()->GetActive());

    // The interval of the entity's row, in seconds; its format is selected.
    struct {
        const Char* Entity;
        Integer Seconds;
        const Char* Format;
    } Cases[] = {
        {u"COURT RODURE SYSTEM #1", 300, u"FMT1"},
        {u"NO TIMER", 0, u"FMT2"},
        {u"NOBODY", 0, u""},
    };
    for (const auto& C : Cases) {
        Module->xsEntity = C.Entity;
        EXPECT_EQ(Module->GetMinutesBetweenRuns(), C.Seconds) << StringToUTF8(C.Entity);
        EXPECT_EQ(Module->xsFormatFK, C.Format) << StringToUTF8(C.Entity);
    }
    // A row changed between runs is read afresh.
    Cfg->Exec(u"UPDATE impcfgFormat SET timersetting = 2 WHERE uniquekey = 'FMT1'");
    Module->xsEntity = u"COURT RODURE SYSTEM #1";
    EXPECT_EQ(Module->GetMinutesBetweenRuns(), 120);
    Module->xsEntity = u"HUGE";
    EXPECT_THROW(Module->GetMinutesBetweenRuns(), EIntOverflow);

    // Without a format nothing is processed, so nothing is deleted.
    Module->xsEntity = u"NOBODY";
    Module->GetMinutesBetweenRuns();
    EXPECT_THROW(Module->ProcessPendingImports(), EImportException);
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM ZNT.dbo.PawnImportStaging"), std::vector<String>{u"1"});
}

// The main road: each row goes through both procedures in one transaction
// and is deleted under its lock; import errors are recorded, rolled back
// and leave their rows; the rows after them proceed.
TEST_F(dmKVXRecImportPg, PendingRowsRunTheChainedProcedures)
{
    Stage(u"r1", 1, u"MBI100", u"T1", u"r", u"TX 123", u"1234 N MAIN ST", u"12/01/2014 10:15:00 PM",
          u"3/15/2014 17:30");
    Stage(u"r2", 2, u"MBI999", u"T2", u"R", u"", u"", u"", u"");
    Stage(u"r3", 3, u"MBI100", u"T3", u"ZZ", u"", u"", u"", u"");
    Stage(u"r4", 4, u"MBI100", u"T4", u"B", u"WA", u"5 ELM ST", u"1/2/2015 08:00:00 AM", u"12/31/1752");
    Stage(u"r5", 5, u"MBI200", u"T5", u"", u"", u"77 SE OAK AVE", u"1/2/2015 09:05:00 AM", u"01/01/1753");
    Stage(u"r6", 6, u"MBI100", u"T6", u"G", u"", u"", u"", u"");
    CreateModule();
    Module->xsEntity = u"COURT RODURE SYSTEM #1";
    Module->GetMinutesBetweenRuns();
    ASSERT_EQ(Module->xsFormatFK, u"FMT1");

    std::vector<Integer> Counts;
    int Progress = 0;
    Module->OnRecordCount = [&](Integer Value) { Counts.push_back(Value); };
    Module->OnProgress = [&](TObject* Sender) {
        EXPECT_EQ(Sender, Module.get());
        ++Progress;
    };
    TStatementLog Log;
    Module->ProcessPendingImports();

    EXPECT_EQ(Counts, std::vector<Integer>{6});
    EXPECT_EQ(Progress, 6);
    EXPECT_FALSE(Module->GetdbCFG()->GetInTransaction());
    EXPECT_FALSE(Module->GetPawnShops()->GetActive());

    // r1: the code mapped without regard to case and looked up; the state
    // cut and checked; the address split; the time of day in 24-hour form;
    // the date without its time; the first procedure's output and the
    // business's number and name passed on. r5: its empty color takes the
    // default and its empty state stays null (not r1's values).
    EXPECT_EQ(Rows(u"SELECT TicketKey, TicketNo, Color, State, MBINo FROM Tickets ORDER BY TicketNo"),
              (std::vector<String>{u"T-T1|T1|RED|TX|MBI100", u"T-T5|T5|UNKNOWN|<null>|MBI200"}))
        << Text(Rows(u"SELECT * FROM Tickets"));
    EXPECT_EQ(Rows(u"SELECT TicketKey, HouseNumber, Direction, Street, SaleTime, "
                   u"to_char(SaleDate, 'YYYY-MM-DD HH24:MI'), MBIName FROM Items ORDER BY TicketKey"),
              (std::vector<String>{u"T-T1|1234|N|MAIN ST|22:15:00|2014-03-15 00:00|First Pawn",
                                   u"T-T5|77|SE|OAK AVE|09:05:00|1753-01-01 00:00|Second Pawn"}));

    // The unknown business, the unmapped code, the date before 1753 and the
    // code without a lookup row stay staged; r4's first procedure is
    // rolled back with it.
    EXPECT_EQ(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging ORDER BY Created"),
              (std::vector<String>{u"r2", u"r3", u"r4", u"r6"}));
    EXPECT_EQ(Rows(u"SELECT UniqueKey, Format, Category, Value, ErrorMessage FROM ImportErrors ORDER BY UniqueKey"),
              (std::vector<String>{
                  u"r3|FMT1|Color|ZZ|Unmapped value Category: {COLOR} Value: {ZZ}",
                  u"r4|FMT1|SaleDate|12/31/1752|12/31/1752 is an unsupported date. Valid range is 01/01/1753 "
                  u"through 12/31/9999",
                  u"r6|FMT1|Color|G|Cannot locate system code Category: {COLOR} Value: {G}"}));

    // Every refused row reaches the host once: through its Errors row, or
    // as a message when no Errors row records it (the unknown business).
    EXPECT_EQ(Messages,
              (std::vector<String>{
                  u"1:Import row r2: Pawnshop with MBI Number MBI999 could not be found (format FMT1)"}));
    EXPECT_EQ(Module->GetRefusedRows(), 4);

    // Each row was locked before its work, whatever became of it.
    int Locks = 0;
    for (const String& T : Log.Texts)
        if (T.rfind(u"CREATE TABLE [tempdb].[dbo].[##LOCK-", 0) == 0) {
            ++Locks;
            EXPECT_NE(LowerCase(T).find(u"pawnimportstaging.r"), String::npos) << StringToUTF8(T);
        }
    EXPECT_EQ(Locks, 6);

    // The unknown business becomes known: the next run reads the staging
    // table afresh and finds r2 and a row staged in the meantime.
    Cfg->Exec(u"UPDATE ZNT.dbo.PawnImportStaging SET MBINo = 'MBI200' WHERE UniqueKey = 'r2'");
    Cfg->Exec(u"DELETE FROM ZNT.dbo.PawnImportStaging WHERE UniqueKey <> 'r2'");
    Stage(u"r7", 7, u"MBI100", u"T7", u"", u"", u"", u"", u"");
    Counts.clear();
    Module->ProcessPendingImports();
    EXPECT_EQ(Counts, std::vector<Integer>{2});
    EXPECT_TRUE(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging").empty());
    EXPECT_EQ(Rows(u"SELECT TicketNo FROM Tickets ORDER BY TicketNo"),
              (std::vector<String>{u"T1", u"T2", u"T5", u"T7"}));
}

// An error of the program's own ends the run with the row rolled back; a
// server error in the second procedure refuses its row only: the first
// procedure's work is rolled back with it, the row stays, and the next
// row is imported.
TEST_F(dmKVXRecImportPg, ErrorsRollTheRowBackAndOnlyTheProgramsOwnEndTheRun)
{
    Stage(u"r1", 1, u"MBI100", u"T1", u"R", u"", u"9 BOOM ST", u"", u"");
    Stage(u"r2", 2, u"MBI100", u"T2", u"R", u"", u"", u"", u"");
    CreateModule();
    Module->xsFormatFK = u"FMT1";

    // An error of the program's own (a local variable nobody set) after
    // the first procedure has run: the transaction must not stay open.
    Cfg->Exec(u"UPDATE ImpCfgSpElementXref SET LocalVarName = 'nosuch' WHERE UniqueKey = 'Z7'");
    try {
        Module->ProcessPendingImports();
        ADD_FAILURE() << "no error";
    } catch (const EListError& E) {
        EXPECT_EQ(E.GetMessage(),
                  u"Item not found (import row r1, format FMT1, procedure kvx_additem, parameter mbiname)");
    }
    EXPECT_FALSE(Module->GetdbCFG()->GetInTransaction());
    EXPECT_TRUE(Rows(u"SELECT * FROM Tickets").empty());
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM ZNT.dbo.PawnImportStaging"), std::vector<String>{u"2"});
    Cfg->Exec(u"UPDATE ImpCfgSpElementXref SET LocalVarName = 'MBINAME' WHERE UniqueKey = 'Z7'");

    Module->ProcessPendingImports();
    EXPECT_FALSE(Module->GetdbCFG()->GetInTransaction());
    EXPECT_FALSE(Module->GetPawnShops()->GetActive());
    EXPECT_EQ(Rows(u"SELECT TicketNo FROM Tickets"), std::vector<String>{u"T2"});
    EXPECT_EQ(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging ORDER BY Created"), std::vector<String>{u"r1"});
    const std::vector<String> Errors = Rows(u"SELECT UniqueKey, ErrorMessage FROM ImportErrors");
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0].rfind(u"r1|", 0), 0u);
    EXPECT_NE(Errors[0].find(u"(procedure kvx_additem)"), String::npos) << StringToUTF8(Errors[0]);

    Cfg->Exec(u"UPDATE ZNT.dbo.PawnImportStaging SET street = 'ELM ST' WHERE UniqueKey = 'r1'");
    Module->ProcessPendingImports();
    EXPECT_TRUE(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging").empty());
    EXPECT_EQ(Rows(u"SELECT TicketNo FROM Tickets ORDER BY TicketNo"), (std::vector<String>{u"T1", u"T2"}));

    // A cancel set before the run is honoured before the first row.
    Stage(u"r3", 3, u"MBI100", u"T3", u"", u"", u"", u"", u"");
    Module->SetCancelProcessing(true);
    Module->ProcessPendingImports();
    EXPECT_EQ(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging"), std::vector<String>{u"r3"});
}

// A staged row changed after the run read the staging table and before its
// lock is imported as it is staged then: a change of case only, a longer
// text, a text that became null and a null that became a text each count.
TEST_F(dmKVXRecImportPg, ARowChangedBeforeItsLockIsImportedAsItIsStagedThen)
{
    for (int Row = 1; Row <= 5; ++Row)
        Stage(u"c" + IntToStr(Row), Row, u"MBI100", Row == 2 ? String(u"Tc") : u"T" + IntToStr(Row),
              Row == 4 ? u"R" : u"", u"", u"", u"", u"");
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    int Progress = 0;
    Module->OnProgress = [&](TObject*) {
        if (++Progress != 2)
            return;
        Cfg->Exec(u"UPDATE ZNT.dbo.PawnImportStaging SET ticketno = 'TC' WHERE UniqueKey = 'c2'");
        Cfg->Exec(u"UPDATE ZNT.dbo.PawnImportStaging SET ticketno = 'T3-longer' WHERE UniqueKey = 'c3'");
        Cfg->Exec(u"UPDATE ZNT.dbo.PawnImportStaging SET color = NULL WHERE UniqueKey = 'c4'");
        Cfg->Exec(u"UPDATE ZNT.dbo.PawnImportStaging SET color = 'R' WHERE UniqueKey = 'c5'");
    };
    Module->ProcessPendingImports();
    EXPECT_EQ(Progress, 5);
    EXPECT_TRUE(Messages.empty()) << Text(Messages);
    EXPECT_TRUE(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging").empty());
    EXPECT_EQ(Rows(u"SELECT TicketNo, Color FROM Tickets ORDER BY TicketNo"),
              (std::vector<String>{u"T1|UNKNOWN", u"T3-longer|UNKNOWN", u"T4|UNKNOWN", u"T5|RED", u"TC|UNKNOWN"}));
}

// Nothing holds a staged row against other programs while its procedures
// run: one that changes the row then does not have its change lost. The
// delete finds the row no longer as the run read it, the row's work is
// undone and done again from the row as it is staged then. A row nobody
// touched is not read again before its work.
TEST_F(dmKVXRecImportPg, ARowChangedDuringItsWorkIsImportedAsItIsStagedThen)
{
    Cfg->Exec(u"DELETE FROM ImpCfgSPXref WHERE UniqueKey = 'X2'");
    Stage(u"w1", 1, u"MBI100", u"T1", u"", u"", u"", u"", u"");
    Stage(u"w2", 2, u"MBI100", u"T2", u"", u"", u"", u"", u"");
    // The ticket of the first row waits, in the procedure, for the lock the
    // other program holds.
    Cfg->Exec(u"CREATE FUNCTION cfg.kvx_waitforother() RETURNS trigger AS $$ BEGIN "
              u"PERFORM pg_advisory_lock_shared(4711); PERFORM pg_advisory_unlock_shared(4711); RETURN NEW; "
              u"END $$ LANGUAGE plpgsql");
    Cfg->Exec(u"CREATE TRIGGER kvx_waitforother BEFORE INSERT ON cfg.tickets FOR EACH ROW "
              u"WHEN (NEW.ticketno = 'T1') EXECUTE FUNCTION cfg.kvx_waitforother()");
    TAdmin Other(u"cfg");
    Other.Exec(u"SELECT pg_advisory_lock(4711)");
    // Listening starts before the other program's thread: a monitor is made
    // known to the components before statements run beside it.
    TStatementLog Log;
    // The other program changes the row once the procedure waits, then
    // lets it go on. Whatever fails here must let it go on too.
    std::string OtherFailed;
    std::thread OtherProgram([&] {
        try {
            TMSQuery Waiting(nullptr);
            Waiting.SetConnection(&Other.Connection());
            Waiting.SetSQLText(u"SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
            for (int Tries = 0;; ++Tries) {
                Waiting.Open();
                const bool Waits = Waiting.GetFields()[0]->GetAsInteger() > 0;
                Waiting.Close();
                if (Waits)
                    break;
                if (Tries == 12000)
                    throw Exception(u"the procedure never waited");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            Other.Exec(u"SET lock_timeout = 60000");
            Other.Exec(u"UPDATE ZNT.dbo.PawnImportStaging SET color = 'R' WHERE UniqueKey = 'w1'");
        } catch (const Exception& E) {
            OtherFailed = StringToUTF8(E.GetMessage());
        }
        try {
            Other.Exec(u"SELECT pg_advisory_unlock(4711)");
        } catch (const Exception& E) {
            OtherFailed += StringToUTF8(E.GetMessage());
        }
    });
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    try {
        Module->ProcessPendingImports();
    } catch (...) {
        OtherProgram.join();
        throw;
    }
    OtherProgram.join();
    EXPECT_EQ(OtherFailed, "");
    EXPECT_TRUE(Messages.empty()) << Text(Messages);
    EXPECT_TRUE(Rows(u"SELECT * FROM ImportErrors").empty());
    EXPECT_TRUE(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging").empty());
    EXPECT_EQ(Rows(u"SELECT TicketNo, Color FROM Tickets ORDER BY TicketNo"),
              (std::vector<String>{u"T1|RED", u"T2|UNKNOWN"}));
    EXPECT_EQ(Module->GetRefusedRows(), 0);
    // Read again under its lock: the changed row, once; not the other.
    int LockedReads = 0;
    for (const String& T : Log.Texts)
        LockedReads += T.find(u"WITH (UPDLOCK") != String::npos ? 1 : 0;
    EXPECT_EQ(LockedReads, 1);
}

// A staging table that cannot hand back the rows a delete takes (here a
// rule; on SQL Server, triggers) has its rows read under their lock before
// their work, from the row that found it out to the end of the run.
TEST_F(dmKVXRecImportPg, AStagingTableThatCannotHandBackDeletedRowsIsReadFirst)
{
    Cfg->Exec(u"DELETE FROM ImpCfgSPXref WHERE UniqueKey = 'X2'");
    for (int Row = 1; Row <= 3; ++Row)
        Stage(u"h" + IntToStr(Row), Row, u"MBI100", u"T" + IntToStr(Row), u"", u"", u"", u"", u"");
    Cfg->Exec(u"CREATE RULE kvx_keeprows AS ON DELETE TO znt.pawnimportstaging WHERE false DO INSTEAD NOTHING");
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    // The delete fails as it is prepared: prepared statements are counted.
    TMSSQLMonitor Monitor(nullptr);
    Monitor.SetOptions(MonitorOptionBit(moCustom));
    int DeletesAsRead = 0, LockedReads = 0;
    Monitor.OnSQL = [&](TObject*, const String& Text, TDATraceFlag Flag) {
        if (Flag == tfQPrepare && Text.find(u"OUTPUT deleted.*") != String::npos)
            ++DeletesAsRead;
        if (Flag == tfQExecute && Text.find(u"WITH (UPDLOCK") != String::npos)
            ++LockedReads;
    };
    Module->ProcessPendingImports();
    EXPECT_TRUE(Messages.empty()) << Text(Messages);
    EXPECT_TRUE(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging").empty());
    EXPECT_EQ(Rows(u"SELECT TicketNo FROM Tickets ORDER BY TicketNo"), (std::vector<String>{u"T1", u"T2", u"T3"}));
    EXPECT_EQ(DeletesAsRead, 1);
    EXPECT_EQ(LockedReads, 3);
}

// The same procedure for row after row keeps its parameter list; values of
// one row must not be sent again for the next, whose fields are empty.
TEST_F(dmKVXRecImportPg, NoValueOfOneRowIsSentForTheNext)
{
    Cfg->Exec(u"DELETE FROM ImpCfgSPXref WHERE UniqueKey = 'X2'");
    Stage(u"r1", 1, u"MBI100", u"T1", u"R", u"TX", u"", u"", u"");
    Stage(u"r2", 2, u"MBI100", u"T2", u"", u"", u"", u"", u"");
    Stage(u"r3", 3, u"MBI100", u"T3", u"ZZ", u"", u"", u"", u"");
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    // Without an errors dataset the host still hears of an import error.
    Module->SetErrors(nullptr);
    Module->ProcessPendingImports();
    EXPECT_EQ(Rows(u"SELECT TicketNo, Color, State FROM Tickets ORDER BY TicketNo"),
              (std::vector<String>{u"T1|RED|TX", u"T2|UNKNOWN|<null>"}));
    EXPECT_TRUE(Rows(u"SELECT * FROM Items").empty());
    EXPECT_EQ(Messages, std::vector<String>{u"1:Import row r3: Unmapped value Category: {COLOR} Value: {ZZ} "
                                            u"(format FMT1, procedure kvx_addticket)"});
    EXPECT_EQ(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging"), std::vector<String>{u"r3"});
}

// The configuration is read once per run, not before every row: the
// procedure list, each procedure's mappings, the value mappings, the
// business list, and each code's lookup and state check. The next run
// reads it all again.
TEST_F(dmKVXRecImportPg, ARunReadsItsConfigurationOnce)
{
    Stage(u"r1", 1, u"MBI100", u"T1", u"R", u"TX", u"1 ELM ST", u"1/2/2015 08:00:00 AM", u"1/2/2015");
    Stage(u"r2", 2, u"MBI200", u"T2", u"r", u"TX 75001", u"2 ELM ST", u"1/2/2015 08:00:00 AM", u"1/2/2015");
    Stage(u"r3", 3, u"MBI100", u"T3", u"B", u"WA", u"3 ELM ST", u"1/2/2015 08:00:00 AM", u"1/2/2015");
    Stage(u"r4", 4, u"MBI100", u"T4", u"G", u"WA", u"4 ELM ST", u"1/2/2015 08:00:00 AM", u"1/2/2015");
    Stage(u"r5", 5, u"MBI100", u"T5", u"G", u"WA", u"5 ELM ST", u"1/2/2015 08:00:00 AM", u"1/2/2015");
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    const auto Count = [](const TStatementLog& Log, const String& Part) {
        int N = 0;
        for (const String& T : Log.Texts)
            N += T.find(Part) != String::npos;
        return N;
    };
    {
        TStatementLog Log;
        Module->ProcessPendingImports();
        EXPECT_EQ(Count(Log, u"impcfgbusiness"), 1);
        EXPECT_EQ(Count(Log, u"ImpCfgSPXref"), 1);
        EXPECT_EQ(Count(Log, u"ImpCfgSpElementXref"), 2);
        EXPECT_EQ(Count(Log, u"JOIN ImpCfgDataMap"), 1);
        // R and r are one code; G has no lookup row, asked once too.
        EXPECT_EQ(Count(Log, u"ColorCodes"), 3);
        EXPECT_EQ(Count(Log, u"CfgState"), 2);
    }
    EXPECT_EQ(Rows(u"SELECT TicketNo, Color, State FROM Tickets ORDER BY TicketNo"),
              (std::vector<String>{u"T1|RED|TX", u"T2|RED|TX", u"T3|BLUE|WA"}));
    EXPECT_EQ(Rows(u"SELECT UniqueKey, ErrorMessage FROM ImportErrors ORDER BY UniqueKey"),
              (std::vector<String>{u"r4|Cannot locate system code Category: {COLOR} Value: {G}",
                                   u"r5|Cannot locate system code Category: {COLOR} Value: {G}"}));

    // Mended between runs: the next run sees it.
    Cfg->Exec(u"INSERT INTO ColorCodes VALUES ('K_GONE', 'GREEN')");
    {
        TStatementLog Log;
        Module->ProcessPendingImports();
        EXPECT_EQ(Count(Log, u"ImpCfgSPXref"), 1);
        EXPECT_EQ(Count(Log, u"ColorCodes"), 1);
    }
    EXPECT_TRUE(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging").empty());
    EXPECT_EQ(Rows(u"SELECT TicketNo, Color FROM Tickets WHERE Color = 'GREEN' ORDER BY TicketNo"),
              (std::vector<String>{u"T4|GREEN", u"T5|GREEN"}));
}

// Within a run each business is searched for once, yet every row works
// on its own: its number and name passed on, its refusal labelled with its
// business's format, an unknown number refused each time. The next run
// takes the business list as it is then.
TEST_F(dmKVXRecImportPg, EachRowTakesItsOwnBusiness)
{
    Cfg->Exec(u"UPDATE impcfgbusiness SET fkFormat = 'FMT2' WHERE UniqueKey = 'B2'");
    Stage(u"a1", 1, u"MBI100", u"T1", u"", u"", u"", u"", u"");
    Stage(u"a2", 2, u"MBI200", u"T2", u"", u"", u"", u"", u"");
    Stage(u"a3", 3, u"MBI100", u"T3", u"ZZ", u"", u"", u"", u"");
    Stage(u"a4", 4, u"MBI200", u"T4", u"ZZ", u"", u"", u"", u"");
    Stage(u"a5", 5, u"MBI999", u"T5", u"", u"", u"", u"", u"");
    Stage(u"a6", 6, u"MBI999", u"T6", u"", u"", u"", u"", u"");
    Stage(u"a7", 7, u"MBI100", u"T7", u"", u"", u"", u"", u"");
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    Module->ProcessPendingImports();
    EXPECT_EQ(Rows(u"SELECT t.TicketNo, t.MBINo, i.MBIName FROM Tickets t JOIN Items i ON i.TicketKey = t.TicketKey "
                   u"ORDER BY t.TicketNo"),
              (std::vector<String>{u"T1|MBI100|First Pawn", u"T2|MBI200|Second Pawn", u"T7|MBI100|First Pawn"}));
    EXPECT_EQ(Rows(u"SELECT UniqueKey, Format FROM ImportErrors ORDER BY UniqueKey"),
              (std::vector<String>{u"a3|FMT1", u"a4|FMT2"}));
    EXPECT_EQ(Messages,
              (std::vector<String>{
                  u"1:Import row a5: Pawnshop with MBI Number MBI999 could not be found (format FMT1)",
                  u"1:Import row a6: Pawnshop with MBI Number MBI999 could not be found (format FMT1)"}));

    Cfg->Exec(u"UPDATE impcfgbusiness SET Businessname = 'First Pawn Renamed' WHERE UniqueKey = 'B1'");
    Cfg->Exec(u"UPDATE impcfgbusiness SET MBINo = 'MBI999' WHERE UniqueKey = 'B2'");
    Cfg->Exec(u"DELETE FROM ZNT.dbo.PawnImportStaging WHERE UniqueKey IN ('a3', 'a4')");
    Stage(u"a8", 8, u"MBI100", u"T8", u"", u"", u"", u"", u"");
    Messages.clear();
    Module->ProcessPendingImports();
    EXPECT_TRUE(Messages.empty()) << Text(Messages);
    EXPECT_EQ(Rows(u"SELECT t.TicketNo, t.MBINo, i.MBIName FROM Tickets t JOIN Items i ON i.TicketKey = t.TicketKey "
                   u"WHERE t.TicketNo IN ('T5', 'T6', 'T8') ORDER BY t.TicketNo"),
              (std::vector<String>{u"T5|MBI999|Second Pawn", u"T6|MBI999|Second Pawn",
                                   u"T8|MBI100|First Pawn Renamed"}));
}

// Within a run each procedure is prepared once, however many rows go
// through it: a run of five rows prepares them as often as a run of one.
// Renaming one component for each procedure of each row parsed and
// prepared every call again, most of a row's own time.
TEST_F(dmKVXRecImportPg, ARunPreparesEachProcedureOnce)
{
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    const auto Prepares = [this] {
        std::map<String, int> Count;
        TMSSQLMonitor Monitor(nullptr);
        Monitor.SetOptions(MonitorOptionBit(moCustom));
        Monitor.OnSQL = [&Count](TObject*, const String& Text, TDATraceFlag Flag) {
            if (Flag != tfQPrepare)
                return;
            for (const Char* Name : {u"kvx_addticket", u"kvx_additem"})
                if (LowerCase(Text).find(Name) != String::npos)
                    ++Count[Name];
        };
        Module->ProcessPendingImports();
        return Count;
    };
    Stage(u"r1", 1, u"MBI100", u"T1", u"R", u"TX", u"1 ELM ST", u"1/2/2015 08:00:00 AM", u"1/2/2015");
    const std::map<String, int> One = Prepares();
    ASSERT_EQ(One.size(), 2u);
    for (int I = 2; I <= 6; ++I)
        Stage(u"r" + IntToStr(I), I, u"MBI100", u"T" + IntToStr(I), u"R", u"TX", IntToStr(I) + u" ELM ST",
              u"1/2/2015 08:00:00 AM", u"1/2/2015");
    EXPECT_EQ(Prepares(), One);
    EXPECT_TRUE(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging").empty());
    EXPECT_EQ(Rows(u"SELECT count(*) FROM Items").front(), u"6");
}

// Within a run each mapping's parameter is taken by its place in the
// procedure's list once found there; a list that changes during the run
// (here the run's component of a procedure gets two parameters in the other
// order, its call unchanged) binds each mapping by name again, as the first
// row did: the values follow the parameters' names to their new places,
// which the call sends in the procedure's own order.
TEST_F(dmKVXRecImportPg, AParameterListChangedDuringARunBindsByName)
{
    for (int I = 1; I <= 3; ++I)
        Stage(u"r" + IntToStr(I), I, u"MBI100", u"T" + IntToStr(I), u"R", u"TX", IntToStr(I) + u" N ELM ST",
              u"1/2/2015 08:00:00 AM", u"1/2/2015");
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    int Progress = 0;
    Module->OnProgress = [&](TObject*) {
        if (++Progress != 2)
            return;
        TBvSQLDatabase* Connection = Module->GetdbCFG();
        int Found = 0;
        for (int I = 0; I < Connection->GetDataSetCount(); ++I) {
            auto* Call = dynamic_cast<TCustomMSStoredProc*>(Connection->GetDataSet(I));
            if (Call == nullptr || Call == Module->GetspImport() || Call->GetStoredProcName() != u"kvx_additem")
                continue;
            Call->UnPrepare();
            Call->ParamByName(u"direction")->SetIndex(Call->ParamByName(u"housenumber")->GetIndex());
            ++Found;
        }
        ASSERT_EQ(Found, 1);
    };
    Module->ProcessPendingImports();
    EXPECT_EQ(Progress, 3);
    EXPECT_TRUE(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging").empty());
    EXPECT_EQ(Rows(u"SELECT TicketKey, HouseNumber, Direction, Street FROM Items ORDER BY TicketKey"),
              (std::vector<String>{u"T-T1|1|N|ELM ST", u"T-T2|N|2|ELM ST", u"T-T3|N|3|ELM ST"}));
}

TEST_F(dmKVXRecImportPg, StateCodesAndTheTimeOfDay)
{
    CreateModule();
    struct {
        const Char* Text;
        const Char* Code;
        bool Queried;
    } Cases[] = {
        {u"TX 123", u"TX", true}, {u"WA", u"WA", true},     {u"ZZ", u"", true}, {u"Texas", u"", false},
        {u"TX1", u"", false},     {u"T", u"", false},       {u"", u"", false},  {u"O'", u"", true},
    };
    for (const auto& C : Cases) {
        TStatementLog Log;
        EXPECT_EQ(Module->ValidStateCode(C.Text), C.Code) << StringToUTF8(C.Text);
        EXPECT_EQ(Log.Contains(u"CfgState"), C.Queried) << StringToUTF8(C.Text);
    }
}

// Staging: one transaction per file, new keys, the store's business
// number, fields copied by the mappings; a cancel or a refused row keeps
// nothing of the file.
TEST_F(dmKVXRecImportPg, ImportFilesAreStagedWhole)
{
    Cfg->Exec(u"CREATE TABLE ImportFile (n int, TicketNumber varchar(20), ItemColor varchar(10), "
              u"State varchar(10), Address varchar(40), SaleTime varchar(30), SaleDate varchar(30), "
              u"store_id varchar(10))");
    Cfg->Exec(u"INSERT INTO ImportFile VALUES (1, 'A1', 'R', 'TX', '1 MAIN ST', '1/1/2015 1:00:00 PM', "
              u"'1/1/2015', NULL), (2, 'A2', 'B', NULL, NULL, NULL, NULL, 'S200'), "
              u"(3, 'A3', NULL, NULL, NULL, NULL, NULL, 'S999')");
    CreateModule();
    Module->xsMBINO = u"MBI100";
    TMSQuery File(nullptr);
    File.SetConnection(&Cfg->Connection());
    File.SetSQLText(u"SELECT * FROM ImportFile ORDER BY n");

    // A dataset that is not open has nothing to stage.
    EXPECT_TRUE(Module->ProcessImportFile(&File));
    EXPECT_TRUE(Rows(u"SELECT * FROM ZNT.dbo.PawnImportStaging").empty());

    File.Open();
    std::vector<Integer> Counts;
    int Progress = 0;
    Module->OnRecordCount = [&](Integer Value) { Counts.push_back(Value); };
    Module->OnProgress = [&](TObject*) {
        if (++Progress == 2)
            Module->SetCancelProcessing(true);
    };
    EXPECT_FALSE(Module->ProcessImportFile(&File));
    EXPECT_FALSE(Module->GetdbCFG()->GetInTransaction());
    EXPECT_TRUE(Rows(u"SELECT * FROM ZNT.dbo.PawnImportStaging").empty());

    // The cancel of the last call is cleared at the start.
    Module->OnProgress = nullptr;
    EXPECT_TRUE(Module->ProcessImportFile(&File));
    EXPECT_EQ(Counts, (std::vector<Integer>{3, 3}));
    EXPECT_TRUE(Module->GetPawnShops()->GetActive());
    EXPECT_EQ(Rows(u"SELECT MBINo, ticketno, color, state, housenumber, direction, street, saletime, saledate "
                   u"FROM ZNT.dbo.PawnImportStaging ORDER BY ticketno"),
              (std::vector<String>{
                  u"MBI100|A1|R|TX|1 MAIN ST|1 MAIN ST|1 MAIN ST|1/1/2015 1:00:00 PM|1/1/2015",
                  u"MBI200|A2|B||||||", u"MBI100|A3|||||||"}));
    const std::vector<String> Keys = Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging");
    ASSERT_EQ(Keys.size(), 3u);
    for (const String& Key : Keys)
        EXPECT_EQ(Key.size(), 22u);
    EXPECT_NE(Keys[0], Keys[1]);
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM ZNT.dbo.PawnImportStaging WHERE Created IS NULL"),
              std::vector<String>{u"0"});
    EXPECT_TRUE(Messages.empty());

    // A row the staging table refuses (a ticket staged twice): reported,
    // and nothing of the file is kept. (The stand-in reports most other
    // server errors as a lost connection.)
    Cfg->Exec(u"DELETE FROM ZNT.dbo.PawnImportStaging");
    Cfg->Exec(u"UPDATE ImportFile SET TicketNumber = 'A1' WHERE n = 3");
    File.Close();
    File.Open();
    EXPECT_FALSE(Module->ProcessImportFile(&File));
    EXPECT_FALSE(Module->GetdbCFG()->GetInTransaction());
    EXPECT_TRUE(Rows(u"SELECT * FROM ZNT.dbo.PawnImportStaging").empty());
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].rfind(u"1:Import row 3 could not be staged: ", 0), 0u) << StringToUTF8(Messages[0]);

    // An unknown default business stages nothing.
    Messages.clear();
    Module->xsMBINO = u"MBI999";
    EXPECT_FALSE(Module->ProcessImportFile(&File));
    EXPECT_EQ(Messages, std::vector<String>{u"1:Pawnshop with MBI Number MBI999 could not be found."});
    EXPECT_TRUE(Rows(u"SELECT * FROM ZNT.dbo.PawnImportStaging").empty());
}

// The service sets no statements of its own: staging a file and deleting
// processed rows go through the statements the staging query generates.
// A parameter configured with SQL Server's "@" still finds its staging
// column and its procedure parameter.
TEST_F(dmKVXRecImportPg, TheStagingQueryWritesWithItsOwnStatements)
{
    Cfg->Exec(u"UPDATE ImpCfgStoredProcParams SET ParamName = '@ticketno' WHERE UniqueKey = 'PP1'");
    Cfg->Exec(u"CREATE TABLE ImportFile (n int, TicketNumber varchar(20), ItemColor varchar(10), store_id varchar(10))");
    Cfg->Exec(u"INSERT INTO ImportFile VALUES (1, 'A1', 'R', NULL), (2, 'A2', 'B', 'S200')");
    Stage(u"r0", 1, u"MBI999", u"T0", u"", u"", u"", u"", u"");
    CreateModule(true);
    Module->xsMBINO = u"MBI100";
    TMSQuery File(nullptr);
    File.SetConnection(&Cfg->Connection());
    File.SetSQLText(u"SELECT * FROM ImportFile ORDER BY n");
    File.Open();
    ASSERT_TRUE(Module->ProcessImportFile(&File)) << (Messages.empty() ? "" : StringToUTF8(Messages[0]));
    EXPECT_EQ(Rows(u"SELECT MBINo, ticketno, color FROM ZNT.dbo.PawnImportStaging ORDER BY ticketno"),
              (std::vector<String>{u"MBI100|A1|R", u"MBI200|A2|B", u"MBI999|T0|<null>"}));

    Module->xsFormatFK = u"FMT1";
    Module->ProcessPendingImports();
    EXPECT_EQ(Messages,
              std::vector<String>{
                  u"1:Import row r0: Pawnshop with MBI Number MBI999 could not be found (format FMT1)"});
    EXPECT_EQ(Rows(u"SELECT TicketNo, Color, MBINo FROM Tickets ORDER BY TicketNo"),
              (std::vector<String>{u"A1|RED|MBI100", u"A2|BLUE|MBI200"}));
    EXPECT_EQ(Rows(u"SELECT ticketno FROM ZNT.dbo.PawnImportStaging"), std::vector<String>{u"T0"});
    // The business's persistent fields are what field-name access reads.
    TBvMSQuery* Shops = Module->GetPawnShops();
    Shops->Open();
    EXPECT_FALSE(Shops->GetDefaultFields());
    EXPECT_EQ(Shops->GetFieldCount(), 5);
    EXPECT_EQ(Shops->FindField(u"StoreId"), nullptr);
    EXPECT_TRUE(Shops->Locate(u"StoreId", Variant(String(u"S200")), TLocateOptions{}));
    EXPECT_EQ(Shops->FieldByName(u"Businessname")->GetAsString(), u"Second Pawn");
}

// Rows that other programs stage keep what the site datasets would trim or
// round: a trailing blank, a time with microseconds, a float. Each is
// deleted by its key once imported, not left to fail every later run.
TEST_F(dmKVXRecImportPg, RowsOtherProgramsStagedAreDeletedByTheirKey)
{
    Cfg->Exec(u"DELETE FROM ImpCfgSPXref WHERE UniqueKey = 'X2'");
    Cfg->Exec(u"ALTER TABLE ZNT.dbo.PawnImportStaging ADD weight float");
    Cfg->Exec(u"INSERT INTO ZNT.dbo.PawnImportStaging (UniqueKey, Created, MBINo, ticketno) "
              u"VALUES ('micro', '2025-12-31 23:59:59.123456', 'MBI100', 'T1')");
    Cfg->Exec(u"INSERT INTO ZNT.dbo.PawnImportStaging (UniqueKey, Created, MBINo, ticketno, color) "
              u"VALUES ('blank', clock_timestamp(), 'MBI100', 'T2', 'R ')");
    Cfg->Exec(u"INSERT INTO ZNT.dbo.PawnImportStaging (UniqueKey, Created, MBINo, ticketno, weight) "
              u"VALUES ('float', clock_timestamp(), 'MBI100', 'T3', 0.1)");
    // A key is text to every statement of the row, its lock's included.
    Cfg->Exec(u"INSERT INTO ZNT.dbo.PawnImportStaging (UniqueKey, Created, MBINo, ticketno) "
              u"VALUES ('50%d%s', clock_timestamp(), 'MBI100', 'T4')");
    CreateModule(true);
    Module->xsFormatFK = u"FMT1";
    Module->ProcessPendingImports();
    EXPECT_TRUE(Messages.empty()) << StringToUTF8(Messages.empty() ? String() : Messages[0]);
    EXPECT_EQ(Module->GetRefusedRows(), 0);
    EXPECT_TRUE(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging").empty());
    EXPECT_EQ(Rows(u"SELECT TicketNo, Color FROM Tickets ORDER BY TicketNo"),
              (std::vector<String>{u"T1|UNKNOWN", u"T2|RED", u"T3|UNKNOWN", u"T4|UNKNOWN"}));
}

// A row whose own data the server or the binding refuses is that row's
// refusal: rolled back, an Errors row with the reason, and the rows behind
// it are imported. A key with a "]" is imported like any other.
TEST_F(dmKVXRecImportPg, ARowsOwnBadDataRefusesOnlyThatRow)
{
    Cfg->Exec(u"ALTER TABLE ZNT.dbo.PawnImportStaging ALTER COLUMN saledate TYPE text");
    Cfg->Exec(u"ALTER TABLE ZNT.dbo.PawnImportStaging ALTER COLUMN ticketno TYPE varchar(40)");
    Cfg->Exec(u"ALTER TABLE Items ALTER COLUMN HouseNumber SET NOT NULL");
    const String Digits(10000, u'7');
    Stage(u"g1", 1, u"MBI100", u"T1", u"", u"", u"1 ELM ST", u"", u"1/2/2015");
    Stage(u"d1", 2, u"MBI100", u"T2", u"", u"", u"2 ELM ST", u"", u"not-a-date");
    Stage(u"d2", 3, u"MBI100", u"T3", u"", u"", u"3 ELM ST", u"", u"02/30/2026");
    Stage(u"d3", 4, u"MBI100", u"T4", u"", u"", u"4 ELM ST", u"", Digits);
    Stage(u"long", 5, u"MBI100", u"T5-MUCH-TOO-LONG-FOR-TICKETS", u"", u"", u"5 ELM ST", u"", u"");
    Stage(u"boom", 6, u"MBI100", u"T6", u"", u"", u"6 BOOM ST", u"", u"");
    Stage(u"null", 7, u"MBI100", u"T7", u"", u"", u"", u"", u"");
    Stage(u"k]1;x", 8, u"MBI100", u"T8", u"", u"", u"8 ELM ST", u"", u"");
    Stage(u"g9", 9, u"MBI100", u"T9", u"", u"", u"9 ELM ST", u"", u"");
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    Module->ProcessPendingImports();

    EXPECT_FALSE(Module->GetdbCFG()->GetInTransaction());
    EXPECT_EQ(Rows(u"SELECT TicketNo FROM Tickets ORDER BY TicketNo"),
              (std::vector<String>{u"T1", u"T8", u"T9"}));
    EXPECT_EQ(Rows(u"SELECT TicketKey FROM Items ORDER BY TicketKey"),
              (std::vector<String>{u"T-T1", u"T-T8", u"T-T9"}));
    const std::vector<String> Refused{u"boom", u"d1", u"d2", u"d3", u"long", u"null"};
    EXPECT_EQ(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging ORDER BY UniqueKey"), Refused);
    EXPECT_EQ(Module->GetRefusedRows(), 6);
    // Each refused row has one Errors row with its reason; the server's
    // errors say which procedure refused the row.
    const std::vector<String> Errors =
        Rows(u"SELECT UniqueKey, Format, ErrorMessage FROM ImportErrors ORDER BY UniqueKey");
    ASSERT_EQ(Errors.size(), Refused.size()) << Text(Errors);
    for (std::size_t I = 0; I < Refused.size(); ++I)
        EXPECT_EQ(Errors[I].rfind(Refused[I] + u"|FMT1|", 0), 0u) << StringToUTF8(Errors[I]);
    EXPECT_EQ(Errors[1], u"d1|FMT1|not-a-date is not a valid date");
    EXPECT_EQ(Errors[2], u"d2|FMT1|02/30/2026 is not a valid date");
    EXPECT_NE(Errors[3].find(u" is not a valid date"), String::npos) << StringToUTF8(Errors[3]);
    for (const String& Row : {Errors[0], Errors[5]})
        EXPECT_NE(Row.find(u"(procedure kvx_additem)"), String::npos) << StringToUTF8(Row);
    EXPECT_NE(Errors[4].find(u"(procedure kvx_addticket)"), String::npos) << StringToUTF8(Errors[4]);
    // Reported through the Errors rows, not again as messages.
    EXPECT_TRUE(Messages.empty()) << StringToUTF8(Messages[0]);
}

// Another program holds a staged row's lock: the row is skipped for this
// run, said once, and imported by the next run once the lock is gone.
TEST_F(dmKVXRecImportPg, ARowAnotherProgramHoldsIsSkippedForThisRun)
{
    Stage(u"g1", 1, u"MBI100", u"T1", u"", u"", u"", u"", u"");
    Stage(u"held", 2, u"MBI100", u"T2", u"", u"", u"", u"", u"");
    Stage(u"g3", 3, u"MBI100", u"T3", u"", u"", u"", u"", u"");
    Cfg->Exec(u"DELETE FROM ImpCfgSPXref WHERE UniqueKey = 'X2'");
    CreateModule();
    Module->xsFormatFK = u"FMT1";

    TMSConnection OtherConnection(nullptr);
    OtherConnection.SetLoginPrompt(false);
    OtherConnection.SetDatabase(u"cfg");
    OtherConnection.Connect();
    auto Other = std::make_unique<TBvMSQuery>(nullptr);
    Other->SetConnection(&OtherConnection);
    Other->SetRefreshOptions(TRefreshOptions{});
    Other->SetSQLText(u"SELECT * FROM ZNT.dbo.PawnImportStaging");
    Other->Open();
    ASSERT_TRUE(Other->Locate(u"UniqueKey", Variant(String(u"held")), TLocateOptions{}));
    Other->Edit();

    Module->ProcessPendingImports();
    EXPECT_EQ(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging"), std::vector<String>{u"held"});
    EXPECT_EQ(Rows(u"SELECT TicketNo FROM Tickets ORDER BY TicketNo"), (std::vector<String>{u"T1", u"T3"}));
    // Held by another program: skipped, not refused, and told as
    // information rather than as an error.
    EXPECT_EQ(Module->GetRefusedRows(), 0);
    EXPECT_EQ(Module->GetSkippedRows(), 1);
    ASSERT_EQ(Messages.size(), 1u);
    const String Skipped = u"2:Import row held skipped for this run: The requested lock could not be granted";
    EXPECT_EQ(Messages[0].rfind(Skipped, 0), 0u) << StringToUTF8(Messages[0]);
    EXPECT_TRUE(Rows(u"SELECT * FROM ImportErrors").empty());

    Other->Cancel();
    Other.reset();
    Module->ProcessPendingImports();
    EXPECT_TRUE(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging").empty());
    EXPECT_EQ(Rows(u"SELECT TicketNo FROM Tickets ORDER BY TicketNo"),
              (std::vector<String>{u"T1", u"T2", u"T3"}));
}

// Another program takes staged rows away while a run goes through them
// (imports them, or deletes them): each is passed without a word, and the
// run goes on to the end. A key that finds several rows (a staging table
// without its primary key) or none (a key staged with trailing blanks,
// which PostgreSQL does not ignore in a comparison) has its rows refused,
// saying what is wrong with the key, and is not the end of the run.
TEST_F(dmKVXRecImportPg, RowsTakenAwayDuringARunArePassedAndBadKeysRefused)
{
    Cfg->Exec(u"DELETE FROM ImpCfgSPXref WHERE UniqueKey = 'X2'");
    Cfg->Exec(u"ALTER TABLE ZNT.dbo.PawnImportStaging DROP CONSTRAINT pawnimportstaging_pkey");
    Cfg->Exec(u"ALTER TABLE ZNT.dbo.PawnImportStaging DROP CONSTRAINT pawnimportstaging_ticketno_key");
    for (int Row = 1; Row <= 6; ++Row)
        Stage(u"g" + IntToStr(Row), Row, u"MBI100", u"T" + IntToStr(Row), u"", u"", u"", u"", u"");
    Stage(u"twice", 7, u"MBI100", u"T7", u"", u"", u"", u"", u"");
    Stage(u"twice", 8, u"MBI100", u"T8", u"", u"", u"", u"", u"");
    Stage(u"blank ", 9, u"MBI100", u"T9", u"", u"", u"", u"", u"");
    Stage(u"g10", 10, u"MBI100", u"T10", u"", u"", u"", u"", u"");
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    // Before the second row: another importer has done the fourth, and
    // someone has deleted the fifth.
    int Progress = 0;
    Module->OnProgress = [&](TObject*) {
        if (++Progress != 2)
            return;
        Cfg->Exec(u"INSERT INTO Tickets (TicketKey, TicketNo) VALUES ('T-T4', 'T4')");
        Cfg->Exec(u"DELETE FROM ZNT.dbo.PawnImportStaging WHERE UniqueKey IN ('g4', 'g5')");
    };
    Module->ProcessPendingImports();

    EXPECT_FALSE(Module->GetdbCFG()->GetInTransaction());
    EXPECT_EQ(Rows(u"SELECT TicketNo FROM Tickets ORDER BY TicketKey"),
              (std::vector<String>{u"T1", u"T10", u"T2", u"T3", u"T4", u"T6"}));
    EXPECT_EQ(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging ORDER BY Created"),
              (std::vector<String>{u"twice", u"twice", u"blank "}));
    // The key's second row is refused with its first, told once, and
    // counted: every row of the run is gone through.
    EXPECT_EQ(Module->GetRefusedRows(), 3);
    EXPECT_EQ(Progress, 10);
    EXPECT_TRUE(Messages.empty()) << Text(Messages);
    // Each says what is wrong with the key, not what the delete found.
    EXPECT_EQ(Rows(u"SELECT UniqueKey, ErrorMessage FROM ImportErrors"),
              (std::vector<String>{u"twice|The key twice is staged 2 times; none of these rows is imported until "
                                   u"each has a key of its own",
                                   u"blank|The key is staged with trailing blanks ('blank' followed by blanks), by "
                                   u"which the row cannot be found again; it is not imported until its key is "
                                   u"staged without them"}));
}

// A row another session holds with a plain database lock is skipped for
// the run once the row's lock time-out has passed, said in one line; the
// holder is not waited for, and the next run imports the row.
TEST_F(dmKVXRecImportPg, ARowHeldByAnotherSessionIsSkippedAfterTheLockTimeout)
{
    Cfg->Exec(u"DELETE FROM ImpCfgSPXref WHERE UniqueKey = 'X2'");
    Stage(u"g1", 1, u"MBI100", u"T1", u"", u"", u"", u"", u"");
    Stage(u"held", 2, u"MBI100", u"T2", u"", u"", u"", u"", u"");
    Stage(u"g3", 3, u"MBI100", u"T3", u"", u"", u"", u"", u"");
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    Module->SetRowLockTimeout(200);
    TAdmin Holder(u"cfg");
    Holder.Connection().StartTransaction();
    Holder.Exec(u"SELECT * FROM ZNT.dbo.PawnImportStaging WHERE UniqueKey = 'held' FOR UPDATE");

    Module->ProcessPendingImports();
    EXPECT_FALSE(Module->GetdbCFG()->GetInTransaction());
    EXPECT_EQ(Rows(u"SELECT TicketNo FROM Tickets ORDER BY TicketNo"), (std::vector<String>{u"T1", u"T3"}));
    ASSERT_EQ(Messages.size(), 1u) << Text(Messages);
    EXPECT_EQ(Messages[0].rfind(u"2:Import row held skipped for this run: ", 0), 0u) << StringToUTF8(Messages[0]);
    EXPECT_EQ(Module->GetSkippedRows(), 1);
    EXPECT_EQ(Module->GetRefusedRows(), 0);
    EXPECT_TRUE(Rows(u"SELECT * FROM ImportErrors").empty());
    // The run's lock time-out ends with the run.
    TMSQuery Setting(nullptr);
    Setting.SetConnection(Module->GetdbCFG());
    Setting.SetSQLText(u"SELECT current_setting('lock_timeout')");
    Setting.Open();
    EXPECT_EQ(Setting.GetFields()[0]->GetAsString(), u"0");
    Setting.Close();

    Holder.Connection().Rollback();
    Module->ProcessPendingImports();
    EXPECT_TRUE(Rows(u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging").empty());
    EXPECT_EQ(Rows(u"SELECT TicketNo FROM Tickets ORDER BY TicketNo"), (std::vector<String>{u"T1", u"T2", u"T3"}));
}

// A staged row without a key is refused with a message that says so, each
// such row once, and the rows after it are imported.
TEST_F(dmKVXRecImportPg, RowsWithoutAKeyAreRefusedAndTheRunGoesOn)
{
    Cfg->Exec(u"DELETE FROM ImpCfgSPXref WHERE UniqueKey = 'X2'");
    Cfg->Exec(u"ALTER TABLE ZNT.dbo.PawnImportStaging DROP CONSTRAINT pawnimportstaging_pkey");
    Cfg->Exec(u"ALTER TABLE ZNT.dbo.PawnImportStaging ALTER COLUMN UniqueKey DROP NOT NULL");
    Stage(u"g1", 1, u"MBI100", u"T1", u"", u"", u"", u"", u"");
    Cfg->Exec(u"INSERT INTO ZNT.dbo.PawnImportStaging (UniqueKey, Created, MBINo, ticketno) "
              u"VALUES (NULL, '2026-01-01 00:00:02', 'MBI100', 'T2'), ('', '2026-01-01 00:00:03', 'MBI200', 'T3')");
    Stage(u"g4", 4, u"MBI100", u"T4", u"", u"", u"", u"", u"");
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    Module->ProcessPendingImports();
    EXPECT_EQ(Rows(u"SELECT TicketNo FROM Tickets ORDER BY TicketNo"), (std::vector<String>{u"T1", u"T4"}));
    EXPECT_EQ(Rows(u"SELECT ticketno FROM ZNT.dbo.PawnImportStaging ORDER BY ticketno"),
              (std::vector<String>{u"T2", u"T3"}));
    EXPECT_EQ(Module->GetRefusedRows(), 2);
    ASSERT_EQ(Messages.size(), 2u) << Text(Messages);
    EXPECT_EQ(Messages[0], u"1:Import row without a UniqueKey: The staged row has no UniqueKey (MBINo MBI100, created 1/1/2026 "
                           u"12:00:02 AM); it is not imported until it has one (format FMT1)");
    EXPECT_NE(Messages[1].find(u"(MBINo MBI200, "), String::npos) << StringToUTF8(Messages[1]);
}

// Errors that are not about the row still end the run, but say which row,
// format, procedure and parameter they arose at; nothing stays half done.
TEST_F(dmKVXRecImportPg, ConfigurationErrorsEndTheRunNamingWhereTheyArose)
{
    Stage(u"r1", 1, u"MBI100", u"T1", u"", u"", u"1 ELM ST", u"", u"");
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    struct {
        const Char* Break;
        const Char* Mend;
        const Char* Expected;
    } const Cases[] = {
        {u"UPDATE ImpCfgStoredProcs SET SPName = 'kvx_nosuch' WHERE UniqueKey = 'P2'",
         u"UPDATE ImpCfgStoredProcs SET SPName = 'kvx_additem' WHERE UniqueKey = 'P2'",
         u"Stored procedure 'kvx_nosuch' does not exist (or this login may not run it) (import row r1, format FMT1, "
         u"procedure kvx_nosuch)"},
        {u"UPDATE ImpCfgStoredProcParams SET ParamName = 'nosuch' WHERE UniqueKey = 'PQ2'",
         u"UPDATE ImpCfgStoredProcParams SET ParamName = 'housenumber' WHERE UniqueKey = 'PQ2'",
         u"Parameter 'nosuch' not found (import row r1, format FMT1, procedure kvx_additem, parameter nosuch)"},
        {u"UPDATE ImpCfgSpElementXref SET LocalVarName = 'gone' WHERE UniqueKey = 'Z7'",
         u"UPDATE ImpCfgSpElementXref SET LocalVarName = 'MBINAME' WHERE UniqueKey = 'Z7'",
         u"Item not found (import row r1, format FMT1, procedure kvx_additem, parameter mbiname)"},
    };
    for (const auto& C : Cases) {
        Cfg->Exec(C.Break);
        try {
            Module->ProcessPendingImports();
            ADD_FAILURE() << "no error: " << StringToUTF8(C.Break);
        } catch (const EImportException& E) {
            ADD_FAILURE() << "a refusal: " << StringToUTF8(E.GetMessage());
        } catch (const Exception& E) {
            EXPECT_EQ(E.GetMessage(), C.Expected);
        }
        EXPECT_FALSE(Module->GetdbCFG()->GetInTransaction());
        EXPECT_TRUE(Rows(u"SELECT * FROM Tickets").empty());
        EXPECT_TRUE(Rows(u"SELECT * FROM ImportErrors").empty());
        Cfg->Exec(C.Mend);
    }
    Module->ProcessPendingImports();
    EXPECT_EQ(Rows(u"SELECT TicketNo FROM Tickets"), std::vector<String>{u"T1"});
}

// The rollback after a refusal fails: the refusal's reason has been
// reported, and the error that ends the run carries it too.
TEST_F(dmKVXRecImportPg, AFailedRollbackKeepsTheRefusalsReason)
{
    Stage(u"r1", 1, u"MBI999", u"T1", u"", u"", u"", u"", u"");
    CreateModule();
    Module->xsFormatFK = u"FMT1";
    Module->OnGenMessage = [&](const String& Text, Integer) { Messages.push_back(Text); };
    Module->GetdbCFG()->GetDefaultTransaction()->OnRollback = [](TObject*) {
        throw EDatabaseError(u"Rollback failed");
    };
    try {
        Module->ProcessPendingImports();
        ADD_FAILURE() << "no error";
    } catch (const Exception& E) {
        EXPECT_EQ(E.GetMessage(), u"Rollback failed (rolling back import row r1 after: Pawnshop with MBI Number "
                                  u"MBI999 could not be found.)");
    }
    EXPECT_EQ(Messages, std::vector<String>{
                            u"Import row r1: Pawnshop with MBI Number MBI999 could not be found (format FMT1)"});
}

}  // namespace dmKVXRecImportTest
