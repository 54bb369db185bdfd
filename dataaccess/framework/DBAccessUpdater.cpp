// The dataset updater: writes a dataset's changes to the server.
//
// Every statement runs through PerformSQL: CheckUpdateSQL picks the text
// (the text handed in, the collected batch, the dataset's own text for the
// kind, or a generated statement) and the component that runs it (one
// dataset per statement kind, kept between statements, in the lock
// transaction when one is fixed); WriteUQParams binds its parameters from
// the record buffers; the rows it touched are checked and a returned row is
// copied into the record. Locks run in a transaction of the updater's own,
// or in a savepoint of the transaction that is already active, so that a
// cancel can undo them without touching other work.
#include "framework/DBAccessService.h"

#include "rtl/ScopeExit.h"
#include "rtl/StrUtils.h"

#include <cassert>
#include <cmath>
#include <utility>
#include <vector>

namespace {

bool StartsWithWord(const String& Text, const String& Word)
{
    const String T = UpperCase(Trim(Text));
    return T.compare(0, Word.size(), Word) == 0;
}

// Savepoint names are identifiers of at most 30 characters on some servers.
constexpr size_t SavepointNameLength = 30;

// About one millisecond in days: date-times closer than this are the same
// moment once the server has rounded them.
constexpr double DateTimeEpsilon = 1.1576048564e-08;

bool IsRefreshKind(const TStatementTypes& T)
{
    return T.Contains(stRefresh) || T.Contains(stRefreshQuick) || T.Contains(stRefreshCheckDeleted);
}

}  // namespace

TDADataSetUpdater::TDADataSetUpdater(TDataSetService* AOwner)
    : TDataSetUpdater(AOwner),
      FDADataSet(static_cast<TCustomDADataSet*>(AOwner->GetDataSet())),
      FDAService(static_cast<TDADataSetService*>(AOwner))
{
    assert(dynamic_cast<TDADataSetService*>(AOwner) != nullptr);
}

TDADataSetUpdater::~TDADataSetUpdater() = default;

// ---------------------------------------------------------------------------
// Statement text and component

TStrings* TDADataSetUpdater::GetUpdateStatement(TStatementType StatementType)
{
    switch (StatementType) {
    case stInsert:
    case stUpdate:
    case stDelete:
    case stLock:
    case stRefresh:
    case stRecCount:
        return DS()->GetUpdateSQL(StatementType);
    default:
        return nullptr;
    }
}

TDATransaction* TDADataSetUpdater::LockTransaction() const { return FDADataSet->UsedUpdateTransaction(); }

void TDADataSetUpdater::CheckUpdateQuery(TStatementType StatementType)
{
    TCustomDAConnection* C = DS()->UsedConnection();
    if (C == nullptr)
        DatabaseError(u"Connection is not defined", DS());
    std::unique_ptr<TComponent>& Slot = FUpdateComponents[StatementType];
    if (!Slot)
        Slot.reset(C->CreateDataSet(nullptr));
    FUpdateQuery = Slot.get();
    auto* Q = dynamic_cast<TCustomDADataSet*>(Slot.get());
    TDATransaction* T = FFixedTransaction;
    if (T == nullptr) {
        T = DS()->UsedUpdateTransaction();
        if (StatementType == stRefresh || StatementType == stCustom) {
            TDATransaction* U = DS()->GetUpdateTransaction();
            if (U == nullptr || !U->GetActive())
                T = DS()->UsedTransaction();
        }
    }
    if (Q == nullptr) {
        TDBAccessUtils::SetTransaction(Slot.get(), T);
        return;
    }
    if (Q->GetConnection() != C)
        Q->SetConnection(C);
    Q->FLockDebug = true;
    Q->Close();
    if (Q->GetTransaction() != T)
        Q->SetTransaction(T);
    Q->SetReadOnly(true);
    TDADataSetOptions* O = Q->GetOptions();
    TDADataSetOptions* Src = DS()->GetOptions();
    O->SetNumberRange(false);
    O->SetFlatBuffers(true);
    O->SetTrimFixedChar(Src->GetTrimFixedChar());
    O->SetTrimVarChar(Src->GetTrimVarChar());
    O->SetSetEmptyStrToNull(Src->GetSetEmptyStrToNull());
    O->SetFullRefresh(Src->GetFullRefresh());
    O->SetCompressBlobMode(Src->GetCompressBlobMode());
    if (StatementType == stRefresh || StatementType == stRefreshQuick || StatementType == stRefreshCheckDeleted)
        O->SetLongStrings(Src->GetLongStrings());
    // A row the statement reads holds encrypted values as the server keeps
    // them; its record set decrypts them as the dataset's own does, so a
    // refresh copies plain values and a lock compares like with like.
    if (TDAEncryption* Own = DS()->GetEncryption()) {
        Q->GetEncryption()->SetEncryptor(Own->GetEncryptor());
        Q->GetEncryption()->SetFields(Own->GetFields());
    }
    if (StatementType == stBatchUpdate) {
        Q->SetParamCheck(false);
        Q->GetParams()->Clear();
    }
    SetUpdateQueryOptions(StatementType);
}

