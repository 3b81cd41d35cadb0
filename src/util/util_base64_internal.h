// Base64 internals: the core routines (each returns a new heap block that the caller releases
// with free), the line routines beneath them, and the engines that run the line routines.
#ifndef ZRK_UTIL_BASE64_INTERNAL_H
#define ZRK_UTIL_BASE64_INTERNAL_H

#include <cstddef>
#include <cstdint>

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

// A full line: 48 bytes encode to 64 characters, followed by its line ending.
inline constexpr std::size_t zrk_util_base64_line_bytes = 48;
inline constexpr std::size_t zrk_util_base64_line_chars = 64;

// The engines' line loops. encode_line turns the 48 bytes at its first argument into 64
// characters at its second; the line feed is written here.
template <void (*encode_line)(const unsigned char *, unsigned char *) noexcept>
inline void zrk_util_base64_encode_each_line(const unsigned char *src, std::size_t lines,
                                             unsigned char *dst) noexcept {
  for (std::size_t l = 0; l < lines; ++l) {
    encode_line(src + l * zrk_util_base64_line_bytes, dst + l * (zrk_util_base64_line_chars + 1));
    dst[l * (zrk_util_base64_line_chars + 1) + zrk_util_base64_line_chars] = '\n';
  }
}

// The encoder's text length for n input bytes of any size (zrk_util_base64_encoded_length
// without the int limit).
constexpr std::uint64_t zrk_util_base64_text_length(std::uint64_t n) noexcept {
  const std::uint64_t chars = (n + 2) / 3 * 4;
  return chars + (chars + zrk_util_base64_line_chars - 1) / zrk_util_base64_line_chars;
}

// decode_line turns the 64 characters at its first argument into 48 bytes at its second and
// returns true, or returns false, writing nothing, when one of them is no alphabet character.
// Takes lines while a whole line with its ending ("\n" or "\r\n") lies within len and decodes;
// the contract of zrk_util_base64_decode_lines, with consumed never null.
template <bool (*decode_line)(const unsigned char *, unsigned char *) noexcept>
inline std::size_t zrk_util_base64_decode_each_line(const unsigned char *src, std::size_t len,
                                                    unsigned char *dst,
                                                    std::size_t *consumed) noexcept {
  constexpr std::size_t n = zrk_util_base64_line_chars;
  std::size_t i = 0, written = 0;
  for (;;) {
    if (len - i <= n) break;
    std::size_t ending = 0;
    if (src[i + n] == '\n') {
      ending = 1;
    } else if (src[i + n] == '\r' && len - i > n + 1 && src[i + n + 1] == '\n') {
      ending = 2;
    }
    if (ending == 0 || !decode_line(src + i, dst + written)) break;
    written += zrk_util_base64_line_bytes;
    i += n + ending;
  }
  *consumed = i;
  return written;
}

// Engines behind the two line routines: the portable one, and SIMD ones for x86-64 CPUs. The
// fastest engine the CPU runs is chosen once, on first use; every engine writes exactly the
// portable engine's bytes.
enum class zrk_util_base64_engine_id { portable, sse2, avx2 };

struct zrk_util_base64_engine {
  const char *name;
  // Encodes `lines` whole lines: 48 bytes from src to 64 characters and a line feed at dst each.
  void (*encode_lines)(const unsigned char *src, std::size_t lines, unsigned char *dst) noexcept;
  // The contract of zrk_util_base64_decode_lines; consumed is never null.
  std::size_t (*decode_lines)(const unsigned char *src, std::size_t len, unsigned char *dst,
                              std::size_t *consumed) noexcept;
};

// The SIMD engine `id` when this build and this CPU can run it, otherwise null (always null for
// the portable id, which lives in the Base64 module itself).
const zrk_util_base64_engine *zrk_util_base64_simd_engine(zrk_util_base64_engine_id id) noexcept;

// TESTS AND BENCHMARKS ONLY. Makes the line routines (and so every Base64 conversion of the
// process) use engine `id` from now on; false, changing nothing, when it cannot run here. The
// library itself never calls it.
bool zrk_util_base64_test_use_engine(zrk_util_base64_engine_id id) noexcept;
// TESTS AND BENCHMARKS ONLY. Forgets the engine in use, so that the next use chooses again.
void zrk_util_base64_test_reset_engine() noexcept;
// The name of the engine the line routines use.
const char *zrk_util_base64_engine_name() noexcept;

#endif
