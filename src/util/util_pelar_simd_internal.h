// The constant-time engines of the PELAR cipher (x86-64 with AVX2 and AES-NI, and the counter
// mode of util_pelar_gfni.cpp with AVX-512 and GFNI): their entry points and the constants they
// compute with, all derived at compile time from the cipher's definition. What follows describes
// the AVX2 engine; the GFNI engine's own file describes its forms.
//
// The engine never indexes memory with secret data and never branches on it. For counter mode in
// bulk it holds the state bit-sliced (see bitsliced:: below), for a short remainder byte-sliced
// (register j carries byte j of 32 blocks), for the key schedules one block in one register
// (lane k carries byte k); the last two work in the AES field rather than the cipher's own:
//
// - The field isomorphism. alpha, a root in GF(2^8)/0x1C3 of the AES polynomial
//   x^8 + x^4 + x^3 + x + 1 (0x11B), defines theta: u -> sum of u_i alpha^i from the AES field
//   onto the cipher's field; it is GF(2)-linear and multiplicative. phi is its inverse. The
//   engine keeps every state byte as phi of the cipher's byte.
// - The S-box. S1 = affine o inversion modulo 0x1C3, and inversion commutes with the
//   isomorphism, so phi(S1(v)) = O(SubBytes(phi(v))) with the AES S-box SubBytes (the last-round
//   AES instruction with a zero round key) and the affine map O = phi o S1 o theta o SubBytes^-1.
//   The instruction also applies ShiftRows, which only moves lanes, i.e. whole blocks, the same
//   way in every byte register: counter blocks are placed in the lanes where nine ShiftRows
//   bring them back to their own places.
// - The linear layer. L is sixteen feedback steps y -> y * X mod f with c0 = 1 and the mirrored
//   coefficients c_k = c_(16-k); in the AES field the same steps run with phi(c_k). Each step
//   forms eight products phi(c_1..c_8) * top and XORs them into fifteen byte registers (the
//   one-block form takes the matrix instead, see below).
// - Every 8-bit affine map (phi, theta, O, multiplication by phi(c_k)) is applied as two
//   16-entry table lookups by the low and the high nibble (a byte shuffle whose table is in a
//   register), XORed: f(x) = lo[x & 15] ^ hi[x >> 4] with lo[n] = f(n), hi[n] = f(16n) ^ f(0).
#ifndef ZRK_UTIL_PELAR_SIMD_INTERNAL_H
#define ZRK_UTIL_PELAR_SIMD_INTERNAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "param/util_pelar_tables_32bit.h"
#include "util_pelar_bitsliced_network.h"
#include "util_pelar_engine_internal.h"

// The engine exists on x86-64 unless the portable build option selects the table engine only.
#if defined(__x86_64__) && !defined(ZRK_UTIL_PELAR_PORTABLE)
#define ZRK_UTIL_PELAR_HAVE_SIMD 1
#else
#define ZRK_UTIL_PELAR_HAVE_SIMD 0
#endif

namespace zrk_util_pelar_simd {

using zrk_util_pelar_tables::ByteTable;

inline constexpr unsigned kAesPolynomial = 0x11B;

// Bitwise product of a and b modulo an 8-bit field polynomial (with its x^8 term).
constexpr uint8_t field_mul(uint8_t a, uint8_t b, unsigned polynomial) {
  unsigned x = a;
  unsigned r = 0;
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1u) r ^= x;
    x <<= 1;
    if (x & 0x100u) x ^= polynomial;
  }
  return static_cast<uint8_t>(r);
}

// a^254 = a^-1 (0 for 0), by square and multiply.
constexpr uint8_t field_inverse(uint8_t a, unsigned polynomial) {
  uint8_t r = 1;
  uint8_t square = a;
  for (unsigned e = 254; e != 0; e >>= 1) {
    if (e & 1u) r = field_mul(r, square, polynomial);
    square = field_mul(square, square, polynomial);
  }
  return r;
}

// The smallest root in the cipher's field of x^8 + x^4 + x^3 + x + 1 (0 if there were none).
constexpr uint8_t find_aes_root() {
  for (unsigned a = 2; a < 256; ++a) {
    const auto x = static_cast<uint8_t>(a);
    uint8_t powers[9] = {1};
    for (unsigned i = 1; i < 9; ++i)
      powers[i] = field_mul(powers[i - 1], x, zrk_util_pelar_tables::kFieldPolynomial);
    if ((powers[8] ^ powers[4] ^ powers[3] ^ powers[1] ^ powers[0]) == 0) return x;
  }
  return 0;
}

