// The SQL Server dataset service and updater, and the field-type map of the
// SQL Server datasets. The service installs the SQL Server generator and
// passes the dataset's SQL Server options to it; the updater adds identity
// values after an insert, row versions in the quick refresh, refresh
// through server cursors, and SQL Server's parameter directions. The SQL
// generator itself is in MSServicesGenerator.cpp.
#include "sqlserver/MSServices.h"

#include "sqlserver/MSDataTypeMap.h"

#include "rtl/ScopeExit.h"
#include "rtl/Currency.h"
#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"
#include "store/CRXml.h"

#include <cassert>
#include <cmath>

namespace {

bool MSIsBlobParamType(TFieldType T)
{
    switch (T) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftWideMemo:
    case ftOraBlob:
    case ftOraClob:
        return true;
    default:
        return false;
    }
}

// An 8-byte row version as the server orders it: a big-endian unsigned
// number.
bool RowVersionOf(const Variant& Value, UInt64& Result)
{
    if (Value.IsNull() || Value.IsEmpty())
        return false;
    const TBytes B = Value.AsBytes();
    if (B.size() != 8)
        return false;
    Result = 0;
    for (Byte b : B)
        Result = (Result << 8) | b;
    return true;
}

TOLEDBConnection* OLEDBConnectionOf(TCustomDADataSet* DataSet)
{
    TCustomDAConnection* C = DataSet->UsedConnection();
    return C != nullptr ? dynamic_cast<TOLEDBConnection*>(C->GetIConnection()) : nullptr;
}

}  // namespace

// ===========================================================================
// Field-type map

TFieldType TCustomMSFieldTypeMap::GetFieldType(Word DataType) const
{
    if (DataType == dtSQLTimeStamp)
        return ftTimeStamp;
    if (DataType == dtXML)
        return ftWideMemo;
    return TDAFieldTypeMap::GetFieldType(DataType);
}

Word TCustomMSFieldTypeMap::GetDataType(TFieldType FieldType, Word SubDataType) const
{
    if (FieldType == ftFmtMemo)
        return dtAStr;
    if (FieldType == ftTimeStamp)
        return dtSQLTimeStamp;
    return TDAFieldTypeMap::GetDataType(FieldType, SubDataType);
}

const TCustomMSFieldTypeMap* TCustomMSFieldTypeMap::ClassType()
{
    static const TCustomMSFieldTypeMap Instance;
    return &Instance;
}

// ===========================================================================
// Updater

TCustomMSDataSetUpdater::TCustomMSDataSetUpdater(TDataSetService* AOwner)
    : TDADataSetUpdater(AOwner), FMSDataSetService(dynamic_cast<TCustomMSDataSetService*>(AOwner))
{
    assert(FMSDataSetService != nullptr);
}

TCustomMSSQLGenerator* TCustomMSDataSetUpdater::MSGenerator() const
{
    return FMSDataSetService->GetMSSQLGenerator();
}

TOLEDBRecordSet* TCustomMSDataSetUpdater::OLEDBRecordSet() const
{
    return dynamic_cast<TOLEDBRecordSet*>(DS()->GetIRecordSet());
}

TMSCursorType TCustomMSDataSetUpdater::CursorType() const
{
    TCRRecordSet* R = DS()->GetIRecordSet();
    Variant V;
    if (R == nullptr || !R->GetProp(propCursorType, V) || V.IsEmpty() || V.IsNull())
        return ctDefaultResultSet;
    return static_cast<TMSCursorType>(V.AsInteger());
}

bool TCustomMSDataSetUpdater::KeepParamType() { return MSGenerator()->GetUseParamType(); }

