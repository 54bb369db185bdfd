// Block transforms and key schedules of the ciphers. Constant tables that
// cannot be derived cheaply (Blowfish's digits of pi, CAST-128's S-boxes)
// live in CRCipherTables.cpp; the AES and DES tables are built once from
// the standards' small tables, so what is checked by eye stays small.
#include "store/CRCipher.h"

#include "store/CRCipherTables.h"

#include <array>
#include <cassert>
#include <cstring>

namespace {

inline Byte* BlockAt(void* Data, Integer WordIndex)
{
    return static_cast<Byte*>(Data) + 4 * static_cast<NativeInt>(WordIndex);
}

// ===========================================================================
// Blowfish. FUser: the four S-boxes (4 x 256 words), then the 18-word
// P-array.

constexpr Integer BlowfishUserSize = 4 * 256 * 4 + 18 * 4;

struct TBlowfishState {
    LongWord S[4][256];
    LongWord P[18];
};
static_assert(sizeof(TBlowfishState) == BlowfishUserSize);

inline LongWord BlowfishF(const TBlowfishState& K, LongWord X)
{
    return ((K.S[0][X >> 24] + K.S[1][(X >> 16) & 0xFF]) ^ K.S[2][(X >> 8) & 0xFF]) + K.S[3][X & 0xFF];
}

inline void BlowfishEncrypt(const TBlowfishState& K, LongWord& L, LongWord& R)
{
    for (Integer I = 0; I < 16; I += 2) {
        L ^= K.P[I];
        R ^= BlowfishF(K, L);
        R ^= K.P[I + 1];
        L ^= BlowfishF(K, R);
    }
    L ^= K.P[16];
    R ^= K.P[17];
    std::swap(L, R);
}

inline void BlowfishDecrypt(const TBlowfishState& K, LongWord& L, LongWord& R)
{
    for (Integer I = 17; I > 1; I -= 2) {
        L ^= K.P[I];
        R ^= BlowfishF(K, L);
        R ^= K.P[I - 1];
        L ^= BlowfishF(K, R);
    }
    L ^= K.P[1];
    R ^= K.P[0];
    std::swap(L, R);
}

// ===========================================================================
// AES tables, built once: the S-box from inversion in GF(2^8) and the affine
// map, then the round tables combining SubBytes with MixColumns.

inline Byte XTime(Byte X)
{
    return static_cast<Byte>((X << 1) ^ ((X & 0x80) ? 0x1B : 0));
}

Byte GMul(Byte A, Byte B)
{
    Byte R = 0;
    while (B) {
        if (B & 1)
            R ^= A;
        A = XTime(A);
        B >>= 1;
    }
    return R;
}

struct TAesTables {
    Byte S[256], SI[256];
    LongWord Te[4][256], Td[4][256];
    LongWord Rcon[10];

    TAesTables()
    {
        // Walk the multiplicative group with generator 3: P runs over the
        // powers and Q over their inverses.
        Byte P = 1, Q = 1;
        do {
            P = static_cast<Byte>(P ^ (P << 1) ^ ((P & 0x80) ? 0x1B : 0));
            Q ^= static_cast<Byte>(Q << 1);
            Q ^= static_cast<Byte>(Q << 2);
            Q ^= static_cast<Byte>(Q << 4);
            if (Q & 0x80)
                Q ^= 0x09;
            Byte X = static_cast<Byte>(Q ^ Rol8(Q, 1) ^ Rol8(Q, 2) ^ Rol8(Q, 3) ^ Rol8(Q, 4));
            S[P] = static_cast<Byte>(X ^ 0x63);
        } while (P != 1);
        S[0] = 0x63;
        for (Integer I = 0; I < 256; ++I)
            SI[S[I]] = static_cast<Byte>(I);
        for (Integer I = 0; I < 256; ++I) {
            Byte s = S[I];
            LongWord E = (LongWord(XTime(s)) << 24) | (LongWord(s) << 16) | (LongWord(s) << 8) |
                         LongWord(XTime(s) ^ s);
            Byte i = SI[I];
            LongWord D = (LongWord(GMul(i, 14)) << 24) | (LongWord(GMul(i, 9)) << 16) |
                         (LongWord(GMul(i, 13)) << 8) | LongWord(GMul(i, 11));
            for (Integer T = 0; T < 4; ++T) {
                Te[T][I] = T == 0 ? E : (E >> (8 * T)) | (E << (32 - 8 * T));
                Td[T][I] = T == 0 ? D : (D >> (8 * T)) | (D << (32 - 8 * T));
            }
        }
        Byte R = 1;
        for (Integer I = 0; I < 10; ++I) {
            Rcon[I] = LongWord(R) << 24;
            R = XTime(R);
        }
    }
    static Byte Rol8(Byte X, Integer N) { return static_cast<Byte>((X << N) | (X >> (8 - N))); }
};

const TAesTables& Aes()
{
    static const TAesTables Tables;
    return Tables;
}

inline LongWord SubWord(const TAesTables& T, LongWord W)
{
    return (LongWord(T.S[W >> 24]) << 24) | (LongWord(T.S[(W >> 16) & 0xFF]) << 16) |
           (LongWord(T.S[(W >> 8) & 0xFF]) << 8) | LongWord(T.S[W & 0xFF]);
}

// FUser: 60 encryption words, then 60 decryption words.
constexpr Integer AesMaxWords = 60;

// ===========================================================================
// DES, from the tables of the standard. Bits are numbered 1 (most
// significant) upwards as there. The rounds use combined S-box/P tables; the
// initial and final permutations go through per-byte lookup tables.

constexpr Byte DesIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                            62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                            57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                            61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr Byte DesP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                           2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr Byte DesS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7, 0, 15, 7,  4,  14, 2,  13, 1,  10, 6, 12, 11,
     9,  5,  3,  8, 4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9, 7, 3, 10, 5,  0,  15, 12, 8,  2,  4,  9, 1,  7,
     5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9, 7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,  8,  14, 12, 0,
     1,  10, 6,  9,  11, 5,  0,  14, 7, 11, 10, 4, 13, 1, 5,  8,  12, 6,  9,  3,  2,  15, 13, 8,  10, 1,
     3,  15, 4,  2,  11, 6,  7,  12, 0, 5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};
