// Tests of the Base64 encoder and decoder, their copying variants and the file conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <random>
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

constexpr zrk_util_base64_engine_id kEngineIds[] = {zrk_util_base64_engine_id::portable,
                                                    zrk_util_base64_engine_id::sse2,
                                                    zrk_util_base64_engine_id::avx2};

// Runs body once with each engine this machine runs as the engine of the line routines, then
// leaves the choice to the library again.
template <class Body>
void with_each_engine(Body body) {
  for (const auto id : kEngineIds) {
    if (!zrk_util_base64_test_use_engine(id)) continue;
    SCOPED_TRACE(zrk_util_base64_engine_name());
    body();
  }
  zrk_util_base64_test_reset_engine();
}

std::string random_bytes(std::mt19937 &rng, std::size_t n) {
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::string with_crlf(const std::string &text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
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
  // Texts mixing alphabet characters, "=", white space, other bytes and whole canonical lines,
  // so that groups start and end at every offset relative to the skipped bytes, and the
  // canonical lines at the start are taken by the line decoder and the rest by the general
  // rules.
  const std::string line = encode(pattern(48)).substr(0, 64);
  const std::string pieces[] = {"QUJD", "QQ",   "=", "==",   "\n",        "\r\n",       " ",
                                "*",    "Zm9v", "Y", "\xff", line + "\n", line + "\r\n"};
  with_each_engine([&] {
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
  });
}

// The characters of the longest prefix of text made of whole canonical lines, from the rule:
// 64 alphabet characters, then "\n" or "\r\n".
std::size_t reference_canonical_prefix(const std::string &text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (;;) {
    if (text.size() - i < 65) return i;
    for (std::size_t k = 0; k < 64; ++k)
      if (text[i + k] == '\0' || alphabet.find(text[i + k]) == std::string::npos) return i;
    if (text[i + 64] == '\n') {
      i += 65;
    } else if (text.compare(i + 64, 2, "\r\n") == 0) {
      i += 66;
    } else {
      return i;
    }
  }
}

// Line decoding of text placed `shift` bytes into an exactly sized block, into an exactly sized
// block (48 bytes for every 65 characters), so that the sanitizer sees any access outside them:
// the characters of the canonical prefix taken, its bytes written.
void expect_canonical_lines(const std::string &text, std::size_t shift, std::size_t prefix,
                            const std::string &bytes) {
  std::vector<unsigned char> in(shift + text.size());
  std::copy(text.begin(), text.end(), in.begin() + static_cast<std::ptrdiff_t>(shift));
  std::vector<unsigned char> out(text.size() / 65 * 48);
  std::size_t consumed = 0;
  const std::size_t written =
      zrk_util_base64_decode_lines(in.data() + shift, text.size(), out.data(), &consumed);
  ASSERT_EQ(consumed, prefix) << text;
  ASSERT_EQ(written, bytes.size()) << text;
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), written), bytes) << text;
}

// With every engine: the line decoder takes exactly the canonical prefix (with the text at each
// of the alignments `shifts`) and the whole-text decoder gives the reference's verdict and
// bytes.
void expect_engines_agree(const std::string &text,
                          std::initializer_list<std::size_t> shifts = {0, 1, 7}) {
  std::string expected, prefix_bytes;
  const bool ok = reference_decode(text, &expected);
  const std::size_t prefix = reference_canonical_prefix(text);
  if (prefix > 0) {
    ASSERT_TRUE(reference_decode(text.substr(0, prefix), &prefix_bytes));
  }
  with_each_engine([&] {
    for (std::size_t shift : shifts) expect_canonical_lines(text, shift, prefix, prefix_bytes);
    std::string actual;
    ASSERT_EQ(decode(text, &actual), ok) << text;
    if (ok) {
      EXPECT_EQ(actual, expected) << text;
    }
  });
}

