// The import data module: the service's import machinery in one component
// container. It owns the configuration connection, the queries over the
// configuration database and the staging table, the stored procedure that
// writes the site's records, and the local variables through which one
// configured procedure hands values to the next.
//
// Two operations do the work. ProcessImportFile copies the rows of an import
// dataset into the staging table ZNT.dbo.PawnImportStaging, all rows in one
// transaction. ProcessPendingImports takes each staged row, oldest first,
// through the stored procedures configured for the import format, each row
// in a transaction of its own, and deletes it from the staging table once
// every procedure has run; a row that fails with an import error is rolled
// back and stays staged for a later run, with its error written to the
// host's Errors dataset.
//
// The steps of the operations are public so that a host or a test can take
// one of them on its own; they expect the state the operations set up.
#pragma once

#include "service/BvConfigInfo.h"
#include "service/BvMSAccess.h"
#include "service/BvSQLDatabase.h"

#include "classes/Component.h"
#include "db/DataSet.h"
#include "rtl/Exceptions.h"
#include "rtl/Lists.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// An error in the data of one import row (an unknown business, an unmapped
// code, a date out of range): the row is rolled back and stays staged, and
// the next row proceeds.
KVX_DECLARE_EXCEPTION(EImportException, Exception);

// The host's message sink: itype 1 is an error, 2 information.
using TLogMessage = std::function<void(const String& smessage, Integer itype)>;
using TRecordCountEvent = std::function<void(Integer Value)>;

// Event-log kinds of TLogMessage.
constexpr Integer ImportMessageError = 1;
constexpr Integer ImportMessageInformation = 2;

// How the messages name a staged row: "Import row <key>", or, for a row
// staged without a key, words that say so ("Import row : ..." reads as a
// fault of the message).
String ImportRowName(const String& Key);
// A reason as a row's message carries it. The server's words end without a
// full stop, the service's own with one; the row's context or a clause
// follows the reason, so every reason ends without one.
String ImportReasonText(const String& Reason);

class TdtmKVXRecImport : public TComponent {
public:
    // Creates the components and runs DataModuleCreate, which connects to
    // the configuration database (through the site INI file and its
    // ConnectLib row for program id "CFG") and opens the staging query.
    // Errors of that connect leave the constructor; a server error of the
    // staging read that leaves the connection sound (a row the server
    // cannot send) does not: the query stays closed, and each run reads
    // the table again (ReadStagedRows).
    explicit TdtmKVXRecImport(TComponent* AOwner);
    ~TdtmKVXRecImport() override;
    String ClassName() const override { return u"TdtmKVXRecImport"; }

    // ---- Components (owned)
    TBvMSQuery* GetLookupValue() const { return FLookupValue; }
    TBvMSQuery* GetqryConfigInfo() const { return FqryConfigInfo; }
    TBvSQLDatabase* GetdbCFG() const { return FdbCFG; }
    TBvConfigInfo* GetBvConfigInfo() const { return FBvConfigInfo; }
    TBvMSStoredProc* GetspImport() const { return FspImport; }
    TBvMSQuery* GetPendingImports() const { return FPendingImports; }
    TBvMSQuery* GetStoredProcs() const { return FStoredProcs; }
    TBvMSQuery* GetDataMappings() const { return FDataMappings; }
    TBvMSQuery* GetPawnShops() const { return FPawnShops; }
    TBvMSQuery* GetParamMappings() const { return FParamMappings; }

    // ---- Inputs from the host
    String xsEntity;    // exporting description of the configuration row
    String xsUSERID;    // "Importer"
    String xsFormatFK;  // the import format that pending rows go through
    String xsMBINO;     // business number of rows that name no store

