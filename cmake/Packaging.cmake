# cmake --install: the public headers, the libraries, the tools, a CMake
# package (find_package(TAVIM) gives TAVIM::TAVIM and, when the Java bridge is
# built, TAVIM::TAVIMJ), the pkg-config file tavim.pc and on Linux the udev
# rule. Every file belongs to one install component, one Debian package each
# (cmake/DebianPackages.cmake): runtime, dev, tools, java.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAVIM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TAVIM)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tavim
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(FILES ${PROJECT_BINARY_DIR}/include/tavim/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavim
  COMPONENT dev)

# libTAVIM.so.0 goes with the runtime, the libTAVIM.so link for the linker
# with the headers.
install(TARGETS TAVIM
  EXPORT TAVIMTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(EXPORT TAVIMTargets
  NAMESPACE TAVIM::
  DESTINATION ${TAVIM_CMAKE_DIR}
  COMPONENT dev)
# The bridge has an export set of its own, installed with it: the CMake
# package then works with or without the Java package beside it.
if(TARGET TAVIMJ)
  install(TARGETS TAVIMJ
    EXPORT TAVIMJavaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/jni COMPONENT java
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT java
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT java)
  install(EXPORT TAVIMJavaTargets
    NAMESPACE TAVIM::
    DESTINATION ${TAVIM_CMAKE_DIR}
    COMPONENT java)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-tavim.rules DESTINATION lib/udev/rules.d COMPONENT runtime)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TAVIMConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TAVIMConfig.cmake
  INSTALL_DESTINATION ${TAVIM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TAVIMConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TAVIMConfig.cmake ${PROJECT_BINARY_DIR}/TAVIMConfigVersion.cmake
  DESTINATION ${TAVIM_CMAKE_DIR}
  COMPONENT dev)

# pkg-config: the prefix is found from where tavim.pc lies, so the installed
# tree can be moved; installed into /usr it is /usr itself, since pkg-config
# leaves out -I/usr/include and the system's -L only when they are written
# so. The prefix is known only at install time (cmake --install --prefix),
# so tavim.pc is written then.
file(RELATIVE_PATH TAVIM_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TAVIM_PC_TO_PREFIX "${TAVIM_PC_TO_PREFIX}")
set(TAVIM_PC_PREFIX "@TAVIM_PC_PREFIX@")  # filled in at install time
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavim.pc.in ${PROJECT_BINARY_DIR}/tavim.pc.in @ONLY)
install(CODE "set(TAVIM_PC_DIR [[${PROJECT_BINARY_DIR}]])\nset(TAVIM_PC_TO_PREFIX [[${TAVIM_PC_TO_PREFIX}]])"
  COMPONENT dev)
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(TAVIM_PC_PREFIX /usr)
  else()
    set(TAVIM_PC_PREFIX "\${pcfiledir}/${TAVIM_PC_TO_PREFIX}")
  endif()
  configure_file(${TAVIM_PC_DIR}/tavim.pc.in ${TAVIM_PC_DIR}/tavim.pc @ONLY)
]] COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/tavim.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

if(NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/DebianPackages.cmake)
endif()
