// The property codes each server object handles, their side effects, and
// the answer for codes an object does not know.

#include "CRAccessTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Codes no base object handles: the SQL Server provider's, the
// connection-string builder's, and numbers with no code at all.
constexpr Integer ForeignCodes[] = {propRowsAffected, propCursorType, propLockTimeout, propLoginPrompt, 0, 3, 9999};

TEST(CRAccessProps, UnknownCodesAnswerFalseAndLeaveTheValueEmpty)
{
    TTestConnection Conn;
    TTestCommand Command;
    TTestRecordSet RS;
    TTestTransaction Tr;
    for (Integer Code : ForeignCodes) {
        SCOPED_TRACE(Code);
        Variant V = 42;
        EXPECT_FALSE(Conn.GetProp(Code, V));
        EXPECT_TRUE(V.IsEmpty());
        V = 42;
        EXPECT_FALSE(Command.GetProp(Code, V));
        EXPECT_TRUE(V.IsEmpty());
        V = 42;
        EXPECT_FALSE(RS.GetProp(Code, V));
        EXPECT_TRUE(V.IsEmpty());
        V = 42;
        EXPECT_FALSE(Tr.GetProp(Code, V));
        EXPECT_TRUE(V.IsEmpty());

        EXPECT_FALSE(Conn.SetProp(Code, true));
        EXPECT_FALSE(Command.SetProp(Code, true));
        EXPECT_FALSE(RS.SetProp(Code, true));
        EXPECT_FALSE(Tr.SetProp(Code, true));
    }
    // Set-only codes answer False when read.
    Variant V;
    EXPECT_FALSE(Conn.GetProp(propConvertEOL, V));
    EXPECT_FALSE(Command.GetProp(propAutoCommit, V));
    EXPECT_FALSE(RS.GetProp(propUniDirectional, V));
}

TEST(CRAccessProps, Connection)
{
    TCRConnection* Conn = new TTestConnection;
    std::unique_ptr<TCRConnection> Guard(Conn);
    Variant V;

    // Accepted and not kept.
    for (Integer Code : {propConnectionTimeout, propDatabase, propPort})
        EXPECT_TRUE(Conn->TCRConnection::SetProp(Code, 30));
    EXPECT_TRUE(Conn->TCRConnection::GetProp(propConnectionTimeout, V));
    EXPECT_EQ(V.AsInteger(), 0);
    EXPECT_TRUE(Conn->GetProp(propDefaultParamSize, V));
    EXPECT_EQ(V.AsInteger(), 0);
    EXPECT_TRUE(Conn->GetProp(propLastInsertId, V));
    EXPECT_EQ(V.VarType(), varInt64);
    EXPECT_EQ(V.AsInt64(), 0);

    Conn->SetUsername(u"sa");
    EXPECT_TRUE(Conn->GetProp(propUserName, V));
    EXPECT_EQ(V.AsString(), u"sa");
    EXPECT_TRUE(Conn->SetProp(propAutoCommit, true));
    EXPECT_TRUE(Conn->GetProp(propAutoCommit, V));
    EXPECT_TRUE(V.AsBoolean());

    EXPECT_TRUE(Conn->SetProp(propConvertEOL, true));
    EXPECT_TRUE(Conn->SetProp(propDisconnectedMode, true));
    EXPECT_TRUE(Conn->SetProp(propEnableFMTBCD, true));
    EXPECT_TRUE(Conn->SetProp(propDefaultSortType, static_cast<Integer>(stBinary)));
    EXPECT_TRUE(Conn->GetConvertEOL());
    EXPECT_TRUE(Conn->GetDisconnectedMode());
    EXPECT_TRUE(Conn->GetEnableFMTBCD());
    EXPECT_EQ(Conn->GetDefaultSortType(), stBinary);

    EXPECT_TRUE(Conn->SetProp(propHttpUrl, u"http://h/tunnel"));
    EXPECT_TRUE(Conn->SetProp(propHttpUsername, u"hu"));
    EXPECT_TRUE(Conn->SetProp(propHttpPassword, u"hp"));
    EXPECT_TRUE(Conn->SetProp(propProxyHostname, u"proxy"));
    EXPECT_TRUE(Conn->SetProp(propProxyPort, 8080));
    EXPECT_TRUE(Conn->SetProp(propProxyUsername, u"pu"));
    EXPECT_TRUE(Conn->SetProp(propProxyPassword, u"pp"));
    THttpOptions* Http = Conn->GetHttpOptions();
    EXPECT_EQ(Http->GetUrl(), u"http://h/tunnel");
    EXPECT_EQ(Http->GetUsername(), u"hu");
    EXPECT_EQ(Http->GetPassword(), u"hp");
    EXPECT_EQ(Http->GetProxyOptions()->GetHostname(), u"proxy");
    EXPECT_EQ(Http->GetProxyOptions()->GetPort(), 8080);
    EXPECT_EQ(Http->GetProxyOptions()->GetUsername(), u"pu");
    EXPECT_EQ(Http->GetProxyOptions()->GetPassword(), u"pp");
}

