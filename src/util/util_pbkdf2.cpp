// PBKDF2 (RFC 8018) with HMAC-SHA-512.
//
// The password is keyed into HMAC-SHA-512 once: the inner and outer states after the two pad
// blocks are the only place the password enters the iterations. U1 = HMAC(P, S || INT(i)) runs
// through the ordinary HMAC functions; every further U = HMAC(P, U') has a fixed shape that needs
// no buffering: the inner hash compresses the 64-byte U' with its padding (0x80, zeros, the bit
// length of pad block plus 64 bytes) from a copy of the keyed inner state, and the outer hash
// compresses the 64-byte inner digest with the same padding from a copy of the keyed outer state.
// U values stay 64-bit words between iterations, so an iteration is exactly two compressions.

#include <cstdint>
#include <cstring>

#include "util_sha2_internal.h"
#include "zrk_util_hmac_sha2.h"
#include "zrk_util_pbkdf2.h"

namespace {

constexpr unsigned kHashLength = ZRK_UTIL_SHA512_DIGEST_SIZE;  // hLen
constexpr unsigned kWords = kHashLength / 8;
// A message of one pad block and one 64-byte U, in bits: the length field of every padded U.
constexpr uint64_t kPaddedMessageBits = (ZRK_UTIL_SHA512_BLOCK_SIZE + kHashLength) * 8;

uint64_t load_be64(const unsigned char *p) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be64(unsigned char *p, uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

// Working words of one compression: the message block and the schedule. They are derived from
// the password, so the caller wipes them once at the end rather than after every compression.
struct Scratch {
  uint64_t w[16];
  uint64_t wk[80];
};

// out = the chaining value after compressing, from the keyed state `keyed`, the block that holds
// the 64-byte message `u` and its padding. Kept out of line: one copy of the unrolled compression
// serves both the inner and the outer hash.
[[gnu::noinline]] void compress_padded(const uint64_t keyed[8], const uint64_t u[kWords],
                                       uint64_t out[8], Scratch *scratch) noexcept {
  uint64_t state[8];
  for (unsigned j = 0; j < 8; ++j) state[j] = keyed[j];
  for (unsigned j = 0; j < kWords; ++j) scratch->w[j] = u[j];
  scratch->w[kWords] = uint64_t{1} << 63;
  for (unsigned j = kWords + 1; j < 15; ++j) scratch->w[j] = 0;
  scratch->w[15] = kPaddedMessageBits;
  zrk_util_sha2::compress512(state, scratch->w, scratch->wk);
  for (unsigned j = 0; j < 8; ++j) out[j] = state[j];
}

}  // namespace

extern "C" {

void ZRK_UTIL_PBKDF2_kdf(const unsigned char *password, int password_len, const unsigned char *salt,
                         int salt_len, const unsigned long iteration_count,
                         const unsigned long output_length, unsigned char *output) noexcept {
  // 1. Lengths beyond 2^32 - 1 bytes are refused: nothing is written (the function has no
  //    result to report it, and a library never ends its host process).
  if (static_cast<uint64_t>(output_length) > UINT32_MAX) return;
  if (output_length == 0) return;

  ZRK_UTIL_HMAC_SHA512_CTX ctx;
  ZRK_UTIL_HMAC_SHA512_init(&ctx, password, static_cast<unsigned int>(password_len));
  const uint64_t *inner = ctx.ctx_inside_reinit.h;
  const uint64_t *outer = ctx.ctx_outside_reinit.h;

  uint64_t u[kWords];       // the current U
  uint64_t inside[kWords];  // the inner digest of the current iteration
  uint64_t work[kWords];    // T, the XOR of the U values
  Scratch scratch;
  unsigned char md1[kHashLength];

  // 2. Blocks i = 1, 2, ... until output_length bytes are produced. At most 2^26 blocks, so the
  //    32-bit index does not wrap.
  unsigned long generated_output_length = 0;
  uint32_t counter = 1;
  while (generated_output_length < output_length) {
    // 3.1. U1 = HMAC(P, S || INT(i)), T = U1.
    const unsigned char c[4] = {
        static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
        static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    ZRK_UTIL_HMAC_SHA512_reinit(&ctx);
    ZRK_UTIL_HMAC_SHA512_update(&ctx, salt, static_cast<unsigned int>(salt_len));
    ZRK_UTIL_HMAC_SHA512_update(&ctx, c, sizeof c);
    ZRK_UTIL_HMAC_SHA512_final(&ctx, md1, kHashLength);
    for (unsigned j = 0; j < kWords; ++j) work[j] = u[j] = load_be64(md1 + 8 * j);

    // 3.2. U_n = HMAC(P, U_{n-1}) for n up to iteration_count, each XORed into T.
    for (unsigned long ic = 1; ic < iteration_count; ++ic) {
      compress_padded(inner, u, inside, &scratch);
      compress_padded(outer, inside, u, &scratch);
      for (unsigned j = 0; j < kWords; ++j) work[j] ^= u[j];
    }

    // 3.3. Append T (or its head) to the output.
    for (unsigned j = 0; j < kWords; ++j) store_be64(md1 + 8 * j, work[j]);
    const unsigned long remaining = output_length - generated_output_length;
    const unsigned long n = remaining < kHashLength ? remaining : kHashLength;
    std::memcpy(output + generated_output_length, md1, n);
    generated_output_length += n;
    ++counter;
  }

  explicit_bzero(&ctx, sizeof ctx);
  explicit_bzero(u, sizeof u);
  explicit_bzero(inside, sizeof inside);
  explicit_bzero(work, sizeof work);
  explicit_bzero(&scratch, sizeof scratch);
  explicit_bzero(md1, sizeof md1);
}

}  // extern "C"
