// Street addresses arrive from import files in one field, while the site's
// stored procedures take the house number, the compass direction and the
// street name apart. This module takes them apart.
#pragma once

#include "rtl/RtlTypes.h"

// Takes a leading house number (digits followed by one whitespace
// character) and then a leading compass direction (NE, NW, SE, SW, N, S, E
// or W followed by whitespace) off address; what is left is the street.
// houseNumber and direction are written only when found, so callers pass
// them empty; street is always written.
void SplitStreetAddress(const String& address, String& houseNumber, String& direction, String& street);
