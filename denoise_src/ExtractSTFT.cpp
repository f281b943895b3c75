// SPDX-License-Identifier: BSD-3-Clause
#include "ExtractSTFT.h"

#include <cmath>
#include <cstring>

#include "audio_denoise_log.h"
#include "real_fft.h"

#if defined(AUDIODENOISE_SIMD_HAS_SSE2)
#include <emmintrin.h>
#endif

namespace {

// out[i] = a[i] * b[i] (multiply) or out[i] += a[i] * b[i] (accumulate), four at a time.
template <bool Accumulate>
void multiplyInto(float* out, const float* a, const float* b, int32_t n) {
    int32_t i = 0;
#if defined(AUDIODENOISE_SIMD_HAS_SSE2)
    // The unaligned loads let callers pass addresses at any float offset, such as a frame pointer
    // moved on by padOffset. With n = 10 this loop handles elements 0 to 7 and the scalar loop
    // below finishes 8 and 9; without SSE2 the scalar loop does everything.
    for (; i + 4 <= n; i += 4) {
        __m128 p = _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
        if (Accumulate) p = _mm_add_ps(_mm_loadu_ps(out + i), p);
        _mm_storeu_ps(out + i, p);
    }
#endif
    for (; i < n; ++i) out[i] = Accumulate ? out[i] + a[i] * b[i] : a[i] * b[i];
}

}  // namespace

// The order of the steps matters: buildWindow must fill window and windowNorm before the synthesis
// weights are derived from them. windowLength must not exceed fftSize, or padOffset and the
// padding sizes computed from it go negative.
ExtractSTFT::ExtractSTFT(int32_t fftSize_, int32_t windowLength_, int32_t hopSize_, int32_t sampleRate_)
    : preEmphasis(0.97f),
      sampleRate(static_cast<float>(sampleRate_)),
      windowLength(windowLength_),
      hopSize(hopSize_),
      fftSize(fftSize_),
      padOffset(0),
      workAreaSize(0) {
    window.reset(new float[windowLength]());
    windowNorm.reset(new float[windowLength]());
    synthesisWindow.reset(new float[windowLength]());
    buildWindow();
    // Undoes the unscaled inverse transform and divides out the overlapping windows.
    for (int32_t i = 0; i < windowLength; ++i) {
        const float norm = windowNorm[i];
        // A position whose norm is 0 gets weight 0 rather than a division by zero.
        synthesisWindow[i] = norm > 0.0f ? window[i] * (2.0f / static_cast<float>(fftSize)) / norm : 0.0f;
    }
    // Centres the window in the transform: fftSize 1024 with windowLength 640 gives 192 zeros in
    // front.
    padOffset = (fftSize - windowLength) / 2;
    fftBuffer.reset(new float[static_cast<size_t>(fftSize) + 2]());  // one packed frame
    fftTable.reset(new float[fftSize / 2 + 1]);
    // For fftSize 1024 this is floor(32 + 2) + 1 = 35 entries.
    workAreaSize = static_cast<int32_t>(std::floor(std::sqrt(static_cast<float>(fftSize)) + 2.0f)) + 1;
    // Element 0 = 0 tells realFft that no tables are built yet.
    fftWorkArea.reset(new int32_t[workAreaSize]());
}

ExtractSTFT::~ExtractSTFT() {
    fftWorkArea.reset();
    fftTable.reset();
    fftBuffer.reset();
    window.reset();
    windowNorm.reset();
    synthesisWindow.reset();
}

// Periodic Hann window, applied in analysis and again in synthesis; windowNorm holds the
// sum of the squared windows overlapping each position, which synthesis divides out.
void ExtractSTFT::buildWindow() {
    const int32_t W = windowLength;
    for (int32_t i = 0; i < W; ++i) {
        // Dividing by W rather than W - 1 makes the window periodic: it starts at 0, reaches 1 at
        // W / 2, and its shifted copies overlap evenly.
        double angle = (2.0 * i) * M_PI / W;
        window[i] = static_cast<float>(0.5 * (1.0 - std::cos(angle)));
    }
    const int32_t overlap = hopSize > 0 ? W / hopSize : 0;
    if (overlap == 4) {
        const int32_t q = W / 4;
        for (int32_t i = 0; i < q; ++i) {
            // These are the weights that four frames, each a quarter window apart, give to the
            // same output sample. For a Hann window their squares sum to 1.5.
            float w0 = window[i], w1 = window[q + i], w2 = window[(2 * W) / 4 + i], w3 = window[(3 * W) / 4 + i];
            windowNorm[i] = w0 * w0 + w1 * w1 + w2 * w2 + w3 * w3;
        }
        // The sum repeats every hop, so the first quarter serves for the other three.
        for (int32_t k = 1; k < 4; ++k) {
            for (int32_t i = 0; i < q; ++i) windowNorm[(k * W) / 4 + i] = windowNorm[i];
        }
    } else if (overlap == 2 && W % 2 == 0) {
        const int32_t half = W / 2;
        for (int32_t i = 0; i < half; ++i) {
            windowNorm[i] = window[i] * window[i] + window[half + i] * window[half + i];
        }
        for (int32_t i = half; i < W; ++i) windowNorm[i] = windowNorm[i - half];
    } else {
        // windowNorm keeps its initial zeros here, so the constructor sets every synthesis weight
        // to 0.
        AUDIO_DENOISE_LOG("the stft overlap is not implement: overlap:%d \n", overlap);
    }
}

