// The SQL Server generator: SQL Server's forms of the statements the
// dataset updater runs. Each override replaces one step of the framework's
// generator and keeps its builders and parameter records; parameters it adds
// itself (the identity and DML-refresh outputs) keep their direction as
// written, which the updater learns from FUseParamType.
#include "sqlserver/MSServices.h"

#include "sqlserver/MSParser.h"

#include "rtl/StrUtils.h"

#include <cassert>
#include <set>

namespace {

// Moves the parameter records written into From to To, whose text From's
// was appended to at Offset.
void RebaseParamRecords(TDAParamsInfo* ParamsInfo, WideStringBuilder* From, WideStringBuilder* To, Integer Offset)
{
    if (ParamsInfo == nullptr)
        return;
    for (Integer i = 0; i < ParamsInfo->GetCount(); ++i) {
        TDAParamInfo* P = ParamsInfo->GetItem(i);
        if (P->SB != From)
            continue;
        P->SB = To;
        P->StartPosition += Offset;
        P->EndPosition += Offset;
    }
}

}  // namespace

TCustomMSSQLGenerator::TCustomMSSQLGenerator(const TSQLGeneratorServiceClass& ServiceClass)
    : TDASQLGenerator(ServiceClass)
{
}

// ---- Facts

TOLEDBRecordSet* TCustomMSSQLGenerator::OLEDBRecordSet() const { return dynamic_cast<TOLEDBRecordSet*>(FIRecordSet); }

TMSCursorType TCustomMSSQLGenerator::CursorType() const
{
    if (FIRecordSet == nullptr)
        return ctDefaultResultSet;
    Variant V;
    if (!FIRecordSet->GetProp(propCursorType, V) || V.IsEmpty() || V.IsNull())
        return ctDefaultResultSet;
    return static_cast<TMSCursorType>(V.AsInteger());
}

bool TCustomMSSQLGenerator::IsExtendedCursor() const
{
    const TMSCursorType T = CursorType();
    return T == ctDefaultResultSet || T == ctBaseTable;
}

TOLEDBFieldDesc* TCustomMSSQLGenerator::TimestampField() const
{
    TOLEDBRecordSet* R = OLEDBRecordSet();
    return R != nullptr ? R->GetTimestampField() : nullptr;
}

Integer TCustomMSSQLGenerator::ServerPrimaryVer() const
{
    if (TOLEDBRecordSet* R = OLEDBRecordSet())
        return R->GetDBMSPrimaryVer();
    auto* C = dynamic_cast<TOLEDBConnection*>(GetConnection());
    return C != nullptr ? C->GetDBMSPrimaryVer() : 0;
}

bool TCustomMSSQLGenerator::IsCompactServer() const { return IsCompactVersion(ServerPrimaryVer()); }

bool TCustomMSSQLGenerator::IsCompactProvider() const
{
    if (TOLEDBRecordSet* R = OLEDBRecordSet())
        return IsCompactVersion(R->GetProviderPrimaryVer()) || R->GetProvider() == prCompact;
    auto* C = dynamic_cast<TOLEDBConnection*>(GetConnection());
    return C != nullptr && (IsCompactVersion(C->GetProviderPrimaryVer()) || C->GetProvider() == prCompact);
}

String TCustomMSSQLGenerator::CurrentDatabase() const
{
    if (TOLEDBRecordSet* R = OLEDBRecordSet())
        return R->GetDatabase();
    auto* C = dynamic_cast<TOLEDBConnection*>(GetConnection());
    return C != nullptr ? C->GetDatabase() : String();
}

String TCustomMSSQLGenerator::IdentityFunction() const
{
    // SCOPE_IDENTITY() came with SQL Server 2000; @@Identity also sees rows
    // inserted by triggers.
    return ServerPrimaryVer() > 7 ? u"SCOPE_IDENTITY()" : u"@@Identity";
}

String TCustomMSSQLGenerator::BaseTableFullName(TOLEDBFieldDesc* FieldDesc) const
{
    String Catalog = FieldDesc->FBaseCatalogName;
    if (!Catalog.empty() && SameText(Catalog, CurrentDatabase()))
        Catalog.clear();
    String Name;
    if (!Catalog.empty())
        Name = QuoteName(Catalog) + u".";
    if (!FieldDesc->FBaseSchemaName.empty())
        Name += QuoteName(FieldDesc->FBaseSchemaName) + u".";
    else if (!Catalog.empty())
        Name += u".";
    return Name + QuoteName(FieldDesc->FBaseTableName);
}

