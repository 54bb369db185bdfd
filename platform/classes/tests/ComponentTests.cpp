#include "classes/Component.h"
#include "classes/Filer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Writes every notification and destruction it sees into a shared log.
class TLogComponent : public TComponent {
public:
    TLogComponent(TComponent* owner, const String& name, std::vector<std::string>& log)
        : TComponent(owner), log_(log)
    {
        SetName(name);
    }
    ~TLogComponent() override { log_.push_back("~" + Text(GetName())); }
    String ClassName() const override { return u"TLogComponent"; }

    void Notification(TComponent* c, TOperation op) override
    {
        TComponent::Notification(c, op);
        // The removed component must still be of its full class when told.
        // An inserted component is told about during its construction, so
        // only its arrival is logged; a removed one must still be whole.
        if (op == opInsert)
            log_.push_back(Text(GetName()) + " +");
        else
            log_.push_back(Text(GetName()) + " -" + Text(c->GetName()) +
                           (dynamic_cast<TLogComponent*>(c) ? "" : "(partial)"));
        if (op == opRemove && c == partner)
            partner = nullptr;
    }

    static std::string Text(const String& s) { return std::string(s.begin(), s.end()); }

    TComponent* partner = nullptr;

private:
    std::vector<std::string>& log_;
};

}  // namespace

TEST(Component, OwnerFreesItsComponentsLastFirstAndEachLeavesWhole)
{
    std::vector<std::string> log;
    auto* root = new TLogComponent(nullptr, u"Root", log);
    auto* a = new TLogComponent(root, u"A", log);
    new TLogComponent(root, u"B", log);
    new TLogComponent(a, u"A1", log);
    EXPECT_EQ(root->GetComponentCount(), 2);
    EXPECT_EQ(a->GetOwner(), root);
    // Siblings hear of a newcomer as well.
    EXPECT_EQ(std::vector<std::string>({"Root +", "A +", "Root +", "A +"}), log);

    log.clear();
    root->Free();
    // The owner's destruction frees its components without removal notices
    // to itself; each component frees its own first.
    EXPECT_EQ(std::vector<std::string>({"~Root", "~B", "~A", "~A1"}), log);
}

TEST(Component, ComponentFreedEarlyLeavesItsOwnerAndSiblingsHearOfIt)
{
    std::vector<std::string> log;
    TLogComponent root(nullptr, u"Root", log);
    auto* a = new TLogComponent(&root, u"A", log);
    new TLogComponent(&root, u"B", log);
    log.clear();

    a->Free();
    EXPECT_EQ(root.GetComponentCount(), 1);
    EXPECT_EQ(root.GetComponent(0)->GetName(), u"B");
    // The owner passes the news to every owned component, the removed one
    // included, while it is still whole.
    EXPECT_EQ(std::vector<std::string>({"B -A", "A -A", "Root -A", "~A"}), log);

    // A bare delete works too, though the object is no longer whole then.
    log.clear();
    delete root.GetComponent(0);
    EXPECT_EQ(root.GetComponentCount(), 0);
    EXPECT_EQ(log.front(), "~B");
}

TEST(Component, FreeNotificationIsMutualAndCanBeWithdrawn)
{
    std::vector<std::string> log;
    TLogComponent ownerA(nullptr, u"OwnerA", log);
    TLogComponent ownerB(nullptr, u"OwnerB", log);
    auto* user = new TLogComponent(&ownerA, u"User", log);
    auto* used = new TLogComponent(&ownerB, u"Used", log);
    user->partner = used;
    used->FreeNotification(user);
    EXPECT_TRUE(used->GetComponentState().Contains(csFreeNotification));
    EXPECT_TRUE(user->GetComponentState().Contains(csFreeNotification));

    log.clear();
    used->Free();
    EXPECT_EQ(user->partner, nullptr);
    EXPECT_EQ(log.front(), "User -Used");
    EXPECT_FALSE(user->GetComponentState().Contains(csFreeNotification));

    // Withdrawn: the other side is not told any more.
    auto* other = new TLogComponent(&ownerB, u"Other", log);
    other->FreeNotification(user);
    other->RemoveFreeNotification(user);
    log.clear();
    other->Free();
    EXPECT_EQ(std::vector<std::string>({"Other -Other", "OwnerB -Other", "~Other"}), log);

    // The other direction: the user goes first, the used one forgets it.
    auto* used2 = new TLogComponent(&ownerB, u"Used2", log);
    used2->FreeNotification(user);
    user->Free();
    log.clear();
    used2->Free();
    EXPECT_EQ(std::vector<std::string>({"Used2 -Used2", "OwnerB -Used2", "~Used2"}), log);
}

