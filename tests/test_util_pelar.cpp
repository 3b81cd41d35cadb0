// Tests of the PELAR cipher: its tables and defining identities, the key schedule, the block
// transform and counter mode, and the constant-time engine against the table engine.
//
// The reference below is written straight from the cipher's definition, with nothing shared
// with the table code: bitwise field multiplication modulo 0x1C3, the inverse found by search,
// the affine map bit by bit, the linear layer as sixteen feedback steps, the nine rounds and the
// Feistel key schedule on bytes. The table-driven functions must agree with it everywhere.

// clang-format off
#include "param/util_pelar_tables_32bit.h"  // first: it must compile on its own
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "util_misc_internal.h"
#include "util_pelar_simd_internal.h"
#include "zrk_util.h"

namespace {

using Bytes16 = std::array<uint8_t, 16>;
using MasterKey = std::array<uint8_t, 32>;

// ---------------------------------------------------------------------------------------------
// Reference cipher from the definition.
namespace ref {

// Shift-and-add multiplication: x runs through a, 2a, 4a and so on, and r collects the multiples
// whose bit is set in b. Reducing x as soon as bit 8 appears keeps it below 0x100, so r fits a
// byte. For mul(0x80, 2) the first pass adds nothing and turns 0x100 into 0x100 ^ 0x1C3 = 0xC3,
// and the second adds that, giving 0xC3.
uint8_t mul(uint8_t a, uint8_t b) {
  unsigned x = a;
  unsigned r = 0;
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1u) r ^= x;
    x <<= 1;
    if (x & 0x100u) x ^= 0x1C3u;
  }
  return static_cast<uint8_t>(r);
}

// Tries every non-zero b until the product is 1. Zero has no inverse and maps to 0 by convention,
// which makes the S-box built on top total. In a field every non-zero a finds its partner inside
// the loop.
uint8_t inverse(uint8_t a) {
  if (a == 0) return 0;
  for (unsigned b = 1; b < 256; ++b)
    if (mul(a, static_cast<uint8_t>(b)) == 1) return static_cast<uint8_t>(b);
  return 0;
}

// Output bit i = x_i ^ x_(i+4) ^ x_(i+5) ^ x_(i+6) ^ x_(i+7) ^ bit i of 0x63 (indices mod 8).
uint8_t affine(uint8_t byte) {
  const unsigned x = byte;
  unsigned y = 0;
  for (unsigned i = 0; i < 8; ++i) {
    // The shifts leave higher bits in place, since just bit 0 of this XOR is kept below. An input
    // of 0 gives 0x63. An input of 1 reaches output bits 0 to 4, that is 0x1F, and gives 0x1F ^
    // 0x63 = 0x7C.
    unsigned bit = (x >> i) ^ (x >> ((i + 4) % 8)) ^ (x >> ((i + 5) % 8)) ^ (x >> ((i + 6) % 8)) ^
                   (x >> ((i + 7) % 8)) ^ (0x63u >> i);
    y |= (bit & 1u) << i;
  }
  return static_cast<uint8_t>(y);
}

const std::array<uint8_t, 256> &s1() {
  // Built once, on the first call, and shared from then on. inverse() is a search, so rebuilding
  // the table per lookup would make the reference far too slow for the loops below. The first
  // entries are S1[0] = 0x63 and S1[1] = 0x7C.
  static const auto table = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) t[v] = affine(inverse(static_cast<uint8_t>(v)));
    return t;
  }();
  return table;
}

// Inverts S1 by searching it, so it needs no second table and cannot drift from s1(). S1 is a
// permutation, hence the search has exactly one hit; for example s2(0x63) is 0.
uint8_t s2(uint8_t v) {
  for (unsigned u = 0; u < 256; ++u)
    if (s1()[u] == v) return static_cast<uint8_t>(u);
  return 0;
}

// c0..c15: c0 = 1, c1..c8 as documented with the tables, c9..c15 mirror c7..c1.
constexpr std::array<uint8_t, 16> kCoefficients = {0x01, 0x6A, 0x88, 0x85, 0xA3, 0x08, 0xD3, 0x13,
                                                   0x19, 0x13, 0xD3, 0x08, 0xA3, 0x85, 0x88, 0x6A};

// One step of a byte-wide shift register: byte 15 drops out, the others move up one place, and
// each position also takes in the dropped byte times its coefficient. A new block g is filled
// because every position needs the old y[15] and the old neighbour.
Bytes16 feedback_step(const Bytes16 &y) {
  Bytes16 g{};
  g[0] = mul(kCoefficients[0], y[15]);
  for (unsigned k = 1; k < 16; ++k)
    g[k] = static_cast<uint8_t>(y[k - 1] ^ mul(kCoefficients[k], y[15]));
  return g;
}

// Sixteen steps let every input byte pass through position 15 once. A lone 1 in byte 0 moves up
// one place per step, sits in byte 15 after fifteen steps, and the sixteenth spreads it as
// c0..c15, so linear(unit(0, 1)) equals kCoefficients.
Bytes16 linear(Bytes16 x) {
  for (int i = 0; i < 16; ++i) x = feedback_step(x);
  return x;
}

Bytes16 reversed(Bytes16 x) {
  std::reverse(x.begin(), x.end());
  return x;
}

// Undoes linear() by running it on the reversed block. With c0 = 1 the dropped byte y[15] is found
// again in g[0], and y[k-1] is g[k] ^ c_k * g[0]. Because c_k equals c_(16-k), that is the same
// feedback step with the bytes counted from the other end. With coefficients that were not
// mirrored this shortcut would fail.
Bytes16 linear_inverse(const Bytes16 &x) { return reversed(linear(reversed(x))); }

// The block that is zero except for byte k, which holds u. These blocks pick out single columns of
// the linear layer; with u = 0 the result is the zero block.
Bytes16 unit(unsigned k, uint8_t u) {
  Bytes16 e{};
  e[k] = u;
  return e;
}

Bytes16 xor_of(const Bytes16 &a, const Bytes16 &b) {
  Bytes16 r{};
  for (unsigned i = 0; i < 16; ++i) r[i] = static_cast<uint8_t>(a[i] ^ b[i]);
  return r;
}

// Substitution followed by the linear layer, with no key. Callers add the key themselves: the
// schedule XORs its constant in before the call, encryption XORs the round key in after it.
Bytes16 round_function(Bytes16 x) {
  for (auto &b : x) b = s1()[b];
  return linear(x);
}

// M[r][k] = byte r of L(e_k(1)).
std::array<Bytes16, 16> matrix_columns() {
  // The linear layer respects field multiplication, so L(e_k(u)) is u times column k and these
  // sixteen columns describe it completely. The array is indexed column first: cols[k][r] is
  // M[r][k].
  std::array<Bytes16, 16> cols{};
  for (unsigned k = 0; k < 16; ++k) cols[k] = linear(unit(k, 1));
  return cols;
}

using RoundKeys = std::array<Bytes16, 10>;

// Runs a 32-step Feistel network over the two key halves and taps it every eight steps. K0 and K1
// are the raw halves, with the upper sixteen master key bytes going to K0.
RoundKeys key_schedule(const MasterKey &mk) {
  RoundKeys k{};
  std::copy(mk.begin() + 16, mk.end(), k[0].begin());
  std::copy(mk.begin(), mk.begin() + 16, k[1].begin());
  Bytes16 left = k[0];
  Bytes16 right = k[1];
  for (unsigned c = 1; c <= 32; ++c) {
    // The constant of step c is the linear layer applied to c in byte 0. Counting starts at 1,
    // because c = 0 would give the zero block and add nothing.
    const Bytes16 rc = linear(unit(0, static_cast<uint8_t>(c)));
    // The new left half must be finished in t before the halves are swapped, as it needs both old
    // values.
    const Bytes16 t = xor_of(round_function(xor_of(left, rc)), right);
    right = left;
    left = t;
    // Steps 8, 16, 24 and 32 each yield a pair: c = 8 fills K2 and K3, c = 32 fills K8 and K9. The
    // left half goes to the even index.
    if (c % 8 == 0) {
      k[2 * (c / 8)] = left;
      k[2 * (c / 8) + 1] = right;
    }
  }
  return k;
}

Bytes16 encrypt(const RoundKeys &k, const Bytes16 &p) {
  // K0 is mixed in before the first substitution, and each of the nine rounds ends with its own
  // key. The last round keeps its linear layer, so all nine are alike.
  Bytes16 s = xor_of(p, k[0]);
  for (unsigned r = 1; r <= 9; ++r) s = xor_of(round_function(s), k[r]);
  return s;
}