void TDADataSetUpdater::CheckUpdateSQL(const String& SQL, const TStatementTypes& StatementTypes, bool AllowGenerate)
{
    FParamsInfo.Clear();
    TStatementTypes Types = StatementTypes;
    if (Types.Contains(stLock) && Types.Contains(stRefresh))
        Types.Exclude(stRefresh);  // the lock statement reads the row as well
    TStatementType Kind = stCustom;
    Integer Count = 0;
    for (Integer k = 0; k < StatementTypeCount; ++k)
        if (Types.Contains(static_cast<TStatementType>(k))) {
            Kind = static_cast<TStatementType>(k);
            ++Count;
        }
    if (Count != 1)
        Kind = stCustom;
    FStatementType = Kind;
    // A component of the update object runs its own statement untouched.
    if (TCustomDAUpdateSQL* UO = DS()->GetUpdateObject(); UO != nullptr && UO->GetObject(Kind) != nullptr) {
        FUpdateQuery = UO->GetObject(Kind);
        if (Trim(TDBAccessUtils::GetSQLText(FUpdateQuery)).empty())
            DatabaseError(u"SQL property of InsertObject, ModifyObject, DeleteObject or RefreshObject cannot be empty");
        return;
    }
    CheckUpdateQuery(Kind);
    TComponent* Q = FUpdateQuery;
    TDBAccessUtils::SetAutoCommit(Q, (Types.Contains(stInsert) || Types.Contains(stUpdate) ||
                                      Types.Contains(stDelete) || Types.Contains(stBatchUpdate)) &&
                                         DS()->GetAutoCommit());

    // The dataset's own text for a kind; a refresh text that begins with
    // WHERE is only a condition on the dataset's query.
    auto OwnText = [this](TStatementType K) {
        TStrings* L = GetUpdateStatement(K);
        String Text = L != nullptr ? Trim(DS()->ExpandMacros(L->GetText())) : String();
        if (TCustomDAUpdateSQL* UO = DS()->GetUpdateObject(); UO != nullptr && UO->GetSQLText(K) != nullptr &&
                                                               !Trim(UO->GetSQLText(K)->GetText()).empty())
            Text = Trim(UO->GetSQLText(K)->GetText());
        if (K == stRefresh && StartsWithWord(Text, u"WHERE"))
            Text = DS()->AddWhereCondition(DS()->GetFinalSQL(), Trim(Text.substr(5)));
        return Text;
    };

    String Text = SQL;
    if (Text.empty() && Kind == stBatchUpdate)
        Text = PrepareBatchSQL(FBatchSQLs);
    bool Generated = false;
    bool Substituted = false;
    auto Generate = [&](TStatementType K) {
        TDASQLGenerator* G = FDAService->GetSQLGenerator();
        bool Substitute;
        if (Types.Contains(stRefreshQuick) || Types.Contains(stRefreshCheckDeleted))
            Substitute = false;
        else if (!Types.Contains(stRefresh) && K != stRefresh)
            Substitute = true;
        else
            Substitute = DS()->GetParamCount() == 0 && !DS()->GetOptions()->GetFullRefresh();
        G->SetSubstituteParamName(Substitute);
        G->SetDMLRefresh(DS()->GetDMLRefresh());
        const bool ModifiedOnly = !DS()->GetComponentState().Contains(csDesigning) &&
                                  !DS()->GetOptions()->GetUpdateAllFields();
        String R = G->GenerateSQL(&FParamsInfo, static_cast<_TStatementType>(K), ModifiedOnly,
                                  IsBatchUpdate() ? FBatchStatements : -1);
        Generated = !R.empty();
        Substituted = Generated && Substitute;
        return R;
    };
    if (Text.empty()) {
        Text = OwnText(Kind);
        if (Kind == stLock && StartsWithWord(Text, u"FOR")) {
            // A lock clause: the refresh statement locks the row it reads.
            String Refresh = OwnText(stRefresh);
            if (Refresh.empty() && AllowGenerate)
                Refresh = Generate(stRefresh);
            Text = Refresh.empty() ? String() : Refresh + u"\r\n" + Text;
        }
    }
    if (Text.empty() && AllowGenerate)
        Text = Generate(Kind);

    TDAParams* Params = TDBAccessUtils::GetParams(Q);
    if (Substituted) {
        Params->Clear();
        for (Integer i = 0; i < FParamsInfo.GetCount(); ++i) {
            TDAParamInfo* PI = FParamsInfo.GetItem(i);
            TDAParam* P = Params->CreateParam(ftUnknown, PI->ParamName, ptInput);
            if (PI->ParamType != pdUnknown)
                P->SetParamType(static_cast<TParamType>(PI->ParamType));
        }
    }
    if (Generated) {
        // A generated refresh names its columns by alias ("_n"); a generated
        // lock reads the table's own columns, which carry the dataset's names.
        if (auto* QD = dynamic_cast<TCustomDADataSet*>(Q); QD != nullptr && QD->GetEncryption() != nullptr) {
            const String& Aliased = FDAService->GetSQLGenerator()->GetRefreshSQLFields();
            if (!Aliased.empty())
                QD->GetEncryption()->SetFields(Aliased);
        }
        const bool Disconnected = DS()->UsedConnection()->GetOptions()->GetDisconnectedMode();
        if (TDBAccessUtils::GetSQLText(Q) != Text || !DS()->GetOptions()->GetPrepareUpdateSQL() || Disconnected) {
            const bool LockMacros = Kind == stInsert || Kind == stUpdate || Kind == stDelete;
            TDBAccessUtils::SetSQLText(Q, Text, Substituted, LockMacros);
        }
    } else if (TDBAccessUtils::GetSQLText(Q) != Text) {
        if (Kind != stBatchUpdate)
            Params->Clear();
        TDBAccessUtils::SetSQLText(Q, Text, Kind == stBatchUpdate, false);
    }
}

// ---------------------------------------------------------------------------
// Parameters

TField* TDADataSetUpdater::FindFieldByParamName(const String& ParamName, bool& Old, TDataSet*& Master)
{
    Old = false;
    Master = nullptr;
    if (TField* F = DS()->FindField(ParamName))
        return F;
    const String Upper = UpperCase(ParamName);
    String Name = ParamName;
    if (Upper.compare(0, 4, u"OLD_") == 0) {
        Old = true;
        Name = ParamName.substr(4);
    } else if (Upper.compare(0, 4, u"MAS_") == 0 && DS()->IsMasterActive()) {
        Master = DS()->GetMasterSource()->GetDataSet();
        return Master->FindField(ParamName.substr(4));
    }
    if (!Name.empty() && Name[0] >= u'0' && Name[0] <= u'9') {
        const Integer No = StrToIntDef(Name, 0);
        return No >= 1 && No <= DS()->GetFieldCount() ? DS()->GetFields()[No - 1] : nullptr;
    }
    return DS()->FindField(Name);
}

