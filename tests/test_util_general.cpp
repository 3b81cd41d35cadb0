// Tests of the protected container, the whole-file operations, the passphrase-gated operations
// and the library passphrase setting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "util_general_internal.h"
#include "zrk_util.h"
#include "zrk_util_config.h"

namespace {

using zrk_test::FileSizeLimit;

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using zrk_test::read_file;
using zrk_test::TempDir;
using zrk_test::write_file;

// Byte i is the low eight bits of i * 151 + 3: 3, 154, then 305 - 256 = 49. The odd factor makes
// the sequence repeat only after 256 bytes, so shifted or swapped blocks of 16 bytes show up.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 151 + 3);
  return b;
}

std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }
// The library takes its lengths as int, hence the cast; the test buffers are far below the limit.
int size(const Bytes &b) { return static_cast<int>(b.size()); }

// Raw container of `plain` (the caller's copy is left alone).
Bytes encrypt(Bytes plain) {
  // Room for the header, a 4-byte length and a 32-byte salt, and for as many ciphertext bytes as
  // there is plaintext. The parameter is a copy because the call encrypts its input in place. For
  // empty input the call returns 0 but still produces the 36-byte header, which is why the
  // expected result depends on the plaintext.
  Bytes out(plain.size() + 36);
  int out_length = -1;
  EXPECT_EQ(ZRK_UTIL_encrypt_buffer(plain.data(), size(plain), out.data(), &out_length),
            plain.empty() ? 0 : 1);
  EXPECT_EQ(out_length, size(out));
  return out;
}

// Plaintext of a raw container; *result receives the operation's result.
Bytes decrypt(Bytes container, int *result = nullptr) {
  // Everything after the 36-byte header can be decrypted, so the buffer covers all of it, and at
  // least one byte keeps the pointer non-null. It is cut to the reported length at the end.
  Bytes out(container.size() > 36 ? container.size() - 36 : 1, 0xEE);
  int out_length = -1;
  const int r = ZRK_UTIL_decrypt_buffer(container.data(), size(container), out.data(), &out_length);
  if (result != nullptr) *result = r;
  // A refused container and an empty plaintext both come back as an empty vector; a test that must
  // tell them apart passes result.
  if (r != 1) return {};
  out.resize(static_cast<size_t>(out_length));
  return out;
}

std::string encrypt_encode(Bytes plain) {
  // Twice the input plus 100 is ample: Base64 makes about 4/3 of n + 36 bytes. 1 byte gives 53
  // characters in a block of 102, and 1000 bytes give 1406 in a block of 2100.
  std::string out(2 * plain.size() + 100, '\0');
  int out_length = -1;
  EXPECT_EQ(
      ZRK_UTIL_encrypt_encode_buffer(plain.data(), size(plain),
                                     reinterpret_cast<unsigned char *>(out.data()), &out_length),
      1);
  out.resize(static_cast<size_t>(out_length));
  return out;
}

Bytes decode_decrypt(std::string text, int *result = nullptr) {
  // Decoded bytes are fewer than the characters they came from, so the text's length is enough;
  // the extra byte keeps the pointer usable for an empty text.
  Bytes out(text.size() + 1, 0xEE);
  int out_length = -1;
  const int r =
      ZRK_UTIL_decode_decrypt_buffer(reinterpret_cast<unsigned char *>(text.data()),
                                     static_cast<int>(text.size()), out.data(), &out_length);
  if (result != nullptr) *result = r;
  if (r != 1) return {};
  out.resize(static_cast<size_t>(out_length));
  return out;
}

// Takes untyped memory so that the same check serves byte arrays and the cipher context structure.
bool all_zero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// Every test starts and ends with the built-in library passphrase.
class ContainerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ZRK_UTIL_set_library_passphrase(kDefault), 1); }
  // Runs after a failed test as well, so a changed passphrase or a substituted salt source does
  // not leak into the next one. The two tag settings are not restored here: a test that changes
  // one has to put it back itself.
  void TearDown() override {
    ZRK_UTIL_set_library_passphrase(kDefault);
    zrk_util_container_salt_source = ZRK_UTIL_HDRBG_gen_bytes;
  }
  static constexpr const char *kDefault = ZRK_UTIL_LIBRARY_PASSPHRASE_DEFAULT;
};

using Containers = ContainerTest;

TEST_F(Containers, ShippedPassphraseIsA64CharacterBase64Text) {
  const std::string passphrase = zrk_util_library_passphrase();
  EXPECT_EQ(passphrase.size(), 64u);
  // The allowed set leaves out '=': 64 characters stand for exactly 48 bytes, so a text of this
  // length needs no padding.
  EXPECT_EQ(passphrase.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
  EXPECT_EQ(ZRK_UTIL_library_passphrase_is_set(), 1);
}

TEST_F(Containers, LayoutSizesAndRoundTrips) {
  // Encoded lengths computed once with Python: the Base64 text of n + 36 bytes cut into lines
  // of 64 characters, each ending in a line feed.
  const struct {
    // For n = 1 the container has 37 bytes, which make 52 characters and one line feed, 53 in all.
    // 12 bytes make 48, exactly one full line of 64. 47 and 48 bytes both need 28 groups, 112
    // characters on two lines, and so share the size 114.
    size_t n;
    int encoded;
  } cases[] = {{1, 53}, {12, 65}, {47, 114}, {48, 114}, {49, 118}, {1000, 1406}};
  for (const auto &c : cases) {
    const Bytes plain = pattern(c.n);
    Bytes in = plain;
    Bytes out(c.n + 36);
    int out_length = -1;
    ASSERT_EQ(ZRK_UTIL_encrypt_buffer(in.data(), size(in), out.data(), &out_length), 1);
    EXPECT_EQ(out_length, static_cast<int>(c.n) + 36);
    // The header starts with the plaintext length, little-endian in four bytes, and the salt takes
    // bytes 4 to 35. The comparison below reads the library's global copy of the salt, so it must
    // come before the next encryption, which draws a new one.
    EXPECT_EQ(ZRK_UTIL_getu32_le(out.data()), c.n);
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 36),
              Bytes(zrk_util_pbkdf2_salt, zrk_util_pbkdf2_salt + 32));
    // Counter mode works in place: the caller's input holds the ciphertext.
    EXPECT_EQ(in, Bytes(out.begin() + 36, out.end())) << c.n;
    if (c.n > 8) {
      EXPECT_NE(in, plain);  // a single byte may match by chance
    }
    EXPECT_EQ(decrypt(out), plain) << c.n;

    // This is a second encryption with a salt of its own, so its text cannot be compared with the
    // raw container above, only its length.
    const std::string text = encrypt_encode(plain);
    EXPECT_EQ(static_cast<int>(text.size()), c.encoded) << c.n;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(decode_decrypt(text), plain) << c.n;
  }
}

