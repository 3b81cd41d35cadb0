# Build-time settings of the library, compiled in through a generated header.
set(ZRK_UTIL_CONFIG_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/zrk_util_config.h.in)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/zrk_util_config.h.in
                 ${ZRK_UTIL_CONFIG_DIR}/zrk_util_config.h @ONLY)
endif()
