// Generates the Boolean networks of the bit-sliced PELAR engine from the cipher's definition
// (param/util_pelar_tables_32bit.h) and writes them as a C++ header; the build runs it and the
// engine includes the result. Every network is checked here by simulation before it is written,
// and the C++ forms again at compile time by the engine's header.
//
// The bit-sliced state holds each byte in a tower representation of GF(2^8):
//   GF(4)   = GF(2)[w]/(w^2 + w + 1),        element a1 w + a0, bits (a0, a1)
//   GF(16)  = GF(4)[z]/(z^2 + z + nu),       element a1 z + a0, a0 in bits 0-1, a1 in bits 2-3
//   GF(256) = GF(16)[y]/(y^2 + y + lambda),  element a1 y + a0, a0 in bits 0-3, a1 in bits 4-7
// with constants nu and lambda that make the quadratics irreducible. A root beta of the cipher's
// polynomial 0x1C3 in the tower defines the field isomorphism phi(x) = XOR over bits i of x of
// beta^i, so inversion in the cipher's field is phi^-1 o (inversion in the tower) o phi.
// Inversion in the tower splits into products in GF(16) and one GF(16) inversion, and those into
// GF(4) products (three ANDs each, Karatsuba):
//   (a1 y + a0)^-1 = (a1 d^-1) y + (a0 + a1) d^-1 with d = lambda a1^2 + a1 a0 + a0^2,
// and the same formula one level down with nu; in GF(4) the inverse is the square. kNu, kLambda
// and kBeta gave the fewest gates in a round (S-box and linear layer together) when every
// network was built by Paar's method. `--search` finds the fewest under the present methods
// (nu 2, lambda 8, beta 0xB2, 0.6% fewer gates); the constants are kept because their generated
// assembly takes about 5% fewer cycles a round in a pipeline model of the target (llvm-mca,
// Zen 2): fewer gates do not make faster code here.
//
// What is generated, each a function template over the vector operations Ops (Ops::V a slice
// of bits, Ops::bxor and Ops::band):
// - tower_sbox(in, out): in[0..7] holds the bits of phi(v), out[0..7] receives phi(A(v^-1)), A
//   the linear part of the S-box's affine map (its constant is folded into the round keys by the
//   engine).
// - to_tower(x), from_tower(x): phi and phi^-1 on the eight bits of one byte.
// - feedback_steps(p): K = kStepBytes feedback steps of the linear layer at once on the state
//   window p (logical byte k, bit b at p[8k + b]): G^K(y)[r] = y[r - K] ^ F_r(y[16 - K..15])
//   for r >= K and F_r alone below, so the result is written K bytes lower: logical byte r of
//   the new state at p[8(r - K) + b]. Bytes r >= K update the slot of y[r - K] in place, the
//   others take the K slots below p. 16 / K calls make the linear layer, in the tower basis.
// - feedback_steps_avx2(p, spill): the same network as x86-64 AVX2 assembly with its registers
//   allocated here, which takes far fewer instructions than the compilers' own allocation.
// - sbox_avx2(p, key, o, spill): the S-box as assembly on the slices at p XOR the round key's
//   masks, scheduled for latency (the compilers' code reloads spilled values at once).
// The S-box's linear parts are XOR networks found by Paar's greedy method (repeatedly factor out
// the pair of inputs that the most outputs share); the feedback steps by Boyar and Peralta's.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "param/util_pelar_tables_32bit.h"

namespace {

namespace tables = zrk_util_pelar_tables;

// The tower: nu, lambda and the root beta of the cipher's polynomial (see main).
constexpr unsigned kNu = 2;
constexpr unsigned kLambda = 15;
constexpr unsigned kBeta = 0xB7;

// Feedback steps per generated call (1, 2, 4, 8 or 16; the second argument may choose another).
unsigned g_step_bytes = 4;
// Inputs per network of the feedback steps (see feedback_network).
constexpr unsigned kGroupInputs = 16;
// Orders tried for each network's assembly, and what a store costs in instructions when they are
// compared (see emit_asm_function).
constexpr uint64_t kScheduleTrials = 100;
constexpr std::size_t kStoreCost = 4;
// The S-box's assembly: the list schedule keeps at most this many values live, as many as there
// are registers (measured: 14 to 18 run alike, 12 and 20 or more 3-5% slower).
constexpr int kSboxLiveValues = 16;

std::FILE *g_out = stdout;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "util_pelar_bitsliced_gen: %s\n", what);
  std::exit(1);
}

// ---------------------------------------------------------------------------------------------
// The tower field on integers.

unsigned g_nu = 0;
unsigned g_lambda = 0;

unsigned gf4_mul(unsigned a, unsigned b) {
  const unsigned a0 = a & 1u, a1 = a >> 1, b0 = b & 1u, b1 = b >> 1;
  const unsigned hh = a1 & b1, ll = a0 & b0, mm = (a0 ^ a1) & (b0 ^ b1);
  return ((mm ^ ll) << 1) | (ll ^ hh);
}

unsigned gf16_mul(unsigned a, unsigned b) {
  const unsigned a0 = a & 3u, a1 = a >> 2, b0 = b & 3u, b1 = b >> 2;
  const unsigned hh = gf4_mul(a1, b1), ll = gf4_mul(a0, b0), mm = gf4_mul(a0 ^ a1, b0 ^ b1);
  return ((mm ^ ll) << 2) | (ll ^ gf4_mul(g_nu, hh));
}

unsigned gf256_mul(unsigned a, unsigned b) {
  const unsigned a0 = a & 15u, a1 = a >> 4, b0 = b & 15u, b1 = b >> 4;
  const unsigned hh = gf16_mul(a1, b1), ll = gf16_mul(a0, b0), mm = gf16_mul(a0 ^ a1, b0 ^ b1);
  return ((mm ^ ll) << 4) | (ll ^ gf16_mul(g_lambda, hh));
}

// True when x^2 + x + c has no root among the `size` elements.
template <class Mul>
bool quadratic_is_irreducible(unsigned size, Mul mul, unsigned c) {
  for (unsigned x = 0; x < size; ++x)
    if ((mul(x, x) ^ x ^ c) == 0) return false;
  return true;
}

// A linear map on bytes given by the images of the eight unit bytes.
using ByteMap = std::array<uint8_t, 8>;

uint8_t map_byte(const ByteMap &m, unsigned x) {
  unsigned y = 0;
  for (unsigned i = 0; i < 8; ++i)
    if ((x >> i) & 1u) y ^= m[i];
  return static_cast<uint8_t>(y);
}

ByteMap compose(const ByteMap &outer, const ByteMap &inner) {
  ByteMap m{};
  for (unsigned i = 0; i < 8; ++i) m[i] = map_byte(outer, inner[i]);
  return m;
}

ByteMap invert(const ByteMap &m) {
  ByteMap inv{};
  std::array<bool, 8> found{};
  for (unsigned x = 0; x < 256; ++x) {
    const uint8_t y = map_byte(m, x);
    for (unsigned i = 0; i < 8; ++i)
      if (y == (1u << i)) {
        inv[i] = static_cast<uint8_t>(x);
        found[i] = true;
      }
  }
  for (bool f : found)
    if (!f) fail("a basis change is not invertible");
  return inv;
}

// A: the linear part of the S-box's affine map.
ByteMap affine_linear_part() {
  ByteMap a{};
  for (unsigned i = 0; i < 8; ++i)
    a[i] = static_cast<uint8_t>(tables::affine(static_cast<uint8_t>(1u << i)) ^
                                tables::kAffineConstant);
  return a;
}

// A' = phi A phi^-1, A in the tower.
ByteMap tower_affine(const ByteMap &phi) {
  return compose(phi, compose(affine_linear_part(), invert(phi)));
}

// ---------------------------------------------------------------------------------------------
// Gate networks. Wire -1 is the constant zero.

enum class Kind : uint8_t { kInput, kXor, kAnd };

struct Gate {
  Kind kind;
  int a, b;
};

struct Circuit {
  std::vector<Gate> gates;
  std::map<std::tuple<Kind, int, int>, int> memo;

