// File-name aliases: registration slots, redirection of the 8-bit open
// while the hook is in, and the short-name answer without it.
#include "pallixlog/EAnsiFileNamesFix.h"
#include "PeTestImage.h"
#include "rtl/CodePages.h"
#include "rtl/SysServices.h"
#include "windows/ImageHlp.h"

#include <gtest/gtest.h>

using namespace petest;

namespace {

std::size_t SlotsUsedBy(const String& path)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < AnsiFileNameSlotCount(); ++i) n += AnsiFileNameSlot(i).OrigFileName == path;
    return n;
}

// Ends every test with the hook out and the table empty.
struct HookGuard {
    ~HookGuard() { EAnsiFileNamesFixStop(); }
};

} // namespace

TEST(AnsiFileNames, TwoRegistrationsOwnTwoAliasesAndTwoSlots)
{
    HookGuard guard;
    TempDir dir;
    // A name the ANSI code page cannot spell.
    String path = Local(dir.Path()) + u"/\u0416\u4E2D.dll";
    InstallCreateFileAHook();
    AnsiString first, second;
    RegisterAnsiFileName(path, first);
    RegisterAnsiFileName(path, second);
    EXPECT_NE(first, second);
    for (const AnsiString& alias : {first, second}) {
        EXPECT_EQ(alias.rfind("C:\\{", 0), 0u) << alias;
        EXPECT_EQ(alias[3 + 38 - 1], '}') << alias; // braced GUID, then the name at once
        EXPECT_EQ(AnsiToString(alias.substr(3 + 38)), AnsiToString(StringToAnsi(u"\u0416\u4E2D.dll")));
        EXPECT_EQ(AnsiFileNameHook(alias), path);
    }
    EXPECT_EQ(SlotsUsedBy(path), 2u);
    UnregisterAnsiFileName(path);
    EXPECT_EQ(SlotsUsedBy(path), 1u);
    UnregisterAnsiFileName(path);
    EXPECT_EQ(SlotsUsedBy(path), 0u);
    // The table does not shrink; a new registration takes a free slot.
    std::size_t slots = AnsiFileNameSlotCount();
    AnsiString third;
    RegisterAnsiFileName(path, third);
    EXPECT_EQ(AnsiFileNameSlotCount(), slots);
}

TEST(AnsiFileNames, HookRedirectsAliasesOnlyWhileRegistered)
{
    HookGuard guard;
    TempDir dir;
    std::string real = dir.Write("data.bin", {1, 2, 3});
    std::vector<Byte> bytes;

    // Unhooked: what a name that is no alias does.
    ASSERT_FALSE(ReadAnsiNamedFile(dir.Path() + "/absent.bin", bytes));
    Cardinal unhookedError = GetLastError();

    InstallCreateFileAHook();
    AnsiString alias;
    RegisterAnsiFileName(Local(real), alias);
    ASSERT_TRUE(ReadAnsiNamedFile(alias, bytes));
    EXPECT_EQ(bytes, (std::vector<Byte>{1, 2, 3}));
    // Names that are no alias behave as before, errors included.
    EXPECT_TRUE(ReadAnsiNamedFile(real, bytes));
    EXPECT_FALSE(ReadAnsiNamedFile(dir.Path() + "/absent.bin", bytes));
    EXPECT_EQ(GetLastError(), unhookedError);

    UnregisterAnsiFileName(Local(real));
    EXPECT_FALSE(ReadAnsiNamedFile(alias, bytes));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND_IH);
}

TEST(AnsiFileNames, WithoutTheHookTheShortPathAndNoSlot)
{
    HookGuard guard;
    ASSERT_FALSE(IsCreateFileAHookInstalled());
    AnsiString name;
    RegisterAnsiFileName(u"C:\\Lib\\Plain.dll", name);
    EXPECT_EQ(name, "C:\\Lib\\Plain.dll");
    EXPECT_EQ(AnsiFileNameSlotCount(), 0u);
}
