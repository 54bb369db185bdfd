// The frame of every symmetric cipher: key-size rules, the initialization
// vector, the chaining state and the two modes (cipher-block chaining and
// electronic code book). A cipher supplies only its block transform and key
// schedule (CRCipher.h).
//
// The frame never pads: a final partial block in CBC mode is encrypted by
// XORing it with the encryption of the chaining value, so the output has
// exactly the input's length, and the same step inverts it. The stored
// format of encrypted field values (CREncryption.h) depends on that rule.
#pragma once

#include "store/CRDECUtil.h"

#include <vector>

// Legal key lengths in bits: MinSize + k * SkipSize up to MaxSize (only
// MinSize when SkipSize is 0).
class TKeySizes : public TObject {
public:
    String ClassName() const override { return u"TKeySizes"; }
    Integer MaxSize = 0;
    Integer MinSize = 0;
    Integer SkipSize = 0;
};

enum TCipherMode { cmCBC, cmECB };
// Stored and reported only: the frame never pads.
enum TPaddingMode { pmNone, pmPKCS7, pmZeros };

// What a cipher reports about itself to the frame.
struct TCipherParams {
    Integer BufSize = 0;  // block size in bytes, a multiple of 4
    Integer UserSize = 0; // size of the key schedule in bytes
    Integer MinSize = 0;  // key sizes in bits, see TKeySizes
    Integer MaxSize = 0;
    Integer SkipSize = 0;
};

class TSymmetricAlgorithm : public TProtection {
public:
    ~TSymmetricAlgorithm() override;
    String ClassName() const override { return u"TSymmetricAlgorithm"; }

    bool GetInitialized() const { return FInitialized; }
    TCipherMode GetMode() const { return FMode; }
    void SetMode(TCipherMode Value) { FMode = Value; }
    TPaddingMode GetPadding() const { return FPadding; }
    void SetPadding(TPaddingMode Value) { FPadding = Value; }
    Integer GetKeySize() const { return FKeySize; }
    const TKeySizes& GetLegalKeySizes() const { return FLegalKeySizes; }
    Integer GetBlockSize() const { return FBufSize; }

    // Wipes the state.
    void Clear() { WipeState(); }
    bool ValidKeySize(Integer BitLength) const;

    // Keys the cipher. The key-length error ("Length from Encryption key is
    // invalid...") leaves it wiped and uninitialized. The vector is all zero
    // afterwards.
    void SetKey(const TBytes& Key);
    void SetKey(const void* Key, Integer Count);
    // The vector's first bytes; "Invalid Initialization Vector" for an empty
    // one or one longer than the block. Resets the chaining value.
    void SetIV(const TBytes& Value);
    void SetIVBuf(const void* Value, Integer Offset, Integer Count);
    void SetIVBytes(const TBytes& Value, Integer Offset, Integer Count);
    void ClearIV();

    // Copy when source and destination differ, then work in place. Offsets
    // are byte offsets into the buffers.
    void EncodeBuffer(const void* Source, void* Dest, Integer DataSize);
    void EncodeBuffer(const void* Source, Integer SrcOffset, void* Dest, Integer DstOffset, Integer DataSize);
    void DecodeBuffer(const void* Source, void* Dest, Integer DataSize);
    void DecodeBuffer(const void* Source, Integer SrcOffset, void* Dest, Integer DstOffset, Integer DataSize);

    // CBC from the current chaining value, or from IVValue's first block
    // (the stored vector is left alone).
    void EncryptCBC(const void* Input, Integer InputOffset, Integer InputLen, void* Output, Integer OutputOffset,
                    const void* IVValue = nullptr);
    void DecryptCBC(const void* Input, Integer InputOffset, Integer InputLen, void* Output, Integer OutputOffset,
                    const void* IVValue = nullptr);
    void EncryptECB(const void* Input, Integer InputOffset, Integer InputLen, void* Output, Integer OutputOffset);
    void DecryptECB(const void* Input, Integer InputOffset, Integer InputLen, void* Output, Integer OutputOffset);

    // No separate transform objects exist: both answer nil.
    virtual TObject* CreateEncryptor() { return nullptr; }
    virtual TObject* CreateDecryptor() { return nullptr; }
    TObject* CreateEncryptor(const TBytes& rgbKey, const TBytes& rgbIV);
    TObject* CreateDecryptor(const TBytes& rgbKey, const TBytes& rgbIV);

    // A fresh key or vector from the operating system's random source.
    virtual void GenerateKey();
    virtual void GenerateIV();

    // One block in place at Data + 4 * WordIndex. Count matters only to a
    // stream cipher (how many bytes to process; 0 means a whole block).
    virtual void EncryptBlock(void* Data, Integer WordIndex, Integer Count) = 0;
    virtual void DecryptBlock(void* Data, Integer WordIndex, Integer Count) = 0;

protected:
    TSymmetricAlgorithm(const TCipherParams& Params, TProtection* AProtection);

    void BeforeCode(TPAction Action) override;
    void AfterCode(TPAction Action) override;
    void ProcessCode(void* Buffer, Integer Size, TPAction Action) override;

    // Back to the stored vector after a run.
    virtual void ResetFeedback();
    // The cipher's key schedule; must start with CheckKeyLength and end with
    // InitVector.
    virtual void InitKey(const Byte* Key, Integer KeyLen, const Byte* IV) = 0;
    virtual void WipeState();

    void CheckKeyLength(Integer ByteCount);
    void InitVector(const Byte* IV);
    void CheckInitialized() const;
    void EncryptInPlace(Byte* Data, Integer Size);
    void DecryptInPlace(Byte* Data, Integer Size);
    void ScrambleFeedback();

    TCipherMode FMode = cmCBC;
    TPaddingMode FPadding = pmNone;
    TKeySizes FLegalKeySizes;
    Integer FIntSize = 0;
    std::vector<Byte> FBuffer;
    std::vector<Byte> FFeedback;
    std::vector<Byte> FVector;
    bool FInitialized = false;
    std::vector<Byte> FUser;
    Integer FUserSize = 0;
    Integer FKeySize = 0;
    Integer FBufSize = 0;
};
