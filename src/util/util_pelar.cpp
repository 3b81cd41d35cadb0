// The PELAR block cipher: key schedule, single-block encryption and decryption, counter mode.
//
// Everything runs through the 32-bit word tables of param/util_pelar_tables_32bit.h: one
// round s = L(SB(s)) ^ K_r is, for each output word j, the XOR of sixteen lookups TBk_j[byte k
// of s] and one round-key word. Block bytes 4i..4i+3 form state word i little-endian, so byte
// k of the state is bits 8(k mod 4).. of word k div 4 and is always looked up in table family
// k. The rounds are written out one after another (no loop over rounds).
//
// Round keys are 40 words: K0..K9 (or D0..D9), word 4r + j being word j of round key r. The
// engines with the _32bit suffix take bare word arrays. The key record stores the same words in
// host order inside unsigned char arrays of no particular alignment, so the record functions
// reach those words only through memcpy: the same bytes, without unaligned or type-punned
// access.
//
// Counter mode XORs the keystream into the caller's input buffer in place and then copies the
// whole result to out: after the call both buffers hold it.

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "param/util_pelar_tables_32bit.h"
#include "util_misc_internal.h"
#include "zrk_util_pelar.h"

namespace {

constexpr std::size_t kBlockBytes = 16;
constexpr std::size_t kRoundKeyWords = 40;
constexpr std::size_t kRoundKeyBytes = kRoundKeyWords * sizeof(uint32_t);

// Word j of T(s) (or IT(s)): the XOR over the sixteen state bytes of table family P, output
// word j. s0..s3 are the state words; byte k is taken from word k / 4.
#define ZRK_UTIL_PELAR_COLUMN_(P, j, s0, s1, s2, s3)                                          \
  (P##0_##j[(s0)&0xFFu] ^ P##1_##j[((s0) >> 8) & 0xFFu] ^ P##2_##j[((s0) >> 16) & 0xFFu] ^    \
   P##3_##j[(s0) >> 24] ^ P##4_##j[(s1)&0xFFu] ^ P##5_##j[((s1) >> 8) & 0xFFu] ^              \
   P##6_##j[((s1) >> 16) & 0xFFu] ^ P##7_##j[(s1) >> 24] ^ P##8_##j[(s2)&0xFFu] ^             \
   P##9_##j[((s2) >> 8) & 0xFFu] ^ P##10_##j[((s2) >> 16) & 0xFFu] ^ P##11_##j[(s2) >> 24] ^  \
   P##12_##j[(s3)&0xFFu] ^ P##13_##j[((s3) >> 8) & 0xFFu] ^ P##14_##j[((s3) >> 16) & 0xFFu] ^ \
   P##15_##j[(s3) >> 24])

struct Block {
  uint32_t w[4];
};

// T(s) = L(SB(s)) through the TB tables.
[[gnu::always_inline]] inline Block forward(const Block &s) noexcept {
  return {{ZRK_UTIL_PELAR_COLUMN_(ZRK_UTIL_PELAR_TB, 0, s.w[0], s.w[1], s.w[2], s.w[3]),
           ZRK_UTIL_PELAR_COLUMN_(ZRK_UTIL_PELAR_TB, 1, s.w[0], s.w[1], s.w[2], s.w[3]),
           ZRK_UTIL_PELAR_COLUMN_(ZRK_UTIL_PELAR_TB, 2, s.w[0], s.w[1], s.w[2], s.w[3]),
           ZRK_UTIL_PELAR_COLUMN_(ZRK_UTIL_PELAR_TB, 3, s.w[0], s.w[1], s.w[2], s.w[3])}};
}

// IT(s) = L^-1(ISB(s)) through the ITB tables.
[[gnu::always_inline]] inline Block backward(const Block &s) noexcept {
  return {{ZRK_UTIL_PELAR_COLUMN_(ZRK_UTIL_PELAR_ITB, 0, s.w[0], s.w[1], s.w[2], s.w[3]),
           ZRK_UTIL_PELAR_COLUMN_(ZRK_UTIL_PELAR_ITB, 1, s.w[0], s.w[1], s.w[2], s.w[3]),
           ZRK_UTIL_PELAR_COLUMN_(ZRK_UTIL_PELAR_ITB, 2, s.w[0], s.w[1], s.w[2], s.w[3]),
           ZRK_UTIL_PELAR_COLUMN_(ZRK_UTIL_PELAR_ITB, 3, s.w[0], s.w[1], s.w[2], s.w[3])}};
}

#undef ZRK_UTIL_PELAR_COLUMN_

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

// Round-key words from a bare word array.
struct WordKeys {
  const uint32_t *w;
  [[gnu::always_inline]] uint32_t operator[](std::size_t i) const noexcept { return w[i]; }
};

// Round-key words from a key record's byte array (host-order words, any alignment).
struct RecordKeys {
  const unsigned char *b;
  [[gnu::always_inline]] uint32_t operator[](std::size_t i) const noexcept {
    uint32_t v;
    std::memcpy(&v, b + 4 * i, sizeof v);
    return v;
  }
};

template <class Keys>
[[gnu::always_inline]] inline void add_key(Block &s, const Keys &rk, std::size_t r) noexcept {
  for (std::size_t j = 0; j < 4; ++j) s.w[j] ^= rk[4 * r + j];
}

template <class Keys>
[[gnu::always_inline]] inline void encrypt_round(Block &s, const Keys &rk, std::size_t r) noexcept {
  s = forward(s);
  add_key(s, rk, r);
}

template <class Keys>
[[gnu::always_inline]] inline void decrypt_round(Block &s, const Keys &rk, std::size_t r) noexcept {
  s = backward(s);
  add_key(s, rk, r);
}

// in and out may coincide: the whole block is read before anything is written.
template <class Keys>
void encrypt_block(const uint8_t *in, uint8_t *out, const Keys &rk) noexcept {
  Block s{{zrk_util_get_uint32_t_le(in), zrk_util_get_uint32_t_le(in + 4),
           zrk_util_get_uint32_t_le(in + 8), zrk_util_get_uint32_t_le(in + 12)}};
  add_key(s, rk, 0);
  encrypt_round(s, rk, 1);
  encrypt_round(s, rk, 2);
  encrypt_round(s, rk, 3);
  encrypt_round(s, rk, 4);
  encrypt_round(s, rk, 5);
  encrypt_round(s, rk, 6);
  encrypt_round(s, rk, 7);
  encrypt_round(s, rk, 8);
  encrypt_round(s, rk, 9);
  for (std::size_t i = 0; i < 4; ++i) zrk_util_put_uint32_t_le(out + 4 * i, s.w[i]);
}

// With D_r = L^-1(K_r): S1 of the ciphertext makes the first table round (whose tables start
// with S2) yield L^-1(C ^ K9), i.e. S1 of the state before encryption round 9; each table
// round peels one more round, and S2 and D0 = K0 finish.
template <class Keys>
void decrypt_block(const uint8_t *in, uint8_t *out, const Keys &ik) noexcept {
  const auto &s1 = ZRK_UTIL_PELAR_S1;
  const auto &s2 = ZRK_UTIL_PELAR_S2;
  Block s{{sub_word(s1, zrk_util_get_uint32_t_le(in)),
           sub_word(s1, zrk_util_get_uint32_t_le(in + 4)),
           sub_word(s1, zrk_util_get_uint32_t_le(in + 8)),
           sub_word(s1, zrk_util_get_uint32_t_le(in + 12))}};
  decrypt_round(s, ik, 9);
  decrypt_round(s, ik, 8);
  decrypt_round(s, ik, 7);
  decrypt_round(s, ik, 6);
  decrypt_round(s, ik, 5);
  decrypt_round(s, ik, 4);
  decrypt_round(s, ik, 3);
  decrypt_round(s, ik, 2);
  decrypt_round(s, ik, 1);
  for (std::size_t i = 0; i < 4; ++i)
    zrk_util_put_uint32_t_le(out + 4 * i, sub_word(s2, s.w[i]) ^ ik[i]);
}

// K0 = master key bytes 16..31, K1 = bytes 0..15; then a 32-round Feistel network over the
// round function, u = left ^ RC_c, left' = T(u) ^ right, right' = left, whose two halves after
// 8, 16, 24 and 32 rounds are K2..K9.
void expand_encrypt_key(const uint8_t *master_key, uint32_t *round_key) noexcept {
  Block left{};
  Block right{};
  for (std::size_t i = 0; i < 4; ++i) {
    right.w[i] = zrk_util_get_uint32_t_le(master_key + 4 * i);
    left.w[i] = zrk_util_get_uint32_t_le(master_key + 16 + 4 * i);
    round_key[i] = left.w[i];
    round_key[4 + i] = right.w[i];
  }
  for (std::size_t pass = 0; pass < 4; ++pass) {
    for (std::size_t step = 1; step <= 8; ++step) {
      // RC_c = L(e_0(c)); the TB0 tables hold L(e_0(S1[v])), so they are indexed by S2[c].
      const uint8_t rc_index = ZRK_UTIL_PELAR_S2[8 * pass + step];
      Block u = left;
      u.w[0] ^= ZRK_UTIL_PELAR_TB0_0[rc_index];
      u.w[1] ^= ZRK_UTIL_PELAR_TB0_1[rc_index];
      u.w[2] ^= ZRK_UTIL_PELAR_TB0_2[rc_index];
      u.w[3] ^= ZRK_UTIL_PELAR_TB0_3[rc_index];
      Block t = forward(u);
      for (std::size_t i = 0; i < 4; ++i) t.w[i] ^= right.w[i];
      right = left;
      left = t;
      explicit_bzero(&u, sizeof u);
      explicit_bzero(&t, sizeof t);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      round_key[8 + 8 * pass + i] = left.w[i];
      round_key[12 + 8 * pass + i] = right.w[i];
    }
  }
  explicit_bzero(&left, sizeof left);
  explicit_bzero(&right, sizeof right);
}

// D0 = K0, D_r = L^-1(K_r). The ITB tables start with S2, so each key byte goes through S1
// first and only the inverse linear layer remains.
void expand_decrypt_key(const uint8_t *master_key, uint32_t *inv_round_key) noexcept {
  uint32_t key_tmp[kRoundKeyWords];
  expand_encrypt_key(master_key, key_tmp);
  for (std::size_t i = 0; i < 4; ++i) inv_round_key[i] = key_tmp[i];
  for (std::size_t r = 1; r < 10; ++r) {
    Block k{};
    for (std::size_t i = 0; i < 4; ++i) k.w[i] = sub_word(ZRK_UTIL_PELAR_S1, key_tmp[4 * r + i]);
    const Block d = backward(k);
    for (std::size_t i = 0; i < 4; ++i) inv_round_key[4 * r + i] = d.w[i];
    explicit_bzero(&k, sizeof k);
  }
  explicit_bzero(key_tmp, sizeof key_tmp);
}

// Adds 1 to the big-endian 128-bit counter; the carry out of byte 0 is dropped.
void increment_counter(unsigned char *counter) noexcept {
  for (std::size_t i = kBlockBytes; i-- > 0;) {
    counter[i] = static_cast<unsigned char>(counter[i] + 1);
    if (counter[i] != 0) break;
  }
}

}  // namespace

extern "C" {

int ZRK_UTIL_PELAR_set_encrypt_key_32bit(const uint8_t *master_key, uint32_t *round_key) noexcept {
  if (master_key == nullptr || round_key == nullptr) return -1;
  expand_encrypt_key(master_key, round_key);
  return 1;
}

int ZRK_UTIL_PELAR_set_decrypt_key_32bit(const uint8_t *master_key,
                                         uint32_t *inv_round_key) noexcept {
  if (master_key == nullptr || inv_round_key == nullptr) return -1;
  expand_decrypt_key(master_key, inv_round_key);
  return 1;
}

int ZRK_UTIL_PELAR_set_encrypt_key(const unsigned char *master_key,
                                   ZRK_UTIL_PELAR_KEY *key) noexcept {
  if (master_key == nullptr || key == nullptr) return -1;
  uint32_t words[kRoundKeyWords];
  const int result = ZRK_UTIL_PELAR_set_encrypt_key_32bit(master_key, words);
  std::memcpy(key->enc_rd_key, words, kRoundKeyBytes);
  explicit_bzero(words, sizeof words);
  return result;
}

int ZRK_UTIL_PELAR_set_decrypt_key(const unsigned char *master_key,
                                   ZRK_UTIL_PELAR_KEY *key) noexcept {
  if (master_key == nullptr || key == nullptr) return -1;
  uint32_t words[kRoundKeyWords];
  const int result = ZRK_UTIL_PELAR_set_decrypt_key_32bit(master_key, words);
  std::memcpy(key->dec_rd_key, words, kRoundKeyBytes);
  explicit_bzero(words, sizeof words);
  return result;
}

int ZRK_UTIL_PELAR_encrypt_32bit(const uint8_t *in, uint8_t *out,
                                 const uint32_t *round_key) noexcept {
  if (in == nullptr || out == nullptr || round_key == nullptr) return -1;
  encrypt_block(in, out, WordKeys{round_key});
  return 1;
}

int ZRK_UTIL_PELAR_decrypt_32bit(const uint8_t *in, uint8_t *out,
                                 const uint32_t *inv_round_key) noexcept {
  if (in == nullptr || out == nullptr || inv_round_key == nullptr) return -1;
  decrypt_block(in, out, WordKeys{inv_round_key});
  return 1;
}

int ZRK_UTIL_PELAR_encrypt(const unsigned char *in, unsigned char *out,
                           const ZRK_UTIL_PELAR_KEY *key) noexcept {
  if (in == nullptr || out == nullptr || key == nullptr) return -1;
  encrypt_block(in, out, RecordKeys{key->enc_rd_key});
  return 1;
}

int ZRK_UTIL_PELAR_decrypt(const unsigned char *in, unsigned char *out,
                           const ZRK_UTIL_PELAR_KEY *key) noexcept {
  if (in == nullptr || out == nullptr || key == nullptr) return -1;
  decrypt_block(in, out, RecordKeys{key->dec_rd_key});
  return 1;
}

int ZRK_UTIL_PELAR_ctr_encrypt(unsigned char *in, unsigned char *out, const ZRK_UTIL_PELAR_KEY *key,
                               unsigned char *nonce, int length) noexcept {
  if (length == 0) return 0;
  // Refused before any byte is touched, so a bad call never leaves half-transformed data.
  if (length < 0 || key == nullptr || in == nullptr || out == nullptr || nonce == nullptr)
    return -1;
  const RecordKeys rk{key->enc_rd_key};
  unsigned char counter[kBlockBytes];
  unsigned char buf[kBlockBytes];
  std::memcpy(counter, nonce, kBlockBytes);
  auto remaining = static_cast<std::size_t>(length);
  unsigned char *p = in;
  while (remaining >= kBlockBytes) {
    encrypt_block(counter, buf, rk);
    for (std::size_t i = 0; i < kBlockBytes; ++i) p[i] ^= buf[i];
    p += kBlockBytes;
    remaining -= kBlockBytes;
    increment_counter(counter);
  }
  if (remaining > 0) {
    // A final partial block uses the head of its keystream block.
    encrypt_block(counter, buf, rk);
    for (std::size_t i = 0; i < remaining; ++i) p[i] ^= buf[i];
    increment_counter(counter);
  }
  if (out != in) std::memmove(out, in, static_cast<std::size_t>(length));
  explicit_bzero(counter, sizeof counter);
  explicit_bzero(buf, sizeof buf);
  return 1;
}

}  // extern "C"
