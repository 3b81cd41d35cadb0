// Base64 core routines: each returns a new heap block that the caller releases with free.
#ifndef ZRK_UTIL_BASE64_INTERNAL_H
#define ZRK_UTIL_BASE64_INTERNAL_H

#include <cstddef>

// The 64 alphabet characters followed by a NUL.
extern const unsigned char zrk_util_base64_table[65];

// The text of len bytes and a NUL; *out_len (when not null) gets the text length without the
// NUL. Null when the size does not fit an int or memory runs out.
unsigned char *zrk_util_base64_encode(const unsigned char *src, int len, int *out_len) noexcept;
// The decoded bytes; *out_len gets their count on success only. Null for text without alphabet
// characters, a count of alphabet characters and "=" that is not a multiple of four, more than
// two "=" in the first padded group, or when memory runs out.
unsigned char *zrk_util_base64_decode(const unsigned char *src, int len, int *out_len) noexcept;

// Characters the encoder writes for n input bytes: 4 * ceil(n / 3) plus a line feed per full
// 64 characters and one after a last shorter line. -1 when that does not fit an int.
long long zrk_util_base64_encoded_length(long long n) noexcept;

// The encoder's text of n bytes, without a NUL: exactly what zrk_util_base64_encode writes for
// the same bytes. dst holds zrk_util_base64_encoded_length(n) characters. Chunks whose length
// is a multiple of 48 bytes encode to whole lines, so a long input may be encoded piecewise.
// Returns the characters written.
std::size_t zrk_util_base64_encode_lines(const unsigned char *src, std::size_t n,
                                         unsigned char *dst) noexcept;

// Decodes the longest prefix of src made of whole canonical lines: 64 alphabet characters (no
// "=") each followed by "\n" or "\r\n". Writes 48 bytes per line to dst, sets *consumed (when
// not null) to the characters taken and returns the bytes written. Whatever follows the prefix
// is left to the general decoding rules.
std::size_t zrk_util_base64_decode_lines(const unsigned char *src, std::size_t len,
                                         unsigned char *dst, std::size_t *consumed) noexcept;

#endif
