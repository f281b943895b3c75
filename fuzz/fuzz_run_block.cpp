// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer driver for one block through NET_Run or AudioDenoiseApply with whatever
// parameters the input decodes to. Every buffer is exactly as long as the length the
// call claims (or empty when that length is not positive), so a read or write past it
// is an AddressSanitizer report. The result must be the one the public header promises,
// and a refused or skipped block must leave the output as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio_denoise.h"
#include "fuzz_input.h"

#ifndef AUDIODENOISE_FUZZ_MODEL
#error "AUDIODENOISE_FUZZ_MODEL must name the pass-through model"
#endif

namespace {

enum class Engine { None, WithNetwork, WithoutNetwork };

Engine g_engine = Engine::None;
bool g_switchOn = true;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void bringEngineTo(Engine wanted) {
    if (wanted == g_engine) return;
    NET_UnInit();
    NET_RegisterAudioDenoiseLogCallback(&fuzzin::readMessage);
    if (wanted == Engine::WithNetwork) require(NET_Init(fuzzin::modelPath(AUDIODENOISE_FUZZ_MODEL)) == 0);
    if (wanted == Engine::WithoutNetwork) require(NET_Init_By_Buffer(nullptr, 0) == 1);  // an engine, no network
    g_engine = wanted;
    g_switchOn = true;
}

// A heap block of exactly `bytes` bytes (zero bytes: a block nothing may touch).
struct ExactBuffer {
    explicit ExactBuffer(size_t bytes) : size(bytes), data(static_cast<uint8_t*>(std::malloc(bytes))) {}
    ~ExactBuffer() { std::free(data); }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;
    int16_t* samples() { return reinterpret_cast<int16_t*>(data); }
    size_t size;
    uint8_t* data;
};

void fill(ExactBuffer& buffer, fuzzin::Reader& in) {
    const size_t n = in.remaining();
    uint32_t noise = 0x9e3779b9u;
    for (size_t i = 0; i < buffer.size; ++i) {
        noise = noise * 1664525u + 1013904223u;
        buffer.data[i] =
            n > 0 ? static_cast<uint8_t>(in.rest()[i % n] ^ (noise >> 24)) : static_cast<uint8_t>(noise >> 24);
    }
}

bool sameBytes(const uint8_t* a, const std::vector<uint8_t>& b) {
    return b.empty() || std::memcmp(a, b.data(), b.size()) == 0;
}

int32_t expectedResult(bool nullPointer, int32_t rate, int32_t channels, int32_t bits, int64_t samples) {
    if (g_engine == Engine::None || nullPointer) return 1;
    if (!g_switchOn) return 0;
    if (!fuzzin::blockIsProcessable(rate, channels, bits, samples)) return 3;
    return g_engine == Engine::WithNetwork ? 0 : 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzin::Reader in(data, size);
    const uint8_t setup = in.u8();
    bringEngineTo((setup & 0x30) == 0x30   ? Engine::None
                  : (setup & 0x30) == 0x20 ? Engine::WithoutNetwork
                                           : Engine::WithNetwork);
    if ((setup & 0x0c) == 0x0c && g_engine != Engine::None) {
        static const int32_t kSwitch[] = {1, 0, 2, -1};
        const int32_t value = fuzzin::pick(in, kSwitch);
        require(NET_AudioDenoiseSwitch(value) == 0);
        g_switchOn = value == 1;
    }
    if ((setup & 0x40) != 0) require(NET_SetMaskValue(in.f32()) == 0);

    const bool viaApply = (setup & 0x80) != 0;
    const int32_t rate = fuzzin::sampleRate(in);
    const int32_t channels = fuzzin::channelCount(in);
    const int32_t bits = fuzzin::bitsPerSample(in);
    int64_t samples = fuzzin::sampleCount(in, rate, channels);
    const uint8_t layout = in.u8();
    const bool inPlace = viaApply || (layout & 1) != 0;
    const bool nullInput = !viaApply && (layout & 0x1e) == 0x1e;
    const bool nullOutput = !viaApply && (layout & 0x3e) == 0x3c;

    // AudioDenoiseApply counts bytes: an odd length keeps its odd byte in the buffer.
    int64_t lengthBytes = 0;
    if (viaApply) {
        const bool doubles = samples < (int64_t{1} << 61) && samples > -(int64_t{1} << 61);
        lengthBytes = doubles ? samples * 2 + ((layout & 0x80) != 0 ? 1 : 0) : samples;
        samples = lengthBytes / 2;
    }
    // A length no real buffer backs is only passed when the call must refuse it anyway.
    if (samples > fuzzin::kMaxSamples && fuzzin::blockIsProcessable(rate, channels, bits, samples)) {
        samples = static_cast<int64_t>(rate / 100) * channels;
        if (viaApply) lengthBytes = samples * 2;
    }
    const int64_t bounded = fuzzin::boundDuration(rate, channels, bits, samples);
    if (bounded != samples) {
        samples = bounded;
        if (viaApply) lengthBytes = samples * 2;
    }
    const bool backed = samples > 0 && samples <= fuzzin::kMaxSamples;
    const size_t bytes = !backed ? 0 : viaApply ? static_cast<size_t>(lengthBytes) : static_cast<size_t>(samples) * 2;
    ExactBuffer input(bytes);
    ExactBuffer separateOutput(inPlace ? 0 : bytes);
    fill(input, in);
    std::memset(separateOutput.data, 0x5a, separateOutput.size);
    ExactBuffer& output = inPlace ? input : separateOutput;
    const std::vector<uint8_t> inputBefore(input.data, input.data + input.size);
    const std::vector<uint8_t> outputBefore(output.data, output.data + output.size);

    int32_t result;
    if (viaApply) {
        result = AudioDenoiseApply(input.samples(), rate, channels, bits, lengthBytes);
    } else {
        result = NET_Run(nullInput ? nullptr : input.samples(), rate, channels, bits, samples,
                         nullOutput ? nullptr : output.samples());
    }

    require(result == expectedResult(nullInput || nullOutput, rate, channels, bits, samples));
    const bool written = result == 0 && g_switchOn;
    if (!written) require(sameBytes(output.data, outputBefore));
    if (!inPlace) require(sameBytes(input.data, inputBefore));
    // The odd byte of an odd byte length is not part of any sample.
    if (viaApply && written && (lengthBytes & 1) != 0) require(input.data[input.size - 1] == inputBefore.back());
    return 0;
}
