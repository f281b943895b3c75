/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * audiodenoise streaming API: any number of denoisers per process, any block length,
 * float or 16-bit samples, a fixed and reported latency, one copy of the weights per model.
 *
 * A host loads a model once (from a file, from memory, or the default model compiled into
 * the library) and creates one denoiser per stream. Each process call takes any number of
 * interleaved frames and returns exactly as many: the input delayed by adn_latency()
 * frames, with the background noise removed.
 *
 * Threading:
 *  - a model is read-only after loading; any number of denoisers in any threads may share it;
 *  - a denoiser is used by one thread at a time (calls on different denoisers never
 *    interfere; calls on one denoiser must not overlap);
 *  - adn_last_error() is per thread.
 *
 * Real time: adn_process_f32, adn_process_s16 and the adn_set_* controls never allocate,
 * lock, log or do I/O, also on the first call after a reset, after a control change or
 * after a change of block length. Everything is prepared by adn_denoiser_create.
 *
 * Every function returns an adn_status unless stated otherwise; every failure also leaves
 * a message for the calling thread in adn_last_error(). No function throws.
 */
#ifndef AUDIODENOISE_STREAM_H
#define AUDIODENOISE_STREAM_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ADN_CALL __cdecl
#if defined(ADN_STATIC)
#define ADN_API
#elif defined(ADN_BUILDING)
#define ADN_API __declspec(dllexport)
#else
#define ADN_API __declspec(dllimport)
#endif
#else
#define ADN_CALL
#define ADN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum adn_status {
    ADN_OK = 0,
    /* a null pointer, a length past the limit, a control value that is not a number */
    ADN_ERR_INVALID_ARGUMENT = 1,
    /* a sample rate outside 8000..192000 Hz or a channel count outside 1..8 */
    ADN_ERR_UNSUPPORTED = 2,
    /* the model file cannot be opened or read, or is not a regular file */
    ADN_ERR_IO = 3,
    /* the bytes are not a usable model: not a model file, another signal contract, a bad
     * checksum, past the loader's limits (adn_last_error says which) */
    ADN_ERR_BAD_MODEL = 4,
    ADN_ERR_NO_MEMORY = 5,
    /* not a failure: the block was processed and written, non-finite input samples
     * (NaN, +-Inf) and float samples beyond +-ADN_MAX_SAMPLE_MAGNITUDE taken as 0. No
     * message is stored. */
    ADN_NONFINITE_INPUT = 6,
    /* an unexpected internal failure */
    ADN_ERR_INTERNAL = 7,
    /* the model has no such output: adn_speech_probability and the speech gate need a
     * model with a speech probability */
    ADN_ERR_NOT_IN_MODEL = 8
} adn_status;

/* The library's version, "MAJOR.MINOR.PATCH". */
ADN_API const char* ADN_CALL adn_version(void);

/* A fixed English description of a status ("invalid argument", ...); never null. */
ADN_API const char* ADN_CALL adn_status_text(int status);

/* The message of the latest failed call on this thread, "" when there was none. Valid
 * until the thread's next failing call. */
ADN_API const char* ADN_CALL adn_last_error(void);

/* ---- Models ------------------------------------------------------------------------ */

typedef struct adn_model adn_model;

/* Loads a model file. Anything but a regular file (a FIFO, a device, a folder) is refused
 * with ADN_ERR_IO without being opened for reading. */
ADN_API int ADN_CALL adn_model_load_file(const char* path, adn_model** model);

/* Loads a model from size bytes at data; the bytes are copied, the buffer may go after. */
ADN_API int ADN_CALL adn_model_load_memory(const void* data, size_t size, adn_model** model);

/* The default model compiled into the library. */
ADN_API int ADN_CALL adn_model_load_default(adn_model** model);

/* Releases the caller's reference. Denoisers made from the model keep it alive until the
 * last of them is freed, so the order of release does not matter. Null is accepted. */
ADN_API void ADN_CALL adn_model_free(adn_model* model);

/* ---- Denoisers --------------------------------------------------------------------- */

typedef struct adn_denoiser adn_denoiser;

typedef enum adn_channel_mode {
    /* each channel denoised on its own (one recurrent state per channel) */
    ADN_CHANNELS_EACH = 0,
    /* the first channel denoised and its result written to every channel */
    ADN_CHANNELS_FIRST = 1
} adn_channel_mode;

/* The controls' defaults, stated once: adn_options_init fills them in, and every front end
 * built on this API starts from them (the command-line tool, the Python and npm packages,
 * the demo page, the LV2, LADSPA and VST3 plugins and the GStreamer element, whose builds
 * read these two lines). The attenuation limit may be INFINITY, no limit; a plugin port,
 * which has a range, shows that as its maximum. */
#define ADN_DEFAULT_LOW_BAND_FLOOR 0.05f
#define ADN_DEFAULT_ATTENUATION_LIMIT_DB INFINITY
/* The speech gate's, for when it is switched on (it is off by default). */
#define ADN_DEFAULT_GATE_THRESHOLD 0.5f
#define ADN_DEFAULT_GATE_HOLD_MS 300.0f

