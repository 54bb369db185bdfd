// The published type-information registry: lookups without regard to case,
// properties inherited along the parent chain, getters reached through the
// root class, attributes, and refused re-registration.
#include "classes/TypeInfo.h"

#include "rtl/Exceptions.h"

#include <gtest/gtest.h>

namespace typeinfo_tests {

class TTagAttribute : public TCustomAttribute {
public:
    explicit TTagAttribute(Integer tag) : FTag(tag) {}
    String ClassName() const override { return u"TTagAttribute"; }
    Integer FTag;
};

class ETypeInfoBase : public Exception {
public:
    explicit ETypeInfoBase(Integer code) : Exception(u"base"), FCode(code) {}
    String ClassName() const override { return u"ETypeInfoBase"; }
    Integer FCode;
};

class ETypeInfoChild : public ETypeInfoBase {
public:
    ETypeInfoChild() : ETypeInfoBase(7) {}
    String ClassName() const override { return u"ETypeInfoChild"; }
    String Note() const { return u"child note"; }
};

} // namespace typeinfo_tests

using typeinfo_tests::ETypeInfoBase;
using typeinfo_tests::ETypeInfoChild;
using typeinfo_tests::TTagAttribute;

KVX_REGISTER_TYPEINFO(Exception, ETypeInfoBase, Exception,
                      .Property(u"Code", [](const ETypeInfoBase& e) { return e.FCode; }))
KVX_REGISTER_TYPEINFO(Exception, ETypeInfoChild, ETypeInfoBase,
                      .Property(u"Note", [](const ETypeInfoChild& e) { return e.Note(); })
                      .Attribute<TTagAttribute>(42))

TEST(TypeInfoRegistry, PropertiesParentsAndAttributes)
{
    const TTypeInfo* child = FindTypeInfo(u"etypeinfochild");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->ParentName, u"ETypeInfoBase");
    ASSERT_EQ(child->Attributes.size(), 1u);
    auto* tag = dynamic_cast<const TTagAttribute*>(child->Attributes[0].get());
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->FTag, 42);
    EXPECT_TRUE(FindTypeInfo(u"ETypeInfoBase")->Attributes.empty());

    ETypeInfoChild object;
    const void* instance = static_cast<const Exception*>(&object);
    const TPublishedProperty* code = FindPublishedProperty(u"ETypeInfoChild", u"CODE");
    ASSERT_NE(code, nullptr); // inherited
    EXPECT_EQ(code->Getter(instance).AsInteger(), 7);
    EXPECT_EQ(FindPublishedProperty(u"ETypeInfoChild", u"Note")->Getter(instance).AsString(), u"child note");
    // A parent does not see its children's properties; unknown classes have none.
    EXPECT_EQ(FindPublishedProperty(u"ETypeInfoBase", u"Note"), nullptr);
    EXPECT_EQ(FindPublishedProperty(u"ENoSuchClass", u"Code"), nullptr);

    EXPECT_TRUE(TypeInfoInheritsFrom(u"ETypeInfoChild", u"etypeinfobase"));
    EXPECT_TRUE(TypeInfoInheritsFrom(u"ETypeInfoChild", u"Exception"));
    EXPECT_FALSE(TypeInfoInheritsFrom(u"ETypeInfoBase", u"ETypeInfoChild"));

    // The first registration of a name stays.
    EXPECT_FALSE(RegisterTypeInfo({u"ETYPEINFOCHILD", u"", {}, {}}));
    EXPECT_EQ(FindTypeInfo(u"ETypeInfoChild")->ParentName, u"ETypeInfoBase");
    EXPECT_FALSE(RegisterTypeInfo({u"", u"", {}, {}}));
}

TEST(TypeInfoRegistry, CircularParentsEndTheWalk)
{
    ASSERT_TRUE(RegisterTypeInfo({u"TTypeInfoLoopA", u"TTypeInfoLoopB", {}, {}}));
    ASSERT_TRUE(RegisterTypeInfo({u"TTypeInfoLoopB", u"TTypeInfoLoopA", {}, {}}));
    EXPECT_EQ(FindPublishedProperty(u"TTypeInfoLoopA", u"Missing"), nullptr);
    EXPECT_FALSE(TypeInfoInheritsFrom(u"TTypeInfoLoopA", u"TObject"));
}