inline constexpr uint8_t kAesRoot = find_aes_root();
static_assert(kAesRoot != 0, "the AES polynomial splits in the cipher's field");

// The GF(2)-linear byte map that takes bit i to images[i].
constexpr ByteTable linear_map(const uint8_t (&images)[8]) {
  ByteTable t{};
  for (unsigned u = 0; u < 256; ++u) {
    uint8_t v = 0;
    for (unsigned i = 0; i < 8; ++i)
      if ((u >> i) & 1u) v ^= images[i];
    t[u] = v;
  }
  return t;
}

// theta: AES field -> cipher field, bit i of u standing for alpha^i.
constexpr ByteTable make_theta() {
  uint8_t basis[8] = {1};
  for (unsigned i = 1; i < 8; ++i)
    basis[i] = field_mul(basis[i - 1], kAesRoot, zrk_util_pelar_tables::kFieldPolynomial);
  return linear_map(basis);
}

inline constexpr ByteTable kTheta = make_theta();
inline constexpr ByteTable kPhi = zrk_util_pelar_tables::make_inverse(kTheta);

// The AES S-box: the same affine map as S1's (with 0x63) over the inverse modulo 0x11B.
constexpr ByteTable make_aes_sbox() {
  ByteTable s{};
  for (unsigned u = 0; u < 256; ++u)
    s[u] = zrk_util_pelar_tables::affine(field_inverse(static_cast<uint8_t>(u), kAesPolynomial));
  return s;
}

inline constexpr ByteTable kAesSbox = make_aes_sbox();
inline constexpr ByteTable kAesSboxInverse = zrk_util_pelar_tables::make_inverse(kAesSbox);

// O = phi o S1 o theta o SubBytes^-1: what follows the AES instruction to make phi o S1 o theta.
constexpr ByteTable make_sbox_output_map() {
  ByteTable o{};
  for (unsigned s = 0; s < 256; ++s)
    o[s] = kPhi[zrk_util_pelar_tables::kS1[kTheta[kAesSboxInverse[s]]]];
  return o;
}

inline constexpr ByteTable kSboxOutputMap = make_sbox_output_map();

// The map u -> phi(c * theta(u)): multiplication by c carried over to the AES field.
constexpr ByteTable make_multiplication(uint8_t c) {
  ByteTable m{};
  for (unsigned u = 0; u < 256; ++u) m[u] = kPhi[zrk_util_pelar_tables::gf_mul(c, kTheta[u])];
  return m;
}

// f is affine over GF(2): f(x) = f(0) ^ the XOR of f(2^i) ^ f(0) over the bits i of x.
constexpr bool is_affine(const ByteTable &f) {
  for (unsigned x = 0; x < 256; ++x) {
    uint8_t y = f[0];
    for (unsigned i = 0; i < 8; ++i)
      if ((x >> i) & 1u) y ^= static_cast<uint8_t>(f[1u << i] ^ f[0]);
    if (y != f[x]) return false;
  }
  return true;
}

// theta is a field isomorphism: linear, bijective, theta(1) = 1 and theta(x * u) = alpha *
// theta(u) for every u (x generates the polynomials, so theta(p * u) = p(alpha) * theta(u)).
constexpr bool theta_is_isomorphism() {
  if (!is_affine(kTheta) || kTheta[0] != 0 || kTheta[1] != 1) return false;
  if (!zrk_util_pelar_tables::is_inverse_pair(kTheta, kPhi)) return false;
  for (unsigned u = 0; u < 256; ++u)
    if (kTheta[field_mul(static_cast<uint8_t>(u), 2, kAesPolynomial)] !=
        field_mul(kTheta[u], kAesRoot, zrk_util_pelar_tables::kFieldPolynomial))
      return false;
  return true;
}

// phi(S1(v)) = O(SubBytes(phi(v))) holds by construction; what makes the engine possible is
// that O is affine, i.e. that inversion in one field is inversion in the other.
static_assert(theta_is_isomorphism(), "theta must be a field isomorphism onto the cipher's field");
static_assert(is_affine(kSboxOutputMap), "the map after the AES S-box must be affine");

// Two 16-entry lookup tables per affine map, each repeated in both 128-bit halves of a
// 256-bit register (a byte shuffle looks up within each half).
struct alignas(32) NibbleTables {
  uint8_t lo[32];
  uint8_t hi[32];
};

constexpr NibbleTables make_nibble_tables(const ByteTable &f) {
  NibbleTables t{};
  for (unsigned n = 0; n < 32; ++n) {
    t.lo[n] = f[n % 16];
    t.hi[n] = static_cast<uint8_t>(f[16 * (n % 16)] ^ f[0]);
  }
  return t;
}

