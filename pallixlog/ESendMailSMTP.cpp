// The SMTP senders and their MIME message (see ESendMailSMTP.h).
#include "pallixlog/ESendMailSMTP.h"

#include "pallixlog/EClasses.h"
#include "pallixlog/EEncoding.h"
#include "pallixlog/EReportText.h"
#include "pallixlog/ESysDLLs.h"
#include "pallixlog/ETexts.h"
#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#include "rtl/Paths.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <cassert>
#include <cstdlib>

namespace {

const char* const kCrLfA = "\r\n";
// The Message-ID's domain: a placeholder that no real host owns.
const char* const kMessageIdDomain = "pallixlog.invalid";
const Char* const kNoRecipients = u"No recipients";
const Char* const kLoginRefused = u"The relay refused the greeting or the login";
const Char* const kSendRefused = u"The relay refused the message";

AnsiString SmtpAscii(const String& text) { return StringToUTF8(text); }

// A failed delivery's reason as an event tells it: one line naming the
// endpoint. The socket's own text runs over many lines and may end in the
// whole session (every command, the report's attachment with the user's
// data); that goes to the sender's log only, where a report goes.
String SMTPFailureLine(const String& text, const String& host, Cardinal port)
{
    String line;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find_first_of(u"\r\n", at);
        if (end == String::npos) end = text.size();
        const String part = Trim(text.substr(at, end - at));
        if (!part.empty()) line += (line.empty() ? String() : String(u"; ")) + part;
        at = end + 1;
    }
    return line + (line.empty() ? String() : String(u" ")) + u"(" + host + u":" + IntToStr(static_cast<Integer>(port)) +
           u")";
}

} // namespace

String EnvelopeAddress(const String& from)
{
    const std::size_t open = from.rfind(u'<');
    if (open == String::npos) return from;
    const std::size_t close = from.find(u'>', open + 1);
    return from.substr(open + 1, close == String::npos ? String::npos : close - open - 1);
}

AnsiString MakeMIMEBoundary()
{
    AnsiString boundary = "=_x";
    for (int i = 0; i < 25; ++i) boundary += static_cast<char>('a' + std::rand() % 26);
    return boundary;
}

String MIMETypeOfAttachment(const String& fileName)
{
    return SameText(ExtractFileExt(fileName), u".png") ? u"image/png" : u"application/octet-stream";
}

// --- getters ------------------------------------------------------------------------------------

bool TPXMailSMTPBaseSender::GetUseRealEMail()
{
    return IsServerMode() ? GetOptions()->GetSendSMTPServerUseRealEMail()
                          : GetOptions()->GetSendSMTPClientUseRealEMail();
}

bool TPXMailSMTPBaseSender::GetIgnoreSSLErrors() { return GetOptions()->GetSendSMTPClientIgnoreSSLErrors(); }

String TPXMailSMTPBaseSender::GetAddresses()
{
    return IsServerMode() ? GetOptions()->GetSendSMTPServerTarget() : GetOptions()->GetSendSMTPClientTarget();
}

String TPXMailSMTPBaseSender::GetFrom()
{
    return IsServerMode() ? GetOptions()->GetSendSMTPServerFrom() : GetOptions()->GetSendSMTPClientFrom();
}

String TPXMailSMTPBaseSender::GetSubject()
{
    return IsServerMode() ? GetOptions()->GetSendSMTPServerSubject() : GetOptions()->GetSendSMTPClientSubject();
}

bool TPXMailSMTPBaseSender::GetAppendLog()
{
    return IsServerMode() ? GetOptions()->GetSendSMTPServerAppendLogs()
                          : GetOptions()->GetSendSMTPClientAppendLogs();
}

Cardinal TPXMailSMTPBaseSender::GetPort()
{
    return static_cast<Cardinal>(IsServerMode() ? GetOptions()->GetSendSMTPServerPort()
                                                : GetOptions()->GetSendSMTPClientPort());
}

bool TPXMailSMTPBaseSender::GetSSL()
{
    return IsServerMode() ? GetOptions()->GetSendSMTPServerSSL() : GetOptions()->GetSendSMTPClientSSL();
}

bool TPXMailSMTPBaseSender::GetTLS()
{
    return IsServerMode() ? GetOptions()->GetSendSMTPServerTLS() : GetOptions()->GetSendSMTPClientTLS();
}