TEST_F(Containers, EveryContainerHasItsOwnSalt) {
  const Bytes plain = pattern(100);
  const Bytes a = encrypt(plain), b = encrypt(plain);
  // The key is derived from the passphrase and the salt, so equal plaintexts must differ in their
  // ciphertext too. Under a repeated salt both would be encrypted with the same keystream.
  EXPECT_NE(Bytes(a.begin() + 4, a.begin() + 36), Bytes(b.begin() + 4, b.begin() + 36));
  EXPECT_NE(Bytes(a.begin() + 36, a.end()), Bytes(b.begin() + 36, b.end()));
  EXPECT_EQ(decrypt(a), plain);
  EXPECT_EQ(decrypt(b), plain);
}

TEST_F(Containers, CounterBlockIsTheFirstSixteenKeyBytes) {
  // An all-zero plaintext makes the ciphertext the keystream itself.
  const Bytes container = encrypt(Bytes(16, 0));
  unsigned char key_material[64];
  const std::string passphrase = zrk_util_library_passphrase();
  Bytes password(passphrase.begin(), passphrase.end());
  Bytes salt(container.begin() + 4, container.begin() + 36);
  // Repeats the derivation the container used: the current passphrase, the salt taken from the
  // header, 10000 rounds and 64 bytes of output.
  ZRK_UTIL_PBKDF2_kdf(password.data(), size(password), salt.data(), 32, 10000, 64, key_material);
  ZRK_UTIL_PELAR_KEY key;
  ASSERT_EQ(ZRK_UTIL_PELAR_set_encrypt_key(key_material, &key), 1);
  unsigned char first_block[16];
  // The first 16 derived bytes serve as the input block here, under a key set from the same
  // material. Encrypting that block gives the first keystream block, which the zero plaintext
  // exposed as ciphertext. A change of this layout would make existing containers unreadable.
  ASSERT_EQ(ZRK_UTIL_PELAR_encrypt(key_material, first_block, &key), 1);
  EXPECT_EQ(Bytes(container.begin() + 36, container.end()), Bytes(first_block, first_block + 16));
}

// Concerns the containers of the buffer operations, which carry no check value. Success from
// decryption means only that the length field fits, not that the content is what was encrypted.
TEST_F(Containers, NothingIsAuthenticated) {
  const Bytes plain = pattern(100);
  Bytes container = encrypt(plain);
  // A changed ciphertext byte changes exactly that plaintext byte.
  for (size_t k : {0u, 15u, 16u, 99u}) {
    // The positions are both sides of the first 16-byte block boundary and the two ends of the
    // data. In counter mode the plaintext is the ciphertext XORed with the keystream, so the
    // flipped bits 0x5A turn up in the same byte and nowhere else.
    Bytes damaged = container;
    damaged[36 + k] ^= 0x5A;
    int result = 0;
    Bytes got = decrypt(damaged, &result);
    EXPECT_EQ(result, 1);
    Bytes expected = plain;
    expected[k] ^= 0x5A;
    EXPECT_EQ(got, expected) << k;
  }
  // A changed salt gives a wholly different plaintext, still with success.
  Bytes other_salt = container;
  // Byte 10 lies within the salt, so one flipped bit leads to another key and another keystream
  // for the whole text.
  other_salt[10] ^= 1;
  int result = 0;
  const Bytes got = decrypt(other_salt, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(got.size(), plain.size());
  EXPECT_NE(got, plain);
}

// The tagged container of `plain` as the file operations write it: raw, or as text.
std::string tagged_file_container(const Bytes &plain, bool encode) {
  // Goes through real files because the file operations are the ones that add the check value by
  // default. It relies on that setting being on when it is called.
  TempDir dir;
  write_file(dir.file("plain"), str(plain));
  const auto op = encode ? ZRK_UTIL_encrypt_encode_file : ZRK_UTIL_encrypt_file;
  EXPECT_EQ(op(dir.file("plain").c_str(), dir.file("out").c_str()), 1);
  return read_file(dir.file("out"));
}

TEST_F(Containers, TaggedContainersOpenOnlyWhenTheyVerify) {
  const Bytes plain = pattern(77);
  const std::string raw = tagged_file_container(plain, false);
  // 84 is the 36-byte header plus 48 bytes that follow the ciphertext, so 77 bytes of plaintext
  // make a container of 161.
  ASSERT_EQ(raw.size(), plain.size() + 84);
  const Bytes tagged(raw.begin(), raw.end());
  int result = 0;
  // The ciphertext only is decrypted: out holds n bytes of plaintext and nothing after them.
  Bytes out(tagged.size() - 36, 0xEE);
  int out_length = -1;
  Bytes in = tagged;
  ASSERT_EQ(ZRK_UTIL_decrypt_buffer(in.data(), size(in), out.data(), &out_length), 1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + out_length), plain);
  // out has 161 - 36 = 125 bytes, of which 77 are plaintext. The remaining 48 stay as they were,
  // so the trailing check value is never decrypted into the caller's buffer.
  EXPECT_EQ(Bytes(out.begin() + out_length, out.end()), Bytes(48, 0xEE));
  EXPECT_EQ(decode_decrypt(tagged_file_container(plain, true)), plain);
  // Every single-byte change is refused, with nothing written and *out_length 0.
  for (std::size_t i = 0; i < tagged.size(); ++i) {
    Bytes changed = tagged;
    // The loop covers the length field, the salt, the ciphertext and the trailing bytes. In the
    // first byte, 77 becomes 93, a length that the 125 bytes after the header could still hold, so
    // a mere range check would let it pass.
    changed[i] ^= 0x10;
    Bytes dst(tagged.size(), 0xEE);
    int length = -1;
    EXPECT_EQ(ZRK_UTIL_decrypt_buffer(changed.data(), size(changed), dst.data(), &length), 0) << i;
    EXPECT_EQ(length, 0) << i;
    EXPECT_EQ(dst, Bytes(tagged.size(), 0xEE)) << i;
  }
  // Under another passphrase the check value does not match.
  ASSERT_EQ(ZRK_UTIL_set_library_passphrase("another passphrase"), 1);
  // The untagged containers behave differently: there a wrong passphrase gives success and
  // meaningless bytes.
  EXPECT_EQ(decrypt(tagged, &result), Bytes());
  EXPECT_EQ(result, 0);
}

