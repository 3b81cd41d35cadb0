// Base64 line engines for x86-64: SSE2, which every x86-64 CPU has, and AVX2, offered only
// where the CPU and the operating system support it (the library itself is built for the
// x86-64 baseline; the AVX2 functions alone are compiled for AVX2). Each engine converts whole
// lines only: 48 bytes to 64 characters and a line feed, and back from canonical lines of 64
// alphabet characters ended by "\n" or "\r\n". The Base64 module does the rest with its
// portable code, and every engine writes exactly the portable engine's bytes.
//
// Encoding places each group of three bytes s0 s1 s2 in a 32-bit lane as the bytes s1 s0 s2 s1,
// which puts every 6-bit value within one 16-bit half, cuts the four values out with masks and
// two multiplies (a multiply by a power of two shifts each half on its own), and maps each value
// to its character by adding the offset of its alphabet range (A-Z, a-z, 0-9, "+", "/").
// Decoding classifies every character (SSE2 by range compares, AVX2 by table lookups of its
// two nibbles), refuses a line holding anything outside the alphabet ("=" included), maps the
// characters back to values with the same offsets, and packs each lane of four 6-bit values
// into three bytes. Nothing is read outside the given text and
// data, and nothing is written for a line that is refused.
#include "util_base64_internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

#define ZRK_UTIL_AVX2 __attribute__((target("avx2")))

namespace {

// ---- SSE2 ----

// Lane k of the result holds bytes 3k + 1, 3k, 3k + 2, 3k + 1 of x, for the 12 bytes 0-11.
__m128i spread_sse2(__m128i x) noexcept {
  // Lane k = the four bytes from 3k: lanes 0 and 1 from the 8 bytes from byte 0 (the second
  // moved down 3 bytes), lanes 2 and 3 likewise from byte 6.
  const __m128i from6 = _mm_srli_si128(x, 6);
  const __m128i groups = _mm_unpacklo_epi64(_mm_unpacklo_epi32(x, _mm_srli_epi64(x, 24)),
                                            _mm_unpacklo_epi32(from6, _mm_srli_epi64(from6, 24)));
  // Bytes b0 b1 b2 b3 to the 16-bit halves b0 b1 and b1 b2, then each half's bytes swapped.
  const __m128i halves = _mm_or_si128(_mm_and_si128(groups, _mm_set1_epi32(0xffff)),
                                      _mm_slli_epi32(_mm_srli_epi32(groups, 8), 16));
  return _mm_or_si128(_mm_srli_epi16(halves, 8), _mm_slli_epi16(halves, 8));
}

// The four 6-bit values of each spread lane, one per byte, first value in the lowest byte. The
// low half s0 s1 (as a big-endian number) holds the first value in bits 10-15 and the second
// in bits 4-9; the high half s1 s2 holds the third in bits 6-11 and the fourth in bits 0-5.
__m128i values_of_spread_sse2(__m128i spread) noexcept {
  const __m128i first_third = _mm_mulhi_epu16(_mm_and_si128(spread, _mm_set1_epi32(0x0fc0fc00)),
                                              _mm_set1_epi32(0x04000040));
  const __m128i second_fourth = _mm_mullo_epi16(_mm_and_si128(spread, _mm_set1_epi32(0x003f03f0)),
                                                _mm_set1_epi32(0x01000010));
  return _mm_or_si128(first_third, second_fourth);
}

// Values 0-63 to alphabet characters: "A" plus the value, plus the step to the next range for
// every range boundary the value has passed.
__m128i characters_sse2(__m128i v) noexcept {
  __m128i r = _mm_add_epi8(v, _mm_set1_epi8('A'));
  r = _mm_add_epi8(
      r, _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(25)), _mm_set1_epi8('a' - 26 - 'A')));
  r = _mm_add_epi8(
      r, _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(51)), _mm_set1_epi8('0' - 52 - ('a' - 26))));
  r = _mm_add_epi8(
      r, _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(61)), _mm_set1_epi8('+' - 62 - ('0' - 52))));
  return _mm_add_epi8(
      r, _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(62)), _mm_set1_epi8('/' - 63 - ('+' - 62))));
}

// 12 bytes (the low ones of x) to 16 characters.
__m128i encode12_sse2(__m128i x) noexcept {
  return characters_sse2(values_of_spread_sse2(spread_sse2(x)));
}

void sse2_encode_line(const unsigned char *src, unsigned char *dst) noexcept {
  for (int q = 0; q < 3; ++q)
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(dst + 16 * q),
        encode12_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 12 * q))));
  // The last 12 bytes of the line: the 16 bytes ending with them, so nothing past it is read.
  _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 48),
                   encode12_sse2(_mm_srli_si128(
                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 32)), 4)));
}