String TPXMailSMTPBaseSender::GetServer() { return IsServerMode() ? String() : GetOptions()->GetSendSMTPClientHost(); }
String TPXMailSMTPBaseSender::GetLogin() { return IsServerMode() ? String() : GetOptions()->GetSendSMTPClientLogin(); }

String TPXMailSMTPBaseSender::GetPassword()
{
    return IsServerMode() ? String() : GetOptions()->GetSendSMTPClientPassword();
}

String TPXMailSMTPBaseSender::GetMessage()
{
    return ComposeMessage(IsServerMode() ? GetOptions()->GetSendSMTPServerMessage()
                                         : GetOptions()->GetSendSMTPClientMessage(),
                          GetAppendLog());
}

// --- sending ------------------------------------------------------------------------------------

String TPXMailSMTPBaseSender::GetEndpoint()
{
    if (!IsServerMode()) return GetServer() + u":" + IntToStr(static_cast<Integer>(GetPort()));
    String domains;
    for (const String& recipient : SplitMailAddresses(GetAddresses())) {
        const std::size_t at = recipient.rfind(u'@');
        const String domain = at == String::npos ? recipient : recipient.substr(at + 1);
        if (domains.find(domain) == String::npos) domains += (domains.empty() ? String() : String(u", ")) + domain;
    }
    return u"the mail exchanger of " + domains + u":" + IntToStr(static_cast<Integer>(GetPort()));
}

String TPXMailSMTPBaseSender::QueryMailExchanger(const String& recipient) { return GetMailExchanger(recipient); }

void TPXMailSMTPBaseSender::SendMessage(TResponse& response)
{
    Log(u"Init");
    ReportProgress(ssInit, 0);
    response = TResponse{};
    try {
        const bool serverMode = IsServerMode();
        const Cardinal port = GetPort();
        const String subject = ExpandEnvVars(GetSubject());
        const String body = ExpandEnvVars(GetMessage());
        const std::vector<String> recipients = SplitMailAddresses(GetAddresses());
        // Nothing sent is no success: the report would be lost silently.
        if (recipients.empty()) {
            response.SendResult = PX_SMTP_SEND_FAILED;
            response.ErrorMessage = TranslateText(kNoRecipients);
            Log(Format(u"FAIL (%d): %s", {response.ErrorCode, response.ErrorMessage}));
            return;
        }
        const Integer n = static_cast<Integer>(recipients.size());
        for (Integer i = 0; i < n; ++i) {
            const String& recipient = recipients[static_cast<std::size_t>(i)];
            String host, login, password;
            if (serverMode) {
                Log(Format(u"Server Mode (%s)", {ClassName()}));
                ReportProgress(ssResolvingDNS, 5);
                Log(u"Query DNS for MX-entry from " + recipient + u"...");
                host = QueryMailExchanger(recipient);
                Log(u"Host = " + host);
            } else {
                Log(Format(u"Client Mode (%s)", {ClassName()}));
                host = GetServer();
                login = GetLogin();
                password = GetPassword();
            }
            ReportProgress(ssSending, 10 + i * 90 / n);
            Log(u"SMTPSendSingleEmail(" + recipient + u")");
            SMTPSendSingleEmail(serverMode, GetFrom(), response, GetAttachedFiles(), body, subject, recipient,
                                password, login, port, host);
            if (static_cast<Integer>(response.SendResult) < 0) return;
        }
        ReportProgress(ssDone, 100);
        Log(u"Done (success)");
        response.SendResult = 0;
    } catch (const Exception& e) {
        response.SendResult = PX_FAILED;
        if (const auto* os = dynamic_cast<const EOSError*>(&e))
            response.ErrorCode = static_cast<Integer>(os->GetErrorCode());
        else if (const auto* dns = dynamic_cast<const EDNSError*>(&e))
            response.ErrorCode = dns->GetErrorCode();
        else if (const auto* ws = dynamic_cast<const EPallixWinSockError*>(&e))
            response.ErrorCode = static_cast<Integer>(ws->GetErrorCode());
        response.ErrorMessage = e.GetMessage();
        response.SuccessMessage.clear();
        Log(Format(u"FAIL (%d): %s", {response.ErrorCode, response.ErrorMessage}));
    }
}

