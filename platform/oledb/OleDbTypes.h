// Value types, codes and records of the provider interfaces: the type codes
// of bound values, the status codes of values and rows, the result codes of
// the database calls, the property ids and option flags, and the records a
// caller fills (property sets, bindings, parameter descriptions) or gets back
// (column and parameter information).
//
// Numbers are the published ones, since the database layer passes them
// through unchanged. Records holding pointers or handles use the natural
// 64-bit layout (pointer-sized fields); value records that describe bytes in
// a row or parameter buffer (DB_NUMERIC, DBTIMESTAMP and the other date and
// time records) keep their exact packed sizes.
#pragma once

#include "oledb/Com.h"

// ---------------------------------------------------------------------------
// Scalar aliases.
using DBTYPE = WORD;
using DBKIND = DWORD;
using DBPROPID = DWORD;
using DBPROPOPTIONS = DWORD;
using DBPROPSTATUS = DWORD;
using DBPROPFLAGS = DWORD;
using DBSTATUS = DWORD;
using DBROWSTATUS = DWORD;
using DBPART = DWORD;
using DBMEMOWNER = DWORD;
using DBPARAMIO = DWORD;
using DBPARAMFLAGS = DWORD;
using DBCOLUMNFLAGS = DWORD;
using DBACCESSORFLAGS = DWORD;
using DBBINDSTATUS = DWORD;
using DBROWOPTIONS = DWORD;
using DBPENDINGSTATUS = DWORD;
using DBREFCOUNT = ULONG;
using DBRESULTFLAG = LONG_PTR;
using DBASYNCHOP = DWORD;
using DBASYNCHPHASE = DWORD;
using DBCOMPARE = DWORD;
using ISOLEVEL = LONG;
using DBLENGTH = ULONG_PTR;
using DBORDINAL = ULONG_PTR;
using DBCOUNTITEM = ULONG_PTR;
using DBBYTEOFFSET = ULONG_PTR;
using DBROWCOUNT = LONG_PTR;
using DBROWOFFSET = LONG_PTR;
using DBBKMARK = ULONG_PTR;
using DBHASHVALUE = ULONG_PTR;
using DB_UPARAMS = ULONG_PTR;
using DB_LPARAMS = LONG_PTR;
using HACCESSOR = ULONG_PTR;
using HROW = ULONG_PTR;
using HCHAPTER = ULONG_PTR;
using HWATCHREGION = ULONG_PTR;

inline constexpr HCHAPTER DB_NULL_HCHAPTER = 0;
inline constexpr HACCESSOR DB_NULL_HACCESSOR = 0;
inline constexpr HROW DB_NULL_HROW = 0;

// ---------------------------------------------------------------------------
// Result codes of the database calls.
inline constexpr HRESULT DB_S_ROWLIMITEXCEEDED = 0x40EC0;
inline constexpr HRESULT DB_S_COLUMNTYPEMISMATCH = 0x40EC1;
inline constexpr HRESULT DB_S_TYPEINFOOVERRIDDEN = 0x40EC2;
inline constexpr HRESULT DB_S_BOOKMARKSKIPPED = 0x40EC3;
inline constexpr HRESULT DB_S_NONEXTROWSET = 0x40EC5;
inline constexpr HRESULT DB_S_ENDOFROWSET = 0x40EC6;
inline constexpr HRESULT DB_S_COMMANDREEXECUTED = 0x40EC7;
inline constexpr HRESULT DB_S_BUFFERFULL = 0x40EC8;
inline constexpr HRESULT DB_S_NORESULT = 0x40EC9;
inline constexpr HRESULT DB_S_CANTRELEASE = 0x40ECA;
inline constexpr HRESULT DB_S_DIALECTIGNORED = 0x40ECD;
inline constexpr HRESULT DB_S_ASYNCHRONOUS = 0x40ED0;
inline constexpr HRESULT DB_S_COLUMNSCHANGED = 0x40ED1;
inline constexpr HRESULT DB_S_ERRORSRETURNED = 0x40ED2;
inline constexpr HRESULT DB_S_BADROWHANDLE = 0x40ED3;
inline constexpr HRESULT DB_S_DELETEDROW = 0x40ED4;
inline constexpr HRESULT DB_S_STOPLIMITREACHED = 0x40ED6;
inline constexpr HRESULT DB_S_LOCKUPGRADED = 0x40ED8;
inline constexpr HRESULT DB_S_PROPERTIESCHANGED = 0x40ED9;
inline constexpr HRESULT DB_S_ERRORSOCCURRED = 0x40EDA;
inline constexpr HRESULT DB_S_PARAMUNAVAILABLE = 0x40EDB;
inline constexpr HRESULT DB_S_MULTIPLECHANGES = 0x40EDC;

