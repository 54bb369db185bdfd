// Crash reports read against the binaries' own symbol tables: a program
// built with this configuration's flags, started as the service starts the
// logger, runs a known call chain on one road after another; every frame of
// its reports that lies in the program or its library must carry the
// module's base as its headers give it, and the name of the symbol whose
// range holds the address as nm lists it. Each road also needs the chain's
// frames present, so that a report without them cannot pass.
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/EUnmangle.h"
#include "rtl/Utf.h"
#include "windows/ProcessServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>

#if defined(KVX_SYMCHECK_EXE)

namespace symchecktests {

// The command's output; its exit status, when asked, -1 where it did not
// exit by itself.
std::string SymCheckCommand(const std::string& command, int* status = nullptr)
{
    std::string out;
    if (status) *status = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        const int wait = ::pclose(pipe);
        if (status && wait != -1 && WIFEXITED(wait)) *status = WEXITSTATUS(wait);
    }
    return out;
}

struct TSymbol {
    std::uint64_t Value, Size;
    std::string Name;
};

// A file as nm and readelf describe it.
struct TBinary {
    std::uint64_t LowestLoad = ~std::uint64_t(0), HighestLoad = 0;
    std::vector<TSymbol> Symbols;

    explicit TBinary(const std::string& file)
    {
        std::istringstream segments(SymCheckCommand("readelf -lW '" + file + "'"));
        for (std::string line; std::getline(segments, line);) {
            std::istringstream words(line);
            std::string type, offset, vaddr, paddr, filesz, memsz;
            if (!(words >> type >> offset >> vaddr >> paddr >> filesz >> memsz) || type != "LOAD") continue;
            const std::uint64_t v = std::stoull(vaddr, nullptr, 16), m = std::stoull(memsz, nullptr, 16);
            LowestLoad = std::min(LowestLoad, v & ~std::uint64_t(0xFFF));
            HighestLoad = std::max(HighestLoad, v + m);
        }
        std::istringstream symbols(SymCheckCommand("nm -S --defined-only '" + file + "'"));
        for (std::string line; std::getline(symbols, line);) {
            std::istringstream words(line);
            std::string value, size, type, name;
            if (!(words >> value >> size >> type >> name)) continue;
            if (type.size() != 1 || std::string("tTwWiI").find(type[0]) == std::string::npos) continue;
            Symbols.push_back({std::stoull(value, nullptr, 16), std::stoull(size, nullptr, 16), name});
        }
    }

    // Every symbol whose range holds the address (aliases share one).
    std::vector<std::string> Holding(std::uint64_t vaddr) const
    {
        std::vector<std::string> names;
        for (const TSymbol& s : Symbols)
            if (vaddr >= s.Value && vaddr - s.Value < s.Size) names.push_back(s.Name);
        return names;
    }
};

struct TFrame {
    int Index;
    std::uint64_t Thread, Stack, Address, Module, Methods;
    std::string Unit, Proc;
    std::string Line;
};

struct TRun {
    std::map<std::string, std::uint64_t> Modules; // file -> base from its headers
    std::vector<std::vector<TFrame>> Reports;
    std::string Output;
    int Status = -1;
};

TRun RunRoad(const std::string& road)
{
    TRun run;
    run.Output = SymCheckCommand(std::string("'") + KVX_SYMCHECK_EXE + "' " + road + " 2>&1", &run.Status);
    std::istringstream lines(run.Output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "module") {
            std::string file, base;
            words >> file >> base;
            run.Modules[file] = std::stoull(base, nullptr, 16);
        } else if (kind == "report") {
            run.Reports.emplace_back();
        } else if (kind == "frame" && !run.Reports.empty()) {
            const std::size_t tab = line.find('\t');
            std::istringstream head(line.substr(0, tab));
            std::string word, thread, stack, address, module, methods;
            TFrame f{};
            head >> word >> f.Index >> thread >> stack >> address >> module >> methods;
            f.Thread = std::stoull(thread, nullptr, 16);
            f.Stack = std::stoull(stack, nullptr, 16);
            f.Address = std::stoull(address, nullptr, 16);
            f.Module = std::stoull(module, nullptr, 16);
            f.Methods = std::stoull(methods, nullptr, 16);
            const std::size_t tab2 = line.find('\t', tab + 1);
            f.Unit = line.substr(tab + 1, tab2 - tab - 1);
            f.Proc = tab2 == std::string::npos ? std::string() : line.substr(tab2 + 1);
            f.Line = line;
            run.Reports.back().push_back(f);
        }
    }
    return run;
}

struct TRoadCase {
    const char* Road;
    // Mangled-name pieces of the chain's frames the first report must hold.
    std::vector<std::string> Chain;
    // The piece the report's first frame must be in ("" for any).
    std::string First;
    // No frame twice (the same address at the same stack slot).
    bool Distinct;
    // Nothing catches the raise: the process ends after its one report,
    // with the exit code of an unhandled language exception.
    bool Fatal = false;
};

