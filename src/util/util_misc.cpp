// Small stateless helpers: little-endian words, byte-reversing copy, hex text both ways,
// local-time timestamps and a few string helpers.
//
// The module keeps no state: every function may run in any number of threads at once. The
// timestamp functions convert with localtime_r into a result of their own.

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util_misc_internal.h"
#include "zrk_util_misc.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kTimestampBlock = 26;

int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

char *zrk_util_format_local_time(std::time_t when, const char *format) noexcept {
  auto *block = static_cast<char *>(std::calloc(kTimestampBlock, 1));
  if (block == nullptr) return nullptr;
  // localtime_r need not read the TZ setting again as localtime does: tzset does.
  tzset();
  std::tm local{};
  if (localtime_r(&when, &local) != nullptr) std::strftime(block, kTimestampBlock, format, &local);
  return block;
}

extern "C" {

uint32_t ZRK_UTIL_getu32_le(const void *src) noexcept { return zrk_util_get_uint32_t_le(src); }

void ZRK_UTIL_putu32_le(void *dst, uint32_t src) noexcept { zrk_util_put_uint32_t_le(dst, src); }

void ZRK_UTIL_revcpy(void *dst, const void *src, int nbytes) noexcept {
  auto *d = static_cast<unsigned char *>(dst);
  const auto *s = static_cast<const unsigned char *>(src);
  for (int i = 0; i < nbytes; ++i) d[nbytes - 1 - i] = s[i];
}

char *ZRK_UTIL_hex_to_char(char *dst, unsigned char b) noexcept {
  dst[0] = kHexDigits[b >> 4];
  dst[1] = kHexDigits[b & 0x0F];
  return dst + 2;
}

const char *ZRK_UTIL_hex_to_str(const char *bin, int bin_size, char *buff, int buff_size) noexcept {
  if (buff == nullptr) return "buffer is NULL";
  // The text takes two digits per byte and its terminator.
  if (bin_size < 0 || static_cast<long long>(buff_size) < 2LL * bin_size + 1)
    return "buffer too small";
  char *p = buff;
  for (int i = 0; i < bin_size; ++i)
    p = ZRK_UTIL_hex_to_char(p, static_cast<unsigned char>(bin[i]));
  *p = '\0';
  return buff;
}

unsigned int ZRK_UTIL_str_to_hex(const char *s) noexcept {
  // Only a lower-case "0x" prefix is skipped; with "0X" the scan reads the 0 and stops at X.
  if (s[0] == '0' && s[1] == 'x') s += 2;
  uint32_t value = 0;
  for (; *s != '\0'; ++s) {
    const int digit = hex_digit_value(*s);
    if (digit < 0) break;
    value = (value << 4) + static_cast<uint32_t>(digit);
  }
  return value;
}

char *ZRK_UTIL_get_timestamp(void) noexcept {
  return zrk_util_format_local_time(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
}

char *ZRK_UTIL_get_no_space_timestamp(void) noexcept {
  return zrk_util_format_local_time(std::time(nullptr), "%Y-%m-%d-%H:%M:%S");
}

char *ZRK_UTIL_get_timestamp_file_ext(void) noexcept {
  return zrk_util_format_local_time(std::time(nullptr), ".%Y-%m-%d-%H-%M-%S");
}

char *ZRK_UTIL_combine_strings(const char *str1, const char *str2) noexcept {
  if (str1 == nullptr || str2 == nullptr) return nullptr;
  const std::size_t len1 = std::strlen(str1);
  const std::size_t len2 = std::strlen(str2);
  auto *block = static_cast<char *>(std::malloc(len1 + len2 + 1));
  if (block == nullptr) return nullptr;
  std::memcpy(block, str1, len1);
  std::memcpy(block + len1, str2, len2 + 1);
  return block;
}

int ZRK_UTIL_string_is_empty(const char *str) noexcept {
  for (; *str != '\0'; ++str)
    if (!is_blank(*str)) return 0;
  return 1;
}

int ZRK_UTIL_string_get_length(const char *string) noexcept {
  return static_cast<int>(std::strlen(string));
}

int ZRK_UTIL_string_is_contains(const char *string, const char *substring) noexcept {
  const int len = ZRK_UTIL_string_get_length(string);
  const int sub_len = ZRK_UTIL_string_get_length(substring);
  if (sub_len == 0 || sub_len > len) return 0;
  for (int i = 0; i + sub_len <= len; ++i)
    if (std::memcmp(string + i, substring, static_cast<std::size_t>(sub_len)) == 0) return i + 1;
  return 0;
}

}  // extern "C"
