// The framework's protocol driven through a small dataset over a vector.
#include "VectorDataSet.h"

#include "db/DataSource.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using DataSetLog = std::vector<std::string>;

std::string S(const String& s) { return StringToUTF8(s); }

template <class F>
std::string ErrorOf(F&& f)
{
    try {
        f();
    } catch (const EDatabaseError& e) {
        return S(e.GetMessage());
    } catch (const Exception& e) {
        return "other " + S(e.ClassName()) + ": " + S(e.GetMessage());
    }
    return "(no error)";
}

std::vector<TVectorDataSet::Column> OrderSchema()
{
    return {{u"ID", ftInteger, 0, false}, {u"Name", ftWideString, 20, false}, {u"Amount", ftFloat, 0, false}};
}

// Owner of everything a test creates, so components go away in order.
struct Fixture : ::testing::Test {
    std::unique_ptr<TComponent> owner = std::make_unique<TComponent>(nullptr);
    TVectorDataSet* ds = nullptr;

    void SetUp() override
    {
        ds = new TVectorDataSet(owner.get(), OrderSchema());
        ds->SetName(u"Orders");
    }
    void TearDown() override { owner.reset(); }

    void Fill(int n)
    {
        ds->Open();
        for (int i = 1; i <= n; ++i)
            ds->AppendRecord({Variant(i), Variant(u"rec" + std::u16string(1, u'0' + i % 10)), Variant(i * 1.5)});
        ds->First();
    }
    int Id() { return ds->FieldByName(u"ID")->GetAsInteger(); }
    void Hook(DataSetLog& log)
    {
        auto add = [&log](const char* name) { return [&log, name](TDataSet*) { log.push_back(name); }; };
        ds->BeforeOpen = add("BeforeOpen");
        ds->AfterOpen = add("AfterOpen");
        ds->BeforeClose = add("BeforeClose");
        ds->AfterClose = add("AfterClose");
        ds->BeforeInsert = add("BeforeInsert");
        ds->AfterInsert = add("AfterInsert");
        ds->BeforeEdit = add("BeforeEdit");
        ds->AfterEdit = add("AfterEdit");
        ds->BeforePost = add("BeforePost");
        ds->AfterPost = add("AfterPost");
        ds->BeforeCancel = add("BeforeCancel");
        ds->AfterCancel = add("AfterCancel");
        ds->BeforeDelete = add("BeforeDelete");
        ds->AfterDelete = add("AfterDelete");
        ds->BeforeScroll = add("BeforeScroll");
        ds->AfterScroll = add("AfterScroll");
        ds->BeforeRefresh = add("BeforeRefresh");
        ds->AfterRefresh = add("AfterRefresh");
        ds->OnNewRecord = add("OnNewRecord");
    }
};

// A link that writes down every notification it gets.
class TLogLink : public TDataLink {
public:
    explicit TLogLink(DataSetLog& log) : log_(log) {}
    TField* lastField = nullptr;

protected:
    void ActiveChanged() override { log_.push_back(GetActive() ? "Active" : "Inactive"); }
    void DataSetChanged() override { log_.push_back("DataSetChanged"); }
    void DataSetScrolled(int distance) override { log_.push_back("Scrolled " + std::to_string(distance)); }
    void RecordChanged(TField* field) override
    {
        lastField = field;
        log_.push_back(field ? "RecordChanged " + S(field->GetFieldName()) : "RecordChanged");
    }
    void EditingChanged() override { log_.push_back(GetEditing() ? "Editing" : "NotEditing"); }
    void CheckBrowseMode() override { log_.push_back("CheckBrowseMode"); }
    void UpdateData() override { log_.push_back("UpdateData"); }

private:
    DataSetLog& log_;
};

// ---------------------------------------------------------------------------