TEST_F(Containers, UntaggedContainersOpenUnlessTagsAreRequired) {
  const Bytes plain = pattern(50);
  const Bytes untagged = encrypt(plain);
  const std::string text = encrypt_encode(plain);
  const std::string tagged = tagged_file_container(plain, true);
  int result = 0;
  EXPECT_EQ(decrypt(untagged, &result), plain);
  EXPECT_EQ(decode_decrypt(text), plain);
  // From here on a container without a check value is refused, even though it opened two lines
  // above; one that has it still opens.
  ASSERT_EQ(ZRK_UTIL_set_require_tag(1), 1);
  EXPECT_EQ(decrypt(untagged, &result), Bytes());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(decode_decrypt(text, &result), Bytes());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(decode_decrypt(tagged), plain);
  // Put back by the test itself, because the fixture's TearDown does not touch this setting and
  // later tests open untagged containers.
  ASSERT_EQ(ZRK_UTIL_set_require_tag(0), 1);
}

TEST_F(Containers, ShorterLengthFieldReportsItsValueAndDecryptsTheRest) {
  const Bytes plain = pattern(50);
  Bytes container = encrypt(plain);
  // The field now says 20 while 50 ciphertext bytes follow. The call reports 20 but writes all 50,
  // so an output buffer has to be sized by the container and not by its length field.
  ZRK_UTIL_putu32_le(container.data(), 20);
  Bytes out(50, 0xEE);
  int out_length = -1;
  ASSERT_EQ(ZRK_UTIL_decrypt_buffer(container.data(), size(container), out.data(), &out_length), 1);
  EXPECT_EQ(out_length, 20);
  EXPECT_EQ(out, plain);
}

TEST_F(Containers, DamagedContainersAreRefused) {
  const Bytes good = encrypt(pattern(40));
  // Copies the first keep bytes of the good container, or all of them by default, and then
  // overwrites the length field, so keep has to be at least 4.
  auto with_length = [&](uint32_t field, size_t keep = SIZE_MAX) {
    Bytes c(good.begin(), good.begin() + static_cast<long>(std::min(keep, good.size())));
    ZRK_UTIL_putu32_le(c.data(), field);
    return c;
  };
  // The good container holds 40 ciphertext bytes, so 41 is the smallest length that must fail. The
  // large values catch signed or wrapping arithmetic: 0xFFFFFFFF is -1 as an int, and adding the
  // 36 header bytes in 32 bits gives 35, which would look small enough.
  const struct {
    const char *what;
    Bytes container;
  } cases[] = {
      {"empty", {}},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 35)},
      {"length one beyond the ciphertext", with_length(41)},
      {"length far beyond", with_length(0x7FFFFFFF)},
      {"length with the top bit", with_length(0xFFFFFFFF)},
      {"header only, length 1", with_length(1, 36)},
  };
  for (const auto &c : cases) {
    Bytes in = c.container;
    // Only keeps the pointer non-null for the empty case; the length passed below is still that of
    // the original container.
    in.resize(std::max<size_t>(in.size(), 1));
    Bytes out(64, 0xEE);
    int out_length = -1;
    EXPECT_EQ(ZRK_UTIL_decrypt_buffer(in.data(), size(c.container), out.data(), &out_length), 0)
        << c.what;
    EXPECT_EQ(out_length, 0) << c.what;
    EXPECT_EQ(out, Bytes(64, 0xEE)) << c.what;
    // The input is compared as well, since decryption might work in place: a refusal must come
    // before a byte of either buffer changes.
    EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<long>(c.container.size())), c.container)
        << c.what;
  }
  // The encoded form of a damaged container is refused the same way.
  Bytes damaged = with_length(41);
  std::string text(200, '\0');
  const int text_length = ZRK_UTIL_BASE64_encode_buffer(
      damaged.data(), reinterpret_cast<unsigned char *>(text.data()), size(damaged));
  text.resize(static_cast<size_t>(text_length));
  int result = -1;
  decode_decrypt(text, &result);
  EXPECT_EQ(result, 0);
}

// A container of 36 bytes with length 0 is well formed, so it opens with result 1 and no bytes.
// Encrypting nothing, by contrast, reports 0.
TEST_F(Containers, HeaderOnlyContainerOpensToNothing) {
  Bytes container = encrypt(pattern(1));
  container.resize(36);
  ZRK_UTIL_putu32_le(container.data(), 0);
  int result = 0;
  EXPECT_EQ(decrypt(container, &result), Bytes{});
  EXPECT_EQ(result, 1);
}

TEST_F(Containers, EmptyPlaintext) {
  Bytes in(1, 0x42);
  Bytes out(36, 0xEE);
  int out_length = -1;
  // The raw operation returns 0 for an empty plaintext yet fills in the header and sets the length
  // to 36, so here 0 does not mean that nothing was written.
  EXPECT_EQ(ZRK_UTIL_encrypt_buffer(in.data(), 0, out.data(), &out_length), 0);
  EXPECT_EQ(out_length, 36);
  EXPECT_EQ(ZRK_UTIL_getu32_le(out.data()), 0u);

  Bytes text(100, 0xEE);
  out_length = -7;
  // The Base64 variant stops earlier: it gives the same 0 but leaves the text buffer and the
  // length alone.
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_buffer(in.data(), 0, text.data(), &out_length), 0);
  EXPECT_EQ(out_length, -7);
  EXPECT_EQ(text, Bytes(100, 0xEE));
}

TEST_F(Containers, EncodedTextDecodesWithoutLineFeedsAndWithCrLf) {
  const Bytes plain = pattern(200);
  const std::string text = encrypt_encode(plain);
  // Two spellings of the same text: without line feeds, so that it is one long line, and with a
  // carriage return before each line feed. Line ends carry no data, so both must give the
  // plaintext.
  std::string bare, crlf;
  for (char c : text) {
    if (c == '\n') {
      crlf += "\r\n";
    } else {
      bare += c;
      crlf += c;
    }
  }
  EXPECT_EQ(decode_decrypt(bare), plain);
  EXPECT_EQ(decode_decrypt(crlf), plain);
}

