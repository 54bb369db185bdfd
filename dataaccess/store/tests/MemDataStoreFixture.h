// An in-memory record store made from a list of field descriptions, with
// helpers that append rows of variants and read a column back in list or
// navigation order, for the item list, filter, sort and cached-update
// tests.
#pragma once

#include "MemDataFixture.h"

#include "store/CRTypes.h"
#include "store/MemDataStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

class TTestMemData : public TMemData {
public:
    explicit TTestMemData(std::vector<FieldInfo> Infos) : FInfos(std::move(Infos)) {}

    using TMemData::CalcRecBuf;
    using TMemData::FRecordNoOffset;

    // The scratch buffers for the apply handler.
    std::vector<Byte> NewBuf, OldBuf;

protected:
    void CreateFieldDescs() override
    {
        for (std::size_t i = 0; i < FInfos.size(); ++i) {
            const FieldInfo& s = FInfos[i];
            TFieldDesc* f = CreateFieldDesc();
            DescribeTestField(f, s, i, GetBufferSize(s.DataType, s.Length));
            FFields.Add(f);
        }
    }

private:
    std::vector<FieldInfo> FInfos;
};

// A scratch record of the store's full size; its values pass to the store
// when it is stored, so the buffer itself is only freed.
class RowBuf {
public:
    explicit RowBuf(TData& Data) : FData(Data)
    {
        FBuf = std::calloc(1, static_cast<std::size_t>(Data.GetRecordSize() + Data.GetCalcRecordSize()));
        Data.InitRecord(FBuf);
    }
    ~RowBuf() { std::free(FBuf); }
    RowBuf(const RowBuf&) = delete;
    RowBuf& operator=(const RowBuf&) = delete;
    operator void*() const { return FBuf; }

    // Null for Null, else the value.
    void Set(Integer Field, const Variant& Value)
    {
        TFieldDesc* f = FData.GetFields()[Field];
        if (Value.IsNull())
            FData.SetNull(f, FBuf, true);
        else
            FData.PutFieldAsVariant(f, FBuf, Value);
    }
    Variant Get(Integer Field) const
    {
        Variant v;
        FData.GetFieldAsVariant(FData.GetFields()[Field], FBuf, v);
        return v;
    }

private:
    TData& FData;
    void* FBuf;
};

inline std::unique_ptr<TTestMemData> MakeStore(std::vector<FieldInfo> Infos)
{
    auto store = std::make_unique<TTestMemData>(std::move(Infos));
    store->InitFields();
    store->Open();
    return store;
}

// Appends one row (values in field order; missing ones stay null).
inline void AppendRow(TMemData& Store, std::initializer_list<Variant> Values)
{
    RowBuf row(Store);
    Integer i = 0;
    for (const Variant& v : Values)
        row.Set(i++, v);
    Store.AppendRecord(row);
}

// Inserts one row before the current record.
inline void InsertRow(TMemData& Store, std::initializer_list<Variant> Values)
{
    RowBuf row(Store);
    Integer i = 0;
    for (const Variant& v : Values)
        row.Set(i++, v);
    Store.InsertRecord(row);
}

// Replaces one field of the current record.
inline void UpdateField(TMemData& Store, Integer Field, const Variant& Value)
{
    RowBuf row(Store);
    Store.GetRecord(row);
    Store.EditRecord(row);
    row.Set(Field, Value);
    Store.PostRecord(row);
}

// The current record's field as text ("null" for null).
inline String CurrentText(TMemData& Store, Integer Field)
{
    RowBuf row(Store);
    Store.GetRecord(row);
    Variant v = row.Get(Field);
    return v.IsNull() ? String(u"null") : VarToStr(v);
}

// One column's texts in navigation order (filters applied), checking on the
// way that record numbers run 1, 2, 3, ...
inline std::vector<String> Visible(TMemData& Store, Integer Field = 0)
{
    std::vector<String> out;
    Store.SetToBegin();
    RowBuf row(Store);
    for (;;) {
        Store.GetNextRecord(row);
        if (Store.GetEof())
            break;
        EXPECT_EQ(Store.GetRecordNo(), static_cast<Integer>(out.size()) + 1) << "record numbers not consecutive";
        Variant v = row.Get(Field);
        out.push_back(v.IsNull() ? String(u"null") : VarToStr(v));
    }
    EXPECT_EQ(Store.GetRecordCount(), static_cast<Integer>(out.size()));
    return out;
}

// Moves to the visible record whose field text is Text; false when none.
inline bool Locate(TMemData& Store, Integer Field, const String& Text)
{
    Store.SetToBegin();
    RowBuf row(Store);
    for (;;) {
        Store.GetNextRecord(row);
        if (Store.GetEof())
            return false;
        Variant v = row.Get(Field);
        if (!v.IsNull() && VarToStr(v) == Text)
            return true;
    }
}

using Names = std::vector<String>;

// For failure messages.
inline std::string Utf8(const String& S)
{
    const AnsiString a = WideStrToUtf8(S);
    return std::string(a.begin(), a.end());
}
