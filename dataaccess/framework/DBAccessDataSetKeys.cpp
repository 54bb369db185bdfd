// The SQL dataset's record identity: finding records by key (FindKey,
// FindNearest, GotoCurrent), coming back to the current record by its key
// after the rows were read again (refresh, filter changes), dropping a
// posted detail record that no longer belongs to its master, giving new
// records their default values, and filling the parameters of update
// statements from field values.
//
// A key is the record set's key fields, or, when it has none, every data
// field that is neither a blob nor an object: a record's position does not
// survive a new result, its key does.
#include "framework/DBAccessDataSet.h"

#include "framework/DBAccessService.h"
#include "rtl/ScopeExit.h"
#include "rtl/StrUtils.h"
#include "store/MemUtils.h"

#include <cassert>

namespace {

// The record set answers case sensitivity to its own family only; the
// dataset asks through a member pointer named in a derived class.
struct TRecordSetCaseQuery : TCRRecordSet {
    static bool CaseSensitive(TCRRecordSet* R) { return (R->*(&TRecordSetCaseQuery::IsCaseSensitive))(); }
};

// One key value given to FindKey, in the form the locate compares.
Variant KeyValueOf(const TVarRec& V, Integer Position)
{
    switch (V.GetKind()) {
    case TVarRec::vtInteger:
        return Variant(static_cast<Integer>(V.AsInt64()));
    case TVarRec::vtInt64:
        return Variant(static_cast<Int64>(V.AsInt64()));
    case TVarRec::vtUInt64:
        return Variant(static_cast<UInt64>(V.AsUInt64()));
    case TVarRec::vtExtended:
        return Variant(V.AsDouble());
    case TVarRec::vtCurrency:
        return Variant(static_cast<double>(V.AsInt64()) / 10000.0);
    case TVarRec::vtString:
    case TVarRec::vtChar:
        return Variant(V.AsString());
    case TVarRec::vtBoolean:
        return Variant(V.AsInt64() != 0);
    case TVarRec::vtPointer:
        if (V.AsUInt64() == 0)
            return Unassigned();
        break;
    }
    DatabaseErrorFmt(u"Invalid value for field '%s'", {IntToStr(Position)});
}

bool IsNumericFieldType(TFieldType T)
{
    switch (T) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftAutoInc:
    case ftLargeint:
    case ftFMTBcd:
    case ftLongWord:
    case ftShortint:
    case ftByte:
    case ftExtended:
    case ftSingle:
        return true;
    default:
        return false;
    }
}

