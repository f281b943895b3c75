#include "chain_delay.h"

#include <cmath>

#include <speex/speex_resampler.h>

namespace tool {
namespace {

// The engine's internal rate, its lag there (three 160-sample hops) and the quality it
// creates its two converters with. The tool's tests measure the library's impulse response
// at many rates and hold this model to it, so a change inside the engine shows up there.
constexpr int32_t kEngineRate = 16000;
constexpr int32_t kEngineLag = 480;
constexpr int kConverterQuality = 4;

// A converter's lag in its own input samples: half its filter length.
int inputLatency(int32_t from, int32_t to) {
    SpeexResamplerState* state = speex_resampler_init(1, static_cast<spx_uint32_t>(from),
                                                      static_cast<spx_uint32_t>(to), kConverterQuality, nullptr);
    if (state == nullptr) return -1;
    const int latency = speex_resampler_get_input_latency(state);
    speex_resampler_destroy(state);
    return latency;
}

}  // namespace

double chainDelay(int32_t hostRate) {
    if (hostRate <= 0) return -1.0;
    if (hostRate == kEngineRate) return kEngineLag;
    const int in = inputLatency(hostRate, kEngineRate);
    const int out = inputLatency(kEngineRate, hostRate);
    if (in < 0 || out < 0) return -1.0;
    // The input converter's lag is in host samples; the engine's and the output converter's
    // are in 16 kHz samples.
    return in + static_cast<double>(kEngineLag + out) * hostRate / kEngineRate;
}

int64_t compensationSamples(int32_t hostRate) {
    const double d = chainDelay(hostRate);
    return d < 0 ? 0 : static_cast<int64_t>(std::llround(d));
}

}  // namespace tool
