// The denoise engine: everything that lives from one 10 ms block to the next, and the
// per-block pipeline host block -> 16 kHz hop -> STFT -> bands -> network -> bins ->
// synthesis -> host block.
#ifndef AUDIODENOISE_TARVO_H
#define AUDIODENOISE_TARVO_H

#include <cstdint>
#include <memory>
#include <vector>

#include "ExtractSTFT.h"
#include "dsp_constants.h"
#include "tr_audiodenoise.h"

struct SpeexResamplerState_;
typedef struct SpeexResamplerState_ SpeexResamplerState;

// Host rates above this are refused: the converter's filter grows with the rate ratio.
constexpr int32_t kMaxHostRate = 768000;

class NetObject {
public:
    NetObject();
    ~NetObject();
    NetObject(const NetObject&) = delete;
    NetObject& operator=(const NetObject&) = delete;

    int32_t initNet(const char* modelPath);
    int32_t initNetByBuffer(const void* modelBuffer, int32_t modelSize);

    // Denoises one block of dataLength interleaved samples (k x 10 ms at sampleRate,
    // k >= 1, one or two channels). input and output may be the same buffer.
    // 0 processed; 3 refused or network failure (output untouched).
    int32_t applyDenoise(const int16_t* input, int64_t dataLength, int16_t* output, int32_t hostRate,
                         int32_t channelCount);

    int32_t getDenoiseSwitch() const { return denoiseSwitch; }
    int32_t audioDenoiseSwitch(int32_t on_off);
    int32_t set_mask_ratio(float maskValue);
    float getMaskValue() const { return 1.0f - maskRatio; }
    int32_t resetDataBuffer();
    int32_t resetLstmState();
    void updateMaskRatioCurve(int32_t rate);

    // Read-only views for tests and tools.
    const std::vector<float>& getMaskRatioCurve() const { return maskRatioCurve; }
    const SpeexResamplerState* getInResampler() const { return inResampler; }
    const SpeexResamplerState* getOutResampler() const { return outResampler; }
    bool hasNetwork() const { return audioDenoiseHandle != nullptr; }

private:
    bool acceptBlock(int64_t dataLength, int32_t hostRate, int32_t channelCount);
    int32_t processHop(const int16_t* input, int32_t hostSamples, int32_t hostRate, int32_t channelCount);
    void takeChannel0(const int16_t* input, int32_t hostSamples, int32_t channelCount);
    bool convert(SpeexResamplerState*& state, int32_t from, int32_t to, const int16_t* source, int32_t sourceCount,
                 int16_t* destination, int32_t capacity, const char* which);
    bool bringHopTo16k(int32_t hostRate, int32_t hostSamples);
    void advanceAnalysisHistory();
    void analyseFrame();
    void computeBandEnergies();
    bool runNetwork();
    void spreadGainsAndMask();
    void synthesiseAndOverlapAdd();
    void finishHop();
    bool bringHopToHost(int32_t hostRate, int32_t hostSamples);
    void writeHostLayout(int16_t* output, int32_t hostSamples, int32_t channelCount) const;
    void destroyResamplers();

    int32_t denoiseSwitch = 1;
    std::unique_ptr<ExtractSTFT> stft;
    SpeexResamplerState* inResampler = nullptr;
    SpeexResamplerState* outResampler = nullptr;
    std::vector<int16_t> outBlock;
    std::vector<int16_t> inHop;
    SpecDims specDims{};
    int64_t synthLength = 0;
    std::vector<float> analysisBuffer;
    std::vector<float> magnitude;
    std::vector<float> featureHistory;
    std::vector<float> cosPhase;
    std::vector<float> sinPhase;
    std::vector<float> bandGain;
    std::vector<float> binGain;
    std::vector<float> spectrum;
    std::vector<float> spectrumPadded;
    std::vector<float> synthFrame;
    std::vector<float> overlapTail;
    std::vector<float> maskedSpectrumPadded;
    std::vector<float> maskedSpectrum;
    std::vector<int16_t> inBlock;
    std::vector<int16_t> outHop;
    // Output of a multi-hop block, handed to the host only when every hop succeeded.
    std::vector<int16_t> outStage;
    int32_t binNum = 0;
    int32_t stftHop = 0;
    int32_t hopSize = 0;
    int32_t bandNum = 0;
    int32_t sampleRate = 0;
    int32_t frameHops = 0;
    float maskRatio = 0.0f;
    int32_t maskRampFreq = 0;
    std::vector<float> maskRatioCurve;
    int32_t hopSamples = 0;
    TR_AudioDenoiseHandle audioDenoiseHandle = nullptr;
};

// Installs the process-wide table of five function addresses. 0, or 1 when the table
// or any entry is null (the previous table stays).
int32_t installTarvoAddresses(void* const* table);

// Per-block helpers, shared with the training feature tool so features cannot drift.
namespace pipeline {

// magnitude, cos and sin of the phase for pairCount (re, im) pairs; a zero pair gets
// zero phase terms.
void splitMagnitudePhase(const float* pairs, int32_t pairCount, float* magnitude, float* cosPhase, float* sinPhase);

// Limits a synthesised sample to just inside [-1, 1] when it lies beyond.
inline float clampSample(float x) {
    if (x > 1.0f) return 0.99999f;
    if (x < -1.0f) return -0.99999f;
    if (x != x) return 0.0f;  // keeps the int16 conversion defined
    return x;
}

// A synthesised sample as 16-bit PCM: limited, scaled by 32767, truncated toward zero.
inline int16_t toPcm16(float x) { return static_cast<int16_t>(clampSample(x) * 32767.0f); }

}  // namespace pipeline

#endif
