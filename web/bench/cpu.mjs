// SPDX-License-Identifier: BSD-3-Clause
// CPU per second of audio under node: our package against three RNNoise WebAssembly packages,
// in one run, and each one's size as a browser loads it (wasm + JS, gzip -9).
// usage: node web/bench/cpu.mjs [--package DIR] [--wasm FILE ...] [--seconds N] [--rounds N]
//   --package  our staged package (default build-wasm/web/package)
//   --wasm     other builds of our module to time beside it (e.g. one without SIMD)
// The peers come from web/node_modules (npm ci in web/). Every system gets the same audio:
// the demo clip resampled to 48 kHz (RNNoise's only rate), fed in 10 ms frames, mono.
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const pkgDir = resolve(opt('--package', join(root, 'build-wasm', 'web', 'package')));
const extraWasm = args.flatMap((a, i) => (a === '--wasm' ? [resolve(args[i + 1])] : []));
const seconds = Number(opt('--seconds', 60));
const rounds = Number(opt('--rounds', 5));
const nm = join(here, '..', 'node_modules');

function readClip() {
  const b = readFileSync(join(root, 'demo', 'noisy_demo.wav'));
  const n = (b.length - 44) / 2;
  const x = new Float32Array(n);
  for (let i = 0; i < n; i++) x[i] = b.readInt16LE(44 + 2 * i) / 32768;
  return x; // 16 kHz mono
}
function resample3(x) {
  const y = new Float32Array(x.length * 3);
  for (let i = 0; i < y.length; i++) {
    const k = Math.floor(i / 3);
    const f = (i % 3) / 3;
    y[i] = x[k] * (1 - f) + (x[k + 1] ?? 0) * f;
  }
  return y;
}
function loop(x, frames) {
  const y = new Float32Array(frames);
  for (let i = 0; i < frames; i++) y[i] = x[i % x.length];
  return y;
}

const clip16 = readClip();
const audio = { 16000: loop(clip16, 16000 * seconds), 48000: loop(resample3(clip16), 48000 * seconds) };

// Each system: { name, rate, setup() -> { frame(Float32Array view), done() } , block }.
// The time of setup is not counted; the frame loop is, as user + system CPU.
function cpuSeconds() {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e6;
}

// One round of one system: CPU seconds per second of audio.
function round(system) {
  const x = audio[system.rate];
  const block = system.block;
  const s = system.setup();
  // warm up on two seconds, not counted
  for (let at = 0; at + block <= 2 * system.rate; at += block) s.frame(x.subarray(at, at + block));
  const t0 = cpuSeconds();
  for (let at = 0; at + block <= x.length; at += block) s.frame(x.subarray(at, at + block));
  const cost = (cpuSeconds() - t0) / seconds;
  s.done();
  return cost;
}

function gz(files) {
  let raw = 0;
  let packed = 0;
  for (const f of files) {
    const b = readFileSync(f);
    raw += b.length;
    packed += gzipSync(b, { level: 9 }).length;
  }
  return { raw, packed };
}

const systems = [];
const sizes = [];

// ---- ours ----
const ours = await import(pathToFileURL(join(pkgDir, 'audiodenoise.js')).href);
const version = (await ours.createDenoiser({ sampleRate: 48000, channels: 1 })).version;
for (const [label, wasm] of [['', undefined], ...extraWasm.map((w) => [` (${w.split('/').pop()})`, readFileSync(w)])]) {
  const module = await ours.compileWasm(wasm);
  for (const [rate, block] of [[48000, 480], [48000, 128], [16000, 160]]) {
    systems.push({
      name: `audiodenoise-wasm ${version}${label}, ${rate / 1000} kHz, ${block}-frame blocks`,
      rate, block,
      setup() {
        const d = ours.createDenoiserSync({ sampleRate: rate, channels: 1, wasm: module });
        const out = new Float32Array(block);
        return { frame: (v) => d.process(v, out), done: () => d.destroy() };
      },
    });
  }
}
sizes.push({ name: 'audiodenoise-wasm', ...gz(['audiodenoise.js', 'audiodenoise-worklet.js', 'audiodenoise.wasm'].map((f) => join(pkgDir, f))) });

