# SPDX-License-Identifier: BSD-3-Clause
# Shared part of the mingw-w64 toolchain files (toolchain-mingw-i686.cmake,
# toolchain-mingw-x86_64.cmake), which set before including it:
#   _ad_host       the compiler triplet (i686-w64-mingw32, x86_64-w64-mingw32)
#   _ad_deps_name  the folder of build-deps/ and the name in the variables below (win32, win64)
#   _ad_arch_flags compiler flags for the target
# Debian's mingw-w64 with posix threads, so std::thread and std::mutex work. Test executables
# run through Wine (cmake/wine-run.sh).
#   AUDIODENOISE_<NAME>_PREFIX (cache) or AUDIODENOISE_<NAME>_DEPS/prefix (environment): where
#   the cross-built libspeexdsp is installed; default <tree>/build-deps/<name>/prefix, which
#   scripts/setup.d/<name>.sh fills.
set(CMAKE_SYSTEM_NAME Windows)
string(TOUPPER "${_ad_deps_name}" _ad_upper)
set(_ad_prefix_var AUDIODENOISE_${_ad_upper}_PREFIX)

set(CMAKE_C_COMPILER ${_ad_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_ad_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_ad_host}-windres)
set(CMAKE_AR ${_ad_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_ad_host}-ranlib CACHE FILEPATH "")

if(NOT ${_ad_prefix_var})
  if(DEFINED ENV{AUDIODENOISE_${_ad_upper}_DEPS})
    set(_ad_deps "$ENV{AUDIODENOISE_${_ad_upper}_DEPS}/prefix")
  else()
    get_filename_component(_ad_deps "${CMAKE_CURRENT_LIST_DIR}/../build-deps/${_ad_deps_name}/prefix" ABSOLUTE)
  endif()
  # Cached, so that a later re-run of cmake finds the same prefix without the environment.
  set(${_ad_prefix_var} "${_ad_deps}" CACHE PATH "Prefix of the cross-built dependencies")
endif()
set(_ad_deps "${${_ad_prefix_var}}")
# The compiler checks re-read the toolchain file in their own projects: hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${_ad_prefix_var})

set(CMAKE_FIND_ROOT_PATH /usr/${_ad_host} ${_ad_deps})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${_ad_deps}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_C_FLAGS_INIT "${_ad_arch_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_ad_arch_flags}")

# The gcc runtime, libstdc++ and winpthread are linked in statically: the DLLs and the test
# programs then need only Windows' own DLLs and each other.
# (-static takes winpthread from its archive as well; Windows' own import libraries are
# archives too, so they still resolve.)
set(_ad_static "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_ad_static}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_ad_static}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_ad_static}")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
