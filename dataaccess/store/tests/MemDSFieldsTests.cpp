// Field values through the memory dataset: every field type through the
// field buffers, the store's variants, locate, sort and the XML export;
// reading and writing by state, the format conversions, editing steps,
// default expressions, master values in new detail records, deferred posts
// and blob streams.
#include "MemDSFixture.h"
#include "XmllintCheck.h"

#include "rtl/Bcd.h"
#include "rtl/Streams.h"

#include <string>

#include <unistd.h>

#include <cstring>
#include <memory>

using namespace dbconsts;

namespace {

TField* FieldsF(TDataSet& ds, const Char* name) { return ds.FieldByName(name); }

std::vector<FieldInfo> IdName() { return {{u"ID", dtInt32}, {u"NAME", dtAStr, 10}}; }

// ID 1, NAME "one".
void OneRow(TTestMemDataSet& ds)
{
    ds.Open();
    ds.AddRow({Variant(1), Variant(String(u"one"))});
    ds.First();
}

} // namespace

namespace {

// A value as comparable text: byte arrays in hexadecimal, others as their
// text, non-ASCII characters as code numbers.
std::string Shown(const Variant& V)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    if (V.IsNull() || V.IsEmpty())
        return "null";
    std::string r;
    if (VarIsArray(V)) {
        for (Byte b : V.AsBytes()) {
            r += digits[b >> 4];
            r += digits[b & 15];
        }
        return "bytes:" + r;
    }
    for (Char c : VarToStr(V)) {
        if (c >= 0x20 && c < 0x7F)
            r += static_cast<char>(c);
        else
            r += "\\u{" + std::to_string(static_cast<unsigned>(c)) + "}";
    }
    return r;
}

struct FieldTypeCase {
    const char* Name;
    Word Type;
    Integer Length;
    Word Scale;
    Variant Low, High;
    const char* Xml;  // the low value's text in the rowset; nullptr: the export refuses the type
    bool Ordered;     // located and sorted by
};

TSQLTimeStamp Stamp(Word Year, Word Month, Word Day, Word Hour)
{
    return TSQLTimeStamp{Year, Month, Day, Hour, 0, 0, 0};
}

std::vector<FieldTypeCase> EveryFieldType()
{
    return {
        {"AStr", dtAStr, 10, 0, Variant(String(u"abc")), Variant(String(u"abd")), "abc", true},
        {"ExtAStr", dtExtAStr, 10, 0, Variant(String(u"abc")), Variant(String(u"xyz")), "abc", true},
        {"WStr", dtWStr, 10, 0, Variant(String(u"abc")), Variant(String(u"xyz\u00e9")), "abc", true},
        {"ExtWStr", dtExtWStr, 10, 0, Variant(String(u"abc")), Variant(String(u"xyz\u00e9")), "abc", true},
        {"Int8", dtInt8, 0, 0, Variant(-5), Variant(100), "-5", true},
        {"UInt8", dtUInt8, 0, 0, Variant(7), Variant(255), "7", true},
        {"Int16", dtInt16, 0, 0, Variant(-1234), Variant(5), "-1234", true},
        {"UInt16", dtUInt16, 0, 0, Variant(1), Variant(65535), "1", true},
        {"Int32", dtInt32, 0, 0, Variant(-2000000000), Variant(2000000000), "-2000000000", true},
        {"UInt32", dtUInt32, 0, 0, Variant(1), Variant(Cardinal(4000000000u)), "1", true},
        {"Int64", dtInt64, 0, 0, Variant(Int64(-9000000000000000000LL)), Variant(Int64(9000000000000000000LL)),
         "-9000000000000000000", true},
        {"UInt64", dtUInt64, 0, 0, Variant(Int64(5)), Variant(UInt64(9000000000000000000ULL)), "5", true},
        {"Float", dtFloat, 15, 0, Variant(-2.5), Variant(1e10), "-2.5", true},
        {"Single", dtSingle, 7, 0, Variant(-1.5), Variant(3.25), "-1.5", true},
        {"Extended", dtExtended, 0, 0, Variant(-2.5), Variant(12345.625), nullptr, true},
        {"Currency", dtCurrency, 0, 0, Variant(1.25), Variant(99.5), "1.25", true},
        {"BCD", dtBCD, 10, 4, Variant(12.3456), Variant(100.0), "12.3456", true},
        {"FMTBCD", dtFMTBCD, 10, 2, VarFMTBcdCreate(StrToBcd(u"-1.5")), VarFMTBcdCreate(StrToBcd(u"123.45")), "-1.5",
         true},
        {"Date", dtDate, 0, 0, Variant::FromDateTime(45000.0), Variant::FromDateTime(45001.0), "2023-03-15", true},
        {"Time", dtTime, 0, 0, Variant::FromDateTime(0.25), Variant::FromDateTime(0.75), "06:00:00", true},
        {"DateTime", dtDateTime, 0, 0, Variant::FromDateTime(45000.25), Variant::FromDateTime(45001.5),
         "2023-03-15T06:00:00", true},
        {"SQLTimeStamp", dtSQLTimeStamp, 0, 0, VarSQLTimeStampCreate(Stamp(2023, 3, 15, 6)),
         VarSQLTimeStampCreate(Stamp(2024, 1, 2, 23)), "2023-03-15T06:00:00", true},
        {"Bool", dtBool, 0, 0, Variant(false), Variant(true), "False", true},
        {"Guid", dtGuid, 38, 0, Variant(String(u"{00000000-0000-0000-0000-000000000001}")),
         Variant(String(u"{00000000-0000-0000-0000-000000000002}")), "{00000000-0000-0000-0000-000000000001}", true},
        {"Bytes", dtBytes, 4, 0, Variant(TBytes{1, 2, 3, 4}), Variant(TBytes{1, 2, 3, 5}), "01020304", true},
        {"VarBytes", dtVarBytes, 4, 0, Variant(TBytes{1, 2}), Variant(TBytes{1, 3}), "0102", true},
        {"ExtVarBytes", dtExtVarBytes, 4, 0, Variant(TBytes{1, 2}), Variant(TBytes{1, 3}), "0102", true},
        {"Memo", dtMemo, 0, 0, Variant(String(u"memo text")), Variant(String(u"other")), "memo text", false},
        {"WideMemo", dtWideMemo, 0, 0, Variant(String(u"wide \u00e9")), Variant(String(u"other")), "wide \xC3\xA9",
         false},
        {"Blob", dtBlob, 0, 0, Variant(String(u"ab")), Variant(String(u"c")), "6162", false},
    };
}

} // namespace

