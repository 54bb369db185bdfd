// Values between the backend's forms and the consumer's buffers: the
// OLE DB type, size and flags that describe a backend column, and the
// conversions that GetData (backend value into a bound buffer) and
// parameter binding (bound buffer into a backend value) perform.
#pragma once

#include "oledb/Backend.h"
#include "oledb/OleDbTypes.h"

// The OLE DB description of a backend column.
DBTYPE DbTypeOf(const TBackendColumn& c);
DBLENGTH ColumnSizeOf(const TBackendColumn& c);
DBCOLUMNFLAGS ColumnFlagsOf(const TBackendColumn& c);
// The backend kind a bound type asks for.
TBackendType BackendTypeOf(DBTYPE type);
// The OLE DB type of an ODBC SQL type code (catalog rows carry those).
DBTYPE DbTypeOfSqlType(Integer sqlType);
// The server type name of a parameter type ("int", "nvarchar", ...).
String TypeNameOf(DBTYPE type);

// Decimal text ("-12.50") and the 19-byte DB_NUMERIC. Precision 0 means
// "as many digits as the text has"; false when the value does not fit.
bool DecimalTextToNumeric(StringView text, BYTE precision, BYTE scale, DB_NUMERIC& out);
String NumericToDecimalText(const DB_NUMERIC& n);

// One value into a bound buffer of type wType (DBTYPE_BYREF allowed for
// STR, WSTR and BYTES: the buffer then holds a task-memory pointer the
// consumer frees). DBTYPE_IUNKNOWN gives an ISequentialStream over the
// value's bytes. Returns the value's status; length is the value's full
// byte length (before any truncation).
DBSTATUS WriteBoundValue(const TBackendValue& v, const TBackendColumn& column, DBTYPE wType, void* dst,
                         DBLENGTH cbMaxLen, DBLENGTH& length);

// A bound input value (status, length, value area) as a backend value of
// the given kind. Returns DBSTATUS_S_OK, or the status that refuses it.
DBSTATUS ReadBoundValue(DBTYPE wType, const void* src, DBLENGTH length, DBSTATUS status, TBackendType kind,
                        TBackendValue& out);