  int input(int i) {
    gates.push_back({Kind::kInput, i, 0});
    return static_cast<int>(gates.size()) - 1;
  }
  int make(Kind kind, int a, int b) {
    if (a > b) std::swap(a, b);
    const auto key = std::make_tuple(kind, a, b);
    const auto it = memo.find(key);
    if (it != memo.end()) return it->second;
    gates.push_back({kind, a, b});
    const int id = static_cast<int>(gates.size()) - 1;
    memo.emplace(key, id);
    return id;
  }
  int bxor(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    if (a == b) fail("x ^ x in a network");
    return make(Kind::kXor, a, b);
  }
  int band(int a, int b) {
    if (a < 0 || b < 0) return -1;
    return make(Kind::kAnd, a, b);
  }
};

// Paar's greedy XOR network for the rows (each a set of wires of c): returns one wire per row
// (-1 for an empty row).
std::vector<int> paar(Circuit &c, std::vector<std::vector<int>> rows) {
  for (auto &r : rows) std::sort(r.begin(), r.end());
  for (;;) {
    std::map<std::pair<int, int>, int> count;
    int best = 1;
    std::pair<int, int> pick{-1, -1};
    for (const auto &r : rows)
      for (std::size_t i = 0; i < r.size(); ++i)
        for (std::size_t j = i + 1; j < r.size(); ++j) {
          const std::pair<int, int> p{r[i], r[j]};
          const int n = ++count[p];
          if (n > best || (n == best && pick.first >= 0 && p < pick)) {
            best = n;
            pick = p;
          }
        }
    if (pick.first < 0) break;
    const int w = c.bxor(pick.first, pick.second);
    for (auto &r : rows) {
      const bool has_a = std::binary_search(r.begin(), r.end(), pick.first);
      const bool has_b = std::binary_search(r.begin(), r.end(), pick.second);
      if (!has_a || !has_b) continue;
      r.erase(std::find(r.begin(), r.end(), pick.first));
      r.erase(std::find(r.begin(), r.end(), pick.second));
      r.insert(std::upper_bound(r.begin(), r.end(), w), w);
    }
  }
  std::vector<int> out;
  for (const auto &r : rows) {
    int w = -1;
    for (int x : r) w = c.bxor(w, x);
    out.push_back(w);
  }
  return out;
}

// Boyar and Peralta's greedy XOR network for rows over at most kMaxExactInputs distinct wires
// (returns one wire per row, -1 for an empty row). Rows are vectors over those wires; the base is
// every vector computed so far, and the distance of a row is the fewest XORs that make it from
// the base. While rows are missing, a row at distance 1 is computed at once; otherwise the sum of
// two base vectors that leaves the smallest total distance (ties: the largest sum of squares,
// which favours rows nearly done). Unlike Paar's method this may cancel terms. The distances are
// exact: fewest[v] is the fewest base vectors whose XOR is v, for every v, which adding a base
// vector b updates as fewest[v] = min(fewest[v], fewest[v ^ b] + 1).
constexpr int kMaxExactInputs = 20;

std::vector<int> boyar_peralta(Circuit &c, const std::vector<std::vector<int>> &rows) {
  std::vector<int> wires;
  for (const auto &r : rows)
    for (int x : r)
      if (std::find(wires.begin(), wires.end(), x) == wires.end()) wires.push_back(x);
  if (wires.size() > kMaxExactInputs) fail("too many inputs for exact distances");
  const uint32_t space = uint32_t{1} << wires.size();
  std::vector<uint32_t> row_vector, targets;
  for (const auto &r : rows) {
    uint32_t v = 0;
    for (int x : r) v ^= uint32_t{1} << (std::find(wires.begin(), wires.end(), x) - wires.begin());
    row_vector.push_back(v);
    if (v != 0 && std::find(targets.begin(), targets.end(), v) == targets.end())
      targets.push_back(v);
  }
  constexpr uint8_t kFar = 255;
  std::vector<uint8_t> fewest(space, kFar);
  fewest[0] = 0;
  std::vector<uint32_t> base;
  std::vector<int> base_wire;
  std::vector<int> base_index(space, -1);
  const auto add = [&](uint32_t v, int wire) {
    base_index[v] = static_cast<int>(base.size());
    base.push_back(v);
    base_wire.push_back(wire);
    for (uint32_t x = 0; x < space; ++x)
      if (fewest[x ^ v] != kFar && fewest[x ^ v] + 1 < fewest[x])
        fewest[x] = static_cast<uint8_t>(fewest[x ^ v] + 1);
  };
  for (std::size_t i = 0; i < wires.size(); ++i) add(uint32_t{1} << i, wires[i]);
  const auto missing = [&] {
    return std::any_of(targets.begin(), targets.end(),
                       [&](uint32_t t) { return base_index[t] < 0; });
  };
  while (missing()) {
    // A row one XOR away.
    bool added = false;
    for (uint32_t t : targets) {
      if (base_index[t] >= 0 || fewest[t] != 2) continue;
      for (std::size_t i = 0; i < base.size(); ++i) {
        const int j = base_index[t ^ base[i]];
        if (j < 0) continue;
        add(t, c.bxor(base_wire[i], base_wire[static_cast<std::size_t>(j)]));
        added = true;
        break;
      }
      if (added) break;
    }
    if (added) continue;
    long best_total = -1, best_squares = 0;
    std::size_t best_i = 0, best_j = 0;
    for (std::size_t i = 0; i < base.size(); ++i)
      for (std::size_t j = i + 1; j < base.size(); ++j) {
        const uint32_t candidate = base[i] ^ base[j];
        if (base_index[candidate] >= 0) continue;
        long total = 0, squares = 0;
        for (uint32_t t : targets) {
          // XORs still needed for t with the candidate in the base.
          const long d = std::min<long>(fewest[t] - 1, fewest[t ^ candidate]);
          total += d;
          squares += d * d;
        }
        if (best_total < 0 || total < best_total ||
            (total == best_total && squares > best_squares)) {
          best_total = total;
          best_squares = squares;
          best_i = i;
          best_j = j;
        }
      }
    add(base[best_i] ^ base[best_j], c.bxor(base_wire[best_i], base_wire[best_j]));
  }
  std::vector<int> out;
  for (uint32_t v : row_vector)
    out.push_back(v == 0 ? -1 : base_wire[static_cast<std::size_t>(base_index[v])]);
  return out;
}

// The rows of a linear map on eight wires: output bit j = XOR of the inputs i with bit j of m[i].
std::vector<std::vector<int>> map_rows(const ByteMap &m, const std::vector<int> &in) {
  std::vector<std::vector<int>> rows(8);
  for (unsigned j = 0; j < 8; ++j)
    for (unsigned i = 0; i < 8; ++i)
      if (((static_cast<unsigned>(m[i]) >> j) & 1u) && in[i] >= 0) rows[j].push_back(in[i]);
  return rows;
}

// Field elements as wires, bit i = wire i.
using Bits = std::vector<int>;

Bits lo_half(const Bits &a) { return Bits(a.begin(), a.begin() + static_cast<long>(a.size() / 2)); }
Bits hi_half(const Bits &a) { return Bits(a.begin() + static_cast<long>(a.size() / 2), a.end()); }
Bits join(const Bits &lo, const Bits &hi) {
  Bits r = lo;
  r.insert(r.end(), hi.begin(), hi.end());
  return r;
}
Bits add(Circuit &c, const Bits &a, const Bits &b) {
  Bits r;
  for (std::size_t i = 0; i < a.size(); ++i) r.push_back(c.bxor(a[i], b[i]));
  return r;
}

// A linear map f (on integers of n bits) applied to wires.
template <class F>
Bits linear(Circuit &c, const Bits &a, F f) {
  const unsigned n = static_cast<unsigned>(a.size());
  Bits r;
  for (unsigned j = 0; j < n; ++j) {
    int w = -1;
    for (unsigned i = 0; i < n; ++i)
      if ((f(1u << i) >> j) & 1u) w = c.bxor(w, a[i]);
    r.push_back(w);
  }
  return r;
}

Bits mul4(Circuit &c, const Bits &a, const Bits &b) {
  const int hh = c.band(a[1], b[1]);
  const int ll = c.band(a[0], b[0]);
  const int mm = c.band(c.bxor(a[0], a[1]), c.bxor(b[0], b[1]));
  return {c.bxor(ll, hh), c.bxor(mm, ll)};
}

