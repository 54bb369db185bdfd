// The import data module: its components with their fixed SQL, creation,
// the configuration row and the run interval, and the processing of
// pending rows (one transaction per staged row, the configured procedures
// in order, outputs passed on as local variables).
//
// Binding of procedure parameters is in dmKVXRecImportBinding.cpp, special
// processing in dmKVXRecImportSelectors.cpp and staging of import files in
// dmKVXRecImportStaging.cpp.
#include "service/dmKVXRecImport.h"

#include "service/BvDBLib.h"

#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <map>
#include <set>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace {

// The statements of the module's queries, one entry per line; lines are
// joined with line breaks as the stored settings keep them.
String JoinLines(std::initializer_list<const Char*> Lines)
{
    String Text;
    for (const Char* Line : Lines) {
        if (!Text.empty())
            Text += u"\r\n";
        Text += Line;
    }
    return Text;
}

TBvMSQuery* NewQuery(TComponent* Owner, const Char* Name, TBvSQLDatabase* Connection,
                     std::initializer_list<const Char*> Lines)
{
    auto* Query = new TBvMSQuery(Owner);
    Query->SetName(Name);
    Query->SetConnection(Connection);
    Query->SetSQLText(JoinLines(Lines));
    return Query;
}

// The staged rows of a run, oldest first.
const char16_t* const StagingReadSQL = u"SELECT *\r\nFROM ZNT.dbo.PawnImportStaging\r\nORDER BY Created";

}  // namespace

// The statement of one of the run's own components, from just before it is
// sent until it has ended: a stop request (BreakRunStatements, on another
// thread) breaks it off, and once the stop has come no statement is sent.
// Without it the run's reads and its delete, on components no one else
// knows of, waited out the row's lock time-out at a stop.
class TRunStatement {
public:
    TRunStatement(TdtmKVXRecImport* Module, TCustomDADataSet* DataSet) : FModule(Module)
    {
        std::lock_guard<std::mutex> Guard(FModule->FRunStatementLock);
        if (FModule->FCancelProcessing)
            throw EImportException(u"The statement was not sent: the import run is stopping");
        FPrevious = FModule->FRunStatement;
        FModule->FRunStatement = DataSet;
    }
    ~TRunStatement()
    {
        std::lock_guard<std::mutex> Guard(FModule->FRunStatementLock);
        FModule->FRunStatement = FPrevious;
    }
    TRunStatement(const TRunStatement&) = delete;
    TRunStatement& operator=(const TRunStatement&) = delete;

private:
    TdtmKVXRecImport* FModule;
    TCustomDADataSet* FPrevious = nullptr;
};

void TdtmKVXRecImport::BreakRunStatements()
{
    // Under the lock the statement's component cannot go: its scope ends
    // only after this.
    std::lock_guard<std::mutex> Guard(FRunStatementLock);
    FCancelProcessing = true;
    if (FRunStatement != nullptr)
        FRunStatement->BreakExec();
}

// ---------------------------------------------------------------------------
// Creation

TdtmKVXRecImport::TdtmKVXRecImport(TComponent* AOwner) : TComponent(AOwner)
{
    CreateComponents();
    DataModuleCreate();
}

TdtmKVXRecImport::~TdtmKVXRecImport()
{
    if (FErrors != nullptr)
        FErrors->RemoveFreeNotification(this);
    DataModuleDestroy();
}

void TdtmKVXRecImport::CreateComponents()
{
    // The configuration component first: the connection asks it for the
    // connection string of program id CFG as soon as both are set.
    FBvConfigInfo = new TBvConfigInfo(this);
    FBvConfigInfo->SetName(u"BvConfigInfo");

    FdbCFG = new TBvSQLDatabase(this);
    FdbCFG->SetName(u"dbCFG");
    FdbCFG->SetDatabase(u"CFG");
    FdbCFG->SetAuthentication(auWindows);
    FdbCFG->GetOptions()->SetProvider(prSQL);
    FdbCFG->SetLoginPrompt(false);
    FdbCFG->SetBvConfigInfo(FBvConfigInfo);
    FdbCFG->SetProgramName(u"CFG");

    FLookupValue = NewQuery(this, u"LookupValue", FdbCFG,
                            {u"SELECT &Column", u"FROM &Table", u"WHERE uniquekey = :UniqueKey"});

    FqryConfigInfo = NewQuery(
        this, u"qryConfigInfo", FdbCFG,
        {u"select uniquekey, publishlocation, agencydownload, successlocation, faillocation, fileformat, timersetting",
         u"from cfg.dbo.impcfgFormat (readuncommitted)", u"where exportingdescription = :sexp"});
    FqryConfigInfo->SetFetchRows(1);
    TDAParam* Sexp = FqryConfigInfo->ParamByName(u"sexp");
    Sexp->SetDataType(ftString);
    Sexp->SetParamType(ptInput);

    FspImport = new TBvMSStoredProc(this);
    FspImport->SetName(u"spImport");
    FspImport->SetConnection(FdbCFG);
    FspImport->SetFetchRows(1);
    FspImport->SetRefreshOptions(TRefreshOptions{});

    FPendingImports = NewQuery(this, u"PendingImports", FdbCFG, {StagingReadSQL});
    // A processed row is deleted by its key. Without key fields the delete
    // would compare every column, and a row that another program staged
    // finds no match once the dataset has trimmed its text or rounded its
    // time: the row would end every run.
    FPendingImports->SetKeyFields(u"UniqueKey");

    FStoredProcs = NewQuery(this, u"StoredProcs", FdbCFG,
                            {u"SELECT *", u"  FROM dbo.ImpCfgSPXref FormatProc",
                             u"       LEFT JOIN ImpCfgStoredProcs SProcs",
                             u"       ON SProcs.Uniquekey = FormatProc.FkStoredProcs",
                             u"  WHERE FormatProc.FKFormat = :Format", u"  ORDER BY ProcessOrder"});

    FDataMappings = NewQuery(this, u"DataMappings", FdbCFG,
                             {u"SELECT *", u"  FROM ImpCfgElement e", u"       JOIN ImpCfgDataMap d",
                              u"       ON d.FkElement = e.Uniquekey", u"       JOIN ImpCfgCategory c",
                              u"       ON c.Uniquekey = e.FkCategory", u"  WHERE e.FKFormat = :Format",
                              u"    AND IncludeFlag = 1"});

    FPawnShops = NewQuery(this, u"PawnShops", FdbCFG,
                          {u"SELECT *", u"FROM impcfgbusiness Business",
                           u"LEFT JOIN MBI.dbo.MBI MBI ON MBI.ECSOBID = Business.MBINo"});

    FParamMappings = NewQuery(this, u"ParamMappings", FdbCFG,
                              {u"SELECT *", u"  FROM ImpCfgSpElementXref ParamField",
                               u"       LEFT JOIN  ImpCfgStoredProcParams Params",
                               u"       ON ParamField.FkSpParam = Params.Uniquekey",
                               u"       LEFT JOIN ImpCfgElement Fields",
                               u"       ON ParamField.FkImportField = Fields.Uniquekey",
                               u"  WHERE ParamField.FKFormat = :Format",
                               u"    AND Params.FkStoredProcs = :StoredProc", u"  ORDER BY ParamOrder"});
}

