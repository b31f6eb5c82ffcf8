# The parts that need more than a compiler and CMake. A part whose
# dependency is missing is turned off with one line that says what to
# install; tavim_print_summary() then says what is on. The options stay as
# the user set them in the cache, so a configure after installing the
# dependency turns the part on again.

# Tests: GoogleTest, built from the distribution's sources when they are
# there (so sanitizer builds instrument it too), else an installed package.
set(TAVIM_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built with the tests")
set(TAVIM_GTEST_FROM_SOURCE OFF)
if(TAVIM_BUILD_TESTS)
  if(EXISTS ${TAVIM_GTEST_SOURCE_DIR}/CMakeLists.txt)
    set(TAVIM_GTEST_FROM_SOURCE ON)
  else()
    find_package(GTest QUIET)
    if(NOT GTest_FOUND OR NOT TARGET GTest::gmock)
      message(STATUS "GoogleTest not found: tests off; install googletest or pass -DTAVIM_GTEST_SOURCE_DIR")
      set(TAVIM_BUILD_TESTS OFF)
    endif()
  endif()
endif()

# The Java bridge's tests run on a JVM with the junit5 package's console
# launcher (Linux only; the Windows build checks the DLL without a JVM).
set(TAVIMJ_JUNIT_DIR /usr/share/java CACHE PATH "Where the junit5 package's jars are")
set(TAVIM_JAVA_TESTS OFF)
if(TAVIM_BUILD_TESTS AND TAVIM_BUILD_JAVA AND NOT WIN32)
  if(EXISTS ${TAVIMJ_JUNIT_DIR}/junit-platform-console-standalone.jar AND
     EXISTS ${TAVIMJ_JUNIT_DIR}/junit-jupiter-api.jar)
    set(TAVIM_JAVA_TESTS ON)
  else()
    message(STATUS "JUnit 5 not found: Java tests off; install junit5 or pass -DTAVIMJ_JUNIT_DIR")
  endif()
endif()

if(NOT TAVIM_JAVA_FOUND AND NOT TAVIM_BUILD_JAVA)
  message(STATUS "No JDK found: Java bridge off; install openjdk-17-jdk-headless or set JAVA_HOME")
endif()

# The API reference (the docs target) needs Doxygen.
find_package(Doxygen QUIET)
set(TAVIM_DOCS_ON OFF)
if(DOXYGEN_FOUND)
  set(TAVIM_DOCS_ON ON)
else()
  message(STATUS "Doxygen not found: API reference (target docs) off; install doxygen")
endif()

if(TAVIM_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark not found: benchmarks off; install libbenchmark-dev")
    set(TAVIM_BUILD_BENCH OFF)
  endif()
endif()

# Fuzzing is asked for explicitly, so a compiler without libFuzzer is an
# error rather than a quiet "off".
if(TAVIM_BUILD_FUZZ)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles([[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, std::size_t) { return 0; }
  ]] TAVIM_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT TAVIM_HAVE_LIBFUZZER)
    message(FATAL_ERROR "TAVIM_BUILD_FUZZ=ON needs libFuzzer, which this compiler (${CMAKE_CXX_COMPILER_ID}) "
                        "does not have: use clang, in a fresh build folder: "
                        "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
endif()

function(tavim_on_off out value)
  if(value)
    set(${out} on PARENT_SCOPE)
  else()
    set(${out} off PARENT_SCOPE)
  endif()
endfunction()

# One line of what this configure builds.
function(tavim_print_summary)
  tavim_on_off(java "${TAVIM_BUILD_JAVA}")
  tavim_on_off(tests "${TAVIM_BUILD_TESTS}")
  tavim_on_off(java_tests "${TAVIM_JAVA_TESTS}")
  tavim_on_off(bench "${TAVIM_BUILD_BENCH}")
  tavim_on_off(fuzz "${TAVIM_BUILD_FUZZ}")
  tavim_on_off(tools "${TAVIM_TOOLS_ON}")
  tavim_on_off(docs "${TAVIM_DOCS_ON}")
  set(tests_text "tests ${tests}")
  if(TAVIM_BUILD_TESTS AND TAVIM_BUILD_JAVA AND NOT WIN32)
    string(APPEND tests_text " (Java tests ${java_tests})")
  endif()
  message(STATUS "TAVIM ${PROJECT_VERSION}: library on, tools ${tools}, Java bridge ${java}, ${tests_text}, "
                 "benchmarks ${bench}, fuzzers ${fuzz}, API reference ${docs}")
endfunction()
