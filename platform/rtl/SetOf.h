// Small sets of enumeration values: the system's set types (locate options,
// field attributes, component state, ...).
//
// A set is a fixed bit mask indexed by the enumeration's ordinal, so it is
// trivially copyable, never allocates and can be built in constant
// expressions. Sets of the same type combine as the system's sets do:
// + is the union, - the difference, * the intersection, == equality.
// Size bounds the ordinals; the default covers every set type the system
// declares (the largest has well under 64 members).
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

template <class E, std::size_t Size = 64>
class SetOf {
    static_assert(std::is_enum_v<E>, "a set holds values of an enumeration");
    static_assert(Size > 0, "a set type needs at least one member");

public:
    using value_type = E;

    constexpr SetOf() = default;
    constexpr SetOf(std::initializer_list<E> items)
    {
        for (E item : items)
            Include(item);
    }

    constexpr bool Contains(E item) const
    {
        std::size_t i = Ordinal(item);
        return (FWords[i / WordBits] >> (i % WordBits) & 1u) != 0;
    }
    constexpr void Include(E item)
    {
        std::size_t i = Ordinal(item);
        FWords[i / WordBits] |= Word(1) << (i % WordBits);
    }
    constexpr void Exclude(E item)
    {
        std::size_t i = Ordinal(item);
        FWords[i / WordBits] &= ~(Word(1) << (i % WordBits));
    }
    constexpr bool Empty() const
    {
        for (Word w : FWords)
            if (w != 0)
                return false;
        return true;
    }

    friend constexpr SetOf operator+(SetOf a, const SetOf& b)
    {
        for (std::size_t i = 0; i < WordCount; ++i)
            a.FWords[i] |= b.FWords[i];
        return a;
    }
    friend constexpr SetOf operator-(SetOf a, const SetOf& b)
    {
        for (std::size_t i = 0; i < WordCount; ++i)
            a.FWords[i] &= ~b.FWords[i];
        return a;
    }
    friend constexpr SetOf operator*(SetOf a, const SetOf& b)
    {
        for (std::size_t i = 0; i < WordCount; ++i)
            a.FWords[i] &= b.FWords[i];
        return a;
    }
    friend constexpr bool operator==(const SetOf&, const SetOf&) = default;

private:
    using Word = std::uint64_t;
    static constexpr std::size_t WordBits = 64;
    static constexpr std::size_t WordCount = (Size + WordBits - 1) / WordBits;

    static constexpr std::size_t Ordinal(E item)
    {
        using U = std::make_unsigned_t<std::underlying_type_t<E>>;
        // A negative ordinal wraps to a huge one, so one bound check serves.
        auto i = static_cast<std::size_t>(static_cast<U>(item));
        assert(i < Size);
        return i;
    }

    std::array<Word, WordCount> FWords{};
};
