// The constant-time engine of the PELAR cipher for x86-64 with AVX2 and AES-NI: counter mode
// and the key schedules, with the same results as the table engine of util_pelar.cpp.
//
// No memory address and no branch depends on key, counter or data (see
// util_pelar_simd_internal.h for the mathematics and the derivation of every constant). The
// state takes three forms:
//
// - counter mode in bulk is bit-sliced: 256 counter blocks at a time, one 256-bit register per
//   bit of each state byte, in a tower representation of the field; the S-box is a Boolean
//   circuit of the inversion there and the linear layer an XOR network, both generated at build
//   time (util_pelar_bitsliced_gen.cpp). The first round of a batch comes from slices prepared
//   once per call and two one-block constants (one new per batch). A last partial batch longer than
//   kSlicedTailBytes is encrypted whole and only its leading keystream bytes are used;
// - a shorter remainder is byte-sliced, 32 counter blocks at once in 16 256-bit registers of
//   which register j holds byte j of blocks 0..15 in its low half and of blocks 16..31 in its
//   high half, the S-box the processor's AES instruction between two affine maps and every other
//   byte map a pair of 16-entry byte shuffles whose tables sit in registers; a last partial group
//   is encrypted whole likewise, so every length takes a constant-time path;
// - the key schedules work on one block in one 128-bit register (lane k = byte k): the S-box is
//   the same instruction and maps, the linear layer a polynomial division whose two sums are lane
//   shifts of products of the whole block by constants, two at a time in the halves of a 256-bit
//   register.
//
// Only the functions of this file use AVX2 and AES-NI (by target attributes and, for the
// generated S-box and feedback network, assembly), so the rest of the library stays baseline
// x86-64; util_pelar.cpp calls them after checking the processor. Which path a call takes depends
// on its length only. Working copies of keys, counters, states and keystream on the stack are
// wiped, and the vector registers are cleared on return; what the compiler spills of a state in
// between is not reachable for a wipe.

// The generated networks take 256-bit values in functions without a target attribute of their
// own; they are inlined into the AVX2 functions below (see SliceOps).
#pragma GCC diagnostic ignored "-Wpsabi"

#include "util_pelar_simd_internal.h"

#if ZRK_UTIL_PELAR_HAVE_SIMD

#include <immintrin.h>
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstring>
#include <utility>

#define ZRK_UTIL_PELAR_SIMD_INLINE __attribute__((target("avx2,aes"), always_inline)) inline
#define ZRK_UTIL_PELAR_SIMD_FUNCTION __attribute__((target("avx2,aes")))

namespace zrk_util_pelar_simd {
namespace {

constexpr std::size_t kBlockBytes = 16;
constexpr std::size_t kBatchBlocks = 32;
constexpr std::size_t kBatchBytes = kBatchBlocks * kBlockBytes;

// ---------------------------------------------------------------------------------------------
// Register widths: 256 bits for the byte-sliced state, 128 bits for one block. Byte shuffles
// and the AES instruction work within each 128-bit half.

struct Wide {
  using V = __m256i;
  ZRK_UTIL_PELAR_SIMD_INLINE static V bxor(V a, V b) noexcept { return _mm256_xor_si256(a, b); }
  ZRK_UTIL_PELAR_SIMD_INLINE static V low_nibbles(V a) noexcept {
    return _mm256_and_si256(a, _mm256_set1_epi8(0x0F));
  }
  ZRK_UTIL_PELAR_SIMD_INLINE static V high_nibbles(V a) noexcept {
    return _mm256_and_si256(_mm256_srli_epi16(a, 4), _mm256_set1_epi8(0x0F));
  }
  ZRK_UTIL_PELAR_SIMD_INLINE static V lookup(const uint8_t *table, V index) noexcept {
    return _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i *>(table)), index);
  }
  // SubBytes(ShiftRows(x)) in each half: the last AES round with a zero round key.
  ZRK_UTIL_PELAR_SIMD_INLINE static V sub_bytes(V a) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_aesenclast_si128(_mm256_castsi256_si128(a), zero);
    const __m128i hi = _mm_aesenclast_si128(_mm256_extracti128_si256(a, 1), zero);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
  ZRK_UTIL_PELAR_SIMD_INLINE static V load(const unsigned char *p) noexcept {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
  }
  template <unsigned Bytes>
  ZRK_UTIL_PELAR_SIMD_INLINE static V unpack_lo(V a, V b) noexcept {
    if constexpr (Bytes == 1) return _mm256_unpacklo_epi8(a, b);
    if constexpr (Bytes == 2) return _mm256_unpacklo_epi16(a, b);
    if constexpr (Bytes == 4) return _mm256_unpacklo_epi32(a, b);
    if constexpr (Bytes == 8) return _mm256_unpacklo_epi64(a, b);
  }
  template <unsigned Bytes>
  ZRK_UTIL_PELAR_SIMD_INLINE static V unpack_hi(V a, V b) noexcept {
    if constexpr (Bytes == 1) return _mm256_unpackhi_epi8(a, b);
    if constexpr (Bytes == 2) return _mm256_unpackhi_epi16(a, b);
    if constexpr (Bytes == 4) return _mm256_unpackhi_epi32(a, b);
    if constexpr (Bytes == 8) return _mm256_unpackhi_epi64(a, b);
  }
};

