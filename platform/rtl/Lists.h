// String lists, object lists and the generic dictionary.
#pragma once

#include "rtl/ClassesDetail.h"
#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/Streams.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

// Redeclared identically by the component layer; both name the same type.
using TNotifyEvent = std::function<void(TObject* sender)>;

// The line break that text properties write.
inline constexpr const Char* sLineBreak = u"\r\n";

// A list of strings, each with an associated object. Derived classes
// provide storage; this class gives the text forms and name=value access.
class TStrings : public TPersistent {
public:
    String ClassName() const override { return u"TStrings"; }

    virtual Integer GetCount() const = 0;
    virtual String Get(Integer index) const = 0;
    virtual void Put(Integer index, const String& s);
    virtual TObject* GetObject(Integer index) const;
    virtual void PutObject(Integer index, TObject* object);

    virtual Integer Add(const String& s);
    virtual Integer AddObject(const String& s, TObject* object);
    virtual void AddStrings(const TStrings* strings);
    virtual void Insert(Integer index, const String& s) = 0;
    virtual void InsertObject(Integer index, const String& s, TObject* object);
    virtual void Delete(Integer index) = 0;
    virtual void Clear() = 0;
    virtual void Exchange(Integer index1, Integer index2);
    virtual void Move(Integer curIndex, Integer newIndex);
    virtual Integer IndexOf(const String& s) const;
    virtual Integer IndexOfName(const String& name) const;
    virtual Integer IndexOfObject(const TObject* object) const;

    // Copies the lines and objects of another TStrings; other sources as
    // TPersistent::Assign.
    void Assign(const TPersistent* source) override;
    // Same lines in the same order (case-sensitive).
    bool Equals(const TStrings* strings) const;

    void BeginUpdate();
    void EndUpdate();
    Integer GetUpdateCount() const { return updateCount_; }

    // "name=value" lines. Names compare as the list compares strings. A
    // line without the separator has an empty name and value.
    String GetName(Integer index) const;
    String GetValue(const String& name) const;
    // An empty value deletes the line; a missing name adds a line.
    void SetValue(const String& name, const String& value);
    String GetValueFromIndex(Integer index) const;
    void SetValueFromIndex(Integer index, const String& value);

    // Every line followed by sLineBreak. Setting splits at CR, LF or CR LF.
    String GetText() const;
    void SetText(StringView text);
    // Whether SetText(text) would leave GetText() as it is; no line is made.
    bool HoldsText(StringView text) const;
    String GetCommaText() const;
    void SetCommaText(StringView text);
    // Lines joined by the delimiter; a line holding the delimiter, the quote
    // character or (unless the delimiter is strict) a character at or below
    // blank is quoted, with inner quotes doubled.
    String GetDelimitedText() const;
    void SetDelimitedText(StringView text);

    Char GetDelimiter() const { return delimiter_; }
    void SetDelimiter(Char c) { delimiter_ = c; }
    Char GetQuoteChar() const { return quoteChar_; }
    void SetQuoteChar(Char c) { quoteChar_ = c; }
    Char GetNameValueSeparator() const { return nameValueSeparator_; }
    void SetNameValueSeparator(Char c) { nameValueSeparator_ = c; }
    bool GetStrictDelimiter() const { return strictDelimiter_; }
    void SetStrictDelimiter(bool v) { strictDelimiter_ = v; }

