// SHA-224, SHA-256, SHA-384 and SHA-512 as FIPS 180-4 defines them: streaming contexts, one-shot
// digests and the two compression functions.
//
// SHA-224 shares the SHA-256 context, update and compression and differs only in its initial
// values and its 28-byte output; SHA-384 likewise shares SHA-512 and writes 48 bytes. Whole blocks
// of the caller's message are compressed straight from the message; only the partial head and
// tail of an update pass through the context's block. The message length is counted in 64 bits,
// so the padding carries the exact bit length for every message a caller can feed. The compression
// core itself is in util_sha2_internal.h.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util_sha2_internal.h"
#include "zrk_util_sha2.h"

extern "C" {

// Each word equals the low 32 bits of the SHA-384 initial word at the same index, for example
// 0xc1059ed8 from 0xcbbb9d5dc1059ed8, while the SHA-256 words equal the high halves of the SHA-512
// ones. That gives a quick cross-check of the four tables.
const uint32_t ZRK_UTIL_SHA224_h0[8] = {
    0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
    0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u,
};

const uint32_t ZRK_UTIL_SHA256_h0[8] = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};

const uint64_t ZRK_UTIL_SHA384_h0[8] = {
    0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
    0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull,
};

const uint64_t ZRK_UTIL_SHA512_h0[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull,
};

// Indexed by round number: compress moves through it 16 entries at a time, the last group starting
// at entry 48, so both the order and the length of 64 must match kRounds.
const uint32_t ZRK_UTIL_SHA256_k[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u,
};

// compress512 adds these two neighbouring entries at a time, and each group of rounds prepares the
// sums for the group after it, so the group starting at round 48 already reads entries 64 to 79.
const uint64_t ZRK_UTIL_SHA512_k[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

}  // extern "C"

namespace {

using zrk_util_sha2::compress;
using zrk_util_sha2::compress512;
using zrk_util_sha2::Sha256Params;
using zrk_util_sha2::Sha512Params;

// Reads through memcpy, so p needs no alignment and may point anywhere in a caller's buffer. The
// bytes 01 02 03 04 give the 32-bit word 0x01020304 on hosts of either byte order.
template <class W>
W load_be(const unsigned char *p) noexcept {
  W v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(W) == 8)
      v = __builtin_bswap64(v);
    else
      v = __builtin_bswap32(v);
  }
  return v;
}

// The inverse of load_be, likewise free of alignment demands on p, which lets finish write
// straight into the caller's digest and into the padding.
template <class W>
void store_be(unsigned char *p, W v) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(W) == 8)
      v = __builtin_bswap64(v);
    else
      v = __builtin_bswap32(v);
  }
  std::memcpy(p, &v, sizeof v);
}

// Compresses `blocks` consecutive blocks of the message. The working words are derived from the
// message, which may be key material, and are wiped afterwards.
template <class P, class W = typename P::Word>
void transform_blocks(W *state, const unsigned char *message, std::size_t blocks) noexcept {
  // update gets here with zero blocks when the new bytes do no more than complete the waiting
  // block; leaving early saves the two wipes below.
  if (blocks == 0) return;
  W w[16];
  [[maybe_unused]] uint64_t wk[80];  // the SHA-512 schedule plus constants
  for (; blocks > 0; --blocks, message += P::kBlock) {
    // The words are loaded afresh for each block, because compress uses w as its schedule ring and
    // leaves schedule words in it.
    for (int j = 0; j < 16; ++j)
      w[j] = load_be<W>(message + static_cast<std::size_t>(j) * sizeof(W));
    if constexpr (sizeof(W) == 8)
      compress512(state, w, wk);
    else
      compress<P>(state, w);
  }
  // A plain memset of locals that are about to go out of scope could be removed by the compiler as
  // a dead store; explicit_bzero is not.
  explicit_bzero(w, sizeof w);
  if constexpr (sizeof(W) == 8) explicit_bzero(wk, sizeof wk);
}

// Leaves ctx->block as it is: with len at 0 none of its bytes count, and finish clears what lies
// past len before using it.
template <class P, class Ctx>
void init(Ctx *ctx, const typename P::Word *h0) noexcept {
  std::memcpy(ctx->h, h0, sizeof ctx->h);
  ctx->tot_len = 0;
  ctx->len = 0;
}

