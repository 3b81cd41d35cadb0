// The constant-time engine of the PELAR cipher for x86-64 with AVX2 and AES-NI: counter mode
// and the key schedules, with the same results as the table engine of util_pelar.cpp.
//
// No memory address and no branch depends on key, counter or data: the S-box is the processor's
// AES instruction between two affine maps, every other byte map is a pair of 16-entry byte
// shuffles whose tables sit in registers (see util_pelar_simd_internal.h for the mathematics and
// the derivation of every constant). The state is byte-sliced, 16 registers of which register j
// holds byte j of many blocks:
//
// - counter mode encrypts 32 counter blocks at once in 256-bit registers (blocks 0..15 in the low
//   halves, 16..31 in the high halves); a last partial group is encrypted whole and only its
//   leading keystream bytes are used, so every length takes the same constant-time path;
// - the key schedule runs its 32 Feistel rounds on one block repeated in every lane of 128-bit
//   registers, and the inverse linear layer of the decryption schedule treats K1..K9 as nine
//   lanes of one state.
//
// Only the functions of this file use AVX2 and AES-NI (by target attributes), so the rest of the
// library stays baseline x86-64; util_pelar.cpp calls them after checking the processor.

#include "util_pelar_simd_internal.h"

#if ZRK_UTIL_PELAR_HAVE_SIMD

#include <immintrin.h>
#include <string.h>  // explicit_bzero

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
// Register widths. Both give the same operations on byte lanes; byte shuffles and the AES
// instruction work within each 128-bit half.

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
  template <unsigned Bytes>
  ZRK_UTIL_PELAR_SIMD_INLINE static V unpack_lo(V a, V b) noexcept {
    if constexpr (Bytes == 1) return _mm_unpacklo_epi8(a, b);
    if constexpr (Bytes == 2) return _mm_unpacklo_epi16(a, b);
    if constexpr (Bytes == 4) return _mm_unpacklo_epi32(a, b);
    if constexpr (Bytes == 8) return _mm_unpacklo_epi64(a, b);
  }
  template <unsigned Bytes>
  ZRK_UTIL_PELAR_SIMD_INLINE static V unpack_hi(V a, V b) noexcept {
    if constexpr (Bytes == 1) return _mm_unpackhi_epi8(a, b);
    if constexpr (Bytes == 2) return _mm_unpackhi_epi16(a, b);
    if constexpr (Bytes == 4) return _mm_unpackhi_epi32(a, b);
    if constexpr (Bytes == 8) return _mm_unpackhi_epi64(a, b);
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

// One feedback step y -> G(y) with y[k] held in s[(k + Off) % 16]: the top byte y[15] stays where
// it is and becomes G(y)[0] (c0 = 1), and y[k - 1] ^ c_k * y[15], k = 1..15, is formed in the
// register of y[k - 1]; the step after works with Off - 1. c_k = c_(16 - k), so each of the
// products by c_1..c_7 goes into two registers and the one by c_8 into one.
template <class E, unsigned Off, unsigned K>
ZRK_UTIL_PELAR_SIMD_INLINE void add_product(State<E> &s, typename E::V lo,
                                            typename E::V hi) noexcept {
  const NibbleTables &t = kCoefficientTables[K - 1];
  const typename E::V p = E::bxor(E::lookup(t.lo, lo), E::lookup(t.hi, hi));
  s[(K - 1 + Off) % 16] = E::bxor(s[(K - 1 + Off) % 16], p);
  if constexpr (K != 8) s[(15 - K + Off) % 16] = E::bxor(s[(15 - K + Off) % 16], p);
}

template <class E, unsigned Step>
ZRK_UTIL_PELAR_SIMD_INLINE void feedback_step(State<E> &s) noexcept {
  constexpr unsigned off = (16 - Step) % 16;
  const typename E::V top = s[(15 + off) % 16];
  const typename E::V lo = E::low_nibbles(top);
  const typename E::V hi = E::high_nibbles(top);
  add_product<E, off, 1>(s, lo, hi);
  add_product<E, off, 2>(s, lo, hi);
  add_product<E, off, 3>(s, lo, hi);
  add_product<E, off, 4>(s, lo, hi);
  add_product<E, off, 5>(s, lo, hi);
  add_product<E, off, 6>(s, lo, hi);
  add_product<E, off, 7>(s, lo, hi);
  add_product<E, off, 8>(s, lo, hi);
}

// L = G^16; after sixteen steps every byte is back in its own register.
template <class E, unsigned... Step>
ZRK_UTIL_PELAR_SIMD_INLINE void feedback_steps(State<E> &s,
                                               std::integer_sequence<unsigned, Step...>) noexcept {
  (feedback_step<E, Step>(s), ...);
}

template <class E>
ZRK_UTIL_PELAR_SIMD_INLINE void linear_layer(State<E> &s) noexcept {
  feedback_steps<E>(s, std::make_integer_sequence<unsigned, 16>{});
}

// x[j] ^= the register at keys + 32 j (a byte broadcast in every lane).
template <class E, std::size_t... J>
ZRK_UTIL_PELAR_SIMD_INLINE void add_key(State<E> &s, const unsigned char *keys,
                                        std::index_sequence<J...>) noexcept {
  ((s[J] = E::bxor(s[J], E::load(keys + 32 * J))), ...);
}

// A 16x16 byte transpose within each 128-bit half, in four rounds of interleaving register j
// with register j + 8. With register i holding row r(i) (r reverses the four bits of i), register
// j ends up holding column j in row order.
constexpr unsigned bit_reversed(unsigned i) {
  return ((i & 1u) << 3) | ((i & 2u) << 1) | ((i & 4u) >> 1) | ((i & 8u) >> 3);
}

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

// The 128-bit big-endian counter block as two numbers, byte 0 the most significant.
struct Counter {
  uint64_t hi;
  uint64_t lo;
};

// counter + n modulo 2^128, without a branch on the counter.
ZRK_UTIL_PELAR_SIMD_INLINE Counter add(Counter c, uint64_t n) noexcept {
  const uint64_t lo = c.lo + n;
  return {c.hi + static_cast<uint64_t>(lo < c.lo), lo};
}

ZRK_UTIL_PELAR_SIMD_INLINE void store_be64(unsigned char *p, uint64_t v) noexcept {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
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
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned r = bit_reversed(i);
    s[i] = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(rows[r]))),
        _mm_load_si128(reinterpret_cast<const __m128i *>(rows[16 + r])), 1);
  }
  transpose<Wide>(s);
  add_key<Wide>(s, keys.b[0][0], Bytes{});
  apply_all<Wide>(kToAes, s, Bytes{});
  for (std::size_t r = 1; r < 10; ++r) {
    sbox_layer<Wide>(s, Bytes{});
    linear_layer<Wide>(s);
    add_key<Wide>(s, keys.b[r][0], Bytes{});
  }
  apply_all<Wide>(kToCipher, s, Bytes{});
  // Lane i now holds block i: transpose back, byte registers in bit-reversed order.
  State<Wide> t;
  for (unsigned i = 0; i < 16; ++i) t[i] = s[bit_reversed(i)];
  transpose<Wide>(t);
  for (unsigned i = 0; i < 16; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(ks + kBlockBytes * i),
                     _mm256_castsi256_si128(t[i]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(ks + kBlockBytes * (16 + i)),
                     _mm256_extracti128_si256(t[i], 1));
  }
  explicit_bzero(rows, sizeof rows);
}

