// Encrypted field values. A TCREncryptor encrypts a single field value
// before the record set writes it to the server and decrypts it after a
// fetch; string columns carry the encrypted value as upper-case hexadecimal
// text, byte-string columns as raw bytes, so the server sees ordinary data.
//
// Stored format (tagged modes), which later versions and other tools read,
// so it is fixed byte for byte:
//
//   offset      length   content                                   encrypted
//   0           16       format tag C5 44 E5 29 2C 9C 42 A5 ...    no
//   16          8        initialization vector (random)            no
//   24          4        marker 0xBAADF00D, little-endian          yes
//   28          4        plaintext length L, little-endian         yes
//   32          L        plaintext                                 yes
//   32 + L      1..B     random fill                               yes
//   24 + P - H  H        SHA-1 or MD5 of the plaintext (ehTagAndHash) no
//
// P is the smallest multiple of the cipher's block B above L + H + 8; the
// encrypted region runs in CBC mode from the vector and ends in a partial
// block when H is not a multiple of B (the frame's tail rule).
#pragma once

#include "classes/Component.h"
#include "rtl/Variant.h"
#include "store/CRHash.h"
#include "store/CRRNG.h"

#include <functional>
#include <memory>

enum TCREncryptionAlgorithm { eaTripleDES, eaBlowfish, eaAES128, eaAES192, eaAES256, eaCast128, eaRC4 };
enum TCRHashAlgorithm { haSHA1, haMD5 };
enum TCREncDataHeader { ehTagAndHash, ehTag, ehNone };
enum TCRInvalidHashAction { ihFail, ihSkipData, ihIgnoreError };

KVX_DECLARE_EXCEPTION(EInvalidEncData, Exception);
KVX_DECLARE_EXCEPTION(EInvalidHash, Exception);

// The value operations as a record set stores them in a field descriptor.
using TEncryptionMethod = std::function<Variant(const AnsiChar* Data, Word DataType, Cardinal& Length)>;
using TDecryptionMethod = std::function<bool(void* Data, Word DataType, Cardinal& Length)>;

// The 16 bytes that open every tagged value.
extern const Byte EncryptionTag[16];

// The generator shared by every encryptor for vectors and fill bytes.
TScRandom_LFSR& SharedRandom();

class TCREncryptor : public TComponent {
public:
    explicit TCREncryptor(TComponent* AOwner);
    ~TCREncryptor() override;
    String ClassName() const override { return u"TCREncryptor"; }

    TCREncDataHeader GetDataHeader() const { return FDataHeader; }
    void SetDataHeader(TCREncDataHeader Value) { FDataHeader = Value; }
    TCREncryptionAlgorithm GetEncryptionAlgorithm() const { return FEncryptionAlgorithm; }
    void SetEncryptionAlgorithm(TCREncryptionAlgorithm Value);
    TCRHashAlgorithm GetHashAlgorithm() const { return FHashAlgorithm; }
    void SetHashAlgorithm(TCRHashAlgorithm Value) { FHashAlgorithm = Value; }
    TCRInvalidHashAction GetInvalidHashAction() const { return FInvalidHashAction; }
    void SetInvalidHashAction(TCRInvalidHashAction Value) { FInvalidHashAction = Value; }
    const String& GetPassword() const { return FPassword; }
    // Derives the key at once: an empty password (with no key set) raises
    // "Key is invalid. Set Key or Password first".
    void SetPassword(const String& Value);
    // A key set directly takes precedence over the password (which is
    // cleared); an illegal length raises the cipher's key-length error.
    void SetKey(const void* Key, Integer Count);
    void SetKey(const TBytes& Key, Integer Offset, Integer Count);

    // Encrypts Length bytes at Data into the form of DataType (dtAStr,
    // dtWStr: hexadecimal text; dtBytes: a byte array) and sets Length to
    // the form's length. ehNone with an empty value gives Null.
    Variant EncryptValue(const AnsiChar* Data, Word DataType, Cardinal& Length);
    // Decrypts in place; the plaintext ends up at the start of Data (for
    // dtBlob, Data is the blob's handle and the blob is rewritten). False
    // when the value is not encrypted (Length: the text's length, the blob's
    // size, or unchanged for dtBytes) or was skipped by ihSkipData
    // (Length 0).
    bool DecryptValue(void* Data, Word DataType, Cardinal& Length);

    void DefineProperties(TFiler* Filer) override;

private:
    void DeriveKeyFromPassword();
    void InitEncryptor();
    void FreeEncryptor() { FEncryptor.reset(); }
    Integer DigestSize() const;
    bool DecryptBlob(void* Handle, Cardinal& Length, Integer H);

    TCREncDataHeader FDataHeader = ehTagAndHash;
    TCREncryptionAlgorithm FEncryptionAlgorithm = eaBlowfish;
    TCRHashAlgorithm FHashAlgorithm = haSHA1;
    TCRInvalidHashAction FInvalidHashAction = ihFail;
    std::unique_ptr<TSymmetricAlgorithm> FEncryptor;
    std::unique_ptr<THashAlgorithm> FHashSHA1;
    std::unique_ptr<THashAlgorithm> FHashMD5;
    THashAlgorithm* FHash = nullptr;
    String FPassword;
    TBytes FKeyFromPassword;
    TBytes FKey;
    Byte FTmpBuffer[32] = {};
};

class TCREncryptorUtils {
public:
    static TEncryptionMethod Encryptor(TCREncryptor* Obj);
    static TDecryptionMethod Decryptor(TCREncryptor* Obj);
};
