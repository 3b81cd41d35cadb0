// POLYVAL, the universal hash of RFC 8452, for the container's authentication tag.
//
// The field is GF(2^128) = GF(2)[x] / P(x), P(x) = x^128 + x^127 + x^126 + x^121 + 1, and a
// 16-byte block is an element little-endian: bit j of byte i is the coefficient of x^(8i + j).
// The hash multiplies with dot(a, b) = a * b * x^-128 (the Montgomery form of the product, which
// needs no bit reflection and reduces with shifts), and under key H of the blocks X_1 .. X_s it
// is S_s with S_0 = 0 and S_j = dot(S_(j-1) + X_j, H). dot is associative and commutative with
// the identity x^128 mod P, so the hash is sum_j dot-power(H, s - j + 1) * X_j, and two pieces
// of whole blocks combine as S(A || B) = dot(S(A), H^|B|) + S(B), with H^m the m-th power under
// dot and |B| its block count. A message whose length is not a multiple of 16 is hashed with its
// last block padded with zero bytes.
//
// Three engines give identical results: the portable one (util_polyval.cpp) multiplies with
// integer multiplications whose operands are masked so that carries cannot reach the bits read
// back, and the PCLMULQDQ and VPCLMULQDQ ones (util_polyval_simd.cpp, x86-64) aggregate eight
// blocks per reduction with the stored powers H^1..H^8, the second two blocks per instruction. Neither branches on nor indexes memory with H or the data.
// The fastest engine the processor runs is chosen once, on first use; the portable engine is
// always available, and a key may be bound to either.
#ifndef ZRK_UTIL_POLYVAL_INTERNAL_H
#define ZRK_UTIL_POLYVAL_INTERNAL_H

#include <cstddef>
#include <cstdint>

// The PCLMULQDQ engine exists on x86-64 unless the portable build option leaves the portable
// engine alone.
#if defined(__x86_64__) && !defined(ZRK_UTIL_POLYVAL_PORTABLE)
#define ZRK_UTIL_POLYVAL_HAVE_PCLMUL 1
#else
#define ZRK_UTIL_POLYVAL_HAVE_PCLMUL 0
#endif

namespace zrk_util_polyval {

inline constexpr std::size_t kBlockBytes = 16;
// Blocks per reduction of the aggregating engine, and so the powers H^1..H^kPowers a key keeps.
inline constexpr std::size_t kPowers = 8;

// A field element: bytes 0..7 of the block little-endian in lo, bytes 8..15 in hi.
struct alignas(16) Element {
  uint64_t lo;
  uint64_t hi;
};

inline Element operator^(Element a, Element b) noexcept { return {a.lo ^ b.lo, a.hi ^ b.hi}; }
inline bool operator==(Element a, Element b) noexcept { return a.lo == b.lo && a.hi == b.hi; }

// The identity of dot: x^128 mod P = x^127 + x^126 + x^121 + 1.
inline constexpr Element kOne = {1, 0xC200000000000000u};

inline Element load(const unsigned char *p) noexcept {
  Element e{0, 0};
  for (unsigned i = 0; i < 8; ++i) {
    e.lo |= static_cast<uint64_t>(p[i]) << (8 * i);
    e.hi |= static_cast<uint64_t>(p[8 + i]) << (8 * i);
  }
  return e;
}

inline void store(unsigned char *p, Element e) noexcept {
  for (unsigned i = 0; i < 8; ++i) {
    p[i] = static_cast<unsigned char>(e.lo >> (8 * i));
    p[8 + i] = static_cast<unsigned char>(e.hi >> (8 * i));
  }
}

struct Engine {
  const char *name;
  // dot(a, b) = a * b * x^-128 mod P.
  Element (*mul)(Element a, Element b) noexcept;
  // Horner's rule over `blocks` whole blocks at data: acc = dot(acc + X, H) for each block X in
  // turn; returns acc. powers[i] = H^(i + 1) for i < kPowers.
  Element (*blocks)(const Element *powers, Element acc, const unsigned char *data,
                    std::size_t blocks) noexcept;
};

enum class EngineId { portable, pclmul, vpclmul };

// Engine `id` when this build and this processor can run it, otherwise null; the portable
// engine is always there.
const Engine *engine(EngineId id) noexcept;
// The engine keys use by default: the VPCLMULQDQ one where it runs, else the PCLMULQDQ one, else
// the portable one. The
// processor is checked once; thread-safe.
const Engine *default_engine() noexcept;

// TESTS AND BENCHMARKS ONLY. Makes default_engine() return engine `id` from now on; false,
// changing nothing, when it cannot run here. The library itself never calls it.
bool test_use_engine(EngineId id) noexcept;
// TESTS AND BENCHMARKS ONLY. Returns default_engine() to the processor's choice.
void test_reset_engine() noexcept;

// A POLYVAL key: H and its powers H^1..H^kPowers, bound to one engine, wiped when the key goes.
// A key is read-only after construction, so several threads may hash under it at once.
class Key {
 public:
  // h: the 16 bytes of H.
  explicit Key(const unsigned char *h, const Engine *engine = default_engine()) noexcept;
  ~Key();
  Key(const Key &) = delete;
  Key &operator=(const Key &) = delete;