TEST_F(Containers, TextThatDoesNotDecodeLeavesTheOutputAlone) {
  // One text for each way to fail: a length that is no multiple of four, characters outside the
  // alphabet, too much padding, and nothing at all.
  for (std::string text : {"QUJDR", "!!!!", "Q===", ""}) {
    // Adds a NUL to the content so that the buffer is never empty; the length passed below leaves
    // it out again.
    text.push_back('\0');
    Bytes out(16, 0xEE);
    int out_length = -7;
    EXPECT_EQ(
        ZRK_UTIL_decode_decrypt_buffer(reinterpret_cast<unsigned char *>(text.data()),
                                       static_cast<int>(text.size()) - 1, out.data(), &out_length),
        0)
        << text;
    EXPECT_EQ(out_length, -7);
    EXPECT_EQ(out, Bytes(16, 0xEE));
  }
}

TEST_F(Containers, SizesWhoseBlocksDoNotFitAnIntAreRefusedBeforeAnyAllocation) {
  // The buffers are far smaller than the lengths claim: a refusal must not touch them.
  Bytes in(16, 0x41), out(16, 0xEE);
  int out_length = -7;
  // Twice 1073741774 plus 100, the room that encrypt_encode above reserves, is 2147483648, one
  // more than an int can hold. The other two are the largest int and a negative length.
  for (int length : {1073741774, 2147483647, -1}) {
    EXPECT_EQ(ZRK_UTIL_encrypt_encode_buffer(in.data(), length, out.data(), &out_length), 0);
    EXPECT_EQ(ZRK_UTIL_decode_decrypt_buffer(in.data(), length, out.data(), &out_length), 0);
  }
  EXPECT_EQ(out_length, -7);
  EXPECT_EQ(out, Bytes(16, 0xEE));
  EXPECT_EQ(ZRK_UTIL_encrypt_buffer(in.data(), -1, out.data(), &out_length), 0);
  // 40 bytes would be long enough for a header, so the refusal has to come from the null pointer
  // and not from the length.
  EXPECT_EQ(ZRK_UTIL_decrypt_buffer(nullptr, 40, out.data(), &out_length), 0);
}

// Stands in for the library's random source and reports that nothing was drawn.
int failing_generator(int, int, unsigned char *) { return 0; }
// Fills and reports 16 bytes, half of a 32-byte salt, so a caller that tests only for a non-zero
// result would go on with an incomplete salt.
int short_generator(int, int, unsigned char *out) {
  std::memset(out, 0x11, 16);
  return 16;
}

TEST_F(Containers, EncryptionFailsWhenNoSaltCanBeDrawn) {
  TempDir dir;
  const std::string plain_file = dir.file("plain");
  write_file(plain_file, "some bytes to protect");
  for (auto generator : {failing_generator, short_generator}) {
    // The source is a global hook. TearDown puts the real generator back, also when a check in
    // this loop fails.
    zrk_util_container_salt_source = generator;
    Bytes in = pattern(20), out(56, 0xEE);
    int out_length = -7;
    EXPECT_EQ(ZRK_UTIL_encrypt_buffer(in.data(), 20, out.data(), &out_length), 0);
    EXPECT_EQ(out, Bytes(56, 0xEE));
    EXPECT_EQ(out_length, -7);
    // Encryption works in place, so an unchanged input shows that the salt is drawn before the
    // first byte is encrypted; a caller keeps its plaintext after this failure.
    EXPECT_EQ(in, pattern(20)) << "nothing encrypted";
    Bytes text(200, 0xEE);
    EXPECT_EQ(ZRK_UTIL_encrypt_encode_buffer(in.data(), 20, text.data(), &out_length), 0);
    EXPECT_EQ(text, Bytes(200, 0xEE));
    EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(plain_file.c_str(), dir.file("out").c_str()), 0);
    // The output is not even created, so the failure has to be known before the file is opened.
    EXPECT_FALSE(fs::exists(dir.file("out")));
  }
}

TEST_F(Containers, KeyMaterialIsWipedWhenEachOperationEnds) {
  // Reads the library's global working state directly, as it is shared by all operations and would
  // otherwise keep the last key in memory. The salt is not in the list: it stands unencrypted in
  // each container, and another test reads it after an encryption.
  auto expect_wiped = [](const char *after) {
    EXPECT_TRUE(all_zero(zrk_util_pelar_master_key_nonce, sizeof zrk_util_pelar_master_key_nonce))
        << after;
    EXPECT_TRUE(all_zero(zrk_util_pelar_master_key, sizeof zrk_util_pelar_master_key)) << after;
    EXPECT_TRUE(all_zero(zrk_util_pelar_nonce, sizeof zrk_util_pelar_nonce)) << after;
    EXPECT_TRUE(all_zero(&zrk_util_pelar_ctx, sizeof zrk_util_pelar_ctx)) << after;
  };
  const Bytes container = encrypt(pattern(30));
  expect_wiped("encryption");
  decrypt(container);
  expect_wiped("decryption");
  decode_decrypt(encrypt_encode(pattern(30)));
  expect_wiped("Base64 variants");

  TempDir dir;
  write_file(dir.file("passphrase"), zrk_util_library_passphrase());
  std::string passphrase_file = dir.file("passphrase");
  Bytes in = pattern(30), out(66);
  int out_length = 0;
  // Encryption needs 30 + 36 = 66 bytes in out. The decryption below writes back into in, whose 30
  // bytes are just enough for the plaintext.
  ASSERT_EQ(ZRK_UTIL_encrypt_buffer_with_passphrase(in.data(), 30, out.data(), &out_length,
                                                    passphrase_file.data()),
            1);
  expect_wiped("gated encryption");
  ASSERT_EQ(ZRK_UTIL_decrypt_buffer_with_passphrase(out.data(), 66, in.data(), &out_length,
                                                    passphrase_file.data()),
            1);
  expect_wiped("gated decryption");
}

TEST_F(Containers, LibraryPassphraseSetting) {
  const Bytes plain = pattern(64);
  const Bytes under_default = encrypt(plain);

  EXPECT_EQ(ZRK_UTIL_set_library_passphrase(nullptr), 0);
  EXPECT_EQ(ZRK_UTIL_set_library_passphrase(""), 0);
  // 1024 characters are one too many; the longest accepted length, tried further down, is 1023.
  EXPECT_EQ(ZRK_UTIL_set_library_passphrase(std::string(1024, 'p').c_str()), 0);
  // Refusals keep the setting.
  EXPECT_EQ(decrypt(under_default), plain);

  ASSERT_EQ(ZRK_UTIL_set_library_passphrase("another passphrase"), 1);
  int result = 0;
  const Bytes wrong = decrypt(under_default, &result);
  // An untagged container carries nothing to check the passphrase against, so the wrong one gives
  // the right length, the wrong bytes and still a success.
  EXPECT_EQ(result, 1) << "a wrong passphrase is not detected";
  EXPECT_EQ(wrong.size(), plain.size());
  EXPECT_NE(wrong, plain);
  const Bytes under_other = encrypt(plain);
  EXPECT_EQ(decrypt(under_other), plain);

  const std::string longest(1023, 'q');
  ASSERT_EQ(ZRK_UTIL_set_library_passphrase(longest.c_str()), 1);
  EXPECT_EQ(std::string(zrk_util_library_passphrase()), longest);
  EXPECT_EQ(decrypt(encrypt(plain)), plain);

  ASSERT_EQ(ZRK_UTIL_set_library_passphrase(kDefault), 1);
  // Opens a container made before three changes of the setting: nothing of the passphrase is
  // stored in it, so what matters is the setting at the time of decryption.
  EXPECT_EQ(decrypt(under_default), plain);
}