// The value of f(x) the engine computes from the two tables.
constexpr uint8_t apply_nibbles(const NibbleTables &t, uint8_t x) {
  return static_cast<uint8_t>(t.lo[x & 15u] ^ t.hi[x >> 4]);
}

constexpr bool nibbles_reproduce(const NibbleTables &t, const ByteTable &f) {
  for (unsigned x = 0; x < 256; ++x)
    if (apply_nibbles(t, static_cast<uint8_t>(x)) != f[x]) return false;
  return true;
}

// Multiplication by phi(c_1) .. phi(c_8); c_0 = 1 needs none, c_9..c_15 repeat c_7..c_1.
constexpr std::array<NibbleTables, 8> make_coefficient_tables() {
  std::array<NibbleTables, 8> t{};
  for (unsigned k = 1; k <= 8; ++k)
    t[k - 1] = make_nibble_tables(make_multiplication(zrk_util_pelar_tables::coefficient(k)));
  return t;
}

inline constexpr NibbleTables kToAes = make_nibble_tables(kPhi);
inline constexpr NibbleTables kToCipher = make_nibble_tables(kTheta);
inline constexpr NibbleTables kSboxOutput = make_nibble_tables(kSboxOutputMap);
inline constexpr std::array<NibbleTables, 8> kCoefficientTables = make_coefficient_tables();

constexpr bool coefficient_tables_multiply() {
  for (unsigned k = 1; k <= 8; ++k)
    if (!is_affine(make_multiplication(zrk_util_pelar_tables::coefficient(k))) ||
        !nibbles_reproduce(kCoefficientTables[k - 1],
                           make_multiplication(zrk_util_pelar_tables::coefficient(k))))
      return false;
  return true;
}

static_assert(nibbles_reproduce(kToAes, kPhi) && nibbles_reproduce(kToCipher, kTheta) &&
                  nibbles_reproduce(kSboxOutput, kSboxOutputMap),
              "the nibble tables must reproduce their maps");
static_assert(coefficient_tables_multiply(), "the coefficient tables must multiply by phi(c_k)");
static_assert(zrk_util_pelar_tables::coefficient(0) == 1, "c0 = 1: the top byte moves unscaled");

// The key schedule's round constants in the AES field: byte k of RC_c is c * c_k (c = 1..32).
constexpr std::array<std::array<uint8_t, 16>, 33> make_round_constants() {
  std::array<std::array<uint8_t, 16>, 33> rc{};
  for (unsigned c = 1; c <= 32; ++c)
    for (unsigned k = 0; k < 16; ++k)
      rc[c][k] = kPhi[zrk_util_pelar_tables::gf_mul(static_cast<uint8_t>(c),
                                                    zrk_util_pelar_tables::coefficient(k))];
  return rc;
}

inline constexpr std::array<std::array<uint8_t, 16>, 33> kRoundConstants = make_round_constants();

// ShiftRows of the AES instruction: output byte 4c + r is input byte 4((c + r) mod 4) + r.
constexpr unsigned shift_rows_source(unsigned i) { return 4 * (((i / 4) + (i % 4)) % 4) + i % 4; }

// The lane where block i (0..15) starts so that after the nine rounds, nine ShiftRows, it sits
// in lane i: the lane from which nine steps of shift_rows_source lead to i.
constexpr std::array<uint8_t, 16> make_lane_of_block() {
  std::array<uint8_t, 16> lane{};
  for (unsigned i = 0; i < 16; ++i) {
    unsigned from = i;
    for (int r = 0; r < 9; ++r) from = shift_rows_source(from);
    lane[i] = static_cast<uint8_t>(from);
  }
  return lane;
}

inline constexpr std::array<uint8_t, 16> kLaneOfBlock = make_lane_of_block();

// Its inverse: the block that starts in lane l.
constexpr std::array<uint8_t, 16> make_block_of_lane() {
  std::array<uint8_t, 16> block{};
  for (unsigned i = 0; i < 16; ++i) block[kLaneOfBlock[i]] = static_cast<uint8_t>(i);
  return block;
}

inline constexpr std::array<uint8_t, 16> kBlockOfLane = make_block_of_lane();

constexpr bool lanes_are_a_permutation() {
  std::array<bool, 16> seen{};
  for (uint8_t lane : kLaneOfBlock) seen[lane] = true;
  for (bool b : seen)
    if (!b) return false;
  return true;
}
static_assert(lanes_are_a_permutation(), "the block lanes must be a permutation");

