// The hash frame and the MD4-family compression functions.
#include "store/CRHash.h"

#include "rtl/SysServices.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KVX_SHA_EXTENSIONS 1
#endif

// ---------------------------------------------------------------------------
// THashAlgorithm

void THashAlgorithm::Calc(const TBytes& Data, Integer Offset, Integer DataSize)
{
    if (DataSize <= 0)
        return;
    assert(Offset >= 0 && static_cast<std::size_t>(Offset) + DataSize <= Data.size());
    Calc(Data.data() + Offset, DataSize);
}

void THashAlgorithm::Done()
{
    if (TProtection* P = GetProtection()) {
        TBytes Digest(static_cast<const Byte*>(DigestKey()), static_cast<const Byte*>(DigestKey()) + DigestKeySize());
        P->CodeBuffer(Digest.data(), DigestKeySize(), paScramble);
        std::memcpy(const_cast<void*>(DigestKey()), Digest.data(), Digest.size());
    }
}

void THashAlgorithm::Initialize()
{
    throw ENotImplemented(u"Abstract Error");
}

void THashAlgorithm::FeedBytes(const TBytes&, Integer, Integer)
{
    throw ENotImplemented(u"Abstract Error");
}

void THashAlgorithm::FinishDigest(TBytes&)
{
    throw ENotImplemented(u"Abstract Error");
}

void THashAlgorithm::TransformBlock(const void* InputBuffer, Integer InputCount)
{
    State = 1;
    FeedAddress(InputBuffer, InputCount);
}

void THashAlgorithm::TransformBlock(const TBytes& InputBuffer, Integer InputOffset, Integer InputCount)
{
    State = 1;
    FeedBytes(InputBuffer, InputOffset, InputCount);
}

Integer THashAlgorithm::TransformBlock(const TBytes& InputBuffer, Integer InputOffset, Integer InputCount,
                                       TBytes& OutputBuffer, Integer OutputOffset)
{
    TransformBlock(InputBuffer, InputOffset, InputCount);
    if (&InputBuffer != &OutputBuffer || InputOffset != OutputOffset) {
        if (OutputBuffer.size() < static_cast<std::size_t>(OutputOffset) + InputCount)
            OutputBuffer.resize(static_cast<std::size_t>(OutputOffset) + InputCount);
        std::memmove(OutputBuffer.data() + OutputOffset, InputBuffer.data() + InputOffset,
                     static_cast<std::size_t>(InputCount));
    }
    return InputCount;
}

void THashAlgorithm::TransformFinalBlock(const TBytes& InputBuffer, Integer InputOffset, Integer InputCount)
{
    FeedBytes(InputBuffer, InputOffset, InputCount);
    FinishDigest(HashBlock);
    State = 0;
}

TBytes THashAlgorithm::ComputeHash(const TBytes& Buffer)
{
    return ComputeHash(Buffer, 0, static_cast<Integer>(Buffer.size()));
}

TBytes THashAlgorithm::ComputeHash(const TBytes& Buffer, Integer Offset, Integer Count)
{
    FeedBytes(Buffer, Offset, Count);
    FinishDigest(HashBlock);
    Initialize();
    return HashBlock;
}

void THashAlgorithm::BeforeCode(TPAction Action)
{
    Init();
    if (Action == paWipe && DigestKey() != nullptr)
        ScrambleBuffer(GetTickCount(), const_cast<void*>(DigestKey()), DigestKeySize());
    TProtection::BeforeCode(Action);
}

void THashAlgorithm::AfterCode(TPAction Action)
{
    TProtection::AfterCode(Action);
    if (Action == paCalc)
        Done();
    else
        Init();
}

// ---------------------------------------------------------------------------
// THash_MD4

namespace {

// The ten initial words of RIPEMD-320: the first four are those of MD4 and
// MD5, the first five those of SHA-1 and RIPEMD-160.
constexpr LongWord InitialDigest[10] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0,
                                        0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567, 0x3C2D1E0F};

inline LongWord Rol(LongWord X, Integer N)
{
    return (X << N) | (X >> (32 - N));
}