constexpr Byte DesPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                             35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                             46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr Byte DesPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                             26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                             51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr Byte DesShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

struct TDesTables {
    LongWord SP[8][64];       // S-box i at input x, through P
    UInt64 IP[8][256];        // initial permutation, per input byte
    UInt64 FP[8][256];        // its inverse

    TDesTables()
    {
        for (Integer Box = 0; Box < 8; ++Box) {
            for (Integer X = 0; X < 64; ++X) {
                Integer Row = ((X >> 4) & 2) | (X & 1);
                Integer Col = (X >> 1) & 15;
                LongWord Out = LongWord(DesS[Box][Row * 16 + Col]) << (28 - 4 * Box);
                LongWord Perm = 0;
                for (Integer J = 0; J < 32; ++J) {
                    if (Out & (0x80000000u >> (DesP[J] - 1)))
                        Perm |= 0x80000000u >> J;
                }
                SP[Box][X] = Perm;
            }
        }
        Byte Inverse[64];
        for (Integer J = 0; J < 64; ++J)
            Inverse[DesIP[J] - 1] = static_cast<Byte>(J + 1);
        BuildPermutation(DesIP, IP);
        BuildPermutation(Inverse, FP);
    }

    // Table[i][v]: the output bits contributed by input byte i holding v.
    static void BuildPermutation(const Byte* Perm, UInt64 (*Table)[256])
    {
        for (Integer I = 0; I < 8; ++I) {
            for (Integer V = 0; V < 256; ++V) {
                UInt64 In = UInt64(V) << (56 - 8 * I);
                UInt64 Out = 0;
                for (Integer J = 0; J < 64; ++J) {
                    if (In & (UInt64(1) << (64 - Perm[J])))
                        Out |= UInt64(1) << (63 - J);
                }
                Table[I][V] = Out;
            }
        }
    }
};

const TDesTables& Des()
{
    static const TDesTables Tables;
    return Tables;
}

inline UInt64 DesPermute(const UInt64 (*Table)[256], UInt64 V)
{
    UInt64 R = 0;
    for (Integer I = 0; I < 8; ++I)
        R |= Table[I][(V >> (56 - 8 * I)) & 0xFF];
    return R;
}

// One DES schedule: 16 round keys of eight 6-bit groups (128 bytes).
constexpr Integer DesScheduleSize = 128;

