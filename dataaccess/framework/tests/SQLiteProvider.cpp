// The SQLite test provider: a connection on one sqlite3 handle, a command on
// one prepared statement whose first row Execute reads (so that the record
// set can describe the columns of expressions by their values), a record
// set that copies rows straight from the statement into its blocks, a
// transaction on BEGIN/COMMIT/ROLLBACK, and metadata over sqlite_master and
// the table pragmas.
#include "SQLiteProvider.h"

#include "framework/DBAccess.h"

#include "rtl/DateUtils.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

class TSQLiteCommandClass : public TCRCommandClassOf<TSQLiteCommand> {};

const TSQLiteCommandClass& SQLiteCommandClass()
{
    static const TSQLiteCommandClass Class;
    return Class;
}

String FromUTF8(const char* Text)
{
    return Text ? UTF8ToString(Text) : String();
}

// "YYYY-MM-DD[ HH:MM[:SS[.fff]]]" or "HH:MM[:SS]" as a day number.
bool ParseDateTime(const char* Text, double& Value)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    TDateTime dt = 0;
    if (std::sscanf(Text, "%d-%d-%d", &y, &mo, &d) == 3) {
        if (!TryEncodeDate(static_cast<Word>(y), static_cast<Word>(mo), static_cast<Word>(d), dt))
            return false;
        const char* t = std::strpbrk(Text, " T");
        if (t) {
            std::sscanf(t + 1, "%d:%d:%d.%3d", &h, &mi, &s, &ms);
            TDateTime tm = 0;
            if (!TryEncodeTime(static_cast<Word>(h), static_cast<Word>(mi), static_cast<Word>(s),
                               static_cast<Word>(ms), tm))
                return false;
            dt = dt >= 0 ? dt + tm : dt - tm;
        }
        Value = dt;
        return true;
    }
    if (std::sscanf(Text, "%d:%d:%d", &h, &mi, &s) >= 2) {
        if (!TryEncodeTime(static_cast<Word>(h), static_cast<Word>(mi), static_cast<Word>(s), 0, dt))
            return false;
        Value = dt;
        return true;
    }
    return false;
}

// The length in parentheses of a declared type, or -1.
Integer DeclaredLength(const String& Decl)
{
    std::size_t open = Decl.find(u'(');
    if (open == String::npos)
        return -1;
    Integer n = 0;
    bool any = false;
    for (std::size_t i = open + 1; i < Decl.size() && Decl[i] >= u'0' && Decl[i] <= u'9'; ++i) {
        n = n * 10 + (Decl[i] - u'0');
        any = true;
        if (n > 65535)
            return 65535;
    }
    return any ? n : -1;
}

bool Contains(const String& Text, const Char* Part)
{
    return Text.find(Part) != String::npos;
}

} // namespace

// ---------------------------------------------------------------------------
// TSQLiteConnection

const TCRCommandClass* TSQLiteConnection::GetCommandClass() const
{
    return &SQLiteCommandClass();
}

TCRRecordSetClass TSQLiteConnection::GetRecordSetClass() const
{
    return RecordSetClassOf<TSQLiteRecordSet>();
}

TCRTransactionClass TSQLiteConnection::GetTransactionClass() const
{
    return TransactionClassOf<TSQLiteTransaction>();
}

void TSQLiteConnection::Connect(const String& ConnectString)
{
    if (FHandle)
        return;
    const String name = ConnectString.empty() ? FServer : ConnectString;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(StringToUTF8(name).c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        String msg = db ? FromUTF8(sqlite3_errmsg(db)) : String(u"out of memory");
        sqlite3_close_v2(db);
        throw ESQLiteError(rc, msg);
    }
    FHandle = db;
    FOwnsHandle = true;
    FConnected = true;
    TCRConnection::Connect(ConnectString);
}

void TSQLiteConnection::Disconnect()
{
    if (FHandle && FOwnsHandle)
        sqlite3_close_v2(FHandle);
    FHandle = nullptr;
    FOwnsHandle = false;
    FConnected = false;
}

void TSQLiteConnection::AssignConnect(TCRConnection* Source)
{
    Disconnect();
    if (auto* src = dynamic_cast<TSQLiteConnection*>(Source)) {
        FHandle = src->FHandle;
        FConnected = FHandle != nullptr;
    }
}

