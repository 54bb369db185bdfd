// The FTP upload sender against a local pyftpdlib server whose login
// directory is not its root: folders and files land relative to the login
// directory, bytes arrive unchanged in pieces of 4096, missing files are
// skipped and wrong credentials fail at connecting. Against a scripted
// server that goes silent at one step, a cut send bound ends the send
// wherever it waits, also on the thread that carries the file.
#include "pallixlog/ESendFTP.h"

#include "LoopbackListen.h"
#include "SendClock.h"
#include "UploadFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using peertest::ReadAll;

class FTPUpload : public peertest::UploadFixture<TPXFTPSender> {
protected:
    void SetUp() override
    {
        std::string python = peertest::FindPython("pyftpdlib");
        if (python.empty()) GTEST_SKIP() << "no python3 with pyftpdlib";
        Root = Dir.Path / "root";
        std::filesystem::create_directories(Root / "home");
        ASSERT_TRUE(Server.Start(python, peertest::PeerScript("ftp_peer.py"),
                                 {"--root", Root.string(), "--login-dir", "/home", "--user", "kvx", "--password",
                                  "secret"}))
            << Server.Error;
        Options->SetSendFTPURL(u"ftp://127.0.0.1/a/b");
        Options->SetSendFTPPort(Server.Port);
        Options->SetSendFTPLogin(u"kvx");
        Options->SetSendFTPPassword(u"secret");
    }

    std::filesystem::path Root;
};

std::string Binary(std::size_t n)
{
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    // Line ends that a text transfer would change.
    bytes.replace(10, 3, "\r\n\n");
    return bytes;
}

TEST_F(FTPUpload, StoresUnderTheLoginDirectoryInBothModes)
{
    const std::string bytes = Binary(10000);
    AddFile("BugReport.pxp", bytes);
    Files.Add(UTF8ToString((Dir.Path / "gone.px").string()));
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        std::filesystem::remove_all(Root / "home" / "a");
        Options->SetSendFTPPassiveMode(passive);
        std::mutex lock;
        std::vector<Cardinal> pieces;
        SetInternetWriteObserver([&](HINTERNET, Cardinal size) {
            std::lock_guard<std::mutex> guard(lock);
            pieces.push_back(size);
        });
        TResponse r = Send();
        SetInternetWriteObserver(nullptr);
        EXPECT_EQ(r.SendResult, 0u) << StringToUTF8(r.ErrorMessage);
        // Compared whole (a failure would print ten thousand bytes otherwise).
        EXPECT_TRUE(ReadAll(Root / "home" / "a" / "b" / "BugReport.pxp") == bytes);
        EXPECT_EQ(pieces, (std::vector<Cardinal>{4096, 4096, 1808}));
        // Nothing was made from the server's root.
        EXPECT_FALSE(std::filesystem::exists(Root / "a"));
    }
}

TEST_F(FTPUpload, ExistingFirstLevelEmptyPathAndPathFromTheRoot)
{
    AddFile("BugReport.px", "text");
    std::filesystem::create_directories(Root / "home" / "a");
    EXPECT_EQ(Send().SendResult, 0u);
    EXPECT_EQ(ReadAll(Root / "home" / "a" / "b" / "BugReport.px"), "text");

    Options->SetSendFTPURL(u"ftp://127.0.0.1");
    EXPECT_EQ(Send().SendResult, 0u);
    EXPECT_EQ(ReadAll(Root / "home" / "BugReport.px"), "text");

    // A path that names the root keeps folders and file there.
    Options->SetSendFTPURL(u"ftp://127.0.0.1//top/sub");
    EXPECT_EQ(Send().SendResult, 0u);
    EXPECT_EQ(ReadAll(Root / "top" / "sub" / "BugReport.px"), "text");
}

TEST_F(FTPUpload, WrongCredentialsFailAtConnecting)
{
    AddFile("BugReport.px", "text");
    Options->SetSendFTPPassword(u"wrong");
    TResponse r = Send();
    EXPECT_EQ(r.SendResult, PX_WEB_CONNECT_FAILED);
    EXPECT_EQ(r.ErrorCode, static_cast<Integer>(ERROR_INTERNET_EXTENDED_ERROR));
    // The server's own reply is the message.
    EXPECT_EQ(r.ErrorMessage.substr(0, 4), u"530 ") << StringToUTF8(r.ErrorMessage);
}

TEST_F(FTPUpload, RefusedStoreFailsTheSend)
{
    // A file where the folder should be: the store is refused.
    AddFile("BugReport.px", "text");
    std::ofstream(Root / "home" / "a") << "in the way";
    TResponse r = Send();
    EXPECT_EQ(r.SendResult, PX_WEB_SEND_FAILED);
    EXPECT_EQ(r.ErrorMessage.substr(0, 4), u"550 ") << StringToUTF8(r.ErrorMessage);
}

// An FTP server on 127.0.0.1 that answers a passive upload until the step
// it is told to go silent at: a command ("PASS", "STOR"), "data" (it takes
// the data connection and reads nothing) or "226" (it reads the file and
// never confirms it). From there it neither answers nor reads until the
// test releases it, or for a minute at most, and then hangs up; its steps
// before are what a client needs to get there.
class SilentFtpServer {
public:
    explicit SilentFtpServer(std::string silentAt) : FSilentAt(std::move(silentAt))
    {
        FListen = peertest::ListenOnLoopback(Port);
        FThread = std::thread([this] { Serve(); });
    }
    ~SilentFtpServer()
    {
        Release();
        for (int fd : {FControl, FDataListen, FData, FListen})
            if (fd >= 0) ::close(fd);
    }
    SilentFtpServer(const SilentFtpServer&) = delete;
    SilentFtpServer& operator=(const SilentFtpServer&) = delete;

