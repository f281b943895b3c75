// SPDX-License-Identifier: BSD-3-Clause
// audiodenoise-wasm: real-time speech noise suppression in WebAssembly.
// One loader for node, pages, workers and audio worklets: it touches no browser or node
// global until it has to fetch or read the .wasm file, and can be handed the compiled module
// instead (as the worklet is).

// Not made up front: an audio worklet's scope has no URL.
const wasmUrl = () => new URL('./audiodenoise.wasm', import.meta.url);

// Frames moved through the module per call of the library; longer inputs go in chunks.
const CHUNK_FRAMES = 4096;
// The library's limits and the statuses this side tells apart (audiodenoise_stream.h).
const MIN_RATE = 8000;
const MAX_RATE = 192000;
const MAX_CHANNELS = 8;
const STATUS_OK = 0;
const STATUS_NONFINITE_INPUT = 6;
const STATUS_NOT_IN_MODEL = 8;

// A module of one function returning a v128 constant: valid only where SIMD128 is.
const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,       // magic, version
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b,             // type: () -> v128
  0x03, 0x02, 0x01, 0x00,                               // function 0 of type 0
  0x0a, 0x16, 0x01, 0x14, 0x00, 0xfd, 0x0c,             // code: v128.const
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b, // 16 bytes, end
]);

function checkSimd() {
  if (typeof WebAssembly !== 'object') {
    throw new Error('audiodenoise-wasm: this environment has no WebAssembly');
  }
  if (!WebAssembly.validate(SIMD_PROBE)) {
    throw new Error('audiodenoise-wasm: this browser lacks WebAssembly SIMD128 ' +
      '(Chrome 91, Firefox 89, Safari 16.4 and node 16.4 have it)');
  }
}

function isNode() {
  return typeof process === 'object' && process !== null && typeof process.versions === 'object' &&
    typeof process.versions.node === 'string' && typeof window === 'undefined';
}

/**
 * Compiles the WebAssembly module. source: a WebAssembly.Module (returned as it is), the
 * module's bytes (ArrayBuffer or typed array), a URL or URL string, or nothing for the
 * audiodenoise.wasm beside this file.
 */
export async function compileWasm(source) {
  checkSimd();
  if (source instanceof WebAssembly.Module) return source;
  return WebAssembly.compile(await wasmBytes(source));
}

// The module's bytes from what compileWasm takes (a module is returned as it is).
async function wasmBytes(source) {
  if (source instanceof WebAssembly.Module || source instanceof ArrayBuffer || ArrayBuffer.isView(source)) {
    return source;
  }
  if (source !== undefined && typeof source !== 'string' && !(source instanceof URL)) {
    throw new TypeError('audiodenoise-wasm: wasm must be a WebAssembly.Module, bytes or a URL');
  }
  const url = source === undefined ? wasmUrl() : new URL(String(source), wasmUrl());
  if (url.protocol === 'file:' && isNode()) {
    const { readFile } = await import(/* webpackIgnore: true */ 'node:fs/promises');
    return readFile(url);
  }
  if (typeof fetch !== 'function') {
    throw new Error('audiodenoise-wasm: no fetch here (an audio worklet?): pass the compiled ' +
      'module as the wasm option');
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`audiodenoise-wasm: ${url}: HTTP ${response.status}`);
  return response.arrayBuffer();
}

// One instance per compiled module and realm; every denoiser of it shares the default model.
const runtimes = new WeakMap();
let defaultModule = null;
let defaultBytes = null;

