# The Debian package of the box (cpack -G DEB in the build directory; the
# scripts/package command runs it). Built from a cross build it is for the
# cross compiler's architecture (armhf or arm64), from a native build for the
# machine's own; its plug-in packages follow from ZELVO_H264_ENCODERS.
include(${CMAKE_CURRENT_LIST_DIR}/package-fields.cmake)
list(TRANSFORM ZELVO_RECORDERS APPEND .service OUTPUT_VARIABLE ZELVO_UNITS)
string(REPLACE ";" " " ZELVO_UNITS "${ZELVO_UNITS}")
if(ZELVO_SENSOR_SWITCH_GROUP STREQUAL "" OR ZELVO_REC_VIDEO_GROUP STREQUAL "")
  message(FATAL_ERROR "The launchers' groups (ZELVO_SENSOR_SWITCH_GROUP, ZELVO_REC_VIDEO_GROUP) are not set")
endif()

if(CMAKE_CROSSCOMPILING)
  zelvo_debian_architecture(${CMAKE_LIBRARY_ARCHITECTURE} CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
endif()
zelvo_plugin_packages("${ZELVO_H264_ENCODERS}" ZELVO_PACKAGE_DEPENDS recommends)
if(recommends)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${recommends}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvo-camera-box)
# A package for a later release than buster carries that release after the
# version (+deb11), so that its version grows along an OS upgrade and its file
# name says whom it is for.
set(ZELVO_PACKAGE_VERSION_SUFFIX "" CACHE STRING
    "Put after the package's version: +debN, the oldest Debian release it is for (none for buster)")
set(CPACK_PACKAGE_VERSION ${ZELVO_BASE_VERSION}${ZELVO_PACKAGE_VERSION_SUFFIX})
set(ZELVO_PACKAGE_MAINTAINER "Camera box maintainers <camera-box@example.org>" CACHE STRING
    "The package's Maintainer field: name <address>")
set(CPACK_PACKAGE_CONTACT "${ZELVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "segmented recorders and root script launchers of a Raspberry Pi camera box")
# The synopsis above is the first line; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Four continuous recorders write camera and microphone into time-stamped
Matroska files, starting a new file on a fixed period: zelvo-rec-av-c270,
zelvo-rec-av-c910-2, zelvo-rec-video and zelvo-rec-audio, each with a service
unit that is enabled on its own. Two launchers, sensor-switch-wrapper and
rec-video-wrapper, run one fixed script of the box as root.")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# Absolute install paths and the launchers' install code need DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
foreach(script postinst prerm postrm)
  configure_file(debian/${script}.in ${CMAKE_CURRENT_BINARY_DIR}/debian/${script} @ONLY)
endforeach()
# What Debian asks of every package: its copyright and its changelog.
configure_file(debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${ZELVO_GZIP} -9nc ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog > ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(zelvo-changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
install(FILES debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_BINARY_DIR}/debian/postinst
  ${CMAKE_CURRENT_BINARY_DIR}/debian/prerm
  ${CMAKE_CURRENT_BINARY_DIR}/debian/postrm)

# Depends: the shared libraries as dpkg-shlibdeps finds them (when the package
# is made), and the plug-ins whose elements the recorders use (above).
if(CMAKE_CROSSCOMPILING)
  set(ZELVO_LIBRARY_ROOT "${ZELVO_SYSROOT}")
else()
  set(ZELVO_LIBRARY_ROOT /)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack-project.cmake)
configure_file(cpack-project.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)

include(CPack)
