#!/usr/bin/env python3
"""Known answers for tests/test_util_polyval.cpp and tests/test_util_container.cpp.

POLYVAL is computed here bit by bit from its definition in RFC 8452 (little-endian elements,
dot(a, b) = a * b * x^-128 mod x^128 + x^127 + x^126 + x^121 + 1), checked against the RFC's
own example and against OpenSSL's GHASH (AES-GCM over associated data only, through the
`cryptography` package) by the RFC's identity
  POLYVAL(H, X_1..X_n) = rev(GHASH(mulX_GHASH(rev(H)), rev(X_1)..rev(X_n))).
HMAC-SHA-256 comes from Python's hmac module. Prints C++ initialisers; run once, paste.
"""
import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

P = (1 << 128) | (1 << 127) | (1 << 126) | (1 << 121) | 1


def clmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        b >>= 1
    return r


def mod_p(v):
    for bit in range(v.bit_length() - 1, 127, -1):
        if v >> bit & 1:
            v ^= P << (bit - 128)
    return v


def dot(a, b):
    v = mod_p(clmul(a, b))
    for _ in range(128):  # times x^-1, 128 times: add P when the constant term is set, halve
        if v & 1:
            v ^= P
        v >>= 1
    return v


def polyval(h, msg):
    msg = msg + bytes(-len(msg) % 16)
    hv = int.from_bytes(h, "little")
    s = 0
    for i in range(0, len(msg), 16):
        s = dot(s ^ int.from_bytes(msg[i:i + 16], "little"), hv)
    return s.to_bytes(16, "little")


def aes_block(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def ghash_openssl(key, aad):
    """GHASH under AES_key(0) of aad (whole blocks) and GCM's length block, from a GCM tag."""
    iv = bytes(12)
    e = Cipher(algorithms.AES(key), modes.GCM(iv)).encryptor()
    e.authenticate_additional_data(aad)
    e.finalize()
    mask = aes_block(key, iv + b"\0\0\0\1")
    return bytes(x ^ y for x, y in zip(e.tag, mask))


def inverse_mulx_ghash(block):
    v = int.from_bytes(block, "big")
    if v >> 127:
        v ^= 0xE1 << 120
        return ((v << 1) | 1).to_bytes(16, "big")
    return (v << 1).to_bytes(16, "big")


def rev(b):
    return b[::-1]


# The example of RFC 8452, Appendix A.
assert polyval(bytes.fromhex("25629347589242761d31f826ba4b757b"),
               bytes.fromhex("4f4f95668c83dfb6401762bb2d01a262"
                             "d1a24ddd2721d006bbe45f20d3c9f362")).hex() == \
    "f7a3b47b846119fae5b7866cf5e5b77e"

# Against OpenSSL's GHASH on random keys and messages.
for blocks in (1, 2, 7, 8, 9, 16, 17, 33):
    key = os.urandom(16)
    aad = os.urandom(16 * blocks)
    h_ghash = aes_block(key, bytes(16))
    h = rev(inverse_mulx_ghash(h_ghash))
    length_block = struct.pack(">QQ", 8 * len(aad), 0)
    xs = b"".join(rev(aad[i:i + 16]) for i in range(0, len(aad), 16)) + rev(length_block)
    assert polyval(h, xs) == rev(ghash_openssl(key, aad)), blocks


def pattern(n, mul, add):
    return bytes((i * mul + add) & 0xFF for i in range(n))


print("// POLYVAL of pattern(n, 131, 7) under pattern(16, 29, 3) and under pattern(16, 97, 200)")
for h in (pattern(16, 29, 3), pattern(16, 97, 200)):
    for n in (1, 15, 16, 17, 127, 128, 129, 143, 1000):
        print('  {%d, "%s", "%s"},' % (n, h.hex(), polyval(h, pattern(n, 131, 7)).hex()))

# The container trailer of a container with K_t = pattern(32, 11, 5), the given salt, and the
# plaintext length n with the ciphertext pattern(n, 131, 7).
kt = pattern(32, 11, 5)
salt = pattern(32, 53, 17)
check = hmac.new(kt, b"zrk_util container check value" + salt, hashlib.sha256).digest()[:16]
hkey = hmac.new(kt, b"zrk_util container polyval key", hashlib.sha256).digest()[:16]
print("// check value", check.hex(), "polyval key", hkey.hex())
for n in (0, 1, 11, 12, 27, 28, 100, 1000):
    body = struct.pack("<I", n) + salt + pattern(n, 131, 7)
    s = polyval(hkey, body)
    tag = hmac.new(kt, b"zrk_util container tag" + struct.pack("<Q", len(body)) + s,
                   hashlib.sha256).digest()
    print('  {%d, "%s", "%s"},' % (n, s.hex(), tag.hex()))
