# The bit-sliced cipher engine's Boolean networks, generated at build time from the cipher's
# definition into ${ZRK_UTIL_PELAR_NETWORK} by a program that runs on the build machine:
#  - in a native build the generator is a target of this project;
#  - in a cross build with CMAKE_CROSSCOMPILING_EMULATOR it is the same target, built for the
#    target machine and run through the emulator (CMake puts the emulator before the program);
#  - in a cross build without an emulator it is built for the build machine by the host project
#    cmake/host-tools, configured and built as an external project with the build machine's
#    compiler ZRK_UTIL_HOST_CXX_COMPILER.
# The generated text does not depend on the machine the generator was built for.
set(ZRK_UTIL_SOURCE_ROOT ${PROJECT_SOURCE_DIR})
set(ZRK_UTIL_PELAR_NETWORK ${PROJECT_BINARY_DIR}/generated/util_pelar_bitsliced_network.h)
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(ZRK_UTIL_HOST_CXX_COMPILER c++ CACHE STRING
      "C++ compiler of the build machine, for the programs a cross build runs while it builds")
  include(ExternalProject)
  set(_zrk_util_host_dir ${PROJECT_BINARY_DIR}/host-tools)
  set(_zrk_util_generator ${_zrk_util_host_dir}/zrk_util_pelar_bitsliced_gen)
  ExternalProject_Add(zrk_util_host_tools
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/host-tools
    BINARY_DIR ${_zrk_util_host_dir}
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${ZRK_UTIL_HOST_CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release
               -DZRK_UTIL_SOURCE_ROOT=${PROJECT_SOURCE_DIR} -DZRK_UTIL_WERROR=${ZRK_UTIL_WERROR}
    INSTALL_COMMAND ""
    # The host project's own build decides whether the generator is out of date.
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${_zrk_util_generator})
  set(_zrk_util_generator_depends zrk_util_host_tools ${_zrk_util_generator})
else()
  include(${PROJECT_SOURCE_DIR}/cmake/bitsliced-generator.cmake)
  set(_zrk_util_generator zrk_util_pelar_bitsliced_gen)
  set(_zrk_util_generator_depends zrk_util_pelar_bitsliced_gen)
endif()
add_custom_command(OUTPUT ${ZRK_UTIL_PELAR_NETWORK}
  COMMAND ${_zrk_util_generator} ${ZRK_UTIL_PELAR_NETWORK}
  DEPENDS ${_zrk_util_generator_depends}
  COMMENT "Generating the bit-sliced cipher networks" VERBATIM)
add_custom_target(zrk_util_pelar_network DEPENDS ${ZRK_UTIL_PELAR_NETWORK})
