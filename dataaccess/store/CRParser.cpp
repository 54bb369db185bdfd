#include "store/CRParser.h"
#include "store/StoreHelpers.h"

#include "rtl/Exceptions.h"
#include "rtl/FormatSettings.h"
#include "rtl/StrUtils.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace {

constexpr Integer BlockBytes = 65536;
constexpr Int64 MaxWindow = std::numeric_limits<Integer>::max();

constexpr Integer kwAll = 100;
constexpr Integer kwBy = 104;
constexpr Integer kwDistinct = 107;
constexpr Integer kwFrom = 112;
constexpr Integer kwOrder = 131;
constexpr Integer kwSelect = 138;
constexpr Integer kwWhere = 144;
constexpr Integer kwWith = 145;
constexpr Integer kwFirst = 100;
constexpr Integer kwLast = 145;
constexpr Integer kwEnd = 108;
constexpr Integer sqlDot = 5;
constexpr Integer sqlSemicolon = 7;

// The shared tables are never freed: lexers that run while the process
// exits (a logger thread, a destructor of another static) may still read
// them, and a pointer held in a static keeps them reachable to leak checks.
const TIntValueStringList* MakeTable(std::initializer_list<std::pair<const Char*, Integer>> Items)
{
    auto table = std::make_unique<TIntValueStringList>();
    for (const auto& item : Items)
        table->Add(item.first, item.second);
    table->Sort();
    return table.release();
}

Integer ClampWindow(Int64 Value)
{
    if (Value > MaxWindow)
        return static_cast<Integer>(MaxWindow);
    return Value < 0 ? 0 : static_cast<Integer>(Value);
}

inline Char UpAscii(Char C)
{
    return (C >= u'a' && C <= u'z') ? static_cast<Char>(C - (u'a' - u'A')) : C;
}

inline bool IsBlankChar(Char C)
{
    return C == u' ' || C == u'\t' || C == u'\n' || C == u'\r';
}

