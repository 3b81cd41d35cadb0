/* zrk_util: PBKDF2 with HMAC-SHA-512. */
#ifndef ZRK_UTIL_PBKDF2_H
#define ZRK_UTIL_PBKDF2_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

ZRK_UTIL_END_DECLS

#endif
