// The SQL statement component: one statement or stored-procedure call, its
// text, parameters and macros, the server command its connection makes, and
// the moves of parameter descriptions and values into that command and
// back. A dataset owns one as its internal command and shares its
// parameters and macros; then the command belongs to the dataset's record
// set and the dataset drives opening and executing itself.
//
// Connection use is counted: Prepare holds one use until UnPrepare, and an
// execution holds one until the command reports completion
// (DoAfterExecute), which for non-blocking execution comes later.
#include "framework/DBAccessDataSet.h"

#include "rtl/CodePages.h"
#include "rtl/SysServices.h"
#include "windows/Messages.h"

#include <algorithm>
#include <cassert>
#include <cmath>

std::function<void()> StartWaitProc;
std::function<void()> StopWaitProc;

namespace {

const Char* const SStoredProcNotDefined = u"StoredProcName must be defined";

// Text and byte types whose unsized input parameters take the size of
// their value.
bool IsSizedParamType(TFieldType Type)
{
    switch (Type) {
    case ftString:
    case ftBytes:
    case ftVarBytes:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
        return true;
    default:
        return false;
    }
}

bool IsWideParamType(TFieldType Type)
{
    return Type == ftWideString || Type == ftFixedWideChar;
}

bool IsBlobKind(TFieldType Type)
{
    switch (Type) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftOraBlob:
    case ftOraClob:
    case ftWideMemo:
        return true;
    default:
        return false;
    }
}

bool IsMemoKind(TFieldType Type)
{
    return Type == ftMemo || Type == ftFmtMemo || Type == ftOraClob || Type == ftWideMemo;
}

bool IsInputDirection(TParamType Type)
{
    return Type == ptUnknown || Type == ptInput || Type == ptInputOutput;
}

