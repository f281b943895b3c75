#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The full CI run. It INSTALLS first: every Debian package the project lists (apt-get, as
# root), npm's modules for the web tests, and the cross-built libraries in build-deps/. Then it
# builds everything and runs every suite, stage by stage: native build and suite, sanitizers,
# 32-bit and 64-bit Windows under Wine, WebAssembly in node and chromium. Every optional part
# is required here (AUDIODENOISE_REQUIRE_ALL). To build and test without touching the system:
# cmake --workflow --preset native.
#   JOBS=N                        parallel compile and test jobs (default: the number of cores)
#   AUDIODENOISE_WERROR=ON        compiler warnings are errors, on every toolchain (CI)
#   AUDIODENOISE_CHECK_FORMAT=ON  a stage fails when a source differs from clang-format's layout (CI)
#   AUDIODENOISE_TEST_LOG=FILE    the full log (default build/test.log)
# The terminal shows each stage as it starts and one closing line with its counts; everything
# else goes to the log, and a failed stage's last lines are shown as well. The last line is
# "N passed, N failed" over all stages' tests; a stage that fails outside its tests (a build,
# the set-up) counts as one failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
case "$jobs" in '' | *[!0-9]* | 0)
  echo "test.sh: JOBS must be a positive number, not '$jobs'" >&2
  exit 2
  ;;
esac
export JOBS=$jobs CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs
export AUDIODENOISE_WERROR=${AUDIODENOISE_WERROR:-OFF} AUDIODENOISE_REQUIRE_ALL=ON
build="$root/build"
log=${AUDIODENOISE_TEST_LOG:-$build/test.log}
mkdir -p "$(dirname "$log")"
: >"$log"
echo "test.sh: full log in $log"

passed=0 failed=0 skipped=0
failed_stages=()
started=$SECONDS

# stage NAME COMMAND...: runs COMMAND with its output in the log and prints the stage's
# closing line; the counts come from the ctest summaries the stage wrote.
stage() {
  local name=$1
  shift
  local t0=$SECONDS from rc p=0 f=0 s=0 tests=0 line
  echo "== $name ($(date -u +%T), $jobs jobs)"
  printf '\n== test.sh: %s (%s)\n' "$name" "$(date -u +%T)" >>"$log"
  from=$(($(wc -l <"$log") + 1))
  (cd "$root" && "$@") >>"$log" 2>&1
  rc=$?
  while IFS= read -r line; do
    if [[ $line =~ ^[0-9]+%\ tests\ passed,\ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
      f=$((f + BASH_REMATCH[1]))
      p=$((p + BASH_REMATCH[2] - BASH_REMATCH[1]))
      tests=1
    elif [[ $line =~ ^[[:space:]]+[0-9]+\ -\ .*\((Skipped|Disabled)\)$ ]]; then
      s=$((s + 1))
    fi
  done < <(tail -n "+$from" "$log")
  p=$((p - s))
  [ $rc -ne 0 ] && [ $f -eq 0 ] && f=1
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  if [ $rc -ne 0 ]; then
    failed_stages+=("$name")
    echo "   last lines of the log for $name:"
    tail -n "+$from" "$log" | tail -n 40 | sed 's/^/   | /'
  fi
  local verdict=ok
  [ $rc -ne 0 ] && verdict=FAILED
  if [ $tests = 1 ]; then
    echo "== $name: $p passed, $f failed$([ $s -gt 0 ] && echo ", $s skipped") ($((SECONDS - t0)) s)"
  else
    echo "== $name: $verdict ($((SECONDS - t0)) s)"
  fi
  return $rc
}

# skip NAME REASON: a stage that cannot run because one it needs failed.
skip() {
  echo "== $1: not run ($2)"
  printf '\n== test.sh: %s not run (%s)\n' "$1" "$2" >>"$log"
}

stage "set-up: installs missing packages (apt-get, npm, build-deps/)" bash scripts/setup.sh

if [ "${AUDIODENOISE_CHECK_FORMAT:-OFF}" = ON ]; then
  stage "format check (scripts/format.sh)" bash scripts/format.sh --check
fi

# PyTorch, GStreamer, Ardour, the media tools, PulseAudio and every other optional part are
# installed by the set-up above: here their tests must run, not skip.
native_configure() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUDIODENOISE_BUILD_BENCH=ON \
    -DAUDIODENOISE_REQUIRE_TORCH=ON -DAUDIODENOISE_REQUIRE_GSTREAMER=ON -DAUDIODENOISE_REQUIRE_ARDOUR=ON \
    -DAUDIODENOISE_REQUIRE_GSTREAMER_TOOLS=ON -DAUDIODENOISE_REQUIRE_MEDIA_HOSTS=ON -DAUDIODENOISE_REQUIRE_PULSEAUDIO=ON \
    -DAUDIODENOISE_REQUIRE_ALL=ON -DAUDIODENOISE_WERROR="$AUDIODENOISE_WERROR" &&
    cmake --build "$build" -j "$jobs"
}
native_ok=0
stage "native build" native_configure && native_ok=1
if [ $native_ok = 1 ]; then
  stage "native suite" ctest --test-dir "$build" --output-on-failure -j "$jobs"
else
  skip "native suite" "the native build failed"
fi

# Sanitizers (clang): the whole native suite and the fuzz drivers (each for a bounded
# time) under ASan+UBSan, the interface tests with threads under TSan. Any report fails.
stage "sanitizers: ASan+UBSan suite and fuzz drivers" bash scripts/sanitize.sh address
stage "sanitizers: TSan" bash scripts/sanitize.sh thread

# The same tree for 32- and 64-bit Windows; their tests run under Wine.
for preset in win32 win64; do
  if stage "$preset build" eval "cmake --preset $preset -DAUDIODENOISE_WERROR=$AUDIODENOISE_WERROR &&
      cmake --build --preset $preset -j $jobs"; then
    stage "$preset suite under Wine" ctest --preset "$preset" -j "$jobs"
  else
    skip "$preset suite under Wine" "its build failed"
  fi
done

# The browser build: the WebAssembly module, the npm package and the demo site, tested in node
# (against the native build above) and in headless chromium.
if [ $native_ok = 1 ]; then
  if stage "wasm build" eval "cmake --preset wasm -DAUDIODENOISE_NATIVE_BUILD='$build' -DAUDIODENOISE_REQUIRE_ALL=ON \
      -DAUDIODENOISE_WERROR=$AUDIODENOISE_WERROR && cmake --build --preset wasm -j $jobs"; then
    stage "wasm suite in node and chromium" ctest --preset wasm -j "$jobs"
  else
    skip "wasm suite in node and chromium" "its build failed"
  fi
else
  skip "wasm build and suite" "they test against the native build, which failed"
fi

# Two builds of this commit in other folders give byte-identical packages.
stage "reproducible packages (scripts/check-reproducible.sh)" bash scripts/check-reproducible.sh

echo
if [ ${#failed_stages[@]} -eq 0 ]; then
  echo "== test.sh: all stages passed in $((SECONDS - started)) s$([ $skipped -gt 0 ] && echo ", $skipped tests skipped")"
else
  echo "== test.sh: failed stages: $(printf '%s; ' "${failed_stages[@]}" | sed 's/; $//') (log: $log)"
fi
echo "$passed passed, $failed failed"
[ ${#failed_stages[@]} -eq 0 ]
