// The memory dataset's record buffers, fetching, bookmarks and life cycle.
#include "MemDSFixture.h"

#include <cstring>

using namespace dbconsts;

namespace {

std::vector<FieldInfo> StructureIdName() { return {{u"ID", dtInt32}, {u"NAME", dtAStr, 10}}; }

// A dataset holding IDs 1 to Count.
void Fill(TTestMemDataSet& ds, int Count)
{
    for (int i = 1; i <= Count; ++i)
        ds.AddRow({Variant(i), Variant(String(u"n") + IntToStr(i))});
}

} // namespace

TEST(MemDSStructure, RecordBufferIsTheRecordImageThenInfoThenBookmark)
{
    TTestMemDataSet ds(StructureIdName());
    ds.Open();
    const Integer recordSize = ds.GetData()->GetRecordSize();
    ASSERT_GT(recordSize, 0);
    EXPECT_EQ(ds.GetRecInfoOfs(), recordSize);
    EXPECT_EQ(ds.GetBookmarkOfs(), recordSize + 8);
    // The bookmark's item slot is pointer-sized: 12 bytes on 32 bits.
    EXPECT_EQ(ds.GetRecBufSize(), recordSize + 8 + static_cast<Integer>(sizeof(TRecBookmark)));
    EXPECT_EQ(ds.GetBookmarkSize(), static_cast<int>(sizeof(TRecBookmark)));
}

TEST(MemDSStructure, CalculatedAreaFollowsTheCalculatedFieldMode)
{
    // Without descriptors the framework's area (presence byte + value) sits
    // between the record image and the info; with them the store's
    // calculated record does.
    for (bool descs : {false, true}) {
        SCOPED_TRACE(descs);
        TTestMemDataSet ds({{u"ID", dtInt32}});
        ds.FCreateCalcFieldDescs = descs;
        auto* id = new TIntegerField(&ds);
        id->SetFieldName(u"ID");
        id->SetDataSet(&ds);
        auto* twice = new TIntegerField(&ds);
        twice->SetFieldName(u"TWICE");
        twice->SetFieldKind(fkCalculated);
        twice->SetDataSet(&ds);
        ds.OnCalcFields = [&](TDataSet*) { twice->SetAsInteger(id->GetAsInteger() * 2); };
        ds.Open();
        const Integer calcArea = descs ? ds.GetData()->GetCalcRecordSize() : ds.GetCalcFieldsSize();
        EXPECT_GT(calcArea, 0);
        EXPECT_EQ(ds.GetRecInfoOfs(), ds.GetData()->GetRecordSize() + calcArea);
        ds.AddRow({Variant(21)});
        ds.First();
        EXPECT_EQ(twice->GetAsInteger(), 42);
    }
}

TEST(MemDSStructure, GetRecordAtEitherEndLeavesTheRecordInfoAlone)
{
    TTestMemDataSet ds(StructureIdName());
    ds.Open();
    Fill(ds, 2);
    std::vector<Byte> buf(static_cast<std::size_t>(ds.GetRecBufSize()), 0);
    TRecInfo sentinel{77, 9, 9, 0, 9};
    std::memcpy(buf.data() + ds.GetRecInfoOfs(), &sentinel, sizeof sentinel);

    ds.InternalFirst();
    EXPECT_EQ(ds.GetRecord(buf.data(), gmPrior, true), grBOF);
    ds.InternalLast();
    EXPECT_EQ(ds.GetRecord(buf.data(), gmNext, true), grEOF);
    EXPECT_EQ(std::memcmp(buf.data() + ds.GetRecInfoOfs(), &sentinel, sizeof sentinel), 0);

    EXPECT_EQ(ds.GetRecord(buf.data(), gmPrior, true), grOK);
    const TRecInfo* info = ds.RecInfo(buf.data());
    EXPECT_EQ(Integer(info->RecordNo), 2);
    EXPECT_EQ(Byte(info->UpdateStatus), usUnmodified);
    EXPECT_EQ(Byte(info->BookmarkFlag), bfCurrent);
}

TEST(MemDSStructure, NavigationRecordNumbersAndBookmarks)
{
    TTestMemDataSet ds(StructureIdName());
    ds.Open();
    Fill(ds, 5);
    EXPECT_EQ(ds.GetRecordCount(), 5);
    ds.First();
    std::vector<int> ids;
    while (!ds.Eof()) {
        ids.push_back(ds.FieldByName(u"ID")->GetAsInteger());
        EXPECT_EQ(ds.GetRecNo(), static_cast<int>(ids.size()));
        ds.Next();
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));

    ds.SetRecNo(2);
    TBookmark second = ds.GetBookmark();
    ds.Last();
    TBookmark last = ds.GetBookmark();
    EXPECT_TRUE(ds.BookmarkValid(second));
    EXPECT_LT(ds.CompareBookmarks(second, last), 0);
    EXPECT_GT(ds.CompareBookmarks(last, second), 0);
    EXPECT_EQ(ds.CompareBookmarks(second, second), 0);
    ds.GotoBookmark(second);
    EXPECT_EQ(ds.FieldByName(u"ID")->GetAsInteger(), 2);

    ds.Delete();
    EXPECT_EQ(ds.GetRecordCount(), 4);
    EXPECT_EQ(ds.FieldByName(u"ID")->GetAsInteger(), 3);
    EXPECT_TRUE(ds.IsSequenced());
}