// ---- Whole-file operations ----

using ProtectedFiles = ContainerTest;

using FileOperation = int (*)(const char *, const char *) noexcept;
// Ties an operation to its inverse so that a test can run both file formats through the same
// steps; the name goes into the failure messages.
struct FilePair {
  const char *name;
  FileOperation protect, open;
};
const FilePair kFilePairs[] = {
    {"raw", ZRK_UTIL_encrypt_file, ZRK_UTIL_decrypt_file},
    {"encoded", ZRK_UTIL_encrypt_encode_file, ZRK_UTIL_decode_decrypt_file},
};

TEST_F(ProtectedFiles, RoundTripsGiveTheBytesBack) {
  TempDir dir;
  const std::string plain = dir.file("plain"), prot = dir.file("prot"), back = dir.file("back");
  for (const auto &pair : kFilePairs) {
    // The file operations add 84 bytes by default, so 12 bytes become 96 and fill exactly two
    // lines of 64 characters. 47, 48 and 49 lie around a change in the number of Base64 groups,
    // and 1 << 20 is a file of a mebibyte.
    for (size_t n : {1u, 12u, 47u, 48u, 49u, 1000u, 1u << 20}) {
      const std::string data = str(pattern(n));
      write_file(plain, data);
      ASSERT_EQ(pair.protect(plain.c_str(), prot.c_str()), 1) << pair.name << n;
      ASSERT_EQ(pair.open(prot.c_str(), back.c_str()), 1) << pair.name << n;
      EXPECT_EQ(read_file(back), data) << pair.name << n;
    }
  }
}

TEST_F(ProtectedFiles, OneByteFileSizes) {
  // Untagged: 37 bytes raw, 53 characters of text; tagged (the default): 48 bytes more, 85 raw
  // and 118 characters.
  TempDir dir;
  write_file(dir.file("one"), "z");
  // The order matters: the last pass leaves the setting at 1, its default, because the fixture
  // does not reset it.
  for (int tag : {0, 1}) {
    ASSERT_EQ(ZRK_UTIL_set_container_tag(tag), 1);
    ASSERT_EQ(ZRK_UTIL_encrypt_file(dir.file("one").c_str(), dir.file("raw").c_str()), 1);
    EXPECT_EQ(fs::file_size(dir.file("raw")), tag == 1 ? 85u : 37u);
    ASSERT_EQ(ZRK_UTIL_encrypt_encode_file(dir.file("one").c_str(), dir.file("b64").c_str()), 1);
    const std::string text = read_file(dir.file("b64"));
    EXPECT_EQ(text.size(), tag == 1 ? 118u : 53u);
    EXPECT_EQ(text.back(), '\n');
    // The opener is not told whether a check value is present, so it must recognise both forms by
    // itself.
    ASSERT_EQ(ZRK_UTIL_decode_decrypt_file(dir.file("b64").c_str(), dir.file("back").c_str()), 1);
    EXPECT_EQ(read_file(dir.file("back")), "z");
  }
}

TEST_F(ProtectedFiles, FailuresLeaveTheOutputUntouched) {
  TempDir dir;
  write_file(dir.file("empty"), "");
  write_file(dir.file("text"), "*** no container here ***\n");
  write_file(dir.file("out"), "previous content");
  const std::string out = dir.file("out");
  const std::string missing = dir.file("missing");
  // For the two encrypting operations an empty file is refused as well, just like a missing one or
  // a null path.
  for (FileOperation op : {ZRK_UTIL_encrypt_file, ZRK_UTIL_decrypt_file,
                           ZRK_UTIL_encrypt_encode_file, ZRK_UTIL_decode_decrypt_file}) {
    EXPECT_EQ(op(dir.file("empty").c_str(), out.c_str()), 0);
    EXPECT_EQ(op(missing.c_str(), out.c_str()), 0);
    EXPECT_EQ(op(nullptr, out.c_str()), 0);
  }
  EXPECT_EQ(ZRK_UTIL_decode_decrypt_file(dir.file("text").c_str(), out.c_str()), 0);
  // A raw container whose length field promises more than it holds.
  Bytes damaged = encrypt(pattern(10));
  ZRK_UTIL_putu32_le(damaged.data(), 11);
  write_file(dir.file("damaged"), str(damaged));
  EXPECT_EQ(ZRK_UTIL_decrypt_file(dir.file("damaged").c_str(), out.c_str()), 0);
  // Checked once after all the calls: a single one that opened the output for writing before it
  // had validated its input would have emptied it.
  EXPECT_EQ(read_file(out), "previous content");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ProtectedFiles, HeaderOnlyContainerGivesAnEmptyFile) {
  TempDir dir;
  Bytes container = encrypt(pattern(1));
  container.resize(36);
  ZRK_UTIL_putu32_le(container.data(), 0);
  write_file(dir.file("c"), str(container));
  write_file(dir.file("out"), "previous content");
  // Unlike the refusals above, this is a success with no bytes, so the previous content must be
  // gone.
  EXPECT_EQ(ZRK_UTIL_decrypt_file(dir.file("c").c_str(), dir.file("out").c_str()), 1);
  EXPECT_EQ(read_file(dir.file("out")), "");
}

