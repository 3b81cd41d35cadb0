// Shared by the tests of the POLYVAL engines and of the container trailer: the engines this
// machine runs, test data helpers, and a slow POLYVAL written straight from its definition in
// RFC 8452: field elements little-endian (bit j of byte i is the
// coefficient of x^(8i + j)), the product reduced modulo P = x^128 + x^127 + x^126 + x^121 + 1
// bit by bit, then multiplied by x^-1 128 times, Horner's rule over zero-padded blocks.
#ifndef ZRK_UTIL_POLYVAL_TEST_SUPPORT_H
#define ZRK_UTIL_POLYVAL_TEST_SUPPORT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util_polyval_internal.h"

namespace polyval_test {

struct Field {
  uint64_t lo = 0, hi = 0;  // coefficients of x^0..x^63 and x^64..x^127
};

// P without its x^128 term.
constexpr Field kLowP = {1, (uint64_t{1} << 63) | (uint64_t{1} << 62) | (uint64_t{1} << 57)};

inline Field from_bytes(const unsigned char *p) {
  Field f;
  for (int i = 7; i >= 0; --i) {
    f.lo = (f.lo << 8) | p[i];
    f.hi = (f.hi << 8) | p[8 + i];
  }
  return f;
}

inline std::array<unsigned char, 16> to_bytes(Field f) {
  std::array<unsigned char, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(f.lo >> (8 * i));
    b[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(f.hi >> (8 * i));
  }
  return b;
}

inline bool bit(Field f, int i) { return ((i < 64 ? f.lo >> i : f.hi >> (i - 64)) & 1) != 0; }

// f * x mod P.
inline Field times_x(Field f) {
  const bool carry = bit(f, 127);
  f.hi = (f.hi << 1) | (f.lo >> 63);
  f.lo <<= 1;
  if (carry) {
    f.lo ^= kLowP.lo;
    f.hi ^= kLowP.hi;
  }
  return f;
}

// f * x^-1 mod P: f + P is divisible by x when f's constant term is set.
inline Field times_inverse_x(Field f) {
  const bool odd = bit(f, 0);
  if (odd) {
    f.lo ^= kLowP.lo;
    f.hi ^= kLowP.hi;
  }
  f.lo = (f.lo >> 1) | (f.hi << 63);
  f.hi >>= 1;
  if (odd) f.hi |= uint64_t{1} << 63;  // the x^128 term of P, halved
  return f;
}

// a * b mod P, by Horner's rule over the bits of b from the top.
inline Field product(Field a, Field b) {
  Field r;
  for (int i = 127; i >= 0; --i) {
    r = times_x(r);
    if (bit(b, i)) {
      r.lo ^= a.lo;
      r.hi ^= a.hi;
    }
  }
  return r;
}

inline Field dot(Field a, Field b) {
  Field r = product(a, b);
  for (int i = 0; i < 128; ++i) r = times_inverse_x(r);
  return r;
}

inline std::array<unsigned char, 16> polyval(const unsigned char *h, const unsigned char *data,
                                             std::size_t length) {
  const Field key = from_bytes(h);
  Field s;
  for (std::size_t i = 0; i < length; i += 16) {
    unsigned char block[16] = {};
    for (std::size_t j = 0; j < 16 && i + j < length; ++j) block[j] = data[i + j];
    const Field x = from_bytes(block);
    s.lo ^= x.lo;
    s.hi ^= x.hi;
    s = dot(s, key);
  }
  return to_bytes(s);
}

// The portable engine, and the PCLMULQDQ and VPCLMULQDQ ones where this build and processor have
// them.
inline std::vector<const zrk_util_polyval::Engine *> engines() {
  std::vector<const zrk_util_polyval::Engine *> list{
      zrk_util_polyval::engine(zrk_util_polyval::EngineId::portable)};
  for (auto id : {zrk_util_polyval::EngineId::pclmul, zrk_util_polyval::EngineId::vpclmul})
    if (const auto *e = zrk_util_polyval::engine(id)) list.push_back(e);
  return list;
}

// The bytes of a hex text (two digits per byte, lower or upper case).
inline std::vector<unsigned char> hex_bytes(const std::string &hex) {
  auto digit = [](char c) {
    return static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  std::vector<unsigned char> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  return out;
}

// n bytes (i * mul + add) mod 256, as tests/gen/make_polyval_vectors.py makes them.
inline std::vector<unsigned char> pattern(std::size_t n, unsigned mul, unsigned add) {
  std::vector<unsigned char> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * mul + add);
  return out;
}

}  // namespace polyval_test

#endif
