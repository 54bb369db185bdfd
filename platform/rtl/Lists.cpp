#include "rtl/Lists.h"

#include "rtl/StrUtils.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <numeric>

namespace {

constexpr const Char* kListIndexError = u"List index out of bounds (%d)";
constexpr const Char* kListCountError = u"List count out of bounds (%d)";
constexpr const Char* kListCapacityError = u"List capacity out of bounds (%d)";
constexpr const Char* kSortedListError = u"Operation not allowed on sorted list";
constexpr const Char* kDuplicateString = u"String list does not allow duplicates";

String QuoteWith(StringView s, Char quote)
{
    String out(1, quote);
    for (Char c : s) {
        out += c;
        if (c == quote) out += c;
    }
    out += quote;
    return out;
}

// Reads a quoted part at pos (which holds the quote); doubled quotes stand
// for one; an unterminated part runs to the end. pos ends after the part.
String ExtractQuoted(StringView text, std::size_t& pos, Char quote)
{
    String out;
    ++pos;
    while (pos < text.size()) {
        Char c = text[pos++];
        if (c == quote) {
            if (pos < text.size() && text[pos] == quote) {
                out += quote;
                ++pos;
                continue;
            }
            return out;
        }
        out += c;
    }
    return out;
}

TBytes ReadRest(TStream* stream)
{
    Int64 size = stream->GetSize() - stream->GetPosition();
    TBytes bytes;
    if (size <= 0) return bytes;
    bytes.resize(static_cast<std::size_t>(size));
    Byte* p = bytes.data();
    while (size > 0) {
        Integer chunk = static_cast<Integer>(std::min<Int64>(size, std::numeric_limits<Integer>::max()));
        stream->ReadBuffer(p, chunk);
        p += chunk;
        size -= chunk;
    }
    return bytes;
}

void WriteBytes(TStream* stream, const TBytes& bytes)
{
    const Byte* p = bytes.data();
    Int64 size = static_cast<Int64>(bytes.size());
    while (size > 0) {
        Integer chunk = static_cast<Integer>(std::min<Int64>(size, std::numeric_limits<Integer>::max()));
        stream->WriteBuffer(p, chunk);
        p += chunk;
        size -= chunk;
    }
}

} // namespace

// ---- TStrings ---------------------------------------------------------------

void TStrings::Put(Integer index, const String& s)
{
    TObject* object = GetObject(index);
    Delete(index);
    InsertObject(index, s, object);
}

TObject* TStrings::GetObject(Integer) const { return nullptr; }

void TStrings::PutObject(Integer, TObject*) {}

Integer TStrings::Add(const String& s)
{
    Integer index = GetCount();
    Insert(index, s);
    return index;
}

Integer TStrings::AddObject(const String& s, TObject* object)
{
    Integer index = Add(s);
    PutObject(index, object);
    return index;
}

void TStrings::AddStrings(const TStrings* strings)
{
    TStringsUpdate update(this);
    Integer count = strings->GetCount();
    for (Integer i = 0; i < count; ++i) AddObject(strings->Get(i), strings->GetObject(i));
}

void TStrings::InsertObject(Integer index, const String& s, TObject* object)
{
    Insert(index, s);
    PutObject(index, object);
}

void TStrings::Exchange(Integer index1, Integer index2)
{
    TStringsUpdate update(this);
    String s = Get(index1);
    TObject* o = GetObject(index1);
    Put(index1, Get(index2));
    PutObject(index1, GetObject(index2));
    Put(index2, s);
    PutObject(index2, o);
}

void TStrings::Move(Integer curIndex, Integer newIndex)
{
    if (curIndex == newIndex) return;
    TStringsUpdate update(this);
    String s = Get(curIndex);
    TObject* o = GetObject(curIndex);
    // Detach the object first so an owning list does not free it.
    PutObject(curIndex, nullptr);
    Delete(curIndex);
    InsertObject(newIndex, s, o);
}

Integer TStrings::IndexOf(const String& s) const
{
    Integer count = GetCount();
    for (Integer i = 0; i < count; ++i)
        if (CompareStrings(Get(i), s) == 0) return i;
    return -1;
}

