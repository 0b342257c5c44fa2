# cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=... -DNAME=... -DDESCRIPTION=...
#       -DINCLUDE=file.h2m (-DVERSION_OPTION=... | -DVERSION_STRING=...)
#       -DOUTPUT=page.1.gz -P man_page.cmake
# Makes a program's man page from its own help and version output, with the
# hand-written sections of INCLUDE, compressed as Debian ships man pages.
get_filename_component(directory ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${directory})
set(page ${directory}/${NAME}.1)

if(DEFINED VERSION_OPTION)
  set(version_argument --version-option=${VERSION_OPTION})
else()
  set(version_argument --version-string=${VERSION_STRING})
endif()
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=${DESCRIPTION} --include=${INCLUDE}
          ${version_argument} --output=${page} ${PROGRAM}
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man ${PROGRAM} failed (${status}): ${errors}")
endif()

# help2man fills the lines of an indented "Usage:" block into one paragraph;
# each use line has to stay on a line of its own.
file(READ ${page} text)
string(REGEX MATCH "\\.SS \"Usage:\"\n\\.IP\n([^.\n][^\n]*\n)+" usage "${text}")
if(usage)
  string(REGEX REPLACE "\n([^.\n])" "\n.br\n\\1" broken "${usage}")
  string(REPLACE ".IP\n.br\n" ".IP\n" broken "${broken}")
  string(REPLACE "${usage}" "${broken}" text "${text}")
  file(WRITE ${page} "${text}")
endif()

execute_process(COMMAND ${GZIP} -9 -n -c ${page} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed (${status})")
endif()
