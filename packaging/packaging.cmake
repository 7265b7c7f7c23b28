# Installing, and the Debian packages (`cmake --build BUILD --target package`), by role:
#   kavosmsd     the daemon and its tools, the systemd units, the user kavo and its folders,
#                the empty settings database; links no Qt, for servers
#   kavosms      the windowed programs with their menu entries and icons; needs kavosmsd
#   kavosms-sim  the simulated modem and the stand-in service, for trying without hardware
# Each package also has its manual pages (help2man, from --help), copyright, changelog and
# the README. A folder install (`cmake --install BUILD --prefix DIR`) installs all three.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(KAVO_PACKAGE_daemon kavosmsd)
set(KAVO_PACKAGE_desktop kavosms)
set(KAVO_PACKAGE_sim kavosms-sim)
set(KAVO_PROGRAMS_daemon kavosmsd kavo-settings kavo-status kavo-handover kavo-pdu)
set(KAVO_PROGRAMS_desktop kavosms kavoporttest kavoweb)
set(KAVO_PROGRAMS_sim kavo-modemsim kavo-service-stub)

# The NAME line of each manual page.
set(KAVO_WHATIS_kavosmsd "receiving client for a GSM modem, without windows")
set(KAVO_WHATIS_kavo-settings "show or fill the settings of the Kavo SMS receiving client")
set(KAVO_WHATIS_kavo-status "tell how a running kavosmsd is doing")
set(KAVO_WHATIS_kavo-handover "ask the running receiving client to let go of a serial port")
set(KAVO_WHATIS_kavo-pdu "decode SMS PDU lines and tell what the client does with them, print the test SMS-SUBMIT PDU")
set(KAVO_WHATIS_kavosms "receiving client for a GSM modem, with windows")
set(KAVO_WHATIS_kavoporttest "check a GSM modem or a card reader on a serial port")
set(KAVO_WHATIS_kavoweb "open the Kavo web site in a full-screen browser")
set(KAVO_WHATIS_kavo-modemsim "simulated GSM modem on a pseudo-terminal")
set(KAVO_WHATIS_kavo-service-stub "stand-in for the Kavo web service")

# A real name and address for the packages' Maintainer field and changelog: Debian's own
# DEBFULLNAME and DEBEMAIL when set, else the project's.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(kavo_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(kavo_maintainer "Kavo SMS Maintainers <maintainers@kavosms.example>")
endif()
set(KAVO_PACKAGE_MAINTAINER "${kavo_maintainer}" CACHE STRING "Maintainer of the .deb packages: Name <address>")
# Build folders made before keep the earlier default, an address on localhost.
if(KAVO_PACKAGE_MAINTAINER MATCHES "@localhost>$")
  set_property(CACHE KAVO_PACKAGE_MAINTAINER PROPERTY VALUE "${kavo_maintainer}")
endif()

# cmake/ensure-deps.sh installs both.
find_program(KAVO_HELP2MAN help2man REQUIRED)
find_program(KAVO_GZIP gzip REQUIRED)

set(kavo_doc_build ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${kavo_doc_build}/changelog @ONLY)
add_custom_command(OUTPUT ${kavo_doc_build}/changelog.gz ${kavo_doc_build}/README.md.gz
  COMMAND ${KAVO_GZIP} -9nc ${kavo_doc_build}/changelog > ${kavo_doc_build}/changelog.gz
  COMMAND ${KAVO_GZIP} -9nc ${CMAKE_SOURCE_DIR}/README.md > ${kavo_doc_build}/README.md.gz
  DEPENDS ${kavo_doc_build}/changelog ${CMAKE_SOURCE_DIR}/README.md
  VERBATIM)
set(kavo_generated ${kavo_doc_build}/changelog.gz ${kavo_doc_build}/README.md.gz)

