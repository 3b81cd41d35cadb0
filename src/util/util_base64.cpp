// Base64 in both directions: core routines returning new heap blocks, copying variants into the
// caller's memory, and whole-file conversions.
//
// Encoded text layout (part of the stored container format): groups of four characters per
// three bytes, a line feed after every 64 characters and after a last shorter line, "=" padding,
// no carriage returns. The decoder skips every byte outside the alphabet and "=", and stops
// after the first group that holds a "=".

#include <atomic>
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
constexpr std::size_t kLineBytes = zrk_util_base64_line_bytes;
constexpr std::size_t kLineChars = zrk_util_base64_line_chars;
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

// Three bytes to four alphabet characters, most significant bits first.
void encode_group(const unsigned char *in, unsigned char *out) noexcept {
  out[0] = zrk_util_base64_table[in[0] >> 2];
  out[1] = zrk_util_base64_table[((in[0] & 0x03) << 4) | (in[1] >> 4)];
  out[2] = zrk_util_base64_table[((in[1] & 0x0f) << 2) | (in[2] >> 6)];
  out[3] = zrk_util_base64_table[in[2] & 0x3f];
}

// Four values 0-63 to three bytes.
void decode_group(unsigned w, unsigned x, unsigned y, unsigned z, unsigned char *out) noexcept {
  out[0] = static_cast<unsigned char>((w << 2) | (x >> 4));
  out[1] = static_cast<unsigned char>((x << 4) | (y >> 2));
  out[2] = static_cast<unsigned char>((y << 6) | z);
}

void portable_encode_line(const unsigned char *src, unsigned char *dst) noexcept {
  for (std::size_t g = 0; g < kLineChars / 4; ++g) encode_group(src + 3 * g, dst + 4 * g);
}

// The last line of a text: n (under 48) bytes as whole groups, a padded group for one or two
// remaining bytes, and the line feed; nothing for no byte. Returns the characters written.
std::size_t encode_last_line(const unsigned char *in, std::size_t n, unsigned char *out) noexcept {
  if (n == 0) return 0;
  unsigned char *pos = out;
  for (; n >= 3; n -= 3, in += 3, pos += 4) encode_group(in, pos);
  if (n > 0) {
    const unsigned char rest[3] = {in[0], n == 2 ? in[1] : static_cast<unsigned char>(0), 0};
    encode_group(rest, pos);
    pos[3] = '=';
    if (n == 1) pos[2] = '=';
    pos += 4;
  }
  *pos++ = '\n';
  return static_cast<std::size_t>(pos - out);
}

// One pass over the line: every group decoded into a local block while the table entries are
// checked, the block copied out only for a line of alphabet characters.
bool portable_decode_line(const unsigned char *line, unsigned char *out) noexcept {
  unsigned char bytes[kLineBytes];
  unsigned bad = 0;
  for (std::size_t k = 0; k < kLineChars; k += 4) {
    const unsigned w = kDecode.value[line[k]], x = kDecode.value[line[k + 1]],
                   y = kDecode.value[line[k + 2]], z = kDecode.value[line[k + 3]];
    bad |= w | x | y | z;
    decode_group(w, x, y, z, bytes + k / 4 * 3);
  }
  if ((bad & (kNotInAlphabet | kPad)) != 0) return false;
  std::memcpy(out, bytes, kLineBytes);
  return true;
}

constexpr zrk_util_base64_engine kPortableEngine = {
    "portable", zrk_util_base64_encode_each_line<portable_encode_line>,
    zrk_util_base64_decode_each_line<portable_decode_line>};

// The engine of the line routines: null until the first use picks the fastest one the CPU
// runs. Racing first uses pick the same engine, so whichever store wins is right.
std::atomic<const zrk_util_base64_engine *> g_engine{nullptr};

const zrk_util_base64_engine *active_engine() noexcept {
  const zrk_util_base64_engine *engine = g_engine.load(std::memory_order_acquire);
  if (engine != nullptr) return engine;
  for (const auto id : {zrk_util_base64_engine_id::avx2, zrk_util_base64_engine_id::sse2}) {
    engine = zrk_util_base64_simd_engine(id);
    if (engine != nullptr) break;
  }
  if (engine == nullptr) engine = &kPortableEngine;
  const zrk_util_base64_engine *expected = nullptr;
  if (!g_engine.compare_exchange_strong(expected, engine, std::memory_order_acq_rel))
    engine = expected;
  return engine;
}

