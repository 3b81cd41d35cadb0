// The PELAR engine for x86-64 with AVX-512 (F and BW) and GFNI: counter mode, with the same
// results as the table engine of util_pelar.cpp and the bit-sliced engine of
// util_pelar_simd.cpp, several times faster than the latter where the processor has both
// extensions.
//
// GFNI computes in the AES field GF(2^8)/0x11B: a product of two bytes (gf2p8mulb), an 8x8 bit
// matrix applied to every byte (gf2p8affineqb) and the same after the inverse of the byte
// (gf2p8affineinvqb). The state is kept as phi of the cipher's bytes, as in the AVX2 engine's
// byte-sliced form (util_pelar_simd_internal.h), so that:
//
// - the S-box phi o S1 o theta is one instruction: u -> (phi o A o theta) u^-1 ^ phi(0x63), with
//   A the linear part of S1's affine map, since inversion commutes with the isomorphism;
// - multiplication by a coefficient c_k is a product with the constant phi(c_k).
//
// The state is byte-sliced: register j holds byte j of 64 counter blocks, one per byte lane, so
// the linear layer's feedback steps are whole-register operations and no byte ever moves across
// lanes until the keystream is written out. Lane p of 128-bit lane l holds block 4p + l: after
// the 16x16 byte transpose within each 128-bit lane, register p holds blocks 4p .. 4p + 3 in a
// row, 64 bytes of keystream in order.
//
// No memory address and no branch depends on key, counter or data: every operation is a vector
// instruction on the whole state, and which path a call takes depends on its length only. The
// working copies of round keys and keystream are wiped, and the vector registers cleared, on
// return.
#include "util_pelar_simd_internal.h"

#if ZRK_UTIL_PELAR_HAVE_SIMD

#include <immintrin.h>
#include <string.h>  // explicit_bzero

#include <cstring>
#include <utility>

#define ZRK_UTIL_PELAR_GFNI_TARGET "avx512f,avx512bw,gfni"
#define ZRK_UTIL_PELAR_GFNI_INLINE \
  __attribute__((target(ZRK_UTIL_PELAR_GFNI_TARGET), always_inline)) inline
#define ZRK_UTIL_PELAR_GFNI_FUNCTION __attribute__((target(ZRK_UTIL_PELAR_GFNI_TARGET)))

