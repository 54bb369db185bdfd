// Low-level texts and lists. Range and operation errors end the process
// through LowLevelRunError; nothing here raises.
#include "pallixlog/EStringsLowLevel.h"

#include "rtl/CodePages.h"
#include "rtl/Collation.h"
#include "windows/MemoryManager.h"
#include "windows/ProcessServices.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

TByteSet g_leadBytes{};
int g_EStringsLowLevelStartCount = 0;

void StringsSetBit(TByteSet& set, Byte bit) { set.Bits[bit >> 5] |= 1u << (bit & 31); }

// A byte leads a two-byte character when it is no character alone but
// starts one with some trail byte.
void BuildLeadBytes()
{
    g_leadBytes = TByteSet{};
    Cardinal cp = GetACP();
    for (int b = 0x80; b <= 0xFF; ++b) {
        char single = static_cast<char>(b);
        Char out[4];
        if (MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, &single, 1, out, 4) != 0) continue;
        for (int trail : {0x40, 0x80, 0xA1}) {
            char pair[2] = {static_cast<char>(b), static_cast<char>(trail)};
            if (MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, pair, 2, out, 4) == 1) {
                StringsSetBit(g_leadBytes, static_cast<Byte>(b));
                break;
            }
        }
    }
}

} // namespace

void LowLevelRunError(Byte code)
{
    char text[40];
    int n = std::snprintf(text, sizeof text, "Runtime error %u\n", unsigned(code));
    if (n > 0) {
        ssize_t ignored = ::write(2, text, static_cast<std::size_t>(n));
        (void)ignored;
    }
    TerminateProcess(code);
}

// --- null-terminated texts -------------------------------------------------

bool BitInSet(Byte bit, const TByteSet& set) { return (set.Bits[bit >> 5] >> (bit & 31)) & 1u; }

bool CharInSet(Char c, const TByteSet& set) { return c <= 255 && BitInSet(static_cast<Byte>(c), set); }

const TByteSet& LeadBytes() { return g_leadBytes; }

std::size_t StrLenA(const AnsiChar* text)
{
    const AnsiChar* p = text;
    for (;;) {
        if (p[0] == 0) return static_cast<std::size_t>(p - text);
        if (p[1] == 0) return static_cast<std::size_t>(p - text) + 1;
        p += 2;
    }
}

