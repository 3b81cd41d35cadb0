// Tests of SHA-224, SHA-256, SHA-384 and SHA-512: the FIPS 180-4 example digests, the padding
// boundaries, streaming in arbitrary pieces, output sizes, the 64-bit length field and the
// compression functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "zrk_util.h"

namespace {

using zrk_test::hex;
using zrk_test::u;

// n bytes with byte i = i mod 251.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

using GetHash = unsigned char *(*)(const unsigned char *, unsigned int, unsigned char *);

// Hashes `message` with one update per entry of `pieces` (sizes in bytes) and a last update with
// whatever remains.
template <class Ctx, int (*Init)(Ctx *) noexcept,
          int (*Update)(Ctx *, const unsigned char *, unsigned int) noexcept,
          int (*Final)(Ctx *, unsigned char *) noexcept, size_t D>
std::string streamed(const std::string &message, const std::vector<size_t> &pieces) {
  Ctx ctx;
  EXPECT_EQ(Init(&ctx), 1);
  size_t pos = 0;
  for (size_t piece : pieces) {
    EXPECT_EQ(Update(&ctx, u(message) + pos, static_cast<unsigned int>(piece)), 1);
    pos += piece;
  }
  EXPECT_EQ(Update(&ctx, u(message) + pos, static_cast<unsigned int>(message.size() - pos)), 1);
  unsigned char digest[64];
  EXPECT_EQ(Final(&ctx, digest), 1);
  return hex(digest, D);
}

struct Algorithm {
  const char *name;
  size_t digest_size;
  size_t block_size;
  GetHash get_hash;
  std::string (*streamed)(const std::string &, const std::vector<size_t> &);
};

enum { kSha224, kSha256, kSha384, kSha512 };

const Algorithm kAlgorithms[] = {
    {"SHA-224", 28, 64, ZRK_UTIL_SHA224_get_hash,
     streamed<ZRK_UTIL_SHA224_CTX, ZRK_UTIL_SHA224_init, ZRK_UTIL_SHA224_update,
              ZRK_UTIL_SHA224_final, 28>},
    {"SHA-256", 32, 64, ZRK_UTIL_SHA256_get_hash,
     streamed<ZRK_UTIL_SHA256_CTX, ZRK_UTIL_SHA256_init, ZRK_UTIL_SHA256_update,
              ZRK_UTIL_SHA256_final, 32>},
    {"SHA-384", 48, 128, ZRK_UTIL_SHA384_get_hash,
     streamed<ZRK_UTIL_SHA384_CTX, ZRK_UTIL_SHA384_init, ZRK_UTIL_SHA384_update,
              ZRK_UTIL_SHA384_final, 48>},
    {"SHA-512", 64, 128, ZRK_UTIL_SHA512_get_hash,
     streamed<ZRK_UTIL_SHA512_CTX, ZRK_UTIL_SHA512_init, ZRK_UTIL_SHA512_update,
              ZRK_UTIL_SHA512_final, 64>},
};

std::string one_shot(const Algorithm &a, const std::string &message) {
  unsigned char digest[64];
  EXPECT_EQ(a.get_hash(u(message), static_cast<unsigned int>(message.size()), digest), digest);
  return hex(digest, a.digest_size);
}

struct Vector {
  int algorithm;
  std::string message;
  const char *digest;
};

void check(const std::vector<Vector> &vectors) {
  for (const auto &v : vectors) {
    const Algorithm &a = kAlgorithms[v.algorithm];
    SCOPED_TRACE(std::string(a.name) + " of " + std::to_string(v.message.size()) + " bytes");
    EXPECT_EQ(one_shot(a, v.message), v.digest);
    EXPECT_EQ(a.streamed(v.message, {}), v.digest);
  }
}

TEST(Sha2, Fips180ExampleDigests) {
  const std::string abc = "abc";
  const std::string two256 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string two512 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
      "nopqrsmnopqrstnopqrstu";
  const std::string million(1000000, 'a');
  check({
      {kSha224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {kSha224, abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {kSha224, two256, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {kSha224, two512, "c97ca9a559850ce97a04a96def6d99a9e0e0e2ab14e6b8df265fc0b3"},
      {kSha224, million, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
      {kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {kSha256, abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kSha256, two256, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kSha256, two512, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {kSha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {kSha384, "",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f148"
       "98b95b"},
      {kSha384, abc,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134"
       "c825a7"},
      {kSha384, two256,
       "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3"
       "c8452b"},
      {kSha384, two512,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91"
       "746039"},
      {kSha384, million,
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f"
       "3d8985"},
      {kSha512, "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d287"
       "7eec2f63b931bd47417a81a538327af927da3e"},
      {kSha512, abc,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {kSha512, two256,
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57"
       "789ca031ad85c7a71dd70354ec631238ca3445"},
      {kSha512, two512,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4"
       "b5433ac7d329eeb6dd26545e96e55b874be909"},
      {kSha512, million,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce5"
       "77c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  });
}

// Lengths on both sides of the one-block/two-block padding limit (56 and 112 bytes) and of the
// block sizes. The expected digests were computed once with Python's hashlib over pattern(n).
TEST(Sha2, PaddingBoundaries) {
  check({
      {kSha224, pattern(55), "8991dfba74284e04dc7581c7c3e4068ff6cb7a63733361429834bb56"},
      {kSha224, pattern(56), "2b2cd637c16ad7290bb067ad7d8fd04e204fa43a84366afc7130f4ef"},
      {kSha224, pattern(63), "049e8dd7eab3378ce9f823bfb569e5b270235d4b7f9623606971998f"},
      {kSha224, pattern(64), "c37b88a3522dbf7ac30d1c68ea397ac11d4773571aed01ddab73531e"},
      {kSha224, pattern(65), "114b5fd665736a96585c5d5837d35250aed73c725252cbf7f8b121f6"},
      {kSha256, pattern(55), "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
      {kSha256, pattern(56), "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
      {kSha256, pattern(63), "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
      {kSha256, pattern(64), "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
      {kSha256, pattern(65), "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
      {kSha384, pattern(111),
       "f5f9fe110d809d34029de262a01b208356caec6e054c7f926b2591f6c9780579d4b59f5578c6f531a84f158a33"
       "660cef"},
      {kSha384, pattern(112),
       "33ba080ec0ccb378e4e95fed3b26c23aa1a280476e007519ee47f60cd9c5c8a65d627259a9aa2fd33ca06d3c14"
       "ee5548"},
      {kSha384, pattern(127),
       "d5fcfe2fcf6b3ef375ede37c8123d9b78065fecc1d55197e2f7721e6e9a93d0ba4d7fd15f9b96dea2744df2414"
       "1ba2ef"},
      {kSha384, pattern(128),
       "ca2385773319124534111a36d0581fc3f00815e907034b90cff9c3a861e126a741d5dfcff65a417b6d7296863a"
       "c0ec17"},
      {kSha384, pattern(129),
       "ef49ae5b9ad51433d00323528d81ea8d2e4d2b507dbd9f1cb84f952b66249a788b1c89fcdb77a0db9f1feb901d"
       "47fc73"},
      {kSha512, pattern(111),
       "a1a111449b198d9b1f538bad7f3fc1022b3a5b1a5e90a0bc860de8512746cbc31599e6c834de3a3235327af0b5"
       "1ff57bf7acf1974a73014d9c3953812edc7c8d"},
      {kSha512, pattern(112),
       "c5fbd731d19d2ae1180f001be72c2c1aaba1d7b094b3748880e24593b8e117a750e11c1bd867cc2f96dace8c8b"
       "74abd2d5c4f236be444e77d30d1916174070b9"},
      {kSha512, pattern(127),
       "eab89674feaa34e27aebeeff3c0a4d70070bb872d5e9f186cf1dbbdee517b6e35724d629ff025a5b07185e911a"
       "da7e3c8acf830aa0e4f71777bd2d44f504f7f0"},
      {kSha512, pattern(128),
       "1dffd5e3adb71d45d2245939665521ae001a317a03720a45732ba1900ca3b8351fc5c9b4ca513eba6f80bc7b1d"
       "1fdad4abd13491cb824d61b08d8c0e1561b3f7"},
      {kSha512, pattern(129),
       "1d9da57fbbdab09afb3506ab2d223d06109d65c1c8ad197f50138f714bc4c3f2fe5787922639c680acad1c651f"
       "955990425954ce2cba0c5cc83f2667d878eb0f"},
  });
}

TEST(Sha2, AnySplitIntoUpdatesGivesTheOneShotDigest) {
  const std::string message = pattern(700);
  const std::vector<std::vector<size_t>> splits = {
      {0},                        // an empty first piece
      {0, 0, 0, 700},             // empty pieces, then everything
      {1, 62, 1},                 // up to the small block size exactly
      {64, 64, 0, 128},           // whole small blocks, an empty piece between
      {127, 1, 0},                // up to the large block size, then an empty piece
      {128, 256},                 // whole large blocks compressed straight from the message
      {63, 130, 1, 255},          // pieces straddling block boundaries
      {200, 300, 199},            // all but the last byte
      {3, 5, 7, 11, 13, 17, 19},  // many small pieces that fill the block over several calls
      {129, 383},                 // tail and whole blocks in one update after a partial block
  };
  for (const Algorithm &a : kAlgorithms) {
    SCOPED_TRACE(a.name);
    const std::string expected = one_shot(a, message);
    for (const auto &pieces : splits) EXPECT_EQ(a.streamed(message, pieces), expected);
    // Byte by byte, and split in two at every offset of the first few blocks.
    EXPECT_EQ(a.streamed(message, std::vector<size_t>(message.size(), 1)), expected);
    for (size_t cut = 0; cut <= 300; ++cut) EXPECT_EQ(a.streamed(message, {cut}), expected) << cut;
  }
}

TEST(Sha2, DigestsWriteExactlyTheirSizeAndGetHashReturnsItsArgument) {
  for (const Algorithm &a : kAlgorithms) {
    SCOPED_TRACE(a.name);
    unsigned char out[80];
    std::memset(out, 0xa5, sizeof out);
    EXPECT_EQ(a.get_hash(u("abc"), 3, out), out);
    for (size_t i = a.digest_size; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xa5) << i;
  }
  // The streaming finals of the short digests, too.
  unsigned char out[80];
  std::memset(out, 0xa5, sizeof out);
  ZRK_UTIL_SHA224_CTX c224;
  ZRK_UTIL_SHA224_init(&c224);
  ZRK_UTIL_SHA224_final(&c224, out);
  EXPECT_EQ(hex(out, 28), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(out[28], 0xa5);
  std::memset(out, 0xa5, sizeof out);
  ZRK_UTIL_SHA384_CTX c384;
  ZRK_UTIL_SHA384_init(&c384);
  ZRK_UTIL_SHA384_final(&c384, out);
  EXPECT_EQ(hex(out, 48),
            "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2"
            "f14898b95b");
  EXPECT_EQ(out[48], 0xa5);
}

// The transforms compress whole blocks only: a hand-padded "abc" block and the two-block message
// compressed into the initial values give the FIPS digests.
TEST(Sha2, TransformCompressesHandPaddedBlocks) {
  unsigned char block[256] = {};
  std::memcpy(block, "abc", 3);
  block[3] = 0x80;
  block[63] = 24;  // bit length, big-endian, at the end of a 64-byte block
  ZRK_UTIL_SHA256_CTX c256;
  ZRK_UTIL_SHA256_init(&c256);
  ZRK_UTIL_SHA256_transform(&c256, block, 1);
  EXPECT_EQ(c256.h[0], 0xba7816bfu);
  EXPECT_EQ(c256.h[7], 0xf20015adu);
  EXPECT_EQ(c256.len, 0u);
  EXPECT_EQ(c256.tot_len, 0u);

  // 200 bytes padded by hand into two 128-byte blocks.
  const std::string m = pattern(200);
  std::memcpy(block, m.data(), m.size());
  block[200] = 0x80;
  std::memset(block + 201, 0, 256 - 201);
  block[254] = (200 * 8) >> 8;
  block[255] = (200 * 8) & 0xff;
  ZRK_UTIL_SHA512_CTX c512;
  ZRK_UTIL_SHA512_init(&c512);
  ZRK_UTIL_SHA512_transform(&c512, block, 2);
  unsigned char digest[64];
  ZRK_UTIL_SHA512_get_hash(u(m), 200, digest);
  for (int i = 0; i < 8; ++i) {
    uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w = (w << 8) | digest[8 * i + j];
    EXPECT_EQ(c512.h[i], w) << i;
  }
}

// The padding carries the full bit length even past 2^32 bits. The context is set as if that
// many bytes had been compressed already; the block that final pads must end in the exact
// big-endian bit count (64 bits for SHA-256, 128 bits for SHA-512).
TEST(Sha2, LengthFieldCountsBeyondThirtyTwoBits) {
  ZRK_UTIL_SHA256_CTX c256;
  ZRK_UTIL_SHA256_init(&c256);
  c256.tot_len = uint64_t{1} << 32;  // 4 GiB: 2^35 bits
  ZRK_UTIL_SHA256_update(&c256, u("abc"), 3);
  unsigned char digest[64];
  ZRK_UTIL_SHA256_final(&c256, digest);
  EXPECT_EQ(hex(c256.block + 56, 8), "0000000800000018");

  ZRK_UTIL_SHA512_CTX c512;
  ZRK_UTIL_SHA512_init(&c512);
  c512.tot_len = uint64_t{1} << 62;  // 2^65 bits: the high half of the length field is used
  ZRK_UTIL_SHA512_update(&c512, u("abc"), 3);
  ZRK_UTIL_SHA512_final(&c512, digest);
  EXPECT_EQ(hex(c512.block + 112, 16), "00000000000000020000000000000018");

  // The digest is that of the padded block compressed into the initial values.
  ZRK_UTIL_SHA512_CTX by_hand;
  ZRK_UTIL_SHA512_init(&by_hand);
  ZRK_UTIL_SHA512_transform(&by_hand, c512.block, 1);
  for (int i = 0; i < 8; ++i) {
    uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w = (w << 8) | digest[8 * i + j];
    EXPECT_EQ(by_hand.h[i], w) << i;
  }
}

}  // namespace
