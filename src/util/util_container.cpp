// The protected container: key derivation, salt, the trailer (check value, POLYVAL key and tag
// from K_t, see util_container_internal.h for the construction and why it is sound), the
// reading rules, the tag settings and the failure reasons of the file operations.
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <atomic>
#include <cstring>

#include "util_base64_internal.h"
#include "util_container_internal.h"
#include "zrk_util_general.h"
#include "zrk_util_hdrbg.h"
#include "zrk_util_hmac_sha2.h"
#include "zrk_util_pbkdf2.h"

namespace {

std::atomic<bool> write_tag_setting{true};
std::atomic<bool> require_tag_setting{false};

thread_local int last_error_code = ZRK_UTIL_ERROR_NONE;
thread_local int last_error_errno = 0;

constexpr char kCheckLabel[] = "zrk_util container check value";
constexpr char kPolyvalLabel[] = "zrk_util container polyval key";
constexpr char kTagLabel[] = "zrk_util container tag";

template <std::size_t N>
void update_label(ZRK_UTIL_HMAC_SHA256_CTX *ctx, const char (&label)[N]) noexcept {
  ZRK_UTIL_HMAC_SHA256_update(ctx, reinterpret_cast<const unsigned char *>(label), N - 1);
}

// Copies K_t out of the key material and derives the check value and H from it; returns h.
const unsigned char *derive(const unsigned char *key_material, const unsigned char *salt,
                            unsigned char *kt, unsigned char *check, unsigned char *h) noexcept {
  std::memcpy(kt, key_material + zrk_util_container_trailer_key_offset,
              zrk_util_container_trailer_key_size);
  ZRK_UTIL_HMAC_SHA256_CTX ctx;
  // 1. check = HMAC-SHA-256(K_t, label || salt), first 16 bytes.
  ZRK_UTIL_HMAC_SHA256_init(&ctx, kt, zrk_util_container_trailer_key_size);
  update_label(&ctx, kCheckLabel);
  ZRK_UTIL_HMAC_SHA256_update(&ctx, salt, 32);
  ZRK_UTIL_HMAC_SHA256_final(&ctx, check, zrk_util_container_check_size);
  // 2. H = HMAC-SHA-256(K_t, label), first 16 bytes.
  ZRK_UTIL_HMAC_SHA256_reinit(&ctx);
  update_label(&ctx, kPolyvalLabel);
  ZRK_UTIL_HMAC_SHA256_final(&ctx, h, zrk_util_polyval::kBlockBytes);
  explicit_bzero(&ctx, sizeof ctx);
  return h;
}

// The Base64 value of an alphabet character, or -1.
int base64_value(unsigned char c) noexcept {
  for (int i = 0; i < 64; ++i)
    if (zrk_util_base64_table[i] == c) return i;
  return -1;
}

// Decodes the last line of a canonical text: exactly the characters of r bytes (r = 1..47:
// 4 ceil(r / 3) characters, "=" filling the last group) followed by the line end of eol
// characters, and nothing else. True with the r bytes at dst.
bool decode_last_line(const unsigned char *text, std::size_t len, std::size_t r, unsigned eol,
                      unsigned char *dst) noexcept {
  const std::size_t chars = 4 * ((r + 2) / 3);
  if (len != chars + eol || text[chars + eol - 1] != '\n' || (eol == 2 && text[chars] != '\r'))
    return false;
  const std::size_t pads = chars / 4 * 3 - r;
  std::size_t out = 0;
  for (std::size_t g = 0; g < chars; g += 4) {
    unsigned v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const bool pad = g + j >= chars - pads;
      const int x = pad ? 0 : base64_value(text[g + j]);
      if ((pad && text[g + j] != '=') || x < 0) return false;
      v = v << 6 | static_cast<unsigned>(x);
    }
    for (int k = 2; k >= 0 && out < r; --k) dst[out++] = static_cast<unsigned char>(v >> (8 * k));
  }
  return true;
}

}  // namespace

