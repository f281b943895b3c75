#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# gst-inspect-1.0 on the built element (run by ctest): gst_inspect_check.sh PLUGIN_SO ATTEN_DEFAULT
# With no other plugin in sight, so that every debug warning is the element's: the plugin
# loads, lists its one element with its properties and pad caps, and nothing warns (no
# GStreamer warning, no GLib critical).
set -euo pipefail
so=$1
atten_default=$2  # the attenuation limit's default, as gst-inspect prints it
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/none"
plugin_dir=$(dirname "$so")
export GST_PLUGIN_SYSTEM_PATH_1_0="$work/none" GST_PLUGIN_PATH="$plugin_dir" \
    GST_REGISTRY="$work/registry.bin" GST_DEBUG='*:2' GST_DEBUG_NO_COLOR=1
for what in audiodenoise "$so"; do
    if ! gst-inspect-1.0 "$what" >"$work/out" 2>"$work/err"; then
        cat "$work/out" "$work/err"
        echo "gst-inspect-1.0 $what failed"
        exit 1
    fi
    if [ -s "$work/err" ]; then
        cat "$work/err"
        echo "gst-inspect-1.0 $what warned"
        exit 1
    fi
done
gst-inspect-1.0 audiodenoise >"$work/out"
for want in 'Klass +Filter/Effect/Audio' 'Version +[0-9]+\.[0-9]+\.[0-9]+' 'License +BSD' \
    'format: \{ \(string\)F32LE, \(string\)S16LE \}' 'rate: \[ 8000, 192000 \]' 'channels: \[ 1, 8 \]' \
    '^  attenuation-limit +:' "Range: +0 - +100 Default: +${atten_default}( |$)" '^  low-band-floor +:' '^  bypass +:' \
    '^  channel-mode +:' '\(1\): first' '^  model +:' '^  latency +:' '^  nonfinite-samples +:' \
    '^  voice-activity-interval *:' '^  speech-gate +:' '^  gate-threshold +:' '^  gate-hold +:'; do
    grep -Eq -- "$want" "$work/out" || { cat "$work/out"; echo "missing: $want"; exit 1; }
done
gst-inspect-1.0 "$so" >"$work/plugin"
grep -Eq '^ +audiodenoise: Speech noise suppressor' "$work/plugin" ||
    { cat "$work/plugin"; echo "the plugin does not list the element"; exit 1; }
echo "gst-inspect-1.0: the element, its properties and caps, no warnings"
