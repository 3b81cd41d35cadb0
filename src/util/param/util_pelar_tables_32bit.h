// The constant tables of the PELAR cipher, computed at compile time from their defining data.
//
// The field is GF(2^8) with the polynomial x^8 + x^7 + x^6 + x + 1 (0x1C3; bit i of a byte is
// the coefficient of x^i). The byte 0x02 (the polynomial x) generates its multiplicative group,
// so products are taken through logarithm and exponential tables.
//
// S-box. S1[v] = A(v^-1) ^ 0x63, with 0^-1 = 0 and A the circulant bit matrix
//   A(x) = x ^ rotl(x, 1) ^ rotl(x, 2) ^ rotl(x, 3) ^ rotl(x, 4)      (rotations of a byte)
// i.e. the affine map of the AES S-box, here over the inverse in the 0x1C3 field. A is
// invertible over GF(2), so S1 is a permutation affine-equivalent to inversion and keeps its
// optimal figures: differential uniformity 4, nonlinearity 112, algebraic degree 7. The
// constant 0x63 leaves S1 with no fixed point (S1[v] != v) and no opposite fixed point
// (S1[v] != v ^ 0xFF). S2 is the inverse permutation.
//
// Linear layer. L is 16 feedback steps G(y)[0] = c0 * y[15], G(y)[k] = y[k-1] ^ c_k * y[15],
// i.e. multiplication by X^16 modulo f(X) = X^16 + c15 X^15 + ... + c1 X + c0, with c0 = 1 and
// c_k = c_(16-k), so f is its own reversal and L^-1 = R o L o R (R reverses the 16 bytes). Its
// matrix M has column 0 = (c0, ..., c15) and column k + 1 = G(column k).
// The free coefficients c1..c8 = 6A 88 85 A3 08 D3 13 19 are the first window of eight
// consecutive bytes of the hexadecimal fraction of pi (24 3F 6A 88 85 A3 08 D3 13 19 8A ...),
// sliding one byte at a time, such that all eight are non-zero, every entry of M is non-zero
// (each output byte depends on every input byte), and every block with exactly two non-zero
// bytes maps to a block with at least 14 non-zero bytes. The windows at offsets 0 and 1 have
// non-zero matrices but let some two-byte inputs reach only 13 output bytes. The search was run
// once offline; a static assertion below checks the non-zero matrix, the tests all three rules.
//
// Word tables. For input byte position k (0..15) and output word j (0..3), byte b of
//   TBk_j[v]  is M[4j+b][k] * S1[v]     (word j of L(e_k(S1[v])))
//   ITBk_j[v] is M^-1[4j+b][k] * S2[v]  (word j of L^-1(e_k(S2[v]))), M^-1[r][k] = M[15-r][15-k]
// where words are little-endian readings of block bytes 4j..4j+3. So word j of L(SB(x)) is the
// XOR over k of TBk_j[x[k]], and word j of L^-1(ISB(y)) the XOR over k of ITBk_j[y[k]].
//
// Each table is its own constant expression (256 entries of four field products), which keeps
// every evaluation far below the compilers' constexpr step limits. The definitions are inline
// variables: one copy in the program, whichever translation units include this header.
#ifndef ZRK_UTIL_PELAR_TABLES_32BIT_H
#define ZRK_UTIL_PELAR_TABLES_32BIT_H

#include <array>
#include <cstdint>

namespace zrk_util_pelar_tables {

using ByteTable = std::array<uint8_t, 256>;
using WordTable = std::array<uint32_t, 256>;
using Matrix = std::array<std::array<uint8_t, 16>, 16>;

inline constexpr unsigned kFieldPolynomial = 0x1C3;
inline constexpr uint8_t kAffineConstant = 0x63;
// c0..c8; c9..c15 mirror c7..c1.
inline constexpr std::array<uint8_t, 9> kFeedbackHalf = {0x01, 0x6A, 0x88, 0x85, 0xA3,
                                                         0x08, 0xD3, 0x13, 0x19};

struct LogExp {
  std::array<uint8_t, 256> log{};  // log[0] is unused
  std::array<uint8_t, 510> exp{};  // exp[i] = 2^i, doubled so log a + log b needs no reduction
};

constexpr LogExp make_log_exp() {
  LogExp t{};
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.exp[i + 255] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100u) x ^= kFieldPolynomial;
  }
  return t;
}