void TCustomMSDataSetUpdater::SetDefaultParamType(TDAParam* Param)
{
    if (Param->GetParamType() != ptUnknown)
        return;
    if (MSIsBlobParamType(Param->GetDataType()))
        Param->SetParamType(ptInput);
    else if (UpperCase(Param->GetName()).find(u"IDENTITY") != String::npos)
        Param->SetParamType(ptInputOutput);
    else if (Param->GetName() == u"RETURN_VALUE")
        Param->SetParamType(ptResult);
    else
        Param->SetParamType(ptInput);
}

bool TCustomMSDataSetUpdater::GetIdentityFieldValue(Variant& Value)
{
    DS()->BeginConnection(true);
    ScopeExit End{[this] { DS()->EndConnection(); }};
    TCustomDAUpdateSQL* UO = DS()->GetUpdateObject();
    const bool UserInsert =
        (UO != nullptr && UO->GetSQLText(stInsert) != nullptr && !Trim(UO->GetSQLText(stInsert)->GetText()).empty()) ||
        (DS()->GetUpdateSQL(stInsert) != nullptr && !Trim(DS()->GetUpdateSQL(stInsert)->GetText()).empty());
    const TMSCursorType Cursor = CursorType();
    if (UserInsert || !MSGenerator()->GetQueryIdentity() || FDAService->GetIdentityField() == nullptr ||
        (Cursor != ctDefaultResultSet && Cursor != ctBaseTable) || NeedReturnParams())
        return false;
    TOLEDBRecordSet* R = OLEDBRecordSet();
    if (R != nullptr && R->GetProvider() == prCompact) {
        // Compact runs one statement per command: the identity is asked
        // for after the insert.
        auto* Q = dynamic_cast<TCustomDADataSet*>(FUpdateQuery);
        if (Q == nullptr)
            return false;
        Q->GetParams()->Clear();
        TDBAccessUtils::SetSQLText(Q, u"SELECT @@IDENTITY", false, false);
        Q->Open();
        ScopeExit Close{[Q] { Q->Close(); }};
        if (Q->GetFieldCount() == 0)
            return false;
        Value = Q->GetFields()[0]->GetValue();
        return true;
    }
    // The last parameter is the output of the SET ... = SCOPE_IDENTITY()
    // line.
    TDAParams* Params = FUpdateQuery != nullptr ? TDBAccessUtils::GetParams(FUpdateQuery) : nullptr;
    if (Params == nullptr || Params->GetCount() == 0)
        return false;
    Value = Params->GetItem(Params->GetCount() - 1)->GetValue();
    return true;
}

bool TCustomMSDataSetUpdater::UseSavepoints()
{
    // Compact has no savepoints: a lock there always runs in a transaction
    // of its own.
    TOLEDBConnection* C = OLEDBConnectionOf(DS());
    return C == nullptr || C->GetProvider() != prCompact;
}

bool TCustomMSDataSetUpdater::LockReturnsRow() { return MSGenerator()->GetLockObject() != iloTable; }

bool TCustomMSDataSetUpdater::CanRefreshByLock()
{
    return LockReturnsRow() && TDADataSetUpdater::CanRefreshByLock();
}

void TCustomMSDataSetUpdater::SetUpdateQueryOptions(TStatementType /*StatementType*/)
{
    auto* Q = dynamic_cast<TCustomDADataSet*>(FUpdateQuery);
    if (Q == nullptr)
        return;
    TDBAccessUtils::CheckIRecordSet(Q);
    TCRRecordSet* R = Q->GetIRecordSet();
    if (R == nullptr)
        return;
    TDBAccessUtils::SetFetchAll(Q, true);
    R->SetProp(propFetchAll, Variant(true));
    R->SetProp(propReadOnly, Variant(true));
    R->SetProp(propUniqueRecords, Variant(false));
    R->SetProp(propRequestSQLObjects, Variant(false));
}

bool TCustomMSDataSetUpdater::IsRefreshQuickField(TFieldDesc* FieldDesc)
{
    auto* F = dynamic_cast<TOLEDBFieldDesc*>(FieldDesc);
    return F != nullptr && F->FIsTimestamp;
}

