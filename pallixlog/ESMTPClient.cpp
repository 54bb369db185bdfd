// The SMTP client: the logged client socket and the command dialogue.
#include "pallixlog/ESMTPClient.h"

#include "pallixlog/EEncoding.h"
#include "pallixlog/ESender.h"
#include "pallixlog/ETexts.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <poll.h>

namespace {

const Char* const kCrLf = u"\r\n";

// Replies and commands are bytes; the log shows each byte as one character.
String SmtpWiden(std::string_view bytes)
{
    String s;
    s.reserve(bytes.size());
    for (char c : bytes) s.push_back(static_cast<Char>(static_cast<unsigned char>(c)));
    return s;
}

AnsiString SmtpNarrow(StringView text)
{
    AnsiString s;
    s.reserve(text.size());
    for (Char c : text) s.push_back(static_cast<char>(c < 0x100 ? c : u'?'));
    return s;
}

bool IsValidHostName(StringView name)
{
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](Char c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' ||
               c == u'.';
    });
}

bool AllDigits(StringView s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](Char c) { return c >= u'0' && c <= u'9'; });
}

} // namespace

// --- reply readers ---------------------------------------------------------------------

bool SMTPReplyCode(const AnsiString& reply, Cardinal& code)
{
    std::size_t digits = 0;
    while (digits < reply.size() && reply[digits] >= '0' && reply[digits] <= '9') ++digits;
    if (digits == 0) return false;
    code = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(digits, 9); ++i)
        code = code * 10 + static_cast<Cardinal>(reply[i] - '0');
    return true;
}

std::vector<String> ParseEhloFeatures(const AnsiString& reply)
{
    std::vector<String> features;
    const String text = SmtpWiden(reply);
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find(u'\n', start);
        if (end == String::npos) end = text.size();
        const String line = Trim(StringView(text).substr(start, end - start));
        start = end + 1;
        // The first line is the server's greeting, not a feature.
        if (first) {
            first = false;
            continue;
        }
        const std::size_t separator = line.find_first_of(u" -");
        if (separator == String::npos || !AllDigits(StringView(line).substr(0, separator))) continue;
        features.push_back(Trim(StringView(line).substr(separator + 1)));
    }
    return features;
}

bool FeaturesSupport(const std::vector<String>& features, const String& feature)
{
    const std::size_t blank = feature.find(u' ');
    const String keyword = blank == String::npos ? feature : feature.substr(0, blank);
    const String parameter = blank == String::npos ? String() : Trim(StringView(feature).substr(blank + 1));
    for (const String& stored : features) {
        String line = stored;
        std::size_t digits = 0;
        while (digits < line.size() && line[digits] >= u'0' && line[digits] <= u'9') ++digits;
        // Only a reply code (digits and a separator) goes: a feature that
        // merely begins with a digit (8BITMIME) keeps its name.
        if (digits > 0 && digits < line.size() && (line[digits] == u' ' || line[digits] == u'-'))
            line.erase(0, digits + 1);
        line = Trim(StringView(line).substr(0, line.find_first_of(u"\r\n")));
        const bool matches = SameText(line, keyword) || StartsText(keyword + u" ", line) ||
                             StartsText(keyword + u"=", line);
        if (!matches) continue;
        if (parameter.empty()) return true;
        const std::size_t equals = line.find(u'=');
        if (equals != String::npos) line[equals] = u' ';
        line += u' ';
        // Parameters compare with their letter case.
        return line.find(u" " + parameter + u" ") != String::npos;
    }
    return false;
}

std::size_t SMTPReplyLength(std::string_view received)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = received.find('\n', start);
        if (end == std::string_view::npos) return 0;
        const std::string_view line = received.substr(start, end - start);
        const bool continued =
            line.size() >= 4 && digit(line[0]) && digit(line[1]) && digit(line[2]) && line[3] == '-';
        if (!continued) return end + 1;
        start = end + 1;
    }
}

// --- TPallixClientSocket ------------------------------------------------------------

TPallixClientSocket::TPallixClientSocket(const String& address, Cardinal recvTimeout, Cardinal sendTimeout,
                                         Cardinal connectTimeout, Cardinal protocol, Cardinal type, Cardinal family,
                                         Cardinal port)
    : TCustomSSLSocket(address, recvTimeout, sendTimeout, connectTimeout, protocol, type, family, port)
{
    DisableSSL();
    FLog.clear();
    FErrorLog.clear();
    FQuietErrors = false;
}

void TPallixClientSocket::AddLog(const String& text)
{
    FLog += text;
    FErrorLog.clear();
}

void TPallixClientSocket::DropConnection()
{
    FPending.clear();
    if (IsOpen()) TCustomSSLSocket::Close();
}