TEST(SymbolTableCheck, EveryFrameInTheProgramOrItsLibraryIsTheSymbolThatHoldsIt)
{
    const std::vector<std::string> full = {"6BottomEi", "6HelperEi", "15LibraryCallbackEi",
                                           "kvx_symcheck_library_call", "5OuterEv"};
    const TRoadCase cases[] = {
        {"worker", full, "6BottomEi", false},
        {"rethrow", {"15LibraryCallbackEi", "kvx_symcheck_library_call", "5OuterEv"}, "", false},
        {"logger", {"TPallixBaseStackList6Delete", "6BottomEi", "6HelperEi", "kvx_symcheck_library_call", "5OuterEv"},
         "TPallixBaseStackList6Delete", false},
        {"other-thread", {"18HandleOnThisThread", "6BottomEi", "6HelperEi", "kvx_symcheck_library_call", "5OuterEv"},
         "18HandleOnThisThread", false},
        {"uncaught", {"14HandleUncaught", "6BottomEi", "6HelperEi", "kvx_symcheck_library_call", "5OuterEv"},
         "14HandleUncaught", false, true},
        {"hang", full, "6BottomEi", true},
        {"later", full, "6BottomEi", false},
    };
    // The files are the same on every road: each is read once.
    std::map<std::string, TBinary> binaries;
    for (const TRoadCase& c : cases) {
        SCOPED_TRACE(c.Road);
        const TRun run = RunRoad(c.Road);
        SCOPED_TRACE(run.Output);
        ASSERT_EQ(run.Modules.size(), 2u);
        if (c.Fatal) {
            EXPECT_EQ(run.Status, ProcessExitStatus(LANGUAGE_EXCEPTION_CODE_FIRST));
            EXPECT_EQ(run.Reports.size(), 1u);
        } else {
            EXPECT_EQ(run.Status, 0);
        }
        ASSERT_FALSE(run.Reports.empty());
        for (const auto& [file, base] : run.Modules)
            if (!binaries.count(file)) binaries.emplace(file, TBinary(file));

        const std::vector<TFrame>& report = run.Reports.front();
        std::vector<std::string> symbolsSeen; // in order, one per frame in our files
        std::string firstSymbol;
        int checked = 0;
        std::set<std::pair<std::uint64_t, std::uint64_t>> slots;
        for (const TFrame& f : report) {
            SCOPED_TRACE(f.Line);
            if (c.Distinct && f.Stack != 0) {
                EXPECT_TRUE(slots.insert({f.Stack, f.Address}).second) << "a frame twice";
            }
            std::string holder;
            for (const auto& [file, base] : run.Modules) {
                const TBinary& bin = binaries.at(file);
                if (f.Address < base || f.Address - base >= bin.HighestLoad - bin.LowestLoad) continue;
                ++checked;
                EXPECT_EQ(f.Module, base) << "module base of " << file;
                const std::vector<std::string> names = bin.Holding(f.Address - base + bin.LowestLoad);
                if (names.empty()) break; // code no symbol sizes: nothing to read it against
                bool match = false;
                std::string expected;
                for (const std::string& name : names) {
                    String unit, proc;
                    UnmangleName(UTF8ToString(name), unit, proc);
                    // The unit a report shows may be the module's name where
                    // the symbol has none of its own, and the report splits a
                    // qualified procedure into class and name: the name is
                    // the test, with its qualification if the report kept it.
                    std::string full = StringToUTF8(proc);
                    for (std::size_t at; (at = full.find("::")) != std::string::npos;) full.replace(at, 2, ".");
                    expected = StringToUTF8(unit) + "|" + full;
                    if (full == f.Proc || (full.size() > f.Proc.size() && !f.Proc.empty() &&
                                           full.compare(full.size() - f.Proc.size(), f.Proc.size(), f.Proc) == 0 &&
                                           full[full.size() - f.Proc.size() - 1] == '.'))
                        match = true;
                }
                EXPECT_TRUE(match) << "named " << f.Unit << "." << f.Proc << ", the symbol table says " << names[0] << " (" << expected << ")";
                holder = names[0];
                break;
            }
            if (&f == &report.front()) firstSymbol = holder;
            if (!holder.empty()) symbolsSeen.push_back(holder);
        }
        EXPECT_GT(checked, 0);
        for (const std::string& piece : c.Chain)
            EXPECT_TRUE(std::any_of(symbolsSeen.begin(), symbolsSeen.end(),
                                    [&](const std::string& s) { return s.find(piece) != std::string::npos; }))
                << "no frame in " << piece;
        if (!c.First.empty()) {
            EXPECT_NE(firstSymbol.find(c.First), std::string::npos) << "first frame: " << firstSymbol;
        }
    }
}

} // namespace symchecktests

#endif
