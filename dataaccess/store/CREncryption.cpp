// Encrypted field values: key derivation, the algorithm table, the stored
// format, and decryption of values held inline, as text or in blob pieces.
#include "store/CREncryption.h"

#include "classes/Filer.h"
#include "rtl/StrUtils.h"
#include "store/CRCipher.h"
#include "store/MemData.h"
#include "store/MemDataBlob.h"
#include "store/MemUtils.h"

#include <algorithm>
#include <cassert>
#include <cstring>

const Byte EncryptionTag[16] = {0xC5, 0x44, 0xE5, 0x29, 0x2C, 0x9C, 0x42, 0xA5,
                                0xB9, 0x4F, 0xE2, 0x79, 0x12, 0x70, 0x29, 0x01};

namespace {

constexpr LongWord Marker = 0xBAADF00D;
constexpr Integer PrefixSize = 24;  // tag and vector
constexpr Integer HeaderSize = 8;   // marker and length, encrypted
constexpr Integer VectorSize = 8;
// Values are single fields; anything near 2 GiB cannot be one.
constexpr Cardinal MaxValueSize = 0x7FFF0000;

struct TAlgorithmRow {
    TCREncryptionAlgorithm Algorithm;
    Integer KeyBytes; // taken from the password key
};
// Block sizes come from the ciphers themselves.
constexpr TAlgorithmRow AlgorithmTable[] = {{eaTripleDES, 24}, {eaBlowfish, 32}, {eaAES128, 16}, {eaAES192, 24},
                                            {eaAES256, 32},    {eaCast128, 16},  {eaRC4, 32}};

std::unique_ptr<TSymmetricAlgorithm> CreateCipher(TCREncryptionAlgorithm Algorithm)
{
    switch (Algorithm) {
    case eaTripleDES:
        return std::make_unique<TCipher_3DES>();
    case eaBlowfish:
        return std::make_unique<TCipher_Blowfish>();
    case eaAES128:
    case eaAES192:
    case eaAES256:
        return std::make_unique<TCipher_Rijndael>();
    case eaCast128:
        return std::make_unique<TCipher_Cast128>();
    case eaRC4:
        return std::make_unique<TCipher_RC4>();
    }
    throw Exception(u"Invalid encryption algorithm");
}

[[noreturn]] void InvalidDataType(Word DataType)
{
    throw Exception(u"Data type cannot be encrypted: %s", {IntToStr(DataType)});
}

[[noreturn]] void InvalidSize()
{
    throw Exception(u"Invalid encrypted data size");
}

[[noreturn]] void InvalidData()
{
    throw EInvalidEncData(u"Encrypted data is corrupt - Invalid encrypted data");
}

// The used bytes of a blob's pieces seen as one byte range.
class TPieceRange {
public:
    explicit TPieceRange(TBlob* Blob)
    {
        for (PPieceHeader P = Blob->GetData()->GetFirstPiece(); P != nullptr; P = P->Next) {
            if (P->Used > 0) {
                FPieces.push_back({P, FSize});
                FSize += static_cast<Cardinal>(P->Used);
            }
        }
    }
    Cardinal Size() const { return FSize; }