// LF not preceded by CR becomes CR LF.
String AddCRText(const String& S)
{
    String R;
    R.reserve(S.size());
    for (size_t I = 0; I < S.size(); ++I) {
        if (S[I] == u'\n' && (I == 0 || S[I - 1] != u'\r'))
            R += u'\r';
        R += S[I];
    }
    return R;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction

TCustomDASQL::TCustomDASQL(TComponent* Owner) : TComponent(Owner)
{
    FSQL = std::make_unique<TStringList>();
    FSQL->SetOnChange([this](TObject*) { SQLChanged(); });
    FParams = CreateParamsObject();
    FMacros = std::make_unique<TMacros>(Owner != nullptr ? static_cast<TPersistent*>(Owner) : this);
    FMacros->SetOnChanged([this](TMacros*, TMacro* Item) { MacrosChanged(Item); });
    FDesignCreate = IsDesigning();
}

TCustomDASQL::~TCustomDASQL()
{
    Destroying();
    if (FDataSet == nullptr) {
        try {
            UnPrepare();
        } catch (...) {
            // Nothing may leave a destructor.
        }
    }
    if (FRegisteredAt != nullptr)
        UnregisterAtConnection(FRegisteredAt);
    if (FTransaction != nullptr)
        RemoveFreeNotification(FTransaction);
    FParams->Clear();
    FMacros->Clear();
    FICommand = nullptr;
    FOwnedCommand.reset();
}

std::unique_ptr<TDAParams> TCustomDASQL::CreateParamsObject()
{
    return std::make_unique<TDAParams>(this);
}

TFieldTypeMapClass TCustomDASQL::GetFieldTypeMapClass() const
{
    return TDAFieldTypeMap::ClassType();
}

// ---------------------------------------------------------------------------
// Server command

void TCustomDASQL::CheckICommand()
{
    if (FDataSet != nullptr) {
        FDataSet->CheckIRecordSet();
        return;
    }
    TCustomDAConnection* C = UsedConnection();
    const TCRCommandClass* Class = C != nullptr ? C->GetICommandClass() : nullptr;
    if (FICommand == nullptr || (Class != nullptr && FICommand->GetClassType() != Class) || C == nullptr)
        CreateICommand();
}

void TCustomDASQL::CreateICommand()
{
    TCustomDAConnection* C = UsedConnection();
    const TCRCommandClass* Class = C != nullptr ? C->GetICommandClass() : nullptr;
    std::unique_ptr<TCRCommand> Command = Class != nullptr ? Class->NewInstance() : nullptr;
    SetICommand(Command.get());
    // The old command goes only now: SetICommand may still read it.
    FOwnedCommand = std::move(Command);
}

void TCustomDASQL::SetICommand(TCRCommand* Value)
{
    FICommand = Value;
    if (Value == nullptr)
        return;
    if (FDataSet == nullptr) {
        TCustomDAConnection* C = UsedConnection();
        Value->SetConnection(C != nullptr ? C->GetIConnection() : nullptr);
        TDATransaction* T = UsedTransaction();
        Value->SetTransaction(T != nullptr ? T->GetITransaction() : nullptr);
    }
    Value->SetProp(propAutoCommit, Variant(FAutoCommit));
    Value->SetAfterExecute([this](bool Result) { DoAfterExecute(Result); });
    TComponent* Owner = GetOwner();
    if (FDataSet != nullptr)
        Value->SetComponent(FDataSet);
    else if (dynamic_cast<TCustomDAConnection*>(Owner) != nullptr)
        Value->SetComponent(Owner);
    else
        Value->SetComponent(this);
    Value->SetProp(propScanParams, Variant(FParamCheck));
    Value->SetProp(propStoredProcCall, Variant(!FStoredProcName.empty()));
    Value->SetReadParams([this] { ReadParams(); });
    SetICommandSQL();
}

void TCustomDASQL::SetICommandSQL()
{
    if (FICommand == nullptr)
        return;
    String Text;
    if (FDataSet != nullptr) {
        if (FSQL->GetCount() > 0)
            Text = FDataSet->GetFinalSQL();
    } else if (FSQL->GetCount() > 0)
        Text = GetFinalSQL();
    if (!FLockScanParams) {
        FICommand->SetSQL(Text);
        return;
    }
    FICommand->SetProp(propDisableParamScan, Variant(true));
    try {
        FICommand->SetSQL(Text);
    } catch (...) {
        FICommand->SetProp(propDisableParamScan, Variant(false));
        throw;
    }
    FICommand->SetProp(propDisableParamScan, Variant(false));
}

void TCustomDASQL::ServerConnectionChanged(TCRConnection* Value)
{
    if (FDataSet == nullptr && FICommand != nullptr)
        FICommand->SetConnection(Value);
}

// ---------------------------------------------------------------------------
// Connection use

TCustomDAConnection* TCustomDASQL::UsedConnection() const
{
    if (FConnection != nullptr)
        return FConnection;
    return FDataSet != nullptr ? FDataSet->UsedConnection() : nullptr;
}

TDATransaction* TCustomDASQL::GetTransaction() const
{
    if (FDataSet != nullptr)
        return FDataSet->GetTransaction();
    return FTransaction;
}

TDATransaction* TCustomDASQL::UsedTransaction() const
{
    TCustomDAConnection* C = UsedConnection();
    if (C == nullptr)
        return nullptr;
    if (C->IsMultipleTransactionsSupported() && GetTransaction() != nullptr)
        return GetTransaction();
    return C->UsedTransaction();
}

void TCustomDASQL::SetTransaction(TDATransaction* Value)
{
    if (Value == FTransaction)
        return;
    if (FTransaction != nullptr)
        RemoveFreeNotification(FTransaction);
    FTransaction = Value;
    if (Value != nullptr)
        FreeNotification(Value);
    if (FICommand != nullptr && FDataSet == nullptr) {
        TDATransaction* T = UsedTransaction();
        FICommand->SetTransaction(T != nullptr ? T->GetITransaction() : nullptr);
    }
}

void TCustomDASQL::CheckConnected()
{
    BeginConnection(false);
}

void TCustomDASQL::BeginConnection(bool ForUse)
{
    TCustomDAConnection* C = UsedConnection();
    if (C == nullptr)
        DatabaseError(SConnectionNotDefined, this);
    if (ForUse)
        C->InternalConnect();
    else if (!C->GetConnected())
        C->Connect();
    try {
        if (FConnection == nullptr && FRegisteredAt != C)
            RegisterAtConnection(C);
        CheckICommand();
        if (FICommand != nullptr && FDataSet == nullptr && FICommand->GetConnection() != C->GetIConnection())
            FICommand->SetConnection(C->GetIConnection());
    } catch (...) {
        if (ForUse)
            C->InternalDisconnect();
        throw;
    }
}

void TCustomDASQL::EndConnection()
{
    if (TCustomDAConnection* C = UsedConnection())
        C->InternalDisconnect();
}

void TCustomDASQL::RegisterAtConnection(TCustomDAConnection* Connection)
{
    if (FRegisteredAt == Connection)
        return;
    if (FRegisteredAt != nullptr)
        UnregisterAtConnection(FRegisteredAt);
    Connection->RegisterClient(this, [this](TObject* Sender, bool Connecting) { ConnectChange(Sender, Connecting); });
    FRegisteredAt = Connection;
}

void TCustomDASQL::UnregisterAtConnection(TCustomDAConnection* Connection)
{
    Connection->UnRegisterClient(this);
    if (FRegisteredAt == Connection)
        FRegisteredAt = nullptr;
}

void TCustomDASQL::ConnectChange(TObject* /*Sender*/, bool Connecting)
{
    if (Connecting)
        return;
    // A closing connection has dropped every counted use already.
    if (TCustomDAConnection* C = UsedConnection(); C != nullptr && C->GetConnectCount() == 0)
        FPrepareUseHeld = false;
    if (FDataSet == nullptr) {
        Disconnect(true);
        return;
    }
    TCustomDAConnection* C = UsedConnection();
    if (!(C != nullptr && C->GetOptions()->GetDisconnectedMode()) && !FDataSet->GetDisconnected())
        Disconnect(true);
}

void TCustomDASQL::Disconnect(bool WithUnprepare)
{
    if (FDataSet != nullptr) {
        FDataSet->Disconnect(WithUnprepare);
        return;
    }
    UnPrepare();
    FParams->Disconnect();
}

void TCustomDASQL::SetConnection(TCustomDAConnection* Value)
{
    TCustomDAConnection* Old = UsedConnection();
    if (Value == Old && Value == FConnection)
        return;
    if (Old != nullptr && FDataSet == nullptr)
        Disconnect(true);
    if (FRegisteredAt != nullptr)
        UnregisterAtConnection(FRegisteredAt);
    FConnection = Value;
    if (Value != nullptr)
        RegisterAtConnection(Value);
    if (FDataSet == nullptr) {
        if (FICommand != nullptr)
            FICommand->SetConnection(Value != nullptr ? Value->GetIConnection() : nullptr);
        // A text set before the connection was known could not be scanned
        // for parameters: the command class comes from the connection.
        if (Value != nullptr && FSQL->GetCount() > 0)
            ScanParams();
    }
}

void TCustomDASQL::Notification(TComponent* AComponent, TOperation Operation)
{
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FTransaction)
        FTransaction = nullptr;
}

// ---------------------------------------------------------------------------
// Text, parameters and macros

void TCustomDASQL::SetSQL(const TStrings* Value)
{
    if (Value == nullptr) {
        SetSQLText(String());
        return;
    }
    if (FSQL->GetText() == Value->GetText())
        return;
    FSQL->BeginUpdate();
    try {
        FSQL->Assign(Value);
    } catch (...) {
        FSQL->EndUpdate();
        throw;
    }
    FSQL->EndUpdate();
}

