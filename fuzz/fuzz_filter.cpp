// Filter texts and index field lists over a small fixed record store: any
// text either parses or is refused with the store's own exception, a
// refused text leaves no expression behind, evaluation over every record
// either answers or raises an Exception, and afterwards the store still
// numbers its visible records 1, 2, 3, ... and counts them right. The same
// text is then tried as IndexFieldNames, after which the store must still
// hold every record.
//
// Input: the first byte chooses the options (case-insensitive filtering,
// no partial compare, a comma as decimal separator); the rest is the text
// in UTF-8.
#include "store/CRTypes.h"
#include "store/MemDataFilter.h"
#include "store/MemDataStore.h"

#include "rtl/DateUtils.h"
#include "rtl/Exceptions.h"
#include "rtl/FormatSettings.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

class FuzzStore : public TMemData {
protected:
    void CreateFieldDescs() override
    {
        struct Info {
            const char16_t* Name;
            Word Type;
            Integer Length;
        } infos[] = {{u"Name", dtWStr, 12},   {u"Code", dtInt32, 0}, {u"Amount", dtFloat, 0},
                     {u"Order Date", dtDateTime, 0}, {u"Flag", dtBool, 0}, {u"Note", dtExtAStr, 0}};
        Word no = 1;
        for (const Info& i : infos) {
            TFieldDesc* f = CreateFieldDesc();
            f->SetName(i.Name);
            f->PutDataType(i.Type);
            f->SetLength(static_cast<Word>(i.Length));
            f->SetSize(GetBufferSize(i.Type, i.Length));
            f->SetFieldNo(no++);
            FFields.Add(f);
        }
    }
};

constexpr int RowCount = 6;

std::unique_ptr<FuzzStore> MakeStore()
{
    auto store = std::make_unique<FuzzStore>();
    store->InitFields();
    store->Open();
    const char16_t* names[RowCount] = {u"Smith", u"a_b", u"", u"O'Brien", u"xb", u"ABC"};
    for (int i = 0; i < RowCount; ++i) {
        void* rec = std::calloc(1, static_cast<std::size_t>(store->GetRecordSize()));
        store->InitRecord(rec);
        const TFieldDescs& f = store->GetFields();
        store->PutFieldAsVariant(f[0], rec, Variant(String(names[i])));
        store->PutFieldAsVariant(f[1], rec, Variant(i - 2));
        if (i % 3 != 0)
            store->PutFieldAsVariant(f[2], rec, Variant(i * 1.5));
        store->PutFieldAsVariant(f[3], rec, Variant::FromDateTime(EncodeDate(2020, 1 + i, 1)));
        store->PutFieldAsVariant(f[4], rec, Variant(i % 2 == 0));
        if (i != 2)
            store->PutFieldAsVariant(f[5], rec, Variant(AnsiString("note")));
        store->AppendRecord(rec);
        std::free(rec);
    }
    return store;
}

// Walks the visible records; the numbers must run 1, 2, 3, ...
void CheckNumbering(FuzzStore& Store)
{
    Store.SetToBegin();
    Integer n = 0;
    for (;;) {
        Store.GetNextRecord(nullptr);
        if (Store.GetEof())
            break;
        ++n;
        Check(Store.GetRecordNo() == n);
        Check(n <= RowCount);
    }
    Check(Store.GetRecordCount() == n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const std::uint8_t flags = data[0];
    const String text = Utf8ToWideStr(AnsiString(reinterpret_cast<const char*>(data + 1), size - 1));

    TFormatSettings fs = FormatSettings();
    if (flags & 4)
        fs.DecimalSeparator = u',';
    TFormatSettingsScope scope(fs);

    auto store = MakeStore();
    store->SetFilterCaseInsensitive((flags & 1) != 0);
    store->SetFilterNoPartialCompare((flags & 2) != 0);

    bool parsed = false;
    try {
        store->SetFilterText(text);
        parsed = true;
    }
    catch (const Exception&) {
        Check(store->GetFilterExpression() == nullptr);
        Check(store->GetFilterText().empty());
    }
    if (parsed) {
        try {
            store->FilterUpdated();
            CheckNumbering(*store);
        }
        catch (const Exception&) {
            // A value the text cannot be compared with (a date that is no
            // date, a text that is no number): evaluation refuses it.
        }
        store->SetFilterText(u"");
        store->FilterUpdated();
        CheckNumbering(*store);
    }

    try {
        store->SetIndexFieldNames(text);
    }
    catch (const Exception&) {
    }
    store->ClearIndexFields();
    store->FilterUpdated();
    Check(store->GetRecordCount() == RowCount);
    CheckNumbering(*store);
    return 0;
}