TEST_F(Fixture, OpenScrollAndCloseFireEventsInOrder)
{
    Fill(5);
    ds->Close();
    DataSetLog log;
    Hook(log);
    ds->Open();
    EXPECT_EQ(log, (DataSetLog{"BeforeOpen", "AfterOpen", "AfterScroll"}));
    EXPECT_TRUE(ds->Bof());
    EXPECT_FALSE(ds->Eof());
    EXPECT_EQ(Id(), 1);

    log.clear();
    ds->Next();
    ds->Prior();
    EXPECT_EQ(log, (DataSetLog{"BeforeScroll", "AfterScroll", "BeforeScroll", "AfterScroll"}));

    ds->Last();
    EXPECT_EQ(Id(), 5);
    EXPECT_TRUE(ds->Eof());
    EXPECT_EQ(ds->MoveBy(3), 0);  // at the end nothing moves
    EXPECT_EQ(ds->MoveBy(-2), -2);
    EXPECT_EQ(Id(), 3);
    EXPECT_EQ(ds->GetRecNo(), 3);
    EXPECT_EQ(ds->GetRecordCount(), 5);
    EXPECT_EQ(ds->MoveBy(-10), -2);  // stops at the first record
    EXPECT_TRUE(ds->Bof());
    EXPECT_EQ(Id(), 1);

    log.clear();
    ds->Close();
    EXPECT_EQ(log, (DataSetLog{"BeforeClose", "AfterClose"}));
    EXPECT_FALSE(ds->Active());
    EXPECT_EQ(ds->GetFieldCount(), 0);  // default fields go with the cursor
}

TEST_F(Fixture, IteratingVisitsEveryRecordOnceWhateverTheWindowSize)
{
    for (int window : {1, 2, 3, 7, 20}) {
        SCOPED_TRACE(window);
        owner = std::make_unique<TComponent>(nullptr);
        SetUp();
        Fill(10);
        TDataSource src(nullptr);
        TDataLink link;
        link.SetBufferCount(window);
        src.SetDataSet(ds);
        link.SetDataSource(&src);
        EXPECT_EQ(ds->GetBufferCount(), window);

        std::vector<int> seen;
        for (ds->First(); !ds->Eof(); ds->Next()) {
            seen.push_back(Id());
            EXPECT_GE(link.GetActiveRecord(), 0);
            EXPECT_LT(link.GetActiveRecord(), window);
        }
        EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

        std::vector<int> back;
        for (ds->Last(); !ds->Bof(); ds->Prior())
            back.push_back(Id());
        EXPECT_EQ(back, (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));

        ds->First();
        ds->MoveBy(6);
        EXPECT_EQ(Id(), 7);
        ds->SetRecNo(2);
        EXPECT_EQ(Id(), 2);
        link.SetDataSource(nullptr);
        src.SetDataSet(nullptr);
    }
}

TEST_F(Fixture, EditPostAndCancel)
{
    Fill(3);
    DataSetLog log;
    Hook(log);
    ds->Next();
    log.clear();

    ds->Edit();
    EXPECT_EQ(ds->State(), dsEdit);
    EXPECT_FALSE(ds->GetModified());
    ds->FieldByName(u"Name")->SetAsString(u"changed");
    EXPECT_TRUE(ds->GetModified());
    EXPECT_EQ(S(ds->FieldByName(u"Name")->GetOldValue().AsString()), "rec2");
    ds->Post();
    EXPECT_EQ(log, (DataSetLog{"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost"}));
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(S(ds->FieldByName(u"Name")->GetAsString()), "changed");
    EXPECT_EQ(Id(), 2);

    log.clear();
    ds->Edit();
    ds->FieldByName(u"Amount")->SetAsFloat(99);
    ds->Cancel();
    EXPECT_EQ(log, (DataSetLog{"BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel"}));
    EXPECT_DOUBLE_EQ(ds->FieldByName(u"Amount")->GetAsFloat(), 3.0);

    // Scrolling away posts a modified record and drops an unmodified edit.
    ds->Edit();
    ds->FieldByName(u"Amount")->SetAsFloat(7);
    ds->Next();
    ds->Prior();
    EXPECT_DOUBLE_EQ(ds->FieldByName(u"Amount")->GetAsFloat(), 7.0);
    ds->Edit();
    log.clear();
    ds->Next();
    EXPECT_EQ(log, (DataSetLog{"BeforeCancel", "AfterCancel", "BeforeScroll", "AfterScroll"}));
}

