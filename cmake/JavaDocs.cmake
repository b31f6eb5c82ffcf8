# TAVIM-javadoc.jar (the reference of the jar's public classes) and
# TAVIM-sources.jar beside TAVIM.jar, made by every build of the Java bridge.
# javadoc runs with every doclint check and warnings as errors, so a public
# class, method or constant without its documentation fails the build.
# Included from bridge/CMakeLists.txt.
if(NOT Java_JAVADOC_EXECUTABLE)
  message(FATAL_ERROR "The JDK at ${JAVA_HOME} has no javadoc")
endif()
set(tavim_java_root ${PROJECT_SOURCE_DIR}/bridge/java)
file(GLOB tavim_java_sources CONFIGURE_DEPENDS ${tavim_java_root}/com/brovik/tavimlib/*.java)
set(tavim_javadoc_dir ${CMAKE_CURRENT_BINARY_DIR}/javadoc)
set(TAVIMJ_JAVADOC_JAR ${CMAKE_CURRENT_BINARY_DIR}/TAVIM-javadoc.jar)
set(TAVIMJ_SOURCES_JAR ${CMAKE_CURRENT_BINARY_DIR}/TAVIM-sources.jar)

add_custom_command(OUTPUT ${TAVIMJ_JAVADOC_JAR}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${tavim_javadoc_dir}
  COMMAND ${Java_JAVADOC_EXECUTABLE} -quiet -Xdoclint:all -Werror --release 11
          -d ${tavim_javadoc_dir} -sourcepath ${tavim_java_root} com.brovik.tavimlib
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${TAVIMJ_JAVADOC_JAR} -C ${tavim_javadoc_dir} .
  DEPENDS ${tavim_java_sources}
  COMMENT "Making TAVIM-javadoc.jar"
  VERBATIM)
add_custom_command(OUTPUT ${TAVIMJ_SOURCES_JAR}
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${TAVIMJ_SOURCES_JAR} -C ${tavim_java_root} com
  DEPENDS ${tavim_java_sources}
  COMMENT "Making TAVIM-sources.jar"
  VERBATIM)
add_custom_target(tavim_java_docs ALL DEPENDS ${TAVIMJ_JAVADOC_JAR} ${TAVIMJ_SOURCES_JAR})
