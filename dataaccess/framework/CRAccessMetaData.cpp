// Schema metadata of the provider-independent layer: every kind of question
// (tables, columns, procedures, indexes, constraints...) is answered as a
// small in-memory table whose columns are fixed per kind, so that the
// metadata component shows every server's answers the same way. The base
// lays out the result columns, parses restrictions and dispatches by kind;
// a provider runs its own queries into its record set and copies the rows
// over with TDataHelper, the one-record cursor defined here.
#include "framework/CRAccess.h"

#include "rtl/StrUtils.h"

#include <cassert>
#include <cstring>

namespace {

// The kinds the base dispatches on, in the order the kinds list shows them.
const Char* const BaseKinds[] = {u"MetaDataKinds",       u"Restrictions", u"Tables",      u"Columns",
                                 u"Procedures",          u"ProcedureParameters", u"Indexes", u"IndexColumns",
                                 u"Constraints",         u"ConstraintColumns"};

[[noreturn]] void RaiseUnsupportedKind()
{
    throw Exception(u"Unsupported metadata kind");
}

} // namespace

// ---------------------------------------------------------------------------
// TDataHelper

TDataHelper::~TDataHelper()
{
    FreeBuffer();
}

void TDataHelper::FreeBuffer()
{
    if (!FRecBuf)
        return;
    // Only the buffer: the complex values it shows belong to the store that
    // a read copied them from, or that an append handed them to.
    FData->FreeRecBuf(FRecBuf);
    FRecBuf = nullptr;
}

void TDataHelper::AllocBuffer()
{
    FreeBuffer();
    FData->AllocRecBuf(FRecBuf);
    // Zeroed: a buffer never filled holds no stale handles.
    std::memset(FRecBuf, 0, static_cast<std::size_t>(FData->GetRecordSize()));
}

void TDataHelper::InitRecord()
{
    assert(FRecBuf);
    FData->InitRecord(FRecBuf);
    if (FData->GetHasComplexFields())
        FData->CreateComplexFields(FRecBuf, true);
}

void TDataHelper::AppendRecord()
{
    assert(FRecBuf);
    FData->AppendRecord(FRecBuf);
}

bool TDataHelper::NextRecord()
{
    assert(FRecBuf);
    FData->GetNextRecord(FRecBuf);
    return !FData->GetEof();
}

Variant TDataHelper::GetFieldValue(Integer Index)
{
    Variant v;
    FData->GetFieldAsVariant(FData->GetFields()[Index - 1], FRecBuf, v);
    return v;
}

void TDataHelper::SetFieldValue(Integer Index, const Variant& Value)
{
    FData->PutFieldAsVariant(FData->GetFields()[Index - 1], FRecBuf, Value);
}

// ---------------------------------------------------------------------------
// TCRMetaData

TCRMetaData::TCRMetaData() : FMemData(std::make_unique<TMemData>())
{
    FMemData->SetAutoInitFields(false);
    FMemDataHelper = std::make_unique<TDataHelper>(FMemData.get());
}

TCRMetaData::~TCRMetaData()
{
    FMemDataHelper.reset();
    FRecordSetHelper.reset();
    FRecordSet.reset();
    FMemData.reset();
}

TCRRecordSet* TCRMetaData::GetRecordSet()
{
    if (!FRecordSet) {
        FRecordSet = CreateRecordSet();
        FRecordSet->GetDataTypeMap()->SetEnabled(false);
        FRecordSet->SetProp(propFetchAll, Variant(true));
        FRecordSet->SetProp(propFlatBuffers, Variant(false));
    }
    return FRecordSet.get();
}

TDataHelper* TCRMetaData::GetRecordSetHelper()
{
    if (!FRecordSetHelper)
        FRecordSetHelper = std::make_unique<TDataHelper>(GetRecordSet());
    return FRecordSetHelper.get();
}

TData* TCRMetaData::GetMetaData(TCRConnection* Connection, TCRTransaction* Transaction, TStrings* Restrictions,
                                const String& MetaDataKind)
{
    TCRRecordSet* rs = GetRecordSet();
    rs->SetConnection(Connection);
    rs->SetTransaction(Transaction);
    return InternalGetMetaData(LowerCase(Trim(MetaDataKind)), Restrictions);
}

void TCRMetaData::GetMetaDataKindsList(TStrings* List)
{
    InternalGetMetaDataKindsList(List);
}