Bytes16 decrypt(const RoundKeys &k, const Bytes16 &c) {
  Bytes16 s = c;
  // Undoes the rounds from the last to the first: key off, linear layer back, then the inverse
  // S-box. The index is unsigned, so the loop has to stop at 1; K0 has no round around it and is
  // removed after the loop.
  for (unsigned r = 9; r >= 1; --r) {
    s = linear_inverse(xor_of(s, k[r]));
    for (auto &b : s) b = s2(b);
  }
  return xor_of(s, k[0]);
}

}  // namespace ref

// ---------------------------------------------------------------------------------------------
// Helpers.

std::mt19937_64 &rng() {
  // One engine with a fixed seed serves all tests, so a run with the same tests in the same order
  // sees the same data and a failure can be repeated. Running a test alone, or adding a draw to an
  // earlier one, changes the values that later tests get.
  static std::mt19937_64 engine(0x5045'4C41'5221ULL);
  return engine;
}

template <std::size_t N>
std::array<uint8_t, N> random_bytes() {
  // Takes the low byte of one 64-bit draw per array element, so random_bytes<32>() advances the
  // shared engine by 32 steps.
  std::array<uint8_t, N> a{};
  for (auto &b : a) b = static_cast<uint8_t>(rng()());
  return a;
}

// Output word j covers block bytes 4j to 4j + 3 with the lowest-numbered byte in the low bits.
// This is the byte order against which the table words are compared.
uint32_t word_le(const Bytes16 &x, unsigned j) { return zrk_util_get_uint32_t_le(&x[4 * j]); }

// Round key r of a record array (host-order words) as its 16 cipher bytes.
Bytes16 round_key_bytes(const unsigned char *array, unsigned r) {
  Bytes16 out{};
  for (unsigned j = 0; j < 4; ++j) {
    uint32_t w;
    // Copied instead of read through a word pointer, since the record may lie at any address. The
    // word comes out in host order and is then written little-endian, so the resulting bytes are
    // the same whatever the byte order of the machine.
    std::memcpy(&w, array + 16 * r + 4 * j, sizeof w);
    zrk_util_put_uint32_t_le(&out[4 * j], w);
  }
  return out;
}

// The same view for the 40-word arrays of the _32bit functions, where round key r occupies words
// 4r to 4r + 3.
Bytes16 round_key_bytes(const uint32_t *words, unsigned r) {
  Bytes16 out{};
  for (unsigned j = 0; j < 4; ++j) zrk_util_put_uint32_t_le(&out[4 * j], words[4 * r + j]);
  return out;
}

// Forward table for input byte position k and output word j: entry v is word j of L(e_k(S1[v])).
// ZRK_UTIL_PELAR_TB holds pointers to the tables, hence the dereference.
const zrk_util_pelar_tables::WordTable &tb(unsigned k, unsigned j) {
  return *ZRK_UTIL_PELAR_TB[k][j];
}
// The inverse counterpart, whose entry v is word j of the inverse linear layer applied to S2[v] in
// byte k.
const zrk_util_pelar_tables::WordTable &itb(unsigned k, unsigned j) {
  return *ZRK_UTIL_PELAR_ITB[k][j];
}

// Pairs the library's record, holding both directions, with the reference round keys of the same
// master key, so that a test can check one against the other.
struct ExpandedKey {
  ZRK_UTIL_PELAR_KEY record{};
  ref::RoundKeys reference{};
};

// Both setters may run on one record because each writes its own array. The checks are EXPECT_EQ
// since the fatal ASSERT macros need a function returning void; a failure here is reported and the
// caller continues.
ExpandedKey expand(const MasterKey &mk) {
  ExpandedKey e;
  EXPECT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(mk.data(), &e.record), 1);
  EXPECT_EQ(ZRK_UTIL_PELAR_set_decrypt_key(mk.data(), &e.record), 1);
  e.reference = ref::key_schedule(mk);
  return e;
}

// ---------------------------------------------------------------------------------------------
// S-box.

TEST(PelarSbox, S1IsTheAffineMapOfTheFieldInverse) {
  // Stops at the first wrong entry and prints its index. The reference side is computed from the
  // field inverse and the affine map, so this anchors the later tests that take ZRK_UTIL_PELAR_S1
  // as given.
  for (unsigned v = 0; v < 256; ++v) ASSERT_EQ(ZRK_UTIL_PELAR_S1[v], ref::s1()[v]) << v;
}

TEST(PelarSbox, S2InvertsS1AndS1HasNoFixedOrOppositeFixedPoint) {
  // Checking the composition in both orders over all 256 values proves that the two tables are
  // permutations and each other's inverse. The last two checks exclude S1[v] = v and S1[v] = ~v.
  for (unsigned v = 0; v < 256; ++v) {
    EXPECT_EQ(ZRK_UTIL_PELAR_S2[ZRK_UTIL_PELAR_S1[v]], v);
    EXPECT_EQ(ZRK_UTIL_PELAR_S1[ZRK_UTIL_PELAR_S2[v]], v);
    EXPECT_NE(ZRK_UTIL_PELAR_S1[v], v);
    EXPECT_NE(ZRK_UTIL_PELAR_S1[v], v ^ 0xFFu);
  }
}

TEST(PelarSbox, DifferentialUniformityIsFour) {
  unsigned worst = 0;
  // For each input difference a, counts how often each output difference occurs. Difference 0 is
  // left out because it would put all 256 inputs on output difference 0. The counts are even, as x
  // and x ^ a give the same output difference, so a worst case of 4 means two such pairs.
  for (unsigned a = 1; a < 256; ++a) {
    std::array<unsigned, 256> count{};
    for (unsigned x = 0; x < 256; ++x) ++count[ZRK_UTIL_PELAR_S1[x] ^ ZRK_UTIL_PELAR_S1[x ^ a]];
    worst = std::max(worst, *std::max_element(count.begin(), count.end()));
  }
  EXPECT_EQ(worst, 4u);
}

TEST(PelarSbox, NonlinearityIs112) {
  // For each output mask b, the Walsh spectrum of x -> <b, S1(x)> by a fast Walsh-Hadamard
  // transform; the nonlinearity is 128 - max |W| / 2 over all b and input masks.
  int max_walsh = 0;
  // Mask 0 selects no output bit; its function is constant and would give a Walsh value of 256, so
  // the loop starts at 1.
  for (unsigned b = 1; b < 256; ++b) {
    std::array<int, 256> w{};
    for (unsigned x = 0; x < 256; ++x)
      w[x] = (__builtin_parity(b & ZRK_UTIL_PELAR_S1[x]) != 0) ? -1 : 1;
    for (unsigned len = 1; len < 256; len <<= 1)
      for (unsigned i = 0; i < 256; i += 2 * len)
        for (unsigned j = i; j < i + len; ++j) {
          // Both inputs of the butterfly are saved first, because the transform runs in place and
          // the first store would destroy the value needed by the second.
          const int u = w[j];
          const int v = w[j + len];
          w[j] = u + v;
          w[j + len] = u - v;
        }
    for (int value : w) max_walsh = std::max(max_walsh, std::abs(value));
  }
  // The expected result corresponds to a largest absolute Walsh value of 32: 128 - 32 / 2 = 112.
  EXPECT_EQ(128 - max_walsh / 2, 112);
}

TEST(PelarSbox, AlgebraicDegreeIsSeven) {
  // The algebraic normal form of each output bit by the binary Moebius transform; the degree is
  // the largest weight of a monomial with a non-zero coefficient over all output bits.
  int degree = 0;
  for (unsigned bit = 0; bit < 8; ++bit) {
    std::array<unsigned, 256> anf{};
    // Starts from the truth table of one output bit; the passes below turn it in place into
    // monomial coefficients, where the set bits of an index name the variables of its monomial.
    for (unsigned x = 0; x < 256; ++x) anf[x] = (unsigned{ZRK_UTIL_PELAR_S1[x]} >> bit) & 1u;
    for (unsigned len = 1; len < 256; len <<= 1)
      for (unsigned x = 0; x < 256; ++x)
        if (x & len) anf[x] ^= anf[x ^ len];
    for (unsigned m = 0; m < 256; ++m)
      if (anf[m] != 0) degree = std::max(degree, __builtin_popcount(m));
  }
  // Seven is the highest degree a permutation of bytes can have in any output bit, so the S-box
  // reaches the bound.
  EXPECT_EQ(degree, 7);
}

// ---------------------------------------------------------------------------------------------
// Linear layer and tables.