void DesSchedule(const Byte* Key, Byte* Enc, Byte* Dec)
{
    UInt64 K = 0;
    for (Integer I = 0; I < 8; ++I)
        K = (K << 8) | Key[I];
    LongWord C = 0, D = 0;
    for (Integer I = 0; I < 28; ++I) {
        C = (C << 1) | LongWord((K >> (64 - DesPC1[I])) & 1);
        D = (D << 1) | LongWord((K >> (64 - DesPC1[I + 28])) & 1);
    }
    for (Integer Round = 0; Round < 16; ++Round) {
        for (Integer S = 0; S < DesShifts[Round]; ++S) {
            C = ((C << 1) | (C >> 27)) & 0x0FFFFFFF;
            D = ((D << 1) | (D >> 27)) & 0x0FFFFFFF;
        }
        UInt64 CD = (UInt64(C) << 28) | D; // bits 1..56, bit 1 highest
        Byte* Out = Enc + 8 * Round;
        for (Integer G = 0; G < 8; ++G) {
            Byte V = 0;
            for (Integer B = 0; B < 6; ++B)
                V = static_cast<Byte>((V << 1) | ((CD >> (56 - DesPC2[6 * G + B])) & 1));
            Out[G] = V;
        }
    }
    for (Integer Round = 0; Round < 16; ++Round)
        std::memcpy(Dec + 8 * Round, Enc + 8 * (15 - Round), 8);
}

inline LongWord DesF(const TDesTables& T, LongWord R, const Byte* K)
{
    LongWord F = 0;
    for (Integer G = 0; G < 8; ++G) {
        // The expansion's group G is bits 4G .. 4G+5 of R (bit 0 = bit 32).
        LongWord X = RotateLeft32(R, 4 * G + 5) & 0x3F;
        F |= T.SP[G][X ^ K[G]];
    }
    return F;
}

inline void DesCrypt(const Byte* Schedule, LongWord& Hi, LongWord& Lo)
{
    const TDesTables& T = Des();
    UInt64 V = DesPermute(T.IP, (UInt64(Hi) << 32) | Lo);
    LongWord L = LongWord(V >> 32), R = LongWord(V);
    for (Integer Round = 0; Round < 16; ++Round) {
        LongWord N = L ^ DesF(T, R, Schedule + 8 * Round);
        L = R;
        R = N;
    }
    V = DesPermute(T.FP, (UInt64(R) << 32) | L);
    Hi = LongWord(V >> 32);
    Lo = LongWord(V);
}

inline void DesBlock(const Byte* Schedule, Byte* P)
{
    LongWord Hi = LoadBE32(P), Lo = LoadBE32(P + 4);
    DesCrypt(Schedule, Hi, Lo);
    StoreBE32(P, Hi);
    StoreBE32(P + 4, Lo);
}

// ===========================================================================
// CAST-128. FUser: 16 masking keys, then 16 rotation keys (words).

inline LongWord CastF1(LongWord D, LongWord Km, LongWord Kr)
{
    LongWord I = RotateLeft32(Km + D, static_cast<Integer>(Kr));
    return ((CastS1[I >> 24] ^ CastS2[(I >> 16) & 0xFF]) - CastS3[(I >> 8) & 0xFF]) + CastS4[I & 0xFF];
}
inline LongWord CastF2(LongWord D, LongWord Km, LongWord Kr)
{
    LongWord I = RotateLeft32(Km ^ D, static_cast<Integer>(Kr));
    return ((CastS1[I >> 24] - CastS2[(I >> 16) & 0xFF]) + CastS3[(I >> 8) & 0xFF]) ^ CastS4[I & 0xFF];
}
inline LongWord CastF3(LongWord D, LongWord Km, LongWord Kr)
{
    LongWord I = RotateLeft32(Km - D, static_cast<Integer>(Kr));
    return ((CastS1[I >> 24] + CastS2[(I >> 16) & 0xFF]) ^ CastS3[(I >> 8) & 0xFF]) - CastS4[I & 0xFF];
}
inline LongWord CastRound(Integer Round, LongWord D, const LongWord* K)
{
    switch (Round % 3) {
    case 0:
        return CastF1(D, K[Round], K[16 + Round]);
    case 1:
        return CastF2(D, K[Round], K[16 + Round]);
    default:
        return CastF3(D, K[Round], K[16 + Round]);
    }
}

