// The smaller SQL Server dataset pieces: the table data component, whose
// rows are the value of a table-valued parameter; the field classes of XML
// and user-defined-type columns; and the field-type map of the SQL Server
// components.
//
// Table data keeps its rows on the client (cached updates are always on);
// it needs its connection only to learn the table type's columns when it
// opens, so it holds the connection's implicit connect just around the open.
#include "sqlserver/MSAccess.h"

#include "sqlserver/MSDataTypeMap.h"
#include "sqlserver/MSUDT.h"

#include "store/MemDataBlob.h"
#include "rtl/StrUtils.h"

#include <cstring>

namespace {

const Char* const STableTypeNameNotDefined = u"TableTypeName not defined";
const Char* const SPrepareNotSupported = u"Prepare is not supported for data of table type";
const Char* const SFieldNotFound = u"Field '%s' not found";
const Char* const SFieldNotBlob = u"Field is not BLOB";

// The internal types whose descriptors carry precision and scale.
bool HasPrecision(Word DataType)
{
    return DataType == dtInt32 || DataType == dtFloat || DataType == dtBCD || DataType == dtFMTBCD ||
           DataType == dtSingle;
}

}  // namespace

// ---------------------------------------------------------------------------
// TMSFieldTypeMap

TFieldType TMSFieldTypeMap::GetFieldType(Word DataType) const
{
    if (DataType == dtXML)
        return ftMSXML;
    return TCustomMSFieldTypeMap::GetFieldType(DataType);
}

Word TMSFieldTypeMap::GetDataType(TFieldType FieldType, Word SubDataType) const
{
    if (FieldType == ftMSXML)
        return dtXML;
    if (FieldType == ftMSUDT)
        return dtBlob;
    return TCustomMSFieldTypeMap::GetDataType(FieldType, SubDataType);
}

const TMSFieldTypeMap* TMSFieldTypeMap::ClassType()
{
    static const TMSFieldTypeMap Map;
    return &Map;
}

// ---------------------------------------------------------------------------
// TMSDataSetService and TMSDataSetUpdater

void TMSDataSetService::CreateDataSetUpdater() { SetDataSetUpdater(new TMSDataSetUpdater(this)); }

void TMSDataSetService::InitCursor()
{
    TCustomMSDataSetService::InitCursor();
    // A dataset is opened for every row of an import: the field's type
    // (its class's own, set when it is made) rules a field out before a
    // search of its class tree does.
    for (Integer I = 0; I < FDataSet->GetFields().GetCount(); ++I) {
        TField* Field = FDataSet->GetFields()[I];
        const TFieldType Type = Field->GetDataType();
        if (Type != ftMSXML && Type != ftMSUDT)
            continue;
        auto* X = dynamic_cast<TMSXMLField*>(Field);
        auto* Desc = X != nullptr ? dynamic_cast<TOLEDBFieldDesc*>(FDataSet->GetFieldDesc(X)) : nullptr;
        if (Desc != nullptr)
            X->SetSchemaCollection({Desc->FXMLSchemaCollectionName, Desc->FXMLSchemaCollectionCatalogName,
                                    Desc->FXMLSchemaCollectionSchemaName});
        auto* U = dynamic_cast<TMSUDTField*>(Field);
        auto* UDesc = U != nullptr ? dynamic_cast<TOLEDBFieldDesc*>(FDataSet->GetFieldDesc(U)) : nullptr;
        if (UDesc != nullptr) {
            U->SetUDTDescription(UDesc->FUDTSchemaname, UDesc->FUDTName, UDesc->FUDTCatalogname,
                                 UDesc->FAssemblyTypename);
            U->SetUDTDispatcher(UDesc->FUDTDispatcher);
        }
    }
}

bool TMSDataSetService::CanModify()
{
    auto* D = dynamic_cast<TCustomMSDataSet*>(FDataSet);
    return TCustomMSDataSetService::CanModify() && (D == nullptr || D->GetCursorType() != ctStatic);
}

