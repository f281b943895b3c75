#include "tarvo.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "audio_denoise_log.h"
#include "band_table.h"

static_assert(TR_CONTRACT_SAMPLE_RATE == dsp::kSampleRate && TR_CONTRACT_FFT_SIZE == dsp::kFftSize &&
                  TR_CONTRACT_WINDOW == dsp::kWindowLength && TR_CONTRACT_HOP == dsp::kHopSize &&
                  TR_CONTRACT_BANDS == dsp::kBandCount && TR_CONTRACT_FRAMES == dsp::kFeatureFrames,
              "the network library must be built for this signal path");

namespace {

constexpr int kResamplerQuality = 4;
constexpr int kTarvoAddressCount = 5;

// Plain data, zero at load.
void* g_tarvoAddresses[kTarvoAddressCount];

// Gains this small change no output sample; dropping them keeps the synthesis and the
// overlap tail out of denormal range on fading input.
constexpr float kGainFloor = 1e-12f;

}  // namespace

int32_t installTarvoAddresses(void* const* table) {
    bool complete = table != nullptr;
    for (int i = 0; complete && i < kTarvoAddressCount; ++i) complete = table[i] != nullptr;
    if (!complete) {
        AUDIO_DENOISE_LOG("set function pointer is null");
        return 1;
    }
    for (int i = 0; i < kTarvoAddressCount; ++i) g_tarvoAddresses[i] = table[i];
    AUDIO_DENOISE_LOG("set function pointer ok");
    return 0;
}

namespace pipeline {

void splitMagnitudePhase(const float* pairs, int32_t pairCount, float* magnitude, float* cosPhase, float* sinPhase) {
    for (int32_t k = 0; k < pairCount; ++k) {
        float re = pairs[2 * k];
        float im = pairs[2 * k + 1];
        const float m = std::sqrt(re * re + im * im);
        const float inverse = m > 0.0f ? 1.0f / m : 0.0f;  // a zero pair has no phase
        magnitude[k] = m;
        cosPhase[k] = re * inverse;
        sinPhase[k] = im * inverse;
    }
}

}  // namespace pipeline

NetObject::NetObject() {
    stft.reset(new ExtractSTFT(dsp::kFftSize, dsp::kWindowLength, dsp::kHopSize, dsp::kSampleRate));
    frameHops = dsp::kFrameHops;
    hopSize = dsp::kHopSize;
    bandNum = dsp::kBandCount;
    denoiseSwitch = 1;
    maskRatio = 0.05f;
    maskRampFreq = 6000;
    sampleRate = stft->getSampleRate();
    binNum = stft->getBinCount();
    stftHop = stft->getHopSize();

    maskRatioCurve.assign(binNum + 3, 0.0f);
    updateMaskRatioCurve(sampleRate);

    const size_t B = static_cast<size_t>(binNum);
    const size_t H = static_cast<size_t>(stftHop);
    const size_t F = static_cast<size_t>(frameHops);
    analysisBuffer.assign(F * H, 0.0f);
    spectrum.assign(2 * B, 0.0f);
    spectrumPadded.assign(2 * B + 6, 0.0f);
    featureHistory.assign(static_cast<size_t>(dsp::kFeatureFrames) * bandNum, 0.0f);
    magnitude.assign(B + 3, 0.0f);
    cosPhase.assign(B + 3, 0.0f);
    sinPhase.assign(B + 3, 0.0f);
    bandGain.assign(static_cast<size_t>(bandNum), 0.0f);
    binGain.assign(B + 3, 0.0f);
    maskedSpectrum.assign(2 * B, 0.0f);
    maskedSpectrumPadded.assign(2 * B + 6, 0.0f);
    synthFrame.assign(F * H, 0.0f);
    overlapTail.assign((F - 1) * H, 0.0f);
    inBlock.assign(static_cast<size_t>(hopSize), 0);
    outHop.assign(static_cast<size_t>(hopSize), 0);
    outResampler = nullptr;
    outBlock.assign(static_cast<size_t>(hopSize), 0);
    inResampler = nullptr;
    inHop.assign(static_cast<size_t>(hopSize), 0);
}

