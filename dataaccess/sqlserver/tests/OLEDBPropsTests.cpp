// Property sets: what reaches the provider, how failed properties are
// reported, that sets of any size are handed over whole, and reading values
// back in request order.
#include "OLEDBTestSupport.h"

#include "rtl/Guid.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

// A data source that refuses some property ids and answers others.
class TFakeDataSource : public TComObject<IDBProperties> {
public:
    std::set<DBPROPID> Unsupported;
    std::map<DBPROPID, Variant> Values;
    std::vector<DBPROP> Seen;
    GUID SeenSet{};

    HRESULT GetProperties(ULONG cSets, const DBPROPIDSET rgSets[], ULONG* pcSets, DBPROPSET** prgSets) override
    {
        if (cSets != 1)
            return E_INVALIDARG;
        auto* set = static_cast<DBPROPSET*>(CoTaskMemAlloc(sizeof(DBPROPSET)));
        const ULONG n = rgSets[0].cPropertyIDs;
        set->guidPropertySet = rgSets[0].guidPropertySet;
        set->cProperties = n;
        set->rgProperties = static_cast<DBPROP*>(CoTaskMemAlloc(sizeof(DBPROP) * (n ? n : 1)));
        bool missing = false;
        // Answered in reverse order: the caller must match by id.
        for (ULONG i = 0; i < n; ++i) {
            DBPROP& p = set->rgProperties[i];
            p = DBPROP{};
            p.dwPropertyID = rgSets[0].rgPropertyIDs[n - 1 - i];
            VariantInit(&p.vValue);
            auto it = Values.find(p.dwPropertyID);
            if (it == Values.end()) {
                p.dwStatus = DBPROPSTATUS_NOTSUPPORTED;
                missing = true;
            } else {
                VariantFromValue(it->second, &p.vValue);
            }
        }
        *pcSets = 1;
        *prgSets = set;
        return missing ? DB_S_ERRORSOCCURRED : S_OK;
    }
    HRESULT GetPropertyInfo(ULONG, const DBPROPIDSET[], ULONG*, DBPROPINFOSET**, OLECHAR**) override
    {
        return E_NOTIMPL;
    }
    HRESULT SetProperties(ULONG cSets, DBPROPSET rgSets[]) override
    {
        if (cSets != 1)
            return E_INVALIDARG;
        bool requiredFailed = false, optionalFailed = false;
        SeenSet = rgSets[0].guidPropertySet;
        for (ULONG i = 0; i < rgSets[0].cProperties; ++i) {
            DBPROP& p = rgSets[0].rgProperties[i];
            if (Unsupported.count(p.dwPropertyID)) {
                p.dwStatus = DBPROPSTATUS_NOTSUPPORTED;
                (p.dwOptions == DBPROPOPTIONS_REQUIRED ? requiredFailed : optionalFailed) = true;
            }
            DBPROP copy = p;
            VariantInit(&copy.vValue);
            VariantCopy(&copy.vValue, &p.vValue);
            Seen.push_back(copy);
        }
        if (requiredFailed)
            return DB_E_ERRORSOCCURRED;
        return optionalFailed ? DB_S_ERRORSOCCURRED : S_OK;
    }

protected:
    ~TFakeDataSource() override
    {
        for (DBPROP& p : Seen)
            VariantClear(&p.vValue);
    }
};

// A command that records the parameter properties it is given.
class TFakeCommand : public TComObject<ISSCommandWithParameters> {
public:
    struct Entry {
        DBORDINAL Ordinal;
        GUID Set;
        DBPROPID Id;
        String Value;
    };
    std::vector<Entry> Seen;

    HRESULT GetParameterInfo(DB_UPARAMS*, DBPARAMINFO**, OLECHAR**) override { return E_NOTIMPL; }
    HRESULT MapParameterNames(DB_UPARAMS, const OLECHAR*[], DB_LPARAMS[]) override { return E_NOTIMPL; }
    HRESULT SetParameterInfo(DB_UPARAMS, const DB_UPARAMS[], const DBPARAMBINDINFO[]) override { return E_NOTIMPL; }
    HRESULT GetParameterProperties(DB_UPARAMS*, SSPARAMPROPS**) override { return E_NOTIMPL; }
    HRESULT SetParameterProperties(DB_UPARAMS cParams, SSPARAMPROPS rg[]) override
    {
        for (DB_UPARAMS i = 0; i < cParams; ++i) {
            if (rg[i].cPropertySets != 1 || rg[i].rgPropertySets[0].cProperties != 1)
                return E_INVALIDARG;
            const DBPROPSET& s = rg[i].rgPropertySets[0];
            Seen.push_back({rg[i].iOrdinal, s.guidPropertySet, s.rgProperties[0].dwPropertyID,
                            VariantToValue(s.rgProperties[0].vValue).AsString()});
        }
        return S_OK;
    }
};

} // namespace

