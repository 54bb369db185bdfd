// The SQL Server statement component: the framework's SQL component over an
// OLE DB command, with a command timeout, non-blocking execution, parameter
// description by the server, the "Result" parameter of ExecSQL, table-type
// names of parameters and XML output into a stream. Every SQL Server dataset
// owns one as its command component; the connection runs its own statements
// through one.
#include "sqlserver/MSAccess.h"

#include "sqlserver/MSParser.h"

#include "rtl/Streams.h"

namespace {

const Char* const SAsyncExecuting = u"Operation cannot be performed while executing asynchronously";

}  // namespace

// ---------------------------------------------------------------------------
// TMSSQL

TMSSQL::TMSSQL(TComponent* Owner) : TCustomDASQL(Owner)
{
    // The base constructor's parameter list is of the base class (an
    // override cannot answer while the base is built).
    FParams = CreateParamsObject();
    FMacros->SetParserClass(SQLParserClassOf<TMSParser>());
    SetAutoCommit(true);
}

std::unique_ptr<TDAParams> TMSSQL::CreateParamsObject() { return std::make_unique<TMSParams>(this); }

TFieldTypeMapClass TMSSQL::GetFieldTypeMapClass() const { return TMSFieldTypeMap::ClassType(); }

TCustomMSConnection* TMSSQL::GetConnection() const
{
    return dynamic_cast<TCustomMSConnection*>(UsedConnection());
}

TMSParam* TMSSQL::ParamByName(const String& Name) const { return GetParams()->ParamByName(Name); }

TMSParam* TMSSQL::FindParam(const String& Name) const { return GetParams()->FindParam(Name); }

TOLEDBCommand* TMSSQL::GetOLEDBCommand() const { return dynamic_cast<TOLEDBCommand*>(FICommand); }

void TMSSQL::SetICommand(TCRCommand* Value)
{
    if (Value != nullptr) {
        Value->SetProp(propCommandTimeout, Variant(FCommandTimeout));
        Value->SetProp(propNonBlocking, Variant(FNonBlocking));
        Value->SetProp(propUseDescribeParams, Variant(FDescribeParams));
    }
    TCustomDASQL::SetICommand(Value);
}

void TMSSQL::SetDescribeParams(bool Value)
{
    if (FDescribeParams == Value)
        return;
    FDescribeParams = Value;
    if (FICommand != nullptr)
        FICommand->SetProp(propUseDescribeParams, Variant(Value));
}

void TMSSQL::SetCommandTimeout(Integer Value)
{
    if (FCommandTimeout == Value)
        return;
    FCommandTimeout = Value;
    if (FICommand != nullptr)
        FICommand->SetProp(propCommandTimeout, Variant(Value));
}

void TMSSQL::SetNonBlocking(bool Value)
{
    if (FNonBlocking == Value)
        return;
    FNonBlocking = Value;
    if (FICommand != nullptr)
        FICommand->SetProp(propNonBlocking, Variant(Value));
}

void TMSSQL::InternalPrepare()
{
    if (GetSQL()->GetText().find_first_not_of(u" \t\r\n") == String::npos)
        DatabaseError(SNoSQLStatement, this);
    WriteParams(true);
    TCustomDASQL::InternalPrepare();
}

void TMSSQL::AssignParamDesc(TDAParam* Param, TParamDesc* ParamDesc)
{
    TCustomDASQL::AssignParamDesc(Param, ParamDesc);
    auto* P = dynamic_cast<TMSParam*>(Param);
    auto* D = dynamic_cast<TOLEDBParamDesc*>(ParamDesc);
    if (P != nullptr && D != nullptr)
        P->SetTableTypeName(D->GetTableTypeName());
}

void TMSSQL::InternalCreateProcCall(const String& Name, bool NeedDescribe, bool IsQuery)
{
    TCustomDASQL::InternalCreateProcCall(Name, NeedDescribe, IsQuery);
    if (FICommand == nullptr)
        return;
    // The text went to the command with the parameter scan locked, names
    // and all; parsed again without the scan, the markers become positional
    // and bind to the described parameters in order.
    FICommand->SetProp(propScanParams, Variant(false));
    try {
        FICommand->SetSQL(FICommand->GetUserSQL());
    } catch (...) {
        FICommand->SetProp(propScanParams, Variant(FParamCheck));
        throw;
    }
    FICommand->SetProp(propScanParams, Variant(FParamCheck));
}

void TMSSQL::WriteParamDesc(TParamDesc* ParamDesc, TDAParam* Param)
{
    TCustomDASQL::WriteParamDesc(ParamDesc, Param);
    // Only a table-valued parameter has more to say; every parameter of
    // every execution comes this way.
    if (Param->GetDataType() != ftDataSet)
        return;
    auto* P = dynamic_cast<TMSParam*>(Param);
    auto* D = dynamic_cast<TOLEDBParamDesc*>(ParamDesc);
    if (P == nullptr || D == nullptr)
        return;
    D->SetDataType(dtTable);
    TMSTableObject* Table = P->GetAsTable();
    D->SetTableTypeName(!P->GetTableTypeName().empty() || Table == nullptr ? P->GetTableTypeName()
                                                                           : Table->GetTableTypeName());
}