struct Narrow {
  using V = __m128i;
  ZRK_UTIL_PELAR_SIMD_INLINE static V bxor(V a, V b) noexcept { return _mm_xor_si128(a, b); }
  ZRK_UTIL_PELAR_SIMD_INLINE static V low_nibbles(V a) noexcept {
    return _mm_and_si128(a, _mm_set1_epi8(0x0F));
  }
  ZRK_UTIL_PELAR_SIMD_INLINE static V high_nibbles(V a) noexcept {
    return _mm_and_si128(_mm_srli_epi16(a, 4), _mm_set1_epi8(0x0F));
  }
  ZRK_UTIL_PELAR_SIMD_INLINE static V lookup(const uint8_t *table, V index) noexcept {
    return _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(table)), index);
  }
  ZRK_UTIL_PELAR_SIMD_INLINE static V sub_bytes(V a) noexcept {
    return _mm_aesenclast_si128(a, _mm_setzero_si128());
  }
  ZRK_UTIL_PELAR_SIMD_INLINE static V load(const unsigned char *p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  }
};

template <class E>
using State = typename E::V[16];

using Bytes = std::make_index_sequence<16>;

// f(x) = lo[x & 15] ^ hi[x >> 4] on every lane.
template <class E>
ZRK_UTIL_PELAR_SIMD_INLINE typename E::V apply(const NibbleTables &t, typename E::V x) noexcept {
  return E::bxor(E::lookup(t.lo, E::low_nibbles(x)), E::lookup(t.hi, E::high_nibbles(x)));
}

template <class E, std::size_t... J>
ZRK_UTIL_PELAR_SIMD_INLINE void apply_all(const NibbleTables &t, State<E> &s,
                                          std::index_sequence<J...>) noexcept {
  ((s[J] = apply<E>(t, s[J])), ...);
}

// phi(S1(v)) = O(SubBytes(phi(v))) on every byte; lanes move by ShiftRows.
template <class E, std::size_t... J>
ZRK_UTIL_PELAR_SIMD_INLINE void sbox_layer(State<E> &s, std::index_sequence<J...>) noexcept {
  ((s[J] = apply<E>(kSboxOutput, E::sub_bytes(s[J]))), ...);
}

// One feedback step y -> G(y): G(y)[0] = y[15] (c0 = 1) and G(y)[k] = y[k - 1] ^ c_k * y[15],
// k = 1..15. c_k = c_(16 - k), so eight products serve the fifteen bytes. L = G^16 runs as a
// loop of sixteen such steps rather than written out: the short loop keeps the instruction
// stream small, which measured faster whenever the core's other hardware thread was busy, and
// no slower otherwise.
template <class E, std::size_t... K>
ZRK_UTIL_PELAR_SIMD_INLINE void feedback_step(State<E> &s, std::index_sequence<K...>) noexcept {
  using V = typename E::V;
  const V top = s[15];
  const V lo = E::low_nibbles(top);
  const V hi = E::high_nibbles(top);
  // p[k] = c_k * y[15] for k = 1..8.
  const V p[9] = {top, E::bxor(E::lookup(kCoefficientTables[K].lo, lo),
                               E::lookup(kCoefficientTables[K].hi, hi))...};
  const State<E> g = {top,
                      E::bxor(s[K], p[K + 1])...,
                      E::bxor(s[8], p[7]),
                      E::bxor(s[9], p[6]),
                      E::bxor(s[10], p[5]),
                      E::bxor(s[11], p[4]),
                      E::bxor(s[12], p[3]),
                      E::bxor(s[13], p[2]),
                      E::bxor(s[14], p[1])};
  ((s[K] = g[K]), ...);
  ((s[K + 8] = g[K + 8]), ...);
}

template <class E>
ZRK_UTIL_PELAR_SIMD_INLINE void linear_layer(State<E> &s) noexcept {
#pragma GCC unroll 1
  for (int step = 0; step < 16; ++step) feedback_step<E>(s, std::make_index_sequence<8>{});
}

// x[j] ^= the register at keys + 32 j (a byte broadcast in every lane).
template <class E, std::size_t... J>
ZRK_UTIL_PELAR_SIMD_INLINE void add_key(State<E> &s, const unsigned char *keys,
                                        std::index_sequence<J...>) noexcept {
  ((s[J] = E::bxor(s[J], E::load(keys + 32 * J))), ...);
}

// A 16x16 byte transpose within each 128-bit half (see bit_reversed for the order of the rows).

template <class E, unsigned Width, std::size_t... J>
ZRK_UTIL_PELAR_SIMD_INLINE void interleave(State<E> &x, std::index_sequence<J...>) noexcept {
  State<E> n;
  ((n[2 * J] = E::template unpack_lo<Width>(x[J], x[J + 8]),
    n[2 * J + 1] = E::template unpack_hi<Width>(x[J], x[J + 8])),
   ...);
  ((x[2 * J] = n[2 * J], x[2 * J + 1] = n[2 * J + 1]), ...);
}

template <class E>
ZRK_UTIL_PELAR_SIMD_INLINE void transpose(State<E> &x) noexcept {
  interleave<E, 1>(x, std::make_index_sequence<8>{});
  interleave<E, 2>(x, std::make_index_sequence<8>{});
  interleave<E, 4>(x, std::make_index_sequence<8>{});
  interleave<E, 8>(x, std::make_index_sequence<8>{});
}

// ---------------------------------------------------------------------------------------------
// Counter mode.

// Round keys as byte broadcasts: [r][j] is byte j of K0 itself (r = 0) or of phi(K_r).
struct alignas(32) WideRoundKeys {
  unsigned char b[10][16][32];
};

ZRK_UTIL_PELAR_SIMD_INLINE void prepare_round_keys(const unsigned char *round_key,
                                                   WideRoundKeys &keys) noexcept {
  alignas(16) unsigned char mapped[16];
  for (std::size_t r = 0; r < 10; ++r) {
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(round_key + kBlockBytes * r));
    if (r != 0) k = apply<Narrow>(kToAes, k);
    _mm_store_si128(reinterpret_cast<__m128i *>(mapped), k);
    for (std::size_t j = 0; j < 16; ++j)
      _mm256_store_si256(reinterpret_cast<__m256i *>(keys.b[r][j]),
                         _mm256_set1_epi8(static_cast<char>(mapped[j])));
  }
  explicit_bzero(mapped, sizeof mapped);
}