void TCustomDASQL::SetSQLText(const String& Value)
{
    // Straight into the list, with the one change notice an Assign from a
    // list of the text's own would give, without making that list and
    // joining both lists' lines to compare them.
    if (FSQL->HoldsText(Value))
        return;
    static const TStringList Fresh;
    FSQL->BeginUpdate();
    try {
        FSQL->SetText(Value);
        // What that Assign left behind too.
        FSQL->SetDelimiter(Fresh.GetDelimiter());
        FSQL->SetQuoteChar(Fresh.GetQuoteChar());
        FSQL->SetNameValueSeparator(Fresh.GetNameValueSeparator());
        FSQL->SetStrictDelimiter(Fresh.GetStrictDelimiter());
    } catch (...) {
        FSQL->EndUpdate();
        throw;
    }
    FSQL->EndUpdate();
}

void TCustomDASQL::SetParams(const TDAParams* Value)
{
    FParams->AssignValues(Value);
}

void TCustomDASQL::SetMacros(const TMacros* Value)
{
    FMacros->Assign(Value);
}

Word TCustomDASQL::GetParamCount() const
{
    Integer N = FParams->GetCount();
    if (N > 65535)
        throw ERangeError(u"Range check error");
    return static_cast<Word>(N);
}

Word TCustomDASQL::GetMacroCount() const
{
    Integer N = FMacros->GetCount();
    if (N > 65535)
        throw ERangeError(u"Range check error");
    return static_cast<Word>(N);
}

Variant TCustomDASQL::GetParamValues(const String& ParamName) const
{
    return FParams->ParamByName(ParamName)->GetValue();
}

void TCustomDASQL::SetParamValues(const String& ParamName, const Variant& Value)
{
    FParams->ParamByName(ParamName)->SetValue(Value);
}

void TCustomDASQL::SetParamCheck(bool Value)
{
    FParamCheck = Value;
    if (FICommand == nullptr)
        return;
    bool Scan = Value || IsDesigning();
    FICommand->SetProp(propScanParams, Variant(Scan));
    if (Scan)
        ScanParams();
}

void TCustomDASQL::SetAutoCommit(bool Value)
{
    FAutoCommit = Value;
    if (FICommand != nullptr)
        FICommand->SetProp(propAutoCommit, Variant(Value));
}

void TCustomDASQL::SetStoredProcName(const String& Value)
{
    FStoredProcName = Value;
    FIsSPInit = false;
    if (FICommand != nullptr)
        FICommand->SetProp(propStoredProcCall, Variant(!Value.empty()));
}

String TCustomDASQL::GetFinalSQL() const
{
    String Text = FSQL->GetText();
    // Trailing blanks and line breaks are not part of the statement (some
    // servers refuse a batch that ends in them).
    size_t End = Text.size();
    while (End > 0 && Text[End - 1] <= u' ')
        --End;
    Text.resize(End);
    if (FMacros->GetCount() > 0)
        FMacros->Expand(Text);
    return Text;
}

void TCustomDASQL::SQLChanged()
{
    if (FDataSet != nullptr) {
        TCustomDADataSet* D = FDataSet;
        D->FBaseSQL.clear();
        D->Close();
        D->UnPrepare();
        D->MarkFieldDefsOutOfDate();
        if (!FLockAssembleSQL) {
            if (D->FIRecordSet != nullptr) {
                TCRCommand* Cmd = D->FIRecordSet->GetCommand();
                Cmd->SetCursorState(csInactive);
                Cmd->SetCommandType(ctUnknown);
            }
            D->FOldTableName.clear();
            D->FOldKeyFields.clear();
        }
    } else
        UnPrepare();
    if (!FLockMacros) {
        // The scan tells the macro list's listeners; the parameters are
        // rescanned below anyway.
        bool Saved = FLockMacros;
        FLockMacros = true;
        try {
            ScanMacros();
        } catch (...) {
            FLockMacros = Saved;
            throw;
        }
        FLockMacros = Saved;
    }
    if (!FLockAssembleSQL) {
        ScanParams();
        FStoredProcName.clear();
        FIsSPInit = false;
    }
}

void TCustomDASQL::MacrosChanged(const TMacro* Item)
{
    if (FLockMacros || IsDestroying())
        return;
    // The dataset's macros also serve its update statements: a change to a
    // macro that its own statement does not use leaves the open rows valid.
    if (FDataSet != nullptr && FDataSet->GetActive() && Item != nullptr &&
        FDataSet->GetSQL()->GetText().find(MacroChar + Item->GetName()) == String::npos)
        return;
    // A macro is part of the text: the statement is new.
    if (FDataSet != nullptr) {
        FDataSet->Close();
        FDataSet->UnPrepare();
        FDataSet->MarkFieldDefsOutOfDate();
    } else
        UnPrepare();
    ScanParams();
}

void TCustomDASQL::ScanMacros()
{
    if (FDataSet != nullptr)
        FDataSet->ScanMacros();
    else
        FMacros->Scan(FSQL->GetText());
}

void TCustomDASQL::ScanParams()
{
    TCRCommand* Before = FICommand;
    CheckICommand();
    if (FICommand == nullptr)
        return;
    if (FICommand == Before)
        SetICommandSQL();
    if ((FParamCheck || IsDesigning()) && !FLockScanParams) {
        // Without parameters there are no values to carry over: a text
        // without markers (most that run through the connection) makes no
        // copy.
        if (FParams->GetCount() == 0) {
            CreateParamsFromCommand();
            return;
        }
        TDAParams Saved(nullptr);
        Saved.Assign(FParams.get());
        CreateParamsFromCommand();
        FParams->AssignValues(&Saved);
    }
}

