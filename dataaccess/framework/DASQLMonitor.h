// The SQL monitor component: what connections, transactions, datasets, SQL
// components and pools report through their connection's monitor class is
// turned into texts and events here and handed to the sinks the component's
// Options choose: a debug-dialog hook, an external SQL monitor program
// reached through COM, the TCP DB monitor client (DBMonitorClient.h), and
// the OnSQL event.
//
// Reporting objects hold a class object (TDASQLMonitorClass, DBAccess.h),
// not a component: the class object looks up the class's current monitor
// component each time, so reporting works whether or not a monitor exists
// and costs little when none does. TCustomDASQLMonitorClass is that class
// object for this component; a provider's monitor derives both and keeps its
// own current instance.
//
// Tracing must never fail the operation it traces: the external monitor's
// failures are swallowed, and the DB monitor only queues.
#pragma once

#include "framework/DBAccess.h"
#include "framework/DBMonitorClient.h"

#include "classes/Component.h"
#include "oledb/Com.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// What is traced: one bit per kind, bit number = ordinal.
enum TDATraceFlag : Word {
    tfQPrepare,
    tfQExecute,
    tfQFetch,
    tfError,
    tfStmt,
    tfConnect,
    tfTransact,
    tfBlob,
    tfService,
    tfMisc,
    tfParams,
    tfObjDestroy,
    tfPool,
};
using TDATraceFlags = Word;
constexpr TDATraceFlags TraceFlagBit(TDATraceFlag Flag) { return static_cast<TDATraceFlags>(1u << Flag); }
// tfQPrepare, tfQExecute, tfError, tfConnect, tfTransact, tfMisc, tfParams.
constexpr TDATraceFlags DefaultTraceFlags = 0x66B;

enum TMonitorOption : Byte { moDialog, moSQLMonitor, moDBMonitor, moCustom, moHandled };
using TMonitorOptions = Byte;
constexpr TMonitorOptions MonitorOptionBit(TMonitorOption Option) { return static_cast<TMonitorOptions>(1u << Option); }
// moDialog, moSQLMonitor, moDBMonitor, moCustom.
constexpr TMonitorOptions DefaultMonitorOptions = 15;

// The exception of an error event is no object here; Sender is nil then.
using TOnSQLEvent = std::function<void(TObject* Sender, const String& Text, TDATraceFlag Flag)>;

class TCustomDASQLMonitor;
class TCustomDASQLMonitorClass;

// Process-wide hooks, unset by default: the debug dialog (shown before
// prepare, unprepare and execute), and the call stack sent with DB monitor
// events.
using TShowDebugProc = std::function<void(TCustomDASQLMonitorClass* MonitorClass, TObject* Obj, const String& SQL,
                                          const String& Caption, TDAParams* Params)>;
using TGetCallStackProc = std::function<void(std::vector<String>& CallStack)>;
extern TShowDebugProc ShowDebugProc;
extern TGetCallStackProc GetCallStackProc;

// The class object of TCustomDASQLMonitor: the class methods that reporting
// objects call, and the class functions that name things.
class TCustomDASQLMonitorClass : public TDASQLMonitorClass {
public:
    // The class's current monitor component; none for this class.
    virtual TCustomDASQLMonitor* GetMonitorInstance() const { return nullptr; }
    // A new component of this class offers itself / goes away; a class with
    // a current instance adopts / forgets it.
    virtual void RegisterMonitorInstance(TCustomDASQLMonitor* Monitor) { (void)Monitor; }
    virtual void UnRegisterMonitorInstance(TCustomDASQLMonitor* Monitor) { (void)Monitor; }

