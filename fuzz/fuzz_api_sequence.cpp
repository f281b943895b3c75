// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer driver for the exported functions called in any order with any arguments.
// A shadow of the documented state (engine or not, network or not, switch on or off)
// predicts every result; each input ends with the host's clean-up, so LeakSanitizer
// sees whatever a sequence left behind.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio_denoise.h"
#include "fuzz_input.h"

#ifndef AUDIODENOISE_FUZZ_MODEL
#error "AUDIODENOISE_FUZZ_MODEL must name the pass-through model"
#endif
#ifndef AUDIODENOISE_FUZZ_DIR
#error "AUDIODENOISE_FUZZ_DIR must name a directory"
#endif

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

struct Shadow {
    bool engine = false;
    bool network = false;
    bool switchOn = true;
};

int g_messages = 0;
void AUDIO_DENOISE_CALL countMessage(const char* message) {
    fuzzin::readMessage(message);
    ++g_messages;
}

// A host that calls back into the library from its callback (once per message, not from
// the messages of its own call): tearing the engine down must be refused, the rest works.
int g_reentry = 0;
void AUDIO_DENOISE_CALL callBackIn(const char* message) {
    static bool inside = false;
    fuzzin::readMessage(message);
    if (inside) return;
    inside = true;
    switch (g_reentry++ % 5) {
    case 0: require(NET_UnInit() == 1); break;
    case 1: require(AudioDenoiseRelease() == 1); break;
    case 2: {
        const int32_t r = AudioDenoiseStop();
        require(r == 0 || r == 1);
        break;
    }
    case 3: require(SetDenoiseThr(0.3f) == 0); break;
    default: {
        const float v = GetDenoiseThr();
        require(v >= 0.0f && v <= 1.0f);
        break;
    }
    }
    inside = false;
}

AudioDenoiseLogCallback callbackChoice(uint8_t k) {
    switch (k % 4) {
    case 0: return nullptr;
    case 1: return &fuzzin::readMessage;
    case 2: return &countMessage;
    default: return &callBackIn;
    }
}

// Model paths: the good one first, then the ways a host gets it wrong.
const char* modelPath(fuzzin::Reader& in, bool& good) {
    static const char* const kPaths[] = {
        nullptr, nullptr, nullptr, "", AUDIODENOISE_FUZZ_DIR, "/nonexistent/model.tdnm", "%s%n%s%n", "/dev/null"};
    const uint8_t k = in.u8() % (sizeof kPaths / sizeof kPaths[0]);
    good = k < 2;
    return good ? fuzzin::modelPath(AUDIODENOISE_FUZZ_MODEL) : kPaths[k];
}

// One block of at most a few seconds, backed by exactly as many samples as claimed.
int32_t runBlock(fuzzin::Reader& in, const Shadow& s, bool viaApply) {
    const int32_t rate = fuzzin::sampleRate(in);
    const int32_t channels = fuzzin::channelCount(in);
    const int32_t bits = fuzzin::bitsPerSample(in);
    int64_t samples = fuzzin::sampleCount(in, rate, channels);
    if (samples > 96000 || samples < -96000) samples %= 96000;  // short blocks keep sequences fast
    samples = fuzzin::boundDuration(rate, channels, bits, samples);
    const bool nullPointer = !viaApply && (in.u8() & 15) == 0;
    std::vector<int16_t> buffer(samples > 0 ? static_cast<size_t>(samples) : 0);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<int16_t>(i * 2654435761u >> 16);
    const std::vector<int16_t> before = buffer;
    int16_t* p = buffer.empty() ? nullptr : buffer.data();

    int32_t result;
    if (viaApply) {
        result = AudioDenoiseApply(p, rate, channels, bits, samples * 2);
    } else {
        result = NET_Run(nullPointer ? nullptr : p, rate, channels, bits, samples, p);
    }
    int32_t expected;
    if (!s.engine || nullPointer || p == nullptr) {
        expected = 1;
    } else if (!s.switchOn) {
        expected = 0;
    } else if (!fuzzin::blockIsProcessable(rate, channels, bits, samples) || !s.network) {
        expected = 3;
    } else {
        expected = 0;
    }
    require(result == expected);
    if (result != 0 || !s.switchOn) require(buffer == before);
    return result;
}