void TdtmKVXRecImport::DataModuleCreate()
{
    xsUSERID = u"Importer";
    // The first use of dbCFG: it connects here.
    FDataMappings->Prepare();
    CreatePawnShopFields();
    FLocalVars = std::make_unique<TDictionary<String, String>>();
    try {
        FPendingImports->Open();
    } catch (Exception& E) {
        // A staged row the server cannot send (bytes that are not text in
        // the database's encoding) fails the whole read, at every start:
        // the service would never run. Each run reads the table again and
        // refuses such rows by their keys; only a lost server ends here.
        const auto* Server = dynamic_cast<const EMSError*>(&E);
        if (Server != nullptr && !Server->IsFatalError() && Server->GetSeverityClass() < 20 &&
            FdbCFG->GetConnected())
            return;
        E.SetMessage(E.GetMessage() + u" (reading the staged rows of ZNT.dbo.PawnImportStaging; " +
                     ConnectionTargetText(*FdbCFG) + u")");
        throw;
    }
}

void TdtmKVXRecImport::CreatePawnShopFields()
{
    // Persistent fields: field-name access reaches these five only, so a
    // column of the same name in the business index cannot shadow them;
    // Locate still searches every column of the result (StoreId). Their
    // class follows the server's column type (text or wide text) so that
    // the open does not refuse them.
    FPawnShops->GetFieldDefs().Update();
    struct TShopField {
        const Char* Name;
        int Size;
    };
    for (const TShopField& F : {TShopField{u"MBINo", 15}, TShopField{u"fkFormat", 22}, TShopField{u"UniqueKey", 22},
                                TShopField{u"Business", 30}, TShopField{u"Businessname", 30}}) {
        TFieldDef* Def = FPawnShops->GetFieldDefs().Find(F.Name);
        TStringField* Field = Def->GetDataType() == ftWideString ? new TWideStringField(this) : new TStringField(this);
        Field->SetName(u"PawnShops" + String(F.Name));
        Field->SetFieldName(F.Name);
        Field->SetSize(F.Size);
        Field->SetDataSet(FPawnShops);
    }
}

void TdtmKVXRecImport::DataModuleDestroy() { FLocalVars.reset(); }

void TdtmKVXRecImport::SetErrors(TDataSet* Value)
{
    if (FErrors == Value)
        return;
    if (FErrors != nullptr)
        FErrors->RemoveFreeNotification(this);
    FErrors = Value;
    if (FErrors != nullptr)
        FErrors->FreeNotification(this);
}

void TdtmKVXRecImport::Notification(TComponent* AComponent, TOperation Operation)
{
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent != nullptr) {
        if (AComponent == FErrors)
            FErrors = nullptr;
        if (AComponent == FImportData)
            FImportData = nullptr;
    }
}

void TdtmKVXRecImport::DoProgress()
{
    if (OnProgress)
        OnProgress(this);
}

void TdtmKVXRecImport::DoRecordCount(Integer Count)
{
    if (OnRecordCount)
        OnRecordCount(Count);
}

void TdtmKVXRecImport::Message(const String& Text, Integer Kind)
{
    if (OnGenMessage)
        OnGenMessage(Text, Kind);
}

String ImportRowName(const String& Key)
{
    return Key.empty() ? String(u"Import row without a UniqueKey") : u"Import row " + Key;
}

String ImportReasonText(const String& Reason)
{
    std::size_t End = Reason.size();
    while (End > 0 && (Reason[End - 1] == u' ' || Reason[End - 1] == u'\t' || Reason[End - 1] == u'\r' ||
                       Reason[End - 1] == u'\n'))
        --End;
    // An ellipsis is no full stop.
    if (End > 0 && Reason[End - 1] == u'.' && !(End > 1 && Reason[End - 2] == u'.'))
        --End;
    return Reason.substr(0, End);
}

String TdtmKVXRecImport::PendingRowKey() const
{
    String Own;
    return PendingFieldText(FPendingImports->FieldByName(u"UniqueKey"), Own);
}

String TdtmKVXRecImport::RowContext(const String& Key) const
{
    String Context = u" (";
    if (!Key.empty())
        Context += u"import row " + Key + u", ";
    Context += u"format " + xsFormatFK;
    if (!FRowProcedureName.empty())
        Context += u", procedure " + FRowProcedureName;
    if (!Key.empty() && !FRowParamName.empty())
        Context += u", parameter " + FRowParamName;
    return Context + u")";
}

void TdtmKVXRecImport::RefusePendingRow(const String& Reason)
{
    const String Key = PendingRowKey();
    ++FRefusedRows;
    ++FHandledRows;
    // A refused row waits in the staging table; the host must hear why,
    // also of errors that no Errors row records (an unknown business).
    // Errors already reported for the row are not repeated.
    if (!FRowErrorReported)
        Message(ImportRowName(Key) + u": " + ImportReasonText(Reason) + RowContext(String()), ImportMessageError);
    FRowErrorReported = true;
    try {
        if (FdbCFG->GetInTransaction())
            FdbCFG->Rollback();
    } catch (Exception& E) {
        // The refusal was reported above; the failed rollback ends the run
        // and says what it was undoing.
        E.SetMessage(E.GetMessage() + u" (rolling back import row " + Key + u" after: " + Reason + u")");
        throw;
    }
    FPendingImports->Next();
}

