// The name=value store of the logger's options.
#include "pallixlog/ENameValue.h"

#include "pallixlog/EConfig.h"
#include "pallixlog/EHash.h"
#include "pallixlog/EMemLeaks.h"
#include "rtl/Exceptions.h"

// The collation of the logger's low-level string lists; their header
// cannot share a unit with the run-time library's lists.
int LowCompareTextW(StringView a, StringView b);

#include <algorithm>
#include <cassert>
#include <new>
#include <string>

// --- TNameValuePair -----------------------------------------------------------------

void* TNameValuePair::operator new(std::size_t size)
{
    // The pairs of a store made while the filter was in force may be freed
    // after it has gone, and the other way round.
    void* p = AllocRoutedBlock(size);
    if (!p) throw std::bad_alloc();
    return p;
}

void TNameValuePair::operator delete(void* p) noexcept
{
    FreeRoutedBlock(p);
}

void TNameValuePair::NameBlock(TNameValuePair* pair)
{
    // Block names are single-byte text; the filter keeps what fits.
    std::string name = "TNameValuePair:";
    for (std::size_t i = 0; i < pair->Name.size() && name.size() < 255; ++i) {
        const Char c = pair->Name[i];
        name.push_back(c < 0x100 ? static_cast<char>(c) : '?');
    }
    SetBlockName(pair, name);
}

// --- TNameValues ------------------------------------------------------------------

Cardinal TNameValues::Hash(StringView name)
{
    // The UTF-16LE bytes in memory order, low byte first.
    Cardinal h = 0;
    for (Char c : name) {
        h = h * 65599u + Byte(c & 0xFF);
        h = h * 65599u + Byte(c >> 8);
    }
    return h;
}

Integer TNameValues::BinarySearch(Cardinal key) const
{
    Integer lo = 0, hi = GetCount() - 1;
    while (lo <= hi) {
        Integer mid = (lo + hi) / 2;
        Cardinal h = FList[static_cast<std::size_t>(mid)]->NameHash;
        if (h < key) lo = mid + 1;
        else if (h > key) hi = mid - 1;
        else {
            hi = mid;
            lo = mid + 1;
        }
    }
    return hi;
}

void TNameValues::Add(const String& name, const String& value)
{
    auto pair = std::make_unique<TNameValuePair>(TNameValuePair{Hash(name), name, value});
    TNameValuePair::NameBlock(pair.get());
    Integer at = BinarySearch(pair->NameHash) + 1;
    // Among equal hashes the search may stop at any of them; stepping past
    // the rest of the run keeps the earliest-added duplicate in front, so
    // lookups find the first one added.
    while (at < GetCount() && FList[static_cast<std::size_t>(at)]->NameHash == pair->NameHash) ++at;
    FList.insert(FList.begin() + at, std::move(pair));
}

void TNameValues::AppendOrdered(const TNameValuePair& pair)
{
    assert(FList.empty() || FList.back()->NameHash <= pair.NameHash);
    FList.push_back(std::make_unique<TNameValuePair>(pair));
    TNameValuePair::NameBlock(FList.back().get());
}

void TNameValues::CheckIndex(Integer index) const
{
    if (index < 0 || index >= GetCount()) throw EListError(u"List index out of bounds (%d)", {index});
}

void TNameValues::Delete(Integer index)
{
    CheckIndex(index);
    std::unique_ptr<TNameValuePair> pair = std::move(FList[static_cast<std::size_t>(index)]);
    FList.erase(FList.begin() + index);
}

void TNameValues::Clear()
{
    while (!FList.empty()) Delete(0);
}

TNameValuePair& TNameValues::GetItem(Integer index)
{
    CheckIndex(index);
    return *FList[static_cast<std::size_t>(index)];
}

const TNameValuePair& TNameValues::GetItem(Integer index) const
{
    CheckIndex(index);
    return *FList[static_cast<std::size_t>(index)];
}

// --- TNameValueStorage ----------------------------------------------------------

int CompareNameValueLines(const String& a, const String& b) { return LowCompareTextW(a, b); }

Integer TNameValueStorage::IndexOfName(StringView name) const
{
    Cardinal key = TNameValues::Hash(name);
    Integer i = FData.BinarySearch(key);
    if (i < 0 || FData.GetItem(i).NameHash != key) return -1;
    while (i > 0 && FData.GetItem(i - 1).NameHash == key) --i;
    for (; i < FData.GetCount() && FData.GetItem(i).NameHash == key; ++i)
        if (FData.GetItem(i).Name == name) return i;
    return -1;
}

String TNameValueStorage::GetValue(StringView name) const
{
    Integer i = IndexOfName(name);
    return i < 0 ? String() : FData.GetItem(i).Value;
}

void TNameValueStorage::InternalSetValue(const String& name, const String& value)
{
    Integer i = IndexOfName(name);
    if (i >= 0) FData.GetItem(i).Value = value;
    else FData.Add(name, value);
    FChanged = true;
}

