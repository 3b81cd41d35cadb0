// Tests of HMAC over SHA-224, SHA-256, SHA-384 and SHA-512: the RFC 4231 test cases, key sizes
// around the block size, streaming, reinit and the truncated and over-long MAC sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "zrk_util.h"

namespace {

using zrk_test::hex;
using zrk_test::u;

// n bytes with byte i = (7 i + 3) mod 256.
std::string pattern(size_t n) {
  // Filling with n zero bytes first fixes the length, so the loop can assign by index, and
  // pattern(0) gives an empty string.
  std::string s(n, '\0');
  // For example, i = 0 gives 3, i = 36 gives 255 and i = 37 gives 262 mod 256 = 6. As 7 is odd,
  // the first 256 bytes are all different, so a skipped, repeated or swapped block changes the
  // MAC.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 256);
  return s;
}

// Returns the bytes 1, 2, ..., n, starting at 1 and not 0. bytes_1_to(25) is 0x01 to 0x19, the key
// of test case 4. n must stay at or below 255 for the values to fit a byte.
std::string bytes_1_to(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += static_cast<char>(i);
  return s;
}

// One HMAC's functions, behind a uniform interface for the tables below.
struct Algorithm {
  const char *name;
  // In bytes. The block-size test builds its key lengths from this, on both sides of the point
  // where HMAC starts to hash the key.
  size_t block_size;
  // In bytes, and at most 64, since several buffers below have that fixed size. It must equal the
  // D of the matching Impl, because one_shot is given this value while streamed and after_reinit
  // use D, and their results are compared.
  size_t digest_size;
  // One call of get_hmac.
  std::string (*one_shot)(const std::string &key, const std::string &message, size_t mac_size);
  // init, the message in the given pieces (the rest in a last update), final.
  std::string (*streamed)(const std::string &key, const std::string &message,
                          const std::vector<size_t> &pieces);
  // init, first message, final; reinit, second message, final: the second MAC.
  std::string (*after_reinit)(const std::string &key, const std::string &first,
                              const std::string &second);
  // final's output with the given mac_size into a buffer of 0xa5 bytes, all 80 bytes of it.
  std::string (*final_into)(const std::string &key, const std::string &message, size_t mac_size);
  // The plain hash under the HMAC, used to shorten a long key by hand and compare the MACs. The
  // tests read the output buffer and ignore the returned pointer.
  unsigned char *(*digest)(const unsigned char *, unsigned int, unsigned char *) noexcept;
};

// Binds one set of library functions at compile time, so that the static members have plain
// function pointer types that fit Algorithm whatever Ctx is. The noexcept is part of those types
// since C++17. D is the digest size in bytes.
template <class Ctx, void (*Init)(Ctx *, const unsigned char *, unsigned int) noexcept,
          void (*Reinit)(Ctx *) noexcept,
          void (*Update)(Ctx *, const unsigned char *, unsigned int) noexcept,
          void (*Final)(Ctx *, unsigned char *, unsigned int) noexcept,
          void (*Get)(const unsigned char *, unsigned int, const unsigned char *, unsigned int,
                      unsigned char *, unsigned int) noexcept,
          size_t D>
struct Impl {
  // mac_size must not exceed the digest size: hex reads mac_size bytes, and those past the digest
  // would not have been written. Over-long sizes go through final_into, which fills its buffer
  // first.
  static std::string one_shot(const std::string &key, const std::string &message, size_t mac_size) {
    unsigned char mac[64];
    Get(u(key), static_cast<unsigned int>(key.size()), u(message),
        static_cast<unsigned int>(message.size()), mac, static_cast<unsigned int>(mac_size));
    return hex(mac, mac_size);
  }
  // The pieces may add up to at most message.size(). The result is always the full D bytes, so it
  // can't be compared with a truncated MAC.
  static std::string streamed(const std::string &key, const std::string &message,
                              const std::vector<size_t> &pieces) {
    Ctx ctx;
    Init(&ctx, u(key), static_cast<unsigned int>(key.size()));
    size_t pos = 0;
    for (size_t piece : pieces) {
      Update(&ctx, u(message) + pos, static_cast<unsigned int>(piece));
      pos += piece;
    }
    // Runs even when nothing is left, so pieces that use up the message also test an empty last
    // update. If the pieces added up to more than the message, the unsigned subtraction would wrap
    // to a huge length.
    Update(&ctx, u(message) + pos, static_cast<unsigned int>(message.size() - pos));
    unsigned char mac[64];
    Final(&ctx, mac, D);
    return hex(mac, D);
  }
  // Reinit takes no key, so the second MAC can only be right if the context still holds what Init
  // derived from the key after a Final.
  static std::string after_reinit(const std::string &key, const std::string &first,
                                  const std::string &second) {
    Ctx ctx;
    unsigned char mac[64];
    Init(&ctx, u(key), static_cast<unsigned int>(key.size()));
    Update(&ctx, u(first), static_cast<unsigned int>(first.size()));
    Final(&ctx, mac, D);
    Reinit(&ctx);
    Update(&ctx, u(second), static_cast<unsigned int>(second.size()));
    // Overwrites the first MAC, which is not checked here; the first message matters only for the
    // state it leaves behind.
    Final(&ctx, mac, D);
    return hex(mac, D);
  }
  static std::string final_into(const std::string &key, const std::string &message,
                                size_t mac_size) {
    Ctx ctx;
    // 16 bytes more than the largest digest, so even for SHA-512 a Final that writes past its
    // digest changes visible fill bytes.
    unsigned char mac[80];
    std::memset(mac, 0xa5, sizeof mac);
    Init(&ctx, u(key), static_cast<unsigned int>(key.size()));
    Update(&ctx, u(message), static_cast<unsigned int>(message.size()));
    Final(&ctx, mac, static_cast<unsigned int>(mac_size));
    return hex(mac, sizeof mac);
  }
};

// The initializer is positional and must follow the member order of Algorithm. one_shot and
// final_into have the same type, as do the two sizes, so swapping either pair would still compile.
template <class I>
Algorithm algorithm(const char *name, size_t block_size, size_t digest_size,
                    unsigned char *(*digest)(const unsigned char *, unsigned int,
                                             unsigned char *) noexcept) {
  return {name,        block_size,      digest_size,   I::one_shot,
          I::streamed, I::after_reinit, I::final_into, digest};
}

using Hmac224 = Impl<ZRK_UTIL_HMAC_SHA224_CTX, ZRK_UTIL_HMAC_SHA224_init,
                     ZRK_UTIL_HMAC_SHA224_reinit, ZRK_UTIL_HMAC_SHA224_update,
                     ZRK_UTIL_HMAC_SHA224_final, ZRK_UTIL_HMAC_SHA224_get_hmac, 28>;
using Hmac256 = Impl<ZRK_UTIL_HMAC_SHA256_CTX, ZRK_UTIL_HMAC_SHA256_init,
                     ZRK_UTIL_HMAC_SHA256_reinit, ZRK_UTIL_HMAC_SHA256_update,
                     ZRK_UTIL_HMAC_SHA256_final, ZRK_UTIL_HMAC_SHA256_get_hmac, 32>;
using Hmac384 = Impl<ZRK_UTIL_HMAC_SHA384_CTX, ZRK_UTIL_HMAC_SHA384_init,
                     ZRK_UTIL_HMAC_SHA384_reinit, ZRK_UTIL_HMAC_SHA384_update,
                     ZRK_UTIL_HMAC_SHA384_final, ZRK_UTIL_HMAC_SHA384_get_hmac, 48>;
using Hmac512 = Impl<ZRK_UTIL_HMAC_SHA512_CTX, ZRK_UTIL_HMAC_SHA512_init,
                     ZRK_UTIL_HMAC_SHA512_reinit, ZRK_UTIL_HMAC_SHA512_update,
                     ZRK_UTIL_HMAC_SHA512_final, ZRK_UTIL_HMAC_SHA512_get_hmac, 64>;

// Indexes into kAlgorithms, so both must keep the same order.
enum { kSha224, kSha256, kSha384, kSha512 };

// The mac arrays of the RFC cases follow this order too, as their test uses one index for both.
const Algorithm kAlgorithms[] = {
    algorithm<Hmac224>("HMAC-SHA-224", 64, 28, ZRK_UTIL_SHA224_get_hash),
    algorithm<Hmac256>("HMAC-SHA-256", 64, 32, ZRK_UTIL_SHA256_get_hash),
    algorithm<Hmac384>("HMAC-SHA-384", 128, 48, ZRK_UTIL_SHA384_get_hash),
    algorithm<Hmac512>("HMAC-SHA-512", 128, 64, ZRK_UTIL_SHA512_get_hash),
};

struct Rfc4231Case {
  std::string key, data;
  size_t mac_size;  // 0: the full digest size
  // Lower-case hex, one per entry of kAlgorithms. With a mac_size of 16 each string has 32
  // characters.
  const char *mac[4];
};

TEST(Hmac, Rfc4231TestCases) {
  // 131 bytes is above both block sizes, 64 and 128, so all four algorithms must hash this key
  // first.
  const std::string key131(131, '\xaa');
  const Rfc4231Case cases[] = {
      // Test case 1
      {std::string(20, '\x0b'),
       "Hi There",
       0,
       {"896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
        "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
        "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2"
        "fa9cb6",
        "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eae"
        "a3f4e4be9d914eeb61f1702e696c203a126854"}},
      // Test case 2: a key shorter than the digest
      {"Jefe",
       "what do ya want for nothing?",
       0,
       {"a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44",
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
        "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfa"
        "b21649",
        "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8"
        "f0e6fdcaeab1a34d4a6b4b636e070a38bce737"}},
      // Test case 3
      {std::string(20, '\xaa'),
       std::string(50, '\xdd'),
       0,
       {"7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea",
        "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
        "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101"
        "a34f27",
        "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e"
        "67c807b946a337bee8942674278859e13292fb"}},
      // Test case 4
      {bytes_1_to(25),
       std::string(50, '\xcd'),
       0,
       {"6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a",
        "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
        "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c6"
        "74cffb",
        "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5"
        "788063a5f19741120c4f2de2adebeb10a298dd"}},
      // Test case 5: output truncated to 128 bits
      {std::string(20, '\x0c'),
       "Test With Truncation",
       16,
       {"0e2aea68a90c8d37c988bcdb9fca6fa8", "a3b6167473100ee06e0c796c2955552b",
        "3abf34c3503b2a23a46efc619baef897", "415fad6271580a531d4179bc891d87a6"}},
      // Test case 6: a key longer than every block size
      {key131,
       "Test Using Larger Than Block-Size Key - Hash Key First",
       0,
       {"95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e",
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
        "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163"
        "f44952",
        "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d"
        "6a1e5295e64f73f63f0aec8b915a985d786598"}},
      // Test case 7: a long key and a message longer than the block
      {key131,
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       0,
       {"3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1",
        "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
        "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c"
        "46523e",
        "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3"
        "e4de15134676fb6de0446065c97440fa8c6a58"}},
  };
  // Used only in the failure trace; it matches the RFC numbers as long as the cases stay in order.
  int number = 1;
  for (const auto &c : cases) {
    for (int i = 0; i < 4; ++i) {
      const Algorithm &a = kAlgorithms[i];
      SCOPED_TRACE(std::string(a.name) + ", test case " + std::to_string(number));
      const size_t size = c.mac_size != 0 ? c.mac_size : a.digest_size;
      EXPECT_EQ(a.one_shot(c.key, c.data, size), c.mac[i]);
      // streamed has no size parameter and returns the whole digest, so the truncated case is
      // checked through one_shot alone.
      if (c.mac_size == 0) {
        EXPECT_EQ(a.streamed(c.key, c.data, {}), c.mac[i]);
        // These pieces take 8 bytes, exactly the length of "Hi There", so there the last update is
        // empty. A case with shorter data would break the rule that pieces fit in the message.
        EXPECT_EQ(a.streamed(c.key, c.data, {1, 0, 7}), c.mac[i]);
      }
    }
    ++number;
  }
}

// Keys of 0, B and B + 1 bytes (pattern(n)) over "abc". The MACs were computed once with
// Python's hmac module.
TEST(Hmac, KeySizesAroundTheBlockSize) {
  // Only the key size is stored; the key is rebuilt with pattern. For SHA-224 and SHA-256 the
  // sizes are 0, 64 and 65, for the other two 0, 128 and 129.
  const struct {
    int algorithm;
    size_t key_size;
    const char *mac;
  } cases[] = {
      {kSha224, 0, "d473c456fa6aad72bbec9c6ad63ca92d8675caa0b7f451fa4b692081"},
      {kSha224, 64, "e74651f6dec1dc52a2c591c9a06f68667de9b7e8dbf11a83246f5788"},
      {kSha224, 65, "d4717b85ac910ffc98d34e7895a24cc77235b8d34c7475c0c1e3d826"},
      {kSha256, 0, "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
      {kSha256, 64, "61f12d9022282d49c73a1e5ca16c4a5107a6cf0d835abca99b2dad1b4959f75a"},
      {kSha256, 65, "ddc54ceb49d43b2fde339df66fa262992d65c469111ef2161b33a7c642f7e3e2"},
      {kSha384, 0,
       "948f7c5caa500c31d7d4a0f52f3e3da7e33c8a9fe6ef528b8a9ac3e4adc4e24d908e6f40b737510e82354759dc"
       "5e9f06"},
      {kSha384, 128,
       "b255c7d684086590a30956c53f3e9d0311d9d8f1e577a56b78c2556c6bc84b84f5ea44bd07db31045f09203d19"
       "740385"},
      {kSha384, 129,
       "e35047f8ab3227bfbe063c4e3a013d35ba57efd6bcf77f898a454b5e1451f7a13ad1c0beba100c05ebc801362b"
       "2bfb7e"},
      {kSha512, 0,
       "29689f6b79a8dd686068c2eeae97fd8769ad3ba65cb5381f838358a8045a358ee3ba1739c689c7805e31734fb6"
       "072f87261d1256995370d55725cba00d10bdd0"},
      {kSha512, 128,
       "f771c8d2b4ca8e4f98d62714c7fac3bd2c9638cdda6173e45d1b27e2033f685c78c5ab87d7df6101f5d74233b4"
       "60573f5d2b7bf6817b87313fc909c7d53f5f38"},
      {kSha512, 129,
       "cc7d7e1525dda6d424fb0ab2a16cc2856e819433b0b74d8e2de50be77f62a3fbe026e09cf6f128610815654755"
       "fc773cc1574f0a403d9d7b9455ba9e9a15ef5e"},
  };
  for (const auto &c : cases) {
    const Algorithm &a = kAlgorithms[c.algorithm];
    SCOPED_TRACE(std::string(a.name) + ", key of " + std::to_string(c.key_size) + " bytes");
    const std::string key = pattern(c.key_size);
    EXPECT_EQ(a.one_shot(key, "abc", a.digest_size), c.mac);
  }
  // A key longer than the block acts as its digest; a key of exactly B bytes is not hashed.
  for (const Algorithm &a : kAlgorithms) {
    SCOPED_TRACE(a.name);
    // Gives 64, 65 and 197 for a 64-byte block, and 128, 129 and 389 for a 128-byte one.
    for (size_t size : {a.block_size, a.block_size + 1, 3 * a.block_size + 5}) {
      const std::string key = pattern(size);
      unsigned char digest[64];
      a.digest(u(key), static_cast<unsigned int>(size), digest);
      // The explicit length keeps zero bytes inside the digest and leaves out the unused end of
      // the buffer. The digest is shorter than the block, so as a key it is padded and not hashed
      // again.
      const std::string hashed(reinterpret_cast<char *>(digest), a.digest_size);
      // The comparison is strict: the unequal branch catches an implementation that already hashes
      // a key of exactly one block.
      if (size > a.block_size)
        EXPECT_EQ(a.one_shot(key, "abc", a.digest_size), a.one_shot(hashed, "abc", a.digest_size));
      else
        EXPECT_NE(a.one_shot(key, "abc", a.digest_size), a.one_shot(hashed, "abc", a.digest_size));
    }
  }
}

TEST(Hmac, StreamingAndReinitGiveTheFreshMac) {
  const std::string key = pattern(40);
  // 333 is 5 * 64 + 13 and 2 * 128 + 77, so the message ends in a partial block for both block
  // sizes.
  const std::string message = pattern(333);
  for (const Algorithm &a : kAlgorithms) {
    SCOPED_TRACE(a.name);
    const std::string expected = a.one_shot(key, message, a.digest_size);
    // 63, 1, 0, 64 stops one byte short of a 64-byte block, completes it, adds nothing, then adds
    // a whole block, leaving 205 bytes for the last update. 127, 1, 128 does the like for 128-byte
    // blocks. The 333 single bytes need the parentheses: in braces they would be the two pieces
    // 333 and 1, one byte too many.
    for (const auto &pieces : std::vector<std::vector<size_t>>{
             {0}, {1}, {63, 1, 0, 64}, {127, 1, 128}, {200, 133}, std::vector<size_t>(333, 1)})
      EXPECT_EQ(a.streamed(key, message, pieces), expected);
    // A second message after reinit is MACed as under a fresh init, whatever the first was.
    EXPECT_EQ(a.after_reinit(key, "first message", message), expected);
    // 1000 bytes span several blocks and end in a partial one, so leftover buffered bytes or a
    // length count not reset would show.
    EXPECT_EQ(a.after_reinit(key, pattern(1000), message), expected);
    EXPECT_EQ(a.after_reinit(key, "", message), expected);
  }
}

TEST(Hmac, MacSizeCutsTheOutputAndNeverExceedsTheDigest) {
  const std::string key = "key";
  const std::string message = "The quick brown fox jumps over the lazy dog";
  for (const Algorithm &a : kAlgorithms) {
    SCOPED_TRACE(a.name);
    const std::string full = a.one_shot(key, message, a.digest_size);
    std::string untouched;  // the hex of the buffer's 0xa5 fill
    // The count must match the buffer size in final_into; 80 bytes give 160 hex characters.
    for (int i = 0; i < 80; ++i) untouched += "a5";
    for (size_t mac_size : {size_t{0}, size_t{1}, size_t{16}, a.digest_size - 1, a.digest_size,
                            a.digest_size + 1, size_t{80}}) {
      SCOPED_TRACE(mac_size);
      // The number of bytes Final is expected to write: 16 for a mac_size of 16, but 32 for a
      // mac_size of 80 with SHA-256.
      const size_t written = std::min(mac_size, a.digest_size);
      const std::string out = a.final_into(key, message, mac_size);
      // Offsets are doubled because each byte is two hex characters. With mac_size 0 this compares
      // empty strings, and the next check covers the whole buffer.
      EXPECT_EQ(out.substr(0, 2 * written), full.substr(0, 2 * written));
      EXPECT_EQ(out.substr(2 * written), untouched.substr(2 * written));
    }
  }
  // The published HMAC-SHA-256 of this key and message, as a check on the full value.
  EXPECT_EQ(kAlgorithms[kSha256].one_shot(key, message, 32),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

}  // namespace
