// The demo site: a pawnshop site whose SQL Server databases (CFG, ZNT, MBI)
// live as schemas of one PostgreSQL database, as the service sees them
// through its PostgreSQL stand-in. It holds the configuration tables the
// import data module reads, two import formats (pawn tickets, chained
// through two procedures; gold buys), the lookup tables its value mappings
// name, PL/pgSQL functions standing in for the site's stored procedures,
// the target tables they write, and a staging table filled with rows, some
// of them bad on purpose.
//
// One source for everything that runs the site: scripts/run (through the
// kvxdemo tool), the end-to-end test of the executable and the import
// benchmark. Statements are plain PostgreSQL in UTF-8, without ":" or "?"
// markers, so that any client can run them one by one.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvxdemo {

// The exporting description the service selects its configuration row by.
inline const char* const Entity = "COURT RODURE SYSTEM #1";
// The connection string the site INI gives (and ConnectLib repeats for
// program id CFG); the server name goes nowhere under the stand-in.
inline const char* const SiteConnectionString = "Provider=SQLOLEDB.1;Data Source=DEMOSQL;Initial Catalog=cfg";
// The staged rows scripts/run and the end-to-end test import.
constexpr int DemoRows = 300;

// What a staged row of the demo is made to be.
enum class TRowKind {
    Good,
    UnknownBusiness,   // MBI999: no such business
    UnmappedCode,      // color ZZ: no value mapping
    DateBefore1753,    // 12/31/1752
    CodeWithoutLookup, // color G: mapped to a code the lookup table lacks
    StateNotKnown,     // XX: not in CfgState; imported without a state
};

inline TRowKind KindOfRow(int Row, bool WithBadRows = true)
{
    if (!WithBadRows)
        return TRowKind::Good;
    switch (Row % 50) {
    case 7: return TRowKind::UnknownBusiness;
    case 19: return TRowKind::UnmappedCode;
    case 31: return TRowKind::DateBefore1753;
    case 43: return TRowKind::CodeWithoutLookup;
    case 45: return TRowKind::StateNotKnown;
    default: return TRowKind::Good;
    }
}

// Whether the import refuses the row (it stays staged).
inline bool IsRefused(TRowKind Kind) { return Kind != TRowKind::Good && Kind != TRowKind::StateNotKnown; }

inline std::string RowKey(int Row)
{
    char Key[32];
    std::snprintf(Key, sizeof Key, "DEMO%06d", Row);
    return Key;
}

inline std::string TicketNo(int Row)
{
    char Ticket[32];
    std::snprintf(Ticket, sizeof Ticket, "PT%06d", Row);
    return Ticket;
}

// The reason the import gives for a refused row.
inline std::string RefusalReason(TRowKind Kind)
{
    switch (Kind) {
    case TRowKind::UnknownBusiness: return "Pawnshop with MBI Number MBI999 could not be found.";
    case TRowKind::UnmappedCode: return "Unmapped value Category: {COLOR} Value: {ZZ}";
    case TRowKind::DateBefore1753:
        return "12/31/1752 is an unsupported date. Valid range is 01/01/1753 through 12/31/9999";
    case TRowKind::CodeWithoutLookup: return "Cannot locate system code Category: {COLOR} Value: {G}";
    default: return std::string();
    }
}

// The reason as the service's messages tell it: every reason there ends
// without a full stop, since the row's context follows it.
inline std::string ToldReason(TRowKind Kind)
{
    std::string Reason = RefusalReason(Kind);
    if (!Reason.empty() && Reason.back() == '.')
        Reason.pop_back();
    return Reason;
}

