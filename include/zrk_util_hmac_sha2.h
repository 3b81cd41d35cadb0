/*
 * zrk_util: HMAC (RFC 2104) over SHA-224, SHA-256, SHA-384 and SHA-512.
 *
 * Calling order: init once per key; for each message any number of updates and one final;
 * reinit (or init) before the next message under the same key. Reinit restores the keyed inner
 * and outer states kept by init, so a further message does not hash the key pads again. final
 * writes the first mac_size bytes of the MAC, and at most the digest size (28, 32, 48 or 64).
 * The key itself is not kept, only the pads and states derived from it. No argument is
 * validated and nothing is reported.
 *
 * Threads: any number of threads at once, each on its own contexts; a context serves one thread.
 */
#ifndef ZRK_UTIL_HMAC_SHA2_H
#define ZRK_UTIL_HMAC_SHA2_H

#include "zrk_util_defs.h"
#include "zrk_util_sha2.h"

ZRK_UTIL_BEGIN_DECLS

typedef struct {
  ZRK_UTIL_SHA224_CTX ctx_inside;         /* key XOR ipad, then the message */
  ZRK_UTIL_SHA224_CTX ctx_outside;        /* key XOR opad */
  ZRK_UTIL_SHA224_CTX ctx_inside_reinit;  /* ctx_inside right after the ipad block */
  ZRK_UTIL_SHA224_CTX ctx_outside_reinit; /* ctx_outside right after the opad block */
  unsigned char block_ipad[ZRK_UTIL_SHA224_BLOCK_SIZE];
  unsigned char block_opad[ZRK_UTIL_SHA224_BLOCK_SIZE];
} ZRK_UTIL_HMAC_SHA224_CTX;

typedef struct {
  ZRK_UTIL_SHA256_CTX ctx_inside;
  ZRK_UTIL_SHA256_CTX ctx_outside;
  ZRK_UTIL_SHA256_CTX ctx_inside_reinit;
  ZRK_UTIL_SHA256_CTX ctx_outside_reinit;
  unsigned char block_ipad[ZRK_UTIL_SHA256_BLOCK_SIZE];
  unsigned char block_opad[ZRK_UTIL_SHA256_BLOCK_SIZE];
} ZRK_UTIL_HMAC_SHA256_CTX;

typedef struct {
  ZRK_UTIL_SHA384_CTX ctx_inside;
  ZRK_UTIL_SHA384_CTX ctx_outside;
  ZRK_UTIL_SHA384_CTX ctx_inside_reinit;
  ZRK_UTIL_SHA384_CTX ctx_outside_reinit;
  unsigned char block_ipad[ZRK_UTIL_SHA384_BLOCK_SIZE];
  unsigned char block_opad[ZRK_UTIL_SHA384_BLOCK_SIZE];
} ZRK_UTIL_HMAC_SHA384_CTX;

typedef struct {
  ZRK_UTIL_SHA512_CTX ctx_inside;
  ZRK_UTIL_SHA512_CTX ctx_outside;
  ZRK_UTIL_SHA512_CTX ctx_inside_reinit;
  ZRK_UTIL_SHA512_CTX ctx_outside_reinit;
  unsigned char block_ipad[ZRK_UTIL_SHA512_BLOCK_SIZE];
  unsigned char block_opad[ZRK_UTIL_SHA512_BLOCK_SIZE];
} ZRK_UTIL_HMAC_SHA512_CTX;

ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA224_init(ZRK_UTIL_HMAC_SHA224_CTX *ctx, const unsigned char *key,
                                            unsigned int key_size) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA224_reinit(ZRK_UTIL_HMAC_SHA224_CTX *ctx) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA224_update(ZRK_UTIL_HMAC_SHA224_CTX *ctx,
                                              const unsigned char *message,
                                              unsigned int message_len) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA224_final(ZRK_UTIL_HMAC_SHA224_CTX *ctx, unsigned char *mac,
                                             unsigned int mac_size) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA224_get_hmac(const unsigned char *key, unsigned int key_size,
                                                const unsigned char *message,
                                                unsigned int message_len, unsigned char *mac,
                                                unsigned int mac_size) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA256_init(ZRK_UTIL_HMAC_SHA256_CTX *ctx, const unsigned char *key,
                                            unsigned int key_size) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA256_reinit(ZRK_UTIL_HMAC_SHA256_CTX *ctx) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA256_update(ZRK_UTIL_HMAC_SHA256_CTX *ctx,
                                              const unsigned char *message,
                                              unsigned int message_len) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA256_final(ZRK_UTIL_HMAC_SHA256_CTX *ctx, unsigned char *mac,
                                             unsigned int mac_size) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA256_get_hmac(const unsigned char *key, unsigned int key_size,
                                                const unsigned char *message,
                                                unsigned int message_len, unsigned char *mac,
                                                unsigned int mac_size) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA384_init(ZRK_UTIL_HMAC_SHA384_CTX *ctx, const unsigned char *key,
                                            unsigned int key_size) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA384_reinit(ZRK_UTIL_HMAC_SHA384_CTX *ctx) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA384_update(ZRK_UTIL_HMAC_SHA384_CTX *ctx,
                                              const unsigned char *message,
                                              unsigned int message_len) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA384_final(ZRK_UTIL_HMAC_SHA384_CTX *ctx, unsigned char *mac,
                                             unsigned int mac_size) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA384_get_hmac(const unsigned char *key, unsigned int key_size,
                                                const unsigned char *message,
                                                unsigned int message_len, unsigned char *mac,
                                                unsigned int mac_size) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA512_init(ZRK_UTIL_HMAC_SHA512_CTX *ctx, const unsigned char *key,
                                            unsigned int key_size) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA512_reinit(ZRK_UTIL_HMAC_SHA512_CTX *ctx) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA512_update(ZRK_UTIL_HMAC_SHA512_CTX *ctx,
                                              const unsigned char *message,
                                              unsigned int message_len) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA512_final(ZRK_UTIL_HMAC_SHA512_CTX *ctx, unsigned char *mac,
                                             unsigned int mac_size) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API void ZRK_UTIL_HMAC_SHA512_get_hmac(const unsigned char *key, unsigned int key_size,
                                                const unsigned char *message,
                                                unsigned int message_len, unsigned char *mac,
                                                unsigned int mac_size) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