typedef struct adn_options {
    uint32_t struct_size; /* sizeof(adn_options); set by adn_options_init */
    int32_t channel_mode; /* adn_channel_mode; default ADN_CHANNELS_EACH */
    /* the low-band floor, 0..1: the least gain at 0 Hz, falling linearly to none at 3 kHz;
     * the higher, the more noise is left there. The NET_ interface's mask value is
     * 1 - floor (0.95 there, a floor of 0.05). Default ADN_DEFAULT_LOW_BAND_FLOOR. */
    float low_band_floor;
    /* no gain below -attenuation_limit_db dB, >= 0 (0: nothing is attenuated); INFINITY for
     * no limit. Default ADN_DEFAULT_ATTENUATION_LIMIT_DB. */
    float attenuation_limit_db;
    /* 1: the output above 8 kHz is removed, as the NET_ interface does; 0 (the default):
     * at rates above 16 kHz the band above 8 kHz is kept, its noise taken down band by band
     * against each band's own noise floor */
    int32_t band_limited;
    int32_t bypass; /* 1: start bypassed. Default 0. */
    /* 1 (the default): each frequency bin's gain is refined from the bin's own
     * signal-to-noise ratio, so the noise between a voice's harmonics and in the pauses
     * goes further down, and while the network hears speech the bins that stand well out
     * of the noise open above the band gain (a voice's fundamental under rumble, weak
     * speech in a noisy band). 0: the network's gains as it gives them, not refined (with
     * a model that has a bin head, such as the default, its own gains below 3 kHz and the
     * band gains above, deepened as always for such a model). Options made for the layout
     * before this field (struct_size ending at bypass) are accepted and take the default. */
    int32_t refine_bins;
    /* 1: the speech gate (see adn_set_gate) is on from the start; it needs a model with a
     * speech probability (else ADN_ERR_NOT_IN_MODEL). Default 0. Options made for the
     * layout before this field (struct_size ending at refine_bins) are accepted and take
     * the defaults of the three gate fields. */
    int32_t gate;
    float gate_threshold; /* 0..1, default ADN_DEFAULT_GATE_THRESHOLD */
    float gate_hold_ms;   /* 0..60000, default ADN_DEFAULT_GATE_HOLD_MS */
} adn_options;

/* Fills options with the defaults. */
ADN_API void ADN_CALL adn_options_init(adn_options* options);

/* Creates a denoiser for sample_rate Hz (8000..192000, any integer rate) and channels
 * interleaved channels (1..8). options may be null (the defaults). Holds a reference to
 * model. */
ADN_API int ADN_CALL adn_denoiser_create(const adn_model* model, uint32_t sample_rate, uint32_t channels,
                                         const adn_options* options, adn_denoiser** denoiser);

/* Frees the denoiser; null is accepted. */
ADN_API void ADN_CALL adn_denoiser_free(adn_denoiser* denoiser);

/* Denoises frames interleaved frames (frames x channels samples) from input into output.
 * Any frame count from 0 to ADN_MAX_FRAMES_PER_CALL; input and output may be the same
 * buffer. Output is the input delayed by adn_latency() frames (silence at first).
 * On failure the output is untouched. Float samples are full scale at +-1; any finite
 * sample up to ADN_MAX_SAMPLE_MAGNITUDE in magnitude is taken as it is, so every input
 * gives finite output. */
#define ADN_MAX_FRAMES_PER_CALL ((size_t)1 << 28)
/* 2^40, 240 dB above full scale */
#define ADN_MAX_SAMPLE_MAGNITUDE 1099511627776.0f
ADN_API int ADN_CALL adn_process_f32(adn_denoiser* denoiser, const float* input, float* output, size_t frames);
ADN_API int ADN_CALL adn_process_s16(adn_denoiser* denoiser, const int16_t* input, int16_t* output, size_t frames);

/* The delay from input to output in frames at the denoiser's rate; fixed for the life of
 * the denoiser. 0 for a null denoiser. */
ADN_API size_t ADN_CALL adn_latency(const adn_denoiser* denoiser);

/* Clears the stream state, as for a new stream; controls and latency stay. */
ADN_API int ADN_CALL adn_reset(adn_denoiser* denoiser);

/* Controls: take effect from the next processed 10 ms without a click. The floor is
 * clamped to 0..1; a negative limit or a NaN is ADN_ERR_INVALID_ARGUMENT. */
ADN_API int ADN_CALL adn_set_low_band_floor(adn_denoiser* denoiser, float floor);
ADN_API int ADN_CALL adn_set_attenuation_limit(adn_denoiser* denoiser, float limit_db);
/* 1 bypasses (the dry input, delayed by the same latency), 0 denoises; cross-faded. */
ADN_API int ADN_CALL adn_set_bypass(adn_denoiser* denoiser, int bypass);

/* ---- Voice activity (models with a speech probability) ---------------------------- */

/* The probability (0..1) that speech is present where the denoised samples that most
 * recently left the denoiser are: aligned with the output through the latency, the network's
 * answer for the frame centred on the start of their 10 ms (a change shows with the output's
 * or up to 10 ms before it). With several channels denoised apart, the highest over them. 0 until the
 * first denoised speech leaves (the latency's silence). For a model without a speech
 * probability *probability is -1 and the result ADN_ERR_NOT_IN_MODEL. Never allocates,
 * locks, logs or does I/O: it may be read from the audio thread, after each process call. */
ADN_API int ADN_CALL adn_speech_probability(const adn_denoiser* denoiser, float* probability);

/* The speech gate: 1 switches it on, 0 off. Once the speech probability has stayed below
 * threshold (clamped to 0..1) for hold_ms milliseconds (0..60000, rounded up to whole 10 ms
 * hops; more is taken as 60000), the output moves down to the attenuation limit over
 * 50 ms (to silence without a limit), every frequency alike; when the probability comes
 * back to the threshold the gate opens at once, with the speech's first frame, smoothed by
 * the overlap of the frames (no click). A NaN or a negative hold is
 * ADN_ERR_INVALID_ARGUMENT; switching it on with a model without a speech probability is
 * ADN_ERR_NOT_IN_MODEL (switching it off always succeeds). Real time as the other controls. */
ADN_API int ADN_CALL adn_set_gate(adn_denoiser* denoiser, int on, float threshold, float hold_ms);

#ifdef __cplusplus
}
#endif

#endif
