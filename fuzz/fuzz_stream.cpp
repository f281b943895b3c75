// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer driver for the streaming API: sequences of adn_* calls on up to two denoisers
// with fuzzed rates (8 to 192 kHz and beyond), channel counts, options, block lengths,
// samples, in place or not, controls between blocks, resets and frees in any order, the
// model freed before its denoisers. Every status is predicted from a shadow of the
// documented state; every block's buffers carry guard regions that must stay untouched;
// float output must be finite; a denoiser that stands bypassed must return its input
// delayed by exactly adn_latency() frames.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "audiodenoise_stream.h"
#include "fuzz_input.h"

#ifndef AUDIODENOISE_FUZZ_MODEL
#error "AUDIODENOISE_FUZZ_MODEL must name the pass-through model"
#endif

namespace {

// A broken promise names its line before the trap, so a crash input explains itself.
void requireAt(bool condition, int line) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_stream.cpp:%d: check failed\n", line);
    __builtin_trap();
}
#define require(condition) requireAt((condition), __LINE__)

// A failure leaves a message for the thread.
#define requireFailure(status, expected) requireFailureAt((status), (expected), __LINE__)
void requireFailureAt(int status, int expected, int line) {
    requireAt(status == expected, line);
    const char* message = adn_last_error();
    requireAt(message != nullptr && message[0] != '\0' && std::strlen(message) < 512, line);
}

constexpr uint32_t kInf = std::numeric_limits<uint32_t>::max();

uint32_t rate(fuzzin::Reader& in) {
    static const uint32_t kRates[] = {8000,  11025,  12000,  16000, 22050, 24000, 32000,  44100, 48000, 88200,
                                      96000, 176400, 192000, 44101, 16001, 7999,  192001, 0,     kInf};
    const uint8_t k = in.u8();
    if ((k & 3) == 0) return 8000 + in.u32() % (192000 - 8000 + 1);  // any supported rate
    return kRates[k % (sizeof kRates / sizeof kRates[0])];
}

uint32_t channels(fuzzin::Reader& in) {
    static const uint32_t kChannels[] = {1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0, 9, kInf};
    return fuzzin::pick(in, kChannels);
}

float controlValue(fuzzin::Reader& in) {
    static const float kValues[] = {0.0f,   0.05f, 0.5f,     1.0f,      2.0f, -0.5f,  6.0f, 25.0f,
                                    100.0f, -1.0f, INFINITY, -INFINITY, NAN,  1e-30f, 3e38f};
    if ((in.u8() & 7) == 0) return in.f32();
    return fuzzin::pick(in, kValues);
}

// Frame counts a host may pass: around a step (256) and a 10 ms hop, large, and the limit.
size_t frameCount(fuzzin::Reader& in) {
    static const size_t kFrames[] = {0, 1, 2, 159, 160, 255, 256, 257, 441, 480, 512, 1000, 2048, 4095, 4096, 4097};
    const uint8_t k = in.u8();
    if ((k & 7) == 0) return in.u32() % 6000;
    return kFrames[k % (sizeof kFrames / sizeof kFrames[0])];
}

// What one block's samples are made of. To add a kind of input, add a row: the driver takes
// samples as the API does (anything past ADN_MAX_SAMPLE_MAGNITUDE, like NaN, is taken as 0).
enum class Kind {
    Silence,
    Noise,
    Tone,
    Clipping,
    Tiny,
    Denormal,
    NotANumber,
    Infinite,
    Huge,
    FloatMax,
    AlternatingMax,
    AtTheBound,
    Count
};

float sampleOf(Kind kind, size_t i, uint32_t c, uint32_t seed) {
    const uint32_t h = (static_cast<uint32_t>(i) * 2654435761u) ^ (c * 40503u) ^ seed;
    const float noise = static_cast<float>(static_cast<int32_t>(h)) * (1.0f / 2147483648.0f);
    const float sign = (h & 128) != 0 ? 1.0f : -1.0f;
    switch (kind) {
    case Kind::Silence: return 0.0f;
    case Kind::Noise: return 0.3f * noise;
    case Kind::Tone: return 0.5f * std::sin(0.05f * static_cast<float>(i % 4096) * static_cast<float>(c + 1));
    case Kind::Clipping: return 4.0f * noise;
    case Kind::Tiny: return 1e-38f * noise;  // subnormal range after the converters
    case Kind::Denormal: return std::numeric_limits<float>::denorm_min() * static_cast<float>(h % 4096) * sign;
    case Kind::NotANumber: return (h & 63) == 0 ? NAN : 0.1f * noise;
    case Kind::Infinite: return (h & 63) == 0 ? ((h & 64) != 0 ? INFINITY : -INFINITY) : 0.1f * noise;
    // Absurd but finite: now and then, every sample, and the largest the engine takes.
    case Kind::Huge: return (h & 63) == 0 ? 1e30f * sign : 0.1f * noise;
    case Kind::FloatMax: return (h & 63) == 0 ? FLT_MAX * sign : 0.1f * noise;
    case Kind::AlternatingMax: return i % 2 != 0 ? FLT_MAX : -FLT_MAX;
    case Kind::AtTheBound: return (i + c) % 2 != 0 ? ADN_MAX_SAMPLE_MAGNITUDE : -ADN_MAX_SAMPLE_MAGNITUDE;
    case Kind::Count: break;
    }
    return 0.0f;
}

