// Blob values: the piece list, line-break conversion, the two character
// forms, rollback copies, streams, and the compressed image.
#include "store/MemDataBlob.h"
#include "store/StoreHelpers.h"

#include "store/CLRClasses.h"
#include "store/MemUtils.h"

#include "rtl/CodePages.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <vector>

const Byte CompressedBlobMarker[16] = {0x39, 0x8C, 0x9D, 0xF1, 0x58, 0x55, 0x49, 0x38,
                                       0xA6, 0x52, 0x87, 0xCE, 0xE0, 0xC6, 0xDA, 0x7E};

namespace {

const Char* const SInvalidBlob = u"Invalid BLOB";
const Char* const SBlobMustBeCached = u"Blob must be in cached mode";
const Char* const SCannotChangeIsUnicode = u"Cannot change IsUnicode if Size > 0";
const Char* const SInvalidBlobPosition = u"Invalid BLOB position";
const Char* const SBlobNotCompressed = u"Blob is not compressed";
const Char* const SInvalidComprBlobSize = u"Invalid compressed blob size";
const Char* const SInvalidComprBlobHeader = u"Invalid compressed blob header";
const Char* const SInvalidComprBlobData = u"Invalid compressed blob data";
const Char* const SInvalidUnComprBlobSize = u"Invalid uncompressed blob size";

constexpr Cardinal MaxCardinal = std::numeric_limits<Cardinal>::max();
constexpr Integer MaxInteger = std::numeric_limits<Integer>::max();

Byte* DataOf(PPieceHeader Piece)
{
    return static_cast<Byte*>(PieceData(Piece));
}

// ---------------------------------------------------------------------------
// Line-break conversion walks the old pieces unit by unit and writes a new
// list; a unit (byte or UTF-16 code unit) may straddle two pieces.

// Reads the old list front to back and frees each piece once read.
class TPieceReader {
public:
    TPieceReader(PPieceHeader First, Int64 Total) : FPiece(First), FRemaining(Total) {}
    TPieceReader(const TPieceReader&) = delete;
    TPieceReader& operator=(const TPieceReader&) = delete;
    ~TPieceReader()
    {
        while (FPiece) {
            PPieceHeader next = FPiece->Next;
            Marshal::FreeHGlobal(FPiece);
            FPiece = next;
        }
    }

    Int64 Remaining() const { return FRemaining; }

    // One unit of UnitSize bytes; Bytes tells how many there were (fewer
    // at the end of odd-sized UTF-16 data).
    bool Get(Integer UnitSize, Word& Unit, Integer& Bytes)
    {
        Unit = 0;
        Bytes = 0;
        for (Integer i = 0; i < UnitSize; ++i) {
            Byte b;
            if (!GetByte(b))
                break;
            Unit |= static_cast<Word>(b << (8 * i));
            ++Bytes;
        }
        return Bytes > 0;
    }

private:
    bool GetByte(Byte& B)
    {
        while (FPiece && FOffset >= FPiece->Used) {
            PPieceHeader next = FPiece->Next;
            Marshal::FreeHGlobal(FPiece);
            FPiece = next;
            FOffset = 0;
        }
        if (!FPiece)
            return false;
        B = DataOf(FPiece)[FOffset++];
        --FRemaining;
        return true;
    }

    PPieceHeader FPiece;
    Integer FOffset = 0;
    Int64 FRemaining;
};

// Builds a detached list of full pieces; the caller links it when done.
class TPieceWriter {
public:
    TPieceWriter() = default;
    TPieceWriter(const TPieceWriter&) = delete;
    TPieceWriter& operator=(const TPieceWriter&) = delete;
    ~TPieceWriter()
    {
        while (FFirst) {
            PPieceHeader next = FFirst->Next;
            Marshal::FreeHGlobal(FFirst);
            FFirst = next;
        }
    }

    // NextSize is asked for the size of a new piece when the current one is
    // full.
    template <class F>
    void Put(Word Unit, Integer Bytes, F NextSize)
    {
        for (Integer i = 0; i < Bytes; ++i) {
            if (!FLast || FLast->Used >= FLast->Size) {
                PPieceHeader piece = nullptr;
                TCRBlobData::AllocPiece(piece, std::max<Integer>(NextSize(), 2));
                piece->Prev = FLast;
                if (FLast)
                    FLast->Next = piece;
                else
                    FFirst = piece;
                FLast = piece;
            }
            DataOf(FLast)[FLast->Used++] = static_cast<Byte>(Unit >> (8 * i));
        }
    }

