// Encrypted field values: sizes, round trips in every form, the stored
// format read back by hand, detection, digest errors and blob values.
#include "store/CREncryption.h"

#include "classes/Filer.h"
#include "store/CRCipher.h"
#include "store/MemData.h"
#include "store/MemDataBlob.h"

#include "CRCryptoTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace cryptotest;

namespace {

TBytes EncryptBytes(TCREncryptor& E, const std::string& Plain, Cardinal* OutLength = nullptr)
{
    Cardinal Length = static_cast<Cardinal>(Plain.size());
    Variant V = E.EncryptValue(Plain.data(), dtBytes, Length);
    if (OutLength)
        *OutLength = Length;
    TBytes Out = V.AsBytes();
    EXPECT_EQ(Out.size(), Length);
    return Out;
}

// Decrypts a byte value; returns the plaintext or "<false>".
std::string DecryptBytes(TCREncryptor& E, TBytes Value)
{
    Cardinal Length = static_cast<Cardinal>(Value.size());
    if (!E.DecryptValue(Value.data(), dtBytes, Length))
        return "<false>";
    return std::string(Value.begin(), Value.begin() + Length);
}

struct TBlobRef {
    TBlob* Blob;
    explicit TBlobRef(TBlob* B) : Blob(B) {}
    ~TBlobRef() { Blob->Free(); }
};

} // namespace

TEST(CRCryptoEncryption, EncryptedSizes)
{
    struct {
        TCREncryptionAlgorithm Algorithm;
        TCREncDataHeader Header;
        int Plain;
        Cardinal Stored;
    } const Cases[] = {
        {eaBlowfish, ehTagAndHash, 0, 56}, {eaBlowfish, ehTagAndHash, 4, 64}, {eaAES128, ehTagAndHash, 10, 72},
        {eaAES128, ehTag, 10, 56},         {eaBlowfish, ehNone, 13, 13},      {eaRC4, ehTagAndHash, 0, 56},
    };
    for (const auto& Case : Cases) {
        TCREncryptor E(nullptr);
        E.SetEncryptionAlgorithm(Case.Algorithm);
        E.SetDataHeader(Case.Header);
        E.SetPassword(u"size");
        Cardinal Length = 0;
        EncryptBytes(E, std::string(Case.Plain, 'x'), &Length);
        EXPECT_EQ(Length, Case.Stored) << Case.Algorithm << "/" << Case.Header << "/" << Case.Plain;
    }
    // The text form: two upper-case digits per byte.
    TCREncryptor E(nullptr);
    E.SetPassword(u"size");
    Cardinal Length = 0;
    Variant V = E.EncryptValue(nullptr, dtAStr, Length);
    EXPECT_EQ(Length, 112u);
    AnsiString Text = V.AsAnsiString();
    EXPECT_EQ(Text.size(), 112u);
    EXPECT_EQ(Text.substr(0, 32), "C544E5292C9C42A5B94FE27912702901");
}

TEST(CRCryptoEncryption, RoundTripsInEveryForm)
{
    const std::string Plain = "Pawn ticket 0042: gold ring, 14k";
    for (TCREncryptionAlgorithm A : {eaTripleDES, eaBlowfish, eaAES128, eaAES192, eaAES256, eaCast128, eaRC4}) {
        for (TCREncDataHeader H : {ehTagAndHash, ehTag, ehNone}) {
            for (TCRHashAlgorithm Hash : {haSHA1, haMD5}) {
                SCOPED_TRACE(testing::Message() << "algorithm " << A << " header " << H << " hash " << Hash);
                TCREncryptor E(nullptr);
                E.SetEncryptionAlgorithm(A);
                E.SetDataHeader(H);
                E.SetHashAlgorithm(Hash);
                E.SetPassword(u"pa\u00DFword");

                // Bytes.
                EXPECT_EQ(DecryptBytes(E, EncryptBytes(E, Plain)), Plain);

                // 8-bit text, zero-terminated as a record holds it.
                Cardinal Length = static_cast<Cardinal>(Plain.size());
                AnsiString Text = E.EncryptValue(Plain.data(), dtAStr, Length).AsAnsiString();
                EXPECT_EQ(Text.size(), Length);
                std::string Buf = Text + '\0';
                ASSERT_TRUE(E.DecryptValue(Buf.data(), dtAStr, Length));
                EXPECT_EQ(Buf.substr(0, Length), Plain);

                // UTF-16 text.
                Length = static_cast<Cardinal>(Plain.size());
                String Wide = E.EncryptValue(Plain.data(), dtWStr, Length).AsString();
                EXPECT_EQ(Wide.size(), Length);
                String WBuf = Wide + u'\0';
                ASSERT_TRUE(E.DecryptValue(WBuf.data(), dtWStr, Length));
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(WBuf.data()), Length), Plain);

                if (H != ehNone) {
                    // A new vector and fill each time.
                    EXPECT_NE(EncryptBytes(E, Plain), EncryptBytes(E, Plain));
                    EXPECT_EQ(DecryptBytes(E, EncryptBytes(E, "")), "");
                }
            }
        }
    }
}

