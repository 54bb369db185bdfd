// The random source: register selection, seeding, whitening and locking.
#include "store/CRRNG.h"

#include "CRCryptoTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace cryptotest;

TEST(CRCryptoRandom, LfsrSelectsThe128BitRegister)
{
    TScRandom_LFSR R;
    EXPECT_EQ(R.GetSize(), 128);
    EXPECT_EQ(R.GetLast(), 15);
    EXPECT_EQ(R.GetTable(1), 0x87);
    EXPECT_EQ(R.GetTable(2), 0x10E);
    EXPECT_EQ(R.GetTable(0x80), 0x4380);
    EXPECT_EQ(R.GetTable(0), 0);
}

TEST(CRCryptoRandom, RandomFillsOnlyTheRange)
{
    for (int Kind = 0; Kind < 2; ++Kind) {
        std::unique_ptr<TScRandom> R = Kind ? std::unique_ptr<TScRandom>(new TScRandom_LFSR) : std::make_unique<TScRandom>();
        TBytes Buf(40, 0xEE);
        R->Random(Buf, 4, 0);
        EXPECT_EQ(Buf, TBytes(40, 0xEE));
        R->Random(Buf, 4, 32);
        EXPECT_EQ(Buf[3], 0xEE);
        EXPECT_EQ(Buf[36], 0xEE);
        EXPECT_NE(TBytes(Buf.begin() + 4, Buf.begin() + 36), TBytes(32, 0xEE));
        EXPECT_EQ(R->GetCount(), 32);
        // Consecutive calls give different bytes.
        TBytes A(16), B(16);
        R->Random(A, 0, 16);
        R->Random(B, 0, 16);
        EXPECT_NE(A, B);
    }
}

TEST(CRCryptoRandom, SameSeedStillDiffersBetweenGenerators)
{
    // Each generator's whitening key comes from the system's random source.
    TScRandom_LFSR A, B;
    const TBytes Seed = Ascii("the same seed");
    A.Randomize(Seed);
    B.Randomize(Seed);
    TBytes X(32), Y(32);
    A.Random(X, 0, 32);
    B.Random(Y, 0, 32);
    EXPECT_NE(X, Y);

    // The same generator reseeded the same way repeats itself.
    A.Randomize(Seed);
    TBytes Z(32);
    A.Random(Z, 0, 32);
    EXPECT_EQ(X, Z);
}

TEST(CRCryptoRandom, LongSeedsWrapOntoTheRegister)
{
    // Seed bytes 16 to 19 add onto register bytes 0 to 3.
    TScRandom_LFSR R;
    TBytes Long(20), Folded(16);
    for (int I = 0; I < 20; ++I)
        Long[I] = static_cast<Byte>(0xF0 + I * 13);
    for (int I = 0; I < 16; ++I)
        Folded[I] = static_cast<Byte>(Long[I] + (I < 4 ? Long[16 + I] : 0));
    R.Randomize(Long);
    TBytes A = R.GetRegisterBytes();
    R.Randomize(Folded);
    EXPECT_EQ(R.GetRegisterBytes(), A);
    R.Randomize(TBytes(Long.begin(), Long.begin() + 16));
    EXPECT_NE(R.GetRegisterBytes(), A);
}

TEST(CRCryptoRandom, ConcurrentCallsNeverInterleave)
{
    // Whole calls are serialized: no bytes are lost or produced twice, so
    // every block is distinct and the count adds up.
    TScRandom_LFSR R;
    constexpr int Threads = 4, Calls = 500, Size = 24;
    std::vector<std::vector<TBytes>> Out(Threads);
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T) {
        Workers.emplace_back([&R, &Out, T] {
            for (int I = 0; I < Calls; ++I) {
                TBytes B(Size);
                R.Random(B, 0, Size);
                Out[T].push_back(B);
            }
        });
    }
    for (auto& W : Workers)
        W.join();
    std::set<TBytes> Seen;
    for (auto& List : Out)
        Seen.insert(List.begin(), List.end());
    EXPECT_EQ(Seen.size(), static_cast<std::size_t>(Threads * Calls));
    EXPECT_EQ(R.GetCount(), Threads * Calls * Size);
}