// All ones in the bytes of x from first to last (a range below 0x80).
__m128i in_range_sse2(__m128i x, char first, char last) noexcept {
  // Moves the range to the bottom of the signed bytes, -128 up, where one compare bounds it.
  const __m128i moved = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - first)));
  return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(-128 + (last - first + 1))), moved);
}

// The values of 16 characters; *refused gets all ones in the bytes that are no alphabet
// character.
__m128i values_sse2(__m128i x, __m128i *refused) noexcept {
  const __m128i offset = _mm_or_si128(
      _mm_or_si128(_mm_and_si128(in_range_sse2(x, 'A', 'Z'), _mm_set1_epi8(-'A')),
                   _mm_and_si128(in_range_sse2(x, 'a', 'z'), _mm_set1_epi8(26 - 'a'))),
      _mm_or_si128(
          _mm_and_si128(in_range_sse2(x, '0', '9'), _mm_set1_epi8(52 - '0')),
          _mm_or_si128(
              _mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('+')), _mm_set1_epi8(62 - '+')),
              _mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('/')), _mm_set1_epi8(63 - '/')))));
  // No alphabet character has the offset 0.
  *refused = _mm_cmpeq_epi8(offset, _mm_setzero_si128());
  return _mm_add_epi8(x, offset);
}

// 16 values to 12 bytes, the low ones of the result; its top four bytes are 0.
__m128i pack_sse2(__m128i v) noexcept {
  // 16-bit lanes a | b << 8 to a << 6 | b; 32-bit lanes ab | cd << 16 to ab << 12 | cd, whose
  // bytes are the group's output bytes in reverse.
  const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00ff)), 6),
                                     _mm_srli_epi16(v, 8));
  const __m128i quads = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  const __m128i ordered = _mm_or_si128(
      _mm_or_si128(_mm_srli_epi32(quads, 16), _mm_and_si128(quads, _mm_set1_epi32(0xff00))),
      _mm_slli_epi32(_mm_and_si128(quads, _mm_set1_epi32(0xff)), 16));
  // Close the gap byte of each lane: 6 bytes in each 64-bit half, then the halves joined.
  const __m128i halves =
      _mm_or_si128(_mm_and_si128(ordered, _mm_set1_epi64x(0xffffff)),
                   _mm_srli_epi64(_mm_and_si128(ordered, _mm_set1_epi64x(0xffffff00000000)), 8));
  return _mm_or_si128(_mm_move_epi64(halves), _mm_slli_si128(_mm_srli_si128(halves, 8), 6));
}

bool sse2_decode_line(const unsigned char *src, unsigned char *dst) noexcept {
  const auto *line = reinterpret_cast<const __m128i *>(src);
  __m128i refused[4], values[4];
  for (int q = 0; q < 4; ++q) values[q] = values_sse2(_mm_loadu_si128(line + q), &refused[q]);
  const __m128i any =
      _mm_or_si128(_mm_or_si128(refused[0], refused[1]), _mm_or_si128(refused[2], refused[3]));
  if (_mm_movemask_epi8(any) != 0) return false;
  __m128i bytes[4];
  for (int q = 0; q < 4; ++q) bytes[q] = pack_sse2(values[q]);
  // Four runs of 12 bytes joined into three stores of 16: exactly the line's 48 bytes.
  auto *out = reinterpret_cast<__m128i *>(dst);
  _mm_storeu_si128(out, _mm_or_si128(bytes[0], _mm_slli_si128(bytes[1], 12)));
  _mm_storeu_si128(out + 1, _mm_or_si128(_mm_srli_si128(bytes[1], 4), _mm_slli_si128(bytes[2], 8)));
  _mm_storeu_si128(out + 2, _mm_or_si128(_mm_srli_si128(bytes[2], 8), _mm_slli_si128(bytes[3], 4)));
  return true;
}

// ---- AVX2 ----

// 24 bytes to 32 characters: lane 0 takes bytes 0-11, lane 1 bytes 12-23 (the upper 12 of the
// 16 bytes loaded from byte 8, so that nothing past the 24 bytes is read).
ZRK_UTIL_AVX2 __m256i encode24_avx2(const unsigned char *in) noexcept {
  const __m256i x = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in))),
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 8)), 1);
  const __m256i spread = _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                          5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14));
  // As values_of_spread_sse2.
  const __m256i v =
      _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00)),
                                         _mm256_set1_epi32(0x04000040)),
                      _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0)),
                                         _mm256_set1_epi32(0x01000010)));
  // Range number per value: 13 for A-Z, 0 for a-z, 1-10 for 0-9, 11 for "+", 12 for "/"; the
  // table gives each range's offset from value to character.
  __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
  range = _mm256_or_si256(
      range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), v), _mm256_set1_epi8(13)));
  const __m256i offsets = _mm256_broadcastsi128_si256(
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0));
  return _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
}