Integer TStrings::IndexOfName(const String& name) const
{
    Integer count = GetCount();
    for (Integer i = 0; i < count; ++i) {
        String s = Get(i);
        std::size_t p = s.find(nameValueSeparator_);
        if (p != String::npos && CompareStrings(s.substr(0, p), name) == 0) return i;
    }
    return -1;
}

Integer TStrings::IndexOfObject(const TObject* object) const
{
    Integer count = GetCount();
    for (Integer i = 0; i < count; ++i)
        if (GetObject(i) == object) return i;
    return -1;
}

void TStrings::Assign(const TPersistent* source)
{
    if (const auto* strings = dynamic_cast<const TStrings*>(source)) {
        if (strings == this) return;
        TStringsUpdate update(this);
        Clear();
        delimiter_ = strings->delimiter_;
        quoteChar_ = strings->quoteChar_;
        nameValueSeparator_ = strings->nameValueSeparator_;
        strictDelimiter_ = strings->strictDelimiter_;
        AddStrings(strings);
        return;
    }
    TPersistent::Assign(source);
}

bool TStrings::Equals(const TStrings* strings) const
{
    Integer count = GetCount();
    if (strings == nullptr || count != strings->GetCount()) return false;
    for (Integer i = 0; i < count; ++i)
        if (Get(i) != strings->Get(i)) return false;
    return true;
}

void TStrings::BeginUpdate()
{
    if (updateCount_ == 0) SetUpdateState(true);
    ++updateCount_;
}

void TStrings::EndUpdate()
{
    if (updateCount_ == 0) return;
    if (--updateCount_ == 0) SetUpdateState(false);
}

void TStrings::AbandonUpdate()
{
    if (updateCount_ > 0) --updateCount_;
}

void TStrings::SetUpdateState(bool) {}

// ---- TStringsUpdate ---------------------------------------------------------

TStringsUpdate::TStringsUpdate(TStrings* strings)
    : FStrings(strings), FPendingExceptions(std::uncaught_exceptions())
{
    FStrings->BeginUpdate();
}

TStringsUpdate::~TStringsUpdate() noexcept(false)
{
    // More exceptions in flight than at construction: this scope is being
    // left by one of them.
    if (std::uncaught_exceptions() > FPendingExceptions)
        FStrings->AbandonUpdate();
    else
        FStrings->EndUpdate();
}

int TStrings::CompareStrings(const String& s1, const String& s2) const { return AnsiCompareText(s1, s2); }

String TStrings::GetName(Integer index) const
{
    String s = Get(index);
    std::size_t p = s.find(nameValueSeparator_);
    return p == String::npos ? String() : s.substr(0, p);
}

String TStrings::GetValue(const String& name) const
{
    Integer i = IndexOfName(name);
    return i >= 0 ? GetValueFromIndex(i) : String();
}

void TStrings::SetValue(const String& name, const String& value)
{
    Integer i = IndexOfName(name);
    if (!value.empty()) {
        if (i < 0) i = Add(String());
        Put(i, name + nameValueSeparator_ + value);
    } else if (i >= 0) {
        Delete(i);
    }
}

String TStrings::GetValueFromIndex(Integer index) const
{
    if (index < 0) return String();
    String s = Get(index);
    std::size_t p = s.find(nameValueSeparator_);
    return p == String::npos ? String() : s.substr(p + 1);
}

void TStrings::SetValueFromIndex(Integer index, const String& value)
{
    if (!value.empty()) {
        if (index < 0) index = Add(String());
        Put(index, GetName(index) + nameValueSeparator_ + value);
    } else if (index >= 0) {
        Delete(index);
    }
}

const String* TStrings::HeldLine(Integer) const { return nullptr; }

String TStrings::GetText() const
{
    String out;
    const Integer count = GetCount();
    // A statement's text is joined at every execution: lines held in place
    // are read without a copy, into a text sized once.
    if (count > 0 && HeldLine(0) != nullptr) {
        std::size_t total = 0;
        for (Integer i = 0; i < count; ++i)
            total += HeldLine(i)->size() + std::char_traits<Char>::length(sLineBreak);
        out.reserve(total);
    }
    for (Integer i = 0; i < count; ++i) {
        if (const String* line = HeldLine(i))
            out += *line;
        else
            out += Get(i);
        out += sLineBreak;
    }
    return out;
}

