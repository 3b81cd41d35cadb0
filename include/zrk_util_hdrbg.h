/* zrk_util: Entropy input and the process-wide Hash DRBG. */
#ifndef ZRK_UTIL_HDRBG_H
#define ZRK_UTIL_HDRBG_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

ZRK_UTIL_END_DECLS

#endif