    // Piece holding Pos and the offset in it; Pos must be below Size().
    std::pair<PPieceHeader, Cardinal> Locate(Cardinal Pos) const
    {
        auto It = std::upper_bound(FPieces.begin(), FPieces.end(), Pos,
                                   [](Cardinal V, const TEntry& E) { return V < E.Start; });
        assert(It != FPieces.begin());
        --It;
        return {It->Piece, Pos - It->Start};
    }
    void Read(Cardinal Pos, Cardinal Count, Byte* Dest) const { Copy(Pos, Count, Dest, false); }
    void Write(Cardinal Pos, Cardinal Count, const Byte* Source) const
    {
        Copy(Pos, Count, const_cast<Byte*>(Source), true);
    }
    template <class F>
    void ForEachSpan(Cardinal Pos, Cardinal Count, F Fn) const
    {
        while (Count > 0) {
            auto [Piece, Off] = Locate(Pos);
            Cardinal N = std::min(Count, static_cast<Cardinal>(Piece->Used) - Off);
            Fn(static_cast<Byte*>(PieceData(Piece)) + Off, N);
            Pos += N;
            Count -= N;
        }
    }
    // Cuts every piece to the part of [Start, Start + Count) it holds,
    // moved to the piece's start, so the blob becomes exactly that range.
    void Keep(Cardinal Start, Cardinal Count) const
    {
        for (const TEntry& E : FPieces) {
            Cardinal From = std::max(Start, E.Start);
            Cardinal To = std::min(Start + Count, E.Start + static_cast<Cardinal>(E.Piece->Used));
            Byte* D = static_cast<Byte*>(PieceData(E.Piece));
            if (From < To) {
                std::memmove(D, D + (From - E.Start), To - From);
                E.Piece->Used = static_cast<Integer>(To - From);
            } else {
                E.Piece->Used = 0;
            }
        }
    }

private:
    struct TEntry {
        PPieceHeader Piece;
        Cardinal Start;
    };
    void Copy(Cardinal Pos, Cardinal Count, Byte* Buf, bool ToPieces) const
    {
        ForEachSpan(Pos, Count, [&](Byte* P, Cardinal N) {
            if (ToPieces)
                std::memcpy(P, Buf, N);
            else
                std::memcpy(Buf, P, N);
            Buf += N;
        });
    }

    std::vector<TEntry> FPieces;
    Cardinal FSize = 0;
};

// Decrypts [Pos, Pos + Count) of the pieces in one CBC run: whole blocks in
// place, a block straddling two pieces (and a straddling tail) gathered into
// Tmp. Only the last call on the cipher may be shorter than a block, so the
// tail rule applies exactly where it did when the value was encrypted.
void DecryptPieces(TSymmetricAlgorithm& Cipher, const TPieceRange& Range, Cardinal Pos, Cardinal Count, Byte* Tmp)
{
    const Cardinal B = static_cast<Cardinal>(Cipher.GetBlockSize());
    const Cardinal End = Pos + Count;
    while (Pos < End) {
        const Cardinal Rem = End - Pos;
        auto [Piece, Off] = Range.Locate(Pos);
        const Cardinal Avail = static_cast<Cardinal>(Piece->Used) - Off;
        Byte* P = static_cast<Byte*>(PieceData(Piece)) + Off;
        Cardinal N;
        if (Rem < B) {
            N = Rem;
            if (Avail >= N) {
                Cipher.DecodeBuffer(P, P, static_cast<Integer>(N));
            } else {
                Range.Read(Pos, N, Tmp);
                Cipher.DecodeBuffer(Tmp, Tmp, static_cast<Integer>(N));
                Range.Write(Pos, N, Tmp);
            }
        } else if (Avail >= B) {
            N = std::min(Avail, Rem) / B * B;
            Cipher.DecodeBuffer(P, P, static_cast<Integer>(N));
        } else {
            N = B;
            Range.Read(Pos, N, Tmp);
            Cipher.DecodeBuffer(Tmp, Tmp, static_cast<Integer>(N));
            Range.Write(Pos, N, Tmp);
        }
        Pos += N;
    }
}

} // namespace

TScRandom_LFSR& SharedRandom()
{
    // Created on first use rather than at load time, so that no other
    // module's initialization can reach it before it exists; never
    // destroyed, so that no other module's finalization can reach it after.
    static TScRandom_LFSR* Random = [] {
        auto* R = new TScRandom_LFSR();
        R->Randomize();
        return R;
    }();
    return *Random;
}

// ---------------------------------------------------------------------------

TCREncryptor::TCREncryptor(TComponent* AOwner) : TComponent(AOwner)
{
    FHashSHA1 = std::make_unique<TSHA1CryptoServiceProvider>();
    FHashMD5 = std::make_unique<TMD5CryptoServiceProvider>();
}

TCREncryptor::~TCREncryptor()
{
    std::fill(FKeyFromPassword.begin(), FKeyFromPassword.end(), Byte(0));
    std::fill(FKey.begin(), FKey.end(), Byte(0));
}

void TCREncryptor::SetEncryptionAlgorithm(TCREncryptionAlgorithm Value)
{
    if (Value != FEncryptionAlgorithm) {
        FEncryptionAlgorithm = Value;
        FreeEncryptor();
    }
}