TEST(CRAccessProps, Command)
{
    TTestCommand Command;
    Variant V;
    struct {
        Integer Code;
        bool Expected;
    } const Reads[] = {
        {propExecuting, false}, {propCanReadParams, true}, {propRowsAffectedOnOpen, false},
        {propUseDescribeParams, false}, {propQuoteNames, false}, {propScanParams, true},
    };
    for (const auto& R : Reads) {
        EXPECT_TRUE(Command.GetProp(R.Code, V)) << R.Code;
        EXPECT_EQ(V.AsBoolean(), R.Expected) << R.Code;
    }
    // Accepted and not kept.
    EXPECT_TRUE(Command.SetProp(propCanReadParams, false));
    EXPECT_TRUE(Command.GetProp(propCanReadParams, V));
    EXPECT_TRUE(V.AsBoolean());
    EXPECT_TRUE(Command.SetProp(propStoredProcCall, true));

    EXPECT_TRUE(Command.SetProp(propAutoCommit, true));
    EXPECT_TRUE(Command.SetProp(propQuoteNames, true));
    EXPECT_TRUE(Command.SetProp(propCompressBlob, static_cast<Integer>(cbClientServer)));
    EXPECT_TRUE(Command.SetProp(propEnableBCD, true));
    EXPECT_TRUE(Command.SetProp(propEnableFMTBCD, true));
    EXPECT_TRUE(Command.GetAutoCommit());
    EXPECT_TRUE(Command.GetQuoteNames());
    EXPECT_EQ(Command.GetCompressBlob(), cbClientServer);
    EXPECT_TRUE(Command.GetEnableBCD());
    EXPECT_TRUE(Command.GetEnableFMTBCD());
}

TEST(CRAccessProps, RecordSetFetchAllFollowsUniDirectionalAndLock)
{
    struct Step {
        Integer Code;
        bool Value;
        bool FetchAllAfter;
    };
    const std::vector<std::vector<Step>> Scripts = {
        {{propFetchAll, true, true}, {propFetchAll, false, false}},
        // UniDirectional clears FetchAll and keeps it off.
        {{propFetchAll, true, true}, {propUniDirectional, true, false}, {propFetchAll, true, false}},
        // Turning UniDirectional off again does not bring FetchAll back.
        {{propFetchAll, true, true}, {propUniDirectional, true, false}, {propUniDirectional, false, false},
         {propFetchAll, true, true}},
        // While locked, FetchAll keeps its value either way.
        {{propFetchAll, true, true}, {propLockFetchAll, true, true}, {propFetchAll, false, true},
         {propLockFetchAll, false, true}, {propFetchAll, false, false}},
        {{propLockFetchAll, true, false}, {propFetchAll, true, false}},
    };
    for (std::size_t s = 0; s < Scripts.size(); ++s) {
        TTestRecordSet RS;
        for (std::size_t i = 0; i < Scripts[s].size(); ++i) {
            const Step& St = Scripts[s][i];
            SCOPED_TRACE(testing::Message() << "script " << s << " step " << i);
            EXPECT_TRUE(RS.SetProp(St.Code, St.Value));
            Variant V;
            EXPECT_TRUE(RS.GetProp(propFetchAll, V));
            EXPECT_EQ(V.AsBoolean(), St.FetchAllAfter);
        }
    }
}

