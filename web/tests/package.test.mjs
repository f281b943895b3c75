// SPDX-License-Identifier: BSD-3-Clause
// The npm package under node: the same output as the native library, any block length,
// the controls and options, clear errors.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { env, fixture, importPackage, interleave, maxAbsDiff, nativeDenoise, powerDb, upsample } from './common.mjs';

const { createDenoiser, createDenoiserSync, denoiserDefaults } = await importPackage();
const clip = fixture();
const root = join(import.meta.dirname ?? new URL('.', import.meta.url).pathname, '..', '..');

// Runs x through d in blocks of the given frame counts, used in turn.
function run(d, x, blocks) {
  const y = new Float32Array(x.length);
  const c = d.channels;
  for (let at = 0, k = 0; at < x.length; k = (k + 1) % blocks.length) {
    const n = Math.min(blocks[k] * c, x.length - at);
    d.process(x.subarray(at, at + n), y.subarray(at, at + n));
    at += n;
  }
  return y;
}

const stereo48 = (() => {
  const a = upsample(clip.samples, 3);
  const b = a.map((v, i) => 0.5 * a[a.length - 1 - i]); // a different signal on the right
  return interleave([a, b]);
})();

const cases = [
  { name: '16 kHz mono, 10 ms blocks', rate: 16000, channels: 1, input: clip.samples, blocks: [160] },
  { name: '48 kHz stereo, 10 ms blocks', rate: 48000, channels: 2, input: stereo48, blocks: [480] },
  { name: '48 kHz mono, 12 dB limit, 128-frame blocks', rate: 48000, channels: 1,
    input: upsample(clip.samples, 3), blocks: [128], limit: 12 },
];

for (const c of cases) {
  test(`same output as the native library: ${c.name}`, async (t) => {
    const ref = nativeDenoise(c.input, { rate: c.rate, channels: c.channels, blocks: c.blocks, limit: c.limit });
    const d = await createDenoiser({ sampleRate: c.rate, channels: c.channels, attenuationLimitDb: c.limit });
    assert.equal(d.latency, ref.latency);
    const y = run(d, c.input, c.blocks);
    d.destroy();
    const diff = maxAbsDiff(y, ref.output);
    t.diagnostic(`largest difference from the native library ${diff.toExponential(2)}`);
    assert.ok(diff <= 1e-5, `largest difference ${diff}`);
    // and it did denoise: the noise-only lead-in (0.05-0.55 s, after the delay) is quieter
    const f = c.channels;
    const lead = [Math.round(0.05 * c.rate) + d.latency, Math.round(0.55 * c.rate) + d.latency];
    const drop = powerDb(c.input, lead[0] * f - d.latency * f, lead[1] * f - d.latency * f) -
      powerDb(y, lead[0] * f, lead[1] * f);
    t.diagnostic(`lead-in ${drop.toFixed(1)} dB quieter`);
    assert.ok(drop > (c.limit ? 3 : 10), `lead-in only ${drop.toFixed(1)} dB quieter`);
    if (c.limit) assert.ok(drop < c.limit + 1, `lead-in ${drop.toFixed(1)} dB quieter, past the ${c.limit} dB limit`);
  });
}

test('any block length gives the output of 10 ms blocks', async () => {
  const x = upsample(clip.samples, 3).subarray(0, 48000 * 3);
  const ref = nativeDenoise(x, { rate: 48000, channels: 1, blocks: [480] }).output;
  let seed = 7;
  const random = Array.from({ length: 40 }, () => 1 + ((seed = (seed * 1103515245 + 12345) % 2147483648) % 3000));
  for (const blocks of [[1], [7, 64], [441, 512, 1024], [4096], [5000, 3], random, [x.length]]) {
    const d = await createDenoiser({ sampleRate: 48000, channels: 1 });
    const y = run(d, x, blocks);
    d.destroy();
    const diff = maxAbsDiff(y, ref);
    assert.ok(diff <= 1e-5, `blocks ${blocks.slice(0, 4)}: largest difference ${diff}`);
  }
});