    // Text files: a byte-order mark selects UTF-8 or UTF-16; without one the
    // text is ANSI. Saving without an explicit encoding uses the encoding
    // of the last load (ANSI when nothing was loaded), so a loaded file keeps
    // its encoding.
    void LoadFromFile(const String& fileName);
    void LoadFromFile(const String& fileName, TTextEncoding encoding);
    void LoadFromStream(TStream* stream);
    void LoadFromStream(TStream* stream, TTextEncoding encoding);
    void SaveToFile(const String& fileName) const;
    void SaveToFile(const String& fileName, TTextEncoding encoding) const;
    void SaveToStream(TStream* stream) const;
    void SaveToStream(TStream* stream, TTextEncoding encoding) const;
    TTextEncoding GetEncoding() const { return encoding_; }

protected:
    // Called when an update block starts (true) or ends (false).
    virtual void SetUpdateState(bool updating);
    // A line as the list holds it, for a list that keeps its lines as
    // strings (read in place); nullptr for one that makes them on request.
    virtual const String* HeldLine(Integer index) const;
    // Compares two strings as this list does (case-insensitive by default).
    virtual int CompareStrings(const String& s1, const String& s2) const;

private:
    friend class TStringsUpdate;
    // Leaves an update block without SetUpdateState(false): for a block
    // left by an exception, whose change handlers must not run.
    void AbandonUpdate();

    String BuildDelimited(Char delimiter, Char quoteChar, bool strict) const;
    void ParseDelimited(StringView text, Char delimiter, Char quoteChar, bool strict);
    void LoadBytes(const TBytes& bytes, std::optional<TTextEncoding> encoding);

    Char delimiter_ = u',';
    Char quoteChar_ = u'"';
    Char nameValueSeparator_ = u'=';
    bool strictDelimiter_ = false;
    Integer updateCount_ = 0;
    TTextEncoding encoding_ = teANSI;
};

// Holds a list in an update block for a scope. Leaving the scope normally
// ends the block, which may run the change handlers; what they raise reaches
// the caller. Leaving it by an exception ends the block without running
// them: a handler raising while the stack unwinds would end the process, and
// the caller is about to see the first error anyway.
class TStringsUpdate {
public:
    explicit TStringsUpdate(TStrings* strings);
    ~TStringsUpdate() noexcept(false);
    TStringsUpdate(const TStringsUpdate&) = delete;
    TStringsUpdate& operator=(const TStringsUpdate&) = delete;

private:
    TStrings* FStrings;
    int FPendingExceptions;
};

enum TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList;
using TStringListSortCompare = std::function<int(TStringList* list, Integer index1, Integer index2)>;

// The string list. Errors raise EStringListError.
class TStringList : public TStrings {
public:
    TStringList() = default;
    explicit TStringList(bool ownsObjects) : ownsObjects_(ownsObjects) {}
    ~TStringList() override;
    String ClassName() const override { return u"TStringList"; }

    Integer GetCount() const override { return static_cast<Integer>(items_.size()); }
    String Get(Integer index) const override;
    void Put(Integer index, const String& s) override;
    TObject* GetObject(Integer index) const override;
    void PutObject(Integer index, TObject* object) override;

    Integer Add(const String& s) override;
    Integer AddObject(const String& s, TObject* object) override;
    void Insert(Integer index, const String& s) override;
    void InsertObject(Integer index, const String& s, TObject* object) override;
    void Delete(Integer index) override;
    void Clear() override;
    void Exchange(Integer index1, Integer index2) override;
    Integer IndexOf(const String& s) const override;

    // Binary search of a sorted list: true when found; index is the first
    // equal line, or where s would be inserted.
    virtual bool Find(const String& s, Integer& index) const;
    virtual void Sort();
    virtual void CustomSort(const TStringListSortCompare& compare);

    bool GetSorted() const { return sorted_; }
    void SetSorted(bool value);
    TDuplicates GetDuplicates() const { return duplicates_; }
    void SetDuplicates(TDuplicates value) { duplicates_ = value; }
    bool GetCaseSensitive() const { return caseSensitive_; }
    void SetCaseSensitive(bool value);
    bool GetOwnsObjects() const { return ownsObjects_; }
    void SetOwnsObjects(bool value) { ownsObjects_ = value; }

    void SetOnChange(TNotifyEvent handler) { onChange_ = std::move(handler); }
    void SetOnChanging(TNotifyEvent handler) { onChanging_ = std::move(handler); }

