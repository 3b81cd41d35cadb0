// Tests of POLYVAL: the example of RFC 8452 and known answers made independently, the engines
// against a bit-by-bit reference from the definition and against each other, streaming, chunks
// and one-shot hashing in agreement, and the identities of powers and combination that the
// chunk-parallel container tag rests on.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "polyval_test_support.h"
#include "test_support.h"
#include "util_polyval_internal.h"

namespace {

using polyval_test::engines;
using polyval_test::hex_bytes;
using polyval_test::pattern;
using zrk_util_polyval::Element;
using zrk_util_polyval::Engine;
using zrk_util_polyval::EngineId;
using zrk_util_polyval::Hash;
using zrk_util_polyval::Key;
using zrk_util_polyval::kOne;

template <class Body>
void for_each_engine(Body body) {
  for (const Engine *e : engines()) {
    SCOPED_TRACE(e->name);
    body(e);
  }
}

std::string hex16(const unsigned char *p) { return zrk_test::hex(p, 16); }

std::string one_shot(const Key &key, const std::vector<unsigned char> &m) {
  unsigned char out[16];
  zrk_util_polyval::hash(key, m.data(), m.size(), out);
  return hex16(out);
}

std::string byte_by_byte(const Key &key, const std::vector<unsigned char> &m) {
  Hash h(key);
  for (unsigned char c : m) h.update(&c, 1);
  unsigned char out[16];
  h.final(out);
  return hex16(out);
}

std::string reference(const std::vector<unsigned char> &h, const std::vector<unsigned char> &m) {
  const auto r = polyval_test::polyval(h.data(), m.data(), m.size());
  return hex16(r.data());
}

Element random_element(std::mt19937_64 &rng) { return {rng(), rng()}; }

std::vector<unsigned char> random_bytes(std::mt19937_64 &rng, std::size_t n) {
  std::vector<unsigned char> v(n);
  for (auto &b : v) b = static_cast<unsigned char>(rng());
  return v;
}

std::string hex_element(Element e) {
  unsigned char b[16];
  zrk_util_polyval::store(b, e);
  return hex16(b);
}

TEST(Polyval, Rfc8452Example) {
  // RFC 8452, Appendix A: POLYVAL(H, X_1, X_2).
  const auto h = hex_bytes("25629347589242761d31f826ba4b757b");
  const auto m = hex_bytes(
      "4f4f95668c83dfb6401762bb2d01a262"
      "d1a24ddd2721d006bbe45f20d3c9f362");
  const std::string expected = "f7a3b47b846119fae5b7866cf5e5b77e";
  EXPECT_EQ(reference(h, m), expected);
  for_each_engine([&](const Engine *e) {
    const Key key(h.data(), e);
    EXPECT_EQ(one_shot(key, m), expected);
    EXPECT_EQ(byte_by_byte(key, m), expected);
  });
}

TEST(Polyval, KnownAnswers) {
  // Made by tests/gen/make_polyval_vectors.py: POLYVAL computed bit by bit in Python from the
  // definition, itself checked there against the RFC example and against OpenSSL's GHASH. The
  // message is pattern(n, 131, 7), zero-padded to whole blocks.
  struct Case {
    std::size_t n;
    const char *h;
    const char *polyval;
  };
  const Case cases[] = {
      {1, "03203d5a7794b1ceeb0825425f7c99b6", "cc8f4b6d6d8909210b9fa5a3de4e7d8f"},
      {15, "03203d5a7794b1ceeb0825425f7c99b6", "b53816e0ac3e2da8e2d75b17b987cfb9"},
      {16, "03203d5a7794b1ceeb0825425f7c99b6", "342a840e0f197225273627d729e45b79"},
      {17, "03203d5a7794b1ceeb0825425f7c99b6", "0f6f70b3ec66e3030a14a3dd9b3334c8"},
      {127, "03203d5a7794b1ceeb0825425f7c99b6", "a87039b13eb436c45264944e62fb3491"},
      {128, "03203d5a7794b1ceeb0825425f7c99b6", "2884516c6f720c6b71f09c33939ef69a"},
      {129, "03203d5a7794b1ceeb0825425f7c99b6", "35de3aea527e001e01c579e72ee701f7"},
      {143, "03203d5a7794b1ceeb0825425f7c99b6", "be7342aeed9a136b8deaa89f3728360f"},
      {1000, "03203d5a7794b1ceeb0825425f7c99b6", "f436ebb4d3b5811024b73100aeeafced"},
      {1, "c8298aeb4cad0e6fd03192f354b51677", "216965b2a9e1edaacf878b5c470fe3c3"},
      {15, "c8298aeb4cad0e6fd03192f354b51677", "f6054516372766ac780769cfd84f633f"},
      {16, "c8298aeb4cad0e6fd03192f354b51677", "10dee70359744cd17032253458f2e7d5"},
      {17, "c8298aeb4cad0e6fd03192f354b51677", "e6f20996f1c96afc9b91d6c477a8a413"},
      {127, "c8298aeb4cad0e6fd03192f354b51677", "be81ff26e4e87804d028842981aeae92"},
      {128, "c8298aeb4cad0e6fd03192f354b51677", "19a9511551d2c44517604a7a54f432ab"},
      {129, "c8298aeb4cad0e6fd03192f354b51677", "e204956a6b9112fe5ee81e99503f2729"},
      {143, "c8298aeb4cad0e6fd03192f354b51677", "ea50ce91b1db63132048824d8eeb5810"},
      {1000, "c8298aeb4cad0e6fd03192f354b51677", "a3ab6e9ec3e0761d46fe6a9d10fceefd"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    const auto h = hex_bytes(c.h);
    const auto m = pattern(c.n, 131, 7);
    EXPECT_EQ(reference(h, m), c.polyval);
    for_each_engine([&](const Engine *e) {
      const Key key(h.data(), e);
      EXPECT_EQ(one_shot(key, m), c.polyval);
      EXPECT_EQ(byte_by_byte(key, m), c.polyval);
    });
  }
}

TEST(Polyval, EnginesMatchTheDefinitionOnRandomInputs) {
  std::mt19937_64 rng(8452);
  for (int round = 0; round < 60; ++round) {
    const auto h = random_bytes(rng, 16);
    const auto m = random_bytes(rng, rng() % 400);
    SCOPED_TRACE(m.size());
    const std::string expected = reference(h, m);
    for_each_engine([&](const Engine *e) {
      const Key key(h.data(), e);
      EXPECT_EQ(one_shot(key, m), expected);
    });
  }
}

// Each engine with carry-less products against the portable one.
TEST(Polyval, AcceleratedEnginesAgreeWithThePortableOne) {
  const Engine *portable = zrk_util_polyval::engine(EngineId::portable);
  int ran = 0;
  for (const EngineId id : {EngineId::pclmul, EngineId::vpclmul}) {
    const Engine *pclmul = zrk_util_polyval::engine(id);
    if (pclmul == nullptr) continue;
    SCOPED_TRACE(pclmul->name);
    ++ran;
    std::mt19937_64 rng(1);
    // Products, the awkward operands included (0, the identity, all bits, single top bits).
    const Element special[] = {{0, 0},          kOne,  {~0ull, ~0ull}, {0, 1ull << 63},
                               {1ull << 63, 0}, {1, 0}};
    for (Element a : special)
      for (Element b : special)
        EXPECT_EQ(hex_element(portable->mul(a, b)), hex_element(pclmul->mul(a, b)));
    for (int i = 0; i < 2000; ++i) {
      const Element a = random_element(rng), b = random_element(rng);
      ASSERT_EQ(hex_element(portable->mul(a, b)), hex_element(pclmul->mul(a, b)));
    }
    // Whole messages under random keys, lengths around every aggregation group, random splits.
    for (int round = 0; round < 300; ++round) {
      const auto h = random_bytes(rng, 16);
      const std::size_t n = round < 200 ? static_cast<std::size_t>(round) * 7 : rng() % 20000;
      const auto m = random_bytes(rng, n);
      SCOPED_TRACE(n);
      const Key kp(h.data(), portable), kc(h.data(), pclmul);
      Hash sp(kp), sc(kc);
      std::size_t done = 0;
      while (done < n) {
        const std::size_t piece = std::min<std::size_t>(n - done, rng() % 300);
        sp.update(m.data() + done, piece);
        sc.update(m.data() + done, piece);
        done += piece;
      }
      EXPECT_EQ(hex_element(sp.value()), hex_element(sc.value()));
      EXPECT_EQ(one_shot(kp, m), one_shot(kc, m));
    }
  }
  if (ran == 0) GTEST_SKIP() << "no PCLMULQDQ engine in this build or on this processor";
}

TEST(Polyval, StreamingChunksAndOneShotAgree) {
  std::mt19937_64 rng(27);
  for_each_engine([&](const Engine *e) {
    for (int round = 0; round < 40; ++round) {
      const auto h = random_bytes(rng, 16);
      const Key key(h.data(), e);
      const auto m = random_bytes(rng, rng() % 3000);
      SCOPED_TRACE(m.size());
      const std::string whole = one_shot(key, m);

      // Pieces of random lengths, empty pieces among them.
      Hash streaming(key);
      for (std::size_t done = 0; done < m.size();) {
        const std::size_t piece = std::min<std::size_t>(m.size() - done, rng() % 70);
        streaming.update(m.data() + done, piece);
        done += piece;
      }
      EXPECT_EQ(streaming.length(), m.size());
      EXPECT_EQ(hex_element(streaming.value()), whole);

      // Chunks of whole blocks hashed on their own and combined in order with H^(blocks); the
      // last partial block zero-padded as its own chunk.
      const std::size_t blocks = m.size() / 16;
      Element acc{0, 0};
      for (std::size_t b = 0; b < blocks;) {
        const std::size_t count = std::min<std::size_t>(blocks - b, 1 + rng() % 30);
        acc = key.combine(acc, key.power(count), key.chunk(m.data() + 16 * b, count));
        b += count;
      }
      if (m.size() % 16 != 0) {
        unsigned char last[16] = {};
        std::copy(m.begin() + static_cast<std::ptrdiff_t>(16 * blocks), m.end(), last);
        acc = key.combine(acc, key.power(1), key.chunk(last, 1));
      }
      EXPECT_EQ(hex_element(acc), whole);
    }
  });
}

TEST(Polyval, StreamContinuesWithChunksHashedElsewhere) {
  // Pieces streamed in order and whole-block chunks appended with their local value, mixed, as
  // the file pipeline's committer does; appending inside a block is refused.
  std::mt19937_64 rng(36);
  for_each_engine([&](const Engine *e) {
    const auto h = random_bytes(rng, 16);
    const Key key(h.data(), e);
    const auto m = random_bytes(rng, 16 * 500 + 9);
    Hash mixed(key);
    mixed.update(m.data(), 20);
    EXPECT_FALSE(mixed.append(key.chunk(m.data() + 20, 1), key.power(1), 1));
    EXPECT_TRUE(mixed.append(key.chunk(m.data(), 0), key.power(0), 0));
    mixed.update(m.data() + 20, 12);  // back at a block boundary: 32 bytes
    ASSERT_TRUE(mixed.append(key.chunk(m.data() + 32, 300), key.power(300), 300));
    mixed.update(m.data() + 32 + 16 * 300, m.size() - 32 - 16 * 300);
    EXPECT_EQ(mixed.length(), m.size());
    EXPECT_EQ(hex_element(mixed.value()), one_shot(key, m));
  });
}

TEST(Polyval, ValueKeepsTheStreamGoing) {
  // value() pads a copy of the partial block: the stream continues as if it had not been asked.
  const auto h = pattern(16, 29, 3);
  const auto m = pattern(100, 131, 7);
  for_each_engine([&](const Engine *e) {
    const Key key(h.data(), e);
    Hash s(key);
    s.update(m.data(), 37);
    unsigned char early[16];
    s.final(early);
    EXPECT_EQ(hex16(early), one_shot(key, std::vector<unsigned char>(m.begin(), m.begin() + 37)));
    s.update(m.data() + 37, m.size() - 37);
    EXPECT_EQ(hex_element(s.value()), one_shot(key, m));
  });
}

TEST(Polyval, PowersAndCombination) {
  std::mt19937_64 rng(121);
  for_each_engine([&](const Engine *e) {
    const auto hb = random_bytes(rng, 16);
    const Key key(hb.data(), e);
    const Element x = random_element(rng);
    EXPECT_EQ(hex_element(key.power(0)), hex_element(kOne));
    EXPECT_EQ(hex_element(key.mul(x, kOne)), hex_element(x));
    EXPECT_EQ(hex_element(key.power(1)), hex_element(key.h()));
    // H^m by repeated multiplication.
    Element p = kOne;
    for (std::uint64_t m = 0; m < 40; ++m) {
      EXPECT_EQ(hex_element(key.power(m)), hex_element(p)) << m;
      p = key.mul(p, key.h());
    }
    // H^(a + b) = H^a H^b, the chunk sizes of the container among the exponents.
    const std::uint64_t exps[] = {1, 7, 8, 9, 12288, 12289, 65535, 1ull << 28, (1ull << 32) + 5};
    for (std::uint64_t a : exps)
      for (std::uint64_t b : exps)
        EXPECT_EQ(hex_element(key.power(a + b)), hex_element(key.mul(key.power(a), key.power(b))))
            << a << " + " << b;
    // m zero blocks after acc multiply it by H^m.
    const std::vector<unsigned char> zeros(16 * 300, 0);
    for (std::size_t m : {1u, 5u, 8u, 13u, 16u, 300u})
      EXPECT_EQ(hex_element(key.blocks_from(x, zeros.data(), m)),
                hex_element(key.mul(x, key.power(m))))
          << m;
    // S(A || B) = S(A) H^|B| + S(B), and the empty message hashes to zero.
    const auto a = random_bytes(rng, 16 * 21), b = random_bytes(rng, 16 * 11);
    std::vector<unsigned char> ab(a);
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(
        hex_element(key.combine(key.chunk(a.data(), 21), key.power(11), key.chunk(b.data(), 11))),
        one_shot(key, ab));
    EXPECT_EQ(one_shot(key, {}), std::string(32, '0'));
  });
}

TEST(Polyval, DefaultEngineAndTestOverride) {
  const Engine *vpclmul = zrk_util_polyval::engine(EngineId::vpclmul);
  const Engine *pclmul = zrk_util_polyval::engine(EngineId::pclmul);
  const Engine *portable = zrk_util_polyval::engine(EngineId::portable);
  ASSERT_NE(portable, nullptr);
  // The widest engine the processor runs.
  const Engine *fastest = vpclmul != nullptr ? vpclmul : pclmul != nullptr ? pclmul : portable;
  EXPECT_EQ(zrk_util_polyval::default_engine(), fastest);
  ASSERT_TRUE(zrk_util_polyval::test_use_engine(EngineId::portable));
  EXPECT_EQ(zrk_util_polyval::default_engine(), portable);
  const auto h = pattern(16, 29, 3);
  EXPECT_EQ(&Key(h.data()).engine(), portable);
  EXPECT_EQ(zrk_util_polyval::test_use_engine(EngineId::pclmul), pclmul != nullptr);
  zrk_util_polyval::test_reset_engine();
  EXPECT_EQ(zrk_util_polyval::default_engine(), fastest);
}

}  // namespace
