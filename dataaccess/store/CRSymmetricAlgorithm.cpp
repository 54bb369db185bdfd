// The symmetric-cipher frame: key sizes, vector, chaining and modes.
#include "store/CRSymmetricAlgorithm.h"

#include "rtl/SysServices.h"

#include <cassert>
#include <cstring>

namespace {

// Dest ^= Source over Count bytes; whole 8-byte words first, since every
// block size here is a multiple of 8.
inline void XorInto(Byte* Dest, const Byte* Source, Integer Count)
{
    Integer I = 0;
    for (; I + 8 <= Count; I += 8) {
        UInt64 A, B;
        std::memcpy(&A, Dest + I, 8);
        std::memcpy(&B, Source + I, 8);
        A ^= B;
        std::memcpy(Dest + I, &A, 8);
    }
    for (; I < Count; ++I)
        Dest[I] ^= Source[I];
}

// Overwrites with 0xAA, 0x55, then 0; volatile so the passes are not
// dropped as dead stores.
void WipeBytes(std::vector<Byte>& Bytes)
{
    volatile Byte* P = Bytes.data();
    for (Byte Pattern : {Byte(0xAA), Byte(0x55), Byte(0x00)}) {
        for (std::size_t I = 0; I < Bytes.size(); ++I)
            P[I] = Pattern;
    }
}

} // namespace

TSymmetricAlgorithm::TSymmetricAlgorithm(const TCipherParams& Params, TProtection* AProtection)
    : TProtection(AProtection)
{
    assert(Params.BufSize > 0 && Params.BufSize % 4 == 0 && Params.BufSize <= 32);
    FBufSize = Params.BufSize;
    FUserSize = Params.UserSize;
    FLegalKeySizes.MinSize = Params.MinSize;
    FLegalKeySizes.MaxSize = Params.MaxSize;
    FLegalKeySizes.SkipSize = Params.SkipSize;
    FKeySize = FLegalKeySizes.MaxSize / 8;
    FIntSize = FBufSize / 4;
    FVector.assign(FBufSize, 0);
    FFeedback.assign(FBufSize, 0);
    FBuffer.assign(FBufSize, 0);
    FUser.assign(FUserSize, 0);
    TSymmetricAlgorithm::WipeState();
    FMode = cmCBC;
    FPadding = pmNone;
}

TSymmetricAlgorithm::~TSymmetricAlgorithm()
{
    TSymmetricAlgorithm::WipeState();
}

void TSymmetricAlgorithm::WipeState()
{
    FInitialized = false;
    WipeBytes(FVector);
    WipeBytes(FFeedback);
    WipeBytes(FBuffer);
    WipeBytes(FUser);
}

bool TSymmetricAlgorithm::ValidKeySize(Integer BitLength) const
{
    const TKeySizes& K = FLegalKeySizes;
    if (BitLength < K.MinSize || BitLength > K.MaxSize)
        return false;
    if (K.SkipSize == 0)
        return BitLength == K.MinSize;
    return (BitLength - K.MinSize) % K.SkipSize == 0;
}

void TSymmetricAlgorithm::CheckKeyLength(Integer ByteCount)
{
    FInitialized = false;
    WipeState();
    if (ByteCount < 0 || ByteCount > 0x0FFFFFFF || !ValidKeySize(ByteCount * 8))
        throw Exception(u"Length from Encryption key is invalid.\r\nKeysize for %s must be %d-%d bytes",
                        {ClassName(), FLegalKeySizes.MinSize / 8, FLegalKeySizes.MaxSize / 8});
}

void TSymmetricAlgorithm::InitVector(const Byte* IV)
{
    if (IV == nullptr)
        EncryptBlock(FVector.data(), 0, 0);
    else if (IV != FVector.data())
        std::memcpy(FVector.data(), IV, FBufSize);
    FFeedback = FVector;
    FInitialized = true;
}

void TSymmetricAlgorithm::SetKey(const TBytes& Key)
{
    SetKey(Key.data(), static_cast<Integer>(Key.size()));
}

void TSymmetricAlgorithm::SetKey(const void* Key, Integer Count)
{
    static const Byte Empty = 0;
    InitKey(Count > 0 ? static_cast<const Byte*>(Key) : &Empty, Count, FVector.data());
    FKeySize = Count;
}

void TSymmetricAlgorithm::SetIV(const TBytes& Value)
{
    if (Value.empty() || Value.size() > static_cast<std::size_t>(FBufSize))
        throw Exception(u"Invalid Initialization Vector");
    std::memcpy(FVector.data(), Value.data(), Value.size());
    FFeedback = FVector;
}