// Creates the site afresh (an old one is dropped).
inline std::vector<std::string> SiteStatements()
{
    const std::string Conn = SiteConnectionString;
    const std::string StateSel = "0XcVMIn|j6tBvBB8|FzfQy";
    const std::string HouseSel = "1Mbq{X|VX4ceGLhMm1dd9Q";
    const std::string DirSel = "23REJOUG118Osx8nK04srJ";
    const std::string StreetSel = "0sM7{2Duz6GOm|FUrhJ94R";
    const std::string TimeSel = "VevidOzavevParseTimeOnly";
    std::vector<std::string> S = {
        "DROP SCHEMA IF EXISTS cfg CASCADE",
        "DROP SCHEMA IF EXISTS znt CASCADE",
        "DROP SCHEMA IF EXISTS mbi CASCADE",
        "CREATE SCHEMA cfg",
        "CREATE SCHEMA znt",
        "CREATE SCHEMA mbi",
        "CREATE TABLE cfg.ConnectLib (ProgramID varchar(30) PRIMARY KEY, ConnString varchar(400), "
        "HelpFile varchar(200), LogFile varchar(200), UseInitial boolean)",
        "INSERT INTO cfg.ConnectLib VALUES ('CFG', '" + Conn + "', '', '', false)",
        "CREATE TABLE cfg.impcfgFormat (uniquekey varchar(22) PRIMARY KEY, exportingdescription varchar(60), "
        "publishlocation varchar(60), agencydownload varchar(60), successlocation varchar(60), "
        "faillocation varchar(60), fileformat varchar(20), timersetting int)",
        "INSERT INTO cfg.impcfgFormat VALUES "
        "('FMTPAWN', '" + std::string(Entity) + "', 'C:\\Import\\Pawn', '', 'C:\\Import\\Done', 'C:\\Import\\Failed', "
        "'CSV', 1), "
        "('FMTBUY', 'COURT RODURE SYSTEM #2', 'C:\\Import\\Buys', '', 'C:\\Import\\Done', 'C:\\Import\\Failed', "
        "'CSV', 5)",
        "CREATE TABLE cfg.impcfgbusiness (UniqueKey varchar(22) PRIMARY KEY, MBINo varchar(15), "
        "fkFormat varchar(22), Business varchar(30), Businessname varchar(30))",
        "INSERT INTO cfg.impcfgbusiness VALUES ('BUS100', 'MBI100', 'FMTPAWN', 'NORTHSIDE', 'Northside Pawn'), "
        "('BUS200', 'MBI200', 'FMTPAWN', 'EASTGATE', 'Eastgate Loan & Pawn'), "
        "('BUS300', 'MBI300', 'FMTPAWN', 'HARBOR', 'Harbor Pawn'), "
        "('BUS400', 'MBI400', 'FMTBUY', 'WESTFIELD', 'Westfield Gold Buyers')",
        "CREATE TABLE mbi.MBI (ECSOBID varchar(15), StoreId varchar(10), City varchar(30))",
        "INSERT INTO mbi.MBI VALUES ('MBI100', 'S100', 'Riverton'), ('MBI200', 'S200', 'Riverton'), "
        "('MBI300', 'S300', 'Port Alder'), ('MBI400', 'S400', 'Westfield')",
        "CREATE TABLE cfg.ImpCfgStoredProcs (UniqueKey varchar(22) PRIMARY KEY, SPName varchar(60))",
        "INSERT INTO cfg.ImpCfgStoredProcs VALUES ('SPCUST', 'kvx_addcustomer'), ('SPTICKET', 'kvx_addticket'), "
        "('SPBUY', 'kvx_addbuy')",
        "CREATE TABLE cfg.ImpCfgSPXref (UniqueKey varchar(22) PRIMARY KEY, FKFormat varchar(22), "
        "FkStoredProcs varchar(22), ProcessOrder int)",
        "INSERT INTO cfg.ImpCfgSPXref VALUES ('XTICKET', 'FMTPAWN', 'SPTICKET', 2), "
        "('XCUST', 'FMTPAWN', 'SPCUST', 1), ('XBUY', 'FMTBUY', 'SPBUY', 1)",
        // Some parameters are configured the SQL Server way, with "@".
        "CREATE TABLE cfg.ImpCfgStoredProcParams (UniqueKey varchar(22) PRIMARY KEY, FkStoredProcs varchar(22), "
        "ParamName varchar(60), ParamOrder int, InputParam boolean, ParamDataType varchar(20))",
        "INSERT INTO cfg.ImpCfgStoredProcParams VALUES "
        "('PC1', 'SPCUST', 'customername', 1, true, 'varchar'), ('PC2', 'SPCUST', 'housenumber', 2, true, 'varchar'), "
        "('PC3', 'SPCUST', 'direction', 3, true, 'varchar'), ('PC4', 'SPCUST', 'street', 4, true, 'varchar'), "
        "('PC5', 'SPCUST', 'state', 5, true, 'varchar'), ('PC6', 'SPCUST', 'mbino', 6, true, 'varchar'), "
        "('PC7', 'SPCUST', 'customerkey', 7, false, 'varchar'), "
        "('PT1', 'SPTICKET', '@ticketno', 1, true, 'varchar'), ('PT2', 'SPTICKET', '@customerkey', 2, true, 'varchar'), "
        "('PT3', 'SPTICKET', '@itemtype', 3, true, 'varchar'), ('PT4', 'SPTICKET', '@color', 4, true, 'varchar'), "
        "('PT5', 'SPTICKET', '@amount', 5, true, 'varchar'), ('PT6', 'SPTICKET', '@transdate', 6, true, 'Date'), "
        "('PT7', 'SPTICKET', '@transtime', 7, true, 'varchar'), ('PT8', 'SPTICKET', '@mbiname', 8, true, 'varchar'), "
        "('PB1', 'SPBUY', 'ticketno', 1, true, 'varchar'), ('PB2', 'SPBUY', 'amount', 2, true, 'varchar'), "
        "('PB3', 'SPBUY', 'transdate', 3, true, 'Date'), ('PB4', 'SPBUY', 'mbino', 4, true, 'varchar')",
        "CREATE TABLE cfg.ImpCfgCategory (UniqueKey varchar(22) PRIMARY KEY, Category varchar(30), "
        "ValueField varchar(30), DBTableName varchar(30))",
        "INSERT INTO cfg.ImpCfgCategory VALUES ('CATCOLOR', 'Color', 'ColorName', 'ColorCodes'), "
        "('CATTYPE', 'ItemType', 'TypeName', 'ItemTypes')",
        "CREATE TABLE cfg.ImpCfgElement (UniqueKey varchar(22) PRIMARY KEY, FKFormat varchar(22), "
        "ImportFieldName varchar(30), FkCategory varchar(22), IncludeFlag int)",
        "INSERT INTO cfg.ImpCfgElement VALUES ('ENAME', 'FMTPAWN', 'CustomerName', NULL, 1), "
        "('EADDR', 'FMTPAWN', 'Address', NULL, 1), ('ESTATE', 'FMTPAWN', 'State', NULL, 1), "
        "('ETICKET', 'FMTPAWN', 'TicketNumber', NULL, 1), ('ETYPE', 'FMTPAWN', 'ItemType', 'CATTYPE', 1), "
        "('ECOLOR', 'FMTPAWN', 'ItemColor', 'CATCOLOR', 1), ('EAMOUNT', 'FMTPAWN', 'Amount', NULL, 1), "
        "('EDATE', 'FMTPAWN', 'TransDate', NULL, 1), ('ETIME', 'FMTPAWN', 'TransTime', NULL, 1), "
        "('BTICKET', 'FMTBUY', 'BuyNumber', NULL, 1), ('BAMOUNT', 'FMTBUY', 'Paid', NULL, 1), "
        "('BDATE', 'FMTBUY', 'BuyDate', NULL, 1)",
        "CREATE TABLE cfg.ImpCfgDataMap (UniqueKey varchar(22) PRIMARY KEY, FkElement varchar(22), "
        "ImportCode varchar(10), FKKVXCode varchar(22))",
        "INSERT INTO cfg.ImpCfgDataMap VALUES ('MCR', 'ECOLOR', 'R', 'KRED'), ('MCB', 'ECOLOR', 'B', 'KBLUE'), "
        "('MCK', 'ECOLOR', 'K', 'KBLACK'), ('MCS', 'ECOLOR', 'S', 'KSILVER'), ('MCG', 'ECOLOR', 'G', 'KGONE'), "
        "('MTJ', 'ETYPE', 'J', 'TJEWEL'), ('MTT', 'ETYPE', 'T', 'TTOOL'), ('MTE', 'ETYPE', 'E', 'TELEC'), "
        "('MTM', 'ETYPE', 'M', 'TMUSIC')",
        "CREATE TABLE cfg.ColorCodes (UniqueKey varchar(22) PRIMARY KEY, ColorName varchar(20))",
        "INSERT INTO cfg.ColorCodes VALUES ('KRED', 'RED'), ('KBLUE', 'BLUE'), ('KBLACK', 'BLACK'), "
        "('KSILVER', 'SILVER')",
        "CREATE TABLE cfg.ItemTypes (UniqueKey varchar(22) PRIMARY KEY, TypeName varchar(20))",
        "INSERT INTO cfg.ItemTypes VALUES ('TJEWEL', 'JEWELRY'), ('TTOOL', 'TOOLS'), ('TELEC', 'ELECTRONICS'), "
        "('TMUSIC', 'MUSICAL INSTRUMENT')",
        "CREATE TABLE cfg.ImpCfgSpElementXref (UniqueKey varchar(22) PRIMARY KEY, FKFormat varchar(22), "
        "FkSpParam varchar(22), FkImportField varchar(22), DefaultValue varchar(20), "
        "LocalVarName varchar(30), SpecialProcessing varchar(30))",
        "INSERT INTO cfg.ImpCfgSpElementXref VALUES "
        "('YC1', 'FMTPAWN', 'PC1', 'ENAME', NULL, NULL, NULL), "
        "('YC2', 'FMTPAWN', 'PC2', 'EADDR', NULL, NULL, '" + HouseSel + "'), "
        "('YC3', 'FMTPAWN', 'PC3', 'EADDR', NULL, NULL, '" + DirSel + "'), "
        "('YC4', 'FMTPAWN', 'PC4', 'EADDR', NULL, NULL, '" + StreetSel + "'), "
        "('YC5', 'FMTPAWN', 'PC5', 'ESTATE', NULL, NULL, '" + StateSel + "'), "
        "('YC6', 'FMTPAWN', 'PC6', NULL, NULL, 'MBINO', NULL), "
        "('YC7', 'FMTPAWN', 'PC7', NULL, NULL, NULL, NULL), "
        "('YT1', 'FMTPAWN', 'PT1', 'ETICKET', NULL, NULL, NULL), "
        "('YT2', 'FMTPAWN', 'PT2', NULL, NULL, 'customerkey', NULL), "
        "('YT3', 'FMTPAWN', 'PT3', 'ETYPE', 'OTHER', NULL, NULL), "
        "('YT4', 'FMTPAWN', 'PT4', 'ECOLOR', 'UNKNOWN', NULL, NULL), "
        "('YT5', 'FMTPAWN', 'PT5', 'EAMOUNT', '0', NULL, NULL), "
        "('YT6', 'FMTPAWN', 'PT6', 'EDATE', NULL, NULL, NULL), "
        "('YT7', 'FMTPAWN', 'PT7', 'ETIME', NULL, NULL, '" + TimeSel + "'), "
        "('YT8', 'FMTPAWN', 'PT8', NULL, NULL, 'MBINAME', NULL), "
        "('YB1', 'FMTBUY', 'PB1', 'BTICKET', NULL, NULL, NULL), "
        "('YB2', 'FMTBUY', 'PB2', 'BAMOUNT', NULL, NULL, NULL), "
        "('YB3', 'FMTBUY', 'PB3', 'BDATE', NULL, NULL, NULL), "
        "('YB4', 'FMTBUY', 'PB4', NULL, NULL, 'MBINO', NULL)",
        "CREATE TABLE cfg.CfgState (Code varchar(2))",
        "INSERT INTO cfg.CfgState VALUES ('AK'), ('AZ'), ('CA'), ('CO'), ('ID'), ('MT'), ('NV'), ('OR'), "
        "('TX'), ('UT'), ('WA'), ('WY')",
        "CREATE TABLE znt.PawnImportStaging (UniqueKey varchar(22) PRIMARY KEY, Created timestamp, "
        "MBINo varchar(15), customername varchar(40), housenumber varchar(60), direction varchar(60), "
        "street varchar(60), state varchar(20), ticketno varchar(20), itemtype varchar(10), color varchar(10), "
        "amount varchar(20), transdate varchar(30), transtime varchar(30))",
        // The errors of refused rows, one row each.
        "CREATE TABLE cfg.ImportErrors (UniqueKey varchar(22), Format varchar(22), Category varchar(30), "
        "Value varchar(60), ErrorMessage varchar(200))",
        // What the site's procedures write.
        "CREATE TABLE cfg.Customers (CustomerKey varchar(22) PRIMARY KEY, Name varchar(40), "
        "HouseNumber varchar(10), Direction varchar(2), Street varchar(40), State varchar(2), MBINo varchar(15))",
        "CREATE TABLE cfg.Tickets (TicketNo varchar(20) PRIMARY KEY, CustomerKey varchar(22) "
        "REFERENCES cfg.Customers, ItemType varchar(20), Color varchar(20), Amount numeric(10,2), "
        "TransDate timestamp, TransTime varchar(10), MBIName varchar(30))",
        "CREATE TABLE cfg.Buys (BuyNo varchar(20) PRIMARY KEY, Amount numeric(10,2), BuyDate timestamp, "
        "MBINo varchar(15))",
        "CREATE SEQUENCE cfg.CustomerNumbers",
        // The site's stored procedures. Their first output is the return
        // value; customerkey goes back to the import as a local variable.
        "CREATE FUNCTION cfg.kvx_addcustomer(OUT return_value int, customername varchar, housenumber varchar, "
        "direction varchar, street varchar, state varchar, mbino varchar, INOUT customerkey varchar) "
        "AS $$ BEGIN "
        "SELECT 'CUST' || lpad(nextval('cfg.CustomerNumbers')::text, 8, '0') INTO customerkey; "
        "INSERT INTO cfg.Customers VALUES (customerkey, kvx_addcustomer.customername, "
        "kvx_addcustomer.housenumber, kvx_addcustomer.direction, kvx_addcustomer.street, kvx_addcustomer.state, "
        "kvx_addcustomer.mbino); "
        "SELECT 0 INTO return_value; "
        "END $$ LANGUAGE plpgsql",
        "CREATE FUNCTION cfg.kvx_addticket(OUT return_value int, ticketno varchar, customerkey varchar, "
        "itemtype varchar, color varchar, amount varchar, transdate timestamp, transtime varchar, "
        "mbiname varchar) AS $$ BEGIN "
        "INSERT INTO cfg.Tickets VALUES (kvx_addticket.ticketno, kvx_addticket.customerkey, kvx_addticket.itemtype, "
        "kvx_addticket.color, kvx_addticket.amount::numeric, kvx_addticket.transdate, kvx_addticket.transtime, "
        "kvx_addticket.mbiname); "
        "SELECT 0 INTO return_value; "
        "END $$ LANGUAGE plpgsql",
        "CREATE FUNCTION cfg.kvx_addbuy(OUT return_value int, ticketno varchar, amount varchar, "
        "transdate timestamp, mbino varchar) AS $$ BEGIN "
        "INSERT INTO cfg.Buys VALUES (kvx_addbuy.ticketno, kvx_addbuy.amount::numeric, kvx_addbuy.transdate, "
        "kvx_addbuy.mbino); "
        "SELECT 0 INTO return_value; "
        "END $$ LANGUAGE plpgsql",
    };
    return S;
}

