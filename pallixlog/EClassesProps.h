// The options object's published properties as a table: name, stored key,
// type, default (in the stored text form) and the rule the accessor
// follows. The table and the accessors are made from the same generated
// list (EClassesProps.tsv), so whatever iterates the properties (option
// files, the site policy) sees exactly what the accessors read and write.
#pragma once

#include "rtl/RtlTypes.h"

#include <cstddef>

enum TOptionPropertyRule : int {
    oprPlain,  // one key, read with its default and written as given
    oprCompat, // reads the general option instead in compatibility mode
    oprRule,   // the accessor does more than read one key
    oprState,  // state of the object itself, no key
};

struct TPallixOptionProperty {
    const Char* Name;
    const Char* Key;      // empty when the property has no key of its own
    const Char* TypeName; // "bool", "int", "card", "word", "str" or an enumeration's name
    const Char* Default;  // stored text form ("1"/"0" for Booleans); rules compute theirs
    TOptionPropertyRule Rule;
    const Char* General;  // the general option of a compatibility fallback, else empty
};

const TPallixOptionProperty* GetOptionProperties(std::size_t& count);
// Exact name; nullptr when there is no such property.
const TPallixOptionProperty* FindOptionProperty(StringView name);

// The two layouts of the HTML error page: the older one (HTML6) and the
// current one (HTML7).
extern const Char* const PallixHTMLLayout6;
extern const Char* const PallixHTMLLayout7;
