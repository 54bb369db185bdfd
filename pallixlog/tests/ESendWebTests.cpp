// The HTTP upload sender and its helpers: URLs parsed and built, the
// multipart body, the tagged server reply, and whole uploads to a local
// Python upload server (plain and over TLS with a self-signed certificate),
// which parses the body with Python's own e-mail package.
#include "pallixlog/ESendWeb.h"

#include "FakeSmtpServer.h"
#include "LoopbackListen.h"
#include "SendClock.h"
#include "UploadFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using peertest::ReadAll;
using peertest::WriteAll;

TEST(WebURLs, ParseURLSplitsSixPieces)
{
    struct Case {
        const Char* Url;
        TPXURLParts Want;
    };
    const Case cases[] = {
        {u"https://u:p@host:8443/a/b", {u"https://", u"u", u"p", u"host", 8443, u"a/b"}},
        {u"  http://host  ", {u"http://", u"", u"", u"host", 0, u""}},
        {u"ftp:\\\\who@files\\in\\up", {u"ftp://", u"who", u"", u"files", 0, u"in/up"}},
        {u"host:abc/x.php?y=1", {u"", u"", u"", u"host", 0, u"x.php?y=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringToUTF8(c.Url));
        TPXURLParts got = ParseURL(c.Url);
        EXPECT_EQ(got.Scheme, c.Want.Scheme);
        EXPECT_EQ(got.User, c.Want.User);
        EXPECT_EQ(got.Password, c.Want.Password);
        EXPECT_EQ(got.Host, c.Want.Host);
        EXPECT_EQ(got.Port, c.Want.Port);
        EXPECT_EQ(got.Path, c.Want.Path);
    }
    EXPECT_THROW(ParseURL(u"http://host:70000/"), EPXURLError);
}

TEST(WebURLs, BuildURLLeavesOutDefaultPortsAndEmptyPasswords)
{
    EXPECT_EQ(BuildURL(u"http://", u"u", u"", u"host", 80, u"path"), u"http://u@host/path");
    EXPECT_EQ(BuildURL(u"http://", u"u", u"", u"host", 8080, u"path"), u"http://u@host:8080/path");
    EXPECT_EQ(BuildURL(u"https", u"u", u"pw", u"host/", 443, u"/a/"), u"https://u:pw@host/a/");
    EXPECT_EQ(BuildURL(u"", u"", u"", u"host/", 21, u""), u"http://host:21/");
}

TEST(WebURLs, ConfiguredPathOfAFolderGainsASlash)
{
    struct Case {
        const Char* Url;
        const Char* Host;
        const Char* Path;
    };
    const Case cases[] = {
        {u"https://u:p@host:8443/a/b", u"host", u"a/b/"},
        {u"http://host/up.php", u"host", u"up.php"},
        {u"http://host/cgi?x", u"host", u"cgi?x"},
        {u"http://host", u"host", u""},
        {u"http://host:99999/a", u"", u""}, // a bad port leaves no host: the send fails, nothing raises
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringToUTF8(c.Url));
        TCheckedPtr<TPallixModuleOptions> options(CreateChecked<TPallixModuleOptions>());
        options->SetSendHTTPURL(c.Url);
        TPXHTTPSender sender;
        sender.SetOptions(options.get());
        EXPECT_EQ(sender.GetHost(), c.Host);
        EXPECT_EQ(sender.GetPath(), c.Path);
    }
}

TEST(WebReply, ParseServerReplyReadsStatusAndMessage)
{
    struct Case {
        const Char* Text;
        Integer Status;
        const Char* Error;
        const Char* Success;
    };
    const Case cases[] = {
        {u"<html><PallixLogStatus>-5</PallixLogStatus><PallixLogReply>No project</PallixLogReply>", -5,
         u"No project", u""},
        {u"plain text", 0, u"", u""},
        {u"<p>&lt;PallixLogStatus&gt;3&lt;/PallixLogStatus&gt; &lt;PallixLogReply&gt;Bug #3 a = b&lt;/PallixLogReply&gt;",
         3, u"", u"Bug #3 a=b"},
        // The reply tag before the status tag: the shared position is past it.
        {u"<PallixLogReply>early</PallixLogReply><PallixLogStatus>-1</PallixLogStatus>", -1, u"", u""},
        // An apostrophe opens a quote, so the end tag is not seen.
        {u"<PallixLogReply>it's done</PallixLogReply> tail", 0, u"", u"it's done</PallixLogReply> tail"},
        // The ampersand entity goes first, then the rest; numeric references last.
        {u"<PallixLogReply>a &amp;lt; b &#65;&#128512;&#99999999;</PallixLogReply>", 0, u"",
         u"a < b A\U0001F600&#99999999;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringToUTF8(c.Text));
        TResponse r;
        ParseServerReply(c.Text, 0, r);
        EXPECT_EQ(static_cast<Integer>(r.SendResult), c.Status);
        EXPECT_EQ(r.ErrorMessage, c.Error);
        EXPECT_EQ(r.SuccessMessage, c.Success);
    }
}

TEST(WebBody, BoundaryAndPartsFollowTheFormat)
{
    std::string boundary = StringToUTF8(GenerateBoundary());
    EXPECT_TRUE(std::regex_match(boundary, std::regex("-{27}[0-9A-F]{12}"))) << boundary;

    peertest::TempFolder dir;
    WriteAll(dir.Path / "two.pxx", "<x/>");
    TStringList paths, names, fields;
    paths.Add(UTF8ToString((dir.Path / "missing.px").string()));
    paths.Add(UTF8ToString((dir.Path / "two.pxx").string()));
    names.Add(u"missing.px");
    names.Add(u"two.pxx");
    fields.Add(u"user name=Ann=B");
    std::string body = BuildMultipartBody(paths, names, u"file_%d", u"BND", fields);
    EXPECT_EQ(body, "--BND\r\n"
                    "Content-Disposition: form-data; name=\"user%20name\";\r\n"
                    "Content-Type: text/plain; charset=utf-8;\r\n"
                    "\r\n"
                    "Ann=B\r\n"
                    "--BND\r\n"
                    "Content-Disposition: form-data; name=\"file_1\"; filename=\"two.pxx\";\r\n"
                    "Content-Type: application/xml\r\n"
                    "\r\n"
                    "<x/>\r\n"
                    "--BND--\r\n");
}

// --- uploads to the local server --------------------------------------------------------------

class HTTPUpload : public peertest::UploadFixture<TPXHTTPSender> {
protected:
    void StartServer(const std::vector<std::string>& extra = {})
    {
        std::string python = peertest::FindPython("http.server");
        if (python.empty()) GTEST_SKIP() << "no python3";
        std::vector<std::string> args{"--dir", Dir.Path.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(Server.Start(python, peertest::PeerScript("http_peer.py"), args)) << Server.Error;
        Options->SetSendHTTPURL(UTF8ToString("http://127.0.0.1/upload/"));
        Options->SetSendHTTPPort(Server.Port);
    }
    void Reply(const std::string& statusLine, const std::string& body)
    {
        WriteAll(Dir.Path / "reply", statusLine + "\n" + body);
    }
};

TEST_F(HTTPUpload, PostsFieldsThenFilesWithBasicAuthorization)
{
    StartServer();
    if (IsSkipped()) return;
    Options->SetSendHTTPAuthLogin(u"user");
    Options->SetSendHTTPAuthPassword(u"pass");
    Options->SetCustomField(u"CustomField_project", u"KVX");
    Options->SetCustomField(u"_RAW_email", u"ann@example.com");
    std::string zip("PK\x03\x04\x00\xff\r\n", 8);
    AddFile("BugReport.px", "report text");
    AddFile("BugReport.pxx", "<report/>");
    AddFile("BugReport_1.pxp", zip);
    Reply("200 OK", "<PallixLogStatus>7</PallixLogStatus><PallixLogReply>Stored</PallixLogReply>");

    TResponse r = Send();
    EXPECT_EQ(r.SendResult, 7u) << StringToUTF8(r.ErrorMessage);
    EXPECT_EQ(r.SuccessMessage, u"Stored");

    std::string request = ReadAll(Dir.Path / "request");
    EXPECT_EQ(request.substr(0, request.find('\n')), "POST /upload/");
    EXPECT_TRUE(std::regex_search(request, std::regex("Content-Type: multipart/form-data; boundary=-{27}[0-9A-F]{12}\n")))
        << request;
    EXPECT_NE(request.find("Authorization: Basic dXNlcjpwYXNz\n"), std::string::npos) << request;
    EXPECT_NE(request.find("User-Agent: PallixLog\n"), std::string::npos) << request;
    // The "_RAW_" field comes before the "CustomField_" one.
    EXPECT_EQ(ReadAll(Dir.Path / "parts.txt"), "email\t\ttext/plain\n"
                                               "project\t\ttext/plain\n"
                                               "px_upload_file_0\tBugReport.px\ttext/plain\n"
                                               "px_upload_file_1\tBugReport.pxx\tapplication/xml\n"
                                               "px_upload_file_2\tBugReport_1.pxp\tapplication/zip\n");
    EXPECT_EQ(ReadAll(Dir.Path / "part_0.bin"), "ann@example.com");
    EXPECT_EQ(ReadAll(Dir.Path / "part_2.bin"), "report text");
    EXPECT_EQ(ReadAll(Dir.Path / "part_4.bin"), zip);
}

TEST_F(HTTPUpload, BodyIsWrittenInPiecesOf4096Bytes)
{
    StartServer();
    if (IsSkipped()) return;
    // The body's size without the file's bytes is fixed (the boundary has a
    // fixed length), so the file can make the body exactly 10,000 bytes.
    TStringList paths, names, fields;
    String empty = AddFile("r.px", "");
    paths.Add(empty);
    names.Add(u"r.px");
    std::size_t overhead = BuildMultipartBody(paths, names, u"px_upload_file_%d", GenerateBoundary(), fields).size();
    AddFile("r.px", std::string(10000 - overhead, 'x'));
    Files.Delete(1);

    std::mutex lock;
    std::vector<Cardinal> pieces;
    SetInternetWriteObserver([&](HINTERNET, Cardinal size) {
        std::lock_guard<std::mutex> guard(lock);
        pieces.push_back(size);
    });
    TResponse r = Send();
    SetInternetWriteObserver(nullptr);
    EXPECT_EQ(r.SendResult, 0u) << StringToUTF8(r.ErrorMessage);
    EXPECT_EQ(pieces, (std::vector<Cardinal>{4096, 4096, 1808}));
    EXPECT_EQ(ReadAll(Dir.Path / "body.bin").size(), 10000u);
}

namespace {

std::atomic<int> gHTTPReplyPauses{0};
void CountHTTPReplyPause(Cardinal) { ++gHTTPReplyPauses; }

} // namespace

// Each reply is read as soon as it has come: the sender pauses for none of
// them (a fixed half second before the read once held every report).
TEST_F(HTTPUpload, StatusAndReplyDecideTheResult)
{
    StartServer();
    if (IsSkipped()) return;
    AddFile("BugReport.px", "text");
    struct Case {
        std::string Status;
        std::string Body;
        Cardinal Result;
        Integer ErrorCode;
        const Char* Error;
        const Char* Success;
    };
    const Case cases[] = {
        {"302 Found", "<PallixLogStatus>4</PallixLogStatus>", 4, 0, u"", u""},
        {"500 Broken Script", "<PallixLogStatus>4</PallixLogStatus>", PX_WEB_SEND_FAILED, 500, u"Broken Script", u""},
        {"200 OK", "<PallixLogStatus>-5</PallixLogStatus><PallixLogReply>Bad key</PallixLogReply>", 0xFFFFFFFB, 0,
         u"Bad key", u""},
        {"200 OK", "no tags at all", 0, 0, u"", u""},
    };
    SetHTTPReplyPause(CountHTTPReplyPause);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Status + " " + c.Body);
        Reply(c.Status, c.Body);
        gHTTPReplyPauses = 0;
        TResponse r = Send();
        EXPECT_EQ(r.SendResult, c.Result);
        EXPECT_EQ(r.ErrorCode, c.ErrorCode);
        EXPECT_EQ(r.ErrorMessage, c.Error);
        EXPECT_EQ(r.SuccessMessage, c.Success);
        EXPECT_EQ(gHTTPReplyPauses.load(), 0);
    }
    SetHTTPReplyPause(nullptr);
}

TEST_F(HTTPUpload, NoFilesSucceedsWithoutAConnection)
{
    // Nothing listens on this port: a connection attempt would fail.
    Options->SetSendHTTPURL(u"http://127.0.0.1/upload/");
    Options->SetSendHTTPPort(1);
    std::vector<std::pair<TSendState, Integer>> progress;
    TPXHTTPSender sender;
    TResponse r;
    SendWithSender(&sender, Options.get(), &Files, r, nullptr, nullptr,
                   [&](TSendState s, Integer p) { progress.emplace_back(s, p); });
    EXPECT_EQ(r.SendResult, 0u);
    EXPECT_EQ(progress.back(), std::make_pair(ssDone, 100));
    for (const auto& step : progress) EXPECT_NE(step.first, ssConnecting);
}

TEST_F(HTTPUpload, RefusedConnectionFailsWithTheInternetError)
{
    Options->SetSendHTTPURL(u"http://127.0.0.1/upload/");
    Options->SetSendHTTPPort(1);
    AddFile("BugReport.px", "text");
    TResponse r = Send();
    EXPECT_EQ(r.SendResult, PX_WEB_SEND_FAILED);
    EXPECT_EQ(r.ErrorCode, static_cast<Integer>(ERROR_INTERNET_CANNOT_CONNECT));
    EXPECT_EQ(r.ErrorMessage, u"A connection with the server could not be established");
}

TEST_F(HTTPUpload, ProxyGetsTheRequestWithItsCredentials)
{
    StartServer();
    if (IsSkipped()) return;
    // The local server stands in as the proxy; the upload host is never
    // reached directly.
    Options->SetSendHTTPProxyHost(UTF8ToString("http://127.0.0.1:" + std::to_string(Server.Port)));
    Options->SetSendHTTPProxyLogin(u"pl");
    Options->SetSendHTTPProxyPassword(u"pp");
    Options->SetSendHTTPURL(u"http://10.255.255.1/upload/");
    Options->SetSendHTTPPort(8123);
    AddFile("BugReport.px", "text");
    TResponse r = Send();
    EXPECT_EQ(r.SendResult, 0u) << StringToUTF8(r.ErrorMessage);
    std::string request = ReadAll(Dir.Path / "request");
    EXPECT_EQ(request.substr(0, request.find('\n')), "POST http://10.255.255.1:8123/upload/");
    EXPECT_NE(request.find("Proxy-Authorization: Basic cGw6cHA=\n"), std::string::npos) << request;
}

TEST_F(HTTPUpload, HTTPSAcceptsASelfSignedCertificate)
{
    smtptest::TestCertificate cert{"localhost"};
    WriteAll(Dir.Path / "cert.pem", cert.Pem);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, cert.Key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    WriteAll(Dir.Path / "key.pem", std::string(data, static_cast<std::size_t>(n)));
    BIO_free(bio);
    StartServer({"--cert", (Dir.Path / "cert.pem").string(), "--key", (Dir.Path / "key.pem").string()});
    if (IsSkipped()) return;
    // Reached by address: neither the name nor the issuer would pass a check.
    Options->SetSendHTTPURL(u"https://127.0.0.1/upload/");
    Options->SetSendHTTPSSL(true);
    AddFile("BugReport.px", "secret");
    Reply("200 OK", "<PallixLogStatus>1</PallixLogStatus>");
    TResponse r = Send();
    EXPECT_EQ(r.SendResult, 1u) << StringToUTF8(r.ErrorMessage);
    EXPECT_EQ(ReadAll(Dir.Path / "part_0.bin"), "secret");
}

// A loopback endpoint that never answers: the system completes each
// connection in its backlog, the test counts them, nothing is ever read.
class UnansweringEndpoint {
public:
    UnansweringEndpoint()
    {
        // Not blocking: counting takes what is there.
        FSocket = peertest::ListenOnLoopback(Port, SOCK_NONBLOCK);
    }
    ~UnansweringEndpoint()
    {
        for (int fd : FAccepted) ::close(fd);
        if (FSocket >= 0) ::close(FSocket);
    }
    UnansweringEndpoint(const UnansweringEndpoint&) = delete;
    UnansweringEndpoint& operator=(const UnansweringEndpoint&) = delete;
    // The connections made to it so far.
    std::size_t Connections()
    {
        for (int fd; (fd = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            FAccepted.push_back(fd);
        return FAccepted.size();
    }
    int Port = 0;

private:
    int FSocket = -1;
    std::vector<int> FAccepted;
};

using peertest::SteadyMilliseconds;

TEST_F(HTTPUpload, ASendWaitsOnlyWhatIsLeftOfTheThreadsDeadline)
{
    UnansweringEndpoint endpoint;
    ASSERT_NE(endpoint.Port, 0);
    Options->SetSendHTTPURL(u"http://127.0.0.1/upload/");
    Options->SetSendHTTPPort(endpoint.Port);
    // Far longer than the deadlines below (and short enough that a send
    // ignoring them still ends).
    Options->SetsndTimeout(20000);
    AddFile("BugReport.px", "text");
    {
        // Deadline passed: the send fails as timed out without connecting.
        const TSendDeadline deadline(SteadyMilliseconds, SteadyMilliseconds() - 1);
        const TResponse r = Send();
        EXPECT_EQ(r.SendResult, PX_FAILED);
        EXPECT_EQ(r.ErrorCode, static_cast<Integer>(ERROR_INTERNET_TIMEOUT)) << StringToUTF8(r.ErrorMessage);
    }
    EXPECT_EQ(endpoint.Connections(), 0u);
    const UInt64 started = SteadyMilliseconds();
    {
        // A second left: the send connects, and its wait for the answer
        // ends with the deadline, a time-out.
        const TSendDeadline deadline(SteadyMilliseconds, started + 1000);
        const TResponse r = Send();
        EXPECT_EQ(r.SendResult, PX_WEB_SEND_FAILED);
        EXPECT_EQ(r.ErrorCode, static_cast<Integer>(ERROR_INTERNET_TIMEOUT)) << StringToUTF8(r.ErrorMessage);
    }
    EXPECT_EQ(endpoint.Connections(), 1u);
    // Within what a whole run's deliveries may take, and far from the
    // send's own time-out.
    const TSendDeadline bound(SteadyMilliseconds, started + 5000);
    EXPECT_FALSE(SendDeadlinePassed());
}

TEST_F(HTTPUpload, ACutBoundEndsASendThatWaitsForItsEndpoint)
{
    UnansweringEndpoint endpoint;
    ASSERT_NE(endpoint.Port, 0);
    Options->SetSendHTTPURL(u"http://127.0.0.1/upload/");
    Options->SetSendHTTPPort(endpoint.Port);
    // Bounds only a hang reaches, so that however slowly a busy machine
    // brings the request to the endpoint, only the cut ends the send.
    Options->SetsndTimeout(240000);
    AddFile("BugReport.px", "text");
    TResponse r;
    {
        // A stop request's thread cuts the bound once the endpoint holds
        // the request: the send ends cancelled, not at its time-out.
        TSendDeadline budget(SteadyMilliseconds, 300000, TSendDeadline::WaitBudget);
        std::atomic<bool> ended{false};
        std::thread stop([&] {
            while (!ended && endpoint.Connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            budget.Cut();
        });
        r = Send();
        ended = true;
        stop.join();
    }
    EXPECT_EQ(endpoint.Connections(), 1u);
    EXPECT_LT(static_cast<Integer>(r.SendResult), 0);
    EXPECT_EQ(r.ErrorCode, static_cast<Integer>(ERROR_INTERNET_OPERATION_CANCELLED)) << StringToUTF8(r.ErrorMessage);
}

TEST(WebSenderRegistry, HTTPSenderIsFoundByNameIgnoringCase)
{
    if (FindSenderClass(u"TPXHTTPSender") == nullptr) ESendWebStart();
    TPXSenderClass found = FindSenderClass(u"tpxhttpsender");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Create()->ClassName(), u"TPXHTTPSender");
}

} // namespace
