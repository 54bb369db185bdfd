// Components: named objects that own other components, tell each other when
// one goes away, and carry the state of loading from a stored form.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/SetOf.h"

#include <functional>
#include <vector>

class TComponent;
class TFiler;
class TReader;
class TWriter;

// A plain event: the sender is the object that raises it.
using TNotifyEvent = std::function<void(TObject* sender)>;

// What a Notification reports about AComponent.
enum TOperation { opInsert, opRemove };

enum TComponentStateItem {
    csLoading,
    csReading,
    csWriting,
    csDestroying,
    csDesigning,
    csAncestor,
    csUpdating,
    csFixups,
    csFreeNotification,
    csInline,
};

using TComponentState = SetOf<TComponentStateItem>;

class TComponent : public TPersistent {
public:
    // Creates the component and, when AOwner is given, inserts it among the
    // owner's components (the owner is told with opInsert, while this object
    // is still being constructed). A component created by an owner that is
    // being designed is designed too. Owned components must come from new:
    // the owner deletes them.
    explicit TComponent(TComponent* AOwner);
    // Destroys the owned components (last first), tells every component that
    // asked for a free notification (opRemove) and leaves the owner.
    ~TComponent() override;

    String ClassName() const override { return u"TComponent"; }

    // Destroys the component while it is still of its full class, so that
    // the owner and the free-notification partners see it whole in their
    // Notification; then deletes it. Preferred over a bare delete.
    void Free();
    // Free() for a pointer that may be null.
    static void Free(TComponent* component)
    {
        if (component != nullptr)
            component->Free();
    }

    // Name: empty or an identifier, unique (case-insensitively) among the
    // owner's components. EComponentError "'%s' is not a valid component
    // name" / "A component named %s already exists".
    const String& GetName() const { return name_; }
    virtual void SetName(const String& value);

    TComponent* GetOwner() const { return owner_; }
    int GetComponentCount() const { return static_cast<int>(components_.size()); }
    // EListError "List index out of bounds (%d)" outside 0..count-1.
    TComponent* GetComponent(int index) const;
    // Position of this component among its owner's, -1 without owner.
    int GetComponentIndex() const;
    void SetComponentIndex(int value);
    // The owned component with that name (case-insensitive), or nullptr.
    TComponent* FindComponent(const String& name) const;
    // Moves AComponent into / out of this component's ownership.
    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);
    // Destroys every owned component, the last one first; all of them go
    // even when a notification handler raises, whose error follows.
    void DestroyComponents();

    NativeInt GetTag() const { return tag_; }
    void SetTag(NativeInt value) { tag_ = value; }

    const TComponentState& GetComponentState() const { return state_; }
    bool IsLoading() const { return state_.Contains(csLoading); }
    bool IsDesigning() const { return state_.Contains(csDesigning); }
    bool IsDestroying() const { return state_.Contains(csDestroying); }

    // Asks AComponent to call this component's Notification(AComponent,
    // opRemove) when it is destroyed; the request is mutual, so AComponent
    // also hears of this component's destruction.
    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);

    // Marks the component as being destroyed (csDestroying); idempotent.
    void Destroying();

    // Loading from a stored form: Loading() sets csLoading (and the reader
    // csReading); Loaded() clears csLoading once every property is in place.
    void Loading();
    virtual void Loaded();

    // Design state switch; SetChildren extends it to the owned components.
    void SetDesigning(bool value, bool setChildren = true);
    void SetAncestor(bool value);
    void SetInline(bool value);
    // csUpdating around a change of the whole component tree.
    virtual void Updating();
    virtual void Updated();

    // Streaming hooks: DefineProperties declares the extra named properties
    // of the stored form; ReadState/WriteState drive a reader or writer over
    // this component.
    void DefineProperties(TFiler* filer) override;
    virtual void ReadState(TReader* reader);
    virtual void WriteState(TWriter* writer);

    // Told about insertion or removal of AComponent: as owner, for every
    // owned component, and for every free-notification partner. The default
    // forgets a removed partner and passes the news on to the owned
    // components; overrides call it too.
    virtual void Notification(TComponent* AComponent, TOperation operation);

protected:
    // Used by readers to mark and clear the reading phase.
    void SetReading(bool value);
    void SetWriting(bool value);

private:
    friend class TReader;
    friend class TWriter;

    void SendRemoveNotifications();
    void DetachFreeNotifies();
    void RemoveNotification(TComponent* AComponent);
    void ValidateRename(TComponent* AComponent, const String& curName, const String& newName) const;

    TComponent* owner_ = nullptr;
    String name_;
    NativeInt tag_ = 0;
    TComponentState state_;
    std::vector<TComponent*> components_;
    std::vector<TComponent*> freeNotifies_;
    bool notified_ = false;  // removal already announced (by Free or the owner)
};

// True when text is a valid component name (letters, digits and underscores,
// not starting with a digit).
bool IsValidIdent(StringView text);

// The class registry: stored forms name component classes, and the
// registered factories make them. Names compare case-insensitively; safe to
// use from any thread.
KVX_DECLARE_EXCEPTION(EClassNotFound, Exception);
using TComponentClass = std::function<TComponent*(TComponent* owner)>;
template <class T>
TComponentClass ComponentClassOf()
{
    return [](TComponent* owner) -> TComponent* { return new T(owner); };
}
// Registers (or replaces) the factory of className.
void RegisterClass(const String& className, TComponentClass componentClass);
void UnRegisterClass(StringView className);
// The factory of className; an empty one when the name is not registered.
TComponentClass GetClass(StringView className);
// As GetClass; EClassNotFound "Class %s not found" for an unknown name.
TComponentClass FindClass(StringView className);
