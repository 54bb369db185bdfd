// Symbol unmangling: one linker symbol in, the unit-or-class part and the
// procedure part out ("." between segments), for the debug-information
// sources. Four forms are told apart: the language toolchain's own mangled
// names ("@Unit@Class@Method$qqrv"), names decorated in the platform
// vendor's scheme ("?Method@Class@@..."), Itanium ABI names ("_ZN3Foo3barEv")
// and plain names.
#pragma once

#include "rtl/RtlTypes.h"

#include <vector>

// Result codes of UnmangleSymbol.
enum : Integer {
    umDemangled = 0,
    umNotMangled = 1,
    umDecorated = 2,
    umItanium = 3,
    umError = 4,
    umCutShort = 5,
};

// Kinds (low byte) and flags of the toolchain scheme.
enum : Cardinal {
    umkNone = 0, umkFunction = 1, umkConstructor = 2, umkDestructor = 3, umkOperator = 4, umkConversion = 5,
    umkData = 6, umkThunk = 7, umkTypeDescriptor = 8, umkVirtualTable = 9, umkVirtualDataThunk = 10,
    umkDynamicThunk = 11,
    umkKindMask = 0xFF,
    umfQualified = 0x100, umfTemplate = 0x200, umfVirtualDataFlag = 0x400, umfFriendList = 0x800,
    umfCatchHandlers = 0x1000, umfDestructionTable = 0x2000, umfThrowList = 0x4000, umfContextTable = 0x8000,
    umfLinkProc = 0x10000,
    umfBufferExhausted = 0x1000000, umfInputTruncated = 0x2000000,
};

void UnmangleName(const String& name, String& unitOrClass, String& procedure);

// The toolchain-scheme demangler with its classification. fullText is the
// whole demangled text; qualifier and procName are the raw split parts
// ("::" between segments).
Integer UnmangleSymbol(const String& name, String& fullText, String& qualifier, bool withArguments,
                       Cardinal& kindAndFlags, String& procName);

// True when name is an Itanium name the run time's demangler reads; text
// is then its qualified name as the platform's tools print it without
// parameters ("ns::Widget<int>::get", "(anonymous namespace)::f<1>"), a
// special name whole ("non-virtual thunk to D::f()").
bool DemangleItanium(const String& name, String& text);

// The bracket depth ("()", "<>", "[]", "{}") at each position of a
// demangled name; the symbol of an operator's name ("operator<",
// "operator()") is no bracket and reads -1, never the top.
std::vector<Integer> NameNestingLevels(StringView text);

// The first place at or after from where what stands at the top of a
// demangled name (outside every bracket), npos for none.
std::size_t FindTopLevel(StringView text, StringView what, std::size_t from = 0);

// Every what at the top of a demangled name replaced: the "::" of
// "std::vector<std::string>::size" between the name's own segments only.
String ReplaceTopLevel(StringView text, StringView what, StringView with);

// The platform's undecoration into a 512-character buffer.
bool UnDecorateName(const String& name, String& text, Cardinal flags);
