// Command-line switches, console output, file probes, module kinds, the
// logger's message box and the default handling of thread exceptions.
#include "LoggerTestSupport.h"

#include "pallixlog/EAppType.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/SysServices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <link.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace logtest;

namespace {

// A temporary file standing in for redirected standard output.
class RedirectedOutput {
public:
    RedirectedOutput()
    {
        char name[] = "/tmp/pallixlog_outXXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        SetStdOutputHandle(fd_);
        ResetConsoleOutputMode();
    }
    ~RedirectedOutput()
    {
        SetStdOutputHandle(-2);
        ResetConsoleOutputMode();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string Bytes() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    int fd_;
    std::string path_;
};

class Params {
public:
    explicit Params(std::vector<String> params) : params_(std::move(params)) { SetProcessParams(&params_); }
    ~Params() { SetProcessParams(nullptr); }

private:
    std::vector<String> params_;
};

} // namespace

TEST(CommandLine, SwitchIsPrefixedAndCaseSensitive)
{
    struct Case {
        std::vector<String> params;
        bool present;
    };
    const Case cases[] = {
        {{u"--px_UnicodeOutput"}, true},
        {{u"other", u"--px_UnicodeOutput"}, true},
        {{u"--PX_UnicodeOutput"}, false},
        {{u"--px_unicodeoutput"}, false},
        {{u"--px_UnicodeOutputX"}, false},
        {{u"-px_UnicodeOutput"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        Params params(c.params);
        EXPECT_EQ(HasCommandLineSwitch(u"UnicodeOutput"), c.present)
            << (c.params.empty() ? std::string() : StringToUTF8(c.params.back()));
    }
}

TEST(Console, RedirectedOutputKeepsTheFormOfTheFirstWrite)
{
    {
        Params params({u"--px_UnicodeOutput"});
        RedirectedOutput out;
        WriteConsoleText(u""); // nothing to write decides nothing
        EXPECT_EQ(GetConsoleOutputMode(), 0);
        WriteConsoleText(u"A\u00e9");
        EXPECT_EQ(GetConsoleOutputMode(), 3);
        EXPECT_EQ(out.Bytes(), std::string("A\0\xE9\0", 4));
    }
    {
        RedirectedOutput out;
        {
            Params params({});
            WriteConsoleLine(u"A\u00e9");
        }
        EXPECT_EQ(GetConsoleOutputMode(), 2);
        // the switch appearing later changes nothing: the first write decided
        Params params({u"--px_UnicodeOutput"});
        WriteConsoleText(u"B");
        EXPECT_EQ(GetConsoleOutputMode(), 2);
        EXPECT_EQ(out.Bytes(), "A\xE9\r\nB");
    }
    // no output handle: nothing written, nothing decided
    SetStdOutputHandle(-1);
    ResetConsoleOutputMode();
    WriteConsoleText(u"x");
    EXPECT_EQ(GetConsoleOutputMode(), 0);
    SetStdOutputHandle(-2);
}

TEST(FileProbes, WriteTestLeavesFilesAsTheyWere)
{
    char dir[] = "/tmp/pallixlog_filesXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string fresh = std::string(dir) + "/new.txt";
    EXPECT_TRUE(CanWriteToFile(UTF8ToString(fresh)));
    EXPECT_NE(::access(fresh.c_str(), F_OK), 0) << "the probe left its file behind";
    EXPECT_FALSE(CanReadFromFile(UTF8ToString(fresh)));

    std::string existing = std::string(dir) + "/old.txt";
    { std::ofstream(existing) << "keep"; }
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, existing.c_str(), old, 0);
    EXPECT_TRUE(CanWriteToFile(UTF8ToString(existing)));
    EXPECT_TRUE(CanReadFromFile(UTF8ToString(existing)));
    struct stat st;
    ASSERT_EQ(::stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_size, 4);
    TFileTimes times = GetFileTimes(UTF8ToString(existing));
    EXPECT_TRUE(times.Valid);
    EXPECT_EQ(times.LastWriteTime, Int64(1000000000) * 1000000000);

    EXPECT_FALSE(CanWriteToFile(UTF8ToString(std::string(dir) + "/missing/x.txt")));
    EXPECT_FALSE(GetFileTimes(UTF8ToString(fresh)).Valid);

    ::chmod(existing.c_str(), 0444);
    EXPECT_TRUE(ForceDeleteFile(UTF8ToString(existing)));
    EXPECT_FALSE(ForceDeleteFile(UTF8ToString(existing)));
    ::rmdir(dir);
}

namespace {

// A minimal PE image in memory: DOS header, "PE\0\0", file header and an
// optional header whose resource directory may name the two package
// resources.
std::vector<Byte> PEImage(Word characteristics, bool packageResources, const char* signature = "PE\0\0")
{
    std::vector<Byte> image(0x1000, 0);
    image[0] = 'M';
    image[1] = 'Z';
    std::int32_t lfanew = 0x80;
    std::memcpy(&image[0x3C], &lfanew, 4);
    std::memcpy(&image[0x80], signature, 4);
    std::memcpy(&image[0x80 + 22], &characteristics, 2);
    Word magic = 0x10B; // PE32
    std::memcpy(&image[0x80 + 24], &magic, 2);
    if (packageResources) {
        Cardinal rva = 0x400;
        std::memcpy(&image[0x80 + 24 + 96 + 16], &rva, 4);
        auto put16 = [&](std::size_t at, Word v) { std::memcpy(&image[at], &v, 2); };
        auto put32 = [&](std::size_t at, Cardinal v) { std::memcpy(&image[at], &v, 4); };
        // root: one id entry, RT_RCDATA -> subdirectory at +0x20
        put16(0x400 + 14, 1);
        put32(0x400 + 16, 10);
        put32(0x400 + 20, 0x80000020);
        // RCDATA: two named entries
        put16(0x420 + 12, 2);
        put32(0x420 + 16, 0x80000100);
        put32(0x420 + 24, 0x80000140);
        auto name = [&](std::size_t at, const char16_t* s) {
            Word n = static_cast<Word>(std::char_traits<char16_t>::length(s));
            put16(at, n);
            std::memcpy(&image[at + 2], s, n * 2);
        };
        name(0x500, u"PACKAGEINFO");
        name(0x540, u"PACKAGEOPTIONS");
    }
    return image;
}

// The header of a loaded shared object whose file name holds part.
HMODULE LoadedModule(const char* part)
{
    struct Search {
        const char* part;
        HMODULE found;
    } search{part, nullptr};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, s->part)) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_offset == 0) {
                    s->found = reinterpret_cast<HMODULE>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                    return 1;
                }
            return 0;
        },
        &search);
    return search.found;
}

