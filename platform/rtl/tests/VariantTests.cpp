#include "rtl/CodePages.h"
#include "rtl/Exceptions.h"
#include "rtl/Utf.h"
#include "rtl/Variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

std::string Str(const Variant& v) { return StringToUTF8(VarToStr(v)); }

TBcd BcdOf(const char* s) { return StrToBcd(U(s), TFormatSettings::Invariant()); }

class Thing : public IInterface {};

} // namespace

TEST(Variant, KindOfEachConstructor)
{
    struct Case {
        Variant v;
        TVarType vt;
    } cases[] = {
        {Variant(), varEmpty},
        {Null(), varNull},
        {Variant(true), varBoolean},
        {Variant(short(1)), varSmallint},
        {Variant(1), varInteger},
        {Variant(1u), varLongWord},
        {Variant(Int64(1)), varInt64},
        {Variant(UInt64(1)), varUInt64},
        {Variant(ShortInt(1)), varShortInt},
        {Variant(Byte(1)), varByte},
        {Variant(Word(1)), varWord},
        {Variant(1.5), varDouble},
        {Variant(1.5f), varSingle},
        {Variant(Currency::FromScaled(1)), varCurrency},
        {Variant::FromDateTime(1.0), varDate},
        {Variant(u"x"), varUString},
        {Variant(String(u"x")), varUString},
        {Variant(AnsiString("x")), varString},
        {Variant::FromOleStr(u"x"), varOleStr},
        {VarAsError(5), varError},
        {Variant(TBytes{1, 2}), TVarType(varArray | varByte)},
        {VarArrayOf({1, 2}), TVarType(varArray | varVariant)},
        {VarFMTBcdCreate(BcdOf("1.5")), VarFMTBcd()},
        {VarSQLTimeStampCreate(NullSQLTimeStamp), VarSQLTimeStamp()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringToUTF8(VarTypeAsText(c.vt)));
        EXPECT_EQ(VarType(c.v), c.vt);
    }
    EXPECT_EQ(VarFMTBcd(), 0x10F);
    EXPECT_EQ(VarSQLTimeStamp(), 0x110);
    EXPECT_NE(VarFMTBcd(), VarSQLTimeStamp());
}

TEST(Variant, ConversionsThatSucceed)
{
    struct Case {
        Variant from;
        TVarType to;
        const char* text;
    } cases[] = {
        {Variant(u"42"), varInteger, "42"},
        {Variant(u"2.5"), varInteger, "2"}, // whole numbers round halves to even
        {Variant(u"3.5"), varInteger, "4"},
        {Variant(2.5), varSmallint, "2"},
        {Variant(-2.5), varInteger, "-2"},
        {Variant(2.6), varByte, "3"},
        {Variant(Currency::FromScaled(35000)), varInteger, "4"},
        {Variant(u"$FF"), varInteger, "255"},
        {Variant(true), varInteger, "-1"},
        {Variant(false), varInt64, "0"},
        {Variant(), varInteger, "0"},
        {Variant(), varOleStr, ""},
        {Variant(1.5), varOleStr, "1.5"},
        {Variant(0.1f), varUString, "0.1"},
        {Variant(Currency::FromScaled(12345)), varString, "1.2345"},
        {Variant(true), varUString, "True"},
        {Variant(INT64_MAX), varUString, "9223372036854775807"},
        {Variant(UINT64_MAX), varUString, "18446744073709551615"},
        {Variant(u"18446744073709551615"), varUInt64, "18446744073709551615"},
        {Variant(u"true"), varBoolean, "True"},
        {Variant(u"0"), varBoolean, "False"},
        {Variant(2), varBoolean, "True"},
        {Variant(u"1.5"), varDouble, "1.5"},
        {Variant(u"1.23455"), varCurrency, "1.2346"},
        {Variant(1.23455), varCurrency, "1.2346"},
        {Variant(AnsiString("abc")), varUString, "abc"},
        {Variant(u"abc"), varString, "abc"},
        {VarFMTBcdCreate(BcdOf("123.456")), varDouble, "123.456"},
        {VarFMTBcdCreate(BcdOf("-2.5")), varInteger, "-2"},
        {VarFMTBcdCreate(BcdOf("12.50")), varOleStr, "12.5"},
        {Variant(0.1), VarFMTBcd(), "0.1"},
        {Variant(u"-0.00001"), VarFMTBcd(), "-0.00001"},
        {Variant(Currency::FromScaled(-5)), VarFMTBcd(), "-0.0005"},
        {VarFMTBcdCreate(BcdOf("10000000000000000000")), varUInt64, "10000000000000000000"},
        {VarFMTBcdCreate(BcdOf("18446744073709551614.5")), varUInt64, "18446744073709551614"},
        {Variant(7), varNull, ""},
        {Null(), varEmpty, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Str(c.from) + " to " + StringToUTF8(VarTypeAsText(c.to)));
        Variant r = VarAsType(c.from, c.to);
        EXPECT_EQ(VarType(r), c.to);
        EXPECT_EQ(Str(r), c.text);
    }
}

