// Column description of the OLE DB record set: which interface is asked
// (IColumnsInfo, or the columns row set that also names base tables and
// columns), the field rule that turns a column's OLE DB type, size,
// precision, scale and flags into an internal type with length, size and
// the read-only, required, key, hidden and auto-increment marks, the tables
// a statement reads (from the provider and from the SQL text), and which
// fields are the identity, the row version and the keys of the updating
// table.
#include "sqlserver/OLEDBAccessRecordSet.h"
#include "sqlserver/MSUDT.h"

#include "rtl/Format.h"
#include "rtl/StrUtils.h"

#include <cassert>

namespace {

// The columns of a columns row set, by the names the provider gives them.
const Char* const ColCatalogName = u"DBCOLUMN_BASECATALOGNAME";
const Char* const ColSchemaName = u"DBCOLUMN_BASESCHEMANAME";
const Char* const ColTableName = u"DBCOLUMN_BASETABLENAME";
const Char* const ColColumnName = u"DBCOLUMN_BASECOLUMNNAME";
const Char* const ColName = u"DBCOLUMN_NAME";
const Char* const ColPrecision = u"DBCOLUMN_PRECISION";
const Char* const ColScale = u"DBCOLUMN_SCALE";
const Char* const ColGuid = u"DBCOLUMN_GUID";
const Char* const ColNumber = u"DBCOLUMN_NUMBER";
const Char* const ColIsAutoInc = u"DBCOLUMN_ISAUTOINCREMENT";
const Char* const ColType = u"DBCOLUMN_TYPE";
const Char* const ColFlags = u"DBCOLUMN_FLAGS";
const Char* const ColColumnSize = u"DBCOLUMN_COLUMNSIZE";
const Char* const ColComputeMode = u"DBCOLUMN_COMPUTEMODE";
const Char* const ColXMLCatalog = u"DBCOLUMN_XML_SCHEMACOLLECTION_CATALOGNAME";
const Char* const ColXMLSchema = u"DBCOLUMN_XML_SCHEMACOLLECTION_SCHEMANAME";
const Char* const ColXMLName = u"DBCOLUMN_XML_SCHEMACOLLECTIONNAME";
const Char* const ColAssembly = u"DBCOLUMN_ASSEMBLY_TYPENAME";
const Char* const ColUDTName = u"DBCOLUMN_UDT_NAME";
const Char* const ColUDTSchema = u"DBCOLUMN_UDT_SCHEMANAME";
const Char* const ColUDTCatalog = u"DBCOLUMN_UDT_CATALOGNAME";

constexpr Integer MaxFields = 65535;

// The running operating system counts as major version 6 for the rules
// that the providers of that generation changed; this platform does not.
constexpr bool OSMajorVersion6 = false;

// Frees what GetColumnInfo returned, also on the way out of an exception.
struct TColumnInfoHolder {
    DBCOLUMNINFO* Info = nullptr;
    OLECHAR* Strings = nullptr;
    ~TColumnInfoHolder()
    {
        FreeCoMem(Info);
        FreeCoMem(Strings);
    }
};

// The text of a columns-row-set value: empty for null.
String ValueText(TOLEDBRecordSet* RS, void* Rec, TFieldDesc* Field)
{
    if (!Field || RS->GetNull(Field, Rec))
        return String();
    Variant v;
    RS->GetFieldAsVariant(Field, Rec, v);
    return v.IsNull() || v.IsEmpty() ? String() : v.AsString();
}

Int64 ValueInt(TOLEDBRecordSet* RS, void* Rec, TFieldDesc* Field)
{
    if (!Field || RS->GetNull(Field, Rec))
        return 0;
    Variant v;
    RS->GetFieldAsVariant(Field, Rec, v);
    return v.IsNull() || v.IsEmpty() ? 0 : v.AsInt64();
}

bool ValueIsNull(TOLEDBRecordSet* RS, void* Rec, TFieldDesc* Field)
{
    return !Field || RS->GetNull(Field, Rec);
}

}  // namespace

// ---------------------------------------------------------------------------
// Describing the columns