// The key schedule: the standard's four blocks of assignments, each block
// producing four subkeys, run twice (masking keys, then rotation keys).
void CastSchedule(const Byte* Key16, LongWord* K)
{
    LongWord X[4], Z[4];
    for (Integer I = 0; I < 4; ++I)
        X[I] = LoadBE32(Key16 + 4 * I);
    auto xb = [&X](Integer I) { return (X[I >> 2] >> (24 - 8 * (I & 3))) & 0xFF; };
    auto zb = [&Z](Integer I) { return (Z[I >> 2] >> (24 - 8 * (I & 3))) & 0xFF; };
    LongWord T[32];
    for (Integer Half = 0; Half < 2; ++Half) {
        LongWord* Out = T + 16 * Half;
        Z[0] = X[0] ^ CastS5[xb(0xD)] ^ CastS6[xb(0xF)] ^ CastS7[xb(0xC)] ^ CastS8[xb(0xE)] ^ CastS7[xb(0x8)];
        Z[1] = X[2] ^ CastS5[zb(0x0)] ^ CastS6[zb(0x2)] ^ CastS7[zb(0x1)] ^ CastS8[zb(0x3)] ^ CastS8[xb(0xA)];
        Z[2] = X[3] ^ CastS5[zb(0x7)] ^ CastS6[zb(0x6)] ^ CastS7[zb(0x5)] ^ CastS8[zb(0x4)] ^ CastS5[xb(0x9)];
        Z[3] = X[1] ^ CastS5[zb(0xA)] ^ CastS6[zb(0x9)] ^ CastS7[zb(0xB)] ^ CastS8[zb(0x8)] ^ CastS6[xb(0xB)];
        Out[0] = CastS5[zb(0x8)] ^ CastS6[zb(0x9)] ^ CastS7[zb(0x7)] ^ CastS8[zb(0x6)] ^ CastS5[zb(0x2)];
        Out[1] = CastS5[zb(0xA)] ^ CastS6[zb(0xB)] ^ CastS7[zb(0x5)] ^ CastS8[zb(0x4)] ^ CastS6[zb(0x6)];
        Out[2] = CastS5[zb(0xC)] ^ CastS6[zb(0xD)] ^ CastS7[zb(0x3)] ^ CastS8[zb(0x2)] ^ CastS7[zb(0x9)];
        Out[3] = CastS5[zb(0xE)] ^ CastS6[zb(0xF)] ^ CastS7[zb(0x1)] ^ CastS8[zb(0x0)] ^ CastS8[zb(0xC)];
        X[0] = Z[2] ^ CastS5[zb(0x5)] ^ CastS6[zb(0x7)] ^ CastS7[zb(0x4)] ^ CastS8[zb(0x6)] ^ CastS7[zb(0x0)];
        X[1] = Z[0] ^ CastS5[xb(0x0)] ^ CastS6[xb(0x2)] ^ CastS7[xb(0x1)] ^ CastS8[xb(0x3)] ^ CastS8[zb(0x2)];
        X[2] = Z[1] ^ CastS5[xb(0x7)] ^ CastS6[xb(0x6)] ^ CastS7[xb(0x5)] ^ CastS8[xb(0x4)] ^ CastS5[zb(0x1)];
        X[3] = Z[3] ^ CastS5[xb(0xA)] ^ CastS6[xb(0x9)] ^ CastS7[xb(0xB)] ^ CastS8[xb(0x8)] ^ CastS6[zb(0x3)];
        Out[4] = CastS5[xb(0x3)] ^ CastS6[xb(0x2)] ^ CastS7[xb(0xC)] ^ CastS8[xb(0xD)] ^ CastS5[xb(0x8)];
        Out[5] = CastS5[xb(0x1)] ^ CastS6[xb(0x0)] ^ CastS7[xb(0xE)] ^ CastS8[xb(0xF)] ^ CastS6[xb(0xD)];
        Out[6] = CastS5[xb(0x7)] ^ CastS6[xb(0x6)] ^ CastS7[xb(0x8)] ^ CastS8[xb(0x9)] ^ CastS7[xb(0x3)];
        Out[7] = CastS5[xb(0x5)] ^ CastS6[xb(0x4)] ^ CastS7[xb(0xA)] ^ CastS8[xb(0xB)] ^ CastS8[xb(0x7)];
        Z[0] = X[0] ^ CastS5[xb(0xD)] ^ CastS6[xb(0xF)] ^ CastS7[xb(0xC)] ^ CastS8[xb(0xE)] ^ CastS7[xb(0x8)];
        Z[1] = X[2] ^ CastS5[zb(0x0)] ^ CastS6[zb(0x2)] ^ CastS7[zb(0x1)] ^ CastS8[zb(0x3)] ^ CastS8[xb(0xA)];
        Z[2] = X[3] ^ CastS5[zb(0x7)] ^ CastS6[zb(0x6)] ^ CastS7[zb(0x5)] ^ CastS8[zb(0x4)] ^ CastS5[xb(0x9)];
        Z[3] = X[1] ^ CastS5[zb(0xA)] ^ CastS6[zb(0x9)] ^ CastS7[zb(0xB)] ^ CastS8[zb(0x8)] ^ CastS6[xb(0xB)];
        Out[8] = CastS5[zb(0x3)] ^ CastS6[zb(0x2)] ^ CastS7[zb(0xC)] ^ CastS8[zb(0xD)] ^ CastS5[zb(0x9)];
        Out[9] = CastS5[zb(0x1)] ^ CastS6[zb(0x0)] ^ CastS7[zb(0xE)] ^ CastS8[zb(0xF)] ^ CastS6[zb(0xC)];
        Out[10] = CastS5[zb(0x7)] ^ CastS6[zb(0x6)] ^ CastS7[zb(0x8)] ^ CastS8[zb(0x9)] ^ CastS7[zb(0x2)];
        Out[11] = CastS5[zb(0x5)] ^ CastS6[zb(0x4)] ^ CastS7[zb(0xA)] ^ CastS8[zb(0xB)] ^ CastS8[zb(0x6)];
        X[0] = Z[2] ^ CastS5[zb(0x5)] ^ CastS6[zb(0x7)] ^ CastS7[zb(0x4)] ^ CastS8[zb(0x6)] ^ CastS7[zb(0x0)];
        X[1] = Z[0] ^ CastS5[xb(0x0)] ^ CastS6[xb(0x2)] ^ CastS7[xb(0x1)] ^ CastS8[xb(0x3)] ^ CastS8[zb(0x2)];
        X[2] = Z[1] ^ CastS5[xb(0x7)] ^ CastS6[xb(0x6)] ^ CastS7[xb(0x5)] ^ CastS8[xb(0x4)] ^ CastS5[zb(0x1)];
        X[3] = Z[3] ^ CastS5[xb(0xA)] ^ CastS6[xb(0x9)] ^ CastS7[xb(0xB)] ^ CastS8[xb(0x8)] ^ CastS6[zb(0x3)];
        Out[12] = CastS5[xb(0x8)] ^ CastS6[xb(0x9)] ^ CastS7[xb(0x7)] ^ CastS8[xb(0x6)] ^ CastS5[xb(0x3)];
        Out[13] = CastS5[xb(0xA)] ^ CastS6[xb(0xB)] ^ CastS7[xb(0x5)] ^ CastS8[xb(0x4)] ^ CastS6[xb(0x7)];
        Out[14] = CastS5[xb(0xC)] ^ CastS6[xb(0xD)] ^ CastS7[xb(0x3)] ^ CastS8[xb(0x2)] ^ CastS7[xb(0x8)];
        Out[15] = CastS5[xb(0xE)] ^ CastS6[xb(0xF)] ^ CastS7[xb(0x1)] ^ CastS8[xb(0x0)] ^ CastS8[xb(0xD)];
    }
    for (Integer I = 0; I < 16; ++I) {
        K[I] = T[I];
        K[16 + I] = T[16 + I] & 0x1F;
    }
}

} // namespace

