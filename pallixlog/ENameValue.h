// The name=value store that holds every option of the exception logger.
// Pairs are kept in ascending order of a case-sensitive 32-bit hash of the
// name, so that a lookup is one hash, a binary search over integers and a
// comparison of the few names that share the hash. The store is also the
// unit of exchange: it converts to and from name=value lines, with values
// escaped by the configuration value codec.
#pragma once

#include "pallixlog/EClasses.h"
#include "rtl/Lists.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>
#include <exception>

// Each pair is a block of the memory manager in force, named for the memory
// filter's leak report ("TNameValuePair:" and its name), so that a pair that
// leaks shows its key.
struct TNameValuePair {
    Cardinal NameHash;
    String Name;
    String Value;

    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;
    // Names the block of a pair that lives in one.
    static void NameBlock(TNameValuePair* pair);
};

class TNameValues {
public:
    TNameValues() = default;
    ~TNameValues() { Clear(); }
    TNameValues(const TNameValues&) = delete;
    TNameValues& operator=(const TNameValues&) = delete;

    static Cardinal Hash(StringView name);
    // Index of a pair with the key's hash, else of the last pair with a
    // smaller hash (-1 when none).
    Integer BinarySearch(Cardinal key) const;
    void Add(const String& name, const String& value);
    // Appends a pair that is already in hash order (copying a store).
    void AppendOrdered(const TNameValuePair& pair);
    void Delete(Integer index);
    void Clear();
    TNameValuePair& GetItem(Integer index);
    const TNameValuePair& GetItem(Integer index) const;
    Integer GetCount() const { return static_cast<Integer>(FList.size()); }
    void SetCapacity(Integer capacity) { FList.reserve(static_cast<std::size_t>(capacity)); }
    Integer GetCapacity() const { return static_cast<Integer>(FList.capacity()); }

private:
    void CheckIndex(Integer index) const;
    std::vector<std::unique_ptr<TNameValuePair>> FList;
};

class TNameValueStorage;
using TNameValueUpdateEvent = std::function<void(TNameValueStorage* sender)>;

// The one ordering of sorted name=value lines in the logger (the low-level
// string lists, this store and the options object): the user locale's
// collation without regard to case, as LowCompareTextW gives it.
int CompareNameValueLines(const String& a, const String& b);

class TNameValueStorage : public TInterfacedPersistent {
public:
    TNameValueStorage() = default;
    String ClassName() const override { return u"TNameValueStorage"; }

    Integer IndexOfName(StringView name) const;
    String GetValue(StringView name) const;
    void SetValue(const String& name, const String& value);
    // Writes without notifying; the next Changed or EndUpdate reports it.
    void InternalSetValue(const String& name, const String& value);
    String GetName(Integer index) const { return FData.GetItem(index).Name; }
    String GetValueFromIndex(Integer index) const { return FData.GetItem(index).Value; }
    void SetValueFromIndex(Integer index, const String& value);
    void Delete(Integer index);
    void Clear();
    Integer GetCount() const { return FData.GetCount(); }

    String GetText() const;
    void SetText(StringView text);

    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate();
    void Changed();
    bool GetChanged() const { return FChanged; }
    void SetChanged(bool value) { FChanged = value; }
    void SetOnUpdate(TNameValueUpdateEvent handler) { FOnUpdate = std::move(handler); }

    void Assign(const TPersistent* source) override;
    void AssignTo(TPersistent* dest) const override;
    // String lists of name=value lines: values are decoded on the way in
    // and encoded on the way out.
    void Assign(const TStrings& source);
    void AssignTo(TStrings& dest) const;

private:
    // Sorted, encoded name=value lines of every pair.
    void EncodedLines(TStringList& lines) const;

    TNameValues FData;
    TNameValueUpdateEvent FOnUpdate;
    Integer FUpdateCount = 0;
    bool FChanged = false;
};

// Closes a batch of the store (BeginUpdate/EndUpdate) on every way out. A
// batch that ends by an exception still notifies, but an error of that
// notification must not replace the one under way.
class TNameValueBatch {
public:
    explicit TNameValueBatch(TNameValueStorage& store) : FStore(store) { FStore.BeginUpdate(); }
    ~TNameValueBatch() noexcept(false)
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
    TNameValueBatch(const TNameValueBatch&) = delete;
    TNameValueBatch& operator=(const TNameValueBatch&) = delete;

private:
    TNameValueStorage& FStore;
    int FUncaught = std::uncaught_exceptions();
};