// ---- Parameters

void TCustomMSSQLGenerator::Clear()
{
    TDASQLGenerator::Clear();
    FUseParamType = false;
}

void TCustomMSSQLGenerator::AddOutParamRef(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB,
                                           TCRFieldDesc* FieldDesc, _TStatementType StatementType)
{
    AddParamRef(ParamsInfo, SB, FieldDesc, StatementType, pdInputOutput, -1, false, true);
    FUseParamType = true;
}

bool TCustomMSSQLGenerator::AddDMLRefreshList(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB,
                                              const TKeyAndDataFields& Fields, _TStatementType StatementType,
                                              bool Leading)
{
    bool Wrote = false;
    for (TCRFieldDesc* F : Fields.DataFieldDescs) {
        if (F->GetReadOnly() || F->GetIsBlob())
            continue;
        if (!Wrote)
            SB->Append(Leading ? u"\r\nSELECT " : u"SELECT ");
        else
            SB->Append(u", ");
        AddOutParamRef(ParamsInfo, SB, F, StatementType);
        SB->Append(u" = " + GetFieldNameForSQL(F));
        Wrote = true;
    }
    return Wrote;
}

// ---- Conditions

void TCustomMSSQLGenerator::AddFieldToCondition(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB,
                                                TCRFieldDesc* FieldDesc, _TStatementType StatementType,
                                                Integer Index)
{
    // The row just inserted is found by the identity the server gave it.
    if (StatementType == _stInsert && FIRecordSet != nullptr && FieldDesc == FIRecordSet->GetIdentityField()) {
        if (SB->GetLength() > 0)
            SB->Append(u" AND ");
        SB->Append(GetFieldNameForSQL(FieldDesc) + u" = " + IdentityFunction());
        return;
    }
    TDASQLGenerator::AddFieldToCondition(ParamsInfo, SB, FieldDesc, StatementType, Index);
}

void TCustomMSSQLGenerator::GenerateConditions(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB,
                                               _TStatementType StatementType,
                                               const TKeyAndDataFields& KeyAndDataFields, Integer Index)
{
    SB->SetLength(0);
    if (StatementType == _stRefreshQuick) {
        TOLEDBFieldDesc* TS = TimestampField();
        if (TS == nullptr)
            FService->RaiseError(u"Timestamp field required");
        const auto* Table = dynamic_cast<TOLEDBTableInfo*>(FTableInfo);
        const Int64 Max = Table != nullptr ? Table->FMaxTimestamp : 0;
        SB->Append(GetFieldNameForSQL(TS, true) + u" > 0x" + IntToHex(Max, 16));
        return;
    }
    if ((StatementType == _stInsert || StatementType == _stUpdate) && FDMLRefresh && IsExtendedCursor() &&
        FCheckRowVersion) {
        TOLEDBFieldDesc* TS = TimestampField();
        if (TS != nullptr && !IsFieldValueNull(TS, false)) {
            AddFieldToCondition(ParamsInfo, SB, TS, StatementType, Index);
            return;
        }
        // No row version to compare: the whole row is the condition. The
        // key fields go first and are not repeated among the data fields.
        std::set<TCRFieldDesc*> Used;
        for (TCRFieldDesc* F : KeyAndDataFields.KeyFieldDescs) {
            AddFieldToCondition(ParamsInfo, SB, F, StatementType, Index);
            Used.insert(F);
        }
        for (TCRFieldDesc* F : KeyAndDataFields.DataFieldDescs)
            if (!F->GetIsBlob() && Used.count(F) == 0)
                AddFieldToCondition(ParamsInfo, SB, F, StatementType, Index);
        if (KeyAndDataFields.DataFieldDescs.empty())
            FService->RaiseError(u"Key fields not found");
        return;
    }
    TDASQLGenerator::GenerateConditions(ParamsInfo, SB, StatementType, KeyAndDataFields, Index);
}

// ---- Statements