void LoadWordsLE(const Byte* Block, LongWord* X)
{
    for (Integer I = 0; I < 16; ++I)
        X[I] = LoadLE32(Block + 4 * I);
}

} // namespace

THash_MD4::THash_MD4(TProtection* AProtection) : THashAlgorithm(AProtection)
{
    THash_MD4::Init();
}

void THash_MD4::Init()
{
    std::memset(FBuffer, 0, sizeof FBuffer);
    std::memcpy(FDigest, InitialDigest, sizeof FDigest);
    FCount = 0;
}

void THash_MD4::Calc(const void* Data, Integer DataSize)
{
    if (DataSize <= 0)
        return;
    auto* P = static_cast<const Byte*>(Data);
    Integer Used = static_cast<Integer>(FCount & 63);
    FCount += static_cast<LongWord>(DataSize);
    if (Used > 0) {
        Integer Take = std::min(64 - Used, DataSize);
        std::memcpy(FBuffer + Used, P, static_cast<std::size_t>(Take));
        P += Take;
        DataSize -= Take;
        if (Used + Take < 64)
            return;
        HashBlockTransform(FBuffer);
    }
    for (; DataSize >= 64; DataSize -= 64, P += 64)
        HashBlockTransform(P);
    if (DataSize > 0)
        std::memcpy(FBuffer, P, static_cast<std::size_t>(DataSize));
}

void THash_MD4::Done()
{
    Integer Pos = static_cast<Integer>(FCount & 63);
    FBuffer[Pos] = 0x80;
    std::memset(FBuffer + Pos + 1, 0, static_cast<std::size_t>(63 - Pos));
    if (Pos > 55) {
        HashBlockTransform(FBuffer);
        std::memset(FBuffer, 0, sizeof FBuffer);
    }
    LongWord Low = FCount << 3, High = FCount >> 29;
    if (BigEndian()) {
        StoreBE32(FBuffer + 56, High);
        StoreBE32(FBuffer + 60, Low);
    } else {
        StoreLE32(FBuffer + 56, Low);
        StoreLE32(FBuffer + 60, High);
    }
    HashBlockTransform(FBuffer);
    std::memset(FBuffer, 0, sizeof FBuffer);
    THashAlgorithm::Done();
}

void THash_MD4::HashBlockTransform(const Byte* Block)
{
    LongWord X[16];
    LoadWordsLE(Block, X);
    LongWord A = FDigest[0], B = FDigest[1], C = FDigest[2], D = FDigest[3];
    auto F = [](LongWord x, LongWord y, LongWord z) { return (x & y) | (~x & z); };
    auto G = [](LongWord x, LongWord y, LongWord z) { return (x & y) | (x & z) | (y & z); };
    auto H = [](LongWord x, LongWord y, LongWord z) { return x ^ y ^ z; };
    static constexpr Integer S1[4] = {3, 7, 11, 19}, S2[4] = {3, 5, 9, 13}, S3[4] = {3, 9, 11, 15};
    static constexpr Integer K2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr Integer K3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    // Each step updates the word that the rotation of (A, B, C, D) puts
    // first: A, D, C, B in turn.
    for (Integer I = 0; I < 16; ++I) {
        LongWord T = Rol(A + F(B, C, D) + X[I], S1[I & 3]);
        A = D, D = C, C = B, B = T;
    }
    for (Integer I = 0; I < 16; ++I) {
        LongWord T = Rol(A + G(B, C, D) + X[K2[I]] + 0x5A827999, S2[I & 3]);
        A = D, D = C, C = B, B = T;
    }
    for (Integer I = 0; I < 16; ++I) {
        LongWord T = Rol(A + H(B, C, D) + X[K3[I]] + 0x6ED9EBA1, S3[I & 3]);
        A = D, D = C, C = B, B = T;
    }
    FDigest[0] += A;
    FDigest[1] += B;
    FDigest[2] += C;
    FDigest[3] += D;
}

// ---------------------------------------------------------------------------
// MD5

namespace {

// The sine table: the integer part of 2^32 * |sin(i + 1)|.
struct TMD5Table {
    LongWord T[64];
    TMD5Table()
    {
        for (Integer I = 0; I < 64; ++I)
            T[I] = static_cast<LongWord>(std::floor(std::fabs(std::sin(static_cast<double>(I + 1))) * 4294967296.0));
    }
};
const TMD5Table MD5Table;

} // namespace