void TMSDataSetUpdater::CheckUpdateQuery(TStatementType StatementType)
{
    auto* D = dynamic_cast<TCustomMSDataSet*>(DS());
    std::unique_ptr<TComponent>& Slot = FUpdateComponents[StatementType];
    if (!Slot && D != nullptr && DS()->UsedConnection() != nullptr) {
        // Inserts and updates read nothing back without DML refresh, and
        // deletes never do: a statement component serves them. On Compact
        // an identity to query needs the dataset's road.
        TCRRecordSet* R = DS()->GetIRecordSet();
        const bool Compact = dynamic_cast<TOLEDBRecordSet*>(R) != nullptr &&
                             static_cast<TOLEDBRecordSet*>(R)->IsCompact();
        const bool IdentityOk =
            !Compact || !D->GetOptions()->GetQueryIdentity() || (R != nullptr && R->GetIdentityField() == nullptr);
        const bool Plain = ((StatementType == stInsert || StatementType == stUpdate) && !DS()->GetDMLRefresh()) ||
                           StatementType == stDelete;
        if (Plain && IdentityOk) {
            auto SQL = std::make_unique<TMSSQL>(nullptr);
            SQL->SetConnection(DS()->UsedConnection());
            if (TCRCommand* Cmd = TDBAccessUtils::GetICommand(SQL.get()))
                Cmd->SetProp(propCompressBlob,
                             Variant(static_cast<Integer>(DS()->GetOptions()->GetCompressBlobMode())));
            Slot = std::move(SQL);
        }
    }
    TCustomMSDataSetUpdater::CheckUpdateQuery(StatementType);
}

void TMSDataSetUpdater::SetUpdateQueryOptions(TStatementType StatementType)
{
    TCustomMSDataSetUpdater::SetUpdateQueryOptions(StatementType);
    // Statements are written ready to run: no quoting on top, and the
    // parameters described as the dataset has them described.
    if (auto* Q = dynamic_cast<TCustomMSDataSet*>(GetUpdateQuery())) {
        Q->GetOptions()->SetQuoteNames(false);
        if (auto* D = dynamic_cast<TCustomMSDataSet*>(DS()))
            Q->GetOptions()->SetDescribeParams(D->GetOptions()->GetDescribeParams());
    }
}

// ---------------------------------------------------------------------------
// TMSTableData

TMSTableData::TMSTableData(TComponent* Owner) : TMemDataSet(Owner)
{
    FDesignCreate = IsDesigning();
    SetCachedUpdates(true);
    CreateIRecordSet();
}

TMSTableData::~TMSTableData()
{
    Destroying();
    try {
        Close();
    } catch (...) {
    }
    if (FConnection != nullptr) {
        FConnection->UnRegisterClient(this);
        FConnection->RemoveFreeNotification(this);
        FConnection = nullptr;
    }
    if (FTableObject != nullptr) {
        FTableObject->SetData(nullptr);
        FTableObject->Release();
        FTableObject = nullptr;
    }
    FIRecordSet = nullptr;
}

void TMSTableData::CreateIRecordSet()
{
    auto* R = new TOLEDBTableTypeRecordSet();
    SetIRecordSet(R);
    FIRecordSet = R;
    R->SetConnection(FConnection != nullptr ? FConnection->GetIConnection() : nullptr);
    R->SetProp(propTableTypeName, Variant(FTableTypeName));
    if (FTableObject != nullptr)
        FTableObject->SetData(R);
}

void TMSTableData::SetConnection(TCustomMSConnection* Value)
{
    if (Value == FConnection)
        return;
    if (FConnection != nullptr) {
        ConnectChange(FConnection, false);
        FConnection->UnRegisterClient(this);
        FConnection->RemoveFreeNotification(this);
    }
    FConnection = Value;
    if (FConnection != nullptr) {
        FConnection->RegisterClient(this, [this](TObject* Sender, bool Connecting) {
            ConnectChange(Sender, Connecting);
        });
        FConnection->FreeNotification(this);
        if (FIRecordSet != nullptr)
            FIRecordSet->SetConnection(FConnection->GetIConnection());
    } else if (FIRecordSet != nullptr)
        FIRecordSet->SetConnection(nullptr);
}

