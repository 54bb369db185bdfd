// A staged row's records do not depend on the rows before it in a run. The
// shipped program imports a set of rows in one run; then each row is
// imported alone, by the same program, in a copy of the same site that holds
// only that row; what each wrote (tickets, customers, buys, the codes looked
// up for them), whether it stayed staged, and every line the program said of
// it must be the same both ways, read with psql (the customers' generated
// keys and the staging times aside).
//
// Every cache the import keeps from one row to the next is keyed by
// something the rows vary from neighbour to neighbour: the business (a
// known one of either format, an unknown one), the value mappings and the
// lookups behind them (codes in either case, codes without a mapping or a
// lookup row), the state code, the split address (with and without a house
// number, with and without a direction, the same address twice), the
// procedures' parameters (fields left null take their defaults) and the
// row's kept texts; refusals of every kind sit between good rows. The run is
// made twice, in the staging order and reversed.
//
// The copies are databases made from a template that holds the site with
// every row staged; each row's copy deletes the others. The single rows run
// four at a time.
//
// KVX_ROW_ISOLATION_SEED replays a generated set; KVX_ROW_ISOLATION_DEMO=1
// takes the demo's 300 rows instead (not in CI: some minutes).
//
// A row is refused on its own also when the server cannot send its values
// at all (on the stand-in, bytes that are not UTF-8 in a SQL_ASCII
// database): the other rows go through, a row without a key among them
// refused and told as ever; a key the server cannot send ends the run
// naming the read that failed.
#include "DemoSiteTest.h"
#include "RunCommand.h"

#include "service/demo/DemoSite.h"

#include "oledb/PgCluster.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace BvTest;

