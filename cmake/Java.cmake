# Finds a JDK (javac and the JNI headers) for the Java bridge and sets the
# option TAVIM_BUILD_JAVA, ON by default when one is found. JNI_INCLUDE_DIRS
# is where the bridge finds <jni.h> and its machine-dependent part.
find_package(Java 11 COMPONENTS Development QUIET)
set(TAVIM_JAVA_FOUND OFF)
if(Java_FOUND)
  # javac is usually a link into the JDK; the JDK's home holds the JNI headers.
  if(NOT JAVA_HOME AND DEFINED ENV{JAVA_HOME})
    set(JAVA_HOME $ENV{JAVA_HOME})
  endif()
  if(NOT JAVA_HOME)
    file(REAL_PATH "${Java_JAVAC_EXECUTABLE}" tavim_javac)
    cmake_path(GET tavim_javac PARENT_PATH tavim_java_bin)
    cmake_path(GET tavim_java_bin PARENT_PATH JAVA_HOME)
  endif()
  if(WIN32)
    # The bridge links no JVM library, it only needs the headers. A Windows
    # JDK brings its own include/win32/jni_md.h; the JDK of a cross-building
    # machine has only its own platform's, so bridge/platform/win32 gives the
    # Windows types and comes first.
    if(EXISTS ${JAVA_HOME}/include/jni.h)
      if(EXISTS ${JAVA_HOME}/include/win32/jni_md.h)
        set(JNI_INCLUDE_DIRS ${JAVA_HOME}/include ${JAVA_HOME}/include/win32)
      else()
        set(JNI_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/bridge/platform/win32 ${JAVA_HOME}/include)
      endif()
      set(TAVIM_JAVA_FOUND ON)
    endif()
  else()
    find_package(JNI QUIET COMPONENTS JVM)
    if(JNI_FOUND)
      set(TAVIM_JAVA_FOUND ON)
    endif()
  endif()
endif()
option(TAVIM_BUILD_JAVA "Build the Java bridge TAVIMJ and its jar (needs a JDK)" ${TAVIM_JAVA_FOUND})
if(TAVIM_BUILD_JAVA AND NOT TAVIM_JAVA_FOUND)
  message(FATAL_ERROR "TAVIM_BUILD_JAVA is ON but no JDK with JNI headers was found (set JAVA_HOME)")
endif()
