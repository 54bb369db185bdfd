// The send-progress dialogs (see ESendDialog.h): the owner bookkeeping over
// "_ParentWnd" and the recording forms.
#include "pallixlog/ESendDialog.h"

#include "pallixlog/ETexts.h"
#include "rtl/HoldOff.h"

#include <cassert>
#include <mutex>

namespace {

THoldOffMutex gVisibleLock;
TWindowVisibleTest gVisible;

} // namespace

void SetWindowVisibleTest(TWindowVisibleTest test)
{
    std::lock_guard<THoldOffMutex> lock(gVisibleLock);
    gVisible = std::move(test);
}

bool IsVisibleWindow(NativeUInt wnd)
{
    std::lock_guard<THoldOffMutex> lock(gVisibleLock);
    return wnd != 0 && gVisible && gVisible(wnd);
}

TBaseSendDialog::TBaseSendDialog(NativeUInt ownerWnd, TPallixModuleOptions* options) : FOptions(options)
{
    assert(options != nullptr);
    FPrevParent = static_cast<NativeUInt>(FOptions->GetCustomFieldInt(u"_ParentWnd"));
    FParentWnd = ownerWnd != 0 ? ownerWnd : FPrevParent;
    FParentWnd = GetParentWnd();
    if (FParentWnd != 0) FOptions->SetCustomFieldInt(u"_ParentWnd", static_cast<Integer>(FParentWnd));
}

TBaseSendDialog::~TBaseSendDialog() { FOptions->SetCustomFieldInt(u"_ParentWnd", static_cast<Integer>(FPrevParent)); }

NativeUInt TBaseSendDialog::GetParentWnd() { return FParentWnd == 0 || IsVisibleWindow(FParentWnd) ? FParentWnd : 0; }

TSendDialogWinAPI::TSendDialogWinAPI(NativeUInt ownerWnd, TPallixModuleOptions* options)
    : TBaseSendDialog(ownerWnd, options)
{
    // The window itself needs the host module's template: only the caption
    // it would show is kept.
    FCaption = GetCaption();
}

TSendDialogWinAPI::~TSendDialogWinAPI() { Close(); }

String TSendDialogWinAPI::GetCaption() { return FOptions->GetCustomizedExpandedTexts(mtSendDialog_Caption); }
