#include "store/CLRClasses.h"

#include "rtl/Exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace {

TBytes B(std::initializer_list<int> v)
{
    TBytes r;
    for (int x : v)
        r.push_back(static_cast<Byte>(x));
    return r;
}

} // namespace

// ---------------------------------------------------------------------------
// Encodings

TEST(Encoding, SharedInstances)
{
    EXPECT_EQ(Encoding::GetEncoding(1200), Encoding::Unicode());
    EXPECT_EQ(Encoding::GetEncoding(1201), Encoding::BigEndianUnicode());
    EXPECT_EQ(Encoding::GetEncoding(65001), Encoding::UTF8());
    EXPECT_EQ(Encoding::GetEncoding(1252), Encoding::Default());
    EXPECT_EQ(Encoding::ASCII(), Encoding::Default());
    Encoding* cyrillic = Encoding::GetEncoding(1251);
    EXPECT_EQ(Encoding::GetEncoding(1251), cyrillic);
    EXPECT_NE(dynamic_cast<CodePageEncoding*>(cyrillic), nullptr);
}

TEST(Encoding, Utf16BothByteOrders)
{
    EXPECT_TRUE(Encoding::Unicode()->GetBytes(String()).empty());
    EXPECT_EQ(Encoding::Unicode()->GetBytes(u"abc"), B({0x61, 0, 0x62, 0, 0x63, 0}));
    EXPECT_EQ(Encoding::BigEndianUnicode()->GetBytes(u"abc"), B({0, 0x61, 0, 0x62, 0, 0x63}));
    EXPECT_EQ(Encoding::Unicode()->GetBytes("ab"), B({0x61, 0, 0x62, 0}));
    // An odd last byte is ignored.
    EXPECT_EQ(Encoding::Unicode()->GetWideString(B({0x61, 0, 0x62, 0, 0x63, 0}), 0, 5), u"ab");
    EXPECT_EQ(Encoding::Unicode()->GetString(B({0xAC, 0x20})), u"\u20ac");
    EXPECT_EQ(Encoding::BigEndianUnicode()->GetString(B({0x20, 0xAC, 0, 0x41})), u"\u20acA");
    // A zero character ends the big-endian text; what follows reads as zeros.
    EXPECT_EQ(Encoding::BigEndianUnicode()->GetString(B({0, 0x41, 0, 0, 0, 0x42})), String(u"A\0\0", 3));
    EXPECT_EQ(Encoding::Unicode()->GetAnsiString(B({0xE9, 0})), "\xE9");

    EXPECT_EQ(Encoding::UTF8()->GetMaxByteCount(4), 12);
    EXPECT_EQ(Encoding::Unicode()->GetMaxCharCount(5), 2);
    EXPECT_EQ(Encoding::Unicode()->GetMaxByteCount(5), 10);
    EXPECT_EQ(Encoding::Default()->GetMaxByteCount(5), 5);
}

TEST(Encoding, IndexedFormsWriteInsideTheArray)
{
    TBytes bytes(6, 0xEE);
    EXPECT_EQ(Encoding::BigEndianUnicode()->GetBytes(String(u"xyz"), 1, 2, bytes, 2), 4);
    EXPECT_EQ(bytes, B({0xEE, 0xEE, 0, 0x79, 0, 0x7A}));
    EXPECT_EQ(Encoding::Default()->GetBytes(AnsiString("hello"), 1, 3, bytes, 0), 3);
    EXPECT_EQ(bytes[0], 'e');
    EXPECT_EQ(Encoding::Default()->GetBytes(AnsiString("hello"), 0, -1, bytes, 0), -1);
    // Out of the array: range error, nothing written past the end.
    EXPECT_THROW(Encoding::Default()->GetBytes(AnsiString("hello"), 0, 5, bytes, 4), ERangeError);
    EXPECT_THROW(Encoding::Unicode()->GetBytes(String(u"abcd"), 0, 4, bytes, 0), ERangeError);
    EXPECT_THROW(Encoding::Default()->GetAnsiString(bytes, 6, 1), ERangeError);
    EXPECT_THROW(Encoding::Unicode()->GetWideString(bytes, 4, 4), ERangeError);
    // The UTF-8 indexed form encodes the range at byteIndex.
    TBytes out(8, 0);
    EXPECT_EQ(Encoding::UTF8()->GetBytes(String(u"a\u00e9b"), 1, 1, out, 3), 2);
    EXPECT_EQ(out[3], 0xC3);
    EXPECT_EQ(out[4], 0xA9);
}