namespace {

// What reading back a written value shows: a blob written as text reads
// back as its bytes.
std::string ShownAsStored(const FieldTypeCase& c, const Variant& Written)
{
    if (c.Type == dtBlob && VarIsStr(Written)) {
        const AnsiString a = Written.AsAnsiString();
        return Shown(Variant(TBytes(a.begin(), a.end())));
    }
    return Shown(Written);
}

void CheckFieldType(const FieldTypeCase& c)
{
    {
        TTestMemDataSet ds({{u"ID", dtInt32}, {u"V", c.Type, c.Length, fdkData, false, c.Scale}});
        ds.Open();
        TField* id = FieldsF(ds, u"ID");
        TField* v = FieldsF(ds, u"V");
        ds.Append();
        id->SetAsInteger(1);
        v->SetAsVariant(c.High);
        ds.Post();
        ds.Append();
        id->SetAsInteger(2);
        v->SetAsVariant(c.Low);
        ds.Post();
        ds.Append();
        id->SetAsInteger(3);
        ds.Post();

        ds.First();
        EXPECT_EQ(Shown(v->GetAsVariant()), ShownAsStored(c, c.High));
        ds.Next();
        EXPECT_EQ(Shown(v->GetAsVariant()), ShownAsStored(c, c.Low));
        ds.Next();
        EXPECT_TRUE(v->IsNull());

        // The store's own variant of the record, and one put through it.
        ds.Prior();
        TData* data = ds.GetData();
        TFieldDesc* desc = data->GetFields()[1];
        Variant stored;
        if (c.Type == dtExtended) {
            EXPECT_THROW(data->GetFieldAsVariant(desc, ds.ActiveBuffer(), stored), EConvertError);
        }
        else {
            data->GetFieldAsVariant(desc, ds.ActiveBuffer(), stored);
            EXPECT_EQ(Shown(stored), ShownAsStored(c, c.Low));
            TestRecord rec(*data);
            data->PutFieldAsVariant(desc, rec, c.High);
            data->GetFieldAsVariant(desc, rec, stored);
            EXPECT_EQ(Shown(stored), ShownAsStored(c, c.High));
        }

        if (c.Ordered) {
            ds.First();
            EXPECT_TRUE(ds.Locate(u"V", c.Low, {}));
            EXPECT_EQ(id->GetAsInteger(), 2);
            EXPECT_TRUE(ds.Locate(u"V", c.High, {}));
            EXPECT_EQ(id->GetAsInteger(), 1);
            // Nulls sort first, then the low value.
            ds.SetIndexFieldNames(u"V");
            ds.First();
            EXPECT_EQ(id->GetAsInteger(), 3);
            ds.Next();
            EXPECT_EQ(id->GetAsInteger(), 2);
            ds.Next();
            EXPECT_EQ(id->GetAsInteger(), 1);
            EXPECT_TRUE(ds.Locate(u"V", c.Low, {}));
            EXPECT_EQ(id->GetAsInteger(), 2);
            ds.SetIndexFieldNames(u"");
        }

        TBytesStream out;
        if (!c.Xml) {
            EXPECT_EQ(RaisedMessage([&] { ds.SaveToXML(&out); }), SDataTypeNotSupported);
            return;
        }
        ds.SaveToXML(&out);
        const auto* bytes = static_cast<const Byte*>(out.GetMemory());
        const TBytes doc(bytes, bytes + out.GetSize());
        EXPECT_EQ(XmllintErrors(doc, "kvx_memds_types_" + std::to_string(::getpid())), "");
        const std::string text(doc.begin(), doc.end());
        EXPECT_NE(text.find(std::string("<z:row ID='2' V='") + c.Xml + "' />"), std::string::npos) << text;
    }
}

} // namespace