void TCustomMSDataSetUpdater::SaveRefreshQuickValue(TFieldDesc* FieldDesc, const Variant& Value)
{
    auto* F = dynamic_cast<TOLEDBFieldDesc*>(DS()->GetData()->FindField(FieldDesc->GetName()));
    if (F == nullptr || !F->FIsTimestamp)
        return;
    auto* Table = dynamic_cast<TOLEDBTableInfo*>(F->GetTableInfo());
    UInt64 V = 0;
    if (Table == nullptr || !RowVersionOf(Value, V))
        return;
    if (V > static_cast<UInt64>(Table->FMaxTimestamp))
        Table->FMaxTimestamp = static_cast<Int64>(V);
}

void TCustomMSDataSetUpdater::PrepareEdit()
{
    TDADataSetUpdater::PrepareEdit();
    const TMSCursorType Cursor = CursorType();
    if (DS()->GetRefreshOptions().Contains(roBeforeEdit) &&
        (Cursor == ctStatic || Cursor == ctKeyset || Cursor == ctDynamic))
        DS()->Resync({});
}

void TCustomMSDataSetUpdater::RefreshRecord()
{
    const TMSCursorType Cursor = CursorType();
    TOLEDBRecordSet* R = OLEDBRecordSet();
    bool ByCursor = Cursor == ctStatic || Cursor == ctKeyset || Cursor == ctDynamic;
    if (Cursor == ctBaseTable) {
        Variant CursorUpdate;
        ByCursor = R != nullptr && R->GetProp(propCursorUpdate, CursorUpdate) && CursorUpdate.AsBoolean() &&
                   !DS()->GetReadOnly();
    }
    if (!ByCursor || R == nullptr) {
        TDADataSetUpdater::RefreshRecord();
        return;
    }
    // The server cursor holds the row: it is read again where it stands.
    DS()->UpdateCursorPos();
    TRecBookmark Bookmark{};
    R->GetBookmark(&Bookmark);
    if (Cursor == ctStatic || Cursor == ctKeyset) {
        R->SetToBookmark(&Bookmark);
        SetRowsAffected(1);
        return;
    }
    SetRowsAffected(R->FetchToBookmarkValue() ? 1 : 0);
}

bool TCustomMSDataSetUpdater::FieldValuesEqual(const Variant& Value1, const Variant& Value2)
{
    if (TDADataSetUpdater::FieldValuesEqual(Value1, Value2))
        return true;
    if (Value1.VarType() != varDate || Value2.VarType() != varDate)
        return false;
    // The server keeps date-times to about 3 ms: values that agree to the
    // minute and are less than a second apart within it are the same.
    const TDateTime A = Value1.AsDouble(), B = Value2.AsDouble();
    Word Y1, M1, D1, Y2, M2, D2, H1, N1, S1, MS1, H2, N2, S2, MS2;
    DecodeDate(A, Y1, M1, D1);
    DecodeDate(B, Y2, M2, D2);
    DecodeTime(A, H1, N1, S1, MS1);
    DecodeTime(B, H2, N2, S2, MS2);
    if (Y1 != Y2 || M1 != M2 || D1 != D2 || H1 != H2 || N1 != N2)
        return false;
    const Integer T1 = S1 * 1000 + MS1, T2 = S2 * 1000 + MS2;
    return std::abs(T1 - T2) < 1000;
}

bool TCustomMSDataSetUpdater::GetDefaultExpressionValue(const String& DefExpr, Variant& Value)
{
    // The server fills such a column itself.
    if (UpperCase(Trim(DefExpr)) == u"(NEWSEQUENTIALID())") {
        Value = Null();
        return true;
    }
    return TDADataSetUpdater::GetDefaultExpressionValue(DefExpr, Value);
}

TCustomDADataSet* TCustomMSDataSetUpdater::CustomQuery()
{
    CheckUpdateQuery(stCustom);
    auto* Q = dynamic_cast<TCustomDADataSet*>(FUpdateQuery);
    assert(Q != nullptr);
    return Q;
}