ZRK_UTIL_PELAR_SIMD_INLINE void store_be64(unsigned char *p, uint64_t v) noexcept {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// Register i = rows r(i) and 16 + r(i) (r reverses four bits), then transposed: register j holds
// byte j of rows 0..15 in its low half and of rows 16..31 in its high half. Every loop over the
// state is a fold over constant indices, so that the state stays in registers.
template <std::size_t... I>
ZRK_UTIL_PELAR_SIMD_INLINE void load_rows(const unsigned char (*rows)[kBlockBytes], State<Wide> &s,
                                          std::index_sequence<I...>) noexcept {
  ((s[I] = _mm256_inserti128_si256(
        _mm256_castsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i *>(rows[bit_reversed(I)]))),
        _mm_load_si128(reinterpret_cast<const __m128i *>(rows[16 + bit_reversed(I)])), 1)),
   ...);
  transpose<Wide>(s);
}

// The inverse: lane i of the byte registers of s is block i (16 + i in the high halves), written
// to ks + 16 i; t is working space.
template <std::size_t... I>
ZRK_UTIL_PELAR_SIMD_INLINE void store_rows(const State<Wide> &s, State<Wide> &t, unsigned char *ks,
                                           std::index_sequence<I...>) noexcept {
  ((t[I] = s[bit_reversed(I)]), ...);
  transpose<Wide>(t);
  ((_mm_storeu_si128(reinterpret_cast<__m128i *>(ks + kBlockBytes * I),
                     _mm256_castsi256_si128(t[I])),
    _mm_storeu_si128(reinterpret_cast<__m128i *>(ks + kBlockBytes * (16 + I)),
                     _mm256_extracti128_si256(t[I], 1))),
   ...);
}

// The keystream of the 32 counter blocks counter + 0..31 into ks (512 bytes).
ZRK_UTIL_PELAR_SIMD_FUNCTION __attribute__((noinline)) void keystream_batch(
    Counter counter, const WideRoundKeys &keys, unsigned char *ks) noexcept {
  // Row 16 h + l holds the block that starts in lane l of half h: block 16 h + kBlockOfLane[l].
  // The loop runs over rows, so no address is computed from the counter.
  alignas(32) unsigned char rows[kBatchBlocks][kBlockBytes];
  for (unsigned row = 0; row < kBatchBlocks; ++row) {
    const Counter c = add(counter, (row & 16u) | kBlockOfLane[row & 15u]);
    store_be64(rows[row], c.hi);
    store_be64(rows[row] + 8, c.lo);
  }
  State<Wide> s;
  load_rows(rows, s, Bytes{});
  add_key<Wide>(s, keys.b[0][0], Bytes{});
  apply_all<Wide>(kToAes, s, Bytes{});
  for (std::size_t r = 1; r < 10; ++r) {
    sbox_layer<Wide>(s, Bytes{});
    linear_layer<Wide>(s);
    add_key<Wide>(s, keys.b[r][0], Bytes{});
  }
  apply_all<Wide>(kToCipher, s, Bytes{});
  // Lane i now holds block i.
  State<Wide> t;
  store_rows(s, t, ks, Bytes{});
  explicit_bzero(rows, sizeof rows);
}

// ---------------------------------------------------------------------------------------------
// One block in one register, lane k = byte k, in the AES field.

ZRK_UTIL_PELAR_SIMD_INLINE __m128i load_lanes(const Lanes &l) noexcept {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(l.b));
}

// phi(S1) on each byte: ShiftRows is undone in advance.
ZRK_UTIL_PELAR_SIMD_INLINE __m128i block_sbox(__m128i u) noexcept {
  const __m128i unshifted = _mm_shuffle_epi8(u, load_lanes(kInverseShiftRows));
  return apply<Narrow>(kSboxOutput, Narrow::sub_bytes(unshifted));
}

// The XOR of eight values in a tree of depth three, for a short dependency chain.
ZRK_UTIL_PELAR_SIMD_INLINE __m256i xor_tree(const __m256i (&t)[8]) noexcept {
  return _mm256_xor_si256(
      _mm256_xor_si256(_mm256_xor_si256(t[0], t[1]), _mm256_xor_si256(t[2], t[3])),
      _mm256_xor_si256(_mm256_xor_si256(t[4], t[5]), _mm256_xor_si256(t[6], t[7])));
}

ZRK_UTIL_PELAR_SIMD_INLINE __m256i shuffle_by(__m256i x, const ShiftPattern &p) noexcept {
  return _mm256_shuffle_epi8(x, _mm256_load_si256(reinterpret_cast<const __m256i *>(p.b)));
}

// The products of quotient pair A on x (split into nibbles), the low half shifted A lanes and the
// high half A + 8 lanes towards lane 0.
template <std::size_t A>
ZRK_UTIL_PELAR_SIMD_INLINE __m256i quotient_product(const std::array<NibbleTables, 8> &pairs,
                                                    __m256i lo, __m256i hi) noexcept {
  const __m256i p = Wide::bxor(Wide::lookup(pairs[A].lo, lo), Wide::lookup(pairs[A].hi, hi));
  return shuffle_by(p, kQuotientShifts[A]);
}