    // Ordering used by Sort and Find.
    int CompareStrings(const String& s1, const String& s2) const override;

protected:
    virtual void Changed();
    virtual void Changing();
    void SetUpdateState(bool updating) override;
    virtual void InsertItem(Integer index, const String& s, TObject* object);
    const String* HeldLine(Integer index) const override;

private:
    struct Item {
        String text;
        TObject* object = nullptr;
    };
    [[noreturn]] void Error(StringView msg, Integer data) const;
    void CheckIndex(Integer index) const;
    void SortBy(const std::function<int(Integer, Integer)>& compare);

    std::vector<Item> items_;
    bool sorted_ = false;
    TDuplicates duplicates_ = dupIgnore;
    bool caseSensitive_ = false;
    bool ownsObjects_ = false;
    TNotifyEvent onChange_;
    TNotifyEvent onChanging_;
};

enum TListNotification { lnAdded, lnExtracted, lnDeleted };

using TListSortCompare = std::function<int(void* item1, void* item2)>;

// A list of untyped pointers that owns nothing itself. Every item that
// enters or leaves the list (other than nil) passes through Notify, which
// descendants override to own what the items point to. Errors raise
// EListError: "List index out of bounds (%d)", "List count out of bounds
// (%d)", "List capacity out of bounds (%d)".
// A derived class that overrides Notify must call Clear in its own
// destructor for its Notify to see the final deletions.
class TList : public TObject {
public:
    TList() = default;
    ~TList() override;
    String ClassName() const override { return u"TList"; }

    Integer GetCount() const { return static_cast<Integer>(items_.size()); }
    // A smaller count deletes the items past it (last first); a larger one
    // appends nil items.
    void SetCount(Integer newCount);
    Integer GetCapacity() const { return capacity_; }
    // Room reserved for items; never below the count.
    void SetCapacity(Integer newCapacity);
    void* Get(Integer index) const;
    // Replacing an item reports the old one deleted and the new one added.
    void Put(Integer index, void* item);

    Integer Add(void* item);
    void Insert(Integer index, void* item);
    void Delete(Integer index);
    // Deletes the first occurrence; its former index, or -1.
    Integer Remove(void* item);
    // Takes the first occurrence out, reported as extracted; nil when absent.
    void* Extract(void* item);
    Integer IndexOf(const void* item) const;
    void Exchange(Integer index1, Integer index2);
    void Move(Integer curIndex, Integer newIndex);
    void* First() const { return Get(0); }
    void* Last() const { return Get(GetCount() - 1); }
    // Removes the nil items.
    void Pack();
    void Sort(const TListSortCompare& compare);
    void Clear();

protected:
    virtual void Notify(void* ptr, TListNotification action);

private:
    void CheckIndex(Integer index) const;

    std::vector<void*> items_;
    Integer capacity_ = 0;
};

// A list of objects that, by default, owns them: deleting an item frees its
// object. Errors raise EListError "List index out of bounds (%d)".
// A derived class that overrides Notify must call Clear in its own
// destructor for its Notify to see the final deletions.
class TObjectList : public TObject {
public:
    explicit TObjectList(bool ownsObjects = true) : ownsObjects_(ownsObjects) {}
    ~TObjectList() override;
    String ClassName() const override { return u"TObjectList"; }

    Integer GetCount() const { return static_cast<Integer>(items_.size()); }
    // Read for every field of every row: the check that raises stays out
    // of line.
    TObject* GetItem(Integer index) const
    {
        if (static_cast<std::size_t>(index) >= items_.size())
            RaiseIndexError(index);
        return items_[static_cast<std::size_t>(index)];
    }
    // Replacing an owned object frees the one replaced.
    void SetItem(Integer index, TObject* object);
    Integer Add(TObject* object);
    void Insert(Integer index, TObject* object);
    void Delete(Integer index);
    // Deletes the first occurrence; its former index, or -1.
    Integer Remove(TObject* object);
    // Takes the object out without freeing it; nullptr when not listed.
    TObject* Extract(TObject* object);
    Integer IndexOf(const TObject* object) const;
    void Exchange(Integer index1, Integer index2);
    void Move(Integer curIndex, Integer newIndex);
    TObject* First() const { return GetItem(0); }
    TObject* Last() const { return GetItem(GetCount() - 1); }
    void Clear();
    // A smaller count deletes the items past it (last first); a larger one
    // appends nil items. EListError "List count out of bounds (%d)" below 0.
    void SetCount(Integer newCount);
    bool GetOwnsObjects() const { return ownsObjects_; }
    void SetOwnsObjects(bool value) { ownsObjects_ = value; }

protected:
    virtual void Notify(TObject* object, TListNotification action);

private:
    void CheckIndex(Integer index) const;
    [[noreturn]] static void RaiseIndexError(Integer index);

