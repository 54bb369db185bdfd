// Writes through a row set: the drivers under this provider give forward-
// only, read-only cursors, so a row set asked for as a server cursor is a
// client-side copy whose changes (IRowsetChange, IRowsetUpdate) become
// generated statements against the base table of its columns, run on the
// session's connection and so inside its transaction.
//
// A row is found again by its primary key when the row set holds every key
// column; otherwise by the original value of every comparable column (long
// values and floating-point numbers do not compare reliably and are left
// out while anything else remains), so a row changed by someone else since
// it was read is not found and the change reports a concurrency violation.
#include "oledb/ProviderInternal.h"

#include "rtl/StrUtils.h"

#include <algorithm>

namespace OleDbProvider {

// A name in SQL Server's brackets, a closing bracket doubled.
String Bracketed(const String& name)
{
    String r = u"[";
    for (Char c : name) {
        r += c;
        if (c == u']')
            r += u']';
    }
    return r + u"]";
}

namespace {

// The parts of a consumer's table name ("[db].[dbo].[t]", "dbo.t", "t"),
// without their quotes.
std::vector<String> NameParts(const String& name)
{
    std::vector<String> parts(1);
    Char close = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const Char c = name[i];
        if (close) {
            if (c == close && i + 1 < name.size() && name[i + 1] == close)
                parts.back() += c, ++i;
            else if (c == close)
                close = 0;
            else
                parts.back() += c;
        } else if (c == u'[') {
            close = u']';
        } else if (c == u'"') {
            close = u'"';
        } else if (c == u'.') {
            parts.emplace_back();
        } else if (c != u' ') {
            parts.back() += c;
        }
    }
    return parts;
}

bool Comparable(const TBackendColumn& c)
{
    return !c.Long && c.Type != TBackendType::Real && c.Type != TBackendType::Double;
}

}  // namespace

void ApplyCursorProperties(const TPropertyBag& props, TRowsetOptions& o)
{
    // Every requested row set property is reported back as asked, so a
    // consumer that checks which cursor it got sees the one it asked for.
    static constexpr DBPROPID kKeepAll[] = {DBPROP_IRowsetLocate,    DBPROP_BOOKMARKS,     DBPROP_CANFETCHBACKWARDS,
                                            DBPROP_LITERALBOOKMARKS, DBPROP_SERVERCURSOR,  DBPROP_IRowsetChange,
                                            DBPROP_IRowsetUpdate,    DBPROP_IRowsetScroll};
    for (const TPropertyDef& d : RowsetProperties()) {
        if (d.Set != DBPROPSET_ROWSET || d.Type != VT_BOOL || !props.Has(d.Set, d.Id))
            continue;
        const Variant v = props.Get(d.Set, d.Id);
        const bool on = v.VarType() == varBoolean && v.AsBoolean();
        o.Properties.push_back({d.Id, v});
        for (DBPROPID id : kKeepAll)
            if (id == d.Id)
                o.KeepAll |= on;
        if (d.Id == DBPROP_IRowsetChange || d.Id == DBPROP_IRowsetUpdate)
            o.Updatable |= on;
        if (d.Id == DBPROP_IRowsetUpdate)
            o.Deferred |= on;
    }
}

// ---------------------------------------------------------------------------
TRowWriter::TRowWriter(std::shared_ptr<TSessionState> session, std::vector<TBackendColumn> columns, String baseTable)
    : FSession(std::move(session)), FColumns(std::move(columns)), FTable(std::move(baseTable))
{
    FindTable();
}

void TRowWriter::FindTable()
{
    FInTable.assign(FColumns.size(), false);
    if (!FTable.empty()) {
        // Named by the consumer: every column is the table's own.
        std::vector<String> parts = NameParts(FTable);
        FTableName = parts.back();
        if (parts.size() >= 2)
            FSchemaName = parts[parts.size() - 2];
        FInTable.assign(FColumns.size(), true);
        return;
    }
    for (const TBackendColumn& c : FColumns)
        if (!c.BaseTable.empty()) {
            FTableName = c.BaseTable;
            FSchemaName = c.BaseSchema;
            break;
        }
    if (FTableName.empty())
        return;
    FTable = (FSchemaName.empty() ? String() : Bracketed(FSchemaName) + u".") + Bracketed(FTableName);
    // Columns of other tables (a join) and computed ones are read only.
    for (std::size_t i = 0; i < FColumns.size(); ++i)
        FInTable[i] = SameText(FColumns[i].BaseTable, FTableName) &&
                      (FColumns[i].BaseSchema.empty() || SameText(FColumns[i].BaseSchema, FSchemaName));
}

