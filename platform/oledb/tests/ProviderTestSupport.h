// A consumer's side of the provider, for the tests: property sets, data
// sources, commands, and reading every row of a row set as text.
#pragma once

#include "oledb/Provider.h"
#include "oledb/ScriptedBackend.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace ProviderTest {

// One property of a set: id, value, required.
struct TProp {
    DBPROPID Id;
    Variant Value;
    bool Required = false;
};

// SetProperties with one set; statuses come back in statuses.
template <class T>
HRESULT SetProps(T* target, const GUID& set, const std::vector<TProp>& props,
                        std::vector<DBPROPSTATUS>* statuses = nullptr)
{
    std::vector<DBPROP> p(props.size());
    for (std::size_t i = 0; i < props.size(); ++i) {
        std::memset(&p[i], 0, sizeof(DBPROP));
        p[i].dwPropertyID = props[i].Id;
        p[i].dwOptions = props[i].Required ? DBPROPOPTIONS_REQUIRED : DBPROPOPTIONS_OPTIONAL;
        p[i].colid = DB_NULLID;
        VariantFromValue(props[i].Value, &p[i].vValue);
        if (props[i].Value.VarType() == varSmallint) {
            VariantClear(&p[i].vValue);
            p[i].vValue.vt = VT_I2;
            p[i].vValue.iVal = static_cast<SHORT>(props[i].Value.AsInteger());
        }
    }
    DBPROPSET s{p.data(), static_cast<ULONG>(p.size()), set};
    HRESULT hr = target->SetProperties(1, &s);
    if (statuses) {
        statuses->clear();
        for (const DBPROP& x : p)
            statuses->push_back(x.dwStatus);
    }
    for (DBPROP& x : p)
        VariantClear(&x.vValue);
    return hr;
}

// The values of some properties of one set, in order (Empty for a failed one).
template <class T>
std::vector<Variant> GetProps(T* target, const GUID& set, std::vector<DBPROPID> ids, HRESULT* result = nullptr)
{
    DBPROPIDSET idset{ids.data(), static_cast<ULONG>(ids.size()), set};
    ULONG count = 0;
    DBPROPSET* sets = nullptr;
    HRESULT hr = target->GetProperties(1, &idset, &count, &sets);
    if (result)
        *result = hr;
    std::vector<Variant> values;
    for (ULONG s = 0; s < count; ++s) {
        for (ULONG p = 0; p < sets[s].cProperties; ++p) {
            DBPROP& prop = sets[s].rgProperties[p];
            values.push_back(prop.dwStatus == DBPROPSTATUS_OK ? VariantToValue(prop.vValue) : Variant());
            VariantClear(&prop.vValue);
        }
        CoTaskMemFree(sets[s].rgProperties);
    }
    CoTaskMemFree(sets);
    return values;
}

// Every row of a row set, each column read as text ("<null>" for null).
inline std::vector<std::vector<String>> ReadAll(IUnknown* rowsetUnknown, DBCOUNTITEM batch = 3)
{
    std::vector<std::vector<String>> out;
    ComPtr<IRowset> rowset;
    rowsetUnknown->QueryInterface(IID_IRowset, rowset.PutVoid());
    ComPtr<IColumnsInfo> info = rowset.As<IColumnsInfo>();
    ComPtr<IAccessor> accessor = rowset.As<IAccessor>();
    DBORDINAL n = 0;
    DBCOLUMNINFO* cols = nullptr;
    OLECHAR* strings = nullptr;
    EXPECT_EQ(info->GetColumnInfo(&n, &cols, &strings), S_OK);
    const DBLENGTH width = 2048;
    const DBLENGTH stride = sizeof(DBSTATUS) + sizeof(DBLENGTH) + width;
    std::vector<DBBINDING> b;
    for (DBORDINAL i = 0; i < n; ++i) {
        if (cols[i].iOrdinal == 0)
            continue;
        DBBINDING x{};
        x.iOrdinal = cols[i].iOrdinal;
        x.obStatus = b.size() * stride;
        x.obLength = x.obStatus + sizeof(DBSTATUS);
        x.obValue = x.obLength + sizeof(DBLENGTH);
        x.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
        x.cbMaxLen = width;
        x.wType = DBTYPE_WSTR;
        b.push_back(x);
    }
    CoTaskMemFree(cols);
    CoTaskMemFree(strings);
    HACCESSOR h = 0;
    EXPECT_EQ(accessor->CreateAccessor(DBACCESSOR_ROWDATA, b.size(), b.data(), 0, &h, nullptr), S_OK);
    std::vector<Byte> buf(b.size() * stride + 8);
    for (;;) {
        DBCOUNTITEM got = 0;
        HROW* rows = nullptr;
        HRESULT hr = rowset->GetNextRows(DB_NULL_HCHAPTER, 0, DBROWCOUNT(batch), &got, &rows);
        EXPECT_TRUE(hr == S_OK || hr == DB_S_ENDOFROWSET) << std::hex << hr;
        for (DBCOUNTITEM r = 0; r < got; ++r) {
            std::memset(buf.data(), 0, buf.size());
            EXPECT_EQ(rowset->GetData(rows[r], h, buf.data()), S_OK);
            std::vector<String> row;
            for (const DBBINDING& x : b) {
                DBSTATUS st;
                std::memcpy(&st, buf.data() + x.obStatus, sizeof st);
                row.push_back(st == DBSTATUS_S_ISNULL ? String(u"<null>")
                                                      : String(reinterpret_cast<const Char*>(buf.data() + x.obValue)));
            }
            out.push_back(row);
        }
        if (got)
            rowset->ReleaseRows(got, rows, nullptr, nullptr, nullptr);
        CoTaskMemFree(rows);
        if (hr != S_OK || got == 0)
            break;
    }
    accessor->ReleaseAccessor(h, nullptr);
    return out;
}