namespace zrk_util_pelar_simd {
namespace {

constexpr std::size_t kBlockBytes = 16;
constexpr std::size_t kGroupBlocks = 64;
constexpr std::size_t kGroupBytes = kGroupBlocks * kBlockBytes;

// ---------------------------------------------------------------------------------------------
// The constants, as GFNI operands.

// The 8x8 bit matrix of a GF(2)-linear byte map f, as the 64-bit operand of gf2p8affineqb: bit i
// of the result is the parity of (byte 7 - i of the operand) AND x, so byte 7 - i holds row i,
// whose bit j is bit i of f(2^j).
constexpr uint64_t affine_matrix(const ByteTable &f) {
  uint64_t m = 0;
  for (unsigned i = 0; i < 8; ++i) {
    unsigned row = 0;
    for (unsigned j = 0; j < 8; ++j) row |= ((static_cast<unsigned>(f[1u << j]) >> i) & 1u) << j;
    m |= static_cast<uint64_t>(row) << (8 * (7 - i));
  }
  return m;
}

// What gf2p8affineqb computes for one byte.
constexpr uint8_t apply_affine(uint64_t m, uint8_t x, uint8_t constant) {
  unsigned r = 0;
  for (unsigned i = 0; i < 8; ++i) {
    const unsigned row = static_cast<unsigned>(m >> (8 * (7 - i))) & 0xFFu;
    r |= static_cast<unsigned>(__builtin_parity(row & x)) << i;
  }
  return static_cast<uint8_t>(r ^ constant);
}

constexpr bool matrix_reproduces(uint64_t m, const ByteTable &f) {
  for (unsigned x = 0; x < 256; ++x)
    if (apply_affine(m, static_cast<uint8_t>(x), 0) != f[x]) return false;
  return true;
}

// The linear part of phi o S1 o theta after the inversion, and its constant: phi(S1(theta(u)))
// = P u^-1 ^ phi(0x63) in the AES field, with P = phi o A o theta.
constexpr ByteTable make_sbox_linear_part() {
  ByteTable p{};
  for (unsigned u = 0; u < 256; ++u)
    p[u] = kPhi[zrk_util_pelar_tables::affine(kTheta[u]) ^ zrk_util_pelar_tables::kAffineConstant];
  return p;
}

inline constexpr uint64_t kPhiMatrix = affine_matrix(kPhi);
inline constexpr uint64_t kThetaMatrix = affine_matrix(kTheta);
inline constexpr uint64_t kSboxMatrix = affine_matrix(make_sbox_linear_part());
inline constexpr uint8_t kSboxConstant = kPhi[zrk_util_pelar_tables::kAffineConstant];

// The S-box as the instruction computes it, from the AES field's inverse.
constexpr bool sbox_matrix_is_exact() {
  for (unsigned v = 0; v < 256; ++v) {
    const uint8_t u = kPhi[v];
    const uint8_t out = apply_affine(kSboxMatrix, field_inverse(u, kAesPolynomial), kSboxConstant);
    if (kTheta[out] != zrk_util_pelar_tables::kS1[v]) return false;
  }
  return true;
}

static_assert(matrix_reproduces(kPhiMatrix, kPhi) && matrix_reproduces(kThetaMatrix, kTheta),
              "the basis matrices must reproduce phi and theta");
static_assert(sbox_matrix_is_exact(), "the GFNI S-box must compute phi o S1 o theta");

// phi(c_1) .. phi(c_8), the products of the feedback steps (c_0 = 1, c_(16-k) = c_k).
constexpr std::array<uint8_t, 9> make_aes_coefficients() {
  std::array<uint8_t, 9> c{};
  for (unsigned k = 0; k <= 8; ++k) c[k] = kPhi[zrk_util_pelar_tables::coefficient(k)];
  return c;
}

inline constexpr std::array<uint8_t, 9> kAesCoefficients = make_aes_coefficients();

// ---------------------------------------------------------------------------------------------
// The state: 16 registers, register j = byte j of the group's 64 blocks.

using V = __m512i;
using State = V[16];

ZRK_UTIL_PELAR_GFNI_INLINE V bxor(V a, V b) noexcept { return _mm512_xor_si512(a, b); }

ZRK_UTIL_PELAR_GFNI_INLINE V bxor3(V a, V b, V c) noexcept {
  return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}

template <uint64_t Matrix>
ZRK_UTIL_PELAR_GFNI_INLINE V affine(V x) noexcept {
  return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(static_cast<long long>(Matrix)), 0);
}

ZRK_UTIL_PELAR_GFNI_INLINE V sbox(V x) noexcept {
  return _mm512_gf2p8affineinv_epi64_epi8(x, _mm512_set1_epi64(static_cast<long long>(kSboxMatrix)),
                                          kSboxConstant);
}

// x times a constant of the AES field.
template <uint8_t C>
ZRK_UTIL_PELAR_GFNI_INLINE V times_constant(V x) noexcept {
  return _mm512_gf2p8mul_epi8(x, _mm512_set1_epi8(static_cast<char>(C)));
}

// c_k * x for k = 1..15 (in the AES field), by c_k = c_(16 - k).
template <unsigned K>
ZRK_UTIL_PELAR_GFNI_INLINE V times(V x) noexcept {
  return times_constant<kAesCoefficients[K <= 8 ? K : 16 - K]>(x);
}

// phi(c_k ^ c_1 c_m): the second top of the next double step from this one's tops.
constexpr uint8_t lookahead(unsigned k, unsigned m) {
  using zrk_util_pelar_tables::coefficient;
  return kPhi[coefficient(k) ^ zrk_util_pelar_tables::gf_mul(coefficient(1), coefficient(m))];
}

// Two feedback steps y -> G(G(y)) at once. With t = y15 the first step's top and
// z = y14 ^ c_15 t the second's,
//   G(G(y))[0] = z, G(G(y))[1] = t ^ c_1 z,
//   G(G(y))[k] = y[k - 2] ^ c_(k-1) t ^ c_k z (k = 2..15),
// one three-way XOR per byte: 16 products and 16 XORs for two steps, where one step at a time
// takes 8 products and 15 XORs each.
//
// The steps are one chain of dependent products, the tops: each top waits for a product with
// the one before. So the next double step's second top z' = G(G(y))[14] ^ c_1 G(G(y))[15] is
// formed straight from t and z rather than from the new bytes 14 and 15:
//   z' = (y12 ^ c_1 y13) ^ (c_3 ^ c_1 c_2) t ^ (c_2 ^ c_1 c_1) z,
// three more products, off the chain, which shorten it by a product and an XOR per double step
// (measured: 20% faster). The new tops, bytes 15 and 14, are formed first, so that the products
// off the chain fill the GFNI units while it waits rather than delay it.
template <bool Last, std::size_t... K>
ZRK_UTIL_PELAR_GFNI_INLINE void double_step(State &s, V &z, std::index_sequence<K...>) noexcept {
  const V t = s[15];
  const V g15 = bxor3(s[13], times<14>(t), times<15>(z));
  const V g14 = bxor3(s[12], times<13>(t), times<14>(z));
  V next_z = z;
  if constexpr (!Last) {
    next_z = bxor3(bxor(s[12], times<1>(s[13])), times_constant<lookahead(3, 2)>(t),
                   times_constant<lookahead(2, 1)>(z));
  }
  const V g[14] = {z, bxor(t, times<1>(z)), bxor3(s[K], times<K + 1>(t), times<K + 2>(z))...};
  ((s[K] = g[K]), ...);
  s[12] = g[12];
  s[13] = g[13];
  s[14] = g14;
  s[15] = g15;
  z = next_z;
}

ZRK_UTIL_PELAR_GFNI_INLINE void linear_layer(State &s) noexcept {
  using Rest = std::make_index_sequence<12>;
  V z = bxor(s[14], times<15>(s[15]));
#pragma GCC unroll 7
  for (int step = 0; step < 7; ++step) double_step<false>(s, z, Rest{});
  double_step<true>(s, z, Rest{});
}

// Round keys as byte broadcasts: [r][j] is phi(byte j of K_r) in all 64 lanes.
struct alignas(64) GroupRoundKeys {
  unsigned char b[10][16][64];
};

ZRK_UTIL_PELAR_GFNI_INLINE void prepare_round_keys(const unsigned char *round_key,
                                                   GroupRoundKeys &keys) noexcept {
  alignas(16) unsigned char mapped[16];
  for (std::size_t r = 0; r < 10; ++r) {
    const __m128i k =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(round_key + kBlockBytes * r));
    _mm_store_si128(
        reinterpret_cast<__m128i *>(mapped),
        _mm_gf2p8affine_epi64_epi8(k, _mm_set1_epi64x(static_cast<long long>(kPhiMatrix)), 0));
    for (std::size_t j = 0; j < 16; ++j)
      _mm512_store_si512(keys.b[r][j], _mm512_set1_epi8(static_cast<char>(mapped[j])));
  }
  explicit_bzero(mapped, sizeof mapped);
}

