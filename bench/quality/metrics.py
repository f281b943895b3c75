# SPDX-License-Identifier: BSD-3-Clause
"""Objective speech-quality measures: STOI, SI-SDR, segmental SNR, the noise
attenuation in speech pauses, the level change of speech-dominated bins per
third-octave band, and alignment.

All functions take 1-D float arrays (any scale) and the sample rate.  Processed
signals should be aligned to their reference first (`align`), because STOI and
SI-SDR are both sensitive to a delay of a few samples.
"""

import numpy as np
from math import gcd
from scipy.signal import resample_poly

# Short-time objective intelligibility (Taal, Hendriks, Heusdens, Jensen,
# IEEE TASLP 19(7), 2011).
STOI_FS = 10000
STOI_FRAME = 256
STOI_FFT = 512
STOI_BANDS = 15
STOI_LOWEST_CENTRE = 150.0
STOI_SEGMENT = 30            # frames, 384 ms at 10 kHz with hop 128
STOI_BETA_DB = -15.0
STOI_DYN_RANGE_DB = 40.0

_EPS = np.finfo(np.float64).eps


def resample(x, fs_from, fs_to):
    """x (float64) taken from fs_from to fs_to by scipy's polyphase resampler."""
    if fs_from == fs_to:
        return np.asarray(x, dtype=np.float64)
    g = gcd(int(fs_from), int(fs_to))
    return resample_poly(np.asarray(x, dtype=np.float64), fs_to // g, fs_from // g)


def _stoi_window():
    # MATLAB's hanning(N): symmetric, without the zero end points.
    return np.hanning(STOI_FRAME + 2)[1:-1]


def _frames(x, win, hop):
    # Frame starts stop one short of len(x) - len(win), as in the original measure.
    n = (len(x) - len(win) - 1) // hop + 1 if len(x) > len(win) else 0
    idx = np.arange(len(win))[None, :] + hop * np.arange(n)[:, None]
    return x[idx] * win[None, :]


def _remove_silent_frames(x, y):
    """Drops frames whose clean energy lies more than 40 dB below the loudest
    frame, in both signals alike, and overlap-adds what is left."""
    win = _stoi_window()
    hop = STOI_FRAME // 2
    fx = _frames(x, win, hop)
    fy = _frames(y, win, hop)
    energy_db = 20.0 * np.log10(np.linalg.norm(fx, axis=1) + _EPS)
    keep = energy_db > energy_db.max() - STOI_DYN_RANGE_DB
    fx, fy = fx[keep], fy[keep]
    n = len(fx)
    out_len = (n - 1) * hop + STOI_FRAME if n else 0
    xs = np.zeros(out_len)
    ys = np.zeros(out_len)
    for i in range(n):
        xs[i * hop:i * hop + STOI_FRAME] += fx[i]
        ys[i * hop:i * hop + STOI_FRAME] += fy[i]
    return xs, ys


def _third_octave_matrix():
    """Rows: bands; columns: the 257 bins of a 512-point FFT at 10 kHz.  Band
    edges are snapped to the nearest bin, as in the original measure."""
    freqs = np.linspace(0, STOI_FS, STOI_FFT + 1)[:STOI_FFT // 2 + 1]
    k = np.arange(STOI_BANDS)
    lo = STOI_LOWEST_CENTRE * 2.0 ** ((2 * k - 1) / 6.0)
    hi = STOI_LOWEST_CENTRE * 2.0 ** ((2 * k + 1) / 6.0)
    obm = np.zeros((STOI_BANDS, len(freqs)))
    for b in range(STOI_BANDS):
        lo_bin = int(np.argmin(np.abs(freqs - lo[b])))
        hi_bin = int(np.argmin(np.abs(freqs - hi[b])))
        obm[b, lo_bin:hi_bin] = 1.0
    return obm


_OBM = _third_octave_matrix()


def _band_envelopes(x):
    win = _stoi_window()
    stft = np.fft.rfft(_frames(x, win, STOI_FRAME // 2), n=STOI_FFT, axis=1)
    return np.sqrt(_OBM @ (np.abs(stft) ** 2).T)   # bands x frames


def stoi(clean, processed, fs):
    """STOI in [-1, 1] (about 0.4 to 1 for speech).  Both signals must have the
    same length; raises ValueError when fewer than 30 frames of speech remain
    after silence removal."""
    clean = np.asarray(clean, dtype=np.float64)
    processed = np.asarray(processed, dtype=np.float64)
    if clean.shape != processed.shape or clean.ndim != 1:
        raise ValueError("stoi: signals must be 1-D and of equal length")
    x = resample(clean, fs, STOI_FS)
    y = resample(processed, fs, STOI_FS)
    x, y = _remove_silent_frames(x, y)
    X = _band_envelopes(x)
    Y = _band_envelopes(y)
    frames = X.shape[1]
    if frames < STOI_SEGMENT:
        raise ValueError("stoi: too little speech (fewer than 30 frames)")
    # All 30-frame segments at once: (segments, bands, 30).
    starts = np.arange(frames - STOI_SEGMENT + 1)
    idx = starts[:, None] + np.arange(STOI_SEGMENT)[None, :]
    xs = X[:, idx].transpose(1, 0, 2)
    ys = Y[:, idx].transpose(1, 0, 2)
    alpha = np.linalg.norm(xs, axis=2, keepdims=True) / (np.linalg.norm(ys, axis=2, keepdims=True) + _EPS)
    bound = 1.0 + 10.0 ** (-STOI_BETA_DB / 20.0)
    yn = np.minimum(ys * alpha, xs * bound)
    xc = xs - xs.mean(axis=2, keepdims=True)
    yc = yn - yn.mean(axis=2, keepdims=True)
    num = np.sum(xc * yc, axis=2)
    den = np.linalg.norm(xc, axis=2) * np.linalg.norm(yc, axis=2) + _EPS
    return float(np.mean(num / den))


def si_sdr(reference, estimate):
    """Scale-invariant signal-to-distortion ratio in dB (Le Roux et al. 2019),
    both signals made zero-mean first."""
    s = np.asarray(reference, dtype=np.float64)
    e = np.asarray(estimate, dtype=np.float64)
    if s.shape != e.shape:
        raise ValueError("si_sdr: signals must have equal length")
    s = s - s.mean()
    e = e - e.mean()
    alpha = np.dot(e, s) / (np.dot(s, s) + _EPS)
    target = alpha * s
    residual = e - target
    return float(10.0 * np.log10((np.dot(target, target) + _EPS) / (np.dot(residual, residual) + _EPS)))


SEGSNR_FRAME_S = 0.025
SEGSNR_MIN_DB = -10.0
SEGSNR_MAX_DB = 35.0


def segmental_snr(reference, estimate, fs, frame_s=SEGSNR_FRAME_S):
    """Mean over non-overlapping frames of the per-frame SNR, each clamped to
    [-10, 35] dB so that silent frames and perfect frames do not dominate."""
    s = np.asarray(reference, dtype=np.float64)
    e = np.asarray(estimate, dtype=np.float64)
    if s.shape != e.shape:
        raise ValueError("segmental_snr: signals must have equal length")
    n = int(round(frame_s * fs))
    count = len(s) // n
    if count == 0:
        raise ValueError("segmental_snr: signal shorter than one frame")
    fs_ = s[:count * n].reshape(count, n)
    fe = e[:count * n].reshape(count, n)
    sig = np.sum(fs_ ** 2, axis=1)
    err = np.sum((fs_ - fe) ** 2, axis=1)
    snr = 10.0 * np.log10((sig + _EPS) / (err + _EPS))
    return float(np.mean(np.clip(snr, SEGSNR_MIN_DB, SEGSNR_MAX_DB)))


PAUSE_FRAME_S = 0.020
PAUSE_BELOW_PEAK_DB = 25.0


def _pause_frame_energies(clean, others, fs, frame_s, below_db, name):
    """The pause frames (non-overlapping frames whose clean energy is at least below_db
    under the loudest clean frame) as a mask, and the frame energies of each of others."""
    s = np.asarray(clean, dtype=np.float64)
    others = [np.asarray(a, dtype=np.float64) for a in others]
    if any(a.shape != s.shape for a in others):
        raise ValueError(f"{name}: signals must have equal length")
    n = int(round(frame_s * fs))
    count = len(s) // n
    if count == 0:
        raise ValueError(f"{name}: signal shorter than one frame")
    es = np.sum(s[:count * n].reshape(count, n) ** 2, axis=1)
    pause = es <= es.max() * 10.0 ** (-below_db / 10.0)
    return pause, [np.sum(a[:count * n].reshape(count, n) ** 2, axis=1)[pause] for a in others]


def pause_attenuation(clean, noisy, processed, fs, frame_s=PAUSE_FRAME_S, below_db=PAUSE_BELOW_PEAK_DB):
    """How far the processed signal lies below the noisy input in the speech pauses,
    in dB (positive: quieter): over the non-overlapping frames whose clean energy is
    at least `below_db` under the clean signal's loudest frame, 10 log10 of the
    input's energy over the output's.  All three signals aligned and of one length.
    NaN when the clip has no such frame or no input energy in them.  The quiet speech
    those frames still hold counts on both sides, so this is the drop in level: the
    clean speech itself as output scores only as much as the noise stood above that
    speech (about 23 / 19 / 15 / 9 dB on the standard draw at 0 / 5 / 10 / 15 dB), and
    taking the quiet speech away scores as attenuation.  pause_noise_attenuation
    measures the noise alone."""
    pause, (ex, ey) = _pause_frame_energies(clean, (noisy, processed), fs, frame_s, below_db, "pause_attenuation")
    num, den = float(np.sum(ex)), float(np.sum(ey))
    if not pause.any() or num <= 0.0:
        return float("nan")
    return float(10.0 * np.log10(num / max(den, 1e-30)))


def _noise_ratio_db(num, den):
    """10 log10(num / den): the input noise's energy over what is left of it, capped at
    100 dB (nothing left); NaN when there was no noise (num 0, as over no frames)."""
    if num <= 0.0:
        return float("nan")
    return float(10.0 * np.log10(num / max(den, num * 1e-10)))


def pause_noise_attenuation(clean, noisy, processed, fs, frame_s=PAUSE_FRAME_S, below_db=PAUSE_BELOW_PEAK_DB):
    """The noise attenuation in the speech pauses, in dB: over the frames of
    pause_attenuation, 10 log10 of the noise's energy (noisy - clean) over the energy
    of what the output holds besides the clean speech (processed - clean).  Speech
    taken away in those frames counts as error, not as attenuation; output = clean +
    a * noise reads -20 log10(a) exactly, and an output of the clean speech alone 100 dB
    (the cap).  NaN when the clip has no pause frame or no noise in them."""
    s, x, y = (np.asarray(a, dtype=np.float64) for a in (clean, noisy, processed))
    if not s.shape == x.shape == y.shape:
        raise ValueError("pause_noise_attenuation: signals must have equal length")
    _, (en, er) = _pause_frame_energies(s, (x - s, y - s), fs, frame_s, below_db, "pause_noise_attenuation")
    return _noise_ratio_db(float(np.sum(en)), float(np.sum(er)))


# Third-octave bands for the speech-loss measure (nominal centres, Hz).
THIRD_OCTAVE_CENTRES = (125, 160, 200, 250, 315, 400, 500, 630, 800, 1000, 1250, 1600, 2000, 2500, 3150, 4000,
                        5000, 6300)
SPEECH_DOMINANT_DB = 6.0       # clean at least this far above the noise in the bin
SPEECH_RANGE_DB = 50.0         # and within this of the clip's loudest clean bin
SPEECH_FRAME_S = 0.032


def third_octave_centres(fs):
    """The centres whose upper band edge lies below 0.95 times the Nyquist frequency."""
    return [c for c in THIRD_OCTAVE_CENTRES if c * 2.0 ** (1 / 6) < 0.95 * fs / 2]


def _stft_power(x, n):
    win = np.hanning(n + 2)[1:-1]
    hop = n // 2
    count = (len(x) - n) // hop + 1 if len(x) >= n else 0
    idx = np.arange(n)[None, :] + hop * np.arange(count)[:, None]
    return np.abs(np.fft.rfft(x[idx] * win[None, :], axis=1)) ** 2


def speech_band_sums(clean, noisy, processed, fs, frame_s=SPEECH_FRAME_S):
    """Per third-octave band (third_octave_centres(fs)), the energy of the clean speech
    and of the output summed over the speech-dominated time-frequency bins: those where
    the clean speech lies at least SPEECH_DOMINANT_DB above the noise (noisy - clean)
    and within SPEECH_RANGE_DB of its loudest bin.  There the output should carry the
    speech's own energy: less is speech taken away (noise removed from those bins is
    at least 6 dB below it, and noise left in adds to the output).  Returns (clean
    sums, output sums, bin counts) as arrays, to be pooled over clips by
    speech_band_change."""
    s, x, y = (np.asarray(a, dtype=np.float64) for a in (clean, noisy, processed))
    if not s.shape == x.shape == y.shape:
        raise ValueError("speech_band_sums: signals must have equal length")
    n = int(round(frame_s * fs))
    ps, pn, py = (_stft_power(a, n) for a in (s, x - s, y))
    dominant = (ps >= pn * 10.0 ** (SPEECH_DOMINANT_DB / 10.0)) & (ps >= ps.max(initial=0.0) * 10.0 ** (-SPEECH_RANGE_DB / 10.0)) \
        & (ps > 0)
    freqs = np.fft.rfftfreq(n, 1.0 / fs)
    centres = third_octave_centres(fs)
    sin, sout, cnt = np.zeros(len(centres)), np.zeros(len(centres)), np.zeros(len(centres), dtype=np.int64)
    for b, c in enumerate(centres):
        cols = (freqs >= c * 2.0 ** (-1 / 6)) & (freqs < c * 2.0 ** (1 / 6))
        m = dominant[:, cols]
        sin[b] = float(np.sum(ps[:, cols][m]))
        sout[b] = float(np.sum(py[:, cols][m]))
        cnt[b] = int(np.sum(m))
    return sin, sout, cnt


def speech_band_change(sums):
    """dB change (output over clean speech) per band of speech_band_sums results pooled
    over clips (an iterable of (clean, out, count)); NaN for a band without bins.  0 dB:
    the speech-dominated bins carry the speech's energy; negative: speech lost."""
    sums = list(sums)
    sin = np.sum([s[0] for s in sums], axis=0)
    sout = np.sum([s[1] for s in sums], axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(sin > 0, 10.0 * np.log10(np.maximum(sout, 1e-30) / np.where(sin > 0, sin, 1.0)), np.nan)


def phase_inverted_parts(processed, processed_inverted):
    """A system's output split into what it made of the speech and what it made of the
    noise, by phase inversion: the system is run once on clean + noise and once on
    clean - noise (both aligned alike); half the sum of the two outputs is the speech
    part, half the difference the noise part.  Exact for any system that applies one
    time-varying linear filter to both inputs; a suppressor's gains follow its input,
    and the two inputs differ only by the sign of the speech-noise cross terms, which
    are small wherever one of the two dominates (pauses, noise-only bins)."""
    a, b = (np.asarray(v, dtype=np.float64) for v in (processed, processed_inverted))
    if a.shape != b.shape:
        raise ValueError("phase_inverted_parts: outputs must have equal length")
    return 0.5 * (a + b), 0.5 * (a - b)


def pause_noise_left(clean, noise, noise_out, fs, frame_s=PAUSE_FRAME_S, below_db=PAUSE_BELOW_PEAK_DB):
    """The noise attenuation in the speech pauses of pause_attenuation, of the noise
    alone: 10 log10 of the input noise's energy over that of the noise part of the
    output (phase_inverted_parts), in dB.  Unlike pause_noise_attenuation, speech the
    system takes out of those frames is not counted: this reads how far the noise
    itself is brought down.  NaN when the clip has no pause frame or no noise there."""
    _, (en, eo) = _pause_frame_energies(clean, (noise, noise_out), fs, frame_s, below_db, "pause_noise_left")
    return _noise_ratio_db(float(np.sum(en)), float(np.sum(eo)))


def noise_bin_attenuation(clean, noise, noise_out, fs, frame_s=SPEECH_FRAME_S, below_db=PAUSE_BELOW_PEAK_DB):
    """The noise attenuation in the noise-dominated bins while speech is present: over
    the STFT frames whose clean energy lies within below_db of the loudest frame, the
    bins where the noise stands at least SPEECH_DOMINANT_DB above the clean speech;
    10 log10 of the input noise's energy there over that of the output's noise part
    (phase_inverted_parts).  NaN when there is no such bin."""
    s, n, m = (np.asarray(a, dtype=np.float64) for a in (clean, noise, noise_out))
    if not s.shape == n.shape == m.shape:
        raise ValueError("noise_bin_attenuation: signals must have equal length")
    size = int(round(frame_s * fs))
    ps, pn, pm = (_stft_power(a, size) for a in (s, n, m))
    frames = ps.sum(axis=1)
    active = frames >= frames.max(initial=0.0) * 10.0 ** (-below_db / 10.0)
    mask = (pn >= ps * 10.0 ** (SPEECH_DOMINANT_DB / 10.0)) & active[:, None] & (pn > 0)
    return _noise_ratio_db(float(np.sum(pn[mask])), float(np.sum(pm[mask])))


def find_delay(reference, processed, max_lag):
    """Lag d in [-max_lag, max_lag] maximising the cross-correlation, where
    processed[n] ~ reference[n - d] (positive d: processed lags)."""
    r = np.asarray(reference, dtype=np.float64)
    p = np.asarray(processed, dtype=np.float64)
    n = len(r) + len(p) - 1
    nfft = 1 << (n - 1).bit_length()
    xc = np.fft.irfft(np.fft.rfft(p, nfft) * np.conj(np.fft.rfft(r, nfft)), nfft)
    lags = np.arange(-max_lag, max_lag + 1)
    values = xc[lags % nfft]
    return int(lags[int(np.argmax(values))])


def shift(x, d, length):
    """x advanced by d samples (x[n + d]), zero-padded and cut to `length`."""
    x = np.asarray(x, dtype=np.float64)
    out = np.zeros(length)
    src_lo = max(d, 0)
    dst_lo = max(-d, 0)
    count = max(0, min(length - dst_lo, len(x) - src_lo))
    out[dst_lo:dst_lo + count] = x[src_lo:src_lo + count]
    return out


def align(reference, processed, fs, max_lag_s=0.1):
    """Returns (processed aligned to the reference and cut to its length, lag)."""
    d = find_delay(reference, processed, int(round(max_lag_s * fs)))
    return shift(processed, d, len(reference)), d


def score(clean, processed, fs, do_align=True, noisy=None, inverted=None):
    """All measures for one clip; returns a dict (stoi, si_sdr, segsnr, lag and, given
    the noisy input (aligned with clean), pause_atten, pause_noise and the speech band
    sums).  Given also the output for clean - noise (inverted, shifted by the same lag
    as processed), the noise-alone measures of phase_inverted_parts: pause_noise_left,
    noise_bins_left and the speech band sums of the speech part (speech_part_out)."""
    lag = 0
    if do_align:
        processed, lag = align(clean, processed, fs)
    else:
        processed = shift(processed, 0, len(clean))
    if inverted is not None:
        inverted = shift(inverted, lag, len(clean))
    out = {
        "stoi": stoi(clean, processed, fs),
        "si_sdr": si_sdr(clean, processed),
        "segsnr": segmental_snr(clean, processed, fs),
        "lag": lag,
    }
    if noisy is not None:
        noisy = shift(noisy, 0, len(clean))
        out["pause_atten"] = pause_attenuation(clean, noisy, processed, fs)
        out["pause_noise"] = pause_noise_attenuation(clean, noisy, processed, fs)
        sin, sout, cnt = speech_band_sums(clean, noisy, processed, fs)
        out["speech_ref"], out["speech_out"], out["speech_bins"] = sin.tolist(), sout.tolist(), cnt.tolist()
        if inverted is not None:
            speech_part, noise_part = phase_inverted_parts(processed, inverted)
            noise = noisy - np.asarray(clean, dtype=np.float64)
            out["pause_noise_left"] = pause_noise_left(clean, noise, noise_part, fs)
            out["noise_bins_left"] = noise_bin_attenuation(clean, noise, noise_part, fs)
            out["speech_part_out"] = speech_band_sums(clean, noisy, speech_part, fs)[1].tolist()
    return out