Integer TCustomMSDataSetUpdater::ExecuteRecCount(const String& SQL, bool CountIsParam)
{
    TCustomDADataSet* Q = CustomQuery();
    ScopeExit Close{[Q] { Q->Close(); }};
    Q->GetParams()->Clear();
    Q->GetMacros()->Assign(DS()->GetMacros());
    Q->SetSQLText(SQL);
    TDAParams* Own = DS()->GetParams();
    TDAParams* Params = Q->GetParams();
    if (CountIsParam) {
        // PCOUNT comes first in the text; the dataset's own follow it.
        TDAParam* Count = Params->GetCount() > 0 ? Params->GetItem(0) : Params->CreateParam(ftLargeint, u"PCOUNT", ptOutput);
        Count->SetDataType(ftLargeint);
        Count->SetParamType(ptOutput);
        for (Integer i = 0; i < Own->GetCount() && i + 1 < Params->GetCount(); ++i)
            Params->GetItem(i + 1)->Assign(Own->GetItem(i));
    }
    else {
        for (Integer i = 0; i < Own->GetCount() && i < Params->GetCount(); ++i)
            Params->GetItem(i)->Assign(Own->GetItem(i));
    }
    const bool Monitor = UpdateMonitorActive();
    Cardinal MessageID = 0;
    TDASQLMonitorClass* M = Monitor ? DS()->UsedConnection()->SQLMonitorClass() : nullptr;
    if (Monitor)
        M->SQLExecute(Q, SQL, Params, u"Get RecordCount", MessageID, true);
    Integer Result = 0;
    if (CountIsParam) {
        Q->Execute();
        const Variant V = Params->GetItem(0)->GetValue();
        Result = V.IsNull() || V.IsEmpty() ? 0 : static_cast<Integer>(V.AsInt64());
    }
    else {
        Q->Open();
        const Variant V = Q->GetFieldCount() > 0 ? Q->GetFields()[0]->GetValue() : Variant();
        Result = V.IsNull() || V.IsEmpty() ? 0 : static_cast<Integer>(V.AsInt64());
    }
    if (Monitor)
        M->SQLExecute(Q, SQL, Params, u"Get RecordCount", MessageID, false);
    return Result;
}

void TCustomMSDataSetUpdater::GetFilestreamContext(const String& FieldName, String& PathName, Variant& FSTrContext)
{
    DS()->BeginConnection(true);
    ScopeExit End{[this] { DS()->EndConnection(); }};
    TCustomDADataSet* Q = CustomQuery();
    ScopeExit Close{[Q] { Q->Close(); }};
    const String SQL = MSGenerator()->GenerateSelectFilestreamContextSQL(FieldName, &FParamsInfo);
    TDAParams* Params = Q->GetParams();
    Params->Clear();
    for (Integer i = 0; i < FParamsInfo.GetCount(); ++i) {
        TDAParamInfo* PI = FParamsInfo.GetItem(i);
        TDAParam* P = Params->CreateParam(ftUnknown, PI->ParamName, ptInput);
        if (PI->ParamType != pdUnknown)
            P->SetParamType(static_cast<TParamType>(PI->ParamType));
    }
    TDBAccessUtils::SetSQLText(Q, SQL, true, true);
    WriteUQParams({stCustom});
    const bool Monitor = UpdateMonitorActive();
    Cardinal MessageID = 0;
    TDASQLMonitorClass* M = Monitor ? DS()->UsedConnection()->SQLMonitorClass() : nullptr;
    if (Monitor)
        M->SQLExecute(Q, SQL, Params, u"Get filestream context", MessageID, true);
    Q->Open();
    if (Monitor)
        M->SQLExecute(Q, SQL, Params, u"Get filestream context", MessageID, false);
    if (Q->GetFieldCount() < 2 || Q->GetFields()[0]->IsNull())
        throw Exception(Format(u"Blob field %s is empty", {FieldName}));
    if (Q->GetFields()[1]->IsNull())
        throw Exception(u"Cannot get FILESTREAM transaction context");
    PathName = Q->GetFields()[0]->GetAsString();
    FSTrContext = Q->GetFields()[1]->GetValue();
}

