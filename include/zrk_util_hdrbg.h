/*
 * zrk_util: Entropy input and the process-wide Hash DRBG.
 *
 * Threads: every function may run in many threads at once; the process-wide instance has a lock
 * and every request still reseeds on its own; a caller's own context serves one thread at a time.
 */
#ifndef ZRK_UTIL_HDRBG_H
#define ZRK_UTIL_HDRBG_H

#include <stdint.h>

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* Hash DRBG state. V and C are big-endian numbers of seed_len/8 and hash_len/8 bytes (32 or
 * 64); the rest of each array is unused. */
typedef struct zrk_util_hash_drbg_ctx_st {
  uint8_t V[64];
  uint8_t C[64];
  /* The digest of the most recent entropy input; a reseed whose entropy input hashes to the
   * same first hash_len/8 bytes fails. */
  uint8_t transformed_entropy_input[64];
  uint16_t hash_len;       /* 256 or 512 */
  uint16_t reseed_counter; /* 1 after instantiation, +1 per generate request, wraps at 65536 */
  uint16_t strength;       /* 80, 112, 128, 192 or 256 */
  uint16_t seed_len;       /* equal to hash_len */
  uint8_t prediction_resistance_flag;
  uint8_t active;                /* cleared by every process-wide request; never read */
  uint8_t method;                /* entropy method: 1 Shannon, 2 von Neumann */
  uint8_t hash_drbg_initialized; /* 1 once instantiated */
} ZRK_UTIL_HDRBG_CTX;

/* The process-wide instance: zeroed at start, instantiated by the first request. Guarded by the
 * lock of the process-wide requests: touch it directly only while no thread draws. */
ZRK_UTIL_API extern ZRK_UTIL_HDRBG_CTX zrk_util_hash_drbg_ctx;
/* Personalization string of the process-wide instance: 8 characters and a NUL, all 9 bytes
 * used. */
ZRK_UTIL_API extern const uint8_t ZRK_UTIL_HDRBG_PERSON_STRING[9];

/* Entropy input. Bit counts are ints; min_entropy and min_length are bits, and the amount asked
 * for is the larger. Method 1 (Shannon) draws raw kernel bytes at an assumed 5.3 bits of
 * entropy per byte; method 2 (von Neumann) extracts bits from raw kernel bits with the Peres
 * extractor and delivers at most max_length bits. Both return the number of bits written to
 * entropy_data (a multiple of 8), or -1; any other method number returns -1 without drawing. */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_get_entropy(unsigned char gen_method, unsigned char *entropy_data,
                                            int min_entropy, int min_length,
                                            int max_length) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_HDRBG_get_shannon(unsigned char *entropy_data, int min_entropy,
                                            int min_length) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_HDRBG_get_von_neumann(unsigned char *entropy_data, int min_entropy,
                                                int min_length, int max_length) ZRK_UTIL_NOEXCEPT;
/* Runs passes of 512 raw bits through the Peres extractor until at least in_len bit characters
 * ('0'/'1') are in out, and returns their number (at most in_len + 511; out must hold that
 * many). Stops after 64 passes, returning the smaller count reached. Returns -1 as soon as a
 * draw from the kernel fails. */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_iterating_von_neumann(int in_len,
                                                      unsigned char *out) ZRK_UTIL_NOEXCEPT;
/* The Peres iterated von Neumann extractor over in_len bit characters. Writes the extracted
 * characters at *output (advancing it) and adds their number to *out_len; returns *out_len.
 * Never writes more characters than in_len. A level that cannot allocate its work sequences
 * writes nothing more. */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_extract_bits_peres(const unsigned char *in_stream, int in_len,
                                                   unsigned char **output,
                                                   int *out_len) ZRK_UTIL_NOEXCEPT;
/* len kernel bytes into outbuf: len when delivered, -1 otherwise (also for a negative len). */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_gen_random_bytes(int len, unsigned char *outbuf) ZRK_UTIL_NOEXCEPT;
/* Whole groups of 8 bit characters ('0'/'1'), one kernel byte each, least significant bit
 * first: len/8 groups, and one more when len is not a multiple of 8. 0 on success; -1 at the
 * first failed draw, whose group is left unwritten. */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_gen_random_bits(int len, unsigned char *outbuf) ZRK_UTIL_NOEXCEPT;
/* One kernel byte as 8 bit characters at outbuf. 0, or -1 with nothing written. */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_gen_nbits(unsigned char *outbuf) ZRK_UTIL_NOEXCEPT;
/* Packs len bit characters into bytes, character i into bit (i mod 8) of out[i / 8]; every
 * character other than '0' and NUL counts as 1. Other bits of out are kept. Returns len. */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_bytes_to_bits(const unsigned char *in_buf, int len,
                                              unsigned char *out) ZRK_UTIL_NOEXCEPT;

/* Hash DRBG on SHA-512 with each 4-byte group of the digest reversed. init, reseed, hdrbg and
 * get_random_bits return 0 for success and 1 for failure. */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_init(ZRK_UTIL_HDRBG_CTX *ctx, uint16_t requested_strength,
                                     uint16_t hash_len, uint8_t prediction_resistance_flag,
                                     const uint8_t *personalisation,
                                     uint16_t personalisation_length) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_HDRBG_reseed(ZRK_UTIL_HDRBG_CTX *ctx, const uint8_t *additional,
                                       uint16_t additional_length) ZRK_UTIL_NOEXCEPT;
/* Generates num_bits_requested bits (at most 4096) into rnd_val: (num_bits_requested + 7) / 8
 * bytes, the unused low bits of the last byte zero. */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_hdrbg(ZRK_UTIL_HDRBG_CTX *ctx, uint16_t num_bits_requested,
                                      uint16_t req_sec_level, const uint8_t *additional_input,
                                      uint16_t additional_length,
                                      uint8_t prediction_resistance_request_flag,
                                      uint8_t *rnd_val) ZRK_UTIL_NOEXCEPT;
/* State update after a generate: V = V + Hash(0x03 || V) + C + the counter's two bytes (least
 * significant first) read as a big-endian number, stored into ctx->V; the counter increases by
 * one. Returns 0 (1 only for a null pointer or a length above 512). */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_update(ZRK_UTIL_HDRBG_CTX *ctx, uint8_t *V, uint16_t seed_len,
                                       const uint8_t *C, uint16_t hash_len,
                                       uint16_t reseed_counter) ZRK_UTIL_NOEXCEPT;

/* The process-wide instance: instantiated on first use (strength 256, 256-bit hash and seed
 * lengths, prediction resistance) with entropy method gen_method, reseeded before each chunk of
 * at most 4096 bits. 0 or 1. */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_get_random_bits(uint8_t gen_method, uint16_t num_bits_requested,
                                                uint8_t *out) ZRK_UTIL_NOEXCEPT;
/* num_bits_requested (0 to 65535) random bits into out: num_bits_requested, or 0 on failure. */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_gen_bits(int sel_method, int num_bits_requested,
                                         uint8_t *out) ZRK_UTIL_NOEXCEPT;
/* num_bytes_requested random bytes into out, in requests of at most 512 bytes; returns the
 * number of bytes produced (a failed request counts 0 and later ones still run). */
ZRK_UTIL_API int ZRK_UTIL_HDRBG_gen_bytes(int sel_method, int num_bytes_requested,
                                          unsigned char *out) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
