// SPDX-License-Identifier: BSD-3-Clause
// A recording through a denoiser with its delay taken out: the output lines up with the input
// and has its length (the last `latency` frames are pushed out with silence).
// channels: planar Float32Arrays of one length. onProgress(fraction) is called per chunk.
export function denoiseAligned(denoiser, channels, onProgress = () => {}) {
  const c = channels.length;
  const frames = channels[0].length;
  const latency = denoiser.latency;
  const total = frames + latency;
  const chunkFrames = Math.max(1, Math.round(denoiser.sampleRate / 4)); // 250 ms a step
  const block = new Float32Array(chunkFrames * c);
  const out = channels.map(() => new Float32Array(frames));
  for (let at = 0; at < total; at += chunkFrames) {
    const n = Math.min(chunkFrames, total - at);
    const view = n === chunkFrames ? block : block.subarray(0, n * c);
    for (let i = 0; i < n; i++) {
      const t = at + i;
      for (let ch = 0; ch < c; ch++) view[i * c + ch] = t < frames ? channels[ch][t] : 0;
    }
    denoiser.process(view, view);
    for (let i = 0; i < n; i++) {
      const t = at + i - latency;
      if (t < 0 || t >= frames) continue;
      for (let ch = 0; ch < c; ch++) out[ch][t] = view[i * c + ch];
    }
    onProgress(Math.min(1, (at + n) / total));
  }
  return out;
}