void TOLEDBRecordSet::CreateFieldDescs()
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    if (!FNativeRowset)
        cmd->SetCommandType(ctCursor);
    if (!FTablesInfo)
        FTablesInfo = std::make_unique<TCRTablesInfo>(cmd->GetTableInfoClass());
    TCRTablesInfo* tables = FTablesInfo.get();
    tables->BeginUpdate();
    try {
        if (cmd->GetCommandType() != ctUnknown) {
            if (!FNativeRowset)
                DescribeFields(FIRowset.Get());
            else if (!cmd->GetPrepared() || cmd->GetRPCCall())
                DescribeFields(cmd->GetIUnknown().Get());
            else
                DescribeFields(cmd->GetICommandText());
            if (FFields.GetCount() == 0)
                throw Exception(u"SQL statement doesn't return rows");
        }
        else {
            cmd->SetRequestIUnknown(true);
            cmd->QueryIntf(false);
            try {
                SetRowsetProperties();
                cmd->Execute(1);
            }
            catch (...) {
                cmd->ReleaseIntf();
                cmd->SetCursorState(csInactive);
                throw;
            }
            cmd->ReleaseIntf();
            cmd->SetCursorState(csInactive);
            try {
                DescribeFields(cmd->GetIUnknown().Get());
            }
            catch (...) {
                cmd->ClearIMultipleResults();
                cmd->ClearIUnknown();
                CloseFetchedCommand();
                throw;
            }
            cmd->ClearIMultipleResults();
            cmd->ClearIUnknown();
            CloseFetchedCommand();
            if (FFields.GetCount() == 0)
                throw Exception(u"SQL statement doesn't return rows");
        }
    }
    catch (...) {
        tables->EndUpdate();
        throw;
    }
    tables->EndUpdate();
}

void TOLEDBRecordSet::DescribeFields(IUnknown* Source)
{
    if (!Source)
        return;
    if (FNativeRowset && FRequestSQLObjects) {
        ComPtr<IColumnsRowset> cr;
        Source->QueryInterface(IID_IColumnsRowset, cr.PutVoid());
        if (cr) {
            DescribeFieldsFromColumnsRowset(cr.Get());
            return;
        }
    }
    ComPtr<IColumnsInfo> ci;
    CheckQueryInterface(Source, IID_IColumnsInfo, ci.PutVoid());
    DescribeFieldsFromColumnsInfo(ci.Get());
}

void TOLEDBRecordSet::AddField(TOLEDBFieldDesc* Field, DBORDINAL Ordinal, TOLEDBFieldDesc*& Bookmark)
{
    if (Ordinal > 0) {
        if (FFields.GetCount() >= MaxFields)
            throw ERangeError(u"Range check error");
        FFields.Add(Field);
        Field->SetFieldNo(static_cast<Word>(FFields.GetCount()));
    }
    else {
        Field->SetHidden(true);
        Bookmark = Field;
    }
}

void TOLEDBRecordSet::DescribeFieldsFromColumnsInfo(IColumnsInfo* Info)
{
    DBORDINAL count = 0;
    TColumnInfoHolder holder;
    Check(Info->GetColumnInfo(&count, &holder.Info, &holder.Strings));
    // The key columns the provider added for unique rows follow the
    // counted ones in a row set's description; they are described only
    // when not to be hidden.
    ComPtr<IRowset> ofRowset;
    Info->QueryInterface(IID_IRowset, ofRowset.PutVoid());
    if (ofRowset && FNativeRowset && (GetProviderPrimaryVer() > 7 || OSMajorVersion6) && FUniqueRecords &&
        !FHideSystemUniqueFields) {
        if (ICommandProperties* props = GetOLEDBCommand()->GetICommandProperties()) {
            TOLEDBPropertiesGet get(GetOLEDBConnection(), DBPROPSET_ROWSET);
            get.AddPropId(DBPROP_HIDDENCOLUMNS);
            std::vector<Variant> values;
            get.GetProperties(props, values);
            if (!values.empty() && !values[0].IsEmpty() && values[0].AsInteger() > 0)
                count += static_cast<DBORDINAL>(values[0].AsInteger());
        }
    }
    FBookmarkField = nullptr;
    TOLEDBFieldDesc* bookmark = nullptr;
    std::unique_ptr<TOLEDBFieldDesc> field;
    try {
        for (DBORDINAL i = 0; i < count; ++i) {
            const DBCOLUMNINFO& ci = holder.Info[i];
            field.reset(static_cast<TOLEDBFieldDesc*>(CreateFieldDesc()));
            const String name = ci.pwszName ? String(ci.pwszName) : String();
            String actual = name;
            if (ci.columnid.eKind == DBKIND_NAME && ci.columnid.uName.pwszName)
                actual = ci.columnid.uName.pwszName;
            const Integer precision = ci.bPrecision == 255 ? 0 : ci.bPrecision;
            const Integer scale = ci.bScale == 255 ? 0 : ci.bScale;
            if (!DescribeField(name, actual, field.get(), ci.ulColumnSize, scale, precision, false, ci.dwFlags,
                               ci.wType, ci.iOrdinal)) {
                if (FNativeRowset)
                    throw Exception(u"Unknown field type \"%s\" (OLE DB code = %Xh)",
                                    {name, static_cast<Integer>(ci.wType)});
                continue;
            }
            if (FCursorType == ctBaseTable) {
                TCRTableInfo* t = GetTablesInfo()->FindByName(FBaseTableName);
                if (!t) {
                    t = GetTablesInfo()->Add();
                    t->SetTableName(FBaseTableName);
                }
                field->SetTableInfo(t);
            }
            TOLEDBFieldDesc* raw = field.release();
            if (ci.iOrdinal == 0)
                field.reset(raw);  // owned until appended last
            AddField(raw, ci.iOrdinal, bookmark);
            if (ci.iOrdinal == 0)
                field.release();
        }
    }
    catch (...) {
        delete bookmark;
        throw;
    }
    if (bookmark) {
        FFields.Add(bookmark);
        bookmark->SetFieldNo(static_cast<Word>(FFields.GetCount()));
        FBookmarkField = bookmark;
    }
}