void TCREncryptor::SetPassword(const String& Value)
{
    if (Value == FPassword)
        return;
    FPassword = Value;
    FKey.clear();
    DeriveKeyFromPassword();
    FreeEncryptor();
    InitEncryptor();
}

void TCREncryptor::SetKey(const void* Key, Integer Count)
{
    if (Count < 0)
        Count = 0;
    auto* P = static_cast<const Byte*>(Key);
    FKey.assign(P, P + Count);
    FPassword.clear();
    FKeyFromPassword.clear();
    FreeEncryptor();
    InitEncryptor();
}

void TCREncryptor::SetKey(const TBytes& Key, Integer Offset, Integer Count)
{
    if (Offset < 0 || Count < 0 || static_cast<std::size_t>(Offset) + Count > Key.size())
        throw ERangeError(u"Range check error");
    SetKey(Key.data() + Offset, Count);
}

void TCREncryptor::DeriveKeyFromPassword()
{
    FKeyFromPassword.clear();
    if (FPassword.empty())
        return;
    // The password's UTF-16 little-endian bytes.
    TBytes Bytes;
    Bytes.reserve(FPassword.size() * 2);
    for (Char C : FPassword) {
        Bytes.push_back(static_cast<Byte>(C));
        Bytes.push_back(static_cast<Byte>(C >> 8));
    }
    FHashSHA1->Initialize();
    FKeyFromPassword = FHashSHA1->ComputeHash(Bytes);
    FHashMD5->Initialize();
    TBytes MD5 = FHashMD5->ComputeHash(Bytes);
    FKeyFromPassword.insert(FKeyFromPassword.end(), MD5.begin(), MD5.end());
}

void TCREncryptor::InitEncryptor()
{
    FHash = FHashAlgorithm == haSHA1 ? FHashSHA1.get() : FHashMD5.get();
    if (!FEncryptor) {
        FEncryptor = CreateCipher(FEncryptionAlgorithm);
        FEncryptor->SetMode(cmCBC);
    }
    // RC4 restarts its keystream for every value, so that values decrypt in
    // any order.
    if (!FEncryptor->GetInitialized() || FEncryptionAlgorithm == eaRC4) {
        if (!FKey.empty()) {
            FEncryptor->SetKey(FKey);
        } else if (FPassword.empty()) {
            throw Exception(u"Key is invalid. Set Key or Password first");
        } else {
            Integer N = 0;
            for (const TAlgorithmRow& Row : AlgorithmTable) {
                if (Row.Algorithm == FEncryptionAlgorithm)
                    N = Row.KeyBytes;
            }
            assert(N > 0 && static_cast<std::size_t>(N) <= FKeyFromPassword.size());
            FEncryptor->SetKey(FKeyFromPassword.data(), N);
        }
    }
}

Integer TCREncryptor::DigestSize() const
{
    return FDataHeader == ehTagAndHash ? FHash->DigestKeySize() : 0;
}

