# Installation: the library, its headers under include/zrk_util/, the CMake package files
# (zrk_utilConfig.cmake, zrk_utilConfigVersion.cmake, zrk_utilTargets.cmake) and zrk_util.pc.
# A shared build installs the static library beside the shared one.
#
# Install components (one Debian package each, see cmake/zrk_util_package.cmake):
#   runtime       the shared library libzrk_util.so.MAJOR.MINOR.PATCH and its SONAME link
#   development   headers, the .so link, the static library, the CMake package, zrk_util.pc
#   tools         the command-line tool and its manual page
include(CMakePackageConfigHelpers)

set(ZRK_UTIL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zrk_util)
set(ZRK_UTIL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zrk_util)
set(ZRK_UTIL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The headers callers need: the public C API, the generated version header and the XML headers.
install(FILES ${ZRK_UTIL_PUBLIC_HEADERS} ${ZRK_UTIL_XML_HEADERS}
              ${PROJECT_BINARY_DIR}/include/zrk_util_version.h
        DESTINATION ${ZRK_UTIL_INSTALL_INCLUDEDIR} COMPONENT development)

# zrk_util::zrk_util is the library as built; a shared build also exports the static library
# as zrk_util::zrk_util_static.
install(TARGETS ${ZRK_UTIL_LIBRARY_TARGETS} EXPORT zrk_util_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development)
install(EXPORT zrk_util_targets FILE zrk_utilTargets.cmake NAMESPACE zrk_util::
        DESTINATION ${ZRK_UTIL_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zrk_utilConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/zrk_utilConfig.cmake
                              INSTALL_DESTINATION ${ZRK_UTIL_INSTALL_CMAKEDIR})
# The major version is the ABI version (the SONAME's), so any release of the same major
# version satisfies a request.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zrk_utilConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zrk_utilConfig.cmake
              ${PROJECT_BINARY_DIR}/zrk_utilConfigVersion.cmake
        DESTINATION ${ZRK_UTIL_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config. The paths are relative to the .pc file's own place (${pcfiledir}), so the installed
# tree works under any prefix given to cmake --install. A static link (pkg-config --static)
# also needs the C++ runtime and the thread library.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZRK_UTIL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ZRK_UTIL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ZRK_UTIL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}/zrk_util")
else()
  file(RELATIVE_PATH _zrk_util_pc_up /${ZRK_UTIL_INSTALL_PKGCONFIGDIR} /)
  string(REGEX REPLACE "/$" "" _zrk_util_pc_up "${_zrk_util_pc_up}")
  set(ZRK_UTIL_PC_PREFIX "\${pcfiledir}/${_zrk_util_pc_up}")
  set(ZRK_UTIL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ZRK_UTIL_PC_INCLUDEDIR "\${prefix}/${ZRK_UTIL_INSTALL_INCLUDEDIR}")
endif()
set(ZRK_UTIL_PC_LIBS_PRIVATE "")
foreach(lib IN LISTS ZRK_UTIL_CXX_RUNTIME)
  string(APPEND ZRK_UTIL_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
if(CMAKE_THREAD_LIBS_INIT)
  string(APPEND ZRK_UTIL_PC_LIBS_PRIVATE " ${CMAKE_THREAD_LIBS_INIT}")
else()
  # The C library holds the threads (glibc 2.34 and later); -pthread keeps older ones working.
  string(APPEND ZRK_UTIL_PC_LIBS_PRIVATE " -pthread")
endif()
string(STRIP "${ZRK_UTIL_PC_LIBS_PRIVATE}" ZRK_UTIL_PC_LIBS_PRIVATE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zrk_util.pc.in ${PROJECT_BINARY_DIR}/zrk_util.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zrk_util.pc DESTINATION ${ZRK_UTIL_INSTALL_PKGCONFIGDIR}
        COMPONENT development)

include(${PROJECT_SOURCE_DIR}/cmake/zrk_util_package.cmake)
