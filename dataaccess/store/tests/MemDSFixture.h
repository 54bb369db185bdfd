// A memory dataset over an in-memory store made from a list of field
// descriptions, with its protected parts opened up for the dataset tests.
#pragma once

#include "MemDataFixture.h"

#include "store/MemDS.h"

#include "db/DataSource.h"
#include "db/DbConsts.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

// Describes its fields when it is prepared or opened, as a server record
// set does.
class TFixtureStore : public TMemData {
public:
    explicit TFixtureStore(std::vector<FieldInfo> Infos) : FInfos(std::move(Infos)) {}

    // Lets a test adjust the descriptors as they are made (required,
    // read-only, object types).
    std::function<void(TFieldDesc* Desc, std::size_t Index)> OnDesc;

protected:
    void InternalPrepare() override { InitFields(); }
    void InternalOpen(bool /*DisableInitFields*/) override
    {
        if (FFields.GetCount() == 0)
            InitFields();
    }
    void CreateFieldDescs() override
    {
        for (std::size_t i = 0; i < FInfos.size(); ++i) {
            const FieldInfo& s = FInfos[i];
            TFieldDesc* f = CreateFieldDesc();
            DescribeTestField(f, s, i, GetBufferSize(s.DataType, s.Length));
            if (OnDesc)
                OnDesc(f, i);
            FFields.Add(f);
        }
    }

private:
    std::vector<FieldInfo> FInfos;
};

class TTestMemDataSet : public TMemDataSet {
public:
    explicit TTestMemDataSet(std::vector<FieldInfo> Infos, TComponent* Owner = nullptr)
        : TMemDataSet(Owner), FInfos(std::move(Infos))
    {
    }
    String ClassName() const override { return u"TTestMemDataSet"; }

    std::function<void(TFieldDesc* Desc, std::size_t Index)> OnDesc;
    bool ReadOnly = false;
    bool GetCanModify() const override { return !ReadOnly; }

    TFixtureStore* Store() const { return static_cast<TFixtureStore*>(GetData()); }

    void CreateIRecordSet() override
    {
        auto* store = new TFixtureStore(FInfos);
        store->OnDesc = OnDesc;
        SetIRecordSet(store);
    }

    // Appends one row through the dataset (values in field order; Empty
    // values are left alone).
    void AddRow(const std::vector<Variant>& Values) { AppendRecord(Values); }

    using TMemDataSet::ActiveBuffer;
    using TMemDataSet::FCacheCalcFields;
    using TMemDataSet::FCreateCalcFieldDescs;
    using TMemDataSet::FNeedAddRef;
    using TMemDataSet::FNumberRange;
    using TMemDataSet::FOldRecBuf;
    using TMemDataSet::GetRecord;
    using TMemDataSet::InternalFirst;
    using TMemDataSet::InternalLast;
    using TMemDataSet::OldDeferredPostBuf;

private:
    std::vector<FieldInfo> FInfos;
};

// The message of the exception Body raises ("" when none).
inline String RaisedMessage(const std::function<void()>& Body)
{
    try {
        Body();
    } catch (const Exception& e) {
        return e.GetMessage();
    }
    return String();
}
