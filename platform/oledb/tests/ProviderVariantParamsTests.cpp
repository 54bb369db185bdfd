// Parameters bound as VARIANT on the private PostgreSQL server: each kind
// of VARIANT under each declared server type (and under sql_variant or no
// declaration at all) is stored as the value it holds, read back here.
#include "PgTestServer.h"
#include "ProviderTestSupport.h"

#include "rtl/DateUtils.h"
#include "rtl/Utf.h"

using namespace ProviderTest;

namespace {

struct TVariantParamConn {
    ComPtr<IDBInitialize> DataSource;
    ComPtr<IDBCreateCommand> Session;
};

TVariantParamConn VariantParamOpen(TPgCluster* cluster, const String& catalog)
{
    RegisterOleDbProvider();
    TVariantParamConn c;
    EXPECT_EQ(CoCreateInstance(CLSID_SQLNCLI11, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize,
                               c.DataSource.PutVoid()),
              S_OK);
    EXPECT_EQ(SetProps(c.DataSource.As<IDBProperties>().Get(), DBPROPSET_DBINIT,
                       {{DBPROP_INIT_PROVIDERSTRING, cluster->GetOdbcConnectionString(), true},
                        {DBPROP_INIT_CATALOG, catalog},
                        {DBPROP_AUTH_USERID, String(u"sa")},
                        {DBPROP_INIT_PROMPT, Variant(short(DBPROMPT_NOPROMPT))}}),
              S_OK);
    EXPECT_EQ(c.DataSource->Initialize(), S_OK);
    EXPECT_EQ(c.DataSource.As<IDBCreateSession>()->CreateSession(nullptr, IID_IDBCreateCommand,
                                                                  reinterpret_cast<IUnknown**>(c.Session.Put())),
              S_OK);
    return c;
}

ComPtr<ICommandText> VariantParamCommand(const TVariantParamConn& c, const String& sql)
{
    ComPtr<ICommandText> cmd;
    EXPECT_EQ(c.Session->CreateCommand(nullptr, IID_ICommandText, reinterpret_cast<IUnknown**>(cmd.Put())), S_OK);
    EXPECT_EQ(cmd->SetCommandText(DBGUID_DEFAULT, sql.c_str()), S_OK);
    return cmd;
}

// Runs sql with one input parameter: declared as typeName (none when
// empty), its value the VARIANT given.
HRESULT ExecWithVariant(const TVariantParamConn& c, const String& sql, const String& typeName, const VARIANT& value)
{
    ComPtr<ICommandText> cmd = VariantParamCommand(c, sql);
    if (!typeName.empty()) {
        DB_UPARAMS ordinal = 1;
        String name = typeName;
        DBPARAMBINDINFO info{name.data(), nullptr, 0, DBPARAMFLAGS_ISINPUT, 0, 0};
        EXPECT_EQ(cmd.As<ICommandWithParameters>()->SetParameterInfo(1, &ordinal, &info), S_OK);
    }
    struct {
        DBSTATUS Status;
        DBLENGTH Length;
        VARIANT Value;
    } data{DBSTATUS_S_OK, sizeof(VARIANT), value};
    DBBINDING b{};
    b.iOrdinal = 1;
    b.obStatus = offsetof(decltype(data), Status);
    b.obLength = offsetof(decltype(data), Length);
    b.obValue = offsetof(decltype(data), Value);
    b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
    b.eParamIO = DBPARAMIO_INPUT;
    b.cbMaxLen = sizeof(VARIANT);
    b.wType = DBTYPE_VARIANT;
    HACCESSOR h = 0;
    EXPECT_EQ(cmd.As<IAccessor>()->CreateAccessor(DBACCESSOR_PARAMETERDATA, 1, &b, sizeof data, &h, nullptr), S_OK);
    DBPARAMS params{&data, 1, h};
    DBROWCOUNT affected = 0;
    const HRESULT hr = cmd->Execute(nullptr, IID_NULL, &params, &affected, nullptr);
    cmd.As<IAccessor>()->ReleaseAccessor(h, nullptr);
    return hr;
}

template <class TFill>
VARIANT MakeVariant(VARTYPE vt, TFill fill)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    fill(v);
    return v;
}

VARIANT VInt(LONG x) { return MakeVariant(VT_I4, [&](VARIANT& v) { v.lVal = x; }); }
VARIANT VDouble(double x) { return MakeVariant(VT_R8, [&](VARIANT& v) { v.dblVal = x; }); }
VARIANT VCurrency(Int64 scaled) { return MakeVariant(VT_CY, [&](VARIANT& v) { v.cyVal.int64 = scaled; }); }
VARIANT VDate(TDateTime x) { return MakeVariant(VT_DATE, [&](VARIANT& v) { v.date = x; }); }
VARIANT VBool(bool x) { return MakeVariant(VT_BOOL, [&](VARIANT& v) { v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; }); }
// Borrows the text: the caller keeps and frees it.
VARIANT VText(BSTR b) { return MakeVariant(VT_BSTR, [&](VARIANT& v) { v.bstrVal = b; }); }

}  // namespace

