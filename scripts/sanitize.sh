#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Sanitizer stages of CI, also for use by hand:
#   scripts/sanitize.sh address   ASan+UBSan build, the native suite, then the fuzz drivers
#   scripts/sanitize.sh thread    TSan build of the interface and concurrency tests
#   scripts/sanitize.sh all       both
# AUDIODENOISE_FUZZ_SECONDS (default 45) bounds each fuzz driver's run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}  # JOBS=N limits parallel compile and test jobs
what=${1:-all}
prefix=${AUDIODENOISE_BUILD_PREFIX:-$root/build}  # build folders: <prefix>-asan, <prefix>-tsan
# AUDIODENOISE_WERROR=ON and AUDIODENOISE_REQUIRE_ALL=ON (as scripts/test.sh sets them) pass on.
common=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DAUDIODENOISE_BUILD_BENCH=OFF -DAUDIODENOISE_BUILD_TOOLS=OFF
        -DAUDIODENOISE_WERROR="${AUDIODENOISE_WERROR:-OFF}" -DAUDIODENOISE_REQUIRE_ALL="${AUDIODENOISE_REQUIRE_ALL:-OFF}")
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

stage() { echo "== $1 ($(date -u +%T))"; }

if [ "$what" = address ] || [ "$what" = all ]; then
  build="$prefix-asan"
  stage "ASan+UBSan build"
  # With the command-line tool (its suite runs it on real files), without the training tools.
  cmake -S "$root" -B "$build" "${common[@]}" -DAUDIODENOISE_SANITIZE=address -DAUDIODENOISE_BUILD_FUZZ=ON \
    -DAUDIODENOISE_BUILD_TOOLS=ON -DAUDIODENOISE_BUILD_TRAINING=OFF \
    -DAUDIODENOISE_FUZZ_SECONDS="${AUDIODENOISE_FUZZ_SECONDS:-45}"
  cmake --build "$build" -j "$jobs"
  stage "ASan+UBSan: native suite"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE fuzz
  stage "ASan+UBSan: fuzz drivers"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -L fuzz
fi

if [ "$what" = thread ] || [ "$what" = all ]; then
  build="$prefix-tsan"
  stage "TSan build"
  cmake -S "$root" -B "$build" "${common[@]}" -DAUDIODENOISE_SANITIZE=thread
  cmake --build "$build" -j "$jobs" --target test_interface test_concurrency test_tr_network test_stream test_vst3_host
  stage "TSan: interface, concurrency, shared-model, streaming and VST 3 host tests"
  # Not the allocation-failure case: under TSan the library's operator new is the
  # runtime's, which the test's replacement cannot reach.
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -R '^(Interface|Concurrency|SharedModel|Stream|Vst3Host)\.' -E '^Interface\.AllocationFailuresBecomeResults$'
fi
stage "sanitizers done"