inline constexpr LogExp kLogExp = make_log_exp();

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kLogExp.exp[static_cast<unsigned>(kLogExp.log[a]) + kLogExp.log[b]];
}

constexpr uint8_t gf_inv(uint8_t a) {
  if (a == 0) return 0;
  return kLogExp.exp[255u - kLogExp.log[a]];
}

constexpr uint8_t rotl8(uint8_t x, unsigned n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr uint8_t affine(uint8_t x) {
  return static_cast<uint8_t>(x ^ rotl8(x, 1) ^ rotl8(x, 2) ^ rotl8(x, 3) ^ rotl8(x, 4) ^
                              kAffineConstant);
}

constexpr ByteTable make_s1() {
  ByteTable s{};
  for (unsigned v = 0; v < 256; ++v) s[v] = affine(gf_inv(static_cast<uint8_t>(v)));
  return s;
}

constexpr ByteTable make_inverse(const ByteTable &s) {
  ByteTable inv{};
  for (unsigned v = 0; v < 256; ++v) inv[s[v]] = static_cast<uint8_t>(v);
  return inv;
}

constexpr uint8_t coefficient(unsigned k) { return kFeedbackHalf[k <= 8 ? k : 16 - k]; }

constexpr Matrix make_matrix() {
  Matrix m{};
  std::array<uint8_t, 16> col{};
  for (unsigned r = 0; r < 16; ++r) col[r] = coefficient(r);  // L(e_0) = X^16 mod f
  for (unsigned k = 0; k < 16; ++k) {
    for (unsigned r = 0; r < 16; ++r) m[r][k] = col[r];
    // L(e_(k+1)) = X * L(e_k) mod f: one feedback step.
    const uint8_t top = col[15];
    for (unsigned r = 15; r > 0; --r)
      col[r] = static_cast<uint8_t>(col[r - 1] ^ gf_mul(coefficient(r), top));
    col[0] = gf_mul(coefficient(0), top);
  }
  return m;
}

constexpr Matrix make_inverse_matrix(const Matrix &m) {
  Matrix inv{};
  for (unsigned r = 0; r < 16; ++r)
    for (unsigned k = 0; k < 16; ++k) inv[r][k] = m[15 - r][15 - k];
  return inv;
}

inline constexpr ByteTable kS1 = make_s1();
inline constexpr ByteTable kS2 = make_inverse(kS1);
inline constexpr Matrix kM = make_matrix();
inline constexpr Matrix kMInverse = make_inverse_matrix(kM);

// Word j of the column k of `m` times each S-box value.
constexpr WordTable make_word_table(const Matrix &m, const ByteTable &sbox, unsigned k,
                                    unsigned j) {
  WordTable t{};
  for (unsigned v = 0; v < 256; ++v) {
    uint32_t w = 0;
    for (unsigned b = 0; b < 4; ++b)
      w |= static_cast<uint32_t>(gf_mul(m[4 * j + b][k], sbox[v])) << (8 * b);
    t[v] = w;
  }
  return t;
}

// 0x02 generates the multiplicative group when its powers 2^1..2^254 all differ from 1.
constexpr bool generator_has_full_order() {
  for (unsigned i = 1; i < 255; ++i)
    if (kLogExp.exp[i] == 1) return false;
  return true;
}

constexpr bool is_inverse_pair(const ByteTable &s, const ByteTable &inv) {
  for (unsigned v = 0; v < 256; ++v)
    if (inv[s[v]] != v || s[inv[v]] != v) return false;
  return true;
}

constexpr bool has_no_fixed_points(const ByteTable &s) {
  for (unsigned v = 0; v < 256; ++v)
    if (s[v] == v || s[v] == (v ^ 0xFFu)) return false;
  return true;
}

constexpr bool all_entries_nonzero(const Matrix &m) {
  for (const auto &row : m)
    for (uint8_t e : row)
      if (e == 0) return false;
  return true;
}

static_assert(generator_has_full_order(), "0x02 must generate the field's multiplicative group");
static_assert(is_inverse_pair(kS1, kS2), "S2 must invert S1");
static_assert(has_no_fixed_points(kS1), "S1 must have no fixed or opposite fixed point");
static_assert(all_entries_nonzero(kM), "every entry of M must be non-zero");

}  // namespace zrk_util_pelar_tables

