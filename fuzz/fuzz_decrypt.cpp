// Encrypted field values come back from server columns, so their bytes are
// outside input. Whatever the bytes, decrypting them as a stored value under
// any algorithm, header and hash mode, as raw bytes, hexadecimal text or a
// blob, ends in the value's own errors, in "not encrypted" (false), or in a
// plaintext that fits inside the bytes given: never a crash, a read out of
// bounds, a foreign exception or an allocation sized by a length field.
//
// Input: one selector byte (algorithm, header, hash, hash action), one form
// byte (data type and blob piece size), then the value.
#include "store/CREncryption.h"

#include "store/MemData.h"
#include "store/MemDataBlob.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void Check(bool Ok)
{
    if (!Ok)
        std::abort();
}

bool Expected(const Exception& E)
{
    static const String Known[] = {u"Invalid encrypted data size", u"Encrypted data is corrupt - Invalid encrypted data",
                                   u"Encrypted data is corrupt - Invalid hash"};
    for (const String& M : Known)
        if (E.GetMessage() == M)
            return true;
    return false;
}

// One encryptor per combination, keyed once: the seeds in corpus/decrypt
// were written under this password.
TCREncryptor& EncryptorFor(std::uint8_t Selector)
{
    static std::unique_ptr<TCREncryptor> Cache[256];
    auto& E = Cache[Selector];
    if (!E) {
        E = std::make_unique<TCREncryptor>(nullptr);
        E->SetEncryptionAlgorithm(static_cast<TCREncryptionAlgorithm>(Selector % 7));
        E->SetDataHeader(static_cast<TCREncDataHeader>((Selector / 7) % 3));
        E->SetHashAlgorithm(static_cast<TCRHashAlgorithm>((Selector / 21) % 2));
        E->SetInvalidHashAction(static_cast<TCRInvalidHashAction>((Selector / 42) % 3));
        E->SetPassword(u"fuzz");
    }
    return *E;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    if (Size < 2 || Size > 1 << 16)
        return 0;
    TCREncryptor& E = EncryptorFor(Data[0]);
    const std::uint8_t Form = Data[1];
    const std::uint8_t* Value = Data + 2;
    const std::size_t N = Size - 2;
    Cardinal Length = 0;
    try {
        switch (Form % 4) {
        case 0: { // raw bytes, in a buffer of exactly their size
            std::vector<Byte> Buf(Value, Value + N);
            Length = static_cast<Cardinal>(N);
            if (E.DecryptValue(Buf.data(), dtBytes, Length))
                Check(Length <= N);
            break;
        }
        case 1: { // 8-bit hexadecimal text, zero-terminated
            std::string Text(reinterpret_cast<const char*>(Value), N);
            Text.erase(std::find(Text.begin(), Text.end(), '\0'), Text.end());
            const std::size_t Chars = Text.size();
            if (E.DecryptValue(Text.data(), dtAStr, Length))
                Check(Length <= Chars);
            break;
        }
        case 2: { // UTF-16 text of the same bytes
            String Text(Value, Value + N);
            Text.erase(std::find(Text.begin(), Text.end(), u'\0'), Text.end());
            const std::size_t Chars = Text.size();
            if (E.DecryptValue(Text.data(), dtWStr, Length))
                Check(Length <= Chars * 2);
            break;
        }
        default: { // a blob in pieces of 1 to 64 bytes
            TBlob* Blob = new TBlob();
            Blob->SetPieceSize(1 + (Form >> 2));
            if (N > 0)
                Blob->Write(0, static_cast<Cardinal>(N), Value);
            try {
                if (E.DecryptValue(Blob->GetGCHandle(), dtBlob, Length))
                    Check(Length <= N && Blob->GetSize() == Length);
            } catch (...) {
                Blob->Free();
                throw;
            }
            Blob->Free();
            break;
        }
        }
    } catch (const Exception& Ex) {
        Check(Expected(Ex));
    }
    return 0;
}
