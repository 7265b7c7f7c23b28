# Makes one compressed manual page from a program's --help with help2man:
#   cmake -DPROGRAM=path -DNAME=kavosmsd -DWHATIS=text -DVERSION=1.0.0 -DINCLUDE=file
#         -DHELP2MAN=path -DGZIP=path [-DHELP_TEXT=file] -DOUT=kavosmsd.1.gz -P manpage.cmake
# The windowed programs answer --help without a display (offscreen platform); a test build's
# leak report at exit is no part of the help. HELP_TEXT stands in for a program whose --help
# does not answer yet: a small script named after it prints that text.
foreach(var PROGRAM NAME WHATIS VERSION INCLUDE OUT HELP2MAN GZIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} is not set")
  endif()
endforeach()

get_filename_component(out_dir ${OUT} DIRECTORY)
set(program ${PROGRAM})
if(HELP_TEXT)
  set(program ${out_dir}/help/${NAME})
  file(MAKE_DIRECTORY ${out_dir}/help)
  file(WRITE ${program} "#!/bin/sh\ncat '${HELP_TEXT}'\n")
  file(CHMOD ${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

string(REGEX REPLACE "\\.gz$" "" page ${OUT})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 LC_ALL=C.UTF-8
          ${HELP2MAN} --no-info --no-discard-stderr --section=1 --version-string=${VERSION}
                   "--name=${WHATIS}" "--source=Kavo SMS ${VERSION}" "--manual=Kavo SMS" --include=${INCLUDE}
                   --output=${page} ${program}
  RESULT_VARIABLE status ERROR_VARIABLE errors TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man ${NAME}: ${status} ${errors}")
endif()
execute_process(COMMAND ${GZIP} -9nf ${page} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed")
endif()