bool takenAsIs(float x) { return std::fabs(x) <= ADN_MAX_SAMPLE_MAGNITUDE; }

// Samples per call summed over an input: keeps one execution in the milliseconds.
constexpr size_t kSampleBudget = 1 << 17;
constexpr size_t kGuard = 16;
constexpr uint32_t kGuardBits = 0x7fc0dead;  // a NaN no call writes

template <typename Sample>
Sample guardValue() {
    if constexpr (sizeof(Sample) == 4) {
        float g;
        std::memcpy(&g, &kGuardBits, sizeof g);
        return g;
    } else {
        return static_cast<Sample>(0x5a5a);
    }
}

template <typename Sample>
bool same(Sample a, Sample b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Denoiser {
    adn_denoiser* handle = nullptr;
    uint32_t channels = 0;
    size_t latency = 0;
    bool targetBypass = false;
    // The cross-fade stands at the dry signal (created or reset bypassed, not moved since):
    // the output is exactly the input the engine took, latency frames earlier.
    bool standsDry = false;
    std::deque<float> taken;  // the last latency frames the engine took, interleaved
    bool speech = false;      // the model gives a speech probability
};

struct Session {
    adn_model* model = nullptr;
    Denoiser slots[2];
    size_t budget = kSampleBudget;
};

void forgetHistory(Denoiser& d) { d.taken.assign(d.latency * d.channels, 0.0f); }

void create(fuzzin::Reader& in, Session& s, Denoiser& d) {
    adn_denoiser_free(d.handle);
    d = Denoiser{};
    const uint32_t r = rate(in), c = channels(in);
    adn_options o;
    adn_options_init(&o);
    const uint8_t shape = in.u8();
    const bool noOptions = (shape & 7) == 0;
    if ((shape & 8) != 0) o.struct_size = static_cast<uint32_t>(offsetof(adn_options, refine_bins));
    if ((shape & 0x30) == 0x30) o.struct_size = in.u32();
    const uint8_t flags = in.u8();
    o.channel_mode = (flags & 0x80) != 0 ? static_cast<int32_t>(in.u8()) - 1 : (flags & 1);
    o.band_limited = (flags >> 1) & 1;
    o.bypass = (flags >> 2) & 1;
    o.refine_bins = (flags >> 3) & 1;
    if ((flags & 0x10) != 0) o.low_band_floor = controlValue(in);
    if ((flags & 0x20) != 0) o.attenuation_limit_db = controlValue(in);
    adn_model* model = (flags & 0x40) != 0 && (in.u8() & 3) == 0 ? nullptr : s.model;

    // The checks in the order the header's statuses imply: pointers, rate, channels, options.
    int expected = ADN_OK;
    const bool shortLayout = o.struct_size == offsetof(adn_options, refine_bins);
    if (model == nullptr) {
        expected = ADN_ERR_INVALID_ARGUMENT;
    } else if (r < 8000 || r > 192000 || c < 1 || c > 8) {
        expected = ADN_ERR_UNSUPPORTED;
    } else if (!noOptions) {
        const bool layoutOk =
            o.struct_size == sizeof(adn_options) || shortLayout || o.struct_size == offsetof(adn_options, gate);
        if (!layoutOk || (o.channel_mode != ADN_CHANNELS_EACH && o.channel_mode != ADN_CHANNELS_FIRST) ||
            std::isnan(o.low_band_floor) || std::isnan(o.attenuation_limit_db) || o.attenuation_limit_db < 0.0f) {
            expected = ADN_ERR_INVALID_ARGUMENT;
        }
    }
    if ((flags & 0x40) != 0 && (in.u8() & 3) == 1) {
        requireFailure(adn_denoiser_create(model, r, c, &o, nullptr), ADN_ERR_INVALID_ARGUMENT);
        return;
    }
    adn_denoiser* made = reinterpret_cast<adn_denoiser*>(&d);  // any address: a failure must clear it
    const int st = adn_denoiser_create(model, r, c, noOptions ? nullptr : &o, &made);
    if (expected != ADN_OK) {
        requireFailure(st, expected);
        require(made == nullptr);
        return;
    }
    require(st == ADN_OK && made != nullptr);
    d.handle = made;
    d.channels = c;
    d.latency = adn_latency(made);
    float p = 0.0f;
    d.speech = adn_speech_probability(made, &p) == ADN_OK;
    require(d.latency > 0 && d.latency < r / 10);  // under 100 ms at every rate
    d.targetBypass = !noOptions && o.bypass != 0;
    d.standsDry = d.targetBypass;
    forgetHistory(d);
}

template <typename Sample>
Sample fromFloat(float x);
template <>
float fromFloat<float>(float x) {
    return x;
}
template <>
int16_t fromFloat<int16_t>(float x) {
    const float v = std::fmax(-32768.0f, std::fmin(32767.0f, x * 32768.0f));
    return static_cast<int16_t>(std::lrint(v));
}

template <typename Sample>
int call(adn_denoiser* d, const Sample* in, Sample* out, size_t frames) {
    if constexpr (sizeof(Sample) == 4)
        return adn_process_f32(d, in, out, frames);
    else
        return adn_process_s16(d, in, out, frames);
}

template <typename Sample>
void process(fuzzin::Reader& in, Session& s, Denoiser& d) {
    size_t frames = frameCount(in);
    const uint8_t how = in.u8();
    const bool inPlace = (how & 1) != 0;
    const Kind kind = static_cast<Kind>((how >> 1) % static_cast<uint8_t>(Kind::Count));
    const uint32_t seed = in.u32();
    const uint8_t misuse = in.u8() % 16;  // 0: null input, 1: null output, 2: past the limit
    const uint32_t C = d.handle != nullptr ? d.channels : 1 + (seed & 7);
    if (frames * C > s.budget) frames = s.budget / C;
    s.budget -= frames * C;

    const size_t n = frames * C;
    std::vector<Sample> inBuf(n + 2 * kGuard, guardValue<Sample>());
    std::vector<Sample> outBuf(n + 2 * kGuard, guardValue<Sample>());
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < C; ++c) inBuf[kGuard + i * C + c] = fromFloat<Sample>(sampleOf(kind, i, c, seed));
    if (inPlace) outBuf = inBuf;
    const std::vector<Sample> inBefore = inBuf, outBefore = outBuf;
    Sample* outArea = (inPlace ? inBuf : outBuf).data() + kGuard;
    const Sample* inArea = inBuf.data() + kGuard;

    size_t claimed = frames;
    if (misuse == 2) claimed = (in.u8() & 1) != 0 ? ADN_MAX_FRAMES_PER_CALL + 1 : std::numeric_limits<size_t>::max();
    const Sample* inPtr = misuse == 0 ? nullptr : inArea;
    Sample* outPtr = misuse == 1 ? nullptr : outArea;
    const int st = call<Sample>(d.handle, inPtr, outPtr, claimed);

    int expected = ADN_OK;
    if (d.handle == nullptr) {
        expected = ADN_ERR_INVALID_ARGUMENT;
    } else if (claimed == 0) {
        expected = ADN_OK;
    } else if (inPtr == nullptr || outPtr == nullptr || claimed > ADN_MAX_FRAMES_PER_CALL) {
        expected = ADN_ERR_INVALID_ARGUMENT;
    } else {
        if constexpr (sizeof(Sample) == 4) {
            for (size_t i = 0; i < n; ++i)
                if (!takenAsIs(inBefore[kGuard + i])) expected = ADN_NONFINITE_INPUT;
        }
    }
    if (expected != ADN_OK && expected != ADN_NONFINITE_INPUT) {
        requireFailure(st, expected);
        // Nothing written, nothing read into the stream.
        require(std::memcmp(inBuf.data(), inBefore.data(), inBuf.size() * sizeof(Sample)) == 0);
        require(std::memcmp(outBuf.data(), outBefore.data(), outBuf.size() * sizeof(Sample)) == 0);
        return;
    }
    require(st == expected);
    if (claimed == 0) return;

    // Guards on both sides of both buffers; the input untouched unless it is the output.
    std::vector<Sample>& written = inPlace ? inBuf : outBuf;
    for (size_t g = 0; g < kGuard; ++g) {
        require(same(written[g], guardValue<Sample>()));
        require(same(written[kGuard + n + g], guardValue<Sample>()));
    }
    if (!inPlace) require(std::memcmp(inBuf.data(), inBefore.data(), inBuf.size() * sizeof(Sample)) == 0);

    for (size_t i = 0; i < n; ++i) {
        const Sample y = outArea[i];
        if constexpr (sizeof(Sample) == 4) require(std::isfinite(y));
        // What the engine took: samples past the bound as 0, 16-bit ones scaled.
        float x;
        if constexpr (sizeof(Sample) == 4)
            x = takenAsIs(inBefore[kGuard + i]) ? inBefore[kGuard + i] : 0.0f;
        else
            x = static_cast<float>(inBefore[kGuard + i]) * (1.0f / 32768.0f);
        d.taken.push_back(x);
        const float dry = d.taken.front();
        d.taken.pop_front();
        if (d.standsDry) require(same(y, fromFloat<Sample>(dry)));
    }
}