bool zrk_util_container_read_text_ends(const zrk_util_container_text &text,
                                       zrk_util_container_text_ends *ends) noexcept {
  constexpr std::size_t kLine = zrk_util_base64_line_chars, kBytes = zrk_util_base64_line_bytes;
  constexpr std::size_t kTail = 3 * (kLine + 2);
  const std::uint64_t size = text.size;
  // 1. The first line, canonical, gives the layout and the header.
  unsigned char head[kLine + 2], first[kBytes];
  const std::size_t head_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head));
  std::size_t consumed = 0;
  if (!text.read(text.context, 0, head, head_len) ||
      zrk_util_base64_decode_lines(head, head_len, first, &consumed) != kBytes)
    return false;
  const unsigned eol = static_cast<unsigned>(consumed - kLine);
  const std::uint64_t line = kLine + eol;
  std::memcpy(ends->header, first, sizeof ends->header);
  ends->n = static_cast<std::uint64_t>(first[0]) | static_cast<std::uint64_t>(first[1]) << 8 |
            static_cast<std::uint64_t>(first[2]) << 16 | static_cast<std::uint64_t>(first[3]) << 24;
  // 2. The size of the canonical text of m = n + 84 bytes in that layout.
  const std::uint64_t m = ends->n + 36 + zrk_util_container_trailer_size;
  const std::uint64_t full = m / kBytes, r = m % kBytes;
  if (size != full * line + (r == 0 ? 0 : 4 * ((r + 2) / 3) + eol)) return false;
  // 3. The second line and 256 lines spread over the full ones, canonical in that layout.
  constexpr std::uint64_t kSamples = 256;
  for (std::uint64_t k = 0; k <= kSamples + 1; ++k) {
    const std::uint64_t at = k == 0 ? 1 : (k - 1) * full / (kSamples + 1);
    if (at >= full) continue;
    unsigned char sample[kLine + 2], bytes[kBytes];
    if (!text.read(text.context, at * line, sample, static_cast<std::size_t>(line)) ||
        zrk_util_base64_decode_lines(sample, static_cast<std::size_t>(line), bytes, &consumed) !=
            kBytes)
      return false;
  }
  // 4. The lines from the one holding byte m - 48 to the end, canonical, give the last 48 bytes.
  const std::uint64_t from_line = (m - zrk_util_container_trailer_size) / kBytes;
  const std::uint64_t from_char = from_line * line;
  if (size - from_char > kTail) return false;
  unsigned char tail[kTail];
  const std::size_t text_len = static_cast<std::size_t>(size - from_char);
  if (!text.read(text.context, from_char, tail, text_len)) return false;
  unsigned char bytes[3 * kBytes];
  const std::size_t whole = static_cast<std::size_t>(full - from_line);
  if (zrk_util_base64_decode_lines(tail, text_len, bytes, &consumed) != whole * kBytes ||
      consumed != whole * line)
    return false;
  if (r != 0 && !decode_last_line(tail + consumed, text_len - consumed, static_cast<std::size_t>(r),
                                  eol, bytes + whole * kBytes))
    return false;
  if (r == 0 && consumed != text_len) return false;
  const std::size_t decoded = whole * kBytes + static_cast<std::size_t>(r);
  std::memcpy(ends->trailer, bytes + decoded - zrk_util_container_trailer_size,
              zrk_util_container_trailer_size);
  return true;
}

zrk_util_salt_source_fn zrk_util_container_salt_source = ZRK_UTIL_HDRBG_gen_bytes;

bool zrk_util_container_draw_salt(unsigned char *salt) noexcept {
  constexpr int kEntropyMethodShannon = 1;
  return zrk_util_container_salt_source(kEntropyMethodShannon, zrk_util_container_salt_size,
                                        salt) == zrk_util_container_salt_size;
}

bool zrk_util_container_derive_key(const zrk_util_container_password &password,
                                   const unsigned char *salt, unsigned char *key_material,
                                   unsigned char *key, unsigned char *counter,
                                   ZRK_UTIL_PELAR_KEY *ctx) noexcept {
  ZRK_UTIL_PBKDF2_kdf(password.text, password.length, salt, zrk_util_container_salt_size,
                      zrk_util_container_iterations, zrk_util_container_key_material_size,
                      key_material);
  std::memcpy(key, key_material, 32);
  std::memcpy(counter, key_material, 16);
  return ZRK_UTIL_PELAR_set_encrypt_key(key, ctx) == 1;
}

bool zrk_util_container_write_tag() noexcept { return write_tag_setting.load(); }
bool zrk_util_container_require_tag() noexcept { return require_tag_setting.load(); }

