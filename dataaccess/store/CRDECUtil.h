// Common ground of the library's cryptography: the protection chain that
// every cipher, hash and random generator hangs on, and the byte helpers
// their transforms share.
//
// A protection may be chained to another; CodeBuffer runs one action over a
// buffer through the whole chain, the outer protection deciding where in its
// own work the inner one runs (see the ProcessCode overrides).
#pragma once

#include "rtl/Exceptions.h"
#include "rtl/Object.h"
#include "rtl/RtlTypes.h"
#include "rtl/SetOf.h"

#include <cstring>

enum TPAction { paEncode, paDecode, paScramble, paCalc, paWipe };
using TPActions = SetOf<TPAction>;

inline constexpr TPActions AllPActions{paEncode, paDecode, paScramble, paCalc, paWipe};

class TProtection : public TObject {
public:
    explicit TProtection(TProtection* AProtection = nullptr);
    ~TProtection() override;
    String ClassName() const override { return u"TProtection"; }

    // The chained protection; a plain reference that this object neither
    // owns nor counts.
    TProtection* GetProtection();
    // Exception "Circular Protection detected, Protection Object is invalid"
    // when Value's chain already leads back to this object.
    void SetProtection(TProtection* Value);

    TPActions GetActions() const { return FActions; }
    void SetActions(TPActions Value) { FActions = Value; }

    // BeforeCode, ProcessCode, then AfterCode even when ProcessCode raises.
    virtual Integer CodeBuffer(void* Buffer, Integer BufferSize, TPAction Action);

protected:
    // The base forwards each step to the chained protection.
    virtual void BeforeCode(TPAction Action);
    virtual void AfterCode(TPAction Action);
    virtual void ProcessCode(void* Buffer, Integer Size, TPAction Action);

    TProtection* FProtection = nullptr;
    TPActions FActions = AllPActions;
};

// ---------------------------------------------------------------------------
// Byte helpers

inline LongWord RotateLeft32(LongWord Value, Integer Shift)
{
    Shift &= 31;
    return Shift == 0 ? Value : (Value << Shift) | (Value >> (32 - Shift));
}

inline LongWord ByteSwap32(LongWord Value)
{
    return __builtin_bswap32(Value);
}

// Big-endian word access for the 64-bit-block ciphers and the SHA family,
// whose standards state blocks as big-endian words.
inline LongWord LoadBE32(const Byte* P)
{
    LongWord V;
    std::memcpy(&V, P, 4);
    return ByteSwap32(V);
}
inline void StoreBE32(Byte* P, LongWord V)
{
    V = ByteSwap32(V);
    std::memcpy(P, &V, 4);
}
inline LongWord LoadLE32(const Byte* P)
{
    LongWord V;
    std::memcpy(&V, P, 4);
    return V;
}
inline void StoreLE32(Byte* P, LongWord V)
{
    std::memcpy(P, &V, 4);
}

void ByteSwap32Buffer(const void* Source, void* Dest, Integer Count);
// Dest + 4 * WordIndex, byte i, ^= Source byte i, for Count bytes.
void XorBuffers(void* Dest, Integer WordIndex, const void* Source, Integer Count);
// Mixes the buffer's bytes into a linear congruential state and replaces
// each byte by the state's top byte; returns the final state. Over a zeroed
// buffer this is the generator itself. A nil Buffer leaves State unchanged.
LongWord ScrambleBuffer(LongWord State, void* Buffer, Integer Len);
// 0 when equal, else the difference of the first differing bytes.
Integer CompareBytes(const void* A, const void* B, Integer Len);
void ZeroBytes(TBytes& Bytes, Integer Offset, Integer Len);
void MoveBytes(const void* Source, void* Dest, Integer Count);

// Count bytes from the operating system's random source (getrandom);
// EOSError when it cannot deliver.
void SystemRandomBytes(void* Buffer, Integer Count);