TEST(MemDSStructure, WithoutAStoreOrARecordTheAnswersAreEmpty)
{
    TMemDataSet bare(nullptr);
    EXPECT_FALSE(bare.BookmarkValid(TBookmark(sizeof(TRecBookmark), 1)));
    EXPECT_EQ(bare.CompareBookmarks(TBookmark(), TBookmark()), 0);
    EXPECT_FALSE(bare.GetPrepared());
    EXPECT_EQ(bare.GetRecordCount(), 0);
    EXPECT_EQ(bare.GetRecNo(), 0);

    TTestMemDataSet ds(StructureIdName());
    ds.Open();
    EXPECT_EQ(ds.GetRecNo(), 0);  // open but empty: no active buffer
}

TEST(MemDSStructure, NewRecordBufferIsMarkedInserted)
{
    TTestMemDataSet ds(StructureIdName());
    ds.Open();
    Fill(ds, 1);
    ds.Insert();
    const TRecInfo* info = ds.RecInfo(ds.ActiveBuffer());
    EXPECT_EQ(Integer(info->RecordNo), -1);
    EXPECT_EQ(Byte(info->UpdateStatus), usInserted);
    EXPECT_EQ(Byte(info->BookmarkFlag), bfInserted);
    EXPECT_TRUE(ds.FieldByName(u"ID")->IsNull());
    ds.Cancel();
    EXPECT_EQ(ds.GetRecordCount(), 1);
}

TEST(MemDSStructure, PrepareBuildsDefinitionsAndUnprepareClosesTheDataSet)
{
    TTestMemDataSet ds(StructureIdName());
    EXPECT_EQ(RaisedMessage([&] { ds.CheckPrepared(); }), u"DataSet is not prepared");
    ds.SetPrepared(true);
    EXPECT_TRUE(ds.GetPrepared());
    EXPECT_NO_THROW(ds.CheckPrepared());
    ASSERT_EQ(ds.GetFieldDefs().GetCount(), 2);
    EXPECT_EQ(ds.GetFieldDefs()[1]->GetName(), u"NAME");

    ds.Open();
    ds.SetPrepared(false);
    EXPECT_FALSE(ds.GetActive());
    EXPECT_FALSE(ds.GetPrepared());
    EXPECT_FALSE(ds.GetFieldDefs().GetUpdated());
    ds.Open();
    EXPECT_EQ(ds.GetFieldCount(), 2);
}

TEST(MemDSStructure, RefreshDropsTheBuffersReferencesBeforeTheStoreRereads)
{
    // The in-memory store rereads nothing: its records go, and no buffer
    // may still pin their blobs.
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"NOTE", dtMemo}});
    ds.FNeedAddRef = true;
    ds.Open();
    ds.AddRow({Variant(1), Variant(String(u"x"))});
    ds.First();
    ds.Refresh();
    EXPECT_TRUE(ds.GetActive());
    EXPECT_TRUE(ds.IsEmpty());
    ds.Close();
    EXPECT_EQ(ds.GetFieldCount(), 0);  // the fields the dataset made went with it
}

TEST(MemDSStructure, ClosingDuringAnInsertReleasesTheNewRecordsValuesOnce)
{
    // Under the sanitizers a double release or a leaked blob fails here.
    for (bool addRef : {false, true}) {
        SCOPED_TRACE(addRef);
        TTestMemDataSet ds({{u"ID", dtInt32}, {u"NOTE", dtMemo}, {u"V", dtVariant}, {u"X", dtExtAStr, 20}});
        ds.FNeedAddRef = addRef;
        ds.Open();
        ds.AddRow({Variant(1), Variant(String(u"first")), Variant(), Variant(String(u"heap"))});
        ds.First();
        EXPECT_EQ(ds.FieldByName(u"NOTE")->GetAsString(), u"first");
        // A cancelled edit gives the stored record its values back.
        ds.Edit();
        ds.FieldByName(u"NOTE")->SetAsString(u"changed");
        ds.FieldByName(u"X")->SetAsString(u"other");
        ds.Cancel();
        EXPECT_EQ(ds.FieldByName(u"NOTE")->GetAsString(), u"first");
        EXPECT_EQ(ds.FieldByName(u"X")->GetAsString(), u"heap");
        ds.Insert();
        ds.FieldByName(u"NOTE")->SetAsString(u"pending");
        ds.Close();
        ds.Open();
        ds.Edit();
        ds.Close();
    }
}

TEST(MemDSStructure, BuffersHoldCountedReferencesWhenAsked)
{
    TTestMemDataSet ds({{u"ID", dtInt32}, {u"NOTE", dtMemo}});
    ds.FNeedAddRef = true;
    ds.Open();
    ds.AddRow({Variant(1), Variant(String(u"x"))});
    ds.First();
    TBlob* blob = ds.GetBlob(ds.FieldByName(u"NOTE"));
    ASSERT_NE(blob, nullptr);
    // The store's record and the active buffer each hold one.
    EXPECT_EQ(blob->GetRefCount(), 2);
    EXPECT_EQ(Byte(ds.RecInfo(ds.ActiveBuffer())->RefHeld), 1);
    ds.FreeRefBuffers();
    EXPECT_EQ(blob->GetRefCount(), 1);
    EXPECT_EQ(Byte(ds.RecInfo(ds.ActiveBuffer())->RefHeld), 0);
}
