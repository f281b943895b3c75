#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Trains the band-gain network on featgen feature files.

    /usr/bin/python3 training/train.py --run NAME --train training/cache/train_s1.feat \
        --val training/cache/val_s1001.feat [--epochs 8] [--threads 4]

Checkpoints go to training/runs/NAME/ (last.pt every few hundred steps, best.pt at the
best validation value of the training objective, log.tsv). Running the same command
again resumes from last.pt.
"""

import argparse
import copy
import json
import math
import os
import sys
import time

# Torch's own threads and OpenBLAS's fight over the cores unless OpenBLAS stays single-threaded.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from features import NARROWBAND, FeatureFile  # noqa: E402
from model import (BANDS, LOG_EPS, DenoiseNet, band_centres_hz, band_emphasis, bin_loss,  # noqa: E402
                   envelope_correlation_loss, floor_features, frames_after_offset, gain_loss, hop_speech_labels,
                   narrowband_mask, pause_loss, sharpened_target, speech_keep_loss, speech_probability_loss,
                   third_octave_pooling)
from synthesis import Synthesis, chunk_samples, covered, envelope_loss, si_sdr_loss, spectral_loss  # noqa: E402


class Batches:
    """Clips of one or more feature files turned into (log energy, gain, mask) tensors."""

    def __init__(self, paths, narrowband_share=None):
        self.files = [FeatureFile(p) for p in paths]
        frames = {f.frames for f in self.files}
        if len(frames) != 1:
            raise ValueError("feature files with different clip lengths")
        self.frames = frames.pop()
        self.index = [(fi, c) for fi, f in enumerate(self.files) for c in range(f.clips)]
        if narrowband_share is not None:
            # Keeps every wideband clip and the first narrowband ones of each file, as many as
            # make them the given share of the set.
            narrow = [bool(self.files[fi].info["flags"][c] & NARROWBAND) for fi, c in self.index]
            wide = len(narrow) - sum(narrow)
            keep = int(round(wide * narrowband_share / max(1e-9, 1.0 - narrowband_share)))
            per_file = {}
            chosen = []
            for (fi, c), nb in zip(self.index, narrow):
                if nb:
                    per_file[fi] = per_file.get(fi, 0) + 1
                    if per_file[fi] > keep // len(self.files):
                        continue
                chosen.append((fi, c))
            self.index = chosen
        self.nb_bands = narrowband_mask().numpy()

    def __len__(self):
        return len(self.index)

    def _by_file(self, ids):
        """The clips of ids grouped by file, sorted within each: the order get returns them in."""
        by_file = {}
        for i in ids:
            fi, c = self.index[i]
            by_file.setdefault(fi, []).append(c)
        return [(fi, np.sort(np.array(clips))) for fi, clips in by_file.items()]

    def snr_db(self, ids):
        """The mixing SNR of each clip of ids, in the order of get (-100: noise alone, 100: speech alone)."""
        return np.concatenate([np.asarray(self.files[fi].info["snr_db"][clips]) for fi, clips in self._by_file(ids)])

    @property
    def bin_count(self):
        return min(f.bin_count for f in self.files)

    def get_bins(self, ids, bins):
        """Noisy and clean log10 bin powers of bins 0 .. bins - 1, [clip, frame, bin], in the order of get."""
        noisy, clean = [], []
        for fi, clips in self._by_file(ids):
            f = self.files[fi]
            noisy.append(np.asarray(f.noisy_bins[clips, :, :bins], dtype=np.float32))
            clean.append(np.asarray(f.clean_bins[clips, :, :bins], dtype=np.float32))
        return torch.from_numpy(np.concatenate(noisy)), torch.from_numpy(np.concatenate(clean))

    @property
    def has_waves(self):
        return all(f.wave_samples for f in self.files)

    def get_waves(self, ids):
        """Noisy and clean samples [clip, sample] in the engine's scale, in the order of get."""
        noisy, clean = [], []
        for fi, clips in self._by_file(ids):
            f = self.files[fi]
            noisy.append(np.asarray(f.noisy_wave[clips], dtype=np.float32) / np.float32(32768.0))
            clean.append(np.asarray(f.clean_wave[clips], dtype=np.float32) / np.float32(32768.0))
        return torch.from_numpy(np.concatenate(noisy)), torch.from_numpy(np.concatenate(clean))

    def speech_labels(self, ids, vad, kind):
        """The speech head's targets for the clips of ids (vad: their flags, from get): the
        flags as they are ("frame") or the hops the runtime reports each frame for ("hop",
        model.hop_speech_labels; from the clean samples when the files hold them)."""
        if kind == "frame":
            return vad
        if not self.has_waves:
            return hop_speech_labels(vad)
        clean = np.concatenate([np.asarray(self.files[fi].clean_wave[clips], dtype=np.float32)
                                for fi, clips in self._by_file(ids)])
        return hop_speech_labels(vad, torch.from_numpy(clean))  # the scale does not matter

    def bin_statistics(self, bins, max_clips, rng):
        ids = rng.choice(len(self), size=min(max_clips, len(self)), replace=False)
        x = self.get_bins(ids, bins)[0].reshape(-1, bins).double()
        return x.mean(0).float(), x.std(0).clamp(min=1e-3).float()

    def get(self, ids):
        logs, gains, masks, vads = [], [], [], []
        for fi, clips in self._by_file(ids):
            f = self.files[fi]
            e = np.asarray(f.energies[clips], dtype=np.float32)
            q = np.asarray(f.gains_q[clips])
            mask = q >= 0
            narrow = (np.asarray(f.info["flags"][clips]) & NARROWBAND) != 0
            mask[narrow] &= ~self.nb_bands
            logs.append(np.log10(e + np.float32(LOG_EPS)))
            gains.append(np.clip(q, 0, None).astype(np.float32) / 32767.0)
            masks.append(mask)
            vads.append(np.asarray(f.vad[clips]))
        return (torch.from_numpy(np.concatenate(logs)), torch.from_numpy(np.concatenate(gains)),
                torch.from_numpy(np.concatenate(masks)), torch.from_numpy(np.concatenate(vads)))

    def band_statistics(self, max_clips, rng):
        ids = rng.choice(len(self), size=min(max_clips, len(self)), replace=False)
        logs = self.get(ids)[0]
        x = logs.reshape(-1, logs.shape[-1]).double()
        return x.mean(0).float(), x.std(0).clamp(min=1e-3).float()