inline constexpr HRESULT DB_E_BADACCESSORHANDLE = MakeHResult(0x80040E00);
inline constexpr HRESULT DB_E_ROWLIMITEXCEEDED = MakeHResult(0x80040E01);
inline constexpr HRESULT DB_E_READONLYACCESSOR = MakeHResult(0x80040E02);
inline constexpr HRESULT DB_E_SCHEMAVIOLATION = MakeHResult(0x80040E03);
inline constexpr HRESULT DB_E_BADROWHANDLE = MakeHResult(0x80040E04);
inline constexpr HRESULT DB_E_OBJECTOPEN = MakeHResult(0x80040E05);
inline constexpr HRESULT DB_E_BADCHAPTER = MakeHResult(0x80040E06);
inline constexpr HRESULT DB_E_CANTCONVERTVALUE = MakeHResult(0x80040E07);
inline constexpr HRESULT DB_E_BADBINDINFO = MakeHResult(0x80040E08);
inline constexpr HRESULT DB_SEC_E_PERMISSIONDENIED = MakeHResult(0x80040E09);
inline constexpr HRESULT DB_E_NOCOMMAND = MakeHResult(0x80040E0C);
inline constexpr HRESULT DB_E_BADBOOKMARK = MakeHResult(0x80040E0E);
inline constexpr HRESULT DB_E_PARAMNOTOPTIONAL = MakeHResult(0x80040E10);
inline constexpr HRESULT DB_E_BADCOLUMNID = MakeHResult(0x80040E11);
inline constexpr HRESULT DB_E_NOTAREFERENCECOLUMN = MakeHResult(0x80040E0A);
inline constexpr HRESULT DB_E_ERRORSINCOMMAND = MakeHResult(0x80040E14);
inline constexpr HRESULT DB_E_CANTCANCEL = MakeHResult(0x80040E15);
inline constexpr HRESULT DB_E_DIALECTNOTSUPPORTED = MakeHResult(0x80040E16);
inline constexpr HRESULT DB_E_CANNOTRESTART = MakeHResult(0x80040E18);
inline constexpr HRESULT DB_E_NOTFOUND = MakeHResult(0x80040E19);
inline constexpr HRESULT DB_E_UNSUPPORTEDCONVERSION = MakeHResult(0x80040E1D);
inline constexpr HRESULT DB_E_BADSTARTPOSITION = MakeHResult(0x80040E1E);
inline constexpr HRESULT DB_E_NOTREENTRANT = MakeHResult(0x80040E20);
inline constexpr HRESULT DB_E_ERRORSOCCURRED = MakeHResult(0x80040E21);
inline constexpr HRESULT DB_E_NOAGGREGATION = MakeHResult(0x80040E22);
inline constexpr HRESULT DB_E_DELETEDROW = MakeHResult(0x80040E23);
inline constexpr HRESULT DB_E_CANTFETCHBACKWARDS = MakeHResult(0x80040E24);
inline constexpr HRESULT DB_E_ROWSNOTRELEASED = MakeHResult(0x80040E25);
inline constexpr HRESULT DB_E_BADSTATUSVALUE = MakeHResult(0x80040E28);
inline constexpr HRESULT DB_E_CANTSCROLLBACKWARDS = MakeHResult(0x80040E29);
inline constexpr HRESULT DB_E_MULTIPLESTATEMENTS = MakeHResult(0x80040E2E);
inline constexpr HRESULT DB_E_INTEGRITYVIOLATION = MakeHResult(0x80040E2F);
inline constexpr HRESULT DB_E_BADTYPENAME = MakeHResult(0x80040E30);
// A statement time-out: the provider gave up waiting for the server.
inline constexpr HRESULT DB_E_ABORTLIMITREACHED = MakeHResult(0x80040E31);
inline constexpr HRESULT DB_E_NOTABLE = MakeHResult(0x80040E37);
inline constexpr HRESULT DB_E_CONCURRENCYVIOLATION = MakeHResult(0x80040E38);
inline constexpr HRESULT DB_E_BADTYPE = MakeHResult(0x80040E3D);
inline constexpr HRESULT DB_E_BADRECORDNUM = MakeHResult(0x80040E42);
inline constexpr HRESULT DB_E_BADACCESSORFLAGS = MakeHResult(0x80040E46);
inline constexpr HRESULT DB_E_BYREFACCESSORNOTSUPPORTED = MakeHResult(0x80040E48);
inline constexpr HRESULT DB_E_NOTPREPARED = MakeHResult(0x80040E4A);
inline constexpr HRESULT DB_E_BADACCESSORTYPE = MakeHResult(0x80040E4B);
inline constexpr HRESULT DB_SEC_E_AUTH_FAILED = MakeHResult(0x80040E4D);
inline constexpr HRESULT DB_E_CANCELED = MakeHResult(0x80040E4E);
inline constexpr HRESULT DB_E_PARAMUNAVAILABLE = MakeHResult(0x80040E51);
inline constexpr HRESULT DB_E_ALREADYINITIALIZED = MakeHResult(0x80040E52);
inline constexpr HRESULT DB_E_NOTSUPPORTED = MakeHResult(0x80040E53);
inline constexpr HRESULT DB_E_BADORDINAL = MakeHResult(0x80040E55);
inline constexpr HRESULT DB_E_PENDINGCHANGES = MakeHResult(0x80040E56);
inline constexpr HRESULT DB_E_DATAOVERFLOW = MakeHResult(0x80040E57);
inline constexpr HRESULT DB_E_BADPARAMETERNAME = MakeHResult(0x80040E5D);
inline constexpr HRESULT XACT_E_COMMITFAILED = MakeHResult(0x8004D001);
inline constexpr HRESULT XACT_E_NOTRANSACTION = MakeHResult(0x8004D00E);
inline constexpr HRESULT XACT_E_XTIONEXISTS = MakeHResult(0x8004D013);
inline constexpr HRESULT XACT_E_ABORTED = MakeHResult(0x8004D019);

