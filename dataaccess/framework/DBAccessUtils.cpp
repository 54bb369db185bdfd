// TDBAccessUtils: the door through which the library's other units reach
// the components' internal operations. Methods taking a plain component
// answer nil, False or nothing for components that are neither a dataset
// nor a SQL component, so callers need not sort them first.
#include "framework/DBAccessDataSet.h"

namespace {

TCustomDADataSet* AsDataSet(const TComponent* Obj)
{
    return dynamic_cast<TCustomDADataSet*>(const_cast<TComponent*>(Obj));
}

TCustomDASQL* AsSQL(const TComponent* Obj)
{
    return dynamic_cast<TCustomDASQL*>(const_cast<TComponent*>(Obj));
}

} // namespace

TCustomDAConnection* TDBAccessUtils::UsedConnection(const TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        return D->UsedConnection();
    if (TCustomDASQL* S = AsSQL(Obj))
        return S->UsedConnection();
    return nullptr;
}

void TDBAccessUtils::CheckConnection(TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        D->CheckConnection();
    else if (TCustomDASQL* S = AsSQL(Obj))
        S->CheckConnected();
}

TDATransaction* TDBAccessUtils::UsedTransaction(const TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        return D->UsedTransaction();
    if (TCustomDASQL* S = AsSQL(Obj))
        return S->UsedTransaction();
    if (auto* C = dynamic_cast<TCustomDAConnection*>(const_cast<TComponent*>(Obj)))
        return C->UsedTransaction();
    return nullptr;
}

TDATransaction* TDBAccessUtils::GetTransaction(const TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        return D->GetTransaction();
    if (TCustomDASQL* S = AsSQL(Obj))
        return S->GetTransaction();
    return nullptr;
}

void TDBAccessUtils::SetTransaction(TComponent* Obj, TDATransaction* Value)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        D->SetTransaction(Value);
    else if (TCustomDASQL* S = AsSQL(Obj))
        S->SetTransaction(Value);
}

bool TDBAccessUtils::GetAutoCommit(const TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        return D->GetAutoCommit();
    if (TCustomDASQL* S = AsSQL(Obj))
        return S->GetAutoCommit();
    if (auto* C = dynamic_cast<const TCustomDAConnection*>(Obj))
        return C->GetAutoCommit();
    return false;
}

void TDBAccessUtils::SetAutoCommit(TComponent* Obj, bool Value)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        D->SetAutoCommit(Value);
    else if (TCustomDASQL* S = AsSQL(Obj))
        S->SetAutoCommit(Value);
}

bool TDBAccessUtils::GetDesignCreate(const TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        return D->FDesignCreate;
    if (TCustomDASQL* S = AsSQL(Obj))
        return S->FDesignCreate;
    return false;
}

void TDBAccessUtils::SetDesignCreate(TComponent* Obj, bool Value)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        D->FDesignCreate = Value;
    else if (TCustomDASQL* S = AsSQL(Obj))
        S->FDesignCreate = Value;
}

bool TDBAccessUtils::GetLockDebug(const TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        return D->FLockDebug;
    if (TCustomDASQL* S = AsSQL(Obj))
        return S->FLockDebug;
    return false;
}

void TDBAccessUtils::SetLockDebug(TComponent* Obj, bool Value)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        D->FLockDebug = Value;
    else if (TCustomDASQL* S = AsSQL(Obj))
        S->FLockDebug = Value;
}

TStrings* TDBAccessUtils::GetSQL(const TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        return D->GetSQL();
    if (TCustomDASQL* S = AsSQL(Obj))
        return S->GetSQL();
    return nullptr;
}

void TDBAccessUtils::SetSQL(TComponent* Obj, const TStrings* Value)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        D->SetSQL(Value);
    else if (TCustomDASQL* S = AsSQL(Obj))
        S->SetSQL(Value);
}

String TDBAccessUtils::GetSQLText(const TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        return D->GetFinalSQL();
    if (TCustomDASQL* S = AsSQL(Obj))
        return S->GetFinalSQL();
    return String();
}

void TDBAccessUtils::SetSQLText(TComponent* Obj, const String& SQLText, bool LockScanParams, bool LockMacros)
{
    TCustomDASQL* S = AsSQL(Obj);
    if (TCustomDADataSet* D = AsDataSet(Obj))
        S = D->GetCommand();
    if (S == nullptr)
        return;
    S->FLockMacros = LockMacros;
    S->FLockScanParams = LockScanParams;
    try {
        S->SetSQLText(SQLText);
    } catch (...) {
        S->FLockMacros = false;
        S->FLockScanParams = false;
        throw;
    }
    S->FLockMacros = false;
    S->FLockScanParams = false;
}

TDAParams* TDBAccessUtils::GetParams(const TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        return D->GetParams();
    if (TCustomDASQL* S = AsSQL(Obj))
        return S->GetParams();
    return nullptr;
}

void TDBAccessUtils::Execute(TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        D->Execute();
    else if (TCustomDASQL* S = AsSQL(Obj))
        S->Execute();
}

void TDBAccessUtils::Open(TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        D->Open();
}

Integer TDBAccessUtils::GetRowsAffected(const TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        return D->GetRowsAffected();
    if (TCustomDASQL* S = AsSQL(Obj))
        return S->GetRowsAffected();
    return 0;
}

TCRCommand* TDBAccessUtils::GetICommand(const TComponent* Obj)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        return D->GetICommand();
    if (TCustomDASQL* S = AsSQL(Obj))
        return S->GetICommand();
    return nullptr;
}

TCRTablesInfo* TDBAccessUtils::GetTablesInfo(const TCustomDADataSet* Obj)
{
    return Obj->GetIRecordSet() != nullptr ? Obj->GetIRecordSet()->GetTablesInfo() : nullptr;
}

String TDBAccessUtils::QuoteName(TCustomDADataSet* Obj, const String& AName)
{
    Obj->CheckDataSetService();
    return Obj->QuoteName(AName);
}

String TDBAccessUtils::ParseSQL(TCustomDASQL* Obj, const String& SQL, TDAParams* Params)
{
    Obj->CheckICommand();
    if (Obj->GetICommand() == nullptr)
        return SQL;
    TParamDescs Descs;
    String Native = Obj->GetICommand()->ParseSQL(SQL, &Descs, String());
    Obj->AssignParamDescs(Params, &Descs);
    return Native;
}

void TDBAccessUtils::CreateProcCall(TComponent* Obj, const String& Name, bool NeedDescribe, bool IsQuery)
{
    if (TCustomDADataSet* D = AsDataSet(Obj))
        D->InternalCreateProcCall(Name, NeedDescribe, IsQuery);
    else if (TCustomDASQL* S = AsSQL(Obj))
        S->InternalCreateProcCall(Name, NeedDescribe, IsQuery);
}
