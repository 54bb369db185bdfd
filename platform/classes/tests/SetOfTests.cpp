// The set type behind the system's set types: value semantics of the
// system's sets, usable in constant expressions, and as cheap to copy as an
// integer (no allocation).
#include "rtl/SetOf.h"

#include "classes/Component.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

enum TColour { clRed, clGreen, clBlue, clGrey };
using TColours = SetOf<TColour>;

// Ordinals beyond one 64-bit word.
enum TWide : int { w0 = 0, w63 = 63, w64 = 64, w129 = 129 };
using TWides = SetOf<TWide, 130>;

static_assert(std::is_trivially_copyable_v<TColours> && sizeof(TColours) == 8);
static_assert(std::is_trivially_copyable_v<TWides> && sizeof(TWides) == 24);
static_assert(std::is_same_v<TComponentState, SetOf<TComponentStateItem>>);

constexpr TColours warm{clRed, clGrey};
constexpr TColours cool{clBlue, clGreen, clGrey};
static_assert(warm + cool == TColours{clRed, clGreen, clBlue, clGrey});
static_assert(warm - cool == TColours{clRed});
static_assert(warm * cool == TColours{clGrey});
static_assert((warm * TColours{clBlue}).Empty() && TColours{}.Empty() && !warm.Empty());
static_assert(warm != cool && TColours{clGrey, clRed, clRed} == warm);  // order and repeats do not matter
static_assert(warm.Contains(clGrey) && !warm.Contains(clBlue));

}  // namespace

TEST(SetOf, IncludeExcludeAcrossWordBoundaries)
{
    TWides s{w0, w129};
    s.Include(w63);
    s.Include(w64);
    s.Exclude(w0);
    s.Exclude(w0);  // excluding an absent member changes nothing
    EXPECT_FALSE(s.Contains(w0));
    EXPECT_TRUE(s.Contains(w63) && s.Contains(w64) && s.Contains(w129));
    EXPECT_TRUE((s - TWides{w63, w64} == TWides{w129}));
    EXPECT_TRUE((s * TWides{w64, w0} == TWides{w64}));
    s = s - s;
    EXPECT_TRUE(s.Empty());
}