// ---------------------------------------------------------------------------
// Type codes of bound values.
enum : DBTYPE {
    DBTYPE_EMPTY = 0,
    DBTYPE_NULL = 1,
    DBTYPE_I2 = 2,
    DBTYPE_I4 = 3,
    DBTYPE_R4 = 4,
    DBTYPE_R8 = 5,
    DBTYPE_CY = 6,
    DBTYPE_DATE = 7,
    DBTYPE_BSTR = 8,
    DBTYPE_IDISPATCH = 9,
    DBTYPE_ERROR = 10,
    DBTYPE_BOOL = 11,
    DBTYPE_VARIANT = 12,
    DBTYPE_IUNKNOWN = 13,
    DBTYPE_DECIMAL = 14,
    DBTYPE_I1 = 16,
    DBTYPE_UI1 = 17,
    DBTYPE_UI2 = 18,
    DBTYPE_UI4 = 19,
    DBTYPE_I8 = 20,
    DBTYPE_UI8 = 21,
    DBTYPE_FILETIME = 64,
    DBTYPE_GUID = 72,
    DBTYPE_BYTES = 128,
    DBTYPE_STR = 129,
    DBTYPE_WSTR = 130,
    DBTYPE_NUMERIC = 131,
    DBTYPE_UDT = 132,
    DBTYPE_DBDATE = 133,
    DBTYPE_DBTIME = 134,
    DBTYPE_DBTIMESTAMP = 135,
    DBTYPE_HCHAPTER = 136,
    DBTYPE_PROPVARIANT = 138,
    DBTYPE_VARNUMERIC = 139,
    DBTYPE_XML = 141,
    DBTYPE_TABLE = 143,
    DBTYPE_DBTIME2 = 145,
    DBTYPE_DBTIMESTAMPOFFSET = 146,
    DBTYPE_VECTOR = 0x1000,
    DBTYPE_ARRAY = 0x2000,
    DBTYPE_BYREF = 0x4000,
    DBTYPE_RESERVED = 0x8000,
};