void TCustomDASQL::ParseSQLParams(const String& SQL, TDAParams* Params)
{
    CheckICommand();
    if (FICommand == nullptr)
        return;
    TParamDescs Descs;
    FICommand->ParseSQL(SQL, &Descs, String());
    AssignParamDescs(Params, &Descs);
}

void TCustomDASQL::AssignParamDesc(TDAParam* Param, TParamDesc* ParamDesc)
{
    Param->SetName(ParamDesc->GetName());
    if (ParamDesc->GetDataType() != 0)
        Param->SetDataType(GetFieldTypeMapClass()->GetFieldType(ParamDesc->GetDataType()));
    Param->SetParamType(static_cast<TParamType>(ParamDesc->GetParamType()));
    Param->SetSize(ParamDesc->GetSize());
}

void TCustomDASQL::AssignParamDescs(TDAParams* Params, TParamDescs* ParamDescs)
{
    Params->BeginUpdate();
    try {
        Params->Clear();
        // A name's later markers are no parameters of their own.
        for (Integer I = 0; I < ParamDescs->GetCount(); ++I)
            if (!ParamDescs->GetItems(I)->RepeatsName())
                AssignParamDesc(static_cast<TDAParam*>(Params->Add()), ParamDescs->GetItems(I));
    } catch (...) {
        Params->EndUpdate();
        throw;
    }
    Params->EndUpdate();
}

void TCustomDASQL::CreateParamsFromCommand()
{
    if (FICommand != nullptr)
        AssignParamDescs(FParams.get(), FICommand->GetParams());
}

void TCustomDASQL::RebuildParamsFromDescribe()
{
    TParamDescs* Descs = FICommand->GetParams();
    Integer Count = 0;
    for (Integer I = 0; I < Descs->GetCount(); ++I) {
        if (Descs->GetItems(I)->RepeatsName())
            continue;
        TDAParam* P = Count < FParams->GetCount() ? FParams->GetItem(Count) : static_cast<TDAParam*>(FParams->Add());
        AssignParamDesc(P, Descs->GetItems(I));
        ++Count;
    }
    while (FParams->GetCount() > Count)
        FParams->Delete(FParams->GetCount() - 1);
}

TParamDesc* TCustomDASQL::NextOwnParamDesc(TParamDescs* Descs, Integer& Next)
{
    while (Next < Descs->GetCount() && Descs->GetItems(Next)->RepeatsName())
        ++Next;
    return Next < Descs->GetCount() ? Descs->GetItems(Next++) : nullptr;
}

TDAParam* TCustomDASQL::FindResultParam() const
{
    for (Integer I = FParams->GetCount() - 1; I >= 0; --I)
        if (FParams->GetItem(I)->GetParamType() == ptResult)
            return FParams->GetItem(I);
    return nullptr;
}

void TCustomDASQL::WriteParamDesc(TParamDesc* ParamDesc, TDAParam* Param)
{
    ParamDesc->SetName(Param->GetName());
    ParamDesc->SetDataType(GetFieldTypeMapClass()->GetDataType(Param->GetDataType(), Param->GetSubDataType()));
    ParamDesc->SetSubDataType(Param->GetSubDataType());
    ParamDesc->SetNational(Param->GetNational());
    ParamDesc->SetEncryptor(Param->GetEncryptor());
    ParamDesc->SetParamType(static_cast<TParamDirection>(Param->GetParamType()));
    ParamDesc->SetIsBound(Param->GetBound());

    Integer Size = Param->GetSize();
    const TParamType Direction = Param->GetParamType();
    if (Size == 0 && IsSizedParamType(Param->GetDataType()) &&
        (Direction == ptInput || (Direction == ptUnknown && !UnknownParamIsOutput()))) {
        const Variant Value = Param->GetValue();
        if (Value.IsArray())
            Size = VarArrayHighBound(Value, 1) + 1;
        else if (VarIsStr(Value)) {
            // A UTF-16 value is measured where it is, not copied first.
            String Converted;
            const String* Held = Value.HeldText();
            const String& Text = Held != nullptr ? *Held : (Converted = Value.AsString());
            // A wide parameter is measured in UTF-16 units: its ANSI form
            // would count a surrogate pair or an unmappable character as
            // one byte and truncate the value on the server.
            if (Text.empty())
                Size = 1;
            else if (IsWideParamType(Param->GetDataType()))
                Size = static_cast<Integer>(Text.size());
            else
                Size = static_cast<Integer>(StringToAnsi(Text).size());
        }
        if (Size == 0) {
            TCustomDAConnection* C = UsedConnection();
            Variant Default;
            if (C != nullptr && C->GetIConnection() != nullptr &&
                C->GetIConnection()->GetProp(propDefaultParamSize, Default) && !Default.IsEmpty() &&
                !Default.IsNull())
                Size = Default.AsInteger();
        }
    }
    ParamDesc->SetSize(Size);
}

