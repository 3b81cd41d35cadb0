/* zrk_util: Protected containers, file and passphrase operations, crypto-configuration queries. */
#ifndef ZRK_UTIL_GENERAL_H
#define ZRK_UTIL_GENERAL_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

ZRK_UTIL_END_DECLS

#endif