    PPieceHeader Detach()
    {
        PPieceHeader first = FFirst;
        FFirst = FLast = nullptr;
        return first;
    }

private:
    PPieceHeader FFirst = nullptr;
    PPieceHeader FLast = nullptr;
};

constexpr Word CR = 13;
constexpr Word LF = 10;

// ---------------------------------------------------------------------------
// Character forms. UTF-16 data is handed to the converters in chunks of whole
// characters (a surrogate pair or a byte split between pieces is carried to
// the next chunk); ANSI data in chunks that do not end on a lead byte.

// Visit(chunk, count) returns true to stop the walk.
template <class F>
void ForEachWideChunk(PPieceHeader First, F Visit)
{
    std::vector<Byte> carry;
    std::vector<Char> chunk;
    for (PPieceHeader p = First; p; p = p->Next) {
        std::vector<Byte> bytes(carry);
        bytes.insert(bytes.end(), DataOf(p), DataOf(p) + p->Used);
        carry.clear();
        std::size_t units = bytes.size() / 2;
        chunk.resize(units);
        if (units)
            std::memcpy(chunk.data(), bytes.data(), units * 2);
        std::size_t keepBytes = bytes.size() % 2;
        if (units && chunk[units - 1] >= 0xD800 && chunk[units - 1] <= 0xDBFF && p->Next) {
            --units;
            keepBytes += 2;
        }
        carry.assign(bytes.end() - static_cast<std::ptrdiff_t>(keepBytes), bytes.end());
        if (units && Visit(chunk.data(), static_cast<Integer>(units)))
            return;
    }
    // A lone high surrogate at the very end still counts as a character; a
    // lone trailing byte is no character.
    if (carry.size() >= 2) {
        Char c;
        std::memcpy(&c, carry.data(), 2);
        Visit(&c, 1);
    }
}

// Lead bytes of the ANSI code page: bytes that form no character alone.
// Kept per thread for the code page it was made for, since a table costs
// 128 conversions.
struct TLeadBytes {
    Cardinal CodePage = 0;
    bool Lead[256] = {};
};

const TLeadBytes& LeadBytes()
{
    thread_local TLeadBytes table;
    const Cardinal cp = GetACP();
    if (table.CodePage != cp) {
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            Char w[2];
            table.Lead[b] = b >= 0x80 && MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, &c, 1, w, 2) == 0;
        }
        table.CodePage = cp;
    }
    return table;
}

template <class F>
void ForEachAnsiChunk(PPieceHeader First, const TLeadBytes& Leads, F Visit)
{
    std::vector<char> chunk;
    std::vector<char> carry;
    for (PPieceHeader p = First; p; p = p->Next) {
        chunk = carry;
        chunk.insert(chunk.end(), DataOf(p), DataOf(p) + p->Used);
        carry.clear();
        // Find whether the chunk ends inside a two-byte character.
        std::size_t i = 0;
        while (i < chunk.size())
            i += Leads.Lead[static_cast<Byte>(chunk[i])] ? 2 : 1;
        std::size_t n = chunk.size();
        if (i > chunk.size() && p->Next) {
            --n;
            carry.push_back(chunk.back());
        }
        if (n && Visit(chunk.data(), static_cast<Integer>(n)))
            return;
    }
    if (!carry.empty())
        Visit(carry.data(), static_cast<Integer>(carry.size()));
}

Int64 AnsiLength(const Char* S, Integer N)
{
    return N > 0 ? WideCharToMultiByte(CP_ACP, 0, S, N, nullptr, 0, nullptr, nullptr) : 0;
}

Int64 WideLength(const char* S, Integer N)
{
    return N > 0 ? MultiByteToWideChar(CP_ACP, 0, S, N, nullptr, 0) : 0;
}

Cardinal ToCardinal(Int64 Value)
{
    if (Value < 0 || Value > MaxCardinal)
        RangeError();
    return static_cast<Cardinal>(Value);
}

} // namespace

// ---------------------------------------------------------------------------
// TCRBlobData

TCRBlobData::~TCRBlobData()
{
    TCRBlobData::Clear();
}

Integer TCRBlobData::Identity() const
{
    const auto p = reinterpret_cast<std::uintptr_t>(this);
    const auto id = static_cast<Integer>(static_cast<Cardinal>(p ^ (p >> 32)));
    return id != 0 ? id : 1;
}

void TCRBlobData::SetPieceSize(Integer Value)
{
    if (Value <= 0)
        RangeError();
    FPieceSize = Value;
}

Cardinal TCRBlobData::GetDataSize() const
{
    Int64 total = 0;
    for (PPieceHeader p = FFirstPiece; p; p = p->Next)
        total += p->Used;
    return ToCardinal(total);
}

Cardinal TCRBlobData::GetSize()
{
    return GetDataSize();
}

void TCRBlobData::SetSize(Cardinal Value)
{
    const Cardinal size = GetDataSize();
    if (Value < size) {
        TCRBlobData::Truncate(Value);
    } else if (Value > size) {
        const Cardinal missing = Value - size;
        if (missing > static_cast<Cardinal>(MaxInteger - PieceHeaderSize))
            RangeError();
        PPieceHeader piece = nullptr;
        AllocPiece(piece, static_cast<Integer>(missing));
        FillBuffer(PieceData(piece), missing, 0);
        piece->Used = piece->Size;
        AppendPiece(piece);
    }
}

void TCRBlobData::Clear()
{
    while (FFirstPiece) {
        PPieceHeader next = FFirstPiece->Next;
        Marshal::FreeHGlobal(FFirstPiece);
        FFirstPiece = next;
    }
}

void TCRBlobData::Truncate(Cardinal NewSize)
{
    if (NewSize == 0) {
        TCRBlobData::Clear();
        return;
    }
    Int64 start = 0;
    for (PPieceHeader p = FFirstPiece; p; p = p->Next) {
        const Integer used = p->Used;
        if (NewSize <= start)
            p->Used = 0;
        else if (NewSize < start + used)
            p->Used = static_cast<Integer>(NewSize - start);
        start += used;
    }
}

