// Tests of the little-endian words, hex text, timestamps and string helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "util_misc_internal.h"
#include "zrk_util.h"

namespace {

// Text hands its buffer back with std::free, the counterpart of malloc; the default deleter would
// use delete on it. unique_ptr skips the deleter for a null pointer, so a helper that returns null
// can be wrapped too.
struct Freer {
  void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, Freer>;

TEST(LittleEndianWords, ReadAndWriteLeastSignificantByteFirstAtAnyAlignment) {
  // The 0xEE bytes are guards. buf + 1 and buf + 2 cannot both be aligned for a 32-bit word, so an
  // aligned-only access would be exercised. The write covers indexes 2 to 5 and must leave 0x78 at
  // 1 and the guard at 6.
  unsigned char buf[7] = {0xEE, 0x78, 0x56, 0x34, 0x12, 0xEE, 0xEE};
  EXPECT_EQ(ZRK_UTIL_getu32_le(buf + 1), 0x12345678u);
  ZRK_UTIL_putu32_le(buf + 2, 0xA1B2C3D4u);
  const unsigned char expected[7] = {0xEE, 0x78, 0xD4, 0xC3, 0xB2, 0xA1, 0xEE};
  EXPECT_EQ(std::memcmp(buf, expected, sizeof buf), 0);
  EXPECT_EQ(zrk_util_get_uint32_t_le(buf + 2), 0xA1B2C3D4u);
}

TEST(Revcpy, ReversesAndWritesNothingForZeroBytes) {
  const unsigned char src[3] = {1, 2, 3};
  unsigned char dst[4] = {9, 9, 9, 9};
  ZRK_UTIL_revcpy(dst, src, 3);
  EXPECT_EQ(dst[0], 3);
  EXPECT_EQ(dst[1], 2);
  EXPECT_EQ(dst[2], 1);
  EXPECT_EQ(dst[3], 9);
  // A count of zero must not touch dst[0]: it still holds 3 from the call before, whereas a stray
  // copy of src[0] would make it 1.
  ZRK_UTIL_revcpy(dst, src, 0);
  EXPECT_EQ(dst[0], 3);
}

TEST(HexText, CharWritesTwoLowerCaseDigitsWithoutTerminator) {
  char buf[3] = {'x', 'x', 'x'};
  // The returned pointer is the place for the next digit, so calls can be chained to build a
  // longer text.
  EXPECT_EQ(ZRK_UTIL_hex_to_char(buf, 0xAB), buf + 2);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[1], 'b');
  EXPECT_EQ(buf[2], 'x');
}

TEST(HexText, StrNeedsRoomForTheTerminator) {
  // 0xFF is negative where char is signed; the expected "ff" shows that the byte is converted
  // without sign extension.
  const char bin[2] = {0x00, static_cast<char>(0xFF)};
  char buf[6];
  std::memset(buf, 'z', sizeof buf);
  // Two bytes need four digits and the NUL, so 5 is the smallest size that works. buf[5] lies
  // outside the stated size and must keep its 'z'.
  EXPECT_EQ(ZRK_UTIL_hex_to_str(bin, 2, buf, 5), buf);
  EXPECT_STREQ(buf, "00ff");
  EXPECT_EQ(buf[5], 'z');
  // Exactly two digits per byte leaves no room for the NUL: refused rather than overrun.
  EXPECT_STREQ(ZRK_UTIL_hex_to_str(bin, 2, buf, 4), "buffer too small");
  EXPECT_STREQ(ZRK_UTIL_hex_to_str(bin, 2, buf, 3), "buffer too small");
  EXPECT_STREQ(ZRK_UTIL_hex_to_str(bin, 2, nullptr, 5), "buffer is NULL");
  // Zero input bytes still need one byte of room, for the terminator.
  EXPECT_EQ(ZRK_UTIL_hex_to_str(bin, 0, buf, 1), buf);
  EXPECT_STREQ(buf, "");
}

TEST(HexText, StrToHex) {
  const struct {
    const char *text;
    unsigned int value;
  } cases[] = {
      {"0x1a2b", 0x1A2B},
      {"1A2B", 0x1A2B},
      {"1a2b", 0x1A2B},
      {"", 0},
      {"0x", 0},
      {"12z", 0x12},
      {"0X12", 0},
      {"123456789", 0x23456789},
      {"ffffffff", 0xFFFFFFFF},
      {"x12", 0},
  };
  // Parsing stops at the first character that is no hex digit, so "12z" gives 0x12. Only a
  // lower-case "0x" is skipped: "0X12" stops at the X after the digit 0. Of more than eight digits
  // the last eight remain, as the earlier ones are shifted out.
  for (const auto &c : cases) EXPECT_EQ(ZRK_UTIL_str_to_hex(c.text), c.value) << c.text;
}

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    // The value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (tz != nullptr) saved_tz_ = tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    // The C library need not look at TZ again by itself, so tzset follows each change of the
    // variable.
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // 2024-01-02 14:03:05 UTC.
  static constexpr std::time_t kWhen = 1704204185;

