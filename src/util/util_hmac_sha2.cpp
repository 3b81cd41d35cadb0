// HMAC (RFC 2104) over the four SHA-2 functions, streaming on a caller-owned context or in one
// call, with the MAC cut to the length the caller asks for (at most the digest size).
//
// init derives the two pad blocks from the key (a key longer than the block is first replaced by
// its digest; a shorter one is filled up with the pad byte), absorbs them into the inner and
// outer hash states and keeps copies of both keyed states. reinit restores those copies, so a
// further message under the same key costs no pad compressions. Contexts hold no pointers, which
// is what makes the copies valid.

#include <algorithm>
#include <cstring>

#include "zrk_util_hmac_sha2.h"
#include "zrk_util_sha2.h"

namespace {

constexpr unsigned char kInnerPad = 0x36;
constexpr unsigned char kOuterPad = 0x5c;

// The hash under one HMAC: its context, block size B, digest size D and functions.
template <class HashCtx, unsigned B, unsigned D, int (*Init)(HashCtx *) noexcept,
          int (*Update)(HashCtx *, const unsigned char *, unsigned int) noexcept,
          int (*Final)(HashCtx *, unsigned char *) noexcept,
          unsigned char *(*GetHash)(const unsigned char *, unsigned int, unsigned char *) noexcept>
struct Hash {
  static constexpr unsigned kBlock = B;
  static constexpr unsigned kDigest = D;
  static void init(HashCtx *c) noexcept { Init(c); }
  static void update(HashCtx *c, const unsigned char *m, unsigned int n) noexcept {
    Update(c, m, n);
  }
  static void final(HashCtx *c, unsigned char *d) noexcept { Final(c, d); }
  static void digest(const unsigned char *m, unsigned int n, unsigned char *d) noexcept {
    GetHash(m, n, d);
  }
};

using Sha224 = Hash<ZRK_UTIL_SHA224_CTX, ZRK_UTIL_SHA224_BLOCK_SIZE, ZRK_UTIL_SHA224_DIGEST_SIZE,
                    ZRK_UTIL_SHA224_init, ZRK_UTIL_SHA224_update, ZRK_UTIL_SHA224_final,
                    ZRK_UTIL_SHA224_get_hash>;
using Sha256 = Hash<ZRK_UTIL_SHA256_CTX, ZRK_UTIL_SHA256_BLOCK_SIZE, ZRK_UTIL_SHA256_DIGEST_SIZE,
                    ZRK_UTIL_SHA256_init, ZRK_UTIL_SHA256_update, ZRK_UTIL_SHA256_final,
                    ZRK_UTIL_SHA256_get_hash>;
using Sha384 = Hash<ZRK_UTIL_SHA384_CTX, ZRK_UTIL_SHA384_BLOCK_SIZE, ZRK_UTIL_SHA384_DIGEST_SIZE,
                    ZRK_UTIL_SHA384_init, ZRK_UTIL_SHA384_update, ZRK_UTIL_SHA384_final,
                    ZRK_UTIL_SHA384_get_hash>;
using Sha512 = Hash<ZRK_UTIL_SHA512_CTX, ZRK_UTIL_SHA512_BLOCK_SIZE, ZRK_UTIL_SHA512_DIGEST_SIZE,
                    ZRK_UTIL_SHA512_init, ZRK_UTIL_SHA512_update, ZRK_UTIL_SHA512_final,
                    ZRK_UTIL_SHA512_get_hash>;

template <class H, class Ctx>
void hmac_init(Ctx *ctx, const unsigned char *key, unsigned int key_size) noexcept {
  constexpr unsigned B = H::kBlock;
  unsigned char key_temp[H::kDigest];
  // 1. A key longer than the block is replaced by its digest; a shorter one is padded. A key of
  //    exactly B bytes is used as it is.
  if (key_size != B) {
    if (key_size > B) {
      H::digest(key, key_size, key_temp);
      key = key_temp;
      key_size = H::kDigest;
    }
    std::memset(ctx->block_ipad + key_size, kInnerPad, B - key_size);
    std::memset(ctx->block_opad + key_size, kOuterPad, B - key_size);
  }
  // 2. The key bytes XOR the pad bytes.
  for (unsigned i = 0; i < key_size; ++i) {
    ctx->block_ipad[i] = static_cast<unsigned char>(key[i] ^ kInnerPad);
    ctx->block_opad[i] = static_cast<unsigned char>(key[i] ^ kOuterPad);
  }
  explicit_bzero(key_temp, sizeof key_temp);
  // 3. Absorb the pads into the inner and outer states.
  H::init(&ctx->ctx_inside);
  H::update(&ctx->ctx_inside, ctx->block_ipad, B);
  H::init(&ctx->ctx_outside);
  H::update(&ctx->ctx_outside, ctx->block_opad, B);
  // 4. Keep the keyed states for reinit.
  ctx->ctx_inside_reinit = ctx->ctx_inside;
  ctx->ctx_outside_reinit = ctx->ctx_outside;
}

template <class Ctx>
void hmac_reinit(Ctx *ctx) noexcept {
  ctx->ctx_inside = ctx->ctx_inside_reinit;
  ctx->ctx_outside = ctx->ctx_outside_reinit;
}

template <class H, class Ctx>
void hmac_update(Ctx *ctx, const unsigned char *message, unsigned int message_len) noexcept {
  H::update(&ctx->ctx_inside, message, message_len);
}

template <class H, class Ctx>
void hmac_final(Ctx *ctx, unsigned char *mac, unsigned int mac_size) noexcept {
  unsigned char digest_inside[H::kDigest];
  unsigned char mac_temp[H::kDigest];
  H::final(&ctx->ctx_inside, digest_inside);
  H::update(&ctx->ctx_outside, digest_inside, H::kDigest);
  H::final(&ctx->ctx_outside, mac_temp);
  // A longer request still gets only the D bytes that exist.
  const unsigned n = std::min(mac_size, H::kDigest);
  if (n > 0) std::memcpy(mac, mac_temp, n);
  explicit_bzero(digest_inside, sizeof digest_inside);
  explicit_bzero(mac_temp, sizeof mac_temp);
}

template <class H, class Ctx>
void hmac_get(const unsigned char *key, unsigned int key_size, const unsigned char *message,
              unsigned int message_len, unsigned char *mac, unsigned int mac_size) noexcept {
  Ctx ctx;
  hmac_init<H>(&ctx, key, key_size);
  hmac_update<H>(&ctx, message, message_len);
  hmac_final<H>(&ctx, mac, mac_size);
  explicit_bzero(&ctx, sizeof ctx);
}

}  // namespace

