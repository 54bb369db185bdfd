// The server connection and command of the provider-independent layer: the
// connection's error loop with reconnection, the command's SQL handling and
// the parameter scan that turns named markers into positional ones.

#include "framework/CRAccess.h"

#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"

#include <cassert>
#include <vector>

Cardinal ElapsedTicks(Cardinal Start, Cardinal Finish)
{
    if (Finish >= Start)
        return Finish - Start;
    return (0xFFFFFFFFu - Start) + Finish + 1;
}

// ---------------------------------------------------------------------------
// TCRCommandClass

std::unique_ptr<TCRCommand> TCRCommandClass::NewInstance() const
{
    throw EAbstractError(u"Abstract Error");
}

TTableInfoClass TCRCommandClass::GetTableInfoClass() const { return TableInfoClassOf<TCRTableInfo>(); }

TSQLInfoClass TCRCommandClass::GetSQLInfoClass() const { return SQLInfoClassOf<TSQLInfo>(); }

TSQLParserClass TCRCommandClass::GetParserClass() const { return SQLParserClassOf<TSQLParser>(); }

TMapRulesClass TCRCommandClass::GetMapRulesClass() const { return MapRulesClassOf<TCRMapRules>(); }

// ---------------------------------------------------------------------------
// TCRConnection

TCRConnection::TCRConnection() : FHttpOptions(std::make_unique<THttpOptions>()) {}

TCRConnection::~TCRConnection()
{
    // The transaction lists this connection; it goes first so that nothing
    // is left pointing at a half-destroyed object.
    FInternalTransaction.reset();
    FSQLInfo.reset();
    FHttpOptions.reset();
    FDataTypeMap.reset();
}

std::unique_ptr<TSQLInfo> TCRConnection::CreateSQLInfo()
{
    const TCRCommandClass* CommandClass = GetCommandClass();
    return CommandClass->GetSQLInfoClass()(CommandClass->GetParserClass());
}

std::unique_ptr<TCRMapRules> TCRConnection::CreateDataTypeMap() { return GetCommandClass()->GetMapRulesClass()(); }

void TCRConnection::Enlist(TCRTransaction* /*Transaction*/)
{
    throw Exception(u"MS DTC transactions not supported");
}

void TCRConnection::UnEnlist(TCRTransaction* /*Transaction*/)
{
    throw Exception(u"MS DTC transactions not supported");
}

void TCRConnection::DoError(Exception& E, bool& Fail)
{
    Integer Attempt = 0;
    while (!FInProcessError) {
        bool Reconnect = Attempt > 0;
        bool Reexecute = false;
        TConnLostCause ConnLostCause = clUnknown;

        if (FOnError) {
            FInProcessError = true;
            try {
                FOnError(E, Fail, Reconnect, Reexecute, Attempt, ConnLostCause);
            } catch (...) {
                FInProcessError = false;
                throw;
            }
            FInProcessError = false;
        }
        // The handler is told every attempt number, but once the bound is
        // reached its wish to try again is overruled and the loop gives up
        // as if it had said no.
        if (Attempt >= FMaxReconnectAttempts)
            Reconnect = false;

        if (Reconnect) {
            FReconnected = false;
            FInProcessError = true;
            if (Attempt == 0) {
                // A dead server connection may take the full time-out to
                // notice it is dead; disconnecting with a time-out of one
                // second keeps the reconnect from waiting that long first.
                try {
                    Variant OldTimeout;
                    GetProp(propConnectionTimeout, OldTimeout);
                    SetProp(propConnectionTimeout, Variant(1));
                    try {
                        Disconnect();
                    } catch (...) {
                        SetProp(propConnectionTimeout, OldTimeout);
                        throw;
                    }
                    SetProp(propConnectionTimeout, OldTimeout);
                } catch (const Exception&) {
                }
            }
            try {
                Connect(String());
                if (FOnReconnectSuccess)
                    FOnReconnectSuccess();
                FReconnected = true;
            } catch (const Exception&) {
            }
            FInProcessError = false;
            if (FReconnected && Reexecute)
                throw EFailOver(ConnLostCause);
            ++Attempt;
        } else if (Attempt > 0 && !FReconnected && FOnReconnectError) {
            FInProcessError = true;
            // The handler disconnects the component, which expects a
            // connected object.
            FConnected = true;
            try {
                FOnReconnectError();
            } catch (const Exception&) {
            }
            FConnected = false;
            FInProcessError = false;
        }

        if (!Reconnect || FReconnected)
            break;
    }
}

