// Tests of PBKDF2-HMAC-SHA-512: known answers, output lengths across the 64-byte block, the
// iteration counts 0 and 1, long passwords and the refused output lengths.
//
// The expected outputs were computed once with Python's hashlib.pbkdf2_hmac("sha512", ...); the
// first three are also the values commonly published for PBKDF2-HMAC-SHA-512.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "zrk_util.h"

namespace {

using zrk_test::hex;

// Derives `length` bytes into a buffer of length + 16 bytes prefilled with 0xa5 and returns the
// hex of the whole buffer, so that writes past the end show.
std::string derive(std::string password, std::string salt, unsigned long iterations,
                   unsigned long length) {
  std::vector<unsigned char> out(length + 16, 0xa5);
  ZRK_UTIL_PBKDF2_kdf(reinterpret_cast<unsigned char *>(password.data()),
                      static_cast<int>(password.size()),
                      reinterpret_cast<unsigned char *>(salt.data()), static_cast<int>(salt.size()),
                      iterations, length, out.data());
  return hex(out.data(), out.size());
}

const std::string kUntouched = "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5";  // 16 bytes of 0xa5

TEST(Pbkdf2, KnownAnswers) {
  std::string salt32;
  for (int i = 0; i < 32; ++i) salt32 += static_cast<char>(i);
  const struct {
    std::string password, salt;
    unsigned long iterations;
    const char *dk;
  } cases[] = {
      {"password", "salt", 1,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe9"
       "43c08f050235d7d68b1da55e63f73b60a57fce"},
      {"password", "salt", 2,
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4f"
       "ef5a82be67335c77a6068e04112754f27ccf4e"},
      {"password", "salt", 4096,
       "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988c"
       "b36b84376060ecd532e039b742a239434af2d5"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71115b59f9e60cd9532fa33e0f75"
       "aefe30225c583a186cd82bd4daea9724a3d3b8"},
      {"", "", 1000,
       "cb93096c3a02beeb1c5fac36765c9011fe99f8d8ea62366048fc98cb98dfea8f4f8d3055a5ef9b7af29773ad82"
       "52955469399d25d30a5331288928581fb86ecb"},
      // The shape every container uses: a 64-character password, a 32-byte salt (bytes 0..31),
      // 10000 iterations, 64 bytes.
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl", salt32, 10000,
       "e37e4be4fadb6f8ddc0f97a286b2ddbdc92ccc5e03b224ca12cfc67631b9388b6545d338f033b76bda4ca27797"
       "10273cb8a8f284ea6afb3b8f83ea77e39dda92"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.password + ", " + std::to_string(c.iterations) + " iterations");
    EXPECT_EQ(derive(c.password, c.salt, c.iterations, 64), c.dk + kUntouched);
  }
}

TEST(Pbkdf2, OutputLengthsCutAndContinueTheBlocks) {
  // 100 bytes: all of T1 and the first 36 bytes of T2.
  const std::string dk100 =
      "b6b07cb2cebf4ad84468391a543824fccffe0e0769dbe6bddf10a65673c4b648e612d44918f9ce9a19a1294cf514"
      "0628084ba994c3b21a4ef4741220b811c633cfc0641fccbcc4164f1bbfcb1f33f595ae9aa4a33ddcce5701577759"
      "80362c0ee28aa340";
  ASSERT_EQ(dk100.size(), 200u);
  for (unsigned long length : {0ul, 1ul, 20ul, 63ul, 64ul, 65ul, 100ul}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(derive("password", "salt", 3, length), dk100.substr(0, 2 * length) + kUntouched);
  }
  // Output 0 writes nothing even with a null output pointer.
  ZRK_UTIL_PBKDF2_kdf(nullptr, 0, nullptr, 0, 1, 0, nullptr);
}

TEST(Pbkdf2, IterationCountZeroActsAsOne) {
  for (unsigned long length : {20ul, 64ul, 100ul})
    EXPECT_EQ(derive("pass", "NaCl", 0, length), derive("pass", "NaCl", 1, length)) << length;
  EXPECT_NE(derive("pass", "NaCl", 1, 64), derive("pass", "NaCl", 2, 64));
}

TEST(Pbkdf2, PasswordLongerThanTheBlockActsAsItsDigest) {
  for (size_t size : {129u, 200u, 1000u}) {
    std::string password(size, '\0');
    for (size_t i = 0; i < size; ++i) password[i] = static_cast<char>(i * 13 + 1);
    unsigned char digest[64];
    ZRK_UTIL_SHA512_get_hash(reinterpret_cast<const unsigned char *>(password.data()),
                             static_cast<unsigned int>(size), digest);
    const std::string hashed(reinterpret_cast<char *>(digest), sizeof digest);
    EXPECT_EQ(derive(password, "salt", 5, 100), derive(hashed, "salt", 5, 100)) << size;
  }
  // A password of exactly 128 bytes is used as it is.
  const std::string block(128, 'p');
  unsigned char digest[64];
  ZRK_UTIL_SHA512_get_hash(reinterpret_cast<const unsigned char *>(block.data()), 128, digest);
  EXPECT_NE(derive(block, "salt", 5, 64),
            derive(std::string(reinterpret_cast<char *>(digest), 64), "salt", 5, 64));
}

// A length above the bound is refused: the call returns and writes nothing, not even through a
// null output pointer. The calls run in a child process that reports with its own status that
// they returned, so a call that ended the process (with status 0, which a test program would
// report as a pass) fails the test.
TEST(Pbkdf2DeathTest, OutputLengthAboveTheBoundIsRefusedWithoutWriting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kAllReturnedUntouched = 3;
  const auto refuse_all = [] {
    unsigned char password[] = "password";
    unsigned char salt[] = "salt";
    for (unsigned long length : {4294967296ul, 4294967297ul, 68719476736ul, ~0ul}) {
      std::vector<unsigned char> out(16, 0xa5);
      ZRK_UTIL_PBKDF2_kdf(password, 8, salt, 4, 1, length, out.data());
      if (hex(out.data(), out.size()) != kUntouched) std::_Exit(1);
      ZRK_UTIL_PBKDF2_kdf(password, 8, salt, 4, 1, length, nullptr);
    }
    std::_Exit(kAllReturnedUntouched);
  };
  EXPECT_EXIT(refuse_all(), ::testing::ExitedWithCode(kAllReturnedUntouched), "");
}

}  // namespace
