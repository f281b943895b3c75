# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the checks that run the filter chain in a headless PipeWire of their own
# (pipewire_check.sh, mic_check.sh), inside their session bus. They set WORK (logs and
# files), reference (plugin_reference) and pids (what their exit trap ends).

# Debian's pipewire and wireplumber, logging to $WORK.
start_pipewire() {
    pipewire >"$WORK/pipewire.log" 2>&1 &
    pids+=("$!")
    for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
    wireplumber >"$WORK/wireplumber.log" 2>&1 &
    pids+=("$!")
}

# through_chain LIMIT FLOOR: records the chain's source while $WORK/in.wav (mono, 48 kHz)
# plays into its input, and holds the recording against the streaming API with those
# controls (plugin_reference stream).
through_chain() {
    rm -f "$WORK/recorded.wav"
    timeout 30 pw-cat --record --target audiodenoise_source --rate 48000 --channels 1 --channel-map mono \
        --format f32 -P '{ node.name = check.record }' "$WORK/recorded.wav" &
    local record=$!
    pids+=("$record")
    # Play only once the recorder is linked to the source, so that it hears the whole clip.
    for _ in $(seq 100); do timeout 5 pw-link -l 2>/dev/null | grep 'check.record:' >/dev/null && break; sleep 0.1; done
    timeout 30 pw-cat --playback --target capture.audiodenoise_source --channel-map mono \
        -P '{ node.name = check.play stream.dont-remix = true }' "$WORK/in.wav" || return 1
    sleep 0.5
    kill -INT "$record"
    wait "$record" || true
    "$reference" stream "$WORK/in.wav" "$WORK/recorded.wav" --limit "$1" --floor "$2"
}