void TOLEDBRecordSet::DescribeFieldsFromColumnsRowset(IColumnsRowset* Info)
{
    ComPtr<IUnknown> rowsetUnk;
    Check(Info->GetColumnsRowset(nullptr, 0, nullptr, IID_IRowset, 0, nullptr, rowsetUnk.Put()));
    ComPtr<IRowset> rowset;
    CheckQueryInterface(rowsetUnk.Get(), IID_IRowset, rowset.PutVoid());

    TOLEDBConnection* conn = GetOLEDBConnection();
    TOLEDBRecordSet* meta = conn ? conn->GetColumnsMetaInfo() : nullptr;
    if (!meta) {
        if (!FColumnsMetaInfo)
            FColumnsMetaInfo = std::make_unique<TOLEDBRecordSet>();
        meta = FColumnsMetaInfo.get();
    }
    FBookmarkField = nullptr;
    TOLEDBFieldDesc* bookmark = nullptr;
    std::unique_ptr<TOLEDBFieldDesc> field;
    auto closeMeta = [meta] {
        meta->Close();
        meta->SetAutoInitFields(true);
    };
    try {
        meta->Close();
        meta->SetProp(propCursorType, Variant(Integer(ctDefaultResultSet)));
        meta->SetAutoInitFields(true);
        meta->SetIRowset(rowset.Get());
        meta->Open();

        auto find = [meta](const Char* Name, bool Required) -> TFieldDesc* {
            return Required ? meta->FieldByName(Name) : meta->FindField(Name);
        };
        // Looked up on every description: the description record set is
        // reopened per row set, and its field objects are new each time.
        TFieldDesc* fName = find(ColName, true);
        TFieldDesc* fTable = find(ColTableName, true);
        TFieldDesc* fColumn = find(ColColumnName, true);
        TFieldDesc* fPrecision = find(ColPrecision, true);
        TFieldDesc* fScale = find(ColScale, true);
        TFieldDesc* fGuid = find(ColGuid, true);
        TFieldDesc* fNumber = find(ColNumber, true);
        TFieldDesc* fType = find(ColType, true);
        TFieldDesc* fFlags = find(ColFlags, true);
        TFieldDesc* fSize = find(ColColumnSize, true);
        TFieldDesc* fCatalog = find(ColCatalogName, false);
        TFieldDesc* fSchema = find(ColSchemaName, false);
        TFieldDesc* fAutoInc = find(ColIsAutoInc, false);
        TFieldDesc* fCompute = find(ColComputeMode, false);
        TFieldDesc* fXMLCatalog = find(ColXMLCatalog, false);
        TFieldDesc* fXMLSchema = find(ColXMLSchema, false);
        TFieldDesc* fXMLName = find(ColXMLName, false);
        TFieldDesc* fUDTSchema = find(ColUDTSchema, false);
        TFieldDesc* fUDTName = find(ColUDTName, false);
        TFieldDesc* fUDTCatalog = find(ColUDTCatalog, false);
        TFieldDesc* fAssembly = find(ColAssembly, false);

        const String database = OLEDBSQLInfo().NormalizeName(GetDatabase(), false, true);
        const bool hideKeys = FHideSystemUniqueFields || IsServerCursor();
        const bool newProvider = GetProviderPrimaryVer() >= 8 || OSMajorVersion6;

        void* rec = nullptr;
        meta->AllocRecBuf(rec);
        struct TRecGuard {
            TOLEDBRecordSet* RS;
            void* Rec;
            ~TRecGuard() { RS->FreeRecBuf(Rec); }
        } recGuard{meta, rec};
        meta->SetToBegin();
        for (;;) {
            meta->GetNextRecord(rec);
            if (meta->GetEof())
                break;
            field.reset(static_cast<TOLEDBFieldDesc*>(CreateFieldDesc()));
            const Int64 number = ValueInt(meta, rec, fNumber);
            const String name = ValueText(meta, rec, fName);
            const String baseColumn = ValueText(meta, rec, fColumn);
            const bool autoInc = fAutoInc && ValueInt(meta, rec, fAutoInc) != 0;
            const DBTYPE type = static_cast<DBTYPE>(ValueInt(meta, rec, fType));
            const DBCOLUMNFLAGS flags = static_cast<DBCOLUMNFLAGS>(ValueInt(meta, rec, fFlags));
            const Integer precision = static_cast<Integer>(ValueInt(meta, rec, fPrecision));
            const Integer scale = static_cast<Integer>(ValueInt(meta, rec, fScale));
            const DBLENGTH size = static_cast<DBLENGTH>(ValueInt(meta, rec, fSize));
            if (!DescribeField(name, baseColumn, field.get(), size, scale, precision, autoInc, flags, type,
                               static_cast<DBORDINAL>(number)))
                throw Exception(u"Unknown field type \"%s\" (OLE DB code = %Xh)", {name, static_cast<Integer>(type)});

            TOLEDBFieldDesc* f = field.get();
            f->FBaseCatalogName = ValueText(meta, rec, fCatalog);
            f->FBaseSchemaName = ValueText(meta, rec, fSchema);
            f->FBaseTableName = ValueText(meta, rec, fTable);
            f->FXMLSchemaCollectionCatalogName = ValueText(meta, rec, fXMLCatalog);
            f->FXMLSchemaCollectionSchemaName = ValueText(meta, rec, fXMLSchema);
            f->FXMLSchemaCollectionName = ValueText(meta, rec, fXMLName);
            f->FXMLTyped = !f->FXMLSchemaCollectionCatalogName.empty() ||
                           !f->FXMLSchemaCollectionSchemaName.empty() || !f->FXMLSchemaCollectionName.empty();
            f->FUDTSchemaname = ValueText(meta, rec, fUDTSchema);
            f->FUDTName = ValueText(meta, rec, fUDTName);
            f->FUDTCatalogname = ValueText(meta, rec, fUDTCatalog);
            f->FAssemblyTypename = ValueText(meta, rec, fAssembly);
            DescribeUDTField(f);

            f->SetReadOnly(f->GetReadOnly() || baseColumn.empty());
            if (fCompute) {
                const Int64 mode = ValueInt(meta, rec, fCompute);
                if (mode != 0 && mode != 3)
                    f->SetReadOnly(true);
            }
            if (hideKeys) {
                if (newProvider) {
                    const String guid = LowerCase(ValueText(meta, rec, fGuid));
                    const String own = u"{" + LowerCase(IntToHex(static_cast<Integer>(number), 8)) +
                                       u"-0000-0000-0000-000000000000}";
                    if (!guid.empty() && guid != own)
                        f->SetHidden(true);
                }
                else if (!ValueIsNull(meta, rec, fGuid))
                    f->SetHidden(true);
            }

            String fullName;
            GetFullObjectName(f->FBaseCatalogName, f->FBaseSchemaName, f->FBaseTableName, fullName, database);
            if (!fullName.empty()) {
                TCRTableInfo* t = GetTablesInfo()->FindByName(fullName);
                if (!t) {
                    t = GetTablesInfo()->Add();
                    t->SetTableName(fullName);
                }
                f->SetTableInfo(t);
            }
            else
                f->SetTableInfo(nullptr);

            TOLEDBFieldDesc* raw = field.release();
            if (number == 0)
                field.reset(raw);
            AddField(raw, static_cast<DBORDINAL>(number), bookmark);
            if (number == 0)
                field.release();
        }
        if (bookmark) {
            FFields.Add(bookmark);
            bookmark->SetFieldNo(static_cast<Word>(FFields.GetCount()));
            FBookmarkField = bookmark;
            bookmark = nullptr;
        }
        if (GetProvider() == prCompact && !FPopulatingKeyInfo && FUniqueRecords && GetTablesInfo()->GetCount() > 0)
            PopulateCompactKeyInfo();
        ParseTablesFromSQL(GetOLEDBCommand()->GetSQL());
    }
    catch (...) {
        delete bookmark;
        closeMeta();
        throw;
    }
    closeMeta();
}

