// SPDX-License-Identifier: BSD-3-Clause
// Compiled (not run) by package.test.mjs: the declarations accept the documented uses and
// refuse the wrong ones.
import { compileWasm, createDenoiser, createDenoiserNode, createDenoiserSync, type Denoiser } from '../package/audiodenoise.js';

export async function use(context: AudioContext): Promise<number> {
  const d: Denoiser = await createDenoiser({ sampleRate: 48000, channels: 2, attenuationLimitDb: 20 });
  const y: Float32Array = d.process(new Float32Array(960));
  d.process(y, y);
  d.attenuationLimitDb = Infinity;
  d.bypass = true;
  const p: number | null = d.speechProbability;
  d.setGate(p !== null, 0.4, 200);
  d.gate = false;
  d.reset();
  const model = new Uint8Array(16);
  const wasm: WebAssembly.Module = await compileWasm(new URL('https://example.invalid/audiodenoise.wasm'));
  createDenoiserSync({ sampleRate: 16000, channels: 1, model, wasm }).destroy();
  const node = await createDenoiserNode(context, { channels: 1 });
  node.setAttenuationLimit(10);
  node.setBypass(false);
  node.reset();
  node.connect(context.destination);
  // @ts-expect-error sampleRate is required
  await createDenoiser({ channels: 1 });
  // @ts-expect-error process takes a Float32Array
  d.process([0, 1]);
  // @ts-expect-error the latency is read-only
  d.latency = 0;
  // @ts-expect-error the speech probability is read-only
  d.speechProbability = 1;
  // @ts-expect-error the node takes the context's rate
  await createDenoiserNode(context, { sampleRate: 48000, channels: 1 });
  // @ts-expect-error createDenoiserSync needs the module
  createDenoiserSync({ sampleRate: 16000, channels: 1 });
  d.destroy();
  return node.latency + (await node.ready).latency;
}
