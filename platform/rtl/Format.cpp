#include "rtl/Format.h"

#include "rtl/Currency.h"
#include "rtl/Exceptions.h"
#include "rtl/StrUtils.h"

#include <limits>
#include <optional>

namespace {

// Widths and digit counts beyond this are refused rather than honoured: a
// width taken from data ("%*s") must not make one call allocate gigabytes.
constexpr long kMaxPadding = 1L << 20;

class Formatter {
public:
    Formatter(StringView fmt, TVarRecList args, const TFormatSettings& fs)
        : fmt_(fmt), args_(args.begin()), count_(args.size()), fs_(fs)
    {
    }

    String Run()
    {
        String out;
        out.reserve(fmt_.size() + 16);
        while (pos_ < fmt_.size()) {
            Char c = fmt_[pos_++];
            if (c != u'%') {
                out += c;
                continue;
            }
            if (pos_ < fmt_.size() && fmt_[pos_] == u'%') {
                out += u'%';
                ++pos_;
                continue;
            }
            out += Specifier();
        }
        return out;
    }

private:
    [[noreturn]] void Invalid() const
    {
        throw EConvertError(u"Format '%s' invalid or incompatible with argument", {fmt_});
    }

    const TVarRec& NextArg()
    {
        if (argIndex_ >= count_) throw EConvertError(u"No argument for format '%s'", {fmt_});
        return args_[argIndex_++];
    }

    // Digits or '*'; nothing when neither is present.
    std::optional<long> Number()
    {
        if (pos_ < fmt_.size() && fmt_[pos_] == u'*') {
            ++pos_;
            const TVarRec& a = NextArg();
            if (a.GetKind() != TVarRec::vtInteger && a.GetKind() != TVarRec::vtInt64) Invalid();
            Int64 v = a.AsInt64();
            if (v < std::numeric_limits<Integer>::min() || v > std::numeric_limits<Integer>::max()) Invalid();
            return static_cast<long>(v);
        }
        if (pos_ >= fmt_.size() || fmt_[pos_] < u'0' || fmt_[pos_] > u'9') return std::nullopt;
        long v = 0;
        while (pos_ < fmt_.size() && fmt_[pos_] >= u'0' && fmt_[pos_] <= u'9') {
            v = v * 10 + (fmt_[pos_++] - u'0');
            if (v > std::numeric_limits<Integer>::max()) Invalid();
        }
        return v;
    }

    String Specifier()
    {
        std::optional<long> n = Number();
        if (pos_ < fmt_.size() && fmt_[pos_] == u':') {
            // An explicit index; later specifiers continue after it.
            ++pos_;
            if (!n || *n < 0) Invalid();
            argIndex_ = static_cast<std::size_t>(*n);
            n.reset();
        }
        bool left = false;
        if (!n && pos_ < fmt_.size() && fmt_[pos_] == u'-') {
            left = true;
            ++pos_;
        }
        long width = n ? *n : Number().value_or(0);
        if (width < 0) {
            // A negative width from '*' justifies to the left.
            left = true;
            width = -width;
        }
        long prec = -1; // the type's default
        if (pos_ < fmt_.size() && fmt_[pos_] == u'.') {
            ++pos_;
            prec = Number().value_or(0);
            if (prec < 0) prec = -1;
        }
        if (pos_ >= fmt_.size()) Invalid();
        Char type = fmt_[pos_++];
        if (type >= u'a' && type <= u'z') type = static_cast<Char>(type - 32);
        // Precision pads integers with zeros; for the other types it only
        // limits or is clamped, so any value is harmless there.
        const bool precisionPads = type == u'D' || type == u'U' || type == u'X';
        if (width > kMaxPadding || (precisionPads && prec > kMaxPadding)) Invalid();
        String text = Convert(type, static_cast<int>(prec));
        if (width > 0 && static_cast<std::size_t>(width) > text.size()) {
            String pad(static_cast<std::size_t>(width) - text.size(), u' ');
            text = left ? text + pad : pad + text;
        }
        return text;
    }