// A data source of the provider registered as Class whose connections go to
// Server, initialised, and a session of it asked for as Iid.
inline void OpenScriptedSession(const CLSID& Class, const std::shared_ptr<TScriptedServer>& Server,
                                ComPtr<IDBInitialize>& DataSource, REFIID Iid, IUnknown** Session)
{
    RegisterOleDbProvider({Class}, [Server](const TBackendTarget&) { return Server->CreateConnection(); });
    ASSERT_EQ(CoCreateInstance(Class, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize, DataSource.PutVoid()), S_OK);
    ASSERT_EQ(SetProps(DataSource.As<IDBProperties>().Get(), DBPROPSET_DBINIT,
                       {{DBPROP_INIT_PROVIDERSTRING, String(u"Driver=scripted;"), true}}),
              S_OK);
    ASSERT_EQ(DataSource->Initialize(), S_OK);
    ASSERT_EQ(DataSource.As<IDBCreateSession>()->CreateSession(nullptr, Iid, Session), S_OK);
}

// The rows of a table-valued parameter of type dbo.ItemList (Name, Qty),
// opened on Session; each quantity given adds a row named "Bolt".
inline void InsertItemListRows(IUnknown* Session, ComPtr<IRowsetChange>& Change, std::initializer_list<LONG> Quantities)
{
    DBID tt{};
    tt.eKind = DBKIND_GUID_NAME;
    tt.uGuid.guid = CLSID_ROWSET_TVP;
    OLECHAR typeName[] = u"dbo.ItemList";
    tt.uName.pwszName = typeName;
    ComPtr<IOpenRowset> open;
    ASSERT_EQ(Session->QueryInterface(IID_IOpenRowset, open.PutVoid()), S_OK);
    ASSERT_EQ(open->OpenRowset(nullptr, &tt, nullptr, IID_IRowsetChange, 0, nullptr,
                               reinterpret_cast<IUnknown**>(Change.Put())),
              S_OK);
    struct {
        DBSTATUS NameStatus;
        DBLENGTH NameLength;
        OLECHAR Name[8];
        DBSTATUS QtyStatus;
        LONG Qty;
    } row{DBSTATUS_S_OK, 8, u"Bolt", DBSTATUS_S_OK, 0};
    DBBINDING rb[2] = {};
    rb[0] = {2, offsetof(decltype(row), Name), offsetof(decltype(row), NameLength), offsetof(decltype(row), NameStatus),
             nullptr, nullptr, nullptr, DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS, 0, 0, 16, 0, DBTYPE_WSTR, 0, 0};
    rb[1] = {3, offsetof(decltype(row), Qty), 0, offsetof(decltype(row), QtyStatus), nullptr, nullptr, nullptr,
             DBPART_VALUE | DBPART_STATUS, 0, 0, 4, 0, DBTYPE_I4, 0, 0};
    HACCESSOR rh = 0;
    ASSERT_EQ(Change.As<IAccessor>()->CreateAccessor(DBACCESSOR_ROWDATA, 2, rb, sizeof row, &rh, nullptr), S_OK);
    for (LONG qty : Quantities) {
        row.Qty = qty;
        ASSERT_EQ(Change->InsertRow(DB_NULL_HCHAPTER, rh, &row, nullptr), S_OK);
    }
    Change.As<IAccessor>()->ReleaseAccessor(rh, nullptr);
}

// Names a table parameter's columns left to their defaults, as a consumer
// does for the type's identity and computed columns.
inline HRESULT SetTableDefaultColumns(IUnknown* Command, DB_UPARAMS Ordinal,
                                      std::initializer_list<unsigned short> Columns)
{
    DBPROP p{};
    p.dwPropertyID = SSPROP_PARAM_TABLE_DEFAULT_COLUMNS;
    p.dwOptions = DBPROPOPTIONS_REQUIRED;
    p.colid = DB_NULLID;
    p.vValue.vt = VT_ARRAY | VT_UI2;
    p.vValue.parray = SafeArrayCreateVector(VT_UI2, 0, static_cast<ULONG>(Columns.size()));
    std::memcpy(p.vValue.parray->pvData, Columns.begin(), Columns.size() * sizeof(unsigned short));
    DBPROPSET set{&p, 1, DBPROPSET_SQLSERVERPARAMETER};
    SSPARAMPROPS pp{Ordinal, 1, &set};
    ComPtr<ISSCommandWithParameters> with;
    HRESULT hr = Command->QueryInterface(IID_ISSCommandWithParameters, with.PutVoid());
    if (SUCCEEDED(hr))
        hr = with->SetParameterProperties(1, &pp);
    VariantClear(&p.vValue);
    return hr;
}

// The thread's error object as (native error, message) of its first record.
inline std::pair<LONG, String> TakeServerError()
{
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.Put()) != S_OK)
        return {0, u"<no error object>"};
    ComPtr<IErrorRecords> records = info.As<IErrorRecords>();
    ULONG count = 0;
    records->GetRecordCount(&count);
    if (count == 0)
        return {0, u"<no records>"};
    ComPtr<IUnknown> custom;
    records->GetCustomErrorObject(0, IID_ISQLServerErrorInfo, custom.Put());
    ComPtr<ISQLServerErrorInfo> server = custom.As<ISQLServerErrorInfo>();
    SSERRORINFO* ss = nullptr;
    OLECHAR* strings = nullptr;
    if (!server || server->GetErrorInfo(&ss, &strings) != S_OK || !ss)
        return {0, u"<no server fields>"};
    std::pair<LONG, String> r{ss->lNative, String(ss->pwszMessage)};
    CoTaskMemFree(ss);
    CoTaskMemFree(strings);
    return r;
}

}  // namespace ProviderTest
