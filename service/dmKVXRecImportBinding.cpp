// Binding of a configured procedure's input parameters from a staged row.
//
// Each parameter mapping names a parameter of the procedure; the staged
// row's field of the same name gives its value, through the first of these
// that applies:
//
//   default     a null parameter takes the mapping's DefaultValue first;
//   empty       an empty or null field stops here (the default stays);
//   value map   the field's code is translated through the format's value
//               mappings and the lookup table they name;
//   special     part of the field (a part of a street address, a state
//               code, the time of day) by the mapping's SpecialProcessing
//               selector;
//   date        DATE, DATETIME and TIME parameters get a checked date;
//   text        otherwise the field's text as it is.
//
// A local variable named by the mapping overrides all of that. Import
// errors on the way are written to the host's Errors dataset and raised
// again, so that the row is rolled back.
#include "service/dmKVXRecImport.h"

#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <cmath>
#include <optional>

namespace {

bool IsDateParamType(const String& Type)
{
    return SameText(Type, u"DATE") || SameText(Type, u"DATETIME") || SameText(Type, u"TIME");
}

// A value as a part of a run cache's key: null (or unassigned) and the
// empty text are different keys.
String BindingKeyPart(const Variant& Value)
{
    return Value.IsNull() || Value.IsEmpty() ? String(1, u'\x2') : u"=" + VarToStr(Value);
}

// Opened here, closed on every way out.
class TOpenGuard {
public:
    explicit TOpenGuard(TDataSet* DataSet) : FDataSet(DataSet) { FDataSet->Open(); }
    ~TOpenGuard()
    {
        try {
            FDataSet->Close();
        } catch (...) {
        }
    }
    TOpenGuard(const TOpenGuard&) = delete;
    TOpenGuard& operator=(const TOpenGuard&) = delete;

private:
    TDataSet* FDataSet;
};

// A text as a message shows it: at most a line's worth.
String ShortImportText(const String& Text)
{
    constexpr std::size_t Most = 40;
    return Text.size() <= Most ? Text : Text.substr(0, Most) + u"...";
}

// The parameter's own name without its '@', read in place.
StringView ParamNameOf(const TMSParam* Param)
{
    StringView Name = Param->GetName();
    if (!Name.empty() && Name[0] == u'@')
        Name.remove_prefix(1);
    return Name;
}

// Param's place in Params (it is one of them).
int ParamIndexOf(TMSParams* Params, const TMSParam* Param)
{
    for (int I = 0; I < Params->GetCount(); ++I)
        if (Params->GetItem(I) == Param)
            return I;
    assert(!"a parameter found is not in its list");
    return -1;
}

}  // namespace

void TdtmKVXRecImport::ReadParamMappings(TRunProcedure& Procedure)
{
    Procedure.Mappings.clear();
    FParamMappings->ParamByName(u"Format")->SetAsString(xsFormatFK);
    FParamMappings->ParamByName(u"StoredProc")->SetValue(Procedure.FKStoredProcs);
    TOpenGuard Mappings(FParamMappings);
    for (FParamMappings->First(); !FParamMappings->GetEof(); FParamMappings->Next()) {
        TParamMapping& M = Procedure.Mappings.emplace_back();
        M.ParamName = FParamMappings->FieldByName(u"ParamName")->GetAsString();
        TField* Input = FParamMappings->FieldByName(u"InputParam");
        M.InputParam = !Input->IsNull() && Input->GetAsBoolean();
        M.ImportFieldName = FParamMappings->FieldByName(u"ImportFieldName")->GetValue();
        M.DefaultValue = FParamMappings->FieldByName(u"DefaultValue")->GetValue();
        M.ParamDataType = FParamMappings->FieldByName(u"ParamDataType")->GetAsString();
        M.SpecialProcessing = FParamMappings->FieldByName(u"SpecialProcessing")->GetValue();
        M.LocalVarName = FParamMappings->FieldByName(u"LocalVarName")->GetAsString();
    }
    Procedure.MappingsRead = true;
}

