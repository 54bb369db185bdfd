// Our ciphers, SHA-1 and encrypted field values against OpenSSL's libcrypto
// in the same run: AES-128-CBC, Blowfish-CBC and SHA-1 over 64 MB, and
// 1,000,000 short (20-byte) field values encrypted and decrypted, against
// the same stored format built on libcrypto. Goal: within 2x everywhere.
//
// Our AES uses lookup tables, so OpenSSL's AES instructions are switched off
// (OPENSSL_ia32cap) for a like-for-like comparison; libcrypto reads that
// mask when it is loaded, so the program restarts itself with it set.
#include "benchmarks/BenchSupport.h"
#include "store/CRCipher.h"
#include "store/CREncryption.h"
#include "store/CRHash.h"
#include "store/MemData.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t BulkSize = 64u << 20;
constexpr int FieldValues = 1000000;
constexpr int FieldSize = 20;
// AES-NI and PCLMULQDQ off; everything else as detected.
constexpr const char* CapabilityMask = "~0x200000200000000";

std::vector<Byte>& Bulk()
{
    static std::vector<Byte> Data = [] {
        std::vector<Byte> D(BulkSize);
        for (std::size_t I = 0; I < D.size(); ++I)
            D[I] = static_cast<Byte>(I * 131 + (I >> 9));
        return D;
    }();
    return Data;
}

void Need(bool Ok, const char* What)
{
    if (!Ok)
        throw std::runtime_error(What);
}

// ---------------------------------------------------------------------------
// Bulk ciphers and SHA-1

template <class C>
void OursCbc(benchmark::State& St, int KeyBytes)
{
    C Cipher;
    Cipher.SetKey(TBytes(static_cast<std::size_t>(KeyBytes), 0x42));
    auto& Data = Bulk();
    for (auto _ : St) {
        Cipher.EncryptCBC(Data.data(), 0, static_cast<Integer>(Data.size()), Data.data(), 0);
        benchmark::DoNotOptimize(Data.data());
    }
    St.SetBytesProcessed(static_cast<int64_t>(St.iterations()) * static_cast<int64_t>(BulkSize));
}

void OpenSslCbc(benchmark::State& St, const EVP_CIPHER* Kind, int KeyBytes)
{
    Need(Kind != nullptr, "cipher not available");
    std::vector<unsigned char> Key(static_cast<std::size_t>(KeyBytes), 0x42), IV(16, 0);
    EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
    Need(EVP_EncryptInit_ex2(Ctx, Kind, nullptr, nullptr, nullptr) == 1, "init");
    Need(EVP_CIPHER_CTX_set_key_length(Ctx, KeyBytes) == 1, "key length");
    Need(EVP_EncryptInit_ex2(Ctx, nullptr, Key.data(), IV.data(), nullptr) == 1, "key");
    EVP_CIPHER_CTX_set_padding(Ctx, 0);
    auto& Data = Bulk();
    for (auto _ : St) {
        int Out = 0;
        Need(EVP_EncryptUpdate(Ctx, Data.data(), &Out, Data.data(), static_cast<int>(Data.size())) == 1, "update");
        benchmark::DoNotOptimize(Data.data());
    }
    EVP_CIPHER_CTX_free(Ctx);
    St.SetBytesProcessed(static_cast<int64_t>(St.iterations()) * static_cast<int64_t>(BulkSize));
}

void OursSha1(benchmark::State& St)
{
    THash_SHA1 Hash;
    auto& Data = Bulk();
    for (auto _ : St) {
        Hash.Init();
        Hash.Calc(Data.data(), static_cast<Integer>(Data.size()));
        Hash.Done();
        benchmark::DoNotOptimize(Hash.DigestKey());
    }
    St.SetBytesProcessed(static_cast<int64_t>(St.iterations()) * static_cast<int64_t>(BulkSize));
}

void OpenSslSha1(benchmark::State& St)
{
    auto& Data = Bulk();
    unsigned char Digest[20];
    for (auto _ : St) {
        unsigned int Len = 0;
        Need(EVP_Digest(Data.data(), Data.size(), Digest, &Len, EVP_sha1(), nullptr) == 1, "digest");
        benchmark::DoNotOptimize(Digest);
    }
    St.SetBytesProcessed(static_cast<int64_t>(St.iterations()) * static_cast<int64_t>(BulkSize));
}