class OutputTerms:
    """The losses on the chain's output samples: the network's gains through the engine's
    synthesis (training/synthesis.py) with the runtime's shaping of them (raised to `power`,
    then the low-band floor), against the clean speech."""

    def __init__(self, spectral_weight, sisdr_weight, power=1.0, floor=0.0, envelope_weight=0.0):
        self.spectral_weight, self.sisdr_weight, self.envelope_weight = spectral_weight, sisdr_weight, envelope_weight
        self.power, self.floor = power, floor
        self.synthesis = Synthesis()

    @property
    def active(self):
        return self.spectral_weight > 0 or self.sisdr_weight > 0 or self.envelope_weight > 0

    def output(self, band, bins, noisy, start, frames):
        """The chunk's output spectra [batch, L, 513] and samples."""
        shaped_band = band.clamp(min=1e-6)**self.power
        shaped_bins = None if bins is None else bins.clamp(min=1e-6)**self.power
        gains = self.synthesis.bin_gains(shaped_band, shaped_bins, self.floor)
        spectrum = self.synthesis.analyse(chunk_samples(noisy, start, frames)) * gains
        return spectrum, self.synthesis.overlap_add(spectrum)

    def terms(self, band, bins, noisy, clean, start, frames, vad=None, clip_weight=None):
        """(spectral term, SI-SDR term, envelope term) of one chunk (the envelope term 0 without
        vad; the SI-SDR term is -SI-SDR / 10 of the clips with speech)."""
        spectrum, y = self.output(band, bins, noisy, start, frames)
        s, x = covered(clean, start, frames), covered(noisy, start, frames)
        sisdr = si_sdr_loss(y, s, x, clip_weight=clip_weight)
        envelope = y.new_zeros(())
        if vad is not None:
            envelope = envelope_loss(spectrum, self.synthesis.analyse(chunk_samples(clean, start, frames)), vad)
        return spectral_loss(y, s, x, clip_weight=clip_weight), sisdr, envelope

    def lines_up(self, data, clip=0):
        """Whether a clip's samples, through the synthesis' transform, give the band energies
        the file holds for it (the samples and the frames belong together)."""
        ids = [clip]
        x = data.get(ids)[0][:, :50]
        noisy, _ = data.get_waves(ids)
        power = self.synthesis.analyse(chunk_samples(noisy, 0, 50)).abs()**2
        power[..., 0] += power[..., -1]
        ours = torch.log10(power[..., :-1] @ self.synthesis.spread[:, :-1].T + LOG_EPS)
        return bool(((ours - x).abs() < 0.01).float().mean() > 0.95)

    def loss(self, band, bins, noisy, clean, start, frames, vad, clip_weight=None):
        spectral, sisdr, envelope = self.terms(band, bins, noisy, clean, start, frames,
                                                  vad if self.envelope_weight > 0 else None, clip_weight)
        return self.spectral_weight * spectral + self.sisdr_weight * sisdr + self.envelope_weight * envelope


