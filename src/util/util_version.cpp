// The library's version, from the generated version header the library was compiled with.

#include "zrk_util_version.h"

extern "C" {

const char *ZRK_UTIL_version(void) noexcept { return ZRK_UTIL_VERSION_STRING; }

}  // extern "C"