Bits mul16(Circuit &c, const Bits &a, const Bits &b) {
  const Bits a0 = lo_half(a), a1 = hi_half(a), b0 = lo_half(b), b1 = hi_half(b);
  const Bits hh = mul4(c, a1, b1);
  const Bits ll = mul4(c, a0, b0);
  const Bits mm = mul4(c, add(c, a0, a1), add(c, b0, b1));
  const Bits nu_hh = linear(c, hh, [](unsigned x) { return gf4_mul(g_nu, x); });
  return join(add(c, ll, nu_hh), add(c, mm, ll));
}

// d = k a1^2 + a1 a0 + a0^2 for a = a1 t + a0 over a subfield with product `mul` and scale k.
template <class Mul, class SubMul>
Bits norm(Circuit &c, const Bits &a, unsigned k, Mul mul, SubMul sub_mul) {
  const Bits a0 = lo_half(a), a1 = hi_half(a);
  const unsigned half = static_cast<unsigned>(a0.size());
  // The linear part k a1^2 + a0^2 as one map of a's bits.
  const Bits squares = linear(c, a, [&](unsigned x) {
    const unsigned x0 = x & ((1u << half) - 1u), x1 = x >> half;
    return mul(k, mul(x1, x1)) ^ mul(x0, x0);
  });
  return add(c, Bits(squares.begin(), squares.begin() + half), sub_mul(c, a1, a0));
}

Bits inv16(Circuit &c, const Bits &a) {
  const Bits d = norm(c, a, g_nu, gf4_mul, mul4);
  const Bits d_inv = linear(c, d, [](unsigned x) { return gf4_mul(x, x); });
  const Bits a0 = lo_half(a), a1 = hi_half(a);
  return join(mul4(c, add(c, a0, a1), d_inv), mul4(c, a1, d_inv));
}

Bits inv256(Circuit &c, const Bits &a) {
  const Bits d = norm(c, a, g_lambda, gf16_mul, mul16);
  const Bits d_inv = inv16(c, d);
  const Bits a0 = lo_half(a), a1 = hi_half(a);
  return join(mul16(c, add(c, a0, a1), d_inv), mul16(c, a1, d_inv));
}

// Each output as the set of non-XOR wires (inputs and ANDs) whose XOR it is.
std::vector<int> xor_terms(const Circuit &c, int w) {
  std::vector<int> terms;
  std::vector<int> stack{w};
  while (!stack.empty()) {
    const int x = stack.back();
    stack.pop_back();
    if (x < 0) continue;
    if (c.gates[static_cast<std::size_t>(x)].kind == Kind::kXor) {
      stack.push_back(c.gates[static_cast<std::size_t>(x)].a);
      stack.push_back(c.gates[static_cast<std::size_t>(x)].b);
    } else {
      const auto it = std::find(terms.begin(), terms.end(), x);
      if (it == terms.end())
        terms.push_back(x);
      else
        terms.erase(it);
    }
  }
  return terms;
}

// The gates that outputs need, in creation order (a topological order).
std::vector<int> live_gates(const Circuit &c, const std::vector<int> &outputs) {
  std::vector<bool> live(c.gates.size(), false);
  std::vector<int> stack;
  for (int o : outputs)
    if (o >= 0) stack.push_back(o);
  while (!stack.empty()) {
    const int x = stack.back();
    stack.pop_back();
    if (live[static_cast<std::size_t>(x)]) continue;
    live[static_cast<std::size_t>(x)] = true;
    const Gate &g = c.gates[static_cast<std::size_t>(x)];
    if (g.kind != Kind::kInput) {
      if (g.a >= 0) stack.push_back(g.a);
      if (g.b >= 0) stack.push_back(g.b);
    }
  }
  std::vector<int> order;
  for (std::size_t i = 0; i < c.gates.size(); ++i)
    if (live[i] && c.gates[i].kind != Kind::kInput) order.push_back(static_cast<int>(i));
  return order;
}

// Simulation: every wire a 256-bit value (4 words), inputs given.
using Lanes = std::array<uint64_t, 4>;

std::vector<Lanes> simulate(const Circuit &c, const std::vector<Lanes> &inputs) {
  std::vector<Lanes> v(c.gates.size());
  for (std::size_t i = 0; i < c.gates.size(); ++i) {
    const Gate &g = c.gates[i];
    for (unsigned q = 0; q < 4; ++q) {
      if (g.kind == Kind::kInput) {
        v[i][q] = inputs[static_cast<std::size_t>(g.a)][q];
        continue;
      }
      const uint64_t a = g.a < 0 ? 0 : v[static_cast<std::size_t>(g.a)][q];
      const uint64_t b = g.b < 0 ? 0 : v[static_cast<std::size_t>(g.b)][q];
      v[i][q] = g.kind == Kind::kXor ? (a ^ b) : (a & b);
    }
  }
  return v;
}

// Every XOR of a circuit rebuilt at once: each AND operand and each output is a linear
// function of the signals (the inputs and the ANDs), and one network found by Paar's method over
// all those functions replaces the XORs the construction made piece by piece. A function only
// combines signals that precede the AND it feeds, so the result stays acyclic.
struct Rebuilt {
  Circuit circuit;
  std::vector<int> outputs;
};

Rebuilt resynthesize(const Circuit &c, const std::vector<std::vector<int>> &output_terms) {
  std::vector<int> ands;
  for (int w : live_gates(c, [&] {
         std::vector<int> all;
         for (const auto &r : output_terms) all.insert(all.end(), r.begin(), r.end());
         return all;
       }()))
    if (c.gates[static_cast<std::size_t>(w)].kind == Kind::kAnd) ands.push_back(w);
  // Signals of c as inputs of a scratch circuit in which Paar's network is built.
  Circuit scratch;
  std::map<int, int> signal_of;  // c wire -> scratch input
  std::vector<int> wire_of;      // scratch input index -> c wire
  for (std::size_t i = 0; i < c.gates.size(); ++i)
    if (c.gates[i].kind != Kind::kXor) {
      signal_of[static_cast<int>(i)] = scratch.input(static_cast<int>(wire_of.size()));
      wire_of.push_back(static_cast<int>(i));
    }
  std::vector<std::vector<int>> rows;
  auto as_row = [&](const std::vector<int> &terms) {
    std::vector<int> r;
    for (int t : terms) r.push_back(signal_of.at(t));
    return r;
  };
  for (int g : ands) {
    rows.push_back(as_row(xor_terms(c, c.gates[static_cast<std::size_t>(g)].a)));
    rows.push_back(as_row(xor_terms(c, c.gates[static_cast<std::size_t>(g)].b)));
  }
  for (const auto &r : output_terms) rows.push_back(as_row(r));
  const std::vector<int> targets = paar(scratch, rows);
  // Materialise in the order of the ANDs.
  Rebuilt out;
  std::map<int, int> built;   // scratch wire -> new wire
  std::map<int, int> new_of;  // c signal -> new wire
  for (std::size_t i = 0; i < c.gates.size(); ++i)
    if (c.gates[i].kind == Kind::kInput)
      new_of[static_cast<int>(i)] = out.circuit.input(c.gates[i].a);
  std::function<int(int)> build = [&](int w) -> int {
    if (w < 0) return -1;
    const auto it = built.find(w);
    if (it != built.end()) return it->second;
    const Gate &g = scratch.gates[static_cast<std::size_t>(w)];
    int r;
    if (g.kind == Kind::kInput)
      r = new_of.at(wire_of[static_cast<std::size_t>(g.a)]);
    else
      r = out.circuit.bxor(build(g.a), build(g.b));
    built.emplace(w, r);
    return r;
  };
  for (std::size_t k = 0; k < ands.size(); ++k)
    new_of[ands[k]] = out.circuit.band(build(targets[2 * k]), build(targets[2 * k + 1]));
  for (std::size_t j = 0; j < output_terms.size(); ++j)
    out.outputs.push_back(build(targets[2 * ands.size() + j]));
  return out;
}

int gate_count(const Rebuilt &r) {
  return static_cast<int>(live_gates(r.circuit, r.outputs).size());
}

