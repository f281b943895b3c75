#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# audiodenoise.exe under Wine against the native tool on the same inputs: files in every
# container it reads, standard input and output, raw PCM, a batch over worker processes,
# an output replaced in place, one named with backslashes and names outside ASCII, and the exit status of each
# failure. Lossless outputs must match byte for byte; decoded lossy inputs and outputs (whose
# codecs are built for the target with other instruction sets) within a stated tolerance.
# usage: test_exe.sh EXE NATIVE_TOOL WINE_RUN SOURCE_DIR PYTHON
set -uo pipefail
if [ $# -ne 5 ]; then
  echo "usage: $0 EXE NATIVE_TOOL WINE_RUN SOURCE_DIR PYTHON" >&2
  exit 2
fi
exe=$(realpath "$1") native=$(realpath "$2") wine_run=$(realpath "$3") src=$(realpath "$4") python=$5
if [ ! -x "$native" ]; then
  echo "FAIL: no native tool at $native: build the native tree first (cmake --preset native," \
    "or set AUDIODENOISE_NATIVE_BUILD)" >&2
  exit 1
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/adn_winexe_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
fail=0
failed() { echo "FAIL: $*"; fail=1; }
win() { "$wine_run" "$exe" "$@"; }

# Fixtures: the demo clip as it is, in other containers (converted by the native tool's
# bypass), and as 44.1 kHz stereo 24-bit and 48 kHz float WAV.
cp "$src/demo/noisy_demo.wav" demo.wav
"$python" - <<'EOF' || failed "could not write the WAV fixtures"
import struct, wave
with wave.open("demo.wav") as w:
    frames = w.readframes(w.getnframes())
mono = struct.unpack("<%dh" % (len(frames) // 2), frames)[:16000]
def header(fmt, channels, rate, bits, n):
    block = channels * bits // 8
    return (b"RIFF" + struct.pack("<I", 36 + n * block) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, fmt, channels, rate, rate * block, block, bits) +
            b"data" + struct.pack("<I", n * block))
with open("stereo24.wav", "wb") as f:
    f.write(header(1, 2, 44100, 24, len(mono)))
    for i, s in enumerate(mono):
        for v in (s * 256 + (i % 7), -s * 128):
            f.write(struct.pack("<i", v)[:3])
with open("float48.wav", "wb") as f:
    f.write(header(3, 1, 48000, 32, len(mono)))
    f.write(struct.pack("<%df" % len(mono), *[s / 65536.0 for s in mono]))
EOF
for ext in flac ogg opus mp3 aiff caf w64 au; do
  "$native" -q --bypass demo.wav "demo.$ext" || failed "native tool could not write demo.$ext"
done

# same_bytes NAME ARGS...: the tool's output file (last argument) from both builds.
same_bytes() {
  local name=$1
  shift
  local out=${!#} n=$(($# - 1))
  local args=("${@:1:$n}")
  "$native" -q "${args[@]}" "native_$out" || { failed "$name: the native tool failed"; return; }
  win -q "${args[@]}" "win_$out" || { failed "$name: audiodenoise.exe exited $?"; return; }
  cmp -s "native_$out" "win_$out" || failed "$name: audiodenoise.exe wrote other bytes than the native tool"
}
# close_audio NAME A B TOLERANCE: two files decode (natively) to the same length and
# samples within TOLERANCE of full scale.
close_audio() {
  "$native" -q --bypass "$2" "$2.check.wav" && "$native" -q --bypass "$3" "$3.check.wav" ||
    { failed "$1: an output does not decode"; return; }
  "$python" - "$2.check.wav" "$3.check.wav" "$4" <<'EOF' || failed "$1: outputs differ"
import array, sys, wave
def read(path):
    with wave.open(path) as w:
        a = array.array("h", w.readframes(w.getnframes()))
        return w.getframerate(), w.getnchannels(), a
ra, ca, a = read(sys.argv[1])
rb, cb, b = read(sys.argv[2])
tol = float(sys.argv[3]) * 32768
if (ra, ca, len(a)) != (rb, cb, len(b)):
    sys.exit("%s: %d Hz x %d, %d samples; %s: %d Hz x %d, %d samples" % (sys.argv[1], ra, ca, len(a), sys.argv[2], rb, cb, len(b)))
worst = max((abs(x - y) for x, y in zip(a, b)), default=0)
if worst > tol:
    sys.exit("largest difference %d steps, more than %.0f" % (worst, tol))
EOF
}

# Lossless in and out: identical bytes.
same_bytes "16 kHz mono WAV" demo.wav out.wav
same_bytes "44.1 kHz stereo 24-bit WAV to FLAC" stereo24.wav out.flac
same_bytes "48 kHz float WAV, first channel, mask, limit" --first-channel --mask 0.5 \
  --attenuation-limit 12 float48.wav out_float.wav
same_bytes "band gains, 7 ms blocks" --band-gains --block-ms 7 demo.wav out_bands.wav
for ext in flac aiff caf w64 au; do
  same_bytes "$ext input" "demo.$ext" "out_from_$ext.wav"
done
same_bytes "--format rf64" --format rf64 demo.wav out_rf64

# Lossy inputs: the decoders built for the target; lossy outputs: their encoders. The two
# builds' decoders differ in the last bits, and the network's gains follow the input, so the
# denoised outputs differ by more than the decoded inputs do (the mp3: 1 step decoded, 72
# denoised with v13); a decoder that went wrong would be thousands of steps out.
for ext in ogg opus mp3; do
  "$native" -q "demo.$ext" "native_lossy_in_$ext.wav" && win -q "demo.$ext" "win_lossy_in_$ext.wav" ||
    { failed "$ext input: a tool failed"; continue; }
  close_audio "$ext input" "native_lossy_in_$ext.wav" "win_lossy_in_$ext.wav" 0.004
done
for ext in ogg opus mp3; do
  "$native" -q demo.wav "native_lossy_out.$ext" && win -q demo.wav "win_lossy_out.$ext" ||
    { failed "$ext output: a tool failed"; continue; }
  close_audio "$ext output" "native_lossy_out.$ext" "win_lossy_out.$ext" 0.05
done

# Standard input and output: a WAV stream (the length is known from a file on standard
# input, not from a pipe), FLAC through a pipe (copied to a temporary first), raw PCM.
"$native" -q - - < demo.wav > native_pipe.wav && win -q - - < demo.wav > win_pipe.wav &&
  cmp -s native_pipe.wav win_pipe.wav || failed "WAV from a file on standard input to standard output"
cat demo.wav | "$native" -q - - | cat > native_pipe2.wav
cat demo.wav | win -q - - | cat > win_pipe2.wav
cmp -s native_pipe2.wav win_pipe2.wav || failed "WAV through pipes both ways"
cat demo.flac | win -q - win_pipe_flac.wav && cmp -s native_out_from_flac.wav win_pipe_flac.wav ||
  failed "FLAC through a pipe"
tail -c +45 demo.wav > demo.raw
"$native" -q --raw --rate 16000 --channels 1 - - < demo.raw > native.raw &&
  win -q --raw --rate 16000 --channels 1 - - < demo.raw > win.raw && cmp -s native.raw win.raw ||
  failed "raw PCM through standard input and output"

# A reader that quits early ends the exe quietly with status 6 (Windows has no SIGPIPE).
for fmt in wav ogg; do
  win --format "$fmt" demo.wav - 2>closed_err.txt | head -c 100 >/dev/null
  status=${PIPESTATUS[0]}
  [ "$status" -eq 6 ] && [ ! -s closed_err.txt ] ||
    failed "a closed pipe ($fmt): status $status, '$(cat closed_err.txt)'"
done

# An existing output is replaced; a folder named with backslashes is understood.
cp demo.wav win_again.wav
win -q demo.wav win_again.wav && cmp -s native_out.wav win_again.wav || failed "replacing an existing output"
mkdir -p sub
win -q demo.wav 'sub\named.wav' && cmp -s native_out.wav sub/named.wav || failed "an output named sub\\named.wav"
[ -z "$(find . sub -maxdepth 1 -name '.*.wav.*')" ] || failed "a temporary output was left behind"

# Names outside ASCII, in and out and in a batch's folders: the exe takes UTF-8 paths.
mkdir -p "wejście-日本"
cp demo.wav "wejście-日本/héllo.wav"
win -q "wejście-日本/héllo.wav" "wyjście-ß.wav" && cmp -s native_out.wav "wyjście-ß.wav" ||
  failed "a file named with letters outside ASCII"
win -q "wejście-日本" --out-dir "götterdämmerung" && cmp -s native_out.wav "götterdämmerung/héllo.wav" ||
  failed "a batch over a folder named with letters outside ASCII"

# A batch: two worker processes over a folder, mirrored under the output folder.
mkdir -p in/deeper
cp demo.wav in/a.wav
cp stereo24.wav in/deeper/b.wav
"$native" -q --jobs 2 in --out-dir native_batch || failed "native batch"
win -q --jobs 2 in --out-dir win_batch || failed "batch under Wine exited $?"
for f in a.wav deeper/b.wav; do
  cmp -s "native_batch/$f" "win_batch/$f" || failed "batch output $f"
done
printf 'not audio' > in/broken.wav
win -q --jobs 2 in --out-dir win_batch2 2> batch_err.txt
status=$?
[ "$status" -eq 8 ] && grep -q broken.wav batch_err.txt || failed "a batch with a bad file: status $status, $(cat batch_err.txt)"

# Failures end with the native tool's status.
printf 'not audio at all' > text.wav
for args in "missing.wav out.wav" "text.wav out.wav" "--mask 2 demo.wav out.wav" "demo.wav demo.wav" \
  "--model missing.tdnm demo.wav out.wav" "demo.wav out.unknown"; do
  # shellcheck disable=SC2086
  "$native" -q $args 2>/dev/null
  want=$?
  # shellcheck disable=SC2086
  win -q $args 2>/dev/null
  got=$?
  [ "$want" -ne 0 ] && [ "$got" -eq "$want" ] || failed "'$args': native status $want, audiodenoise.exe $got"
done

[ "$fail" -eq 0 ] && echo "audiodenoise.exe matches the native tool"
exit "$fail"
