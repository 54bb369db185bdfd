// Published type information: a registry, filled once per class by a
// macro, of what code elsewhere may learn about a class by its name alone:
// its parent, its published properties (each read through a getter that
// answers a Variant) and the attributes declared on it. Classes opt in;
// nothing is registered implicitly.
//
// An instance reaches a getter as a pointer to the root class of its
// hierarchy (the class given as Root when it was registered), cast to
// const void*, so the getter can cast back along single inheritance
// without knowing the most derived class.
//
//     KVX_REGISTER_TYPEINFO(Exception, ECodeError, Exception,
//         .Property(u"Code", [](const ECodeError& e) { return e.GetCode(); })
//         .Attribute<SomeAttribute>(1, u"x"));
#pragma once

#include "rtl/RtlTypes.h"
#include "rtl/Variant.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Base of the attributes a class may declare.
class TCustomAttribute {
public:
    virtual ~TCustomAttribute() = default;
    virtual String ClassName() const { return u"TCustomAttribute"; }
};

using TPropertyGetter = std::function<Variant(const void* instance)>;

struct TPublishedProperty {
    String Name;
    TPropertyGetter Getter;
};

struct TTypeInfo {
    String ClassName;
    String ParentName; // empty at the top of a hierarchy
    std::vector<TPublishedProperty> Properties;
    std::vector<std::shared_ptr<const TCustomAttribute>> Attributes;
};

// Adds a class; false (and nothing changed) when one of that name, without
// regard to case, is already there. Entries stay for the process, so the
// pointers answered below stay valid.
bool RegisterTypeInfo(TTypeInfo info);
// Class names compare without regard to case; nullptr when unknown.
const TTypeInfo* FindTypeInfo(StringView className);
// The property declared on the class or inherited from a registered
// ancestor (names without regard to case); nullptr when there is none.
const TPublishedProperty* FindPublishedProperty(StringView className, StringView propertyName);
// True when className is ancestor or descends from it through registered
// classes.
bool TypeInfoInheritsFrom(StringView className, StringView ancestor);

template <class Root, class T>
class TTypeInfoBuilder {
public:
    TTypeInfoBuilder(const Char* className, const Char* parentName)
    {
        FInfo.ClassName = className;
        FInfo.ParentName = parentName;
    }

    template <class Get>
    TTypeInfoBuilder& Property(const Char* name, Get get)
    {
        FInfo.Properties.push_back({name, [get](const void* instance) {
                                        const T& object = static_cast<const T&>(*static_cast<const Root*>(instance));
                                        return Variant(get(object));
                                    }});
        return *this;
    }

    template <class A, class... Args>
    TTypeInfoBuilder& Attribute(Args&&... args)
    {
        FInfo.Attributes.push_back(std::make_shared<const A>(std::forward<Args>(args)...));
        return *this;
    }

    bool Register() { return RegisterTypeInfo(std::move(FInfo)); }

private:
    TTypeInfo FInfo;
};

// Registers Class (descending from Parent, both under Root) at start-up;
// the trailing part chains .Property(...) and .Attribute<...>(...) calls.
#define KVX_REGISTER_TYPEINFO(Root, Class, Parent, ...)                                                   \
    namespace {                                                                                           \
    [[maybe_unused]] const bool kvx_typeinfo_registered_##Class =                                         \
        TTypeInfoBuilder<Root, Class>(u## #Class, u## #Parent) __VA_ARGS__.Register();                    \
    }
