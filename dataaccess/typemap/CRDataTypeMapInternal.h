// Steps the companions of the data-type mapping module share with each
// other but not with their callers.
#pragma once

#include "typemap/CRDataTypeMap.h"

#include "rtl/FormatSettings.h"
#include "rtl/SqlTimeStamp.h"

namespace typemap_detail {

// The whole part of a BCD value is limited so that the raw count of
// ten-thousandths stays a signed 64-bit number.
inline constexpr Int64 MaxBcdWhole = 922337203685477;

// The date-time zero point, 1899-12-30 00:00:00.000, as a time stamp.
inline constexpr TSQLTimeStamp ZeroPointStamp{1899, 12, 30, 0, 0, 0, 0};

// A long double truncated toward zero into the signed / unsigned 64-bit
// range: 0 with csValueOutOfRange outside it (NaN included), else the whole
// part with csFractionTruncated when a fraction was dropped.
TConvertStatus ReduceSigned(long double v, Int64& Value);
TConvertStatus ReduceUnsigned(long double v, UInt64& Value);

} // namespace typemap_detail
