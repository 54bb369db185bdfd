// The metadata component: lists server objects of one kind through the
// connection's server metadata object. The dataset service uses it to find
// the key columns of a unique index; the connection reads its name lists
// (tables, databases, procedures, columns, key columns) through it.
#include "framework/DBAccessService.h"

#include "framework/DBAccessDataSet.h"
#include "rtl/ScopeExit.h"
#include "rtl/StrUtils.h"

TDAMetaData::TDAMetaData(TComponent* AOwner) : TMemDataSet(AOwner)
{
    FreeData();
    FRestrictions = std::make_unique<TStringList>();
    // New restrictions mean another result.
    FRestrictions->SetOnChange([this](TObject*) {
        if (!GetComponentState().Contains(csReading))
            Close();
    });
}

TDAMetaData::~TDAMetaData()
{
    try {
        Close();
    } catch (...) {
    }
    // The record store is the metadata object's.
    Data = nullptr;
    FRestrictions->SetOnChange(nullptr);
}

void TDAMetaData::SetConnection(TCustomDAConnection* Value)
{
    if (Value == FConnection)
        return;
    if (FConnection != nullptr) {
        if (!GetComponentState().Contains(csReading))
            Close();
        FConnection->RemoveFreeNotification(this);
    }
    FConnection = Value;
    if (FConnection != nullptr)
        FConnection->FreeNotification(this);
}

void TDAMetaData::SetTransaction(TDATransaction* Value)
{
    if (Value == FTransaction)
        return;
    if (FTransaction != nullptr)
        FTransaction->RemoveFreeNotification(this);
    FTransaction = Value;
    if (FTransaction != nullptr)
        FTransaction->FreeNotification(this);
}

TDATransaction* TDAMetaData::UsedTransaction() const
{
    if (FConnection == nullptr)
        return nullptr;
    if (FConnection->IsMultipleTransactionsSupported() && FTransaction != nullptr)
        return FTransaction;
    return FConnection->UsedTransaction();
}

void TDAMetaData::SetMetaDataKind(const String& Value)
{
    if (Value == FMetaDataKind)
        return;
    if (!GetComponentState().Contains(csReading))
        Close();
    FMetaDataKind = Value;
}

void TDAMetaData::SetRestrictions(const TStrings* Value) { FRestrictions->Assign(Value); }

void TDAMetaData::Notification(TComponent* AComponent, TOperation Operation)
{
    TMemDataSet::Notification(AComponent, Operation);
    if (Operation != opRemove)
        return;
    if (AComponent == FConnection)
        SetConnection(nullptr);
    else if (AComponent == FTransaction)
        SetTransaction(nullptr);
}

void TDAMetaData::CheckIMetaData()
{
    if (FConnection == nullptr)
        DatabaseError(u"Connection is not defined", this);
    std::unique_ptr<TCRMetaData> Fresh = FConnection->CreateIMetaData();
    if (!Fresh)
        DatabaseError(u"Operation is not supported by the database", this);
    // Through plain pointers: typeid evaluates its operand, and unique_ptr's
    // operator* is a call (clang warns of the side effects).
    const TCRMetaData* Current = FIMetaData.get();
    const TCRMetaData* Made = Fresh.get();
    if (!Current || typeid(*Current) != typeid(*Made))
        FIMetaData = std::move(Fresh);
}

void TDAMetaData::GetMetaDataKinds(TStrings* List)
{
    CheckIMetaData();
    FIMetaData->GetMetaDataKindsList(List);
}

void TDAMetaData::GetRestrictions(TStrings* List, const String& MetaDataKind)
{
    CheckIMetaData();
    FIMetaData->GetRestrictionsList(List, MetaDataKind);
}

void TDAMetaData::BeginConnection()
{
    if (FConnection == nullptr)
        DatabaseError(u"Connection is not defined", this);
    FConnection->InternalConnect();
    if (FConnection->IsMultipleTransactionsSupported())
        if (TDATransaction* T = UsedTransaction())
            T->GainTransaction();
}

void TDAMetaData::EndConnection()
{
    if (FConnection == nullptr)
        return;
    FConnection->InternalDisconnect();
    if (FConnection->IsMultipleTransactionsSupported())
        if (TDATransaction* T = UsedTransaction())
            T->ReleaseTransaction();
}

