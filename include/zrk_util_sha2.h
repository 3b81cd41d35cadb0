/*
 * zrk_util: SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4).
 *
 * Streaming on a caller-owned context (init, any number of updates, final), a one-shot function
 * per digest, and the two compression functions. SHA-224 runs on the SHA-256 context with its
 * own initial values and a 28-byte output; SHA-384 likewise on the SHA-512 context with a 48-byte
 * output. Contexts hold no pointers and may be copied. No argument is validated; every function
 * returns 1 (the one-shot forms return their digest argument). After final a context must be
 * initialised again before the next message.
 *
 * Threads: any number of threads at once, each on its own contexts; a context serves one thread.
 */
#ifndef ZRK_UTIL_SHA2_H
#define ZRK_UTIL_SHA2_H

#include <stdint.h>

#include "zrk_util_defs.h"

#define ZRK_UTIL_SHA224_DIGEST_SIZE 28
#define ZRK_UTIL_SHA256_DIGEST_SIZE 32
#define ZRK_UTIL_SHA384_DIGEST_SIZE 48
#define ZRK_UTIL_SHA512_DIGEST_SIZE 64
#define ZRK_UTIL_SHA256_BLOCK_SIZE 64
#define ZRK_UTIL_SHA224_BLOCK_SIZE ZRK_UTIL_SHA256_BLOCK_SIZE
#define ZRK_UTIL_SHA512_BLOCK_SIZE 128
#define ZRK_UTIL_SHA384_BLOCK_SIZE ZRK_UTIL_SHA512_BLOCK_SIZE

ZRK_UTIL_BEGIN_DECLS

struct zrk_util_sha256_ctx_st {
  uint64_t tot_len; /* bytes compressed by earlier updates, a multiple of 64 */
  unsigned int len; /* bytes waiting in block, 0..63 between calls */
  unsigned char block[2 * ZRK_UTIL_SHA256_BLOCK_SIZE]; /* two blocks: room for the padding */
  uint32_t h[8];                                       /* chaining value H0..H7 */
};
typedef struct zrk_util_sha256_ctx_st ZRK_UTIL_SHA256_CTX;
typedef struct zrk_util_sha256_ctx_st ZRK_UTIL_SHA224_CTX;

struct zrk_util_sha512_ctx_st {
  uint64_t tot_len; /* bytes compressed by earlier updates, a multiple of 128 */
  unsigned int len; /* bytes waiting in block, 0..127 between calls */
  unsigned char block[2 * ZRK_UTIL_SHA512_BLOCK_SIZE];
  uint64_t h[8];
};
typedef struct zrk_util_sha512_ctx_st ZRK_UTIL_SHA512_CTX;
typedef struct zrk_util_sha512_ctx_st ZRK_UTIL_SHA384_CTX;

/* Initial hash values and round constants; read only. */
ZRK_UTIL_API extern const uint32_t ZRK_UTIL_SHA224_h0[8];
ZRK_UTIL_API extern const uint32_t ZRK_UTIL_SHA256_h0[8];
ZRK_UTIL_API extern const uint64_t ZRK_UTIL_SHA384_h0[8];
ZRK_UTIL_API extern const uint64_t ZRK_UTIL_SHA512_h0[8];
ZRK_UTIL_API extern const uint32_t ZRK_UTIL_SHA256_k[64];
ZRK_UTIL_API extern const uint64_t ZRK_UTIL_SHA512_k[80];

ZRK_UTIL_API int ZRK_UTIL_SHA224_init(ZRK_UTIL_SHA224_CTX *ctx) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_SHA224_update(ZRK_UTIL_SHA224_CTX *ctx, const unsigned char *message,
                                        unsigned int len) ZRK_UTIL_NOEXCEPT;
/* Writes exactly 28 bytes. */
ZRK_UTIL_API int ZRK_UTIL_SHA224_final(ZRK_UTIL_SHA224_CTX *ctx,
                                       unsigned char *digest) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API unsigned char *ZRK_UTIL_SHA224_get_hash(const unsigned char *message, unsigned int len,
                                                     unsigned char *digest) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_API int ZRK_UTIL_SHA256_init(ZRK_UTIL_SHA256_CTX *ctx) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_SHA256_update(ZRK_UTIL_SHA256_CTX *ctx, const unsigned char *message,
                                        unsigned int len) ZRK_UTIL_NOEXCEPT;
/* Writes 32 bytes. */
ZRK_UTIL_API int ZRK_UTIL_SHA256_final(ZRK_UTIL_SHA256_CTX *ctx,
                                       unsigned char *digest) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API unsigned char *ZRK_UTIL_SHA256_get_hash(const unsigned char *message, unsigned int len,
                                                     unsigned char *digest) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_API int ZRK_UTIL_SHA384_init(ZRK_UTIL_SHA384_CTX *ctx) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_SHA384_update(ZRK_UTIL_SHA384_CTX *ctx, const unsigned char *message,
                                        unsigned int len) ZRK_UTIL_NOEXCEPT;
/* Writes exactly 48 bytes. */
ZRK_UTIL_API int ZRK_UTIL_SHA384_final(ZRK_UTIL_SHA384_CTX *ctx,
                                       unsigned char *digest) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API unsigned char *ZRK_UTIL_SHA384_get_hash(const unsigned char *message, unsigned int len,
                                                     unsigned char *digest) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_API int ZRK_UTIL_SHA512_init(ZRK_UTIL_SHA512_CTX *ctx) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_SHA512_update(ZRK_UTIL_SHA512_CTX *ctx, const unsigned char *message,
                                        unsigned int len) ZRK_UTIL_NOEXCEPT;
/* Writes 64 bytes. */
ZRK_UTIL_API int ZRK_UTIL_SHA512_final(ZRK_UTIL_SHA512_CTX *ctx,
                                       unsigned char *digest) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API unsigned char *ZRK_UTIL_SHA512_get_hash(const unsigned char *message, unsigned int len,
                                                     unsigned char *digest) ZRK_UTIL_NOEXCEPT;

/* Compress block_nb consecutive blocks (64 or 128 bytes each) at message into ctx->h. The
 * length count and the waiting bytes are left alone. */
ZRK_UTIL_API void ZRK_UTIL_SHA256_transform(ZRK_UTIL_SHA256_CTX *ctx, const unsigned char *message,
                                            unsigned int block_nb) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_SHA512_transform(ZRK_UTIL_SHA512_CTX *ctx, const unsigned char *message,
                                            unsigned int block_nb) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