// ===========================================================================

TCipher_Blowfish::TCipher_Blowfish(TProtection* AProtection)
    : TSymmetricAlgorithm({8, BlowfishUserSize, 32, 448, 8}, AProtection)
{
}

void TCipher_Blowfish::InitKey(const Byte* Key, Integer KeyLen, const Byte* IV)
{
    CheckKeyLength(KeyLen);
    auto& K = *reinterpret_cast<TBlowfishState*>(FUser.data());
    std::memcpy(K.S, BlowfishInitS, sizeof K.S);
    std::memcpy(K.P, BlowfishInitP, sizeof K.P);
    Integer J = 0;
    for (Integer I = 0; I < 18; ++I) {
        LongWord W = 0;
        for (Integer B = 0; B < 4; ++B) {
            W = (W << 8) | Key[J];
            J = (J + 1) % KeyLen;
        }
        K.P[I] ^= W;
    }
    LongWord L = 0, R = 0;
    for (Integer I = 0; I < 18; I += 2) {
        BlowfishEncrypt(K, L, R);
        K.P[I] = L;
        K.P[I + 1] = R;
    }
    for (Integer S = 0; S < 4; ++S) {
        for (Integer I = 0; I < 256; I += 2) {
            BlowfishEncrypt(K, L, R);
            K.S[S][I] = L;
            K.S[S][I + 1] = R;
        }
    }
    InitVector(IV);
}

void TCipher_Blowfish::EncryptBlock(void* Data, Integer WordIndex, Integer)
{
    Byte* P = BlockAt(Data, WordIndex);
    const auto& K = *reinterpret_cast<const TBlowfishState*>(FUser.data());
    LongWord L = LoadBE32(P), R = LoadBE32(P + 4);
    BlowfishEncrypt(K, L, R);
    StoreBE32(P, L);
    StoreBE32(P + 4, R);
}