// ---- the three RNNoise packages, each through its own frame call (480 samples, 16-bit scale) ----
const peerVersion = (p) => JSON.parse(readFileSync(join(nm, p, 'package.json'), 'utf8')).version;
{
  const { default: createModule } = await import(pathToFileURL(join(nm, '@jitsi/rnnoise-wasm/dist/rnnoise-sync.js')).href);
  const M = createModule();
  await M.ready;
  systems.push({
    name: `@jitsi/rnnoise-wasm ${peerVersion('@jitsi/rnnoise-wasm')}`, rate: 48000, block: 480,
    setup() {
      const state = M._rnnoise_create(0);
      const buf = M._malloc(480 * 4);
      return {
        frame(v) {
          const heap = M.HEAPF32;
          const o = buf >> 2;
          for (let i = 0; i < 480; i++) heap[o + i] = v[i] * 32768;
          M._rnnoise_process_frame(state, buf, buf);
          for (let i = 0; i < 480; i++) v[i] = heap[o + i] / 32768;
        },
        done() { M._rnnoise_destroy(state); M._free(buf); },
      };
    },
  });
  sizes.push({ name: '@jitsi/rnnoise-wasm (rnnoise.js + rnnoise.wasm)', ...gz(['rnnoise.js', 'rnnoise.wasm'].map((f) => join(nm, '@jitsi/rnnoise-wasm/dist', f))) });
}
{
  // A web-only build: it checks for a window before it starts.
  globalThis.window ??= globalThis;
  const { Rnnoise } = await import(pathToFileURL(join(nm, '@shiguredo/rnnoise-wasm/dist/rnnoise.js')).href);
  const rn = await Rnnoise.load();
  systems.push({
    name: `@shiguredo/rnnoise-wasm ${peerVersion('@shiguredo/rnnoise-wasm')}`, rate: 48000, block: 480,
    setup() {
      const s = rn.createDenoiseState();
      const f = new Float32Array(480);
      return {
        frame(v) {
          for (let i = 0; i < 480; i++) f[i] = v[i] * 32768;
          s.processFrame(f);
        },
        done() { s.destroy(); },
      };
    },
  });
  sizes.push({ name: '@shiguredo/rnnoise-wasm (rnnoise.js, wasm inside)', ...gz([join(nm, '@shiguredo/rnnoise-wasm/dist/rnnoise.js')]) });
}
{
  const dist = join(nm, '@timephy/rnnoise-wasm/dist');
  const { default: RnnoiseProcessor } = await import(pathToFileURL(join(dist, 'RnnoiseProcessor.js')).href);
  const { default: createSync } = await import(pathToFileURL(join(dist, 'generated/rnnoise-sync.js')).href);
  systems.push({
    name: `@timephy/rnnoise-wasm ${peerVersion('@timephy/rnnoise-wasm')}`, rate: 48000, block: 480,
    setup() {
      // A module of its own each round: its destroy() fails on a module it was made twice on.
      const p = new RnnoiseProcessor(createSync());
      return { frame: (v) => p.processAudioFrame(v, true), done: () => {} };
    },
  });
  const js = readdirSync(dist).filter((f) => f.endsWith('.js')).map((f) => join(dist, f));
  sizes.push({ name: '@timephy/rnnoise-wasm (dist/*.js, wasm inside)', ...gz([...js, join(dist, 'generated/rnnoise-sync.js')]) });
}

console.log(`# node ${process.version}, ${seconds} s of audio per round, median of ${rounds} rounds (systems in turn)\n`);
// Rounds go through every system in turn, so that a change in the machine's load falls on all.
const costs = systems.map(() => []);
for (let r = 0; r < rounds; r++) systems.forEach((s, i) => costs[i].push(round(s)));
const median = (a) => [...a].sort((p, q) => p - q)[Math.floor(a.length / 2)];
console.log('| system | CPU s per s of audio | min | max |');
console.log('|---|---:|---:|---:|');
systems.forEach((s, i) => console.log(`| ${s.name} | ${median(costs[i]).toFixed(4)} | ` +
  `${Math.min(...costs[i]).toFixed(4)} | ${Math.max(...costs[i]).toFixed(4)} |`));
console.log('\n| package | files, bytes | gzip -9, bytes |');
console.log('|---|---:|---:|');
for (const s of sizes) console.log(`| ${s.name} | ${s.raw} | ${s.packed} |`);