// ---------------------------------------------------------------------------
// Field values: Blowfish with SHA-1, tag and digest, as bytes.

void OursFieldValues(benchmark::State& St)
{
    TCREncryptor E(nullptr);
    E.SetPassword(u"benchmark");
    const char Plain[FieldSize + 1] = "ticket 0000042, ring";
    for (auto _ : St) {
        for (int I = 0; I < FieldValues; ++I) {
            Cardinal Length = FieldSize;
            TBytes Value = E.EncryptValue(Plain, dtBytes, Length).AsBytes();
            if (!E.DecryptValue(Value.data(), dtBytes, Length) || Length != FieldSize)
                throw std::runtime_error("round trip");
        }
    }
}

// The same stored format on libcrypto: key from SHA-1 and MD5 of the
// password, Blowfish-CBC with the format's tail rule, SHA-1 digest.
class TOpenSslFormat {
public:
    TOpenSslFormat()
    {
        const String Password = u"benchmark";
        std::vector<unsigned char> Utf16;
        for (Char C : Password) {
            Utf16.push_back(static_cast<unsigned char>(C));
            Utf16.push_back(static_cast<unsigned char>(C >> 8));
        }
        unsigned char Key[36];
        unsigned int Len = 0;
        EVP_Digest(Utf16.data(), Utf16.size(), Key, &Len, EVP_sha1(), nullptr);
        EVP_Digest(Utf16.data(), Utf16.size(), Key + 20, &Len, EVP_md5(), nullptr);
        FCbc = Make(EVP_bf_cbc(), Key);
        FCbcDec = Make(EVP_bf_cbc(), Key, false);
        FEcb = Make(EVP_bf_ecb(), Key);
    }
    ~TOpenSslFormat()
    {
        EVP_CIPHER_CTX_free(FCbc);
        EVP_CIPHER_CTX_free(FCbcDec);
        EVP_CIPHER_CTX_free(FEcb);
    }

    std::vector<unsigned char> Encrypt(const unsigned char* Data, int L)
    {
        const int H = 20, B = 8, P = B * ((L + H + 8) / B + 1), Region = P - H;
        std::vector<unsigned char> Out(static_cast<std::size_t>(24 + P));
        std::memcpy(Out.data(), EncryptionTag, 16);
        RAND_bytes(Out.data() + 16, 8);
        const unsigned int Marker = 0xBAADF00D;
        std::memcpy(Out.data() + 24, &Marker, 4);
        std::memcpy(Out.data() + 28, &L, 4);
        std::memcpy(Out.data() + 32, Data, static_cast<std::size_t>(L));
        RAND_bytes(Out.data() + 32 + L, P - (L + H + 8));
        unsigned int Len = 0;
        EVP_Digest(Data, static_cast<std::size_t>(L), Out.data() + 24 + Region, &Len, EVP_sha1(), nullptr);
        Crypt(FCbc, Out.data() + 16, Out.data() + 24, Region, true);
        return Out;
    }

    int Decrypt(unsigned char* Value, int Size)
    {
        const int H = 20, Region = Size - 24 - H;
        Crypt(FCbcDec, Value + 16, Value + 24, Region, false);
        unsigned int Marker, L;
        std::memcpy(&Marker, Value + 24, 4);
        std::memcpy(&L, Value + 28, 4);
        if (Marker != 0xBAADF00D || static_cast<int>(L) > Region - 8)
            return -1;
        unsigned char Digest[20];
        unsigned int Len = 0;
        EVP_Digest(Value + 32, L, Digest, &Len, EVP_sha1(), nullptr);
        return std::memcmp(Digest, Value + 24 + Region, 20) == 0 ? static_cast<int>(L) : -1;
    }

private:
    static EVP_CIPHER_CTX* Make(const EVP_CIPHER* Kind, const unsigned char* Key, bool Encrypt = true)
    {
        Need(Kind != nullptr, "Blowfish not available");
        EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
        Need(EVP_CipherInit_ex2(Ctx, Kind, nullptr, nullptr, Encrypt ? 1 : 0, nullptr) == 1, "init");
        Need(EVP_CIPHER_CTX_set_key_length(Ctx, 32) == 1, "key length");
        Need(EVP_CipherInit_ex2(Ctx, nullptr, Key, nullptr, Encrypt ? 1 : 0, nullptr) == 1, "key");
        EVP_CIPHER_CTX_set_padding(Ctx, 0);
        return Ctx;
    }

