// Every registered conversion of the converter manager, both directions,
// over arbitrary source values: column values and user input reach the
// converters as they come. Each source is built in its record-buffer form
// from the fuzz bytes (numbers and dates as raw bytes, texts as characters,
// byte strings with their length, blobs and heap cells as the store holds
// them), and each conversion runs without and with the ignore-errors flag
// into a guarded destination that already holds a value. A conversion must
// answer a status, never raise, write nothing outside its destination, and
// without the flag leave the destination as it was whenever it fails
// (except the failures documented to write: a date text that lost its time,
// an invalid date or time shown as the empty text, and a Bool read from
// bytes of the wrong size, which stores false).
#include "typemap/CRDataTypeMap.h"

#include "rtl/FormatSettings.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

constexpr std::size_t Guard = 16;
constexpr Byte GuardByte = 0xA5;
constexpr Byte OldByte = 0x3C;

// The bytes the fuzzer gave, read round-robin so that every source gets
// some.
class TInput {
public:
    TInput(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
    Byte Next()
    {
        if (FSize == 0)
            return 0;
        const Byte b = FData[FPos % FSize];
        ++FPos;
        return b;
    }
    std::size_t Size() const { return FSize; }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FPos = 0;
};

bool IsText(Word t) { return t == dtAStr || t == dtWStr || t == dtExtAStr || t == dtExtWStr; }
bool IsExtCell(Word t) { return t == dtExtAStr || t == dtExtWStr || t == dtExtVarBytes; }
bool IsBlobCell(Word t) { return t == dtBlob || t == dtMemo || t == dtWideMemo; }
bool IsDateOrTime(Word t) { return t == dtDate || t == dtTime || t == dtDateTime; }
bool IsByteSource(Word t) { return t == dtBytes || t == dtVarBytes || t == dtExtVarBytes || t == dtBlob; }

Integer FixedSize(Word t)
{
    switch (t) {
    case dtInt8: case dtUInt8: return 1;
    case dtInt16: case dtUInt16: case dtBool: return 2;
    case dtInt32: case dtUInt32: case dtSingle: case dtDate: case dtTime: return 4;
    case dtInt64: case dtUInt64: case dtFloat: case dtCurrency: case dtBCD: case dtDateTime: return 8;
    case dtExtended: return 10;
    case dtSQLTimeStamp: return 16;
    case dtFMTBCD: return static_cast<Integer>(sizeof(TBcd));
    case dtGuid: return 39;
    default: return 0;
    }
}

// One source value in its record-buffer form, with the objects it needs.
struct TSource {
    std::vector<Byte> buf; // the value, or the cell
    Integer len = 0;       // SourceLen
    TBlob* blob = nullptr;
    ~TSource()
    {
        if (blob)
            blob->Free();
    }
};

void BuildSource(Word t, TInput& in, TStringHeap& heap, TSource& s)
{
    const Integer n = in.Next() % 48;
    if (Integer size = FixedSize(t)) {
        s.buf.resize(static_cast<std::size_t>(size));
        for (Byte& b : s.buf)
            b = in.Next();
        if (t == dtGuid)
            s.buf.back() = 0; // a zero-terminated text
        s.len = size;
        return;
    }
    std::vector<Byte> bytes(static_cast<std::size_t>(n));
    for (Byte& b : bytes)
        b = in.Next();
    if (t == dtAStr || t == dtWStr) {
        const std::size_t unit = t == dtWStr ? 2 : 1;
        s.buf.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / unit * unit));
        s.buf.insert(s.buf.end(), unit, 0);
        s.len = -1;
    } else if (t == dtExtAStr || t == dtExtWStr) {
        void* str = nullptr;
        if (n % 5 != 0) { // now and then a nil cell
            std::vector<Byte> z(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2 * 2));
            z.insert(z.end(), {0, 0});
            str = t == dtExtWStr ? heap.AllocWideStr(z.data(), false) : heap.AllocStr(z.data(), false);
        }
        s.buf.resize(sizeof(void*));
        WritePtr(s.buf.data(), str);
        s.len = -1;
    } else if (t == dtBytes) {
        s.buf = bytes;
        s.len = n;
    } else if (t == dtVarBytes || t == dtExtVarBytes) {
        std::vector<Byte> var(2 + bytes.size());
        WriteValue<SmallInt>(var.data(), static_cast<SmallInt>(n));
        std::copy(bytes.begin(), bytes.end(), var.begin() + 2);
        if (t == dtVarBytes) {
            s.buf = var;
        } else {
            void* buf = nullptr;
            if (n % 5 != 0) {
                buf = heap.NewBuf(static_cast<Integer>(var.size()));
                std::copy(var.begin(), var.end(), static_cast<Byte*>(buf));
            }
            s.buf.resize(sizeof(void*));
            WritePtr(s.buf.data(), buf);
        }
        s.len = n;
    } else if (IsBlobCell(t)) {
        s.blob = new TBlob(t == dtWideMemo);
        if (!bytes.empty())
            s.blob->Write(0, static_cast<Cardinal>(bytes.size()), bytes.data());
        s.buf.resize(sizeof(void*));
        WritePtr(s.buf.data(), s.blob->GetGCHandle());
        s.len = n;
    } else {
        std::abort(); // a registered type without a form here
    }
}

