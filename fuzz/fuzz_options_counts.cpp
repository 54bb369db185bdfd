// The stored counts of the options (filters in both layouts, list-form
// texts, the HTML layout) over any name=value lines.
//
// A damaged count must not make loading or copying the options run long:
// no list, text or layout read from a store may have more entries than the
// store has lines, both when the lines are assigned and when an options
// object is copied from the loaded one.
#include "pallixlog/EClasses.h"
#include "pallixlog/EClassesProps.h"
#include "pallixlog/EFilters.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/ETexts.h"
#include "rtl/Lists.h"
#include "rtl/Utf.h"

#include "FuzzSupport.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// Every list the options read from a store of `lines` lines stays within it:
// no item is longer than the input, a missing item is at most the default
// text, and there are no more items than lines.
void CheckOptionsCounts(TPallixModuleOptions& options, std::size_t lines, std::size_t inputSize)
{
    const std::size_t items = std::max<std::size_t>(lines, 1);
    TPallixExceptionsFilters* filters = options.GetExceptionsFilters();
    FuzzCheck(static_cast<std::size_t>(filters->GetCount()) <= lines);
    for (Integer i = 0; i < filters->GetCount(); ++i)
        FuzzCheck(filters->GetItem(i).ExceptionMessage.size() <= items * (inputSize + 2));
    for (int i = 0; i < MessageTypeCount; ++i) {
        const std::size_t own = GetDefaultText(static_cast<TMessageType>(i)).size();
        FuzzCheck(options.GetCustomizedTexts(i).size() <= items * (inputSize + own + 2));
    }
    FuzzCheck(options.GetHTMLLayout().size() <= items * (inputSize + 2) + String(PallixHTMLLayout7).size() +
                                                  String(PallixHTMLLayout6).size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (FillDefaultTexts(), true);
    (void)ready;
    // Larger stores only make the list readers slower, not different.
    if (size > 4096) return 0;
    TStringList lines;
    lines.SetText(UTF8ToString(std::string(reinterpret_cast<const char*>(data), size)));
    const Integer count = lines.GetCount();

    TPallixModuleOptions fromLines(u"fuzz.exe");
    fromLines.Assign(&lines);
    CheckOptionsCounts(fromLines, static_cast<std::size_t>(fromLines.GetStorage()->GetCount()), size);
    TPallixModuleOptions copy(u"fuzz.exe");
    copy.Assign(&fromLines);
    CheckOptionsCounts(copy, static_cast<std::size_t>(copy.GetStorage()->GetCount()), size);

    TPallixExceptionsFilters filters;
    filters.Assign(lines);
    FuzzCheck(filters.GetCount() <= std::max(count, 0));
    return 0;
}