    // CBC over the whole blocks from the 8-byte vector; a partial tail is
    // XORed with the encryption of the last chaining value.
    void Crypt(EVP_CIPHER_CTX* Cbc, const unsigned char* IV, unsigned char* Data, int Size, bool Encrypt)
    {
        const int Whole = Size / 8 * 8;
        unsigned char Chain[8];
        if (Whole == 0)
            std::memcpy(Chain, IV, 8);
        else if (!Encrypt)
            std::memcpy(Chain, Data + Whole - 8, 8);
        int Out = 0;
        Need(EVP_CipherInit_ex2(Cbc, nullptr, nullptr, IV, Encrypt ? 1 : 0, nullptr) == 1, "iv");
        if (Whole > 0)
            Need(EVP_CipherUpdate(Cbc, Data, &Out, Data, Whole) == 1, "cbc");
        if (Whole > 0 && Encrypt)
            std::memcpy(Chain, Data + Whole - 8, 8);
        if (Size > Whole) {
            unsigned char Pad[8];
            Need(EVP_CipherUpdate(FEcb, Pad, &Out, Chain, 8) == 1, "ecb");
            for (int I = 0; I < Size - Whole; ++I)
                Data[Whole + I] ^= Pad[I];
        }
    }

    EVP_CIPHER_CTX* FCbc = nullptr;
    EVP_CIPHER_CTX* FCbcDec = nullptr;
    EVP_CIPHER_CTX* FEcb = nullptr;
};

void OpenSslFieldValues(benchmark::State& St)
{
    TOpenSslFormat F;
    const unsigned char Plain[FieldSize + 1] = "ticket 0000042, ring";
    for (auto _ : St) {
        for (int I = 0; I < FieldValues; ++I) {
            std::vector<unsigned char> Value = F.Encrypt(Plain, FieldSize);
            if (F.Decrypt(Value.data(), static_cast<int>(Value.size())) != FieldSize)
                throw std::runtime_error("round trip");
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv("OPENSSL_ia32cap") == nullptr) {
        ::setenv("OPENSSL_ia32cap", CapabilityMask, 1);
        ::execv("/proc/self/exe", argv);
        // Could not restart: run with the hardware instructions on.
    }
    // Blowfish lives in OpenSSL's legacy provider.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");

    // Run names carry no suffix (no fixed iteration count or minimum time),
    // so that the goals below can name them.
    auto Bytes = [](auto* B) { return B->Unit(benchmark::kMillisecond); };
    Bytes(benchmark::RegisterBenchmark("Ours/AES-128-CBC", OursCbc<TCipher_Rijndael>, 16));
    Bytes(benchmark::RegisterBenchmark("OpenSSL/AES-128-CBC", OpenSslCbc, EVP_aes_128_cbc(), 16));
    Bytes(benchmark::RegisterBenchmark("Ours/Blowfish-CBC", OursCbc<TCipher_Blowfish>, 16));
    Bytes(benchmark::RegisterBenchmark("OpenSSL/Blowfish-CBC", OpenSslCbc, EVP_bf_cbc(), 16));
    Bytes(benchmark::RegisterBenchmark("Ours/SHA-1", OursSha1));
    Bytes(benchmark::RegisterBenchmark("OpenSSL/SHA-1", OpenSslSha1));
    Bytes(benchmark::RegisterBenchmark("Ours/FieldValues", OursFieldValues));
    Bytes(benchmark::RegisterBenchmark("OpenSSL/FieldValues", OpenSslFieldValues));
    return bench::RunWithRatios(argc, argv, "Our time over OpenSSL's (AES instructions off):",
                                {{"Ours/AES-128-CBC", "OpenSSL/AES-128-CBC", 2.0},
                                 {"Ours/Blowfish-CBC", "OpenSSL/Blowfish-CBC", 2.0},
                                 {"Ours/SHA-1", "OpenSSL/SHA-1", 2.0},
                                 {"Ours/FieldValues", "OpenSSL/FieldValues", 2.0}});
}