namespace KVXRecImportRowIsolationTest {

using servicetest::TRun;
using TText = std::optional<std::string>;

// How many rows the test builds beside the demo's eight. Each start of the
// program under AddressSanitizer costs seconds of its own, and every row
// alone is a start: there, half as many, every kind of row still among them.
#if defined(__SANITIZE_ADDRESS__)
constexpr int BuiltRows = 16;
#else
constexpr int BuiltRows = 32;
#endif

// A staged row the test builds (the demo's come from its own generator).
struct TBuiltRow {
    std::string Key;
    double Seconds = 0;  // Created, after 2026-01-01
    TText MBINo, Name, Address, State, Ticket, ItemType, Color, Amount, Date, Time;
};

std::string SqlText(const TText& Text)
{
    if (!Text)
        return "NULL";
    std::string Out = "'";
    for (char C : *Text)
        Out += C == '\'' ? std::string("''") : std::string(1, C);
    return Out + "'";
}

std::string InsertOf(const TBuiltRow& R)
{
    char Created[64];
    std::snprintf(Created, sizeof Created, "timestamp '2026-01-01' + interval '%.6f seconds'", R.Seconds);
    return "INSERT INTO znt.PawnImportStaging VALUES (" + SqlText(R.Key) + ", " + Created + ", " + SqlText(R.MBINo) +
           ", " + SqlText(R.Name) + ", " + SqlText(R.Address) + ", " + SqlText(R.Address) + ", " +
           SqlText(R.Address) + ", " + SqlText(R.State) + ", " + SqlText(R.Ticket) + ", " + SqlText(R.ItemType) +
           ", " + SqlText(R.Color) + ", " + SqlText(R.Amount) + ", " + SqlText(R.Date) + ", " + SqlText(R.Time) +
           ")";
}

// Rows that differ from the row before them in every optional part; every
// fourth row (the second of four) is refused for a reason of its own, with
// good rows on both sides. Spread over Span seconds of staging time.
std::vector<TBuiltRow> BuildRows(unsigned Seed, int Count, double Span)
{
    std::mt19937 Random(Seed);
    const auto Pick = [&Random](int Options, int Previous) {
        int Choice = static_cast<int>(Random() % static_cast<unsigned>(Options - (Previous >= 0 ? 1 : 0)));
        if (Previous >= 0 && Choice >= Previous)
            ++Choice;
        return Choice;
    };
    const std::vector<TText> Shops = {"MBI100", "MBI200", "MBI300", "MBI400"};
    const std::vector<TText> Names = {"ADA MORENO", "FAY O'NEIL", std::nullopt, "LI WEI", "ZOE ST. JAMES"};
    // Empty strings stand for a part left out.
    const std::vector<std::string> Directions = {"", "N", "S", "E", "W", "NE", "NW", "SE", "SW"};
    const std::vector<std::string> Streets = {"MAIN ST", "OAK AVE", "N RIVER RD", "3RD ST", "HARBOR WAY"};
    const std::vector<TText> States = {"TX 78701", "WA", "OR 97201", "XX", "tx", "W", std::nullopt, "WAS", "NV"};
    const std::vector<TText> Types = {"J", "t", "E", "m", std::nullopt};
    const std::vector<TText> Colors = {"R", "b", "K", "s", std::nullopt};
    // What each refused row gets wrong, in turn: first what the demo's bad
    // rows do not (an unmapped item type, a time and a date that are none,
    // an amount the procedure refuses on the server), then what they do.
    const std::vector<std::pair<int, std::string>> Faults = {
        {1, "Q"}, {4, "noon"}, {5, "12x"}, {3, "13/45/2026"}, {0, "MBI999"}, {2, "G"}, {2, "ZZ"}, {3, "12/31/1752"}};
    std::vector<TBuiltRow> Rows;
    int Shop = -1, Name = -1, Direction = -1, Street = -1, State = -1, Type = -1, Color = -1;
    int Number = -1;
    bool HadTime = true;
    for (int J = 1; J <= Count; ++J) {
        TBuiltRow R;
        char Key[32];
        std::snprintf(Key, sizeof Key, "GEN%05d", J);
        R.Key = Key;
        R.Seconds = Span * J / (Count + 1) + 0.5;
        R.Ticket = "GT" + std::to_string(J);
        R.MBINo = Shops[static_cast<std::size_t>(Shop = Pick(static_cast<int>(Shops.size()), Shop))];
        R.Name = Names[static_cast<std::size_t>(Name = Pick(static_cast<int>(Names.size()), Name))];
        // The address: a house number present or not (another one when
        // present twice), a direction present or not, every few rows the
        // same address as the row before, or none at all.
        const int AddressKind = static_cast<int>(Random() % 10);
        if (AddressKind == 0 && !Rows.empty()) {
            R.Address = Rows.back().Address;
        } else if (AddressKind == 1) {
            R.Address = std::nullopt;
        } else {
            Number = Number > 0 && Random() % 3 != 0 ? 0 : static_cast<int>(1 + Random() % 9999);
            Direction = Pick(static_cast<int>(Directions.size()), Direction);
            Street = Pick(static_cast<int>(Streets.size()), Street);
            std::string Text = Number > 0 ? std::to_string(Number) + " " : std::string();
            if (!Directions[static_cast<std::size_t>(Direction)].empty())
                Text += Directions[static_cast<std::size_t>(Direction)] + " ";
            R.Address = Text + Streets[static_cast<std::size_t>(Street)];
        }
        R.State = States[static_cast<std::size_t>(State = Pick(static_cast<int>(States.size()), State))];
        R.ItemType = Types[static_cast<std::size_t>(Type = Pick(static_cast<int>(Types.size()), Type))];
        R.Color = Colors[static_cast<std::size_t>(Color = Pick(static_cast<int>(Colors.size()), Color))];
        if (Random() % 4 != 0) {
            const std::string Units = std::to_string(1 + Random() % 2000);
            R.Amount = Units + "." + std::to_string(10 + Random() % 90);
        }
        const int Month = static_cast<int>(1 + Random() % 12);
        const int Day = static_cast<int>(1 + Random() % 28);
        if (Random() % 5 != 0)
            R.Date = std::to_string(Month) + "/" + std::to_string(Day) + "/2026";
        HadTime = !HadTime || Random() % 3 == 0;
        if (HadTime) {
            // One draw a statement: the order of a call's arguments is not fixed.
            const int Hour = static_cast<int>(1 + Random() % 12);
            const int Minute = static_cast<int>(Random() % 60);
            const int Second = static_cast<int>(Random() % 60);
            const char* const Half = Random() % 2 ? "PM" : "AM";
            char Time[64];
            std::snprintf(Time, sizeof Time, "%d/%d/2026 %d:%02d:%02d %s", Month, Day, Hour, Minute, Second, Half);
            R.Time = Time;
        }
        if (J % 4 == 2) {
            const auto& Fault = Faults[static_cast<std::size_t>(J / 4) % Faults.size()];
            switch (Fault.first) {
            case 0: R.MBINo = Fault.second; break;
            case 1: R.ItemType = Fault.second; break;
            case 2: R.Color = Fault.second; break;
            case 3: R.Date = Fault.second; break;
            case 4: R.Time = Fault.second; break;
            default: R.Amount = Fault.second; break;  // refused by the procedure, on the server
            }
        }
        Rows.push_back(R);
    }
    return Rows;
}

// Each table a row writes to, one line per record: who it belongs to (a
// ticket, a staged key), a tab, its values.
const char* const DumpSQL =
    "SELECT 'ticket ' || t.ticketno, (to_jsonb(t) - 'customerkey') || "
    "jsonb_build_object('customer', to_jsonb(c) - 'customerkey') "
    "FROM cfg.tickets t LEFT JOIN cfg.customers c USING (customerkey);\n"
    "SELECT 'customer without a ticket', to_jsonb(c) - 'customerkey' FROM cfg.customers c "
    "WHERE NOT EXISTS (SELECT FROM cfg.tickets t WHERE t.customerkey = c.customerkey);\n"
    "SELECT 'buy ' || b.buyno, to_jsonb(b) FROM cfg.buys b;\n"
    "SELECT 'staged ' || s.uniquekey, to_jsonb(s) - 'created' FROM znt.pawnimportstaging s;\n"
    "SELECT 'error ' || e.uniquekey, to_jsonb(e) FROM cfg.importerrors e;\n";

class KVXRecImportRowIsolation : public TDemoSiteTest {
protected:
    void SetUp() override
    {
        TDemoSiteTest::SetUp();
        if (!Ready())
            return;
        Psql = TPgCluster::FindServerBinaries() + "/psql";
        if (!std::filesystem::exists(Psql))
            GTEST_SKIP() << "no psql beside the server programs";
        Odbc = StringToUTF8(Cluster->GetOdbcConnectionString());
        ASSERT_NE(Odbc.find(";Database=postgres;"), std::string::npos) << Odbc;
    }

