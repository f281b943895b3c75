// SPDX-License-Identifier: BSD-3-Clause
// 16-bit PCM WAV writing, and the sample rate of a WAV file's header (null if not WAV).
export function wavSampleRate(bytes) {
  const v = new DataView(bytes);
  if (bytes.byteLength < 28) return null;
  const tag = (o) => String.fromCharCode(v.getUint8(o), v.getUint8(o + 1), v.getUint8(o + 2), v.getUint8(o + 3));
  if (tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null;
  for (let pos = 12; pos + 8 <= bytes.byteLength;) {
    const size = v.getUint32(pos + 4, true);
    if (tag(pos) === 'fmt ' && pos + 16 <= bytes.byteLength) return v.getUint32(pos + 12, true);
    pos += 8 + size + (size & 1);
  }
  return null;
}

// channels: planar Float32Arrays of one length.
export function encodeWav(channels, sampleRate) {
  const c = channels.length;
  const frames = channels[0].length;
  const out = new DataView(new ArrayBuffer(44 + frames * c * 2));
  const put = (o, s) => { for (let i = 0; i < 4; i++) out.setUint8(o + i, s.charCodeAt(i)); };
  put(0, 'RIFF');
  out.setUint32(4, 36 + frames * c * 2, true);
  put(8, 'WAVE');
  put(12, 'fmt ');
  out.setUint32(16, 16, true);
  out.setUint16(20, 1, true);
  out.setUint16(22, c, true);
  out.setUint32(24, sampleRate, true);
  out.setUint32(28, sampleRate * c * 2, true);
  out.setUint16(32, c * 2, true);
  out.setUint16(34, 16, true);
  put(36, 'data');
  out.setUint32(40, frames * c * 2, true);
  let o = 44;
  for (let i = 0; i < frames; i++) {
    for (let ch = 0; ch < c; ch++) {
      const s = Math.max(-1, Math.min(1, channels[ch][i]));
      out.setInt16(o, Math.round(s * 32767), true);
      o += 2;
    }
  }
  return out.buffer;
}
