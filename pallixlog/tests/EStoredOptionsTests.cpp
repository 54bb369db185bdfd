// The service's stored options: the block's text form and what it means
// once loaded.
#include "pallixlog/EStoredOptions.h"

#include "pallixlog/EClasses.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/ETexts.h"
#include "pallixlog/EZLib.h"
#include "rtl/Streams.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <map>

namespace {

class StoredOptionsTest : public ::testing::Test {
protected:
    void SetUp() override { FillDefaultTexts(); }
};

TEST_F(StoredOptionsTest, BlockText)
{
    std::string text = UnpackStoredOptions(StoredOptionsBlock());
    EXPECT_EQ(text, StoredOptionsText()); // the embedded block is current
    ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_NE(text.substr(text.size() - 2), "\r\n");
    std::vector<std::string> lines;
    for (std::size_t at = 3;;) {
        std::size_t end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 137u);
    int ones = 0, zeros = 0, empties = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string value = lines[i].substr(lines[i].find('=') + 1);
        ones += value == "1";
        zeros += value == "0";
        empties += value == "\"\"";
        EXPECT_EQ(lines[i].find('\n'), std::string::npos);
        if (i > 0) {
            String a = UTF8ToString(lines[i - 1].substr(0, lines[i - 1].find('=')));
            String b = UTF8ToString(lines[i].substr(0, lines[i].find('=')));
            EXPECT_LT(CompareNameValueLines(a, b), 0) << lines[i];
        }
    }
    EXPECT_EQ(ones, 56);
    EXPECT_EQ(zeros, 19);
    EXPECT_EQ(empties, 33);
    EXPECT_NE(text.find("mtSend_BugClosedMsg=\"These BUG is just closed.\\r\\nContact"), std::string::npos);
}

TEST_F(StoredOptionsTest, LoadedBlock)
{
    TPallixModuleOptions options(u"KVXRecImport.exe");
    LoadStoredOptions(options);
    EXPECT_TRUE(options.GetLoaded());
    EXPECT_FALSE(options.GetCompatibilityMode());
    EXPECT_EQ(options.GetVersion(), 7007);
    EXPECT_EQ(options.GetWebPort(), 0);
    EXPECT_EQ(options.GetSendFTPPort(), 0);
    EXPECT_EQ(options.GetloMaxLeaks(), 1024);
    EXPECT_EQ(options.GetErrorsNumberToSave(), 32);
    EXPECT_EQ(options.GetcsoAllowedRenderMethods(), 8u);
    EXPECT_EQ(options.GetAutoCrashOperation(), tbTerminate);
    EXPECT_EQ(options.GetsndScreenshot(), ssNone);
    EXPECT_TRUE(options.GetActivatePallixLog());
    EXPECT_FALSE(options.GetloCatchLeaks());
    EXPECT_FALSE(options.GetloHideRTLLeaks());
    EXPECT_FALSE(options.GetFreezeActivate());
    EXPECT_EQ(options.GetExceptionDialogType(), u"");
    EXPECT_EQ(options.GetOutputPath(), u"");
    EXPECT_EQ(options.GetSendHTTPURL(), u"");
    EXPECT_LT(options.GetStorage()->IndexOfName(u"Sender Classes"), 0);

    std::size_t count = 0;
    const TStoredOption* stored = StoredOptionValues(count);
    int texts = 0;
    for (std::size_t i = 0; i < count; ++i) {
        String key = stored[i].Key;
        if (key.rfind(u"mt", 0) != 0) continue;
        ++texts;
        bool found = false;
        for (int t = 0; t < MessageTypeCount; ++t)
            if (GetMessageTypeName(static_cast<TMessageType>(t)) == key) {
                EXPECT_EQ(options.GetCustomizedTexts(t), stored[i].Value) << StringToUTF8(key);
                found = true;
            }
        EXPECT_TRUE(found) << StringToUTF8(key);
    }
    EXPECT_EQ(texts, 21);
    for (const char16_t* key : {u"atService", u"atWin32", u"dpJCL", u"InjectCode", u"InjectInfo", u"InjectOptions"})
        EXPECT_EQ(options.GetStorage()->GetValue(key), u"1") << StringToUTF8(key);
    EXPECT_EQ(options.GetStorage()->GetValue(u"Encrypt Password"), u"");
    EXPECT_EQ(options.GetStorage()->GetValue(u"ProjectID"), u"{6F1C2A5E-3B7D-4E09-9A42-5D8C0B1E7F34}");

    // Saved again, it is the block's text byte for byte.
    TMemoryStream saved;
    options.SaveToStream(saved, false, true);
    EXPECT_EQ(std::string(static_cast<const char*>(saved.GetMemory()), static_cast<std::size_t>(saved.GetSize())),
              UnpackStoredOptions(StoredOptionsBlock()));

    // Loaded once only.
    options.SetOptionInt(u"loMaxLeaks", 5);
    LoadStoredOptions(options);
    EXPECT_EQ(options.GetloMaxLeaks(), 5);
}

TEST_F(StoredOptionsTest, DamagedBlockIsRefused)
{
    std::string block(StoredOptionsBlock());
    block[block.size() / 2] = static_cast<char>(block[block.size() / 2] ^ 0x55);
    TPallixModuleOptions options;
    EXPECT_THROW(LoadStoredOptions(options, block), Exception);
    EXPECT_FALSE(options.GetLoaded());
    EXPECT_FALSE(options.GetActivatePallixLog());
}

} // namespace
