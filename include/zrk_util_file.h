/* zrk_util: File helpers. */
#ifndef ZRK_UTIL_FILE_H
#define ZRK_UTIL_FILE_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

ZRK_UTIL_END_DECLS

#endif
