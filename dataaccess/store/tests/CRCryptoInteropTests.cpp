// Interoperability: values written by the encryptor are decrypted by an
// independent implementation (tests/crypto_interop.py over Python's
// `cryptography` package) from the key derivation and format alone, and the
// encryptor decrypts values that the script wrote.
#include "store/CREncryption.h"

#include "store/MemData.h"

#include "CRCryptoTestSupport.h"
#include "../../../pallixlog/tests/PythonPeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace cryptotest;

namespace {

struct TAlgorithmName {
    const char* Name;
    TCREncryptionAlgorithm Algorithm;
};
const TAlgorithmName Algorithms[] = {{"blowfish", eaBlowfish}, {"aes128", eaAES128}, {"3des", eaTripleDES}};

struct THashName {
    const char* Name;
    TCRHashAlgorithm Hash;
    TCREncDataHeader Header;
};
const THashName Hashes[] = {{"sha1", haSHA1, ehTagAndHash}, {"md5", haMD5, ehTagAndHash}, {"none", haSHA1, ehTag}};

std::string Python()
{
    // The distribution's interpreter carries the distribution's package.
    for (const char* Candidate : {"/usr/bin/python3", "python3"}) {
        std::string Probe = std::string(Candidate) + " -c 'import cryptography' >/dev/null 2>&1";
        if (std::system(Probe.c_str()) == 0)
            return Candidate;
    }
    return "";
}

String Utf16(const std::string& S)
{
    return String(S.begin(), S.end());
}

} // namespace

TEST(CRCryptoInterop, IndependentImplementationReadsAndWritesValues)
{
    const std::string Interpreter = Python();
    if (Interpreter.empty())
        GTEST_SKIP() << "python3 with the cryptography package is not installed";
    const auto Dir = std::filesystem::temp_directory_path() / ("crypto_interop_" + std::to_string(::getpid()));
    std::filesystem::create_directories(Dir);
    const auto In = Dir / "ours.txt", Out = Dir / "theirs.txt";

    {
        std::ofstream F(In);
        int Serial = 0;
        for (const auto& A : Algorithms) {
            for (const auto& H : Hashes) {
                for (std::string Plain : {std::string(), std::string("x"), std::string("pawn value, 23 bytes..."),
                                          std::string(200, '\x5a')}) {
                    Plain += std::to_string(Serial++); // keeps the values apart
                    const std::string Password = std::string("pw-") + A.Name;
                    TCREncryptor E(nullptr);
                    E.SetEncryptionAlgorithm(A.Algorithm);
                    E.SetHashAlgorithm(H.Hash);
                    E.SetDataHeader(H.Header);
                    E.SetPassword(Utf16(Password));
                    Cardinal Length = static_cast<Cardinal>(Plain.size());
                    TBytes Value = E.EncryptValue(Plain.data(), dtBytes, Length).AsBytes();
                    F << A.Name << ' ' << H.Name << ' ' << ToHex(Ascii(Password)) << ' ' << ToHex(Ascii(Plain)) << ' '
                      << ToHex(Value) << '\n';
                }
                // The empty value too.
                TCREncryptor E(nullptr);
                E.SetEncryptionAlgorithm(A.Algorithm);
                E.SetHashAlgorithm(H.Hash);
                E.SetDataHeader(H.Header);
                E.SetPassword(u"pw-empty");
                Cardinal Length = 0;
                TBytes Value = E.EncryptValue(nullptr, dtBytes, Length).AsBytes();
                F << A.Name << ' ' << H.Name << ' ' << ToHex(Ascii("pw-empty")) << " - " << ToHex(Value) << '\n';
            }
        }
    }

    const auto Script = peertest::SourcePath("dataaccess/store/tests/crypto_interop.py");
    const std::string Command = Interpreter + " " + Script.string() + " " + In.string() + " " + Out.string() + " 2>&1";
    std::string Report;
    FILE* Pipe = ::popen(Command.c_str(), "r");
    ASSERT_NE(Pipe, nullptr);
    char Buf[256];
    while (std::fgets(Buf, sizeof Buf, Pipe))
        Report += Buf;
    const int Status = ::pclose(Pipe);
    EXPECT_EQ(Status, 0) << Report;
    EXPECT_NE(Report.find("45 checked, 0 failed"), std::string::npos) << Report;

    std::ifstream F(Out);
    std::string Line;
    int Decrypted = 0;
    while (std::getline(F, Line)) {
        std::istringstream S(Line);
        std::string Name, HashName, PasswordHex, PlainHex, ValueHex;
        S >> Name >> HashName >> PasswordHex >> PlainHex >> ValueHex;
        TCREncryptor E(nullptr);
        for (const auto& A : Algorithms)
            if (Name == A.Name)
                E.SetEncryptionAlgorithm(A.Algorithm);
        for (const auto& H : Hashes) {
            if (HashName == H.Name) {
                E.SetHashAlgorithm(H.Hash);
                E.SetDataHeader(H.Header);
            }
        }
        TBytes Password = Hex(PasswordHex);
        E.SetPassword(Utf16(std::string(Password.begin(), Password.end())));
        // Hexadecimal text as a string column holds it.
        std::string Text = ValueHex + '\0';
        Cardinal Length = 0;
        ASSERT_TRUE(E.DecryptValue(Text.data(), dtAStr, Length)) << Line;
        const TBytes Expected = PlainHex == "-" ? TBytes() : Hex(PlainHex);
        EXPECT_EQ(ToHex(reinterpret_cast<const Byte*>(Text.data()), Length), ToHex(Expected)) << Line;
        ++Decrypted;
    }
    EXPECT_EQ(Decrypted, 3 * 3 * 4);
    std::filesystem::remove_all(Dir);
}