TEST(CRCryptoEncryption, StoredFormatReadsBackFromKeyAndLayout)
{
    // Decode one value by hand: key = SHA-1 then MD5 of the password's
    // UTF-16 bytes, Blowfish takes 32 of them; region from offset 24 in CBC
    // from the stored vector; digest in clear after it.
    TCREncryptor E(nullptr);
    E.SetPassword(u"secret");
    const std::string Plain = "0123456789abc";
    TBytes Value = EncryptBytes(E, Plain);
    ASSERT_EQ(Value.size(), 24u + 48u); // L + H + 8 = 41 -> P = 48
    EXPECT_EQ(TBytes(Value.begin(), Value.begin() + 16), TBytes(EncryptionTag, EncryptionTag + 16));

    TBytes Utf16;
    for (char C : std::string("secret")) {
        Utf16.push_back(static_cast<Byte>(C));
        Utf16.push_back(0);
    }
    TSHA1CryptoServiceProvider SHA1;
    TMD5CryptoServiceProvider MD5;
    TBytes Key = SHA1.ComputeHash(Utf16), M = MD5.ComputeHash(Utf16);
    Key.insert(Key.end(), M.begin(), M.end());
    TCipher_Blowfish C;
    C.SetKey(Key.data(), 32);
    C.SetIVBytes(Value, 16, 8);
    const Integer Region = 48 - 20;
    C.DecryptCBC(Value.data(), 24, Region, Value.data(), 24);
    EXPECT_EQ(ToHex(Value.data() + 24, 4), "0df0adba");
    EXPECT_EQ(Value[28], Plain.size());
    EXPECT_EQ(std::string(Value.begin() + 32, Value.begin() + 32 + 13), Plain);
    TBytes Digest = SHA1.ComputeHash(Ascii(Plain));
    EXPECT_EQ(TBytes(Value.begin() + 24 + Region, Value.end()), Digest);
}

TEST(CRCryptoEncryption, PlainValuesAreDetected)
{
    TCREncryptor E(nullptr);
    E.SetPassword(u"detect");
    // Short text, and text whose first 32 characters are not the tag.
    for (std::string Text : {std::string("plain value"),
                             std::string("C544E5292C9C42A5B94FE27912702902") + std::string(80, '0')}) {
        std::string Buf = Text + '\0';
        Cardinal Length = 0;
        EXPECT_FALSE(E.DecryptValue(Buf.data(), dtAStr, Length));
        EXPECT_EQ(Length, Text.size());
        EXPECT_EQ(Buf.substr(0, Text.size()), Text);
        String Wide(Text.begin(), Text.end());
        Wide += u'\0';
        EXPECT_FALSE(E.DecryptValue(Wide.data(), dtWStr, Length));
        EXPECT_EQ(Length, Text.size());
    }
    TBytes Bytes = Ascii("raw bytes, not ours");
    Cardinal Length = static_cast<Cardinal>(Bytes.size());
    EXPECT_FALSE(E.DecryptValue(Bytes.data(), dtBytes, Length));
    EXPECT_EQ(Length, Bytes.size());
}

