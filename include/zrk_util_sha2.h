/* zrk_util: SHA-224, SHA-256, SHA-384 and SHA-512. */
#ifndef ZRK_UTIL_SHA2_H
#define ZRK_UTIL_SHA2_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

ZRK_UTIL_END_DECLS

#endif