TEST(Encoding, ConvertBetweenEncodings)
{
    EXPECT_EQ(Encoding::Convert(Encoding::UTF8(), Encoding::Unicode(), B({0xC3, 0xA9})), B({0xE9, 0}));
    EXPECT_EQ(Encoding::Convert(Encoding::Unicode(), Encoding::UTF8(), B({0xAC, 0x20})), B({0xE2, 0x82, 0xAC}));
    EXPECT_EQ(Encoding::Convert(Encoding::Default(), Encoding::UTF8(), B({0x80})), B({0xE2, 0x82, 0xAC}));
    EXPECT_EQ(Encoding::Convert(Encoding::UTF8(), Encoding::UTF8(), B({1, 2, 3, 4}), 1, 2), B({2, 3}));
    // Invalid UTF-8 becomes the replacement character, not an error.
    EXPECT_EQ(Encoding::UTF8()->GetString(B({0x61, 0xFF})), u"a\uFFFD");
    EXPECT_EQ(Encoding::UTF8()->GetBytes(u"\u00e9"), B({0xC3, 0xA9}));
    EXPECT_EQ(Encoding::UTF8()->GetBytes("\xE9"), B({0xC3, 0xA9}));
    EXPECT_EQ(Encoding::UTF8()->GetAnsiString(B({0xC3, 0xA9})), "\xE9");
}

TEST(Encoding, CodePages)
{
    Encoding* cyrillic = Encoding::GetEncoding(1251);
    EXPECT_EQ(cyrillic->GetBytes(u"\u0416"), B({0xC6}));
    EXPECT_EQ(cyrillic->GetString(B({0xC6, 0x41})), u"\u0416A");
    EXPECT_TRUE(cyrillic->GetBytes(String()).empty());
    EXPECT_EQ(cyrillic->GetString(TBytes()), u"");
    // A code page the system does not know is an operating-system error.
    EXPECT_THROW(Encoding::GetEncoding(4242)->GetBytes(u"x"), EOSError);
}

// ---------------------------------------------------------------------------
// Marshal and Buffer

TEST(Marshal, ReadsWritesAndStrings)
{
    void* p = Marshal::AllocHGlobal(16);
    Marshal::WriteInt32(p, 1, 0x12345678);
    EXPECT_EQ(Marshal::ReadByte(p, 1), 0x78);
    EXPECT_EQ(Marshal::ReadInt32(p, 1), 0x12345678);
    Marshal::WriteInt16(p, 6, SmallInt(-2));
    EXPECT_EQ(Marshal::ReadInt16(p, 6), -2);
    Marshal::WriteInt64(p, 8, 1.5);
    const Int64 bits = Marshal::ReadInt64(p, 8);
    double d;
    std::memcpy(&d, &bits, 8);
    EXPECT_EQ(d, 1.5);
    // Integer values at an offset take the integer store, not the double one.
    Marshal::WriteInt64(p, 8, 5);
    EXPECT_EQ(Marshal::ReadInt64(p, 8), 5);
    const Integer minusOne = -1;
    Marshal::WriteInt64(p, 8, minusOne);
    EXPECT_EQ(Marshal::ReadInt64(p, 8), -1);
    Marshal::WriteIntPtr(p, 0, p);
    EXPECT_EQ(Marshal::ReadIntPtr(p), p);
    p = Marshal::ReallocHGlobal(p, 4096);
    EXPECT_EQ(Marshal::ReadIntPtr(p), Marshal::ReadIntPtr(p, 0));
    Marshal::FreeHGlobal(p);
    Marshal::FreeHGlobal(nullptr);

    const char raw[] = {0x41, 0x00, 0x42};
    EXPECT_EQ(Marshal::PtrToStringAnsi(raw, -1), "A");
    EXPECT_EQ(Marshal::PtrToStringAnsi(raw, 3), std::string("A\0B", 3));
    const Char wide[] = {u'h', u'i', 0, u'x'};
    EXPECT_EQ(Marshal::PtrToStringUni(wide), u"hi");
    EXPECT_EQ(Marshal::PtrToStringUni(wide, 4), String(u"hi\0x", 4));
    const String empty;
    EXPECT_EQ(*static_cast<const Char*>(Marshal::StringToHGlobalUni(empty)), 0);

    TBytes bytes = B({1, 2, 3, 4});
    Byte dest[4] = {};
    Marshal::Copy(bytes, 1, dest, 3);
    EXPECT_EQ(dest[2], 4);
    Marshal::Copy(dest, bytes, 0, 2);
    EXPECT_EQ(bytes, B({2, 3, 3, 4}));
    EXPECT_THROW(Marshal::Copy(bytes, 4, dest, 1), ERangeError);
    EXPECT_THROW(Marshal::Copy(dest, bytes, 2, 3), ERangeError);
}

TEST(Buffer, BlockCopyCountsBytesAndHandlesOverlap)
{
    TBytes bytes = B({1, 2, 3, 4, 5, 6});
    Buffer::BlockCopy(bytes, 0, bytes, 2, 4);
    EXPECT_EQ(bytes, B({1, 2, 1, 2, 3, 4}));

    TIntArray ints(2, 0);
    Buffer::BlockCopy(B({0x78, 0x56, 0x34, 0x12, 0xFF}), 0, ints, 4, 4);
    EXPECT_EQ(ints[1], 0x12345678);
    Cardinal words[2] = {0xAABBCCDD, 0};
    Buffer::BlockCopy(words, 1, words, 4, 2);
    EXPECT_EQ(words[1], 0xBBCCu);
    EXPECT_THROW(Buffer::BlockCopy(bytes, 4, bytes, 0, 3), ERangeError);
    EXPECT_EQ(Buffer::GetByte(words, 0), 0xDD);
    Buffer::SetByte(words, 0, 0x11);
    EXPECT_EQ(words[0], 0xAABBCC11u);
}

