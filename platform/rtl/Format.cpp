#include "rtl/Format.h"

// Placeholder until the full formatter lands: substitutes %s and %d in order.
String Format(StringView fmt, TVarRecList args, const TFormatSettings&)
{
    String out;
    auto it = args.begin();
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] == u'%' && i + 1 < fmt.size()) {
            Char t = fmt[++i];
            if (t == u'%') { out += u'%'; continue; }
            if (it == args.end()) break;
            if (it->GetKind() == TVarRec::vtString || it->GetKind() == TVarRec::vtChar) out += it->AsString();
            else {
                std::string n = std::to_string(it->AsInt64());
                out.append(n.begin(), n.end());
            }
            ++it;
        } else {
            out += fmt[i];
        }
    }
    return out;
}

String Format(StringView fmt, TVarRecList args) { return Format(fmt, args, FormatSettings()); }
