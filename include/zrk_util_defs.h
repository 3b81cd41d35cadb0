/* Common definitions of the zrk_util public C API. */
#ifndef ZRK_UTIL_DEFS_H
#define ZRK_UTIL_DEFS_H

#ifdef __cplusplus
#define ZRK_UTIL_BEGIN_DECLS extern "C" {
#define ZRK_UTIL_END_DECLS }
/* Every public function is callable from C and never lets an exception escape. */
#define ZRK_UTIL_NOEXCEPT noexcept
#else
#define ZRK_UTIL_BEGIN_DECLS
#define ZRK_UTIL_END_DECLS
#define ZRK_UTIL_NOEXCEPT
#endif

#endif
