// SPDX-License-Identifier: BSD-3-Clause
// A log-magnitude spectrogram of one channel drawn across a canvas (time left to right,
// 0 Hz at the bottom, the Nyquist frequency of the audio's rate at the top, which the canvas
// keeps in data-top-hz). Returns the dB range used, so a second drawing can share it:
// drawSpectrogram(canvas, x, rate, range).
const SIZE = 512;

function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const a = (-2 * Math.PI) / len;
    for (let i = 0; i < n; i += len) {
      for (let k = 0; k < len / 2; k++) {
        const wr = Math.cos(a * k);
        const wi = Math.sin(a * k);
        const p = i + k;
        const q = p + len / 2;
        const xr = re[q] * wr - im[q] * wi;
        const xi = re[q] * wi + im[q] * wr;
        re[q] = re[p] - xr;
        im[q] = im[p] - xi;
        re[p] += xr;
        im[p] += xi;
      }
    }
  }
}

// Dark blue through purple and orange to pale yellow.
const STOPS = [[0, 0, 4], [40, 11, 84], [101, 21, 110], [159, 42, 99], [212, 72, 66], [245, 125, 21], [250, 193, 39], [252, 255, 164]];
function color(t) {
  const x = Math.max(0, Math.min(1, t)) * (STOPS.length - 1);
  const i = Math.min(STOPS.length - 2, Math.floor(x));
  const f = x - i;
  return STOPS[i].map((v, k) => Math.round(v + (STOPS[i + 1][k] - v) * f));
}

export function drawSpectrogram(canvas, x, sampleRate, range) {
  const w = canvas.width;
  const h = canvas.height;
  const top = sampleRate / 2;
  const bins = SIZE / 2 + 1;
  const db = new Float32Array(w * bins);
  const win = Float32Array.from({ length: SIZE }, (_, i) => 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / SIZE));
  const re = new Float64Array(SIZE);
  const im = new Float64Array(SIZE);
  let max = -Infinity;
  for (let col = 0; col < w; col++) {
    const start = Math.round((col / w) * Math.max(0, x.length - SIZE));
    for (let i = 0; i < SIZE; i++) {
      re[i] = (x[start + i] || 0) * win[i];
      im[i] = 0;
    }
    fft(re, im);
    for (let b = 0; b < bins; b++) {
      const v = 10 * Math.log10(re[b] * re[b] + im[b] * im[b] + 1e-12);
      db[col * bins + b] = v;
      if (v > max) max = v;
    }
  }
  const hi = range ? range.hi : max;
  const lo = range ? range.lo : max - 80;
  const ctx = canvas.getContext('2d');
  const img = ctx.createImageData(w, h);
  for (let y = 0; y < h; y++) {
    const b = Math.min(bins - 1, Math.floor(((h - 1 - y) / h) * bins));
    for (let col = 0; col < w; col++) {
      const [r, g, bl] = color((db[col * bins + b] - lo) / (hi - lo));
      const o = 4 * (y * w + col);
      img.data[o] = r;
      img.data[o + 1] = g;
      img.data[o + 2] = bl;
      img.data[o + 3] = 255;
    }
  }
  ctx.putImageData(img, 0, 0);
  ctx.fillStyle = 'rgba(255,255,255,0.8)';
  ctx.font = '11px sans-serif';
  ctx.fillText(`${Number((top / 1000).toFixed(2))} kHz`, 4, 12);
  canvas.dataset.topHz = String(top);
  ctx.fillText(`${(x.length / sampleRate).toFixed(1)} s`, w - 36, h - 4);
  return { lo, hi };
}
