// A TMSConnection to the scripted TDS responder of the tests (through
// unixODBC and FreeTDS): its port, the database CFG, login kvx.
#pragma once

#include "OLEDBConnectionTestSupport.h"
#include "TdsPeer.h"

#include "sqlserver/MSAccess.h"

#include <memory>

inline std::unique_ptr<TMSConnection> MSTdsPeerConnection(const TTdsPeer& peer, const String& password = u"pw")
{
    OLEDBConnTest::RegisterFreeTds();
    auto c = std::make_unique<TMSConnection>(nullptr);
    c->SetServer(u"127.0.0.1");
    c->SetPort(peer.Port);
    c->SetDatabase(u"CFG");
    c->SetUsername(u"kvx");
    c->SetPassword(password);
    c->SetLoginPrompt(false);
    return c;
}