// ---------------------------------------------------------------------------------------------
// One block in one 128-bit register (the key schedules): lane k holds byte k, in the AES field.
//
// The AES instruction's ShiftRows is undone beforehand by the inverse lane shuffle. The linear
// layer runs as a polynomial division: L(y) = X^16 y mod f, and with X^16 y = q f + r
// (deg r < 16), r = L(y). Comparing the coefficients of X^(16+j) gives q_j = y_j ^ the XOR over
// i > j of c_(i-j) q_i, an upper triangular Toeplitz system whose inverse is again Toeplitz:
// q_j = XOR over d of u_d y_(j+d), with u the power series inverse of c_0 + c_1 X + .. + c_15 X^15
// modulo X^16. And r is the low half of q f: r_k = XOR over d of c_d q_(k-d). Both are sums of
// lane shifts of uniform products (u_d y, c_d q), so every product is a pair of nibble lookups
// on the whole register, and every lane shift a byte shuffle by a constant pattern. The two halves
// of a 256-bit register form the quotient's products for d and d + 8 side by side and shift them
// by d and d + 8 lanes, so the halves line up and their XOR is q. The remainder needs only
// c_1..c_8 (c_0 = 1, c_d = c_(16-d)): a product with c_d serves both the shift by d and the shift
// by 16 - d, and the two halves hold c_(2m+1) and c_(2m+2). In the key schedule the S-box output
// map O is folded into the quotient's tables.

struct alignas(16) Lanes {
  uint8_t b[16];
};

// u_0 = 1, u_e = XOR over d = 1..e of c_d u_(e-d): the coefficients of the series inverse.
constexpr std::array<uint8_t, 16> make_quotient_series() {
  std::array<uint8_t, 16> u{};
  u[0] = 1;
  for (unsigned e = 1; e < 16; ++e)
    for (unsigned d = 1; d <= e; ++d)
      u[e] ^= zrk_util_pelar_tables::gf_mul(zrk_util_pelar_tables::coefficient(d), u[e - d]);
  return u;
}

inline constexpr std::array<uint8_t, 16> kQuotientSeries = make_quotient_series();

// L(y) by the division, in the cipher's field: what the vector code computes.
constexpr std::array<uint8_t, 16> linear_by_division(const std::array<uint8_t, 16> &y) {
  std::array<uint8_t, 16> q{}, r{};
  for (unsigned j = 0; j < 16; ++j)
    for (unsigned d = 0; j + d < 16; ++d)
      q[j] ^= zrk_util_pelar_tables::gf_mul(kQuotientSeries[d], y[j + d]);
  for (unsigned k = 0; k < 16; ++k)
    for (unsigned d = 0; d <= k; ++d)
      r[k] ^= zrk_util_pelar_tables::gf_mul(zrk_util_pelar_tables::coefficient(d), q[k - d]);
  return r;
}

// The division reproduces every column of M.
constexpr bool division_gives_matrix() {
  for (unsigned k = 0; k < 16; ++k) {
    std::array<uint8_t, 16> e{};
    e[k] = 1;
    const std::array<uint8_t, 16> col = linear_by_division(e);
    for (unsigned r = 0; r < 16; ++r)
      if (col[r] != zrk_util_pelar_tables::kM[r][k]) return false;
  }
  return true;
}
static_assert(division_gives_matrix(), "the polynomial division must compute L");

// Nibble tables of f in the low half and of g in the high half of a 256-bit register.
constexpr NibbleTables make_nibble_table_pair(const ByteTable &f, const ByteTable &g) {
  const NibbleTables a = make_nibble_tables(f);
  const NibbleTables b = make_nibble_tables(g);
  NibbleTables t = a;
  for (unsigned n = 16; n < 32; ++n) {
    t.lo[n] = b.lo[n];
    t.hi[n] = b.hi[n];
  }
  return t;
}

// The map x -> phi(c * theta(f(x))): f, then multiplication by c in the AES field.
constexpr ByteTable make_multiplication_after(uint8_t c, const ByteTable &f) {
  const ByteTable m = make_multiplication(c);
  ByteTable t{};
  for (unsigned x = 0; x < 256; ++x) t[x] = m[f[x]];
  return t;
}

inline constexpr ByteTable kIdentity = [] {
  ByteTable t{};
  for (unsigned x = 0; x < 256; ++x) t[x] = static_cast<uint8_t>(x);
  return t;
}();