void TCRConnection::Connect(const String& /*ConnectString*/)
{
    FConnectionTime = GetTickCount();
    FIsValid = true;
}

void TCRConnection::Assign(const TCRConnection* Source)
{
    assert(Source != nullptr);
    FServer = Source->FServer;
    FUsername = Source->FUsername;
    FPassword = Source->FPassword;
    FEnableBCD = Source->FEnableBCD;
    FEnableFMTBCD = Source->FEnableFMTBCD;
    FOnError = Source->FOnError;
    FIOHandler = Source->FIOHandler;
}

void TCRConnection::InitRecordSetProp(TCRRecordSet* RecordSet)
{
    RecordSet->SetProp(propFlatBuffers, Variant(false));
    RecordSet->SetProp(propLongStrings, Variant(true));
    RecordSet->SetProp(propFetchAll, Variant(true));
}

void TCRConnection::ReturnToPool()
{
    assert(FPool != nullptr);
    FOnError = nullptr;
    FComponent = nullptr;
    FPool->PutConnection(this);
}

void TCRConnection::ExecCommand(const String& SQL)
{
    std::unique_ptr<TCRCommand> Command = GetCommandClass()->NewInstance();
    Command->SetConnection(this);
    Command->SetComponent(FComponent);
    Command->SetSQL(SQL);
    InitCommandProp(Command.get());
    Command->Execute(1);
}

std::unique_ptr<TCRRecordSet> TCRConnection::OpenRecordSet(const String& SQL)
{
    std::unique_ptr<TCRRecordSet> RecordSet = GetRecordSetClass()();
    RecordSet->SetConnection(this);
    RecordSet->SetSQL(SQL);
    InitRecordSetProp(RecordSet.get());
    RecordSet->Open();
    if (RecordSet->GetRecordCount() == 0)
        return nullptr;
    return RecordSet;
}

TSQLInfo* TCRConnection::GetSQLInfo()
{
    if (!FSQLInfo)
        FSQLInfo = CreateSQLInfo();
    return FSQLInfo.get();
}

void TCRConnection::SetConnected(bool Value)
{
    if (Value)
        Connect(String());
    else
        Disconnect();
}

TCRTransaction* TCRConnection::GetInternalTransaction()
{
    if (!FInternalTransaction) {
        FInternalTransaction = GetTransactionClass()();
        FInternalTransaction->AddConnection(this);
    }
    return FInternalTransaction.get();
}

TCRMapRules* TCRConnection::GetDataTypeMap()
{
    if (!FDataTypeMap)
        FDataTypeMap = CreateDataTypeMap();
    return FDataTypeMap.get();
}

// ---------------------------------------------------------------------------
// TCRCommand

TCRCommand::TCRCommand() = default;

TCRCommand::~TCRCommand() = default;

const TCRCommandClass* TCRCommand::ClassType()
{
    static const TCRCommandClass Class;
    return &Class;
}

std::unique_ptr<TSQLInfo> TCRCommand::CreateSQLInfo() { return GetSQLInfoClass()(GetParserClass()); }

void TCRCommand::SetSQL(const String& Value)
{
    FUserSQL = Value;
    if (FDisableParamScan) {
        // The text's markers are positional: each descriptor is a
        // parameter of its own.
        for (Integer i = 0; i < FParams.GetCount(); ++i)
            FParams.GetItems(i)->LeaveNameChain();
        FSQL = Value;
    } else
        FSQL = ParseSQL(Value, &FParams, String());
}

void TCRCommand::ParseSQL() { FSQL = ParseSQL(FUserSQL, &FParams, String()); }