void THash_MD5::HashBlockTransform(const Byte* Block)
{
    static constexpr Integer S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    LongWord X[16];
    LoadWordsLE(Block, X);
    LongWord A = FDigest[0], B = FDigest[1], C = FDigest[2], D = FDigest[3];
    for (Integer I = 0; I < 64; ++I) {
        LongWord F;
        Integer G;
        switch (I >> 4) {
        case 0:
            F = (B & C) | (~B & D);
            G = I;
            break;
        case 1:
            F = (B & D) | (C & ~D);
            G = (5 * I + 1) & 15;
            break;
        case 2:
            F = B ^ C ^ D;
            G = (3 * I + 5) & 15;
            break;
        default:
            F = C ^ (B | ~D);
            G = (7 * I) & 15;
            break;
        }
        LongWord T = D;
        D = C;
        C = B;
        B = B + Rol(A + F + MD5Table.T[I] + X[G], S[I >> 4][I & 3]);
        A = T;
    }
    FDigest[0] += A;
    FDigest[1] += B;
    FDigest[2] += C;
    FDigest[3] += D;
}

// ---------------------------------------------------------------------------
// RIPEMD-160

void THash_RipeMD160::HashBlockTransform(const Byte* Block)
{
    static constexpr Byte RL[80] = {0, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                                    10, 6,  15, 3,  12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                                    2,  7,  0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                                    14, 5,  6,  2,  4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
    static constexpr Byte RR[80] = {5,  14, 7,  0,  9,  2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3,  7,
                                    0,  13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6,  9,
                                    11, 8,  12, 2,  10, 0,  4,  13, 8,  6,  4,  1,  3,  11, 15, 0,  5,  12, 2,  13,
                                    9,  7,  10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
    static constexpr Byte SL[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                                    11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                                    14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                                    8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
    static constexpr Byte SR[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                                    12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                                    12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                                    12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
    static constexpr LongWord KL[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
    static constexpr LongWord KR[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};
    auto F = [](Integer J, LongWord x, LongWord y, LongWord z) -> LongWord {
        switch (J >> 4) {
        case 0:
            return x ^ y ^ z;
        case 1:
            return (x & y) | (~x & z);
        case 2:
            return (x | ~y) ^ z;
        case 3:
            return (x & z) | (y & ~z);
        default:
            return x ^ (y | ~z);
        }
    };
    LongWord X[16];
    LoadWordsLE(Block, X);
    LongWord AL = FDigest[0], BL = FDigest[1], CL = FDigest[2], DL = FDigest[3], EL = FDigest[4];
    LongWord AR = AL, BR = BL, CR = CL, DR = DL, ER = EL;
    for (Integer J = 0; J < 80; ++J) {
        LongWord T = Rol(AL + F(J, BL, CL, DL) + X[RL[J]] + KL[J >> 4], SL[J]) + EL;
        AL = EL, EL = DL, DL = Rol(CL, 10), CL = BL, BL = T;
        T = Rol(AR + F(79 - J, BR, CR, DR) + X[RR[J]] + KR[J >> 4], SR[J]) + ER;
        AR = ER, ER = DR, DR = Rol(CR, 10), CR = BR, BR = T;
    }
    LongWord T = FDigest[1] + CL + DR;
    FDigest[1] = FDigest[2] + DL + ER;
    FDigest[2] = FDigest[3] + EL + AR;
    FDigest[3] = FDigest[4] + AL + BR;
    FDigest[4] = FDigest[0] + BL + CR;
    FDigest[0] = T;
}

// ---------------------------------------------------------------------------
// SHA-0 and SHA-1

namespace {
std::atomic<bool> ShaExtensionsAllowed{true};
} // namespace

void AllowShaExtensions(bool Allow)
{
    ShaExtensionsAllowed.store(Allow, std::memory_order_relaxed);
}

#ifdef KVX_SHA_EXTENSIONS
namespace {

// The processor's SHA extensions (with SSSE3 and SSE4.1 for the shuffles
// around them), tested once.
bool HasShaExtensions()
{
    static const bool Has = [] {
        unsigned A, B, C, D;
        if (!__get_cpuid(1, &A, &B, &C, &D) || !(C & bit_SSSE3) || !(C & bit_SSE4_1))
            return false;
        if (!__get_cpuid_count(7, 0, &A, &B, &C, &D))
            return false;
        return (B & (1u << 29)) != 0;
    }();
    return Has;
}

// One SHA-1 block with the SHA instructions. Each sha1rnds4 runs four
// rounds; the message schedule is carried in four registers, MSG[g % 4]
// holding words 4g .. 4g+3 when group g runs, and is extended a few groups
// ahead (msg1 three groups before use, the XOR two, msg2 one).
__attribute__((target("sha,sse4.1,ssse3"))) void Sha1BlockNI(LongWord* Digest, const Byte* Block)
{
    const __m128i Mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i ABCD = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Digest)), 0x1B);
    __m128i E[2] = {_mm_set_epi32(static_cast<int>(Digest[4]), 0, 0, 0), _mm_setzero_si128()};
    const __m128i SavedABCD = ABCD, SavedE = E[0];
    __m128i Msg[4];
    for (int I = 0; I < 4; ++I)
        Msg[I] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Block + 16 * I)), Mask);

#define KVX_SHA1_GROUP(g, f)                                                                                       \
    do {                                                                                                           \
        E[(g) % 2] = (g) == 0 ? _mm_add_epi32(E[0], Msg[0]) : _mm_sha1nexte_epu32(E[(g) % 2], Msg[(g) % 4]);     \
        E[((g) + 1) % 2] = ABCD;                                                                                   \
        if ((g) >= 3 && (g) <= 18)                                                                                 \
            Msg[((g) + 1) % 4] = _mm_sha1msg2_epu32(Msg[((g) + 1) % 4], Msg[(g) % 4]);                             \
        ABCD = _mm_sha1rnds4_epu32(ABCD, E[(g) % 2], f);                                                           \
        if ((g) >= 1 && (g) <= 16)                                                                                 \
            Msg[((g) + 3) % 4] = _mm_sha1msg1_epu32(Msg[((g) + 3) % 4], Msg[(g) % 4]);                             \
        if ((g) >= 2 && (g) <= 17)                                                                                 \
            Msg[((g) + 2) % 4] = _mm_xor_si128(Msg[((g) + 2) % 4], Msg[(g) % 4]);                                  \
    } while (0)
    KVX_SHA1_GROUP(0, 0);
    KVX_SHA1_GROUP(1, 0);
    KVX_SHA1_GROUP(2, 0);
    KVX_SHA1_GROUP(3, 0);
    KVX_SHA1_GROUP(4, 0);
    KVX_SHA1_GROUP(5, 1);
    KVX_SHA1_GROUP(6, 1);
    KVX_SHA1_GROUP(7, 1);
    KVX_SHA1_GROUP(8, 1);
    KVX_SHA1_GROUP(9, 1);
    KVX_SHA1_GROUP(10, 2);
    KVX_SHA1_GROUP(11, 2);
    KVX_SHA1_GROUP(12, 2);
    KVX_SHA1_GROUP(13, 2);
    KVX_SHA1_GROUP(14, 2);
    KVX_SHA1_GROUP(15, 3);
    KVX_SHA1_GROUP(16, 3);
    KVX_SHA1_GROUP(17, 3);
    KVX_SHA1_GROUP(18, 3);
    KVX_SHA1_GROUP(19, 3);
#undef KVX_SHA1_GROUP

    // After the last group E[0] holds the state before it: its A rotated
    // is the final E.
    E[0] = _mm_sha1nexte_epu32(E[0], SavedE);
    ABCD = _mm_add_epi32(ABCD, SavedABCD);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Digest), _mm_shuffle_epi32(ABCD, 0x1B));
    Digest[4] = static_cast<LongWord>(_mm_extract_epi32(E[0], 3));
}

} // namespace
#endif

