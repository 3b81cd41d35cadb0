/* zrk_util: PELAR block cipher: key schedule, block transform, counter mode. */
#ifndef ZRK_UTIL_PELAR_H
#define ZRK_UTIL_PELAR_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

ZRK_UTIL_END_DECLS

#endif