TEST(CRCryptoEncryption, Errors)
{
    TCREncryptor E(nullptr);
    Cardinal Length = 3;
    EXPECT_EQ(MessageOf([&] { E.EncryptValue("abc", dtBytes, Length); }), u"Key is invalid. Set Key or Password first");
    E.SetPassword(u"x");
    EXPECT_EQ(MessageOf([&] { E.SetPassword(u""); }), u"Key is invalid. Set Key or Password first");

    E.SetPassword(u"errors");
    Length = 3;
    EXPECT_EQ(MessageOf([&] { E.EncryptValue("abc", dtInt32, Length); }), u"Data type cannot be encrypted: 4");
    TBytes Value = EncryptBytes(E, "abc");
    Length = static_cast<Cardinal>(Value.size());
    EXPECT_EQ(MessageOf([&] { E.DecryptValue(Value.data(), dtInt32, Length); }), u"Data type cannot be encrypted: 4");

    // Too short for a digest and header; not a whole number of blocks.
    for (std::size_t Size : {16u + 30u, 24u + 45u}) {
        TBytes Bad(EncryptionTag, EncryptionTag + 16);
        Bad.resize(Size, 0x01);
        Length = static_cast<Cardinal>(Bad.size());
        EXPECT_EQ(MessageOf([&] { E.DecryptValue(Bad.data(), dtBytes, Length); }), u"Invalid encrypted data size")
            << Size;
    }

    // A key of illegal length for the algorithm.
    Byte Key[3] = {1, 2, 3};
    EXPECT_EQ(MessageOf([&] { E.SetKey(Key, 3); }),
              u"Length from Encryption key is invalid.\r\nKeysize for TCipher_Blowfish must be 4-56 bytes");
    // An empty key leaves neither key nor password.
    EXPECT_EQ(MessageOf([&] { E.SetKey(Key, 0); }), u"Key is invalid. Set Key or Password first");
    Length = 1;
    EXPECT_EQ(MessageOf([&] { E.EncryptValue("a", dtBytes, Length); }), u"Key is invalid. Set Key or Password first");
}

TEST(CRCryptoEncryption, DirectKeyTakesPrecedence)
{
    TCREncryptor A(nullptr), B(nullptr);
    TBytes Key = Ascii("0123456789abcdef");
    A.SetPassword(u"ignored");
    A.SetKey(Key, 0, 16);
    EXPECT_EQ(A.GetPassword(), u"");
    B.SetKey(Key.data(), 16);
    EXPECT_EQ(DecryptBytes(B, EncryptBytes(A, "shared key")), "shared key");
}

TEST(CRCryptoEncryption, DigestMismatchUnderEachMode)
{
    TCREncryptor E(nullptr);
    E.SetPassword(u"digest");
    const TBytes Good = EncryptBytes(E, "value");
    TBytes Bad = Good;
    Bad.back() ^= 0x01; // the last byte belongs to the clear digest

    E.SetInvalidHashAction(ihFail);
    TBytes V = Bad;
    Cardinal Length = static_cast<Cardinal>(V.size());
    try {
        E.DecryptValue(V.data(), dtBytes, Length);
        FAIL() << "no error";
    } catch (const EInvalidHash& Err) {
        EXPECT_EQ(Err.GetMessage(), u"Encrypted data is corrupt - Invalid hash");
    }

    E.SetInvalidHashAction(ihSkipData);
    V = Bad;
    Length = static_cast<Cardinal>(V.size());
    EXPECT_FALSE(E.DecryptValue(V.data(), dtBytes, Length));
    EXPECT_EQ(Length, 0u);

    E.SetInvalidHashAction(ihIgnoreError);
    EXPECT_EQ(DecryptBytes(E, Bad), "value");
}

