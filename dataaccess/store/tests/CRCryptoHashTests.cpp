// The hash functions against their standards' published digests, and the
// hash frame's stream operations.
#include "store/CRHash.h"

#include "store/CRCipher.h"

#include "CRCryptoTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace cryptotest;

namespace {

// Hashes Message in one Calc and again in uneven pieces; both must agree.
std::string Digest(THash_MD4& Hash, const std::string& Message)
{
    Hash.Init();
    Hash.Calc(Message.data(), static_cast<Integer>(Message.size()));
    Hash.Done();
    std::string Whole = ToHex(static_cast<const Byte*>(Hash.DigestKey()), Hash.DigestKeySize());
    Hash.Init();
    for (std::size_t I = 0; I < Message.size();) {
        std::size_t N = std::min<std::size_t>(1 + I % 37, Message.size() - I);
        Hash.Calc(Message.data() + I, static_cast<Integer>(N));
        I += N;
    }
    Hash.Done();
    EXPECT_EQ(ToHex(static_cast<const Byte*>(Hash.DigestKey()), Hash.DigestKeySize()), Whole) << "pieces";
    return Whole;
}

template <class H>
std::unique_ptr<THash_MD4> CryptoHashMake()
{
    return std::make_unique<H>();
}

const std::string Digits80 = "1234567890123456789012345678901234567890123456789012345678901234567890123456789012345678"
                             "90";

} // namespace

TEST(CRCryptoHash, PublishedDigests)
{
    // SHA-1 runs on the SHA instructions where the processor has them; the
    // second pass checks the portable transform.
    for (bool Extensions : {true, false}) {
        AllowShaExtensions(Extensions);
        SCOPED_TRACE(Extensions ? "SHA instructions allowed" : "portable");
        struct {
            std::unique_ptr<THash_MD4> (*Create)();
            std::string Message;
            const char* Digest;
        } const Cases[] = {
            // RFC 1320
            {CryptoHashMake<THash_MD4>, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
            {CryptoHashMake<THash_MD4>, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
            {CryptoHashMake<THash_MD4>, "message digest", "d9130a8164549fe818874806e1c7014b"},
            {CryptoHashMake<THash_MD4>, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
            {CryptoHashMake<THash_MD4>, Digits80.substr(0, 80), "e33b4ddc9c38f2199c3e7b164fcc0536"},
            // RFC 1321
            {CryptoHashMake<THash_MD5>, "", "d41d8cd98f00b204e9800998ecf8427e"},
            {CryptoHashMake<THash_MD5>, "abc", "900150983cd24fb0d6963f7d28e17f72"},
            {CryptoHashMake<THash_MD5>, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
            {CryptoHashMake<THash_MD5>, Digits80.substr(0, 80), "57edf4a22be3c955ac49da2e2107b67a"},
            // RIPEMD-160 paper
            {CryptoHashMake<THash_RipeMD160>, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
            {CryptoHashMake<THash_RipeMD160>, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
            {CryptoHashMake<THash_RipeMD160>, "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
            {CryptoHashMake<THash_RipeMD160>, Digits80.substr(0, 80), "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
            // FIPS 180: SHA-0 and SHA-1 (the 56-byte message needs a block of
            // its own for the length)
            {CryptoHashMake<THash_SHA>, "abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
            {CryptoHashMake<THash_SHA>, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
             "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
            {CryptoHashMake<THash_SHA1>, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
            {CryptoHashMake<THash_SHA1>, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
            {CryptoHashMake<THash_SHA1>, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
             "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
            // Lengths 55, 56 and 64: the length field in the last data block,
            // just past it, and after a whole block.
            {CryptoHashMake<THash_MD5>, std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
            {CryptoHashMake<THash_MD5>, std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
            {CryptoHashMake<THash_MD5>, std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
            {CryptoHashMake<THash_SHA1>, std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
            {CryptoHashMake<THash_SHA1>, std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
            {CryptoHashMake<THash_SHA1>, std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
            {CryptoHashMake<THash_RipeMD160>, std::string(55, 'a'), "0d8a8c9063a48576a7c97e9f95253a6e53ff6765"},
            {CryptoHashMake<THash_RipeMD160>, std::string(56, 'a'), "e72334b46c83cc70bef979e15453706c95b888be"},
            {CryptoHashMake<THash_RipeMD160>, std::string(64, 'a'), "9dfb7d374ad924f3f88de96291c33e9abed53e32"},
        };
        for (const auto& Case : Cases) {
            auto Hash = Case.Create();
            const String Name = Hash->ClassName();
            SCOPED_TRACE(std::string(Name.begin(), Name.end()) + " of " + std::to_string(Case.Message.size()) + " bytes");
            EXPECT_EQ(Digest(*Hash, Case.Message), Case.Digest);
        }
    }
    AllowShaExtensions(true);
}

TEST(CRCryptoHash, MillionA)
{
    THash_SHA1 Hash;
    std::string Block(1000, 'a');
    for (int I = 0; I < 1000; ++I)
        Hash.Calc(Block.data(), 1000);
    Hash.Done();
    EXPECT_EQ(ToHex(static_cast<const Byte*>(Hash.DigestKey()), 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(CRCryptoHash, StreamClassesComputeAndReset)
{
    TSHA1CryptoServiceProvider SHA1;
    TMD5CryptoServiceProvider MD5;
    const TBytes ABC = Ascii("abc");
    EXPECT_EQ(ToHex(SHA1.ComputeHash(ABC)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Ready for the next message: the same input gives the same digest.
    EXPECT_EQ(ToHex(SHA1.ComputeHash(ABC)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(ToHex(MD5.ComputeHash(ABC)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(SHA1.GetHashSize(), 160);
    EXPECT_EQ(MD5.GetHashSize(), 128);

    // Transform in pieces, then the final block.
    TBytes Msg = Ascii("message digest"), Out;
    MD5.Initialize();
    EXPECT_EQ(MD5.TransformBlock(Msg, 0, 7, Out, 0), 7);
    EXPECT_EQ(MD5.GetState(), 1);
    EXPECT_EQ(TBytes(Out.begin(), Out.begin() + 7), TBytes(Msg.begin(), Msg.begin() + 7));
    MD5.TransformFinalBlock(Msg, 7, 7);
    EXPECT_EQ(MD5.GetState(), 0);
    EXPECT_EQ(ToHex(MD5.GetHash()), "f96b697d7cb7938d525a2f31aaf161d0");

    THashAlgorithm Plain;
    EXPECT_THROW(Plain.Initialize(), ENotImplemented);
    EXPECT_THROW(Plain.FeedBytes(ABC, 0, 3), ENotImplemented);
}

TEST(CRCryptoHash, DoneRunsTheChainOverTheDigest)
{
    TCipher_Blowfish Cipher;
    Cipher.SetKey(Ascii("digest key"));
    THash_SHA1 Hash(&Cipher);
    Hash.Calc("abc", 3);
    Hash.Done();
    TBytes Expected = Hex("a9993e364706816aba3e25717850c26c9cd0d89d");
    Cipher.CodeBuffer(Expected.data(), 20, paScramble);
    EXPECT_EQ(ToHex(static_cast<const Byte*>(Hash.DigestKey()), 20), ToHex(Expected));
}
