// The cipher of the logger's own debug-information block: a 64-bit block
// cipher of the TEA family under a 128-bit key made from a password (the
// MD5 digest of its UTF-8 bytes), run in a chained mode with a tail that is
// only XORed, so that any length enciphers in place. The build step that
// writes the block uses the same rounds; the reader deciphers the names with
// them and checks the container's password word.
//
// The process keeps one current key (SetCipherPassword). Readers that hold
// a key of their own use the forms that take a TCipherKey, so that a
// look-up never re-keys what another thread is using.
#pragma once

#include "rtl/RtlTypes.h"

#include <cstddef>

struct TCipherKey {
    Cardinal K[4] = {0, 0, 0, 0};
    bool operator==(const TCipherKey&) const = default;
};

// The key of a password: the MD5 digest of its UTF-8 bytes as four
// big-endian words.
TCipherKey MakeCipherKey(StringView password);

// Re-keys the process-wide cipher when the password differs from the one
// the key was made from.
void SetCipherPassword(StringView password);
TCipherKey GetCipherKey();

// One 8-byte block, in place; the halves are big-endian words.
void EncipherBlock(const TCipherKey& key, Byte* block);
void DecipherBlock(const TCipherKey& key, Byte* block);

// Chained over whole 8-byte blocks from eight 0xFF bytes; a 1-7 byte tail
// is XORed with the encryption of the last chaining value. Source and
// destination may be the same buffer.
void EncryptBuffer(const TCipherKey& key, const void* source, void* dest, std::size_t size);
void DecryptBuffer(const TCipherKey& key, const void* source, void* dest, std::size_t size);
void EncryptBuffer(const void* source, void* dest, std::size_t size);
void DecryptBuffer(const void* source, void* dest, std::size_t size);

// The container's password word: a signature enciphered as a 4-byte tail.
// The check deciphers it and accepts any container signature.
Cardinal MakePasswordCheck(const TCipherKey& key, Cardinal signature = 0x700FAB10);
bool CheckPasswordValue(const TCipherKey& key, Cardinal value);

// Keys the cipher with the empty password (the state at start-up).
void ECipherStart();
