// Send-progress dialogs: what the error dialog shows while a report is
// sent. Each records a label and a position (0-100) that the senders'
// progress callback feeds, and keeps the custom field "_ParentWnd" pointing
// at the window other windows of the send should be owned by, putting the
// old value back when it goes. TSendDialogSilent only records;
// TSendDialogWinAPI/TSendDialogMSClassic stand for the small progress
// window, which needs a dialog template and a bitmap from the host module:
// this program carries neither, so here they record as well.
#pragma once

#include "pallixlog/EClasses.h"
#include "rtl/RtlTypes.h"

#include <functional>

// Whether a window handle names a visible window. This platform shows no
// windows, so by default none is; tests may replace the check.
using TWindowVisibleTest = std::function<bool(NativeUInt wnd)>;
void SetWindowVisibleTest(TWindowVisibleTest test);
bool IsVisibleWindow(NativeUInt wnd);

class TBaseSendDialog {
public:
    // ownerWnd 0: the window "_ParentWnd" names.
    TBaseSendDialog(NativeUInt ownerWnd, TPallixModuleOptions* options);
    virtual ~TBaseSendDialog();
    TBaseSendDialog(const TBaseSendDialog&) = delete;
    TBaseSendDialog& operator=(const TBaseSendDialog&) = delete;

    virtual String GetDialogLabel() = 0;
    virtual Integer GetProgress() = 0;
    virtual void SetDialogLabel(const String& value) = 0;
    virtual void SetProgress(Integer value) = 0;
    // The owner when it is none or a visible window, else none.
    virtual NativeUInt GetParentWnd();
    virtual void Close() = 0;
    virtual void ProcessMessages() {}
    // Whether the send thread may drive this dialog.
    virtual bool ThreadSafe() { return false; }

    void IncProgress(Integer amount) { SetProgress(GetProgress() + amount); }
    TPallixModuleOptions* GetOptions() const { return FOptions; }
    NativeUInt GetHandle() const { return FHandle; }

protected:
    NativeUInt FParentWnd = 0;
    NativeUInt FPrevParent = 0;
    TPallixModuleOptions* FOptions; // not owned
    NativeUInt FHandle = 0;
};

class TSendDialogSilent : public TBaseSendDialog {
public:
    using TBaseSendDialog::TBaseSendDialog;
    String GetDialogLabel() override { return FLabel; }
    Integer GetProgress() override { return FPosition; }
    void SetDialogLabel(const String& value) override { FLabel = value; }
    void SetProgress(Integer value) override { FPosition = value; }
    void Close() override {}
    bool ThreadSafe() override { return true; }

private:
    Integer FPosition = 0;
    String FLabel;
};

class TSendDialogWinAPI : public TBaseSendDialog {
public:
    TSendDialogWinAPI(NativeUInt ownerWnd, TPallixModuleOptions* options);
    ~TSendDialogWinAPI() override;
    String GetDialogLabel() override { return FLabel; }
    Integer GetProgress() override { return FPosition; }
    void SetDialogLabel(const String& value) override { FLabel = value; }
    void SetProgress(Integer value) override { FPosition = value; }
    void Close() override { FClosed = true; }
    void ProcessMessages() override {}
    bool ThreadSafe() override { return true; }
    virtual String GetTemplateName() = 0;
    // The customised caption with its variables expanded.
    virtual String GetCaption();
    bool GetClosed() const { return FClosed; }

protected:
    String FCaption;
    Integer FPosition = 0;
    String FLabel;
    bool FClosed = false;
};

class TSendDialogMSClassic : public TSendDialogWinAPI {
public:
    using TSendDialogWinAPI::TSendDialogWinAPI;
    String GetTemplateName() override { return u"PX_Server"; }
};