// Every field type through the dataset (the field's buffer to the store and
// back), the store's variants, locate, sort and the XML export, under the
// sanitizers: a store form wider or narrower than the field's buffer shows
// as an overflow here.
TEST(MemDSFields, EveryFieldTypeRoundTripsLocatesSortsAndExports)
{
    for (const FieldTypeCase& c : EveryFieldType()) {
        SCOPED_TRACE(c.Name);
        try {
            CheckFieldType(c);
        } catch (const Exception& e) {
            ADD_FAILURE() << "raised: " << Shown(Variant(e.GetMessage()));
        }
    }
}

TEST(MemDSFields, PackedDecimalReadByNumberComesInNativeForm)
{
    TTestMemDataSet ds({{u"C", dtBCD, 10, fdkData, false, 4}});
    ds.Open();
    ds.Append();
    FieldsF(ds, u"C")->SetAsFloat(12.3456);
    ds.Post();
    TBcd bcd{};
    ASSERT_TRUE(ds.GetFieldData(FieldsF(ds, u"C")->GetFieldNo(), &bcd));
    EXPECT_DOUBLE_EQ(BcdToDouble(bcd), 12.3456);
}

TEST(MemDSFields, ConvertNativeValueHandlesOnlyTheFormatsThatDiffer)
{
    TTestMemDataSet ds({{u"S", dtAStr, 5}, {u"W", dtWStr, 3}, {u"SM", dtInt16}, {u"I", dtInt32}});
    // An 8-bit value carried in a small-integer field.
    ds.OnDesc = [](TFieldDesc* d, std::size_t i) {
        if (i == 2)
            d->SetSize(1);
    };
    ds.Open();

    char text[8];
    std::memset(text, '#', sizeof text);
    EXPECT_TRUE(ds.ConvertNativeValue(FieldsF(ds, u"S"), "abcdefgh", true, text));
    EXPECT_EQ(std::string(text, 8), "abcdef##");  // at most the data size
    std::memset(text, '#', sizeof text);
    EXPECT_TRUE(ds.ConvertNativeValue(FieldsF(ds, u"S"), "ab", true, text));
    EXPECT_EQ(std::string(text, 4), std::string("ab\0#", 4));  // stops after the terminator

    Char wide[6] = {u'#', u'#', u'#', u'#', u'#', u'#'};
    EXPECT_TRUE(ds.ConvertNativeValue(FieldsF(ds, u"W"), u"xy", true, wide));
    EXPECT_EQ(String(wide, 4), String(u"xy\0#", 4));

    Byte small[2] = {5, 0xAA};
    EXPECT_TRUE(ds.ConvertNativeValue(FieldsF(ds, u"SM"), small, true, small));
    EXPECT_EQ(small[1], 0);

    Integer n = 7, out = 0;
    EXPECT_FALSE(ds.ConvertNativeValue(FieldsF(ds, u"I"), &n, true, &out));
    EXPECT_EQ(out, 0);

    // The same 8-bit value read by number: the second byte is cleared.
    ds.Append();
    FieldsF(ds, u"SM")->SetAsInteger(5);
    ds.Post();
    Byte read[2] = {0xFF, 0xFF};
    ASSERT_TRUE(ds.GetFieldData(FieldsF(ds, u"SM")->GetFieldNo(), read));
    EXPECT_EQ(read[0], 5);
    EXPECT_EQ(read[1], 0);
}

