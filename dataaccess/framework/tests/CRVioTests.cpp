// The channel base (read-ahead, write retries), the TCP channel against a
// real loopback listener, and the connection option objects.
#include "framework/CRVio.h"
#include "framework/CRVioTcp.h"

#include "DBMonitorTestSupport.h"

#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/tcp.h>

#include <deque>

using namespace dbmtest;

namespace {

// A channel whose receives and sends follow a script: each entry is the
// count one call moves, or -1 for a failure (error code 5).
class ScriptedVio : public TCRVio {
public:
    std::deque<Integer> Reads;
    std::deque<Integer> Writes;
    int ReadCalls = 0;
    int WriteCalls = 0;

    Integer GetTimeout() const override { return 0; }
    void SetTimeout(Integer) override {}
    void Connect() override { TryConnect(); }
    void Close() override {}
    Integer ReadNoWait(Byte* Buffer, Integer Offset, Integer Count) override
    {
        ++ReadCalls;
        return Move(Reads, Count, [&](Integer n) {
            for (Integer i = 0; i < n; ++i)
                Buffer[Offset + i] = static_cast<Byte>(FNext++);
        });
    }
    Integer WriteNoWait(const Byte*, Integer, Integer Count) override
    {
        ++WriteCalls;
        return Move(Writes, Count, [](Integer) {});
    }

private:
    int FNext = 0;

    template <class Fill>
    Integer Move(std::deque<Integer>& script, Integer count, Fill fill)
    {
        FLastErrorCode = 0;
        if (script.empty())
            return 0;
        Integer n = script.front();
        if (n < 0) {
            script.pop_front();
            FLastErrorCode = 5;
            return 0;
        }
        n = std::min(n, count);
        script.front() -= n;
        if (script.front() == 0)
            script.pop_front();
        fill(n);
        return n;
    }
};

int OpenFdCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

int IntOption(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

long TimeoutOption(int fd, int name)
{
    timeval tv{-1, 0};
    socklen_t len = sizeof tv;
    getsockopt(fd, SOL_SOCKET, name, &tv, &len);
    return tv.tv_sec;
}

} // namespace

// A small read is served from one large receive; what it leaves over answers
// the next read without touching the channel.
TEST(CRVio, ReadAheadServesLaterReads)
{
    ScriptedVio vio;
    vio.TryConnect();
    vio.Reads = {5000};
    Byte buf[5000];
    EXPECT_EQ(vio.Read(buf, 0, 1), 1);
    EXPECT_EQ(vio.ReadCalls, 1);
    EXPECT_EQ(vio.Read(buf, 1, 4999), 4999);
    EXPECT_EQ(vio.ReadCalls, 1);
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(buf[i], static_cast<Byte>(i)) << i;
}

TEST(CRVio, ReadStopsAtPeerCloseOrError)
{
    Byte buf[4096];
    {
        // The peer sends 10 bytes and closes.
        ScriptedVio vio;
        vio.Reads = {10};
        EXPECT_EQ(vio.Read(buf, 0, 100), 10);
    }
    {
        // A failing refill returns what was read so far, without retrying.
        ScriptedVio vio;
        vio.TryConnect();
        vio.Reads = {-1, 7};
        EXPECT_EQ(vio.Read(buf, 0, 100), 0);
        EXPECT_EQ(vio.ReadCalls, 1);
        EXPECT_EQ(vio.GetLastErrorCode(), 5);
    }
    {
        // A large read goes straight to the caller's buffer, several
        // receives if need be.
        ScriptedVio vio;
        vio.TryConnect();
        vio.Reads = {1000, 1500, 1596};
        EXPECT_EQ(vio.Read(buf, 0, 4096), 4096);
        EXPECT_EQ(vio.ReadCalls, 3);
        EXPECT_EQ(buf[4095], static_cast<Byte>(4095));
    }
}

// Three sends that move nothing end a call; the budget covers the whole call
// and is not restored by a send that moves something.
TEST(CRVio, WriteRetryBudget)
{
    struct Case {
        std::deque<Integer> script;
        Integer count, written;
        int calls;
    };
    const Case cases[] = {
        {{0, 0, 0, 10}, 10, 0, 3},
        {{4, 0, 6}, 10, 10, 3},
        {{0, 4, 0, 0, 6}, 10, 4, 4},
        {{0, -1, 10}, 10, 0, 2},
        {{10}, 10, 10, 1},
    };
    Byte buf[10] = {};
    for (const Case& c : cases) {
        ScriptedVio vio;
        vio.Writes = c.script;
        EXPECT_EQ(vio.Write(buf, 0, c.count), c.written);
        EXPECT_EQ(vio.WriteCalls, c.calls);
    }
}

TEST(CRVioTcp, ReadsAndWritesOverLoopback)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    TCRVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
    vio.Connect();
    ASSERT_TRUE(vio.IsActive());
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);

    const Byte out[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(vio.Write(out, 1, 4), 4);
    std::string got;
    ASSERT_TRUE(ReadAtLeast(peer, got, 4));
    EXPECT_EQ(got, std::string("\x02\x03\x04\x05"));

    EXPECT_FALSE(vio.WaitForData(0));
    ASSERT_EQ(send(peer, "0123456789", 10, 0), 10);
    EXPECT_TRUE(vio.WaitForData(20));
    shutdown(peer, SHUT_WR);
    Byte in[100];
    EXPECT_EQ(vio.Read(in, 0, 100), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 10), "0123456789");
    EXPECT_EQ(vio.GetLastErrorCode(), 0);

    vio.Close();
    EXPECT_FALSE(vio.IsActive());
    EXPECT_EQ(vio.GetSocket(), -1);
    EXPECT_EQ(vio.Write(out, 0, 5), 0);
    EXPECT_EQ(vio.GetLastError(), u"Error on data writing to the connection: Invalid socket");
}

