// TRegExpr against std::regex and PCRE2 without JIT on the same searches.
//
// std::regex cannot search std::u16string (there are no char16_t regex
// traits), so it runs as std::wregex (ECMAScript) on a std::wstring copy of
// each text; the copies are made before timing. PCRE2 runs its 16-bit
// library on the very same UTF-16 buffers as TRegExpr.
//
// After the runs a table gives each search's time relative to std::regex and
// to PCRE2 (below 1.0 means TRegExpr is faster); the goals are at most 1.0
// against std::regex and at most 2.0 against PCRE2, and a miss makes the
// program exit non-zero.
#include "benchmarks/BenchSupport.h"
#include "engines/RegExpr.h"

#include <benchmark/benchmark.h>
#include <pcre2.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::uint32_t rng = 12345;
std::uint32_t Rand()
{
    rng = rng * 1103515245u + 12345u;
    return rng >> 8;
}

const std::vector<String>& Vocabulary()
{
    static const std::vector<String> words = [] {
        std::vector<String> w;
        const char* base[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit",
                              "sed", "do", "eiusmod", "tempor", "incididunt", "ut", "labore", "et", "dolore",
                              "magna", "aliqua", "enim", "ad", "minim", "veniam", "quis", "nostrud",
                              "exercitation", "ullamco", "laboris", "nisi", "aliquip", "ex", "ea", "commodo",
                              "consequat", "duis", "aute", "irure", "in", "reprehenderit", "voluptate",
                              "velit", "esse", "cillum", "fugiat", "nulla", "pariatur", "excepteur", "sint",
                              "occaecat", "cupidatat", "non", "proident", "sunt", "culpa", "qui", "officia",
                              "deserunt", "mollit", "anim", "id", "est", "laborum", "alpha", "echo", "golf",
                              "hotel", "india", "2024", "x86", "R2D2"};
        for (const char* b : base) w.push_back(String(b, b + std::char_traits<char>::length(b)));
        return w;
    }();
    return words;
}

// About 1 MB (2^20 characters) of words, blanks and some punctuation.
const String& Words()
{
    static const String text = [] {
        String t;
        const auto& v = Vocabulary();
        while (t.size() < (1u << 20)) {
            t += v[Rand() % v.size()];
            std::uint32_t r = Rand() % 20;
            t += r == 0 ? u", " : r == 1 ? u".\n" : u" ";
        }
        t.resize(1u << 20);
        return t;
    }();
    return text;
}

// The same text with the literal searched for near its end.
const String& LiteralText()
{
    static const String text = [] {
        String t = Words();
        const String needle = u"needle";
        t.replace(t.size() - 100, needle.size(), needle);
        return t;
    }();
    return text;
}

const std::vector<String>& Addresses()
{
    static const std::vector<String> list = [] {
        const char* dirs[] = {"N", "S", "E", "W", "NE", "NW", "SE", "SW", "NORTH", ""};
        const char* streets[] = {"MAIN ST", "5TH AVE", "ELM ST", "OAK DR", "BROADWAY", "PINE RD", "LAKE BLVD"};
        std::vector<String> l;
        for (int i = 0; i < 100000; ++i) {
            std::string a;
            if (Rand() % 5) a += std::to_string(Rand() % 20000) + (Rand() % 8 ? " " : "\t");
            const char* d = dirs[Rand() % 10];
            if (*d) a += std::string(d) + " ";
            a += streets[Rand() % 7];
            l.push_back(String(a.begin(), a.end()));
        }
        return l;
    }();
    return list;
}

std::wstring Wide(const String& s) { return std::wstring(s.begin(), s.end()); }

const String kAddress1 = u"^\\b\\d{1,}\\s\\b?";
const String kAddress2 = u"^\\b(NE|NW|SE|SW|N|S|E|W)\\s\\B?";
// std::regex (libstdc++) and PCRE2 refuse a quantified assertion ("\b?"); an
// optional zero-width assertion always holds, so they get the expressions
// without it.
const String kAddress1Std = u"^\\b\\d{1,}\\s";
const String kAddress2Std = u"^\\b(NE|NW|SE|SW|N|S|E|W)\\s";
const String kTokens = u"\\w+";
const String kAlternation = u"alpha|bravo|charlie|delta|echo|foxtrot|golf|hotel|india|juliet";
const String kLiteral = u"needle";

struct Pcre {
    pcre2_code_16* code = nullptr;
    pcre2_match_data_16* md = nullptr;
    explicit Pcre(const String& pattern)
    {
        int err;
        PCRE2_SIZE off;
        code = pcre2_compile_16(reinterpret_cast<PCRE2_SPTR16>(pattern.data()), pattern.size(), 0, &err, &off,
                                nullptr);
        if (!code) throw std::runtime_error("pcre2 compile");
        md = pcre2_match_data_create_from_pattern_16(code, nullptr);
    }
    ~Pcre()
    {
        pcre2_match_data_free_16(md);
        pcre2_code_free_16(code);
    }
    // Start of the match from `start`, -1 when none; end goes to *end.
    long Find(const String& s, size_t start, size_t* end)
    {
        int rc = pcre2_match_16(code, reinterpret_cast<PCRE2_SPTR16>(s.data()), s.size(), start, 0, md, nullptr);
        if (rc < 0) return -1;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer_16(md);
        *end = ov[1];
        return long(ov[0]);
    }
    long Count(const String& s)
    {
        long n = 0;
        size_t pos = 0, end = 0;
        while (pos <= s.size()) {
            long at = Find(s, pos, &end);
            if (at < 0) break;
            ++n;
            pos = end > size_t(at) ? end : end + 1;
        }
        return n;
    }
};

