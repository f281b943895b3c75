# Cross-build for 32-bit x86 Windows with Debian's mingw-w64 (posix threads, so std::thread
# and std::mutex work). Test executables run through Wine.
#   AUDIODENOISE_WIN32_PREFIX (cache) or AUDIODENOISE_WIN32_DEPS/prefix (environment): where the
#   cross-built libspeexdsp is installed; default <tree>/build-deps/win32/prefix, which
#   scripts/setup.d/win32.sh fills.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(_ad_host i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_ad_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_ad_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_ad_host}-windres)
set(CMAKE_AR ${_ad_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_ad_host}-ranlib CACHE FILEPATH "")

if(NOT AUDIODENOISE_WIN32_PREFIX)
  if(DEFINED ENV{AUDIODENOISE_WIN32_DEPS})
    set(_ad_deps "$ENV{AUDIODENOISE_WIN32_DEPS}/prefix")
  else()
    get_filename_component(_ad_deps "${CMAKE_CURRENT_LIST_DIR}/../build-deps/win32/prefix" ABSOLUTE)
  endif()
  # Cached, so that a later re-run of cmake finds the same prefix without the environment.
  set(AUDIODENOISE_WIN32_PREFIX "${_ad_deps}" CACHE PATH "Prefix of the cross-built dependencies")
endif()
set(_ad_deps "${AUDIODENOISE_WIN32_PREFIX}")
# The compiler checks re-read this file in their own projects: hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AUDIODENOISE_WIN32_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_ad_host} ${_ad_deps})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${_ad_deps}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# SSE2 arithmetic instead of x87, so float results match the 64-bit build bit for bit
# wherever the code does the same operations.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# The gcc runtime, libstdc++ and winpthread are linked in statically: the DLLs and the test
# programs then need only Windows' own DLLs and each other.
# (-static takes winpthread from its archive as well; Windows' own import libraries are
# archives too, so they still resolve.)
set(_ad_static "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_ad_static}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_ad_static}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_ad_static}")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
