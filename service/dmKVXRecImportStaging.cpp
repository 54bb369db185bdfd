// Staging of an import file: every row of the import dataset becomes a row
// of ZNT.dbo.PawnImportStaging with a new key, its creation time, its
// business number, and, for each input parameter of the format's
// procedures that names an import field, that field's value in the staging
// column of the parameter's name. The whole file is one transaction: it is
// staged completely or not at all, so that a file refused in part can be
// sent again without staging any of its rows twice.
#include "service/dmKVXRecImport.h"

#include "service/BvUniqueID.h"

#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"

bool TdtmKVXRecImport::ProcessImportFile(TDataSet* importData)
{
    if (importData == nullptr || !importData->GetActive() || importData->IsEmpty())
        return true;
    FCancelProcessing = false;
    FPawnShops->Open();
    // The default business selects the format of every row; rows staged
    // under an unknown number would go through whatever business happened
    // to be current.
    if (!FPawnShops->Locate(u"MBINO", Variant(xsMBINO), TLocateOptions{})) {
        Message(Format(u"Pawnshop with MBI Number %s could not be found.", {xsMBINO}), ImportMessageError);
        return false;
    }
    FImportData = importData;
    FRejectedRows = 0;
    try {
        importData->Open();
        if (importData->IsEmpty()) {
            FImportData = nullptr;
            return false;
        }
        FPendingImports->Open();
        importData->First();
        FdbCFG->StartTransaction();
        DoRecordCount(importData->GetRecordCount());
        while (!importData->GetEof()) {
            DoProgress();
            if (FCancelProcessing) {
                FdbCFG->Rollback();
                FImportData = nullptr;
                return false;
            }
            StageImportRecord();
            importData->Next();
        }
        if (FRejectedRows > 0) {
            FdbCFG->Rollback();
            FImportData = nullptr;
            return false;
        }
        FdbCFG->Commit();
    } catch (const EImportException&) {
        RollbackAfterError();
        FImportData = nullptr;
        return false;
    } catch (...) {
        RollbackAfterError();
        FImportData = nullptr;
        throw;
    }
    FImportData = nullptr;
    return true;
}

void TdtmKVXRecImport::StageImportRecord()
{
    FPendingImports->Append();
    try {
        try {
            FPendingImports->FieldByName(u"UniqueKey")->SetAsString(NewUniqueKey());
            FPendingImports->FieldByName(u"Created")->SetAsDateTime(Now());
            FPendingImports->FieldByName(u"MBINo")->SetAsString(ResolveMBINo());
            const String Format = FPawnShops->FieldByName(u"FKFormat")->GetAsString();
            FStoredProcs->ParamByName(u"Format")->SetAsString(Format);
            FStoredProcs->Open();
            while (!FStoredProcs->GetEof()) {
                FParamMappings->ParamByName(u"Format")->SetAsString(Format);
                FParamMappings->ParamByName(u"StoredProc")
                    ->SetValue(FStoredProcs->FieldByName(u"FKStoredProcs")->GetValue());
                FParamMappings->Open();
                try {
                    while (!FParamMappings->GetEof()) {
                        TField* Input = FParamMappings->FieldByName(u"InputParam");
                        TField* ImportName = FParamMappings->FieldByName(u"ImportFieldName");
                        if (!Input->IsNull() && Input->GetAsBoolean() && !ImportName->IsNull()) {
                            // A parameter may be configured with SQL Server's
                            // "@"; its staging column carries the bare name.
                            String Column = FParamMappings->FieldByName(u"ParamName")->GetAsString();
                            if (!Column.empty() && Column[0] == u'@')
                                Column.erase(0, 1);
                            TField* Staged = FPendingImports->FindField(Column);
                            TField* Imported = FImportData->FindField(ImportName->GetAsString());
                            if (Staged != nullptr && Imported != nullptr && Staged->IsNull())
                                Staged->SetAsString(Imported->GetAsString());
                        }
                        FParamMappings->Next();
                    }
                } catch (...) {
                    // The next row reads every mapping list from its start.
                    FParamMappings->Close();
                    throw;
                }
                FParamMappings->Close();
                FStoredProcs->Next();
            }
            FPendingImports->Post();
        } catch (...) {
            FStoredProcs->Close();
            throw;
        }
        FStoredProcs->Close();
    } catch (const Exception& E) {
        // The row is refused, but not in silence: the file is answered
        // false and rolled back, and each refused row is named.
        try {
            FPendingImports->Cancel();
        } catch (...) {
        }
        ++FRejectedRows;
        Message(Format(u"Import row %d could not be staged: %s", {FImportData->GetRecNo(), E.GetMessage()}),
                ImportMessageError);
    }
}

String TdtmKVXRecImport::ResolveMBINo()
{
    const Variant Current = FPawnShops->FieldByName(u"UNIQUEKEY")->GetValue();
    TField* StoreField = FImportData->FindField(u"store_id");
    const String Store = StoreField != nullptr ? StoreField->GetAsString() : String();
    if (!Store.empty() && FPawnShops->Locate(u"StoreId", Variant(Store), TLocateOptions{})) {
        const String Result = FPawnShops->FieldByName(u"MBINO")->GetAsString();
        FPawnShops->Locate(u"UNIQUEKEY", Current, TLocateOptions{});
        return Result;
    }
    return xsMBINO;
}