void TMSTableData::ServerConnectionChanged(TCRConnection* Value)
{
    if (FIRecordSet != nullptr)
        FIRecordSet->SetConnection(Value);
}

void TMSTableData::SetTableTypeName(const String& Value)
{
    if (!GetComponentState().Contains(csLoading))
        Close();
    static const TOLEDBSQLInfo Info;
    const String Trimmed = Trim(Value);
    FTableTypeName = Trimmed.empty() ? String() : Info.NormalizeName(Trimmed);
    if (FIRecordSet != nullptr)
        FIRecordSet->SetProp(propTableTypeName, Variant(FTableTypeName));
}

TMSTableObject* TMSTableData::GetTable()
{
    if (FTableObject == nullptr) {
        FTableObject = new TMSTableObject();
        FTableObject->SetData(FIRecordSet);
    }
    FTableObject->SetTableTypeName(FTableTypeName);
    return FTableObject;
}

void TMSTableData::ConnectChange(TObject* /*Sender*/, bool Connecting)
{
    if (Connecting)
        return;
    if (FConnection != nullptr && FConnection->GetOptions()->GetDisconnectedMode()) {
        if (FIRecordSet != nullptr)
            FIRecordSet->Disconnect();
        return;
    }
    Close();
    TMemDataSet::UnPrepare();
    if (!IsDestroying())
        GetFieldDefs().SetUpdated(false);
}

void TMSTableData::OpenCursor(bool InfoQuery)
{
    if (FTableTypeName.empty())
        DatabaseError(STableTypeNameNotDefined, this);
    if (FConnection == nullptr)
        DatabaseError(SConnectionNotDefined, this);
    TCustomMSConnection* C = FConnection;
    C->PushOperation(clOpen, C->IsFailOverAllowed());
    bool Connected = false;
    try {
        C->InternalConnect();
        Connected = true;
        if (FIRecordSet != nullptr)
            FIRecordSet->SetConnection(C->GetIConnection());
        while (!GetActive()) {
            try {
                TMemDataSet::OpenCursor(InfoQuery);
            } catch (const EFailOver&) {
                C->RestoreAfterFailOver();
                continue;
            }
            break;
        }
    } catch (...) {
        if (Connected)
            C->InternalDisconnect();
        C->PopOperation();
        throw;
    }
    C->InternalDisconnect();
    C->PopOperation();
}

void TMSTableData::InternalRefresh()
{
    if (FConnection == nullptr) {
        TMemDataSet::InternalRefresh();
        return;
    }
    TCustomMSConnection* C = FConnection;
    C->PushOperation(clRefresh, C->IsFailOverAllowed());
    bool Connected = false;
    try {
        C->InternalConnect();
        Connected = true;
        for (;;) {
            try {
                TMemDataSet::InternalRefresh();
            } catch (const EFailOver&) {
                C->RestoreAfterFailOver();
                continue;
            }
            break;
        }
    } catch (...) {
        if (Connected)
            C->InternalDisconnect();
        C->PopOperation();
        throw;
    }
    C->InternalDisconnect();
    C->PopOperation();
}

void TMSTableData::CloseCursor()
{
    TMemDataSet::CloseCursor();
    if (!IsDestroying())
        GetFieldDefs().SetUpdated(false);
}

void TMSTableData::InternalClose()
{
    try {
        TMemDataSet::InternalClose();
    } catch (const EDAError& E) {
        // A lost connection must not keep the dataset open.
        if (!E.IsFatalError())
            throw;
    }
}

void TMSTableData::DataReopen() { ReopenDataSetData(*this); }

void TMSTableData::SetActive(bool Value)
{
    // A stored open state is applied only where the connection may be used
    // while loading.
    if (Value && FStreamedOpen && !IsDesigning() && FConnection != nullptr &&
        !FConnection->GetOptions()->GetKeepDesignConnected())
        return;
    TMemDataSet::SetActive(Value);
}

