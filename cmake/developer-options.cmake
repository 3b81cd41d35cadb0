# Warning set and sanitizer switches shared by every target of the project.
option(ZRK_UTIL_WERROR "Treat compiler warnings as errors" OFF)
option(ZRK_UTIL_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

option(ZRK_UTIL_PELAR_PORTABLE "Build the cipher's portable table engine only, without the AVX2 and AES-NI one" OFF)
if(ZRK_UTIL_PELAR_PORTABLE)
  add_compile_definitions(ZRK_UTIL_PELAR_PORTABLE)
endif()
option(ZRK_UTIL_POLYVAL_PORTABLE "Use POLYVAL's portable engine instead of the PCLMULQDQ one" OFF)
if(ZRK_UTIL_POLYVAL_PORTABLE)
  add_compile_definitions(ZRK_UTIL_POLYVAL_PORTABLE)
endif()

option(ZRK_UTIL_FUZZ "Build libFuzzer programs for the parsers (clang only)" OFF)

if(ZRK_UTIL_FUZZ)
  # Coverage instrumentation for everything; the fuzz programs add the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(ZRK_UTIL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

option(ZRK_UTIL_TSAN "Build everything with ThreadSanitizer" OFF)
if(ZRK_UTIL_TSAN)
  if(ZRK_UTIL_SANITIZE)
    message(FATAL_ERROR "ZRK_UTIL_TSAN and ZRK_UTIL_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

function(zrk_util_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wcast-qual -Wformat -Wformat-security -Wundef -Wdouble-promotion)
  if(ZRK_UTIL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