namespace {

// Each line of text, split at CR, LF or CR LF, while f says go on.
template <class F>
void ListsEachLine(StringView text, F&& f)
{
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        const std::size_t lineEnd = FindEitherUnit(text, u'\r', u'\n', i);
        i = lineEnd == String::npos ? text.size() : lineEnd;
        if (!f(text.substr(start, i - start))) return;
        if (i < text.size() && text[i] == u'\r') ++i;
        if (i < text.size() && text[i] == u'\n') ++i;
    }
}

}  // namespace

void TStrings::SetText(StringView text)
{
    TStringsUpdate update(this);
    Clear();
    ListsEachLine(text, [this](StringView line) {
        Add(String(line));
        return true;
    });
}

bool TStrings::HoldsText(StringView text) const
{
    // An empty list holds only the empty text: a statement set right after
    // the list was emptied need not be read through for its first line.
    if (GetCount() == 0)
        return text.empty();
    const String joined = GetText();
    const StringView lineBreak = sLineBreak;
    StringView rest = joined;
    bool same = true;
    ListsEachLine(text, [&](StringView line) {
        same = rest.substr(0, line.size()) == line && rest.substr(line.size(), lineBreak.size()) == lineBreak;
        if (same)
            rest.remove_prefix(line.size() + lineBreak.size());
        return same;
    });
    return same && rest.empty();
}

String TStrings::GetCommaText() const { return BuildDelimited(u',', u'"', false); }

void TStrings::SetCommaText(StringView text) { ParseDelimited(text, u',', u'"', false); }

String TStrings::GetDelimitedText() const { return BuildDelimited(delimiter_, quoteChar_, strictDelimiter_); }

void TStrings::SetDelimitedText(StringView text) { ParseDelimited(text, delimiter_, quoteChar_, strictDelimiter_); }

String TStrings::BuildDelimited(Char delimiter, Char quoteChar, bool strict) const
{
    Integer count = GetCount();
    if (count == 1 && Get(0).empty()) return String(2, quoteChar);
    String out;
    for (Integer i = 0; i < count; ++i) {
        String s = Get(i);
        bool quote = std::any_of(s.begin(), s.end(), [&](Char c) {
            return c == quoteChar || c == delimiter || (!strict && c <= u' ');
        });
        if (i > 0) out += delimiter;
        out += quote ? QuoteWith(s, quoteChar) : s;
    }
    return out;
}

void TStrings::ParseDelimited(StringView text, Char delimiter, Char quoteChar, bool strict)
{
    TStringsUpdate update(this);
    Clear();
    auto isBlank = [](Char c) { return c >= 1 && c <= u' '; };
    std::size_t p = 0;
    if (!strict)
        while (p < text.size() && isBlank(text[p])) ++p;
    while (p < text.size()) {
        String s;
        if (text[p] == quoteChar) {
            s = ExtractQuoted(text, p, quoteChar);
        } else {
            std::size_t start = p;
            while (p < text.size() && text[p] != delimiter && (strict || text[p] > u' ')) ++p;
            s = String(text.substr(start, p - start));
        }
        Add(s);
        if (!strict)
            while (p < text.size() && isBlank(text[p])) ++p;
        if (p < text.size() && text[p] == delimiter) {
            if (p + 1 == text.size()) Add(String());
            do {
                ++p;
            } while (!strict && p < text.size() && isBlank(text[p]));
        } else if (p < text.size() && !strict && text[p] == u'\0') {
            // A NUL cannot start a part; skip it rather than stop on it.
            ++p;
        }
    }
}

void TStrings::LoadBytes(const TBytes& bytes, std::optional<TTextEncoding> encoding)
{
    TTextEncoding detected = teANSI;
    std::size_t bom = 0;
    bool hasBom = DetectEncoding(bytes.data(), bytes.size(), detected, bom);
    TTextEncoding use = encoding ? *encoding : (hasBom ? detected : teANSI);
    if (hasBom && detected != use) bom = 0; // the mark of another encoding is text
    String text = DecodeText(bytes.data() + bom, bytes.size() - bom, use);
    SetText(text);
    encoding_ = use;
}