void TdtmKVXRecImport::SkipPendingRow(const String& Reason)
{
    ++FHandledRows;
    if (Reason.empty()) {
        // Gone: nothing of the row is left to import or to tell.
        try {
            if (FdbCFG->GetInTransaction())
                FdbCFG->Rollback();
        } catch (Exception& E) {
            E.SetMessage(E.GetMessage() + u" (rolling back import row " + PendingRowKey() +
                         u", which is no longer staged)");
            throw;
        }
        FPendingImports->Next();
        return;
    }
    ++FSkippedRows;
    RollbackAfterError();
    Message(ImportRowName(PendingRowKey()) + u" skipped for this run: " + ImportReasonText(Reason) +
                u"; it stays staged for a later run" + RowContext(String()),
            ImportMessageInformation);
    FRowErrorReported = true;
    FPendingImports->Next();
}

void TdtmKVXRecImport::CancelPendingRow(const String& Reason)
{
    ++FCancelledRows;
    RollbackAfterError();
    Message(ImportRowName(PendingRowKey()) +
                u" cancelled by the stop request; it stays staged for the next run (" + ImportReasonText(Reason) + u")",
            ImportMessageInformation);
    FRowErrorReported = true;
}

namespace {

// Server errors that are the configuration's, not the row's: a procedure
// or object that does not exist, a column it names, parameters that do not
// match the procedure. They would fail every row alike.
bool IsConfigurationServerErrorOfImport(Integer Number)
{
    return Number == 2812 || Number == 208 || Number == 207 || Number == 201 || Number == 8144 ||
           Number == 8145;
}

// The server's "Lock request time out period exceeded.": a session held
// what the statement needed for longer than the row's lock time-out.
bool IsLockTimeout(const Exception& E)
{
    const auto* Server = dynamic_cast<const EMSError*>(&E);
    return Server != nullptr && Server->GetErrorCode() == 1222;
}

// The connection itself failed (the server or the link went): no row's
// fault, and nothing more can be done on it in this run.
bool IsLostConnection(const Exception& E)
{
    const auto* Server = dynamic_cast<const EMSError*>(&E);
    return Server != nullptr && (Server->IsFatalError() || Server->GetSeverityClass() >= 20);
}

// The staged row's lock table, dropped when the row's work ends: by
// Release on the way that reports a failed drop, else (an error already
// on its way) quietly.
class TStagedRowLock {
public:
    TStagedRowLock(TCustomDADataSet* DataSet, bool Enabled) : FDataSet(DataSet), FEnabled(Enabled) {}
    ~TStagedRowLock()
    {
        try {
            Release();
        } catch (...) {
        }
    }
    TStagedRowLock(const TStagedRowLock&) = delete;
    TStagedRowLock& operator=(const TStagedRowLock&) = delete;
    // EBvDBLockError when another program holds the row.
    void Acquire() { AcquireRecordLock(FDataSet, FName, FEnabled); }
    void Release() { ReleaseRecordLock(FDataSet, FName, FEnabled); }

private:
    TCustomDADataSet* FDataSet;
    bool FEnabled;
    String FName;
};

// The LIKE pattern of the texts that begin with Text ('!' escapes).
String PrefixPattern(const String& Text)
{
    String Pattern;
    for (const Char Ch : Text) {
        if (Ch == u'%' || Ch == u'_' || Ch == u'[' || Ch == u'!')
            Pattern += u'!';
        Pattern += Ch;
    }
    return Pattern + u"%";
}

// The staged row read again by its key under an update lock.
const char16_t* const LockedReadSQL =
    u"SELECT * FROM ZNT.dbo.PawnImportStaging WITH (UPDLOCK, ROWLOCK)\r\nWHERE UniqueKey = :UniqueKey";

// A read of the staging table by key, read only and opened for every row,
// as the framework's own refresh query is: neither the table's key (unique
// rows) nor the names of the tables and columns its fields come from (a
// second description of the result, from the provider's columns row set)
// would serve it.
std::unique_ptr<TBvMSQuery> NewStagingRead(TBvSQLDatabase* Connection, const String& SQL)
{
    auto Query = std::make_unique<TBvMSQuery>(nullptr);
    Query->SetConnection(Connection);
    Query->SetRecordLocksMake(false);
    Query->SetReadOnly(true);
    Query->GetOptions()->SetUniqueRecords(false);
    TDBAccessUtils::CheckIRecordSet(Query.get());
    Query->GetIRecordSet()->SetProp(propRequestSQLObjects, Variant(false));
    Query->SetSQLText(SQL);
    return Query;
}

// A wide text field's text as the field reads it (up to its size or its
// first zero), in Buffer; false, and no text, for a null.
bool WideFieldText(const TField* Field, std::vector<Char>& Buffer, std::u16string_view& Text)
{
    const std::size_t Size = static_cast<std::size_t>(Field->GetSize());
    Buffer.assign(Size + 2, 0);
    Text = {};
    if (!Field->GetData(Buffer.data()))
        return false;
    std::size_t Length = 0;
    while (Length < Size && Buffer[Length] != 0)
        ++Length;
    Text = {Buffer.data(), Length};
    return true;
}

}  // namespace

void TdtmKVXRecImport::BeginRowTexts()
{
    if (FRun == nullptr)
        return;
    // A stamp no earlier row's work had: every kept text is read afresh.
    if (++FRun->RowsBegun == 0)
        ++FRun->RowsBegun;
    FRun->PendingRow = FRun->RowsBegun;
}

void TdtmKVXRecImport::EndRowTexts()
{
    if (FRun != nullptr)
        FRun->PendingRow = 0;
}

const TdtmKVXRecImport::TRunConfiguration::TPendingText* TdtmKVXRecImport::KeptPendingText(const TField* Field) const
{
    if (FRun == nullptr || FRun->PendingRow == 0)
        return nullptr;
    const std::vector<const TField*>& Fields = FRun->PendingTextFields;
    const std::size_t At = static_cast<std::size_t>(std::find(Fields.begin(), Fields.end(), Field) - Fields.begin());
    TRunConfiguration::TPendingText* Kept = nullptr;
    if (At < Fields.size()) {
        Kept = &FRun->PendingTexts[At];
    } else {
        // Whether a field's text is kept is decided at its first use in the
        // run: the staging query keeps its fields until the run ends.
        const bool Plain = Field->GetDataSet() == FPendingImports && typeid(*Field) == typeid(TWideStringField);
        Kept = &FRun->PendingTexts.emplace_back(TRunConfiguration::TPendingText{Field, Plain, 0, true, String()});
        FRun->PendingTextFields.push_back(Field);
    }
    if (!Kept->Plain)
        return nullptr;
    if (Kept->Row != FRun->PendingRow) {
        // The field's own reading: its text up to its size or first zero.
        std::u16string_view Text;
        Kept->Null = !WideFieldText(Field, FRun->PendingText, Text);
        Kept->Text.assign(Text);
        Kept->Row = FRun->PendingRow;
    }
    return Kept;
}