void TCustomMSSQLGenerator::GenerateInsertSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields,
                                              bool ModifiedFieldsOnly, Integer Index)
{
    TDASQLGenerator::GenerateInsertSQL(ParamsInfo, KeyAndDataFields, ModifiedFieldsOnly, Index);
    if (FFldSB->GetLength() == 0) {
        if (IsCompactProvider()) {
            // Compact knows no DEFAULT VALUES: every writable column gets
            // its default by name.
            for (TCRFieldDesc* F : KeyAndDataFields.DataFieldDescs) {
                if (F->GetReadOnly())
                    continue;
                if (FFldSB->GetLength() > 0) {
                    FFldSB->Append(u", ");
                    FFldParamSB->Append(u", ");
                }
                FFldSB->Append(GetFieldNameForSQL(F));
                FFldParamSB->Append(u"DEFAULT");
            }
        }
        else {
            for (WideStringBuilder* SB : {FHeaderSB.get(), FFldSB.get(), FMiddleSB.get(), FFldParamSB.get(),
                                          FCondSB.get(), FFooterSB.get()})
                SB->SetLength(0);
            FHeaderSB->Append(u"INSERT INTO " + TableNameForSQL() + u" DEFAULT VALUES");
        }
    }
    if (!IsExtendedCursor())
        return;

    TCRFieldDesc* Identity = FIRecordSet != nullptr ? FIRecordSet->GetIdentityField() : nullptr;
    if (FQueryIdentity && !IsCompactServer() && Identity != nullptr) {
        FFooterSB->Append(u"\r\nSET ");
        AddOutParamRef(ParamsInfo, FFooterSB.get(), Identity, _stInsert);
        FFooterSB->Append(u" = " + IdentityFunction());
    }

    if (FDMLRefresh && AddDMLRefreshList(ParamsInfo, FFooterSB.get(), KeyAndDataFields, _stInsert, true)) {
        FFooterSB->Append(u" FROM " + TableNameForSQL() + u"\r\nWHERE\r\n  ");
        GenerateConditions(ParamsInfo, FCondSB.get(), _stInsert, KeyAndDataFields, -1);
        // The condition ends the batch: it moves behind the footer.
        RebaseParamRecords(ParamsInfo, FCondSB.get(), FFooterSB.get(), FFooterSB->GetLength());
        FFooterSB->Append(FCondSB.get());
        FCondSB->SetLength(0);
    }
}

void TCustomMSSQLGenerator::GenerateUpdateSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields,
                                              bool ModifiedFieldsOnly, Integer Index)
{
    TDASQLGenerator::GenerateUpdateSQL(ParamsInfo, KeyAndDataFields, ModifiedFieldsOnly, Index);
    if (!IsExtendedCursor() || FFldSB->GetLength() == 0 || !FDMLRefresh)
        return;
    FFooterSB->Append(u"\r\n");
    if (!AddDMLRefreshList(ParamsInfo, FFooterSB.get(), KeyAndDataFields, _stUpdate, false))
        return;
    FFooterSB->Append(u" FROM " + TableNameForSQL() + u"\r\nWHERE\r\n  ");
    // A builder of its own keeps the UPDATE's condition as it is.
    WideStringBuilder Cond(100);
    GenerateConditions(ParamsInfo, &Cond, _stUpdate, KeyAndDataFields, Index);
    RebaseParamRecords(ParamsInfo, &Cond, FFooterSB.get(), FFooterSB->GetLength());
    FFooterSB->Append(&Cond);
}

void TCustomMSSQLGenerator::GenerateLockSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields,
                                            Integer Index)
{
    // The hints hold the lock to the end of the transaction; the row comes
    // back so that the updater can check or refresh the record with it.
    static const Char* const Hints[2][2] = {
        {u"WITH (UPDLOCK, ROWLOCK, HOLDLOCK)", u"WITH (UPDLOCK, TABLOCK, HOLDLOCK)"},
        {u"WITH (ROWLOCK, XLOCK)", u"WITH (TABLOCKX, HOLDLOCK)"},
    };
    FHeaderSB->Append(u"SELECT * FROM " + FTableInfo->GetTableName() + u"\r\n");
    FMiddleSB->Append(String(Hints[FLockType == iltExclusive][FLockObject == iloTable]) + u"\r\nWHERE\r\n  ");
    if (FLockObject == iloRow)
        GenerateConditions(ParamsInfo, FCondSB.get(), _stLock, KeyAndDataFields, Index);
    else
        FCondSB->Append(u"1 = 0");
}

