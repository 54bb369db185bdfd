// The cipher frame and the block ciphers, checked against the standards'
// published vectors through the frame's own entry points.
#include "store/CRCipher.h"

#include "CRCryptoTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace cryptotest;

namespace {

template <class C>
std::unique_ptr<TSymmetricAlgorithm> Make()
{
    return std::make_unique<C>();
}

struct TBlockVector {
    const char* Name;
    std::unique_ptr<TSymmetricAlgorithm> (*Create)();
    const char* Key;
    const char* Plain;
    const char* Cipher;
};

// Single blocks from the standards' documents: FIPS-197 appendix C (AES),
// FIPS 46 worked example and a FIPS 81 / SP 800-17 vector (DES), the
// SP 800-67 example (3DES), Schneier's Blowfish set, RFC 2144 appendix B.1
// (CAST-128 with 128, 80 and 40-bit keys).
const TBlockVector BlockVectors[] = {
    {"AES-128", Make<TCipher_Rijndael>, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AES-192", Make<TCipher_Rijndael>, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"AES-256", Make<TCipher_Rijndael>, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"DES", Make<TCipher_1DES>, "133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"DES-2", Make<TCipher_1DES>, "0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"3DES", Make<TCipher_3DES>, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
     "5468652071756663", "A826FD8CE53B855F"},
    {"Blowfish-0", Make<TCipher_Blowfish>, "0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"Blowfish-F", Make<TCipher_Blowfish>, "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"Blowfish-3", Make<TCipher_Blowfish>, "3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"Blowfish-4", Make<TCipher_Blowfish>, "FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"CAST-128", Make<TCipher_Cast128>, "0123456712345678234567893456789A", "0123456789ABCDEF", "238B4FE5847E44B2"},
    {"CAST-80", Make<TCipher_Cast128>, "01234567123456782345", "0123456789ABCDEF", "EB6A711A2C02271B"},
    {"CAST-40", Make<TCipher_Cast128>, "0123456712", "0123456789ABCDEF", "7AC816D16E9B302E"},
};

} // namespace

TEST(CRCryptoCipher, BlocksMatchPublishedVectors)
{
    for (const TBlockVector& V : BlockVectors) {
        SCOPED_TRACE(V.Name);
        auto C = V.Create();
        C->SetKey(Hex(V.Key));
        TBytes Block = Hex(V.Plain);
        C->EncryptBlock(Block.data(), 0, 0);
        EXPECT_EQ(ToHex(Block), ToHex(Hex(V.Cipher)));
        C->DecryptBlock(Block.data(), 0, 0);
        EXPECT_EQ(ToHex(Block), ToHex(Hex(V.Plain)));
    }
}

TEST(CRCryptoCipher, TripleDesKeyForms)
{
    // A 16-byte key is K1 K2 with K3 = K1; K1 = K2 = K3 is single DES.
    const TBytes K1 = Hex("0123456789ABCDEF"), K2 = Hex("23456789ABCDEF01");
    TBytes Two = K1;
    Two.insert(Two.end(), K2.begin(), K2.end());
    TBytes Three = Two;
    Three.insert(Three.end(), K1.begin(), K1.end());
    TCipher_3DES A, B;
    A.SetKey(Two);
    B.SetKey(Three);
    TBytes X = Hex("5468652071756663"), Y = X;
    A.EncryptBlock(X.data(), 0, 0);
    B.EncryptBlock(Y.data(), 0, 0);
    EXPECT_EQ(ToHex(X), ToHex(Y));

    TBytes Same = K1;
    Same.insert(Same.end(), K1.begin(), K1.end());
    Same.insert(Same.end(), K1.begin(), K1.end());
    TCipher_3DES T;
    TCipher_1DES D;
    T.SetKey(Same);
    D.SetKey(K1);
    X = Hex("0123456789ABCDEF"), Y = X;
    T.EncryptBlock(X.data(), 0, 0);
    D.EncryptBlock(Y.data(), 0, 0);
    EXPECT_EQ(ToHex(X), ToHex(Y));
}

TEST(CRCryptoCipher, Cast128RoundsFollowKeyLength)
{
    TCipher_Cast128 C;
    C.SetKey(Hex("01234567123456782345"));
    EXPECT_EQ(C.GetRounds(), 12);
    C.SetKey(Hex("0123456712345678234567"));
    EXPECT_EQ(C.GetRounds(), 16);
}

