// The OLE DB command: SQL text and command properties, the parameters'
// server types, prepare, one parameter buffer described by one accessor,
// execute, and reading output parameters back once no result is open.
//
// The parameter buffer holds, for each parameter in order, its status, its
// length and its value area of cbMaxLen bytes. The length is the
// provider's DBLENGTH and a by-reference value is a pointer, so both are
// pointer-sized here; every block starts on an 8-byte boundary so that the
// provider can read them in place.
//
// Input strings, byte arrays and blobs are bound by reference: only a
// pointer goes into the buffer. A wide text points at the parameter
// descriptor's own value, which stays as it is through the execution; any
// other text or bytes it points at are kept by the command until the
// parameters are finished.
#include "sqlserver/OLEDBAccess.h"
#include "sqlserver/OLEDBAccessThreads.h"

#include "rtl/CodePages.h"
#include "rtl/DateUtils.h"
#include "rtl/Format.h"
#include "rtl/FormatSettings.h"
#include "rtl/Guid.h"
#include "rtl/SqlTimeStamp.h"
#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace {

constexpr DBLENGTH AllBits = ~DBLENGTH(0);

constexpr HRESULT CommandTimeout = MakeHResult(0x80040E31);
// Where a block's length and value start after its status.
constexpr DBBYTEOFFSET LengthOffset = 8;
constexpr DBBYTEOFFSET ValueOffset = 8 + sizeof(DBLENGTH);
// The largest magnitude money holds exactly (922337203685477.5807).
constexpr std::size_t MoneyIntegerDigits = 15;

bool IsBlobType(Word DataType)
{
    return DataType == dtBlob || DataType == dtMemo || DataType == dtWideMemo;
}

bool IsOutputDirection(TParamDirection Direction)
{
    return Direction == pdOutput || Direction == pdInputOutput || Direction == pdResult;
}

DBLENGTH Align8(DBLENGTH Value) { return (Value + 7) & ~DBLENGTH(7); }

TBlob* BlobOf(TParamDesc* Param)
{
    // Only a blob object's value can give one; a text or number needs no
    // cast to say so.
    if (Param->StoredValue().VarType() != varByRef)
        return nullptr;
    if (auto* oledb = dynamic_cast<TOLEDBParamDesc*>(Param))
        return oledb->GetAsBlobRef();
    return nullptr;
}

// A wide string, or a blob object that holds Unicode text.
bool ValueIsWide(TParamDesc* Param)
{
    const TVarType t = Param->StoredValue().VarType();
    if (t == varUString || t == varOleStr)
        return true;
    if (TBlob* blob = BlobOf(Param))
        return blob->GetIsUnicode();
    return false;
}

// The decimal text of a value with "." as separator.
String DecimalText(const Variant& Value)
{
    static const TFormatSettings Invariant = TFormatSettings::Invariant();
    if (Value.VarType() == VarFMTBcd() || Value.VarType() == varCurrency)
        return BcdToStr(Value.AsBcd(), Invariant);
    if (Value.VarType() == varDouble || Value.VarType() == varSingle)
        return BcdToStr(DoubleToBcd(Value.AsDouble()), Invariant);
    if (Value.VarType() == varUString || Value.VarType() == varString || Value.VarType() == varOleStr) {
        String text = Trim(Value.AsString());
        std::replace(text.begin(), text.end(), u',', u'.');
        return text;
    }
    return BcdToStr(Value.AsBcd(), Invariant);
}

// Precision and scale of a decimal text: leading zeros of the whole part
// and trailing zeros of the fraction do not count.
void DecimalShape(const String& Text, Integer& Precision, Integer& Scale)
{
    String digits = Text;
    if (!digits.empty() && (digits[0] == u'-' || digits[0] == u'+'))
        digits.erase(0, 1);
    const std::size_t dot = digits.find(u'.');
    String whole = digits.substr(0, dot);
    String fraction = dot == String::npos ? String() : digits.substr(dot + 1);
    whole.erase(0, std::min(whole.find_first_not_of(u'0'), whole.size()));
    fraction.erase(std::min(fraction.find_last_not_of(u'0') + 1, fraction.size()));
    Scale = static_cast<Integer>(fraction.size());
    Precision = std::max<Integer>(1, static_cast<Integer>(whole.size()) + Scale);
}

// Whether a decimal text fits money (DBTYPE_CY) exactly.
bool FitsMoney(const String& Text)
{
    Integer precision = 0, scale = 0;
    DecimalShape(Text, precision, scale);
    return scale <= 4 && static_cast<std::size_t>(precision - scale) < MoneyIntegerDigits;
}

bool HasValue(TParamDesc* Param)
{
    return Param->GetIsBound() && !Param->GetNull();
}

// The declared precision and scale of a decimal parameter. An input value
// gives them exactly. A value that may come back, and a parameter without
// a value, get the widest precision with twelve places (more when the
// value has more): room for any amount this system keeps, where money
// would round the fifth place and overflow beyond 922337203685477.
constexpr Integer ReturnedScale = 12;

void DecimalParamShape(TParamDesc* Param, Integer& Precision, Integer& Scale)
{
    Precision = 38;
    Scale = ReturnedScale;
    if (!HasValue(Param))
        return;
    Integer precision = 0, scale = 0;
    DecimalShape(DecimalText(Param->GetValue()), precision, scale);
    const Integer whole = precision - scale;
    if (IsOutputDirection(Param->GetParamType()) || Param->GetParamType() == pdUnknown) {
        Scale = std::min<Integer>(std::max<Integer>(scale, ReturnedScale), std::max<Integer>(0, 38 - whole));
        return;
    }
    if (precision > 38) {
        // Only the places can give way; a whole part beyond 38 digits
        // overflows on the server, as it should.
        scale = std::max<Integer>(0, 38 - whole);
        precision = 38;
    }
    Precision = precision;
    Scale = scale;
}

template <class T>
void CommandPutAt(Byte* Buffer, DBBYTEOFFSET Offset, const T& Value)
{
    std::memcpy(Buffer + Offset, &Value, sizeof Value);
}

template <class T>
T CommandGetAt(const Byte* Buffer, DBBYTEOFFSET Offset)
{
    T value;
    std::memcpy(&value, Buffer + Offset, sizeof value);
    return value;
}

const AnsiString EmptyAnsi;
const String EmptyWide;

}  // namespace

std::vector<Word> OLEDBTableDefaultColumns(IUnknown* Rowset)
{
    std::vector<Word> columns;
    ComPtr<IColumnsInfo> info;
    if (FAILED(Rowset->QueryInterface(IID_IColumnsInfo, info.PutVoid())) || !info)
        return columns;
    DBORDINAL count = 0;
    DBCOLUMNINFO* infos = nullptr;
    OLECHAR* strings = nullptr;
    if (SUCCEEDED(info->GetColumnInfo(&count, &infos, &strings)) && infos)
        for (DBORDINAL i = 0; i < count; ++i)
            if (infos[i].iOrdinal > 0 && infos[i].iOrdinal <= 0xFFFF &&
                !(infos[i].dwFlags & (DBCOLUMNFLAGS_WRITE | DBCOLUMNFLAGS_WRITEUNKNOWN)))
                columns.push_back(static_cast<Word>(infos[i].iOrdinal));
    CoTaskMemFree(infos);
    CoTaskMemFree(strings);
    return columns;
}

// ---------------------------------------------------------------------------
// Class

TTableInfoClass TOLEDBCommandClass::GetTableInfoClass() const { return TableInfoClassOf<TOLEDBTableInfo>(); }

TSQLInfoClass TOLEDBCommandClass::GetSQLInfoClass() const { return SQLInfoClassOf<TOLEDBSQLInfo>(); }

TSQLParserClass TOLEDBCommandClass::GetParserClass() const { return SQLParserClassOf<TMSParser>(); }

TMapRulesClass TOLEDBCommandClass::GetMapRulesClass() const { return MapRulesClassOf<TMSMapRules>(); }

const TCRCommandClass* TOLEDBCommand::ClassType()
{
    static const TOLEDBCommandClass Class;
    return &Class;
}

TOLEDBCommand::TOLEDBCommand() = default;

TOLEDBCommand::~TOLEDBCommand()
{
    // A waiting worker uses this command: it is stopped and its end is
    // not delivered to a command that is going.
    if (TOLEDBThreadWrapper* executor = FExecutor) {
        executor->OnException = nullptr;
        executor->OnTerminate = nullptr;
        {
            std::lock_guard<std::mutex> lock(FBreakExecCS);
            FExecutor = nullptr;
        }
        executor->Free();
    }
    try {
        FISSAsynchStatus = nullptr;
        ClearIMultipleResults();
        FIUnknownNext = nullptr;
        FIUnknown = nullptr;
        FreeParamsAccessor();
        Unprepare();
    } catch (const Exception&) {
        // A destructor reports nothing; the provider objects go with the
        // references released below.
    }
    FICommandPrepare = nullptr;
    FICommandProperties = nullptr;
    std::lock_guard<std::mutex> lock(FBreakExecCS);
    FICommandText = nullptr;
}

