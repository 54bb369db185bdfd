// The MAPI senders and the discovery of the MAPI libraries they use.
//
// TPXMailSimpleMAPISender hands the report to the user's mail client with
// one Simple MAPI call (the client may show its compose window);
// TPXMailMAPISender would put it into the outbox of the default message
// store through extended MAPI. InitMAPIPaths (run when the unit starts)
// finds the libraries: the system's stub, the default mail client's own
// library, or "mapi32x.dll". This platform has no mail client library
// (windows/MAPI.h), so discovery finds none and both senders answer
// 0x80004002 with their "not installed" texts; a library registered
// in-process stands in for one in tests.
#pragma once

#include "pallixlog/ESendMail.h"

// Fills the Simple and extended MAPI library paths.
void InitMAPIPaths();
// Whether an extended MAPI library is known; fills its path when needed.
// False leaves ERROR_FILE_NOT_FOUND as the last error when no client names
// one.
bool IsCompatibleMAPIInstalled();
// The name of a MAPI failure code, or the system's text for any other code.
String MAPIErrorName(Integer code);
// The paths found (empty: none).
String GetMAPILibraryPath();
String GetExtendedMAPILibraryPath();

class TPXMailSimpleMAPISender : public TPXMailSender {
public:
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXMailSimpleMAPISender"; }

    String GetAddresses() override;
    String GetSubject() override;
    bool GetAppendLog() override;
    String GetMessage() override;
    // No host installs an owner window here: none.
    HWND GetParentWindow() override { return nullptr; }
    // MAPI_LOGON_UI, with MAPI_DIALOG when "sndShowSendDialog" is set.
    virtual Cardinal GetSendFlags();
    void SendMessage(TResponse& response) override;

private:
    template <class C>
    Cardinal CallSendMail(void* entry, const std::vector<String>& recipients);
};

class TPXMailMAPISender : public TPXMailSender {
public:
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXMailMAPISender"; }

    String GetAddresses() override;
    String GetSubject() override;
    bool GetAppendLog() override;
    String GetMessage() override;
    void SendMessage(TResponse& response) override;
};

void ESendMailMAPIStart();
