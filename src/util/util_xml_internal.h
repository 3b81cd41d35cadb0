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

// The name zrk_util_xml_get_name gives for n (given room for 512 bytes), seen where it lies
// without a copy: *name points at it and the result is its length (not terminated). -1 when it
// cannot be seen in place (a file-backed node, whose name must be read); *name is then null.
int zrk_util_xml_name_view(node_t *n, const char **name) noexcept;

}  // extern "C"

#endif