void THash_SHA::HashBlockTransform(const Byte* Block)
{
#ifdef KVX_SHA_EXTENSIONS
    // SHA-0 has no rotation in its schedule, which the instructions build in.
    if (FRotate && HasShaExtensions() && ShaExtensionsAllowed.load(std::memory_order_relaxed))
        return Sha1BlockNI(FDigest, Block);
#endif
    LongWord W[80];
    for (Integer I = 0; I < 16; ++I)
        W[I] = LoadBE32(Block + 4 * I);
    if (FRotate) {
        for (Integer I = 16; I < 80; ++I)
            W[I] = Rol(W[I - 3] ^ W[I - 8] ^ W[I - 14] ^ W[I - 16], 1);
    } else {
        for (Integer I = 16; I < 80; ++I)
            W[I] = W[I - 3] ^ W[I - 8] ^ W[I - 14] ^ W[I - 16];
    }
    LongWord A = FDigest[0], B = FDigest[1], C = FDigest[2], D = FDigest[3], E = FDigest[4];
    auto Step = [&](LongWord F, LongWord K, LongWord Wt) {
        LongWord T = Rol(A, 5) + F + E + K + Wt;
        E = D, D = C, C = Rol(B, 30), B = A, A = T;
    };
    for (Integer I = 0; I < 20; ++I)
        Step((B & C) | (~B & D), 0x5A827999, W[I]);
    for (Integer I = 20; I < 40; ++I)
        Step(B ^ C ^ D, 0x6ED9EBA1, W[I]);
    for (Integer I = 40; I < 60; ++I)
        Step((B & C) | (B & D) | (C & D), 0x8F1BBCDC, W[I]);
    for (Integer I = 60; I < 80; ++I)
        Step(B ^ C ^ D, 0xCA62C1D6, W[I]);
    FDigest[0] += A;
    FDigest[1] += B;
    FDigest[2] += C;
    FDigest[3] += D;
    FDigest[4] += E;
}

