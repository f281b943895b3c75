#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The VST 3 plugin in Ardour (Debian's ardour package), run by ctest:
#   ardour_check.sh scan
#     Ardour's VST 3 scanner loads the bundle and lists its one class, as an effect with a
#     stereo main input and output, with no error
#   ardour_check.sh session RATE CHANNELS LIMIT FLOOR BYPASS [PARAM@SECOND=VALUE]...
#     a headless session on the dummy backend: one track with the plugin, the demo clip
#     (converted to RATE Hz and CHANNELS channels, the right channel the clip reversed) on
#     it, exported; Ardour must list the plugin's parameters (the voice activity as an
#     output) and latency as the plugin declares them, and the export must equal the streaming API's output for the same
#     input and controls (vst3_export_check), each automation step included
# Environment: BUNDLE (the built audiodenoise.vst3), SCANNER (Ardour's ardour-vst3-scanner),
# CLASS_ID, CHECK (vst3_export_check), DEMO (the clip), ATTEN_DEFAULT, FLOOR_DEFAULT, FLOOR_MAX.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
what=$1
shift
ardour_lib=/usr/lib/ardour7
scanner=${SCANNER:-$ardour_lib/ardour-vst3-scanner}
for tool in "$scanner" ardour7-lua sox soxi python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh vst3 installs it)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A home of its own: Ardour's configuration, plugin cache and the user's VST 3 folder,
# which is where the bundle goes, as a user would install it.
export HOME=$work/home
mkdir -p "$HOME/.vst3"
cp -r "$BUNDLE" "$HOME/.vst3/"
bundle=$HOME/.vst3/$(basename "$BUNDLE")
# Ardour takes the scanner's index only when it is newer than the module, by its whole-second
# time stamp: a module copied in the same second would count as changed since the scan.
find "$bundle" -exec touch -d @$(($(date +%s) - 60)) {} +

expect() {  # TEXT PATTERN...: every pattern (an extended regex) occurs in TEXT
    local text=$1 p
    shift
    for p in "$@"; do
        grep -Eq -- "$p" <<<"$text" || { echo "missing: $p"; echo "$text"; exit 1; }
    done
}

scan() {  # Ardour hosts only the plugins its scanner has indexed
    local out
    out=$(LD_LIBRARY_PATH=$ardour_lib "$scanner" -v -f "$bundle" 2>&1) || { echo "$out"; echo "scanner failed"; exit 1; }
    if grep -Eiq '\[error\]|\[warning\]|exception' <<<"$out"; then echo "$out"; echo "the scanner reported a problem"; exit 1; fi
    echo "$out"
}

case $what in
scan)
    out=$(scan)
    expect "$out" "Class count: 1" "Class: 0 'audiodenoise' 'Audio Module Class'" "Found Plugin: audiodenoise" \
        "uid=\"$CLASS_ID\"" 'category="Fx\|Restoration"' 'n_inputs="2"' 'n_outputs="2"' 'n_midi_inputs="0"'
    echo "$out"
    ;;
session)
    rate=$1 ch=$2 limit=$3 floor=$4 bypass=$5
    shift 5
    steps=("$@")
    scan >/dev/null
    mkdir -p "$HOME/.config/ardour7/export"
    cp "$here/ardour/float.preset" "$HOME/.config/ardour7/export/"
    preset=$(sed -n 's/.*<ExportPreset id="\([^"]*\)".*/\1/p' "$here/ardour/float.preset")

    in=$work/in.wav
    if [ "$ch" = 1 ]; then
        sox -D "$DEMO" -b 32 -e floating-point "$in" rate -v "$rate"
    else
        sox -D "$DEMO" "$work/rev.wav" reverse
        sox -D -M "$DEMO" "$work/rev.wav" -b 32 -e floating-point "$in" rate -v "$rate"
    fi
    out=$(cd "$work" && ardour7-lua "$here/ardour/session_create.lua" "$work/session" probe "$rate" "$ch" \
        "$CLASS_ID" "$limit" "$floor" "$bypass" "${steps[@]}" 2>&1) || { echo "$out"; exit 1; }
    expect "$out" "plugin audiodenoise by audiodenoise" \
        "param 0 'Attenuation limit' 0\.\.100 default ${ATTEN_DEFAULT%.0}$" \
        "param 1 'Low-band floor' 0\.\.${FLOOR_MAX} default ${FLOOR_DEFAULT}" \
        "param 2 'Bypass' 0\.\.1 default 0 toggled$" "param 3 'Voice activity' 0\.\.1 default 0 output$" \
        "param 4 'Speech gate' 0\.\.1 default 0 toggled$" "param 5 'Gate threshold' 0\.\.1 default 0\.5$" \
        "param 6 'Gate hold' 0\.\.1200 default 300$"
    latency=$(sed -n 's/^latency \([0-9]*\)$/\1/p' <<<"$out")
    frames=$(python3 "$here/ardour/session_add_audio.py" "$work/session" probe "$in")
    mkdir -p "$work/export"
    out=$(cd "$work" && ardour7-lua "$here/ardour/session_export.lua" "$work/session" probe "$work/export" \
        "$((frames + latency))" "$preset" 2>&1) || { echo "$out"; exit 1; }
    [ -f "$work/export/export.wav" ] || { echo "$out"; echo "no export written"; exit 1; }
    args=(--limit "$limit" --floor "$floor" --bypass "$bypass")
    for s in "${steps[@]}"; do  # PARAM@SECOND=VALUE as PARAM@FRAME=VALUE
        param=${s%%@*} rest=${s#*@}
        args+=(--step "$param@$(python3 -c "print(round(${rest%%=*} * $rate))")=${rest#*=}")
    done
    result=$("$CHECK" "$in" "$work/export/export.wav" "${args[@]}") || { echo "$result"; exit 1; }
    echo "$result"
    expect "$result" "^latency $latency frames$"
    ;;
*)
    echo "unknown check $what"
    exit 2
    ;;
esac