// Pair a (0..7) maps by f, then multiplies by phi(u_a) | phi(u_(a+8)).
constexpr std::array<NibbleTables, 8> make_quotient_pairs(const ByteTable &f) {
  std::array<NibbleTables, 8> t{};
  for (unsigned a = 0; a < 8; ++a)
    t[a] = make_nibble_table_pair(make_multiplication_after(kQuotientSeries[a], f),
                                  make_multiplication_after(kQuotientSeries[a + 8], f));
  return t;
}

inline constexpr std::array<NibbleTables, 8> kQuotientPairs = make_quotient_pairs(kIdentity);
// The same after the S-box output map O: the quotient products straight from the AES instruction.
inline constexpr std::array<NibbleTables, 8> kSboxQuotientPairs =
    make_quotient_pairs(kSboxOutputMap);

// The remainder's products: c_(2m+1) in the low half and c_(2m+2) in the high half of pair m.
inline constexpr std::array<NibbleTables, 4> kMirrorPairs = [] {
  std::array<NibbleTables, 4> t{};
  for (unsigned m = 0; m < 4; ++m)
    t[m] =
        make_nibble_table_pair(make_multiplication(zrk_util_pelar_tables::coefficient(2 * m + 1)),
                               make_multiplication(zrk_util_pelar_tables::coefficient(2 * m + 2)));
  return t;
}();

constexpr bool division_pairs_multiply() {
  for (unsigned a = 0; a < 8; ++a)
    for (unsigned x = 0; x < 256; ++x) {
      const auto v = static_cast<uint8_t>(x);
      const auto half = [v](const NibbleTables &t, unsigned h) {
        return static_cast<uint8_t>(t.lo[16 * h + (v & 15u)] ^ t.hi[16 * h + (v >> 4)]);
      };
      const auto mul_at = [](uint8_t c, uint8_t y) {
        return kPhi[zrk_util_pelar_tables::gf_mul(c, kTheta[y])];
      };
      const auto mul = [v, mul_at](uint8_t c) { return mul_at(c, v); };
      if (half(kQuotientPairs[a], 0) != mul(kQuotientSeries[a]) ||
          half(kSboxQuotientPairs[a], 0) != mul_at(kQuotientSeries[a], kSboxOutputMap[v]) ||
          half(kSboxQuotientPairs[a], 1) != mul_at(kQuotientSeries[a + 8], kSboxOutputMap[v]) ||
          half(kQuotientPairs[a], 1) != mul(kQuotientSeries[a + 8]) ||
          (a < 4 &&
           (half(kMirrorPairs[a], 0) != mul(zrk_util_pelar_tables::coefficient(2 * a + 1)) ||
            half(kMirrorPairs[a], 1) != mul(zrk_util_pelar_tables::coefficient(2 * a + 2)))))
        return false;
    }
  return true;
}
static_assert(division_pairs_multiply(), "the division tables must multiply in the AES field");

// A byte shuffle of a 256-bit register by a constant pattern: lane i of each half takes lane
// b[i] of the same half, or zero where b[i] has its top bit set.
struct alignas(32) ShiftPattern {
  uint8_t b[32];
};

inline constexpr uint8_t kZeroLane = 0x80;

// Pattern a moves the low half a lanes and the high half a + 8 lanes towards lane 0.
inline constexpr std::array<ShiftPattern, 8> kQuotientShifts = [] {
  std::array<ShiftPattern, 8> t{};
  for (unsigned a = 0; a < 8; ++a)
    for (unsigned h = 0; h < 2; ++h)
      for (unsigned i = 0; i < 16; ++i) {
        const unsigned from = i + a + 8 * h;
        t[a].b[16 * h + i] = from < 16 ? static_cast<uint8_t>(from) : kZeroLane;
      }
  return t;
}();

// Pattern 2m + k moves each half of product m up by d lanes (k = 0) or 16 - d lanes (k = 1), d
// the index of the half's constant; c_8 is its own mirror, so its second shift is empty. (The
// term c_0 q = q is added apart; block_linear_lanes_give_matrix checks the whole layer.)
inline constexpr std::array<ShiftPattern, 8> kMirrorShifts = [] {
  std::array<ShiftPattern, 8> t{};
  for (unsigned m = 0; m < 4; ++m)
    for (unsigned k = 0; k < 2; ++k)
      for (unsigned h = 0; h < 2; ++h) {
        const unsigned d = 2 * m + 1 + h;
        const unsigned shift = k == 0 ? d : 16 - d;
        const bool empty = k == 1 && d == 8;
        for (unsigned i = 0; i < 16; ++i)
          t[2 * m + k].b[16 * h + i] =
              (!empty && i >= shift) ? static_cast<uint8_t>(i - shift) : kZeroLane;
      }
  return t;
}();

