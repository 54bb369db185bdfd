// Smart fetch against the same dataset without it, over generated sequences
// of what a user does (walks, moves, searches on one field or two,
// bookmarks, filters, edits, cancelled edits and edits rolled back with
// their transaction, cached updates, refreshes, sorts) interleaved with
// another client's deletes, case changes and re-inserts of the same keys,
// or the same made by a second dataset on the dataset's own connection;
// blocks of 1 to 500 rows, FetchAll on and off; a key of one field or two
// (with nulls), the dataset alone or a detail whose master moves.
//
// Each sequence runs twice: smart fetch with live blocks and without them,
// each beside a reference, the same query with smart fetch off (and FetchAll
// on), on its own copy of the table, given the same outside changes at the
// same steps. The reference is driven through the same operations; the
// harness only keeps it standing where the smart dataset stands and hides
// from it, by a filter of its own, the rows the smart dataset found gone. A
// row counts as found gone when the server's log shows a fetch of its block
// while the server (psql) did not hold it; rows found gone by the step
// itself are hidden before the reference takes it, those found only by
// reading the record the step ended on (a move reads keys only) after.
// After every step the smart dataset must show what the reference shows:
// the same record, RecNo, RecordCount, Eof/Bof (after a refresh neither on
// a record and both on none; not after a filter is switched or a Lookup)
// and results. A step that ends on a record whose row
// is gone is held to the same: its key is the one the reference came to (or
// stood beside), its RecNo that of its place (the next record shown, past
// the last the count). Values are checked against psql exactly: a row's
// values are the server's at the last fetch the log shows for it, unless
// the dataset changed them since (a search that leaves the dataset on its
// record may show it as it was shown; a record with a pending cached change
// keeps its block's data over a fetch); a record whose row was found gone
// raises "Record is not found" on every read of a field that comes by key
// and on Edit, Delete and RefreshRecord. After every write each table
// (psql) must equal its reference's, the rows found gone since the last
// Refresh and not put back aside (those must not change).
//
// KVX_SMARTFETCH_SEED=n replays one seed; KVX_SMARTFETCH_SEEDS=n runs n
// seeds (20 by default, which take every operation and road) from
// KVX_SMARTFETCH_FIRST (1 by default); KVX_SMARTFETCH_FIXED=i replays fixed
// case i alone;
// KVX_SMARTFETCH_LOG=1 prints each case, its steps and the fetches the
// server logged. A failing sequence is printed as the table entry that
// replays it.
#include "OLEDBConnectionTestSupport.h"
#include "sqlserver/MSAccess.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace MSSmartFetchDiffPgTest {

// ---- Operations

enum class K {
    First, Next, Prior, Last, MoveBy, RecNo, Read, Locate, Lookup, MarkSet, MarkGo, FilterText, FilterFn,
    Unfilter, Edit, EditCancel, Delete, Insert, Refresh, RefreshRecord, Apply, Cancel, Index,
    // An edit posted in a transaction of the connection, then rolled back.
    Rollback,
    // The master moved to another cat (a detail's cases only).
    Master,
    // Another client's changes, by psql (B = 1: by a command on each
    // dataset's own connection).
    ODelete, OCase, OReinsert
};
const char* const KindNames[] = {"First", "Next", "Prior", "Last", "MoveBy", "RecNo", "Read", "Locate", "Lookup",
                                 "MarkSet", "MarkGo", "FilterText", "FilterFn", "Unfilter", "Edit", "EditCancel", "Delete",
                                 "Insert", "Refresh", "RefreshRecord", "Apply", "Cancel", "Index", "Rollback", "Master", "ODelete",
                                 "OCase", "OReinsert"};
static_assert(std::size(KindNames) == static_cast<std::size_t>(K::OReinsert) + 1);

// What A, B and S mean depends on the kind:
//   most moves: A = fields read after the step (1 cat, 2 name, 4 calc; the key always);
//   MoveBy, RecNo: B = distance or number; MarkSet, MarkGo: B = slot;
//   Locate, Lookup: S = "field:value" or "f1;f2:v1;v2", B = options (1 partial, 2
//   case-insensitive);
//   FilterText: S = the filter; FilterFn: B = cat, A = 1 when calc must be 7 too;
//   Edit, EditCancel, Rollback: A = 1 cat, 2 name, B = the value (name: "ed <B>"); Insert: A = cat,
//   B = key;
//   Index: S = IndexFieldNames; Master: B = the cat; ODelete, OCase, OReinsert: A = key.
struct TOp {
    TOp(K Kind_ = K::Read, int A_ = 0, int B_ = 0, std::string S_ = {})
        : Kind(Kind_), A(A_), B(B_), S(std::move(S_))
    {
    }
    K Kind;
    int A, B;
    std::string S;
};

struct TCase {
    int Rows;
    bool Calc, Cached;
    std::vector<TOp> Ops;
    int FetchRows = 4;
    // The smart dataset with FetchAll off; its reference keeps it on: with
    // every key read at Open, RecordCount is the number of keys.
    bool FetchAllOff = false;
    // The key fields: 0 id; 1 id and cat (a composite key, edited in part
    // when cat is); 2 the same with cat null in every sixth row.
    int Keys = 0;
    // The dataset a detail of a master over the cats (standing on cat 0 at
    // first): 1 by a parameter of its query, 2 by a local link.
    int Master = 0;
};

std::string Quoted(const std::string& S)
{
    std::string out = "\"";
    for (char ch : S)
        out += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    return out + "\"";
}

// The case as the table entry that replays it, one operation a line.
std::string Listing(const TCase& C, std::size_t Mark = std::string::npos)
{
    std::ostringstream out;
    out << "{" << C.Rows << ", " << (C.Calc ? "true" : "false") << ", " << (C.Cached ? "true" : "false")
        << ", {\n";
    for (std::size_t i = 0; i < C.Ops.size(); ++i) {
        const TOp& o = C.Ops[i];
        out << "    {K::" << KindNames[static_cast<int>(o.Kind)] << ", " << o.A << ", " << o.B << ", " << Quoted(o.S)
            << "}," << (i == Mark ? "  // <-- fails here" : "") << "\n";
    }
    out << "}";
    if (C.FetchRows != 4 || C.FetchAllOff || C.Keys || C.Master)
        out << ", " << C.FetchRows << ", " << (C.FetchAllOff ? "true" : "false");
    if (C.Keys || C.Master)
        out << ", " << C.Keys;
    if (C.Master)
        out << ", " << C.Master;
    out << "}";
    return out.str();
}

// ---- Generator

TCase Generate(unsigned Seed)
{
    std::mt19937 rng(Seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    TCase c;
    c.Rows = pick(12, 40);
    c.Calc = pick(0, 1) == 1;
    c.Cached = pick(0, 2) == 0;
    static const int blocks[] = {1, 2, 4, 4, 7, 500};
    c.FetchRows = blocks[pick(0, 5)];
    c.FetchAllOff = pick(0, 3) == 0;
    c.Keys = std::max(0, pick(-2, 2));
    c.Master = std::max(0, pick(-3, 2));
    const int count = pick(20, 60);
    std::set<int> touched, deletedOutside;
    bool pendingPossible = false, rolledBack = false, calcFiltered = false;
    int nextKey = 1000;
    const int allMask = c.Calc ? 7 : 3;
    auto mask = [&] { return pick(0, 2) == 0 ? 0 : pick(1, allMask); };
    auto key = [&] { return pick(1, c.Rows); };
    while (static_cast<int>(c.Ops.size()) < count) {
        if (!c.Cached && pick(0, 24) == 0 && !calcFiltered) {
            // A rolled-back edit stays shown in the reference, read once,
            // while the smart side shows the server's row again at its
            // block's next fetch: searches, filters and sorts that could
            // tell the two apart are not made after one. It edits the
            // name, which only name searches and the calculated field
            // read; it is not made while a filter on the calculated field
            // may be set.
            c.Ops.push_back({K::Rollback, 2, pick(100, 9999)});
            rolledBack = true;
            continue;
        }
        // A detail read again with cached updates pending is not a road
        // of this test.
        if (c.Master && pick(0, 14) == 0 && !(c.Cached && c.Master == 1)) {
            c.Ops.push_back({K::Master, 0, pick(0, 4)});
            continue;
        }
        const int r = pick(0, 99);
        TOp o{K::Read};
        if (r < 8)
            o = {K::First, mask()};
        else if (r < 20)
            o = {K::Next, mask()};
        else if (r < 26)
            o = {K::Prior, mask()};
        else if (r < 29)
            o = {K::Last, mask()};
        else if (r < 33)
            o = {K::MoveBy, mask(), pick(0, 1) ? pick(2, 6) : -pick(2, 6)};
        else if (r < 38)
            o = {K::RecNo, mask(), pick(1, c.Rows)};
        else if (r < 42)
            o = {K::Read, pick(1, allMask)};
        else if (r < 53) {
            o.Kind = r < 50 ? K::Locate : K::Lookup;
            o.A = mask();
            const int field = pick(0, 3);
            if (field == 3) {
                // Two fields at once: the key's own cat half the time, so
                // that both are found and not found.
                const int k = pick(0, 4) == 0 ? pick(c.Rows + 1, c.Rows + 5) : key();
                o.S = "cat;id:" + std::to_string(pick(0, 1) ? k * 7 % 5 : pick(0, 4)) + ";" + std::to_string(k);
            }
            else if (field == 0)
                o.S = "id:" + std::to_string(pick(0, 4) == 0 ? pick(c.Rows + 1, c.Rows + 5) : key());
            else if (field == 1)
                o.S = "cat:" + std::to_string(pick(0, 5));
            else if (rolledBack)
                continue;
            else {
                // A name as the rows were filled. A case-sensitive search
                // is made only where no row it could match has had its case
                // changed by the other client: the smart dataset may hold a
                // newer case than the reference, which is not a difference.
                const int k = key();
                std::string name = "name " + std::to_string(k);
                o.B = pick(0, 3);
                if (o.B & 1)
                    name.pop_back();
                bool clean = true;
                for (int j = 1; j <= c.Rows; ++j) {
                    const std::string n = "name " + std::to_string(j);
                    if ((o.B & 1 ? n.starts_with(name) : n == name) && touched.count(j))
                        clean = false;
                }
                // Lookup compares exactly, whatever the options.
                if (!clean && o.Kind == K::Lookup)
                    continue;
                if (!clean)
                    o.B |= 2;
                if (o.B & 2 && pick(0, 1))
                    for (char& ch : name)
                        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                o.S = "name:" + name;
            }
        }
        else if (r < 55)
            o = {K::MarkSet, 0, pick(0, 1)};
        else if (r < 58)
            o = {K::MarkGo, mask(), pick(0, 1)};
        else if (r < 61) {
            static const char* const texts[] = {"cat = %d", "cat <> %d AND id > 6", "cat = %d OR id < 4",
                                                "calc = 7 AND cat = %d"};
            char buf[64];
            const int text = pick(0, c.Calc && !rolledBack ? 3 : 2);
            std::snprintf(buf, sizeof buf, texts[text], pick(0, 4));
            o = {K::FilterText, 0, 0, buf};
            calcFiltered = calcFiltered || text == 3;
        }
        else if (r < 63) {
            o = {K::FilterFn, c.Calc && !rolledBack ? pick(0, 1) : 0, pick(0, 4)};
            calcFiltered = calcFiltered || o.A == 1;
        }
        else if (r < 65) {
            o = {K::Unfilter};
            calcFiltered = false;
        }
        else if (r < 73) {
            o = {r < 71 ? K::Edit : K::EditCancel, c.Master ? 2 : pick(1, 2), 0};
            o.B = o.A == 1 ? pick(0, 9) : pick(100, 9999);
            pendingPossible = true;
        }
        else if (r < 76) {
            o = {K::Delete};
            pendingPossible = true;
        }
        else if (r < 78) {
            o = {K::Insert, pick(0, 4), nextKey++};
            pendingPossible = true;
        }
        else if (r < 80) {
            // A refresh over pending cached updates now and then.
            if (c.Cached && pendingPossible && pick(0, 2) != 0)
                continue;
            o = {K::Refresh, mask()};
        }
        else if (r < 82)
            o = {K::RefreshRecord, mask()};
        else if (r < 85) {
            if (!c.Cached)
                continue;
            o = {r < 84 ? K::Apply : K::Cancel, mask()};
            pendingPossible = false;
        }
        else if (r < 87) {
            static const char* const orders[] = {"cat;id", "id DESC", ""};
            o = {K::Index, 0, 0, orders[pick(0, 2)]};
        }
        else if (r < 93) {
            o = {K::ODelete, key(), pick(0, 3) == 0};
            deletedOutside.insert(o.A);
        }
        else if (r < 97) {
            o = {K::OCase, key(), pick(0, 3) == 0};
            touched.insert(o.A);
        }
        else {
            if (deletedOutside.empty())
                continue;
            auto it = deletedOutside.begin();
            std::advance(it, pick(0, static_cast<int>(deletedOutside.size()) - 1));
            o = {K::OReinsert, *it, pick(0, 3) == 0};
            touched.insert(*it);
            deletedOutside.erase(it);
        }
        c.Ops.push_back(o);
    }
    return c;
}

// ---- The server's side: psql and the server's log

struct TRow {
    std::string Cat, Name;
    bool operator==(const TRow&) const = default;
};
using TTable = std::map<int, TRow>;

// The server's own client (psql), kept running for the whole test: a
// statement's answer is read up to a marker echoed after it.
class TPsql {
public:
    explicit TPsql(TPgCluster* Cluster)
    {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            throw Exception(u"no pipe for psql");
        const std::string psql = TPgCluster::FindServerBinaries() + "/psql";
        const std::string host = Cluster->GetSocketDir();
        FPid = ::fork();
        if (FPid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(psql.c_str(), "psql", "-XAtq", "-h", host.c_str(), "-U", TPgCluster::UserName, "-d",
                    TPgCluster::DatabaseName, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        FTo = ::fdopen(in[1], "w");
        FFrom = ::fdopen(out[0], "r");
        Run("SET client_min_messages = warning;");
    }
    ~TPsql()
    {
        std::fclose(FTo);
        std::fclose(FFrom);
        int status;
        ::waitpid(FPid, &status, 0);
    }
    // The answer to Sql, one row a line; an error raises.
    std::string Run(const std::string& Sql)
    {
        std::fprintf(FTo, "%s\n\\echo %s\n", Sql.c_str(), Marker);
        std::fflush(FTo);
        std::string out, line;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, FFrom)) {
            line += buf;
            if (line.empty() || line.back() != '\n')
                continue;
            if (line == std::string(Marker) + "\n") {
                if (out.find("ERROR:") != std::string::npos)
                    throw Exception(UTF8ToString("psql: " + Sql + "\n" + out));
                return out;
            }
            out += line;
            line.clear();
        }
        throw Exception(UTF8ToString("psql ended: " + Sql + "\n" + out));
    }

private:
    static constexpr const char* Marker = "--kvx-end--";
    pid_t FPid = -1;
    FILE* FTo = nullptr;
    FILE* FFrom = nullptr;
};

// Rows of Table and Ref ("<which>|id|cat|name" lines, '~' for null) after
// running Before.
void Snapshot(TPsql& Psql, const std::string& Before, const std::string& Table, const std::string& Ref,
              TTable& T, TTable& R)
{
    auto sel = [](const std::string& which, const std::string& t) {
        return "SELECT '" + which + "', id, coalesce(cat::text, '~'), coalesce(name, '~') FROM " + t;
    };
    const std::string out = Psql.Run(Before + sel("t", Table) + " UNION ALL " + sel("r", Ref) + ";");
    T.clear();
    R.clear();
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::size_t from = 0;
        for (int i = 0; i < 3; ++i) {
            const std::size_t bar = line.find('|', from);
            f.push_back(line.substr(from, bar - from));
            from = bar + 1;
        }
        f.push_back(line.substr(from));
        (f[0] == "t" ? T : R)[std::stoi(f[1])] = TRow{f[2], f[3]};
    }
}

