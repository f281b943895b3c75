// SPDX-License-Identifier: BSD-3-Clause
// The demo page: a file denoised in a worker (spectrograms, A/B playback, download) and the
// live microphone through the denoiser's audio worklet.
// The latest results are also left in window.adnDemo ({ file: { sampleRate, input, output },
// recording: { sampleRate, microphone, denoised } }) for anyone poking at the page.
import { compileWasm, createDenoiser, createDenoiserNode, denoiserDefaults } from './package/audiodenoise.js';
import { drawSpectrogram } from './sonogram.js';
import { encodeWav, wavSampleRate } from './wav.js';

const $ = (id) => document.getElementById(id);
const state = { file: null, recording: null };
window.adnDemo = state;

const limitText = (v) => (Number(v) >= 60 ? 'none' : `${v} dB`);
const limitValue = (v) => (Number(v) >= 60 ? Infinity : Number(v));
const floorText = (v) => Number(v).toFixed(2);

// ---- the engine ------------------------------------------------------------------------

const wasm = compileWasm();
wasm.then(async (module) => {
  // The controls start at the library's defaults, those of its other front ends.
  const defaults = await denoiserDefaults(module);
  for (const p of ['file', 'live']) {
    $(`${p}-limit`).value = String(Math.min(60, defaults.attenuationLimitDb));
    $(`${p}-limit-text`).textContent = limitText($(`${p}-limit`).value);
    $(`${p}-floor`).value = String(defaults.lowBandFloor);
    $(`${p}-floor-text`).textContent = floorText($(`${p}-floor`).value);
  }
  const d = await createDenoiser({ sampleRate: 48000, channels: 1, wasm: module });
  $('engine').textContent = `audiodenoise ${d.version} (WebAssembly SIMD), ` +
    `latency ${d.latency} frames at 48 kHz (${(d.latency / 48).toFixed(1)} ms)`;
  d.destroy();
}).catch((e) => { $('engine').textContent = String(e.message || e); });

// ---- a recording -----------------------------------------------------------------------

for (const [input, text] of [['file-limit', 'file-limit-text'], ['live-limit', 'live-limit-text']]) {
  $(input).addEventListener('input', () => { $(text).textContent = limitText($(input).value); });
}
for (const [input, text] of [['file-floor', 'file-floor-text'], ['live-floor', 'live-floor-text']]) {
  $(input).addEventListener('input', () => { $(text).textContent = floorText($(input).value); });
}

const drop = $('drop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  if (e.dataTransfer.files[0]) handleFile(e.dataTransfer.files[0]);
});
$('file').addEventListener('change', () => { if ($('file').files[0]) handleFile($('file').files[0]); });
// The sample clip beside the page (the project's demo clip, made only from freely licensed
// recordings: demo/README.md).
$('sample').addEventListener('click', async () => {
  const response = await fetch(new URL('./sample.wav', import.meta.url));
  if (!response.ok) {
    $('file-status').textContent = `the sample clip could not be fetched (${response.status})`;
    return;
  }
  handleFile(new File([await response.arrayBuffer()], 'sample.wav', { type: 'audio/wav' }));
});

async function decode(bytes) {
  // WAV keeps its own rate; anything else is decoded at 48 kHz.
  const rate = wavSampleRate(bytes) || 48000;
  const ctx = new OfflineAudioContext(1, 1, Math.min(192000, Math.max(8000, rate)));
  return ctx.decodeAudioData(bytes);
}

async function handleFile(file) {
  const status = $('file-status');
  const progress = $('progress');
  $('result').hidden = true;
  status.textContent = `decoding ${file.name}…`;
  state.file = null;
  let audio;
  try {
    audio = await decode(await file.arrayBuffer());
  } catch (e) {
    status.textContent = `${file.name}: the browser cannot decode this file (${e.message || e})`;
    return;
  }
  const channels = [];
  for (let ch = 0; ch < Math.min(audio.numberOfChannels, 8); ch++) channels.push(audio.getChannelData(ch).slice());
  const sampleRate = audio.sampleRate;
  status.textContent = `denoising ${file.name}: ${audio.duration.toFixed(1)} s, ${sampleRate} Hz, ` +
    `${channels.length} channel${channels.length > 1 ? 's' : ''}…`;
  progress.hidden = false;
  progress.value = 0;
  const started = performance.now();
  const worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
  const result = await new Promise((resolve) => {
    worker.onmessage = (e) => {
      if (e.data.type === 'progress') progress.value = e.data.done;
      else resolve(e.data);
    };
    worker.onerror = (e) => resolve({ type: 'error', message: e.message || 'the worker failed' });
    worker.postMessage({ channels: channels.map((c) => c.slice()), sampleRate,
      attenuationLimitDb: limitValue($('file-limit').value), lowBandFloor: Number($('file-floor').value) });
  });
  worker.terminate();
  progress.hidden = true;
  if (result.type === 'error') {
    status.textContent = `${file.name}: ${result.message}`;
    return;
  }
  const seconds = (performance.now() - started) / 1000;
  status.textContent = `${file.name}: ${audio.duration.toFixed(1)} s denoised in ${seconds.toFixed(2)} s ` +
    `(${(audio.duration / seconds).toFixed(0)}× real time); the denoiser's ${result.latency}-frame ` +
    'delay is taken out.';
  state.file = { name: file.name, sampleRate, input: channels, output: result.channels };
  showResult();
}

