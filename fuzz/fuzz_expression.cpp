// Tokenizes, builds and evaluates arbitrary expression text under a fixed
// clock. Bytes below 0x80 stand for the character of the same code; bytes
// from 0x80 stand for a few characters beyond ASCII (a letter, a digit of
// another script, a lone surrogate, the replacement character). Two user
// functions are registered, one of them recursive, so that calls of
// registered functions are reached too; every even-length input also has a
// handler that resolves the names "a" and "b".
//
// Every failure must be the engine's ESMIParseException or one of the
// runtime's conversion, arithmetic or date errors; anything else aborts.
#include "engines/SMIPars.h"
#include "rtl/DateUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const Char kSpecial[4] = {0x00E9, 0x0663, 0xD800, 0xFFFD};

bool Setup()
{
    SetSMIParserClock([] { return EncodeDateTime(2026, 3, 15, 10, 20, 30, 0); });
    SMIParserFunctions().AddFunction(u"AREA(w,h)=w*h");
    SMIParserFunctions().AddFunction(u"FACT(n)=IIF(n<=1,1,n*FACT(n-1))");
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    (void)ready;
    String text;
    text.reserve(size);
    for (size_t i = 0; i < size; ++i) text.push_back(data[i] < 0x80 ? Char(data[i]) : kSpecial[data[i] & 3]);

    try {
        TExpParser parser;
        parser.SetExpression(text);
        for (TExpToken* t = parser.ReadFirstToken(); t != nullptr; t = parser.ReadNextToken()) {
        }
        TExpNode root(nullptr, parser.GetTokenList(), nullptr);
        if (size % 2 == 0)
            root.SetOnEvaluate([](TObject*, const String& name, const std::vector<Variant>& args, Integer, bool,
                                  Variant& value, bool& done) {
                if (name == u"a") value = Variant(3);
                else if (name == u"b") value = args.empty() ? Variant(u"text") : args[0];
                else return;
                done = true;
            });
        root.Build();
        Variant result;
        root.Calculate(result);
        (void)VarToStr(result);
    } catch (const ESMIParseException&) {
    } catch (const EConvertError&) {
    } catch (const EVariantError&) {
    } catch (const EIntError&) {
    } catch (const EMathError&) {
    } catch (...) {
        std::abort();
    }
    return 0;
}
