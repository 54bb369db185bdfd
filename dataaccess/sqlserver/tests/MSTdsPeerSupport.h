// A TMSConnection to the scripted TDS responder of the tests (through
// unixODBC and FreeTDS): its port, the database CFG, login kvx.
#pragma once

#include "OLEDBConnectionTestSupport.h"
#include "TdsPeer.h"

#include "sqlserver/MSAccess.h"

#include <memory>
#include <string>

inline std::unique_ptr<TMSConnection> MSTdsPeerConnection(const TTdsPeer& peer, const String& password = u"pw")
{
    OLEDBConnTest::RegisterFreeTds();
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetServer(u"127.0.0.1");
    c->SetPort(peer.Port);
    c->SetDatabase(u"CFG");
    c->SetUsername(u"kvx");
    c->SetPassword(password);
    c->SetLoginPrompt(false);
    return c;
}

// A peer rule answering FreeTDS's description of a procedure
// (sp_sproc_columns) with the catalog rows given (a JSON list of rows).
inline std::string MSTdsPeerProcColumnsRule(const std::string& rowsJson)
{
    return R"js({"match": "^RPC sp_sproc_columns", "reply": [{"rows": {
            "cols": [["PROCEDURE_QUALIFIER", "nvarchar(128)"], ["PROCEDURE_OWNER", "nvarchar(128)"],
                     ["PROCEDURE_NAME", "nvarchar(134)"], ["COLUMN_NAME", "nvarchar(128)"],
                     ["COLUMN_TYPE", "smallint"], ["DATA_TYPE", "smallint"], ["TYPE_NAME", "nvarchar(128)"],
                     ["PRECISION", "int"], ["LENGTH", "int"], ["SCALE", "smallint"], ["RADIX", "smallint"],
                     ["NULLABLE", "smallint"], ["REMARKS", "nvarchar(254)"], ["COLUMN_DEF", "nvarchar(4000)"],
                     ["SQL_DATA_TYPE", "smallint"], ["SQL_DATETIME_SUB", "smallint"],
                     ["CHAR_OCTET_LENGTH", "int"], ["ORDINAL_POSITION", "int"], ["IS_NULLABLE", "nvarchar(254)"],
                     ["SS_DATA_TYPE", "smallint"]],
            "rows": )js" + rowsJson + "}}]}";
}

// The catalog rows of usp_get_item (@RETURN_VALUE int, @id int,
// @name nvarchar(20), @count int OUTPUT).
inline const char* MSTdsPeerGetItemRows()
{
    return R"js([
                ["CFG", "dbo", "usp_get_item;1", "@RETURN_VALUE", 5, 4, "int", 10, 4, 0, 10, 0, null, null, 4, null, null, 0, "NO", 56],
                ["CFG", "dbo", "usp_get_item;1", "@id", 1, 4, "int", 10, 4, 0, 10, 1, null, null, 4, null, null, 1, "YES", 38],
                ["CFG", "dbo", "usp_get_item;1", "@name", 1, -9, "nvarchar", 20, 40, null, null, 1, null, null, -9, null, 40, 2, "YES", 39],
                ["CFG", "dbo", "usp_get_item;1", "@count", 2, 4, "int", 10, 4, 0, 10, 1, null, null, 4, null, null, 3, "YES", 38]])js";
}
