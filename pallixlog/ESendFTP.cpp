// The FTP upload sender (see ESendFTP.h). The folders of the configured path
// are made in the same place the files are stored, relative to the login
// directory: made from the server's root instead, they would miss the
// files' folder whenever the login directory is not the root.
#include "pallixlog/ESendFTP.h"

#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/ScopeExit.h"
#include "rtl/StrUtils.h"
#include "rtl/Utf.h"

#include <fstream>
#include <vector>

bool TPXFTPSender::GetSSL() { return false; }
String TPXFTPSender::GetProtocol() { return GetSSL() ? u"ftps://" : u"ftp://"; }
String TPXFTPSender::GetURLOption() { return GetOptions()->GetSendFTPURL(); }
Integer TPXFTPSender::GetPort() { return GetOptions()->GetSendFTPPort(); }
String TPXFTPSender::GetLogin() { return GetOptions()->GetSendFTPLogin(); }
String TPXFTPSender::GetPassword() { return GetOptions()->GetSendFTPPassword(); }
String TPXFTPSender::GetProxyURL() { return GetOptions()->GetSendFTPProxyHost(); }
Integer TPXFTPSender::GetProxyPort() { return GetOptions()->GetSendFTPProxyPort(); }
String TPXFTPSender::GetProxyLogin() { return GetOptions()->GetSendFTPProxyLogin(); }
String TPXFTPSender::GetProxyPassword() { return GetOptions()->GetSendFTPProxyPassword(); }
bool TPXFTPSender::GetPassiveMode() { return GetOptions()->GetSendFTPPassiveMode(); }

void TPXFTPSender::UploadFiles(const TStrings& paths, const TStrings& names, TResponse& response)
{
    FInternet = FConnect = FFile = nullptr;
    ScopeExit close{[this] {
        for (HINTERNET* h : {&FFile, &FConnect, &FInternet}) {
            if (*h != nullptr) InternetCloseHandle(*h);
            *h = nullptr;
        }
    }};
    Connect(response);
    if (static_cast<Integer>(response.SendResult) >= 0) UploadFileList(paths, names, response);
}

void TPXFTPSender::Connect(TResponse& response)
{
    FState = PX_WEB_CONNECT_FAILED;
    ReportProgress(ssConnecting, 20);
    FInternet = OpenInternet(*this, GetProxyURL());
    if (CheckWinInetResult(FInternet == nullptr, response)) return;
    bool passive = GetPassiveMode();
    ReportProgress(ssConnecting, 30);
    Integer port = GetPort();
    String login = GetLogin();
    String password = GetPassword();
    Log(Format(u"InternetConnect('%s', %d, '%s')", {FHost, port, login}));
    FConnect = InternetConnectW(FInternet, FHost.c_str(), static_cast<Word>(port), login.c_str(), password.c_str(),
                                INTERNET_SERVICE_FTP, passive ? INTERNET_FLAG_PASSIVE : 0, 0);
    CheckWinInetResult(FConnect == nullptr, response);
}

void TPXFTPSender::UploadFileList(const TStrings& paths, const TStrings& names, TResponse& response)
{
    FState = PX_WEB_SEND_FAILED;
    Integer n = paths.GetCount();
    for (Integer i = 0; i < n; ++i) {
        ReportProgress(ssSending, 40 + i * 40 / n);
        String path = paths.Get(i);
        String name = i < names.GetCount() ? names.Get(i) : ExtractFileName(path);
        if (!FileExists(path)) {
            Log(Format(u"Skip file %s", {path}));
            continue;
        }
        Log(Format(u"UploadFile('%s', '%s')", {path, name}));
        if (!UploadFile(path, name, response)) return;
    }
    FState = 0;
}

bool TPXFTPSender::UploadFile(const String& path, const String& name, TResponse& response)
{
    Log(Format(u"Open file %s", {path}));
    std::ifstream local(StringToUTF8(path), std::ios::binary);
    if (!local) {
        response.SendResult = PX_FAILED;
        response.ErrorMessage = Format(u"Cannot open file %s", {path});
        Log(response.ErrorMessage);
        return false;
    }
    Log(u"Opened");
    ScopeExit closeLocal{[this] { Log(u"Close local file"); }};
    String folder = FPath;
    if (!folder.empty() && folder.back() != u'/') folder += u'/';
    ProcessMessages();
    Log(u"FTPForceDirectories");
    FTPForceDirectories(folder);
    ProcessMessages();
    String remote = folder + ExtractFileName(name);
    Log(Format(u"FtpOpenFile('%s')", {remote}));
    LimitInternetWaits(*this, FInternet);
    FFile = FtpOpenFileW(FConnect, remote.c_str(), GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 0);
    if (CheckWinInetResult(FFile == nullptr, response)) return false;
    ScopeExit closeRemote{[this] {
        if (FFile == nullptr) return;
        Log(u"InternetCloseHandle(file)");
        InternetCloseHandle(FFile);
        FFile = nullptr;
    }};
    Log(u"Uploading...");
    std::vector<char> piece(4096);
    bool ok = true;
    while (local) {
        local.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        auto got = static_cast<Cardinal>(local.gcount());
        if (got == 0) break;
        ProcessMessages();
        Cardinal written = 0;
        if (CheckWinInetResult(!InternetWriteFile(FFile, piece.data(), got, &written), response)) {
            ok = false;
            break;
        }
    }
    if (ok) {
        // The server's verdict on the stored file arrives when the transfer
        // ends: a refusal there fails the file too.
        Log(u"InternetCloseHandle(file)");
        HINTERNET file = FFile;
        FFile = nullptr;
        ok = !CheckWinInetResult(!InternetCloseHandle(file), response);
    }
    return ok;
}

void TPXFTPSender::FTPForceDirectories(const String& folder)
{
    String dir = StringReplace(folder, u"/", u"\\", rfReplaceAll);
    if (!dir.empty() && dir.back() == u'\\') dir.pop_back();
    // The folders are made where the file will be opened: relative to the
    // login directory, or from the root when the configured path says so.
    bool fromRoot = !dir.empty() && dir.front() == u'\\';
    if (fromRoot) dir.erase(0, 1);
    if (dir.empty()) return;
    String path = fromRoot ? u"/" : u"";
    std::size_t start = 0;
    for (;;) {
        std::size_t sep = dir.find(u'\\', start);
        String part = dir.substr(start, sep == String::npos ? String::npos : sep - start);
        path += path.empty() || path == u"/" ? part : u"/" + part;
        if (!part.empty()) {
            // Each command waits only what is left of a send deadline.
            if (SendDeadlinePassed()) return;
            LimitInternetWaits(*this, FInternet);
            Log(Format(u"FtpCreateDirectory('%s')", {path}));
            FtpCreateDirectoryW(FConnect, path.c_str());
        }
        if (sep == String::npos) break;
        start = sep + 1;
    }
}

void ESendFTPStart() { RegisterSender(SenderClassOf<TPXFTPSender>()); }

void ESendFTPStop() {}
