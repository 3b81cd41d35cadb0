// Base64 in both directions: core routines returning new heap blocks, copying variants into the
// caller's memory, and whole-file conversions.
//
// Encoded text layout (part of the stored container format): groups of four characters per
// three bytes, a line feed after every 64 characters and after a last shorter line, "=" padding,
// no carriage returns. The decoder skips every byte outside the alphabet and "=", and stops
// after the first group that holds a "=".

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util_base64_internal.h"
#include "util_resource_internal.h"
#include "zrk_util_base64.h"

const unsigned char zrk_util_base64_table[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

constexpr int kLineLength = 64;
constexpr unsigned char kNotInAlphabet = 0x80;
// "=" decodes as the value 0 and shortens its group; the table marks it apart.
constexpr unsigned char kPad = 0x40;

using Block = zrk_util::HeapPtr<unsigned char>;

Block allocate(long long size) noexcept {
  // malloc(0) may return null; every block holds at least one byte.
  return Block(
      static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(size > 0 ? size : 1))));
}

struct DecodeTable {
  unsigned char value[256];
  constexpr DecodeTable() : value{} {
    for (auto &v : value) v = kNotInAlphabet;
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i])] =
          static_cast<unsigned char>(i);
    value[static_cast<unsigned char>('=')] = kPad;
  }
};
constexpr DecodeTable kDecode;

using BufferConversion = int (*)(const unsigned char *, unsigned char *, int) noexcept;

// Reads file_in whole, converts it and writes the result to file_out. `encoding` selects the
// size of the output block. Returns the number of bytes read, or 0.
int convert_file(const char *file_in, const char *file_out, BufferConversion convert,
                 bool encoding) noexcept {
  std::FILE *in = std::fopen(file_in, "rb");
  if (in == nullptr) {
    std::printf("ERROR! file %s does not exist!\n", file_in);
    return 0;
  }
  long size = -1;
  if (std::fseek(in, 0, SEEK_END) == 0) size = std::ftell(in);
  std::rewind(in);
  // Refuse sizes whose working blocks (twice the file) do not fit an int.
  const long long out_size = encoding ? zrk_util_base64_encoded_length(size) : size;
  Block in_block, out_block;
  if (size >= 0 && size <= INT_MAX / 2 && out_size >= 0) {
    in_block = allocate(size);
    out_block = allocate(out_size);
  }
  if (!in_block || !out_block) {
    if (std::fclose(in) != 0) std::printf("WARNING! unable to close %s.\n", file_in);
    return 0;
  }
  const int result =
      static_cast<int>(std::fread(in_block.get(), 1, static_cast<std::size_t>(size), in));
  if (std::fclose(in) != 0) std::printf("WARNING! unable to close %s.\n", file_in);

  const int converted = convert(in_block.get(), out_block.get(), result);

  std::FILE *out = std::fopen(file_out, "wb");
  if (out == nullptr) {
    std::printf("ERROR! file %s does not exist!\n", file_out);
    return 0;
  }
  if (converted > 0) std::fwrite(out_block.get(), static_cast<std::size_t>(converted), 1, out);
  if (std::fclose(out) != 0) std::printf("WARNING! unable to close %s.\n", file_out);
  return result;
}

}  // namespace

long long zrk_util_base64_encoded_length(long long n) noexcept {
  if (n < 0) return -1;
  const long long chars = 4 * ((n + 2) / 3);
  const long long total = chars + (chars + kLineLength - 1) / kLineLength;
  return total > INT_MAX ? -1 : total;
}

std::size_t zrk_util_base64_encode_lines(const unsigned char *src, std::size_t n,
                                         unsigned char *dst) noexcept {
  const unsigned char *in = src;
  const unsigned char *end = src + n;
  unsigned char *pos = dst;
  int line_len = 0;
  while (end - in >= 3) {
    *pos++ = zrk_util_base64_table[in[0] >> 2];
    *pos++ = zrk_util_base64_table[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    *pos++ = zrk_util_base64_table[((in[1] & 0x0f) << 2) | (in[2] >> 6)];
    *pos++ = zrk_util_base64_table[in[2] & 0x3f];
    in += 3;
    line_len += 4;
    if (line_len >= kLineLength) {
      *pos++ = '\n';
      line_len = 0;
    }
  }
  if (end - in > 0) {
    *pos++ = zrk_util_base64_table[in[0] >> 2];
    if (end - in == 1) {
      *pos++ = zrk_util_base64_table[(in[0] & 0x03) << 4];
      *pos++ = '=';
    } else {
      *pos++ = zrk_util_base64_table[((in[0] & 0x03) << 4) | (in[1] >> 4)];
      *pos++ = zrk_util_base64_table[(in[1] & 0x0f) << 2];
    }
    *pos++ = '=';
    *pos++ = '\n';
  } else if (line_len != 0) {
    *pos++ = '\n';
  }
  return static_cast<std::size_t>(pos - dst);
}

std::size_t zrk_util_base64_decode_lines(const unsigned char *src, std::size_t len,
                                         unsigned char *dst, std::size_t *consumed) noexcept {
  std::size_t i = 0;
  unsigned char *pos = dst;
  for (;;) {
    if (len - i < kLineLength + 1) break;
    const unsigned char *line = src + i;
    std::size_t ending = 0;
    if (line[kLineLength] == '\n') {
      ending = 1;
    } else if (line[kLineLength] == '\r' && len - i >= kLineLength + 2 &&
               line[kLineLength + 1] == '\n') {
      ending = 2;
    } else {
      break;
    }
    unsigned bad = 0;
    for (int k = 0; k < kLineLength; ++k) bad |= kDecode.value[line[k]];
    if ((bad & (kNotInAlphabet | kPad)) != 0) break;
    for (int k = 0; k < kLineLength; k += 4) {
      const unsigned w = kDecode.value[line[k]], x = kDecode.value[line[k + 1]],
                     y = kDecode.value[line[k + 2]], z = kDecode.value[line[k + 3]];
      *pos++ = static_cast<unsigned char>((w << 2) | (x >> 4));
      *pos++ = static_cast<unsigned char>((x << 4) | (y >> 2));
      *pos++ = static_cast<unsigned char>((y << 6) | z);
    }
    i += kLineLength + ending;
  }
  if (consumed != nullptr) *consumed = i;
  return static_cast<std::size_t>(pos - dst);
}

unsigned char *zrk_util_base64_encode(const unsigned char *src, int len, int *out_len) noexcept {
  if (len < 0) return nullptr;
  // Room for the groups, a line feed per line, the last line feed and the NUL, computed wide
  // so that a size that does not fit an int is refused instead of overflowing.
  long long olen = 4LL * len / 3 + 4;
  olen += olen / kLineLength + 1;
  if (olen > INT_MAX) return nullptr;
  auto *out = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(olen)));
  if (out == nullptr) return nullptr;
  const std::size_t written =
      len > 0 ? zrk_util_base64_encode_lines(src, static_cast<std::size_t>(len), out) : 0;
  out[written] = '\0';
  if (out_len != nullptr) *out_len = static_cast<int>(written);
  return out;
}