std::optional<std::vector<String>> PrimaryKeyNames(TSessionState& session, const String& catalog,
                                                   const String& schema, const String& table)
{
    // Names compare as the server's default collation does: without case.
    const String known = UpperCase(catalog) + u'\0' + UpperCase(schema) + u'\0' + UpperCase(table);
    {
        std::lock_guard<std::mutex> g(session.KeysLock);
        if (auto it = session.KnownKeys.find(known); it != session.KnownKeys.end())
            return it->second;
    }
    std::vector<std::pair<Int64, String>> keys;  // position in the key, name
    try {
        TCatalogArgs args;
        if (!catalog.empty())
            args.Catalog = catalog;
        if (!schema.empty())
            args.Schema = schema;
        args.Name = table;
        auto s = session.Backend->CreateStatement();
        s->Catalog(TCatalogQuery::PrimaryKeys, args);
        std::vector<TBackendValue> row;
        while (s->Fetch(row)) {
            const String* name = row.size() > 3 ? std::get_if<String>(&row[3]) : nullptr;
            const Int64* seq = row.size() > 4 ? std::get_if<Int64>(&row[4]) : nullptr;
            if (name)
                keys.emplace_back(seq ? *seq : Int64(keys.size() + 1), *name);
        }
        s->CloseResults();
    } catch (const EBackendError&) {
        // Not known now (a driver without a second active statement while a
        // result is open): asked again next time.
        return std::nullopt;
    }
    std::optional<std::vector<String>> names;
    if (!keys.empty()) {
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        names.emplace();
        for (auto& k : keys)
            names->push_back(std::move(k.second));
    }
    std::lock_guard<std::mutex> g(session.KeysLock);
    session.KnownKeys[known] = names;
    return names;
}

std::optional<std::vector<std::size_t>> MatchKeyColumns(const std::vector<String>& keyNames,
                                                        const std::vector<TBackendColumn>& columns,
                                                        const std::vector<bool>& inTable)
{
    std::vector<std::size_t> keys;
    for (const String& name : keyNames) {
        std::size_t found = columns.size();
        for (std::size_t i = 0; i < columns.size() && found == columns.size(); ++i)
            if (inTable[i] && SameText(columns[i].BaseColumn.empty() ? columns[i].Name : columns[i].BaseColumn, name))
                found = i;
        if (found == columns.size())
            return std::nullopt;
        keys.push_back(found);
    }
    if (keys.empty())
        return std::nullopt;
    return keys;
}

std::optional<std::vector<std::size_t>> FindPrimaryKeyColumns(TSessionState& session, const String& schema,
                                                              const String& table,
                                                              const std::vector<TBackendColumn>& columns,
                                                              const std::vector<bool>& inTable)
{
    const auto names = PrimaryKeyNames(session, String(), schema, table);
    return names ? MatchKeyColumns(*names, columns, inTable) : std::nullopt;
}

void TRowWriter::FindKeys()
{
    if (FKeysKnown)
        return;
    FKeysKnown = true;
    // Key columns the row set marked (its hidden ones among them) need no
    // second look; without key information the values are compared instead.
    std::vector<std::size_t> keys;
    for (std::size_t i = 0; i < FColumns.size(); ++i)
        if (FInTable[i] && FColumns[i].Key)
            keys.push_back(i);
    if (keys.empty())
        keys = FindPrimaryKeyColumns(*FSession, FSchemaName, FTableName, FColumns, FInTable)
                   .value_or(std::vector<std::size_t>{});
    if (keys.empty()) {
        for (std::size_t i = 0; i < FColumns.size(); ++i)
            if (FInTable[i] && Comparable(FColumns[i]))
                keys.push_back(i);
        if (keys.empty())
            for (std::size_t i = 0; i < FColumns.size(); ++i)
                if (FInTable[i] && !FColumns[i].Long)
                    keys.push_back(i);
    }
    FWhere = std::move(keys);
}

namespace {
[[noreturn]] void NoWriteTarget(const char16_t* what)
{
    throw EBackendError(TBackendFailure::General, {TBackendDiag{u"HY000", 0, what}});
}
}  // namespace

bool TRowWriter::CanWrite(std::size_t column) const
{
    return column < FColumns.size() && FInTable[column] && !FColumns[column].ReadOnly &&
           !FColumns[column].AutoIncrement;
}

String TRowWriter::ColumnName(std::size_t column) const
{
    const TBackendColumn& c = FColumns[column];
    return Bracketed(c.BaseColumn.empty() ? c.Name : c.BaseColumn);
}

