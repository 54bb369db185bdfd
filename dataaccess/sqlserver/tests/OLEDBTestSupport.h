// Test fixtures of the SQL Server provider: an OLE DB connection with the
// provider-object half left out (only its error path is exercised), and
// builders of provider error records.
#pragma once

#include "sqlserver/OLEDBAccess.h"

class TTestOLEDBConnection : public TOLEDBConnection {
public:
    const TCRCommandClass* GetCommandClass() const override { return nullptr; }
    TCRRecordSetClass GetRecordSetClass() const override { return nullptr; }
    TCRTransactionClass GetTransactionClass() const override { return nullptr; }
    void Disconnect() override {}
    void Ping() override {}
    void AssignConnect(TCRConnection*) override {}
    bool CheckIsValid() override { return true; }
    String GetServerVersion() override { return String(); }
    String GetServerVersionFull() override { return String(); }
    String GetClientVersion() override { return String(); }
};

inline TErrorRecordData ServerRecord(const String& Message, LONG Native, BYTE Class, BYTE State = 1)
{
    TErrorRecordData d;
    d.Result = DB_E_ERRORSINCOMMAND;
    d.InterfaceId = IID_ICommandText;
    d.Description = Message;
    d.HasServerInfo = true;
    d.NativeError = Native;
    d.Class = Class;
    d.State = State;
    d.LineNumber = 7;
    d.Server = u"srv";
    d.Procedure = u"proc";
    return d;
}

inline TErrorRecordData ProviderRecord(const String& Description, HRESULT Result = E_FAIL)
{
    TErrorRecordData d;
    d.Result = Result;
    d.InterfaceId = IID_IDBInitialize;
    d.Description = Description;
    return d;
}
