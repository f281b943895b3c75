// SPDX-License-Identifier: BSD-3-Clause
// The denoise engine: everything that lives from one 10 ms block to the next, and the
// per-block pipeline host block -> 16 kHz hop -> STFT -> bands -> network -> bins ->
// synthesis -> host block.
//
// Two copies of the network library live in a process that uses this engine, on purpose.
// NET_Init runs the model through the network library's four functions, bound by name when
// the library loads (tr_audiodenoise, which a host may replace or re-point with
// NET_setAddressOfTarvo). Those functions only read model files, so NET_Init_By_Buffer, like
// the streaming API, loads its model through the network core linked into this library
// (internal_network.h), whose symbols stay hidden. The two share no state: a model loaded by
// one is only ever run by the same one.
#ifndef AUDIODENOISE_TARVO_H
#define AUDIODENOISE_TARVO_H

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp_constants.h"
#include "gain_network.h"
#include "hop_core.h"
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
    float getMaskValue() const { return 1.0f - core.maskRatio(); }
    int32_t resetDataBuffer();
    int32_t resetLstmState();

    // Read-only views for tests and tools.
    const std::vector<float>& getMaskRatioCurve() const { return core.maskCurve(); }
    const SpeexResamplerState* getInResampler() const { return inResampler; }
    const SpeexResamplerState* getOutResampler() const { return outResampler; }
    bool hasNetwork() const { return network != nullptr; }

private:
    bool acceptBlock(int64_t dataLength, int32_t hostRate, int32_t channelCount);
    int32_t processHop(const int16_t* input, int32_t hostSamples, int32_t hostRate, int32_t channelCount);
    void takeChannel0(const int16_t* input, int32_t hostSamples, int32_t channelCount);
    bool convert(SpeexResamplerState*& state, int32_t& stateFrom, int32_t& stateTo, int32_t from, int32_t to,
                 const int16_t* source, int32_t sourceCount, int16_t* destination, int32_t capacity, const char* which);
    bool bringHopTo16k(int32_t hostRate, int32_t hostSamples);
    bool runNetwork();
    void finishHop();
    bool bringHopToHost(int32_t hostRate, int32_t hostSamples);
    void writeHostLayout(int16_t* output, int32_t hostSamples, int32_t channelCount) const;
    void destroyResamplers();

    int32_t denoiseSwitch = 1;
    engine::HopCore core;
    std::unique_ptr<engine::GainNetwork> network;
    SpeexResamplerState* inResampler = nullptr;
    SpeexResamplerState* outResampler = nullptr;
    // The rates each converter is set to, so that it is re-rated only when they change.
    int32_t inResamplerFrom = 0, inResamplerTo = 0;
    int32_t outResamplerFrom = 0, outResamplerTo = 0;
    std::vector<int16_t> outBlock;
    std::vector<int16_t> inHop;
    std::vector<float> hopIn;
    std::vector<float> hopOut;
    std::vector<int16_t> inBlock;
    std::vector<int16_t> outHop;
    // Output of a multi-hop block, handed to the host only when every hop succeeded.
    // Sized up front for blocks up to 100 ms of 48 kHz stereo, so that changing the
    // block length does not allocate.
    std::vector<int16_t> outStage;
    int32_t hopSize = 0;
    int32_t sampleRate = 0;
    int32_t hopSamples = 0;
    TR_AudioDenoiseHandle audioDenoiseHandle = nullptr;
};

// Installs the process-wide table of five function addresses. 0, or 1 when the table
// or any entry is null (the previous table stays).
int32_t installTarvoAddresses(void* const* table);

#endif