void TCustomMSSQLGenerator::GenerateRefreshSQLSelectPart(const TKeyAndDataFields& KeyAndDataFields)
{
    TDASQLGenerator::GenerateRefreshSQLSelectPart(KeyAndDataFields);
    TOLEDBFieldDesc* TS = TimestampField();
    if (TS == nullptr)
        return;
    // The row version comes back with every refresh.
    if (FFldSB->GetLength() > 0)
        FFldSB->Append(u", ");
    FFldSB->Append(GetFieldNameForSQL(TS));
    if (!FDesignMode)
        FFldSB->Append(u" AS " + IndexedSuffix(IntToStr(FIRecordSet->GetFields().IndexOf(TS))));
}

void TCustomMSSQLGenerator::GenerateRefreshSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields)
{
    Variant StoredProc, Full;
    if (FICommand != nullptr)
        FICommand->GetProp(propStoredProcCall, StoredProc);
    if (FIRecordSet != nullptr)
        FIRecordSet->GetProp(propFullRefresh, Full);
    const bool IsProc = !StoredProc.IsEmpty() && !StoredProc.IsNull() && StoredProc.AsBoolean();
    if (!IsProc || Full.IsEmpty() || Full.IsNull() || !Full.AsBoolean()) {
        TDASQLGenerator::GenerateRefreshSQL(ParamsInfo, KeyAndDataFields);
        return;
    }
    // A procedure's result cannot be re-run for one row: the row is read
    // from the base tables of its columns.
    FHeaderSB->Append(u"SELECT ");
    std::vector<String> Tables;
    TFieldDescs& Fields = FIRecordSet->GetFields();
    for (Integer i = 0; i < Fields.GetCount(); ++i) {
        auto* F = dynamic_cast<TOLEDBFieldDesc*>(Fields[i]);
        if (F == nullptr || F->GetFieldDescKind() != fdkData || F->FBaseTableName.empty())
            continue;
        const String Table = BaseTableFullName(F);
        FHeaderSB->Append(Table + u"." + F->ActualNameQuoted(GetSQLInfo(), GetQuoteNames()));
        if (!FDesignMode) {
            FHeaderSB->Append(u" AS _" + IntToStr(i));
            if (F->GetDecryptor())
                FRefreshSQLFields += u";_" + IntToStr(i);
        }
        FHeaderSB->Append(u", ");
        bool Known = false;
        for (const String& T : Tables)
            Known = Known || SameText(T, Table);
        if (!Known)
            Tables.push_back(Table);
    }
    FHeaderSB->SetLength(FHeaderSB->GetLength() - 2);
    FHeaderSB->Append(u" FROM ");
    for (const String& T : Tables)
        FHeaderSB->Append(T + u", ");
    FHeaderSB->SetLength(FHeaderSB->GetLength() - 2);
    GenerateConditions(ParamsInfo, FCondSB.get(), _stRefresh, KeyAndDataFields, -1);
    if (FCondSB->GetLength() > 0)
        FMiddleSB->Append(u" WHERE ");
}

// ---- Other statements

