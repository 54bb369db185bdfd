// Fixtures of the record set tests: a record set that shows its protected
// steps, the rows of an open record set as text, and a small hand-made row
// set whose answers (statuses, end of rows) a test chooses.
#pragma once

#include "PgTestServer.h"

#include "sqlserver/OLEDBAccessRecordSet.h"

#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <cstring>

namespace OLEDBRSTest {

// A connection whose version fields a test may set.
class TRSTestConnection : public TOLEDBConnection {
public:
    void SetVersions(Integer Server, Integer Provider)
    {
        FDBMSPrimaryVer = Server;
        FProviderPrimaryVer = Provider;
    }
};

// An open connection to the cluster whose schema Database exists: every
// SQL Server class id answers with a connection to the cluster, and the
// connection's database is the PostgreSQL schema that stands for it.
// (The provider's header names its own parameter directions, which clash
// with the access layer's; the registration lives in a file of its own.)
void RegisterPgProvider(TPgCluster* Cluster);

inline std::unique_ptr<TRSTestConnection> OpenRSPg(TPgCluster* Cluster, const String& Database)
{
    RegisterPgProvider(Cluster);
    auto c = std::make_unique<TRSTestConnection>();
    c->SetProp(propDatabase, Variant(Database));
    c->Connect(String());
    c->ExecSQL(u"CREATE SCHEMA IF NOT EXISTS " + Database);
    return c;
}

class TTestRecordSet : public TOLEDBRecordSet {
public:
    using TOLEDBRecordSet::BuildRowsetProperties;
    using TOLEDBRecordSet::FFlatBuffers;
    using TOLEDBRecordSet::FLongStrings;
    using TOLEDBRecordSet::FReadOnly;
    using TOLEDBRecordSet::FUniDirectional;
};

// Every record of an open record set, visible fields as text ("<null>";
// byte values as "<N bytes>").
inline std::vector<std::vector<String>> Rows(TOLEDBRecordSet& RS)
{
    std::vector<std::vector<String>> out;
    std::vector<Byte> buf(static_cast<std::size_t>(RS.GetRecordSize() + RS.GetCalcRecordSize()) + 16);
    void* rec = buf.data();
    RS.SetToBegin();
    for (;;) {
        RS.GetNextRecord(rec);
        if (RS.GetEof())
            break;
        std::vector<String> row;
        for (Integer i = 0; i < RS.GetFields().GetCount(); ++i) {
            TFieldDesc* f = RS.GetFields()[i];
            if (f->GetHidden())
                continue;
            if (RS.GetNull(f, rec)) {
                row.push_back(u"<null>");
                continue;
            }
            Variant v;
            RS.GetFieldAsVariant(f, rec, v);
            if (f->GetDataType() == dtBlob || f->GetDataType() == dtBytes || f->GetDataType() == dtVarBytes ||
                f->GetDataType() == dtExtVarBytes)
                row.push_back(u"<" + IntToStr(static_cast<Integer>(RS.GetBlobSize(f, rec))) + u" bytes>");
            else
                row.push_back(v.AsString());
        }
        out.push_back(row);
    }
    return out;
}

// A row set of 32-bit integer columns over fixed rows. Statuses[row][col]
// chosen by the test replace the value's status; a row with an error
// status answers DB_S_ERRORSOCCURRED. Counts the GetNextRows calls.
class TFakeRowset final : public TComObject<IRowset, IAccessor, IColumnsInfo> {
public:
    TFakeRowset(std::vector<String> Names, std::vector<std::vector<Integer>> Values,
                std::vector<std::vector<DBSTATUS>> Statuses = {})
        : FNames(std::move(Names)), FValues(std::move(Values)), FStatuses(std::move(Statuses))
    {
    }

    Integer GetNextRowsCalls = 0;
    Integer HeldRows = 0;