NetObject::~NetObject() {
    stft.reset();
    AUDIO_DENOISE_LOG("release the resample start");
    destroyResamplers();
    AUDIO_DENOISE_LOG("release the resample end");
    AUDIO_DENOISE_LOG("release the tarvo start");
    TR_Destory_AudioDenoise_Cpu(&audioDenoiseHandle);
    AUDIO_DENOISE_LOG("release the tarvo end");
    AUDIO_DENOISE_LOG("release net object done");
}

void NetObject::destroyResamplers() {
    if (outResampler != nullptr) {
        speex_resampler_destroy(outResampler);
        outResampler = nullptr;
    }
    if (inResampler != nullptr) {
        speex_resampler_destroy(inResampler);
        inResampler = nullptr;
    }
}

int32_t NetObject::initNet(const char* modelPath) {
    AUDIO_DENOISE_LOG("%s", modelPath != nullptr ? modelPath : "(null)");
    const char* const paths[1] = {modelPath};
    if (TR_Create_AudioDenoise_Cpu(&audioDenoiseHandle, 1, paths) != 0) {
        audioDenoiseHandle = nullptr;
        AUDIO_DENOISE_LOG("init net failure");
        return 1;
    }
    AUDIO_DENOISE_LOG("audioDenoiseHandle:%" PRIdPTR, reinterpret_cast<intptr_t>(audioDenoiseHandle));
    AUDIO_DENOISE_LOG("init net successfully");
    return 0;
}

int32_t NetObject::initNetByBuffer(const void* /*modelBuffer*/, int32_t /*modelSize*/) { return 0; }

void NetObject::updateMaskRatioCurve(int32_t rate) {
    const int32_t L = (binNum * maskRampFreq) / rate;
    for (int32_t k = 0; k <= L; ++k) {
        maskRatioCurve[k] = (1.0f - static_cast<float>(k) / static_cast<float>(L)) * maskRatio;
    }
}

int32_t NetObject::set_mask_ratio(float maskValue) {
    if (std::isnan(maskValue)) return 0;  // keep the mask in force
    if (maskValue > 1.0f) maskValue = 1.0f;
    if (maskValue < 0.0f) maskValue = 0.0f;
    const float r = 1.0f - maskValue;
    if (r == maskRatio) return 0;
    maskRatio = r;
    updateMaskRatioCurve(sampleRate);
    AUDIO_DENOISE_LOG("set_mask_ratio, %f", static_cast<double>(maskRatio));
    return 0;
}

int32_t NetObject::audioDenoiseSwitch(int32_t on_off) {
    AUDIO_DENOISE_LOG("audioDenoiseSwitch start,denoiseSwitch :%d, on_off:%d", denoiseSwitch, on_off);
    denoiseSwitch = on_off;
    resetDataBuffer();
    AUDIO_DENOISE_LOG("audioDenoiseSwitch end,denoiseSwitch :%d, on_off:%d", denoiseSwitch, on_off);
    return 0;
}

int32_t NetObject::resetDataBuffer() {
    AUDIO_DENOISE_LOG("reset data buffer");
    for (std::vector<float>* v : {&analysisBuffer, &spectrum, &spectrumPadded, &featureHistory, &magnitude, &cosPhase,
                                  &sinPhase, &bandGain, &binGain, &maskedSpectrum, &maskedSpectrumPadded, &synthFrame,
                                  &overlapTail}) {
        std::fill(v->begin(), v->end(), 0.0f);
    }
    destroyResamplers();
    resetLstmState();
    return 0;
}

int32_t NetObject::resetLstmState() {
    AUDIO_DENOISE_LOG("release lstm state start");
    if (audioDenoiseHandle != nullptr) TR_Reset_LSTM_State(audioDenoiseHandle);
    AUDIO_DENOISE_LOG(" lstm state reset done");
    return 0;
}