void TOLEDBCommand::SetConnection(TCRConnection* Value)
{
    if (Value == FConnection)
        return;
    TCRCommand::SetConnection(Value);
    FConnection = dynamic_cast<TOLEDBConnection*>(Value);
    assert(Value == nullptr || FConnection != nullptr);
}

bool TOLEDBCommand::EnableBCD() const
{
    return FEnableBCD || (FConnection && FConnection->GetEnableBCD());
}

bool TOLEDBCommand::EnableFMTBCD() const
{
    const bool value = FEnableFMTBCD || (FConnection && FConnection->GetEnableFMTBCD());
    if (FSensibleBCDMapping)
        return value;
    return FEnableBCD ? false : value;
}

// ---------------------------------------------------------------------------
// Interfaces

void TOLEDBCommand::Check(HRESULT Status, const TOLEDBAnalyzeProc& Analyze)
{
    if (Status == S_OK)
        return;
    assert(FConnection != nullptr);
    FConnection->Check(Status, FComponent, Analyze);
}

void TOLEDBCommand::QueryIntf(bool ForPrepare)
{
    // Another holder may set up the command beyond a text and a time-out.
    FIdleEligible = false;
    FIdleTimeout.reset();
    if (FQueryIntCnt == 0) {
        if (!FConnection || !FConnection->GetISessionProperties())
            throw Exception(u"Connection is not opened");
        ComPtr<IDBCreateCommand> factory =
            CheckQueryInterface<IDBCreateCommand>(FConnection->GetISessionProperties());
        ComPtr<ICommandText> text;
        Check(factory->CreateCommand(nullptr, IID_ICommandText, reinterpret_cast<IUnknown**>(text.Put())));
        ComPtr<ICommandPrepare> prepare;
        if (ForPrepare)
            prepare = CheckQueryInterface<ICommandPrepare>(text.Get());
        ComPtr<ICommandProperties> properties = CheckQueryInterface<ICommandProperties>(text.Get());
        ForgetProviderParamState();
        {
            std::lock_guard<std::mutex> lock(FBreakExecCS);
            FICommandText = std::move(text);
        }
        FICommandPrepare = std::move(prepare);
        FICommandProperties = std::move(properties);
    }
    ++FQueryIntCnt;
}

void TOLEDBCommand::ReleaseIntf()
{
    if (FQueryIntCnt == 0)
        return;
    if (FQueryIntCnt == 1) {
        ForgetProviderParamState();
        ReleaseParamsAccessorHandle();
        ComPtr<ICommandText> text;
        {
            std::lock_guard<std::mutex> lock(FBreakExecCS);
            text = std::move(FICommandText);
            FICommandText = nullptr;
        }
        FICommandPrepare = nullptr;
        if (FIdleEligible && FIdleExecutedCleanly && !FIUnknown && !FIMultipleResults && FConnection)
            FConnection->KeepIdleCommand({std::move(text), std::move(FICommandProperties), FIdleTimeout});
        FICommandProperties = nullptr;
        FIdleEligible = false;
        FIdleTimeout.reset();
    }
    --FQueryIntCnt;
}

bool TOLEDBCommand::IsPlainDirectExecution() const
{
    return !FPrepared && !FRPCCall && FParams.GetCount() == 0 && !FRequestIUnknown && !FNonBlocking &&
           !HasOutputStream() && !FNotification;
}

bool TOLEDBCommand::TakeIdleCommand()
{
    assert(FQueryIntCnt == 0);
    if (!FConnection || !FConnection->GetISessionProperties())
        return false;
    TOLEDBConnection::TIdleCommand idle = FConnection->TakeIdleCommand();
    if (!idle.Text)
        return false;
    ForgetProviderParamState();
    {
        std::lock_guard<std::mutex> lock(FBreakExecCS);
        FICommandText = std::move(idle.Text);
    }
    FICommandPrepare = nullptr;
    FICommandProperties = std::move(idle.Properties);
    FIdleTimeout = idle.Timeout;
    ++FQueryIntCnt;
    return true;
}

void TOLEDBCommand::ClearIMultipleResults()
{
    FIMultipleResults = nullptr;
    if (FIAbort && FCursorState == csFetching)
        FIAbort->Abort();
    FIAbort = nullptr;
}

void TOLEDBCommand::SetOutputStream(TStream* Stream)
{
    FOutputStream = Stream;
    if (Stream) {
        auto* stream = new TOLEDBStream(Stream);
        stream->AddRef();  // a new object starts without references
        FOLEDBStream = ComPtr<TOLEDBStream>::Attach(stream);
    } else
        FOLEDBStream = nullptr;
}

// ---------------------------------------------------------------------------
// Command text and properties

void TOLEDBCommand::SetCommandProp()
{
    ForgetProviderParamState();  // a new text may discard the parameter information
    Check(FICommandText->SetCommandText(DBGUID_DEFAULT, FSQL.c_str()));
    const bool compact = FConnection->IsCompact();
    const bool asynch = !FRequestIUnknown && FNonBlocking;
    // An idle command given this time-out before holds it still.
    if (compact || asynch || !FIdleEligible || FIdleTimeout != FCommandTimeout) {
        FIdleTimeout.reset();
        TOLEDBPropertiesSet set(FConnection, DBPROPSET_ROWSET);
        if (!compact)
            set.AddPropInt(DBPROP_COMMANDTIMEOUT, FCommandTimeout);
        if (asynch) {
            if (!IsNativeClient(FConnection->GetProviderId()))
                throw Exception(u"Provider must be SQL Native Client for nonblocking execute");
            set.AddPropInt(DBPROP_ROWSET_ASYNCH, 1);
        }
        if (set.GetPropCount() > 0)
            set.SetProperties(FICommandProperties.Get());
        if (!compact && !asynch && FIdleEligible && set.GetDBProp(0)->dwStatus == DBPROPSTATUS_OK)
            FIdleTimeout = FCommandTimeout;
    }
    if (FNotification && !FDelayedSubsciption) {
        TOLEDBPropertiesSet set(FConnection, DBPROPSET_SQLSERVERROWSET);
        set.AddPropStr(SSPROP_QP_NOTIFICATION_MSGTEXT, FNotificationMessage, true);
        set.AddPropUInt(SSPROP_QP_NOTIFICATION_TIMEOUT, static_cast<ULONG>(FNotificationTimeout));
        set.AddPropStr(SSPROP_QP_NOTIFICATION_OPTIONS, u"service=" + FNotificationService, true);
        set.SetProperties(FICommandProperties.Get());
    }
    if (HasOutputStream()) {
        TOLEDBPropertiesSet set(FConnection, DBPROPSET_STREAM);
        String encoding;
        switch (FOutputEncoding) {
        case oeANSI:
            // What the code-page registry answers where it cannot name the
            // ANSI code page; this platform has no such registry.
            encoding = u"ASCII";
            break;
        case oeUTF8:
            encoding = u"UTF-8";
            break;
        case oeUnicode:
            encoding = u"Unicode";
            break;
        }
        set.AddPropStr(DBPROP_OUTPUTENCODING, encoding, false);
        set.AddPropIntf(DBPROP_OUTPUTSTREAM, static_cast<ISequentialStream*>(FOLEDBStream.Get()), true);
        set.SetProperties(FICommandProperties.Get());
    }
}

// ---------------------------------------------------------------------------
// Parameter types

