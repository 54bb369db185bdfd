// The web senders and their helpers (see ESendWeb.h): the counted Internet
// client, URL parsing and building, the multipart body, the tagged server
// reply, and the HTTP upload stage by stage. FState always holds the code of
// the stage reached, so that a failure anywhere reports where it happened.
#include "pallixlog/ESendWeb.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/EEncoding.h"
#include "pallixlog/EEvents.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/ETexts.h"
#include "rtl/CodePages.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/HoldOff.h"
#include "rtl/Paths.h"
#include "rtl/ScopeExit.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

// --- the counted Internet client ------------------------------------------------------------------

// The entry points, looked up on first use and forgotten with the last.
struct TWebEntries {
    decltype(&::InternetOpenW) InternetOpen = nullptr;
    decltype(&::InternetConnectW) InternetConnect = nullptr;
    decltype(&::HttpOpenRequestW) HttpOpenRequest = nullptr;
    decltype(&::HttpAddRequestHeadersW) HttpAddRequestHeaders = nullptr;
    decltype(&::HttpSendRequestW) HttpSendRequest = nullptr;
    decltype(&::HttpSendRequestExW) HttpSendRequestEx = nullptr;
    decltype(&::InternetWriteFile) InternetWriteFile = nullptr;
    decltype(&::HttpEndRequestW) HttpEndRequest = nullptr;
    decltype(&::HttpQueryInfoW) HttpQueryInfo = nullptr;
    decltype(&::InternetCloseHandle) InternetCloseHandle = nullptr;
    decltype(&::InternetQueryOptionW) InternetQueryOption = nullptr;
    decltype(&::InternetSetOptionW) InternetSetOption = nullptr;
    decltype(&::FtpOpenFileW) FtpOpenFile = nullptr;
    decltype(&::FtpCreateDirectoryW) FtpCreateDirectory = nullptr;
    decltype(&::InternetGetLastResponseInfoW) InternetGetLastResponseInfo = nullptr;
    decltype(&::InternetOpenUrlW) InternetOpenUrl = nullptr;
    decltype(&::InternetReadFile) InternetReadFile = nullptr;
    decltype(&::InternetQueryDataAvailable) InternetQueryDataAvailable = nullptr;
    decltype(&::InternetGetConnectedState) InternetGetConnectedState = nullptr;
};

struct TWebTools {
    THoldOffMutex Lock;
    Integer UseCount = 0;
    TWebEntries E;
};

TWebTools& Tools()
{
    static TWebTools tools;
    return tools;
}

std::atomic<THTTPReplyPause> gReplyPause{&Sleep};

bool SendSucceeded(Cardinal code) { return static_cast<Integer>(code) >= 0; }

// The tags and markers searched for are ASCII: folding ASCII letters is
// all the case-insensitive comparison needs.
Char FoldAscii(Char c) { return c >= u'A' && c <= u'Z' ? static_cast<Char>(c + 32) : c; }

bool StartsAt(const String& text, std::size_t i, const String& what)
{
    if (i + what.size() > text.size()) return false;
    for (std::size_t k = 0; k < what.size(); ++k)
        if (FoldAscii(text[i + k]) != FoldAscii(what[k])) return false;
    return true;
}

// Case-insensitive search from a 0-based index.
std::size_t FindText(const String& text, const String& what, std::size_t from)
{
    if (what.empty() || from > text.size()) return String::npos;
    for (std::size_t i = from; i + what.size() <= text.size(); ++i)
        if (StartsAt(text, i, what)) return i;
    return String::npos;
}

String RemoveBlanksAroundEquals(const String& text)
{
    String result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'=') {
            while (!result.empty() && result.back() == u' ') result.pop_back();
            result += u'=';
            while (i + 1 < text.size() && text[i + 1] == u' ') ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

void AppendUTF8(std::string& out, const String& text) { out += StringToUTF8(text); }

} // namespace