class Runtime {
  constructor(module) {
    let memory = null;
    const decoder = typeof TextDecoder === 'function' ? new TextDecoder() : null;
    const imports = {};
    for (const imp of WebAssembly.Module.imports(module)) {
      if (imp.kind !== 'function') continue;
      const ns = (imports[imp.module] ||= {});
      ns[imp.name] = imp.name === 'fd_write'
        ? (fd, iov, iovcnt, written) => {
            // Only an abort message can get here: pass it on to the console.
            const view = new DataView(memory.buffer);
            let text = '';
            let total = 0;
            for (let i = 0; i < iovcnt; i++) {
              const ptr = view.getUint32(iov + 8 * i, true);
              const len = view.getUint32(iov + 8 * i + 4, true);
              if (decoder) text += decoder.decode(new Uint8Array(memory.buffer, ptr, len));
              total += len;
            }
            if (text.trim()) console.error(`audiodenoise-wasm: ${text.trim()}`);
            view.setUint32(written, total, true);
            return 0;
          }
        : imp.name === 'proc_exit'
          ? (code) => { throw new Error(`audiodenoise-wasm: the module stopped (exit ${code})`); }
          : imp.name === 'emscripten_notify_memory_growth'
            ? () => {}
            : () => 52; // ENOSYS: nothing else is served
    }
    const instance = new WebAssembly.Instance(module, imports);
    this.exports = instance.exports;
    memory = this.exports.memory;
    this.memory = memory;
    if (typeof this.exports._initialize === 'function') this.exports._initialize();
    this.version = this.string(this.exports.adn_version());
    // The controls' defaults: the library's, those of every front end of it.
    const d = this.exports.adn_wasm_default;
    this.defaults = Object.freeze({
      attenuationLimitDb: d(0), lowBandFloor: d(1), gateThreshold: d(2), gateHoldMs: d(3),
    });
  }

  string(ptr) {
    const bytes = new Uint8Array(this.memory.buffer);
    let end = ptr;
    while (bytes[end] !== 0) end++;
    let s = '';
    for (let i = ptr; i < end; i++) s += String.fromCharCode(bytes[i]);
    return s;
  }

  lastError(status) {
    const message = this.string(this.exports.adn_last_error());
    return message || this.string(this.exports.adn_status_text(status));
  }

  static of(module) {
    let runtime = runtimes.get(module);
    if (!runtime) {
      runtime = new Runtime(module);
      runtimes.set(module, runtime);
    }
    return runtime;
  }
}

function fail(message, Kind = Error) {
  return new Kind(`audiodenoise-wasm: ${message}`);
}

function checkLimit(value) {
  if (typeof value !== 'number' || Number.isNaN(value) || value < 0) {
    throw fail(`attenuationLimitDb must be a number >= 0 (Infinity for no limit), got ${String(value)}`,
      RangeError);
  }
  return value;
}

function checkFloor(value) {
  if (typeof value !== 'number' || Number.isNaN(value)) {
    throw fail(`lowBandFloor must be a number from 0 to 1, got ${String(value)}`, RangeError);
  }
  return value;
}

function modelBytes(model) {
  if (model === undefined || model === null) return null;
  if (model instanceof ArrayBuffer) return new Uint8Array(model);
  if (ArrayBuffer.isView(model)) return new Uint8Array(model.buffer, model.byteOffset, model.byteLength);
  throw fail('model must be the bytes of a model file (ArrayBuffer or typed array)', TypeError);
}

function checkOptions(options) {
  if (typeof options !== 'object' || options === null) {
    throw fail('createDenoiser takes an options object { sampleRate, channels, ... }', TypeError);
  }
  const { sampleRate, channels } = options;
  if (!Number.isInteger(sampleRate) || sampleRate < MIN_RATE || sampleRate > MAX_RATE) {
    throw fail(`sampleRate must be a whole number of Hz from ${MIN_RATE} to ${MAX_RATE}, got ${String(sampleRate)}`,
      RangeError);
  }
  if (!Number.isInteger(channels) || channels < 1 || channels > MAX_CHANNELS) {
    throw fail(`channels must be a whole number from 1 to ${MAX_CHANNELS}, got ${String(channels)}`,
      RangeError);
  }
  // Left out, a control takes the library's default (resolved once the module is there).
  const limit = options.attenuationLimitDb === undefined ? undefined : checkLimit(options.attenuationLimitDb);
  const floor = options.lowBandFloor === undefined ? undefined : checkFloor(options.lowBandFloor);
  const gateThreshold = options.gateThreshold === undefined ? undefined
    : checkGateNumber(options.gateThreshold, 'gateThreshold');
  const gateHoldMs = options.gateHoldMs === undefined ? undefined : checkGateNumber(options.gateHoldMs, 'gateHoldMs');
  return { sampleRate, channels, limit, floor, model: modelBytes(options.model), bypass: Boolean(options.bypass),
    gate: Boolean(options.gate), gateThreshold, gateHoldMs };
}