void TMSTableData::Loaded()
{
    FStreamedOpen = true;
    try {
        TMemDataSet::Loaded();
    } catch (...) {
        FStreamedOpen = false;
        throw;
    }
    FStreamedOpen = false;
    FDesignCreate = false;
}

void TMSTableData::Prepare() { DatabaseError(SPrepareNotSupported, this); }

void TMSTableData::Resync(const TResyncMode& Mode)
{
    if (GetActive())
        TMemDataSet::Resync(Mode);
}

TStream* TMSTableData::CreateBlobStream(TField* Field, TBlobStreamMode Mode)
{
    if (Mode != bmWrite && FConnection != nullptr && FConnection->GetConvertEOL() &&
        (Field->GetDataType() == ftMemo || Field->GetDataType() == ftWideMemo)) {
        TRecordBuffer RecBuf = nullptr;
        TFieldDesc* Desc = GetFieldDesc(Field);
        if (Desc != nullptr && GetActiveRecBuf(RecBuf)) {
            if (TBlob* Blob = Data->GetBlob(Desc, RecBuf)) {
                // A display form: the change is no edit to roll back.
                const bool Rollback = Blob->GetRollbackEnabled();
                Blob->SetRollbackEnabled(false);
                Blob->AddCR();
                Blob->SetRollbackEnabled(Rollback);
            }
        }
    }
    return TMemDataSet::CreateBlobStream(Field, Mode);
}

TField* TMSTableData::GetField(const TFieldDesc* FieldDesc) const
{
    for (Integer I = 0; I < GetFields().GetCount(); ++I)
        if (GetFields()[I]->GetFieldNo() == FieldDesc->GetFieldNo())
            return GetFields()[I];
    return nullptr;
}

namespace {

TFieldDesc* FindTableDataDesc(TData* Data, const String& FieldName)
{
    if (Data == nullptr)
        throw Exception(SFieldNotFound, {FieldName});
    return Data->GetFields().FindField(FieldName);
}

}  // namespace

Integer TMSTableData::GetDataType(const String& FieldName) const
{
    TFieldDesc* Desc = FindTableDataDesc(Data, FieldName);
    return Desc != nullptr ? Desc->GetDataType() : 0;
}

Integer TMSTableData::GetFieldPrecision(const String& FieldName) const
{
    TFieldDesc* Desc = FindTableDataDesc(Data, FieldName);
    return Desc != nullptr && HasPrecision(Desc->GetDataType()) ? Desc->GetLength() : 0;
}

Integer TMSTableData::GetFieldScale(const String& FieldName) const
{
    TFieldDesc* Desc = FindTableDataDesc(Data, FieldName);
    return Desc != nullptr && HasPrecision(Desc->GetDataType()) ? Desc->GetScale() : 0;
}

TSharedObject* TMSTableData::GetFieldObject(const String& FieldName) const
{
    TFieldDesc* Desc = FindTableDataDesc(Data, FieldName);
    if (Desc == nullptr)
        throw Exception(SFieldNotFound, {FieldName});
    if (!Desc->GetIsComplex())
        DatabaseError(SFieldNotBlob);
    TRecordBuffer RecBuf = nullptr;
    if (!GetActiveRecBuf(RecBuf))
        return nullptr;
    return Data->GetObject(Desc, RecBuf);
}

void TMSTableData::AssignTo(TPersistent* Dest) const
{
    TMemDataSet::AssignTo(Dest);
    if (auto* D = dynamic_cast<TMSTableData*>(Dest)) {
        D->SetConnection(FConnection);
        D->SetTableTypeName(FTableTypeName);
    }
}

// ---------------------------------------------------------------------------
// Typed fields

TMSXMLField::TMSXMLField(TComponent* Owner) : TWideMemoField(Owner) { SetDataType(ftMSXML); }

void TMSXMLField::SetSchemaCollection(const TMSSchemaCollection& Value)
{
    FSchemaCollection = Value;
    FTyped = !Value.Name.empty() || !Value.CatalogName.empty() || !Value.SchemaName.empty();
}

