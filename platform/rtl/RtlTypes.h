// Basic value types shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text is counted in UTF-16 code units throughout the system.
using Char = char16_t;
using String = std::u16string;
using StringView = std::u16string_view;
// Bytes in the process's ANSI code page (see CodePages.h).
using AnsiChar = char;
using AnsiString = std::string;
// Raw UTF-8, used only at the operating-system boundary.
using UTF8String = std::string;

using Byte = std::uint8_t;
using ShortInt = std::int8_t;
using SmallInt = std::int16_t;
using Word = std::uint16_t;
using Integer = std::int32_t;
using Cardinal = std::uint32_t;
using LongWord = std::uint32_t;
using Int64 = std::int64_t;
using UInt64 = std::uint64_t;
using NativeInt = std::intptr_t;
using NativeUInt = std::uintptr_t;
using TBytes = std::vector<Byte>;

// Days since 1899-12-30; the fraction is the time of day.
using TDateTime = double;
