/* zrk_util: Kernel entropy source. */
#ifndef ZRK_UTIL_SYSTEM_RNG_H
#define ZRK_UTIL_SYSTEM_RNG_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

ZRK_UTIL_END_DECLS

#endif
