#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Full band against band-limited output at 48 kHz, on mixtures made here: held-out
speech (16 kHz recordings, upsampled) with full-band synthetic noise at 0/5/10/15 dB.

    /usr/bin/python3 bench/quality/full_band.py --lib build/stream_src/libaudiodenoise_stream.so

Prints SI-SDR and segmental SNR against the clean 48 kHz speech for the noisy input and
both outputs, and how far each output takes the noise above 8 kHz down.
"""
import argparse
import ctypes
import os
import sys

import numpy as np
from scipy.signal import resample_poly

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datasplit  # noqa: E402
import make_testset  # noqa: E402
import metrics  # noqa: E402

FS = 48000


class Options(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("channel_mode", ctypes.c_int32),
                ("low_band_floor", ctypes.c_float), ("attenuation_limit_db", ctypes.c_float),
                ("band_limited", ctypes.c_int32), ("bypass", ctypes.c_int32)]


def denoiser(lib, band_limited):
    model = ctypes.c_void_p()
    assert lib.adn_model_load_default(ctypes.byref(model)) == 0
    opts = Options()
    lib.adn_options_init(ctypes.byref(opts))
    opts.band_limited = 1 if band_limited else 0
    d = ctypes.c_void_p()
    assert lib.adn_denoiser_create(model, FS, 1, ctypes.byref(opts), ctypes.byref(d)) == 0
    lib.adn_model_free(model)
    return d


def run(lib, d, x):
    lib.adn_reset(d)
    latency = lib.adn_latency(d)
    padded = np.concatenate([x, np.zeros(latency)]).astype(np.float32)
    out = np.zeros_like(padded)
    fp = ctypes.POINTER(ctypes.c_float)
    assert lib.adn_process_f32(d, padded.ctypes.data_as(fp), out.ctypes.data_as(fp), len(padded)) == 0
    return out[latency:].astype(np.float64)


def noise(kind, rng, n):
    w = rng.standard_normal(n)
    if kind == "white":
        return w
    spectrum = np.fft.rfft(w)
    f = np.maximum(np.fft.rfftfreq(n, 1.0 / FS), 20.0)
    if kind == "pink":
        spectrum /= np.sqrt(f)
    else:  # "hiss": rising above 2 kHz, as fans, vents and tape do
        spectrum *= np.sqrt(f / (f + 2000.0))
    return np.fft.irfft(spectrum, n)


def upper_energy(x):
    s = np.abs(np.fft.rfft(x)) ** 2
    f = np.fft.rfftfreq(len(x), 1.0 / FS)
    return s[f > 8500.0].sum()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lib", default="build/stream_src/libaudiodenoise_stream.so")
    ap.add_argument("--clips", type=int, default=12, help="clips per noise and SNR")
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--data", default=datasplit.DEFAULT_DATA_DIR, help="the shared speech and noise folder")
    args = ap.parse_args()
    lib = ctypes.CDLL(args.lib)
    lib.adn_latency.restype = ctypes.c_size_t
    lib.adn_process_f32.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float),
                                    ctypes.POINTER(ctypes.c_float), ctypes.c_size_t]
    full, limited = denoiser(lib, False), denoiser(lib, True)

    speech = datasplit.split(args.data)["validation_speech"]
    by_speaker = {}
    for e in speech:
        by_speaker.setdefault(e.speaker, []).append(e)
    speakers = sorted(by_speaker)
    rng = np.random.default_rng(args.seed)
    rows = {}
    for kind in ("white", "pink", "hiss"):
        for snr in (0, 5, 10, 15):
            for c in range(args.clips):
                utts = by_speaker[speakers[(c * 7 + snr) % len(speakers)]]
                clean16, _ = make_testset.build_speech(rng, utts, 5.0)
                clean = resample_poly(clean16, 3, 1)
                n = noise(kind, rng, len(clean))
                n *= np.sqrt(np.mean(clean ** 2) / np.mean(n ** 2)) * 10 ** (-snr / 20)
                noisy = 0.5 * (clean + n) / max(1e-9, np.max(np.abs(clean + n)))
                ref = clean * (0.5 / max(1e-9, np.max(np.abs(clean + n))))
                noise_up = upper_energy(noisy - ref)
                for name, y in (("noisy", noisy), ("full band", run(lib, full, noisy)),
                                ("band-limited", run(lib, limited, noisy))):
                    r = rows.setdefault((name, snr), {"sisdr": [], "seg": [], "up": []})
                    r["sisdr"].append(metrics.si_sdr(ref, y))
                    r["seg"].append(metrics.segmental_snr(ref, y, FS))
                    r["up"].append(10 * np.log10(noise_up / max(1e-20, upper_energy(y - ref))))
    print(f"{'output':<14}{'SNR':>5}{'SI-SDR dB':>11}{'segSNR dB':>11}{'noise > 8.5 kHz down dB':>25}")
    for (name, snr), r in rows.items():
        print(f"{name:<14}{snr:>5}{np.mean(r['sisdr']):>11.2f}{np.mean(r['seg']):>11.2f}{np.mean(r['up']):>25.1f}")


if __name__ == "__main__":
    main()