// A statement that read rows of a table by their keys, as the server's log
// has it: a block's data ("WHERE ((id=$1) OR ...") or a record's refresh.
struct TFetch {
    std::string Table;
    bool Block;
    std::vector<int> Keys;
};

class TServerLog {
public:
    explicit TServerLog(TPgCluster* Cluster)
        : FPath(Cluster->GetSocketDir() + "/server.log"), FOffset(ServerLogSize(*Cluster))
    {
    }
    // The fetches logged since the last call, of the tables named.
    std::vector<TFetch> Since(const std::vector<std::string>& Tables)
    {
        std::ifstream in(FPath);
        in.seekg(static_cast<std::streamoff>(FOffset));
        std::vector<std::pair<std::string, std::string>> entries; // text, parameters
        bool open = false;
        std::string line;
        std::streamoff last = static_cast<std::streamoff>(FOffset);
        while (std::getline(in, line)) {
            if (in.eof())
                break; // a line the server is still writing
            last = in.tellg();
            const bool stamped = line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                                 line[4] == '-';
            if (!stamped) {
                if (open)
                    entries.back().first += " " + line;
                continue;
            }
            open = false;
            std::size_t at;
            if ((at = line.find("LOG:  statement: ")) != std::string::npos ||
                (at = line.find("LOG:  execute ")) != std::string::npos) {
                entries.push_back({line.substr(at), ""});
                open = true;
            }
            else if ((at = line.find("DETAIL:  parameters: ")) != std::string::npos && !entries.empty())
                entries.back().second = line.substr(at + 21);
        }
        FOffset = static_cast<std::uintmax_t>(last);
        std::vector<TFetch> out;
        for (auto& [text, params] : entries) {
            if (std::getenv("KVX_SMARTFETCH_LOG"))
                std::printf("LOG %s || %s\n", text.c_str(), params.c_str());
            std::string flat, lower;
            for (char ch : text) {
                const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                lower += std::isspace(static_cast<unsigned char>(ch)) ? ' ' : l;
                if (!std::isspace(static_cast<unsigned char>(ch)))
                    flat += l;
            }
            if (flat.find("select") == std::string::npos || flat.find("where") == std::string::npos ||
                flat.find("1=0") != std::string::npos || flat.find("update") != std::string::npos)
                continue;
            for (const std::string& t : Tables) {
                const std::size_t from = lower.find("from ");
                if (from == std::string::npos)
                    continue;
                const std::size_t at = lower.find(t, from);
                if (at == std::string::npos)
                    continue;
                const char after = at + t.size() < lower.size() ? lower[at + t.size()] : ' ';
                if (std::isalnum(static_cast<unsigned char>(after)) || after == '_')
                    continue;
                // A block's data names its keys in brackets, after the
                // detail's own condition where there is one.
                TFetch f{t, flat.find("((id=$") != std::string::npos, {}};
                // $1 = '9', $2 = NULL: the values bound to "id=$n" (a
                // composite key binds cat too, or tests it for null).
                for (std::size_t d = params.find('$'); d != std::string::npos; d = params.find('$', d + 1)) {
                    std::size_t e = d + 1;
                    while (e < params.size() && std::isdigit(static_cast<unsigned char>(params[e])))
                        ++e;
                    // The table's other columns are cat and name: "id="
                    // names the key (the text has no blanks left).
                    bool isId = false;
                    for (const std::string& mark : {"id=" + params.substr(d, e - d), "id\"=" + params.substr(d, e - d)})
                        for (std::size_t at = flat.find(mark); at != std::string::npos && !isId;
                             at = flat.find(mark, at + 1)) {
                            const std::size_t end = at + mark.size();
                            isId = end == flat.size() || !std::isdigit(static_cast<unsigned char>(flat[end]));
                        }
                    const std::size_t q = params.find(" = ", e);
                    if (isId && q == e && q + 3 < params.size() && params[q + 3] == '\'')
                        f.Keys.push_back(std::stoi(params.substr(q + 4)));
                }
                out.push_back(std::move(f));
            }
        }
        return out;
    }

private:
    std::string FPath;
    std::uintmax_t FOffset;
};

// ---- One dataset and what it should hold

const char* const NotFound = "Record is not found";

struct TLocal {
    std::string Value;
    bool Pending;
    int Step;
    // The applied change a pending one was made over: a cancel shows it
    // again.
    std::shared_ptr<TLocal> Applied;
};

struct TSide {
    std::unique_ptr<TMSConnection> Connection;
    // The master of a detail, and the cat it stands on.
    std::unique_ptr<TMSQuery> MasterQ;
    std::unique_ptr<TDataSource> MasterSource;
    int MasterCat = 0;
    std::unique_ptr<TMSQuery> Q;
    // A second dataset on the same connection, writing what Q reads.
    std::unique_ptr<TMSQuery> Other;
    std::string Table;
    bool Smart = false;
    TField *Id = nullptr, *Cat = nullptr, *Name = nullptr, *Calc = nullptr;
    // What the dataset holds: the server's values at the last fetch of each
    // key, and its own changes since (field 1 cat, 2 name).
    std::map<int, TRow> Fetched;
    std::map<int, int> FetchStep;
    // A composite key's cat, read with the keys at Open and Refresh.
    std::map<int, std::string> KeyCat;
    // The records the dataset inserted since the result was last read.
    std::set<int> Inserted;
    std::map<int, std::map<int, TLocal>> Local;
    std::set<int> Gone, EverGone; // smart: rows found gone
    // Reference: the rows hidden (the smart side's gone ones) and the
    // user's OnFilterRecord.
    std::set<int> Hidden;
    bool Unhide = false;
    std::function<bool(TDataSet*)> UserFilter;
    TFilterRecordEvent Handler;
    bool UserFiltered = false;
    bool HeldGone = false; // the smart side stood on a row found gone
    TBookmark Marks[2];
    // The key of the record each bookmark names; 0 once it names only a
    // number (taken before a Refresh): the jump then stands on the record
    // that has the number. One to a record the dataset deleted keeps its
    // key: a cancel of cached updates may bring the record back.
    int MarkKeys[2] = {0, 0};
};

std::string Shown(TField* F)
{
    try {
        return F->GetIsNull() ? "<null>" : StringToUTF8(F->GetAsString());
    }
    catch (const Exception& e) {
        return std::string("!") + e.what();
    }
}

// What the caller sees after a step.
struct TObs {
    std::string Result; // the operation's own result or exception
    bool HasKey = false;
    int Key = 0;
    std::map<int, std::string> Fields; // 1 cat, 2 name, 4 calc
    int RecNo = 0, Count = 0;
    bool Eof = false, Bof = false;
    std::string Text() const
    {
        std::ostringstream out;
        out << "[" << Result << "] ";
        if (HasKey)
            out << "id " << Key;
        else
            out << "no record";
        for (auto& [f, v] : Fields)
            out << (f == 1 ? " cat " : f == 2 ? " name " : " calc ") << v;
        out << " | RecNo " << RecNo << " of " << Count << (Eof ? " Eof" : "") << (Bof ? " Bof" : "");
        return out.str();
    }
};

TObs Observe(TSide& S, int Mask, const std::string& Result)
{
    TObs o;
    o.Result = Result;
    TMSQuery& q = *S.Q;
    if (!q.GetActive())
        return o;
    if (!q.IsEmpty()) {
        const std::string k = Shown(S.Id);
        if (k != "<null>" && k[0] != '!') {
            o.HasKey = true;
            o.Key = std::stoi(k);
        }
        for (int f : {1, 2, 4})
            if (Mask & f && (f != 4 || S.Calc))
                o.Fields[f] = Shown(f == 1 ? S.Cat : f == 2 ? S.Name : S.Calc);
    }
    o.RecNo = q.GetRecNo();
    o.Count = q.GetRecordCount();
    o.Eof = q.GetEof();
    o.Bof = q.GetBof();
    return o;
}

