// SPDX-License-Identifier: BSD-3-Clause
// Model descriptions built in code, for tests and benchmarks.
#ifndef TR_AUDIODENOISE_TESTS_MODEL_BUILDERS_H
#define TR_AUDIODENOISE_TESTS_MODEL_BUILDERS_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "model_format.h"
#include "tr_audiodenoise.h"

namespace trtest {

// Deterministic uniform values in [-scale, scale).
class Lcg {
public:
    explicit Lcg(uint32_t seed) : s_(seed) {}
    float next(float scale) {
        s_ = s_ * 1664525u + 1013904223u;
        return scale * (static_cast<float>(s_ >> 8) / 8388608.0f - 1.0f);
    }

private:
    uint32_t s_;
};

inline tr::WeightRecord randomRecord(const char* name, uint32_t rows, uint32_t cols, Lcg& rng) {
    tr::WeightRecord rec;
    rec.name = name;
    rec.rows = rows;
    rec.cols = cols;
    const float scale = 1.0f / std::sqrt(static_cast<float>(cols == 1 ? rows : cols));
    rec.values.resize(static_cast<size_t>(rows) * cols);
    for (float& v : rec.values) v = rng.next(scale);
    return rec;
}

inline tr::LayerDesc denseLayer(const std::string& name, std::vector<uint32_t> inputs, uint32_t in, uint32_t units,
                                tr::Activation act, Lcg& rng) {
    tr::LayerDesc l;
    l.name = name;
    l.type = static_cast<uint32_t>(tr::LayerType::Dense);
    l.activation = static_cast<uint32_t>(act);
    l.units = units;
    l.inputs = std::move(inputs);
    l.records.push_back(randomRecord("weight", units, in, rng));
    l.records.push_back(randomRecord("bias", units, 1, rng));
    return l;
}

inline tr::LayerDesc gruLayer(const std::string& name, std::vector<uint32_t> inputs, uint32_t in, uint32_t units,
                              Lcg& rng) {
    tr::LayerDesc l;
    l.name = name;
    l.type = static_cast<uint32_t>(tr::LayerType::Gru);
    l.units = units;
    l.inputs = std::move(inputs);
    l.records.push_back(randomRecord("weight_ih", 3 * units, in, rng));
    l.records.push_back(randomRecord("weight_hh", 3 * units, units, rng));
    l.records.push_back(randomRecord("bias_ih", 3 * units, 1, rng));
    l.records.push_back(randomRecord("bias_hh", 3 * units, 1, rng));
    return l;
}

inline tr::InputTransform plainInput(uint32_t firstFrame, uint32_t frameCount) {
    tr::InputTransform in;
    in.firstFrame = firstFrame;
    in.frameCount = frameCount;
    in.mean.assign(static_cast<size_t>(frameCount) * TR_CONTRACT_BANDS, -5.0f);
    in.stddev.assign(static_cast<size_t>(frameCount) * TR_CONTRACT_BANDS, 2.0f);
    return in;
}

// dense "front" 48 -> 8 tanh, GRU "gru" 8 -> 4, dense "gains" (front, gru) -> 48 sigmoid.
inline tr::ModelDesc smallModel(uint32_t seed = 1) {
    Lcg rng(seed);
    tr::ModelDesc m;
    m.contract = tr::runtimeContract();
    m.input = plainInput(6, 1);
    m.layers.push_back(denseLayer("front", {0}, 48, 8, tr::Activation::Tanh, rng));
    m.layers.push_back(gruLayer("gru", {1}, 8, 4, rng));
    m.layers.push_back(denseLayer("gains", {1, 2}, 12, 48, tr::Activation::Sigmoid, rng));
    return m;
}

// smallModel reading the newest frame and each band's standing above its noise floor.
inline tr::ModelDesc floorModel(uint32_t seed = 1) {
    Lcg rng(seed);
    tr::ModelDesc m = smallModel(seed);
    m.input.kind = static_cast<uint32_t>(tr::InputKind::Log10Floor);
    m.input.floorSmoothing = 0.5f;
    m.input.floorFrames = 25;
    m.input.floorWindows = 6;
    m.input.floorLow = -3.0f;
    m.input.floorHigh = 8.0f;
    m.input.mean.resize(2 * TR_CONTRACT_BANDS, 1.0f);
    m.input.stddev.resize(2 * TR_CONTRACT_BANDS, 1.5f);
    m.layers[0] = denseLayer("front", {0}, 2 * TR_CONTRACT_BANDS, 8, tr::Activation::Tanh, rng);
    return m;
}

// The production shape: dense 48 -> 128 tanh, GRU 128, GRU 128, dense (gru1, gru2) -> 48
// sigmoid; `width` scales the hidden size (128 gives 216 752 weights). With `skip` the last
// dense also reads the normalised features (gru1, gru2, features).
inline tr::ModelDesc denoiseArchitecture(uint32_t width = 128, uint32_t seed = 7, bool skip = false) {
    Lcg rng(seed);
    tr::ModelDesc m;
    m.contract = tr::runtimeContract();
    m.input = plainInput(6, 1);
    m.layers.push_back(denseLayer("fc_in", {0}, 48, width, tr::Activation::Tanh, rng));
    m.layers.push_back(gruLayer("gru1", {1}, width, width, rng));
    m.layers.push_back(gruLayer("gru2", {2}, width, width, rng));
    std::vector<uint32_t> heard = {2, 3};
    if (skip) heard.push_back(0);
    m.layers.push_back(denseLayer("fc_out", heard, 2 * width + (skip ? 48 : 0), 48, tr::Activation::Sigmoid, rng));
    return m;
}

inline tr::BinInput binInput(uint32_t count) {
    tr::BinInput bins;
    bins.count = count;
    bins.mean.assign(count, -6.0f);
    bins.stddev.assign(count, 2.5f);
    return bins;
}

// smallModel with heads: a speech GRU "vad" (gru) -> 1 unit, and a bin head over the first
// 16 bins, dense "bin_in" (bins, front, gru) -> 6 tanh, dense "bin_out" -> 16 sigmoid.
// Layers: 1 front, 2 gru, 3 gains, 4 vad, 5 bin_in, 6 bin_out.
constexpr uint32_t kSmallBins = 16;
inline tr::ModelDesc headsModel(uint32_t seed = 1) {
    Lcg rng(seed + 100);
    tr::ModelDesc m = smallModel(seed);
    m.bins = binInput(kSmallBins);
    m.layers.push_back(gruLayer("vad", {2}, 4, 1, rng));
    m.layers.push_back(denseLayer("bin_in", {tr::kBinInputId, 1, 2}, kSmallBins + 12, 6, tr::Activation::Tanh, rng));
    m.layers.push_back(denseLayer("bin_out", {5}, 6, kSmallBins, tr::Activation::Sigmoid, rng));
    m.outputs.bandGains = 3;
    m.outputs.speech = 4;
    m.outputs.binGains = 6;
    return m;
}

// headsModel whose bin input also holds each bin's standing above its own noise floor
// (windows of 5 frames, 3 of them, so that tests cross them quickly).
inline tr::ModelDesc headsFloorModel(uint32_t seed = 1) {
    tr::ModelDesc m = headsModel(seed);
    Lcg rng(seed + 200);
    m.bins.kind = static_cast<uint32_t>(tr::InputKind::Log10Floor);
    m.bins.floorSmoothing = 0.5f;
    m.bins.floorFrames = 5;
    m.bins.floorWindows = 3;
    m.bins.floorLow = -3.0f;
    m.bins.floorHigh = 8.0f;
    m.bins.mean.resize(2 * kSmallBins, 1.0f);
    m.bins.stddev.resize(2 * kSmallBins, 1.5f);
    m.layers[4] = denseLayer("bin_in", {tr::kBinInputId, 1, 2}, 2 * kSmallBins + 12, 6, tr::Activation::Tanh, rng);
    return m;
}

// The second-generation shape: the band trunk of denoiseArchitecture with the skip path
// (layers 1-4), a speech dense (gru1, gru2) -> 1 sigmoid (5), and a bin head over `bins`
// bins, dense (bins, gru1, gru2) -> `binHidden` tanh (6) -> `bins` sigmoid (7).
inline tr::ModelDesc secondGeneration(uint32_t width = 136, uint32_t bins = 192, uint32_t binHidden = 256,
                                      uint32_t seed = 9) {
    tr::ModelDesc m = denoiseArchitecture(width, seed, true);
    Lcg rng(seed + 1);
    m.bins = binInput(bins);
    m.layers.push_back(denseLayer("vad", {2, 3}, 2 * width, 1, tr::Activation::Sigmoid, rng));
    m.layers.push_back(
        denseLayer("bin_inp", {tr::kBinInputId, 2, 3}, bins + 2 * width, binHidden, tr::Activation::Tanh, rng));
    m.layers.push_back(denseLayer("bin_out", {6}, binHidden, bins, tr::Activation::Sigmoid, rng));
    m.outputs.bandGains = 4;
    m.outputs.speech = 5;
    m.outputs.binGains = 7;
    return m;
}

// Round to nearest even half precision (finite inputs within the half range).
inline uint16_t floatToHalf(float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const float a = std::fabs(f);
    if (a < 6.103515625e-05f) {  // below the smallest normal half: multiples of 2^-24
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(a * 16777216.0f)));
    }
    std::memcpy(&bits, &a, sizeof bits);
    const uint32_t rest = bits & 0x1FFFu, keep = bits >> 13;
    const uint32_t rounded = keep + (rest > 0x1000u || (rest == 0x1000u && (keep & 1u)) ? 1u : 0u);
    return static_cast<uint16_t>(sign | (rounded - (112u << 10)));
}

