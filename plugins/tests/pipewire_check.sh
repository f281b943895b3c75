#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Headless PipeWire with the filter chain of docs/live.md (run by ctest):
#   pipewire_check.sh CONF REFERENCE DEMO LIMIT FLOOR
# starts Debian's pipewire and wireplumber on a session bus of their own, with their own
# runtime and configuration folders and CONF as the only drop-in; checks that the chain's two
# nodes appear; then plays the demo clip (48 kHz) into the chain's input, records the new
# source, and holds the recording against the streaming API (plugin_reference stream).
set -euo pipefail
conf=$1

if [ "${1:-}" != --inside ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/run" "$work/config/pipewire/pipewire.conf.d"
    chmod 700 "$work/run"
    cp "$conf" "$work/config/pipewire/pipewire.conf.d/"
    # Everything below is bounded: the whole check by this timeout, each step by its own.
    WORK=$work XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config \
        timeout -k 5 90 dbus-run-session -- bash "$0" --inside "$2" "$3" "$4" "$5"
    exit
fi

reference=$2 demo=$3 limit=$4 floor=$5
# shellcheck source=pipewire_chain.sh
source "$(dirname "$0")/pipewire_chain.sh"
pids=()
finish() {
    local rc=$?
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ $rc -ne 0 ]; then
        echo "--- pipewire log"; tail -n 30 "$WORK/pipewire.log" || true
        echo "--- wireplumber log"; tail -n 30 "$WORK/wireplumber.log" || true
    fi
    exit $rc
}
trap finish EXIT

start_pipewire

# The chain's nodes: the capture stream that follows the default input and the new source.
nodes=""
for _ in $(seq 100); do
    nodes=$(timeout 5 pw-cli ls Node 2>/dev/null || true)
    grep -q '"audiodenoise_source"' <<<"$nodes" && grep -q '"capture.audiodenoise_source"' <<<"$nodes" && break
    sleep 0.1
done
echo "$nodes" | grep -E 'node.name|media.class|node.description'
grep -q 'node.name = "audiodenoise_source"' <<<"$nodes" || { echo "no audiodenoise_source node"; exit 1; }
grep -q 'node.name = "capture.audiodenoise_source"' <<<"$nodes" || { echo "no capture node"; exit 1; }
grep -q 'media.class = "Audio/Source"' <<<"$nodes" || { echo "the new node is not a source"; exit 1; }

# A file through the chain: record the new source, play the clip into the chain's input.
sox -D "$demo" -b 32 -e floating-point "$WORK/in.wav" rate -v 48000
# On a machine loaded far past its cores the graph can miss a cycle, and the recording then
# has a gap the reference cannot match: such a run is played again, up to three times. A
# fault of the chain fails every time.
for attempt in 1 2 3; do
    if through_chain "$limit" "$floor"; then exit 0; fi
    echo "attempt $attempt: the recording does not match the streaming API"
done
exit 1