HMODULE At(const std::vector<Byte>& image) { return const_cast<Byte*>(image.data()); }

} // namespace

TEST(ModuleKind, PEAndElfImages)
{
    struct Case {
        const char* what;
        std::vector<Byte> image;
        int kind;
    };
    const Case cases[] = {
        {"executable", PEImage(0x0102, false), 1},
        {"library", PEImage(0x2102, false), 2},
        {"package", PEImage(0x2102, true), 3},
        {"executable with package resources", PEImage(0x0102, true), 1},
        {"bad signature", PEImage(0x2102, false, "PX\0\0"), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(GetModuleKind(At(c.image)), c.kind) << c.what;

    std::vector<Byte> noHeader = PEImage(0x2102, false);
    std::memset(&noHeader[0x3C], 0, 4);
    EXPECT_EQ(GetModuleKind(At(noHeader)), 0);
    std::vector<Byte> text(64, 'x');
    EXPECT_EQ(GetModuleKind(At(text)), 0);
    EXPECT_EQ(GetModuleKind(reinterpret_cast<HMODULE>(0x100)), 0);

    EXPECT_EQ(GetModuleKind(), 1); // this test program
    HMODULE library = LoadedModule("libstdc++");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(GetModuleKind(library), 2);
    EXPECT_TRUE(IsLibraryModule(library));
}

TEST(MessageBox, ConsoleAnswersTheDefaultButtonWithoutWaiting)
{
    struct Case {
        UINT flags;
        int answer;
    };
    const Case cases[] = {
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_RETRYCANCEL, IDRETRY},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_YESNO | MB_DEFBUTTON3, IDYES},
        {MB_YESNO | MB_DEFBUTTON2 | MB_DEFBUTTON3, IDYES}, // the third button is tested first
        {MB_ICONERROR | 0x7, IDOK},
    };
    DebugCapture capture;
    RedirectedOutput out;
    ResetMessageBoxes();
    for (const Case& c : cases) EXPECT_EQ(LowLevelMessageBox(u"Text", u"Caption", c.flags), c.answer) << c.flags;
    EXPECT_TRUE(RecordedMessageBoxes().empty());
    std::string bytes = out.Bytes();
    EXPECT_EQ(bytes.substr(0, 19), "\r\nCaption\r\n\r\nText\r\n");
    EXPECT_EQ(capture.Lines().at(0), u"Caption");
    EXPECT_EQ(capture.Lines().at(1), u"Text");

    // outside a console the system's box is shown
    SetConsoleApp(false);
    ResetMessageBoxes({IDNO});
    EXPECT_EQ(LowLevelMessageBox(u"T", u"C", MB_YESNO), IDNO);
    SetConsoleApp(true);
    ASSERT_EQ(RecordedMessageBoxes().size(), 1u);
    EXPECT_EQ(RecordedMessageBoxes()[0].Flags, MB_YESNO);
    ResetMessageBoxes();
}

