/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * audiodenoise: real-time speech noise suppression for 16-bit PCM.
 *
 * A host creates the one process-wide engine from a model file, then hands it one
 * 10 ms block per call (host rate / 100 samples per channel, or a whole multiple of
 * that); it gets the block back denoised, at its own rate and in its own channel
 * layout, 30 ms later (plus the sample-rate converters' delay at rates other than
 * 16 kHz). Only channel 0 is denoised; a stereo block gets the result on both channels.
 *
 * Two interfaces drive the same engine:
 *  - the NET_ functions own the engine; they take no lock, so the host must not
 *    overlap calls into them;
 *  - the simple functions (AudioDenoiseStart ... RegisterAudioDenoiseLogCallback)
 *    forward to them and serialise their calls with a process-wide lock.
 *
 * Results: 0 success (also: engine already created, denoising switched off);
 * 1 not initialised, null pointer or failed initialisation; 3 wrong sample width,
 * a block the engine cannot process, or a network failure. No function throws.
 *
 * Every message goes to the registered log callback, or to standard output when none
 * is registered. The callback runs synchronously on the calling thread; the string is
 * valid only during the call. The callback may call the library, but not tear the engine
 * down beneath the call that logs: NET_UnInit and AudioDenoiseRelease called from inside
 * it do nothing and return 1.
 *
 * All functions use the C calling convention (cdecl on 32-bit Windows).
 */
#ifndef AUDIO_DENOISE_H
#define AUDIO_DENOISE_H

#include <stdint.h>

#if defined(_WIN32)
#define AUDIO_DENOISE_CALL __cdecl
#if defined(AUDIODENOISE_BUILDING)
#define AUDIO_DENOISE_API __declspec(dllexport)
#else
#define AUDIO_DENOISE_API __declspec(dllimport)
#endif
#else
#define AUDIO_DENOISE_CALL
#define AUDIO_DENOISE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The host's log function: receives one finished, NUL-terminated message. */
typedef void(AUDIO_DENOISE_CALL* AudioDenoiseLogCallback)(const char* message);

/* ---- NET interface ---------------------------------------------------------------- */

/*
 * Creates the engine and loads the network from modelPath. Returns 0 on success or when
 * the engine already exists (the second path is then ignored), 1 when the network could
 * not be created (the engine stays, without a network; call NET_UnInit before retrying).
 */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_Init(const char* modelPath);

/* Creates the engine and loads the network from the modelSize bytes at modelBuffer (the
 * image of a model file; the bytes are copied). Returns 0 on success or when the engine
 * already exists (the arguments are then ignored), 1 when the bytes are missing or not a
 * usable model (logged with the reason; the engine stays, without a network, as after a
 * failed NET_Init). */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_Init_By_Buffer(const void* modelBuffer, int32_t modelSize);

/* Destroys the engine (if any) and clears the log callback. 0; 1 (nothing done) when called
 * from inside the log callback. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_UnInit(void);

/*
 * Denoises one block. input and output hold dataLength interleaved 16-bit samples
 * (counted over all channels) and may be the same buffer. sampleRate in Hz,
 * channelCount 1 or 2, bitsPerSample must be 16.
 * Returns 0 (processed, or skipped because denoising is switched off: output untouched),
 * 1 (no engine, null pointer), 3 (not 16-bit, a block the engine cannot process, or a
 * network failure: output untouched).
 */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_Run(const int16_t* input, int32_t sampleRate, int32_t channelCount,
                                                     int32_t bitsPerSample, int64_t dataLength, int16_t* output);

/* Clears the engine's history, converters and recurrent state. 0, or 1 without an engine. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_Reset(void);

/* Clears only the network's recurrent state. 0, or 1 without an engine. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_Reset_Lstm_State(void);

/* 1 switches denoising on, any other value off (blocks then pass untouched); also resets
 * the stream state. 0, or 1 without an engine. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_AudioDenoiseSwitch(int32_t on_off);

/* The mask value the engine applies (taken over by the latest processed block);
 * 1.0 without an engine. */
AUDIO_DENOISE_API float AUDIO_DENOISE_CALL NET_GetMaskValue(void);

/* Sets the mask value (0.95 at load; clamped to 0..1 when applied): the higher, the less
 * noise is left below 3 kHz. Survives NET_UnInit. Always 0. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_SetMaskValue(float value);

/* Registers the log callback (null: standard output). Always 0. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_RegisterAudioDenoiseLogCallback(AudioDenoiseLogCallback callback);

/* Installs a table of five function addresses (all must be non-null). Always 0. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_setAddressOfTarvo(void* const* table);

/* ---- Simple interface (serialised by a process-wide lock) -------------------------- */

/* NET_Init, then NET_Reset. 1 when NET_Init fails, else NET_Reset's result. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL AudioDenoiseStart(const char* modelPath);

/* Denoises buffer in place; lengthBytes is its size in bytes (an odd byte is ignored).
 * Results as NET_Run. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL AudioDenoiseApply(int16_t* buffer, int32_t sampleRate,
                                                               int32_t channelCount, int32_t bitsPerSample,
                                                               int64_t lengthBytes);

/* NET_Reset: the engine and its network stay. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL AudioDenoiseStop(void);

/* NET_UnInit, then destroys the lock; its result. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL AudioDenoiseRelease(void);

/* NET_SetMaskValue. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL SetDenoiseThr(float value);

/* NET_GetMaskValue (takes no lock). */
AUDIO_DENOISE_API float AUDIO_DENOISE_CALL GetDenoiseThr(void);

/* Logs its own name (to the previous callback), then NET_RegisterAudioDenoiseLogCallback. */
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL RegisterAudioDenoiseLogCallback(AudioDenoiseLogCallback callback);

#ifdef __cplusplus
}
#endif

#endif