bool TdtmKVXRecImport::PendingFieldIsNull(const TField* Field) const
{
    const TRunConfiguration::TPendingText* Kept = KeptPendingText(Field);
    return Kept != nullptr ? Kept->Null : Field->IsNull();
}

const String& TdtmKVXRecImport::PendingFieldText(const TField* Field, String& Own) const
{
    if (const TRunConfiguration::TPendingText* Kept = KeptPendingText(Field))
        return Kept->Text;
    Own = Field->GetAsString();
    return Own;
}

bool TdtmKVXRecImport::SameStagedValues(const TRunConfiguration::TStagedRead& Read) const
{
    assert(FRun != nullptr);
    for (const TRunConfiguration::TStagedField& Pair : Read.Fields) {
        TField* Field = Pair.Pending;
        TField* Now = Pair.Read;
        if (Now == nullptr)
            return false;
        // Texts compare code unit by code unit: a collation's equality
        // would take a change of case, or of accents, for none. One read
        // of each field's data tells null and text apart, without a
        // string made for either side.
        if (Pair.WideText) {
            std::u16string_view Was, Is;
            bool HadText;
            if (const TRunConfiguration::TPendingText* Kept = KeptPendingText(Field)) {
                HadText = !Kept->Null;
                if (HadText)
                    Was = Kept->Text;
            } else {
                HadText = WideFieldText(Field, FRun->PendingText, Was);
            }
            if (HadText != WideFieldText(Now, FRun->ReadText, Is) || Was != Is)
                return false;
            continue;
        }
        if (Now->IsNull() != Field->IsNull())
            return false;
        if (Field->IsNull())
            continue;
        try {
            const Variant Was = Field->GetValue();
            const Variant Is = Now->GetValue();
            if (VarIsStr(Was) || VarIsStr(Is)) {
                if (!VarIsStr(Was) || !VarIsStr(Is) || Was.AsString() != Is.AsString())
                    return false;
            } else if (Was.VarType() != Is.VarType() || VarCompareValue(Was, Is) != vrEqual) {
                return false;
            }
        } catch (const Exception&) {
            // Values that do not compare (binary data): read the row again.
            return false;
        }
    }
    return true;
}

void TdtmKVXRecImport::PrepareStagedRead(TRunConfiguration::TStagedRead& Read, const String& SQL)
{
    assert(FRun != nullptr && Read.Query == nullptr);
    std::unique_ptr<TBvMSQuery> Made = NewStagingRead(FdbCFG, SQL);
    // Prepared once for the run, and its fields made once from the
    // description: fields a dataset makes for itself are made at every
    // open and freed at every close, and would have to be found by name
    // for every row.
    // A key finds one row, and a block of two tells its end with it: a
    // block of records for more would be made and freed again at every
    // open.
    Made->SetFetchRows(2);
    Made->Prepare();
    TFieldDefs& Defs = Made->GetFieldDefs();
    for (int i = 0; i < Defs.GetCount(); ++i)
        if (Defs[i]->GetDataType() != ftUnknown &&
            !(Defs[i]->GetAttributes().Contains(faHiddenCol) && !Defs.GetHiddenFields()))
            Defs[i]->CreateField(Made.get());
    Read.Fields.clear();
    for (TField* Field : FPendingImports->GetFields()) {
        if (Field->GetFieldKind() != fkData)
            continue;
        TField* Now = Made->FindField(Field->GetFieldName());
        if (Now != nullptr && Now->GetDataType() != Field->GetDataType())
            Now = nullptr;
        const bool WideText = Now != nullptr && dynamic_cast<TWideStringField*>(Field) != nullptr &&
                              dynamic_cast<TWideStringField*>(Now) != nullptr;
        Read.Fields.push_back({Field, Now, WideText});
    }
    Read.Query = std::move(Made);
}

Integer TdtmKVXRecImport::RunStagedRead(TRunConfiguration::TStagedRead& Read, const String& Key, bool& Changed)
{
    TBvMSQuery* Query = Read.Query.get();
    assert(Query != nullptr);
    Query->Close();
    Query->ParamByName(u"UniqueKey")->SetAsString(Key);
    const TRunStatement Running(this, Query);
    Query->Open();
    Integer Rows = 0;
    Changed = false;
    if (!Query->GetEof()) {
        Rows = 1;
        Changed = !SameStagedValues(Read);
        for (Query->Next(); !Query->GetEof(); Query->Next())
            ++Rows;
    }
    Query->Close();
    return Rows;
}

