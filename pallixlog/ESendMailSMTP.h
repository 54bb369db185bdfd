// The SMTP senders: a crash report as e-mail over the logger's own SMTP
// client (ESMTPClient). TPXMailSMTPClientSender hands each message to the
// configured relay with optional authentication; TPXMailSMTPServerSender
// looks up each recipient domain's mail exchanger and delivers there
// without authentication; TPXMailSMTPSender picks one of the two at run
// time. All share TPXMailSMTPBaseSender, which builds one MIME message per
// recipient (the report text as a Base64 UTF-8 part, each attached file as
// a Base64 attachment) and sends it over a connection of its own.
//
// The response's result names the step that failed: 0x800704C9 no
// connection, 0x8007052E greeting or authentication, 0x80040400 the
// envelope or the message; socket errors carry the conversation text.
#pragma once

#include "pallixlog/ESMTPClient.h"
#include "pallixlog/ESendMail.h"

#include <memory>

constexpr Cardinal PX_SMTP_NO_CONNECTION = 0x800704C9;
constexpr Cardinal PX_SMTP_LOGIN_FAILED = 0x8007052E;
constexpr Cardinal PX_SMTP_SEND_FAILED = 0x80040400;

enum class TSMTPSecurity { Plain, SSL, TLS };

// The address the envelope uses for a From text: the text between its last
// '<' and the next '>' when it has one, else the whole text.
String EnvelopeAddress(const String& from);
// The boundary of a message: "=_x" and 25 random lower-case letters.
AnsiString MakeMIMEBoundary();
// The Content-Type of an attached file: "image/png" for ".png" in any
// letter case, "application/octet-stream" for any other.
String MIMETypeOfAttachment(const String& fileName);

class TPXMailSMTPBaseSender : public TPXMailSender {
public:
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXMailSMTPBaseSender"; }

    virtual bool IsServerMode() = 0;
    virtual bool GetUseRealEMail();
    virtual bool GetIgnoreSSLErrors();
    String GetAddresses() override;
    String GetFrom() override;
    String GetSubject() override;
    bool GetAppendLog() override;
    Cardinal GetPort() override;
    bool GetSSL() override;
    bool GetTLS() override;
    String GetServer() override;
    String GetLogin() override;
    String GetPassword() override;
    String GetMessage() override;

    void SendMessage(TResponse& response) override;
    // The relay ("host:port"); in server mode, the mail exchangers of the
    // recipients' domains.
    String GetEndpoint() override;
    // One connection, one message, one recipient.
    void SMTPSendSingleEmail(bool serverMode, const String& from, TResponse& response, const TStrings* files,
                             const String& body, const String& subject, const String& recipient,
                             const String& password, const String& login, Cardinal port, const String& host);
    // A new, unconnected client of the class the security options ask for.
    std::unique_ptr<TPallixClientSMTP> CreateSMTP(const String& host, Cardinal port);
    // One attachment part, or nothing for a blank name or a missing file.
    AnsiString MakeMIMEAttachment(const String& fileName, const AnsiString& boundary);
    // The From header value the options give for a from text.
    AnsiString MakeFromHeader(const String& from);

protected:
    // The host for the recipient's domain: its mail exchanger, or the
    // domain itself when it has none (GetMailExchanger; raises EDNSError).
    virtual String QueryMailExchanger(const String& recipient);
    // Constructs the client; the one place a client object is made.
    virtual std::unique_ptr<TPallixClientSMTP> NewClient(TSMTPSecurity security, const String& host, Cardinal port,
                                                         Cardinal timeout);

    Cardinal FErrorCode = 0;
    String FErrorMsg;

private:
    std::unique_ptr<TPallixClientSMTP> OpenWithPortFallback(const String& host, Cardinal port);
    // EHLO or HELO and the login; reason says why a secured login was refused.
    void Greet(TPallixClientSMTP& client, const String& login, const String& password, bool& ok, String& reason);
    bool SendMail(TPallixClientSMTP& client, const String& from, const String& recipient, const String& subject,
                  const TStrings* files, const String& body);
};

// Server mode when the "_SMTPServerMode" field is True, else client mode;
// decided on first use.
class TPXMailSMTPSender : public TPXMailSMTPBaseSender {
public:
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXMailSMTPSender"; }
    bool IsServerMode() override;

private:
    Integer FServer = 0; // 0 undecided, 1 client mode, 2 server mode
};

class TPXMailSMTPServerSender : public TPXMailSMTPBaseSender {
public:
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXMailSMTPServerSender"; }
    bool IsServerMode() override { return true; }
};

class TPXMailSMTPClientSender : public TPXMailSMTPBaseSender {
public:
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXMailSMTPClientSender"; }
    bool IsServerMode() override { return false; }
};

void ESendMailSMTPStart();
