// The PCLMULQDQ engines of POLYVAL for x86-64, with the portable engine's results.
//
// A product of two field elements is three carry-less 64 x 64-bit products (Karatsuba), 256
// bits, reduced by two folds with the constant x^57 + x^62 + x^63 (see reduce below). Horner's
// rule over eight blocks at a time is rewritten as one sum,
//   acc' = dot(acc + X_1, H^8) + dot(X_2, H^7) + ... + dot(X_8, H^1),
// whose 256-bit products are added before the single reduction (dot is linear in each operand,
// and the reduction is linear too); a last group of fewer blocks uses H^r..H^1 the same way.
//
// The VPCLMULQDQ engine does the same sum two blocks per 256-bit register: each register of four
// holds blocks 2j and 2j + 1 of a group, its partner the powers H^(8-2j) and H^(7-2j), and the
// four carry-less products of each pair of 128-bit lanes (low, high and both cross terms, no
// Karatsuba folds) are added over the group; the two lanes' sums are then added and reduced
// once. A last group of fewer than eight blocks goes through the 128-bit code.
//
// The powers and their folds are copied to the stack for a run of blocks and wiped after it.
// Only the functions of this file use PCLMULQDQ and VPCLMULQDQ (by target attributes), so the
// rest of the library stays baseline x86-64; the processor is checked once before an engine is
// offered.
// The instruction's timing does not depend on its operands, and no branch or address here
// depends on H or the data.
#include "util_polyval_internal.h"

#if ZRK_UTIL_POLYVAL_HAVE_PCLMUL

#include <immintrin.h>
#include <string.h>  // explicit_bzero

#define ZRK_UTIL_POLYVAL_PCLMUL_INLINE __attribute__((target("pclmul,sse2"), always_inline)) inline
#define ZRK_UTIL_POLYVAL_PCLMUL_FUNCTION __attribute__((target("pclmul,sse2")))

namespace zrk_util_polyval {
namespace {

ZRK_UTIL_POLYVAL_PCLMUL_INLINE __m128i to_vector(Element e) noexcept {
  return _mm_set_epi64x(static_cast<long long>(e.hi), static_cast<long long>(e.lo));
}

ZRK_UTIL_POLYVAL_PCLMUL_INLINE Element to_element(__m128i v) noexcept {
  return {static_cast<uint64_t>(_mm_cvtsi128_si64(v)),
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)))};
}

// A block's 16 bytes are its element's two words in memory order on this little-endian machine.
ZRK_UTIL_POLYVAL_PCLMUL_INLINE __m128i load_block(const unsigned char *p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// A sum of 256-bit products a * b in three parts: lo = sum a0 b0, hi = sum a1 b1 and
// mid = sum (a0 + a1)(b0 + b1) (Karatsuba), whose cross terms a0 b1 + a1 b0 = mid + lo + hi
// stand at bits 64..191.
struct Product {
  __m128i lo, mid, hi;
};

// (a0 + a1) in the low word (the high word holds the same sum and is not used).
ZRK_UTIL_POLYVAL_PCLMUL_INLINE __m128i fold(__m128i a) noexcept {
  return _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E));
}

// Adds a * b, with b_folded = fold(b).
ZRK_UTIL_POLYVAL_PCLMUL_INLINE void add_product(Product &p, __m128i a, __m128i b,
                                                __m128i b_folded) noexcept {
  p.lo = _mm_xor_si128(p.lo, _mm_clmulepi64_si128(a, b, 0x00));
  p.hi = _mm_xor_si128(p.hi, _mm_clmulepi64_si128(a, b, 0x11));
  p.mid = _mm_xor_si128(p.mid, _mm_clmulepi64_si128(fold(a), b_folded, 0x00));
}

// The 256-bit value (p0, p1, p2, p3) times x^-128 mod P. One fold adds w P for the lowest word
// w: w x^128 goes two words up, and w (x^121 + x^126 + x^127) = w x^64 (x^57 + x^62 + x^63) is
// the carry-less product of w and 0xC2 << 56, added one word up. After the first fold the words
// (p1', w2') are swapped into place for the second; two folds leave the result in the top half.
// `cross` is the sum of the cross terms a0 b1 + a1 b0 of the products summed in `low` (a0 b0)
// and `high` (a1 b1).
ZRK_UTIL_POLYVAL_PCLMUL_INLINE __m128i reduce(__m128i low, __m128i cross, __m128i high) noexcept {
  const __m128i lo = _mm_xor_si128(low, _mm_slli_si128(cross, 8));   // p0, p1
  const __m128i hi = _mm_xor_si128(high, _mm_srli_si128(cross, 8));  // p2, p3
  const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(0xC200000000000000u));
  // (p1 + lo(p0 c), p0 + hi(p0 c)): the next lowest word, and what goes into p2.
  const __m128i first =
      _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), _mm_clmulepi64_si128(lo, poly, 0x00));
  const __m128i second =
      _mm_xor_si128(_mm_shuffle_epi32(first, 0x4E), _mm_clmulepi64_si128(first, poly, 0x00));
  return _mm_xor_si128(hi, second);
}

ZRK_UTIL_POLYVAL_PCLMUL_INLINE __m128i reduce(const Product &p) noexcept {
  return reduce(p.lo, _mm_xor_si128(p.mid, _mm_xor_si128(p.lo, p.hi)), p.hi);
}