template <std::size_t... J>
ZRK_UTIL_PELAR_GFNI_INLINE void add_key(State &s, const unsigned char (*key)[64],
                                        std::index_sequence<J...>) noexcept {
  ((s[J] = bxor(s[J], _mm512_load_si512(key[J]))), ...);
}

template <std::size_t... J>
ZRK_UTIL_PELAR_GFNI_INLINE void sbox_layer(State &s, std::index_sequence<J...>) noexcept {
  ((s[J] = sbox(s[J])), ...);
}

template <uint64_t Matrix, std::size_t... J>
ZRK_UTIL_PELAR_GFNI_INLINE void change_basis(State &s, std::index_sequence<J...>) noexcept {
  ((s[J] = affine<Matrix>(s[J])), ...);
}

using Bytes = std::make_index_sequence<16>;

ZRK_UTIL_PELAR_GFNI_INLINE unsigned char byte_of(Counter c, std::size_t j) noexcept {
  const uint64_t word = j < 8 ? c.hi : c.lo;
  return static_cast<unsigned char>(word >> (8 * (7 - j % 8)));
}

// The block index of each byte lane: lane p of 128-bit lane l holds block 4p + l.
constexpr std::array<uint8_t, 64> make_block_of_lane() {
  std::array<uint8_t, 64> b{};
  for (unsigned i = 0; i < 64; ++i) b[i] = static_cast<uint8_t>(4 * (i % 16) + i / 16);
  return b;
}