int Mask(const TOp& O)
{
    switch (O.Kind) {
    case K::MarkSet:
    case K::FilterText:
    case K::FilterFn:
    case K::Unfilter:
    case K::Delete:
    case K::Index:
        return 0;
    case K::Edit:
    case K::EditCancel:
    case K::Rollback:
    case K::Insert:
        return 3;
    default:
        return O.A;
    }
}

// ---- Running an operation

Variant SearchValue(const std::string& S)
{
    const std::string fields = S.substr(0, S.find(':')), v = S.substr(S.find(':') + 1);
    if (fields.find(';') != std::string::npos) {
        // Fields other than name hold integers.
        std::vector<Variant> values;
        std::istringstream in(v);
        for (std::string one; std::getline(in, one, ';');)
            values.push_back(Variant(std::stoi(one)));
        return VarArrayOf(values);
    }
    return S.starts_with("name") ? Variant(UTF8ToString(v)) : Variant(std::stoi(v));
}

std::function<bool(TDataSet*)> FilterOf(const TOp& O)
{
    const int cat = O.B;
    const bool calc = O.A == 1;
    return [cat, calc](TDataSet* d) {
        return d->FieldByName(u"cat")->GetAsInteger() == cat &&
               (!calc || d->FieldByName(u"calc")->GetAsInteger() == 7);
    };
}

// The reference hides its smart side's gone rows by filtering anew (which
// stands it on its first record).
void Refilter(TSide& R) { R.Q->SetOnFilterRecord(R.Handler); }

// An edit's value: cat, or the name "ed <B>".
void SetEdited(TSide& S, const TOp& O)
{
    if (O.A == 1)
        S.Cat->SetAsInteger(O.B);
    else
        S.Name->SetAsString(UTF8ToString("ed " + std::to_string(O.B)));
}

std::string Run(TSide& S, const TOp& O)
{
    TMSQuery& q = *S.Q;
    try {
        switch (O.Kind) {
        case K::First: q.First(); break;
        case K::Next: q.Next(); break;
        case K::Prior: q.Prior(); break;
        case K::Last: q.Last(); break;
        case K::MoveBy: return std::to_string(q.MoveBy(O.B));
        case K::RecNo: q.SetRecNo(O.B); break;
        case K::Read: break;
        case K::Locate: {
            TLocateOptions opt;
            if (O.B & 1)
                opt.Include(loPartialKey);
            if (O.B & 2)
                opt.Include(loCaseInsensitive);
            return q.Locate(UTF8ToString(O.S.substr(0, O.S.find(':'))), SearchValue(O.S), opt) ? "found"
                                                                                                 : "not found";
        }
        case K::Lookup: {
            const Variant v = q.Lookup(UTF8ToString(O.S.substr(0, O.S.find(':'))), SearchValue(O.S), u"id");
            return v.IsNull() ? "null" : StringToUTF8(v.AsString());
        }
        case K::MarkSet:
            S.Marks[O.B] = q.GetBookmark();
            S.MarkKeys[O.B] = q.IsEmpty() ? 0 : S.Id->GetAsInteger();
            break;
        case K::MarkGo:
            if (S.Marks[O.B].empty())
                return "no mark";
            q.GotoBookmark(S.Marks[O.B]);
            break;
        case K::FilterText:
            if (S.Smart) {
                q.SetFilter(UTF8ToString(O.S));
                q.SetFiltered(true);
            }
            else {
                // Switching a filter on keeps the record the dataset stood
                // on when the filter keeps it.
                // The same text again changes nothing.
                if (S.UserFiltered && q.GetFilter() == UTF8ToString(O.S))
                    break;
                const bool keep = !S.UserFiltered && !q.IsEmpty() && !S.HeldGone;
                const Variant key = keep ? Variant(S.Id->GetAsInteger()) : Variant();
                q.SetFilter(UTF8ToString(O.S));
                Refilter(S);
                if (keep)
                    q.Locate(u"id", key, {});
                S.UserFiltered = true;
            }
            break;
        case K::FilterFn:
            if (S.Smart) {
                auto f = FilterOf(O);
                q.SetOnFilterRecord([f](TDataSet* d, bool& accept) { accept = f(d); });
                q.SetFiltered(true);
            }
            else {
                S.UserFilter = FilterOf(O);
                Refilter(S);
                S.UserFiltered = true;
            }
            break;
        case K::Unfilter:
            if (S.Smart) {
                q.SetFiltered(false);
                q.SetOnFilterRecord(nullptr);
            }
            q.SetFilter(String());
            S.UserFilter = nullptr;
            S.UserFiltered = false;
            if (!S.Smart)
                Refilter(S);
            break;
        case K::Edit:
            // Edit on an empty dataset would insert; a user edits a record.
            if (q.IsEmpty())
                return "empty";
            q.Edit();
            SetEdited(S, O);
            q.Post();
            break;
        case K::EditCancel:
            if (q.IsEmpty())
                return "empty";
            q.Edit();
            SetEdited(S, O);
            q.Cancel();
            break;
        case K::Rollback: {
            if (q.IsEmpty())
                return "empty";
            TMSConnection& c = *S.Connection;
            c.StartTransaction();
            try {
                q.Edit();
                SetEdited(S, O);
                q.Post();
            }
            catch (...) {
                if (q.GetState() == dsEdit)
                    q.Cancel();
                c.Rollback();
                throw;
            }
            c.Rollback();
            break;
        }
        case K::Delete: q.Delete(); break;
        case K::Master:
            // The master standing where it stood does not move: the
            // detail is not read again.
            if (O.B == S.MasterCat)
                return "same master";
            if (!S.MasterQ->Locate(u"cat", Variant(O.B), {}))
                return "no master";
            S.MasterCat = O.B;
            break;
        case K::Insert:
            q.Insert();
            S.Id->SetAsInteger(O.B);
            // A detail's record takes its master's cat.
            S.Cat->SetAsInteger(S.MasterQ ? S.MasterCat : O.A);
            S.Name->SetAsString(UTF8ToString("new " + std::to_string(O.B)));
            q.Post();
            break;
        case K::Refresh: q.Refresh(); break;
        case K::RefreshRecord: q.RefreshRecord(); break;
        case K::Apply:
            try {
                q.ApplyUpdates();
                q.CommitUpdates();
            }
            catch (...) {
                q.CancelUpdates();
                throw;
            }
            break;
        case K::Cancel: q.CancelUpdates(); break;
        case K::Index: q.SetIndexFieldNames(UTF8ToString(O.S)); break;
        default: break;
        }
    }
    catch (const Exception& e) {
        if (q.GetState() == dsEdit || q.GetState() == dsInsert)
            q.Cancel();
        return std::string("!") + e.what();
    }
    return "";
}

// ---- The comparer

class TPair {
public:
    TPair(TPgCluster* Cluster, TPsql& Psql, const TCase& C, bool LiveBlock)
        : FCluster(Cluster), FPsql(Psql), FCase(C), FLive(LiveBlock), FLog(Cluster)
    {
        const std::string suffix = LiveBlock ? "live" : "nolive";
        FS.Table = "sfd_smart_" + suffix;
        FR.Table = "sfd_ref_" + suffix;
        std::string sql;
        for (const std::string& t : {FS.Table, FR.Table})
            sql += "DROP TABLE IF EXISTS " + t + ", " + t + "_gone; CREATE TABLE " + t +
                   " (id int PRIMARY KEY, cat int, name varchar(20)); CREATE TABLE " + t + "_gone (LIKE " + t +
                   "); INSERT INTO " + t + " SELECT x, " +
                   (C.Keys == 2 ? "CASE WHEN x % 6 = 0 THEN NULL ELSE (x * 7) % 5 END" : "(x * 7) % 5") +
                   ", 'name ' || x FROM generate_series(1, " + std::to_string(C.Rows) + ") AS x; DROP TABLE IF EXISTS " +
                   t + "_m; CREATE TABLE " + t + "_m AS SELECT x AS cat FROM generate_series(0, 4) AS x; ";
        Snapshot(FPsql, sql, FS.Table, FR.Table, FSnapS, FSnapR);
        Open(FS, true);
        Open(FR, false);
        for (auto& [k, row] : FSnapR) {
            FR.Fetched[k] = row;
            FR.FetchStep[k] = 0;
        }
        if (C.Keys)
            for (auto& [k, row] : FSnapS)
                FS.KeyCat[k] = row.Cat;
        FStep = 0;
        TakeFetches();
    }

    // Runs the case; the first difference, or empty.
    std::string Play()
    {
        for (FStep = 1; FStep <= static_cast<int>(FCase.Ops.size()); ++FStep) {
            std::string failure;
            try {
                failure = StepOnce(FCase.Ops[static_cast<std::size_t>(FStep - 1)]);
            }
            catch (const std::exception& e) {
                failure = std::string("harness: ") + e.what();
            }
            if (!failure.empty())
                return "step " + std::to_string(FStep) + ": " + failure;
        }
        return "";
    }
    int FailedStep() const { return FStep; }

private:
    void Open(TSide& S, bool Smart)
    {
        OLEDBConnTest::RegisterPg(FCluster);
        S.Smart = Smart;
        S.Connection = std::make_unique<TMSConnection>(nullptr);
        S.Connection->SetLoginPrompt(false);
        S.Connection->SetDatabase(u"postgres");
        S.Connection->Connect();
        S.Connection->ExecSQL(u"SET log_statement = 'all'");
        S.Q = std::make_unique<TMSQuery>(nullptr);
        TMSQuery& q = *S.Q;
        q.SetConnection(S.Connection.get());
        q.SetSQLText(UTF8ToString("SELECT id, cat, name FROM " + S.Table + (FCase.Master == 1 ? " WHERE cat = :cat" : "") +
                                  " ORDER BY id"));
        if (FCase.Master) {
            S.MasterQ = std::make_unique<TMSQuery>(nullptr);
            S.MasterQ->SetConnection(S.Connection.get());
            S.MasterQ->SetSQLText(UTF8ToString("SELECT cat FROM " + S.Table + "_m ORDER BY cat"));
            S.MasterQ->Open();
            S.MasterSource = std::make_unique<TDataSource>(nullptr);
            S.MasterSource->SetDataSet(S.MasterQ.get());
            if (FCase.Master == 2) {
                q.GetOptions()->SetLocalMasterDetail(true);
                q.SetMasterFields(u"cat");
                q.SetDetailFields(u"cat");
            }
            q.SetMasterSource(S.MasterSource.get());
        }
        q.SetFetchRows(FCase.FetchRows);
        if (Smart && FCase.FetchAllOff)
            q.SetFetchAll(false);
        q.SetKeyFields(FCase.Keys ? u"id;cat" : u"id");
        q.GetSmartFetch()->SetLiveBlock(FLive);
        q.GetSmartFetch()->SetEnabled(Smart);
        q.SetCachedUpdates(FCase.Cached);
        if (FCase.Calc) {
            auto add = [&q](TField* f, const Char* name) {
                f->SetFieldName(name);
                f->SetDataSet(&q);
                return f;
            };
            add(new TIntegerField(&q), u"id");
            add(new TIntegerField(&q), u"cat");
            auto* name = new TWideStringField(&q);
            name->SetSize(20);
            add(name, u"name");
            auto* calc = new TIntegerField(&q);
            calc->SetFieldKind(fkCalculated);
            add(calc, u"calc");
            q.OnCalcFields = [name, calc](TDataSet*) {
                calc->SetAsInteger(static_cast<Integer>(name->GetAsString().size()));
            };
        }
        if (!Smart) {
            TSide* s = &S;
            // Closing judges records once the fields are gone.
            S.Handler = [s](TDataSet* d, bool& accept) {
                TField* id = d->FindField(u"id");
                accept = !id || ((s->Unhide || !s->Hidden.count(id->GetAsInteger())) &&
                                 (!s->UserFilter || s->UserFilter(d)));
            };
            q.SetOnFilterRecord(S.Handler);
            q.SetFiltered(true);
        }
        q.Open();
        S.Other = std::make_unique<TMSQuery>(nullptr);
        S.Other->SetConnection(S.Connection.get());
        S.Id = q.FieldByName(u"id");
        S.Cat = q.FieldByName(u"cat");
        S.Name = q.FieldByName(u"name");
        S.Calc = FCase.Calc ? q.FieldByName(u"calc") : nullptr;
    }