function checkGateNumber(value, name) {
  if (typeof value !== 'number' || Number.isNaN(value) || (name === 'gateHoldMs' && value < 0)) {
    throw fail(`${name} must be a number${name === 'gateHoldMs' ? ' of 0 ms or more' : ''}, got ${String(value)}`,
      RangeError);
  }
  return value;
}

/** A denoiser over one interleaved stream; made by createDenoiser or createDenoiserSync. */
class Denoiser {
  #rt;
  #handle;
  #buffer;   // byte offset of the scratch buffer in the module's memory
  #view;     // Float32Array over it, renewed when the memory grows
  #limit;
  #floor;
  #bypass;
  #speech;   // byte offset of the float adn_speech_probability writes
  #gate;

  constructor(runtime, o) {
    const ex = runtime.exports;
    // Given bytes always reach the library, an empty buffer too (which it refuses, as it
    // does everywhere); only no model at all means the built-in one.
    let modelPtr = 0;
    if (o.model) {
      modelPtr = ex.malloc(Math.max(1, o.model.length));
      if (!modelPtr) throw fail('out of memory for the model');
      new Uint8Array(runtime.memory.buffer, modelPtr, o.model.length).set(o.model);
    }
    const limit = o.limit ?? runtime.defaults.attenuationLimitDb;
    const floor = o.floor ?? runtime.defaults.lowBandFloor;
    const handle = ex.adn_wasm_create(o.sampleRate, o.channels, limit, floor, o.bypass ? 1 : 0, modelPtr,
      o.model ? o.model.length : 0);
    if (modelPtr) ex.free(modelPtr);
    if (!handle) throw fail(runtime.lastError(0));
    // The samples, then the speech probability's float.
    const buffer = ex.malloc(CHUNK_FRAMES * o.channels * 4 + 4);
    if (!buffer) {
      ex.adn_denoiser_free(handle);
      throw fail('out of memory for the sample buffer');
    }
    this.#rt = runtime;
    this.#handle = handle;
    this.#buffer = buffer;
    this.#speech = buffer + CHUNK_FRAMES * o.channels * 4;
    this.#view = null;
    this.#limit = limit;
    // As the library holds it: clamped to 0..1.
    this.#floor = Math.min(1, Math.max(0, floor));
    this.#bypass = o.bypass;
    const { gateThreshold, gateHoldMs } = runtime.defaults;
    this.#gate = { on: false, threshold: gateThreshold, holdMs: gateHoldMs };
    if (o.gate || o.gateThreshold !== undefined || o.gateHoldMs !== undefined) {
      try {
        this.setGate(o.gate, o.gateThreshold ?? gateThreshold, o.gateHoldMs ?? gateHoldMs);
      } catch (e) {
        this.destroy();
        throw e;
      }
    }
    /** Sample rate in Hz. */
    this.sampleRate = o.sampleRate;
    /** Interleaved channels. */
    this.channels = o.channels;
    /** Delay from input to output in frames; fixed for the denoiser's life. */
    this.latency = ex.adn_latency(handle) >>> 0;
    /** The library's version. */
    this.version = runtime.version;
  }

  #live() {
    if (!this.#handle) throw fail('the denoiser has been destroyed');
    return this.#rt.exports;
  }

