// The provider-independent SQL generator. Statements are written into six
// builders (header, fields, middle, field parameters, condition, footer)
// and joined in that order; parameter records keep their positions within
// their builder so that a descendant may rewrite one part without
// invalidating the records of another (GetParamOffset maps them into the
// joined text).
#include "framework/DASQLGenerator.h"

#include "framework/DBAccess.h"
#include "store/CRParser.h"

#include "rtl/StrUtils.h"

#include <cassert>

void TSQLGeneratorService::RaiseError(const String& Message)
{
    throw Exception(Message);
}

TDASQLGenerator::TDASQLGenerator(const TSQLGeneratorServiceClass& ServiceClass)
    : FService(ServiceClass()),
      FHeaderSB(std::make_unique<WideStringBuilder>(100)),
      FFldSB(std::make_unique<WideStringBuilder>(100)),
      FMiddleSB(std::make_unique<WideStringBuilder>(100)),
      FFldParamSB(std::make_unique<WideStringBuilder>(100)),
      FCondSB(std::make_unique<WideStringBuilder>(100)),
      FFooterSB(std::make_unique<WideStringBuilder>(100))
{
    assert(FService);
}

TDASQLGenerator::~TDASQLGenerator() = default;

void TDASQLGenerator::SetIRecordSet(TCRRecordSet* Value)
{
    FIRecordSet = Value;
    if (Value)
        FICommand = Value->GetCommand();
}

// ---- Context

TCRConnection* TDASQLGenerator::GetConnection() const
{
    return FICommand ? FICommand->GetConnection() : nullptr;
}

TSQLInfo* TDASQLGenerator::GetSQLInfo() const
{
    return FICommand ? FICommand->GetSQLInfo() : &DefaultSQLInfo();
}

TSQLParserClass TDASQLGenerator::GetParserClass() const
{
    return FICommand ? FICommand->GetParserClass() : nullptr;
}

bool TDASQLGenerator::GetQuoteNames() const
{
    return FICommand && FICommand->GetQuoteNames();
}

String TDASQLGenerator::QuoteName(const String& Name) const
{
    TSQLInfo* info = GetSQLInfo();
    if (GetQuoteNames() || info->QuotesNeeded(Name))
        return info->Quote(Name);
    return Name;
}

bool TDASQLGenerator::IsFullRefresh() const
{
    if (!FIRecordSet)
        return false;
    Variant full, ro;
    FIRecordSet->GetProp(propFullRefresh, full);
    return full.AsBoolean() || FIRecordSet->GetReadOnly();
}

bool TDASQLGenerator::IsCachedUpdates() const
{
    return FIRecordSet && FIRecordSet->GetCachedUpdates();
}

bool TDASQLGenerator::IsInCacheProcessing() const
{
    return FIRecordSet && FIRecordSet->GetInCacheProcessing();
}

String TDASQLGenerator::GetFieldNameForSQL(TCRFieldDesc* FieldDesc, bool UseTablePrefix)
{
    String name = FieldDesc->ActualNameQuoted(GetSQLInfo(), GetQuoteNames());
    if (UseTablePrefix && FIRecordSet && FIRecordSet->GetTablesInfo()->GetCount() != 1 &&
        FieldDesc->GetTableInfo()) {
        TCRTableInfo* t = FieldDesc->GetTableInfo();
        const String& alias = t->GetTableAlias();
        String prefix = alias.empty() ? GetSQLInfo()->NormalizeName(t->GetTableName(), GetQuoteNames())
                                      : GetSQLInfo()->NormalizeName(alias, GetQuoteNames());
        name = prefix + u"." + name;
    }
    return name;
}

String TDASQLGenerator::TableNameForSQL() const
{
    assert(FTableInfo);
    return GetSQLInfo()->NormalizeName(FTableInfo->GetTableNameFull(), GetQuoteNames());
}

void TDASQLGenerator::Clear()
{
    for (WideStringBuilder* sb : {FHeaderSB.get(), FFldSB.get(), FMiddleSB.get(), FFldParamSB.get(), FCondSB.get(),
                                  FFooterSB.get()})
        sb->SetLength(0);
    FRefreshSQLFields.clear();
    FOldRecBuf = nullptr;
    FNewRecBuf = nullptr;
}

