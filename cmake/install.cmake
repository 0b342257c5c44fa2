# What `cmake --install` puts where: the two programs, the shell completions
# where bash, zsh and fish look for those a package brings, the man pages,
# and the README. The completions and man pages are made at build time from
# the built programs themselves, so they cannot drift from the code.
include(GNUInstallDirs)

find_program(KBPUSH_HELP2MAN help2man REQUIRED)
find_program(KBPUSH_GZIP gzip REQUIRED)

set(KBPUSH_DOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/doc)
set(KBPUSH_BASH_COMPLETION ${KBPUSH_DOC_DIR}/completions/bash/kbpush)
set(KBPUSH_ZSH_COMPLETION ${KBPUSH_DOC_DIR}/completions/zsh/_kbpush)
set(KBPUSH_FISH_COMPLETION ${KBPUSH_DOC_DIR}/completions/fish/kbpush.fish)

set(kbpush_completions)
foreach(shell bash zsh fish)
  string(TOUPPER ${shell} upper)
  set(file ${KBPUSH_${upper}_COMPLETION})
  add_custom_command(
    OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:kbpush> -DSHELL_NAME=${shell}
            -DOUTPUT=${file} -P ${CMAKE_CURRENT_LIST_DIR}/completion_file.cmake
    DEPENDS kbpush ${CMAKE_CURRENT_LIST_DIR}/completion_file.cmake
    COMMENT "Generating the ${shell} completion of kbpush"
    VERBATIM)
  list(APPEND kbpush_completions ${file})
endforeach()

# help2man reads `--help` and the version; `kbpush version` is a command,
# `kbsink --version` a flag.
set(kbpush_man_pages)
function(kbpush_man_page program description)
  set(page ${KBPUSH_DOC_DIR}/man/${program}.1.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${KBPUSH_HELP2MAN} -DGZIP=${KBPUSH_GZIP}
            -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program} -DDESCRIPTION=${description}
            -DINCLUDE=${CMAKE_CURRENT_SOURCE_DIR}/man/${program}.h2m ${ARGN}
            -DOUTPUT=${page} -P ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake
    DEPENDS ${program} ${CMAKE_CURRENT_SOURCE_DIR}/man/${program}.h2m
            ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake
    COMMENT "Generating the man page of ${program}"
    VERBATIM)
  set(kbpush_man_pages ${kbpush_man_pages} ${page} PARENT_SCOPE)
endfunction()
kbpush_man_page(kbpush "upload repository files to a Velmora knowledge bucket"
                -DVERSION_OPTION=version)
kbpush_man_page(kbsink "a local stand-in for the Velmora Knowledge API"
                -DVERSION_OPTION=--version)

add_custom_target(kbpush_docs ALL DEPENDS ${kbpush_completions} ${kbpush_man_pages})

install(TARGETS kbpush kbsink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (`cmake --install --strip`, and the package) loses the
# sections Debian's own stripping removes too, which CMake's plain strip keeps.
if(CMAKE_STRIP)
  install(CODE "set(kbpush_strip \"${CMAKE_STRIP}\")")
  install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program kbpush kbsink)
        set(file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/${program}")
        execute_process(COMMAND "${kbpush_strip}" --remove-section=.comment
                                --remove-section=.note "${file}" RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR "strip ${file} failed (${status})")
        endif()
      endforeach()
    endif()
  ]])
endif()
install(FILES ${KBPUSH_BASH_COMPLETION}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# Debian's zsh searches vendor-completions for the functions packages bring.
install(FILES ${KBPUSH_ZSH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${KBPUSH_FISH_COMPLETION}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${kbpush_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(BUILD_TESTING)
  add_test(NAME install_layout
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/install_layout_test.sh
                   ${CMAKE_BINARY_DIR})
  set_tests_properties(install_layout PROPERTIES SKIP_RETURN_CODE 77)
endif()
