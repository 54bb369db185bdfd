// The site's query and stored-procedure components: the SQL Server datasets
// with a pessimistic record lock that works across programs and machines.
//
// Before a row that has a UniqueKey field is edited or deleted, the dataset
// creates a global temporary table in tempdb whose name encodes the
// database, table and key, and writes the holder's details into it. The
// server lets only one connection create a table of a given name, so a
// second program that tries the same row is refused, and is told who holds
// it. The table is dropped when the change is posted or cancelled, when the
// delete ends, or when the dataset closes; the server drops it by itself
// when the holder's connection ends.
#pragma once

#include "sqlserver/MSAccess.h"

#include "db/Fields.h"
#include "rtl/RtlTypes.h"

#include <exception>
#include <memory>
#include <utility>

// A refused record lock, with the holder's details when they could be read.
class EBvDBLockError : public EDatabaseError {
public:
    EBvDBLockError(const String& Msg, const String& DatabaseName, const String& TableName, const String& UniqueKey,
                   const String& ComputerName, const String& UserName, const String& ProgramName,
                   TDateTime TimeLocked)
        : EDatabaseError(Msg), FDatabaseName(DatabaseName), FTableName(TableName), FUniqueKey(UniqueKey),
          FComputerName(ComputerName), FUserName(UserName), FProgramName(ProgramName), FTimeLocked(TimeLocked)
    {
    }
    String ClassName() const override { return u"EBvDBLockError"; }

    const String& GetDatabaseName() const { return FDatabaseName; }
    void SetDatabaseName(const String& Value) { FDatabaseName = Value; }
    const String& GetTableName() const { return FTableName; }
    void SetTableName(const String& Value) { FTableName = Value; }
    const String& GetUniqueKey() const { return FUniqueKey; }
    void SetUniqueKey(const String& Value) { FUniqueKey = Value; }
    const String& GetComputerName() const { return FComputerName; }
    void SetComputerName(const String& Value) { FComputerName = Value; }
    const String& GetUserName() const { return FUserName; }
    void SetUserName(const String& Value) { FUserName = Value; }
    const String& GetProgramName() const { return FProgramName; }
    void SetProgramName(const String& Value) { FProgramName = Value; }
    TDateTime GetTimeLocked() const { return FTimeLocked; }
    void SetTimeLocked(TDateTime Value) { FTimeLocked = Value; }

private:
    String FDatabaseName;
    String FTableName;
    String FUniqueKey;
    String FComputerName;
    String FUserName;
    String FProgramName;
    TDateTime FTimeLocked;
};

// The site's datasets read variable-length text without trailing blanks and
// quote object names in the statements they generate.
class TBvMSDataSetOptions : public TMSDataSetOptions {
public:
    explicit TBvMSDataSetOptions(TCustomMSDataSet* Owner);
    String ClassName() const override { return u"TBvMSDataSetOptions"; }
};

// ---------------------------------------------------------------------------
// The lock routines, shared by the query and the stored procedure.

// "[tempdb].[dbo].[##LOCK-<database>.<table>.<key>]": the full texts, so
// that two keys never share a table, with every "]" doubled.
String BvLockTableName(const String& DatabaseName, const String& TableName, const String& UniqueKey);
// The table that DataSet's updates write, without database, schema or
// quotes: its UpdatingTable when set, else the one found in its statement;
// empty when neither is known.
String BvUpdateTableName(const TCustomDADataSet* DataSet);
// Takes the lock of DataSet's current record into LockName (when Enabled
// and the dataset has a connection and a UniqueKey field; LockName is empty
// otherwise). EBvDBLockError when another connection holds it; any other
// failure of the lock table's creation is raised as it is. LockName is empty
// after every failure.
void AcquireRecordLock(TCustomDADataSet* DataSet, String& LockName, bool Enabled);
// Drops the lock table named LockName (when Enabled and the dataset has a
// connection) and clears the name, also when the drop fails: the table then
// stays until the connection ends, and the server's error is raised.
void ReleaseRecordLock(TCustomDADataSet* DataSet, String& LockName, bool Enabled);
// The refusal for a lock table that exists: the holder's details read from
// it when possible. Returned, not raised.
std::unique_ptr<EBvDBLockError> BuildLockError(TCustomDADataSet* DataSet, const String& LockName);

// The record lock around the edit and delete steps of a SQL Server dataset.
// Base is TMSQuery or TMSStoredProc.
template <class Base>
class TBvRecordLocking : public Base {
public:
    explicit TBvRecordLocking(TComponent* AOwner) : Base(AOwner)
    {
        // The base could not call this class's factory while it was built.
        this->FOptions = CreateOptions();
        FRecordLocksMake = true;
        this->SetRefreshOptions(TRefreshOptions{roBeforeEdit});
    }
    // The lock must go while this class's steps are still there to drop it.
    ~TBvRecordLocking() override
    {
        try {
            this->Close();
        } catch (...) {
        }
        UnlockAfterFailure();
    }

    String GetBvVersion() const { return u"2.1"; }
    // The connection as the server connection class; EInvalidCast for a
    // connection of another class.
    TMSConnection* GetConnection() const
    {
        TCustomMSConnection* Connection = Base::GetConnection();
        if (Connection == nullptr)
            return nullptr;
        auto* MS = dynamic_cast<TMSConnection*>(Connection);
        if (MS == nullptr)
            throw EInvalidCast(u"Invalid class typecast");
        return MS;
    }
    bool GetRecordLocksMake() const { return FRecordLocksMake; }
    void SetRecordLocksMake(bool Value) { FRecordLocksMake = Value; }
    // A second name for the same switch.
    bool GetRecordLocksCheck() const { return FRecordLocksMake; }
    void SetRecordLocksCheck(bool Value) { SetRecordLocksMake(Value); }
    // The lock table held for the current record; empty when none.
    const String& GetLockTableName() const { return FLockTableName; }

