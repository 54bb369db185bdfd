// Row sets: the rows of one result read through accessors, the column
// descriptions, the columns row set, and the row set properties.
//
// Rows are held by handle (the row's position + 1) while the consumer holds
// them. A forward-only row set keeps only the rows still held, so a long
// result streams through in constant memory; a row set asked for
// bookmarks, backward fetching or IRowsetLocate keeps a client-side copy
// of every row it has read, which the driver's forward-only cursor cannot
// give otherwise.
#include "oledb/ProviderInternal.h"

#include "rtl/StrUtils.h"

#include <cstring>
#include <deque>

namespace OleDbProvider {

namespace {

struct TRow {
    std::vector<TBackendValue> Values;
    ULONG RefCount = 0;
};

class TRowset final
    : public TComObject<IRowsetLocate, IRowsetInfo, IColumnsInfo, IColumnsRowset, IAccessor> {
public:
    TRowset(std::shared_ptr<TExecution> execution, std::vector<TBackendColumn> columns,
            std::vector<std::vector<TBackendValue>> fixedRows, const TAccessorTable* inherited,
            TRowsetOptions options)
        : FExecution(std::move(execution)), FColumns(std::move(columns)), FOptions(std::move(options))
    {
        if (inherited)
            FAccessors.CopyRowAccessorsFrom(*inherited);
        if (FExecution) {
            FExecution->RowsetOpen = true;
            FGeneration = FExecution->Generation;
        } else {
            for (auto& r : fixedRows)
                FRows.push_back(TRow{std::move(r), 0});
            FEnd = true;
            FOptions.KeepAll = true;
        }
        FBookmarks = FOptions.KeepAll && PropertyOn(DBPROP_BOOKMARKS);
    }

    ~TRowset() override
    {
        if (FExecution) {
            FExecution->RowsetOpen = false;
            if (FOptions.DrainOnClose)
                FExecution->Drain();
        }
    }

    // IRowset ---------------------------------------------------------------
    HRESULT AddRefRows(DBCOUNTITEM cRows, const HROW rghRows[], DBREFCOUNT rgRefCounts[],
                       DBROWSTATUS rgRowStatus[]) override
    {
        if (cRows && !rghRows)
            return E_INVALIDARG;
        DBCOUNTITEM bad = 0;
        for (DBCOUNTITEM i = 0; i < cRows; ++i) {
            TRow* r = RowOf(rghRows[i]);
            if (r && r->RefCount)
                ++r->RefCount;
            else
                ++bad;
            if (rgRefCounts)
                rgRefCounts[i] = r ? r->RefCount : 0;
            if (rgRowStatus)
                rgRowStatus[i] = r && r->RefCount ? DBROWSTATUS_S_OK : DBROWSTATUS_E_INVALID;
        }
        return bad == 0 ? S_OK : bad == cRows ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
    }

    HRESULT GetData(HROW hRow, HACCESSOR hAccessor, void* pData) override
    {
        TRow* row = RowOf(hRow);
        if (!row || !row->RefCount)
            return DB_E_BADROWHANDLE;
        const TAccessor* a = FAccessors.Find(hAccessor);
        if (!a)
            return DB_E_BADACCESSORHANDLE;
        if (!(a->Flags & DBACCESSOR_ROWDATA))
            return DB_E_BADACCESSORTYPE;
        if (!pData && !a->Bindings.empty())
            return E_INVALIDARG;
        std::size_t failed = 0;
        Byte* base = static_cast<Byte*>(pData);
        for (const DBBINDING& b : a->Bindings) {
            DBLENGTH length = 0;
            DBSTATUS status;
            if (b.iOrdinal == 0) {
                // The bookmark: the row's position.
                const std::uint32_t pos = static_cast<std::uint32_t>(hRow);
                TBackendColumn c;
                c.Type = TBackendType::Int32;
                status = FBookmarks ? WriteBoundValue(Int64(pos), c, b.wType, base + b.obValue, b.cbMaxLen, length)
                                    : DBSTATUS_E_BADACCESSOR;
            } else if (b.iOrdinal > FColumns.size()) {
                status = DBSTATUS_E_BADACCESSOR;
            } else {
                const TBackendValue& v = row->Values[b.iOrdinal - 1];
                if (b.dwPart & DBPART_VALUE)
                    status = WriteBoundValue(v, FColumns[b.iOrdinal - 1], b.wType, base + b.obValue, b.cbMaxLen,
                                             length);
                else
                    status = IsNullValue(v) ? DBSTATUS_S_ISNULL : DBSTATUS_S_OK;
                if (!(b.dwPart & DBPART_VALUE) && !IsNullValue(v)) {
                    // Length alone: what the value would take.
                    std::vector<Byte> scratch(std::max<std::size_t>(b.cbMaxLen, 64));
                    WriteBoundValue(v, FColumns[b.iOrdinal - 1], b.wType & ~DBTYPE_BYREF, scratch.data(), 0,
                                    length);
                }
            }
            if (b.dwPart & DBPART_LENGTH)
                std::memcpy(base + b.obLength, &length, sizeof length);
            if (b.dwPart & DBPART_STATUS)
                std::memcpy(base + b.obStatus, &status, sizeof status);
            if (status != DBSTATUS_S_OK && status != DBSTATUS_S_ISNULL && status != DBSTATUS_S_TRUNCATED)
                ++failed;
        }
        if (failed == 0)
            return S_OK;
        return failed == a->Bindings.size() ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
    }

    HRESULT GetNextRows(HCHAPTER, DBROWOFFSET lRowsOffset, DBROWCOUNT cRows, DBCOUNTITEM* pcRowsObtained,
                        HROW** prghRows) override
    {
        if (!pcRowsObtained || !prghRows)
            return E_INVALIDARG;
        *pcRowsObtained = 0;
        if (!FOptions.KeepAll && lRowsOffset < 0)
            return DB_E_CANTSCROLLBACKWARDS;
        if (!FOptions.KeepAll && cRows < 0)
            return DB_E_CANTFETCHBACKWARDS;
        if (cRows == 0)
            return S_OK;
        Int64 start = Int64(FNext) + lRowsOffset;
        if (start < 0)
            return DB_E_BADSTARTPOSITION;
        const bool backwards = cRows < 0;
        const DBCOUNTITEM want = backwards ? DBCOUNTITEM(-cRows) : DBCOUNTITEM(cRows);
        std::vector<HROW> got;
        HRESULT hr = S_OK;
        for (DBCOUNTITEM k = 0; k < want; ++k) {
            Int64 pos = backwards ? start - 1 - Int64(k) : start + Int64(k);
            if (pos < 0)
                break;
            hr = Ensure(std::size_t(pos));
            if (FAILED(hr))
                break;
            if (std::size_t(pos) >= FBase + FRows.size())
                break;
            TRow* r = &FRows[std::size_t(pos) - FBase];
            ++r->RefCount;
            got.push_back(HROW(pos + 1));
        }
        if (FAILED(hr) && got.empty())
            return hr;
        if (!got.empty()) {
            if (!*prghRows) {
                *prghRows = static_cast<HROW*>(CoTaskMemAlloc(sizeof(HROW) * got.size()));
                if (!*prghRows)
                    return E_OUTOFMEMORY;
            }
            std::memcpy(*prghRows, got.data(), sizeof(HROW) * got.size());
        }
        *pcRowsObtained = got.size();
        FNext = backwards ? std::size_t(start - Int64(got.size())) : std::size_t(start + Int64(got.size()));
        return got.size() < want ? DB_S_ENDOFROWSET : S_OK;
    }

    HRESULT ReleaseRows(DBCOUNTITEM cRows, const HROW rghRows[], DBROWOPTIONS[], DBREFCOUNT rgRefCounts[],
                        DBROWSTATUS rgRowStatus[]) override
    {
        if (cRows && !rghRows)
            return E_INVALIDARG;
        DBCOUNTITEM bad = 0;
        for (DBCOUNTITEM i = 0; i < cRows; ++i) {
            TRow* r = RowOf(rghRows[i]);
            const bool ok = r && r->RefCount;
            if (ok)
                --r->RefCount;
            else
                ++bad;
            if (rgRefCounts)
                rgRefCounts[i] = ok ? r->RefCount : 0;
            if (rgRowStatus)
                rgRowStatus[i] = ok ? DBROWSTATUS_S_OK : DBROWSTATUS_E_INVALID;
        }
        Trim();
        return bad == 0 ? S_OK : bad == cRows ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
    }

    HRESULT RestartPosition(HCHAPTER) override
    {
        if (!FOptions.KeepAll && FBase + FRows.size() > 0 && FNext > 0)
            return DB_E_CANNOTRESTART;
        FNext = 0;
        return S_OK;
    }

    // IRowsetLocate: bookmarks are 4-byte row positions.
    HRESULT Compare(HCHAPTER, DBBKMARK cb1, const BYTE* p1, DBBKMARK cb2, const BYTE* p2, DBCOMPARE* pComparison) override
    {
        if (!pComparison || !p1 || !p2)
            return E_INVALIDARG;
        Int64 a, b;
        if (!Bookmark(cb1, p1, a) || !Bookmark(cb2, p2, b))
            return DB_E_BADBOOKMARK;
        *pComparison = a < b ? DBCOMPARE_LT : a > b ? DBCOMPARE_GT : DBCOMPARE_EQ;
        return S_OK;
    }

    HRESULT GetRowsAt(HWATCHREGION, HCHAPTER, DBBKMARK cbBookmark, const BYTE* pBookmark, DBROWOFFSET lRowsOffset,
                      DBROWCOUNT cRows, DBCOUNTITEM* pcRowsObtained, HROW** prghRows) override
    {
        if (!pcRowsObtained || !prghRows || !pBookmark)
            return E_INVALIDARG;
        *pcRowsObtained = 0;
        Int64 at;
        if (!Bookmark(cbBookmark, pBookmark, at))
            return DB_E_BADBOOKMARK;
        const std::size_t keep = FNext;
        FNext = std::size_t(std::max<Int64>(at, 0));
        HRESULT hr = GetNextRows(DB_NULL_HCHAPTER, lRowsOffset, cRows, pcRowsObtained, prghRows);
        FNext = keep;  // GetRowsAt leaves the next-fetch position alone
        return hr;
    }

    HRESULT GetRowsByBookmark(HCHAPTER, DBCOUNTITEM cRows, const DBBKMARK rgcbBookmarks[], const BYTE* rgpBookmarks[],
                              HROW rghRows[], DBROWSTATUS rgRowStatus[]) override
    {
        if (cRows && (!rgcbBookmarks || !rgpBookmarks || !rghRows))
            return E_INVALIDARG;
        DBCOUNTITEM bad = 0;
        for (DBCOUNTITEM i = 0; i < cRows; ++i) {
            Int64 at;
            rghRows[i] = DB_NULL_HROW;
            bool ok = Bookmark(rgcbBookmarks[i], rgpBookmarks[i], at) && at >= 0 &&
                      SUCCEEDED(Ensure(std::size_t(at))) && std::size_t(at) < FBase + FRows.size();
            if (ok) {
                ++FRows[std::size_t(at) - FBase].RefCount;
                rghRows[i] = HROW(at + 1);
            } else {
                ++bad;
            }
            if (rgRowStatus)
                rgRowStatus[i] = ok ? DBROWSTATUS_S_OK : DBROWSTATUS_E_INVALID;
        }
        return bad == 0 ? S_OK : bad == cRows ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
    }

    HRESULT Hash(HCHAPTER, DBBKMARK cBookmarks, const DBBKMARK rgcb[], const BYTE* rgp[], DBHASHVALUE rgHash[],
                 DBROWSTATUS rgStatus[]) override
    {
        if (cBookmarks && (!rgcb || !rgp || !rgHash))
            return E_INVALIDARG;
        DBBKMARK bad = 0;
        for (DBBKMARK i = 0; i < cBookmarks; ++i) {
            Int64 at = 0;
            const bool ok = Bookmark(rgcb[i], rgp[i], at);
            rgHash[i] = ok ? DBHASHVALUE(at) : 0;
            bad += !ok;
            if (rgStatus)
                rgStatus[i] = ok ? DBROWSTATUS_S_OK : DBROWSTATUS_E_INVALID;
        }
        return bad == 0 ? S_OK : bad == cBookmarks ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
    }

    // IRowsetInfo -------------------------------------------------------------
    HRESULT GetProperties(ULONG cIdSets, const DBPROPIDSET rgIdSets[], ULONG* pcSets, DBPROPSET** prgSets) override
    {
        TPropertyBag bag(RowsetProperties());
        for (const auto& [id, v] : FOptions.Properties)
            bag.Put(DBPROPSET_ROWSET, id, v);
        bag.OnRead = [this](const GUID& set, DBPROPID id, Variant& v) {
            if (set != DBPROPSET_ROWSET)
                return false;
            for (const auto& [pid, value] : FOptions.Properties)
                if (pid == id)
                    return false;  // what the consumer asked for
            switch (id) {
            case DBPROP_IRowsetLocate:
            case DBPROP_CANFETCHBACKWARDS:
            case DBPROP_CANHOLDROWS:
                v = FOptions.KeepAll;
                return true;
            case DBPROP_BOOKMARKS:
                v = FBookmarks;
                return true;
            case DBPROP_SERVERCURSOR:
            case DBPROP_IRowsetChange:
            case DBPROP_IRowsetUpdate:
            case DBPROP_OTHERUPDATEDELETE:
            case DBPROP_OTHERINSERT:
                v = false;
                return true;
            case DBPROP_IColumnsRowset:
                v = true;
                return true;
            default:
                return false;
            }
        };
        return bag.GetProperties(cIdSets, rgIdSets, pcSets, prgSets);
    }

    HRESULT GetReferencedRowset(DBORDINAL, REFIID, IUnknown** pp) override
    {
        if (pp)
            *pp = nullptr;
        return DB_E_NOTAREFERENCECOLUMN;
    }

    HRESULT GetSpecification(REFIID riid, IUnknown** pp) override
    {
        if (!pp)
            return E_INVALIDARG;
        *pp = nullptr;
        if (!FOptions.Creator)
            return S_FALSE;
        return FOptions.Creator->QueryInterface(riid, reinterpret_cast<void**>(pp));
    }

    // IColumnsInfo ------------------------------------------------------------
    HRESULT GetColumnInfo(DBORDINAL* pcColumns, DBCOLUMNINFO** prgInfo, OLECHAR** ppStringsBuffer) override
    {
        if (!pcColumns || !prgInfo || !ppStringsBuffer)
            return E_INVALIDARG;
        const std::size_t first = FBookmarks ? 0 : 1;
        const std::size_t n = FColumns.size() + (FBookmarks ? 1 : 0);
        std::size_t chars = 0;
        for (const TBackendColumn& c : FColumns)
            chars += c.Name.size() + 1;
        auto* info = static_cast<DBCOLUMNINFO*>(CoTaskMemAlloc(sizeof(DBCOLUMNINFO) * std::max<std::size_t>(n, 1)));
        auto* strings = static_cast<OLECHAR*>(CoTaskMemAlloc(sizeof(OLECHAR) * std::max<std::size_t>(chars, 1)));
        if (!info || !strings) {
            CoTaskMemFree(info);
            CoTaskMemFree(strings);
            return E_OUTOFMEMORY;
        }
        OLECHAR* w = strings;
        for (std::size_t k = 0; k < n; ++k) {
            DBCOLUMNINFO& ci = info[k];
            std::memset(&ci, 0, sizeof ci);
            const DBORDINAL ordinal = first + k;
            ci.iOrdinal = ordinal;
            if (ordinal == 0) {
                ci.dwFlags = DBCOLUMNFLAGS_ISBOOKMARK | DBCOLUMNFLAGS_ISFIXEDLENGTH;
                ci.ulColumnSize = 4;
                ci.wType = DBTYPE_I4;
                ci.bPrecision = 10;
                ci.bScale = 0xFF;
                ci.columnid.eKind = DBKIND_GUID_PROPID;
                ci.columnid.uName.ulPropid = 2;
                continue;
            }
            const TBackendColumn& c = FColumns[ordinal - 1];
            std::memcpy(w, c.Name.data(), c.Name.size() * sizeof(OLECHAR));
            w[c.Name.size()] = 0;
            ci.pwszName = w;
            ci.columnid.eKind = DBKIND_NAME;
            ci.columnid.uName.pwszName = w;
            w += c.Name.size() + 1;
            ci.wType = DbTypeOf(c);
            ci.ulColumnSize = ColumnSizeOf(c);
            ci.dwFlags = ColumnFlagsOf(c);
            ci.bPrecision = PrecisionOf(c);
            ci.bScale = ci.wType == DBTYPE_NUMERIC ? c.Scale : ci.wType == DBTYPE_DBTIMESTAMP ? c.Scale : 0xFF;
        }
        *pcColumns = n;
        *prgInfo = info;
        *ppStringsBuffer = strings;
        return S_OK;
    }

    HRESULT MapColumnIDs(DBORDINAL cIds, const DBID rgIds[], DBORDINAL rgColumns[]) override
    {
        if (cIds && (!rgIds || !rgColumns))
            return E_INVALIDARG;
        DBORDINAL bad = 0;
        for (DBORDINAL i = 0; i < cIds; ++i) {
            rgColumns[i] = DBORDINAL(-1);
            if (rgIds[i].eKind == DBKIND_NAME && rgIds[i].uName.pwszName) {
                for (std::size_t k = 0; k < FColumns.size(); ++k)
                    if (SameText(FColumns[k].Name, rgIds[i].uName.pwszName)) {
                        rgColumns[i] = k + 1;
                        break;
                    }
            }
            bad += rgColumns[i] == DBORDINAL(-1);
        }
        return bad == 0 ? S_OK : bad == cIds ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
    }

    // IColumnsRowset ----------------------------------------------------------
    HRESULT GetAvailableColumns(DBORDINAL* pcOptColumns, DBID** prgOptColumns) override
    {
        if (!pcOptColumns || !prgOptColumns)
            return E_INVALIDARG;
        *pcOptColumns = 0;
        *prgOptColumns = nullptr;
        return S_OK;
    }

    HRESULT GetColumnsRowset(IUnknown* pUnkOuter, DBORDINAL, const DBID[], REFIID riid, ULONG, DBPROPSET[],
                             IUnknown** ppColRowset) override
    {
        if (!ppColRowset)
            return E_INVALIDARG;
        *ppColRowset = nullptr;
        if (pUnkOuter)
            return DB_E_NOAGGREGATION;
        // The mandatory columns plus the base names and the SQL Server ones.
        std::vector<TBackendColumn> cols = {
            TextColumn(u"DBCOLUMN_IDNAME"),          IntColumn(u"DBCOLUMN_GUID", TBackendType::Guid),
            IntColumn(u"DBCOLUMN_PROPID"),           TextColumn(u"DBCOLUMN_NAME"),
            IntColumn(u"DBCOLUMN_NUMBER"),           IntColumn(u"DBCOLUMN_TYPE", TBackendType::Int16),
            IntColumn(u"DBCOLUMN_TYPEINFO"),         IntColumn(u"DBCOLUMN_COLUMNSIZE"),
            IntColumn(u"DBCOLUMN_PRECISION", TBackendType::Int16), IntColumn(u"DBCOLUMN_SCALE", TBackendType::Int16),
            IntColumn(u"DBCOLUMN_FLAGS"),            TextColumn(u"DBCOLUMN_BASECATALOGNAME"),
            TextColumn(u"DBCOLUMN_BASECOLUMNNAME"),  TextColumn(u"DBCOLUMN_BASESCHEMANAME"),
            TextColumn(u"DBCOLUMN_BASETABLENAME"),   IntColumn(u"DBCOLUMN_COMPUTEMODE"),
            BoolColumn(u"DBCOLUMN_ISAUTOINCREMENT"), TextColumn(u"DBCOLUMN_XML_SCHEMACOLLECTION_CATALOGNAME"),
            TextColumn(u"DBCOLUMN_XML_SCHEMACOLLECTION_SCHEMANAME"), TextColumn(u"DBCOLUMN_XML_SCHEMACOLLECTIONNAME"),
            TextColumn(u"DBCOLUMN_UDT_CATALOGNAME"), TextColumn(u"DBCOLUMN_UDT_SCHEMANAME"),
            TextColumn(u"DBCOLUMN_UDT_NAME"),        TextColumn(u"DBCOLUMN_ASSEMBLY_TYPENAME"),
        };
        auto textOrNull = [](const String& s) { return s.empty() ? TBackendValue{} : TBackendValue{s}; };
        std::vector<std::vector<TBackendValue>> rows;
        for (std::size_t k = 0; k < FColumns.size(); ++k) {
            const TBackendColumn& c = FColumns[k];
            std::vector<TBackendValue> r(cols.size());
            r[0] = c.Name;
            r[2] = Int64(0);
            r[3] = c.Name;
            r[4] = Int64(k + 1);
            r[5] = Int64(DbTypeOf(c));
            r[7] = Int64(ColumnSizeOf(c) == ~DBLENGTH(0) ? 0x7FFFFFFF : ColumnSizeOf(c));
            r[8] = Int64(PrecisionOf(c));
            r[9] = DbTypeOf(c) == DBTYPE_NUMERIC ? TBackendValue{Int64(c.Scale)} : TBackendValue{};
            r[10] = Int64(ColumnFlagsOf(c));
            r[11] = textOrNull(c.BaseCatalog);
            r[12] = textOrNull(c.BaseColumn);
            r[13] = textOrNull(c.BaseSchema);
            r[14] = textOrNull(c.BaseTable);
            r[15] = Int64(0);
            r[16] = c.AutoIncrement;
            rows.push_back(std::move(r));
        }
        ComPtr<IUnknown> rs = CreateFixedRowset(std::move(cols), std::move(rows), {});
        return rs->QueryInterface(riid, reinterpret_cast<void**>(ppColRowset));
    }

    // IAccessor ---------------------------------------------------------------
    HRESULT AddRefAccessor(HACCESSOR h, DBREFCOUNT* p) override { return FAccessors.AddRef(h, p); }
    HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM n, const DBBINDING b[], DBLENGTH size, HACCESSOR* ph,
                           DBBINDSTATUS st[]) override
    {
        return FAccessors.Create(flags, n, b, size, ph, st, FColumns.size(), true);
    }
    HRESULT GetBindings(HACCESSOR h, DBACCESSORFLAGS* f, DBCOUNTITEM* n, DBBINDING** b) override
    {
        return FAccessors.GetBindings(h, f, n, b);
    }
    HRESULT ReleaseAccessor(HACCESSOR h, DBREFCOUNT* p) override { return FAccessors.Release(h, p); }

protected:
    void* QueryOther(REFIID riid) override
    {
        if (riid == IID_IRowset)
            return static_cast<IRowset*>(static_cast<IRowsetLocate*>(this));
        return nullptr;
    }

private:
    bool PropertyOn(DBPROPID id) const
    {
        for (const auto& [pid, v] : FOptions.Properties)
            if (pid == id)
                return v.VarType() == varBoolean && v.AsBoolean();
        return false;
    }