// The characters of n bytes of text that the decoder counts: alphabet characters and "=".
std::size_t counted_characters(const unsigned char *src, std::size_t n) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += kDecode.value[src[i]] != kNotInAlphabet;
  return count;
}

// Decodes n bytes of text from a group boundary with no padded group before it: other bytes
// skipped, the first group holding "=" the last one decoded. Returns the end of the bytes
// written at pos, or null when that group holds more than two "=". A count of counted
// characters that is not a multiple of four has been refused before: a trailing incomplete
// group is dropped.
unsigned char *decode_groups(const unsigned char *src, std::size_t n, unsigned char *pos) noexcept {
  unsigned block[4];
  int filled = 0;
  int pad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Four alphabet characters in a row (no "=", nothing skipped) at a group boundary, which
    // is nearly every group of a text the encoder wrote.
    while (filled == 0 && n - i >= 4) {
      const unsigned w = kDecode.value[src[i]], x = kDecode.value[src[i + 1]],
                     y = kDecode.value[src[i + 2]], z = kDecode.value[src[i + 3]];
      if (((w | x | y | z) & (kNotInAlphabet | kPad)) != 0) break;
      decode_group(w, x, y, z, pos);
      pos += 3;
      i += 4;
    }
    if (i >= n) break;
    unsigned value = kDecode.value[src[i]];
    if (value == kNotInAlphabet) continue;
    if (value == kPad) {
      ++pad;
      value = 0;
    }
    block[filled++] = value;
    if (filled < 4) continue;
    decode_group(block[0], block[1], block[2], block[3], pos);
    pos += 3;
    filled = 0;
    if (pad > 0) {
      // The first padded group ends the text: it carries two bytes for one "=", one for two.
      if (pad > 2) return nullptr;
      return pos - pad;
    }
  }
  return pos;
}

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
  const std::uint64_t total = zrk_util_base64_text_length(static_cast<std::uint64_t>(n));
  return total > INT_MAX ? -1 : static_cast<long long>(total);
}

std::size_t zrk_util_base64_encode_lines(const unsigned char *src, std::size_t n,
                                         unsigned char *dst) noexcept {
  const std::size_t lines = n / kLineBytes;
  active_engine()->encode_lines(src, lines, dst);
  return lines * (kLineChars + 1) +
         encode_last_line(src + lines * kLineBytes, n % kLineBytes, dst + lines * (kLineChars + 1));
}

std::size_t zrk_util_base64_decode_lines(const unsigned char *src, std::size_t len,
                                         unsigned char *dst, std::size_t *consumed) noexcept {
  std::size_t taken = 0;
  const std::size_t written = active_engine()->decode_lines(src, len, dst, &taken);
  if (consumed != nullptr) *consumed = taken;
  return written;
}

bool zrk_util_base64_test_use_engine(zrk_util_base64_engine_id id) noexcept {
  const zrk_util_base64_engine *engine = id == zrk_util_base64_engine_id::portable
                                             ? &kPortableEngine
                                             : zrk_util_base64_simd_engine(id);
  if (engine == nullptr) return false;
  g_engine.store(engine, std::memory_order_release);
  return true;
}

void zrk_util_base64_test_reset_engine() noexcept {
  g_engine.store(nullptr, std::memory_order_release);
}

const char *zrk_util_base64_engine_name() noexcept { return active_engine()->name; }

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
  const auto n = static_cast<std::size_t>(len);
  // A text of n bytes holds at most n / 4 groups of three bytes; the block is taken before the
  // count is known because the canonical lines are decoded straight into it.
  Block out(allocate(len / 4 * 3));
  if (!out) return nullptr;
  // Whole canonical lines first. Each holds 64 counted characters and no "=", so the general
  // rules take over at a group boundary with no padded group seen, exactly where they would
  // stand had they decoded the lines themselves.
  std::size_t consumed = 0;
  const std::size_t prefix = zrk_util_base64_decode_lines(src, n, out.get(), &consumed);
  const std::size_t count = prefix / 3 * 4 + counted_characters(src + consumed, n - consumed);
  if (count == 0 || count % 4 != 0) return nullptr;
  const unsigned char *end = decode_groups(src + consumed, n - consumed, out.get() + prefix);
  if (end == nullptr) return nullptr;
  if (out_len != nullptr) *out_len = static_cast<int>(end - out.get());
  return out.release();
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