    static String MinDigits(String digits, int prec)
    {
        if (prec > 0 && static_cast<std::size_t>(prec) > digits.size())
            digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), u'0');
        return digits;
    }

    String Convert(Char type, int prec)
    {
        if (type != u'D' && type != u'U' && type != u'X' && type != u'E' && type != u'F' && type != u'G' &&
            type != u'N' && type != u'M' && type != u'P' && type != u'S')
            Invalid();
        const TVarRec& a = NextArg();
        const auto kind = a.GetKind();
        const bool isInt = kind == TVarRec::vtInteger || kind == TVarRec::vtInt64 || kind == TVarRec::vtUInt64;
        switch (type) {
        case u'D': {
            if (!isInt) Invalid();
            if (kind == TVarRec::vtUInt64) return MinDigits(UIntToStr(a.AsUInt64()), prec);
            Int64 v = a.AsInt64();
            String digits = MinDigits(UIntToStr(v < 0 ? 0 - static_cast<UInt64>(v) : static_cast<UInt64>(v)), prec);
            return v < 0 ? u"-" + digits : digits;
        }
        case u'U':
        case u'X': {
            if (!isInt) Invalid();
            // Negative 32-bit values show their 32-bit pattern.
            UInt64 v = kind == TVarRec::vtUInt64   ? a.AsUInt64()
                       : kind == TVarRec::vtInteger ? static_cast<UInt64>(static_cast<Cardinal>(a.AsInt64()))
                                                    : static_cast<UInt64>(a.AsInt64());
            return type == u'U' ? MinDigits(UIntToStr(v), prec) : IntToHex(v, prec);
        }
        case u'P':
            if (kind != TVarRec::vtPointer) Invalid();
            return IntToHex(a.AsUInt64(), 16);
        case u'S': {
            if (kind != TVarRec::vtString && kind != TVarRec::vtChar) Invalid();
            const String& s = a.AsString();
            if (prec >= 0 && static_cast<std::size_t>(prec) < s.size()) return s.substr(0, static_cast<std::size_t>(prec));
            return s;
        }
        default: break;
        }
        // Currency keeps all its 19 digits in the fixed forms; a double
        // would lose the last ones of large amounts.
        if (kind == TVarRec::vtCurrency && (type == u'F' || type == u'N' || type == u'M')) {
            const Currency c = Currency::FromScaled(a.AsInt64());
            if (type == u'F') return CurrToStrF(c, ffFixed, prec < 0 ? 2 : prec, fs_);
            if (type == u'N') return CurrToStrF(c, ffNumber, prec < 0 ? 2 : prec, fs_);
            return CurrToStrF(c, ffCurrency, prec < 0 ? fs_.CurrencyDecimals : prec, fs_);
        }
        double v;
        if (kind == TVarRec::vtExtended) v = a.AsDouble();
        else if (kind == TVarRec::vtCurrency) v = static_cast<double>(a.AsInt64()) / 10000.0;
        else Invalid();
        // A precision of 18 is more than a double holds, so the fixed forms
        // show its exact value rounded once to the decimals.
        switch (type) {
        case u'E': return FloatToStrF(v, ffExponent, prec < 0 ? 15 : prec, 3, fs_);
        case u'F': return FloatToStrF(v, ffFixed, 18, prec < 0 ? 2 : prec, fs_);
        case u'G': return FloatToStrF(v, ffGeneral, prec < 0 ? 15 : prec, 3, fs_);
        case u'N': return FloatToStrF(v, ffNumber, 18, prec < 0 ? 2 : prec, fs_);
        default: return FloatToStrF(v, ffCurrency, 18, prec < 0 ? fs_.CurrencyDecimals : prec, fs_);
        }
    }

    StringView fmt_;
    const TVarRec* args_;
    std::size_t count_;
    const TFormatSettings& fs_;
    std::size_t pos_ = 0;
    std::size_t argIndex_ = 0;
};

} // namespace

String Format(StringView fmt, TVarRecList args, const TFormatSettings& fs)
{
    return Formatter(fmt, args, fs).Run();
}

String Format(StringView fmt, TVarRecList args) { return Format(fmt, args, FormatSettings()); }