extern "C" {

void ZRK_UTIL_HMAC_SHA224_init(ZRK_UTIL_HMAC_SHA224_CTX *ctx, const unsigned char *key,
                               unsigned int key_size) noexcept {
  hmac_init<Sha224>(ctx, key, key_size);
}
void ZRK_UTIL_HMAC_SHA224_reinit(ZRK_UTIL_HMAC_SHA224_CTX *ctx) noexcept { hmac_reinit(ctx); }
void ZRK_UTIL_HMAC_SHA224_update(ZRK_UTIL_HMAC_SHA224_CTX *ctx, const unsigned char *message,
                                 unsigned int message_len) noexcept {
  hmac_update<Sha224>(ctx, message, message_len);
}
void ZRK_UTIL_HMAC_SHA224_final(ZRK_UTIL_HMAC_SHA224_CTX *ctx, unsigned char *mac,
                                unsigned int mac_size) noexcept {
  hmac_final<Sha224>(ctx, mac, mac_size);
}
void ZRK_UTIL_HMAC_SHA224_get_hmac(const unsigned char *key, unsigned int key_size,
                                   const unsigned char *message, unsigned int message_len,
                                   unsigned char *mac, unsigned int mac_size) noexcept {
  hmac_get<Sha224, ZRK_UTIL_HMAC_SHA224_CTX>(key, key_size, message, message_len, mac, mac_size);
}

void ZRK_UTIL_HMAC_SHA256_init(ZRK_UTIL_HMAC_SHA256_CTX *ctx, const unsigned char *key,
                               unsigned int key_size) noexcept {
  hmac_init<Sha256>(ctx, key, key_size);
}
void ZRK_UTIL_HMAC_SHA256_reinit(ZRK_UTIL_HMAC_SHA256_CTX *ctx) noexcept { hmac_reinit(ctx); }
void ZRK_UTIL_HMAC_SHA256_update(ZRK_UTIL_HMAC_SHA256_CTX *ctx, const unsigned char *message,
                                 unsigned int message_len) noexcept {
  hmac_update<Sha256>(ctx, message, message_len);
}
void ZRK_UTIL_HMAC_SHA256_final(ZRK_UTIL_HMAC_SHA256_CTX *ctx, unsigned char *mac,
                                unsigned int mac_size) noexcept {
  hmac_final<Sha256>(ctx, mac, mac_size);
}
void ZRK_UTIL_HMAC_SHA256_get_hmac(const unsigned char *key, unsigned int key_size,
                                   const unsigned char *message, unsigned int message_len,
                                   unsigned char *mac, unsigned int mac_size) noexcept {
  hmac_get<Sha256, ZRK_UTIL_HMAC_SHA256_CTX>(key, key_size, message, message_len, mac, mac_size);
}

void ZRK_UTIL_HMAC_SHA384_init(ZRK_UTIL_HMAC_SHA384_CTX *ctx, const unsigned char *key,
                               unsigned int key_size) noexcept {
  hmac_init<Sha384>(ctx, key, key_size);
}
void ZRK_UTIL_HMAC_SHA384_reinit(ZRK_UTIL_HMAC_SHA384_CTX *ctx) noexcept { hmac_reinit(ctx); }
void ZRK_UTIL_HMAC_SHA384_update(ZRK_UTIL_HMAC_SHA384_CTX *ctx, const unsigned char *message,
                                 unsigned int message_len) noexcept {
  hmac_update<Sha384>(ctx, message, message_len);
}
void ZRK_UTIL_HMAC_SHA384_final(ZRK_UTIL_HMAC_SHA384_CTX *ctx, unsigned char *mac,
                                unsigned int mac_size) noexcept {
  hmac_final<Sha384>(ctx, mac, mac_size);
}
void ZRK_UTIL_HMAC_SHA384_get_hmac(const unsigned char *key, unsigned int key_size,
                                   const unsigned char *message, unsigned int message_len,
                                   unsigned char *mac, unsigned int mac_size) noexcept {
  hmac_get<Sha384, ZRK_UTIL_HMAC_SHA384_CTX>(key, key_size, message, message_len, mac, mac_size);
}

void ZRK_UTIL_HMAC_SHA512_init(ZRK_UTIL_HMAC_SHA512_CTX *ctx, const unsigned char *key,
                               unsigned int key_size) noexcept {
  hmac_init<Sha512>(ctx, key, key_size);
}
void ZRK_UTIL_HMAC_SHA512_reinit(ZRK_UTIL_HMAC_SHA512_CTX *ctx) noexcept { hmac_reinit(ctx); }
void ZRK_UTIL_HMAC_SHA512_update(ZRK_UTIL_HMAC_SHA512_CTX *ctx, const unsigned char *message,
                                 unsigned int message_len) noexcept {
  hmac_update<Sha512>(ctx, message, message_len);
}
void ZRK_UTIL_HMAC_SHA512_final(ZRK_UTIL_HMAC_SHA512_CTX *ctx, unsigned char *mac,
                                unsigned int mac_size) noexcept {
  hmac_final<Sha512>(ctx, mac, mac_size);
}
void ZRK_UTIL_HMAC_SHA512_get_hmac(const unsigned char *key, unsigned int key_size,
                                   const unsigned char *message, unsigned int message_len,
                                   unsigned char *mac, unsigned int mac_size) noexcept {
  hmac_get<Sha512, ZRK_UTIL_HMAC_SHA512_CTX>(key, key_size, message, message_len, mac, mac_size);
}

}  // extern "C"