TEST(CRCryptoEncryption, WrongMarkerIsInvalidData)
{
    // A value whose header decrypts to a wrong marker but a length that
    // fits, as a wrong key produces now and then: before the marker was
    // checked, ehTag and ihIgnoreError handed back the garbage as plaintext.
    const TBytes Key = Ascii("0123456789abcdef0123456789abcdef");
    struct {
        TCREncDataHeader Header;
        TCRInvalidHashAction Action;
        std::size_t Size; // 24 + P for a 1-byte value
    } const Cases[] = {{ehTag, ihFail, 40}, {ehTagAndHash, ihIgnoreError, 56}, {ehTagAndHash, ihSkipData, 56}};
    for (const auto& Case : Cases) {
        TBytes V(EncryptionTag, EncryptionTag + 16);
        V.resize(Case.Size, 0x77);
        for (int I = 16; I < 24; ++I)
            V[I] = static_cast<Byte>(I * 5);
        const Byte Header[8] = {0x11, 0x22, 0x33, 0x44, 1, 0, 0, 0}; // marker wrong, length 1
        std::memcpy(V.data() + 24, Header, 8);
        TCipher_Blowfish C;
        C.SetKey(Key);
        C.SetIVBytes(V, 16, 8);
        C.EncryptCBC(V.data(), 24, 8, V.data(), 24);

        TCREncryptor E(nullptr);
        E.SetDataHeader(Case.Header);
        E.SetInvalidHashAction(Case.Action);
        E.SetKey(Key.data(), 32);
        Cardinal Length = static_cast<Cardinal>(V.size());
        try {
            E.DecryptValue(V.data(), dtBytes, Length);
            ADD_FAILURE() << "accepted, header " << Case.Header;
        } catch (const EInvalidEncData& Err) {
            EXPECT_EQ(Err.GetMessage(), u"Encrypted data is corrupt - Invalid encrypted data");
        }
    }

    // A stored length past the region is refused the same way.
    TCREncryptor E(nullptr);
    E.SetDataHeader(ehTag);
    E.SetKey(Key.data(), 32);
    TBytes V = EncryptBytes(E, "abc");
    TCipher_Blowfish C;
    C.SetKey(Key);
    C.SetIVBytes(V, 16, 8);
    C.DecryptCBC(V.data(), 24, static_cast<Integer>(V.size() - 24), V.data(), 24);
    V[28] = 200;
    C.SetIVBytes(V, 16, 8);
    C.EncryptCBC(V.data(), 24, static_cast<Integer>(V.size() - 24), V.data(), 24);
    Cardinal Length = static_cast<Cardinal>(V.size());
    EXPECT_THROW(E.DecryptValue(V.data(), dtBytes, Length), EInvalidEncData);

    // And a real wrong key: rejected, never returned as plaintext.
    TCREncryptor Writer(nullptr), Reader(nullptr);
    Writer.SetDataHeader(ehTag);
    Reader.SetDataHeader(ehTag);
    Writer.SetPassword(u"right");
    Reader.SetPassword(u"wrong");
    TBytes W = EncryptBytes(Writer, "x");
    Length = static_cast<Cardinal>(W.size());
    EXPECT_THROW(Reader.DecryptValue(W.data(), dtBytes, Length), EInvalidEncData);
}

TEST(CRCryptoEncryption, PaddedByteColumnsDecrypt)
{
    // A fixed-length byte-string column returns the value followed by zeros.
    for (TCREncDataHeader H : {ehTagAndHash, ehTag}) {
        TCREncryptor E(nullptr);
        E.SetDataHeader(H);
        E.SetEncryptionAlgorithm(eaAES128);
        E.SetPassword(u"padded");
        for (int Try = 0; Try < 10; ++Try) {
            TBytes V = EncryptBytes(E, "fits in a column");
            if (V.back() == 0)
                continue; // the value itself ends in zeros; not this case
            V.resize(V.size() + 37, 0);
            EXPECT_EQ(DecryptBytes(E, V), "fits in a column") << H;
        }
    }
    // Zeros trimmed and rounded up must not reach past the given bytes.
    TCREncryptor E(nullptr);
    E.SetPassword(u"padded");
    TBytes Odd(EncryptionTag, EncryptionTag + 16);
    Odd.resize(24 + 57, 0x5A);
    Cardinal Length = static_cast<Cardinal>(Odd.size());
    EXPECT_EQ(MessageOf([&] { E.DecryptValue(Odd.data(), dtBytes, Length); }), u"Invalid encrypted data size");
}

TEST(CRCryptoEncryption, NoHeaderMode)
{
    TCREncryptor E(nullptr);
    E.SetDataHeader(ehNone);
    E.SetPassword(u"none");
    Cardinal Length = 0;
    EXPECT_TRUE(E.EncryptValue(nullptr, dtInt32, Length).IsNull());
    // Deterministic: all-zero vector, same length.
    EXPECT_EQ(EncryptBytes(E, "same"), EncryptBytes(E, "same"));
    EXPECT_EQ(EncryptBytes(E, "same").size(), 4u);
}

TEST(CRCryptoEncryption, Rc4ValuesDecryptInAnyOrder)
{
    TCREncryptor E(nullptr);
    E.SetEncryptionAlgorithm(eaRC4);
    E.SetPassword(u"stream");
    TBytes A = EncryptBytes(E, "first"), B = EncryptBytes(E, "second"), C = EncryptBytes(E, "third");
    EXPECT_EQ(DecryptBytes(E, C), "third");
    EXPECT_EQ(DecryptBytes(E, A), "first");
    EXPECT_EQ(DecryptBytes(E, B), "second");
}