namespace {

// The server type name a parameter is declared with; a literal, so that a
// prepared call's executions can compare it without building a string.
const Char* ParamTypeLiteral(TParamDesc* Param)
{
    switch (Param->GetDataType()) {
    case dtAStr:
    case dtExtAStr:
        return u"varchar";
    case dtInt8:
    case dtUInt8:
        return u"tinyint";
    case dtInt16:
        return u"smallint";
    case dtInt32:
    case dtUInt16:
        return u"int";
    case dtFloat:
        return u"float";
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtSQLTimeStamp:
        return u"datetime";
    case dtBool:
        return u"bit";
    case dtInt64:
    case dtUInt32:
    case dtUInt64:
        return u"bigint";
    case dtCurrency:
    case dtBCD:
    case dtFMTBCD:
        // Declared from the value: money would round a fifth decimal place
        // and overflow beyond its range.
        return u"decimal";
    case dtBlob:
        return Param->GetSubDataType() == 101 ? u"varbinary" : u"image";
    case dtMemo:
    case dtWideMemo:
        return ValueIsWide(Param) ? u"nvarchar" : u"varchar";
    case dtBytes:
        return u"binary";
    case dtVarBytes:
    case dtExtVarBytes:
        return u"varbinary";
    case dtWStr:
    case dtExtWStr:
        return u"nvarchar";
    case dtGuid:
        return u"uniqueidentifier";
    case dtSingle:
        return u"real";
    case dtVariant:
        return u"sql_variant";
    case dtXML:
        return u"xml";
    case dtTable:
        return u"table";
    case dtUnknown:
        switch (Param->GetValue().VarType()) {
        case varSmallint:
            return u"smallint";
        case varInteger:
            return u"int";
        case varSingle:
            return u"real";
        case varDouble:
            return u"float";
        case varCurrency:
            return u"money";
        case varDate:
            return u"datetime";
        case varOleStr:
        case varUString:
            return u"nvarchar";
        case varBoolean:
            return u"bit";
        case varShortInt:
            return u"tinyint";
        case varByte:
            return u"smallint";
        case varWord:
            return u"int";
        case varLongWord:
        case varInt64:
            return u"bigint";
        case varString:
            return u"varchar";
        default:
            return u"sql_variant";
        }
    default:
        return u"sql_variant";
    }
}

// The size, precision, scale and direction a parameter is declared with.
void FillParamBindInfo(TParamDesc* Param, DBPARAMBINDINFO& Info)
{
    const Integer size = Param->GetSize();
    switch (Param->GetDataType()) {
    case dtAStr:
    case dtExtAStr:
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
        Info.ulParamSize = DBLENGTH(size < 1 ? 8000 : size);
        break;
    case dtWStr:
    case dtExtWStr:
        Info.ulParamSize = DBLENGTH(size < 1 ? 4000 : size);
        break;
    case dtDate:
    case dtTime:
        Info.ulParamSize = 8;
        Info.bScale = 3;
        break;
    case dtDateTime:
    case dtSQLTimeStamp:
        Info.ulParamSize = 16;
        Info.bScale = 3;
        break;
    case dtCurrency:
    case dtBCD:
    case dtFMTBCD: {
        Integer precision = 0, scale = 0;
        DecimalParamShape(Param, precision, scale);
        Info.ulParamSize = AllBits;
        Info.bPrecision = static_cast<BYTE>(precision);
        Info.bScale = static_cast<BYTE>(scale);
        break;
    }
    default:
        Info.ulParamSize = AllBits;
        break;
    }
    switch (Param->GetParamType()) {
    case pdInput:
        Info.dwFlags = DBPARAMFLAGS_ISINPUT | DBPARAMFLAGS_ISNULLABLE;
        break;
    case pdOutput:
    case pdResult:
        Info.dwFlags = DBPARAMFLAGS_ISOUTPUT | DBPARAMFLAGS_ISNULLABLE;
        break;
    default:
        Info.dwFlags = DBPARAMFLAGS_ISINPUT | DBPARAMFLAGS_ISOUTPUT | DBPARAMFLAGS_ISNULLABLE;
        break;
    }
}


}  // namespace

String TOLEDBCommand::GetParamTypeName(TParamDesc* Param) const { return ParamTypeLiteral(Param); }

void TOLEDBCommand::ForgetProviderParamState()
{
    FParamInfoSent = false;
    FSentParamInfo.clear();
}

bool TOLEDBCommand::ParamInfoAsSent(bool Compact) const
{
    if (!FParamInfoSent || FSentParamInfo.size() != static_cast<std::size_t>(FParams.GetCount()))
        return false;
    for (std::size_t k = 0; k < FSentParamInfo.size(); ++k) {
        TParamDesc* param = FParams.GetItems(static_cast<Integer>(k));
        // A table parameter's properties follow its value: always sent.
        if (param->GetDataType() == dtTable)
            return false;
        const TSentParamInfo& sent = FSentParamInfo[k];
        DBPARAMBINDINFO info{};
        FillParamBindInfo(param, info);
        const bool named = Compact && !param->GetName().empty();
        if (sent.TypeName != ParamTypeLiteral(param) || (named ? sent.Name != param->GetName() : !sent.Name.empty()) ||
            sent.Size != info.ulParamSize || sent.Flags != info.dwFlags || sent.Precision != info.bPrecision ||
            sent.Scale != info.bScale)
            return false;
    }
    return true;
}

void TOLEDBCommand::SetParameterInfo()
{
    const Integer count = FParams.GetCount();
    const bool compact = FConnection->IsCompact();
    // Most executions of a prepared call find the server types as they
    // were: that is settled before anything is built for the provider.
    if (ParamInfoAsSent(compact))
        return;
    std::vector<DB_UPARAMS> ordinals(static_cast<std::size_t>(count));
    std::vector<DBPARAMBINDINFO> infos(static_cast<std::size_t>(count));
    std::vector<String> typeNames(static_cast<std::size_t>(count));
    std::vector<String> names(static_cast<std::size_t>(count));
    std::unique_ptr<TOLEDBParamPropertiesSet> paramProps;

    bool hasTable = false;
    for (Integer i = 0; i < count; ++i) {
        TParamDesc* param = FParams.GetItems(i);
        const std::size_t k = static_cast<std::size_t>(i);
        if (param->GetDataType() == dtTable) {
            hasTable = true;
            param->SetParamType(pdInput);
            auto* oledb = dynamic_cast<TOLEDBParamDesc*>(param);
            const String typeName = oledb ? oledb->GetTableTypeName() : String();
            if (!typeName.empty()) {
                String database, name, schema;
                OLEDBSQLInfo().SplitObjectName(typeName, database, name, schema);
                schema = OLEDBSQLInfo().NormalizeName(schema, false, true);
                name = OLEDBSQLInfo().NormalizeName(name, false, true);
                if (!paramProps)
                    paramProps = std::make_unique<TOLEDBParamPropertiesSet>(FConnection, DBPROPSET_SQLSERVERPARAMETER);
                if (!schema.empty())
                    paramProps->AddProp(SSPROP_PARAM_TYPE_SCHEMANAME, Variant(schema), DBORDINAL(i + 1));
                paramProps->AddProp(SSPROP_PARAM_TYPE_TYPENAME, Variant(name), DBORDINAL(i + 1));
            }
            // The table's read-only columns (identity, computed) are left to
            // the server's defaults.
            const Variant object = param->TParamDesc::GetValue();
            if (object.VarType() == varByRef && object.AsByRef()) {
                const std::vector<Word> defaults = OLEDBTableDefaultColumns(static_cast<IUnknown*>(object.AsByRef()));
                if (!defaults.empty()) {
                    if (!paramProps)
                        paramProps =
                            std::make_unique<TOLEDBParamPropertiesSet>(FConnection, DBPROPSET_SQLSERVERPARAMETER);
                    paramProps->AddProp(SSPROP_PARAM_TABLE_DEFAULT_COLUMNS, defaults, DBORDINAL(i + 1));
                }
            }
        }
        ordinals[k] = DB_UPARAMS(i + 1);
        typeNames[k] = ParamTypeLiteral(param);
        DBPARAMBINDINFO& info = infos[k];
        info.pwszDataSourceType = typeNames[k].data();
        if (compact && !param->GetName().empty()) {
            names[k] = param->GetName();
            info.pwszName = names[k].data();
        }
        FillParamBindInfo(param, info);
    }

    // The provider command keeps what it was given until it is given other
    // information, so what it was given is remembered (ParamInfoAsSent). A
    // table parameter's properties follow its value and are always sent.
    std::vector<TSentParamInfo> sent;
    if (!hasTable) {
        sent.reserve(static_cast<std::size_t>(count));
        for (std::size_t k = 0; k < infos.size(); ++k)
            sent.push_back({std::move(typeNames[k]), std::move(names[k]), infos[k].ulParamSize, infos[k].dwFlags,
                            infos[k].bPrecision, infos[k].bScale});
        for (std::size_t k = 0; k < infos.size(); ++k) {
            infos[k].pwszDataSourceType = sent[k].TypeName.data();
            if (infos[k].pwszName)
                infos[k].pwszName = sent[k].Name.data();
        }
    }
    ForgetProviderParamState();

    ComPtr<ICommandWithParameters> withParams = CheckQueryInterface<ICommandWithParameters>(FICommandText.Get());
    Check(withParams->SetParameterInfo(0, nullptr, nullptr));
    if (count > 0) {
        const HRESULT hr = withParams->SetParameterInfo(DB_UPARAMS(count), ordinals.data(), infos.data());
        if (hr != DB_S_TYPEINFOOVERRIDDEN)
            Check(hr);
    }

    if (paramProps && paramProps->GetPropCount() > 0) {
        ComPtr<ISSCommandWithParameters> ss = CheckQueryInterface<ISSCommandWithParameters>(FICommandText.Get());
        Check(paramProps->SetParameterProperties(ss.Get()));
    }
    if (!hasTable) {
        FSentParamInfo = std::move(sent);
        FParamInfoSent = true;
    }
}