bool TSQLiteConnection::TakeLostConnection()
{
    if (FLoseConnection <= 0)
        return false;
    --FLoseConnection;
    ++FLostConnections;
    return true;
}

namespace {

// The error a lost connection raises: fatal, so the component's error
// processing may reconnect and run the operation again.
class ESQLiteConnectionLost : public EDAError {
public:
    ESQLiteConnectionLost() : EDAError(SQLITE_IOERR, u"Connection to the server was lost") {}
    String ClassName() const override { return u"ESQLiteConnectionLost"; }
    bool IsFatalError() const override { return true; }
};

} // namespace

String TSQLiteConnection::GetServerVersion()
{
    return FromUTF8(sqlite3_libversion());
}

void TSQLiteConnection::Check(int Code)
{
    if (Code == SQLITE_OK || Code == SQLITE_ROW || Code == SQLITE_DONE)
        return;
    throw ESQLiteError(Code, FHandle ? FromUTF8(sqlite3_errmsg(FHandle)) : FromUTF8(sqlite3_errstr(Code)));
}

void TSQLiteConnection::ExecSQL(const String& SQL)
{
    if (!FHandle)
        throw ESQLiteError(SQLITE_MISUSE, u"Not connected");
    char* err = nullptr;
    const int rc = sqlite3_exec(FHandle, StringToUTF8(SQL).c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        String msg = err ? FromUTF8(err) : FromUTF8(sqlite3_errstr(rc));
        sqlite3_free(err);
        throw ESQLiteError(rc, msg);
    }
}

// ---------------------------------------------------------------------------
// TSQLiteCommand

TSQLiteCommand::~TSQLiteCommand()
{
    FinalizeStatement();
}

const TCRCommandClass* TSQLiteCommand::GetClassType() const
{
    return &SQLiteCommandClass();
}

TSQLiteConnection* TSQLiteCommand::GetSQLiteConnection() const
{
    auto* c = dynamic_cast<TSQLiteConnection*>(FConnection);
    if (!c || !c->GetHandle())
        throw ESQLiteError(SQLITE_MISUSE, u"Not connected");
    return c;
}

void TSQLiteCommand::PrepareStatement()
{
    if (FStmt)
        return;
    TSQLiteConnection* c = GetSQLiteConnection();
    const UTF8String sql = StringToUTF8(FSQL);
    const int rc = sqlite3_prepare_v2(c->GetHandle(), sql.c_str(), static_cast<int>(sql.size()), &FStmt, nullptr);
    c->Check(rc);
    if (!FStmt)
        throw ESQLiteError(SQLITE_MISUSE, u"Empty statement");
    FCommandType = sqlite3_column_count(FStmt) > 0 ? ctCursor : ctStatement;
}

void TSQLiteCommand::FinalizeStatement()
{
    if (FStmt)
        sqlite3_finalize(FStmt);
    FStmt = nullptr;
    FHasRow = false;
}

void TSQLiteCommand::Prepare()
{
    PrepareStatement();
    FExplicitlyPrepared = true;
    FCursorState = csPrepared;
}

void TSQLiteCommand::Unprepare()
{
    FinalizeStatement();
    FExplicitlyPrepared = false;
    FCursorState = csInactive;
}

void TSQLiteCommand::BindParams() { BindParamsAt(FStmt, 0); }