void TStrings::LoadFromFile(const String& fileName)
{
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&stream);
}

void TStrings::LoadFromFile(const String& fileName, TTextEncoding encoding)
{
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&stream, encoding);
}

void TStrings::LoadFromStream(TStream* stream)
{
    TStringsUpdate update(this);
    LoadBytes(ReadRest(stream), std::nullopt);
}

void TStrings::LoadFromStream(TStream* stream, TTextEncoding encoding)
{
    TStringsUpdate update(this);
    LoadBytes(ReadRest(stream), encoding);
}

void TStrings::SaveToFile(const String& fileName) const { SaveToFile(fileName, encoding_); }

void TStrings::SaveToFile(const String& fileName, TTextEncoding encoding) const
{
    TFileStream stream(fileName, fmCreate);
    SaveToStream(&stream, encoding);
}

void TStrings::SaveToStream(TStream* stream) const { SaveToStream(stream, encoding_); }

void TStrings::SaveToStream(TStream* stream, TTextEncoding encoding) const
{
    WriteBytes(stream, GetPreamble(encoding));
    WriteBytes(stream, EncodeText(GetText(), encoding));
}

// ---- TStringList ------------------------------------------------------------

TStringList::~TStringList()
{
    onChange_ = nullptr;
    onChanging_ = nullptr;
    if (ownsObjects_)
        for (Item& item : items_) delete item.object;
}

void TStringList::Error(StringView msg, Integer data) const { throw EStringListError(msg, {data}); }

void TStringList::CheckIndex(Integer index) const
{
    if (index < 0 || index >= GetCount()) Error(kListIndexError, index);
}

String TStringList::Get(Integer index) const
{
    CheckIndex(index);
    return items_[index].text;
}

const String* TStringList::HeldLine(Integer index) const
{
    CheckIndex(index);
    return &items_[index].text;
}

void TStringList::Put(Integer index, const String& s)
{
    if (sorted_) Error(kSortedListError, 0);
    CheckIndex(index);
    Changing();
    items_[index].text = s;
    Changed();
}

TObject* TStringList::GetObject(Integer index) const
{
    CheckIndex(index);
    return items_[index].object;
}

void TStringList::PutObject(Integer index, TObject* object)
{
    CheckIndex(index);
    Changing();
    items_[index].object = object;
    Changed();
}

Integer TStringList::Add(const String& s) { return AddObject(s, nullptr); }

Integer TStringList::AddObject(const String& s, TObject* object)
{
    Integer index = GetCount();
    if (sorted_ && Find(s, index)) {
        switch (duplicates_) {
        case dupIgnore: return index;
        case dupError: Error(kDuplicateString, 0);
        case dupAccept: break;
        }
    }
    InsertItem(index, s, object);
    return index;
}

void TStringList::Insert(Integer index, const String& s) { InsertObject(index, s, nullptr); }

void TStringList::InsertObject(Integer index, const String& s, TObject* object)
{
    if (sorted_) Error(kSortedListError, 0);
    if (index < 0 || index > GetCount()) Error(kListIndexError, index);
    InsertItem(index, s, object);
}

void TStringList::InsertItem(Integer index, const String& s, TObject* object)
{
    Changing();
    items_.insert(items_.begin() + index, Item{s, object});
    Changed();
}

void TStringList::Delete(Integer index)
{
    CheckIndex(index);
    Changing();
    TObject* object = items_[index].object;
    items_.erase(items_.begin() + index);
    if (ownsObjects_) delete object;
    Changed();
}

void TStringList::Clear()
{
    if (items_.empty()) return;
    Changing();
    std::vector<Item> old;
    old.swap(items_);
    if (ownsObjects_)
        for (Item& item : old) delete item.object;
    Changed();
}

void TStringList::Exchange(Integer index1, Integer index2)
{
    CheckIndex(index1);
    CheckIndex(index2);
    Changing();
    std::swap(items_[index1], items_[index2]);
    Changed();
}

Integer TStringList::IndexOf(const String& s) const
{
    if (!sorted_) return TStrings::IndexOf(s);
    Integer index = 0;
    return Find(s, index) ? index : -1;
}