void TOLEDBCommand::GetParameterInfo()
{
    ComPtr<ICommandWithParameters> withParams = CheckQueryInterface<ICommandWithParameters>(FICommandText.Get());
    DB_UPARAMS count = 0;
    DBPARAMINFO* infos = nullptr;
    OLECHAR* names = nullptr;
    const HRESULT hr = withParams->GetParameterInfo(&count, &infos, &names);
    try {
        Check(hr);
        const Integer serverVer = FConnection->GetDBMSPrimaryVer();
        for (Integer i = 0; i < FParams.GetCount() && DB_UPARAMS(i) < count; ++i) {
            TParamDesc* param = FParams.GetItems(i);
            const DBPARAMINFO& info = infos[i];
            switch (info.dwFlags & 3) {
            case 1:
                param->SetParamType(pdInput);
                break;
            case 2:
                if (param->GetParamType() != pdResult)
                    param->SetParamType(pdOutput);
                break;
            case 3:
                param->SetParamType(pdInputOutput);
                break;
            default:
                break;
            }
            Word dataType = 0;
            if (!GetInternalType(info.wType, (info.dwFlags & DBPARAMFLAGS_ISLONG) != 0, false, serverVer, dataType,
                                 FConnection->GetWideMemos(), true, info.bScale, info.bPrecision,
                                 FSensibleBCDMapping, EnableFMTBCD(), EnableBCD()))
                continue;
            param->SetDataType(dataType);
            if (info.ulParamSize != AllBits)
                param->SetSize(static_cast<Integer>(info.ulParamSize));
            const bool textual = dataType == dtAStr || dataType == dtMemo || dataType == dtWStr ||
                                 dataType == dtWideMemo || dataType == dtXML;
            if (textual && (info.wType == DBTYPE_WSTR || info.wType == DBTYPE_XML))
                param->SetSubDataType(0x8000);
            if (dataType == dtBlob && info.wType == DBTYPE_UDT)
                param->SetSubDataType(101);
        }
    } catch (...) {
        FreeCoMem(infos);
        FreeCoMem(names);
        throw;
    }
    FreeCoMem(infos);
    FreeCoMem(names);
}

// ---------------------------------------------------------------------------
// Prepare

void TOLEDBCommand::Prepare()
{
    if (FPrepared)
        return;
    QueryIntf(true);
    try {
        // Interfaces another holder acquired first came without the
        // prepare interface.
        if (!FICommandPrepare)
            FICommandPrepare = CheckQueryInterface<ICommandPrepare>(FICommandText.Get());
        FRPCCall = FIsSProc;
        SetCommandProp();
        if (FRPCCall || !FUseDescribeParams)
            SetParameterInfo();
        Check(FICommandPrepare->Prepare(0));
        if (FUseDescribeParams)
            GetParameterInfo();
        TCRCommand::Prepare();
        FPrepared = true;
    } catch (...) {
        FRPCCall = false;
        ReleaseIntf();
        throw;
    }
}

void TOLEDBCommand::Unprepare()
{
    if (!FPrepared)
        return;
    FIUnknown = nullptr;
    RequestParamsIfPossible();
    ForgetProviderParamState();
    ReleaseParamsAccessorHandle();
    if (FICommandPrepare && !FRPCCall)
        Check(FICommandPrepare->Unprepare());
    TCRCommand::Unprepare();
    FPrepared = false;
    FRPCCall = false;
    ReleaseIntf();
}

// ---------------------------------------------------------------------------
// Parameter buffer

void TOLEDBCommand::ReleaseParamsAccessorHandle()
{
    const HACCESSOR handle = FParamsAccessorData.ExecuteParams.hAccessor;
    FParamsAccessorData.ExecuteParams.hAccessor = DB_NULL_HACCESSOR;
    ComPtr<IAccessor> accessor = std::move(FParamsAccessorData.Accessor);
    FParamsAccessorData.Accessor = nullptr;
    if (accessor && handle != DB_NULL_HACCESSOR)
        accessor->ReleaseAccessor(handle, nullptr);
}

void TOLEDBCommand::ClearParamsValues()
{
    // A VARIANT in the buffer owns what it holds (a string, an array): the
    // bytes going is not enough, each one is cleared. One read back as an
    // output value was cleared then and is empty now.
    for (const DBBINDING& b : FParamsAccessorData.rgBindings)
        if (b.wType == DBTYPE_VARIANT && b.obValue + sizeof(VARIANT) <= FParamsBuffer.size())
            VariantClear(reinterpret_cast<VARIANT*>(FParamsBuffer.data() + b.obValue));
    FParamsAnsiTexts.clear();
    FParamsWideTexts.clear();
    FParamsBytes.clear();
    FParamsStreams.clear();
    FParamsAccessorDataAvaible = false;
}

void TOLEDBCommand::FreeParamsAccessor()
{
    ReleaseParamsAccessorHandle();
    ClearParamsValues();
    FParamsAccessorData.ExecuteParams = DBPARAMS{};
    FParamsAccessorData.rgBindings.clear();
    FParamsBuffer.clear();
    FParamsObjects.clear();
}

void TOLEDBCommand::FillBinding(Integer Index, DBBINDING& Binding, Integer ServerVer, Integer ProviderVer,
                                bool Compact, std::vector<std::unique_ptr<DBOBJECT>>& Objects)
{
    TParamDesc* param = FParams.GetItems(Index);
    const TParamDirection direction = param->GetParamType();
    const bool output = IsOutputDirection(direction);
    const bool modern = ServerVer >= 9 && ProviderVer >= 9;

    Binding.iOrdinal = DBORDINAL(Index + 1);
    Binding.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
    Binding.dwMemOwner = DBMEMOWNER_CLIENTOWNED;
    Binding.bPrecision = 11;
    Binding.bScale = 0;
    Binding.eParamIO = GetParamIO(direction);

    Word dataType = param->GetDataType();
    if (IsBlobType(dataType) && output && !modern)
        throw Exception(Format(u"Bad parameter %s. Output parameters \"text\", \"ntext\" or \"image\" are not "
                               u"acceptable",
                               {param->GetName()}));
    if (ProviderVer < 8 && !Compact && dataType == dtInt64)
        param->SetDataType(dataType = dtFloat);
    if (dataType == dtCurrency && HasValue(param) && param->GetValue().VarType() == varCurrency)
        param->SetDataType(dataType = dtBCD);

    Binding.wType = GetOLEDBType(dataType, param->GetSubDataType(), ServerVer);
    const Integer size = param->GetSize();
    DBLENGTH maxLen = 0;
    switch (dataType) {
    case dtAStr:
        maxLen = size > 0 ? DBLENGTH(size) + 1 : 8000;
        break;
    case dtWStr:
        maxLen = size > 0 ? DBLENGTH(size) * 2 + 2 : 8000;
        break;
    case dtInt8:
    case dtUInt8:
        maxLen = 1;
        break;
    case dtInt16:
    case dtUInt16:
    case dtBool:
        maxLen = 2;
        break;
    case dtInt32:
    case dtUInt32:
    case dtSingle:
        maxLen = 4;
        break;
    case dtTable:
        maxLen = sizeof(void*);
        break;
    case dtFloat:
        maxLen = Binding.wType == DBTYPE_NUMERIC ? 19 : 8;
        break;
    case dtBCD:
        // Money would round the value or overflow: such a value goes as an
        // exact decimal of its own precision and scale.
        if (!Compact && HasValue(param) && !FitsMoney(DecimalText(param->GetValue()))) {
            Integer precision = 0, scale = 0;
            DecimalParamShape(param, precision, scale);
            Binding.wType = DBTYPE_NUMERIC;
            Binding.bPrecision = static_cast<BYTE>(precision);
            Binding.bScale = static_cast<BYTE>(scale);
        }
        maxLen = Binding.wType == DBTYPE_NUMERIC ? 19 : 8;
        break;
    case dtDate:
    case dtInt64:
    case dtCurrency:
    case dtUInt64:
        maxLen = 8;
        break;
    case dtTime:
        if (ServerVer >= 10 && ProviderVer >= 10) {
            maxLen = 12;
            Binding.wType = DBTYPE_DBTIME2;
        } else {
            maxLen = 8;
        }
        break;
    case dtDateTime:
    case dtSQLTimeStamp:
        maxLen = 16;
        Binding.wType = DBTYPE_DBTIMESTAMP;
        break;
    case dtUnknown:
    case dtVariant:
        maxLen = sizeof(VARIANT);
        break;
    case dtGuid:
        maxLen = 16;
        break;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
        if (!Compact) {
            maxLen = output && modern ? sizeof(void*) : 0;
        } else if (dataType == dtBlob) {
            maxLen = sizeof(void*);
        } else {
            TBlob* blob = BlobOf(param);
            maxLen = (blob ? blob->GetSize() : 0) + 2;
            Binding.wType = (param->GetSubDataType() & 0x8000) ? DBTYPE_WSTR : DBTYPE_STR;
        }
        break;
    case dtBytes:
    case dtVarBytes:
        maxLen = DBLENGTH(std::max<Integer>(size, 0));
        break;
    case dtFMTBCD:
    case dtExtended:
        if (Compact) {
            maxLen = 19;
        } else {
            maxLen = 68;
            Binding.wType = DBTYPE_STR;
        }
        break;
    case dtXML:
        maxLen = sizeof(VARIANT);
        Binding.wType = DBTYPE_VARIANT;
        break;
    default:
        maxLen = 0;
        break;
    }

    // Compact takes a null long value as an empty one of the plain type.
    if (Compact && IsBlobType(dataType) && !HasValue(param)) {
        Binding.wType = dataType == dtBlob ? DBTYPE_BYTES : DBTYPE_WSTR;
        maxLen = 0;
    }

    const bool byRefKind = dataType == dtAStr || dataType == dtBlob || dataType == dtMemo || dataType == dtBytes ||
                           dataType == dtVarBytes || dataType == dtWStr || dataType == dtWideMemo ||
                           dataType == dtXML;
    const bool blobOutputInPlace = IsBlobType(dataType) && output && modern;
    if (!Compact && ((direction == pdInput && byRefKind) || IsBlobType(dataType)) && !blobOutputInPlace) {
        if (dataType == dtBlob || dataType == dtBytes || dataType == dtVarBytes)
            Binding.wType = DBTYPE_BYREF | DBTYPE_BYTES;
        else
            Binding.wType = DBTYPE_BYREF | (ValueIsWide(param) ? DBTYPE_WSTR : DBTYPE_STR);
        maxLen = sizeof(void*);
    } else if ((direction == pdOutput || direction == pdInputOutput) && size > 0 &&
               (dataType == dtAStr || dataType == dtBytes || dataType == dtVarBytes || dataType == dtWStr)) {
        // Such an output comes back in the buffer: it gets the room of the
        // server's longest value, more only when the server can send more.
        if (!(modern && maxLen > 8000))
            maxLen = dataType == dtAStr ? 8001 : 8000;
    }
    Binding.cbMaxLen = maxLen;

    if ((Binding.wType & ~DBTYPE_BYREF) == DBTYPE_IUNKNOWN || Binding.wType == DBTYPE_TABLE) {
        auto object = std::make_unique<DBOBJECT>();
        if (Binding.wType == DBTYPE_TABLE) {
            object->dwFlags = 0;
            object->iid = IID_IRowset;
        } else {
            object->dwFlags = Binding.eParamIO == DBPARAMIO_INPUT ? 0 : STGM_READWRITE;
            object->iid = IID_ISequentialStream;
        }
        Binding.pObject = object.get();
        Objects.push_back(std::move(object));
    }
}

