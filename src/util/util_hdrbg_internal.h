// Internal steps of the Hash DRBG, and the seams through which tests replace its entropy source
// and its allocator.
#ifndef ZRK_UTIL_HDRBG_INTERNAL_H
#define ZRK_UTIL_HDRBG_INTERNAL_H

#include <cstddef>
#include <cstdint>

extern "C" {

// Hash(in) as the DRBG uses it: the SHA-512 digest of in_len bytes with every 4-byte group
// reversed, 64 bytes at out.
void ZRK_UTIL_HDRBG_get_hash(uint8_t *in, uint16_t in_len, uint8_t *out) noexcept;
// The two steps of that reversal over len bytes (a multiple of 4): swap the bytes of every pair,
// then the two 16-bit halves of every 4-byte group.
void ZRK_UTIL_HDRBG_char_to_int(uint8_t *buf, int len) noexcept;
void ZRK_UTIL_HDRBG_long_to_int(uint8_t *buf, int len) noexcept;
// A = A + B modulo 2^(8 * LA), both big-endian, B aligned on A's last byte (leading bytes of a
// longer B are ignored). Returns the carry out of A's first byte.
int ZRK_UTIL_HDRBG_bytes_add(uint8_t *A, int LA, const uint8_t *B, int LB) noexcept;
// Hash(0x01 || no_of_bits as 4 bytes little-endian || in) cut to (no_of_bits + 7) / 8 bytes at
// out: one hash block, so no_of_bits may not exceed hash_len (at most 512). 0, or 1 for a
// refused size or a failed allocation.
int ZRK_UTIL_HDRBG_hash_df(uint16_t hash_len, uint8_t *in, uint16_t in_len_bytes,
                           uint16_t no_of_bits, uint8_t *out) noexcept;
// Hashgen: Hash(V), Hash(V + 1), ... (hash_len/8 bytes each) cut to (no_of_bits + 7) / 8 bytes
// at out, the unused low bits of the last byte cleared. V itself is not changed.
void ZRK_UTIL_HDRBG_hash_gen(uint16_t hash_len, uint8_t *V, uint16_t seed_len, uint8_t *out,
                             uint16_t no_of_bits) noexcept;

}  // extern "C"

// TEST ONLY. Where gen_random_bytes and gen_nbits draw their raw bytes; the library never
// changes it from ZRK_UTIL_SYSTEM_RNG_get_bytes. Same contract: 0 when len bytes were written.
using zrk_util_hdrbg_source_fn = int (*)(void *buf, unsigned int len) noexcept;
extern zrk_util_hdrbg_source_fn zrk_util_hdrbg_test_source;

// TEST ONLY. The allocator of every zero-filled work block of the module (size in bytes,
// released with free); calloc(size, 1) unless a test makes it fail.
using zrk_util_hdrbg_zalloc_fn = void *(*)(std::size_t size) noexcept;
extern zrk_util_hdrbg_zalloc_fn zrk_util_hdrbg_test_zalloc;

// TEST ONLY. Returns the process-wide instance to its state at process start and the seams to
// their defaults.
void zrk_util_hdrbg_test_reset() noexcept;

// Passes of ZRK_UTIL_HDRBG_iterating_von_neumann before it gives up on a source that yields no
// extractable bits.
inline constexpr int kZrkUtilHdrbgMaxPasses = 64;

#endif