// Status of one value in a row or parameter buffer.
enum : DBSTATUS {
    DBSTATUS_S_OK = 0,
    DBSTATUS_E_BADACCESSOR = 1,
    DBSTATUS_E_CANTCONVERTVALUE = 2,
    DBSTATUS_S_ISNULL = 3,
    DBSTATUS_S_TRUNCATED = 4,
    DBSTATUS_E_SIGNMISMATCH = 5,
    DBSTATUS_E_DATAOVERFLOW = 6,
    DBSTATUS_E_CANTCREATE = 7,
    DBSTATUS_E_UNAVAILABLE = 8,
    DBSTATUS_E_PERMISSIONDENIED = 9,
    DBSTATUS_E_INTEGRITYVIOLATION = 10,
    DBSTATUS_E_SCHEMAVIOLATION = 11,
    DBSTATUS_E_BADSTATUS = 12,
    DBSTATUS_S_DEFAULT = 13,
    DBSTATUS_S_IGNORE = 15,
};

// Status of one row of a row operation.
enum : DBROWSTATUS {
    DBROWSTATUS_S_OK = 0,
    DBROWSTATUS_S_MULTIPLECHANGES = 2,
    DBROWSTATUS_S_PENDINGCHANGES = 3,
    DBROWSTATUS_E_CANCELED = 4,
    DBROWSTATUS_E_CANTRELEASE = 6,
    DBROWSTATUS_E_CONCURRENCYVIOLATION = 7,
    DBROWSTATUS_E_DELETED = 8,
    DBROWSTATUS_E_PENDINGINSERT = 9,
    DBROWSTATUS_E_NEWLYINSERTED = 10,
    DBROWSTATUS_E_INTEGRITYVIOLATION = 11,
    DBROWSTATUS_E_INVALID = 12,
    DBROWSTATUS_E_MAXPENDCHANGESEXCEEDED = 13,
    DBROWSTATUS_E_OBJECTOPEN = 14,
    DBROWSTATUS_E_OUTOFMEMORY = 15,
    DBROWSTATUS_E_PERMISSIONDENIED = 16,
    DBROWSTATUS_E_LIMITREACHED = 17,
    DBROWSTATUS_E_SCHEMAVIOLATION = 18,
    DBROWSTATUS_E_FAIL = 19,
    DBROWSTATUS_S_NOCHANGE = 20,
};

enum : DBPENDINGSTATUS {
    DBPENDINGSTATUS_NEW = 0x1,
    DBPENDINGSTATUS_CHANGED = 0x2,
    DBPENDINGSTATUS_DELETED = 0x4,
    DBPENDINGSTATUS_UNCHANGED = 0x8,
    DBPENDINGSTATUS_INVALIDROW = 0x10,
};