// The one-block linear layer lane by lane as the vector code runs it (nibble lookups of the
// pairs, shuffles by the patterns, the halves XORed), on a block in the AES field.
struct WideLanes {
  uint8_t b[32];
};

constexpr WideLanes lookup_pair(const NibbleTables &t, const WideLanes &x) {
  WideLanes r{};
  for (unsigned i = 0; i < 32; ++i) {
    const unsigned h = 16 * (i / 16);
    r.b[i] = static_cast<uint8_t>(t.lo[h + (x.b[i] & 15u)] ^ t.hi[h + (x.b[i] >> 4)]);
  }
  return r;
}

constexpr WideLanes shuffle(const WideLanes &x, const ShiftPattern &p) {
  WideLanes r{};
  for (unsigned i = 0; i < 32; ++i)
    r.b[i] = (p.b[i] & kZeroLane) ? 0 : x.b[16 * (i / 16) + (p.b[i] & 15u)];
  return r;
}

constexpr std::array<uint8_t, 16> block_linear_lanes(const std::array<uint8_t, 16> &y) {
  WideLanes x{}, qs{};
  for (unsigned i = 0; i < 32; ++i) x.b[i] = y[i % 16];
  for (unsigned a = 0; a < 8; ++a) {
    const WideLanes s = shuffle(lookup_pair(kQuotientPairs[a], x), kQuotientShifts[a]);
    for (unsigned i = 0; i < 32; ++i) qs.b[i] ^= s.b[i];
  }
  WideLanes q{};
  for (unsigned i = 0; i < 32; ++i) q.b[i] = static_cast<uint8_t>(qs.b[i % 16] ^ qs.b[16 + i % 16]);
  std::array<uint8_t, 16> r{};
  for (unsigned i = 0; i < 16; ++i) r[i] = q.b[i];
  for (unsigned m = 0; m < 4; ++m) {
    const WideLanes p = lookup_pair(kMirrorPairs[m], q);
    const WideLanes s0 = shuffle(p, kMirrorShifts[2 * m]);
    const WideLanes s1 = shuffle(p, kMirrorShifts[2 * m + 1]);
    for (unsigned i = 0; i < 16; ++i)
      r[i] = static_cast<uint8_t>(r[i] ^ s0.b[i] ^ s0.b[16 + i] ^ s1.b[i] ^ s1.b[16 + i]);
  }
  return r;
}

// It gives phi(L(y)) for every one-bit block y, so by linearity for every block.
constexpr bool block_linear_lanes_give_matrix() {
  for (unsigned k = 0; k < 16; ++k)
    for (unsigned bit = 0; bit < 8; ++bit) {
      const auto v = static_cast<uint8_t>(1u << bit);
      std::array<uint8_t, 16> y{};
      y[k] = kPhi[v];
      const std::array<uint8_t, 16> r = block_linear_lanes(y);
      for (unsigned j = 0; j < 16; ++j)
        if (r[j] != kPhi[zrk_util_pelar_tables::gf_mul(zrk_util_pelar_tables::kM[j][k], v)])
          return false;
    }
  return true;
}
static_assert(block_linear_lanes_give_matrix(), "the one-block linear layer must compute L");

// The lane shuffle whose result ShiftRows turns back into its input: lane shift_rows_source(i)
// takes lane i.
constexpr Lanes make_inverse_shift_rows() {
  Lanes p{};
  for (unsigned i = 0; i < 16; ++i) p.b[shift_rows_source(i)] = static_cast<uint8_t>(i);
  return p;
}

