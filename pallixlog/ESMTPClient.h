// The logger's own SMTP client, used by its SMTP senders: a blocking client
// socket that keeps a running text log of the conversation
// (TPallixClientSocket), and on top of it the command dialogue
// (TPallixClientSMTP): greeting, EHLO or HELO with the server's feature
// list, AUTH LOGIN or AUTH PLAIN, RSET, commands with their accepted reply
// codes, and QUIT. TPallixClientSMTPSSL speaks TLS from the first byte,
// TPallixClientSMTPTLS upgrades a plain connection with STARTTLS.
//
// Every failure but a refused authentication raises
// EPallixSocketErrorLogged carrying the conversation (EAbort with
// QuietErrors), after OnError has been told.
#pragma once

#include "pallixlog/ESocketSSL.h"
#include "rtl/Format.h"

#include <functional>
#include <string_view>
#include <vector>

// The reply readers, apart from the socket so that any server's text can
// be checked on its own. The code of a reply is its leading decimal digits
// (false when it has none; longer numbers are cut to nine digits).
bool SMTPReplyCode(const AnsiString& reply, Cardinal& code);
// The features of an EHLO reply: each line after the first, trimmed, split
// at its first blank or '-', kept (its text after that separator,
// trimmed) when the part before is a number.
std::vector<String> ParseEhloFeatures(const AnsiString& reply);
// Whether the features list one ("AUTH", or "AUTH LOGIN" for a parameter
// of it); keywords ignore letter case, parameters do not.
bool FeaturesSupport(const std::vector<String>& features, const String& feature);
// The length of the first whole reply at the start of received bytes: up
// to and including the line feed of its first line that is not a
// continuation ("ddd-"), so that "250 ok", a bare "250" and a line of no
// reply form all end it. 0 while that line has not fully arrived.
std::size_t SMTPReplyLength(std::string_view received);

class TPallixClientSocket;
// (socket, error code, full error text), before the error is raised.
using TSocketErrorEvent = std::function<void(TPallixClientSocket* socket, Cardinal code, const String& fullText)>;
// (socket, 1-based index of the next byte to send, total length).
using TSocketSendEvent = std::function<void(TPallixClientSocket* socket, Integer position, Integer total)>;

class TPallixClientSocket : public TCustomSSLSocket {
public:
    TPallixClientSocket(const String& address, Cardinal recvTimeout, Cardinal sendTimeout, Cardinal connectTimeout,
                        Cardinal protocol, Cardinal type, Cardinal family, Cardinal port);
    String ClassName() const override { return u"TPallixClientSocket"; }

    // True, or raises.
    bool Open() override;
    // Raises when the socket is not open; empties both logs.
    void Close() override;

    // Raises on a failed piece (a send time-out as WSAETIMEDOUT).
    Integer SendText(const AnsiString& text);
    // Takes in what has arrived and answers the first whole reply in hand,
    // possibly nothing; bytes after that reply wait for the next call.
    AnsiString ReceiveText();
    // Waits up to the receive time-out for a whole reply; at the time-out
    // (or when the peer closes) whatever part of one came, possibly nothing.
    AnsiString GetFullText();
    // GetFullText that raises "Socket timeout" when nothing came.
    AnsiString ReceiveFullText();

    bool GetQuietErrors() const { return FQuietErrors; }
    void SetQuietErrors(bool value) { FQuietErrors = value; }
    bool GetConnected() const { return IsOpen(); }
    const TSocketErrorEvent& GetOnError() const { return FOnError; }
    void SetOnError(TSocketErrorEvent handler) { FOnError = std::move(handler); }
    const TSocketSendEvent& GetOnSent() const { return FOnSent; }
    void SetOnSent(TSocketSendEvent handler) { FOnSent = std::move(handler); }
    const String& GetLog() const { return FLog; }
    const String& GetErrorLog() const { return FErrorLog; }
    Cardinal GetLastCode() const { return FLastCode; }

protected:
    [[noreturn]] void RaiseError(StringView format, TVarRecList args);
    // A line of our own (a connection note, a command sent): it also ends
    // the error log of the previous step.
    void AddLog(const String& text);
    // Closes the socket without the client's checks, keeping the logs for
    // the error about to be raised.
    void DropConnection();
    // Blocks until the socket is readable (true) or the milliseconds have
    // passed (false).
    virtual bool WaitForData(Cardinal timeout);

    String FLog;
    String FErrorLog;
    TSocketErrorEvent FOnError;
    TSocketSendEvent FOnSent;
    bool FQuietErrors = false;
    Cardinal FLastCode = 0;
    // Bytes received but not yet handed out as a reply: the start of one
    // still arriving, or replies the server sent ahead.
    AnsiString FPending;
};

class TPallixClientSMTP : public TPallixClientSocket {
public:
    TPallixClientSMTP(const String& address, Cardinal recvTimeout, Cardinal sendTimeout, Cardinal connectTimeout,
                      Cardinal protocol, Cardinal type, Cardinal family, Cardinal port);
    ~TPallixClientSMTP() override;
    String ClassName() const override { return u"TPallixClientSMTP"; }

    // Connects and reads the greeting (220).
    bool Open() override;
    // QUIT (any reply, errors ignored), then the socket close.
    void Close() override;

    // False only when the server refuses both forms of authentication.
    virtual bool Login(const String& user, const String& password);
    virtual bool Ehlo(const String& name, bool extended);
    // EHLO (HELO without a user name), Login, RSET.
    virtual bool Hello(const String& name, const String& user, const String& password);

    // An empty command succeeds without sending. A code 0 accepts any reply.
    bool SendCommand(const AnsiString& command, const std::vector<Integer>& codes);
    // Reads one reply; whether its code is accepted.
    bool GetText(const std::vector<Integer>& codes);
    bool SupportsFeature(const String& feature) const;
    const std::vector<String>& GetFeatures() const { return FFeatures; }
    const AnsiString& GetLastReply() const { return FLastReply; }

protected:
    void DoSSLEvent(const String& operation, const String& message, SECURITY_STATUS status,
                    Cardinal lastError) override;
    // SendCommand answering the reply text.
    AnsiString SendCommandText(const AnsiString& command, const std::vector<Integer>& codes);
    // The command goes to the log as masked, so that credentials never
    // reach an error text.
    bool SendSecretCommand(const AnsiString& command, const String& masked, const std::vector<Integer>& codes);

    std::vector<String> FFeatures;
    bool FOpened = false;
    bool FWasConnected = false;
    AnsiString FLastReply;

private:
    bool AuthLogin(const String& user, const String& password);
    bool AuthPlain(const String& user, const String& password);
    String DefaultGreetingName();
};

// TLS from the first byte: the handshake follows the connect, before the
// greeting is read.
class TPallixClientSMTPSSL : public TPallixClientSMTP {
public:
    TPallixClientSMTPSSL(const String& address, Cardinal recvTimeout, Cardinal sendTimeout, Cardinal connectTimeout,
                         Cardinal protocol, Cardinal type, Cardinal family, Cardinal port);
    String ClassName() const override { return u"TPallixClientSMTPSSL"; }
};

// STARTTLS after the first EHLO when the server offers it; EHLO again over
// TLS. A server without it gets the conversation unencrypted.
class TPallixClientSMTPTLS : public TPallixClientSMTP {
public:
    using TPallixClientSMTP::TPallixClientSMTP;
    String ClassName() const override { return u"TPallixClientSMTPTLS"; }
    bool Ehlo(const String& name, bool extended) override;
    bool StartTLS();
};