bool TPallixClientSocket::WaitForData(Cardinal timeout)
{
    pollfd p{static_cast<int>(GetHandle()), POLLIN, 0};
    // A send deadline of the thread cuts the wait to what is left of it,
    // and a cut of the deadline ends it (the caller then sees the deadline
    // passed).
    if (SendDeadlinePassed()) return false;
    return PollWithinSendDeadline(&p, 1, timeout) > 0;
}

void TPallixClientSocket::RaiseError(StringView format, TVarRecList args)
{
    const Cardinal code = FLastCode;
    FLastCode = 0;
    String local, remote;
    Cardinal localPort = 0, remotePort = 0;
    if (!GetLocalAddress(local, localPort)) {
        local = u"???";
        localPort = 0;
    }
    if (!GetRemoteAddress(remote, remotePort)) {
        remote = u"???";
        remotePort = 0;
    }
    const String message = Format(format, args);
    const String shortText = Trim(message + kCrLf + FErrorLog);
    const String connection =
        Format(u"%s:%d (%s:%d -> %s:%d)", {FHost, FPort, local, localPort, remote, remotePort});
    const String fullText =
        Format(TranslateText(u"%s\r\nError log:\r\n%s\r\nError code: %d; message: %s\r\nConnection: %s\r\nSocket log:\r\n%s"),
               {message, FErrorLog, code, WinSockErrorMessage(code), connection, FLog});
    if (FOnError) FOnError(this, code, fullText);
    if (FQuietErrors) throw EAbort(shortText);
    throw EPallixSocketErrorLogged(code, fullText, shortText);
}

bool TPallixClientSocket::Open()
{
    AddLog(Format(TranslateText(u"Connecting to %s:%d -> %s"), {FHost, FPort, AddressToText(FSockAddr, FSockAddrLen)}) +
           kCrLf);
    // Opening an open client reports "already connected".
    SetLastError(WSAEISCONN);
    const Char* step = nullptr;
    if (IsOpen())
        step = u"socket";
    else if (!TCustomSSLSocket::Open())
        step = u"socket";
    else if (!SetSocketMode())
        step = u"ioctlsocket";
    else if (!Connect())
        step = u"connect";
    if (step != nullptr) {
        Cardinal code = WSAGetLastError();
        if (code == 0) code = GetLastError();
        // A socket this call created does not outlive its failure: the
        // client stays closed and can be opened again.
        if (code != WSAEISCONN) DropConnection();
        FLastCode = code;
        RaiseError(TranslateText(u"Error into \"%s\""), {step});
    }
    String local, remote;
    Cardinal localPort = 0, remotePort = 0;
    GetLocalAddress(local, localPort);
    GetRemoteAddress(remote, remotePort);
    AddLog(Format(TranslateText(u"Connected to %s:%d (%s:%d -> %s:%d)"),
                  {FHost, FPort, local, localPort, remote, remotePort}) +
           kCrLf);
    return true;
}

void TPallixClientSocket::Close()
{
    if (!IsOpen()) {
        FLastCode = WSAENOTSOCK;
        RaiseError(TranslateText(u"Error into \"%s\""), {u"closesocket"});
    }
    TCustomSSLSocket::Close();
    FLog.clear();
    FErrorLog.clear();
    FPending.clear();
}

Integer TPallixClientSocket::SendText(const AnsiString& text)
{
    if (!IsOpen()) return 0;
    const Integer total = static_cast<Integer>(text.size());
    Integer pos = 0;
    while (pos < total) {
        const Integer piece = std::min<Integer>(1024, total - pos);
        Integer n = Send(text.data() + pos, piece);
        if (n == SOCKET_ERROR) {
            const Cardinal code = WSAGetLastError();
            // Nothing of the piece went out: it is sent again. (Counting it
            // as -1 would send one byte twice.)
            if (code == WSAEWOULDBLOCK) continue;
            DropConnection();
            FLastCode = code;
            RaiseError(TranslateText(u"Error into \"%s\""), {u"send"});
        }
        // TLS wanted but not established: nothing can be sent at all.
        if (n == 0) break;
        pos += n;
        if (FOnSent) FOnSent(this, pos + 1, total);
    }
    return pos;
}

AnsiString TPallixClientSocket::ReceiveText()
{
    for (;;) {
        const Integer waiting = BytesWaiting();
        if (waiting <= 0) break;
        AnsiString chunk(static_cast<std::size_t>(waiting), '\0');
        Integer n = Recv(chunk.data(), waiting);
        if (n == SOCKET_ERROR) {
            const Cardinal code = WSAGetLastError();
            if (code != WSAEWOULDBLOCK) {
                DropConnection();
                FLastCode = code;
                RaiseError(TranslateText(u"Error into \"%s\""), {u"recv"});
            }
            n = 0;
        }
        // Waiting bytes that gave nothing (a TLS record without data): the
        // rest is for a later call, not for spinning here.
        if (n <= 0) break;
        chunk.resize(static_cast<std::size_t>(n));
        FPending += chunk;
        FLog += SmtpWiden(chunk);
    }
    // A reply ends at its last line, not at a pause: a reply split across
    // segments stays whole, and one that has ended is not waited on.
    const std::size_t length = SMTPReplyLength(FPending);
    if (length == 0) return AnsiString();
    AnsiString reply = FPending.substr(0, length);
    FPending.erase(0, length);
    return reply;
}

