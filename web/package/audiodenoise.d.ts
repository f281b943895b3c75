// SPDX-License-Identifier: BSD-3-Clause
/** What compileWasm takes: the compiled module, its bytes, or where to load it from. */
export type WasmSource = WebAssembly.Module | ArrayBuffer | ArrayBufferView | URL | string;

export interface DenoiserOptions {
  /** Sample rate in Hz, a whole number from 8000 to 192000. */
  sampleRate: number;
  /** Interleaved channels, 1 to 8; each is denoised on its own. */
  channels: number;
  /** No gain below -attenuationLimitDb dB (>= 0), Infinity for no limit; the library's
   * default (denoiserDefaults()) when absent. */
  attenuationLimitDb?: number;
  /** The low-band floor, 0..1: the least gain at 0 Hz, falling to none at 3 kHz; the higher,
   * the more noise is left there. The library's default (denoiserDefaults()) when absent. */
  lowBandFloor?: number;
  /** The bytes of a model file; the model built into the module when absent. */
  model?: ArrayBuffer | ArrayBufferView;
  /** Start bypassed (the input passed through, delayed by the same latency). */
  bypass?: boolean;
  /** Start with the speech gate on (see Denoiser.setGate); needs a model with a speech probability. */
  gate?: boolean;
  /** The speech probability below which the gate counts a pause, 0..1; default the library's (0.5). */
  gateThreshold?: number;
  /** How long the probability must stay below the threshold before the gate closes, ms; default the
   * library's (300). */
  gateHoldMs?: number;
  /** The WebAssembly module; audiodenoise.wasm beside the package's script when absent. */
  wasm?: WasmSource;
}

export interface Denoiser {
  readonly sampleRate: number;
  readonly channels: number;
  /** Delay from input to output in frames; fixed for the denoiser's life. */
  readonly latency: number;
  /** The library's version, "MAJOR.MINOR.PATCH". */
  readonly version: string;
  /** Changes take effect within 10 ms, without a click. */
  attenuationLimitDb: number;
  /** Clamped to 0..1; changes take effect within 10 ms, without a click. */
  lowBandFloor: number;
  /** Cross-faded over a few milliseconds. */
  bypass: boolean;
  /**
   * The probability (0..1) that the frames that most recently came out hold speech, aligned
   * with the output; null for a model without a speech probability.
   */
  readonly speechProbability: number | null;
  /** Whether the speech gate is on; setting it keeps the threshold and hold. */
  gate: boolean;
  /**
   * The speech gate: once the speech probability has stayed below threshold for holdMs
   * milliseconds the output goes down to the attenuation limit; speech opens it at once.
   * Throws a RangeError for a model without a speech probability when switched on.
   */
  setGate(on: boolean, threshold?: number, holdMs?: number): void;
  /**
   * Denoises interleaved samples (full scale +-1), any whole number of frames, into output
   * (a new array when none is given; it may be input itself). Returns output: the input
   * delayed by `latency` frames. Throws on a destroyed denoiser or a bad argument.
   */
  process(input: Float32Array, output?: Float32Array): Float32Array;
  /** Clears the stream state, as for a new stream; controls and latency stay. */
  reset(): void;
  /** Frees the denoiser's memory; any later call but destroy() throws. */
  destroy(): void;
}

/** Creates a denoiser; rejects with a RangeError or TypeError naming a bad option. */
export function createDenoiser(options: DenoiserOptions): Promise<Denoiser>;

/** The same without waiting (for an audio worklet's constructor); options.wasm must be a
 * WebAssembly.Module or its bytes. */
export function createDenoiserSync(options: DenoiserOptions & { wasm: WebAssembly.Module | ArrayBuffer | ArrayBufferView }): Denoiser;

export interface DenoiserDefaults {
  readonly attenuationLimitDb: number;
  readonly lowBandFloor: number;
  readonly gateThreshold: number;
  readonly gateHoldMs: number;
}

/** The controls' defaults: the library's, shared by its tool, Python package and plugins. */
export function denoiserDefaults(wasm?: WasmSource): Promise<DenoiserDefaults>;

/** Compiles the module once, e.g. to hand it to workers or worklets. */
export function compileWasm(source?: WasmSource): Promise<WebAssembly.Module>;

export interface DenoiserNode extends AudioWorkletNode {
  /** Delay through the denoiser in frames at the context's rate. */
  readonly latency: number;
  readonly ready: Promise<{ latency: number }>;
  setAttenuationLimit(db: number): void;
  setLowBandFloor(floor: number): void;
  setBypass(on: boolean): void;
  reset(): void;
}

/** An AudioWorkletNode that denoises its input; resolves once the denoiser runs. */
export function createDenoiserNode(
  context: BaseAudioContext,
  options?: Omit<DenoiserOptions, 'sampleRate'>,
): Promise<DenoiserNode>;
