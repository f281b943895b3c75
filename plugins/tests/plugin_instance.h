// SPDX-License-Identifier: BSD-3-Clause
// One instance of a built plugin, LADSPA or LV2, driven through the format's C interface as
// a host does (dlopen, descriptor, instantiate, connect, run); both formats lay their ports
// out alike: audio inputs, audio outputs, attenuation limit, low-band floor, bypass, latency,
// then (LV2 only) the speech gate, gate threshold, gate hold and the speech probability.
#ifndef AUDIODENOISE_PLUGIN_INSTANCE_H
#define AUDIODENOISE_PLUGIN_INSTANCE_H

#include <dlfcn.h>
#include <ladspa.h>
#include <lv2/core/lv2.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audiodenoise_stream.h"

namespace plugin_test {

enum Port : uint32_t { kLimit = 0, kFloor, kBypass, kLatency, kGate, kGateThreshold, kGateHold, kSpeech, kPorts };

// The top of the attenuation port's range: no limit.
constexpr float kLimitMax = 100.0f;

// The ports' defaults: the streaming API's.
struct Settings {
    float limit = ADN_DEFAULT_ATTENUATION_LIMIT_DB < kLimitMax ? ADN_DEFAULT_ATTENUATION_LIMIT_DB : kLimitMax;
    float floor = ADN_DEFAULT_LOW_BAND_FLOOR;
    float bypass = 0.0f;
    float gate = 0.0f;
    float gateThreshold = 0.5f;
    float gateHoldMs = 300.0f;
};

class Instance {
public:
    Instance(bool lv2, unsigned channels, double rate) : lv2_(lv2), channels_(channels) {
        lib_ = dlopen(lv2 ? AUDIODENOISE_LV2_SO : AUDIODENOISE_LADSPA_SO, RTLD_NOW | RTLD_LOCAL);
        if (!lib_) return;
        const unsigned index = channels - 1;
        if (lv2) {
            auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(lib_, "lv2_descriptor"));
            lv2d_ = entry ? entry(index) : nullptr;
            if (lv2d_) handle_ = lv2d_->instantiate(lv2d_, rate, AUDIODENOISE_LV2_BUNDLE "/", nullptr);
        } else {
            auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(lib_, "ladspa_descriptor"));
            ladspad_ = entry ? entry(index) : nullptr;
            if (ladspad_) handle_ = ladspad_->instantiate(ladspad_, static_cast<unsigned long>(rate));
        }
        if (!handle_) return;
        for (unsigned p = 0; p < (lv2 ? kPorts : kLatency + 1); ++p) connect(2 * channels + p, &control_[p]);
    }
    ~Instance() {
        if (handle_) lv2_ ? lv2d_->cleanup(handle_) : ladspad_->cleanup(handle_);
        if (lib_) dlclose(lib_);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool ok() const { return handle_ != nullptr; }
    void connect(uint32_t port, float* data) {
        lv2_ ? lv2d_->connect_port(handle_, port, data) : ladspad_->connect_port(handle_, port, data);
    }
    void activate() { lv2_ ? lv2d_->activate(handle_) : ladspad_->activate(handle_); }
    void deactivate() {
        if (lv2_ ? lv2d_->deactivate != nullptr : ladspad_->deactivate != nullptr)
            lv2_ ? lv2d_->deactivate(handle_) : ladspad_->deactivate(handle_);
    }
    void set(const Settings& s) {
        control_[kLimit] = s.limit;
        control_[kFloor] = s.floor;
        control_[kBypass] = s.bypass;
        control_[kGate] = s.gate;
        control_[kGateThreshold] = s.gateThreshold;
        control_[kGateHold] = s.gateHoldMs;
    }
    float latency() const { return control_[kLatency]; }
    float speech() const { return control_[kSpeech]; }

    // Runs frames frames of planar audio at in[c] + offset into out[c] + offset.
    void run(std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out, size_t offset, size_t frames) {
        for (unsigned c = 0; c < channels_; ++c) {
            connect(c, in[c].data() + offset);
            connect(channels_ + c, out[c].data() + offset);
        }
        run_connected(frames);
    }
    // Runs frames frames on the buffers connected last.
    void run_connected(size_t frames) {
        lv2_ ? lv2d_->run(handle_, static_cast<uint32_t>(frames)) : ladspad_->run(handle_, frames);
    }

private:
    bool lv2_;
    unsigned channels_;
    void* lib_ = nullptr;
    const LV2_Descriptor* lv2d_ = nullptr;
    const LADSPA_Descriptor* ladspad_ = nullptr;
    void* handle_ = nullptr;
    float control_[kPorts] = {Settings{}.limit, Settings{}.floor, 0.0f, -1.0f, 0.0f, 0.5f, 300.0f, -2.0f};
};

using Planar = std::vector<std::vector<float>>;

}  // namespace plugin_test

#endif