long KvxCount(TRegExpr& re, const String& s)
{
    long n = 0;
    if (re.Exec(s)) {
        ++n;
        while (re.ExecNext()) ++n;
    }
    return n;
}

long StdCount(const std::wregex& re, const std::wstring& s)
{
    return long(std::distance(std::wsregex_iterator(s.begin(), s.end(), re), std::wsregex_iterator()));
}

// --- a literal in 1 MB of text
void Literal_KVX(benchmark::State& st)
{
    TRegExpr re;
    re.SetExpression(kLiteral);
    re.SetInputString(LiteralText());
    long pos = 0;
    for (auto _ : st) {
        re.ExecPos(1);
        pos = re.GetMatchPos(0);
    }
    st.counters["pos"] = double(pos);
}
void Literal_StdRegex(benchmark::State& st)
{
    std::wregex re(Wide(kLiteral));
    std::wstring text = Wide(LiteralText());
    long pos = 0;
    for (auto _ : st) {
        std::wsmatch m;
        std::regex_search(text, m, re);
        pos = long(m.position(0)) + 1;
    }
    st.counters["pos"] = double(pos);
}
void Literal_PCRE2(benchmark::State& st)
{
    Pcre re(kLiteral);
    long pos = 0;
    size_t end;
    for (auto _ : st) pos = re.Find(LiteralText(), 0, &end) + 1;
    st.counters["pos"] = double(pos);
}

// --- the address splitter's two expressions over 100,000 addresses
void Addresses_KVX(benchmark::State& st)
{
    TRegExpr a, b;
    a.SetExpression(kAddress1);
    b.SetExpression(kAddress2);
    long n = 0;
    for (auto _ : st) {
        n = 0;
        for (const String& s : Addresses()) n += a.Exec(s) + b.Exec(s);
    }
    st.counters["matches"] = double(n);
}
void Addresses_StdRegex(benchmark::State& st)
{
    std::wregex a(Wide(kAddress1Std)), b(Wide(kAddress2Std));
    std::vector<std::wstring> list;
    for (const String& s : Addresses()) list.push_back(Wide(s));
    long n = 0;
    for (auto _ : st) {
        n = 0;
        for (const auto& s : list) n += std::regex_search(s, a) + std::regex_search(s, b);
    }
    st.counters["matches"] = double(n);
}
void Addresses_PCRE2(benchmark::State& st)
{
    Pcre a(kAddress1Std), b(kAddress2Std);
    long n = 0;
    size_t end;
    for (auto _ : st) {
        n = 0;
        for (const String& s : Addresses()) n += (a.Find(s, 0, &end) >= 0) + (b.Find(s, 0, &end) >= 0);
    }
    st.counters["matches"] = double(n);
}

// --- «\w+» tokenizing 1 MB of words, and an alternation of ten words
void Count_KVX(benchmark::State& st, const String& pattern)
{
    TRegExpr re;
    re.SetExpression(pattern);
    long n = 0;
    for (auto _ : st) n = KvxCount(re, Words());
    st.counters["matches"] = double(n);
}
void Count_StdRegex(benchmark::State& st, const String& pattern)
{
    std::wregex re(Wide(pattern));
    std::wstring text = Wide(Words());
    long n = 0;
    for (auto _ : st) n = StdCount(re, text);
    st.counters["matches"] = double(n);
}
void Count_PCRE2(benchmark::State& st, const String& pattern)
{
    Pcre re(pattern);
    long n = 0;
    for (auto _ : st) n = re.Count(Words());
    st.counters["matches"] = double(n);
}

} // namespace

int main(int argc, char** argv)
{
    // Measured one after the other for half a second each, a ratio moved
    // with whatever else the machine did meanwhile (Addresses against PCRE2
    // read 1.73 to 2.36 on cores shared with a test run). The searches run
    // in interleaved rounds instead, each about 50 ms of a quiet machine's
    // time, and the median of the rounds' ratios is judged.
    constexpr int Rounds = 9;
    // The texts are made before timing; the first round would pay for them.
    LiteralText();
    Addresses();
    const auto us = benchmark::kMicrosecond, ms = benchmark::kMillisecond;
    auto count = [](void (*run)(benchmark::State&, const String&), const String& pattern) {
        return [run, &pattern](benchmark::State& st) { run(st, pattern); };
    };
    const std::vector<bench::RoundCase> cases = {
        {"Literal/KVX", Literal_KVX, 50, us},
        {"Literal/StdRegex", Literal_StdRegex, 4, us},
        {"Literal/PCRE2", Literal_PCRE2, 16, us},
        {"Addresses/KVX", Addresses_KVX, 4, ms},
        {"Addresses/StdRegex", Addresses_StdRegex, 1, ms},
        {"Addresses/PCRE2", Addresses_PCRE2, 6, ms},
        {"Tokens/KVX", count(Count_KVX, kTokens), 6, ms},
        {"Tokens/StdRegex", count(Count_StdRegex, kTokens), 1, ms},
        {"Tokens/PCRE2", count(Count_PCRE2, kTokens), 5, ms},
        {"Alternation/KVX", count(Count_KVX, kAlternation), 3, ms},
        {"Alternation/StdRegex", count(Count_StdRegex, kAlternation), 1, ms},
        {"Alternation/PCRE2", count(Count_PCRE2, kAlternation), 2, ms},
    };

    std::vector<bench::RatioGoal> goals;
    for (const char* c : {"Literal", "Addresses", "Tokens", "Alternation"}) {
        const std::string k(c);
        goals.push_back({k + "/KVX", k + "/StdRegex", 1.0});
        goals.push_back({k + "/KVX", k + "/PCRE2", 2.0});
    }
    return bench::RunRoundsWithRatios(argc, argv, "TRegExpr time relative to the others:", cases, Rounds, goals);
}
