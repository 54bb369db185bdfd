// Sorting of the in-memory record store: reading IndexFieldNames into sort
// columns, comparing two records by them, sorting the item list and moving
// one item to its place after an insert, an update or a revert.
//
// IndexFieldNames: field names separated by ";" or ",", each followed by at
// most one order word (ASC, DESC) and one comparison word (CS, CIS, BIN).
// A name is an identifier, a number, a quoted string or a bracketed text
// that may hold blanks.
//
// The sort gathers the items in a vector, sorts that stably and relinks
// the list: whole items change places, records are never copied, and items
// that compare equal keep their order. A comparison that raises leaves the
// list as it was.

#include "store/MemDataFilter.h"
#include "store/MemDataStore.h"

#include "rtl/StrUtils.h"

#include <algorithm>
#include <cassert>
#include <vector>

namespace {

[[noreturn]] void RaiseIndexFormat()
{
    throw Exception(u"Invalid IndexFieldNames format!");
}

bool Enclosed(const String& S, Char Quote, std::size_t MinLength)
{
    return S.size() >= MinLength && S.front() == Quote && S.back() == Quote;
}

} // namespace

void TMemData::InitSortColumn(TSortColumn* SortColumn)
{
    SortColumn->DescendingOrder = false;
    SortColumn->SortType = stCaseSensitive;
}

void TMemData::SetIndexFieldNames(const String& Value)
{
    FIndexFieldNames = Value;
    if (FActive) {
        InitIndexFields();
        SortItems();
    }
    else if (FPrepared)
        InitIndexFields();
}

void TMemData::ClearIndexFields()
{
    FreeCalcRecBufs();
    FIndexFields.clear();
}

void TMemData::InitIndexFields()
{
    ClearIndexFields();
    if (Trim(FIndexFieldNames).empty())
        return;

    TBoolParser parser(FIndexFieldNames);
    parser.SetQuotedString(true);
    String lexem;
    Integer code = parser.GetNext(lexem);
    auto next = [&] { code = parser.GetNext(lexem); };
    auto isSeparator = [&] { return code == lcSymbol && (lexem == u";" || lexem == u","); };

    while (code != lcEnd) {
        if (isSeparator()) {
            next();
            continue;
        }
        String name;
        if (code == lcIdent || code == lcNumber || code == lcString) {
            name = lexem;
            next();
        }
        else if (code == fcLeftBracket) {
            parser.SetOmitBlank(false);
            try {
                next();
                while (code != fcRightBracket && code != lcEnd) {
                    name += lexem;
                    next();
                }
            }
            catch (...) {
                parser.SetOmitBlank(true);
                throw;
            }
            parser.SetOmitBlank(true);
            if (code == fcRightBracket)
                next();
            // "[]" names nothing.
            if (name.empty())
                RaiseIndexFormat();
        }
        else
            RaiseIndexFormat();

        TFieldDesc* field = FindField(name);
        if (!field && (Enclosed(name, u'"', 2) || Enclosed(name, u'\'', 3)))
            field = FindField(name.substr(1, name.size() - 2));
        if (!field)
            throw Exception(u"Field %s not found", {name});

        auto column = std::make_unique<TSortColumn>();
        column->FieldDesc = field;
        InitSortColumn(column.get());
        TSortColumn* col = column.get();
        FIndexFields.push_back(std::move(column));

        bool orderSeen = false, typeSeen = false;
        while (code != lcEnd && !isSeparator()) {
            if (code != lcIdent)
                RaiseIndexFormat();
            const String word = UpperCase(lexem);
            if (word == u"DESC" || word == u"ASC") {
                if (orderSeen)
                    RaiseIndexFormat();
                orderSeen = true;
                col->DescendingOrder = word == u"DESC";
            }
            else if (word == u"CIS" || word == u"CS" || word == u"BIN") {
                if (typeSeen)
                    RaiseIndexFormat();
                typeSeen = true;
                col->SortType = word == u"CIS" ? stCaseInsensitive : word == u"CS" ? stCaseSensitive : stBinary;
            }
            else
                RaiseIndexFormat();
            next();
        }
    }
}

Integer TMemData::CompareRecords(void* RecBuf1, void* RecBuf2)
{
    bool calcFilled = false;
    for (const auto& column : FIndexFields) {
        TFieldDesc* field = column->FieldDesc;
        void* b1 = RecBuf1;
        void* b2 = RecBuf2;
        if (field->GetFieldDescKind() == fdkCalculated) {
            b1 = CalcRecBuf();
            b2 = CalcRecBuf2();
            if (!calcFilled) {
                if (FOnGetCachedBuffer) {
                    FOnGetCachedBuffer(b1, RecBuf1);
                    FOnGetCachedBuffer(b2, RecBuf2);
                }
                calcFilled = true;
            }
        }
        const Integer r = CompareFields(b1, b2, field, GetSortOptions(column->SortType));
        if (r != 0)
            return column->DescendingOrder ? (r > 0 ? -1 : 1) : r;
    }
    return 0;
}

void TMemData::SortItems()
{
    if (FIndexFields.empty() || !FirstItem)
        return;
    std::vector<PItemHeader> items;
    for (PItemHeader item = FirstItem; item; item = item->Next)
        items.push_back(item);
    std::stable_sort(items.begin(), items.end(), [this](PItemHeader A, PItemHeader B) {
        return CompareRecords(ItemRecord(A), ItemRecord(B)) < 0;
    });
    PItemHeader prev = nullptr;
    for (PItemHeader item : items) {
        item->Prev = prev;
        if (prev)
            prev->Next = item;
        prev = item;
    }
    prev->Next = nullptr;
    FirstItem = items.front();
    LastItem = items.back();
    ReorderItems(nullptr, 2);
}

void TMemData::MoveSortedItem(Integer Direction)
{
    if (CurrentItem)
        MoveItemSorted(CurrentItem, Direction);
}

bool TMemData::MoveItemSorted(PItemHeader Item, Integer Direction)
{
    bool moved = false;
    if (Direction > 0) {
        while (Item->Next && CompareRecords(ItemRecord(Item), ItemRecord(Item->Next)) > 0) {
            ExchangeItems(Item, Item->Next);
            moved = true;
        }
    }
    else if (Direction < 0) {
        while (Item->Prev && CompareRecords(ItemRecord(Item), ItemRecord(Item->Prev)) < 0) {
            ExchangeItems(Item->Prev, Item);
            moved = true;
        }
    }
    return moved;
}

void TMemData::ExchangeItems(PItemHeader Item1, PItemHeader Item2)
{
    if (Item1 == Item2)
        return;
    ClearRecNoCache();
    auto link = [this](PItemHeader A, PItemHeader B) {
        if (A)
            A->Next = B;
        else
            FirstItem = B;
        if (B)
            B->Prev = A;
        else
            LastItem = A;
    };
    PItemHeader p1 = Item1->Prev, n1 = Item1->Next, p2 = Item2->Prev, n2 = Item2->Next;
    if (n1 == Item2) {
        link(p1, Item2);
        link(Item2, Item1);
        link(Item1, n2);
    }
    else {
        link(p1, Item2);
        link(Item2, n1);
        link(p2, Item1);
        link(Item1, n2);
    }
}
