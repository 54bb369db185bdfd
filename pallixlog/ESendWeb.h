// The web senders: a crash report leaves as an upload of its attached files.
// TPXWebSender reads the URL, port, credentials and proxy from the options
// and collects the extra form fields; TPXWebFilesSender drives one upload
// (Internet library loaded, file names expanded, result code kept in
// FState); TPXHTTPSender posts the files as one multipart/form-data request
// and reads the server's small tagged answer. The FTP sender (ESendFTP)
// builds on the same two bases. Everything goes through the Internet client
// entry points (windows/WinInet), counted by InitWebTools/DoneWebTools.
#pragma once

#include "pallixlog/ESender.h"
#include "windows/WinInet.h"

#include <memory>
#include <string>
#include <vector>

// Result codes of the web senders' stages.
constexpr Cardinal PX_WEB_CONNECT_FAILED = 0x800704C9; // opening, connecting, opening the request
constexpr Cardinal PX_WEB_LOGIN_FAILED = 0x8007052E;
constexpr Cardinal PX_WEB_SEND_FAILED = 0x80040400;    // sending until the server's answer is accepted

// True when the Internet client is usable; counts one use. Each success is
// paired with one DoneWebTools.
bool InitWebTools();
void DoneWebTools();
// The best text for an Internet client error: the server's last reply, the
// library's message, the system's, or "Error #<code>: ".
String GetWinInetErrorText(Cardinal code);

struct TPXURLParts {
    String Scheme; // with "://", empty when the URL names none
    String User;
    String Password;
    String Host;
    Word Port = 0; // 0 when absent or not a number
    String Path;   // without its leading '/'
};
// Raised for a port above 65535.
class EPXURLError : public Exception {
public:
    using Exception::Exception;
    String ClassName() const override { return u"EPXURLError"; }
};
TPXURLParts ParseURL(const String& url);
String BuildURL(const String& scheme, const String& user, const String& password, const String& host, Integer port,
                const String& path);

// The multipart boundary: 27 '-' and 12 upper-case hexadecimal digits.
String GenerateBoundary();
// The request body: a text part per custom field ("name=value" lines), a
// file part per existing path (field name from the template, "%d" taking
// the index), then the closing boundary. File contents are copied raw.
std::string BuildMultipartBody(const TStrings& paths, const TStrings& names, const String& fieldNameTemplate,
                               const String& boundary, const TStrings& customFields);
// The tagged answer of the upload script: <PallixLogStatus> (also written
// with &lt; &gt;) gives SendResult, <PallixLogReply> the message.
void ParseServerReply(const String& text, Integer defaultStatus, TResponse& response);
// The text between startTag (searched from the 1-based position) and the
// first of endTags outside quotes, trimmed and entity-decoded; the position
// moves to where the scan stopped. Empty, position unchanged, when the start
// tag is absent.
String ExtractTagText(const String& text, const String& startTag, const std::vector<String>& endTags,
                      Integer& position);
String DecodeHTMLEntities(const String& text);

class TPXWebSender : public TPXUniversalSender {
public:
    TPXWebSender();
    ~TPXWebSender() override;
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXWebSender"; }

    bool GetSSL() override;
    virtual String GetProtocol();
    virtual String GetLogin();
    virtual String GetPassword();
    virtual Integer GetPort();
    virtual String GetProxyLogin();
    virtual String GetProxyPassword();
    virtual Integer GetProxyPort();
    virtual String GetProxyURL();
    virtual String GetURL();
    virtual String GetURLOption();
    virtual String GetFileNameTemplate();

    void SetOptions(const TPallixModuleOptions* options) override;

    // Records the outcome of an Internet client call; returns failed.
    bool CheckWinInetResult(bool failed, TResponse& response);

    TStringList* GetCustomFields() const { return FCustomFields.get(); }
    Cardinal GetLastErrorCode() const { return FLastErrorCode; }
    const String& GetHost() const { return FHost; }
    const String& GetPath() const { return FPath; }

protected:
    std::unique_ptr<TStringList> FCustomFields;
    Cardinal FLastErrorCode = 0;
    String FHost;
    String FPath;
};

class TPXWebFilesSender : public TPXWebSender {
public:
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXWebFilesSender"; }

    void SendMessage(TResponse& response) override;
    // The transport's part: the expanded absolute paths and their names.
    virtual void UploadFiles(const TStrings& paths, const TStrings& names, TResponse& response) = 0;

    Cardinal GetState() const { return FState; }

protected:
    Cardinal FState = PX_FAILED;
};

class TPXHTTPSender : public TPXWebFilesSender {
public:
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXHTTPSender"; }

    bool GetSSL() override;
    String GetURLOption() override;
    Integer GetPort() override;
    String GetLogin() override;
    String GetPassword() override;
    String GetProxyURL() override;
    Integer GetProxyPort() override;
    String GetProxyLogin() override;
    String GetProxyPassword() override;

    void UploadFiles(const TStrings& paths, const TStrings& names, TResponse& response) override;

    virtual void Connect(TResponse& response);
    virtual void Login(TResponse& response);
    virtual void SetProxyOptions(TResponse& response);
    virtual void OpenRequest(TResponse& response);
    virtual void SendRequest(const std::string& body, TResponse& response);
    virtual void ReadStatus(TResponse& response);
    virtual void ReadReply(TResponse& response);

    const String& GetHeader() const { return FHeader; }

protected:
    // Waits until the reply's body can be read, at most HTTPReplyWaitLimit
    // in looks of HTTPReplyWaitLook, never past the send's deadline: a
    // reply that has come is read at once.
    void WaitForReply();
    // The text of one reply header; the error on failure (0 on success).
    String QueryInfoText(Cardinal query, Cardinal& error);

    String FHeader;
    HINTERNET FInternet = nullptr;
    HINTERNET FConnect = nullptr;
    HINTERNET FRequest = nullptr;
};

// The HTTP sender's wait for the reply's body once its status is in.
constexpr Cardinal HTTPReplyWaitLimit = 500;
constexpr Cardinal HTTPReplyWaitLook = 10;
// The pause between two looks for the reply (by default the system's
// Sleep); tests count them. nullptr goes back to the default.
using THTTPReplyPause = void (*)(Cardinal milliseconds);
void SetHTTPReplyPause(THTTPReplyPause pause);

// Opens the Internet handle both web transports start with ("PallixLog",
// through the proxy URL when one is given).
HINTERNET OpenInternet(TPXWebSender& sender, const String& proxyURL);
// Bounds the connection and each wait for the endpoint of the handle's
// transfers by the sender's time-out as it stands now; called again
// before each wait, so that a deadline on the sends shrinks it.
void LimitInternetWaits(TPXWebSender& sender, HINTERNET internet);

// Registers TPXHTTPSender.
void ESendWebStart();
void ESendWebStop();
