// SPDX-License-Identifier: BSD-3-Clause
// The NET_ interface: owns the one process-wide engine. Nothing here locks; hosts
// serialise their calls (the simple interface does it for them).
#include "netwrap.h"

#include <atomic>
#include <cinttypes>
#include <exception>
#include <new>

#include "audio_denoise.h"
#include "audio_denoise_log.h"
#include "tarvo.h"

namespace {

// All constant-initialised: loading the library constructs nothing.
std::atomic<NetObject*> g_engine{nullptr};
// The value the host asked for. It reaches the engine at the start of the next processed run, so
// until then it can differ from g_appliedMaskValue.
std::atomic<float> g_maskValue{0.95f};
// The mask value the engine applies, mirrored so that a reader on another thread
// never has to touch an engine that may be going away.
std::atomic<float> g_appliedMaskValue{0.95f};

#define LOG_NOT_INIT() \
    AUDIO_DENOISE_LOG("the network not init, please call NET_Init() or NET_Init_By_Buffer() at first")

// Builds the engine, or answers null (logged) when it cannot be built.
NetObject* createEngine() {
    try {
        NetObject* engine = new NetObject();
        // Stored before the engine is published, so a thread that sees the new engine in
        // NET_GetMaskValue also sees its mask value and not one left from an earlier engine.
        g_appliedMaskValue.store(engine->getMaskValue());
        g_engine.store(engine);
        return engine;
    } catch (const std::exception& e) {
        AUDIO_DENOISE_LOG("create net object failure: %s", e.what());
    } catch (...) {
        AUDIO_DENOISE_LOG("create net object failure");
    }
    return nullptr;
}

}  // namespace

extern "C" {

// With an engine already present this answers 0 without looking at modelPath, so changing the
// model takes NET_UnInit first. 1 means that the engine could not be built or the model not
// loaded.
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_Init(const char* modelPath) {
    if (g_engine.load() != nullptr) {
        AUDIO_DENOISE_LOG("net object already init");
        return 0;
    }
    NetObject* engine = createEngine();
    if (engine == nullptr) return 1;
    if (engine->initNet(modelPath) != 0) {
        AUDIO_DENOISE_LOG("lipsync init failure");
        return 1;
    }
    return 0;
}

AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_Init_By_Buffer(const void* modelBuffer, int32_t modelSize) {
    if (g_engine.load() != nullptr) {
        AUDIO_DENOISE_LOG("net object already init");
        return 0;
    }
    NetObject* engine = createEngine();
    if (engine == nullptr) return 1;
    if (engine->initNetByBuffer(modelBuffer, modelSize) != 0) {
        AUDIO_DENOISE_LOG("net object init failure");
        return 1;
    }
    return 0;
}

AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_UnInit(void) {
    // A callback runs beneath an engine operation that still uses the engine afterwards.
    if (adlog::deliveringOnThisThread()) return 1;
    // The pointer is taken out before the delete, so calls made from then on, including ones from
    // the log callback during the release, find no engine. Without an engine the delete does
    // nothing and the answer is still 0.
    NetObject* engine = g_engine.exchange(nullptr);
    delete engine;  // its release sequence still logs to the host's callback
    // The registration ends with the engine; a host that initialises again has to register its
    // callback again to keep receiving messages.
    adlog::setCallback(nullptr);
    return 0;
}

// Exceptions stop here because they must not unwind into a host that may not be C++. They are
// answered with 3, the same code as a sample size other than 16 bits, so only the log tells the
// two apart.
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_Run(const int16_t* input, int32_t sampleRate, int32_t channelCount,
                                                     int32_t bitsPerSample, int64_t dataLength, int16_t* output) {
    try {
        return netRunUnguarded(input, sampleRate, channelCount, bitsPerSample, dataLength, output);
    } catch (const std::exception& e) {
        AUDIO_DENOISE_LOG("run fail, the engine raised an exception: %s", e.what());
    } catch (...) {
        AUDIO_DENOISE_LOG("run fail, the engine raised an exception");
    }
    return 3;
}

AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_Reset(void) {
    NetObject* engine = g_engine.load();
    if (engine == nullptr) {
        LOG_NOT_INIT();
        return 1;
    }
    engine->resetDataBuffer();
    return 0;
}

AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_Reset_Lstm_State(void) {
    NetObject* engine = g_engine.load();
    if (engine == nullptr) {
        LOG_NOT_INIT();
        return 1;
    }
    engine->resetLstmState();
    return 0;
}

AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_AudioDenoiseSwitch(int32_t on_off) {
    NetObject* engine = g_engine.load();
    if (engine == nullptr) {
        LOG_NOT_INIT();
        return 1;
    }
    // The engine's own answer is passed on. Runs are processed only while getDenoiseSwitch() gives
    // 1.
    return engine->audioDenoiseSwitch(on_off);
}

AUDIO_DENOISE_API float AUDIO_DENOISE_CALL NET_GetMaskValue(void) {
    // The pointer is only compared, never followed; the answer comes from the mirror. A value just
    // given to NET_SetMaskValue shows up here once a run has applied it.
    if (g_engine.load() == nullptr) {
        LOG_NOT_INIT();
        return 1.0f;
    }
    return g_appliedMaskValue.load();
}

// Only stores the request, so it works before NET_Init, and the value outlives NET_UnInit: the
// next engine takes it over at its first processed run.
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_SetMaskValue(float value) {
    g_maskValue.store(value);
    return 0;
}

// Needs no engine, so a host can register before NET_Init and receive the messages of a failing
// initialisation.
AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_RegisterAudioDenoiseLogCallback(AudioDenoiseLogCallback callback) {
    adlog::setCallback(callback);
    return 0;
}

AUDIO_DENOISE_API int32_t AUDIO_DENOISE_CALL NET_setAddressOfTarvo(void* const* table) {
    installTarvoAddresses(table);
    return 0;
}

}  // extern "C"