    // psql on database Database of the cluster, as a shell command.
    std::string PsqlCommand(const std::string& Database) const
    {
        return "PGHOST=" + ShellQuote(Cluster->GetSocketDir()) + " PGPORT=" + std::to_string(Cluster->GetPort()) +
               " PGUSER=" + TPgCluster::UserName + " " + ShellQuote(Psql) + " -X -q -v ON_ERROR_STOP=1 -d " +
               Database;
    }
    // The program, once, on the database a shell word names (quoted, or a
    // variable of the script), as a shell command.
    std::string ServiceCommand(const std::string& DatabaseWord, const std::string& RegistryWord) const
    {
        const std::size_t At = Odbc.find(";Database=postgres;");
        return "KVX_SQLSERVER_PG=" + ShellQuote(Odbc.substr(0, At) + ";Database=") + DatabaseWord +
               ShellQuote(Odbc.substr(At + 18)) + " KVX_DRIVES=" + ShellQuote(Drives) + " KVX_REGISTRY=" +
               RegistryWord + " " + ShellQuote(KVX_RECIMPORT_QUIET_EXE) + " --console --runs 1 </dev/null";
    }
    std::string File(const std::string& Name) const { return Folder + "/" + Name; }
    static std::string ReadFile(const std::string& Path)
    {
        std::ifstream In(Path);
        std::stringstream Text;
        Text << In.rdbuf();
        return Text.str();
    }
    void Sql(const std::string& Database, const std::string& Statements)
    {
        std::ofstream(File("statements.sql")) << Statements;
        const TRun Run = servicetest::RunCommand(PsqlCommand(Database) + " -f " + ShellQuote(File("statements.sql")) +
                                                 " 2>&1");
        ASSERT_EQ(Run.ExitCode, 0) << Run.Output << "\n" << Statements.substr(0, 2000);
    }

