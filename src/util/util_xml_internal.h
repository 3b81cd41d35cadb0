// XML library internals that tests (and the library's other XML modules) need: a look at the
// returned-memory registry. Not installed.
#ifndef ZRK_UTIL_XML_INTERNAL_H
#define ZRK_UTIL_XML_INTERNAL_H

#include "xml/util_xml.h"

extern "C" {

// Number of cells in the returned-memory registry (0 when every block has been released).
int zrk_util_xml_mem_cells(void) noexcept;
// Number of registry cells owned by the calling thread.
int zrk_util_xml_mem_thread_cells(void) noexcept;

// The name zrk_util_xml_get_name gives for n (given room for 512 bytes), without a registry
// block: *name points at it and the result is its length (not terminated). A name in memory is
// seen where it lies; a file-backed node's name is read into a scratch block of the calling
// thread, valid until the thread's next call. -1 (and *name null) for a node whose source is
// missing.
int zrk_util_xml_name_view(node_t *n, const char **name) noexcept;

}  // extern "C"

#endif
