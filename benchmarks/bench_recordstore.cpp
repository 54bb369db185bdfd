// The in-memory record store against a plain std::vector of the same
// records, on a million rows of (integer, 20-character string, double,
// date-time): loading, sorting by the integer, by the string without regard
// to case and by both, locating 10,000 keys in the sorted store, and
// evaluating a two-condition filter over every record.
//
// The baselines sort and search a vector of copies of the same records with
// std::sort and std::lower_bound, comparing through the same field
// comparison the store uses (TData::CompareFields / CompareFieldValue), so
// that the ratio measures what the store adds: its item list, the sort over
// it, the relinking and the renumbering. Goals: sorting within 3x and
// locating within 5x of the baseline.
#include "benchmarks/BenchSupport.h"
#include "rtl/DateUtils.h"
#include "store/MemDataStore.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

constexpr int RowCount = 1000000;
constexpr int LocateCount = 10000;

enum { fKey, fName, fAmount, fWhen };

class BenchStore : public TMemData {
protected:
    void CreateFieldDescs() override
    {
        struct Info {
            const char16_t* Name;
            Word Type;
            Integer Length;
        } infos[] = {{u"Key", dtInt32, 0}, {u"Name", dtWStr, 20}, {u"Amount", dtFloat, 0}, {u"When", dtDateTime, 0}};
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

struct Column {
    Integer Field;
    TCompareOptions Options;
};

struct Fixture {
    std::unique_ptr<BenchStore> Store;
    // Copies of the records in load order, and pointers to them.
    std::vector<Byte> Arena;
    std::vector<void*> Rows;
    std::vector<void*> Scrambled;
    std::vector<Integer> Keys;

    void Load()
    {
        Store = std::make_unique<BenchStore>();
        Store->InitFields();
        Store->Open();
        std::mt19937 rng(12345);
        std::uniform_int_distribution<Integer> key(0, 4 * RowCount);
        std::uniform_int_distribution<int> letter(0, 51);
        std::uniform_real_distribution<double> amount(0.0, 1.0);
        const Integer size = Store->GetRecordSize();
        std::vector<Byte> rec(static_cast<std::size_t>(size));
        for (int i = 0; i < RowCount; ++i) {
            Store->InitRecord(rec.data());
            String name(20, u' ');
            for (Char& c : name) {
                const int l = letter(rng);
                c = static_cast<Char>(l < 26 ? u'a' + l : u'A' + (l - 26));
            }
            const Integer k = key(rng);
            Keys.push_back(k);
            Store->PutFieldAsVariant(Store->GetFields()[fKey], rec.data(), Variant(k));
            Store->PutFieldAsVariant(Store->GetFields()[fName], rec.data(), Variant(name));
            Store->PutFieldAsVariant(Store->GetFields()[fAmount], rec.data(), Variant(amount(rng)));
            Store->PutFieldAsVariant(Store->GetFields()[fWhen], rec.data(),
                                     Variant::FromDateTime(EncodeDate(2000, 1, 1) + i % 9000));
            Store->AppendRecord(rec.data());
        }
    }

    void CopyRows()
    {
        const std::size_t size = static_cast<std::size_t>(Store->GetRecordSize());
        Arena.resize(size * RowCount);
        Rows.clear();
        std::size_t at = 0;
        for (PItemHeader item = Store->GetFirstItem(); item; item = item->Next, at += size) {
            std::memcpy(&Arena[at], TBlockManager::GetRecordPtr(item), size);
            Rows.push_back(&Arena[at]);
        }
    }

    Integer Compare(void* A, void* B, const std::vector<Column>& Columns)
    {
        for (const Column& c : Columns)
            if (const Integer r = Store->CompareFields(A, B, Store->GetFields()[c.Field], c.Options))
                return r;
        return 0;
    }
};

Fixture& Data()
{
    static Fixture f = [] {
        Fixture x;
        x.Load();
        x.CopyRows();
        // Both sorts start from the same order (by Amount, as the store's
        // runs do), which is random with respect to where records lie in
        // memory: starting the vector from load order would hand it the
        // cache-friendly case the store never sees.
        x.Scrambled = x.Rows;
        const std::vector<Column> byAmount{{fAmount, {}}};
        std::sort(x.Scrambled.begin(), x.Scrambled.end(),
                  [&](void* A, void* B) { return x.Compare(A, B, byAmount) < 0; });
        return x;
    }();
    return f;
}

const std::vector<Column> ByKey{{fKey, {}}};
const std::vector<Column> ByName{{fName, {coCaseInsensitive}}};
const std::vector<Column> ByBoth{{fName, {coCaseInsensitive}}, {fKey, {}}};

void Load(benchmark::State& st)
{
    for (auto _ : st) {
        Fixture f;
        f.Load();
        benchmark::DoNotOptimize(f.Store->GetRecordCount());
    }
}

void StoreSort(benchmark::State& st, const char16_t* IndexFieldNames)
{
    Fixture& f = Data();
    for (auto _ : st) {
        st.PauseTiming();
        f.Store->SetIndexFieldNames(u"Amount"); // a different order to start from
        st.ResumeTiming();
        f.Store->SetIndexFieldNames(IndexFieldNames);
    }
    if (f.Store->GetRecordCount() != RowCount)
        throw std::runtime_error("records lost");
}

void VectorSort(benchmark::State& st, const std::vector<Column>* Columns)
{
    Fixture& f = Data();
    std::vector<void*> rows;
    for (auto _ : st) {
        st.PauseTiming();
        rows = f.Scrambled;
        st.ResumeTiming();
        std::sort(rows.begin(), rows.end(), [&](void* A, void* B) { return f.Compare(A, B, *Columns) < 0; });
    }
}

void StoreLocate(benchmark::State& st)
{
    Fixture& f = Data();
    f.Store->SetIndexFieldNames(u"Key");
    TFieldDesc* key = f.Store->GetFields()[fKey];
    // The record-number cache plays the part of the sorted vector: built
    // once, outside the timing, as the vector is sorted once.
    Integer count = 0;
    f.Store->PrepareRecNoCache(count);
    for (auto _ : st) {
        f.Store->PrepareRecNoCache(count);
        const TRecordNoCache& cache = f.Store->GetRecordNoCache();
        Integer found = 0;
        for (int i = 0; i < LocateCount; ++i) {
            const Integer k = f.Keys[static_cast<std::size_t>(i) * 97 % f.Keys.size()];
            auto at = std::lower_bound(cache.begin(), cache.end(), k, [&](PItemHeader Item, Integer K) {
                return f.Store->CompareFieldValue(&K, dtInt32, key, TBlockManager::GetRecordPtr(Item), {}) > 0;
            });
            if (at != cache.end()) {
                f.Store->SetRecordNo(static_cast<Integer>(at - cache.begin()) + 1);
                ++found;
            }
        }
        if (found != LocateCount)
            throw std::runtime_error("keys not found");
    }
}

void VectorLocate(benchmark::State& st)
{
    Fixture& f = Data();
    std::vector<void*> rows = f.Rows;
    std::sort(rows.begin(), rows.end(), [&](void* A, void* B) { return f.Compare(A, B, ByKey) < 0; });
    TFieldDesc* key = f.Store->GetFields()[fKey];
    for (auto _ : st) {
        Integer found = 0;
        for (int i = 0; i < LocateCount; ++i) {
            const Integer k = f.Keys[static_cast<std::size_t>(i) * 97 % f.Keys.size()];
            auto at = std::lower_bound(rows.begin(), rows.end(), k, [&](void* Row, Integer K) {
                return f.Store->CompareFieldValue(&K, dtInt32, key, Row, {}) > 0;
            });
            if (at != rows.end())
                ++found;
            benchmark::DoNotOptimize(at);
        }
        if (found != LocateCount)
            throw std::runtime_error("keys not found");
    }
}

void StoreFilter(benchmark::State& st)
{
    Fixture& f = Data();
    for (auto _ : st) {
        f.Store->SetFilterText(u"Key > 2000000 AND Amount < 0.5");
        f.Store->FilterUpdated();
        benchmark::DoNotOptimize(f.Store->GetRecordCount());
        st.PauseTiming();
        f.Store->SetFilterText(u"");
        f.Store->FilterUpdated();
        st.ResumeTiming();
    }
}

} // namespace

int main(int argc, char** argv)
{
    // No fixed iteration counts: a run of a second or more stops after one
    // iteration, and the names stay those the goals below give.
    auto ms = benchmark::kMillisecond;
    benchmark::RegisterBenchmark("Load/Store", Load)->Unit(ms);
    benchmark::RegisterBenchmark("Sort/Key/Store", StoreSort, u"Key")->Unit(ms);
    benchmark::RegisterBenchmark("Sort/Key/Vector", VectorSort, &ByKey)->Unit(ms);
    benchmark::RegisterBenchmark("Sort/NameCIS/Store", StoreSort, u"Name CIS")->Unit(ms);
    benchmark::RegisterBenchmark("Sort/NameCIS/Vector", VectorSort, &ByName)->Unit(ms);
    benchmark::RegisterBenchmark("Sort/NameCIS+Key/Store", StoreSort, u"Name CIS;Key")->Unit(ms);
    benchmark::RegisterBenchmark("Sort/NameCIS+Key/Vector", VectorSort, &ByBoth)->Unit(ms);
    benchmark::RegisterBenchmark("Locate10k/Store", StoreLocate)->Unit(ms);
    benchmark::RegisterBenchmark("Locate10k/Vector", VectorLocate)->Unit(ms);
    benchmark::RegisterBenchmark("Filter/TwoConditions/Store", StoreFilter)->Unit(ms);
    return bench::RunWithRatios(argc, argv, "Record store against std::vector with the same comparisons:",
                                {{"Sort/Key/Store", "Sort/Key/Vector", 3.0},
                                 {"Sort/NameCIS/Store", "Sort/NameCIS/Vector", 3.0},
                                 {"Sort/NameCIS+Key/Store", "Sort/NameCIS+Key/Vector", 3.0},
                                 {"Locate10k/Store", "Locate10k/Vector", 5.0}});
}