String TDASQLGenerator::AssembleSQL() const
{
    return FHeaderSB->ToString() + FFldSB->ToString() + FMiddleSB->ToString() + FFldParamSB->ToString() +
           FCondSB->ToString() + FFooterSB->ToString();
}

Integer TDASQLGenerator::GetParamOffset(const TDAParamInfo* ParamInfo) const
{
    const WideStringBuilder* sb = ParamInfo->SB;
    Integer offset = 0;
    if (sb == FHeaderSB.get())
        return 0;
    offset += FHeaderSB->GetLength();
    if (sb == FFldSB.get())
        return offset;
    offset += FFldSB->GetLength() + FMiddleSB->GetLength();
    if (sb == FFldParamSB.get())
        return offset;
    offset += FFldParamSB->GetLength();
    if (sb == FCondSB.get())
        return offset;
    offset += FCondSB->GetLength();
    if (sb == FFooterSB.get())
        return offset;
    return 0;
}

Integer TDASQLGenerator::DecodeFieldIndex(const String& FieldName)
{
    if (FieldName.size() < 2 || FieldName[0] != u'_')
        return -1;
    Integer n;
    if (!TryStrToInt(StringView(FieldName).substr(1), n))
        return -1;
    return n;
}

// ---- Values

bool TDASQLGenerator::FieldIsNull(TCRFieldDesc* Field, bool Old)
{
    void* buf = Old ? (FOldRecBuf ? FOldRecBuf : (FOldRecBuf = FService->GetOldRecBuf()))
                    : (FNewRecBuf ? FNewRecBuf : (FNewRecBuf = FService->GetNewRecBuf()));
    assert(FIRecordSet && buf);
    return FIRecordSet->GetNull(Field, buf);
}

bool TDASQLGenerator::IsFieldValueNull(TCRFieldDesc* Field, bool Old)
{
    return FieldIsNull(Field, Old);
}

bool TDASQLGenerator::FieldModified(TCRFieldDesc* Field)
{
    if (Field->GetIsBlob())
        return FService->BlobFieldModified(Field);
    const bool oldNull = FieldIsNull(Field, true);
    const bool newNull = FieldIsNull(Field, false);
    if (oldNull != newNull)
        return true;
    if (oldNull)
        return false;
    return FIRecordSet->CompareFields(FOldRecBuf, FNewRecBuf, Field, TCompareOptions{coOrdinalCompare}) != 0;
}

bool TDASQLGenerator::IsFieldValueModified(TCRFieldDesc* Field)
{
    return FieldModified(Field);
}

// ---- Parameters

void TDASQLGenerator::AddParamRef(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB, TCRFieldDesc* FieldDesc,
                                  _TStatementType StatementType, TParamDirection ParamType, Integer Index, bool Old,
                                  bool AlwaysAdd)
{
    const String baseName = FieldDesc->GetName();
    String prefix = Old ? u"Old_" : u"";
    // A refresh binds its key next to the dataset's own parameters, which
    // may carry the same name.
    if (StatementType == _stRefresh && FService->ParamExists(baseName))
        Index = 1;
    if (Index >= 0)
        prefix = IndexedPrefix() + IntToStr(Index) + u"_" + prefix;
    String name;
    bool keptBase = true;
    if (static_cast<Int64>(prefix.size() + baseName.size()) > MaxParamNameLength()) {
        name = prefix + IntToStr(FieldDesc->GetFieldNo());
        keptBase = false;
    }
    else
        name = prefix + baseName;
    TSQLInfo* info = GetSQLInfo();
    if (info->ParamQuoteAllowed()) {
        if (GetQuoteNames())
            name = info->Quote(name);
        else if (keptBase && info->QuotesNeeded(baseName))
            name = info->Quote(name);
    }

    const Integer start = SB->GetLength() + 1;
    if (FSubstituteParamName)
        SB->Append(GetParamMarker(nullptr));
    else {
        SB->Append(u':');
        SB->Append(name);
    }
    if (ParamsInfo == nullptr)
        return;
    if (!AlwaysAdd) {
        for (Integer i = 0; i < ParamsInfo->GetCount(); ++i) {
            TDAParamInfo* p = ParamsInfo->GetItem(i);
            if (p->FieldDesc == FieldDesc && p->ParamName == name) {
                if (ParamType == pdInputOutput)
                    p->ParamType = pdInputOutput;
                return;
            }
        }
    }
    TDAParamInfo* p = ParamsInfo->Add();
    p->FieldDesc = FieldDesc;
    p->Old = Old;
    p->ParamName = name;
    p->ParamType = ParamType;
    p->SB = SB;
    p->StartPosition = start;
    p->EndPosition = SB->GetLength() + 1;
}

