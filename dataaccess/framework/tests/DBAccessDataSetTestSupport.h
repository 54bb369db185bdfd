// A connection component over the SQLite test provider for the statement
// and dataset tests, and a scratch database file per test (failover
// reconnects, which an in-memory database would not survive).
#pragma once

#include "framework/DBAccessDataSet.h"

#include "SQLiteProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

class TSQLiteDAConnection : public TCustomDAConnection {
public:
    using TCustomDAConnection::TCustomDAConnection;
    ~TSQLiteDAConnection() override
    {
        try {
            Disconnect();
        } catch (...) {
        }
    }

    // The provider's classes are known without connecting.
    const TCRCommandClass* GetICommandClass() override { return TSQLiteCommand().GetClassType(); }
    TCRRecordSetClass GetIRecordSetClass() override { return RecordSetClassOf<TSQLiteRecordSet>(); }
    TSQLiteConnection* SQLite() const { return static_cast<TSQLiteConnection*>(GetIConnection()); }
    std::unique_ptr<TCRMetaData> CreateIMetaData() override { return std::make_unique<TSQLiteMetaData>(); }
    // A test monitor; nil puts the default back.
    void SetMonitor(TDASQLMonitorClass* Value)
    {
        SetSQLMonitorClass(Value != nullptr ? Value : DefaultSQLMonitorClass());
    }

protected:
    void CreateIConnection() override
    {
        if (GetIConnection() == nullptr)
            SetIConnection(new TSQLiteConnection());
    }
};

// A database file named after the process and a counter, removed at the
// end: parallel test processes never share one.
class TScratchDatabase {
public:
    TScratchDatabase()
    {
        static std::atomic<int> Counter{0};
        const char* Dir = std::getenv("TMPDIR");
        FPath = std::string(Dir != nullptr && *Dir ? Dir : "/tmp") + "/kvx_dataset_" + std::to_string(getpid()) +
                "_" + std::to_string(Counter++) + ".db";
        std::remove(FPath.c_str());
    }
    ~TScratchDatabase()
    {
        std::remove(FPath.c_str());
        std::remove((FPath + "-journal").c_str());
    }
    String Name() const { return String(FPath.begin(), FPath.end()); }

private:
    std::string FPath;
};

// A connection on a fresh scratch database holding table T (ID, NAME) with
// rows 1..RowCount named "row <n>".
class SQLiteComponentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Conn.SetLoginPrompt(false);
        Conn.SetServer(Db.Name());
        Conn.Connect();
        Conn.SQLite()->ExecSQL(u"CREATE TABLE T (ID INTEGER PRIMARY KEY, NAME VARCHAR(20), MASTER_ID INTEGER);"
                               u"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 30) "
                               u"INSERT INTO T SELECT x, 'row ' || x, (x - 1) / 10 + 1 FROM n;"
                               u"CREATE TABLE M (ID INTEGER PRIMARY KEY, TITLE VARCHAR(20));"
                               u"INSERT INTO M VALUES (1, 'one'), (2, 'two'), (3, 'three');");
    }

    // The first column of the first row the server returns for SQL, read
    // past the components; Null without a row.
    Variant ServerValue(const String& SQL)
    {
        auto Rs = std::make_unique<TSQLiteRecordSet>();
        Rs->SetConnection(Conn.SQLite());
        Rs->SetSQL(SQL);
        Rs->SetProp(propFetchRows, Variant(1));
        Rs->Open();
        void* Buf = nullptr;
        Rs->AllocRecBuf(Buf);
        Rs->SetToBegin();
        Rs->GetNextRecord(Buf);
        Variant V = Null();
        if (!Rs->GetEof())
            Rs->GetFieldAsVariant(Rs->GetFields()[0], Buf, V);
        Rs->FreeRecBuf(Buf);
        return V;
    }

    Integer Count(const String& Where = String())
    {
        return ServerValue(u"SELECT COUNT(*) FROM T" + (Where.empty() ? String() : u" WHERE " + Where)).AsInteger();
    }

    TScratchDatabase Db;
    TSQLiteDAConnection Conn{nullptr};
};

// The same, with datasets on that connection that the fixture frees.
class SQLiteDataSetTest : public SQLiteComponentTest {
protected:
    TCustomDADataSet* Make(const String& SQL)
    {
        auto* D = new TCustomDADataSet(nullptr);
        Owned.emplace_back(D);
        D->SetConnection(&Conn);
        D->SetSQLText(SQL);
        return D;
    }
    void TearDown() override { Owned.clear(); }

    std::vector<std::unique_ptr<TCustomDADataSet>> Owned;
};