bool TStringList::Find(const String& s, Integer& index) const
{
    Integer lo = 0;
    Integer hi = GetCount() - 1;
    bool found = false;
    while (lo <= hi) {
        Integer mid = lo + (hi - lo) / 2;
        int c = CompareStrings(items_[mid].text, s);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) found = true;
        }
    }
    index = lo;
    return found;
}

int TStringList::CompareStrings(const String& s1, const String& s2) const
{
    return caseSensitive_ ? AnsiCompareStr(s1, s2) : AnsiCompareText(s1, s2);
}

void TStringList::SortBy(const std::function<int(Integer, Integer)>& compare)
{
    std::vector<Integer> order(items_.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](Integer a, Integer b) { return compare(a, b) < 0; });
    std::vector<Item> sorted;
    sorted.reserve(items_.size());
    for (Integer i : order) sorted.push_back(std::move(items_[i]));
    items_.swap(sorted);
}

void TStringList::Sort()
{
    CustomSort([](TStringList* list, Integer a, Integer b) {
        return list->CompareStrings(list->items_[a].text, list->items_[b].text);
    });
}

void TStringList::CustomSort(const TStringListSortCompare& compare)
{
    if (sorted_ || items_.size() < 2) return;
    Changing();
    SortBy([&](Integer a, Integer b) { return compare(this, a, b); });
    Changed();
}

void TStringList::SetSorted(bool value)
{
    if (value == sorted_) return;
    if (value) Sort();
    sorted_ = value;
}

void TStringList::SetCaseSensitive(bool value)
{
    if (value == caseSensitive_) return;
    caseSensitive_ = value;
    if (sorted_ && items_.size() > 1) {
        Changing();
        SortBy([&](Integer a, Integer b) { return CompareStrings(items_[a].text, items_[b].text); });
        Changed();
    }
}

void TStringList::Changed()
{
    if (GetUpdateCount() == 0 && onChange_) onChange_(this);
}

void TStringList::Changing()
{
    if (GetUpdateCount() == 0 && onChanging_) onChanging_(this);
}

void TStringList::SetUpdateState(bool updating)
{
    if (updating)
        Changing();
    else
        Changed();
}

// ---- TObjectList ------------------------------------------------------------

TObjectList::~TObjectList() { Clear(); }

void TObjectList::CheckIndex(Integer index) const
{
    if (index < 0 || index >= GetCount()) throw EListError(kListIndexError, {index});
}

void TObjectList::Notify(TObject* object, TListNotification action)
{
    if (ownsObjects_ && action == lnDeleted) delete object;
}

void TObjectList::RaiseIndexError(Integer index) { throw EListError(kListIndexError, {index}); }

void TObjectList::SetItem(Integer index, TObject* object)
{
    CheckIndex(index);
    TObject* old = items_[index];
    if (old == object) return;
    items_[index] = object;
    if (old != nullptr) Notify(old, lnDeleted);
    if (object != nullptr) Notify(object, lnAdded);
}

Integer TObjectList::Add(TObject* object)
{
    items_.push_back(object);
    if (object != nullptr) Notify(object, lnAdded);
    return GetCount() - 1;
}

void TObjectList::Insert(Integer index, TObject* object)
{
    if (index < 0 || index > GetCount()) throw EListError(kListIndexError, {index});
    items_.insert(items_.begin() + index, object);
    if (object != nullptr) Notify(object, lnAdded);
}

void TObjectList::Delete(Integer index)
{
    CheckIndex(index);
    TObject* object = items_[index];
    items_.erase(items_.begin() + index);
    if (object != nullptr) Notify(object, lnDeleted);
}

Integer TObjectList::Remove(TObject* object)
{
    Integer index = IndexOf(object);
    if (index >= 0) Delete(index);
    return index;
}

TObject* TObjectList::Extract(TObject* object)
{
    Integer index = IndexOf(object);
    if (index < 0) return nullptr;
    items_.erase(items_.begin() + index);
    Notify(object, lnExtracted);
    return object;
}

Integer TObjectList::IndexOf(const TObject* object) const
{
    auto it = std::find(items_.begin(), items_.end(), object);
    return it == items_.end() ? -1 : static_cast<Integer>(it - items_.begin());
}