// The S-box circuit for the tower of g_nu and g_lambda with phi given: inputs phi(v), outputs
// phi(A(v^-1)) = A' applied to the tower inverse.
Rebuilt sbox_circuit(const ByteMap &a_tower) {
  Circuit c;
  Bits x;
  for (int i = 0; i < 8; ++i) x.push_back(c.input(i));
  const Bits inv = inv256(c, x);
  std::vector<std::vector<int>> rows(8);
  const auto tail = map_rows(a_tower, inv);
  for (unsigned j = 0; j < 8; ++j)
    for (int w : tail[j])
      for (int t : xor_terms(c, w)) {
        const auto it = std::find(rows[j].begin(), rows[j].end(), t);
        if (it == rows[j].end())
          rows[j].push_back(t);
        else
          rows[j].erase(it);
      }
  // The construction's own XORs with only the tail re-factored, or every XOR rebuilt: the one
  // with fewer gates.
  Rebuilt tail_only;
  tail_only.circuit = c;
  tail_only.outputs = paar(tail_only.circuit, rows);
  Rebuilt all = resynthesize(c, rows);
  return gate_count(all) < gate_count(tail_only) ? all : tail_only;
}

// ---------------------------------------------------------------------------------------------
// Output.

// A name with a number in it, for example text("p[", 3, "]").
std::string text(const char *prefix, int number, const char *suffix = "") {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%d%s", prefix, number, suffix);
  return buffer;
}

struct Counts {
  int xors = 0;
  int ands = 0;
};

// A pseudo-random number below n from the generator state `seed`; 0 for the state 0 (no noise).
unsigned draw(uint64_t &seed, unsigned n) {
  if (seed == 0) return 0;
  seed = seed * 6364136223846793005u + 1442695040888963407u;
  return static_cast<unsigned>((seed >> 33) % n);
}

// The order in which a generated function computes: gates in the order the outputs need them,
// one output after the other (next the one that needs the fewest new gates), and each output as
// soon as its value exists: that keeps few values live at a time. A seed other than 0 varies the
// order: a little noise on the count of new gates, and either operand first.
struct Event {
  bool output;  // output `index` is written, or gate `index` computed
  int index;
};

std::vector<Event> schedule(const Circuit &c, const std::vector<int> &outputs, uint64_t seed) {
  std::vector<Event> events;
  std::vector<bool> written(outputs.size(), false);
  std::vector<bool> done(c.gates.size(), false);
  for (std::size_t i = 0; i < c.gates.size(); ++i)
    if (c.gates[i].kind == Kind::kInput) done[i] = true;
  auto write_output = [&](std::size_t j) {
    written[j] = true;
    events.push_back({true, static_cast<int>(j)});
  };
  // Outputs that are inputs or zero first.
  for (std::size_t j = 0; j < outputs.size(); ++j)
    if (outputs[j] < 0 || done[static_cast<std::size_t>(outputs[j])]) write_output(j);
  auto missing = [&](std::size_t j) {
    int count = 0;
    std::vector<int> stack{outputs[j]};
    std::vector<int> seen;
    while (!stack.empty()) {
      const int w = stack.back();
      stack.pop_back();
      if (w < 0 || done[static_cast<std::size_t>(w)] ||
          std::find(seen.begin(), seen.end(), w) != seen.end())
        continue;
      seen.push_back(w);
      ++count;
      stack.push_back(c.gates[static_cast<std::size_t>(w)].a);
      stack.push_back(c.gates[static_cast<std::size_t>(w)].b);
    }
    return count;
  };
  for (;;) {
    std::size_t j = outputs.size();
    int fewest = 0;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      if (written[k]) continue;
      const int m = 4 * missing(k) + static_cast<int>(draw(seed, 3));
      if (j == outputs.size() || m < fewest) {
        j = k;
        fewest = m;
      }
    }
    if (j == outputs.size()) break;
    // Post-order walk from output j.
    std::vector<std::pair<int, bool>> stack{{outputs[j], false}};
    while (!stack.empty()) {
      const auto [w, expanded] = stack.back();
      stack.pop_back();
      if (done[static_cast<std::size_t>(w)]) continue;
      const Gate &g = c.gates[static_cast<std::size_t>(w)];
      if (!expanded) {
        stack.push_back({w, true});
        const bool swap = draw(seed, 2) != 0;
        for (int x : swap ? std::array<int, 2>{g.a, g.b} : std::array<int, 2>{g.b, g.a})
          if (x >= 0) stack.push_back({x, false});
        continue;
      }
      done[static_cast<std::size_t>(w)] = true;
      events.push_back({false, w});
      for (std::size_t k = 0; k < outputs.size(); ++k)
        if (!written[k] && outputs[k] == w) write_output(k);
    }
  }
  return events;
}

