// The error path of the OLE DB connection. A provider leaves the details of
// a failure in the calling thread's error object: a description and one
// record per message, each record with a custom object that gives SQL
// Server's fields. The path turns them into one exception: an EMSError when
// any record came from the server (its message is every server message in
// record order, its fields those of the last record), else an EOLEDBError
// with the description; each record also becomes a sub-error.
//
// The same path delivers informational messages: with no failure (code 0)
// and an information handler set, the server messages go to the handler
// and nothing is raised.
#include "sqlserver/OLEDBAccess.h"

#include "rtl/Format.h"

#include <cassert>

// ---------------------------------------------------------------------------
// Error objects

TOLEDBErrors& TOLEDBErrors::operator=(const TOLEDBErrors& Source)
{
    if (this != &Source)
        Assign(Source);
    return *this;
}

TOLEDBErrors::~TOLEDBErrors() = default;

EOLEDBError* TOLEDBErrors::GetError(Integer Index) const
{
    if (Index < 0 || Index >= GetCount())
        throw EListError(u"List index out of bounds (%d)", {Index});
    return FList[static_cast<std::size_t>(Index)].get();
}

void TOLEDBErrors::Add(std::unique_ptr<EOLEDBError> Error)
{
    assert(Error);
    FList.push_back(std::move(Error));
}

void TOLEDBErrors::Clear()
{
    FList.clear();
}

void TOLEDBErrors::Assign(const TOLEDBErrors& Source)
{
    if (this == &Source)
        return;
    Clear();
    Append(Source);
}

void TOLEDBErrors::Append(const TOLEDBErrors& Source)
{
    // Source may be this list: copy first, then add.
    std::vector<std::unique_ptr<EOLEDBError>> copies;
    copies.reserve(Source.FList.size());
    for (const auto& e : Source.FList)
        copies.push_back(e->Clone());
    for (auto& c : copies)
        FList.push_back(std::move(c));
}

void EOLEDBError::Assign(const EOLEDBError& Source)
{
    if (this == &Source)
        return;
    FOLEDBErrorCode = Source.FOLEDBErrorCode;
    Fiid = Source.Fiid;
    FComponent = Source.FComponent;
    FErrors.Assign(Source.FErrors);
}

std::unique_ptr<EOLEDBError> EOLEDBError::Clone() const
{
    auto copy = std::make_unique<EOLEDBError>(FErrorCode, GetMessage());
    copy->Assign(*this);
    return copy;
}

EMSError::EMSError(const SSERRORINFO& ServerErrorInfo, const String& Msg, HRESULT OLEDBErrorCode)
    : EOLEDBError(ServerErrorInfo.lNative, Msg)
{
    FOLEDBErrorCode = OLEDBErrorCode;
    FMSSQLErrorCode = ServerErrorInfo.lNative;
    FServerName = ServerErrorInfo.pwszServer ? String(ServerErrorInfo.pwszServer) : String();
    FProcName = ServerErrorInfo.pwszProcedure ? String(ServerErrorInfo.pwszProcedure) : String();
    FState = ServerErrorInfo.bState;
    FSeverityClass = ServerErrorInfo.bClass;
    FLineNumber = ServerErrorInfo.wLineNumber;
    FLastMessage = ServerErrorInfo.pwszMessage ? String(ServerErrorInfo.pwszMessage) : String();
}

EMSError::EMSError(Integer NativeError, const String& Msg, const String& LastMessage, const String& ServerName,
                   const String& ProcName, Byte State, Byte SeverityClass, Word LineNumber)
    : EOLEDBError(NativeError, Msg), FMSSQLErrorCode(NativeError), FServerName(ServerName), FProcName(ProcName),
      FState(State), FSeverityClass(SeverityClass), FLineNumber(LineNumber), FLastMessage(LastMessage)
{
}

bool EMSError::IsFatalError() const
{
    if (FSeverityClass >= 20)
        return true;
    if (FState != 1)
        return false;
    // Below class 20 the server reports a lost connection only through
    // these network errors (and the low numbers of class 16).
    const Integer n = FErrorCode;
    if (FSeverityClass == 16)
        return n <= 17 || n == 10054 || n == 233 || n == 64 || n == 232;
    if (FSeverityClass == 10)
        return n == 10054;
    return false;
}