TBackendParam TRowWriter::ParamOf(std::size_t column, const TBackendValue& value) const
{
    const TBackendColumn& c = FColumns[column];
    TBackendParam p;
    p.Direction = TParamDirection::Input;
    p.Type = c.Type == TBackendType::Unknown ? TBackendType::WString : c.Type;
    p.Size = c.Size;
    p.Precision = c.Precision;
    p.Scale = c.Scale;
    p.Value = value;
    return p;
}

String TRowWriter::WhereClause(const std::vector<TBackendValue>& original, std::vector<TBackendParam>& params)
{
    FindKeys();
    String w;
    for (std::size_t k : FWhere) {
        if (!w.empty())
            w += u" AND ";
        if (IsNullValue(original[k])) {
            w += ColumnName(k) + u" IS NULL";
        } else {
            w += ColumnName(k) + u" = ?";
            params.push_back(ParamOf(k, original[k]));
        }
    }
    return w;
}

Int64 TRowWriter::Run(const String& sql, std::vector<TBackendParam>& params)
{
    auto s = FSession->Backend->CreateStatement();
    s->Execute(sql, params.empty() ? nullptr : &params);
    Int64 affected = s->GetRowsAffected();
    s->CloseResults();
    return affected;
}

Int64 TRowWriter::Insert(std::vector<TBackendValue>& values, const std::vector<bool>& given)
{
    if (FTable.empty())
        NoWriteTarget(u"The row set has no base table to write to.");
    String names, markers;
    std::vector<TBackendParam> params;
    bool identity = false;
    for (std::size_t i = 0; i < FColumns.size(); ++i) {
        if (FInTable[i] && FColumns[i].AutoIncrement && !(i < given.size() && given[i]))
            identity = true;
        if (!CanWrite(i) || i >= given.size() || !given[i])
            continue;
        names += (names.empty() ? u"" : u", ") + ColumnName(i);
        markers += markers.empty() ? u"?" : u", ?";
        params.push_back(ParamOf(i, values[i]));
    }
    const String sql = names.empty() ? u"INSERT INTO " + FTable + u" DEFAULT VALUES"
                                     : u"INSERT INTO " + FTable + u" (" + names + u") VALUES (" + markers + u")";
    const Int64 affected = Run(sql, params);
    if (identity) {
        // The row as stored: the identity the server gave it.
        try {
            auto s = FSession->Backend->CreateStatement();
            s->Execute(u"SELECT SCOPE_IDENTITY()", nullptr);
            std::vector<TBackendValue> row;
            if (!s->GetColumns().empty() && s->Fetch(row) && !row.empty() && !IsNullValue(row[0])) {
                Int64 id = 0;
                if (const Int64* x = std::get_if<Int64>(&row[0]))
                    id = *x;
                else if (const double* d = std::get_if<double>(&row[0]))
                    id = Int64(*d);
                else if (const TDecimalText* t = std::get_if<TDecimalText>(&row[0]))
                    TryStrToInt64(t->Text.substr(0, t->Text.find(u'.')), id);
                else if (const String* t = std::get_if<String>(&row[0]))
                    TryStrToInt64(*t, id);
                for (std::size_t i = 0; i < FColumns.size(); ++i)
                    if (FInTable[i] && FColumns[i].AutoIncrement && !(i < given.size() && given[i]))
                        values[i] = id;
            }
            s->CloseResults();
        } catch (const EBackendError&) {
            // The row is written; only its identity stays unknown.
        }
    }
    return affected;
}

Int64 TRowWriter::Update(const std::vector<TBackendValue>& original, const std::vector<TBackendValue>& values,
                         const std::vector<bool>& changed)
{
    if (FTable.empty())
        NoWriteTarget(u"The row set has no base table to write to.");
    String set;
    std::vector<TBackendParam> params;
    for (std::size_t i = 0; i < FColumns.size(); ++i) {
        if (!CanWrite(i) || i >= changed.size() || !changed[i])
            continue;
        set += (set.empty() ? u"" : u", ") + ColumnName(i) + u" = ?";
        params.push_back(ParamOf(i, values[i]));
    }
    if (set.empty())
        return 1;  // nothing of the table changed
    const String where = WhereClause(original, params);
    if (where.empty())
        NoWriteTarget(u"The row set has no column that identifies a row of its base table.");
    return Run(u"UPDATE " + FTable + u" SET " + set + u" WHERE " + where, params);
}

Int64 TRowWriter::Delete(const std::vector<TBackendValue>& original)
{
    if (FTable.empty())
        NoWriteTarget(u"The row set has no base table to write to.");
    std::vector<TBackendParam> params;
    const String where = WhereClause(original, params);
    if (where.empty())
        NoWriteTarget(u"The row set has no column that identifies a row of its base table.");
    return Run(u"DELETE FROM " + FTable + u" WHERE " + where, params);
}

}  // namespace OleDbProvider
