// The protected container: its layout, its key derivation, and its authentication trailer (the
// passphrase check value and the tag), shared by the buffer operations and the file streams.
//
// An untagged container is header (4-byte little-endian plaintext length n, 32-byte salt) ||
// ciphertext (n bytes, PELAR in counter mode). Its key material is PBKDF2-HMAC-SHA-512(password,
// salt, 10000 iterations, 64 bytes): the cipher key is bytes 0..31 and the initial counter block
// bytes 0..15 (the same 16 bytes that begin the key; stored containers depend on it).
//
// A tagged container is header (4-byte little-endian length n, 32-byte salt) || ciphertext
// (n bytes) || trailer (48 bytes) = check value (16) || tag (32), n + 84 bytes in all; its first
// 36 + n bytes are exactly the untagged container under the same salt. Both trailer fields are
// keyed from K_t, bytes 32..63 of the container's own PBKDF2-HMAC-SHA-512 output (the cipher
// takes bytes 0..31 of the same derivation, so no second derivation runs):
//
//   check = HMAC-SHA-256(K_t, "zrk_util container check value" || salt)[0..16)
//   H     = HMAC-SHA-256(K_t, "zrk_util container polyval key")[0..16)
//   S     = POLYVAL_H(container bytes [0, 36 + n), zero-padded to whole 16-byte blocks)
//   tag   = HMAC-SHA-256(K_t, "zrk_util container tag" || LE64(36 + n) || S)
//
// (labels ASCII without NUL, || concatenation). POLYVAL_H is almost universal for messages of
// one length (two differ in S with probability at most ceil(L / 16) / 2^128 over H), and
// HMAC-SHA-256 is a pseudorandom function of (length, S), so a forgery succeeds with probability
// about q * (ceil(L / 16) / 2^128 + 2^-256) plus HMAC's own advantage. The header is hashed
// with the ciphertext, and the length in the PRF input: a changed length field or salt, cut,
// extended or reordered ciphertext, or a trailer from another container (another salt, so
// another K_t) all fail. The check value depends on K_t and the salt only, so a wrong
// passphrase shows right after the derivation, before any pass over the data.
#ifndef ZRK_UTIL_CONTAINER_INTERNAL_H
#define ZRK_UTIL_CONTAINER_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "util_polyval_internal.h"
#include "zrk_util_pelar.h"

// ---- Layout and key derivation ----

constexpr int zrk_util_container_salt_size = 32;
constexpr int zrk_util_container_header_size = 4 + zrk_util_container_salt_size;
constexpr unsigned long zrk_util_container_iterations = 10000;
constexpr int zrk_util_container_key_material_size = 64;

// The PBKDF2 password of a container, text[0..length).
struct zrk_util_container_password {
  const unsigned char *text;
  int length;
};

// A container's key material: PBKDF2-HMAC-SHA-512(password, salt, 10000 iterations) to 64 bytes
// in key_material; the cipher key is bytes 0..31 and the initial counter block bytes 0..15 (not
// 32..47); the key is expanded into *ctx for counter mode, which uses the encryption round keys
// in both directions. Bytes 32..63 key the trailer. False when the key cannot be expanded.
bool zrk_util_container_derive_key(const zrk_util_container_password &password,
                                   const unsigned char *salt, unsigned char *key_material,
                                   unsigned char *key, unsigned char *counter,
                                   ZRK_UTIL_PELAR_KEY *ctx) noexcept;

// Where an encryption draws its salt: ZRK_UTIL_HDRBG_gen_bytes unless a test replaces it to
// observe the behaviour of a failing generator or to fix the salt.
using zrk_util_salt_source_fn = int (*)(int sel_method, int num_bytes_requested,
                                        unsigned char *out);
extern zrk_util_salt_source_fn zrk_util_container_salt_source;
// Draws a fresh salt (32 bytes) from the source. False when it gives fewer: a stale or all-zero
// salt would repeat the key and counter blocks of another container.
bool zrk_util_container_draw_salt(unsigned char *salt) noexcept;

// ---- Trailer ----

inline constexpr std::size_t zrk_util_container_check_size = 16;
inline constexpr std::size_t zrk_util_container_tag_size = 32;
inline constexpr std::size_t zrk_util_container_trailer_size =
    zrk_util_container_check_size + zrk_util_container_tag_size;
// K_t: where in the 64 bytes of key material, and how long.
inline constexpr std::size_t zrk_util_container_trailer_key_offset = 32;
inline constexpr std::size_t zrk_util_container_trailer_key_size = 32;

// The settings of ZRK_UTIL_set_container_tag and ZRK_UTIL_set_require_tag.
bool zrk_util_container_write_tag() noexcept;
bool zrk_util_container_require_tag() noexcept;

// Records why the calling thread's file or passphrase operation failed (a ZRK_UTIL_ERROR_
// code), with the errno of the failing system call or 0; ZRK_UTIL_last_error reports it.
void zrk_util_set_last_error(int code, int system_errno = 0) noexcept;

// True when the n bytes at a and b are equal; the time depends on n only.
bool zrk_util_constant_time_equal(const unsigned char *a, const unsigned char *b,
                                  std::size_t n) noexcept;