std::size_t LowStrLenW(const Char* text)
{
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

Char* StrEndW(const Char* text) { return const_cast<Char*>(text + LowStrLenW(text)); }

Char* StrMoveW(Char* dest, const Char* source, std::size_t count)
{
    std::memmove(dest, source, count * sizeof(Char));
    return dest;
}

int StrLCompW(const Char* a, const Char* b, std::size_t maxLen)
{
    for (std::size_t i = 0; i < maxLen; ++i) {
        if (a[i] != b[i]) return int(a[i]) - int(b[i]);
        if (a[i] == 0) break;
    }
    return 0;
}

Char* StrScanW(const Char* text, Char c)
{
    for (const Char* p = text;; ++p) {
        if (*p == c) return const_cast<Char*>(p);
        if (*p == 0) return nullptr;
    }
}

Char* StrPosW(const Char* text, const Char* sub)
{
    if (!text || !sub || !*text || !*sub) return nullptr;
    for (const Char* p = text; *p; ++p) {
        std::size_t i = 0;
        while (sub[i] && p[i] == sub[i]) ++i;
        if (!sub[i]) return const_cast<Char*>(p);
    }
    return nullptr;
}

// The size in bytes, header included, sits in the word in front of the text.
Char* StrAllocW(std::size_t length)
{
    std::size_t size = (length + 1) * sizeof(Char) + sizeof(Cardinal);
    auto* raw = static_cast<Byte*>(GetMem(static_cast<NativeInt>(size)));
    if (!raw) return nullptr;
    auto stored = static_cast<Cardinal>(size);
    std::memcpy(raw, &stored, sizeof stored);
    auto* text = reinterpret_cast<Char*>(raw + sizeof(Cardinal));
    text[0] = 0;
    return text;
}

std::size_t StrBufSizeW(const Char* text)
{
    if (!text) return 0;
    Cardinal size;
    std::memcpy(&size, reinterpret_cast<const Byte*>(text) - sizeof(Cardinal), sizeof size);
    return (size - sizeof(Cardinal)) / sizeof(Char);
}

Char* StrNewW(const Char* text)
{
    if (!text || !*text) return nullptr;
    std::size_t n = LowStrLenW(text);
    Char* copy = StrAllocW(n);
    if (copy) StrMoveW(copy, text, n + 1);
    return copy;
}

void StrDisposeW(Char* text)
{
    if (text) FreeMem(reinterpret_cast<Byte*>(text) - sizeof(Cardinal));
}

String AnsiQuotedStrW(StringView text, Char quote)
{
    String out(1, quote);
    for (Char c : text) {
        out += c;
        if (c == quote) out += quote;
    }
    out += quote;
    return out;
}

String AnsiExtractQuotedStrW(const Char*& cursor, Char quote)
{
    String out;
    if (!cursor || *cursor != quote) return out;
    const Char* p = cursor + 1;
    for (; *p; ++p) {
        if (*p == quote) {
            if (p[1] != quote) {
                ++p; // past the closing quote
                break;
            }
            ++p; // a doubled quote stands for one
        }
        out += *p;
    }
    cursor = p;
    return out;
}

Integer PosW(StringView sub, StringView text)
{
    if (sub.empty()) return 0;
    std::size_t at = text.find(sub);
    return at == StringView::npos ? 0 : static_cast<Integer>(at + 1);
}

int LowCompareStrW(StringView a, StringView b) { return CompareStringW(LOCALE_USER_DEFAULT, 0, a, b) - 2; }

int LowCompareTextW(StringView a, StringView b)
{
    return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, b) - 2;
}