function showResult() {
  const { sampleRate, input, output, name } = state.file;
  $('result').hidden = false;
  const range = drawSpectrogram($('sonogram-before'), input[0], sampleRate);
  drawSpectrogram($('sonogram-after'), output[0], sampleRate, range);
  const a = $('download');
  if (a.href) URL.revokeObjectURL(a.href);
  a.href = URL.createObjectURL(new Blob([encodeWav(output, sampleRate)], { type: 'audio/wav' }));
  a.download = name.replace(/\.[^.]*$/, '') + '-denoised.wav';
  stopPlayback();
}

// A/B playback: both versions play in step, the switch only moves the gain.
let playback = null;
function stopPlayback() {
  if (playback) {
    playback.ctx.close();
    playback = null;
  }
  $('play').textContent = 'Play';
}
function applyAb() {
  if (!playback) return;
  const after = document.querySelector('input[name="ab"]:checked').value === 'after';
  const t = playback.ctx.currentTime;
  playback.gains[0].gain.setTargetAtTime(after ? 0 : 1, t, 0.005);
  playback.gains[1].gain.setTargetAtTime(after ? 1 : 0, t, 0.005);
}
$('play').addEventListener('click', () => {
  if (playback) { stopPlayback(); return; }
  const { sampleRate, input, output } = state.file;
  const ctx = new AudioContext();
  const gains = [input, output].map((channels) => {
    const buffer = ctx.createBuffer(channels.length, channels[0].length, sampleRate);
    channels.forEach((c, i) => buffer.copyToChannel(c, i));
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    const gain = ctx.createGain();
    source.connect(gain).connect(ctx.destination);
    source.start();
    source.onended = () => { if (playback && playback.ctx === ctx) stopPlayback(); };
    return gain;
  });
  playback = { ctx, gains };
  applyAb();
  $('play').textContent = 'Stop';
});
for (const r of document.querySelectorAll('input[name="ab"]')) r.addEventListener('change', applyAb);

// ---- the microphone --------------------------------------------------------------------

let live = null;

async function startLive() {
  const status = $('live-status');
  $('live-start').disabled = true;
  try {
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { noiseSuppression: false, echoCancellation: false, autoGainControl: false, channelCount: 1 },
    });
    const ctx = new AudioContext({ latencyHint: 'interactive' });
    await ctx.audioWorklet.addModule(new URL('./recorder-worklet.js', import.meta.url));
    const mic = ctx.createMediaStreamSource(stream);
    const node = await createDenoiserNode(ctx, {
      channels: 1,
      attenuationLimitDb: limitValue($('live-limit').value),
      lowBandFloor: Number($('live-floor').value),
      bypass: $('bypass').checked,
    });
    node.port.addEventListener('message', (e) => {
      if (e.data.type === 'error') status.textContent = e.data.message;
    });
    mic.connect(node).connect(ctx.destination);
    // The recorder hears the microphone on the left and the denoised signal on the right.
    const merge = ctx.createChannelMerger(2);
    mic.connect(merge, 0, 0);
    node.connect(merge, 0, 1);
    const recorder = new AudioWorkletNode(ctx, 'adn-demo-recorder', {
      numberOfInputs: 1, numberOfOutputs: 0, channelCount: 2, channelCountMode: 'explicit',
      channelInterpretation: 'discrete', processorOptions: { channels: 2, seconds: 10 },
    });
    merge.connect(recorder);
    recorder.port.onmessage = (e) => {
      if (e.data.type !== 'recording') return;
      const [microphone, denoised] = e.data.channels;
      state.recording = { sampleRate: ctx.sampleRate, microphone, denoised, latency: node.latency };
      const a = $('record-download');
      if (a.href) URL.revokeObjectURL(a.href);
      a.href = URL.createObjectURL(new Blob([encodeWav(e.data.channels, ctx.sampleRate)], { type: 'audio/wav' }));
      a.hidden = false;
      $('record').disabled = false;
      $('record').textContent = 'Record 10 s';
    };
    live = { stream, ctx, node, recorder };
    const ms = (node.latency / ctx.sampleRate) * 1000;
    const io = ((ctx.baseLatency || 0) + (ctx.outputLatency || 0)) * 1000;
    $('latency').textContent = `Latency: denoiser ${node.latency} frames (${ms.toFixed(1)} ms) at ` +
      `${ctx.sampleRate} Hz, plus ${io.toFixed(1)} ms of the browser's audio path.`;
    $('live-stop').disabled = false;
    $('record').disabled = false;
    status.textContent = 'running';
  } catch (e) {
    status.textContent = `cannot start the microphone: ${e.message || e}`;
    $('live-start').disabled = false;
  }
}

function stopLive() {
  if (!live) return;
  live.stream.getTracks().forEach((t) => t.stop());
  live.ctx.close();
  live = null;
  $('live-start').disabled = false;
  $('live-stop').disabled = true;
  $('record').disabled = true;
  $('live-status').textContent = 'stopped';
}

$('live-start').addEventListener('click', startLive);
$('live-stop').addEventListener('click', stopLive);
$('bypass').addEventListener('change', () => live && live.node.setBypass($('bypass').checked));
$('live-limit').addEventListener('input', () => live && live.node.setAttenuationLimit(limitValue($('live-limit').value)));
$('live-floor').addEventListener('input', () => live && live.node.setLowBandFloor(Number($('live-floor').value)));
$('record').addEventListener('click', () => {
  if (!live) return;
  $('record').disabled = true;
  $('record').textContent = 'recording…';
  live.recorder.port.postMessage('start');
});
