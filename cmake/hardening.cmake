# Debian's hardening for every build: the flags dpkg-buildflags gives with all hardening
# features on (stack protector, format checks, FORTIFY, RELRO, BIND_NOW; PIE below). The
# build types keep their own optimisation and debug settings, so its -O2 and -g are left out;
# FORTIFY needs optimisation (glibc warns without it) and the file prefix map only matters
# for what is shipped, so builds without optimisation leave those two out.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

find_program(KAVO_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT KAVO_DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: building without Debian's hardening flags")
  return()
endif()

string(TOUPPER "${CMAKE_BUILD_TYPE}" kavo_build_type)
set(kavo_optimised OFF)
if(kavo_build_type MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$")
  set(kavo_optimised ON)
endif()

function(kavo_buildflags variable out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${KAVO_DPKG_BUILDFLAGS} --get ${variable}
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^(-g|-O[0-9s]?)$")
  if(NOT kavo_optimised)
    list(FILTER flags EXCLUDE REGEX "^(-D_FORTIFY_SOURCE=.*|-ffile-prefix-map=.*)$")
  endif()
  list(JOIN flags " " flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

kavo_buildflags(CPPFLAGS kavo_cppflags)
kavo_buildflags(CFLAGS kavo_cflags)
kavo_buildflags(CXXFLAGS kavo_cxxflags)
kavo_buildflags(LDFLAGS kavo_ldflags)
string(APPEND CMAKE_C_FLAGS " ${kavo_cppflags} ${kavo_cflags}")
string(APPEND CMAKE_CXX_FLAGS " ${kavo_cppflags} ${kavo_cxxflags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${kavo_ldflags}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${kavo_ldflags}")