Cardinal TCRBlobData::Read(Cardinal Position, Cardinal Count, void* Dest)
{
    const Cardinal size = GetDataSize();
    if (!FFirstPiece || Position >= size)
        return 0;
    if (Count == 0 || Count > size - Position)
        Count = size - Position;
    auto* dest = static_cast<Byte*>(Dest);
    Cardinal done = 0;
    Int64 start = 0;
    for (PPieceHeader p = FFirstPiece; p && done < Count; p = p->Next) {
        const Int64 end = start + p->Used;
        const Int64 from = static_cast<Int64>(Position) + done;
        if (from < end) {
            const Int64 offset = from - start;
            const Int64 n = std::min<Int64>(end - from, Count - done);
            CopyBuffer(DataOf(p) + offset, dest + done, static_cast<NativeInt>(n));
            done += static_cast<Cardinal>(n);
        }
        start = end;
    }
    return done;
}

// A piece takes over only the bytes it already holds (between its start and
// its Used); new bytes go at the end of the value, into the spare room of the
// last piece that holds data, then into pieces after it that a truncation
// left empty, then into new pieces. So a write always overwrites in place and
// never shifts the bytes of later pieces, whatever their fill.
void TCRBlobData::Write(Cardinal Position, Cardinal Count, const void* Source)
{
    if (Count == 0)
        return;
    const Cardinal size = GetDataSize();
    if (Position > size)
        Position = size;
    if (static_cast<Int64>(Position) + Count > MaxCardinal)
        IntOverflow();
    const auto* src = static_cast<const Byte*>(Source);
    Cardinal done = 0;

    // Overwrite what exists.
    Int64 start = 0;
    PPieceHeader lastUsed = nullptr;
    for (PPieceHeader p = FFirstPiece; p; p = p->Next) {
        const Int64 end = start + p->Used;
        const Int64 from = static_cast<Int64>(Position) + done;
        if (done < Count && from < end) {
            const Int64 n = std::min<Int64>(end - from, Count - done);
            CopyBuffer(src + done, DataOf(p) + (from - start), static_cast<NativeInt>(n));
            done += static_cast<Cardinal>(n);
        }
        if (p->Used > 0)
            lastUsed = p;
        start = end;
    }
    if (done == Count)
        return;

    // Append: spare room first, then new pieces.
    for (PPieceHeader p = lastUsed ? lastUsed : FFirstPiece; p && done < Count; p = p->Next) {
        const Integer n = static_cast<Integer>(std::min<Int64>(p->Size - p->Used, Count - done));
        if (n > 0) {
            CopyBuffer(src + done, DataOf(p) + p->Used, n);
            p->Used += n;
            done += static_cast<Cardinal>(n);
        }
    }
    const Integer newSize = static_cast<Integer>(std::min<Int64>(FPieceSize, Count));
    while (done < Count) {
        PPieceHeader piece = nullptr;
        AllocPiece(piece, newSize);
        const Integer n = static_cast<Integer>(std::min<Int64>(newSize, Count - done));
        CopyBuffer(src + done, DataOf(piece), n);
        piece->Used = n;
        AppendPiece(piece);
        done += static_cast<Cardinal>(n);
    }
}

void TCRBlobData::Compress()
{
    for (PPieceHeader p = FFirstPiece; p;) {
        PPieceHeader piece = p;
        CompressPiece(piece);
        p = piece ? piece->Next : nullptr;
    }
}

void TCRBlobData::Defrag()
{
    if (!FFirstPiece)
        return;
    if (!FFirstPiece->Next && FFirstPiece->Used == FFirstPiece->Size)
        return;
    const Cardinal total = GetDataSize();
    if (total > static_cast<Cardinal>(MaxInteger - PieceHeaderSize))
        RangeError();
    if (total == 0) {
        TCRBlobData::Clear();
        return;
    }
    PPieceHeader first = FFirstPiece;
    // Sized before it grows: the realloc keeps the first piece's own bytes.
    Integer offset = first->Used;
    ReallocPiece(first, static_cast<Integer>(total));
    while (PPieceHeader p = first->Next) {
        CopyBuffer(PieceData(p), DataOf(first) + offset, p->Used);
        offset += p->Used;
        FreePiece(p);
    }
    first->Used = offset;
    assert(static_cast<Cardinal>(offset) == total);
}

void TCRBlobData::CopyTo(TCRBlobData* Dest)
{
    assert(Dest && Dest != this);
    Dest->TCRBlobData::Clear();
    if (!FFirstPiece)
        return;
    const Cardinal total = GetDataSize();
    if (total > static_cast<Cardinal>(MaxInteger - PieceHeaderSize))
        RangeError();
    PPieceHeader piece = nullptr;
    AllocPiece(piece, static_cast<Integer>(total));
    TCRBlobData::Read(0, total, PieceData(piece));
    piece->Used = static_cast<Integer>(total);
    Dest->LinkPieces(FFirstPiece);
    FFirstPiece = nullptr;
    AppendPiece(piece);
}