void TCRMetaData::GetRestrictionsList(TStrings* List, const String& MetaDataKind)
{
    InternalGetRestrictionsList(List, LowerCase(Trim(MetaDataKind)));
}

TData* TCRMetaData::InternalGetMetaData(const String& MetaDataKind, TStrings* Restrictions)
{
    const String& k = MetaDataKind;
    if (k.empty() || k == u"metadatakinds")
        return GetMetaDataKinds();
    if (k == u"restrictions")
        return GetRestrictions(Restrictions);
    if (k == u"tables")
        return GetTables(Restrictions);
    if (k == u"columns")
        return GetColumns(Restrictions);
    if (k == u"procedures")
        return GetProcedures(Restrictions);
    if (k == u"procedureparameters")
        return GetProcedureParameters(Restrictions);
    if (k == u"indexes")
        return GetIndexes(Restrictions);
    if (k == u"indexcolumns")
        return GetIndexColumns(Restrictions);
    if (k == u"constraints")
        return GetConstraints(Restrictions);
    if (k == u"constraintcolumns")
        return GetConstraintColumns(Restrictions);
    if (k == u"databases")
        return GetDatabases(Restrictions);
    if (k == u"datatypes")
        return GetDataTypes(Restrictions);
    if (k == u"users")
        return GetUsers(Restrictions);
    if (k == u"roles")
        return GetRoles(Restrictions);
    if (k == u"userdefinedtypes")
        return GetUserDefinedTypes(Restrictions);
    if (k == u"packages")
        return GetPackages(Restrictions);
    RaiseUnsupportedKind();
}

void TCRMetaData::InternalGetMetaDataKindsList(TStrings* List)
{
    List->Clear();
    for (const Char* kind : BaseKinds)
        List->Add(kind);
}

