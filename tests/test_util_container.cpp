// Tests of the container trailer: known answers computed independently, the construction
// against a reference written here from its definition on a table of sizes, and the refusals
// that the tag and the check value exist for.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "polyval_test_support.h"
#include "test_support.h"
#include "util_base64_internal.h"
#include "util_container_internal.h"
#include "zrk_util.h"

namespace {

using polyval_test::engines;
using polyval_test::hex_bytes;
using polyval_test::pattern;
using zrk_util::TrailerKey;
using zrk_util_polyval::Engine;
using zrk_util_polyval::EngineId;

// 64 bytes of key material whose bytes 32..63 are kt and whose first half is unrelated.
std::vector<unsigned char> key_material(const std::vector<unsigned char> &kt) {
  // The first half is the same on every call, so two results differ only where their kt differ.
  // The result has 64 bytes only when kt itself has 32; nothing here checks that.
  std::vector<unsigned char> km = pattern(32, 201, 77);
  km.insert(km.end(), kt.begin(), kt.end());
  return km;
}

// The container bytes [0, 36 + n): length field, salt, then the ciphertext stand-in.
std::vector<unsigned char> container(const std::vector<unsigned char> &salt,
                                     const std::vector<unsigned char> &ciphertext) {
  // The length field is the ciphertext length alone, without the 36 header bytes, stored low byte
  // first: a ciphertext of 300 bytes gives 2C 01 00 00.
  const auto n = static_cast<uint32_t>(ciphertext.size());
  std::vector<unsigned char> c(36 + ciphertext.size());
  for (unsigned i = 0; i < 4; ++i) c[i] = static_cast<unsigned char>(n >> (8 * i));
  // The salt must be exactly 32 bytes. It fills offsets 4 to 35; a longer one would run into the
  // ciphertext area, and past the end of the vector when the ciphertext is short.
  std::copy(salt.begin(), salt.end(), c.begin() + 4);
  std::copy(ciphertext.begin(), ciphertext.end(), c.begin() + 36);
  return c;
}

std::vector<unsigned char> hmac_sha256(const std::vector<unsigned char> &key,
                                       const std::vector<unsigned char> &message) {
  // The buffer must be as long as the MAC length passed at the end of the call, here the full 32
  // bytes. Callers that need only 16 cut the result themselves.
  std::vector<unsigned char> mac(32);
  ZRK_UTIL_HMAC_SHA256_get_hmac(key.data(), static_cast<unsigned>(key.size()), message.data(),
                                static_cast<unsigned>(message.size()), mac.data(), 32);
  return mac;
}

// The label's characters go in without a terminating zero and without a separator before the tail.
// The labels keep the three HMAC uses under one key apart, so the check value, the hash key and
// the tag come from different messages.
std::vector<unsigned char> concat(std::string label, const std::vector<unsigned char> &tail) {
  std::vector<unsigned char> m(label.begin(), label.end());
  m.insert(m.end(), tail.begin(), tail.end());
  return m;
}

// The trailer from its definition: the library's HMAC-SHA-256 (checked against RFC 4231 in its
// own tests) and the bit-by-bit POLYVAL of polyval_test_support.h.
std::vector<unsigned char> reference_trailer(const std::vector<unsigned char> &kt,
                                             const std::vector<unsigned char> &bytes) {
  // The salt is read back out of the container, so bytes must hold at least the 36 header bytes.
  const auto salt = std::vector<unsigned char>(bytes.begin() + 4, bytes.begin() + 36);
  auto check = hmac_sha256(kt, concat("zrk_util container check value", salt));
  check.resize(16);
  // Unlike the check value, the POLYVAL key takes no salt: its message is the label alone, so it
  // depends on kt only.
  auto h = hmac_sha256(kt, concat("zrk_util container polyval key", {}));
  h.resize(16);
  // The hash starts at offset 0 and so covers the length field and the salt as well as the
  // ciphertext.
  const auto s = polyval_test::polyval(h.data(), bytes.data(), bytes.size());
  std::vector<unsigned char> tail(8);
  // The byte count, low byte first, stands before the 16 POLYVAL bytes in the tag's message. Zero
  // padding gives containers that differ only by trailing zeros in the last block the same hash;
  // this count still separates their tags.
  for (unsigned i = 0; i < 8; ++i)
    tail[i] = static_cast<unsigned char>(uint64_t{bytes.size()} >> (8 * i));
  tail.insert(tail.end(), s.begin(), s.end());
  // The tag keeps all 32 bytes of the HMAC, over the label and 8 + 16 = 24 bytes. With the 16
  // bytes of check value in front, the trailer has 48 bytes.
  const auto tag = hmac_sha256(kt, concat("zrk_util container tag", tail));
  check.insert(check.end(), tag.begin(), tag.end());
  return check;
}

// The result has 96 hex characters: the first 32 are the check value and the other 64 the tag.
// Tests that split the string rely on this.
std::string trailer_hex(const TrailerKey &key, const std::vector<unsigned char> &bytes) {
  unsigned char t[zrk_util_container_trailer_size];
  key.trailer(bytes.data(), bytes.size(), t);
  return zrk_test::hex(t, sizeof t);
}

std::string hex(const std::vector<unsigned char> &v) { return zrk_test::hex(v.data(), v.size()); }

TEST(ContainerTrailer, KnownAnswers) {
  // Made by tests/gen/make_polyval_vectors.py with Python's hmac module and a POLYVAL written
  // bit by bit from its definition there (checked against RFC 8452 and OpenSSL's GHASH):
  // K_t = pattern(32, 11, 5), salt = pattern(32, 53, 17), ciphertext = pattern(n, 131, 7).
  const auto kt = pattern(32, 11, 5);
  const auto salt = pattern(32, 53, 17);
  // One check value serves all the cases, because they share kt and salt and differ only in
  // ciphertext length.
  const std::string check = "afb435080cadec1b7a2b122956c047f3";
  struct Case {
    std::size_t n;
    const char *polyval;
    const char *tag;
  };
  // With the 36 header bytes, n = 11 and 12 hash 47 and 48 bytes, and n = 27 and 28 hash 63 and
  // 64. The pairs therefore sit just before and exactly on the end of a 16-byte block, where
  // padding starts or stops.
  const Case cases[] = {
      {0, "964d9dd9f061257a79b46092513a5df4",
       "b475d0fb9acf87808c66cd0aa31930b998a272c0ba924a868ee1998d1d6d35f9"},
      {1, "156f80afc09fd8e01728dcaf45afd298",
       "14f050b678e284ad5dbd73a0f49d5a58f31aa09279f91aae71d107bfc324f281"},
      {11, "0d8405a37437078a5b2c6c3a8d140b9d",
       "b916dccb2139d04c8cde7e2f4f4bb9a89866880cfe6b15b38448dfaa014ea03b"},
      {12, "f4a15ddbb6cbfced22e5ad24a3973528",
       "49f49e4de716e4bf774739143b4fb35c169cc010039e5bf614d87476bbcfa6de"},
      {27, "d86fb1b71a6d33c1cd2404ffdd355306",
       "c3fcd1c3668ce24e2069e38df49e176521c2ba053a262905cae614630588391b"},
      {28, "2a455590231d4aa92f1eab73a6f13ddd",
       "a5417a132691cc26dc3ddad93a3c5094885eee29df0c65c9f968dc8283cbbd88"},
      {100, "a2419751e6065a0913b3d8ad8cd5a427",
       "4c62116f2a63ec6a23d9f0689f290fdc59c11d99bbb32b4d74f9d7f0417cfe74"},
      {1000, "3206bd8e15d1dd2fc72320bd6e7b60f4",
       "37b049a64afbedc70fbf38d5ee1bfeb697e88864b35c7384e85e3f45a229e033"},
  };
  const auto km = key_material(kt);
  for (const Engine *e : engines()) {
    SCOPED_TRACE(e->name);
    // Naming the engine puts each available POLYVAL implementation through the same vectors. The
    // two-argument constructor used in later tests leaves the choice to the default.
    const TrailerKey key(km.data(), salt.data(), e);
    EXPECT_EQ(zrk_test::hex(key.check_value(), 16), check);
    EXPECT_TRUE(key.check_value_matches(hex_bytes(check).data()));
    for (const Case &c : cases) {
      SCOPED_TRACE(c.n);
      const auto bytes = container(salt, pattern(c.n, 131, 7));
      unsigned char s[16];
      // Hashing separately from the trailer shows which stage broke: a wrong value here points to
      // POLYVAL, while a right one with a wrong tag points to the length or the HMAC step.
      zrk_util_polyval::hash(key.polyval(), bytes.data(), bytes.size(), s);
      EXPECT_EQ(zrk_test::hex(s, 16), c.polyval);
      EXPECT_EQ(trailer_hex(key, bytes), check + c.tag);
      unsigned char tag[32];
      // The tag is also built from the hash bytes just computed, loaded back into the engine's
      // form, so this path must agree with the one-call trailer above.
      key.tag(bytes.size(), zrk_util_polyval::load(s), tag);
      EXPECT_EQ(zrk_test::hex(tag, 32), c.tag);
    }
  }
}

TEST(ContainerTrailer, MatchesTheDefinitionOnATableOfSizes) {
  // The fixed seed makes a failure repeatable. The draws follow the order of the table, so
  // inserting or moving a size changes the keys and data of the sizes after it.
  std::mt19937_64 rng(84);
  // What counts is n + 36. For example 12, 28 and 92 hash 48, 64 and 128 bytes, full blocks, with
  // neighbours one byte to either side for the first two; 220 gives 256, and 8192 - 36 and 8192 -
  // 35 give 8192 and 8193.
  const std::size_t sizes[] = {
      0,   1,   11,  12,  13,  27,  28,   29,   44,   60,        92,        107,   108,
      109, 124, 127, 128, 220, 236, 1000, 3051, 4096, 8192 - 36, 8192 - 35, 12288, 16 * 8 * 40 + 3};
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    std::vector<unsigned char> kt(32), salt(32), ciphertext(n);
    for (auto &b : kt) b = static_cast<unsigned char>(rng());
    for (auto &b : salt) b = static_cast<unsigned char>(rng());
    for (auto &b : ciphertext) b = static_cast<unsigned char>(rng());
    const auto bytes = container(salt, ciphertext);
    // The reference uses no engine, so it is computed once per size and each engine is held to the
    // same string.
    const std::string expected = hex(reference_trailer(kt, bytes));
    const auto km = key_material(kt);
    for (const Engine *e : engines()) {
      SCOPED_TRACE(e->name);
      const TrailerKey key(km.data(), salt.data(), e);
      EXPECT_EQ(trailer_hex(key, bytes), expected);
    }
  }
}