void TCRBlobData::LinkPieces(PPieceHeader First)
{
    assert(!FFirstPiece);
    FFirstPiece = First;
    const Integer id = Identity();
    for (PPieceHeader p = First; p; p = p->Next)
        p->Blob = id;
}

namespace {

// LF -> CR LF. An output piece is the default size, or twice the input left
// when that is less than half of it: the output can at most double.
void AddCR(PPieceHeader First, Int64 Total, Integer UnitSize, Integer PieceSize, TPieceWriter& Out)
{
    TPieceReader in(First, Total);
    // The unit being written was already read: count it too.
    auto nextSize = [&in, PieceSize, UnitSize] {
        const Int64 twice = 2 * (in.Remaining() + UnitSize);
        return static_cast<Integer>(twice < PieceSize / 2 ? twice : PieceSize);
    };
    Word unit;
    Integer bytes;
    bool havePending = false;
    Word pending = 0;
    Integer pendingBytes = 0;
    for (;;) {
        if (havePending) {
            unit = pending;
            bytes = pendingBytes;
            havePending = false;
        } else if (!in.Get(UnitSize, unit, bytes)) {
            break;
        }
        if (bytes == UnitSize && unit == LF) {
            Out.Put(CR, UnitSize, nextSize);
            Out.Put(LF, UnitSize, nextSize);
        } else if (bytes == UnitSize && unit == CR) {
            Out.Put(CR, UnitSize, nextSize);
            Word next;
            Integer nextBytes;
            if (in.Get(UnitSize, next, nextBytes)) {
                if (nextBytes == UnitSize && next == LF) {
                    Out.Put(LF, UnitSize, nextSize);
                } else {
                    pending = next;
                    pendingBytes = nextBytes;
                    havePending = true;
                }
            } else if (UnitSize == 1) {
                // 8-bit text ending in CR gets its LF.
                Out.Put(LF, UnitSize, nextSize);
            }
        } else {
            Out.Put(unit, bytes, nextSize);
        }
    }
}

// CR LF -> LF; lone CR and LF stay. Output pieces are the default size, or
// the input left when that is smaller (the unit being written counted).
void RemoveCR(PPieceHeader First, Int64 Total, Integer UnitSize, Integer PieceSize, TPieceWriter& Out)
{
    TPieceReader in(First, Total);
    auto nextSize = [&in, PieceSize, UnitSize] {
        const Int64 left = in.Remaining() + UnitSize;
        return static_cast<Integer>(std::min<Int64>(left, PieceSize));
    };
    Word unit;
    Integer bytes;
    bool havePending = false;
    Word pending = 0;
    Integer pendingBytes = 0;
    for (;;) {
        if (havePending) {
            unit = pending;
            bytes = pendingBytes;
            havePending = false;
        } else if (!in.Get(UnitSize, unit, bytes)) {
            break;
        }
        if (bytes == UnitSize && unit == CR) {
            Word next;
            Integer nextBytes;
            if (in.Get(UnitSize, next, nextBytes)) {
                if (nextBytes == UnitSize && next == LF) {
                    Out.Put(LF, UnitSize, nextSize);
                } else {
                    Out.Put(CR, UnitSize, nextSize);
                    pending = next;
                    pendingBytes = nextBytes;
                    havePending = true;
                }
            } else {
                Out.Put(CR, UnitSize, nextSize);
            }
        } else {
            Out.Put(unit, bytes, nextSize);
        }
    }
}

} // namespace

// The old list is handed to the conversion, which frees it piece by piece;
// the new one replaces it.
void TCRBlobData::ConvertLineBreaks(bool Add, Integer UnitSize)
{
    PreparePlain();
    if (!FFirstPiece)
        return;
    const Int64 total = GetDataSize();
    TPieceWriter out;
    PPieceHeader old = FFirstPiece;
    FFirstPiece = nullptr;
    if (Add)
        AddCR(old, total, UnitSize, FPieceSize, out);
    else
        RemoveCR(old, total, UnitSize, FPieceSize, out);
    LinkPieces(out.Detach());
}

void TCRBlobData::AddCRString()
{
    ConvertLineBreaks(true, 1);
}

void TCRBlobData::RemoveCRString()
{
    ConvertLineBreaks(false, 1);
}

void TCRBlobData::AddCRUnicode()
{
    ConvertLineBreaks(true, 2);
}

void TCRBlobData::RemoveCRUnicode()
{
    ConvertLineBreaks(false, 2);
}

Cardinal TCRBlobData::GetSizeAnsi()
{
    PreparePlain();
    Int64 total = 0;
    ForEachWideChunk(FFirstPiece, [&total](const Char* S, Integer N) {
        total += AnsiLength(S, N);
        return false;
    });
    return ToCardinal(total);
}

Cardinal TCRBlobData::GetSizeUni()
{
    PreparePlain();
    const TLeadBytes& leads = LeadBytes();
    Int64 total = 0;
    ForEachAnsiChunk(FFirstPiece, leads, [&total](const char* S, Integer N) {
        total += 2 * WideLength(S, N);
        return false;
    });
    return ToCardinal(total);
}

