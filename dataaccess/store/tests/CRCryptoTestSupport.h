// Small helpers shared by the cryptography tests.
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/RtlTypes.h"

#include <gtest/gtest.h>

#include <string>

namespace cryptotest {

inline TBytes Hex(const std::string& Text)
{
    TBytes Out;
    std::string Digits;
    for (char C : Text)
        if (C != ' ')
            Digits += C;
    for (std::size_t I = 0; I + 1 < Digits.size(); I += 2)
        Out.push_back(static_cast<Byte>(std::stoi(Digits.substr(I, 2), nullptr, 16)));
    return Out;
}

inline std::string ToHex(const Byte* P, std::size_t N)
{
    static const char Digits[] = "0123456789abcdef";
    std::string S;
    for (std::size_t I = 0; I < N; ++I) {
        S += Digits[P[I] >> 4];
        S += Digits[P[I] & 15];
    }
    return S;
}
inline std::string ToHex(const TBytes& B)
{
    return ToHex(B.data(), B.size());
}

inline TBytes Ascii(const std::string& S)
{
    return TBytes(S.begin(), S.end());
}

// Runs Fn and returns the message of the Exception it raised (empty when
// it raised none).
template <class F>
String MessageOf(F Fn)
{
    try {
        Fn();
    } catch (const Exception& E) {
        return E.GetMessage();
    }
    return u"";
}

} // namespace cryptotest