int CompareStrOrdinal(StringView a, StringView b)
{
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// --- pointer list ------------------------------------------------------------

Integer LowLevelGrowDelta(Integer capacity)
{
    return capacity > 64 ? capacity / 4 : capacity > 8 ? 16 : 4;
}

TListLowLevel::~TListLowLevel() { TListLowLevel::Clear(); }

void TListLowLevel::Grow() { SetCapacity(FCapacity + LowLevelGrowDelta(FCapacity)); }

void TListLowLevel::Notify(void*, TListNotification) {}

void TListLowLevel::Clear()
{
    SetCount(0);
    SetCapacity(0);
}

void TListLowLevel::Delete(Integer index)
{
    if (index < 0 || index >= FCount) LowLevelRunError(RE_RANGE_ERROR);
    void* item = FList[index];
    --FCount;
    if (index < FCount) std::memmove(FList + index, FList + index + 1, std::size_t(FCount - index) * sizeof(void*));
    if (item) Notify(item, TListNotification::lnDeleted);
}

Integer TListLowLevel::Add(void* item)
{
    Integer index = FCount;
    if (index == FCapacity) Grow();
    FList[index] = item;
    ++FCount;
    if (item) Notify(item, TListNotification::lnAdded);
    return index;
}

void TListLowLevel::Insert(Integer index, void* item)
{
    if (index < 0 || index > FCount) LowLevelRunError(RE_RANGE_ERROR);
    if (FCount == FCapacity) Grow();
    if (index < FCount) std::memmove(FList + index + 1, FList + index, std::size_t(FCount - index) * sizeof(void*));
    FList[index] = item;
    ++FCount;
    if (item) Notify(item, TListNotification::lnAdded);
}

Integer TListLowLevel::Remove(void* item) { return RemoveItem(item, TDirection::FromBeginning); }

Integer TListLowLevel::RemoveItem(void* item, TDirection direction)
{
    Integer index = IndexOfItem(item, direction);
    if (index >= 0) Delete(index);
    return index;
}

void* TListLowLevel::Extract(void* item) { return ExtractItem(item, TDirection::FromBeginning); }

void* TListLowLevel::ExtractItem(void* item, TDirection direction)
{
    Integer index = IndexOfItem(item, direction);
    if (index < 0) return nullptr;
    void* found = FList[index];
    // Taken out without the deletion notice: the caller keeps the item.
    --FCount;
    if (index < FCount) std::memmove(FList + index, FList + index + 1, std::size_t(FCount - index) * sizeof(void*));
    Notify(found, TListNotification::lnExtracted);
    return found;
}

void TListLowLevel::Exchange(Integer a, Integer b)
{
    if (a < 0 || a >= FCount || b < 0 || b >= FCount) LowLevelRunError(RE_RANGE_ERROR);
    std::swap(FList[a], FList[b]);
}

void TListLowLevel::Move(Integer from, Integer to)
{
    if (from == to) return;
    if (from < 0 || from >= FCount || to < 0 || to >= FCount) LowLevelRunError(RE_RANGE_ERROR);
    void* item = FList[from];
    if (from < to) std::memmove(FList + from, FList + from + 1, std::size_t(to - from) * sizeof(void*));
    else std::memmove(FList + to + 1, FList + to, std::size_t(from - to) * sizeof(void*));
    FList[to] = item;
}

Integer TListLowLevel::IndexOf(void* item) const { return IndexOfItem(item, TDirection::FromBeginning); }

Integer TListLowLevel::IndexOfItem(void* item, TDirection direction) const
{
    if (direction == TDirection::FromBeginning) {
        for (Integer i = 0; i < FCount; ++i)
            if (FList[i] == item) return i;
    } else {
        for (Integer i = FCount - 1; i >= 0; --i)
            if (FList[i] == item) return i;
    }
    return -1;
}

void* TListLowLevel::First() const { return Get(0); }
void* TListLowLevel::Last() const { return Get(FCount - 1); }

void TListLowLevel::Pack()
{
    Integer kept = 0;
    for (Integer i = 0; i < FCount; ++i)
        if (FList[i]) FList[kept++] = FList[i];
    FCount = kept;
}

void TListLowLevel::Sort(const TCompare& compare)
{
    if (FCount < 2) return;
    // Hoare partitioning around the middle item, recursing into the
    // smaller side so the depth stays logarithmic.
    std::function<void(Integer, Integer)> quick = [&](Integer l, Integer r) {
        while (l < r) {
            Integer i = l, j = r;
            void* pivot = FList[(l + r) >> 1];
            while (i <= j) {
                while (compare(FList[i], pivot) < 0) ++i;
                while (compare(FList[j], pivot) > 0) --j;
                if (i <= j) std::swap(FList[i++], FList[j--]);
            }
            if (j - l < r - i) {
                quick(l, j);
                l = i;
            } else {
                quick(i, r);
                r = j;
            }
        }
    };
    quick(0, FCount - 1);
}

void TListLowLevel::Assign(const TListLowLevel& listA, TListAssignOp op, const TListLowLevel* listB)
{
    const TListLowLevel* source = &listA;
    if (listB) {
        Assign(listA, laCopy);
        source = listB;
    }
    switch (op) {
    case laCopy:
        if (source == this) return;
        Clear();
        SetCapacity(source->FCapacity);
        for (Integer i = 0; i < source->FCount; ++i) Add(source->FList[i]);
        break;
    case laAnd:
        for (Integer i = FCount - 1; i >= 0; --i)
            if (source->IndexOf(FList[i]) < 0) Delete(i);
        break;
    case laOr:
        for (Integer i = 0; i < source->FCount; ++i)
            if (IndexOf(source->FList[i]) < 0) Add(source->FList[i]);
        break;
    case laXor: {
        std::vector<void*> missing;
        for (Integer i = 0; i < source->FCount; ++i)
            if (IndexOf(source->FList[i]) < 0) missing.push_back(source->FList[i]);
        for (Integer i = FCount - 1; i >= 0; --i)
            if (source->IndexOf(FList[i]) >= 0) Delete(i);
        for (void* item : missing) Add(item);
        break;
    }
    case laSrcUnique:
        for (Integer i = FCount - 1; i >= 0; --i)
            if (source->IndexOf(FList[i]) >= 0) Delete(i);
        break;
    case laDestUnique: {
        std::vector<void*> missing;
        for (Integer i = 0; i < source->FCount; ++i)
            if (IndexOf(source->FList[i]) < 0) missing.push_back(source->FList[i]);
        Clear();
        for (void* item : missing) Add(item);
        break;
    }
    default: LowLevelRunError(RE_RANGE_ERROR);
    }
}

void* TListLowLevel::Get(Integer index) const
{
    if (index < 0 || index >= FCount) LowLevelRunError(RE_RANGE_ERROR);
    return FList[index];
}

void TListLowLevel::Put(Integer index, void* item)
{
    if (index < 0 || index >= FCount) LowLevelRunError(RE_RANGE_ERROR);
    void* old = FList[index];
    if (item == old) return;
    FList[index] = item;
    if (old) Notify(old, TListNotification::lnDeleted);
    if (item) Notify(item, TListNotification::lnAdded);
}

void TListLowLevel::SetCount(Integer count)
{
    if (count < 0) LowLevelRunError(RE_RANGE_ERROR);
    if (count > FCapacity) SetCapacity(count);
    if (count > FCount) {
        std::memset(FList + FCount, 0, std::size_t(count - FCount) * sizeof(void*));
        FCount = count;
    } else {
        for (Integer i = FCount - 1; i >= count; --i) Delete(i);
    }
}

void TListLowLevel::SetCapacity(Integer capacity)
{
    if (capacity < FCount) LowLevelRunError(RE_RANGE_ERROR);
    if (capacity == FCapacity) return;
    if (capacity == 0) {
        FreeMem(FList);
        FList = nullptr;
    } else {
        auto* grown = static_cast<void**>(ReallocMem(FList, NativeInt(capacity) * NativeInt(sizeof(void*))));
        if (!grown) LowLevelRunError(203); // out of memory
        FList = grown;
    }
    FCapacity = capacity;
}

// --- TStringsLowLevel ----------------------------------------------------------

String TStringsLowLevel::GetTextStr() const
{
    String out;
    for (Integer i = 0; i < GetCount(); ++i) out += Get(i) + FLineBreak;
    return out;
}

void TStringsLowLevel::Put(Integer index, const String& s)
{
    TObject* object = GetObject(index);
    Delete(index);
    InsertObject(index, s, object);
}

void TStringsLowLevel::SetTextStr(const String& text)
{
    BeginUpdate();
    Clear();
    const Char* p = text.c_str();
    const Char* end = p + text.size();
    if (FLineBreak == u"\r\n") {
        // CR, LF and CR LF all end a line.
        while (p < end) {
            const Char* start = p;
            while (p < end && *p != u'\r' && *p != u'\n') ++p;
            Add(String(start, p));
            if (p < end && *p == u'\r') ++p;
            if (p < end && *p == u'\n') ++p;
        }
    } else if (!FLineBreak.empty()) {
        StringView rest(text);
        while (!rest.empty()) {
            std::size_t at = rest.find(FLineBreak);
            Add(String(rest.substr(0, at)));
            if (at == StringView::npos) break;
            rest.remove_prefix(at + FLineBreak.size());
        }
    } else if (!text.empty()) {
        Add(text);
    }
    EndUpdate();
}

int TStringsLowLevel::CompareStrings(const String& a, const String& b) const { return LowCompareTextW(a, b); }

Integer TStringsLowLevel::Add(const String& s)
{
    Integer index = GetCount();
    Insert(index, s);
    return index;
}

Integer TStringsLowLevel::AddObject(const String& s, TObject* object)
{
    Integer index = Add(s);
    PutObject(index, object);
    return index;
}

void TStringsLowLevel::AddStrings(const TStringsLowLevel& strings)
{
    BeginUpdate();
    for (Integer i = 0; i < strings.GetCount(); ++i) AddObject(strings.Get(i), strings.GetObject(i));
    EndUpdate();
}

void TStringsLowLevel::Exchange(Integer a, Integer b)
{
    BeginUpdate();
    String sa = Get(a);
    TObject* oa = GetObject(a);
    Put(a, Get(b));
    PutObject(a, GetObject(b));
    Put(b, sa);
    PutObject(b, oa);
    EndUpdate();
}

Integer TStringsLowLevel::IndexOf(const String& s) const
{
    for (Integer i = 0; i < GetCount(); ++i)
        if (CompareStrings(Get(i), s) == 0) return i;
    return -1;
}

Integer TStringsLowLevel::IndexOfName(const String& name) const
{
    for (Integer i = 0; i < GetCount(); ++i) {
        String s = Get(i);
        std::size_t at = s.find(FNameValueSeparator);
        if (at != String::npos && CompareStrings(s.substr(0, at), name) == 0) return i;
    }
    return -1;
}

Integer TStringsLowLevel::IndexOfObject(TObject* object) const
{
    for (Integer i = 0; i < GetCount(); ++i)
        if (GetObject(i) == object) return i;
    return -1;
}

void TStringsLowLevel::InsertObject(Integer index, const String& s, TObject* object)
{
    Insert(index, s);
    PutObject(index, object);
}

void TStringsLowLevel::Move(Integer from, Integer to)
{
    if (from == to) return;
    BeginUpdate();
    String s = Get(from);
    TObject* object = GetObject(from);
    // Out of the list while it moves, so a list that owns it keeps it.
    PutObject(from, nullptr);
    Delete(from);
    InsertObject(to, s, object);
    EndUpdate();
}

void TStringsLowLevel::Assign(const TStringsLowLevel& source)
{
    if (&source == this) return;
    BeginUpdate();
    Clear();
    FDelimiter = source.FDelimiter;
    FLineBreak = source.FLineBreak;
    FQuoteChar = source.FQuoteChar;
    FNameValueSeparator = source.FNameValueSeparator;
    FStrictDelimiter = source.FStrictDelimiter;
    AddStrings(source);
    EndUpdate();
}

void TStringsLowLevel::BeginUpdate()
{
    if (FUpdateCount++ == 0) SetUpdateState(true);
}

void TStringsLowLevel::EndUpdate()
{
    if (--FUpdateCount == 0) SetUpdateState(false);
}

bool TStringsLowLevel::Equals(const TStringsLowLevel& other) const
{
    if (GetCount() != other.GetCount()) return false;
    for (Integer i = 0; i < GetCount(); ++i)
        if (Get(i) != other.Get(i)) return false;
    return true;
}

String TStringsLowLevel::GetName(Integer index) const
{
    String s = Get(index);
    std::size_t at = s.find(FNameValueSeparator);
    return at == String::npos ? String() : s.substr(0, at);
}

String TStringsLowLevel::GetValue(const String& name) const
{
    Integer index = IndexOfName(name);
    return index < 0 ? String() : GetValueFromIndex(index);
}

void TStringsLowLevel::SetValue(const String& name, const String& value)
{
    Integer index = IndexOfName(name);
    if (!value.empty()) {
        String line = name + FNameValueSeparator + value;
        if (index < 0) Add(line);
        else Put(index, line);
    } else if (index >= 0) {
        Delete(index);
    }
}

String TStringsLowLevel::GetValueFromIndex(Integer index) const
{
    if (index < 0) return String();
    String s = Get(index);
    std::size_t at = s.find(FNameValueSeparator);
    return at == String::npos ? String() : s.substr(at + 1);
}

void TStringsLowLevel::SetValueFromIndex(Integer index, const String& value)
{
    if (!value.empty()) {
        if (index < 0) index = Add(String());
        Put(index, GetName(index) + FNameValueSeparator + value);
    } else if (index >= 0) {
        Delete(index);
    }
}

void TStringsLowLevel::SetDelimitedText(const String& text)
{
    auto blank = [](Char c) { return c >= 1 && c <= u' '; };
    BeginUpdate();
    Clear();
    const Char* p = text.c_str();
    if (!FStrictDelimiter)
        while (blank(*p)) ++p;
    while (*p) {
        String part;
        if (*p == FQuoteChar) {
            part = AnsiExtractQuotedStrW(p, FQuoteChar);
        } else {
            const Char* start = p;
            while (*p && *p != FDelimiter && (FStrictDelimiter || *p > u' ')) ++p;
            part.assign(start, p);
        }
        Add(part);
        if (!FStrictDelimiter)
            while (blank(*p)) ++p;
        if (*p == FDelimiter) {
            if (p[1] == 0) Add(String()); // a delimiter at the end leaves an empty last part
            do
                ++p;
            while (!FStrictDelimiter && blank(*p));
        }
    }
    EndUpdate();
}

// --- TStringListLowLevel -------------------------------------------------------

TStringListLowLevel::~TStringListLowLevel()
{
    OnChange = nullptr;
    OnChanging = nullptr;
    if (FOwnsObject)
        for (Integer i = 0; i < FCount; ++i) delete FList[std::size_t(i)].FObject;
}

void TStringListLowLevel::CheckIndex(Integer index) const
{
    if (index < 0 || index >= FCount) LowLevelRunError(RE_RANGE_ERROR);
}

String TStringListLowLevel::Get(Integer index) const
{
    CheckIndex(index);
    return FList[std::size_t(index)].FString;
}

TObject* TStringListLowLevel::GetObject(Integer index) const
{
    CheckIndex(index);
    return FList[std::size_t(index)].FObject;
}

void TStringListLowLevel::Put(Integer index, const String& s)
{
    if (FSorted) LowLevelRunError(RE_INVALID_OP);
    CheckIndex(index);
    Changing();
    FList[std::size_t(index)].FString = s;
    Changed();
}

void TStringListLowLevel::PutObject(Integer index, TObject* object)
{
    CheckIndex(index);
    Changing();
    FList[std::size_t(index)].FObject = object;
    Changed();
}

void TStringListLowLevel::SetCapacity(Integer capacity)
{
    if (capacity < FCount) LowLevelRunError(RE_RANGE_ERROR);
    FList.resize(std::size_t(capacity));
    FCapacity = capacity;
}

void TStringListLowLevel::Grow() { SetCapacity(FCapacity + LowLevelGrowDelta(FCapacity)); }

void TStringListLowLevel::SetUpdateState(bool updating)
{
    if (updating) Changing();
    else Changed();
}

int TStringListLowLevel::CompareStrings(const String& a, const String& b) const
{
    return FCaseSensitive ? LowCompareStrW(a, b) : LowCompareTextW(a, b);
}

Integer TStringListLowLevel::Add(const String& s) { return AddObject(s, nullptr); }

Integer TStringListLowLevel::AddObject(const String& s, TObject* object)
{
    Integer index = FCount;
    if (FSorted && Find(s, index)) {
        switch (FDuplicates) {
        case TDuplicates::dupIgnore: return index;
        case TDuplicates::dupError: LowLevelRunError(RE_INVALID_OP);
        case TDuplicates::dupAccept: break;
        }
    }
    InsertItem(index, s, object);
    return index;
}

void TStringListLowLevel::Clear()
{
    if (FCount == 0 && FCapacity == 0) return;
    Changing();
    std::vector<TStringItem> old;
    old.swap(FList);
    Integer count = FCount;
    FCount = 0;
    FCapacity = 0;
    if (FOwnsObject)
        for (Integer i = 0; i < count; ++i) delete old[std::size_t(i)].FObject;
    Changed();
}

void TStringListLowLevel::Delete(Integer index)
{
    CheckIndex(index);
    Changing();
    TObject* object = FList[std::size_t(index)].FObject;
    FList.erase(FList.begin() + index);
    FList.push_back({});
    --FCount;
    if (FOwnsObject) delete object;
    Changed();
}

void TStringListLowLevel::Exchange(Integer a, Integer b)
{
    CheckIndex(a);
    CheckIndex(b);
    Changing();
    std::swap(FList[std::size_t(a)], FList[std::size_t(b)]);
    Changed();
}

Integer TStringListLowLevel::IndexOf(const String& s) const
{
    if (!FSorted) return TStringsLowLevel::IndexOf(s);
    Integer index;
    return Find(s, index) ? index : -1;
}

void TStringListLowLevel::Insert(Integer index, const String& s) { InsertObject(index, s, nullptr); }

void TStringListLowLevel::InsertObject(Integer index, const String& s, TObject* object)
{
    if (FSorted) LowLevelRunError(RE_INVALID_OP);
    if (index < 0 || index > FCount) LowLevelRunError(RE_RANGE_ERROR);
    InsertItem(index, s, object);
}

void TStringListLowLevel::Changed()
{
    if (FUpdateCount == 0 && OnChange) OnChange(this);
}

void TStringListLowLevel::Changing()
{
    if (FUpdateCount == 0 && OnChanging) OnChanging(this);
}

void TStringListLowLevel::InsertItem(Integer index, const String& s, TObject* object)
{
    Changing();
    if (FCount == FCapacity) Grow();
    FList.insert(FList.begin() + index, TStringItem{s, object});
    FList.pop_back();
    ++FCount;
    Changed();
}

bool TStringListLowLevel::Find(const String& s, Integer& index) const
{
    bool found = false;
    Integer l = 0, h = FCount - 1;
    while (l <= h) {
        Integer i = (l + h) >> 1;
        int c = CompareStrings(FList[std::size_t(i)].FString, s);
        if (c < 0) {
            l = i + 1;
        } else {
            h = i - 1;
            if (c == 0) {
                found = true;
                // Without accepted duplicates there is one equal item at
                // most; otherwise the search goes on to the first of them.
                if (FDuplicates != TDuplicates::dupAccept) l = i;
            }
        }
    }
    index = l;
    return found;
}

void TStringListLowLevel::Sort()
{
    CustomSort([](TStringListLowLevel& list, Integer a, Integer b) {
        return list.CompareStrings(list.FList[std::size_t(a)].FString, list.FList[std::size_t(b)].FString);
    });
}

void TStringListLowLevel::CustomSort(const TCompare& compare)
{
    if (FCount < 2) return;
    Changing();
    QuickSort(0, FCount - 1, compare);
    Changed();
}

void TStringListLowLevel::QuickSort(Integer l, Integer r, const TCompare& compare)
{
    while (l < r) {
        Integer i = l, j = r;
        Integer p = (l + r) >> 1;
        while (i <= j) {
            while (compare(*this, i, p) < 0) ++i;
            while (compare(*this, j, p) > 0) --j;
            if (i <= j) {
                if (i != j) std::swap(FList[std::size_t(i)], FList[std::size_t(j)]);
                // the pivot moves with its item
                if (p == i) p = j;
                else if (p == j) p = i;
                ++i;
                --j;
            }
        }
        if (j - l < r - i) {
            QuickSort(l, j, compare);
            l = i;
        } else {
            QuickSort(i, r, compare);
            r = j;
        }
    }
}

void TStringListLowLevel::SetSorted(bool value)
{
    if (FSorted == value) return;
    if (value) Sort();
    FSorted = value;
}

void TStringListLowLevel::SetCaseSensitive(bool value)
{
    if (FCaseSensitive == value) return;
    FCaseSensitive = value;
    if (FSorted) Sort();
}

void EStringsLowLevelStart()
{
    if (--g_EStringsLowLevelStartCount != -1) return;
    BuildLeadBytes();
}

void EStringsLowLevelStop() { ++g_EStringsLowLevelStartCount; }