TEST(MemDSFields, WritingNeedsAnEditingStateAndAWritableField)
{
    TTestMemDataSet ds(IdName());
    OneRow(ds);
    EXPECT_EQ(RaisedMessage([&] { FieldsF(ds, u"ID")->SetAsInteger(2); }), SNotEditing);

    FieldsF(ds, u"NAME")->SetReadOnly(true);
    ds.Edit();
    EXPECT_EQ(RaisedMessage([&] { FieldsF(ds, u"NAME")->SetAsString(u"x"); }), u"Field 'NAME' cannot be modified");
    // A calculated-fields pass may not touch data fields either.
    TDataSetState saved = ds.SetTempState(dsCalcFields);
    EXPECT_EQ(RaisedMessage([&] { FieldsF(ds, u"ID")->SetAsInteger(3); }), SNotEditing);
    ds.RestoreState(saved);
    ds.Cancel();
    EXPECT_EQ(FieldsF(ds, u"NAME")->GetAsString(), u"one");
}

TEST(MemDSFields, NullValidationCancelAndPost)
{
    TTestMemDataSet ds(IdName());
    OneRow(ds);
    ds.Edit();
    FieldsF(ds, u"NAME")->Clear();
    EXPECT_TRUE(FieldsF(ds, u"NAME")->IsNull());
    char buf[16];
    EXPECT_FALSE(ds.GetFieldData(FieldsF(ds, u"NAME"), static_cast<void*>(buf)));
    // The old value is the stored record's until the post.
    EXPECT_EQ(VarToStr(FieldsF(ds, u"NAME")->GetOldValue()), u"one");
    ds.Cancel();
    EXPECT_EQ(FieldsF(ds, u"NAME")->GetAsString(), u"one");

    FieldsF(ds, u"ID")->OnValidate = [](TField* f) {
        if (f->GetAsInteger() < 0)
            throw EDatabaseError(u"negative");
    };
    ds.Edit();
    EXPECT_EQ(RaisedMessage([&] { FieldsF(ds, u"ID")->SetAsInteger(-5); }), u"negative");
    EXPECT_EQ(FieldsF(ds, u"ID")->GetAsInteger(), 1);  // the refused value was not stored
    FieldsF(ds, u"ID")->SetAsInteger(5);
    FieldsF(ds, u"NAME")->Clear();
    ds.Post();
    ds.First();
    EXPECT_EQ(FieldsF(ds, u"ID")->GetAsInteger(), 5);
    EXPECT_TRUE(FieldsF(ds, u"NAME")->IsNull());
}

TEST(MemDSFields, OldValuesOfANewRecordAreNull)
{
    TTestMemDataSet ds(IdName());
    OneRow(ds);
    ds.Insert();
    FieldsF(ds, u"ID")->SetAsInteger(2);
    EXPECT_TRUE(VarIsNull(FieldsF(ds, u"ID")->GetOldValue()));
    EXPECT_TRUE(VarIsNull(ds.GetFieldValueInState(dsInsert, FieldsF(ds, u"ID"))));
    ds.Post();
    EXPECT_EQ(ds.GetRecordCount(), 2);
}

TEST(MemDSFields, DeleteOnAReadOnlyDataSetNamesTheDataSet)
{
    TTestMemDataSet ds(IdName());
    ds.SetName(u"Orders");
    OneRow(ds);
    ds.ReadOnly = true;
    EXPECT_EQ(RaisedMessage([&] { ds.Delete(); }), u"Orders: Cannot modify a read-only dataset");
    ds.ReadOnly = false;
    ds.Delete();
    EXPECT_TRUE(ds.IsEmpty());
}

