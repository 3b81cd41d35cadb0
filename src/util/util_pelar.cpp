// The PELAR block cipher: key schedule, single-block encryption and decryption, counter mode.
//
// One round s = L(SB(s)) ^ K_r is the XOR of sixteen table entries and the round key: state
// byte k = v contributes L(e_k(S1[v])), all four output words of it. The engines read those
// contributions from the interleaved tables kTBQuads / kITBQuads of
// param/util_pelar_tables_32bit.h, where the four words TBk_0..3[v] sit side by side in one
// aligned 16-byte entry: a round is sixteen 128-bit loads and XORs rather than sixty-four word
// lookups spread over four tables, and each lookup touches one cache line instead of four.
// The named word tables are where those entries come from; the engines never read them.
//
// Block bytes 4i..4i+3 form state word i little-endian, so byte k of the state is bits
// 8(k mod 4).. of word k div 4, and bytes 0..7 (8..15) of the state are the little-endian
// reading of the low (high) 64-bit half. On x86-64 the state lives in one SSE2 register, whose
// lanes are exactly those words in memory order; elsewhere (or with ZRK_UTIL_PELAR_PORTABLE
// defined) it is four plain words and every byte order is handled explicitly.
//
// Round keys are 40 words: K0..K9 (or D0..D9), word 4r + j being word j of round key r, in host
// order. The engines with the _32bit suffix take bare word arrays, the key record stores the
// same words inside unsigned char arrays of no particular alignment; both are read as bytes
// (unaligned loads or memcpy), never through a word pointer.
//
// Counter mode XORs the keystream into the caller's input buffer in place and then copies the
// whole result to out: after the call both buffers hold it. It encrypts several counter blocks
// side by side, so that their independent table loads overlap.
//
// Three engines give identical results. The table engine of this file is the portable one and
// the reference; its lookups are indexed by secret bytes. Where the processor has AVX2 and AES-NI
// (checked once), counter mode and both key schedules run on the constant-time engine of
// util_pelar_simd.cpp instead, which neither branches on nor indexes memory with secret data
// (counter mode bit-sliced 256 blocks at a time, a remainder byte-sliced); where it also has
// AVX-512 and GFNI, counter mode runs on the engine of util_pelar_gfni.cpp, constant-time too
// and several times faster (64 blocks at a time byte-sliced, the S-box and the products one
// instruction each). Single-block
// encryption and decryption always use the tables: one block at a time, the constant-time forms
// would be several times slower. Building with ZRK_UTIL_PELAR_PORTABLE leaves the table engine
// only.

#include <string.h>  // explicit_bzero

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "param/util_pelar_tables_32bit.h"
#include "util_misc_internal.h"
#include "util_pelar_simd_internal.h"
#include "zrk_util_pelar.h"

#if defined(__SSE2__) && defined(__x86_64__) && !defined(ZRK_UTIL_PELAR_PORTABLE)
#define ZRK_UTIL_PELAR_SSE2 1
#include <emmintrin.h>
#else
#define ZRK_UTIL_PELAR_SSE2 0
#endif

namespace {

using zrk_util_pelar_tables::kITBQuads;
using zrk_util_pelar_tables::kTBQuads;
using zrk_util_pelar_tables::QuadTable;
using zrk_util_pelar_tables::WordQuad;

constexpr std::size_t kBlockBytes = 16;
constexpr std::size_t kRoundKeyWords = 40;
constexpr std::size_t kRoundKeyBytes = kRoundKeyWords * sizeof(uint32_t);
// Counter blocks encrypted side by side. One block is a chain of dependent loads from 64 KiB of
// tables, more than a first-level data cache holds; six independent chains keep the load units
// busy while each waits (of 2, 4, 6 and 8 measured, six was fastest).
constexpr std::size_t kCtrBatch = 6;

// ---------------------------------------------------------------------------------------------
// The state: four 32-bit words, word j in lane j.

#if ZRK_UTIL_PELAR_SSE2

struct Lanes {
  __m128i v;
};

[[gnu::always_inline]] inline Lanes operator^(Lanes a, Lanes b) noexcept {
  return {_mm_xor_si128(a.v, b.v)};
}

[[gnu::always_inline]] inline Lanes load_quad(const WordQuad &q) noexcept {
  return {_mm_load_si128(reinterpret_cast<const __m128i *>(q.w))};
}

// x86 is little-endian: a block's bytes are its words in lane order, and so are host-order
// round-key words.
[[gnu::always_inline]] inline Lanes load_block(const unsigned char *p) noexcept {
  return {_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))};
}

