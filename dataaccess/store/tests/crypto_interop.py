#!/usr/bin/env python3
"""Independent reader and writer of encrypted field values.

Works from the stored format and the key derivation alone, with the
`cryptography` package's standard CBC and ECB as the block cipher, so that a
value our encryptor writes is checked by a second implementation and values
written here are fed back to the encryptor.

  crypto_interop.py IN OUT
IN holds lines "algorithm hash password-hex plain-hex value-hex" written by
(an empty plaintext is written "-")
the encryptor; each is decrypted and compared. OUT receives lines of the same
shape for values encrypted here. Exits 0 when every value matched, 1 with a
message otherwise.
"""
import hashlib
import os
import struct
import sys
import warnings

warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, modes  # noqa: E402

try:  # newer releases keep the older ciphers apart
    from cryptography.hazmat.decrepit.ciphers import algorithms as old_algorithms
except ImportError:  # pragma: no cover - older releases
    from cryptography.hazmat.primitives.ciphers import algorithms as old_algorithms
from cryptography.hazmat.primitives.ciphers import algorithms  # noqa: E402

TAG = bytes.fromhex("C544E5292C9C42A5B94FE27912702901")
MARKER = 0xBAADF00D

# algorithm name -> (cipher factory, block size, key bytes from the password key)
ALGORITHMS = {
    "blowfish": (lambda k: old_algorithms.Blowfish(k), 8, 32),
    "aes128": (lambda k: algorithms.AES(k), 16, 16),
    "3des": (lambda k: old_algorithms.TripleDES(k), 8, 24),
}
HASHES = {"sha1": (hashlib.sha1, 20), "md5": (hashlib.md5, 16), "none": (None, 0)}


def derive_key(password):
    data = password.encode("utf-16-le")
    return hashlib.sha1(data).digest() + hashlib.md5(data).digest()


def block_encrypt(algorithm, block):
    return Cipher(algorithm, modes.ECB()).encryptor().update(block)


def crypt_region(algorithm, block, iv, region, decrypt):
    """CBC over the whole blocks; a partial tail is XORed with the encryption
    of the last chaining value (the format's tail rule)."""
    whole = len(region) // block * block
    if decrypt:
        out = Cipher(algorithm, modes.CBC(iv)).decryptor().update(region[:whole]) if whole else b""
        chain = region[whole - block:whole] if whole else iv
    else:
        out = Cipher(algorithm, modes.CBC(iv)).encryptor().update(region[:whole]) if whole else b""
        chain = out[whole - block:whole] if whole else iv
    tail = region[whole:]
    if tail:
        pad = block_encrypt(algorithm, chain)
        out += bytes(a ^ b for a, b in zip(tail, pad))
    return out


def setup(name, hash_name, password):
    factory, block, key_bytes = ALGORITHMS[name]
    return factory(derive_key(password)[:key_bytes]), block, HASHES[hash_name]


def decrypt_value(name, hash_name, password, value):
    algorithm, block, (hash_fn, h) = setup(name, hash_name, password)
    if value[:16] != TAG:
        raise ValueError("no tag")
    if (len(value) - 24) % block:
        raise ValueError("size is not 24 plus whole blocks")
    iv = value[16:24] + bytes(block - 8)
    region = value[24:len(value) - h]
    plain = crypt_region(algorithm, block, iv, region, decrypt=True)
    marker, length = struct.unpack("<II", plain[:8])
    if marker != MARKER:
        raise ValueError("bad marker %08X" % marker)
    if length > len(region) - 8:
        raise ValueError("bad length")
    data = plain[8:8 + length]
    if h and hash_fn(data).digest() != value[len(value) - h:]:
        raise ValueError("digest mismatch")
    return data


def encrypt_value(name, hash_name, password, data):
    algorithm, block, (hash_fn, h) = setup(name, hash_name, password)
    length = len(data)
    p = block * ((length + h + 8) // block + 1)
    iv8 = os.urandom(8)
    region = struct.pack("<II", MARKER, length) + data + os.urandom(p - (length + h + 8))
    out = TAG + iv8 + crypt_region(algorithm, block, iv8 + bytes(block - 8), region, decrypt=False)
    if h:
        out += hash_fn(data).digest()
    assert len(out) == 24 + p
    return out


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    failures = []
    checked = 0
    with open(argv[1]) as f:
        for line in f:
            if not line.strip():
                continue
            name, hash_name, pw_hex, plain_hex, value_hex = line.split()
            password = bytes.fromhex(pw_hex).decode("utf-8")
            try:
                got = decrypt_value(name, hash_name, password, bytes.fromhex(value_hex))
                if got != (b"" if plain_hex == "-" else bytes.fromhex(plain_hex)):
                    failures.append("%s/%s: plaintext differs" % (name, hash_name))
            except ValueError as e:
                failures.append("%s/%s: %s" % (name, hash_name, e))
            checked += 1
    with open(argv[2], "w") as f:
        for name in ALGORITHMS:
            for hash_name in HASHES:
                for plain in (b"", b"x", b"interop value, 31 bytes long!!!", os.urandom(100)):
                    password = "py-" + name
                    value = encrypt_value(name, hash_name, password, plain)
                    f.write("%s %s %s %s %s\n" % (name, hash_name, password.encode().hex(), plain.hex() or "-",
                                                  value.hex().upper()))
    for failure in failures:
        print(failure)
    print("%d checked, %d failed" % (checked, len(failures)))
    return 1 if failures or not checked else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