def evaluate(model, data, batch=200, pool=None, band_weight=None, pause_vad=True, pause_power=False, output=None,
             speech_label="frame", speech_only=False):
    """The validation figures; with speech_only the speech head's alone (the others stay NaN)."""
    model.eval()
    waves = [0.0, 0.0, 0.0, 0]  # spectral term, SI-SDR term, envelope term, batches
    totals = {"all": [0.0, 0.0], "narrowband": [0.0, 0.0], "wideband": [0.0, 0.0]}
    corr = [0.0, 0]
    pause = [0.0, 0]
    keep = [0.0, 0]
    bins = [0.0, 0]
    speech = [0.0, 0.0, 0]  # cross-entropy, frames right, frames
    with torch.no_grad():
        for start in range(0, len(data), batch):
            ids = list(range(start, min(len(data), start + batch)))
            x, g, m, vad = data.get(ids)
            nb = cb = None
            if model.bins and not speech_only:
                nb, cb = data.get_bins(ids, model.bins)
            pred, bin_pred, prob, _ = model.forward_heads(x, nb)
            if prob is not None:
                labels = data.speech_labels(ids, vad, speech_label)
                speech[0] += float(speech_probability_loss(prob, labels)) * labels.numel()
                speech[1] += float(((prob > 0.5) == labels.bool()).sum())
                speech[2] += labels.numel()
            if speech_only:
                continue
            if output is not None and output.active:
                nw, cw = data.get_waves(ids)
                for lo in range(0, len(ids), 50):  # whole clips, a few at a time
                    part = slice(lo, lo + 50)
                    t = output.terms(pred[part], None if bin_pred is None else bin_pred[part], nw[part], cw[part], 0,
                                     x.shape[1], vad[part])
                    for k in range(3):
                        waves[k] += float(t[k])
                    waves[3] += 1
            if bin_pred is not None:
                bins[0] += float(bin_loss(bin_pred, nb, cb)) * len(ids)
                bins[1] += len(ids)
            corr[0] += float(envelope_correlation_loss(pred, g, x, m, vad, pool=pool, band_weight=band_weight)) * len(ids)
            corr[1] += len(ids)
            pause[0] += float(pause_loss(pred, g, m, vad if pause_vad else None,
                                         log_energy=x if pause_power else None)) * len(ids)
            pause[1] += len(ids)
            keep[0] += float(speech_keep_loss(pred, g, m)) * len(ids)
            keep[1] += len(ids)
            narrow = []
            for i in ids:
                fi, c = data.index[i]
                narrow.append(bool(data.files[fi].info["flags"][c] & NARROWBAND))
            narrow = torch.tensor(narrow)
            for key, sel in (("all", torch.ones_like(narrow)), ("narrowband", narrow), ("wideband", ~narrow)):
                if sel.any():
                    mm = m[sel].float()
                    loss = gain_loss(pred[sel], g[sel], m[sel])
                    totals[key][0] += float(loss) * float(mm.sum())
                    totals[key][1] += float(mm.sum())
    model.train()
    result = {k: (s / n if n else float("nan")) for k, (s, n) in totals.items()}
    result["corr"] = corr[0] / corr[1] if corr[1] else float("nan")
    result["pause"] = pause[0] / pause[1] if pause[1] else float("nan")
    result["keep"] = keep[0] / keep[1] if keep[1] else float("nan")
    result["bins"] = bins[0] / bins[1] if bins[1] else 0.0
    result["vad"] = speech[0] / speech[2] if speech[2] else 0.0
    result["vad_accuracy"] = speech[1] / speech[2] if speech[2] else float("nan")
    for k, name in enumerate(("spectral", "sisdr", "envelope")):
        result[name] = waves[k] / waves[3] if waves[3] else 0.0
    result["sisdr_db"] = -10.0 * result["sisdr"]
    return result