void TCustomDASQL::WriteParamValue(TParamDesc* ParamDesc, TDAParam* Param)
{
    TCustomDAConnection* C = UsedConnection();
    const bool ConvertEOL = C != nullptr && C->GetConvertEOL();
    const TParamType Direction = Param->GetParamType();
    const TFieldType Type = Param->GetDataType();
    if (Param->IsObjectDataType()) {
        TSharedObject* Obj = Param->GetParamObject();
        auto* Blob = dynamic_cast<TBlob*>(Obj);
        if ((Direction == ptOutput || Direction == ptResult) && IsBlobKind(Type)) {
            if (Blob != nullptr)
                Blob->Clear();
        } else if (Blob != nullptr && IsInputDirection(Direction) && ConvertEOL &&
                   (IsMemoKind(Type) || (Type == ftBlob && ConvertEOLForBlob()))) {
            bool Rollback = Blob->GetRollbackEnabled();
            Blob->SetRollbackEnabled(false);
            Blob->RemoveCR();
            Blob->SetRollbackEnabled(Rollback);
        }
        ParamDesc->SetObject(Obj);
        ParamDesc->SetNull(Param->GetIsNull());
        return;
    }
    ParamDesc->SetConvertEOL(ConvertEOL);
    if (!IsInputDirection(Direction))
        return;
    ParamDesc->Clear();
    // Not an object: the parameter's own value. Most values go to the
    // descriptor as they are, read in place rather than copied first (a
    // copy of every text of every execution, freed again at once).
    const Variant& Stored = Param->HeldValue();
    const Word DataType = ParamDesc->GetDataType();
    const bool Dated = Type == ftDate && !Stored.IsNull() && !Stored.IsEmpty();
    if (!Dated && !((DataType == dtBytes || DataType == dtVarBytes) && VarIsStr(Stored))) {
        ParamDesc->SetValue(Stored);
        return;
    }
    Variant Value = Stored;
    if (Dated)
        Value = Variant::FromDateTime(std::trunc(Value.AsDateTime()));
    if ((DataType == dtBytes || DataType == dtVarBytes) && VarIsStr(Value)) {
        const AnsiString Ansi = StringToAnsi(Value.AsString());
        Value = Variant(TBytes(Ansi.begin(), Ansi.end()));
    }
    ParamDesc->SetValue(Value);
}

void TCustomDASQL::ReadParamValue(TDAParam* Param, TParamDesc* ParamDesc)
{
    TCustomDAConnection* C = UsedConnection();
    const bool ConvertEOL = C != nullptr && C->GetConvertEOL();
    if (Param->IsObjectDataType()) {
        auto* Blob = dynamic_cast<TBlob*>(Param->GetParamObject());
        if (Blob == nullptr)
            return;
        if (IsMemoKind(Param->GetDataType())) {
            if (ConvertEOL) {
                bool Rollback = Blob->GetRollbackEnabled();
                Blob->SetRollbackEnabled(false);
                Blob->AddCR();
                Blob->SetRollbackEnabled(Rollback);
            }
        } else if (ParamDesc->GetNull())
            Param->SetValue(Null());
        return;
    }
    Variant Value = ParamDesc->GetNull() ? Null() : ParamDesc->GetValue();
    if (ConvertEOL && VarIsStr(Value))
        Value = Variant(AddCRText(Value.AsString()));
    Param->SetValue(Value);
}

void TCustomDASQL::WriteParams(bool WithValues)
{
    if (FICommand == nullptr)
        return;
    TParamDescs* Descs = FICommand->GetParams();
    const bool ByName = FParams->GetParamsChangeType() == ctUsers;
    // The descriptors of a name's later markers follow the parameter's
    // own: they were chained when the text was parsed, so each one costs
    // what a parameter of its own would.
    Integer Next = 0;
    for (Integer I = 0; I < FParams->GetCount(); ++I) {
        TDAParam* Param = FParams->GetItem(I);
        TParamDesc* Desc = nullptr;
        if (ByName && !Param->GetName().empty())
            Desc = Descs->FindParam(Param->GetName());
        else
            Desc = NextOwnParamDesc(Descs, Next);
        if (Desc == nullptr) {
            Desc = FICommand->AddParam();
            Next = Descs->GetCount();
        }
        for (TParamDesc* D = Desc; D != nullptr; D = D->GetNextOfName()) {
            WriteParamDesc(D, Param);
            if (WithValues)
                WriteParamValue(D, Param);
        }
    }
    if (!ByName) {
        while (Next < Descs->GetCount() && Descs->GetItems(Next)->RepeatsName())
            ++Next;
        while (Descs->GetCount() > Next)
            Descs->Delete(Descs->GetCount() - 1);
    }
    FParams->SetParamsChangeType(ctGenerated);
}

void TCustomDASQL::ReadParams()
{
    if (FICommand == nullptr)
        return;
    Variant Can;
    if (!FICommand->GetProp(propCanReadParams, Can) || !Can.AsBoolean())
        return;
    TParamDescs* Descs = FICommand->GetParams();
    // An output value comes back once, from the parameter's own descriptor.
    Integer Next = 0;
    for (Integer I = 0; I < FParams->GetCount(); ++I) {
        TParamDesc* Desc = NextOwnParamDesc(Descs, Next);
        if (Desc == nullptr)
            break;
        TDAParam* Param = FParams->GetItem(I);
        const TParamType Direction = Param->GetParamType();
        if (Direction == ptInput || (Direction == ptUnknown && !UnknownParamIsOutput()))
            continue;
        ReadParamValue(Param, Desc);
    }
    FICommand->SetProp(propCanReadParams, Variant(false));
}

// ---------------------------------------------------------------------------
// Preparing and executing

bool TCustomDASQL::MonitorActive() const
{
    if (FLockDebug)
        return false;
    TCustomDAConnection* C = UsedConnection();
    return C != nullptr && (C->SQLMonitorClass()->HasMonitor() || FDebug);
}

bool TCustomDASQL::GetPrepared() const
{
    return FICommand != nullptr && FICommand->GetPrepared();
}

void TCustomDASQL::SetPrepared(bool Value)
{
    if (Value)
        Prepare();
    else
        UnPrepare();
}

void TCustomDASQL::InternalPrepare()
{
    WriteParams(false);
    FICommand->Prepare();
}

void TCustomDASQL::InternalUnPrepare()
{
    FICommand->Unprepare();
}

