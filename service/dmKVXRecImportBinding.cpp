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

#include <cmath>

namespace {

bool IsDateParamType(const String& Type)
{
    return SameText(Type, u"DATE") || SameText(Type, u"DATETIME") || SameText(Type, u"TIME");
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

String ParamNameOf(const TMSParam* Param)
{
    String Name = Param->GetName();
    if (!Name.empty() && Name[0] == u'@')
        Name.erase(0, 1);
    return Name;
}

}  // namespace

void TdtmKVXRecImport::BindStoredProcParams()
{
    FParamMappings->ParamByName(u"Format")->SetAsString(xsFormatFK);
    FParamMappings->ParamByName(u"StoredProc")->SetValue(FStoredProcs->FieldByName(u"FKStoredProcs")->GetValue());
    TOpenGuard Mappings(FParamMappings);
    FDataMappings->ParamByName(u"Format")->SetAsString(xsFormatFK);
    TOpenGuard Values(FDataMappings);

    FParamMappings->First();
    while (!FParamMappings->GetEof()) {
        TField* Input = FParamMappings->FieldByName(u"InputParam");
        if (!Input->IsNull() && Input->GetAsBoolean()) {
            TMSParam* Param = FspImport->ParamByName(FParamMappings->FieldByName(u"ParamName")->GetAsString());
            const String Name = ParamNameOf(Param);
            for (int I = 0; I < FPendingImports->GetFieldCount(); ++I) {
                TField* Field = FPendingImports->GetFields()[I];
                if (SameText(Field->GetFieldName(), Name))
                    BindParamValue(Param, Field);
            }
            if (!FParamMappings->FieldByName(u"LocalVarName")->GetAsString().empty())
                BindLocalVar(Param);
        }
        FParamMappings->Next();
    }
}

void TdtmKVXRecImport::BindLocalVar(TMSParam* Param)
{
    Param->SetText(FLocalVars->GetItem(FParamMappings->FieldByName(u"LocalVarName")->GetAsString()));
}

void TdtmKVXRecImport::ApplyDefaultValue(TMSParam* Param)
{
    TField* Default = FParamMappings->FieldByName(u"DefaultValue");
    if (!Default->IsNull())
        Param->SetValue(Default->GetValue());
}

void TdtmKVXRecImport::BindParamValue(TMSParam* Param, TField* Field)
{
    try {
        if (Param->IsNull())
            ApplyDefaultValue(Param);
        if (Field->IsNull() || Field->GetAsString().empty())
            return;
        const Variant ImportFieldName = FParamMappings->FieldByName(u"ImportFieldName")->GetValue();
        if (FDataMappings->Locate(u"ImportFieldName", ImportFieldName, TLocateOptions{loCaseInsensitive}))
            MapImportValue(Param, Field);
        else if (!FParamMappings->FieldByName(u"SpecialProcessing")->IsNull())
            ApplySpecialProcessing(Param, Field);
        else if (IsDateParamType(FParamMappings->FieldByName(u"ParamDataType")->GetAsString()))
            BindDateParam(Param, Field);
        else
            Param->SetText(Field->GetAsString());
    } catch (const EImportException& E) {
        RecordImportError(Field, E.GetMessage());
        throw;
    }
}

void TdtmKVXRecImport::MapImportValue(TMSParam* Param, TField* Field)
{
    const String Code = Field->GetAsString();
    const String Description =
        Format(u"Category: {%s} Value: {%s}",
               {UpperCase(FDataMappings->FieldByName(u"category")->GetAsString()), UpperCase(Code)});
    const Variant ImportFieldName = FParamMappings->FieldByName(u"ImportFieldName")->GetValue();
    if (!FDataMappings->Locate(u"ImportFieldName;ImportCode", VarArrayOf({ImportFieldName, Variant(Code)}),
                               TLocateOptions{loCaseInsensitive}))
        throw EImportException(u"Unmapped value " + Description);

    const String ValueField = VarToStr(FDataMappings->FieldByName(u"ValueField")->GetValue());
    FLookupValue->MacroByName(u"Column")->SetValue(ValueField);
    FLookupValue->MacroByName(u"Table")->SetValue(VarToStr(FDataMappings->FieldByName(u"DBTableName")->GetValue()));
    FLookupValue->ParamByName(u"UniqueKey")->SetValue(FDataMappings->FieldByName(u"FKKVXCode")->GetValue());
    TOpenGuard Lookup(FLookupValue);
    if (FLookupValue->IsEmpty())
        throw EImportException(u"Cannot locate system code " + Description);
    Param->SetText(FLookupValue->FieldByName(ValueField)->GetAsString());
}

void TdtmKVXRecImport::BindDateParam(TMSParam* Param, TField* Field)
{
    const String Type = FParamMappings->FieldByName(u"ParamDataType")->GetAsString();
    const String Text = Field->GetAsString();
    TDateTime Value;
    if (!TryStrToDateTime(Text, Value))
        Value = VarToDateTime(Variant(Text));
    if (Value < StrToDate(u"01/01/1753"))
        throw EImportException(u"%s is an unsupported date. Valid range is 01/01/1753 through 12/31/9999", {Text});
    if (SameText(Type, u"DateTime"))
        Param->SetAsDateTime(Value);
    else if (SameText(Type, u"Date"))
        Param->SetAsDateTime(std::trunc(Value));
    else if (SameText(Type, u"Time"))
        Param->SetAsDateTime(Value - std::trunc(Value));
}

void TdtmKVXRecImport::RecordImportError(TField* Field, const String& Message)
{
    if (FErrors == nullptr) {
        // Nobody would hear of the error otherwise, and the row would wait
        // in the staging table for ever without a word.
        this->Message(u"Import row " + FPendingImports->FieldByName(u"UniqueKey")->GetAsString() + u": " + Message,
                      ImportMessageError);
        FRowErrorReported = true;
        return;
    }
    FErrors->Append();
    try {
        FErrors->FieldByName(u"UniqueKey")->SetAsString(FPendingImports->FieldByName(u"UniqueKey")->GetAsString());
        FErrors->FieldByName(u"Format")->SetAsString(FPawnShops->FieldByName(u"FKFormat")->GetAsString());
        FErrors->FieldByName(u"Category")->SetAsString(
            FDataMappings->GetActive() && !FDataMappings->IsEmpty()
                ? FDataMappings->FieldByName(u"Category")->GetAsString()
                : String());
        FErrors->FieldByName(u"Value")->SetAsString(Field->GetAsString());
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
