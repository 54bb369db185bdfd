// The Internet client stand-in over libcurl (see WinInet.h). Handles are
// objects kept in a process-wide table, so that a stale or foreign handle
// fails with ERROR_INVALID_HANDLE instead of being dereferenced; a child
// handle keeps its parent alive.
#include "windows/WinInet.h"

#include "rtl/CodePages.h"
#include "rtl/HoldOff.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class TKind { Internet, Connect, Request, FtpFile, Url };

struct THandle {
    TKind Kind;
    std::shared_ptr<THandle> Parent;
    virtual ~THandle() = default;
    explicit THandle(TKind kind) : Kind(kind) {}
};

struct TInternet : THandle {
    TInternet() : THandle(TKind::Internet) {}
    std::string Agent;
    std::string Proxy;
    bool Direct = false; // no proxy, whatever the environment names
    bool BypassLocal = false;
    std::string ProxyUser;
    std::string ProxyPassword;
    Cardinal ConnectTimeout = 60000;
    Cardinal ReceiveTimeout = 30000;
};

// The receive time-out of a transfer: once connected, a transfer that
// moves no byte either way for that long ends as timed out, as a wait for
// the server does; 0, no limit. (The library's low-speed limit cannot stand in: it
// averages over several seconds, so the bytes just sent keep a silent
// server's transfer alive seconds past the time-out.)
struct TIdleWatch {
    CURL* Curl = nullptr;
    Cardinal Limit = 0;
    curl_off_t Moved = -1;
    std::chrono::steady_clock::time_point Since;
    bool Expired = false;
    bool Cancelled = false;
    // Taken on the thread that started the transfer (see
    // SetInternetCancelSource); empty, nothing ends it early.
    TInternetCancelCheck Cancel;
};

std::atomic<TInternetCancelSource> gCancelSource{nullptr};

int EndWhenIdle(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent)
{
    auto* watch = static_cast<TIdleWatch*>(user);
    if (watch->Cancel && watch->Cancel()) {
        watch->Cancelled = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    curl_off_t connected = 0;
    curl_easy_getinfo(watch->Curl, CURLINFO_CONNECT_TIME_T, &connected);
    // The connection has a time-out of its own.
    if (connected == 0 || received + sent != watch->Moved) {
        watch->Moved = connected == 0 ? -1 : received + sent;
        watch->Since = now;
        return 0;
    }
    watch->Expired = watch->Limit != 0 && now - watch->Since >= std::chrono::milliseconds(watch->Limit);
    return watch->Expired ? 1 : 0;
}

// The Internet handle's time-outs as they stand now, and the calling
// thread's cancel check: the transfer may run on another thread.
void ApplyTimeouts(CURL* curl, const TInternet& net, TIdleWatch& watch)
{
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(net.ConnectTimeout));
    watch.Curl = curl;
    watch.Limit = net.ReceiveTimeout;
    const TInternetCancelSource source = gCancelSource.load();
    watch.Cancel = source != nullptr ? source() : TInternetCancelCheck();
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, EndWhenIdle);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

// One transfer under its watch; an idle one ends as timed out.
CURLcode PerformWatched(CURL* curl, TIdleWatch& watch)
{
    watch.Moved = -1;
    watch.Since = std::chrono::steady_clock::now();
    watch.Expired = false;
    watch.Cancelled = false;
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_ABORTED_BY_CALLBACK) return rc;
    if (watch.Cancelled) return CURLE_ABORTED_BY_CALLBACK;
    return watch.Expired ? CURLE_OPERATION_TIMEDOUT : rc;
}

// Settings every transfer of an Internet handle's family shares. "<local>"
// in the bypass list sends names without a dot (intranet names) directly.
void ApplyCommon(CURL* curl, const TInternet& net, const std::string& host, TIdleWatch& watch)
{
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    ApplyTimeouts(curl, net, watch);
    if (!net.Agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, net.Agent.c_str());
    if (net.Direct) curl_easy_setopt(curl, CURLOPT_PROXY, "");
    if (!net.Proxy.empty() && !(net.BypassLocal && host.find('.') == std::string::npos)) {
        curl_easy_setopt(curl, CURLOPT_PROXY, net.Proxy.c_str());
        if (!net.ProxyUser.empty()) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, net.ProxyUser.c_str());
        if (!net.ProxyPassword.empty()) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, net.ProxyPassword.c_str());
    }
}