TEST(ThreadException, ShownMessagesEndWithAPointAfterALetter)
{
    struct Case {
        const Char* message;
        const Char* shown;
    };
    const Case cases[] = {
        {u"Disk full", u"Disk full."},
        {u"Done.", u"Done."},
        {u"Stop!", u"Stop!"},
        {u"Code 7", u"Code 7."},
        {u"", u""},
    };
    for (const Case& c : cases) {
        ResetMessageBoxes();
        SetConsoleApp(false);
        TDummyObj::ShowException(EConvertError(c.message));
        SetConsoleApp(true);
        ASSERT_EQ(RecordedMessageBoxes().size(), 1u);
        EXPECT_EQ(RecordedMessageBoxes()[0].Text, c.shown);
        EXPECT_EQ(RecordedMessageBoxes()[0].Caption, u"Error");
    }
    // the innermost exception with a message tells the cause
    try {
        try {
            throw EConvertError(u"inner cause");
        } catch (...) {
            std::throw_with_nested(EConvertError(u"outer"));
        }
    } catch (const Exception& e) {
        ResetMessageBoxes();
        SetConsoleApp(false);
        TDummyObj::ShowException(e);
        SetConsoleApp(true);
        EXPECT_EQ(RecordedMessageBoxes().at(0).Text, u"inner cause.");
    }
    ResetMessageBoxes();
}

namespace {

TResponse g_environmentAnswer;
void AnsweringHook(const std::exception_ptr&, void*, TResponse& response) { response = g_environmentAnswer; }

} // namespace

TEST(ThreadException, ExitCodes)
{
    struct Case {
        const char* what;
        bool hooked;
        TResponse answer;
        std::exception_ptr exception;
        Cardinal exitCode;
        bool shown;
    };
    auto os5 = std::make_exception_ptr(EOSError(u"Access is denied", 5));
    auto plain = std::make_exception_ptr(EConvertError(u"bad"));
    const Case cases[] = {
        {"OS error, not handled", false, {}, os5, 5, true},
        {"not handled", false, {}, plain, 31, true},
        {"handled with a code", true, {0, 7}, plain, 7, false},
        {"handled without a code", true, {0, 0}, plain, 31, false},
        {"failed: shown, code kept", true, {PX_FAILED, 9}, plain, 9, true},
        {"OS error handled", true, {0, 7}, os5, 5, false},
        {"silent abort", false, {}, std::make_exception_ptr(EAbort(u"")), 31, false},
    };
    SetConsoleApp(false);
    for (const Case& c : cases) {
        ResetMessageBoxes();
        g_environmentAnswer = c.answer;
        SetHandleExceptionHook(c.hooked ? AnsweringHook : nullptr);
        EXPECT_EQ(HandleThreadException(c.exception), c.exitCode) << c.what;
        EXPECT_EQ(RecordedMessageBoxes().size(), c.shown ? 1u : 0u) << c.what;
    }
    SetHandleExceptionHook(nullptr);
    SetConsoleApp(true);
    ResetMessageBoxes();

    TResponse response;
    CallHandleExceptionHook(plain, nullptr, response);
    EXPECT_EQ(response.SendResult, PX_NOT_HANDLED);
    EXPECT_EQ(response.ErrorCode, 1);
}

TEST(AppTypes, TagsAndKinds)
{
    EXPECT_TRUE(IsAppType(u""));
    EXPECT_FALSE(IsServiceApp());
    AddAppType(u"SRV");
    EXPECT_TRUE(IsServiceApp());
    EXPECT_FALSE(IsCGIApp());
    EXPECT_DEBUG_DEATH(AddAppType(u""), "empty application-type tag");
}