Integer TdtmKVXRecImport::LockStagedRow(const String& Key)
{
    assert(FRun != nullptr);
    // The locked read brings the row's values too: the row is read again
    // from the server only when they differ, which saves a statement on
    // every row nobody touched.
    if (FRun->LockedRead.Query == nullptr)
        PrepareStagedRead(FRun->LockedRead, LockedReadSQL);
    bool Changed = false;
    const Integer Rows = RunStagedRead(FRun->LockedRead, Key, Changed);
    if (Rows == 1) {
        // Another program may have changed the row since the run read it
        // (under the lock tables, which it no longer holds): the import
        // takes the row as it is staged now.
        if (Changed)
            FPendingImports->RefreshRecord();
        return Rows;
    }
    if (Rows > 1)
        return Rows;
    // Where trailing blanks count in a comparison, a key staged with them
    // (which the dataset trims) is not found by it, though the row is
    // there: that row must not pass for gone without a word. A query of its
    // own: the locked read's fields are those of the whole row.
    const std::unique_ptr<TBvMSQuery> Prefixed = NewStagingRead(
        FdbCFG, u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging\r\nWHERE UniqueKey LIKE :Prefix ESCAPE '!'");
    Prefixed->ParamByName(u"Prefix")->SetAsString(PrefixPattern(Key));
    bool Unreachable = false;
    const TRunStatement Running(this, Prefixed.get());
    Prefixed->Open();
    for (; !Prefixed->GetEof() && !Unreachable; Prefixed->Next())
        Unreachable = Prefixed->FieldByName(u"UniqueKey")->GetAsString() == Key;
    Prefixed->Close();
    return Unreachable ? -1 : 0;
}

namespace {

// The row's work ran on values the server no longer holds for it, or on a
// row it holds no longer or twice: the work is undone and done again from
// a locked read. Never leaves the loop over the pending rows.
class EStagedRowNotAsRead : public Exception {
public:
    EStagedRowNotAsRead() : Exception(u"The staged row is no longer as the run read it") {}
};

}  // namespace

const String& TdtmKVXRecImport::RowKeyAsRead() const
{
    // The record has not been read again since the loop read its key.
    assert(FRowAsRead && FRowKeyAsRead != nullptr && *FRowKeyAsRead == PendingRowKey());
    return *FRowKeyAsRead;
}

void TdtmKVXRecImport::CheckRowAsRead()
{
    if (!FRowAsRead)
        return;
    assert(FRun != nullptr);
    const String& Key = RowKeyAsRead();
    // Once: the row stays locked to the end of its transaction, and its
    // delete is then the pending rows' own.
    FRowAsRead = false;
    if (FRun->LockedRead.Query == nullptr)
        PrepareStagedRead(FRun->LockedRead, LockedReadSQL);
    bool Changed = false;
    if (RunStagedRead(FRun->LockedRead, Key, Changed) != 1 || Changed)
        throw EStagedRowNotAsRead();
}

void TdtmKVXRecImport::DeleteRowAsRead()
{
    assert(FRun != nullptr && FRowAsRead);
    bool Changed = false;
    Integer Rows = 0;
    try {
        if (FRun->DeleteAsRead.Query == nullptr)
            PrepareStagedRead(FRun->DeleteAsRead, u"DELETE FROM ZNT.dbo.PawnImportStaging OUTPUT deleted.*\r\n"
                                                  u"WHERE UniqueKey = :UniqueKey");
        Rows = RunStagedRead(FRun->DeleteAsRead, RowKeyAsRead(), Changed);
    } catch (const Exception& E) {
        // Held by another session, a lost connection, a stop: as for any
        // statement of the row.
        if (FCancelProcessing || IsLockTimeout(E) || IsLostConnection(E) || !FdbCFG->GetConnected())
            throw;
        // Anything else (a staging table whose triggers forbid handing
        // back deleted rows) is told, if it is the row's, by the delete of
        // the road that reads the row first, which the rest of the run
        // takes as well.
        FRun->LockedReadFirst = true;
        throw EStagedRowNotAsRead();
    }
    if (Rows != 1 || Changed)
        throw EStagedRowNotAsRead();
    FRowAsRead = false;
    // Gone from the server: the record leaves the pending rows without a
    // statement, the cursor moving on as a delete moves it.
    EndRowTexts();
    FPendingImports->SetLocalUpdate(true);
    try {
        FPendingImports->Delete();
    } catch (...) {
        FPendingImports->SetLocalUpdate(false);
        throw;
    }
    FPendingImports->SetLocalUpdate(false);
}

void TdtmKVXRecImport::RefuseOnRowServerError(const Exception& E, const String& Where)
{
    const auto* Server = dynamic_cast<const EMSError*>(&E);
    // A lock time-out is no fault of the row: it is skipped for the run. A
    // statement a stop request broke off is no fault of the row's either.
    if (Server == nullptr || FCancelProcessing || Server->IsFatalError() || Server->GetSeverityClass() >= 20 ||
        IsConfigurationServerErrorOfImport(Server->GetErrorCode()) || IsLockTimeout(E))
        return;
    RaiseRowRefusal(E, Where);
}

void TdtmKVXRecImport::RaiseRowRefusal(const Exception& E, const String& Where)
{
    RaiseRowRefusal(E.GetMessage() + u" (" + Where + u")");
}

void TdtmKVXRecImport::RaiseRowRefusal(const String& Text)
{
    WriteRowError(String(), String(), Text);
    throw EImportException(Text);
}

void TdtmKVXRecImport::RollbackAfterError()
{
    try {
        if (FdbCFG->GetInTransaction())
            FdbCFG->Rollback();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Configuration row and run interval

void TdtmKVXRecImport::OpenConfiguration()
{
    // Nothing else opens this query or gives it its entity; without this
    // the run interval could not be read and no format would be selected.
    FqryConfigInfo->Close();
    FqryConfigInfo->ParamByName(u"sexp")->SetAsString(xsEntity);
    FqryConfigInfo->Open();
    xsFormatFK = FqryConfigInfo->IsEmpty() ? String() : FqryConfigInfo->FieldByName(u"uniquekey")->GetAsString();
}

Integer TdtmKVXRecImport::GetMinutesBetweenRuns()
{
    OpenConfiguration();
    TField* Setting = FqryConfigInfo->FieldByName(u"timersetting");
    const Int64 Minutes = Setting->IsNull() ? 0 : Setting->GetValue().AsInt64();
    const Int64 Seconds = Minutes * 60;
    if (Minutes > INT_MAX / 60 || Minutes < INT_MIN / 60)
        throw EIntOverflow(u"Integer overflow");
    return static_cast<Integer>(Seconds);
}

// ---------------------------------------------------------------------------
// Processing of pending rows

void TdtmKVXRecImport::ReadStagedRows()
{
    FPendingImports->Close();
    // A run that read past unreadable rows left them out of its statement.
    FPendingImports->SetSQLText(StagingReadSQL);
    try {
        FPendingImports->Open();
        return;
    } catch (Exception& E) {
        // The host names the server and the run (as for every database
        // error that ends one); the read's own words say which read.
        const String Where =
            u" (reading the staged rows of format " + xsFormatFK + u" from ZNT.dbo.PawnImportStaging)";
        if (FCancelProcessing || IsLostConnection(E) || !FdbCFG->GetConnected())
            throw;
        // A row whose values the server cannot send (on the PostgreSQL
        // stand-in, bytes that are not text in a SQL_ASCII database's
        // client encoding) fails the read of them all. The rows are read
        // one by one, by their keys, to find those; each is refused, and
        // the run reads the rest. When the keys cannot be read either, or
        // every row can, the error is not a row's: it ends the run.
        std::vector<std::pair<String, String>> Unreadable;
        try {
            const std::unique_ptr<TBvMSQuery> Keys = NewStagingRead(
                FdbCFG, u"SELECT UniqueKey FROM ZNT.dbo.PawnImportStaging\r\nORDER BY Created");
            const std::unique_ptr<TBvMSQuery> One = NewStagingRead(
                FdbCFG, u"SELECT * FROM ZNT.dbo.PawnImportStaging\r\nWHERE UniqueKey = :UniqueKey");
            Keys->Open();
            for (; !Keys->GetEof(); Keys->Next()) {
                const String Key = Keys->GetFields()[0]->GetAsString();
                One->Close();
                One->ParamByName(u"UniqueKey")->SetAsString(Key);
                try {
                    One->Open();
                } catch (const Exception& RowError) {
                    if (FCancelProcessing || IsLostConnection(RowError) || !FdbCFG->GetConnected())
                        throw;
                    Unreadable.emplace_back(Key, RowError.GetMessage());
                }
            }
        } catch (const Exception&) {
            Unreadable.clear();
        }
        if (Unreadable.empty()) {
            E.SetMessage(E.GetMessage() + Where);
            throw;
        }
        String Others;
        for (const auto& Row : Unreadable)
            Others += (Others.empty() ? u"" : u", ") + QuotedStr(Row.first);
        // A row without a key is read too (NOT IN never matches a null):
        // it is refused and told like any other keyless row.
        FPendingImports->SetSQLText(
            u"SELECT *\r\nFROM ZNT.dbo.PawnImportStaging\r\nWHERE UniqueKey IS NULL OR UniqueKey NOT IN (" + Others +
            u")\r\nORDER BY Created");
        try {
            FPendingImports->Open();
        } catch (Exception& Again) {
            Again.SetMessage(Again.GetMessage() + Where);
            throw;
        }
        // Refused like a row whose data is bad: counted, told, left staged.
        for (const auto& Row : Unreadable) {
            ++FRefusedRows;
            ++FHandledRows;
            Message(ImportRowName(Row.first) + u": its staged values cannot be read: " +
                        ImportReasonText(Row.second) + RowContext(String()),
                    ImportMessageError);
        }
    }
}

void TdtmKVXRecImport::ProcessPendingImports()
{
    // Without a format every staged row would be deleted with no procedure
    // run: its data would be lost.
    if (xsFormatFK.empty())
        throw EImportException(u"No import format is selected; pending imports are not processed.");
    // Read afresh each run, so that rows other programs staged since the
    // last one are seen.
    FRefusedRows = 0;
    FSkippedRows = 0;
    FCancelledRows = 0;
    FHandledRows = 0;
    ReadStagedRows();
    const bool RowLocks = FPendingImports->GetRecordLocksMake();
    // The business list is read once per run, like the rest of the
    // configuration (TRunConfiguration).
    FPawnShops->Open();
    FRun = std::make_unique<TRunConfiguration>();
    FRun->Format = xsFormatFK;
    const auto EndRun = [this, RowLocks] {
        FPendingImports->SetRecordLocksMake(RowLocks);
        // Back to the connection's own setting; a connection that is gone
        // has none left to restore.
        if (FRowLockTimeout > 0 && FdbCFG->GetConnected()) {
            const Integer Own = FdbCFG->GetOptions()->GetDefaultLockTimeout();
            try {
                FdbCFG->ExecSQL(u"SET LOCK_TIMEOUT " + IntToStr(Own > 0 ? Own : -1));
            } catch (...) {
            }
        }
        FRowAsRead = false;
        FRowKeyAsRead = nullptr;
        UnprepareRunCalls();
        FRun.reset();
        FProcedure = nullptr;
        FMapping = nullptr;
        try {
            FDataMappings->Close();
        } catch (...) {
        }
        FPawnShops->Close();
    };
    // The row's lock goes on every road out of the row with the same check:
    // a lost connection ends the run; any other failure of the drop is told
    // and the run goes on (the lock table stays until a later run clears
    // it).
    const auto ReleaseRowLock = [this](TStagedRowLock& RowLock, const String& Key, bool Imported) {
        try {
            RowLock.Release();
        } catch (Exception& E) {
            if (IsLostConnection(E) || !FdbCFG->GetConnected()) {
                E.SetMessage(E.GetMessage() + RowContext(Key));
                throw;
            }
            Message(ImportRowName(Key) + (Imported ? u" was imported, but its" : u": its") +
                        u" lock could not be released: " + ImportReasonText(E.GetMessage()) + RowContext(String()),
                    ImportMessageInformation);
        }
    };
    try {
        // Each row's lock is taken by the run itself, before the row's work
        // and until its transaction has ended; the delete must not take it
        // again.
        FPendingImports->SetRecordLocksMake(false);
        // A row another session holds with a plain database lock (no lock
        // table) would otherwise be waited for as long as it is held.
        if (FRowLockTimeout > 0)
            FdbCFG->ExecSQL(u"SET LOCK_TIMEOUT " + IntToStr(FRowLockTimeout));
        // The rows the read refused (ReadStagedRows) are the run's too.
        DoRecordCount(FPendingImports->GetRecordCount() + FHandledRows);
        FPendingImports->First();
        // Deleting the last row moves the cursor back onto the row before
        // it, which may be a refused one: it must not be tried (and its
        // error recorded) twice in one run. A second row of the same key (a
        // staging table without its primary key) was refused with the
        // first.
        std::set<String> Seen;
        // A key staged more than once: how many of its rows after the
        // first, refused with it, are still to be counted.
        std::map<String, Integer> SameKeyRows;
        while (!FPendingImports->GetEof()) {
            const String Key = PendingRowKey();
            if (!Key.empty() && !Seen.insert(Key).second) {
                const auto Other = SameKeyRows.find(Key);
                if (Other != SameKeyRows.end() && Other->second > 0) {
                    --Other->second;
                    DoProgress();
                    ++FRefusedRows;
                    ++FHandledRows;
                }
                FPendingImports->Next();
                continue;
            }
            DoProgress();
            if (FCancelProcessing)
                break;
            FRowErrorReported = false;
            FRowProcedureName.clear();
            FRowParamName.clear();
            if (Key.empty()) {
                // Such a row could be neither deleted by its key nor told
                // apart from the next one: it waits until someone keys it.
                TField* Created = FPendingImports->FindField(u"Created");
                RefusePendingRow(u"The staged row has no UniqueKey (MBINo " +
                                 FPendingImports->FieldByName(u"MBINo")->GetAsString() + u", created " +
                                 (Created != nullptr ? Created->GetAsString() : String()) +
                                 u"); it is not imported until it has one.");
                continue;
            }
            const Integer Position = FPendingImports->GetRecNo();
            // The row's lock comes first, before its transaction, and goes
            // after it: another importer that read the same row waits for
            // nothing, and finds the row gone once this one has imported it.
            TStagedRowLock RowLock(FPendingImports, RowLocks);
            try {
                RowLock.Acquire();
            } catch (Exception& E) {
                // A lost connection is no stop's doing, even during one.
                if (IsLostConnection(E) || !FdbCFG->GetConnected()) {
                    E.SetMessage(E.GetMessage() + RowContext(Key));
                    throw;
                }
                if (FCancelProcessing) {
                    CancelPendingRow(E.GetMessage());
                    break;
                }
                // Another program holds the row (EBvDBLockError), or held
                // what the lock needs past the lock time-out, or the lock
                // could not be made at all: whatever the reason, the row
                // is left to a later run, and the run goes on.
                SkipPendingRow(E.GetMessage());
                continue;
            }
            // How the row's work ended: imported, or passed for this run
            // (refused, skipped, gone), or cancelled by a stop request.
            bool Imported = false;
            bool Cancelled = false;
            bool Gone = false;
            // The row's work runs on the values the run read, and its
            // delete tells whether the server still holds them: a row
            // nobody touched is not read again first. One that turns out
            // changed, gone or staged twice is done again from a locked
            // read, as is every row once that delete cannot be made.
            bool AsRead = !FRun->LockedReadFirst;
            for (;;) {
                bool Again = false;
                try {
                    FdbCFG->StartTransaction();
                    FRowAsRead = AsRead;
                    FRowKeyAsRead = &Key;
                    if (!AsRead) {
                        // The staging table as it is now, not as the run
                        // read it. A row no longer there was imported or
                        // removed by someone else since the run read the
                        // staging table.
                        const Integer Found = LockStagedRow(Key);
                        if (Found > 1) {
                            // Its other rows are counted with it when the
                            // cursor comes to them.
                            SameKeyRows[Key] = Found - 1;
                            RaiseRowRefusal(u"The key " + Key + u" is staged " + IntToStr(Found) +
                                            u" times; none of these rows is imported until each has a key of its own");
                        }
                        if (Found < 0)
                            RaiseRowRefusal(u"The key is staged with trailing blanks ('" + Key +
                                            u"' followed by blanks), by which the row cannot be found again; it is "
                                            u"not imported until its key is staged without them");
                        Gone = Found == 0;
                    }
                    if (!Gone) {
                        ImportLockedRow();
                        Imported = true;
                        ++FHandledRows;
                    }
                } catch (const EStagedRowNotAsRead&) {
                    Again = true;
                } catch (const EImportException& E) {
                    if (FCancelProcessing) {
                        CancelPendingRow(E.GetMessage());
                        Cancelled = true;
                    } else {
                        RefusePendingRow(E.GetMessage());
                    }
                } catch (Exception& E) {
                    if (FCancelProcessing && !IsLostConnection(E) && FdbCFG->GetConnected()) {
                        CancelPendingRow(E.GetMessage());
                        Cancelled = true;
                    } else if (IsLockTimeout(E)) {
                        // Held by another session past the row's lock time-out.
                        SkipPendingRow(E.GetMessage());
                    } else {
                        // No transaction may stay open: the next StartTransaction
                        // would fail and the row's locks would stay held.
                        RollbackAfterError();
                        E.SetMessage(E.GetMessage() + RowContext(Key));
                        throw;
                    }
                } catch (...) {
                    RollbackAfterError();
                    throw;
                }
                FRowAsRead = false;
                if (!Again)
                    break;
                // Nothing of the row's work was told or kept: it is undone
                // and begins again, once.
                assert(AsRead);
                AsRead = false;
                FRowErrorReported = false;
                FRowProcedureName.clear();
                FRowParamName.clear();
                try {
                    if (FdbCFG->GetInTransaction())
                        FdbCFG->Rollback();
                } catch (Exception& E) {
                    E.SetMessage(E.GetMessage() + RowContext(Key));
                    throw;
                }
            }
            if (Gone)
                SkipPendingRow(String());
            // Every road out of the row drops its lock here: the server may
            // end the session just then, and a run that lost it must end on
            // that error, not go on as if the row had been passed.
            ReleaseRowLock(RowLock, Key, Imported);
            if (Cancelled)
                break;
            if (!Imported)
                continue;
            // The last row was deleted and the cursor went back: every
            // row has been seen.
            if (FPendingImports->GetRecNo() < Position)
                break;
        }
        // A lost connection closes the staging query, which ends the loop
        // as if every row had been seen: a step that could not tell it
        // (a rollback after a row's own error) must not make the run pass
        // for one that went through.
        if (!FdbCFG->GetConnected())
            throw EDatabaseError(u"The connection to the server was lost during the import run; the rows not yet "
                                 u"handled stay staged");
    } catch (...) {
        EndRun();
        throw;
    }
    EndRun();
}

void TdtmKVXRecImport::UnprepareRunCalls()
{
    FCall = nullptr;
    if (FRun == nullptr)
        return;
    // The connection may be gone (a run ended by a lost server): letting
    // the components go must not throw.
    for (TRunProcedure& Procedure : FRun->Procedures) {
        if (Procedure.Call == nullptr)
            continue;
        try {
            Procedure.Call->UnPrepare();
        } catch (...) {
        }
    }
}

void TdtmKVXRecImport::ReadProcedures(std::vector<TRunProcedure>& Procedures)
{
    Procedures.clear();
    FStoredProcs->ParamByName(u"Format")->SetAsString(xsFormatFK);
    FStoredProcs->Open();
    try {
        for (; !FStoredProcs->GetEof(); FStoredProcs->Next()) {
            TRunProcedure& Procedure = Procedures.emplace_back();
            Procedure.SPName = FStoredProcs->FieldByName(u"SPName")->GetAsString();
            Procedure.FKStoredProcs = FStoredProcs->FieldByName(u"FKStoredProcs")->GetValue();
        }
    } catch (...) {
        FStoredProcs->Close();
        throw;
    }
    FStoredProcs->Close();
}

void TdtmKVXRecImport::ImportLockedRow()
{
    // The texts ProcessPendingImport keeps are the record's until its work
    // ends here, on every way out.
    struct TRowTexts {
        TdtmKVXRecImport* Module;
        ~TRowTexts() { Module->EndRowTexts(); }
    } RowTexts{this};
    try {
        ProcessPendingImport();
    } catch (const EImportException&) {
        // A refusal or a skip is told of the row as it is staged now.
        if (!FCancelProcessing)
            CheckRowAsRead();
        throw;
    } catch (const Exception& E) {
        if (!FCancelProcessing && IsLockTimeout(E) && FdbCFG->GetConnected())
            CheckRowAsRead();
        throw;
    }
    FRowProcedureName.clear();
    if (FRowAsRead) {
        DeleteRowAsRead();
        FdbCFG->Commit();
        return;
    }
    // The cursor moves on to the next row.
    EndRowTexts();
    try {
        FPendingImports->Delete();
    } catch (const Exception& E) {
        RefuseOnRowServerError(E, u"deleting the staged row");
        // The delete by key found no row or several (a staging table
        // without its primary key): the row's own fault.
        if (dynamic_cast<const EDAError*>(&E) == nullptr && FPendingImports->GetRowsAffected() != 1)
            RaiseRowRefusal(E, u"deleting the staged row");
        throw;
    }
    FdbCFG->Commit();
}

void TdtmKVXRecImport::ProcessPendingImport()
{
    FLocalVars->Clear();
    // A host may choose another format between rows: what was read for
    // the old one does not apply.
    if (FRun != nullptr && FRun->Format != xsFormatFK) {
        UnprepareRunCalls();
        FRun = std::make_unique<TRunConfiguration>();
        FRun->Format = xsFormatFK;
        FDataMappings->Close();
    }
    // The row's work reads the record's texts once from here on.
    BeginRowTexts();
    // Within a run the business list was read when the run began.
    if (FRun == nullptr)
        RequeryKeepPosition(FPawnShops);
    String OwnMBINo;
    const String& MBINo = PendingFieldText(FPendingImports->FieldByName(u"MBINo"), OwnMBINo);
    // Within a run the business list stays as the run read it: each
    // number is searched for once, and its row returned to by number.
    const auto Shop = FRun != nullptr ? FRun->Shops.find(MBINo) : std::map<String, TRunConfiguration::TShop>::iterator();
    if (FRun != nullptr && Shop != FRun->Shops.end()) {
        if (Shop->second.Row == 0)
            throw EImportException(u"Pawnshop with MBI Number %s could not be found.", {MBINo});
        if (FPawnShops->GetRecNo() != Shop->second.Row)
            FPawnShops->SetRecNo(Shop->second.Row);
        FLocalVars->AddOrSetValue(u"MBINO", Shop->second.MBINo);
        FLocalVars->AddOrSetValue(u"MBINAME", Shop->second.Name);
    } else {
        if (!FPawnShops->Locate(u"MBINo", Variant(MBINo), TLocateOptions{})) {
            if (FRun != nullptr)
                FRun->Shops.emplace(MBINo, TRunConfiguration::TShop{0, String(), String()});
            throw EImportException(u"Pawnshop with MBI Number %s could not be found.", {MBINo});
        }
        const String Number = FPawnShops->FieldByName(u"MBINo")->GetAsString();
        const String Name = FPawnShops->FieldByName(u"BusinessName")->GetAsString();
        // A row without a number to come back to is searched for again.
        if (FRun != nullptr && FPawnShops->GetRecNo() > 0)
            FRun->Shops.emplace(MBINo, TRunConfiguration::TShop{FPawnShops->GetRecNo(), Number, Name});
        FLocalVars->AddOrSetValue(u"MBINO", Number);
        FLocalVars->AddOrSetValue(u"MBINAME", Name);
    }

    std::vector<TRunProcedure> Own;
    std::vector<TRunProcedure>* Procedures = &Own;
    if (FRun != nullptr) {
        if (!FRun->ProceduresRead) {
            ReadProcedures(FRun->Procedures);
            FRun->ProceduresRead = true;
        }
        Procedures = &FRun->Procedures;
    } else {
        ReadProcedures(Own);
    }
    try {
        for (TRunProcedure& Procedure : *Procedures) {
            FProcedure = &Procedure;
            FRowProcedureName = Procedure.SPName;
            // Within a run the procedure's component stays prepared from
            // one row to the next; outside one, spImport is named for it.
            const bool KeepPrepared = FRun != nullptr;
            if (KeepPrepared && Procedure.Call == nullptr) {
                Procedure.Call = std::make_unique<TBvMSStoredProc>(nullptr);
                Procedure.Call->SetConnection(FdbCFG);
                Procedure.Call->SetFetchRows(1);
                Procedure.Call->SetRefreshOptions(TRefreshOptions{});
                Procedure.Call->SetStoredProcName(Procedure.SPName);
            }
            TBvMSStoredProc* Call = KeepPrepared ? Procedure.Call.get() : FspImport;
            FCall = Call;
            if (!KeepPrepared)
                Call->SetStoredProcName(Procedure.SPName);
            if (!Call->GetPrepared())
                Call->Prepare();
            try {
                // The same procedure keeps its parameters from the row
                // before; a value left bound would be sent for this row
                // where its field is empty.
                TMSParams* Params = Call->GetParams();
                if (KeepPrepared) {
                    ClearParams(Procedure, Params);
                } else {
                    for (int I = 0; I < Params->GetCount(); ++I)
                        Params->GetItem(I)->Clear();
                }
                BindStoredProcParams();
                try {
                    const TRunStatement Running(this, Call);
                    Call->Execute();
                } catch (const Exception& E) {
                    RefuseOnRowServerError(E, u"procedure " + Procedure.SPName);
                    throw;
                }
                CaptureOutputs();
            } catch (...) {
                // A call that failed is prepared afresh for the next row.
                try {
                    Call->UnPrepare();
                } catch (...) {
                }
                throw;
            }
            // No result of the call may stay pending on the connection
            // while the row's other statements run; closing keeps it
            // prepared.
            if (KeepPrepared)
                Call->Close();
            else
                Call->UnPrepare();
            FCall = nullptr;
        }
    } catch (...) {
        FCall = nullptr;
        FProcedure = nullptr;
        throw;
    }
    FProcedure = nullptr;
}

void TdtmKVXRecImport::CaptureOutputs()
{
    TBvMSStoredProc* Call = CallProc();
    TMSParams* Params = Call->GetParams();
    for (int I = 0; I < Params->GetCount(); ++I) {
        TMSParam* Param = Params->GetItem(I);
        const TParamType Kind = Param->GetParamType();
        if ((Kind == ptOutput || Kind == ptInputOutput) && !Param->IsNull())
            FLocalVars->AddOrSetValue(Param->GetName(), Param->GetAsString());
    }
    if (!Call->GetActive())
        return;
    for (int I = 0; I < Call->GetFieldCount(); ++I) {
        TField* Field = Call->GetFields()[I];
        FLocalVars->AddOrSetValue(Field->GetFieldName(), Field->GetAsString());
    }
}
