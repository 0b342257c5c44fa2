# A Debian package of what `cmake --install` puts in place, built with
# `cpack` in the build directory (kbpush_VERSION_amd64.deb).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kbpush)
# Debian versions allow no "_"; 2026-08-26_140010 becomes 2026.08.26.140010.
string(REGEX REPLACE "[^0-9A-Za-z.+~]" "." CPACK_PACKAGE_VERSION "${KBPUSH_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upload repository files to a Velmora knowledge bucket")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "upload repository files to a Velmora knowledge bucket
 kbpush walks the files of GitHub and GitLab repositories and of local git
 working copies and uploads each one as a document to the Velmora Knowledge
 API. kbsink, a local stand-in for that API, comes with it.")
set(KBPUSH_PACKAGE_MAINTAINER "kbpush maintainers <kbpush@example.com>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KBPUSH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# kbpush runs git, which no library link reveals. The libraries come from
# dpkg-shlibdeps, which names the versions the binaries were built against;
# without it, the packages this machine's build links to are named by hand.
find_program(KBPUSH_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KBPUSH_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "git")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libcurl4, libfmt9, libsqlite3-0, libmicrohttpd12, zlib1g, git")
endif()
# The bash completion is loaded on demand by bash-completion.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")

include(CPack)

if(KBPUSH_BUILD_TESTS)
  add_test(NAME deb_package
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/deb_package_test.sh
                   ${CMAKE_BINARY_DIR})
endif()