bool NetObject::acceptBlock(int64_t dataLength, int32_t hostRate, int32_t channelCount) {
    if (channelCount < 1 || channelCount > 2) {
        AUDIO_DENOISE_LOG("block refused: channelCount:%d, only 1 or 2 channels are supported", channelCount);
        return false;
    }
    if (hostRate <= 0 || hostRate > kMaxHostRate || hostRate % 100 != 0) {
        AUDIO_DENOISE_LOG("block refused: sampleRate:%d, the rate must be positive, at most %d and a whole number "
                          "of samples per 10 ms",
                          hostRate, kMaxHostRate);
        return false;
    }
    const int64_t hostSamples = hostRate / 100;
    if (dataLength <= 0 || dataLength % channelCount != 0 || (dataLength / channelCount) % hostSamples != 0) {
        AUDIO_DENOISE_LOG("block refused: data len:%" PRId64 ", sampleRate:%d,channelCount:%d, the length must be a "
                          "whole number of 10 ms blocks",
                          dataLength, hostRate, channelCount);
        return false;
    }
    return true;
}

int32_t NetObject::applyDenoise(const int16_t* input, int64_t dataLength, int16_t* output, int32_t hostRate,
                                int32_t channelCount) {
    if (!acceptBlock(dataLength, hostRate, channelCount)) return 3;
    const int32_t hostSamples = hostRate / 100;
    const int64_t hops = dataLength / channelCount / hostSamples;
    const int64_t hopStride = static_cast<int64_t>(hostSamples) * channelCount;
    if (hops == 1) {
        if (processHop(input, hostSamples, hostRate, channelCount) != 0) return 3;
        writeHostLayout(output, hostSamples, channelCount);
        return 0;
    }
    // Several hops: stage the result so that a failure leaves the host's buffer as it was.
    if (outStage.size() != static_cast<size_t>(dataLength)) outStage.resize(static_cast<size_t>(dataLength));
    for (int64_t h = 0; h < hops; ++h) {
        if (processHop(input + h * hopStride, hostSamples, hostRate, channelCount) != 0) return 3;
        writeHostLayout(outStage.data() + h * hopStride, hostSamples, channelCount);
    }
    std::memcpy(output, outStage.data(), static_cast<size_t>(dataLength) * sizeof(int16_t));
    return 0;
}

int32_t NetObject::processHop(const int16_t* input, int32_t hostSamples, int32_t hostRate, int32_t channelCount) {
    hopSamples = hopSize;
    takeChannel0(input, hostSamples, channelCount);
    if (!bringHopTo16k(hostRate, hostSamples)) return 3;
    advanceAnalysisHistory();
    analyseFrame();
    computeBandEnergies();
    if (!runNetwork()) return 3;
    spreadGainsAndMask();
    synthesiseAndOverlapAdd();
    finishHop();
    if (!bringHopToHost(hostRate, hostSamples)) return 3;
    return 0;
}

void NetObject::takeChannel0(const int16_t* input, int32_t hostSamples, int32_t channelCount) {
    if (inBlock.size() != static_cast<size_t>(hostSamples)) inBlock.resize(static_cast<size_t>(hostSamples));
    for (int32_t i = 0; i < hostSamples; ++i) inBlock[i] = input[static_cast<int64_t>(i) * channelCount];
}

// One channel from `from` Hz to `to` Hz through a converter created on first need and
// re-rated on every call, so that a host may change its rate between blocks.
bool NetObject::convert(SpeexResamplerState*& state, int32_t from, int32_t to, const int16_t* source,
                        int32_t sourceCount, int16_t* destination, int32_t capacity, const char* which) {
    if (state == nullptr) {
        state = speex_resampler_init(1, static_cast<spx_uint32_t>(from), static_cast<spx_uint32_t>(to), kResamplerQuality,
                                     nullptr);
        if (state == nullptr) {
            AUDIO_DENOISE_LOG("create the %s resampler failure, sampleRate:%d", which, from == sampleRate ? to : from);
            return false;
        }
    }
    speex_resampler_set_rate(state, static_cast<spx_uint32_t>(from), static_cast<spx_uint32_t>(to));
    spx_uint32_t consumed = static_cast<spx_uint32_t>(sourceCount);
    spx_uint32_t produced = static_cast<spx_uint32_t>(capacity);
    speex_resampler_process_int(state, 0, source, &consumed, destination, &produced);
    return true;
}

bool NetObject::bringHopTo16k(int32_t hostRate, int32_t hostSamples) {
    if (hostRate == sampleRate) {
        std::copy_n(inBlock.begin(), hopSamples, inHop.begin());
        return true;
    }
    return convert(inResampler, hostRate, sampleRate, inBlock.data(), hostSamples, inHop.data(), hopSamples, "input");
}