void TCipher_Blowfish::DecryptBlock(void* Data, Integer WordIndex, Integer)
{
    Byte* P = BlockAt(Data, WordIndex);
    const auto& K = *reinterpret_cast<const TBlowfishState*>(FUser.data());
    LongWord L = LoadBE32(P), R = LoadBE32(P + 4);
    BlowfishDecrypt(K, L, R);
    StoreBE32(P, L);
    StoreBE32(P + 4, R);
}

// ---------------------------------------------------------------------------

TCipher_Rijndael::TCipher_Rijndael(TProtection* AProtection)
    : TSymmetricAlgorithm({16, 2 * AesMaxWords * 4, 128, 256, 64}, AProtection)
{
}

void TCipher_Rijndael::InitKey(const Byte* Key, Integer KeyLen, const Byte* IV)
{
    CheckKeyLength(KeyLen);
    const TAesTables& T = Aes();
    Byte Area[32] = {};
    std::memcpy(Area, Key, static_cast<std::size_t>(KeyLen));
    const Integer Nk = KeyLen / 4;
    FRounds = Nk + 6;
    const Integer Words = 4 * (FRounds + 1);
    auto* E = reinterpret_cast<LongWord*>(FUser.data());
    auto* D = E + AesMaxWords;
    for (Integer I = 0; I < Nk; ++I)
        E[I] = LoadBE32(Area + 4 * I);
    for (Integer I = Nk; I < Words; ++I) {
        LongWord W = E[I - 1];
        if (I % Nk == 0)
            W = SubWord(T, (W << 8) | (W >> 24)) ^ T.Rcon[I / Nk - 1];
        else if (Nk > 6 && I % Nk == 4)
            W = SubWord(T, W);
        E[I] = E[I - Nk] ^ W;
    }
    // Decryption subkeys: the rounds in reverse order, the inner ones run
    // through InvMixColumns so that decryption uses the same table shape.
    for (Integer R = 0; R <= FRounds; ++R) {
        for (Integer C = 0; C < 4; ++C) {
            LongWord W = E[4 * (FRounds - R) + C];
            if (R > 0 && R < FRounds)
                W = T.Td[0][T.S[W >> 24]] ^ T.Td[1][T.S[(W >> 16) & 0xFF]] ^ T.Td[2][T.S[(W >> 8) & 0xFF]] ^
                    T.Td[3][T.S[W & 0xFF]];
            D[4 * R + C] = W;
        }
    }
    InitVector(IV);
}

void TCipher_Rijndael::EncryptBlock(void* Data, Integer WordIndex, Integer)
{
    const TAesTables& T = Aes();
    Byte* P = BlockAt(Data, WordIndex);
    const auto* K = reinterpret_cast<const LongWord*>(FUser.data());
    LongWord S0 = LoadBE32(P) ^ K[0], S1 = LoadBE32(P + 4) ^ K[1], S2 = LoadBE32(P + 8) ^ K[2],
             S3 = LoadBE32(P + 12) ^ K[3];
    for (Integer R = 1; R < FRounds; ++R) {
        K += 4;
        LongWord T0 = T.Te[0][S0 >> 24] ^ T.Te[1][(S1 >> 16) & 0xFF] ^ T.Te[2][(S2 >> 8) & 0xFF] ^ T.Te[3][S3 & 0xFF] ^ K[0];
        LongWord T1 = T.Te[0][S1 >> 24] ^ T.Te[1][(S2 >> 16) & 0xFF] ^ T.Te[2][(S3 >> 8) & 0xFF] ^ T.Te[3][S0 & 0xFF] ^ K[1];
        LongWord T2 = T.Te[0][S2 >> 24] ^ T.Te[1][(S3 >> 16) & 0xFF] ^ T.Te[2][(S0 >> 8) & 0xFF] ^ T.Te[3][S1 & 0xFF] ^ K[2];
        LongWord T3 = T.Te[0][S3 >> 24] ^ T.Te[1][(S0 >> 16) & 0xFF] ^ T.Te[2][(S1 >> 8) & 0xFF] ^ T.Te[3][S2 & 0xFF] ^ K[3];
        S0 = T0, S1 = T1, S2 = T2, S3 = T3;
    }
    K += 4;
    auto Last = [&T](LongWord A, LongWord B, LongWord C, LongWord D) {
        return (LongWord(T.S[A >> 24]) << 24) | (LongWord(T.S[(B >> 16) & 0xFF]) << 16) |
               (LongWord(T.S[(C >> 8) & 0xFF]) << 8) | LongWord(T.S[D & 0xFF]);
    };
    StoreBE32(P, Last(S0, S1, S2, S3) ^ K[0]);
    StoreBE32(P + 4, Last(S1, S2, S3, S0) ^ K[1]);
    StoreBE32(P + 8, Last(S2, S3, S0, S1) ^ K[2]);
    StoreBE32(P + 12, Last(S3, S0, S1, S2) ^ K[3]);
}