TEST(OLEDBPropertiesSet, TypedPropertiesReachTheProvider)
{
    TTestOLEDBConnection conn;
    auto ds = MakeComObject<TFakeDataSource, IDBProperties>();
    auto* fake = static_cast<TFakeDataSource*>(ds.Get());
    // An object of its own: the source keeps copies of what it is given.
    auto other = MakeComObject<TFakeCommand, IUnknown>();
    {
        TOLEDBPropertiesSet set(&conn, DBPROPSET_DBINIT);
        set.AddPropSmallInt(DBPROP_INIT_PROMPT, DBPROMPT_NOPROMPT);
        set.AddPropInt(DBPROP_INIT_TIMEOUT, 15);
        set.AddPropUInt(DBPROP_INIT_LCID, 1033);
        set.AddPropBool(DBPROP_AUTH_PERSIST_SENSITIVE_AUTHINFO, false, false);
        set.AddPropStr(DBPROP_INIT_DATASOURCE, u"srv");
        set.AddPropIntf(DBPROP_INIT_HWND, other.Get(), false);
        set.SetProperties(ds.Get());
    }
    EXPECT_EQ(fake->SeenSet, DBPROPSET_DBINIT);
    ASSERT_EQ(fake->Seen.size(), 6u);
    struct Expect {
        DBPROPID Id;
        VARTYPE Vt;
        DBPROPOPTIONS Options;
    };
    const Expect expect[] = {
        {DBPROP_INIT_PROMPT, VT_I2, DBPROPOPTIONS_OPTIONAL},
        {DBPROP_INIT_TIMEOUT, VT_I4, DBPROPOPTIONS_REQUIRED},
        {DBPROP_INIT_LCID, VT_UI4, DBPROPOPTIONS_REQUIRED},
        {DBPROP_AUTH_PERSIST_SENSITIVE_AUTHINFO, VT_BOOL, DBPROPOPTIONS_OPTIONAL},
        {DBPROP_INIT_DATASOURCE, VT_BSTR, DBPROPOPTIONS_REQUIRED},
        {DBPROP_INIT_HWND, VT_UNKNOWN, DBPROPOPTIONS_OPTIONAL},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(fake->Seen[i].dwPropertyID, expect[i].Id);
        EXPECT_EQ(fake->Seen[i].vValue.vt, expect[i].Vt);
        EXPECT_EQ(fake->Seen[i].dwOptions, expect[i].Options);
    }
    EXPECT_EQ(fake->Seen[0].vValue.iVal, DBPROMPT_NOPROMPT);
    EXPECT_EQ(fake->Seen[3].vValue.boolVal, VARIANT_FALSE);
    EXPECT_EQ(BStrToString(fake->Seen[4].vValue.bstrVal), u"srv");
    EXPECT_EQ(fake->Seen[5].vValue.punkVal, other.Get());
}

TEST(OLEDBPropertiesSet, FailedRequiredPropertiesAreListed)
{
    TTestOLEDBConnection conn;
    auto ds = MakeComObject<TFakeDataSource, IDBProperties>();
    auto* fake = static_cast<TFakeDataSource*>(ds.Get());
    fake->Unsupported = {DBPROP_INIT_LCID, SSPROP_INIT_ENCRYPT};

    // Only an optional property failing is silent.
    TOLEDBPropertiesSet optional(&conn, DBPROPSET_SQLSERVERDBINIT);
    optional.AddPropBool(SSPROP_INIT_ENCRYPT, true, false);
    EXPECT_NO_THROW(optional.SetProperties(ds.Get()));

    TOLEDBPropertiesSet set(&conn, DBPROPSET_DBINIT);
    set.AddPropInt(DBPROP_INIT_TIMEOUT, 15);
    set.AddPropUInt(DBPROP_INIT_LCID, 1033);
    set.AddPropStr(DBPROP_INIT_CATALOG, u"db");
    set.AddPropSmallInt(SSPROP_INIT_ENCRYPT, 1);
    SetErrorInfo(0, nullptr);
    try {
        set.SetProperties(ds.Get());
        FAIL() << "no error";
    } catch (const EOLEDBError& e) {
        EXPECT_EQ(e.GetMessage(), u"OLE DB error occurred. Code 80040E21h\n" + GUIDToString(DBPROPSET_DBINIT) +
                                      u"\r\n[1] := $1. PropId := 186\r\n[3] := $1. PropId := 13");
    }
}