[[gnu::always_inline]] inline void store_block(unsigned char *p, Lanes s) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), s.v);
}

[[gnu::always_inline]] inline Lanes load_words(const unsigned char *p) noexcept {
  return load_block(p);
}

[[gnu::always_inline]] inline void store_words(unsigned char *p, Lanes s) noexcept {
  store_block(p, s);
}

[[gnu::always_inline]] inline Lanes from_words(uint32_t w0, uint32_t w1, uint32_t w2,
                                               uint32_t w3) noexcept {
  return {_mm_set_epi32(static_cast<int>(w3), static_cast<int>(w2), static_cast<int>(w1),
                        static_cast<int>(w0))};
}

// Words 0, 1 (low) and 2, 3 (high) as 64-bit numbers: state bytes 0..7 and 8..15.
[[gnu::always_inline]] inline Lanes from_halves(uint64_t lo, uint64_t hi) noexcept {
  return {_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo))};
}

[[gnu::always_inline]] inline uint64_t low_half(Lanes s) noexcept {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(s.v));
}

[[gnu::always_inline]] inline uint64_t high_half(Lanes s) noexcept {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s.v, s.v)));
}

#else

struct Lanes {
  uint32_t w[4];
};

[[gnu::always_inline]] inline Lanes operator^(Lanes a, Lanes b) noexcept {
  return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
}

[[gnu::always_inline]] inline Lanes load_quad(const WordQuad &q) noexcept {
  return {{q.w[0], q.w[1], q.w[2], q.w[3]}};
}

[[gnu::always_inline]] inline Lanes load_block(const unsigned char *p) noexcept {
  return {{zrk_util_get_uint32_t_le(p), zrk_util_get_uint32_t_le(p + 4),
           zrk_util_get_uint32_t_le(p + 8), zrk_util_get_uint32_t_le(p + 12)}};
}

[[gnu::always_inline]] inline void store_block(unsigned char *p, Lanes s) noexcept {
  for (std::size_t i = 0; i < 4; ++i) zrk_util_put_uint32_t_le(p + 4 * i, s.w[i]);
}

[[gnu::always_inline]] inline Lanes load_words(const unsigned char *p) noexcept {
  Lanes s;
  std::memcpy(s.w, p, sizeof s.w);
  return s;
}

[[gnu::always_inline]] inline void store_words(unsigned char *p, Lanes s) noexcept {
  std::memcpy(p, s.w, sizeof s.w);
}

[[gnu::always_inline]] inline Lanes from_words(uint32_t w0, uint32_t w1, uint32_t w2,
                                               uint32_t w3) noexcept {
  return {{w0, w1, w2, w3}};
}

[[gnu::always_inline]] inline Lanes from_halves(uint64_t lo, uint64_t hi) noexcept {
  return {{static_cast<uint32_t>(lo), static_cast<uint32_t>(lo >> 32), static_cast<uint32_t>(hi),
           static_cast<uint32_t>(hi >> 32)}};
}

[[gnu::always_inline]] inline uint64_t low_half(Lanes s) noexcept {
  return s.w[0] | (static_cast<uint64_t>(s.w[1]) << 32);
}

[[gnu::always_inline]] inline uint64_t high_half(Lanes s) noexcept {
  return s.w[2] | (static_cast<uint64_t>(s.w[3]) << 32);
}

#endif

// ---------------------------------------------------------------------------------------------
// Rounds.

// Word n (0..3) of the state as a number.
[[gnu::always_inline]] inline uint32_t word_of(uint64_t lo, uint64_t hi, unsigned n) noexcept {
  return static_cast<uint32_t>((n < 2 ? lo : hi) >> (32 * (n % 2)));
}

// The entry of row k for state byte k, which is byte k mod 8 of its half.
[[gnu::always_inline]] inline Lanes entry(const QuadTable &t, unsigned k, uint64_t half) noexcept {
  return load_quad(t[k][(half >> (8 * (k % 8))) & 0xFFu]);
}

