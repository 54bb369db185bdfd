// Values written through fields that a mapping rule gave another type: the
// store keeps them in the column's own type, so what reaches the server and
// what a new dataset reads back is the value written, whether the rule is
// the dataset's or the connection's; a value the column's type cannot hold
// is refused at the write. A wide memo read and written as an 8-bit memo
// keeps its text.
#include "DBAccessDataSetTestSupport.h"

#include "rtl/Utf.h"

#include <functional>

namespace {

class DBAccessMappedWrites : public SQLiteDataSetTest {
protected:
    void SetUp() override
    {
        SQLiteDataSetTest::SetUp();
        Conn.SQLite()->ExecSQL(u"CREATE TABLE W (ID INTEGER PRIMARY KEY, I INTEGER, S VARCHAR(40), F REAL, "
                               u"D DATETIME, M NTEXT);"
                               u"INSERT INTO W VALUES (1, 1, 'x', 0.5, '2001-02-03 04:05:06', 'x');");
    }

    // Changing the rules disconnects: only when there are some.
    void ClearConnectionRules()
    {
        if (Conn.GetDataTypeMap()->GetCount() > 0)
            Conn.GetDataTypeMap()->Clear();
    }

    // The dataset on row 1 with one rule, on the dataset or the connection.
    TCustomDADataSet* Mapped(const String& Rule, bool OnConnection)
    {
        ClearConnectionRules();
        if (OnConnection)
            Conn.GetDataTypeMap()->AddRules(Rule);
        TCustomDADataSet* D = Make(u"SELECT ID, I, S, F, D, M FROM W WHERE ID = 1");
        D->SetKeyFields(u"ID");
        if (!OnConnection)
            D->GetDataTypeMap()->AddRules(Rule);
        D->Open();
        return D;
    }

