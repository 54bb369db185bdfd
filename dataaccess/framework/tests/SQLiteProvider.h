// A small provider over SQLite for the framework's tests: real SQL, real
// rows and real errors through the provider-independent server objects,
// until the SQL Server provider exists. The connect string is a SQLite file
// name (":memory:" for a private in-memory database).
//
// Columns are described from their declared types: INT and INTEGER become
// 32-bit integers, BIGINT 64-bit, REAL, FLOAT and DOUBLE doubles,
// DATETIME, DATE and TIME date-time values (held as a day number, or read
// from ISO text), VARCHAR(n), CHAR(n) and TEXT UTF-16 strings of n
// characters (255 when none is given), NTEXT UTF-16 memos (held in blobs),
// BLOB and VARBINARY(n) byte strings.
// A column without a declared type (an expression) takes the type of its
// value in the first row.
#pragma once

#include "framework/CRAccess.h"

#include <sqlite3.h>

// The server type codes the provider reports in a field's DBType.
constexpr Word sqltInteger = 1;
constexpr Word sqltBigInt = 2;
constexpr Word sqltReal = 3;
constexpr Word sqltText = 4;
constexpr Word sqltBlob = 5;
constexpr Word sqltDateTime = 6;
constexpr Word sqltNText = 7;

class ESQLiteError : public Exception {
public:
    ESQLiteError(int ErrorCode, const String& Message) : Exception(Message), FErrorCode(ErrorCode) {}
    String ClassName() const override { return u"ESQLiteError"; }
    int GetErrorCode() const { return FErrorCode; }

private:
    int FErrorCode;
};

class TSQLiteConnection : public TCRConnection {
public:
    TSQLiteConnection() = default;
    ~TSQLiteConnection() override { Disconnect(); }
    String ClassName() const override { return u"TSQLiteConnection"; }

    const TCRCommandClass* GetCommandClass() const override;
    TCRRecordSetClass GetRecordSetClass() const override;
    TCRTransactionClass GetTransactionClass() const override;
    void Connect(const String& ConnectString) override;
    void Disconnect() override;
    void Ping() override { ExecSQL(u"SELECT 1"); }
    void AssignConnect(TCRConnection* Source) override;
    bool CheckIsValid() override { return FHandle != nullptr; }
    String GetServerVersion() override;
    String GetServerVersionFull() override { return GetServerVersion(); }
    String GetClientVersion() override { return GetServerVersion(); }

    // Runs statements without results; errors raise ESQLiteError.
    void ExecSQL(const String& SQL);
    sqlite3* GetHandle() const { return FHandle; }
    // Raises the connection's last error unless Code is one of the OKs.
    void Check(int Code);
    // Every sqlite3_step the provider made on this connection, so that tests
    // can tell whether an operation went to the server.
    Integer GetStepCount() const { return FStepCount; }
    void CountStep() { ++FStepCount; }
    // Simulated connection loss for failover tests: the next Count
    // executions on this connection find the server gone. The command
    // passes a fatal error through the error loop (DoError), which
    // reconnects, as a real provider does when the network drops.
    void SetLoseConnection(Integer Count) { FLoseConnection = Count; }
    // Losses simulated so far.
    Integer GetLostConnections() const { return FLostConnections; }
    bool TakeLostConnection();

private:
    sqlite3* FHandle = nullptr;
    bool FOwnsHandle = false;
    Integer FStepCount = 0;
    Integer FLoseConnection = 0;
    Integer FLostConnections = 0;
};

class TSQLiteCommand : public TCRCommand {
public:
    TSQLiteCommand() = default;
    ~TSQLiteCommand() override;
    String ClassName() const override { return u"TSQLiteCommand"; }