bool InitWebTools()
{
    TWebTools& t = Tools();
    std::lock_guard<THoldOffMutex> lock(t.Lock);
    if (t.UseCount > 0) {
        ++t.UseCount;
        return true;
    }
    // The entry points are our own stand-in's, always present; the table is
    // kept so that the senders call only what was loaded.
    t.E.InternetOpen = &::InternetOpenW;
    t.E.InternetConnect = &::InternetConnectW;
    t.E.HttpOpenRequest = &::HttpOpenRequestW;
    t.E.HttpAddRequestHeaders = &::HttpAddRequestHeadersW;
    t.E.HttpSendRequest = &::HttpSendRequestW;
    t.E.HttpSendRequestEx = &::HttpSendRequestExW;
    t.E.InternetWriteFile = &::InternetWriteFile;
    t.E.HttpEndRequest = &::HttpEndRequestW;
    t.E.HttpQueryInfo = &::HttpQueryInfoW;
    t.E.InternetCloseHandle = &::InternetCloseHandle;
    t.E.InternetQueryOption = &::InternetQueryOptionW;
    t.E.InternetSetOption = &::InternetSetOptionW;
    t.E.FtpOpenFile = &::FtpOpenFileW;
    t.E.FtpCreateDirectory = &::FtpCreateDirectoryW;
    t.E.InternetGetLastResponseInfo = &::InternetGetLastResponseInfoW;
    t.E.InternetOpenUrl = &::InternetOpenUrlW;
    t.E.InternetReadFile = &::InternetReadFile;
    t.E.InternetQueryDataAvailable = &::InternetQueryDataAvailable;
    t.E.InternetGetConnectedState = &::InternetGetConnectedState;
    t.UseCount = 1;
    SetLastError(0);
    return true;
}

void DoneWebTools()
{
    TWebTools& t = Tools();
    std::lock_guard<THoldOffMutex> lock(t.Lock);
    assert(t.UseCount > 0);
    if (t.UseCount <= 0) return;
    if (--t.UseCount == 0) t.E = TWebEntries{};
}

String GetWinInetErrorText(Cardinal code)
{
    if (InitWebTools()) {
        ScopeExit done{[] { DoneWebTools(); }};
        Cardinal error = 0;
        Cardinal length = 3000;
        std::vector<Char> buffer(length + 1);
        bool ok = Tools().E.InternetGetLastResponseInfo(&error, buffer.data(), &length);
        if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            length += 100;
            buffer.assign(length + 1, 0);
            ok = Tools().E.InternetGetLastResponseInfo(&error, buffer.data(), &length);
        }
        if (ok && length > 0) return String(buffer.data(), length);
    }
    String text = WinInetMessageText(code);
    while (!text.empty() && (text.back() <= u' ' || text.back() == u'.')) text.pop_back();
    if (!text.empty()) return text;
    text = SysErrorMessage(code);
    if (!text.empty()) return text;
    return Format(TranslateText(u"Error #%d: %s"), {static_cast<Integer>(code), String()});
}

// --- URLs -----------------------------------------------------------------------------------------

TPXURLParts ParseURL(const String& url)
{
    TPXURLParts parts;
    String rest = StringReplace(Trim(url), u"\\", u"/", rfReplaceAll);
    std::size_t sep = rest.find(u"://");
    if (sep != String::npos) {
        parts.Scheme = Trim(rest.substr(0, sep + 3));
        rest = rest.substr(sep + 3);
    }
    std::size_t slash = rest.find(u'/');
    String authority = rest.substr(0, slash);
    if (slash != String::npos) parts.Path = Trim(rest.substr(slash + 1));
    String host = authority;
    std::size_t at = authority.find(u'@');
    if (at != String::npos) {
        String userInfo = authority.substr(0, at);
        host = authority.substr(at + 1);
        std::size_t colon = userInfo.find(u':');
        parts.User = Trim(userInfo.substr(0, colon));
        if (colon != String::npos) parts.Password = Trim(userInfo.substr(colon + 1));
    }
    std::size_t colon = host.find(u':');
    if (colon != String::npos) {
        Int64 port = 0;
        if (TryStrToInt64(Trim(host.substr(colon + 1)), port) && port > 0) {
            if (port > 65535) throw EPXURLError(Format(u"Invalid port number in URL: %s", {url}));
            parts.Port = static_cast<Word>(port);
        }
        host = host.substr(0, colon);
    }
    parts.Host = Trim(host);
    return parts;
}