void TCustomDASQL::Prepare()
{
    if (GetPrepared())
        return;
    BeginConnection(true);
    try {
        Cardinal MessageID = 0;
        const bool Monitor = MonitorActive();
        if (Monitor)
            UsedConnection()->SQLMonitorClass()->SQLPrepare(this, GetFinalSQL(), FParams.get(), MessageID, true);
        InternalPrepare();
        Variant Describe;
        if (FICommand->GetProp(propUseDescribeParams, Describe) && Describe.AsBoolean())
            RebuildParamsFromDescribe();
        if (Monitor)
            UsedConnection()->SQLMonitorClass()->SQLPrepare(this, GetFinalSQL(), FParams.get(), MessageID, false);
    } catch (...) {
        // Not prepared: no UnPrepare will give the use back.
        EndConnection();
        throw;
    }
    FPrepareUseHeld = true;
}

void TCustomDASQL::UnPrepare()
{
    const bool Held = FPrepareUseHeld;
    FPrepareUseHeld = false;
    try {
        if (GetPrepared())
            InternalUnPrepare();
    } catch (...) {
        if (Held)
            EndConnection();
        throw;
    }
    if (Held)
        EndConnection();
}

bool TCustomDASQL::GetExecuting() const
{
    if (FICommand == nullptr)
        return false;
    Variant V;
    return FICommand->GetProp(propExecuting, V) && V.AsBoolean();
}

bool TCustomDASQL::WaitExecuting(Integer TimeOut)
{
    const Cardinal Start = GetTickCount();
    while (GetExecuting()) {
        if (TimeOut != 0 && ElapsedTicks(Start, GetTickCount()) >= static_cast<Cardinal>(TimeOut) * 1000)
            break;
        TMsg Msg;
        if (PeekMessage(Msg, true) && Msg.message != WM_QUIT)
            DispatchMessage(Msg);
    }
    return !GetExecuting();
}

Integer TCustomDASQL::GetRowsAffected() const
{
    if (FICommand == nullptr)
        return 0;
    Variant V;
    return FICommand->GetProp(propRowsAffected, V) ? V.AsInteger() : 0;
}

void TCustomDASQL::Execute()
{
    Execute(1);
}

void TCustomDASQL::Execute(Integer Iters)
{
    if (GetExecuting())
        return;
    BeginConnection(true);
    FAfterExecuteSeen = false;
    try {
        Cardinal MessageID = 0;
        const bool Monitor = MonitorActive();
        if (Monitor)
            UsedConnection()->SQLMonitorClass()->SQLExecute(this, GetFinalSQL(), FParams.get(), String(), MessageID,
                                                            true);
        if (FChangeCursor && StartWaitProc)
            StartWaitProc();
        DoBeforeExecute();
        WriteParams(true);
        CheckSQL(Iters);
        InternalExecute(Iters);
        if (Monitor)
            UsedConnection()->SQLMonitorClass()->SQLExecute(this, GetFinalSQL(), FParams.get(), String(), MessageID,
                                                            false);
    } catch (...) {
        // A provider that raises without reporting the end of the execution
        // still owes the connection use and the AfterExecute event.
        if (!FAfterExecuteSeen) {
            try {
                DoAfterExecute(false);
            } catch (...) {
            }
        }
        throw;
    }
}

void TCustomDASQL::InternalExecute(Integer Iters)
{
    TCustomDAConnection* C = UsedConnection();
    C->PushOperation(clExecute, true);
    try {
        for (;;) {
            try {
                FICommand->Execute(Iters);
                break;
            } catch (const EFailOver& E) {
                if (E.GetConnLostCause() != clExecute)
                    throw;
                C->RestoreAfterFailOver();
            }
        }
    } catch (...) {
        C->PopOperation();
        throw;
    }
    C->PopOperation();
}

void TCustomDASQL::DoBeforeExecute()
{
    if (BeforeExecute)
        BeforeExecute(this);
}

void TCustomDASQL::DoAfterExecute(bool Result)
{
    FAfterExecuteSeen = true;
    TCustomDAConnection* C = UsedConnection();
    if (Result) {
        ReadParams();
        Variant Id;
        if (C != nullptr && C->GetIConnection() != nullptr && C->GetIConnection()->GetProp(propLastInsertId, Id) &&
            !Id.IsEmpty() && !Id.IsNull())
            FLastInsertId = Id.AsInt64();
    }
    if (FChangeCursor && FNonBlocking && StopWaitProc)
        StopWaitProc();
    if (C != nullptr && C->GetOptions()->GetDisconnectedMode() && C->GetConnected())
        C->DetectInTransaction(!(C->GetAutoCommit() && FAutoCommit));
    EndConnection();
    if (AfterExecute)
        AfterExecute(this, Result);
}

void TCustomDASQL::InternalCreateProcCall(const String& Name, bool NeedDescribe, bool IsQuery)
{
    if (Name.empty())
        DatabaseError(SStoredProcNotDefined, this);
    SetStoredProcName(Name);
    BeginConnection(true);
    try {
        if (FICommand == nullptr)
            DatabaseError(SConnectionNotDefined, this);
        FICommand->SetProp(propStoredProcCall, Variant(true));
        String Text;
        if (NeedDescribe) {
            Text = FICommand->CreateProcCall(Name, true, IsQuery);
            CreateParamsFromCommand();
        } else if (!FIsSPInit && FICommand->ForceCreateSPParams()) {
            Text = FICommand->CreateProcCall(Name, true, IsQuery);
            WriteParams(false);
        } else {
            WriteParams(false);
            Text = FICommand->CreateProcCall(Name, false, IsQuery);
        }
        // The call text becomes the SQL without a rescan: the described
        // parameters are the list.
        FLockAssembleSQL = true;
        try {
            FSQL->SetText(Text);
        } catch (...) {
            FLockAssembleSQL = false;
            throw;
        }
        FLockAssembleSQL = false;
        const bool SavedLock = FLockScanParams;
        FLockScanParams = true;
        try {
            SetICommandSQL();
        } catch (...) {
            FLockScanParams = SavedLock;
            throw;
        }
        FLockScanParams = SavedLock;
    } catch (...) {
        EndConnection();
        throw;
    }
    EndConnection();
    FStoredProcName = Name;
    FStoredProcIsQuery = IsQuery;
    FIsSPInit = true;
}

