// Blob values of the record store. A record holds the handle of a TBlob; the
// blob keeps its bytes in a TCRBlobData, a list of separately allocated
// pieces (64 KB with their header), so that large values are never held in
// one allocation while they are written. A blob knows whether its bytes are
// 8-bit text in the ANSI code page or UTF-16, keeps a rollback copy while a
// record is edited or cached, converts line breaks, and translates sizes and
// positions between the two character forms.
//
// TCompressedBlob is the blob the record layout creates for every blob
// field: its data can also hold a compressed image (marker, uncompressed
// size, zlib stream), which is a storage format as well, since the server
// provider writes it to columns and recognises it when reading them back.
#pragma once

#include "store/MemDataHeap.h"

#include "rtl/RtlTypes.h"
#include "rtl/Streams.h"

class TCRBlobData;

// Piece header, packed: the data follows it directly.
#pragma pack(push, 1)
struct TPieceHeader {
    Integer Blob;          // identity of the owning data object; 0 when detached
    Integer Size;          // capacity of the data area
    Integer Used;          // bytes of the data area in use
    TPieceHeader* Prev;
    TPieceHeader* Next;
    Word Test;             // not used by the blob operations
};
#pragma pack(pop)
using PPieceHeader = TPieceHeader*;

static_assert(sizeof(TPieceHeader) == 14 + 2 * sizeof(void*));

constexpr Integer PieceHeaderSize = sizeof(TPieceHeader);
// Data bytes of a new piece: with a 32-bit header a piece takes 64 KB.
constexpr Integer DefaultPieceSize = 65514;

// The data area of a piece; nil for nil.
inline void* PieceData(PPieceHeader Piece)
{
    return Piece ? reinterpret_cast<Byte*>(Piece) + PieceHeaderSize : nullptr;
}

// ---------------------------------------------------------------------------
// TCRBlobData: the bytes of a blob as a list of pieces. The logical value is
// the concatenation of the pieces' used bytes.

class TCRBlobData : public TSharedObject {
public:
    TCRBlobData() = default;
    String ClassName() const override { return u"TCRBlobData"; }

    virtual Cardinal GetSize();
    // Smaller truncates; larger appends one zero-filled piece.
    virtual void SetSize(Cardinal Value);
    virtual void Clear();
    // 0 clears; otherwise later pieces keep their memory with Used 0.
    virtual void Truncate(Cardinal NewSize);
    virtual bool IsEmpty() { return FFirstPiece == nullptr; }
    // Count 0 means up to the end; returns the bytes copied.
    virtual Cardinal Read(Cardinal Position, Cardinal Count, void* Dest);
    // Position is cut to the current size: a write never leaves a gap.
    virtual void Write(Cardinal Position, Cardinal Count, const void* Source);

    // The sum of Used, whatever form the pieces hold.
    Cardinal GetDataSize() const;
    Integer GetPieceSize() const { return FPieceSize; }
    void SetPieceSize(Integer Value);
    PPieceHeader GetFirstPiece() const { return FFirstPiece; }

    // Shrinks every piece to its used size.
    void Compress();
    // Joins all pieces into the first.
    void Defrag();
    // Dest takes over the current pieces; this object keeps one new piece
    // with the same bytes.
    void CopyTo(TCRBlobData* Dest);

    // Line breaks: LF to CR LF and back, over bytes or UTF-16 code units.
    void AddCRString();
    void RemoveCRString();
    void AddCRUnicode();
    void RemoveCRUnicode();

    // Size of UTF-16 data as ANSI text, and of ANSI data as UTF-16, in bytes.
    Cardinal GetSizeAnsi();
    Cardinal GetSizeUni();
    // Position in the ANSI form of UTF-16 data -> position in the data, and
    // position in the UTF-16 form of ANSI data -> position in the data.
    // Exception "Invalid BLOB position" inside a character or past the end.
    Cardinal TranslatePositionToAnsi(Cardinal Position);
    Cardinal TranslatePositionToUni(Cardinal Position);

