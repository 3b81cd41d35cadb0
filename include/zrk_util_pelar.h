/*
 * zrk_util: PELAR block cipher: key schedule, block transform, counter mode.
 *
 * PELAR has a 128-bit block, a 256-bit key and ten 128-bit round keys K0..K9: an initial
 * addition of K0, then nine identical table-driven rounds s = L(SB(s)) ^ K_r. Blocks and keys are
 * plain bytes; every word the cipher forms from them is read and written little-endian, so the
 * cipher gives the same bytes on every host.
 *
 * The key record holds both directions, filled independently: set_encrypt_key fills only
 * enc_rd_key, set_decrypt_key only dec_rd_key. Counter mode needs only the encryption keys.
 *
 * Counter mode transforms the caller's input buffer in place and then copies the result to out.
 *
 * On x86-64 processors with AVX2 and AES-NI, counter mode and the key schedules run on a
 * constant-time engine (no secret-dependent memory access or branch); single-block encryption
 * and decryption always use the table engine, whose lookups are indexed by secret bytes.
 * Threads: any number of threads at once; a key record or buffer that a call writes is its alone.
 */
#ifndef ZRK_UTIL_PELAR_H
#define ZRK_UTIL_PELAR_H

#include <stdint.h>

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* The expanded key. Each array holds ten round keys as 40 32-bit words in host order (word
 * 4r + j is the little-endian reading of bytes 4j..4j+3 of round key r); the first 160 bytes
 * are written by the schedule, the last 16 are never written or read. enc_rd_key holds K0..K9,
 * dec_rd_key holds D0 = K0 and D_r = L^-1(K_r). The record may sit at any alignment and may be
 * copied freely; it holds key material, so wipe it when done. */
struct zrk_util_pelar_256_key_st {
  unsigned char enc_rd_key[176];
  unsigned char dec_rd_key[176];
};
typedef struct zrk_util_pelar_256_key_st ZRK_UTIL_PELAR_KEY;

/* Expands the 32-byte master_key into key->enc_rd_key (nothing else of the record is written).
 * K0 is master key bytes 16..31, K1 bytes 0..15, K2..K9 come from a 32-round Feistel network
 * over the cipher's round function. 1 on success, -1 (nothing written) if a pointer is null. */
ZRK_UTIL_API int ZRK_UTIL_PELAR_set_encrypt_key(const unsigned char *master_key,
                                                ZRK_UTIL_PELAR_KEY *key) ZRK_UTIL_NOEXCEPT;
/* Expands the 32-byte master_key into key->dec_rd_key only. 1, or -1 if a pointer is null. */
ZRK_UTIL_API int ZRK_UTIL_PELAR_set_decrypt_key(const unsigned char *master_key,
                                                ZRK_UTIL_PELAR_KEY *key) ZRK_UTIL_NOEXCEPT;
/* The schedule engines on bare 40-word arrays (round_key: K0..K9, inv_round_key: D0..D9).
 * 1, or -1 (nothing written) if a pointer is null. */
ZRK_UTIL_API int ZRK_UTIL_PELAR_set_encrypt_key_32bit(const uint8_t *master_key,
                                                      uint32_t *round_key) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_PELAR_set_decrypt_key_32bit(const uint8_t *master_key,
                                                      uint32_t *inv_round_key) ZRK_UTIL_NOEXCEPT;

/* Encrypts (decrypts) the 16-byte block in into out with the record's enc_rd_key (dec_rd_key).
 * in and out may be the same buffer. 1, or -1 (out untouched) if a pointer is null. */
ZRK_UTIL_API int ZRK_UTIL_PELAR_encrypt(const unsigned char *in, unsigned char *out,
                                        const ZRK_UTIL_PELAR_KEY *key) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_PELAR_decrypt(const unsigned char *in, unsigned char *out,
                                        const ZRK_UTIL_PELAR_KEY *key) ZRK_UTIL_NOEXCEPT;
/* The block engines on bare 40-word round-key arrays; results as above. */
ZRK_UTIL_API int ZRK_UTIL_PELAR_encrypt_32bit(const uint8_t *in, uint8_t *out,
                                              const uint32_t *round_key) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_PELAR_decrypt_32bit(const uint8_t *in, uint8_t *out,
                                              const uint32_t *inv_round_key) ZRK_UTIL_NOEXCEPT;

/* Counter mode, both directions: XORs the keystream E(nonce + i), i = 0, 1, ..., into the
 * length bytes of in, in place, then copies the result to out (which may equal in). The 16
 * nonce bytes are a big-endian 128-bit counter, all of them counted, wrapping modulo 2^128;
 * nonce itself is only read. Uses key->enc_rd_key.
 * Returns 0 for length 0 (nothing touched); 1 on success; -1 with in and out untouched if key
 * is null, if length is negative, or if in, out or nonce is null while length is positive. */
ZRK_UTIL_API int ZRK_UTIL_PELAR_ctr_encrypt(unsigned char *in, unsigned char *out,
                                            const ZRK_UTIL_PELAR_KEY *key,
                                            const unsigned char *nonce,
                                            int length) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