TEST(ProviderVariantParams, EveryKindUnderEveryDeclaredType)
{
    KVX_REQUIRE_PG(cluster);
    TVariantParamConn c = VariantParamOpen(cluster, u"varparams");
    ASSERT_EQ(VariantParamCommand(c, u"CREATE SCHEMA IF NOT EXISTS varparams; DROP TABLE IF EXISTS vp;"
                                     u"CREATE TABLE vp (n int, i int, s varchar(40), f float8, d timestamp, "
                                     u"m numeric(19,4), v text)")
                  ->Execute(nullptr, IID_NULL, nullptr, nullptr, nullptr),
              S_OK);

    const TDateTime when = EncodeDateTime(2026, 12, 13, 8, 30, 15, 0);
    struct TCase {
        const char16_t* Column;
        const char16_t* Declared;  // empty: no declaration
        VARIANT Value;
        const char16_t* Stored;
    };
    // Each VARIANT in its own type; the test only reads them.
    BSTR fortyTwo = SysAllocString(u"42");
    BSTR quarter = SysAllocString(u"2.25");
    BSTR dateText = SysAllocString(u"2026-12-13 08:30:15");
    const TCase cases[] = {
        {u"i", u"int", VInt(42), u"42"},
        {u"i", u"int", VText(fortyTwo), u"42"},
        {u"i", u"int", VDouble(3.5), u"3"},
        {u"i", u"int", VCurrency(70000), u"7"},
        {u"s", u"nvarchar(40)", VInt(42), u"42"},
        {u"s", u"nvarchar(40)", VDouble(3.5), u"3.5"},
        {u"s", u"nvarchar(40)", VCurrency(35000), u"3.5000"},
        {u"s", u"nvarchar(40)", VBool(true), u"1"},
        {u"f", u"float", VText(quarter), u"2.25"},
        {u"f", u"float", VCurrency(22500), u"2.25"},
        {u"f", u"float", VInt(-7), u"-7"},
        {u"d", u"datetime", VDate(when), u"2026-12-13 08:30:15"},
        {u"d", u"datetime", VText(dateText), u"2026-12-13 08:30:15"},
        {u"m", u"money", VCurrency(123456), u"12.3456"},
        {u"m", u"money", VDouble(3.5), u"3.5000"},
        {u"m", u"money", VText(quarter), u"2.2500"},
        {u"m", u"money", VInt(9), u"9.0000"},
        // sql_variant and no declaration: the value's own type.
        {u"v", u"sql_variant", VInt(42), u"42"},
        {u"v", u"sql_variant", VDouble(3.5), u"3.5"},
        {u"v", u"sql_variant", VCurrency(35000), u"3.5000"},
        {u"v", u"sql_variant", VText(fortyTwo), u"42"},
        {u"v", u"sql_variant", VDate(when), u"2026-12-13 08:30:15"},
        {u"d", u"", VDate(when), u"2026-12-13 08:30:15"},
        {u"m", u"", VCurrency(123456), u"12.3456"},
        {u"m", u"", VDouble(0.125), u"0.1250"},
        {u"i", u"", VInt(-42), u"-42"},
        {u"s", u"", VText(fortyTwo), u"42"},
    };
    int n = 0;
    for (const TCase& t : cases) {
        ++n;
        const String sql = String(u"INSERT INTO vp (n, ") + t.Column + u") VALUES (" + IntToStr(n) + u", ?)";
        EXPECT_EQ(ExecWithVariant(c, sql, t.Declared, t.Value), S_OK) << n;
        ComPtr<IUnknown> rs;
        ASSERT_EQ(VariantParamCommand(c, String(u"SELECT CAST(") + t.Column + u" AS varchar(60)) FROM vp WHERE n = " +
                                              IntToStr(n))
                      ->Execute(nullptr, IID_IRowset, nullptr, nullptr, rs.Put()),
                  S_OK);
        const auto rows = ReadAll(rs.Get());
        ASSERT_EQ(rows.size(), 1u) << n;
        EXPECT_EQ(StringToUTF8(rows[0][0]), StringToUTF8(t.Stored))
            << "case " << n << ": " << StringToUTF8(t.Column) << " as " << StringToUTF8(t.Declared);
    }
    SysFreeString(fortyTwo);
    SysFreeString(quarter);
    SysFreeString(dateText);

    // A value the declared type cannot hold is refused, not stored as
    // something else.
    BSTR word = SysAllocString(u"forty-two");
    EXPECT_NE(ExecWithVariant(c, u"INSERT INTO vp (n, i) VALUES (999, ?)", u"int", VText(word)), S_OK);
    SysFreeString(word);
}