    bool HasMonitor() const override { return GetMonitorInstance() != nullptr; }
    void SQLPrepare(TObject* Obj, const String& SQL, TDAParams* Params, Cardinal& MessageID,
                    bool BeforeEvent) override;
    void SQLUnprepare(TObject* Obj, const String& SQL, TDAParams* Params, Cardinal& MessageID,
                      bool BeforeEvent) override;
    void SQLExecute(TObject* Obj, const String& SQL, TDAParams* Params, const String& Caption, Cardinal& MessageID,
                    bool BeforeEvent) override;
    void DBConnect(TCustomDAConnection* Connection, Cardinal& MessageID, bool BeforeEvent) override;
    void DBDisconnect(TCustomDAConnection* Connection, Cardinal& MessageID, bool BeforeEvent) override;
    void TRStart(TObject* Obj, Cardinal& MessageID, bool BeforeEvent) override;
    void TRCommit(TObject* Obj, Cardinal& MessageID, bool BeforeEvent) override;
    void TRRollback(TObject* Obj, Cardinal& MessageID, bool BeforeEvent) override;
    void TRCommitRetaining(TObject* Obj, Cardinal& MessageID, bool BeforeEvent) override;
    void TRRollbackRetaining(TObject* Obj, Cardinal& MessageID, bool BeforeEvent) override;
    void TRSavepoint(TObject* Obj, const String& Savepoint, Cardinal& MessageID, bool BeforeEvent) override;
    void TRReleaseSavepoint(TObject* Obj, const String& Savepoint, Cardinal& MessageID, bool BeforeEvent) override;
    void TRRollbackToSavepoint(TObject* Obj, const String& Savepoint, Cardinal& MessageID,
                               bool BeforeEvent) override;
    void DBError(Exception& E) override;
    void CustomMessage(TObject* Obj, const String& Msg) override;
    void ObjectDestroyed(TObject* Obj) override;
    // Obj is a pool (TCRConnectionPool) or the pool manager.
    virtual void PoolMessage(TObject* Obj, const String& Msg, bool WithCount, bool WithParams);

    // Calls ShowDebugProc when it is set.
    void ShowDebug(TObject* Obj, const String& SQL, TDAParams* Params, const String& Caption);

    // The name of the monitor to the external programs.
    virtual String GetCaption() const { return u"DataAccess"; }
    // Parameter texts: "Integer", "String[2]"; "IN", "OUT", "IN/OUT",
    // "RESULT"; "<NULL>", "'ab'", "<BLOB:10>", "<CURSOR>".
    virtual String GetParamDataType(TDAParam* Param) const;
    virtual String GetParamParamType(TDAParam* Param) const;
    virtual String GetParamValue(TDAParam* Param) const;
    // ":ID(Integer,IN)=5", and the record for the DB monitor.
    String GetParam(TDAParam* Param, TMsgSQLParam& SQLParam) const;
    // One text per parameter, each followed by " \r\n".
    String GetParams(TDAParams* Params, TMsgSQLParams& SQLParams) const;
    String GetParams(TDAParams* Params) const;

    // 1 connection, 2 transaction, 3 SQL component, 4 dataset, 5 pool or
    // pool manager, 0 anything else.
    virtual Integer GetObjectType(TObject* Obj) const;
    // The connection of a transaction, SQL component or dataset; the
    // manager of a pool; else nil.
    virtual TObject* GetObjectParent(TObject* Obj) const;
};

// The class object of the base component, which has no current instance.
TCustomDASQLMonitorClass* CustomDASQLMonitorClass();

// A stable 32-bit identity for a live object: the same value for the same
// object until its destruction is reported, and different values for
// objects alive at the same time.
Cardinal GetObjectID(const TObject* Obj);
// The component's Name, else its class name + " ($" + 8 hex digits + ")".
String GetObjectName(const TObject* Obj);

// The external SQL monitor program's object: class and interface ids of
// its COM server, and the call it makes to change the traced kinds.
extern const TGUID CLSID_SQLMonitorClient;
extern const TGUID IID_SQLMonitorClient;
using TSQLMonitorSignalProc = void (*)(TCustomDASQLMonitor* Instance, Integer Reserved, Word Flags);

// The external monitor's interface: RegisterClient and AddStatement follow
// the IUnknown methods, in this order. Len is the statement's byte count
// with its terminator, less one.
class ISQLMonitorClient : public IUnknown {
public:
    static constexpr IID Iid = GuidFromText("CB9879E1-4395-11D0-9FFC-00A0248E4B9A");
    virtual HRESULT RegisterClient(Integer ID, const Char* Name, TCustomDASQLMonitor* Instance,
                                   TSQLMonitorSignalProc SignalProc) = 0;
    virtual HRESULT AddStatement(const Char* Statement, Integer Len) = 0;

protected:
    ~ISQLMonitorClient() = default;
};

class TCustomDASQLMonitor : public TComponent {
public:
    // MonitorClass: the class object this component belongs to (the base
    // one when nil); it is offered the component as its current instance.
    // Active at once unless the owner is being read from a stored form.
    explicit TCustomDASQLMonitor(TComponent* Owner, TCustomDASQLMonitorClass* MonitorClass = nullptr);
    ~TCustomDASQLMonitor() override;
    String ClassName() const override { return u"TCustomDASQLMonitor"; }

    TCustomDASQLMonitorClass* GetMonitorClass() const { return FMonitorClass; }