// ---- Statements

void TDASQLGenerator::AddFieldToInsertSQL(TDAParamsInfo* ParamsInfo, TCRFieldDesc* FieldDesc, Integer Index)
{
    if (FFldSB->GetLength() > 0) {
        FFldSB->Append(u", ");
        FFldParamSB->Append(u", ");
    }
    FFldSB->Append(GetFieldNameForSQL(FieldDesc));
    AddParamRef(ParamsInfo, FFldParamSB.get(), FieldDesc, _stInsert, pdInput, Index, false, true);
}

void TDASQLGenerator::GenerateInsertSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields,
                                        bool ModifiedFieldsOnly, Integer Index)
{
    for (TCRFieldDesc* f : KeyAndDataFields.DataFieldDescs)
        if (!ModifiedFieldsOnly || !IsFieldValueNull(f, false))
            AddFieldToInsertSQL(ParamsInfo, f, Index);
    FHeaderSB->Append(u"INSERT INTO " + TableNameForSQL() + u"\r\n  (");
    FMiddleSB->Append(u")\r\nVALUES\r\n  (");
    FFooterSB->Append(u")");
}

void TDASQLGenerator::AddFieldToUpdateSQL(TDAParamsInfo* ParamsInfo, TCRFieldDesc* FieldDesc, Integer Index)
{
    if (FFldSB->GetLength() > 0)
        FFldSB->Append(u", ");
    FFldSB->Append(GetFieldNameForSQL(FieldDesc) + u" = ");
    AddParamRef(ParamsInfo, FFldSB.get(), FieldDesc, _stUpdate, pdInput, Index, false, true);
}

void TDASQLGenerator::GenerateUpdateSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields,
                                        bool ModifiedFieldsOnly, Integer Index)
{
    for (TCRFieldDesc* f : KeyAndDataFields.DataFieldDescs)
        if (!ModifiedFieldsOnly || IsFieldValueModified(f))
            AddFieldToUpdateSQL(ParamsInfo, f, Index);
    if (FFldSB->GetLength() == 0)
        return;
    FHeaderSB->Append(u"UPDATE " + TableNameForSQL() + u"\r\nSET\r\n  ");
    FMiddleSB->Append(u"\r\nWHERE\r\n  ");
    GenerateConditions(ParamsInfo, FCondSB.get(), _stUpdate, KeyAndDataFields, Index);
}

void TDASQLGenerator::GenerateDeleteSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields,
                                        Integer Index)
{
    FHeaderSB->Append(u"DELETE FROM " + TableNameForSQL() + u"\r\nWHERE\r\n  ");
    GenerateConditions(ParamsInfo, FCondSB.get(), _stDelete, KeyAndDataFields, Index);
}

void TDASQLGenerator::AddFieldToCondition(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB,
                                          TCRFieldDesc* FieldDesc, _TStatementType StatementType, Integer Index)
{
    if (SB->GetLength() > 0)
        SB->Append(u" AND ");
    SB->Append(GetFieldNameForSQL(FieldDesc, StatementType == _stRefresh && IsFullRefresh()));
    // A refresh finds the row by what the record holds now; the others by
    // what the server held when the row was read.
    const bool nullByOld = StatementType != _stRefresh;
    if (FDesignMode || !IsFieldValueNull(FieldDesc, nullByOld)) {
        SB->Append(u" = ");
        const bool old =
            StatementType != _stRefresh || (IsCachedUpdates() && !IsInCacheProcessing());
        AddParamRef(ParamsInfo, SB, FieldDesc, StatementType, pdInput, Index, old, true);
    }
    else
        SB->Append(u" IS NULL");
}

