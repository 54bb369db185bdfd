// The thread-details export reads a text that another process placed in
// this one: a file name, a line break, a thread id. Whatever the text, the
// parser reads at most its bounded prefix, never writes to it, and either
// refuses it or answers a name without line breaks and a decimal id.
#include "pallixlog/EThreadsManager.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Pairs of bytes as UTF-16 units; the export's text ends at a 0, which
    // a fuzzer's input need not hold, so one is put after it (and may come
    // earlier, inside the input).
    std::vector<Char> text(size / 2 + 1, 0);
    if (size >= 2) std::memcpy(text.data(), data, (size / 2) * sizeof(Char));
    const std::vector<Char> before = text;

    String fileName;
    Cardinal threadId = 0;
    bool ok = ParseThreadDetailsArgument(text.data(), fileName, threadId);
    FuzzCheck(text == before);
    if (ok) {
        FuzzCheck(fileName.find_first_of(u"\r\n") == String::npos);
        FuzzCheck(fileName.size() < ThreadDetailsMaxChars);
    } else {
        FuzzCheck(fileName.empty() && threadId == 0);
    }
    return 0;
}
