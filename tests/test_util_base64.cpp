// Tests of the Base64 encoder and decoder, their copying variants and the file conversions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "util_base64_internal.h"
#include "zrk_util.h"

namespace {

using zrk_test::u;

using zrk_test::read_file;
using zrk_test::TempDir;
using zrk_test::write_file;

std::string encode(const std::string &in) {
  int len = -1;
  std::unique_ptr<unsigned char, decltype(&std::free)> text(
      zrk_util_base64_encode(u(in), static_cast<int>(in.size()), &len), &std::free);
  EXPECT_TRUE(text);
  if (!text) return {};
  EXPECT_EQ(text.get()[len], '\0');
  return std::string(reinterpret_cast<char *>(text.get()), static_cast<size_t>(len));
}

// Decodes with the core routine; nullopt-like flag for failure.
bool decode(const std::string &in, std::string *out) {
  int len = -1;
  std::unique_ptr<unsigned char, decltype(&std::free)> data(
      zrk_util_base64_decode(u(in), static_cast<int>(in.size()), &len), &std::free);
  if (!data) return false;
  *out = std::string(reinterpret_cast<char *>(data.get()), static_cast<size_t>(len));
  return true;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 37 + 11);
  return s;
}

TEST(Base64Encode, Rfc4648VectorsEachEndingInALineFeed) {
  const struct {
    const char *in, *out;
  } cases[] = {{"", ""},
               {"f", "Zg==\n"},
               {"fo", "Zm8=\n"},
               {"foo", "Zm9v\n"},
               {"foob", "Zm9vYg==\n"},
               {"fooba", "Zm9vYmE=\n"},
               {"foobar", "Zm9vYmFy\n"},
               {"abc", "YWJj\n"}};
  for (const auto &c : cases) EXPECT_EQ(encode(c.in), c.out) << c.in;
}

TEST(Base64Encode, LineLayoutIsALineFeedEvery64CharactersAndAfterTheLast) {
  const struct {
    size_t bytes, length;
  } cases[] = {{0, 0}, {1, 5}, {2, 5}, {3, 5}, {4, 9}, {48, 65}, {49, 70}, {96, 130}, {100, 139}};
  for (const auto &c : cases) {
    const std::string text = encode(pattern(c.bytes));
    EXPECT_EQ(text.size(), c.length) << c.bytes;
    EXPECT_EQ(zrk_util_base64_encoded_length(static_cast<long long>(c.bytes)),
              static_cast<long long>(c.length));
    // Every line but possibly the last holds exactly 64 characters; all lines end in a line feed.
    size_t start = 0;
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      ASSERT_NE(nl, std::string::npos);
      if (nl + 1 < text.size()) {
        EXPECT_EQ(nl - start, 64u);
      } else {
        EXPECT_LE(nl - start, 64u);
        EXPECT_GT(nl - start, 0u);
      }
      start = nl + 1;
    }
  }
  const std::string text49 = encode(pattern(49));
  EXPECT_EQ(text49.substr(64, 6).substr(0, 1), "\n");
  EXPECT_EQ(text49.substr(67, 3), "==\n");
}

TEST(Base64Decode, AcceptsItsOwnOutputWithoutLineFeedsAndWithCrLf) {
  for (size_t n : {1u, 2u, 3u, 47u, 48u, 49u, 200u, 1000u}) {
    const std::string data = pattern(n);
    const std::string text = encode(data);
    std::string flat, crlf;
    for (char c : text) {
      if (c == '\n') {
        crlf += "\r\n";
      } else {
        flat += c;
        crlf += c;
      }
    }
    for (const std::string &variant : {text, flat, crlf, " " + flat + " \t"}) {
      std::string out;
      ASSERT_TRUE(decode(variant, &out)) << n;
      EXPECT_EQ(out, data) << n;
    }
  }
}