TEST_F(ProtectedFiles, EncodedFilesWithCrLfOrWithoutLineFeedsDecode) {
  TempDir dir;
  const std::string data = str(pattern(300));
  write_file(dir.file("plain"), data);
  ASSERT_EQ(ZRK_UTIL_encrypt_encode_file(dir.file("plain").c_str(), dir.file("b64").c_str()), 1);
  const std::string text = read_file(dir.file("b64"));
  std::string bare, crlf;
  for (char c : text) {
    if (c == '\n') {
      crlf += "\r\n";
    } else {
      bare += c;
      crlf += c;
    }
  }
  // Both variants go through one file name, so each pass decodes only what it has just written.
  for (const auto &variant : {bare, crlf}) {
    write_file(dir.file("variant"), variant);
    ASSERT_EQ(ZRK_UTIL_decode_decrypt_file(dir.file("variant").c_str(), dir.file("back").c_str()),
              1);
    EXPECT_EQ(read_file(dir.file("back")), data);
  }
}

TEST_F(ProtectedFiles, UnwritableOutputs) {
  TempDir dir;
  const std::string data = str(pattern(5000));
  write_file(dir.file("plain"), data);
  const std::string plain = dir.file("plain");
  // An output in a directory that does not exist is not created.
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(plain.c_str(), dir.file("no/dir/out").c_str()), 0);
  // Not even the first missing directory of the path may appear.
  EXPECT_FALSE(fs::exists(dir.file("no")));
  // A full device refuses the bytes at the close.
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(plain.c_str(), "/dev/full"), 0);
  EXPECT_EQ(ZRK_UTIL_encrypt_file(plain.c_str(), "/dev/full"), 0);
  // A disk that fills up part-way: the output is left as it was, not holding a truncated
  // container, and no temporary file stays beside it.
  for (const auto &pair : kFilePairs) {
    // Two outputs for each format: one that exists and must keep its content, and one that does
    // not exist and must not come into being.
    const std::string out = dir.file(std::string("out.") + pair.name);
    const std::string fresh = dir.file(std::string("fresh.") + pair.name);
    write_file(out, "previous content");
    {
      // Even the smaller, raw container has 5000 + 84 = 5084 bytes, so both formats hit the limit
      // after part of the data is written.
      FileSizeLimit limit(4096);
      EXPECT_EQ(pair.protect(plain.c_str(), out.c_str()), 0) << pair.name;
      EXPECT_EQ(pair.protect(plain.c_str(), fresh.c_str()), 0) << pair.name;
    }
    EXPECT_EQ(read_file(out), "previous content") << pair.name;
    EXPECT_FALSE(fs::exists(fresh)) << pair.name;
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir.path())) ++entries;
  // A temporary file left beside any output would raise this count. The fresh names must not be in
  // it either.
  EXPECT_EQ(entries, 3u);  // plain and the two outputs
}

TEST_F(ProtectedFiles, PlaintextsBeyondTheLengthFieldAreRefused) {
  TempDir dir;
  const std::string big = dir.file("big");
  write_file(big, "");
  // Sparse: no disk space is used. One byte more than the 32-bit length field can say.
  fs::resize_file(big, 4294967296);
  // The field can say 4294967295 at most. Stored in it, 4294967296 would become 0, so the size
  // must be checked before it is narrowed.
  for (FileOperation op : {ZRK_UTIL_encrypt_file, ZRK_UTIL_encrypt_encode_file})
    EXPECT_EQ(op(big.c_str(), dir.file("out").c_str()), 0);
  EXPECT_FALSE(fs::exists(dir.file("out")));
}

// ---- Passphrase operations ----

class PassphraseOperations : public ContainerTest {
 protected:
  // Each call writes a new numbered file, so a test can hold a valid and an invalid one side by
  // side. The path is returned as a plain string because some operations take it through a
  // non-const pointer.
  std::string passphrase_file(const std::string &content) {
    const std::string path = dir_.file("passphrase" + std::to_string(count_++));
    write_file(path, content);
    return path;
  }
  // Reads the setting at the time of the call, so after a change of passphrase it gives the new
  // one.
  static std::string library() { return zrk_util_library_passphrase(); }

  // The test framework builds a new fixture object for each test, so neither the directory nor the
  // counter is shared between tests.
  TempDir dir_;
  int count_ = 0;
};

// The exact text printed on standard output when the passphrase file is refused. Tests also use
// its absence to show that a call failed before it got to that file.
constexpr char kInvalid[] = "\nInvalid passphrase!!!\n";

TEST_F(PassphraseOperations, PassphraseFilesValidAndInvalid) {
  const std::string p = library();
  std::string changed = p;
  changed[5] = static_cast<char>(changed[5] == 'A' ? 'B' : 'A');
  std::string with_nul = p;
  with_nul[10] = '\0';
  // A file is valid when it begins with the whole passphrase; what follows, be it a line feed or
  // thousands of bytes, is ignored. One character missing or changed makes it invalid.
  const struct {
    const char *what;
    std::string content;
    bool valid;
  } cases[] = {
      {"exact", p, true},
      {"with a line feed", p + "\n", true},
      {"followed by more than the 1024-byte block", p + std::string(5000, 'x'), true},
      {"without its last character", p.substr(0, p.size() - 1), false},
      {"one character changed", changed, false},
      {"a NUL among the first bytes", with_nul, false},
      {"large and wrong", std::string(5000, 'y'), false},
      {"empty", "", false},
  };
  for (const auto &c : cases) {
    std::string path = passphrase_file(c.content);
    Bytes in = pattern(10), out(46, 0xEE);
    int out_length = -7;
    testing::internal::CaptureStdout();
    const int result = ZRK_UTIL_encrypt_buffer_with_passphrase(in.data(), 10, out.data(),
                                                               &out_length, path.data());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.valid ? 1 : 0) << c.what;
    EXPECT_EQ(printed, c.valid ? "" : kInvalid) << c.what;
    if (c.valid) {
      // The container opens with the ordinary operation, so the file only decides whether the call
      // may go ahead.
      EXPECT_EQ(decrypt(out), pattern(10)) << c.what;
    } else {
      // The untouched buffer and length show that the passphrase is checked before the encryption
      // starts.
      EXPECT_EQ(out, Bytes(46, 0xEE)) << c.what;
      EXPECT_EQ(out_length, -7) << c.what;
    }
  }
  std::string missing = dir_.file("missing");
  Bytes in = pattern(10), out(46, 0xEE);
  int out_length = -7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZRK_UTIL_encrypt_buffer_with_passphrase(in.data(), 10, out.data(), &out_length,
                                                    missing.data()),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kInvalid);
}

