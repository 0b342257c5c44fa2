# Debian's hardening flags, taken from dpkg-buildflags as Debian builds its
# packages, with the full set (bindnow among them) that lintian asks of a
# package, for what gets installed; kbpush_hardened() gives them to a target. Only the hardening: optimisation and debug information stay with
# the build type, and the prefix map, which names the source directory, is
# left out so that every checkout compiles alike.
find_program(KBPUSH_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT KBPUSH_DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: building without Debian's hardening flags")
endif()

function(kbpush_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${KBPUSH_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${status})")
  endif()
  separate_arguments(value UNIX_COMMAND "${value}")
  list(FILTER value EXCLUDE REGEX "^-(g|O)|^-ffile-prefix-map=")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

function(kbpush_hardened target)
  target_compile_options(${target} PRIVATE ${KBPUSH_HARDENING_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${KBPUSH_HARDENING_LINK_OPTIONS})
endfunction()
if(NOT KBPUSH_DPKG_BUILDFLAGS OR KBPUSH_SANITIZE)
  return()
endif()

kbpush_buildflags(CPPFLAGS kbpush_cppflags)
kbpush_buildflags(CXXFLAGS kbpush_cxxflags)
kbpush_buildflags(LDFLAGS kbpush_ldflags)
# glibc's fortified functions need the optimiser, and warn without it.
list(TRANSFORM kbpush_cppflags REPLACE "^(-D_FORTIFY_SOURCE.*)$" "$<$<NOT:$<CONFIG:Debug>>:\\1>")
set(KBPUSH_HARDENING_COMPILE_OPTIONS ${kbpush_cppflags} ${kbpush_cxxflags})
set(KBPUSH_HARDENING_LINK_OPTIONS ${kbpush_ldflags})