// Which parts of a binding are present.
enum : DBPART { DBPART_INVALID = 0, DBPART_VALUE = 0x1, DBPART_LENGTH = 0x2, DBPART_STATUS = 0x4 };
enum : DBMEMOWNER { DBMEMOWNER_CLIENTOWNED = 0, DBMEMOWNER_PROVIDEROWNED = 1 };
enum : DBPARAMIO { DBPARAMIO_NOTPARAM = 0, DBPARAMIO_INPUT = 0x1, DBPARAMIO_OUTPUT = 0x2 };
enum : DBACCESSORFLAGS {
    DBACCESSOR_INVALID = 0,
    DBACCESSOR_PASSBYREF = 0x1,
    DBACCESSOR_ROWDATA = 0x2,
    DBACCESSOR_PARAMETERDATA = 0x4,
    DBACCESSOR_OPTIMIZED = 0x8,
};
enum : DBBINDSTATUS {
    DBBINDSTATUS_OK = 0,
    DBBINDSTATUS_BADORDINAL = 1,
    DBBINDSTATUS_UNSUPPORTEDCONVERSION = 2,
    DBBINDSTATUS_BADBINDINFO = 3,
    DBBINDSTATUS_BADSTORAGEFLAGS = 4,
    DBBINDSTATUS_NOINTERFACE = 5,
};
enum : DBPARAMFLAGS {
    DBPARAMFLAGS_ISINPUT = 0x1,
    DBPARAMFLAGS_ISOUTPUT = 0x2,
    DBPARAMFLAGS_ISSIGNED = 0x10,
    DBPARAMFLAGS_ISNULLABLE = 0x40,
    DBPARAMFLAGS_ISLONG = 0x80,
};
// The kind of a procedure parameter in the parameter schema row set.
enum : WORD {
    DBPARAMTYPE_INPUT = 1,
    DBPARAMTYPE_INPUTOUTPUT = 2,
    DBPARAMTYPE_OUTPUT = 3,
    DBPARAMTYPE_RETURNVALUE = 4,
};
enum : DBCOLUMNFLAGS {
    DBCOLUMNFLAGS_ISBOOKMARK = 0x1,
    DBCOLUMNFLAGS_MAYDEFER = 0x2,
    DBCOLUMNFLAGS_WRITE = 0x4,
    DBCOLUMNFLAGS_WRITEUNKNOWN = 0x8,
    DBCOLUMNFLAGS_ISFIXEDLENGTH = 0x10,
    DBCOLUMNFLAGS_ISNULLABLE = 0x20,
    DBCOLUMNFLAGS_MAYBENULL = 0x40,
    DBCOLUMNFLAGS_ISLONG = 0x80,
    DBCOLUMNFLAGS_ISROWID = 0x100,
    DBCOLUMNFLAGS_ISROWVER = 0x200,
    DBCOLUMNFLAGS_CACHEDEFERRED = 0x1000,
    DBCOLUMNFLAGS_KEYCOLUMN = 0x8000,
};
enum : DBKIND {
    DBKIND_GUID_NAME = 0,
    DBKIND_GUID_PROPID = 1,
    DBKIND_NAME = 2,
    DBKIND_PGUID_NAME = 3,
    DBKIND_PGUID_PROPID = 4,
    DBKIND_PROPID = 5,
    DBKIND_GUID = 6,
};
enum : DBPROPOPTIONS { DBPROPOPTIONS_REQUIRED = 0, DBPROPOPTIONS_OPTIONAL = 1 };
enum : DBPROPSTATUS {
    DBPROPSTATUS_OK = 0,
    DBPROPSTATUS_NOTSUPPORTED = 1,
    DBPROPSTATUS_BADVALUE = 2,
    DBPROPSTATUS_BADOPTION = 3,
    DBPROPSTATUS_BADCOLUMN = 4,
    DBPROPSTATUS_NOTALLSETTABLE = 5,
    DBPROPSTATUS_NOTSETTABLE = 6,
    DBPROPSTATUS_NOTSET = 7,
    DBPROPSTATUS_CONFLICTING = 8,
    DBPROPSTATUS_NOTAVAILABLE = 9,
};
enum : DBPROPFLAGS {
    DBPROPFLAGS_NOTSUPPORTED = 0,
    DBPROPFLAGS_COLUMN = 0x1,
    DBPROPFLAGS_DATASOURCE = 0x2,
    DBPROPFLAGS_DATASOURCECREATE = 0x4,
    DBPROPFLAGS_DATASOURCEINFO = 0x8,
    DBPROPFLAGS_DBINIT = 0x10,
    DBPROPFLAGS_INDEX = 0x20,
    DBPROPFLAGS_ROWSET = 0x40,
    DBPROPFLAGS_TABLE = 0x80,
    DBPROPFLAGS_COLUMNOK = 0x100,
    DBPROPFLAGS_READ = 0x200,
    DBPROPFLAGS_WRITE = 0x400,
    DBPROPFLAGS_REQUIRED = 0x800,
    DBPROPFLAGS_SESSION = 0x1000,
};
enum : DBCOMPARE { DBCOMPARE_LT = 0, DBCOMPARE_EQ = 1, DBCOMPARE_GT = 2, DBCOMPARE_NE = 3, DBCOMPARE_NOTCOMPARABLE = 4 };
enum : DBASYNCHOP { DBASYNCHOP_OPEN = 0 };
enum : DBASYNCHPHASE {
    DBASYNCHPHASE_INITIALIZATION = 0,
    DBASYNCHPHASE_POPULATION = 1,
    DBASYNCHPHASE_COMPLETE = 2,
    DBASYNCHPHASE_CANCELED = 3,
};
// Bookmarks a caller may pass without fetching one first.
enum : BYTE { DBBMK_INVALID = 0, DBBMK_FIRST = 1, DBBMK_LAST = 2 };
enum : DBROWOPTIONS { DBROWOPTIONS_DEFAULT = 0 };

