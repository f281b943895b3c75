# SPDX-License-Identifier: BSD-3-Clause
# Cross-build for 32-bit x86 Windows with Debian's mingw-w64; libspeexdsp from
# build-deps/win32 (scripts/setup.d/win32.sh). See mingw-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(_ad_host i686-w64-mingw32)
set(_ad_deps_name win32)
# SSE2 arithmetic instead of x87, so float results match the 64-bit builds bit for bit
# wherever the code does the same operations.
set(_ad_arch_flags "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
