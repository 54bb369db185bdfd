#include "ClassesTestSupport.h"

#include "rtl/Lists.h"
#include "rtl/Utf.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace {

std::vector<String> LinesOf(const TStrings& list)
{
    std::vector<String> out;
    for (Integer i = 0; i < list.GetCount(); ++i) out.push_back(list.Get(i));
    return out;
}

template <class E, class F>
String MessageOf(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.GetMessage();
    }
    return u"<no exception>";
}

// Counts live instances so ownership can be checked.
struct Tracked : TObject {
    explicit Tracked(int* live) : live_(live) { ++*live_; }
    ~Tracked() override { --*live_; }
    int* live_;
};

} // namespace

TEST(StringList, SortedListHonoursDuplicatesMode)
{
    struct Case {
        TDuplicates mode;
        std::vector<String> expected;
    };
    const Case cases[] = {
        {dupIgnore, {u"a", u"b", u"c"}},
        // An equal string goes before the first of its equals.
        {dupAccept, {u"a", u"B", u"b", u"c"}},
    };
    for (const Case& c : cases) {
        TStringList list;
        list.SetSorted(true);
        list.SetDuplicates(c.mode);
        for (const char16_t* s : {u"b", u"c", u"a", u"B"}) list.Add(s);
        EXPECT_EQ(LinesOf(list), c.expected) << c.mode;
    }

    TStringList strict;
    strict.SetSorted(true);
    strict.SetDuplicates(dupError);
    strict.Add(u"b");
    EXPECT_EQ(MessageOf<EStringListError>([&] { strict.Add(u"B"); }), u"String list does not allow duplicates");
    EXPECT_EQ(MessageOf<EStringListError>([&] { strict.Insert(0, u"a"); }), u"Operation not allowed on sorted list");
    EXPECT_EQ(MessageOf<EStringListError>([&] { strict.Put(0, u"a"); }), u"Operation not allowed on sorted list");
    EXPECT_EQ(strict.GetCount(), 1);
}