TEST(PelarLinearLayer, CoefficientsAreUnitAndMirroredAndColumnZeroOfTheTables) {
  // L(e_0(1)) read from the tables, whose TB0 entry for S2[1] is L(e_0(1)).
  Bytes16 col0{};
  // Looking up S2[1] cancels the S-box built into the table, since S1[S2[1]] is 1, and leaves the
  // bare first matrix column.
  for (unsigned j = 0; j < 4; ++j)
    zrk_util_put_uint32_t_le(&col0[4 * j], tb(0, j)[ZRK_UTIL_PELAR_S2[1]]);
  EXPECT_EQ(col0[0], 1);
  for (unsigned k = 1; k < 16; ++k) {
    EXPECT_NE(col0[k], 0) << k;
    // The mirror property is what lets linear_inverse() reuse the forward layer; k = 8 is compared
    // with itself.
    EXPECT_EQ(col0[k], col0[16 - k]) << k;
    EXPECT_EQ(col0[k], ref::kCoefficients[k]) << k;
  }
  EXPECT_EQ(ref::linear(ref::unit(0, 1)), ref::kCoefficients);
  EXPECT_EQ(ref::linear(Bytes16{}), Bytes16{});
}

TEST(PelarLinearLayer, EveryEntryOfTheMatrixIsNonZero) {
  // A product of non-zero field elements is non-zero, so a matrix without zero entries means that
  // a change in one input byte alters all sixteen output bytes.
  const auto cols = ref::matrix_columns();
  for (unsigned k = 0; k < 16; ++k)
    for (unsigned r = 0; r < 16; ++r) EXPECT_NE(cols[k][r], 0) << "M[" << r << "][" << k << "]";
}

TEST(PelarLinearLayer, TwoNonZeroInputBytesReachAtLeastFourteenOutputBytes) {
  // a * column k1 + b * column k2 loses output byte r exactly when b / a = M[r][k1] / M[r][k2],
  // so the fewest non-zero outputs is 16 minus the largest number of rows sharing one ratio.
  const auto cols = ref::matrix_columns();
  unsigned fewest = 16;
  for (unsigned k1 = 0; k1 < 16; ++k1)
    for (unsigned k2 = k1 + 1; k2 < 16; ++k2) {
      // Indexed by the ratio M[r][k1] / M[r][k2], computed as a product with the inverse. If two
      // rows share a ratio, choosing b / a equal to it cancels both output bytes and leaves 14;
      // three such rows would leave 13 and fail the test.
      std::array<unsigned, 256> rows_with_ratio{};
      for (unsigned r = 0; r < 16; ++r)
        ++rows_with_ratio[ref::mul(cols[k1][r], ref::inverse(cols[k2][r]))];
      fewest =
          std::min(fewest, 16u - *std::max_element(rows_with_ratio.begin(), rows_with_ratio.end()));
    }
  EXPECT_GE(fewest, 14u);
}

TEST(PelarLinearLayer, InverseIsTheByteReversalConjugate) {
  for (int i = 0; i < 200; ++i) {
    const Bytes16 x = random_bytes<16>();
    // The reversal is written out here on purpose, so the identity itself is checked on the
    // left-inverse side. The next line then checks linear_inverse() on the other side.
    EXPECT_EQ(ref::reversed(ref::linear(ref::reversed(ref::linear(x)))), x);
    EXPECT_EQ(ref::linear(ref::linear_inverse(x)), x);
  }
}

TEST(PelarTables, WordTablesAreTheMatrixColumnsTimesTheSbox) {
  const auto cols = ref::matrix_columns();
  // Column k of the inverse matrix, obtained like the forward columns from a unit block, here
  // through linear_inverse().
  const auto cols_inv = [] {
    std::array<Bytes16, 16> c{};
    for (unsigned k = 0; k < 16; ++k) c[k] = ref::linear_inverse(ref::unit(k, 1));
    return c;
  }();
  for (unsigned k = 0; k < 16; ++k)
    for (unsigned j = 0; j < 4; ++j)
      for (unsigned v = 0; v < 256; ++v) {
        const uint8_t s1 = ZRK_UTIL_PELAR_S1[v];
        const uint8_t s2 = ZRK_UTIL_PELAR_S2[v];
        for (unsigned b = 0; b < 4; ++b) {
          // Byte b of word j, counted from the low end, is output byte 4j + b: for j = 2 and b =
          // 1, bits 8 to 15 of the word hold output byte 9.
          const unsigned r = 4 * j + b;
          // The comparison is fatal because a wrong table tends to be wrong in many entries, and
          // 131072 comparisons would otherwise flood the output.
          ASSERT_EQ(static_cast<uint8_t>(tb(k, j)[v] >> (8 * b)), ref::mul(cols[k][r], s1))
              << "TB" << k << "_" << j << "[" << v << "]";
          ASSERT_EQ(static_cast<uint8_t>(itb(k, j)[v] >> (8 * b)), ref::mul(cols_inv[k][r], s2))
              << "ITB" << k << "_" << j << "[" << v << "]";
        }
      }
}

TEST(PelarTables, SampledEntriesMatchTheLinearLayerOfAUnitBlock) {
  for (int i = 0; i < 300; ++i) {
    const auto k = static_cast<unsigned>(rng()() % 16);
    const auto v = static_cast<uint8_t>(rng()());
    // Sends the S-box value itself through all sixteen feedback steps, where the exhaustive test
    // above scales a precomputed column. It thus also confirms that the columns may be scaled that
    // way. Random samples suffice here.
    const Bytes16 forward = ref::linear(ref::unit(k, ZRK_UTIL_PELAR_S1[v]));
    const Bytes16 backward = ref::linear_inverse(ref::unit(k, ZRK_UTIL_PELAR_S2[v]));
    for (unsigned j = 0; j < 4; ++j) {
      EXPECT_EQ(tb(k, j)[v], word_le(forward, j));
      EXPECT_EQ(itb(k, j)[v], word_le(backward, j));
    }
  }
}

TEST(PelarTables, EntriesHaveNoZeroByteUnlessTheSboxValueIsZero) {
  for (unsigned k = 0; k < 16; ++k)
    for (unsigned j = 0; j < 4; ++j)
      for (unsigned v = 0; v < 256; ++v) {
        const uint32_t w = tb(k, j)[v];
        const uint32_t iw = itb(k, j)[v];
        for (unsigned b = 0; b < 4; ++b) {
          // Compares two truth values: a byte of the entry is zero exactly when the S-box value is
          // zero. As S1 and S2 are permutations, each table has one all-zero entry, and its other
          // entries have no zero byte.
          EXPECT_EQ(((w >> (8 * b)) & 0xFFu) == 0, ZRK_UTIL_PELAR_S1[v] == 0);
          EXPECT_EQ(((iw >> (8 * b)) & 0xFFu) == 0, ZRK_UTIL_PELAR_S2[v] == 0);
        }
      }
}

TEST(PelarTables, RoundConstantsComeFromTableZeroThroughS2) {
  // Covers all byte values, although the key schedule needs just 1 to 32. Index S2[c] undoes the
  // substitution in table 0, so the key schedule constants can be read from it without a table of
  // their own.
  for (unsigned c = 0; c < 256; ++c) {
    const Bytes16 rc = ref::linear(ref::unit(0, static_cast<uint8_t>(c)));
    for (unsigned j = 0; j < 4; ++j) EXPECT_EQ(tb(0, j)[ZRK_UTIL_PELAR_S2[c]], word_le(rc, j));
    // A constant is c times the coefficient row. For c = 2 and k = 2 that is 0x88 * 2 = 0x110,
    // reduced by 0x1C3 to 0xD3.
    for (unsigned k = 0; k < 16; ++k)
      EXPECT_EQ(rc[k], ref::mul(static_cast<uint8_t>(c), ref::kCoefficients[k]));
  }
}

TEST(PelarTables, XorOfRowsGivesRoundFunctionAndInverseLinearLayer) {
  for (int i = 0; i < 200; ++i) {
    const Bytes16 x = random_bytes<16>();
    const Bytes16 t = ref::round_function(x);
    // Inverse S-box first, then the inverse linear layer. This is the order in which the inverse
    // tables combine the two, and the reverse of the order inside ref::decrypt.
    Bytes16 isb = x;
    for (auto &b : isb) b = ref::s2(b);
    const Bytes16 it = ref::linear_inverse(isb);
    const Bytes16 linv = ref::reversed(ref::linear(ref::reversed(x)));
    for (unsigned j = 0; j < 4; ++j) {
      uint32_t wt = 0, wit = 0, wlinv = 0;
      for (unsigned k = 0; k < 16; ++k) {
        // One lookup per input byte: by linearity the XOR of the sixteen scaled columns is the
        // linear layer of the whole substituted block, taken one output word at a time.
        wt ^= tb(k, j)[x[k]];
        wit ^= itb(k, j)[x[k]];
        // Passing the byte through S1 first cancels the S2 inside the inverse table. What remains
        // is the plain inverse linear layer, without a table of its own.
        wlinv ^= itb(k, j)[ZRK_UTIL_PELAR_S1[x[k]]];
      }
      EXPECT_EQ(wt, word_le(t, j));
      EXPECT_EQ(wit, word_le(it, j));
      EXPECT_EQ(wlinv, word_le(linv, j));
    }
  }
}

