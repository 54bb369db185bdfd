// The SQL Server lexer. Only three things differ from the generic SQL
// lexer: the keyword table, the clause order used when a condition or an
// ORDER BY is inserted, and identifiers quoted by brackets as well as by
// double quotes.
#include "sqlserver/MSParser.h"

#include <memory>

namespace {

std::unique_ptr<TIntValueStringList> BuildMSKeywords()
{
    static const std::pair<const Char*, Integer> Extra[] = {
        {u"ALTER", kwMSAlter},         {u"COMPUTE", kwMSCompute}, {u"CREATE", kwMSCreate},
        {u"CROSS", kwMSCross},         {u"DECLARE", kwMSDeclare}, {u"DEFAULT", kwMSDefault},
        {u"END", kwMSEnd},             {u"FUNCTION", kwMSFunction}, {u"GO", kwMSGo},
        {u"OPTION", kwMSOption},       {u"PROCEDURE", kwMSProcedure}, {u"REPLACE", kwMSReplace},
        {u"RULE", kwMSRule},           {u"TABLE", kwMSTable},     {u"TOP", kwMSTop},
        {u"TRIGGER", kwMSTrigger},     {u"VIEW", kwMSView},
    };
    auto table = std::make_unique<TIntValueStringList>();
    table->Assign(SQLKeywordLexems());
    for (const auto& [key, code] : Extra) {
        // The generic table already knows END (108). A sorted table with the
        // same key twice would answer whichever entry bisection meets, so
        // the SQL Server code replaces the generic one.
        const Integer old = table->IndexOf(key);
        if (old >= 0)
            table->Delete(old);
        table->Add(key, code);
    }
    table->Sort();
    return table;
}

[[maybe_unused]] const bool MSTablesBuilt = (MSKeywordLexems(), true);

} // namespace

const TIntValueStringList* MSKeywordLexems()
{
    static const std::unique_ptr<TIntValueStringList> table = BuildMSKeywords();
    return table.get();
}

TMSParser::TMSParser(const String& Text) : TSQLParser(Text)
{
    TMSParser::InitParser();
}

TMSParser::TMSParser(TStream* Stream, Encoding* AEncoding) : TSQLParser(Stream, AEncoding)
{
    TMSParser::InitParser();
}

void TMSParser::InitParser()
{
    TSQLParser::InitParser();
    // Clause order of a SELECT: a WHERE condition goes before the first of
    // the later clauses that is present.
    FClauses = {144, 114, 115, 131, kwMSCompute, 111, kwMSOption};
    FKeywordLexems = MSKeywordLexems();
    FCommentBegin = u"/*";
    FCommentEnd = u"*/";
}

void TMSParser::ToRightQuote(Char Quote)
{
    TSQLParser::ToRightQuote(Quote == u'[' ? u']' : Quote);
}

bool TMSParser::IsIdentQuote(Char C)
{
    return C == u'"' || C == u'[' || C == u']';
}
