// The random source: generator frame and the LFSR generator.
#include "store/CRRNG.h"

#include "rtl/SysServices.h"

#include <cassert>
#include <cstring>

namespace {

// Any fixed constant serves; it only makes the zero seed non-zero.
constexpr Integer BasicSeed = 0x2C9A6E53;

// Register sizes in bits with their feedback bytes, ascending. Only the
// 128-bit row is ever selected; the rest stay as the register's choices.
struct TPolyRow {
    Word Size;
    Byte Feedback;
};
constexpr TPolyRow PolyTable[] = {
    {32, 0xF5},  {40, 0x9C},  {48, 0xED},  {56, 0xA9},  {64, 0xD8},   {72, 0xFA},   {80, 0xF5},
    {96, 0xBB},  {120, 0xE7}, {128, 0xE1}, {144, 0xA9}, {152, 0xB2},  {160, 0xB4},  {176, 0xBD},
    {200, 0xB4}, {216, 0xD1}, {304, 0xFC}, {320, 0xD8}, {336, 0xC9},  {352, 0xBD},  {400, 0xB4},
    {408, 0xFA}, {440, 0xD8}, {480, 0xBB}, {488, 0xD8}, {504, 0xFA},  {536, 0x95},  {672, 0xF6},
    {712, 0x9C}, {728, 0xB8}, {824, 0xFC}, {1128, 0xD1}, {1232, 0xF3}, {2032, 0xA3}};
constexpr Integer PolyCount = sizeof(PolyTable) / sizeof(PolyTable[0]);
constexpr Integer Poly128 = 9;
static_assert(PolyTable[Poly128].Size == 128);

Byte ReverseBits(Byte B)
{
    Byte R = 0;
    for (Integer I = 0; I < 8; ++I)
        R = static_cast<Byte>((R << 1) | ((B >> I) & 1));
    return R;
}

} // namespace

// ---------------------------------------------------------------------------
// TScRandom

TScRandom::TScRandom() : TProtection(nullptr)
{
    FCipher = std::make_unique<TCipher_Blowfish>();
    FCipher->GenerateKey();
    FCipher->GenerateIV();
    SetProtection(FCipher.get());
    FBasicSeed = BasicSeed;
    TScRandom::InitRegister();
    TScRandom::Randomize(nullptr, 0, -1);
}

TScRandom::~TScRandom()
{
    TScRandom::Randomize(nullptr, 0, 0);
    FProtection = nullptr;
}

Integer TScRandom::GetCount() const
{
    std::lock_guard<std::mutex> Guard(FLock);
    return FCount;
}

void TScRandom::Whiten(void* Buffer, Integer Size)
{
    if (TProtection* P = GetProtection())
        P->CodeBuffer(Buffer, Size, paScramble);
}

void TScRandom::Randomize(const Byte* Seed, Integer Offset, Integer Count)
{
    std::lock_guard<std::mutex> Guard(FLock);
    if (Count > 0 && Seed != nullptr) {
        LongWord R = 0;
        for (Integer I = 0; I < Count; ++I)
            R += LongWord(Seed[Offset + I]) << (8 * (I % 4));
        FRegister = static_cast<Integer>(R);
    } else if (Count < 0) {
        FRegister = static_cast<Integer>(GetTickCount() + static_cast<LongWord>(FCount) + 1);
    } else {
        FRegister = FBasicSeed;
    }
    Whiten(&FRegister, 4);
}

void TScRandom::Randomize(const TBytes& Seed)
{
    Randomize(Seed.data(), 0, static_cast<Integer>(Seed.size()));
}

void TScRandom::Randomize(TStream* Seed)
{
    TBytes Bytes(static_cast<std::size_t>(Seed->GetSize()));
    Seed->SetPosition(0);
    if (!Bytes.empty())
        Seed->ReadBuffer(Bytes.data(), static_cast<Integer>(Bytes.size()));
    Randomize(Bytes);
}

void TScRandom::Randomize()
{
    Int64 Counter = 0;
    if (!QueryPerformanceCounter(Counter))
        Counter = static_cast<Int64>(GetTickCount());
    Byte Seed[8];
    for (Integer I = 0; I < 8; ++I)
        Seed[I] = static_cast<Byte>(static_cast<UInt64>(Counter) >> (8 * I));
    Randomize(Seed, 0, 8);
}

void TScRandom::Random(TBytes& Buf, Integer Offset, Integer Count)
{
    if (Count <= 0)
        return;
    assert(Offset >= 0 && static_cast<std::size_t>(Offset) + Count <= Buf.size());
    Byte* P = Buf.data() + Offset;
    std::memset(P, 0, static_cast<std::size_t>(Count));
    std::lock_guard<std::mutex> Guard(FLock);
    FRegister = static_cast<Integer>(ScrambleBuffer(static_cast<LongWord>(FRegister), P, Count));
    FCount = static_cast<Integer>(static_cast<LongWord>(FCount) + static_cast<LongWord>(Count));
    Whiten(P, Count);
}

