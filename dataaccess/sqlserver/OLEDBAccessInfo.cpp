// The field descriptor, table information and SQL dialect of the SQL Server
// provider. SQL Server quotes names with brackets but also accepts double
// quotes (with QUOTED_IDENTIFIER on), so both count as quoted; a procedure's
// overload number follows ";" ("proc;2").
#include "sqlserver/OLEDBAccess.h"

#include "rtl/StrUtils.h"

TOLEDBFieldDesc::~TOLEDBFieldDesc()
{
    // The dispatcher holds a proxy object of the CLR type; it is released
    // before the last reference to the dispatcher goes.
    if (FUDTDispatcher) {
        FUDTDispatcher->ReleaseUDTProxy();
        FUDTDispatcher.reset();
    }
}

bool TOLEDBSQLInfo::IsQuoted(const String& Value) const
{
    if (Value.size() <= 1)
        return false;
    const Char first = Value.front();
    const Char last = Value.back();
    return (first == LeftQuote() && last == RightQuote()) || (first == u'"' && last == u'"');
}

void TOLEDBSQLInfo::SplitObjectName(const String& Name, String& DataBase, String& ObjName, String& Owner) const
{
    DataBase.clear();
    ObjName.clear();
    Owner.clear();
    TSQLObjectInfo info;
    TSQLInfo::SplitObjectName(Name, info);
    DataBase = info.Catalog;
    ObjName = info.Name;
    Owner = info.Schema;
}

String TOLEDBSQLInfo::NamesFromList(const TStrings* List) const
{
    String result;
    for (Integer i = 0; i < List->GetCount(); ++i) {
        if (i > 0)
            result += u", ";
        result += NormalizeName(List->Get(i), false, false);
    }
    return result;
}

void TOLEDBSQLInfo::NamesToList(const String& Value, TStrings* List) const
{
    List->Clear();
    const String text = Trim(Value);
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t cut = text.find_first_of(u",;", from);
        if (cut == String::npos)
            cut = text.size();
        const String piece = NormalizeName(Trim(StringView(text).substr(from, cut - from)), false, true);
        if (!piece.empty())
            List->Add(piece);
        from = cut + 1;
    }
}

TOLEDBSQLInfo& OLEDBSQLInfo()
{
    // Never destroyed: it holds no state and may be asked during shut-down.
    static TOLEDBSQLInfo* const instance = new TOLEDBSQLInfo;
    return *instance;
}
