// The SHA-2 compression core, shared by the SHA-2 module and by PBKDF2, which compresses its
// fixed-shape U blocks straight from 64-bit words.
//
// The rounds are written once for both word sizes: all rounds of a 16-round group are spelled
// out so that the eight working variables rotate by renaming instead of by moves. SHA-224/256
// (`compress`) keep the message schedule in a 16-word ring expanded just before each word is
// used. SHA-384/512 (`compress512`) compute it two words at a time in 128-bit vectors, one group
// ahead of the rounds, which keeps the integer units free for the rounds; that is the cost that
// dominates PBKDF2.
#ifndef ZRK_UTIL_SHA2_INTERNAL_H
#define ZRK_UTIL_SHA2_INTERNAL_H

#include <bit>
#include <cstdint>
#include <cstring>

#include "zrk_util_sha2.h"

namespace zrk_util_sha2 {

// The functions and sizes that tell SHA-224/256 (32-bit words) from SHA-384/512 (64-bit words).
struct Sha256Params {
  using Word = uint32_t;
  static constexpr unsigned kBlock = 64;
  static constexpr int kRounds = 64;
  static const Word *k() noexcept { return ZRK_UTIL_SHA256_k; }
  static Word big_sigma0(Word x) noexcept {
    return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
  }
  static Word big_sigma1(Word x) noexcept {
    return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
  }
  static Word small_sigma0(Word x) noexcept {
    return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3);
  }
  static Word small_sigma1(Word x) noexcept {
    return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10);
  }
};

struct Sha512Params {
  using Word = uint64_t;
  static constexpr unsigned kBlock = 128;
  static constexpr int kRounds = 80;
  static const Word *k() noexcept { return ZRK_UTIL_SHA512_k; }
  static Word big_sigma0(Word x) noexcept {
    return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39);
  }
  static Word big_sigma1(Word x) noexcept {
    return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41);
  }
  static Word small_sigma0(Word x) noexcept { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
  static Word small_sigma1(Word x) noexcept {
    return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6);
  }
};

// One round. The caller rotates the roles of the eight variables from round to round, so only d
// and h change here: d += T1 and h = T1 + T2, which become the new e and the new a.
// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next round's b ^ c, so
// `bc` carries it from round to round.
template <class P, class W = typename P::Word>
[[gnu::always_inline]] inline void round(W a, W b, W &bc, W &d, W e, W f, W g, W &h,
                                         W kw) noexcept {
  const W t1 = h + P::big_sigma1(e) + (g ^ (e & (f ^ g))) + kw;
  const W ab = a ^ b;
  d += t1;
  h = t1 + P::big_sigma0(a) + (b ^ (ab & bc));
  bc = ab;
}

// Schedule word t (t >= 16) replaces word t - 16 in the ring of 16.
template <class P, int j, class W = typename P::Word>
[[gnu::always_inline]] inline W expand(W *w) noexcept {
  w[j] += P::small_sigma1(w[(j + 14) & 15]) + w[(j + 9) & 15] + P::small_sigma0(w[(j + 1) & 15]);
  return w[j];
}

template <class P, int j, bool kExpand, class W = typename P::Word>
[[gnu::always_inline]] inline W schedule(W *w, const W *k) noexcept {
  if constexpr (kExpand)
    return expand<P, j>(w) + k[j];
  else
    return w[j] + k[j];
}

// Sixteen rounds over the ring w with the constants k[0..15]; the first group uses the message
// words as they are, the later ones expand the ring as they go.
template <class P, bool kExpand, class W = typename P::Word>
[[gnu::always_inline]] inline void sixteen_rounds(W &a, W &b, W &c, W &d, W &e, W &f, W &g, W &h,
                                                  W &bc, W *w, const W *k) noexcept {
  round<P>(a, b, bc, d, e, f, g, h, schedule<P, 0, kExpand>(w, k));
  round<P>(h, a, bc, c, d, e, f, g, schedule<P, 1, kExpand>(w, k));
  round<P>(g, h, bc, b, c, d, e, f, schedule<P, 2, kExpand>(w, k));
  round<P>(f, g, bc, a, b, c, d, e, schedule<P, 3, kExpand>(w, k));
  round<P>(e, f, bc, h, a, b, c, d, schedule<P, 4, kExpand>(w, k));
  round<P>(d, e, bc, g, h, a, b, c, schedule<P, 5, kExpand>(w, k));
  round<P>(c, d, bc, f, g, h, a, b, schedule<P, 6, kExpand>(w, k));
  round<P>(b, c, bc, e, f, g, h, a, schedule<P, 7, kExpand>(w, k));
  round<P>(a, b, bc, d, e, f, g, h, schedule<P, 8, kExpand>(w, k));
  round<P>(h, a, bc, c, d, e, f, g, schedule<P, 9, kExpand>(w, k));
  round<P>(g, h, bc, b, c, d, e, f, schedule<P, 10, kExpand>(w, k));
  round<P>(f, g, bc, a, b, c, d, e, schedule<P, 11, kExpand>(w, k));
  round<P>(e, f, bc, h, a, b, c, d, schedule<P, 12, kExpand>(w, k));
  round<P>(d, e, bc, g, h, a, b, c, schedule<P, 13, kExpand>(w, k));
  round<P>(c, d, bc, f, g, h, a, b, schedule<P, 14, kExpand>(w, k));
  round<P>(b, c, bc, e, f, g, h, a, schedule<P, 15, kExpand>(w, k));
}