std::unique_ptr<TPallixClientSMTP> TPXMailSMTPBaseSender::NewClient(TSMTPSecurity security, const String& host,
                                                                    Cardinal port, Cardinal timeout)
{
    switch (security) {
    case TSMTPSecurity::TLS:
        return std::make_unique<TPallixClientSMTPTLS>(host, timeout, timeout, timeout, WS_IPPROTO_TCP,
                                                      WS_SOCK_STREAM, WS_AF_INET, port);
    case TSMTPSecurity::SSL:
        return std::make_unique<TPallixClientSMTPSSL>(host, timeout, timeout, timeout, WS_IPPROTO_TCP,
                                                      WS_SOCK_STREAM, WS_AF_INET, port);
    case TSMTPSecurity::Plain: break;
    }
    return std::make_unique<TPallixClientSMTP>(host, timeout, timeout, timeout, WS_IPPROTO_TCP, WS_SOCK_STREAM,
                                               WS_AF_INET, port);
}

std::unique_ptr<TPallixClientSMTP> TPXMailSMTPBaseSender::CreateSMTP(const String& host, Cardinal port)
{
    ReportProgress(ssInit, 15);
    TSMTPSecurity security = TSMTPSecurity::Plain;
    if (GetTLS()) {
        security = TSMTPSecurity::TLS;
        Log(Format(u"TLS (%s/TPallixClientSMTPTLS)", {ClassName()}));
    } else if (GetSSL()) {
        security = TSMTPSecurity::SSL;
        Log(Format(u"SSL (%s/TPallixClientSMTPSSL)", {ClassName()}));
    } else {
        Log(Format(u"PLAIN (%s/TPallixClientSMTP)", {ClassName()}));
    }
    std::unique_ptr<TPallixClientSMTP> client = NewClient(security, host, port, GetTimeout());
    client->SetIgnoreSSLErrors(GetIgnoreSSLErrors());
    if (!IsServerMode()) {
        // A relay may ask for our certificate; a mail exchanger reached
        // directly is never shown one.
        client->SetCertName(GetOptions()->GetSendSMTPClientCertName());
        client->SetCertStoreFile(GetOptions()->GetSendSMTPClientCertStore());
    }
    client->SetOnError([this](TPallixClientSocket*, Cardinal code, const String& fullText) {
        FErrorCode = code;
        FErrorMsg = fullText;
    });
    Log(u"Class created");
    return client;
}

std::unique_ptr<TPallixClientSMTP> TPXMailSMTPBaseSender::OpenWithPortFallback(const String& host, Cardinal port)
{
    std::unique_ptr<TPallixClientSMTP> client = CreateSMTP(host, port);
    ReportProgress(ssInit, 20);
    FErrorCode = 0;
    FErrorMsg.clear();
    Log(u"ClientSMTP.Open");
    try {
        client->Open();
    } catch (const EPallixWinSockError& e) {
        Log(Format(u"FAIL: (%s) %s", {e.ClassName(), e.GetMessage()}));
        const Cardinal current = client->GetPort();
        if (current != 25 && current != 587) throw;
        const Cardinal other = current == 25 ? 587 : 25;
        client.reset();
        Log(Format(u"Switching port to %d...", {static_cast<Integer>(other)}));
        client = CreateSMTP(host, other);
        // The second attempt's failure is the one reported.
        client->Open();
    }
    FErrorCode = 0;
    FErrorMsg.clear();
    return client;
}

void TPXMailSMTPBaseSender::Greet(TPallixClientSMTP& client, const String& login, const String& password, bool& ok,
                                  String& reason)
{
    const String name = GetOptions()->GetCustomHelo();
    Log(Format(u"Hello('%s', '%s')", {name, login}));
    // TLS was asked for, so nothing may go out in clear: neither a login
    // nor the report itself. STARTTLS is only offered in an EHLO reply, so
    // the greeting is EHLO even without a login, and a server that does
    // not secure the connection gets no further command.
    if (GetTLS()) {
        ok = client.Ehlo(name, true);
        if (ok && !client.GetSecured()) {
            reason = TranslateText(
                u"The server offers no secured connection (STARTTLS): nothing is sent in clear");
            Log(reason);
            ok = false;
            return;
        }
        ok = ok && client.Login(login, password) && client.SendCommand("RSET", {250});
        return;
    }
    ok = client.Hello(name, login, password);
}