// Isolation levels of local and joined transactions.
inline constexpr ISOLEVEL ISOLATIONLEVEL_UNSPECIFIED = -1;
inline constexpr ISOLEVEL ISOLATIONLEVEL_CHAOS = 0x10;
inline constexpr ISOLEVEL ISOLATIONLEVEL_READUNCOMMITTED = 0x100;
inline constexpr ISOLEVEL ISOLATIONLEVEL_READCOMMITTED = 0x1000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_REPEATABLEREAD = 0x10000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_SERIALIZABLE = 0x100000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_SNAPSHOT = 0x1000000;

// Storage flags of stream objects.
inline constexpr DWORD STGM_READ = 0x0;
inline constexpr DWORD STGM_WRITE = 0x1;
inline constexpr DWORD STGM_READWRITE = 0x2;

// The first parameter of GetResult: the default result flag.
inline constexpr DBRESULTFLAG DBRESULTFLAG_DEFAULT = 0;

// Prompting at initialization: never.
inline constexpr SHORT DBPROMPT_NOPROMPT = 4;

// Open modes of DBPROP_INIT_MODE.
inline constexpr LONG DB_MODE_READ = 0x1;
inline constexpr LONG DB_MODE_SHARE_DENY_WRITE = 0x4;
inline constexpr LONG DB_MODE_SHARE_EXCLUSIVE = 0xC;

// ---------------------------------------------------------------------------
// Property ids. The numbering is per property set; the comment names the set.
enum : DBPROPID {
    // DBPROPSET_DBINIT
    DBPROP_AUTH_INTEGRATED = 0x07,
    DBPROP_AUTH_PASSWORD = 0x09,
    DBPROP_AUTH_PERSIST_SENSITIVE_AUTHINFO = 0x0B,
    DBPROP_AUTH_USERID = 0x0C,
    DBPROP_INIT_DATASOURCE = 0x3B,
    DBPROP_INIT_HWND = 0x3C,
    DBPROP_INIT_LOCATION = 0x3E,
    DBPROP_INIT_MODE = 0x3F,
    DBPROP_INIT_PROMPT = 0x40,
    DBPROP_INIT_TIMEOUT = 0x42,
    DBPROP_INIT_LCID = 0xBA,
    DBPROP_INIT_CATALOG = 0xE9,
    DBPROP_INIT_PROVIDERSTRING = 0xA0,
    // DBPROPSET_DATASOURCE
    DBPROP_CURRENTCATALOG = 0x25,
    DBPROP_MULTIPLECONNECTIONS = 0xED,
    // DBPROPSET_DATASOURCEINFO
    DBPROP_DBMSNAME = 0x28,
    DBPROP_DBMSVER = 0x29,
    DBPROP_PROVIDERFILENAME = 0x60,
    DBPROP_PROVIDERVER = 0x62,
    DBPROP_PROVIDERFRIENDLYNAME = 0xEB,
    // DBPROPSET_SESSION
    DBPROP_SESS_AUTOCOMMITISOLEVELS = 0xBE,
    // DBPROPSET_ROWSET
    DBPROP_ABORTPRESERVE = 0x02,
    DBPROP_BOOKMARKS = 0x0E,
    DBPROP_CANFETCHBACKWARDS = 0x12,
    DBPROP_CANHOLDROWS = 0x13,
    DBPROP_COMMANDTIMEOUT = 0x22,
    DBPROP_COMMITPRESERVE = 0x23,
    DBPROP_IMMOBILEROWS = 0x2F,
    DBPROP_LITERALBOOKMARKS = 0x43,
    DBPROP_MAXOPENROWS = 0x47,
    DBPROP_OTHERINSERT = 0x57,
    DBPROP_OTHERUPDATEDELETE = 0x58,
    DBPROP_OWNINSERT = 0x59,
    DBPROP_OWNUPDATEDELETE = 0x5A,
    DBPROP_QUICKRESTART = 0x63,
    DBPROP_REMOVEDELETED = 0x66,
    DBPROP_SERVERCURSOR = 0x6C,
    DBPROP_IColumnsRowset = 0x7B,
    DBPROP_IRowsetChange = 0x7F,
    DBPROP_IRowsetLocate = 0x82,
    DBPROP_IRowsetResynch = 0x84,
    DBPROP_IRowsetScroll = 0x85,
    DBPROP_IRowsetUpdate = 0x86,
    DBPROP_CHANGEINSERTEDROWS = 0xBC,
    DBPROP_ROWSET_ASYNCH = 0xC9,
    DBPROP_IMultipleResults = 0xD9,
    DBPROP_UNIQUEROWS = 0xEE,
    DBPROP_SERVERDATAONINSERT = 0xEF,
    DBPROP_ACCESSORDER = 0xE7,
    DBPROP_HIDDENCOLUMNS = 0x102,
    // DBPROPSET_STREAM
    DBPROP_OUTPUTSTREAM = 0x11E,
    DBPROP_OUTPUTENCODING = 0x11F,
};