void THash_SHA::Done()
{
    // Finish with the chain step postponed: the digest bytes must be in
    // their big-endian order before anything sees them.
    TProtection* Chain = FProtection;
    FProtection = nullptr;
    try {
        THash_MD4::Done();
    } catch (...) {
        FProtection = Chain;
        throw;
    }
    FProtection = Chain;
    ByteSwap32Buffer(FDigest, FDigest, 5);
    THashAlgorithm::Done();
}

THash_SHA1::THash_SHA1(TProtection* AProtection) : THash_SHA(AProtection)
{
    THash_SHA1::Init();
}

void THash_SHA1::Init()
{
    FRotate = true;
    THash_SHA::Init();
}

// ---------------------------------------------------------------------------
// Stream classes

TSHA1CryptoServiceProvider::TSHA1CryptoServiceProvider(TProtection* AProtection) : THash_SHA1(AProtection)
{
    Init();
}

void TSHA1CryptoServiceProvider::FeedAddress(const void* Address, Integer Count)
{
    if (Address != nullptr && Count > 0)
        Calc(Address, Count);
}

void TSHA1CryptoServiceProvider::FeedBytes(const TBytes& Bytes, Integer Offset, Integer Count)
{
    if (!Bytes.empty() && Count > 0)
        Calc(Bytes, Offset, Count);
}

void TSHA1CryptoServiceProvider::FinishDigest(TBytes& Digest)
{
    Done();
    auto* P = static_cast<const Byte*>(DigestKey());
    Digest.assign(P, P + DigestKeySize());
}

TMD5CryptoServiceProvider::TMD5CryptoServiceProvider(TProtection* AProtection) : THash_MD5(AProtection)
{
    Init();
}

void TMD5CryptoServiceProvider::FeedAddress(const void* Address, Integer Count)
{
    if (Address != nullptr && Count > 0)
        Calc(Address, Count);
}

void TMD5CryptoServiceProvider::FeedBytes(const TBytes& Bytes, Integer Offset, Integer Count)
{
    if (!Bytes.empty() && Count > 0)
        Calc(Bytes, Offset, Count);
}

void TMD5CryptoServiceProvider::FinishDigest(TBytes& Digest)
{
    Done();
    auto* P = static_cast<const Byte*>(DigestKey());
    Digest.assign(P, P + DigestKeySize());
}