ZRK_UTIL_POLYVAL_PCLMUL_FUNCTION Element pclmul_mul(Element a, Element b) noexcept {
  Product p{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  const __m128i vb = to_vector(b);
  add_product(p, to_vector(a), vb, fold(vb));
  return to_element(reduce(p));
}

// The powers H^1..H^kPowers and their folds, in registers for a whole run of blocks.
struct Powers {
  __m128i h[kPowers], folded[kPowers];
};

// `count` blocks (1..kPowers) folded into acc with the powers H^count..H^1.
ZRK_UTIL_POLYVAL_PCLMUL_INLINE __m128i group(const Powers &powers, __m128i acc,
                                             const unsigned char *data,
                                             std::size_t count) noexcept {
  Product p{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  add_product(p, _mm_xor_si128(acc, load_block(data)), powers.h[count - 1],
              powers.folded[count - 1]);
  for (std::size_t i = 1; i < count; ++i)
    add_product(p, load_block(data + kBlockBytes * i), powers.h[count - 1 - i],
                powers.folded[count - 1 - i]);
  return reduce(p);
}

ZRK_UTIL_POLYVAL_PCLMUL_INLINE void load_powers(const Element *powers, Powers &p) noexcept {
  for (std::size_t i = 0; i < kPowers; ++i) {
    p.h[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(powers + i));
    p.folded[i] = fold(p.h[i]);
  }
}

ZRK_UTIL_POLYVAL_PCLMUL_FUNCTION Element pclmul_blocks(const Element *powers, Element acc,
                                                       const unsigned char *data,
                                                       std::size_t blocks) noexcept {
  Powers p;
  load_powers(powers, p);
  __m128i a = to_vector(acc);
  for (; blocks >= kPowers; blocks -= kPowers, data += kPowers * kBlockBytes)
    a = group(p, a, data, kPowers);
  if (blocks > 0) a = group(p, a, data, blocks);
  explicit_bzero(&p, sizeof p);
  return to_element(a);
}

#define ZRK_UTIL_POLYVAL_VPCLMUL_FUNCTION __attribute__((target("vpclmulqdq,pclmul,avx2")))

// The sum of a 256-bit register's two 128-bit lanes.
__attribute__((target("vpclmulqdq,pclmul,avx2"), always_inline)) inline __m128i add_lanes(
    __m256i v) noexcept {
  return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Groups of eight blocks, two in each of four 256-bit registers (see the top of the file).
ZRK_UTIL_POLYVAL_VPCLMUL_FUNCTION Element vpclmul_blocks(const Element *powers, Element acc,
                                                         const unsigned char *data,
                                                         std::size_t blocks) noexcept {
  Powers p;
  load_powers(powers, p);
  static_assert(kPowers == 8, "a group is four registers of two blocks");
  // pairs[j] = (H^(8-2j), H^(7-2j)): block i of a group is multiplied by H^(8-i).
  __m256i pairs[4];
  for (std::size_t j = 0; j < 4; ++j)
    pairs[j] = _mm256_set_m128i(p.h[kPowers - 2 - 2 * j], p.h[kPowers - 1 - 2 * j]);
  __m128i a = to_vector(acc);
  for (; blocks >= kPowers; blocks -= kPowers, data += kPowers * kBlockBytes) {
    __m256i lo = _mm256_setzero_si256(), cross = lo, hi = lo;
    for (std::size_t j = 0; j < 4; ++j) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + 32 * j));
      if (j == 0) x = _mm256_xor_si256(x, _mm256_zextsi128_si256(a));
      lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(x, pairs[j], 0x00));
      hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(x, pairs[j], 0x11));
      cross =
          _mm256_xor_si256(cross, _mm256_xor_si256(_mm256_clmulepi64_epi128(x, pairs[j], 0x01),
                                                   _mm256_clmulepi64_epi128(x, pairs[j], 0x10)));
    }
    a = reduce(add_lanes(lo), add_lanes(cross), add_lanes(hi));
  }
  if (blocks > 0) a = group(p, a, data, blocks);
  explicit_bzero(&p, sizeof p);
  explicit_bzero(pairs, sizeof pairs);
  _mm256_zeroall();
  return to_element(a);
}

ZRK_UTIL_POLYVAL_PCLMUL_FUNCTION bool available() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul");
}

ZRK_UTIL_POLYVAL_PCLMUL_FUNCTION bool wide_available() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx2") &&
         __builtin_cpu_supports("vpclmulqdq");
}

constexpr Engine kPclmulEngine = {"pclmul", pclmul_mul, pclmul_blocks};
constexpr Engine kVpclmulEngine = {"vpclmul", pclmul_mul, vpclmul_blocks};

}  // namespace

const Engine *pclmul_engine() noexcept {
  static const bool runs = available();
  return runs ? &kPclmulEngine : nullptr;
}

const Engine *vpclmul_engine() noexcept {
  static const bool runs = wide_available();
  return runs ? &kVpclmulEngine : nullptr;
}

}  // namespace zrk_util_polyval

#else  // only the portable engine in this build

namespace zrk_util_polyval {

const Engine *pclmul_engine() noexcept { return nullptr; }
const Engine *vpclmul_engine() noexcept { return nullptr; }

}  // namespace zrk_util_polyval

#endif