    static bool Outside(K Kind) { return Kind == K::ODelete || Kind == K::OCase || Kind == K::OReinsert; }
    static bool Writes(K Kind)
    {
        return Kind == K::Edit || Kind == K::Delete || Kind == K::Insert || Kind == K::Apply ||
               Kind == K::Rollback;
    }

    // The statements of an outside change to table T.
    static std::vector<std::string> OutsideSql(const TOp& O, const std::string& T)
    {
        const std::string k = std::to_string(O.A);
        if (O.Kind == K::ODelete)
            return {"DELETE FROM " + T + "_gone WHERE id = " + k,
                    "WITH d AS (DELETE FROM " + T + " WHERE id = " + k + " RETURNING *) INSERT INTO " + T +
                        "_gone SELECT * FROM d"};
        if (O.Kind == K::OCase)
            return {"UPDATE " + T + " SET name = CASE WHEN name = upper(name) THEN lower(name) ELSE upper(name) " +
                    "END WHERE id = " + k};
        return {"INSERT INTO " + T + " SELECT id, cat, upper(name) FROM " + T + "_gone WHERE id = " + k +
                    " ON CONFLICT DO NOTHING",
                "DELETE FROM " + T + "_gone WHERE id = " + k};
    }

    // Another client's change (psql), or one a second dataset on each
    // side's own connection makes.
    void ChangeOutside(const TOp& O)
    {
        std::string sql;
        for (TSide* s : {&FS, &FR})
            for (const std::string& one : OutsideSql(O, s->Table)) {
                if (!O.B) {
                    sql += one + "; ";
                    continue;
                }
                s->Other->SetSQLText(UTF8ToString(one));
                s->Other->Execute();
            }
        Snapshot(FPsql, sql, FS.Table, FR.Table, FSnapS, FSnapR);
        // A row put back is the server's again: its writes are compared.
        if (O.Kind == K::OReinsert)
            FS.EverGone.erase(O.A);
    }

    // Takes the fetches the log shows into what each side holds: values at
    // the server's state before the step (the step's own writes come after
    // its reads), and rows found gone.
    void TakeFetches()
    {
        for (const TFetch& f : FLog.Since({FS.Table, FR.Table})) {
            TSide& s = f.Table == FS.Table ? FS : FR;
            const TTable& snap = &s == &FS ? FSnapS : FSnapR;
            for (int k : f.Keys) {
                // A record with a change of its own not yet applied keeps
                // its block's data: a fetch of its block reads its key but
                // puts nothing over it. So does a record the dataset
                // inserted (until a refresh reads it again), also when an
                // edit of it was rolled back on the server.
                if (s.Smart && f.Block && (Pending(s, k) || s.Inserted.count(k)))
                    continue;
                auto row = snap.find(k);
                if (row != snap.end()) {
                    s.Fetched[k] = row->second;
                    s.FetchStep[k] = FStep;
                }
                // Keys from 1000 on are the dataset's own inserts: one not
                // applied yet is not on the server, and is not gone.
                else if (f.Block && s.Smart && k < 1000) {
                    s.Gone.insert(k);
                    s.EverGone.insert(k);
                }
            }
        }
    }

    static bool Pending(const TSide& S, int Key)
    {
        auto it = S.Local.find(Key);
        if (it != S.Local.end())
            for (auto& [f, l] : it->second)
                if (l.Pending)
                    return true;
        return false;
    }

    // What the side should show for field F (1 cat, 2 name, 4 calc) of key
    // K; with Row, as of that fetch of it (made at step RowStep) instead of
    // the last one.
    std::string Expected(const TSide& S, int Key, int F, const TRow* Row = nullptr, int RowStep = 0) const
    {
        const int field = F == 4 ? 2 : F;
        std::string v;
        auto local = S.Local.find(Key);
        const TLocal* mine = nullptr;
        if (local != S.Local.end() && local->second.count(field))
            mine = &local->second.at(field);
        auto fetched = S.Fetched.find(Key);
        if (!Row && fetched != S.Fetched.end()) {
            Row = &fetched->second;
            RowStep = S.FetchStep.at(Key);
        }
        if (mine && (mine->Pending || !Row || mine->Step >= RowStep))
            v = mine->Value;
        else if (Row)
            v = field == 1 ? Row->Cat : Row->Name;
        else if (field == 1 && S.KeyCat.count(Key))
            v = S.KeyCat.at(Key);
        else
            return "?(no fetch of " + std::to_string(Key) + " in the server's log)";
        if (v == "~")
            v = "<null>";
        return F == 4 ? std::to_string(v.size()) : v;
    }

    // The rows of the reference in its order, the hidden ones included.
    std::vector<int> RefOrder()
    {
        TMSQuery& q = *FR.Q;
        FR.Unhide = true;
        Refilter(FR);
        std::vector<int> keys;
        for (q.First(); !q.GetEof(); q.Next())
            keys.push_back(FR.Id->GetAsInteger());
        FR.Unhide = false;
        Refilter(FR);
        return keys;
    }

    // The number of the place of Key: one past the records shown before it
    // in the reference's order.
    int PlaceNo(int Key)
    {
        int no = 1;
        for (int k : RefOrder()) {
            if (k == Key)
                break;
            if (!FR.Hidden.count(k))
                ++no;
        }
        return no;
    }

    bool Visible(int Key)
    {
        return FR.Q->Locate(u"id", Variant(Key), {});
    }

    // Stands the reference where the smart side stood before the step:
    // on its record, or, when that is found gone, just before (a forward
    // move) or after (anything else) its place. False when the step is not
    // to be run on the reference.
    bool PlaceReference(const TOp& O, const TObs& Before)
    {
        const bool HadKey = Before.HasKey;
        const int Key = Before.Key;
        if (!HadKey)
            return true;
        if (!FR.Hidden.count(Key)) {
            if (FR.Q->IsEmpty() || FR.Id->GetAsInteger() != Key || FR.Q->GetBof() != Before.Bof ||
                FR.Q->GetEof() != Before.Eof) {
                // Bof and Eof stand only on the first and last records.
                if (Before.Bof)
                    FR.Q->First();
                else if (Before.Eof)
                    FR.Q->Last();
                else
                    Visible(Key);
            }
            return true;
        }
        // The smart side held a record whose row is gone.
        switch (O.Kind) {
        case K::Read:
        case K::Edit:
        case K::EditCancel:
        case K::Rollback:
        case K::Delete:
        case K::RefreshRecord:
        case K::MarkSet:
            return false;
        case K::Lookup:
            // A filtered Lookup judges every record again and comes back
            // to the one it left only when that still passes; a gone row
            // does not, as a row that no longer passes, and it stands on the
            // first.
            if (FS.Q->GetFiltered()) {
                FR.Q->First();
                return true;
            }
            break;
        case K::Refresh:
            // A result read again comes back to the record it left, when
            // its row is in it.
            FFirstAfter = true;
            break;
        case K::Index:
            // A sort comes back to the record it left; from one whose row
            // is gone it stands on the first (below).
            if (!O.S.empty()) {
                FBesideAfter = true;
                return true;
            }
            break;
        default: break;
        }
        return PlaceBeside(O, Key);
    }

    // Stands the reference beside the hidden record Key, in its order now:
    // just before it (a forward move) or after it (anything else).
    bool PlaceBeside(const TOp& O, int Key)
    {
        const std::vector<int> order = RefOrder();
        auto at = std::find(order.begin(), order.end(), Key);
        if (at == order.end())
            throw Exception(UTF8ToString("the record " + std::to_string(Key) + " held is not in the reference"));
        const bool forward = O.Kind == K::Next || (O.Kind == K::MoveBy && O.B > 0);
        if (forward) {
            for (auto it = std::make_reverse_iterator(at); it != order.rend(); ++it)
                if (!FR.Hidden.count(*it) && Visible(*it))
                    return true;
            // Nothing before it: the move starts before the first record.
            FR.Q->First();
            FBeforeFirst = true;
            return true;
        }
        for (auto it = at + 1; it != order.end(); ++it)
            if (!FR.Hidden.count(*it) && Visible(*it))
                return true;
        FR.Q->Last();
        FAfterLast = true;
        return true;
    }

    std::string RunReference(const TOp& O)
    {
        if (FBeforeFirst && (O.Kind == K::Next || O.Kind == K::MoveBy)) {
            // First stands on what a move from before the first reaches.
            return O.Kind == K::MoveBy ? std::to_string(FR.Q->MoveBy(O.B - 1) + 1) : "";
        }
        if (FAfterLast && (O.Kind == K::Prior || O.Kind == K::MoveBy))
            return O.Kind == K::MoveBy ? std::to_string(FR.Q->MoveBy(O.B + 1) - 1) : "";
        return Run(FR, O);
    }

    // A refresh reads the result again: the smart side holds keys only,
    // the reference the server's rows, and the rows found gone before are
    // the server's business again. Bookmarks taken before are kept: a jump
    // to one is compared as any other step.
    void Forget(TSide& S)
    {
        S.Local.clear();
        S.Fetched.clear();
        S.FetchStep.clear();
        S.Gone.clear();
        S.EverGone.clear();
        S.MarkKeys[0] = S.MarkKeys[1] = 0;
        S.KeyCat.clear();
        S.Inserted.clear();
        if (!S.Smart)
            for (auto& [k, row] : FSnapR) {
                S.Fetched[k] = row;
                S.FetchStep[k] = FStep;
            }
        else if (FCase.Keys)
            for (auto& [k, row] : FSnapS)
                S.KeyCat[k] = row.Cat;
    }

    // A record's changes not applied go; an applied one under a change
    // shows again.
    static void DropPending(std::map<int, TLocal>& Fields)
    {
        for (auto it = Fields.begin(); it != Fields.end();) {
            if (!it->second.Pending)
                ++it;
            else if (std::shared_ptr<TLocal> applied = it->second.Applied) {
                it->second = *applied;
                ++it;
            }
            else
                it = Fields.erase(it);
        }
    }

    // The side's own changes, after a step that made them.
    void TakeChanges(TSide& S, const TOp& O, const std::string& Result, bool HadKey, int Key)
    {
        if (!Result.empty() && Result[0] == '!') {
            if (O.Kind == K::Apply) {
                // The updates written before the one that failed stay on
                // the server, and shown: the rest are cancelled.
                TTable nowS, nowR;
                Snapshot(FPsql, "", FS.Table, FR.Table, nowS, nowR);
                const TTable& now = &S == &FS ? nowS : nowR;
                for (auto& [k, fields] : S.Local) {
                    auto row = now.find(k);
                    for (auto& [f, l] : fields)
                        if (l.Pending && row != now.end() && l.Value == (f == 1 ? row->second.Cat : row->second.Name)) {
                            l.Pending = false;
                            l.Step = FStep;
                            l.Applied = nullptr;
                        }
                }
                TakeChanges(S, TOp{K::Cancel}, "", HadKey, Key);
            }
            // A refresh that finds no row has dropped the record's pending
            // cached edits before it failed, on both sides; what was
            // written stays, and a record the dataset inserted keeps its
            // values.
            if (O.Kind == K::RefreshRecord && HadKey && S.Fetched.count(Key) && S.Local.count(Key) &&
                Result.find("Refresh failed") != std::string::npos)
                DropPending(S.Local.at(Key));
            return;
        }
        switch (O.Kind) {
        case K::Edit:
        case K::Rollback:
            // A rolled-back edit stays shown as posted; the server has its
            // row as before, which a later fetch of its block shows.
            if (HadKey) {
                TLocal edit{O.A == 1 ? std::to_string(O.B) : "ed " + std::to_string(O.B), FCase.Cached, FStep, nullptr};
                auto old = S.Local[Key].find(O.A);
                if (edit.Pending && old != S.Local[Key].end())
                    edit.Applied = old->second.Pending ? old->second.Applied : std::make_shared<TLocal>(old->second);
                S.Local[Key][O.A] = edit;
            }
            break;
        case K::Insert:
            S.Inserted.insert(O.B);
            S.Local[O.B][1] = {std::to_string(FCase.Master ? S.MasterCat : O.A), FCase.Cached, FStep, nullptr};
            S.Local[O.B][2] = {"new " + std::to_string(O.B), FCase.Cached, FStep, nullptr};
            break;
        case K::RefreshRecord:
            // The record shows the server's row again, changes and all.
            if (HadKey)
                S.Local.erase(Key);
            break;
        case K::Apply:
            // The server now has them: a fetch in this step, before or
            // after the writes, leaves them shown.
            for (auto& [k, fields] : S.Local)
                for (auto& [f, l] : fields)
                    if (l.Pending) {
                        l.Pending = false;
                        l.Step = FStep;
                    }
            break;
        case K::Cancel:
            for (auto& [k, fields] : S.Local)
                DropPending(fields);
            break;
        default: break;
        }
    }

