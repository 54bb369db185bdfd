// Differential test of the decoder: code built here by the system compiler
// (i386 with gcc -m32, and the MinGW i686 compiler where present; x86-64
// for long mode) is decoded instruction by instruction and compared with
// what objdump says of the same bytes: length, branch target and the
// mnemonic through the alias table below.
//
// Known differences, accepted here:
// - a prefix byte repeated ("data16 data16 cs nop" padding) is refused by
//   the decoder on purpose: one invalid byte;
// - ENDBR32/ENDBR64 are hint NOPs to the decoder (same length);
// - objdump's names of the reversed x87 forms of DC and DE (FSUB/FSUBR,
//   FDIV/FDIVR and their popping forms) are the other way round.
#include "pallixlog/EDisAsm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* kSource = R"(
#include <stdarg.h>
typedef unsigned long long u64;
struct big { int a[40]; };
extern int ext(int);
extern void (*hook)(int);
int table(int x) { switch (x) { case 0: return ext(1); case 1: return ext(7); case 2: return x * 9;
  case 3: return ext(x) + 2; case 4: return 11; case 5: return ext(x - 3); default: return -1; } }
double mathy(double a, float b, int n) { double s = 0; for (int i = 0; i < n; ++i) s += a * i / (b + 1.5);
  return s > 100.0 ? (long long)s : s; }
u64 divs(u64 a, u64 b) { return a / b + a % b; }
long long shifts(long long a, int n) { return (a << n) ^ (a >> (n & 31)) ^ (long long)((u64)a >> 3); }
int bits(unsigned x) { return __builtin_ctz(x | 1) + __builtin_clz(x | 1) + __builtin_popcount(x) + __builtin_bswap32(x); }
void copy(struct big* d, const struct big* s) { *d = *s; }
void fill(char* p, int n) { for (int i = 0; i < n; ++i) p[i] = 0; }
int sum(int n, ...) { va_list ap; va_start(ap, n); int s = 0; for (int i = 0; i < n; ++i) s += va_arg(ap, int);
  va_end(ap); return s; }
void indirect(int x) { hook(x); ((void (*)(int))ext)(x); }
int vec(int* a, const short* b, int n) { int s = 0; for (int i = 0; i < n; ++i) { a[i] = a[i] * 3 + b[i]; s += a[i] > 5; } return s; }
float conv(double d, int i, unsigned u, long long l) { return (float)d + (float)i + (float)u + (float)l + (int)d; }
int cmov(int a, int b, int c) { return a < b ? c : a > c ? b : a; }
unsigned char bytes(unsigned char a, signed char b) { return (unsigned char)(a * b + (a >> 2) - (b << 1)); }
short words(short a, unsigned short b) { return (short)(a / 3 + b % 5); }
long long widen(int x) { return x; }
long long bitsof(double d) { long long r; __builtin_memcpy(&r, &d, 8); return r; }
double frombits(long long r) { double d; __builtin_memcpy(&d, &r, 8); return d; }
long long quotient(long long a, long long b) { return a / b; }
)";

struct TObjInsn {
    unsigned Offset = 0;
    std::vector<Byte> Bytes;
    std::string Mnemonic; // prefix words dropped, lower case
    std::string Operands;
    bool RepeatedPrefix = false;
    bool Endbr = false;
};

