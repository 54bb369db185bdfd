// The service executable's outside input: its command line, and the path
// it writes into its systemd unit file.
//
// The input is the arguments separated by NUL bytes. Parsing either answers
// a consistent command line (a run count only for the console mode) or
// raises the usage error; nothing else escapes. The whole input taken as the
// executable's path either is refused or yields a unit file whose lines are
// exactly the fixed ones: no path can add a line (a setting) of its own; and
// taken as a value of the service's environment file, it adds exactly one.
#include "windows/Services.h"

#include "FuzzSupport.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i)
        if (i == input.size() || input[i] == '\0') {
            if (i > start || i < input.size())
                args.push_back(input.substr(start, i - start));
            start = i + 1;
        }
    try {
        const TServiceCommandLine r = ParseServiceCommandLine(args);
        FuzzCheck(r.Runs >= 0);
        FuzzCheck(r.Runs == 0 || r.Mode == TServiceMode::Console);
    } catch (const EServiceUsage&) {
    }

    static TService* service = [] {
        auto* s = new TService(nullptr);
        s->SetName(u"Fuzz");
        s->SetDisplayName(u"Fuzz service");
        return s;
    }();
    static const std::size_t fixedLines = [] {
        const std::string text = TServiceApplication::UnitFileText(*service, "/bin/true");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }();
    try {
        const std::string text = TServiceApplication::UnitFileText(*service, input);
        // The comment line names the path as it is; every other line is fixed.
        FuzzCheck(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == fixedLines);
    } catch (const EServiceInstall&) {
    }
    // The whole input as a variable's value in the environment file: refused,
    // or one line of its own after the fixed ones.
    static const std::size_t envLines = [] {
        const std::string text = TServiceApplication::EnvironmentFileText({});
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }();
    try {
        const std::string text = TServiceApplication::EnvironmentFileText({{"KVX_DRIVES", input}});
        FuzzCheck(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == envLines + 1);
    } catch (const EServiceInstall&) {
    }
    return 0;
}
