# Cross-builds the Windows x86-64 libraries and tests with mingw-w64 (posix
# thread model, so std::thread, std::mutex and std::future work) and runs the
# test programs under Wine.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The runtime (libgcc, libstdc++, winpthreads) is linked statically, so the
# DLLs and programs need no mingw DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVIM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVIM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVIM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVIM_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${TAVIM_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${TAVIM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static makes the linker take libwinpthread.a rather than its import library.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The test programs run under Wine through the wrapper that cmake/Windows.cmake
# writes into the build directory (CMAKE_CROSSCOMPILING_EMULATOR).
