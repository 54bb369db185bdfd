// The command's parameter scan and SQL handling, and the tick arithmetic.

#include "CRAccessTestSupport.h"

#include <gtest/gtest.h>

namespace {

std::vector<String> Names(TCRCommand& Command)
{
    std::vector<String> Result;
    for (Integer i = 0; i < Command.GetParams()->GetCount(); ++i)
        Result.push_back(Command.GetParams()->GetItems(i)->GetName());
    return Result;
}

TEST(CRAccessCommand, ScanReplacesMarkersAndRecordsTheirPlaces)
{
    TTestCommand Command;
    Command.SetSQL(u"select * from t where a = :a and b = :b");
    EXPECT_EQ(Command.GetSQL(), u"select * from t where a = ? and b = ?");
    EXPECT_EQ(Command.GetUserSQL(), u"select * from t where a = :a and b = :b");
    ASSERT_EQ(Names(Command), (std::vector<String>{u"a", u"b"}));
    TDAParamsInfo* Info = Command.GetParamsInfo();
    ASSERT_EQ(Info->GetCount(), 2);
    EXPECT_EQ(Info->GetItem(0)->StartPosition, 27);
    EXPECT_EQ(Info->GetItem(0)->EndPosition, 28);
    EXPECT_EQ(Info->GetItem(1)->StartPosition, 37);
    EXPECT_EQ(Info->GetItem(1)->EndPosition, 38);
    EXPECT_EQ(Info->GetItem(0)->ParamRef, Command.GetParams()->GetItems(0));
    EXPECT_EQ(Info->GetItem(1)->ParamRef, Command.GetParams()->GetItems(1));
    EXPECT_EQ(Info->GetItem(0)->SB, nullptr);
}

struct ScanCase {
    const char16_t* SQL;
    const char16_t* Native;
    std::vector<String> Params;
};

TEST(CRAccessCommand, ScanTable)
{
    const ScanCase Cases[] = {
        {u"select 1 from t", u"select 1 from t", {}},
        {u"select ':a' from t where x = :x", u"select ':a' from t where x = ?", {u"x"}},
        {u"select 1 /* :c */ from t -- :d\nwhere x = :x", u"select 1 /* :c */ from t -- :d\nwhere x = ?", {u"x"}},
        {u"select a::x from t", u"select a::x from t", {}},
        {u"select a : x from t", u"select a : x from t", {}},
        {u"where a = :\"My Param\"", u"where a = ?", {u"My Param"}},
        {u"exec p :@p", u"exec p ?", {u"@p"}},
        {u"where a = :1 and b = :select", u"where a = ? and b = ?", {u"1", u"select"}},
        {u"where a = :id or b = :id", u"where a = ? or b = ?", {u"id", u"id"}},
        {u"where a = :x, b = :'s'", u"where a = ?, b = :'s'", {u"x"}},
        {u"where a = :MixedCase", u"where a = ?", {u"MixedCase"}},
        {u":a", u"?", {u"a"}},
        {u"a = :", u"a = :", {}},
        // Every ':' quoted or in a comment; then quotes and comment marks
        // that hide nothing, before a marker.
        {u"values ('12:30', \"a:b\") /* :c */ -- :d", u"values ('12:30', \"a:b\") /* :c */ -- :d", {}},
        {u"select '--' as a, :p", u"select '--' as a, ?", {u"p"}},
        {u"select '/*' as a, :p", u"select '/*' as a, ?", {u"p"}},
        {u"select \"it's\", 'it''s', :p", u"select \"it's\", 'it''s', ?", {u"p"}},
        {u"select 1 /* it's */, 2 -- it's\n, :p", u"select 1 /* it's */, 2 -- it's\n, ?", {u"p"}},
        {u"select a/b - -1, x_'1:2', :p", u"select a/b - -1, x_'1:2', ?", {u"p"}},
    };
    for (const ScanCase& C : Cases) {
        SCOPED_TRACE(testing::Message() << "SQL #" << (&C - Cases));
        TTestCommand Command;
        Command.SetSQL(C.SQL);
        EXPECT_EQ(Command.GetSQL(), String(C.Native));
        EXPECT_EQ(Names(Command), C.Params);
        EXPECT_EQ(Command.GetParamsInfo()->GetCount(), static_cast<Integer>(C.Params.size()));
    }
}

TEST(CRAccessCommand, QuoteCharactersComeFromTheConnectionsDialect)
{
    class TBracketConnection : public TTestConnection {
    public:
        std::unique_ptr<TSQLInfo> CreateSQLInfo() override
        {
            return std::make_unique<TBracketSQLInfo>(SQLParserClassOf<TSQLParser>());
        }
    };
    TBracketConnection Connection;
    TTestCommand Command;
    Command.SetConnection(&Connection);
    EXPECT_EQ(Command.GetSQLInfo(), Connection.GetSQLInfo());
    // Brackets are no identifier quotes of the plain lexer, so only a name
    // the lexer reads whole loses them.
    Command.SetSQL(u"where a = :\"x\"");
    EXPECT_EQ(Names(Command), (std::vector<String>{u"\"x\""}));
}

TEST(CRAccessCommand, RenameInPlaceWithoutDescriptors)
{
    TTestCommand Command;
    EXPECT_EQ(Command.ParseSQL(u"a = :a and b = :@b", nullptr, u":P_1_"), u"a = :P_1_a and b = :P_1_@b");
    EXPECT_EQ(Command.GetParamsInfo()->GetCount(), 0);
}

TEST(CRAccessCommand, WithoutScanMarkersBindByPosition)
{
    TTestCommand Command;
    ASSERT_TRUE(Command.SetProp(propScanParams, false));
    for (const char16_t* Name : {u"x", u"y", u"z"})
        Command.AddParam()->SetName(Name);
    TParamDescs* Params = Command.GetParams();

    Command.SetSQL(u"values (:z, :anything, :x, :fourth)");
    EXPECT_EQ(Command.GetSQL(), u"values (?, ?, ?, ?)");
    EXPECT_EQ(Names(Command), (std::vector<String>{u"x", u"y", u"z"}));
    TDAParamsInfo* Info = Command.GetParamsInfo();
    ASSERT_EQ(Info->GetCount(), 4);
    EXPECT_EQ(Info->GetItem(0)->ParamRef, Params->GetItems(0));
    EXPECT_EQ(Info->GetItem(1)->ParamRef, Params->GetItems(1));
    EXPECT_EQ(Info->GetItem(2)->ParamRef, Params->GetItems(2));
    EXPECT_EQ(Info->GetItem(3)->ParamRef, nullptr);
}

TEST(CRAccessCommand, DisabledScanKeepsTheSQLAndTheDescriptors)
{
    TTestCommand Command;
    Command.SetSQL(u"where a = :a");
    TParamDesc* Kept = Command.GetParams()->GetItems(0);
    ASSERT_TRUE(Command.SetProp(propDisableParamScan, true));
    Command.SetSQL(u"where b = :b");
    EXPECT_EQ(Command.GetSQL(), u"where b = :b");
    ASSERT_EQ(Command.GetParams()->GetCount(), 1);
    EXPECT_EQ(Command.GetParams()->GetItems(0), Kept);
}

TEST(CRAccessCommand, SwitchingTheScanOnRescansAtOnce)
{
    TTestCommand Command;
    Command.SetProp(propScanParams, false);
    Command.SetSQL(u"where a = :a and b = :b");
    EXPECT_EQ(Command.GetParams()->GetCount(), 0);

    // The same value again does nothing.
    Command.SetProp(propScanParams, false);
    EXPECT_EQ(Command.GetParams()->GetCount(), 0);

    Command.SetProp(propScanParams, true);
    EXPECT_EQ(Names(Command), (std::vector<String>{u"a", u"b"}));
    TParamDesc* First = Command.GetParams()->GetItems(0);
    Command.SetProp(propScanParams, true);
    EXPECT_EQ(Command.GetParams()->GetItems(0), First);

    Variant Value;
    EXPECT_TRUE(Command.GetProp(propScanParams, Value));
    EXPECT_TRUE(Value.AsBoolean());
}

TEST(CRAccessCommand, BaseOperations)
{
    TTestCommand Command;
    EXPECT_THROW(
        {
            try {
                Command.SetCursor(nullptr);
            } catch (const Exception& E) {
                EXPECT_EQ(E.GetMessage(), u"Operation is not supported by the database");
                throw;
            }
        },
        Exception);
    Command.Prepare();
    EXPECT_EQ(Command.GetCursorState(), csPrepared);
    Command.Unprepare();
    EXPECT_EQ(Command.GetCursorState(), csInactive);
    EXPECT_EQ(Command.GetCursor(), nullptr);
    EXPECT_EQ(Command.GetTransaction(), nullptr);

    // Without a connection the command keeps a dialect of its own.
    TSQLInfo* Own = Command.GetSQLInfo();
    ASSERT_NE(Own, nullptr);
    EXPECT_EQ(Command.GetSQLInfo(), Own);

    // The base command class is abstract.
    EXPECT_THROW(TCRCommand::ClassType()->NewInstance(), EAbstractError);
    EXPECT_NE(TTestCommand().GetClassType()->NewInstance(), nullptr);
}

TEST(CRAccessCommand, ElapsedTicksAllowsOneWrap)
{
    struct {
        Cardinal Start, Finish, Expected;
    } const Cases[] = {
        {0, 0, 0},
        {100, 250, 150},
        {0xFFFFFFF0u, 0x10, 0x20},
        {0xFFFFFFFFu, 0, 1},
        {1, 0, 0xFFFFFFFFu},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(ElapsedTicks(C.Start, C.Finish), C.Expected) << C.Start << " " << C.Finish;
}

}  // namespace