void TSymmetricAlgorithm::SetIVBuf(const void* Value, Integer Offset, Integer Count)
{
    if (Count <= 0 || Count > FBufSize || Value == nullptr)
        throw Exception(u"Invalid Initialization Vector");
    std::memcpy(FVector.data(), static_cast<const Byte*>(Value) + Offset, static_cast<std::size_t>(Count));
    FFeedback = FVector;
}

void TSymmetricAlgorithm::SetIVBytes(const TBytes& Value, Integer Offset, Integer Count)
{
    if (Count <= 0 || Count > FBufSize || Offset < 0 || static_cast<std::size_t>(Offset) + Count > Value.size())
        throw Exception(u"Invalid Initialization Vector");
    SetIVBuf(Value.data(), Offset, Count);
}

void TSymmetricAlgorithm::ClearIV()
{
    std::fill(FVector.begin(), FVector.end(), Byte(0));
    std::fill(FFeedback.begin(), FFeedback.end(), Byte(0));
}

void TSymmetricAlgorithm::CheckInitialized() const
{
    if (!FInitialized)
        throw Exception(u"%s is not initialized. Set Key first", {ClassName()});
}

void TSymmetricAlgorithm::EncryptInPlace(Byte* Data, Integer Size)
{
    CheckInitialized();
    const Integer B = FBufSize;
    const Integer Whole = Size - Size % B;
    if (FMode == cmCBC) {
        const Byte* Chain = FFeedback.data();
        Integer I = 0;
        for (; I < Whole; I += B) {
            XorInto(Data + I, Chain, B);
            EncryptBlock(Data + I, 0, 0);
            Chain = Data + I;
        }
        if (Chain != FFeedback.data())
            std::memcpy(FFeedback.data(), Chain, B);
        if (I < Size) {
            // A final partial block is XORed with the encryption of the
            // chaining value: the output keeps the input's length and the
            // same step undoes it.
            FBuffer = FFeedback;
            EncryptBlock(FBuffer.data(), 0, Size - I);
            XorInto(Data + I, FBuffer.data(), Size - I);
            XorInto(FFeedback.data(), FBuffer.data(), B);
        }
    } else {
        Integer I = 0;
        for (; I < Whole; I += B)
            EncryptBlock(Data + I, 0, 0);
        if (I < Size) {
            // Partial ECB tail: handled like the CBC tail so that decryption
            // inverts it (a block-encrypted tail could not be decrypted).
            FBuffer = FFeedback;
            EncryptBlock(FBuffer.data(), 0, Size - I);
            XorInto(Data + I, FBuffer.data(), Size - I);
        }
    }
}

void TSymmetricAlgorithm::DecryptInPlace(Byte* Data, Integer Size)
{
    CheckInitialized();
    const Integer B = FBufSize;
    const Integer Whole = Size - Size % B;
    if (FMode == cmCBC) {
        Byte Kept[32];
        Integer I = 0;
        for (; I < Whole; I += B) {
            std::memcpy(Kept, Data + I, B);
            DecryptBlock(Data + I, 0, 0);
            XorInto(Data + I, FFeedback.data(), B);
            std::memcpy(FFeedback.data(), Kept, B);
        }
        if (I < Size) {
            FBuffer = FFeedback;
            EncryptBlock(FBuffer.data(), 0, Size - I);
            XorInto(Data + I, FBuffer.data(), Size - I);
            XorInto(FFeedback.data(), FBuffer.data(), B);
        }
    } else {
        Integer I = 0;
        for (; I < Whole; I += B)
            DecryptBlock(Data + I, 0, 0);
        if (I < Size) {
            FBuffer = FFeedback;
            EncryptBlock(FBuffer.data(), 0, Size - I);
            XorInto(Data + I, FBuffer.data(), Size - I);
        }
    }
}

void TSymmetricAlgorithm::EncodeBuffer(const void* Source, void* Dest, Integer DataSize)
{
    if (DataSize <= 0)
        return CheckInitialized();
    if (Source != Dest)
        std::memmove(Dest, Source, static_cast<std::size_t>(DataSize));
    EncryptInPlace(static_cast<Byte*>(Dest), DataSize);
}

void TSymmetricAlgorithm::EncodeBuffer(const void* Source, Integer SrcOffset, void* Dest, Integer DstOffset,
                                       Integer DataSize)
{
    EncodeBuffer(static_cast<const Byte*>(Source) + SrcOffset, static_cast<Byte*>(Dest) + DstOffset, DataSize);
}