    // Pieces for code that fills blobs as it fetches them.
    static void AllocPiece(PPieceHeader& Piece, Integer Size);
    void ReallocPiece(PPieceHeader& Piece, Integer Size);
    void FreePiece(PPieceHeader Piece);
    void AppendPiece(PPieceHeader Piece);
    void DeletePiece(PPieceHeader Piece);
    void CompressPiece(PPieceHeader& Piece);

protected:
    ~TCRBlobData() override;

    // Called before operations that walk the pieces as plain bytes (line
    // breaks, character forms): a data object that may hold its value in
    // another form turns it into plain bytes first.
    virtual void PreparePlain() {}

    Integer Identity() const;
    void LinkPieces(PPieceHeader First);
    void ConvertLineBreaks(bool Add, Integer UnitSize);

    PPieceHeader FFirstPiece = nullptr;
    Integer FPieceSize = DefaultPieceSize;
};

// ---------------------------------------------------------------------------
// TBlob

class TBlob : public TSharedObject {
public:
    explicit TBlob(bool IsUnicode = false);
    String ClassName() const override { return u"TBlob"; }

    virtual TBlob* CreateClone();
    virtual TCRBlobData* CreateBlobData();
    virtual void CheckValue() {}
    virtual void SaveToRollback();
    virtual Cardinal GetSize();
    virtual void SetSize(Cardinal Value);
    virtual void SetIsUnicode(bool Value);
    virtual Cardinal GetSizeAnsi();
    virtual Cardinal GetSizeUni();
    virtual void FreeBlob() {}
    virtual Cardinal Read(Cardinal Position, Cardinal Count, void* Dest);
    virtual void Write(Cardinal Position, Cardinal Count, const void* Source);
    virtual void Clear();
    virtual void Truncate(Cardinal NewSize);
    virtual bool IsEmpty();
    virtual void Defrag();
    virtual void LoadFromStream(TStream* Stream);
    virtual void SaveToStream(TStream* Stream);
    virtual void Commit();
    virtual void Cancel();

    // A new blob of this kind: empty, or sharing the data shown with the
    // rollback view on (FromRollback) or the current data (CloneData).
    TBlob* Clone(bool FromRollback = false, bool CloneData = true);
    TCRBlobData* GetData() const { return FData; }
    void SetData(TCRBlobData* Value);
    void ShareData(TBlob* Source) { SetData(Source->FData); }
    // Exception "Invalid BLOB" once destroyed.
    void CheckValid() const;
    void Compress();

    bool GetIsUnicode() const { return FIsUnicode; }
    Integer GetPieceSize() const { return FData->GetPieceSize(); }
    void SetPieceSize(Integer Value) { FData->SetPieceSize(Value); }

    Cardinal TranslatePositionToAnsi(Cardinal Position);
    Cardinal TranslatePositionToUni(Cardinal Position);
    void AddCR();
    void RemoveCR();

    // Rollback: while enabled, the first change keeps a copy of the data.
    void EnableRollback() { FNeedRollback = true; }
    bool GetRollbackEnabled() const { return FNeedRollback; }
    void SetRollbackEnabled(bool Value) { FNeedRollback = Value; }
    bool CanRollback() const { return FRollback != nullptr; }
    // On: the blob shows its rollback data (when it has some).
    bool GetUseRollback() const { return FStoredData != nullptr; }
    void SetUseRollback(bool Value);

    void LoadFromFile(const String& FileName);
    void SaveToFile(const String& FileName);
    void Assign(TBlob* Source);

    TBytes GetAsBytes();
    void SetAsBytes(const TBytes& Value);
    String GetAsWideString();
    void SetAsWideString(const String& Value);
    AnsiString GetAsAnsiString();
    void SetAsAnsiString(const AnsiString& Value);
    String GetAsString() { return GetAsWideString(); }
    void SetAsString(const String& Value) { SetAsWideString(Value); }