void EMSError::Assign(const EOLEDBError& Source)
{
    EOLEDBError::Assign(Source);
    if (const auto* ms = dynamic_cast<const EMSError*>(&Source); ms != nullptr && ms != this) {
        FMSSQLErrorCode = ms->FMSSQLErrorCode;
        FServerName = ms->FServerName;
        FProcName = ms->FProcName;
        FState = ms->FState;
        FSeverityClass = ms->FSeverityClass;
        FLineNumber = ms->FLineNumber;
        FLastMessage = ms->FLastMessage;
    }
}

std::unique_ptr<EOLEDBError> EMSError::Clone() const
{
    auto copy = std::make_unique<EMSError>(*this);
    return copy;
}

void AppendErrorMessage(Exception& E, const String& Text)
{
    if (Text.empty())
        return;
    E.SetMessage(E.GetMessage() + u"\n" + Text);
}

std::unique_ptr<EOLEDBError> MergeErrors(const EOLEDBError& First, const EOLEDBError& Second)
{
    const String msg = First.GetMessageWide() + u"\r\n" + Second.GetMessageWide();
    std::unique_ptr<EOLEDBError> result;
    if (dynamic_cast<const EMSError*>(&First) || dynamic_cast<const EMSError*>(&Second)) {
        // The fields come from the second error; when only the first came
        // from the server, the second's code stands in for the native one.
        result = std::make_unique<EMSError>(Second.GetErrorCode(), msg, String(), String(), String(), 0, 0, 0);
    } else {
        result = std::make_unique<EOLEDBError>(Second.GetErrorCode(), msg);
    }
    result->Assign(Second);
    TOLEDBErrors subErrors(First.GetErrors());
    subErrors.Append(Second.GetErrors());
    result->GetErrors().Assign(subErrors);
    return result;
}

void RaiseQueryInterfaceFailed()
{
    EOLEDBError e(E_NOINTERFACE, u"QueryInterface failed");
    e.SetOLEDBErrorCode(E_NOINTERFACE);
    throw e;
}

// ---------------------------------------------------------------------------
// The connection's check

namespace {

// The server fields of one record, with the provider's buffers freed.
struct TServerRecord {
    bool Present = false;
    SSERRORINFO Info{};
    String Message;
    String Server;
    String Procedure;
};

TServerRecord ReadServerRecord(IErrorRecords* Records, ULONG Index, bool& HasCustom)
{
    TServerRecord r;
    ComPtr<IUnknown> custom;
    HasCustom = false;
    if (Records->GetCustomErrorObject(Index, IID_ISQLServerErrorInfo, custom.Put()) != S_OK || !custom)
        return r;
    ComPtr<ISQLServerErrorInfo> server = custom.As<ISQLServerErrorInfo>();
    if (!server)
        return r;
    HasCustom = true;
    SSERRORINFO* info = nullptr;
    OLECHAR* strings = nullptr;
    if (server->GetErrorInfo(&info, &strings) == S_OK && info != nullptr) {
        r.Present = true;
        r.Info = *info;
        r.Message = info->pwszMessage ? String(info->pwszMessage) : String();
        r.Server = info->pwszServer ? String(info->pwszServer) : String();
        r.Procedure = info->pwszProcedure ? String(info->pwszProcedure) : String();
    }
    FreeCoMem(info);
    FreeCoMem(strings);
    // The copy no longer points into the freed buffer.
    r.Info.pwszMessage = nullptr;
    r.Info.pwszServer = nullptr;
    r.Info.pwszProcedure = nullptr;
    return r;
}

// Completes a Compact description that ends in a bracketed list of blanks
// ("... [ name, , ]") with the record's error parameters.
String CompleteCompactMessage(const String& Description, IErrorRecords* Records, ULONG Index)
{
    String msg = Description;
    if (msg.empty() || msg.back() != u']')
        return msg;
    std::size_t pos = msg.rfind(u'[');
    if (pos == String::npos)
        return msg;
    DISPPARAMS params{};
    if (Records->GetErrorParameters(Index, &params) != S_OK)
        return msg;
    for (UINT i = 0; i < params.cArgs; ++i) {
        String text;
        try {
            text = VariantToValue(params.rgvarg[i]).AsString();
        } catch (const Exception&) {
            text.clear();
        }
        // Move to the next "," or "]"; none is left once on the closing one.
        if (msg[pos] == u']')
            break;
        std::size_t next = pos + 1;
        while (next < msg.size() && msg[next] != u',' && msg[next] != u']')
            ++next;
        if (next >= msg.size())
            break;
        const Char before = msg[next - 1];
        String insert = before == u'[' ? text : before == u',' ? u" " + text : u": " + text;
        msg.insert(next, insert);
        pos = next + insert.size();
    }
    for (UINT i = 0; i < params.cArgs; ++i)
        VariantClear(&params.rgvarg[i]);
    FreeCoMem(params.rgvarg);
    FreeCoMem(params.rgdispidNamedArgs);
    return msg;
}

} // namespace