alignas(64) inline constexpr std::array<uint8_t, 64> kGroupBlockOfLane = make_block_of_lane();

// The counter blocks N + i (i = 0..63) byte-sliced, in the cipher's field. Byte 15 of block i is
// (c + i) mod 256 with c = N mod 256; bytes 0..14 are those of U = N - c for the blocks before
// the carry out of byte 15 and of U + 256 from it on: the lanes where c + i wraps, i.e. where
// byte 15 came out below c.
template <std::size_t... J>
ZRK_UTIL_PELAR_GFNI_INLINE void load_counters(Counter counter, State &s,
                                              std::index_sequence<J...>) noexcept {
  const auto c = static_cast<char>(counter.lo & 0xFFu);
  const Counter u = {counter.hi, counter.lo & ~uint64_t{0xFF}};
  const Counter carried = add(u, 256);
  const V low = _mm512_add_epi8(_mm512_set1_epi8(c), _mm512_load_si512(kGroupBlockOfLane.data()));
  const __mmask64 wrapped = _mm512_cmplt_epu8_mask(low, _mm512_set1_epi8(c));
  ((s[J] = _mm512_mask_blend_epi8(wrapped, _mm512_set1_epi8(static_cast<char>(byte_of(u, J))),
                                  _mm512_set1_epi8(static_cast<char>(byte_of(carried, J))))),
   ...);
  s[15] = low;
}

// The 16x16 byte transpose within each 128-bit lane (see bit_reversed for the order of the rows).
// The 32- and 64-bit forms through their zero-masking variants with every lane kept: the plain
// ones of GCC 12's headers start from a deliberately undefined value that -Wuninitialized
// reports.
template <unsigned Width>
ZRK_UTIL_PELAR_GFNI_INLINE V unpack_lo(V a, V b) noexcept {
  if constexpr (Width == 1) return _mm512_unpacklo_epi8(a, b);
  if constexpr (Width == 2) return _mm512_unpacklo_epi16(a, b);
  if constexpr (Width == 4) return _mm512_maskz_unpacklo_epi32(0xFFFF, a, b);
  if constexpr (Width == 8) return _mm512_maskz_unpacklo_epi64(0xFF, a, b);
}

template <unsigned Width>
ZRK_UTIL_PELAR_GFNI_INLINE V unpack_hi(V a, V b) noexcept {
  if constexpr (Width == 1) return _mm512_unpackhi_epi8(a, b);
  if constexpr (Width == 2) return _mm512_unpackhi_epi16(a, b);
  if constexpr (Width == 4) return _mm512_maskz_unpackhi_epi32(0xFFFF, a, b);
  if constexpr (Width == 8) return _mm512_maskz_unpackhi_epi64(0xFF, a, b);
}

template <unsigned Width, std::size_t... J>
ZRK_UTIL_PELAR_GFNI_INLINE void interleave(State &x, std::index_sequence<J...>) noexcept {
  State n;
  ((n[2 * J] = unpack_lo<Width>(x[J], x[J + 8]), n[2 * J + 1] = unpack_hi<Width>(x[J], x[J + 8])),
   ...);
  ((x[2 * J] = n[2 * J], x[2 * J + 1] = n[2 * J + 1]), ...);
}

template <std::size_t... I>
ZRK_UTIL_PELAR_GFNI_INLINE void store_blocks(const State &s, unsigned char *ks,
                                             std::index_sequence<I...>) noexcept {
  State t = {s[bit_reversed(I)]...};
  using Half = std::make_index_sequence<8>;
  interleave<1>(t, Half{});
  interleave<2>(t, Half{});
  interleave<4>(t, Half{});
  interleave<8>(t, Half{});
  // Register p now holds blocks 4p .. 4p + 3.
  ((_mm512_store_si512(ks + 4 * kBlockBytes * I, t[I])), ...);
}

