# SPDX-License-Identifier: BSD-3-Clause
"""Reader of the feature files written by featgen (layout in featgen/feature_file.h)."""

import numpy as np

MAGIC = b"ADFEAT01"
HEADER_BYTES = 64
GAIN_SCALE = 32767.0

# Clip flags (featgen/clip_mixer.h).
HAS_SPEECH = 1 << 0
HAS_NOISE = 1 << 1
NARROWBAND = 1 << 2
TELEPHONE = 1 << 3
REAL_NOISE = 1 << 4
SYNTH_NOISE = 1 << 5
BABBLE = 1 << 6

CLIP_INFO = np.dtype([("flags", "<u4"), ("snr_db", "<f4"), ("speech_dbfs", "<f4"), ("noise_dbfs", "<f4")])


class FeatureFile:
    """Memory-mapped sections of one feature file: energies [clip, frame, band] float32,
    gains [clip, frame, band] int16 (-1 = empty band), vad [clip, frame] uint8; version 2 files
    also noisy_bins and clean_bins [clip, frame, bin] float16, log10(bin power + 1e-10); version 3
    files also noisy_wave and clean_wave [clip, sample] int16, the samples the features were taken
    from (frame t's newest hop is samples 160 t .. 160 t + 159; value / 32768 is the engine's scale)."""

    def __init__(self, path):
        head = np.fromfile(path, dtype=np.uint8, count=HEADER_BYTES).tobytes()
        if head[:8] != MAGIC:
            raise ValueError(f"{path}: not a feature file")
        version, bands, frames, clips = np.frombuffer(head, "<i4", 4, 8)
        if version not in (1, 2, 3):
            raise ValueError(f"{path}: feature file version {version}")
        self.bin_count = int(np.frombuffer(head, "<i4", 1, 36)[0]) if version >= 2 else 0
        self.wave_samples = int(np.frombuffer(head, "<i4", 1, 40)[0]) if version >= 3 else 0
        self.seed = int(np.frombuffer(head, "<u8", 1, 24)[0])
        self.bands, self.frames, self.clips = int(bands), int(frames), int(clips)
        off = HEADER_BYTES
        self.info = np.memmap(path, CLIP_INFO, "r", off, (self.clips,))
        off += self.clips * CLIP_INFO.itemsize
        self.energies = np.memmap(path, "<f4", "r", off, (self.clips, self.frames, self.bands))
        off += self.energies.nbytes
        self.gains_q = np.memmap(path, "<i2", "r", off, (self.clips, self.frames, self.bands))
        off += self.gains_q.nbytes
        self.vad = np.memmap(path, "u1", "r", off, (self.clips, self.frames))
        off += self.vad.nbytes
        self.noisy_bins = self.clean_bins = None
        if self.bin_count:
            # log10(bin power + 1e-10) of bins 0 .. bin_count - 1, noisy and clean, float16
            shape = (self.clips, self.frames, self.bin_count)
            self.noisy_bins = np.memmap(path, "<f2", "r", off, shape)
            off += self.noisy_bins.nbytes
            self.clean_bins = np.memmap(path, "<f2", "r", off, shape)
            off += self.clean_bins.nbytes
        self.noisy_wave = self.clean_wave = None
        if self.wave_samples:
            shape = (self.clips, self.wave_samples)
            self.noisy_wave = np.memmap(path, "<i2", "r", off, shape)
            off += self.noisy_wave.nbytes
            self.clean_wave = np.memmap(path, "<i2", "r", off, shape)

    def gains(self, clips):
        """Float gains of the given clips, with NaN where the band is empty."""
        q = np.asarray(self.gains_q[clips], dtype=np.float32)
        g = q / GAIN_SCALE
        g[q < 0] = np.nan
        return g