// What a reader makes of a container under the key it derived, before the tag is computed.
enum class zrk_util_container_kind {
  untagged,          // no trailer: opens as an untagged container
  tagged,            // a trailer of this key, and the length is right: opens if the tag verifies
  damaged,           // a trailer of this key, but the container is not n + 84 bytes long
  wrong_passphrase,  // n + 84 bytes long, but no check value of this key where it belongs
  untagged_refused,  // untagged while tags are required
  truncated,         // fewer bytes than the length field promises, and no trailer of this key
};

// Where a reader finds the check value of a container of `length` bytes whose length field
// says n: the 16 bytes at 36 + n (null when fewer than 16 follow the ciphertext) and the first
// 16 of its last 48 bytes (null when it is shorter than 48 bytes).
struct zrk_util_container_shape {
  std::uint64_t n;
  std::uint64_t length;
  const unsigned char *after_ciphertext;
  const unsigned char *last_trailer;
};

// The shape of a whole container of `length` bytes (at least 4) in memory.
inline zrk_util_container_shape zrk_util_container_shape_of(const unsigned char *container,
                                                            std::uint64_t length) noexcept {
  zrk_util_container_shape shape{};
  shape.n = static_cast<std::uint64_t>(container[0]) |
            static_cast<std::uint64_t>(container[1]) << 8 |
            static_cast<std::uint64_t>(container[2]) << 16 |
            static_cast<std::uint64_t>(container[3]) << 24;
  shape.length = length;
  const std::uint64_t at = 36 + shape.n;
  if (length >= at + zrk_util_container_check_size) shape.after_ciphertext = container + at;
  if (length >= zrk_util_container_trailer_size)
    shape.last_trailer = container + length - zrk_util_container_trailer_size;
  return shape;
}

// The ends of an encoded container, read without a pass over its text: when the text begins
// with two canonical lines (64 alphabet characters and LF, or CR LF, as the first line ends),
// its size is that of the canonical text of a tagged container (n + 84 bytes, n from the first
// line), and 256 lines spread over it and the lines that hold the container's last 48 bytes are
// canonical too, those bytes are where its trailer stands. Readers judge the check value from
// them before decoding the whole text (the buffer operations and the streams alike, so both give
// one verdict). The samples keep a text that is canonical at both ends but not between them (an
// untagged text with line ends changed over exactly one line's worth of characters) from being
// judged as a tagged one.
struct zrk_util_container_text_ends {
  std::uint64_t n;
  unsigned char header[36];
  unsigned char trailer[48];
};
// A text of `size` characters that `read` gives piecewise: `len` characters from `offset`
// (within the text) into dst, false when they cannot be read.
struct zrk_util_container_text {
  bool (*read)(const void *context, std::uint64_t offset, unsigned char *dst,
               std::size_t len) noexcept;
  const void *context;
  std::uint64_t size;
};
// True, with *ends filled, when the text has the shape above.
bool zrk_util_container_read_text_ends(const zrk_util_container_text &text,
                                       zrk_util_container_text_ends *ends) noexcept;

namespace zrk_util {

// The trailer keys of one container: K_t, its check value and the POLYVAL key H, derived once
// from the container's key material and salt and wiped when the object goes. Read-only after
// construction: the workers of one operation may hash under polyval() at once.
class TrailerKey {
 public:
  // key_material: the container's 64 PBKDF2 bytes (K_t is bytes 32..63); salt: its 32 bytes.
  // engine: the POLYVAL engine (the processor's choice by default).
  TrailerKey(const unsigned char *key_material, const unsigned char *salt,
             const zrk_util_polyval::Engine *engine = zrk_util_polyval::default_engine()) noexcept;
  ~TrailerKey();
  TrailerKey(const TrailerKey &) = delete;
  TrailerKey &operator=(const TrailerKey &) = delete;

  // The 16-byte check value.
  const unsigned char *check_value() const noexcept { return check_; }
  // Whether the 16 bytes at candidate are the check value, in constant time.
  bool check_value_matches(const unsigned char *candidate) const noexcept {
    return zrk_util_constant_time_equal(candidate, check_, zrk_util_container_check_size);
  }
  const zrk_util_polyval::Key &polyval() const noexcept { return polyval_; }

  // The reading rules: a container is tagged when this key's check value stands at 36 + n or at
  // the start of its last 48 bytes, and then it must be exactly n + 84 bytes long. Otherwise a
  // container of exactly n + 84 bytes is refused, one whose length field promises more than
  // follows is truncated, and any other is untagged (refused when tags are required).
  zrk_util_container_kind classify(const zrk_util_container_shape &shape,
                                   bool require_tag) const noexcept;

  // The 32-byte tag of a container whose first `covered` (36 + n) bytes hash to s.
  void tag(std::uint64_t covered, zrk_util_polyval::Element s, unsigned char *out) const noexcept;
  // The 48-byte trailer (check value, tag) of the container bytes [0, covered) in memory.
  void trailer(const unsigned char *container, std::size_t covered,
               unsigned char *out) const noexcept;
  // Whether the 48 bytes at trailer_bytes are the trailer of container[0, covered), compared
  // in constant time.
  bool verify(const unsigned char *container, std::size_t covered,
              const unsigned char *trailer_bytes) const noexcept;

 private:
  // Filled before polyval_ is constructed from h_ (members initialise in declaration order).
  unsigned char kt_[zrk_util_container_trailer_key_size];
  unsigned char check_[zrk_util_container_check_size];
  unsigned char h_[zrk_util_polyval::kBlockBytes];
  zrk_util_polyval::Key polyval_;
};

}  // namespace zrk_util

#endif