void TdtmKVXRecImport::BindStoredProcParams()
{
    // Outside ProcessPendingImports: the current StoredProcs row, read now.
    TRunProcedure Standalone;
    TRunProcedure* Procedure = FProcedure;
    if (Procedure == nullptr) {
        Standalone.SPName = FStoredProcs->FieldByName(u"SPName")->GetAsString();
        Standalone.FKStoredProcs = FStoredProcs->FieldByName(u"FKStoredProcs")->GetValue();
        Procedure = &Standalone;
    }
    if (!Procedure->MappingsRead)
        ReadParamMappings(*Procedure);

    // Within a run the value mappings stay open until its end; each
    // binding starts on their first row, as a fresh open would.
    std::optional<TOpenGuard> Values;
    // The binding ends with the value mappings where it left them, on
    // every way out; while an error of the binding unwinds, that error is
    // the one that goes on, not one of the placing.
    struct TPlaceMappings {
        TdtmKVXRecImport* Module;
        ~TPlaceMappings()
        {
            try {
                Module->PlaceDataMappings();
            } catch (...) {
                Module->FDataMappingsRow = 0;
            }
        }
    } PlaceMappings{this};
    FDataMappingsRow = 0;
    if (FRun != nullptr && FDataMappings->GetActive()) {
        WantDataMappingsRow(-1);
    } else {
        FDataMappings->ParamByName(u"Format")->SetAsString(xsFormatFK);
        if (FRun != nullptr)
            FDataMappings->Open();
        else
            Values.emplace(FDataMappings);
    }

    // Within a run each mapping's parameter is searched for at the first
    // row and then taken by its place, as long as the procedure's list is
    // the one it was found in (ClearParams, just before this binding):
    // the same parameters, in the same order, under the same names. A
    // reprepare that describes the procedure anew makes the search again.
    TMSParams* Params = CallProc()->GetParams();
    const bool KeepPlaces = FRun != nullptr && Procedure == FProcedure && Procedure->ParamsChecked;
    Procedure->ParamsChecked = false;

    struct TCurrentMapping {
        const TParamMapping*& Current;
        ~TCurrentMapping() { Current = nullptr; }
    } Current{FMapping};
    for (const TParamMapping& M : Procedure->Mappings) {
        if (!M.InputParam)
            continue;
        FMapping = &M;
        FRowParamName = M.ParamName;
        TMSParam* Param = KeepPlaces && M.ParamIndex >= 0 ? Params->GetItem(M.ParamIndex) : nullptr;
        if (Param == nullptr) {
            Param = CallProc()->FindParam(M.ParamName);
            if (Param == nullptr)
                RaiseUnknownParameter(M.ParamName);
            if (KeepPlaces)
                M.ParamIndex = ParamIndexOf(Params, Param);
        }
        assert(Param == CallProc()->FindParam(M.ParamName));
        for (const Integer I : StagedFieldsOf(M, ParamNameOf(Param)))
            BindParamValue(Param, FPendingImports->GetFields()[I]);
        if (!M.LocalVarName.empty())
            BindLocalVar(Param);
    }
    FRowParamName.clear();
    PlaceDataMappings();
}

void TdtmKVXRecImport::ClearParams(TRunProcedure& Procedure, TMSParams* Params)
{
    // The list is compared with the one the places were found in on the
    // same walk that clears it.
    const int Count = Params->GetCount();
    bool Same = static_cast<std::size_t>(Count) == Procedure.ParamItems.size();
    for (int I = 0; I < Count; ++I) {
        TMSParam* Param = Params->GetItem(I);
        Param->Clear();
        Same = Same && Param == Procedure.ParamItems[I] && Param->GetName() == Procedure.ParamNames[I];
    }
    Procedure.ParamsChecked = true;
    if (Same)
        return;
    // Another list: what was found in the old one is searched for again.
    Procedure.ParamItems.resize(Count);
    Procedure.ParamNames.resize(Count);
    for (int I = 0; I < Count; ++I) {
        Procedure.ParamItems[I] = Params->GetItem(I);
        Procedure.ParamNames[I] = Procedure.ParamItems[I]->GetName();
    }
    for (const TParamMapping& M : Procedure.Mappings)
        M.ParamIndex = -1;
}

