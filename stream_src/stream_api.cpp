// SPDX-License-Identifier: BSD-3-Clause
// The streaming API's C exports over StreamDenoiser.
#include "audiodenoise_stream.h"

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "internal_network.h"
#include "stream_denoiser.h"

extern "C" {
// The built-in model's bytes and their count are defined in another translation unit, so the names
// and C linkage here must match that definition. In this code adn_model_load_default is their one
// reader, and it parses them from memory like a caller's own buffer.
extern const unsigned char adn_default_model_bytes[];
extern const size_t adn_default_model_size;
}

// A handle is a small box around one shared reference. Several handles can point at the same
// SharedModel, as those from adn_model_load_default do, so deleting one drops its own reference
// and leaves the others usable.
struct adn_model {
    std::shared_ptr<const engine::SharedModel> model;
};

// adn_denoiser_create fills impl before it hands the handle out, which is why the functions below
// test only the handle for null and then use impl directly.
struct adn_denoiser {
    std::unique_ptr<engine::StreamDenoiser> impl;
};

namespace {

// A fixed buffer: storing a message cannot fail.
thread_local char tLastError[512];

#if defined(__GNUC__)
// Lets GCC and Clang check each call's arguments against its format: the format is parameter 2 and
// the variadic arguments start at 3. Both numbers must follow any change to the parameter list.
__attribute__((format(printf, 2, 3)))
#endif
int fail(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer message at 511 characters and still ends it with a zero. The status
    // comes back unchanged, so a caller can record the message and leave in one statement.
    std::vsnprintf(tLastError, sizeof tLastError, format, args);
    va_end(args);
    return status;
}

int fromLoad(engine::LoadStatus st) {
    switch (st) {
    case engine::LoadStatus::Ok: return ADN_OK;
    case engine::LoadStatus::Argument: return ADN_ERR_INVALID_ARGUMENT;
    case engine::LoadStatus::Io: return ADN_ERR_IO;
    case engine::LoadStatus::BadModel: return ADN_ERR_BAD_MODEL;
    case engine::LoadStatus::Memory: return ADN_ERR_NO_MEMORY;
    }
    // The switch has no default, so a compiler can warn when a LoadStatus value is added without a
    // case. This line answers for a value outside the enumeration.
    return ADN_ERR_INTERNAL;
}

int finishLoad(engine::LoadStatus st, const std::string& error, std::shared_ptr<const engine::SharedModel> model,
               adn_model** out) {
    // The loader's text goes through "%s", never as the format itself: a percent sign in it, from
    // a file name for instance, would otherwise be read as a conversion.
    if (st != engine::LoadStatus::Ok) return fail(fromLoad(st), "%s", error.c_str());
    *out = new adn_model{std::move(model)};
    return ADN_OK;
}

// What every model loader shares: the pointer checked and cleared, exceptions turned into
// statuses. load fills the model and *out, or fails with a message.
template <typename Load>
int loadInto(adn_model** out, Load load) {
    // This test comes before the try block because the next step writes through the pointer. From
    // then on the caller finds null after any failure, since *out is assigned only once a handle
    // has been fully built.
    if (out == nullptr) return fail(ADN_ERR_INVALID_ARGUMENT, "no model pointer to write");
    *out = nullptr;
    // No exception may cross into a C caller. The handle's own allocation happens inside load, so
    // its bad_alloc is caught here too, and unwinding releases the model reference.
    try {
        std::shared_ptr<const engine::SharedModel> loaded;
        return load(loaded);
    } catch (const std::bad_alloc&) {
        return fail(ADN_ERR_NO_MEMORY, "out of memory loading the model");
    } catch (...) {
        return fail(ADN_ERR_INTERNAL, "unexpected failure loading the model");
    }
}

// The built-in model is parsed once and shared while anyone holds it.
std::mutex gDefaultLock;
// Made on first use and never destroyed, so the library runs nothing of its own at load or
// unload (a global weak_ptr registers a destructor).
std::weak_ptr<const engine::SharedModel>& defaultModelSlot() {
    // C++ makes this first initialisation thread-safe, but not later use of the slot: reading and
    // assigning the same weak_ptr from two threads is a race, so callers hold gDefaultLock. Being
    // weak, the slot does not keep the model alive; once the last owner is gone, the next load
    // parses again.
    static auto* slot = new std::weak_ptr<const engine::SharedModel>();
    return *slot;
}

template <typename Sample>
int process(adn_denoiser* denoiser, const Sample* input, Sample* output, size_t frames) {
    if (denoiser == nullptr) return fail(ADN_ERR_INVALID_ARGUMENT, "no denoiser");
    // Zero frames succeed before the buffers are looked at, so an empty block may come with null
    // pointers. A null denoiser is still refused, since that test stands first.
    if (frames == 0) return ADN_OK;
    if (input == nullptr || output == nullptr)
        return fail(ADN_ERR_INVALID_ARGUMENT, "no %s buffer", input == nullptr ? "input" : "output");
    if (frames > ADN_MAX_FRAMES_PER_CALL) {
        // Counts go through std::to_string: the Windows C runtime's printf does not know %zu.
        return fail(ADN_ERR_INVALID_ARGUMENT, "%s frames in one call; at most %s", std::to_string(frames).c_str(),
                    std::to_string(ADN_MAX_FRAMES_PER_CALL).c_str());
    }
    // ADN_NONFINITE_INPUT is returned without going through fail, so the thread's error text keeps
    // whatever it held before.
    return denoiser->impl->process(input, output, frames) ? ADN_OK : ADN_NONFINITE_INPUT;
}

// One minute. A longer hold, infinity included, is shortened to this and not refused.
constexpr float kMaxGateHoldMs = 60000.0f;

// The gate's settings checked and clamped as adn_set_gate states.
int gateSettings(float threshold, float holdMs, float& thresholdOut, float& holdOut) {
    // NaN has to be caught before the clamp: fmax(0, NaN) is 0, so it would otherwise pass
    // silently as a threshold of 0. On either failure the two outputs are left unwritten.
    if (std::isnan(threshold)) return fail(ADN_ERR_INVALID_ARGUMENT, "the gate threshold is not a number");
    if (std::isnan(holdMs) || holdMs < 0.0f) {
        return fail(ADN_ERR_INVALID_ARGUMENT, "the gate's hold time must be 0 ms or more");
    }
    // Out-of-range thresholds are moved to the nearest end: -0.2 becomes 0 and 1.7 becomes 1.
    thresholdOut = std::fmin(1.0f, std::fmax(0.0f, threshold));
    holdOut = std::fmin(holdMs, kMaxGateHoldMs);
    return ADN_OK;
}

// Switches for measuring the network's bin head, read when a denoiser is made (never on the
// audio path): AUDIODENOISE_BIN_HEAD=0 uses the band gains alone, AUDIODENOISE_REFINE_HEAD_BINS=0
// leaves the bin head's bins unrefined, AUDIODENOISE_DEEPEN_GAINS=0 applies a bin-head model's gains
// as they come.
void measurementSwitches(engine::StreamSettings& s) {
    const char* head = std::getenv("AUDIODENOISE_BIN_HEAD");
    const char* refine = std::getenv("AUDIODENOISE_REFINE_HEAD_BINS");
    const char* deepen = std::getenv("AUDIODENOISE_DEEPEN_GAINS");
    // Only the exact text "0" has an effect; an unset variable, "1" or "00" leaves the setting as
    // it was. The switches can turn a setting off but never on.
    if (head != nullptr && std::strcmp(head, "0") == 0) s.binHead = false;
    if (refine != nullptr && std::strcmp(refine, "0") == 0) s.refineHeadBins = false;
    if (deepen != nullptr && std::strcmp(deepen, "0") == 0) s.deepenGains = false;
}

// The C header cannot name the engine's constant and so repeats its value. If either is changed
// alone, the build stops here.
static_assert(engine::StreamDenoiser::kMaxSampleMagnitude == ADN_MAX_SAMPLE_MAGNITUDE,
              "the header states the engine's input bound");

}  // namespace