def save(path, obj):
    tmp = path + ".tmp"
    torch.save(obj, tmp)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--run", required=True)
    ap.add_argument("--train", nargs="+", required=True)
    ap.add_argument("--val", required=True)
    ap.add_argument("--epochs", type=float, default=8)
    ap.add_argument("--batch", type=int, default=128)
    ap.add_argument("--bptt", type=int, default=100, help="frames per truncated-BPTT chunk")
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--lr-floor", type=float, default=0.02, help="final lr as a fraction of --lr")
    ap.add_argument("--speech-price", type=float, default=2.0)
    ap.add_argument("--target-sharpen", type=float, default=0.0,
                    help="the gain term's targets pushed lower where the noise dominates (model.sharpened_target)")
    ap.add_argument("--corr-weight", type=float, default=0.0,
                    help="weight of the envelope-correlation term added to the gain loss (0: off)")
    ap.add_argument("--corr-bands", choices=["bands", "third-octave"], default="bands",
                    help="envelopes of the correlation term: each of the 48 bands, or third-octave groups of them")
    ap.add_argument("--corr-emphasis", type=float, nargs=3, metavar=("LO_HZ", "HI_HZ", "FACTOR"),
                    help="weigh the correlation term of the bands centred in [LO_HZ, HI_HZ) by FACTOR")
    ap.add_argument("--snr-focus", type=float, nargs=3, metavar=("LO_DB", "HI_DB", "FACTOR"),
                    help="weigh the clips mixed at an SNR from LO_DB up to HI_DB FACTOR times in both losses")
    ap.add_argument("--narrowband-share", type=float,
                    help="train on all wideband clips and only so many 8 kHz-path clips that they make this share")
    ap.add_argument("--pause-weight", type=float, default=0.0,
                    help="weight of the term on the gain left on noise-only bands (model.pause_loss)")
    ap.add_argument("--pause-scope", choices=["pauses", "bands"], default="pauses",
                    help="pauses: only frames without speech; bands: noise-only bands in every frame")
    ap.add_argument("--pause-after-offset", type=float, nargs=2, metavar=("FRAMES", "FACTOR"),
                    help="in the pause term, weigh the FRAMES frames after each speech offset FACTOR times")
    ap.add_argument("--offset-above-hz", type=float,
                    help="with --pause-after-offset: weigh only the bands centred at or above this frequency "
                         "more (keeps the offset weight off the low bands, where rumble hides speech)")
    ap.add_argument("--pause-power", action="store_true",
                    help="the pause term on the noise power let through per frame instead of per band")
    ap.add_argument("--keep-weight", type=float, default=0.0,
                    help="weight of the term on the level taken from speech-dominated bands (model.speech_keep_loss)")
    ap.add_argument("--frames", type=int,
                    help="with --init: read this many of the newest frames (older ones start with zero weights)")
    ap.add_argument("--floor", action="store_true",
                    help="with --init: the network also reads how far each band stands above its noise floor "
                         "(model.floor_features), with zero weights at first")
    ap.add_argument("--narrow", type=int,
                    help="with --init: drop units down to this many per layer (to make room for --frames)")
    ap.add_argument("--clip-grad", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--val-every", type=int, default=500)
    ap.add_argument("--ckpt-every", type=int, default=200)
    ap.add_argument("--ema", type=float, default=0.0,
                    help="decay of an exponential moving average of the weights, which is then what is validated "
                         "and kept as best.pt (0: off)")
    ap.add_argument("--stop-step", type=int,
                    help="stop at this step (a batch boundary), as if interrupted there; the schedule stays that of --epochs")
    ap.add_argument("--init", help="warm start from this checkpoint's weights and normalisation")
    ap.add_argument("--hidden", type=int,
                    help="units per layer (default 128, or the --init checkpoint's width; a wider value "
                         "than --init's widens it without changing its gains)")
    ap.add_argument("--skip", action="store_true",
                    help="the output dense also reads the normalised band energies (added with zero weights "
                         "to a warm start)")
    ap.add_argument("--bins", type=int, default=0,
                    help="with --init: add the bin head for bins 0 .. K-1 (needs feature files written with --bins)")
    ap.add_argument("--bin-hidden", type=int, default=256, help="units of the bin head's hidden dense")
    ap.add_argument("--bin-skip", action="store_true",
                    help="the bin head's output also reads what the band output reads, and starts from the band gains")
    ap.add_argument("--bin-direct", action="store_true",
                    help="the bin head's output also reads the normalised bin powers directly (zero weights at first)")
    ap.add_argument("--bin-floor", action="store_true",
                    help="the bin head also reads each bin's standing above its own noise floor (zero weights at first)")
    ap.add_argument("--target-power", type=float, default=1.0,
                    help="ask the gain and bin terms for the ideal gains raised to this power (deeper where noise "
                         "dominates; 1: the ideal gains)")
    ap.add_argument("--bin-weight", type=float, default=1.0, help="weight of the bin head's output-spectrum term")
    ap.add_argument("--bin-price", type=float, default=2.0, help="extra price of speech the bin head takes")
    ap.add_argument("--vad", action="store_true", help="with --init: add the speech-probability head")
    ap.add_argument("--vad-weight", type=float, default=0.05, help="weight of the speech-probability term")
    ap.add_argument("--speech-head", type=int, metavar="UNITS",
                    help="with --init: a fresh speech head with a hidden layer of UNITS units (0: a single dense), "
                         "replacing the one the checkpoint has")
    ap.add_argument("--speech-head-gru", action="store_true", help="the speech head's hidden layer is a GRU")
    ap.add_argument("--speech-head-bands", action="store_true", help="the speech head also reads the band input")
    ap.add_argument("--speech-head-only", action="store_true",
                    help="train the speech head alone, on the speech term alone: every other weight stays as "
                         "--init has it, so the band and bin gains are bit for bit the same")
    ap.add_argument("--speech-label", choices=["frame", "hop"], default="frame",
                    help="the speech term's target: the feature file's flag of each frame, or the 10 ms the "
                         "runtime reports the frame for (model.hop_speech_labels)")
    ap.add_argument("--spectral-weight", type=float, default=0.0,
                    help="weight of the multi-resolution compressed spectral term on the output samples "
                         "(needs feature files written with --waves)")
    ap.add_argument("--sisdr-weight", type=float, default=0.0, help="weight of the -SI-SDR / 10 term on the output samples")
    ap.add_argument("--envelope-weight", type=float, default=0.0,
                    help="weight of the output's third-octave envelope correlation term (1 - correlation)")
    ap.add_argument("--output-power", type=float, default=1.0,
                    help="the output terms see the gains raised to this power (the runtime's deepening: 1.5 "
                         "for a network with a bin head)")
    ap.add_argument("--output-floor", type=float, default=0.05, help="the output terms see this low-band floor")
    ap.add_argument("--runs", default=os.path.join(HERE, "runs"))
    args = ap.parse_args()
    offset_bands = None
    if args.offset_above_hz is not None:
        if args.pause_after_offset is None:
            ap.error("--offset-above-hz needs --pause-after-offset")
        offset_bands = torch.tensor([float(c >= args.offset_above_hz) for c in band_centres_hz()])

    torch.set_num_threads(args.threads)
    run_dir = os.path.join(args.runs, args.run)
    os.makedirs(run_dir, exist_ok=True)
    last_path = os.path.join(run_dir, "last.pt")
    log_path = os.path.join(run_dir, "log.tsv")

    pool = third_octave_pooling() if args.corr_bands == "third-octave" else None
    band_weight = None
    if args.corr_emphasis is not None:
        if pool is not None:
            sys.exit("train: --corr-emphasis weighs the 48 bands, not third-octave groups")
        band_weight = band_emphasis(*args.corr_emphasis)
    train = Batches(args.train, args.narrowband_share)
    val = Batches([args.val])
    output = OutputTerms(args.spectral_weight, args.sisdr_weight, args.output_power, args.output_floor,
                         args.envelope_weight)
    if output.active:
        if not (train.has_waves and val.has_waves):
            sys.exit("train: the output terms need feature files written with --waves (WAVES=1 make_features.sh)")
        for data in (train, val):
            if not output.lines_up(data):
                sys.exit("train: the samples of a feature file do not give its features: a file of another layout?")
    frames = train.frames
    chunks = math.ceil(frames / args.bptt)
    batches_per_epoch = len(train) // args.batch
    total_steps = int(args.epochs * batches_per_epoch) * chunks

    torch.manual_seed(args.seed)
    resume = torch.load(last_path) if os.path.exists(last_path) else None
    if resume is not None:
        model = DenoiseNet.from_state(resume["model"])
        print(f"resuming {run_dir} at step {resume['step']}", flush=True)
        with open(os.path.join(run_dir, "resumes.tsv"), "a") as f:
            f.write(f"{resume['step']}\t{' '.join(sys.argv[1:])}\n")
    elif args.init:
        init = torch.load(args.init)
        model = DenoiseNet.from_state(init["model"])
        print(f"warm start from {args.init}", flush=True)
        if args.hidden is not None and args.hidden != model.hidden:
            model = model.widened(args.hidden)
            print(f"widened to {args.hidden} units per layer", flush=True)
        if args.skip and not model.skip:
            model = model.with_skip()
            print("output dense given the skip path from the band energies", flush=True)
        if args.narrow is not None and args.narrow < model.hidden:
            model = model.narrowed(args.narrow)
            print(f"narrowed to {args.narrow} units per layer", flush=True)
        if args.frames is not None and args.frames != model.frames:
            model = model.with_frames(args.frames)
            print(f"reads the newest {args.frames} frames", flush=True)
        if args.floor and not model.floor:
            above = floor_features(train.get(np.random.default_rng(args.seed).choice(
                len(train), size=min(3000, len(train)), replace=False))[0])[0]
            x = above.reshape(-1, BANDS).double()
            model = model.with_floor(x.mean(0).float(), x.std(0).clamp(min=1e-3).float())
            print("reads the bands' standing above their noise floor", flush=True)
        if (args.bins and not model.bins) or (args.vad and not model.has_vad):
            bm = bs = None
            if args.bins and not model.bins:
                if train.bin_count < args.bins or val.bin_count < args.bins:
                    sys.exit(f"train: --bins {args.bins} needs feature files written with --bins {args.bins} or more")
                bm, bs = train.bin_statistics(args.bins, 3000, np.random.default_rng(args.seed))
            model = model.with_heads(bins=args.bins if not model.bins else 0, bin_hidden=args.bin_hidden,
                                     vad=args.vad and not model.has_vad, bin_mean=bm, bin_std=bs, seed=args.seed,
                                     bin_skip=args.bin_skip)
            print(f"heads: {model.bins} bins, speech probability {model.has_vad}", flush=True)
        if args.bin_floor and model.bins and not model.bin_floor:
            ids = np.random.default_rng(args.seed).choice(len(train), size=min(3000, len(train)), replace=False)
            above = floor_features(train.get_bins(ids, model.bins)[0])[0].reshape(-1, model.bins).double()
            model = model.with_bin_floor(above.mean(0).float(), above.std(0).clamp(min=1e-3).float())
            print("the bin head reads the bins' standing above their noise floor", flush=True)
        if args.bin_direct and model.bins and not model.bin_direct:
            model = model.with_bin_direct()
            print("the bin head reads the bin powers directly", flush=True)
        if args.speech_head is not None:
            model = model.with_speech_head(args.speech_head, gru=args.speech_head_gru, bands=args.speech_head_bands,
                                           seed=args.seed)
            print(f"fresh speech head: {args.speech_head} hidden units{' (GRU)' if args.speech_head_gru else ''}, "
                  f"reads the GRUs{' and the bands' if model.vad_bands else ''}",
                  flush=True)
    else:
        mean, std = train.band_statistics(3000, np.random.default_rng(args.seed))
        history = args.frames or 1
        model = DenoiseNet(mean.repeat(history), std.repeat(history), hidden=args.hidden or 128, skip=args.skip,
                           frames=history)
    print(f"{model.weight_count()} weights; {len(train)} training clips ({len(train) * frames} frames), "
          f"{len(val)} validation clips; {total_steps} steps", flush=True)

    if args.speech_head_only:
        if not model.has_vad:
            sys.exit("train: --speech-head-only needs a network with a speech head (--vad or --speech-head)")
        for p in model.parameters():
            p.requires_grad_(False)
        for p in model.speech_head_parameters():
            p.requires_grad_(True)
        print(f"training the speech head alone: {sum(p.numel() for p in model.speech_head_parameters())} weights",
              flush=True)
    trained = [(name, p) for name, p in model.named_parameters() if p.requires_grad]
    opt = torch.optim.Adam([p for _, p in trained], lr=args.lr)
    ema = copy.deepcopy(model) if args.ema > 0 else None
    ema_of = dict(ema.named_parameters()) if ema is not None else {}
    if ema is not None and resume is not None and "ema" in resume:
        ema.load_state_dict(resume["ema"])
    judged = ema if ema is not None else model

    def lr_at(step):
        t = min(1.0, step / max(1, total_steps))
        return args.lr * (args.lr_floor + (1 - args.lr_floor) * 0.5 * (1 + math.cos(math.pi * t)))

    step, best = 0, float("inf")
    elapsed_before = 0.0
    if resume is not None:
        opt.load_state_dict(resume["optimizer"])
        step, best, elapsed_before = resume["step"], resume["best"], resume["elapsed"]
        torch.set_rng_state(resume["torch_rng"])
    else:
        with open(os.path.join(run_dir, "config.json"), "w") as f:
            json.dump(vars(args), f, indent=1)
        with open(log_path, "w") as f:
            f.write("step\tepoch\telapsed_min\tlr\ttrain_loss\tval_loss\tval_narrowband\tval_wideband\tval_corr\t"
                    "val_pause\tval_keep\tval_bins\tval_vad\tval_vad_accuracy\tval_spectral\tval_sisdr_db\n")

    def checkpoint(path, weights=model):
        state = {"model": weights.state_dict(), "optimizer": opt.state_dict(), "step": step, "best": best,
                 "elapsed": elapsed_before + time.time() - t0, "torch_rng": torch.get_rng_state(),
                 "args": vars(args)}
        if ema is not None:
            state["ema"] = ema.state_dict()
        save(path, state)

    t0 = time.time()
    running, running_n = 0.0, 0
    end = min(total_steps, args.stop_step) if args.stop_step else total_steps
    while step < end:
        # The clip order of an epoch depends only on the seed and the epoch, so a resumed
        # run continues exactly where the last checkpoint left it.
        epoch = step // (batches_per_epoch * chunks)
        order = np.random.default_rng(args.seed * 1000 + epoch).permutation(len(train))
        first_batch = (step % (batches_per_epoch * chunks)) // chunks
        for bi in range(first_batch, batches_per_epoch):
            ids = order[bi * args.batch:(bi + 1) * args.batch]
            x, g, m, vad = train.get(ids)
            labels = train.speech_labels(ids, vad, args.speech_label) if model.has_vad else None
            nbins = cbins = None
            if model.bins and not args.speech_head_only:
                nbins, cbins = train.get_bins(ids, model.bins)
            nwave = cwave = None
            if output.active and not args.speech_head_only:
                nwave, cwave = train.get_waves(ids)
            clip_weight = None
            if args.snr_focus is not None:
                lo, hi, factor = args.snr_focus
                snr = train.snr_db(ids)
                clip_weight = torch.from_numpy(np.where((snr >= lo) & (snr < hi), factor, 1.0).astype(np.float32))
            state = None
            offset_weight = None
            if args.pause_after_offset is not None:
                n, factor = args.pause_after_offset
                offset_weight = 1.0 + (factor - 1.0) * frames_after_offset(vad, int(n)).float()
            # A resume lands on a batch boundary: checkpoints are only written there.
            for ci in range(chunks):
                sl = slice(ci * args.bptt, (ci + 1) * args.bptt)
                for group in opt.param_groups:
                    group["lr"] = lr_at(step)
                pred, bin_pred, prob, state = model.forward_heads(x[:, sl], None if nbins is None else nbins[:, sl],
                                                                  state)
                state = tuple(s.detach() if torch.is_tensor(s) else s for s in state)
                if args.speech_head_only:
                    loss = speech_probability_loss(prob, labels[:, sl])
                else:
                    target = sharpened_target(g[:, sl], args.target_sharpen)
                    if args.target_power != 1.0:
                        target = target.clamp(min=0.0) ** args.target_power
                    loss = gain_loss(pred, target, m[:, sl], args.speech_price, clip_weight=clip_weight)
                    if args.corr_weight > 0:
                        loss = loss + args.corr_weight * envelope_correlation_loss(pred, g[:, sl], x[:, sl], m[:, sl],
                                                                                   vad[:, sl], pool=pool,
                                                                                   band_weight=band_weight,
                                                                                   clip_weight=clip_weight)
                    if args.pause_weight > 0:
                        loss = loss + args.pause_weight * pause_loss(
                            pred, g[:, sl], m[:, sl], vad[:, sl] if args.pause_scope == "pauses" else None,
                            log_energy=x[:, sl] if args.pause_power else None,
                            frame_weight=None if offset_weight is None else offset_weight[:, sl],
                            weight_bands=offset_bands)
                    if args.keep_weight > 0:
                        loss = loss + args.keep_weight * speech_keep_loss(pred, g[:, sl], m[:, sl], clip_weight=clip_weight)
                    if bin_pred is not None:
                        clean_bins = cbins[:, sl]
                        if args.target_power != 1.0:  # |S|^p |Y|^(1-p): the ideal gain raised to the power
                            clean_bins = args.target_power * clean_bins + (1.0 - args.target_power) * nbins[:, sl]
                        loss = loss + args.bin_weight * bin_loss(bin_pred, nbins[:, sl], clean_bins,
                                                                 speech_price=args.bin_price, clip_weight=clip_weight)
                    if prob is not None:
                        loss = loss + args.vad_weight * speech_probability_loss(prob, labels[:, sl])
                    if output.active:
                        loss = loss + output.loss(pred, bin_pred, nwave, cwave, ci * args.bptt, pred.shape[1], vad[:, sl],
                                                  clip_weight)
                opt.zero_grad(set_to_none=True)
                loss.backward()
                torch.nn.utils.clip_grad_norm_(model.parameters(), args.clip_grad)
                opt.step()
                if ema is not None:
                    with torch.no_grad():  # the trained weights only: frozen ones stay bit for bit
                        for name, p in trained:
                            ema_of[name].mul_(args.ema).add_(p, alpha=1 - args.ema)
                step += 1
                running += float(loss)
                running_n += 1
            done = step >= end
            if step % (args.val_every // chunks * chunks or chunks) == 0 or done or bi == batches_per_epoch - 1:
                v = evaluate(judged, val, pool=pool, band_weight=band_weight,
                             pause_vad=args.pause_scope == "pauses", pause_power=args.pause_power, output=output,
                             speech_label=args.speech_label, speech_only=args.speech_head_only)
                minutes = (elapsed_before + time.time() - t0) / 60
                train_loss = running / max(1, running_n)
                running, running_n = 0.0, 0
                with open(log_path, "a") as f:
                    f.write(f"{step}\t{step / (batches_per_epoch * chunks):.3f}\t{minutes:.1f}\t{lr_at(step):.2e}\t"
                            f"{train_loss:.5f}\t{v['all']:.5f}\t{v['narrowband']:.5f}\t{v['wideband']:.5f}\t{v['corr']:.5f}\t{v['pause']:.5f}\t{v['keep']:.5f}\t"
                            f"{v['bins']:.5f}\t{v['vad']:.5f}\t{v['vad_accuracy']:.4f}\t{v['spectral']:.5f}\t"
                            f"{v['sisdr_db']:.2f}\n")
                if args.speech_head_only:
                    print(f"step {step}/{total_steps} {minutes:.1f} min train {train_loss:.5f} "
                          f"speech term {v['vad']:.5f} accuracy {v['vad_accuracy']:.4f}", flush=True)
                else:
                    print(f"step {step}/{total_steps} {minutes:.1f} min train {train_loss:.5f} val {v['all']:.5f} "
                          f"(nb {v['narrowband']:.5f} wb {v['wideband']:.5f}) corr {v['corr']:.5f} pause {v['pause']:.5f} keep {v['keep']:.5f} "
                          f"bins {v['bins']:.5f} vad {v['vad']:.4f} acc {v['vad_accuracy']:.4f}" +
                          (f" spectral {v['spectral']:.5f} si-sdr {v['sisdr_db']:.2f} dB envelope {v['envelope']:.5f}"
                           if output.active else ""),
                          flush=True)
                # The best checkpoint is judged by the training objective itself on the validation set.
                score = v["vad"] if args.speech_head_only else (
                    v["all"] + args.corr_weight * v["corr"] + args.pause_weight * v["pause"] +
                    args.keep_weight * v["keep"] + args.bin_weight * v["bins"] + args.vad_weight * v["vad"] +
                    args.spectral_weight * v["spectral"] + args.sisdr_weight * v["sisdr"] +
                    args.envelope_weight * v["envelope"])
                if score < best:
                    best = score
                    checkpoint(os.path.join(run_dir, "best.pt"), judged)
            if step % (args.ckpt_every // chunks * chunks or chunks) == 0 or done:
                checkpoint(last_path)
            if done:
                break
    checkpoint(last_path)
    print(f"done: best validation objective {best:.5f}", flush=True)


if __name__ == "__main__":
    main()