// ---------------------------------------------------------------------------
// Components

void TCustomDASQL::AssignTo(TPersistent* Dest) const
{
    auto* D = dynamic_cast<TCustomDASQL*>(Dest);
    if (D == nullptr) {
        TComponent::AssignTo(Dest);
        return;
    }
    D->SetConnection(FConnection);
    D->SetParamCheck(FParamCheck);
    D->SetSQL(FSQL.get());
    D->SetMacros(FMacros.get());
    D->SetParams(FParams.get());
    D->SetDebug(FDebug);
    D->SetAutoCommit(FAutoCommit);
    D->SetStoredProcName(FStoredProcName);
    D->FStoredProcIsQuery = FStoredProcIsQuery;
}

void TCustomDASQL::DefineProperties(TFiler* Filer)
{
    TComponent::DefineProperties(Filer);
    auto* Ancestor = dynamic_cast<TCustomDASQL*>(Filer->GetAncestor());
    const bool WriteParamsData =
        Ancestor != nullptr ? !FParams->IsEqual(Ancestor->FParams.get()) : FParams->GetCount() > 0;
    const bool WriteMacroData =
        Ancestor != nullptr ? !FMacros->IsEqual(Ancestor->FMacros.get()) : FMacros->GetCount() > 0;
    Filer->DefineProperty(
        u"ParamData", [this](TReader* R) { R->ReadCollection(FParams.get()); },
        [this](TWriter* W) { W->WriteCollection(FParams.get()); }, WriteParamsData);
    Filer->DefineProperty(
        u"MacroData", [this](TReader* R) { R->ReadCollection(FMacros.get()); },
        [this](TWriter* W) { W->WriteCollection(FMacros.get()); }, WriteMacroData);
    Filer->DefineProperty(
        u"CommandStoredProcName", [this](TReader* R) { SetStoredProcName(R->ReadString()); },
        [this](TWriter* W) { W->WriteString(FStoredProcName); }, !FStoredProcName.empty());
    Filer->DefineProperty(
        u"StoredProcIsQuery", [this](TReader* R) { FStoredProcIsQuery = R->ReadBoolean(); },
        [this](TWriter* W) { W->WriteBoolean(FStoredProcIsQuery); }, FStoredProcIsQuery);
}

void TCustomDASQL::Loaded()
{
    TComponent::Loaded();
    FDesignCreate = false;
}

// ===========================================================================
// The connection's statement services: its own statements run on an
// internal SQL component, made on first use.

void TCustomDASQLDeleter::operator()(TCustomDASQL* SQL) const
{
    delete SQL;
}

namespace {

const Char* const SInvalidParamsArray = u"Invalid Params array. Valid format: <Name1>,<Value1>[,<Name2>,<Value2>[...]]";

// Variant kinds that set a parameter through AsInteger.
bool IsIntegerVariant(const Variant& V)
{
    switch (V.VarType()) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
        return true;
    default:
        return false;
    }
}

void SetParamValue(TDAParam* Param, const Variant& Value)
{
    if (IsIntegerVariant(Value))
        Param->SetAsInteger(Value.AsInteger());
    else
        Param->SetValue(Value);
}

// Name/value pairs: an even count (none included) or a single Null.
void CheckNameValueArray(const std::vector<Variant>& Params)
{
    if (Params.size() == 1 && Params[0].IsNull())
        return;
    if (Params.size() % 2 != 0)
        throw Exception(SInvalidParamsArray);
    for (size_t I = 0; I < Params.size(); I += 2)
        if (!VarIsStr(Params[I]))
            throw Exception(SInvalidParamsArray);
}

} // namespace

const TCRCommandClass* TCustomDAConnection::GetICommandClass()
{
    return GetIConnection() != nullptr ? GetIConnection()->GetCommandClass() : nullptr;
}

TCRRecordSetClass TCustomDAConnection::GetIRecordSetClass()
{
    return GetIConnection() != nullptr ? GetIConnection()->GetRecordSetClass() : nullptr;
}

TCustomDASQL* TCustomDAConnection::CreateSQL()
{
    auto* SQL = new TCustomDASQL(nullptr);
    SQL->SetConnection(this);
    return SQL;
}

TCustomDADataSet* TCustomDAConnection::CreateDataSet(TComponent* AOwner)
{
    auto* DataSet = new TCustomDADataSet(AOwner);
    DataSet->SetConnection(this);
    return DataSet;
}

TCustomDASQL* TCustomDAConnection::GetCommand()
{
    if (!FCommand)
        FCommand.reset(CreateSQL());
    FCommand->SetDebug(GetDebug());
    return FCommand.get();
}

TDAParam* TCustomDAConnection::ParamByName(const String& Name)
{
    return GetCommand()->ParamByName(Name);
}

Variant TCustomDAConnection::ExecSQL(const String& Text)
{
    return ExecSQL(Text, {});
}

Variant TCustomDAConnection::ExecSQL(const String& Text, const std::vector<Variant>& Params)
{
    TCustomDASQL* Cmd = GetCommand();
    // Emptied first, so that a repeated text is scanned again.
    Cmd->GetSQL()->Clear();
    Cmd->SetSQLText(Text);
    TDAParams* List = Cmd->GetParams();
    for (Integer I = 0; I < List->GetCount() && static_cast<size_t>(I) < Params.size(); ++I) {
        TDAParam* Param = List->GetItem(I);
        Param->SetParamType(ptInputOutput);
        SetParamValue(Param, Params[static_cast<size_t>(I)]);
    }
    TDAParam* Result = Cmd->FindResultParam();
    if (Result != nullptr && Result->GetDataType() == ftUnknown)
        Result->SetDataType(ftString);
    Cmd->Execute();
    return Result != nullptr ? Result->GetValue() : Null();
}