    // Staged rows refused (left staged) by the running or last
    // ProcessPendingImports, whatever the reason.
    Integer GetRefusedRows() const { return FRefusedRows; }
    // How long (milliseconds) a staged row's statements wait for a lock
    // another session holds on what they touch before the row is skipped
    // for the run; 0 or less waits as long as the lock is held.
    Integer GetRowLockTimeout() const { return FRowLockTimeout; }
    void SetRowLockTimeout(Integer Value) { FRowLockTimeout = Value; }
    // Rows left staged without a fault of theirs, counted apart from the
    // refused ones: skipped (another program holds the row) and cancelled
    // (a stop request broke off the row's work).
    Integer GetSkippedRows() const { return FSkippedRows; }
    Integer GetCancelledRows() const { return FCancelledRows; }
    // Rows of the running or last ProcessPendingImports whose work ended:
    // imported, refused, skipped, or passed as gone. A row a stop request
    // cancelled, or stopped before it began, is not among them.
    Integer GetHandledRows() const { return FHandledRows; }
    // May be set from another thread (a stop request's) while a run goes on.
    bool GetCancelProcessing() const { return FCancelProcessing.load(); }
    void SetCancelProcessing(bool Value) { FCancelProcessing = Value; }
    // From another thread (a stop request's): sets CancelProcessing and asks
    // the provider to break off the statement the run is sending on a
    // component of its own (a read of the staging table, the row's delete,
    // a procedure's call); a statement the run would send after it is not
    // sent. The module's owned components and the connection's are the
    // caller's to break.
    void BreakRunStatements();
    // Receives one row per import error (UniqueKey, Format, Category, Value,
    // ErrorMessage). Not owned; forgotten when freed. It must not write
    // through dbCFG, or the row's rollback would take the error with it.
    // Without one, the error goes to OnGenMessage instead.
    TDataSet* GetErrors() const { return FErrors; }
    void SetErrors(TDataSet* Value);

    TLogMessage OnGenMessage;
    TLogMessage OnCFGMessage;
    TNotifyEvent OnProgress;
    TRecordCountEvent OnRecordCount;

    // The local variables of the row being processed (exact-case keys).
    const TDictionary<String, String>& GetLocalVars() const { return *FLocalVars; }

    // ---- Operations
    // Re-reads the configuration row of xsEntity (qryConfigInfo, parameter
    // sexp) and takes the import format's key from it into xsFormatFK
    // (empty when the entity has no row).
    void OpenConfiguration();
    // The run interval in seconds: the configuration row's timersetting
    // (minutes; null or no row reads as 0) times 60. Re-reads the
    // configuration first. EIntOverflow when the product does not fit.
    Integer GetMinutesBetweenRuns();
    // Every staged row through the procedures of format xsFormatFK. A row
    // is refused (rolled back, left staged, reported through its Errors row
    // or OnGenMessage as "Import row <key>: <reason> (format <format>...)")
    // and the next row proceeds when the fault is the row's own: an import
    // error, a server error of its procedures or of its delete that leaves
    // the connection sound, a lock another program holds on it (skipped for
    // this run), or no UniqueKey. Each row is locked and read again by its
    // key before its work: a row another program has imported or removed
    // since the run read the staging table is skipped without a word, and
    // one whose lock a session holds past GetRowLockTimeout is skipped for
    // this run. Any other error (a lost connection, a
    // configuration error) rolls the current row back and leaves the
    // operation, its message ending in "(import row <key>, format <format>,
    // procedure <name>, parameter <name>)" as far as they apply.
    void ProcessPendingImports();
    // Stages every row of importData in one transaction. True when all rows
    // were staged and committed, or there was nothing to stage; false when
    // cancelled, when the default business xsMBINO is unknown, or when a
    // row could not be staged (each such row is reported through
    // OnGenMessage and nothing of the file is kept).
    bool ProcessImportFile(TDataSet* importData);

    void DoProgress();
    void DoRecordCount(Integer Count);

    // ---- Steps of ProcessPendingImports (current row of PendingImports)
    void ProcessPendingImport();
    void CaptureOutputs();
    void BindStoredProcParams();
    void BindParamValue(TMSParam* Param, TField* Field);
    void MapImportValue(TMSParam* Param, TField* Field);
    void BindDateParam(TMSParam* Param, TField* Field);
    void ApplyDefaultValue(TMSParam* Param);
    void BindLocalVar(TMSParam* Param);
    // ValueMapped: the field went through the value mappings, whose
    // current row gives the error's category; else the field's name does.
    void RecordImportError(TField* Field, const String& Message, bool ValueMapped);
    // A parameter mapping names no parameter of the procedure: says
    // whether the procedure itself is missing. Always raises.
    [[noreturn]] void RaiseUnknownParameter(const String& ParamName);
    void ApplySpecialProcessing(TMSParam* Param, TField* Field);
    // Text's two-letter state code when CfgState knows it; empty otherwise.
    String ValidStateCode(const String& Text);