void control(fuzzin::Reader& in, Denoiser& d) {
    const uint8_t which = in.u8() % 6;
    if (which == 4) {
        // 0..1, or -1 and its status for a model without a speech probability.
        float p = 0.5f;
        const bool noPointer = (in.u8() & 7) == 0;
        const int st = adn_speech_probability(d.handle, noPointer ? nullptr : &p);
        if (d.handle == nullptr || noPointer) return requireFailure(st, ADN_ERR_INVALID_ARGUMENT);
        if (d.speech) return require(st == ADN_OK && p >= 0.0f && p <= 1.0f);
        requireFailure(st, ADN_ERR_NOT_IN_MODEL);
        require(p == -1.0f);
        return;
    }
    if (which == 5) {
        const int on = in.u8() & 1;
        const float threshold = controlValue(in), hold = controlValue(in);
        const int st = adn_set_gate(d.handle, on, threshold, hold);
        if (d.handle == nullptr || std::isnan(threshold) || std::isnan(hold) || hold < 0.0f)
            return requireFailure(st, ADN_ERR_INVALID_ARGUMENT);
        if (on != 0 && !d.speech) return requireFailure(st, ADN_ERR_NOT_IN_MODEL);
        require(st == ADN_OK);
        return;
    }
    if (which == 3) {
        static const int kBypass[] = {0, 1, 2, -1, 0, 1};
        const int v = (in.u8() & 7) == 0 ? in.i32() : fuzzin::pick(in, kBypass);
        const int st = adn_set_bypass(d.handle, v);
        if (d.handle == nullptr) return requireFailure(st, ADN_ERR_INVALID_ARGUMENT);
        require(st == ADN_OK);
        // Bypassing while bypassed keeps the fade where it stands; anything else moves it.
        if (v == 0 || !d.targetBypass) d.standsDry = false;
        d.targetBypass = v != 0;
        return;
    }
    const float v = controlValue(in);
    int st, expected = ADN_OK;
    if (which == 0) {
        st = adn_set_low_band_floor(d.handle, v);
        if (std::isnan(v)) expected = ADN_ERR_INVALID_ARGUMENT;
    } else {
        st = adn_set_attenuation_limit(d.handle, v);
        if (std::isnan(v) || v < 0.0f) expected = ADN_ERR_INVALID_ARGUMENT;
    }
    if (d.handle == nullptr) expected = ADN_ERR_INVALID_ARGUMENT;
    if (expected != ADN_OK) return requireFailure(st, expected);
    require(st == ADN_OK);
}

