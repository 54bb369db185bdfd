// Field services of an opened dataset: memo streams that show CR LF line
// ends when the connection asks for it, and large-integer values set for a
// dataset state.
#include "DBAccessDataSetTestSupport.h"

#include "db/DbVariant.h"

#include <memory>

namespace {

class DBAccessFieldServices : public SQLiteDataSetTest {
protected:
    void SetUp() override
    {
        SQLiteDataSetTest::SetUp();
        Conn.SQLite()->ExecSQL(u"CREATE TABLE N (ID INTEGER, BODY NTEXT, BIG BIGINT);"
                               u"INSERT INTO N VALUES (1, 'one' || char(10) || 'two' || char(13) || char(10) || "
                               u"'three', 5);");
    }
};

String ReadAllWide(TStream* S)
{
    String text(static_cast<std::size_t>(S->GetSize() / 2), u'\0');
    S->SetPosition(0);
    if (!text.empty())
        S->ReadBuffer(text.data(), static_cast<Integer>(text.size() * 2));
    return text;
}

TEST_F(DBAccessFieldServices, MemoStreamsShowCRLFWhenTheConnectionConvertsLineEnds)
{
    const String raw = u"one\ntwo\r\nthree";
    const String converted = u"one\r\ntwo\r\nthree";
    const struct {
        bool ConvertEOL;
        TBlobStreamMode Mode;
        const String& Expected;
    } cases[] = {
        {false, bmRead, raw},
        {true, bmRead, converted},
        {true, bmReadWrite, converted}, // in edit mode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Mode) + (c.ConvertEOL ? 10 : 0));
        Conn.SetConvertEOL(c.ConvertEOL);
        TCustomDADataSet* D = Make(u"SELECT ID, BODY FROM N");
        D->Open();
        TField* body = D->FieldByName(u"BODY");
        ASSERT_EQ(body->GetDataType(), ftWideMemo);
        if (c.Mode != bmRead)
            D->Edit();
        std::unique_ptr<TStream> s(D->CreateBlobStream(body, c.Mode));
        EXPECT_EQ(ReadAllWide(s.get()), c.Expected);
        s.reset();
        if (c.Mode != bmRead)
            D->Cancel();
        // The conversion is no edit of the record.
        EXPECT_FALSE(D->GetUpdatesPending());
        D->Close();
    }
}

TEST_F(DBAccessFieldServices, LargeIntegersGoInWholeAndOnlyIntoDataFields)
{
    TCustomDADataSet* D = Make(u"SELECT ID, BIG FROM N");
    auto* id = new TIntegerField(D);
    id->SetFieldName(u"ID");
    id->SetDataSet(D);
    auto* big = new TLargeintField(D);
    big->SetFieldName(u"BIG");
    big->SetDataSet(D);
    auto* calc = new TLargeintField(D);
    calc->SetFieldName(u"CALC");
    calc->SetFieldKind(fkCalculated);
    calc->SetDataSet(D);
    D->Open();
    D->Edit();

    const Int64 large = (Int64(1) << 53) + 1; // beyond a double's exact range
    D->SetStateFieldValue(dsEdit, big, Variant(large));
    EXPECT_EQ(big->GetAsLargeInt(), large);
    D->SetStateFieldValue(dsEdit, big, dbvar::Null());
    EXPECT_TRUE(big->GetIsNull());
    // A value for another state is no change of the field being edited.
    int changes = 0;
    big->OnChange = [&changes](TField*) { ++changes; };
    big->SetNewValue(Variant(large));
    EXPECT_EQ(big->GetNewValue().AsInt64(), large);
    EXPECT_EQ(changes, 0);

    // A large-integer field that holds no column data keeps its value.
    for (TDataSetState state : {dsEdit, dsCalcFields}) {
        SCOPED_TRACE(static_cast<int>(state));
        EXPECT_NO_THROW(D->SetStateFieldValue(state, calc, Variant(large)));
        EXPECT_TRUE(calc->GetIsNull());
    }
    D->Cancel();
}

} // namespace