void TSQLiteCommand::BindParamsAt(sqlite3_stmt* Stmt, int Offset)
{
    sqlite3_stmt* const FStmt = Stmt;  // the binding code below names it so
    sqlite3_clear_bindings(FStmt);
    const int n = sqlite3_bind_parameter_count(FStmt);
    for (int i = 0; i < n && Offset + i < FParams.GetCount(); ++i) {
        TParamDesc* desc = FParams.GetItems(Offset + i);
        const Variant v = desc->GetValue();
        int rc;
        // Memo and blob values travel as the record's blob: text for the
        // memo kinds, bytes otherwise.
        auto* blob = desc->IsBlob() ? dynamic_cast<TBlob*>(desc->GetObject()) : nullptr;
        if (blob && !desc->GetNull()) {
            const Word dt = desc->GetDataType();
            if (blob->GetIsUnicode() || dt == dtMemo || dt == dtWideMemo) {
                const UTF8String s = StringToUTF8(blob->GetAsWideString());
                rc = sqlite3_bind_text(FStmt, i + 1, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
            } else {
                std::vector<Byte> bytes(blob->GetSize());
                if (!bytes.empty())
                    blob->Read(0, static_cast<Cardinal>(bytes.size()), bytes.data());
                rc = sqlite3_bind_blob(FStmt, i + 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            }
            GetSQLiteConnection()->Check(rc);
            continue;
        }
        switch (v.VarType()) {
        case varEmpty:
        case varNull:
            rc = sqlite3_bind_null(FStmt, i + 1);
            break;
        case varSmallint:
        case varInteger:
        case varBoolean:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
            rc = sqlite3_bind_int64(FStmt, i + 1, v.AsInt64());
            break;
        case varSingle:
        case varDouble:
        case varCurrency:
        case varDate:
            rc = sqlite3_bind_double(FStmt, i + 1, v.AsDouble());
            break;
        default: {
            const UTF8String s = StringToUTF8(v.AsString());
            rc = sqlite3_bind_text(FStmt, i + 1, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
            break;
        }
        }
        GetSQLiteConnection()->Check(rc);
    }
}

bool TSQLiteCommand::Step()
{
    TSQLiteConnection* c = GetSQLiteConnection();
    c->CountStep();
    const int rc = sqlite3_step(FStmt);
    if (rc == SQLITE_ROW) {
        FHasRow = true;
        return true;
    }
    FHasRow = false;
    if (rc == SQLITE_DONE) {
        FCursorState = csFetched;
        return false;
    }
    // The statement's error is reported by the connection after a reset.
    sqlite3_reset(FStmt);
    FCursorState = csFetched;
    c->Check(rc);
    return false;
}

void TSQLiteCommand::Execute(Integer /*Iters*/)
{
    if (auto* lossy = dynamic_cast<TSQLiteConnection*>(FConnection); lossy && lossy->TakeLostConnection()) {
        // A lost connection loses its statements too.
        FinalizeStatement();
        FCursorState = csInactive;
        ESQLiteConnectionLost E;
        E.SetComponent(FComponent);
        bool Fail = true;
        lossy->DoError(E, Fail);
        if (Fail)
            throw E;
    }
    if (IsScript()) {
        ExecuteScript();
        return;
    }
    PrepareStatement();
    sqlite3_reset(FStmt);
    BindParams();
    FExecuting = true;
    try {
        Step();
    }
    catch (...) {
        FExecuting = false;
        FCursorState = FExplicitlyPrepared ? csPrepared : csInactive;
        throw;
    }
    FExecuting = false;
    FRowsAffected = FCommandType == ctStatement ? sqlite3_changes(GetSQLiteConnection()->GetHandle()) : 0;
    FCursorState = FCommandType == ctCursor ? csExecuted : (FExplicitlyPrepared ? csPrepared : csInactive);
    if (FAfterExecute)
        FAfterExecute(true);
}

bool TSQLiteCommand::IsScript()
{
    if (FStmt)
        return false;
    TSQLiteConnection* c = GetSQLiteConnection();
    const UTF8String sql = StringToUTF8(FSQL);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(c->GetHandle(), sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;  // the ordinary path reports the error
    }
    sqlite3_finalize(stmt);
    for (; tail != nullptr && *tail != 0; ++tail)
        if (*tail != ' ' && *tail != '\r' && *tail != '\n' && *tail != '\t' && *tail != ';')
            return true;
    return false;
}

void TSQLiteCommand::ExecuteScript()
{
    TSQLiteConnection* c = GetSQLiteConnection();
    const UTF8String sql = StringToUTF8(FSQL);
    const char* at = sql.c_str();
    const char* end = at + sql.size();
    int offset = 0;
    Integer rows = 0;
    FExecuting = true;
    try {
        while (at < end) {
            sqlite3_stmt* stmt = nullptr;
            const char* tail = nullptr;
            c->Check(sqlite3_prepare_v2(c->GetHandle(), at, static_cast<int>(end - at), &stmt, &tail));
            at = tail;
            if (stmt == nullptr)
                break;  // only blanks were left
            std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
            BindParamsAt(stmt, offset);
            offset += sqlite3_bind_parameter_count(stmt);
            c->CountStep();
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE)
                c->Check(rc);
            rows += sqlite3_changes(c->GetHandle());
        }
    }
    catch (...) {
        FExecuting = false;
        throw;
    }
    FExecuting = false;
    FRowsAffected = rows;
    FCommandType = ctStatement;
    FCursorState = csInactive;
    if (FAfterExecute)
        FAfterExecute(true);
}

void TSQLiteCommand::Close()
{
    if (FExplicitlyPrepared) {
        if (FStmt)
            sqlite3_reset(FStmt);
        FHasRow = false;
    }
    else
        FinalizeStatement();
}

String TSQLiteCommand::CreateProcCall(const String&, bool, bool)
{
    throw ESQLiteError(SQLITE_MISUSE, u"SQLite has no stored procedures");
}

bool TSQLiteCommand::GetProp(Integer Prop, Variant& Value)
{
    if (Prop == propRowsAffected) {
        Value = FRowsAffected;
        return true;
    }
    return TCRCommand::GetProp(Prop, Value);
}

// ---------------------------------------------------------------------------
// TSQLiteRecordSet

void TSQLiteRecordSet::CreateFieldDescs()
{
    TSQLiteCommand* cmd = GetSQLiteCommand();
    sqlite3_stmt* st = cmd->GetStatement();
    if (!st)
        return;
    if (!FTablesInfo)
        FTablesInfo = std::make_unique<TCRTablesInfo>(cmd->GetTableInfoClass());
    FTablesInfo->Clear();
    cmd->GetSQLInfo()->ParseTablesInfo(cmd->GetSQL(), FTablesInfo.get());
    sqlite3* db = cmd->GetSQLiteConnection()->GetHandle();

    const int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) {
        const String name = FromUTF8(sqlite3_column_name(st, i));
        const String decl = UpperCase(FromUTF8(sqlite3_column_decltype(st, i)));
        const char* table = sqlite3_column_table_name(st, i);
        const char* origin = sqlite3_column_origin_name(st, i);

        Word dt;
        Word dbType;
        Integer len = 0;
        if (decl.empty()) {
            switch (cmd->GetHasRow() ? sqlite3_column_type(st, i) : SQLITE_TEXT) {
            case SQLITE_INTEGER:
                dt = dtInt64;
                dbType = sqltBigInt;
                break;
            case SQLITE_FLOAT:
                dt = dtFloat;
                dbType = sqltReal;
                break;
            case SQLITE_BLOB:
                dt = dtVarBytes;
                dbType = sqltBlob;
                len = 255;
                break;
            default:
                dt = dtWStr;
                dbType = sqltText;
                len = 255;
                break;
            }
        }
        else if (Contains(decl, u"BIGINT")) {
            dt = dtInt64;
            dbType = sqltBigInt;
        }
        else if (Contains(decl, u"INT")) {
            dt = dtInt32;
            dbType = sqltInteger;
        }
        else if (Contains(decl, u"REAL") || Contains(decl, u"FLOA") || Contains(decl, u"DOUB")) {
            dt = dtFloat;
            dbType = sqltReal;
        }
        else if (Contains(decl, u"DATE") || Contains(decl, u"TIME")) {
            dt = dtDateTime;
            dbType = sqltDateTime;
        }
        else if (Contains(decl, u"NTEXT")) {
            dt = dtWideMemo;
            dbType = sqltNText;
        }
        else if (Contains(decl, u"BLOB") || Contains(decl, u"BINARY")) {
            dt = dtVarBytes;
            dbType = sqltBlob;
            len = DeclaredLength(decl);
            if (len < 0)
                len = 255;
        }
        else {
            dt = dtWStr;
            dbType = sqltText;
            len = DeclaredLength(decl);
            if (len < 0)
                len = 255;
        }

        auto* f = static_cast<TCRFieldDesc*>(CreateFieldDesc());
        f->SetName(name);
        f->SetActualName(origin ? FromUTF8(origin) : name);
        f->PutDataType(dt);
        f->SetLength(static_cast<Word>(len));
        f->SetSize(GetBufferSize(dt, len));
        f->SetFieldNo(static_cast<Word>(i + 1));
        f->SetActualFieldNo(i);
        f->SetDBType(dbType);
        f->SetDBLength(len);
        f->SetDBScale(0);
        if (table) {
            const String tableName = FromUTF8(table);
            for (Integer t = 0; t < FTablesInfo->GetCount(); ++t)
                if (AnsiSameText(FTablesInfo->GetItem(t)->GetTableName(), tableName)) {
                    f->SetTableInfo(FTablesInfo->GetItem(t));
                    break;
                }
            int notNull = 0, primaryKey = 0, autoInc = 0;
            if (origin && sqlite3_table_column_metadata(db, sqlite3_column_database_name(st, i), table, origin,
                                                        nullptr, nullptr, &notNull, &primaryKey,
                                                        &autoInc) == SQLITE_OK) {
                f->SetRequired(notNull != 0);
                f->SetIsAutoIncrement(autoInc != 0);
            }
        }
        else
            f->SetUpdateable(false);
        FFields.Add(f);
    }
}

void TSQLiteRecordSet::InternalClose()
{
    CloseCommand();
    TCRRecordSet::InternalClose();
}

void TSQLiteRecordSet::ReadRow(void* RecBuf)
{
    sqlite3_stmt* st = GetSQLiteCommand()->GetStatement();
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        TFieldDesc* f = FFields[i];
        if (f->GetFieldDescKind() != fdkData || f->GetHasParent())
            continue;
        const int col = f->GetActualFieldNo();
        Byte* slot = static_cast<Byte*>(RecBuf) + f->GetOffset();
        const int type = sqlite3_column_type(st, col);
        if (f->GetDataType() == dtWideMemo) {
            // A memo arrives whole in a blob of its own, null or not.
            CreateComplexField(RecBuf, f);
            auto* blob = static_cast<TBlob*>(GetObjectFromHandle(slot));
            blob->SetRollbackEnabled(false);
            if (type != SQLITE_NULL) {
                const auto* text = static_cast<const Char*>(sqlite3_column_text16(st, col));
                blob->SetAsWideString(String(text, static_cast<std::size_t>(sqlite3_column_bytes16(st, col)) / 2));
            }
            TCRRecordSet::SetNull(f, RecBuf, type == SQLITE_NULL);
            blob->EnableRollback();
            continue;
        }
        if (type == SQLITE_NULL) {
            TCRRecordSet::SetNull(f, RecBuf, true);
            continue;
        }
        switch (f->GetDataType()) {
        case dtInt32:
            WriteValue<int32_t>(slot, sqlite3_column_int(st, col));
            break;
        case dtInt64:
            WriteValue<int64_t>(slot, sqlite3_column_int64(st, col));
            break;
        case dtFloat:
            WriteValue<double>(slot, sqlite3_column_double(st, col));
            break;
        case dtDateTime: {
            double v = 0;
            if (type == SQLITE_TEXT) {
                const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
                if (!ParseDateTime(text, v))
                    throw ESQLiteError(SQLITE_MISMATCH, u"Invalid date-time value: " + FromUTF8(text));
            }
            else
                v = sqlite3_column_double(st, col);
            WriteValue<double>(slot, v);
            break;
        }
        case dtWStr: {
            const void* text = sqlite3_column_text16(st, col);
            std::size_t chars = static_cast<std::size_t>(sqlite3_column_bytes16(st, col)) / 2;
            if (chars > f->GetLength())
                chars = f->GetLength();
            std::memcpy(slot, text, chars * 2);
            WriteValue<Char>(slot + chars * 2, 0);
            break;
        }
        case dtVarBytes: {
            const void* bytes = sqlite3_column_blob(st, col);
            std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
            if (n > f->GetLength())
                n = f->GetLength();
            WriteValue<Word>(slot, static_cast<Word>(n));
            if (n)
                std::memcpy(slot + 2, bytes, n);
            break;
        }
        default:
            throw ESQLiteError(SQLITE_MISMATCH, u"Unsupported field type");
        }
        TCRRecordSet::SetNull(f, RecBuf, false);
    }
}