void TCipher_Rijndael::DecryptBlock(void* Data, Integer WordIndex, Integer)
{
    const TAesTables& T = Aes();
    Byte* P = BlockAt(Data, WordIndex);
    const auto* K = reinterpret_cast<const LongWord*>(FUser.data()) + AesMaxWords;
    LongWord S0 = LoadBE32(P) ^ K[0], S1 = LoadBE32(P + 4) ^ K[1], S2 = LoadBE32(P + 8) ^ K[2],
             S3 = LoadBE32(P + 12) ^ K[3];
    for (Integer R = 1; R < FRounds; ++R) {
        K += 4;
        LongWord T0 = T.Td[0][S0 >> 24] ^ T.Td[1][(S3 >> 16) & 0xFF] ^ T.Td[2][(S2 >> 8) & 0xFF] ^ T.Td[3][S1 & 0xFF] ^ K[0];
        LongWord T1 = T.Td[0][S1 >> 24] ^ T.Td[1][(S0 >> 16) & 0xFF] ^ T.Td[2][(S3 >> 8) & 0xFF] ^ T.Td[3][S2 & 0xFF] ^ K[1];
        LongWord T2 = T.Td[0][S2 >> 24] ^ T.Td[1][(S1 >> 16) & 0xFF] ^ T.Td[2][(S0 >> 8) & 0xFF] ^ T.Td[3][S3 & 0xFF] ^ K[2];
        LongWord T3 = T.Td[0][S3 >> 24] ^ T.Td[1][(S2 >> 16) & 0xFF] ^ T.Td[2][(S1 >> 8) & 0xFF] ^ T.Td[3][S0 & 0xFF] ^ K[3];
        S0 = T0, S1 = T1, S2 = T2, S3 = T3;
    }
    K += 4;
    auto Last = [&T](LongWord A, LongWord B, LongWord C, LongWord D) {
        return (LongWord(T.SI[A >> 24]) << 24) | (LongWord(T.SI[(B >> 16) & 0xFF]) << 16) |
               (LongWord(T.SI[(C >> 8) & 0xFF]) << 8) | LongWord(T.SI[D & 0xFF]);
    };
    StoreBE32(P, Last(S0, S3, S2, S1) ^ K[0]);
    StoreBE32(P + 4, Last(S1, S0, S3, S2) ^ K[1]);
    StoreBE32(P + 8, Last(S2, S1, S0, S3) ^ K[2]);
    StoreBE32(P + 12, Last(S3, S2, S1, S0) ^ K[3]);
}

// ---------------------------------------------------------------------------

TCipher_1DES::TCipher_1DES(TProtection* AProtection)
    : TSymmetricAlgorithm({8, 2 * DesScheduleSize, 64, 64, 0}, AProtection)
{
}

TCipher_1DES::TCipher_1DES(const TCipherParams& Params, TProtection* AProtection)
    : TSymmetricAlgorithm(Params, AProtection)
{
}

void TCipher_1DES::InitKey(const Byte* Key, Integer KeyLen, const Byte* IV)
{
    CheckKeyLength(KeyLen);
    DesSchedule(Key, FUser.data(), FUser.data() + DesScheduleSize);
    InitVector(IV);
}

void TCipher_1DES::EncryptBlock(void* Data, Integer WordIndex, Integer)
{
    DesBlock(FUser.data(), BlockAt(Data, WordIndex));
}

void TCipher_1DES::DecryptBlock(void* Data, Integer WordIndex, Integer)
{
    DesBlock(FUser.data() + DesScheduleSize, BlockAt(Data, WordIndex));
}

// FUser: six schedules, K1 enc, K1 dec, K2 enc, K2 dec, K3 enc, K3 dec.
TCipher_3DES::TCipher_3DES(TProtection* AProtection)
    : TCipher_1DES({8, 6 * DesScheduleSize, 128, 192, 64}, AProtection)
{
}

void TCipher_3DES::InitKey(const Byte* Key, Integer KeyLen, const Byte* IV)
{
    CheckKeyLength(KeyLen);
    Byte* U = FUser.data();
    DesSchedule(Key, U, U + DesScheduleSize);
    DesSchedule(Key + 8, U + 2 * DesScheduleSize, U + 3 * DesScheduleSize);
    DesSchedule(KeyLen == 24 ? Key + 16 : Key, U + 4 * DesScheduleSize, U + 5 * DesScheduleSize);
    InitVector(IV);
}