TEST(ContainerTrailer, KeyedByTheSecondHalfOfTheKeyMaterial) {
  const auto kt = pattern(32, 11, 5), salt = pattern(32, 53, 17);
  const auto bytes = container(salt, pattern(40, 131, 7));
  auto km = key_material(kt);
  const std::string base = trailer_hex(TrailerKey(km.data(), salt.data()), bytes);
  // Bytes 0..31 (the cipher key) do not enter the trailer; every byte of K_t does.
  for (std::size_t i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    // The flip is undone at the end of the round, so each round differs from the base in one byte
    // only. A new TrailerKey is built from the changed material each time.
    km[i] ^= 0x01;
    const std::string changed = trailer_hex(TrailerKey(km.data(), salt.data()), bytes);
    if (i < 32)
      EXPECT_EQ(changed, base);
    else
      EXPECT_NE(changed, base);
    km[i] ^= 0x01;
  }
}

TEST(ContainerTrailer, CheckValueDependsOnKeyAndSaltOnly) {
  const auto kt = pattern(32, 11, 5), km = key_material(kt);
  const auto salt = pattern(32, 53, 17);
  const TrailerKey key(km.data(), salt.data());
  const std::string check = zrk_test::hex(key.check_value(), 16);
  // The check value of a trailer does not follow the container's length or content.
  for (std::size_t n : {0u, 5u, 300u}) {
    // Only the first 16 of these 48 bytes are compared; the tag behind them is expected to follow
    // the content.
    unsigned char t[48];
    const auto bytes = container(salt, pattern(n, 7, 1));
    key.trailer(bytes.data(), bytes.size(), t);
    EXPECT_EQ(zrk_test::hex(t, 16), check);
  }
  auto other_salt = salt;
  // This is the top bit of the salt's last byte, so a check value that left out the end of the
  // salt would show up here.
  other_salt[31] ^= 0x80;
  EXPECT_NE(zrk_test::hex(TrailerKey(km.data(), other_salt.data()).check_value(), 16), check);
  // A one-bit change anywhere in the candidate is not a match.
  unsigned char candidate[16];
  std::copy(key.check_value(), key.check_value() + 16, candidate);
  EXPECT_TRUE(key.check_value_matches(candidate));
  for (unsigned bit = 0; bit < 128; ++bit) {
    // Bit 13, for example, is mask 0x20 in byte 1. The same XOR after the check restores the
    // candidate, so two wrong bits are never present together.
    candidate[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    EXPECT_FALSE(key.check_value_matches(candidate)) << bit;
    candidate[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
  }
}

TEST(ContainerTrailer, RefusesEveryChange) {
  const auto kt = pattern(32, 11, 5), km = key_material(kt);
  const auto salt = pattern(32, 53, 17);
  const TrailerKey key(km.data(), salt.data());
  // 21 bytes of ciphertext make 57 bytes in all: three full blocks and one of 9 bytes, which
  // leaves 7 bytes of padding for the zero-extension cases below.
  const auto bytes = container(salt, pattern(21, 131, 7));
  unsigned char trailer[48];
  key.trailer(bytes.data(), bytes.size(), trailer);
  // The unchanged container must pass first; otherwise a verify that refuses everything would
  // satisfy the rest of the test.
  EXPECT_TRUE(key.verify(bytes.data(), bytes.size(), trailer));

  // Every byte of header and ciphertext, each changed in one bit and in all bits.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (unsigned flip : {0x01u, 0x80u, 0xFFu}) {
      auto changed = bytes;
      changed[i] = static_cast<unsigned char>(changed[i] ^ flip);
      EXPECT_FALSE(key.verify(changed.data(), changed.size(), trailer)) << i;
    }
  }
  // Every byte of the trailer.
  for (std::size_t i = 0; i < sizeof trailer; ++i) {
    unsigned char changed[48];
    std::copy(trailer, trailer + 48, changed);
    // Indexes 0 to 15 hit the check value and 16 to 47 the tag, so verify has to compare both
    // parts.
    changed[i] ^= 0x01;
    EXPECT_FALSE(key.verify(bytes.data(), bytes.size(), changed)) << i;
  }
  // Cut or extended by zero bytes (which the padding of the last block would otherwise hide),
  // and two blocks swapped.
  for (std::size_t cut = 1; cut <= 16; ++cut)
    EXPECT_FALSE(key.verify(bytes.data(), bytes.size() - cut, trailer)) << cut;
  // Adding 1 to 7 zero bytes (58 to 64 in all) gives the same padded blocks as the original 57, so
  // only the byte count in the tag can tell them apart. From 8 on there is a further block.
  for (std::size_t extra = 1; extra <= 16; ++extra) {
    auto longer = bytes;
    longer.resize(bytes.size() + extra, 0);
    EXPECT_FALSE(key.verify(longer.data(), longer.size(), trailer)) << extra;
  }
  auto swapped = bytes;
  // This exchanges bytes 16..31 with 32..47, two whole blocks. The length stays 57, so the refusal
  // has to come from the hash depending on block order. The assertion below makes sure the two
  // blocks really differed.
  std::swap_ranges(swapped.begin() + 16, swapped.begin() + 32, swapped.begin() + 32);
  ASSERT_NE(swapped, bytes);
  EXPECT_FALSE(key.verify(swapped.data(), swapped.size(), trailer));

  // A trailer made under another salt (so another container's key) for the same bytes.
  auto other_salt = salt;
  other_salt[0] ^= 1;
  const auto other_km = key_material(pattern(32, 13, 9));
  unsigned char foreign[48];
  TrailerKey(other_km.data(), other_salt.data()).trailer(bytes.data(), bytes.size(), foreign);
  EXPECT_FALSE(key.verify(bytes.data(), bytes.size(), foreign));
}

