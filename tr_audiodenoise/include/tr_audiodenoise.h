// SPDX-License-Identifier: BSD-3-Clause
/*
 * tr_audiodenoise: the recurrent network that turns band energies into band gains.
 *
 * The denoise engine binds these four functions by name at load time, so any library
 * that exports them with these signatures can be dropped in beside audiodenoise.
 * All functions use the C calling convention (cdecl on 32-bit Windows).
 */
#ifndef TR_AUDIODENOISE_H
#define TR_AUDIODENOISE_H

#include <stdint.h>

#if defined(_WIN32)
#define TR_CALL __cdecl
#if defined(TR_AUDIODENOISE_BUILDING)
#define TR_API __declspec(dllexport)
#else
#define TR_API __declspec(dllimport)
#endif
#else
#define TR_CALL
#define TR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The DSP contract a model is trained for; a model made for another contract is refused. */
enum {
    TR_CONTRACT_SAMPLE_RATE = 16000,
    TR_CONTRACT_FFT_SIZE = 1024,
    TR_CONTRACT_WINDOW = 640,
    TR_CONTRACT_HOP = 160,
    TR_CONTRACT_BANDS = 48,
    TR_CONTRACT_FRAMES = 7,
    TR_INPUT_COUNT = TR_CONTRACT_BANDS * TR_CONTRACT_FRAMES, /* 336 */
    TR_OUTPUT_COUNT = TR_CONTRACT_BANDS                      /* 48 */
};

/* Opaque network instance. */
typedef void* TR_AudioDenoiseHandle;

/*
 * Creates a network from a model file. modelCount must be 1 and modelPaths[0] a
 * NUL-terminated path. Returns 0 and writes the handle on success; any other value
 * leaves *handle null. Failure codes are small positive integers: 1 bad arguments, 2 the
 * file cannot be read, 3 and up the reason the file was refused (see docs/model-format.md).
 */
TR_API int32_t TR_CALL TR_Create_AudioDenoise_Cpu(TR_AudioDenoiseHandle* handle, int32_t modelCount,
                                                  const char* const* modelPaths);

/*
 * One frame: features holds TR_INPUT_COUNT band energies (TR_CONTRACT_FRAMES frames of
 * TR_CONTRACT_BANDS, oldest first); gains receives TR_OUTPUT_COUNT band gains.
 * Returns 0 on success; nonzero (nothing touched) for a null handle or buffer.
 */
TR_API int32_t TR_CALL TR_Apply_AudioDenoise_Cpu(TR_AudioDenoiseHandle handle, const float* features, float* gains);

/* Clears the recurrent state, as for a new stream. Returns 0; nonzero for a null handle. */
TR_API int32_t TR_CALL TR_Reset_LSTM_State(TR_AudioDenoiseHandle handle);

/* Frees the instance behind *handle and nulls it; a null handle (or pointer) is accepted. */
TR_API int32_t TR_CALL TR_Destory_AudioDenoise_Cpu(TR_AudioDenoiseHandle* handle);

#ifdef __cplusplus
}
#endif

#endif
