// Local transactions of the OLE DB connection: start, commit and abort
// through the session, savepoints as statements (with the prefix old
// servers need), the refusals, and a session that cannot give a local
// transaction.
#include "OLEDBConnectionTestSupport.h"

using namespace OLEDBConnTest;

namespace {

// A session that offers its properties and nothing else.
class TBareSession final : public TComObject<ISessionProperties> {
public:
    HRESULT GetProperties(ULONG, const DBPROPIDSET[], ULONG* pc, DBPROPSET** ps) override
    {
        *pc = 0;
        *ps = nullptr;
        return S_OK;
    }
    HRESULT SetProperties(ULONG, DBPROPSET[]) override { return S_OK; }
};

class TBareSessionFactory final : public TComObject<IDBCreateSession> {
public:
    HRESULT CreateSession(IUnknown*, REFIID riid, IUnknown** pp) override
    {
        ComPtr<ISessionProperties> s = MakeComObject<TBareSession, ISessionProperties>();
        return s->QueryInterface(riid, reinterpret_cast<void**>(pp));
    }
};

String ConnectionTransactionMessage(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.GetMessage();
    }
    return u"<no exception>";
}

}  // namespace

TEST(OLEDBConnectionTransaction, StartCommitAndAbortThroughTheSession)
{
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    TOLEDBTransaction t;
    t.AddConnection(c.get());

    // Committing what never started only clears the flag.
    std::size_t from = LogSize(*server);
    t.Commit();
    EXPECT_FALSE(t.GetActive());
    EXPECT_TRUE(LogSince(*server, from).empty());

    t.StartTransaction();
    EXPECT_TRUE(t.GetActive());
    EXPECT_TRUE(t.GetNativeTransaction());
    EXPECT_NE(t.GetITransactionLocal(), nullptr);
    c->ExecSQL(u"UPDATE t SET x = 1");
    t.Commit();
    EXPECT_FALSE(t.GetActive());
    EXPECT_EQ(t.GetITransactionLocal(), nullptr);
    t.StartTransaction();
    t.Rollback();
    EXPECT_FALSE(t.GetActive());
    EXPECT_EQ(LogSince(*server, from), (std::vector<String>{u"BEGIN", u"UPDATE t SET x = 1", u"COMMIT",
                                                             u"AUTOCOMMIT ON", u"BEGIN", u"ROLLBACK",
                                                             u"AUTOCOMMIT ON"}));

    // A transaction continued by another object ends through it only.
    t.StartTransaction();
    TOLEDBTransaction continued;
    continued.AddConnection(c.get());
    continued.AssignConnect(&t);
    EXPECT_TRUE(continued.GetActive());
    EXPECT_FALSE(continued.GetNativeTransaction());
    continued.Commit();
    EXPECT_FALSE(continued.GetActive());
    t.Rollback();
}

TEST(OLEDBConnectionTransaction, Refusals)
{
    auto server = NewScriptedServer();
    auto a = OpenScripted(server);
    auto b = OpenScripted(server);

    TOLEDBTransaction none;
    EXPECT_EQ(ConnectionTransactionMessage([&] { none.StartTransaction(); }), u"There are no connections in the transaction");

    TOLEDBTransaction two;
    two.AddConnection(a.get());
    two.AddConnection(b.get());
    EXPECT_EQ(ConnectionTransactionMessage([&] { two.StartTransaction(); }), u"There are more than one connection in the transaction");

    TTestConnection closed;
    TOLEDBTransaction inactive;
    inactive.AddConnection(&closed);
    EXPECT_EQ(ConnectionTransactionMessage([&] { inactive.StartTransaction(); }), u"One of the connections in the transaction is not active");

    TOLEDBTransaction custom;
    custom.AddConnection(a.get());
    custom.SetProp(propIsolationLevel, Variant(Integer(ilCustom)));
    EXPECT_EQ(ConnectionTransactionMessage([&] { custom.StartTransaction(); }), u"Unsupported transaction isolation level");
    EXPECT_FALSE(custom.GetActive());
    EXPECT_EQ(custom.GetITransactionLocal(), nullptr);
}

TEST(OLEDBConnectionTransaction, SessionWithoutLocalTransactionsRaises)
{
    // Returning quietly here would let the caller's later rollback undo
    // nothing.
    TTestConnection c;
    ComPtr<IDBCreateSession> factory = MakeComObject<TBareSessionFactory, IDBCreateSession>();
    c.SetIDBCreateSession(factory.Get());
    ASSERT_TRUE(c.GetConnected());
    TOLEDBTransaction t;
    t.AddConnection(&c);
    try {
        t.StartTransaction();
        FAIL() << "started";
    } catch (const EOLEDBError& e) {
        EXPECT_EQ(e.GetMessage(), u"QueryInterface failed");
        EXPECT_EQ(e.GetErrorCode(), E_NOINTERFACE);
    }
    EXPECT_FALSE(t.GetActive());
}

TEST(OLEDBConnectionTransaction, SavepointStatements)
{
    auto server = NewScriptedServer();
    auto c = OpenScripted(server);
    TOLEDBTransaction t;
    t.AddConnection(c.get());

    struct {
        Integer Server, Provider;
        const char16_t* Expected;
    } cases[] = {
        {8, 11, u"IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; SAVE TRANSACTION sp1"},
        {11, 8, u"IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; SAVE TRANSACTION sp1"},
        {9, 9, u"SAVE TRANSACTION sp1"},
        {4, 4, u"SAVE TRANSACTION sp1"},  // Compact
    };
    for (const auto& k : cases) {
        c->SetVersions(k.Server, k.Provider);
        const std::size_t from = LogSize(*server);
        t.Savepoint(u"sp1");
        EXPECT_EQ(LogSince(*server, from), std::vector<String>{k.Expected}) << k.Server << "/" << k.Provider;
    }
    const std::size_t from = LogSize(*server);
    t.RollbackToSavepoint(u"sp1");
    EXPECT_EQ(LogSince(*server, from), std::vector<String>{u"ROLLBACK TRANSACTION sp1"});
}

TEST(OLEDBConnectionTransaction, OnPostgreSQL)
{
    KVX_REQUIRE_PG(cluster);
    auto c = OpenPg(cluster, u"oledbtx");
    c->ExecSQL(u"DROP TABLE IF EXISTS Moves");
    c->ExecSQL(u"CREATE TABLE Moves (ID INT)");
    TOLEDBTransaction t;
    t.AddConnection(c.get());

    t.StartTransaction();
    c->ExecSQL(u"INSERT INTO Moves VALUES (1)");
    t.Rollback();
    t.StartTransaction();
    c->ExecSQL(u"INSERT INTO Moves VALUES (2)");
    t.Savepoint(u"half");
    c->ExecSQL(u"INSERT INTO Moves VALUES (3)");
    t.RollbackToSavepoint(u"half");
    t.Commit();
    EXPECT_EQ(Query(*c, u"SELECT ID FROM Moves ORDER BY ID"), (std::vector<std::vector<String>>{{u"2"}}));
}