TEST(OLEDBPropertiesSet, SetsOfAnySizeAreHandedOverWhole)
{
    // A dynamic cursor alone sets twenty row-set properties; more must not
    // overrun anything.
    TTestOLEDBConnection conn;
    auto ds = MakeComObject<TFakeDataSource, IDBProperties>();
    auto* fake = static_cast<TFakeDataSource*>(ds.Get());
    TOLEDBPropertiesSet set(&conn, DBPROPSET_ROWSET);
    for (DBPROPID id = 1; id <= 45; ++id)
        set.AddPropStr(id, u"value " + IntToStr(id), false);
    EXPECT_EQ(set.GetPropCount(), 45u);
    set.SetProperties(ds.Get());
    ASSERT_EQ(fake->Seen.size(), 45u);
    EXPECT_EQ(BStrToString(fake->Seen[44].vValue.bstrVal), u"value 45");

    // Seven table-valued parameters and more each get their own entry.
    auto cmd = MakeComObject<TFakeCommand, ISSCommandWithParameters>();
    auto* fakeCmd = static_cast<TFakeCommand*>(cmd.Get());
    TOLEDBParamPropertiesSet params(&conn, DBPROPSET_SQLSERVERPARAMETER);
    for (DBORDINAL i = 1; i <= 25; ++i)
        params.AddProp(SSPROP_PARAM_TYPE_TYPENAME, Variant(u"tt" + IntToStr(static_cast<Int64>(i))), i);
    EXPECT_EQ(params.GetPropCount(), 25u);
    EXPECT_EQ(params.SetParameterProperties(cmd.Get()), S_OK);
    ASSERT_EQ(fakeCmd->Seen.size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) {
        EXPECT_EQ(fakeCmd->Seen[i].Ordinal, i + 1);
        EXPECT_EQ(fakeCmd->Seen[i].Set, DBPROPSET_SQLSERVERPARAMETER);
        EXPECT_EQ(fakeCmd->Seen[i].Id, SSPROP_PARAM_TYPE_TYPENAME);
        EXPECT_EQ(fakeCmd->Seen[i].Value, u"tt" + IntToStr(static_cast<Int64>(i + 1)));
    }
    EXPECT_EQ(params.GetDBProp(24)->dwOptions, DBPROPOPTIONS_REQUIRED);
}

TEST(OLEDBPropertiesGet, ValuesComeInRequestOrder)
{
    TTestOLEDBConnection conn;
    auto ds = MakeComObject<TFakeDataSource, IDBProperties>();
    auto* fake = static_cast<TFakeDataSource*>(ds.Get());
    fake->Values[DBPROP_DBMSNAME] = Variant(u"Microsoft SQL Server");
    fake->Values[DBPROP_DBMSVER] = Variant(u"15.00.2000");

    TOLEDBPropertiesGet get(&conn, DBPROPSET_DATASOURCEINFO);
    get.AddPropId(DBPROP_DBMSNAME);
    get.AddPropId(DBPROP_DBMSVER);
    get.AddPropId(DBPROP_PROVIDERVER);  // unknown to this source: DB_S_ERRORSOCCURRED passes
    std::vector<Variant> values;
    get.GetProperties(ds.Get(), values);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].AsString(), u"Microsoft SQL Server");
    EXPECT_EQ(values[1].AsString(), u"15.00.2000");
    EXPECT_TRUE(values[2].IsEmpty());
}

TEST(OLEDBPropertiesSet, ColumnIdentifierAccessor)
{
    DBID id = DB_NULLID;
    TDBIDAccessor acc(&id);
    OLECHAR name[] = u"col";
    acc.SeteKind(DBKIND_NAME);
    acc.SetpwszName(name);
    EXPECT_EQ(id.eKind, DBKIND_NAME);
    EXPECT_EQ(acc.GetpwszName(), name);
}
