// The columns of a table-valued parameter the command leaves to the
// server's defaults: the read-only columns of the parameter's row set, sent
// as SSPROP_PARAM_TABLE_DEFAULT_COLUMNS, an array of 16-bit ordinals.
#include "OLEDBTestSupport.h"

#include "sqlserver/OLEDBAccess.h"

#include <gtest/gtest.h>

namespace OLEDBTableDefaultsTest {

// A row set's column description: flags per column, a bookmark first.
class TTableDefaultsColumns : public TComObject<IColumnsInfo> {
public:
    std::vector<DBCOLUMNFLAGS> Flags;

    HRESULT GetColumnInfo(DBORDINAL* pcColumns, DBCOLUMNINFO** prgInfo, OLECHAR** ppStrings) override
    {
        const std::size_t n = Flags.size() + 1;
        auto* info = static_cast<DBCOLUMNINFO*>(CoTaskMemAlloc(sizeof(DBCOLUMNINFO) * n));
        std::memset(info, 0, sizeof(DBCOLUMNINFO) * n);
        info[0].dwFlags = DBCOLUMNFLAGS_ISBOOKMARK;  // ordinal 0, never writable
        for (std::size_t i = 1; i < n; ++i) {
            info[i].iOrdinal = i;
            info[i].dwFlags = Flags[i - 1];
        }
        *pcColumns = n;
        *prgInfo = info;
        *ppStrings = nullptr;
        return S_OK;
    }
    HRESULT MapColumnIDs(DBORDINAL, const DBID[], DBORDINAL[]) override { return E_NOTIMPL; }
};

// A command that keeps the default-columns property it is given.
class TTableDefaultsCommand : public TComObject<ISSCommandWithParameters> {
public:
    std::vector<unsigned short> Columns;
    DBORDINAL Ordinal = 0;
    VARTYPE Type = VT_EMPTY;

    HRESULT GetParameterInfo(DB_UPARAMS*, DBPARAMINFO**, OLECHAR**) override { return E_NOTIMPL; }
    HRESULT MapParameterNames(DB_UPARAMS, const OLECHAR*[], DB_LPARAMS[]) override { return E_NOTIMPL; }
    HRESULT SetParameterInfo(DB_UPARAMS, const DB_UPARAMS[], const DBPARAMBINDINFO[]) override { return E_NOTIMPL; }
    HRESULT GetParameterProperties(DB_UPARAMS*, SSPARAMPROPS**) override { return E_NOTIMPL; }
    HRESULT SetParameterProperties(DB_UPARAMS cParams, SSPARAMPROPS rg[]) override
    {
        for (DB_UPARAMS i = 0; i < cParams; ++i)
            for (ULONG s = 0; s < rg[i].cPropertySets; ++s)
                for (ULONG k = 0; k < rg[i].rgPropertySets[s].cProperties; ++k) {
                    const DBPROP& p = rg[i].rgPropertySets[s].rgProperties[k];
                    if (p.dwPropertyID != SSPROP_PARAM_TABLE_DEFAULT_COLUMNS)
                        continue;
                    Ordinal = rg[i].iOrdinal;
                    Type = p.vValue.vt;
                    if (p.vValue.vt == (VT_ARRAY | VT_UI2)) {
                        const auto* items = static_cast<const unsigned short*>(p.vValue.parray->pvData);
                        Columns.assign(items, items + p.vValue.parray->rgsabound[0].cElements);
                    }
                }
        return S_OK;
    }
};

// Identity and computed columns (neither writable nor of unknown
// writability) are the defaults; the bookmark is no column of the table.
TEST(OLEDBTableDefaults, ReadOnlyColumnsOfATableParameterGoAsDefaults)
{
    auto rowset = MakeComObject<TTableDefaultsColumns, IUnknown>();
    static_cast<TTableDefaultsColumns*>(rowset.Get())->Flags = {
        DBCOLUMNFLAGS_ISFIXEDLENGTH, DBCOLUMNFLAGS_WRITEUNKNOWN, DBCOLUMNFLAGS_ISNULLABLE, DBCOLUMNFLAGS_WRITE};
    const std::vector<Word> defaults = OLEDBTableDefaultColumns(rowset.Get());
    EXPECT_EQ(defaults, (std::vector<Word>{1, 3}));

    TTestOLEDBConnection conn;
    auto cmd = MakeComObject<TTableDefaultsCommand, ISSCommandWithParameters>();
    TOLEDBParamPropertiesSet props(&conn, DBPROPSET_SQLSERVERPARAMETER);
    props.AddProp(SSPROP_PARAM_TABLE_DEFAULT_COLUMNS, defaults, 2);
    ASSERT_EQ(props.SetParameterProperties(cmd.Get()), S_OK);
    const auto* seen = static_cast<TTableDefaultsCommand*>(cmd.Get());
    EXPECT_EQ(seen->Type, VT_ARRAY | VT_UI2);
    EXPECT_EQ(seen->Ordinal, 2u);
    EXPECT_EQ(seen->Columns, (std::vector<unsigned short>{1, 3}));
}

}  // namespace OLEDBTableDefaultsTest