TEST_F(PassphraseOperations, FileFollowsTheCurrentLibraryPassphrase) {
  // Has to be written before the setting changes, as it must hold the earlier passphrase.
  std::string old_file = passphrase_file(library());
  ASSERT_EQ(ZRK_UTIL_set_library_passphrase("a passphrase set at run time"), 1);
  std::string new_file = passphrase_file("a passphrase set at run time\n");
  Bytes in = pattern(10), out(46);
  int out_length = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZRK_UTIL_encrypt_buffer_with_passphrase(in.data(), 10, out.data(), &out_length,
                                                    old_file.data()),
            0);
  EXPECT_EQ(ZRK_UTIL_encrypt_buffer_with_passphrase(in.data(), 10, out.data(), &out_length,
                                                    new_file.data()),
            1);
  // One capture spans both calls, so a single message means that the first was refused and the
  // second was silent.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kInvalid);
  // Also shows that the refused call left in alone: had it encrypted in place, the second call
  // would have protected ciphertext.
  EXPECT_EQ(decrypt(out), pattern(10));
}

TEST_F(PassphraseOperations, DecryptionReportsTheLengthFieldEvenWhenRefused) {
  std::string bad = passphrase_file("wrong");
  std::string good = passphrase_file(library() + "\n");
  const Bytes container = encrypt(pattern(25));
  Bytes in = container, out(25, 0xEE);
  int out_length = -7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZRK_UTIL_decrypt_buffer_with_passphrase(in.data(), size(in), out.data(), &out_length,
                                                    bad.data()),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kInvalid);
  // The length is known from the header before the passphrase is checked, so it is set although
  // out stays untouched. Callers must go by the result and not by this length.
  EXPECT_EQ(out_length, 25);
  EXPECT_EQ(out, Bytes(25, 0xEE));
  // Uses the same input again, which works only because the refused call did not change it.
  EXPECT_EQ(ZRK_UTIL_decrypt_buffer_with_passphrase(in.data(), size(in), out.data(), &out_length,
                                                    good.data()),
            1);
  EXPECT_EQ(out, pattern(25));
  // A damaged container is refused before the passphrase file is read.
  Bytes damaged = container;
  // 26 is one more than the 25 ciphertext bytes present, so the container fails its own check.
  ZRK_UTIL_putu32_le(damaged.data(), 26);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZRK_UTIL_decrypt_buffer_with_passphrase(damaged.data(), size(damaged), out.data(),
                                                    &out_length, bad.data()),
            0);
  // With an invalid file the message would have been printed, so silence shows that the structure
  // is checked first. The reported length is then 0.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(out_length, 0);
}

TEST_F(PassphraseOperations, Base64VariantsRoundTripAndDecodeFirst) {
  std::string good = passphrase_file(library());
  std::string bad = passphrase_file("wrong");
  Bytes in = pattern(100), text(300);
  int text_length = 0;
  ASSERT_EQ(ZRK_UTIL_encrypt_encode_buffer_with_passphrase(in.data(), 100, text.data(),
                                                           &text_length, good.data()),
            1);
  text.resize(static_cast<size_t>(text_length));
  // Text made with a passphrase file opens without one.
  EXPECT_EQ(decode_decrypt(str(text)), pattern(100));
  Bytes out(text.size());
  int out_length = 0;
  ASSERT_EQ(ZRK_UTIL_decode_decrypt_buffer_with_passphrase(text.data(), size(text), out.data(),
                                                           &out_length, good.data()),
            1);
  out.resize(static_cast<size_t>(out_length));
  EXPECT_EQ(out, pattern(100));

  // Text that does not decode: 0, and the invalid passphrase file is not even read.
  std::string junk = "QUJDR";
  testing::internal::CaptureStdout();
  EXPECT_EQ(
      ZRK_UTIL_decode_decrypt_buffer_with_passphrase(reinterpret_cast<unsigned char *>(junk.data()),
                                                     5, out.data(), &out_length, bad.data()),
      0);
  // The passphrase file is a wrong one, so empty output means that decoding comes before the
  // passphrase check.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PassphraseOperations, ContainersAreThoseOfThePlainOperations) {
  TempDir dir;
  std::string good = passphrase_file(library() + "\n");
  const std::string data = str(pattern(777));
  write_file(dir.file("plain"), data);
  const std::string plain = dir.file("plain"), prot = dir.file("prot"), back = dir.file("back");

  // Each format is crossed in both directions: written with a passphrase file and opened without,
  // then the reverse. If the file's content, including its trailing line feed, went into the key,
  // one of the directions would fail.
  ASSERT_EQ(ZRK_UTIL_encrypt_encode_file_with_passphrase(plain.c_str(), prot.c_str(), good.data()),
            1);
  ASSERT_EQ(ZRK_UTIL_decode_decrypt_file(prot.c_str(), back.c_str()), 1);
  EXPECT_EQ(read_file(back), data);
  ASSERT_EQ(ZRK_UTIL_encrypt_encode_file(plain.c_str(), prot.c_str()), 1);
  ASSERT_EQ(ZRK_UTIL_decode_decrypt_file_with_passphrase(prot.c_str(), back.c_str(), good.data()),
            1);
  EXPECT_EQ(read_file(back), data);

  ASSERT_EQ(ZRK_UTIL_encrypt_file_with_passphrase(plain.c_str(), prot.c_str(), good.data()), 1);
  ASSERT_EQ(ZRK_UTIL_decrypt_file(prot.c_str(), back.c_str()), 1);
  EXPECT_EQ(read_file(back), data);
  ASSERT_EQ(ZRK_UTIL_encrypt_file(plain.c_str(), prot.c_str()), 1);
  ASSERT_EQ(ZRK_UTIL_decrypt_file_with_passphrase(prot.c_str(), back.c_str(), good.data()), 1);
  EXPECT_EQ(read_file(back), data);
}

