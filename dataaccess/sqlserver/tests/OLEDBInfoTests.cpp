// The SQL Server dialect's quoting and name lists, and the field
// descriptor's hold on a CLR type's dispatcher.
#include "OLEDBTestSupport.h"

#include <gtest/gtest.h>

TEST(OLEDBSQLInfo, QuotingWithBracketsAndDoubleQuotes)
{
    const TOLEDBSQLInfo& info = OLEDBSQLInfo();
    EXPECT_EQ(info.LeftQuote(), u'[');
    EXPECT_EQ(info.RightQuote(), u']');
    EXPECT_EQ(info.ProcedureOverloadSeparator(), u';');
    struct Case {
        const Char* Value;
        bool Quoted;
    };
    for (const Case& c : {Case{u"[a b]", true}, Case{u"\"a b\"", true}, Case{u"[]", true}, Case{u"[", false},
                          Case{u"]", false}, Case{u"[abc", false}, Case{u"\"abc]", false}, Case{u"", false},
                          Case{u"abc", false}})
        EXPECT_EQ(info.IsQuoted(c.Value), c.Quoted) << String(c.Value).size();
    EXPECT_EQ(info.UnQuote(u"[my table]"), u"my table");
    EXPECT_EQ(info.QuoteIfNeed(u"my table"), u"[my table]");
    EXPECT_EQ(info.QuoteIfNeed(u"plain"), u"plain");

    String db, obj, owner = u"stale";
    info.SplitObjectName(u"Shop.dbo.[Pawn.Items]", db, obj, owner);
    EXPECT_EQ(db, u"Shop");
    EXPECT_EQ(owner, u"dbo");
    EXPECT_EQ(obj, u"[Pawn.Items]");
    info.SplitObjectName(u"t", db, obj, owner);
    EXPECT_EQ(db, u"");
    EXPECT_EQ(owner, u"");
    EXPECT_EQ(obj, u"t");
}

TEST(OLEDBSQLInfo, NameLists)
{
    const TOLEDBSQLInfo& info = OLEDBSQLInfo();
    TStringList list;
    list.Add(u"stale");
    info.NamesToList(u" a ; [b] , c ", &list);
    ASSERT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list.Get(0), u"a");
    EXPECT_EQ(list.Get(1), u"b");
    EXPECT_EQ(list.Get(2), u"c");
    info.NamesToList(u" ;, ", &list);
    EXPECT_EQ(list.GetCount(), 0);

    EXPECT_EQ(info.NamesFromList(&list), u"");
    list.Add(u"a");
    list.Add(u"[b c]");
    EXPECT_EQ(info.NamesFromList(&list), u"a, [b c]");
}

namespace {

class TCountingDispatcher : public TUDTDispatcher {
public:
    explicit TCountingDispatcher(int& Releases) : FReleases(Releases) {}
    void ReleaseUDTProxy() override { ++FReleases; }

private:
    int& FReleases;
};

} // namespace

TEST(OLEDBFieldDesc, DispatcherProxyIsReleasedOnce)
{
    int releases = 0;
    std::weak_ptr<TUDTDispatcher> watch;
    {
        TOLEDBFieldDesc field(nullptr);
        field.FUDTDispatcher = std::make_shared<TCountingDispatcher>(releases);
        watch = field.FUDTDispatcher;
        field.FUDTName = u"Point";
    }
    EXPECT_EQ(releases, 1);
    EXPECT_TRUE(watch.expired());
    {
        TOLEDBFieldDesc plain(nullptr);
    }
    EXPECT_EQ(releases, 1);
}

TEST(OLEDBTableInfo, TablesOfAStatementCarryTheRowVersionMark)
{
    TCRTablesInfo tables(TableInfoClassOf<TOLEDBTableInfo>());
    auto* t = dynamic_cast<TOLEDBTableInfo*>(tables.Add());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->FMaxTimestamp, 0);
}
