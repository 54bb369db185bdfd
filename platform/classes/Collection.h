// Collections: an ordered list of items of one class, owned by the
// collection, with change notifications to the collection's user.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"

#include <functional>
#include <vector>

class TCollection;
class TFiler;

class TCollectionItem : public TPersistent {
public:
    // Creates the item and, when collection is given, appends it there.
    explicit TCollectionItem(TCollection* collection);
    // Leaves the collection (which is told and updated).
    ~TCollectionItem() override;

    String ClassName() const override { return u"TCollectionItem"; }

    TCollection* GetCollection() const { return collection_; }
    // Moves the item to another collection (nullptr: none).
    virtual void SetCollection(TCollection* value);
    // Unique within its collection for the collection's lifetime.
    int GetID() const { return id_; }
    int GetIndex() const;
    virtual void SetIndex(int value);
    // Text shown for the item: the class name unless a derived item has
    // something better; setting it only reports a change.
    virtual String GetDisplayName() const;
    virtual void SetDisplayName(const String& value);
    // The collection, as owner in the object tree.
    virtual TPersistent* GetOwner() const;

    // Extra properties of the stored form (none by default).
    void DefineProperties(TFiler* filer) override;

protected:
    // Reports a change of this item (AllItems: of all items) to the
    // collection unless it is inside BeginUpdate/EndUpdate.
    void Changed(bool allItems);

private:
    friend class TCollection;
    TCollection* collection_ = nullptr;
    int id_ = 0;
};

// Makes a new item of the collection's item class inside the collection.
using TCollectionItemClass = std::function<TCollectionItem*(TCollection* collection)>;

// Returns the item class that makes items of type T.
template <class T>
TCollectionItemClass CollectionItemClass()
{
    return [](TCollection* c) -> TCollectionItem* { return new T(c); };
}

enum TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

class TCollection : public TPersistent {
public:
    explicit TCollection(TCollectionItemClass itemClass);
    // An owned collection: GetOwner answers owner.
    TCollection(TPersistent* owner, TCollectionItemClass itemClass);
    // Frees every item. A derived collection that wants its Notify to see
    // those removals clears itself in its own destructor.
    ~TCollection() override;

    String ClassName() const override { return u"TCollection"; }

    // Copies another collection: clears this one and adds a copy
    // (item Assign) of each source item.
    void Assign(const TPersistent* source) override;

    int GetCount() const { return static_cast<int>(items_.size()); }
    // EListError "List index out of bounds (%d)" outside 0..count-1.
    // Read in line: parameter and field loops call it once per item per row.
    TCollectionItem* GetItem(int index) const
    {
        if (index < 0 || index >= GetCount()) [[unlikely]]
            RaiseIndexError(index);
        return items_[size_t(index)];
    }
    // Assigns value to the item at index.
    void SetItem(int index, const TCollectionItem* value);
    TCollectionItem* Add();
    TCollectionItem* Insert(int index);
    void Delete(int index);
    void Clear();
    TCollectionItem* FindItemID(int id) const;

    void BeginUpdate();
    void EndUpdate();
    int GetUpdateCount() const { return updateCount_; }

    const TCollectionItemClass& GetItemClass() const { return itemClass_; }
    virtual TPersistent* GetOwner() const { return owner_; }

    // Extra properties of the stored form (none by default).
    void DefineProperties(TFiler* filer) override;

protected:
    // Told about every item that is added, about to be extracted or about
    // to be deleted.
    virtual void Notify(TCollectionItem* item, TCollectionNotification action);
    // Told after a change: of item, or of the whole collection (nullptr).
    // Not called while an update is open; EndUpdate reports once.
    virtual void Update(TCollectionItem* item);
    void Changed();

private:
    friend class TCollectionItem;
    [[noreturn]] static void RaiseIndexError(int index);
    void InsertItem(TCollectionItem* item);
    void RemoveItem(TCollectionItem* item);

    TPersistent* owner_ = nullptr;
    TCollectionItemClass itemClass_;
    std::vector<TCollectionItem*> items_;
    int nextID_ = 0;
    int updateCount_ = 0;
};

// Cast helper for typed item access of derived collections.
template <class T>
T* CollectionItemAs(const TCollection& collection, int index)
{
    return static_cast<T*>(collection.GetItem(index));
}