void TDADataSetUpdater::WriteUQParams(const TStatementTypes& StatementTypes)
{
    const bool Batching = IsBatchUpdate() && FStatementType != stBatchUpdate;
    TDAParams* Params = Batching ? FBatchParams.get() : TDBAccessUtils::GetParams(FUpdateQuery);
    const Integer Start = Batching ? FBatchParamBase : 0;
    const Integer Count = Params->GetCount() - Start;
    const bool UseRecords = FParamsInfo.GetCount() > 0 && !StatementTypes.Contains(stRefreshQuick) &&
                            !StatementTypes.Contains(stRefreshCheckDeleted);
    // A refresh's records match its last parameters; the first ones are the
    // dataset's own.
    const Integer Skip = Count - FParamsInfo.GetCount();
    const bool RefreshKind = IsRefreshKind(StatementTypes);
    const bool Inserting = DS()->GetState() == dsInsert && !DS()->GetInDeferredPost();
    TData* Data = DS()->GetData();
    TSQLInfo* Info = DS()->GetSQLInfo();
    FWrittenForms.clear();
    for (Integer i = 0; i < Count; ++i) {
        TDAParam* P = Params->GetItem(Start + i);
        TFieldDesc* FD = nullptr;
        TField* F = nullptr;
        TDataSet* Master = nullptr;
        bool Old = false;
        if (UseRecords && i - Skip >= 0 && i - Skip < FParamsInfo.GetCount()) {
            TDAParamInfo* PI = FParamsInfo.GetItem(i - Skip);
            FD = PI->FieldDesc;
            Old = PI->Old;
            F = DS()->GetField(FD);
        }
        String Name = Info != nullptr ? Info->UnQuote(P->GetName()) : P->GetName();
        if (Batching && UpperCase(Name).compare(0, 2, u"P_") == 0) {
            const size_t Sep = Name.find(u'_', 2);
            if (Sep != String::npos)
                Name = Name.substr(Sep + 1);
        }
        if (F == nullptr && FD == nullptr) {
            const bool LinkedByParams = RefreshKind && DS()->GetMasterSource() != nullptr &&
                                        DS()->GetMasterFields().empty() && DS()->GetDetailFields().empty() &&
                                        DS()->GetParamCount() > 0 && DS()->FindParam(Name) != nullptr;
            if (!LinkedByParams)
                F = FindFieldByParamName(Name, Old, Master);
        }
        if (F != nullptr) {
            if (KeepParamType() && (P->GetParamType() == ptOutput || P->GetParamType() == ptResult)) {
                P->SetDataType(F->GetDataType());
                P->SetValue(Null());
            } else if (Master != nullptr) {
                P->AssignFieldValue(F, Old ? F->GetOldValue() : F->GetValue());
            } else {
                TFieldDesc* Desc = FD != nullptr ? FD : DS()->GetFieldDesc(F);
                const bool UseOld = Old && !Inserting;
                if (Desc != nullptr && Desc->GetIsBlob()) {
                    // The record's blob itself goes to the server, not a
                    // copy of its bytes.
                    DS()->AssignFieldValue(P, F, UseOld);
                    if (!KeepParamType())
                        SetDefaultParamType(P);
                    continue;
                }
                void* Buf = UseOld ? DS()->GetOldValueRecBuf() : DS()->GetNewValueRecBuf();
                Variant V = Null();
                if (Buf != nullptr)
                    Data->GetFieldAsVariant(Desc, Buf, V);
                // A refresh finds the row by what the server holds for it.
                if (BindEncryptedValue(P, Desc, V, UseOld || RefreshKind)) {
                    if (!KeepParamType())
                        SetDefaultParamType(P);
                    continue;
                }
                // The type first: it carries the field's encryption.
                if (Desc != nullptr)
                    DS()->AssignFieldType(P, Desc);
                // A field a mapping rule shows as another type still has
                // the column's value in the record: the parameter keeps the
                // column's type, or the server would get the value in the
                // shown type's form (a date as its day count).
                auto* CRDesc = dynamic_cast<TCRFieldDesc*>(Desc);
                if (CRDesc != nullptr && CRDesc->GetOnDemandConverter() != nullptr) {
                    if (V.IsNull() || V.IsEmpty())
                        P->Clear();
                    else
                        P->SetValue(V);
                } else
                    P->AssignFieldValue(F, V);
            }
        } else {
            if (FD == nullptr)
                FD = Data->FindField(Name);
            TDAParam* Own = DS()->FindParam(Name);
            const bool CopyOwn = Own != nullptr && (RefreshKind || Own->GetParamType() == ptResult);
            const Word Kind = FD != nullptr ? FD->GetDataType() : dtUnknown;
            if (Kind == dtObject || Kind == dtArray || Kind == dtTable) {
                // Structured values travel as the record's object.
                void* Buf = DS()->GetNewValueRecBuf();
                DS()->AssignParamObject(P, Buf != nullptr ? Data->GetObject(FD, Buf) : nullptr);
            } else if (FD != nullptr && FD->GetIsBlob() && !CopyOwn) {
                DS()->AssignFieldValue(P, FD, Old && !Inserting);
            } else if (CopyOwn) {
                P->Assign(Own);
            } else if (FD != nullptr) {
                void* Buf = Old && !Inserting ? DS()->GetOldValueRecBuf() : DS()->GetNewValueRecBuf();
                Variant V = Null();
                if (Buf != nullptr)
                    Data->GetFieldAsVariant(FD, Buf, V);
                if (!BindEncryptedValue(P, FD, V, (Old && !Inserting) || RefreshKind)) {
                    DS()->AssignFieldType(P, FD);
                    P->SetValue(V);
                }
            } else if (!DS()->BeforeUpdateExecute && P->GetParamType() != ptOutput &&
                       P->GetParamType() != ptResult) {
                DatabaseErrorFmt(u"Not found field corresponding parameter %s", {P->GetName()});
            }
        }
        if (!KeepParamType())
            SetDefaultParamType(P);
    }
}

bool TDADataSetUpdater::BindEncryptedValue(TDAParam* P, TFieldDesc* Desc, const Variant& V, bool Search)
{
    auto* Field = dynamic_cast<TCRFieldDesc*>(Desc);
    if (Field == nullptr || !Field->GetEncryptor() || Field->GetIsBlob())
        return false;
    auto* RS = dynamic_cast<TCRRecordSet*>(DS()->GetData());
    if (RS == nullptr)
        return false;
    Variant Stored = Null();
    // The store stands on the row (reading the old-value buffer puts it
    // there); a record being inserted is not in the store yet.
    PItemHeader Item = DS()->GetState() == dsInsert ? nullptr : RS->GetCurrentItem();
    if (!Search || !RS->FindStoredValue(Field, Item, Stored))
        Stored = TParamDesc::EncryptValue(Field->GetEncryptor(), RS->GetDecryptDataType(Field->GetDataType()),
                                          V.IsEmpty() ? Variant(Null()) : V);
    if (!Search)
        FWrittenForms.emplace_back(Field, Stored);
    DS()->AssignFieldType(P, Desc);
    // The value is in the server's form already.
    P->SetEncryptor(nullptr);
    if (Stored.IsNull() || Stored.IsEmpty())
        P->Clear();
    else
        P->SetValue(Stored);
    return true;
}

// ---------------------------------------------------------------------------
// Running

bool TDADataSetUpdater::NeedReturnParams()
{
    return DS()->GetOptions()->GetReturnParams() || DS()->GetDMLRefresh();
}

bool TDADataSetUpdater::UpdateMonitorActive() const { return DS()->MonitorActive(); }

void TDADataSetUpdater::SetRowsAffected(Integer Value) { DS()->FRowsAffected = Value; }

namespace {

// The monitor's caption of a set of kinds: their names without "st",
// joined by ",".
String KindsCaption(const TStatementTypes& Types)
{
    static const Char* const Names[StatementTypeCount] = {u"Query",        u"Insert",       u"Update",
                                                          u"Delete",       u"Lock",         u"Refresh",
                                                          u"Custom",       u"RefreshQuick", u"RefreshCheckDeleted",
                                                          u"BatchUpdate",  u"RecCount"};
    String Caption;
    for (Integer k = 0; k < StatementTypeCount; ++k)
        if (Types.Contains(static_cast<TStatementType>(k)))
            Caption += (Caption.empty() ? String() : u",") + Names[k];
    return Caption;
}

// A change for which no statement could be made because the dataset knows
// no table to write to: returning would leave it in the dataset only, as if
// it were written.
void CheckChangeWritten(bool Written, TCustomDADataSet* D)
{
    if (Written)
        return;
    TCRRecordSet* R = D->GetIRecordSet();
    if (R == nullptr || R->GetUpdatingTableInfo() == nullptr)
        DatabaseError(u"Cannot write the record: no table to update is known for the dataset's query");
}

}  // namespace