// One compression of the block whose 16 message words (host order) are in w; w is used as the
// schedule ring and holds schedule words afterwards. Used for SHA-224/256.
template <class P, class W = typename P::Word>
[[gnu::always_inline]] inline void compress(W *state, W *w) noexcept {
  W a = state[0], b = state[1], c = state[2], d = state[3];
  W e = state[4], f = state[5], g = state[6], h = state[7];
  W bc = b ^ c;
  const W *k = P::k();
  sixteen_rounds<P, false>(a, b, c, d, e, f, g, h, bc, w, k);
  for (int t = 16; t < P::kRounds; t += 16)
    sixteen_rounds<P, true>(a, b, c, d, e, f, g, h, bc, w, k + t);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// SHA-512 with the message schedule computed two words at a time in 128-bit vectors (the GCC and
// Clang vector extension: SSE2 on x86-64, NEON on AArch64, plain scalar code elsewhere), which
// takes the schedule off the integer units that the rounds keep busy. Each 16-round group
// computes the next group's schedule words, two after every second round, into wk as W + K.
using Pair = uint64_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Pair load_pair(const uint64_t *p) noexcept {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store_pair(uint64_t *p, Pair v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

// (a[1], b[0]): the pair that straddles two neighbouring pairs of the ring.
[[gnu::always_inline]] inline Pair straddle(Pair a, Pair b) noexcept {
#if defined(__clang__) || __GNUC__ >= 12
  return __builtin_shufflevector(a, b, 1, 2);
#else
  return __builtin_shuffle(a, b, Pair{1, 2});
#endif
}

[[gnu::always_inline]] inline Pair rotr_pair(Pair x, int n) noexcept {
  return (x >> n) | (x << (64 - n));
}

// Schedule words t and t + 1 (t = 16 (group + 1) + 2 p) replace words t - 16 and t - 15 in the
// ring x of eight pairs; their sums with the round constants k[2 p], k[2 p + 1] go to wk.
template <int p>
[[gnu::always_inline]] inline void next_pair(Pair *x, uint64_t *wk, const uint64_t *k) noexcept {
  const Pair w15 = straddle(x[p], x[(p + 1) & 7]);           // W[t-15], W[t-14]
  const Pair w7 = straddle(x[(p + 4) & 7], x[(p + 5) & 7]);  // W[t-7], W[t-6]
  const Pair w2 = x[(p + 7) & 7];                            // W[t-2], W[t-1]
  const Pair s0 = rotr_pair(w15, 1) ^ rotr_pair(w15, 8) ^ (w15 >> 7);
  const Pair s1 = rotr_pair(w2, 19) ^ rotr_pair(w2, 61) ^ (w2 >> 6);
  x[p] += s0 + w7 + s1;
  store_pair(wk + 2 * p, x[p] + load_pair(k + 2 * p));
}

template <bool kNext>
[[gnu::always_inline]] inline void sixteen_rounds_512(uint64_t &a, uint64_t &b, uint64_t &c,
                                                      uint64_t &d, uint64_t &e, uint64_t &f,
                                                      uint64_t &g, uint64_t &h, uint64_t &bc,
                                                      Pair *x, uint64_t *wk,
                                                      const uint64_t *k) noexcept {
  using P = Sha512Params;
  uint64_t *next = wk + 16;
  round<P>(a, b, bc, d, e, f, g, h, wk[0]);
  round<P>(h, a, bc, c, d, e, f, g, wk[1]);
  if constexpr (kNext) next_pair<0>(x, next, k);
  round<P>(g, h, bc, b, c, d, e, f, wk[2]);
  round<P>(f, g, bc, a, b, c, d, e, wk[3]);
  if constexpr (kNext) next_pair<1>(x, next, k);
  round<P>(e, f, bc, h, a, b, c, d, wk[4]);
  round<P>(d, e, bc, g, h, a, b, c, wk[5]);
  if constexpr (kNext) next_pair<2>(x, next, k);
  round<P>(c, d, bc, f, g, h, a, b, wk[6]);
  round<P>(b, c, bc, e, f, g, h, a, wk[7]);
  if constexpr (kNext) next_pair<3>(x, next, k);
  round<P>(a, b, bc, d, e, f, g, h, wk[8]);
  round<P>(h, a, bc, c, d, e, f, g, wk[9]);
  if constexpr (kNext) next_pair<4>(x, next, k);
  round<P>(g, h, bc, b, c, d, e, f, wk[10]);
  round<P>(f, g, bc, a, b, c, d, e, wk[11]);
  if constexpr (kNext) next_pair<5>(x, next, k);
  round<P>(e, f, bc, h, a, b, c, d, wk[12]);
  round<P>(d, e, bc, g, h, a, b, c, wk[13]);
  if constexpr (kNext) next_pair<6>(x, next, k);
  round<P>(c, d, bc, f, g, h, a, b, wk[14]);
  round<P>(b, c, bc, e, f, g, h, a, wk[15]);
  if constexpr (kNext) next_pair<7>(x, next, k);
}

// One SHA-512 compression of the 16 message words w into state. wk (80 words) receives the
// schedule plus constants; callers wipe it when the message is secret.
[[gnu::always_inline]] inline void compress512(uint64_t *state, const uint64_t *w,
                                               uint64_t *wk) noexcept {
  const uint64_t *k = ZRK_UTIL_SHA512_k;
  Pair x[8];
  for (int i = 0; i < 8; ++i) {
    x[i] = load_pair(w + 2 * i);
    store_pair(wk + 2 * i, x[i] + load_pair(k + 2 * i));
  }
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  uint64_t bc = b ^ c;
  for (int t = 0; t < 64; t += 16)
    sixteen_rounds_512<true>(a, b, c, d, e, f, g, h, bc, x, wk + t, k + t + 16);
  sixteen_rounds_512<false>(a, b, c, d, e, f, g, h, bc, x, wk + 64, k);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace zrk_util_sha2

#endif