TEST_F(PassphraseOperations, InvalidFileLeavesTheOutputUntouched) {
  TempDir dir;
  std::string bad = passphrase_file("wrong\n");
  write_file(dir.file("plain"), "protect me");
  write_file(dir.file("out"), "previous");
  const std::string plain = dir.file("plain"), out = dir.file("out");
  using GatedFile = int (*)(const char *, const char *, const char *) noexcept;
  for (GatedFile op :
       {ZRK_UTIL_encrypt_file_with_passphrase, ZRK_UTIL_encrypt_encode_file_with_passphrase}) {
    testing::internal::CaptureStdout();
    // The input is good here, so the refusal comes from the passphrase file alone and the message
    // has to appear.
    EXPECT_EQ(op(plain.c_str(), out.c_str(), bad.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kInvalid);
    // A missing input is refused before the passphrase file is read.
    testing::internal::CaptureStdout();
    EXPECT_EQ(op(dir.file("missing").c_str(), out.c_str(), bad.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  // Four refused calls lie behind this check, two for each operation, and none may have opened the
  // output.
  EXPECT_EQ(read_file(out), "previous");
}

TEST_F(PassphraseOperations, EncryptAndRemoveTheOriginal) {
  TempDir dir;
  const std::string data = str(pattern(500));
  const std::string plain = dir.file("plain"), prot = dir.file("prot"), back = dir.file("back");
  write_file(plain, data);
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file_and_remove_original_file(plain.c_str(), prot.c_str()), 1);
  EXPECT_FALSE(fs::exists(plain));
  // The original is already gone at this point, so the encoded file is the only copy and has to be
  // complete.
  ASSERT_EQ(ZRK_UTIL_decode_decrypt_file(prot.c_str(), back.c_str()), 1);
  EXPECT_EQ(read_file(back), data);

  // An empty input is neither encrypted nor removed.
  write_file(plain, "");
  EXPECT_EQ(
      ZRK_UTIL_encrypt_encode_file_and_remove_original_file(plain.c_str(), dir.file("p2").c_str()),
      0);
  // Result 0 has to leave the input where it is, since no copy of it was made.
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_FALSE(fs::exists(dir.file("p2")));

  // An input that cannot be removed (a /proc descriptor link refuses unlinking, also for
  // root): the encoded file is written and the result is 0.
  write_file(plain, data);
  const int fd = open(plain.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The path leads to the file as long as the descriptor is open: reading it works, but removing
  // the link itself does not.
  const std::string unremovable = "/proc/self/fd/" + std::to_string(fd);
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file_and_remove_original_file(unremovable.c_str(),
                                                                  dir.file("p3").c_str()),
            0);
  close(fd);
  EXPECT_TRUE(fs::exists(plain));
  // Here 0 goes together with a complete encoded file: it says that the original is still there,
  // not that nothing was written.
  ASSERT_EQ(ZRK_UTIL_decode_decrypt_file(dir.file("p3").c_str(), back.c_str()), 1);
  EXPECT_EQ(read_file(back), data);
}

// Outputs that are not a separate regular file: the input must survive, nothing be written.
TEST_F(PassphraseOperations, RemovingTheOriginalNeedsASeparateRegularCopy) {
  TempDir dir;
  const std::string data = str(pattern(700));
  const std::string plain = dir.file("plain");
  // Each case makes its output (given the input's path) and names it; a null name is the input.
  const struct {
    const char *what;
    // A plain function pointer, so the lambdas below can capture nothing and get the directory and
    // the input through their parameters.
    std::string (*make)(const TempDir &dir, const std::string &input);
  } cases[] = {
      {"the input itself", [](const TempDir &, const std::string &input) { return input; }},
      {"the input by another spelling",
       [](const TempDir &d, const std::string &) { return d.file(".") + "/plain"; }},
      {"a hard link to the input",
       [](const TempDir &d, const std::string &input) {
         fs::create_hard_link(input, d.file("hard"));
         return d.file("hard");
       }},
      {"a symbolic link to the input",
       [](const TempDir &d, const std::string &input) {
         fs::create_symlink(input, d.file("soft"));
         return d.file("soft");
       }},
      {"the input's descriptor link",
       [](const TempDir &, const std::string &input) {
         // Static, because the returned path is valid only while the descriptor is open, which
         // must outlast this call. A repeated call closes the earlier one first.
         static int fd = -1;
         if (fd >= 0) close(fd);
         fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
         return "/proc/self/fd/" + std::to_string(fd);
       }},
      {"/dev/null", [](const TempDir &, const std::string &) { return std::string("/dev/null"); }},
      {"a symbolic link to /dev/null",
       [](const TempDir &d, const std::string &) {
         fs::create_symlink("/dev/null", d.file("null"));
         return d.file("null");
       }},
      {"a FIFO with a reader",
       [](const TempDir &d, const std::string &) {
         EXPECT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
         return d.file("fifo");
       }},
      {"a directory",
       [](const TempDir &d, const std::string &) {
         fs::create_directory(d.file("dir"));
         return d.file("dir");
       }},
  };
  for (const auto &c : cases) {
    // The input is written anew before each case, since the hard link, the symbolic link and the
    // descriptor need an existing file.
    write_file(plain, data);
    const std::string out = c.make(dir, plain);
    // A reader keeps the FIFO open, so that a write to it would succeed and be seen.
    const int reader = fs::is_fifo(out) ? open(out.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    // The listing is taken after the case has made its output, so that this counts as present;
    // whatever the operation adds or removes then shows as a difference.
    std::vector<std::string> before;
    for (const auto &e : fs::directory_iterator(dir.path())) before.push_back(e.path().string());
    EXPECT_EQ(ZRK_UTIL_encrypt_encode_file_and_remove_original_file(plain.c_str(), out.c_str()), 0)
        << c.what;
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two blocks of
    // binary data.
    EXPECT_TRUE(read_file(plain) == data) << c.what << ": the original changed";
    std::vector<std::string> after;
    for (const auto &e : fs::directory_iterator(dir.path())) after.push_back(e.path().string());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << c.what;
    if (reader >= 0) {
      char byte;
      // Empty: the end (no writer is left) or EAGAIN, never a byte.
      EXPECT_LE(read(reader, &byte, 1), 0) << c.what << ": the FIFO was written";
      close(reader);
    }
    // Clears the way for the next case. Removing a name that does not exist is no error, and a
    // symbolic link is removed itself, so /dev/null and the input are not affected.
    for (const char *name : {"hard", "soft", "null", "fifo", "dir"}) fs::remove(dir.file(name));
  }

  // A symbolic link to another regular file is a separate copy: the file it names is replaced,
  // the link stays, and the original goes.
  write_file(dir.file("target"), "old");
  fs::create_symlink(dir.file("target"), dir.file("link"));
  write_file(plain, data);
  ASSERT_EQ(ZRK_UTIL_encrypt_encode_file_and_remove_original_file(plain.c_str(),
                                                                  dir.file("link").c_str()),
            1);
  EXPECT_FALSE(fs::exists(plain));
  // The link must still be a link: had the new file been renamed over the link itself, the target
  // would have kept "old".
  EXPECT_TRUE(fs::is_symlink(dir.file("link")));
  const std::string back = dir.file("back");
  ASSERT_EQ(ZRK_UTIL_decode_decrypt_file(dir.file("target").c_str(), back.c_str()), 1);
  EXPECT_EQ(read_file(back), data);
}

}  // namespace