TEST(PelarTables, InterleavedRowsHoldTheFourNamedWordsOfEachEntry) {
  for (unsigned k = 0; k < 16; ++k)
    for (unsigned v = 0; v < 256; ++v)
      for (unsigned j = 0; j < 4; ++j) {
        // kTBQuads keeps the four output words of an entry side by side, while tb(k, j) reaches
        // them by word. Both views must show the same value, so code may use either of them.
        ASSERT_EQ(zrk_util_pelar_tables::kTBQuads[k][v].w[j], tb(k, j)[v])
            << "TB" << k << "_" << j << "[" << v << "]";
        ASSERT_EQ(zrk_util_pelar_tables::kITBQuads[k][v].w[j], itb(k, j)[v])
            << "ITB" << k << "_" << j << "[" << v << "]";
      }
}

// ---------------------------------------------------------------------------------------------
// Key schedule.

TEST(PelarKeySchedule, MatchesTheReferenceFeistelScheduleInBothDirections) {
  for (int i = 0; i < 100; ++i) {
    const MasterKey mk = random_bytes<32>();
    const ExpandedKey e = expand(mk);
    // Ten round keys of four words each.
    std::array<uint32_t, 40> words{};
    std::array<uint32_t, 40> inv_words{};
    ASSERT_EQ(ZRK_UTIL_PELAR_set_encrypt_key_32bit(mk.data(), words.data()), 1);
    ASSERT_EQ(ZRK_UTIL_PELAR_set_decrypt_key_32bit(mk.data(), inv_words.data()), 1);
    for (unsigned r = 0; r < 10; ++r) {
      const Bytes16 &k = e.reference[r];
      // Decryption keys are the round keys moved through the inverse linear layer, except K0.
      // Since L^-1(s ^ k) equals L^-1(s) ^ L^-1(k), a decryption round can add the transformed key
      // after its table lookups. K0 is added after the last inverse substitution, with no linear
      // layer behind it, and stays as it is.
      const Bytes16 d = r == 0 ? k : ref::linear_inverse(k);
      EXPECT_EQ(round_key_bytes(e.record.enc_rd_key, r), k) << r;
      EXPECT_EQ(round_key_bytes(words.data(), r), k) << r;
      EXPECT_EQ(round_key_bytes(e.record.dec_rd_key, r), d) << r;
      EXPECT_EQ(round_key_bytes(inv_words.data(), r), d) << r;
      // Key 0 is skipped because it was not transformed, so applying the linear layer to it would
      // not give it back.
      if (r > 0) {
        EXPECT_EQ(ref::linear(d), k) << r;
      }
    }
  }
}

TEST(PelarKeySchedule, FirstTwoRoundKeysAreTheMasterKeyHalves) {
  const MasterKey mk = random_bytes<32>();
  const ExpandedKey e = expand(mk);
  // The halves are cut from the master key by hand here, so the test does not lean on
  // ref::key_schedule for the order of the halves.
  Bytes16 high{}, low{};
  std::copy(mk.begin() + 16, mk.end(), high.begin());
  std::copy(mk.begin(), mk.begin() + 16, low.begin());
  EXPECT_EQ(round_key_bytes(e.record.enc_rd_key, 0), high);
  EXPECT_EQ(round_key_bytes(e.record.enc_rd_key, 1), low);
  // The decryption array also begins with the untransformed K0.
  EXPECT_EQ(round_key_bytes(e.record.dec_rd_key, 0), high);
}

TEST(PelarKeySchedule, AChangedKeyByteChangesEveryRoundKeyButTheOtherHalf) {
  const MasterKey mk = random_bytes<32>();
  const ExpandedKey base = expand(mk);
  // The first, a middle and the last byte of each master key half.
  for (unsigned pos : {0u, 7u, 15u, 16u, 24u, 31u}) {
    MasterKey changed = mk;
    changed[pos] ^= 0x01;
    const ExpandedKey e = expand(changed);
    const unsigned untouched = pos < 16 ? 0 : 1;  // K0 holds bytes 16..31, K1 bytes 0..15
    for (unsigned r = 0; r < 10; ++r) {
      const bool same =
          round_key_bytes(e.record.enc_rd_key, r) == round_key_bytes(base.record.enc_rd_key, r);
      // Demands equality for the one raw half that does not contain the changed byte and a
      // difference for all the others. Each Feistel step can be undone, so the two halves together
      // differ after every step; a single later round key could match just by chance.
      EXPECT_EQ(same, r == untouched) << "byte " << pos << ", round key " << r;
    }
  }
}

TEST(PelarKeySchedule, EachDirectionFillsOnlyItsOwnFirst160Bytes) {
  const MasterKey mk = random_bytes<32>();
  ZRK_UTIL_PELAR_KEY key;
  // A known fill makes every stray write visible. The arrays have 176 bytes but ten round keys
  // take 160, so the last sixteen must keep the fill, as must the whole array of the other
  // direction.
  std::memset(&key, 0xA5, sizeof key);
  ASSERT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(mk.data(), &key), 1);
  for (unsigned i = 160; i < 176; ++i) EXPECT_EQ(key.enc_rd_key[i], 0xA5) << i;
  for (unsigned i = 0; i < 176; ++i) EXPECT_EQ(key.dec_rd_key[i], 0xA5) << i;

  // A different fill for the second half, so that bytes left over from the first cannot pass for
  // untouched ones.
  std::memset(&key, 0x5A, sizeof key);
  ASSERT_EQ(ZRK_UTIL_PELAR_set_decrypt_key(mk.data(), &key), 1);
  for (unsigned i = 0; i < 176; ++i) EXPECT_EQ(key.enc_rd_key[i], 0x5A) << i;
  for (unsigned i = 160; i < 176; ++i) EXPECT_EQ(key.dec_rd_key[i], 0x5A) << i;

  // Re-running with another master key replaces every round key of that direction.
  ASSERT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(mk.data(), &key), 1);
  // The record already holds a complete schedule of mk here. A setter that skipped work on a
  // filled record would leave old round keys behind and fail.
  const MasterKey other = random_bytes<32>();
  ASSERT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(other.data(), &key), 1);
  const ref::RoundKeys k = ref::key_schedule(other);
  for (unsigned r = 0; r < 10; ++r) EXPECT_EQ(round_key_bytes(key.enc_rd_key, r), k[r]);
}

TEST(PelarKeySchedule, NullPointersGiveMinusOneAndWriteNothing) {
  const MasterKey mk = random_bytes<32>();
  ZRK_UTIL_PELAR_KEY key;
  std::memset(&key, 0x3C, sizeof key);
  // Taken before the calls, to compare all bytes of both arrays at the end.
  ZRK_UTIL_PELAR_KEY untouched = key;
  std::array<uint32_t, 40> words;
  words.fill(0x3C3C3C3Cu);
  // A missing master key comes with a valid destination, so a partial schedule written before the
  // check would show up in the comparisons below. With a missing destination there is just the
  // return value to look at.
  EXPECT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(nullptr, &key), -1);
  EXPECT_EQ(ZRK_UTIL_PELAR_set_decrypt_key(nullptr, &key), -1);
  EXPECT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(mk.data(), nullptr), -1);
  EXPECT_EQ(ZRK_UTIL_PELAR_set_decrypt_key(mk.data(), nullptr), -1);
  EXPECT_EQ(ZRK_UTIL_PELAR_set_encrypt_key_32bit(nullptr, words.data()), -1);
  EXPECT_EQ(ZRK_UTIL_PELAR_set_decrypt_key_32bit(nullptr, words.data()), -1);
  EXPECT_EQ(ZRK_UTIL_PELAR_set_encrypt_key_32bit(mk.data(), nullptr), -1);
  EXPECT_EQ(ZRK_UTIL_PELAR_set_decrypt_key_32bit(mk.data(), nullptr), -1);
  EXPECT_EQ(std::memcmp(&key, &untouched, sizeof key), 0);
  for (uint32_t w : words) EXPECT_EQ(w, 0x3C3C3C3Cu);
}