void tarvoTable(fuzzin::Reader& in) {
    static int dummy[5];
    void* table[5];
    const uint8_t holes = in.u8();
    for (int i = 0; i < 5; ++i) table[i] = (holes >> i & 1) != 0 ? nullptr : &dummy[i];
    require(NET_setAddressOfTarvo((holes & 0x80) != 0 ? nullptr : table) == 0);
}

bool validMaskValue(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    NET_RegisterAudioDenoiseLogCallback(&fuzzin::readMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzin::Reader in(data, size);
    Shadow s;
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        bool good = false;
        switch (in.u8() % 22) {
        case 0: {
            const char* path = modelPath(in, good);
            const int32_t r = NET_Init(path);
            require(r == (s.engine || good ? 0 : 1));
            if (!s.engine) s = Shadow{true, good, true};
            break;
        }
        case 1: {
            // Bytes of the input (never more than there are), or none: a model only if
            // they happen to be one.
            const int32_t size32 = in.i32();
            const void* buffer = (in.u8() & 1) != 0 ? static_cast<const void*>(data) : nullptr;
            // Not named size: that name would be read in its own initialiser, not the input's.
            const int32_t length = buffer != nullptr && size32 > 0 && static_cast<size_t>(size32) > size
                                       ? static_cast<int32_t>(size)
                                       : size32;
            const int32_t r = NET_Init_By_Buffer(buffer, length);
            if (s.engine) {
                require(r == 0);
            } else {
                require(buffer != nullptr && length > 0 ? (r == 0 || r == 1) : r == 1);
                s = Shadow{true, r == 0, true};
            }
            break;
        }
        case 2:
        case 3: runBlock(in, s, false); break;
        case 4:
            require(NET_UnInit() == 0);
            s = Shadow{};
            break;
        case 5: require(NET_Reset() == (s.engine ? 0 : 1)); break;
        case 6: require(NET_Reset_Lstm_State() == (s.engine ? 0 : 1)); break;
        case 7: {
            static const int32_t kSwitch[] = {1, 0, 2, -1, 1};
            const int32_t v = (in.u8() & 7) == 0 ? in.i32() : fuzzin::pick(in, kSwitch);
            require(NET_AudioDenoiseSwitch(v) == (s.engine ? 0 : 1));
            if (s.engine) s.switchOn = v == 1;
            break;
        }
        case 8: {
            const float v = NET_GetMaskValue();
            require(s.engine ? validMaskValue(v) : v == 1.0f);
            break;
        }
        case 9:
        case 10: require(NET_SetMaskValue(in.f32()) == 0); break;
        case 11: require(NET_RegisterAudioDenoiseLogCallback(callbackChoice(in.u8())) == 0); break;
        case 12: tarvoTable(in); break;
        case 13: {
            const char* path = modelPath(in, good);
            const int32_t r = AudioDenoiseStart(path);
            require(r == (s.engine || good ? 0 : 1));
            if (!s.engine) s = Shadow{true, good, true};
            break;
        }
        case 14:
        case 15: runBlock(in, s, true); break;
        case 16: require(AudioDenoiseStop() == (s.engine ? 0 : 1)); break;
        case 17:
            require(AudioDenoiseRelease() == 0);
            s = Shadow{};
            break;
        case 18: require(SetDenoiseThr(in.f32()) == 0); break;
        case 19: {
            const float v = GetDenoiseThr();
            require(s.engine ? validMaskValue(v) : v == 1.0f);
            break;
        }
        case 20: require(RegisterAudioDenoiseLogCallback(callbackChoice(in.u8())) == 0); break;
        default:
            // Denoising switched off and on again mid-stream.
            if (s.engine) {
                require(NET_AudioDenoiseSwitch(0) == 0);
                require(NET_AudioDenoiseSwitch(1) == 0);
                s.switchOn = true;
            }
            break;
        }
    }
    // What a host does when it is done: everything it made is freed here.
    NET_RegisterAudioDenoiseLogCallback(&fuzzin::readMessage);
    require(AudioDenoiseRelease() == 0);
    NET_RegisterAudioDenoiseLogCallback(&fuzzin::readMessage);
    return 0;
}
