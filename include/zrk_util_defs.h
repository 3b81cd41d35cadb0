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

/* Marks every declaration of the public API: exported from the shared library, which is built
 * with hidden visibility, so that nothing else of the library (its internals, working storage
 * and test seams) can be reached from outside it. */
#if defined(__GNUC__) || defined(__clang__)
#define ZRK_UTIL_API __attribute__((visibility("default")))
#else
#define ZRK_UTIL_API
#endif

#endif
