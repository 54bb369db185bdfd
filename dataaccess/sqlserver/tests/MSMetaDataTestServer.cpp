// The scripted server and fixed row sets behind the metadata tests. This
// unit sees the backend declarations; the tests see only
// MSMetaDataTestSupport.h.
#include "MSMetaDataTestSupport.h"

#include "oledb/Provider.h"
#include "oledb/ProviderInternal.h"
#include "oledb/ScriptedBackend.h"

#include "rtl/StrUtils.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace MSMetaTest {

class TMetaServer {
public:
    std::shared_ptr<TScriptedServer> Server = std::make_shared<TScriptedServer>();
    std::mutex Lock;
    String Edition;
    std::vector<String> Statements;
    std::vector<String> CatalogCalls;
    std::vector<std::vector<String>> CatalogRows;
    struct TScript {
        String Part;
        std::vector<String> Columns;
        std::vector<std::vector<String>> Rows;
        std::vector<String> Outputs;
        bool Once = false;
    };
    std::vector<TScript> Scripts;
    std::atomic<bool> Held{false};
};

namespace {

TBackendValue ValueOf(const String& Text, TBackendType Type)
{
    if (Text == u"<null>")
        return {};
    if (Type == TBackendType::Bytes) {
        TBytes b;
        for (Char c : Text) {
            b.push_back(static_cast<Byte>(c & 0xFF));
            b.push_back(static_cast<Byte>(c >> 8));
        }
        return b;
    }
    if (Type == TBackendType::Int32)
        return Int64(StrToInt(Text));
    if (Type == TBackendType::Bool)
        return Text == u"1";
    return Text;
}

TBackendColumn ColumnOf(const String& Text)
{
    const std::size_t colon = Text.find(u':');
    const String name = Text.substr(0, colon);
    const Char kind = colon == String::npos ? u't' : Text[colon + 1];
    if (kind == u'i')
        return OleDbProvider::IntColumn(name.c_str());
    if (kind == u'b')
        return OleDbProvider::BoolColumn(name.c_str());
    if (kind == u'x') {
        TBackendColumn c = OleDbProvider::TextColumn(name.c_str(), 0);
        c.Type = TBackendType::Bytes;
        c.Long = true;
        return c;
    }
    return OleDbProvider::TextColumn(name.c_str());
}

std::vector<std::vector<TBackendValue>> RowsOf(const std::vector<TBackendColumn>& Cols,
                                               const std::vector<std::vector<String>>& Rows)
{
    std::vector<std::vector<TBackendValue>> rows;
    for (const auto& row : Rows) {
        std::vector<TBackendValue> v;
        for (std::size_t i = 0; i < row.size(); ++i)
            v.push_back(ValueOf(row[i], Cols[i].Type));
        rows.push_back(std::move(v));
    }
    return rows;
}

String Arg(const std::optional<String>& V) { return V ? *V : String(u"-"); }

const Char* QueryName(TCatalogQuery Q)
{
    switch (Q) {
    case TCatalogQuery::Tables: return u"Tables";
    case TCatalogQuery::Columns: return u"Columns";
    case TCatalogQuery::ProcedureColumns: return u"ProcedureColumns";
    case TCatalogQuery::Statistics: return u"Statistics";
    case TCatalogQuery::PrimaryKeys: return u"PrimaryKeys";
    case TCatalogQuery::Procedures: return u"Procedures";
    }
    return u"?";
}

}  // namespace

