# A Debian package of what `cmake --install` puts in place, built with
# `cpack` in the build directory (kbpush_VERSION~debN_amd64.deb).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kbpush)
# Debian versions allow no "_"; 2026-08-26_140010 becomes 2026.08.26.140010.
string(REGEX REPLACE "[^0-9A-Za-z.+~]" "." CPACK_PACKAGE_VERSION "${KBPUSH_VERSION}")
# A package depends on the libraries of the release it was built on (libfmt9
# on Debian 12, libfmt10 on 13), so it installs there only. Its version and
# file name say which release, as Debian's backports do: "~deb12" sorts
# below the plain version and below "~deb13", so an upgrade of the system
# can take the package of the newer release over the older one.
cmake_host_system_information(RESULT kbpush_distribution QUERY DISTRIB_ID)
cmake_host_system_information(RESULT kbpush_distribution_version QUERY DISTRIB_VERSION_ID)
if(kbpush_distribution STREQUAL "debian" AND kbpush_distribution_version MATCHES "^[0-9]+$")
  set(kbpush_default_release ${kbpush_distribution_version})
else()
  set(kbpush_default_release "")
endif()
set(KBPUSH_DEB_RELEASE "${kbpush_default_release}"
    CACHE STRING "Debian release the package is built for (12, 13); empty for no suffix")
if(KBPUSH_DEB_RELEASE)
  if(NOT KBPUSH_DEB_RELEASE MATCHES "^[0-9]+$")
    message(FATAL_ERROR "KBPUSH_DEB_RELEASE is a Debian release number, not ${KBPUSH_DEB_RELEASE}")
  endif()
  string(APPEND CPACK_PACKAGE_VERSION "~deb${KBPUSH_DEB_RELEASE}")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upload repository files to a Velmora knowledge bucket")
# CPack puts the summary above this text and indents its lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kbpush walks the files of GitHub and GitLab repositories and of local git
working copies and uploads each one as a document to the Velmora Knowledge
API. kbsink, a local stand-in for that API, comes with it.")
set(KBPUSH_PACKAGE_MAINTAINER "kbpush maintainers <kbpush@example.com>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KBPUSH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped as Debian strips (see the install rules).
set(CPACK_STRIP_FILES ON)

# What every Debian package carries in its documentation directory: the
# copyright and, for a package made here rather than from a Debian source
# package, a changelog of its own, one entry per build version, dated by it.
set(KBPUSH_DEB_VERSION ${CPACK_PACKAGE_VERSION})
if(KBPUSH_VERSION MATCHES "^([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])_([0-9][0-9])([0-9][0-9])([0-9][0-9])$")
  set(version_time "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}:${CMAKE_MATCH_3}:${CMAKE_MATCH_4}")
else()
  set(version_time "@0")
endif()
execute_process(COMMAND date -u -R -d "${version_time}" OUTPUT_VARIABLE KBPUSH_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "date cannot read the build version's time ${version_time}")
endif()
set(KBPUSH_CHANGELOG ${KBPUSH_DOC_DIR}/changelog)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in ${KBPUSH_CHANGELOG} @ONLY)
add_custom_command(
  OUTPUT ${KBPUSH_CHANGELOG}.gz
  COMMAND ${KBPUSH_GZIP} -9 -n -f -k ${KBPUSH_CHANGELOG}
  DEPENDS ${KBPUSH_CHANGELOG}
  COMMENT "Compressing the package changelog"
  VERBATIM)
add_custom_target(kbpush_changelog ALL DEPENDS ${KBPUSH_CHANGELOG}.gz)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright ${KBPUSH_CHANGELOG}.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# kbpush runs git, which no library link reveals. The libraries come from
# dpkg-shlibdeps, which names the versions the binaries were built against;
# without it, the packages this machine's build links to are named by hand.
find_program(KBPUSH_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KBPUSH_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "git")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libcurl4, libfmt9, libsqlite3-0, zlib1g, git")
endif()
# The bash completion is loaded on demand by bash-completion.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")

include(CPack)

if(BUILD_TESTING)
  add_test(NAME deb_package
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/deb_package_test.sh
                   ${CMAKE_BINARY_DIR})
  add_test(NAME deb_lintian
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/deb_lintian_test.sh
                   ${CMAKE_BINARY_DIR})
  set_tests_properties(deb_lintian PROPERTIES SKIP_RETURN_CODE 77)
endif()