// T(s) = L(SB(s)) with kTBQuads, IT(s) = L^-1(ISB(s)) with kITBQuads: the XOR of the sixteen
// entries, in a tree so that the XORs need not wait for one another.
[[gnu::always_inline]] inline Lanes transform(const QuadTable &t, Lanes s) noexcept {
  const uint64_t lo = low_half(s);
  const uint64_t hi = high_half(s);
  const Lanes a = (entry(t, 0, lo) ^ entry(t, 1, lo)) ^ (entry(t, 2, lo) ^ entry(t, 3, lo));
  const Lanes b = (entry(t, 4, lo) ^ entry(t, 5, lo)) ^ (entry(t, 6, lo) ^ entry(t, 7, lo));
  const Lanes c = (entry(t, 8, hi) ^ entry(t, 9, hi)) ^ (entry(t, 10, hi) ^ entry(t, 11, hi));
  const Lanes d = (entry(t, 12, hi) ^ entry(t, 13, hi)) ^ (entry(t, 14, hi) ^ entry(t, 15, hi));
  return (a ^ b) ^ (c ^ d);
}

[[gnu::always_inline]] inline uint8_t byte_of(uint32_t w, unsigned b) noexcept {
  return static_cast<uint8_t>(w >> (8 * b));
}

// Applies an S-box to each byte of a word.
[[gnu::always_inline]] inline uint32_t sub_word(const zrk_util_pelar_tables::ByteTable &sbox,
                                                uint32_t w) noexcept {
  return static_cast<uint32_t>(sbox[byte_of(w, 0)]) |
         (static_cast<uint32_t>(sbox[byte_of(w, 1)]) << 8) |
         (static_cast<uint32_t>(sbox[byte_of(w, 2)]) << 16) |
         (static_cast<uint32_t>(sbox[byte_of(w, 3)]) << 24);
}

// Applies an S-box to each byte of the state.
[[gnu::always_inline]] inline Lanes sub_lanes(const zrk_util_pelar_tables::ByteTable &sbox,
                                              Lanes s) noexcept {
  const uint64_t lo = low_half(s);
  const uint64_t hi = high_half(s);
  return from_words(sub_word(sbox, word_of(lo, hi, 0)), sub_word(sbox, word_of(lo, hi, 1)),
                    sub_word(sbox, word_of(lo, hi, 2)), sub_word(sbox, word_of(lo, hi, 3)));
}

// Round key r of a 40-word array given by its bytes.
[[gnu::always_inline]] inline Lanes round_key(const unsigned char *rk, std::size_t r) noexcept {
  return load_words(rk + kBlockBytes * r);
}

// One encryption round s = T(s) ^ K_r on each of n states; the states are independent, so
// their loads overlap.
[[gnu::always_inline]] inline void encrypt_round(Lanes *s, std::size_t n, const unsigned char *rk,
                                                 std::size_t r) noexcept {
  const Lanes k = round_key(rk, r);
  for (std::size_t i = 0; i < n; ++i) s[i] = transform(kTBQuads, s[i]) ^ k;
}

