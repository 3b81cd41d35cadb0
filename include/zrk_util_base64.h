/*
 * zrk_util: Base64 (RFC 4648 alphabet, "=" padding).
 *
 * The encoder writes a line feed after every 64 characters and after a last shorter line; this
 * layout is part of the stored format of encoded containers. The decoder skips every byte that
 * is neither an alphabet character nor "=", so it accepts text with or without line feeds and
 * with CR LF line ends; it stops after the first group of four that holds a "=".
 *
 * Threads: every function may run in any number of threads at once (the module has no state).
 */
#ifndef ZRK_UTIL_BASE64_H
#define ZRK_UTIL_BASE64_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* Encodes in_len bytes into out (no NUL written) and returns the text length. On failure copies
 * nothing and returns *out_len as the caller set it (set it to 0 first). */
ZRK_UTIL_API int ZRK_UTIL_BASE64_encode(const unsigned char *in, unsigned char *out, int in_len,
                                        int *out_len) ZRK_UTIL_NOEXCEPT;
/* Decodes in_len characters into out and returns the byte count; on failure as above. */
ZRK_UTIL_API int ZRK_UTIL_BASE64_decode(const unsigned char *in, unsigned char *out, int in_len,
                                        int *out_len) ZRK_UTIL_NOEXCEPT;
/* As above, returning 0 on failure. out must hold the text (encode) or the bytes (decode: at
 * most three for every four characters). */
ZRK_UTIL_API int ZRK_UTIL_BASE64_encode_buffer(const unsigned char *in, unsigned char *out,
                                               int in_len) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_BASE64_decode_buffer(const unsigned char *in, unsigned char *out,
                                               int in_len) ZRK_UTIL_NOEXCEPT;
/* Whole-file conversions: return the number of bytes read from file_in, or 0. They print
 * "ERROR! file %s does not exist!" when a file cannot be opened and "WARNING! unable to close
 * %s." when closing fails, to standard output. */
ZRK_UTIL_API int ZRK_UTIL_BASE64_encode_file(const char *file_in,
                                             const char *file_out) ZRK_UTIL_NOEXCEPT;
ZRK_UTIL_API int ZRK_UTIL_BASE64_decode_file(const char *file_in,
                                             const char *file_out) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