void TMSXMLField::SetBlobType(TFieldType /*Value*/)
{
    // The field stays an XML field whatever a stored form says.
    SetDataType(ftMSXML);
}

String TMSXMLField::GetClassDesc() const { return GetIsNull() ? u"(xml)" : u"(XML)"; }

TMSUDTField::TMSUDTField(TComponent* Owner) : TBlobField(Owner) { SetDataType(ftMSUDT); }

TMSUDTField::~TMSUDTField() { SetUDTDispatcher(nullptr); }

void TMSUDTField::SetUDTDispatcher(std::shared_ptr<TUDTDispatcher> Value)
{
    // The descriptor may outlive the field: a dispatcher left pointing at
    // a freed field would write into it on the next member call.
    if (auto* Old = dynamic_cast<TMSUDTDispatcher*>(FUDTDispatcher.get()))
        Old->SetAfterInvoke(nullptr);
    FUDTDispatcher = std::move(Value);
    if (auto* D = dynamic_cast<TMSUDTDispatcher*>(FUDTDispatcher.get()))
        D->SetAfterInvoke([this] { WriteBackUDT(); });
}

Variant TMSUDTField::GetAsUDT()
{
    auto* D = dynamic_cast<TMSUDTDispatcher*>(FUDTDispatcher.get());
    if (dynamic_cast<TCustomMSDataSet*>(GetDataSet()) == nullptr || D == nullptr)
        return Variant();
    IUDTProxy* Proxy = D->InitUDTProxy();
    TExceptionData* Error = nullptr;
    TBStr TypeName{StringView(FAssemblyTypename)};
    HRESULT Hr = Proxy->LoadType(TypeName.Get(), &Error);
    CheckUDTProxy(Hr, Error);
    if (GetIsNull()) {
        Hr = Proxy->SetValue(nullptr, &Error);
        CheckUDTProxy(Hr, Error);
        WriteBackUDT();
    } else {
        const TBytes Bytes = GetAsBytes();
        std::unique_ptr<SAFEARRAY, HRESULT (*)(SAFEARRAY*)> Array(
            SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(Bytes.size())), SafeArrayDestroy);
        if (!Array)
            CheckUDTProxy(E_OUTOFMEMORY, nullptr);
        if (!Bytes.empty())
            std::memcpy(Array->pvData, Bytes.data(), Bytes.size());
        Hr = Proxy->SetValue(Array.get(), &Error);
        CheckUDTProxy(Hr, Error);
    }
    return Variant::FromDispatch(std::make_shared<TDispatchRef>(D->GetDispatch()));
}

void TMSUDTField::WriteBackUDT()
{
    auto* D = dynamic_cast<TMSUDTDispatcher*>(FUDTDispatcher.get());
    if (D == nullptr || D->GetUDTProxy() == nullptr || GetDataSet() == nullptr ||
        !IsWriteState(GetDataSet()->GetState()))
        return;
    SAFEARRAY* Raw = nullptr;
    TExceptionData* Error = nullptr;
    const HRESULT Hr = D->GetUDTProxy()->GetValue(&Raw, &Error);
    std::unique_ptr<SAFEARRAY, HRESULT (*)(SAFEARRAY*)> Array(Raw, SafeArrayDestroy);
    CheckUDTProxy(Hr, Error);
    if (!Array) {
        Clear();
        return;
    }
    const SAFEARRAYBOUND& B = Array->rgsabound[0];
    const auto* First = static_cast<const Byte*>(Array->pvData);
    // The whole value is replaced: a shorter serialization written over a
    // longer one from position 0 would keep the old tail.
    SetAsBytes(TBytes(First, First + B.cElements));
}

void TMSUDTField::SetUDTDescription(const String& Schema, const String& Name, const String& Catalog,
                                    const String& AssemblyTypename)
{
    FUDTSchemaname = Schema;
    FUDTName = Name;
    FUDTCatalogname = Catalog;
    FAssemblyTypename = AssemblyTypename;
}

String TMSUDTField::GetClassDesc() const { return GetIsNull() ? u"(msudt)" : u"(MSUDT)"; }