// A default expression that is a plain literal: any number of "(", then a
// number, a string, true or false (or nothing), then as many ")" as were
// opened and the end. Literal receives the token (a string with its
// quotes); Code its lexeme code (lcEnd for an empty one).
bool PlainLiteral(TSQLParser& Parser, const String& Expr, String& Literal, Integer& Code)
{
    Parser.SetText(Expr);
    Integer Open = 0;
    String Lexem;
    Code = Parser.GetNext(Lexem);
    while (Code != lcEnd && Lexem == u"(") {
        ++Open;
        Code = Parser.GetNext(Lexem);
    }
    const bool IsWord = SameText(Lexem, u"true") || SameText(Lexem, u"false");
    if (Code != lcEnd && Code != lcNumber && Code != lcString && !IsWord)
        return false;
    Literal = Code == lcEnd ? String() : Lexem;
    if (Code == lcEnd)
        return Open == 0;
    for (; Open > 0; --Open)
        if (Parser.GetNext(Lexem) == lcEnd || Lexem != u")")
            return false;
    return Parser.GetNext(Lexem) == lcEnd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys of records

bool TCustomDADataSet::GetCurrentKey(TKeyOfRecord& Key)
{
    Key = TKeyOfRecord();
    TRecordBuffer RecBuf = nullptr;
    if (!GetActive() || FIRecordSet == nullptr || GetRecordCount() == 0 || !GetActiveRecBuf(RecBuf))
        return false;
    TFieldDescArray KeyDescs;
    FIRecordSet->GetKeyFieldDescs(KeyDescs);
    if (KeyDescs.empty())
        for (Integer I = 0; I < FIRecordSet->GetFields().GetCount(); ++I) {
            auto* D = dynamic_cast<TCRFieldDesc*>(FIRecordSet->GetFields()[I]);
            if (D != nullptr && D->GetFieldDescKind() == fdkData && !D->GetIsBlob() && !D->GetIsObject() &&
                !D->GetHasParent())
                KeyDescs.push_back(D);
        }
    if (KeyDescs.empty())
        return false;
    std::vector<Variant> Values;
    for (TCRFieldDesc* D : KeyDescs) {
        Key.Descs.push_back(D);
        Key.Fields.push_back(GetField(D));
        Variant V = Null();
        Data->GetFieldAsVariant(D, RecBuf, V);
        Values.push_back(V);
    }
    Key.Values = Values.size() == 1 ? Values.front() : VarArrayOf(Values);
    return true;
}

bool TCustomDADataSet::LocateByKey(TKeyOfRecord& Key)
{
    DoBeforeScroll();
    CheckActive();
    // A field's current descriptor; the remembered one where the field is
    // gone.
    std::vector<TFieldDesc*> Descs;
    for (size_t I = 0; I < Key.Descs.size(); ++I) {
        TFieldDesc* D = Key.Fields[I] != nullptr ? GetFieldDesc(Key.Fields[I]) : nullptr;
        Descs.push_back(D != nullptr ? D : Key.Descs[I]);
    }
    const bool Found = LocateRecord(Descs, Key.Values, {}, false);
    if (Found) {
        if (Data->GetBof() || Data->GetEof())
            Resync({});
        else
            Resync({rmExact, rmCenter});
    }
    DoAfterScroll();
    return Found;
}

bool TCustomDADataSet::FindKey(TVarRecList KeyValues)
{
    CheckBrowseMode();
    CheckActive();
    TFieldDescArray KeyDescs;
    if (FIRecordSet != nullptr)
        FIRecordSet->GetKeyFieldDescs(KeyDescs);
    if (KeyDescs.empty())
        DatabaseError(u"Key fields required to call FindKey or FindNearest", this);
    std::vector<Variant> Values(KeyDescs.size());
    Integer Position = 0;
    for (const TVarRec& V : KeyValues) {
        const Variant Value = KeyValueOf(V, Position);
        if (static_cast<size_t>(Position) < Values.size())
            Values[static_cast<size_t>(Position)] = Value;
        ++Position;
    }
    std::vector<TFieldDesc*> Descs(KeyDescs.begin(), KeyDescs.end());
    const Variant Key = Values.size() == 1 ? Values.front() : VarArrayOf(Values);
    DoBeforeScroll();
    const bool Found = LocateRecord(Descs, Key, FFindKeyOptions, false);
    if (Found) {
        if (Data->GetBof() || Data->GetEof())
            Resync({});
        else
            Resync({rmExact, rmCenter});
        DoAfterScroll();
    }
    return Found;
}

void TCustomDADataSet::FindNearest(TVarRecList KeyValues)
{
    FFindKeyOptions = {lxNearest};
    ScopeExit Reset{[this] { FFindKeyOptions = {}; }};
    FindKey(KeyValues);
}

void TCustomDADataSet::GotoCurrent(TCustomDADataSet* DataSet)
{
    CheckActive();
    TKeyOfRecord Other;
    bool Found = false;
    if (DataSet != nullptr && DataSet->GetCurrentKey(Other)) {
        // The other dataset's key, mapped onto this dataset's fields of the
        // same names.
        TKeyOfRecord Key;
        Key.Values = Other.Values;
        bool Mapped = true;
        for (size_t I = 0; I < Other.Descs.size() && Mapped; ++I) {
            TField* Own = FindField(Other.Fields[I] != nullptr ? Other.Fields[I]->GetFieldName()
                                                               : Other.Descs[I]->GetName());
            TFieldDesc* D = Own != nullptr ? GetFieldDesc(Own) : nullptr;
            Mapped = D != nullptr;
            Key.Descs.push_back(D);
            Key.Fields.push_back(Own);
        }
        Found = Mapped && LocateByKey(Key);
    }
    if (!Found)
        First();
}

void TCustomDADataSet::GetKeyFieldNames(TStrings* List)
{
    if (!GetActive() || List == nullptr)
        return;
    TFieldDescArray KeyDescs;
    FIRecordSet->GetKeyFieldDescs(KeyDescs);
    List->BeginUpdate();
    ScopeExit End{[List] { List->EndUpdate(); }};
    List->Clear();
    for (TCRFieldDesc* D : KeyDescs)
        List->Add(D->GetActualName());
}

void TCustomDADataSet::SetFiltered(bool Value)
{
    TKeyOfRecord Key;
    const bool HasKey = Value != GetFiltered() && GetActive() && GetCurrentKey(Key);
    TMemDataSet::SetFiltered(Value);
    if (HasKey && GetActive() && GetRecordCount() > 0 && !LocateByKey(Key)) {
        // The search for the record stood on may find the row of the one
        // the filter stands on first gone: a filter passes over such rows.
        UpdateCursorPos();
        if (Data->CurrentRecordGone())
            First();
    }
}

// ---------------------------------------------------------------------------
// Posting

bool TCustomDADataSet::BelongsToMaster()
{
    TDataSource* Source = GetMasterSource();
    TDataSet* Master = Source != nullptr ? Source->GetDataSet() : nullptr;
    if (Master == nullptr || !Master->GetActive() || FMasterFields.empty() || FDetailFields.empty() ||
        FOptions->GetLocalMasterDetail())
        return true;
    const bool CaseSensitive = FIRecordSet == nullptr || TRecordSetCaseQuery::CaseSensitive(FIRecordSet);
    size_t MasterPos = 0, DetailPos = 0;
    while (MasterPos < FMasterFields.size() && DetailPos < FDetailFields.size()) {
        TField* MasterField = Master->FindField(ExtractFieldName(FMasterFields, MasterPos));
        TField* DetailField = FindField(ExtractFieldName(FDetailFields, DetailPos));
        if (MasterField == nullptr || DetailField == nullptr)
            continue;
        const Variant M = MasterField->GetValue();
        const Variant D = DetailField->GetValue();
        const TVarType MT = M.VarType(), DT = D.VarType();
        bool Differs;
        if (!CaseSensitive && MT == varString && DT == varString)
            Differs = AnsiCompareText(M.AsString(), D.AsString()) != 0;
        else if (!CaseSensitive && (MT == varOleStr || MT == varUString) && (DT == varOleStr || DT == varUString)) {
            const String MS = M.AsString(), DS = D.AsString();
            Differs = CompareTextW(MS.c_str(), DS.c_str()) != 0;
        } else
            Differs = !VarEqual(M, D);
        if (Differs)
            return false;
    }
    return true;
}

void TCustomDADataSet::InternalPost()
{
    if (GetState() == dsBrowse)
        return;
    TDADataSetUpdater* U = GetUpdater();
    const bool Holds = U != nullptr && U->HoldsConnection();
    ScopeExit End{[this, Holds] {
        if (Holds)
            EndConnection();
    }};
    TMemDataSet::InternalPost();
    // A record moved to another master is no longer one of this detail's.
    if (!BelongsToMaster())
        if (auto* M = dynamic_cast<TMemData*>(Data))
            M->RemoveRecord();
}

// ---------------------------------------------------------------------------
// Default values of new records

void TCustomDADataSet::SetDefaultExpressionValues()
{
    FInSettingDefaultExpressionValues = true;
    ScopeExit Clear{[this] { FInSettingDefaultExpressionValues = false; }};
    std::unique_ptr<TSQLParser> Parser = GetParserClass()(String());
    Parser->SetOmitBlank(true);
    Parser->SetOmitComment(true);
    Parser->SetQuotedString(true);
    Parser->SetUppered(false);
    Parser->SetDecSeparator(u'.');
    const Char LocaleSeparator = FormatSettings().DecimalSeparator;

    String Expressions;
    std::vector<TField*> Pending;
    for (Integer I = 0; I < GetFieldCount(); ++I) {
        TField* F = GetFields()[I];
        const String Expr = F->GetDefaultExpression();
        if (Expr.empty())
            continue;
        String Literal;
        Integer Code = lcEnd;
        if (PlainLiteral(*Parser, Expr, Literal, Code)) {
            if (Code == lcString)
                Literal = AnsiDequotedStr(Literal, Literal[0]);
            if (IsNumericFieldType(F->GetDataType()) && LocaleSeparator != u'.')
                Literal = StringReplace(Literal, u".", String(1, LocaleSeparator), rfReplaceAll);
            F->SetAsString(Literal);
            continue;
        }
        Variant Value;
        if (TDADataSetUpdater* U = GetUpdater(); U != nullptr && U->GetDefaultExpressionValue(Expr, Value)) {
            F->SetValue(Value);
            continue;
        }
        Expressions += (Expressions.empty() ? String() : u", ") + Expr;
        Pending.push_back(F);
    }
    if (Pending.empty())
        return;

    // The expressions the client cannot evaluate are asked of the server,
    // all in one statement.
    TDADataSetService* S = GetDAService();
    TCustomDAConnection* C = UsedConnection();
    if (S == nullptr || C == nullptr)
        DatabaseError(u"Connection is not defined", this);
    const String SQL = S->GetSQLGenerator()->GenerateSelectValues(Expressions);
    BeginConnection(true);
    ScopeExit EndUse{[this] { EndConnection(); }};
    std::unique_ptr<TCustomDADataSet> Q(C->CreateDataSet(nullptr));
    TDBAccessUtils::SetLockDebug(Q.get(), true);
    Q->SetTransaction(UsedUpdateTransaction());
    TDBAccessUtils::SetSQLText(Q.get(), SQL, false, false);
    Cardinal MessageID = 0;
    const bool Monitor = MonitorActive();
    if (Monitor)
        C->SQLMonitorClass()->SQLExecute(this, SQL, Q->GetParams(), u"Select default values", MessageID, true);
    Q->Open();
    if (Monitor)
        C->SQLMonitorClass()->SQLExecute(this, SQL, Q->GetParams(), u"Select default values", MessageID, false);
    for (size_t I = 0; I < Pending.size() && static_cast<Integer>(I) < Q->GetFieldCount(); ++I)
        Pending[I]->SetValue(Q->GetFields()[static_cast<Integer>(I)]->GetValue());
    Q->Close();
}

// ---------------------------------------------------------------------------
// Parameters of update statements

void TCustomDADataSet::AssignFieldType(TDAParam* Param, TFieldDesc* FieldDesc)
{
    TFieldType T = GetFieldType(FieldDesc->GetDataType());
    if (T == ftString && FieldDesc->GetFixed())
        T = ftFixedChar;
    else if (T == ftWideString && FieldDesc->GetFixed())
        T = ftFixedWideChar;
    else if (T == ftMemo && FieldDesc->GetLength() >= 256)
        T = ftString;
    else if (T == ftWideMemo && FieldDesc->GetLength() >= 256)
        T = ftWideString;
    Param->SetDataType(T);
    Param->SetSubDataType(FieldDesc->GetSubDataType() != 0 ? FieldDesc->GetSubDataType() : FieldDesc->GetDataType());
    auto* CRDesc = dynamic_cast<TCRFieldDesc*>(FieldDesc);
    Param->SetNational(CRDesc != nullptr && CRDesc->GetIsNational());
    Param->SetEncryptor(CRDesc != nullptr ? CRDesc->GetEncryptor() : TEncryptionMethod());
    Param->SetSize(FieldDesc->GetLength());
}

namespace {

// The value object of a blob field in a record buffer, given to the
// parameter: the old value as a copy of its own taken from the blob's
// rollback view (the record's blob goes on changing), the new one shared.
void AssignBlobFromBuffer(TCustomDADataSet* DS, TData* Data, TDAParam* Param, TFieldDesc* Desc, bool Old,
                          TRecordBuffer Buf)
{
    TBlob* Blob = Buf != nullptr ? Data->GetBlob(Desc, Buf) : nullptr;
    if (Blob == nullptr) {
        DS->AssignParamObject(Param, nullptr);
        return;
    }
    if (!Old) {
        DS->AssignParamObject(Param, Blob);
        return;
    }
    TBlob* Copy = Blob->Clone(true, true);
    DS->AssignParamObject(Param, Copy);
    Copy->Release();
}

}  // namespace

void TCustomDADataSet::AssignFieldValue(TDAParam* Param, TField* Field, bool Old)
{
    TFieldDesc* Desc = GetFieldDesc(Field);
    if (Param->IsBlobDataType(Field->GetDataType()) && Desc != nullptr && Desc->GetIsBlob()) {
        // The column's type before the blob: a later change of type would
        // drop the blob again, and a memo a mapping rule shows as the other
        // kind of memo still holds the column's form.
        Param->SetDataType(GetFieldType(Desc->GetDataType()));
        AssignBlobFromBuffer(this, Data, Param, Desc, Old, Old ? GetOldValueRecBuf() : GetNewValueRecBuf());
    } else
        Param->AssignFieldValue(Field, Old ? Field->GetOldValue() : Field->GetValue());
    if (Desc != nullptr)
        AssignFieldType(Param, Desc);
}

void TCustomDADataSet::AssignFieldValue(TDAParam* Param, TFieldDesc* FieldDesc, bool Old)
{
    AssignFieldType(Param, FieldDesc);
    TRecordBuffer Buf = Old ? GetOldValueRecBuf() : GetNewValueRecBuf();
    if (FieldDesc->GetIsBlob()) {
        AssignBlobFromBuffer(this, Data, Param, FieldDesc, Old, Buf);
        return;
    }
    Variant V = Null();
    if (Buf != nullptr)
        Data->GetFieldAsVariant(FieldDesc, Buf, V);
    if (V.IsNull() || V.IsEmpty())
        Param->Clear();
    else
        Param->SetValue(V);
}

bool TCustomDADataSet::AssignParamObject(TDAParam* Param, TSharedObject* Obj)
{
    TSharedObject* Previous = Param->GetParamObject();
    if (Obj == nullptr)
        Param->Clear();
    else
        Param->SetParamObject(Obj);
    return Obj != Previous;
}

String TCustomDADataSet::ExpandMacros(const String& Text) const
{
    String Result = Text;
    if (FMacros != nullptr && FMacros->GetCount() > 0)
        FMacros->Expand(Result);
    return Result;
}