// DBPROPSET_SQLSERVERDBINIT, DBPROPSET_SQLSERVERROWSET and
// DBPROPSET_SQLSERVERPARAMETER.
enum : DBPROPID {
    SSPROP_INIT_CURRENTLANGUAGE = 4,
    SSPROP_INIT_NETWORKLIBRARY = 6,
    SSPROP_INIT_AUTOTRANSLATE = 8,
    SSPROP_INIT_PACKETSIZE = 9,
    SSPROP_INIT_APPNAME = 10,
    SSPROP_INIT_WSID = 11,
    SSPROP_INIT_FILENAME = 12,
    SSPROP_INIT_ENCRYPT = 13,
    SSPROP_INIT_MARSCONNECTION = 16,
    SSPROP_INIT_FAILOVERPARTNER = 18,
    SSPROP_AUTH_OLD_PASSWORD = 19,
    SSPROP_INIT_TRUST_SERVER_CERTIFICATE = 21,
    SSPROP_INIT_APPLICATIONINTENT = 24,
    SSPROP_QP_NOTIFICATION_TIMEOUT = 17,
    SSPROP_QP_NOTIFICATION_MSGTEXT = 18,
    SSPROP_QP_NOTIFICATION_OPTIONS = 19,
    SSPROP_PARAM_TYPE_SCHEMANAME = 39,
    SSPROP_PARAM_TYPE_TYPENAME = 40,
    SSPROP_PARAM_TABLE_DEFAULT_COLUMNS = 41,
};

// ---------------------------------------------------------------------------
// Records.
class ITypeInfo;  // never used here; only its pointer travels in records

// A column, table or property identifier: a GUID or pointer to one, a kind,
// and a name pointer or number.
struct DBID {
    union {
        GUID guid;
        GUID* pguid;
    } uGuid;
    DBKIND eKind;
    union {
        LPOLESTR pwszName;
        ULONG ulPropid;
    } uName;
};
inline constexpr DBID DB_NULLID{{GUID{}}, DBKIND_GUID_PROPID, {nullptr}};

struct DBPROP {
    DBPROPID dwPropertyID;
    DBPROPOPTIONS dwOptions;
    DBPROPSTATUS dwStatus;
    DBID colid;
    VARIANT vValue;
};

struct DBPROPSET {
    DBPROP* rgProperties;
    ULONG cProperties;
    GUID guidPropertySet;
};

struct DBPROPIDSET {
    DBPROPID* rgPropertyIDs;
    ULONG cPropertyIDs;
    GUID guidPropertySet;
};