// Whether a failure without the flag may still write (documented).
bool MayWriteOnFailure(Word s, Word d, TConvertStatus status)
{
    if (status == csDataTruncated && IsText(s) && d == dtDate)
        return true;
    if (status == csInvalidDateTimeValue && IsDateOrTime(s) && IsText(d))
        return true;
    if ((status == csInvalidBinaryValue || status == csInvalidBlobValue) && IsByteSource(s) && d == dtBool)
        return true;
    return false;
}

// Runs one conversion twice, without and with the flag.
void RunOne(TConvertProcedure fn, Word s, Word d, const TSource& src, TInput& in, TStringHeap& heap)
{
    const Byte shape = in.Next();
    Integer destLen;
    Integer destScale = static_cast<Integer>(shape >> 5) - 1; // -1..6
    if (d == dtBCD || d == dtFMTBCD)
        destLen = shape % 24;
    else if (d == dtGuid)
        destLen = 38;
    else if (FixedSize(d))
        destLen = FixedSize(d);
    else
        destLen = shape % 40;
    // Room for the value in its form (inline texts: the characters and the
    // zero; VarBytes: the length word).
    std::size_t room;
    if (IsExtCell(d) || IsBlobCell(d))
        room = sizeof(void*);
    else if (d == dtAStr)
        room = static_cast<std::size_t>(destLen) + 1;
    else if (d == dtWStr)
        room = 2 * static_cast<std::size_t>(destLen) + 2;
    else if (d == dtBytes)
        room = static_cast<std::size_t>(destLen);
    else if (d == dtVarBytes)
        room = static_cast<std::size_t>(destLen) + 2;
    else
        room = static_cast<std::size_t>(FixedSize(d));

    for (bool ignore : {false, true}) {
        std::vector<Byte> buf(Guard + room + Guard, GuardByte);
        Byte* dest = buf.data() + Guard;
        std::memset(dest, OldByte, room);
        // Cells hold an old value: a heap string or buffer, or a blob.
        void* oldHeap = nullptr;
        std::unique_ptr<TBlob, void (*)(TBlob*)> blob(nullptr, [](TBlob* b) { b->Free(); });
        TBytes oldBlob;
        if (d == dtExtAStr || d == dtExtVarBytes) {
            oldHeap = heap.AllocStr("old\0\0", false, 5);
            WritePtr(dest, oldHeap);
        } else if (d == dtExtWStr) {
            oldHeap = heap.AllocWideStr(u"old", false);
            WritePtr(dest, oldHeap);
        } else if (d == dtBlob || d == dtMemo || d == dtWideMemo) {
            blob.reset(new TBlob(d == dtWideMemo));
            blob->Write(0, 3, "old");
            oldBlob = TBytes{'o', 'l', 'd'};
            WritePtr(dest, blob->GetGCHandle());
        }
        const std::vector<Byte> before(dest, dest + room);

        TConvertStatus status = csSuccess;
        try {
            status = fn(&heap, src.buf.data(), src.len, 0, dest, destLen, destScale, ignore);
        } catch (...) {
            std::abort(); // a bad source value is a status, never an exception
        }
        Check(status < ConvertStatusCount);
        for (std::size_t i = 0; i < Guard; ++i)
            Check(buf[i] == GuardByte && buf[Guard + room + i] == GuardByte);
        if (status != csSuccess && !ignore && !MayWriteOnFailure(s, d, status)) {
            // A copied reference (CopyPtr) only moves cells, so it never fails.
            Check(std::equal(before.begin(), before.end(), dest));
            if (oldHeap)
                Check(std::memcmp(oldHeap, "old", 3) == 0 ||
                      (d == dtExtWStr && std::memcmp(oldHeap, u"old", 6) == 0));
            if (blob) {
                TBytes now(blob->GetSize());
                if (!now.empty())
                    blob->Read(0, static_cast<Cardinal>(now.size()), now.data());
                Check(now == oldBlob);
            }
        }
        // The cell may now point to the source's blob (a shared reference);
        // it is freed with the source, not here.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the settings (decimal separator, date order);
    // published settings snapshots live until the process ends, so they
    // are published only when the choice changes.
    static int current = -1;
    static const TFormatSettings* const original = &FormatSettings();
    (void)original;
    const int variant = data[0] & 3;
    if (variant != current) {
        static const Char decimals[] = {u'.', u',', u'.', 0x066B};
        TFormatSettings fs = TFormatSettings::Invariant();
        fs.DecimalSeparator = decimals[variant];
        if (variant & 1) {
            fs.ShortDateFormat = u"dd.MM.yyyy";
            fs.DateSeparator = u'.';
        }
        SetFormatSettings(fs);
        current = variant;
    }
    static const TConverterManager manager;
    // The second byte picks a slice of the table, so each input runs a few
    // dozen pairs and the fuzzer still reaches them all.
    const Integer count = manager.GetOnDemandConverterCount();
    const Integer first = data[1] * count / 256;
    const Integer last = std::min(count, first + 24);
    TInput in(data + 2, size - 2);
    TStringHeap heap;
    for (Integer i = first; i < last; ++i) {
        const TOnDemandConverter* c = manager.GetOnDemandConverter(i);
        for (bool put : {false, true}) {
            const Word s = put ? c->GetDestDataType() : c->GetSourceDataType();
            const Word d = put ? c->GetSourceDataType() : c->GetDestDataType();
            TSource src;
            BuildSource(s, in, heap, src);
            RunOne(put ? c->GetPutDataConverter() : c->GetGetDataConverter(), s, d, src, in, heap);
        }
    }
    return 0;
}