template <std::size_t... A>
ZRK_UTIL_PELAR_SIMD_INLINE __m256i quotient_products(const std::array<NibbleTables, 8> &pairs,
                                                     __m256i x,
                                                     std::index_sequence<A...>) noexcept {
  const __m256i lo = Wide::low_nibbles(x);
  const __m256i hi = Wide::high_nibbles(x);
  const __m256i t[8] = {quotient_product<A>(pairs, lo, hi)...};
  return xor_tree(t);
}

// The remainder's tables, held in registers over a run of rounds.
struct MirrorTables {
  __m256i lo[4], hi[4];
};

ZRK_UTIL_PELAR_SIMD_INLINE MirrorTables load_mirror_tables() noexcept {
  MirrorTables t;
  for (unsigned m = 0; m < 4; ++m) {
    t.lo[m] = Wide::load(kMirrorPairs[m].lo);
    t.hi[m] = Wide::load(kMirrorPairs[m].hi);
  }
  return t;
}

template <std::size_t M>
ZRK_UTIL_PELAR_SIMD_INLINE __m256i mirror_product(const MirrorTables &t, __m256i lo,
                                                  __m256i hi) noexcept {
  const __m256i p = Wide::bxor(_mm256_shuffle_epi8(t.lo[M], lo), _mm256_shuffle_epi8(t.hi[M], hi));
  return Wide::bxor(shuffle_by(p, kMirrorShifts[2 * M]), shuffle_by(p, kMirrorShifts[2 * M + 1]));
}

// L in the AES field after the byte map folded into quotient_pairs: the quotient
// q = XOR over d of (u_d y shifted down by d lanes), in both halves at once by XORing the halves
// exchanged; then r = q ^ XOR over d = 1..15 of (c_d q shifted up by d lanes), the products with
// c_1..c_8 each shifted twice and the halves XORed at the end.
ZRK_UTIL_PELAR_SIMD_INLINE __m128i block_linear_after(
    const std::array<NibbleTables, 8> &quotient_pairs, const MirrorTables &m, __m128i x) noexcept {
  using A = std::make_index_sequence<8>;
  const __m256i qs = quotient_products(
      quotient_pairs, _mm256_inserti128_si256(_mm256_castsi128_si256(x), x, 1), A{});
  const __m256i q = _mm256_xor_si256(qs, _mm256_permute2x128_si256(qs, qs, 1));
  const __m256i lo = Wide::low_nibbles(q);
  const __m256i hi = Wide::high_nibbles(q);
  const __m256i rs =
      Wide::bxor(Wide::bxor(mirror_product<0>(m, lo, hi), mirror_product<1>(m, lo, hi)),
                 Wide::bxor(mirror_product<2>(m, lo, hi), mirror_product<3>(m, lo, hi)));
  return _mm_xor_si128(_mm_xor_si128(_mm256_castsi256_si128(rs), _mm256_extracti128_si256(rs, 1)),
                       _mm256_castsi256_si128(q));
}

ZRK_UTIL_PELAR_SIMD_INLINE __m128i
block_linear(__m128i y, const MirrorTables &m = load_mirror_tables()) noexcept {
  return block_linear_after(kQuotientPairs, m, y);
}

// L(phi(S1(theta(u)))) for u in the AES field: O is folded into the quotient tables.
ZRK_UTIL_PELAR_SIMD_INLINE __m128i block_round(const MirrorTables &m, __m128i u) noexcept {
  const __m128i unshifted = _mm_shuffle_epi8(u, load_lanes(kInverseShiftRows));
  return block_linear_after(kSboxQuotientPairs, m, Narrow::sub_bytes(unshifted));
}

ZRK_UTIL_PELAR_SIMD_INLINE __m128i load_to_aes(const unsigned char *p) noexcept {
  return apply<Narrow>(kToAes, Narrow::load(p));
}

ZRK_UTIL_PELAR_SIMD_INLINE void store_to_cipher(unsigned char *p, __m128i s) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), apply<Narrow>(kToCipher, s));
}

// A block's bytes in every lane of a byte-sliced state, and back (for the derivation checks).
template <std::size_t... J>
ZRK_UTIL_PELAR_SIMD_INLINE void spread(const uint8_t *in, State<Wide> &s,
                                       std::index_sequence<J...>) noexcept {
  ((s[J] = _mm256_set1_epi8(static_cast<char>(in[J]))), ...);
}

template <std::size_t... J>
ZRK_UTIL_PELAR_SIMD_INLINE void gather(const State<Wide> &s, uint8_t *out,
                                       std::index_sequence<J...>) noexcept {
  ((out[J] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(s[J])))), ...);
}

// ---------------------------------------------------------------------------------------------
// Counter mode in bulk, bit-sliced: 256 counter blocks at a time (see bitsliced:: in
// util_pelar_simd_internal.h). The state is a window of two times 128 slices: the S-box layer
// reads the state at slices 0..127 and writes it to 128..255, from where the 16 / kStepBytes
// feedback calls move it back down to 0..127, each one kStepBytes bytes lower.

namespace net = zrk_util_pelar_bitsliced_network;

// Register spills of either generated network, in 32-byte slots.
constexpr std::size_t kSpillSlots = std::max(net::kFeedbackSpillSlots, net::kSboxSpillSlots);

// The maps into the tower from the cipher's field and from the AES field of the one-block form
// (phi_tower o theta).
inline constexpr NibbleTables kCipherToTower = make_nibble_tables(bitsliced::kToTower);
inline constexpr NibbleTables kAesToTower = [] {
  ByteTable m{};
  for (unsigned u = 0; u < 256; ++u) m[u] = bitsliced::kToTower[kTheta[u]];
  return make_nibble_tables(m);
}();