// ---------------------------------------------------------------------------------------------
// Block transform.

TEST(PelarBlock, MatchesTheReferenceCipherOnRandomKeysAndBlocks) {
  for (int i = 0; i < 200; ++i) {
    const MasterKey mk = random_bytes<32>();
    const ExpandedKey e = expand(mk);
    std::array<uint32_t, 40> words{}, inv_words{};
    ZRK_UTIL_PELAR_set_encrypt_key_32bit(mk.data(), words.data());
    ZRK_UTIL_PELAR_set_decrypt_key_32bit(mk.data(), inv_words.data());
    for (int b = 0; b < 5; ++b) {
      const Bytes16 x = random_bytes<16>();
      const Bytes16 expected_enc = ref::encrypt(e.reference, x);
      // The reference decrypts an arbitrary block, not a ciphertext made earlier. That is
      // legitimate because the cipher is a permutation of blocks, and it tests decryption without
      // relying on encryption.
      const Bytes16 expected_dec = ref::decrypt(e.reference, x);
      Bytes16 out{};
      ASSERT_EQ(ZRK_UTIL_PELAR_encrypt(x.data(), out.data(), &e.record), 1);
      EXPECT_EQ(out, expected_enc);
      ASSERT_EQ(ZRK_UTIL_PELAR_encrypt_32bit(x.data(), out.data(), words.data()), 1);
      EXPECT_EQ(out, expected_enc);
      ASSERT_EQ(ZRK_UTIL_PELAR_decrypt(x.data(), out.data(), &e.record), 1);
      EXPECT_EQ(out, expected_dec);
      ASSERT_EQ(ZRK_UTIL_PELAR_decrypt_32bit(x.data(), out.data(), inv_words.data()), 1);
      EXPECT_EQ(out, expected_dec);
      // Checks the reference against itself: its two directions are written separately, and an
      // error in one would show here.
      EXPECT_EQ(ref::decrypt(e.reference, expected_enc), x);
    }
  }
}

TEST(PelarBlock, DecryptionAndEncryptionInvertEachOtherInPlaceToo) {
  for (int i = 0; i < 100; ++i) {
    const ExpandedKey e = expand(random_bytes<32>());
    // A snapshot of the record; the comparison at the end of the loop shows that no call changed
    // the key.
    const ZRK_UTIL_PELAR_KEY before = e.record;
    const Bytes16 x = random_bytes<16>();
    Bytes16 c{}, again{}, back{};
    ASSERT_EQ(ZRK_UTIL_PELAR_encrypt(x.data(), c.data(), &e.record), 1);
    ASSERT_EQ(ZRK_UTIL_PELAR_encrypt(x.data(), again.data(), &e.record), 1);
    EXPECT_EQ(c, again);
    EXPECT_NE(c, x);
    ASSERT_EQ(ZRK_UTIL_PELAR_decrypt(c.data(), back.data(), &e.record), 1);
    EXPECT_EQ(back, x);

    Bytes16 p{};
    // The opposite order, decrypting first and then encrypting. Together with the block above this
    // checks both compositions.
    ASSERT_EQ(ZRK_UTIL_PELAR_decrypt(x.data(), p.data(), &e.record), 1);
    ASSERT_EQ(ZRK_UTIL_PELAR_encrypt(p.data(), back.data(), &e.record), 1);
    EXPECT_EQ(back, x);

    Bytes16 buf = x;
    // Input and output are the same sixteen bytes, so the functions have to read the whole block
    // before they store any of it. The results are compared with the out-of-place ones.
    ASSERT_EQ(ZRK_UTIL_PELAR_encrypt(buf.data(), buf.data(), &e.record), 1);
    EXPECT_EQ(buf, c);
    ASSERT_EQ(ZRK_UTIL_PELAR_decrypt(buf.data(), buf.data(), &e.record), 1);
    EXPECT_EQ(buf, x);
    buf = x;
    // x is decrypted in place here without having been encrypted, to match p from the
    // separate-buffer call.
    ASSERT_EQ(ZRK_UTIL_PELAR_decrypt(buf.data(), buf.data(), &e.record), 1);
    EXPECT_EQ(buf, p);
    EXPECT_EQ(std::memcmp(&before, &e.record, sizeof before), 0);
  }
}

TEST(PelarBlock, RecordAtAnOddAddressWorksTheSame) {
  // The record is plain bytes: nothing may assume word alignment of its arrays.
  const MasterKey mk = random_bytes<32>();
  const ExpandedKey e = expand(mk);
  // Aligned to 8 so that storage + 1 is certain to be odd; the extra byte makes room for the
  // shift.
  alignas(8) unsigned char storage[sizeof(ZRK_UTIL_PELAR_KEY) + 1];
  auto *odd = new (storage + 1) ZRK_UTIL_PELAR_KEY;
  ASSERT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(mk.data(), odd), 1);
  ASSERT_EQ(ZRK_UTIL_PELAR_set_decrypt_key(mk.data(), odd), 1);
  // Limited to the 160 bytes that the setters fill. The rest of the record at the odd address was
  // not initialised, so comparing whole arrays would read indeterminate bytes.
  EXPECT_EQ(std::memcmp(odd->enc_rd_key, e.record.enc_rd_key, 160), 0);
  EXPECT_EQ(std::memcmp(odd->dec_rd_key, e.record.dec_rd_key, 160), 0);
  const Bytes16 x = random_bytes<16>();
  Bytes16 c{}, p{};
  ASSERT_EQ(ZRK_UTIL_PELAR_encrypt(x.data(), c.data(), odd), 1);
  EXPECT_EQ(c, ref::encrypt(e.reference, x));
  ASSERT_EQ(ZRK_UTIL_PELAR_decrypt(c.data(), p.data(), odd), 1);
  EXPECT_EQ(p, x);
}

