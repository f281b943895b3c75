// SPDX-License-Identifier: BSD-3-Clause
// The streaming API as the plugins' own hosts hold a plugin against it: one interleaved
// stream with each channel on its own, fed the host's planar frames, with the built-in model
// or the one at modelPath.
#ifndef AUDIODENOISE_PLUGINS_TESTS_STREAM_REFERENCE_H
#define AUDIODENOISE_PLUGINS_TESTS_STREAM_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audiodenoise_stream.h"

namespace plugin_test {

class StreamReference {
public:
    StreamReference(unsigned channels, uint32_t rate, const char* modelPath = nullptr) : channels_(channels) {
        adn_model* model = nullptr;
        if (modelPath != nullptr) {
            adn_model_load_file(modelPath, &model);
        } else {
            adn_model_load_default(&model);
        }
        adn_options options;
        adn_options_init(&options);
        options.channel_mode = ADN_CHANNELS_EACH;
        adn_denoiser_create(model, rate, channels, &options, &d_);
        adn_model_free(model);
    }
    ~StreamReference() { adn_denoiser_free(d_); }
    StreamReference(const StreamReference&) = delete;
    StreamReference& operator=(const StreamReference&) = delete;

    size_t latency() const { return adn_latency(d_); }
    // The streaming API's controls: the limit in dB (INFINITY for none).
    void set(float limit, float floor, bool bypass) {
        adn_set_attenuation_limit(d_, limit);
        adn_set_low_band_floor(d_, floor);
        adn_set_bypass(d_, bypass);
    }
    void reset() { adn_reset(d_); }
    // Frames [at, at + frames) of in, into the same frames of out.
    void run(const std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out, size_t at,
             size_t frames) {
        buffer_.resize(frames * channels_);
        for (size_t i = 0; i < frames; ++i)
            for (unsigned c = 0; c < channels_; ++c) buffer_[i * channels_ + c] = in[c][at + i];
        adn_process_f32(d_, buffer_.data(), buffer_.data(), frames);
        for (size_t i = 0; i < frames; ++i)
            for (unsigned c = 0; c < channels_; ++c) out[c][at + i] = buffer_[i * channels_ + c];
    }

private:
    unsigned channels_;
    adn_denoiser* d_ = nullptr;
    std::vector<float> buffer_;
};

}  // namespace plugin_test

#endif