Cardinal TCRBlobData::TranslatePositionToAnsi(Cardinal Position)
{
    if (Position == 0)
        return 0;
    PreparePlain();
    // Whole chunks are passed while their ANSI form ends before Position;
    // the chunk that reaches it is walked one character at a time.
    Int64 uni = 0;
    Int64 ansi = 0;
    bool found = false;
    ForEachWideChunk(FFirstPiece, [&](const Char* S, Integer N) {
        const Int64 a = AnsiLength(S, N);
        if (ansi + a < Position) {
            ansi += a;
            uni += 2 * static_cast<Int64>(N);
            return false;
        }
        for (Integer i = 0; i < N && ansi < Position;) {
            const bool pair = S[i] >= 0xD800 && S[i] <= 0xDBFF && i + 1 < N && S[i + 1] >= 0xDC00 &&
                              S[i + 1] <= 0xDFFF;
            const Integer len = pair ? 2 : 1;
            ansi += AnsiLength(S + i, len);
            uni += 2 * len;
            i += len;
        }
        found = ansi == Position;
        return true;
    });
    if (!found)
        throw Exception(SInvalidBlobPosition);
    return static_cast<Cardinal>(uni);
}

Cardinal TCRBlobData::TranslatePositionToUni(Cardinal Position)
{
    if (Position == 0)
        return 0;
    PreparePlain();
    const TLeadBytes& leads = LeadBytes();
    Int64 uni = 0;
    Int64 ansi = 0;
    bool found = false;
    ForEachAnsiChunk(FFirstPiece, leads, [&](const char* S, Integer N) {
        const Int64 w = 2 * WideLength(S, N);
        if (uni + w < Position) {
            uni += w;
            ansi += N;
            return false;
        }
        for (Integer i = 0; i < N && uni < Position;) {
            const Integer len = leads.Lead[static_cast<Byte>(S[i])] && i + 1 < N ? 2 : 1;
            uni += 2 * WideLength(S + i, len);
            ansi += len;
            i += len;
        }
        found = uni == Position;
        return true;
    });
    if (!found)
        throw Exception(SInvalidBlobPosition);
    return static_cast<Cardinal>(ansi);
}

void TCRBlobData::AllocPiece(PPieceHeader& Piece, Integer Size)
{
    if (Size < 0 || Size > MaxInteger - PieceHeaderSize)
        RangeError();
    Piece = static_cast<PPieceHeader>(Marshal::AllocHGlobal(PieceHeaderSize + static_cast<NativeInt>(Size)));
    Piece->Blob = 0;
    Piece->Size = Size;
    Piece->Used = 0;
    Piece->Prev = nullptr;
    Piece->Next = nullptr;
    Piece->Test = 0;
}

void TCRBlobData::ReallocPiece(PPieceHeader& Piece, Integer Size)
{
    if (Size == 0) {
        FreePiece(Piece);
        Piece = nullptr;
        return;
    }
    if (Size == Piece->Size)
        return;
    if (Size < 0 || Size > MaxInteger - PieceHeaderSize)
        RangeError();
    auto* piece = static_cast<PPieceHeader>(
        Marshal::ReallocHGlobal(Piece, PieceHeaderSize + static_cast<NativeInt>(Size)));
    piece->Size = Size;
    if (piece->Used > Size)
        piece->Used = Size;
    if (piece->Blob != 0) {
        if (piece->Prev)
            piece->Prev->Next = piece;
        else
            FFirstPiece = piece;
        if (piece->Next)
            piece->Next->Prev = piece;
    }
    Piece = piece;
}

void TCRBlobData::FreePiece(PPieceHeader Piece)
{
    if (!Piece)
        return;
    if (Piece->Blob != 0)
        DeletePiece(Piece);
    Marshal::FreeHGlobal(Piece);
}

void TCRBlobData::AppendPiece(PPieceHeader Piece)
{
    assert(Piece && Piece->Blob == 0);
    Piece->Blob = Identity();
    Piece->Next = nullptr;
    if (!FFirstPiece) {
        Piece->Prev = nullptr;
        FFirstPiece = Piece;
        return;
    }
    PPieceHeader last = FFirstPiece;
    while (last->Next)
        last = last->Next;
    last->Next = Piece;
    Piece->Prev = last;
}

void TCRBlobData::DeletePiece(PPieceHeader Piece)
{
    if (Piece->Prev)
        Piece->Prev->Next = Piece->Next;
    else if (FFirstPiece == Piece)
        FFirstPiece = Piece->Next;
    if (Piece->Next)
        Piece->Next->Prev = Piece->Prev;
    Piece->Prev = nullptr;
    Piece->Next = nullptr;
    Piece->Blob = 0;
}

void TCRBlobData::CompressPiece(PPieceHeader& Piece)
{
    if (Piece->Used < Piece->Size)
        ReallocPiece(Piece, Piece->Used);
}

// ---------------------------------------------------------------------------
// TBlob

TBlob::TBlob(bool IsUnicode) : FIsUnicode(IsUnicode)
{
    FData = CreateBlobData();
}

TBlob::TBlob(bool IsUnicode, TCRBlobData* Data) : FData(Data), FIsUnicode(IsUnicode)
{
    assert(Data);
}

