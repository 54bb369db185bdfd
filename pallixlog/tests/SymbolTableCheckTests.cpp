// Crash reports read against the binaries' own symbol tables: a program
// built with this configuration's flags, started as the service starts the
// logger, runs a known call chain on one road after another, linked as a
// position-independent executable and again at a fixed address. Every road
// gives exactly one report; every frame of it that lies in the program or
// its library must carry the module's base as its headers give it, and the
// name c++filt reads for the symbol whose range holds the address as nm
// lists it. Each road also needs the chain's frames present, so that a
// report without them cannot pass.
#include "LoggerTestSupport.h"
#include "pallixlog/EExceptionReaders.h"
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

using logtest::ToolOutput;

struct TSymbol {
    std::uint64_t Value, Size;
    std::string Name;
    // As c++filt reads it without parameters, the form a report shows.
    std::string Reading;
};

// Every "::" a ".", as a report separates a name's parts.
std::string Dotted(std::string name)
{
    for (std::size_t at; (at = name.find("::")) != std::string::npos;) name.replace(at, 2, ".");
    return name;
}

// A file as nm and readelf describe it.
struct TBinary {
    std::uint64_t LowestLoad = ~std::uint64_t(0), HighestLoad = 0;
    std::vector<TSymbol> Symbols;

    explicit TBinary(const std::string& file)
    {
        std::istringstream segments(ToolOutput("readelf -lW '" + file + "'"));
        for (std::string line; std::getline(segments, line);) {
            std::istringstream words(line);
            std::string type, offset, vaddr, paddr, filesz, memsz;
            if (!(words >> type >> offset >> vaddr >> paddr >> filesz >> memsz) || type != "LOAD") continue;
            const std::uint64_t v = std::stoull(vaddr, nullptr, 16), m = std::stoull(memsz, nullptr, 16);
            LowestLoad = std::min(LowestLoad, v & ~std::uint64_t(0xFFF));
            HighestLoad = std::max(HighestLoad, v + m);
        }
        // c++filt reads nm's lines one for one: the name is the rest of the
        // line after value, size and type (a read name holds blanks).
        const std::string nm = "nm -S --defined-only '" + file + "'";
        std::istringstream symbols(ToolOutput(nm)), readings(ToolOutput(nm + " | c++filt -p"));
        for (std::string line, read; std::getline(symbols, line) && std::getline(readings, read);) {
            std::istringstream words(line);
            std::string value, size, type, name;
            if (!(words >> value >> size >> type >> name)) continue;
            if (type.size() != 1 || std::string("tTwWiI").find(type[0]) == std::string::npos) continue;
            std::istringstream readWords(read);
            std::string readValue, readSize, readType;
            readWords >> readValue >> readSize >> readType;
            std::string reading;
            std::getline(readWords >> std::ws, reading);
            EXPECT_EQ(readValue + readSize + readType, value + size + type) << "nm and c++filt out of step";
            Symbols.push_back({std::stoull(value, nullptr, 16), std::stoull(size, nullptr, 16), name, reading});
        }
    }