constexpr std::size_t kSlicedBlocks = 256;
constexpr std::size_t kSlicedBytes = kSlicedBlocks * kBlockBytes;
// A remainder longer than this goes through one more bit-sliced batch, of which only the
// leading keystream bytes are used; a shorter one through the byte-sliced groups.
constexpr std::size_t kSlicedTailBytes = 2048;

// The networks' operations on 256-bit slices: the vector extension's operators, which compile
// to AVX2 instructions where they are inlined, into this file's AVX2 functions (the networks
// and these are always inlined; the compiler's note on the calling convention of a 256-bit
// value without AVX, silenced for this file above the includes, concerns calls that never happen).
struct SliceOps {
  using V = __m256i;
  // Operands by reference: a 256-bit value passed by value draws a note on its calling
  // convention, on calls that never happen.
  [[gnu::always_inline]] static inline V bxor(const V &a, const V &b) noexcept { return a ^ b; }
  [[gnu::always_inline]] static inline V band(const V &a, const V &b) noexcept { return a & b; }
  [[gnu::always_inline]] static inline V zero() noexcept { return V{}; }
};

// Constants of a block as slice masks, for broadcast loads: word mask_index(j, b) is all ones
// where bit b of byte j of the block is set.
constexpr std::size_t mask_index(std::size_t j, std::size_t b) { return 16 * b + j; }

ZRK_UTIL_PELAR_SIMD_INLINE void widen_bits(__m128i block, uint32_t *mask) noexcept {
  for (std::size_t b = 0; b < 8; ++b) {
    const __m128i bit = _mm_set1_epi8(static_cast<char>(1u << b));
    const __m128i m = _mm_cmpeq_epi8(_mm_and_si128(block, bit), bit);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(mask + mask_index(0, b)),
                        _mm256_cvtepi8_epi32(m));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(mask + mask_index(8, b)),
                        _mm256_cvtepi8_epi32(_mm_srli_si128(m, 8)));
  }
}

// Round keys 0..8 as slice masks: round key 0 is phi(K0), round key r >= 1 is
// phi(K_r ^ L(0x63 in every byte)), which adds the S-box's constant. (The last one is added to
// the keystream bytes.)
struct alignas(32) SlicedRoundKeys {
  uint32_t m[9][128];
};

ZRK_UTIL_PELAR_SIMD_INLINE void prepare_sliced_keys(const unsigned char *round_key,
                                                    SlicedRoundKeys &keys) noexcept {
  const __m128i constant = Narrow::load(bitsliced::kConstantThroughLinear.data());
  for (std::size_t r = 0; r < 9; ++r) {
    __m128i k = Narrow::load(round_key + kBlockBytes * r);
    if (r != 0) k = _mm_xor_si128(k, constant);
    widen_bits(apply<Narrow>(kCipherToTower, k), keys.m[r]);
    k = _mm_setzero_si128();
  }
}

// Exchanges the bits at positions with bit `Shift` set in a with the bits Shift lower in b, in
// every byte lane.
template <int Shift, uint8_t Mask>
ZRK_UTIL_PELAR_SIMD_INLINE void swap_bits(__m256i &a, __m256i &b) noexcept {
  const __m256i t = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi16(a, Shift), b),
                                     _mm256_set1_epi8(static_cast<char>(Mask)));
  b = _mm256_xor_si256(b, t);
  a = _mm256_xor_si256(a, _mm256_slli_epi16(t, Shift));
}

template <int Shift, uint8_t Mask>
ZRK_UTIL_PELAR_SIMD_INLINE void swap_stage(__m256i *x) noexcept {
  for (int r = 0; r < 8; ++r)
    if ((r & Shift) == 0) swap_bits<Shift, Mask>(x[r], x[r + Shift]);
}

// The 8x8 bit transpose in every byte lane of x[0..7]: bit g of lane p of x[b] becomes bit b of
// lane p of x[g] and the other way round.
ZRK_UTIL_PELAR_SIMD_INLINE void transpose_bits(__m256i *x) noexcept {
  swap_stage<4, 0x0F>(x);
  swap_stage<2, 0x33>(x);
  swap_stage<1, 0x55>(x);
}

// Block 32 g + p (its bytes in ks + 16 (32 g + p)) into lane p, bit g of the slices and back.
ZRK_UTIL_PELAR_SIMD_INLINE void slice_blocks(const unsigned char *ks, __m256i *s) noexcept {
  for (std::size_t g = 0; g < 8; ++g) {
    State<Wide> t;
    load_rows(reinterpret_cast<const unsigned char(*)[kBlockBytes]>(ks + kBatchBytes * g), t,
              Bytes{});
    for (std::size_t j = 0; j < 16; ++j) s[8 * j + g] = t[j];
  }
  for (std::size_t j = 0; j < 16; ++j) transpose_bits(s + 8 * j);
}

ZRK_UTIL_PELAR_SIMD_INLINE void unslice_blocks(__m256i *s, unsigned char *ks) noexcept {
  for (std::size_t j = 0; j < 16; ++j) transpose_bits(s + 8 * j);
  for (std::size_t g = 0; g < 8; ++g) {
    State<Wide> t, scratch;
    for (std::size_t j = 0; j < 16; ++j) t[j] = s[8 * j + g];
    store_rows(t, scratch, ks + kBatchBytes * g, Bytes{});
  }
}

// The S-box layer on the state in the window's low half, with the round key added to its input
// (a zero key for the derivation checks): the result goes to the high half. The generated
// assembly adds the key's masks as it reads the slices; spills go to `spill`, which the caller
// wipes.
ZRK_UTIL_PELAR_SIMD_INLINE void sliced_sbox_layer(__m256i *s, const uint32_t *key,
                                                  __m256i *spill) noexcept {
  for (std::size_t j = 0; j < 16; ++j)
    net::sbox_avx2(s + 8 * j, key + mask_index(j, 0), s + 128 + 8 * j, spill);
}

