#include "rtl/CodePages.h"
#include "rtl/Collation.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

int Cmp(Cardinal flags, StringView a, StringView b) { return CompareStringW(LOCALE_USER_DEFAULT, flags, a, b); }

} // namespace

TEST(Collation, FlagsSelectWhatIsIgnored)
{
    struct Row {
        Cardinal flags;
        const char16_t *a, *b;
        int result;
    };
    const Row rows[] = {
        {0, u"\u00E9", u"\u00C9", CSTR_LESS_THAN}, // lower case first
        {NORM_IGNORECASE, u"\u00E9cole", u"\u00C9COLE", CSTR_EQUAL},
        {NORM_IGNORECASE, u"\u00E9", u"e", CSTR_GREATER_THAN}, // accents still count
        {0, u"r\u00E9sum\u00E9", u"resume", CSTR_GREATER_THAN},
        {NORM_IGNORENONSPACE, u"r\u00E9sum\u00E9", u"resume", CSTR_EQUAL},
        {NORM_IGNORENONSPACE, u"R\u00E9sum\u00E9", u"resume", CSTR_GREATER_THAN},
        {NORM_IGNORENONSPACE | NORM_IGNORECASE, u"R\u00C9SUM\u00C9", u"resume", CSTR_EQUAL},
        {0, u"a-b c", u"abc", CSTR_LESS_THAN},
        {NORM_IGNORESYMBOLS, u"a-b c!", u"abc", CSTR_EQUAL},
        {0, u"\uFF21\uFF22", u"AB", CSTR_GREATER_THAN},
        {NORM_IGNOREWIDTH, u"\uFF21\uFF22", u"AB", CSTR_EQUAL},
        {0, u"\u3072\u3089", u"\u30D2\u30E9", CSTR_LESS_THAN},
        {NORM_IGNOREKANATYPE, u"\u3072\u3089", u"\u30D2\u30E9", CSTR_EQUAL},
        {0, u"a", u"B", CSTR_LESS_THAN},
        {0, u"", u"a", CSTR_LESS_THAN},
        {0, u"abc", u"abc", CSTR_EQUAL},
        {0, u"e\u0301", u"\u00E9", CSTR_EQUAL}, // canonically equivalent
    };
    for (const auto& r : rows)
        EXPECT_EQ(Cmp(r.flags, r.a, r.b), r.result) << std::hex << r.flags << " row " << (&r - rows);
}

TEST(Collation, WordSortAndStringSort)
{
    // Word sort lets hyphens only break ties; string sort weighs them as symbols.
    EXPECT_EQ(Cmp(0, u"co-op", u"coo"), CSTR_GREATER_THAN);
    EXPECT_EQ(Cmp(SORT_STRINGSORT, u"co-op", u"coo"), CSTR_LESS_THAN);
    EXPECT_EQ(Cmp(0, u"co-op", u"coop"), CSTR_GREATER_THAN);
    EXPECT_EQ(Cmp(0, u"coop", u"co-op"), CSTR_LESS_THAN);
    EXPECT_EQ(Cmp(0, u"it's", u"its"), CSTR_GREATER_THAN);
}

TEST(Collation, LocalesAndErrors)
{
    // German sorts a-umlaut with a, Swedish after z.
    EXPECT_EQ(CompareStringW(0x0407, 0, u"\u00E4", u"b"), CSTR_LESS_THAN);
    EXPECT_EQ(CompareStringW(0x041D, 0, u"\u00E4", u"z"), CSTR_GREATER_THAN);
    EXPECT_EQ(CompareStringEx("sv-SE", 0, u"\u00E4", u"z"), CSTR_GREATER_THAN);
    EXPECT_EQ(CompareStringEx("", 0, u"\u00E4", u"z"), CSTR_LESS_THAN);
    EXPECT_EQ(CompareStringW(LOCALE_INVARIANT, 0, u"a", u"B"), CSTR_LESS_THAN);
    EXPECT_EQ(CompareStringW(0x00FF, 0, u"a", u"b"), 0);  // unknown locale
    EXPECT_EQ(Cmp(0x40, u"a", u"b"), 0);                   // unknown flag
}

TEST(Collation, AnsiTextIsDecodedFromTheProcessCodePage)
{
    ASSERT_EQ(GetACP(), 1252u);
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, "\xE9t\xE9", "\xC9T\xC9"), CSTR_EQUAL);
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, "\x80", "a"), CSTR_LESS_THAN); // the euro sign is a symbol
}

TEST(Collation, SharedCollatorsFromManyThreads)
{
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                Cardinal flags = (i % 2) ? NORM_IGNORECASE : 0;
                int r = CompareStringW(t % 2 ? 0x0407 : LOCALE_USER_DEFAULT, flags, u"\u00C4pfel", u"\u00E4pfel");
                if (r != (flags ? CSTR_EQUAL : CSTR_GREATER_THAN)) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}
