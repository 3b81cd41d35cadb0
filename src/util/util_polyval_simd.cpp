// The PCLMULQDQ engine of POLYVAL for x86-64, with the portable engine's results.
//
// A product of two field elements is three carry-less 64 x 64-bit products (Karatsuba), 256
// bits, reduced by two folds with the constant x^57 + x^62 + x^63 (see reduce below). Horner's
// rule over eight blocks at a time is rewritten as one sum,
//   acc' = dot(acc + X_1, H^8) + dot(X_2, H^7) + ... + dot(X_8, H^1),
// whose 256-bit products are added before the single reduction (dot is linear in each operand,
// and the reduction is linear too); a last group of fewer blocks uses H^r..H^1 the same way.
//
// The powers and their folds are copied to the stack for a run of blocks and wiped after it.
// Only the functions of this file use PCLMULQDQ (by target attributes), so the rest of the
// library stays baseline x86-64; the processor is checked once before the engine is offered.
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
ZRK_UTIL_POLYVAL_PCLMUL_INLINE __m128i reduce(const Product &p) noexcept {
  const __m128i cross = _mm_xor_si128(p.mid, _mm_xor_si128(p.lo, p.hi));
  const __m128i lo = _mm_xor_si128(p.lo, _mm_slli_si128(cross, 8));  // p0, p1
  const __m128i hi = _mm_xor_si128(p.hi, _mm_srli_si128(cross, 8));  // p2, p3
  const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(0xC200000000000000u));
  // (p1 + lo(p0 c), p0 + hi(p0 c)): the next lowest word, and what goes into p2.
  const __m128i first =
      _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), _mm_clmulepi64_si128(lo, poly, 0x00));
  const __m128i second =
      _mm_xor_si128(_mm_shuffle_epi32(first, 0x4E), _mm_clmulepi64_si128(first, poly, 0x00));
  return _mm_xor_si128(hi, second);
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

ZRK_UTIL_POLYVAL_PCLMUL_FUNCTION Element pclmul_blocks(const Element *powers, Element acc,
                                                       const unsigned char *data,
                                                       std::size_t blocks) noexcept {
  Powers p;
  for (std::size_t i = 0; i < kPowers; ++i) {
    p.h[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(powers + i));
    p.folded[i] = fold(p.h[i]);
  }
  __m128i a = to_vector(acc);
  for (; blocks >= kPowers; blocks -= kPowers, data += kPowers * kBlockBytes)
    a = group(p, a, data, kPowers);
  if (blocks > 0) a = group(p, a, data, blocks);
  explicit_bzero(&p, sizeof p);
  return to_element(a);
}

ZRK_UTIL_POLYVAL_PCLMUL_FUNCTION bool available() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul");
}

constexpr Engine kPclmulEngine = {"pclmul", pclmul_mul, pclmul_blocks};

}  // namespace

const Engine *pclmul_engine() noexcept {
  static const bool runs = available();
  return runs ? &kPclmulEngine : nullptr;
}

}  // namespace zrk_util_polyval

#else  // only the portable engine in this build

namespace zrk_util_polyval {

const Engine *pclmul_engine() noexcept { return nullptr; }

}  // namespace zrk_util_polyval

#endif