    // What the server holds, read without any rule.
    String ServerText(const String& Column)
    {
        ClearConnectionRules();
        TCustomDADataSet* D = Make(u"SELECT " + Column + u" FROM W WHERE ID = 1");
        D->Open();
        return D->FieldByNumber(1)->GetAsString();
    }
};

std::string WrittenU8(const String& S)
{
    return StringToUTF8(S);
}

TEST_F(DBAccessMappedWrites, EveryRuleKindWritesTheValueItShows)
{
    struct TCase {
        const Char* Rule;
        const Char* Column;
        std::function<void(TField*)> Write;
        const Char* Shown;   // the field's text after a new open
        const Char* Server;  // the column's text on the server
        TDateTime When = 0;  // else the date the field reads back
        TBytes Bytes = {};   // else the bytes it reads back
    };
    const TDateTime Day = EncodeDate(2024, 3, 5);
    const TDateTime Moment = Day + EncodeTime(6, 7, 8, 0);
    const TCase Cases[] = {
        {u"[I] -> Boolean", u"I", [](TField* F) { F->SetAsBoolean(true); }, u"True", u"1"},
        {u"[I] -> Shortint", u"I", [](TField* F) { F->SetAsInteger(-5); }, u"-5", u"-5"},
        {u"[I] -> Byte", u"I", [](TField* F) { F->SetAsInteger(200); }, u"200", u"200"},
        {u"[I] -> Smallint", u"I", [](TField* F) { F->SetAsInteger(-300); }, u"-300", u"-300"},
        {u"[I] -> Word", u"I", [](TField* F) { F->SetAsInteger(60000); }, u"60000", u"60000"},
        {u"[I] -> LongWord", u"I", [](TField* F) { F->SetAsInteger(70000); }, u"70000", u"70000"},
        {u"[I] -> Largeint", u"I", [](TField* F) { F->SetAsLargeInt(123456); }, u"123456", u"123456"},
        {u"[I] -> Float", u"I", [](TField* F) { F->SetAsFloat(8.0); }, u"8", u"8"},
        {u"[I] -> Extended", u"I", [](TField* F) { F->SetAsFloat(9.0); }, u"9", u"9"},
        {u"[I] -> Single", u"I", [](TField* F) { F->SetAsFloat(10.0); }, u"10", u"10"},
        {u"[I] -> Currency", u"I", [](TField* F) { F->SetAsCurrency(Currency::FromInt64(11)); }, u"11", u"11"},
        {u"[I] -> BCD(10, 0)", u"I", [](TField* F) { F->SetAsFloat(12); }, u"12", u"12"},
        {u"[I] -> FMTBCD(10, 0)", u"I", [](TField* F) { F->SetAsFloat(13); }, u"13", u"13"},
        {u"[I] -> String(30)", u"I", [](TField* F) { F->SetAsString(u"5"); }, u"5", u"5"},
        {u"[I] -> WideString(30)", u"I", [](TField* F) { F->SetAsString(u"6"); }, u"6", u"6"},
        {u"[I] -> VarBytes(4)", u"I", [](TField* F) { F->SetAsBytes(TBytes{7, 1, 0, 0}); }, nullptr, u"263", 0,
         TBytes{7, 1, 0, 0}},
        {u"[S] -> Boolean", u"S", [](TField* F) { F->SetAsBoolean(false); }, u"False", u"False"},
        {u"[S] -> Integer", u"S", [](TField* F) { F->SetAsInteger(42); }, u"42", u"42"},
        {u"[S] -> Largeint", u"S", [](TField* F) { F->SetAsLargeInt(-9000000000LL); }, u"-9000000000",
         u"-9000000000"},
        {u"[S] -> Float", u"S", [](TField* F) { F->SetAsFloat(2.5); }, u"2.5", u"2.5"},
        {u"[S] -> FMTBCD(10, 2)", u"S", [](TField* F) { F->SetAsString(u"3.25"); }, u"3.25", u"3.25"},
        {u"[S] -> String(30)", u"S", [](TField* F) { F->SetAsString(u"plain"); }, u"plain", u"plain"},
        {u"[S] -> Date", u"S", [Day](TField* F) { F->SetAsDateTime(Day); }, nullptr, nullptr, Day},
        {u"[S] -> DateTime", u"S", [Moment](TField* F) { F->SetAsDateTime(Moment); }, nullptr, nullptr, Moment},
        {u"[S] -> Guid", u"S",
         [](TField* F) { F->SetAsString(u"{01234567-89AB-CDEF-0123-456789ABCDEF}"); },
         u"{01234567-89AB-CDEF-0123-456789ABCDEF}", u"{01234567-89AB-CDEF-0123-456789ABCDEF}"},
        {u"[F] -> Integer", u"F", [](TField* F) { F->SetAsInteger(17); }, u"17", u"17"},
        {u"[F] -> String(30)", u"F", [](TField* F) { F->SetAsString(u"1.75"); }, u"1.75", u"1.75"},
        {u"[D] -> Date", u"D", [Day](TField* F) { F->SetAsDateTime(Day); }, nullptr, nullptr, Day},
        {u"[D] -> TimeStamp", u"D", [Moment](TField* F) { F->SetAsDateTime(Moment); }, nullptr, nullptr, Moment},
        {u"[M] -> Memo", u"M", [](TField* F) { F->SetAsString(u"memo text"); }, u"memo text", u"memo text"},
    };
    for (const bool OnConnection : {false, true}) {
        for (const TCase& C : Cases) {
            SCOPED_TRACE(WrittenU8(C.Rule) + (OnConnection ? " on the connection" : " on the dataset"));
            Conn.Connect();
            try {
                // Null reads under any rule.
                Conn.SQLite()->ExecSQL(u"UPDATE W SET I = NULL, S = NULL, F = NULL, D = NULL, M = NULL");
                TCustomDADataSet* D = Mapped(C.Rule, OnConnection);
                TField* F = D->FieldByName(C.Column);
                D->Edit();
                C.Write(F);
                D->Post();
                const TFieldType Type = F->GetDataType();

                TCustomDADataSet* Again = Mapped(C.Rule, OnConnection);
                TField* G = Again->FieldByName(C.Column);
                EXPECT_EQ(G->GetDataType(), Type);
                if (C.Shown != nullptr) {
                    EXPECT_EQ(WrittenU8(G->GetAsString()), WrittenU8(C.Shown));
                } else if (C.When != 0) {
                    EXPECT_EQ(G->GetAsDateTime(), C.When);
                } else {
                    EXPECT_EQ(G->GetAsBytes(), C.Bytes);
                }
                if (C.Server != nullptr) {
                    EXPECT_EQ(WrittenU8(ServerText(C.Column)), WrittenU8(C.Server));
                }
            } catch (const Exception& E) {
                ADD_FAILURE() << WrittenU8(E.GetMessage());
            }
        }
    }
}

TEST_F(DBAccessMappedWrites, ValueTheColumnCannotHoldIsRefused)
{
    // The text does not read as the column's integer, and a float beyond
    // the integer's range does not fit it: the write fails and the server
    // keeps its value.
    TCustomDADataSet* D = Mapped(u"[I] -> String(30)", false);
    D->Edit();
    EXPECT_THROW(D->FieldByName(u"I")->SetAsString(u"five"), EDataMappingError);
    D->Cancel();
    D = Mapped(u"[I] -> Float", true);
    D->Edit();
    EXPECT_THROW(D->FieldByName(u"I")->SetAsFloat(1e12), EDataMappingError);
    D->Cancel();
    EXPECT_EQ(ServerText(u"I"), u"1");
}

TEST_F(DBAccessMappedWrites, WideMemoReadAsMemoKeepsItsText)
{
    Conn.SQLite()->ExecSQL(u"UPDATE W SET M = 'memo text'");
    TCustomDADataSet* D = Mapped(u"[M] -> Memo", false);
    TField* M = D->FieldByName(u"M");
    ASSERT_EQ(M->GetDataType(), ftMemo);
    EXPECT_EQ(WrittenU8(M->GetAsString()), "memo text");
    // Streamed in parts, the 8-bit form counts 8-bit characters.
    std::unique_ptr<TStream> S(D->CreateBlobStream(M, bmRead));
    EXPECT_EQ(S->GetSize(), 9);
    char Part[5] = {};
    S->Seek(5, soBeginning);
    EXPECT_EQ(S->Read(Part, 4), 4);
    EXPECT_EQ(std::string(Part), "text");
}

// A copy of the connection, made by Assign or read back from its stored
// form, gives its datasets the field types the source's rules give.
TEST_F(DBAccessMappedWrites, ConnectionCopiesAndStoredFormKeepTheRules)
{
    Conn.GetDataTypeMap()->AddRules(u"[I] -> String(30); [S] -> Integer, IgnoreErrors");
    auto TypesOn = [this](TSQLiteDAConnection& C) {
        TCustomDADataSet* D = Make(u"SELECT I, S FROM W");
        D->SetConnection(&C);
        D->Open();
        return std::vector<TFieldType>{D->FieldByName(u"I")->GetDataType(), D->FieldByName(u"S")->GetDataType()};
    };
    const std::vector<TFieldType> Mapped{ftString, ftInteger};
    ASSERT_EQ(TypesOn(Conn), Mapped);

    TSQLiteDAConnection Copy(nullptr);
    Copy.Assign(&Conn);
    ASSERT_EQ(Copy.GetDataTypeMap()->GetCount(), 2);
    EXPECT_TRUE(Copy.GetDataTypeMap()->GetItem(1)->GetIgnoreErrors());
    EXPECT_EQ(TypesOn(Copy), Mapped);

    TPropertyStore Store;
    {
        TWriter Writer(Store);
        Writer.WriteComponent(&Conn);
    }
    ASSERT_NE(Store.Find(u"DataTypeMap"), nullptr);
    TSQLiteDAConnection Read(nullptr);
    TReader(Store).ReadComponent(&Read);
    ASSERT_EQ(Read.GetDataTypeMap()->GetCount(), 2);
    EXPECT_EQ(Read.GetDataTypeMap()->GetItem(0)->GetFieldName(), u"I");
    EXPECT_EQ(Read.GetDataTypeMap()->GetItem(0)->GetFieldLength(), 30);
    EXPECT_EQ(TypesOn(Read), Mapped);
    Owned.clear();

    // A connection without rules stores none, and a copy from it drops the
    // copy's own.
    TSQLiteDAConnection Plain(nullptr);
    Store.Clear();
    {
        TWriter Writer(Store);
        Writer.WriteComponent(&Plain);
    }
    EXPECT_EQ(Store.Find(u"DataTypeMap"), nullptr);
    Copy.Assign(&Plain);
    EXPECT_EQ(Copy.GetDataTypeMap()->GetCount(), 0);
}

} // namespace
