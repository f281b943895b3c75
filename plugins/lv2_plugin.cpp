// SPDX-License-Identifier: BSD-3-Clause
// LV2 plugins ADN_LIVE_LV2_URI_MONO and ADN_LIVE_LV2_URI_STEREO (each channel on its own);
// their ports are described in lv2/audiodenoise.ttl.in, in the same order as here.
#include <lv2/core/lv2.h>

#include <new>

#include "live_denoiser.h"

namespace {

using adn_live::Controls;
using adn_live::LiveDenoiser;

// These values are offsets from the first control port, so reordering them breaks the match with
// the port description. The outputs, kLatency and kSpeech, sit among the inputs.
enum ControlPort : uint32_t {
    kAttenuation = 0,
    kFloor,
    kBypass,
    kLatency,
    kGate,
    kGateThreshold,
    kGateHold,
    kSpeech,
    kControlCount
};

struct Instance {
    LiveDenoiser* denoiser = nullptr;
    uint32_t channels = 0;
    const float* in[adn_live::kMaxChannels] = {};
    float* out[adn_live::kMaxChannels] = {};
    // The slots at kLatency and kSpeech stay null, since connect_port() sends those two ports to
    // the pointers below.
    const float* control[kControlCount] = {};  // the input ones
    float* latency = nullptr;
    float* speech = nullptr;
};

// An LV2 descriptor has no field for private data, so the channel count is compiled in and each
// plugin gets its own instantiation. The bundle path and host features are not used.
template <uint32_t Channels>
LV2_Handle instantiate(const LV2_Descriptor*, double sample_rate, const char*, const LV2_Feature* const*) {
    auto* self = new (std::nothrow) Instance;
    if (!self) return nullptr;
    self->channels = Channels;
    self->denoiser = LiveDenoiser::create(sample_rate, Channels);
    if (!self->denoiser) {
        delete self;
        return nullptr;
    }
    return self;
}

// With two channels the controls start at port 4, putting latency at 7 and speech probability at
// 11. Both outputs are tested before the general range check, which would otherwise store them as
// input controls.
void connect_port(LV2_Handle handle, uint32_t port, void* data) {
    auto* self = static_cast<Instance*>(handle);
    const uint32_t n = self->channels;
    if (port < n) {
        self->in[port] = static_cast<const float*>(data);
    } else if (port < 2 * n) {
        self->out[port - n] = static_cast<float*>(data);
    } else if (port - 2 * n == kLatency) {
        self->latency = static_cast<float*>(data);
        if (self->latency) *self->latency = static_cast<float>(self->denoiser->latency());
    } else if (port - 2 * n == kSpeech) {
        self->speech = static_cast<float*>(data);
        // Gives the port a value before the first block; it is -1 when the model has no speech
        // probability.
        if (self->speech) *self->speech = self->denoiser->speech_probability();
    } else if (port - 2 * n < kControlCount) {
        self->control[port - 2 * n] = static_cast<const float*>(data);
    }
}

void activate(LV2_Handle handle) { static_cast<Instance*>(handle)->denoiser->activate(); }

void run(LV2_Handle handle, uint32_t frames) {
    auto* self = static_cast<Instance*>(handle);
    // Starts from the defaults, so an unconnected control port behaves as if set to its default.
    Controls controls;
    if (self->control[kAttenuation]) controls.attenuation_limit_db = *self->control[kAttenuation];
    if (self->control[kFloor]) controls.low_band_floor = *self->control[kFloor];
    if (self->control[kBypass]) controls.bypass = *self->control[kBypass];
    if (self->control[kGate]) controls.gate = *self->control[kGate];
    if (self->control[kGateThreshold]) controls.gate_threshold = *self->control[kGateThreshold];
    if (self->control[kGateHold]) controls.gate_hold_ms = *self->control[kGateHold];
    self->denoiser->run(self->in, self->out, frames, controls);
    if (self->latency) *self->latency = static_cast<float>(self->denoiser->latency());
    // Read after the denoiser has run, so that the value belongs to the block just put out.
    if (self->speech) *self->speech = self->denoiser->speech_probability();
}

void cleanup(LV2_Handle handle) {
    auto* self = static_cast<Instance*>(handle);
    delete self->denoiser;
    delete self;
}

// Null for every URI: the plugin offers no extension interfaces.
const void* extension_data(const char*) { return nullptr; }

// The null between run and cleanup is the deactivate slot, so hosts must test it before calling.
const LV2_Descriptor kMono = {ADN_LIVE_LV2_URI_MONO, instantiate<1>, connect_port, activate, run, nullptr, cleanup,
                              extension_data};
const LV2_Descriptor kStereo = {ADN_LIVE_LV2_URI_STEREO, instantiate<2>, connect_port, activate, run, nullptr, cleanup,
                                extension_data};

}  // namespace

// The index picks the plugin, and null past the last one ends the host's enumeration. Both
// descriptors are constants with static storage, so the pointers hold while the library is loaded.
extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    switch (index) {
    case 0: return &kMono;
    case 1: return &kStereo;
    default: return nullptr;
    }
}