void TDADataSetUpdater::UpdateExecute(const TStatementTypes& StatementTypes)
{
    const bool Monitor = UpdateMonitorActive();
    Cardinal MessageID = 0;
    TDASQLMonitorClass* M = Monitor ? DS()->UsedConnection()->SQLMonitorClass() : nullptr;
    const String Caption = Monitor ? KindsCaption(StatementTypes) : String();
    if (Monitor)
        M->SQLExecute(FUpdateQuery, TDBAccessUtils::GetSQLText(FUpdateQuery), TDBAccessUtils::GetParams(FUpdateQuery),
                      Caption, MessageID, true);
    TDBAccessUtils::Execute(FUpdateQuery);
    if (Monitor)
        M->SQLExecute(FUpdateQuery, TDBAccessUtils::GetSQLText(FUpdateQuery), TDBAccessUtils::GetParams(FUpdateQuery),
                      Caption, MessageID, false);
}

bool TDADataSetUpdater::PerformSQL(const String& SQL, const TStatementTypes& StatementTypes)
{
    DS()->BeginConnection(true);
    ScopeExit End{[this] { DS()->EndConnection(); }};
    CheckUpdateSQL(SQL, StatementTypes, true);
    TComponent* Q = FUpdateQuery;
    auto* QD = dynamic_cast<TCustomDADataSet*>(Q);
    bool KeepOpen = false;
    ScopeExit Close{[&] {
        if (QD != nullptr && !KeepOpen)
            QD->Close();
    }};
    if (Trim(TDBAccessUtils::GetSQLText(Q)).empty())
        return false;
    TDAParams* Params = TDBAccessUtils::GetParams(Q);
    const bool Batching = IsBatchUpdate();
    const bool Queued = Batching && FStatementType != stBatchUpdate;
    if (FStatementType == stBatchUpdate) {
        Params->Assign(FBatchParams.get());
    } else if (Queued) {
        // The statement joins the batch: its text and copies of its
        // parameters, which are bound now from this record.
        if (!FBatchParams)
            FBatchParams = std::make_unique<TDAParams>(nullptr);
        FBatchParamBase = FBatchParams->GetCount();
        for (Integer i = 0; i < Params->GetCount(); ++i) {
            TDAParam* P = Params->GetItem(i);
            FBatchParams->CreateParam(P->GetDataType(), P->GetName(), P->GetParamType());
        }
        WriteUQParams(StatementTypes);
        if (FBatchStatements > 0)
            FBatchSQLs += u"\r\n";
        FBatchSQLs += Trim(TDBAccessUtils::GetSQLText(Q)) + u";";
        ++FBatchStatements;
        return true;
    } else {
        WriteUQParams(StatementTypes);
    }

    Params->SetParamsChangeType(ctUserChecked);
    {
        ScopeExit Back{[Params] { Params->SetParamsChangeType(ctGenerated); }};
        if (DS()->BeforeUpdateExecute) {
            DS()->BeforeUpdateExecute(DS(), StatementTypes, Params);
            for (Integer i = 0; i < Params->GetCount(); ++i)
                if (Params->GetItem(i)->GetDataType() == ftUnknown)
                    DatabaseErrorFmt(u"Unknown data type of parameter %s", {Params->GetItem(i)->GetName()});
        }
        UpdateExecute(StatementTypes);
    }

    const bool OnlyQuick = StatementTypes == TStatementTypes{stRefreshQuick} ||
                           StatementTypes == TStatementTypes{stRefreshCheckDeleted};
    const bool RowlessLock = StatementTypes == TStatementTypes{stLock} && !LockReturnsRow();
    if (OnlyQuick && QD != nullptr) {
        KeepOpen = true;  // the quick refresh reads the rows itself
    } else if (RowlessLock) {
        // A lock on the whole table reads no row: nothing to count or check.
    } else if ((StatementTypes.Contains(stLock) || StatementTypes.Contains(stRefresh)) && QD != nullptr &&
               QD->GetActive()) {
        QD->Last();
        const Integer Rows = QD->GetRecordCount();
        DS()->FRowsAffected = Rows;
        if (DS()->GetOptions()->GetStrictUpdate() && Rows != 1)
            DatabaseErrorFmt(u"Refresh failed. Found %d records", {Rows});
        const bool Check = (FCheckMode == cmException || FCheckMode == cmRefresh) &&
                           !DS()->GetRefreshOptions().Contains(roBeforeEdit);
        if (Rows > 0 && (StatementTypes.Contains(stRefresh) || (StatementTypes.Contains(stLock) && Check)))
            CopyRecordFromQuery(StatementTypes);
    } else if (!Batching) {
        const Integer Rows = TDBAccessUtils::GetRowsAffected(Q);
        DS()->FRowsAffected = Rows;
        if (DS()->GetOptions()->GetStrictUpdate() && Rows != 1)
            DatabaseErrorFmt(u"Update failed. Found %d records", {Rows});
        if (Rows != 0 && !FWrittenForms.empty() &&
            (StatementTypes.Contains(stInsert) || StatementTypes.Contains(stUpdate)))
            if (auto* RS = dynamic_cast<TCRRecordSet*>(DS()->GetData())) {
                // An inserted record's statements run before the store adds it.
                RS->KeepWrittenValues(DS()->GetState() == dsInsert ? nullptr : RS->GetCurrentItem(),
                                      StatementTypes.Contains(stInsert), std::move(FWrittenForms));
                FWrittenForms.clear();
            }
        if (NeedReturnParams() || StatementTypes.Contains(stRefresh))
            CopyReturnedValues();
    }
    if (DS()->AfterUpdateExecute)
        DS()->AfterUpdateExecute(DS(), StatementTypes, Params);
    return true;
}