    bool GetActive() const { return FActive; }
    virtual void SetActive(bool Value);
    TDATraceFlags GetTraceFlags() const { return FTraceFlags.load(); }
    void SetTraceFlags(TDATraceFlags Value) { FTraceFlags = Value; }
    TMonitorOptions GetOptions() const { return FOptions; }
    virtual void SetOptions(TMonitorOptions Value);
    TDBMonitorOptions* GetDBMonitorOptions() const { return FDBMonitorOptions.get(); }
    void SetDBMonitorOptions(const TDBMonitorOptions* Value) { FDBMonitorOptions->Assign(Value); }
    bool GetRegistered() const { return FRegistered; }
    TOnSQLEvent OnSQL;

    void Loaded() override;

    // " [Name$XXXXXXXX; Conn$XXXXXXXX] " with moHandled, else empty.
    String GetObjectDescription(TObject* Obj) const;

    // The instance side of the class methods (each applies a pending
    // Active first and does nothing unless active and traced).
    virtual void InternalSQLPrepare(TObject* Obj, const String& SQL, TDAParams* Params, Cardinal& MessageID,
                                    bool BeforeEvent);
    virtual void InternalSQLUnprepare(TObject* Obj, const String& SQL, TDAParams* Params, Cardinal& MessageID,
                                      bool BeforeEvent);
    virtual void InternalSQLExecute(TObject* Obj, const String& SQL, TDAParams* Params, const String& Caption,
                                    Cardinal& MessageID, bool BeforeEvent);
    virtual void InternalDBConnect(TCustomDAConnection* Connection, Cardinal& MessageID, bool BeforeEvent);
    virtual void InternalDBDisconnect(TCustomDAConnection* Connection, Cardinal& MessageID, bool BeforeEvent);
    // Kind: 4 start, 5 commit, 6 rollback.
    virtual void InternalTREvent(TObject* Obj, Integer Kind, Cardinal& MessageID, bool BeforeEvent);
    virtual void InternalTRRetaining(TObject* Obj, bool Commit, Cardinal& MessageID, bool BeforeEvent);
    // Prefix: "Savepoint ", "Rollback to savepoint ", "Release savepoint ".
    virtual void InternalTRSavepoint(TObject* Obj, const String& Prefix, const String& Savepoint,
                                     Cardinal& MessageID, bool BeforeEvent);
    virtual void InternalDBError(Exception& E);
    virtual void InternalCustomMessage(TObject* Obj, const String& Msg);
    virtual void InternalObjectDestroyed(TObject* Obj);
    virtual void InternalPoolMessage(TObject* Obj, const String& Msg, bool WithCount, bool WithParams);

    // The external monitor's way back: stores Flags as the trace flags.
    static void SQLMonitorSignal(TCustomDASQLMonitor* Instance, Integer Reserved, Word Flags);

protected:
    virtual void RegisterSQLMonitor();
    virtual void UnRegisterSQLMonitor();
    void StartDBMonitor();
    void SendToSQLMonitor(const String& Text);
    // One DB monitor event: a start (BeforeEvent) that sets MessageID, or an
    // end for MessageID.
    void SendDBMonitorEvent(bool BeforeEvent, Integer EventType, Cardinal& MessageID, const String& ErrorText,
                            bool Failed, const TMsgSQLParams& Params, const String& SQL, TObject* Obj,
                            const String& Description);
    void ApplyStreamedActive() { SetActive(FStreamedActive); }
    bool Traced(TDATraceFlag Flag);
    bool Has(TMonitorOption Option) const { return (FOptions & MonitorOptionBit(Option)) != 0; }
    bool CanActivateOnCreate() const;
    // The debug dialog's gate for Obj.
    bool DialogWanted(TObject* Obj) const;
    void DoOnSQL(TObject* Sender, const String& Text, TDATraceFlag Flag);

private:
    // Prepare, unprepare and execute share one shape.
    void InternalSQLEvent(const String& Kind, Integer EventType, TObject* Obj, const String& SQL, TDAParams* Params,
                          const String& Caption, Cardinal& MessageID, bool BeforeEvent);
    // Start and end at once, for the events that have no "after".
    void SendDBMonitorPair(Integer EventType, TObject* Obj, const String& Description, const String& SQL);

    TCustomDASQLMonitorClass* FMonitorClass;
    bool FActive = false;
    std::atomic<TDATraceFlags> FTraceFlags{DefaultTraceFlags};
    TMonitorOptions FOptions = DefaultMonitorOptions;
    bool FStreamedActive = true;
    bool FRegistered = false;
    void* FSMClient = nullptr;  // the external monitor's interface, counted
    TDBMonitor* FDBMonitor = nullptr;  // the process-wide client, not owned
    std::unique_ptr<TDBMonitorOptions> FDBMonitorOptions;
};
