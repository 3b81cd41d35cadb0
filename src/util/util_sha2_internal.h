// Word-level compression functions of the SHA-2 module, for callers that already hold a block as
// host-order words (PBKDF2 keeps its U values as words between iterations).
#ifndef ZRK_UTIL_SHA2_INTERNAL_H
#define ZRK_UTIL_SHA2_INTERNAL_H

#include <cstdint>

// One compression of the block whose 16 message words are `words` (word 0 is the first eight
// (SHA-512) or four (SHA-256) bytes of the block read big-endian) into the chaining value h.
void zrk_util_sha256_compress(uint32_t h[8], const uint32_t words[16]) noexcept;
void zrk_util_sha512_compress(uint64_t h[8], const uint64_t words[16]) noexcept;

#endif