void TOLEDBRecordSet::PopulateCompactKeyInfo()
{
    FPopulatingKeyInfo = true;
    struct TReset {
        bool& Flag;
        ~TReset() { Flag = false; }
    } reset{FPopulatingKeyInfo};
    String table = GetTablesInfo()->GetItem(0)->GetTableName();
    table = u"'" + StringReplace(table, u"'", u"''", rfReplaceAll) + u"'";
    const String sql = Format(
        u"SELECT\r  A.COLUMN_NAME, B.AUTOINC_INCREMENT\rFROM\r  INFORMATION_SCHEMA.KEY_COLUMN_USAGE A INNER JOIN "
        u"INFORMATION_SCHEMA.COLUMNS B\r  ON A.TABLE_NAME = B.TABLE_NAME and A.COLUMN_NAME = B.COLUMN_NAME\r  LEFT "
        u"JOIN INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS C\r  ON A.CONSTRAINT_NAME = C.CONSTRAINT_NAME\rWHERE\r  "
        u"C.CONSTRAINT_NAME IS NULL AND A.TABLE_NAME = %s",
        {table});
    TOLEDBRecordSet rs;
    rs.SetConnection(GetOLEDBConnection());
    rs.SetSQL(sql);
    rs.Open();
    TFieldDesc* fName = rs.FieldByName(u"COLUMN_NAME");
    TFieldDesc* fInc = rs.FieldByName(u"AUTOINC_INCREMENT");
    void* rec = nullptr;
    rs.AllocRecBuf(rec);
    try {
        for (;;) {
            rs.GetNextRecord(rec);
            if (rs.GetEof())
                break;
            if (ValueIsNull(&rs, rec, fName))
                continue;
            auto* f = dynamic_cast<TOLEDBFieldDesc*>(FindField(ValueText(&rs, rec, fName)));
            if (!f)
                continue;
            f->SetIsKey(true);
            if (!ValueIsNull(&rs, rec, fInc))
                f->SetIsAutoIncrement(true);
            if (!IsServerCursor())
                f->SetReadOnly(f->FIsTimestamp || f->GetIsAutoIncrement());
        }
    }
    catch (...) {
        rs.FreeRecBuf(rec);
        throw;
    }
    rs.FreeRecBuf(rec);
    rs.Close();
}