// Encrypts n states side by side, round by round. The nine rounds are written out.
[[gnu::always_inline]] inline void encrypt_states(Lanes *s, std::size_t n,
                                                  const unsigned char *rk) noexcept {
  const Lanes k0 = round_key(rk, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = s[i] ^ k0;
  encrypt_round(s, n, rk, 1);
  encrypt_round(s, n, rk, 2);
  encrypt_round(s, n, rk, 3);
  encrypt_round(s, n, rk, 4);
  encrypt_round(s, n, rk, 5);
  encrypt_round(s, n, rk, 6);
  encrypt_round(s, n, rk, 7);
  encrypt_round(s, n, rk, 8);
  encrypt_round(s, n, rk, 9);
}

// in and out may coincide: the whole block is read before anything is written.
void encrypt_block(const unsigned char *in, unsigned char *out, const unsigned char *rk) noexcept {
  Lanes s = load_block(in);
  encrypt_states(&s, 1, rk);
  store_block(out, s);
}

// With D_r = L^-1(K_r): S1 of the ciphertext makes the first table round (whose tables start
// with S2) yield L^-1(C ^ K9), i.e. S1 of the state before encryption round 9; each table
// round peels one more round, and S2 and D0 = K0 finish.
void decrypt_block(const unsigned char *in, unsigned char *out, const unsigned char *ik) noexcept {
  Lanes s = sub_lanes(ZRK_UTIL_PELAR_S1, load_block(in));
  s = transform(kITBQuads, s) ^ round_key(ik, 9);
  s = transform(kITBQuads, s) ^ round_key(ik, 8);
  s = transform(kITBQuads, s) ^ round_key(ik, 7);
  s = transform(kITBQuads, s) ^ round_key(ik, 6);
  s = transform(kITBQuads, s) ^ round_key(ik, 5);
  s = transform(kITBQuads, s) ^ round_key(ik, 4);
  s = transform(kITBQuads, s) ^ round_key(ik, 3);
  s = transform(kITBQuads, s) ^ round_key(ik, 2);
  s = transform(kITBQuads, s) ^ round_key(ik, 1);
  store_block(out, sub_lanes(ZRK_UTIL_PELAR_S2, s) ^ round_key(ik, 0));
}

// ---------------------------------------------------------------------------------------------
// Key schedules.

// K0 = master key bytes 16..31, K1 = bytes 0..15; then a 32-round Feistel network over the
// round function, u = left ^ RC_c, left' = T(u) ^ right, right' = left, whose two halves after
// 8, 16, 24 and 32 rounds are K2..K9. round_key receives the 160 bytes of the 40 words.
void expand_encrypt_key(const uint8_t *master_key, unsigned char *round_key) noexcept {
  Lanes right = load_block(master_key);
  Lanes left = load_block(master_key + kBlockBytes);
  store_words(round_key, left);
  store_words(round_key + kBlockBytes, right);
  for (std::size_t pass = 0; pass < 4; ++pass) {
    for (std::size_t step = 1; step <= 8; ++step) {
      // RC_c = L(e_0(c)); row 0 holds L(e_0(S1[v])), so it is indexed by S2[c].
      const Lanes rc = load_quad(kTBQuads[0][ZRK_UTIL_PELAR_S2[8 * pass + step]]);
      const Lanes t = transform(kTBQuads, left ^ rc) ^ right;
      right = left;
      left = t;
    }
    store_words(round_key + kBlockBytes * (2 + 2 * pass), left);
    store_words(round_key + kBlockBytes * (3 + 2 * pass), right);
  }
  explicit_bzero(&left, sizeof left);
  explicit_bzero(&right, sizeof right);
}

// D0 = K0, D_r = L^-1(K_r). The ITB rows start with S2, so each key byte goes through S1
// first and only the inverse linear layer remains.
void expand_decrypt_key(const uint8_t *master_key, unsigned char *inv_round_key) noexcept {
  unsigned char key_tmp[kRoundKeyBytes];
  expand_encrypt_key(master_key, key_tmp);
  std::memcpy(inv_round_key, key_tmp, kBlockBytes);
  for (std::size_t r = 1; r < 10; ++r) {
    const Lanes d = transform(kITBQuads, sub_lanes(ZRK_UTIL_PELAR_S1, round_key(key_tmp, r)));
    store_words(inv_round_key + kBlockBytes * r, d);
  }
  explicit_bzero(key_tmp, sizeof key_tmp);
}

// ---------------------------------------------------------------------------------------------
// Counter mode.

// Reverses the bytes of x (compilers turn this into a single byte-swap instruction).
constexpr uint64_t byte_swap(uint64_t x) noexcept {
  x = ((x & 0x00FF00FF00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFu);
  x = ((x & 0x0000FFFF0000FFFFu) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFu);
  return (x << 32) | (x >> 32);
}

// The 128-bit big-endian counter block as two numbers; adding 1 carries from lo into hi and
// drops the carry out of hi, so the count wraps modulo 2^128.
struct Counter {
  uint64_t hi;  // bytes 0..7
  uint64_t lo;  // bytes 8..15

  static Counter read(const unsigned char *p) noexcept {
    const Lanes s = load_block(p);
    return {byte_swap(low_half(s)), byte_swap(high_half(s))};
  }

  void increment() noexcept {
    if (++lo == 0) ++hi;
  }

  // The counter block as a state: its bytes 0..7 read little-endian are hi byte-swapped.
  Lanes block() const noexcept { return from_halves(byte_swap(hi), byte_swap(lo)); }
};

// XORs the keystream of `counter` and its successors into whole blocks at p, kCtrBatch at a
// time; returns the number of bytes done (blocks * 16), counter advanced past them.
std::size_t ctr_full_blocks(unsigned char *p, std::size_t blocks, Counter &counter,
                            const unsigned char *rk) noexcept {
  Lanes ks[kCtrBatch];
  std::size_t done = 0;
  while (done < blocks) {
    const std::size_t n = blocks - done < kCtrBatch ? blocks - done : kCtrBatch;
    for (std::size_t i = 0; i < n; ++i) {
      ks[i] = counter.block();
      counter.increment();
    }
    if (n == kCtrBatch)
      encrypt_states(ks, kCtrBatch, rk);  // a constant count: fully unrolled
    else
      encrypt_states(ks, n, rk);
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char *b = p + kBlockBytes * (done + i);
      store_block(b, load_block(b) ^ ks[i]);
    }
    done += n;
  }
  explicit_bzero(ks, sizeof ks);
  return blocks * kBlockBytes;
}

// The engine a test chose, or -1 for the processor's choice.
std::atomic<int> g_test_engine{-1};

PelarEngine automatic_engine() noexcept {
#if ZRK_UTIL_PELAR_HAVE_SIMD
  if (zrk_util_pelar_simd::gfni_engine_available()) return PelarEngine::gfni;
  if (zrk_util_pelar_simd::engine_available()) return PelarEngine::bitsliced;
#endif
  return PelarEngine::table;
}

// The processor check runs once; a function-local static is initialised thread-safely.
PelarEngine processor_engine() noexcept {
  static const PelarEngine engine = automatic_engine();
  return engine;
}

enum class Direction { kEncrypt, kDecrypt };

// A key schedule on the selected engine: K0..K9 (kEncrypt) or D0..D9 (kDecrypt) into out.
void schedule(Direction direction, const uint8_t *master_key, unsigned char *out) noexcept {
  const bool decrypt = direction == Direction::kDecrypt;
#if ZRK_UTIL_PELAR_HAVE_SIMD
  if (zrk_util_pelar_simd_engine_selected()) {
    if (decrypt)
      zrk_util_pelar_simd::expand_decrypt_key(master_key, out);
    else
      zrk_util_pelar_simd::expand_encrypt_key(master_key, out);
    return;
  }
#endif
  if (decrypt)
    expand_decrypt_key(master_key, out);
  else
    expand_encrypt_key(master_key, out);
}

}  // namespace

