// Row sets: the rows of one result read through accessors, the column
// descriptions, the columns row set, and the row set properties.
//
// Rows are held by handle (the row's position + 1) while the consumer holds
// them. A forward-only row set keeps only the rows still held, so a long
// result streams through in constant memory; a row set asked for
// bookmarks, backward fetching, IRowsetLocate, a server cursor or changes
// keeps a client-side copy of every row it has read, which the driver's
// forward-only cursor cannot give otherwise. Changes to that copy
// (IRowsetChange, IRowsetUpdate) are held per row with the values they
// replaced and written by TRowWriter (ProviderRowsetWrite.cpp); rows
// deleted from the table are passed over by later fetches.
#include "oledb/ProviderInternal.h"

#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <deque>

namespace OleDbProvider {

namespace {

// The column id's GUID of a hidden key column in the columns row set.
constexpr const char16_t* HiddenKeyColumnGuid = u"{5d3c9a1e-72b4-4f18-a6e0-0c4b9e2d7f31}";

BYTE PrecisionOf(const TBackendColumn& c)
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

struct TRow {
    std::vector<TBackendValue> Values;
    ULONG RefCount = 0;
    // A change not yet written (IRowsetUpdate), and what it replaced.
    DBPENDINGSTATUS Pending = DBPENDINGSTATUS_UNCHANGED;
    std::vector<TBackendValue> Original;
    std::vector<bool> Touched;  // columns the pending change gave
    bool Gone = false;          // deleted from the table, or an insert undone
};

class TRowset final : public TComObject<IRowsetLocate, IRowsetInfo, IColumnsInfo, IColumnsRowset, IAccessor,
                                        IRowsetUpdate, ITableValueSource> {
public:
    TRowset(std::shared_ptr<TExecution> execution, std::shared_ptr<const std::vector<TBackendColumn>> columns,
            std::vector<std::vector<TBackendValue>> fixedRows, const TAccessorTable* inherited,
            TRowsetOptions options)
        : FExecution(std::move(execution)), FDescription(std::move(columns)), FColumns(*FDescription),
          FOptions(std::move(options))
    {
        if (inherited)
            FAccessors.CopyRowAccessorsFrom(*inherited);
        if (FExecution) {
            FExecution->RowsetOpen = true;
            FGeneration = FExecution->Generation;
        } else {
            for (auto& r : fixedRows) {
                TRow row;
                row.Values = std::move(r);
                FRows.push_back(std::move(row));
            }
            FEnd = true;
            FOptions.KeepAll = true;
        }
        FBookmarks = FOptions.KeepAll && PropertyOn(DBPROP_BOOKMARKS);
        // Changes need the whole result at hand (and the connection free for
        // the statements that write them).
        FUpdatable = FOptions.Updatable && FOptions.KeepAll;
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv && ((!FUpdatable && (riid == IID_IRowsetChange || riid == IID_IRowsetUpdate)) ||
                    (FUpdatable && !FOptions.Deferred && riid == IID_IRowsetUpdate) ||
                    (!FOptions.LocalOnly && riid == ITableValueSource::Iid))) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return TComObject::QueryInterface(riid, ppv);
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
        if (row->Gone || row->Pending == DBPENDINGSTATUS_DELETED)
            return DB_E_DELETEDROW;
        return WriteRow(hRow, row->Values, hAccessor, pData);
    }