inline constexpr zrk_util_pelar_tables::ByteTable ZRK_UTIL_PELAR_S1 = zrk_util_pelar_tables::kS1;
inline constexpr zrk_util_pelar_tables::ByteTable ZRK_UTIL_PELAR_S2 = zrk_util_pelar_tables::kS2;

// TBk_0..TBk_3 and ITBk_0..ITBk_3 for input byte position k.
#define ZRK_UTIL_PELAR_DEFINE_TABLES_(k)                                        \
  inline constexpr zrk_util_pelar_tables::WordTable ZRK_UTIL_PELAR_TB##k##_0 =  \
      zrk_util_pelar_tables::make_word_table(zrk_util_pelar_tables::kM,         \
                                             zrk_util_pelar_tables::kS1, k, 0); \
  inline constexpr zrk_util_pelar_tables::WordTable ZRK_UTIL_PELAR_TB##k##_1 =  \
      zrk_util_pelar_tables::make_word_table(zrk_util_pelar_tables::kM,         \
                                             zrk_util_pelar_tables::kS1, k, 1); \
  inline constexpr zrk_util_pelar_tables::WordTable ZRK_UTIL_PELAR_TB##k##_2 =  \
      zrk_util_pelar_tables::make_word_table(zrk_util_pelar_tables::kM,         \
                                             zrk_util_pelar_tables::kS1, k, 2); \
  inline constexpr zrk_util_pelar_tables::WordTable ZRK_UTIL_PELAR_TB##k##_3 =  \
      zrk_util_pelar_tables::make_word_table(zrk_util_pelar_tables::kM,         \
                                             zrk_util_pelar_tables::kS1, k, 3); \
  inline constexpr zrk_util_pelar_tables::WordTable ZRK_UTIL_PELAR_ITB##k##_0 = \
      zrk_util_pelar_tables::make_word_table(zrk_util_pelar_tables::kMInverse,  \
                                             zrk_util_pelar_tables::kS2, k, 0); \
  inline constexpr zrk_util_pelar_tables::WordTable ZRK_UTIL_PELAR_ITB##k##_1 = \
      zrk_util_pelar_tables::make_word_table(zrk_util_pelar_tables::kMInverse,  \
                                             zrk_util_pelar_tables::kS2, k, 1); \
  inline constexpr zrk_util_pelar_tables::WordTable ZRK_UTIL_PELAR_ITB##k##_2 = \
      zrk_util_pelar_tables::make_word_table(zrk_util_pelar_tables::kMInverse,  \
                                             zrk_util_pelar_tables::kS2, k, 2); \
  inline constexpr zrk_util_pelar_tables::WordTable ZRK_UTIL_PELAR_ITB##k##_3 = \
      zrk_util_pelar_tables::make_word_table(zrk_util_pelar_tables::kMInverse,  \
                                             zrk_util_pelar_tables::kS2, k, 3);

ZRK_UTIL_PELAR_DEFINE_TABLES_(0)
ZRK_UTIL_PELAR_DEFINE_TABLES_(1)
ZRK_UTIL_PELAR_DEFINE_TABLES_(2)
ZRK_UTIL_PELAR_DEFINE_TABLES_(3)
ZRK_UTIL_PELAR_DEFINE_TABLES_(4)
ZRK_UTIL_PELAR_DEFINE_TABLES_(5)
ZRK_UTIL_PELAR_DEFINE_TABLES_(6)
ZRK_UTIL_PELAR_DEFINE_TABLES_(7)
ZRK_UTIL_PELAR_DEFINE_TABLES_(8)
ZRK_UTIL_PELAR_DEFINE_TABLES_(9)
ZRK_UTIL_PELAR_DEFINE_TABLES_(10)
ZRK_UTIL_PELAR_DEFINE_TABLES_(11)
ZRK_UTIL_PELAR_DEFINE_TABLES_(12)
ZRK_UTIL_PELAR_DEFINE_TABLES_(13)
ZRK_UTIL_PELAR_DEFINE_TABLES_(14)
ZRK_UTIL_PELAR_DEFINE_TABLES_(15)

