/*
 * zrk_util: Kernel entropy source.
 *
 * Threads: may run in any number of threads at once (the module keeps nothing between calls).
 */
#ifndef ZRK_UTIL_SYSTEM_RNG_H
#define ZRK_UTIL_SYSTEM_RNG_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* Fills buf with len bytes from the Linux kernel: through the getrandom system call while the
 * kernel reports fewer than 128 bits of entropy, otherwise from /dev/random once it reports at
 * least 128. The choice is made again on every call. Returns 0 when all len bytes were written,
 * -1 otherwise (bytes written before a failure stay in buf). The /dev/random path refuses
 * requests of 2^31 bytes or more. Keeps no state between calls. */
ZRK_UTIL_API int ZRK_UTIL_SYSTEM_RNG_get_bytes(void *buf, unsigned int len) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
