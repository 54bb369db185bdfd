// A provider for tests of the server-object contracts: a connection whose
// Connect can be told to fail, a command that records its executions, a
// record set that reports a chosen row count, and a transaction class.
#pragma once

#include "framework/CRAccess.h"

#include <functional>
#include <vector>

class TTestCommand : public TCRCommand {
public:
    static inline Integer Instances = 0;
    static inline std::function<void(TTestCommand*)> OnExecute;

    TTestCommand() { ++Instances; }
    ~TTestCommand() override { --Instances; }

    bool GetPrepared() override { return FState >= csPrepared; }
    void Execute(Integer Iters) override
    {
        ExecutedIters = Iters;
        if (OnExecute)
            OnExecute(this);
    }
    TCursorState GetCursorState() override { return FState; }
    void SetCursorState(TCursorState Value) override { FState = Value; }
    String CreateProcCall(const String& Name, bool, bool) override { return Name; }

    const TCRCommandClass* GetClassType() const override;

    Integer ExecutedIters = 0;

private:
    TCursorState FState = csInactive;
};

// A dialect with brackets, to see that the scan takes the quote characters
// from the connection's dialect.
class TBracketSQLInfo : public TSQLInfo {
public:
    using TSQLInfo::TSQLInfo;
    Char LeftQuote() const override { return u'['; }
    Char RightQuote() const override { return u']'; }
};

class TTestCommandClass : public TCRCommandClassOf<TTestCommand> {};

inline const TCRCommandClass* TTestCommand::GetClassType() const
{
    static const TTestCommandClass Class;
    return &Class;
}

class TTestRecordSet : public TCRRecordSet {
public:
    static inline Integer Instances = 0;
    static inline Integer RowsOnOpen = 0;
    static inline bool FailOpen = false;

    TTestRecordSet() { ++Instances; }
    ~TTestRecordSet() override { --Instances; }

    Integer GetRecordCount() override { return FRows; }
    // The order in which settings arrived.
    std::vector<Integer> PropsSet;

    bool SetProp(Integer Prop, const Variant& Value) override
    {
        PropsSet.push_back(Prop);
        return TCRRecordSet::SetProp(Prop, Value);
    }

protected:
    std::unique_ptr<TCRCommand> CreateCommand() override { return std::make_unique<TTestCommand>(); }
    void InternalOpen(bool) override
    {
        if (FailOpen)
            throw Exception(u"open failed");
        FRows = RowsOnOpen;
    }

private:
    Integer FRows = 0;
};

class TTestTransaction : public TCRTransaction {};

class TTestConnection : public TCRConnection {
public:
    TTestConnection() = default;
    ~TTestConnection() override { Disconnect(); }

    const TCRCommandClass* GetCommandClass() const override
    {
        static const TTestCommandClass Class;
        return &Class;
    }
    TCRRecordSetClass GetRecordSetClass() const override { return RecordSetClassOf<TTestRecordSet>(); }
    TCRTransactionClass GetTransactionClass() const override { return TransactionClassOf<TTestTransaction>(); }

    void Connect(const String& ConnectString) override
    {
        ++ConnectCalls;
        if (FailConnect)
            throw Exception(u"server unreachable");
        FConnected = true;
        TCRConnection::Connect(ConnectString);
    }
    void Disconnect() override
    {
        ++DisconnectCalls;
        TimeoutAtDisconnect = Timeout;
        FConnected = false;
    }
    void Ping() override {}
    void AssignConnect(TCRConnection*) override {}
    bool CheckIsValid() override { return true; }
    String GetServerVersion() override { return String(); }
    String GetServerVersionFull() override { return String(); }
    String GetClientVersion() override { return String(); }

    // A connection time-out of its own, to see the error loop lower it
    // around the disconnect and put it back.
    bool SetProp(Integer Prop, const Variant& Value) override
    {
        if (Prop == propConnectionTimeout) {
            Timeout = Value.AsInteger();
            return true;
        }
        return TCRConnection::SetProp(Prop, Value);
    }
    bool GetProp(Integer Prop, Variant& Value) override
    {
        if (Prop == propConnectionTimeout) {
            Value = Timeout;
            return true;
        }
        return TCRConnection::GetProp(Prop, Value);
    }

    void SetConnectedFlag(bool Value) { FConnected = Value; }

    bool FailConnect = false;
    Integer ConnectCalls = 0;
    Integer DisconnectCalls = 0;
    Integer Timeout = 15;
    Integer TimeoutAtDisconnect = -1;
};