TEST(PelarBlock, NullPointersGiveMinusOneAndLeaveOutUntouched) {
  const ExpandedKey e = expand(random_bytes<32>());
  std::array<uint32_t, 40> words{};
  const Bytes16 in = random_bytes<16>();
  const Bytes16 filler = random_bytes<16>();
  struct Case {
    const char *name;
    bool null_in, null_out, null_key;
  };
  // One null argument at a time shows that each is checked on its own, and the last row gives all
  // three together.
  const Case cases[] = {{"in", true, false, false},
                        {"out", false, true, false},
                        {"key", false, false, true},
                        {"all", true, true, true}};
  for (const Case &c : cases) {
    Bytes16 out = filler;
    const uint8_t *pin = c.null_in ? nullptr : in.data();
    uint8_t *pout = c.null_out ? nullptr : out.data();
    const ZRK_UTIL_PELAR_KEY *key = c.null_key ? nullptr : &e.record;
    const uint32_t *rk = c.null_key ? nullptr : words.data();
    EXPECT_EQ(ZRK_UTIL_PELAR_encrypt(pin, pout, key), -1) << c.name;
    EXPECT_EQ(ZRK_UTIL_PELAR_decrypt(pin, pout, key), -1) << c.name;
    EXPECT_EQ(ZRK_UTIL_PELAR_encrypt_32bit(pin, pout, rk), -1) << c.name;
    EXPECT_EQ(ZRK_UTIL_PELAR_decrypt_32bit(pin, pout, rk), -1) << c.name;
    // Where the destination was passed, it must still hold the filler after four refused calls;
    // one write before the argument check would break this.
    EXPECT_EQ(out, filler) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Counter mode.

class PelarCtr : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own fixture object and hence a new random key. The decryption half of the
    // record stays zeroed, as counter mode runs the cipher forwards for both encrypting and
    // decrypting.
    mk_ = random_bytes<32>();
    ASSERT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(mk_.data(), &key_), 1);
  }

  // Encrypts one counter block through the single-block function, so counter mode is judged
  // against a path tested above. EXPECT_EQ is used because the function returns a value.
  Bytes16 block(const Bytes16 &counter) const {
    Bytes16 out{};
    EXPECT_EQ(ZRK_UTIL_PELAR_encrypt(counter.data(), out.data(), &key_), 1);
    return out;
  }

  // The keystream E(nonce + i), the sum taken big-endian modulo 2^128 in two 64-bit halves.
  std::vector<uint8_t> keystream(const Bytes16 &nonce, std::size_t length) const {
    uint64_t hi = 0, lo = 0;
    for (unsigned i = 0; i < 8; ++i) hi = (hi << 8) | nonce[i];
    for (unsigned i = 8; i < 16; ++i) lo = (lo << 8) | nonce[i];
    std::vector<uint8_t> ks;
    // Produces whole blocks until the length is covered, and the resize afterwards cuts the last
    // one. A message with a partial last block thus uses the leading bytes of its keystream block.
    while (ks.size() < length) {
      Bytes16 counter{};
      for (unsigned i = 0; i < 8; ++i) {
        // i = 0 takes the top eight bits, so each half is written most significant byte first,
        // matching how it was read in.
        counter[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
        counter[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
      }
      const Bytes16 b = block(counter);
      ks.insert(ks.end(), b.begin(), b.end());
      // When the low half overflows to 0 the carry goes into the high half. If that overflows as
      // well, the counter becomes zero, as the sum modulo 2^128 requires.
      if (++lo == 0) ++hi;
    }
    ks.resize(length);
    return ks;
  }

  MasterKey mk_{};
  ZRK_UTIL_PELAR_KEY key_{};
};

TEST_F(PelarCtr, XorsTheKeystreamOfSuccessiveCountersForEveryLength) {
  // One byte either side of one and two blocks, then longer runs; 65543 bytes need 4097 counter
  // blocks, the last of them partial.
  for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u, 65536u + 7u}) {
    Bytes16 nonce = random_bytes<16>();
    // From 0xF0 the first sixteen blocks use up byte 15, so lengths above 256 bytes need at least
    // one carry.
    nonce[15] = 0xF0;  // long lengths carry into byte 14
    const Bytes16 nonce_before = nonce;
    std::vector<uint8_t> data(length);
    for (auto &b : data) b = static_cast<uint8_t>(rng()());
    const std::vector<uint8_t> plain = data;
    const std::vector<uint8_t> ks = keystream(nonce, length);
    std::vector<uint8_t> expected(length);
    for (std::size_t i = 0; i < length; ++i) expected[i] = plain[i] ^ ks[i];

    // The output buffer starts with a filler, so bytes the call fails to write are caught in the
    // comparison.
    std::vector<uint8_t> out(length, 0xEE);
    ASSERT_EQ(ZRK_UTIL_PELAR_ctr_encrypt(data.data(), out.data(), &key_, nonce.data(),
                                         static_cast<int>(length)),
              1);
    EXPECT_EQ(out, expected) << length;
    EXPECT_EQ(data, expected) << length;  // the input is transformed in place
    // The counter works on its own copy: the caller's nonce is not advanced. Continuing a message
    // in a second call would therefore repeat the same keystream.
    EXPECT_EQ(nonce, nonce_before) << length;

    // Input and output in the same buffer must give the same bytes as separate buffers.
    std::vector<uint8_t> same = plain;
    ASSERT_EQ(ZRK_UTIL_PELAR_ctr_encrypt(same.data(), same.data(), &key_, nonce.data(),
                                         static_cast<int>(length)),
              1);
    EXPECT_EQ(same, expected) << length;
    // A second call with the unchanged nonce XORs the same keystream again and restores the
    // plaintext, which is how decryption works in this mode.
    ASSERT_EQ(ZRK_UTIL_PELAR_ctr_encrypt(same.data(), same.data(), &key_, nonce.data(),
                                         static_cast<int>(length)),
              1);
    EXPECT_EQ(same, plain) << length;
  }
}

TEST_F(PelarCtr, CounterCarriesBigEndianAndWrapsToZero) {
  struct Case {
    const char *name;
    Bytes16 nonce;
    Bytes16 second;  // the counter block of the second keystream block
  };
  Bytes16 base = random_bytes<16>();
  // Bytes 13 and 14 get fixed values below 0xFF so that the expected carries end where the cases
  // say: 0x41 becomes 0x42, or 0x10 becomes 0x11. The other bytes remain random and have to
  // survive unchanged.
  base[13] = 0x10;
  base[14] = 0x41;
  Bytes16 low_carry = base, low_carry_next = base;
  low_carry[15] = 0xFF;
  low_carry_next[14] = 0x42;
  low_carry_next[15] = 0x00;
  Bytes16 double_carry = base, double_carry_next = base;
  double_carry[14] = 0xFF;
  double_carry[15] = 0xFF;
  double_carry_next[13] = 0x11;
  double_carry_next[14] = 0x00;
  double_carry_next[15] = 0x00;
  Bytes16 all_ones{};
  all_ones.fill(0xFF);
  Bytes16 plain_step = base, plain_step_next = base;
  plain_step[15] = 0x07;
  plain_step_next[15] = 0x08;
  const Case cases[] = {{"plain step", plain_step, plain_step_next},
                        {"carry from byte 15 into 14", low_carry, low_carry_next},
                        {"carry across bytes 15 and 14", double_carry, double_carry_next},
                        {"wrap of sixteen 0xFF bytes", all_ones, Bytes16{}}};
  for (const Case &c : cases) {
    std::array<uint8_t, 32> data{};  // zero data: the output is the keystream itself
    Bytes16 nonce = c.nonce;
    ASSERT_EQ(ZRK_UTIL_PELAR_ctr_encrypt(data.data(), data.data(), &key_, nonce.data(), 32), 1);
    // The expected blocks come from encrypting the two written-out counters one by one, so this
    // test does not depend on the addition inside keystream().
    const Bytes16 first = block(c.nonce);
    const Bytes16 second = block(c.second);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin())) << c.name;
    EXPECT_TRUE(std::equal(second.begin(), second.end(), data.begin() + 16)) << c.name;
    EXPECT_EQ(nonce, c.nonce) << c.name;
  }
}

TEST_F(PelarCtr, CarriesIntoTheUpperHalfAndWrapsAtAnyBlockOfALongCall) {
  // Counter blocks are encrypted several at a time: the carry from byte 8 into byte 7, and the
  // wrap of sixteen 0xFF bytes, must come out right wherever they fall in such a group.
  constexpr std::size_t kLength = 16 * 21 + 9;
  for (unsigned before = 0; before < 14; ++before) {
    for (bool wrap : {false, true}) {
      Bytes16 nonce = random_bytes<16>();
      for (unsigned i = 8; i < 16; ++i) nonce[i] = 0xFF;
      if (wrap)
        for (unsigned i = 0; i < 8; ++i) nonce[i] = 0xFF;
      // For before = 3 the last byte is 0xFC: blocks 0 to 3 use 0xFC to 0xFF, and block 4 is the
      // first behind the carry. The loop moves that point through blocks 1 to 14, well inside the
      // call.
      nonce[15] = static_cast<uint8_t>(0xFF - before);  // `before` blocks precede the carry
      std::vector<uint8_t> data(kLength, 0);  // zero data: the output is the keystream itself
      ASSERT_EQ(ZRK_UTIL_PELAR_ctr_encrypt(data.data(), data.data(), &key_, nonce.data(),
                                           static_cast<int>(kLength)),
                1);
      EXPECT_EQ(data, keystream(nonce, kLength)) << before << (wrap ? " wrap" : " carry");
    }
  }
}

TEST_F(PelarCtr, EmptyAndRefusedCallsTouchNothing) {
  const Bytes16 nonce = random_bytes<16>();
  Bytes16 nonce_copy = nonce;
  const std::array<uint8_t, 20> original = random_bytes<20>();
  struct Case {
    const char *name;
    bool null_in, null_out, null_key, null_nonce;
    int length;
    int result;
  };
  // The second row fixes an order of checks: a length of 0 is answered with 0 even when the key is
  // null. The refusals use twenty bytes, one block and a tail, so there would be something to
  // write.
  const Case cases[] = {
      {"empty", false, false, false, false, 0, 0},
      {"empty with null key", false, false, true, false, 0, 0},
      {"null key", false, false, true, false, 20, -1},
      {"negative length", false, false, false, false, -1, -1},
      {"null in", true, false, false, false, 20, -1},
      {"null out", false, true, false, false, 20, -1},
      {"null nonce", false, false, false, true, 20, -1},
  };
  for (const Case &c : cases) {
    // Both buffers start with the same known bytes. They are checked separately because a
    // successful call changes the input as well as the output.
    std::array<uint8_t, 20> in = original;
    std::array<uint8_t, 20> out = original;
    EXPECT_EQ(
        ZRK_UTIL_PELAR_ctr_encrypt(c.null_in ? nullptr : in.data(),
                                   c.null_out ? nullptr : out.data(), c.null_key ? nullptr : &key_,
                                   c.null_nonce ? nullptr : nonce_copy.data(), c.length),
        c.result)
        << c.name;
    EXPECT_EQ(in, original) << c.name;
    EXPECT_EQ(out, original) << c.name;
    EXPECT_EQ(nonce_copy, nonce) << c.name;
  }
}