// The linear layer: 16 / kStepBytes feedback calls move the state from the window's high half
// down to its low half. They run as generated assembly (the compiler's own allocation of the
// network's 16 vector registers spends about two thirds more instructions), with register
// spills in `spill`, kFeedbackSpillSlots slices that the caller wipes.
ZRK_UTIL_PELAR_SIMD_INLINE void sliced_linear_layer(__m256i *s, __m256i *spill) noexcept {
  __m256i *p = s + 128;
  for (unsigned step = 0; step < 16 / net::kStepBytes; ++step) {
    net::feedback_steps_avx2(p, spill);
    p -= 8 * net::kStepBytes;
  }
}

ZRK_UTIL_PELAR_SIMD_INLINE void sliced_basis(__m256i *s, bool to_tower) noexcept {
  for (std::size_t j = 0; j < 16; ++j) {
    if (to_tower)
      net::to_tower<SliceOps>(s + 8 * j);
    else
      net::from_tower<SliceOps>(s + 8 * j);
  }
}

// The first round in bulk. Block i of a batch that starts at the counter value N is N + i; with
// c = N mod 256 its byte 15 is (c + i) mod 256 and its bytes 0..14 are those of U = N - c, or of
// U + 256 for the blocks from i = 256 - c on. Every batch of one call has the same c, so the
// first round splits into a part that depends only on byte 15 and the position i, the same for
// the whole call, and a part that depends only on bytes 0..14, one of two blocks per batch:
//   L(A(x^-1)) = L(A(x_15^-1) in byte 15) ^ L(A(x_j^-1) in bytes 0..14), x = block ^ K0.
// (The S-box's constant goes with the round keys.) Per call: the slices of the first part and
// the mask of the blocks past the carry; per batch: the two blocks of the second part.
struct alignas(32) SlicedFirstRound {
  __m256i byte15[128];  // phi(L(A(x_15^-1) in byte 15)) of block i
  __m256i carried;      // all ones in the lanes of the blocks i >= 256 - c
};

ZRK_UTIL_PELAR_SIMD_INLINE void prepare_first_round(Counter counter, const SlicedRoundKeys &keys,
                                                    unsigned char *rows,
                                                    SlicedFirstRound &first) noexcept {
  // Rows with byte 15 = (c + i) mod 256 and byte 0 = the carry into byte 14.
  const auto c = static_cast<unsigned>(counter.lo & 0xFFu);
  std::memset(rows, 0, kSlicedBytes);
  for (unsigned i = 0; i < kSlicedBlocks; ++i) {
    rows[kBlockBytes * i] = static_cast<unsigned char>((c + i) >> 8);
    rows[kBlockBytes * i + 15] = static_cast<unsigned char>(c + i);
  }
  alignas(32) __m256i s[256];
  alignas(32) __m256i spill[kSpillSlots];
  slice_blocks(rows, s);
  first.carried = s[0];
  net::to_tower<SliceOps>(s + 120);
  for (std::size_t i = 128; i < 248; ++i) s[i] = _mm256_setzero_si256();
  net::sbox_avx2(s + 120, keys.m[0] + mask_index(15, 0), s + 248, spill);
  sliced_linear_layer(s, spill);
  std::memcpy(first.byte15, s, sizeof first.byte15);
  explicit_bzero(s, sizeof s);
  explicit_bzero(spill, sizeof spill);
}

// phi(L(A(x_j^-1) in bytes 0..14)) for x = (bytes 0..14 of u, 0) ^ K0, through the one-block
// form, as slice masks. Out of line: it runs once or twice a batch, outside the round loop.
ZRK_UTIL_PELAR_SIMD_FUNCTION __attribute__((noinline)) void first_round_block(
    Counter u, const unsigned char *k0, uint32_t (&mask)[128]) noexcept {
  alignas(16) unsigned char x[16];
  store_be64(x, u.hi);
  store_be64(x + 8, u.lo);
  _mm_store_si128(
      reinterpret_cast<__m128i *>(x),
      _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i *>(x)), Narrow::load(k0)));
  // A(x^-1) = S1(x) ^ 0x63; byte 15 belongs to the other part.
  const __m128i keep = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0);
  store_to_cipher(x, block_sbox(load_to_aes(x)));
  __m128i z = _mm_and_si128(
      _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i *>(x)),
                    _mm_set1_epi8(static_cast<char>(zrk_util_pelar_tables::kAffineConstant))),
      keep);
  _mm_store_si128(reinterpret_cast<__m128i *>(x), z);
  // From the AES field straight to the tower.
  widen_bits(apply<Narrow>(kAesToTower, block_linear(load_to_aes(x))), mask);
  explicit_bzero(x, sizeof x);
  z = _mm_setzero_si128();
}

// The working storage of one call's batches, wiped once when the call ends: the state window,
// the register spills of both layers, and the first-round block of bytes 0..14 for the blocks
// before and after the carry of the current batch (the one after is the next batch's one before).
struct alignas(32) SlicedWork {
  __m256i s[256];
  __m256i spill[kSpillSlots];
  uint32_t before[128];
  uint32_t after[128];
};