TEST(Component, HandlerMayFreeAnotherComponentDuringTheRound)
{
    // A notification handler that frees a sibling must not trip the owner's
    // walk over its components.
    struct TKiller : TComponent {
        using TComponent::TComponent;
        TComponent* victim = nullptr;
        void Notification(TComponent* c, TOperation op) override
        {
            TComponent::Notification(c, op);
            if (op == opRemove && victim != nullptr && c != victim) {
                TComponent* v = victim;
                victim = nullptr;
                v->Free();
            }
        }
    };
    TComponent root(nullptr);
    auto* v1 = new TComponent(&root);
    new TComponent(&root);
    auto* killer = new TKiller(&root);
    killer->victim = v1;
    auto* trigger = new TComponent(&root);
    trigger->Free();
    EXPECT_EQ(root.GetComponentCount(), 2);
}

TEST(Component, FailingHandlerDoesNotStopTheOwnerFreeingItsComponents)
{
    struct TObjector : TComponent {
        using TComponent::TComponent;
        void Notification(TComponent* c, TOperation op) override
        {
            TComponent::Notification(c, op);
            if (op == opRemove)
                throw EInvalidOperation(u"objection");
        }
    };
    TComponent root(nullptr);
    auto* a = new TComponent(&root);
    new TComponent(&root);
    TComponent elsewhere(nullptr);
    auto* objector = new TObjector(&elsewhere);
    a->FreeNotification(objector);
    EXPECT_THROW(root.DestroyComponents(), EInvalidOperation);
    EXPECT_EQ(root.GetComponentCount(), 0);  // both went; nothing leaks

    auto* b = new TComponent(&root);
    b->FreeNotification(objector);
    EXPECT_THROW(b->Free(), EInvalidOperation);
    EXPECT_EQ(root.GetComponentCount(), 0);
}

TEST(Component, NamesAreIdentifiersUniqueWithinTheOwner)
{
    TComponent root(nullptr);
    auto* a = new TComponent(&root);
    auto* b = new TComponent(&root);
    a->SetName(u"Query1");
    EXPECT_EQ(root.FindComponent(u"QUERY1"), a);
    EXPECT_EQ(root.FindComponent(u""), nullptr);

    struct Case {
        const char16_t* name;
        const char16_t* error;
    } cases[] = {
        {u"1abc", u"'1abc' is not a valid component name"},
        {u"a b", u"'a b' is not a valid component name"},
        {u"a-b", u"'a-b' is not a valid component name"},
        {u"query1", u"A component named query1 already exists"},
    };
    for (auto& c : cases) {
        try {
            b->SetName(c.name);
            ADD_FAILURE() << "accepted " << std::string(c.name, c.name + String(c.name).size());
        } catch (const EComponentError& e) {
            EXPECT_EQ(e.GetMessage(), c.error);
        }
        EXPECT_EQ(b->GetName(), u"");
    }
    b->SetName(u"_x9");
    EXPECT_EQ(b->GetName(), u"_x9");
    a->SetName(u"QUERY1");  // a new case of its own name is no clash
    a->SetName(u"");
    b->SetName(u"Query1");  // the name is free again

    // A named component moved to an owner that has the name already.
    TComponent other(nullptr);
    auto* c = new TComponent(&other);
    c->SetName(u"query1");
    EXPECT_THROW(root.InsertComponent(c), EComponentError);
    EXPECT_EQ(c->GetOwner(), &other);
    EXPECT_THROW(root.GetComponent(2), EListError);
}

TEST(Component, DesigningSpreadsToOwnedComponents)
{
    TComponent root(nullptr);
    auto* before = new TComponent(&root);
    root.SetDesigning(true);
    auto* after = new TComponent(&root);
    EXPECT_TRUE(before->IsDesigning());
    EXPECT_TRUE(after->IsDesigning());
    root.SetDesigning(false, false);
    EXPECT_FALSE(root.IsDesigning());
    EXPECT_TRUE(after->IsDesigning());
}

namespace {

// A component with a read-only legacy name, a written name and a raw-data
// property, as stored forms have them.
class TStoredComponent : public TComponent {
public:
    using TComponent::TComponent;
    String password;
    Int64 count = 0;
    TBytes blob;
    bool loadingSeenInRead = false;
    bool loadedCalled = false;

