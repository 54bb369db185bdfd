#include "classes/Collection.h"
#include "classes/Filer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class TRule : public TCollectionItem {
public:
    explicit TRule(TCollection* c) : TCollectionItem(c) {}
    String ClassName() const override { return u"TRule"; }
    String GetDisplayName() const override { return name.empty() ? TCollectionItem::GetDisplayName() : name; }
    void SetName(const String& v)
    {
        name = v;
        Changed(false);
    }
    void Assign(const TPersistent* source) override
    {
        if (auto* r = dynamic_cast<const TRule*>(source)) {
            name = r->name;
            value = r->value;
            return;
        }
        TCollectionItem::Assign(source);
    }
    void DefineProperties(TFiler* filer) override
    {
        filer->DefineProperty(
            u"Name", [this](TReader* r) { name = r->ReadString(); }, [this](TWriter* w) { w->WriteString(name); },
            !name.empty());
        filer->DefineProperty(
            u"Value", [this](TReader* r) { value = r->ReadInteger(); },
            [this](TWriter* w) { w->WriteInteger(value); }, value != 0);
    }
    String name;
    int value = 0;
};

// Records what the collection is told.
class TRules : public TCollection {
public:
    TRules() : TCollection(CollectionItemClass<TRule>()) {}
    ~TRules() override { Clear(); }
    TRule* Get(int i) const { return CollectionItemAs<TRule>(*this, i); }
    TRule* AddRule(const String& name, int value)
    {
        auto* r = static_cast<TRule*>(Add());
        r->name = name;
        r->value = value;
        return r;
    }
    std::vector<std::string> log;

protected:
    void Notify(TCollectionItem* item, TCollectionNotification action) override
    {
        static const char* names[] = {"added", "extracting", "deleting"};
        log.push_back(std::string(names[action]) + " " + std::to_string(item->GetID()));
    }
    void Update(TCollectionItem* item) override
    {
        log.push_back(item ? "update " + std::to_string(item->GetID()) : "update all");
    }
};

}  // namespace

TEST(Collection, AddInsertDeleteWithNotificationsAndStableIDs)
{
    TRules rules;
    rules.AddRule(u"a", 1);
    rules.AddRule(u"b", 2);
    TRule* c = static_cast<TRule*>(rules.Insert(0));
    EXPECT_EQ(rules.GetCount(), 3);
    EXPECT_EQ(c->GetIndex(), 0);
    EXPECT_EQ(c->GetID(), 2);
    EXPECT_EQ(c->GetCollection(), &rules);
    EXPECT_EQ(c->GetOwner(), &rules);
    EXPECT_EQ(c->GetDisplayName(), u"TRule");
    EXPECT_EQ(rules.FindItemID(1), rules.Get(2));

    rules.log.clear();
    rules.Delete(1);  // the item with ID 0
    EXPECT_EQ(std::vector<std::string>({"deleting 0", "extracting 0", "update all"}), rules.log);
    EXPECT_EQ(rules.FindItemID(0), nullptr);
    const std::pair<int, String> badIndexes[] = {
        {-1, u"List index out of bounds (-1)"}, {2, u"List index out of bounds (2)"}};
    for (const auto& [bad, message] : badIndexes) {
        try {
            rules.GetItem(bad);
            ADD_FAILURE() << bad;
        } catch (const EListError& e) {
            EXPECT_EQ(e.GetMessage(), message);
        }
    }

    // An item freed on its own leaves the list.
    delete rules.Get(0);
    ASSERT_EQ(rules.GetCount(), 1);
    EXPECT_EQ(rules.Get(0)->name, u"b");
    // IDs are never reused.
    EXPECT_EQ(rules.Add()->GetID(), 3);

    rules.log.clear();
    rules.Get(0)->SetName(u"bb");
    EXPECT_EQ(std::vector<std::string>({"update 1"}), rules.log);
}

TEST(Collection, UpdatesInsideBeginEndAreReportedOnce)
{
    TRules rules;
    rules.log.clear();
    rules.BeginUpdate();
    rules.AddRule(u"a", 1);
    rules.AddRule(u"b", 2);
    rules.Get(0)->SetName(u"x");
    rules.Get(1)->SetIndex(0);
    rules.EndUpdate();
    EXPECT_EQ(std::vector<std::string>({"added 0", "added 1", "update all"}), rules.log);
    EXPECT_EQ(rules.Get(0)->name, u"b");
}

TEST(Collection, AssignCopiesItemsAndRefusesOtherClasses)
{
    TRules source;
    source.AddRule(u"a", 1);
    source.AddRule(u"b", 2);
    TRules copy;
    copy.AddRule(u"old", 9);
    copy.Assign(&source);
    ASSERT_EQ(copy.GetCount(), 2);
    EXPECT_EQ(copy.Get(1)->name, u"b");
    EXPECT_EQ(copy.Get(1)->value, 2);

    TCollectionItem plain(nullptr);
    try {
        copy.Get(0)->Assign(&plain);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.GetMessage(), u"Cannot assign a TCollectionItem to a TRule");
    }
}

TEST(Collection, MovingAnItemBetweenCollections)
{
    TRules a, b;
    TRule* r = a.AddRule(u"r", 1);
    r->SetCollection(&b);
    EXPECT_EQ(a.GetCount(), 0);
    EXPECT_EQ(b.GetCount(), 1);
    EXPECT_EQ(r->GetCollection(), &b);
}

TEST(Collection, WrittenAndReadAsAListOfItems)
{
    TRules source;
    source.AddRule(u"sexp", 0);
    source.AddRule(u"", 5);
    TPropertyStore store;
    TWriter writer(store);
    writer.DefineProperty(u"ParamData", nullptr, [&](TWriter* w) { w->WriteCollection(&source); }, true);
    const TPropertyValue* v = store.Find(u"ParamData");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->GetItems().size(), 2u);
    EXPECT_EQ(v->GetItems()[0].Count(), 1);  // only what has data

    TRules target;
    target.AddRule(u"stale", 3);
    TReader reader(store);
    reader.DefineProperty(u"ParamData", [&](TReader* r) { r->ReadCollection(&target); }, nullptr, false);
    ASSERT_EQ(target.GetCount(), 2);
    EXPECT_EQ(target.Get(0)->name, u"sexp");
    EXPECT_EQ(target.Get(1)->value, 5);
}