foreach(component daemon desktop sim)
  set(package ${KAVO_PACKAGE_${component}})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${kavo_doc_build}/changelog.gz ${kavo_doc_build}/README.md.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  set(include ${kavo_doc_build}/man/${package}.h2m)
  file(WRITE ${include} "[SEE ALSO]\nThe README of the package: /usr/share/doc/${package}/README.md.gz\n")
  foreach(program ${KAVO_PROGRAMS_${component}})
    if(NOT TARGET ${program})
      continue()
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    set(page ${kavo_doc_build}/man/${program}.1.gz)
    # A program's own sections (units, files, environment) where it has them.
    set(includes ${include})
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${program}.h2m)
      list(PREPEND includes ${CMAKE_CURRENT_LIST_DIR}/${program}.h2m)
    endif()
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
              "-DWHATIS=${KAVO_WHATIS_${program}}" -DVERSION=${PROJECT_VERSION} "-DINCLUDE=${includes}"
              -DHELP2MAN=${KAVO_HELP2MAN} -DGZIP=${KAVO_GZIP} -DOUT=${page} -P ${CMAKE_CURRENT_LIST_DIR}/manpage.cmake
      DEPENDS ${program} ${CMAKE_CURRENT_LIST_DIR}/manpage.cmake ${includes}
      VERBATIM)
    list(APPEND kavo_generated ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endforeach()
endforeach()
add_custom_target(kavo_docs ALL DEPENDS ${kavo_generated})

# kavosmsd: the empty settings database, the units with the user and folders they need.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/smsdatabase.template.mdb DESTINATION ${CMAKE_INSTALL_DATADIR}/kavosms
  RENAME smsdatabase.mdb COMPONENT daemon)
# Relative to the prefix: /usr/lib/systemd/system in the package (the same folder as
# /lib/systemd/system on a merged /usr), and nothing outside the prefix for a folder install.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kavosmsd.service ${CMAKE_CURRENT_LIST_DIR}/kavosmsd@.service
  DESTINATION lib/systemd/system COMPONENT daemon)
# Examples for monitoring: the metrics for node_exporter every minute, and alerting rules.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kavo-metrics.service ${CMAKE_CURRENT_LIST_DIR}/kavo-metrics.timer
  ${CMAKE_CURRENT_LIST_DIR}/kavosmsd-alerts.yml
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KAVO_PACKAGE_daemon}/examples COMPONENT daemon)
# ModemManager keeps off the modem while kavosmsd (user kavo) uses it, when polkit lets it ask.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kavosmsd.rules DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/rules.d
  COMPONENT daemon)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kavosms.sysusers DESTINATION lib/sysusers.d RENAME kavosms.conf
  COMPONENT daemon)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kavosms.tmpfiles DESTINATION lib/tmpfiles.d RENAME kavosms.conf
  COMPONENT daemon)

# kavosms: menu entries and icons.
install(FILES ${CMAKE_SOURCE_DIR}/kavosms/icons/kavosms.desktop ${CMAKE_SOURCE_DIR}/porttest/kavoporttest.desktop
  ${CMAKE_SOURCE_DIR}/launcher/kavoweb.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
install(FILES ${CMAKE_SOURCE_DIR}/kavosms/icons/kavosms.svg ${CMAKE_SOURCE_DIR}/porttest/kavoporttest.svg
  ${CMAKE_SOURCE_DIR}/launcher/kavoweb.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon desktop sim)
set(CPACK_PACKAGE_NAME kavosms)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KAVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE kavosms)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Libraries are found by dpkg-shlibdeps, per package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME kavosmsd)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME kavosms)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME kavosms-sim)

set(CPACK_COMPONENT_DAEMON_DESCRIPTION "GSM modem SMS inbox for the Kavo web service (daemon)
kavosmsd reads the short messages that a GSM modem on a serial port receives
and forwards each one to the Kavo web service; one systemd unit per modem,
run as the system user kavo. kavo-settings fills its settings, kavo-status
tells how it is doing (for monitoring), kavo-handover asks it to let go of
its port for a while, and kavo-pdu decodes PDU lines. No graphical
libraries are needed.")
# An https:// service is verified against the system's certificate store.
set(CPACK_DEBIAN_DAEMON_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_LIST_DIR}/postinst;${CMAKE_CURRENT_LIST_DIR}/prerm;${CMAKE_CURRENT_LIST_DIR}/postrm")

set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "GSM modem SMS inbox for the Kavo web service (desktop programs)
kavosms is the receiving client with windows: login, then the modem's port,
Start and Stop, with an icon in the notification area. kavoporttest checks a
GSM modem or a card reader on a serial port, and kavoweb opens the service's
web site in a full-screen browser. Menu entries and icons included.")
# Loaded at run time, so no library dependency names them: the platform plug-ins that open a
# window (xcb, wayland) and the SVG icon plug-in. The Chinese texts want a font that has them.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "kavosmsd (= ${PROJECT_VERSION}), qt6-qpa-plugins, libqt6svg6")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk")

set(CPACK_COMPONENT_SIM_DESCRIPTION "GSM modem SMS inbox for the Kavo web service (simulator)
kavo-modemsim is a simulated GSM modem on a pseudo-terminal that takes
messages to deliver on standard input or a control socket; kavo-service-stub
is a stand-in for the Kavo web service on this machine. Together they let the
receiving clients be tried without hardware.")
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)

include(CPack)