struct TConnect : THandle {
    TConnect() : THandle(TKind::Connect) {}
    ~TConnect() override
    {
        if (Curl == nullptr) return;
        // The library says QUIT as it lets the connection go and waits up
        // to two minutes for the answer, asking no time-out or cancel check
        // of ours. A server that left a command unanswered would hold the
        // caller that long again: its connection is shut instead.
        curl_socket_t control = CURL_SOCKET_BAD;
        if (Silent && curl_easy_getinfo(Curl, CURLINFO_ACTIVESOCKET, &control) == CURLE_OK &&
            control != CURL_SOCKET_BAD)
            ::shutdown(control, SHUT_RDWR);
        curl_easy_cleanup(Curl);
    }
    Cardinal Service = 0;
    std::string Host;
    Word Port = 0;
    std::string User;
    std::string Password;
    Cardinal Flags = 0;
    // FTP: the easy handle that holds the logged-in control connection. One
    // transfer at a time uses it.
    CURL* Curl = nullptr;
    TIdleWatch Idle;
    // A command or transfer of the connection ended because the server
    // stayed silent past the time-out, or was cancelled while it waited.
    bool Silent = false;
    THoldOffMutex ReplyLock;
    std::string Reply;
};

struct TRequest : THandle {
    TRequest() : THandle(TKind::Request) {}
    std::string Verb;
    std::string Object;
    Cardinal Flags = 0;
    Cardinal SecurityFlags = 0;
    std::vector<std::string> Headers;
    std::string Body;
    bool Started = false;
    bool Done = false;
    Cardinal Failure = 0; // the error that ended the request, if any
    // The answer.
    long Status = 0;
    std::string Reason;
    std::vector<std::string> ReplyHeaders;
    std::string Reply;
    std::size_t ReadPos = 0;
};

// An FTP file being stored: InternetWriteFile feeds the worker's transfer.
struct TFtpFile : THandle {
    TFtpFile() : THandle(TKind::FtpFile) {}
    ~TFtpFile() override
    {
        // A file never closed still ends its transfer.
        {
            std::lock_guard<THoldOffMutex> lock(Lock);
            Eof = true;
            Changed.notify_all();
        }
        if (Worker.joinable()) Worker.join();
    }
    THoldOffMutex Lock;
    std::condition_variable_any Changed;
    std::string Pending;
    bool Eof = false;
    bool Flowing = false;  // the server took the STOR and asks for data
    bool Finished = false; // the transfer ended
    CURLcode Result = CURLE_OK;
    std::thread Worker;
};

struct THandleTable {
    THoldOffMutex Lock;
    std::map<void*, std::shared_ptr<THandle>> Handles;
};

THandleTable& Table()
{
    static THandleTable table;
    return table;
}

std::once_flag gCurlInit;

