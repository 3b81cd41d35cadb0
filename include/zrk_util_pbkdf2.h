/*
 * zrk_util: PBKDF2 (RFC 8018) with HMAC-SHA-512 as the pseudorandom function (hLen 64 bytes).
 *
 * Threads: may run in any number of threads at once (the module has no state).
 */
#ifndef ZRK_UTIL_PBKDF2_H
#define ZRK_UTIL_PBKDF2_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* Writes exactly output_length bytes of DK = T1 || T2 || ... derived from password and salt with
 * iteration_count iterations; an iteration_count of 0 acts as 1, and an output_length of 0
 * writes and computes nothing. The password need not be text. Lengths must not be negative;
 * nothing else is validated or reported. An output_length above 4294967295 (2^32 - 1) is
 * refused: the call returns at once and writes nothing, so a caller that needs to tell a refusal
 * from a derivation checks the length itself. */
ZRK_UTIL_API void ZRK_UTIL_PBKDF2_kdf(const unsigned char *password, int password_len,
                                      const unsigned char *salt, int salt_len,
                                      const unsigned long iteration_count,
                                      const unsigned long output_length,
                                      unsigned char *output) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
