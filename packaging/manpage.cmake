# Makes one compressed manual page from a program's --help and --version with help2man:
#   cmake -DPROGRAM=path -DNAME=kavosmsd -DWHATIS=text -DVERSION=1.0.0 -DINCLUDE="file;file"
#         -DHELP2MAN=path -DGZIP=path -DOUT=kavosmsd.1.gz -P manpage.cmake
# The windowed programs answer --help before they open a window; the offscreen platform
# keeps a build without a display safe all the same. A test build's leak report at exit is
# no part of the help. help2man sets its own locale (C unless told): C.UTF-8 keeps the
# Chinese texts, which the C locale turns into question marks.
foreach(var PROGRAM NAME WHATIS VERSION INCLUDE OUT HELP2MAN GZIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} is not set")
  endif()
endforeach()

string(REGEX REPLACE "\\.gz$" "" page ${OUT})
set(includes)
foreach(file ${INCLUDE})
  list(APPEND includes --include=${file})
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 LC_ALL=C.UTF-8
          ${HELP2MAN} --locale=C.UTF-8 --no-info --section=1
                   "--name=${WHATIS}" "--source=Kavo SMS ${VERSION}" "--manual=Kavo SMS" ${includes}
                   --output=${page} ${PROGRAM}
  RESULT_VARIABLE status ERROR_VARIABLE errors TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man ${NAME}: ${status} ${errors}")
endif()
execute_process(COMMAND ${GZIP} -9nf ${page} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed")
endif()
