// SPDX-License-Identifier: BSD-3-Clause
// Shared by the web tests: paths from the environment (set by web/CMakeLists.txt), the
// fixture clip, the native reference program.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

export function env(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run the tests through ctest in the wasm build)`);
  return v;
}

export async function importPackage() {
  return import(pathToFileURL(join(env('ADN_PACKAGE'), 'audiodenoise.js')).href);
}

// Mono 16-bit PCM WAV as floats (full scale +-1).
export function readWav(path) {
  const b = readFileSync(path);
  if (b.toString('ascii', 0, 4) !== 'RIFF' || b.toString('ascii', 8, 12) !== 'WAVE') throw new Error(`${path}: not WAV`);
  let rate = 0;
  for (let pos = 12; pos + 8 <= b.length;) {
    const id = b.toString('ascii', pos, pos + 4);
    const size = b.readUInt32LE(pos + 4);
    if (id === 'fmt ') rate = b.readUInt32LE(pos + 12);
    if (id === 'data') {
      const n = Math.floor(Math.min(size, b.length - pos - 8) / 2);
      const x = new Float32Array(n);
      for (let i = 0; i < n; i++) x[i] = b.readInt16LE(pos + 8 + 2 * i) / 32768;
      return { rate, samples: x };
    }
    pos += 8 + size + (size & 1);
  }
  throw new Error(`${path}: no data chunk`);
}

// The fixture clip (16 kHz mono: 0.6 s of noise, then speech in the same noise).
export function fixture() {
  return readWav(env('ADN_FIXTURE'));
}

// Linear-interpolated copy at factor times the rate (enough to make test input at 48 kHz).
export function upsample(x, factor) {
  const y = new Float32Array(x.length * factor);
  for (let i = 0; i < y.length; i++) {
    const t = i / factor;
    const k = Math.floor(t);
    const f = t - k;
    y[i] = x[k] * (1 - f) + (k + 1 < x.length ? x[k + 1] : 0) * f;
  }
  return y;
}

// Interleaves planar channels.
export function interleave(channels) {
  const c = channels.length;
  const y = new Float32Array(channels[0].length * c);
  channels.forEach((ch, k) => { for (let i = 0; i < ch.length; i++) y[i * c + k] = ch[i]; });
  return y;
}

// The native streaming API over the same samples: { output, latency }.
export function nativeDenoise(input, { rate, channels, blocks, limit = -1, model }) {
  const dir = mkdtempSync(join(tmpdir(), 'adn-web-'));
  try {
    const inPath = join(dir, 'in.f32');
    const outPath = join(dir, 'out.f32');
    writeFileSync(inPath, Buffer.from(input.buffer, input.byteOffset, input.byteLength));
    const args = [String(rate), String(channels), blocks.join(','), inPath, outPath, String(limit)];
    if (model) args.push(model);
    const latency = Number(execFileSync(env('ADN_REFERENCE'), args, { encoding: 'utf8' }).trim());
    const b = readFileSync(outPath);
    return { output: new Float32Array(b.buffer, b.byteOffset, b.byteLength / 4).slice(), latency };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function maxAbsDiff(a, b) {
  if (a.length !== b.length) throw new Error(`lengths differ: ${a.length} and ${b.length}`);
  let m = 0;
  for (let i = 0; i < a.length; i++) m = Math.max(m, Math.abs(a[i] - b[i]));
  return m;
}

// Mean power in dB of x[from, to).
export function powerDb(x, from = 0, to = x.length) {
  let s = 0;
  for (let i = from; i < to; i++) s += x[i] * x[i];
  return 10 * Math.log10(s / Math.max(1, to - from) + 1e-20);
}
