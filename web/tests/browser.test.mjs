// SPDX-License-Identifier: BSD-3-Clause
// The demo site in headless chromium: a file denoised in the page's worker equals node's
// result, and the live microphone (a fake device playing the fixture) runs through the audio
// worklet, its recording showing the noise-only lead-in attenuated and the speech kept.
import assert from 'node:assert/strict';
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';
import { env, fixture, importPackage, maxAbsDiff, powerDb } from './common.mjs';

const site = env('ADN_SITE');
const chromium = env('ADN_CHROMIUM');
const fixturePath = env('ADN_FIXTURE');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript',
  '.css': 'text/css', '.wasm': 'application/wasm', '.wav': 'audio/wav', '.json': 'application/json' };

let server;
let browser;
let origin;

before(async () => {
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(site, path);
    if (existsSync(file) && statSync(file).isDirectory()) file = join(file, 'index.html');
    if (!file.startsWith(site) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    timeout: 60000,
    protocolTimeout: 120000,
    args: [
      '--no-sandbox', // root in CI
      '--autoplay-policy=no-user-gesture-required',
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${fixturePath}`,
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

async function openDemo() {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.goto(`${origin}/index.html`, { waitUntil: 'load', timeout: 30000 });
  await page.waitForFunction(() => /latency/.test(document.getElementById('engine').textContent), { timeout: 30000 });
  return { page, errors };
}

test('the page denoises a file in its worker as node does', { timeout: 120000 }, async (t) => {
  const { page, errors } = await openDemo();
  const input = await page.$('#file');
  await input.uploadFile(fixturePath);
  await page.waitForFunction(() => window.adnDemo.file !== null && !document.getElementById('result').hidden,
    { timeout: 60000 });
  const got = await page.evaluate(() => {
    const f = window.adnDemo.file;
    return { sampleRate: f.sampleRate, input: Array.from(f.input[0]), output: Array.from(f.output[0]),
      download: document.getElementById('download').href.startsWith('blob:'),
      floor: document.getElementById('file-floor').value, limit: document.getElementById('file-limit').value };
  });
  // A/B playback starts, switches and stops without an error.
  await page.click('#play');
  await page.click('input[name="ab"][value="before"]');
  assert.equal(await page.$eval('#play', (e) => e.textContent), 'Stop');
  await page.click('#play');
  assert.equal(await page.$eval('#play', (e) => e.textContent), 'Play');
  assert.deepEqual(errors, []);
  assert.equal(got.sampleRate, 16000);
  assert.ok(got.download);
  const clip = fixture().samples;
  assert.equal(got.input.length, clip.length);
  assert.ok(maxAbsDiff(Float32Array.from(got.input), clip) < 1e-4, 'decoded at the file\'s own rate');

  const { createDenoiser, denoiserDefaults } = await importPackage();
  // the page's controls start at the library's defaults, and its file went through them
  const defaults = await denoiserDefaults();
  assert.equal(Number(got.floor), defaults.lowBandFloor > 0.2 ? 0.2 : Number(defaults.lowBandFloor.toFixed(2)));
  assert.equal(got.limit, String(Math.min(60, defaults.attenuationLimitDb)));
  const { denoiseAligned } = await import(pathToFileURL(join(site, 'align.js')).href);
  const d = await createDenoiser({ sampleRate: 16000, channels: 1 });
  const [want] = denoiseAligned(d, [Float32Array.from(got.input)]);
  d.destroy();
  const diff = maxAbsDiff(Float32Array.from(got.output), want);
  t.diagnostic(`page against node: largest difference ${diff}`);
  assert.ok(diff <= 1e-6, `page and node differ by up to ${diff}`);
  assert.ok(powerDb(want, 800, 8800) < powerDb(clip, 800, 8800) - 10, 'the lead-in is not attenuated');
  await page.close();
});

// Brightness (0..255, the colour scale's mean channel) of the canvas's pixel rows from top to
// bottom, averaged over the width.
function rowBrightness(page, id) {
  return page.$eval(`#${id}`, (c) => {
    const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
    return Array.from({ length: c.height }, (_, y) => {
      let sum = 0;
      for (let x = 0; x < c.width; x++) sum += data[4 * (y * c.width + x)] + data[4 * (y * c.width + x) + 1];
      return sum / (2 * c.width);
    });
  });
}

test('the sample clip loads from the page; spectrograms reach the audio\'s Nyquist frequency', { timeout: 120000 }, async () => {
  const { page, errors } = await openDemo();
  await page.click('#sample');
  await page.waitForFunction(() => window.adnDemo.file !== null && !document.getElementById('result').hidden,
    { timeout: 60000 });
  const sample = await page.evaluate(() => ({ name: window.adnDemo.file.name, input: Array.from(window.adnDemo.file.input[0]),
    top: document.getElementById('sonogram-before').dataset.topHz }));
  assert.equal(sample.name, 'sample.wav');
  assert.ok(maxAbsDiff(Float32Array.from(sample.input), fixture().samples) < 1e-4, 'the sample is the demo clip');
  assert.equal(sample.top, '8000');

  // A second of 48 kHz white noise: energy up to 24 kHz, which the top rows must show.
  const dir = mkdtempSync(join(tmpdir(), 'adn_page_'));
  try {
    const rate = 48000;
    const wav = Buffer.alloc(44 + 2 * rate);
    wav.write('RIFF', 0); wav.writeUInt32LE(36 + 2 * rate, 4); wav.write('WAVEfmt ', 8);
    wav.writeUInt32LE(16, 16); wav.writeUInt16LE(1, 20); wav.writeUInt16LE(1, 22); wav.writeUInt32LE(rate, 24);
    wav.writeUInt32LE(2 * rate, 28); wav.writeUInt16LE(2, 32); wav.writeUInt16LE(16, 34);
    wav.write('data', 36); wav.writeUInt32LE(2 * rate, 40);
    let seed = 7;
    for (let i = 0; i < rate; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      wav.writeInt16LE(((seed >>> 8) % 16000) - 8000, 44 + 2 * i);
    }
    writeFileSync(join(dir, 'white48k.wav'), wav);
    await page.evaluate(() => { window.adnDemo.file = null; });
    const input = await page.$('#file');
    await input.uploadFile(join(dir, 'white48k.wav'));
    await page.waitForFunction(() => window.adnDemo.file !== null && window.adnDemo.file.sampleRate === 48000 &&
      !document.getElementById('result').hidden, { timeout: 60000 });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  assert.equal(await page.$eval('#sonogram-before', (c) => c.dataset.topHz), '24000');
  const rows = await rowBrightness(page, 'sonogram-before');
  const third = Math.floor(rows.length / 3);
  const topRows = rows.slice(16, third).reduce((a, b) => a + b, 0) / (third - 16);  // below the label
  const bottomRows = rows.slice(-third).reduce((a, b) => a + b, 0) / third;
  assert.ok(topRows > 0.5 * bottomRows, `the rows near 24 kHz (${topRows}) are dark beside those near 0 Hz (${bottomRows})`);
  assert.deepEqual(errors, []);
  await page.close();
});

// 10 ms power envelope in dB, and the same less its mean (for matching envelopes).
function envelope(x, frame) {
  const n = Math.floor(x.length / frame);
  return Float64Array.from({ length: n }, (_, i) => powerDb(x, i * frame, (i + 1) * frame));
}
function centered(e) {
  const mean = e.reduce((s, v) => s + v, 0) / e.length;
  return e.map((v) => v - mean);
}

// The recording's noise-only lead-in and speech frames, found by matching the envelope of the
// microphone channel (the fake device loops the clip) to the clip's own, and how much lower
// the denoised channel is in each, in dB.
function levels(rec) {
  const rate = rec.sampleRate;
  const frame = rate / 100;
  const mic = Float32Array.from(rec.mic);
  const out = Float32Array.from(rec.out).subarray(rec.latency); // undo the denoiser's delay
  assert.ok(mic.length >= 9 * rate, `recorded ${mic.length} frames`);

  const clip = envelope(fixture().samples, 160);
  const heard = centered(envelope(mic, frame));
  const shape = centered(clip);
  let best = -Infinity;
  let offset = 0;
  for (let o = 0; o < clip.length; o++) {
    let s = 0;
    for (let i = 0; i + o < heard.length && i < clip.length; i++) s += heard[i + o] * shape[i];
    if (s > best) { best = s; offset = o; }
  }
  // Clip frame i is at recording frame offset + i, and one loop before and after that.
  const noiseLevel = Math.max(...clip.slice(5, 55));
  const frames = (pred) => {
    const picked = [];
    for (const start of [offset - clip.length, offset, offset + clip.length]) {
      for (let i = 0; i < clip.length; i++) {
        const r = start + i;
        if (r >= 0 && (r + 1) * frame <= out.length && pred(i)) picked.push(r);
      }
    }
    return picked;
  };
  const lead = frames((i) => i >= 5 && i < 55);
  const speech = frames((i) => clip[i] > noiseLevel + 6);
  assert.ok(lead.length >= 20 && speech.length >= 50, `lead-in ${lead.length}, speech ${speech.length} frames`);
  const level = (x, list) => 10 * Math.log10(list.reduce((s, r) => s + 10 ** (powerDb(x, r * frame, (r + 1) * frame) / 10), 0) / list.length);
  const noiseDrop = level(mic, lead) - level(out, lead);
  const speechDrop = level(mic, speech) - level(out, speech);
  return { rate, noiseDrop, speechDrop, lead: lead.length, speech: speech.length };
}

test('the live microphone runs through the worklet: noise attenuated, speech kept', { timeout: 120000 }, async (t) => {
  const { page, errors } = await openDemo();
  await page.click('#live-start');
  await page.waitForFunction(() => document.getElementById('live-status').textContent === 'running', { timeout: 30000 });
  const latencyText = await page.$eval('#latency', (e) => e.textContent);
  assert.match(latencyText, /denoiser \d+ frames/);
  const record = async () => {
    await page.evaluate(() => { window.adnDemo.recording = null; });
    await page.click('#record');
    await page.waitForFunction(() => window.adnDemo.recording !== null, { timeout: 40000 });
    return page.evaluate(() => {
      const r = window.adnDemo.recording;
      return { sampleRate: r.sampleRate, latency: r.latency, mic: Array.from(r.microphone), out: Array.from(r.denoised) };
    });
  };
  const denoised = levels(await record());
  t.diagnostic(`denoised at ${denoised.rate} Hz: lead-in ${denoised.noiseDrop.toFixed(1)} dB quieter, speech ` +
    `${denoised.speechDrop.toFixed(1)} dB (${denoised.lead} and ${denoised.speech} frames)`);
  assert.ok(denoised.noiseDrop > 10, `the noise-only lead-in fell only ${denoised.noiseDrop.toFixed(1)} dB`);
  assert.ok(denoised.speechDrop < 4, `the speech fell ${denoised.speechDrop.toFixed(1)} dB`);

  await page.click('#bypass'); // through the node's port, while it plays
  const bypassed = levels(await record());
  t.diagnostic(`bypassed: lead-in ${bypassed.noiseDrop.toFixed(1)} dB quieter`);
  assert.ok(Math.abs(bypassed.noiseDrop) < 1, `bypassed, the lead-in changed by ${bypassed.noiseDrop.toFixed(1)} dB`);
  assert.deepEqual(errors, []);
  await page.close();
});
