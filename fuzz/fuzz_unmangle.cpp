// Symbol names come from export tables and debug information of any module
// in the process. Whatever the text, unmangling it ends in two texts and a
// result code: never a crash, an exception or an unbounded output.
#include "pallixlog/EUnmangle.h"

#include "FuzzSupport.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 20000)
        return 0;
    // Bytes as Latin-1 characters: every symbol form is ASCII, and the
    // rest still reaches the readers.
    String name(data, data + size);

    String unit, procedure;
    UnmangleName(name, unit, procedure);
    FuzzCheck(unit.size() <= 16384 && procedure.size() <= 16384 + name.size());

    for (bool withArguments : {false, true}) {
        String full, qualifier, proc;
        Cardinal kind = 0;
        Integer code = UnmangleSymbol(name, full, qualifier, withArguments, kind, proc);
        FuzzCheck(code >= 0 && code <= 5);
        FuzzCheck(full.size() <= 8192);
    }
    // A report splits what came out at its top-level segments.
    const String dotted = ReplaceTopLevel(procedure, u"::", u".");
    FuzzCheck(dotted.size() <= procedure.size());
    const std::size_t dot = FindTopLevel(dotted, u".");
    FuzzCheck(dot == String::npos || dotted[dot] == u'.');

    String text;
    (void)DemangleItanium(name, text);
    (void)UnDecorateName(name, text, 0x1000);
    return 0;
}