    static BYTE PrecisionOf(const TBackendColumn& c)
    {
        switch (DbTypeOf(c)) {
        case DBTYPE_NUMERIC:
            return c.Precision;
        case DBTYPE_I2:
            return 5;
        case DBTYPE_I4:
            return 10;
        case DBTYPE_I8:
            return 19;
        case DBTYPE_UI1:
            return 3;
        case DBTYPE_R4:
            return 7;
        case DBTYPE_R8:
            return 15;
        case DBTYPE_CY:
            return 19;
        case DBTYPE_DBTIMESTAMP:
            return 23;
        default:
            return 0xFF;
        }
    }

    bool Bookmark(DBBKMARK cb, const BYTE* p, Int64& pos)
    {
        if (!FBookmarks || !p)
            return false;
        if (cb == 1 && (*p == DBBMK_FIRST || *p == DBBMK_LAST)) {
            if (*p == DBBMK_FIRST) {
                pos = 0;
                return true;
            }
            while (!FEnd && SUCCEEDED(Ensure(FBase + FRows.size()))) {
            }
            pos = Int64(FBase + FRows.size()) - 1;
            return true;
        }
        if (cb != 4)
            return false;
        std::uint32_t b;
        std::memcpy(&b, p, 4);
        pos = Int64(b) - 1;
        return pos >= 0;
    }