void InitCurl()
{
    HoldOffCallOnce(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HINTERNET Register(std::shared_ptr<THandle> handle)
{
    THandleTable& t = Table();
    std::lock_guard<THoldOffMutex> lock(t.Lock);
    void* key = handle.get();
    t.Handles[key] = std::move(handle);
    return key;
}

template <class T>
std::shared_ptr<T> Find(HINTERNET h, TKind kind)
{
    THandleTable& t = Table();
    std::lock_guard<THoldOffMutex> lock(t.Lock);
    auto it = t.Handles.find(h);
    if (it == t.Handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (it->second->Kind != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(it->second);
}

std::string Narrow(const Char* text) { return text != nullptr ? StringToUTF8(text) : std::string(); }

thread_local std::string tLastResponse;

THoldOffMutex gObserverLock;
TInternetWriteObserver gObserver;

Cardinal MapCurlError(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_URL_MALFORMAT:
        return ERROR_INTERNET_INVALID_URL;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_ABORTED_BY_CALLBACK:
        return ERROR_INTERNET_OPERATION_CANCELLED;
    // The server said no: its reply text tells why.
    case CURLE_LOGIN_DENIED:
    case CURLE_QUOTE_ERROR:
    case CURLE_UPLOAD_FAILED:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_COULDNT_USE_REST:
        return ERROR_INTERNET_EXTENDED_ERROR;
    default:
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// --- HTTP -----------------------------------------------------------------------------------------

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<TRequest*>(user)->Reply.append(data, size * count);
    return size * count;
}

std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* r = static_cast<TRequest*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after 100 Continue or a proxy's answer) starts
        // the headers over.
        r->ReplyHeaders.clear();
        std::size_t sp = line.find(' ');
        std::size_t sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
        r->Reason = sp2 == std::string::npos ? std::string() : line.substr(sp2 + 1);
    }
    if (!line.empty()) r->ReplyHeaders.push_back(line);
    return size * count;
}

bool PerformRequest(TRequest& r)
{
    auto* conn = static_cast<TConnect*>(r.Parent.get());
    auto* net = static_cast<TInternet*>(conn->Parent.get());
    bool secure = (r.Flags & INTERNET_FLAG_SECURE) != 0;
    Word port = conn->Port != 0 ? conn->Port : static_cast<Word>(secure ? 443 : 80);
    std::string object = r.Object;
    if (object.empty() || object[0] != '/') object.insert(0, "/");
    std::string host = conn->Host.find(':') != std::string::npos ? "[" + conn->Host + "]" : conn->Host;
    std::string url = (secure ? "https://" : "http://") + host + ":" + std::to_string(port) + object;

    tLastResponse.clear();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    TIdleWatch idle;
    ApplyCommon(curl, *net, conn->Host, idle);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (r.Verb == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.Body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
    } else if (r.Verb != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.Verb.c_str());
        if (!r.Body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.Body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
        }
    }
    if (!conn->User.empty() || !conn->Password.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, conn->User.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, conn->Password.c_str());
    }
    // The library sends the body at once, without waiting for a 100 reply.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (const std::string& h : r.Headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (secure) {
        bool ignoreCA = (r.SecurityFlags & SECURITY_FLAG_IGNORE_UNKNOWN_CA) != 0 ||
                        (r.Flags & INTERNET_FLAG_IGNORE_CERT_DATE_INVALID) != 0;
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, ignoreCA ? 0L : 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, (r.Flags & INTERNET_FLAG_IGNORE_CERT_CN_INVALID) ? 0L : 2L);
    }
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
    r.Reply.clear();
    r.ReplyHeaders.clear();
    r.ReadPos = 0;
    CURLcode rc = PerformWatched(curl, idle);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.Status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    r.Done = true;
    if (rc != CURLE_OK) {
        r.Failure = MapCurlError(rc);
        SetLastError(r.Failure);
        return false;
    }
    SetLastError(0);
    return true;
}

std::string HeaderValue(const TRequest& r, std::string_view name)
{
    for (const std::string& line : r.ReplyHeaders) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon != name.size()) continue;
        if (!std::equal(name.begin(), name.end(), line.begin(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                    std::tolower(static_cast<unsigned char>(b)); }))
            continue;
        std::string v = line.substr(colon + 1);
        std::size_t a = v.find_first_not_of(" \t");
        return a == std::string::npos ? std::string() : v.substr(a);
    }
    return {};
}

// --- FTP ------------------------------------------------------------------------------------------

// Every reply line the server sends after our last command: the server's
// "last response".
int FtpDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user)
{
    auto* conn = static_cast<TConnect*>(user);
    std::lock_guard<THoldOffMutex> lock(conn->ReplyLock);
    if (type == CURLINFO_HEADER_OUT)
        conn->Reply.clear();
    else if (type == CURLINFO_HEADER_IN)
        conn->Reply.append(data, size);
    return 0;
}

std::string FtpUrl(const TConnect& conn, const std::string& path)
{
    std::string host = conn.Host.find(':') != std::string::npos ? "[" + conn.Host + "]" : conn.Host;
    std::string url = "ftp://" + host + ":" + std::to_string(conn.Port != 0 ? conn.Port : 21) + "/";
    // The path goes to the server as it is: a leading '/' is encoded so that
    // it stays (an absolute path), every other byte but '/' and unreserved
    // characters is encoded so that the URL keeps it.
    for (std::size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if ((c == '/' && i > 0) || std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

void ResetFtp(TConnect& conn)
{
    CURL* c = conn.Curl;
    // The connection outlives the time-outs it was opened with: each
    // command waits as long as the Internet handle says now.
    ApplyTimeouts(c, static_cast<const TInternet&>(*conn.Parent), conn.Idle);
    curl_easy_setopt(c, CURLOPT_QUOTE, nullptr);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_URL, FtpUrl(conn, "").c_str());
}

bool FtpFinish(TConnect& conn, CURLcode rc)
{
    {
        std::lock_guard<THoldOffMutex> lock(conn.ReplyLock);
        tLastResponse = conn.Reply;
    }
    if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK) conn.Silent = true;
    if (rc != CURLE_OK) {
        SetLastError(MapCurlError(rc));
        return false;
    }
    SetLastError(0);
    return true;
}

std::size_t FeedFtp(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* f = static_cast<TFtpFile*>(user);
    std::unique_lock<THoldOffMutex> lock(f->Lock);
    if (!f->Flowing) {
        f->Flowing = true;
        f->Changed.notify_all();
    }
    f->Changed.wait(lock, [&] { return !f->Pending.empty() || f->Eof; });
    std::size_t n = std::min(size * count, f->Pending.size());
    std::memcpy(buffer, f->Pending.data(), n);
    f->Pending.erase(0, n);
    f->Changed.notify_all();
    return n;
}

} // namespace

