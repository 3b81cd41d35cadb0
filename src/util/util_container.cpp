// The protected container's trailer: check value, POLYVAL key and tag from K_t (see
// util_container_internal.h for the construction and why it is sound).
#include <string.h>  // explicit_bzero

#include <cstring>

#include "util_container_internal.h"
#include "zrk_util_hmac_sha2.h"

namespace {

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

}  // namespace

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