TEST(CRAccessProps, RecordSetSettingsAndTheirTargets)
{
    TTestRecordSet RS;
    EXPECT_TRUE(RS.GetLongStrings());
    EXPECT_TRUE(RS.GetFlatBuffers());
    EXPECT_EQ(RS.GetFetchRows(), 0);

    EXPECT_TRUE(RS.SetProp(propFetchRows, 25));
    EXPECT_EQ(RS.GetFetchRows(), 25);
    // Compression is the command's.
    EXPECT_TRUE(RS.SetProp(propCompressBlob, static_cast<Integer>(cbClient)));
    EXPECT_EQ(RS.GetCommand()->GetCompressBlob(), cbClient);
    // Index field names go to the store at once.
    EXPECT_TRUE(RS.SetProp(propIndexFieldNames, u"A;B"));
    EXPECT_EQ(RS.GetIndexFieldNames(), u"A;B");
    EXPECT_TRUE(RS.SetProp(propRoAfterUpdate, true));

    for (Integer Code : {propReadOnly, propExtendedFieldsInfo, propDefaultValues, propFieldsOrigin,
                         propFullRefresh, propSetFieldsReadOnly}) {
        Variant V;
        EXPECT_TRUE(RS.SetProp(Code, true)) << Code;
        EXPECT_TRUE(RS.GetProp(Code, V)) << Code;
        EXPECT_TRUE(V.AsBoolean()) << Code;
    }
    for (Integer Code : {propLongStrings, propFlatBuffers, propEncryptedFields, propPrefetchedFields,
                         propLiveBlockOnSmartFetch, propDisableFetchOnOpening})
        EXPECT_TRUE(RS.SetProp(Code, Code == propEncryptedFields || Code == propPrefetchedFields
                                         ? Variant(u"F1")
                                         : Variant(false)))
            << Code;
    EXPECT_FALSE(RS.GetLongStrings());
    EXPECT_EQ(RS.GetEncryptedFields(), u"F1");
}

TEST(CRAccessProps, KeyFieldsAndUpdatingTableDropTheirCaches)
{
    class TCachingRecordSet : public TTestRecordSet {
    public:
        void FillCaches()
        {
            FKeyFieldDescsIsCached[0] = FKeyFieldDescsIsCached[1] = true;
            FDataFieldDescsIsCached[0] = FDataFieldDescsIsCached[1] = true;
        }
    } RS;
    RS.FillCaches();
    EXPECT_TRUE(RS.SetProp(propKeyFields, u"ID;CODE"));
    EXPECT_FALSE(RS.GetKeyFieldDescsIsCached(false));
    EXPECT_FALSE(RS.GetKeyFieldDescsIsCached(true));
    EXPECT_TRUE(RS.GetDataFieldDescsIsCached(false));
    Variant V;
    EXPECT_TRUE(RS.GetProp(propKeyFields, V));
    EXPECT_EQ(V.AsString(), u"ID;CODE");

    RS.FillCaches();
    EXPECT_TRUE(RS.SetProp(propUpdatingTable, u"T"));
    EXPECT_EQ(RS.GetUpdatingTable(), u"T");
    EXPECT_FALSE(RS.GetKeyFieldDescsIsCached(false));
    EXPECT_FALSE(RS.GetDataFieldDescsIsCached(false));
    EXPECT_FALSE(RS.GetDataFieldDescsIsCached(true));
}

TEST(CRAccessProps, Transaction)
{
    TTestTransaction Tr;
    Variant V;
    EXPECT_TRUE(Tr.GetProp(propIsolationLevel, V));
    EXPECT_EQ(V.AsInteger(), static_cast<Integer>(ilReadCommitted));
    EXPECT_TRUE(Tr.SetProp(propIsolationLevel, static_cast<Integer>(ilSnapshot)));
    EXPECT_TRUE(Tr.SetProp(propTransactionReadOnly, true));
    EXPECT_EQ(Tr.GetIsolationLevel(), ilSnapshot);
    EXPECT_TRUE(Tr.GetProp(propTransactionReadOnly, V));
    EXPECT_TRUE(V.AsBoolean());
}

}  // namespace