// Answers 1 without an engine or a buffer, 0 with the switch off, 3 for samples that are not 16
// bits, and otherwise what the engine returns. Exceptions are left to the caller's guard.
int32_t netRunUnguarded(const int16_t* input, int32_t sampleRate, int32_t channelCount, int32_t bitsPerSample,
                        int64_t dataLength, int16_t* output) {
    NetObject* engine = g_engine.load();
    if (engine == nullptr) {
        LOG_NOT_INIT();
        return 1;
    }
    if (input == nullptr || output == nullptr) {
        AUDIO_DENOISE_LOG("the data pointer is null");
        return 1;
    }
    // Returns success without writing to output, so the caller must not take 0 as proof that
    // output was filled. The test precedes the format check: 24-bit input gives 0 while the switch
    // is off and 3 while it is on.
    if (engine->getDenoiseSwitch() != 1) return 0;
    if (bitsPerSample != 16) {
        AUDIO_DENOISE_LOG("input data format is wrong, data len:%" PRId64
                          ", sampleRate:%d,channelCount:%d, bitPerSample:%d",
                          dataLength, sampleRate, channelCount, bitsPerSample);
        return 3;
    }
    // Applying the mask here keeps changes to the engine on the thread that runs it;
    // NET_SetMaskValue touches nothing but an atomic.
    engine->set_mask_ratio(g_maskValue.load());
    // Read back from the engine, not copied from g_maskValue, so the mirror shows what the engine
    // made of the request.
    g_appliedMaskValue.store(engine->getMaskValue());
    const int32_t result = engine->applyDenoise(input, dataLength, output, sampleRate, channelCount);
    if (result != 0) {
        AUDIO_DENOISE_LOG("run fail,parameters, data len:%" PRId64 ", sampleRate:%d,channelCount:%d,bitPerSample:%d",
                          dataLength, sampleRate, channelCount, bitsPerSample);
    }
    return result;
}