    TRow* RowOf(HROW h)
    {
        if (h == DB_NULL_HROW || h - 1 < FBase || h - 1 >= FBase + FRows.size())
            return nullptr;
        return &FRows[h - 1 - FBase];
    }

    // Reads rows until position pos is held (or the result ends).
    HRESULT Ensure(std::size_t pos)
    {
        while (!FEnd && pos >= FBase + FRows.size()) {
            if (!FExecution || FExecution->Generation != FGeneration || FExecution->Done) {
                FEnd = true;
                break;
            }
            // Rows given back are reused, so a streamed result allocates
            // its row vectors once.
            TRow r;
            if (!FSpare.empty()) {
                r.Values = std::move(FSpare.back());
                FSpare.pop_back();
            }
            try {
                if (!FExecution->Statement->Fetch(r.Values)) {
                    FEnd = true;
                    break;
                }
            } catch (const EBackendError& e) {
                FEnd = true;
                return ReportBackendError(e, IID_IRowset);
            }
            FRows.push_back(std::move(r));
        }
        return S_OK;
    }

    // A forward-only row set forgets rows nobody holds behind the cursor.
    void Trim()
    {
        if (FOptions.KeepAll)
            return;
        while (!FRows.empty() && FRows.front().RefCount == 0 && FBase < FNext) {
            if (FSpare.size() < 256)
                FSpare.push_back(std::move(FRows.front().Values));
            FRows.pop_front();
            ++FBase;
        }
    }

    std::shared_ptr<TExecution> FExecution;
    ULONG FGeneration = 0;
    std::vector<TBackendColumn> FColumns;
    TRowsetOptions FOptions;
    TAccessorTable FAccessors;
    std::deque<TRow> FRows;
    std::vector<std::vector<TBackendValue>> FSpare;
    std::size_t FBase = 0;  // position of FRows.front()
    std::size_t FNext = 0;  // the next fetch position
    bool FEnd = false;
    bool FBookmarks = false;
};

}  // namespace

ComPtr<IUnknown> CreateRowset(std::shared_ptr<TExecution> execution, const TAccessorTable* inherited,
                              TRowsetOptions options)
{
    std::vector<TBackendColumn> columns = execution->Statement->GetColumns();
    return MakeComObject<TRowset>(std::move(execution), std::move(columns), std::vector<std::vector<TBackendValue>>{},
                                  inherited, std::move(options));
}

ComPtr<IUnknown> CreateFixedRowset(std::vector<TBackendColumn> columns, std::vector<std::vector<TBackendValue>> rows,
                                   TRowsetOptions options)
{
    return MakeComObject<TRowset>(nullptr, std::move(columns), std::move(rows), nullptr, std::move(options));
}

}  // namespace OleDbProvider
