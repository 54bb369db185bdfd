// Shared pieces of the provider objects (see ProviderInternal.h): errors,
// property bags and tables, accessors, executions, and the call-escape and
// connection-string helpers of Provider.h.
#include "oledb/ProviderInternal.h"

#include "oledb/PgDialect.h"
#include "rtl/StrUtils.h"

#include <cstring>

namespace OleDbProvider {

// ---------------------------------------------------------------------------
HRESULT ResultOf(TBackendFailure f)
{
    switch (f) {
    case TBackendFailure::Timeout:
        return DB_E_ABORTLIMITREACHED;
    case TBackendFailure::Canceled:
        return DB_E_CANCELED;
    case TBackendFailure::IntegrityViolation:
        return DB_E_INTEGRITYVIOLATION;
    case TBackendFailure::AuthFailed:
        return DB_SEC_E_AUTH_FAILED;
    case TBackendFailure::NotConnected:
        return E_UNEXPECTED;
    case TBackendFailure::ConnectFailed:
        return E_FAIL;
    case TBackendFailure::General:
        break;
    }
    return DB_E_ERRORSINCOMMAND;
}

namespace {

TErrorRecordData RecordOf(const TBackendDiag& d, HRESULT hr, REFIID iid)
{
    TErrorRecordData r;
    r.Result = hr;
    r.InterfaceId = iid;
    r.Description = d.Message;
    r.Source = u"Microsoft OLE DB Provider for SQL Server";
    r.SqlState = d.SqlState;
    r.HasServerInfo = true;
    r.NativeError = d.NativeError;
    r.State = d.State;
    r.Class = d.Class;
    r.LineNumber = d.Line;
    r.Server = d.Server;
    r.Procedure = d.Procedure;
    return r;
}

}  // namespace

HRESULT ReportBackendError(const EBackendError& e, REFIID iid)
{
    const HRESULT hr = ResultOf(e.GetFailure());
    std::vector<TErrorRecordData> records;
    for (const TBackendDiag& d : e.GetDiags())
        records.push_back(RecordOf(d, hr, iid));
    if (records.empty())
        records.push_back(RecordOf(TBackendDiag{u"HY000", 0, e.GetMessage()}, hr, iid));
    return ReportError(hr, records, u"Microsoft OLE DB Provider for SQL Server", iid);
}

HRESULT ReportProviderError(HRESULT hr, const String& message, REFIID iid)
{
    TErrorRecordData r;
    r.Result = hr;
    r.InterfaceId = iid;
    r.Description = message;
    return ReportError(hr, {r}, u"Microsoft OLE DB Provider for SQL Server", iid);
}

void ReportMessages(const std::vector<TBackendDiag>& messages, REFIID iid)
{
    if (messages.empty())
        return;
    std::vector<TErrorRecordData> records;
    for (const TBackendDiag& d : messages) {
        TErrorRecordData r = RecordOf(d, S_OK, iid);
        r.Class = std::min<BYTE>(d.Class, 10);
        records.push_back(r);
    }
    ReportError(S_OK, records, u"Microsoft OLE DB Provider for SQL Server", iid);
}

// ---------------------------------------------------------------------------
const TPropertyDef* TPropertyBag::Find(const GUID& set, DBPROPID id) const
{
    // By id first: the list is long, and an id differs far more cheaply
    // than a set's GUID.
    for (const TPropertyDef& d : FDefs)
        if (d.Id == id && d.Set == set)
            return &d;
    return nullptr;
}

bool TPropertyBag::Has(const GUID& set, DBPROPID id) const
{
    return FValues.count({set, id}) != 0;
}

Variant TPropertyBag::Get(const GUID& set, DBPROPID id, const Variant& def) const
{
    auto it = FValues.find({set, id});
    return it == FValues.end() ? def : it->second;
}

void TPropertyBag::Put(const GUID& set, DBPROPID id, const Variant& value) { FValues[{set, id}] = value; }

HRESULT TPropertyBag::SetProperties(ULONG cSets, DBPROPSET rgSets[], bool readOnlyNow)
{
    if (cSets && !rgSets)
        return E_INVALIDARG;
    ULONG total = 0, failed = 0;
    bool requiredFailed = false;
    for (ULONG s = 0; s < cSets; ++s) {
        DBPROPSET& set = rgSets[s];
        if (set.cProperties && !set.rgProperties)
            return E_INVALIDARG;
        for (ULONG p = 0; p < set.cProperties; ++p) {
            DBPROP& prop = set.rgProperties[p];
            ++total;
            const TPropertyDef* def = Find(set.guidPropertySet, prop.dwPropertyID);
            DBPROPSTATUS status = DBPROPSTATUS_OK;
            if (prop.dwOptions != DBPROPOPTIONS_REQUIRED && prop.dwOptions != DBPROPOPTIONS_OPTIONAL)
                status = DBPROPSTATUS_BADOPTION;
            else if (!def)
                status = DBPROPSTATUS_NOTSUPPORTED;
            else if (!def->Writable || (readOnlyNow && set.guidPropertySet == DBPROPSET_DBINIT))
                status = DBPROPSTATUS_NOTSETTABLE;
            else if (prop.vValue.vt != VT_EMPTY && prop.vValue.vt != def->Type &&
                     !(def->Type == VT_I4 && (prop.vValue.vt == VT_I2 || prop.vValue.vt == VT_UI4)))
                status = DBPROPSTATUS_BADVALUE;
            if (status == DBPROPSTATUS_OK) {
                Variant value;
                try {
                    value = VariantToValue(prop.vValue);
                } catch (const Exception&) {
                    status = DBPROPSTATUS_BADVALUE;
                }
                if (status == DBPROPSTATUS_OK && OnWrite && !OnWrite(set.guidPropertySet, prop.dwPropertyID, value))
                    status = DBPROPSTATUS_BADVALUE;
                if (status == DBPROPSTATUS_OK)
                    Put(set.guidPropertySet, prop.dwPropertyID, value);
            }
            if (status != DBPROPSTATUS_OK) {
                ++failed;
                if (prop.dwOptions == DBPROPOPTIONS_OPTIONAL && status != DBPROPSTATUS_BADOPTION)
                    status = DBPROPSTATUS_NOTSET;
                else
                    requiredFailed = true;
            }
            prop.dwStatus = status;
        }
    }
    if (failed == 0)
        return S_OK;
    // Optional properties may fail quietly; a required one fails the call.
    return requiredFailed || failed == total ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

HRESULT TPropertyBag::GetProperties(ULONG cIdSets, const DBPROPIDSET rgIdSets[], ULONG* pcSets,
                                    DBPROPSET** prgSets) const
{
    if (!pcSets || !prgSets)
        return E_INVALIDARG;
    *pcSets = 0;
    *prgSets = nullptr;
    if (cIdSets && !rgIdSets)
        return E_INVALIDARG;

    // Which ids: the ones asked for, or every known property of a set asked
    // for with no ids, or everything when no set is named.
    std::vector<std::pair<GUID, std::vector<DBPROPID>>> wanted;
    auto allOf = [&](const GUID& set) {
        std::vector<DBPROPID> ids;
        for (const TPropertyDef& d : FDefs)
            if (d.Set == set)
                ids.push_back(d.Id);
        return ids;
    };
    if (cIdSets == 0) {
        for (const TPropertyDef& d : FDefs) {
            bool seen = false;
            for (auto& w : wanted)
                seen |= w.first == d.Set;
            if (!seen)
                wanted.push_back({d.Set, allOf(d.Set)});
        }
    } else {
        for (ULONG s = 0; s < cIdSets; ++s) {
            const DBPROPIDSET& ids = rgIdSets[s];
            if (ids.cPropertyIDs && !ids.rgPropertyIDs)
                return E_INVALIDARG;
            wanted.push_back({ids.guidPropertySet, ids.cPropertyIDs
                                                       ? std::vector<DBPROPID>(ids.rgPropertyIDs,
                                                                               ids.rgPropertyIDs + ids.cPropertyIDs)
                                                       : allOf(ids.guidPropertySet)});
        }
    }
    auto* sets = static_cast<DBPROPSET*>(CoTaskMemAlloc(sizeof(DBPROPSET) * std::max<std::size_t>(wanted.size(), 1)));
    if (!sets)
        return E_OUTOFMEMORY;
    ULONG total = 0, failed = 0;
    for (std::size_t s = 0; s < wanted.size(); ++s) {
        const auto& [set, ids] = wanted[s];
        sets[s].guidPropertySet = set;
        sets[s].cProperties = static_cast<ULONG>(ids.size());
        sets[s].rgProperties = ids.empty() ? nullptr : static_cast<DBPROP*>(CoTaskMemAlloc(sizeof(DBPROP) * ids.size()));
        for (std::size_t p = 0; p < ids.size(); ++p) {
            DBPROP& prop = sets[s].rgProperties[p];
            std::memset(&prop, 0, sizeof prop);
            prop.dwPropertyID = ids[p];
            prop.colid = DB_NULLID;
            ++total;
            Variant value;
            bool known = false;
            if (OnRead && OnRead(set, ids[p], value))
                known = true;
            else if (Has(set, ids[p])) {
                value = Get(set, ids[p]);
                known = true;
            } else if (Find(set, ids[p]))
                known = true;  // known but never set: empty
            if (!known) {
                prop.dwStatus = DBPROPSTATUS_NOTSUPPORTED;
                ++failed;
                continue;
            }
            if (!value.IsEmpty() && FAILED(VariantFromValue(value, &prop.vValue)))
                prop.dwStatus = DBPROPSTATUS_BADVALUE;
            // Integers keep the width the property is declared with.
            if (const TPropertyDef* def = Find(set, ids[p]); def && prop.vValue.vt != VT_EMPTY) {
                if (def->Type == VT_I4 && prop.vValue.vt != VT_I4) {
                    LONG x = static_cast<LONG>(value.AsInt64());
                    VariantClear(&prop.vValue);
                    prop.vValue.vt = VT_I4;
                    prop.vValue.lVal = x;
                } else if (def->Type == VT_I2 && prop.vValue.vt != VT_I2) {
                    SHORT x = static_cast<SHORT>(value.AsInt64());
                    VariantClear(&prop.vValue);
                    prop.vValue.vt = VT_I2;
                    prop.vValue.iVal = x;
                }
            }
        }
    }
    *pcSets = static_cast<ULONG>(wanted.size());
    *prgSets = sets;
    if (failed == 0)
        return S_OK;
    return failed == total ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
}

std::vector<TPropertyDef> DataSourceProperties()
{
    const GUID I = DBPROPSET_DBINIT, S = DBPROPSET_SQLSERVERDBINIT, D = DBPROPSET_DATASOURCE,
               N = DBPROPSET_DATASOURCEINFO;
    return {
        {I, DBPROP_AUTH_INTEGRATED, VT_BSTR, true},
        {I, DBPROP_AUTH_PASSWORD, VT_BSTR, true},
        {I, DBPROP_AUTH_PERSIST_SENSITIVE_AUTHINFO, VT_BOOL, true},
        {I, DBPROP_AUTH_USERID, VT_BSTR, true},
        {I, DBPROP_INIT_DATASOURCE, VT_BSTR, true},
        {I, DBPROP_INIT_HWND, VT_I4, true},
        {I, DBPROP_INIT_PROMPT, VT_I2, true},
        {I, DBPROP_INIT_TIMEOUT, VT_I4, true},
        {I, DBPROP_INIT_LCID, VT_I4, true},
        {I, DBPROP_INIT_CATALOG, VT_BSTR, true},
        {I, DBPROP_INIT_PROVIDERSTRING, VT_BSTR, true},
        {S, SSPROP_INIT_CURRENTLANGUAGE, VT_BSTR, true},
        {S, SSPROP_INIT_NETWORKLIBRARY, VT_BSTR, true},
        {S, SSPROP_INIT_AUTOTRANSLATE, VT_BOOL, true},
        {S, SSPROP_INIT_PACKETSIZE, VT_I4, true},
        {S, SSPROP_INIT_APPNAME, VT_BSTR, true},
        {S, SSPROP_INIT_WSID, VT_BSTR, true},
        {S, SSPROP_INIT_FILENAME, VT_BSTR, true},
        {S, SSPROP_INIT_ENCRYPT, VT_BOOL, true},
        {S, SSPROP_INIT_MARSCONNECTION, VT_BOOL, true},
        {S, SSPROP_INIT_FAILOVERPARTNER, VT_BSTR, true},
        {S, SSPROP_AUTH_OLD_PASSWORD, VT_BSTR, true},
        {S, SSPROP_INIT_TRUST_SERVER_CERTIFICATE, VT_BOOL, true},
        {S, SSPROP_INIT_APPLICATIONINTENT, VT_BSTR, true},
        {D, DBPROP_CURRENTCATALOG, VT_BSTR, true},
        {D, DBPROP_MULTIPLECONNECTIONS, VT_BOOL, true},
        {N, DBPROP_DBMSNAME, VT_BSTR, false},
        {N, DBPROP_DBMSVER, VT_BSTR, false},
        {N, DBPROP_PROVIDERFRIENDLYNAME, VT_BSTR, false},
        {N, DBPROP_PROVIDERVER, VT_BSTR, false},
        {N, DBPROP_PROVIDERFILENAME, VT_BSTR, false},
    };
}

std::vector<TPropertyDef> SessionProperties()
{
    return {{DBPROPSET_SESSION, DBPROP_SESS_AUTOCOMMITISOLEVELS, VT_I4, true}};
}

const std::vector<TPropertyDef>& RowsetProperties()
{
    static const std::vector<TPropertyDef> Defs = [] {
        const GUID R = DBPROPSET_ROWSET, Q = DBPROPSET_SQLSERVERROWSET;
        std::vector<TPropertyDef> d;
        for (DBPROPID id :
             {DBPROP_ABORTPRESERVE, DBPROP_BOOKMARKS, DBPROP_CANFETCHBACKWARDS, DBPROP_CANHOLDROWS,
              DBPROP_COMMITPRESERVE, DBPROP_IMMOBILEROWS, DBPROP_LITERALBOOKMARKS, DBPROP_OTHERINSERT,
              DBPROP_OTHERUPDATEDELETE, DBPROP_OWNINSERT, DBPROP_OWNUPDATEDELETE, DBPROP_QUICKRESTART,
              DBPROP_REMOVEDELETED, DBPROP_SERVERCURSOR, DBPROP_IColumnsRowset, DBPROP_IRowsetChange,
              DBPROP_IRowsetLocate, DBPROP_IRowsetResynch, DBPROP_IRowsetScroll, DBPROP_IRowsetUpdate,
              DBPROP_CHANGEINSERTEDROWS, DBPROP_IMultipleResults, DBPROP_UNIQUEROWS, DBPROP_SERVERDATAONINSERT})
            d.push_back({R, id, VT_BOOL, true});
        d.push_back({R, DBPROP_HIDDENCOLUMNS, VT_I4, false});  // a count the provider reports
        d.push_back({R, DBPROP_COMMANDTIMEOUT, VT_I4, true});
        d.push_back({R, DBPROP_MAXOPENROWS, VT_I4, true});
        d.push_back({R, DBPROP_ROWSET_ASYNCH, VT_I4, true});
        d.push_back({R, DBPROP_ACCESSORDER, VT_I4, true});
        d.push_back({Q, SSPROP_QP_NOTIFICATION_TIMEOUT, VT_UI4, true});
        d.push_back({Q, SSPROP_QP_NOTIFICATION_MSGTEXT, VT_BSTR, true});
        d.push_back({Q, SSPROP_QP_NOTIFICATION_OPTIONS, VT_BSTR, true});
        return d;
    }();
    return Defs;
}

// ---------------------------------------------------------------------------
HRESULT TAccessorTable::Create(DBACCESSORFLAGS flags, DBCOUNTITEM cBindings, const DBBINDING rgBindings[],
                               DBLENGTH cbRowSize, HACCESSOR* phAccessor, DBBINDSTATUS rgStatus[],
                               DBORDINAL columnCount, bool forRowset)
{
    if (!phAccessor)
        return E_INVALIDARG;
    *phAccessor = DB_NULL_HACCESSOR;
    if (cBindings && !rgBindings)
        return E_INVALIDARG;
    const DBACCESSORFLAGS kinds = flags & (DBACCESSOR_ROWDATA | DBACCESSOR_PARAMETERDATA);
    if (kinds == 0 || (flags & ~(DBACCESSOR_PASSBYREF | DBACCESSOR_ROWDATA | DBACCESSOR_PARAMETERDATA |
                                 DBACCESSOR_OPTIMIZED)))
        return DB_E_BADACCESSORFLAGS;
    if (flags & DBACCESSOR_PASSBYREF)
        return DB_E_BYREFACCESSORNOTSUPPORTED;
    if (forRowset && (flags & DBACCESSOR_PARAMETERDATA))
        return DB_E_BADACCESSORFLAGS;
    auto a = std::make_shared<TAccessor>();
    a->Flags = flags;
    a->RowSize = cbRowSize;
    a->Bindings.reserve(cBindings);
    bool bad = false;
    for (DBCOUNTITEM i = 0; i < cBindings; ++i) {
        DBBINDING b = rgBindings[i];
        DBBINDSTATUS status = DBBINDSTATUS_OK;
        if ((b.dwPart & (DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS)) == 0 ||
            (b.dwPart & ~(DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS)))
            status = DBBINDSTATUS_BADBINDINFO;
        else if (forRowset && columnCount != DBORDINAL(-1) && b.iOrdinal > columnCount)
            status = DBBINDSTATUS_BADORDINAL;
        else if ((flags & DBACCESSOR_PARAMETERDATA) && b.iOrdinal == 0)
            status = DBBINDSTATUS_BADORDINAL;
        else if ((b.wType & ~DBTYPE_BYREF) == DBTYPE_IUNKNOWN && b.pObject &&
                 b.pObject->iid != IID_ISequentialStream && b.pObject->iid != IID_IUnknown)
            status = DBBINDSTATUS_NOINTERFACE;
        if (rgStatus)
            rgStatus[i] = status;
        bad |= status != DBBINDSTATUS_OK;
        if (b.pObject) {
            a->Objects.push_back(std::make_unique<DBOBJECT>(*b.pObject));
            b.pObject = a->Objects.back().get();
        }
        b.pBindExt = nullptr;
        b.pTypeInfo = nullptr;
        a->Bindings.push_back(b);
    }
    if (bad)
        return DB_E_ERRORSOCCURRED;
    *phAccessor = FNext++;
    FAccessors[*phAccessor] = a;
    return S_OK;
}

HRESULT TAccessorTable::AddRef(HACCESSOR h, DBREFCOUNT* pcRefCount)
{
    auto it = FAccessors.find(h);
    if (it == FAccessors.end())
        return DB_E_BADACCESSORHANDLE;
    ++it->second->RefCount;
    if (pcRefCount)
        *pcRefCount = it->second->RefCount;
    return S_OK;
}

HRESULT TAccessorTable::Release(HACCESSOR h, DBREFCOUNT* pcRefCount)
{
    auto it = FAccessors.find(h);
    if (it == FAccessors.end())
        return DB_E_BADACCESSORHANDLE;
    const ULONG left = --it->second->RefCount;
    if (pcRefCount)
        *pcRefCount = left;
    if (left == 0)
        FAccessors.erase(it);
    return S_OK;
}

HRESULT TAccessorTable::GetBindings(HACCESSOR h, DBACCESSORFLAGS* pdwFlags, DBCOUNTITEM* pcBindings,
                                    DBBINDING** prgBindings) const
{
    if (!pdwFlags || !pcBindings || !prgBindings)
        return E_INVALIDARG;
    *pcBindings = 0;
    *prgBindings = nullptr;
    const TAccessor* a = Find(h);
    if (!a)
        return DB_E_BADACCESSORHANDLE;
    *pdwFlags = a->Flags;
    *pcBindings = a->Bindings.size();
    if (!a->Bindings.empty()) {
        *prgBindings = static_cast<DBBINDING*>(CoTaskMemAlloc(sizeof(DBBINDING) * a->Bindings.size()));
        std::memcpy(*prgBindings, a->Bindings.data(), sizeof(DBBINDING) * a->Bindings.size());
        for (DBCOUNTITEM i = 0; i < *pcBindings; ++i)
            if (a->Bindings[i].pObject) {
                auto* o = static_cast<DBOBJECT*>(CoTaskMemAlloc(sizeof(DBOBJECT)));
                *o = *a->Bindings[i].pObject;
                (*prgBindings)[i].pObject = o;
            }
    }
    return S_OK;
}

const TAccessor* TAccessorTable::Find(HACCESSOR h) const
{
    auto it = FAccessors.find(h);
    return it == FAccessors.end() ? nullptr : it->second.get();
}

void TAccessorTable::CopyRowAccessorsFrom(const TAccessorTable& other)
{
    for (const auto& [h, a] : other.FAccessors)
        if (a->Flags & DBACCESSOR_ROWDATA) {
            FAccessors[h] = a;
            FNext = std::max(FNext, h + 1);
        }
}

// ---------------------------------------------------------------------------
void TExecution::Drain()
{
    if (Done)
        return;
    try {
        do {
            while (Statement->NextResult()) {
            }
        } while (NextSet());
    } catch (const EBackendError&) {
        // The consumer no longer looks at this batch; the failure is
        // dropped with it as the server's results would be.
    }
    Done = true;
    ++Generation;
    WriteOutputs();
}

bool TExecution::NextSet()
{
    if (MoreSets.empty())
        return false;
    WriteOutputs();
    Params = std::move(MoreSets.front().Params);
    Tables = std::move(MoreSets.front().Tables);
    ParamData = MoreSets.front().Data;
    MoreSets.pop_front();
    Run();
    return true;
}

void TExecution::WriteOutputs()
{
    if (!ParamData)
        return;
    // Values the statement got in other places (a rewritten text: table
    // parameters, inputs left to their default) come back to their markers.
    if (!SentAt.empty())
        for (std::size_t i = 0; i < Params.size() && i < SentAt.size(); ++i)
            if (SentAt[i] < Sent.size() && Params[i].Direction != TParamDirection::Input)
                Params[i].Value = Sent[SentAt[i]].Value;
    for (const DBBINDING& b : ParamBindings) {
        if (!(b.eParamIO & DBPARAMIO_OUTPUT) || b.iOrdinal == 0 || b.iOrdinal > Params.size())
            continue;
        const TBackendParam& p = Params[b.iOrdinal - 1];
        TBackendColumn c;
        c.Type = p.Type;
        c.Precision = p.Precision;
        c.Scale = p.Scale;
        Byte* base = static_cast<Byte*>(ParamData);
        DBLENGTH length = 0;
        DBSTATUS status = (b.dwPart & DBPART_VALUE)
                              ? WriteBoundValue(p.Value, c, b.wType, base + b.obValue, b.cbMaxLen, length)
                              : (IsNullValue(p.Value) ? DBSTATUS_S_ISNULL : DBSTATUS_S_OK);
        if (b.dwPart & DBPART_LENGTH)
            std::memcpy(base + b.obLength, &length, sizeof length);
        if (b.dwPart & DBPART_STATUS)
            std::memcpy(base + b.obStatus, &status, sizeof status);
    }
    ParamData = nullptr;
}

TBackendColumn TextColumn(const char16_t* name, ULONG size)
{
    TBackendColumn c;
    c.Name = name;
    c.Type = TBackendType::WString;
    c.Size = size;
    return c;
}

TBackendColumn IntColumn(const char16_t* name, TBackendType type)
{
    TBackendColumn c;
    c.Name = name;
    c.Type = type;
    return c;
}

TBackendColumn BoolColumn(const char16_t* name)
{
    TBackendColumn c;
    c.Name = name;
    c.Type = TBackendType::Bool;
    return c;
}

}  // namespace OleDbProvider

// ---------------------------------------------------------------------------
std::size_t CountMarkers(StringView sql)
{
    // Most texts run without parameters (DDL, texts with their values in
    // them): those need not be lexed to count none.
    if (FindUnit(sql, u'?') == StringView::npos)
        return 0;
    std::size_t n = 0;
    for (const TSqlToken& t : LexSql(sql))
        n += t.Kind == TSqlToken::Marker;
    return n;
}

bool ParseCallEscape(StringView sql, TCallEscape& out)
{
    out = {};
    // Most texts are no call escape; those need not be lexed to see it.
    if (FindUnit(sql, u'{') == StringView::npos)
        return false;
    std::vector<TSqlToken> all = LexSql(sql);
    std::vector<const TSqlToken*> t;
    for (const TSqlToken& x : all)
        if (x.Kind != TSqlToken::Space && x.Kind != TSqlToken::Comment)
            t.push_back(&x);
    auto punct = [&](std::size_t i, StringView p) {
        return i < t.size() && t[i]->Kind == TSqlToken::Punct && t[i]->Text == p;
    };
    std::size_t i = 0;
    if (!punct(i++, u"{"))
        return false;
    if (i < t.size() && t[i]->Kind == TSqlToken::Marker) {
        if (!punct(i + 1, u"="))
            return false;
        out.ReturnValue = true;
        i += 2;
    }
    if (i >= t.size() || t[i]->Kind != TSqlToken::Word || !SameText(t[i]->Text, u"CALL"))
        return false;
    ++i;
    // The name: parts and dots, then an optional ";digits".
    bool any = false;
    while (i < t.size() && (t[i]->Kind == TSqlToken::Word || t[i]->Kind == TSqlToken::Bracketed ||
                            t[i]->Kind == TSqlToken::Quoted || punct(i, u"."))) {
        out.Procedure += t[i]->Text;
        any |= !punct(i, u".");
        ++i;
    }
    if (!any)
        return false;
    if (punct(i, u";")) {
        if (i + 1 >= t.size() || t[i + 1]->Kind != TSqlToken::Number)
            return false;
        out.Overload = t[i + 1]->Text;
        i += 2;
    }
    if (punct(i, u"(")) {
        int depth = 0;
        for (; i < t.size(); ++i) {
            if (punct(i, u"("))
                ++depth;
            else if (punct(i, u")") && --depth == 0)
                break;
            else if (t[i]->Kind == TSqlToken::Marker)
                ++out.Arguments;
        }
        if (i >= t.size())
            return false;
        ++i;
    }
    return punct(i, u"}") && i + 1 == t.size();
}

String BuildTdsConnectionString(const String& dataSource, const String& catalog, const String& user,
                                const String& password, bool integrated, const String& application,
                                const String& workstation, const TTdsSettings& settings)
{
    if (!settings.FailoverPartner.empty())
        throw EBackendError(TBackendFailure::ConnectFailed,
                            {TBackendDiag{u"08001", 0, u"A failover partner is not supported by the FreeTDS driver."}});
    // Braces protect values with ";" inside. FreeTDS ends a braced value
    // at the first "}" that a ";" or the end follows and takes a doubled
    // "}" as two, so a "}" inside is written as it is, and a value holding
    // "};" cannot be written at all.
    auto value = [](const String& v) {
        if (v.find(u"};") != String::npos)
            throw EBackendError(TBackendFailure::ConnectFailed,
                                {TBackendDiag{u"08001", 0, u"A connection setting holds \"};\", which the FreeTDS driver cannot take."}});
        return u"{" + v + u"}";
    };
    String server = dataSource;
    String port;
    if (auto comma = server.find(u','); comma != String::npos) {
        port = Trim(server.substr(comma + 1));
        server = Trim(server.substr(0, comma));
        // A port names the instance's listener already, as SQL Server's
        // own clients read "host\instance,port"; FreeTDS refuses a port
        // together with an instance, which it would look up at the browser.
        if (auto slash = server.find(u'\\'); slash != String::npos && !port.empty())
            server = server.substr(0, slash);
    }
    if (server.empty() || SameText(server, u"(local)") || server == u".")
        server = u"localhost";
    String cs = u"Driver=";
    cs += u"libtdsodbc.so;Server=" + value(server);
    if (!port.empty())
        cs += u";Port=" + port;
    cs += u";TDS_Version=7.4;ClientCharset=UTF-8";
    if (!catalog.empty())
        cs += u";Database=" + value(catalog);
    if (!integrated) {
        cs += u";UID=" + value(user);
        cs += u";PWD=" + value(password);
    }
    if (!application.empty())
        cs += u";APP=" + value(application);
    if (!workstation.empty())
        cs += u";WSID=" + value(workstation);
    // Encryption is required, never merely requested: a server without it
    // fails the login instead of giving a plain connection. FreeTDS checks
    // the server's certificate only against a "ca file" of freetds.conf, so
    // TrustServerCertificate needs no attribute.
    if (settings.Encrypt)
        cs += u";Encryption=require";
    if (settings.Mars)
        cs += u";MARS_Connection=Yes";
    if (settings.PacketSize > 0)
        cs += u";PacketSize=" + IntToStr(settings.PacketSize);
    if (!settings.Language.empty())
        cs += u";Language=" + value(settings.Language);
    if (SameText(settings.ApplicationIntent, u"ReadOnly"))
        cs += u";ApplicationIntent=ReadOnly";
    if (!settings.AttachFileName.empty())
        cs += u";AttachDbFilename=" + value(settings.AttachFileName);
    return cs + u";";
}