std::shared_ptr<TMetaServer> NewMetaServer(const String& Edition)
{
    auto s = std::make_shared<TMetaServer>();
    s->Edition = Edition;
    TMetaServer* raw = s.get();
    s->Server->OnExecute = [raw](const String& sql, const std::vector<TBackendParam>*) {
        TScriptedBatch b;
        std::unique_lock<std::mutex> lock(raw->Lock);
        TScriptedResult r;
        if (sql.find(u"SERVERPROPERTY('EDITION')") != String::npos) {
            r.Columns = {OleDbProvider::TextColumn(u"EDITION")};
            r.Rows = {{raw->Edition}};
        } else {
            raw->Statements.push_back(sql);
            r.Columns = {OleDbProvider::TextColumn(u"NAME")};
            bool answered = false;
            for (auto it = raw->Scripts.begin(); it != raw->Scripts.end(); ++it) {
                const auto& script = *it;
                if (sql.find(script.Part) != String::npos) {
                    answered = true;
                    r.Columns.clear();
                    for (const String& c : script.Columns)
                        r.Columns.push_back(ColumnOf(c));
                    r.Rows = RowsOf(r.Columns, script.Rows);
                    for (const String& o : script.Outputs)
                        b.OutputValues.push_back(o);
                    if (r.Columns.empty())
                        r.RowsAffected = 0;
                    if (script.Once)
                        raw->Scripts.erase(it);
                    break;
                }
            }
            if (!answered && sql.find(u"WAITFOR") != String::npos) {
                lock.unlock();
                // Held until released: the bound (about two minutes) only
                // keeps a test that never releases it from hanging.
                for (int i = 0; i < 120000 && raw->Held; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.lock();
            }
        }
        b.Results.push_back(std::move(r));
        return b;
    };
    s->Server->OnCatalog = [raw](TCatalogQuery q, const TCatalogArgs& a) {
        std::lock_guard<std::mutex> lock(raw->Lock);
        raw->CatalogCalls.push_back(String(QueryName(q)) + u"|" + Arg(a.Catalog) + u"|" + Arg(a.Schema) + u"|" +
                                    Arg(a.Name) + u"|" + Arg(a.Column));
        TScriptedBatch b;
        TScriptedResult r;
        std::size_t width = 0;
        for (const auto& row : raw->CatalogRows)
            width = std::max(width, row.size());
        for (std::size_t i = 0; i < std::max<std::size_t>(width, 1); ++i)
            r.Columns.push_back(OleDbProvider::TextColumn(u"C"));
        for (const auto& row : raw->CatalogRows) {
            std::vector<TBackendValue> v;
            for (const String& t : row)
                v.push_back(ValueOf(t, TBackendType::WString));
            r.Rows.push_back(std::move(v));
        }
        b.Results.push_back(std::move(r));
        return b;
    };
    return s;
}

void RegisterMetaServer(const std::shared_ptr<TMetaServer>& Server)
{
    std::shared_ptr<TScriptedServer> s = Server->Server;
    RegisterOleDbProvider({CLSID_SQLOLEDB, CLSID_SQLNCLI, CLSID_SQLNCLI10, CLSID_SQLNCLI11},
                          [s](const TBackendTarget&) { return s->CreateConnection(); });
}

std::vector<String> TakeStatements(TMetaServer& Server)
{
    std::lock_guard<std::mutex> lock(Server.Lock);
    return std::exchange(Server.Statements, {});
}

std::vector<String> TakeCatalogCalls(TMetaServer& Server)
{
    std::lock_guard<std::mutex> lock(Server.Lock);
    return std::exchange(Server.CatalogCalls, {});
}

void SetCatalogRows(TMetaServer& Server, const std::vector<std::vector<String>>& Rows)
{
    std::lock_guard<std::mutex> lock(Server.Lock);
    Server.CatalogRows = Rows;
}

void ScriptStatement(TMetaServer& Server, const String& Part, const std::vector<String>& Columns,
                     const std::vector<std::vector<String>>& Rows, const std::vector<String>& Outputs,
                     bool Once)
{
    std::lock_guard<std::mutex> lock(Server.Lock);
    Server.Scripts.push_back({Part, Columns, Rows, Outputs, Once});
}

void HoldWaits(TMetaServer& Server, bool Hold)
{
    Server.Held = Hold;
}

ComPtr<IRowset> FixedRowset(const std::vector<String>& Columns, const std::vector<std::vector<String>>& Rows)
{
    std::vector<TBackendColumn> cols;
    for (const String& c : Columns)
        cols.push_back(ColumnOf(c));
    std::vector<std::vector<TBackendValue>> rows = RowsOf(cols, Rows);
    ComPtr<IUnknown> unknown = OleDbProvider::CreateFixedRowset(std::move(cols), std::move(rows), {});
    ComPtr<IRowset> rowset;
    unknown->QueryInterface(IID_IRowset, rowset.PutVoid());
    return rowset;
}

}  // namespace MSMetaTest