String TCRCommand::ParseSQL(const String& SQL, TParamDescs* Params, const String& RenamePrefix)
{
    FParamsInfo.Clear();
    if (FScanParams && Params != nullptr)
        Params->Clear();
    if (FindUnit(SQL, u':') == String::npos)
        return SQL;

    TSQLInfo* Info = GetSQLInfo();
    const Char LeftQuote = Info->LeftQuote();
    const Char RightQuote = Info->RightQuote();
    std::unique_ptr<TSQLParser> Parser = GetParserClass()(SQL);
    Parser->SetOmitBlank(false);
    Parser->SetOmitComment(true);
    Parser->SetQuotedString(true);
    Parser->SetDecSeparator(u'.');
    // Names keep the case the user wrote.
    Parser->SetUppered(false);
    // A text whose every ':' is in a literal, a quoted name or a comment (a
    // time of day in a literal) holds no marker: the lexer's quick look
    // says so at a fraction of a full scan's cost.
    if (!Parser->HoldsUnquoted(u':'))
        return SQL;
    Parser->ToBegin();
    WideStringBuilder SB(static_cast<Integer>(SQL.size() + SQL.size() / 2));

    // Without the scan, whether each bound marker repeats an earlier
    // marker's name: the descriptors' name chains must say the same, or
    // they were made for another text.
    std::vector<String> Names;
    bool ChainsAgree = true;
    Integer Start = 0;
    while (Parser->ToLexem(String(u":"))) {
        const Integer ColonPos = static_cast<Integer>(Parser->CurrPos()) - 1;
        assert(ColonPos >= Start && SQL[ColonPos] == u':');
        SB.Append(SQL, Start, ColonPos - Start);

        String St;
        Integer Code = Parser->GetNext(St);
        bool AtSign = false;
        if (St == u"@") {
            AtSign = true;
            Code = Parser->GetNext(St);
        }
        const bool IsKeyword = Code > 0 && !Parser->IsSymbolCode(Code);
        if (Code == lcIdent || Code == lcNumber || IsKeyword) {
            String Name = AtSign ? u"@" + St : St;
            if (Name.size() >= 2 && Name.front() == LeftQuote && Name.back() == RightQuote)
                Name = Name.substr(1, Name.size() - 2);
            if (Params != nullptr) {
                TParamDesc* Param = nullptr;
                if (FScanParams) {
                    // A name already seen is the same parameter: its marker
                    // joins the first marker's descriptor chain.
                    TParamDesc* First = Params == &FParams ? FParams.FindParam(Name) : nullptr;
                    Param = AddParam();
                    Param->SetName(Name);
                    if (First != nullptr)
                        First->AddRepeat(Param);
                } else if (FParamsInfo.GetCount() < Params->GetCount()) {
                    // Without the scan, markers bind to the existing
                    // descriptors by order, not by name.
                    Param = Params->GetItems(FParamsInfo.GetCount());
                    bool Repeats = false;
                    for (const String& Seen : Names)
                        Repeats = Repeats || TParamDescs::SameName(Seen, Name);
                    ChainsAgree = ChainsAgree && Param->RepeatsName() == Repeats;
                    Names.push_back(Name);
                }
                SB.Append(u'?');
                TDAParamInfo* ParamInfo = FParamsInfo.Add();
                ParamInfo->ParamRef = Param;
                ParamInfo->StartPosition = SB.GetLength();
                ParamInfo->EndPosition = ParamInfo->StartPosition + 1;
                ParamInfo->SB = nullptr;
            } else {
                SB.Append(RenamePrefix);
                SB.Append(Name);
            }
        } else {
            SB.Append(u':');
            if (AtSign)
                SB.Append(u'@');
            SB.Append(St);
        }
        Start = static_cast<Integer>(Parser->CurrPos());
    }
    SB.Append(SQL, Start, static_cast<Integer>(SQL.size()) - Start);
    if (!ChainsAgree)
        for (Integer i = 0; i < Params->GetCount(); ++i)
            Params->GetItems(i)->LeaveNameChain();
    return SB.ToString();
}

TParamDesc* TCRCommand::AddParam()
{
    std::unique_ptr<TParamDesc> Param = GetParamDescType()();
    TParamDesc* Result = Param.get();
    FParams.Add(Param.release());
    return Result;
}

void TCRCommand::SetCursor(TCRCursor* /*Value*/)
{
    throw Exception(u"Operation is not supported by the database");
}

TSQLInfo* TCRCommand::GetSQLInfo()
{
    if (FConnection != nullptr)
        return FConnection->GetSQLInfo();
    if (!FSQLInfo)
        FSQLInfo = CreateSQLInfo();
    return FSQLInfo.get();
}

// ---------------------------------------------------------------------------
// TCRRecordSet

TCRRecordSet::~TCRRecordSet()
{
    // The command goes before the store: its component pointer and any
    // prepared server statement belong to this record set's life.
    FCommand.reset();
}

TCRCommand* TCRRecordSet::GetCommand()
{
    if (!FCommand)
        FCommand = CreateCommand();
    return FCommand.get();
}

void TCRRecordSet::SetCommand(TCRCommand* Value)
{
    if (FCommand.get() != Value)
        FCommand.reset(Value);
}

void TCRRecordSet::ClearCachedKeyFieldDescs()
{
    FKeyFieldDescsIsCached[0] = false;
    FKeyFieldDescsIsCached[1] = false;
}

void TCRRecordSet::ClearCachedDataFieldDescs()
{
    FDataFieldDescsIsCached[0] = false;
    FDataFieldDescsIsCached[1] = false;
}