TEST_F(PelarCtr, UsesOnlyTheEncryptionRoundKeys) {
  // Decryption keys of another master key in the record must not matter.
  ZRK_UTIL_PELAR_KEY mixed = key_;
  const MasterKey other = random_bytes<32>();
  // Overwrites just the decryption half of the copy; its encryption keys still belong to mk_, so
  // both keystreams must be equal.
  ASSERT_EQ(ZRK_UTIL_PELAR_set_decrypt_key(other.data(), &mixed), 1);
  Bytes16 nonce = random_bytes<16>();
  std::array<uint8_t, 40> a{}, b{};
  ASSERT_EQ(ZRK_UTIL_PELAR_ctr_encrypt(a.data(), a.data(), &key_, nonce.data(), 40), 1);
  ASSERT_EQ(ZRK_UTIL_PELAR_ctr_encrypt(b.data(), b.data(), &mixed, nonce.data(), 40), 1);
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------------------------
// The constant-time engine: its constants, its vector code, and its results against the table
// engine's. Every test above runs on the engine the processor selects.

TEST(PelarEngineConstants, EachCoefficientTableMultipliesByItsCoefficientInTheCipherField) {
  namespace simd = zrk_util_pelar_simd;
  // Tables for c1 to c8 are enough: c0 is 1, and c9 to c15 repeat c7 to c1. Table k - 1 belongs to
  // coefficient k.
  for (unsigned k = 1; k <= 8; ++k)
    for (unsigned x = 0; x < 256; ++x) {
      // Follows the path of the engine on one byte: kPhi takes it into the AES field, the table
      // multiplies there, and kTheta brings the product back. The outcome must equal the direct
      // product in the cipher's own field.
      const uint8_t in_aes = simd::kPhi[x];
      const uint8_t product = simd::apply_nibbles(simd::kCoefficientTables[k - 1], in_aes);
      ASSERT_EQ(simd::kTheta[product], ref::mul(ref::kCoefficients[k], static_cast<uint8_t>(x)))
          << "c" << k << " * " << x;
    }
  for (unsigned x = 0; x < 256; ++x) {
    // Going over and back has to return the same byte for all 256 values, otherwise data would be
    // altered just by changing the representation.
    ASSERT_EQ(simd::apply_nibbles(simd::kToCipher,
                                  simd::apply_nibbles(simd::kToAes, static_cast<uint8_t>(x))),
              x);
  }
}

TEST(PelarEngineConstants, ThetaCarriesAesFieldProductsToCipherFieldProducts) {
  namespace simd = zrk_util_pelar_simd;
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b) {
      const auto x = static_cast<uint8_t>(a);
      const auto y = static_cast<uint8_t>(b);
      // Multiplying in the AES field and then mapping must equal mapping first and multiplying in
      // the cipher field. All 65536 pairs are tried, so this is a complete check of the property
      // that lets the engine compute in the other field.
      ASSERT_EQ(simd::kTheta[simd::field_mul(x, y, simd::kAesPolynomial)],
                ref::mul(simd::kTheta[x], simd::kTheta[y]))
          << a << " * " << b;
    }
}

#if ZRK_UTIL_PELAR_HAVE_SIMD

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in a test body. It
// looks at the engine currently selected, which is why tests that switch engines must put the
// choice back.
#define ZRK_REQUIRE_SIMD_ENGINE() \
  if (!zrk_util_pelar_simd_engine_selected()) GTEST_SKIP() << "the processor lacks AVX2 or AES-NI"

// Runs f on the table engine and restores the engine in use afterwards.
template <class F>
void on_table_engine(F f) {
  // Remembers the engine instead of returning to the automatic choice, because the parameterised
  // tests below run with an engine they picked themselves. A fatal assertion inside f leaves f
  // alone, so the restoring line still runs.
  const PelarEngine before = zrk_util_pelar_engine();
  ASSERT_TRUE(zrk_util_pelar_test_use_engine(PelarEngine::table));
  f();
  ASSERT_TRUE(zrk_util_pelar_test_use_engine(before));
}

constexpr zrk_util_pelar_simd::Form kForms[] = {zrk_util_pelar_simd::Form::kBitSliced,
                                                zrk_util_pelar_simd::Form::kByteSliced,
                                                zrk_util_pelar_simd::Form::kOneBlock};

// Asks what the processor can run, not which engine is selected at the moment.
bool gfni_engine_runs() { return zrk_util_pelar_simd::gfni_engine_available(); }

TEST(PelarEngineDerivation, TheSboxOfEveryFormIsS1) {
  ZRK_REQUIRE_SIMD_ENGINE();
  for (auto form : kForms)
    for (unsigned v = 0; v < 256; ++v)
      ASSERT_EQ(zrk_util_pelar_simd::engine_sbox(form, static_cast<uint8_t>(v)), ref::s1()[v])
          << v << " in form " << static_cast<int>(form);
}

TEST(PelarEngineDerivation, TheGfniSboxAndLinearLayerAreTheCiphers) {
  if (!gfni_engine_runs()) GTEST_SKIP() << "the processor lacks AVX-512 or GFNI";
  for (unsigned v = 0; v < 256; ++v)
    ASSERT_EQ(zrk_util_pelar_simd::gfni_engine_sbox(static_cast<uint8_t>(v)), ref::s1()[v]) << v;
  for (unsigned k = 0; k < 16; ++k)
    for (unsigned b = 0; b < 8; ++b) {
      // The 128 blocks with a single set bit form a basis, so for a map that is linear over XOR,
      // agreement on them settles all blocks.
      const Bytes16 x = ref::unit(k, static_cast<uint8_t>(1u << b));
      Bytes16 y{};
      zrk_util_pelar_simd::gfni_engine_linear_layer(x.data(), y.data());
      ASSERT_EQ(y, ref::linear(x)) << "byte " << k << " bit " << b;
    }
}

TEST(PelarEngineDerivation, TheVectorNetworksAreTheLinearLayer) {
  ZRK_REQUIRE_SIMD_ENGINE();
  std::vector<Bytes16> inputs;
  for (unsigned k = 0; k < 16; ++k)
    for (unsigned b = 0; b < 8; ++b) inputs.push_back(ref::unit(k, static_cast<uint8_t>(1u << b)));
  // Random blocks are added to the 128 single-bit ones because vector code that handles isolated
  // bits could still combine several of them wrongly.
  for (int i = 0; i < 200; ++i) inputs.push_back(random_bytes<16>());
  for (auto form : kForms)
    for (const Bytes16 &x : inputs) {
      Bytes16 y{};
      zrk_util_pelar_simd::engine_linear_layer(form, x.data(), y.data());
      ASSERT_EQ(y, ref::linear(x)) << "form " << static_cast<int>(form);
    }
}

TEST(PelarEngines, EachEngineCanBeChosenAndTheChoiceUndone) {
  ZRK_REQUIRE_SIMD_ENGINE();
  // The automatic choice prefers the GFNI engine and otherwise takes the bit-sliced one. The check
  // that follows also depends on earlier tests having restored that choice.
  const PelarEngine best = gfni_engine_runs() ? PelarEngine::gfni : PelarEngine::bitsliced;
  EXPECT_EQ(zrk_util_pelar_engine(), best);
  ASSERT_TRUE(zrk_util_pelar_test_use_engine(PelarEngine::table));
  EXPECT_FALSE(zrk_util_pelar_simd_engine_selected());
  ASSERT_TRUE(zrk_util_pelar_test_use_engine(PelarEngine::bitsliced));
  EXPECT_EQ(zrk_util_pelar_engine(), PelarEngine::bitsliced);
  EXPECT_TRUE(zrk_util_pelar_simd_engine_selected());
  // The request reports whether it was granted, so on a processor without these instructions the
  // expected answer is false.
  EXPECT_EQ(zrk_util_pelar_test_use_engine(PelarEngine::gfni), gfni_engine_runs());
  // Leaves the automatic selection in force for the tests that follow; the last check confirms it
  // is the same engine as at the start.
  zrk_util_pelar_test_automatic_engine();
  EXPECT_EQ(zrk_util_pelar_engine(), best);
}

