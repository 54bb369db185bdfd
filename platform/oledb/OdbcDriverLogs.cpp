// The PostgreSQL ODBC driver's log defaults in a driver list turned off
// (see the header).
#include "oledb/OdbcDriverLogs.h"

#include <cctype>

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