    std::string Normal(std::string Text) const
    {
        for (std::size_t at; (at = Text.find(FS.Table)) != std::string::npos;)
            Text.replace(at, FS.Table.size(), FR.Table);
        return Text;
    }

    std::string StepOnce(const TOp& O)
    {
        if (std::getenv("KVX_SMARTFETCH_LOG")) {
            std::printf("STEP %d %s\n", FStep, KindNames[static_cast<int>(O.Kind)]);
            std::fflush(stdout);
        }
        FBeforeFirst = FAfterLast = FFirstAfter = FBesideAfter = false;
        if (Outside(O.Kind)) {
            ChangeOutside(O);
            return "";
        }
        // The smart side first; what it fetched decides what the
        // reference hides.
        const TObs before = Observe(FS, 0, "");
        const std::set<int> goneBefore = FS.Gone;
        // The record stood on, as it was fetched when it was last shown: a
        // step that leaves the dataset on it without showing it again (a
        // search, a Lookup, a read, a move that finds no record beside it)
        // shows the values it showed, whatever fetch of its block a step
        // made since.
        // Whether the step switches a filter: the same text again on a
        // dataset filtered already changes nothing, and does not move.
        const bool switched = O.Kind == K::FilterFn || O.Kind == K::Unfilter ||
                              (O.Kind == K::FilterText &&
                               !(FS.Q->GetFiltered() && FS.Q->GetFilter() == UTF8ToString(O.S)));
        std::optional<std::pair<TRow, int>> shownRow;
        if (before.HasKey && FShown && FShown->first == before.Key)
            shownRow = FShown->second;
        else if (before.HasKey && FS.Fetched.count(before.Key))
            shownRow.emplace(FS.Fetched.at(before.Key), FS.FetchStep.at(before.Key));
        const std::string smartResult = Run(FS, O);
        // A detail by a parameter reads its result again when its master
        // moves, as a refresh does.
        const bool reread = O.Kind == K::Refresh || (O.Kind == K::Master && FCase.Master == 1);
        if (reread && smartResult.empty())
            Forget(FS);
        // The reference runs the step without the rows the step itself
        // found gone hidden; the rows found gone only by reading the record
        // the step ended on (a move reads keys only) are hidden after it, as
        // they were from the smart side's view when it moved.
        TakeFetches();
        const std::set<int> goneByStep = FS.Gone;
        const TObs smart = Observe(FS, Mask(O), smartResult);
        TakeFetches();
        // A refresh forgets the rows its side found gone; the reference
        // stands and refreshes where the smart side stood, the rows found
        // gone before it still hidden.
        if (FR.Hidden != goneByStep && !reread) {
            FR.Hidden = goneByStep;
            Refilter(FR);
        }
        const bool holds = smart.HasKey && FS.Gone.count(smart.Key);
        std::optional<TObs> ref;
        FR.HeldGone = before.HasKey && FR.Hidden.count(before.Key);
        const bool runRef = PlaceReference(O, before);
        // A row found gone and put back since is in the result read again:
        // the reference, standing where the smart side stood, reads it
        // again unhidden, as the smart side does.
        if (reread && runRef) {
            std::set<int> stillGone;
            for (int k : FR.Hidden)
                if (!FSnapR.count(k))
                    stillGone.insert(k);
            if (stillGone != FR.Hidden) {
                const bool hasKey = !FR.Q->IsEmpty();
                const Variant key = hasKey ? Variant(FR.Id->GetAsInteger()) : Variant();
                FR.Hidden = stillGone;
                Refilter(FR);
                if (hasKey)
                    FR.Q->Locate(u"id", key, {});
            }
        }
        if (O.Kind == K::Index && FLive && !O.S.empty()) {
            // Live blocks refuse a sort; the reference is not sorted.
            if (smart.Result.find("IndexFieldNames must be empty when LiveBlock is True") == std::string::npos)
                return "a sort was taken with live blocks" + std::string("\n    smart: ") + smart.Text();
            return "";
        }
        // The reference as the step left it, before the rows found gone by
        // reading the record the smart side ended on are hidden: the record
        // a step that ends on a gone row came to.
        std::optional<TObs> unhidden;
        // The reference filtered anew after a refresh: its Bof and Eof are
        // what the harness's own moves left.
        bool refilteredAfterRefresh = false;
        // A move from a held gone record past the first (or last) record
        // moved: the reference, stood on that record by First (or Last), did
        // not, and keeps its Bof (or Eof). The smart side came back to a
        // record by showing it again, not by First or Last.
        auto adjust = [&](TObs& Ref) {
            if (FBeforeFirst && (O.Kind == K::Next || (O.Kind == K::MoveBy && O.B > 0)))
                Ref.Bof = false;
            if (FAfterLast && (O.Kind == K::Prior || (O.Kind == K::MoveBy && O.B < 0)))
                Ref.Eof = false;
            if (FFirstAfter || FBesideAfter)
                Ref.Bof = Ref.Eof = false;
        };
        if (runRef) {
            const std::string refResult = RunReference(O);
            // A sort from a record whose row is gone stands on the first.
            if (FBesideAfter)
                FR.Q->First();
            if (reread && refResult.empty())
                Forget(FR);
            unhidden = Observe(FR, 0, refResult);
            adjust(*unhidden);
            if (FR.Hidden != FS.Gone) {
                refilteredAfterRefresh = O.Kind == K::Refresh;
                const bool hasKey = !FR.Q->IsEmpty();
                const Variant key = hasKey ? Variant(FR.Id->GetAsInteger()) : Variant();
                const bool bof = FR.Q->GetBof(), eof = FR.Q->GetEof();
                FR.Hidden = FS.Gone;
                Refilter(FR);
                if (hasKey && !FR.Hidden.count(key.AsInteger()))
                    FR.Q->Locate(u"id", key, {});
                if (bof)
                    FR.Q->First();
                else if (eof)
                    FR.Q->Last();
            }
            // A refresh from a held gone record stands on it again where
            // its row is back in the new result, and on the first where not.
            if (FFirstAfter && !Visible(before.Key))
                FR.Q->First();
            ref = Observe(FR, Mask(O), refResult);
            adjust(*ref);
            TakeFetches();
        }
        else if (O.Kind == K::MarkSet)
            FR.Marks[O.B].clear();
        TakeChanges(FS, O, smart.Result, before.HasKey, before.Key);
        if (ref)
            TakeChanges(FR, O, ref->Result, before.HasKey, before.Key);

        const std::string both = "\n    smart:     " + smart.Text() + (ref ? "\n    reference: " + ref->Text() : "");
        if (std::getenv("KVX_SMARTFETCH_LOG"))
            std::printf("  from %s%s\n", before.Text().c_str(), both.c_str());
        // Whether the step left the smart side on its record without
        // reading it again into the record shown.
        const bool notShownAgain =
            before.HasKey && smart.HasKey && smart.Key == before.Key &&
            (O.Kind == K::Locate || O.Kind == K::Lookup || O.Kind == K::Read || O.Kind == K::MarkSet ||
             (O.Kind == K::MarkGo && !smart.Result.empty()) || (O.Kind == K::Prior && before.Bof) ||
             (O.Kind == K::Next && before.Eof) || (O.Kind == K::MoveBy && smart.Result == "0"));
        if (notShownAgain && shownRow)
            FShown.emplace(smart.Key, *shownRow);
        else if (smart.HasKey && FS.Fetched.count(smart.Key))
            FShown.emplace(smart.Key, std::make_pair(FS.Fetched.at(smart.Key), FS.FetchStep.at(smart.Key)));
        else
            FShown.reset();
        // Values against the server's at the fetch.
        const TObs* const seen[] = {&smart, ref ? &*ref : nullptr};
        for (const TObs* o : seen) {
            if (!o || !o->HasKey)
                continue;
            const TSide& s = o == &smart ? FS : FR;
            const bool gone = s.Smart && s.Gone.count(o->Key);
            for (auto& [f, v] : o->Fields) {
                // A composite key's cat still reads where the row is gone.
                const std::string want =
                    gone && !(FCase.Keys && f == 1) ? std::string("!") + NotFound : Expected(s, o->Key, f);
                // Kept on purpose: a record a step left the dataset on
                // without reading it again shows the values of the fetch it
                // was shown from. That is the rule's own allowance, values
                // as the server had them at a fetch of the record's block,
                // and the dataset without smart fetch likewise shows a
                // record as it read it until it reads it again; what the
                // step did not read is all it covers.
                const bool stayed = o == &smart && shownRow && notShownAgain && !gone &&
                                    v == Expected(s, o->Key, f, &shownRow->first, shownRow->second);
                // A calculated field of a record whose row is gone reads
                // what it was computed from, the row as last fetched, or
                // nothing.
                const bool calcOfGone =
                    gone && f == 4 && (v[0] == '!' || v == "<null>" || v == Expected(s, o->Key, f));
                if (v != want && !stayed && !calcOfGone)
                    return std::string(o == &smart ? "smart" : "reference") + " shows " + v + " for field " +
                           std::to_string(f) + " of " + std::to_string(o->Key) + ", expected " + want + both;
            }
        }
        // A record whose row was found gone before the step: Edit, Delete
        // and RefreshRecord of it raise (and reads, above); it is never
        // counted. One the step itself finds gone answers as the server
        // does.
        const bool actedOnGone = before.HasKey && goneBefore.count(before.Key) &&
                                 (O.Kind == K::Edit || O.Kind == K::EditCancel || O.Kind == K::Rollback ||
                                  O.Kind == K::Delete ||
                                  O.Kind == K::RefreshRecord);
        if (actedOnGone && smart.Result != std::string("!") + NotFound)
            return "a record whose row is gone was not refused" + both;
        // Filters switched and Lookups are not judged by Bof and Eof (below).
        const bool filter = O.Kind == K::FilterText || O.Kind == K::FilterFn || O.Kind == K::Unfilter ||
                            O.Kind == K::Lookup || !before.HasKey || refilteredAfterRefresh;
        // The reference filtered anew after a refresh has the Bof and Eof
        // the harness's own moves left. Its refresh itself, as any, showed
        // the record it came to with neither, or an empty result with both:
        // the smart side is held to that.
        if (refilteredAfterRefresh && (smart.Eof != !smart.HasKey || smart.Bof != !smart.HasKey))
            return "a refresh left Bof or Eof on a record (or neither on no record)" + both;
        // A jump to a bookmark on a record whose row is found gone (before
        // or by the jump) fails where the dataset stood, as a read of the
        // record does: no other record is shown in its place. The reference,
        // which hides the row by a filter, stands on the next record
        // instead; that is not compared. When the dataset stood on the
        // record itself it still holds it, and is held to what follows.
        const bool markGone =
            O.Kind == K::MarkGo && !FS.Marks[O.B].empty() && FS.Gone.count(FS.MarkKeys[O.B]);
        if (markGone && (smart.Result.find("not found") == std::string::npos || smart.HasKey != before.HasKey ||
                         smart.Key != before.Key))
            return "a bookmark to a row found gone did not fail in place" + both;
        if (holds) {
            // The step ends on a record whose row is gone: the one it stood
            // on, found gone before or by the step, which it did not leave
            // (a move that found no record beside it sets Bof or Eof as the
            // reference, stood beside it, has them), or the one the reference
            // came to, found gone by reading it.
            // A filter switched passes over rows found gone, also the one
            // it stood on.
            const bool stayed =
                !switched && before.HasKey && smart.Key == before.Key && goneByStep.count(smart.Key);
            const bool move = O.Kind == K::Next || O.Kind == K::Prior || O.Kind == K::MoveBy;
            const TObs* want = stayed ? (ref && move ? &*ref : &before)
                               : unhidden && unhidden->HasKey && unhidden->Key == smart.Key ? &*unhidden
                                                                                             : nullptr;
            if (!want)
                return "the step came to a record whose row it found gone" + both;
            if (ref && !markGone && Normal(smart.Result) != ref->Result)
                return "results differ" + both;
            if (ref && smart.Count != ref->Count)
                return "RecordCount differs" + both;
            // Its number is that of its place: one past the records shown
            // before it, and never past the last.
            const int no = std::min(PlaceNo(smart.Key), ref ? ref->Count : smart.Count);
            if (smart.RecNo != no || (!filter && (smart.Eof != want->Eof || smart.Bof != want->Bof)))
                return "the dataset differs on a record whose row is gone (RecNo " + std::to_string(no) +
                       (filter ? "" : std::string(want->Eof ? " Eof" : "") + (want->Bof ? " Bof" : "")) +
                       " expected)" + both;
        }
        else if (markGone) {
            // Failed in place (above): the dataset stands where it stood,
            // its number counting the rows found gone now.
            const int no = smart.HasKey ? PlaceNo(smart.Key) : before.RecNo;
            if (smart.RecNo != no || smart.Eof != before.Eof || smart.Bof != before.Bof)
                return "a failed jump to a bookmark moved the dataset (RecNo " + std::to_string(no) + " expected)" +
                       both;
        }
        else if (!ref)
            return "the step was not run on the reference" + both;
        else {
            if (Normal(smart.Result) != ref->Result)
                return "results differ" + both;
            // A filter switched on stands on the first record or keeps the
            // current one by its key; Bof then is not the point.
            // The reference, filtered to hide rows, loses Bof and Eof in a
            // Lookup, which does not move.
            if (smart.HasKey != ref->HasKey || smart.Key != ref->Key || smart.RecNo != ref->RecNo ||
                smart.Count != ref->Count || (!filter && (smart.Eof != ref->Eof || smart.Bof != ref->Bof)))
                return "the dataset differs" + both;
        }
        if (Writes(O.Kind)) {
            const TTable oldS = FSnapS;
            Snapshot(FPsql, "", FS.Table, FR.Table, FSnapS, FSnapR);
            for (int k : FS.Gone)
                if ((oldS.count(k) != FSnapS.count(k) || (oldS.count(k) && oldS.at(k) != FSnapS.at(k))))
                    return "the row of " + std::to_string(k) + ", found gone, was written" + both;
            for (const TTable* t : {&FSnapS, &FSnapR})
                for (auto& [k, row] : *t) {
                    if (FS.EverGone.count(k))
                        continue;
                    const TTable& other = t == &FSnapS ? FSnapR : FSnapS;
                    auto o = other.find(k);
                    if (o == other.end() || o->second != row)
                        return "the server's tables differ at id " + std::to_string(k) + ": smart " +
                               (FSnapS.count(k) ? FSnapS.at(k).Cat + "|" + FSnapS.at(k).Name : "none") +
                               ", reference " +
                               (FSnapR.count(k) ? FSnapR.at(k).Cat + "|" + FSnapR.at(k).Name : "none") + both;
                }
        }
        return "";
    }

