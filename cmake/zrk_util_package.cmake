# Debian packages with CPack, one per install component (cmake/zrk_util_install.cmake):
#   libzrk-util<MAJOR>   runtime       the shared library, named after its SONAME
#   libzrk-util-dev      development   headers, .so link, static library, CMake package, .pc
#   zrk-util-tools       tools         the command-line tool and its manual page
# From a shared build configured for the system prefix:
#   cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#         -DBUILD_SHARED_LIBS=ON -DZRK_UTIL_BUILD_TESTS=OFF -DZRK_UTIL_BUILD_BENCH=OFF
#   cmake --build build/package && (cd build/package && cpack -G DEB)
# dpkg-shlibdeps computes the dependencies on the system's libraries; the development and tool
# packages depend on the runtime package of the same version. A static build makes the
# development and tool packages only.
set(ZRK_UTIL_PACKAGE_CONTACT "zrk_util developers <packages@zrk-util.invalid>" CACHE STRING
    "Maintainer of the Debian packages (name <address>)")
set(ZRK_UTIL_PACKAGE_COPYRIGHT_FILE ${PROJECT_SOURCE_DIR}/cmake/debian/copyright CACHE FILEPATH
    "The copyright file of the Debian packages (usr/share/doc/<package>/copyright)")

set(CPACK_PACKAGE_NAME zrk-util)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${ZRK_UTIL_PACKAGE_CONTACT}")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Components that depend on others depend on their packages of the same version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Copyright, changelog and compressed manual pages in every package, stripped static libraries.
set(CPACK_ZRK_UTIL_COPYRIGHT_FILE ${ZRK_UTIL_PACKAGE_COPYRIGHT_FILE})
set(CPACK_ZRK_UTIL_CHANGELOG_TEMPLATE ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in)
set(CPACK_ZRK_UTIL_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian-package-files.cmake)

set(CPACK_COMPONENTS_ALL development)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzrk-util-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION [=[
This package holds the development files of zrk_util: the headers of the C
API and of the XML library, the static library, the link to the shared
library, the CMake package (find_package(zrk_util)) and zrk_util.pc for
pkg-config.]=])
if(BUILD_SHARED_LIBS)
  list(APPEND CPACK_COMPONENTS_ALL runtime)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzrk-util${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION [=[
This package holds the shared library of zrk_util: the PELAR cipher in
counter mode, SHA-2, HMAC, PBKDF2, a Hash DRBG seeded from the kernel,
Base64 and file helpers, protected containers, and an XML library with an
XPath engine, behind a C API.]=])
  # The shlibs file by which dpkg-shlibdeps of other packages finds the package of the SONAME.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The dynamic linker's cache is refreshed by dpkg's trigger.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
  # Where dpkg-shlibdeps finds the shared library that the tool needs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
endif()
if(TARGET util_pelar_encrypt_encode_file)
  list(APPEND CPACK_COMPONENTS_ALL tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zrk-util-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION [=[
This package holds util_pelar_encrypt_encode_file, which encrypts a file
into the Base64 text of a protected container (PELAR in counter mode under a
PBKDF2-HMAC-SHA-512 key) and decrypts such a text back into the original
bytes.]=])
endif()

include(CPack)
