// SPDX-License-Identifier: BSD-3-Clause
// Records its input's channels into buffers made up front (processorOptions.seconds long), so
// the render path allocates nothing. Messages: 'start', 'stop' (answered with
// { type: 'recording', channels: Float32Array[] }).
class RecorderProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const p = options.processorOptions || {};
    const frames = Math.ceil((p.seconds || 10) * sampleRate);
    this.buffers = Array.from({ length: p.channels || 2 }, () => new Float32Array(frames));
    this.length = 0;
    this.recording = false;
    this.port.onmessage = (e) => {
      if (e.data === 'start') {
        this.length = 0;
        this.recording = true;
      } else if (e.data === 'stop') {
        this.finish();
      }
    };
  }

  finish() {
    if (!this.recording) return;
    this.recording = false;
    this.port.postMessage({ type: 'recording', channels: this.buffers.map((b) => b.slice(0, this.length)) });
  }

  process(inputs) {
    if (!this.recording) return true;
    const input = inputs[0] || [];
    const room = this.buffers[0].length - this.length;
    const n = Math.min(room, input[0] ? input[0].length : 128);
    for (let ch = 0; ch < this.buffers.length; ch++) {
      const src = input[ch];
      const dst = this.buffers[ch];
      if (src) for (let i = 0; i < n; i++) dst[this.length + i] = src[i];
      else for (let i = 0; i < n; i++) dst[this.length + i] = 0;
    }
    this.length += n;
    if (this.length === this.buffers[0].length) this.finish();
    return true;
  }
}

registerProcessor('adn-demo-recorder', RecorderProcessor);