TBlob::~TBlob()
{
    assert(FTest == BlobValidMarker);
    FTest = 0;
    SetUseRollback(false);
    if (FData)
        FData->Free();
    if (FRollback)
        FRollback->Free();
}

TBlob* TBlob::CreateClone()
{
    return new TBlob(FIsUnicode);
}

TCRBlobData* TBlob::CreateBlobData()
{
    return new TCRBlobData();
}

void TBlob::CheckValid() const
{
    if (FTest != BlobValidMarker)
        throw Exception(SInvalidBlob);
}

TBlob* TBlob::Clone(bool FromRollback, bool CloneData)
{
    TBlob* clone = CreateClone();
    if (FromRollback)
        clone->SetData(FRollback ? FRollback : FData);
    else if (CloneData)
        clone->ShareData(this);
    return clone;
}

void TBlob::SetData(TCRBlobData* Value)
{
    assert(Value);
    if (Value == FData)
        return;
    SetUseRollback(false);
    Value->AddRef();
    TCRBlobData* old = FData;
    FData = Value;
    old->Free();
}

void TBlob::PrepareChange()
{
    if (FNeedRollback && !FRollback)
        SaveToRollback();
}

Cardinal TBlob::Read(Cardinal Position, Cardinal Count, void* Dest)
{
    CheckValid();
    CheckValue();
    return FData->Read(Position, Count, Dest);
}

void TBlob::Write(Cardinal Position, Cardinal Count, const void* Source)
{
    CheckValid();
    PrepareChange();
    FData->Write(Position, Count, Source);
}

void TBlob::Truncate(Cardinal NewSize)
{
    PrepareChange();
    FData->Truncate(NewSize);
}

void TBlob::Clear()
{
    if (FData->IsEmpty())
        return;
    PrepareChange();
    FData->Clear();
}

Cardinal TBlob::GetSize()
{
    return FData->GetSize();
}

void TBlob::SetSize(Cardinal Value)
{
    FData->SetSize(Value);
}

bool TBlob::IsEmpty()
{
    return FData->IsEmpty();
}

void TBlob::Defrag()
{
    FData->Defrag();
}

void TBlob::Compress()
{
    FData->Compress();
}

void TBlob::SetIsUnicode(bool Value)
{
    if (Value == FIsUnicode)
        return;
    if (GetSize() > 0)
        throw Exception(SCannotChangeIsUnicode);
    FIsUnicode = Value;
}

Cardinal TBlob::GetSizeAnsi()
{
    return FData->GetSizeAnsi();
}

Cardinal TBlob::GetSizeUni()
{
    return FData->GetSizeUni();
}

Cardinal TBlob::TranslatePositionToAnsi(Cardinal Position)
{
    return FData->TranslatePositionToAnsi(Position);
}

Cardinal TBlob::TranslatePositionToUni(Cardinal Position)
{
    return FData->TranslatePositionToUni(Position);
}

void TBlob::AddCR()
{
    CheckValid();
    CheckValue();
    PrepareChange();
    if (FIsUnicode)
        FData->AddCRUnicode();
    else
        FData->AddCRString();
}

void TBlob::RemoveCR()
{
    CheckValid();
    CheckValue();
    PrepareChange();
    if (FIsUnicode)
        FData->RemoveCRUnicode();
    else
        FData->RemoveCRString();
}

void TBlob::SaveToRollback()
{
    if (!FNeedRollback)
        throw Exception(SBlobMustBeCached);
    TCRBlobData* rollback = CreateBlobData();
    if (FRollback)
        FRollback->Free();
    FRollback = rollback;
    FData->CopyTo(FRollback);
}

// Commit and Cancel first leave the rollback view, so that the data shown
// and the data kept never end up being the same dropped object.
void TBlob::Commit()
{
    SetUseRollback(false);
    if (FRollback) {
        FRollback->Free();
        FRollback = nullptr;
    }
}

void TBlob::Cancel()
{
    SetUseRollback(false);
    if (FRollback) {
        FData->Free();
        FData = FRollback;
        FRollback = nullptr;
    }
}

// While the rollback data is shown, FData borrows FRollback's reference and
// FStoredData holds the live data's.
void TBlob::SetUseRollback(bool Value)
{
    if (Value) {
        if (FRollback && !FStoredData) {
            FStoredData = FData;
            FData = FRollback;
        }
    } else if (FStoredData) {
        FData = FStoredData;
        FStoredData = nullptr;
    }
}

void TBlob::LoadFromStream(TStream* Stream)
{
    Clear();
    const Int64 size = Stream->GetSize();
    if (size < 0 || size > MaxCardinal)
        RangeError();
    if (size == 0)
        return;
    Stream->SetPosition(0);
    const Integer chunk = GetPieceSize();
    std::vector<Byte> buf(static_cast<std::size_t>(std::min<Int64>(chunk, size)));
    Cardinal pos = 0;
    while (pos < size) {
        const auto n = static_cast<Integer>(std::min<Int64>(chunk, size - pos));
        Stream->ReadBuffer(buf.data(), n);
        Write(pos, static_cast<Cardinal>(n), buf.data());
        pos += static_cast<Cardinal>(n);
    }
}

