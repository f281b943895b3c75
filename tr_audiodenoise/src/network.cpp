// SPDX-License-Identifier: BSD-3-Clause
#include "network.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "kernels.h"
#include "model_file.h"
#include "tr_audiodenoise.h"

namespace tr {
namespace {

// Finds a layer's record by name with a linear scan. The list must not be empty, because the
// fallback returns its first element.
const WeightRecord& record(const LayerDesc& layer, const char* name) {
    for (const WeightRecord& rec : layer.records) {
        if (rec.name == name) return rec;
    }
    // validateModel guarantees every record exists.
    return layer.records.front();
}

// Buffers start on a 64-byte boundary (a cache line, and aligned for any vector width).
constexpr size_t kArenaAlign = 64 / sizeof(float);

}  // namespace

Status SharedModel::build(const ModelDesc& model, std::shared_ptr<const SharedModel>& out, std::string& error) {
    return build(model, simd::activeLevel(), out, error);
}

// Validation comes first because everything after it indexes layers, records and sources without
// further checks. The model is assembled in a local pointer and handed to out only when complete,
// so a failure leaves out null.
Status SharedModel::build(const ModelDesc& model, simd::Level level, std::shared_ptr<const SharedModel>& out,
                          std::string& error) {
    out.reset();
    const Status st = validateModel(model, error);
    if (st != kOk) return st;
    try {
        // The constructor is private, which rules out std::make_shared. Ownership is taken at
        // once, so an allocation failing further down frees the partly built model.
        std::shared_ptr<SharedModel> m(new SharedModel());
        m->transform_ = model.input;
        m->kernels_ = &kernelsFor(level);
        const MatVecKernels& kernels = *m->kernels_;
        m->featureCount_ = inputFeatureCount(model.input);
        m->frameInputs_ = static_cast<size_t>(model.input.frameCount) * TR_CONTRACT_BANDS;
        m->floor_ = model.input.kind == static_cast<uint32_t>(InputKind::Log10Floor);
        m->binInput_ = model.bins;
        m->binFloor_ = model.bins.kind == static_cast<uint32_t>(InputKind::Log10Floor) && model.bins.count != 0;
        m->binWidth_ = binInputWidth(model.bins);
        const uint32_t layerCount = static_cast<uint32_t>(model.layers.size());
        m->bandSource_ = bandGainLayer(model);
        m->binGainSource_ = model.outputs.binGains;
        m->speechSource_ = model.outputs.speech;
        // Layer ids run 0 for the features, 1 to layerCount for the layers, then the bin input.
        // With six layers the bin input is id 7, and without a bin input the field stays 0.
        m->binInputSource_ = model.bins.count != 0 ? layerCount + 1 : 0;

        // Counting the types first lets the vectors reserve their full size, so layers are not
        // moved while they are being added. Whatever is not Dense counts as a GRU, matching the
        // branch in the loop below.
        size_t denseCount = 0, gruCount = 0;
        for (const LayerDesc& layer : model.layers) {
            if (layer.type == static_cast<uint32_t>(LayerType::Dense))
                ++denseCount;
            else
                ++gruCount;
        }
        m->dense_.reserve(denseCount);
        m->gru_.reserve(gruCount);
        m->steps_.reserve(model.layers.size());
        m->outputSizes_.push_back(m->featureCount_);
        size_t bytes = sizeof(SharedModel) + (m->transform_.mean.size() + m->transform_.stddev.size()) * sizeof(float);
        for (size_t i = 0; i < model.layers.size(); ++i) {
            const LayerDesc& layer = model.layers[i];
            Step step;
            step.sources = layer.inputs;
            // The description names the bin input by a reserved id. Replacing it here with the
            // real one lets run() use each source directly as an index into outputs_ and
            // outputSizes_.
            for (uint32_t& id : step.sources) {
                if (id == kBinInputId) id = m->binInputSource_;
            }
            step.needed = 0;
            step.inputStride = padded(static_cast<size_t>(layerInputSize(model, i)));
            step.units = layer.units;
            const size_t inputs = static_cast<size_t>(layerInputSize(model, i));
            if (layer.type == static_cast<uint32_t>(LayerType::Dense)) {
                step.type = LayerType::Dense;
                step.index = m->dense_.size();
                m->dense_.emplace_back(inputs, static_cast<Activation>(layer.activation),
                                       WeightMatrix(record(layer, "weight"), kernels),
                                       record(layer, "bias").values.data());
                bytes += m->dense_.back().memoryBytes() + sizeof(DenseLayer);
            } else {
                step.type = LayerType::Gru;
                step.index = m->gru_.size();
                m->gru_.emplace_back(inputs, layer.units, WeightMatrix(record(layer, "weight_ih"), kernels),
                                     WeightMatrix(record(layer, "weight_hh"), kernels),
                                     record(layer, "bias_ih").values.data(), record(layer, "bias_hh").values.data());
                bytes += m->gru_.back().memoryBytes() + sizeof(GruLayer);
            }
            // The last sizeof(size_t) is this layer's entry in outputSizes_.
            bytes += sizeof(Step) + step.sources.size() * sizeof(uint32_t) + sizeof(size_t);
            m->steps_.push_back(std::move(step));
            m->outputSizes_.push_back(layer.units);
            for (const WeightRecord& rec : layer.records) m->weightCount_ += rec.values.size();
        }
        if (m->binInputSource_ != 0) {
            m->outputSizes_.push_back(m->binWidth_);
            // One float each for the mean and the standard deviation of every bin input value.
            bytes += 2 * m->binWidth_ * sizeof(float);
        }
        // Each output marks its layer, and every marked layer the layers it reads.
        const struct {
            uint32_t source;
            uint8_t output;
        } outputs[] = {
            {m->bandSource_, kBandOutput}, {m->binGainSource_, kBinOutput}, {m->speechSource_, kSpeechOutput}};
        for (const auto& o : outputs) {
            if (o.source != 0) m->steps_[o.source - 1].needed |= o.output;
        }
        // Walking backwards finishes a layer's mask before it is passed on to its sources, which
        // relies on layers reading only lower ids. For six layers where 3 gives bands, 4 speech
        // and 6 bins, with 6 reading 5, 4 reading 2, and 3 and 5 reading 1 and 2, layers 1 and 2
        // end with mask 7, layer 5 with 2 and layer 4 with 4.
        for (size_t i = m->steps_.size(); i-- > 0;) {
            for (uint32_t id : m->steps_[i].sources) {
                // Ids 0 and layerCount + 1 are the features and the bin input. They are filled by
                // run() itself and have no step to mark.
                if (id != 0 && id <= layerCount) m->steps_[id - 1].needed |= m->steps_[i].needed;
            }
        }
        m->memoryBytes_ = bytes;
        out = std::move(m);
        return kOk;
    } catch (const std::bad_alloc&) {
        error = "out of memory building the network";
        return kErrMemory;
    }
}

// Must reserve at least what Network::create() takes, buffer by buffer with the same rounding,
// since take() does no bounds check. A new buffer has to be added in both places. For dense 48 to
// 8, GRU 8 to 4 and dense 12 to 48, create() takes 48 + 56 + 36 + 60 = 200 floats before rounding.
size_t SharedModel::arenaFloats() const {
    size_t floats = padded(featureCount_) + padded(binWidth_);
    if (floor_) floats += 3 * padded(TR_CONTRACT_BANDS) + padded(transform_.floorWindows * TR_CONTRACT_BANDS);
    if (binFloor_) floats += 3 * padded(binInput_.count) + padded(binInput_.floorWindows * binInput_.count);
    for (const Step& step : steps_) {
        floats += step.inputStride;
        if (step.type == LayerType::Dense) {
            floats += padded(step.units);
        } else {
            floats += padded(step.units) + 2 * padded(3 * step.units);  // h, gi, gh
        }
    }
    return floats;
}

size_t SharedModel::stateBytes() const {
    // The four pointers per step are the members of Buffers, and kArenaAlign covers the spare
    // floats create() allocates for alignment.
    return sizeof(Network) + (arenaFloats() + kArenaAlign) * sizeof(float) + steps_.size() * sizeof(float*) * 4 +
           outputSizes_.size() * sizeof(const float*);
}

Status loadSharedModelFile(const char* path, std::shared_ptr<const SharedModel>& out, std::string& error) {
    out.reset();
    try {
        // The description lives only for this call. Its own allocations can throw while loading,
        // hence the catch here besides the one inside build().
        ModelDesc model;
        Status st = loadModelFile(path, model, error);
        if (st == kOk) st = SharedModel::build(model, out, error);
        return st;
    } catch (const std::bad_alloc&) {
        error = "out of memory loading the model";
        return kErrMemory;
    }
}

Status loadSharedModelMemory(const void* data, size_t size, std::shared_ptr<const SharedModel>& out,
                             std::string& error) {
    out.reset();
    if (data == nullptr) {
        error = "no model data";
        return kErrArgument;
    }
    try {
        ModelDesc model;
        Status st = parseModel(static_cast<const uint8_t*>(data), size, model, error);
        if (st == kOk) st = SharedModel::build(model, out, error);
        return st;
    } catch (const std::bad_alloc&) {
        error = "out of memory loading the model";
        return kErrMemory;
    }
}

// The network is filled in behind a local pointer and moved to out last, so a caller sees either a
// finished, reset stream or null.
Status Network::create(std::shared_ptr<const SharedModel> model, std::unique_ptr<Network>& out, std::string& error) {
    out.reset();
    if (!model) {
        error = "no model";
        return kErrArgument;
    }
    try {
        std::unique_ptr<Network> net(new Network(std::move(model)));
        const SharedModel& m = *net->model_;
        net->arenaFloats_ = m.arenaFloats();
        // The trailing parentheses zero the whole arena, and this matters beyond the first frame:
        // run() writes only the real columns of an input, while the kernels read the full stride
        // and need zeros in the padding.
        net->arena_.reset(new float[net->arenaFloats_ + kArenaAlign]());
        const uintptr_t base = reinterpret_cast<uintptr_t>(net->arena_.get());
        const uintptr_t alignBytes = kArenaAlign * sizeof(float);
        // Rounds the address up to a multiple of 64, for example 0x1010 to 0x1040. The shift is
        // below 64 bytes, which the kArenaAlign extra floats cover.
        float* next = reinterpret_cast<float*>((base + alignBytes - 1) / alignBytes * alignBytes);
        auto take = [&next](size_t floats) {
            float* p = next;
            next += padded(floats);
            return p;
        };
        net->features_ = take(m.featureCount_);
        net->binFeatures_ = m.binInputSource_ != 0 ? take(m.binWidth_) : nullptr;
        auto takeFloor = [&take](FloorTrack& t, size_t channels, size_t windows) {
            t.smooth = take(channels);
            t.current = take(channels);
            t.past = take(channels);
            t.windows = take(windows * channels);
        };
        if (m.floor_) takeFloor(net->bandFloor_, TR_CONTRACT_BANDS, m.transform_.floorWindows);
        if (m.binFloor_) takeFloor(net->binFloor_, m.binInput_.count, m.binInput_.floorWindows);
        net->steps_.resize(m.steps_.size());
        net->outputs_.reserve(m.outputSizes_.size());
        // outputs_ must be filled in the same id order as outputSizes_: features, the layers, then
        // the bin input. run() pairs the two by index.
        net->outputs_.push_back(net->features_);
        for (size_t i = 0; i < m.steps_.size(); ++i) {
            const SharedModel::Step& s = m.steps_[i];
            Buffers& b = net->steps_[i];
            b.input = take(s.inputStride);
            b.output = take(s.units);
            b.gi = s.type == LayerType::Gru ? take(3 * s.units) : nullptr;
            b.gh = s.type == LayerType::Gru ? take(3 * s.units) : nullptr;
            net->outputs_.push_back(b.output);
        }
        if (m.binInputSource_ != 0) net->outputs_.push_back(net->binFeatures_);
        net->stateBytes_ = m.stateBytes();
        // Zeroed memory is not a valid start for the noise floors, whose minima must begin at
        // infinity.
        net->reset();
        out = std::move(net);
        return kOk;
    } catch (const std::bad_alloc&) {
        error = "out of memory creating the network";
        return kErrMemory;
    }
}

Status Network::build(const ModelDesc& model, std::unique_ptr<Network>& out, std::string& error) {
    out.reset();
    std::shared_ptr<const SharedModel> shared;
    const Status st = SharedModel::build(model, shared, error);
    if (st != kOk) return st;
    // The only reference is moved into the network, so the model is freed together with the
    // stream.
    return create(std::move(shared), out, error);
}

// Steps that serve only other heads are skipped, so a GRU used just for speech keeps its state
// unchanged during this call, and the bin noise floor does not advance.
void Network::apply(const float* features, float* gains) noexcept {
    run(features, nullptr, SharedModel::kBandOutput);
    std::memcpy(gains, outputs_[model_->bandSource_], TR_OUTPUT_COUNT * sizeof(float));
}

void Network::applyHeads(const float* features, const float* binPower, float* gains, float* binGains,
                         float* speech) noexcept {
    const SharedModel& m = *model_;
    // The bin head needs a destination, an input and a model that has it. If one is missing,
    // binPower is not read at all.
    const bool bins = binGains != nullptr && binPower != nullptr && m.binGainSource_ != 0;
    const bool vad = speech != nullptr && m.speechSource_ != 0;
    run(features, bins ? binPower : nullptr,
        static_cast<uint8_t>(SharedModel::kBandOutput | (bins ? SharedModel::kBinOutput : 0) |
                             (vad ? SharedModel::kSpeechOutput : 0)));
    std::memcpy(gains, outputs_[m.bandSource_], TR_OUTPUT_COUNT * sizeof(float));
    // The count is the number of bins, not binWidth_, which also includes the floor inputs when
    // the model has them.
    if (bins) std::memcpy(binGains, outputs_[m.binGainSource_], m.binInput_.count * sizeof(float));
    if (vad) *speech = outputs_[m.speechSource_][0];
}

void Network::run(const float* features, const float* binPower, uint8_t wanted) noexcept {
    const SharedModel& m = *model_;
    const InputTransform& t = m.transform_;
    // With firstFrame 6 and 48 bands, reading starts at value 288, the newest of the seven frames.
    const float* frames = features + static_cast<size_t>(t.firstFrame) * TR_CONTRACT_BANDS;
    const float eps = t.eps;
    // The comparisons are written so that NaN fails the first one and becomes 0. Infinity becomes
    // FLT_MAX, whose logarithm is about 38.5, so it cannot spread through the recurrent states.
    auto logEnergy = [eps](float e) {
        e = e >= 0.0f ? e : 0.0f;  // also catches NaN
        e = e <= FLT_MAX ? e : FLT_MAX;
        // In double, rounded once: the C runtimes' float log10 differ in the last bit (glibc's
        // against Windows'), their double ones only where a float cannot tell.
        return static_cast<float>(std::log10(static_cast<double>(e + eps)));
    };
    // With mean -5 and standard deviation 2, a log energy of -3 becomes 1.
    for (size_t i = 0; i < m.frameInputs_; ++i) {
        features_[i] = (logEnergy(frames[i]) - t.mean[i]) / t.stddev[i];
    }
    if (m.floor_) {
        const FloorSettings s{t.floorSmoothing, t.floorFrames, t.floorWindows,
                              t.floorLow,       t.floorHigh,   TR_CONTRACT_BANDS};
        // The floor values follow the frame inputs in features_, and their mean and stddev entries
        // sit at the same offset.
        const size_t at = m.frameInputs_;
        // Tracking takes the last frame whatever firstFrame is, so the floor advances by exactly
        // one frame per call.
        trackFloor(bandFloor_, s, features + static_cast<size_t>(TR_CONTRACT_FRAMES - 1) * TR_CONTRACT_BANDS, logEnergy,
                   t.mean.data() + at, t.stddev.data() + at, features_ + at);
    }
    flushTiny(features_, m.featureCount_);
    if (binPower != nullptr) {
        const BinInput& bins = m.binInput_;
        const float binEps = bins.eps;
        auto logPower = [binEps](float p) {
            p = p >= 0.0f ? p : 0.0f;  // also catches NaN
            p = p <= FLT_MAX ? p : FLT_MAX;
            return static_cast<float>(std::log10(static_cast<double>(p + binEps)));  // as logEnergy
        };
        for (size_t k = 0; k < bins.count; ++k)
            binFeatures_[k] = (logPower(binPower[k]) - bins.mean[k]) / bins.stddev[k];
        if (m.binFloor_) {
            const FloorSettings s{bins.floorSmoothing, bins.floorFrames, bins.floorWindows,
                                  bins.floorLow,       bins.floorHigh,   bins.count};
            trackFloor(binFloor_, s, binPower, logPower, bins.mean.data() + bins.count, bins.stddev.data() + bins.count,
                       binFeatures_ + bins.count);
        }
        flushTiny(binFeatures_, m.binWidth_);
    }

    // Steps run in id order, so a source with a lower id already holds this frame's output.
    for (size_t i = 0; i < m.steps_.size(); ++i) {
        const SharedModel::Step& s = m.steps_[i];
        // A skipped step keeps the output, and for a GRU the state, of the last call that ran it.
        if ((s.needed & wanted) == 0) continue;
        const Buffers& b = steps_[i];
        // Sources are packed without gaps in their listed order: outputs of 8 and 4 values fill
        // places 0 to 7 and 8 to 11. Changing the order would pair values with the wrong weight
        // columns.
        float* dst = b.input;
        for (uint32_t id : s.sources) {
            const size_t n = m.outputSizes_[id];
            std::memcpy(dst, outputs_[id], n * sizeof(float));
            dst += n;
        }
        if (s.type == LayerType::Dense) {
            m.dense_[s.index].compute(b.input, b.output);
        } else {
            // b.output is both the previous state and the new one, so each call moves the GRU one
            // frame on.
            m.gru_[s.index].compute(b.input, b.output, b.gi, b.gh);
        }
    }
}

// The floor is the minimum of the smoothed log value over the window in progress and the last
// finished ones. With 25 frames and 6 windows it spans 151 to 175 frames once the windows are
// full. Keeping one minimum per window avoids storing every frame.
template <typename LogValue>
void Network::trackFloor(FloorTrack& track, const FloorSettings& s, const float* newest, LogValue logValue,
                         const float* mean, const float* stddev, float* out) noexcept {
    const size_t n = s.channels;
    const bool first = track.seen == 0;
    for (size_t c = 0; c < n; ++c) {
        const float p = logValue(newest[c]);
        // The first frame seeds the smoother directly, so whatever the buffer held before a reset
        // is never read. Later, with smoothing 0.5, an old value of -4 and a new one of -2 give
        // -3.
        const float sm = first ? p : track.smooth[c] + s.smoothing * (p - track.smooth[c]);
        track.smooth[c] = sm;
        track.current[c] = std::min(track.current[c], sm);
        // The unsmoothed value is compared with a floor that already includes this frame, so the
        // first frame gives 0. A sudden drop can go negative: from -2 to -6 with smoothing 0.5 the
        // floor reaches -4 and the result is -2.
        const float above = p - std::min(track.current[c], track.past[c]);
        const float v = std::min(std::max(above, s.low), s.high);
        out[c] = (v - mean[c]) / stddev[c];
    }
    ++track.seen;
    // frames must not be 0 here, nor windows in the slot computation below.
    if (track.seen % s.frames != 0) return;
    // A window is finished: its minimum replaces the oldest one's.
    const size_t slot = static_cast<size_t>((track.seen / s.frames - 1) % s.windows);
    // With 25 frames and 6 windows, frame 25 fills slot 0, frame 150 slot 5, and frame 175
    // overwrites slot 0, the oldest.
    std::memcpy(track.windows + slot * n, track.current, n * sizeof(float));
    // The overwritten window may have held the overall minimum, so it is recomputed from all
    // slots, once per window rather than per frame. Slots not yet filled hold infinity and do not
    // affect it.
    for (size_t c = 0; c < n; ++c) {
        float past = track.windows[c];
        for (size_t w = 1; w < s.windows; ++w) past = std::min(past, track.windows[w * n + c]);
        track.past[c] = past;
        // The finished window now counts through past, and infinity lets the next frame's value
        // become the new minimum.
        track.current[c] = INFINITY;
    }
}

// smooth is left alone, because seen == 0 makes trackFloor() overwrite it before reading it.
void Network::clearFloor(FloorTrack& track, const FloorSettings& s) noexcept {
    std::fill(track.current, track.current + s.channels, INFINITY);
    std::fill(track.past, track.past + s.channels, INFINITY);
    std::fill(track.windows, track.windows + s.windows * s.channels, INFINITY);
    track.seen = 0;
}

// Brings the stream back to its state after create() without allocating. The zeroed arena padding
// is not touched and stays valid.
void Network::reset() noexcept {
    // Outputs and recurrent states; inputs and scratch are rewritten before each read.
    for (size_t i = 0; i < steps_.size(); ++i) {
        std::memset(steps_[i].output, 0, model_->steps_[i].units * sizeof(float));
    }
    const SharedModel& m = *model_;
    if (m.floor_) {
        const InputTransform& t = m.transform_;
        // clearFloor() uses only the channel and window counts, which must match the sizes
        // create() took for this track.
        clearFloor(bandFloor_,
                   {t.floorSmoothing, t.floorFrames, t.floorWindows, t.floorLow, t.floorHigh, TR_CONTRACT_BANDS});
    }
    if (m.binFloor_) {
        const BinInput& b = m.binInput_;
        clearFloor(binFloor_, {b.floorSmoothing, b.floorFrames, b.floorWindows, b.floorLow, b.floorHigh, b.count});
    }
}

}  // namespace tr