// Statements staging rows 1..Rows (several hundred rows a statement). The
// bad rows come at fixed places (KindOfRow) when WithBadRows is set.
inline std::vector<std::string> StagingStatements(int Rows, bool WithBadRows = true)
{
    static const char* const Names[] = {"ADA MORENO",  "BEN OKAFOR", "CLARA JENSEN", "DEV PATEL",
                                        "ELI NAKAMURA", "FAY O'NEIL", "GUS LINDQVIST"};
    static const char* const Streets[] = {"MAIN ST", "OAK AVE", "HARBOR WAY", "PINE RD", "3RD ST"};
    static const char* const Directions[] = {"N ", "", "SE ", "W ", ""};
    static const char* const States[] = {"TX 78701", "WA", "OR 97201", "CA", "NV 89501"};
    static const char* const Types[] = {"J", "T", "e", "M"};
    static const char* const Colors[] = {"R", "b", "K", "S", ""};
    const auto Quote = [](const std::string& Text) {
        std::string Out = "'";
        for (char C : Text) {
            Out += C;
            if (C == '\'')
                Out += '\'';
        }
        return Out + "'";
    };
    std::vector<std::string> Out;
    std::string Statement;
    for (int Row = 1; Row <= Rows; ++Row) {
        const TRowKind Kind = KindOfRow(Row, WithBadRows);
        char Buffer[64];
        std::string MBINo = "MBI" + std::to_string(100 * (1 + Row % 3));
        std::string Color = Colors[Row % 5];
        std::string State = States[Row % 5];
        const int Month = 1 + Row % 12, Day = 1 + Row % 28;
        std::snprintf(Buffer, sizeof Buffer, "%d/%d/2026", Month, Day);
        std::string Date = Buffer;
        std::snprintf(Buffer, sizeof Buffer, "%d/%d/2026 %d:%02d:%02d %s", Month, Day, 1 + Row % 12, Row % 60,
                      (Row * 7) % 60, Row % 2 ? "PM" : "AM");
        const std::string Time = Buffer;
        std::snprintf(Buffer, sizeof Buffer, "%d.%02d", 20 + (Row * 37) % 900, Row % 100);
        const std::string Amount = Buffer;
        switch (Kind) {
        case TRowKind::UnknownBusiness: MBINo = "MBI999"; break;
        case TRowKind::UnmappedCode: Color = "ZZ"; break;
        case TRowKind::DateBefore1753: Date = "12/31/1752"; break;
        case TRowKind::CodeWithoutLookup: Color = "G"; break;
        case TRowKind::StateNotKnown: State = "XX"; break;
        case TRowKind::Good: break;
        }
        const std::string Address =
            std::to_string(100 + Row * 3) + " " + Directions[Row % 5] + Streets[(Row / 5) % 5];
        const auto OrNull = [&](const std::string& Text) { return Text.empty() ? std::string("NULL") : Quote(Text); };
        if (Statement.empty())
            Statement = "INSERT INTO znt.PawnImportStaging VALUES ";
        else
            Statement += ", ";
        // Times to the microsecond, as a program staging with the server's
        // clock writes them (the site datasets keep milliseconds).
        Statement += "(" + Quote(RowKey(Row)) + ", timestamp '2026-01-01' + interval '" + std::to_string(Row) +
                     ".000250 seconds', " + Quote(MBINo) + ", " + Quote(Names[Row % 7]) + ", " + Quote(Address) + ", " +
                     Quote(Address) + ", " + Quote(Address) + ", " + Quote(State) + ", " + Quote(TicketNo(Row)) +
                     ", " + Quote(Types[Row % 4]) + ", " + OrNull(Color) + ", " + Quote(Amount) + ", " +
                     Quote(Date) + ", " + Quote(Time) + ")";
        if (Row % 500 == 0 || Row == Rows) {
            Out.push_back(Statement);
            Statement.clear();
        }
    }
    return Out;
}

// The site INI for the service: [DataProvider] ConnStr.
inline std::string SiteIni()
{
    return std::string("; The demo site: every SQL Server database is a schema of the PostgreSQL server\n"
                       "; named by KVX_SQLSERVER_PG.\n[DataProvider]\nConnStr=") +
           SiteConnectionString + "\n[Paths]\nLogPath=C:\\KVX\\Logs\nHelpPath=C:\\KVX\\Help\n";
}

// Lays out drive C of the site in Folder: C:\BREVLUND.Cfg\BREVLUND.ini, which
// the service finds by its search over the drives. Returns the drive map
// (the value of KVX_DRIVES).
inline std::string WriteSiteDrive(const std::filesystem::path& Folder)
{
    const std::filesystem::path Drive = Folder / "c";
    std::filesystem::create_directories(Drive / "BREVLUND.Cfg");
    std::ofstream(Drive / "BREVLUND.Cfg" / "BREVLUND.ini") << SiteIni();
    return "C=" + Drive.string();
}

}  // namespace kvxdemo