    // One row's values into the consumer's buffer through an accessor.
    HRESULT WriteRow(HROW hRow, const std::vector<TBackendValue>& values, HACCESSOR hAccessor, void* pData)
    {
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
                const TBackendValue& v = values[b.iOrdinal - 1];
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
        // Deleted rows are passed over (they are gone from the table).
        Int64 pos = backwards ? start - 1 : start;
        while (got.size() < want && pos >= 0) {
            hr = Ensure(std::size_t(pos));
            if (FAILED(hr))
                break;
            if (std::size_t(pos) >= FBase + FRows.size())
                break;
            TRow* r = &FRows[std::size_t(pos) - FBase];
            if (!r->Gone && r->Pending != DBPENDINGSTATUS_DELETED) {
                ++r->RefCount;
                got.push_back(HROW(pos + 1));
            }
            pos += backwards ? -1 : 1;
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
        FNext = std::size_t(backwards ? pos + 1 : pos);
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
        // The rows start at the target row itself in either direction
        // (GetNextRows' backward fetch starts before its position).
        const Int64 target = std::max<Int64>(at, 0) + lRowsOffset;
        if (target < 0)
            return cRows == 0 ? S_OK : DB_S_ENDOFROWSET;
        const std::size_t keep = FNext;
        FNext = std::size_t(cRows < 0 ? target + 1 : target);
        HRESULT hr = GetNextRows(DB_NULL_HCHAPTER, 0, cRows, pcRowsObtained, prghRows);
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
            const bool deleted = ok && FRows[std::size_t(at) - FBase].Gone;
            ok = ok && !deleted;
            if (ok) {
                ++FRows[std::size_t(at) - FBase].RefCount;
                rghRows[i] = HROW(at + 1);
            } else {
                ++bad;
            }
            if (rgRowStatus)
                rgRowStatus[i] = ok ? DBROWSTATUS_S_OK : deleted ? DBROWSTATUS_E_DELETED : DBROWSTATUS_E_INVALID;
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
            case DBPROP_IRowsetChange:
                v = FUpdatable;
                return true;
            case DBPROP_IRowsetUpdate:
                v = FUpdatable && FOptions.Deferred;
                return true;
            case DBPROP_SERVERCURSOR:
            case DBPROP_OTHERUPDATEDELETE:
            case DBPROP_OTHERINSERT:
                v = false;
                return true;
            case DBPROP_IColumnsRowset:
                v = true;
                return true;
            case DBPROP_HIDDENCOLUMNS:
                v = Integer(FOptions.HiddenColumns);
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
        return ColumnInfoOf(FColumns, FBookmarks, pcColumns, prgInfo, ppStringsBuffer, FOptions.HiddenColumns);
    }

    HRESULT MapColumnIDs(DBORDINAL cIds, const DBID rgIds[], DBORDINAL rgColumns[]) override
    {
        return MapColumnIDsOf(FColumns, cIds, rgIds, rgColumns);
    }

    // IColumnsRowset ----------------------------------------------------------
    HRESULT GetAvailableColumns(DBORDINAL* pcOptColumns, DBID** prgOptColumns) override
    {
        return NoOptionalColumns(pcOptColumns, prgOptColumns);
    }

    HRESULT GetColumnsRowset(IUnknown* pUnkOuter, DBORDINAL, const DBID[], REFIID riid, ULONG, DBPROPSET[],
                             IUnknown** ppColRowset) override
    {
        return ColumnsRowsetOf(FColumns, FBookmarks, FOptions.HiddenColumns, pUnkOuter, riid, ppColRowset);
    }

    // IRowsetChange ------------------------------------------------------------
    HRESULT SetData(HROW hRow, HACCESSOR hAccessor, void* pData) override
    {
        if (!FUpdatable)
            return DB_E_NOTSUPPORTED;
        TRow* row = RowOf(hRow);
        if (!row || !row->RefCount)
            return DB_E_BADROWHANDLE;
        if (row->Gone || row->Pending == DBPENDINGSTATUS_DELETED)
            return DB_E_DELETEDROW;
        std::vector<TBackendValue> values = row->Values;
        std::vector<bool> given(FColumns.size(), false);
        HRESULT hr = ReadRow(hAccessor, pData, false, values, given);
        if (FAILED(hr))
            return hr;
        const bool wasUnchanged = row->Pending == DBPENDINGSTATUS_UNCHANGED;
        if (wasUnchanged) {
            row->Original = row->Values;
            row->Touched.assign(FColumns.size(), false);
            row->Pending = DBPENDINGSTATUS_CHANGED;
        }
        row->Values = std::move(values);
        for (std::size_t i = 0; i < given.size(); ++i)
            if (given[i])
                row->Touched[i] = true;
        if (FOptions.Deferred)
            return hr;
        DBROWSTATUS status;
        HRESULT sent = Send(*row, status);
        if (FAILED(sent)) {
            Revert(*row);
            return ImmediateFailure(status, sent);
        }
        return hr;
    }

    HRESULT InsertRow(HCHAPTER, HACCESSOR hAccessor, void* pData, HROW* phRow) override
    {
        if (phRow)
            *phRow = DB_NULL_HROW;
        if (!FUpdatable)
            return DB_E_NOTSUPPORTED;
        HRESULT hr = LoadAll();
        if (FAILED(hr))
            return hr;
        TRow row;
        row.Values.assign(FColumns.size(), TBackendValue{});
        row.Touched.assign(FColumns.size(), false);
        hr = ReadRow(hAccessor, pData, true, row.Values, row.Touched);
        if (FAILED(hr))
            return hr;
        row.Pending = DBPENDINGSTATUS_NEW;
        row.RefCount = phRow ? 1 : 0;
        FRows.push_back(std::move(row));
        const HROW h = HROW(FBase + FRows.size());
        if (!FOptions.Deferred) {
            DBROWSTATUS status;
            HRESULT sent = Send(FRows.back(), status);
            if (FAILED(sent)) {
                FRows.back().Gone = true;
                FRows.back().RefCount = 0;
                return ImmediateFailure(status, sent);
            }
        }
        if (phRow)
            *phRow = h;
        return hr;
    }

    HRESULT DeleteRows(HCHAPTER, DBCOUNTITEM cRows, const HROW rghRows[], DBROWSTATUS rgRowStatus[]) override
    {
        if (!FUpdatable)
            return DB_E_NOTSUPPORTED;
        if (cRows && !rghRows)
            return E_INVALIDARG;
        HRESULT hr = LoadAll();
        if (FAILED(hr))
            return hr;
        DBCOUNTITEM bad = 0;
        for (DBCOUNTITEM i = 0; i < cRows; ++i) {
            TRow* r = RowOf(rghRows[i]);
            DBROWSTATUS status = DBROWSTATUS_S_OK;
            if (!r || !r->RefCount) {
                status = DBROWSTATUS_E_INVALID;
            } else if (r->Gone || r->Pending == DBPENDINGSTATUS_DELETED) {
                status = DBROWSTATUS_E_DELETED;
            } else if (r->Pending == DBPENDINGSTATUS_NEW) {
                // An insert not yet written is simply dropped.
                r->Gone = true;
                r->Pending = DBPENDINGSTATUS_UNCHANGED;
            } else {
                if (r->Pending == DBPENDINGSTATUS_UNCHANGED)
                    r->Original = r->Values;
                r->Pending = DBPENDINGSTATUS_DELETED;
                if (!FOptions.Deferred && FAILED(Send(*r, status)))
                    Revert(*r);
            }
            bad += status != DBROWSTATUS_S_OK;
            if (rgRowStatus)
                rgRowStatus[i] = status;
        }
        return bad == 0 ? S_OK : bad == cRows ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
    }

    // IRowsetUpdate ------------------------------------------------------------
    HRESULT GetOriginalData(HROW hRow, HACCESSOR hAccessor, void* pData) override
    {
        TRow* row = RowOf(hRow);
        if (!row || !row->RefCount)
            return DB_E_BADROWHANDLE;
        if (row->Gone)
            return DB_E_DELETEDROW;
        if (row->Pending == DBPENDINGSTATUS_NEW)
            return WriteRow(hRow, std::vector<TBackendValue>(FColumns.size()), hAccessor, pData);
        return WriteRow(hRow, row->Pending == DBPENDINGSTATUS_UNCHANGED ? row->Values : row->Original, hAccessor,
                        pData);
    }

    HRESULT GetPendingRows(HCHAPTER, DBPENDINGSTATUS dwRowStatus, DBCOUNTITEM* pcPendingRows, HROW** prgPendingRows,
                           DBPENDINGSTATUS** prgPendingStatus) override
    {
        if (pcPendingRows)
            *pcPendingRows = 0;
        if (prgPendingRows)
            *prgPendingRows = nullptr;
        if (prgPendingStatus)
            *prgPendingStatus = nullptr;
        const DBPENDINGSTATUS kinds = DBPENDINGSTATUS_NEW | DBPENDINGSTATUS_CHANGED | DBPENDINGSTATUS_DELETED;
        if ((dwRowStatus & ~kinds) || !(dwRowStatus & kinds))
            return E_INVALIDARG;
        std::vector<std::size_t> found;
        for (std::size_t k = 0; k < FRows.size(); ++k)
            if (!FRows[k].Gone && (FRows[k].Pending & dwRowStatus))
                found.push_back(k);
        if (pcPendingRows)
            *pcPendingRows = found.size();
        if (!found.empty() && prgPendingRows) {
            *prgPendingRows = static_cast<HROW*>(CoTaskMemAlloc(sizeof(HROW) * found.size()));
            for (std::size_t i = 0; i < found.size(); ++i) {
                ++FRows[found[i]].RefCount;  // handed out: the consumer releases them
                (*prgPendingRows)[i] = HROW(FBase + found[i] + 1);
            }
        }
        if (!found.empty() && prgPendingStatus) {
            *prgPendingStatus = static_cast<DBPENDINGSTATUS*>(CoTaskMemAlloc(sizeof(DBPENDINGSTATUS) * found.size()));
            for (std::size_t i = 0; i < found.size(); ++i)
                (*prgPendingStatus)[i] = FRows[found[i]].Pending;
        }
        return found.empty() ? S_FALSE : S_OK;
    }

    HRESULT GetRowStatus(HCHAPTER, DBCOUNTITEM cRows, const HROW rghRows[], DBPENDINGSTATUS rgPendingStatus[]) override
    {
        if (cRows && (!rghRows || !rgPendingStatus))
            return E_INVALIDARG;
        DBCOUNTITEM bad = 0;
        for (DBCOUNTITEM i = 0; i < cRows; ++i) {
            TRow* r = RowOf(rghRows[i]);
            const bool ok = r && r->RefCount && !r->Gone;
            rgPendingStatus[i] = ok ? r->Pending : DBPENDINGSTATUS(DBPENDINGSTATUS_INVALIDROW);
            bad += !ok;
        }
        return bad == 0 ? S_OK : bad == cRows ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
    }

    HRESULT Undo(HCHAPTER, DBCOUNTITEM cRows, const HROW rghRows[], DBCOUNTITEM* pcRowsUndone, HROW** prgRowsUndone,
                 DBROWSTATUS** prgRowStatus) override
    {
        return ForPending(cRows, rghRows, pcRowsUndone, prgRowsUndone, prgRowStatus, [](TRow& r, DBROWSTATUS&) {
            Revert(r);
            return S_OK;
        });
    }

    HRESULT Update(HCHAPTER, DBCOUNTITEM cRows, const HROW rghRows[], DBCOUNTITEM* pcRows, HROW** prgRows,
                   DBROWSTATUS** prgRowStatus) override
    {
        return ForPending(cRows, rghRows, pcRows, prgRows, prgRowStatus,
                          [this](TRow& r, DBROWSTATUS& status) { return Send(r, status); });
    }

    // ITableValueSource ---------------------------------------------------------
    const String& GetTypeName() const override { return FOptions.TableTypeName; }
    const std::vector<TBackendColumn>& GetColumns() const override { return FColumns; }
    std::vector<std::vector<TBackendValue>> GetRows() const override
    {
        std::vector<std::vector<TBackendValue>> rows;
        for (const TRow& r : FRows)
            if (!r.Gone && r.Pending != DBPENDINGSTATUS_DELETED)
                rows.push_back(r.Values);
        return rows;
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
        if (riid == IID_IRowsetChange && FUpdatable)
            return static_cast<IRowsetChange*>(static_cast<IRowsetUpdate*>(this));
        return nullptr;
    }

private:
    // Changes ----------------------------------------------------------------
    // Reads the rest of the result, so rows are all at hand and the
    // connection is free for the statements that write changes.
    HRESULT LoadAll()
    {
        while (!FEnd) {
            HRESULT hr = Ensure(FBase + FRows.size());
            if (FAILED(hr))
                return hr;
        }
        if (FExecution)
            FExecution->Drain();
        return S_OK;
    }

    bool Writable(std::size_t column)
    {
        if (FOptions.LocalOnly)
            return true;
        if (!FExecution)
            return false;
        if (!FWriter)
            FWriter = std::make_unique<TRowWriter>(FExecution->Session, FColumns, FOptions.BaseTable);
        return FWriter->CanWrite(column);
    }

    // The consumer's values through an accessor into values; given marks
    // the columns a value came for. A status of DBSTATUS_S_IGNORE (and
    // DBSTATUS_S_DEFAULT: the server's default on insert) leaves a column
    // alone.
    HRESULT ReadRow(HACCESSOR hAccessor, void* pData, bool insert, std::vector<TBackendValue>& values,
                    std::vector<bool>& given)
    {
        const TAccessor* a = FAccessors.Find(hAccessor);
        if (!a)
            return DB_E_BADACCESSORHANDLE;
        if (!(a->Flags & DBACCESSOR_ROWDATA))
            return DB_E_BADACCESSORTYPE;
        if (!pData && !a->Bindings.empty())
            return E_INVALIDARG;
        Byte* base = static_cast<Byte*>(pData);
        std::vector<std::pair<std::size_t, TBackendValue>> taken;
        std::size_t failed = 0;
        for (const DBBINDING& b : a->Bindings) {
            if (b.iOrdinal == 0)
                continue;  // the bookmark is the provider's, never written
            DBSTATUS status = DBSTATUS_S_OK;
            DBLENGTH length = 0;
            if (b.dwPart & DBPART_STATUS)
                std::memcpy(&status, base + b.obStatus, sizeof status);
            if (b.dwPart & DBPART_LENGTH)
                std::memcpy(&length, base + b.obLength, sizeof length);
            else if ((b.wType & ~DBTYPE_BYREF) == DBTYPE_BYTES)
                length = b.cbMaxLen;
            if (status == DBSTATUS_S_IGNORE || (status == DBSTATUS_S_DEFAULT && insert))
                continue;
            // A stream handed in is the provider's to release once read.
            ComPtr<IUnknown> stream;
            if ((b.wType & ~DBTYPE_BYREF) == DBTYPE_IUNKNOWN && (b.dwPart & DBPART_VALUE) && status == DBSTATUS_S_OK) {
                IUnknown* unk = nullptr;
                std::memcpy(&unk, base + b.obValue, sizeof unk);
                stream = ComPtr<IUnknown>::Attach(unk);
            }
            DBSTATUS r = DBSTATUS_S_OK;
            TBackendValue v;
            if (b.iOrdinal > FColumns.size()) {
                r = DBSTATUS_E_BADACCESSOR;
            } else if (status == DBSTATUS_S_DEFAULT) {
                r = DBSTATUS_E_BADSTATUS;  // a default exists only for new rows
            } else if (!Writable(b.iOrdinal - 1)) {
                r = DBSTATUS_E_PERMISSIONDENIED;
            } else {
                if (!(b.dwPart & DBPART_VALUE) && status == DBSTATUS_S_OK)
                    status = DBSTATUS_S_ISNULL;
                const TBackendType kind = FColumns[b.iOrdinal - 1].Type;
                r = ReadBoundValue(b.wType, base + b.obValue, length, status,
                                   kind == TBackendType::Unknown ? TBackendType::WString : kind, v);
            }
            if (r != DBSTATUS_S_OK) {
                ++failed;
                if (b.dwPart & DBPART_STATUS)
                    std::memcpy(base + b.obStatus, &r, sizeof r);
                continue;
            }
            taken.emplace_back(b.iOrdinal - 1, std::move(v));
        }
        if (failed && taken.empty())
            return DB_E_ERRORSOCCURRED;
        for (auto& [column, v] : taken) {
            values[column] = std::move(v);
            given[column] = true;
        }
        return failed ? DB_S_ERRORSOCCURRED : S_OK;
    }

    // Writes one row's pending change; status is the row's outcome.
    HRESULT Send(TRow& r, DBROWSTATUS& status)
    {
        status = DBROWSTATUS_S_OK;
        if (r.Gone || r.Pending == DBPENDINGSTATUS_UNCHANGED)
            return S_OK;
        if (!FOptions.LocalOnly) {
            if (!FExecution) {
                status = DBROWSTATUS_E_FAIL;
                return DB_E_NOTSUPPORTED;
            }
            HRESULT hr = LoadAll();
            if (FAILED(hr)) {
                status = DBROWSTATUS_E_FAIL;
                return hr;
            }
            try {
                Writable(0);  // makes the writer
                Int64 changed = 1;
                switch (r.Pending) {
                case DBPENDINGSTATUS_NEW:
                    FWriter->Insert(r.Values, r.Touched);
                    break;
                case DBPENDINGSTATUS_CHANGED:
                    changed = FWriter->Update(r.Original, r.Values, r.Touched);
                    break;
                default:
                    changed = FWriter->Delete(r.Original);
                    break;
                }
                if (changed == 0) {
                    status = DBROWSTATUS_E_CONCURRENCYVIOLATION;
                    return ReportProviderError(DB_E_CONCURRENCYVIOLATION,
                                               u"The row was changed or deleted by someone else since it was read.",
                                               IID_IRowsetUpdate);
                }
                if (changed > 1)
                    status = DBROWSTATUS_S_MULTIPLECHANGES;
            } catch (const EBackendError& e) {
                status = RowStatusOf(e);
                return ReportBackendError(e, IID_IRowsetUpdate);
            }
        }
        if (r.Pending == DBPENDINGSTATUS_DELETED)
            r.Gone = true;
        r.Pending = DBPENDINGSTATUS_UNCHANGED;
        r.Original.clear();
        r.Touched.clear();
        return status == DBROWSTATUS_S_MULTIPLECHANGES ? DB_S_MULTIPLECHANGES : S_OK;
    }

    static DBROWSTATUS RowStatusOf(const EBackendError& e)
    {
        switch (e.GetFailure()) {
        case TBackendFailure::IntegrityViolation:
            return DBROWSTATUS_E_INTEGRITYVIOLATION;
        case TBackendFailure::Timeout:
            return DBROWSTATUS_E_LIMITREACHED;
        case TBackendFailure::Canceled:
            return DBROWSTATUS_E_CANCELED;
        default:
            break;
        }
        if (!e.GetDiags().empty()) {
            const TBackendDiag& d = e.GetDiags().front();
            // SQL Server's permission errors, PostgreSQL's insufficient_privilege.
            if (d.NativeError == 229 || d.NativeError == 230 || d.SqlState == u"42501")
                return DBROWSTATUS_E_PERMISSIONDENIED;
        }
        return DBROWSTATUS_E_FAIL;
    }

    // The HRESULT of an immediate change that failed.
    static HRESULT ImmediateFailure(DBROWSTATUS status, HRESULT hr)
    {
        if (status == DBROWSTATUS_E_INTEGRITYVIOLATION)
            return DB_E_INTEGRITYVIOLATION;
        if (status == DBROWSTATUS_E_CONCURRENCYVIOLATION)
            return DB_E_CONCURRENCYVIOLATION;
        return hr;
    }

    // Drops a row's pending change.
    static void Revert(TRow& r)
    {
        if (r.Pending == DBPENDINGSTATUS_NEW)
            r.Gone = true;
        else if (r.Pending != DBPENDINGSTATUS_UNCHANGED)
            r.Values = std::move(r.Original);
        r.Pending = DBPENDINGSTATUS_UNCHANGED;
        r.Original.clear();
        r.Touched.clear();
    }

    // Update and Undo: the given rows (every pending row when none are
    // given) through action; the rows and their statuses go back in task
    // memory, each returned row with a reference the consumer releases.
    template <class Action>
    HRESULT ForPending(DBCOUNTITEM cRows, const HROW rghRows[], DBCOUNTITEM* pcRows, HROW** prgRows,
                       DBROWSTATUS** prgRowStatus, Action action)
    {
        if (pcRows)
            *pcRows = 0;
        if (prgRows)
            *prgRows = nullptr;
        if (prgRowStatus)
            *prgRowStatus = nullptr;
        if (!FUpdatable)
            return DB_E_NOTSUPPORTED;
        if (cRows && !rghRows)
            return E_INVALIDARG;
        std::vector<HROW> handles;
        if (cRows) {
            handles.assign(rghRows, rghRows + cRows);
        } else {
            for (std::size_t k = 0; k < FRows.size(); ++k)
                if (!FRows[k].Gone && FRows[k].Pending != DBPENDINGSTATUS_UNCHANGED)
                    handles.push_back(HROW(FBase + k + 1));
        }
        std::vector<DBROWSTATUS> statuses(handles.size(), DBROWSTATUS_S_OK);
        std::size_t bad = 0;
        bool multiple = false;
        for (std::size_t i = 0; i < handles.size(); ++i) {
            TRow* r = RowOf(handles[i]);
            if (!r || (cRows && !r->RefCount && r->Pending == DBPENDINGSTATUS_UNCHANGED))
                statuses[i] = DBROWSTATUS_E_INVALID;
            else if (r->Gone)
                statuses[i] = DBROWSTATUS_E_DELETED;
            else
                action(*r, statuses[i]);
            multiple |= statuses[i] == DBROWSTATUS_S_MULTIPLECHANGES;
            bad += statuses[i] != DBROWSTATUS_S_OK && statuses[i] != DBROWSTATUS_S_MULTIPLECHANGES;
        }
        if (pcRows)
            *pcRows = handles.size();
        if (prgRows && !handles.empty()) {
            *prgRows = static_cast<HROW*>(CoTaskMemAlloc(sizeof(HROW) * handles.size()));
            for (std::size_t i = 0; i < handles.size(); ++i) {
                (*prgRows)[i] = handles[i];
                if (TRow* r = RowOf(handles[i]); r && statuses[i] != DBROWSTATUS_E_INVALID)
                    ++r->RefCount;
            }
        }
        if (prgRowStatus && !handles.empty()) {
            *prgRowStatus = static_cast<DBROWSTATUS*>(CoTaskMemAlloc(sizeof(DBROWSTATUS) * handles.size()));
            std::copy(statuses.begin(), statuses.end(), *prgRowStatus);
        }
        if (bad)
            return bad == handles.size() ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
        return multiple ? DB_S_MULTIPLECHANGES : S_OK;
    }

    bool PropertyOn(DBPROPID id) const
    {
        for (const auto& [pid, v] : FOptions.Properties)
            if (pid == id)
                return v.VarType() == varBoolean && v.AsBoolean();
        return false;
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
            // The last row still in the table.
            while (pos >= Int64(FBase) && (FRows[std::size_t(pos) - FBase].Gone ||
                                           FRows[std::size_t(pos) - FBase].Pending == DBPENDINGSTATUS_DELETED))
                --pos;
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
    // The columns, often the very description the statement keeps between
    // executions (never changed once given).
    std::shared_ptr<const std::vector<TBackendColumn>> FDescription;
    const std::vector<TBackendColumn>& FColumns;
    TRowsetOptions FOptions;
    TAccessorTable FAccessors;
    std::deque<TRow> FRows;
    std::vector<std::vector<TBackendValue>> FSpare;
    std::size_t FBase = 0;  // position of FRows.front()
    std::size_t FNext = 0;  // the next fetch position
    bool FEnd = false;
    bool FBookmarks = false;
    bool FUpdatable = false;
    std::unique_ptr<TRowWriter> FWriter;
};

}  // namespace

HRESULT NoOptionalColumns(DBORDINAL* pcOptColumns, DBID** prgOptColumns)
{
    if (!pcOptColumns || !prgOptColumns)
        return E_INVALIDARG;
    *pcOptColumns = 0;
    *prgOptColumns = nullptr;
    return S_OK;
}

HRESULT ColumnsRowsetOf(const std::vector<TBackendColumn>& columns, bool bookmarks, std::size_t hidden,
                        IUnknown* pUnkOuter, REFIID riid, IUnknown** ppColRowset)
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
    if (bookmarks) {
        // The bookmark column, as IColumnsInfo reports it: number 0.
        std::vector<TBackendValue> r(cols.size());
        r[2] = Int64(2);
        r[4] = Int64(0);
        r[5] = Int64(DBTYPE_I4);
        r[7] = Int64(4);
        r[8] = Int64(10);
        r[10] = Int64(DBCOLUMNFLAGS_ISBOOKMARK | DBCOLUMNFLAGS_ISFIXEDLENGTH);
        r[15] = Int64(0);
        r[16] = false;
        rows.push_back(std::move(r));
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const TBackendColumn& c = columns[k];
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
        r[20] = textOrNull(c.UdtCatalog);
        r[21] = textOrNull(c.UdtSchema);
        r[22] = textOrNull(c.UdtName);
        r[23] = textOrNull(c.AssemblyTypename);
        // A key column the provider added: a column id of its own
        // tells it from the query's columns.
        if (k + hidden >= columns.size())
            r[1] = String(HiddenKeyColumnGuid);
        rows.push_back(std::move(r));
    }
    ComPtr<IUnknown> rs = CreateFixedRowset(std::move(cols), std::move(rows), {});
    return rs->QueryInterface(riid, reinterpret_cast<void**>(ppColRowset));
}

HRESULT ColumnInfoOf(const std::vector<TBackendColumn>& columns, bool bookmarks, DBORDINAL* pcColumns,
                     DBCOLUMNINFO** prgInfo, OLECHAR** ppStringsBuffer, std::size_t hidden)
{
    assert(hidden <= columns.size());
    if (!pcColumns || !prgInfo || !ppStringsBuffer)
        return E_INVALIDARG;
    const std::size_t first = bookmarks ? 0 : 1;
    const std::size_t n = columns.size() + (bookmarks ? 1 : 0);
    std::size_t chars = 0;
    for (const TBackendColumn& c : columns)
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
        const TBackendColumn& c = columns[ordinal - 1];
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
    *pcColumns = n - hidden;
    *prgInfo = info;
    *ppStringsBuffer = strings;
    return S_OK;
}

HRESULT MapColumnIDsOf(const std::vector<TBackendColumn>& columns, DBORDINAL cIds, const DBID rgIds[],
                       DBORDINAL rgColumns[])
{
    if (cIds && (!rgIds || !rgColumns))
        return E_INVALIDARG;
    DBORDINAL bad = 0;
    for (DBORDINAL i = 0; i < cIds; ++i) {
        rgColumns[i] = DBORDINAL(-1);
        if (rgIds[i].eKind == DBKIND_NAME && rgIds[i].uName.pwszName) {
            for (std::size_t k = 0; k < columns.size(); ++k)
                if (SameText(columns[k].Name, rgIds[i].uName.pwszName)) {
                    rgColumns[i] = k + 1;
                    break;
                }
        }
        bad += rgColumns[i] == DBORDINAL(-1);
    }
    return bad == 0 ? S_OK : bad == cIds ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

ComPtr<IUnknown> CreateRowset(std::shared_ptr<TExecution> execution, const TAccessorTable* inherited,
                              TRowsetOptions options)
{
    std::shared_ptr<const std::vector<TBackendColumn>> columns = execution->Statement->SharedColumns();
    if (!columns)
        columns = std::make_shared<const std::vector<TBackendColumn>>();
    // A description that needs nothing of the execution's is shared as it
    // is; otherwise the rowset's own copy is completed.
    if (!ResultColumnsComplete(*execution, *columns)) {
        auto completed = std::make_shared<std::vector<TBackendColumn>>(*columns);
        CompleteResultColumns(*execution, *completed);
        columns = std::move(completed);
    }
    if (execution->HiddenKeys.size() < columns->size())
        options.HiddenColumns = execution->HiddenKeys.size();
    return MakeComObject<TRowset>(std::move(execution), std::move(columns), std::vector<std::vector<TBackendValue>>{},
                                  inherited, std::move(options));
}

ComPtr<IUnknown> CreateFixedRowset(std::vector<TBackendColumn> columns, std::vector<std::vector<TBackendValue>> rows,
                                   TRowsetOptions options)
{
    return MakeComObject<TRowset>(nullptr, std::make_shared<const std::vector<TBackendColumn>>(std::move(columns)),
                                  std::move(rows), nullptr, std::move(options));
}

}  // namespace OleDbProvider
