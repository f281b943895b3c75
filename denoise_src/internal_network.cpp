// SPDX-License-Identifier: BSD-3-Clause
#include "internal_network.h"

#include <new>
#include <vector>

#include "network.h"

namespace engine {

// Adapts the network library in tr to the GainNetwork interface that HopCore drives. A model is
// first loaded from a file or from memory into a shared, read-only holder of its weights, and
// makeNetwork then builds networks from it, so several can share one set of weights. Library
// statuses are translated to LoadStatus, and running out of memory is turned into an error text
// and a failed result.
class SharedModel {
public:
    explicit SharedModel(std::shared_ptr<const tr::SharedModel> w) : weights(std::move(w)) {}
    std::shared_ptr<const tr::SharedModel> weights;  // one copy, read by every network
};

namespace {

LoadStatus fromTr(tr::Status st) {
    switch (st) {
    case tr::kOk: return LoadStatus::Ok;
    case tr::kErrArgument: return LoadStatus::Argument;
    case tr::kErrIo: return LoadStatus::Io;
    case tr::kErrMemory: return LoadStatus::Memory;
    // Any status without a case of its own is reported as a bad model, including one added to the
    // library later.
    default: return LoadStatus::BadModel;
    }
}

class InternalNetwork final : public GainNetwork {
public:
    // net must not be null. The initialisers read net_, not the moved-from parameter, so net_ has
    // to stay declared before bins_ and speech_.
    explicit InternalNetwork(std::unique_ptr<tr::Network> net)
        : net_(std::move(net)),
          bins_(static_cast<int32_t>(net_->model().binCount())),
          speech_(net_->model().hasSpeech()) {}
    bool apply(const float* features, float* gains) noexcept override {
        net_->apply(features, gains);
        // Always true, so HopCore::process does not take its failure path with this class.
        return true;
    }
    void reset() noexcept override { net_->reset(); }
    int32_t binCount() const noexcept override { return bins_; }
    bool hasSpeechProbability() const noexcept override { return speech_; }
    bool applyHeads(const float* features, const float* binPower, float* gains, float* binGains,
                    float* speech) noexcept override {
        net_->applyHeads(features, binPower, gains, binGains, speech);
        return true;
    }

private:
    std::unique_ptr<tr::Network> net_;  // holds its model's weights alive
    int32_t bins_;
    bool speech_;
};

}  // namespace

namespace {

// Runs one of the network library's loaders and wraps what it made.
template <typename Load>
LoadStatus wrapLoad(std::shared_ptr<const SharedModel>& out, std::string& error, Load load) {
    // Covers both the loader and the allocation of the holder; exceptions other than bad_alloc
    // pass through. out is assigned only after success.
    try {
        std::shared_ptr<const tr::SharedModel> weights;
        const tr::Status st = load(weights);
        if (st != tr::kOk) return fromTr(st);
        out = std::make_shared<const SharedModel>(std::move(weights));
        return LoadStatus::Ok;
    } catch (const std::bad_alloc&) {
        error = "out of memory loading the model";
        return LoadStatus::Memory;
    }
}

}  // namespace

LoadStatus loadModelFile(const char* path, std::shared_ptr<const SharedModel>& out, std::string& error) {
    // Dropped first, so every failure leaves out empty and a caller's earlier model is not kept.
    out.reset();
    if (path == nullptr || *path == '\0') {
        error = "no model path";
        return LoadStatus::Argument;
    }
    return wrapLoad(out, error,
                    [&](std::shared_ptr<const tr::SharedModel>& w) { return tr::loadSharedModelFile(path, w, error); });
}

LoadStatus loadModelMemory(const void* data, size_t size, std::shared_ptr<const SharedModel>& out, std::string& error) {
    out.reset();
    if (data == nullptr || size == 0) {
        error = "no model bytes";
        return LoadStatus::Argument;
    }
    return wrapLoad(out, error, [&](std::shared_ptr<const tr::SharedModel>& w) {
        // error is captured by reference, so the loader's own message reaches the caller.
        return tr::loadSharedModelMemory(data, size, w, error);
    });
}

// Returns null on failure. The wrapper is built only once create has reported success, as its
// constructor reads the model through the network.
std::unique_ptr<GainNetwork> makeNetwork(const std::shared_ptr<const SharedModel>& model, std::string& error) {
    if (model == nullptr) {
        error = "no model";
        return nullptr;
    }
    try {
        std::unique_ptr<tr::Network> net;
        if (tr::Network::create(model->weights, net, error) != tr::kOk) return nullptr;
        return std::unique_ptr<GainNetwork>(new InternalNetwork(std::move(net)));
    } catch (const std::bad_alloc&) {
        error = "out of memory building the network";
        return nullptr;
    }
}

}  // namespace engine