    // ---- Steps of ProcessImportFile (current row of the import dataset)
    void StageImportRecord();
    String ResolveMBINo();

protected:
    void DataModuleCreate();
    // The run's read of the staged rows (PendingImports): rows whose values
    // the server cannot send are refused by their keys and left out.
    void ReadStagedRows();
    void DataModuleDestroy();
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    // The treatments a SpecialProcessing selector names. None: a blank
    // selector, which ends the binding before the field is read; Other:
    // one that binds nothing, the default staying; Unread: not yet told.
    enum class TSpecialKind { Unread, None, HouseNumber, Direction, Street, State, TimeOnly, Other };
    static TSpecialKind SpecialKindOf(const Variant& Selector);
    // One parameter mapping of a procedure (a row of ParamMappings).
    struct TParamMapping {
        String ParamName;
        bool InputParam = false;
        Variant ImportFieldName;
        Variant DefaultValue;
        String ParamDataType;
        Variant SpecialProcessing;
        String LocalVarName;
        // Within a run: the value mappings' row for the import field (0
        // when it has none), found at the mapping's first binding; -1
        // until then. The mappings do not change during a run.
        mutable Integer FieldMappingRow = -1;
        // Within a run: the positions among the staged row's fields of
        // those named like the parameter, found at the mapping's first
        // binding (the staging query keeps its fields for the run);
        // empty until then.
        mutable std::vector<Integer> StagedFieldIndexes;
        mutable Integer StagedFieldCount = -1;
        // SpecialProcessing as a treatment, told apart at the mapping's
        // first special binding rather than by comparing texts each row.
        mutable TSpecialKind Special = TSpecialKind::Unread;
        // Within a run: the import field's part of the keys of the codes
        // mapped for it (never empty once made).
        mutable String MappedKeyPrefix;
        // Within a run: the place of the parameter in the procedure's list
        // (ClearParams); -1 until found there.
        mutable int ParamIndex = -1;
    };
    // One procedure of the format (a row of StoredProcs) with its
    // mappings, read at its first use in a run.
    struct TRunProcedure {
        String SPName;
        Variant FKStoredProcs;
        bool MappingsRead = false;
        std::vector<TParamMapping> Mappings;
        // Within a run, the procedure's own component, named and prepared
        // at its first row: one component renamed for each procedure of
        // each row parsed and prepared the call anew every time.
        std::unique_ptr<TBvMSStoredProc> Call;
        // The component's parameters and their names when the mappings'
        // places were last found among them.
        std::vector<const TMSParam*> ParamItems;
        std::vector<String> ParamNames;
        // Set by ClearParams, taken by the binding that follows it.
        bool ParamsChecked = false;
    };
    // Clears the values of Procedure's parameters (Params, of its run
    // component). Unless Params is still the list its mappings found their
    // parameters in, it becomes that list and the places are forgotten, to
    // be found again by the binding that follows.
    static void ClearParams(TRunProcedure& Procedure, TMSParams* Params);
    // The staged row's fields named like a mapping's parameter (by their
    // positions), searched for once per mapping within a run.
    const std::vector<Integer>& StagedFieldsOf(const TParamMapping& M, StringView Name) const;
    // The configuration a run of ProcessPendingImports reads once, at its
    // first use, instead of before every staged row: the business list
    // (PawnShops, opened when the run starts), the format's procedures and
    // their parameter mappings, the value mappings (DataMappings, open
    // until the run ends), the answers of the value lookups and of the
    // state-code check. The configuration does not
    // change while a run goes through its rows (an edit made meanwhile
    // applies from the next run); asking again for every row cost most of
    // the time of a run.
    struct TRunConfiguration {
        String Format;
        bool ProceduresRead = false;
        std::vector<TRunProcedure> Procedures;
        // By value field, table and key; no value when the table has no row.
        std::map<String, std::optional<String>> LookupValues;
        std::map<String, bool> StateCodes;
        // The DataMappings row each search of the run found, by search;
        // 0 when it found none.
        std::map<String, Integer> MappingRows;
        // The value each import field's code was bound as, with the
        // DataMappings row that led to it, by import field and code: a
        // code seen before is bound without searching the mappings again.
        struct TMappedValue {
            Integer MappingRow;
            String Value;
        };
        std::map<String, TMappedValue> MappedValues;
        // The business each MBINo of the run's rows named: its row in the
        // business list (0: none there) and the texts its MBINO and
        // MBINAME variables take, found once rather than for every row.
        struct TShop {
            Integer Row;
            String MBINo;
            String Name;
        };
        std::map<String, TShop> Shops;
        // The last address split and its parts (house number, direction,
        // street): a row's parameters take all three parts of one field.
        std::optional<String> SplitAddress;
        String AddressParts[3];
        // Each data field of the pending rows beside a staging read's field
        // of its name and type (nullptr: none), paired when the read is made.
        struct TStagedField {
            TField* Pending;
            TField* Read;
            // Both wide texts: compared as texts, without a Variant each.
            bool WideText;
        };
        // A statement by the staged row's key whose rows are the staging
        // table's, with fields of its own that outlive each close.
        struct TStagedRead {
            std::unique_ptr<TBvMSQuery> Query;
            std::vector<TStagedField> Fields;
        };
        // The row read again under an update lock.
        TStagedRead LockedRead;
        // The row deleted, handing back the values it had.
        TStagedRead DeleteAsRead;
        // The delete that hands back its row failed once for a reason not
        // the row's (a table whose triggers forbid it): the rest of the run
        // reads each row under its lock first.
        bool LockedReadFirst = false;
        // The raw texts of a wide pair, read into buffers kept for the run.
        std::vector<Char> PendingText, ReadText;
        // The current pending record's wide texts as the row's work read
        // them, each at its first use: binding and the check of the
        // deleted row take them from here rather than through the
        // dataset's read chain at every use. An entry holds for the row's
        // work it was read in (Row == PendingRow); PendingRow is 0 outside
        // a row's work, where the record may be refreshed or left. A deque:
        // an entry stays where it is while others are added.
        struct TPendingText {
            const TField* Field;
            // A plain wide text field of the pending rows: else not kept.
            bool Plain;
            unsigned Row;
            bool Null;
            String Text;
        };
        std::deque<TPendingText> PendingTexts;
        // Their fields in the same order, searched through at each use.
        std::vector<const TField*> PendingTextFields;
        unsigned PendingRow = 0;
        unsigned RowsBegun = 0;
    };
    // The pending record's texts are kept from here to the end of the
    // row's work (EndRowTexts), or until the cursor leaves the record.
    void BeginRowTexts();
    void EndRowTexts();
    // Field's entry among the kept texts, read now if the row's work has
    // not read it yet; nullptr where no text is kept (outside a run's row,
    // a field of another dataset, a field that is no plain wide text).
    const TRunConfiguration::TPendingText* KeptPendingText(const TField* Field) const;
    // A field's null and text as TField reads them: kept ones within a
    // row's work, else read now (into Own for the text).
    bool PendingFieldIsNull(const TField* Field) const;
    const String& PendingFieldText(const TField* Field, String& Own) const;