// ---------------------------------------------------------------------------
// WideStringBuilder

TEST(WideStringBuilder, GrowthAddsHalfTheCapacity)
{
    WideStringBuilder sb(4);
    sb.Append(u"abc");
    EXPECT_EQ(sb.GetCapacity(), 4);
    sb.Append(u"defgh");
    EXPECT_EQ(sb.GetCapacity(), 10);
    EXPECT_EQ(sb.GetLength(), 8);
    EXPECT_EQ(sb.ToString(), u"abcdefgh");

    WideStringBuilder chars(0);
    chars.Append(u'x');
    EXPECT_EQ(chars.GetCapacity(), 1);
    chars.Append(u'y', 3);
    chars.Append(String(u"0123"), 1, 2);
    chars.Append(String(u"0123"), 0, 0);
    chars.Append(&sb);
    chars.Append(static_cast<const WideStringBuilder*>(nullptr));
    EXPECT_EQ(chars.ToString(), u"xyyy12abcdefgh");
    EXPECT_THROW(chars.Append(String(u"0123"), 3, 2), ERangeError);

    chars.SetLength(2);
    EXPECT_EQ(chars.ToString(), u"xy");
    chars.SetLength(0);
    EXPECT_EQ(chars.ToString(), u"");
    // A length whose growth would pass the Integer range is refused instead
    // of wrapping to a smaller buffer that later appends overrun.
    WideStringBuilder huge(u"abc", 4);
    EXPECT_THROW(huge.SetLength(std::numeric_limits<Integer>::max()), EOutOfMemory);
    EXPECT_EQ(huge.GetLength(), 3);
    huge.Append(u'd');
    EXPECT_EQ(huge.ToString(), u"abcd");
    WideStringBuilder initial(u"init", 2);
    EXPECT_EQ(initial.ToString(), u"init");
}

TEST(WideStringBuilder, InsertAndReplace)
{
    WideStringBuilder sb(u"held", 4);
    sb.Insert(2, u"LLO wor");
    EXPECT_EQ(sb.ToString(), u"heLLO world");
    sb.Insert(0, u">");
    sb.Insert(sb.GetLength(), u"<");
    EXPECT_EQ(sb.ToString(), u">heLLO world<");
    EXPECT_THROW(sb.Insert(sb.GetLength() + 1, u"x"), ERangeError);

    struct Case {
        const char16_t* text;
        const char16_t* oldValue;
        const char16_t* newValue;
        const char16_t* result;
    };
    for (const Case& c : {Case{u"aaaa", u"aa", u"b", u"bb"}, Case{u"aba", u"a", u"xyz", u"xyzbxyz"},
                          Case{u"abab", u"ab", u"cd", u"cdcd"}, Case{u"aaa", u"a", u"aa", u"aaaaaa"},
                          Case{u"xaay", u"a", u"", u"xy"}, Case{u"abc", u"zz", u"q", u"abc"},
                          Case{u"abc", u"", u"q", u"abc"}, Case{u"", u"a", u"b", u""},
                          Case{u"'a''", u"'", u"''", u"''a''''"}, Case{u"ab", u"abc", u"x", u"ab"},
                          Case{u"xabcdefghijabcdefghijy", u"abcdefghij", u"-", u"x--y"},
                          Case{u"abcdefghijabcdefghi", u"abcdefghij", u"0123456789AB", u"0123456789ABabcdefghi"}}) {
        WideStringBuilder b(c.text, 1);
        b.Replace(c.oldValue, c.newValue);
        EXPECT_EQ(b.ToString(), c.result);
    }
}

// Quoting a long text (every character replaced) is one pass: the result is
// right and the buffer grew once, by the Append rule, instead of once per
// replacement.
TEST(WideStringBuilder, ReplaceOfEveryCharacterIsOnePass)
{
    const Integer n = 1000000;
    WideStringBuilder b(String(static_cast<std::size_t>(n), u'\''), n);
    ASSERT_EQ(b.GetCapacity(), n);
    b.Replace(u"'", u"''");
    EXPECT_EQ(b.GetLength(), 2 * n);
    EXPECT_EQ(b.GetCapacity(), 2 * n + n / 2);
    const String text = b.ToString();
    EXPECT_EQ(std::count(text.begin(), text.end(), u'\''), 2 * n);

    b.Replace(u"''", u"'");
    EXPECT_EQ(b.ToString(), String(static_cast<std::size_t>(n), u'\''));
    EXPECT_EQ(b.GetCapacity(), 2 * n + n / 2);
}