// ---------------------------------------------------------------------------------------------
// One block repeated in every lane of a narrow state: lane 0 is the block, and ShiftRows moves
// nothing that matters.

template <std::size_t... J>
ZRK_UTIL_PELAR_SIMD_INLINE void spread(const __m128i block, State<Narrow> &s,
                                       std::index_sequence<J...>) noexcept {
  ((s[J] = _mm_shuffle_epi8(block, _mm_set1_epi8(static_cast<char>(J)))), ...);
}

template <std::size_t... J>
ZRK_UTIL_PELAR_SIMD_INLINE void gather(const State<Narrow> &s, unsigned char *out,
                                       std::index_sequence<J...>) noexcept {
  ((out[J] = static_cast<unsigned char>(_mm_cvtsi128_si32(s[J]))), ...);
}

// s = phi of the 16 cipher bytes at p, in every lane.
ZRK_UTIL_PELAR_SIMD_INLINE void load_spread(const unsigned char *p, State<Narrow> &s) noexcept {
  spread(apply<Narrow>(kToAes, Narrow::load(p)), s, Bytes{});
}

// The cipher bytes of lane 0 of s to out.
ZRK_UTIL_PELAR_SIMD_INLINE void store_gathered(const State<Narrow> &state,
                                               unsigned char *out) noexcept {
  State<Narrow> s;
  for (std::size_t j = 0; j < 16; ++j) s[j] = state[j];
  apply_all<Narrow>(kToCipher, s, Bytes{});
  gather(s, out, Bytes{});
}

template <std::size_t... J>
ZRK_UTIL_PELAR_SIMD_INLINE void add_round_constant(State<Narrow> &s, const uint8_t *rc,
                                                   std::index_sequence<J...>) noexcept {
  ((s[J] = _mm_xor_si128(s[J], _mm_set1_epi8(static_cast<char>(rc[J])))), ...);
}

template <std::size_t... J>
ZRK_UTIL_PELAR_SIMD_INLINE void add_state(State<Narrow> &s, const State<Narrow> &t,
                                          std::index_sequence<J...>) noexcept {
  ((s[J] = _mm_xor_si128(s[J], t[J])), ...);
}

}  // namespace

ZRK_UTIL_PELAR_SIMD_FUNCTION bool engine_available() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("aes");
}

