// The byte generator behind the random parts of encrypted field values
// (vectors and fill bytes). TScRandom is the frame: a lock, a seed register
// and a whitening cipher; TScRandom_LFSR replaces the core with a byte-wide
// linear feedback shift register over 128 bits.
//
// Every byte that leaves a generator has been encrypted by its own Blowfish
// cipher, keyed from the operating system's random source when the
// generator is created; the register only has to be unpredictable enough
// that the cipher never sees the same input twice.
#pragma once

#include "store/CRCipher.h"
#include "rtl/Streams.h"

#include <memory>
#include <mutex>

class TScRandom : public TProtection {
public:
    TScRandom();
    ~TScRandom() override;
    String ClassName() const override { return u"TScRandom"; }

    // Count > 0: seed from Seed[Offset .. Offset + Count - 1]; Count < 0:
    // from the tick count and the bytes produced so far; 0: the fixed basic
    // seed.
    virtual void Randomize(const Byte* Seed, Integer Offset, Integer Count);
    void Randomize(const TBytes& Seed);
    // The whole stream from position 0.
    void Randomize(TStream* Seed);
    // The 64-bit performance counter (the tick count when it fails).
    void Randomize();
    // Fills Buf[Offset .. Offset + Count - 1]; Count <= 0 does nothing.
    virtual void Random(TBytes& Buf, Integer Offset, Integer Count);
    void Random(void* Buf, Integer Count);

    Integer GetSize() const { return FSize; }
    Integer GetCount() const;

protected:
    void BeforeCode(TPAction Action) override;
    void AfterCode(TPAction Action) override;
    void ProcessCode(void* Buffer, Integer Size, TPAction Action) override;
    virtual void InitRegister() { FSize = 32; }
    // Runs Size bytes through the whitening cipher; the caller holds FLock.
    void Whiten(void* Buffer, Integer Size);

    Integer FRegister = 0;
    Integer FCount = 0;
    Integer FSize = 0;
    Integer FBasicSeed = 0;
    mutable std::mutex FLock;
    std::unique_ptr<TCipher_Blowfish> FCipher;
};

class TScRandom_LFSR : public TScRandom {
public:
    TScRandom_LFSR();
    ~TScRandom_LFSR() override;
    String ClassName() const override { return u"TScRandom_LFSR"; }

    void Randomize(const Byte* Seed, Integer Offset, Integer Count) override;
    using TScRandom::Randomize;
    void Random(TBytes& Buf, Integer Offset, Integer Count) override;
    using TScRandom::Random;

    Integer GetLast() const { return FLast; }
    Word GetTable(Integer Index) const { return FTable[Index]; }
    // A copy of the shift register area (for inspection).
    TBytes GetRegisterBytes() const;

protected:
    void InitRegister() override;

private:
    using TStepFunc = void (TScRandom_LFSR::*)(Byte* Output, Integer Count);
    void StepGeneral(Byte* Output, Integer Count);
    void Step128(Byte* Output, Integer Count);

    Integer FPtr = 0;
    Integer FLast = 0;
    Word FTable[256] = {};
    // The shift register; only its first FSize / 8 bytes take part in the
    // shift, but seeding and whitening work on the whole area.
    Byte FRegisterBytes[256] = {};
    TStepFunc FFunc = nullptr;
};