test('reset starts a new stream; bypass and a model file pass the input through delayed', async () => {
  const x = clip.samples.subarray(0, 16000);
  const d = await createDenoiser({ sampleRate: 16000, channels: 1 });
  const first = d.process(x);
  d.process(clip.samples.subarray(16000, 32000));
  d.reset();
  assert.deepEqual(d.process(x), first);

  const delayed = (y, latency) => {
    for (let i = 0; i < y.length; i++) {
      const want = i < latency ? 0 : x[i - latency];
      if (Math.abs(y[i] - want) > 1e-5) return `sample ${i}: ${y[i]}, want ${want}`;
    }
    return '';
  };
  const bypassed = await createDenoiser({ sampleRate: 16000, channels: 1, bypass: true });
  assert.equal(delayed(bypassed.process(x), bypassed.latency), '');
  assert.equal(bypassed.bypass, true);

  const model = readFileSync(join(root, 'models', 'passthrough.tdnm'));
  const through = await createDenoiser({ sampleRate: 16000, channels: 1, model });
  assert.equal(delayed(through.process(x), through.latency), '');
  for (const o of [d, bypassed, through]) o.destroy();
});

test('the controls change the output while it runs', async () => {
  const x = clip.samples;
  const d = await createDenoiser({ sampleRate: 16000, channels: 1 });
  const half = 8000;
  const y = new Float32Array(x.length);
  d.process(x.subarray(0, half), y.subarray(0, half));
  d.attenuationLimitDb = 3;
  assert.equal(d.attenuationLimitDb, 3);
  d.process(x.subarray(half), y.subarray(half));
  const lead = [half + 800, half + 4000]; // still noise only, well after the change
  const drop = powerDb(x, lead[0] - d.latency, lead[1] - d.latency) - powerDb(y, lead[0], lead[1]);
  assert.ok(drop < 4, `with a 3 dB limit the noise fell ${drop.toFixed(1)} dB`);
  d.destroy();
});

test('the speech probability follows the output and the gate takes a pause down', async () => {
  // A model whose speech head answers to the input level: quiet noise, then louder noise.
  const model = readFileSync(join(root, 'tr_audiodenoise', 'tests', 'fixtures', 'heads_level.tdnm'));
  let seed = 7;
  const noise = (n, level) => Float32Array.from({ length: n }, () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return level * (2 * seed / 2147483648 - 1);
  });
  const x = new Float32Array(48000);
  x.set(noise(24000, 1e-4));
  x.set(noise(24000, 0.1), 24000);
  const d = await createDenoiser({ sampleRate: 48000, channels: 1, model });
  assert.equal(d.speechProbability, 0);
  let rose = -1, loud = -1;
  const y = new Float32Array(x.length);
  for (let at = 0; at < x.length; at += 48) {
    d.process(x.subarray(at, at + 48), y.subarray(at, at + 48));
    for (let i = at; i < at + 48 && loud < 0; i++) if (Math.abs(y[i]) > 0.01) loud = i;
    if (rose < 0 && d.speechProbability > 0.5) rose = at + 48;
  }
  // With the burst's output or at most a hop (480 frames) before it.
  assert.ok(loud > 24000 && rose <= loud + 48 && rose + 480 + 48 >= loud, `probability at ${rose}, output burst at ${loud}`);

  // The built-in model has a speech head, the pass-through model none.
  const builtIn = await createDenoiser({ sampleRate: 48000, channels: 1, gate: true });
  builtIn.process(x.subarray(0, 4800));
  assert.ok(builtIn.speechProbability >= 0 && builtIn.speechProbability <= 1, `${builtIn.speechProbability}`);
  const headless = readFileSync(join(root, 'models', 'passthrough.tdnm'));
  const plain = await createDenoiser({ sampleRate: 48000, channels: 1, model: headless });
  assert.equal(plain.speechProbability, null);
  assert.throws(() => plain.setGate(true), (e) => e instanceof RangeError && /speech probability/.test(e.message));
  await assert.rejects(createDenoiser({ sampleRate: 48000, channels: 1, model: headless, gate: true }), RangeError);
  assert.throws(() => d.setGate(true, NaN), RangeError);

  const pause = new Float32Array(48000);
  pause.set(noise(12000, 0.1));
  pause.set(noise(36000, 1e-3), 12000);
  const open = await createDenoiser({ sampleRate: 48000, channels: 1, model, attenuationLimitDb: 30 });
  const gated = await createDenoiser({ sampleRate: 48000, channels: 1, model, attenuationLimitDb: 30,
    gate: true, gateHoldMs: 100 });
  assert.equal(gated.gate, true);
  const a = open.process(pause), b = gated.process(pause);
  const tail = [36000, 48000];
  assert.ok(powerDb(a, ...tail) - powerDb(b, ...tail) > 10, 'the gate took the pause down');
  gated.gate = false;
  assert.equal(gated.gate, false);
  for (const o of [d, builtIn, plain, open, gated]) o.destroy();
});