    // Piece access for fetching code; act on the blob's data.
    static void AllocPiece(PPieceHeader& Piece, Integer Size) { TCRBlobData::AllocPiece(Piece, Size); }
    void ReallocPiece(PPieceHeader& Piece, Integer Size) { FData->ReallocPiece(Piece, Size); }
    void FreePiece(PPieceHeader Piece) { FData->FreePiece(Piece); }
    void AppendPiece(PPieceHeader Piece) { FData->AppendPiece(Piece); }
    void DeletePiece(PPieceHeader Piece) { FData->DeletePiece(Piece); }
    void CompressPiece(PPieceHeader& Piece) { FData->CompressPiece(Piece); }
    PPieceHeader FirstPiece() const { return FData->GetFirstPiece(); }

protected:
    // For descendants, whose data object is of their own kind from the start
    // (CreateBlobData cannot be reached virtually while constructing).
    TBlob(bool IsUnicode, TCRBlobData* Data);
    ~TBlob() override;
    // Saves the rollback copy before the first change when rollback is on.
    void PrepareChange();

    TCRBlobData* FData = nullptr;
    bool FIsUnicode = false;
    bool FNeedRollback = false;
    TCRBlobData* FRollback = nullptr;
    TCRBlobData* FStoredData = nullptr;

private:
    static constexpr Byte BlobValidMarker = 0xDD;
    Byte FTest = BlobValidMarker; // 0 once destroyed
};

// ---------------------------------------------------------------------------
// Compressed blobs

// When the server provider compresses blob values: after fetching (client),
// in the stored column (server), or both.
enum TCompressBlobMode { cbNone, cbClient, cbServer, cbClientServer };

// The stored image: marker, 32-bit uncompressed size, zlib stream.
constexpr Integer CompressedHeaderSize = 20;
extern const Byte CompressedBlobMarker[16];
// Values of this size or less are never compressed.
constexpr Integer MinCompressSize = 50;
// Deflate cannot expand by more than about 1032:1; a stored size beyond
// that for its stream is impossible and is refused before any allocation.
constexpr Int64 MaxInflateRatio = 1032;

class TCompressedBlobData : public TCRBlobData {
public:
    TCompressedBlobData() = default;
    String ClassName() const override { return u"TCompressedBlobData"; }

    Cardinal GetSize() override;
    void SetSize(Cardinal Value) override;
    void Truncate(Cardinal NewSize) override;
    Cardinal Read(Cardinal Position, Cardinal Count, void* Dest) override;
    void Write(Cardinal Position, Cardinal Count, const void* Source) override;

    // The first piece holds more than 20 bytes and starts with the marker.
    bool IsCompressed() const;
    // False when empty or already so; otherwise compresses (when it pays
    // off) or uncompresses in place and answers true.
    bool SetCompressed(bool Value);
    // The image's size field. ERangeError when negative; Exception "Invalid
    // compressed blob size" when the stream could never expand to it.
    Cardinal UnCompressedSize() const;
    // Bytes of the image, header included; "Blob is not compressed" for a
    // plain value.
    Cardinal GetCompressedSize() const;
    // Inflates the image into Dest; DestLen in: room, out: bytes produced.
    // "Invalid compressed blob size" for an image of 20 bytes or less,
    // "Invalid compressed blob header" without the marker, "Invalid
    // compressed blob data" when the stream cannot be inflated.
    void UncompressTo(void* Dest, Integer& DestLen);

protected:
    ~TCompressedBlobData() override = default;
    void PreparePlain() override;

private:
    bool CompressFrom(const void* Source, Integer Size);
    // Replaces the image by the plain value; "Invalid uncompressed blob
    // size" (image kept) when the stream yields another size than recorded.
    void Uncompress();
};

class TCompressedBlob : public TBlob {
public:
    explicit TCompressedBlob(bool IsUnicode = false);
    String ClassName() const override { return u"TCompressedBlob"; }

    TCRBlobData* CreateBlobData() override;

    bool GetCompressed();
    void SetCompressed(bool Value);
    Cardinal GetCompressedSize();

protected:
    ~TCompressedBlob() override = default;
};