Variant TCustomDAConnection::ExecSQLEx(const String& Text, const std::vector<Variant>& Params)
{
    TCustomDASQL* Cmd = GetCommand();
    Cmd->GetSQL()->Clear();
    Cmd->SetSQLText(Text);
    CheckNameValueArray(Params);
    for (size_t I = 0; I + 1 < Params.size(); I += 2) {
        TDAParam* Param = Cmd->ParamByName(Params[I].AsString());
        Param->SetParamType(ptInputOutput);
        SetParamValue(Param, Params[I + 1]);
    }
    TDAParam* Result = Cmd->FindResultParam();
    if (Result != nullptr && Result->GetDataType() == ftUnknown)
        Result->SetDataType(ftString);
    Cmd->Execute();
    return Result != nullptr ? Result->GetValue() : Unassigned();
}

Variant TCustomDAConnection::ExecProc(const String& Name, const std::vector<Variant>& Params)
{
    TCustomDASQL* Cmd = GetCommand();
    Cmd->GetSQL()->Clear();
    Cmd->InternalCreateProcCall(Name, true, false);
    TDAParam* Result = Cmd->FindResultParam();
    TDAParams* List = Cmd->GetParams();
    size_t Next = 0;
    Integer FirstUnset = List->GetCount();
    for (Integer I = 0; I < List->GetCount(); ++I) {
        TDAParam* Param = List->GetItem(I);
        if (Param == Result)
            continue;
        if (Next >= Params.size()) {
            FirstUnset = I;
            break;
        }
        Param->SetValue(Params[Next++]);
    }
    // Parameters without a value take the procedure's defaults.
    for (Integer I = FirstUnset; I < List->GetCount(); ++I)
        if (List->GetItem(I)->GetParamType() == ptInput)
            List->GetItem(I)->SetBound(false);
    Cmd->Execute();
    return Result != nullptr ? Result->GetValue() : Unassigned();
}

Variant TCustomDAConnection::ExecProcEx(const String& Name, const std::vector<Variant>& Params)
{
    TCustomDASQL* Cmd = GetCommand();
    Cmd->GetSQL()->Clear();
    Cmd->InternalCreateProcCall(Name, true, false);
    CheckNameValueArray(Params);
    TDAParams* List = Cmd->GetParams();
    for (Integer I = 0; I < List->GetCount(); ++I)
        if (List->GetItem(I)->GetParamType() == ptInput)
            List->GetItem(I)->SetBound(false);
    for (size_t I = 0; I + 1 < Params.size(); I += 2) {
        TDAParam* Param = Cmd->ParamByName(Params[I].AsString());
        Param->SetValue(Params[I + 1]);
        Param->SetBound(true);
    }
    TDAParam* Result = Cmd->FindResultParam();
    Cmd->Execute();
    return Result != nullptr ? Result->GetValue() : Unassigned();
}

void TCustomDAConnection::ApplyUpdates(const std::vector<TCustomDADataSet*>& DataSets)
{
    std::vector<TDATransaction*> Transactions;
    std::vector<TCustomDADataSet*> Collected;
    for (TCustomDADataSet* D : DataSets) {
        if (D->GetConnection() != this)
            DatabaseErrorFmt(u"Cannot update, %s is not owned by %s", {D->GetName(), GetName()});
        if (!D->GetActive() || !D->GetCachedUpdates())
            continue;
        TDATransaction* T = D->UsedUpdateTransaction();
        if (T == nullptr)
            throw Exception(u"Transaction not assigned");
        if (std::find(Transactions.begin(), Transactions.end(), T) == Transactions.end())
            Transactions.push_back(T);
        Collected.push_back(D);
    }
    std::vector<bool> Started(Transactions.size(), false);
    bool FirstPass = true;
    PushOperation(clConnectionApply, IsFailOverAllowed());
    try {
        for (;;) {
            try {
                for (size_t I = 0; I < Transactions.size(); ++I) {
                    const bool Active = Transactions[I]->GetActive();
                    if (FirstPass)
                        Started[I] = !Active;
                    if (!Active)
                        Transactions[I]->StartTransaction();
                }
                FirstPass = false;
                for (TCustomDADataSet* D : Collected) {
                    const bool Saved = D->GetAutoCommit();
                    D->SetAutoCommit(false);
                    try {
                        D->TMemDataSet::ApplyUpdates();
                    } catch (...) {
                        D->SetAutoCommit(Saved);
                        throw;
                    }
                    D->SetAutoCommit(Saved);
                }
                if (GetAutoCommit())
                    for (size_t I = 0; I < Transactions.size(); ++I) {
                        if (IsMultipleTransactionsSupported() && !Started[I])
                            Transactions[I]->CommitRetaining();
                        else
                            Transactions[I]->Commit();
                    }
            } catch (const EFailOver&) {
                RestoreAfterFailOver();
                continue;
            } catch (...) {
                for (size_t I = 0; I < Transactions.size(); ++I) {
                    if (!Transactions[I]->GetActive())
                        continue;
                    if (IsMultipleTransactionsSupported() && !Started[I])
                        Transactions[I]->RollbackRetaining();
                    else
                        Transactions[I]->Rollback();
                }
                throw;
            }
            break;
        }
    } catch (...) {
        PopOperation();
        throw;
    }
    PopOperation();
    for (TCustomDADataSet* D : Collected)
        D->CommitUpdates();
}

void TCustomDAConnection::ApplyUpdates()
{
    std::vector<TCustomDADataSet*> DataSets;
    for (Integer I = 0; I < GetDataSetCount(); ++I)
        if (auto* D = dynamic_cast<TCustomDADataSet*>(GetDataSet(I)))
            DataSets.push_back(D);
    ApplyUpdates(DataSets);
}