 private:
  std::string saved_tz_;
  // Tells an unset TZ from one set to the empty string, so that TearDown restores exactly the
  // former state.
  bool had_tz_ = false;
};

TEST_F(LocalTime, FormatsOfTheThreeTimestamps) {
  Text plain(zrk_util_format_local_time(kWhen, "%Y-%m-%d %H:%M:%S"));
  Text no_space(zrk_util_format_local_time(kWhen, "%Y-%m-%d-%H:%M:%S"));
  Text ext(zrk_util_format_local_time(kWhen, ".%Y-%m-%d-%H-%M-%S"));
  EXPECT_STREQ(plain.get(), "2024-01-02 14:03:05");
  EXPECT_STREQ(no_space.get(), "2024-01-02-14:03:05");
  EXPECT_STREQ(ext.get(), ".2024-01-02-14-03-05");
}

TEST_F(LocalTime, CurrentTimestampsHaveTheirShape) {
  Text plain(ZRK_UTIL_get_timestamp());
  Text no_space(ZRK_UTIL_get_no_space_timestamp());
  Text ext(ZRK_UTIL_get_timestamp_file_ext());
  // A null pointer must end the test here, since strlen below would dereference it.
  ASSERT_TRUE(plain && no_space && ext);
  // Ten characters of date, one separator and eight of time make 19; the file extension has a
  // leading dot more.
  EXPECT_EQ(std::strlen(plain.get()), 19u);
  EXPECT_EQ(plain.get()[10], ' ');
  EXPECT_EQ(std::strlen(no_space.get()), 19u);
  EXPECT_EQ(no_space.get()[10], '-');
  EXPECT_EQ(no_space.get()[13], ':');
  EXPECT_EQ(std::strlen(ext.get()), 20u);
  EXPECT_EQ(ext.get()[0], '.');
  EXPECT_EQ(std::strchr(ext.get(), ':'), nullptr);
}

TEST(Strings, CombineJoinsAndRefusesNull) {
  char empty[] = "";
  char abc[] = "abc";
  char de[] = "de";
  Text joined(ZRK_UTIL_combine_strings(empty, abc));
  EXPECT_STREQ(joined.get(), "abc");
  Text both(ZRK_UTIL_combine_strings(abc, de));
  EXPECT_STREQ(both.get(), "abcde");
  EXPECT_EQ(ZRK_UTIL_combine_strings(nullptr, abc), nullptr);
  EXPECT_EQ(ZRK_UTIL_combine_strings(abc, nullptr), nullptr);
}

TEST(Strings, IsEmptyCountsOnlySpaceTabCrLf) {
  const struct {
    const char *text;
    int empty;
  } cases[] = {{"", 1}, {" \t\r\n  ", 1}, {" \v ", 0}, {"\f", 0}, {"  a ", 0}, {"x", 0}};
  // Vertical tab and form feed count as content here, although isspace accepts them, so " \v " is
  // not empty.
  for (const auto &c : cases) EXPECT_EQ(ZRK_UTIL_string_is_empty(c.text), c.empty) << c.text;
}

TEST(Strings, LengthAndContains) {
  char hello[] = "hello";
  char llo[] = "llo", h[] = "hello", hlo[] = "hlo", empty[] = "", longer[] = "hello!", o[] = "o";
  EXPECT_EQ(ZRK_UTIL_string_get_length(hello), 5);
  EXPECT_EQ(ZRK_UTIL_string_get_length(empty), 0);
  // The result is a position counted from 1, with 0 for no match: "llo" starts at index 2 and
  // gives 3. An empty needle gives 0, unlike strstr, which would report a match at the start.
  EXPECT_EQ(ZRK_UTIL_string_is_contains(hello, llo), 3);
  EXPECT_EQ(ZRK_UTIL_string_is_contains(hello, h), 1);
  EXPECT_EQ(ZRK_UTIL_string_is_contains(hello, hlo), 0);
  EXPECT_EQ(ZRK_UTIL_string_is_contains(hello, empty), 0);
  EXPECT_EQ(ZRK_UTIL_string_is_contains(hello, longer), 0);
  EXPECT_EQ(ZRK_UTIL_string_is_contains(hello, o), 5);
}

}  // namespace
