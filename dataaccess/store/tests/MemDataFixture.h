// A record store made from a list of field descriptions, and a record
// buffer that creates and releases its complex values, for the record store
// tests.
#pragma once

#include "store/MemData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

struct FieldInfo {
    String Name;
    Word DataType;
    Integer Length = 0;
    TFieldDescKind Kind = fdkData;
    bool Fixed = false;
    Word Scale = 0;
    Integer Parent = -1; // index of the structured field this one belongs to
};

// Fills a descriptor from its row of a test store's field list; the field
// number is the row's position, counted from 1, and the size is the one the
// store gives the row's type.
inline void DescribeTestField(TFieldDesc* f, const FieldInfo& s, std::size_t i, Integer size)
{
    f->SetName(s.Name);
    f->PutDataType(s.DataType);
    f->SetLength(static_cast<Word>(s.Length));
    f->SetScale(s.Scale);
    f->SetFixed(s.Fixed);
    f->SetFieldDescKind(s.Kind);
    f->SetSize(size);
    f->SetFieldNo(static_cast<Word>(i + 1));
}

// Holds one stored record, so that editing and posting can be exercised.
class TTestData : public TData {
public:
    explicit TTestData(std::vector<FieldInfo> Infos = {}) : FInfos(std::move(Infos)) {}
    ~TTestData() override
    {
        if (FStored) {
            FreeComplexFields(FStored, true);
            std::free(FStored);
        }
    }

    void SetInfos(std::vector<FieldInfo> Infos) { FInfos = std::move(Infos); }
    TFieldDesc* F(Integer Index) { return FFields[Index]; }
    String PathOf(TFieldDesc* Field) { return GetChildFieldPath(Field); }
    void* Stored() { return FStored; }

    // A stored record with fresh complex values.
    void StoreNew()
    {
        FStored = std::calloc(1, static_cast<std::size_t>(GetRecordSize() + GetCalcRecordSize()));
        InitRecord(FStored);
        CreateComplexFields(FStored, true);
    }

    void GetRecord(void* RecBuf) override { CopyBuffer(FStored, RecBuf, GetRecordSize()); }
    void PutRecord(void* RecBuf) override { CopyBuffer(RecBuf, FStored, GetRecordSize()); }
    void UpdateRecord(void* RecBuf) override { PutRecord(RecBuf); }
    void AppendRecord(void* RecBuf) override
    {
        if (!FStored)
            FStored = std::calloc(1, static_cast<std::size_t>(GetRecordSize() + GetCalcRecordSize()));
        PutRecord(RecBuf);
    }

    bool EOLConversion = false;
    bool NeedConvertEOL() override { return EOLConversion; }

protected:
    void CreateFieldDescs() override
    {
        for (std::size_t i = 0; i < FInfos.size(); ++i) {
            const FieldInfo& s = FInfos[i];
            TFieldDesc* f = CreateFieldDesc();
            DescribeTestField(f, s, i, GetBufferSize(s.DataType, s.Length));
            if (s.Parent >= 0)
                f->PutParentField(FFields[s.Parent]);
            FFields.Add(f);
        }
    }

private:
    std::vector<FieldInfo> FInfos;
    void* FStored = nullptr;
};

// A record buffer (data and calculated area) with its complex values,
// released with the buffer.
class TestRecord {
public:
    explicit TestRecord(TData& Data) : FData(Data)
    {
        FBuf = std::calloc(1, static_cast<std::size_t>(Data.GetRecordSize() + Data.GetCalcRecordSize()));
        Data.InitRecord(FBuf);
        Data.CreateComplexFields(FBuf, true);
    }
    ~TestRecord()
    {
        FData.FreeComplexFields(FBuf, true);
        std::free(FBuf);
    }
    TestRecord(const TestRecord&) = delete;
    TestRecord& operator=(const TestRecord&) = delete;

    void* Buf() const { return FBuf; }
    Byte* Bytes() const { return static_cast<Byte*>(FBuf); }
    operator void*() const { return FBuf; }

private:
    TData& FData;
    void* FBuf;
};

// A store with the given fields, laid out.
inline std::unique_ptr<TTestData> MakeData(std::vector<FieldInfo> Infos)
{
    auto data = std::make_unique<TTestData>(std::move(Infos));
    data->InitFields();
    return data;
}