    // The records and the program's lines of each row, by key, and those
    // of no row (records no key of the run leads to).
    struct TOutcome {
        std::map<std::string, std::multiset<std::string>> ByRow;
        std::multiset<std::string> OfNoRow;
        int ExitCode = -1;
        std::string Output;
    };
    // What database Database holds after the program ran on it, with
    // Output its output; Keys the keys staged, Tickets the key of each
    // ticket number.
    TOutcome ReadOutcome(const std::string& Dump, const std::string& Output, int ExitCode,
                         const std::vector<std::string>& Keys) const
    {
        TOutcome Outcome;
        Outcome.ExitCode = ExitCode;
        Outcome.Output = Output;
        std::istringstream Lines(Dump);
        for (std::string Line; std::getline(Lines, Line);) {
            const std::string Owner = Line.substr(0, Line.find('\t'));
            std::string Key;
            if (Owner.rfind("ticket ", 0) == 0) {
                const auto It = KeyOfTicket.find(Owner.substr(7));
                if (It != KeyOfTicket.end())
                    Key = It->second;
            } else if (Owner.rfind("staged ", 0) == 0 || Owner.rfind("error ", 0) == 0) {
                Key = Owner.substr(Owner.find(' ') + 1);
            }
            if (Key.empty())
                Outcome.OfNoRow.insert(Line);
            else
                Outcome.ByRow[Key].insert(Line);
        }
        // What the program said of each row: the lines that name its key.
        std::istringstream Said(Output);
        for (std::string Line; std::getline(Said, Line);)
            for (const std::string& Key : Keys) {
                const std::size_t At = Line.find(Key);
                if (At != std::string::npos &&
                    (At + Key.size() == Line.size() || !std::isalnum(static_cast<unsigned char>(Line[At + Key.size()]))))
                    Outcome.ByRow[Key].insert("said\t" + Line);
            }
        return Outcome;
    }