void TPXMailSMTPBaseSender::SMTPSendSingleEmail(bool serverMode, const String& from, TResponse& response,
                                                const TStrings* files, const String& body, const String& subject,
                                                const String& recipient, const String& password,
                                                const String& login, Cardinal port, const String& host)
{
    (void)serverMode; // the host, login and password already say it
    response = TResponse{};
    Cardinal state = PX_SMTP_NO_CONNECTION;
    response.SendResult = state;
    std::unique_ptr<TPallixClientSMTP> client;
    try {
        Log(Format(u"CreateSMTP('%s', %d)", {host, static_cast<Integer>(port)}));
        Log(u"Open");
        client = OpenWithPortFallback(host, port);
        bool ok = true;
        state = PX_SMTP_LOGIN_FAILED;
        Log(Format(u"Login('%s')", {login}));
        ReportProgress(ssLogin, 30);
        String reason;
        Greet(*client, login, password, ok, reason);
        response.ErrorMessage = reason;
        if (ok) {
            state = PX_SMTP_SEND_FAILED;
            Log(Format(u"Send('%s', '%s')", {from, recipient}));
            if (SendMail(*client, from, recipient, subject, files, body)) {
                ReportProgress(ssDisconnecting, 80);
                state = 0;
            }
        }
    } catch (const EPallixSocketErrorLogged& e) {
        response.ErrorCode = static_cast<Integer>(FErrorCode);
        Log(FErrorMsg);
        // The system's word for the socket's error, where the socket's own
        // text has only the step that failed ("connect").
        const String system = FErrorCode != 0 ? WinSockErrorMessage(FErrorCode) : String();
        response.ErrorMessage = SMTPFailureLine(system.empty() ? e.GetMessage() : e.GetMessage() + u": " + system, host,
                                                client ? client->GetPort() : port);
    } catch (const EAbort& e) {
        // A silent abort (a client whose errors are quiet, a stop): its
        // text is the reason.
        response.ErrorMessage = e.GetMessage();
    } catch (const EPallixWinSockError& e) {
        response.ErrorCode = static_cast<Integer>(e.GetErrorCode());
        response.ErrorMessage = SMTPFailureLine(e.GetDescription().empty() ? e.GetMessage() : e.GetDescription(),
                                                host, client ? client->GetPort() : port);
    } catch (const Exception& e) {
        response.ErrorCode = 0;
        response.ErrorMessage = SMTPFailureLine(e.GetMessage(), host, client ? client->GetPort() : port);
    }
    if (client) {
        // Says QUIT and disconnects; the destructor raises nothing.
        Log(u"Deleting class");
        client.reset();
    }
    response.SendResult = state;
    if (state != 0) {
        response.SuccessMessage.clear();
        // Every failure names the relay, also one that raised nothing (a
        // login the relay refused, a greeting without STARTTLS) or aborted.
        // (A failure on the fall-back port names that port.)
        if (response.ErrorMessage.find(u"(" + host + u":") == String::npos) {
            const String reason = response.ErrorMessage.empty()
                                      ? TranslateText(state == PX_SMTP_LOGIN_FAILED ? kLoginRefused : kSendRefused)
                                      : response.ErrorMessage;
            response.ErrorMessage = SMTPFailureLine(reason, host, port);
        }
    } else {
        response.ErrorCode = 0;
        response.ErrorMessage.clear();
    }
    Log(Format(u"Result code: %d, Result message: %s",
               {static_cast<Integer>(response.SendResult), response.ErrorMessage}));
}

// --- the message ---------------------------------------------------------------------------------

AnsiString TPXMailSMTPBaseSender::MakeFromHeader(const String& from)
{
    const String collapsed = CollapseControlChars(from);
    if (from.find_first_of(u"\"<") != String::npos) return StringToAnsi(collapsed);
    String name = GetOptions()->GetOverrideUserFullName();
    if (name.empty()) name = GetOptions()->GetOverrideUserName();
    return "\"" + EncodeMIMEHeaderText(CollapseControlChars(name)) + "\" <" + EncodeMIMEHeaderText(collapsed) + ">";
}