// RFC 2144 B.2: rounds of each half encrypting the other with the other as
// its key exercise nearly every S-box entry. A million rounds, as the RFC
// gives them, cost some twenty seconds under AddressSanitizer; there ten
// thousand (over a thousand hits of each entry on average) are checked
// against what OpenSSL's CAST-128 gives for that many (the same program
// gives the RFC's figures for a million).
#if defined(__SANITIZE_ADDRESS__)
constexpr int Cast128MaintenanceRounds = 10000;
const char* const Cast128MaintenanceA = "fd9f563662cc64d7f2fb6be67d23a0f8";
const char* const Cast128MaintenanceB = "e8c3c8eae136a412228cf7414395373b";
#else
constexpr int Cast128MaintenanceRounds = 1000000;
const char* const Cast128MaintenanceA = "eea9d0a249fd3ba6b3436fb89d6dca92";
const char* const Cast128MaintenanceB = "b2c95eb00c31ad7180ac05b8e83d696e";
#endif

TEST(CRCryptoCipher, Cast128MaintenanceTest)
{
    TCipher_Cast128 C;
    TBytes A = Hex("0123456712345678234567893456789A"), B = A;
    for (int I = 0; I < Cast128MaintenanceRounds; ++I) {
        C.SetKey(B);
        C.EncryptBlock(A.data(), 0, 0);
        C.EncryptBlock(A.data(), 2, 0);
        C.SetKey(A);
        C.EncryptBlock(B.data(), 0, 0);
        C.EncryptBlock(B.data(), 2, 0);
    }
    EXPECT_EQ(ToHex(A), Cast128MaintenanceA);
    EXPECT_EQ(ToHex(B), Cast128MaintenanceB);
}