    std::vector<TObject*> items_;
    bool ownsObjects_;
};

// Key equality and hashing for TDictionary.
template <class K>
struct TEqualityComparer {
    std::function<bool(const K&, const K&)> Equals;
    std::function<std::size_t(const K&)> GetHashCode;

    static TEqualityComparer Default()
    {
        return {[](const K& a, const K& b) { return a == b; }, [](const K& k) { return std::hash<K>()(k); }};
    }
};

// String keys compared without regard to case.
inline TEqualityComparer<String> CaseInsensitiveStringComparer()
{
    return {[](const String& a, const String& b) { return kvx_rtl_detail::SameTextIgnoreCase(a, b); },
            [](const String& k) { return kvx_rtl_detail::HashTextIgnoreCase(k); }};
}

// A hash map with the runtime's errors: Add of an existing key raises
// EListError "Duplicates not allowed"; reading or setting a missing key
// through GetItem/SetItem raises EListError "Item not found". The order of
// iteration is unspecified.
template <class K, class V>
class TDictionary : public TObject {
    struct Hash {
        std::shared_ptr<const TEqualityComparer<K>> c;
        std::size_t operator()(const K& k) const { return c->GetHashCode(k); }
    };
    struct Eq {
        std::shared_ptr<const TEqualityComparer<K>> c;
        bool operator()(const K& a, const K& b) const { return c->Equals(a, b); }
    };
    using Map = std::unordered_map<K, V, Hash, Eq>;

public:
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    TDictionary() : TDictionary(TEqualityComparer<K>::Default()) {}
    explicit TDictionary(TEqualityComparer<K> comparer)
        : comparer_(std::make_shared<const TEqualityComparer<K>>(std::move(comparer))),
          map_(0, Hash{comparer_}, Eq{comparer_})
    {
    }
    String ClassName() const override { return u"TDictionary"; }

    Integer GetCount() const { return static_cast<Integer>(map_.size()); }
    void Add(const K& key, const V& value)
    {
        if (!map_.emplace(key, value).second) throw EListError(u"Duplicates not allowed");
    }
    void AddOrSetValue(const K& key, const V& value) { map_.insert_or_assign(key, value); }
    void Remove(const K& key) { map_.erase(key); }
    void Clear() { map_.clear(); }
    bool ContainsKey(const K& key) const { return map_.find(key) != map_.end(); }
    bool TryGetValue(const K& key, V& value) const
    {
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        value = it->second;
        return true;
    }
    const V& GetItem(const K& key) const
    {
        auto it = map_.find(key);
        if (it == map_.end()) throw EListError(u"Item not found");
        return it->second;
    }
    void SetItem(const K& key, const V& value)
    {
        auto it = map_.find(key);
        if (it == map_.end()) throw EListError(u"Item not found");
        it->second = value;
    }
    std::vector<K> Keys() const
    {
        std::vector<K> out;
        out.reserve(map_.size());
        for (const auto& kv : map_) out.push_back(kv.first);
        return out;
    }
    std::vector<V> Values() const
    {
        std::vector<V> out;
        out.reserve(map_.size());
        for (const auto& kv : map_) out.push_back(kv.second);
        return out;
    }

    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }

private:
    std::shared_ptr<const TEqualityComparer<K>> comparer_;
    Map map_;
};