unsigned char *zrk_util_base64_decode(const unsigned char *src, int len, int *out_len) noexcept {
  if (src == nullptr || len <= 0) return nullptr;
  int count = 0;
  for (int i = 0; i < len; ++i)
    if (kDecode.value[src[i]] != kNotInAlphabet) ++count;
  if (count == 0 || count % 4 != 0) return nullptr;

  auto *out = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(count / 4 * 3)));
  if (out == nullptr) return nullptr;
  unsigned char *pos = out;
  unsigned char block[4];
  int filled = 0;
  int pad = 0;
  for (int i = 0; i < len; ++i) {
    // Fast path: four alphabet characters in a row (no "=", nothing skipped) at a group
    // boundary, which is nearly every group of a text the encoder wrote.
    while (filled == 0 && len - i >= 4) {
      const unsigned w = kDecode.value[src[i]], x = kDecode.value[src[i + 1]],
                     y = kDecode.value[src[i + 2]], z = kDecode.value[src[i + 3]];
      if (((w | x | y | z) & (kNotInAlphabet | kPad)) != 0) break;
      *pos++ = static_cast<unsigned char>((w << 2) | (x >> 4));
      *pos++ = static_cast<unsigned char>((x << 4) | (y >> 2));
      *pos++ = static_cast<unsigned char>((y << 6) | z);
      i += 4;
    }
    if (i >= len) break;
    unsigned char value = kDecode.value[src[i]];
    if (value == kNotInAlphabet) continue;
    if (value == kPad) {
      ++pad;
      value = 0;
    }
    block[filled++] = value;
    if (filled < 4) continue;
    *pos++ = static_cast<unsigned char>((block[0] << 2) | (block[1] >> 4));
    *pos++ = static_cast<unsigned char>((block[1] << 4) | (block[2] >> 2));
    *pos++ = static_cast<unsigned char>((block[2] << 6) | block[3]);
    filled = 0;
    if (pad > 0) {
      // The first padded group ends the text: it carries two bytes for one "=", one for two.
      if (pad == 1) {
        pos -= 1;
      } else if (pad == 2) {
        pos -= 2;
      } else {
        std::free(out);
        return nullptr;
      }
      break;
    }
  }
  if (out_len != nullptr) *out_len = static_cast<int>(pos - out);
  return out;
}

extern "C" {

int ZRK_UTIL_BASE64_encode(const unsigned char *in, unsigned char *out, int in_len,
                           int *out_len) noexcept {
  if (out_len == nullptr) return 0;
  Block text(zrk_util_base64_encode(in, in_len, out_len));
  if (!text) return *out_len;
  std::memcpy(out, text.get(), static_cast<std::size_t>(*out_len));
  return *out_len;
}

int ZRK_UTIL_BASE64_decode(const unsigned char *in, unsigned char *out, int in_len,
                           int *out_len) noexcept {
  if (out_len == nullptr) return 0;
  Block data(zrk_util_base64_decode(in, in_len, out_len));
  if (!data) return *out_len;
  std::memcpy(out, data.get(), static_cast<std::size_t>(*out_len));
  return *out_len;
}

int ZRK_UTIL_BASE64_encode_buffer(const unsigned char *in, unsigned char *out,
                                  int in_len) noexcept {
  int out_len = 0;
  return ZRK_UTIL_BASE64_encode(in, out, in_len, &out_len);
}

int ZRK_UTIL_BASE64_decode_buffer(const unsigned char *in, unsigned char *out,
                                  int in_len) noexcept {
  int out_len = 0;
  return ZRK_UTIL_BASE64_decode(in, out, in_len, &out_len);
}

int ZRK_UTIL_BASE64_encode_file(const char *file_in, const char *file_out) noexcept {
  return convert_file(file_in, file_out, ZRK_UTIL_BASE64_encode_buffer, true);
}

int ZRK_UTIL_BASE64_decode_file(const char *file_in, const char *file_out) noexcept {
  return convert_file(file_in, file_out, ZRK_UTIL_BASE64_decode_buffer, false);
}

}  // extern "C"
