/*
 * zrk_util: little-endian words, byte reversal, hex text, timestamps and string helpers.
 *
 * Threads: every function may run in any number of threads at once (the module has no state).
 */
#ifndef ZRK_UTIL_MISC_H
#define ZRK_UTIL_MISC_H

#include <stdint.h>

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* The four bytes at src as an unsigned 32-bit number, byte 0 least significant. No alignment
 * needed; independent of the host's byte order. */
ZRK_UTIL_API uint32_t ZRK_UTIL_getu32_le(const void *src) ZRK_UTIL_NOEXCEPT;
/* Writes src as four bytes at dst, least significant first. */
ZRK_UTIL_API void ZRK_UTIL_putu32_le(void *dst, uint32_t src) ZRK_UTIL_NOEXCEPT;

/* dst receives the nbytes bytes of src in reverse order; the areas must not overlap. */
ZRK_UTIL_API void ZRK_UTIL_revcpy(void *dst, const void *src, int nbytes) ZRK_UTIL_NOEXCEPT;
/* Writes the two lower-case hex digits of b at dst (no NUL) and returns dst + 2. */
ZRK_UTIL_API char *ZRK_UTIL_hex_to_char(char *dst, unsigned char b) ZRK_UTIL_NOEXCEPT;
/* Writes the hex text of bin_size bytes and a NUL into buff and returns buff; returns the
 * constant text "buffer is NULL" or "buffer too small" (buff_size below 2 * bin_size + 1)
 * instead. Compare the result with buff to tell success. */
ZRK_UTIL_API const char *ZRK_UTIL_hex_to_str(const char *bin, int bin_size, char *buff,
                                             int buff_size) ZRK_UTIL_NOEXCEPT;
/* The value of the hex digits of s, after an optional "0x"; stops at the first non-digit. */
ZRK_UTIL_API unsigned int ZRK_UTIL_str_to_hex(const char *s) ZRK_UTIL_NOEXCEPT;

/* Local time as new texts (release with free); null when memory runs out.
 * "%Y-%m-%d %H:%M:%S", "%Y-%m-%d-%H:%M:%S" and ".%Y-%m-%d-%H-%M-%S" respectively. */
ZRK_UTIL_API char *ZRK_UTIL_get_timestamp(void) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API char *ZRK_UTIL_get_no_space_timestamp(void) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API char *ZRK_UTIL_get_timestamp_file_ext(void) ZRK_UTIL_NOEXCEPT;

/* A new text holding str1 followed by str2 (release with free); null for a null argument or
 * when memory runs out. */
ZRK_UTIL_API char *ZRK_UTIL_combine_strings(const char *str1, const char *str2) ZRK_UTIL_NOEXCEPT;
/* 1 when str holds only spaces, tabs, line feeds and carriage returns (or nothing), else 0. */
ZRK_UTIL_API int ZRK_UTIL_string_is_empty(const char *str) ZRK_UTIL_NOEXCEPT;
/* The number of characters before the NUL. */
ZRK_UTIL_API int ZRK_UTIL_string_get_length(const char *string) ZRK_UTIL_NOEXCEPT;
/* The 1-based position of the first occurrence of substring in string; 0 when it does not
 * occur or is empty. */
ZRK_UTIL_API int ZRK_UTIL_string_is_contains(const char *string,
                                             const char *substring) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