// Stream encodings decoded unit by unit without a decoder.
bool IsLittleEndianUnicode(const Encoding* E)
{
    return E != nullptr && dynamic_cast<const UnicodeEncoding*>(E) != nullptr &&
           dynamic_cast<const BigEndianUnicodeEncoding*>(E) == nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Shared tables

const TIntValueStringList* DefaultSymbolLexems()
{
    static const TIntValueStringList* const table = MakeTable({
        {u"!", 1},  {u"\"", 2}, {u"#", 3},  {u"$", 4},  {u"%", 5},  {u"&", 6},  {u"'", 7},
        {u"(", 8},  {u")", 9},  {u"*", 10}, {u"+", 11}, {u",", 12}, {u"-", 13}, {u".", 14},
        {u"/", 15}, {u":", 16}, {u";", 17}, {u"<", 18}, {u"=", 19}, {u">", 20}, {u"?", 21},
        {u"@", 22}, {u"[", 23}, {u"\\", 24}, {u"]", 25}, {u"^", 26}, {u"_", 27}, {u"`", 28},
    });
    return table;
}

const TSymbolChars& DefaultSymbolChars()
{
    static const TSymbolChars chars = SymbolCharsOf(DefaultSymbolLexems());
    return chars;
}

const TIntValueStringList* DefaultKeywordLexems()
{
    static const TIntValueStringList* const table = MakeTable({{u"AND", 29}, {u"NOT", 30}, {u"OR", 31}});
    return table;
}

const TIntValueStringList* SQLSymbolLexems()
{
    static const TIntValueStringList* const table =
        MakeTable({{u"*", 1}, {u"=", 2}, {u":", 3}, {u",", 4}, {u".", 5}, {u"/", 6}, {u";", 7}});
    return table;
}

const TSymbolChars& SQLSymbolChars()
{
    static const TSymbolChars chars = SymbolCharsOf(SQLSymbolLexems());
    return chars;
}

const TIntValueStringList* SQLKeywordLexems()
{
    static const TIntValueStringList* const table = MakeTable({
        {u"ALL", 100},       {u"AND", 101},         {u"AS", 102},        {u"BEGIN", 103},     {u"BY", 104},
        {u"COMMIT", 105},    {u"DELETE", 106},      {u"DISTINCT", 107},  {u"END", 108},       {u"EXECUTE", 109},
        {u"FETCH", 110},     {u"FOR", 111},         {u"FROM", 112},      {u"FULL", 113},      {u"GROUP", 114},
        {u"HAVING", 115},    {u"INNER", 116},       {u"INSERT", 117},    {u"INTO", 119},      {u"IS", 120},
        {u"JOIN", 121},      {u"LEFT", 122},        {u"LIMIT", 123},     {u"LOCK", 124},      {u"MINUS", 125},
        {u"NOT", 126},       {u"OFFSET", 127},      {u"ON", 128},        {u"OR", 130},        {u"ORDER", 131},
        {u"OUTER", 132},     {u"RELEASE", 133},     {u"RETURNING", 134}, {u"RIGHT", 135},     {u"ROLLBACK", 136},
        {u"SAVEPOINT", 137}, {u"SELECT", 138},      {u"SET", 139},       {u"TO", 140},        {u"TRANSACTION", 141},
        {u"UNION", 142},     {u"UPDATE", 143},      {u"WHERE", 144},     {u"WITH", 145},
    });
    return table;
}

TSymbolChars SymbolCharsOf(const TIntValueStringList* Table)
{
    TSymbolChars chars;
    if (Table == nullptr)
        return chars;
    for (Integer i = 0; i < Table->GetCount(); ++i) {
        const String key = Table->GetKey(i);
        if (!key.empty() && key[0] < 256)
            chars.set(key[0]);
    }
    return chars;
}

namespace {
// Built when the module starts, so that no lexer pays for them later and
// all are in place before any thread creates a lexer.
[[maybe_unused]] const bool TablesBuilt = (DefaultSymbolChars(), DefaultKeywordLexems(), SQLSymbolChars(),
                                           SQLKeywordLexems(), true);
} // namespace

// ---------------------------------------------------------------------------
// TParser: set-up

TParser::TParser(const String& Text)
{
    SetTextBlock(Text);
    TParser::InitParser();
}

TParser::TParser(TStream* Stream, Encoding* AEncoding)
{
    FStream = Stream;
    FEncoding = AEncoding != nullptr ? AEncoding : Encoding::Default();
    FStartOffset = Stream != nullptr ? Stream->GetPosition() : 0;
    TParser::InitParser();
}

TParser::~TParser() = default;

void TParser::SetTextBlock(const String& Text)
{
    FStream = nullptr;
    FStoredBlocks.clear();
    FCarry.clear();
    FCurrentBlock = Text;
    FBlockSize = ClampWindow(static_cast<Int64>(Text.size()));
    TextLength = FBlockSize;
    StreamLength = FBlockSize;
}

void TParser::InitParser()
{
    FSymbolLexems = DefaultSymbolLexems();
    FSymbolChars = DefaultSymbolChars();
    FKeywordLexems = DefaultKeywordLexems();
    FCommentBegin = u"/*";
    FCommentEnd = u"*/";
    FDecSeparator = FormatSettings().DecimalSeparator;
    FOmitBlank = true;
    FUppered = true;
    FQuotedString = false;
    ToBegin();
}

void TParser::SetText(const String& Text)
{
    SetTextBlock(Text);
    ToBegin();
}

void TParser::ResetStreamWindow()
{
    FStoredBlocks.clear();
    FCarry.clear();
    FCurrentBlock.clear();
    FBlockSize = 0;
    if (FStream == nullptr)
        return;
    FStream->SetPosition(FStartOffset);
    StreamLength = std::max<Int64>(0, FStream->GetSize() - FStartOffset);
    if (IsLittleEndianUnicode(FEncoding))
        StreamLength /= 2;
    TextLength = ClampWindow(StreamLength);
}

void TParser::ToBegin()
{
    Pos = 1;
    OldPos = 1;
    OldOldPos = 1;
    FCurrLine = 0;
    FPrevLine = 0;
    FCurrBegLine = 1;
    FPrevBegLine = 1;
    FFirstBlockOffset = 1;
    FBlockOffset = 1;
    Offset = 0;
    FToken = lcBlank;
    FLexem.clear();
    FSavedPos = -1;
    FLexemPos = -1;
    FLexemLength = 0;
    FTokenStart = 1;
    // A stream lexer starts reading the stream again from where it began.
    if (FStream != nullptr)
        ResetStreamWindow();
}

// ---------------------------------------------------------------------------
// Character classes

bool TParser::IsSymbol(Char C)
{
    return (C >= 0x21 && C <= 0x2F) || (C >= 0x3A && C <= 0x40) || (C >= 0x5B && C <= 0x5E) || C == 0x60 ||
           (C >= 0x7B && C <= 0x7E);
}

bool TParser::IsAlpha(Char C)
{
    return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || C > 0x7F;
}

bool TParser::IsNumber(Char C)
{
    return C >= u'0' && C <= u'9';
}

bool TParser::IsStringQuote(Char C)
{
    return C == u'"' || C == u'\'';
}

bool TParser::IsIdentQuote(Char)
{
    return false;
}

bool TParser::IsInlineComment(Char C, Integer APos)
{
    return C == u'/' && CharAt(APos + 1) == u'/';
}

// ---------------------------------------------------------------------------
// Text access

Char TParser::CharAtOutside(Integer APos)
{
    if (APos < 1 || APos > TextLength)
        return 0;
    Int64 rel = static_cast<Int64>(APos) - FBlockOffset;
    if (rel >= 0 && rel < FBlockSize)
        return FCurrentBlock[static_cast<std::size_t>(rel)];
    if (FStream == nullptr)
        return 0;
    if (rel < 0)
        return StoredCharAt(APos);
    while (static_cast<Int64>(APos) >= static_cast<Int64>(FBlockOffset) + FBlockSize) {
        ReadBlock();
        if (FBlockSize == 0 || APos > TextLength)
            return 0;
    }
    return FCurrentBlock[static_cast<std::size_t>(APos - FBlockOffset)];
}

bool TParser::BlankAt(Integer APos)
{
    const Char c = CharAt(APos);
    return APos <= TextLength && IsBlankChar(c);
}

Char TParser::StoredCharAt(Integer APos) const
{
    Int64 start = FFirstBlockOffset;
    for (const String& block : FStoredBlocks) {
        const Int64 size = static_cast<Int64>(block.size());
        if (APos < start)
            return 0;
        if (APos < start + size)
            return block[static_cast<std::size_t>(APos - start)];
        start += size;
    }
    return 0;
}

String TParser::TextAt(Integer APos, Integer Len)
{
    if (Len <= 0 || APos < 1)
        return String();
    if (FStream == nullptr) {
        const Int64 from = static_cast<Int64>(APos) - FBlockOffset;
        if (from < 0 || from >= FBlockSize)
            return String();
        return FCurrentBlock.substr(static_cast<std::size_t>(from),
                                    static_cast<std::size_t>(std::min<Int64>(Len, FBlockSize - from)));
    }
    // Copied a block slice at a time: a lexem may span many stored blocks,
    // and finding each character's block on its own would make a long
    // lexem cost the square of its length.
    String result;
    const Int64 end = static_cast<Int64>(APos) + Len;
    Int64 p = APos;
    while (p < end) {
        const Char c = CharAt(static_cast<Integer>(p)); // reads the block holding p
        if (p > TextLength)
            break;
        const Int64 rel = p - FBlockOffset;
        if (rel >= 0 && rel < FBlockSize) {
            const Int64 take = std::min<Int64>(end - p, FBlockSize - rel);
            result.append(FCurrentBlock, static_cast<std::size_t>(rel), static_cast<std::size_t>(take));
            p += take;
            continue;
        }
        Int64 start = FFirstBlockOffset;
        bool copied = false;
        for (const String& block : FStoredBlocks) {
            const Int64 size = static_cast<Int64>(block.size());
            if (p >= start && p < start + size) {
                const Int64 take = std::min<Int64>(end - p, start + size - p);
                result.append(block, static_cast<std::size_t>(p - start), static_cast<std::size_t>(take));
                p += take;
                copied = true;
                break;
            }
            start += size;
        }
        if (!copied) {
            result += c;
            ++p;
        }
    }
    return result;
}

bool TParser::MatchesAt(Integer APos, const String& S)
{
    if (S.empty() || static_cast<Int64>(APos) + static_cast<Int64>(S.size()) - 1 > TextLength)
        return false;
    for (std::size_t i = 0; i < S.size(); ++i) {
        const Integer p = APos + static_cast<Integer>(i);
        if (CharAt(p) != S[i] || p > TextLength)
            return false;
    }
    return true;
}

Integer TParser::LookupLexem(Integer APos, Integer Len, const TIntValueStringList* Table)
{
    if (Table == nullptr || Len <= 0)
        return -1;
    Integer lo = 0;
    Integer hi = Table->GetCount() - 1;
    while (lo <= hi) {
        const Integer mid = lo + (hi - lo) / 2;
        // Read in place: the bisection of the symbol table runs for every
        // symbol the lexer meets.
        const String& key = Table->GetKey(mid);
        const Integer common = std::min<Integer>(Len, static_cast<Integer>(key.size()));
        int cmp = 0;
        for (Integer i = 0; i < common && cmp == 0; ++i) {
            const Char a = UpAscii(CharAt(APos + i));
            const Char b = key[static_cast<std::size_t>(i)];
            if (a != b)
                cmp = a < b ? -1 : 1;
        }
        if (cmp == 0 && Len != static_cast<Integer>(key.size()))
            cmp = Len < static_cast<Integer>(key.size()) ? -1 : 1;
        if (cmp == 0)
            return mid;
        if (cmp < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

bool TParser::RangeMeetsDesired(Integer APos, Integer Len)
{
    if (static_cast<Integer>(FDesiredLexem.size()) != Len)
        return false;
    for (Integer i = 0; i < Len; ++i)
        if (UpAscii(CharAt(APos + i)) != FDesiredLexem[static_cast<std::size_t>(i)])
            return false;
    return true;
}

void TParser::AddToLexem(Integer APos, Integer Len)
{
    FSavedPos = -1;
    if (FLexemPos < 0)
        FLexemPos = APos;
    FLexemLength += Len;
}

// ---------------------------------------------------------------------------
// Stream blocks

void TParser::ReadBlock()
{
    // Everything from the start of the current scan on is kept, so that the
    // lexem's text can be taken and Back can return to the scan's start.
    Int64 needed = Pos;
    needed = std::min<Int64>(needed, OldPos - Offset);
    if (FSavedPos >= 0)
        needed = std::min<Int64>(needed, FSavedPos);
    if (FLexemPos >= 0)
        needed = std::min<Int64>(needed, FLexemPos);

    while (!FStoredBlocks.empty() &&
           static_cast<Int64>(FFirstBlockOffset) + static_cast<Int64>(FStoredBlocks.front().size()) <= needed) {
        FFirstBlockOffset += static_cast<Integer>(FStoredBlocks.front().size());
        FStoredBlocks.pop_front();
    }
    if (FBlockSize > 0 && static_cast<Int64>(FBlockOffset) + FBlockSize > needed) {
        if (FStoredBlocks.empty())
            FFirstBlockOffset = FBlockOffset;
        FStoredBlocks.push_back(std::move(FCurrentBlock));
    }
    FBlockOffset += FBlockSize;
    if (FStoredBlocks.empty())
        FFirstBlockOffset = FBlockOffset;
    FCurrentBlock.clear();
    FBlockSize = 0;

    TBytes bytes = std::move(FCarry);
    FCarry.clear();
    const std::size_t carried = bytes.size();
    bytes.resize(carried + BlockBytes);
    Integer got = 0;
    while (got < BlockBytes) {
        const Integer n = FStream->Read(bytes.data() + carried + got, BlockBytes - got);
        if (n < 0)
            throw EReadError(u"Stream read error");
        if (n == 0)
            break;
        got += n;
    }
    bytes.resize(carried + static_cast<std::size_t>(got));
    const bool atEnd = got < BlockBytes;

    if (IsLittleEndianUnicode(FEncoding)) {
        const std::size_t usable = bytes.size() & ~std::size_t(1);
        if (!atEnd)
            FCarry.assign(bytes.begin() + static_cast<std::ptrdiff_t>(usable), bytes.end());
        FCurrentBlock.resize(usable / 2);
        for (std::size_t i = 0; i < usable / 2; ++i)
            FCurrentBlock[i] = static_cast<Char>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    } else {
        std::size_t cut = 0;
        if (!atEnd) {
            if (dynamic_cast<UTF8Encoding*>(FEncoding) != nullptr)
                cut = Utf8TailToCarry(bytes);
            else if (dynamic_cast<UnicodeEncoding*>(FEncoding) != nullptr)
                cut = bytes.size() & 1;
        }
        const std::size_t usable = bytes.size() - cut;
        FCarry.assign(bytes.begin() + static_cast<std::ptrdiff_t>(usable), bytes.end());
        if (usable > 0)
            FCurrentBlock = FEncoding->GetString(bytes, 0, static_cast<Integer>(usable));
        // The length was counted in bytes; correct it by what the bytes
        // turned into.
        StreamLength -= static_cast<Int64>(usable) - static_cast<Int64>(FCurrentBlock.size());
    }
    FBlockSize = ClampWindow(static_cast<Int64>(FCurrentBlock.size()));
    if (atEnd && FCarry.empty())
        StreamLength = Offset + FBlockOffset - 1 + FBlockSize;
    TextLength = ClampWindow(StreamLength - Offset);
}

void TParser::RebaseBlocks()
{
    if (FFirstBlockOffset <= BlockBytes)
        return;
    const Integer d = FFirstBlockOffset - 1;
    FCurrBegLine -= d;
    FBlockOffset -= d;
    Pos -= d;
    if (FLexemPos >= 0)
        FLexemPos -= d;
    if (FSavedPos >= 0)
        FSavedPos -= d;
    FTokenStart -= d;
    Offset += d;
    FFirstBlockOffset = 1;
    TextLength = ClampWindow(StreamLength - Offset);
}

// ---------------------------------------------------------------------------
// Scanning

void TParser::CountLineAt(Char C)
{
    // Pos is on C, a CR or LF: step over the line break and count it.
    ++Pos;
    if (C == u'\r' && CharAt(Pos) == u'\n' && Pos <= TextLength)
        ++Pos;
    ++FCurrLine;
    FCurrBegLine = Pos;
}

void TParser::ToRightQuoteCountLines(Char Quote)
{
    while (Pos <= TextLength) {
        const Char c = CharAt(Pos);
        if (Pos > TextLength || c == Quote)
            return;
        if (c == u'\r' || c == u'\n')
            CountLineAt(c);
        else
            ++Pos;
    }
}

void TParser::ToRightQuote(Char Quote)
{
    if (FAdvancedStringParsing || FStream != nullptr) {
        ToRightQuoteCountLines(Quote);
        return;
    }
    if (Pos < 1) {
        while (Pos <= TextLength && CharAt(Pos) != Quote)
            ++Pos;
        return;
    }
    // A text lexer holds the whole text in one block from position 1.
    assert(FBlockOffset == 1 && FBlockSize == TextLength);
    const std::size_t at = FindUnit(FCurrentBlock, Quote, static_cast<std::size_t>(Pos - 1));
    Pos = at == String::npos || at >= static_cast<std::size_t>(TextLength)
              ? std::max(Pos, TextLength + 1)
              : static_cast<Integer>(at) + 1;
}

bool TParser::SkipComment(Char C)
{
    if (!FOmitInlineComment && IsInlineComment(C, Pos)) {
        for (;;) {
            const Char d = CharAt(Pos);
            if (Pos > TextLength || d == u'\r' || d == u'\n')
                break;
            ++Pos;
        }
        return true;
    }
    if (!FCommentBegin.empty() && C == FCommentBegin[0] && MatchesAt(Pos, FCommentBegin)) {
        // The end is looked for after the opening delimiter: "/*/" opens
        // a comment, it does not close one.
        Pos += static_cast<Integer>(FCommentBegin.size());
        for (;;) {
            const Char d = CharAt(Pos);
            if (Pos > TextLength)
                break;
            if (d == u'\r' || d == u'\n') {
                CountLineAt(d);
            } else if (!FCommentEnd.empty() && d == FCommentEnd[0] && MatchesAt(Pos, FCommentEnd)) {
                Pos += static_cast<Integer>(FCommentEnd.size());
                break;
            } else {
                ++Pos;
            }
        }
        return true;
    }
    return false;
}

Integer TParser::LongestSymbolAt(Integer Start, Integer& Index)
{
    Index = -1;
    Integer length = 1;
    const Char c = CharAt(Start);
    if (c < 256 && FSymbolChars.test(c) && FSymbolLexems != nullptr) {
        for (Integer len = 1;; ++len) {
            const Integer index = LookupLexem(Start, len, FSymbolLexems);
            if (index < 0)
                break;
            Index = index;
            length = len;
            const Char next = CharAt(Start + len);
            if (Start + len > TextLength || !IsSymbol(next))
                break;
        }
    }
    return length;
}

std::uint8_t TParser::QuickClassesOf(Char C, bool Full)
{
    std::uint8_t k = kQuickKnown;
    if (IsAlpha(C)) {
        // A letter's other classes matter only where a symbol may follow a
        // symbol: most characters of a text are letters.
        if (!Full)
            return k | kQuickAlpha | kQuickPartial;
        k |= kQuickAlpha;
    }
    if (IsNumber(C))
        k |= kQuickNumber;
    if (IsSymbol(C)) {
        k |= kQuickSymbol;
        if (IsStringQuote(C) || IsIdentQuote(C))
            k |= kQuickQuote;
    }
    return k;
}

bool TParser::HoldsUnquoted(Char Symbol)
{
    if (FStream != nullptr)
        return true;  // a stream is read once, by the scan itself
    ToBegin();
    // A text lexer holds the whole text in one block from position 1: the
    // walk reads it in place.
    assert(FBlockOffset == 1 && FBlockSize == TextLength);
    const Char* const text = FCurrentBlock.data();
    // The character classes are virtual and asked of every character; an
    // ASCII character's classes are asked once in this walk and kept (a
    // class depends on the character alone).
    std::array<std::uint8_t, 128> known{};
    const auto classes = [&](Char c) -> std::uint8_t {
        if (c < 128) {
            std::uint8_t& k = known[c];
            if (k == 0)
                k = QuickClassesOf(c, false);
            return k;
        }
        return QuickClassesOf(c, false);
    };
    const auto fullClasses = [&](Char c) -> std::uint8_t {
        std::uint8_t k = classes(c);
        if ((k & kQuickPartial) != 0) {
            k = QuickClassesOf(c, true);
            if (c < 128)
                known[c] = k;
        }
        return k;
    };
    // The first characters of the table's entries longer than one: a
    // symbol starting with any other is one character long, with no
    // lookup (read when a symbol is first followed by another).
    TSymbolChars longer;
    bool longerRead = false;
    // A word, literal, quoted name, comment or symbol is stepped over
    // whole, as ScanLexem steps over it, so that a comment or quote is
    // looked for only where a lexem of the full scan could begin.
    while (Pos <= TextLength) {
        const Char c = text[Pos - 1];
        if (c == Symbol)
            return true;
        if (IsBlankChar(c)) {
            ++Pos;
            continue;
        }
        if (SkipComment(c))
            continue;
        const std::uint8_t k = classes(c);
        if ((k & kQuickAlpha) != 0 || c == u'_') {
            const Char* p = text + Pos;
            const Char* const end = text + TextLength;
            while (p != end && ((classes(*p) & (kQuickAlpha | kQuickNumber)) != 0 || *p == u'_'))
                ++p;
            Pos = static_cast<Integer>(p - text) + 1;
        } else if ((k & kQuickNumber) != 0) {
            ++Pos;
        } else if ((k & kQuickSymbol) == 0) {
            return true;  // the full scan refuses the character: let it say so
        } else if ((k & kQuickQuote) != 0) {
            ++Pos;
            ToRightQuote(c);
            if (Pos <= TextLength)
                ++Pos;
        } else if (Pos + 1 > TextLength || (fullClasses(text[Pos]) & kQuickSymbol) == 0) {
            ++Pos;  // a symbol lexem of one character, whichever
        } else {
            if (!longerRead) {
                longerRead = true;
                if (FSymbolLexems != nullptr)
                    for (Integer i = 0; i < FSymbolLexems->GetCount(); ++i) {
                        const String& key = FSymbolLexems->GetKey(i);
                        if (key.size() > 1 && key[0] < 256)
                            longer.set(key[0]);
                    }
            }
            // The lookup compares the text's letters as capitals.
            const Char up = UpAscii(c);
            if (up < 256 && longer.test(up)) {
                Integer index = -1;
                Pos += LongestSymbolAt(Pos, index);
            } else {
                ++Pos;
            }
        }
    }
    return false;
}

Integer TParser::ScanLexem()
{
    OldOldPos = OldPos;
    OldPos = Pos + Offset;
    FPrevLine = FCurrLine;
    FPrevBegLine = FCurrBegLine + Offset;
    FSavedPos = -1;
    FLexemPos = -1;
    FLexemLength = 0;

    Char c = 0;
    for (;;) {
        if (FStream != nullptr)
            RebaseBlocks();
        c = CharAt(Pos);
        if (Pos > TextLength) {
            FLexemPos = -1;
            FLexemLength = 0;
            return lcEnd;
        }
        FLexemPos = -1;
        FLexemLength = 0;
        FSavedPos = Pos;

        const Integer blankStart = Pos;
        while (BlankAt(Pos)) {
            const Char b = CharAt(Pos);
            if (b == u'\r' || b == u'\n')
                CountLineAt(b);
            else
                ++Pos;
        }
        if (Pos > blankStart) {
            AddToLexem(blankStart, Pos - blankStart);
            if (!FOmitBlank)
                return lcBlank;
        }

        c = CharAt(Pos);
        FLexemPos = -1;
        FLexemLength = 0;
        if (Pos > TextLength)
            return lcEnd;
        FSavedPos = Pos;

        const Integer commentStart = Pos;
        if (!SkipComment(c))
            break;
        AddToLexem(commentStart, Pos - commentStart);
        if (!FOmitComment)
            return lcComment;
    }

    FTokenStart = Pos;
    FSavedPos = Pos;
    const Integer start = Pos;

    if (IsAlpha(c) || c == u'_') {
        ++Pos;
        for (;;) {
            const Char d = CharAt(Pos);
            if (Pos > TextLength || !(IsAlpha(d) || IsNumber(d) || d == u'_'))
                break;
            ++Pos;
        }
        AddToLexem(start, Pos - start);
        if (!FDesiredLexem.empty() && RangeMeetsDesired(start, Pos - start))
            FDesiredLexemFound = true;
        return lcIdent;
    }

    if (IsNumber(c)) {
        ++Pos;
        while (IsNumber(CharAt(Pos)) && Pos <= TextLength)
            ++Pos;
        if (CharAt(Pos) == FDecSeparator && Pos <= TextLength && IsNumber(CharAt(Pos + 1)) &&
            Pos + 1 <= TextLength) {
            Pos += 2;
            while (IsNumber(CharAt(Pos)) && Pos <= TextLength)
                ++Pos;
        }
        AddToLexem(start, Pos - start);
        if (!FDesiredLexem.empty() && RangeMeetsDesired(start, Pos - start))
            FDesiredLexemFound = true;
        return lcNumber;
    }

    if (!IsSymbol(c))
        throw Exception(u"Parser: The unknown symbol '" + String(1, c) + u"'  $" +
                        IntToHex(static_cast<Integer>(c), 4));

    if (IsStringQuote(c)) {
        const Integer from = FQuotedString ? Pos : Pos + 1;
        ++Pos;
        ToRightQuote(c);
        CharAt(Pos);
        if (Pos > TextLength) {
            AddToLexem(from, Pos - from);
            return lcString;
        }
        if (FQuotedString)
            ++Pos;
        AddToLexem(from, Pos - from);
        if (!FQuotedString)
            ++Pos;
        return lcString;
    }

    if (IsIdentQuote(c)) {
        ++Pos;
        ToRightQuote(c);
        CharAt(Pos);
        if (Pos <= TextLength)
            ++Pos;
        AddToLexem(start, Pos - start);
        return lcIdent;
    }

    // Symbol: the longest table entry reachable through entries each one
    // character longer than the one before.
    Integer code = lcSymbol;
    String tableText;
    Integer index = -1;
    const Integer length = LongestSymbolAt(start, index);
    if (index >= 0) {
        code = FSymbolLexems->GetValue(index);
        tableText = FSymbolLexems->GetKey(index);
    }
    Pos = start + length;
    AddToLexem(start, length);
    if (code > 0)
        FLexem = tableText;
    if (!FDesiredLexem.empty()) {
        if (code == lcSymbol && FDesiredLexem.size() == 1 && FDesiredLexem[0] == UpAscii(c))
            FDesiredLexemFound = true;
        else if (code > 0 && tableText == FDesiredLexem)
            FDesiredLexemFound = true;
    }
    return code;
}

Integer TParser::GetNextToken()
{
    const Integer code = ScanLexem();
    FToken = code;
    if (code < 1)
        FLexem = (FLexemPos >= 0 && FLexemLength > 0) ? TextAt(FLexemPos, FLexemLength) : String();
    if (code == lcIdent && !FOmitKeywords && FKeywordLexems != nullptr && FLexemPos >= 0) {
        const Integer index = LookupLexem(FLexemPos, FLexemLength, FKeywordLexems);
        if (index >= 0) {
            FToken = FKeywordLexems->GetValue(index);
            if (FUppered)
                FLexem = UpperCase(FLexem);
        }
    }
    return FToken;
}

Integer TParser::GetNext(String& Lexem)
{
    const Integer code = GetNextToken();
    Lexem = FLexem;
    return code;
}

Integer TParser::ToLexem(Integer Code, bool SkipSubQueries)
{
    Integer depth = 0;
    String lexem;
    for (;;) {
        const Integer code = GetNext(lexem);
        if (code == lcEnd)
            return lcEnd;
        if (code == Code && (!SkipSubQueries || depth == 0))
            return code;
        if (SkipSubQueries && code == lcSymbol) {
            if (lexem == u"(")
                ++depth;
            else if (lexem == u")")
                --depth;
        }
    }
}

Integer TParser::ToLexemOf(const Integer* Codes, std::size_t Count)
{
    Integer depth = 0;
    String lexem;
    for (;;) {
        const Integer code = GetNext(lexem);
        if (code == lcEnd)
            return lcEnd;
        if (depth == 0 && std::find(Codes, Codes + Count, code) != Codes + Count)
            return code;
        if (code == lcSymbol) {
            if (lexem == u"(")
                ++depth;
            else if (lexem == u")")
                --depth;
        }
    }
}

Integer TParser::ToLexem(std::initializer_list<Integer> Codes)
{
    return ToLexemOf(Codes.begin(), Codes.size());
}

Integer TParser::ToLexem(const std::vector<Integer>& Codes)
{
    return ToLexemOf(Codes.data(), Codes.size());
}

bool TParser::ToLexem(const String& Lexem)
{
    FDesiredLexem = UpperCase(Lexem);
    FDesiredLexemFound = false;
    bool found = false;
    try {
        while (!FDesiredLexemFound && ScanLexem() != lcEnd) {
        }
        found = FDesiredLexemFound;
    } catch (...) {
        FDesiredLexem.clear();
        FDesiredLexemFound = false;
        throw;
    }
    FDesiredLexem.clear();
    FDesiredLexemFound = false;
    return found;
}

void TParser::Back()
{
    Pos = static_cast<Integer>(OldPos - Offset);
    // The line count goes back with the position, else rescanning a line
    // break would count it twice.
    FCurrLine = FPrevLine;
    FCurrBegLine = FPrevBegLine - Offset;
}

bool TParser::IsSymbolCode(Integer Code) const
{
    return FSymbolLexems != nullptr && Code >= 1 && Code <= FSymbolLexems->GetCount();
}

String TParser::GetSymbolByCode(Integer Code) const
{
    if (FSymbolLexems == nullptr)
        return String();
    for (Integer i = 0; i < FSymbolLexems->GetCount(); ++i)
        if (FSymbolLexems->GetValue(i) == Code)
            return FSymbolLexems->GetKey(i);
    return String();
}

// ---------------------------------------------------------------------------
// TSQLParser

TSQLParser::TSQLParser(const String& Text) : TParser(Text)
{
    TSQLParser::InitParser();
}

TSQLParser::TSQLParser(TStream* Stream, Encoding* AEncoding) : TParser(Stream, AEncoding)
{
    TSQLParser::InitParser();
}

void TSQLParser::InitParser()
{
    TParser::InitParser();
    FKeywordLexems = SQLKeywordLexems();
    FSymbolLexems = SQLSymbolLexems();
    FSymbolChars = SQLSymbolChars();
    FClauses = {144, 114, 115, 142, 118, 125, 131};
    FDecSeparator = u'.';
}

bool TSQLParser::IsAlpha(Char C)
{
    return C == u'#' || C == u'$' || (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || C > 0x7F;
}

bool TSQLParser::IsStringQuote(Char C)
{
    return C == u'\'';
}

bool TSQLParser::IsIdentQuote(Char C)
{
    return C == u'"';
}

bool TSQLParser::IsInlineComment(Char C, Integer APos)
{
    return C == u'-' && CharAt(APos + 1) == u'-';
}

bool TSQLParser::IsClauseLexem(Integer Code) const
{
    return PosClauseLexem(Code) >= 0;
}

Integer TSQLParser::PosClauseLexem(Integer Code) const
{
    for (std::size_t i = 0; i < FClauses.size(); ++i)
        if (FClauses[i] == Code)
            return static_cast<Integer>(i);
    return -1;
}

Integer TSQLParser::CompareClauseLexems(Integer Code1, Integer Code2) const
{
    const Integer p1 = PosClauseLexem(Code1);
    const Integer p2 = PosClauseLexem(Code2);
    if (p1 < 0 || p2 < 0)
        return -2;
    return p1 > p2 ? 1 : (p1 == p2 ? 0 : -1);
}

bool TSQLParser::IsMacroAllowed(Integer Code)
{
    return Code != lcString;
}

bool TSQLParser::IsNumericMacroNameAllowed()
{
    return false;
}

bool TSQLParser::IsSelectModifier(Integer Code)
{
    return Code == kwAll || Code == kwDistinct;
}

bool TSQLParser::IsFunctionOrConst(const String& UpperedName)
{
    return UpperedName == u"NULL";
}

bool TSQLParser::IsQuasiColumn(const String&)
{
    return false;
}

// ---------------------------------------------------------------------------
// Clause routines
//
// All positions here are 0-based offsets into the SQL text. They are taken
// from the lexems themselves (where a keyword starts and ends, where the
// last lexem of a clause ends), so the spacing around keywords does not
// matter.

class TSQLClauseScan {
public:
    // Where the last lexem proper began (after blanks and comments).
    static Int64 TokenStart(const TParser& P) { return static_cast<Int64>(P.FTokenStart) - 1 + P.Offset; }
};

namespace {

std::unique_ptr<TSQLParser> NewParser(TSQLParserClass ParserClass, const String& SQL)
{
    std::unique_ptr<TSQLParser> parser = ParserClass != nullptr ? ParserClass(SQL)
                                                                : std::make_unique<TSQLParser>(SQL);
    return parser;
}

// Moves to the first SELECT at parenthesis depth 0 (after a WITH list).
bool FindSelect(TSQLParser& P)
{
    Integer code = P.ToLexem({kwWith, kwSelect});
    if (code == kwWith)
        code = P.ToLexem(kwSelect, true);
    return code == kwSelect;
}

Int64 SkipBlanksForward(const String& SQL, Int64 From)
{
    Int64 p = std::max<Int64>(0, From);
    while (p < static_cast<Int64>(SQL.size()) && IsBlankChar(SQL[static_cast<std::size_t>(p)]))
        ++p;
    return p;
}

Int64 SkipBlanksBack(const String& SQL, Int64 From)
{
    Int64 p = std::min<Int64>(From, static_cast<Int64>(SQL.size()));
    while (p > 0 && IsBlankChar(SQL[static_cast<std::size_t>(p - 1)]))
        --p;
    return p;
}

String Slice(const String& SQL, Int64 From, Int64 To)
{
    From = std::max<Int64>(0, From);
    To = std::min<Int64>(To, static_cast<Int64>(SQL.size()));
    if (From >= To)
        return String();
    return SQL.substr(static_cast<std::size_t>(From), static_cast<std::size_t>(To - From));
}

void Replace(String& S, Int64 From, Int64 To, const String& With)
{
    From = std::clamp<Int64>(From, 0, static_cast<Int64>(S.size()));
    To = std::clamp<Int64>(To, From, static_cast<Int64>(S.size()));
    S.replace(static_cast<std::size_t>(From), static_cast<std::size_t>(To - From), With);
}

void CountDepth(Integer Code, const String& Lexem, Integer& Depth)
{
    if (Code != lcSymbol)
        return;
    if (Lexem == u"(")
        ++Depth;
    else if (Lexem == u")")
        --Depth;
}

// The end of the statement part scanned so far: the end of its last lexem,
// and before a closing ";" (and comments after it) once the text has ended.
struct TPartEnd {
    Int64 End = 0;
    Integer Last = 0;
    bool SemiPending = false;
    Int64 SemiEnd = 0;
    Integer SemiLast = 0;

    void Feed(Integer Code, Int64 CurrPos)
    {
        if (Code == sqlSemicolon) {
            if (!SemiPending) {
                SemiPending = true;
                SemiEnd = End;
                SemiLast = Last;
            }
        } else if (Code != lcComment) {
            SemiPending = false;
        }
        End = CurrPos;
        Last = Code;
    }
    void TextEnded()
    {
        if (SemiPending) {
            End = SemiEnd;
            Last = SemiLast;
        }
    }
};

bool NeedsGapBefore(Char C)
{
    return !IsBlankChar(C) && C != u';' && C != u')' && C != u',';
}

// Text that replaces SQL[From, To): a blank is added on a side where the
// text would otherwise run into a neighbouring word ("WHERE(b=2)ORDER").
String Spaced(const String& SQL, Int64 From, Int64 To, const String& Text)
{
    const Int64 size = static_cast<Int64>(SQL.size());
    const bool wordBefore = From > 0 && From <= size && !IsBlankChar(SQL[static_cast<std::size_t>(From - 1)]);
    const bool wordAfter = To >= 0 && To < size && NeedsGapBefore(SQL[static_cast<std::size_t>(To)]);
    if (Text.empty())
        return wordBefore && wordAfter ? String(u" ") : String();
    String result = Text;
    if (wordBefore && !IsBlankChar(result.front()))
        result.insert(result.begin(), u' ');
    if (wordAfter && !IsBlankChar(result.back()))
        result += u' ';
    return result;
}

// What a condition or list to be inserted needs around it.
struct TInsertShape {
    bool TopLevelOr = false;
    bool EndsWithComment = false;
};

TInsertShape ShapeOf(const String& Text, TSQLParserClass ParserClass)
{
    TInsertShape shape;
    try {
        auto P = NewParser(ParserClass, Text);
        P->SetOmitBlank(true);
        P->SetOmitComment(false);
        Integer depth = 0;
        String lexem;
        Integer last = lcEnd;
        for (;;) {
            const Integer code = P->GetNext(lexem);
            if (code == lcEnd)
                break;
            CountDepth(code, lexem, depth);
            if (depth == 0 && code != lcString && code != lcComment && UpperCase(lexem) == u"OR")
                shape.TopLevelOr = true;
            last = code;
        }
        shape.EndsWithComment = last == lcComment;
    } catch (const Exception&) {
        // Text the lexer cannot read is kept apart from its surroundings.
        shape.TopLevelOr = true;
        shape.EndsWithComment = true;
    }
    return shape;
}

// A condition or list ending in a line comment would swallow whatever
// follows it on the same line.
String GuardTail(const String& Text, const TInsertShape& Shape)
{
    return Shape.EndsWithComment ? Text + u"\r\n" : Text;
}

String SQLGetClauseText(const String& SQL, TSQLParserClass ParserClass, Integer Keyword, bool OmitComments,
                        const String& MacroChar)
{
    auto P = NewParser(ParserClass, SQL);
    P->SetOmitBlank(true);
    P->SetOmitComment(OmitComments);
    if (!FindSelect(*P))
        return String();
    Int64 start = -1;
    Int64 end = 0;
    Integer depth = 0;
    bool afterMacro = false;
    // At the end of the text the clause ends with its last lexem: a final
    // ";", and blanks or omitted comments after it, are not part of it.
    TPartEnd part;
    part.Feed(kwSelect, P->CurrPos());
    String lexem;
    for (;;) {
        const Integer code = P->GetNext(lexem);
        if (code == lcEnd) {
            part.TextEnded();
            end = part.End;
            break;
        }
        if (code == Keyword && !afterMacro && depth == 0)
            start = SkipBlanksForward(SQL, P->CurrPos());
        else
            CountDepth(code, lexem, depth);
        afterMacro = code != lcString && lexem == MacroChar;
        if (depth == 0 && code != Keyword && P->IsClauseLexem(code)) {
            end = P->PrevPos();
            break;
        }
        part.Feed(code, P->CurrPos());
    }
    if (start < 0)
        return String();
    return Slice(SQL, start, end);
}

struct TWherePositions {
    Int64 End = -1;
    Int64 Start = -1; // 1-based index of the condition's first character
    bool HasWhere = false;
    Integer Last = 0;
};

TWherePositions FindWherePositions(const String& SQL, TSQLParserClass ParserClass, const String& MacroChar,
                                   bool OmitComments)
{
    TWherePositions result;
    auto P = NewParser(ParserClass, SQL);
    P->SetOmitBlank(true);
    P->SetOmitComment(OmitComments);
    if (!FindSelect(*P))
        return result;
    TPartEnd part;
    part.Feed(kwSelect, P->CurrPos());
    Integer depth = 0;
    bool afterMacro = false;
    Int64 whereStart = 0;
    String lexem;
    for (;;) {
        const Integer code = P->GetNext(lexem);
        if (code == lcEnd) {
            part.TextEnded();
            break;
        }
        if (code == kwWhere && depth == 0 && !afterMacro) {
            whereStart = SkipBlanksForward(SQL, P->CurrPos()) + 1;
            result.HasWhere = true;
        } else {
            CountDepth(code, lexem, depth);
        }
        afterMacro = code != lcString && lexem == MacroChar;
        if (depth == 0 && code != kwWhere && P->IsClauseLexem(code))
            break;
        part.Feed(code, P->CurrPos());
    }
    result.End = part.End;
    result.Last = part.Last;
    // A WHERE with nothing after it: the parenthesis goes where the
    // condition would have been.
    result.Start = result.HasWhere ? std::min<Int64>(whereStart, result.End + 1) : result.End;
    return result;
}

String WrapCondition(const String& Condition, const TWherePositions& W, TSQLParserClass ParserClass)
{
    const TInsertShape shape = ShapeOf(Condition, ParserClass);
    const String body = GuardTail(Condition, shape);
    if (W.HasWhere) {
        // The added condition is joined with AND; a top-level OR in it would
        // otherwise bind looser than the AND.
        const String added = shape.TopLevelOr ? u"(" + body + u")" : body;
        return (W.Last == lcComment ? u"\r\n" : u"") + String(u") AND ") + added + u" ";
    }
    return u"\r\nWHERE " + body + u" ";
}

} // namespace

String SQLGetFrom(const String& SQL, TSQLParserClass ParserClass, bool OmitComments, const String& MacroChar)
{
    return SQLGetClauseText(SQL, ParserClass, kwFrom, OmitComments, MacroChar);
}

String SQLGetWhere(const String& SQL, TSQLParserClass ParserClass, bool OmitComments, const String& MacroChar)
{
    return SQLGetClauseText(SQL, ParserClass, kwWhere, OmitComments, MacroChar);
}

String SQLGetOrderBy(const String& SQL, TSQLParserClass ParserClass)
{
    auto P = NewParser(ParserClass, SQL);
    P->SetOmitBlank(true);
    P->SetOmitComment(true);
    if (!FindSelect(*P))
        return String();
    if (P->ToLexem(kwOrder, true) != kwOrder || P->GetNextToken() != kwBy)
        return String();
    const Int64 start = SkipBlanksForward(SQL, P->CurrPos());
    Int64 end = 0;
    Integer depth = 0;
    TPartEnd part;
    part.Feed(kwBy, P->CurrPos());
    for (;;) {
        const Integer code = P->GetNextToken();
        if (code == lcEnd) {
            part.TextEnded();
            end = part.End;
            break;
        }
        CountDepth(code, P->GetLexem(), depth);
        if (depth == 0 && P->IsClauseLexem(code)) {
            end = P->PrevPos();
            break;
        }
        part.Feed(code, P->CurrPos());
    }
    return Trim(Slice(SQL, start, end));
}

String SQLGetFirstTable(const String& SQL)
{
    TSQLParser P(SQL);
    P.SetOmitBlank(true);
    P.SetOmitComment(true);
    if (!FindSelect(P))
        return String();
    Integer depth = 0;
    String lexem;
    for (;;) {
        const Integer code = P.GetNext(lexem);
        if (code == lcEnd)
            return String();
        if (depth == 0 && code == kwFrom)
            break;
        if (depth == 0 && P.IsClauseLexem(code))
            return String();
        CountDepth(code, lexem, depth);
    }
    Integer code = P.GetNext(lexem);
    if (code != lcIdent)
        return String();
    String name = lexem;
    code = P.GetNext(lexem);
    while (code == sqlDot) {
        name += u".";
        code = P.GetNext(lexem);
        if (code == lcIdent) {
            name += lexem;
            code = P.GetNext(lexem);
        }
    }
    return name;
}

void SQLGetWherePositions(const String& SQL, String& Condition, TSQLParserClass ParserClass, Int64& EndPos,
                          Int64& StartPos, const String& MacroChar, bool OmitComments)
{
    const TWherePositions w = FindWherePositions(SQL, ParserClass, MacroChar, OmitComments);
    EndPos = w.End;
    StartPos = w.Start;
    if (w.End == -1)
        return;
    Condition = WrapCondition(Condition, w, ParserClass);
}

String SQLAddWhere(const String& SQL, const String& Condition, TSQLParserClass ParserClass,
                   const String& MacroChar, bool OmitComments)
{
    if (Trim(Condition).empty())
        return SQL;
    const TWherePositions w = FindWherePositions(SQL, ParserClass, MacroChar, OmitComments);
    if (w.End == -1)
        return SQL;
    String result = SQL;
    Replace(result, w.End, w.End, WrapCondition(Condition, w, ParserClass));
    // Decided by the WHERE itself, not by comparing the positions: a
    // one-character condition ends exactly where it starts.
    if (w.HasWhere)
        Replace(result, w.Start - 1, w.Start - 1, u"(");
    return result;
}

String SQLSetWhere(const String& SQL, const String& Condition, TSQLParserClass ParserClass, bool OmitComments)
{
    auto P = NewParser(ParserClass, SQL);
    P->SetOmitBlank(true);
    P->SetOmitComment(OmitComments);
    if (!FindSelect(*P))
        return SQL;

    TPartEnd part;
    part.Feed(kwSelect, P->CurrPos());
    Integer depth = 0;
    bool hasWhere = false;
    Int64 whereDeleteFrom = 0;
    Int64 whereEnd = 0;
    String lexem;
    for (;;) {
        const Integer code = P->GetNext(lexem);
        if (code == lcEnd) {
            part.TextEnded();
            break;
        }
        if (depth == 0 && code != kwWhere && P->IsClauseLexem(code))
            break;
        if (code == kwWhere && depth == 0) {
            hasWhere = true;
            whereDeleteFrom = SkipBlanksBack(SQL, TSQLClauseScan::TokenStart(*P));
            whereEnd = P->CurrPos();
        } else {
            CountDepth(code, lexem, depth);
        }
        part.Feed(code, P->CurrPos());
    }

    String result = SQL;
    const bool removing = Trim(Condition).empty();
    if (hasWhere) {
        const Int64 condEnd = std::max(part.End, whereEnd);
        if (removing) {
            Replace(result, whereDeleteFrom, condEnd, Spaced(SQL, whereDeleteFrom, condEnd, String()));
        } else {
            const String body = GuardTail(Condition, ShapeOf(Condition, ParserClass));
            const Int64 condStart = SkipBlanksForward(SQL, whereEnd);
            if (condStart < condEnd)
                Replace(result, condStart, condEnd, Spaced(SQL, condStart, condEnd, body));
            else
                Replace(result, whereEnd, whereEnd, Spaced(SQL, whereEnd, whereEnd, body));
        }
    } else if (!removing) {
        String text = u" WHERE " + GuardTail(Condition, ShapeOf(Condition, ParserClass));
        if (part.Last == lcComment || Slice(SQL, 0, part.End + 1).find(u'\r') != String::npos)
            text = u"\r\n " + text;
        Replace(result, part.End, part.End, Spaced(SQL, part.End, part.End, text));
    }
    return result;
}

String SQLSetOrderBy(const String& SQL, const String& Fields, TSQLParserClass ParserClass)
{
    String list = Fields;
    std::replace(list.begin(), list.end(), u';', u',');
    auto P = NewParser(ParserClass, SQL);
    P->SetOmitBlank(true);
    P->SetOmitComment(true);
    if (!FindSelect(*P))
        return SQL;

    TPartEnd part;
    part.Feed(kwSelect, P->CurrPos());
    Integer depth = 0;
    bool found = false;
    Int64 orderDeleteFrom = 0;
    Int64 byEnd = 0;
    Int64 listEnd = 0;
    String lexem;
    for (;;) {
        const Integer code = P->GetNext(lexem);
        if (code == lcEnd) {
            part.TextEnded();
            break;
        }
        if (code == kwOrder && depth == 0) {
            const Int64 orderStart = TSQLClauseScan::TokenStart(*P);
            if (P->GetNext(lexem) == kwBy) {
                found = true;
                orderDeleteFrom = SkipBlanksBack(SQL, orderStart);
                byEnd = P->CurrPos();
                TPartEnd listPart;
                listPart.Feed(kwBy, byEnd);
                Integer listDepth = 0;
                // A CASE expression is part of the list up to its END, the
                // keywords inside it (END, IS, NOT, AND, OR) included.
                Integer caseDepth = 0;
                for (;;) {
                    const Integer c = P->GetNext(lexem);
                    if (c == lcEnd) {
                        listPart.TextEnded();
                        break;
                    }
                    if (c == lcIdent && SameText(lexem, u"CASE"))
                        ++caseDepth;
                    else if (c == kwEnd && caseDepth > 0)
                        --caseDepth;
                    else if (listDepth == 0 && caseDepth == 0 &&
                             ((c >= kwFirst && c <= kwLast) || P->IsClauseLexem(c)))
                        break;
                    if (c == lcSymbol && lexem == u"(")
                        ++listDepth;
                    else if (c == lcSymbol && lexem == u")" && listDepth > 0)
                        --listDepth;
                    listPart.Feed(c, P->CurrPos());
                }
                listEnd = listPart.End;
                break;
            }
            // ORDER without BY: the lexem after it is looked at again.
            P->Back();
            part.Feed(code, P->CurrPos());
            continue;
        }
        if (depth == 0 && P->CompareClauseLexems(code, kwOrder) > 0)
            break;
        if (code == lcSymbol && lexem == u"(")
            ++depth;
        else if (code == lcSymbol && lexem == u")" && depth > 0)
            --depth;
        part.Feed(code, P->CurrPos());
    }

    String result = SQL;
    const bool removing = Trim(list).empty();
    if (found) {
        const Int64 end = std::max(listEnd, byEnd);
        if (removing) {
            Replace(result, orderDeleteFrom, end, Spaced(SQL, orderDeleteFrom, end, String()));
        } else {
            const Int64 listStart = SkipBlanksForward(SQL, byEnd);
            const String body = GuardTail(list, ShapeOf(list, ParserClass));
            if (listStart < listEnd)
                Replace(result, listStart, listEnd, Spaced(SQL, listStart, listEnd, body));
            else
                Replace(result, byEnd, byEnd, Spaced(SQL, byEnd, byEnd, body));
        }
    } else if (!removing) {
        String text = u" ORDER BY " + GuardTail(list, ShapeOf(list, ParserClass));
        if (part.Last == lcComment || Slice(SQL, 0, part.End + 1).find(u'\r') != String::npos)
            text = u"\r\n " + text;
        Replace(result, part.End, part.End, Spaced(SQL, part.End, part.End, text));
    }
    return result;
}
