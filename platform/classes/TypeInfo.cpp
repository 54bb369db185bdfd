// The published type-information registry. See TypeInfo.h.
//
// Registration happens during static initialisation, in whatever order the
// linker chose, so the table is a function-local static, and lookups take
// the same lock as registration.
#include "classes/TypeInfo.h"

#include "rtl/HoldOff.h"
#include "rtl/StrUtils.h"

#include <deque>
#include <mutex>

namespace {

struct TTypeRegistry {
    THoldOffMutex Lock;
    // A deque keeps every entry where it is while more are added.
    std::deque<TTypeInfo> Types;
};

TTypeRegistry& Registry()
{
    static TTypeRegistry registry;
    return registry;
}

const TTypeInfo* FindLocked(TTypeRegistry& registry, StringView className)
{
    for (const TTypeInfo& info : registry.Types)
        if (SameText(info.ClassName, className)) return &info;
    return nullptr;
}

// Bounds a walk up a parent chain that a faulty registration made circular.
constexpr int kMaxDepth = 256;

} // namespace

bool RegisterTypeInfo(TTypeInfo info)
{
    TTypeRegistry& registry = Registry();
    std::lock_guard<THoldOffMutex> lock(registry.Lock);
    if (info.ClassName.empty() || FindLocked(registry, info.ClassName)) return false;
    registry.Types.push_back(std::move(info));
    return true;
}

const TTypeInfo* FindTypeInfo(StringView className)
{
    TTypeRegistry& registry = Registry();
    std::lock_guard<THoldOffMutex> lock(registry.Lock);
    return FindLocked(registry, className);
}

const TPublishedProperty* FindPublishedProperty(StringView className, StringView propertyName)
{
    TTypeRegistry& registry = Registry();
    std::lock_guard<THoldOffMutex> lock(registry.Lock);
    const TTypeInfo* info = FindLocked(registry, className);
    for (int depth = 0; info && depth < kMaxDepth; ++depth) {
        for (const TPublishedProperty& property : info->Properties)
            if (SameText(property.Name, propertyName)) return &property;
        info = info->ParentName.empty() ? nullptr : FindLocked(registry, info->ParentName);
    }
    return nullptr;
}

bool TypeInfoInheritsFrom(StringView className, StringView ancestor)
{
    TTypeRegistry& registry = Registry();
    std::lock_guard<THoldOffMutex> lock(registry.Lock);
    String name(className);
    for (int depth = 0; !name.empty() && depth < kMaxDepth; ++depth) {
        if (SameText(name, ancestor)) return true;
        const TTypeInfo* info = FindLocked(registry, name);
        if (!info) return false;
        name = info->ParentName;
    }
    return false;
}
