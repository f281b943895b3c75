#include "network.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "kernels.h"
#include "tr_audiodenoise.h"

namespace tr {
namespace {

const WeightRecord& record(const LayerDesc& layer, const char* name)
{
    for (const WeightRecord& rec : layer.records) {
        if (rec.name == name) return rec;
    }
    // validateModel guarantees every record exists.
    return layer.records.front();
}

}  // namespace

Status Network::build(const ModelDesc& model, std::unique_ptr<Network>& out, std::string& error)
{
    out.reset();
    const Status st = validateModel(model, error);
    if (st != kOk) return st;
    try {
        std::unique_ptr<Network> net(new Network());
        net->transform_ = model.input;
        const size_t featureCount = static_cast<size_t>(model.input.frameCount) * TR_CONTRACT_BANDS;
        net->features_.assign(featureCount, 0.0f);

        size_t denseCount = 0, gruCount = 0;
        for (const LayerDesc& layer : model.layers) {
            if (layer.type == static_cast<uint32_t>(LayerType::Dense)) ++denseCount;
            else ++gruCount;
        }
        // Reserved up front: steps point into these vectors, which must not move.
        net->dense_.reserve(denseCount);
        net->gru_.reserve(gruCount);
        net->steps_.resize(model.layers.size());

        std::vector<Source> outputs;  // by layer id
        outputs.push_back({net->features_.data(), featureCount});
        size_t floats = featureCount;
        for (size_t i = 0; i < model.layers.size(); ++i) {
            const LayerDesc& layer = model.layers[i];
            Step& step = net->steps_[i];
            const size_t inputs = static_cast<size_t>(layerInputSize(model, i));
            for (uint32_t id : layer.inputs) step.sources.push_back(outputs[id]);
            step.input.assign(padded(inputs), 0.0f);
            floats += step.input.size();
            if (layer.type == static_cast<uint32_t>(LayerType::Dense)) {
                step.type = LayerType::Dense;
                step.index = net->dense_.size();
                net->dense_.emplace_back(inputs, layer.units, static_cast<Activation>(layer.activation),
                                         record(layer, "weight").values.data(), record(layer, "bias").values.data());
                step.output.assign(layer.units, 0.0f);
                outputs.push_back({step.output.data(), layer.units});
                floats += layer.units + padded(inputs) * layer.units + layer.units;
            } else {
                step.type = LayerType::Gru;
                step.index = net->gru_.size();
                net->gru_.emplace_back(inputs, layer.units, record(layer, "weight_ih").values.data(),
                                       record(layer, "weight_hh").values.data(),
                                       record(layer, "bias_ih").values.data(), record(layer, "bias_hh").values.data());
                outputs.push_back({net->gru_.back().state(), layer.units});
                const size_t u = layer.units;
                floats += 3 * u * (padded(inputs) + padded(u)) + 6 * u + padded(u) + 6 * u;
            }
            for (const WeightRecord& rec : layer.records) net->weightCount_ += rec.values.size();
        }
        net->gains_ = outputs.back().data;
        net->memoryBytes_ = sizeof(Network) + floats * sizeof(float);
        out = std::move(net);
        return kOk;
    } catch (const std::bad_alloc&) {
        error = "out of memory building the network";
        return kErrMemory;
    }
}

void Network::apply(const float* features, float* gains) noexcept
{
    const float* frames = features + static_cast<size_t>(transform_.firstFrame) * TR_CONTRACT_BANDS;
    const float eps = transform_.eps;
    for (size_t i = 0; i < features_.size(); ++i) {
        float e = frames[i];
        e = e >= 0.0f ? e : 0.0f;  // also catches NaN
        e = e <= FLT_MAX ? e : FLT_MAX;
        features_[i] = (std::log10(e + eps) - transform_.mean[i]) / transform_.stddev[i];
    }
    flushTiny(features_.data(), features_.size());

    for (Step& step : steps_) {
        float* dst = step.input.data();
        for (const Source& s : step.sources) {
            std::memcpy(dst, s.data, s.size * sizeof(float));
            dst += s.size;
        }
        if (step.type == LayerType::Dense) {
            dense_[step.index].compute(step.input.data(), step.output.data());
        } else {
            gru_[step.index].compute(step.input.data());
        }
    }
    std::memcpy(gains, gains_, TR_OUTPUT_COUNT * sizeof(float));
}

void Network::reset() noexcept
{
    for (GruLayer& g : gru_) g.reset();
    for (Step& step : steps_) {
        for (float& v : step.output) v = 0.0f;
    }
}

}  // namespace tr