TEST(Base64Decode, PaddingAndRefusals) {
  const struct {
    const char *in;
    bool ok;
    const char *out;
  } cases[] = {
      {"QQ==", true, "A"},     {"QUI=", true, "AB"}, {"QUJD", true, "ABC"},
      {"QQ==QUJD", true, "A"},  // decoding stops after the first padded group
      {"Q===", false, ""},     {"====", false, ""},  {"QUJDQ", false, ""},
      {"\n\r *%", false, ""},  {"", false, ""},      {"QUJ", false, ""},
  };
  for (const auto &c : cases) {
    std::string out;
    EXPECT_EQ(decode(c.in, &out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// Reference decoder written straight from the rules: only alphabet characters and "=" count,
// each "=" is the value 0 and shortens its group by one byte, the first padded group ends the
// text, more than two "=" there fail, and the count must be a non-zero multiple of four.
bool reference_decode(const std::string &in, std::string *out) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<int> values;
  std::vector<bool> pads;
  for (char c : in) {
    if (c == '=') {
      values.push_back(0);
      pads.push_back(true);
    } else if (alphabet.find(c) != std::string::npos && c != '\0') {
      values.push_back(static_cast<int>(alphabet.find(c)));
      pads.push_back(false);
    }
  }
  if (values.empty() || values.size() % 4 != 0) return false;
  out->clear();
  for (size_t g = 0; g < values.size(); g += 4) {
    const int w = values[g], x = values[g + 1], y = values[g + 2], z = values[g + 3];
    std::string group = {static_cast<char>((w << 2) | (x >> 4)),
                         static_cast<char>(((x << 4) | (y >> 2)) & 0xFF),
                         static_cast<char>(((y << 6) | z) & 0xFF)};
    const int pad = pads[g] + pads[g + 1] + pads[g + 2] + pads[g + 3];
    if (pad > 2) return false;
    *out += group.substr(0, static_cast<size_t>(3 - pad));
    if (pad > 0) break;
  }
  return true;
}

TEST(Base64Decode, AgreesWithAReferenceOnMixedText) {
  // Texts mixing alphabet characters, "=", white space and other bytes, so that groups start
  // and end at every offset relative to the skipped bytes.
  const std::string pieces[] = {"QUJD", "QQ", "=",    "==", "\n",  "\r\n",
                                " ",    "*",  "Zm9v", "Y",  "\xff"};
  uint32_t state = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = static_cast<int>(state % 12);
    for (int k = 0; k < count; ++k) {
      state = state * 1103515245u + 12345u;
      text += pieces[(state >> 16) % (sizeof pieces / sizeof pieces[0])];
    }
    state = state * 1103515245u + 12345u;
    std::string expected, actual;
    const bool ok = reference_decode(text, &expected);
    ASSERT_EQ(decode(text, &actual), ok) << text;
    if (ok) {
      ASSERT_EQ(actual, expected) << text;
    }
  }
}

TEST(Base64Lines, LineDecoderTakesTheWholeCanonicalLinesAndStopsAtAnythingElse) {
  std::vector<unsigned char> data(48 * 5 + 7);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
  std::string text(
      static_cast<std::size_t>(zrk_util_base64_encoded_length(static_cast<long long>(data.size()))),
      '\0');
  ASSERT_EQ(zrk_util_base64_encode_lines(data.data(), data.size(),
                                         reinterpret_cast<unsigned char *>(text.data())),
            text.size());
  const std::string line2 = text.substr(65, 64);
  struct Case {
    std::string text;
    std::size_t lines;  // whole lines expected from the prefix
    std::size_t consumed;
  } cases[] = {
      {text, 5, 5 * 65},           // the last, shorter line is left to the general rules
      {text.substr(0, 64), 0, 0},  // no line ending yet
      {text.substr(0, 65) + line2 + "\r\n" + line2 + "\r", 2, 65 + 66},
      {text.substr(0, 65) + line2.substr(0, 63) + "=\n", 1, 65},
      {text.substr(0, 65) + " " + line2 + "\n", 1, 65},
      {"", 0, 0},
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> out(c.text.size() + 48);
    std::size_t consumed = 99;
    EXPECT_EQ(zrk_util_base64_decode_lines(u(c.text), c.text.size(), out.data(), &consumed),
              48 * c.lines)
        << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
    // What the prefix gave equals what the general decoder gives for the same lines.
    if (c.lines > 0) {
      std::string expected;
      ASSERT_TRUE(decode(c.text.substr(0, c.consumed), &expected));
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), 48 * c.lines), expected);
    }
  }
}