  const Engine &engine() const noexcept { return *engine_; }
  Element h() const noexcept { return powers_[0]; }
  Element mul(Element a, Element b) const noexcept { return engine_->mul(a, b); }

  // H^m under dot (the identity for m = 0), by square and multiply: the branches follow the
  // bits of m, which is a public block count, never of H.
  Element power(std::uint64_t m) const noexcept;
  // The hash of `blocks` whole blocks on their own: a chunk's local value.
  Element chunk(const unsigned char *data, std::size_t blocks) const noexcept {
    return blocks_from(Element{0, 0}, data, blocks);
  }
  // Horner's rule continued from acc over `blocks` whole blocks.
  Element blocks_from(Element acc, const unsigned char *data, std::size_t blocks) const noexcept {
    return engine_->blocks(powers_, acc, data, blocks);
  }
  // The hash of A || B from acc = S(A), h_m = H^|B| and local = S(B).
  Element combine(Element acc, Element h_m, Element local) const noexcept {
    return mul(acc, h_m) ^ local;
  }

 private:
  Element powers_[kPowers];
  const Engine *engine_;
};

// Streaming POLYVAL under a key that outlives it: pieces of any length, a partial block kept
// until the next piece or the end, where it is padded with zero bytes. The running value and the
// kept bytes are wiped when the hash goes.
class Hash {
 public:
  explicit Hash(const Key &key) noexcept : key_(key) {}
  ~Hash();
  Hash(const Hash &) = delete;
  Hash &operator=(const Hash &) = delete;

  void update(const unsigned char *data, std::size_t length) noexcept;
  // Continues the message with `blocks` whole blocks hashed elsewhere: local = their hash on
  // their own (Key::chunk), h_m = H^blocks. Only at a block boundary (no partial block kept);
  // false, changing nothing, otherwise. No blocks at all change nothing, anywhere.
  bool append(Element local, Element h_m, std::uint64_t blocks) noexcept;
  // The hash of everything given so far, the last partial block zero-padded. The object stays
  // as it is: a later update continues the same message only if everything so far was whole
  // blocks.
  Element value() const noexcept;
  // value() as 16 bytes.
  void final(unsigned char *out) const noexcept { store(out, value()); }
  // Bytes given so far.
  std::uint64_t length() const noexcept { return length_; }

 private:
  const Key &key_;
  Element acc_{0, 0};
  unsigned char partial_[kBlockBytes] = {};
  std::size_t partial_length_ = 0;
  std::uint64_t length_ = 0;
};

// POLYVAL of `length` bytes under `key`, zero-padded to whole blocks, into out (16 bytes).
void hash(const Key &key, const unsigned char *data, std::size_t length,
          unsigned char *out) noexcept;

// The PCLMULQDQ engine, and the VPCLMULQDQ one (AVX2 registers), when this build has it and the
// processor runs it, else null.
const Engine *pclmul_engine() noexcept;
const Engine *vpclmul_engine() noexcept;

}  // namespace zrk_util_polyval

#endif
