// The SQL lexer of the SQL Server dialect: the generic SQL lexer with SQL
// Server's keywords, its clause order (COMPUTE, FOR and OPTION after ORDER),
// and bracket-quoted names ("[my table]"). Commands of the OLE DB provider
// name it as their parser class; the components and the SQL generator use it
// to find the clauses of a SELECT.
#pragma once

#include "store/CRParser.h"

// SQL Server keyword codes beyond the generic ones.
constexpr Integer kwMSAlter = 1000;
constexpr Integer kwMSCompute = 1001;
constexpr Integer kwMSCreate = 1002;
constexpr Integer kwMSCross = 1003;
constexpr Integer kwMSDeclare = 1004;
constexpr Integer kwMSDefault = 1005;
constexpr Integer kwMSEnd = 1006;
constexpr Integer kwMSFunction = 1007;
constexpr Integer kwMSGo = 1008;
constexpr Integer kwMSOption = 1009;
constexpr Integer kwMSProcedure = 1010;
constexpr Integer kwMSReplace = 1011;
constexpr Integer kwMSRule = 1012;
constexpr Integer kwMSTable = 1013;
constexpr Integer kwMSTop = 1014;
constexpr Integer kwMSTrigger = 1015;
constexpr Integer kwMSView = 1016;

// The generic keyword table with the SQL Server keywords, sorted; built when
// the module starts and kept for the life of the process.
const TIntValueStringList* MSKeywordLexems();

class TMSParser : public TSQLParser {
public:
    explicit TMSParser(const String& Text);
    TMSParser(TStream* Stream, Encoding* AEncoding);
    String ClassName() const override { return u"TMSParser"; }

protected:
    void InitParser() override;
    void ToRightQuote(Char Quote) override;
    bool IsIdentQuote(Char C) override;
};
