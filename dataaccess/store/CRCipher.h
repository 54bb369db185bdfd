// The concrete symmetric ciphers on the frame of CRSymmetricAlgorithm.h:
// Blowfish, AES, DES, triple DES, CAST-128 and RC4. Each reports its block
// size, key-schedule size and legal key lengths, keeps its key schedule in
// the frame's FUser area and transforms one block in place.
//
// The 8-byte-block ciphers read and write a block as two big-endian 32-bit
// words, as their standards state them, so the standards' test vectors hold
// byte for byte. RC4 is a stream cipher run inside the frame with 32-byte
// blocks; every chain action restarts its keystream.
#pragma once

#include "store/CRSymmetricAlgorithm.h"

class TCipher_Blowfish : public TSymmetricAlgorithm {
public:
    explicit TCipher_Blowfish(TProtection* AProtection = nullptr);
    String ClassName() const override { return u"TCipher_Blowfish"; }
    void EncryptBlock(void* Data, Integer WordIndex, Integer Count) override;
    void DecryptBlock(void* Data, Integer WordIndex, Integer Count) override;

protected:
    void InitKey(const Byte* Key, Integer KeyLen, const Byte* IV) override;
};

// AES: Rijndael with a 128-bit block and 128, 192 or 256-bit keys.
class TCipher_Rijndael : public TSymmetricAlgorithm {
public:
    explicit TCipher_Rijndael(TProtection* AProtection = nullptr);
    String ClassName() const override { return u"TCipher_Rijndael"; }
    void EncryptBlock(void* Data, Integer WordIndex, Integer Count) override;
    void DecryptBlock(void* Data, Integer WordIndex, Integer Count) override;
    Integer GetRounds() const { return FRounds; }

protected:
    void InitKey(const Byte* Key, Integer KeyLen, const Byte* IV) override;

    Integer FRounds = 0;
};

class TCipher_1DES : public TSymmetricAlgorithm {
public:
    explicit TCipher_1DES(TProtection* AProtection = nullptr);
    String ClassName() const override { return u"TCipher_1DES"; }
    void EncryptBlock(void* Data, Integer WordIndex, Integer Count) override;
    void DecryptBlock(void* Data, Integer WordIndex, Integer Count) override;

protected:
    TCipher_1DES(const TCipherParams& Params, TProtection* AProtection);
    void InitKey(const Byte* Key, Integer KeyLen, const Byte* IV) override;
};

// Triple DES, encrypt-decrypt-encrypt; a 16-byte key uses K3 = K1.
class TCipher_3DES : public TCipher_1DES {
public:
    explicit TCipher_3DES(TProtection* AProtection = nullptr);
    String ClassName() const override { return u"TCipher_3DES"; }
    void EncryptBlock(void* Data, Integer WordIndex, Integer Count) override;
    void DecryptBlock(void* Data, Integer WordIndex, Integer Count) override;

protected:
    void InitKey(const Byte* Key, Integer KeyLen, const Byte* IV) override;
};

// CAST-128; keys of 10 bytes or less run 12 rounds, longer keys 16.
class TCipher_Cast128 : public TSymmetricAlgorithm {
public:
    explicit TCipher_Cast128(TProtection* AProtection = nullptr);
    String ClassName() const override { return u"TCipher_Cast128"; }
    void EncryptBlock(void* Data, Integer WordIndex, Integer Count) override;
    void DecryptBlock(void* Data, Integer WordIndex, Integer Count) override;
    Integer GetRounds() const { return FRounds; }

protected:
    void InitKey(const Byte* Key, Integer KeyLen, const Byte* IV) override;

    Byte FRounds = 0;
};

class TCipher_RC4 : public TSymmetricAlgorithm {
public:
    explicit TCipher_RC4(TProtection* AProtection = nullptr);
    String ClassName() const override { return u"TCipher_RC4"; }
    // XORs Count keystream bytes (a whole block when Count is 0) into the
    // data; decryption is the same operation.
    void EncryptBlock(void* Data, Integer WordIndex, Integer Count) override;
    void DecryptBlock(void* Data, Integer WordIndex, Integer Count) override;

protected:
    void InitKey(const Byte* Key, Integer KeyLen, const Byte* IV) override;
    // Also restarts the keystream from the keyed state.
    void ResetFeedback() override;
    void WipeState() override;

    Byte FI = 0, FJ = 0;
    Byte FSI = 0, FSJ = 0;
};