void TObjectList::Exchange(Integer index1, Integer index2)
{
    CheckIndex(index1);
    CheckIndex(index2);
    std::swap(items_[index1], items_[index2]);
}

void TObjectList::Move(Integer curIndex, Integer newIndex)
{
    if (curIndex == newIndex) return;
    CheckIndex(curIndex);
    CheckIndex(newIndex);
    TObject* object = items_[curIndex];
    items_.erase(items_.begin() + curIndex);
    items_.insert(items_.begin() + newIndex, object);
}

void TObjectList::Clear()
{
    while (!items_.empty()) Delete(GetCount() - 1);
}

void TObjectList::SetCount(Integer newCount)
{
    if (newCount < 0) throw EListError(kListCountError, {newCount});
    while (GetCount() > newCount) Delete(GetCount() - 1);
    items_.resize(static_cast<std::size_t>(newCount), nullptr);
}

// ---- TList ------------------------------------------------------------------

TList::~TList() { Clear(); }

void TList::CheckIndex(Integer index) const
{
    if (index < 0 || index >= GetCount()) throw EListError(kListIndexError, {index});
}

void TList::Notify(void*, TListNotification) {}

void TList::SetCount(Integer newCount)
{
    if (newCount < 0) throw EListError(kListCountError, {newCount});
    if (newCount > capacity_) SetCapacity(newCount);
    while (GetCount() > newCount) Delete(GetCount() - 1);
    items_.resize(static_cast<std::size_t>(newCount), nullptr);
}

void TList::SetCapacity(Integer newCapacity)
{
    if (newCapacity < GetCount()) throw EListError(kListCapacityError, {newCapacity});
    if (newCapacity > capacity_) items_.reserve(static_cast<std::size_t>(newCapacity));
    capacity_ = newCapacity;
}

void* TList::Get(Integer index) const
{
    CheckIndex(index);
    return items_[index];
}

void TList::Put(Integer index, void* item)
{
    CheckIndex(index);
    void* old = items_[index];
    if (old == item) return;
    items_[index] = item;
    if (old != nullptr) Notify(old, lnDeleted);
    if (item != nullptr) Notify(item, lnAdded);
}

Integer TList::Add(void* item)
{
    Insert(GetCount(), item);
    return GetCount() - 1;
}

void TList::Insert(Integer index, void* item)
{
    if (index < 0 || index > GetCount()) throw EListError(kListIndexError, {index});
    if (GetCount() == capacity_) SetCapacity(capacity_ < 16 ? capacity_ + 4 : capacity_ + capacity_ / 4);
    items_.insert(items_.begin() + index, item);
    if (item != nullptr) Notify(item, lnAdded);
}

void TList::Delete(Integer index)
{
    CheckIndex(index);
    void* item = items_[index];
    items_.erase(items_.begin() + index);
    if (item != nullptr) Notify(item, lnDeleted);
}

Integer TList::Remove(void* item)
{
    Integer index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
}

void* TList::Extract(void* item)
{
    Integer index = IndexOf(item);
    if (index < 0) return nullptr;
    items_.erase(items_.begin() + index);
    if (item != nullptr) Notify(item, lnExtracted);
    return item;
}

Integer TList::IndexOf(const void* item) const
{
    auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : static_cast<Integer>(it - items_.begin());
}

void TList::Exchange(Integer index1, Integer index2)
{
    CheckIndex(index1);
    CheckIndex(index2);
    std::swap(items_[index1], items_[index2]);
}

void TList::Move(Integer curIndex, Integer newIndex)
{
    if (curIndex == newIndex) return;
    CheckIndex(curIndex);
    CheckIndex(newIndex);
    void* item = items_[curIndex];
    items_.erase(items_.begin() + curIndex);
    items_.insert(items_.begin() + newIndex, item);
}

void TList::Pack()
{
    items_.erase(std::remove(items_.begin(), items_.end(), nullptr), items_.end());
}

void TList::Sort(const TListSortCompare& compare)
{
    std::stable_sort(items_.begin(), items_.end(), [&](void* a, void* b) { return compare(a, b) < 0; });
}

void TList::Clear()
{
    SetCount(0);
    SetCapacity(0);
}