std::string Run(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

bool HaveTool(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

class TTempDir {
public:
    TTempDir()
    {
        char pattern[] = "/tmp/kvx-disasm-XXXXXX";
        Path = ::mkdtemp(pattern) ? pattern : "";
    }
    ~TTempDir()
    {
        if (!Path.empty()) std::system(("rm -rf '" + Path + "'").c_str());
    }
    std::string Path;
};

std::vector<TObjInsn> Disassemble(const std::string& object, bool i386)
{
    std::string dump =
        Run("objdump -d --insn-width=16 -j .text -M " + std::string(i386 ? "i386,intel" : "intel") + " '" + object + "'");
    std::vector<TObjInsn> out;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        // "  1c:\t8b 45 08             \tmov    eax,DWORD PTR [ebp+0x8]"
        std::size_t colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        std::string off = line.substr(0, colon);
        off.erase(0, off.find_first_not_of(' '));
        if (off.empty() || off.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        std::string rest = line.substr(colon + 2);
        std::size_t tab = rest.find('\t');
        std::string hex = rest.substr(0, tab), text = tab == std::string::npos ? "" : rest.substr(tab + 1);
        TObjInsn in;
        in.Offset = static_cast<unsigned>(std::stoul(off, nullptr, 16));
        std::istringstream hs(hex);
        std::string h;
        while (hs >> h) in.Bytes.push_back(static_cast<Byte>(std::stoul(h, nullptr, 16)));
        if (in.Bytes.empty()) continue;
        std::istringstream ts(text);
        std::string word;
        static const char* prefixes[] = {"rep", "repz", "repnz", "repe", "repne", "lock", "bnd", "notrack",
                                         "data16", "addr32", "cs", "ds", "ss", "es", "fs", "gs"};
        while (ts >> word) {
            bool prefix = false;
            for (const char* p : prefixes) prefix = prefix || word == p;
            if (!prefix) break;
        }
        in.Mnemonic = word;
        std::getline(ts, in.Operands);
        in.Operands.erase(0, in.Operands.find_first_not_of(' '));
        // Within the run of legacy prefixes only: a byte seen twice.
        bool seen[256] = {};
        for (Byte b : in.Bytes) {
            const bool isPrefix = b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x26 ||
                                  b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65;
            if (!isPrefix) break;
            if (seen[b]) in.RepeatedPrefix = true;
            seen[b] = true;
        }
        in.Endbr = in.Mnemonic.rfind("endbr", 0) == 0;
        out.push_back(in);
    }
    return out;
}

std::string Upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// objdump's condition spellings where they differ from the decoder's.
std::string Condition(const std::string& cc)
{
    static const std::map<std::string, std::string> names = {{"E", "Z"}, {"NE", "NZ"}, {"AE", "NB"}, {"NAE", "B"},
                                                             {"C", "B"}, {"NC", "NB"}, {"NA", "BE"}, {"NBE", "A"}};
    auto it = names.find(cc);
    return it == names.end() ? cc : it->second;
}

// The decoder's name for what objdump calls objdumpName.
std::string Alias(const TObjInsn& in, const std::string& ours)
{
    std::string m = Upper(in.Mnemonic);
    for (const char* cc : {"J", "SET", "CMOV"}) {
        std::size_t n = std::strlen(cc);
        if (m.rfind(cc, 0) == 0 && m != "JMP" && ours.rfind(cc, 0) == 0 && ours != "JMP" && ours != "JECXZ") {
            return cc + Condition(m.substr(n));
        }
    }
    static const std::map<std::string, std::string> names = {
        {"PUSHF", "PUSHFD"}, {"POPF", "POPFD"}, {"PUSHA", "PUSHAD"}, {"POPA", "POPAD"},
        {"IRET", "IRETD"},   {"TZCNT", "BSF"},  {"LZCNT", "BSR"},    {"PAUSE", "NOP"},
        {"FWAIT", "WAIT"},   {"RETN", "RET"},   {"LRET", "RETF"}};
    if (auto it = names.find(m); it != names.end()) return it->second;
    if (m == "XCHG" && (in.Operands == "ax,ax" || in.Operands == "eax,eax")) return "NOP";
    // String instructions carry their size in the operands.
    for (const char* s : {"MOVS", "STOS", "LODS", "SCAS", "CMPS", "INS", "OUTS"}) {
        if (m == s) {
            if (in.Operands.find("BYTE") != std::string::npos) return m + "B";
            if (in.Operands.find("DWORD") != std::string::npos) return m + "D";
            if (in.Operands.find("WORD") != std::string::npos) return m + "W";
        }
    }
    // The reversed x87 register forms are named the other way round.
    static const std::map<std::string, std::string> reversed = {
        {"FSUB", "FSUBR"}, {"FSUBR", "FSUB"}, {"FDIV", "FDIVR"}, {"FDIVR", "FDIV"},
        {"FSUBP", "FSUBRP"}, {"FSUBRP", "FSUBP"}, {"FDIVP", "FDIVRP"}, {"FDIVRP", "FDIVP"}};
    if (auto it = reversed.find(m); it != reversed.end() && ours == it->second) return ours;
    return m;
}

struct TCompareResult {
    int Compared = 0;
    std::vector<std::string> Failures;
};

void Compare(const std::vector<TObjInsn>& insns, bool i386, TCompareResult& result)
{
    if (insns.empty()) return;
    const NativeUInt base = i386 ? 0x00401000 : 0x140001000ull;
    std::size_t size = 0;
    for (const TObjInsn& in : insns) size = std::max<std::size_t>(size, in.Offset + in.Bytes.size());
    const std::size_t pages = (size + 0x1000) / 0x1000 + 1;
    TImageCodeView view(base, pages * 0x1000, i386 ? 32 : 64);
    view.SetRange(base, pages * 0x1000, PAGE_EXECUTE_READ);
    for (const TObjInsn& in : insns) std::memcpy(view.Data() + in.Offset, in.Bytes.data(), in.Bytes.size());

    for (const TObjInsn& in : insns) {
        if (in.Mnemonic == "(bad)") continue;
        ++result.Compared;
        TInstruction d;
        DisassembleInstruction(base + in.Offset, false, d, view);
        std::ostringstream where;
        where << (i386 ? "i386 " : "x64 ") << std::hex << in.Offset << " " << in.Mnemonic << " " << in.Operands
              << ": ";
        const unsigned length = static_cast<unsigned>(d.End - d.Start);
        if (in.RepeatedPrefix) {
            if (d.Valid) result.Failures.push_back(where.str() + "repeated prefix accepted");
            continue;
        }
        if (!d.Valid || length != in.Bytes.size()) {
            result.Failures.push_back(where.str() + "length " + std::to_string(length) + " valid " +
                                      std::to_string(d.Valid) + " text " +
                                      std::string(InstructionToText(d).begin(), InstructionToText(d).end()));
            continue;
        }
        const std::string m = Upper(in.Mnemonic);
        const bool call = m.rfind("CALL", 0) == 0;
        const bool jump = (m[0] == 'J' || m.rfind("LOOP", 0) == 0);
        if (d.IsCall != call || d.IsJump != jump) {
            result.Failures.push_back(where.str() + "call/jump class");
            continue;
        }
        if (d.HasRelTarget) {
            unsigned long target = std::strtoul(in.Operands.c_str(), nullptr, 16);
            if (d.Target - base != target) result.Failures.push_back(where.str() + "target");
        }
        if (in.Endbr) continue;
        String mnemonic = InstructionMnemonic(d);
        std::string ours(mnemonic.begin(), mnemonic.end());
        ours = ours.substr(0, ours.find(' '));
        if (Alias(in, ours) != ours) result.Failures.push_back(where.str() + "mnemonic " + ours);
    }
}

std::string Report(const TCompareResult& r)
{
    std::string s;
    for (std::size_t i = 0; i < r.Failures.size() && i < 40; ++i) s += r.Failures[i] + "\n";
    return s;
}

void Build(const std::string& compiler, const std::string& flags, bool i386, TCompareResult& result)
{
    TTempDir dir;
    ASSERT_FALSE(dir.Path.empty());
    const std::string src = dir.Path + "/code.c", obj = dir.Path + "/code.o";
    std::ofstream(src) << kSource;
    const std::string cmd = compiler + " " + flags + " -c '" + src + "' -o '" + obj + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "cannot build with: " << cmd;
        return;
    }
    Compare(Disassemble(obj, i386), i386, result);
}

} // namespace

