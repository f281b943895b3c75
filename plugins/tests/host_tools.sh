#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The stock plugin hosts against the streaming API (run by ctest):
#   host_tools.sh applyplugin|lv2apply RATE CHANNELS LIMIT FLOOR BYPASS
#     runs the demo clip, converted to RATE Hz and CHANNELS channels (the right channel is
#     the clip reversed, so the channels differ), through the host and the plugin variant,
#     and holds the result against plugin_reference for the same controls
#   host_tools.sh analyseplugin | lv2info
#     checks the ports the host lists: names, ranges, defaults, the latency port
#   host_tools.sh exports
#     each plugin exports its format's entry point and nothing else (no adn_ symbol that
#     could clash with a host's own copy of the library)
#   host_tools.sh docs DOC
#     the latency table of DOC (docs/live.md) gives what the plugins report at each rate
# Environment: PLUGIN_BUILD (the plugins' build folder), REFERENCE (plugin_reference),
# DEMO (the clip), ATTEN_DEFAULT, FLOOR_DEFAULT, FLOOR_MAX, URI_MONO, URI_STEREO.
set -euo pipefail
ATTEN_DEFAULT=${ATTEN_DEFAULT%.0}  # hosts print 25, not 25.0
what=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ladspa_so="$PLUGIN_BUILD/ladspa/audiodenoise_ladspa.so"
export LADSPA_PATH="$PLUGIN_BUILD/ladspa" LV2_PATH="$PLUGIN_BUILD/lv2"

make_input() {  # RATE CHANNELS FORMAT(s16|f32) OUT
    local enc=(-b 16 -e signed-integer)
    [ "$3" = f32 ] && enc=(-b 32 -e floating-point)
    if [ "$2" = 1 ]; then
        sox -D "$DEMO" "${enc[@]}" "$4" rate -v "$1"
    else
        sox -D "$DEMO" "$work/rev.wav" reverse
        sox -D -M "$DEMO" "$work/rev.wav" "${enc[@]}" "$4" rate -v "$1"
    fi
}

expect() {  # TEXT PATTERN...: every pattern (an extended regex) occurs in TEXT
    local text=$1 p
    shift
    for p in "$@"; do
        grep -Eq -- "$p" <<<"$text" || { echo "missing: $p"; echo "$text"; exit 1; }
    done
}

case $what in
applyplugin)
    rate=$1 ch=$2 limit=$3 floor=$4 bypass=$5
    label=audiodenoise_mono
    [ "$ch" = 2 ] && label=audiodenoise_stereo
    make_input "$rate" "$ch" s16 "$work/in.wav"
    applyplugin "$work/in.wav" "$work/out.wav" "$ladspa_so" "$label" "$limit" "$floor" "$bypass"
    "$REFERENCE" process "$work/in.wav" "$work/ref.wav" --limit "$limit" --floor "$floor" --bypass "$bypass" --float
    # applyplugin writes 16-bit samples, rounding on its own: one step of 16 bits apart at most.
    "$REFERENCE" compare "$work/ref.wav" "$work/out.wav" --max-diff 3.1e-5 --min-rms 0.01
    ;;
lv2apply)
    rate=$1 ch=$2 limit=$3 floor=$4 bypass=$5
    uri=$URI_MONO
    [ "$ch" = 2 ] && uri=$URI_STEREO
    make_input "$rate" "$ch" f32 "$work/in.wav"
    lv2apply -i "$work/in.wav" -o "$work/out.wav" -c attenuation_limit "$limit" -c low_band_floor "$floor" \
        -c bypass "$bypass" "$uri"
    "$REFERENCE" process "$work/in.wav" "$work/ref.wav" --limit "$limit" --floor "$floor" --bypass "$bypass" --float
    # Float in, float out: the same samples exactly.
    "$REFERENCE" compare "$work/ref.wav" "$work/out.wav" --max-diff 0 --min-rms 0.01
    ;;