  #scratch() {
    const buf = this.#rt.memory.buffer;
    if (!this.#view || this.#view.buffer !== buf) {
      this.#view = new Float32Array(buf, this.#buffer, CHUNK_FRAMES * this.channels);
    }
    return this.#view;
  }

  /**
   * Denoises interleaved samples (full scale +-1) of any length that is a whole number of
   * frames, into output (a new array when none is given; it may be input itself). Returns
   * output: the input delayed by `latency` frames.
   */
  process(input, output) {
    const ex = this.#live();
    if (!(input instanceof Float32Array)) throw fail('input must be a Float32Array', TypeError);
    const n = input.length;
    if (n % this.channels !== 0) {
      throw fail(`input length ${n} is not a whole number of ${this.channels}-channel frames`, RangeError);
    }
    if (output === undefined) {
      output = new Float32Array(n);
    } else if (!(output instanceof Float32Array)) {
      throw fail('output must be a Float32Array', TypeError);
    } else if (output.length < n) {
      throw fail(`output holds ${output.length} samples, input ${n}`, RangeError);
    }
    const chunk = CHUNK_FRAMES * this.channels;
    for (let at = 0; at < n; at += chunk) {
      const count = Math.min(chunk, n - at);
      const heap = this.#scratch();
      for (let i = 0; i < count; i++) heap[i] = input[at + i];
      const status = ex.adn_process_f32(this.#handle, this.#buffer, this.#buffer, count / this.channels);
      if (status !== STATUS_OK && status !== STATUS_NONFINITE_INPUT) throw fail(this.#rt.lastError(status));
      for (let i = 0; i < count; i++) output[at + i] = heap[i];
    }
    return output;
  }

  /** Clears the stream state, as for a new stream; controls and latency stay. */
  reset() {
    const ex = this.#live();
    const status = ex.adn_reset(this.#handle);
    if (status !== STATUS_OK) throw fail(this.#rt.lastError(status));
  }

  /** No gain below -attenuationLimitDb dB; Infinity for no limit. Changes without a click. */
  get attenuationLimitDb() { return this.#limit; }
  set attenuationLimitDb(value) {
    const ex = this.#live();
    checkLimit(value);
    const status = ex.adn_set_attenuation_limit(this.#handle, value);
    if (status !== STATUS_OK) throw fail(this.#rt.lastError(status));
    this.#limit = value;
  }

  /**
   * The low-band floor, 0..1 (clamped): the least gain at 0 Hz, falling to none at 3 kHz; the
   * higher, the more noise is left there. Changes without a click.
   */
  get lowBandFloor() { return this.#floor; }
  set lowBandFloor(value) {
    const ex = this.#live();
    checkFloor(value);
    const status = ex.adn_set_low_band_floor(this.#handle, value);
    if (status !== 0) throw fail(this.#rt.lastError(status));
    this.#floor = Math.min(1, Math.max(0, value));
  }

  /** true passes the input through (delayed by the same latency); cross-faded. */
  get bypass() { return this.#bypass; }
  set bypass(value) {
    const ex = this.#live();
    const status = ex.adn_set_bypass(this.#handle, value ? 1 : 0);
    if (status !== STATUS_OK) throw fail(this.#rt.lastError(status));
    this.#bypass = Boolean(value);
  }

  /**
   * The probability (0..1) that the frames that most recently came out hold speech (aligned
   * with the output through the latency, within 10 ms; the highest over the channels); null
   * for a model without a speech probability. Read it after process().
   */
  get speechProbability() {
    const ex = this.#live();
    const status = ex.adn_speech_probability(this.#handle, this.#speech);
    if (status === STATUS_NOT_IN_MODEL) return null;
    if (status !== 0) throw fail(this.#rt.lastError(status));
    return new Float32Array(this.#rt.memory.buffer, this.#speech, 1)[0];
  }

  /**
   * The speech gate: once the speech probability has stayed below threshold (0..1) for
   * holdMs milliseconds, the output goes down to the attenuation limit over 50 ms (to silence
   * without a limit); speech opens it again with its first frame. Throws for a model without
   * a speech probability when switched on.
   */
  setGate(on, threshold = this.#gate.threshold, holdMs = this.#gate.holdMs) {
    const ex = this.#live();
    checkGateNumber(threshold, 'threshold');
    checkGateNumber(holdMs, 'holdMs');
    const status = ex.adn_set_gate(this.#handle, on ? 1 : 0, threshold, holdMs);
    if (status !== 0) throw fail(this.#rt.lastError(status), status === STATUS_NOT_IN_MODEL ? RangeError : Error);
    this.#gate = { on: Boolean(on), threshold, holdMs };
  }

  /** Whether the speech gate is on (setGate). */
  get gate() { return this.#gate.on; }
  set gate(value) { this.setGate(value); }

  /** Frees the denoiser; any later call but destroy() throws. */
  destroy() {
    if (!this.#handle) return;
    const ex = this.#rt.exports;
    ex.adn_denoiser_free(this.#handle);
    ex.free(this.#buffer);
    this.#handle = 0;
    this.#view = null;
  }
}

/**
 * Creates a denoiser. options: { sampleRate, channels, attenuationLimitDb?, lowBandFloor?, model?,
 * bypass?, wasm? }; a control left out takes the library's default (denoiserDefaults); model is the bytes of a model file (default: the model built in), wasm what
 * compileWasm takes (default: audiodenoise.wasm beside this file).
 */
export async function createDenoiser(options) {
  const o = checkOptions(options);
  let module;
  if (options.wasm === undefined) {
    defaultModule ||= compileWasm().catch((e) => { defaultModule = null; throw e; });
    module = await defaultModule;
  } else {
    module = await compileWasm(options.wasm);
  }
  return new Denoiser(Runtime.of(module), o);
}

/**
 * The controls' defaults, { attenuationLimitDb, lowBandFloor, gateThreshold, gateHoldMs }: the
 * library's, which the
 * command-line tool, the Python package and the plugins share. wasm as for createDenoiser.
 */
export async function denoiserDefaults(wasm) {
  let module;
  if (wasm === undefined) {
    defaultModule ||= compileWasm().catch((e) => { defaultModule = null; throw e; });
    module = await defaultModule;
  } else {
    module = await compileWasm(wasm);
  }
  return Runtime.of(module).defaults;
}

/**
 * The same without waiting, for where nothing may be awaited (an audio worklet's
 * constructor): options.wasm must be a WebAssembly.Module or the module's bytes.
 */
export function createDenoiserSync(options) {
  const o = checkOptions(options);
  let module = options.wasm;
  if (!(module instanceof WebAssembly.Module)) {
    if (!(module instanceof ArrayBuffer || ArrayBuffer.isView(module))) {
      throw fail('createDenoiserSync needs options.wasm: a WebAssembly.Module or its bytes', TypeError);
    }
    checkSimd();
    module = new WebAssembly.Module(module);
  }
  return new Denoiser(Runtime.of(module), o);
}

/**
 * Puts a denoiser into a Web Audio graph: registers the worklet (once per context) and
 * returns an AudioWorkletNode that denoises what is connected to it. options as for
 * createDenoiser, without sampleRate (the context's); channels defaults to 1. The node's
 * `ready` resolves with { latency } (frames) once the denoiser runs; `setAttenuationLimit`,
 * `setLowBandFloor`, `setBypass` and `reset` control it.
 */
export async function createDenoiserNode(context, options = {}) {
  const channels = options.channels ?? 1;
  const o = checkOptions({ ...options, sampleRate: context.sampleRate, channels });
  checkSimd();
  // The worklet gets the bytes (every browser clones an ArrayBuffer into a worklet) and
  // compiles them itself, or the module when one is given.
  const wasm = options.wasm === undefined
    ? await (defaultBytes ||= wasmBytes().catch((e) => { defaultBytes = null; throw e; }))
    : await wasmBytes(options.wasm);
  await context.audioWorklet.addModule(new URL('./audiodenoise-worklet.js', import.meta.url));
  const node = new AudioWorkletNode(context, 'audiodenoise', {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [channels],
    channelCount: channels,
    channelCountMode: 'explicit',
    channelInterpretation: 'speakers',
    processorOptions: {
      wasm,
      channels,
      attenuationLimitDb: o.limit,
      lowBandFloor: o.floor,
      bypass: o.bypass,
      model: o.model,
    },
  });
  node.ready = new Promise((resolve, reject) => {
    node.port.onmessage = (e) => {
      if (e.data.type === 'ready') {
        node.latency = e.data.latency;
        resolve({ latency: e.data.latency });
      } else if (e.data.type === 'error') {
        reject(new Error(e.data.message));
      }
    };
  });
  node.setAttenuationLimit = (db) => node.port.postMessage({ type: 'attenuationLimitDb', value: checkLimit(db) });
  node.setLowBandFloor = (f) => node.port.postMessage({ type: 'lowBandFloor', value: checkFloor(f) });
  node.setBypass = (on) => node.port.postMessage({ type: 'bypass', value: Boolean(on) });
  node.reset = () => node.port.postMessage({ type: 'reset' });
  await node.ready;
  return node;
}