String BuildURL(const String& scheme, const String& user, const String& password, const String& host, Integer port,
                const String& path)
{
    String s = Trim(scheme);
    String h = Trim(host);
    if (s.empty()) s = u"http://";
    if (s.size() < 3 || s[s.size() - 3] != u':') s += u"://";
    String url = h.find(u"://") == String::npos ? s + h : h;
    Integer defaultPort = StartsText(u"http://", s) ? 80 : StartsText(u"https://", s) ? 443
                                                       : StartsText(u"ftp://", s)   ? 21
                                                                                     : 0;
    if (port != 0 && port != defaultPort && std::count(url.begin(), url.end(), u':') == 1) {
        String portText = u":" + IntToStr(port);
        if (!url.empty() && url.back() == u'/')
            url.insert(url.size() - 1, portText);
        else
            url += portText;
    }
    if (url.find(u'@') == String::npos && !user.empty()) {
        std::size_t after = url.find(u"://");
        after = after == String::npos ? 0 : after + 3;
        url.insert(after, password.empty() ? user + u"@" : user + u":" + password + u"@");
    }
    if (!path.empty()) {
        String p = path[0] == u'/' ? path : u"/" + path;
        if (!url.empty() && url.back() == u'/') url.pop_back();
        url += p;
    }
    return url;
}

// --- the body and the reply -----------------------------------------------------------------------

String GenerateBoundary()
{
    String result(27, u'-');
    for (int i = 0; i < 3; ++i) result += IntToHex(static_cast<Integer>(std::rand() % 65535), 4);
    return result;
}

std::string BuildMultipartBody(const TStrings& paths, const TStrings& names, const String& fieldNameTemplate,
                               const String& boundary, const TStrings& customFields)
{
    const std::string crlf = "\r\n";
    const std::string dash = "--" + StringToUTF8(boundary);
    std::string body;
    for (Integer i = 0; i < customFields.GetCount(); ++i) {
        String line = customFields.Get(i);
        std::size_t eq = line.find(u'=');
        String name = line.substr(0, eq);
        String value = eq == String::npos ? String() : line.substr(eq + 1);
        body += dash + crlf;
        AppendUTF8(body, u"Content-Disposition: form-data; name=\"" + URLEncode(name) + u"\";");
        body += crlf + "Content-Type: text/plain; charset=utf-8;" + crlf + crlf;
        AppendUTF8(body, value);
        body += crlf;
    }
    for (Integer i = 0; i < paths.GetCount(); ++i) {
        String path = paths.Get(i);
        if (!FileExists(path)) continue;
        String field = fieldNameTemplate.find(u"%d") != String::npos ? Format(fieldNameTemplate, {i})
                                                                      : fieldNameTemplate;
        String name = i < names.GetCount() ? names.Get(i) : ExtractFileName(path);
        body += dash + crlf;
        AppendUTF8(body, u"Content-Disposition: form-data; name=\"" + URLEncode(field) + u"\"; filename=\"" +
                             URLEncode(name) + u"\";");
        body += crlf;
        AppendUTF8(body, u"Content-Type: " + GetMIMEType(ExtractFileExt(path)));
        body += crlf + crlf;
        std::ifstream in(StringToUTF8(path), std::ios::binary);
        body.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        body += crlf;
    }
    body += dash + "--" + crlf;
    return body;
}