void TSymmetricAlgorithm::DecodeBuffer(const void* Source, void* Dest, Integer DataSize)
{
    if (DataSize <= 0)
        return CheckInitialized();
    if (Source != Dest)
        std::memmove(Dest, Source, static_cast<std::size_t>(DataSize));
    DecryptInPlace(static_cast<Byte*>(Dest), DataSize);
}

void TSymmetricAlgorithm::DecodeBuffer(const void* Source, Integer SrcOffset, void* Dest, Integer DstOffset,
                                       Integer DataSize)
{
    DecodeBuffer(static_cast<const Byte*>(Source) + SrcOffset, static_cast<Byte*>(Dest) + DstOffset, DataSize);
}

void TSymmetricAlgorithm::EncryptCBC(const void* Input, Integer InputOffset, Integer InputLen, void* Output,
                                     Integer OutputOffset, const void* IVValue)
{
    FMode = cmCBC;
    if (IVValue != nullptr)
        std::memcpy(FFeedback.data(), IVValue, FBufSize);
    EncodeBuffer(Input, InputOffset, Output, OutputOffset, InputLen);
}

void TSymmetricAlgorithm::DecryptCBC(const void* Input, Integer InputOffset, Integer InputLen, void* Output,
                                     Integer OutputOffset, const void* IVValue)
{
    FMode = cmCBC;
    if (IVValue != nullptr)
        std::memcpy(FFeedback.data(), IVValue, FBufSize);
    DecodeBuffer(Input, InputOffset, Output, OutputOffset, InputLen);
}

void TSymmetricAlgorithm::EncryptECB(const void* Input, Integer InputOffset, Integer InputLen, void* Output,
                                     Integer OutputOffset)
{
    FMode = cmECB;
    EncodeBuffer(Input, InputOffset, Output, OutputOffset, InputLen);
}

void TSymmetricAlgorithm::DecryptECB(const void* Input, Integer InputOffset, Integer InputLen, void* Output,
                                     Integer OutputOffset)
{
    FMode = cmECB;
    DecodeBuffer(Input, InputOffset, Output, OutputOffset, InputLen);
}

TObject* TSymmetricAlgorithm::CreateEncryptor(const TBytes& rgbKey, const TBytes& rgbIV)
{
    SetKey(rgbKey);
    SetIV(rgbIV);
    return CreateEncryptor();
}

TObject* TSymmetricAlgorithm::CreateDecryptor(const TBytes& rgbKey, const TBytes& rgbIV)
{
    SetKey(rgbKey);
    SetIV(rgbIV);
    return CreateDecryptor();
}

void TSymmetricAlgorithm::GenerateKey()
{
    // Whitening keys and vectors must not be guessable from the time the
    // process started, so they come from the operating system.
    TBytes Key(static_cast<std::size_t>(FKeySize));
    SystemRandomBytes(Key.data(), FKeySize);
    SetKey(Key);
}

void TSymmetricAlgorithm::GenerateIV()
{
    TBytes IV(static_cast<std::size_t>(FBufSize));
    SystemRandomBytes(IV.data(), FBufSize);
    SetIV(IV);
}

void TSymmetricAlgorithm::ResetFeedback()
{
    if (std::memcmp(FFeedback.data(), FVector.data(), FBufSize) != 0) {
        FBuffer = FFeedback;
        FFeedback = FVector;
    }
}

void TSymmetricAlgorithm::ScrambleFeedback()
{
    ScrambleBuffer(GetTickCount(), FFeedback.data(), FBufSize);
}

void TSymmetricAlgorithm::BeforeCode(TPAction Action)
{
    CheckInitialized();
    if (Action == paWipe)
        ScrambleFeedback();
    else if (Action != paCalc)
        ResetFeedback();
    TProtection::BeforeCode(Action);
}

void TSymmetricAlgorithm::AfterCode(TPAction Action)
{
    TProtection::AfterCode(Action);
    if (Action == paWipe)
        ScrambleFeedback();
    else if (Action != paCalc)
        ResetFeedback();
}

void TSymmetricAlgorithm::ProcessCode(void* Buffer, Integer Size, TPAction Action)
{
    // Encoding through a chain applies the innermost protection first and
    // decoding the outermost first, so the two directions mirror each other.
    if (Action == paDecode) {
        if (FActions.Contains(Action))
            DecodeBuffer(Buffer, Buffer, Size);
        TProtection::ProcessCode(Buffer, Size, Action);
    } else {
        TProtection::ProcessCode(Buffer, Size, Action);
        if (FActions.Contains(Action))
            EncodeBuffer(Buffer, Buffer, Size);
    }
}