void TMSSQL::WriteParamValue(TParamDesc* ParamDesc, TDAParam* Param)
{
    auto* P = Param->GetDataType() == ftDataSet ? dynamic_cast<TMSParam*>(Param) : nullptr;
    if (P == nullptr) {
        TCustomDASQL::WriteParamValue(ParamDesc, Param);
        return;
    }
    if (P->GetParamType() == ptOutput || P->GetParamType() == ptResult)
        return;
    TMSTableObject* Table = P->GetAsTable();
    if (Table == nullptr || Table->GetIsNull()) {
        ParamDesc->SetNull(true);
        return;
    }
    // The row set stays with the table data's record set until its next
    // filling or its close, so the pointer handed over stays valid for
    // the execution.
    ComPtr<IRowset> Rowset = Table->GetRecordSet()->GetFilledRowset();
    ParamDesc->SetValue(Variant::FromByRef(Rowset.Get()));
}

TMSParam* TMSSQL::FindResultParam() const
{
    TMSParam* P = FindParam(u"Result");
    if (P == nullptr)
        return nullptr;
    P->SetParamType(ptInputOutput);
    if (P->GetDataType() == ftUnknown)
        P->SetDataType(ftInteger);
    return P;
}

void TMSSQL::CreateProcCall(const String& Name)
{
    InternalCreateProcCall(Name, GetParams()->GetCount() == 0, false);
}

void TMSSQL::BreakExec()
{
    if (FICommand != nullptr)
        FICommand->BreakExec();
}

void TMSSQL::Execute(Integer Iters)
{
    if (FNonBlocking && GetExecuting())
        DatabaseError(SAsyncExecuting);
    TCustomDASQL::Execute(Iters);
}

void TMSSQL::ExecuteForXML(TStream* Stream, TOLEDBOutputEncoding OutputEncoding)
{
    CheckICommand();
    if (FICommand == nullptr)
        DatabaseError(u"Connection is not defined", this);
    FICommand->SetProp(propOutputStream, Variant::FromByRef(Stream));
    FICommand->SetProp(propOutputEncoding, Variant(static_cast<Integer>(OutputEncoding)));
    // The command must let go of the stream whatever happens: the caller
    // frees it.
    try {
        Execute();
    } catch (...) {
        FICommand->SetProp(propOutputStream, Variant());
        throw;
    }
    FICommand->SetProp(propOutputStream, Variant());
}

void TMSSQL::ExecuteForXML(AnsiString& XML)
{
    TStringStream Stream(StringView(), teANSI);
    ExecuteForXML(&Stream, oeANSI);
    const TBytes Bytes = Stream.GetBytes();
    XML.assign(Bytes.begin(), Bytes.end());
}

void TMSSQL::ExecuteForXML(String& XML)
{
    TMemoryStream Stream;
    ExecuteForXML(&Stream, oeUnicode);
    const Int64 Size = Stream.GetSize();
    XML.assign(static_cast<std::size_t>(Size / 2), u'\0');
    if (Size >= 2)
        std::memcpy(XML.data(), Stream.GetMemory(), static_cast<std::size_t>(Size / 2) * 2);
}

void TMSSQL::AssignTo(TPersistent* Dest) const
{
    TCustomDASQL::AssignTo(Dest);
    auto* D = dynamic_cast<TMSSQL*>(Dest);
    if (D == nullptr)
        return;
    D->SetCommandTimeout(FCommandTimeout);
    D->SetDescribeParams(FDescribeParams);
    D->GetParams()->Assign(GetParams());
    D->SetNonBlocking(FNonBlocking);
    D->BeforeExecute = BeforeExecute;
    D->AfterExecute = AfterExecute;
}

// ---------------------------------------------------------------------------
// TMSAccessUtils

TOLEDBConnection* TMSAccessUtils::FIConnection(const TCustomMSConnection* Obj)
{
    return dynamic_cast<TOLEDBConnection*>(Obj->GetIConnection());
}

String TMSAccessUtils::GetOLEDBSQL(const TComponent* Obj)
{
    TCRCommand* Command = nullptr;
    if (auto* D = dynamic_cast<const TCustomMSDataSet*>(Obj))
        Command = D->GetOLEDBCommand();
    else if (auto* S = dynamic_cast<const TMSSQL*>(Obj))
        Command = S->GetOLEDBCommand();
    return Command != nullptr ? Command->GetSQL() : String();
}

TCustomMSConnection* TMSAccessUtils::UsedConnection(const TMSTableData* Obj) { return Obj->GetConnection(); }
