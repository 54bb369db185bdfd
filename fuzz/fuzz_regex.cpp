// Feeds modifier, expression and subject texts through compilation, the
// searches and the text operations of TRegExpr. Input layout: settings,
// a 0 byte, the expression, a 0 byte, the subject. Bytes below 0xF0 stand
// for the character of the same code; the bytes from 0xF0 up stand for
// characters the engine treats specially (line separators, Cyrillic range
// ends, characters whose case mapping is unusual, a lone surrogate).
// In the settings, the digits 1 to 5 change the line separators, the word
// and space characters and the case inversion, and 6 repeats the subject to
// some thousands of characters, so that a short input can show a search
// whose cost grows faster than its subject; everything else goes to
// ModifierStr.
#include "engines/RegExpr.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

const Char kSpecial[16] = {0x0085, 0x2028, 0x2029, 0x2026, 0x0430, 0x044F, 0x0451, 0x0410,
                           0x042F, 0x0401, 0x0130, 0x017F, 0x20AC, 0xFFFF, 0xD800, 0x00DF};

// Subjects of thousands of characters, so that searches whose cost grows
// faster than their subject stand out as slow units; the engine's step
// limit bounds each search. Split and Replace run a search per piece, so
// they only get subjects short enough to keep an input fast.
constexpr size_t kMaxExpression = 160;
constexpr size_t kMaxSubject = 4096;
constexpr size_t kRepeatedSubject = 3000;
constexpr size_t kMaxSplitSubject = 256;

String Decode(const std::uint8_t* p, size_t n, size_t max)
{
    String s;
    for (size_t i = 0; i < n && s.size() < max; ++i) s.push_back(p[i] >= 0xF0 ? kSpecial[p[i] - 0xF0] : Char(p[i]));
    return s;
}

void Check(bool ok)
{
    if (!ok) std::abort();
}

void CheckMatch(TRegExpr& re, const String& subject)
{
    Integer len = Integer(subject.size());
    Integer pos = re.GetMatchPos(0);
    Integer mlen = re.GetMatchLen(0);
    Check(pos >= 1 && mlen >= 0 && pos + mlen - 1 <= len);
    for (Integer i = 1; i < TRegExpr::NSUBEXP; ++i) {
        Integer p = re.GetMatchPos(i);
        if (p < 0) continue;
        Check(p >= 1 && re.GetMatchLen(i) >= 0 && p + re.GetMatchLen(i) - 1 <= len);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    std::vector<size_t> cuts;
    for (size_t i = 0; i < size && cuts.size() < 2; ++i)
        if (data[i] == 0) cuts.push_back(i);
    size_t e1 = cuts.size() > 0 ? cuts[0] : size;
    size_t s2 = std::min(size, e1 + 1);
    size_t e2 = cuts.size() > 1 ? cuts[1] : size;
    size_t s3 = std::min(size, e2 + 1);
    String mods = Decode(data, e1, 12);
    String expr = Decode(data + s2, e2 - s2, kMaxExpression);
    String subject = Decode(data + s3, size - s3, kMaxSubject);

    TRegExpr re;
    String modLetters;
    for (Char c : mods) {
        switch (c) {
        case u'6':
            if (!subject.empty()) {
                const String unit = subject;
                while (subject.size() < kRepeatedSubject) subject += unit;
            }
            break;
        case u'1': re.SetLinePairedSeparator(u""); break;
        case u'2': re.SetLineSeparators(u"\n\u0085"); break;
        case u'3': re.SetWordChars(u"ab\u0430"); break;
        case u'4': re.SetSpaceChars(u""); break;
        case u'5': re.SetInvertCase([](Char ch) { return Char(ch ^ 0x20); }); break;
        default: modLetters.push_back(c); break;
        }
    }
    try {
        re.SetModifierStr(modLetters);
    } catch (const ERegExpr&) {
    }
    re.SetExpression(expr);
    const String subjectToNul = subject.substr(0, subject.find(u'\0'));

    // A search may run up to the engine's step limit before it gives up;
    // once one phase was that slow the remaining ones, which repeat the
    // search at every position, are skipped rather than reported as a hang.
    auto started = std::chrono::steady_clock::now();
    auto slow = [&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300); };
    try {
        if (re.Exec(subject)) {
            CheckMatch(re, subjectToNul);
            re.Substitute(u"[$&|$1|${2}|\\$3|$14|$99]");
            for (int i = 0; i < 64 && !slow() && re.ExecNext(); ++i) CheckMatch(re, subjectToNul);
        }
        re.Dump();
    } catch (const ERegExpr&) {
    }
    if (slow() || subject.size() > kMaxSplitSubject) return 0;
    try {
        TStringList parts;
        re.Split(subject, &parts);
        Check(parts.GetCount() > 0);
    } catch (const ERegExpr&) {
    }
    if (slow()) return 0;
    try {
        re.Replace(subject, u"<$1$&>", true);
        re.Substitute(subject);
    } catch (const ERegExpr&) {
    }
    return 0;
}
