// Message texts of the dataset framework. They are part of the system's
// observable behaviour (callers and logs compare them), so keep them verbatim.
#pragma once

#include "rtl/RtlTypes.h"

namespace dbconsts {
inline constexpr const Char* SFieldNotFound = u"Field '%s' not found";
inline constexpr const Char* SParameterNotFound = u"Parameter '%s' not found";
inline constexpr const Char* SNotEditing = u"Dataset not in edit or insert mode";
inline constexpr const Char* SDataSetClosed = u"Cannot perform this operation on a closed dataset";
inline constexpr const Char* SDataSetOpen = u"Cannot perform this operation on an open dataset";
inline constexpr const Char* SFieldReadOnly = u"Field '%s' cannot be modified";
inline constexpr const Char* SFieldRequired = u"Field '%s' must have a value";
inline constexpr const Char* SDataSetReadOnly = u"Cannot modify a read-only dataset";
inline constexpr const Char* SDataSetEmpty = u"Cannot perform this operation on an empty dataset";
inline constexpr const Char* SNotBrowsing = u"Dataset not in browse mode";
inline constexpr const Char* SInvalidIntegerValue = u"'%s' is not a valid integer value";
inline constexpr const Char* SInvalidFloatValue = u"'%s' is not a valid floating point value";
inline constexpr const Char* SInvalidBoolValue = u"'%s' is not a valid boolean value";
inline constexpr const Char* SInvalidDateTimeValue = u"'%s' is not a valid date and time";
inline constexpr const Char* SInvalidBcdValue = u"'%s' is not a valid BCD value";
inline constexpr const Char* SFieldRangeError = u"%s is not a valid value for field '%s'. The allowed range is %s to %s";
inline constexpr const Char* SFieldTypeMismatch = u"Type mismatch for field '%s', expecting: %s actual: %s";
inline constexpr const Char* SFieldSizeMismatch = u"Size mismatch for field '%s', expecting: %d actual: %d";
inline constexpr const Char* SFieldAccessError = u"Cannot access field '%s' as type %s";
inline constexpr const Char* SFieldValueError = u"Invalid value for field '%s'";
inline constexpr const Char* SFieldTypeNotSupported = u"Field '%s' is of an unsupported type";
inline constexpr const Char* SDuplicateFieldName = u"Duplicate field name '%s'";
inline constexpr const Char* SFieldNameMissing = u"Field name missing";
inline constexpr const Char* SFieldIndexError = u"Field index out of range";
inline constexpr const Char* SNoFieldIndexes = u"No index currently active";
inline constexpr const Char* SCircularDataLink = u"Circular datalinks are not allowed";
inline constexpr const Char* SLookupInfoError = u"Lookup information for field '%s' is incomplete";
inline constexpr const Char* SDataSourceChange = u"DataSource cannot be changed";
inline constexpr const Char* SFieldDefNotFound = u"Field definition '%s' not found";
inline constexpr const Char* SDuplicateIndexName = u"Duplicate index name '%s'";
inline constexpr const Char* SIndexNotFound = u"Index '%s' not found";
inline constexpr const Char* SNoDataSet = u"Missing DataSet property";
inline constexpr const Char* SInvalidCalcType = u"Field '%s' cannot be a calculated or lookup field";
inline constexpr const Char* SFieldReadOnlyBlob = u"Cannot modify a read-only blob field";
inline constexpr const Char* SBookmarkNotFound = u"Record not found";
inline constexpr const Char* SInvalidFieldKind = u"Invalid FieldKind";
inline constexpr const Char* SNotSupported = u"Operation not supported";
inline constexpr const Char* SDataTypeNotSupported = u"Data type is not supported";
inline constexpr const Char* SCannotAssignValue = u"Cannot assign a %s to a %s";
inline constexpr const Char* SInvalidVarByteArray = u"Invalid variant type or size for field '%s'";
}  // namespace dbconsts