TEST(MemDSFields, DefaultExpressionsFillNewRecordsEvenReadOnlyFields)
{
    struct Case {
        const Char* Expression;
        bool KeepQuotes;
        const Char* Expected;
    };
    const Case cases[] = {
        {u"'ABC'", false, u"ABC"},
        {u"'it''s'", false, u"it's"},
        {u"ABC", false, u"ABC"},
        {u"'ABC'", true, u"'ABC'"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        KeepDefaultExpressionQuotes = c.KeepQuotes;
        TTestMemDataSet ds(IdName());
        ds.Open();
        FieldsF(ds, u"NAME")->SetDefaultExpression(c.Expression);
        FieldsF(ds, u"NAME")->SetReadOnly(true);
        ds.Insert();
        EXPECT_EQ(FieldsF(ds, u"NAME")->GetAsString(), c.Expected);
        ds.Cancel();
    }
    KeepDefaultExpressionQuotes = false;
}

TEST(MemDSFields, AFailingOnNewRecordCancelsTheInsert)
{
    // A memo makes the new record own a blob: the sanitizers see a leak or
    // a double release if the cancel mishandles it.
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"NOTE", dtMemo}});
    ds.Open();
    ds.OnNewRecord = [](TDataSet*) { throw EDatabaseError(u"no"); };
    EXPECT_EQ(RaisedMessage([&] { ds.Insert(); }), u"no");
    EXPECT_EQ(ds.GetState(), dsBrowse);
    EXPECT_TRUE(ds.IsEmpty());
    ds.Close();
}

TEST(MemDSFields, ANewDetailRecordTakesTheMastersValues)
{
    TTestMemDataSet master({{u"ID", dtInt32}, {u"CODE", dtAStr, 5}});
    master.Open();
    master.AddRow({Variant(42), Variant(String(u"K7"))});
    master.First();
    TDataSource source(nullptr);
    source.SetDataSet(&master);

    TTestMemDataSet detail({{u"MASTER_ID", dtInt64}, {u"MASTER_CODE", dtAStr, 5}, {u"LINE", dtInt32}});
    detail.SetMasterSource(&source);
    // The lists are walked in step; a name either side lacks is passed over.
    detail.SetMasterFields(u"ID;CODE;NOPE");
    detail.SetDetailFields(u"MASTER_ID;MASTER_CODE;LINE");
    detail.Open();
    EXPECT_TRUE(detail.UsesLocalMasterDetail());
    std::vector<TField*> masterFields, detailFields;
    detail.GetDetailLinkFields(masterFields, detailFields);
    EXPECT_EQ(masterFields, (std::vector<TField*>{FieldsF(master, u"ID"), FieldsF(master, u"CODE")}));
    EXPECT_EQ(detailFields, (std::vector<TField*>{FieldsF(detail, u"MASTER_ID"), FieldsF(detail, u"MASTER_CODE")}));
    detail.Insert();
    EXPECT_EQ(FieldsF(detail, u"MASTER_ID")->GetAsLargeInt(), 42);
    EXPECT_EQ(FieldsF(detail, u"MASTER_CODE")->GetAsString(), u"K7");
    EXPECT_TRUE(FieldsF(detail, u"LINE")->IsNull());
    detail.Cancel();

    // A read-only detail field is left alone; a closed master gives nothing.
    FieldsF(detail, u"MASTER_CODE")->SetReadOnly(true);
    detail.Insert();
    EXPECT_TRUE(FieldsF(detail, u"MASTER_CODE")->IsNull());
    detail.Cancel();
    master.Close();
    detail.Insert();
    EXPECT_TRUE(FieldsF(detail, u"MASTER_ID")->IsNull());
    detail.Cancel();
}

TEST(MemDSFields, DeferredPostKeepsOneCopyOfThePostedRecord)
{
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"NOTE", dtMemo}});
    ds.Open();
    ds.AddRow({Variant(1), Variant(String(u"a"))});
    ds.First();
    ds.Edit();
    FieldsF(ds, u"ID")->SetAsInteger(5);
    ds.DeferredPost();
    EXPECT_TRUE(ds.GetInDeferredPost());
    EXPECT_EQ(ds.GetState(), dsEdit);
    TRecordBuffer copy = ds.OldDeferredPostBuf;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(ds.GetOldValueRecBuf(), copy);
    EXPECT_EQ(FieldsF(ds, u"ID")->GetOldValue(), Variant(5));

    FieldsF(ds, u"ID")->SetAsInteger(6);
    ds.DeferredPost();
    EXPECT_EQ(ds.OldDeferredPostBuf, copy);
    EXPECT_EQ(FieldsF(ds, u"ID")->GetOldValue(), Variant(6));

    ds.Post();
    EXPECT_FALSE(ds.GetInDeferredPost());
    EXPECT_EQ(ds.OldDeferredPostBuf, nullptr);
    EXPECT_EQ(FieldsF(ds, u"ID")->GetAsInteger(), 6);

    // Required fields are checked; with cached updates nothing happens.
    FieldsF(ds, u"ID")->SetRequired(true);
    ds.Edit();
    FieldsF(ds, u"ID")->Clear();
    EXPECT_EQ(RaisedMessage([&] { ds.DeferredPost(); }), u"Field 'ID' must have a value");
    ds.Cancel();
    // Cached updates are switched on a closed dataset.
    ds.Close();
    ds.SetCachedUpdates(true);
    ds.Open();
    ds.AddRow({Variant(7)});
    ds.Edit();
    ds.DeferredPost();
    EXPECT_FALSE(ds.GetInDeferredPost());
    ds.Cancel();
}