TEST(StringList, FindGivesFirstEqualOrInsertionPoint)
{
    TStringList list;
    list.SetSorted(true);
    list.SetDuplicates(dupAccept);
    for (const char16_t* s : {u"m", u"x", u"m", u"a", u"M"}) list.Add(s);
    Integer index = -1;
    EXPECT_TRUE(list.Find(u"m", index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(list.Find(u"n", index));
    EXPECT_EQ(index, 4);
    EXPECT_FALSE(list.Find(u"zz", index));
    EXPECT_EQ(index, 5);
    EXPECT_EQ(list.IndexOf(u"X"), 4);

    // Turning case sensitivity on re-sorts and makes "M" distinct.
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf(u"M") >= 0, true);
    EXPECT_EQ(list.Get(list.IndexOf(u"M")), u"M");
    for (Integer i = 1; i < list.GetCount(); ++i)
        EXPECT_LE(list.CompareStrings(list.Get(i - 1), list.Get(i)), 0);
}

TEST(StringList, IndexErrorsNameTheIndex)
{
    TStringList list;
    list.Add(u"only");
    EXPECT_EQ(MessageOf<EStringListError>([&] { list.Get(1); }), u"List index out of bounds (1)");
    EXPECT_EQ(MessageOf<EStringListError>([&] { list.Delete(-1); }), u"List index out of bounds (-1)");
    EXPECT_EQ(MessageOf<EStringListError>([&] { list.Insert(3, u"x"); }), u"List index out of bounds (3)");
    list.Insert(1, u"end"); // inserting at Count appends
    EXPECT_EQ(list.Get(1), u"end");
}

TEST(StringList, NameValueLines)
{
    TStringList list;
    list.SetText(u"Provider=SQLOLEDB.1\r\nData Source=x=y\r\nplain\r\n=empty name");
    EXPECT_EQ(list.GetValue(u"PROVIDER"), u"SQLOLEDB.1");
    EXPECT_EQ(list.GetValue(u"data source"), u"x=y");
    EXPECT_EQ(list.GetName(1), u"Data Source");
    EXPECT_EQ(list.GetName(2), u"");
    EXPECT_EQ(list.GetValueFromIndex(2), u""); // no separator: no value
    EXPECT_EQ(list.IndexOfName(u"plain"), -1);
    EXPECT_EQ(list.IndexOfName(u""), 3);

    list.SetValue(u"provider", u"MSOLEDBSQL");
    EXPECT_EQ(list.Get(0), u"provider=MSOLEDBSQL");
    list.SetValue(u"Timeout", u"5");
    EXPECT_EQ(list.Get(4), u"Timeout=5");
    list.SetValue(u"DATA SOURCE", u"");
    EXPECT_EQ(list.IndexOfName(u"Data Source"), -1);
    EXPECT_EQ(list.GetCount(), 4);

    list.SetNameValueSeparator(u':');
    list.Add(u"a:b");
    EXPECT_EQ(list.GetValue(u"A"), u"b");
}

TEST(StringList, TextSplitsAtAnyLineEnd)
{
    TStringList list;
    list.SetText(u"a\r\nb\nc\rd\r\n\r\ne");
    EXPECT_EQ(LinesOf(list), (std::vector<String>{u"a", u"b", u"c", u"d", u"", u"e"}));
    EXPECT_EQ(list.GetText(), u"a\r\nb\r\nc\r\nd\r\n\r\ne\r\n");

    list.SetText(u"x\n\ry\r\n");
    EXPECT_EQ(LinesOf(list), (std::vector<String>{u"x", u"", u"y"}));
    list.SetText(u"");
    EXPECT_EQ(list.GetCount(), 0);
    list.SetText(u"\r\n");
    EXPECT_EQ(LinesOf(list), (std::vector<String>{u""}));
}

// HoldsText answers what setting the text and comparing GetText would.
TEST(StringList, HoldsTextIsWhetherSettingTheTextChangesIt)
{
    struct TCase {
        std::vector<String> Lines;
        const char16_t* Text;
        bool Holds;
    };
    const TCase cases[] = {
        {{u"a", u"b"}, u"a\r\nb", true},
        {{u"a", u"b"}, u"a\nb\r\n", true},
        {{u"a", u"b"}, u"a\rb\n", true},
        {{u"a", u"b"}, u"a\nb\n\n", false},
        {{u"a", u"b"}, u"a", false},
        {{u"a", u"b"}, u"a\nbc", false},
        {{u"a", u""}, u"a\n\n", true},
        {{}, u"", true},
        {{}, u"\r\n", false},
        {{}, u"SELECT 1", false},
        {{u""}, u"", false},
        {{u"a\nb"}, u"a\nb", false},
        {{u"a\r\nb"}, u"a\r\nb", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(StringToUTF8(c.Text));
        TStringList list;
        for (const String& line : c.Lines)
            list.Add(line);
        EXPECT_EQ(list.HoldsText(c.Text), c.Holds);
        const String before = list.GetText();
        list.SetText(c.Text);
        EXPECT_EQ(list.GetText() == before, c.Holds);
    }
}

TEST(StringList, CommaTextQuotesWhatItMustAndRoundTrips)
{
    struct Case {
        std::vector<String> lines;
        String comma;
    };
    const Case cases[] = {
        {{u"a", u"b"}, u"a,b"},
        {{u"a b", u"c\"d", u"", u"e,f"}, u"\"a b\",\"c\"\"d\",,\"e,f\""},
        {{u""}, u"\"\""},
        {{u"x", u""}, u"x,"},
        {{u"", u"x"}, u",x"},
        {{u" lead", u"tab\there"}, u"\" lead\",\"tab\there\""},
        {{}, u""},
    };
    for (const Case& c : cases) {
        TStringList list;
        for (const String& s : c.lines) list.Add(s);
        EXPECT_EQ(list.GetCommaText(), c.comma);
        TStringList back;
        back.SetCommaText(c.comma);
        EXPECT_EQ(LinesOf(back), c.lines) << StringToUTF8(c.comma);
    }
}

TEST(StringList, DelimitedTextParsing)
{
    struct Case {
        Char delimiter;
        bool strict;
        String text;
        std::vector<String> lines;
    };
    const Case cases[] = {
        {u',', false, u"  a , b ", {u"a", u"b"}},
        {u',', false, u"a b,c", {u"a", u"b", u"c"}},
        {u',', false, u"\"a, b\"x,c", {u"a, b", u"x", u"c"}},
        {u',', false, u"\"open", {u"open"}},
        {u';', true, u" a b ;c;", {u" a b ", u"c", u""}},
        {u';', true, u"\"x;y\";z", {u"x;y", u"z"}},
        {u'|', false, u"a|\"b|c\"|d", {u"a", u"b|c", u"d"}},
    };
    for (const Case& c : cases) {
        TStringList list;
        list.SetDelimiter(c.delimiter);
        list.SetStrictDelimiter(c.strict);
        list.SetDelimitedText(c.text);
        EXPECT_EQ(LinesOf(list), c.lines) << StringToUTF8(c.text);
    }

    // Strict: blanks are text, not separators or reasons to quote.
    TStringList strict;
    strict.SetDelimiter(u';');
    strict.SetStrictDelimiter(true);
    for (const char16_t* s : {u"a b", u"c;d", u"e\"f"}) strict.Add(s);
    EXPECT_EQ(strict.GetDelimitedText(), u"a b;\"c;d\";\"e\"\"f\"");
    TStringList back;
    back.SetDelimiter(u';');
    back.SetStrictDelimiter(true);
    back.SetDelimitedText(strict.GetDelimitedText());
    EXPECT_TRUE(back.Equals(&strict));
}

TEST(StringList, ChangeEventsAndUpdateBlocks)
{
    TStringList list;
    int changing = 0, changed = 0;
    list.SetOnChanging([&](TObject* sender) {
        EXPECT_EQ(sender, &list);
        ++changing;
    });
    list.SetOnChange([&](TObject*) { ++changed; });
    list.Add(u"a");
    list.Delete(0);
    EXPECT_EQ(changing, 2);
    EXPECT_EQ(changed, 2);

    list.BeginUpdate();
    list.BeginUpdate();
    list.SetText(u"a\nb\nc");
    list.EndUpdate();
    EXPECT_EQ(changed, 2);
    list.EndUpdate();
    EXPECT_EQ(changing, 3);
    EXPECT_EQ(changed, 3);
}

// A change handler that raises must reach the caller of a bulk operation,
// and a bulk operation that fails must leave its update block without
// running handlers (a second raise while unwinding would end the process).
// Either way the list leaves the update state.
TEST(StringList, RaisingChangeHandlersReachTheCaller)
{
    TStringList source;
    source.SetText(u"x\ny");
    const std::vector<std::pair<const char*, std::function<void(TStringList&)>>> bulk = {
        {"SetText", [](TStringList& l) { l.SetText(u"a\nb"); }},
        {"CommaText", [](TStringList& l) { l.SetCommaText(u"a,b"); }},
        {"AddStrings", [&](TStringList& l) { l.AddStrings(&source); }},
        {"Assign", [&](TStringList& l) { l.Assign(&source); }},
        {"Move", [](TStringList& l) { l.Move(0, 1); }},
    };
    for (const auto& [name, operation] : bulk) {
        TStringList list;
        list.SetText(u"1\n2");
        int changed = 0;
        list.SetOnChange([&](TObject*) {
            ++changed;
            Abort();
        });
        EXPECT_THROW(operation(list), EAbort) << name;
        EXPECT_EQ(changed, 1) << name;
        EXPECT_EQ(list.GetUpdateCount(), 0) << name;
    }

    // The operation fails part-way (a short stream) while the handler would
    // raise too: the stream's error arrives and no handler ran.
    class ShortStream : public TMemoryStream {
    public:
        Int64 GetSize() override { return 100; }
    } shortStream;
    TStringList list;
    int calls = 0;
    list.SetOnChange([&](TObject*) {
        ++calls;
        Abort();
    });
    list.SetOnChanging([&](TObject*) { ++calls; });
    EXPECT_THROW(list.LoadFromStream(&shortStream), EReadError);
    EXPECT_EQ(calls, 1); // only the Changing that opened the block
    EXPECT_EQ(list.GetUpdateCount(), 0);
    list.SetOnChange(nullptr);
    list.Add(u"still usable");
    EXPECT_EQ(list.GetCount(), 1);
}

TEST(StringList, OwnedObjectsAreFreedWithTheirLines)
{
    int live = 0;
    {
        TStringList list(true);
        list.AddObject(u"one", new Tracked(&live));
        list.AddObject(u"two", new Tracked(&live));
        list.AddObject(u"three", new Tracked(&live));
        list.Delete(0);
        EXPECT_EQ(live, 2);
        // Moving keeps the object alive even though the line is re-inserted.
        list.Move(1, 0);
        EXPECT_EQ(live, 2);
        EXPECT_EQ(list.Get(0), u"three");
    }
    EXPECT_EQ(live, 0);

    Tracked* kept = nullptr;
    {
        TStringList notOwning;
        kept = new Tracked(&live);
        notOwning.AddObject(u"x", kept);
        notOwning.Clear();
    }
    EXPECT_EQ(live, 1);
    delete kept;
}

TEST(StringList, CustomSortAndAssign)
{
    TStringList list;
    list.SetText(u"ccc\na\nbb\ndd");
    list.CustomSort([](TStringList* l, Integer a, Integer b) {
        return static_cast<int>(l->Get(a).size()) - static_cast<int>(l->Get(b).size());
    });
    // Stable: "bb" stays before "dd".
    EXPECT_EQ(LinesOf(list), (std::vector<String>{u"a", u"bb", u"dd", u"ccc"}));

    TStringList copy;
    copy.Add(u"old");
    copy.Assign(&list);
    EXPECT_TRUE(copy.Equals(&list));
    copy.Assign(&copy); // assigning a list to itself keeps it
    EXPECT_EQ(copy.GetCount(), 4);
    EXPECT_THROW(copy.Assign(nullptr), EConvertError);
}

TEST(StringList, FilesKeepTheirEncoding)
{
    TempFolder dir;
    const String text = u"Stra\u00DFe\r\n\u4E2D\r\n";
    struct Case {
        std::string bom;
        TTextEncoding encoding;
    };
    const Case cases[] = {{"\xEF\xBB\xBF", teUTF8}, {"\xFF\xFE", teUTF16LE}, {"\xFE\xFF", teUTF16BE}};
    for (const Case& c : cases) {
        TBytes body = EncodeText(text, c.encoding);
        std::string local = dir.Local("f.txt");
        WriteFileBytes(local, c.bom + std::string(body.begin(), body.end()));
        TStringList list;
        list.LoadFromFile(UTF8ToString(local));
        EXPECT_EQ(list.GetText(), text);
        EXPECT_EQ(list.GetEncoding(), c.encoding);
        list.Add(u"\u00E9");
        list.SaveToFile(UTF8ToString(local));
        TBytes more = EncodeText(text + u"\u00E9\r\n", c.encoding);
        EXPECT_EQ(ReadFileBytes(local), c.bom + std::string(more.begin(), more.end()));
    }

    // Without a mark the bytes are ANSI (code page 1252 by default).
    WriteFileBytes(dir.Local("ansi.txt"), "caf\xE9\nx");
    TStringList ansi;
    ansi.LoadFromFile(dir.Name() + u"ansi.txt");
    EXPECT_EQ(LinesOf(ansi), (std::vector<String>{u"caf\u00E9", u"x"}));
    EXPECT_EQ(ansi.GetEncoding(), teANSI);
}

TEST(ObjectList, OwnsItsObjectsUnlessExtracted)
{
    int live = 0;
    {
        TObjectList list;
        auto* a = new Tracked(&live);
        auto* b = new Tracked(&live);
        list.Add(a);
        list.Add(b);
        list.Add(new Tracked(&live));
        EXPECT_EQ(list.Extract(b), b);
        EXPECT_EQ(list.GetCount(), 2);
        EXPECT_EQ(list.Remove(a), 0);
        EXPECT_EQ(live, 2);
        list.SetItem(0, b); // replaces (and frees) the third object
        EXPECT_EQ(live, 1);
        EXPECT_EQ(list.IndexOf(b), 0);
        try {
            list.GetItem(3);
            ADD_FAILURE();
        } catch (const EListError& e) {
            EXPECT_EQ(e.GetMessage(), u"List index out of bounds (3)");
        }
        EXPECT_EQ(MessageOf<EListError>([&] { list.GetItem(-1); }), u"List index out of bounds (-1)");
    }
    EXPECT_EQ(live, 0);

    TObjectList borrowed(false);
    Tracked stays(&live);
    borrowed.Add(&stays);
    borrowed.Clear();
    EXPECT_EQ(live, 1);
}

TEST(ObjectList, ASmallerCountFreesTheItemsPastIt)
{
    int live = 0;
    TObjectList list;
    for (int i = 0; i < 3; ++i) list.Add(new Tracked(&live));
    list.SetCount(1);
    EXPECT_EQ(live, 1);
    list.SetCount(3);
    EXPECT_EQ(list.GetItem(2), nullptr);
    EXPECT_EQ(MessageOf<EListError>([&] { list.SetCount(-1); }), u"List count out of bounds (-1)");
    list.Clear();
    EXPECT_EQ(live, 0);
}

namespace {

// A pointer list that owns what it holds and records what it was told.
class OwningList : public TList {
public:
    ~OwningList() override { Clear(); }
    std::vector<TListNotification> log;

protected:
    void Notify(void* ptr, TListNotification action) override
    {
        log.push_back(action);
        if (action == lnDeleted) delete static_cast<Tracked*>(ptr);
        TList::Notify(ptr, action);
    }
};

} // namespace

TEST(PointerList, EveryWayOutPassesThroughNotify)
{
    int live = 0;
    {
        OwningList list;
        auto* a = new Tracked(&live);
        auto* b = new Tracked(&live);
        list.Add(a);
        list.Add(nullptr); // nil items are never reported
        list.Add(b);
        list.Add(new Tracked(&live));
        EXPECT_EQ(list.GetCount(), 4);
        EXPECT_EQ(list.Extract(b), b); // extracted, not freed
        EXPECT_EQ(live, 3);
        delete b;
        list.Pack();
        EXPECT_EQ(list.GetCount(), 2);
        EXPECT_EQ(list.IndexOf(a), 0);
        list.Put(0, new Tracked(&live)); // frees a
        EXPECT_EQ(live, 2);
        list.SetCount(1); // frees the last item
        EXPECT_EQ(live, 1);
        const std::vector<TListNotification> kinds{lnAdded, lnAdded, lnAdded, lnExtracted,
                                                   lnDeleted, lnAdded, lnDeleted};
        EXPECT_EQ(list.log, kinds);
    }
    EXPECT_EQ(live, 0); // the destructor's Clear freed the rest
}

TEST(PointerList, OrderAndErrors)
{
    int values[] = {3, 1, 2};
    TList list;
    for (int& v : values) list.Add(&v);
    list.Sort([](void* x, void* y) { return *static_cast<int*>(x) - *static_cast<int*>(y); });
    EXPECT_EQ(list.First(), &values[1]);
    EXPECT_EQ(list.Last(), &values[0]);
    list.Move(0, 2);
    list.Exchange(0, 1);
    EXPECT_EQ(list.Get(0), &values[0]);
    EXPECT_EQ(list.Get(1), &values[2]);
    EXPECT_EQ(list.Remove(&values[2]), 1);
    EXPECT_EQ(list.Remove(&values[2]), -1);
    EXPECT_EQ(list.Extract(&values[2]), nullptr);

    EXPECT_EQ(MessageOf<EListError>([&] { list.Get(5); }), u"List index out of bounds (5)");
    EXPECT_EQ(MessageOf<EListError>([&] { list.Insert(-1, nullptr); }), u"List index out of bounds (-1)");
    EXPECT_EQ(MessageOf<EListError>([&] { list.SetCount(-2); }), u"List count out of bounds (-2)");
    EXPECT_EQ(MessageOf<EListError>([&] { list.SetCapacity(0); }), u"List capacity out of bounds (0)");
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetCapacity(), 0);
    EXPECT_THROW(list.First(), EListError);
}

TEST(Dictionary, RuntimeErrorsAndCaseInsensitiveKeys)
{
    TDictionary<String, int> d;
    d.Add(u"One", 1);
    EXPECT_EQ(MessageOf<EListError>([&] { d.Add(u"One", 2); }), u"Duplicates not allowed");
    EXPECT_EQ(MessageOf<EListError>([&] { d.GetItem(u"one"); }), u"Item not found");
    EXPECT_EQ(MessageOf<EListError>([&] { d.SetItem(u"two", 2); }), u"Item not found");
    d.AddOrSetValue(u"One", 11);
    d.AddOrSetValue(u"Two", 2);
    EXPECT_EQ(d.GetItem(u"One"), 11);
    int v = 0;
    EXPECT_FALSE(d.TryGetValue(u"ONE", v));
    d.Remove(u"missing");
    d.Remove(u"Two");
    EXPECT_EQ(d.GetCount(), 1);

    TDictionary<String, int> ci(CaseInsensitiveStringComparer());
    ci.Add(u"ConnStr", 1);
    EXPECT_TRUE(ci.ContainsKey(u"CONNSTR"));
    EXPECT_EQ(MessageOf<EListError>([&] { ci.Add(u"connstr", 2); }), u"Duplicates not allowed");
    ci.AddOrSetValue(u"\u00C9t\u00E9", 3);
    EXPECT_TRUE(ci.TryGetValue(u"\u00E9T\u00C9", v));
    EXPECT_EQ(v, 3);
    int sum = 0;
    for (const auto& kv : ci) sum += kv.second;
    EXPECT_EQ(sum, 4);
}
