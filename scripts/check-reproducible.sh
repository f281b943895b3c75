#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Two builds of the commit checked out, from two clones in different folders (and build
# folders of different names), must give byte-identical packages: the .debs, the Windows
# zips and the npm tarball. Nothing in them may name either folder. Run by scripts/test.sh
# after the set-up (it uses the cross-built dependencies in build-deps/).
#   JOBS=N  parallel compile jobs (default: the number of cores)
#   KEEP=1  keep the scratch folder (its path is printed)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/adn_repro_XXXXXX")
[ "${KEEP:-0}" = 1 ] && echo "reproducible: scratch folder $scratch" || trap 'rm -rf "$scratch"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }
commit=$(git -C "$root" rev-parse HEAD) || { echo "reproducible: $root is not a git checkout" >&2; exit 2; }
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "reproducible: the tree has uncommitted changes; both builds take the commit $commit"
fi
export AUDIODENOISE_WIN32_DEPS=${AUDIODENOISE_WIN32_DEPS:-$root/build-deps/win32}
export AUDIODENOISE_WIN64_DEPS=${AUDIODENOISE_WIN64_DEPS:-$root/build-deps/win64}
export AUDIODENOISE_WASM_DEPS=${AUDIODENOISE_WASM_DEPS:-$root/build-deps/wasm}

# build SRC BUILDNAME OUT: the packaged parts only (no tests, benchmarks or training).
build() {
  local src=$1 name=$2 out=$3 log=$3/log
  mkdir -p "$out"
  git clone -q --no-local "$root" "$src" && git -C "$src" checkout -q --detach "$commit" || return 1
  (
    cd "$src" &&
      cmake -S . -B "$name-native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUDIODENOISE_BUILD_TESTS=OFF \
        -DAUDIODENOISE_BUILD_TRAINING=OFF &&
      cmake --build "$name-native" -j "$jobs" &&
      (cd "$name-native" && cpack -G DEB -B "$out/deb") &&
      for arch in win32 win64; do
        cmake --preset "$arch" -B "$name-$arch" -DAUDIODENOISE_BUILD_TESTS=OFF &&
          cmake --build "$name-$arch" -j "$jobs" &&
          (cd "$name-$arch" && cpack -G ZIP -B "$out/zip") || exit 1
      done &&
      cmake --preset wasm -B "$name-wasm" && cmake --build "$name-wasm" -j "$jobs" &&
      mkdir -p "$out/npm" && (cd "$name-wasm/web/package" && npm pack --pack-destination "$out/npm")
  ) >"$log" 2>&1 || { tail -n 30 "$log"; return 1; }
}

echo "reproducible: building $commit twice"
build "$scratch/one/src" build "$scratch/one" || { echo "FAIL: the first build"; exit 1; }
build "$scratch/two/somewhere/else/audiodenoise" out "$scratch/two" || { echo "FAIL: the second build"; exit 1; }

n=0
for f in "$scratch"/one/deb/*.deb "$scratch"/one/zip/*.zip "$scratch"/one/npm/*.tgz; do
  [ -e "$f" ] || continue
  rel=${f#"$scratch"/one/}
  n=$((n + 1))
  if cmp -s "$f" "$scratch/two/$rel"; then
    printf '  %-48s identical\n' "$(basename "$f")"
  else
    failed "$(basename "$f") differs between the two builds"
  fi
  # No folder of either build inside, compressed or not.
  dir=$scratch/unpacked/$n
  mkdir -p "$dir"
  case "$f" in
    *.deb) dpkg-deb -x "$f" "$dir" ;;
    *.zip) unzip -q "$f" -d "$dir" ;;
    *.tgz) tar -xzf "$f" -C "$dir" ;;
  esac
  if grep -rlaF -e "$scratch/one" -e "$scratch/two" "$dir" >/dev/null; then
    failed "$(basename "$f") names a build folder: $(grep -rlaF -e "$scratch/one" -e "$scratch/two" "$dir" | head -n 3)"
  fi
done
for want in deb zip npm; do
  ls "$scratch/one/$want"/* >/dev/null 2>&1 || failed "the builds made no $want artefacts"
done
[ "$fail" -eq 0 ] && echo "reproducible: $n artefacts identical in both builds, none names its build folder"
exit "$fail"