void TDADataSetUpdater::CopyRecordFromQuery(const TStatementTypes& StatementTypes)
{
    auto* Q = dynamic_cast<TCustomDADataSet*>(FUpdateQuery);
    assert(Q != nullptr);
    Q->First();
    TData* Data = DS()->GetData();
    void* Target = DS()->InCacheProcessing() ? static_cast<void*>(DS()->NewCacheRecBuf)
                                             : static_cast<void*>(DS()->ActiveBuffer());
    const TDataSetState State = DS()->GetState();
    const bool InEdit = State == dsEdit || State == dsInsert || State == dsSetKey;
    const bool Compare = StatementTypes.Contains(stLock) && FCheckMode == cmException &&
                         !DS()->GetRefreshOptions().Contains(roBeforeEdit);
    // The row's encrypted values as the server holds them: the statements
    // that find this row again search by them (the encryption is salted).
    TCRRecordSet* QRS = Q->GetIRecordSet();
    PItemHeader QItem = nullptr;
    if (QRS != nullptr) {
        Q->UpdateCursorPos();
        QItem = QRS->GetCurrentItem();
    }
    std::vector<std::pair<TCRFieldDesc*, Variant>> StoredForms;
    for (Integer i = 0; i < Q->GetFieldCount(); ++i) {
        TField* Src = Q->GetFields()[i];
        const String& Name = Src->GetFieldName();
        const Integer n = TDASQLGenerator::DecodeFieldIndex(Name);
        TFieldDesc* FD = n >= 0 && n < Data->GetFields().GetCount() ? Data->GetFields()[n] : Data->FindField(Name);
        if (FD == nullptr)
            continue;
        const Variant V = Src->GetValue();
        if (Compare) {
            void* Buf = InEdit || DS()->GetCachedUpdates() ? DS()->GetOldValueRecBuf() : DS()->ActiveBuffer();
            Variant Cur = Null();
            if (Buf != nullptr)
                Data->GetFieldAsVariant(FD, Buf, Cur);
            if (!FieldValuesEqual(Cur, V))
                DatabaseError(u"Record was changed by another user");
            continue;
        }
        if (DS()->GetField(FD) == nullptr)
            continue;
        Data->PutFieldAsVariant(FD, Target, V);
        auto* Encrypted = dynamic_cast<TCRFieldDesc*>(FD);
        auto* Read = dynamic_cast<TCRFieldDesc*>(Q->GetFieldDesc(Src));
        Variant Stored;
        if (Encrypted != nullptr && Encrypted->GetDecryptor() && !Encrypted->GetIsBlob() && Read != nullptr &&
            QItem != nullptr && QRS->FindStoredValue(Read, QItem, Stored))
            StoredForms.emplace_back(Encrypted, std::move(Stored));
    }
    if (!StoredForms.empty())
        if (auto* RS = dynamic_cast<TCRRecordSet*>(Data))
            // A record being inserted is not in the store yet.
            RS->KeepWrittenValues(DS()->GetState() == dsInsert ? nullptr : RS->GetCurrentItem(), false,
                                  std::move(StoredForms));
    if (IsRefreshKind(StatementTypes) || !Compare) {
        if (!DS()->InCacheProcessing() && !FRefreshInUpdate)
            if (auto* M = dynamic_cast<TMemData*>(Data))
                M->RefreshRecord(Target);
    }
}

bool TDADataSetUpdater::FieldValuesEqual(const Variant& Value1, const Variant& Value2)
{
    const TVarType T1 = Value1.VarType();
    const TVarType T2 = Value2.VarType();
    if (T1 == T2 && (T1 == varDate || T1 == VarSQLTimeStamp()))
        return std::fabs(Value1.AsDouble() - Value2.AsDouble()) <= DateTimeEpsilon;
    if (Value1.IsNull() || Value2.IsNull() || Value1.IsEmpty() || Value2.IsEmpty())
        return T1 == T2;
    try {
        return VarCompareValue(Value1, Value2) == vrEqual;
    } catch (const Exception&) {
        return false;
    }
}

bool TDADataSetUpdater::GetDefaultExpressionValue(const String& /*DefExpr*/, Variant& /*Value*/) { return false; }

Variant TDADataSetUpdater::SelectDbValue(const String& OperationName, const String& SQL)
{
    DS()->BeginConnection(true);
    ScopeExit End{[this] { DS()->EndConnection(); }};
    CheckUpdateQuery(stCustom);
    auto* Q = dynamic_cast<TCustomDADataSet*>(FUpdateQuery);
    assert(Q != nullptr);
    ScopeExit Close{[Q] { Q->Close(); }};
    Q->GetParams()->Clear();
    TDBAccessUtils::SetSQLText(Q, SQL, false, false);
    const bool Monitor = UpdateMonitorActive();
    Cardinal MessageID = 0;
    if (Monitor)
        DS()->UsedConnection()->SQLMonitorClass()->SQLExecute(Q, SQL, Q->GetParams(), OperationName, MessageID, true);
    Q->Execute();
    if (Monitor)
        DS()->UsedConnection()->SQLMonitorClass()->SQLExecute(Q, SQL, Q->GetParams(), OperationName, MessageID, false);
    return Q->GetFieldCount() > 0 ? Q->GetFields()[0]->GetValue() : Unassigned();
}

bool TDADataSetUpdater::PerformProviderUpdate(TUpdateKind UpdateKind, TDataSet* Delta)
{
    const TStatementType Kind = UpdateKind == ukInsert ? stInsert : UpdateKind == ukDelete ? stDelete : stUpdate;
    DS()->BeginConnection(true);
    ScopeExit End{[this] { DS()->EndConnection(); }};
    CheckUpdateSQL(String(), {Kind}, false);
    if (Trim(TDBAccessUtils::GetSQLText(FUpdateQuery)).empty())
        return false;
    TDAParams* Params = TDBAccessUtils::GetParams(FUpdateQuery);
    for (Integer i = 0; i < Params->GetCount(); ++i) {
        TDAParam* P = Params->GetItem(i);
        const String Name = P->GetName();
        const bool Old = UpperCase(Name).compare(0, 4, u"OLD_") == 0;
        TField* F = Delta->FindField(Old ? Name.substr(4) : Name);
        if (F == nullptr)
            continue;  // a parameter no field stands for keeps its value
        Variant V = Old ? F->GetOldValue() : F->GetNewValue();
        if (!Old && V.IsEmpty())
            V = F->GetOldValue();
        P->AssignFieldValue(F, V);
    }
    auto* QD = dynamic_cast<TCustomDADataSet*>(FUpdateQuery);
    ScopeExit Close{[QD] {
        if (QD != nullptr)
            QD->Close();
    }};
    UpdateExecute({Kind});
    return true;
}

void TDADataSetUpdater::CloseUpdateComponents()
{
    for (auto& C : FUpdateComponents)
        if (auto* Q = dynamic_cast<TCustomDADataSet*>(C.get()))
            Q->UnPrepare();
}

// ---------------------------------------------------------------------------
// Insert, update, delete

bool TDADataSetUpdater::CanRefreshAfterInsert()
{
    return !DS()->GetDMLRefresh() || DS()->GetOptions()->GetFullRefresh();
}

