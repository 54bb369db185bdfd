// Address splitting over the regular-expression engine. Each expression
// ends with the whitespace character after the part it takes, so the part
// is the match less its last character and the rest begins right after the
// match. The direction alternatives list the two-letter directions first:
// alternatives are tried from left to right, and "N" would otherwise take
// the first letter of "NE".
#include "service/utGeoValidationLib.h"

#include "engines/RegExpr.h"

#include <cassert>

namespace {

constexpr StringView HouseNumberExpr = u"^\\b\\d{1,}\\s\\b?";
constexpr StringView DirectionExpr = u"^\\b(NE|NW|SE|SW|N|S|E|W)\\s\\B?";

struct TCompiledExpr {
    TRegExpr Re;
    explicit TCompiledExpr(StringView expr) { Re.SetExpression(String(expr)); }
};

// Runs re on subject; when it matches, part := the match without its
// final whitespace and rest := the subject after the match.
bool TakeLeading(TRegExpr& re, const String& subject, String& part, String& rest)
{
    if (!re.Exec(subject))
        return false;
    const Integer pos = re.GetMatchPos(0);
    const Integer len = re.GetMatchLen(0);
    // Both expressions need at least one character before the whitespace.
    assert(pos == 1 && len >= 2);
    part = subject.substr(static_cast<std::size_t>(pos - 1), static_cast<std::size_t>(len - 1));
    rest = subject.substr(static_cast<std::size_t>(pos - 1 + len));
    return true;
}

} // namespace

void SplitStreetAddress(const String& address, String& houseNumber, String& direction, String& street)
{
    // Compiled once per thread: an import splits the address of every row,
    // and compiling the two expressions cost most of a split.
    thread_local TCompiledExpr houseNumberRe(HouseNumberExpr), directionRe(DirectionExpr);
    if (!TakeLeading(houseNumberRe.Re, address, houseNumber, street))
        street = address;
    const String rest = street;
    TakeLeading(directionRe.Re, rest, direction, street);
}