PelarEngine zrk_util_pelar_engine() noexcept {
  const int chosen = g_test_engine.load(std::memory_order_relaxed);
  return chosen < 0 ? processor_engine() : static_cast<PelarEngine>(chosen);
}

bool zrk_util_pelar_simd_engine_selected() noexcept {
  return zrk_util_pelar_engine() != PelarEngine::table;
}

bool zrk_util_pelar_test_use_engine(PelarEngine engine) noexcept {
  const PelarEngine best = processor_engine();
  // Each engine needs the processor features of those before it.
  if (static_cast<int>(engine) > static_cast<int>(best)) return false;
  g_test_engine.store(static_cast<int>(engine), std::memory_order_relaxed);
  return true;
}

void zrk_util_pelar_test_automatic_engine() noexcept {
  g_test_engine.store(-1, std::memory_order_relaxed);
}

extern "C" {

int ZRK_UTIL_PELAR_set_encrypt_key_32bit(const uint8_t *master_key, uint32_t *round_key) noexcept {
  if (master_key == nullptr || round_key == nullptr) return -1;
  schedule(Direction::kEncrypt, master_key, reinterpret_cast<unsigned char *>(round_key));
  return 1;
}

int ZRK_UTIL_PELAR_set_decrypt_key_32bit(const uint8_t *master_key,
                                         uint32_t *inv_round_key) noexcept {
  if (master_key == nullptr || inv_round_key == nullptr) return -1;
  schedule(Direction::kDecrypt, master_key, reinterpret_cast<unsigned char *>(inv_round_key));
  return 1;
}

int ZRK_UTIL_PELAR_set_encrypt_key(const unsigned char *master_key,
                                   ZRK_UTIL_PELAR_KEY *key) noexcept {
  if (master_key == nullptr || key == nullptr) return -1;
  schedule(Direction::kEncrypt, master_key, key->enc_rd_key);
  return 1;
}

int ZRK_UTIL_PELAR_set_decrypt_key(const unsigned char *master_key,
                                   ZRK_UTIL_PELAR_KEY *key) noexcept {
  if (master_key == nullptr || key == nullptr) return -1;
  schedule(Direction::kDecrypt, master_key, key->dec_rd_key);
  return 1;
}

int ZRK_UTIL_PELAR_encrypt_32bit(const uint8_t *in, uint8_t *out,
                                 const uint32_t *round_key) noexcept {
  if (in == nullptr || out == nullptr || round_key == nullptr) return -1;
  encrypt_block(in, out, reinterpret_cast<const unsigned char *>(round_key));
  return 1;
}

int ZRK_UTIL_PELAR_decrypt_32bit(const uint8_t *in, uint8_t *out,
                                 const uint32_t *inv_round_key) noexcept {
  if (in == nullptr || out == nullptr || inv_round_key == nullptr) return -1;
  decrypt_block(in, out, reinterpret_cast<const unsigned char *>(inv_round_key));
  return 1;
}

int ZRK_UTIL_PELAR_encrypt(const unsigned char *in, unsigned char *out,
                           const ZRK_UTIL_PELAR_KEY *key) noexcept {
  if (in == nullptr || out == nullptr || key == nullptr) return -1;
  encrypt_block(in, out, key->enc_rd_key);
  return 1;
}

int ZRK_UTIL_PELAR_decrypt(const unsigned char *in, unsigned char *out,
                           const ZRK_UTIL_PELAR_KEY *key) noexcept {
  if (in == nullptr || out == nullptr || key == nullptr) return -1;
  decrypt_block(in, out, key->dec_rd_key);
  return 1;
}

int ZRK_UTIL_PELAR_ctr_encrypt(unsigned char *in, unsigned char *out, const ZRK_UTIL_PELAR_KEY *key,
                               const unsigned char *nonce, int length) noexcept {
  if (length == 0) return 0;
  // Refused before any byte is touched, so a bad call never leaves half-transformed data.
  if (length < 0 || key == nullptr || in == nullptr || out == nullptr || nonce == nullptr)
    return -1;
  const unsigned char *rk = key->enc_rd_key;
  const auto total = static_cast<std::size_t>(length);
#if ZRK_UTIL_PELAR_HAVE_SIMD
  const PelarEngine engine = zrk_util_pelar_engine();
  if (engine != PelarEngine::table) {
    // Separate buffers receive the result in the same pass; overlapping ones by a move after.
    const auto in_at = reinterpret_cast<std::uintptr_t>(in);
    const auto out_at = reinterpret_cast<std::uintptr_t>(out);
    const bool apart = out_at + total <= in_at || in_at + total <= out_at;
    if (engine == PelarEngine::gfni)
      zrk_util_pelar_simd::gfni_ctr_xor(in, apart ? out : nullptr, total, rk, nonce);
    else
      zrk_util_pelar_simd::ctr_xor(in, apart ? out : nullptr, total, rk, nonce);
    if (!apart && out != in) std::memmove(out, in, total);
    return 1;
  }
#endif
  Counter counter = Counter::read(nonce);
  const std::size_t done = ctr_full_blocks(in, total / kBlockBytes, counter, rk);
  if (done < total) {
    // A final partial block uses the head of its keystream block.
    unsigned char buf[kBlockBytes];
    Lanes s = counter.block();
    encrypt_states(&s, 1, rk);
    store_block(buf, s);
    for (std::size_t i = done; i < total; ++i) in[i] ^= buf[i - done];
    explicit_bzero(buf, sizeof buf);
    explicit_bzero(&s, sizeof s);
  }
  if (out != in) std::memmove(out, in, total);
  explicit_bzero(&counter, sizeof counter);
  return 1;
}

}  // extern "C"