// A list schedule for latency: of the gates whose operands exist, the one furthest from the
// outputs first (the critical path), as long as at most `max_live` values stay live; above that,
// the one that frees the most. A seed other than 0 adds a little noise to the distances.
std::vector<Event> list_schedule(const Circuit &c, const std::vector<int> &outputs, int max_live,
                                 uint64_t seed) {
  const std::vector<int> order = live_gates(c, outputs);
  const std::size_t n = c.gates.size();
  std::vector<int> height(n, 0), uses(n, 0);
  std::vector<std::vector<int>> users(n);
  for (int o : outputs)
    if (o >= 0) ++uses[static_cast<std::size_t>(o)];
  for (int w : order) {
    const Gate &g = c.gates[static_cast<std::size_t>(w)];
    for (int x : {g.a, g.b}) {
      ++uses[static_cast<std::size_t>(x)];
      users[static_cast<std::size_t>(x)].push_back(w);
    }
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    for (int u : users[static_cast<std::size_t>(*it)])
      height[static_cast<std::size_t>(*it)] =
          std::max(height[static_cast<std::size_t>(*it)], height[static_cast<std::size_t>(u)] + 1);
  std::vector<Event> events;
  std::vector<bool> done(n, false), live(n, false), written(outputs.size(), false);
  for (std::size_t i = 0; i < n; ++i)
    if (c.gates[i].kind == Kind::kInput) done[i] = true;
  for (std::size_t j = 0; j < outputs.size(); ++j)
    if (outputs[j] < 0 || done[static_cast<std::size_t>(outputs[j])]) {
      written[j] = true;
      events.push_back({true, static_cast<int>(j)});
      if (outputs[j] >= 0) --uses[static_cast<std::size_t>(outputs[j])];
    }
  int live_count = 0;
  for (std::size_t left = order.size(); left > 0; --left) {
    int pick = -1, pick_delta = 0, pick_height = 0;
    bool pick_fits = false;
    for (int w : order) {
      const auto wi = static_cast<std::size_t>(w);
      const Gate &g = c.gates[wi];
      if (done[wi] || !done[static_cast<std::size_t>(g.a)] || !done[static_cast<std::size_t>(g.b)])
        continue;
      int delta = 1;
      for (int x : {g.a, g.b}) {
        const auto xi = static_cast<std::size_t>(x);
        if (live[xi] && uses[xi] == 1) --delta;
        if (!live[xi] && uses[xi] > 1) ++delta;
      }
      const bool fits = live_count + delta <= max_live;
      const int h = height[wi] + static_cast<int>(draw(seed, 2));
      const bool better =
          pick < 0 || (fits && !pick_fits) ||
          (fits == pick_fits &&
           (fits ? (h > pick_height || (h == pick_height && delta < pick_delta))
                 : (delta < pick_delta || (delta == pick_delta && h > pick_height))));
      if (better) {
        pick = w;
        pick_delta = delta;
        pick_height = h;
        pick_fits = fits;
      }
    }
    const auto pi = static_cast<std::size_t>(pick);
    const Gate &g = c.gates[pi];
    for (int x : {g.a, g.b}) {
      const auto xi = static_cast<std::size_t>(x);
      if (--uses[xi] > 0 && !live[xi]) {
        live[xi] = true;
        ++live_count;
      } else if (uses[xi] == 0 && live[xi]) {
        live[xi] = false;
        --live_count;
      }
    }
    done[pi] = true;
    events.push_back({false, pick});
    for (std::size_t j = 0; j < outputs.size(); ++j)
      if (!written[j] && outputs[j] == pick) {
        written[j] = true;
        events.push_back({true, static_cast<int>(j)});
        --uses[pi];
      }
    if (uses[pi] > 0) {
      live[pi] = true;
      ++live_count;
    }
  }
  return events;
}

// The body of a generated C++ function: named temporaries for the gates, inputs by the
// expressions `in`, output j assigned to out_targets[j] (XORed with out_addend[j] if given).
Counts emit_body(const Circuit &c, const std::vector<int> &outputs,
                 const std::vector<std::string> &in, const std::vector<std::string> &out_targets,
                 const std::vector<std::string> &out_addend) {
  Counts n;
  auto name = [&](int w) -> std::string {
    const Gate &g = c.gates[static_cast<std::size_t>(w)];
    if (g.kind == Kind::kInput) return text("i", g.a);
    return text("t", w);
  };
  std::vector<bool> is_input_used(in.size(), false);
  for (int w : live_gates(c, outputs))
    for (int x : {c.gates[static_cast<std::size_t>(w)].a, c.gates[static_cast<std::size_t>(w)].b})
      if (x >= 0 && c.gates[static_cast<std::size_t>(x)].kind == Kind::kInput)
        is_input_used[static_cast<std::size_t>(c.gates[static_cast<std::size_t>(x)].a)] = true;
  for (int o : outputs)
    if (o >= 0 && c.gates[static_cast<std::size_t>(o)].kind == Kind::kInput)
      is_input_used[static_cast<std::size_t>(c.gates[static_cast<std::size_t>(o)].a)] = true;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (is_input_used[i]) std::fprintf(g_out, "  const V i%zu = %s;\n", i, in[i].c_str());
  for (const Event &e : schedule(c, outputs, 0)) {
    if (!e.output) {
      const Gate &g = c.gates[static_cast<std::size_t>(e.index)];
      (g.kind == Kind::kXor ? n.xors : n.ands)++;
      std::fprintf(g_out, "  const V t%d = Ops::%s(%s, %s);\n", e.index,
                   g.kind == Kind::kXor ? "bxor" : "band", name(g.a).c_str(), name(g.b).c_str());
      continue;
    }
    const auto j = static_cast<std::size_t>(e.index);
    std::string value = outputs[j] < 0 ? "" : name(outputs[j]);
    const std::string &addend = out_addend.empty() ? std::string() : out_addend[j];
    if (!addend.empty()) {
      if (value.empty()) {
        value = addend;
      } else {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "Ops::bxor(%s, %s)", addend.c_str(), value.c_str());
        value = buffer;
      }
      if (outputs[j] >= 0) n.xors++;
    }
    if (value.empty()) value = "Ops::zero()";
    std::fprintf(g_out, "  %s = %s;\n", out_targets[j].c_str(), value.c_str());
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// A network as x86-64 AVX2 assembly with the 16 vector registers allocated here: a value stays in
// a register until its last use unless registers run out, then the one needed furthest ahead
// leaves (Belady's rule), to a spill slot if it is still needed and has no copy in memory. One
// operand of every XOR or AND may be in memory. Memory operands are 32-byte slots relative to a
// named pointer: inputs, outputs and addends where the caller keeps them, spill slots relative
// to %[spill].

struct Slot {
  std::string base;  // the asm operand's name
  int index;         // in 32-byte slots
  // An input that is not in memory but made again where needed: the slot's slice XOR the
  // 32-bit key mask at this byte offset from %[key], broadcast (two instructions).
  int key_offset = -1;
  // A value made again where needed rather than spilled: the XOR of this slot and the slot
  // `xor_index` of the same base (two inputs).
  int xor_index = -1;
  bool operator<(const Slot &o) const { return std::tie(base, index) < std::tie(o.base, o.index); }
};

enum class Op : uint8_t { kLoad, kStore, kXor, kAnd, kZero };

struct Instruction {
  Op op;
  int dst;       // a register (kStore: the register stored)
  int src1;      // a register
  int src2_reg;  // a register, or -1 for the memory operand
  Slot mem;      // kLoad, kStore and the memory operand
};

struct Program {
  std::vector<Instruction> code;
  int spill_slots = 0;
};

// The order is list_schedule()'s with at most `max_live` values if that is not 0, otherwise
// schedule()'s; either with the seed.
Program allocate(const Circuit &c, const std::vector<int> &outputs, const std::vector<Slot> &in,
                 const std::vector<Slot> &out_targets, const std::vector<bool> &out_addend,
                 int max_live, uint64_t seed) {
  constexpr int kRegisters = 16;
  const std::vector<Event> events =
      max_live > 0 ? list_schedule(c, outputs, max_live, seed) : schedule(c, outputs, seed);
  std::vector<std::vector<int>> uses(c.gates.size());
  for (std::size_t t = 0; t < events.size(); ++t) {
    const Event &e = events[t];
    if (e.output) {
      const int v = outputs[static_cast<std::size_t>(e.index)];
      if (v >= 0) uses[static_cast<std::size_t>(v)].push_back(static_cast<int>(t));
    } else {
      const Gate &g = c.gates[static_cast<std::size_t>(e.index)];
      uses[static_cast<std::size_t>(g.a)].push_back(static_cast<int>(t));
      uses[static_cast<std::size_t>(g.b)].push_back(static_cast<int>(t));
    }
  }
  constexpr int kNever = 1 << 30;
  auto next_use = [&](int w, int after) {
    for (int u : uses[static_cast<std::size_t>(w)])
      if (u > after) return u;
    return kNever;
  };
  Program prog;
  std::vector<int> reg_value(kRegisters, -1);
  std::map<int, int> value_reg;
  std::map<int, Slot> value_mem;  // the inputs, and values spilled
  std::vector<bool> slot_free;
  for (std::size_t i = 0; i < c.gates.size(); ++i)
    if (c.gates[i].kind == Kind::kInput)
      value_mem[static_cast<int>(i)] = in[static_cast<std::size_t>(c.gates[i].a)];
  auto release_dead = [&](int now) {
    for (auto it = value_mem.begin(); it != value_mem.end();) {
      if (it->second.base == "spill" && next_use(it->first, now) == kNever) {
        slot_free[static_cast<std::size_t>(it->second.index)] = true;
        it = value_mem.erase(it);
      } else {
        ++it;
      }
    }
    for (int r = 0; r < kRegisters; ++r) {
      const int w = reg_value[static_cast<std::size_t>(r)];
      if (w >= 0 && next_use(w, now) == kNever) {
        reg_value[static_cast<std::size_t>(r)] = -1;
        value_reg.erase(w);
      }
    }
  };
  const auto plain_input = [&](int w) {
    const auto it = value_mem.find(w);
    return c.gates[static_cast<std::size_t>(w)].kind == Kind::kInput && it != value_mem.end() &&
           it->second.key_offset < 0;
  };
  // A free register at event `now`, never one of `keep`.
  auto take_register = [&](int now, std::initializer_list<int> keep) {
    for (int r = 0; r < kRegisters; ++r)
      if (reg_value[static_cast<std::size_t>(r)] < 0 &&
          std::find(keep.begin(), keep.end(), r) == keep.end())
        return r;
    int victim = -1, furthest = -1;
    for (int r = 0; r < kRegisters; ++r) {
      if (std::find(keep.begin(), keep.end(), r) != keep.end()) continue;
      const int u = next_use(reg_value[static_cast<std::size_t>(r)], now);
      if (u > furthest) {
        furthest = u;
        victim = r;
      }
    }
    const int w = reg_value[static_cast<std::size_t>(victim)];
    if (value_mem.find(w) == value_mem.end()) {
      // The XOR of two inputs in memory is made again rather than stored: stores bound these
      // networks (one a cycle), loads less so.
      const Gate &g = c.gates[static_cast<std::size_t>(w)];
      if (g.kind == Kind::kXor && plain_input(g.a) && plain_input(g.b) &&
          value_mem.at(g.a).base == value_mem.at(g.b).base) {
        Slot again = value_mem.at(g.a);
        again.xor_index = value_mem.at(g.b).index;
        value_mem[w] = again;
      }
    }
    if (value_mem.find(w) == value_mem.end()) {
      std::size_t slot = 0;
      while (slot < slot_free.size() && !slot_free[slot]) ++slot;
      if (slot == slot_free.size()) slot_free.push_back(false);
      slot_free[slot] = false;
      prog.spill_slots = std::max(prog.spill_slots, static_cast<int>(slot) + 1);
      value_mem[w] = Slot{"spill", static_cast<int>(slot)};
      prog.code.push_back({Op::kStore, victim, -1, -1, value_mem[w]});
    }
    value_reg.erase(w);
    reg_value[static_cast<std::size_t>(victim)] = -1;
    return victim;
  };
  auto load = [&](int w, int now, std::initializer_list<int> keep) {
    const int r = take_register(now, keep);
    prog.code.push_back({Op::kLoad, r, -1, -1, value_mem.at(w)});
    reg_value[static_cast<std::size_t>(r)] = w;
    value_reg[w] = r;
    return r;
  };
  for (std::size_t t = 0; t < events.size(); ++t) {
    const int now = static_cast<int>(t);
    const Event &e = events[t];
    if (!e.output) {
      const Gate &g = c.gates[static_cast<std::size_t>(e.index)];
      int a = g.a, b = g.b;
      if (value_reg.count(a) == 0 && value_reg.count(b) != 0) std::swap(a, b);
      // Values made again where needed cannot be memory operands.
      const auto keyed = [&](int w) {
        const auto it = value_mem.find(w);
        return it != value_mem.end() && (it->second.key_offset >= 0 || it->second.xor_index >= 0);
      };
      if (value_reg.count(a) == 0 && value_reg.count(b) == 0 && keyed(a) && !keyed(b))
        std::swap(a, b);
      const int ra = value_reg.count(a) ? value_reg[a] : load(a, now, {});
      const int rb = value_reg.count(b) ? value_reg[b] : keyed(b) ? load(b, now, {ra}) : -1;
      int dst;
      if (next_use(a, now) == kNever)
        dst = ra;
      else if (rb >= 0 && next_use(b, now) == kNever)
        dst = rb;
      else
        dst = take_register(now, {ra, rb});
      Instruction ins{g.kind == Kind::kXor ? Op::kXor : Op::kAnd, dst, ra, rb, {}};
      if (rb < 0) ins.mem = value_mem.at(b);
      prog.code.push_back(ins);
      const int old = reg_value[static_cast<std::size_t>(dst)];
      if (old >= 0) value_reg.erase(old);
      reg_value[static_cast<std::size_t>(dst)] = e.index;
      value_reg[e.index] = dst;
      release_dead(now);
      continue;
    }
    const auto j = static_cast<std::size_t>(e.index);
    const int v = outputs[j];
    int r;
    bool scratch = false;  // r holds nothing that lives on
    if (v < 0) {
      r = take_register(now, {});
      prog.code.push_back({Op::kZero, r, -1, -1, {}});
      scratch = true;
    } else {
      r = value_reg.count(v) ? value_reg[v] : load(v, now, {});
    }
    if (out_addend[j]) {
      // out = addend ^ value, in the value's register when this is its last use.
      const bool reuse = scratch || next_use(v, now) == kNever;
      const int dst = reuse ? r : take_register(now, {r});
      prog.code.push_back({Op::kXor, dst, r, -1, out_targets[j]});
      prog.code.push_back({Op::kStore, dst, -1, -1, out_targets[j]});
      if (reuse && v >= 0) {
        reg_value[static_cast<std::size_t>(r)] = -1;
        value_reg.erase(v);
      }
    } else {
      prog.code.push_back({Op::kStore, r, -1, -1, out_targets[j]});
    }
    release_dead(now);
  }
  return prog;
}

// Runs a program on 256-bit values (memory by slot) for the generator's check.
std::map<Slot, Lanes> run(const Program &prog, std::map<Slot, Lanes> memory) {
  std::array<Lanes, 16> reg{};
  for (const Instruction &i : prog.code) {
    switch (i.op) {
      case Op::kLoad:
        reg[static_cast<std::size_t>(i.dst)] = memory.at(i.mem);
        if (i.mem.xor_index >= 0) {
          const Lanes &other = memory.at(Slot{i.mem.base, i.mem.xor_index});
          for (std::size_t q = 0; q < 4; ++q) reg[static_cast<std::size_t>(i.dst)][q] ^= other[q];
        }
        break;
      case Op::kStore:
        memory[i.mem] = reg[static_cast<std::size_t>(i.dst)];
        break;
      case Op::kZero:
        reg[static_cast<std::size_t>(i.dst)] = Lanes{};
        break;
      case Op::kXor:
      case Op::kAnd: {
        const Lanes src2 =
            i.src2_reg >= 0 ? reg[static_cast<std::size_t>(i.src2_reg)] : memory.at(i.mem);
        const Lanes src1 = reg[static_cast<std::size_t>(i.src1)];
        for (std::size_t q = 0; q < 4; ++q)
          reg[static_cast<std::size_t>(i.dst)][q] =
              i.op == Op::kXor ? (src1[q] ^ src2[q]) : (src1[q] & src2[q]);
        break;
      }
    }
  }
  return memory;
}

// Allocates registers for a network, checks the program against the circuit on the given input
// values and pseudo-random addends, and writes it as an inline function of the named pointers
// and a spill area of `slots_name` 32-byte slots.
void emit_asm_function(const char *name, const char *slots_name, const Circuit &c,
                       const std::vector<int> &outputs, const std::vector<Slot> &in,
                       const std::vector<Slot> &out_targets, const std::vector<bool> &out_addend,
                       const std::vector<Lanes> &inputs, const std::vector<std::string> &pointers,
                       int max_live) {
  // Of kScheduleTrials varied orders the program that costs least: a store a cycle and four
  // instructions a cycle bound these networks.
  const auto cost = [](const Program &p) {
    std::size_t n = 0;
    for (const Instruction &i : p.code) {
      if (i.op == Op::kStore)
        n += kStoreCost;
      else if (i.op == Op::kLoad && (i.mem.key_offset >= 0 || i.mem.xor_index >= 0))
        n += 2;  // a value made again: two instructions
      else
        n += 1;
    }
    return n;
  };
  Program prog = allocate(c, outputs, in, out_targets, out_addend, max_live, 0);
  for (uint64_t t = 1; t <= kScheduleTrials; ++t) {
    Program other =
        allocate(c, outputs, in, out_targets, out_addend, max_live, t * 0x9E3779B97F4A7C15u);
    if (cost(other) < cost(prog)) prog = std::move(other);
  }
  std::map<Slot, Lanes> memory;
  for (std::size_t i = 0; i < in.size(); ++i) memory[in[i]] = inputs[i];
  uint64_t seed = 0x9E3779B97F4A7C15u;
  std::vector<Lanes> addends(outputs.size());
  for (std::size_t j = 0; j < outputs.size(); ++j)
    if (out_addend[j]) {
      for (auto &q : addends[j]) q = seed = seed * 6364136223846793005u + 1442695040888963407u;
      memory[out_targets[j]] = addends[j];
    }
  const auto result = run(prog, memory);
  const auto values = simulate(c, inputs);
  for (std::size_t j = 0; j < outputs.size(); ++j) {
    Lanes want = outputs[j] < 0 ? Lanes{} : values[static_cast<std::size_t>(outputs[j])];
    for (std::size_t q = 0; q < 4; ++q) want[q] ^= addends[j][q];
    if (result.at(out_targets[j]) != want) fail("an allocated program is wrong");
  }
  std::fprintf(g_out, "inline constexpr int %s = %d;\n", slots_name, std::max(prog.spill_slots, 1));
  // Always inlined: the engine places both networks in its round function, for one code layout.
  std::fprintf(g_out, "[[gnu::always_inline]] inline void %s(", name);
  // Pointers to memory the program only reads are to const.
  for (const std::string &p : pointers) {
    const bool written = std::any_of(prog.code.begin(), prog.code.end(), [&](const Instruction &i) {
      return i.op == Op::kStore && i.mem.base == p;
    });
    std::fprintf(g_out, "%svoid *%s, ", written ? "" : "const ", p.c_str());
  }
  std::fprintf(g_out, "void *spill) noexcept {\n  __asm__ volatile(\n");
  auto mem = [](const Slot &s) { return text("", 32 * s.index, "(%[") + s.base + "])"; };
  for (const Instruction &i : prog.code) {
    switch (i.op) {
      case Op::kLoad:
        if (i.mem.key_offset >= 0) {
          std::fprintf(g_out, "      \"vpbroadcastd %d(%%[key]), %%%%ymm%d\\n\\t\"\n",
                       i.mem.key_offset, i.dst);
          std::fprintf(g_out, "      \"vpxor %s, %%%%ymm%d, %%%%ymm%d\\n\\t\"\n",
                       mem(i.mem).c_str(), i.dst, i.dst);
        } else {
          std::fprintf(g_out, "      \"vmovdqa %s, %%%%ymm%d\\n\\t\"\n", mem(i.mem).c_str(), i.dst);
          if (i.mem.xor_index >= 0)
            std::fprintf(g_out, "      \"vpxor %s, %%%%ymm%d, %%%%ymm%d\\n\\t\"\n",
                         mem(Slot{i.mem.base, i.mem.xor_index}).c_str(), i.dst, i.dst);
        }
        break;
      case Op::kStore:
        std::fprintf(g_out, "      \"vmovdqa %%%%ymm%d, %s\\n\\t\"\n", i.dst, mem(i.mem).c_str());
        break;
      case Op::kZero:
        std::fprintf(g_out, "      \"vpxor %%%%ymm%d, %%%%ymm%d, %%%%ymm%d\\n\\t\"\n", i.dst, i.dst,
                     i.dst);
        break;
      case Op::kXor:
      case Op::kAnd: {
        const char *op = i.op == Op::kXor ? "vpxor" : "vpand";
        if (i.src2_reg >= 0)
          std::fprintf(g_out, "      \"%s %%%%ymm%d, %%%%ymm%d, %%%%ymm%d\\n\\t\"\n", op,
                       i.src2_reg, i.src1, i.dst);
        else
          std::fprintf(g_out, "      \"%s %s, %%%%ymm%d, %%%%ymm%d\\n\\t\"\n", op,
                       mem(i.mem).c_str(), i.src1, i.dst);
        break;
      }
    }
  }
  std::fprintf(g_out, "      :\n      : ");
  for (const std::string &p : pointers)
    std::fprintf(g_out, "[%s] \"r\"(%s), ", p.c_str(), p.c_str());
  std::fprintf(g_out, "[spill] \"r\"(spill)\n      : \"memory\"");
  for (int r = 0; r < 16; ++r) std::fprintf(g_out, ", \"xmm%d\"", r);
  std::fprintf(g_out, ");\n}\n");
  std::fprintf(stderr, "%s: %zu instructions, %d spill slots\n", name, prog.code.size(),
               prog.spill_slots);
}

std::string slot(int index) { return text("p[", index, "]"); }

// The network of K = g_step_bytes feedback steps in the basis phi: column[k][b] receives the
// image of the unit (byte k, bit b) in tower bytes, the circuit's outputs are the 128 rows of F.
struct Feedback {
  Circuit circuit;
  std::vector<int> outputs;
  std::array<std::array<std::array<uint8_t, 16>, 8>, 16> column{};
};

Feedback feedback_network(const ByteMap &phi) {
  const ByteMap phi_inv = invert(phi);
  Feedback f;
  auto &column = f.column;
  Circuit &c = f.circuit;
  const unsigned K = g_step_bytes;
  for (unsigned k = 0; k < 16; ++k)
    for (unsigned b = 0; b < 8; ++b) {
      std::array<uint8_t, 16> y{};
      y[k] = map_byte(phi_inv, 1u << b);
      for (unsigned s = 0; s < K; ++s) {
        const uint8_t top = y[15];
        for (unsigned i = 15; i > 0; --i)
          y[i] = static_cast<uint8_t>(y[i - 1] ^ tables::gf_mul(tables::coefficient(i), top));
        y[0] = tables::gf_mul(tables::coefficient(0), top);
      }
      for (unsigned r = 0; r < 16; ++r) column[k][b][r] = map_byte(phi, y[r]);
    }
  // The shifted part must be the identity, the rest comes from the top K bytes.
  for (unsigned k = 0; k + K < 16; ++k)
    for (unsigned b = 0; b < 8; ++b)
      for (unsigned r = 0; r < 16; ++r)
        if (column[k][b][r] != (r == k + K ? (1u << b) : 0u)) fail("G^K is not a shift");
  std::vector<int> in_wires;
  for (unsigned i = 0; i < 8 * K; ++i) in_wires.push_back(c.input(static_cast<int>(i)));
  std::vector<std::vector<int>> rows(128);
  for (unsigned k = 16 - K; k < 16; ++k)
    for (unsigned b = 0; b < 8; ++b)
      for (unsigned r = 0; r < 16; ++r)
        for (unsigned ob = 0; ob < 8; ++ob)
          if ((static_cast<unsigned>(column[k][b][r]) >> ob) & 1u)
            rows[8 * r + ob].push_back(in_wires[8 * (k - (16 - K)) + b]);
  // The inputs in groups of at most 16 (two bytes), one network by Boyar and Peralta's method
  // per group (each row's part over the group's inputs), and each row the XOR of its parts.
  // Exact distances make that method practical on 16 inputs, not on 32, and on the feedback
  // rows it spends about a fifth fewer XORs than Paar's method over all 32 inputs at once.
  std::vector<std::vector<int>> parts(rows.size());
  for (unsigned g = 0; g < 8 * K; g += kGroupInputs) {
    std::vector<std::vector<int>> group(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (int x : rows[r])
        if (x >= in_wires[g] && x - in_wires[g] < static_cast<int>(kGroupInputs))
          group[r].push_back(x);  // the inputs are consecutive wires
    const std::vector<int> part = boyar_peralta(c, group);
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (part[r] >= 0) parts[r].push_back(part[r]);
  }
  f.outputs = paar(c, parts);
  return f;
}

// What a round costs: the S-box circuit's gates 16 times and the linear layer's XORs (the
// feedback networks and the addends of the bytes that move up).
int round_gates(const ByteMap &phi) {
  const Feedback f = feedback_network(phi);
  const int moved = static_cast<int>(8 * (16 - g_step_bytes));
  const int per_call = static_cast<int>(live_gates(f.circuit, f.outputs).size()) + moved;
  return 16 * gate_count(sbox_circuit(tower_affine(phi))) +
         static_cast<int>(16 / g_step_bytes) * per_call;
}

}  // namespace

int main(int argc, char **argv) {
  // Arguments: --search alone, or the output file (standard output if absent) and the feedback
  // steps per call.
  const bool search = argc > 1 && std::strcmp(argv[1], "--search") == 0;
  if (search) {
    --argc;
    ++argv;
  }
  if (argc > 2) g_step_bytes = static_cast<unsigned>(std::atoi(argv[2]));
  if (g_step_bytes == 0 || 16 % g_step_bytes != 0) fail("bad step count");
  if (argc > 1 && (g_out = std::fopen(argv[1], "w")) == nullptr) fail("cannot write the output");
  // The tower's constants and the root beta: --search finds those with the fewest gates in a
  // round (the first of the fewest); the build takes kNu, kLambda and kBeta (see the top).
  ByteMap phi{};
  int fewest = 0;
  unsigned best_nu = 0, best_lambda = 0;
  const auto consider = [&](unsigned nu, unsigned lambda, unsigned beta) {
    g_nu = nu;
    g_lambda = lambda;
    if (!quadratic_is_irreducible(4, gf4_mul, nu) ||
        !quadratic_is_irreducible(16, gf16_mul, lambda))
      return;
    // beta must be a root of x^8 + x^7 + x^6 + x + 1 in the tower; phi(x^i) = beta^i.
    unsigned power = 1, sum = 0;
    for (unsigned i = 0; i <= 8; ++i) {
      if ((tables::kFieldPolynomial >> i) & 1u) sum ^= power;
      power = gf256_mul(power, beta);
    }
    if (sum != 0) return;
    ByteMap candidate{};
    for (unsigned i = 0, pw = 1; i < 8; ++i, pw = gf256_mul(pw, beta))
      candidate[i] = static_cast<uint8_t>(pw);
    const int gates = search ? round_gates(candidate) : 1;
    if (fewest == 0 || gates < fewest) {
      fewest = gates;
      phi = candidate;
      best_nu = nu;
      best_lambda = lambda;
    }
  };
  if (search) {
    for (unsigned nu = 1; nu < 4; ++nu)
      for (unsigned lambda = 1; lambda < 16; ++lambda)
        for (unsigned beta = 2; beta < 256; ++beta) consider(nu, lambda, beta);
    std::fprintf(stderr, "nu %u, lambda %u, beta 0x%02X: %d gates a round\n", best_nu, best_lambda,
                 phi[1], fewest);
  } else {
    consider(kNu, kLambda, kBeta);
  }
  if (fewest == 0) fail("the tower's constants are not valid");
  g_nu = best_nu;
  g_lambda = best_lambda;
  const unsigned beta = phi[1];
  const ByteMap phi_inv = invert(phi);
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b)
      if (map_byte(phi, tables::gf_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b))) !=
          gf256_mul(map_byte(phi, a), map_byte(phi, b)))
        fail("phi is not multiplicative");

  const ByteMap a_map = affine_linear_part();
  const ByteMap a_tower = tower_affine(phi);

  std::fprintf(
      g_out,
      "// Generated by util_pelar_bitsliced_gen from the PELAR cipher's definition: the Boolean\n"
      "// networks of the bit-sliced engine. Do not edit; the generator's comment explains them.\n"
      "#ifndef ZRK_UTIL_PELAR_BITSLICED_NETWORK_H\n#define ZRK_UTIL_PELAR_BITSLICED_NETWORK_H\n\n"
      "#include <cstdint>\n\nnamespace zrk_util_pelar_bitsliced_network {\n\n");
  std::fprintf(g_out,
               "// The tower: nu = %u, lambda = %u; phi(x^i) for i = 0..7 (beta = 0x%02X).\n", g_nu,
               g_lambda, beta);
  std::fprintf(g_out, "inline constexpr uint8_t kPhi[8] = {");
  for (unsigned i = 0; i < 8; ++i) std::fprintf(g_out, "%s0x%02X", i ? ", " : "", phi[i]);
  std::fprintf(g_out, "};\ninline constexpr unsigned kStepBytes = %u;\n\n", g_step_bytes);

  // The S-box: A' o inversion in the tower.
  {
    const Rebuilt sbox = sbox_circuit(a_tower);
    const Circuit &c = sbox.circuit;
    const std::vector<int> &out = sbox.outputs;
    // Check: for every v, the outputs are phi(A(inv(phi^-1(v)))).
    std::vector<Lanes> inputs(8);
    for (unsigned i = 0; i < 8; ++i)
      for (unsigned v = 0; v < 256; ++v)
        if ((v >> i) & 1u) inputs[i][v / 64] |= uint64_t{1} << (v % 64);
    const auto values = simulate(c, inputs);
    for (unsigned v = 0; v < 256; ++v) {
      const uint8_t u = map_byte(phi_inv, v);
      const uint8_t want = map_byte(phi, map_byte(a_map, tables::gf_inv(u)));
      unsigned got = 0;
      for (unsigned j = 0; j < 8; ++j)
        if (out[j] >= 0 && ((values[static_cast<std::size_t>(out[j])][v / 64] >> (v % 64)) & 1u))
          got |= 1u << j;
      if (got != want) fail("the S-box circuit is wrong");
    }
    std::fprintf(g_out,
                 "// in[0..7]: phi(v); out[0..7] = phi(A(v^-1)) (out may be in).\n"
                 "template <class Ops>\n[[gnu::always_inline]] constexpr void tower_sbox(\n"
                 "    const typename Ops::V *in, typename Ops::V *out) {\n"
                 "  using V = typename Ops::V;\n");
    std::vector<std::string> in, targets;
    for (int i = 0; i < 8; ++i) {
      in.push_back(text("in[", i, "]"));
      targets.push_back(text("out[", i, "]"));
    }
    const Counts n = emit_body(c, out, in, targets, {});
    std::fprintf(
        g_out, "}\ninline constexpr int kSboxXors = %d;\ninline constexpr int kSboxAnds = %d;\n\n",
        n.xors, n.ands);
    std::fprintf(stderr, "S-box: %d XOR, %d AND\n", n.xors, n.ands);
    // As assembly: input b is slice b at %[p] XOR the key mask at %[key] + 64 b (the engine's
    // round-key layout), the outputs go to the slices at %[o].
    std::vector<Slot> in_slots, out_slots;
    for (int b = 0; b < 8; ++b) {
      in_slots.push_back({"p", b, 64 * b});
      out_slots.push_back({"o", b});
    }
    std::fprintf(g_out,
                 "#if defined(__x86_64__)\n// The same with AVX2 instructions, the round key's "
                 "masks added to the inputs.\n");
    emit_asm_function("sbox_avx2", "kSboxSpillSlots", c, out, in_slots, out_slots,
                      std::vector<bool>(8, false), inputs, {"p", "key", "o"}, kSboxLiveValues);
    std::fprintf(g_out, "#endif\n\n");
  }

  // Basis changes of one byte.
  const auto emit_map = [](const char *fname, const ByteMap &m) {
    Circuit c;
    std::vector<int> x;
    for (int i = 0; i < 8; ++i) x.push_back(c.input(i));
    const std::vector<int> out = paar(c, map_rows(m, x));
    std::fprintf(
        g_out,
        "template <class Ops>\n[[gnu::always_inline]] constexpr void %s(typename Ops::V *x) {\n"
        "  using V = typename Ops::V;\n",
        fname);
    std::vector<std::string> in, targets;
    for (int i = 0; i < 8; ++i) {
      in.push_back(text("x[", i, "]"));
      targets.push_back(text("x[", i, "]"));
    }
    emit_body(c, out, in, targets, {});
    std::fprintf(g_out, "}\n\n");
  };
  emit_map("to_tower", phi);
  emit_map("from_tower", phi_inv);

  // K feedback steps in the tower basis.
  {
    const unsigned K = g_step_bytes;
    const Feedback f = feedback_network(phi);
    const Circuit &c = f.circuit;
    const std::vector<int> &out = f.outputs;
    const auto &column = f.column;
    // Check by simulation on the unit inputs (lane i one input).
    std::vector<Lanes> inputs(8 * K);
    for (unsigned i = 0; i < 8 * K; ++i) inputs[i][i / 64] = uint64_t{1} << (i % 64);
    const auto values = simulate(c, inputs);
    for (unsigned r = 0; r < 16; ++r)
      for (unsigned ob = 0; ob < 8; ++ob) {
        const int w = out[8 * r + ob];
        const Lanes got = w < 0 ? Lanes{} : values[static_cast<std::size_t>(w)];
        Lanes want{};
        for (unsigned k = 16 - K; k < 16; ++k)
          for (unsigned b = 0; b < 8; ++b) {
            const unsigned i = 8 * (k - (16 - K)) + b;
            if ((static_cast<unsigned>(column[k][b][r]) >> ob) & 1u)
              want[i / 64] |= uint64_t{1} << (i % 64);
          }
        if (got != want) fail("the feedback network is wrong");
      }
    std::fprintf(g_out,
                 "// p: the state window; the new state is at p - %u.\n"
                 "template <class Ops>\n[[gnu::always_inline]] constexpr void "
                 "feedback_steps(typename Ops::V *p) {\n"
                 "  using V = typename Ops::V;\n",
                 8 * K);
    std::vector<std::string> in, targets, addend;
    for (unsigned i = 0; i < 8 * K; ++i) in.push_back(slot(static_cast<int>(8 * (16 - K) + i)));
    for (unsigned r = 0; r < 16; ++r)
      for (unsigned ob = 0; ob < 8; ++ob) {
        const int target = static_cast<int>(8 * r + ob) - static_cast<int>(8 * K);
        targets.push_back(slot(target));
        addend.push_back(r >= K ? slot(target) : std::string());
      }
    const Counts n = emit_body(c, out, in, targets, addend);
    std::fprintf(g_out, "}\ninline constexpr int kFeedbackXors = %d;\n\n", n.xors);
    std::fprintf(stderr, "feedback steps (%u bytes): %d XOR, %d per linear layer\n", K, n.xors,
                 n.xors * static_cast<int>(16 / K));
    std::vector<Slot> in_slots, out_slots;
    std::vector<bool> has_addend;
    for (unsigned i = 0; i < 8 * K; ++i)
      in_slots.push_back({"p", static_cast<int>(8 * (16 - K) + i)});
    for (unsigned r = 0; r < 16; ++r)
      for (unsigned ob = 0; ob < 8; ++ob) {
        out_slots.push_back({"p", static_cast<int>(8 * r + ob) - static_cast<int>(8 * K)});
        has_addend.push_back(r >= K);
      }
    std::fprintf(g_out,
                 "#if defined(__x86_64__)\n// The same with AVX2 instructions, p and spill "
                 "32-byte aligned.\n");
    emit_asm_function("feedback_steps_avx2", "kFeedbackSpillSlots", c, out, in_slots, out_slots,
                      has_addend, inputs, {"p"}, 0);
    std::fprintf(g_out, "#endif\n\n");
  }
  std::fprintf(g_out, "}  // namespace zrk_util_pelar_bitsliced_network\n\n#endif\n");
  if (std::fflush(g_out) != 0 || (g_out != stdout && std::fclose(g_out) != 0))
    fail("cannot write the output");
  return 0;
}