    // Whether the current record is being edited here or is locked by
    // someone else. Probing takes and drops the lock; it leaves no table.
    bool GetIsLocked() { return FRecordLocksMake && ProbeLock(); }

protected:
    std::unique_ptr<TDADataSetOptions> CreateOptions() override
    {
        return std::make_unique<TBvMSDataSetOptions>(this);
    }

    void InternalEdit() override
    {
        LockCurrentRecord();
        try {
            Base::InternalEdit();
        } catch (...) {
            UnlockAfterFailure();
            throw;
        }
    }
    void InternalPost() override
    {
        const bool Editing = this->GetState() == dsEdit;
        Base::InternalPost();
        if (Editing)
            UnlockCurrentRecord();
    }
    void InternalCancel() override
    {
        const bool Editing = this->GetState() == dsEdit;
        Base::InternalCancel();
        if (Editing)
            UnlockCurrentRecord();
    }
    void InternalDelete() override
    {
        LockCurrentRecord();
        try {
            Base::InternalDelete();
        } catch (...) {
            UnlockAfterFailure();
            throw;
        }
        UnlockCurrentRecord();
    }
    void InternalClose() override
    {
        Base::InternalClose();
        UnlockCurrentRecord();
    }

    void DoAfterPost() override { AfterUnlockingStep([this] { Base::DoAfterPost(); }); }
    void DoAfterCancel() override { AfterUnlockingStep([this] { Base::DoAfterCancel(); }); }
    void DoAfterDelete() override { AfterUnlockingStep([this] { Base::DoAfterDelete(); }); }
    void DoAfterClose() override { AfterUnlockingStep([this] { Base::DoAfterClose(); }); }

    void LockCurrentRecord() { AcquireRecordLock(this, FLockTableName, FRecordLocksMake); }
    // A lock table that could not be dropped stays until the connection
    // ends, blocking every other editor of the record: that is reported,
    // once the step that released it is complete (the record is posted,
    // cancelled, deleted or closed by then), by its after-step.
    void UnlockCurrentRecord()
    {
        try {
            ReleaseRecordLock(this, FLockTableName, FRecordLocksMake);
        } catch (...) {
            if (!FUnlockError)
                FUnlockError = std::current_exception();
        }
    }

private:
    // The step's own error is the one to report.
    void UnlockAfterFailure()
    {
        try {
            ReleaseRecordLock(this, FLockTableName, FRecordLocksMake);
        } catch (...) {
        }
    }

    template <class F>
    void AfterUnlockingStep(F Inherited)
    {
        std::exception_ptr Error = std::exchange(FUnlockError, nullptr);
        Inherited();
        if (Error)
            std::rethrow_exception(Error);
    }

    bool ProbeLock()
    {
        if (!this->GetActive() || this->IsEmpty())
            return false;
        if (this->GetState() == dsEdit || this->GetState() == dsInsert)
            return true;
        bool Locked = false;
        try {
            this->Edit();
        } catch (const Exception&) {
            Locked = true;
        }
        if (this->GetState() == dsEdit)
            this->Cancel();
        return Locked;
    }

    String FLockTableName;
    bool FRecordLocksMake = true;
    std::exception_ptr FUnlockError;
};

class TBvCustomMSQuery : public TBvRecordLocking<TMSQuery> {
public:
    explicit TBvCustomMSQuery(TComponent* AOwner) : TBvRecordLocking<TMSQuery>(AOwner) {}
    String ClassName() const override { return u"TBvCustomMSQuery"; }
};

class TBvMSStoredProc : public TBvRecordLocking<TMSStoredProc> {
public:
    explicit TBvMSStoredProc(TComponent* AOwner) : TBvRecordLocking<TMSStoredProc>(AOwner) {}
    String ClassName() const override { return u"TBvMSStoredProc"; }
};

// The site query. Its index settings belonged to an older search query:
// outside the designer a stored form that still uses them is refused.
class TBvMSQuery : public TBvCustomMSQuery {
public:
    explicit TBvMSQuery(TComponent* AOwner);
    ~TBvMSQuery() override;
    String ClassName() const override { return u"TBvMSQuery"; }

    const String& GetIndexName() const { return FIndexName; }
    void SetIndexName(const String& Value) { FIndexName = Value; }
    TIndexDefs* GetIndexDefs() const { return FIndexDefs.get(); }
    const String& GetTableName() const { return FTableName; }
    void SetTableName(const String& Value) { FTableName = Value; }
    bool GetAutoLoadIndexDefs() const { return FAutoLoadIndexDefs; }
    void SetAutoLoadIndexDefs(bool Value) { FAutoLoadIndexDefs = Value; }

    // "TBvMSQuery '%s' must be converted to TBvMSSearchQuery".
    void Loaded() override;
    void DefineProperties(TFiler* Filer) override;

private:
    String FIndexName;
    std::unique_ptr<TIndexDefs> FIndexDefs;
    String FTableName;
    bool FAutoLoadIndexDefs = true;
};
