// SPDX-License-Identifier: BSD-3-Clause
// The audio worklet processor "audiodenoise": loaded with
//   await context.audioWorklet.addModule(import.meta.resolve('audiodenoise-wasm/worklet'))
// (createDenoiserNode does that) and created with processorOptions
//   { wasm: WebAssembly.Module | bytes, channels, attenuationLimitDb?, lowBandFloor?, bypass?,
//     model? } (a control left out: the library's default).
// Messages on its port: { type: 'attenuationLimitDb', value }, { type: 'lowBandFloor', value },
// { type: 'bypass', value },
// { type: 'reset' }; it answers { type: 'ready', latency } or { type: 'error', message }.
// The render path allocates nothing: the block goes through preallocated buffers.
import { createDenoiserSync } from './audiodenoise.js';

class AudiodenoiseProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const p = options.processorOptions || {};
    this.channels = p.channels || 1;
    this.denoiser = null;
    this.frames = 0;
    this.block = null;
    try {
      this.denoiser = createDenoiserSync({
        sampleRate, // the worklet scope's global: the context's rate
        channels: this.channels,
        attenuationLimitDb: p.attenuationLimitDb,
        lowBandFloor: p.lowBandFloor,
        bypass: p.bypass,
        model: p.model,
        wasm: p.wasm,
      });
      this.resize(128);
      this.port.postMessage({ type: 'ready', latency: this.denoiser.latency });
    } catch (e) {
      this.port.postMessage({ type: 'error', message: String(e && e.message || e) });
    }
    this.port.onmessage = (e) => {
      const d = this.denoiser;
      if (!d) return;
      try {
        if (e.data.type === 'attenuationLimitDb') d.attenuationLimitDb = e.data.value;
        else if (e.data.type === 'lowBandFloor') d.lowBandFloor = e.data.value;
        else if (e.data.type === 'bypass') d.bypass = e.data.value;
        else if (e.data.type === 'reset') d.reset();
      } catch (err) {
        this.port.postMessage({ type: 'error', message: String(err && err.message || err) });
      }
    };
  }

  resize(frames) {
    this.frames = frames;
    this.block = new Float32Array(frames * this.channels);
  }

  process(inputs, outputs) {
    const output = outputs[0];
    const d = this.denoiser;
    if (!d || !output || output.length === 0) return true;
    const input = inputs[0] || [];
    const n = output[0].length;
    const c = this.channels;
    if (n !== this.frames) this.resize(n); // only if the render quantum ever changes
    const block = this.block;
    // Interleave; a missing input channel (nothing connected yet) is silence, which keeps
    // the delay line moving.
    for (let ch = 0; ch < c; ch++) {
      const src = input[ch];
      if (src) for (let i = 0; i < n; i++) block[i * c + ch] = src[i];
      else for (let i = 0; i < n; i++) block[i * c + ch] = 0;
    }
    d.process(block, block);
    for (let ch = 0; ch < output.length; ch++) {
      const dst = output[ch];
      const from = ch < c ? ch : 0;
      for (let i = 0; i < n; i++) dst[i] = block[i * c + from];
    }
    return true;
  }
}

registerProcessor('audiodenoise', AudiodenoiseProcessor);
