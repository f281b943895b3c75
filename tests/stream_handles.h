// SPDX-License-Identifier: BSD-3-Clause
// The streaming API's models and denoisers as owning handles, for its tests: each load and
// creation expects success and names the API's error when it fails.
#ifndef AUDIODENOISE_TESTS_STREAM_HANDLES_H
#define AUDIODENOISE_TESTS_STREAM_HANDLES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "audiodenoise_stream.h"

namespace streamtest {

struct ModelDeleter {
    void operator()(adn_model* m) const { adn_model_free(m); }
};
struct DenoiserDeleter {
    void operator()(adn_denoiser* d) const { adn_denoiser_free(d); }
};
using ModelPtr = std::unique_ptr<adn_model, ModelDeleter>;
using DenoiserPtr = std::unique_ptr<adn_denoiser, DenoiserDeleter>;

inline ModelPtr defaultModel() {
    adn_model* m = nullptr;
    EXPECT_EQ(adn_model_load_default(&m), ADN_OK) << adn_last_error();
    return ModelPtr(m);
}

inline ModelPtr loadModel(const char* path) {
    adn_model* m = nullptr;
    EXPECT_EQ(adn_model_load_file(path, &m), ADN_OK) << adn_last_error();
    return ModelPtr(m);
}

inline DenoiserPtr createDenoiser(const adn_model* model, uint32_t rate, uint32_t channels,
                                  const adn_options* o = nullptr) {
    adn_denoiser* d = nullptr;
    EXPECT_EQ(adn_denoiser_create(model, rate, channels, o, &d), ADN_OK) << adn_last_error();
    return DenoiserPtr(d);
}

}  // namespace streamtest

#endif