bool TDADataSetUpdater::PerformAppend()
{
    const bool Written = PerformSQL(String(), {stInsert});
    CheckChangeWritten(Written, DS());
    if (!Written) {
        if (DS()->GetOptions()->GetStrictUpdate())
            DatabaseErrorFmt(u"Update failed. Found %d records", {0});
        return false;
    }
    if (!IsBatchUpdate()) {
        Variant Identity;
        if (TCRFieldDesc* IdentityField = FDAService->GetIdentityField();
            IdentityField != nullptr && GetIdentityFieldValue(Identity))
            SetFieldValueForced(IdentityField, Identity);
    }
    if (auto* Q = dynamic_cast<TCustomDADataSet*>(FUpdateQuery); Q != nullptr && !IsBatchUpdate())
        DS()->FLastInsertId = Q->GetLastInsertId();
    if (DS()->GetRefreshOptions().Contains(roAfterInsert) && CanRefreshAfterInsert() && !IsBatchUpdate())
        RefreshRecordInUpdate();
    return true;
}

bool TDADataSetUpdater::PerformUpdate() { return PerformUpdateDelete(stUpdate); }

bool TDADataSetUpdater::PerformDelete() { return PerformUpdateDelete(stDelete); }

bool TDADataSetUpdater::HasPendingCachedChange() const
{
    if (!FDADataSet->GetCachedUpdates())
        return false;
    TData* D = FDADataSet->GetData();
    return D->GetUpdateResult() != urApplied && D->GetUpdateStatus() != isUnmodified;
}

bool TDADataSetUpdater::PerformUpdateDelete(TStatementType StatementType)
{
    DS()->BeginConnection(true);
    ScopeExit End{[this] { DS()->EndConnection(); }};
    const TLockMode Mode = DS()->GetLockMode();
    const bool Cached = DS()->GetCachedUpdates();
    try {
        if (Mode == lmOptimistic && !HasPendingCachedChange()) {
            if (Cached)
                BeginCachedLock();
            try {
                LockRecord();
            } catch (...) {
                try {
                    UnLockRecord();
                    if (Cached)
                        EndCachedLock();
                } catch (...) {
                }
                throw;
            }
        }
        const bool Done = PerformSQL(String(), {StatementType});
        CheckChangeWritten(Done, DS());
        if (Done && StatementType == stUpdate && !IsBatchUpdate() &&
            DS()->GetRefreshOptions().Contains(roAfterUpdate) &&
            (DS()->GetOptions()->GetFullRefresh() || !DS()->GetDMLRefresh()))
            RefreshRecordInUpdate();
        if (!Done && Mode == lmOptimistic)
            UnLockRecord();
        if (FFixedTransaction != nullptr && (FLockTrStarted == ltsOnLock || FLockTrStarted == ltsOnLockCachedUpdates)) {
            if (DS()->GetAutoCommit())
                FFixedTransaction->Commit();
            FFixedTransaction = nullptr;
            FLockTrStarted = ltsNone;
        } else if (FFixedTransaction != nullptr && !Cached) {
            // The lock ran in a savepoint of a transaction someone else
            // owns; that transaction decides what becomes of the change.
            FFixedTransaction = nullptr;
        }
        return Done;
    } catch (...) {
        try {
            if (Cached && Mode == lmOptimistic) {
                UnLockRecord();
                EndCachedLock();
            } else if (Mode != lmNone)
                UnLockRecord();
        } catch (...) {
        }
        throw;
    }
}

void TDADataSetUpdater::SetFieldValueForced(TFieldDesc* FieldDesc, const Variant& Value)
{
    TField* F = DS()->GetField(FieldDesc);
    if (F == nullptr) {
        // No field object: straight into the record being written.
        void* Buf = DS()->InCacheProcessing() ? static_cast<void*>(DS()->NewCacheRecBuf)
                                              : static_cast<void*>(DS()->ActiveBuffer());
        if (Buf != nullptr)
            DS()->GetData()->PutFieldAsVariant(FieldDesc, Buf, Value);
        return;
    }
    const bool ReadOnly = F->GetReadOnly();
    F->SetReadOnly(false);
    ScopeExit Back{[F, ReadOnly] { F->SetReadOnly(ReadOnly); }};
    // Outside edit and insert (applying cached updates) the value goes
    // straight into the record being applied.
    const TDataSetState State = DS()->GetState();
    if (State == dsEdit || State == dsInsert) {
        if (Value.IsNull() || Value.IsEmpty())
            F->Clear();
        else
            F->SetValue(Value);
        return;
    }
    void* Buf = DS()->InCacheProcessing() ? static_cast<void*>(DS()->NewCacheRecBuf)
                                          : static_cast<void*>(DS()->ActiveBuffer());
    if (Buf != nullptr)
        DS()->GetData()->PutFieldAsVariant(FieldDesc, Buf, Value);
}

void TDADataSetUpdater::CopyReturnedValues()
{
    TDAParams* Params = TDBAccessUtils::GetParams(FUpdateQuery);
    if (Params == nullptr)
        return;
    const bool UseRecords = FParamsInfo.GetCount() == Params->GetCount();
    TData* Data = DS()->GetData();
    for (Integer i = 0; i < Params->GetCount(); ++i) {
        TDAParam* P = Params->GetItem(i);
        if (KeepParamType() && (P->GetParamType() == ptInput || P->GetParamType() == ptUnknown))
            continue;
        TFieldDesc* FD = nullptr;
        bool Old = false;
        if (UseRecords) {
            TDAParamInfo* PI = FParamsInfo.GetItem(i);
            FD = PI->FieldDesc;
            Old = PI->Old;
        } else {
            TDataSet* Master = nullptr;
            TField* F = FindFieldByParamName(P->GetName(), Old, Master);
            if (F == nullptr || Master != nullptr)
                continue;
            FD = DS()->GetFieldDesc(F);
        }
        if (FD == nullptr || Old)
            continue;
        // What goes in or comes back for an encrypted field is the server's
        // form of the value, never a value to show: the record keeps the
        // plain value it holds.
        if (auto* CRDesc = dynamic_cast<TCRFieldDesc*>(FD);
            CRDesc != nullptr && CRDesc->GetEncryptor() && !CRDesc->GetIsBlob())
            continue;
        if (P->GetIsNull()) {
            Variant Cur = Null();
            void* Buf = DS()->GetNewValueRecBuf();
            if (Buf != nullptr)
                Data->GetFieldAsVariant(FD, Buf, Cur);
            if (!Cur.IsNull())
                SetFieldValueForced(FD, Null());
            continue;
        }
        const Variant V = P->GetValue();
        Variant Cur = Null();
        void* Buf = DS()->GetNewValueRecBuf();
        if (Buf != nullptr)
            Data->GetFieldAsVariant(FD, Buf, Cur);
        bool Same = false;
        try {
            Same = !Cur.IsNull() && VarCompareValue(Cur, V) == vrEqual;
        } catch (const Exception&) {
        }
        if (!Same)
            SetFieldValueForced(FD, V);
    }
}

