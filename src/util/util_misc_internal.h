// Internal forms of the little-endian word helpers and the timestamp formatter.
#ifndef ZRK_UTIL_MISC_INTERNAL_H
#define ZRK_UTIL_MISC_INTERNAL_H

#include <cstdint>
#include <ctime>

// Byte shifts rather than a cast through a word pointer: no alignment or aliasing assumptions,
// and the same result on any host. Inline so the cipher's block loads compile to single moves.
inline uint32_t zrk_util_get_uint32_t_le(const void *src) noexcept {
  const auto *p = static_cast<const unsigned char *>(src);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void zrk_util_put_uint32_t_le(void *dst, uint32_t src) noexcept {
  auto *p = static_cast<unsigned char *>(dst);
  p[0] = static_cast<unsigned char>(src);
  p[1] = static_cast<unsigned char>(src >> 8);
  p[2] = static_cast<unsigned char>(src >> 16);
  p[3] = static_cast<unsigned char>(src >> 24);
}

// Formats the local time of `when` with `format` into a new 26-byte block (release with free);
// null when memory runs out. The three timestamp functions are this with the current time.
char *zrk_util_format_local_time(std::time_t when, const char *format) noexcept;

#endif
