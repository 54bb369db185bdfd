// The common base of the logger's e-mail transports (SMTP, Simple and
// extended MAPI, the mail shell) and the mail-shell sender itself.
//
// TPXMailSender names the mail values every transport needs (recipients,
// sender, server and credentials, subject, body, whether the whole report
// goes into the body) and reads them from the general e-mail options; each
// transport overrides the getters to read its own. TPXMailShellSender hands
// the report to the user's mail program as a "mailto:" URL: it starts the
// program registered for mailto: links (the registry stand-in, else
// xdg-open) and falls back to the shell's open of the URL. It attaches no
// files; the report travels in the body.
#pragma once

#include "pallixlog/ESender.h"
#include "windows/Messages.h"

#include <vector>

// The recipients of an address list: split at ',' and ';', trimmed, empty
// entries dropped.
std::vector<String> SplitMailAddresses(const String& text);

class TPXMailSender : public TPXUniversalSender {
public:
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXMailSender"; }

    // The report text, dropped when it is a whole report ("PallixLog ...")
    // and AppendLog is off, after the "EMail Message" option and CR LF.
    String GetMessage() override;
    virtual String GetAddresses();
    virtual String GetFrom();
    virtual String GetLogin();
    virtual String GetPassword();
    virtual Cardinal GetPort();
    virtual String GetServer();
    virtual String GetSubject();
    virtual bool GetAppendLog();
    // The window mail dialogs are owned by: the "_ParentWnd" field when it
    // names a window, else none (a service shows no main window).
    virtual HWND GetParentWindow();

protected:
    // The "_Message" field prepared as GetMessage says, with the transport's
    // own message option and append switch.
    String ComposeMessage(const String& messageOption, bool appendLog);
};

class TPXMailShellSender : public TPXMailSender {
public:
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXMailShellSender"; }

    virtual bool GetEncode();
    virtual bool GetUTF8();
    String GetAddresses() override;
    String GetSubject() override;
    bool GetAppendLog() override { return true; }
    String GetMessage() override;
    void SendMessage(TResponse& response) override;

    // A subject or body as it goes into the URL: macros expanded, then
    // percent-encoded or turned into UTF-8 bytes as Encode and UTF8 say.
    String EncodeURLPart(const String& text);
    // "mailto:" with recipients, subject and body; double quotes become two
    // apostrophes, so that no quote can end the URL's argument early.
    String BuildMailURL();
    // The registered command with the URL in place of its "%1" (other
    // percent signs of the command keep their meaning); "xdg-open" when no
    // mail program is registered.
    String MakeCommandLine(const String& command, const String& url);
    // The command registered for mailto: links; empty when none is.
    String GetRegisteredMailCommand();
};

void ESendMailStart();
