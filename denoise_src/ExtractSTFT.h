// SPDX-License-Identifier: BSD-3-Clause
// Short-time Fourier analysis and synthesis over realFft.
#ifndef AUDIODENOISE_EXTRACT_STFT_H
#define AUDIODENOISE_EXTRACT_STFT_H

#include <cstdint>
#include <memory>

// Shape of a block of spectrum frames.
struct SpecDims {
    int32_t frameCount;
    int32_t frameSize;  // floats per frame
};

// A spectrum frame is fftSize + 2 floats: [0] DC, [1] Nyquist, then (re, im) of bins
// 1 .. fftSize/2 - 1 (im with the plus-sign sine sum), then two zeros.
class ExtractSTFT {
public:
    ExtractSTFT(int32_t fftSize, int32_t windowLength, int32_t hopSize, int32_t sampleRate);
    ~ExtractSTFT();
    ExtractSTFT(const ExtractSTFT&) = delete;
    ExtractSTFT& operator=(const ExtractSTFT&) = delete;

    // Cuts samples into frames hopSize apart (a trailing partial frame is dropped) and
    // writes one spectrum frame per full window. 0, or 1 when an array is missing.
    int32_t analyze(const float* samples, int64_t sampleCount, float* spectra, SpecDims* dims, int32_t preEmphasisOn);

    // Turns dims->frameCount frames back into windowed samples laid out hopSize apart
    // (overlap-added among themselves), normalised so that adding the outputs of
    // successive calls hopSize apart restores the signal. Writes
    // (frameCount + windowLength/hopSize - 1) * hopSize samples.
    int32_t synthesize(const float* spectra, const SpecDims* dims, float* samples, int64_t* sampleCount);

    // One frame for a streaming hop, with no copies: windows windowLength samples into
    // frame (fftSize + 2 floats, its padding cleared here) and transforms it in place.
    void analyzeFrame(const float* samples, float* frame);
    // Inverse transforms frame in place (its fftSize floats; the frame is lost) and adds
    // the windowed, normalised samples to windowLength samples of accumulate.
    void synthesizeFrameAdd(float* frame, float* accumulate);

    int32_t getBinCount() const { return fftSize / 2 + 1; }
    int32_t getHopSize() const { return hopSize; }
    int32_t getSampleRate() const { return static_cast<int32_t>(sampleRate); }

    const float* getWindow() const { return window.get(); }
    const float* getWindowNorm() const { return windowNorm.get(); }
    int32_t getPadOffset() const { return padOffset; }
    const int32_t* getWorkArea() const { return fftWorkArea.get(); }
    int32_t getWorkAreaSize() const { return workAreaSize; }

private:
    void buildWindow();

    float preEmphasis;
    float sampleRate;
    int32_t windowLength;
    int32_t hopSize;
    int32_t fftSize;
    std::unique_ptr<float[]> window;
    std::unique_ptr<float[]> windowNorm;
    std::unique_ptr<float[]> synthesisWindow;  // window * (2 / fftSize) / windowNorm
    int32_t padOffset;
    std::unique_ptr<float[]> fftBuffer;  // fftSize + 2 floats: the frame being transformed
    std::unique_ptr<float[]> fftTable;   // fftSize/2 + 1 floats
    std::unique_ptr<int32_t[]> fftWorkArea;
    int32_t workAreaSize;
};

#endif