// The defaults every front end shares, as the streaming header states them.
function headerDefaults() {
  const text = readFileSync(join(root, 'include', 'audiodenoise_stream.h'), 'utf8');
  const value = (name) => {
    const v = text.match(new RegExp(`^#define ADN_DEFAULT_${name} +(\\S+)$`, 'm'))[1].replace(/f$/, '');
    return v === 'INFINITY' ? Infinity : Number(v);
  };
  return { attenuationLimitDb: value('ATTENUATION_LIMIT_DB'), lowBandFloor: value('LOW_BAND_FLOOR'),
    gateThreshold: value('GATE_THRESHOLD'), gateHoldMs: value('GATE_HOLD_MS') };
}

test('the controls left out are the library\'s defaults, reported and used', async () => {
  const want = headerDefaults();
  const got = await denoiserDefaults();
  assert.equal(got.attenuationLimitDb, want.attenuationLimitDb);
  for (const key of Object.keys(want)) assert.ok(Math.abs(got[key] - want[key]) < 1e-6 || got[key] === want[key], key);
  const x = clip.samples;
  const plain = await createDenoiser({ sampleRate: 16000, channels: 1 });
  assert.equal(plain.attenuationLimitDb, got.attenuationLimitDb);
  assert.equal(plain.lowBandFloor, got.lowBandFloor);
  const given = await createDenoiser({ sampleRate: 16000, channels: 1, attenuationLimitDb: want.attenuationLimitDb,
    lowBandFloor: want.lowBandFloor });
  const other = await createDenoiser({ sampleRate: 16000, channels: 1, lowBandFloor: want.lowBandFloor ? 0 : 0.1 });
  const y = run(plain, x, [160]);
  assert.equal(maxAbsDiff(y, run(given, x, [160])), 0);
  assert.ok(maxAbsDiff(y, run(other, x, [160])) > 0, 'the floor made no difference');
  // a floor past 1 is held at 1, as the library clamps it
  plain.lowBandFloor = 2;
  assert.equal(plain.lowBandFloor, 1);
  for (const d of [plain, given, other]) d.destroy();
});

test('bad arguments are refused with a clear error', async () => {
  const ok = { sampleRate: 48000, channels: 1 };
  const options = [
    [undefined, TypeError, /options object/],
    [{ channels: 1 }, RangeError, /sampleRate/],
    [{ ...ok, sampleRate: 7999 }, RangeError, /sampleRate.*7999/],
    [{ ...ok, sampleRate: 192001 }, RangeError, /sampleRate/],
    [{ ...ok, sampleRate: 44100.5 }, RangeError, /sampleRate/],
    [{ ...ok, sampleRate: '48000' }, RangeError, /sampleRate/],
    [{ ...ok, channels: 0 }, RangeError, /channels.*0/],
    [{ ...ok, channels: 9 }, RangeError, /channels/],
    [{ ...ok, attenuationLimitDb: -1 }, RangeError, /attenuationLimitDb/],
    [{ ...ok, attenuationLimitDb: NaN }, RangeError, /attenuationLimitDb/],
    [{ ...ok, lowBandFloor: NaN }, RangeError, /lowBandFloor/],
    [{ ...ok, lowBandFloor: '0.1' }, RangeError, /lowBandFloor/],
    [{ ...ok, model: 'default' }, TypeError, /model/],
    [{ ...ok, wasm: 42 }, TypeError, /wasm/],
  ];
  for (const [o, Kind, message] of options) {
    await assert.rejects(createDenoiser(o), (e) => e instanceof Kind && message.test(e.message),
      `options ${JSON.stringify(o)}`);
  }
  // the library's own reason for bytes that are not a model
  await assert.rejects(createDenoiser({ ...ok, model: new Uint8Array(100).fill(7) }),
    (e) => /model/i.test(e.message) && !/undefined/.test(e.message));
  // and for no bytes at all, however they come: never the built-in model instead
  for (const model of [new Uint8Array(0), new ArrayBuffer(0), new Float32Array(new ArrayBuffer(64), 16, 0)]) {
    await assert.rejects(createDenoiser({ ...ok, model }), /no model bytes/, `empty ${model.constructor.name}`);
  }
  assert.throws(() => createDenoiserSync(ok), /wasm/);

  const d = await createDenoiser({ sampleRate: 48000, channels: 2 });
  assert.throws(() => d.process([0, 0]), TypeError);
  assert.throws(() => d.process(new Float64Array(4)), TypeError);
  assert.throws(() => d.process(new Float32Array(3)), /whole number of 2-channel frames/);
  assert.throws(() => d.process(new Float32Array(4), new Float32Array(2)), /output holds 2/);
  assert.throws(() => { d.attenuationLimitDb = -3; }, RangeError);
  assert.equal(d.process(new Float32Array(0)).length, 0);
  // non-finite samples are taken as silence, not an error
  const y = d.process(new Float32Array([NaN, Infinity, -Infinity, 0]));
  assert.ok(y.every(Number.isFinite));
  d.destroy();
  d.destroy();
  assert.throws(() => d.process(new Float32Array(2)), /destroyed/);
  assert.throws(() => d.reset(), /destroyed/);
});