ZRK_UTIL_AVX2 void avx2_encode_line(const unsigned char *src, unsigned char *dst) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), encode24_avx2(src));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 32), encode24_avx2(src + 24));
}

// The line loops compiled for AVX2 as a whole ("flatten" inlines the line function too, which
// the loop template, compiled for the baseline on its own, could not take in).
ZRK_UTIL_AVX2 __attribute__((flatten)) void avx2_encode_lines(const unsigned char *src,
                                                              std::size_t lines,
                                                              unsigned char *dst) noexcept {
  zrk_util_base64_encode_each_line<avx2_encode_line>(src, lines, dst);
}

// The values of 32 characters; *refused gets non-zero bytes where a character is no alphabet
// character. A character is in the alphabet when the class bits of its low nibble and of its
// high nibble share no bit; its offset from character to value depends on the high nibble
// alone, except for "/", which shares the high nibble 2 with "+".
ZRK_UTIL_AVX2 __m256i values_avx2(__m256i x, __m256i *refused) noexcept {
  const __m256i low_classes =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a));
  const __m256i high_classes =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
  const __m256i offsets = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      0, 63 - '/', 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i low = _mm256_and_si256(x, nibble);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi32(x, 4), nibble);
  *refused = _mm256_and_si256(_mm256_shuffle_epi8(low_classes, low),
                              _mm256_shuffle_epi8(high_classes, high));
  // "/" (0x2f) takes the offset at index 1 instead of 2.
  const __m256i slash = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('/'));
  return _mm256_add_epi8(x, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(high, slash)));
}

// 32 values to 24 bytes, the low ones of the result.
ZRK_UTIL_AVX2 __m256i pack_avx2(__m256i v) noexcept {
  // 16-bit lanes to a << 6 | b, 32-bit lanes to ab << 12 | cd (the output bytes in reverse),
  // each lane's three bytes in order at the bottom of its 128-bit half, then the halves joined.
  const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
  const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i packed = _mm256_shuffle_epi8(
      quads, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                              2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
}

ZRK_UTIL_AVX2 bool avx2_decode_line(const unsigned char *src, unsigned char *dst) noexcept {
  const auto *line = reinterpret_cast<const __m256i *>(src);
  __m256i refused_first, refused_second;
  const __m256i first = values_avx2(_mm256_loadu_si256(line), &refused_first);
  const __m256i second = values_avx2(_mm256_loadu_si256(line + 1), &refused_second);
  const __m256i refused = _mm256_or_si256(refused_first, refused_second);
  if (_mm256_testz_si256(refused, refused) == 0) return false;
  // 24 + 24 bytes: the first store's last 8 bytes are overwritten by the second half, whose
  // 24 bytes go out as 16 and 8 so that nothing past the line's 48 bytes is written.
  const __m256i tail = pack_avx2(second);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), pack_avx2(first));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 24), _mm256_castsi256_si128(tail));
  _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + 40), _mm256_extracti128_si256(tail, 1));
  return true;
}

ZRK_UTIL_AVX2 __attribute__((flatten)) std::size_t avx2_decode_lines(
    const unsigned char *src, std::size_t len, unsigned char *dst, std::size_t *consumed) noexcept {
  return zrk_util_base64_decode_each_line<avx2_decode_line>(src, len, dst, consumed);
}

constexpr zrk_util_base64_engine kSse2Engine = {"sse2",
                                                zrk_util_base64_encode_each_line<sse2_encode_line>,
                                                zrk_util_base64_decode_each_line<sse2_decode_line>};
constexpr zrk_util_base64_engine kAvx2Engine = {"avx2", avx2_encode_lines, avx2_decode_lines};

}  // namespace

const zrk_util_base64_engine *zrk_util_base64_simd_engine(zrk_util_base64_engine_id id) noexcept {
  switch (id) {
    case zrk_util_base64_engine_id::sse2:
      return &kSse2Engine;
    case zrk_util_base64_engine_id::avx2:
      // Reports AVX2 only where the operating system also saves the 256-bit registers.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") ? &kAvx2Engine : nullptr;
    case zrk_util_base64_engine_id::portable:
      break;
  }
  return nullptr;
}

#else  // no SIMD engine outside x86-64: the portable engine serves alone

const zrk_util_base64_engine *zrk_util_base64_simd_engine(zrk_util_base64_engine_id) noexcept {
  return nullptr;
}

#endif