// The weight matrices of a model (records named weight*) stored as f16 or as int8 with a
// scale per row (max |w| / 127), the way the exporter writes them; biases stay f32.
inline tr::ModelDesc reduced(tr::ModelDesc m, tr::Encoding encoding) {
    for (tr::LayerDesc& layer : m.layers) {
        for (tr::WeightRecord& rec : layer.records) {
            if (rec.name.compare(0, 6, "weight") != 0) continue;
            rec.encoding = static_cast<uint32_t>(encoding);
            if (encoding == tr::Encoding::F16) {
                rec.half.resize(rec.values.size());
                for (size_t i = 0; i < rec.values.size(); ++i) rec.half[i] = floatToHalf(rec.values[i]);
            } else {
                rec.scales.assign(rec.rows, 0.0f);
                rec.quant.assign(rec.values.size(), 0);
                for (size_t r = 0; r < rec.rows; ++r) {
                    float peak = 0.0f;
                    for (size_t c = 0; c < rec.cols; ++c)
                        peak = std::fmax(peak, std::fabs(rec.values[r * rec.cols + c]));
                    rec.scales[r] = peak / 127.0f;
                    for (size_t c = 0; c < rec.cols && peak > 0.0f; ++c) {
                        const float q = std::nearbyint(rec.values[r * rec.cols + c] / rec.scales[r]);
                        rec.quant[r * rec.cols + c] = static_cast<int8_t>(std::fmax(-127.0f, std::fmin(127.0f, q)));
                    }
                }
            }
            tr::decodeRecordValues(rec);
        }
    }
    return m;
}

}  // namespace trtest

#endif
