// SPDX-License-Identifier: BSD-3-Clause
// Denoises a whole recording off the page's thread, reporting progress.
// In:  { channels: Float32Array[] (planar), sampleRate, attenuationLimitDb, lowBandFloor }
// Out: { type: 'progress', done } ... then { type: 'done', channels: Float32Array[], latency, version }
//      or { type: 'error', message }.
import { createDenoiser } from './package/audiodenoise.js';
import { denoiseAligned } from './align.js';

self.onmessage = async (e) => {
  const { channels, sampleRate, attenuationLimitDb, lowBandFloor } = e.data;
  try {
    const denoiser = await createDenoiser({ sampleRate, channels: channels.length, attenuationLimitDb, lowBandFloor });
    const out = denoiseAligned(denoiser, channels, (done) => self.postMessage({ type: 'progress', done }));
    const latency = denoiser.latency;
    const version = denoiser.version;
    denoiser.destroy();
    self.postMessage({ type: 'done', channels: out, latency, version }, out.map((c) => c.buffer));
  } catch (err) {
    self.postMessage({ type: 'error', message: String(err && err.message || err) });
  }
};