Variant TCREncryptor::EncryptValue(const AnsiChar* Data, Word DataType, Cardinal& Length)
{
    InitEncryptor();
    const Integer H = DigestSize();
    const Integer B = FEncryptor->GetBlockSize();
    TBytes Out;
    if (FDataHeader != ehNone) {
        if (Length > MaxValueSize)
            throw Exception(u"Invalid encrypted data size");
        const Integer L = static_cast<Integer>(Length);
        const Integer P = B * ((L + H + HeaderSize) / B + 1);
        Out.assign(static_cast<std::size_t>(PrefixSize + P), 0);
        std::memcpy(Out.data(), EncryptionTag, sizeof EncryptionTag);
        SharedRandom().Random(Out, 16, VectorSize);
        // A cipher with a longer block gets the 8 stored bytes followed by
        // zeros as its vector.
        FEncryptor->ClearIV();
        FEncryptor->SetIVBytes(Out, 16, VectorSize);
        StoreLE32(Out.data() + 24, Marker);
        StoreLE32(Out.data() + 28, static_cast<LongWord>(L));
        if (Data != nullptr && L > 0)
            std::memcpy(Out.data() + 32, Data, static_cast<std::size_t>(L));
        SharedRandom().Random(Out, 32 + L, P - (L + H + HeaderSize));
        if (H > 0) {
            FHash->Initialize();
            FHash->FeedAddress(Out.data() + 32, L);
            TBytes Digest;
            FHash->FinishDigest(Digest);
            FHash->Initialize();
            std::memcpy(Out.data() + PrefixSize + P - H, Digest.data(), static_cast<std::size_t>(H));
        }
        FEncryptor->EncryptCBC(Out.data(), PrefixSize, P - H, Out.data(), PrefixSize);
        Length = static_cast<Cardinal>(PrefixSize + P);
    } else {
        if (Length == 0)
            return Null();
        if (Length > MaxValueSize)
            throw Exception(u"Invalid encrypted data size");
        if (Data != nullptr)
            Out.assign(reinterpret_cast<const Byte*>(Data), reinterpret_cast<const Byte*>(Data) + Length);
        else
            Out.assign(Length, 0);
        FEncryptor->ClearIV();
        FEncryptor->EncodeBuffer(Out.data(), Out.data(), static_cast<Integer>(Out.size()));
    }
    switch (DataType) {
    case dtAStr: {
        AnsiString Text(Out.size() * 2, '\0');
        BytesToHexAnsi(Out.data(), Text.data(), static_cast<Integer>(Out.size()));
        Length = static_cast<Cardinal>(Text.size());
        return Variant(Text);
    }
    case dtWStr: {
        String Text(Out.size() * 2, u'\0');
        BytesToHexChars(Out.data(), Text.data(), static_cast<Integer>(Out.size()));
        Length = static_cast<Cardinal>(Text.size());
        return Variant(Text);
    }
    case dtBytes:
        return Variant(Out);
    default:
        InvalidDataType(DataType);
    }
}