    // Every symbol whose range holds the address (aliases share one).
    std::vector<const TSymbol*> Holding(std::uint64_t vaddr) const
    {
        std::vector<const TSymbol*> found;
        for (const TSymbol& s : Symbols)
            if (vaddr >= s.Value && vaddr - s.Value < s.Size) found.push_back(&s);
        return found;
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
    std::vector<std::string> Classes; // of the reports, in order
    std::string Output;
    int Status = -1;
};

TRun RunRoad(const std::string& program, const std::string& road)
{
    TRun run;
    run.Output = ToolOutput("'" + program + "' " + road + " 2>&1", &run.Status);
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
            run.Classes.emplace_back();
            words >> run.Classes.back();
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
    // The report's exception class.
    const char* Class;
    // Mangled-name pieces of the chain's frames the first report must hold.
    std::vector<std::string> Chain;
    // The piece the report's first frame must be in ("" for any).
    std::string First;
    // No frame twice (the same address at the same stack slot).
    bool Distinct;
    // Nothing catches the raise: the process ends after the report, with
    // the exit code of an unhandled language exception.
    bool Fatal = false;
};

// elfType: how readelf names the program's kind ("DYN" for a
// position-independent executable, "EXEC" for a fixed address).
void CheckEveryRoad(const std::string& program, const std::string& elfType)
{
    EXPECT_NE(ToolOutput("readelf -h '" + program + "'").find("Type:                              " + elfType),
              std::string::npos)
        << program << " is not linked as the test needs";
    const std::vector<std::string> full = {"6BottomEi", "6HelperEi", "15LibraryCallbackEi",
                                           "kvx_symcheck_library_call", "5OuterEv"};
    const TRoadCase cases[] = {
        {"worker", "EConvertError", full, "6BottomEi", false},
        {"rethrow", "EConvertError", {"15LibraryCallbackEi", "kvx_symcheck_library_call", "5OuterEv"}, "", false},
        {"logger", "EListError", {"TPallixBaseStackList6Delete", "6BottomEi", "6HelperEi", "kvx_symcheck_library_call", "5OuterEv"},
         "TPallixBaseStackList6Delete", false},
        {"other-thread", "EConvertError", {"18HandleOnThisThread", "6BottomEi", "6HelperEi", "kvx_symcheck_library_call", "5OuterEv"},
         "18HandleOnThisThread", false},
        {"uncaught", "EConvertError", {"14HandleUncaught", "6BottomEi", "6HelperEi", "kvx_symcheck_library_call", "5OuterEv"},
         "14HandleUncaught", false, true},
        // The run time's unwinder, its terminate call and the compiler's
        // helper for it lie between the program's frame and the handler.
        {"noexcept", "EConvertError", {"14HandleNoexcept", "6BottomEi", "6HelperEi", "kvx_symcheck_library_call", "5OuterEv"},
         "14HandleNoexcept", false, true},
        // A run time apart from the program calls the handler, with a
        // stale return address of the program among its own frames.
        {"library-terminate", "EConvertError",
         {"15HandleInLibrary", "6BottomEi", "6HelperEi", "kvx_symcheck_library_call", "5OuterEv"}, "15HandleInLibrary",
         false, true},
        {"hang", "EFrozenApplication", full, "6BottomEi", true},
        {"later", "EConvertError", full, "6BottomEi", false},
    };
    // The files are the same on every road: each is read once.
    std::map<std::string, TBinary> binaries;
    for (const TRoadCase& c : cases) {
        SCOPED_TRACE(c.Road);
        const TRun run = RunRoad(program, c.Road);
        SCOPED_TRACE(run.Output);
        ASSERT_EQ(run.Modules.size(), 2u);
        EXPECT_EQ(run.Status, c.Fatal ? ProcessExitStatus(LANGUAGE_EXCEPTION_CODE_FIRST) : 0);
        EXPECT_EQ(run.Reports.size(), 1u);
        ASSERT_FALSE(run.Reports.empty());
        EXPECT_EQ(run.Classes.front(), c.Class);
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
                const std::vector<const TSymbol*> held = bin.Holding(f.Address - base + bin.LowestLoad);
                if (held.empty()) break; // code no symbol sizes: nothing to read it against
                // The unit a report shows may be the module's name where the
                // symbol has none of its own, and the report splits a
                // qualified procedure into class and name: the name is the
                // test, with its qualification if the report kept it.
                const std::string proc = Dotted(f.Proc);
                bool match = false;
                for (const TSymbol* s : held) {
                    const std::string full = Dotted(s->Reading);
                    if (full == proc || (full.size() > proc.size() && !proc.empty() &&
                                         full.compare(full.size() - proc.size(), proc.size(), proc) == 0 &&
                                         full[full.size() - proc.size() - 1] == '.'))
                        match = true;
                }
                EXPECT_TRUE(match) << "named " << f.Unit << "." << f.Proc << ", the symbol table says "
                                   << held[0]->Name << ", which c++filt reads " << held[0]->Reading;
                holder = held[0]->Name;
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

TEST(SymbolTableCheck, EveryFrameInTheProgramOrItsLibraryIsTheSymbolThatHoldsIt) { CheckEveryRoad(KVX_SYMCHECK_EXE, "DYN"); }

// The heap lies right after a program linked at a fixed address, and so
// does everything the program and the logger allocate there.
TEST(SymbolTableCheck, AProgramLinkedAtAFixedAddressReadsTheSame) { CheckEveryRoad(KVX_SYMCHECK_NOPIE_EXE, "EXEC"); }

} // namespace symchecktests

#endif
