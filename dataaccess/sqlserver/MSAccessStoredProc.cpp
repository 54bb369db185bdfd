// The stored procedure component. It hands the procedure name to its SQL
// component, whose procedure-call building asks the OLE DB command to
// describe the procedure from the server and to write the call text; that
// text becomes the component's SQL and the described parameters its Params.
//
// The call is built once: when the name is set on a connected connection,
// else on the first prepare, open or execute. Once the SQL holds text it
// stays until the name changes.
#include "sqlserver/MSAccess.h"

#include "rtl/StrUtils.h"

namespace {

const Char* const SStoredProcNotDefined = u"StoredProcName must be defined";

}  // namespace

void TCustomMSStoredProc::SetStoredProcName(const String& Value)
{
    if (Value == FStoredProcName)
        return;
    const bool Reading = GetComponentState().Contains(csReading);
    // Clearing the SQL rescans the (now empty) text: with ParamCheck on the
    // parameter list empties too, so the next call is described anew.
    if (!Reading)
        GetSQL()->Clear();
    FStoredProcName = Trim(Value);
    if (!Reading) {
        TCustomDAConnection* C = UsedConnection();
        if (C != nullptr && C->GetConnected() && !FStoredProcName.empty())
            PrepareSQL();
    }
    if (FICommand != nullptr)
        FICommand->SetProp(propStoredProcCall, Variant(true));
}

void TCustomMSStoredProc::PrepareSQL()
{
    if (GetSQL()->GetCount() > 0 && !Trim(GetSQL()->GetText()).empty())
        return;
    if (FStoredProcName.empty())
        DatabaseError(SStoredProcNotDefined);
    // Parameters defined by hand (or streamed) give the call without
    // asking the server.
    InternalCreateProcCall(FStoredProcName, GetParams()->GetCount() == 0, false);
}

void TCustomMSStoredProc::Prepare()
{
    PrepareSQL();
    TCustomMSDataSet::Prepare();
}

void TCustomMSStoredProc::OpenCursor(bool InfoQuery)
{
    if (!GetActive())
        PrepareSQL();
    TCustomMSDataSet::OpenCursor(InfoQuery);
}

void TCustomMSStoredProc::DoBeforeOpenCursor(bool InfoQuery)
{
    PrepareSQL();
    TCustomMSDataSet::DoBeforeOpenCursor(InfoQuery);
}

void TCustomMSStoredProc::DoBeforeExecute()
{
    if (!GetPrepared())
        PrepareSQL();
    TCustomMSDataSet::DoBeforeExecute();
}

void TCustomMSStoredProc::Loaded()
{
    TCustomMSDataSet::Loaded();
    TCustomDAConnection* C = UsedConnection();
    if (C != nullptr && C->GetConnected() && !FStoredProcName.empty() &&
        Trim(GetSQL()->GetText()).empty())
        PrepareSQL();
}

void TCustomMSStoredProc::AssignTo(TPersistent* Dest) const
{
    TCustomMSDataSet::AssignTo(Dest);
    auto* D = dynamic_cast<TCustomMSStoredProc*>(Dest);
    if (D == nullptr)
        return;
    TCustomDAConnection* C = UsedConnection();
    if (C == nullptr || !C->GetConnected()) {
        D->FStoredProcName = FStoredProcName;
        return;
    }
    // The setter may describe the procedure anew; the values of same-named
    // parameters of the same type are then copied over.
    D->SetStoredProcName(FStoredProcName);
    TMSParams* Own = GetParams();
    for (int I = 0; I < Own->GetCount(); ++I) {
        TMSParam* P = Own->GetItem(I);
        TMSParam* Q = D->FindParam(P->GetName());
        if (Q != nullptr && Q->GetDataType() == P->GetDataType())
            Q->Assign(P);
    }
}
