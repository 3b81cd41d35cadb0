/* XML writer internals exposed for tests. */
#ifndef ZRK_UTIL_XML_COMMIT_INTERNAL_H
#define ZRK_UTIL_XML_COMMIT_INTERNAL_H

#include "zrk_util_defs.h"

ZRK_UTIL_BEGIN_DECLS

/* Grows the heap buffer *buf of capacity *len by the smallest multiple of 512 above min_len
 * ((min_len | 511) + 1) and zero-fills the new part; returns 1. When it cannot (no memory, a
 * capacity beyond INT_MAX, a negative min_len or no buffer) the buffer is freed, *buf set to
 * null and 0 returned. */
int zrk_util_xml_realloc_buf(char **buf, int *len, int min_len) ZRK_UTIL_NOEXCEPT;

ZRK_UTIL_END_DECLS

#endif