bool TCREncryptor::DecryptValue(void* Data, Word DataType, Cardinal& Length)
{
    InitEncryptor();
    const Integer H = DigestSize();
    const Cardinal B = static_cast<Cardinal>(FEncryptor->GetBlockSize());
    auto* Bytes = static_cast<Byte*>(Data);

    if (FDataHeader == ehNone) {
        FEncryptor->ClearIV();
        switch (DataType) {
        case dtAStr:
            Length = static_cast<Cardinal>(HexAnsiToBytes(static_cast<const AnsiChar*>(Data), Bytes,
                                                          static_cast<Integer>(std::strlen(static_cast<const char*>(Data)) / 2)));
            break;
        case dtWStr:
            Length = static_cast<Cardinal>(HexCharsToBytes(static_cast<const Char*>(Data), Bytes,
                                                           StrLenW(static_cast<const Char*>(Data)) / 2));
            break;
        case dtBlob: {
            TPieceRange Range(static_cast<TBlob*>(static_cast<TSharedObject*>(Data)));
            Length = Range.Size();
            DecryptPieces(*FEncryptor, Range, 0, Length, FTmpBuffer);
            return true;
        }
        default:
            break;
        }
        FEncryptor->DecodeBuffer(Bytes, Bytes, static_cast<Integer>(std::min(Length, MaxValueSize)));
        return true;
    }

    // Detection: anything without the tag is a plain value.
    switch (DataType) {
    case dtAStr: {
        auto* Text = static_cast<const AnsiChar*>(Data);
        const std::size_t Len = std::strlen(Text);
        Length = static_cast<Cardinal>(Len);
        if (Len <= 31 || HexAnsiToBytes(Text, FTmpBuffer, 16) != 16 ||
            std::memcmp(FTmpBuffer, EncryptionTag, 16) != 0)
            return false;
        Length = static_cast<Cardinal>(HexAnsiToBytes(Text, Bytes, static_cast<Integer>(Len / 2)));
        break;
    }
    case dtWStr: {
        auto* Text = static_cast<const Char*>(Data);
        const Integer Len = StrLenW(Text);
        Length = static_cast<Cardinal>(Len);
        if (Len <= 31 || HexCharsToBytes(Text, FTmpBuffer, 16) != 16 ||
            std::memcmp(FTmpBuffer, EncryptionTag, 16) != 0)
            return false;
        Length = static_cast<Cardinal>(HexCharsToBytes(Text, Bytes, Len / 2));
        break;
    }
    case dtBytes:
        if (Length <= 15 || std::memcmp(Bytes, EncryptionTag, 16) != 0)
            return false;
        break;
    case dtBlob:
        return DecryptBlob(Data, Length, H);
    default:
        InvalidDataType(DataType);
    }

    if (Length < static_cast<Cardinal>(H) + 32 || Length > MaxValueSize)
        InvalidSize();
    const Cardinal Stored = Length;
    Length -= PrefixSize;
    FEncryptor->ClearIV();
    FEncryptor->SetIVBuf(Bytes, 16, VectorSize);
    if (DataType == dtBytes) {
        // A fixed-length byte-string column pads the value with zeros.
        while (Length > B && Bytes[PrefixSize + Length - 1] == 0)
            --Length;
        Length = (Length + B - 1) / B * B;
        // Rounding must not reach past the bytes that were given.
        if (PrefixSize + Length > Stored)
            InvalidSize();
    }
    if (Length % B != 0 || Length < static_cast<Cardinal>(H) + HeaderSize)
        InvalidSize();
    if (H > 0)
        FHash->Initialize();
    const Cardinal Region = Length - static_cast<Cardinal>(H);
    FEncryptor->DecodeBuffer(Bytes + PrefixSize, Bytes + PrefixSize, static_cast<Integer>(Region));
    const Cardinal S = LoadLE32(Bytes + 28);
    // Without the marker the key or the data is wrong: what came out is not
    // a plaintext, whatever its length field says. The marker is checked on
    // purpose: every writer of this layout puts the same marker in, so a
    // value that decrypts without it was not encrypted with this key; without
    // the check a wrong key whose garbage length happens to fit would hand
    // that garbage back as the value under ehTag, which has no hash to catch
    // it (CRCryptoEncryption.WrongMarkerIsInvalidData).
    if (LoadLE32(Bytes + 24) != Marker || Region - HeaderSize < S)
        InvalidData();
    std::memmove(Bytes, Bytes + 32, S);
    if (H == 0) {
        Length = S;
        return true;
    }
    FHash->FeedAddress(Bytes, static_cast<Integer>(S));
    TBytes Digest;
    FHash->FinishDigest(Digest);
    FHash->Initialize();
    if (std::memcmp(Digest.data(), Bytes + PrefixSize + Region, static_cast<std::size_t>(H)) == 0) {
        Length = S;
        return true;
    }
    switch (FInvalidHashAction) {
    case ihFail:
        throw EInvalidHash(u"Encrypted data is corrupt - Invalid hash");
    case ihSkipData:
        Length = 0;
        return false;
    case ihIgnoreError:
        Length = S;
        return true;
    }
    return true;
}

bool TCREncryptor::DecryptBlob(void* Handle, Cardinal& Length, Integer H)
{
    auto* Blob = static_cast<TBlob*>(static_cast<TSharedObject*>(Handle));
    TPieceRange Range(Blob);
    const Cardinal B = static_cast<Cardinal>(FEncryptor->GetBlockSize());
    Length = Range.Size();
    if (Length <= 15)
        return false;
    Range.Read(0, 16, FTmpBuffer);
    if (std::memcmp(FTmpBuffer, EncryptionTag, 16) != 0)
        return false;
    if (Length < static_cast<Cardinal>(H) + 32 || Length > MaxValueSize)
        InvalidSize();
    Range.Read(16, VectorSize, FTmpBuffer);
    FEncryptor->ClearIV();
    FEncryptor->SetIVBuf(FTmpBuffer, 0, VectorSize);
    if ((Length - PrefixSize) % B != 0)
        InvalidSize();
    if (H > 0)
        FHash->Initialize();
    const Cardinal Region = Length - PrefixSize - static_cast<Cardinal>(H);
    DecryptPieces(*FEncryptor, Range, PrefixSize, Region, FTmpBuffer);
    Range.Read(24, HeaderSize, FTmpBuffer);
    const Cardinal S = LoadLE32(FTmpBuffer + 4);
    if (LoadLE32(FTmpBuffer) != Marker || Region - HeaderSize < S)
        InvalidData();
    bool Match = true;
    if (H > 0) {
        Range.ForEachSpan(32, S, [this](Byte* P, Cardinal N) { FHash->FeedAddress(P, static_cast<Integer>(N)); });
        TBytes Digest;
        FHash->FinishDigest(Digest);
        FHash->Initialize();
        Range.Read(PrefixSize + Region, static_cast<Cardinal>(H), FTmpBuffer);
        Match = std::memcmp(Digest.data(), FTmpBuffer, static_cast<std::size_t>(H)) == 0;
    }
    if (!Match && FInvalidHashAction == ihFail)
        throw EInvalidHash(u"Encrypted data is corrupt - Invalid hash");
    if (!Match && FInvalidHashAction == ihSkipData) {
        // A skipped value reads as empty, like the inline forms' Length 0.
        Range.Keep(0, 0);
        Length = 0;
        return false;
    }
    Range.Keep(32, S);
    Length = S;
    return true;
}