ZRK_UTIL_PELAR_SIMD_FUNCTION void ctr_xor(unsigned char *data, std::size_t length,
                                          const unsigned char *round_key,
                                          const unsigned char *nonce) noexcept {
  WideRoundKeys keys;
  prepare_round_keys(round_key, keys);
  uint64_t hi, lo;
  std::memcpy(&hi, nonce, sizeof hi);
  std::memcpy(&lo, nonce + 8, sizeof lo);
  Counter counter{__builtin_bswap64(hi), __builtin_bswap64(lo)};
  alignas(32) unsigned char ks[kBatchBytes];
  while (length > 0) {
    keystream_batch(counter, keys, ks);
    counter = add(counter, kBatchBlocks);
    const std::size_t n = length < kBatchBytes ? length : kBatchBytes;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      __m256i *d = reinterpret_cast<__m256i *>(data + i);
      _mm256_storeu_si256(d,
                          _mm256_xor_si256(_mm256_loadu_si256(d),
                                           _mm256_load_si256(reinterpret_cast<__m256i *>(ks + i))));
    }
    for (; i < n; ++i) data[i] ^= ks[i];
    data += n;
    length -= n;
  }
  explicit_bzero(ks, sizeof ks);
  explicit_bzero(&keys, sizeof keys);
  explicit_bzero(&counter, sizeof counter);
  _mm256_zeroall();
}

// K0 = master key bytes 16..31, K1 = bytes 0..15; then 32 Feistel rounds u = left ^ RC_c,
// left' = T(u) ^ right, right' = left, whose halves after 8, 16, 24 and 32 rounds are K2..K9.
// The halves stay in the AES field between rounds.
ZRK_UTIL_PELAR_SIMD_FUNCTION void expand_encrypt_key(const uint8_t *master_key,
                                                     unsigned char *round_key) noexcept {
  std::memcpy(round_key, master_key + kBlockBytes, kBlockBytes);
  std::memcpy(round_key + kBlockBytes, master_key, kBlockBytes);
  State<Narrow> left, right, u;
  load_spread(master_key + kBlockBytes, left);
  load_spread(master_key, right);
  for (std::size_t c = 1; c <= 32; ++c) {
    for (std::size_t j = 0; j < 16; ++j) u[j] = left[j];
    add_round_constant(u, kRoundConstants[c].data(), Bytes{});
    sbox_layer<Narrow>(u, Bytes{});
    linear_layer<Narrow>(u);
    add_state(u, right, Bytes{});
    for (std::size_t j = 0; j < 16; ++j) {
      right[j] = left[j];
      left[j] = u[j];
    }
    if (c % 8 == 0) {
      store_gathered(left, round_key + kBlockBytes * (c / 4));
      store_gathered(right, round_key + kBlockBytes * (c / 4 + 1));
    }
  }
  _mm256_zeroall();
}

// D0 = K0 and D_r = L^-1(K_r) = R(L(R(K_r))), R reversing the bytes: K1..K9 are lanes 0..8 of one
// state, and R is a renaming of its byte registers.
ZRK_UTIL_PELAR_SIMD_FUNCTION void expand_decrypt_key(const uint8_t *master_key,
                                                     unsigned char *inv_round_key) noexcept {
  // Row l (lane l) is K_(l + 1): rows 0..8 are K1..K9, the rest zero.
  alignas(16) unsigned char keys[17 * kBlockBytes] = {};
  expand_encrypt_key(master_key, keys);
  std::memcpy(inv_round_key, keys, kBlockBytes);
  State<Narrow> x;
  for (unsigned i = 0; i < 16; ++i)
    x[i] = _mm_load_si128(
        reinterpret_cast<const __m128i *>(keys + kBlockBytes * (1 + bit_reversed(i))));
  transpose<Narrow>(x);  // x[j] = byte j of K1..K9 in lanes 0..8
  State<Narrow> y;
  for (unsigned k = 0; k < 16; ++k) y[k] = apply<Narrow>(kToAes, x[15 - k]);
  linear_layer<Narrow>(y);
  for (unsigned k = 0; k < 16; ++k) x[15 - k] = apply<Narrow>(kToCipher, y[k]);
  State<Narrow> t;
  for (unsigned i = 0; i < 16; ++i) t[i] = x[bit_reversed(i)];
  transpose<Narrow>(t);  // t[i] = lane i, i.e. D_(i + 1)
  for (unsigned r = 1; r < 10; ++r)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(inv_round_key + kBlockBytes * r), t[r - 1]);
  explicit_bzero(keys, sizeof keys);
  _mm256_zeroall();
}

ZRK_UTIL_PELAR_SIMD_FUNCTION uint8_t engine_sbox(uint8_t v) noexcept {
  alignas(16) unsigned char block[16];
  std::memset(block, v, sizeof block);
  State<Narrow> s;
  load_spread(block, s);
  sbox_layer<Narrow>(s, Bytes{});
  store_gathered(s, block);
  return block[0];
}

ZRK_UTIL_PELAR_SIMD_FUNCTION void engine_linear_layer(const uint8_t *in, uint8_t *out) noexcept {
  State<Narrow> s;
  load_spread(in, s);
  linear_layer<Narrow>(s);
  store_gathered(s, out);
}

}  // namespace zrk_util_pelar_simd

#endif