const std::vector<Integer>& TdtmKVXRecImport::StagedFieldsOf(const TParamMapping& M, StringView Name) const
{
    const TFields& Fields = FPendingImports->GetFields();
    const Integer Count = FPendingImports->GetFieldCount();
    // Within a run every row has the same fields: the search through all
    // of them for each parameter of each row is made at the first row, and
    // later rows only check that the fields found are still there and
    // named as they were.
    if (M.StagedFieldCount == Count && FRun != nullptr) {
        bool Same = true;
        for (const Integer I : M.StagedFieldIndexes)
            Same = Same && SameText(Fields[I]->GetFieldName(), Name);
        if (Same)
            return M.StagedFieldIndexes;
    }
    M.StagedFieldIndexes.clear();
    for (Integer I = 0; I < Count; ++I)
        if (SameText(Fields[I]->GetFieldName(), Name))
            M.StagedFieldIndexes.push_back(I);
    M.StagedFieldCount = Count;
    return M.StagedFieldIndexes;
}

void TdtmKVXRecImport::RaiseUnknownParameter(const String& ParamName)
{
    // The server describes a procedure that does not exist (or that this
    // login may not see) with no parameters at all, the result's aside:
    // every mapped parameter would then be "not found", which sends the
    // operator to the mappings instead of the procedure.
    TMSParams* Params = CallProc()->GetParams();
    bool Described = false;
    for (int I = 0; I < Params->GetCount() && !Described; ++I)
        Described = Params->GetItem(I)->GetParamType() != ptResult;
    const String Procedure = FProcedure != nullptr ? FProcedure->SPName : CallProc()->GetStoredProcName();
    // The procedure is what is missing, not the parameter bound first.
    if (!Described) {
        FRowParamName.clear();
        throw Exception(u"Stored procedure '%s' does not exist (or this login may not run it)", {Procedure});
    }
    // The framework's own parameter-not-found error.
    CallProc()->ParamByName(ParamName);
    assert(!"a parameter that FindParam did not find was found");
    throw Exception(u"Parameter '%s' not found", {ParamName});
}

void TdtmKVXRecImport::BindLocalVar(TMSParam* Param)
{
    assert(FMapping != nullptr);
    Param->SetText(FLocalVars->GetItem(FMapping->LocalVarName));
}

void TdtmKVXRecImport::ApplyDefaultValue(TMSParam* Param)
{
    assert(FMapping != nullptr);
    if (!FMapping->DefaultValue.IsNull() && !FMapping->DefaultValue.IsEmpty())
        Param->SetValue(FMapping->DefaultValue);
}

void TdtmKVXRecImport::BindParamValue(TMSParam* Param, TField* Field)
{
    bool ValueMapped = false;
    try {
        if (Param->IsNull())
            ApplyDefaultValue(Param);
        if (PendingFieldIsNull(Field))
            return;
        String OwnText;
        const String& Text = PendingFieldText(Field, OwnText);
        if (Text.empty())
            return;
        assert(FMapping != nullptr);
        // Whether the field's values are mapped is the same for every row
        // of a run: the mapping keeps the answer rather than making the
        // search's key again for each row.
        if (FRun != nullptr && FMapping->FieldMappingRow >= 0) {
            ValueMapped = FMapping->FieldMappingRow > 0;
            if (ValueMapped)
                WantDataMappingsRow(FMapping->FieldMappingRow);
        } else {
            ValueMapped = LocateDataMapping(u"ImportFieldName", {FMapping->ImportFieldName});
            if (FRun != nullptr)
                FMapping->FieldMappingRow = ValueMapped ? DataMappingsRecNo() : 0;
        }
        if (ValueMapped)
            MapImportValue(Param, Field);
        else if (!FMapping->SpecialProcessing.IsNull() && !FMapping->SpecialProcessing.IsEmpty())
            ApplySpecialProcessing(Param, Field);
        else if (IsDateParamType(FMapping->ParamDataType))
            BindDateParam(Param, Field);
        else
            Param->SetText(Text);
    } catch (const EImportException& E) {
        RecordImportError(Field, E.GetMessage(), ValueMapped);
        throw;
    }
}