String DecodeHTMLEntities(const String& text)
{
    static const std::pair<const Char*, const Char*> kNamed[] = {
        {u"&amp;", u"&"}, {u"&quot;", u"\""}, {u"&lt;", u"<"}, {u"&gt;", u">"}, {u"&nbsp;", u" "}, {u"&apos;", u"'"}};
    String s = text;
    for (const auto& [entity, plain] : kNamed) s = StringReplace(s, entity, plain, rfReplaceAll);
    String result;
    result.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == u'&' && i + 1 < s.size() && s[i + 1] == u'#') {
            std::size_t j = i + 2;
            UInt64 code = 0;
            while (j < s.size() && s[j] >= u'0' && s[j] <= u'9' && j - i < 12) code = code * 10 + (s[j++] - u'0');
            // Only a reference to a character that exists is replaced.
            if (j > i + 2 && j < s.size() && s[j] == u';' && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
                if (code > 0xFFFF) {
                    code -= 0x10000;
                    result += static_cast<Char>(0xD800 + (code >> 10));
                    result += static_cast<Char>(0xDC00 + (code & 0x3FF));
                } else {
                    result += static_cast<Char>(code);
                }
                i = j + 1;
                continue;
            }
        }
        result += s[i++];
    }
    return result;
}

String ExtractTagText(const String& text, const String& startTag, const std::vector<String>& endTags,
                      Integer& position)
{
    std::size_t from = position > 0 ? static_cast<std::size_t>(position - 1) : 0;
    std::size_t at = FindText(text, startTag, from);
    if (at == String::npos) return String();
    std::size_t begin = at + startTag.size();
    bool inDouble = false;
    bool inSingle = false;
    bool inTag = true;
    std::size_t i = begin;
    for (; i < text.size(); ++i) {
        if (!(inDouble || inSingle) || !inTag) {
            bool end = false;
            for (const String& tag : endTags)
                if (StartsAt(text, i, tag)) end = true;
            if (end) break;
        }
        Char c = text[i];
        if (inTag) {
            if (c == u'"')
                inDouble = !inDouble;
            else if (c == u'\'')
                inSingle = !inSingle;
            else if (c == u'>' && !inDouble && !inSingle)
                inTag = false;
        } else if (c == u'<') {
            inTag = true;
        }
    }
    position = static_cast<Integer>(i + 1);
    return DecodeHTMLEntities(RemoveBlanksAroundEquals(Trim(text.substr(begin, i - begin))));
}

void ParseServerReply(const String& text, Integer defaultStatus, TResponse& response)
{
    Integer position = 1;
    auto number = [&](const String& start, const String& end, Integer fallback) {
        Integer value = 0;
        return TryStrToInt(ExtractTagText(text, start, {end}, position), value) ? value : fallback;
    };
    Integer status = number(u"<PallixLogStatus>", u"</PallixLogStatus>", defaultStatus);
    status = number(u"&lt;PallixLogStatus&gt;", u"&lt;/PallixLogStatus&gt;", status);
    response.SendResult = static_cast<Cardinal>(status);
    String message = ExtractTagText(text, u"&lt;PallixLogReply&gt;", {u"&lt;/PallixLogReply&gt;"}, position);
    if (message.empty()) message = ExtractTagText(text, u"<PallixLogReply>", {u"</PallixLogReply>"}, position);
    if (status < 0)
        response.ErrorMessage = message;
    else
        response.SuccessMessage = message;
}

// --- TPXWebSender ---------------------------------------------------------------------------------

TPXWebSender::TPXWebSender() : FCustomFields(std::make_unique<TStringList>()) {}

TPXWebSender::~TPXWebSender() = default;

bool TPXWebSender::GetSSL()
{
    String url = GetOptions()->GetWebURL();
    return GetOptions()->GetWebSSL() || StartsText(u"https://", url) || StartsText(u"ftps://", url);
}

String TPXWebSender::GetProtocol() { return GetSSL() ? u"https://" : u"http://"; }
String TPXWebSender::GetLogin() { return GetOptions()->GetWebUserID(); }
String TPXWebSender::GetPassword() { return GetOptions()->GetWebPassword(); }
Integer TPXWebSender::GetPort() { return GetOptions()->GetWebPort(); }
String TPXWebSender::GetProxyLogin() { return GetOptions()->GetProxyUserID(); }
String TPXWebSender::GetProxyPassword() { return GetOptions()->GetProxyPassword(); }
Integer TPXWebSender::GetProxyPort() { return GetOptions()->GetProxyPort(); }
String TPXWebSender::GetProxyURL() { return GetOptions()->GetProxyURL(); }
String TPXWebSender::GetURLOption() { return GetOptions()->GetWebURL(); }

