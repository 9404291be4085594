# Cross build of the client for 64-bit Windows with mingw-w64 on Debian.
#   P=$(scripts/windows/zavisimosti | tail -1)
#   TALVO_WINDOWS_PREFIX=$P cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The posix thread model of the compilers is the one with std::thread; the dependencies (OpenSSL, libcurl,
# GoogleTest, the header-only libraries) come from the prefix, programs (pkg-config, python) from the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALVO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVO_MINGW}-windres)

# The prefix comes from the environment on the first configure and is kept in the cache after it; the
# checks CMake compiles in projects of their own get it passed on.
if(NOT TALVO_WINDOWS_PREFIX AND DEFINED ENV{TALVO_WINDOWS_PREFIX})
  set(TALVO_WINDOWS_PREFIX "$ENV{TALVO_WINDOWS_PREFIX}" CACHE PATH "Windows dependency prefix (scripts/windows/zavisimosti)")
endif()
if(NOT TALVO_WINDOWS_PREFIX)
  message(FATAL_ERROR "TALVO_WINDOWS_PREFIX is not set: build the prefix with "
                      "P=$(scripts/windows/zavisimosti | tail -1) and pass TALVO_WINDOWS_PREFIX=$P")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVO_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${TALVO_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# The host's pkg-config reads only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${TALVO_WINDOWS_PREFIX}/lib/pkgconfig:${TALVO_WINDOWS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# libgcc, libstdc++ and winpthread linked in: the executables need no mingw DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests and generators run under Wine, in the caller's WINEPREFIX or in one of the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine;--prefix=${CMAKE_BINARY_DIR}/wine")
