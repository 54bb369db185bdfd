#include "classes/Collection.h"

#include <algorithm>
#include <iterator>

// ---- TCollectionItem ----

TCollectionItem::TCollectionItem(TCollection* collection)
{
    if (collection != nullptr)
        collection->InsertItem(this);
}

TCollectionItem::~TCollectionItem()
{
    if (collection_ != nullptr) {
        try {
            collection_->RemoveItem(this);
        } catch (...) {
            // A destructor must not throw; the item leaves the list anyway.
            if (collection_ != nullptr) {
                auto& items = collection_->items_;
                items.erase(std::remove(items.begin(), items.end(), this), items.end());
                collection_ = nullptr;
            }
        }
    }
}

void TCollectionItem::SetCollection(TCollection* value)
{
    if (value == collection_)
        return;
    if (collection_ != nullptr)
        collection_->RemoveItem(this);
    if (value != nullptr)
        value->InsertItem(this);
}

int TCollectionItem::GetIndex() const
{
    if (collection_ == nullptr)
        return -1;
    auto& items = collection_->items_;
    auto it = std::find(items.begin(), items.end(), this);
    return it == items.end() ? -1 : int(it - items.begin());
}

void TCollectionItem::SetIndex(int value)
{
    int current = GetIndex();
    if (current < 0 || value == current)
        return;
    auto& items = collection_->items_;
    if (value < 0 || value >= int(items.size()))
        throw EListError(u"List index out of bounds (%d)", {value});
    items.erase(items.begin() + current);
    items.insert(items.begin() + value, this);
    Changed(true);
}

String TCollectionItem::GetDisplayName() const
{
    return ClassName();
}

void TCollectionItem::SetDisplayName(const String&)
{
    Changed(false);
}

TPersistent* TCollectionItem::GetOwner() const
{
    return collection_;
}

void TCollectionItem::DefineProperties(TFiler*)
{
}

void TCollectionItem::Changed(bool allItems)
{
    if (collection_ != nullptr && collection_->updateCount_ == 0)
        collection_->Update(allItems ? nullptr : this);
}

// ---- TCollection ----

TCollection::TCollection(TCollectionItemClass itemClass) : itemClass_(std::move(itemClass))
{
}

TCollection::TCollection(TPersistent* owner, TCollectionItemClass itemClass)
    : owner_(owner), itemClass_(std::move(itemClass))
{
}

TCollection::~TCollection()
{
    // No change reports while the collection goes away.
    updateCount_ = 1;
    while (!items_.empty()) {
        TCollectionItem* item = items_.back();
        delete item;
    }
}

void TCollection::Assign(const TPersistent* source)
{
    auto* other = dynamic_cast<const TCollection*>(source);
    if (other == nullptr) {
        TPersistent::Assign(source);
        return;
    }
    if (other == this)
        return;
    BeginUpdate();
    try {
        Clear();
        for (TCollectionItem* item : other->items_)
            Add()->Assign(item);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TCollection::RaiseIndexError(int index)
{
    throw EListError(u"List index out of bounds (%d)", {index});
}

void TCollection::SetItem(int index, const TCollectionItem* value)
{
    GetItem(index)->Assign(value);
}

TCollectionItem* TCollection::Add()
{
    if (itemClass_)
        return itemClass_(this);
    return new TCollectionItem(this);
}

TCollectionItem* TCollection::Insert(int index)
{
    TCollectionItem* item = Add();
    try {
        item->SetIndex(index);
    } catch (...) {
        delete item;
        throw;
    }
    return item;
}

void TCollection::Delete(int index)
{
    TCollectionItem* item = GetItem(index);
    Notify(item, cnDeleting);
    delete item;
}

void TCollection::Clear()
{
    if (items_.empty())
        return;
    BeginUpdate();
    try {
        while (!items_.empty())
            Delete(GetCount() - 1);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int id) const
{
    for (TCollectionItem* item : items_)
        if (item->id_ == id)
            return item;
    return nullptr;
}

void TCollection::BeginUpdate()
{
    ++updateCount_;
}

void TCollection::EndUpdate()
{
    if (updateCount_ > 0)
        --updateCount_;
    Changed();
}

void TCollection::DefineProperties(TFiler*)
{
}

void TCollection::Notify(TCollectionItem*, TCollectionNotification)
{
}

void TCollection::Update(TCollectionItem*)
{
}

void TCollection::Changed()
{
    if (updateCount_ == 0)
        Update(nullptr);
}

void TCollection::InsertItem(TCollectionItem* item)
{
    items_.push_back(item);
    item->collection_ = this;
    item->id_ = nextID_++;
    Notify(item, cnAdded);
    Changed();
}

void TCollection::RemoveItem(TCollectionItem* item)
{
    Notify(item, cnExtracting);
    // Items go mostly from the back (Clear, the destructor), so the search
    // runs from there: emptying a large collection stays linear.
    auto it = std::find(items_.rbegin(), items_.rend(), item);
    if (it != items_.rend())
        items_.erase(std::next(it).base());
    item->collection_ = nullptr;
    Changed();
}
