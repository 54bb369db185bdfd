// Hash functions of the library's cryptography: MD4, MD5, RIPEMD-160,
// SHA-0 and SHA-1 on one frame (THashAlgorithm), and the two stream classes
// that the field-value encryptor uses (TSHA1CryptoServiceProvider,
// TMD5CryptoServiceProvider).
//
// The MD4 family shares one 64-byte block buffer, a 32-bit byte count (so a
// message stays below 4 GiB) and ten digest words; each algorithm supplies
// its compression function. The SHA classes store their length and digest
// big-endian, the others little-endian.
#pragma once

#include "store/CRDECUtil.h"

// SHA-1 uses the processor's SHA instructions where it has them; false
// forces the portable transform everywhere (so that it can be checked on
// such a processor too).
void AllowShaExtensions(bool Allow);

class THashAlgorithm : public TProtection {
public:
    explicit THashAlgorithm(TProtection* AProtection = nullptr) : TProtection(AProtection) {}
    String ClassName() const override { return u"THashAlgorithm"; }

    // The last finished digest.
    const TBytes& GetHash() const { return HashBlock; }
    Integer GetHashSize() const { return DigestKeySize() * 8; }

    virtual void Init() {}
    virtual void Calc(const void* Data, Integer DataSize) { (void)Data, (void)DataSize; }
    void Calc(const TBytes& Data, Integer Offset, Integer DataSize);
    // Finishes the digest; the base runs the chained protection over it.
    virtual void Done();
    // The digest words; the digest is their first DigestKeySize bytes.
    virtual const void* DigestKey() const { return nullptr; }
    virtual Integer DigestKeySize() const { return 0; }

    // Stream operations, served by the stream classes; the base has none
    // (ENotImplemented).
    virtual void Initialize();
    virtual void FeedAddress(const void* Address, Integer Count) { (void)Address, (void)Count; }
    virtual void FeedBytes(const TBytes& Bytes, Integer Offset, Integer Count);
    virtual void FinishDigest(TBytes& Digest);

    void TransformBlock(const void* InputBuffer, Integer InputCount);
    void TransformBlock(const TBytes& InputBuffer, Integer InputOffset, Integer InputCount);
    Integer TransformBlock(const TBytes& InputBuffer, Integer InputOffset, Integer InputCount, TBytes& OutputBuffer,
                           Integer OutputOffset);
    void TransformFinalBlock(const TBytes& InputBuffer, Integer InputOffset, Integer InputCount);
    // Hashes the range and is ready for the next message.
    TBytes ComputeHash(const TBytes& Buffer);
    TBytes ComputeHash(const TBytes& Buffer, Integer Offset, Integer Count);

    Integer GetState() const { return State; }

protected:
    void BeforeCode(TPAction Action) override;
    void AfterCode(TPAction Action) override;

    TBytes HashBlock;
    Integer State = 0;
};

class THash_MD4 : public THashAlgorithm {
public:
    explicit THash_MD4(TProtection* AProtection = nullptr);
    String ClassName() const override { return u"THash_MD4"; }

    void Init() override;
    void Calc(const void* Data, Integer DataSize) override;
    using THashAlgorithm::Calc;
    void Done() override;
    const void* DigestKey() const override { return FDigest; }
    Integer DigestKeySize() const override { return 16; }

protected:
    // One 64-byte block into the digest.
    virtual void HashBlockTransform(const Byte* Block);
    // Byte order of the length field and of the digest words.
    virtual bool BigEndian() const { return false; }

    LongWord FCount = 0;
    Byte FBuffer[64] = {};
    LongWord FDigest[10] = {};
};

class THash_MD5 : public THash_MD4 {
public:
    using THash_MD4::THash_MD4;
    String ClassName() const override { return u"THash_MD5"; }

protected:
    void HashBlockTransform(const Byte* Block) override;
};

class THash_RipeMD160 : public THash_MD4 {
public:
    using THash_MD4::THash_MD4;
    String ClassName() const override { return u"THash_RipeMD160"; }
    Integer DigestKeySize() const override { return 20; }

protected:
    void HashBlockTransform(const Byte* Block) override;
};

// SHA-0 (no rotation in the message schedule) unless FRotate is set.
class THash_SHA : public THash_RipeMD160 {
public:
    using THash_RipeMD160::THash_RipeMD160;
    String ClassName() const override { return u"THash_SHA"; }
    void Done() override;

protected:
    void HashBlockTransform(const Byte* Block) override;
    bool BigEndian() const override { return true; }

    bool FRotate = false;
};

class THash_SHA1 : public THash_SHA {
public:
    explicit THash_SHA1(TProtection* AProtection = nullptr);
    String ClassName() const override { return u"THash_SHA1"; }
    void Init() override;
};

class TSHA1CryptoServiceProvider : public THash_SHA1 {
public:
    explicit TSHA1CryptoServiceProvider(TProtection* AProtection = nullptr);
    String ClassName() const override { return u"TSHA1CryptoServiceProvider"; }
    void Initialize() override { Init(); }
    void FeedAddress(const void* Address, Integer Count) override;
    void FeedBytes(const TBytes& Bytes, Integer Offset, Integer Count) override;
    void FinishDigest(TBytes& Digest) override;
};

class TMD5CryptoServiceProvider : public THash_MD5 {
public:
    explicit TMD5CryptoServiceProvider(TProtection* AProtection = nullptr);
    String ClassName() const override { return u"TMD5CryptoServiceProvider"; }
    void Initialize() override { Init(); }
    void FeedAddress(const void* Address, Integer Count) override;
    void FeedBytes(const TBytes& Bytes, Integer Offset, Integer Count) override;
    void FinishDigest(TBytes& Digest) override;
};