String TCustomMSSQLGenerator::GenerateRecCountSQL(bool UseBaseSQL)
{
    FCountIsParam = false;
    const String SQL = SetOrderBy(UseBaseSQL ? FService->BaseSQL() : FService->FinalSQL(), String());
    TSQLParserClass PC = GetParserClass();
    std::unique_ptr<TSQLParser> Parser = PC ? PC(SQL) : std::make_unique<TMSParser>(SQL);
    Parser->SetOmitBlank(false);
    Parser->SetOmitComment(true);

    // Positions are 0-based offsets into SQL.
    Int64 SelectStart = -1, SelectEnd = -1, FromStart = -1, End = static_cast<Int64>(SQL.size());
    bool Derived = false;  // ALL, DISTINCT, TOP, UNION or GROUP: count a derived table
    bool First = true, StartsWithWith = false;
    Integer Depth = 0;
    String Lexem;
    for (Integer Code = Parser->GetNext(Lexem); Code != lcEnd; Code = Parser->GetNext(Lexem)) {
        if (Code == lcBlank)
            continue;
        if (First) {
            StartsWithWith = SameText(Lexem, u"WITH");
            First = false;
        }
        if (Lexem == u"(") {
            ++Depth;
            continue;
        }
        if (Lexem == u")") {
            --Depth;
            continue;
        }
        const bool Top = Depth == 0;
        if (SelectEnd < 0) {
            if (SameText(Lexem, u"SELECT")) {
                SelectEnd = Parser->CurrPos();
                SelectStart = SelectEnd - static_cast<Int64>(Lexem.size());
            }
            continue;
        }
        if (FromStart < 0) {
            if (!Top)
                continue;
            if (SameText(Lexem, u"SELECT")) {
                // A query before this one (a common table expression).
                SelectEnd = Parser->CurrPos();
                SelectStart = SelectEnd - static_cast<Int64>(Lexem.size());
                Derived = false;
            }
            else if (SameText(Lexem, u"ALL") || SameText(Lexem, u"DISTINCT") || SameText(Lexem, u"TOP"))
                Derived = true;
            else if (SameText(Lexem, u"FROM"))
                FromStart = Parser->CurrPos() - static_cast<Int64>(Lexem.size());
            continue;
        }
        if (!Top)
            continue;
        if (Lexem == u";") {
            End = Parser->CurrPos() - 1;
            break;
        }
        if (SameText(Lexem, u"UNION") || SameText(Lexem, u"GROUP"))
            Derived = true;
    }

    auto Part = [&SQL](Int64 From, Int64 To) {
        return SQL.substr(static_cast<std::size_t>(From), static_cast<std::size_t>(To - From));
    };
    String Result;
    if (SelectEnd < 0)
        Result = SQL;
    else if (Derived)
        Result = Part(0, SelectEnd) + u" COUNT(*) AS FCOUNT FROM (SELECT " + Part(SelectEnd, End) + u") q";
    else if (FromStart < 0)
        Result = Part(0, SelectEnd) + u" COUNT(*) AS FCOUNT FROM (SELECT " + Part(SelectEnd, End) + u" f) q";
    else if (IsCompactProvider() || StartsWithWith)
        Result = Part(0, SelectEnd) + u" COUNT(*) AS FCOUNT " + SQL.substr(static_cast<std::size_t>(FromStart));
    else {
        // One round trip without a derived table: the count comes back in
        // an output parameter.
        Result = Part(0, SelectStart) + u"SET :PCOUNT = (SELECT COUNT(*) " +
                 SQL.substr(static_cast<std::size_t>(FromStart)) + u")";
        FCountIsParam = true;
    }
    Clear();
    FHeaderSB->Append(Result);
    return Result;
}

String TCustomMSSQLGenerator::GenerateEmptyTableSQL(const String& TableName)
{
    return u"TRUNCATE TABLE " + TableName;
}

String TCustomMSSQLGenerator::GenerateSelectFilestreamContextSQL(const String& FieldName, TDAParamsInfo* ParamsInfo)
{
    assert(FIRecordSet != nullptr);
    TKeyAndDataFields Fields;
    FIRecordSet->GetKeyAndDataFields(Fields, false);
    TCRTableInfo* Table = FIRecordSet->GetUpdatingTableInfo();
    if (Table == nullptr || Table->GetTableName().empty())
        FService->RaiseError(u"TableInfo name must be provided");
    if (FieldName.empty())
        FService->RaiseError(u"Field name must be defined");
    Clear();
    if (ParamsInfo != nullptr)
        ParamsInfo->Clear();
    FTableInfo = Table;
    FHeaderSB->Append(u"SELECT " + GetSQLInfo()->NormalizeName(FieldName, GetQuoteNames()) +
                      u".PathName(), GET_FILESTREAM_TRANSACTION_CONTEXT()\r\n");
    FMiddleSB->Append(u"FROM " + TableNameForSQL() + u"\r\nWHERE ");
    GenerateConditions(ParamsInfo, FCondSB.get(), _stCustom, Fields, -1);
    return AssembleSQL();
}