test('every option the loader reads is in the README\'s table, with its default', () => {
  const source = readFileSync(join(root, 'web', 'package', 'audiodenoise.js'), 'utf8');
  const read = new Set([...source.matchAll(/options\.([a-zA-Z]+)/g)].map((m) => m[1]));
  for (const m of source.matchAll(/const \{ ([a-zA-Z, ]+) \} = options;/g)) {
    for (const name of m[1].split(',')) read.add(name.trim());
  }
  assert.ok(read.has('channels') && read.has('sampleRate'), [...read].join(', '));
  const readme = readFileSync(join(root, 'web', 'package', 'README.md'), 'utf8');
  const rows = new Map([...readme.matchAll(/^\| `([a-zA-Z]+)` \|([^|\n]*)\|([^|\n]*)\|$/gm)]
    .map((m) => [m[1], m[3].trim()]));
  for (const name of read) {
    assert.ok(rows.has(name), `the README's option table lacks ${name}`);
    assert.ok(rows.get(name).length > 0, `the README gives no default for ${name}`);
  }
});

test('the packed tarball carries the licence and the notice, and package.json names BSD-3-Clause', () => {
  const out = mkdtempSync(join(tmpdir(), 'adn_npm_'));
  try {
    const pack = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', out],
      { cwd: env('ADN_PACKAGE'), encoding: 'utf8' }));
    const r = spawnSync('bash', [join(root, 'tools', 'tests', 'package', 'check_licences.sh'), root,
      join(out, pack[0].filename)], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stdout + r.stderr);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test('npm pack ships the module, its loader, worklet and declarations; the declarations compile', async () => {
  const pack = JSON.parse(execFileSync('npm', ['pack', '--dry-run', '--json'], { cwd: env('ADN_PACKAGE'), encoding: 'utf8' }));
  const files = pack[0].files.map((f) => f.path).sort();
  assert.deepEqual(files, ['LICENSE', 'NOTICE', 'README.md', 'audiodenoise-worklet.js', 'audiodenoise.d.ts',
    'audiodenoise.js', 'audiodenoise.wasm', 'package.json']);
  assert.equal(pack[0].name, 'audiodenoise-wasm');
  const d = await createDenoiser({ sampleRate: 16000, channels: 1 });
  assert.equal(pack[0].version, d.version, 'the package and the library it holds have one version');
  d.destroy();

  const tsc = join(env('NODE_PATH'), 'typescript', 'bin', 'tsc');
  const types = join(root, 'web', 'tests', 'types.ts');
  const r = spawnSync(process.execPath, [tsc, '--noEmit', '--strict', '--target', 'es2022', '--module', 'nodenext',
    '--lib', 'es2022,dom', types], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});