TEST(ContainerTrailer, ReadingRules) {
  using Kind = zrk_util_container_kind;
  const auto km = key_material(pattern(32, 11, 5)), other_km = key_material(pattern(32, 12, 6));
  const auto salt = pattern(32, 53, 17);
  // Both keys share the salt and differ in the second half of the material, so a mismatch between
  // them comes from the key alone.
  const TrailerKey key(km.data(), salt.data()), other(other_km.data(), salt.data());
  constexpr std::size_t n = 100;
  const auto untagged = container(salt, pattern(n, 131, 7));
  auto tagged = untagged;
  tagged.resize(untagged.size() + 48);
  // The trailer is computed over the untagged bytes and written into space already made by the
  // resize; the pointer is taken after it, since resizing may move the buffer.
  key.trailer(untagged.data(), untagged.size(), tagged.data() + untagged.size());

  struct Case {
    const char *what;
    std::vector<unsigned char> bytes;
    const TrailerKey *key;
    Kind kind, required;  // without and with tags required
  };
  // The vector is taken by value, so each case alters its own copy and tagged and untagged stay
  // intact for the following cases.
  auto with = [](std::vector<unsigned char> v, auto change) {
    change(v);
    return v;
  };
  // Only the four length bytes change. The size of the container stays the same, which makes the
  // field disagree with the bytes that are there.
  auto set_length = [](std::vector<unsigned char> &v, uint32_t len) {
    for (unsigned i = 0; i < 4; ++i) v[i] = static_cast<unsigned char>(len >> (8 * i));
  };
  // The tagged container has 36 + 100 + 48 = 184 bytes. Cutting 32 leaves 152, with a whole check
  // value that matches, hence damaged; cutting 33 leaves 15 bytes of it, which cannot be
  // recognised, hence untagged. A length field of n + 48 makes 184 look like a complete untagged
  // container, yet damaged is expected, so the trailer at the end must still be noticed.
  const Case cases[] = {
      {"tagged", tagged, &key, Kind::tagged, Kind::tagged},
      {"untagged", untagged, &key, Kind::untagged, Kind::untagged_refused},
      {"tagged, other key", tagged, &other, Kind::wrong_passphrase, Kind::wrong_passphrase},
      {"untagged, other key", untagged, &other, Kind::untagged, Kind::untagged_refused},
      {"one byte appended", with(tagged, [](auto &v) { v.push_back(0); }), &key, Kind::damaged,
       Kind::damaged},
      {"a trailer appended twice",
       with(tagged, [&](auto &v) { v.insert(v.end(), tagged.end() - 48, tagged.end()); }), &key,
       Kind::damaged, Kind::damaged},
      {"one byte cut", with(tagged, [](auto &v) { v.pop_back(); }), &key, Kind::damaged,
       Kind::damaged},
      {"32 bytes cut (the check value stays)",
       with(tagged, [](auto &v) { v.resize(v.size() - 32); }), &key, Kind::damaged, Kind::damaged},
      {"33 bytes cut (no whole check value)",
       with(tagged, [](auto &v) { v.resize(v.size() - 33); }), &key, Kind::untagged,
       Kind::untagged_refused},
      {"length field + 1", with(tagged, [&](auto &v) { set_length(v, n + 1); }), &key,
       Kind::damaged, Kind::damaged},
      {"length field - 1", with(tagged, [&](auto &v) { set_length(v, n - 1); }), &key,
       Kind::damaged, Kind::damaged},
      {"length field + 48 (the trailer read as ciphertext)",
       with(tagged, [&](auto &v) { set_length(v, n + 48); }), &key, Kind::damaged, Kind::damaged},
      {"length field beyond the end", with(tagged, [&](auto &v) { set_length(v, n + 49); }), &key,
       Kind::damaged, Kind::damaged},
      {"untagged, length field beyond the end",
       with(untagged, [&](auto &v) { set_length(v, n + 1); }), &key, Kind::truncated,
       Kind::truncated},
      {"check value changed", with(tagged, [&](auto &v) { v[36 + n] ^= 1; }), &key,
       Kind::wrong_passphrase, Kind::wrong_passphrase},
      {"tag changed (found by the tag, not here)", with(tagged, [](auto &v) { v.back() ^= 1; }),
       &key, Kind::tagged, Kind::tagged},
      {"header only", std::vector<unsigned char>(untagged.begin(), untagged.begin() + 36), &key,
       Kind::truncated, Kind::truncated},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The shape is taken from the bytes without a key, and classify then applies the key to it. In
    // this table, requiring tags changes the answer only for untagged, which becomes
    // untagged_refused.
    const auto shape = zrk_util_container_shape_of(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(c.key->classify(shape, false), c.kind);
    EXPECT_EQ(c.key->classify(shape, true), c.required);
  }
}

// The canonical text of bytes (64-character lines, each ended by eol).
std::string canonical_text(const std::vector<unsigned char> &bytes, const std::string &eol) {
  // The string is first given the computed encoded length so that the encoder can write into it,
  // then cut to the count the encoder returns.
  std::string text(static_cast<std::size_t>(
                       zrk_util_base64_encoded_length(static_cast<long long>(bytes.size()))),
                   '\0');
  text.resize(zrk_util_base64_encode_lines(bytes.data(), bytes.size(),
                                           reinterpret_cast<unsigned char *>(text.data())));
  if (eol == "\n") return text;
  std::string out;
  // The encoder ends lines with a bare line feed; each one is replaced by the wanted line end and
  // all other characters pass through.
  for (char c : text) out += c == '\n' ? eol : std::string(1, c);
  return out;
}

// read_text_ends over a whole text held in memory.
bool text_ends(const std::string &text, zrk_util_container_text_ends *ends) {
  // The lambda captures nothing and gets the text through the context pointer. A read that would
  // pass the end returns false and copies nothing, as a failed file read would.
  auto read = [](const void *context, std::uint64_t offset, unsigned char *dst,
                 std::size_t len) noexcept {
    const auto *t = static_cast<const std::string *>(context);
    if (offset + len > t->size()) return false;
    std::memcpy(dst, t->data() + offset, len);
    return true;
  };
  return zrk_util_container_read_text_ends({read, &text, text.size()}, ends);
}

TEST(ContainerTrailer, TextEndsOfCanonicalTaggedTexts) {
  // Every remainder modulo 48 of the container size, with the first line among the last ones
  // for small containers, in both line layouts.
  for (const std::string eol : {"\n", "\r\n"}) {
    // A line of 64 characters holds 48 bytes, and the container sizes here run from 85 to 283, so
    // the last line takes every possible length several times.
    for (std::size_t n = 1; n < 200; ++n) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " eol " << eol.size());
      auto bytes = container(pattern(32, 53, 17), pattern(n, 131, 7));
      // The trailer is a plain pattern, not a real tag: reading the ends involves no key, so the
      // test asks only that the 48 bytes come back unchanged.
      const auto trailer = pattern(48, 7, 99);
      bytes.insert(bytes.end(), trailer.begin(), trailer.end());
      zrk_util_container_text_ends ends{};
      ASSERT_TRUE(text_ends(canonical_text(bytes, eol), &ends));
      EXPECT_EQ(ends.n, n);
      EXPECT_EQ(hex(std::vector<unsigned char>(ends.header, ends.header + 36)),
                hex(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 36)));
      EXPECT_EQ(hex(std::vector<unsigned char>(ends.trailer, ends.trailer + 48)), hex(trailer));
    }
  }
}