    void CreateComponents();
    // The procedures of format xsFormatFK in their order (StoredProcs).
    void ReadProcedures(std::vector<TRunProcedure>& Procedures);
    // The parameter mappings of one procedure (ParamMappings).
    void ReadParamMappings(TRunProcedure& Procedure);
    void CreatePawnShopFields();
    // Rolls back an open transaction of dbCFG on an error path; a failing
    // rollback must not hide the error that led here.
    void RollbackAfterError();
    void Message(const String& Text, Integer Kind);
    // The Errors row of the current staged row (or, without an Errors
    // dataset, a message naming it); marks the row's error as reported.
    void WriteRowError(const String& Category, const String& Value, const String& Message);
    // A server error of the row's procedure or delete that is the row's
    // own (not the connection's, not the configuration's) is recorded and
    // raised again as the row's import error; any other passes unchanged.
    void RefuseOnRowServerError(const Exception& E, const String& Where);
    // Text read as a date and time: the default format, else the variant
    // conversion; a text that is neither is the row's import error.
    static TDateTime ReadImportDateTime(const String& Text);
    // " (format F, procedure P)": where in the current row's work a
    // refusal arose; with the row's Key, " (import row K, format F,
    // procedure P, parameter N)" for an error that ends the run.
    String RowContext(const String& Key) const;
    // The current staged row's UniqueKey as text (empty when null).
    String PendingRowKey() const;
    // DataMappings->Locate (case-insensitive); within a run each search
    // is made once and its row is returned to by number, the cursor
    // ending where the search would have left it.
    bool LocateDataMapping(const String& KeyFields, const std::vector<Variant>& KeyValues);
    // The value mappings' row a binding has reached (FDataMappingsRow),
    // made current when something reads them, and at the binding's end.
    void WantDataMappingsRow(Integer Row);
    Integer DataMappingsRecNo();
    void PlaceDataMappings();
    // The component the procedure being called binds and executes:
    // within a run the procedure's own, else spImport.
    TBvMSStoredProc* CallProc() const { return FCall != nullptr ? FCall : FspImport; }
    // Unprepares the run's procedure components before they are freed.
    void UnprepareRunCalls();
    // The row's refusal: rolled back, counted, reported unless its Errors
    // row or an earlier message already did.
    void RefusePendingRow(const String& Reason);
    // The current pending row is left staged for a later run without a
    // fault of its data: rolled back and the cursor moved on. Reason empty:
    // the row is gone (imported or removed by someone else), and nothing is
    // said or counted; otherwise it is counted as skipped and told once, as
    // information, not as an error.
    void SkipPendingRow(const String& Reason);
    // The current pending row's work was broken off by a stop request:
    // rolled back, counted as cancelled and told as information.
    void CancelPendingRow(const String& Reason);
    // How many staged rows have the current row's key, read under an
    // update lock held to the end of the row's transaction; when there is
    // one and its values are not those the run read, the current record is
    // read again. No row by the key may still
    // be a row the server cannot find by it (a key with trailing blanks
    // where they count): -1 then.
    Integer LockStagedRow(const String& Key);
    // Read's statement made and prepared once for the run, its fields
    // paired with those of the pending rows.
    void PrepareStagedRead(TRunConfiguration::TStagedRead& Read, const String& SQL);
    // Runs Read's statement for Key: how many rows it gave, and whether
    // the first holds other values than the current pending record.
    Integer RunStagedRead(TRunConfiguration::TStagedRead& Read, const String& Key, bool& Changed);
    // Whether Read's current row holds the values of the current pending
    // record, each data field of the same type, null or equal.
    bool SameStagedValues(const TRunConfiguration::TStagedRead& Read) const;
    // On a row whose work runs on the values the run read (FRowAsRead),
    // before anything is told of it: the row is read under its lock, and
    // unless it is there once with those values the row's work is undone
    // and done again from that locked read (EStagedRowNotAsRead).
    void CheckRowAsRead();
    // While FRowAsRead: the current row's key, as the loop over the pending
    // rows read it (the record is the same one until its work is redone).
    const String& RowKeyAsRead() const;
    // The staged row deleted on the server by its key, handing back the
    // values it had: unless it was there once with the values the run
    // read, the row's work is done again from a locked read. The record
    // then leaves the pending rows without a statement of its own.
    void DeleteRowAsRead();
    // The row's own error: recorded, and raised as its import error.
    [[noreturn]] void RaiseRowRefusal(const Exception& E, const String& Where);
    [[noreturn]] void RaiseRowRefusal(const String& Text);
    // The current row, under its lock table, through its procedures,
    // deleted and committed; read under its update lock first, or checked
    // against the values the run read (FRowAsRead).
    void ImportLockedRow();

