// SQL dialect information of the provider-independent access layer: which
// characters quote identifiers, how names fold, need quotes, normalise and
// split, and which tables and columns a SELECT names. A connection makes one
// of its command's class; a provider derives its own dialect and overrides
// the virtual answers. Callers with no command at hand use DefaultSQLInfo().
//
// The table list of a statement (TCRTablesInfo) keeps two sorted indexes,
// by name and by alias, so that the record set can find the table of a
// column quickly; the select list parses into TColumnsInfo.
#pragma once

#include "store/CRParser.h"
#include "store/MemUtils.h"

#include "rtl/Lists.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

#include <memory>
#include <vector>

enum TIdentCase { icUpper, icLower, icMixed, icMixedCaseSensitive };

struct TSQLObjectInfo {
    String Name;
    String Schema;
    String Catalog;
    String DBLink;
};

class TCRTablesInfo;

// One table of a statement's FROM clause.
class TCRTableInfo : public TObject {
public:
    explicit TCRTableInfo(TCRTablesInfo* Owner) : FOwner(Owner) {}
    String ClassName() const override { return u"TCRTableInfo"; }

    const String& GetTableName() const { return FTableName; }
    // Both setters make the owner rebuild the matching index.
    void SetTableName(const String& Value);
    const String& GetTableAlias() const { return FTableAlias; }
    void SetTableAlias(const String& Value);
    virtual String GetTableNameFull() const { return FTableName; }
    virtual void SetTableNameFull(const String&) {}
    bool GetIsView() const { return FIsView; }
    void SetIsView(bool Value) { FIsView = Value; }
    Integer GetIndex() const { return FIndex; }
    TCRTablesInfo* GetOwner() const { return FOwner; }

private:
    friend class TCRTablesInfo;

    TCRTablesInfo* FOwner;
    Integer FIndex = -1;
    String FTableName;
    String FTableAlias;
    bool FIsView = false;
};

// The class of the entries a table list makes: a provider keeps more per
// table than the base does.
using TTableInfoClass = std::unique_ptr<TCRTableInfo> (*)(TCRTablesInfo* Owner);

template <class T>
TTableInfoClass TableInfoClassOf()
{
    return [](TCRTablesInfo* Owner) -> std::unique_ptr<TCRTableInfo> { return std::make_unique<T>(Owner); };
}

// The tables of a statement, in the order met, with a name and an alias
// index. Entries are owned by the list.
class TCRTablesInfo : public TObject {
public:
    explicit TCRTablesInfo(TTableInfoClass TableInfoClass = nullptr);
    ~TCRTablesInfo() override;
    String ClassName() const override { return u"TCRTablesInfo"; }

    TCRTableInfo* Add();
    void Clear();
    Integer GetCount() const { return static_cast<Integer>(FList.size()); }
    // EListError "List index out of bounds (%d)" outside 0..Count-1.
    TCRTableInfo* GetItem(Integer Index) const;
    // Replaces (and frees) the entry at Index; an index out of range is
    // ignored and Value is freed.
    void SetItem(Integer Index, std::unique_ptr<TCRTableInfo> Value);

    virtual void BeginUpdate();
    virtual void EndUpdate();

    Integer IndexOf(const TCRTableInfo* TableInfo) const;
    Integer IndexByName(const String& Name) const;
    Integer IndexByAlias(const String& Alias) const;
    TCRTableInfo* FindByName(const String& Name) const;
    TCRTableInfo* FindByNameAndAlias(const String& Name, const String& Alias) const;

    TTableInfoClass GetTableInfoClass() const { return FTableInfoClass; }
    bool GetCaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool Value);

private:
    friend class TCRTableInfo;

    bool SameName(const String& A, const String& B) const;
    void InternalUpdateNames();
    void InternalUpdateAliases();
    Integer IndexByKey(const TStringList& Index, const String& Key, bool ByAlias) const;

    bool FCaseSensitive = false;
    std::vector<std::unique_ptr<TCRTableInfo>> FList;
    Integer FUpdateCount = 0;
    TTableInfoClass FTableInfoClass;
    TStringList FTableNameList;
    TStringList FTableAliasList;
};

