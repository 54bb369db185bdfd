// Field encryption settings of the SQL dataset (TDAEncryption): which
// encryptor the dataset's record set uses and for which fields, and the
// rewrite of a whole dataset that turns plain stored values into encrypted
// ones.
//
// The record set does the per-value work: it decrypts fetched values and
// hands each encrypted field's encryption method to the parameters of the
// update statements, so a row that is edited and posted reaches the server
// encrypted. EncryptDataSet relies on exactly that: it posts every row with
// every field reassigned, inside one transaction, and undoes the
// transaction when any row fails so that a table is never left half plain.
#include "framework/DBAccessDataSet.h"
#include "rtl/ScopeExit.h"

#include "framework/DBAccessService.h"

#include <cassert>

TDAEncryption::TDAEncryption(TCustomDADataSet* Owner) : FOwner(Owner)
{
    assert(Owner != nullptr);
}

TDAEncryption::~TDAEncryption() = default;

void TDAEncryption::SetEncryptor(TCREncryptor* Value)
{
    if (Value == FEncryptor)
        return;
    if (FEncryptor != nullptr)
        FOwner->RemoveFreeNotification(FEncryptor);
    // Values already fetched were decrypted (or not) by the old encryptor:
    // the rows must be read again.
    FOwner->Disconnect(true);
    FEncryptor = Value;
    if (Value != nullptr)
        FOwner->FreeNotification(Value);
    if (TCRRecordSet* R = FOwner->GetIRecordSet())
        R->SetEncryptor(Value);
}

void TDAEncryption::SetFields(const String& Value)
{
    if (Value == FFields)
        return;
    FOwner->CheckInactive();
    FFields = Value;
    if (TCRRecordSet* R = FOwner->GetIRecordSet())
        R->SetProp(propEncryptedFields, Variant(Value));
}

bool TDAEncryption::IsDescEncrypted(TFieldDesc* Desc) const
{
    auto* CRDesc = dynamic_cast<TCRFieldDesc*>(Desc);
    TRecordBuffer RecBuf = nullptr;
    if (CRDesc == nullptr || !FOwner->GetActiveRecBuf(RecBuf))
        return false;
    return FOwner->GetIRecordSet()->GetEncrypted(CRDesc, RecBuf);
}

bool TDAEncryption::IsFieldEncrypted(const String& FieldName) const
{
    TCRRecordSet* R = FOwner->GetIRecordSet();
    return R != nullptr && IsDescEncrypted(R->FindField(FieldName));
}

bool TDAEncryption::IsFieldEncrypted(Integer FieldNo) const
{
    TCRRecordSet* R = FOwner->GetIRecordSet();
    if (R == nullptr || FieldNo < 1 || FieldNo > R->GetFields().GetCount())
        return false;
    return IsDescEncrypted(R->GetFields()[FieldNo - 1]);
}

void TDAEncryption::EncryptDataSet(bool AutoCommitExplicitTransaction)
{
    TCustomDADataSet* D = FOwner;
    D->CheckActive();
    if (D->GetState() != dsBrowse)
        DatabaseErrorFmt(u"DataSet must be in the %s state", {String(u"dsBrowse")}, D);
    if (D->GetUpdatesPending())
        DatabaseError(u"DataSet must not have pending updates", D);
    if (FEncryptor == nullptr)
        DatabaseError(u"Encryptor is not defined", D);
    if (FFields.empty())
        DatabaseError(u"Fields for encryption are not defined", D);

    TBookmark Bookmark = D->GetBookmark();
    D->DisableControls();
    TDADataSetOptions* Options = D->GetOptions();
    const bool SavedUpdateAllFields = Options->GetUpdateAllFields();
    // Every field is written, so that each encrypted one is.
    Options->SetUpdateAllFields(true);
    ScopeExit Restore{[&] {
        Options->SetUpdateAllFields(SavedUpdateAllFields);
        try {
            if (D->GetActive() && D->BookmarkValid(Bookmark))
                D->GotoBookmark(Bookmark);
        } catch (const Exception&) {
            // The original error (if any) is the one that matters.
        }
        D->FreeBookmark(Bookmark);
        D->EnableControls();
    }};

    TCustomDAConnection* C = D->UsedConnection();
    if (C == nullptr)
        DatabaseError(u"Connection is not defined", D);
    TDATransaction* T = D->UsedUpdateTransaction();
    if (T == nullptr)
        DatabaseError(u"Transaction not assigned", D);
    const bool StartedHere = !T->GetActive();
    if (StartedHere)
        T->StartTransaction();
    try {
        D->First();
        while (!D->GetEof()) {
            D->Edit();
            for (Integer I = 0; I < D->GetFieldCount(); ++I) {
                TField* F = D->GetFields()[I];
                if (F->CanModify())
                    F->SetValue(F->GetValue());
            }
            D->Post();
            D->Next();
        }
        if (D->GetCachedUpdates())
            D->ApplyUpdates();
        if (StartedHere || AutoCommitExplicitTransaction) {
            if (C->IsMultipleTransactionsSupported())
                T->CommitRetaining();
            else
                T->Commit();
            if (D->GetCachedUpdates())
                D->CommitUpdates();
        }
    } catch (...) {
        if (D->GetState() != dsBrowse) {
            try {
                D->Cancel();
            } catch (const Exception&) {
            }
        }
        if (D->GetCachedUpdates()) {
            try {
                D->CancelUpdates();
            } catch (const Exception&) {
            }
        }
        try {
            if (T->GetActive()) {
                if (!C->IsMultipleTransactionsSupported() || StartedHere)
                    T->Rollback();
                else
                    T->RollbackRetaining();
            }
        } catch (const Exception&) {
        }
        throw;
    }
}

void TDAEncryption::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TDAEncryption*>(Dest);
    if (D == nullptr) {
        TPersistent::AssignTo(Dest);
        return;
    }
    D->SetEncryptor(FEncryptor);
    D->SetFields(FFields);
}
