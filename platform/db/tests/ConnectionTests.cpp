// The connection base: open and close order, clients and the stored form.
#include "VectorDataSet.h"

#include "classes/Filer.h"
#include "db/Connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Log = std::vector<std::string>;

class TTestConnection : public TCustomConnection {
public:
    TTestConnection(TComponent* owner, Log& log) : TCustomConnection(owner), log_(log)
    {
        BeforeConnect = [this](TObject*) { log_.push_back("BeforeConnect"); };
        AfterConnect = [this](TObject*) { log_.push_back("AfterConnect"); };
        BeforeDisconnect = [this](TObject*) { log_.push_back("BeforeDisconnect"); };
        AfterDisconnect = [this](TObject*) { log_.push_back("AfterDisconnect"); };
    }
    ~TTestConnection() override
    {
        Destroying();
        Close();
    }
    bool GetConnected() const override { return connected_; }
    void DefineProperties(TFiler* filer) override
    {
        TCustomConnection::DefineProperties(filer);
        filer->DefineProperty(
            u"Connected", [this](TReader* r) { SetConnected(r->ReadBoolean()); },
            [this](TWriter* w) { w->WriteBoolean(GetConnected()); }, GetConnected());
    }

protected:
    void ConnectToServer() override
    {
        log_.push_back("ConnectToServer");
        connected_ = true;
    }
    void DisconnectFromServer() override
    {
        log_.push_back("DisconnectFromServer");
        connected_ = false;
    }

private:
    Log& log_;
    bool connected_ = false;
};

}  // namespace

TEST(CustomConnection, OpenAndCloseTellClientsInOrder)
{
    Log log;
    TTestConnection conn(nullptr, log);
    TObject plain;
    conn.RegisterClient(&plain, [&](TObject* sender, bool connecting) {
        EXPECT_EQ(sender, &conn);
        log.push_back(connecting ? "client: open" : "client: close");
    });
    conn.Open();
    conn.Open();  // no change: nothing happens
    conn.Close();
    EXPECT_EQ(log, (Log{"BeforeConnect", "ConnectToServer", "client: open", "AfterConnect", "BeforeDisconnect",
                        "client: close", "DisconnectFromServer", "AfterDisconnect"}));
    conn.UnRegisterClient(&plain);
    EXPECT_EQ(conn.GetClientCount(), 0);
}

TEST(CustomConnection, DataSetClientsAreListedAndLeaveWhenFreed)
{
    Log log;
    auto owner = std::make_unique<TComponent>(nullptr);
    TTestConnection conn(nullptr, log);
    auto* ds = new TVectorDataSet(owner.get(), {{u"ID", ftInteger, 0, false}});
    TObject plain;
    conn.RegisterClient(&plain);
    conn.RegisterClient(ds, [](TObject*, bool connecting) {
        if (!connecting)
            throw EDatabaseError(u"should not be told after it is gone");
    });
    conn.RegisterClient(ds);  // again: replaces the event, not a second entry
    ASSERT_EQ(conn.GetClientCount(), 2);
    ASSERT_EQ(conn.GetDataSetCount(), 1);
    EXPECT_EQ(conn.GetDataSet(0), ds);
    EXPECT_THROW(conn.GetDataSet(1), EListError);

    conn.RegisterClient(ds, [](TObject*, bool) { throw EDatabaseError(u"dangling client told"); });
    ds->Free();
    EXPECT_EQ(conn.GetClientCount(), 1);
    EXPECT_EQ(conn.GetDataSetCount(), 0);
    conn.Open();
    EXPECT_NO_THROW(conn.Close());
}

TEST(CustomConnection, AClientMayLeaveWhileItIsTold)
{
    Log log;
    TTestConnection conn(nullptr, log);
    TObject a, b;
    conn.RegisterClient(&a, [&](TObject*, bool) {
        log.push_back("a");
        conn.UnRegisterClient(&a);
        conn.UnRegisterClient(&b);
    });
    conn.RegisterClient(&b, [&](TObject*, bool) { log.push_back("b"); });
    log.clear();
    conn.Open();
    EXPECT_EQ(log, (Log{"BeforeConnect", "ConnectToServer", "a", "AfterConnect"}));
}

TEST(CustomConnection, StoredConnectedOpensWhenLoaded)
{
    Log log;
    TPropertyStore store;
    store.Set(u"Connected", TPropertyValue::Bool(true));
    TTestConnection conn(nullptr, log);
    TReader reader(store);
    reader.ReadComponent(&conn);
    EXPECT_TRUE(conn.GetStreamedConnected());
    EXPECT_TRUE(conn.Connected());
    EXPECT_EQ(log, (Log{"BeforeConnect", "ConnectToServer", "AfterConnect"}));
}

TEST(CustomConnection, CloseCompletesWhenAHandlerRaisesAndTheDestructorDropsSuchErrors)
{
    Log log;
    TObject a, b;
    {
        TTestConnection conn(nullptr, log);
        conn.RegisterClient(&a, [](TObject*, bool connecting) {
            if (!connecting)
                Abort();
        });
        conn.RegisterClient(&b, [&](TObject*, bool connecting) { log.push_back(connecting ? "b open" : "b close"); });
        conn.Open();
        log.clear();
        EXPECT_THROW(conn.Close(), EAbort);
        EXPECT_FALSE(conn.Connected());
        EXPECT_EQ(log, (Log{"BeforeDisconnect", "b close", "DisconnectFromServer"}));

        conn.Open();
        conn.BeforeDisconnect = [](TObject*) { Abort(); };
        conn.AfterDisconnect = [](TObject*) { Abort(); };
        log.clear();
    }  // the descendant's destructor closes
    EXPECT_EQ(log, (Log{"b close", "DisconnectFromServer"}));
}