    HRESULT AddRefRows(DBCOUNTITEM, const HROW[], DBREFCOUNT[], DBROWSTATUS[]) override { return S_OK; }
    HRESULT GetData(HROW hRow, HACCESSOR hAccessor, void* pData) override
    {
        if (hAccessor == 0 || hAccessor > FAccessors.size())
            return DB_E_BADACCESSORHANDLE;
        const std::size_t row = hRow - 1;
        bool failed = false;
        for (const DBBINDING& b : FAccessors[hAccessor - 1]) {
            const std::size_t col = b.iOrdinal - 1;
            DBSTATUS st = DBSTATUS_S_OK;
            if (row < FStatuses.size() && col < FStatuses[row].size())
                st = FStatuses[row][col];
            Integer v = FValues[row][col];
            std::memcpy(static_cast<Byte*>(pData) + b.obValue, &v, 4);
            std::memcpy(static_cast<Byte*>(pData) + b.obStatus, &st, 4);
            failed |= st != DBSTATUS_S_OK && st != DBSTATUS_S_ISNULL;
        }
        return failed ? DB_S_ERRORSOCCURRED : S_OK;
    }
    HRESULT GetNextRows(HCHAPTER, DBROWOFFSET, DBROWCOUNT cRows, DBCOUNTITEM* pcRowsObtained,
                        HROW** prghRows) override
    {
        ++GetNextRowsCalls;
        *pcRowsObtained = 0;
        DBCOUNTITEM n = 0;
        while (n < DBCOUNTITEM(cRows) && FNext < FValues.size())
            (*prghRows)[n++] = ++FNext;
        *pcRowsObtained = n;
        HeldRows += static_cast<Integer>(n);
        return n < DBCOUNTITEM(cRows) ? DB_S_ENDOFROWSET : S_OK;
    }
    HRESULT ReleaseRows(DBCOUNTITEM cRows, const HROW[], DBROWOPTIONS[], DBREFCOUNT[], DBROWSTATUS[]) override
    {
        HeldRows -= static_cast<Integer>(cRows);
        return S_OK;
    }
    HRESULT RestartPosition(HCHAPTER) override
    {
        FNext = 0;
        return S_OK;
    }

    HRESULT AddRefAccessor(HACCESSOR, DBREFCOUNT*) override { return S_OK; }
    HRESULT CreateAccessor(DBACCESSORFLAGS, DBCOUNTITEM n, const DBBINDING b[], DBLENGTH, HACCESSOR* ph,
                           DBBINDSTATUS[]) override
    {
        FAccessors.emplace_back(b, b + n);
        *ph = FAccessors.size();
        return S_OK;
    }
    HRESULT GetBindings(HACCESSOR, DBACCESSORFLAGS*, DBCOUNTITEM*, DBBINDING**) override { return E_NOTIMPL; }
    HRESULT ReleaseAccessor(HACCESSOR, DBREFCOUNT*) override { return S_OK; }

    HRESULT GetColumnInfo(DBORDINAL* pcColumns, DBCOLUMNINFO** prgInfo, OLECHAR** ppStringsBuffer) override
    {
        std::size_t chars = 0;
        for (const String& n : FNames)
            chars += n.size() + 1;
        auto* info = static_cast<DBCOLUMNINFO*>(CoTaskMemAlloc(sizeof(DBCOLUMNINFO) * FNames.size()));
        auto* strings = static_cast<OLECHAR*>(CoTaskMemAlloc(sizeof(OLECHAR) * chars));
        OLECHAR* w = strings;
        for (std::size_t i = 0; i < FNames.size(); ++i) {
            std::memset(&info[i], 0, sizeof(DBCOLUMNINFO));
            std::memcpy(w, FNames[i].c_str(), (FNames[i].size() + 1) * sizeof(OLECHAR));
            info[i].pwszName = w;
            info[i].iOrdinal = i + 1;
            info[i].wType = DBTYPE_I4;
            info[i].ulColumnSize = 4;
            info[i].bPrecision = 10;
            info[i].bScale = 255;
            info[i].dwFlags = DBCOLUMNFLAGS_ISFIXEDLENGTH | DBCOLUMNFLAGS_ISNULLABLE;
            info[i].columnid.eKind = DBKIND_NAME;
            info[i].columnid.uName.pwszName = w;
            w += FNames[i].size() + 1;
        }
        *pcColumns = FNames.size();
        *prgInfo = info;
        *ppStringsBuffer = strings;
        return S_OK;
    }
    HRESULT MapColumnIDs(DBORDINAL, const DBID[], DBORDINAL[]) override { return E_NOTIMPL; }

private:
    std::vector<String> FNames;
    std::vector<std::vector<Integer>> FValues;
    std::vector<std::vector<DBSTATUS>> FStatuses;
    std::vector<std::vector<DBBINDING>> FAccessors;
    std::size_t FNext = 0;
};

}  // namespace OLEDBRSTest