void TDASQLGenerator::GenerateConditions(TDAParamsInfo* ParamsInfo, WideStringBuilder* SB,
                                         _TStatementType StatementType, const TKeyAndDataFields& KeyAndDataFields,
                                         Integer Index)
{
    if (!KeyAndDataFields.KeyFieldDescs.empty()) {
        for (TCRFieldDesc* f : KeyAndDataFields.KeyFieldDescs)
            AddFieldToCondition(ParamsInfo, SB, f, StatementType, Index);
        return;
    }
    if (FIRecordSet && FIRecordSet->GetIdentityField()) {
        AddFieldToCondition(ParamsInfo, SB, FIRecordSet->GetIdentityField(), StatementType, Index);
        return;
    }
    if (KeyAndDataFields.DataFieldDescs.empty())
        FService->RaiseError(u"Key fields not found");
    const Integer before = SB->GetLength();
    for (TCRFieldDesc* f : KeyAndDataFields.DataFieldDescs)
        if (!f->GetIsBlob())
            AddFieldToCondition(ParamsInfo, SB, f, StatementType, Index);
    if (SB->GetLength() == before)
        FService->RaiseError(u"Key fields not found");
}

void TDASQLGenerator::AddFieldToRefreshSQL(TCRFieldDesc* FieldDesc)
{
    if (FFldSB->GetLength() > 0)
        FFldSB->Append(u", ");
    FFldSB->Append(GetFieldNameForSQL(FieldDesc));
    if (!FDesignMode) {
        const Integer n = FIRecordSet ? FIRecordSet->GetFields().IndexOf(FieldDesc) : -1;
        const String alias = IndexedSuffix(IntToStr(n));
        FFldSB->Append(u" AS " + alias);
        if (FieldDesc->GetEncryptState() >= 0 || FieldDesc->GetDecryptor())
            FRefreshSQLFields += u";" + alias;
    }
}

void TDASQLGenerator::GenerateRefreshSQLSelectPart(const TKeyAndDataFields& KeyAndDataFields)
{
    const TFieldDescArray& fields =
        KeyAndDataFields.DataFieldDescs.empty() ? KeyAndDataFields.KeyFieldDescs : KeyAndDataFields.DataFieldDescs;
    for (TCRFieldDesc* f : fields)
        AddFieldToRefreshSQL(f);
}

void TDASQLGenerator::GenerateRefreshSQLFromPart()
{
    FMiddleSB->Append(u" FROM " + TableNameForSQL());
    if (!FTableInfo->GetTableAlias().empty())
        FMiddleSB->Append(u" " + GetSQLInfo()->NormalizeName(FTableInfo->GetTableAlias(), GetQuoteNames()));
    FMiddleSB->Append(u"\r\nWHERE\r\n  ");
}

void TDASQLGenerator::GenerateRefreshSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields)
{
    GenerateConditions(ParamsInfo, FCondSB.get(), _stRefresh, KeyAndDataFields, -1);
    if (!IsFullRefresh()) {
        FHeaderSB->Append(u"SELECT ");
        GenerateRefreshSQLSelectPart(KeyAndDataFields);
        GenerateRefreshSQLFromPart();
        return;
    }
    // The whole statement is the dataset's own query narrowed to the row, so
    // parameter positions are rebased into the header.
    const String base = FService->BaseSQL();
    if (FCondSB->GetLength() > 0) {
        const String cond = FCondSB->ToString();
        FCondSB->SetLength(0);
        FHeaderSB->Append(SQLAddWhere(base, u"\r\n  " + cond, GetParserClass(), MacroChar));
    }
    else
        FHeaderSB->Append(FService->FinalSQL());
}

void TDASQLGenerator::GenerateRefreshQuickSQL(TDAParamsInfo* ParamsInfo, const TKeyAndDataFields& KeyAndDataFields)
{
    GenerateConditions(ParamsInfo, FCondSB.get(), _stRefreshQuick, KeyAndDataFields, -1);
    const String cond = FCondSB->ToString();
    FCondSB->SetLength(0);
    FHeaderSB->Append(SQLAddWhere(FService->FinalSQL(), cond, GetParserClass(), MacroChar));
}

