// The record-lock routines of the site datasets and the site query.
//
// A lock is a global temporary table, so the server itself arbitrates: the
// CREATE either succeeds (lock granted) or fails with "object already
// exists" (2714) because someone holds it. Only that failure is a refusal;
// anything else (no rights in tempdb, a name the server will not take) is
// an error of its own and is reported as such, not as a lock that nobody
// holds.
#include "service/BvMSAccess.h"

#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"

#include <cassert>
#include <utility>
#include <vector>

namespace {

// Column widths of the lock table. The name uses the full texts; the
// stored values are cut to these.
constexpr Integer LockDatabaseWidth = 30;
constexpr Integer LockTableWidth = 100;
constexpr Integer LockKeyWidth = 22;
constexpr Integer LockComputerWidth = 30;
constexpr Integer LockUserWidth = 30;
constexpr Integer LockProgramWidth = 30;

// The server's "There is already an object named ... in the database."
constexpr Integer ObjectExistsError = 2714;

struct TBvComponentFree {
    void operator()(TComponent* C) const { TComponent::Free(C); }
};

String Cut(const String& Text, Integer Width) { return Text.substr(0, static_cast<std::size_t>(Width)); }

TCustomMSConnection* LockConnection(const TCustomDADataSet* DataSet)
{
    return dynamic_cast<TCustomMSConnection*>(DataSet->GetConnection());
}

// The lock's time as ISO 8601 with the "T": the one text form the server
// reads the same way whatever its language and date-order settings.
// The parts of a dotted name, each without its [] or "" quotes (doubled
// closers inside them undoubled). A dot inside quotes belongs to the part.
std::vector<String> SplitQualifiedName(const String& Name)
{
    std::vector<String> Parts;
    String Part;
    for (std::size_t I = 0; I < Name.size(); ++I) {
        const Char Ch = Name[I];
        if (Ch == u'[' || Ch == u'"') {
            const Char Close = Ch == u'[' ? u']' : u'"';
            for (++I; I < Name.size(); ++I) {
                if (Name[I] == Close) {
                    if (I + 1 < Name.size() && Name[I + 1] == Close) {
                        Part += Close;
                        ++I;
                        continue;
                    }
                    break;
                }
                Part += Name[I];
            }
        } else if (Ch == u'.') {
            Parts.push_back(std::exchange(Part, String()));
        } else {
            Part += Ch;
        }
    }
    Parts.push_back(Part);
    return Parts;
}

String IsoDateTime(TDateTime Value) { return FormatDateTime(u"yyyy\"-\"mm\"-\"dd\"T\"hh\":\"nn\":\"ss\".\"zzz", Value); }

// Text at the end of To with every Closing doubled, so that it stays
// inside the quotes it is written between: a lock's statements are made
// for every row locked, and each part made apart was a string of its own.
void AppendDoubling(String& To, StringView Text, Char Closing)
{
    for (std::size_t At; (At = Text.find(Closing)) != StringView::npos; Text.remove_prefix(At + 1)) {
        To.append(Text.data(), At + 1);
        To += Closing;
    }
    To.append(Text);
}

// Text as a string literal, as QuotedStr makes it, at the end of To.
void AppendQuoted(String& To, StringView Text)
{
    To += u'\'';
    AppendDoubling(To, Text, u'\'');
    To += u'\'';
}

// Text's first Width code units, as Cut takes them.
StringView CutView(StringView Text, Integer Width) { return Text.substr(0, static_cast<std::size_t>(Width)); }

void InsertLockRow(TCustomDADataSet* DataSet, const String& LockName, const String& TableName,
                   const String& Key)
{
    TCustomMSConnection* Connection = LockConnection(DataSet);
    if (Connection == nullptr)
        return;
    // None changes while the process runs, and asking the system for the
    // account's name reads the user database: once is enough. The three
    // are quoted once too.
    static const String UserName = Cut(GetUserName(), LockUserWidth);
    static const String ComputerName = Cut(GetComputerName(), LockComputerWidth);
    static const String ProgramName = Cut(ExtractFileName(GetModuleFileName()), LockProgramWidth);
    static const String Machine = [] {
        String Text = u", ";
        AppendQuoted(Text, ComputerName);
        Text += u", ";
        AppendQuoted(Text, UserName);
        Text += u", ";
        AppendQuoted(Text, ProgramName);
        return Text + u", ";
    }();
    const String Database = Connection->GetDatabase();
    String SQL;
    SQL.reserve(LockName.size() + Database.size() + TableName.size() + Key.size() + Machine.size() + 160);
    SQL += u"INSERT INTO ";
    SQL += LockName;
    SQL += u"  (DatabaseName, TableName, UniqueKey, ComputerName, UserName, ProgramName, TimeLocked) VALUES   (";
    AppendQuoted(SQL, CutView(Database, LockDatabaseWidth));
    SQL += u", ";
    AppendQuoted(SQL, CutView(TableName, LockTableWidth));
    SQL += u", ";
    AppendQuoted(SQL, CutView(Key, LockKeyWidth));
    SQL += Machine;
    AppendQuoted(SQL, IsoDateTime(Now()));
    SQL += u')';
    Connection->ExecSQL(SQL);
}

}  // namespace