void TOLEDBConnection::Check(HRESULT Status, TObject* Component, const TOLEDBAnalyzeProc& Analyze)
{
    if (Status == S_OK || Status == DB_S_ERRORSOCCURRED)
        return;
    if (Status == DB_S_COMPACT_MULTIPLECHANGES && IsCompact())
        return;
    OLEDBError(Status, Component, Analyze);
}

void TOLEDBConnection::OLEDBError(HRESULT ErrorCode, TObject* Component, const TOLEDBAnalyzeProc& Analyze)
{
    if (ErrorCode == 0 && !FOnInfoMessage)
        return;

    ComPtr<IErrorInfo> errorInfo;
    String description;
    ComPtr<IErrorRecords> records;
    ULONG recordCount = 0;
    if (GetErrorInfo(0, errorInfo.Put()) == S_OK && errorInfo) {
        TBStr desc;
        if (errorInfo->GetDescription(desc.Put()) == S_OK)
            description = desc.ToString();
        records = errorInfo.As<IErrorRecords>();
        if (records && records->GetRecordCount(&recordCount) != S_OK)
            recordCount = 0;
    }

    // Server messages, last record first: the last one gives the fields,
    // earlier ones are put in front.
    String joined;
    bool anyServer = false;
    TServerRecord kept;
    for (ULONG i = recordCount; i-- > 0;) {
        bool hasCustom = false;
        TServerRecord r = ReadServerRecord(records.Get(), i, hasCustom);
        if (!r.Present)
            continue;
        if (!anyServer) {
            kept = r;
            joined = r.Message;
            anyServer = true;
        } else {
            joined = r.Message + u"\r\n" + joined;
        }
    }

    std::unique_ptr<EOLEDBError> error;
    if (anyServer) {
        error = std::make_unique<EMSError>(kept.Info.lNative, joined, kept.Message, kept.Server, kept.Procedure,
                                           kept.Info.bState, kept.Info.bClass, kept.Info.wLineNumber);
    } else {
        if (ErrorCode == 0)
            return;
        String msg = description;
        if (msg.empty())
            msg = Format(u"OLE DB error occurred. Code %Xh", {static_cast<Integer>(ErrorCode)});
        if (ErrorCode == CO_E_NOTINITIALIZED)
            msg += u".\r\nCoInitialize has not been called.";
        error = std::make_unique<EOLEDBError>(ErrorCode, msg);
    }

    if (Analyze)
        AppendErrorMessage(*error, Analyze(ErrorCode));
    error->SetComponent(Component);
    error->SetOLEDBErrorCode(ErrorCode);

    for (ULONG i = 0; i < recordCount; ++i) {
        bool hasCustom = false;
        TServerRecord r = ReadServerRecord(records.Get(), i, hasCustom);
        if (!hasCustom)
            continue;
        std::unique_ptr<EOLEDBError> sub;
        if (r.Present) {
            sub = std::make_unique<EMSError>(r.Info.lNative, r.Message, r.Message, r.Server, r.Procedure,
                                             r.Info.bState, r.Info.bClass, r.Info.wLineNumber);
        } else {
            String text = description;
            if (IsCompact()) {
                text = CompleteCompactMessage(description, records.Get(), i);
                error->SetMessage(text);
            }
            sub = std::make_unique<EOLEDBError>(ErrorCode, text);
        }
        ERRORINFO basic{};
        if (records->GetBasicErrorInfo(i, &basic) == S_OK) {
            sub->SetOLEDBErrorCode(basic.hrError);
            sub->Setiid(basic.iid);
        }
        error->GetErrors().Add(std::move(sub));
    }

    if (ErrorCode != 0) {
        if (FOnError && !OLEDBDeferErrorHandler) {
            bool fail = true;
            DoError(*error, fail);
            if (!fail)
                throw EAbort(u"Operation aborted");
        }
        error->Raise();
    }
    if (auto* ms = dynamic_cast<EMSError*>(error.get()))
        FOnInfoMessage(*ms);
}
