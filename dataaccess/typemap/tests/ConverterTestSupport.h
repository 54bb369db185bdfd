// Running one converter the way the record layer does: on a destination
// that already holds a value, without and with the ignore-errors flag, so a
// test sees both the status and what each run left behind.
#pragma once

#include "typemap/CRDataTypeMap.h"

#include "rtl/FormatSettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace convtest {

// A blob in a cell, as a record holds it.
struct BlobCell {
    TBlob* blob;
    void* cell;
    explicit BlobCell(bool unicode = false) : blob(new TBlob(unicode)), cell(blob->GetGCHandle()) {}
    BlobCell(const void* bytes, Cardinal n) : BlobCell() { blob->Write(0, n, bytes); }
    ~BlobCell() { blob->Free(); }
    BlobCell(const BlobCell&) = delete;
    BlobCell& operator=(const BlobCell&) = delete;
    TBytes Bytes() const
    {
        TBytes b(blob->GetSize());
        if (!b.empty())
            blob->Read(0, static_cast<Cardinal>(b.size()), b.data());
        return b;
    }
};

// The outcome of one run: the status and the destination afterwards.
template <class D>
struct Outcome {
    TConvertStatus status;
    D value;
};

// Converts Source into a destination that holds Initial.
template <class D, class S>
Outcome<D> Convert(TConvertProcedure fn, const S& source, bool ignore, D initial = D{}, Integer destLen = 0,
               Integer destScale = 0, TStringHeap* heap = nullptr, Integer sourceLen = sizeof(S))
{
    D dest = initial;
    const TConvertStatus status = fn(heap, &source, sourceLen, 0, &dest, destLen, destScale, ignore);
    return {status, dest};
}

// The bytes of a value, to compare destinations bytewise.
template <class T>
std::vector<Byte> BytesOf(const T& v)
{
    std::vector<Byte> b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

// The text settings the expected texts are written in: "." decimals,
// M/d/yyyy, h:mm:ss AM/PM.
class InvariantTexts : public ::testing::Test {
protected:
    TFormatSettingsScope settings{TFormatSettings::Invariant()};
    TStringHeap heap;
};

} // namespace convtest