int32_t ExtractSTFT::analyze(const float* samples, int64_t sampleCount, float* spectra, SpecDims* dims,
                             int32_t preEmphasisOn) {
    if (samples == nullptr || spectra == nullptr) return 1;
    const int32_t N = fftSize;
    const int32_t W = windowLength;
    float* buf = fftBuffer.get();
    int32_t frames = 0;
    float memory = 0.0f;
    // The transform reads N floats and a frame copies out N + 2: only the zero padding
    // around the window needs clearing; the window part is overwritten below.
    const size_t tail = static_cast<size_t>(N + 2 - padOffset - W);
    // With W = 640, hopSize = 160 and 1000 samples, frames start at 0, 160 and 320; the one at 480
    // would need 1120 samples. hopSize must be positive for the loop to advance.
    for (int64_t start = 0; start < sampleCount; start += hopSize) {
        if (start + W > sampleCount) break;  // an incomplete frame is neither transformed nor counted
        std::memset(buf, 0, static_cast<size_t>(padOffset) * sizeof(float));
        // Needed for every frame, since the in-place transform left the previous spectrum in the
        // buffer.
        std::memset(buf + padOffset + W, 0, tail * sizeof(float));
        const float* x = samples + start;
        float* frame = buf + padOffset;
        if (preEmphasisOn) {
            for (int32_t i = 0; i < W; ++i) {
                frame[i] = (x[i] - preEmphasis * memory) * window[i];
                memory = x[i];
            }
        } else {
            for (int32_t i = 0; i < W; ++i) frame[i] = x[i] * window[i];
        }
        // The buffer, table and work area belong to the instance, so calls on one object must not
        // run at the same time.
        realFft(N, 1, buf, fftWorkArea.get(), fftTable.get());
        std::memcpy(spectra + static_cast<int64_t>(frames) * (N + 2), buf,
                    (static_cast<size_t>(N) + 2) * sizeof(float));
        ++frames;
    }
    // Input shorter than one window still succeeds, reporting 0 frames.
    if (dims != nullptr) {
        dims->frameCount = frames;
        dims->frameSize = N + 2;
    }
    return 0;
}

int32_t ExtractSTFT::synthesize(const float* spectra, const SpecDims* dims, float* samples, int64_t* sampleCount) {
    if (spectra == nullptr || dims == nullptr || samples == nullptr || sampleCount == nullptr) return 1;
    const int32_t N = fftSize;
    const int32_t W = windowLength;
    // Three frames with W = 640 and hopSize = 160 give (3 + 4 - 1) * 160 = 960 samples, exactly
    // where the last frame, starting at 320, ends.
    const int64_t length = (static_cast<int64_t>(dims->frameCount) + W / hopSize - 1) * hopSize;
    *sampleCount = length;
    // The frames are added into samples below, so it has to start at zero.
    std::memset(samples, 0, static_cast<size_t>(length) * sizeof(float));
    float* buf = fftBuffer.get();
    const float* w = synthesisWindow.get();
    for (int32_t f = 0; f < dims->frameCount; ++f) {
        // Working on a copy keeps the caller's spectra intact. dims->frameSize must not exceed the
        // fftSize + 2 floats of the buffer.
        std::memcpy(buf, spectra + static_cast<int64_t>(f) * dims->frameSize,
                    static_cast<size_t>(dims->frameSize) * sizeof(float));
        realFft(N, -1, buf, fftWorkArea.get(), fftTable.get());
        float* out = samples + static_cast<int64_t>(f) * hopSize;
        // Only the window part is added; the padding on both sides is dropped. The weights assume
        // full overlap, so samples near either end, covered by fewer frames, stay partial until
        // neighbouring output is added.
        for (int32_t i = 0; i < W; ++i) out[i] += buf[padOffset + i] * w[i];
    }
    return 0;
}

// Unlike analyze, this applies no pre-emphasis and checks no pointers. samples must not overlap
// frame, whose padding is cleared before samples is read.
void ExtractSTFT::analyzeFrame(const float* samples, float* frame) {
    const int32_t N = fftSize;
    const int32_t W = windowLength;
    std::memset(frame, 0, static_cast<size_t>(padOffset) * sizeof(float));
    std::memset(frame + padOffset + W, 0, static_cast<size_t>(N + 2 - padOffset - W) * sizeof(float));
    multiplyInto<false>(frame + padOffset, samples, window.get(), W);
    realFft(N, 1, frame, fftWorkArea.get(), fftTable.get());
}

// accumulate must hold the sums of earlier frames, moved along by one hop per call. With an
// overlap of 4, a sample is complete once four successive frames have been added to it.
void ExtractSTFT::synthesizeFrameAdd(float* frame, float* accumulate) {
    realFft(fftSize, -1, frame, fftWorkArea.get(), fftTable.get());
    multiplyInto<true>(accumulate, frame + padOffset, synthesisWindow.get(), windowLength);
}
