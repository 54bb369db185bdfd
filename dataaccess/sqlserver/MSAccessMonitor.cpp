// The SQL Server transaction component and SQL monitor class. The monitor
// class keeps one current monitor per process: the first TMSSQLMonitor
// made while none is current receives every traced event of the SQL
// Server components, until it goes away.
#include "sqlserver/MSAccess.h"

#include <atomic>

// ---------------------------------------------------------------------------
// TCustomMSTransaction

TCustomMSTransaction::TCustomMSTransaction(TComponent* Owner) : TDATransaction(Owner)
{
    SetSQLMonitorClass(MSSQLMonitorClass());
}

TCRTransactionClass TCustomMSTransaction::GetITransactionClass()
{
    if (GetTransactionType() == ttNative)
        return TransactionClassOf<TOLEDBTransaction>();
    return TDATransaction::GetITransactionClass();
}

// ---------------------------------------------------------------------------
// TMSSQLMonitorClass

namespace {

// Read on every traced event from any thread; written by the monitor's
// construction and destruction.
std::atomic<TCustomDASQLMonitor*> CurrentMonitor{nullptr};

}  // namespace

TMSSQLMonitorClass* MSSQLMonitorClass()
{
    static TMSSQLMonitorClass Instance;
    return &Instance;
}

TCustomDASQLMonitor* TMSSQLMonitorClass::GetMonitorInstance() const { return CurrentMonitor.load(); }

void TMSSQLMonitorClass::RegisterMonitorInstance(TCustomDASQLMonitor* Monitor)
{
    TCustomDASQLMonitor* Expected = nullptr;
    CurrentMonitor.compare_exchange_strong(Expected, Monitor);
}

void TMSSQLMonitorClass::UnRegisterMonitorInstance(TCustomDASQLMonitor* Monitor)
{
    TCustomDASQLMonitor* Expected = Monitor;
    CurrentMonitor.compare_exchange_strong(Expected, nullptr);
}

String TMSSQLMonitorClass::GetParamDataType(TDAParam* Param) const
{
    if (Param->GetDataType() == ftMSXML)
        return u"XML";
    if (Param->GetDataType() == ftMSUDT)
        return u"UDT";
    return TCustomDASQLMonitorClass::GetParamDataType(Param);
}

void TMSSQLMonitorClass::InfoMessage(TCustomDAConnection* Connection, const String& MessageText)
{
    TCustomDASQLMonitor* M = GetMonitorInstance();
    if (M == nullptr || !M->GetActive() || (M->GetTraceFlags() & TraceFlagBit(tfMisc)) == 0)
        return;
    M->InternalCustomMessage(Connection, u"Info Message: " + MessageText + u": " + Connection->GetUsername() + u"@" +
                                             Connection->GetServer());
}