// --- entry points ---------------------------------------------------------------------------------

HINTERNET InternetOpenW(const Char* agent, Cardinal accessType, const Char* proxy, const Char* proxyBypass,
                        Cardinal /*flags*/)
{
    InitCurl();
    auto net = std::make_shared<TInternet>();
    net->Agent = Narrow(agent);
    if (accessType == INTERNET_OPEN_TYPE_PROXY) {
        net->Proxy = Narrow(proxy);
        net->BypassLocal = Narrow(proxyBypass).find("<local>") != std::string::npos;
    } else {
        // The preconfigured setting is the environment's (curl reads it).
        net->Direct = accessType == INTERNET_OPEN_TYPE_DIRECT;
    }
    tLastResponse.clear();
    SetLastError(0);
    return Register(net);
}

HINTERNET InternetConnectW(HINTERNET internet, const Char* serverName, Word port, const Char* userName,
                           const Char* password, Cardinal service, Cardinal flags, NativeUInt /*context*/)
{
    auto net = Find<TInternet>(internet, TKind::Internet);
    if (!net) return nullptr;
    if (service != INTERNET_SERVICE_HTTP && service != INTERNET_SERVICE_FTP) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto conn = std::make_shared<TConnect>();
    conn->Parent = net;
    conn->Service = service;
    conn->Host = Narrow(serverName);
    conn->Port = port;
    conn->User = Narrow(userName);
    conn->Password = Narrow(password);
    conn->Flags = flags;
    if (service == INTERNET_SERVICE_FTP) {
        // The FTP connection logs in at once, as the system's does, so that
        // wrong credentials fail here.
        conn->Curl = curl_easy_init();
        if (conn->Curl == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        CURL* c = conn->Curl;
        ApplyCommon(c, *net, conn->Host, conn->Idle);
        curl_easy_setopt(c, CURLOPT_USERNAME, conn->User.empty() ? "anonymous" : conn->User.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, conn->User.empty() ? "anonymous@" : conn->Password.c_str());
        // Paths go to the server as given: no CWD, so that relative paths
        // stay relative to the login directory.
        curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L);
        if ((flags & INTERNET_FLAG_PASSIVE) == 0) curl_easy_setopt(c, CURLOPT_FTPPORT, "-");
        curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, FtpDebug);
        curl_easy_setopt(c, CURLOPT_DEBUGDATA, conn.get());
        ResetFtp(*conn);
        if (!FtpFinish(*conn, PerformWatched(c, conn->Idle))) return nullptr;
    }
    SetLastError(0);
    return Register(conn);
}

HINTERNET HttpOpenRequestW(HINTERNET connect, const Char* verb, const Char* objectName, const Char* /*version*/,
                           const Char* /*referrer*/, const Char** /*acceptTypes*/, Cardinal flags,
                           NativeUInt /*context*/)
{
    auto conn = Find<TConnect>(connect, TKind::Connect);
    if (!conn) return nullptr;
    if (conn->Service != INTERNET_SERVICE_HTTP) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    auto r = std::make_shared<TRequest>();
    r->Parent = conn;
    r->Verb = verb != nullptr && *verb != 0 ? Narrow(verb) : "GET";
    r->Object = Narrow(objectName);
    r->Flags = flags;
    if (flags & INTERNET_FLAG_IGNORE_CERT_DATE_INVALID) r->SecurityFlags |= 0x2000;
    if (flags & INTERNET_FLAG_IGNORE_CERT_CN_INVALID) r->SecurityFlags |= 0x1000;
    SetLastError(0);
    return Register(r);
}

