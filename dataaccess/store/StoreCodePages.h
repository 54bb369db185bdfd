// Code-page conversions as the encodings and UTF-8 helpers of this library
// use them: failures of an explicit code page surface as EOSError.
#pragma once

#include "rtl/RtlTypes.h"

#include <string_view>

AnsiString StoreStringToAnsi(StringView s);
String StoreAnsiToString(std::string_view a);
Cardinal StoreAnsiCodePage();
// With dst nil / dstLen 0 they return the size needed. A failed conversion
// (unknown code page, destination too small) raises EOSError with the
// system's error code and text.
Integer StoreWideToCodePage(Cardinal codePage, const Char* src, Integer srcLen, char* dst, Integer dstLen);
Integer StoreCodePageToWide(Cardinal codePage, const char* src, Integer srcLen, Char* dst, Integer dstLen);