// ===========================================================================
// Service

TCustomMSDataSetService::TCustomMSDataSetService(TMemDataSet* AOwner) : TDADataSetService(AOwner)
{
    // The base made its own generator while this part did not exist yet.
    CreateSQLGenerator();
}

void TCustomMSDataSetService::CreateDataSetUpdater() { SetDataSetUpdater(new TCustomMSDataSetUpdater(this)); }

void TCustomMSDataSetService::SetDataSetUpdater(TDataSetUpdater* Value)
{
    TDADataSetService::SetDataSetUpdater(Value);
    FMSUpdater = dynamic_cast<TCustomMSDataSetUpdater*>(Value);
}

void TCustomMSDataSetService::CreateSQLGenerator()
{
    TCustomDADataSet* D = FDataSet;
    SetSQLGenerator(new TCustomMSSQLGenerator([D] {
        auto S = std::make_unique<TDASQLGeneratorService>();
        S->SetDataSet(D);
        return std::unique_ptr<TSQLGeneratorService>(std::move(S));
    }));
}

bool TCustomMSDataSetService::SetProp(Integer Prop, const Variant& Value)
{
    TCustomMSSQLGenerator* G = GetMSSQLGenerator();
    switch (Prop) {
    case propQueryIdentity:
        G->SetQueryIdentity(Value.AsBoolean());
        return true;
    case propCheckRowVersion:
        G->SetCheckRowVersion(Value.AsBoolean());
        return true;
    case propLockType:
        G->SetLockType(static_cast<TMSLockTypeI>(Value.AsInteger()));
        return true;
    case propLockObject:
        G->SetLockObject(static_cast<TMSLockObjectI>(Value.AsInteger()));
        return true;
    default:
        return TDADataSetService::SetProp(Prop, Value);
    }
}

void TCustomMSDataSetService::SetNumberRange(TFieldDef* FieldDef)
{
    TField* Field = FDataSet->FindField(FieldDef->GetName());
    TFieldDesc* Desc = FDataSet->GetFieldDesc(FieldDef->GetName());
    if (Field == nullptr || Desc == nullptr)
        return;
    const Integer L = Desc->GetLength();
    const Integer S = Desc->GetScale();
    const bool HasScale = S != 255;
    auto IntRange = [Field](Int64 Lo, Int64 Hi) {
        if (auto* F = dynamic_cast<TIntegerField*>(Field)) {
            F->SetMinValue(Lo);
            F->SetMaxValue(Hi);
        }
    };
    auto FloatRange = [Field](double Lo, double Hi) {
        if (auto* F = dynamic_cast<TFloatField*>(Field)) {
            F->SetMinValue(Lo);
            F->SetMaxValue(Hi);
        }
    };
    // The greatest value of precision p and scale s; the power is held as
    // a single-precision value first, as the server's own limits are.
    auto ScaledMax = [L, S]() {
        const float Power = static_cast<float>(std::pow(10.0, L - S));
        return static_cast<double>(Power) - std::pow(10.0, -S);
    };
    switch (Desc->GetDataType()) {
    case dtInt8:
        IntRange(-128, 127);
        break;
    case dtInt16:
        IntRange(-32768, 32767);
        break;
    case dtInt32:
        IntRange(-2147483647, 2147483647);
        break;
    case dtInt64:
        IntRange(-9223372036854775807LL, 9223372036854775807LL);
        break;
    case dtUInt8:
        IntRange(0, 255);
        break;
    case dtUInt16:
        IntRange(0, 65535);
        break;
    case dtUInt64:
        IntRange(0, 9223372036854775807LL);
        break;
    case dtFloat:
        if (HasScale && L > 0) {
            const double Max = ScaledMax();
            FloatRange(-Max, Max);
            if (auto* F = dynamic_cast<TFloatField*>(Field))
                F->SetPrecision(L);
        }
        else if (L == 7)
            FloatRange(-3.4E+38, 3.4E+38);
        else
            FloatRange(-1.79E+308, 1.79E+308);
        break;
    case dtSingle:
        FloatRange(static_cast<double>(-3.4E+38f), static_cast<double>(3.4E+38f));
        break;
    case dtCurrency: {
        TOLEDBConnection* C = OLEDBConnectionOf(FDataSet);
        const bool Compact = C != nullptr && (IsCompactVersion(C->GetProviderPrimaryVer()) ||
                                              C->GetProvider() == prCompact);
        if (!Compact && L == 10)
            FloatRange(-214748.3648, 214748.3647);
        else if (Compact || L == 19)
            FloatRange(-922337203685477.5807, 922337203685477.5807);
        break;
    }
    case dtBCD:
        if (L > 0 && L <= 15) {
            if (auto* F = dynamic_cast<TBCDField*>(Field)) {
                const Currency Max = Currency::FromDouble(ScaledMax());
                F->SetMaxValue(Max);
                F->SetMinValue(-Max);
                F->SetPrecision(L);
            }
        }
        break;
    case dtFMTBCD:
        // The platform's FMTBCD field keeps no range; its precision is all
        // that carries over.
        if (L > 0 && L <= 15)
            if (auto* F = dynamic_cast<TFMTBCDField*>(Field))
                F->SetPrecision(L);
        break;
    default:
        break;
    }
}

