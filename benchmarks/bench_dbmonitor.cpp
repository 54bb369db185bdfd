// What tracing costs a traced operation: queuing one event in the DB monitor
// client from 4 threads while a loopback listener drains the stream, against
// writing the same event's encoding into a memory buffer (the least any
// sender must do). After the runs it reports the share of queued events that
// the full ring dropped, counted from what the listener decoded.
#include "benchmarks/BenchSupport.h"

#include "framework/DBMonitorClient.h"

#include "rtl/Utf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

// Accepts one connection on 127.0.0.1 and counts the event starts in it until
// the peer closes, decoding just enough of each message to skip it.
class DrainingListener {
public:
    DrainingListener()
    {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FFd, 4) != 0 ||
            getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::perror("listener");
            std::exit(2);
        }
        FPort = ntohs(a.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~DrainingListener()
    {
        if (FThread.joinable())
            FThread.join();
        close(FFd);
    }
    int Port() const { return FPort; }
    // Waits until the client has closed the stream; the starts received.
    long Finish()
    {
        FThread.join();
        return FStarts;
    }

private:
    int FFd = -1;
    int FPort = 0;
    long FStarts = 0;
    std::thread FThread;

    void Run()
    {
        pollfd p{FFd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0)
            return;
        int fd = accept(FFd, nullptr, nullptr);
        std::string buf;
        char chunk[1 << 16];
        for (;;) {
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            buf.append(chunk, static_cast<std::size_t>(n));
            buf.erase(0, Count(buf));
        }
        close(fd);
    }
    // Counts the whole messages at the front of buf; the bytes they take.
    std::size_t Count(const std::string& buf)
    {
        std::size_t pos = 0;
        for (;;) {
            std::size_t at = pos;
            if (!Skip(buf, at))
                return pos;
            pos = at;
        }
    }
    static bool U32(const std::string& b, std::size_t& at, uint32_t& v)
    {
        if (b.size() - at < 4)
            return false;
        const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
        v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        at += 4;
        return true;
    }
    static bool Str(const std::string& b, std::size_t& at)
    {
        uint32_t n;
        if (!U32(b, at, n) || b.size() - at < n)
            return false;
        at += n;
        return true;
    }
    static bool Ints(const std::string& b, std::size_t& at, int count)
    {
        uint32_t v;
        for (int i = 0; i < count; ++i)
            if (!U32(b, at, v))
                return false;
        return true;
    }
    bool Skip(const std::string& b, std::size_t& at)
    {
        uint32_t type, n;
        if (!U32(b, at, type))
            return false;
        if (type == 6)
            return true;
        if (!Ints(b, at, 2) || !Str(b, at))
            return false;
        if (type == 2)
            return Str(b, at);
        if (type == 1)
            return true;
        if (type == 4) {
            // id, time, object id; name; type; type name; parent id; name;
            // type; type name; SQL; parameters; call stack
            if (!Ints(b, at, 3) || !Str(b, at) || !Ints(b, at, 1) || !Str(b, at) || !Ints(b, at, 1) ||
                !Str(b, at) || !Ints(b, at, 1) || !Str(b, at) || !Str(b, at) || !U32(b, at, n))
                return false;
            for (uint32_t i = 0; i < 4 * n; ++i)
                if (!Str(b, at))
                    return false;
            if (!U32(b, at, n))
                return false;
            for (uint32_t i = 0; i < n; ++i)
                if (!Str(b, at))
                    return false;
            ++FStarts;
            return true;
        }
        std::fprintf(stderr, "unexpected message type %u\n", type);
        std::exit(2);
    }
};

// A traced execute as the monitor component describes it.
TMonitorEvent SampleEvent()
{
    TMonitorEvent ev;
    ev.EventType = 10;
    ev.ObjectID = 0x1234;
    ev.ObjectName = u"qryPendingImports";
    ev.ObjectType = 4;
    ev.ObjectTypeName = u"TBvMSQuery";
    ev.ParentID = 0x99;
    ev.ParentName = u"dbConfig";
    ev.ParentType = 1;
    ev.ParentTypeName = u"TBvSQLDatabase";
    ev.SQL = u"select * from ZNT.dbo.PawnImportStaging where MBINo = :MBINo order by Created";
    ev.Description = u"SQL Execute: " + ev.SQL + u"\r\n:MBINo(String[6],IN)='004711'";
    ev.Params = {{u"MBINo", u"String[6]", u"IN", u"'004711'"}};
    return ev;
}

class MemoryPacker : public TMessagePacker {
public:
    TBytes Bytes;
    void WriteByte(Byte v) override { Bytes.push_back(v); }
    void WriteInteger(Integer v) override
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            Bytes.push_back(static_cast<Byte>(static_cast<Cardinal>(v) >> shift));
    }
    void WriteString(const String& v) override
    {
        UTF8String u = StringToUTF8(v);
        WriteInteger(static_cast<Integer>(u.size()));
        Bytes.insert(Bytes.end(), u.begin(), u.end());
    }
};

TDBMonitor* gMonitor;
std::atomic<long> gQueued{0};

void Queue(benchmark::State& state)
{
    const TMonitorEvent sample = SampleEvent();
    long n = 0;
    for (auto _ : state) {
        TMonitorEvent ev = sample;
        gMonitor->SendEventStart(ev);
        ++n;
    }
    gQueued += n;
}

// The same fields, encoded as the start message the client would build.
void WriteToMemory(benchmark::State& state)
{
    const TMonitorEvent sample = SampleEvent();
    MemoryPacker packer;
    for (auto _ : state) {
        TMonitorEvent ev = sample;
        TEventStartMessage msg;
        msg.EventType = ev.EventType;
        msg.Description = ev.Description;
        msg.ObjectID = ev.ObjectID;
        msg.ObjectName = ev.ObjectName;
        msg.ObjectType = ev.ObjectType;
        msg.ObjectTypeName = ev.ObjectTypeName;
        msg.ParentID = ev.ParentID;
        msg.ParentName = ev.ParentName;
        msg.ParentType = ev.ParentType;
        msg.ParentTypeName = ev.ParentTypeName;
        msg.SQL = ev.SQL;
        msg.Params = ev.Params;
        packer.Bytes.clear();
        packer.WriteInteger(msg.MessageType);
        msg.Write(packer);
        benchmark::DoNotOptimize(packer.Bytes.data());
    }
}

} // namespace

int main(int argc, char** argv)
{
    DrainingListener listener;
    auto monitor = std::make_unique<TDBMonitor>();
    gMonitor = monitor.get();
    monitor->SetCaption(u"Bench");
    monitor->SetHost(u"127.0.0.1");
    monitor->SetPort(listener.Port());
    monitor->Startup();

    benchmark::RegisterBenchmark("Queue", Queue)->Threads(4);
    benchmark::RegisterBenchmark("WriteToMemory", WriteToMemory)->Threads(4);
    int rc = bench::RunWithRatios(argc, argv, "Queuing an event against encoding it into memory (4 threads):",
                                  {{"Queue/threads:4", "WriteToMemory/threads:4", 6.0}});

    // The finished message may find the ring full; destroying the client
    // drains it and closes the connection either way.
    monitor->Finish();
    monitor.reset();
    long received = listener.Finish();
    long queued = gQueued.load();
    if (queued > 0)
        std::printf("Events queued: %ld, received by the listener: %ld, dropped: %.1f%%\n", queued, received,
                    100.0 * static_cast<double>(queued - received) / static_cast<double>(queued));
    return rc;
}