void NetObject::advanceAnalysisHistory() {
    const size_t H = static_cast<size_t>(hopSize);
    std::memmove(analysisBuffer.data(), analysisBuffer.data() + H, (analysisBuffer.size() - H) * sizeof(float));
    float* newest = analysisBuffer.data() + analysisBuffer.size() - H;
    for (int32_t i = 0; i < hopSamples; ++i) newest[i] = static_cast<float>(inHop[i]) / 32768.0f;
}

void NetObject::analyseFrame() {
    stft->analyze(analysisBuffer.data(), static_cast<int64_t>(frameHops) * stftHop, spectrum.data(), &specDims, 0);
}

void NetObject::computeBandEnergies() {
    const size_t N = static_cast<size_t>(bandNum);
    float* newest = featureHistory.data() + featureHistory.size() - N;
    std::memmove(featureHistory.data(), featureHistory.data() + N, (featureHistory.size() - N) * sizeof(float));
    std::fill(newest, newest + N, 0.0f);

    specDims = SpecDims{1, 2 * binNum + 6};
    std::copy(spectrum.begin(), spectrum.end(), spectrumPadded.begin());
    pipeline::splitMagnitudePhase(spectrumPadded.data(), specDims.frameCount * specDims.frameSize / 2, magnitude.data(),
                                  cosPhase.data(), sinPhase.data());
    bands::accumulateEnergies(magnitude.data(), newest);
}

bool NetObject::runNetwork() {
    if (audioDenoiseHandle == nullptr ||
        TR_Apply_AudioDenoise_Cpu(audioDenoiseHandle, featureHistory.data(), bandGain.data()) != 0) {
        AUDIO_DENOISE_LOG("apply tarvo net failure.");
        return false;
    }
    return true;
}

// The mask curve pulls each bin's gain toward 1 below 3 kHz: (1 - c) * g + c.
void NetObject::spreadGainsAndMask() {
    bands::interpolateGains(bandGain.data(), binGain.data());
    const int32_t pairs = specDims.frameSize / 2;
    for (int32_t k = 0; k < pairs; ++k) {
        float g = binGain[k];
        if (!(g >= kGainFloor)) g = 0.0f;  // negative, tiny or not a number
        const float c = maskRatioCurve[k];
        const float a = ((1.0f - c) * g + c) * magnitude[k];
        maskedSpectrumPadded[2 * k] = a * cosPhase[k];
        maskedSpectrumPadded[2 * k + 1] = a * sinPhase[k];
    }
}

void NetObject::synthesiseAndOverlapAdd() {
    std::copy_n(maskedSpectrumPadded.begin(), maskedSpectrum.size(), maskedSpectrum.begin());
    specDims = SpecDims{1, 2 * binNum};
    stft->synthesize(maskedSpectrum.data(), &specDims, synthFrame.data(), &synthLength);
    for (size_t i = 0; i < overlapTail.size(); ++i) synthFrame[i] += overlapTail[i];
    std::copy(synthFrame.begin() + stftHop, synthFrame.end(), overlapTail.begin());
}

void NetObject::finishHop() {
    for (int32_t i = 0; i < hopSamples; ++i) {
        outHop[i] = pipeline::toPcm16(synthFrame[i]);
    }
}

bool NetObject::bringHopToHost(int32_t hostRate, int32_t hostSamples) {
    if (hostRate == sampleRate) {
        std::copy_n(outHop.begin(), hopSamples, outBlock.begin());
        return true;
    }
    if (outBlock.size() != static_cast<size_t>(hostSamples)) outBlock.resize(static_cast<size_t>(hostSamples));
    return convert(outResampler, sampleRate, hostRate, outHop.data(), hopSamples, outBlock.data(), hostSamples, "output");
}

void NetObject::writeHostLayout(int16_t* output, int32_t hostSamples, int32_t channelCount) const {
    if (channelCount == 1) {
        std::memcpy(output, outBlock.data(), static_cast<size_t>(hostSamples) * sizeof(int16_t));
        return;
    }
    for (int32_t i = 0; i < hostSamples; ++i) {
        output[2 * i] = outBlock[i];
        output[2 * i + 1] = outBlock[i];
    }
}