TEST(CRCryptoCipher, Rc4KeystreamMatchesPublishedVectors)
{
    struct {
        const char* Key;
        const char* Plain;
        const char* Cipher;
    } const Cases[] = {
        {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"},
        {"\x01\x02\x03\x04\x05", "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", "b2396305f03dc027ccc3524a0a1118a8"},
    };
    for (const auto& Case : Cases) {
        TCipher_RC4 C;
        C.SetKey(Ascii(Case.Key));
        TBytes Expected = Hex(Case.Cipher);
        TBytes Data(Case.Plain, Case.Plain + Expected.size());
        C.EncryptBlock(Data.data(), 0, static_cast<Integer>(Data.size()));
        EXPECT_EQ(ToHex(Data), ToHex(Expected)) << Case.Key;
    }
}

TEST(CRCryptoCipher, CbcOverWholeBlocksIsStandardCbc)
{
    struct {
        std::unique_ptr<TSymmetricAlgorithm> (*Create)();
        const char* Key;
        const char* IV;
        const char* Plain;
        const char* Cipher;
    } const Cases[] = {
        // SP 800-38A F.2.1
        {Make<TCipher_Rijndael>, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
         "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        // FIPS 81 CBC example
        {Make<TCipher_1DES>, "0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
        // Blowfish's published CBC vector (29 bytes of text, zero-filled).
        {Make<TCipher_Blowfish>, "0123456789ABCDEFF0E1D2C3B4A59687", "FEDCBA9876543210",
         "37363534333231204E6F77206973207468652074696D6520666F722000000000",
         "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC"},
    };
    for (const auto& Case : Cases) {
        auto C = Case.Create();
        SCOPED_TRACE(Case.Key);
        C->SetKey(Hex(Case.Key));
        TBytes IV = Hex(Case.IV);
        C->SetIVBytes(IV, 0, static_cast<Integer>(IV.size()));
        TBytes Data = Hex(Case.Plain);
        C->EncryptCBC(Data.data(), 0, static_cast<Integer>(Data.size()), Data.data(), 0);
        EXPECT_EQ(ToHex(Data), ToHex(Hex(Case.Cipher)));
        C->SetIVBytes(IV, 0, static_cast<Integer>(IV.size()));
        C->DecryptCBC(Data.data(), 0, static_cast<Integer>(Data.size()), Data.data(), 0);
        EXPECT_EQ(ToHex(Data), ToHex(Hex(Case.Plain)));
    }
}

TEST(CRCryptoCipher, TripleDesThreeBlockVector)
{
    // SP 800-67's example: three blocks, each on its own (ECB).
    TCipher_3DES C;
    C.SetKey(Hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"));
    TBytes Data = Hex("5468652071756663" "6B2062726F776E20" "666F78206A756D70");
    C.EncryptECB(Data.data(), 0, 24, Data.data(), 0);
    EXPECT_EQ(ToHex(Data), ToHex(Hex("A826FD8CE53B855F" "CCE21C8112256FE6" "68D5C05DD9B6B900")));
    C.DecryptECB(Data.data(), 0, 24, Data.data(), 0);
    EXPECT_EQ(ToHex(Data), ToHex(Hex("5468652071756663" "6B2062726F776E20" "666F78206A756D70")));
}

TEST(CRCryptoCipher, PartialTailsKeepLengthAndInvert)
{
    // Every cipher, CBC and ECB, sizes around the block: the output has the
    // input's length and decrypting restores it.
    std::unique_ptr<TSymmetricAlgorithm> (*Creators[])() = {Make<TCipher_Blowfish>, Make<TCipher_Rijndael>,
                                                            Make<TCipher_1DES>,     Make<TCipher_3DES>,
                                                            Make<TCipher_Cast128>,  Make<TCipher_RC4>};
    for (auto Create : Creators) {
        for (TCipherMode Mode : {cmCBC, cmECB}) {
            for (Integer Size : {1, 7, 13, 16, 31, 33, 45}) {
                auto C = Create();
                const String Name = C->ClassName();
                SCOPED_TRACE(testing::Message() << std::string(Name.begin(), Name.end()) << " mode " << Mode
                                                << " size " << Size);
                TBytes Key(static_cast<std::size_t>(C->GetLegalKeySizes().MinSize / 8), 0x5A);
                C->SetKey(Key);
                TBytes Plain(static_cast<std::size_t>(Size));
                for (Integer I = 0; I < Size; ++I)
                    Plain[I] = static_cast<Byte>(I * 7 + 1);
                TBytes Data = Plain;
                C->SetMode(Mode);
                C->EncodeBuffer(Data.data(), Data.data(), Size);
                EXPECT_NE(Data, Plain);
                // Keying again restarts the vector (and RC4's keystream).
                C->SetKey(Key);
                C->DecodeBuffer(Data.data(), Data.data(), Size);
                EXPECT_EQ(Data, Plain);
            }
        }
    }
}

TEST(CRCryptoCipher, PartialTailFollowsTheFrameRule)
{
    // 13 bytes with an 8-byte block: one CBC block, then 5 bytes XORed with
    // the encryption of that ciphertext block.
    TCipher_Blowfish C, Ref;
    C.SetKey(Ascii("frame key"));
    Ref.SetKey(Ascii("frame key"));
    TBytes Data = Ascii("thirteen byte");
    ASSERT_EQ(Data.size(), 13u);
    TBytes Expected = Data;
    Ref.EncryptBlock(Expected.data(), 0, 0); // vector is zero after SetKey
    TBytes Pad(Expected.begin(), Expected.begin() + 8);
    Ref.EncryptBlock(Pad.data(), 0, 0);
    for (int I = 0; I < 5; ++I)
        Expected[8 + I] ^= Pad[I];
    C.EncryptCBC(Data.data(), 0, 13, Data.data(), 0);
    EXPECT_EQ(ToHex(Data), ToHex(Expected));
}

TEST(CRCryptoCipher, KeyLengthRule)
{
    TCipher_Blowfish C;
    EXPECT_TRUE(C.ValidKeySize(40));
    EXPECT_FALSE(C.ValidKeySize(44));
    C.SetKey(Ascii("12345"));
    EXPECT_EQ(C.GetKeySize(), 5);
    EXPECT_EQ(MessageOf([&] { C.SetKey(Ascii("123")); }),
              u"Length from Encryption key is invalid.\r\nKeysize for TCipher_Blowfish must be 4-56 bytes");
    EXPECT_FALSE(C.GetInitialized());

    TCipher_Rijndael A;
    EXPECT_EQ(A.GetKeySize(), 32);
    EXPECT_NE(MessageOf([&] { A.SetKey(TBytes(20, 1)); }), u"");
    A.SetKey(TBytes(24, 1));
    EXPECT_EQ(A.GetRounds(), 12);
    TCipher_1DES D;
    EXPECT_NE(MessageOf([&] { D.SetKey(TBytes(7, 1)); }), u"");
}

TEST(CRCryptoCipher, VectorHandling)
{
    TCipher_Rijndael C;
    C.SetKey(TBytes(16, 3));
    // SetIVBytes with 8 bytes changes only the first half of the vector:
    // CBC of a zero block then equals the block encryption of V||0.
    TBytes IV = Hex("0102030405060708");
    C.SetIVBytes(IV, 0, 8);
    TBytes Data(16, 0);
    C.EncryptCBC(Data.data(), 0, 16, Data.data(), 0);
    TCipher_Rijndael Ref;
    Ref.SetKey(TBytes(16, 3));
    TBytes Expected = Hex("01020304050607080000000000000000");
    Ref.EncryptBlock(Expected.data(), 0, 0);
    EXPECT_EQ(ToHex(Data), ToHex(Expected));

    for (Integer Count : {0, 17})
        EXPECT_EQ(MessageOf([&] { C.SetIVBuf(Data.data(), 0, Count); }), u"Invalid Initialization Vector");
    EXPECT_EQ(MessageOf([&] { C.SetIV(TBytes()); }), u"Invalid Initialization Vector");
    EXPECT_EQ(MessageOf([&] { C.SetIV(TBytes(17, 0)); }), u"Invalid Initialization Vector");

    TCipher_Blowfish Fresh;
    EXPECT_EQ(MessageOf([&] { Fresh.EncodeBuffer(Data.data(), Data.data(), 8); }),
              u"TCipher_Blowfish is not initialized. Set Key first");
    EXPECT_EQ(Fresh.CreateEncryptor(), nullptr);
    EXPECT_EQ(Fresh.CreateDecryptor(), nullptr);
}

TEST(CRCryptoCipher, ChainActionsRestartAtTheVectorWhileCbcContinues)
{
    TCipher_Blowfish C;
    C.SetKey(Ascii("chain key"));
    TBytes A(24, 0x11), B(24, 0x11);
    C.CodeBuffer(A.data(), 24, paEncode);
    C.CodeBuffer(B.data(), 24, paEncode);
    EXPECT_EQ(A, B);
    C.CodeBuffer(A.data(), 24, paDecode);
    EXPECT_EQ(A, TBytes(24, 0x11));

    // EncryptCBC without a vector continues the chain.
    TBytes X(8, 0x22), Y(8, 0x22);
    C.EncryptCBC(X.data(), 0, 8, X.data(), 0);
    C.EncryptCBC(Y.data(), 0, 8, Y.data(), 0);
    EXPECT_NE(X, Y);
}

TEST(CRCryptoCipher, ChainEncodesInnerFirstAndDecodesOuterFirst)
{
    TCipher_Blowfish Inner;
    TCipher_Rijndael Outer(&Inner);
    Inner.SetKey(Ascii("inner"));
    Outer.SetKey(TBytes(16, 9));
    TBytes Data(32, 0x42), Expected(32, 0x42);
    Outer.CodeBuffer(Data.data(), 32, paEncode);
    Inner.CodeBuffer(Expected.data(), 32, paEncode);
    Outer.SetProtection(nullptr);
    Outer.CodeBuffer(Expected.data(), 32, paEncode);
    EXPECT_EQ(ToHex(Data), ToHex(Expected));

    Outer.SetProtection(&Inner);
    Outer.CodeBuffer(Data.data(), 32, paDecode);
    EXPECT_EQ(Data, TBytes(32, 0x42));
}

TEST(CRCryptoCipher, CircularChainIsRefused)
{
    TCipher_Blowfish A, B, C;
    B.SetProtection(&C);
    C.SetProtection(&A);
    EXPECT_EQ(MessageOf([&] { A.SetProtection(&B); }), u"Circular Protection detected, Protection Object is invalid");
    EXPECT_EQ(A.GetProtection(), nullptr);
    EXPECT_EQ(MessageOf([&] { A.SetProtection(&A); }), u"Circular Protection detected, Protection Object is invalid");
}

TEST(CRCryptoCipher, ScrambleBufferIsTheDocumentedGenerator)
{
    // Over zeros: state = state * 134775813 + 1, output its top byte.
    Byte Buf[4] = {};
    LongWord State = ScrambleBuffer(1, Buf, 4);
    LongWord S = 1;
    for (Byte B : Buf) {
        S = S * 134775813u + 1u;
        EXPECT_EQ(B, static_cast<Byte>(S >> 24));
    }
    EXPECT_EQ(State, S);
    EXPECT_EQ(ScrambleBuffer(77, nullptr, 4), 77u);
}

TEST(CRCryptoCipher, GeneratedKeysAndVectorsAreNotTimeDerived)
{
    // Generated back to back, within one clock tick: a clock-seeded
    // generator would hand both objects the same key and vector.
    TCipher_Blowfish A, B;
    A.GenerateKey();
    B.GenerateKey();
    EXPECT_EQ(A.GetKeySize(), 56);
    A.GenerateIV();
    B.GenerateIV();
    TBytes X(16, 0), Y(16, 0);
    A.EncodeBuffer(X.data(), X.data(), 16);
    B.EncodeBuffer(Y.data(), Y.data(), 16);
    EXPECT_NE(X, Y);

    // Same key, generated vectors: the first block differs.
    TCipher_Blowfish C, D;
    C.SetKey(Ascii("fixed key"));
    D.SetKey(Ascii("fixed key"));
    C.GenerateIV();
    D.GenerateIV();
    X.assign(8, 0);
    Y.assign(8, 0);
    C.EncodeBuffer(X.data(), X.data(), 8);
    D.EncodeBuffer(Y.data(), Y.data(), 8);
    EXPECT_NE(X, Y);
}
