# Build-time settings of the library, compiled in through a generated header.
#
# ZRK_UTIL_LIBRARY_PASSPHRASE is the PBKDF2 password of every protected container. The shipped
# value is a 64-character Base64 text; a deployment sets its own with
# -DZRK_UTIL_LIBRARY_PASSPHRASE=... . Containers open only under the value they were written
# with, so changing it makes existing files unreadable. An empty value builds a library without
# a built-in passphrase (no binary of the build then holds one): its container operations fail
# until the program sets a passphrase, and the tool needs a passphrase source.
set(ZRK_UTIL_LIBRARY_PASSPHRASE "BDhcOwvTgnK2wa0JqKsOv69QXRyNGRtjzqtO90JHZbvEdo6Ns2fHTzwtHeN8wGQ3"
    CACHE STRING "Library passphrase compiled into zrk_util (0 to 1023 printable characters)")
string(LENGTH "${ZRK_UTIL_LIBRARY_PASSPHRASE}" _zrk_util_passphrase_length)
if(_zrk_util_passphrase_length GREATER 1023)
  message(FATAL_ERROR "ZRK_UTIL_LIBRARY_PASSPHRASE must hold at most 1023 characters")
endif()
# The value becomes a C string literal: printable ASCII without quote or backslash.
if(NOT ZRK_UTIL_LIBRARY_PASSPHRASE MATCHES "^[] !#-[^-~]*$")
  message(FATAL_ERROR "ZRK_UTIL_LIBRARY_PASSPHRASE may hold printable ASCII characters other "
                      "than '\"' and '\\' only")
endif()

set(ZRK_UTIL_CONFIG_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/zrk_util_config.h.in)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/zrk_util_config.h.in
                 ${ZRK_UTIL_CONFIG_DIR}/zrk_util_config.h @ONLY)
endif()
