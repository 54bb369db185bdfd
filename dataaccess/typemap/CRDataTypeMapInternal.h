// Steps the companions of the data-type mapping module share with each
// other but not with their callers.
#pragma once

#include "typemap/CRDataTypeMap.h"

#include "rtl/FormatSettings.h"

namespace typemap_detail {

// A long double truncated toward zero into the signed / unsigned 64-bit
// range: 0 with csValueOutOfRange outside it (NaN included), else the whole
// part with csFractionTruncated when a fraction was dropped.
TConvertStatus ReduceSigned(long double v, Int64& Value);
TConvertStatus ReduceUnsigned(long double v, UInt64& Value);

} // namespace typemap_detail