AnsiString TPallixClientSocket::GetFullText()
{
    const Cardinal start = GetTickCount();
    for (;;) {
        AnsiString reply = ReceiveText();
        if (!reply.empty()) return reply;
        const Cardinal spent = GetTickCount() - start;
        if (spent >= FRecvTimeout || !IsOpen() || SendDeadlinePassed()) break;
        // Readable with nothing to read: the peer has closed.
        if (WaitForData(FRecvTimeout - spent) && BytesWaiting() <= 0) break;
    }
    // The time-out, or the peer gone: what came of a reply is all of it.
    AnsiString partial;
    partial.swap(FPending);
    return partial;
}

AnsiString TPallixClientSocket::ReceiveFullText()
{
    AnsiString text = GetFullText();
    if (text.empty() && SendDeadlineCut()) {
        // Not a time-out: the send was stopped while the server was silent.
        FLastCode = WSAEINTR;
        RaiseError(TranslateText(u"The wait for the server's reply was cancelled"), {});
    }
    if (text.empty()) RaiseError(TranslateText(u"Socket timeout"), {});
    return text;
}

// --- TPallixClientSMTP ------------------------------------------------------------------

TPallixClientSMTP::TPallixClientSMTP(const String& address, Cardinal recvTimeout, Cardinal sendTimeout,
                                     Cardinal connectTimeout, Cardinal protocol, Cardinal type, Cardinal family,
                                     Cardinal port)
    : TPallixClientSocket(address, recvTimeout, sendTimeout, connectTimeout, protocol, type, family, port)
{
}

TPallixClientSMTP::~TPallixClientSMTP()
{
    if (IsOpen()) {
        // Often an error is on its way out as the client goes: its handler
        // must keep that error, not learn of the failures of the QUIT.
        FOnError = nullptr;
        try {
            TPallixClientSMTP::Close();
        } catch (...) {
            // A destructor reports nothing; the socket is closed below.
        }
    }
}

void TPallixClientSMTP::DoSSLEvent(const String& operation, const String& message, SECURITY_STATUS status,
                                   Cardinal lastError)
{
    if (operation.empty()) {
        FLog += u"SSL: " + message + kCrLf;
    } else {
        const String line = u"SSL error: (" + operation + u") " + message + u"; GetLastError=" + UIntToStr(lastError) +
                            u" (" + SecurityErrorMessage(lastError) + u"); SecurityStatus=0x" +
                            IntToHex(static_cast<Cardinal>(status), 8) + kCrLf;
        FLog += line;
        FErrorLog += line;
    }
    TPallixClientSocket::DoSSLEvent(operation, message, status, lastError);
}

bool TPallixClientSMTP::Open()
{
    TPallixClientSocket::Open();
    FOpened = true;
    FWasConnected = true;
    if (!GetText({220})) RaiseError(TranslateText(u"Can't open the socket"), {});
    return true;
}

void TPallixClientSMTP::Close()
{
    assert(FWasConnected && "closing a client that was never connected");
    if (FOpened) {
        FOpened = false;
        const Cardinal saved = FRecvTimeout;
        FRecvTimeout = 100;
        try {
            SendCommand("QUIT", {0});
        } catch (...) {
            // Leaving politely is a courtesy; the connection ends anyway.
        }
        FRecvTimeout = saved;
    }
    TPallixClientSocket::Close();
}

bool TPallixClientSMTP::GetText(const std::vector<Integer>& codes)
{
    FLastCode = 0;
    FLastReply = ReceiveFullText();
    Cardinal code = 0;
    bool accepted = false;
    if (SMTPReplyCode(FLastReply, code)) {
        FLastCode = code;
        accepted = std::any_of(codes.begin(), codes.end(),
                               [code](Integer c) { return c == 0 || static_cast<Cardinal>(c) == code; });
    }
    if (!accepted) {
        FErrorLog += SmtpWiden(FLastReply);
        if (FLastReply.size() < 2 || FLastReply.compare(FLastReply.size() - 2, 2, "\r\n") != 0) FErrorLog += kCrLf;
    }
    return accepted;
}

