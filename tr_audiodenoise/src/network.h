// SPDX-License-Identifier: BSD-3-Clause
// A validated model turned into runnable layers, in two parts:
//  - SharedModel: the weights, the input transform and the layer graph. Built once,
//    never changed afterwards, so any number of threads may read it at the same time;
//    held through std::shared_ptr<const SharedModel>.
//  - Network: one stream's recurrent state and work buffers over a SharedModel. All its
//    memory is taken by create(); apply() and reset() allocate nothing.
#ifndef TR_AUDIODENOISE_NETWORK_H
#define TR_AUDIODENOISE_NETWORK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dense_layer.h"
#include "gru_layer.h"
#include "model_format.h"

namespace tr {

class SharedModel {
public:
    // model must pass validateModel (checked again here); the description may be dropped
    // afterwards, the weights are copied into the layers' own layout.
    static Status build(const ModelDesc& model, std::shared_ptr<const SharedModel>& out, std::string& error);
    // The same with the kernels of `level` (clamped to what is available) instead of those of
    // simd::activeLevel(): tests and benchmarks compare the levels of one machine.
    static Status build(const ModelDesc& model, simd::Level level, std::shared_ptr<const SharedModel>& out,
                        std::string& error);

    SharedModel(const SharedModel&) = delete;
    SharedModel& operator=(const SharedModel&) = delete;

    size_t weightCount() const { return weightCount_; }
    // Bytes held by the model: the layers' weights and biases and the graph.
    size_t memoryBytes() const { return memoryBytes_; }
    // Bytes of state and work buffers each Network of this model holds besides the model.
    size_t stateBytes() const;
    // The matrix kernels this model runs with, chosen when it was built.
    const MatVecKernels& kernels() const { return *kernels_; }
    // The bins the bin input and bin gains cover (0: the model has no bin head).
    size_t binCount() const { return binGainSource_ != 0 ? binInput_.count : 0; }
    // Whether the model gives a speech probability.
    bool hasSpeech() const { return speechSource_ != 0; }

    // The outputs a step may be computed for (Step::needed).
    enum Output : uint8_t { kBandOutput = 1, kBinOutput = 2, kSpeechOutput = 4 };

private:
    friend class Network;
    struct Step {
        LayerType type;
        size_t index;                   // into dense_ or gru_
        std::vector<uint32_t> sources;  // layer ids concatenated into the input (0 = features)
        size_t inputStride;             // padded input length
        size_t units;
        uint8_t needed;  // the Outputs that depend on this step
    };

    SharedModel() = default;
    // Floats of the per-instance arena, each buffer rounded up to kLane.
    size_t arenaFloats() const;

    InputTransform transform_;
    const MatVecKernels* kernels_ = nullptr;
    size_t featureCount_ = 0;
    size_t frameInputs_ = 0;  // inputs taken from the frames; the floor inputs follow them
    bool floor_ = false;
    BinInput binInput_;  // count 0: none
    bool binFloor_ = false;
    size_t binWidth_ = 0;  // binInputWidth
    // Layer ids (into outputSizes_ and Network::outputs_) of the outputs; 0 for none.
    // The bin input takes the id after the last layer.
    uint32_t bandSource_ = 0;
    uint32_t binGainSource_ = 0;
    uint32_t speechSource_ = 0;
    uint32_t binInputSource_ = 0;
    std::vector<DenseLayer> dense_;
    std::vector<GruLayer> gru_;
    std::vector<Step> steps_;
    std::vector<size_t> outputSizes_;  // by layer id
    size_t weightCount_ = 0;
    size_t memoryBytes_ = 0;
};

// Reads, parses, validates and builds. Errors name the file, as loadModelFile does.
Status loadSharedModelFile(const char* path, std::shared_ptr<const SharedModel>& out, std::string& error);
// The same from a file image in memory (not kept: the model holds its own copy).
Status loadSharedModelMemory(const void* data, size_t size, std::shared_ptr<const SharedModel>& out,
                             std::string& error);

class Network {
public:
    // A new stream over a shared model (which it keeps alive), state cleared.
    static Status create(std::shared_ptr<const SharedModel> model, std::unique_ptr<Network>& out, std::string& error);
    // A stream with a model of its own: SharedModel::build followed by create.
    static Status build(const ModelDesc& model, std::unique_ptr<Network>& out, std::string& error);

    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // features: TR_INPUT_COUNT band energies (7 frames of 48, oldest first);
    // gains: TR_OUTPUT_COUNT values. Negative or NaN energies count as 0, +Inf as FLT_MAX.
    // Computes only the layers the band gains depend on.
    void apply(const float* features, float* gains) noexcept;
    // The same, and besides the heads asked for: binGains (model().binCount() values, from
    // binPower, the newest frame's power of bins 0 .. binCount() - 1, read as the energies
    // are) and speech (one value). A head the model lacks is not written; binGains is not
    // written without binPower.
    void applyHeads(const float* features, const float* binPower, float* gains, float* binGains,
                    float* speech) noexcept;
    void reset() noexcept;

    const SharedModel& model() const { return *model_; }
    const std::shared_ptr<const SharedModel>& sharedModel() const { return model_; }
    size_t weightCount() const { return model_->weightCount(); }
    // Bytes this instance holds besides its model: state, work buffers, bookkeeping.
    size_t stateBytes() const { return stateBytes_; }

private:
    struct Buffers {
        float* input;   // the concatenated sources, padded
        float* output;  // dense output, or a GRU's state
        float* gi;      // GRU only: W_ih x + b_ih
        float* gh;      // GRU only: W_hh h + b_hh
    };

    explicit Network(std::shared_ptr<const SharedModel> model) : model_(std::move(model)) {}
    // The normalised features (and the floor inputs), then the steps one of `wanted` needs.
    void run(const float* features, const float* binPower, uint8_t wanted) noexcept;

    // Noise-floor tracking (InputKind::Log10Floor) of n channels (the bands, or the bins):
    // per channel the smoothed log value, the current window's minimum, the finished windows'
    // minima [window][channel] and their minimum.
    struct FloorTrack {
        float* smooth = nullptr;
        float* current = nullptr;
        float* past = nullptr;
        float* windows = nullptr;
        uint64_t seen = 0;  // frames since the last reset
    };
    struct FloorSettings {
        float smoothing;
        uint32_t frames, windows;
        float low, high;
        size_t channels;
    };
    // Writes out[c] = (clamp(p - floor) - mean[c]) / stddev[c] for the newest values and
    // advances the windows; logValue gives p from a raw value.
    template <typename LogValue>
    static void trackFloor(FloorTrack& track, const FloorSettings& s, const float* newest, LogValue logValue,
                           const float* mean, const float* stddev, float* out) noexcept;
    static void clearFloor(FloorTrack& track, const FloorSettings& s) noexcept;

    std::shared_ptr<const SharedModel> model_;
    std::unique_ptr<float[]> arena_;
    float* features_ = nullptr;          // normalised network input, layer id 0
    float* binFeatures_ = nullptr;       // normalised bin input, if the model has one
    FloorTrack bandFloor_;               // the band inputs' noise floor, if the model has it
    FloorTrack binFloor_;                // the bin inputs', if the model has it
    std::vector<Buffers> steps_;         // one per model step
    std::vector<const float*> outputs_;  // by layer id
    size_t arenaFloats_ = 0;
    size_t stateBytes_ = 0;
};

}  // namespace tr

#endif