void TCipher_3DES::EncryptBlock(void* Data, Integer WordIndex, Integer)
{
    Byte* P = BlockAt(Data, WordIndex);
    const Byte* U = FUser.data();
    DesBlock(U, P);
    DesBlock(U + 3 * DesScheduleSize, P);
    DesBlock(U + 4 * DesScheduleSize, P);
}

void TCipher_3DES::DecryptBlock(void* Data, Integer WordIndex, Integer)
{
    Byte* P = BlockAt(Data, WordIndex);
    const Byte* U = FUser.data();
    DesBlock(U + 5 * DesScheduleSize, P);
    DesBlock(U + 2 * DesScheduleSize, P);
    DesBlock(U + DesScheduleSize, P);
}

// ---------------------------------------------------------------------------

TCipher_Cast128::TCipher_Cast128(TProtection* AProtection)
    : TSymmetricAlgorithm({8, 128, 40, 128, 8}, AProtection)
{
}

void TCipher_Cast128::InitKey(const Byte* Key, Integer KeyLen, const Byte* IV)
{
    CheckKeyLength(KeyLen);
    Byte Area[16] = {};
    std::memcpy(Area, Key, static_cast<std::size_t>(KeyLen));
    FRounds = KeyLen > 10 ? 16 : 12;
    CastSchedule(Area, reinterpret_cast<LongWord*>(FUser.data()));
    InitVector(IV);
}

void TCipher_Cast128::EncryptBlock(void* Data, Integer WordIndex, Integer)
{
    Byte* P = BlockAt(Data, WordIndex);
    const auto* K = reinterpret_cast<const LongWord*>(FUser.data());
    LongWord L = LoadBE32(P), R = LoadBE32(P + 4);
    for (Integer I = 0; I < FRounds; ++I) {
        LongWord N = L ^ CastRound(I, R, K);
        L = R;
        R = N;
    }
    StoreBE32(P, R);
    StoreBE32(P + 4, L);
}

void TCipher_Cast128::DecryptBlock(void* Data, Integer WordIndex, Integer)
{
    Byte* P = BlockAt(Data, WordIndex);
    const auto* K = reinterpret_cast<const LongWord*>(FUser.data());
    LongWord L = LoadBE32(P), R = LoadBE32(P + 4);
    for (Integer I = FRounds - 1; I >= 0; --I) {
        LongWord N = L ^ CastRound(I, R, K);
        L = R;
        R = N;
    }
    StoreBE32(P, R);
    StoreBE32(P + 4, L);
}

// ---------------------------------------------------------------------------
// RC4. FUser: the working state, then the keyed state it restarts from.

TCipher_RC4::TCipher_RC4(TProtection* AProtection)
    : TSymmetricAlgorithm({32, 512, 40, 2048, 8}, AProtection)
{
}

void TCipher_RC4::InitKey(const Byte* Key, Integer KeyLen, const Byte* IV)
{
    CheckKeyLength(KeyLen);
    Byte* S = FUser.data();
    for (Integer I = 0; I < 256; ++I)
        S[I] = static_cast<Byte>(I);
    Byte J = 0;
    for (Integer I = 0; I < 256; ++I) {
        J = static_cast<Byte>(J + S[I] + Key[I % KeyLen]);
        std::swap(S[I], S[J]);
    }
    FI = FJ = 0;
    std::memcpy(S + 256, S, 256);
    FSI = FI;
    FSJ = FJ;
    InitVector(IV);
}

void TCipher_RC4::EncryptBlock(void* Data, Integer WordIndex, Integer Count)
{
    Byte* P = BlockAt(Data, WordIndex);
    Byte* S = FUser.data();
    if (Count <= 0)
        Count = FBufSize;
    Byte I = FI, J = FJ;
    for (Integer N = 0; N < Count; ++N) {
        I = static_cast<Byte>(I + 1);
        J = static_cast<Byte>(J + S[I]);
        std::swap(S[I], S[J]);
        P[N] ^= S[static_cast<Byte>(S[I] + S[J])];
    }
    FI = I;
    FJ = J;
}

void TCipher_RC4::DecryptBlock(void* Data, Integer WordIndex, Integer Count)
{
    EncryptBlock(Data, WordIndex, Count);
}

void TCipher_RC4::ResetFeedback()
{
    TSymmetricAlgorithm::ResetFeedback();
    FI = FSI;
    FJ = FSJ;
    std::memcpy(FUser.data(), FUser.data() + 256, 256);
}

void TCipher_RC4::WipeState()
{
    TSymmetricAlgorithm::WipeState();
    FI = FJ = FSI = FSJ = 0;
}