AnsiString TPXMailSMTPBaseSender::MakeMIMEAttachment(const String& fileName, const AnsiString& boundary)
{
    const String real = GetRealFileName(fileName);
    if (Trim(real).empty() || !FileExists(real)) {
        Log(Format(u"Skip file \"%s\"", {fileName}));
        return AnsiString();
    }
    Log(Format(u"Attaching file \"%s\"", {fileName}));
    const AnsiString name = EncodeMIMEHeaderText(ExtractFileName(real));
    AnsiString part;
    part += kCrLfA;
    part += "--" + boundary + kCrLfA;
    part += "Content-Type: " + SmtpAscii(MIMETypeOfAttachment(real)) + ";" + kCrLfA;
    part += "        name=\"" + name + "\"" + kCrLfA;
    part += "Content-Transfer-Encoding: base64";
    part += kCrLfA;
    part += "Content-Disposition: attachment;";
    part += kCrLfA;
    part += "        filename=\"" + name + "\"" + kCrLfA;
    part += kCrLfA;
    part += SmtpAscii(FileToBase64Lines(real));
    part += kCrLfA;
    return part;
}

bool TPXMailSMTPBaseSender::SendMail(TPallixClientSMTP& client, const String& from, const String& recipient,
                                     const String& subject, const TStrings* files, const String& body)
{
    ReportProgress(ssSending, 40);
    const AnsiString boundary = MakeMIMEBoundary();
    const AnsiString fromHeader = MakeFromHeader(from);
    const String collapsed = CollapseControlChars(from);
    const AnsiString envelope = from.find_first_of(u"\"<") != String::npos ? StringToAnsi(EnvelopeAddress(collapsed))
                                                                          : EncodeMIMEHeaderText(collapsed);

    AnsiString attachments;
    if (files != nullptr)
        for (Integer i = 0; i < files->GetCount(); ++i) {
            ProcessMessages();
            attachments += MakeMIMEAttachment(files->Get(i), boundary);
        }
    AnsiString mime = "This is a multi-part message in MIME format";
    mime += kCrLfA;
    mime += kCrLfA;
    mime += "--" + boundary + kCrLfA;
    mime += "Content-Type: text/plain; charset=utf-8";
    mime += kCrLfA;
    mime += "Content-Transfer-Encoding: base64";
    mime += kCrLfA;
    mime += kCrLfA;
    mime += SmtpAscii(WrapBase64Lines(Base64EncodeString(StringToUTF8(body))));
    mime += kCrLfA;
    mime += attachments;
    mime += "--" + boundary + "--" + kCrLfA;

    ReportProgress(ssSending, 45);
    auto command = [&](const AnsiString& text, const std::vector<Integer>& codes) {
        Log(u"Cmd: " + ShortenForLog(UTF8ToString(text)));
        return client.SendCommand(text, codes);
    };
    if (!command("MAIL FROM:<" + envelope + ">", {250})) return false;

    ReportProgress(ssSending, 50);
    AnsiString message = "Date: " + StringToAnsi(DateTimeToMailDate(Now())) + kCrLfA;
    message += "From: " + fromHeader + kCrLfA;
    message += "Subject: " + EncodeMIMEHeaderText(CollapseControlChars(subject)) + kCrLfA;
    message += "To: <" + EncodeMIMEHeaderText(recipient) + ">" + kCrLfA;
    message += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\";" + kCrLfA;
    message += "MIME-Version: 1.0";
    message += kCrLfA;
    message += "Message-ID: <" + std::to_string(GetTickCount()) + "@" + kMessageIdDomain + ">" + kCrLfA;
    message += kCrLfA;
    message += mime;
    message += ".";

    ReportProgress(ssSending, 55);
    if (!command("RCPT TO:<" + EncodeMIMEHeaderText(recipient) + ">", {250, 251})) return false;
    ReportProgress(ssSending, 60);
    if (!command("DATA", {354})) return false;
    ReportProgress(ssSending, 65);
    if (!command(message, {250})) return false;
    ReportProgress(ssSending, 75);
    return true;
}

// --- TPXMailSMTPSender ------------------------------------------------------------------------

bool TPXMailSMTPSender::IsServerMode()
{
    if (FServer == 0)
        FServer = GetOptions()->GetCustomFieldBool(u"_SMTPServerMode") || ClassName() == u"TPXMailSMTPServerSender"
                      ? 2
                      : 1;
    return FServer == 2;
}

void ESendMailSMTPStart()
{
    RegisterSender(SenderClassOf<TPXMailSMTPSender>());
    RegisterSender(SenderClassOf<TPXMailSMTPServerSender>());
    RegisterSender(SenderClassOf<TPXMailSMTPClientSender>());
}