TEST(DisAsmDifferential, I386ObjectsDecodeAsObjdumpSays)
{
    if (!HaveTool("objdump") || !HaveTool("gcc")) GTEST_SKIP() << "no objdump or gcc";
    TCompareResult result;
    for (const char* flags : {"-m32 -O0", "-m32 -O2", "-m32 -Os", "-m32 -O2 -fPIC", "-m32 -O2 -msse2 -mfpmath=sse",
                              "-m32 -O3 -msse4.1", "-m32 -O2 -march=i686 -fcf-protection"}) {
        Build("gcc", flags, true, result);
    }
    if (HaveTool("i686-w64-mingw32-gcc")) {
        for (const char* flags : {"-O0", "-O2", "-O2 -msse2"}) Build("i686-w64-mingw32-gcc", flags, true, result);
    }
    EXPECT_GT(result.Compared, 1000);
    EXPECT_TRUE(result.Failures.empty()) << result.Failures.size() << " differences:\n" << Report(result);
}

TEST(DisAsmDifferential, X64ObjectsDecodeAsObjdumpSays)
{
    if (!HaveTool("objdump") || !HaveTool("gcc")) GTEST_SKIP() << "no objdump or gcc";
    TCompareResult result;
    for (const char* flags : {"-O0", "-O2", "-Os", "-O2 -fPIC", "-O3 -msse4.1", "-O2 -fcf-protection"})
        Build("gcc", flags, false, result);
    EXPECT_GT(result.Compared, 1000);
    EXPECT_TRUE(result.Failures.empty()) << result.Failures.size() << " differences:\n" << Report(result);
}