void TSQLiteRecordSet::ReadFetchedRows(PBlockHeader Block, bool FetchBack, Integer& RowsObtained)
{
    RowsObtained = 0;
    TSQLiteCommand* cmd = GetSQLiteCommand();
    // A SQLite statement only moves forward.
    if (FetchBack)
        return;
    while (RowsObtained < Block->ItemCount && cmd->GetHasRow()) {
        void* rec = BlockRecord(Block, RowsObtained);
        ReadRow(rec);
        ++RowsObtained;
        cmd->Step();
    }
    if (!cmd->GetHasRow())
        cmd->SetCursorState(csFetched);
}

// ---------------------------------------------------------------------------
// TSQLiteTransaction

TSQLiteConnection* TSQLiteTransaction::Connection()
{
    if (FConnections.GetCount() == 0)
        throw ESQLiteError(SQLITE_MISUSE, u"No connection in the transaction");
    auto* c = dynamic_cast<TSQLiteConnection*>(FConnections.GetItems(0));
    if (!c)
        throw ESQLiteError(SQLITE_MISUSE, u"Not a SQLite connection");
    return c;
}

void TSQLiteTransaction::StartTransaction()
{
    CheckInactive();
    Connection()->ExecSQL(u"BEGIN");
    FActive = true;
}

