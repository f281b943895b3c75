#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The commands of docs/hosts.md, run as written (run by ctest):
#   host_recipes.sh DOC NAME [s16]
# takes the shell block that follows "<!-- tested: NAME -->" in DOC, runs it in a scratch
# folder whose noisy.wav is the demo clip at 48 kHz (32-bit float, mono; 16-bit with s16),
# with the hosts' search paths on the build tree, and holds clean.wav against the streaming
# API (plugin_reference) with the controls the command sets, lined up as the host writes it.
# Environment: PLUGIN_BUILD (the plugins' build folder), REFERENCE (plugin_reference),
# DEMO (the clip), GST_ELEMENT_DIR (the GStreamer element's build folder, for gst-element),
# ATTEN_DEFAULT and FLOOR_DEFAULT (the controls' defaults, as a plugin port holds them).
set -euo pipefail
doc=$1 name=$2 format=${3:-f32}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LADSPA_PATH="$PLUGIN_BUILD/ladspa" LV2_PATH="$PLUGIN_BUILD/lv2"
export GST_PLUGIN_PATH=${GST_ELEMENT_DIR:-} GST_REGISTRY="$work/registry.bin" HOME="$work"

block=$(awk -v m="<!-- tested: $name -->" '
    $0 == m {armed = 1; next}
    armed && /^```/ {if (inside) exit; inside = 1; next}
    inside {print}' "$doc")
[ -n "$block" ] || { echo "$doc has no block marked '$name'"; exit 1; }
echo "+ $block"

# How each host lines its output up, the controls the command sets, and how close it comes:
# a float host writing floats matches exactly, one writing 16 bits within a rounding step,
# sox (32-bit integers inside) within its conversions.
case $name in
gst-element) align=--drain tolerance=0 ;;
gst-ladspa | gst-lv2) align="" tolerance=0 ;;
ffmpeg-ladspa) align=--compensate tolerance=3.1e-5 ;;
ffmpeg-lv2) align="" tolerance=3.1e-5 ;;
sox-ladspa) align=--compensate tolerance=1e-7 ;;
*) echo "no check for '$name'"; exit 2 ;;
esac
cd "$work"
sample=(-b 32 -e floating-point) kind=""
# 16-bit input: a host that takes it as it is (the element) denoises it through the 16-bit call.
[ "$format" = s16 ] && sample=(-b 16 -e signed-integer) kind=--s16
sox -D "$DEMO" "${sample[@]}" noisy.wav rate -v 48000
bash -euo pipefail -c "$block" </dev/null >"$work/host.log" 2>&1 || { cat "$work/host.log"; exit 1; }
# shellcheck disable=SC2086  # align and kind are one option or none
"$REFERENCE" process noisy.wav reference.wav --limit "$ATTEN_DEFAULT" --floor "$FLOOR_DEFAULT" --bypass 0 --float $align $kind
"$REFERENCE" compare reference.wav clean.wav --max-diff "$tolerance" --min-rms 0.01