TEST_F(Fixture, InsertAppendAndDelete)
{
    Fill(3);
    DataSetLog log;
    Hook(log);
    ds->Next();  // on 2
    log.clear();

    ds->Insert();
    EXPECT_EQ(log, (DataSetLog{"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}));
    EXPECT_TRUE(ds->FieldByName(u"ID")->IsNull());
    ds->FieldByName(u"ID")->SetAsInteger(10);
    log.clear();
    ds->Post();
    EXPECT_EQ(log, (DataSetLog{"BeforePost", "AfterPost"}));
    EXPECT_EQ(Id(), 10);

    ds->Append();
    ds->FieldByName(u"ID")->SetAsInteger(20);
    ds->Post();
    EXPECT_EQ(Id(), 20);

    std::vector<int> order;
    for (ds->First(); !ds->Eof(); ds->Next())
        order.push_back(Id());
    EXPECT_EQ(order, (std::vector<int>{1, 10, 2, 3, 20}));

    // A cancelled insert leaves no record behind and returns to the record
    // it was inserted before.
    ds->First();
    ds->Next();
    ds->Insert();
    ds->FieldByName(u"ID")->SetAsInteger(99);
    ds->Cancel();
    EXPECT_EQ(Id(), 10);
    EXPECT_EQ(ds->GetRecordCount(), 5);

    log.clear();
    ds->Delete();
    EXPECT_EQ(log, (DataSetLog{"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}));
    EXPECT_EQ(Id(), 2);  // the next record becomes current
    ds->Last();
    ds->Delete();
    EXPECT_EQ(Id(), 3);  // deleting the last record moves back
    EXPECT_EQ(ds->GetRecordCount(), 3);

    // Delete while inserting cancels the insert.
    ds->Insert();
    ds->Delete();
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->GetRecordCount(), 3);
}

TEST_F(Fixture, EditOnEmptyDatasetInserts)
{
    ds->Open();
    EXPECT_TRUE(ds->IsEmpty());
    EXPECT_TRUE(ds->Bof() && ds->Eof());
    ds->Edit();
    EXPECT_EQ(ds->State(), dsInsert);
    ds->FieldByName(u"ID")->SetAsInteger(1);
    ds->Post();
    EXPECT_EQ(ds->GetRecordCount(), 1);
    EXPECT_EQ(Id(), 1);
}

TEST_F(Fixture, CalculatedFieldsFollowTheRecordAndItsEdits)
{
    // Persistent fields: the three data fields and one calculated field.
    auto* id = new TIntegerField(owner.get());
    id->SetFieldName(u"ID");
    id->SetDataSet(ds);
    auto* name = new TWideStringField(owner.get());
    name->SetFieldName(u"Name");
    name->SetSize(20);
    name->SetDataSet(ds);
    auto* amount = new TFloatField(owner.get());
    amount->SetFieldName(u"Amount");
    amount->SetDataSet(ds);
    auto* twice = new TFloatField(owner.get());
    twice->SetFieldName(u"Twice");
    twice->SetFieldKind(fkCalculated);
    twice->SetDataSet(ds);
    int calcs = 0;
    ds->OnCalcFields = [&](TDataSet* d) {
        ++calcs;
        EXPECT_EQ(d->State(), dsCalcFields);
        if (!d->FieldByName(u"Amount")->IsNull())
            d->FieldByName(u"Twice")->SetAsFloat(d->FieldByName(u"Amount")->GetAsFloat() * 2);
    };

    Fill(3);
    EXPECT_FALSE(ds->GetDefaultFields());
    EXPECT_EQ(ds->GetCalcFieldsSize(), twice->GetDataSize() + 1);
    EXPECT_GT(calcs, 0);
    EXPECT_DOUBLE_EQ(twice->GetAsFloat(), 3.0);
    ds->Next();
    EXPECT_DOUBLE_EQ(twice->GetAsFloat(), 6.0);

    ds->Edit();
    amount->SetAsFloat(10);
    EXPECT_DOUBLE_EQ(twice->GetAsFloat(), 20.0);  // recalculated on change
    ds->Post();
    EXPECT_DOUBLE_EQ(twice->GetAsFloat(), 20.0);

    ds->Insert();
    EXPECT_TRUE(twice->IsNull());
    ds->Cancel();

    ds->Close();
    EXPECT_EQ(ds->GetFieldCount(), 4);  // persistent fields stay
}

TEST_F(Fixture, LookupFieldAsksTheOtherDatasetThroughItsVirtual)
{
    auto* names = new TVectorDataSet(owner.get(), {{u"Code", ftInteger, 0, false}, {u"Text", ftWideString, 10, false}});
    names->Open();
    names->AppendRecord({Variant(1), Variant(u"one")});
    names->AppendRecord({Variant(2), Variant(u"two")});

    auto* id = new TIntegerField(owner.get());
    id->SetFieldName(u"ID");
    id->SetDataSet(ds);
    auto* text = new TWideStringField(owner.get());
    text->SetFieldName(u"IdText");
    text->SetSize(10);
    text->SetFieldKind(fkLookup);
    text->SetLookupDataSet(names);
    text->SetKeyFields(u"ID");
    text->SetLookupKeyFields(u"Code");
    text->SetLookupResultField(u"Text");
    text->SetDataSet(ds);

    Fill(3);
    EXPECT_EQ(S(text->GetAsString()), "one");
    ds->Next();
    EXPECT_EQ(S(text->GetAsString()), "two");
    ds->Next();
    EXPECT_TRUE(text->IsNull());
    EXPECT_EQ(names->FieldByName(u"Code")->GetAsInteger(), 2);  // Lookup does not move
}

TEST_F(Fixture, BookmarksSurviveInsertsAndDeletes)
{
    Fill(5);
    ds->MoveBy(2);
    TBookmark third = ds->GetBookmark();
    ASSERT_EQ(third.size(), sizeof(Integer));
    ds->First();
    TBookmark first = ds->GetBookmark();

    ds->Insert();
    ds->FieldByName(u"ID")->SetAsInteger(100);
    ds->Post();
    ds->Insert();
    ds->FieldByName(u"ID")->SetAsInteger(101);
    ds->Post();
    ds->Last();

    DataSetLog log;
    Hook(log);
    ds->GotoBookmark(third);
    EXPECT_EQ(Id(), 3);
    EXPECT_EQ(log, (DataSetLog{"BeforeScroll", "AfterScroll"}));
    EXPECT_TRUE(ds->BookmarkValid(first));
    EXPECT_LT(ds->CompareBookmarks(first, third), 0);
    EXPECT_EQ(ds->CompareBookmarks(third, ds->GetBookmark()), 0);

    // While inserting there is no bookmark of the new record.
    ds->Insert();
    EXPECT_TRUE(ds->GetBookmark().empty());
    ds->Cancel();

    ds->GotoBookmark(first);
    ds->Delete();
    EXPECT_FALSE(ds->BookmarkValid(first));
    EXPECT_EQ(ErrorOf([&] { ds->GotoBookmark(first); }), "Orders: Record not found");
}

// Options travel by value on every Locate and Resync: the set types are
// plain bit masks, so passing them never allocates.
static_assert(std::is_trivially_copyable_v<TLocateOptions> && sizeof(TLocateOptions) <= sizeof(Int64));
static_assert(std::is_trivially_copyable_v<TResyncMode> && std::is_trivially_copyable_v<TFilterOptions>);
static_assert(std::is_trivially_copyable_v<TFieldAttributes> && std::is_trivially_copyable_v<TProviderFlags>);
static_assert(std::is_trivially_copyable_v<TIndexOptions> && std::is_trivially_copyable_v<TUpdateRecordTypes>);

TEST_F(Fixture, LocateAndLookupGoThroughTheVirtuals)
{
    Fill(5);
    TDataSet* base = ds;
    DataSetLog log;
    Hook(log);
    EXPECT_TRUE(base->Locate(u"Name", Variant(u"REC4"), {loCaseInsensitive}));
    EXPECT_EQ(Id(), 4);
    EXPECT_EQ(log, (DataSetLog{"BeforeScroll", "AfterScroll"}));

    EXPECT_FALSE(base->Locate(u"Name", Variant(u"REC4"), {}));
    EXPECT_EQ(Id(), 4);  // a failed search keeps the position

    EXPECT_TRUE(base->Locate(u"ID;Name", VarArrayOf({Variant(2), Variant(u"rec2")}), {}));
    EXPECT_EQ(Id(), 2);
    EXPECT_TRUE(base->Locate(u"Name", Variant(u"re"), {loPartialKey}));
    EXPECT_EQ(Id(), 1);

    ds->MoveBy(2);
    Variant v = base->Lookup(u"ID", Variant(5), u"Name;Amount");
    ASSERT_TRUE(VarIsArray(v));
    EXPECT_EQ(S(VarArrayGet(v, {0}).AsString()), "rec5");
    EXPECT_DOUBLE_EQ(VarArrayGet(v, {1}).AsDouble(), 7.5);
    EXPECT_TRUE(VarIsNull(base->Lookup(u"ID", Variant(42), u"Name")));
    EXPECT_EQ(Id(), 3);

    // Locate leaves a pending edit posted first.
    ds->Edit();
    ds->FieldByName(u"Name")->SetAsString(u"edited");
    EXPECT_TRUE(base->Locate(u"ID", Variant(1), {}));
    EXPECT_TRUE(base->Locate(u"Name", Variant(u"edited"), {}));
    EXPECT_EQ(Id(), 3);
}

TEST_F(Fixture, DataLinkSeesEachChange)
{
    DataSetLog log;
    TDataSource src(nullptr);
    TLogLink link(log);
    link.SetDataSource(&src);
    src.SetDataSet(ds);
    Fill(3);
    EXPECT_EQ(log.front(), "Active");
    EXPECT_TRUE(link.GetActive());

    log.clear();
    ds->Next();
    // One buffer: the window moved down by one record.
    EXPECT_EQ(log, (DataSetLog{"CheckBrowseMode", "Scrolled -1"}));

    log.clear();
    ds->Edit();
    EXPECT_EQ(log, (DataSetLog{"CheckBrowseMode", "Editing", "RecordChanged"}));
    log.clear();
    ds->FieldByName(u"Name")->SetAsString(u"x");
    EXPECT_EQ(log, (DataSetLog{"RecordChanged Name"}));
    EXPECT_EQ(link.lastField, ds->FieldByName(u"Name"));
    log.clear();
    ds->Post();
    EXPECT_EQ(log, (DataSetLog{"UpdateData", "CheckBrowseMode", "NotEditing", "DataSetChanged"}));

    // Controls disabled: silence, then one change notification.
    log.clear();
    ds->DisableControls();
    ds->First();
    ds->Last();
    EXPECT_TRUE(log.empty());
    ds->EnableControls();
    EXPECT_EQ(log, (DataSetLog{"DataSetChanged"}));

    // A disabled source makes its links inactive.
    log.clear();
    src.SetEnabled(false);
    EXPECT_EQ(log, (DataSetLog{"Inactive"}));
    ds->Next();
    EXPECT_EQ(log, (DataSetLog{"Inactive"}));
    src.SetEnabled(true);

    log.clear();
    ds->Close();
    EXPECT_EQ(log, (DataSetLog{"Inactive"}));
    link.SetDataSource(nullptr);
    src.SetDataSet(nullptr);
}

TEST_F(Fixture, DataSourceForgetsAFreedDataSetAndRefusesCircles)
{
    auto* src = new TDataSource(owner.get());
    src->SetDataSet(ds);
    int changes = 0;
    src->OnDataChange = [&](TObject*, TField*) { ++changes; };
    Fill(2);
    EXPECT_GT(changes, 0);
    EXPECT_EQ(src->GetState(), dsBrowse);
    ds->Free();
    ds = nullptr;
    EXPECT_EQ(src->GetDataSet(), nullptr);
    EXPECT_EQ(src->GetState(), dsInactive);
}

TEST_F(Fixture, CircularLinksAreRefused)
{
    auto* b = new TVectorDataSet(owner.get(), OrderSchema());
    TDataSource srcA(nullptr), srcB(nullptr);
    srcA.SetName(u"SrcA");
    b->master = &srcA;
    srcB.SetDataSet(b);
    ds->master = &srcB;
    EXPECT_EQ(ErrorOf([&] { srcA.SetDataSet(ds); }), "SrcA: Circular datalinks are not allowed");
    EXPECT_EQ(srcA.GetDataSet(), nullptr);

    // A detail link to a source of its own chain is refused the same way.
    TDataSource srcDs(nullptr);
    srcDs.SetDataSet(ds);
    TMasterDataLink link(b);
    EXPECT_EQ(ErrorOf([&] { link.SetDataSource(&srcDs); }), "Circular datalinks are not allowed");

    // A circle that does not involve the new link does not hang the check.
    b->master = &srcB;
    TDataSource other(nullptr);
    other.SetDataSet(b);
    EXPECT_EQ(other.GetDataSet(), b);
    other.SetDataSet(nullptr);
    srcDs.SetDataSet(nullptr);
    srcB.SetDataSet(nullptr);
    ds->master = nullptr;
    b->master = nullptr;
}

TEST_F(Fixture, MasterDataLinkReportsMasterChangesOfItsFields)
{
    Fill(3);
    TDataSource src(nullptr);
    src.SetDataSet(ds);
    auto* detail = new TVectorDataSet(owner.get(), OrderSchema());
    detail->Open();
    TMasterDataLink link(detail);
    int changes = 0, disables = 0;
    link.OnMasterChange = [&](TObject*) { ++changes; };
    link.OnMasterDisable = [&](TObject*) { ++disables; };
    link.SetFieldNames(u"ID");
    link.SetDataSource(&src);
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(link.GetFields().size(), 1u);

    ds->Next();
    EXPECT_EQ(changes, 2);
    ds->Edit();
    int before = changes;
    ds->FieldByName(u"Name")->SetAsString(u"not a link field");
    EXPECT_EQ(changes, before);
    ds->FieldByName(u"ID")->SetAsInteger(42);
    EXPECT_EQ(changes, before + 1);
    ds->Cancel();

    int disablesBefore = disables;
    ds->Close();
    EXPECT_EQ(disables, disablesBefore + 1);
    link.SetDataSource(nullptr);
}

TEST_F(Fixture, FilterRecordHandlerHidesRecords)
{
    Fill(6);
    ds->SetOnFilterRecord([](TDataSet* d, bool& accept) {
        EXPECT_EQ(d->State(), dsFilter);
        accept = d->FieldByName(u"ID")->GetAsInteger() % 2 == 0;
    });
    // Not filtered yet: FindFirst/FindNext still apply the handler.
    EXPECT_TRUE(ds->FindFirst());
    EXPECT_EQ(Id(), 2);
    EXPECT_TRUE(ds->FindNext());
    EXPECT_EQ(Id(), 4);
    EXPECT_TRUE(ds->FindLast());
    EXPECT_EQ(Id(), 6);
    EXPECT_FALSE(ds->FindNext());
    EXPECT_FALSE(ds->GetFound());

    ds->SetFiltered(true);
    std::vector<int> seen;
    for (ds->First(); !ds->Eof(); ds->Next())
        seen.push_back(Id());
    EXPECT_EQ(seen, (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(ds->GetRecordCount(), 3);
    ds->SetFiltered(false);
    EXPECT_EQ(ds->GetRecordCount(), 6);
}

TEST_F(Fixture, ErrorEventsCanRetryAbortOrFail)
{
    Fill(2);
    auto* name = ds->FieldByName(u"Name");
    name->SetRequired(true);
    ds->Insert();
    ds->FieldByName(u"ID")->SetAsInteger(3);

    int calls = 0;
    ds->OnPostError = [&](TDataSet* d, EDatabaseError& e, TDataAction& action) {
        ++calls;
        EXPECT_EQ(S(e.GetMessage()), "Field 'Name' must have a value");
        // Fix the record and try again.
        d->FieldByName(u"Name")->SetAsString(u"now set");
        action = daRetry;
    };
    ds->Post();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(S(name->GetAsString()), "now set");

    ds->Insert();
    ds->OnPostError = [](TDataSet*, EDatabaseError&, TDataAction& action) { action = daAbort; };
    EXPECT_THROW(ds->Post(), EAbort);
    EXPECT_EQ(ds->State(), dsInsert);
    ds->OnPostError = nullptr;
    EXPECT_EQ(ErrorOf([&] { ds->Post(); }), "Field 'Name' must have a value");
    ds->Cancel();
}

TEST_F(Fixture, FrameworkErrorsCarryTheComponentName)
{
    struct Case {
        const char* what;
        std::function<void()> action;
        const char* message;
    };
    const std::vector<Case> closed = {
        {"First", [&] { ds->First(); }, "Orders: Cannot perform this operation on a closed dataset"},
        {"Edit", [&] { ds->Edit(); }, "Orders: Cannot perform this operation on a closed dataset"},
        {"Delete", [&] { ds->Delete(); }, "Orders: Cannot perform this operation on a closed dataset"},
    };
    for (const Case& c : closed)
        EXPECT_EQ(ErrorOf(c.action), c.message) << c.what;

    Fill(0);
    const std::vector<Case> open = {
        {"unknown field", [&] { ds->FieldByName(u"Nope"); }, "Orders: Field 'Nope' not found"},
        {"delete on empty", [&] { ds->Delete(); }, "Orders: Cannot perform this operation on an empty dataset"},
        {"post in browse", [&] { ds->Post(); }, "Orders: Dataset not in edit or insert mode"},
        {"field kind while open", [&] { ds->FieldByName(u"ID")->SetFieldKind(fkCalculated); },
         "Orders: Cannot perform this operation on an open dataset"},
        {"unknown key field", [&] { ds->Locate(u"ID;Nope", VarArrayOf({Variant(1), Variant(2)}), {}); },
         "Orders: Field 'Nope' not found"},
    };
    for (const Case& c : open)
        EXPECT_EQ(ErrorOf(c.action), c.message) << c.what;

    ds->readOnly = true;
    EXPECT_EQ(ErrorOf([&] { ds->Insert(); }), "Orders: Cannot modify a read-only dataset");
    ds->readOnly = false;

    // Without a name there is no prefix.
    ds->SetName(u"");
    EXPECT_EQ(ErrorOf([&] { ds->FieldByName(u"Nope"); }), "Field 'Nope' not found");
}

TEST_F(Fixture, RefreshKeepsThePosition)
{
    Fill(4);
    ds->MoveBy(2);
    DataSetLog log;
    Hook(log);
    ds->Refresh();
    EXPECT_EQ(log, (DataSetLog{"BeforeRefresh", "AfterRefresh"}));
    EXPECT_EQ(Id(), 3);
    EXPECT_EQ(ds->calls.back(), "InternalRefresh");
}

TEST_F(Fixture, FailingOpenLeavesTheDatasetClosed)
{
    ds->BeforeOpen = [](TDataSet*) {};
    auto* bad = new TIntegerField(owner.get());
    bad->SetFieldName(u"Missing");
    bad->SetDataSet(ds);
    EXPECT_EQ(ErrorOf([&] { ds->Open(); }), "Orders: Field 'Missing' not found");
    EXPECT_FALSE(ds->Active());
    EXPECT_EQ(ds->State(), dsInactive);
}

}  // namespace

// ---------------------------------------------------------------------------
// Links that change datasets, and links reading other rows of their window.

TEST_F(Fixture, SwitchingTheDataSetOfASourceRebindsItsMasterLinks)
{
    Fill(3);
    auto* other = new TVectorDataSet(owner.get(), OrderSchema());
    other->Open();
    other->AppendRecord({Variant(7), Variant(u"x"), Variant(1.0)});
    TDataSource src(nullptr);
    src.SetDataSet(ds);
    auto* detail = new TVectorDataSet(owner.get(), OrderSchema());
    detail->Open();
    TMasterDataLink link(detail);
    link.SetFieldNames(u"ID");
    link.SetDataSource(&src);
    ASSERT_EQ(link.GetFields().size(), 1u);
    EXPECT_EQ(link.GetFields()[0]->GetDataSet(), ds);

    // Both datasets are open (same state): the link must still move over,
    // or it would keep fields of a dataset that may be freed next.
    src.SetDataSet(other);
    ASSERT_EQ(link.GetFields().size(), 1u);
    EXPECT_EQ(link.GetFields()[0]->GetDataSet(), other);
    ds->Free();
    ds = nullptr;
    EXPECT_EQ(link.GetFields()[0]->GetAsInteger(), 7);
    link.SetDataSource(nullptr);
}

TEST_F(Fixture, DataLinkActiveRecordReadsOtherRowsOfItsWindow)
{
    Fill(5);
    TDataSource src(nullptr);
    src.SetDataSet(ds);
    DataSetLog log;
    TLogLink link(log);
    link.SetBufferCount(3);
    link.SetDataSource(&src);
    ds->First();
    ASSERT_EQ(link.GetRecordCount(), 3);
    std::vector<int> ids;
    for (int i = 0; i < link.GetRecordCount(); ++i) {
        link.SetActiveRecord(i);
        ids.push_back(Id());
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
    link.SetActiveRecord(99);  // outside the window: ignored
    EXPECT_EQ(link.GetActiveRecord(), 2);
    link.SetActiveRecord(0);
    EXPECT_EQ(Id(), 1);
    link.SetDataSource(nullptr);
}

// ---------------------------------------------------------------------------
// Virtual hooks that descendants override.

namespace {

class TTaggedIntegerField : public TIntegerField {
public:
    using TIntegerField::TIntegerField;
    String ClassName() const override { return u"TTaggedIntegerField"; }
};

class THookedDataSet : public TVectorDataSet {
public:
    using TVectorDataSet::TVectorDataSet;
    TDataSource* masterSource = nullptr;
    int filteredSearches = 0;
    TDataSource* GetMasterSource() const override { return masterSource; }
    TDataSource* GetDataSource() const override { return TDataSet::GetDataSource(); }
    bool FindFilteredRecord(bool restart, bool goForward) override
    {
        ++filteredSearches;
        return TVectorDataSet::FindFilteredRecord(restart, goForward);
    }
    TFieldClass GetFieldClassOf(TFieldType fieldType) const override
    {
        return fieldType == ftInteger ? FieldClassOf<TTaggedIntegerField>() : TDataSet::GetFieldClassOf(fieldType);
    }
};

}  // namespace

TEST_F(Fixture, DescendantHooksAreReachedByTheFramework)
{
    auto* hooked = new THookedDataSet(owner.get(), OrderSchema());
    hooked->Open();
    hooked->AppendRecord({Variant(1), Variant(u"a"), Variant(1.0)});
    EXPECT_EQ(S(hooked->FieldByName(u"ID")->ClassName()), "TTaggedIntegerField");
    hooked->FindFirst();
    EXPECT_EQ(hooked->filteredSearches, 1);

    // The master source answered by the descendant is what circle checks
    // follow.
    TDataSource src(nullptr);
    src.SetDataSet(hooked);
    hooked->masterSource = &src;
    EXPECT_TRUE(hooked->IsLinkedTo(&src));
    hooked->masterSource = nullptr;
}

TEST_F(Fixture, ProviderDefaultsDescribeADatasetWithoutSql)
{
    Fill(2);
    ds->FieldByName(u"ID")->SetProviderFlags({pfInUpdate, pfInKey});
    ds->FieldByName(u"Name")->SetProviderFlags({pfInKey});
    EXPECT_EQ(S(ds->PSGetKeyFields()), "ID;Name");
    EXPECT_FALSE(ds->PSIsSQLBased());
    EXPECT_EQ(ds->PSGetParams(), nullptr);
    EXPECT_EQ(ErrorOf([&] { ds->PSExecuteStatement(u"select 1", nullptr); }), "Orders: Operation not supported");
    ds->Last();
    ds->PSReset();
    EXPECT_EQ(Id(), 1);
}

// A wide text is read back whole and exact at every declared size, short
// or long, full or not, and a null reads as empty.
TEST(WideStringFieldRead, ValuesOfEverySizeReadBackExactly)
{
    for (const int size : {1, 20, 253, 254, 255, 256, 300, 4000}) {
        SCOPED_TRACE(size);
        auto owner = std::make_unique<TComponent>(nullptr);
        auto* ds = new TVectorDataSet(owner.get(), {{u"ID", ftInteger, 0, false}, {u"Text", ftWideString, size, false}});
        ds->Open();
        std::u16string full;
        for (int i = 0; i < size; ++i)
            full += char16_t(i % 2 == 0 ? u'\u00C5' : u'a' + i % 26);
        const std::u16string shorter = full.substr(0, std::size_t(size) / 2);
        ds->AppendRecord({Variant(1), Variant(full)});
        ds->AppendRecord({Variant(2), Variant(shorter)});
        ds->AppendRecord({Variant(3), Null()});
        ds->First();
        TField* text = ds->FieldByName(u"Text");
        EXPECT_EQ(text->GetAsString(), full);
        ds->Next();
        EXPECT_EQ(text->GetAsString(), shorter);
        ds->Next();
        EXPECT_TRUE(text->IsNull());
        EXPECT_EQ(text->GetAsString(), u"");
    }
}