void TCRMetaData::InternalGetRestrictionsList(TStrings* List, const String& MetaDataKind)
{
    List->Clear();
    const String& k = MetaDataKind;
    auto add = [List](std::initializer_list<const Char*> names) {
        for (const Char* n : names)
            List->Add(n);
    };
    if (k == u"restrictions")
        add({u"METADATA_NAME"});
    else if (k == u"tables")
        add({u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"TABLE_TYPE"});
    else if (k == u"columns")
        add({u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"COLUMN_NAME"});
    else if (k == u"procedures")
        add({u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PROCEDURE_TYPE"});
    else if (k == u"procedureparameters")
        add({u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PARAMETER_NAME"});
    else if (k == u"indexes" || k == u"indexcolumns")
        add({u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"INDEX_NAME"});
    else if (k == u"constraints")
        add({u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"CONSTRAINT_TYPE"});
    else if (k == u"constraintcolumns")
        add({u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"COLUMN_NAME"});
}

// ---- Result layouts

void TCRMetaData::AddField(const String& Name, Word DataType, Integer Length)
{
    TFieldDesc* f = FMemData->CreateFieldDesc();
    f->SetName(Name);
    f->SetActualName(Name);
    f->PutDataType(DataType);
    Integer size;
    switch (DataType) {
    case dtAStr:
        size = Length + 1;
        break;
    case dtWStr:
        size = (Length + 1) * 2;
        break;
    case dtInt8:
    case dtBool:
    case dtUInt8:
        size = 1;
        break;
    case dtInt16:
    case dtUInt16:
        size = 2;
        break;
    case dtFloat:
    case dtDateTime:
    case dtInt64:
        size = 8;
        break;
    default:
        // Handles (the memo of a default value) are pointer-sized.
        size = FMemData->IsComplexDataType(DataType) ? HandleSize : 4;
        break;
    }
    f->SetSize(size);
    if (Length > 0)
        f->SetLength(static_cast<Word>(Length > 65535 ? 65535 : Length));
    f->SetFieldNo(static_cast<Word>(FMemData->GetFields().GetCount() + 1));
    FMemData->GetFields().Add(f);
}

void TCRMetaData::CreateMetaDataKindsFields()
{
    AddField(u"METADATA_NAME", dtAStr, 50);
}

void TCRMetaData::CreateRestrictionsFields()
{
    AddField(u"METADATA_NAME", dtAStr, 50);
    AddField(u"RESTRICTION_NAME", dtAStr, 50);
}

void TCRMetaData::CreateTablesFields()
{
    AddField(u"TABLE_CATALOG", dtAStr, 100);
    AddField(u"TABLE_SCHEMA", dtAStr, 100);
    AddField(u"TABLE_NAME", dtAStr, 100);
    AddField(u"TABLE_TYPE", dtAStr, 50);
}

void TCRMetaData::CreateColumnsFields()
{
    AddField(u"TABLE_CATALOG", dtAStr, 100);
    AddField(u"TABLE_SCHEMA", dtAStr, 100);
    AddField(u"TABLE_NAME", dtAStr, 100);
    AddField(u"COLUMN_NAME", dtAStr, 100);
    AddField(u"POSITION", dtInt32);
    AddField(u"DATA_TYPE", dtAStr, 50);
    AddField(u"DATA_LENGTH", dtInt32);
    AddField(u"DATA_PRECISION", dtInt32);
    AddField(u"DATA_SCALE", dtInt32);
    AddField(u"NULLABLE", dtInt32);
    AddField(u"DEFAULT_VALUE", dtMemo);
}

void TCRMetaData::CreateProceduresFields()
{
    AddField(u"PROCEDURE_CATALOG", dtAStr, 100);
    AddField(u"PROCEDURE_SCHEMA", dtAStr, 100);
    AddField(u"PROCEDURE_NAME", dtAStr, 100);
    AddField(u"PROCEDURE_TYPE", dtAStr, 50);
}

void TCRMetaData::CreateProcedureParametersFields()
{
    AddField(u"PROCEDURE_CATALOG", dtAStr, 100);
    AddField(u"PROCEDURE_SCHEMA", dtAStr, 100);
    AddField(u"PROCEDURE_NAME", dtAStr, 100);
    AddField(u"PARAMETER_NAME", dtAStr, 100);
    AddField(u"POSITION", dtInt32);
    AddField(u"DIRECTION", dtAStr, 10);
    AddField(u"DATA_TYPE", dtAStr, 50);
    AddField(u"DATA_LENGTH", dtInt32);
    AddField(u"DATA_PRECISION", dtInt32);
    AddField(u"DATA_SCALE", dtInt32);
}

void TCRMetaData::CreateIndexesFields()
{
    AddField(u"TABLE_CATALOG", dtAStr, 100);
    AddField(u"TABLE_SCHEMA", dtAStr, 100);
    AddField(u"TABLE_NAME", dtAStr, 100);
    AddField(u"INDEX_CATALOG", dtAStr, 100);
    AddField(u"INDEX_SCHEMA", dtAStr, 100);
    AddField(u"INDEX_NAME", dtAStr, 100);
    AddField(u"UNIQUE", dtInt32);
}

void TCRMetaData::CreateIndexColumnsFields()
{
    AddField(u"TABLE_CATALOG", dtAStr, 100);
    AddField(u"TABLE_SCHEMA", dtAStr, 100);
    AddField(u"TABLE_NAME", dtAStr, 100);
    AddField(u"INDEX_CATALOG", dtAStr, 100);
    AddField(u"INDEX_SCHEMA", dtAStr, 100);
    AddField(u"INDEX_NAME", dtAStr, 100);
    AddField(u"COLUMN_NAME", dtAStr, 100);
    AddField(u"COLUMN_POSITION", dtInt32);
    AddField(u"SORT_ORDER", dtAStr, 4);
}

void TCRMetaData::CreateConstraintsFields()
{
    AddField(u"TABLE_CATALOG", dtAStr, 100);
    AddField(u"TABLE_SCHEMA", dtAStr, 100);
    AddField(u"TABLE_NAME", dtAStr, 100);
    AddField(u"CONSTRAINT_NAME", dtAStr, 100);
    AddField(u"CONSTRAINT_TYPE", dtAStr, 100);
    AddField(u"INDEX_CATALOG", dtAStr, 100);
    AddField(u"INDEX_SCHEMA", dtAStr, 100);
    AddField(u"INDEX_NAME", dtAStr, 100);
}

void TCRMetaData::CreateConstraintColumnsFields()
{
    AddField(u"TABLE_CATALOG", dtAStr, 100);
    AddField(u"TABLE_SCHEMA", dtAStr, 100);
    AddField(u"TABLE_NAME", dtAStr, 100);
    AddField(u"CONSTRAINT_NAME", dtAStr, 100);
    AddField(u"COLUMN_NAME", dtAStr, 100);
    AddField(u"COLUMN_POSITION", dtInt32);
}

void TCRMetaData::CreateDatabasesFields()
{
    AddField(u"DATABASE_NAME", dtAStr, 100);
}

// ---- Kinds answered by the base

TData* TCRMetaData::GetMetaDataKinds()
{
    TStringList kinds;
    GetMetaDataKindsList(&kinds);
    OpenResult([this] { CreateMetaDataKindsFields(); });
    for (Integer i = 0; i < kinds.GetCount(); ++i) {
        FMemDataHelper->InitRecord();
        FMemDataHelper->SetFieldValue(1, kinds.Get(i));
        FMemDataHelper->AppendRecord();
    }
    FMemData->SetToBegin();
    return FMemData.get();
}

TData* TCRMetaData::GetRestrictions(TStrings* Restrictions)
{
    const String kind = Restrictions ? LowerCase(Trim(Restrictions->GetValue(u"METAINFO_NAME"))) : String();
    OpenResult([this] { CreateRestrictionsFields(); });
    auto addRows = [this](const String& Kind, const String& Shown) {
        TStringList list;
        InternalGetRestrictionsList(&list, LowerCase(Kind));
        for (Integer i = 0; i < list.GetCount(); ++i) {
            FMemDataHelper->InitRecord();
            FMemDataHelper->SetFieldValue(1, Shown);
            FMemDataHelper->SetFieldValue(2, list.Get(i));
            FMemDataHelper->AppendRecord();
        }
    };
    if (!kind.empty())
        addRows(kind, kind);
    else {
        TStringList kinds;
        GetMetaDataKindsList(&kinds);
        for (Integer i = 0; i < kinds.GetCount(); ++i)
            addRows(kinds.Get(i), kinds.Get(i));
    }
    FMemData->SetToBegin();
    return FMemData.get();
}

void TCRMetaData::OpenResult(const std::function<void()>& CreateFields)
{
    FMemDataHelper->FreeBuffer();
    FMemData->Close();
    FMemData->GetFields().Clear();
    CreateFields();
    FMemData->InitFields();
    FMemData->Open();
    FMemDataHelper->AllocBuffer();
}

TData* TCRMetaData::GetConstraintColumns(TStrings*)
{
    RaiseUnsupportedKind();
}

TData* TCRMetaData::GetDatabases(TStrings*)
{
    RaiseUnsupportedKind();
}

TData* TCRMetaData::GetDataTypes(TStrings*)
{
    RaiseUnsupportedKind();
}

TData* TCRMetaData::GetUsers(TStrings*)
{
    RaiseUnsupportedKind();
}

TData* TCRMetaData::GetRoles(TStrings*)
{
    RaiseUnsupportedKind();
}

TData* TCRMetaData::GetUserDefinedTypes(TStrings*)
{
    RaiseUnsupportedKind();
}

TData* TCRMetaData::GetPackages(TStrings*)
{
    RaiseUnsupportedKind();
}

// ---- Helpers for providers

void TCRMetaData::CopyRecord(const std::vector<Integer>& SourceIndexes, const std::vector<Integer>& DestIndexes)
{
    assert(SourceIndexes.size() == DestIndexes.size());
    TDataHelper* src = GetRecordSetHelper();
    FMemDataHelper->InitRecord();
    for (std::size_t i = 0; i < SourceIndexes.size(); ++i)
        FMemDataHelper->SetFieldValue(DestIndexes[i], src->GetFieldValue(SourceIndexes[i]));
    FMemDataHelper->AppendRecord();
}

void TCRMetaData::ParseRestrictionList(const String& Value, TStringList* List)
{
    List->Clear();
    List->SetSorted(true);
    List->SetDuplicates(dupIgnore);
    std::size_t from = 0;
    while (from <= Value.size()) {
        std::size_t cut = Value.find(u',', from);
        if (cut == String::npos)
            cut = Value.size();
        const String piece = UpperCase(Trim(StringView(Value).substr(from, cut - from)));
        if (!piece.empty())
            List->Add(piece);
        from = cut + 1;
    }
    if (List->GetCount() == 0)
        List->Add(String());
}

void TCRMetaData::AddWhere(String& Where, const String& Column, bool AddEmpty, const String* Value)
{
    if (!Value && !AddEmpty)
        return;
    const String v = Value ? GetRecordSet()->GetCommand()->GetSQLInfo()->NormalizeName(*Value, false, true) : String();
    if (v.empty() && !AddEmpty)
        return;
    if (!Where.empty())
        Where += u" AND ";
    if (!v.empty())
        Where += Column + u" " + FOperator + u" " + TSQLInfo::ToStringConst(v);
    else
        Where += Column + u" IS NULL";
}
