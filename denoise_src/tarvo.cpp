// SPDX-License-Identifier: BSD-3-Clause
#include "tarvo.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "audio_denoise_log.h"
#include "internal_network.h"

// Denoises 16-bit host blocks by cutting them into 10 ms hops, each reduced to its first channel,
// brought to 16 kHz, analysed, run through a gain network, synthesised and brought back to the
// host rate and layout. A network must be loaded first, from a file through the TR_ functions or
// from memory through the engine's own loader; until then each accepted block ends in a failure.
// The signal core, both converters and the network carry state from hop to hop, so hops must
// arrive in stream order. Nothing here takes a lock, so calls on one object must not overlap.
static_assert(TR_CONTRACT_SAMPLE_RATE == dsp::kSampleRate && TR_CONTRACT_FFT_SIZE == dsp::kFftSize &&
                  TR_CONTRACT_WINDOW == dsp::kWindowLength && TR_CONTRACT_HOP == dsp::kHopSize &&
                  TR_CONTRACT_BANDS == dsp::kBandCount && TR_CONTRACT_FRAMES == dsp::kFeatureFrames,
              "the network library must be built for this signal path");

namespace {

// Speex grades quality from 0 to 10; a higher grade means a longer filter, which costs more work
// and more delay.
constexpr int kResamplerQuality = 4;
// A caller's table must have at least this many readable entries, since the install loop visits
// each index below it.
constexpr int kTarvoAddressCount = 5;

// Plain data, zero at load.
void* g_tarvoAddresses[kTarvoAddressCount];

// The network behind the four imported functions of the network library.
class ImportedNetwork final : public engine::GainNetwork {
public:
    // The engine keeps the handle and destroys it.
    explicit ImportedNetwork(TR_AudioDenoiseHandle handle) : handle_(handle) {}
    ImportedNetwork(const ImportedNetwork&) = delete;
    ImportedNetwork& operator=(const ImportedNetwork&) = delete;
    // The library reports success as 0, which becomes true here. The gains are written straight
    // into the caller's array.
    bool apply(const float* features, float* gains) noexcept override {
        return TR_Apply_AudioDenoise_Cpu(handle_, features, gains) == 0;
    }
    void reset() noexcept override { TR_Reset_LSTM_State(handle_); }

private:
    // Borrowed: this class has no destructor that frees it, so the handle must outlive the
    // wrapper.
    TR_AudioDenoiseHandle handle_;
};

// 100 ms of 48 kHz stereo.
constexpr size_t kStagedSamples = 9600;

}  // namespace

int32_t installTarvoAddresses(void* const* table) {
    // A null table makes the loop condition false at once, so table[i] is not read through a null
    // pointer.
    bool complete = table != nullptr;
    for (int i = 0; complete && i < kTarvoAddressCount; ++i) complete = table[i] != nullptr;
    if (!complete) {
        AUDIO_DENOISE_LOG("set function pointer is null");
        return 1;
    }
    // Copying starts only after all entries have passed the check, so a refused table cannot leave
    // a mix of old and new addresses.
    for (int i = 0; i < kTarvoAddressCount; ++i) g_tarvoAddresses[i] = table[i];
    AUDIO_DENOISE_LOG("set function pointer ok");
    return 0;
}

// Sets up a usable object without a network. The ratio of 0.05 is what getMaskValue reports as
// 0.95, because the public value is one minus the core's ratio. The buffers start at one 16 kHz
// hop; inHop, outHop, hopIn and hopOut keep that length whatever the host rate.
NetObject::NetObject() {
    hopSize = dsp::kHopSize;
    denoiseSwitch = 1;
    sampleRate = dsp::kSampleRate;
    core.setMaskRatio(0.05f);
    const size_t H = static_cast<size_t>(hopSize);
    inBlock.assign(H, 0);
    outHop.assign(H, 0);
    outBlock.assign(H, 0);
    inHop.assign(H, 0);
    hopIn.assign(H, 0.0f);
    hopOut.assign(H, 0.0f);
    outStage.assign(kStagedSamples, 0);
}