TEST(MemDSFields, BlobStreamsReadAndWriteTheStoresBlob)
{
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"NOTE", dtMemo}, {u"WIDE", dtWideMemo}});
    ds.Open();
    ds.AddRow({Variant(1), Variant(String(u"hello world")), Variant(String(u"\u00e9t\u00e9"))});
    ds.First();
    TField* note = FieldsF(ds, u"NOTE");
    EXPECT_EQ(FieldsF(ds, u"WIDE")->GetAsString(), u"\u00e9t\u00e9");

    {
        std::unique_ptr<TStream> s(ds.CreateBlobStream(note, bmRead));
        EXPECT_EQ(s->GetSize(), 11);
        char buf[16] = {};
        EXPECT_EQ(s->Read(buf, 5), 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
        EXPECT_EQ(s->Seek(-5, soEnd), 6);
        EXPECT_EQ(s->Read(buf, 16), 5);
        EXPECT_EQ(std::string(buf, 5), "world");
        // Past the end a read gives 0, not the negative distance.
        s->Seek(20, soBeginning);
        EXPECT_EQ(s->Read(buf, 4), 0);
        // Writing needs an editing state.
        EXPECT_EQ(RaisedMessage([&] { delete ds.CreateBlobStream(note, bmWrite); }), SNotEditing);
    }

    ds.Edit();
    {
        // Write mode empties the blob first.
        std::unique_ptr<TStream> s(ds.CreateBlobStream(note, bmWrite));
        EXPECT_EQ(s->GetSize(), 0);
        EXPECT_EQ(s->Write("new", 3), 3);
    }
    EXPECT_TRUE(note->GetModified());
    EXPECT_EQ(note->GetAsString(), u"new");
    ds.Post();
    EXPECT_EQ(note->GetAsString(), u"new");

    EXPECT_FALSE(note->GetModified());  // the mark ends with the edit
    note->SetReadOnly(true);
    ds.Edit();
    EXPECT_EQ(RaisedMessage([&] { delete ds.CreateBlobStream(note, bmReadWrite); }),
              u"Field 'NOTE' cannot be modified");
    ds.Cancel();
}

TEST(MemDSFields, BlobStreamWithoutARecordIsClosed)
{
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"NOTE", dtMemo}});
    ds.Open();
    std::unique_ptr<TStream> s(ds.CreateBlobStream(FieldsF(ds, u"NOTE"), bmRead));
    char buf[4];
    EXPECT_EQ(s->Read(buf, 4), 0);
    EXPECT_EQ(s->Write("abcd", 4), 0);
    EXPECT_EQ(s->GetSize(), 0);
}

TEST(MemDSFields, GetBlobAnswersForBlobFieldsOnly)
{
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"NOTE", dtMemo}});
    EXPECT_EQ(ds.GetBlob(static_cast<TField*>(nullptr)), nullptr);
    EXPECT_EQ(RaisedMessage([&] { ds.GetBlob(u"NOTE"); }), u"Field NOTE not found");  // no store yet
    ds.Open();
    EXPECT_EQ(ds.GetBlob(u"NOTE"), nullptr);  // no current record
    ds.AddRow({Variant(1), Variant(String(u"x"))});
    ds.First();
    TBlob* blob = ds.GetBlob(u"note");
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob, ds.GetBlob(FieldsF(ds, u"NOTE")));
    EXPECT_EQ(RaisedMessage([&] { ds.GetBlob(u"ID"); }), u"Field is not BLOB");
    EXPECT_EQ(RaisedMessage([&] { ds.GetBlob(u"MISSING"); }), u"Field MISSING not found");
}
