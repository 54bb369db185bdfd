// Printf-like formatting with the runtime's specifiers:
//   %[index:][-][width][.precision]type, type in d u e f g n m p s x;
//   '*' takes width or precision from the argument list; %% is a percent sign.
// f, n and m show a double's exact binary value rounded to the decimals
// (ties away from zero), a Currency all its digits.
// A mismatched or missing argument raises EConvertError
// "Format '%s' invalid or incompatible with argument".
#pragma once

#include "rtl/FormatSettings.h"
#include "rtl/RtlTypes.h"

#include <initializer_list>

// One argument of Format: a tagged value.
class TVarRec {
public:
    enum Kind { vtInteger, vtInt64, vtUInt64, vtExtended, vtCurrency, vtString, vtChar, vtBoolean, vtPointer };

    TVarRec(int v) : kind_(vtInteger), i_(v) {}
    TVarRec(long v) : kind_(vtInt64), i_(v) {}
    TVarRec(long long v) : kind_(vtInt64), i_(v) {}
    TVarRec(unsigned v) : kind_(vtInt64), i_(v) {}
    TVarRec(unsigned long v) : kind_(vtUInt64), u_(v) {}
    TVarRec(unsigned long long v) : kind_(vtUInt64), u_(v) {}
    TVarRec(short v) : kind_(vtInteger), i_(v) {}
    TVarRec(unsigned short v) : kind_(vtInteger), i_(v) {}
    TVarRec(signed char v) : kind_(vtInteger), i_(v) {}
    TVarRec(unsigned char v) : kind_(vtInteger), i_(v) {}
    TVarRec(double v) : kind_(vtExtended), d_(v) {}
    TVarRec(float v) : kind_(vtExtended), d_(v) {}
    TVarRec(long double v) : kind_(vtExtended), d_(static_cast<double>(v)) {}
    TVarRec(bool v) : kind_(vtBoolean), i_(v) {}
    TVarRec(Char v) : kind_(vtChar), s_(1, v) {}
    TVarRec(const String& v) : kind_(vtString), s_(v) {}
    TVarRec(StringView v) : kind_(vtString), s_(v) {}
    TVarRec(const Char* v) : kind_(vtString), s_(v ? v : u"") {}
    TVarRec(const void* v) : kind_(vtPointer), u_(reinterpret_cast<std::uintptr_t>(v)) {}
    // Narrow text has no code page here: "abc" would become a pointer and
    // 'A' the integer 65. Callers pass u"abc" and u'A' instead.
    TVarRec(char) = delete;
    TVarRec(const char*) = delete;
    TVarRec(char8_t) = delete;
    TVarRec(const char8_t*) = delete;
    TVarRec(wchar_t) = delete;
    TVarRec(const wchar_t*) = delete;
    // A Currency value: the integer holds the amount times 10,000.
    static TVarRec FromCurrency(Int64 scaled)
    {
        TVarRec r(0);
        r.kind_ = vtCurrency;
        r.i_ = scaled;
        return r;
    }

    Kind GetKind() const { return kind_; }
    Int64 AsInt64() const { return i_; }
    UInt64 AsUInt64() const { return u_; }
    double AsDouble() const { return d_; }
    const String& AsString() const { return s_; }

private:
    Kind kind_;
    Int64 i_ = 0;
    UInt64 u_ = 0;
    double d_ = 0;
    String s_;
};

using TVarRecList = std::initializer_list<TVarRec>;

String Format(StringView fmt, TVarRecList args);
String Format(StringView fmt, TVarRecList args, const TFormatSettings& fs);