TEST(CRCryptoEncryption, BlobValuesPieceByPiece)
{
    // Pieces of 13 bytes: blocks, the header, the tail and the digest all
    // straddle piece boundaries somewhere.
    std::string Plain;
    for (int I = 0; I < 150; ++I)
        Plain += static_cast<char>('A' + I % 26);
    for (TCREncryptionAlgorithm A : {eaBlowfish, eaAES256, eaRC4}) {
        for (TCREncDataHeader H : {ehTagAndHash, ehTag, ehNone}) {
            for (Integer PieceSize : {13, 64, 65514}) {
                SCOPED_TRACE(testing::Message() << A << "/" << H << "/" << PieceSize);
                TCREncryptor E(nullptr);
                E.SetEncryptionAlgorithm(A);
                E.SetDataHeader(H);
                E.SetPassword(u"blob");
                TBytes Value = EncryptBytes(E, Plain);
                TBlobRef Ref(new TBlob());
                Ref.Blob->SetPieceSize(PieceSize);
                for (std::size_t Pos = 0; Pos < Value.size(); Pos += 7)
                    Ref.Blob->Write(static_cast<Cardinal>(Pos),
                                    static_cast<Cardinal>(std::min<std::size_t>(7, Value.size() - Pos)),
                                    Value.data() + Pos);
                Cardinal Length = 0;
                ASSERT_TRUE(E.DecryptValue(Ref.Blob->GetGCHandle(), dtBlob, Length));
                EXPECT_EQ(Length, Plain.size());
                EXPECT_EQ(Ref.Blob->GetSize(), Plain.size());
                TBytes Back = Ref.Blob->GetAsBytes();
                EXPECT_EQ(std::string(Back.begin(), Back.end()), Plain);
            }
        }
    }
}

TEST(CRCryptoEncryption, BlobDetectionAndDigest)
{
    TCREncryptor E(nullptr);
    E.SetPassword(u"blob");
    TBlobRef Plain(new TBlob());
    Plain.Blob->SetAsBytes(Ascii("not encrypted at all, just text"));
    Cardinal Length = 0;
    EXPECT_FALSE(E.DecryptValue(Plain.Blob->GetGCHandle(), dtBlob, Length));
    EXPECT_EQ(Length, 31u);

    TBytes Value = EncryptBytes(E, "blob value");
    Value.back() ^= 0x80;
    E.SetInvalidHashAction(ihSkipData);
    TBlobRef Bad(new TBlob());
    Bad.Blob->SetPieceSize(10);
    Bad.Blob->SetAsBytes(Value);
    EXPECT_FALSE(E.DecryptValue(Bad.Blob->GetGCHandle(), dtBlob, Length));
    EXPECT_EQ(Length, 0u);
    EXPECT_EQ(Bad.Blob->GetSize(), 0u);
}

TEST(CRCryptoEncryption, UtilsHandOutTheValueOperations)
{
    TCREncryptor E(nullptr);
    E.SetPassword(u"utils");
    TEncryptionMethod Enc = TCREncryptorUtils::Encryptor(&E);
    TDecryptionMethod Dec = TCREncryptorUtils::Decryptor(&E);
    Cardinal Length = 5;
    TBytes V = Enc("hello", dtBytes, Length).AsBytes();
    ASSERT_TRUE(Dec(V.data(), dtBytes, Length));
    EXPECT_EQ(std::string(V.begin(), V.begin() + Length), "hello");
}

TEST(CRCryptoEncryption, SettingsAreStoredWithTheComponent)
{
    TCREncryptor Defaults(nullptr);
    TPropertyStore Empty;
    TWriter(Empty).WriteComponent(&Defaults);
    EXPECT_EQ(Empty.Count(), 0); // defaults and an empty password are not stored

    TCREncryptor E(nullptr);
    E.SetEncryptionAlgorithm(eaAES256);
    E.SetDataHeader(ehTag);
    E.SetHashAlgorithm(haMD5);
    E.SetInvalidHashAction(ihSkipData);
    E.SetPassword(u"stored");
    TPropertyStore Store;
    TWriter(Store).WriteComponent(&E);
    EXPECT_EQ(Store.Count(), 5);

    TCREncryptor F(nullptr);
    TReader(Store).ReadComponent(&F);
    EXPECT_EQ(F.GetEncryptionAlgorithm(), eaAES256);
    EXPECT_EQ(F.GetDataHeader(), ehTag);
    EXPECT_EQ(F.GetHashAlgorithm(), haMD5);
    EXPECT_EQ(F.GetInvalidHashAction(), ihSkipData);
    EXPECT_EQ(F.GetPassword(), u"stored");
    EXPECT_EQ(DecryptBytes(F, EncryptBytes(E, "persisted")), "persisted");
}