// The keystream of the 64 counter blocks counter + 0..63 into ks (1024 bytes, 64-byte aligned).
ZRK_UTIL_PELAR_GFNI_FUNCTION __attribute__((noinline)) void keystream_group(
    Counter counter, const GroupRoundKeys &keys, unsigned char *ks) noexcept {
  State s;
  load_counters(counter, s, Bytes{});
  change_basis<kPhiMatrix>(s, Bytes{});
  add_key(s, keys.b[0], Bytes{});
#pragma GCC unroll 1
  for (std::size_t r = 1; r < 10; ++r) {
    sbox_layer(s, Bytes{});
    linear_layer(s);
    add_key(s, keys.b[r], Bytes{});
  }
  change_basis<kThetaMatrix>(s, Bytes{});
  store_blocks(s, ks, Bytes{});
}

// data[i] ^= ks[i] for i < n, the result also written to copy + i unless copy is null; the last
// partial 64 bytes by masked loads and stores.
ZRK_UTIL_PELAR_GFNI_INLINE void xor_keystream(unsigned char *data, unsigned char *copy,
                                              const unsigned char *ks, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; i += 64) {
    const std::size_t left = n - i;
    const __mmask64 m = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const V r = bxor(_mm512_maskz_loadu_epi8(m, data + i), _mm512_load_si512(ks + i));
    _mm512_mask_storeu_epi8(data + i, m, r);
    if (copy != nullptr) _mm512_mask_storeu_epi8(copy + i, m, r);
  }
}

}  // namespace

ZRK_UTIL_PELAR_GFNI_FUNCTION bool gfni_engine_available() noexcept {
  __builtin_cpu_init();
  return engine_available() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni");
}

ZRK_UTIL_PELAR_GFNI_FUNCTION void gfni_ctr_xor(unsigned char *data, unsigned char *copy,
                                               std::size_t length, const unsigned char *round_key,
                                               const unsigned char *nonce) noexcept {
  Counter counter = Counter::read(nonce);
  GroupRoundKeys keys;
  prepare_round_keys(round_key, keys);
  alignas(64) unsigned char ks[kGroupBytes];
  while (length > 0) {
    keystream_group(counter, keys, ks);
    counter = add(counter, kGroupBlocks);
    const std::size_t n = length < kGroupBytes ? length : kGroupBytes;
    xor_keystream(data, copy, ks, n);
    data += n;
    if (copy != nullptr) copy += n;
    length -= n;
  }
  explicit_bzero(ks, sizeof ks);
  explicit_bzero(&keys, sizeof keys);
  explicit_bzero(&counter, sizeof counter);
  // VZEROALL clears zmm0..15 whole; the upper sixteen registers are cleared one by one.
  __asm__ volatile(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
      "vzeroall" ::
          : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
            "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31", "xmm0", "xmm1", "xmm2",
            "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
            "xmm13", "xmm14", "xmm15");
}

ZRK_UTIL_PELAR_GFNI_FUNCTION uint8_t gfni_engine_sbox(uint8_t v) noexcept {
  State s;
  for (V &x : s) x = _mm512_set1_epi8(static_cast<char>(v));
  change_basis<kPhiMatrix>(s, Bytes{});
  sbox_layer(s, Bytes{});
  change_basis<kThetaMatrix>(s, Bytes{});
  alignas(64) unsigned char out[64];
  _mm512_store_si512(out, s[7]);
  return out[63];
}

ZRK_UTIL_PELAR_GFNI_FUNCTION void gfni_engine_linear_layer(const uint8_t *in,
                                                           uint8_t *out) noexcept {
  State s;
  for (std::size_t j = 0; j < 16; ++j) s[j] = _mm512_set1_epi8(static_cast<char>(in[j]));
  change_basis<kPhiMatrix>(s, Bytes{});
  linear_layer(s);
  change_basis<kThetaMatrix>(s, Bytes{});
  alignas(64) unsigned char lanes[64];
  for (std::size_t j = 0; j < 16; ++j) {
    _mm512_store_si512(lanes, s[j]);
    out[j] = lanes[37];
  }
}

}  // namespace zrk_util_pelar_simd

#endif