namespace {

// How much of a parameter's value area an execution needs cleared before
// it: all of it, but for a text held in the buffer (an output, or an input
// that may come back). That area keeps the room of the server's longest
// value (8,000 bytes), and every writer of it, WriteParamValue and the
// provider alike, ends the text it writes with its terminator: a cleared
// first character is all an area left unwritten (a null, a default) needs
// to read as empty.
DBLENGTH ParamAreaClearedLength(const DBBINDING& Binding, Word DataType)
{
    const bool text = !(Binding.wType & DBTYPE_BYREF) && ((Binding.wType == DBTYPE_WSTR && DataType == dtWStr) ||
                                                         (Binding.wType == DBTYPE_STR && DataType == dtAStr));
    return text ? std::min<DBLENGTH>(Binding.cbMaxLen, sizeof(Char)) : Binding.cbMaxLen;
}

}  // namespace

void TOLEDBCommand::WriteParamValue(Integer Index, const DBBINDING& Binding, bool Compact)
{
    TParamDesc* param = FParams.GetItems(Index);
    Byte* buffer = FParamsBuffer.data();
    Byte* value = buffer + Binding.obValue;
    const DBLENGTH maxLen = Binding.cbMaxLen;

    // The buffer was laid out cleared for this execution as far as it is
    // read (ClearParamsBuffer), so a default or a null leaves its value as
    // it is.
    assert(std::all_of(value, value + ParamAreaClearedLength(Binding, param->GetDataType()),
                       [](Byte b) { return b == 0; }));
    if (!param->GetIsBound()) {
        CommandPutAt<DBSTATUS>(buffer, Binding.obStatus, DBSTATUS_S_DEFAULT);
        return;
    }
    if (param->GetNull()) {
        CommandPutAt<DBSTATUS>(buffer, Binding.obStatus, DBSTATUS_S_ISNULL);
        return;
    }
    CommandPutAt<DBSTATUS>(buffer, Binding.obStatus, DBSTATUS_S_OK);
    const Word dataType = param->GetDataType();
    // Read in place: nothing below changes the descriptor's value.
    const Variant& v = param->StoredValue();
    auto setLength = [&](DBLENGTH Length) { CommandPutAt<DBLENGTH>(buffer, Binding.obLength, Length); };

    if (Binding.wType & DBTYPE_BYREF) {
        const void* pointer = nullptr;
        DBLENGTH length = 0;
        const DBTYPE base = Binding.wType & ~DBTYPE_BYREF;
        if (v.VarType() == (varArray | varByte)) {
            FParamsBytes.push_back(v.AsBytes());
            pointer = FParamsBytes.back().data();
            length = FParamsBytes.back().size();
        } else if (TBlob* blob = BlobOf(param)) {
            // The provider reads one piece: the value is laid out whole.
            if (blob->GetSize() == 0) {
                pointer = base == DBTYPE_WSTR ? static_cast<const void*>(EmptyWide.c_str())
                          : base == DBTYPE_STR ? static_cast<const void*>(EmptyAnsi.c_str())
                                               : nullptr;
            } else {
                TBytes bytes(blob->GetSize());
                blob->Read(0, blob->GetSize(), bytes.data());
                FParamsBytes.push_back(std::move(bytes));
                pointer = FParamsBytes.back().data();
                length = FParamsBytes.back().size();
            }
        } else if (const String* held = v.HeldText();
                   base == DBTYPE_WSTR && held && Binding.eParamIO == DBPARAMIO_INPUT && !FNonBlocking) {
            // The descriptor's own text: nothing changes it before the
            // provider has read it in Execute. A value that may come back
            // into it, and a non-blocking execution, which may read it
            // later while its owner goes on, get a copy.
            pointer = held->c_str();
            length = held->size() * sizeof(Char);
        } else if (base == DBTYPE_WSTR) {
            FParamsWideTexts.push_back(v.AsString());
            pointer = FParamsWideTexts.back().c_str();
            length = FParamsWideTexts.back().size() * sizeof(Char);
        } else if (base == DBTYPE_STR) {
            FParamsAnsiTexts.push_back(v.AsAnsiString());
            pointer = FParamsAnsiTexts.back().c_str();
            length = FParamsAnsiTexts.back().size();
        } else {
            FParamsBytes.push_back(v.VarType() == (varArray | varByte) ? v.AsBytes() : TBytes());
            pointer = FParamsBytes.back().data();
            length = DBLENGTH(std::max<Integer>(param->GetSize(), 0));
        }
        CommandPutAt(buffer, Binding.obValue, pointer);
        setLength(length);
        return;
    }

    switch (dataType) {
    case dtUnknown:
    case dtVariant:
    case dtXML: {
        VARIANT* ole = reinterpret_cast<VARIANT*>(value);
        VariantInit(ole);
        // A kind with no VARIANT of its own (an exact decimal) goes as its
        // text rather than as nothing.
        if (FAILED(VariantFromValue(v, ole)) && !v.IsEmpty() && !v.IsNull())
            VariantFromValue(Variant(v.AsString()), ole);
        break;
    }
    case dtAStr: {
        const AnsiString text = v.AsAnsiString();
        const std::size_t room = maxLen > 0 ? maxLen - 1 : 0;
        const std::size_t n = std::min(text.size(), room);
        std::memcpy(value, text.data(), n);
        if (n < maxLen)
            value[n] = 0;
        setLength(n);
        break;
    }
    case dtInt8:
    case dtUInt8:
        value[0] = static_cast<Byte>(v.AsInteger());
        break;
    case dtInt16:
        CommandPutAt<std::int16_t>(value, 0, static_cast<std::int16_t>(v.AsInteger()));
        break;
    case dtUInt16:
        CommandPutAt<std::uint16_t>(value, 0, static_cast<std::uint16_t>(v.AsInteger()));
        break;
    case dtInt32:
        CommandPutAt<std::int32_t>(value, 0, static_cast<std::int32_t>(v.AsInteger()));
        break;
    case dtUInt32:
        CommandPutAt<std::uint32_t>(value, 0, static_cast<std::uint32_t>(v.AsInt64()));
        break;
    case dtInt64:
        CommandPutAt<Int64>(value, 0, v.AsInt64());
        break;
    case dtUInt64:
        CommandPutAt<UInt64>(value, 0, v.AsUInt64());
        break;
    case dtBool:
        CommandPutAt<std::int16_t>(value, 0, v.AsBoolean() ? std::int16_t(-1) : std::int16_t(0));
        break;
    case dtFloat:
        if (Binding.wType == DBTYPE_NUMERIC) {
            DB_NUMERIC numeric{};
            BcdToNumeric(DoubleToBcd(v.AsDouble()), numeric);
            CommandPutAt(value, 0, numeric);
        } else {
            CommandPutAt<double>(value, 0, v.AsDouble());
        }
        break;
    case dtDate:
        CommandPutAt<double>(value, 0, v.AsDateTime());
        break;
    case dtTime:
        if (Binding.wType == DBTYPE_DBTIME2) {
            Word h, m, s, ms;
            DecodeTime(v.AsDateTime(), h, m, s, ms);
            DBTIME2 t{h, m, s, ULONG(ms) * 1000000u};
            CommandPutAt(value, 0, t);
        } else {
            CommandPutAt<double>(value, 0, v.AsDateTime());
        }
        break;
    case dtDateTime: {
        Word y, mo, d, h, mi, s, ms;
        DecodeDateTime(v.AsDateTime(), y, mo, d, h, mi, s, ms);
        DBTIMESTAMP t{static_cast<SHORT>(y), mo, d, h, mi, s, ULONG(ms) * 1000000u};
        CommandPutAt(value, 0, t);
        break;
    }
    case dtSQLTimeStamp: {
        const TSQLTimeStamp ts = v.AsSQLTimeStamp();
        DBTIMESTAMP t{static_cast<SHORT>(ts.Year), ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second,
                      ULONG(ts.Fractions) * 1000000u};
        CommandPutAt(value, 0, t);
        break;
    }
    case dtCurrency:
        if (Binding.wType == DBTYPE_CY)
            CommandPutAt<Int64>(value, 0, v.AsCurrency().GetScaled());
        else
            CommandPutAt<double>(value, 0, v.AsDouble());
        break;
    case dtBCD:
        if (Binding.wType == DBTYPE_NUMERIC) {
            DB_NUMERIC numeric{};
            BcdToNumeric(StrToBcd(DecimalText(v), TFormatSettings::Invariant()), numeric);
            numeric.precision = Binding.bPrecision;
            CommandPutAt(value, 0, numeric);
        } else {
            CommandPutAt<Int64>(value, 0, v.AsCurrency().GetScaled());
        }
        break;
    case dtFMTBCD:
    case dtExtended:
        if (Binding.wType == DBTYPE_NUMERIC) {
            DB_NUMERIC numeric{};
            BcdToNumeric(v.VarType() == VarFMTBcd() ? v.AsBcd()
                                                    : StrToBcd(DecimalText(v), TFormatSettings::Invariant()),
                         numeric);
            CommandPutAt(value, 0, numeric);
        } else {
            const AnsiString text = StringToAnsi(DecimalText(v));
            const std::size_t n = std::min<std::size_t>(text.size(), maxLen - 1);
            std::memcpy(value, text.data(), n);
            value[n] = 0;
            setLength(n);
        }
        break;
    case dtGuid: {
        const String text = v.AsString();
        if (!text.empty()) {
            const TGUID guid = StringToGUID(text);
            std::memcpy(value, &guid, 16);
        }
        break;
    }
    case dtSingle:
        CommandPutAt<float>(value, 0, static_cast<float>(v.AsDouble()));
        break;
    case dtBytes:
    case dtVarBytes: {
        TBytes bytes;
        if (v.VarType() == (varArray | varByte))
            bytes = v.AsBytes();
        else if (v.VarType() == varUString || v.VarType() == varString || v.VarType() == varOleStr) {
            const AnsiString text = v.AsAnsiString();
            bytes.assign(text.begin(), text.end());
        } else
            throw EDatabaseError(u"Unknown BLOB field type (must be varArray + varByte, varOleStr)");
        const std::size_t n = std::min<std::size_t>(bytes.size(), maxLen);
        std::memcpy(value, bytes.data(), n);
        setLength(n);
        break;
    }
    case dtWStr: {
        String converted;
        const String* held = v.HeldText();
        const StringView text = held != nullptr ? StringView(*held) : StringView(converted = v.AsString());
        const std::size_t room = maxLen >= 2 ? (maxLen - 2) / sizeof(Char) : 0;
        const std::size_t n = std::min(text.size(), room);
        std::memcpy(value, text.data(), n * sizeof(Char));
        std::memset(value + n * sizeof(Char), 0, sizeof(Char));
        setLength(n * sizeof(Char));
        break;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
        TBlob* blob = BlobOf(param);
        if (Binding.wType == DBTYPE_IUNKNOWN) {
            if (!blob)
                break;
            auto* created = new TOLEDBStream(blob);
            created->AddRef();  // a new object starts without references
            ComPtr<TOLEDBStream> stream = ComPtr<TOLEDBStream>::Attach(created);
            // The command holds the stream until the parameters are
            // finished; the provider reads it during Execute.
            ISequentialStream* pointer = stream.Get();
            FParamsStreams.push_back(ComPtr<IUnknown>(static_cast<IUnknown*>(pointer)));
            CommandPutAt(value, 0, pointer);
            setLength(Compact ? stream->GetSize() : ~DBLENGTH(0));
        } else if (Compact && blob && (Binding.wType == DBTYPE_WSTR || Binding.wType == DBTYPE_STR)) {
            const String text = blob->GetAsWideString();
            const std::size_t n = std::min<std::size_t>(text.size() * sizeof(Char), maxLen >= 2 ? maxLen - 2 : 0);
            std::memcpy(value, text.data(), n);
            std::memset(value + n, 0, 2);
            setLength(n);
        }
        break;
    }
    case dtTable: {
        const Variant object = param->TParamDesc::GetValue();
        if (object.VarType() == varByRef) {
            IUnknown* rowset = static_cast<IUnknown*>(object.AsByRef());
            if (rowset)
                rowset->AddRef();
            CommandPutAt(value, 0, rowset);
        }
        setLength(~DBLENGTH(0));
        break;
    }
    default:
        break;
    }
}

