// The container operations of a library built without a built-in passphrase: every one fails,
// writing nothing, until the program sets a passphrase; from then on they work as usual.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "zrk_util.h"

namespace {

namespace fs = std::filesystem;
using zrk_test::read_file;
using zrk_test::TempDir;
using zrk_test::write_file;

// A well-formed container of three plaintext bytes under any passphrase: header (length 3,
// a salt) and three bytes. It opens, to some bytes, whenever a passphrase is set.
std::vector<unsigned char> container() {
  std::vector<unsigned char> c(36 + 3, 0x5A);
  c[0] = 3;
  c[1] = c[2] = c[3] = 0;
  return c;
}

std::string encoded(const std::vector<unsigned char> &raw) {
  std::string text(raw.size() * 2 + 8, '\0');
  const int n = ZRK_UTIL_BASE64_encode_buffer(
      raw.data(), reinterpret_cast<unsigned char *>(text.data()), static_cast<int>(raw.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The results of every kind of container operation on small inputs, by name; whether any
// output file appeared; what they printed.
struct Results {
  std::vector<std::pair<std::string, int>> results;
  bool outputs_written = false;
  std::string printed;
};

Results run_all(const TempDir &dir) {
  Results r;
  unsigned char plain[3] = {'a', 'b', 'c'};
  unsigned char out[256] = {};
  int out_length = 0;
  r.results.emplace_back("encrypt_buffer", ZRK_UTIL_encrypt_buffer(plain, 3, out, &out_length));
  std::vector<unsigned char> raw = container();
  r.results.emplace_back(
      "decrypt_buffer",
      ZRK_UTIL_decrypt_buffer(raw.data(), static_cast<int>(raw.size()), out, &out_length));
  unsigned char plain2[3] = {'a', 'b', 'c'};
  r.results.emplace_back("encrypt_encode_buffer",
                         ZRK_UTIL_encrypt_encode_buffer(plain2, 3, out, &out_length));
  const std::string text = encoded(container());
  r.results.emplace_back(
      "decode_decrypt_buffer",
      ZRK_UTIL_decode_decrypt_buffer(reinterpret_cast<const unsigned char *>(text.data()),
                                     static_cast<int>(text.size()), out, &out_length));

  write_file(dir.file("plain"), "abc");
  write_file(dir.file("text"), text);
  // A passphrase file can only match the library passphrase: with none, none does.
  write_file(dir.file("passphrase"), "anything\n");
  const std::string plain_file = dir.file("plain"), text_file = dir.file("text"),
                    passphrase = dir.file("passphrase");
  testing::internal::CaptureStdout();
  r.results.emplace_back("encrypt_encode_file",
                         ZRK_UTIL_encrypt_encode_file(plain_file.c_str(), dir.file("o1").c_str()));
  r.results.emplace_back("decode_decrypt_file",
                         ZRK_UTIL_decode_decrypt_file(text_file.c_str(), dir.file("o2").c_str()));
  r.results.emplace_back("encrypt_encode_file_with_passphrase",
                         ZRK_UTIL_encrypt_encode_file_with_passphrase(
                             plain_file.c_str(), dir.file("o3").c_str(), passphrase.c_str()));
  r.results.emplace_back("decode_decrypt_file_with_passphrase",
                         ZRK_UTIL_decode_decrypt_file_with_passphrase(
                             text_file.c_str(), dir.file("o4").c_str(), passphrase.c_str()));
  r.printed = testing::internal::GetCapturedStdout();
  for (const char *name : {"o1", "o2", "o3", "o4"})
    r.outputs_written = r.outputs_written || fs::exists(dir.file(name));
  return r;
}

TEST(NoBuiltInPassphrase, EveryOperationFailsUntilAPassphraseIsSet) {
  TempDir dir;
  ASSERT_EQ(ZRK_UTIL_library_passphrase_is_set(), 0);
  Results r = run_all(dir);
  for (const auto &[name, result] : r.results) EXPECT_EQ(result, 0) << name;
  EXPECT_FALSE(r.outputs_written);
  // The gated operations say why, as for any passphrase file that does not match.
  EXPECT_EQ(r.printed, "\nInvalid passphrase!!!\n\nInvalid passphrase!!!\n");

  // A refused setting leaves it unset.
  EXPECT_EQ(ZRK_UTIL_set_library_passphrase(""), 0);
  EXPECT_EQ(ZRK_UTIL_library_passphrase_is_set(), 0);

  ASSERT_EQ(ZRK_UTIL_set_library_passphrase("anything"), 1);
  EXPECT_EQ(ZRK_UTIL_library_passphrase_is_set(), 1);
  TempDir after;
  r = run_all(after);
  for (const auto &[name, result] : r.results) EXPECT_EQ(result, 1) << name;
  EXPECT_TRUE(r.outputs_written);
  EXPECT_EQ(r.printed, "");
  ASSERT_EQ(ZRK_UTIL_decode_decrypt_file(after.file("o1").c_str(), after.file("back").c_str()), 1);
  EXPECT_EQ(read_file(after.file("back")), "abc");
}

}  // namespace
