// The lexers over arbitrary text, from a string and from a stream: every
// character either becomes part of a lexem or ends the scan with the
// lexer's own exception, positions only move forward, Back returns to the
// same lexem, and a stream (in any block layout) yields exactly the lexems
// of the same text held in a string.
#include "store/CLRClasses.h"
#include "store/CRParser.h"

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

struct Step {
    Integer Code;
    String Lexem;
    Int64 Curr, Prev, Line;
    bool operator==(const Step& o) const
    {
        return Code == o.Code && Lexem == o.Lexem && Curr == o.Curr && Prev == o.Prev && Line == o.Line;
    }
};

struct Run {
    std::vector<Step> Steps;
    bool Raised = false;
    String Message;
};

void Configure(TParser& P, Byte Flags)
{
    P.SetOmitBlank((Flags & 1) != 0);
    P.SetOmitComment((Flags & 2) != 0);
    P.SetQuotedString((Flags & 4) != 0);
    P.SetOmitInlineComment((Flags & 8) != 0);
    P.SetAdvancedStringParsing(true); // a stream lexer always counts lines in strings
}

Run Scan(TParser& P, Int64 Length, bool TryBack)
{
    Run run;
    String lexem;
    Int64 last = 0;
    try {
        for (int guard = 0;; ++guard) {
            Check(guard <= Length + 2); // every lexem but the end takes a character
            const Integer code = P.GetNext(lexem);
            Check(P.CurrPos() >= last && P.CurrPos() <= Length);
            Check(P.PrevPos() <= P.CurrPos());
            last = P.CurrPos();
            run.Steps.push_back({code, lexem, P.CurrPos(), P.PrevPos(), P.CurrLine()});
            if (code == lcEnd)
                break;
            if (TryBack && guard % 3 == 0) {
                P.Back();
                String again;
                Check(P.GetNext(again) == code && again == lexem && P.CurrPos() == last);
            }
        }
    } catch (const Exception& e) {
        run.Raised = true;
        run.Message = e.GetMessage();
        Check(run.Message.rfind(u"Parser: The unknown symbol '", 0) == 0);
    }
    return run;
}

std::unique_ptr<TParser> Make(bool Sql, const String& Text)
{
    if (Sql)
        return std::make_unique<TSQLParser>(Text);
    return std::make_unique<TParser>(Text);
}

std::unique_ptr<TParser> Make(bool Sql, TStream* Stream, Encoding* E)
{
    if (Sql)
        return std::make_unique<TSQLParser>(Stream, E);
    return std::make_unique<TParser>(Stream, E);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const Byte flags = data[0];
    const bool sql = (flags & 16) != 0;
    // Block-spanning runs are slow; one input in sixteen makes one.
    const bool large = (flags & 32) != 0 && size % 16 == 1;
    Encoding* const encodings[] = {Encoding::UTF8(), Encoding::Unicode(), Encoding::BigEndianUnicode(),
                                   Encoding::UTF8()};
    Encoding* enc = encodings[(flags >> 6) & 3];

    // The text: the rest of the input as UTF-16 code units, so that every
    // character (lone surrogates included) can turn up.
    String text;
    for (std::size_t i = 1; i + 1 < size; i += 2)
        text += static_cast<Char>(data[i] | (data[i + 1] << 8));
    if (large && !text.empty()) {
        // Long enough to span several stream blocks.
        const String piece = text;
        while (text.size() < 70000)
            text += piece;
    }

    auto fromText = Make(sql, text);
    Configure(*fromText, flags);
    const Run expected = Scan(*fromText, static_cast<Int64>(text.size()), true);

    // Through a stream only texts that survive the encoding compare equal.
    const TBytes bytes = enc->GetBytes(text);
    const String decoded = enc->GetString(bytes);
    if (decoded != text)
        return 0;
    TMemoryStream m;
    if (!bytes.empty())
        m.Write(bytes.data(), static_cast<Integer>(bytes.size()));
    m.SetPosition(0);
    auto fromStream = Make(sql, &m, enc);
    Configure(*fromStream, flags);
    const Run got = Scan(*fromStream, static_cast<Int64>(text.size()), !large);
    Check(got.Raised == expected.Raised && got.Message == expected.Message);
    Check(got.Steps.size() == expected.Steps.size());
    for (std::size_t i = 0; i < got.Steps.size(); ++i)
        Check(got.Steps[i] == expected.Steps[i]);
    return 0;
}
