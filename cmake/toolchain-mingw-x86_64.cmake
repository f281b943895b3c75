# SPDX-License-Identifier: BSD-3-Clause
# Cross-build for 64-bit x86 Windows with Debian's mingw-w64; libspeexdsp from
# build-deps/win64 (scripts/setup.d/win64.sh). See mingw-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_ad_host x86_64-w64-mingw32)
set(_ad_deps_name win64)
set(_ad_arch_flags "")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