// One item of a select list. A plain column has Name (and Table, the
// prefix before it); anything else has its text in Expr.
class TColumnInfo : public TObject {
public:
    String ClassName() const override { return u"TColumnInfo"; }

    String Name;
    String Table;
    Integer TableIndex = -1;
    String Expr;
    String Alias;
    bool Used = false;
    bool Described = false;
    bool Required = false;
};

class TColumnsInfo : public TDAObjectList {
public:
    String ClassName() const override { return u"TColumnsInfo"; }
    TColumnInfo* GetItem(Integer Index) const { return static_cast<TColumnInfo*>(TDAObjectList::GetItem(Index)); }
};

class TSQLInfo : public TObject {
public:
    // A nil parser class means the plain SQL lexer.
    explicit TSQLInfo(TSQLParserClass ParserClass);
    String ClassName() const override { return u"TSQLInfo"; }

    TSQLParserClass GetParserClass() const { return FParserClass; }

    virtual Char LeftQuote() const { return u'"'; }
    virtual Char RightQuote() const { return u'"'; }
    virtual TIdentCase IdentCase() const { return icMixed; }
    virtual bool ParamQuoteAllowed() const { return true; }
    virtual Char ProcedureOverloadSeparator() const { return u':'; }

    virtual String Quote(const String& Value, Char LeftQ, Char RightQ) const;
    String Quote(const String& Value) const { return Quote(Value, LeftQuote(), RightQuote()); }
    String QuoteIfNeed(const String& Value) const;
    virtual String UnQuote(const String& Value) const;
    virtual bool IsQuoted(const String& Value) const;
    virtual bool QuotesNeeded(const String& Value) const;
    // A string literal: the value in apostrophes, inner apostrophes doubled.
    static String ToStringConst(const String& Value);

    virtual String NormalizeName(const String& Value, bool QuoteNames = false, bool UnQuoteNames = false) const;
    virtual String NormalizeName(const String& Value, Char LeftQ, Char RightQ, bool QuoteNames,
                                 bool UnQuoteNames) const;
    virtual void SplitObjectName(const String& Name, TSQLObjectInfo& Info) const;

    virtual void ParseTablesInfo(const String& SQL, TCRTablesInfo* TablesInfo) const;
    virtual void ParseColumnsInfo(const String& SQL, TColumnsInfo* ColumnsInfo) const;

    virtual String NamesFromList(const TStrings* List) const;
    virtual void NamesToList(const String& Value, TStrings* List) const;

protected:
    // Hooks of a dialect's grammar; Code and St hold the current lexem and
    // are left on the first lexem the hook did not take.
    virtual void ReadColumnNameTail(TSQLParser& Parser, Integer& Code, String& St) const;
    virtual void ReadTableNameTail(TSQLParser& Parser, Integer& Code, String& Name, String& St) const;
    virtual bool LeadCharNeedsQuotes(Char Ch, TIdentCase Case) const;
    virtual bool InnerCharNeedsQuotes(Char Ch, TIdentCase Case) const;
    virtual bool AllowAsBeforeAlias() const { return true; }
    virtual bool SkipTablePrefixKeyword() const { return false; }

    std::unique_ptr<TSQLParser> NewParser(const String& SQL) const;

private:
    TSQLParserClass FParserClass;
};

// The class a command names for its dialect.
using TSQLInfoClass = std::unique_ptr<TSQLInfo> (*)(TSQLParserClass ParserClass);

template <class T>
TSQLInfoClass SQLInfoClassOf()
{
    return [](TSQLParserClass ParserClass) -> std::unique_ptr<TSQLInfo> { return std::make_unique<T>(ParserClass); };
}

// The process-wide dialect of the base class with the plain SQL lexer, for
// callers that have no command. It holds no state, so threads may share it.
TSQLInfo& DefaultSQLInfo();