String TPXWebSender::GetURL()
{
    return BuildURL(GetProtocol(), GetLogin(), GetPassword(), FHost, GetPort(), FPath);
}

String TPXWebSender::GetFileNameTemplate()
{
    String value = GetOptions()->GetCustomField(u"HTTPFileNameTemplate");
    return value.empty() ? String(u"px_upload_file_%d") : value;
}

void TPXWebSender::SetOptions(const TPallixModuleOptions* options)
{
    TPXUniversalSender::SetOptions(options);
    // The stored values as they are: the store's own text form would escape
    // them for a configuration file.
    TStringList lines;
    TNameValueStorage* storage = GetOptions()->GetStorage();
    for (Integer i = 0; i < storage->GetCount(); ++i)
        lines.Add(storage->GetName(i) + u"=" + storage->GetValueFromIndex(i));
    ExtractCustomWebFields(lines, *FCustomFields);
    NotifyWebFieldsRequest(this, FCustomFields.get());
    FHost.clear();
    FPath.clear();
    try {
        TPXURLParts parts = ParseURL(GetURLOption());
        FHost = parts.Host;
        FPath = parts.Path;
    } catch (const EPXURLError& e) {
        // A bad configured URL must not end the report road: the send then
        // fails at connecting, with its own result.
        Log(e.GetMessage());
    }
    if (!FPath.empty() && FPath.back() != u'/' && FPath.find(u'?') == String::npos &&
        FPath.find(u'.') == String::npos)
        FPath += u'/';
}

bool TPXWebSender::CheckWinInetResult(bool failed, TResponse& response)
{
    if (!failed) {
        FLastErrorCode = 0;
        response.SendResult = 0;
        response.ErrorCode = 0;
        response.ErrorMessage.clear();
        response.SuccessMessage.clear();
        return false;
    }
    FLastErrorCode = GetLastError();
    response.SendResult = PX_FAILED;
    response.ErrorCode = static_cast<Integer>(FLastErrorCode);
    response.ErrorMessage = GetWinInetErrorText(FLastErrorCode);
    if (response.ErrorMessage.empty()) response.ErrorMessage = SysErrorMessage(FLastErrorCode);
    response.SuccessMessage.clear();
    Log(Format(u"WinInet error (%d): %s", {static_cast<Integer>(FLastErrorCode), response.ErrorMessage}));
    return true;
}