extern "C" {

ADN_API const char* ADN_CALL adn_version(void) { return ADN_VERSION_STRING; }

// The texts are string literals: they stay valid for the life of the library and must not be
// freed. A number outside the list gets the default text.
ADN_API const char* ADN_CALL adn_status_text(int status) {
    switch (status) {
    case ADN_OK: return "success";
    case ADN_ERR_INVALID_ARGUMENT: return "invalid argument";
    case ADN_ERR_UNSUPPORTED: return "unsupported sample rate or channel count";
    case ADN_ERR_IO: return "the model file cannot be read";
    case ADN_ERR_BAD_MODEL: return "not a usable model";
    case ADN_ERR_NO_MEMORY: return "out of memory";
    case ADN_NONFINITE_INPUT: return "non-finite or out-of-range input samples were taken as 0";
    case ADN_ERR_INTERNAL: return "internal error";
    case ADN_ERR_NOT_IN_MODEL: return "the model has no such output";
    default: return "unknown status";
    }
}

// The pointer leads to the calling thread's own buffer, empty until a call on that thread fails.
// The next failure there overwrites it, and success does not clear it, so the text belongs to a
// call only if that call returned an error.
ADN_API const char* ADN_CALL adn_last_error(void) { return tLastError; }

ADN_API int ADN_CALL adn_model_load_file(const char* path, adn_model** model) {
    // Capturing by reference is sound because loadInto runs the lambda before it returns, while
    // path and model are still in scope.
    return loadInto(model, [&](std::shared_ptr<const engine::SharedModel>& loaded) {
        std::string error;
        const engine::LoadStatus st = engine::loadModelFile(path, loaded, error);
        return finishLoad(st, error, loaded, model);
    });
}

ADN_API int ADN_CALL adn_model_load_memory(const void* data, size_t size, adn_model** model) {
    return loadInto(model, [&](std::shared_ptr<const engine::SharedModel>& loaded) {
        std::string error;
        const engine::LoadStatus st = engine::loadModelMemory(data, size, loaded, error);
        return finishLoad(st, error, loaded, model);
    });
}

ADN_API int ADN_CALL adn_model_load_default(adn_model** model) {
    return loadInto(model, [&](std::shared_ptr<const engine::SharedModel>& shared) {
        // The lock is held through the parse. Two threads making the first load together therefore
        // parse once: the second waits, then finds the slot filled.
        std::lock_guard<std::mutex> guard(gDefaultLock);
        // lock() either yields an owning reference or null in one step, so the model cannot
        // disappear between the test and its use.
        shared = defaultModelSlot().lock();
        if (shared == nullptr) {
            std::string error;
            const engine::LoadStatus st =
                engine::loadModelMemory(adn_default_model_bytes, adn_default_model_size, shared, error);
            // A failed parse leaves the slot as it was, so the next call tries again.
            if (st != engine::LoadStatus::Ok) return fail(fromLoad(st), "built-in model: %s", error.c_str());
            defaultModelSlot() = shared;
        }
        *model = new adn_model{shared};
        // The cast gives every return in the lambda the type int, as fail has; return type
        // deduction needs them to agree.
        return static_cast<int>(ADN_OK);
    });
}

ADN_API void ADN_CALL adn_model_free(adn_model* model) { delete model; }

ADN_API void ADN_CALL adn_options_init(adn_options* options) {
    if (options == nullptr) return;
    // The defaults are the engine's own, so that they are stated once.
    const engine::StreamSettings d;
    // Zeroes padding and any field not set below, so the struct never carries the caller's
    // uninitialised bytes.
    std::memset(options, 0, sizeof *options);
    options->struct_size = sizeof *options;
    options->channel_mode = d.firstChannelOnly ? ADN_CHANNELS_FIRST : ADN_CHANNELS_EACH;
    options->low_band_floor = d.maskRatio;
    options->attenuation_limit_db = d.attenuationLimitDb;
    options->band_limited = d.bandLimited ? 1 : 0;
    options->bypass = d.bypass ? 1 : 0;
    options->refine_bins = d.refineBins ? 1 : 0;
    options->gate = d.gate ? 1 : 0;
    options->gate_threshold = d.gateThreshold;
    options->gate_hold_ms = d.gateHoldMs;
}

ADN_API int ADN_CALL adn_denoiser_create(const adn_model* model, uint32_t sample_rate, uint32_t channels,
                                         const adn_options* options, adn_denoiser** denoiser) {
    if (denoiser == nullptr) return fail(ADN_ERR_INVALID_ARGUMENT, "no denoiser pointer to write");
    *denoiser = nullptr;
    // Also refuses a handle whose model reference is empty.
    if (model == nullptr || model->model == nullptr) return fail(ADN_ERR_INVALID_ARGUMENT, "no model");
    if (sample_rate < engine::StreamDenoiser::kMinRate || sample_rate > engine::StreamDenoiser::kMaxRate) {
        return fail(ADN_ERR_UNSUPPORTED, "sample rate %u Hz: supported rates are %u to %u Hz", sample_rate,
                    engine::StreamDenoiser::kMinRate, engine::StreamDenoiser::kMaxRate);
    }
    if (channels < 1 || channels > engine::StreamDenoiser::kMaxChannels) {
        return fail(ADN_ERR_UNSUPPORTED, "%u channels: 1 to %u are supported", channels,
                    engine::StreamDenoiser::kMaxChannels);
    }
    // The defaults are built even when the caller passes options, because they supply the fields
    // that a shorter layout lacks.
    adn_options defaults;
    adn_options_init(&defaults);
    if (options == nullptr) options = &defaults;
    // Callers built before refine_bins or before the gate pass a shorter layout; the fields
    // they know are read from theirs, the rest keep the defaults.
    constexpr uint32_t kLayoutBeforeRefine = offsetof(adn_options, refine_bins);
    // The offset of the first added field serves as the size of the layout before it. That holds
    // only while new fields are appended at the end and the older struct had no padding after its
    // last field.
    constexpr uint32_t kLayoutBeforeGate = offsetof(adn_options, gate);
    // Only three sizes pass, none above sizeof(adn_options). This bounds the copy below, which
    // takes its length from the caller's struct_size.
    if (options->struct_size != sizeof(adn_options) && options->struct_size != kLayoutBeforeRefine &&
        options->struct_size != kLayoutBeforeGate) {
        return fail(ADN_ERR_INVALID_ARGUMENT, "options.struct_size is %u, expected %u (call adn_options_init)",
                    options->struct_size, static_cast<unsigned>(sizeof(adn_options)));
    }
    adn_options given = defaults;
    // With the layout from before the gate, for example, refine_bins comes from the caller while
    // gate, gate_threshold and gate_hold_ms keep their defaults. Working on this copy also leaves
    // the caller's struct untouched.
    std::memcpy(&given, options, options->struct_size);
    options = &given;
    if (options->channel_mode != ADN_CHANNELS_EACH && options->channel_mode != ADN_CHANNELS_FIRST) {
        return fail(ADN_ERR_INVALID_ARGUMENT, "channel_mode %d is neither ADN_CHANNELS_EACH nor ADN_CHANNELS_FIRST",
                    options->channel_mode);
    }
    if (std::isnan(options->low_band_floor)) return fail(ADN_ERR_INVALID_ARGUMENT, "low_band_floor is not a number");
    // NaN needs its own test because NaN < 0 is false. INFINITY passes both and reaches the engine
    // as it is.
    if (std::isnan(options->attenuation_limit_db) || options->attenuation_limit_db < 0.0f) {
        return fail(ADN_ERR_INVALID_ARGUMENT, "attenuation_limit_db must be 0 or more (INFINITY for no limit)");
    }
    float gateThreshold = 0.0f, gateHold = 0.0f;
    // The gate's numbers are checked even when the gate is off, so a bad threshold fails creation
    // either way.
    const int gateStatus = gateSettings(options->gate_threshold, options->gate_hold_ms, gateThreshold, gateHold);
    if (gateStatus != ADN_OK) return gateStatus;
    engine::StreamSettings s;
    s.rate = sample_rate;
    s.channels = channels;
    s.firstChannelOnly = options->channel_mode == ADN_CHANNELS_FIRST;
    s.maskRatio = std::fmin(1.0f, std::fmax(0.0f, options->low_band_floor));
    s.attenuationLimitDb = options->attenuation_limit_db;
    s.bandLimited = options->band_limited != 0;
    s.bypass = options->bypass != 0;
    s.refineBins = options->refine_bins != 0;
    s.gate = options->gate != 0;
    s.gateThreshold = gateThreshold;
    s.gateHoldMs = gateHold;
    // Runs after the options are copied in and before the engine is built, since the constructor
    // takes the settings as they stand here.
    measurementSwitches(s);
    try {
        // The unique_ptr owns the handle until release, so a throwing constructor or the refusal
        // below frees everything and *denoiser stays null.
        std::unique_ptr<adn_denoiser> made(new adn_denoiser());
        made->impl.reset(new engine::StreamDenoiser(model->model, s));
        // The question goes to the finished denoiser, so this check can only follow construction.
        if (s.gate && !made->impl->hasSpeechProbability()) {
            return fail(ADN_ERR_NOT_IN_MODEL, "the model has no speech probability, which the gate needs");
        }
        *denoiser = made.release();
        return ADN_OK;
    } catch (const std::bad_alloc&) {
        return fail(ADN_ERR_NO_MEMORY, "out of memory creating the denoiser");
    } catch (...) {
        return fail(ADN_ERR_INTERNAL, "unexpected failure creating the denoiser");
    }
}

ADN_API void ADN_CALL adn_denoiser_free(adn_denoiser* denoiser) { delete denoiser; }

ADN_API int ADN_CALL adn_process_f32(adn_denoiser* denoiser, const float* input, float* output, size_t frames) {
    return process(denoiser, input, output, frames);
}

ADN_API int ADN_CALL adn_process_s16(adn_denoiser* denoiser, const int16_t* input, int16_t* output, size_t frames) {
    return process(denoiser, input, output, frames);
}

ADN_API size_t ADN_CALL adn_latency(const adn_denoiser* denoiser) {
    // The return value is no status, so a null handle gives 0 and leaves the error text alone.
    return denoiser != nullptr ? denoiser->impl->latency() : 0;
}

ADN_API int ADN_CALL adn_reset(adn_denoiser* denoiser) {
    if (denoiser == nullptr) return fail(ADN_ERR_INVALID_ARGUMENT, "no denoiser");
    denoiser->impl->reset();
    return ADN_OK;
}

ADN_API int ADN_CALL adn_set_low_band_floor(adn_denoiser* denoiser, float floor) {
    if (denoiser == nullptr) return fail(ADN_ERR_INVALID_ARGUMENT, "no denoiser");
    if (std::isnan(floor)) return fail(ADN_ERR_INVALID_ARGUMENT, "the low-band floor is not a number");
    // Clamped to 0..1 as at creation, so the same number has the same effect through either route.
    denoiser->impl->setMaskRatio(std::fmin(1.0f, std::fmax(0.0f, floor)));
    return ADN_OK;
}

ADN_API int ADN_CALL adn_set_attenuation_limit(adn_denoiser* denoiser, float limit_db) {
    if (denoiser == nullptr) return fail(ADN_ERR_INVALID_ARGUMENT, "no denoiser");
    if (std::isnan(limit_db) || limit_db < 0.0f) {
        return fail(ADN_ERR_INVALID_ARGUMENT, "the attenuation limit must be 0 dB or more (INFINITY for none)");
    }
    denoiser->impl->setAttenuationLimit(limit_db);
    return ADN_OK;
}

ADN_API int ADN_CALL adn_set_bypass(adn_denoiser* denoiser, int bypass) {
    if (denoiser == nullptr) return fail(ADN_ERR_INVALID_ARGUMENT, "no denoiser");
    denoiser->impl->setBypass(bypass != 0);
    return ADN_OK;
}

ADN_API int ADN_CALL adn_speech_probability(const adn_denoiser* denoiser, float* probability) {
    if (denoiser == nullptr || probability == nullptr) {
        // When both pointers are null, the message names the denoiser. Nothing is written to
        // *probability on this path, unlike the next failure, which stores -1, a value no
        // probability can have.
        return fail(ADN_ERR_INVALID_ARGUMENT, denoiser == nullptr ? "no denoiser" : "no probability to write");
    }
    if (!denoiser->impl->hasSpeechProbability()) {
        *probability = -1.0f;
        return fail(ADN_ERR_NOT_IN_MODEL, "the model has no speech probability");
    }
    *probability = denoiser->impl->speechProbability();
    return ADN_OK;
}

ADN_API int ADN_CALL adn_set_gate(adn_denoiser* denoiser, int on, float threshold, float hold_ms) {
    if (denoiser == nullptr) return fail(ADN_ERR_INVALID_ARGUMENT, "no denoiser");
    float t = 0.0f, hold = 0.0f;
    // Validation comes before any change, so a refused call leaves the running gate as it was. It
    // applies when switching off as well: the threshold and hold must be valid even with on equal
    // to 0.
    const int st = gateSettings(threshold, hold_ms, t, hold);
    if (st != ADN_OK) return st;
    // Only switching on needs a speech probability; switching off succeeds with a model that has
    // none.
    if (on != 0 && !denoiser->impl->hasSpeechProbability()) {
        return fail(ADN_ERR_NOT_IN_MODEL, "the model has no speech probability, which the gate needs");
    }
    denoiser->impl->setGate(on != 0, t, hold);
    return ADN_OK;
}

}  // extern "C"