    // Imports the rows staged in database "isolated_staged" (the site and
    // every row) once together (in the staging order, then reversed) and
    // each alone, and compares.
    void CompareRunWithSingles()
    {
        // The staged rows, with their values for a failure's message.
        const TRun Staged = servicetest::RunCommand(
            PsqlCommand("isolated_staged") +
            " -At -F '\t' -c \"SELECT uniquekey, to_jsonb(s) - 'created' FROM znt.pawnimportstaging s ORDER BY "
            "created\" 2>&1");
        ASSERT_EQ(Staged.ExitCode, 0) << Staged.Output;
        std::vector<std::string> Keys;
        std::map<std::string, std::string> Values;
        {
            std::istringstream Lines(Staged.Output);
            for (std::string Line; std::getline(Lines, Line);) {
                const std::string Key = Line.substr(0, Line.find('\t'));
                Keys.push_back(Key);
                Values[Key] = Line.substr(Line.find('\t') + 1);
            }
        }
        ASSERT_GE(Keys.size(), 2u);
        {
            const TRun Tickets = servicetest::RunCommand(
                PsqlCommand("isolated_staged") +
                " -At -F '\t' -c \"SELECT ticketno, uniquekey FROM znt.pawnimportstaging WHERE ticketno IS NOT NULL\"");
            ASSERT_EQ(Tickets.ExitCode, 0) << Tickets.Output;
            std::istringstream Lines(Tickets.Output);
            for (std::string Line; std::getline(Lines, Line);)
                KeyOfTicket[Line.substr(0, Line.find('\t'))] = Line.substr(Line.find('\t') + 1);
        }
        std::ofstream(File("dump.sql")) << DumpSQL;

        // Each row alone, four at a time: a copy of the site with that row
        // only, the program on it, what it holds then; the copy is dropped.
        {
            std::ofstream Script(File("single.sh"));
            // Two psql calls a row, each moving between databases with \c:
            // a client's start costs more than what it does here.
            Script << "I=$1; K=$2; D=isolated_row_$I\n"
                   << PsqlCommand("postgres") << " -c \"CREATE DATABASE $D TEMPLATE isolated_staged\" -c \"\\\\c $D\" "
                   << "-c \"DELETE FROM znt.pawnimportstaging WHERE uniquekey <> '$K'\" || exit 1\n"
                   << ServiceCommand("\"$D\"", ShellQuote(Folder) + "/registry-$I") << " >" << ShellQuote(Folder)
                   << "/out-$I 2>&1\n"
                   << "echo $? >" << ShellQuote(Folder) << "/rc-$I\n"
                   << PsqlCommand("$D") << " -At -F '\t' -f " << ShellQuote(File("dump.sql"))
                   << " -c '\\c postgres' -c \"DROP DATABASE $D\" >" << ShellQuote(Folder) << "/dump-$I || exit 1\n";
        }
        {
            std::ofstream List(File("singles"));
            for (std::size_t I = 0; I < Keys.size(); ++I)
                List << I << " " << Keys[I] << "\n";
        }
        const TRun Singles = servicetest::RunCommand("xargs -P 4 -n 2 sh " + ShellQuote(File("single.sh")) + " <" +
                                                     ShellQuote(File("singles")) + " 2>&1", 3600);
        ASSERT_EQ(Singles.ExitCode, 0) << Singles.Output;
        std::map<std::string, TOutcome> Alone;
        std::multiset<std::string> OfNoRowAlone;
        for (std::size_t I = 0; I < Keys.size(); ++I) {
            const std::string N = std::to_string(I);
            TOutcome Outcome = ReadOutcome(ReadFile(File("dump-" + N)), ReadFile(File("out-" + N)),
                                           std::atoi(ReadFile(File("rc-" + N)).c_str()), Keys);
            // Alone, everything the site holds is the row's.
            for (const std::string& Line : Outcome.OfNoRow)
                Outcome.ByRow[Keys[I]].insert(Line);
            for (const auto& [Key, Lines] : Outcome.ByRow)
                EXPECT_EQ(Key, Keys[I]) << "the single row's copy holds another row's records";
            Alone.emplace(Keys[I], std::move(Outcome));
        }

        for (const bool Reversed : {false, true}) {
            const std::string Order = Reversed ? "reversed" : "in the staging order";
            Sql("postgres", "DROP DATABASE IF EXISTS isolated_run;\nCREATE DATABASE isolated_run TEMPLATE "
                            "isolated_staged;\n");
            if (Reversed)
                Sql("isolated_run", "UPDATE znt.PawnImportStaging SET Created = timestamp '2100-01-01' - "
                                    "(Created - timestamp '2000-01-01');\n");
            const TRun Run = servicetest::RunCommand(ServiceCommand("isolated_run", ShellQuote(Folder + "/registry")) + " 2>&1");
            const TRun Dump = servicetest::RunCommand(PsqlCommand("isolated_run") + " -At -F '\t' -f " +
                                                      ShellQuote(File("dump.sql")) + " 2>&1");
            ASSERT_EQ(Dump.ExitCode, 0) << Dump.Output;
            const TOutcome Together = ReadOutcome(Dump.Output, Run.Output, Run.ExitCode, Keys);
            EXPECT_EQ(Together.ExitCode, 0) << Run.Output;
            EXPECT_TRUE(Together.OfNoRow.empty()) << "records of no row after the run (" << Order << ")";
            int Differing = 0;
            for (const std::string& Key : Keys) {
                const TOutcome& One = Alone.at(Key);
                const auto It = Together.ByRow.find(Key);
                const std::multiset<std::string> InRun = It != Together.ByRow.end() ? It->second
                                                                                     : std::multiset<std::string>();
                const std::multiset<std::string> Single =
                    One.ByRow.count(Key) != 0 ? One.ByRow.at(Key) : std::multiset<std::string>();
                EXPECT_EQ(One.ExitCode, 0) << Key << " alone:\n" << One.Output;
                if (InRun == Single)
                    continue;
                ++Differing;
                std::string Text;
                for (const std::string& Line : Single)
                    if (InRun.count(Line) == 0)
                        Text += "  alone only:  " + Line + "\n";
                for (const std::string& Line : InRun)
                    if (Single.count(Line) == 0)
                        Text += "  in run only: " + Line + "\n";
                ADD_FAILURE() << "Row " << Key << " (" << Values[Key] << ") differs in the run " << Order
                              << " from the row alone:\n"
                              << Text;
            }
            std::printf("[ row isolation ] %zu rows, run %s: %d differ from the row alone\n", Keys.size(),
                        Order.c_str(), Differing);
        }
    }

