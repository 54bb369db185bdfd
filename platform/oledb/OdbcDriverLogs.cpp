// The PostgreSQL ODBC driver's log defaults turned off (see the header).
#include "oledb/OdbcDriverLogs.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <sys/mman.h>
#include <unistd.h>

namespace {

std::string TrimmedBlanks(const std::string& Text)
{
    std::size_t Begin = 0, End = Text.size();
    while (Begin < End && (Text[Begin] == ' ' || Text[Begin] == '\t' || Text[Begin] == '\r'))
        ++Begin;
    while (End > Begin && (Text[End - 1] == ' ' || Text[End - 1] == '\t' || Text[End - 1] == '\r'))
        --End;
    return Text.substr(Begin, End - Begin);
}

bool SameLetters(const std::string& A, const char* B)
{
    std::size_t I = 0;
    for (; I < A.size() && B[I] != 0; ++I)
        if (std::tolower(static_cast<unsigned char>(A[I])) != std::tolower(static_cast<unsigned char>(B[I])))
            return false;
    return I == A.size() && B[I] == 0;
}

// The driver reads its defaults from the section named after itself:
// "PostgreSQL Unicode" or "PostgreSQL ANSI", with a "(x64)" on some builds.
bool IsPostgreSqlDriverSection(const std::string& Name)
{
    static const char Prefix[] = "postgresql ";
    if (Name.size() < sizeof Prefix - 1)
        return false;
    return SameLetters(Name.substr(0, sizeof Prefix - 1), Prefix);
}

// The name this process gave the driver manager, while it stands.
std::mutex RedirectLock;
std::string RedirectName;

// A name of the form this file gives: one a parent process set and that
// came with the environment, its descriptor not with it.
bool IsInMemoryListName(const std::string& Name)
{
    const std::size_t At = Name.rfind("proc/self/fd/");
    if (At == std::string::npos || At + 13 == Name.size())
        return false;
    for (std::size_t I = 0; I < At; I += 3)
        if (Name.compare(I, 3, "../") != 0)
            return false;
    return Name.find_first_not_of("0123456789", At + 13) == std::string::npos;
}

// The folder the driver manager reads its driver list from: ODBCSYSINI,
// else the system's configuration folder.
std::string DriverListFolder()
{
    const char* Folder = std::getenv("ODBCSYSINI");
    return Folder != nullptr && *Folder != 0 ? std::string(Folder) : std::string("/etc");
}

} // namespace

std::string WithoutPostgreSqlDriverLogs(const std::string& DriverList, bool& Changed)
{
    Changed = false;
    std::string Out;
    Out.reserve(DriverList.size());
    bool InDriverSection = false;
    std::size_t Start = 0;
    while (Start < DriverList.size()) {
        std::size_t End = DriverList.find('\n', Start);
        const std::size_t Next = End == std::string::npos ? DriverList.size() : End + 1;
        if (End == std::string::npos)
            End = DriverList.size();
        const std::string Line = DriverList.substr(Start, End - Start);
        const std::string Text = TrimmedBlanks(Line);
        std::string Kept = DriverList.substr(Start, Next - Start);
        if (!Text.empty() && Text.front() == '[') {
            const std::size_t Close = Text.find(']');
            InDriverSection = Close != std::string::npos && IsPostgreSqlDriverSection(Text.substr(1, Close - 1));
        } else if (InDriverSection) {
            const std::size_t Equals = Text.find('=');
            if (Equals != std::string::npos) {
                const std::string Key = TrimmedBlanks(Text.substr(0, Equals));
                if (SameLetters(Key, "CommLog") || SameLetters(Key, "Debug")) {
                    if (TrimmedBlanks(Text.substr(Equals + 1)) != "0")
                        Changed = true;
                    Kept = Key + "=0" + (End < DriverList.size() ? "\n" : "");
                }
            }
        }
        Out += Kept;
        Start = Next;
    }
    return Out;
}

void KeepPostgreSqlDriverLogsOff()
{
    static std::once_flag Once;
    std::call_once(Once, [] {
        const char* Chosen = std::getenv("ODBCINSTINI");
        if (Chosen != nullptr && !IsInMemoryListName(Chosen))
            return;
        const std::string Folder = DriverListFolder();
        std::ifstream In(Folder + "/odbcinst.ini", std::ios::binary);
        if (!In)
            return;
        std::ostringstream Text;
        Text << In.rdbuf();
        bool Changed = false;
        const std::string Quiet = WithoutPostgreSqlDriverLogs(Text.str(), Changed);
        if (!Changed)
            return;
        const int Fd = ::memfd_create("odbcinst.ini", MFD_CLOEXEC);
        if (Fd < 0)
            return;
        std::size_t Done = 0;
        while (Done < Quiet.size()) {
            const ssize_t N = ::write(Fd, Quiet.data() + Done, Quiet.size() - Done);
            if (N <= 0) {
                ::close(Fd);
                return;
            }
            Done += static_cast<std::size_t>(N);
        }
        // The driver manager joins the folder and the file name: a name
        // that climbs from the folder's real place to the root reaches the
        // copy. The descriptor stays open for the life of the process.
        char Real[PATH_MAX];
        if (::realpath(Folder.c_str(), Real) == nullptr) {
            ::close(Fd);
            return;
        }
        std::string Name;
        for (const char* C = Real; *C != 0; ++C)
            if (*C == '/' && C[1] != 0)
                Name += "../";
        Name += "proc/self/fd/" + std::to_string(Fd);
        // The environment changes while the process is young: before its
        // first connection, in practice before other threads read it.
        std::lock_guard<std::mutex> Guard(RedirectLock);
        if (::setenv("ODBCINSTINI", Name.c_str(), 1) == 0)
            RedirectName = Name;
    });
}

void PostgreSqlDriverLogsSettled()
{
    std::lock_guard<std::mutex> Guard(RedirectLock);
    if (RedirectName.empty())
        return;
    const char* Current = std::getenv("ODBCINSTINI");
    if (Current != nullptr && RedirectName == Current)
        ::unsetenv("ODBCINSTINI");
    RedirectName.clear();
}
