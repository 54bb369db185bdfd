// The Service Broker's AsyncNotification from a stored form: while the form
// is read the value is only recorded (connection and service may come
// later); Loaded starts the listener.
#include "MSMetaDataTestSupport.h"

#include "sqlserver/MSServiceBroker.h"

#include <gtest/gtest.h>

using namespace MSMetaTest;

namespace MSServiceBrokerStoredTest {

class TReadBroker : public TMSServiceBroker {
public:
    using TMSServiceBroker::TMSServiceBroker;
    void Reading(bool Value) { SetReading(Value); }
};

TEST(MSServiceBroker, ListenerFromAStoredFormStartsWhenLoaded)
{
    std::shared_ptr<TMetaServer> server = NewMetaServer(u"Enterprise Edition");
    RegisterMetaServer(server);
    ScriptStatement(*server, u"SELECT q.name", {u"name"}, {{u"svc_QUEUE"}});
    TMSConnection c(nullptr);
    c.SetLoginPrompt(false);
    c.SetServer(u"srv");

    TReadBroker b(nullptr);
    b.Loading();
    b.Reading(true);
    b.SetAsyncNotification(true);
    b.SetConnection(&c);
    b.SetService(u"svc");
    b.Reading(false);
    EXPECT_FALSE(b.GetAsyncNotification());
    EXPECT_TRUE(TakeStatements(*server).empty());
    b.Loaded();
    EXPECT_TRUE(b.GetAsyncNotification());
    b.SetAsyncNotification(false);

    // A stored False starts nothing; without a service the start fails
    // outside design time.
    TReadBroker quiet(nullptr);
    quiet.Loading();
    quiet.Reading(true);
    quiet.SetAsyncNotification(false);
    quiet.Reading(false);
    quiet.Loaded();
    EXPECT_FALSE(quiet.GetAsyncNotification());
    TReadBroker bare(nullptr);
    bare.Loading();
    bare.Reading(true);
    bare.SetAsyncNotification(true);
    bare.SetConnection(&c);
    bare.Reading(false);
    EXPECT_THROW(bare.Loaded(), Exception);
    EXPECT_FALSE(bare.GetAsyncNotification());
}

}  // namespace MSServiceBrokerStoredTest