    const TCRCommandClass* GetClassType() const override;
    void Prepare() override;
    void Unprepare() override;
    bool GetPrepared() override { return FExplicitlyPrepared; }
    void Execute(Integer Iters) override;
    void Close() override;
    TCursorState GetCursorState() override { return FCursorState; }
    void SetCursorState(TCursorState Value) override { FCursorState = Value; }
    String CreateProcCall(const String& Name, bool NeedDescribe, bool IsQuery) override;
    bool GetProp(Integer Prop, Variant& Value) override;
    // A new text drops the statement compiled for the old one.
    void SetSQL(const String& Value) override
    {
        if (Value != FUserSQL)
            FinalizeStatement();
        TCRCommand::SetSQL(Value);
    }

    sqlite3_stmt* GetStatement() const { return FStmt; }
    // A row is waiting in the statement to be read.
    bool GetHasRow() const { return FHasRow; }
    // Moves to the next row; false at the end (the cursor is then fetched).
    bool Step();
    TSQLiteConnection* GetSQLiteConnection() const;

private:
    void PrepareStatement();
    void FinalizeStatement();
    void BindParams();
    // Binds the parameters from Offset on to one statement of a script.
    void BindParamsAt(sqlite3_stmt* Stmt, int Offset);
    // Several statements in one text (a batch of updates): each runs in
    // turn, taking the next of the parameters; the rows affected add up.
    bool IsScript();
    void ExecuteScript();

    sqlite3_stmt* FStmt = nullptr;
    TCursorState FCursorState = csInactive;
    bool FExplicitlyPrepared = false;
    bool FHasRow = false;
    Integer FRowsAffected = 0;
};

class TSQLiteRecordSet : public TCRRecordSet {
public:
    String ClassName() const override { return u"TSQLiteRecordSet"; }
    TSQLiteCommand* GetSQLiteCommand() { return static_cast<TSQLiteCommand*>(GetCommand()); }
    // Moving to the end reads every row first, as a forward-only server
    // cursor must.
    void SetToEnd() override
    {
        FetchAll();
        TCRRecordSet::SetToEnd();
    }

protected:
    std::unique_ptr<TCRCommand> CreateCommand() override { return std::make_unique<TSQLiteCommand>(); }
    void CreateFieldDescs() override;
    void InternalClose() override;
    void ReadFetchedRows(PBlockHeader Block, bool FetchBack, Integer& RowsObtained) override;

private:
    void ReadRow(void* RecBuf);
};

class TSQLiteTransaction : public TCRTransaction {
public:
    String ClassName() const override { return u"TSQLiteTransaction"; }
    void StartTransaction() override;
    void Commit() override;
    void Rollback() override;
    void Savepoint(const String& Name) override;
    void ReleaseSavepoint(const String& Name) override;
    void RollbackToSavepoint(const String& Name) override;

private:
    TSQLiteConnection* Connection();
};

// Tables, views, columns, indexes and their columns, and the primary-key
// and unique constraints that SQLite keeps as indexes. SQLite has no stored
// procedures: those kinds answer empty tables.
class TSQLiteMetaData : public TCRMetaData {
public:
    String ClassName() const override { return u"TSQLiteMetaData"; }

protected:
    std::unique_ptr<TCRRecordSet> CreateRecordSet() override;
    TData* GetTables(TStrings* Restrictions) override;
    TData* GetColumns(TStrings* Restrictions) override;
    TData* GetProcedures(TStrings* Restrictions) override;
    TData* GetProcedureParameters(TStrings* Restrictions) override;
    TData* GetIndexes(TStrings* Restrictions) override;
    TData* GetIndexColumns(TStrings* Restrictions) override;
    TData* GetConstraints(TStrings* Restrictions) override;
    TData* GetConstraintColumns(TStrings* Restrictions) override;
    TData* GetDatabases(TStrings* Restrictions) override;

private:
    // Runs SQL in the record set and copies its columns 1..n into the
    // result's columns 1..n.
    TData* Run(const String& SQL, Integer ColumnCount);
    String Restriction(TStrings* Restrictions, const String& Name);
};
