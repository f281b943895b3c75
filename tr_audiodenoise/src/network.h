// A validated model turned into runnable layers: all memory is taken at build time,
// apply() and reset() allocate nothing.
#ifndef TR_AUDIODENOISE_NETWORK_H
#define TR_AUDIODENOISE_NETWORK_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "dense_layer.h"
#include "gru_layer.h"
#include "model_format.h"

namespace tr {

class Network {
public:
    // model must have passed validateModel (parseModel does that).
    static Status build(const ModelDesc& model, std::unique_ptr<Network>& out, std::string& error);

    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // features: TR_INPUT_COUNT band energies (7 frames of 48, oldest first);
    // gains: TR_OUTPUT_COUNT values. Negative or NaN energies count as 0, +Inf as FLT_MAX.
    void apply(const float* features, float* gains) noexcept;
    void reset() noexcept;

    size_t weightCount() const { return weightCount_; }
    // Bytes of weights, state and work buffers held by this instance.
    size_t memoryBytes() const { return memoryBytes_; }

private:
    struct Source {
        const float* data;
        size_t size;
    };
    struct Step {
        LayerType type;
        size_t index;                 // into dense_ or gru_
        std::vector<Source> sources;  // concatenated into input
        std::vector<float> input;     // padded to the layer's input stride
        std::vector<float> output;    // dense output (a GRU's output is its state)
    };

    Network() = default;

    InputTransform transform_;
    std::vector<float> features_;     // normalised network input, layer id 0
    std::vector<DenseLayer> dense_;
    std::vector<GruLayer> gru_;
    std::vector<Step> steps_;
    const float* gains_ = nullptr;
    size_t weightCount_ = 0;
    size_t memoryBytes_ = 0;
};

}  // namespace tr

#endif
