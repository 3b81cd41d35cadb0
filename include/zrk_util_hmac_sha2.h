/* zrk_util: HMAC over the SHA-2 functions. */
#ifndef ZRK_UTIL_HMAC_SHA2_H
#define ZRK_UTIL_HMAC_SHA2_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

ZRK_UTIL_END_DECLS

#endif