// ---------------------------------------------------------------------------
// Options

TBvMSDataSetOptions::TBvMSDataSetOptions(TCustomMSDataSet* Owner) : TMSDataSetOptions(Owner)
{
    SetTrimVarChar(true);
    SetQuoteNames(true);
}

// ---------------------------------------------------------------------------
// Lock routines

String BvLockTableName(const String& DatabaseName, const String& TableName, const String& UniqueKey)
{
    // The parts come from other programs' rows: a "]" in them must stay
    // inside the name (doubled, as the server's QUOTENAME does) or the
    // rest of the text would run as statements of its own.
    String Quoted;
    Quoted.reserve(DatabaseName.size() + TableName.size() + UniqueKey.size() + 32);
    Quoted += u"[tempdb].[dbo].[##LOCK-";
    AppendDoubling(Quoted, DatabaseName, u']');
    Quoted += u'.';
    AppendDoubling(Quoted, TableName, u']');
    Quoted += u'.';
    AppendDoubling(Quoted, UniqueKey, u']');
    Quoted += u']';
    return Quoted;
}

String BvUpdateTableName(const TCustomDADataSet* DataSet)
{
    String Name = DataSet->GetUpdatingTable();
    if (Name.empty())
        if (TCRRecordSet* RecordSet = DataSet->GetIRecordSet())
            if (TCRTableInfo* Table = RecordSet->GetUpdatingTableInfo())
                Name = Table->GetTableName();
    // The table alone: the server describes a column's table with its
    // database and schema ("ZNT.dbo.PawnImportStaging"), and every program
    // must name a row's lock alike, however its statement wrote the table.
    // A name without quotes is cut at its last dot, as the split cuts it.
    if (Name.find_first_of(u"[\"") == String::npos) {
        const std::size_t Dot = Name.rfind(u'.');
        return Dot == String::npos ? Name : Name.substr(Dot + 1);
    }
    const std::vector<String> Parts = SplitQualifiedName(Name);
    return Parts.empty() ? String() : Parts.back();
}

void AcquireRecordLock(TCustomDADataSet* DataSet, String& LockName, bool Enabled)
{
    if (!Enabled)
        return;
    TCustomMSConnection* Connection = LockConnection(DataSet);
    TField* KeyField = DataSet->FindField(u"UniqueKey");
    if (Connection == nullptr || KeyField == nullptr) {
        LockName.clear();
        return;
    }
    const String Key = KeyField->GetAsString();
    const String TableName = BvUpdateTableName(DataSet);
    LockName = BvLockTableName(Connection->GetDatabase(), TableName, Key);
    // The columns never change: they are formatted once, not for every
    // row locked (and a '%' in the name could not be taken for a format).
    static const String Columns = Format(u"(" + String(u"  DatabaseName VARCHAR(%d),") +
                                             u"  TableName    VARCHAR(%d)," + u"  UniqueKey    VARCHAR(%d)," +
                                             u"  ComputerName VARCHAR(%d)," + u"  UserName     VARCHAR(%d)," +
                                             u"  ProgramName  VARCHAR(%d)," + u"  TimeLocked   DateTime" + u")",
                                         {LockDatabaseWidth, LockTableWidth, LockKeyWidth, LockComputerWidth,
                                          LockUserWidth, LockProgramWidth});
    const String Create = u"CREATE TABLE " + LockName + Columns;
    try {
        Connection->ExecSQL(Create);
    } catch (const EDAError& E) {
        const String Held = LockName;
        LockName.clear();
        if (E.GetErrorCode() != ObjectExistsError)
            throw;
        std::unique_ptr<EBvDBLockError> Refusal = BuildLockError(DataSet, Held);
        throw EBvDBLockError(*Refusal);
    } catch (...) {
        LockName.clear();
        throw;
    }
    try {
        InsertLockRow(DataSet, LockName, TableName, Key);
    } catch (...) {
        // The insert's error is the one to report; the table goes with it.
        try {
            ReleaseRecordLock(DataSet, LockName, Enabled);
        } catch (...) {
        }
        LockName.clear();
        throw;
    }
}

