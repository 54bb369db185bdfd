// The FTP upload sender against a local pyftpdlib server whose login
// directory is not its root: folders and files land relative to the login
// directory, bytes arrive unchanged in pieces of 4096, missing files are
// skipped and wrong credentials fail at connecting.
#include "pallixlog/ESendFTP.h"

#include "UploadFixture.h"

#include <gtest/gtest.h>

#include <mutex>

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