// The keystream of the 256 counter blocks from counter (a batch of the call that `first` was
// prepared for) into ks (4096 bytes). work.before holds the first-round block of this batch
// unless `fresh`; work.after receives that of the next batch's first blocks.
//
// Both generated networks are inlined here, so the round loop's code (about 7 KB) has one layout
// wherever the linker places it, aligned to a cache line: with the feedback network as a
// function of its own, the engine's speed moved by up to 10% with where the two landed relative
// to each other in the binary.
ZRK_UTIL_PELAR_SIMD_FUNCTION __attribute__((noinline, aligned(64))) void sliced_keystream(
    Counter counter, const unsigned char *round_key, const SlicedRoundKeys &keys,
    const SlicedFirstRound &first, bool fresh, SlicedWork &work, unsigned char *ks) noexcept {
  const Counter u = {counter.hi, counter.lo & ~uint64_t{0xFF}};
  if (fresh) first_round_block(u, round_key, work.before);
  first_round_block(add(u, kSlicedBlocks), round_key, work.after);
  __m256i *s = work.s;
  for (std::size_t i = 0; i < 128; ++i) {
    const std::size_t m = mask_index(i / 8, i % 8);
    const __m256i b = _mm256_set1_epi32(static_cast<int>(work.before[m]));
    const __m256i d = _mm256_set1_epi32(static_cast<int>(work.before[m] ^ work.after[m]));
    s[i] =
        _mm256_xor_si256(_mm256_xor_si256(first.byte15[i], b), _mm256_and_si256(first.carried, d));
  }
  for (std::size_t r = 2; r < 10; ++r) {
    sliced_sbox_layer(s, keys.m[r - 1], work.spill);
    sliced_linear_layer(s, work.spill);
  }
  // The last round key is added to the keystream bytes (xor_keystream).
  sliced_basis(s, false);
  unslice_blocks(s, ks);
  std::memcpy(work.before, work.after, sizeof work.before);
}

// data[i] ^= ks[i] ^ last[i % 32] for i < n (last: two blocks that complete the keystream), the
// result also written to copy + i unless copy is null.
ZRK_UTIL_PELAR_SIMD_INLINE void xor_keystream(unsigned char *data, unsigned char *copy,
                                              const unsigned char *ks, const unsigned char *last,
                                              std::size_t n) noexcept {
  const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(last));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i *d = reinterpret_cast<__m256i *>(data + i);
    const __m256i r = _mm256_xor_si256(
        _mm256_loadu_si256(d),
        _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i *>(ks + i)), k));
    _mm256_storeu_si256(d, r);
    if (copy != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy + i), r);
  }
  for (; i < n; ++i) {
    data[i] = static_cast<unsigned char>(data[i] ^ ks[i] ^ last[i % 32]);
    if (copy != nullptr) copy[i] = data[i];
  }
}

// Counter mode on whole batches of 256 blocks, and on a last partial one longer than
// kSlicedTailBytes: returns the bytes done, a multiple of kSlicedBytes or all of length.
ZRK_UTIL_PELAR_SIMD_FUNCTION std::size_t sliced_ctr_xor(unsigned char *data, unsigned char *copy,
                                                        std::size_t length,
                                                        const unsigned char *round_key,
                                                        Counter counter) noexcept {
  if (length <= kSlicedTailBytes) return 0;
  SlicedRoundKeys keys;
  prepare_sliced_keys(round_key, keys);
  alignas(32) unsigned char ks[kSlicedBytes];
  SlicedFirstRound first;
  prepare_first_round(counter, keys, ks, first);
  SlicedWork work;
  // The last round key with the S-box's constant through L, in the cipher's basis, for two blocks.
  alignas(32) unsigned char last[2 * kBlockBytes];
  for (std::size_t i = 0; i < kBlockBytes; ++i)
    last[i] = last[kBlockBytes + i] = static_cast<unsigned char>(
        round_key[kBlockBytes * 9 + i] ^ bitsliced::kConstantThroughLinear[i]);
  std::size_t done = 0;
  while (length - done > kSlicedTailBytes) {
    sliced_keystream(counter, round_key, keys, first, done == 0, work, ks);
    counter = add(counter, kSlicedBlocks);
    const std::size_t n = length - done < kSlicedBytes ? length - done : kSlicedBytes;
    xor_keystream(data + done, copy == nullptr ? nullptr : copy + done, ks, last, n);
    done += n;
  }
  explicit_bzero(ks, sizeof ks);
  explicit_bzero(&work, sizeof work);
  explicit_bzero(last, sizeof last);
  explicit_bzero(&keys, sizeof keys);
  explicit_bzero(&first, sizeof first);
  explicit_bzero(&counter, sizeof counter);
  return done;
}

}  // namespace

ZRK_UTIL_PELAR_SIMD_FUNCTION bool engine_available() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("aes");
}

ZRK_UTIL_PELAR_SIMD_FUNCTION void ctr_xor(unsigned char *data, unsigned char *copy,
                                          std::size_t length, const unsigned char *round_key,
                                          const unsigned char *nonce) noexcept {
  Counter counter = Counter::read(nonce);
  const std::size_t bulk = sliced_ctr_xor(data, copy, length, round_key, counter);
  counter = add(counter, bulk / kBlockBytes);
  data += bulk;
  if (copy != nullptr) copy += bulk;
  length -= bulk;
  if (length == 0) {
    explicit_bzero(&counter, sizeof counter);
    _mm256_zeroall();
    return;
  }
  WideRoundKeys keys;
  prepare_round_keys(round_key, keys);
  alignas(32) unsigned char ks[kBatchBytes];
  while (length > 0) {
    keystream_batch(counter, keys, ks);
    counter = add(counter, kBatchBlocks);
    const std::size_t n = length < kBatchBytes ? length : kBatchBytes;
    static constexpr unsigned char kComplete[32] = {};
    xor_keystream(data, copy, ks, kComplete, n);
    data += n;
    if (copy != nullptr) copy += n;
    length -= n;
  }
  explicit_bzero(ks, sizeof ks);
  explicit_bzero(&keys, sizeof keys);
  explicit_bzero(&counter, sizeof counter);
  _mm256_zeroall();
}