// ---------------------------------------------------------------------------
// Locks

String TDADataSetUpdater::LockSavepointName() const
{
    return (u"LOCK_" + FDADataSet->GetName()).substr(0, SavepointNameLength);
}

String TDADataSetUpdater::CachedLockSavepointName() const
{
    return (u"LOCK_CU_" + FDADataSet->GetName()).substr(0, SavepointNameLength);
}

void TDADataSetUpdater::BeginLockTransaction(const String& SavepointName, bool CachedUpdates)
{
    TDATransaction* T = LockTransaction();
    if (T == nullptr)
        DatabaseError(u"Transaction not assigned", DS());
    if (T->GetActive()) {
        if (UseSavepoints())
            T->Savepoint(SavepointName);
        if (!DS()->GetCachedUpdates())
            FLockTrStarted = ltsNone;
        else if (CachedUpdates)
            FLockTrStarted = ltsBeforeLockCachedUpdates;
    } else {
        T->StartTransaction();
        FLockTrStarted = CachedUpdates ? ltsOnLockCachedUpdates : ltsOnLock;
    }
    FFixedTransaction = T;
}

void TDADataSetUpdater::EndLockTransaction(const String& SavepointName, bool CachedUpdates)
{
    TDATransaction* T = FFixedTransaction;
    if (T == nullptr)
        return;
    try {
        if ((FLockTrStarted == ltsOnLock && !CachedUpdates) ||
            (FLockTrStarted == ltsOnLockCachedUpdates && CachedUpdates)) {
            FLockTrStarted = ltsNone;
            T->Rollback();
        } else if (!UseSavepoints()) {
            FLockTrStarted = ltsNone;
            T->Rollback();
        } else {
            if (CachedUpdates && FLockTrStarted == ltsBeforeLockCachedUpdates)
                FLockTrStarted = ltsNone;
            T->RollbackToSavepoint(SavepointName);
        }
    } catch (...) {
    }
    if (!(DS()->GetCachedUpdates() && FLockTrStarted != ltsNone))
        FFixedTransaction = nullptr;
}

bool TDADataSetUpdater::LockRecord()
{
    if (DS()->IsEmpty())
        return false;
    DS()->UpdateCursorPos();
    BeginLockTransaction(LockSavepointName(), false);
    PerformSQL(String(), {stLock});
    return true;
}

bool TDADataSetUpdater::UnLockRecord()
{
    EndLockTransaction(LockSavepointName(), false);
    return true;
}

void TDADataSetUpdater::BeginCachedLock()
{
    if (DS()->GetCachedUpdates() && DS()->GetLockMode() == lmPessimistic &&
        !DS()->GetData()->HasUpdatedOrDeletedRecords())
        BeginLockTransaction(CachedLockSavepointName(), true);
}

void TDADataSetUpdater::ResetCachedLock()
{
    if (DS()->GetCachedUpdates() && DS()->GetLockMode() == lmPessimistic &&
        !DS()->GetData()->HasUpdatedOrDeletedRecords()) {
        FFixedTransaction = nullptr;
        FLockTrStarted = ltsNone;
    }
}

void TDADataSetUpdater::EndCachedLock()
{
    if (DS()->GetCachedUpdates() && DS()->GetLockMode() == lmPessimistic &&
        !DS()->GetData()->HasUpdatedOrDeletedRecords())
        EndLockTransaction(CachedLockSavepointName(), true);
}

void TDADataSetUpdater::EndCachedLockWithUpdates()
{
    if (DS()->GetCachedUpdates() && DS()->GetLockMode() == lmPessimistic &&
        DS()->GetData()->HasUpdatedOrDeletedRecords())
        EndLockTransaction(CachedLockSavepointName(), true);
}

bool TDADataSetUpdater::CacheChanged()
{
    EndCachedLock();
    return true;
}

bool TDADataSetUpdater::CacheApplied()
{
    ResetCachedLock();
    return true;
}

bool TDADataSetUpdater::CacheCanceled()
{
    EndCachedLockWithUpdates();
    return true;
}

bool TDADataSetUpdater::CanRefreshByLock()
{
    TStrings* Lock = GetUpdateStatement(stLock);
    const String LockText = Lock != nullptr ? Trim(Lock->GetText()) : String();
    if (!LockText.empty() && !StartsWithWord(LockText, u"FOR"))
        return false;
    TStrings* Refresh = GetUpdateStatement(stRefresh);
    const bool HasRefreshText = Refresh != nullptr && !Trim(Refresh->GetText()).empty();
    return !(DS()->GetRefreshOptions().Contains(roBeforeEdit) &&
             (HasRefreshText || DS()->GetOptions()->GetFullRefresh()));
}

void TDADataSetUpdater::PrepareEdit()
{
    TStatementTypes Kinds;
    const bool Cached = DS()->GetCachedUpdates();
    const bool InsertedPending =
        Cached && DS()->GetData()->GetUpdateStatus() == isAppended && DS()->GetData()->GetUpdateResult() != urApplied;
    if (DS()->GetRefreshOptions().Contains(roBeforeEdit) && !InsertedPending) {
        if (CanRefreshByLock())
            Kinds.Include(stRefresh);
        else
            RefreshRecord();
    }
    if (DS()->GetLockMode() == lmPessimistic && !HasPendingCachedChange())
        Kinds.Include(stLock);
    if (Kinds.Empty())
        return;
    if (Kinds.Contains(stLock)) {
        if (Cached)
            BeginCachedLock();
        BeginLockTransaction(LockSavepointName(), false);
    }
    try {
        PerformSQL(String(), Kinds);
    } catch (...) {
        if (Kinds.Contains(stLock)) {
            try {
                UnLockRecord();
                if (Cached)
                    EndCachedLock();
            } catch (...) {
            }
        }
        throw;
    }
}

void TDADataSetUpdater::PrepareDelete()
{
    if (DS()->GetLockMode() != lmPessimistic || HasPendingCachedChange())
        return;
    const bool Cached = DS()->GetCachedUpdates();
    if (Cached)
        BeginCachedLock();
    try {
        LockRecord();
    } catch (...) {
        try {
            UnLockRecord();
            if (Cached)
                EndCachedLock();
        } catch (...) {
        }
        throw;
    }
}

void TDADataSetUpdater::PrepareCancel()
{
    if (DS()->GetLockMode() != lmPessimistic || DS()->GetState() == dsInsert || HasPendingCachedChange())
        return;
    UnLockRecord();
    if (DS()->GetCachedUpdates())
        EndCachedLock();
}

// ---------------------------------------------------------------------------
// Refresh

