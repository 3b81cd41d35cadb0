# The target of the bit-sliced network generator (src/util/param/util_pelar_bitsliced_gen.cpp),
# shared by the project itself and, in a cross build, by the host project that builds the
# generator for the build machine (cmake/host-tools). ZRK_UTIL_SOURCE_ROOT is the source tree.
add_executable(zrk_util_pelar_bitsliced_gen
               ${ZRK_UTIL_SOURCE_ROOT}/src/util/param/util_pelar_bitsliced_gen.cpp)
target_include_directories(zrk_util_pelar_bitsliced_gen PRIVATE ${ZRK_UTIL_SOURCE_ROOT}/src/util)
zrk_util_set_warnings(zrk_util_pelar_bitsliced_gen)