// Round key r from the half h in the AES field: K_r itself, or D_r = L^-1(K_r) = R(L(R(K_r)))
// (R reversing the bytes) for the decryption schedule.
template <bool Decryption>
ZRK_UTIL_PELAR_SIMD_INLINE void store_round_key(unsigned char *p, const MirrorTables &m,
                                                __m128i h) noexcept {
  if constexpr (Decryption) {
    const __m128i reverse = load_lanes(kReverseLanes);
    h = _mm_shuffle_epi8(block_linear(_mm_shuffle_epi8(h, reverse), m), reverse);
  }
  store_to_cipher(p, h);
}

// K0 = master key bytes 16..31, K1 = bytes 0..15; then 32 Feistel rounds u = left ^ RC_c,
// left' = T(u) ^ right, right' = left, whose halves after 8, 16, 24 and 32 rounds are K2..K9.
// The halves stay in the AES field between rounds. D0 = K0; D1..D9 are formed as the halves
// appear, beside the following rounds.
template <bool Decryption>
ZRK_UTIL_PELAR_SIMD_INLINE void expand_key(const uint8_t *master_key,
                                           unsigned char *round_key) noexcept {
  std::memcpy(round_key, master_key + kBlockBytes, kBlockBytes);
  __m128i left = load_to_aes(master_key + kBlockBytes);
  __m128i right = load_to_aes(master_key);
  const MirrorTables mirror = load_mirror_tables();
  store_round_key<Decryption>(round_key + kBlockBytes, mirror, right);
  for (std::size_t c = 1; c <= 32; ++c) {
    const __m128i u = _mm_xor_si128(left, Narrow::load(kRoundConstants[c].data()));
    const __m128i t = _mm_xor_si128(block_round(mirror, u), right);
    right = left;
    left = t;
    if (c % 8 == 0) {
      store_round_key<Decryption>(round_key + kBlockBytes * (c / 4), mirror, left);
      store_round_key<Decryption>(round_key + kBlockBytes * (c / 4 + 1), mirror, right);
    }
  }
  _mm256_zeroall();
}

ZRK_UTIL_PELAR_SIMD_FUNCTION void expand_encrypt_key(const uint8_t *master_key,
                                                     unsigned char *round_key) noexcept {
  expand_key<false>(master_key, round_key);
}

ZRK_UTIL_PELAR_SIMD_FUNCTION void expand_decrypt_key(const uint8_t *master_key,
                                                     unsigned char *inv_round_key) noexcept {
  expand_key<true>(master_key, inv_round_key);
}

// A block's bits in every lane of a bit-sliced state, and back (for the derivation checks).
ZRK_UTIL_PELAR_SIMD_INLINE void spread_bits(const uint8_t *in, __m256i *s) noexcept {
  for (std::size_t i = 0; i < 128; ++i)
    s[i] = _mm256_set1_epi32(-static_cast<int>((static_cast<unsigned>(in[i / 8]) >> (i % 8)) & 1u));
}

ZRK_UTIL_PELAR_SIMD_INLINE void gather_bits(const __m256i *s, uint8_t *out) noexcept {
  for (std::size_t j = 0; j < 16; ++j) {
    unsigned v = 0;
    for (unsigned b = 0; b < 8; ++b)
      v |= (static_cast<unsigned>(_mm_cvtsi128_si32(_mm256_castsi256_si128(s[8 * j + b]))) & 1u)
           << b;
    out[j] = static_cast<uint8_t>(v);
  }
}

ZRK_UTIL_PELAR_SIMD_FUNCTION uint8_t engine_sbox(Form form, uint8_t v) noexcept {
  alignas(16) uint8_t block[16];
  std::memset(block, v, sizeof block);
  if (form == Form::kBitSliced) {
    alignas(32) __m256i s[256];
    alignas(32) __m256i spill[net::kSboxSpillSlots];
    static constexpr uint32_t kNoKey[128] = {};
    spread_bits(block, s);
    sliced_basis(s, true);
    sliced_sbox_layer(s, kNoKey, spill);
    sliced_basis(s + 128, false);
    gather_bits(s + 128, block);
    return static_cast<uint8_t>(block[0] ^ zrk_util_pelar_tables::kAffineConstant);
  }
  if (form == Form::kOneBlock) {
    store_to_cipher(block, block_sbox(load_to_aes(block)));
    return block[0];
  }
  State<Wide> s;
  spread(block, s, Bytes{});
  apply_all<Wide>(kToAes, s, Bytes{});
  sbox_layer<Wide>(s, Bytes{});
  apply_all<Wide>(kToCipher, s, Bytes{});
  gather(s, block, Bytes{});
  return block[0];
}

ZRK_UTIL_PELAR_SIMD_FUNCTION void engine_linear_layer(Form form, const uint8_t *in,
                                                      uint8_t *out) noexcept {
  if (form == Form::kOneBlock) {
    store_to_cipher(out, block_linear(load_to_aes(in)));
    return;
  }
  if (form == Form::kBitSliced) {
    alignas(32) __m256i s[256];
    alignas(32) __m256i spill[net::kFeedbackSpillSlots];
    spread_bits(in, s + 128);
    sliced_basis(s + 128, true);
    sliced_linear_layer(s, spill);
    sliced_basis(s, false);
    gather_bits(s, out);
    return;
  }
  State<Wide> s;
  spread(in, s, Bytes{});
  apply_all<Wide>(kToAes, s, Bytes{});
  linear_layer<Wide>(s);
  apply_all<Wide>(kToCipher, s, Bytes{});
  gather(s, out, Bytes{});
}

}  // namespace zrk_util_pelar_simd

#endif
