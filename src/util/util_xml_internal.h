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

}  // extern "C"

#endif