void TDASQLGenerator::GenerateSelectSQL(const TKeyAndDataFields& KeyAndDataFields)
{
    FHeaderSB->Append(u"SELECT ");
    for (TCRFieldDesc* f : KeyAndDataFields.KeyFieldDescs) {
        if (FFldSB->GetLength() > 0) {
            FFldSB->Append(u", ");
            FFooterSB->Append(u", ");
        }
        const String name = GetFieldNameForSQL(f, true);
        FFldSB->Append(name);
        FFooterSB->Append(name);
        if (!SameText(f->GetActualName(), f->GetName()))
            FFldSB->Append(u" AS " + QuoteName(f->GetName()));
    }
    const String sql = FService->FinalSQL();
    FMiddleSB->Append(u" FROM " + SQLGetFrom(sql, GetParserClass(), false, MacroChar));
    const String where = SQLGetWhere(sql, GetParserClass(), false, MacroChar);
    if (!where.empty())
        FMiddleSB->Append(u" WHERE " + where);
    FMiddleSB->Append(u" ORDER BY ");
}

// ---- Other statements

String TDASQLGenerator::GenerateRecCountSQL(bool UseBaseSQL)
{
    const String sql = UseBaseSQL ? FService->BaseSQL() : FService->FinalSQL();
    if (sql.empty())
        FService->RaiseError(u"No SQL statement provided");
    // Servers that insist on a name for every derived table (SQL Server,
    // PostgreSQL) reject the count without one.
    return u"SELECT COUNT(*) FROM (" + sql + u") _RecCount";
}

String TDASQLGenerator::GenerateTableSQL(const String& TableName, const String& OrderFields)
{
    String result = u"SELECT * FROM " + GetSQLInfo()->NormalizeName(TableName, GetQuoteNames()) + u"\r\n";
    const String order = Trim(OrderFields);
    if (!order.empty())
        result += u"ORDER BY " + order + u"\r\n";
    return result;
}

String TDASQLGenerator::GenerateSelectValues(const String& ValuesList)
{
    return u"SELECT " + ValuesList;
}

String TDASQLGenerator::GenerateEmptyTableSQL(const String& TableName)
{
    return u"DELETE FROM " + GetSQLInfo()->NormalizeName(TableName, GetQuoteNames());
}

String TDASQLGenerator::SetOrderBy(const String& SQL, const String& Fields)
{
    return SQLSetOrderBy(SQL, Fields, GetParserClass());
}

// ---- Dispatch

String TDASQLGenerator::GenerateSQLforUpdTable(TDAParamsInfo* ParamsInfo, TCRTableInfo* UpdatingTableInfo,
                                               _TStatementType StatementType, bool ModifiedFieldsOnly,
                                               Integer Index, const TKeyAndDataFields& KeyAndDataFields)
{
    if (UpdatingTableInfo == nullptr || UpdatingTableInfo->GetTableName().empty())
        FService->RaiseError(u"TableInfo name must be provided");
    Clear();
    if (ParamsInfo)
        ParamsInfo->Clear();
    FTableInfo = UpdatingTableInfo;
    switch (StatementType) {
    case _stInsert:
        GenerateInsertSQL(ParamsInfo, KeyAndDataFields, ModifiedFieldsOnly, Index);
        break;
    case _stUpdate:
        GenerateUpdateSQL(ParamsInfo, KeyAndDataFields, ModifiedFieldsOnly, Index);
        break;
    case _stDelete:
        GenerateDeleteSQL(ParamsInfo, KeyAndDataFields, Index);
        break;
    case _stLock:
        GenerateLockSQL(ParamsInfo, KeyAndDataFields, Index);
        break;
    case _stRefresh:
        GenerateRefreshSQL(ParamsInfo, KeyAndDataFields);
        break;
    case _stRefreshQuick:
        GenerateRefreshQuickSQL(ParamsInfo, KeyAndDataFields);
        break;
    case _stRefreshCheckDeleted:
        GenerateSelectSQL(KeyAndDataFields);
        break;
    case _stRecCount:
        return GenerateRecCountSQL(true);
    default:
        FService->RaiseError(u"Bad statement type");
    }
    return AssembleSQL();
}