void zrk_util_set_last_error(int code, int system_errno) noexcept {
  last_error_code = code;
  last_error_errno = system_errno;
}

extern "C" {

int ZRK_UTIL_set_container_tag(int write_tag) noexcept {
  if (write_tag != 0 && write_tag != 1) return 0;
  write_tag_setting.store(write_tag == 1);
  return 1;
}

int ZRK_UTIL_set_require_tag(int require) noexcept {
  if (require != 0 && require != 1) return 0;
  require_tag_setting.store(require == 1);
  return 1;
}

int ZRK_UTIL_last_error(int *system_errno) noexcept {
  if (system_errno != nullptr) *system_errno = last_error_errno;
  return last_error_code;
}

}  // extern "C"

bool zrk_util_constant_time_equal(const unsigned char *a, const unsigned char *b,
                                  std::size_t n) noexcept {
  unsigned char difference = 0;
  for (std::size_t i = 0; i < n; ++i)
    difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
  // Read back through a volatile so that the loop cannot be cut short on the first difference.
  volatile unsigned char seen = difference;
  return seen == 0;
}

namespace zrk_util {

TrailerKey::TrailerKey(const unsigned char *key_material, const unsigned char *salt,
                       const zrk_util_polyval::Engine *engine) noexcept
    : polyval_(derive(key_material, salt, kt_, check_, h_), engine) {
  explicit_bzero(h_, sizeof h_);  // the POLYVAL key keeps its own copy
}

TrailerKey::~TrailerKey() {
  explicit_bzero(kt_, sizeof kt_);
  explicit_bzero(check_, sizeof check_);
}

zrk_util_container_kind TrailerKey::classify(const zrk_util_container_shape &shape,
                                             bool require_tag) const noexcept {
  constexpr std::uint64_t kHeader = 36;
  // Both places are compared, in constant time each; only the verdict is public.
  const bool here =
      shape.after_ciphertext != nullptr && check_value_matches(shape.after_ciphertext);
  const bool at_end = shape.last_trailer != nullptr && check_value_matches(shape.last_trailer);
  const std::uint64_t tagged_length = shape.n + kHeader + zrk_util_container_trailer_size;
  if (here || at_end)
    return shape.length == tagged_length ? zrk_util_container_kind::tagged
                                         : zrk_util_container_kind::damaged;
  if (shape.length < kHeader || shape.length - kHeader < shape.n)
    return zrk_util_container_kind::truncated;
  if (shape.length == tagged_length) return zrk_util_container_kind::wrong_passphrase;
  return require_tag ? zrk_util_container_kind::untagged_refused
                     : zrk_util_container_kind::untagged;
}

void TrailerKey::tag(std::uint64_t covered, zrk_util_polyval::Element s,
                     unsigned char *out) const noexcept {
  unsigned char message[8 + zrk_util_polyval::kBlockBytes];
  for (unsigned i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(covered >> (8 * i));
  zrk_util_polyval::store(message + 8, s);
  ZRK_UTIL_HMAC_SHA256_CTX ctx;
  // tag = HMAC-SHA-256(K_t, label || LE64(covered) || S).
  ZRK_UTIL_HMAC_SHA256_init(&ctx, kt_, zrk_util_container_trailer_key_size);
  update_label(&ctx, kTagLabel);
  ZRK_UTIL_HMAC_SHA256_update(&ctx, message, sizeof message);
  ZRK_UTIL_HMAC_SHA256_final(&ctx, out, zrk_util_container_tag_size);
  explicit_bzero(&ctx, sizeof ctx);
  explicit_bzero(message, sizeof message);
}

void TrailerKey::trailer(const unsigned char *container, std::size_t covered,
                         unsigned char *out) const noexcept {
  zrk_util_polyval::Hash s(polyval_);
  s.update(container, covered);
  std::memcpy(out, check_, zrk_util_container_check_size);
  tag(covered, s.value(), out + zrk_util_container_check_size);
}

bool TrailerKey::verify(const unsigned char *container, std::size_t covered,
                        const unsigned char *trailer_bytes) const noexcept {
  unsigned char expected[zrk_util_container_trailer_size];
  trailer(container, covered, expected);
  const bool same =
      zrk_util_constant_time_equal(expected, trailer_bytes, zrk_util_container_trailer_size);
  explicit_bzero(expected, sizeof expected);
  return same;
}

}  // namespace zrk_util