    void DefineProperties(TFiler* filer) override
    {
        TComponent::DefineProperties(filer);
        filer->DefineProperty(
            u"Password", [this](TReader* r) { password = r->ReadString(); }, nullptr, false);
        filer->DefineProperty(
            u"EncryptedPassword",
            [this](TReader* r) {
                loadingSeenInRead = IsLoading() && GetComponentState().Contains(csReading);
                password = u"dec:" + r->ReadString();
            },
            [this](TWriter* w) { w->WriteString(u"enc:" + password); }, !password.empty());
        filer->DefineProperty(
            u"Count", [this](TReader* r) { count = r->ReadInteger(); }, [this](TWriter* w) { w->WriteInteger(count); },
            count != 0);
        filer->DefineBinaryProperty(
            u"Data", [this](const TBytes& b) { blob = b; }, [this](TBytes& b) { b = blob; }, !blob.empty());
    }
    void Loaded() override
    {
        TComponent::Loaded();
        loadedCalled = !IsLoading();
    }
};

}  // namespace

TEST(Filer, DefinedPropertiesRoundTripThroughWriterAndReader)
{
    TStoredComponent source(nullptr);
    source.password = u"pw";
    source.blob = {1, 2, 3};
    TPropertyStore store;
    TWriter writer(store);
    writer.WriteComponent(&source);
    // Only properties with data are written; the read-only name never is.
    ASSERT_EQ(store.Count(), 2);
    EXPECT_EQ(store.NameAt(0), u"EncryptedPassword");
    EXPECT_EQ(store.Find(u"encryptedpassword")->GetString(), u"enc:pw");
    EXPECT_EQ(store.Find(u"Data")->GetBytes(), TBytes({1, 2, 3}));
    EXPECT_EQ(store.Find(u"Password"), nullptr);
    EXPECT_FALSE(source.GetComponentState().Contains(csWriting));

    TStoredComponent target(nullptr);
    TReader reader(store);
    reader.ReadComponent(&target);
    EXPECT_EQ(target.password, u"dec:enc:pw");
    EXPECT_EQ(target.blob, TBytes({1, 2, 3}));
    EXPECT_TRUE(target.loadingSeenInRead);
    EXPECT_TRUE(target.loadedCalled);
    EXPECT_FALSE(target.GetComponentState().Contains(csReading));

    // An older form with the legacy name is still read.
    TPropertyStore legacy;
    legacy.Set(u"Password", TPropertyValue::Str(u"old"));
    legacy.Set(u"Count", TPropertyValue::Int(7));
    TStoredComponent old(nullptr);
    TReader(legacy).ReadComponent(&old);
    EXPECT_EQ(old.password, u"old");
    EXPECT_EQ(old.count, 7);
}

TEST(Filer, ValueOfTheWrongKindIsAReadErrorAndClearsTheReadingState)
{
    TPropertyStore store;
    store.Set(u"Count", TPropertyValue::Str(u"seven"));
    TStoredComponent target(nullptr);
    try {
        TReader(store).ReadComponent(&target);
        FAIL();
    } catch (const EReadError& e) {
        EXPECT_EQ(e.GetMessage(), u"Invalid property value");
    }
    EXPECT_FALSE(target.IsLoading());
    EXPECT_FALSE(target.GetComponentState().Contains(csReading));

    store.Set(u"Count", TPropertyValue::Int(Int64(1) << 40));
    EXPECT_THROW(TReader(store).ReadComponent(&target), EReadError);
    TPropertyStore empty;
    TReader reader(empty);
    EXPECT_THROW(reader.ReadString(), EReadError);
}

TEST(ClassRegistry, RegisteredClassesAreFoundByNameAndMakeComponents)
{
    RegisterClass(u"TComponent", ComponentClassOf<TComponent>());
    TComponent owner(nullptr);
    TComponentClass cls = FindClass(u"tcomponent");
    ASSERT_TRUE(cls);
    TComponent* made = cls(&owner);
    EXPECT_EQ(made->GetOwner(), &owner);
    EXPECT_EQ(owner.GetComponentCount(), 1);
    UnRegisterClass(u"TCOMPONENT");
    EXPECT_FALSE(GetClass(u"TComponent"));
    try {
        FindClass(u"TNope");
        FAIL() << "no error";
    } catch (const EClassNotFound& e) {
        EXPECT_EQ(e.GetMessage(), u"Class TNope not found");
    }
}