bool TOLEDBCommand::SameBindings(const std::vector<DBBINDING>& A, const std::vector<DBBINDING>& B)
{
    if (A.size() != B.size())
        return false;
    for (std::size_t i = 0; i < A.size(); ++i) {
        const DBBINDING& a = A[i];
        const DBBINDING& b = B[i];
        // A stream or table binding's object is the command's own: what it
        // says counts, not where it lies.
        const bool sameObject = (a.pObject == nullptr) == (b.pObject == nullptr) &&
                                (!a.pObject || (a.pObject->dwFlags == b.pObject->dwFlags &&
                                                a.pObject->iid == b.pObject->iid));
        if (!sameObject || a.iOrdinal != b.iOrdinal || a.obValue != b.obValue || a.obLength != b.obLength ||
            a.obStatus != b.obStatus || a.pTypeInfo != b.pTypeInfo || a.pBindExt != b.pBindExt ||
            a.dwPart != b.dwPart || a.dwMemOwner != b.dwMemOwner || a.eParamIO != b.eParamIO ||
            a.cbMaxLen != b.cbMaxLen || a.dwFlags != b.dwFlags || a.wType != b.wType ||
            a.bPrecision != b.bPrecision || a.bScale != b.bScale)
            return false;
    }
    return true;
}

void TOLEDBCommand::ClearParamsBuffer(DBLENGTH Size)
{
    if (FParamsBuffer.size() != Size) {
        FParamsBuffer.assign(Size, 0);
        return;
    }
    // The bindings kept (another layout freed the buffer with the old
    // accessor), so the layout of the last execution: each area is cleared
    // as far as this execution reads it (ParamAreaClearedLength).
    Byte* buffer = FParamsBuffer.data();
    const std::vector<DBBINDING>& bindings = FParamsAccessorData.rgBindings;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const DBBINDING& b = bindings[i];
        assert(b.obStatus < b.obValue && b.obValue + b.cbMaxLen <= Size);
        std::memset(buffer + b.obStatus, 0, b.obValue - b.obStatus);
        std::memset(buffer + b.obValue, 0,
                    ParamAreaClearedLength(b, FParams.GetItems(static_cast<Integer>(i))->GetDataType()));
    }
}

void TOLEDBCommand::CreateParamAccessor()
{
    FCanReadParams = false;
    // The previous execution's values go; its accessor stays for now.
    ClearParamsValues();
    const Integer count = FParams.GetCount();
    try {
        const bool compact = FConnection->IsCompact();
        const Integer serverVer = FConnection->GetDBMSPrimaryVer();
        const Integer providerVer = FConnection->GetProviderPrimaryVer();
        std::vector<DBBINDING> bindings(static_cast<std::size_t>(count), DBBINDING{});
        std::vector<std::unique_ptr<DBOBJECT>> objects;
        DBLENGTH offset = 0;
        for (Integer i = 0; i < count; ++i) {
            DBBINDING& b = bindings[static_cast<std::size_t>(i)];
            FillBinding(i, b, serverVer, providerVer, compact, objects);
            b.obStatus = offset;
            b.obLength = offset + LengthOffset;
            b.obValue = offset + ValueOffset;
            offset = Align8(b.obValue + b.cbMaxLen);
        }
        // The accessor of the provider command held now serves again while
        // the bindings keep their shape: a prepared call's executions differ
        // only in their values.
        const bool keep = FParamsAccessorData.Accessor &&
                          FParamsAccessorData.ExecuteParams.hAccessor != DB_NULL_HACCESSOR &&
                          SameBindings(bindings, FParamsAccessorData.rgBindings);
        if (!keep) {
            FreeParamsAccessor();
            FParamsAccessorData.rgBindings = std::move(bindings);
            FParamsObjects = std::move(objects);
        }
        FParamsAccessorData.ExecuteParams.cParamSets = 1;
        ClearParamsBuffer(offset);
        for (Integer i = 0; i < count; ++i) {
            const DBBINDING& b = FParamsAccessorData.rgBindings[static_cast<std::size_t>(i)];
            if (b.eParamIO & DBPARAMIO_INPUT)
                WriteParamValue(i, b, compact);
        }
        FParamsAccessorData.ExecuteParams.pData = FParamsBuffer.data();
        if (keep) {
            FParamsAccessorDataAvaible = true;
            return;
        }
        FParamsAccessorData.Accessor = CheckQueryInterface<IAccessor>(FICommandText.Get());
        std::vector<DBBINDSTATUS> statuses(static_cast<std::size_t>(count));
        Check(FParamsAccessorData.Accessor->CreateAccessor(
            DBACCESSOR_PARAMETERDATA, DBCOUNTITEM(count), FParamsAccessorData.rgBindings.data(), offset,
            &FParamsAccessorData.ExecuteParams.hAccessor, statuses.data()));
        FParamsAccessorDataAvaible = true;
    } catch (...) {
        FreeParamsAccessor();
        throw;
    }
}