// ---------------------------------------------------------------------------
// Tables from the SQL text

namespace {

// The described table an unqualified name of the text stands for: the one
// described table of that name, whatever its schema. The text's name and
// the describe's qualified one are one table, and the generator must know
// it as one: with two entries it qualifies columns by the describe's
// schema, a name the text's FROM does not expose.
TCRTableInfo* DescribedTableNamedShort(TCRTablesInfo* Tables, const String& Name)
{
    const TOLEDBSQLInfo& info = OLEDBSQLInfo();
    TSQLObjectInfo written;
    info.SplitObjectName(Name, written);
    if (!written.Schema.empty() || !written.Catalog.empty())
        return nullptr;
    TCRTableInfo* found = nullptr;
    for (Integer i = 0; i < Tables->GetCount(); ++i) {
        TCRTableInfo* t = Tables->GetItem(i);
        if (t->GetIsView())
            continue;  // named by the text, not described
        TSQLObjectInfo described;
        info.SplitObjectName(t->GetTableName(), described);
        if (!SameText(info.UnQuote(described.Name), info.UnQuote(written.Name)))
            continue;
        if (found != nullptr)
            return nullptr;  // two schemas hold such a table: the text's is not known
        found = t;
    }
    return found;
}

}  // namespace

void TOLEDBRecordSet::ParseTablesFromSQL(const String& SQL)
{
    TMSParser parser(SQL);
    parser.SetOmitComment(true);
    parser.SetOmitBlank(false);
    String lexem;
    auto next = [&]() { return parser.GetNext(lexem); };
    auto is = [&](Integer Code, const Char* Word) {
        return (Code != lcEnd && Code != lcBlank && Code != lcString) && SameText(lexem, Word);
    };

    Integer code = next();
    while (code != lcEnd && !is(code, u"SELECT") && !is(code, u"WITH"))
        code = next();
    if (code == lcEnd)
        return;
    if (is(code, u"WITH")) {
        do
            code = next();
        while (code != lcEnd && !is(code, u"SELECT"));
    }
    while (code != lcEnd && !is(code, u"FROM"))
        code = next();
    if (code == lcEnd)
        return;
    code = next();

    TCRTablesInfo* tables = GetTablesInfo();
    const TOLEDBSQLInfo& info = OLEDBSQLInfo();
    for (;;) {
        while (code == lcBlank)
            code = next();
        if (code == lcEnd)
            return;
        // The name runs to a comma or blank outside parentheses.
        String name;
        Integer depth = 0;
        while (code != lcEnd) {
            if (depth == 0 && (code == lcBlank || lexem == u","))
                break;
            if (lexem == u"(")
                ++depth;
            else if (lexem == u")")
                --depth;
            name += lexem;
            code = next();
        }
        while (code == lcBlank)
            code = next();
        String alias;
        if (is(code, u"AS")) {
            code = next();
            while (code == lcBlank)
                code = next();
        }
        if (code == lcIdent && !parser.IsClauseLexem(code) && !is(code, u"JOIN") && !is(code, u"INNER") &&
            !is(code, u"LEFT") && !is(code, u"RIGHT") && !is(code, u"FULL") && !is(code, u"CROSS") &&
            !is(code, u"OUTER") && !is(code, u"ON")) {
            alias = lexem;
            code = next();
            while (code == lcBlank)
                code = next();
        }
        if (!name.empty() && name[0] != u'(') {
            name = info.NormalizeName(name, false, false);
            if (!alias.empty())
                alias = info.NormalizeName(alias, false, false);
            TCRTableInfo* t = tables->FindByNameAndAlias(name, alias);
            if (!t)
                t = tables->FindByName(name);
            if (!t)
                t = DescribedTableNamedShort(tables, name);
            if (!t) {
                t = tables->Add();
                t->SetTableName(name);
                t->SetIsView(true);
            }
            if (!alias.empty())
                t->SetTableAlias(alias);
        }
        if (lexem == u"," && code != lcEnd) {
            code = next();
            continue;
        }
        // Anything else: look ahead for JOIN and continue after it.
        while (code != lcEnd && !is(code, u"JOIN"))
            code = next();
        if (code == lcEnd)
            return;
        code = next();
    }
}