    std::string Psql;
    std::string Odbc;
    std::map<std::string, std::string> KeyOfTicket;
};

TEST_F(KVXRecImportRowIsolation, EachRowOfARunIsImportedAsItWouldBeAlone)
{
    const bool Demo = std::getenv("KVX_ROW_ISOLATION_DEMO") != nullptr &&
                      std::string(std::getenv("KVX_ROW_ISOLATION_DEMO")) == "1";
    const char* SeedText = std::getenv("KVX_ROW_ISOLATION_SEED");
    const unsigned Seed =
        SeedText != nullptr ? static_cast<unsigned>(std::strtoul(SeedText, nullptr, 10)) : std::random_device()();
    if (!Demo)
        RecordProperty("seed", std::to_string(Seed));
    SCOPED_TRACE(Demo ? std::string("the demo's rows") : "KVX_ROW_ISOLATION_SEED=" + std::to_string(Seed));

    std::string Statements = "CREATE DATABASE isolated_staged;\n";
    ASSERT_NO_FATAL_FAILURE(Sql("postgres", Statements));
    Statements.clear();
    for (const std::string& Statement : kvxdemo::SiteStatements())
        Statements += Statement + ";\n";
    if (Demo) {
        for (const std::string& Statement : kvxdemo::StagingStatements(kvxdemo::DemoRows))
            Statements += Statement + ";\n";
    } else {
        // The demo's first 50 rows, good and bad, of which eight stay (the
        // one whose address has a direction before two without, and the bad
        // kinds), and the built rows among them.
        for (const std::string& Statement : kvxdemo::StagingStatements(50))
            Statements += Statement + ";\n";
        Statements += "DELETE FROM znt.PawnImportStaging WHERE UniqueKey NOT IN (";
        for (const int Row : {3, 4, 5, 6, 7, 19, 31, 43})
            Statements += "'" + kvxdemo::RowKey(Row) + "'" + (Row == 43 ? ");\n" : ", ");
        for (const TBuiltRow& Row : BuildRows(Seed, BuiltRows, 50))
            Statements += InsertOf(Row) + ";\n";
    }
    ASSERT_NO_FATAL_FAILURE(Sql("isolated_staged", Statements));
    CompareRunWithSingles();
}

TEST_F(KVXRecImportRowIsolation, ARowTheServerCannotSendIsRefusedAlone)
{
    const std::string Reason = "invalid byte sequence for encoding \"UTF8\": 0xff";
    struct TCase {
        const char* What;
        std::string Update;
        int ExitCode;
        std::string Tickets;
        std::string Staged;
        std::vector<std::string> Said;
    };
    std::string AllKeysBut5;
    for (int Row = 1; Row <= 40; ++Row)
        if (Row != 5)
            AllKeysBut5 += (AllKeysBut5.empty() ? "" : ",") + kvxdemo::RowKey(Row);
    const std::vector<TCase> Cases = {
        {"a text column of two rows",
         "UPDATE znt.PawnImportStaging SET customername = 'AB\xff' WHERE UniqueKey = 'DEMO000005';\n"
         "UPDATE znt.PawnImportStaging SET transtime = '\xff' WHERE UniqueKey = 'DEMO000031';\n",
         0, "38", "2:DEMO000005,DEMO000031",
         {"Import row DEMO000005: its staged values cannot be read: " + Reason + " (format FMTPAWN)",
          "Import row DEMO000031: its staged values cannot be read: " + Reason + " (format FMTPAWN)",
          "Import run 1, format FMTPAWN: 40 of 40 rows done, 2 refused"}},
        // A row without a key (a staging table without its primary key)
        // is read past the unreadable one too: refused, told and counted,
        // not left out of the run in silence.
        {"a text column of one row, beside a row without a key",
         "ALTER TABLE znt.PawnImportStaging DROP CONSTRAINT pawnimportstaging_pkey;\n"
         "ALTER TABLE znt.PawnImportStaging ALTER COLUMN UniqueKey DROP NOT NULL;\n"
         "UPDATE znt.PawnImportStaging SET UniqueKey = NULL WHERE UniqueKey = 'DEMO000007';\n"
         "UPDATE znt.PawnImportStaging SET customername = 'AB\xff' WHERE UniqueKey = 'DEMO000005';\n",
         0, "38", "2:DEMO000005",
         {"Import row DEMO000005: its staged values cannot be read: " + Reason + " (format FMTPAWN)",
          "Import row without a UniqueKey: The staged row has no UniqueKey (MBINo ",
          "Import run 1, format FMTPAWN: 40 of 40 rows done, 2 refused"}},
        // No row can be named: the run ends on the error, saying what failed.
        {"a key", "UPDATE znt.PawnImportStaging SET UniqueKey = 'K\xff' WHERE UniqueKey = 'DEMO000005';\n", 1,
         "0", "40:" + AllKeysBut5,
         {Reason + " (reading the staged rows of format FMTPAWN from ZNT.dbo.PawnImportStaging) (while reading the "
                   "staged rows for import run 1; the PostgreSQL server at " +
          Cluster->GetSocketDir()}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        ASSERT_NO_FATAL_FAILURE(Sql("postgres", "DROP DATABASE IF EXISTS unreadable;\nCREATE DATABASE unreadable "
                                                "TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C';\n"));
        std::string Statements;
        for (const std::string& Statement : kvxdemo::SiteStatements())
            Statements += Statement + ";\n";
        for (const std::string& Statement : kvxdemo::StagingStatements(40, false))
            Statements += Statement + ";\n";
        ASSERT_NO_FATAL_FAILURE(Sql("unreadable", Statements + Case.Update));
        const TRun Run = servicetest::RunCommand(ServiceCommand("unreadable", ShellQuote(File("registry"))) + " 2>&1");
        EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Run.Output;
        for (const std::string& Line : Case.Said)
            EXPECT_NE(Run.Output.find(Line), std::string::npos) << Line << "\n" << Run.Output;
        // What the site holds then: the tickets written, the rows left
        // staged (by their keys, where they can be shown).
        const TRun Read = servicetest::RunCommand(
            PsqlCommand("unreadable") +
            " -At -c 'SELECT count(*) FROM cfg.Tickets' -c \"SELECT count(*) || ':' || coalesce(string_agg(UniqueKey, "
            "',' ORDER BY UniqueKey) FILTER (WHERE UniqueKey NOT LIKE '%' || chr(255) || '%'), '') FROM "
            "znt.PawnImportStaging\" 2>&1");
        ASSERT_EQ(Read.ExitCode, 0) << Read.Output;
        EXPECT_EQ(Read.Output, Case.Tickets + "\n" + Case.Staged + "\n");
    }
}

}  // namespace KVXRecImportRowIsolationTest
