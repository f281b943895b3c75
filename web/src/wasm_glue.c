/* SPDX-License-Identifier: BSD-3-Clause */
/* The calls the JavaScript side needs beyond the streaming API itself: the controls' defaults,
 * and a denoiser from a rate, a channel count, the controls and an optional model image,
 * without laying out adn_options or juggling model handles from JavaScript. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "audiodenoise_stream.h"

#define WASM_EXPORT __attribute__((used, visibility("default")))

/* The controls' defaults (adn_options_init), which the package's own are: 0 the attenuation
 * limit, 1 the low-band floor, 2 the gate's threshold, 3 its hold in ms; NaN for another. */
WASM_EXPORT float adn_wasm_default(int32_t which) {
    adn_options options;
    adn_options_init(&options);
    switch (which) {
    case 0: return options.attenuation_limit_db;
    case 1: return options.low_band_floor;
    case 2: return options.gate_threshold;
    case 3: return options.gate_hold_ms;
    default: return NAN;
    }
}

/* Creates a denoiser; returns it, or null with the reason in adn_last_error(). A NaN control
 * takes its default; a limit below zero means none. With a null model the default model is
 * used, otherwise the model image of model_size bytes at model (copied; the caller may free
 * it afterwards), which the library refuses when it is empty. */
WASM_EXPORT adn_denoiser* adn_wasm_create(uint32_t sample_rate, uint32_t channels, float attenuation_limit_db,
                                          float low_band_floor, int32_t bypass, const void* model, size_t model_size) {
    /* The library owns the default model: every denoiser of the module shares its one copy
     * of the weights while any of them lives. */
    adn_model* m = NULL;
    if ((model != NULL ? adn_model_load_memory(model, model_size, &m) : adn_model_load_default(&m)) != ADN_OK)
        return NULL;
    adn_options options;
    adn_options_init(&options);
    if (!isnan(attenuation_limit_db))
        options.attenuation_limit_db = attenuation_limit_db < 0.0f ? INFINITY : attenuation_limit_db;
    if (!isnan(low_band_floor)) options.low_band_floor = low_band_floor;
    options.bypass = bypass != 0;
    adn_denoiser* d = NULL;
    int status = adn_denoiser_create(m, sample_rate, channels, &options, &d);
    adn_model_free(m); /* the denoiser holds its own reference */
    return status == ADN_OK ? d : NULL;
}