void TDADataSetUpdater::RefreshRecord()
{
    if (DS()->GetCachedUpdates() && !DS()->InCacheProcessing() && DS()->GetData()->GetUpdateStatus() == isUpdated)
        DS()->RevertRecord();
    PerformSQL(String(), {stRefresh});
}

void TDADataSetUpdater::RefreshRecordInUpdate()
{
    FRefreshInUpdate = true;
    ScopeExit Back{[this] { FRefreshInUpdate = false; }};
    RefreshRecord();
}

namespace {

// The key values of a record buffer: one value, or an array of them.
Variant KeyValuesOf(TData* Data, const TFieldDescArray& Keys, void* RecBuf)
{
    auto ValueOf = [&](TFieldDesc* FD) {
        Variant V = Null();
        Data->GetFieldAsVariant(FD, RecBuf, V);
        return V;
    };
    if (Keys.size() == 1)
        return ValueOf(Keys[0]);
    Variant A = VarArrayCreate({0, static_cast<Integer>(Keys.size()) - 1}, varVariant);
    for (size_t i = 0; i < Keys.size(); ++i)
        VarArrayPut(A, ValueOf(Keys[i]), {static_cast<Integer>(i)});
    return A;
}

// The same from the current row of a dataset, by field name.
Variant KeyValuesOf(TDataSet* DataSet, const TFieldDescArray& Keys)
{
    if (Keys.size() == 1)
        return DataSet->FieldByName(Keys[0]->GetName())->GetValue();
    Variant A = VarArrayCreate({0, static_cast<Integer>(Keys.size()) - 1}, varVariant);
    for (size_t i = 0; i < Keys.size(); ++i)
        VarArrayPut(A, DataSet->FieldByName(Keys[i]->GetName())->GetValue(), {static_cast<Integer>(i)});
    return A;
}

}  // namespace

void TDADataSetUpdater::PerformRefreshQuick(bool CheckDeleted)
{
    TCustomDADataSet* D = DS();
    D->DoBeforeRefresh();
    D->BeginConnection(true);
    ScopeExit End{[D] { D->EndConnection(); }};
    TCRRecordSet* R = D->GetIRecordSet();
    TFieldDescArray Keys;
    R->GetKeyFieldDescs(Keys);
    if (Keys.empty())
        DatabaseError(u"Unique key fields required");
    D->CheckBrowseMode();
    if (R->GetUpdatingTableInfo() == nullptr)
        return;
    String KeyNames;
    for (TFieldDesc* FD : Keys)
        KeyNames += (KeyNames.empty() ? String() : u";") + FD->GetName();
    auto* M = dynamic_cast<TMemData*>(D->GetData());
    assert(M != nullptr);

    TDADataSetOptions* O = D->GetOptions();
    const bool SavedStrict = O->GetStrictUpdate();
    const bool SavedFiltered = D->GetFiltered();
    D->DisableControls();
    ScopeExit Restore{[&] {
        O->SetStrictUpdate(SavedStrict);
        if (D->GetFiltered() != SavedFiltered)
            D->SetFiltered(SavedFiltered);
        D->EnableControls();
    }};
    if (SavedFiltered)
        D->SetFiltered(false);
    O->SetStrictUpdate(false);
    const bool HadRecord = !D->IsEmpty();
    const Variant Current = HadRecord ? KeyValuesOf(M, Keys, D->ActiveBuffer()) : Unassigned();

    if (CheckDeleted && HadRecord) {
        PerformSQL(String(), {stRefreshCheckDeleted});
        auto* Q = dynamic_cast<TCustomDADataSet*>(FUpdateComponents[stRefreshCheckDeleted].get());
        assert(Q != nullptr);
        ScopeExit Close{[Q] { Q->Close(); }};
        D->First();
        while (!D->GetEof()) {
            if (Q->LocateEx(KeyNames, KeyValuesOf(M, Keys, D->ActiveBuffer()), {})) {
                D->Next();
                continue;
            }
            D->UpdateCursorPos();
            M->RemoveRecord();
            D->Resync({});
        }
    }

    PerformSQL(String(), {stRefreshQuick});
    auto* Q = dynamic_cast<TCustomDADataSet*>(FUpdateComponents[stRefreshQuick].get());
    assert(Q != nullptr);
    ScopeExit Close{[Q] { Q->Close(); }};
    Integer Rows = 0;
    void* Buf = nullptr;
    M->AllocRecBuf(Buf);
    ScopeExit Free{[M, Buf] { M->FreeRecBuf(Buf); }};
    for (Q->First(); !Q->GetEof(); Q->Next()) {
        ++Rows;
        if (D->LocateEx(KeyNames, KeyValuesOf(Q, Keys), {})) {
            D->UpdateCursorPos();
        } else {
            // A row inserted on the server: a blank record that nothing
            // writes back.
            const bool SavedLocal = D->FLocalUpdate;
            D->FLocalUpdate = true;
            ScopeExit Back{[D, SavedLocal] { D->FLocalUpdate = SavedLocal; }};
            M->AppendBlankRecord();
        }
        M->GetRecord(Buf);
        for (Integer i = 0; i < Q->GetFieldCount(); ++i) {
            TField* Src = Q->GetFields()[i];
            const Integer n = TDASQLGenerator::DecodeFieldIndex(Src->GetFieldName());
            TFieldDesc* FD =
                n >= 0 && n < M->GetFields().GetCount() ? M->GetFields()[n] : M->FindField(Src->GetFieldName());
            if (FD == nullptr)
                continue;
            M->PutFieldAsVariant(FD, Buf, Src->GetValue());
            if (IsRefreshQuickField(FD))
                SaveRefreshQuickValue(FD, Src->GetValue());
        }
        M->RefreshRecord(Buf);
    }
    D->FRowsAffected = Rows;
    M->SortItems();
    D->Resync({});
    if (!HadRecord || !D->LocateEx(KeyNames, Current, {}))
        D->First();
    D->DoAfterRefresh();
}

// ---------------------------------------------------------------------------
// Batches

bool TDADataSetUpdater::IsBatchUpdate()
{
    return DS()->InCacheProcessing() && DS()->GetOptions()->GetUpdateBatchSize() > 1 &&
           DS()->GetUpdateObject() == nullptr;
}

bool TDADataSetUpdater::IsBatchFull()
{
    return IsBatchUpdate() && FBatchStatements > 0 && FBatchStatements >= DS()->GetOptions()->GetUpdateBatchSize();
}

void TDADataSetUpdater::FlushBatch()
{
    if (FBatchStatements == 0)
        return;
    ScopeExit Clear{[this] {
        FBatchSQLs.clear();
        if (FBatchParams)
            FBatchParams->Clear();
        FBatchStatements = 0;
        FBatchParamBase = 0;
    }};
    PerformSQL(String(), {stBatchUpdate});
}