// ---------------------------------------------------------------------------
// Stored settings

namespace {

const Char* const AlgorithmIdents[] = {u"eaTripleDES", u"eaBlowfish", u"eaAES128", u"eaAES192",
                                       u"eaAES256",    u"eaCast128",  u"eaRC4"};
const Char* const HashIdents[] = {u"haSHA1", u"haMD5"};
const Char* const HeaderIdents[] = {u"ehTagAndHash", u"ehTag", u"ehNone"};
const Char* const HashActionIdents[] = {u"ihFail", u"ihSkipData", u"ihIgnoreError"};

template <class E, std::size_t N>
E IdentToEnum(const String& Ident, const Char* const (&Idents)[N])
{
    for (std::size_t I = 0; I < N; ++I) {
        if (Ident == Idents[I])
            return static_cast<E>(I);
    }
    throw EReadError(u"Invalid property value");
}

} // namespace

void TCREncryptor::DefineProperties(TFiler* Filer)
{
    TComponent::DefineProperties(Filer);
    Filer->DefineProperty(
        u"DataHeader", [this](TReader* R) { FDataHeader = IdentToEnum<TCREncDataHeader>(R->ReadIdent(), HeaderIdents); },
        [this](TWriter* W) { W->WriteIdent(HeaderIdents[FDataHeader]); }, FDataHeader != ehTagAndHash);
    Filer->DefineProperty(
        u"EncryptionAlgorithm",
        [this](TReader* R) {
            SetEncryptionAlgorithm(IdentToEnum<TCREncryptionAlgorithm>(R->ReadIdent(), AlgorithmIdents));
        },
        [this](TWriter* W) { W->WriteIdent(AlgorithmIdents[FEncryptionAlgorithm]); },
        FEncryptionAlgorithm != eaBlowfish);
    Filer->DefineProperty(
        u"HashAlgorithm", [this](TReader* R) { FHashAlgorithm = IdentToEnum<TCRHashAlgorithm>(R->ReadIdent(), HashIdents); },
        [this](TWriter* W) { W->WriteIdent(HashIdents[FHashAlgorithm]); }, FHashAlgorithm != haSHA1);
    Filer->DefineProperty(
        u"InvalidHashAction",
        [this](TReader* R) {
            FInvalidHashAction = IdentToEnum<TCRInvalidHashAction>(R->ReadIdent(), HashActionIdents);
        },
        [this](TWriter* W) { W->WriteIdent(HashActionIdents[FInvalidHashAction]); }, FInvalidHashAction != ihFail);
    Filer->DefineProperty(
        u"Password", [this](TReader* R) { SetPassword(R->ReadString()); },
        [this](TWriter* W) { W->WriteString(FPassword); }, !FPassword.empty());
}

// ---------------------------------------------------------------------------

TEncryptionMethod TCREncryptorUtils::Encryptor(TCREncryptor* Obj)
{
    return [Obj](const AnsiChar* Data, Word DataType, Cardinal& Length) {
        return Obj->EncryptValue(Data, DataType, Length);
    };
}

TDecryptionMethod TCREncryptorUtils::Decryptor(TCREncryptor* Obj)
{
    return [Obj](void* Data, Word DataType, Cardinal& Length) { return Obj->DecryptValue(Data, DataType, Length); };
}
