#include "classes/Component.h"

#include "classes/Filer.h"
#include "rtl/HoldOff.h"

#include <algorithm>
#include <mutex>
#include <exception>

namespace {

Char FoldCase(Char c)
{
    return (c >= u'a' && c <= u'z') ? Char(c - (u'a' - u'A')) : c;
}

bool SameName(StringView a, StringView b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

bool IsIdentStart(Char c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
}

bool IsIdentChar(Char c)
{
    return IsIdentStart(c) || (c >= u'0' && c <= u'9');
}

void EraseOne(std::vector<TComponent*>& list, TComponent* c)
{
    auto it = std::find(list.begin(), list.end(), c);
    if (it != list.end())
        list.erase(it);
}

}  // namespace

bool IsValidIdent(StringView text)
{
    if (text.empty() || !IsIdentStart(text[0]))
        return false;
    return std::all_of(text.begin() + 1, text.end(), IsIdentChar);
}

TComponent::TComponent(TComponent* AOwner)
{
    if (AOwner != nullptr)
        AOwner->InsertComponent(this);
}

TComponent::~TComponent()
{
    Destroying();
    // Reached by a bare delete (or after Free): whatever Free did not yet
    // announce is announced now, with this object reduced to its base. A
    // destructor must not throw, so errors of other components' handlers
    // are dropped here.
    if (!notified_) {
        try {
            DetachFreeNotifies();
        } catch (...) {
        }
    }
    try {
        DestroyComponents();
    } catch (...) {
    }
    if (owner_ != nullptr) {
        try {
            owner_->RemoveComponent(this);
        } catch (...) {
        }
        if (owner_ != nullptr) {
            EraseOne(owner_->components_, this);
            owner_ = nullptr;
        }
    }
    for (TComponent* other : freeNotifies_)
        other->RemoveNotification(this);
    freeNotifies_.clear();
}

void TComponent::Free()
{
    if (notified_) {
        delete this;
        return;
    }
    Destroying();
    try {
        SendRemoveNotifications();
    } catch (...) {
        // A failing handler must not leave the component half-destroyed
        // and leaked; it goes anyway and the error reaches the caller.
        delete this;
        throw;
    }
    delete this;
}

void TComponent::SendRemoveNotifications()
{
    notified_ = true;
    DetachFreeNotifies();
    if (owner_ != nullptr)
        owner_->RemoveComponent(this);
}

void TComponent::DetachFreeNotifies()
{
    // Each partner is unlinked before it is told, so a handler that frees
    // other components never meets a stale link.
    while (!freeNotifies_.empty()) {
        TComponent* other = freeNotifies_.back();
        freeNotifies_.pop_back();
        other->RemoveNotification(this);
        other->Notification(this, opRemove);
    }
}

void TComponent::Destroying()
{
    if (state_.Contains(csDestroying))
        return;
    state_.Include(csDestroying);
}

void TComponent::SetName(const String& value)
{
    if (name_ == value)
        return;
    if (!value.empty() && !IsValidIdent(value))
        throw EComponentError(u"'%s' is not a valid component name", {value});
    if (owner_ != nullptr)
        owner_->ValidateRename(this, name_, value);
    name_ = value;
}

void TComponent::ValidateRename(TComponent* AComponent, const String& curName, const String& newName) const
{
    if (newName.empty() || SameName(curName, newName))
        return;
    TComponent* found = FindComponent(newName);
    if (found != nullptr && found != AComponent)
        throw EComponentError(u"A component named %s already exists", {newName});
}

TComponent* TComponent::GetComponent(int index) const
{
    if (index < 0 || index >= GetComponentCount())
        throw EListError(u"List index out of bounds (%d)", {index});
    return components_[size_t(index)];
}

int TComponent::GetComponentIndex() const
{
    if (owner_ == nullptr)
        return -1;
    auto& list = owner_->components_;
    auto it = std::find(list.begin(), list.end(), this);
    return it == list.end() ? -1 : int(it - list.begin());
}

void TComponent::SetComponentIndex(int value)
{
    if (owner_ == nullptr)
        return;
    int current = GetComponentIndex();
    if (current < 0)
        return;
    auto& list = owner_->components_;
    int last = int(list.size()) - 1;
    if (value < 0)
        value = 0;
    if (value > last)
        value = last;
    if (value == current)
        return;
    list.erase(list.begin() + current);
    list.insert(list.begin() + value, this);
}

TComponent* TComponent::FindComponent(const String& name) const
{
    if (name.empty())
        return nullptr;
    for (TComponent* c : components_)
        if (SameName(c->name_, name))
            return c;
    return nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent)
{
    if (AComponent == nullptr || AComponent->owner_ == this)
        return;
    if (AComponent == this)
        throw EComponentError(u"A component cannot own itself");
    ValidateRename(AComponent, String(), AComponent->name_);
    if (AComponent->owner_ != nullptr)
        AComponent->owner_->RemoveComponent(AComponent);
    components_.push_back(AComponent);
    AComponent->owner_ = this;
    if (state_.Contains(csDesigning))
        AComponent->SetDesigning(true);
    Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent)
{
    if (AComponent == nullptr || AComponent->owner_ != this)
        return;
    Notification(AComponent, opRemove);
    // The handler may itself have moved or removed the component.
    if (AComponent->owner_ == this) {
        EraseOne(components_, AComponent);
        AComponent->owner_ = nullptr;
    }
}

void TComponent::DestroyComponents()
{
    // Every component goes even when one's handlers fail; the first error
    // is raised at the end.
    std::exception_ptr error;
    while (!components_.empty()) {
        TComponent* c = components_.back();
        components_.pop_back();
        c->owner_ = nullptr;
        try {
            c->Free();
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
    }
    if (error)
        std::rethrow_exception(error);
}

void TComponent::FreeNotification(TComponent* AComponent)
{
    if (AComponent == nullptr || AComponent == this)
        return;
    // Components of one owner hear of each other through the owner already.
    if (owner_ == nullptr || AComponent->owner_ != owner_) {
        if (std::find(freeNotifies_.begin(), freeNotifies_.end(), AComponent) == freeNotifies_.end())
            freeNotifies_.push_back(AComponent);
        auto& theirs = AComponent->freeNotifies_;
        if (std::find(theirs.begin(), theirs.end(), this) == theirs.end())
            theirs.push_back(this);
        AComponent->state_.Include(csFreeNotification);
    }
    state_.Include(csFreeNotification);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent)
{
    if (AComponent == nullptr)
        return;
    RemoveNotification(AComponent);
    AComponent->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* AComponent)
{
    EraseOne(freeNotifies_, AComponent);
    if (freeNotifies_.empty())
        state_.Exclude(csFreeNotification);
}

void TComponent::Notification(TComponent* AComponent, TOperation operation)
{
    if (operation == opRemove && AComponent != nullptr)
        RemoveFreeNotification(AComponent);
    // Handlers may free owned components while the news goes round; walk
    // from the end and re-clamp the index after each call.
    int i = int(components_.size()) - 1;
    while (i >= 0) {
        components_[size_t(i)]->Notification(AComponent, operation);
        --i;
        if (i >= int(components_.size()))
            i = int(components_.size()) - 1;
    }
}

void TComponent::Loading()
{
    state_.Include(csLoading);
}

void TComponent::Loaded()
{
    state_.Exclude(csLoading);
}

void TComponent::SetDesigning(bool value, bool setChildren)
{
    if (value)
        state_.Include(csDesigning);
    else
        state_.Exclude(csDesigning);
    if (setChildren)
        for (TComponent* c : components_)
            c->SetDesigning(value, true);
}

void TComponent::SetAncestor(bool value)
{
    if (value)
        state_.Include(csAncestor);
    else
        state_.Exclude(csAncestor);
    for (TComponent* c : components_)
        c->SetAncestor(value);
}

void TComponent::SetInline(bool value)
{
    if (value)
        state_.Include(csInline);
    else
        state_.Exclude(csInline);
}

void TComponent::Updating()
{
    state_.Include(csUpdating);
}

void TComponent::Updated()
{
    state_.Exclude(csUpdating);
}

void TComponent::SetReading(bool value)
{
    if (value)
        state_.Include(csReading);
    else
        state_.Exclude(csReading);
}

void TComponent::SetWriting(bool value)
{
    if (value)
        state_.Include(csWriting);
    else
        state_.Exclude(csWriting);
}

void TComponent::DefineProperties(TFiler*)
{
}

void TComponent::ReadState(TReader* reader)
{
    DefineProperties(reader);
}

void TComponent::WriteState(TWriter* writer)
{
    DefineProperties(writer);
}

// ----- class registry --------------------------------------------------------

namespace {

struct ClassRegistry {
    THoldOffMutex mutex;
    std::vector<std::pair<String, TComponentClass>> classes;
};

ClassRegistry& Classes()
{
    static ClassRegistry* registry = new ClassRegistry;  // outlives static destructors
    return *registry;
}

bool SameClassName(StringView a, StringView b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        Char x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z')
            x = static_cast<Char>(x - 32);
        if (y >= u'a' && y <= u'z')
            y = static_cast<Char>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

void RegisterClass(const String& className, TComponentClass componentClass)
{
    ClassRegistry& r = Classes();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    for (auto& entry : r.classes)
        if (SameClassName(entry.first, className)) {
            entry.second = std::move(componentClass);
            return;
        }
    r.classes.emplace_back(className, std::move(componentClass));
}

void UnRegisterClass(StringView className)
{
    ClassRegistry& r = Classes();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    r.classes.erase(std::remove_if(r.classes.begin(), r.classes.end(),
                                   [&](const auto& entry) { return SameClassName(entry.first, className); }),
                    r.classes.end());
}

TComponentClass GetClass(StringView className)
{
    ClassRegistry& r = Classes();
    std::lock_guard<THoldOffMutex> lk(r.mutex);
    for (const auto& entry : r.classes)
        if (SameClassName(entry.first, className))
            return entry.second;
    return {};
}

TComponentClass FindClass(StringView className)
{
    TComponentClass cls = GetClass(className);
    if (!cls)
        throw EClassNotFound(u"Class %s not found", {String(className)});
    return cls;
}