struct DBPROPINFO {
    LPOLESTR pwszDescription;
    DBPROPID dwPropertyID;
    DBPROPFLAGS dwFlags;
    VARTYPE vtType;
    VARIANT vValues;
};

struct DBPROPINFOSET {
    DBPROPINFO* rgPropertyInfos;
    ULONG cPropertyInfos;
    GUID guidPropertySet;
};

// The object a DBTYPE_IUNKNOWN or DBTYPE_TABLE binding stands for.
struct DBOBJECT {
    DWORD dwFlags;
    IID iid;
};

struct DBBINDEXT {
    BYTE* pExtension;
    DBCOUNTITEM ulExtension;
};

// Where one column or parameter lies in the caller's buffer.
struct DBBINDING {
    DBORDINAL iOrdinal;
    DBBYTEOFFSET obValue;
    DBBYTEOFFSET obLength;
    DBBYTEOFFSET obStatus;
    ITypeInfo* pTypeInfo;
    DBOBJECT* pObject;
    DBBINDEXT* pBindExt;
    DBPART dwPart;
    DBMEMOWNER dwMemOwner;
    DBPARAMIO eParamIO;
    DBLENGTH cbMaxLen;
    DWORD dwFlags;
    DBTYPE wType;
    BYTE bPrecision;
    BYTE bScale;
};

struct DBPARAMS {
    void* pData;
    DB_UPARAMS cParamSets;
    HACCESSOR hAccessor;
};

struct DBPARAMBINDINFO {
    LPOLESTR pwszDataSourceType;
    LPOLESTR pwszName;
    DBLENGTH ulParamSize;
    DBPARAMFLAGS dwFlags;
    BYTE bPrecision;
    BYTE bScale;
};

struct DBPARAMINFO {
    DBPARAMFLAGS dwFlags;
    DBORDINAL iOrdinal;
    LPOLESTR pwszName;
    ITypeInfo* pTypeInfo;
    DBLENGTH ulParamSize;
    DBTYPE wType;
    BYTE bPrecision;
    BYTE bScale;
};

struct DBCOLUMNINFO {
    LPOLESTR pwszName;
    ITypeInfo* pTypeInfo;
    DBORDINAL iOrdinal;
    DBCOLUMNFLAGS dwFlags;
    DBLENGTH ulColumnSize;
    DBTYPE wType;
    BYTE bPrecision;
    BYTE bScale;
    DBID columnid;
};

// Properties of one parameter (table-valued parameters' type names).
struct SSPARAMPROPS {
    DBORDINAL iOrdinal;
    ULONG cPropertySets;
    DBPROPSET* rgPropertySets;
};

struct BOID {
    BYTE rgb[16];
};

struct XACTTRANSINFO {
    BOID uow;
    ISOLEVEL isoLevel;
    ULONG isoFlags;
    DWORD grfTCSupported;
    DWORD grfRMSupported;
    DWORD grfTCSupportedRetaining;
    DWORD grfRMSupportedRetaining;
};

// Values laid into row and parameter buffers: exact, packed sizes.
#pragma pack(push, 1)
// A decimal: precision, scale, sign (1 positive, 0 negative) and the
// magnitude as a 128-bit little-endian integer.
struct DB_NUMERIC {
    BYTE precision;
    BYTE scale;
    BYTE sign;
    BYTE val[16];
};
#pragma pack(pop)

struct DBDATE {
    SHORT year;
    USHORT month;
    USHORT day;
};

struct DBTIME {
    USHORT hour;
    USHORT minute;
    USHORT second;
};

struct DBTIME2 {
    USHORT hour;
    USHORT minute;
    USHORT second;
    ULONG fraction;  // nanoseconds
};

struct DBTIMESTAMP {
    SHORT year;
    USHORT month;
    USHORT day;
    USHORT hour;
    USHORT minute;
    USHORT second;
    ULONG fraction;  // nanoseconds
};

struct DBTIMESTAMPOFFSET {
    SHORT year;
    USHORT month;
    USHORT day;
    USHORT hour;
    USHORT minute;
    USHORT second;
    ULONG fraction;
    SHORT timezone_hour;
    SHORT timezone_minute;
};