void TCustomMSDataSetService::WriteFieldXMLDataType(TField* Field, TFieldDesc* FieldDesc, XmlTextWriter& Writer,
                                                    const String& Alias)
{
    TDADataSetService::WriteFieldXMLDataType(Field, FieldDesc, Writer, Alias);
    if (FieldDesc->GetIsAutoIncrement() && (!Field->GetRequired() || Field->GetReadOnly()))
        Writer.WriteAttributeString(u"rs:maybenull", u"false");
}

void TCustomMSDataSetService::WriteFieldXMLAttributes(TField* Field, TFieldDesc* FieldDesc, XmlTextWriter& Writer,
                                                      const String& Alias)
{
    TDADataSetService::WriteFieldXMLAttributes(Field, FieldDesc, Writer, Alias);
    auto* F = dynamic_cast<TOLEDBFieldDesc*>(FieldDesc);
    if (F == nullptr)
        return;
    if (!F->FBaseCatalogName.empty() || !F->FBaseSchemaName.empty()) {
        Writer.WriteAttributeString(u"rs:basecatalog", F->FBaseCatalogName);
        Writer.WriteAttributeString(u"rs:baseschema", F->FBaseSchemaName);
    }
    if (F->FIsTimestamp)
        Writer.WriteAttributeString(u"rs:rowver", u"true");
}

void TCustomMSDataSetService::InitCursor()
{
    TDADataSetService::InitCursor();
    // The descriptor's length is the column's precision.
    for (Integer i = 0; i < FDataSet->GetFieldCount(); ++i) {
        TField* Field = FDataSet->GetFields()[i];
        const TFieldType Type = Field->GetDataType();
        if (Type != ftFloat && Type != ftCurrency && Type != ftExtended && Type != ftSingle)
            continue;
        auto* F = dynamic_cast<TFloatField*>(Field);
        if (F == nullptr || F->GetFieldKind() != fkData || F->GetPrecision() != 15)
            continue;
        TFieldDesc* D = FDataSet->GetFieldDesc(F);
        if (D != nullptr && (D->GetDataType() == dtFloat || D->GetDataType() == dtCurrency))
            F->SetPrecision(D->GetLength());
    }
}