    TBvMSQuery* FLookupValue = nullptr;
    TBvMSQuery* FqryConfigInfo = nullptr;
    TBvSQLDatabase* FdbCFG = nullptr;
    TBvConfigInfo* FBvConfigInfo = nullptr;
    TBvMSStoredProc* FspImport = nullptr;
    TBvMSQuery* FPendingImports = nullptr;
    TBvMSQuery* FStoredProcs = nullptr;
    TBvMSQuery* FDataMappings = nullptr;
    TBvMSQuery* FPawnShops = nullptr;
    TBvMSQuery* FParamMappings = nullptr;

    std::atomic<bool> FCancelProcessing{false};
    // The run's own component whose statement is under way (TRunStatement),
    // guarded for BreakRunStatements on another thread.
    std::mutex FRunStatementLock;
    TCustomDADataSet* FRunStatement = nullptr;
    friend class TRunStatement;
    TDataSet* FErrors = nullptr;             // not owned
    TDataSet* FImportData = nullptr;         // not owned; the running ProcessImportFile's
    Integer FRejectedRows = 0;               // rows of the running ProcessImportFile
    Integer FRefusedRows = 0;                // rows of the running ProcessPendingImports
    Integer FRowLockTimeout = 10000;
    Integer FSkippedRows = 0;                // the same, skipped
    Integer FCancelledRows = 0;              // the same, cancelled by a stop
    Integer FHandledRows = 0;                // the same, whose work ended
    bool FRowErrorReported = false;          // the current pending row's error went to OnGenMessage
    bool FRowAsRead = false;                 // the current row's work runs on the values the run read
    const String* FRowKeyAsRead = nullptr;   // its key as the loop read it (while FRowAsRead)
    String FRowProcedureName;                // the procedure the current pending row is in
    String FRowParamName;                    // the parameter being bound, while binding
    std::unique_ptr<TDictionary<String, String>> FLocalVars;
    // Set while ProcessPendingImports runs.
    std::unique_ptr<TRunConfiguration> FRun;
    // The procedure and the parameter mapping being bound.
    TRunProcedure* FProcedure = nullptr;
    const TParamMapping* FMapping = nullptr;
    // Within a run, where the value mappings are to stand once they are
    // read: a binding moves through them for every mapped field, and a
    // move costs a resync of the dataset, while only the row a refusal
    // names and the one a binding ends on are ever read. 0: where they
    // stand; -1: their first row.
    Integer FDataMappingsRow = 0;
    // The run's component of FProcedure while it is bound and executed.
    TBvMSStoredProc* FCall = nullptr;
};