#undef ZRK_UTIL_PELAR_DEFINE_TABLES_

// The same tables indexed by [k][j], for code that walks them in loops.
#define ZRK_UTIL_PELAR_ROW_(p, k) \
  { &p##k##_0, &p##k##_1, &p##k##_2, &p##k##_3 }
#define ZRK_UTIL_PELAR_ALL_ROWS_(p)                                                         \
  {                                                                                         \
    ZRK_UTIL_PELAR_ROW_(p, 0), ZRK_UTIL_PELAR_ROW_(p, 1), ZRK_UTIL_PELAR_ROW_(p, 2),        \
        ZRK_UTIL_PELAR_ROW_(p, 3), ZRK_UTIL_PELAR_ROW_(p, 4), ZRK_UTIL_PELAR_ROW_(p, 5),    \
        ZRK_UTIL_PELAR_ROW_(p, 6), ZRK_UTIL_PELAR_ROW_(p, 7), ZRK_UTIL_PELAR_ROW_(p, 8),    \
        ZRK_UTIL_PELAR_ROW_(p, 9), ZRK_UTIL_PELAR_ROW_(p, 10), ZRK_UTIL_PELAR_ROW_(p, 11),  \
        ZRK_UTIL_PELAR_ROW_(p, 12), ZRK_UTIL_PELAR_ROW_(p, 13), ZRK_UTIL_PELAR_ROW_(p, 14), \
        ZRK_UTIL_PELAR_ROW_(p, 15)                                                          \
  }
inline constexpr const zrk_util_pelar_tables::WordTable *ZRK_UTIL_PELAR_TB[16][4] =
    ZRK_UTIL_PELAR_ALL_ROWS_(ZRK_UTIL_PELAR_TB);
inline constexpr const zrk_util_pelar_tables::WordTable *ZRK_UTIL_PELAR_ITB[16][4] =
    ZRK_UTIL_PELAR_ALL_ROWS_(ZRK_UTIL_PELAR_ITB);
#undef ZRK_UTIL_PELAR_ALL_ROWS_
#undef ZRK_UTIL_PELAR_ROW_

// The engines' layout of the same tables, derived from the named ones above. Entry [k][v]
// holds the four output words TBk_0[v], TBk_1[v], TBk_2[v], TBk_3[v] (or ITBk_0..3[v]) side by
// side as one 16-byte, 16-byte-aligned quad: everything that state byte k = v adds to a round
// lies in one cache line and is fetched by one 128-bit load, so a round is sixteen loads and
// XORs instead of sixty-four. Word j of the quad is output word j of the state, so on a
// little-endian host the quad's bytes are the round's output bytes in block order. The total
// size stays 64 KiB per direction; programs that use only this layout carry no other copy of
// the word tables, since nothing refers to the named ones at run time. Building one table is
// 16384 word copies, a small fraction of the compilers' constexpr step limits.
namespace zrk_util_pelar_tables {

struct alignas(16) WordQuad {
  uint32_t w[4];
};
using QuadTable = std::array<std::array<WordQuad, 256>, 16>;

// Row k of the interleaved table, built from the four tables of family k.
constexpr std::array<WordQuad, 256> make_quad_row(const WordTable *const (&family)[4]) {
  std::array<WordQuad, 256> row{};
  for (unsigned v = 0; v < 256; ++v)
    for (unsigned j = 0; j < 4; ++j) row[v].w[j] = (*family[j])[v];
  return row;
}

constexpr QuadTable make_quad_table(const WordTable *const (&families)[16][4]) {
  QuadTable t{};
  for (unsigned k = 0; k < 16; ++k) t[k] = make_quad_row(families[k]);
  return t;
}

inline constexpr QuadTable kTBQuads = make_quad_table(ZRK_UTIL_PELAR_TB);
inline constexpr QuadTable kITBQuads = make_quad_table(ZRK_UTIL_PELAR_ITB);

static_assert(sizeof(WordQuad) == 16 && alignof(QuadTable) == 16 && sizeof(QuadTable) == 65536,
              "a quad is four packed words and the table has no padding");

}  // namespace zrk_util_pelar_tables

#endif