    TPgCluster* FCluster;
    TPsql& FPsql;
    const TCase& FCase;
    bool FLive;
    TServerLog FLog;
    TSide FS, FR;
    TTable FSnapS, FSnapR;
    int FStep = 0;
    bool FBeforeFirst = false, FAfterLast = false, FFirstAfter = false, FBesideAfter = false;
    // The smart side's record as it was fetched when last shown.
    std::optional<std::pair<int, std::pair<TRow, int>>> FShown;
};

// Plays a case with live blocks and without; the failures as text.
std::string PlayCase(TPgCluster* Cluster, TPsql& Psql, const TCase& C, const std::string& Name)
{
    std::string failures;
    if (std::getenv("KVX_SMARTFETCH_LOG"))
        std::printf("%s\n%s\n", Name.c_str(), Listing(C).c_str());
    for (bool live : {true, false}) {
        TPair pair(Cluster, Psql, C, live);
        const std::string f = pair.Play();
        if (!f.empty())
            failures += Name + (live ? ", live blocks" : ", no live blocks") + ": " + f + "\n" +
                        Listing(C, static_cast<std::size_t>(pair.FailedStep() - 1)) + "\n";
    }
    return failures;
}

int EnvInt(const char* Name, int Default)
{
    const char* v = std::getenv(Name);
    return v && *v ? std::atoi(v) : Default;
}

TEST(MSSmartFetchDiffPg, GeneratedSequencesShowWhatTheDatasetWithoutItShows)
{
    KVX_REQUIRE_PG(cluster);
    std::vector<unsigned> seeds;
    if (const int one = EnvInt("KVX_SMARTFETCH_SEED", 0); one > 0)
        seeds.push_back(static_cast<unsigned>(one));
    else
        for (int s = EnvInt("KVX_SMARTFETCH_FIRST", 1), n = EnvInt("KVX_SMARTFETCH_SEEDS", 20), last = s + n - 1;
             s <= last; ++s)
            seeds.push_back(static_cast<unsigned>(s));
    // The seeds take every operation, edits with cached updates and without,
    // and every road: blocks of one row and of all rows, FetchAll off, two
    // fields searched at once, changes through a second dataset on the same
    // connection, a refresh over pending cached updates, a composite key and
    // one with nulls, a detail by a parameter and by a local link.
    std::set<std::pair<int, bool>> taken;
    std::set<std::string> roads;
    for (unsigned seed : seeds) {
        const TCase c = Generate(seed);
        roads.insert("FetchRows " + std::to_string(c.FetchRows));
        if (c.FetchAllOff)
            roads.insert("FetchAll off");
        if (c.Keys)
            roads.insert(c.Keys == 1 ? "composite key" : "null key");
        if (c.Master)
            roads.insert(c.Master == 1 ? "detail by parameter" : "local detail");
        bool pending = false;
        for (const TOp& o : c.Ops) {
            taken.insert({static_cast<int>(o.Kind), c.Cached});
            if ((o.Kind == K::Locate || o.Kind == K::Lookup) && o.S.find(';') != std::string::npos)
                roads.insert("two fields");
            if ((o.Kind == K::ODelete || o.Kind == K::OCase || o.Kind == K::OReinsert) && o.B)
                roads.insert("second dataset");
            pending = c.Cached && (pending || o.Kind == K::Edit || o.Kind == K::Delete || o.Kind == K::Insert) &&
                      o.Kind != K::Apply && o.Kind != K::Cancel;
            if (o.Kind == K::Refresh && pending)
                roads.insert("refresh over pending updates");
        }
    }
    if (seeds.size() > 1) {
        for (const char* road : {"FetchRows 1", "FetchRows 500", "FetchAll off", "two fields", "second dataset",
                                 "refresh over pending updates", "composite key", "null key", "detail by parameter",
                                 "local detail"})
            EXPECT_TRUE(roads.count(road)) << road;
    }
    for (int k = 0; k < static_cast<int>(std::size(KindNames)); ++k) {
        const bool cachedOnly = k == static_cast<int>(K::Apply) || k == static_cast<int>(K::Cancel);
        const bool uncachedOnly = k == static_cast<int>(K::Rollback) || k == static_cast<int>(K::Master);
        if (seeds.size() > 1) {
            EXPECT_TRUE((uncachedOnly || taken.count({k, true})) && (cachedOnly || taken.count({k, false})))
                << KindNames[k];
        }
    }
    int failed = 0;
    TPsql psql(cluster);
    for (unsigned seed : seeds) {
        // Named before it runs: a crash prints no failure of its own.
        std::printf("smart fetch differential: seed %u\n", seed);
        std::fflush(stdout);
        const std::string f = PlayCase(cluster, psql, Generate(seed), "seed " + std::to_string(seed));
        if (!f.empty()) {
            ++failed;
            ADD_FAILURE() << f;
        }
    }
    std::printf("smart fetch differential: %d of %zu seeds failed\n", failed, seeds.size());
    OLEDBConnTest::UnregisterSqlServerClasses();
}

