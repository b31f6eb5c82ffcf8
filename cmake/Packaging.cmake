# cmake --install: the public headers, the libraries, the tools, a CMake
# package (find_package(TAVIM) gives TAVIM::TAVIM and, when the Java bridge is
# built, TAVIM::TAVIMJ) and the pkg-config file tavim.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAVIM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TAVIM)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tavim
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/tavim/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavim)

set(TAVIM_INSTALLED_LIBRARIES TAVIM)
if(TARGET TAVIMJ)
  list(APPEND TAVIM_INSTALLED_LIBRARIES TAVIMJ)
endif()
install(TARGETS ${TAVIM_INSTALLED_LIBRARIES}
  EXPORT TAVIMTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT TAVIMTargets
  NAMESPACE TAVIM::
  DESTINATION ${TAVIM_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TAVIMConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TAVIMConfig.cmake
  INSTALL_DESTINATION ${TAVIM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TAVIMConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TAVIMConfig.cmake ${PROJECT_BINARY_DIR}/TAVIMConfigVersion.cmake
  DESTINATION ${TAVIM_CMAKE_DIR})

# pkg-config: the prefix is found from where tavim.pc lies, so the installed
# tree can be moved.
file(RELATIVE_PATH TAVIM_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TAVIM_PC_TO_PREFIX "${TAVIM_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavim.pc.in ${PROJECT_BINARY_DIR}/tavim.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavim.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