    // Whether the client got to the silent step, and whether the server
    // ended its silence on its own.
    bool Silent() const { return FSilent.load(); }
    bool GaveUp() const { return FGaveUp.load(); }
    // Ends the silence by ending the server.
    void Release()
    {
        FReleased = true;
        if (FThread.joinable()) FThread.join();
    }
    int Port = 0;

private:
    // Waits for the descriptor in short looks, so that a release ends the
    // wait; false once released.
    bool Ready(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        while (!FReleased)
            if (::poll(&p, 1, 20) > 0) return true;
        return false;
    }
    int AcceptOn(int listening) { return Ready(listening) ? ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC) : -1; }
    std::string Line()
    {
        std::string line;
        char c = 0;
        while (Ready(FControl) && ::recv(FControl, &c, 1, 0) == 1 && c != '\n')
            if (c != '\r') line += c;
        return line;
    }
    void Reply(const std::string& text) { (void)::send(FControl, (text + "\r\n").data(), text.size() + 2, MSG_NOSIGNAL); }
    void GoSilent()
    {
        FSilent = true;
        // Past every bound of the client's (see the test below).
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(6);
        while (!FReleased && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        FGaveUp = !FReleased;
    }
    void Serve()
    {
        ServeUntilSilentOrDone();
        // The client learns that the server has gone.
        for (int fd : {FControl, FData})
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    void ServeUntilSilentOrDone()
    {
        if ((FControl = AcceptOn(FListen)) < 0) return;
        Reply("220 ready");
        while (!FReleased) {
            const std::string line = Line();
            if (line.empty()) return;
            const std::string verb = line.substr(0, line.find(' '));
            if (verb == FSilentAt) return GoSilent();
            if (verb == "USER") {
                Reply("331 password please");
            } else if (verb == "PASS") {
                Reply("230 logged in");
            } else if (verb == "PWD") {
                Reply("257 \"/\"");
            } else if (verb == "PASV") {
                int port = 0;
                FDataListen = peertest::ListenOnLoopback(port);
                Reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                      std::to_string(port % 256) + ")");
            } else if (verb == "STOR") {
                Reply("150 send it");
                if ((FData = AcceptOn(FDataListen)) < 0) return;
                if (FSilentAt == "data") return GoSilent();
                char buffer[65536];
                while (Ready(FData) && ::recv(FData, buffer, sizeof buffer, 0) > 0) {
                }
                if (FSilentAt == "226") return GoSilent();
                Reply("226 stored");
            } else if (verb == "QUIT") {
                Reply("221 bye");
                return;
            } else {
                Reply("200 ok");
            }
        }
    }

    std::string FSilentAt;
    int FListen = -1, FControl = -1, FDataListen = -1, FData = -1;
    std::atomic<bool> FSilent{false};
    std::atomic<bool> FGaveUp{false};
    std::atomic<bool> FReleased{false};
    std::thread FThread;
};

class FTPUploadToASilentServer : public peertest::UploadFixture<TPXFTPSender> {};

TEST_F(FTPUploadToASilentServer, ACutBoundEndsTheSendWhereverItWaits)
{
    // More than the sockets between the two ends hold, so that a server
    // that reads nothing leaves the sending side waiting.
    AddFile("BugReport.px", std::string(32 << 20, 'x'));
    Options->SetSendFTPURL(u"ftp://127.0.0.1");
    Options->SetSendFTPLogin(u"kvx");
    Options->SetSendFTPPassword(u"secret");
    // Bounds only a hang reaches: far longer than a stop may take, and than
    // moving 32 MiB takes a thread sanitizer on a busy machine (20 s once
    // ran out before a server reached its silent step); the budget below
    // is longer still, so that only the cut can end the send early.
    Options->SetsndTimeout(240000);
    for (const char* step : {"PASS", "STOR", "data", "226"}) {
        SCOPED_TRACE(step);
        SilentFtpServer server(step);
        ASSERT_NE(server.Port, 0);
        Options->SetSendFTPPort(server.Port);
        TResponse r;
        {
            // A stop request's thread cuts the bound once the server holds
            // the send at its silent step.
            TSendDeadline budget(peertest::SteadyMilliseconds, 300000, TSendDeadline::WaitBudget);
            std::atomic<bool> ended{false};
            std::thread stop([&] {
                while (!ended && !server.Silent()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                budget.Cut();
            });
            r = Send();
            ended = true;
            stop.join();
        }
        // The send ended while the server was still silent: cancelled, not
        // timed out or cut off by the server.
        EXPECT_TRUE(server.Silent());
        EXPECT_FALSE(server.GaveUp());
        EXPECT_LT(static_cast<Integer>(r.SendResult), 0);
        EXPECT_EQ(r.ErrorCode, static_cast<Integer>(ERROR_INTERNET_OPERATION_CANCELLED))
            << StringToUTF8(r.ErrorMessage);
        server.Release();
    }
}

TEST(FTPSenderOptions, PassiveUnlessTurnedOffAndRegistered)
{
    TCheckedPtr<TPallixModuleOptions> options(CreateChecked<TPallixModuleOptions>());
    TPXFTPSender sender;
    sender.SetOptions(options.get());
    EXPECT_TRUE(sender.GetPassiveMode());
    options->SetOption(u"sndFTPPassive", u"0");
    sender.SetOptions(options.get());
    EXPECT_FALSE(sender.GetPassiveMode());
    EXPECT_EQ(sender.GetProtocol(), u"ftp://");

    if (FindSenderClass(u"TPXFTPSender") == nullptr) ESendFTPStart();
    EXPECT_NE(FindSenderClass(u"tpxftpsender"), nullptr);
}

} // namespace