String TDASQLGenerator::GenerateSQL(TDAParamsInfo* ParamsInfo, _TStatementType StatementType,
                                    bool ModifiedFieldsOnly, Integer Index)
{
    assert(FIRecordSet);
    TCRTableInfo* table = FIRecordSet->GetUpdatingTableInfo();
    if (table == nullptr)
        return String();
    const bool forceAll =
        StatementType == _stRefresh && IsFullRefresh() && FIRecordSet->GetTablesInfo()->GetCount() != 1;
    TKeyAndDataFields fields;
    FIRecordSet->GetKeyAndDataFields(fields, forceAll);
    return GenerateSQLforUpdTable(ParamsInfo, table, StatementType, ModifiedFieldsOnly, Index, fields);
}

// ---- Key-first fetching

String TDASQLGenerator::GenerateSmartFetchMetaInfoSQL()
{
    assert(FIRecordSet);
    return SQLAddWhere(FIRecordSet->GetOriginalSQL(), u"1=0", GetParserClass(), MacroChar);
}

String TDASQLGenerator::GenerateSmartFetchKeyOnlySQL(const TFieldDescArray& PrefetchedFields)
{
    assert(FIRecordSet);
    TFieldDescArray keys;
    FIRecordSet->GetKeyFieldDescs(keys);
    if (keys.empty())
        throw ESmartFetchError(u"Key fields not found");
    TFieldDescArray columns = keys;
    for (TCRFieldDesc* f : PrefetchedFields)
        if (std::find(keys.begin(), keys.end(), f) == keys.end())
            columns.push_back(f);
    String list;
    for (TCRFieldDesc* f : columns) {
        if (!list.empty())
            list += u", ";
        list += GetFieldNameForSQL(f, true);
        if (!SameText(f->GetActualName(), f->GetName()))
            list += u" AS " + QuoteName(f->GetName());
    }

    // The select list of the outermost SELECT is replaced: the first SELECT
    // at parenthesis depth 0 (a WITH part keeps its queries in parentheses)
    // and the first FROM after it.
    const String& sql = FIRecordSet->GetOriginalSQL();
    std::unique_ptr<TSQLParser> parser = GetParserClass() ? GetParserClass()(sql) : std::make_unique<TSQLParser>(sql);
    parser->SetOmitBlank(true);
    parser->SetOmitComment(true);
    Integer depth = 0;
    Int64 selectEnd = -1;
    Int64 fromStart = -1;
    String lexem;
    for (Integer code = parser->GetNext(lexem); code != lcEnd; code = parser->GetNext(lexem)) {
        if (lexem == u"(")
            ++depth;
        else if (lexem == u")")
            --depth;
        else if (depth == 0 && selectEnd < 0 && SameText(lexem, u"SELECT"))
            selectEnd = parser->CurrPos();
        else if (depth == 0 && selectEnd >= 0 && SameText(lexem, u"FROM")) {
            fromStart = parser->CurrPos() - static_cast<Int64>(lexem.size());
            break;
        }
    }
    if (selectEnd < 0 || fromStart < 0)
        return String();
    return sql.substr(0, static_cast<std::size_t>(selectEnd)) + u" " + list + u" " +
           sql.substr(static_cast<std::size_t>(fromStart));
}

void TDASQLGenerator::PrepareSmartFetchDataByKeySQL(const String& Sql, TSmartFetchInfo* SmartFetchInfo)
{
    String connector;
    Int64 endPos = -1;
    Int64 startPos = -1;
    SQLGetWherePositions(Sql, connector, GetParserClass(), endPos, startPos, MacroChar, true);
    if (endPos < 0)
        throw ESmartFetchError(u"Only SELECT statement is allowed");
    const bool hasWhere = connector.find(u") AND ") != String::npos;
    String before = Sql.substr(0, static_cast<std::size_t>(endPos));
    if (hasWhere)
        before.insert(static_cast<std::size_t>(startPos - 1), u"(");
    SmartFetchInfo->SqlBeforeWhere = before + (hasWhere ? u") AND " : u"\r\nWHERE ");
    SmartFetchInfo->SqlAfterWhere = Sql.substr(static_cast<std::size_t>(endPos));

    // Markers behind the condition travel with the tail; those inside an
    // existing condition move right for the inserted parenthesis.
    TDAParamsInfo* infos = SmartFetchInfo->GetParamsInfo();
    for (Integer i = 0; i < infos->GetCount(); ++i) {
        TDAParamInfo* p = infos->GetItem(i);
        if (p->StartPosition > endPos) {
            p->SB = FFooterSB.get();
            p->StartPosition -= static_cast<Integer>(endPos);
            p->EndPosition -= static_cast<Integer>(endPos);
        }
        else if (hasWhere && p->StartPosition >= startPos) {
            ++p->StartPosition;
            ++p->EndPosition;
        }
    }
}