// Between calls ctx->len is the number of bytes waiting in ctx->block, below B, and tot_len counts
// just the bytes already compressed. With B = 64, 50 bytes waiting and 100 new ones, rem is 14,
// one block goes straight from the message, and 22 bytes are left waiting; tot_len grows by 128,
// and 128 + 22 is the full 150.
template <class P, class Ctx>
void update(Ctx *ctx, const unsigned char *message, unsigned int len) noexcept {
  constexpr unsigned B = P::kBlock;
  // Relies on ctx->len staying below B, since the unsigned subtraction would wrap otherwise. An
  // empty update gives rem = 0 and skips the memcpy, so message is not read.
  const unsigned rem = std::min(len, B - ctx->len);
  if (rem > 0) std::memcpy(ctx->block + ctx->len, message, rem);
  // Summed in 64 bits: a length near 2^32 must not wrap below the block size.
  if (static_cast<uint64_t>(ctx->len) + len < B) {
    // tot_len is left alone here, because finish adds the waiting bytes itself.
    ctx->len += len;
    return;
  }
  // Reaching this point means rem was exactly B - ctx->len, so the block is full. It has to be
  // compressed before the message's own blocks, which follow it in the stream, and before the tail
  // overwrites it.
  transform_blocks<P>(ctx->h, ctx->block, 1);
  const unsigned n = len - rem;
  const unsigned blocks = n / B;
  const unsigned tail = n % B;
  transform_blocks<P>(ctx->h, message + rem, blocks);
  if (tail > 0) std::memcpy(ctx->block, message + rem + static_cast<std::size_t>(blocks) * B, tail);
  ctx->len = tail;
  // The extra 1 stands for the block completed in the context. The cast makes the product 64 bits
  // wide.
  ctx->tot_len += (static_cast<uint64_t>(blocks) + 1) * B;
}

// Pads the waiting bytes (0x80, zeros, the big-endian bit length in the last 8 or 16 bytes),
// compresses the one or two padded blocks and writes the first `words` words of h.
template <class P, class Ctx>
void finish(Ctx *ctx, unsigned char *digest, unsigned words) noexcept {
  using W = typename P::Word;
  constexpr unsigned B = P::kBlock;
  constexpr unsigned kLengthField = 2 * sizeof(W);
  // The 0x80 byte and the length field must both fit behind the waiting bytes. For SHA-256, 55
  // bytes still fit one block (55 + 1 + 8 = 64), while 56 need a second; for SHA-512 the step is
  // from 111 to 112. ctx->block must therefore have room for two blocks.
  const unsigned padded = ctx->len < B - kLengthField ? B : 2 * B;
  // Zeros go in first, because the range starts at the very byte that then receives 0x80.
  std::memset(ctx->block + ctx->len, 0, padded - ctx->len);
  ctx->block[ctx->len] = 0x80;
  const uint64_t bytes = ctx->tot_len + ctx->len;
  // Shifting by 3 turns bytes into bits, so a 3-byte message stores 24. The three bits that this
  // pushes out of the top are what bytes >> 61 puts into the upper half of the 16-byte field.
  store_be<uint64_t>(ctx->block + padded - 8, bytes << 3);
  if constexpr (kLengthField == 16) store_be<uint64_t>(ctx->block + padded - 16, bytes >> 61);
  // This changes h for good and leaves len and tot_len as they were, so the context needs a new
  // init before it takes another message.
  transform_blocks<P>(ctx->h, ctx->block, padded / B);
  for (unsigned i = 0; i < words; ++i) store_be<W>(digest + i * sizeof(W), ctx->h[i]);
}

// Ctx appears in no parameter, so callers have to name it. The digest is written after the whole
// message has been read, so digest may overlap message.
template <class P, class Ctx>
unsigned char *get_hash(const typename P::Word *h0, unsigned words, const unsigned char *message,
                        unsigned int len, unsigned char *digest) noexcept {
  Ctx ctx;
  init<P>(&ctx, h0);
  update<P>(&ctx, message, len);
  finish<P>(&ctx, digest, words);
  // The context still holds the tail of the message and the chaining state, so it is wiped before
  // the stack space is reused.
  explicit_bzero(&ctx, sizeof ctx);
  return digest;
}

}  // namespace