void TNameValueStorage::SetValue(const String& name, const String& value)
{
    InternalSetValue(name, value);
    Changed();
}

void TNameValueStorage::SetValueFromIndex(Integer index, const String& value)
{
    FData.GetItem(index).Value = value;
    FChanged = true;
    Changed();
}

void TNameValueStorage::Delete(Integer index)
{
    FData.Delete(index);
    FChanged = true;
    Changed();
}

void TNameValueStorage::Clear()
{
    FData.Clear();
    FChanged = true;
    Changed();
}

void TNameValueStorage::Changed()
{
    if (!FChanged || FUpdateCount != 0) return;
    FChanged = false;
    if (FOnUpdate) FOnUpdate(this);
}

void TNameValueStorage::EndUpdate()
{
    Integer before = FUpdateCount--;
    if (before == 1 && FChanged) Changed();
}

namespace {

// Closes a batch on every way out, so a failing load still notifies.
class TBatch {
public:
    explicit TBatch(TNameValueStorage& store) : FStore(store) { FStore.BeginUpdate(); }
    ~TBatch() noexcept(false)
    {
        if (std::uncaught_exceptions() > FUncaught) {
            try {
                FStore.EndUpdate();
            } catch (...) {
            }
        } else {
            FStore.EndUpdate();
        }
    }

private:
    TNameValueStorage& FStore;
    int FUncaught = std::uncaught_exceptions();
};

} // namespace

void TNameValueStorage::EncodedLines(TStringList& lines) const
{
    // Lines are added rather than set by name: a case-insensitive list
    // would fold "Activate" and "activate" into one and lose a value.
    std::vector<String> sorted;
    sorted.reserve(static_cast<std::size_t>(FData.GetCount()));
    // A copied list may hold a name twice; only the pair lookups find is
    // written, since sorting would otherwise put the hidden value first and
    // the text would read back with the other value (or an invalid one).
    for (Integer i = 0; i < FData.GetCount(); ++i) {
        const TNameValuePair& p = FData.GetItem(i);
        if (IndexOfName(p.Name) != i) continue;
        sorted.push_back(p.Name + u"=" + EncodeConfigValue(p.Value));
    }
    // Lines the collation calls equal (names differing only in case) are
    // ordered by code unit, so the text form does not depend on hash order.
    std::sort(sorted.begin(), sorted.end(), [](const String& a, const String& b) {
        int c = CompareNameValueLines(a, b);
        return c != 0 ? c < 0 : a < b;
    });
    for (const String& line : sorted) lines.Add(line);
}

String TNameValueStorage::GetText() const
{
    TStringList lines;
    EncodedLines(lines);
    String text;
    for (Integer i = 0; i < lines.GetCount(); ++i) text += lines.Get(i) + u"\r\n";
    return text;
}

void TNameValueStorage::SetText(StringView text)
{
    TBatch batch(*this);
    Clear();
    TStringList lines;
    lines.SetText(String(text));
    for (Integer i = 0; i < lines.GetCount(); ++i) {
        String line = lines.Get(i);
        std::size_t eq = line.find(u'=');
        if (eq == String::npos) continue;
        SetValue(line.substr(0, eq), DecodeConfigValue(StringView(line).substr(eq + 1)));
    }
}

void TNameValueStorage::Assign(const TPersistent* source)
{
    auto* store = dynamic_cast<const TNameValueStorage*>(source);
    if (source != nullptr && store == nullptr) {
        TInterfacedPersistent::Assign(source);
        return;
    }
    FChanged = true;
    TBatch batch(*this);
    Clear();
    if (store) {
        FData.SetCapacity(store->FData.GetCapacity());
        for (Integer i = 0; i < store->FData.GetCount(); ++i) FData.AppendOrdered(store->FData.GetItem(i));
    }
}

void TNameValueStorage::Assign(const TStrings& source)
{
    FChanged = true;
    TBatch batch(*this);
    Clear();
    FData.SetCapacity(source.GetCount() + 1);
    // Every line becomes a pair, duplicates included; lookups find the
    // first of them.
    for (Integer i = 0; i < source.GetCount(); ++i) {
        String line = source.Get(i);
        std::size_t eq = line.find(u'=');
        if (eq == String::npos) continue;
        FData.Add(line.substr(0, eq), DecodeConfigValue(StringView(line).substr(eq + 1)));
    }
}

void TNameValueStorage::AssignTo(TPersistent* dest) const
{
    if (auto* store = dynamic_cast<TNameValueStorage*>(dest)) {
        store->Clear();
        store->FData.SetCapacity(FData.GetCapacity());
        for (Integer i = 0; i < FData.GetCount(); ++i) store->FData.Add(FData.GetItem(i).Name, FData.GetItem(i).Value);
        return;
    }
    TInterfacedPersistent::AssignTo(dest);
}

void TNameValueStorage::AssignTo(TStrings& dest) const
{
    TStringList lines;
    EncodedLines(lines);
    dest.Assign(&lines);
}
