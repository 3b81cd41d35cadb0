# CPack script, run after the components are installed into their staging trees and before the
# Debian packages are made of them (CPACK_PRE_BUILD_SCRIPTS). It adds what Debian requires of
# every package and a plain install does not hold:
#  - usr/share/doc/<package>/copyright and changelog.gz (the package's release entry, dated by
#    SOURCE_DATE_EPOCH when it is set, for reproducible packages);
#  - manual pages compressed with gzip -9n;
#  - static libraries without debug information, .comment and .note sections, when the
#    package's files are stripped (CPack strips executables and shared libraries only).
string(TIMESTAMP ZRK_UTIL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_changelog ${CPACK_TOPLEVEL_DIRECTORY}/changelog)
configure_file(${CPACK_ZRK_UTIL_CHANGELOG_TEMPLATE} ${_changelog} @ONLY)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} _upper)
  set(_root ${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  set(_doc ${_root}/share/doc/${CPACK_DEBIAN_${_upper}_PACKAGE_NAME})
  file(MAKE_DIRECTORY ${_doc})
  file(COPY_FILE ${CPACK_ZRK_UTIL_COPYRIGHT_FILE} ${_doc}/copyright)
  execute_process(COMMAND gzip -9nc ${_changelog} OUTPUT_FILE ${_doc}/changelog.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE _man_pages LIST_DIRECTORIES false ${_root}/share/man/*)
  list(FILTER _man_pages EXCLUDE REGEX "\\.gz$")
  foreach(page IN LISTS _man_pages)
    execute_process(COMMAND gzip -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  if(CPACK_STRIP_FILES)
    file(GLOB_RECURSE _archives LIST_DIRECTORIES false ${_root}/*.a)
    foreach(archive IN LISTS _archives)
      execute_process(COMMAND ${CPACK_ZRK_UTIL_STRIP} --strip-debug --remove-section=.comment
                              --remove-section=.note --enable-deterministic-archives ${archive}
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
endforeach()
