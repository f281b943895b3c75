#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Windows zip as a user gets it: cpack in the build folder, unpacked elsewhere. It holds
# every part the readme names; its audiodenoise.exe runs from there under Wine (finding its
# DLLs beside it) and writes what the build tree's does; its LADSPA DLL loads in a host.
# usage: test_zip.sh BUILD_DIR WINE_RUN LADSPA_HOST SOURCE_DIR
set -uo pipefail
build=$1 wine_run=$2 host=$3 src=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/adn_winzip_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }

(cd "$build" && cpack -G ZIP -B "$scratch/packages" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
zips=("$scratch"/packages/audiodenoise-*-win*.zip)
[ ${#zips[@]} -eq 1 ] && [ -e "${zips[0]}" ] || { echo "FAIL: cpack made no zip"; exit 1; }
zip=${zips[0]}
top=$(basename "$zip" .zip)
mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && unzip -q "$zip") || { echo "FAIL: the zip does not unpack"; exit 1; }
root=$scratch/unpacked/$top
[ -d "$root" ] || failed "the zip does not hold one folder $top"

for f in LICENSE NOTICE README.txt bin/audiodenoise.exe bin/audiodenoise.dll bin/audiodenoise_stream.dll \
  bin/tr_audiodenoise.dll bin/libsndfile-1.dll include/audiodenoise_stream.h include/audio_denoise.h \
  lib/libaudiodenoise.dll.a lib/libaudiodenoise_stream.dll.a lib/libtr_audiodenoise.dll.a \
  lib/cmake/audiodenoise/audiodenoiseConfig.cmake lib/pkgconfig/audiodenoise_stream.pc \
  lib/pkgconfig/audiodenoise.pc share/audiodenoise/models/default.tdnm ladspa/audiodenoise_ladspa.dll \
  licenses/libsndfile/COPYING licenses/mpg123/COPYING licenses/flac/COPYING.Xiph licenses/speexdsp/COPYING; do
  [ -s "$root/$f" ] || failed "the zip lacks $f"
done
bash "$src/tools/tests/package/check_licences.sh" "$src" "$zip" || failed "licence and notice"
# The readme names every file of bin/ and ladspa/ it ships.
for f in "$root"/bin/* "$root"/ladspa/*; do
  grep -qF "$(basename "$f")" "$root/README.txt" || failed "README.txt does not name $(basename "$f")"
done

cd "$scratch" || exit 1
"$wine_run" "$root/bin/audiodenoise.exe" -q "$src/demo/noisy_demo.wav" from_zip.wav ||
  failed "the zip's audiodenoise.exe exited $?"
"$wine_run" "$build/bin/audiodenoise.exe" -q "$src/demo/noisy_demo.wav" from_build.wav
cmp -s from_zip.wav from_build.wav || failed "the zip's audiodenoise.exe writes other bytes than the build's"
"$wine_run" "$host" "$root/ladspa/audiodenoise_ladspa.dll" || failed "the LADSPA DLL does not work in a host"

# The VST 3 bundle, when the build made one: laid out for this architecture, named in the
# readme, and the zip's module passes our own host's tests.
if [ -d "$build/plugins/vst3/audiodenoise.vst3" ]; then
  case $top in *-win32) arch=x86-win ;; *) arch=x86_64-win ;; esac
  module=$root/vst3/audiodenoise.vst3/Contents/$arch/audiodenoise.vst3
  for f in "$module" "$root/vst3/audiodenoise.vst3/Contents/Resources/moduleinfo.json"; do
    [ -s "$f" ] || failed "the zip lacks ${f#"$root"/}"
  done
  grep -qF 'vst3\audiodenoise.vst3' "$root/README.txt" || failed "README.txt does not name the VST 3 bundle"
  AUDIODENOISE_VST3_MODULE=$module "$wine_run" "$build/bin/test_vst3_host.exe" --gtest_brief=1 >"$scratch/vst3.log" 2>&1 ||
    { cat "$scratch/vst3.log"; failed "the zip's VST 3 module fails our host's tests"; }
fi

[ "$fail" -eq 0 ] && echo "the zip holds what its readme says, and its programs run"
exit "$fail"
