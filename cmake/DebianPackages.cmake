# cpack -G DEB in a build folder makes one Debian package per install
# component:
#   libtavimN      libTAVIM.so.N and the udev rule
#   libtavim-dev   headers, the libTAVIM.so link, the CMake package, tavim.pc
#   tavim-tools    tavimctl and tavim-sim with their man pages, the Wireshark dissector
#   libtavim-java  TAVIM.jar and lib/jni/libTAVIMJ.so (when the bridge is built)
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so the library lands in the
# system's multiarch folder. dpkg-shlibdeps fills in what the binaries need
# of the system; the packages among themselves depend on the exact version.

set(TAVIM_DEB_RUNTIME libtavim${PROJECT_VERSION_MAJOR})
set(TAVIM_DEB_VERSION ${PROJECT_VERSION}-1)
set(TAVIM_DEB_COMPONENTS runtime dev tools)
if(TARGET TAVIMJ)
  list(APPEND TAVIM_DEB_COMPONENTS java)
endif()

# Each package's copyright file: the licence in the form Debian's copyright
# files use (each line indented one blank, an empty line as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE tavim_license_text)
string(STRIP "${tavim_license_text}" tavim_license_text)
string(REPLACE "\n\n" "\n.\n" tavim_license_text "${tavim_license_text}")
string(REPLACE "\n" "\n " tavim_license_text "${tavim_license_text}")
set(TAVIM_COPYRIGHT_FILE ${PROJECT_BINARY_DIR}/packaging/copyright)
file(WRITE ${TAVIM_COPYRIGHT_FILE}
  "Upstream-Name: TAVIM\n\nFiles: *\nCopyright: 2026 The TAVIM developers\nLicense: ${TAVIM_LICENSE}\n ${tavim_license_text}\n")

# Who answers for the packages: a placeholder in a domain reserved for
# examples until whoever builds and ships them names themselves.
set(TAVIM_DEB_MAINTAINER "The TAVIM developers <tavim@example.org>" CACHE STRING
    "Maintainer of the Debian packages (\"Name <address>\")")

# Each package's changelog.Debian.gz, one entry for this version, dated at
# the configure (SOURCE_DATE_EPOCH, when set, makes that reproducible) and
# compressed as Debian wants it: gzip -9, without name or time stamp.
set(TAVIM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.Debian)
string(TIMESTAMP tavim_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${TAVIM_CHANGELOG_FILE}
  "tavim (${TAVIM_DEB_VERSION}) unstable; urgency=medium\n\n"
  "  * TAVIM ${PROJECT_VERSION}, packaged from its sources with CPack.\n\n"
  " -- ${TAVIM_DEB_MAINTAINER}  ${tavim_changelog_date}\n")
find_program(TAVIM_GZIP gzip)
mark_as_advanced(TAVIM_GZIP)
set(tavim_changelog_installed "")
if(TAVIM_GZIP)
  execute_process(COMMAND ${TAVIM_GZIP} -9 -n -f ${TAVIM_CHANGELOG_FILE} RESULT_VARIABLE tavim_gzip_result)
  if(tavim_gzip_result EQUAL 0)
    set(tavim_changelog_installed ${TAVIM_CHANGELOG_FILE}.gz)
  endif()
endif()

set(tavim_deb_package_runtime ${TAVIM_DEB_RUNTIME})
set(tavim_deb_package_dev libtavim-dev)
set(tavim_deb_package_tools tavim-tools)
set(tavim_deb_package_java libtavim-java)
foreach(component IN LISTS TAVIM_DEB_COMPONENTS)
  install(FILES ${TAVIM_COPYRIGHT_FILE} ${tavim_changelog_installed}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${tavim_deb_package_${component}}
    COMPONENT ${component})
endforeach()

# ldconfig runs through dpkg's trigger; postinst and postrm reload the udev
# rules where udev runs.
set(tavim_deb_control ${PROJECT_BINARY_DIR}/packaging/runtime-control)
file(MAKE_DIRECTORY ${tavim_deb_control})
file(WRITE ${tavim_deb_control}/triggers "activate-noawait ldconfig\n")
file(COPY ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm
  DESTINATION ${tavim_deb_control}
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME tavim)
set(CPACK_PACKAGE_VENDOR "The TAVIM developers")
set(CPACK_PACKAGE_CONTACT "${TAVIM_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL ${TAVIM_DEB_COMPONENTS})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libtavimN carries a shlibs file, so packages built against it get their
# dependency on it from dpkg-shlibdeps as well.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The tools and the bridge need libTAVIM.so.N, which is in another package of
# this build: dpkg-shlibdeps finds it in the build folder and leaves it to the
# explicit dependencies below.
get_target_property(tavim_library_dir TAVIM LIBRARY_OUTPUT_DIRECTORY)
if(NOT tavim_library_dir)
  set(tavim_library_dir ${PROJECT_BINARY_DIR}/src)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${tavim_library_dir})
# Binaries go into the packages stripped, as Debian's own do.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TAVIM_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${tavim_deb_control}/triggers ${tavim_deb_control}/postinst ${tavim_deb_control}/postrm)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Device-communication library for TAVIM devices
The C shared library libTAVIM: hosts talk to devices over USB HID, serial
ports and TCP/IP, or through connection modules loaded at run time. The udev
rule gives the logged-in user and the plugdev group access to the devices.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtavim-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TAVIM_DEB_RUNTIME} (= ${TAVIM_DEB_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Device-communication library for TAVIM devices (development files)
Headers, the CMake package (find_package(TAVIM)) and the pkg-config file
(tavim) for building hosts against libTAVIM.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavim-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${TAVIM_DEB_RUNTIME} (= ${TAVIM_DEB_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Command-line host and simulated device for TAVIM devices
tavimctl lists, opens, sends to, watches TAVIM devices and decodes their
messages; tavim-sim is a simulated device on a loopback TCP port and a
pseudo-terminal. With them comes a Wireshark dissector (tavim.lua) for the
captures the library writes.")

set(CPACK_DEBIAN_JAVA_PACKAGE_NAME libtavim-java)
set(CPACK_DEBIAN_JAVA_PACKAGE_SECTION java)
set(CPACK_DEBIAN_JAVA_PACKAGE_DEPENDS "${TAVIM_DEB_RUNTIME} (= ${TAVIM_DEB_VERSION})")
set(CPACK_COMPONENT_JAVA_DESCRIPTION "Java bridge to the TAVIM device library
TAVIM.jar with the class com.brovik.tavimlib.TAVIM and its native library
libTAVIMJ.")

include(CPack)