void reset(Denoiser& d) {
    const int st = adn_reset(d.handle);
    if (d.handle == nullptr) return requireFailure(st, ADN_ERR_INVALID_ARGUMENT);
    require(st == ADN_OK);
    forgetHistory(d);
    d.standsDry = d.targetBypass;  // the fade stands at its target after a reset
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzin::Reader in(data, size);
    Session s;
    const int loaded = (in.u8() & 1) != 0 ? adn_model_load_default(&s.model)
                                          : adn_model_load_file(fuzzin::modelPath(AUDIODENOISE_FUZZ_MODEL), &s.model);
    require(loaded == ADN_OK && s.model != nullptr);
    for (int step = 0; step < 48 && !in.empty(); ++step) {
        const uint8_t op = in.u8();
        Denoiser& d = s.slots[(op >> 7) & 1];
        switch (op % 12) {
        case 0:
        case 1: create(in, s, d); break;
        case 2:
        case 3:
        case 4: process<float>(in, s, d); break;
        case 5: process<int16_t>(in, s, d); break;
        case 6:
        case 7: control(in, d); break;
        case 8: reset(d); break;
        case 9:
            adn_denoiser_free(d.handle);
            d = Denoiser{};
            break;
        case 10:
            // The denoisers keep what they need of the model.
            adn_model_free(s.model);
            s.model = nullptr;
            break;
        default:
            require(adn_latency(d.handle) == d.latency);
            require(adn_latency(nullptr) == 0);
            break;
        }
    }
    for (Denoiser& d : s.slots) adn_denoiser_free(d.handle);
    adn_model_free(s.model);
    return 0;
}