String TDASQLGenerator::GenerateSmartFetchDataByKeySQL(TSmartFetchInfo* SmartFetchInfo, TDAParamsInfo* ParamsInfo,
                                                       PBlockHeader Block)
{
    assert(FIRecordSet && FICommand);
    Clear();
    ParamsInfo->Assign(SmartFetchInfo->GetParamsInfo());
    const TFieldDescArray& keys = SmartFetchInfo->KeyFieldDescs;
    const bool several = keys.size() > 1;
    TBlockManager* blocks = FIRecordSet->GetBlockMan();
    FCondSB->Append(u'(');
    Integer n = 0;
    for (Integer i = 0; i < Block->ItemCount; ++i) {
        PItemHeader item = blocks->GetItem(Block, i);
        if (item->Flag != ItemInUseFlag)
            continue;
        void* rec = TBlockManager::GetRecordPtr(item);
        if (n > 0)
            FCondSB->Append(u" OR ");
        if (several)
            FCondSB->Append(u'(');
        for (std::size_t k = 0; k < keys.size(); ++k) {
            TCRFieldDesc* f = keys[k];
            if (k > 0)
                FCondSB->Append(u" AND ");
            FCondSB->Append(u'(');
            FCondSB->Append(GetFieldNameForSQL(f, true));
            if (FIRecordSet->GetNull(f, rec))
                FCondSB->Append(u" IS NULL");
            else {
                FCondSB->Append(u'=');
                AddParamRef(ParamsInfo, FCondSB.get(), f, _stCustom, pdInput, n, false, true);
                TDAParamInfo* info = ParamsInfo->GetItem(ParamsInfo->GetCount() - 1);
                TParamDesc* desc = FICommand->AddParam();
                desc->SetName(info->ParamName);
                desc->SetParamType(pdInput);
                Word type = f->GetDataType();
                if (type == dtExtAStr)
                    type = dtAStr;
                else if (type == dtExtVarBytes)
                    type = dtVarBytes;
                else if (type == dtExtWStr)
                    type = dtWStr;
                desc->SetDataType(type);
                desc->SetSubDataType(f->GetSubDataType());
                desc->SetNational(f->GetIsNational());
                desc->SetSize(f->GetLength());
                Variant v;
                FIRecordSet->GetStoredValue(f, item, v);
                desc->SetValue(v);
                info->ParamRef = desc;
            }
            if (several)
                FCondSB->Append(u')');
        }
        FCondSB->Append(u')');
        ++n;
    }
    FCondSB->Append(u") ");
    FHeaderSB->Append(SmartFetchInfo->SqlBeforeWhere);
    FFooterSB->Append(SmartFetchInfo->SqlAfterWhere);
    for (Integer i = 0; i < ParamsInfo->GetCount(); ++i) {
        TDAParamInfo* p = ParamsInfo->GetItem(i);
        if (p->SB) {
            const Integer offset = GetParamOffset(p);
            p->StartPosition += offset;
            p->EndPosition += offset;
        }
    }
    // Both lists follow the text: the tail's markers go behind the keys.
    std::vector<TDAParamInfo*> tail;
    for (Integer i = 0; i < ParamsInfo->GetCount(); ++i)
        if (ParamsInfo->GetItem(i)->SB == FFooterSB.get())
            tail.push_back(ParamsInfo->GetItem(i));
    TParamDescs* params = FICommand->GetParams();
    for (TDAParamInfo* p : tail) {
        p->SetIndex(ParamsInfo->GetCount() - 1);
        const Integer at = p->ParamRef ? params->IndexOf(p->ParamRef) : -1;
        if (at >= 0)
            params->Move(at, params->GetCount() - 1);
    }
    return AssembleSQL();
}