// ---------------------------------------------------------------------------
// The field rule

bool TOLEDBRecordSet::DescribeField(const String& Name, const String& ActualName, TOLEDBFieldDesc* Field,
                                    DBLENGTH ColumnSize, Integer Scale, Integer Precision, bool IsAutoIncrement,
                                    DBCOLUMNFLAGS Flags, DBTYPE OLEDBType, DBORDINAL Ordinal)
{
    TOLEDBCommand* cmd = GetOLEDBCommand();
    const bool serverCursor = IsServerCursor();
    const bool compactServer = IsCompactVersion(GetDBMSPrimaryVer());
    // Unlimited sizes come as all bits set; they count as the largest.
    const Integer size32 = ColumnSize > DBLENGTH(0x7FFFFFFF) ? 0x7FFFFFFF : static_cast<Integer>(ColumnSize);

    // 1. What the server reports.
    const Integer serverLength = Precision != 0 ? Precision : size32;
    Field->SetDBLength(serverLength);
    Field->SetDBScale(Scale);
    Field->SetDBType(TMSConverterManager::GetDBType(OLEDBType, Flags, static_cast<DBLENGTH>(serverLength)));

    // 4 (name first: the mapping rules look fields up by name).
    String name = Name;
    if (FNativeRowset && name.empty()) {
        for (Integer n = 1;; ++n) {
            const String candidate = u"__COLUMN" + IntToStr(n);
            if (!FindField(candidate)) {
                name = candidate;
                break;
            }
        }
    }
    Field->SetName(name);
    Field->SetActualName(ActualName.empty() ? name : ActualName);
    Field->SetActualFieldNo(static_cast<Integer>(Ordinal));

    // 2. The internal type.
    Word dataType = dtUnknown;
    const bool isLong = (Flags & DBCOLUMNFLAGS_ISLONG) != 0;
    if (TFetchConverter* conv = GetMapFetchConverter(Field))
        dataType = conv->GetInternalDataType();
    else {
        if (!GetInternalType(OLEDBType, isLong, (Flags & DBCOLUMNFLAGS_ISFIXEDLENGTH) != 0, GetDBMSPrimaryVer(),
                             dataType, GetWideMemos(), FWideStrings, Scale, Precision, cmd->GetSensibleBCDMapping(),
                             cmd->EnableFMTBCD(), cmd->EnableBCD()))
            return false;
        if (FNativeRowset && GetProviderPrimaryVer() < 8 && !OSMajorVersion6 && GetProvider() != prCompact &&
            OLEDBType == DBTYPE_NUMERIC && Precision == 19)
            dataType = dtInt64;
        if (!FLongStrings && size32 > 255) {
            if (dataType == dtAStr)
                dataType = dtMemo;
            else if (dataType == dtWStr)
                dataType = dtWideMemo;
        }
    }
    // 3. Long enough strings live in the string heap on plain result sets.
    if (!FFlatBuffers && size32 > 31 && FCursorType == ctDefaultResultSet && OLEDBType != DBTYPE_VARIANT) {
        if (dataType == dtAStr)
            dataType = dtExtAStr;
        else if (dataType == dtVarBytes)
            dataType = dtExtVarBytes;
        else if (dataType == dtWStr)
            dataType = dtExtWStr;
    }

    // 4. Type.
    Field->PutDataType(dataType);
    Field->PutSubDataType(0);

    // 5. Column flags.
    Field->SetFixed((Flags & DBCOLUMNFLAGS_ISFIXEDLENGTH) != 0);
    Field->SetIsKey((Flags & DBCOLUMNFLAGS_KEYCOLUMN) != 0);
    if (compactServer)
        Field->SetRequired((Flags & (DBCOLUMNFLAGS_ISNULLABLE | DBCOLUMNFLAGS_MAYBENULL)) == 0);
    else
        Field->SetRequired((Flags & DBCOLUMNFLAGS_ISNULLABLE) == 0);
    Field->FIsTimestamp = (Flags & DBCOLUMNFLAGS_ISROWVER) != 0;
    Field->FIsLong = isLong;
    bool readOnly = (Flags & (DBCOLUMNFLAGS_WRITE | DBCOLUMNFLAGS_WRITEUNKNOWN)) == 0;
    if (readOnly && FNativeRowset && !serverCursor)
        readOnly = Field->FIsTimestamp || IsAutoIncrement;
    Field->SetReadOnly(readOnly);
    Field->SetIsAutoIncrement(IsAutoIncrement);

    // 6. Size.
    Field->SetSize(GetBufferSize(dataType, size32));

    // 7. By type.
    auto word = [](Integer v) { return static_cast<Word>(v < 0 ? 0 : v > 65535 ? 65535 : v); };
    switch (dataType) {
    case dtAStr:
    case dtExtAStr:
    case dtWStr:
    case dtExtWStr:
        Field->SetLength(word(OLEDBType == DBTYPE_VARIANT ? 8000 : size32));
        if (OLEDBType == DBTYPE_VARIANT)
            Field->SetSize(GetBufferSize(dataType, 8000));
        if (OLEDBType == DBTYPE_WSTR)
            Field->PutSubDataType(dtSubUnicode);
        break;
    case dtFloat:
    case dtBCD:
    case dtFMTBCD:
        if (dataType == dtFloat) {
            Field->SetScale(word(Scale));
            Field->SetLength(OLEDBType == DBTYPE_R8 ? 15 : word(Precision));
        }
        else if (dataType == dtBCD) {
            Field->SetScale(word(Scale));
            Field->SetLength(word(Precision));
        }
        else {
            Field->SetSize(Precision > 33 ? Precision + 2 : 37);
            Field->SetSize(std::max(Field->GetSize(), GetBufferSize(dtFMTBCD, 0)));
            const Integer len = std::min(Precision, 32);
            Field->SetLength(word(len));
            Field->SetScale(word(std::min(Scale, len)));
        }
        if (OLEDBType == DBTYPE_NUMERIC && !serverCursor)
            Field->PutSubDataType(dtSubNumeric);
        break;
    case dtDateTime:
        Field->SetSize(compactServer || GetProvider() == prCompact || serverCursor ? 16 : 8);
        break;
    case dtCurrency:
        Field->SetScale(word(Scale));
        Field->SetLength(word(Precision));
        break;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtXML:
        // The slot holds the blob's handle, and while reading a stream the
        // stream pointer and its length side by side.
        Field->SetSize(FReadOnly ? HandleSize : HandleSize + static_cast<Integer>(sizeof(DBLENGTH)));
        if (!isLong)
            Field->SetLength(word(size32));
        if (OLEDBType == DBTYPE_WSTR || OLEDBType == DBTYPE_XML)
            Field->PutSubDataType(Field->GetSubDataType() | dtSubUnicode);
        if (OLEDBType == DBTYPE_UDT)
            Field->PutSubDataType(dtSubUDT);
        break;
    case dtBytes:
        Field->SetLength(word(size32));
        Field->SetSize(FReadOnly ? Field->GetLength() : Field->GetLength() + static_cast<Integer>(sizeof(DBLENGTH)));
        break;
    case dtVarBytes:
    case dtExtVarBytes:
        Field->SetLength(word(size32));
        break;
    case dtGuid:
        Field->SetLength(38);
        break;
    case dtSingle:
        Field->SetScale(word(Scale));
        Field->SetLength(7);
        break;
    case dtInt16:
    case dtInt32:
    case dtDate:
    case dtTime:
    case dtUInt16:
    case dtBool:
    case dtInt64:
    case dtVariant:
    case dtUInt32:
    case dtUInt8:
    case dtUInt64:
        break;
    default:
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Identity, row version and keys

void TOLEDBRecordSet::DetectIdentityField()
{
    FIdentityField = nullptr;
    FTimestampField = nullptr;
    TCRTableInfo* updating = GetUpdatingTableInfo();
    for (Integer i = FFields.GetCount() - 1; i >= 0; --i) {
        auto* f = ProviderClassCast<TOLEDBFieldDesc>(FFields[i]);
        if (!f || f->GetFieldDescKind() != fdkData)
            continue;
        if (f->GetIsAutoIncrement()) {
            if (FSetFieldsReadOnly)
                f->SetReadOnly(true);
            if (updating && f->GetTableInfo() == updating)
                FIdentityField = f;
        }
        if (f->FIsTimestamp && !f->GetHidden() && updating && f->GetTableInfo() == updating)
            FTimestampField = f;
    }
}

void TOLEDBRecordSet::InternalGetKeyFieldDescs(TFieldDescArray& KeyFieldDescs, bool ForceUseAllFields)
{
    if (!FKeyFields.empty() || FIdentityField) {
        TCRRecordSet::InternalGetKeyFieldDescs(KeyFieldDescs, ForceUseAllFields);
        return;
    }
    KeyFieldDescs.clear();
    TCRTableInfo* updating = GetUpdatingTableInfo();
    TOLEDBFieldDesc* last = nullptr;
    for (Integer i = 0; i < FFields.GetCount(); ++i) {
        auto* f = ProviderClassCast<TOLEDBFieldDesc>(FFields[i]);
        if (!f || f->GetFieldDescKind() != fdkData)
            continue;
        if (!(f->GetIsKey() || f->GetIsAutoIncrement()))
            continue;
        if (!ForceUseAllFields && f->GetTableInfo() != updating)
            continue;
        if (last && SameText(last->GetActualName(), f->GetActualName()) &&
            SameText(last->FBaseTableName, f->FBaseTableName))
            continue;
        KeyFieldDescs.push_back(f);
        last = f;
    }
}