bool HttpAddRequestHeadersW(HINTERNET request, const Char* headers, Cardinal length, Cardinal modifiers)
{
    auto r = Find<TRequest>(request, TKind::Request);
    if (!r) return false;
    if (headers == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    String text = length == 0xFFFFFFFFu ? String(headers) : String(headers, length);
    std::string all = StringToUTF8(text);
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? all.size() : end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        if ((modifiers & HTTP_ADDREQ_FLAG_REPLACE) != 0) {
            std::erase_if(r->Headers, [&](const std::string& h) {
                return h.size() > name.size() && h[name.size()] == ':' && SameText(UTF8ToString(h.substr(0, name.size())),
                                                                                    UTF8ToString(name));
            });
        }
        r->Headers.push_back(line);
    }
    SetLastError(0);
    return true;
}

bool HttpSendRequestW(HINTERNET request, const Char* headers, Cardinal headersLength, const void* optional,
                      Cardinal optionalLength)
{
    auto r = Find<TRequest>(request, TKind::Request);
    if (!r) return false;
    if (headers != nullptr && !HttpAddRequestHeadersW(request, headers, headersLength, HTTP_ADDREQ_FLAG_ADD))
        return false;
    r->Body.assign(static_cast<const char*>(optional), optional != nullptr ? optionalLength : 0);
    r->Started = true;
    return PerformRequest(*r);
}

bool HttpSendRequestExW(HINTERNET request, const INTERNET_BUFFERSW* buffersIn, INTERNET_BUFFERSW* /*buffersOut*/,
                        Cardinal /*flags*/, NativeUInt /*context*/)
{
    auto r = Find<TRequest>(request, TKind::Request);
    if (!r) return false;
    if (r->Started) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    r->Body.clear();
    if (buffersIn != nullptr) {
        if (buffersIn->lpcszHeader != nullptr &&
            !HttpAddRequestHeadersW(request, buffersIn->lpcszHeader, buffersIn->dwHeadersLength, HTTP_ADDREQ_FLAG_ADD))
            return false;
        r->Body.reserve(buffersIn->dwBufferTotal);
    }
    r->Started = true;
    SetLastError(0);
    return true;
}

