// POLYVAL (RFC 8452): keys with their powers, streaming, and the portable engine; the engine
// choice. See util_polyval_internal.h for the field and the identities the interface rests on.
//
// The portable engine is constant-time without carry-less multiplication instructions. A 64 by
// 64-bit carry-less product is formed from integer products of masked operands: with the bits
// of each operand split into five classes by position modulo 5, the integer product of class a
// of x and class b of y has its bits at positions of class a + b (mod 5) only, each holding the
// number of pairs of set bits that meet there. A class holds at most 13 bits, so that number is
// below 32 and fits the five positions up to the next bit of the same class: no carry reaches a
// bit of the class, and its lowest bit is the parity, which is the carry-less product's bit.
// Twenty-five 64 x 64 -> 128-bit integer products and masks give one carry-less product, three
// of those (Karatsuba) the 256-bit product of two field elements, and shifts reduce it. No
// branch and no memory address depends on the operands.
#include <string.h>  // explicit_bzero

#include <atomic>
#include <cstring>

#include "util_polyval_internal.h"

#ifndef __SIZEOF_INT128__
#error "the portable POLYVAL engine needs 128-bit integer products"
#endif

namespace zrk_util_polyval {
namespace {

__extension__ typedef unsigned __int128 Wide;

// The positions of class c: the bits i < 64 with i mod 5 = c.
constexpr uint64_t class_mask(unsigned c) {
  uint64_t m = 0;
  for (unsigned i = c; i < 64; i += 5) m |= uint64_t{1} << i;
  return m;
}

constexpr uint64_t kClass[5] = {class_mask(0), class_mask(1), class_mask(2), class_mask(3),
                                class_mask(4)};

// The carry-less product of x and y: bits 0..63 in lo, 64..127 in hi. Bit 64 + i is of class
// (64 + i) mod 5 = (i + 4) mod 5, so class r of the high word is kClass[(r + 1) mod 5].
[[gnu::always_inline]] inline void clmul64(uint64_t x, uint64_t y, uint64_t &lo,
                                           uint64_t &hi) noexcept {
  uint64_t xs[5], ys[5];
  for (unsigned c = 0; c < 5; ++c) {
    xs[c] = x & kClass[c];
    ys[c] = y & kClass[c];
  }
  lo = 0;
  hi = 0;
  for (unsigned r = 0; r < 5; ++r) {
    Wide z = 0;
    for (unsigned a = 0; a < 5; ++a) z ^= static_cast<Wide>(xs[a]) * ys[(r + 5 - a) % 5];
    lo |= static_cast<uint64_t>(z) & kClass[r];
    hi |= static_cast<uint64_t>(z >> 64) & kClass[(r + 1) % 5];
  }
}

// p = p0 + p1 x^64 + p2 x^128 + p3 x^192 times x^-128 mod P. Each step adds a multiple of P that
// clears the lowest word w: P = 1 + x^121 + x^126 + x^127 + x^128, and w (x^121 + x^126 + x^127)
// = w x^64 (x^57 + x^62 + x^63) spreads over the next two words; two steps leave p2, p3.
[[gnu::always_inline]] inline Element reduce(uint64_t p0, uint64_t p1, uint64_t p2,
                                             uint64_t p3) noexcept {
  p1 ^= (p0 << 57) ^ (p0 << 62) ^ (p0 << 63);
  p2 ^= p0 ^ (p0 >> 7) ^ (p0 >> 2) ^ (p0 >> 1);
  p2 ^= (p1 << 57) ^ (p1 << 62) ^ (p1 << 63);
  p3 ^= p1 ^ (p1 >> 7) ^ (p1 >> 2) ^ (p1 >> 1);
  return {p2, p3};
}

Element portable_mul(Element a, Element b) noexcept {
  uint64_t l0, l1, h0, h1, m0, m1;
  clmul64(a.lo, b.lo, l0, l1);
  clmul64(a.hi, b.hi, h0, h1);
  clmul64(a.lo ^ a.hi, b.lo ^ b.hi, m0, m1);
  m0 ^= l0 ^ h0;
  m1 ^= l1 ^ h1;
  return reduce(l0, l1 ^ m0, h0 ^ m1, h1);
}

Element portable_blocks(const Element *powers, Element acc, const unsigned char *data,
                        std::size_t blocks) noexcept {
  const Element h = powers[0];
  for (std::size_t i = 0; i < blocks; ++i)
    acc = portable_mul(acc ^ load(data + kBlockBytes * i), h);
  return acc;
}

constexpr Engine kPortableEngine = {"portable", portable_mul, portable_blocks};

// The processor's choice, made once (a function-local static is initialised thread-safely).
const Engine *chosen_engine() noexcept {
  static const Engine *const chosen = [] {
    if (const Engine *e = vpclmul_engine()) return e;
    const Engine *e = pclmul_engine();
    return e != nullptr ? e : &kPortableEngine;
  }();
  return chosen;
}

std::atomic<const Engine *> g_test_engine{nullptr};

}  // namespace

const Engine *engine(EngineId id) noexcept {
  switch (id) {
    case EngineId::portable:
      return &kPortableEngine;
    case EngineId::pclmul:
      return pclmul_engine();
    case EngineId::vpclmul:
      return vpclmul_engine();
  }
  return nullptr;
}

const Engine *default_engine() noexcept {
  const Engine *e = g_test_engine.load(std::memory_order_acquire);
  return e != nullptr ? e : chosen_engine();
}

bool test_use_engine(EngineId id) noexcept {
  const Engine *e = engine(id);
  if (e == nullptr) return false;
  g_test_engine.store(e, std::memory_order_release);
  return true;
}

void test_reset_engine() noexcept { g_test_engine.store(nullptr, std::memory_order_release); }

Key::Key(const unsigned char *h, const Engine *e) noexcept
    : engine_(e != nullptr ? e : default_engine()) {
  powers_[0] = load(h);
  for (std::size_t i = 1; i < kPowers; ++i) powers_[i] = engine_->mul(powers_[i - 1], powers_[0]);
}

Key::~Key() { explicit_bzero(powers_, sizeof powers_); }

Element Key::power(std::uint64_t m) const noexcept {
  Element result = kOne;
  Element square = powers_[0];
  for (; m != 0; m >>= 1) {
    if ((m & 1) != 0) result = mul(result, square);
    if (m > 1) square = mul(square, square);
  }
  explicit_bzero(&square, sizeof square);
  return result;
}

Hash::~Hash() {
  explicit_bzero(&acc_, sizeof acc_);
  explicit_bzero(partial_, sizeof partial_);
}

void Hash::update(const unsigned char *data, std::size_t length) noexcept {
  if (length == 0) return;
  length_ += length;
  if (partial_length_ > 0) {
    const std::size_t take =
        length < kBlockBytes - partial_length_ ? length : kBlockBytes - partial_length_;
    std::memcpy(partial_ + partial_length_, data, take);
    partial_length_ += take;
    data += take;
    length -= take;
    if (partial_length_ < kBlockBytes) return;
    acc_ = key_.blocks_from(acc_, partial_, 1);
    partial_length_ = 0;
  }
  const std::size_t whole = length / kBlockBytes;
  acc_ = key_.blocks_from(acc_, data, whole);
  partial_length_ = length - whole * kBlockBytes;
  std::memcpy(partial_, data + whole * kBlockBytes, partial_length_);
}

bool Hash::append(Element local, Element h_m, std::uint64_t blocks) noexcept {
  if (blocks == 0) return true;  // nothing joins: the message goes on as it was
  if (partial_length_ != 0) return false;
  acc_ = key_.combine(acc_, h_m, local);
  length_ += blocks * kBlockBytes;
  return true;
}

Element Hash::value() const noexcept {
  if (partial_length_ == 0) return acc_;
  unsigned char last[kBlockBytes] = {};
  std::memcpy(last, partial_, partial_length_);
  const Element v = key_.blocks_from(acc_, last, 1);
  explicit_bzero(last, sizeof last);
  return v;
}

void hash(const Key &key, const unsigned char *data, std::size_t length,
          unsigned char *out) noexcept {
  Hash h(key);
  h.update(data, length);
  h.final(out);
}

}  // namespace zrk_util_polyval
