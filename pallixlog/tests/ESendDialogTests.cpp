// The send-progress dialogs: the "_ParentWnd" bookkeeping (an owner that is
// no visible window is dropped, the old value comes back afterwards) and
// what the recording forms keep.
#include "pallixlog/ESendDialog.h"

#include "pallixlog/ETexts.h"

#include <gtest/gtest.h>

namespace {

class SendDialogs : public ::testing::Test {
protected:
    void SetUp() override { Options->SetCustomFieldInt(u"_ParentWnd", 77); }
    void TearDown() override { SetWindowVisibleTest(nullptr); }
    Integer ParentWnd() const { return Options->GetCustomFieldInt(u"_ParentWnd"); }
    TCheckedPtr<TPallixModuleOptions> Options{CreateChecked<TPallixModuleOptions>()};
};

TEST_F(SendDialogs, OwnerThatIsNoVisibleWindowIsDropped)
{
    {
        TSendDialogSilent dialog(1234, Options.get());
        EXPECT_EQ(dialog.GetParentWnd(), 0u);
        EXPECT_EQ(ParentWnd(), 77);
    }
    EXPECT_EQ(ParentWnd(), 77);
}

TEST_F(SendDialogs, VisibleOwnerIsPublishedAndTheOldOneRestored)
{
    SetWindowVisibleTest([](NativeUInt wnd) { return wnd == 1234 || wnd == 77; });
    {
        TSendDialogSilent dialog(1234, Options.get());
        EXPECT_EQ(dialog.GetParentWnd(), 1234u);
        EXPECT_EQ(ParentWnd(), 1234);
    }
    EXPECT_EQ(ParentWnd(), 77);
    // No owner given: the one "_ParentWnd" names.
    TSendDialogMSClassic dialog(0, Options.get());
    EXPECT_EQ(dialog.GetParentWnd(), 77u);
}

TEST_F(SendDialogs, RecordingFormsKeepLabelAndProgress)
{
    TSendDialogSilent silent(0, Options.get());
    silent.SetDialogLabel(GetDefaultText(mtSendDialog_Resolving));
    silent.SetProgress(40);
    silent.IncProgress(10);
    EXPECT_EQ(silent.GetDialogLabel(), GetDefaultText(mtSendDialog_Resolving));
    EXPECT_EQ(silent.GetProgress(), 50);
    EXPECT_TRUE(silent.ThreadSafe());

    TSendDialogMSClassic classic(0, Options.get());
    classic.SetProgress(50);
    EXPECT_EQ(classic.GetProgress(), 50);
    EXPECT_EQ(classic.GetTemplateName(), u"PX_Server");
    EXPECT_TRUE(classic.ThreadSafe());
    EXPECT_FALSE(classic.GetClosed());
    classic.Close();
    EXPECT_TRUE(classic.GetClosed());
}

} // namespace