void TDAMetaData::CreateIRecordSet()
{
    CheckIMetaData();
    TDATransaction* T = UsedTransaction();
    TData* Store = FIMetaData->GetMetaData(FConnection->GetIConnection(),
                                           T != nullptr ? T->GetITransaction() : nullptr, FRestrictions.get(),
                                           FMetaDataKind);
    SetIRecordSet(Store);
}

void TDAMetaData::OpenCursor(bool InfoQuery)
{
    if (FConnection == nullptr)
        DatabaseError(u"Connection is not defined", this);
    FConnection->PushOperation(clOpen, FConnection->IsFailOverAllowed());
    struct Pop {
        TCustomDAConnection* C;
        ~Pop() { C->PopOperation(); }
    } PopGuard{FConnection};
    BeginConnection();
    struct End {
        TDAMetaData* M;
        ~End() { M->EndConnection(); }
    } EndGuard{this};
    for (;;) {
        try {
            TMemDataSet::OpenCursor(InfoQuery);
        } catch (const EFailOver&) {
            FConnection->RestoreAfterFailOver();
            continue;
        }
        break;
    }
}

void TDAMetaData::CloseCursor()
{
    TMemDataSet::CloseCursor();
    GetFieldDefs().SetUpdated(false);
    // The store goes back to the metadata object; the next open asks again.
    Data = nullptr;
}

// ===========================================================================
// Server object names of a connection

namespace {

// The dialect of the connection's provider, for quoting listed names.
std::unique_ptr<TSQLInfo> NameListSQLInfo(TCustomDAConnection* Connection)
{
    if (const TCRCommandClass* Class = Connection->GetICommandClass())
        return Class->GetSQLInfoClass()(Class->GetParserClass());
    return std::make_unique<TSQLInfo>(SQLParserClassOf<TSQLParser>());
}

String QuotedListName(const TSQLInfo& Info, const String& Name)
{
    return Info.QuotesNeeded(Name) ? Info.Quote(Name) : Name;
}

String ListFieldText(TDAMetaData* MD, StringView Name)
{
    TField* F = MD->FindField(Name);
    return F != nullptr ? F->GetAsString() : String();
}

// "Prefix.Name" when Prefix is not empty.
String QualifiedListName(const TSQLInfo& Info, const String& Prefix, const String& Name)
{
    return Prefix.empty() ? Name : QuotedListName(Info, Prefix) + u"." + Name;
}

// Runs Fill over a new metadata component inside List's update bracket
// (and, with Connected, inside an implicit connection use); everything is
// released whatever Fill does.
template <class F>
void FillNameList(TCustomDAConnection* Connection, TStrings* List, bool Connected, F&& Fill)
{
    std::unique_ptr<TDAMetaData> MD(Connection->CreateMetaData());
    List->BeginUpdate();
    ScopeExit EndUpdate{[List] { List->EndUpdate(); }};
    if (!Connected) {
        Fill(MD.get());
        return;
    }
    Connection->InternalConnect();
    ScopeExit Disconnect{[Connection] { Connection->InternalDisconnect(); }};
    Fill(MD.get());
}

} // namespace

TDAMetaData* TCustomDAConnection::CreateMetaData()
{
    auto* MD = new TDAMetaData(nullptr);
    MD->SetConnection(this);
    return MD;
}

void TCustomDAConnection::GetTableNames(TStrings* List, bool AllTables, bool OnlyTables)
{
    FillNameList(this, List, true, [&](TDAMetaData* MD) {
        const std::unique_ptr<TSQLInfo> Info = NameListSQLInfo(this);
        MD->SetMetaDataKind(u"tables");
        if (!AllTables)
            MD->GetRestrictions()->Add(u"SCOPE=LOCAL");
        if (OnlyTables)
            MD->GetRestrictions()->Add(u"TABLE_TYPE=TABLE");
        MD->Open();
        List->Clear();
        const String Current = GetCurrentSchema();
        for (; !MD->GetEof(); MD->Next()) {
            String Name = QuotedListName(*Info, ListFieldText(MD, u"TABLE_NAME"));
            const String Schema = ListFieldText(MD, u"TABLE_SCHEMA");
            if (AllTables) {
                Name = QualifiedListName(*Info, Schema, Name);
                Name = QualifiedListName(*Info, ListFieldText(MD, u"TABLE_CATALOG"), Name);
            } else if (!Current.empty() && !Schema.empty() && LowerCase(Schema) != Current)
                Name = Schema + u"." + Name;
            List->Add(Name);
        }
    });
}