TEST(Base64Copying, VariantsCopyExactlyTheCountWithoutNul) {
  unsigned char out[16];
  std::fill(std::begin(out), std::end(out), 0xAA);
  EXPECT_EQ(ZRK_UTIL_BASE64_encode_buffer(u("x"), out, 1), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 5), "eA==\n");
  EXPECT_EQ(out[5], 0xAA);

  std::fill(std::begin(out), std::end(out), 0xAA);
  EXPECT_EQ(ZRK_UTIL_BASE64_decode_buffer(u("QUI="), out, 4), 2);
  EXPECT_EQ(out[0], 'A');
  EXPECT_EQ(out[1], 'B');
  EXPECT_EQ(out[2], 0xAA);
  EXPECT_EQ(ZRK_UTIL_BASE64_decode_buffer(u("QUJDQ"), out, 5), 0);
  EXPECT_EQ(ZRK_UTIL_BASE64_encode_buffer(u(""), out, 0), 0);
}

TEST(Base64Copying, FailureReturnsTheCallersCount) {
  unsigned char out[8] = {};
  int out_len = 7;
  EXPECT_EQ(ZRK_UTIL_BASE64_decode(u("===="), out, 4, &out_len), 7);
  EXPECT_EQ(out_len, 7);
  EXPECT_EQ(out[0], 0);
  out_len = 0;
  EXPECT_EQ(ZRK_UTIL_BASE64_decode(u("QUJD"), out, 4, &out_len), 3);
  EXPECT_EQ(out_len, 3);
  out_len = 0;
  EXPECT_EQ(ZRK_UTIL_BASE64_encode(u("AB"), out, 2, &out_len), 5);
  EXPECT_EQ(out_len, 5);
  EXPECT_EQ(ZRK_UTIL_BASE64_encode(u("AB"), out, -1, &out_len), 5);  // refused: count kept
}

TEST(Base64Files, EncodeThenDecodeRoundTrip) {
  TempDir dir;
  const std::string plain = dir.file("plain"), text = dir.file("text"), back = dir.file("back");
  const std::string data = pattern(1000);
  write_file(plain, data);
  EXPECT_EQ(ZRK_UTIL_BASE64_encode_file(plain.c_str(), const_cast<char *>(text.c_str())), 1000);
  EXPECT_EQ(read_file(text), encode(data));
  const int text_size = static_cast<int>(read_file(text).size());
  EXPECT_EQ(ZRK_UTIL_BASE64_decode_file(text.c_str(), const_cast<char *>(back.c_str())), text_size);
  EXPECT_EQ(read_file(back), data);
}

TEST(Base64Files, SmallInputsGetAnOutputBlockLargeEnoughForTheText) {
  TempDir dir;
  for (const std::string data : {"a", "ab", "abcd"}) {
    write_file(dir.file("in"), data);
    std::string out = dir.file("out");
    EXPECT_EQ(ZRK_UTIL_BASE64_encode_file(dir.file("in").c_str(), out.data()),
              static_cast<int>(data.size()));
    EXPECT_EQ(read_file(out), encode(data));
  }
}

TEST(Base64Files, TextThatDoesNotDecodeGivesAnEmptyFileAndTheInputSize) {
  TempDir dir;
  write_file(dir.file("in"), "QUJDQ\n");
  std::string out = dir.file("out");
  EXPECT_EQ(ZRK_UTIL_BASE64_decode_file(dir.file("in").c_str(), out.data()), 6);
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(read_file(out), "");
}

TEST(Base64Files, MissingInputPrintsTheMessageAndCreatesNothing) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  std::string out = dir.file("out");
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZRK_UTIL_BASE64_encode_file(missing.c_str(), out.data()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR! file " + missing + " does not exist!\n");
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(Base64Files, UnwritableOutputPrintsTheMessageWithItsPath) {
  TempDir dir;
  write_file(dir.file("in"), "abc");
  std::string out = dir.file("no/such/dir/out");
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZRK_UTIL_BASE64_decode_file(dir.file("in").c_str(), out.data()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR! file " + out + " does not exist!\n");
}

}  // namespace