HINTERNET OpenInternet(TPXWebSender& sender, const String& proxyURL)
{
    sender.Log(Format(u"InternetOpen('%s')", {proxyURL}));
    HINTERNET internet =
        !proxyURL.empty()
            ? Tools().E.InternetOpen(u"PallixLog", INTERNET_OPEN_TYPE_PROXY, proxyURL.c_str(), u"<local>", 0)
            : Tools().E.InternetOpen(u"PallixLog", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (internet != nullptr) LimitInternetWaits(sender, internet);
    return internet;
}

// The send's time-out bounds the connection and each wait for the
// endpoint: one that accepts and never answers holds the sending thread
// no longer than the options (or what is left of the thread's send
// deadline) allow.
void LimitInternetWaits(TPXWebSender& sender, HINTERNET internet)
{
    // A cut bound (a stop request) also ends a transfer that already waits
    // for its server, not only the waits that start after the cut. The
    // check holds the starting thread's bound itself: an FTP file is sent
    // from a thread of the stand-in's own, which has no bound.
    SetInternetCancelSource([]() -> TInternetCancelCheck {
        if (!HasSendDeadline()) return {};
        return [bound = CurrentSendDeadline()] { return SendDeadlineCut(bound); };
    });
    const Cardinal timeout = sender.GetTimeout();
    if (timeout == 0) return;
    Tools().E.InternetSetOption(internet, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
    Tools().E.InternetSetOption(internet, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
}

// --- TPXWebFilesSender ----------------------------------------------------------------------------

void TPXWebFilesSender::SendMessage(TResponse& response)
{
    response = TResponse{};
    response.SendResult = PX_FAILED;
    FState = PX_FAILED;
    ReportProgress(ssInit, 0);
    Log(u"Init");
    try {
        Log(u"InitWebTools");
        if (!InitWebTools()) {
            Cardinal code = GetLastError();
            FState = PX_WEB_CONNECT_FAILED;
            response.SendResult = PX_WEB_CONNECT_FAILED;
            response.ErrorCode = static_cast<Integer>(code);
            response.ErrorMessage = SysErrorMessage(code);
            Log(Format(u"InitWebTools failed (%d): %s", {static_cast<Integer>(code), response.ErrorMessage}));
        } else {
            {
                ScopeExit done{[this] {
                    Log(u"DoneWebTools");
                    DoneWebTools();
                }};
                ReportProgress(ssInit, 10);
                TStringList* files = GetAttachedFiles();
                TStringList names;
                for (Integer i = 0; i < files->GetCount(); ++i) {
                    String path = ExpandFileName(GetRealFileName(files->Get(i)));
                    files->Put(i, path);
                    names.Add(ExtractFileName(path));
                }
                if (files->GetCount() == 0) {
                    Log(u"No files");
                    FState = 0;
                    response = TResponse{};
                } else {
                    ReportProgress(ssInit, 15);
                    Log(u"UploadFiles");
                    UploadFiles(*files, names, response);
                }
            }
            ReportProgress(ssDone, 100);
            Log(u"Done");
        }
    } catch (const EAbort&) {
        response.SendResult = PX_FAILED;
    } catch (const Exception& e) {
        response.SendResult = PX_FAILED;
        response.ErrorCode = 0;
        response.ErrorMessage = e.GetMessage();
    }
    response.SendResult = FState;
    if (SendSucceeded(response.SendResult)) {
        response.ErrorCode = 0;
        response.ErrorMessage.clear();
    }
    Log(Format(u"Result code: %d, Result message: %s",
               {static_cast<Integer>(response.SendResult), response.ErrorMessage}));
}

// --- TPXHTTPSender --------------------------------------------------------------------------------

bool TPXHTTPSender::GetSSL() { return GetOptions()->GetSendHTTPSSL(); }
String TPXHTTPSender::GetURLOption() { return GetOptions()->GetSendHTTPURL(); }
Integer TPXHTTPSender::GetPort() { return GetOptions()->GetSendHTTPPort(); }
String TPXHTTPSender::GetLogin() { return GetOptions()->GetSendHTTPAuthLogin(); }
String TPXHTTPSender::GetPassword() { return GetOptions()->GetSendHTTPAuthPassword(); }
String TPXHTTPSender::GetProxyURL() { return GetOptions()->GetSendHTTPProxyHost(); }
Integer TPXHTTPSender::GetProxyPort() { return GetOptions()->GetSendHTTPProxyPort(); }
String TPXHTTPSender::GetProxyLogin() { return GetOptions()->GetSendHTTPProxyLogin(); }
String TPXHTTPSender::GetProxyPassword() { return GetOptions()->GetSendHTTPProxyPassword(); }

void TPXHTTPSender::UploadFiles(const TStrings& paths, const TStrings& names, TResponse& response)
{
    FInternet = FConnect = FRequest = nullptr;
    ScopeExit close{[this] {
        for (HINTERNET* h : {&FRequest, &FConnect, &FInternet}) {
            if (*h != nullptr) Tools().E.InternetCloseHandle(*h);
            *h = nullptr;
        }
    }};
    String boundary = GenerateBoundary();
    FHeader = u"Content-Type: multipart/form-data; boundary=" + boundary;
    std::string body = BuildMultipartBody(paths, names, GetFileNameTemplate(), boundary, *FCustomFields);
    Log(u"Connect");
    Connect(response);
    if (SendSucceeded(response.SendResult)) {
        Log(u"SendRequest");
        SendRequest(body, response);
        if (SendSucceeded(response.SendResult)) {
            Log(u"ReadStatus");
            ReadStatus(response);
        }
    }
}

void TPXHTTPSender::Connect(TResponse& response)
{
    FState = PX_WEB_CONNECT_FAILED;
    ReportProgress(ssConnecting, 20);
    FInternet = OpenInternet(*this, GetProxyURL());
    if (CheckWinInetResult(FInternet == nullptr, response)) return;
    ReportProgress(ssConnecting, 30);
    Integer port = GetPort();
    Log(Format(u"InternetConnect('%s', %d)", {FHost, port}));
    FConnect = Tools().E.InternetConnect(FInternet, FHost.c_str(), static_cast<Word>(port), nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0);
    if (CheckWinInetResult(FConnect == nullptr, response)) return;
    OpenRequest(response);
}

void TPXHTTPSender::OpenRequest(TResponse& response)
{
    FState = PX_WEB_CONNECT_FAILED;
    Cardinal flags = 0x8468C200;
    bool ssl = GetSSL();
    if (ssl) flags |= 0x00803000;
    Log(Format(u"HttpOpenRequest('%s', '%s')", {String(u"POST"), FPath}));
    FRequest = Tools().E.HttpOpenRequest(FConnect, u"POST", FPath.c_str(), nullptr, nullptr, nullptr, flags, 0);
    if (CheckWinInetResult(FRequest == nullptr, response)) return;
    if (ssl) {
        Log(u"Enable SSL");
        Cardinal security = 0;
        Cardinal size = sizeof security;
        Tools().E.InternetQueryOption(FRequest, INTERNET_OPTION_SECURITY_FLAGS, &security, &size);
        security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        Tools().E.InternetSetOption(FRequest, INTERNET_OPTION_SECURITY_FLAGS, &security, sizeof security);
    }
    String header = FHeader + u"\r\n";
    Log(Format(u"HttpAddRequestHeaders('%s')", {header}));
    bool added = Tools().E.HttpAddRequestHeaders(FRequest, header.c_str(), 0xFFFFFFFFu,
                                               HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    if (CheckWinInetResult(!added, response)) return;
    Log(u"SetProxyOptions");
    SetProxyOptions(response);
    if (SendSucceeded(response.SendResult)) {
        Log(u"Login");
        Login(response);
    }
}

void TPXHTTPSender::SetProxyOptions(TResponse& response)
{
    String login = GetProxyLogin();
    String password = GetProxyPassword();
    if (login.empty() && password.empty()) {
        Log(u"No proxy");
        CheckWinInetResult(false, response);
        return;
    }
    Log(Format(u"InternetSetOption(INTERNET_OPTION_PROXY_USERNAME, '%s')", {login}));
    bool ok = Tools().E.InternetSetOption(FRequest, INTERNET_OPTION_PROXY_USERNAME, login.c_str(),
                                        static_cast<Cardinal>(login.size() + 1));
    if (ok)
        ok = Tools().E.InternetSetOption(FRequest, INTERNET_OPTION_PROXY_PASSWORD, password.c_str(),
                                       static_cast<Cardinal>(password.size() + 1));
    CheckWinInetResult(!ok, response);
}

void TPXHTTPSender::Login(TResponse& response)
{
    FState = PX_WEB_LOGIN_FAILED;
    String login = GetLogin();
    String password = GetPassword();
    if (login.empty() && password.empty()) {
        Log(u"Anonymous");
        CheckWinInetResult(false, response);
        return;
    }
    String header = u"Authorization: Basic " + Base64EncodeString(StringToAnsi(login + u":" + password)) + u"\r\n";
    Log(Format(u"HttpAddRequestHeaders('%s')", {header}));
    bool added = Tools().E.HttpAddRequestHeaders(FRequest, header.c_str(), 0xFFFFFFFFu,
                                               HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    CheckWinInetResult(!added, response);
}

void TPXHTTPSender::SendRequest(const std::string& body, TResponse& response)
{
    FState = PX_WEB_SEND_FAILED;
    ReportProgress(ssSending, 40);
    INTERNET_BUFFERSW buffers;
    buffers.dwBufferTotal = static_cast<Cardinal>(body.size());
    Log(u"HttpSendRequestEx");
    if (CheckWinInetResult(!Tools().E.HttpSendRequestEx(FRequest, &buffers, nullptr, 0, 0), response)) return;
    Log(u"Uploading...");
    constexpr std::size_t kPiece = 4096;
    for (std::size_t pos = 0; pos < body.size(); pos += kPiece) {
        ProcessMessages();
        Cardinal n = static_cast<Cardinal>(std::min(kPiece, body.size() - pos));
        Cardinal written = 0;
        if (CheckWinInetResult(!Tools().E.InternetWriteFile(FRequest, body.data() + pos, n, &written), response)) break;
    }
    Log(u"HttpEndRequest");
    LimitInternetWaits(*this, FInternet);
    // The request goes out here; a failure shows in the status read next.
    Tools().E.HttpEndRequest(FRequest, nullptr, 0, 0);
}

String TPXHTTPSender::QueryInfoText(Cardinal query, Cardinal& error)
{
    Cardinal size = 10;
    std::vector<Byte> buffer(size);
    bool ok;
    for (;;) {
        ok = Tools().E.HttpQueryInfo(FRequest, query, buffer.data(), &size, nullptr);
        if (ok || GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
        size += 1;
        buffer.assign(size, 0);
    }
    if (!ok) {
        error = GetLastError();
        return String();
    }
    error = 0;
    String text(reinterpret_cast<const Char*>(buffer.data()), size / sizeof(Char));
    if (query == HTTP_QUERY_STATUS_CODE && text == u"302") text = u"200";
    if (query == HTTP_QUERY_REFRESH) {
        std::size_t at = FindText(text, u"url=", 0);
        if (at != String::npos) text = Trim(text.substr(at + 4));
    }
    return text;
}

void TPXHTTPSender::ReadStatus(TResponse& response)
{
    Cardinal error = 0;
    String status = QueryInfoText(HTTP_QUERY_STATUS_CODE, error);
    Integer number = 0;
    if (!TryStrToInt(status, number))
        response.ErrorCode = 0x7FFFFFFF;
    else
        response.ErrorCode = number == 200 ? 0 : number;
    if (response.ErrorCode == 0) {
        FState = 0;
    } else {
        response.ErrorMessage = QueryInfoText(HTTP_QUERY_STATUS_TEXT, error);
        if (error != 0 && response.ErrorCode == 0x7FFFFFFF) response.ErrorCode = static_cast<Integer>(error);
        if (response.ErrorMessage.empty() && error != 0) response.ErrorMessage = GetWinInetErrorText(error);
    }
    if (FState == 0) {
        ReadReply(response);
        FState = response.SendResult;
    }
}

void SetHTTPReplyPause(THTTPReplyPause pause) { gReplyPause.store(pause != nullptr ? pause : &Sleep); }

void TPXHTTPSender::WaitForReply()
{
    // A fixed wait here held every report half a second, however promptly
    // its endpoint answered. This one is the endpoint's (its budget's).
    for (Cardinal waited = 0; waited < HTTPReplyWaitLimit && !SendDeadlinePassed(); waited += HTTPReplyWaitLook) {
        Cardinal available = 0;
        if (Tools().E.InternetQueryDataAvailable(FRequest, &available, 0, 0)) return;
        // Not yet readable: looked at again; a failure that stays is the
        // read's to tell.
        gReplyPause.load()(HTTPReplyWaitLook);
    }
}

void TPXHTTPSender::ReadReply(TResponse& response)
{
    WaitForReply();
    Cardinal error = 0;
    Integer length = 0;
    Cardinal bufferSize = 10240;
    if (TryStrToInt(QueryInfoText(HTTP_QUERY_CONTENT_LENGTH, error), length) && length > 0)
        bufferSize = static_cast<Cardinal>(length);
    std::string bytes;
    std::vector<char> buffer(bufferSize);
    for (;;) {
        Cardinal read = 0;
        if (CheckWinInetResult(!Tools().E.InternetReadFile(FRequest, buffer.data(), bufferSize, &read), response))
            return;
        if (read == 0) break;
        bytes.append(buffer.data(), read);
    }
    ParseServerReply(AnsiTextToUnicode(bytes, 0), 0, response);
}

void ESendWebStart() { RegisterSender(SenderClassOf<TPXHTTPSender>()); }

void ESendWebStop() {}