void TCustomMSDataSetService::SetFieldOrigin(TField* Field, TCRFieldDesc* FieldDesc)
{
    if (Field->GetFieldKind() != fkData)
        return;
    auto* F = dynamic_cast<TOLEDBFieldDesc*>(FieldDesc);
    if (F == nullptr || F->FBaseTableName.empty()) {
        TDADataSetService::SetFieldOrigin(Field, FieldDesc);
        return;
    }
    TOLEDBConnection* C = OLEDBConnectionOf(FDataSet);
    String Catalog = F->FBaseCatalogName;
    if (C != nullptr && SameText(Catalog, C->GetDatabase()))
        Catalog.clear();
    TSQLInfo& Info = OLEDBSQLInfo();
    String Table;
    if (!Catalog.empty())
        Table = Info.NormalizeName(Catalog) + u".";
    if (!F->FBaseSchemaName.empty())
        Table += Info.NormalizeName(F->FBaseSchemaName) + u".";
    else if (!Catalog.empty())
        Table += u".";
    Table += Info.NormalizeName(F->FBaseTableName);
    Field->SetOrigin(Table + u"." + Info.NormalizeName(F->GetActualName()));
}

void TCustomMSDataSetService::FillDefaultExpressions()
{
    TCRRecordSet* R = FDataSet->GetIRecordSet();
    TCRTableInfo* Table = R != nullptr ? R->GetUpdatingTableInfo() : nullptr;
    if (!FDataSet->GetOptions()->GetDefaultValues() || Table == nullptr)
        return;
    String Catalog, Name, Schema;
    OLEDBSQLInfo().SplitObjectName(Table->GetTableName(), Catalog, Name, Schema);
    if (Schema.empty())
        Schema = u"dbo";
    TDAMetaData Meta(nullptr);
    Meta.SetConnection(FDataSet->UsedConnection());
    Meta.SetTransaction(FDataSet->UsedTransaction());
    Meta.SetMetaDataKind(u"columns");
    Meta.GetRestrictions()->SetText(u"TABLE_CATALOG=" + Catalog + u"\r\nTABLE_SCHEMA=" + Schema +
                                    u"\r\nTABLE_NAME=" + Name);
    Meta.Open();
    ScopeExit Close{[&Meta] { Meta.Close(); }};
    TField* DefaultField = Meta.FindField(u"DEFAULT_VALUE");
    TField* NameField = Meta.FindField(u"COLUMN_NAME");
    if (DefaultField == nullptr || NameField == nullptr)
        return;
    for (; !Meta.GetEof(); Meta.Next()) {
        if (DefaultField->IsNull())
            continue;
        TField* F = FDataSet->FindField(NameField->GetAsString());
        if (F == nullptr)
            continue;
        String Expr = DefaultField->GetAsString();
        if (F->GetDataType() == ftGuid && Expr.find(u'{') == String::npos) {
            Expr = StringReplace(Expr, u"('", u"('{", rfReplaceAll);
            Expr = StringReplace(Expr, u"')", u"}')", rfReplaceAll);
        }
        F->SetDefaultExpression(Expr);
    }
}

bool TCustomMSDataSetService::CanModify()
{
    if (TDADataSetService::CanModify())
        return true;
    if (FDataSet->GetReadOnly() || FDataSet->GetUniDirectional())
        return false;
    for (Integer i = 0; i < FDataSet->GetFieldCount(); ++i)
        if (!FDataSet->GetFields()[i]->GetReadOnly())
            return true;
    for (TStatementType K : {stInsert, stUpdate, stDelete})
        if (TStrings* SQL = FDataSet->GetUpdateSQL(K); SQL != nullptr && !Trim(SQL->GetText()).empty())
            return true;
    return false;
}