bool InternetWriteFile(HINTERNET file, const void* buffer, Cardinal size, Cardinal* written)
{
    if (written != nullptr) *written = 0;
    {
        std::lock_guard<THoldOffMutex> lock(gObserverLock);
        if (gObserver) gObserver(file, size);
    }
    std::shared_ptr<THandle> h;
    {
        THandleTable& t = Table();
        std::lock_guard<THoldOffMutex> lock(t.Lock);
        auto it = t.Handles.find(file);
        if (it != t.Handles.end()) h = it->second;
    }
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (buffer == nullptr && size != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (h->Kind == TKind::Request) {
        auto* r = static_cast<TRequest*>(h.get());
        if (!r->Started || r->Done) {
            SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            return false;
        }
        r->Body.append(static_cast<const char*>(buffer), size);
    } else if (h->Kind == TKind::FtpFile) {
        auto* f = static_cast<TFtpFile*>(h.get());
        std::unique_lock<THoldOffMutex> lock(f->Lock);
        if (f->Finished) {
            SetLastError(f->Result == CURLE_OK ? ERROR_INTERNET_INCORRECT_HANDLE_STATE : MapCurlError(f->Result));
            return false;
        }
        f->Pending.append(static_cast<const char*>(buffer), size);
        f->Changed.notify_all();
        // Back-pressure: the piece is written once the transfer took it.
        f->Changed.wait(lock, [&] { return f->Pending.empty() || f->Finished; });
        if (!f->Pending.empty()) {
            SetLastError(MapCurlError(f->Result != CURLE_OK ? f->Result : CURLE_SEND_ERROR));
            return false;
        }
    } else {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return false;
    }
    if (written != nullptr) *written = size;
    SetLastError(0);
    return true;
}

bool HttpEndRequestW(HINTERNET request, INTERNET_BUFFERSW* /*buffersOut*/, Cardinal /*flags*/, NativeUInt /*context*/)
{
    auto r = Find<TRequest>(request, TKind::Request);
    if (!r) return false;
    if (!r->Started || r->Done) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    return PerformRequest(*r);
}

bool HttpQueryInfoW(HINTERNET request, Cardinal infoLevel, void* buffer, Cardinal* bufferLength, Cardinal* /*index*/)
{
    auto r = Find<TRequest>(request, TKind::Request);
    if (!r) return false;
    if (bufferLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!r->Done || r->Status == 0) {
        // A request that failed on the way answers with that failure.
        SetLastError(r->Failure != 0 ? r->Failure : ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    std::string value;
    bool found = true;
    switch (infoLevel & 0xFFFF) {
    case HTTP_QUERY_STATUS_CODE: value = std::to_string(r->Status); break;
    case HTTP_QUERY_STATUS_TEXT: value = r->Reason; break;
    case HTTP_QUERY_CONTENT_LENGTH:
        value = HeaderValue(*r, "Content-Length");
        found = !value.empty();
        break;
    case HTTP_QUERY_REFRESH:
        value = HeaderValue(*r, "Refresh");
        found = !value.empty();
        break;
    case HTTP_QUERY_RAW_HEADERS_CRLF:
        for (const std::string& line : r->ReplyHeaders) value += line + "\r\n";
        value += "\r\n";
        break;
    default: found = false;
    }
    if (!found) {
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return false;
    }
    String text = UTF8ToString(value);
    Cardinal bytes = static_cast<Cardinal>(text.size() * sizeof(Char));
    if (buffer == nullptr || *bufferLength < bytes + sizeof(Char)) {
        *bufferLength = bytes + sizeof(Char);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, text.c_str(), bytes + sizeof(Char));
    *bufferLength = bytes;
    SetLastError(0);
    return true;
}

bool InternetCloseHandle(HINTERNET handle)
{
    std::shared_ptr<THandle> h;
    {
        THandleTable& t = Table();
        std::lock_guard<THoldOffMutex> lock(t.Lock);
        auto it = t.Handles.find(handle);
        if (it == t.Handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        h = std::move(it->second);
        t.Handles.erase(it);
    }
    if (h->Kind == TKind::FtpFile) {
        auto* f = static_cast<TFtpFile*>(h.get());
        {
            std::lock_guard<THoldOffMutex> lock(f->Lock);
            f->Eof = true;
            f->Changed.notify_all();
        }
        if (f->Worker.joinable()) f->Worker.join();
        return FtpFinish(*static_cast<TConnect*>(f->Parent.get()), f->Result);
    }
    SetLastError(0);
    return true;
}

bool InternetQueryOptionW(HINTERNET handle, Cardinal option, void* buffer, Cardinal* bufferLength)
{
    if (bufferLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Cardinal value = 0;
    if (option == INTERNET_OPTION_SECURITY_FLAGS) {
        auto r = Find<TRequest>(handle, TKind::Request);
        if (!r) return false;
        value = r->SecurityFlags;
    } else if (option == INTERNET_OPTION_CONNECT_TIMEOUT || option == INTERNET_OPTION_RECEIVE_TIMEOUT) {
        auto net = Find<TInternet>(handle, TKind::Internet);
        if (!net) return false;
        value = option == INTERNET_OPTION_CONNECT_TIMEOUT ? net->ConnectTimeout : net->ReceiveTimeout;
    } else {
        SetLastError(ERROR_INTERNET_INVALID_OPTION);
        return false;
    }
    if (buffer == nullptr || *bufferLength < sizeof(Cardinal)) {
        *bufferLength = sizeof(Cardinal);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, &value, sizeof value);
    *bufferLength = sizeof value;
    SetLastError(0);
    return true;
}

bool InternetSetOptionW(HINTERNET handle, Cardinal option, const void* buffer, Cardinal bufferLength)
{
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto dword = [&](Cardinal& target) {
        if (bufferLength < sizeof(Cardinal)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        std::memcpy(&target, buffer, sizeof target);
        SetLastError(0);
        return true;
    };
    // Proxy credentials are set on the request or the Internet handle; they
    // belong to the family's Internet handle.
    auto owner = [&]() -> std::shared_ptr<TInternet> {
        THandleTable& t = Table();
        std::lock_guard<THoldOffMutex> lock(t.Lock);
        auto it = t.Handles.find(handle);
        if (it == t.Handles.end()) return nullptr;
        std::shared_ptr<THandle> h = it->second;
        while (h && h->Kind != TKind::Internet) h = h->Parent;
        return std::static_pointer_cast<TInternet>(h);
    };
    switch (option) {
    case INTERNET_OPTION_SECURITY_FLAGS: {
        auto r = Find<TRequest>(handle, TKind::Request);
        return r && dword(r->SecurityFlags);
    }
    case INTERNET_OPTION_CONNECT_TIMEOUT:
    case INTERNET_OPTION_RECEIVE_TIMEOUT: {
        auto net = Find<TInternet>(handle, TKind::Internet);
        return net && dword(option == INTERNET_OPTION_CONNECT_TIMEOUT ? net->ConnectTimeout : net->ReceiveTimeout);
    }
    case INTERNET_OPTION_PROXY_USERNAME:
    case INTERNET_OPTION_PROXY_PASSWORD: {
        auto net = owner();
        if (!net) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        // A terminated text; the length counts characters with the end.
        const Char* text = static_cast<const Char*>(buffer);
        std::size_t n = 0;
        while (n < bufferLength && text[n] != 0) ++n;
        (option == INTERNET_OPTION_PROXY_USERNAME ? net->ProxyUser : net->ProxyPassword) =
            StringToUTF8(String(text, n));
        SetLastError(0);
        return true;
    }
    default:
        SetLastError(ERROR_INTERNET_INVALID_OPTION);
        return false;
    }
}

HINTERNET FtpOpenFileW(HINTERNET connect, const Char* fileName, Cardinal access, Cardinal /*flags*/,
                       NativeUInt /*context*/)
{
    auto conn = Find<TConnect>(connect, TKind::Connect);
    if (!conn) return nullptr;
    if (conn->Service != INTERNET_SERVICE_FTP || fileName == nullptr || *fileName == 0) {
        SetLastError(conn->Service != INTERNET_SERVICE_FTP ? ERROR_INTERNET_INCORRECT_HANDLE_TYPE
                                                           : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only storing is needed by this program.
    if ((access & GENERIC_WRITE) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto f = std::make_shared<TFtpFile>();
    f->Parent = conn;
    CURL* c = conn->Curl;
    ResetFtp(*conn);
    curl_easy_setopt(c, CURLOPT_URL, FtpUrl(*conn, Narrow(fileName)).c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, FeedFtp);
    curl_easy_setopt(c, CURLOPT_READDATA, f.get());
    TFtpFile* raw = f.get();
    TIdleWatch* idle = &conn->Idle;
    f->Worker = std::thread([raw, c, idle] {
        CURLcode rc = PerformWatched(c, *idle);
        std::lock_guard<THoldOffMutex> lock(raw->Lock);
        raw->Result = rc;
        raw->Finished = true;
        raw->Changed.notify_all();
    });
    // The server answers STOR before it asks for data: a refusal fails the
    // open, as with the system's library.
    bool flowing;
    {
        std::unique_lock<THoldOffMutex> lock(f->Lock);
        f->Changed.wait(lock, [&] { return f->Flowing || f->Finished; });
        flowing = f->Flowing;
    }
    if (!flowing) {
        f->Worker.join();
        FtpFinish(*conn, f->Result == CURLE_OK ? CURLE_UPLOAD_FAILED : f->Result);
        return nullptr;
    }
    {
        std::lock_guard<THoldOffMutex> lock(conn->ReplyLock);
        tLastResponse = conn->Reply;
    }
    SetLastError(0);
    return Register(f);
}

bool FtpCreateDirectoryW(HINTERNET connect, const Char* directory)
{
    auto conn = Find<TConnect>(connect, TKind::Connect);
    if (!conn) return false;
    if (conn->Service != INTERNET_SERVICE_FTP || directory == nullptr || *directory == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string command = "MKD " + Narrow(directory);
    curl_slist* quote = curl_slist_append(nullptr, command.c_str());
    ResetFtp(*conn);
    curl_easy_setopt(conn->Curl, CURLOPT_QUOTE, quote);
    CURLcode rc = PerformWatched(conn->Curl, conn->Idle);
    curl_easy_setopt(conn->Curl, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(quote);
    return FtpFinish(*conn, rc);
}

bool InternetGetLastResponseInfoW(Cardinal* error, Char* buffer, Cardinal* bufferLength)
{
    if (bufferLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (error != nullptr) *error = 0;
    String text = UTF8ToString(tLastResponse);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
    if (buffer == nullptr || *bufferLength < text.size() + 1) {
        *bufferLength = static_cast<Cardinal>(text.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Char));
    *bufferLength = static_cast<Cardinal>(text.size());
    SetLastError(0);
    return true;
}

HINTERNET InternetOpenUrlW(HINTERNET internet, const Char* url, const Char* headers, Cardinal headersLength,
                           Cardinal flags, NativeUInt /*context*/)
{
    auto net = Find<TInternet>(internet, TKind::Internet);
    if (!net) return nullptr;
    // A GET of an http or https URL through a request of its own.
    String u = url != nullptr ? Trim(url) : String();
    bool secure = StartsText(u"https://", u);
    if (!secure && !StartsText(u"http://", u)) {
        SetLastError(ERROR_INTERNET_INVALID_URL);
        return nullptr;
    }
    String rest = u.substr(secure ? 8 : 7);
    std::size_t slash = rest.find(u'/');
    String authority = rest.substr(0, slash);
    String object = slash == String::npos ? String(u"/") : rest.substr(slash);
    Word port = 0;
    std::size_t colon = authority.rfind(u':');
    if (colon != String::npos && authority.find(u']') == String::npos) {
        port = static_cast<Word>(StrToIntDef(authority.substr(colon + 1), 0));
        authority.resize(colon);
    }
    HINTERNET conn = InternetConnectW(internet, authority.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (conn == nullptr) return nullptr;
    HINTERNET request = HttpOpenRequestW(conn, u"GET", object.c_str(), nullptr, nullptr, nullptr,
                                         flags | (secure ? INTERNET_FLAG_SECURE : 0), 0);
    // The request keeps its connection alive through its parent link.
    InternetCloseHandle(conn);
    if (request == nullptr) return nullptr;
    if (!HttpSendRequestW(request, headers, headersLength, nullptr, 0)) {
        Cardinal code = GetLastError();
        InternetCloseHandle(request);
        SetLastError(code);
        return nullptr;
    }
    return request;
}

bool InternetReadFile(HINTERNET file, void* buffer, Cardinal size, Cardinal* read)
{
    if (read != nullptr) *read = 0;
    auto r = Find<TRequest>(file, TKind::Request);
    if (!r) return false;
    if (!r->Done || (buffer == nullptr && size != 0)) {
        SetLastError(r->Done ? ERROR_INVALID_PARAMETER : ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    std::size_t n = std::min<std::size_t>(size, r->Reply.size() - r->ReadPos);
    if (n != 0) std::memcpy(buffer, r->Reply.data() + r->ReadPos, n);
    r->ReadPos += n;
    if (read != nullptr) *read = static_cast<Cardinal>(n);
    SetLastError(0);
    return true;
}

bool InternetQueryDataAvailable(HINTERNET file, Cardinal* bytesAvailable, Cardinal /*flags*/, NativeUInt /*context*/)
{
    if (bytesAvailable != nullptr) *bytesAvailable = 0;
    auto r = Find<TRequest>(file, TKind::Request);
    if (!r) return false;
    if (!r->Done) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    if (bytesAvailable != nullptr) *bytesAvailable = static_cast<Cardinal>(r->Reply.size() - r->ReadPos);
    SetLastError(0);
    return true;
}

bool InternetGetConnectedState(Cardinal* flags, Cardinal /*reserved*/)
{
    if (flags != nullptr) *flags = INTERNET_CONNECTION_LAN;
    return true;
}

String WinInetMessageText(Cardinal code)
{
    switch (code) {
    case ERROR_INTERNET_TIMEOUT: return u"The operation timed out";
    case ERROR_INTERNET_EXTENDED_ERROR: return u"An extended error was returned from the server";
    case ERROR_INTERNET_INTERNAL_ERROR: return u"An internal error occurred";
    case ERROR_INTERNET_INVALID_URL: return u"The URL is invalid";
    case ERROR_INTERNET_NAME_NOT_RESOLVED: return u"The server name or address could not be resolved";
    case ERROR_INTERNET_INVALID_OPTION: return u"The option value is invalid";
    case ERROR_INTERNET_OPERATION_CANCELLED: return u"The operation was cancelled";
    case ERROR_INTERNET_INCORRECT_HANDLE_TYPE: return u"The type of handle supplied is incorrect for this operation";
    case ERROR_INTERNET_INCORRECT_HANDLE_STATE:
        return u"The requested operation cannot be carried out because the handle supplied is not in the correct state";
    case ERROR_INTERNET_CANNOT_CONNECT: return u"A connection with the server could not be established";
    case ERROR_INTERNET_CONNECTION_ABORTED: return u"The connection with the server was terminated abnormally";
    case ERROR_INTERNET_CONNECTION_RESET: return u"The connection with the server was reset";
    case ERROR_HTTP_HEADER_NOT_FOUND: return u"The requested header could not be located";
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR: return u"A security error occurred";
    default: return {};
    }
}

void SetInternetWriteObserver(TInternetWriteObserver observer)
{
    std::lock_guard<THoldOffMutex> lock(gObserverLock);
    gObserver = std::move(observer);
}

void SetInternetCancelSource(TInternetCancelSource source) { gCancelSource = source; }
