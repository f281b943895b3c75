// SPDX-License-Identifier: BSD-3-Clause
// RNNoise (its 0.2 model, WebAssembly build) as a file denoiser.
// usage: node rnnoise_wav.mjs [--noop] IN.wav OUT.wav [IN.wav OUT.wav ...]
// Input must be 48 kHz mono 16-bit PCM; each file gets a fresh denoiser state.
// --noop does everything but the denoising (module load, state, file I/O), so
// that its CPU time can be subtracted from a real run.
import { readFileSync, writeFileSync } from 'node:fs';
import createModule from '@jitsi/rnnoise-wasm/dist/rnnoise-sync.js';

const FRAME = 480;  // 10 ms at 48 kHz, the only block size RNNoise takes

function readWav(path) {
  const b = readFileSync(path);
  if (b.toString('ascii', 0, 4) !== 'RIFF' || b.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error(`${path}: not a RIFF/WAVE file`);
  }
  let fmt = null;
  let pos = 12;
  while (pos + 8 <= b.length) {
    const id = b.toString('ascii', pos, pos + 4);
    const size = b.readUInt32LE(pos + 4);
    const body = pos + 8;
    if (id === 'fmt ') {
      fmt = { format: b.readUInt16LE(body), channels: b.readUInt16LE(body + 2),
              rate: b.readUInt32LE(body + 4), bits: b.readUInt16LE(body + 14) };
    } else if (id === 'data') {
      if (!fmt || fmt.format !== 1 || fmt.channels !== 1 || fmt.bits !== 16) {
        throw new Error(`${path}: need mono 16-bit PCM`);
      }
      const n = Math.floor(Math.min(size, b.length - body) / 2);
      const s = new Int16Array(n);
      for (let i = 0; i < n; i++) s[i] = b.readInt16LE(body + 2 * i);
      return { rate: fmt.rate, samples: s };
    }
    pos = body + size + (size & 1);
  }
  throw new Error(`${path}: no data chunk`);
}

function writeWav(path, rate, samples) {
  const b = Buffer.alloc(44 + 2 * samples.length);
  b.write('RIFF', 0, 'ascii');
  b.writeUInt32LE(36 + 2 * samples.length, 4);
  b.write('WAVEfmt ', 8, 'ascii');
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36, 'ascii');
  b.writeUInt32LE(2 * samples.length, 40);
  for (let i = 0; i < samples.length; i++) b.writeInt16LE(samples[i], 44 + 2 * i);
  writeFileSync(path, b);
}

const args = process.argv.slice(2);
const noop = args[0] === '--noop';
const files = noop ? args.slice(1) : args;
if (files.length === 0 || files.length % 2 !== 0) {
  console.error('usage: node rnnoise_wav.mjs [--noop] IN.wav OUT.wav [IN.wav OUT.wav ...]');
  process.exit(2);
}

const M = createModule();
await M.ready;
const buf = M._malloc(FRAME * 4);

for (let f = 0; f < files.length; f += 2) {
  const { rate, samples } = readWav(files[f]);
  if (rate !== 48000) throw new Error(`${files[f]}: expected 48000 Hz, got ${rate}`);
  const out = new Int16Array(samples.length);
  const state = M._rnnoise_create(0);
  for (let start = 0; start < samples.length; start += FRAME) {
    const count = Math.min(FRAME, samples.length - start);
    // HEAPF32 can be replaced when wasm memory grows, so take the view afresh.
    const heap = M.HEAPF32.subarray(buf >> 2, (buf >> 2) + FRAME);
    heap.fill(0);
    for (let i = 0; i < count; i++) heap[i] = samples[start + i];
    if (!noop) M._rnnoise_process_frame(state, buf, buf);
    for (let i = 0; i < count; i++) {
      out[start + i] = Math.max(-32768, Math.min(32767, Math.round(heap[i])));
    }
  }
  M._rnnoise_destroy(state);
  writeWav(files[f + 1], rate, out);
}
M._free(buf);