NetObject::~NetObject() {
    AUDIO_DENOISE_LOG("release the resample start");
    destroyResamplers();
    AUDIO_DENOISE_LOG("release the resample end");
    AUDIO_DENOISE_LOG("release the tarvo start");
    // The wrapper goes before the handle it borrows, so no network object is left pointing at a
    // destroyed engine.
    network.reset();
    TR_Destory_AudioDenoise_Cpu(&audioDenoiseHandle);
    AUDIO_DENOISE_LOG("release the tarvo end");
    AUDIO_DENOISE_LOG("release net object done");
}

// Clearing each pointer makes a second call harmless and tells convert to create a new converter
// if one is needed again.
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
    TR_AudioDenoiseHandle handle = nullptr;
    // A zero status alone is not enough: a null handle also counts as failure, because the wrapper
    // would pass it on to every later call.
    if (TR_Create_AudioDenoise_Cpu(&handle, 1, paths) != 0 || handle == nullptr) {
        AUDIO_DENOISE_LOG("init net failure");
        return 1;
    }
    try {
        network.reset(new ImportedNetwork(handle));
    } catch (const std::bad_alloc&) {
        // Until audioDenoiseHandle is set below, only this local knows the engine, so it has to be
        // destroyed here or it would leak.
        TR_Destory_AudioDenoise_Cpu(&handle);
        AUDIO_DENOISE_LOG("init net failure");
        return 1;
    }
    audioDenoiseHandle = handle;
    AUDIO_DENOISE_LOG("audioDenoiseHandle:%" PRIdPTR, reinterpret_cast<intptr_t>(audioDenoiseHandle));
    AUDIO_DENOISE_LOG("init net successfully");
    return 0;
}

// The model comes from the host's buffer through the library's own loader: the network
// library's four functions only read files.
int32_t NetObject::initNetByBuffer(const void* modelBuffer, int32_t modelSize) {
    // The size is signed; rejecting zero and negative values first keeps the cast to size_t below
    // from turning -1 into a huge length.
    if (modelBuffer == nullptr || modelSize <= 0) {
        AUDIO_DENOISE_LOG("init net by buffer failure: no model bytes (buffer %s, size %d)",
                          modelBuffer == nullptr ? "null" : "given", modelSize);
        return 1;
    }
    try {
        std::shared_ptr<const engine::SharedModel> model;
        std::string error;
        if (engine::loadModelMemory(modelBuffer, static_cast<size_t>(modelSize), model, error) !=
            engine::LoadStatus::Ok) {
            AUDIO_DENOISE_LOG("init net by buffer failure: %s", error.c_str());
            return 1;
        }
        std::unique_ptr<engine::GainNetwork> net = engine::makeNetwork(model, error);
        if (net == nullptr) {
            AUDIO_DENOISE_LOG("init net by buffer failure: %s", error.c_str());
            return 1;
        }
        // The member is replaced only once the new network is complete, so each failure above
        // leaves the network in force untouched.
        network = std::move(net);
    } catch (const std::bad_alloc&) {
        AUDIO_DENOISE_LOG("init net by buffer failure: out of memory");
        return 1;
    }
    AUDIO_DENOISE_LOG("init net by buffer successfully, %d bytes", modelSize);
    return 0;
}

int32_t NetObject::set_mask_ratio(float maskValue) {
    // NaN compares false with everything, so it would slip through both clamps below and reach the
    // core.
    if (std::isnan(maskValue)) return 0;  // keep the mask in force
    if (maskValue > 1.0f) maskValue = 1.0f;
    if (maskValue < 0.0f) maskValue = 0.0f;
    // The host's value is turned round: 0.95 gives a ratio of about 0.05, and anything above 1,
    // infinity included, gives 0.
    const float r = 1.0f - maskValue;
    if (r == core.maskRatio()) return 0;
    core.setMaskRatio(r);
    AUDIO_DENOISE_LOG("set_mask_ratio, %f", static_cast<double>(r));
    return 0;
}

// Stores the value as given, without reducing it to 0 or 1, and clears the stream state even when
// the value has not changed. The processing path in this class does not consult the switch; the
// caller has to read it through getDenoiseSwitch.
int32_t NetObject::audioDenoiseSwitch(int32_t on_off) {
    AUDIO_DENOISE_LOG("audioDenoiseSwitch start,denoiseSwitch :%d, on_off:%d", denoiseSwitch, on_off);
    denoiseSwitch = on_off;
    resetDataBuffer();
    AUDIO_DENOISE_LOG("audioDenoiseSwitch end,denoiseSwitch :%d, on_off:%d", denoiseSwitch, on_off);
    return 0;
}