TEST(ContainerTrailer, TextEndsRefuseOtherShapes) {
  // Here 12001 + 36 = 12037 bytes fill 250 lines and leave 37 bytes, so the last line ends in two
  // padding characters. The cases that edit characters near the end depend on this.
  auto bytes = container(pattern(32, 53, 17), pattern(12001, 131, 7));
  const auto untagged_text = canonical_text(bytes, "\n");
  // 48 more bytes are exactly one more full line, 65 characters with its line feed. That is why 65
  // added carriage returns bring the untagged text to the same size as the tagged one.
  bytes.resize(bytes.size() + 48, 0x5A);
  const std::string text = canonical_text(bytes, "\n");
  zrk_util_container_text_ends ends{};
  // The unaltered text must be accepted, so that the refusals below can be put down to the change
  // made in each case.
  ASSERT_TRUE(text_ends(text, &ends));
  struct Case {
    const char *what;
    std::string text;
  };
  auto with = [&](auto change) {
    std::string t = text;
    change(t);
    return t;
  };
  // An untagged text one line's worth of characters longer than canonical: 65 lines ending in
  // CR LF, in the second line, in the middle, and just before the last lines.
  auto crlf_lines = [&](std::size_t first) {
    std::string t;
    std::size_t line = 0;
    for (char c : untagged_text) {
      // The carriage return goes in before the line feed for lines first to first + 64, counted
      // from 0. The counter moves on only after this test, so a line feed is judged by the line it
      // ends.
      if (c == '\n' && line >= first && line < first + 65) t += '\r';
      if (c == '\n') ++line;
      t += c;
    }
    EXPECT_EQ(t.size(), text.size());
    return t;
  };
  const std::size_t lines = untagged_text.size() / 65;
  const Case cases[] = {
      {"untagged size", untagged_text},
      {"65 CR LF lines from the second", crlf_lines(1)},
      {"65 CR LF lines in the middle", crlf_lines(lines / 2 - 32)},
      {"65 CR LF lines before the last", crlf_lines(lines - 67)},
      {"last line feed missing", text.substr(0, text.size() - 1)},
      {"a line feed added", text + "\n"},
      {"junk in the last lines", with([](std::string &t) { t[t.size() - 5] = '!'; })},
      {"a padding character dropped and one alphabet character added",
       with([](std::string &t) { t[t.size() - 2] = 'A'; })},
      {"a line end moved in the last lines", with([](std::string &t) {
         const std::size_t end = t.rfind('\n', t.size() - 2);
         std::swap(t[end], t[end - 1]);
       })},
      {"first line not canonical", with([](std::string &t) { t[10] = '.'; })},
      {"CR LF after a first line ending in LF",
       with([](std::string &t) { t = t.substr(0, t.size() - 1) + "\r\n"; })},
      {"no line feeds",
       [&] {
         std::string t;
         for (char c : text)
           if (c != '\n') t += c;
         return t;
       }()},
  };
  for (const Case &c : cases) EXPECT_FALSE(text_ends(c.text, &ends)) << c.what;
}

TEST(ContainerTrailer, StreamedTagEqualsOneShot) {
  // The tag from a POLYVAL streamed in pieces, as the file pipeline computes it.
  const auto kt = pattern(32, 11, 5), km = key_material(kt);
  const auto salt = pattern(32, 53, 17);
  const TrailerKey key(km.data(), salt.data());
  const auto bytes = container(salt, pattern(777, 131, 7));
  zrk_util_polyval::Hash s(key.polyval());
  // The 813 bytes go in as 16 pieces of 50 and one of 13. Since 50 is 3 * 16 + 2, pieces mostly
  // end inside a block, so the hash has to carry partial blocks from one update to the next.
  for (std::size_t done = 0; done < bytes.size(); done += 50)
    s.update(bytes.data() + done, std::min<std::size_t>(50, bytes.size() - done));
  unsigned char tag[32];
  key.tag(bytes.size(), s.value(), tag);
  // Skipping 32 hex characters drops the 16-byte check value and leaves the tag for comparison.
  EXPECT_EQ(zrk_test::hex(tag, 32), trailer_hex(key, bytes).substr(32));
}

}  // namespace