bool TdtmKVXRecImport::LocateDataMapping(const String& KeyFields, const std::vector<Variant>& KeyValues)
{
    const auto Search = [&] {
        // A search that finds nothing leaves them where they stood.
        PlaceDataMappings();
        return FDataMappings->Locate(KeyFields, KeyValues.size() == 1 ? KeyValues[0] : VarArrayOf(KeyValues),
                                     TLocateOptions{loCaseInsensitive});
    };
    if (FRun == nullptr)
        return Search();
    // The value mappings stay open and unchanged for the whole run, so a
    // search answers the same for every row; searching them again cost a
    // good part of each row's time.
    String Key = KeyFields;
    for (const Variant& Value : KeyValues) {
        Key += u'\x1';
        Key += BindingKeyPart(Value);
    }
    const auto It = FRun->MappingRows.find(Key);
    if (It == FRun->MappingRows.end()) {
        const bool Found = Search();
        FRun->MappingRows.emplace(Key, Found ? FDataMappings->GetRecNo() : 0);
        return Found;
    }
    if (It->second == 0)
        return false;
    WantDataMappingsRow(It->second);
    return true;
}

void TdtmKVXRecImport::WantDataMappingsRow(Integer Row)
{
    assert(Row > 0 || Row == -1);
    FDataMappingsRow = Row;
    // Outside a run nothing is kept from one binding to the next: the move
    // is made at once.
    if (FRun == nullptr)
        PlaceDataMappings();
}

Integer TdtmKVXRecImport::DataMappingsRecNo()
{
    if (FDataMappingsRow > 0)
        return FDataMappingsRow;
    PlaceDataMappings();
    return FDataMappings->GetRecNo();
}

void TdtmKVXRecImport::PlaceDataMappings()
{
    const Integer Row = FDataMappingsRow;
    FDataMappingsRow = 0;
    if (Row == 0 || !FDataMappings->GetActive())
        return;
    if (Row < 0)
        FDataMappings->First();
    else if (FDataMappings->GetRecNo() != Row)
        FDataMappings->SetRecNo(Row);
}

void TdtmKVXRecImport::MapImportValue(TMSParam* Param, TField* Field)
{
    assert(FMapping != nullptr);
    String OwnCode;
    const String& Code = PendingFieldText(Field, OwnCode);
    // A code mapped before in this run: its value, and the mappings' row
    // the search left current (a later refusal names that row's category).
    String MappedKey;
    if (FRun != nullptr) {
        // The import field's part is the mapping's for the whole run.
        if (FMapping->MappedKeyPrefix.empty())
            FMapping->MappedKeyPrefix = BindingKeyPart(FMapping->ImportFieldName) + u'\x1';
        MappedKey.reserve(FMapping->MappedKeyPrefix.size() + Code.size());
        MappedKey += FMapping->MappedKeyPrefix;
        MappedKey += Code;
        if (const auto It = FRun->MappedValues.find(MappedKey); It != FRun->MappedValues.end()) {
            WantDataMappingsRow(It->second.MappingRow);
            Param->SetText(It->second.Value);
            return;
        }
    }
    const auto Mapped = [&](const String& Value) {
        if (FRun != nullptr)
            FRun->MappedValues.emplace(MappedKey, TRunConfiguration::TMappedValue{DataMappingsRecNo(), Value});
        Param->SetText(Value);
    };
    PlaceDataMappings();
    const String Description =
        Format(u"Category: {%s} Value: {%s}",
               {UpperCase(FDataMappings->FieldByName(u"category")->GetAsString()), UpperCase(Code)});
    if (!LocateDataMapping(u"ImportFieldName;ImportCode", {FMapping->ImportFieldName, Variant(Code)}))
        throw EImportException(u"Unmapped value " + Description);

    PlaceDataMappings();
    const String ValueField = VarToStr(FDataMappings->FieldByName(u"ValueField")->GetValue());
    const String Table = VarToStr(FDataMappings->FieldByName(u"DBTableName")->GetValue());
    const Variant Key = FDataMappings->FieldByName(u"FKKVXCode")->GetValue();
    // Within a run each code's system value is looked up once; a lookup
    // that failed is asked again.
    String CacheKey;
    if (FRun != nullptr) {
        const Char Sep = u'\x1';
        CacheKey = ValueField + Sep + Table + Sep +
                   BindingKeyPart(Key);
        const auto It = FRun->LookupValues.find(CacheKey);
        if (It != FRun->LookupValues.end()) {
            if (!It->second)
                throw EImportException(u"Cannot locate system code " + Description);
            Mapped(*It->second);
            return;
        }
    }
    FLookupValue->MacroByName(u"Column")->SetValue(ValueField);
    FLookupValue->MacroByName(u"Table")->SetValue(Table);
    FLookupValue->ParamByName(u"UniqueKey")->SetValue(Key);
    std::optional<String> Value;
    {
        TOpenGuard Lookup(FLookupValue);
        if (!FLookupValue->IsEmpty())
            Value = FLookupValue->FieldByName(ValueField)->GetAsString();
    }
    if (FRun != nullptr)
        FRun->LookupValues.emplace(CacheKey, Value);
    if (!Value)
        throw EImportException(u"Cannot locate system code " + Description);
    Mapped(*Value);
}