// The converters stay (their memory cleared), so the next block allocates nothing.
int32_t NetObject::resetDataBuffer() {
    AUDIO_DENOISE_LOG("reset data buffer");
    core.clear();
    // This clears the filter's history but not its rates, so the recorded from and to rates still
    // match the converter.
    if (inResampler != nullptr) speex_resampler_reset_mem(inResampler);
    if (outResampler != nullptr) speex_resampler_reset_mem(outResampler);
    resetLstmState();
    return 0;
}

int32_t NetObject::resetLstmState() {
    AUDIO_DENOISE_LOG("release lstm state start");
    if (network != nullptr) network->reset();
    AUDIO_DENOISE_LOG(" lstm state reset done");
    return 0;
}

// The order of the checks matters: the channel count and rate are proven non-zero before they
// serve as divisors. The multiple-of-100 rule gives each 10 ms hop a whole number of samples, so
// 44100 passes with 441 while 11025 is refused.
bool NetObject::acceptBlock(int64_t dataLength, int32_t hostRate, int32_t channelCount) {
    if (channelCount < 1 || channelCount > 2) {
        AUDIO_DENOISE_LOG("block refused: channelCount:%d, only 1 or 2 channels are supported", channelCount);
        return false;
    }
    if (hostRate <= 0 || hostRate > kMaxHostRate || hostRate % 100 != 0) {
        AUDIO_DENOISE_LOG(
            "block refused: sampleRate:%d, the rate must be positive, at most %d and a whole number "
            "of samples per 10 ms",
            hostRate, kMaxHostRate);
        return false;
    }
    const int64_t hostSamples = hostRate / 100;
    // dataLength counts samples over all channels. At 48000 Hz stereo, 1920 samples are 960 per
    // channel, two hops of 480; 1000 samples are 500 per channel and are refused.
    if (dataLength <= 0 || dataLength % channelCount != 0 || (dataLength / channelCount) % hostSamples != 0) {
        AUDIO_DENOISE_LOG("block refused: data len:%" PRId64
                          ", sampleRate:%d,channelCount:%d, the length must be a "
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
    // Distance between hops in interleaved samples: 480 samples of stereo give 960.
    const int64_t hopStride = static_cast<int64_t>(hostSamples) * channelCount;
    if (hops == 1) {
        // processHop writes only to member buffers, so a failure leaves output untouched, and
        // output may be the input buffer because the hop has been read completely before anything
        // is written.
        if (processHop(input, hostSamples, hostRate, channelCount) != 0) return 3;
        writeHostLayout(output, hostSamples, channelCount);
        return 0;
    }
    // Several hops: stage the result so that a failure leaves the host's buffer as it was.
    if (outStage.size() < static_cast<size_t>(dataLength)) outStage.resize(static_cast<size_t>(dataLength));
    for (int64_t h = 0; h < hops; ++h) {
        if (processHop(input + h * hopStride, hostSamples, hostRate, channelCount) != 0) return 3;
        writeHostLayout(outStage.data() + h * hopStride, hostSamples, channelCount);
    }
    std::memcpy(output, outStage.data(), static_cast<size_t>(dataLength) * sizeof(int16_t));
    return 0;
}

// Runs one hop through the whole chain and leaves the result in outBlock for writeHostLayout. The
// order is fixed: analysis prepares the features the network reads, and synthesis needs the band
// gains the network writes.
int32_t NetObject::processHop(const int16_t* input, int32_t hostSamples, int32_t hostRate, int32_t channelCount) {
    hopSamples = hopSize;
    takeChannel0(input, hostSamples, channelCount);
    if (!bringHopTo16k(hostRate, hostSamples)) return 3;
    // Scales full-range 16-bit samples to -1.0 up to just under 1.0: -32768 becomes -1.0 and 16384
    // becomes 0.5.
    for (int32_t i = 0; i < hopSamples; ++i) hopIn[i] = static_cast<float>(inHop[i]) / 32768.0f;
    core.pushHop(hopIn.data());
    core.analyse();
    if (!runNetwork()) return 3;
    core.synthesise(hopOut.data());
    finishHop();
    if (!bringHopToHost(hostRate, hostSamples)) return 3;
    return 0;
}

void NetObject::takeChannel0(const int16_t* input, int32_t hostSamples, int32_t channelCount) {
    if (inBlock.size() != static_cast<size_t>(hostSamples)) inBlock.resize(static_cast<size_t>(hostSamples));
    // The step of channelCount picks the first sample of each frame: in stereo, i = 3 reads
    // input[6]. A second channel is not used.
    for (int32_t i = 0; i < hostSamples; ++i) inBlock[i] = input[static_cast<int64_t>(i) * channelCount];
}

// One channel from `from` Hz to `to` Hz through a converter created on first need and
// re-rated only when the host changes its rate between blocks.
bool NetObject::convert(SpeexResamplerState*& state, int32_t& stateFrom, int32_t& stateTo, int32_t from, int32_t to,
                        const int16_t* source, int32_t sourceCount, int16_t* destination, int32_t capacity,
                        const char* which) {
    if (state == nullptr) {
        state = speex_resampler_init(1, static_cast<spx_uint32_t>(from), static_cast<spx_uint32_t>(to),
                                     kResamplerQuality, nullptr);
        if (state == nullptr) {
            // One of the two rates is the engine's own, so the log names the other, which is the
            // host's.
            AUDIO_DENOISE_LOG("create the %s resampler failure, sampleRate:%d", which, from == sampleRate ? to : from);
            return false;
        }
        stateFrom = from;
        stateTo = to;
    }
    // A converter created just above already matches and skips this. A host moving from 48000 to
    // 44100 keeps the same converter object with new rates.
    if (stateFrom != from || stateTo != to) {
        speex_resampler_set_rate(state, static_cast<spx_uint32_t>(from), static_cast<spx_uint32_t>(to));
        stateFrom = from;
        stateTo = to;
    }
    spx_uint32_t consumed = static_cast<spx_uint32_t>(sourceCount);
    spx_uint32_t produced = static_cast<spx_uint32_t>(capacity);
    speex_resampler_process_int(state, 0, source, &consumed, destination, &produced);
    return true;
}

// Fills inHop. At the engine's own rate the samples are copied and no input converter is created.
bool NetObject::bringHopTo16k(int32_t hostRate, int32_t hostSamples) {
    if (hostRate == sampleRate) {
        std::copy_n(inBlock.begin(), hopSamples, inHop.begin());
        return true;
    }
    return convert(inResampler, inResamplerFrom, inResamplerTo, hostRate, sampleRate, inBlock.data(), hostSamples,
                   inHop.data(), hopSamples, "input");
}

bool NetObject::runNetwork() {
    // The null test must come first, since a block may arrive before any network has loaded;
    // applyDenoise then returns 3.
    if (network == nullptr || !network->apply(core.features(), core.bandGains())) {
        AUDIO_DENOISE_LOG("apply tarvo net failure.");
        return false;
    }
    return true;
}

// Returns to 16-bit samples before the rate change, because the converter is driven through
// Speex's integer call.
void NetObject::finishHop() {
    for (int32_t i = 0; i < hopSamples; ++i) {
        outHop[i] = pipeline::toPcm16(hopOut[i]);
    }
}

bool NetObject::bringHopToHost(int32_t hostRate, int32_t hostSamples) {
    if (hostRate == sampleRate) {
        std::copy_n(outHop.begin(), hopSamples, outBlock.begin());
        return true;
    }
    if (outBlock.size() != static_cast<size_t>(hostSamples)) outBlock.resize(static_cast<size_t>(hostSamples));
    // Uses its own converter, separate from the input one, because each direction keeps its own
    // filter history between hops.
    return convert(outResampler, outResamplerFrom, outResamplerTo, sampleRate, hostRate, outHop.data(), hopSamples,
                   outBlock.data(), hostSamples, "output");
}

void NetObject::writeHostLayout(int16_t* output, int32_t hostSamples, int32_t channelCount) const {
    if (channelCount == 1) {
        std::memcpy(output, outBlock.data(), static_cast<size_t>(hostSamples) * sizeof(int16_t));
        return;
    }
    // Both stereo channels receive the same denoised signal: outBlock[3] goes to output[6] and
    // output[7].
    for (int32_t i = 0; i < hostSamples; ++i) {
        output[2 * i] = outBlock[i];
        output[2 * i + 1] = outBlock[i];
    }
}
