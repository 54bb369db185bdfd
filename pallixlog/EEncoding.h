// Text conversions that the logger's report, log-file, mail, web and zip
// code share: Base64 (encoding only), mail-header encoded words, URL
// percent-encoding, decoding bytes whose encoding is declared inside them or
// must be guessed, and text files with their byte-order marks. Code pages
// by name come from our own table of charset names, since the platform has
// no multi-language service.
#pragma once

#include "rtl/RtlTypes.h"
#include "rtl/Streams.h"

#include <optional>
#include <string_view>

class TStrings;

// An encoding or none; none means the ANSI code page unless a byte-order
// mark says otherwise.
using TOptEncoding = std::optional<TTextEncoding>;

String Base64EncodeString(std::string_view bytes);
String Base64EncodeUTF8(StringView text);
std::size_t CalcEncodedSize(std::size_t n);
AnsiString EncodeMIMEHeaderText(StringView text);
String URLEncodeBytes(std::string_view bytes);
String URLEncode(StringView text);

// Kind 1 looks for "CodePage=", kind 2 for "encoding=".
AnsiString FindDeclaredEncoding(int kind, std::string_view bytes);
Cardinal CodePageFromCharsetName(StringView name);
Cardinal CharsetToCodePage(Cardinal charset);
Cardinal CodePageFromLanguageName(StringView name);
String ConvertFromCodePage(std::string_view bytes, Cardinal codePage);
AnsiString ConvertToCodePage(StringView text, Cardinal codePage);
String AnsiTextToUnicode(std::string_view bytes, Cardinal codePage);
String XMLTextToUnicode(std::string_view bytes, Cardinal codePage);
String UTF8BOMOrAnsiToString(std::string_view bytes);
String UTF8OrAnsiToString(std::string_view bytes);
String DecodeLoggerText(std::string_view bytes, TOptEncoding encoding);

// The stand-in for the system's IsTextUnicode: bit 0 when the bytes look
// like UTF-16LE, bit 4 (0x10) when they look like UTF-16BE, 0 otherwise.
// Text is taken as UTF-16 when at least half of its characters have a zero
// high byte on one side and none on the other.
Cardinal IsTextUnicodeHeuristic(std::string_view bytes);

TOptEncoding GetEncodingForKind(int kind);
TTextEncoding DetectFileEncoding(StringView fileName, TOptEncoding def);
String LoadTextFile(StringView fileName, TOptEncoding encoding);
void SaveTextToFile(StringView fileName, StringView text, TOptEncoding encoding, bool append);
void LoadStringListFromFile(TStrings& list, StringView fileName, TOptEncoding encoding);
void SaveStringListToFile(TStrings& list, StringView fileName, TOptEncoding encoding);