TEST(PelarEngines, KeySchedulesAgreeInBothDirectionsAndBothForms) {
  ZRK_REQUIRE_SIMD_ENGINE();
  for (int i = 0; i < 100; ++i) {
    const MasterKey mk = random_bytes<32>();
    // Both records start zeroed, so the sixteen bytes per direction that the setters leave alone
    // are equal and the whole records can be compared.
    ZRK_UTIL_PELAR_KEY engine{}, table{};
    std::array<uint32_t, 40> engine_words{}, table_words{}, engine_inv{}, table_inv{};
    ASSERT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(mk.data(), &engine), 1);
    ASSERT_EQ(ZRK_UTIL_PELAR_set_decrypt_key(mk.data(), &engine), 1);
    ASSERT_EQ(ZRK_UTIL_PELAR_set_encrypt_key_32bit(mk.data(), engine_words.data()), 1);
    ASSERT_EQ(ZRK_UTIL_PELAR_set_decrypt_key_32bit(mk.data(), engine_inv.data()), 1);
    on_table_engine([&] {
      ZRK_UTIL_PELAR_set_encrypt_key(mk.data(), &table);
      ZRK_UTIL_PELAR_set_decrypt_key(mk.data(), &table);
      ZRK_UTIL_PELAR_set_encrypt_key_32bit(mk.data(), table_words.data());
      ZRK_UTIL_PELAR_set_decrypt_key_32bit(mk.data(), table_inv.data());
    });
    ASSERT_EQ(std::memcmp(&engine, &table, sizeof engine), 0);
    ASSERT_EQ(engine_words, table_words);
    ASSERT_EQ(engine_inv, table_inv);
  }
}

// Counter mode on both engines, out of place and in place, against each other.
void expect_engines_agree(const ZRK_UTIL_PELAR_KEY &key, const Bytes16 &nonce, std::size_t length) {
  std::vector<uint8_t> plain(length);
  for (auto &b : plain) b = static_cast<uint8_t>(rng()());
  const auto n = static_cast<int>(length);
  // The two output buffers get different fillers, 0xA5 here and 0x5A for the other engine. A byte
  // that one or both engines leave unwritten therefore shows up as a difference.
  std::vector<uint8_t> table_in = plain, table_out(length, 0xA5);
  Bytes16 table_nonce = nonce;
  int table_result = 0;
  on_table_engine([&] {
    table_result =
        ZRK_UTIL_PELAR_ctr_encrypt(table_in.data(), table_out.data(), &key, table_nonce.data(), n);
  });
  std::vector<uint8_t> in = plain, out(length, 0x5A), same = plain;
  Bytes16 engine_nonce = nonce;
  // The return value is compared with the table engine's and not with 1, because callers also pass
  // length 0, where the result is not 1 and the empty vectors may hand over null pointers.
  EXPECT_EQ(ZRK_UTIL_PELAR_ctr_encrypt(in.data(), out.data(), &key, engine_nonce.data(), n),
            table_result)
      << length;
  EXPECT_EQ(ZRK_UTIL_PELAR_ctr_encrypt(same.data(), same.data(), &key, engine_nonce.data(), n),
            table_result)
      << length;
  EXPECT_EQ(out, table_out) << length;
  // The input buffers are compared too, since a call with separate buffers also transforms its
  // input.
  EXPECT_EQ(in, table_in) << length;
  EXPECT_EQ(same, table_out) << length;
  EXPECT_EQ(engine_nonce, nonce) << length;
}

// The counter-mode agreement tests run on each constant-time engine the processor has.
class PelarEngineCtr : public PelarCtr, public ::testing::WithParamInterface<PelarEngine> {
 protected:
  void SetUp() override {
    // The base class must run first, as it creates the key. Skipping from SetUp keeps the test
    // body from running, while TearDown is still called.
    PelarCtr::SetUp();
    if (!zrk_util_pelar_test_use_engine(GetParam()))
      GTEST_SKIP() << "the processor lacks the instructions of this engine";
  }
  // Restores the automatic engine after each test, so the choice made in SetUp does not leak into
  // other tests.
  void TearDown() override { zrk_util_pelar_test_automatic_engine(); }
};

INSTANTIATE_TEST_SUITE_P(Engines, PelarEngineCtr,
                         ::testing::Values(PelarEngine::bitsliced, PelarEngine::gfni),
                         [](const ::testing::TestParamInfo<PelarEngine> &param) {
                           // Gives the instances readable names in the test list in place of index
                           // numbers; they have to be distinct and alphanumeric.
                           return param.param == PelarEngine::gfni ? "Gfni" : "Bitsliced";
                         });

TEST_P(PelarEngineCtr, AgreesOnEveryLengthUpTo1000AndAroundBatchBoundaries) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 1000; ++n) lengths.push_back(n);
  // Byte-sliced groups of 32 blocks, and bit-sliced batches of 256 blocks with the remainder
  // on either side of the length where it goes through one more batch (the GFNI engine's
  // groups of 64 blocks end at multiples of 1024 among them).
  for (std::size_t batches : {2u, 3u, 8u, 129u})
    for (std::size_t delta : {511u, 512u, 513u}) lengths.push_back(512 * (batches - 1) + delta);
  // 4096 bytes are 256 blocks. Zero to five full batches are followed by remainders from one byte
  // up to another whole batch, for example 4096 + 2047 = 6143. Some lengths repeat earlier ones,
  // which costs time but does no harm.
  for (std::size_t batches : {0u, 1u, 2u, 5u})
    for (std::size_t delta : {1u, 15u, 16u, 17u, 511u, 512u, 2047u, 2048u, 2049u, 4095u, 4096u})
      lengths.push_back(4096 * batches + delta);
  for (std::size_t length : lengths) {
    // Hits lengths 0, 97, 194 and so on. The nonce, by contrast, is new for every length.
    if (length % 97 == 0) {  // a fresh random key now and then
      mk_ = random_bytes<32>();
      ASSERT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(mk_.data(), &key_), 1);
    }
    expect_engines_agree(key_, random_bytes<16>(), length);
  }
}

TEST_P(PelarEngineCtr, OverlappingBuffersGetTheMovedResultOnBothEngines) {
  // The engine writes separate buffers in one pass; buffers that overlap must still see the
  // whole result computed in place first and then moved, as the table engine does.
  for (std::size_t length : {100u, 5000u, 9000u})
    for (std::ptrdiff_t shift : {-7, 1, 33}) {
      // The data starts at offset 32 and the output at 25, 33 or 65, so with 128 spare bytes both
      // ranges stay inside the buffer with a margin on either side.
      std::vector<uint8_t> plain(length + 128);
      for (auto &b : plain) b = static_cast<uint8_t>(rng()());
      const Bytes16 nonce = random_bytes<16>();
      auto run = [&](bool table) {
        // Each run works on its own copy of the same plaintext, as the call overwrites its input.
        std::vector<uint8_t> buf = plain;
        Bytes16 n = nonce;
        unsigned char *in = buf.data() + 32;
        auto call = [&] {
          ZRK_UTIL_PELAR_ctr_encrypt(in, in + shift, &key_, n.data(), static_cast<int>(length));
        };
        if (table)
          on_table_engine(call);
        else
          call();
        // Returns the whole buffer, so the comparison includes the margins and the part of the
        // input that the moved output does not cover.
        return buf;
      };
      EXPECT_EQ(run(false), run(true)) << length << " shifted by " << shift;
    }
}

TEST_P(PelarEngineCtr, AgreesWhereverTheCounterCarries) {
  // Two bit-sliced batches of 256 blocks, then 70 blocks and a tail: two whole byte-sliced
  // groups of 32 and a partial one. The carry falls on every block position of each batch and
  // of the groups; byte 14 below 0xFF stops it there, bytes 8..14 at 0xFF carry it into byte 7,
  // all sixteen at 0xFF wrap to zero.
  constexpr std::size_t kLength = 16 * (2 * 256 + 70) + 5;
  enum Kind { kInto14, kInto7, kWrap };
  for (Kind kind : {kInto14, kInto7, kWrap})
    for (unsigned before = 0; before < 256; ++before) {
      Bytes16 nonce = random_bytes<16>();
      // The remainder turns 0xFF into 0 and leaves other values alone, so the first carry is
      // absorbed by byte 14.
      if (kind == kInto14) nonce[14] = static_cast<uint8_t>(nonce[14] % 0xFF);
      if (kind != kInto14)
        for (unsigned i = 8; i < 15; ++i) nonce[i] = 0xFF;
      if (kind == kWrap)
        for (unsigned i = 0; i < 8; ++i) nonce[i] = 0xFF;
      // The same limit for byte 7: with bytes 8 to 14 at 0xFF the first carry crosses into the
      // upper half and ends there.
      if (kind == kInto7) nonce[7] = static_cast<uint8_t>(nonce[7] % 0xFF);
      // Over the 256 values of `before` the first carry comes after block 0, 1 and so on up to
      // 255. With before = 255 byte 15 starts at 0 and the whole first batch runs without a carry.
      nonce[15] = static_cast<uint8_t>(0xFF - before);  // `before` blocks precede the carry
      expect_engines_agree(key_, nonce, kLength);
    }
}

#endif

}  // namespace