analyseplugin)
    out=$(analyseplugin "$ladspa_so")
    for label in audiodenoise_mono audiodenoise_stereo; do
        block=$(awk -v l="\"$label\"" '$0 ~ "Plugin Label: " l {p=1} p && /^$/ && seen {exit} p {print; seen=1}' <<<"$out")
        expect "$block" \
            "Environment: Normal or Hard Real-Time" \
            "Has activate\(\) Function: Yes" \
            "\"Attenuation limit \(dB\)\" input, control, 0 to 100, default $ATTEN_DEFAULT" \
            "\"Low-band floor\" input, control, 0 to $FLOOR_MAX, default $FLOOR_DEFAULT" \
            "\"Bypass\" input, control, toggled, default 0" \
            "\"latency\" output, control"
    done
    expect "$out" '"Input" input, audio' '"Output" output, audio' \
        '"Input \(Left\)" input, audio' '"Input \(Right\)" input, audio' \
        '"Output \(Left\)" output, audio' '"Output \(Right\)" output, audio'
    ;;
lv2info)
    for uri in "$URI_MONO" "$URI_STEREO"; do
        out=$(lv2info "$uri")
        # One port's block: from its "Port N:" line to the next.
        port() { awk -v s="Symbol: *$1\$" '/^\tPort [0-9]+:/ {if (hit) exit; buf=""} {buf=buf $0 "\n"} $0 ~ s {hit=1} END {if (hit) printf "%s", buf}' <<<"$out"; }
        expect "$(port attenuation_limit)" "Minimum: *0\.0+$" "Maximum: *100\.0+$" "Default: *${ATTEN_DEFAULT}(\.0+)?$"
        expect "$(port low_band_floor)" "Minimum: *0\.0+$" "Maximum: *${FLOOR_MAX}0*$" "Default: *${FLOOR_DEFAULT}0*$"
        expect "$(port bypass)" "lv2core#toggled" "Default: *0(\.0+)?$"
        expect "$(port latency)" "lv2core#OutputPort" "lv2core#ControlPort" "lv2core#reportsLatency" \
            "Designation: *http://lv2plug.in/ns/lv2core#latency"
        expect "$out" "hardRTCapable" "Latency: *latency|Has latency: *yes|reportsLatency"
    done
    ;;
exports)
    for so in "$ladspa_so:ladspa_descriptor" "$PLUGIN_BUILD/lv2/audiodenoise.lv2/audiodenoise_lv2.so:lv2_descriptor"; do
        got=$(nm -D --defined-only "${so%%:*}" | awk '{print $3}' | sort | tr '\n' ' ')
        [ "$got" = "${so##*:} " ] || { echo "${so%%:*} exports: $got"; exit 1; }
    done
    ;;
docs)
    rows=$(grep -E '^\| [0-9.]+ kHz \| [0-9]+ \| [0-9.]+ \|$' "$1")
    [ "$(wc -l <<<"$rows")" -ge 5 ] || { echo "no latency table in $1"; exit 1; }
    while IFS='|' read -r _ khz frames ms _; do
        rate=$(awk -v k="${khz% kHz }" 'BEGIN {printf "%d", k * 1000}')
        sox -n -r "$rate" -c 1 -b 16 "$work/z.wav" trim 0 0.05
        got=$("$REFERENCE" process "$work/z.wav" "$work/zz.wav" | awk '/^latency/ {print $2}')
        want_ms=$(awk -v f="$got" -v r="$rate" 'BEGIN {printf "%.1f", 1000 * f / r}')
        [ "$got" = "${frames// /}" ] && [ "$want_ms" = "${ms// /}" ] ||
            { echo "$1 says $khz: $frames frames, $ms ms; the plugins report $got frames ($want_ms ms)"; exit 1; }
    done <<<"$rows"
    ;;
*)
    echo "unknown check: $what" >&2
    exit 2
    ;;
esac