void TSQLiteTransaction::Commit()
{
    CheckActive();
    Connection()->ExecSQL(u"COMMIT");
    FActive = false;
}

void TSQLiteTransaction::Rollback()
{
    CheckActive();
    Connection()->ExecSQL(u"ROLLBACK");
    FActive = false;
}

void TSQLiteTransaction::Savepoint(const String& Name)
{
    CheckActive();
    Connection()->ExecSQL(u"SAVEPOINT \"" + Name + u"\"");
}

void TSQLiteTransaction::ReleaseSavepoint(const String& Name)
{
    CheckActive();
    Connection()->ExecSQL(u"RELEASE SAVEPOINT \"" + Name + u"\"");
}

void TSQLiteTransaction::RollbackToSavepoint(const String& Name)
{
    CheckActive();
    Connection()->ExecSQL(u"ROLLBACK TO SAVEPOINT \"" + Name + u"\"");
}

// ---------------------------------------------------------------------------
// TSQLiteMetaData

std::unique_ptr<TCRRecordSet> TSQLiteMetaData::CreateRecordSet()
{
    auto rs = std::make_unique<TSQLiteRecordSet>();
    rs->SetProp(propFetchRows, Variant(100));
    return rs;
}

String TSQLiteMetaData::Restriction(TStrings* Restrictions, const String& Name)
{
    return Restrictions ? Trim(Restrictions->GetValue(Name)) : String();
}