// ---------------------------------------------------------------------------
// Execute

String TOLEDBCommand::ParamStatusText(DBSTATUS Status)
{
    switch (Status) {
    case 0:
    case 3:
    case 8:
    case 13:
        return String();
    case 1:
        return u"invalid ParamType";
    case 2:
        return u"invalid Value";
    case 4:
        return u"data truncated";
    case 5:
        return u"sign mismatch";
    case 6:
        return u"data overflow";
    case 7:
        return u"could not allocate memory for return data";
    case 10:
        return u"the data value violates the integrity constraints for the column";
    case 11:
        return u"the data value violates the schema's constraint for the column";
    case 12:
        return u"bad status";
    default:
        return u"unknown status";
    }
}

String TOLEDBCommand::AnalyzeParamsStatus(HRESULT Status)
{
    if (Status == DB_S_ERRORSOCCURRED) {
        FLastExecWarning = true;
        return String();
    }
    if (!FAILED(Status))
        return String();
    if (Status == DB_E_OBJECTOPEN)
        return u"Cannot execute command in current transaction context until previous opened DataSet (CursorType "
               u"is ctDefaultResultSet) is fetched to end";
    if (FParamsBuffer.empty())
        return String();
    String result;
    for (std::size_t i = 0; i < FParamsAccessorData.rgBindings.size(); ++i) {
        const DBSTATUS status = CommandGetAt<DBSTATUS>(FParamsBuffer.data(), FParamsAccessorData.rgBindings[i].obStatus);
        const String text = ParamStatusText(status);
        if (text.empty())
            continue;
        const TParamDesc* param = FParams.GetItems(static_cast<Integer>(i));
        const String name = param->GetName().empty() ? IntToStr(Int64(i)) : u":" + param->GetName();
        if (!result.empty())
            result += u"\n";
        result += Format(u"Parameter[%d] %s - %s (Status = %Xh).",
                         {static_cast<Integer>(i), name, text, static_cast<Integer>(status)});
    }
    return result;
}

void TOLEDBCommand::ExecuteAndTakeResults()
{
    FLastExecWarning = false;
    bool pending = false;
    if (!FIMultipleResults) {
        if (!FPrepared)
            SetCommandProp();
        const IID& riid = FRequestIUnknown || FNonBlocking ? IID_IUnknown
                          : HasOutputStream()               ? IID_ISequentialStream
                                                            : IID_NULL;
        FWaitForBreak = false;
        bool hasTable = false;
        for (Integer i = 0; i < FParams.GetCount(); ++i)
            hasTable = hasTable || FParams.GetItems(i)->GetDataType() == dtTable;
        ComPtr<IUnknown> result;
        try {
            if (FRPCCall || hasTable)
                SetParameterInfo();
            DBROWCOUNT rows = -1;
            HRESULT hr;
            if (FParams.GetCount() > 0) {
                CreateParamAccessor();
                hr = FICommandText->Execute(nullptr, riid, &FParamsAccessorData.ExecuteParams, &rows,
                                            riid == IID_NULL ? nullptr : result.Put());
            } else {
                hr = FICommandText->Execute(nullptr, riid, nullptr, &rows,
                                            riid == IID_NULL ? nullptr : result.Put());
            }
            FRowsAffected = static_cast<Integer>(rows);
            if (FNonBlocking && hr == DB_S_ASYNCHRONOUS) {
                pending = true;
            } else {
                FLastExecWarning = hr == DB_S_ERRORSOCCURRED;
                Check(hr, [this](HRESULT Status) { return AnalyzeParamsStatus(Status); });
            }
        } catch (const EOLEDBError& E) {
            const bool timeout = E.GetOLEDBErrorCode() == CommandTimeout;
            result = nullptr;
            FIUnknown = nullptr;
            ClearIMultipleResults();
            FISSAsynchStatus = nullptr;
            // A time-out leaves the server's plan in doubt: the next
            // execution prepares again.
            if (timeout && FPrepared) {
                try {
                    Unprepare();
                } catch (const Exception&) {
                }
            }
            throw;
        } catch (...) {
            result = nullptr;
            FIUnknown = nullptr;
            ClearIMultipleResults();
            FISSAsynchStatus = nullptr;
            throw;
        }

        if (result && FRequestIUnknown) {
            if (FRequestMultipleResults) {
                FIMultipleResults = CheckQueryInterface<IMultipleResults>(result.Get());
                FIAbort = result.As<ISSAbort>();
            } else {
                FIUnknown = result;
            }
        } else if (!FRequestIUnknown && pending && result) {
            FISSAsynchStatus = result.As<ISSAsynchStatus>();
        }
    }
    if (FRequestIUnknown && FIMultipleResults) {
        if (FNextResultRequested) {
            FIUnknown = std::move(FIUnknownNext);
            FRowsAffected = FRowsAffectedNext;
            FNextResultRequested = false;
        } else {
            GetNextResult(FIUnknown, FRowsAffected);
        }
    }
}

void TOLEDBCommand::Execute(Integer /*Iters*/)
{
    if (FCursorState != csInactive && FCursorState != csPrepared)
        return;
    FExecuting = true;
    FCursorState = csExecuting;
    try {
        const bool plain = FQueryIntCnt == 0 && IsPlainDirectExecution();
        if (!plain || !TakeIdleCommand())
            QueryIntf(false);
        FIdleEligible = plain;
        FIdleExecutedCleanly = false;
        ExecuteAndTakeResults();
        FIdleExecutedCleanly = true;
        // A non-blocking start is waited for by a worker; its end is
        // delivered on this thread when it pumps messages.
        if (FNonBlocking && !FRequestIUnknown && FISSAsynchStatus) {
            StartAsynchWait();
            return;
        }
    } catch (...) {
        FISSAsynchStatus = nullptr;
        try {
            EndExecute(false);
        } catch (const Exception&) {
            // The execution's own error is the one to report.
        }
        ClearIMultipleResults();
        FIUnknownNext = nullptr;
        FIUnknown = nullptr;
        FreeParamsAccessor();
        throw;
    }
    EndExecute(true);
}

void TOLEDBCommand::EndExecute(bool Success)
{
    struct TFinish {
        TOLEDBCommand* Command;
        bool Success;
        ~TFinish() noexcept(false)
        {
            Command->ReleaseIntf();
            Command->FCursorState = Command->FIUnknown ? csExecuted : csInactive;
            Command->FExecuting = false;
        }
    };
    {
        TFinish finish{this, Success};
        RequestParamsIfPossible();
    }
    if (FAfterExecute)
        FAfterExecute(Success);
}

void TOLEDBCommand::Close()
{
    ClearIMultipleResults();
    FIUnknownNext = nullptr;
    FNextResultRequested = false;
    FIUnknown = nullptr;
    RequestParamsIfPossible();
}

void TOLEDBCommand::BreakExec()
{
    std::lock_guard<std::mutex> lock(FBreakExecCS);
    // A non-blocking wait notices the flag within one poll and aborts.
    if (FExecutor) {
        FExecutor->GetThread()->Terminate();
        return;
    }
    if (FICommandText)
        Check(FICommandText->Cancel());
    FWaitForBreak = true;
}

// ---------------------------------------------------------------------------
// Results and output parameters

// GetNextResult is in OLEDBAccessExecute.cpp.

void TOLEDBCommand::RequestParamsIfPossible()
{
    if (FIUnknown)
        return;
    if (FIMultipleResults) {
        if (!FNextResultRequested) {
            GetNextResult(FIUnknownNext, FRowsAffectedNext);
            FNextResultRequested = true;
        }
        if (FIMultipleResults || FIUnknownNext)
            return;
    }
    ReadOutParams();
}

void TOLEDBCommand::ReadOutParams()
{
    if (!FParamsAccessorDataAvaible || FParams.GetCount() == 0)
        return;
    try {
        for (Integer i = 0; i < FParams.GetCount(); ++i)
            ReadParamValue(i);
    } catch (...) {
        FreeParamsAccessor();
        FCanReadParams = true;
        throw;
    }
    // The accessor stays with the provider command for the next execution.
    ClearParamsValues();
    FCanReadParams = true;
    if (FReadParams && FConnection)
        FReadParams();
}

