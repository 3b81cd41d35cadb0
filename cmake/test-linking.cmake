# Which form of the library a test, fuzz replay or check program links.
#
# A program whose sources include only installed headers (and test headers that do the same)
# links zrk_util as it was built, so that a shared build runs those tests against the shared
# library itself and its export list. A program that includes a private header (internals,
# test seams, generated settings) links zrk_util_internal, the static library, which holds
# everything: the shared library does not export what such a program calls.

set(ZRK_UTIL_INSTALLED_HEADER_NAMES zrk_util_version.h)
foreach(header IN LISTS ZRK_UTIL_PUBLIC_HEADERS ZRK_UTIL_XML_HEADERS)
  get_filename_component(name ${header} NAME)
  list(APPEND ZRK_UTIL_INSTALLED_HEADER_NAMES ${name})
endforeach()

# Sets `result` to TRUE when `file` includes, directly or through a header beside it, a quoted
# header that is not installed.
function(_zrk_util_includes_private_headers file result)
  get_filename_component(dir ${file} DIRECTORY)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
    if(header IN_LIST ZRK_UTIL_INSTALLED_HEADER_NAMES)
      continue()
    endif()
    if(EXISTS ${dir}/${header})
      _zrk_util_includes_private_headers(${dir}/${header} private)
      if(NOT private)
        continue()
      endif()
    endif()
    set(${result} TRUE PARENT_SCOPE)
    return()
  endforeach()
  set(${result} FALSE PARENT_SCOPE)
endfunction()

# Links `target` with zrk_util or zrk_util_internal, from what the given sources include.
function(zrk_util_link_for_tests target)
  set(library zrk_util)
  foreach(source IN LISTS ARGN)
    _zrk_util_includes_private_headers(${source} private)
    if(private)
      set(library zrk_util_internal)
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${library})
endfunction()