Integer TCustomMSDataSetService::GetRecCount()
{
    Variant NonBlocking;
    TCRRecordSet* R = FDataSet->GetIRecordSet();
    const bool Async = R != nullptr && R->GetProp(propNonBlocking, NonBlocking) && !NonBlocking.IsEmpty() &&
                       NonBlocking.AsBoolean();
    TDAParams* Own = FDataSet->GetParams();
    if ((FDataSet->GetFetchAll() && !Async) || !FDataSet->GetOptions()->GetQueryRecCount() ||
        (Own->GetCount() > 0 && Own->GetItem(0)->GetParamType() == ptResult))
        return TDADataSetService::GetRecCount();
    TStrings* UserText = FDataSet->GetUpdateSQL(stRecCount);
    String SQL = UserText != nullptr ? Trim(UserText->GetText()) : String();
    bool CountIsParam = false;
    if (SQL.empty()) {
        SQL = GetMSSQLGenerator()->GenerateRecCountSQL(false);
        CountIsParam = GetMSSQLGenerator()->GetCountIsParam();
    }
    FDataSet->BeginConnection(true);
    ScopeExit End{[this] { FDataSet->EndConnection(); }};
    assert(FMSUpdater != nullptr);
    return FMSUpdater->ExecuteRecCount(SQL, CountIsParam);
}

void TCustomMSDataSetService::InitMasterParams(TDAParams* Params)
{
    TCustomDADataSet* D = FDataSet;
    TDataSource* Source = D->GetMasterSource();
    if (Source == nullptr || D->GetMasterFields().empty() || D->GetDetailFields().empty() ||
        (Source->GetDataSet() != nullptr && Source->GetDataSet()->GetActive()) ||
        D->GetOptions()->GetLocalMasterDetail() || D->GetPrepared())
        return;
    const String& Names = D->GetMasterFields();
    std::size_t Pos = 0;
    while (Pos <= Names.size()) {
        std::size_t Next = Names.find(u';', Pos);
        if (Next == String::npos)
            Next = Names.size();
        const String Name = Trim(Names.substr(Pos, Next - Pos));
        Pos = Next + 1;
        if (Name.empty())
            continue;
        TDAParam* P = Params->FindParam(Name);
        if (P != nullptr && P->GetDataType() == ftUnknown)
            P->SetDataType(ftString);
    }
}

bool TCustomMSDataSetService::OpenNext()
{
    TCustomDADataSet* D = FDataSet;
    if (D->GetPrepared())
        DatabaseError(u"Cannot OpenNext if statement is Prepared", D);
    if (!D->GetActive()) {
        D->Open();
        return true;
    }
    auto* R = dynamic_cast<TOLEDBRecordSet*>(D->GetIRecordSet());
    if (R == nullptr)
        return false;
    const bool Connected = D->UsedConnection() != nullptr && D->UsedConnection()->GetConnected();
    if (Connected)
        D->BeginConnection(true);
    ScopeExit End{[D, Connected] {
        if (Connected)
            D->EndConnection();
    }};
    // The results behind the current one must survive the close.
    R->SetProp(propLockClearMultipleResults, Variant(true));
    bool HasNext = false;
    {
        ScopeExit Unlock{[R] { R->SetProp(propLockClearMultipleResults, Variant(false)); }};
        D->Close();
        TOLEDBCommand* Cmd = R->GetOLEDBCommand();
        if (!Cmd->IUnknownNextIsNull() || !Cmd->IMultipleResultsIsNull()) {
            try {
                R->AssignToNextResult(R);
                HasNext = true;
            }
            catch (const Exception&) {
                // The batch has no further result set.
            }
        }
    }
    if (HasNext) {
        D->GetFieldDefs().SetUpdated(false);
        D->Open();
    }
    return HasNext;
}

void TCustomMSDataSetService::GetFilestreamContext(const String& FieldName, String& PathName, Variant& FSTrContext)
{
    assert(FMSUpdater != nullptr);
    FMSUpdater->GetFilestreamContext(FieldName, PathName, FSTrContext);
}