TEST(Variant, ConversionsThatFailWithTheRuntimeMessage)
{
    struct Case {
        Variant from;
        TVarType to;
        const char* message;
    } casts[] = {
        {Null(), varInteger, "Could not convert variant of type (Null) into type (Integer)"},
        {Null(), varOleStr, "Could not convert variant of type (Null) into type (OleStr)"},
        {Null(), varDouble, "Could not convert variant of type (Null) into type (Double)"},
        {Variant(u"abc"), varDouble, "Could not convert variant of type (UnicodeString) into type (Double)"},
        {Variant(u"abc"), varInteger, "Could not convert variant of type (UnicodeString) into type (Integer)"},
        {Variant(u""), varInteger, "Could not convert variant of type (UnicodeString) into type (Integer)"},
        {Variant(AnsiString("x")), varInteger, "Could not convert variant of type (String) into type (Integer)"},
        {Variant::FromOleStr(u"yes"), varBoolean, "Could not convert variant of type (OleStr) into type (Boolean)"},
        {Variant(u"abc"), varDate, "Could not convert variant of type (UnicodeString) into type (Date)"},
        {Variant(TBytes{1}), varInteger, "Could not convert variant of type (Array Byte) into type (Integer)"},
        {Variant(u"1.2.3"), VarFMTBcd(), "Could not convert variant of type (UnicodeString) into type (FMTBcdVariantType)"},
        {VarAsError(3), varInteger, "Could not convert variant of type (Error) into type (Integer)"},
        {Variant(IInterfacePtr(std::make_shared<Thing>())), varUString,
         "Could not convert variant of type (Unknown) into type (UnicodeString)"},
    };
    for (const Case& c : casts) {
        SCOPED_TRACE(c.message);
        try {
            VarAsType(c.from, c.to);
            ADD_FAILURE() << "no exception";
        } catch (const EVariantTypeCastError& e) {
            EXPECT_EQ(StringToUTF8(e.GetMessage()), c.message);
        }
    }
    Case overflows[] = {
        {Variant(300), varByte, "Overflow while converting variant of type (Integer) into type (Byte)"},
        {Variant(Int64(5000000000)), varInteger, "Overflow while converting variant of type (Int64) into type (Integer)"},
        {Variant(-1), varLongWord, "Overflow while converting variant of type (Integer) into type (LongWord)"},
        {Variant(1e40), varSingle, "Overflow while converting variant of type (Double) into type (Single)"},
        {Variant(1e300), varInt64, "Overflow while converting variant of type (Double) into type (Int64)"},
        {Variant(u"1e30"), varCurrency, "Overflow while converting variant of type (UnicodeString) into type (Currency)"},
        {Variant(u"40000"), varSmallint, "Overflow while converting variant of type (UnicodeString) into type (Smallint)"},
        {Variant(true), varByte, "Overflow while converting variant of type (Boolean) into type (Byte)"},
        {VarFMTBcdCreate(BcdOf("18446744073709551616")), varUInt64,
         "Overflow while converting variant of type (FMTBcdVariantType) into type (UInt64)"},
        {VarFMTBcdCreate(BcdOf("-1")), varUInt64,
         "Overflow while converting variant of type (FMTBcdVariantType) into type (UInt64)"},
    };
    for (const Case& c : overflows) {
        SCOPED_TRACE(c.message);
        try {
            VarAsType(c.from, c.to);
            ADD_FAILURE() << "no exception";
        } catch (const EVariantOverflowError& e) {
            EXPECT_EQ(StringToUTF8(e.GetMessage()), c.message);
        }
    }
    EXPECT_THROW(Null().AsInteger(), EVariantTypeCastError);
    EXPECT_THROW(Null().AsString(), EVariantTypeCastError);

    // The decimal and time-stamp kinds have no conversion at all with
    // interfaces, errors and arrays.
    IInterfacePtr thing = std::make_shared<Thing>();
    struct Invalid {
        Variant from;
        TVarType to;
    } invalid[] = {
        {VarFMTBcdCreate(BcdOf("1")), varUnknown},
        {VarFMTBcdCreate(BcdOf("1")), varError},
        {Variant(thing), VarFMTBcd()},
        {VarAsError(3), VarSQLTimeStamp()},
        {VarArrayOf({1}), VarFMTBcd()},
        {VarSQLTimeStampCreate(NullSQLTimeStamp), varDispatch},
    };
    for (const Invalid& c : invalid) {
        SCOPED_TRACE(StringToUTF8(VarTypeAsText(c.from.VarType()) + u" to " + VarTypeAsText(c.to)));
        try {
            VarAsType(c.from, c.to);
            ADD_FAILURE() << "no exception";
        } catch (const EVariantTypeCastError& e) {
            EXPECT_EQ(e.GetMessage(), u"Invalid variant type conversion");
        }
    }
    EXPECT_THROW(Variant(thing).AsBcd(), EVariantTypeCastError);
    EXPECT_THROW(VarFMTBcdCreate(BcdOf("1")).AsInterface(), EVariantTypeCastError);
}