void TBlob::SaveToStream(TStream* Stream)
{
    Stream->SetSize(0);
    const Cardinal size = GetSize();
    const Integer chunk = GetPieceSize();
    std::vector<Byte> buf(static_cast<std::size_t>(std::min<Int64>(chunk, size)));
    Cardinal pos = 0;
    while (pos < size) {
        const auto n = static_cast<Cardinal>(std::min<Int64>(chunk, size - pos));
        const Cardinal got = Read(pos, n, buf.data());
        if (got == 0)
            break;
        Stream->WriteBuffer(buf.data(), static_cast<Integer>(got));
        pos += got;
    }
}

void TBlob::LoadFromFile(const String& FileName)
{
    TFileStream stream(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&stream);
}

void TBlob::SaveToFile(const String& FileName)
{
    TFileStream stream(FileName, fmCreate);
    SaveToStream(&stream);
}

void TBlob::Assign(TBlob* Source)
{
    if (Source == this)
        return;
    Clear();
    FIsUnicode = Source->FIsUnicode;
    constexpr Cardinal Chunk = 65536;
    std::vector<Byte> buf(Chunk);
    Cardinal pos = 0;
    for (;;) {
        const Cardinal n = Source->Read(pos, Chunk, buf.data());
        if (n == 0)
            break;
        Write(pos, n, buf.data());
        pos += n;
    }
}

TBytes TBlob::GetAsBytes()
{
    const Cardinal size = GetSize();
    TBytes result(size);
    if (size > 0)
        result.resize(Read(0, size, result.data()));
    return result;
}

void TBlob::SetAsBytes(const TBytes& Value)
{
    Clear();
    Write(0, ToCardinal(static_cast<Int64>(Value.size())), Value.data());
}

String TBlob::GetAsWideString()
{
    const Cardinal size = GetSize();
    if (size == 0)
        return String();
    if (FIsUnicode) {
        String result((static_cast<std::size_t>(size) + 1) / 2, Char(0));
        Read(0, size, result.data());
        return result;
    }
    AnsiString bytes(size, '\0');
    bytes.resize(Read(0, size, bytes.data()));
    return AnsiToString(bytes);
}

void TBlob::SetAsWideString(const String& Value)
{
    Clear();
    if (FIsUnicode) {
        Write(0, ToCardinal(static_cast<Int64>(Value.size()) * 2), Value.data());
    } else {
        const AnsiString bytes = StringToAnsi(Value);
        Write(0, ToCardinal(static_cast<Int64>(bytes.size())), bytes.data());
    }
}

AnsiString TBlob::GetAsAnsiString()
{
    if (FIsUnicode)
        return StringToAnsi(GetAsWideString());
    const Cardinal size = GetSize();
    AnsiString bytes(size, '\0');
    if (size > 0)
        bytes.resize(Read(0, size, bytes.data()));
    return bytes;
}

void TBlob::SetAsAnsiString(const AnsiString& Value)
{
    Clear();
    if (FIsUnicode) {
        const String text = AnsiToString(Value);
        Write(0, ToCardinal(static_cast<Int64>(text.size()) * 2), text.data());
    } else {
        Write(0, ToCardinal(static_cast<Int64>(Value.size())), Value.data());
    }
}

// ---------------------------------------------------------------------------
// TCompressedBlobData

bool TCompressedBlobData::IsCompressed() const
{
    return FFirstPiece && FFirstPiece->Used > CompressedHeaderSize &&
           std::memcmp(PieceData(FFirstPiece), CompressedBlobMarker, sizeof CompressedBlobMarker) == 0;
}

Cardinal TCompressedBlobData::UnCompressedSize() const
{
    assert(IsCompressed());
    const Integer size = Marshal::ReadInt32(PieceData(FFirstPiece), 16);
    if (size < 0)
        RangeError();
    // The size field comes from stored data: it must not size an allocation
    // that the stream could never fill.
    const Int64 stream = static_cast<Int64>(GetDataSize()) - CompressedHeaderSize;
    if (size > stream * MaxInflateRatio)
        throw Exception(SInvalidComprBlobSize);
    return static_cast<Cardinal>(size);
}

Cardinal TCompressedBlobData::GetCompressedSize() const
{
    if (!IsCompressed())
        throw Exception(SBlobNotCompressed);
    return GetDataSize();
}

Cardinal TCompressedBlobData::GetSize()
{
    return IsCompressed() ? UnCompressedSize() : TCRBlobData::GetSize();
}

void TCompressedBlobData::SetSize(Cardinal Value)
{
    if (IsCompressed())
        Uncompress();
    TCRBlobData::SetSize(Value);
}

void TCompressedBlobData::Truncate(Cardinal NewSize)
{
    if (NewSize != 0 && IsCompressed())
        Uncompress();
    TCRBlobData::Truncate(NewSize);
}

Cardinal TCompressedBlobData::Read(Cardinal Position, Cardinal Count, void* Dest)
{
    if (IsCompressed()) {
        const Cardinal size = UnCompressedSize();
        if (Position == 0 && (Count == 0 || Count == size)) {
            Integer destLen = static_cast<Integer>(size);
            UncompressTo(Dest, destLen);
            if (destLen != static_cast<Integer>(size))
                throw Exception(SInvalidUnComprBlobSize);
            return size;
        }
        Uncompress();
    }
    return TCRBlobData::Read(Position, Count, Dest);
}