void TScRandom::Random(void* Buf, Integer Count)
{
    if (Count <= 0)
        return;
    TBytes Tmp(static_cast<std::size_t>(Count));
    Random(Tmp, 0, Count);
    std::memcpy(Buf, Tmp.data(), Tmp.size());
}

void TScRandom::BeforeCode(TPAction Action)
{
    Randomize(nullptr, 0, -1);
    TProtection::BeforeCode(Action);
}

void TScRandom::AfterCode(TPAction Action)
{
    TProtection::AfterCode(Action);
    Randomize(nullptr, 0, 0);
}

void TScRandom::ProcessCode(void*, Integer, TPAction)
{
}

// ---------------------------------------------------------------------------
// TScRandom_LFSR

TScRandom_LFSR::TScRandom_LFSR()
{
    TScRandom_LFSR::InitRegister();
    TScRandom_LFSR::Randomize(nullptr, 0, -1);
}

TScRandom_LFSR::~TScRandom_LFSR()
{
    TScRandom_LFSR::Randomize(nullptr, 0, 0);
}

void TScRandom_LFSR::InitRegister()
{
    if (FSize == 128)
        return;
    Integer Row = Poly128;
    for (Integer I = PolyCount - 1; I >= 0; --I) {
        if (PolyTable[I].Size <= 128) {
            Row = I;
            break;
        }
    }
    FSize = PolyTable[Row].Size;
    FLast = FSize / 8 - 1;
    FFunc = FSize == 128 ? &TScRandom_LFSR::Step128 : &TScRandom_LFSR::StepGeneral;
    // Each entry is the carry-less product of the byte with the
    // bit-reversed feedback byte: what shifting that byte out feeds back.
    const Byte R = ReverseBits(PolyTable[Row].Feedback);
    for (Integer I = 0; I < 256; ++I) {
        Word T = 0;
        for (Integer Bit = 7; Bit >= 0; --Bit) {
            T = static_cast<Word>(T << 1);
            if ((I >> Bit) & 1)
                T ^= R;
        }
        FTable[I] = T;
    }
    TScRandom_LFSR::Randomize(nullptr, 0, 0);
}

void TScRandom_LFSR::StepGeneral(Byte* Output, Integer Count)
{
    const Integer N = FLast + 1;
    for (Integer K = Count - 1; K >= 0; --K) {
        Byte V = FRegisterBytes[FPtr];
        Output[K] = V;
        Word W = FTable[V];
        FRegisterBytes[FPtr] = static_cast<Byte>(W);
        FRegisterBytes[(FPtr + N - 1) % N] ^= static_cast<Byte>(W >> 8);
        FPtr = (FPtr + 1) % N;
    }
}

void TScRandom_LFSR::Step128(Byte* Output, Integer Count)
{
    for (Integer K = Count - 1; K >= 0; --K) {
        Byte V = FRegisterBytes[FPtr];
        Output[K] = V;
        Word W = FTable[V];
        FRegisterBytes[FPtr] = static_cast<Byte>(W);
        FRegisterBytes[(FPtr - 1) & 15] ^= static_cast<Byte>(W >> 8);
        FPtr = (FPtr + 1) & 15;
    }
}

void TScRandom_LFSR::Randomize(const Byte* Seed, Integer Offset, Integer Count)
{
    std::lock_guard<std::mutex> Guard(FLock);
    FPtr = 0;
    if (Count > 0 && Seed != nullptr) {
        std::memset(FRegisterBytes, 0, sizeof FRegisterBytes);
        const Integer Bytes = FSize / 8;
        for (Integer I = 0; I < Count; ++I)
            FRegisterBytes[I % Bytes] = static_cast<Byte>(FRegisterBytes[I % Bytes] + Seed[Offset + I]);
    } else if (Count < 0) {
        ScrambleBuffer(GetTickCount() + static_cast<LongWord>(FCount) + 1, FRegisterBytes, sizeof FRegisterBytes);
    } else {
        std::memset(FRegisterBytes, 0, sizeof FRegisterBytes);
    }
    ScrambleBuffer(static_cast<LongWord>(FBasicSeed), FRegisterBytes, sizeof FRegisterBytes);
    Whiten(FRegisterBytes, sizeof FRegisterBytes);
}

void TScRandom_LFSR::Random(TBytes& Buf, Integer Offset, Integer Count)
{
    if (Count <= 0)
        return;
    assert(Offset >= 0 && static_cast<std::size_t>(Offset) + Count <= Buf.size());
    TBytes Tmp(static_cast<std::size_t>(Count));
    {
        std::lock_guard<std::mutex> Guard(FLock);
        (this->*FFunc)(Tmp.data(), Count);
        Whiten(Tmp.data(), Count);
        FCount = static_cast<Integer>(static_cast<LongWord>(FCount) + static_cast<LongWord>(Count));
    }
    std::memcpy(Buf.data() + Offset, Tmp.data(), Tmp.size());
}

TBytes TScRandom_LFSR::GetRegisterBytes() const
{
    std::lock_guard<std::mutex> Guard(FLock);
    return TBytes(FRegisterBytes, FRegisterBytes + sizeof FRegisterBytes);
}