TEST(Variant, VarToStrTreatsNullAndEmptyAsEmptyText)
{
    EXPECT_EQ(VarToStr(Null()), u"");
    EXPECT_EQ(VarToStr(Variant()), u"");
    EXPECT_EQ(VarToStrDef(Null(), u"-"), u"-");
    EXPECT_EQ(VarToStr(Variant(-7)), u"-7");
    EXPECT_EQ(VarToStr(Variant(false)), u"False");
    EXPECT_EQ(VarToStr(Variant::FromDateTime(42429.5)), u"2/29/2016 12:00:00 PM");
    EXPECT_EQ(VarToStr(Variant::FromDateTime(42429)), u"2/29/2016");
    EXPECT_EQ(VarToStr(VarFMTBcdCreate(u"123.456", 10, 2)), u"123.45");
    EXPECT_THROW(VarToStr(VarArrayOf({1})), EVariantTypeCastError);
}

TEST(Variant, Comparisons)
{
    struct Case {
        Variant a, b;
        TVariantRelationship expected;
        const char* what;
    } cases[] = {
        {Null(), Null(), vrEqual, "Null equals Null"},
        {Null(), Variant(1), vrNotEqual, "Null against a number"},
        {Variant(u""), Null(), vrNotEqual, "empty text against Null"},
        {Variant(), Null(), vrNotEqual, "Empty against Null"},
        {Variant(), Variant(), vrEqual, "Empty equals Empty"},
        {Variant(), Variant(0), vrLessThan, "Empty below zero"},
        {Variant(u""), Variant(), vrGreaterThan, "empty text above Empty"},
        {Variant(1), Variant(u"1"), vrEqual, "number and numeric text"},
        {Variant(u"10"), Variant(9), vrGreaterThan, "text read as a number"},
        {Variant(u"10"), Variant(u"9"), vrLessThan, "two texts compare as texts"},
        {Variant(u"abc"), Variant::FromOleStr(u"abd"), vrLessThan, "text kinds mix"},
        {Variant(AnsiString("abc")), Variant(u"abc"), vrEqual, "8-bit and UTF-16 text"},
        {Variant(1), Variant(1.0), vrEqual, "integer and double"},
        {Variant(INT64_MAX), Variant(UINT64_MAX), vrLessThan, "signed against unsigned"},
        {Variant(UINT64_MAX), Variant(-1), vrGreaterThan, "unsigned against negative"},
        {Variant(Int64(9007199254740993)), Variant(Int64(9007199254740992)), vrGreaterThan, "exact 64-bit"},
        {Variant(Currency::FromScaled(15000)), Variant(1.5), vrEqual, "currency and double"},
        {Variant(Currency::FromScaled(10001)), Variant(1), vrGreaterThan, "currency and integer"},
        {VarFMTBcdCreate(BcdOf("0.5")), VarFMTBcdCreate(BcdOf("0.25")), vrGreaterThan, "decimals"},
        {VarFMTBcdCreate(BcdOf("1.50")), Variant(u"1.5"), vrEqual, "decimal and text"},
        {VarFMTBcdCreate(BcdOf("0.1")), Variant(0.1), vrEqual, "decimal and double"},
        {Variant(true), Variant(false), vrGreaterThan, "Booleans"},
        {Variant(true), Variant(-1), vrEqual, "True counts as -1"},
        {Variant(u"TRUE"), Variant(true), vrEqual, "text read as a Boolean"},
        {Variant::FromDateTime(42429.5), Variant(42429.5), vrEqual, "date and number"},
        {VarSQLTimeStampCreate(TSQLTimeStamp{2016, 2, 29, 0, 0, 0, 5}),
         VarSQLTimeStampCreate(TSQLTimeStamp{2016, 2, 29, 0, 0, 0, 7}), vrLessThan, "stamps by field"},
        {VarSQLTimeStampCreate(TSQLTimeStamp{2016, 2, 29, 12, 0, 0, 0}), Variant::FromDateTime(42429.5), vrEqual,
         "stamp and date"},
        {VarFMTBcdCreate(BcdOf("0.1234567890123456789")), Variant(u"0.1234567890123456789"), vrEqual,
         "decimal and text beyond a double's digits"},
        {VarFMTBcdCreate(BcdOf("0.1234567890123456789")), Variant(u"0.1234567890123456788"), vrGreaterThan,
         "decimal and text differing in the last digit"},
        {VarFMTBcdCreate(BcdOf("1")), Variant(1e300), vrLessThan, "decimal and a double beyond every decimal"},
        {VarFMTBcdCreate(BcdOf("-1")), Variant(-1e300), vrGreaterThan, "decimal and a large negative double"},
        {VarFMTBcdCreate(BcdOf("1")), Variant(std::numeric_limits<double>::infinity()), vrLessThan,
         "decimal and infinity"},
        {Variant(std::nan("")), Variant(1), vrNotEqual, "NaN against a number"},
        {Variant(std::nan("")), Variant(std::nan("")), vrNotEqual, "NaN against NaN"},
        {VarFMTBcdCreate(BcdOf("1")), Variant(std::nan("")), vrNotEqual, "NaN against a decimal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VarCompareValue(c.a, c.b), c.expected);
        TVariantRelationship mirrored = c.expected == vrLessThan      ? vrGreaterThan
                                        : c.expected == vrGreaterThan ? vrLessThan
                                                                      : c.expected;
        EXPECT_EQ(VarCompareValue(c.b, c.a), mirrored);
    }

    // Null is neither below nor above anything.
    EXPECT_TRUE(Null() == Null());
    EXPECT_TRUE(Null() != Variant(1));
    EXPECT_FALSE(Null() < Variant(1));
    EXPECT_FALSE(Null() > Variant(1));
    EXPECT_FALSE(Null() >= Variant(1));
    EXPECT_TRUE(Null() <= Null());
    EXPECT_TRUE(Variant() < Variant(u"a"));
    EXPECT_TRUE(Variant(2) == 2);
    EXPECT_TRUE(Variant(u"b") > u"a");

    try {
        (void)(Variant(u"abc") == Variant(1));
        FAIL();
    } catch (const EVariantTypeCastError& e) {
        EXPECT_EQ(e.GetMessage(), u"Could not convert variant of type (UnicodeString) into type (Double)");
    }
    try {
        (void)(VarArrayOf({1}) == VarArrayOf({1}));
        FAIL();
    } catch (const EVariantInvalidOpError& e) {
        EXPECT_EQ(e.GetMessage(), u"Invalid variant operation");
    }
}

TEST(Variant, Arithmetic)
{
    struct Case {
        Variant result;
        TVarType vt;
        const char* text;
        const char* what;
    } cases[] = {
        {Variant(1) + Variant(2), varInteger, "3", "whole numbers"},
        {Variant(u"ab") + Variant(u"cd"), varUString, "abcd", "two texts join"},
        {Variant(AnsiString("ab")) + Variant(AnsiString("cd")), varString, "abcd", "8-bit texts stay 8-bit"},
        {Variant(u"ab") + Variant(), varUString, "ab", "Empty joins as no text"},
        {Variant(u"1") + Variant(2), varInt64, "3", "numeric text with a number adds"},
        {Variant(u"1.5") * Variant(2), varDouble, "3", "fractional text"},
        {Null() + Variant(1), varNull, "", "Null propagates"},
        {Variant(u"x") + Null(), varNull, "", "Null propagates over text"},
        {Variant() + Variant(5), varInteger, "5", "Empty counts as 0"},
        {Variant(INT32_MAX) + Variant(1), varInt64, "2147483648", "widens past 32 bits"},
        {Variant(INT64_MAX) + Variant(1), varUInt64, "9223372036854775808", "widens past 63 bits"},
        {Variant(7) / Variant(2), varDouble, "3.5", "real division"},
        {VarIntDiv(Variant(7), Variant(2)), varInteger, "3", "integer division"},
        {VarMod(Variant(-7), Variant(2)), varInteger, "-1", "remainder takes the dividend's sign"},
        {Variant(7.5) % Variant(2), varInteger, "0", "mod rounds operands (8 mod 2)"},
        {Variant(Currency::FromScaled(15000)) * Variant(3), varCurrency, "4.5", "currency stays currency"},
        {Variant(1.5f) + Variant(1.5f), varSingle, "3", "Single with Single"},
        {Variant(1.5f) + Variant(1), varDouble, "2.5", "Single with integer"},
        {VarFMTBcdCreate(BcdOf("0.1")) + Variant(u"0.2"), VarFMTBcd(), "0.3", "decimals add exactly"},
        {VarFMTBcdCreate(BcdOf("1")) / Variant(8), VarFMTBcd(), "0.125", "decimal division"},
        {VarFMTBcdCreate(BcdOf("1")) + Variant(u"0.1234567890123456789"), VarFMTBcd(), "1.1234567890123456789",
         "text beside a decimal keeps its digits"},
        {Variant::FromDateTime(42429) + Variant(1), varDate, "", "date plus days"},
        {Variant::FromDateTime(42430) - Variant::FromDateTime(42429.5), varDouble, "0.5", "date difference"},
        {VarAnd(Variant(true), Variant(false)), varBoolean, "False", "logical and"},
        {VarXor(Variant(true), Variant(u"True")), varBoolean, "False", "Boolean text"},
        {VarOr(Variant(12), Variant(3)), varInteger, "15", "bitwise or"},
        {Variant(6) & Variant(3), varInteger, "2", "bitwise and"},
        {VarNot(Variant(true)), varBoolean, "False", "logical not"},
        {VarNot(Variant(0)), varInteger, "-1", "bitwise not"},
        {-Variant(5), varInteger, "-5", "negation"},
        {-Variant(u"2.5"), varDouble, "-2.5", "negated text"},
        {-VarFMTBcdCreate(BcdOf("1.25")), VarFMTBcd(), "-1.25", "negated decimal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VarType(c.result), c.vt);
        if (*c.text) {
            EXPECT_EQ(Str(c.result), c.text);
        }
    }
    EXPECT_EQ((Variant::FromDateTime(42429) + Variant(1)).AsDouble(), 42430.0);
    EXPECT_FALSE((Variant(0.1) + Variant(0.2)) == Variant(0.3));
    EXPECT_TRUE((VarFMTBcdCreate(BcdOf("0.1")) + Variant(0.2)) == Variant(u"0.3"));

    EXPECT_THROW(VarIntDiv(Variant(1), Variant(0)), EDivByZero);
    EXPECT_THROW(Variant(1) % Variant(0), EDivByZero);
    EXPECT_THROW(Variant(1) / Variant(0), EZeroDivide);
    EXPECT_THROW(Variant(0) / Variant(0.0), EInvalidOp);
    EXPECT_THROW(Variant(INT64_MIN) - Variant(UINT64_MAX), EIntOverflow);
    EXPECT_THROW(Variant(UINT64_MAX) * Variant(UINT64_MAX), EIntOverflow); // beyond 128 bits
    EXPECT_THROW(Variant(INT64_MIN) * Variant(UINT64_MAX), EIntOverflow);
    EXPECT_THROW(Variant(1e308) * Variant(10), EOverflow);
    EXPECT_THROW(Variant(u"abc") * Variant(2), EVariantTypeCastError);
    EXPECT_THROW(VarArrayOf({1}) + Variant(1), EVariantInvalidOpError);
}

TEST(Variant, ByteArraysLockToContiguousStorage)
{
    Variant v = VarArrayCreate({0, 3}, varByte);
    EXPECT_TRUE(VarIsArray(v));
    EXPECT_EQ(VarArrayDimCount(v), 1);
    EXPECT_EQ(VarArrayLowBound(v, 1), 0);
    EXPECT_EQ(VarArrayHighBound(v, 1), 3);
    Byte* p = static_cast<Byte*>(VarArrayLock(v));
    std::memcpy(p, "\x01\x02\xFE\xFF", 4);
    // A locked array cannot be replaced under the pointer.
    EXPECT_THROW(v = Variant(1), EVariantArrayLockedError);
    EXPECT_THROW(v.Clear(), EVariantArrayLockedError);
    Variant copy = v; // copies are independent and unlocked
    VarArrayUnlock(v);
    EXPECT_THROW(VarArrayUnlock(v), EVariantUnexpectedError);
    EXPECT_EQ(v.AsBytes(), (TBytes{1, 2, 0xFE, 0xFF}));
    EXPECT_EQ(VarType(VarArrayGet(v, {2})), varByte);
    EXPECT_EQ(VarArrayGet(v, {2}).AsInteger(), 0xFE);

    VarArrayPut(copy, Variant(u"7"), {0});
    EXPECT_EQ(copy.AsBytes()[0], 7);
    EXPECT_EQ(v.AsBytes()[0], 1);
    EXPECT_THROW(VarArrayPut(copy, Variant(256), {0}), EVariantOverflowError);
    EXPECT_THROW(VarArrayGet(v, {4}), EVariantBadIndexError);
    EXPECT_THROW(VarArrayGet(v, {0, 0}), EVariantBadIndexError);
    copy = Variant(1);
    EXPECT_EQ(VarType(copy), varInteger);

    Variant empty(TBytes{});
    EXPECT_EQ(VarArrayHighBound(empty, 1), -1);
    EXPECT_TRUE(empty.AsBytes().empty());
}

TEST(Variant, ArraysOfOtherKinds)
{
    Variant list = VarArrayOf({1, u"x", Null(), 2.5});
    EXPECT_EQ(VarArrayHighBound(list, 1), 3);
    EXPECT_EQ(VarToStr(VarArrayGet(list, {1})), u"x");
    EXPECT_TRUE(VarIsNull(VarArrayGet(list, {2})));

    // Two dimensions; the first index varies fastest in the storage.
    Variant grid = VarArrayCreate({1, 2, 0, 2}, varInteger);
    EXPECT_EQ(VarArrayDimCount(grid), 2);
    EXPECT_EQ(VarArrayLowBound(grid, 2), 0);
    EXPECT_EQ(VarArrayHighBound(grid, 2), 2);
    VarArrayPut(grid, Variant(u"12"), {2, 1});
    EXPECT_EQ(VarArrayGet(grid, {2, 1}).AsInteger(), 12);
    auto* cells = static_cast<Integer*>(VarArrayLock(grid));
    EXPECT_EQ(cells[3], 12);
    VarArrayUnlock(grid);
    EXPECT_THROW(VarArrayPut(grid, Variant(u"abc"), {1, 0}), EVariantTypeCastError);
    EXPECT_THROW(VarArrayLowBound(grid, 3), EVariantBadIndexError);

    Variant texts = VarArrayCreate({0, 1}, varOleStr);
    VarArrayPut(texts, Variant(1.5), {1});
    EXPECT_EQ(VarType(VarArrayGet(texts, {1})), varOleStr);
    EXPECT_EQ(VarToStr(VarArrayGet(texts, {1})), u"1.5");

    EXPECT_THROW(VarArrayCreate({0}, varByte), EVariantArrayCreateError);
    EXPECT_THROW(VarArrayCreate({0, -2}, varByte), EVariantArrayCreateError);
    EXPECT_THROW(VarArrayCreate({0, 1}, varUString), EVariantArrayCreateError);
    EXPECT_THROW(VarArrayLock(list = Variant(1)), EVariantNotAnArrayError);
    EXPECT_EQ(VarArrayDimCount(Variant(1)), 0);
}

TEST(Variant, InterfacesShareTheirObject)
{
    auto thing = std::make_shared<Thing>();
    Variant v{IInterfacePtr(thing)};
    EXPECT_EQ(VarType(v), varUnknown);
    {
        Variant copy = v;
        EXPECT_EQ(thing.use_count(), 3);
        EXPECT_EQ(copy.AsInterface().get(), thing.get());
    }
    EXPECT_EQ(thing.use_count(), 2);
    EXPECT_EQ(VarType(Variant::FromDispatch(thing)), varDispatch);
    EXPECT_EQ(VarAsType(v, varDispatch).AsInterface().get(), thing.get());
    EXPECT_EQ(Variant().AsInterface(), nullptr);
    EXPECT_THROW(VarCompareValue(v, v), EVariantInvalidOpError);
    v = Variant();
    EXPECT_EQ(thing.use_count(), 1);
}

TEST(Variant, EightBitTextKeepsItsBytes)
{
    // In a double-byte code page a lone lead byte has no UTF-16 form; the
    // 8-bit kind must not lose it on the way through.
    struct RestoreCodePage {
        Cardinal saved = GetACP();
        ~RestoreCodePage() { SetACP(saved); }
    } restore;
    SetACP(932);
    AnsiString lone("ab\x81");
    EXPECT_EQ(Variant(lone).AsAnsiString(), lone);
    Variant joined = Variant(lone) + Variant(AnsiString("\x82\xA0"));
    EXPECT_EQ(VarType(joined), varString);
    EXPECT_EQ(joined.AsAnsiString(), AnsiString("ab\x81\x82\xA0"));
}

TEST(Variant, ByRefCarriesAnUnownedPointer)
{
    int target = 7;
    Variant v = Variant::FromByRef(&target);
    EXPECT_EQ(VarType(v), varByRef);
    EXPECT_FALSE(VarIsArray(v));
    EXPECT_FALSE(VarIsEmpty(v));
    Variant copy = v;
    EXPECT_EQ(copy.AsByRef(), &target);
    EXPECT_THROW(Variant(1).AsByRef(), EVariantTypeCastError);
    try {
        v.AsInteger();
        FAIL();
    } catch (const EVariantTypeCastError& e) {
        EXPECT_EQ(e.GetMessage(), u"Could not convert variant of type (Ref Empty) into type (Integer)");
    }
    EXPECT_THROW(VarCompareValue(v, copy), EVariantInvalidOpError);
    v.Clear();
    EXPECT_EQ(target, 7);
}

TEST(Variant, DecimalAndTimeStampKinds)
{
    Variant d = VarFMTBcdCreate(u"123.456", 10, 2);
    EXPECT_TRUE(VarIsFMTBcd(d));
    EXPECT_TRUE(VarIsNumeric(d));
    EXPECT_EQ(BcdScale(VarToBcd(d)), 2);
    EXPECT_EQ(VarToBcd(Variant(Int64(-42))).Precision, 2);
    EXPECT_THROW(VarFMTBcdCreate(u"123.456", 4, 2), EBcdOverflowException);
    EXPECT_THROW(VarToBcd(Null()), EVariantTypeCastError);

    TSQLTimeStamp ts{2016, 2, 29, 12, 0, 0, 0};
    Variant s = VarSQLTimeStampCreate(ts);
    EXPECT_TRUE(VarIsSQLTimeStamp(s));
    EXPECT_FALSE(VarIsSQLTimeStamp(d));
    EXPECT_DOUBLE_EQ(VarToDateTime(s), 42429.5);
    TSQLTimeStamp back = VarToSQLTimeStamp(Variant::FromDateTime(42429.5));
    EXPECT_EQ(back.Year, 2016);
    EXPECT_EQ(back.Day, 29);
    EXPECT_EQ(back.Hour, 12);
    EXPECT_EQ(VarToSQLTimeStamp(VarSQLTimeStampCreate(u"2/29/2016 12:00:00")).Hour, 12);
    EXPECT_THROW(VarToSQLTimeStamp(Variant(u"2/30/2016")), EVariantTypeCastError);
    EXPECT_THROW(VarToDateTime(VarSQLTimeStampCreate(TSQLTimeStamp{2015, 2, 29, 0, 0, 0, 0})), EVariantTypeCastError);
}

TEST(Variant, KindTests)
{
    EXPECT_TRUE(VarIsStr(Variant(AnsiString("a"))));
    EXPECT_TRUE(VarIsStr(Variant::FromOleStr(u"a")));
    EXPECT_FALSE(VarIsStr(Variant(1)));
    EXPECT_TRUE(VarIsOrdinal(Variant(true)));
    EXPECT_TRUE(VarIsOrdinal(Variant(UInt64(1))));
    EXPECT_FALSE(VarIsOrdinal(Variant(1.0)));
    EXPECT_TRUE(VarIsFloat(Variant(Currency())));
    EXPECT_FALSE(VarIsFloat(Variant::FromDateTime(1)));
    EXPECT_TRUE(VarIsNumeric(Variant(1.5f)));
    EXPECT_FALSE(VarIsNumeric(Variant(u"1")));
    EXPECT_TRUE(VarIsEmpty(Unassigned()));
    EXPECT_FALSE(VarIsEmpty(Null()));
    EXPECT_TRUE(VarIsType(Variant(1), varInteger));
    EXPECT_EQ(VarTypeAsText(varArray | varVariant), u"Array Variant");
    EXPECT_EQ(VarTypeAsText(0x0777), u"$0777");

    // Moving leaves the source Empty.
    Variant a(u"text");
    Variant b(std::move(a));
    EXPECT_TRUE(VarIsEmpty(a));
    EXPECT_EQ(VarToStr(b), u"text");
}

// The in-place read of a text gives the very text a UTF-16 value holds and
// nothing for any other kind, 8-bit texts included (their form differs).
TEST(Variant, HeldTextOnlyForUtf16Texts)
{
    const Variant unicode(String(u"\u00C5sa"));
    ASSERT_NE(unicode.HeldText(), nullptr);
    EXPECT_EQ(*unicode.HeldText(), u"\u00C5sa");
    const Variant ole = Variant::FromOleStr(u"ole");
    ASSERT_NE(ole.HeldText(), nullptr);
    EXPECT_EQ(*ole.HeldText(), u"ole");
    EXPECT_EQ(Variant(String()).HeldText()->size(), 0u);
    for (const Variant& other : {Variant(AnsiString("abc")), Variant(42), Variant(1.5), Null(), Unassigned(),
                                 Variant(TBytes{1, 2})}) {
        SCOPED_TRACE(StringToUTF8(VarTypeAsText(other.VarType())));
        EXPECT_EQ(other.HeldText(), nullptr);
    }
}

namespace {

// An object that owns a variant, as a dataset's or a parameter's would.
class VariantHolder : public IInterface {
public:
    Variant Inside;
};

} // namespace

TEST(Variant, AssignmentTakesTheSourcesKindAndValueWhateverTheTarget)
{
    // Every kind over every kind: a text over a text reuses the target's
    // buffer, other kinds are replaced; the result is the source either way.
    auto thing = std::make_shared<Thing>();
    const Variant Kinds[] = {
        Variant(),
        Null(),
        Variant(42),
        Variant(2.5),
        Variant::FromDateTime(42429.5),
        Variant(u"a text long enough to live on the heap"),
        Variant(u"short"),
        Variant::FromOleStr(u"an OLE text of a different kind"),
        Variant(AnsiString("eight-bit")),
        VarFMTBcdCreate(u"123.456", 10, 2),
        VarSQLTimeStampCreate(TSQLTimeStamp{2016, 2, 29, 12, 0, 0, 0}),
        VarArrayOf({1, u"x"}),
        Variant(IInterfacePtr(thing)),
    };
    for (std::size_t F = 0; F < std::size(Kinds); ++F) {
        for (std::size_t T = 0; T < std::size(Kinds); ++T) {
            SCOPED_TRACE(testing::Message() << "kind " << F << " over kind " << T);
            const Variant& From = Kinds[F];
            const Variant& To = Kinds[T];
            Variant Target = To;
            Target = From;
            EXPECT_EQ(VarType(Target), VarType(From));
            if (VarIsArray(From)) {
                EXPECT_EQ(VarToStr(VarArrayGet(Target, {1})), u"x");
                // The copy is the target's own.
                VarArrayPut(Target, Variant(u"y"), {1});
                EXPECT_EQ(VarToStr(VarArrayGet(From, {1})), u"x");
            } else if (VarType(From) == varUnknown)
                EXPECT_EQ(Target.AsInterface().get(), thing.get());
            else
                EXPECT_EQ(Str(Target), Str(From));
        }
    }
    EXPECT_EQ(thing.use_count(), 2);

    // A source owned by the target's own object or array outlives the
    // assignment that lets that object or array go.
    auto holder = std::make_shared<VariantHolder>();
    holder->Inside = Variant(u"held by the object the target lets go of");
    Variant ByObject{IInterfacePtr(holder)};
    VariantHolder* Raw = holder.get();
    holder.reset();
    ByObject = Raw->Inside;
    EXPECT_EQ(VarToStr(ByObject), u"held by the object the target lets go of");
}