inline constexpr Lanes kInverseShiftRows = make_inverse_shift_rows();
inline constexpr Lanes kReverseLanes = {{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};

// ---------------------------------------------------------------------------------------------
// The bit-sliced form (counter mode in bulk): 256 blocks at a time, one 256-bit register per bit
// of each state byte, register 8j + b holding bit b of byte j of every block. The state bytes
// are kept in the tower representation of the generated networks (util_pelar_bitsliced_gen.cpp
// explains them); the S-box is A' o inversion there as a Boolean circuit, the linear layer
// kStepBytes feedback steps at a time as an XOR network, all computed from the definition by the
// generator and checked here again by evaluating the networks at compile time. (The engine runs
// the feedback network as the generator's assembly of the same circuit, which the generator
// checks by simulation and the tests through the engine.)
namespace bitsliced {

namespace net = zrk_util_pelar_bitsliced_network;
using zrk_util_pelar_tables::ByteTable;

// phi (cipher field -> tower) and its inverse as byte maps.
inline constexpr ByteTable kToTower = linear_map(net::kPhi);
inline constexpr ByteTable kFromTower = zrk_util_pelar_tables::make_inverse(kToTower);

// Compile-time evaluation: a slice of 256 bits is the truth table of a wire over the 256 values
// of one byte; for linear networks a slice of 128 bits names the inputs a wire is the XOR of.
template <std::size_t Words>
struct Bitset {
  uint64_t w[Words];
};
template <std::size_t Words>
struct BitsetOps {
  using V = Bitset<Words>;
  static constexpr V bxor(V a, V b) {
    for (std::size_t i = 0; i < Words; ++i) a.w[i] ^= b.w[i];
    return a;
  }
  static constexpr V band(V a, V b) {
    for (std::size_t i = 0; i < Words; ++i) a.w[i] &= b.w[i];
    return a;
  }
  static constexpr V zero() { return V{}; }
};
template <std::size_t Words>
constexpr bool bit_of(const Bitset<Words> &v, unsigned i) {
  return (v.w[i / 64] >> (i % 64)) & 1u;
}

using Table = Bitset<4>;
using TableOps = BitsetOps<4>;

// x[i] = the truth table of bit i of the byte.
constexpr void unit_tables(Table (&x)[8]) {
  for (unsigned i = 0; i < 8; ++i) {
    x[i] = Table{};
    for (unsigned v = 0; v < 256; ++v)
      if ((v >> i) & 1u) x[i].w[v / 64] |= uint64_t{1} << (v % 64);
  }
}
constexpr uint8_t value_at(const Table (&x)[8], unsigned v) {
  unsigned y = 0;
  for (unsigned i = 0; i < 8; ++i) y |= static_cast<unsigned>(bit_of(x[i], v)) << i;
  return static_cast<uint8_t>(y);
}

// The linear part of the S-box's affine map.
constexpr uint8_t affine_linear(uint8_t x) {
  return static_cast<uint8_t>(zrk_util_pelar_tables::affine(x) ^
                              zrk_util_pelar_tables::kAffineConstant);
}

// The circuit maps phi(v) to phi(A(v^-1)) for every byte v, and the basis changes are phi and
// phi^-1.
constexpr bool sbox_circuit_is_exact() {
  Table x[8];
  unit_tables(x);
  Table y[8];
  net::tower_sbox<TableOps>(x, y);
  for (unsigned t = 0; t < 256; ++t) {
    const uint8_t v = kFromTower[t];
    if (value_at(y, t) != kToTower[affine_linear(zrk_util_pelar_tables::gf_inv(v))]) return false;
  }
  return true;
}
constexpr bool basis_changes_are_exact() {
  Table x[8];
  unit_tables(x);
  net::to_tower<TableOps>(x);
  for (unsigned v = 0; v < 256; ++v)
    if (value_at(x, v) != kToTower[v]) return false;
  unit_tables(x);
  net::from_tower<TableOps>(x);
  for (unsigned t = 0; t < 256; ++t)
    if (value_at(x, t) != kFromTower[t]) return false;
  return true;
}

using Functional = Bitset<2>;
using FunctionalOps = BitsetOps<2>;

// 16 / kStepBytes calls of the feedback network are L in the tower basis: output bit (r, o) is
// the XOR of the input bits (k, b) for which bit o of phi(M[r][k] * phi^-1(2^b)) is set.
constexpr bool linear_network_is_exact() {
  Functional window[256]{};
  Functional *p = window + 128;
  for (unsigned i = 0; i < 128; ++i) p[i].w[i / 64] = uint64_t{1} << (i % 64);
  for (unsigned step = 0; step < 16 / net::kStepBytes; ++step) {
    net::feedback_steps<FunctionalOps>(p);
    p -= 8 * net::kStepBytes;
  }
  for (unsigned r = 0; r < 16; ++r)
    for (unsigned k = 0; k < 16; ++k)
      for (unsigned b = 0; b < 8; ++b) {
        const uint8_t image = kToTower[zrk_util_pelar_tables::gf_mul(
            zrk_util_pelar_tables::kM[r][k], kFromTower[1u << b])];
        for (unsigned o = 0; o < 8; ++o)
          if (bit_of(window[8 * r + o], 8 * k + b) != static_cast<bool>((image >> o) & 1u))
            return false;
      }
  return true;
}

static_assert(16 % net::kStepBytes == 0, "the feedback steps must make up the linear layer");
static_assert(sbox_circuit_is_exact(), "the S-box circuit must compute phi o A o inverse o phi^-1");
static_assert(basis_changes_are_exact(), "the basis change networks must compute phi and phi^-1");
static_assert(linear_network_is_exact(), "the feedback network must compute the linear layer");

// The S-box's constant 0x63 passes through the linear layer into the round keys: T(x) ^ K_r =
// L(A(x^-1)) ^ (L(0x63 in every byte) ^ K_r).
constexpr std::array<uint8_t, 16> make_constant_through_linear() {
  std::array<uint8_t, 16> c{};
  for (unsigned r = 0; r < 16; ++r)
    for (unsigned k = 0; k < 16; ++k)
      c[r] ^= zrk_util_pelar_tables::gf_mul(zrk_util_pelar_tables::kM[r][k],
                                            zrk_util_pelar_tables::kAffineConstant);
  return c;
}
inline constexpr std::array<uint8_t, 16> kConstantThroughLinear = make_constant_through_linear();

}  // namespace bitsliced

#if ZRK_UTIL_PELAR_HAVE_SIMD

// ---------------------------------------------------------------------------------------------
// What both vector engines' counter modes share.

// The 128-bit big-endian counter block as two numbers, byte 0 the most significant.
struct Counter {
  uint64_t hi;
  uint64_t lo;

  static Counter read(const unsigned char *block) noexcept {
    uint64_t hi, lo;
    std::memcpy(&hi, block, sizeof hi);
    std::memcpy(&lo, block + 8, sizeof lo);
    return {__builtin_bswap64(hi), __builtin_bswap64(lo)};
  }
};

// counter + n modulo 2^128, without a branch on the counter.
inline Counter add(Counter c, uint64_t n) noexcept {
  const uint64_t lo = c.lo + n;
  return {c.hi + static_cast<uint64_t>(lo < c.lo), lo};
}

// The 16x16 byte transposes within each 128-bit lane run in four rounds of interleaving register
// j with register j + 8: with register i holding row bit_reversed(i) (the four bits of i
// reversed), register j ends up holding column j in row order.
constexpr unsigned bit_reversed(unsigned i) {
  return ((i & 1u) << 3) | ((i & 2u) << 1) | ((i & 4u) >> 1) | ((i & 8u) >> 3);
}

// ---------------------------------------------------------------------------------------------
// Entry points. The round-key arrays are the 160 bytes of the 40 host-order words K0..K9 (or
// D0..D9), read and written as bytes at any alignment.

// True when the engine is compiled in and the processor has AVX2 and AES-NI.
bool engine_available() noexcept;

// XORs the counter-mode keystream E(nonce + i), i = 0, 1, ..., into the length bytes at data.
// Counter blocks are encrypted 256 at a time bit-sliced, the rest 32 at a time byte-sliced; a
// last partial group is encrypted whole and only its leading keystream bytes are used. Unless
// copy is null, each result byte is also written to copy (a buffer that does not overlap data).
void ctr_xor(unsigned char *data, unsigned char *copy, std::size_t length,
             const unsigned char *round_key, const unsigned char *nonce) noexcept;

// The key schedules, with the same results as the table engine's.
void expand_encrypt_key(const uint8_t *master_key, unsigned char *round_key) noexcept;
void expand_decrypt_key(const uint8_t *master_key, unsigned char *inv_round_key) noexcept;

// The engine of util_pelar_gfni.cpp: counter mode as ctr_xor does it, 64 counter blocks at a
// time byte-sliced in AVX-512 registers, the S-box and the products by GFNI instructions. It is
// available where the processor also has AVX-512 F and BW and GFNI (the key schedules stay on
// the engine above, which it therefore needs too).
bool gfni_engine_available() noexcept;
void gfni_ctr_xor(unsigned char *data, unsigned char *copy, std::size_t length,
                  const unsigned char *round_key, const unsigned char *nonce) noexcept;
// For the derivation checks: S1 of v and L of a block through the GFNI code.
uint8_t gfni_engine_sbox(uint8_t v) noexcept;
void gfni_engine_linear_layer(const uint8_t *in, uint8_t *out) noexcept;

// For the derivation checks: S1 of v and L of a block, computed by the engine's vector code in
// either of its forms.
enum class Form { kBitSliced, kByteSliced, kOneBlock };
uint8_t engine_sbox(Form form, uint8_t v) noexcept;
void engine_linear_layer(Form form, const uint8_t *in, uint8_t *out) noexcept;

#endif

}  // namespace zrk_util_pelar_simd

#endif