void TOLEDBCommand::ReadParamValue(Integer Index)
{
    TParamDesc* param = FParams.GetItems(Index);
    const Word dataType = param->GetDataType();
    const TParamDirection direction = param->GetParamType();
    const bool blobKind = IsBlobType(dataType) || dataType == dtTable || dataType == dtXML;
    if (!IsOutputDirection(direction) && !(direction == pdUnknown && !blobKind))
        return;
    if (static_cast<std::size_t>(Index) >= FParamsAccessorData.rgBindings.size())
        return;
    const DBBINDING& b = FParamsAccessorData.rgBindings[static_cast<std::size_t>(Index)];
    Byte* buffer = FParamsBuffer.data();
    const DBSTATUS status = CommandGetAt<DBSTATUS>(buffer, b.obStatus);
    const DBLENGTH length = CommandGetAt<DBLENGTH>(buffer, b.obLength);
    const Byte* value = buffer + b.obValue;

    const bool unavailable = status == DBSTATUS_E_BADACCESSOR || status == DBSTATUS_E_UNAVAILABLE;
    if (status == DBSTATUS_S_ISNULL || (unavailable && (param->GetNull() || direction != pdInputOutput))) {
        param->SetNull(true);
    }
    if (unavailable)
        return;
    if (status == DBSTATUS_S_ISNULL && !IsBlobType(dataType))
        return;

    switch (dataType) {
    case dtUnknown:
    case dtVariant:
    case dtXML:
        param->SetValue(VariantToValue(*reinterpret_cast<const VARIANT*>(value)));
        VariantClear(reinterpret_cast<VARIANT*>(buffer + b.obValue));
        break;
    case dtAStr: {
        const char* text = reinterpret_cast<const char*>(value);
        param->SetValue(Variant(AnsiString(text, strnlen(text, b.cbMaxLen))));
        break;
    }
    case dtInt8:
        param->SetValue(Variant(static_cast<std::int8_t>(value[0])));
        break;
    case dtUInt8:
        param->SetValue(Variant(static_cast<Byte>(value[0])));
        break;
    case dtInt16:
        param->SetValue(Variant(CommandGetAt<std::int16_t>(value, 0)));
        break;
    case dtUInt16:
        param->SetValue(Variant(CommandGetAt<std::uint16_t>(value, 0)));
        break;
    case dtInt32:
        param->SetValue(Variant(CommandGetAt<std::int32_t>(value, 0)));
        break;
    case dtUInt32:
        param->SetValue(Variant(CommandGetAt<std::uint32_t>(value, 0)));
        break;
    case dtInt64:
        param->SetValue(Variant(CommandGetAt<Int64>(value, 0)));
        break;
    case dtUInt64:
        param->SetValue(Variant(CommandGetAt<UInt64>(value, 0)));
        break;
    case dtBool:
        param->SetValue(Variant(CommandGetAt<std::int16_t>(value, 0) != 0));
        break;
    case dtFloat:
    case dtCurrency:
        if (b.wType == DBTYPE_NUMERIC)
            param->SetValue(Variant(NumericToDouble(CommandGetAt<DB_NUMERIC>(value, 0))));
        else
            param->SetValue(Variant(CommandGetAt<double>(value, 0)));
        break;
    case dtDate:
        param->SetValue(Variant::FromDateTime(CommandGetAt<double>(value, 0)));
        break;
    case dtTime:
        if (b.wType == DBTYPE_DBTIME2) {
            const DBTIME2 t = CommandGetAt<DBTIME2>(value, 0);
            param->SetValue(Variant::FromDateTime(
                EncodeTime(t.hour, t.minute, t.second, static_cast<Word>(t.fraction / 1000000u))));
        } else {
            param->SetValue(Variant::FromDateTime(CommandGetAt<double>(value, 0)));
        }
        break;
    case dtDateTime: {
        const DBTIMESTAMP t = CommandGetAt<DBTIMESTAMP>(value, 0);
        param->SetValue(Variant::FromDateTime(EncodeDateTime(static_cast<Word>(t.year), t.month, t.day, t.hour,
                                                             t.minute, t.second,
                                                             static_cast<Word>(t.fraction / 1000000u))));
        break;
    }
    case dtSQLTimeStamp: {
        const DBTIMESTAMP t = CommandGetAt<DBTIMESTAMP>(value, 0);
        TSQLTimeStamp ts{static_cast<Word>(t.year), t.month, t.day, t.hour, t.minute, t.second,
                         t.fraction / 1000000u};
        param->SetValue(VarSQLTimeStampCreate(ts));
        break;
    }
    case dtBCD:
        if (b.wType == DBTYPE_NUMERIC) {
            TBcd bcd;
            NumericToBcd(CommandGetAt<DB_NUMERIC>(value, 0), bcd);
            param->SetValue(VarFMTBcdCreate(bcd));
        } else {
            TBcd bcd;
            CurrToBCD(Currency::FromScaled(CommandGetAt<Int64>(value, 0)), bcd);
            param->SetValue(VarFMTBcdCreate(bcd));
        }
        break;
    case dtFMTBCD:
    case dtExtended:
        if (FConnection->IsCompact() || b.wType == DBTYPE_NUMERIC) {
            TBcd bcd;
            NumericToBcd(CommandGetAt<DB_NUMERIC>(value, 0), bcd);
            param->SetValue(VarFMTBcdCreate(bcd));
        } else {
            const char* text = reinterpret_cast<const char*>(value);
            const String decimal = AnsiToString(AnsiString(text, strnlen(text, b.cbMaxLen)));
            param->SetValue(VarFMTBcdCreate(StrToBcd(decimal, TFormatSettings::Invariant())));
        }
        break;
    case dtGuid: {
        TGUID guid;
        std::memcpy(&guid, value, 16);
        param->SetValue(Variant(GUIDToString(guid)));
        break;
    }
    case dtSingle:
        param->SetValue(Variant(CommandGetAt<float>(value, 0)));
        break;
    case dtWStr: {
        const Char* text = reinterpret_cast<const Char*>(value);
        std::size_t n = 0;
        while (n < b.cbMaxLen / sizeof(Char) && text[n] != 0)
            ++n;
        param->SetValue(Variant(String(text, n)));
        break;
    }
    case dtBytes:
    case dtVarBytes: {
        // An emptied value comes back with length 0: it is stored empty,
        // not left holding what was sent.
        const std::size_t n = std::min<std::size_t>(length, b.cbMaxLen);
        param->SetValue(Variant(TBytes(value, value + n)));
        break;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
        ISequentialStream* stream = nullptr;
        if ((b.wType & ~DBTYPE_BYREF) == DBTYPE_IUNKNOWN && b.cbMaxLen >= sizeof(void*))
            std::memcpy(&stream, value, sizeof stream);
        if (status == DBSTATUS_S_ISNULL && !(stream && length >= 1)) {
            ComPtr<ISequentialStream>::Attach(stream);  // released unread
            CommandPutAt<DBSTATUS>(buffer, b.obStatus, DBSTATUS_S_ISNULL);
            break;
        }
        if (!stream)
            break;
        param->CheckObject();
        TBlob* blob = BlobOf(param);
        if (!blob) {
            ComPtr<ISequentialStream>::Attach(stream);
            break;
        }
        blob->Clear();
        ReadBlobFromStream(stream, 0, blob, false, FCompressBlob);
        param->SetNull(false);
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Properties (procedure calls are in OLEDBAccessProcs.cpp)

bool TOLEDBCommand::SetProp(Integer Prop, const Variant& Value)
{
    switch (Prop) {
    case propCanReadParams:
        FCanReadParams = Value.AsBoolean();
        return true;
    case propStoredProcCall:
        FIsSProc = Value.AsBoolean();
        return true;
    case propUseDescribeParams:
        FUseDescribeParams = Value.AsBoolean();
        return true;
    case propCommandTimeout:
        FCommandTimeout = Value.AsInteger();
        return true;
    case propNotification:
        FNotification = Value.AsBoolean();
        return true;
    case propNotificationMessage:
        FNotificationMessage = Value.AsString();
        return true;
    case propNotificationService:
        FNotificationService = Value.AsString();
        return true;
    case propNotificationTimeout:
        if (Value.AsInteger() < 0)
            throw Exception(u"Notification time-out must not be negative");
        FNotificationTimeout = Value.AsInteger();
        return true;
    case propNonBlocking:
        FNonBlocking = Value.AsBoolean();
        return true;
    case propOutputStream:
        SetOutputStream(Value.IsEmpty() || Value.IsNull() ? nullptr : static_cast<TStream*>(Value.AsByRef()));
        return true;
    case propOutputEncoding:
        FOutputEncoding = static_cast<TOLEDBOutputEncoding>(Value.AsInteger());
        return true;
    case propSensibleBCDMapping:
        FSensibleBCDMapping = Value.AsBoolean();
        return true;
    default:
        return TCRCommand::SetProp(Prop, Value);
    }
}

bool TOLEDBCommand::GetProp(Integer Prop, Variant& Value)
{
    switch (Prop) {
    case propRowsAffected:
        Value = FRowsAffected == -1 ? 0 : FRowsAffected;
        return true;
    case propCanReadParams:
        Value = FCanReadParams && !FIUnknown && !FIMultipleResults;
        return true;
    case propStoredProcCall:
        Value = FIsSProc;
        return true;
    case propUseDescribeParams:
        Value = FUseDescribeParams;
        return true;
    case propNonBlocking:
        Value = FNonBlocking;
        return true;
    case propWideMemos:
        Value = FDelayedSubsciption;
        return true;
    default:
        return TCRCommand::GetProp(Prop, Value);
    }
}