TData* TSQLiteMetaData::Run(const String& SQL, Integer ColumnCount)
{
    TCRRecordSet* rs = GetRecordSet();
    GetRecordSetHelper()->FreeBuffer();
    rs->Close();
    rs->SetSQL(SQL);
    rs->Open();
    try {
        std::vector<Integer> indexes;
        for (Integer i = 1; i <= ColumnCount; ++i)
            indexes.push_back(i);
        GetRecordSetHelper()->AllocBuffer();
        while (GetRecordSetHelper()->NextRecord())
            CopyRecord(indexes, indexes);
    }
    catch (...) {
        GetRecordSetHelper()->FreeBuffer();
        rs->Close();
        throw;
    }
    GetRecordSetHelper()->FreeBuffer();
    rs->Close();
    FMemData->SetToBegin();
    return FMemData.get();
}

TData* TSQLiteMetaData::GetTables(TStrings* Restrictions)
{
    OpenResult([this] { CreateTablesFields(); });
    String where = u"type IN ('table', 'view') AND name NOT LIKE 'sqlite_%'";
    const String name = Restriction(Restrictions, u"TABLE_NAME");
    AddWhere(where, u"name", false, name.empty() ? nullptr : &name);
    const String type = Restriction(Restrictions, u"TABLE_TYPE");
    if (!type.empty()) {
        TStringList types;
        ParseRestrictionList(type, &types);
        String list;
        for (Integer i = 0; i < types.GetCount(); ++i)
            list += (i ? u", " : u"") + TSQLInfo::ToStringConst(types.Get(i));
        where += u" AND UPPER(type) IN (" + list + u")";
    }
    return Run(u"SELECT '', '', name, UPPER(type) FROM sqlite_master WHERE " + where + u" ORDER BY name", 4);
}

TData* TSQLiteMetaData::GetColumns(TStrings* Restrictions)
{
    OpenResult([this] { CreateColumnsFields(); });
    String where = u"m.type IN ('table', 'view') AND m.name NOT LIKE 'sqlite_%'";
    const String table = Restriction(Restrictions, u"TABLE_NAME");
    AddWhere(where, u"m.name", false, table.empty() ? nullptr : &table);
    const String column = Restriction(Restrictions, u"COLUMN_NAME");
    AddWhere(where, u"p.name", false, column.empty() ? nullptr : &column);
    return Run(u"SELECT '', '', m.name, p.name, p.cid + 1, p.type, 0, 0, 0, 1 - p.\"notnull\", p.dflt_value "
               u"FROM sqlite_master m, pragma_table_info(m.name) p WHERE " +
                   where + u" ORDER BY m.name, p.cid",
               11);
}