TEST(CRVioTcp, SocketOptions)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    // An empty host is the local machine.
    TCRVioTcp vio(u"", listener.Port(), ivIPv4);
    ASSERT_TRUE(vio.TryConnect()) << StringToUTF8(vio.GetLastError());
    int sd = vio.GetSocket();
    EXPECT_EQ(IntOption(sd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(sd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(IntOption(sd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(IntOption(sd, IPPROTO_TCP, TCP_NODELAY), 1);
    // Defaults: receive 30 s, send unset.
    EXPECT_EQ(TimeoutOption(sd, SO_RCVTIMEO), 30);
    EXPECT_EQ(TimeoutOption(sd, SO_SNDTIMEO), 0);

    // Changes reach the open socket at once.
    vio.SetSendTimeout(5);
    vio.SetReceiveTimeout(0);
    EXPECT_EQ(TimeoutOption(sd, SO_SNDTIMEO), 5);
    EXPECT_EQ(TimeoutOption(sd, SO_RCVTIMEO), 0);
    vio.SetTimeout(7);
    EXPECT_EQ(TimeoutOption(sd, SO_RCVTIMEO), 7);
    EXPECT_EQ(vio.GetConnectionTimeout(), 7);
    EXPECT_EQ(vio.GetTimeout(), 7);
}

TEST(CRVioTcp, SettersRefuseAnOpenSocket)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    TCRVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
    vio.Connect();
    struct Case {
        std::function<void()> set;
        const Char* message;
    };
    const Case cases[] = {
        {[&] { vio.SetHost(u"other"); }, u"Cannot change host for the active connection"},
        {[&] { vio.SetPort(1); }, u"Cannot change port for the active connection"},
        {[&] { vio.SetIPVersion(ivIPv6); }, u"Cannot change TCP/IP version for the active connection"},
    };
    for (const Case& c : cases) {
        try {
            c.set();
            ADD_FAILURE() << "no exception for " << StringToUTF8(c.message);
        } catch (const SocketException& e) {
            EXPECT_EQ(e.GetMessage(), c.message);
            EXPECT_EQ(vio.GetLastError(), c.message);
            EXPECT_EQ(vio.GetLastErrorCode(), 0);
        }
    }
    EXPECT_EQ(vio.GetHost(), u"127.0.0.1");
    EXPECT_EQ(vio.GetPort(), listener.Port());
    vio.Close();
    vio.SetPort(1);
    EXPECT_EQ(vio.GetPort(), 1);
}

TEST(CRVioTcp, IPv6Loopback)
{
    Listener listener(AF_INET6);
    if (!listener.Ok())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    TCRVioTcp vio(u"::1", listener.Port(), ivIPv6);
    ASSERT_TRUE(vio.TryConnect()) << StringToUTF8(vio.GetLastError());
    EXPECT_GE(listener.Accept(), 0);
}

TEST(CRVioTcp, RefusedConnectionAndFailedReads)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    int port = listener.Port();
    listener.Stop();
    TCRVioTcp vio(u"127.0.0.1", port, ivIPv4);
    EXPECT_FALSE(vio.TryConnect());
    EXPECT_FALSE(vio.IsActive());
    String text = vio.GetLastError();
    EXPECT_EQ(text.rfind(u"Cannot connect to server on host '127.0.0.1':\r\n", 0), 0u) << StringToUTF8(text);
    EXPECT_NE(text.find(Format(u"Socket Error Code: %d($%X)", {vio.GetLastErrorCode(), vio.GetLastErrorCode()})),
              String::npos)
        << StringToUTF8(text);
    EXPECT_NE(vio.GetLastErrorCode(), 0);
    try {
        vio.Connect();
        ADD_FAILURE() << "Connect did not raise";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.GetMessage(), vio.GetLastError());
    }

    // A receive that times out is a read error, reported not raised.
    ASSERT_TRUE(listener.Restart());
    vio.SetReceiveTimeout(1);
    vio.Connect();
    Byte b[4];
    EXPECT_EQ(vio.ReadNoWait(b, 0, 4), 0);
    EXPECT_NE(vio.GetLastErrorCode(), 0);
    EXPECT_EQ(vio.GetLastError().rfind(u"Error on data reading from the connection:\r\n", 0), 0u);
}

// An attempt that overruns the connect time-out is abandoned: the call
// answers, the connector thread is gone and no descriptor is left open.
TEST(CRVioTcpTimeout, ConnectTimeoutAbandonsTheAttempt)
{
    Listener listener(AF_INET, 0);
    ASSERT_TRUE(listener.Ok());
    // The one queued connection fills the backlog; the next is not answered.
    TCRVioTcp filler(u"127.0.0.1", listener.Port(), ivIPv4);
    ASSERT_TRUE(filler.TryConnect());

    int fds = OpenFdCount();
    TCRVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
    vio.SetConnectionTimeout(1);
    EXPECT_FALSE(vio.TryConnect());
    EXPECT_EQ(vio.GetLastError(), u"Cannot connect to server on host '127.0.0.1': Connection timed out");
    EXPECT_FALSE(vio.IsActive());
    EXPECT_EQ(OpenFdCount(), fds);
}

TEST(CRVioTcpTimeout, ConnectThroughTheConnectorThread)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    TCRVioTcp vio(u"127.0.0.1", listener.Port(), ivIPv4);
    vio.SetConnectionTimeout(10);
    ASSERT_TRUE(vio.TryConnect()) << StringToUTF8(vio.GetLastError());
    EXPECT_EQ(IntOption(vio.GetSocket(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_GE(listener.Accept(), 0);

    listener.Stop();
    vio.Close();
    EXPECT_FALSE(vio.TryConnect());
    EXPECT_EQ(vio.GetLastError().rfind(u"Cannot connect to server on host '127.0.0.1':\r\n", 0), 0u);
}

TEST(ConnectionOptions, HttpOptionsCompareAndCopy)
{
    THttpOptions a;
    a.SetUrl(u"http://h/tunnel");
    a.SetUsername(u"u");
    a.SetPassword(u"p");
    a.GetProxyOptions()->SetHostname(u"proxy");
    a.GetProxyOptions()->SetPort(8080);
    a.GetProxyOptions()->SetUsername(u"pu");
    a.GetProxyOptions()->SetPassword(u"pp");

    THttpOptions b;
    b.Assign(&a);
    EXPECT_TRUE(a.Equals(&b));
    EXPECT_NE(a.GetProxyOptions(), b.GetProxyOptions());
    EXPECT_FALSE(a.Equals(nullptr));

    const std::function<void(THttpOptions&)> changes[] = {
        [](THttpOptions& o) { o.SetUrl(u"HTTP://h/tunnel"); },
        [](THttpOptions& o) { o.SetPassword(u"P"); },
        [](THttpOptions& o) { o.GetProxyOptions()->SetPort(8081); },
        [](THttpOptions& o) { o.GetProxyOptions()->SetPassword(u"x"); },
    };
    for (const auto& change : changes) {
        THttpOptions c;
        c.Assign(&a);
        change(c);
        EXPECT_FALSE(a.Equals(&c));
    }

    TProxyOptions proxy;
    proxy.SetHostname(u"other");
    b.SetProxyOptions(&proxy);
    EXPECT_EQ(b.GetProxyOptions()->GetHostname(), u"other");
    EXPECT_EQ(b.GetProxyOptions()->GetPort(), 0);
    // Proxy settings are no HTTP settings.
    EXPECT_THROW(b.Assign(&proxy), EConvertError);
}