void TdtmKVXRecImport::BindDateParam(TMSParam* Param, TField* Field)
{
    assert(FMapping != nullptr);
    const String& Type = FMapping->ParamDataType;
    String OwnText;
    const String& Text = PendingFieldText(Field, OwnText);
    const TDateTime Value = ReadImportDateTime(Text);
    // Past the end of 9999 no server type holds the value either.
    if (Value < StrToDate(u"01/01/1753") || Value >= EncodeDate(9999, 12, 31) + 1)
        throw EImportException(u"%s is an unsupported date. Valid range is 01/01/1753 through 12/31/9999",
                               {ShortImportText(Text)});
    if (SameText(Type, u"DateTime"))
        Param->SetAsDateTime(Value);
    else if (SameText(Type, u"Date"))
        Param->SetAsDateTime(std::trunc(Value));
    else if (SameText(Type, u"Time"))
        Param->SetAsDateTime(Value - std::trunc(Value));
}

void TdtmKVXRecImport::RecordImportError(TField* Field, const String& Message, bool ValueMapped)
{
    // The value mappings' current row is the field's own only when the
    // field went through them; any other refusal (a date out of range, a
    // special processing) would be labelled with whatever mapping was
    // looked at last, so it names the import field instead.
    PlaceDataMappings();
    const bool MappingRow = ValueMapped && FDataMappings->GetActive() && !FDataMappings->IsEmpty();
    const String Mapped = FMapping != nullptr ? VarToStr(FMapping->ImportFieldName) : String();
    const String FieldName = Mapped.empty() ? Field->GetFieldName() : Mapped;
    WriteRowError(MappingRow ? FDataMappings->FieldByName(u"Category")->GetAsString() : FieldName,
                  Field->GetAsString(), Message);
}

void TdtmKVXRecImport::WriteRowError(const String& Category, const String& Value, const String& Message)
{
    // Told of the row as it is staged now, not as the run read it.
    CheckRowAsRead();
    if (FErrors == nullptr) {
        // Nobody would hear of the error otherwise, and the row would wait
        // in the staging table for ever without a word.
        this->Message(ImportRowName(PendingRowKey()) + u": " + ImportReasonText(Message) + RowContext(String()),
                      ImportMessageError);
        FRowErrorReported = true;
        return;
    }
    FErrors->Append();
    try {
        FErrors->FieldByName(u"UniqueKey")->SetAsString(PendingRowKey());
        FErrors->FieldByName(u"Format")->SetAsString(FPawnShops->FieldByName(u"FKFormat")->GetAsString());
        FErrors->FieldByName(u"Category")->SetAsString(Category);
        FErrors->FieldByName(u"Value")->SetAsString(Value);
        FErrors->FieldByName(u"ErrorMessage")->SetAsString(Message);
        FErrors->Post();
        // The host hears of it through its Errors row.
        FRowErrorReported = true;
    } catch (...) {
        try {
            FErrors->Cancel();
        } catch (...) {
        }
        throw;
    }
}

TDateTime TdtmKVXRecImport::ReadImportDateTime(const String& Text)
{
    TDateTime Value;
    if (!TryStrToDateTime(Text, Value)) {
        try {
            Value = VarToDateTime(Variant(Text));
        } catch (const Exception&) {
            throw EImportException(u"%s is not a valid date", {ShortImportText(Text)});
        }
    }
    if (!std::isfinite(Value))
        throw EImportException(u"%s is not a valid date", {ShortImportText(Text)});
    return Value;
}