TData* TSQLiteMetaData::GetProcedures(TStrings*)
{
    OpenResult([this] { CreateProceduresFields(); });
    FMemData->SetToBegin();
    return FMemData.get();
}

TData* TSQLiteMetaData::GetProcedureParameters(TStrings*)
{
    OpenResult([this] { CreateProcedureParametersFields(); });
    FMemData->SetToBegin();
    return FMemData.get();
}

TData* TSQLiteMetaData::GetIndexes(TStrings* Restrictions)
{
    OpenResult([this] { CreateIndexesFields(); });
    String where = u"m.type = 'table'";
    const String table = Restriction(Restrictions, u"TABLE_NAME");
    AddWhere(where, u"m.name", false, table.empty() ? nullptr : &table);
    const String index = Restriction(Restrictions, u"INDEX_NAME");
    AddWhere(where, u"l.name", false, index.empty() ? nullptr : &index);
    return Run(u"SELECT '', '', m.name, '', '', l.name, l.\"unique\" "
               u"FROM sqlite_master m, pragma_index_list(m.name) l WHERE " +
                   where + u" ORDER BY m.name, l.name",
               7);
}

TData* TSQLiteMetaData::GetIndexColumns(TStrings* Restrictions)
{
    OpenResult([this] { CreateIndexColumnsFields(); });
    String where = u"m.type = 'table'";
    const String table = Restriction(Restrictions, u"TABLE_NAME");
    AddWhere(where, u"m.name", false, table.empty() ? nullptr : &table);
    const String index = Restriction(Restrictions, u"INDEX_NAME");
    AddWhere(where, u"l.name", false, index.empty() ? nullptr : &index);
    if (Restriction(Restrictions, u"UNIQUE") == u"1")
        where += u" AND l.\"unique\" = 1";
    return Run(u"SELECT '', '', m.name, '', '', l.name, c.name, c.seqno + 1, "
               u"CASE x.\"desc\" WHEN 1 THEN 'DESC' ELSE 'ASC' END "
               u"FROM sqlite_master m, pragma_index_list(m.name) l, pragma_index_info(l.name) c, "
               u"pragma_index_xinfo(l.name) x WHERE x.seqno = c.seqno AND " +
                   where + u" ORDER BY m.name, l.name, c.seqno",
               9);
}

TData* TSQLiteMetaData::GetConstraints(TStrings* Restrictions)
{
    OpenResult([this] { CreateConstraintsFields(); });
    String where = u"m.type = 'table' AND l.origin IN ('pk', 'u')";
    const String table = Restriction(Restrictions, u"TABLE_NAME");
    AddWhere(where, u"m.name", false, table.empty() ? nullptr : &table);
    const String name = Restriction(Restrictions, u"CONSTRAINT_NAME");
    AddWhere(where, u"l.name", false, name.empty() ? nullptr : &name);
    return Run(u"SELECT '', '', m.name, l.name, CASE l.origin WHEN 'pk' THEN 'PRIMARY KEY' ELSE 'UNIQUE' END, "
               u"'', '', l.name FROM sqlite_master m, pragma_index_list(m.name) l WHERE " +
                   where + u" ORDER BY m.name, l.name",
               8);
}

TData* TSQLiteMetaData::GetConstraintColumns(TStrings* Restrictions)
{
    OpenResult([this] { CreateConstraintColumnsFields(); });
    String where = u"m.type = 'table' AND l.origin IN ('pk', 'u')";
    const String table = Restriction(Restrictions, u"TABLE_NAME");
    AddWhere(where, u"m.name", false, table.empty() ? nullptr : &table);
    const String name = Restriction(Restrictions, u"CONSTRAINT_NAME");
    AddWhere(where, u"l.name", false, name.empty() ? nullptr : &name);
    return Run(u"SELECT '', '', m.name, l.name, c.name, c.seqno + 1 "
               u"FROM sqlite_master m, pragma_index_list(m.name) l, pragma_index_info(l.name) c WHERE " +
                   where + u" ORDER BY m.name, l.name, c.seqno",
               6);
}

TData* TSQLiteMetaData::GetDatabases(TStrings*)
{
    OpenResult([this] { CreateDatabasesFields(); });
    return Run(u"SELECT name FROM pragma_database_list ORDER BY seq", 1);
}