TEST(Base64Engines, TheFastestEngineTheCpuRunsIsChosen) {
  using Id = zrk_util_base64_engine_id;
  zrk_util_base64_test_reset_engine();
  const char *fastest = zrk_util_base64_simd_engine(Id::avx2)   ? "avx2"
                        : zrk_util_base64_simd_engine(Id::sse2) ? "sse2"
                                                                : "portable";
  EXPECT_STREQ(zrk_util_base64_engine_name(), fastest);
#if defined(__x86_64__)
  EXPECT_NE(zrk_util_base64_simd_engine(Id::sse2), nullptr);  // every x86-64 CPU has SSE2
  // The kernel's word on AVX2 (it lists the flag only where it also saves the 256-bit state).
  const std::string cpuinfo = read_file("/proc/cpuinfo");
  const bool avx2 = cpuinfo.find(" avx2") != std::string::npos;
  EXPECT_EQ(zrk_util_base64_simd_engine(Id::avx2) != nullptr, avx2);
#endif
  EXPECT_EQ(zrk_util_base64_simd_engine(Id::portable), nullptr);
  ASSERT_TRUE(zrk_util_base64_test_use_engine(Id::portable));
  EXPECT_STREQ(zrk_util_base64_engine_name(), "portable");
  zrk_util_base64_test_reset_engine();
  EXPECT_STREQ(zrk_util_base64_engine_name(), fastest);
}

TEST(Base64Engines, EveryEngineEncodesLikeThePortableOne) {
  std::mt19937 rng(7);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (std::size_t n : {4095u, 4096u, 48u * 100 + 47, 65537u}) sizes.push_back(n);
  for (const std::size_t n : sizes) {
    const std::string data = random_bytes(rng, n);
    ASSERT_TRUE(zrk_util_base64_test_use_engine(zrk_util_base64_engine_id::portable));
    const std::string expected = encode(data);
    with_each_engine([&] {
      for (std::size_t shift : {0u, 5u}) {
        // Exactly sized blocks on both sides, the data `shift` bytes into its block.
        std::vector<unsigned char> in(shift + n), out(expected.size());
        std::copy(data.begin(), data.end(), in.begin() + static_cast<std::ptrdiff_t>(shift));
        ASSERT_EQ(zrk_util_base64_encode_lines(in.data() + shift, n, out.data()), expected.size());
        ASSERT_EQ(std::string(out.begin(), out.end()), expected) << n;
      }
      ASSERT_EQ(encode(data), expected) << n;
    });
  }
}

TEST(Base64Engines, CanonicalTextsInLfAndCrLfAtEveryLength) {
  std::mt19937 rng(11);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (std::size_t n : {4096u, 48u * 100 + 1, 20000u}) sizes.push_back(n);
  for (const std::size_t n : sizes) {
    const std::string text = encode(random_bytes(rng, n));
    expect_engines_agree(text);
    expect_engines_agree(with_crlf(text));
    if (testing::Test::HasFailure()) return;
  }
}

TEST(Base64Engines, TextsBrokenAtEveryPosition) {
  std::mt19937 rng(13);
  // Three full lines and a padded last line.
  const std::string lf = encode(random_bytes(rng, 3 * 48 + 10));
  for (const std::string &text : {lf, with_crlf(lf)}) {
    // Every byte value in place of each character of the second line and its ending (at one
    // alignment: the other texts vary it).
    for (std::size_t at = 65; at < 65 + 67; ++at)
      for (int value = 0; value < 256; ++value) {
        std::string changed = text;
        changed[at] = static_cast<char>(value);
        expect_engines_agree(changed, {0});
        if (testing::Test::HasFailure()) return;
      }
    for (std::size_t at = 0; at <= text.size(); ++at) {
      // Stray bytes, an extra "=" or alphabet character, a removed character, a truncation.
      for (const char *extra : {" ", "\r", "\n", "*", "\xff", "=", "A"})
        expect_engines_agree(text.substr(0, at) + extra + text.substr(at));
      if (at < text.size()) expect_engines_agree(text.substr(0, at) + text.substr(at + 1));
      expect_engines_agree(text.substr(0, at));
      if (testing::Test::HasFailure()) return;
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
