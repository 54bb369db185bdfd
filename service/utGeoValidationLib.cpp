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

// Runs expr on subject; when it matches, part := the match without its
// final whitespace and rest := the subject after the match.
bool TakeLeading(TRegExpr& re, StringView expr, const String& subject, String& part, String& rest)
{
    re.SetExpression(String(expr));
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
    TRegExpr re;
    if (!TakeLeading(re, HouseNumberExpr, address, houseNumber, street))
        street = address;
    const String rest = street;
    TakeLeading(re, DirectionExpr, rest, direction, street);
}