// Sequences kept as they were first seen failing, and the two faults the
// generator is known to find: an edit or delete of a held record whose row
// the server lost must not reach the next row, and a cached edit must
// survive its block being given back while other blocks are read.
const TCase FixedCases[] = {
    {40, false, false, {
        {K::ODelete, 9},
        {K::RecNo, 2, 9},
        {K::Edit, 2, 1234},
        {K::Delete},
        {K::Next, 3},
    }},
    {40, false, true, {
        {K::Locate, 1, 0, "id:30"},
        {K::Edit, 1, 9},
        {K::Locate, 3, 0, "id:12"},
        {K::Next, 3},
        {K::Next, 3},
        {K::Next, 3},
        {K::Locate, 1, 0, "id:30"},
        {K::Apply, 1},
    }},
    // Without live blocks, a lookup's fetch gives back the block of the
    // record stood on; an edit of it must still post its own values.
    {26, true, false, {
        {K::ODelete, 10},
        {K::First},
        {K::MoveBy, 0, 3},
        {K::Lookup, 0, 0, "id:15"},
        {K::MarkSet},
        {K::Edit, 2, 5396},
    }},
    // A lookup's walk finds a row before the record stood on gone: the
    // record's number, and every move by number after, count the rows as
    // they are now, not as they were when the record was shown.
    {29, true, false, {
        {K::Last, 6},
        {K::ODelete, 12},
        {K::Lookup, 2, 0, "cat:5"},
        {K::MoveBy, 2, -3},
        {K::RecNo, 2, 20},
        {K::MoveBy, 2, -9},
        {K::Next, 2},
    }},
    // Showing the record a RecNo assignment lands on reads its calculated
    // field, and that fetch finds rows before it gone: the assignment
    // lands on the record that has the number after them.
    {29, true, false, {
        {K::ODelete, 5},
        {K::ODelete, 6},
        {K::RecNo, 2, 7},
        {K::Prior, 2},
        {K::RecNo, 2, 27},
    }},
    // The last row is found gone when the record a RecNo assignment lands
    // on is shown: the number is now past the last record, and the dataset
    // stays where it stood, as it does for any number beyond the records.
    {21, true, false, {
        {K::ODelete, 21},
        {K::RecNo, 4, 21},
        {K::Next, 4},
    }},
    // A RecNo assignment from a record whose row was found gone, which has
    // no number of its own, lands on the record that has the number.
    {24, false, false, {
        {K::Locate, 1, 0, "cat:5"},
        {K::Locate, 3, 0, "cat:3"},
        {K::ODelete, 22, 0, ""},
        {K::Prior, 2, 0, ""},
        {K::MoveBy, 0, -6, ""},
        {K::Index, 0, 0, "id DESC"},
        {K::RefreshRecord, 3, 0, ""},
        {K::Index, 0, 0, "id DESC"},
        {K::Locate, 1, 0, "cat:1"},
        {K::Edit, 1, 2, ""},
        {K::OReinsert, 22, 0, ""},
        {K::Insert, 0, 1000, ""},
        {K::Next, 3, 0, ""},
        {K::Insert, 4, 1001, ""},
        {K::Delete, 0, 0, ""},
        {K::Next, 0, 0, ""},
        {K::Prior, 1, 0, ""},
        {K::Edit, 1, 6, ""},
        {K::First, 0, 0, ""},
        {K::Edit, 2, 440, ""},
        {K::Next, 2, 0, ""},
        {K::MoveBy, 1, 3, ""},
        {K::Delete, 0, 0, ""},
        {K::RecNo, 3, 19, ""},
        {K::Next, 1, 0, ""},
        {K::Last, 2, 0, ""},
        {K::ODelete, 16, 0, ""},
        {K::First, 0, 0, ""},
        {K::Unfilter, 0, 0, ""},
        {K::Read, 3, 0, ""},
        {K::First, 0, 0, ""},
        {K::RecNo, 0, 14, ""},
        {K::RecNo, 2, 16, ""},
        {K::RecNo, 3, 7, ""},
    }},
    // A bookmark to a record the dataset deleted stands on the record that
    // has its number now; that one's row is found gone there, and the jump
    // goes on past it, as a jump by number does.
    {13, true, false, {
        {K::FilterText, 0, 0, "cat = 3"},
        {K::Lookup, 0, 0, "cat:1"},
        {K::Edit, 1, 3},
        {K::Unfilter},
        {K::MarkSet, 0, 1},
        {K::Delete},
        {K::ODelete, 2},
        {K::ODelete, 10},
        {K::RecNo, 7, 9},
        {K::Edit, 2, 4185},
        {K::MarkGo, 4, 1},
    }},
    // A sort taken while the dataset holds a record whose row is gone
    // stands on the first record: the gone record has no values to be
    // sorted by.
    {21, false, false, {
        {K::Prior, 1, 0, ""},
        {K::First, 0, 0, ""},
        {K::Refresh, 3, 0, ""},
        {K::First, 1, 0, ""},
        {K::First, 1, 0, ""},
        {K::MarkGo, 1, 1, ""},
        {K::Next, 1, 0, ""},
        {K::First, 1, 0, ""},
        {K::Locate, 1, 0, "id:25"},
        {K::Last, 1, 0, ""},
        {K::FilterFn, 0, 1, ""},
        {K::MarkSet, 0, 0, ""},
        {K::Insert, 4, 1000, ""},
        {K::Locate, 1, 0, "cat:0"},
        {K::First, 2, 0, ""},
        {K::Next, 2, 0, ""},
        {K::Refresh, 2, 0, ""},
        {K::MoveBy, 3, -6, ""},
        {K::ODelete, 8, 0, ""},
        {K::MarkSet, 0, 0, ""},
        {K::ODelete, 21, 0, ""},
        {K::RecNo, 2, 21, ""},
        {K::OCase, 18, 0, ""},
        {K::Insert, 2, 1001, ""},
        {K::Next, 1, 0, ""},
        {K::OCase, 4, 0, ""},
        {K::Index, 0, 0, "cat;id"},
    }},
    // A record whose row is found gone by reading it after Last: its
    // number is that of its place, never past the last record.
    {30, false, false, {
        {K::ODelete, 30},
        {K::Last, 2},
        {K::Read, 3},
        {K::Lookup, 0, 0, "id:29"},
        {K::Prior, 1},
    }},
    // A sort whose own fetch finds the record stood on gone stands where a
    // sort from a record found gone before does: on the first.
    {18, true, true, {
        {K::Insert, 2, 1000, ""},
        {K::Delete, 0, 0, ""},
        {K::RefreshRecord, 1, 0, ""},
        {K::Next, 0, 0, ""},
        {K::FilterFn, 0, 2, ""},
        {K::OCase, 3, 0, ""},
        {K::ODelete, 1, 0, ""},
        {K::Locate, 0, 0, "id:21"},
        {K::ODelete, 14, 0, ""},
        {K::OCase, 13, 0, ""},
        {K::Locate, 4, 2, "name:name 13"},
        {K::ODelete, 18, 0, ""},
        {K::Read, 4, 0, ""},
        {K::Index, 0, 0, "id DESC"},
        {K::Next, 0, 0, ""},
        {K::Next, 1, 0, ""},
    }},
    // An insert from a held gone record goes where an insert from the record
    // that has its number goes: before the next record shown (filtered: the
    // unfiltered order shows it), and past the last before the last.
    {24, false, false, {
        {K::MoveBy, 3, -5, ""},
        {K::Read, 1, 0, ""},
        {K::Prior, 2, 0, ""},
        {K::Prior, 1, 0, ""},
        {K::Edit, 2, 2561, ""},
        {K::OCase, 9, 0, ""},
        {K::Read, 2, 0, ""},
        {K::Prior, 3, 0, ""},
        {K::ODelete, 7, 0, ""},
        {K::MarkSet, 0, 1, ""},
        {K::Delete, 0, 0, ""},
        {K::Edit, 1, 9, ""},
        {K::OReinsert, 7, 0, ""},
        {K::Edit, 2, 3065, ""},
        {K::RecNo, 1, 5, ""},
        {K::FilterFn, 0, 2, ""},
        {K::Read, 1, 0, ""},
        {K::Next, 2, 0, ""},
        {K::OCase, 6, 0, ""},
        {K::Prior, 1, 0, ""},
        {K::MoveBy, 3, 2, ""},
        {K::Edit, 1, 6, ""},
        {K::RecNo, 1, 5, ""},
        {K::ODelete, 6, 0, ""},
        {K::RecNo, 1, 1, ""},
        {K::Insert, 2, 1000, ""},
        {K::Last, 1, 0, ""},
        {K::Next, 0, 0, ""},
        {K::Next, 1, 0, ""},
        {K::Next, 0, 0, ""},
        {K::Locate, 0, 3, "name:name "},
        {K::Read, 1, 0, ""},
        {K::Prior, 0, 0, ""},
        {K::Locate, 1, 3, "name:name "},
        {K::Unfilter, 0, 0, ""},
        {K::MoveBy, 3, 2, ""},
        {K::MarkGo, 3, 0, ""},
        {K::Next, 3, 0, ""},
        {K::Read, 2, 0, ""},
        {K::Index, 0, 0, ""},
        {K::Next, 1, 0, ""},
    }},
    {12, false, false, {
        {K::ODelete, 12},
        {K::Last, 2},
        {K::Insert, 2, 1000},
        {K::First, 3},
        {K::MoveBy, 3, 11},
    }},
    {12, false, true, {
        {K::ODelete, 6},
        {K::RecNo, 2, 6},
        {K::Insert, 3, 1000},
        {K::Prior, 3},
        {K::Next, 3},
        {K::Next, 3},
        {K::Apply},
    }},
    // A filter set when the result is read again judges records shown by
    // their keys only: a count of them as shown is caught.
    {16, false, false, {
        {K::FilterFn, 0, 2},
        {K::ODelete, 9},
        {K::Refresh, 3},
        {K::Last, 3},
        {K::First, 3},
        {K::FilterText, 0, 0, "cat = 3"},
        {K::Refresh, 1},
        {K::MoveBy, 1, 2},
    }},
    // A filter through a calculated field over rows found gone: the field
    // raises where the row is gone, and the record is passed over.
    {27, true, false, {
        {K::Insert, 3, 1000, ""},
        {K::Last, 2, 0, ""},
        {K::Locate, 2, 0, "id:29"},
        {K::Prior, 6, 0, ""},
        {K::Read, 3, 0, ""},
        {K::First, 7, 0, ""},
        {K::ODelete, 1, 0, ""},
        {K::MoveBy, 5, -6, ""},
        {K::Edit, 2, 7551, ""},
        {K::First, 3, 0, ""},
        {K::Read, 3, 0, ""},
        {K::Locate, 3, 0, "cat:4"},
        {K::Next, 1, 0, ""},
        {K::OCase, 5, 0, ""},
        {K::Next, 0, 0, ""},
        {K::Locate, 3, 0, "cat:5"},
        {K::ODelete, 12, 0, ""},
        {K::Locate, 3, 0, "name:name 21"},
        {K::First, 5, 0, ""},
        {K::Next, 1, 0, ""},
        {K::Unfilter, 0, 0, ""},
        {K::ODelete, 13, 0, ""},
        {K::Next, 0, 0, ""},
        {K::MarkSet, 0, 1, ""},
        {K::FilterText, 0, 0, "calc = 7 AND cat = 4"},
        {K::ODelete, 18, 0, ""},
        {K::MoveBy, 2, -2, ""},
    }},
    // FetchAll off: RecordCount is the number of keys read at Open, which
    // the reference, with every row fetched, counts too.
    {40, false, false, {
        {K::Next, 3},
        {K::MoveBy, 2, 6},
        {K::Last, 1},
        {K::RecNo, 2, 17},
        {K::ODelete, 19},
        {K::Next, 3},
        {K::Next, 3},
    }, 4, true},
    // A record with a pending cached edit keeps its values when a fetch
    // reads its key: the comparer must not expect the fetched ones.
    {13, true, true, {
        {K::Insert, 1, 1000, ""},
        {K::Prior, 0, 0, ""},
        {K::Next, 2, 0, ""},
        {K::Index, 0, 0, ""},
        {K::First, 2, 0, ""},
        {K::ODelete, 8, 0, ""},
        {K::Cancel, 0, 0, ""},
        {K::Edit, 1, 7, ""},
        {K::Prior, 0, 0, ""},
        {K::OCase, 1, 0, ""},
        {K::RecNo, 2, 13, ""},
        {K::Last, 7, 0, ""},
        {K::Next, 3, 0, ""},
        {K::Apply, 4, 0, ""},
        {K::Index, 0, 0, ""},
        {K::First, 0, 0, ""},
        {K::Insert, 1, 1001, ""},
        {K::Prior, 5, 0, ""},
        {K::Next, 6, 0, ""},
        {K::Next, 6, 0, ""},
        {K::RefreshRecord, 7, 0, ""},
        {K::ODelete, 9, 0, ""},
        {K::Next, 3, 0, ""},
        {K::OCase, 9, 0, ""},
        {K::Apply, 7, 0, ""},
        {K::RefreshRecord, 2, 0, ""},
        {K::ODelete, 13, 0, ""},
        {K::First, 0, 0, ""},
        {K::Last, 2, 0, ""},
        {K::Edit, 2, 6270, ""},
        {K::Unfilter, 0, 0, ""},
        {K::Read, 5, 0, ""},
        {K::First, 0, 0, ""},
        {K::ODelete, 8, 0, ""},
        {K::MarkGo, 7, 1, ""},
        {K::First, 3, 0, ""},
        {K::Locate, 0, 0, "id:6"},
        {K::Next, 6, 0, ""},
        {K::Prior, 1, 0, ""},
        {K::MarkGo, 4, 1, ""},
        {K::Last, 0, 0, ""},
        {K::OCase, 9, 0, ""},
        {K::MoveBy, 4, 4, ""},
        {K::First, 0, 0, ""},
        {K::Apply, 0, 0, ""},
        {K::OReinsert, 13, 0, ""},
    }},
    // A two-field Locate over a sort: the bisection's fetch finds another
    // record's row gone, which renumbers the records; the search goes on by
    // the scan rather than missing the record.
    {20, false, false, {
        {K::MoveBy, 0, -5, ""},
        {K::ODelete, 15, 0, ""},
        {K::Index, 0, 0, "id DESC"},
        {K::Locate, 3, 0, "cat;id:4;17"},
        {K::Next, 3, 0, ""},
    }, 7, false},
    // A bookmark to a record a filter leaves out stands on the record shown
    // in its place; that one's row is found gone as it is shown, and the
    // jump passes over it.
    {31, true, false, {
        {K::First, 6, 0, ""},
        {K::Next, 0, 0, ""},
        {K::First, 0, 0, ""},
        {K::MarkSet, 0, 0, ""},
        {K::MoveBy, 2, 4, ""},
        {K::RecNo, 0, 28, ""},
        {K::Next, 0, 0, ""},
        {K::MoveBy, 4, 3, ""},
        {K::First, 0, 0, ""},
        {K::MarkSet, 0, 1, ""},
        {K::ODelete, 7, 0, ""},
        {K::Unfilter, 0, 0, ""},
        {K::Unfilter, 0, 0, ""},
        {K::Next, 0, 0, ""},
        {K::First, 0, 0, ""},
        {K::Locate, 3, 0, "cat:1"},
        {K::EditCancel, 2, 1198, ""},
        {K::Locate, 6, 0, "cat:1"},
        {K::OReinsert, 7, 1, ""},
        {K::Delete, 0, 0, ""},
        {K::MarkSet, 0, 0, ""},
        {K::Lookup, 4, 0, "cat;id:4;19"},
        {K::Next, 3, 0, ""},
        {K::Edit, 2, 458, ""},
        {K::ODelete, 13, 1, ""},
        {K::FilterText, 0, 0, "calc = 7 AND cat = 1"},
        {K::MarkSet, 0, 1, ""},
        {K::OReinsert, 13, 1, ""},
        {K::Last, 0, 0, ""},
        {K::Locate, 1, 0, "id:14"},
        {K::Read, 7, 0, ""},
        {K::ODelete, 12, 0, ""},
        {K::Insert, 0, 1000, ""},
        {K::OCase, 7, 0, ""},
        {K::Locate, 0, 0, "cat;id:1;23"},
        {K::Next, 0, 0, ""},
        {K::Next, 7, 0, ""},
        {K::ODelete, 19, 0, ""},
        {K::RecNo, 0, 14, ""},
        {K::FilterText, 0, 0, "cat <> 4 AND id > 6"},
        {K::Edit, 2, 9798, ""},
        {K::Next, 4, 0, ""},
        {K::Insert, 3, 1001, ""},
        {K::Last, 1, 0, ""},
        {K::Locate, 0, 0, "cat;id:4;24"},
        {K::OCase, 22, 1, ""},
        {K::Index, 0, 0, ""},
        {K::ODelete, 8, 0, ""},
        {K::Next, 7, 0, ""},
        {K::MarkGo, 4, 0, ""},
    }, 7, false},
    // A bookmark taken before a Refresh jumps by its number; rows before it
    // found gone by the jump's own fetch take the number again.
    {34, true, false, {
        {K::Next, 3, 0, ""},
        {K::MoveBy, 0, -6, ""},
        {K::First, 5, 0, ""},
        {K::Next, 0, 0, ""},
        {K::Edit, 2, 389, ""},
        {K::MarkSet, 0, 0, ""},
        {K::Prior, 0, 0, ""},
        {K::Next, 3, 0, ""},
        {K::Locate, 0, 0, "cat;id:4;38"},
        {K::First, 0, 0, ""},
        {K::ODelete, 17, 0, ""},
        {K::RecNo, 6, 10, ""},
        {K::Prior, 0, 0, ""},
        {K::Insert, 2, 1000, ""},
        {K::OCase, 15, 0, ""},
        {K::Delete, 0, 0, ""},
        {K::Locate, 6, 0, "id:21"},
        {K::MarkSet, 0, 0, ""},
        {K::RecNo, 0, 16, ""},
        {K::Read, 6, 0, ""},
        {K::ODelete, 2, 0, ""},
        {K::RecNo, 2, 23, ""},
        {K::Edit, 1, 1, ""},
        {K::First, 0, 0, ""},
        {K::Read, 7, 0, ""},
        {K::Next, 3, 0, ""},
        {K::OReinsert, 2, 0, ""},
        {K::Locate, 4, 3, "name:name 2"},
        {K::OCase, 5, 1, ""},
        {K::First, 2, 0, ""},
        {K::RecNo, 4, 14, ""},
        {K::Next, 6, 0, ""},
        {K::OReinsert, 17, 0, ""},
        {K::Next, 0, 0, ""},
        {K::Read, 2, 0, ""},
        {K::Refresh, 4, 0, ""},
        {K::Edit, 2, 3791, ""},
        {K::Lookup, 6, 0, "id:33"},
        {K::MoveBy, 4, -5, ""},
        {K::Locate, 0, 0, "cat;id:3;4"},
        {K::RecNo, 0, 7, ""},
        {K::First, 6, 0, ""},
        {K::ODelete, 15, 1, ""},
        {K::EditCancel, 1, 2, ""},
        {K::MarkGo, 6, 0, ""},
    }, 7, true},
    // A search fetches the block under a record held at Bof; a Prior that
    // stays shows the values the record was shown with.
    {35, true, false, {
        {K::Edit, 1, 0, ""},
        {K::Locate, 0, 0, "cat:1"},
        {K::ODelete, 9, 1, ""},
        {K::Last, 3, 0, ""},
        {K::Delete, 0, 0, ""},
        {K::MoveBy, 4, -2, ""},
        {K::OCase, 15, 0, ""},
        {K::Last, 1, 0, ""},
        {K::Prior, 0, 0, ""},
        {K::Prior, 0, 0, ""},
        {K::Next, 2, 0, ""},
        {K::Read, 2, 0, ""},
        {K::ODelete, 7, 1, ""},
        {K::Locate, 6, 3, "name:NAME 1"},
        {K::MarkGo, 0, 0, ""},
        {K::Locate, 4, 0, "cat;id:4;7"},
        {K::Prior, 5, 0, ""},
        {K::Next, 2, 0, ""},
        {K::Delete, 0, 0, ""},
        {K::FilterText, 0, 0, "calc = 7 AND cat = 3"},
        {K::Index, 0, 0, ""},
        {K::Edit, 2, 9307, ""},
        {K::OCase, 14, 1, ""},
        {K::First, 6, 0, ""},
        {K::Read, 2, 0, ""},
        {K::Locate, 4, 0, "name:name 13"},
        {K::Locate, 2, 0, "cat;id:4;2"},
        {K::MarkGo, 5, 1, ""},
        {K::ODelete, 34, 0, ""},
        {K::Prior, 7, 0, ""},
    }, 4, true},
    // A jump to a bookmark on the record the dataset stands on, whose row
    // the jump's fetch finds gone, fails in place like one from another
    // record: the reference, hiding the row, stands on the next one.
    {12, false, false, {
        {K::MarkSet, 0, 0, ""},
        {K::ODelete, 1, 0, ""},
        {K::MarkGo, 2, 0, ""},
        {K::Next, 3, 0, ""},
    }, 1, true},
    // A bookmark taken before a Refresh names a number, not its record:
    // that record's row found gone since is not the jump's.
    {12, false, false, {
        {K::RecNo, 0, 5, ""},
        {K::MarkSet, 0, 1, ""},
        {K::First, 0, 0, ""},
        {K::Refresh, 0, 0, ""},
        {K::ODelete, 5, 0, ""},
        {K::RecNo, 2, 5, ""},
        {K::Next, 0, 0, ""},
        {K::MarkGo, 3, 1, ""},
    }, 1, false},
    // A search reads the block of the record stood on again (live blocks
    // off) after another client changed its row, or after an edit of it
    // was rolled back; the record still shows the values it was shown
    // with. An edit of another field then starts from the row as fetched
    // and writes only that field, not the shown values over the server's.
    {12, false, false, {
        {K::FilterFn, 0, 4, ""},
        {K::Last, 2, 0, ""},
        {K::OCase, 12, 0, ""},
        {K::Locate, 3, 0, "cat;id:0;13"},
        {K::Edit, 1, 1, ""},
    }},
    {12, false, false, {
        {K::FilterFn, 0, 4, ""},
        {K::Last, 2, 0, ""},
        {K::Rollback, 2, 100, ""},
        {K::Locate, 3, 0, "cat;id:0;13"},
        {K::Edit, 1, 1, ""},
    }},
    // An insert into a view a filter left empty goes before every record,
    // also when the first one's row was found gone.
    {12, false, false, {
        {K::ODelete, 1, 0, ""},
        {K::FilterFn, 0, 5, ""},
        {K::Insert, 2, 1000, ""},
        {K::Unfilter, 0, 0, ""},
    }},
    // An insert from a held record whose row is gone, with no other record
    // shown: to the dataset without smart fetch the view is empty, and the
    // new record goes before every record there too.
    {12, false, false, {
        {K::FilterText, 0, 0, "cat = 1 AND id < 4"},
        {K::ODelete, 3, 0, ""},
        {K::First, 2, 0, ""},
        {K::Insert, 2, 1000, ""},
        {K::Unfilter, 0, 0, ""},
    }, 2, false},
    // A RecNo assignment to the last record, whose row showing it finds
    // gone: the number is now past the last record, and the dataset stays
    // where it stood, which is the record that has the gone one's place.
    // (The lookup's fetch gives the last block back.)
    {27, true, false, {
        {K::Last, 0, 0, ""},
        {K::Lookup, 2, 0, "name:name 2"},
        {K::ODelete, 27, 0, ""},
        {K::RecNo, 0, 27, ""},
        {K::Prior, 2, 0, ""},
    }, 7, false},
    // A refresh from a record whose row was deleted meanwhile stands on the
    // next one, a row found gone before and put back since (the comparer
    // hid it from the reference's refresh, which stood on the one after).
    {12, false, false, {
        {K::ODelete, 2, 0, ""},
        {K::Locate, 0, 0, "name:name 3"},
        {K::First, 0, 0, ""},
        {K::ODelete, 1, 0, ""},
        {K::OReinsert, 2, 0, ""},
        {K::Refresh, 2, 0, ""},
    }, 1, false},
    // A filter on a key field fetches nothing to judge, but coming back to
    // the record it stood on fetches the block of the first record shown,
    // whose row is gone: the filter passes over it, from another record
    // and from that one (the comparer let the dataset stay on it there).
    {21, false, false, {
        {K::ODelete, 1, 0, ""},
        {K::RecNo, 0, 11, ""},
        {K::FilterFn, 0, 2, ""},
    }, 2, false, 2},
    {21, false, false, {
        {K::ODelete, 1, 0, ""},
        {K::FilterFn, 0, 2, ""},
    }, 2, false, 2},
    // A bookmark taken before a Refresh names a number, here one beyond the
    // records: the jump leaves the dataset where it stood, and that
    // record's row, found gone by the jump, is passed over to the next.
    // (The lookup's fetch gives that record's block back.)
    {12, false, false, {
        {K::RecNo, 0, 10, ""},
        {K::MarkSet, 0, 0, ""},
        {K::Refresh, 0, 0, ""},
        {K::First, 0, 0, ""},
        {K::FilterText, 0, 0, "id > 9"},
        {K::Lookup, 0, 0, "name:name 11"},
        {K::ODelete, 10, 0, ""},
        {K::MarkGo, 2, 0, ""},
    }, 1, false},
    // A bookmark taken after a fetch found a row before its record gone
    // keeps the number the record has then, not the one it was shown with:
    // once the dataset deleted the record, the jump stands on the record
    // that has that number.
    {12, false, false, {
        {K::ODelete, 3, 0, ""},
        {K::RecNo, 0, 5, ""},
        {K::Lookup, 0, 0, "name:name 1"},
        {K::MarkSet, 0, 0, ""},
        {K::Delete, 0, 0, ""},
        {K::MarkGo, 2, 0, ""},
    }},
};

TEST(MSSmartFetchDiffPg, FixedSequencesShowWhatTheDatasetWithoutItShows)
{
    KVX_REQUIRE_PG(cluster);
    TPsql psql(cluster);
    const int only = EnvInt("KVX_SMARTFETCH_FIXED", -1);
    for (std::size_t i = 0; i < std::size(FixedCases); ++i) {
        if (only >= 0 && static_cast<std::size_t>(only) != i)
            continue;
        const std::string f = PlayCase(cluster, psql, FixedCases[i], "fixed case " + std::to_string(i));
        EXPECT_EQ(f, "");
    }
    OLEDBConnTest::UnregisterSqlServerClasses();
}

} // namespace MSSmartFetchDiffPgTest