extern "C" {

// The result is a constant 1, as in the other init, update and final functions here: none of them
// has a failure to report.
int ZRK_UTIL_SHA224_init(ZRK_UTIL_SHA224_CTX *ctx) noexcept {
  init<Sha256Params>(ctx, ZRK_UTIL_SHA224_h0);
  return 1;
}

int ZRK_UTIL_SHA224_update(ZRK_UTIL_SHA224_CTX *ctx, const unsigned char *message,
                           unsigned int len) noexcept {
  update<Sha256Params>(ctx, message, len);
  return 1;
}

// The byte size divided by the 4-byte word gives 7 words, so h[7] is computed but not written out.
int ZRK_UTIL_SHA224_final(ZRK_UTIL_SHA224_CTX *ctx, unsigned char *digest) noexcept {
  finish<Sha256Params>(ctx, digest, ZRK_UTIL_SHA224_DIGEST_SIZE / 4);
  return 1;
}

unsigned char *ZRK_UTIL_SHA224_get_hash(const unsigned char *message, unsigned int len,
                                        unsigned char *digest) noexcept {
  return get_hash<Sha256Params, ZRK_UTIL_SHA224_CTX>(
      ZRK_UTIL_SHA224_h0, ZRK_UTIL_SHA224_DIGEST_SIZE / 4, message, len, digest);
}

int ZRK_UTIL_SHA256_init(ZRK_UTIL_SHA256_CTX *ctx) noexcept {
  init<Sha256Params>(ctx, ZRK_UTIL_SHA256_h0);
  return 1;
}

// len is an unsigned int, so a message of 4 GiB or more has to be passed in several calls; where
// it is split does not affect the digest.
int ZRK_UTIL_SHA256_update(ZRK_UTIL_SHA256_CTX *ctx, const unsigned char *message,
                           unsigned int len) noexcept {
  update<Sha256Params>(ctx, message, len);
  return 1;
}

int ZRK_UTIL_SHA256_final(ZRK_UTIL_SHA256_CTX *ctx, unsigned char *digest) noexcept {
  finish<Sha256Params>(ctx, digest, ZRK_UTIL_SHA256_DIGEST_SIZE / 4);
  return 1;
}

unsigned char *ZRK_UTIL_SHA256_get_hash(const unsigned char *message, unsigned int len,
                                        unsigned char *digest) noexcept {
  return get_hash<Sha256Params, ZRK_UTIL_SHA256_CTX>(
      ZRK_UTIL_SHA256_h0, ZRK_UTIL_SHA256_DIGEST_SIZE / 4, message, len, digest);
}

int ZRK_UTIL_SHA384_init(ZRK_UTIL_SHA384_CTX *ctx) noexcept {
  init<Sha512Params>(ctx, ZRK_UTIL_SHA384_h0);
  return 1;
}

int ZRK_UTIL_SHA384_update(ZRK_UTIL_SHA384_CTX *ctx, const unsigned char *message,
                           unsigned int len) noexcept {
  update<Sha512Params>(ctx, message, len);
  return 1;
}

// The divisor is 8 because the state words are 64 bits wide: 48 bytes are the first 6 of the 8
// words.
int ZRK_UTIL_SHA384_final(ZRK_UTIL_SHA384_CTX *ctx, unsigned char *digest) noexcept {
  finish<Sha512Params>(ctx, digest, ZRK_UTIL_SHA384_DIGEST_SIZE / 8);
  return 1;
}

unsigned char *ZRK_UTIL_SHA384_get_hash(const unsigned char *message, unsigned int len,
                                        unsigned char *digest) noexcept {
  return get_hash<Sha512Params, ZRK_UTIL_SHA384_CTX>(
      ZRK_UTIL_SHA384_h0, ZRK_UTIL_SHA384_DIGEST_SIZE / 8, message, len, digest);
}

int ZRK_UTIL_SHA512_init(ZRK_UTIL_SHA512_CTX *ctx) noexcept {
  init<Sha512Params>(ctx, ZRK_UTIL_SHA512_h0);
  return 1;
}

int ZRK_UTIL_SHA512_update(ZRK_UTIL_SHA512_CTX *ctx, const unsigned char *message,
                           unsigned int len) noexcept {
  update<Sha512Params>(ctx, message, len);
  return 1;
}

int ZRK_UTIL_SHA512_final(ZRK_UTIL_SHA512_CTX *ctx, unsigned char *digest) noexcept {
  finish<Sha512Params>(ctx, digest, ZRK_UTIL_SHA512_DIGEST_SIZE / 8);
  return 1;
}

// digest must have room for the full 64 bytes; the same pointer is returned, so the call can be
// used inside an expression.
unsigned char *ZRK_UTIL_SHA512_get_hash(const unsigned char *message, unsigned int len,
                                        unsigned char *digest) noexcept {
  return get_hash<Sha512Params, ZRK_UTIL_SHA512_CTX>(
      ZRK_UTIL_SHA512_h0, ZRK_UTIL_SHA512_DIGEST_SIZE / 8, message, len, digest);
}

// Works on ctx->h alone: block_nb counts 64-byte blocks, not bytes, and neither len nor tot_len
// moves, so a later final would not include these blocks in the length it pads with. No padding is
// added.
void ZRK_UTIL_SHA256_transform(ZRK_UTIL_SHA256_CTX *ctx, const unsigned char *message,
                               unsigned int block_nb) noexcept {
  transform_blocks<Sha256Params>(ctx->h, message, block_nb);
}

// As for SHA-256, but with blocks of 128 bytes, so message must hold 128 * block_nb bytes.
void ZRK_UTIL_SHA512_transform(ZRK_UTIL_SHA512_CTX *ctx, const unsigned char *message,
                               unsigned int block_nb) noexcept {
  transform_blocks<Sha512Params>(ctx->h, message, block_nb);
}

}  // extern "C"
