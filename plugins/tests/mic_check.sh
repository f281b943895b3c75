#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# audiodenoise-mic against a headless sound server (run by ctest):
#   mic_check.sh pipewire MIC REFERENCE DEMO
#     Debian's pipewire and wireplumber on a session bus of their own, with their own runtime
#     and configuration folders: enable makes the chain's nodes, and the demo clip played into
#     the chain comes out of the new source as the streaming API makes it; a second enable
#     changes nothing; new controls restart the chain with them; a named source that goes
#     away shows in status, and disable still removes everything; bad input is refused with
#     a message (unknown source, plugin not installed, no sound server).
#   mic_check.sh pulseaudio MIC
#     Debian's pulseaudio, without PipeWire: enable loads the four modules and the source
#     appears, a second enable changes nothing, a source that goes away shows in status,
#     disable unloads the modules by their ids.
# Environment: ATTEN_DEFAULT and FLOOR_DEFAULT, the controls' defaults as the command states them.
set -euo pipefail
mode=$1 mic=$2

if [ "${3:-}" != --inside ] && [ "${5:-}" != --inside ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/run" "$work/config" "$work/home"
    chmod 700 "$work/run"
    # The command must not reach a user manager of the machine running the tests.
    WORK=$work XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config HOME=$work/home \
        AUDIODENOISE_MIC_NO_SYSTEMD=1 PULSE_SERVER=unix:$work/run/pulse/native \
        timeout -k 5 200 dbus-run-session -- bash "$0" "$@" --inside
    exit
fi

pids=()
finish() {
    local rc=$?
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    # The chain the command started in the background, whatever became of the checks.
    [ -f "$XDG_RUNTIME_DIR/audiodenoise-mic.pid" ] && kill "$(cat "$XDG_RUNTIME_DIR/audiodenoise-mic.pid")" 2>/dev/null
    for p in "$WORK"/systemctl.log.d/*.pid; do [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null; done
    wait 2>/dev/null || true
    if [ $rc -ne 0 ]; then
        for log in "$WORK"/*.log "$XDG_RUNTIME_DIR"/audiodenoise-mic.log; do
            [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
        done
    fi
    exit $rc
}
trap finish EXIT

# run EXPECTED_RC PATTERN -- ARGS...: the command exits with EXPECTED_RC and prints PATTERN.
run() {
    local want=$1 pattern=$2 out rc=0
    shift 3
    out=$("$mic" "$@" 2>&1) || rc=$?
    echo "\$ audiodenoise-mic $* -> $rc: $out"
    [ "$rc" = "$want" ] || { echo "FAIL: exit status $rc, not $want"; exit 1; }
    printf %s "$out" | tr "\n" " " | grep -E -- "$pattern" >/dev/null || { echo "FAIL: the output lacks /$pattern/"; exit 1; }
}
conf=$XDG_CONFIG_HOME/pipewire/audiodenoise-mic.conf

if [ "$mode" = pulseaudio ]; then
    mkdir -p "$WORK/pa"
    cat >"$WORK/pa/default.pa" <<EOF
load-module module-native-protocol-unix
load-module module-null-sink sink_name=speaker
load-module module-null-source source_name=fake_mic
load-module module-null-source source_name=other_mic
set-default-source fake_mic
EOF
    pulseaudio -n -F "$WORK/pa/default.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit \
        --use-pid-file=no >"$WORK/pulseaudio.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info | grep -E 'Server (Name|Version)'
    modules() { pactl list short modules | grep -cE 'module-(null-sink|ladspa-sink|loopback|remap-source).*audiodenoise' || true; }

    run 3 '^disabled \(PulseAudio\)' -- status
    run 1 "unknown source 'no_such_mic'.*fake_mic" -- enable --source no_such_mic
    [ "$(modules)" = 0 ] || { echo "FAIL: a refused enable left modules behind"; exit 1; }
    manual=$(pactl load-module module-null-source source_name=audiodenoise_source)
    run 1 'a source named audiodenoise_source is already there' -- enable
    pactl unload-module "$manual"
    run 0 'enabled: .* listens to fake_mic \(PulseAudio\)' -- enable
    pactl list short sources | grep 'audiodenoise_source' >/dev/null || { echo "FAIL: no audiodenoise_source"; exit 1; }
    [ "$(modules)" = 4 ] || { echo "FAIL: $(modules) modules, not 4"; exit 1; }
    ids=$(pactl list short modules | awk '{print $1}' | tr '\n' ' ')
    run 0 'nothing changed' -- enable
    [ "$(pactl list short modules | awk '{print $1}' | tr '\n' ' ')" = "$ids" ] || { echo "FAIL: the second enable reloaded"; exit 1; }
    run 0 "active \(PulseAudio.*source: fake_mic.*attenuation limit ${ATTEN_DEFAULT%.0}(\.0)? dB.*latency: 2167 frames" -- status
    run 0 'listens to other_mic' -- enable --source other_mic --attenuation-limit 40
    pactl list short modules | grep 'control=40,' >/dev/null || { echo "FAIL: the new limit is not loaded"; exit 1; }
    [ "$(modules)" = 4 ] || { echo "FAIL: $(modules) modules after the change, not 4"; exit 1; }
    pactl unload-module "$(pactl list short modules | awk '/module-null-source.*other_mic/ {print $1}')"
    run 3 'the source other_mic is gone' -- status
    run 0 '^audiodenoise-mic: disabled' -- disable
    [ "$(modules)" = 0 ] || { echo "FAIL: $(modules) modules left after disable"; exit 1; }
    pactl list short sources | grep audiodenoise >/dev/null && { echo "FAIL: the source is still there"; exit 1; }
    run 0 'not enabled' -- disable
    echo "PulseAudio: enable, status, disable as expected"
    exit 0
fi

reference=$3 demo=$4
# shellcheck source=pipewire_chain.sh
source "$(dirname "$0")/pipewire_chain.sh"
start_pipewire
for _ in $(seq 50); do timeout 5 pw-cli info 0 >/dev/null 2>&1 && break; sleep 0.1; done
nodes() { timeout 5 pw-cli ls Node 2>/dev/null || true; }
has_node() { nodes | grep "node.name = \"$1\"" >/dev/null; }
chain_pid() { cat "$XDG_RUNTIME_DIR/audiodenoise-mic.pid"; }

run 3 '^disabled \(PipeWire\)' -- status
run 2 'must be a number from 0 to 100' -- enable --attenuation-limit loud
run 2 'only enable takes options' -- status --floor 0.1
run 1 "unknown source 'no_such_mic'" -- enable --source no_such_mic
[ -e "$conf" ] && { echo "FAIL: a refused enable left $conf"; exit 1; }
sed 's|plugin = ".*"|plugin = "/nonexistent/audiodenoise_ladspa.so"|' "$(sed -n 's/^template=${AUDIODENOISE_MIC_TEMPLATE:-"\(.*\)"}$/\1/p' "$mic")" >"$WORK/broken.conf"
AUDIODENOISE_MIC_TEMPLATE=$WORK/broken.conf run 1 'plugin /nonexistent/audiodenoise_ladspa.so is not installed.*audiodenoise-plugins' -- enable
(unset PULSE_SERVER; XDG_RUNTIME_DIR=$WORK/nowhere PULSE_SERVER=unix:$WORK/nowhere run 1 'neither PipeWire nor PulseAudio runs' -- enable)

# A source of that name made another way (the set-up by hand) is left alone.
pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = audiodenoise_source media.class = Audio/Source/Virtual audio.position = [ MONO ] object.linger = true }' >/dev/null
for _ in $(seq 50); do has_node audiodenoise_source && break; sleep 0.1; done
run 1 'a source named audiodenoise_source is already there' -- enable
[ -e "$conf" ] && { echo "FAIL: a refused enable left $conf"; exit 1; }
pw-cli destroy "$(nodes | awk '/^[\t ]*id [0-9]+,/ {id = $2} /node.name = "audiodenoise_source"/ {sub(",", "", id); print id}')" >/dev/null
for _ in $(seq 50); do has_node audiodenoise_source || break; sleep 0.1; done

# Enabled: the chain's nodes, and a clip through it as the streaming API makes it.
run 0 'enabled: .* listens to the default source' -- enable
has_node audiodenoise_source && has_node capture.audiodenoise_source || { echo "FAIL: no chain nodes"; nodes; exit 1; }
[ -f "$conf" ] || { echo "FAIL: no $conf"; exit 1; }
sox -D "$demo" -b 32 -e floating-point "$WORK/in.wav" rate -v 48000
# As in the filter-chain check: a run that lost a graph cycle on a loaded machine is played again.
matched=0
for attempt in 1 2 3; do
    if through_chain "$ATTEN_DEFAULT" "$FLOOR_DEFAULT"; then matched=1; break; fi
    echo "attempt $attempt: the recording does not match the streaming API"
done
[ $matched = 1 ] || exit 1

# A second enable is a no-op: the same process, the same file.
pid=$(chain_pid) stamp=$(stat -c %Y.%s "$conf")
sleep 1
run 0 'already enabled with these settings; nothing changed' -- enable
[ "$(chain_pid)" = "$pid" ] && [ "$(stat -c %Y.%s "$conf")" = "$stamp" ] || { echo "FAIL: the second enable changed something"; exit 1; }
run 0 'active \(PipeWire, a background process\).*source: the default source.*latency: 2167 frames \(45.1 ms\) at 48000 Hz' -- status

# New controls: the chain restarts with them, and the clip comes out as the API makes it then.
run 0 'enabled' -- enable --attenuation-limit 40
[ "$(chain_pid)" != "$pid" ] || { echo "FAIL: the chain was not restarted"; exit 1; }
grep -q '"Attenuation limit (dB)" = 40$' "$conf" || { echo "FAIL: the limit is not in $conf"; exit 1; }
for _ in $(seq 100); do has_node capture.audiodenoise_source && break; sleep 0.1; done
matched=0
for attempt in 1 2 3; do
    if through_chain 40 "$FLOOR_DEFAULT"; then matched=1; break; fi
    echo "attempt $attempt: the recording does not match the streaming API at 40 dB"
done
[ $matched = 1 ] || exit 1

# A named source that goes away: status says so, disable still removes everything.
pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = fake_mic media.class = Audio/Source/Virtual audio.position = [ MONO ] object.linger = true }' >/dev/null
for _ in $(seq 50); do has_node fake_mic && break; sleep 0.1; done
run 0 'listens to fake_mic' -- enable --source fake_mic
run 0 'source: fake_mic controls' -- status
pw-cli destroy "$(nodes | awk '/^[\t ]*id [0-9]+,/ {id = $2} /node.name = "fake_mic"/ {sub(",", "", id); print id}')" >/dev/null
for _ in $(seq 50); do has_node fake_mic || break; sleep 0.1; done
run 3 'fake_mic is gone' -- status
pid=$(chain_pid)
run 0 '^audiodenoise-mic: disabled$' -- disable
for _ in $(seq 50); do has_node audiodenoise_source || break; sleep 0.1; done
has_node audiodenoise_source && { echo "FAIL: the source outlived disable"; exit 1; }
kill -0 "$pid" 2>/dev/null && { echo "FAIL: the chain process outlived disable"; exit 1; }
left=$(find "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" -name 'audiodenoise-mic*')
[ -z "$left" ] || { echo "FAIL: disable left $left"; exit 1; }
run 0 'not enabled; nothing to do' -- disable
run 3 '^disabled' -- status

# Where a systemd user manager runs, the chain is its user service. No manager runs here: a
# stand-in systemctl (fake_systemctl.sh) logs the calls and runs the unit's ExecStart.
mkdir -p "$WORK/bin"
cp "$(dirname "$0")/fake_systemctl.sh" "$WORK/bin/systemctl"
chmod +x "$WORK/bin/systemctl"
export FAKE_SYSTEMCTL_LOG=$WORK/systemctl.log
unit=$XDG_CONFIG_HOME/systemd/user/audiodenoise-mic.service
(
    unset AUDIODENOISE_MIC_NO_SYSTEMD
    export PATH=$WORK/bin:$PATH
    run 0 'enabled' -- enable
    grep -qx "ExecStart=$(command -v pipewire) -c $conf" "$unit" && grep -qx 'WantedBy=pipewire.service' "$unit" &&
        grep -qx 'BindsTo=pipewire.service' "$unit" || { echo "FAIL: the unit"; cat "$unit"; exit 1; }
    for want in 'systemctl --user daemon-reload' 'systemctl --user enable audiodenoise-mic.service' \
        'systemctl --user restart audiodenoise-mic.service'; do
        grep -qx "$want" "$FAKE_SYSTEMCTL_LOG" || { echo "FAIL: no '$want'"; cat "$FAKE_SYSTEMCTL_LOG"; exit 1; }
    done
    [ -e "$XDG_RUNTIME_DIR/audiodenoise-mic.pid" ] && { echo "FAIL: a background process beside the service"; exit 1; }
    has_node audiodenoise_source || { echo "FAIL: the service made no source"; exit 1; }
    run 0 'active \(PipeWire, the user service audiodenoise-mic.service\)' -- status
    restarts=$(grep -c restart "$FAKE_SYSTEMCTL_LOG")
    run 0 'nothing changed' -- enable
    [ "$(grep -c restart "$FAKE_SYSTEMCTL_LOG")" = "$restarts" ] || { echo "FAIL: the second enable restarted"; exit 1; }
    run 0 '^audiodenoise-mic: disabled$' -- disable
    grep -qx 'systemctl --user disable --now audiodenoise-mic.service' "$FAKE_SYSTEMCTL_LOG" ||
        { echo "FAIL: disable did not stop the service"; exit 1; }
    [ -e "$unit" ] || [ -e "$conf" ] && { echo "FAIL: disable left the unit or the configuration"; exit 1; }
    for _ in $(seq 50); do has_node audiodenoise_source || break; sleep 0.1; done
    has_node audiodenoise_source && { echo "FAIL: the source outlived the service"; exit 1; }
    exit 0
) || exit 1
echo "PipeWire: enable, status, disable as expected, as a background process and as a user service"
