/* SPDX-License-Identifier: BSD-3-Clause */
/* The one call the JavaScript side needs beyond the streaming API itself: a denoiser from a
 * rate, a channel count, an attenuation limit and an optional model image, without laying out
 * adn_options or juggling model handles from JavaScript. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "audiodenoise_stream.h"

#define WASM_EXPORT __attribute__((used, visibility("default")))

/* Creates a denoiser; returns it, or null with the reason in adn_last_error(). A limit below
 * zero means none. With a null model the default model is used, otherwise the model image of
 * model_size bytes at model (copied; the caller may free it afterwards), which the library
 * refuses when it is empty. */
WASM_EXPORT adn_denoiser* adn_wasm_create(uint32_t sample_rate, uint32_t channels, float attenuation_limit_db,
                                          int32_t bypass, const void* model, size_t model_size) {
    /* The library owns the default model: every denoiser of the module shares its one copy
     * of the weights while any of them lives. */
    adn_model* m = NULL;
    if ((model != NULL ? adn_model_load_memory(model, model_size, &m) : adn_model_load_default(&m)) != ADN_OK)
        return NULL;
    adn_options options;
    adn_options_init(&options);
    options.attenuation_limit_db = attenuation_limit_db < 0.0f ? INFINITY : attenuation_limit_db;
    options.bypass = bypass != 0;
    adn_denoiser* d = NULL;
    int status = adn_denoiser_create(m, sample_rate, channels, &options, &d);
    adn_model_free(m); /* the denoiser holds its own reference */
    return status == ADN_OK ? d : NULL;
}