void ReleaseRecordLock(TCustomDADataSet* DataSet, String& LockName, bool Enabled)
{
    if (!Enabled || LockName.empty())
        return;
    TCustomMSConnection* Connection = LockConnection(DataSet);
    if (Connection == nullptr)
        return;
    // The name is forgotten whatever the drop does: the dataset no longer
    // holds the record, and a second drop could only fail again.
    const String Held = std::exchange(LockName, String());
    Connection->ExecSQL(u"DROP TABLE " + Held);
}

std::unique_ptr<EBvDBLockError> BuildLockError(TCustomDADataSet* DataSet, const String& LockName)
{
    auto Error = std::make_unique<EBvDBLockError>(u"The requested lock could not be granted.", String(), String(),
                                                  String(), String(), String(), String(), TDateTime(0));
    TCustomMSConnection* Connection = LockConnection(DataSet);
    if (Connection == nullptr)
        return Error;
    try {
        std::unique_ptr<TCustomDADataSet, TBvComponentFree> Holder(Connection->CreateDataSet(nullptr));
        Holder->SetSQLText(u"SELECT * FROM " + LockName);
        // Read once and let go: no row is edited, so neither the table's
        // key (a catalog query for every lock table, each of a name of its
        // own) nor the columns' origins are asked for. A row held by
        // another program would otherwise cost several rows imported.
        Holder->SetReadOnly(true);
        if (auto* Query = dynamic_cast<TCustomMSDataSet*>(Holder.get()))
            Query->GetOptions()->SetUniqueRecords(false);
        TDBAccessUtils::CheckIRecordSet(Holder.get());
        Holder->GetIRecordSet()->SetProp(propRequestSQLObjects, Variant(false));
        Holder->Open();
        if (!Holder->IsEmpty()) {
            const auto Text = [&](StringView Name) { return Holder->FieldByName(Name)->GetAsString(); };
            Error->SetDatabaseName(Text(u"DatabaseName"));
            Error->SetTableName(Text(u"TableName"));
            Error->SetUniqueKey(Text(u"UniqueKey"));
            Error->SetComputerName(Text(u"ComputerName"));
            Error->SetUserName(Text(u"UserName"));
            Error->SetProgramName(Text(u"ProgramName"));
            Error->SetTimeLocked(Holder->FieldByName(u"TimeLocked")->GetAsDateTime());
            const String CRLF = u"\r\n";
            Error->SetMessage(Error->GetMessage() + CRLF + CRLF + u"The record is already being edited." + CRLF +
                              u"     User Name: " + Error->GetUserName() + CRLF +
                              u"     Computer Name: " + Error->GetComputerName() + CRLF +
                              u"     Program Name: " + Error->GetProgramName() + CRLF +
                              u"     Time Locked: " + DateTimeToStr(Error->GetTimeLocked()) + CRLF +
                              u"     Table Name: " + Error->GetTableName());
        }
        Holder->Close();
    } catch (const Exception&) {
        // The refusal stands without the details.
    }
    return Error;
}

// ---------------------------------------------------------------------------
// TBvMSQuery

TBvMSQuery::TBvMSQuery(TComponent* AOwner)
    : TBvCustomMSQuery(AOwner), FIndexDefs(std::make_unique<TIndexDefs>(this))
{
    FAutoLoadIndexDefs = true;
}

TBvMSQuery::~TBvMSQuery() { FIndexDefs.reset(); }

void TBvMSQuery::Loaded()
{
    TBvCustomMSQuery::Loaded();
    if (IsDesigning())
        return;
    if (FIndexDefs->GetCount() > 0 || !FAutoLoadIndexDefs || !FIndexName.empty() || !FTableName.empty())
        throw Exception(u"TBvMSQuery '%s' must be converted to TBvMSSearchQuery", {GetName()});
}

void TBvMSQuery::DefineProperties(TFiler* Filer)
{
    TBvCustomMSQuery::DefineProperties(Filer);
    Filer->DefineProperty(
        u"IndexName", [this](TReader* R) { SetIndexName(R->ReadString()); },
        [this](TWriter* W) { W->WriteString(FIndexName); }, !FIndexName.empty());
    Filer->DefineProperty(
        u"TableName", [this](TReader* R) { SetTableName(R->ReadString()); },
        [this](TWriter* W) { W->WriteString(FTableName); }, !FTableName.empty());
    Filer->DefineProperty(
        u"AutoLoadIndexDefs", [this](TReader* R) { SetAutoLoadIndexDefs(R->ReadBoolean()); },
        [this](TWriter* W) { W->WriteBoolean(FAutoLoadIndexDefs); }, !FAutoLoadIndexDefs);
    Filer->DefineProperty(
        u"IndexDefs", [this](TReader* R) { R->ReadCollection(FIndexDefs.get()); },
        [this](TWriter* W) { W->WriteCollection(FIndexDefs.get()); }, FIndexDefs->GetCount() > 0);
}