bool TPallixClientSMTP::SendSecretCommand(const AnsiString& command, const String& masked,
                                          const std::vector<Integer>& codes)
{
    if (command.empty()) return true;
    AnsiString text = command;
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
    bool ok = SendText(text) == static_cast<Integer>(text.size());
    if (ok) {
        AddLog((masked.empty() ? SmtpWiden(text) : masked + kCrLf));
        ok = GetText(codes);
    }
    if (!ok) {
        String shown = masked.empty() ? SmtpWiden(command) : masked;
        while (!shown.empty() && (shown.back() == u'\n' || shown.back() == u'\r')) shown.pop_back();
        RaiseError(TranslateText(u"Can't execute command \"%s\""), {shown});
    }
    return true;
}

bool TPallixClientSMTP::SendCommand(const AnsiString& command, const std::vector<Integer>& codes)
{
    return SendSecretCommand(command, String(), codes);
}

AnsiString TPallixClientSMTP::SendCommandText(const AnsiString& command, const std::vector<Integer>& codes)
{
    SendCommand(command, codes);
    return FLastReply;
}

String TPallixClientSMTP::DefaultGreetingName()
{
    String name = GetLocalHostName();
    if (IsValidHostName(name)) return name;
    name = GetComputerName();
    if (name.size() > 15) name.resize(15);
    if (IsValidHostName(name)) return name;
    String address;
    Cardinal port = 0;
    if (GetLocalAddress(address, port) && IsValidHostName(address)) return u"[" + address + u"]";
    return u"localhost";
}

bool TPallixClientSMTP::Ehlo(const String& name, bool extended)
{
    FFeatures.clear();
    String greeting = Trim(name);
    if (greeting.empty()) greeting = DefaultGreetingName();
    const AnsiString reply = SendCommandText(SmtpNarrow((extended ? u"EHLO " : u"HELO ") + greeting), {250});
    if (extended) FFeatures = ParseEhloFeatures(reply);
    return true;
}

bool TPallixClientSMTP::SupportsFeature(const String& feature) const { return FeaturesSupport(FFeatures, feature); }

bool TPallixClientSMTP::AuthLogin(const String& user, const String& password)
{
    SendCommand("AUTH LOGIN", {334, 500, 502});
    if (FLastCode != 334) return false;
    SendSecretCommand(SmtpNarrow(Base64EncodeString(StringToUTF8(user))), String(), {334});
    SendSecretCommand(SmtpNarrow(Base64EncodeString(StringToUTF8(password))), u"********", {235});
    return true;
}

bool TPallixClientSMTP::AuthPlain(const String& user, const String& password)
{
    const UTF8String name = StringToUTF8(user);
    const UTF8String credentials = name + '\0' + name + '\0' + StringToUTF8(password);
    SendSecretCommand("AUTH PLAIN " + SmtpNarrow(Base64EncodeString(credentials)), u"AUTH PLAIN ********",
                      {235, 500, 502});
    return FLastCode == 235;
}

bool TPallixClientSMTP::Login(const String& user, const String& password)
{
    if (user.empty()) return true;
    if (SupportsFeature(u"AUTH LOGIN")) return AuthLogin(user, password);
    if (!SupportsFeature(u"AUTH PLAIN")) return AuthLogin(user, password) || AuthPlain(user, password);
    return AuthPlain(user, password);
}

bool TPallixClientSMTP::Hello(const String& name, const String& user, const String& password)
{
    return Ehlo(name, !user.empty()) && Login(user, password) && SendCommand("RSET", {250});
}

// --- TLS forms --------------------------------------------------------------------------------

TPallixClientSMTPSSL::TPallixClientSMTPSSL(const String& address, Cardinal recvTimeout, Cardinal sendTimeout,
                                           Cardinal connectTimeout, Cardinal protocol, Cardinal type,
                                           Cardinal family, Cardinal port)
    : TPallixClientSMTP(address, recvTimeout, sendTimeout, connectTimeout, protocol, type, family, port)
{
    EnableSSL(false);
}

bool TPallixClientSMTPTLS::Ehlo(const String& name, bool extended)
{
    bool ok = TPallixClientSMTP::Ehlo(name, extended);
    // The secured server's features replace the plain ones.
    if (ok && StartTLS()) ok = TPallixClientSMTP::Ehlo(name, extended);
    return ok;
}

bool TPallixClientSMTPTLS::StartTLS()
{
    if (!SupportsFeature(u"STARTTLS")) return false;
    const AnsiString command = "STARTTLS\r\n";
    if (SendText(command) != static_cast<Integer>(command.size())) return false;
    AddLog(SmtpWiden(command));
    if (!GetText({220})) return false;
    // Whatever came after the go-ahead was sent in clear by someone: it
    // must not pass for a reply of the secured server.
    FPending.clear();
    // A failed handshake shows when the next command cannot be sent, with
    // the TLS errors in its error log.
    EnableSSL(false);
    return true;
}