void TCompressedBlobData::Write(Cardinal Position, Cardinal Count, const void* Source)
{
    if (IsCompressed()) {
        if (Position == 0 && Count == UnCompressedSize()) {
            TCRBlobData::Clear();
            if (Count > static_cast<Cardinal>(MinCompressSize) && Count <= static_cast<Cardinal>(MaxInteger) &&
                CompressFrom(Source, static_cast<Integer>(Count)))
                return;
            TCRBlobData::Write(0, Count, Source);
            return;
        }
        Uncompress();
    }
    TCRBlobData::Write(Position, Count, Source);
}

bool TCompressedBlobData::SetCompressed(bool Value)
{
    if (GetDataSize() == 0 || Value == IsCompressed())
        return false;
    if (Value) {
        if (GetDataSize() > static_cast<Cardinal>(MinCompressSize)) {
            Defrag();
            CompressFrom(PieceData(FFirstPiece), FFirstPiece->Used);
        }
    } else {
        Uncompress();
    }
    return true;
}

void TCompressedBlobData::PreparePlain()
{
    if (IsCompressed())
        Uncompress();
}

// The destination leaves Size div 5 + 12 bytes beyond the source for the
// stream's own overhead; an image that is not smaller than the value is
// dropped and the value stays plain.
bool TCompressedBlobData::CompressFrom(const void* Source, Integer Size)
{
    CheckCompressorLinked();
    const Int64 room = static_cast<Int64>(Size) + Size / 5 + 32;
    if (room > MaxInteger - PieceHeaderSize)
        return false;
    PPieceHeader piece = nullptr;
    AllocPiece(piece, static_cast<Integer>(room));
    Integer destLen = static_cast<Integer>(room) - CompressedHeaderSize;
    bool ok = false;
    try {
        CompressBuffer(DataOf(piece) + CompressedHeaderSize, destLen, Source, Size);
        ok = destLen >= 0 && destLen <= room - CompressedHeaderSize &&
             static_cast<Int64>(destLen) + CompressedHeaderSize < Size;
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        FreePiece(piece);
        return false;
    }
    std::memcpy(PieceData(piece), CompressedBlobMarker, sizeof CompressedBlobMarker);
    Marshal::WriteInt32(PieceData(piece), 16, Size);
    piece->Used = destLen + CompressedHeaderSize;
    ReallocPiece(piece, piece->Used);
    TCRBlobData::Clear();
    AppendPiece(piece);
    return true;
}

void TCompressedBlobData::UncompressTo(void* Dest, Integer& DestLen)
{
    Defrag();
    if (!FFirstPiece || FFirstPiece->Used <= CompressedHeaderSize)
        throw Exception(SInvalidComprBlobSize);
    if (std::memcmp(PieceData(FFirstPiece), CompressedBlobMarker, sizeof CompressedBlobMarker) != 0)
        throw Exception(SInvalidComprBlobHeader);
    CheckCompressorLinked();
    const Integer room = DestLen;
    try {
        UncompressBuffer(Dest, DestLen, DataOf(FFirstPiece) + CompressedHeaderSize,
                         FFirstPiece->Used - CompressedHeaderSize);
    } catch (const std::exception&) {
        throw Exception(SInvalidComprBlobData);
    }
    // A replaced hook that claims more than the room it had is as wrong as
    // one that produced too little.
    if (DestLen < 0 || DestLen > room)
        throw Exception(SInvalidUnComprBlobSize);
}

void TCompressedBlobData::Uncompress()
{
    const Cardinal size = UnCompressedSize();
    PPieceHeader piece = nullptr;
    AllocPiece(piece, static_cast<Integer>(size));
    Integer destLen = static_cast<Integer>(size);
    try {
        UncompressTo(PieceData(piece), destLen);
    } catch (...) {
        FreePiece(piece);
        throw;
    }
    if (destLen != static_cast<Integer>(size)) {
        FreePiece(piece);
        throw Exception(SInvalidUnComprBlobSize);
    }
    piece->Used = destLen;
    TCRBlobData::Clear();
    AppendPiece(piece);
}

// ---------------------------------------------------------------------------
// TCompressedBlob

TCompressedBlob::TCompressedBlob(bool IsUnicode) : TBlob(IsUnicode, new TCompressedBlobData())
{
}

TCRBlobData* TCompressedBlob::CreateBlobData()
{
    return new TCompressedBlobData();
}

bool TCompressedBlob::GetCompressed()
{
    auto* data = dynamic_cast<TCompressedBlobData*>(FData);
    return data && data->IsCompressed();
}

void TCompressedBlob::SetCompressed(bool Value)
{
    CheckValid();
    CheckValue();
    if (auto* data = dynamic_cast<TCompressedBlobData*>(FData))
        data->SetCompressed(Value);
}

Cardinal TCompressedBlob::GetCompressedSize()
{
    auto* data = dynamic_cast<TCompressedBlobData*>(FData);
    if (!data)
        throw Exception(SBlobNotCompressed);
    return data->GetCompressedSize();
}