void TCustomDAConnection::GetDatabaseNames(TStrings* List)
{
    FillNameList(this, List, false, [&](TDAMetaData* MD) {
        MD->SetMetaDataKind(u"Databases");
        MD->Open();
        List->Clear();
        for (; !MD->GetEof(); MD->Next())
            List->Add(ListFieldText(MD, u"DATABASE_NAME"));
    });
}

void TCustomDAConnection::GetStoredProcNames(TStrings* List, bool AllProcs)
{
    FillNameList(this, List, true, [&](TDAMetaData* MD) {
        const std::unique_ptr<TSQLInfo> Info = NameListSQLInfo(this);
        MD->SetMetaDataKind(u"procedures");
        if (!AllProcs)
            MD->GetRestrictions()->Add(u"SCOPE=LOCAL");
        MD->Open();
        List->Clear();
        for (; !MD->GetEof(); MD->Next()) {
            String Name = QuotedListName(*Info, ListFieldText(MD, u"PROCEDURE_NAME"));
            Name = QualifiedListName(*Info, ListFieldText(MD, u"PROCEDURE_PACKAGE"), Name);
            if (AllProcs) {
                Name = QualifiedListName(*Info, ListFieldText(MD, u"PROCEDURE_SCHEMA"), Name);
                Name = QualifiedListName(*Info, ListFieldText(MD, u"PROCEDURE_CATALOG"), Name);
            }
            const String Overload = ListFieldText(MD, u"OVERLOAD");
            if (!Overload.empty())
                Name += String(1, Info->ProcedureOverloadSeparator()) + Overload;
            List->Add(Name);
        }
    });
}

void TCustomDAConnection::GetFieldNames(const String& TableName, TStrings* List)
{
    FillNameList(this, List, true, [&](TDAMetaData* MD) {
        const std::unique_ptr<TSQLInfo> Info = NameListSQLInfo(this);
        MD->SetMetaDataKind(u"columns");
        MD->GetRestrictions()->Add(u"SCOPE=LOCAL");
        MD->GetRestrictions()->Add(u"TABLE_NAME=" + TableName);
        MD->Open();
        List->Clear();
        for (; !MD->GetEof(); MD->Next())
            List->Add(QuotedListName(*Info, ListFieldText(MD, u"COLUMN_NAME")));
    });
}

void TCustomDAConnection::GetKeyFieldNames(const String& TableName, TStrings* List)
{
    FillNameList(this, List, true, [&](TDAMetaData* MD) {
        const std::unique_ptr<TSQLInfo> Info = NameListSQLInfo(this);
        MD->SetMetaDataKind(u"Constraints");
        MD->GetRestrictions()->Add(u"SCOPE=LOCAL");
        MD->GetRestrictions()->SetValue(u"Table_Name", TableName);
        MD->Open();
        // The filter names result columns: it is set once they exist.
        MD->SetFilter(u"CONSTRAINT_TYPE = \"PRIMARY KEY\"");
        MD->SetFiltered(true);
        MD->First();
        List->Clear();
        if (MD->GetEof())
            return;
        const String Constraint = ListFieldText(MD, u"CONSTRAINT_NAME");
        // The metadata object keeps its result store, filter included,
        // for the next kind: the filter goes before the close.
        MD->SetFiltered(false);
        MD->SetFilter(String());
        MD->Close();
        MD->SetMetaDataKind(u"ConstraintColumns");
        MD->Open();
        MD->SetFilter(u"CONSTRAINT_NAME = " + AnsiQuotedStr(Constraint, u'\''));
        MD->SetFiltered(true);
        MD->First();
        for (; !MD->GetEof(); MD->Next())
            List->Add(QuotedListName(*Info, ListFieldText(MD, u"COLUMN_NAME")));
    });
}

void TCustomDAConnection::EncryptTable(const String& TableName, TCREncryptor* Encryptor, const String& Fields)
{
    std::unique_ptr<TCustomDADataSet> D(CreateDataSet(nullptr));
    D->GetEncryption()->SetEncryptor(Encryptor);
    D->GetEncryption()->SetFields(Fields);
    D->SetSQLText(u"SELECT * FROM " + TableName);
    D->Open();
    D->GetEncryption()->EncryptDataSet(true);
}
