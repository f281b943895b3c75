// SPDX-License-Identifier: BSD-3-Clause
// LADSPA plugins: "audiodenoise_mono" and "audiodenoise_stereo" (each channel on its own).
#include <ladspa.h>

#include <new>

#include "live_denoiser.h"

namespace {

using adn_live::Controls;
using adn_live::LiveDenoiser;

// Port layout: the audio inputs, the audio outputs, then the controls. The stock LADSPA
// hosts (PulseAudio's module, sox) take a fixed list of control values, so the ports stay
// as they are: the speech gate and the speech probability are the LV2 plugins'.
enum ControlPort : unsigned long { kAttenuation = 0, kFloor, kBypass, kLatency, kControlCount };

// Everything one plugin handle holds. It owns the denoiser and frees it in cleanup(); the other
// pointers are the host's buffers, null until connect_port() fills them.
struct Instance {
    LiveDenoiser* denoiser = nullptr;
    unsigned channels = 0;
    const LADSPA_Data* in[adn_live::kMaxChannels] = {};
    LADSPA_Data* out[adn_live::kMaxChannels] = {};
    // Sized by kLatency, so it has slots for the three input controls that precede that port. The
    // latency port is written rather than read and has its own pointer below.
    const LADSPA_Data* control[kLatency] = {};
    LADSPA_Data* latency = nullptr;
};

LADSPA_Handle instantiate(const LADSPA_Descriptor* descriptor, unsigned long sample_rate) {
    auto* self = new (std::nothrow) Instance;
    if (!self) return nullptr;
    // Points at the channels member of the Variant that owns this descriptor, which lets one
    // instantiate() serve both the mono and the stereo plugin.
    self->channels = *static_cast<const unsigned*>(descriptor->ImplementationData);
    self->denoiser = LiveDenoiser::create(static_cast<double>(sample_rate), self->channels);
    // A rate outside the accepted range, a model that fails to load or a lack of memory all end
    // here, and the null handle tells the host that instantiation failed.
    if (!self->denoiser) {
        delete self;
        return nullptr;
    }
    return self;
}

// Port numbers run through inputs, outputs and controls, so their meaning depends on the channel
// count. With two channels, ports 0 and 1 are inputs, 2 and 3 outputs, 4 to 6 the input controls
// and 7 the latency; with one channel the controls start at 2. Higher numbers are ignored.
void connect_port(LADSPA_Handle handle, unsigned long port, LADSPA_Data* data) {
    auto* self = static_cast<Instance*>(handle);
    const unsigned long n = self->channels;
    if (port < n) {
        self->in[port] = data;
    } else if (port < 2 * n) {
        self->out[port - n] = data;
    } else if (port - 2 * n < kLatency) {
        // Keeps just the address: the value behind it is read afresh by each run(), so the host
        // can change it between blocks.
        self->control[port - 2 * n] = data;
    } else if (port - 2 * n == kLatency) {
        self->latency = data;
        // The latency is known once the denoiser exists, so a host can read it before the first
        // block.
        if (data) *data = static_cast<LADSPA_Data>(self->denoiser->latency());
    }
}

void activate(LADSPA_Handle handle) { static_cast<Instance*>(handle)->denoiser->activate(); }

// Controls starts out with the default settings, and each connected port overrides its field. A
// port left unconnected therefore acts at its default, and the gate fields, which have no port
// here, keep the gate off.
void run(LADSPA_Handle handle, unsigned long frames) {
    auto* self = static_cast<Instance*>(handle);
    Controls controls;
    if (self->control[kAttenuation]) controls.attenuation_limit_db = *self->control[kAttenuation];
    if (self->control[kFloor]) controls.low_band_floor = *self->control[kFloor];
    if (self->control[kBypass]) controls.bypass = *self->control[kBypass];
    // Processes nothing if an audio buffer is still null. Out-of-range and NaN control values are
    // dealt with in there too, so they are passed on raw.
    self->denoiser->run(self->in, self->out, static_cast<uint32_t>(frames), controls);
    if (self->latency) *self->latency = static_cast<LADSPA_Data>(self->denoiser->latency());
}

// The denoiser goes first because the only pointer to it lives in the instance.
void cleanup(LADSPA_Handle handle) {
    auto* self = static_cast<Instance*>(handle);
    delete self->denoiser;
    delete self;
}

constexpr LADSPA_PortRangeHintDescriptor kBounded = LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE;

// LADSPA states a default only as a fixed point of a port's range: its ends, a quarter, a
// half or three quarters of the way (hosts compute the value). The defaults are the streaming
// API's, so the build checks that each is one of these points.
constexpr bool close_to(float a, float b) {
    // Written out by hand because std::fabs is not usable in constant expressions before C++23.
    // The tolerance scales with b: for 75 it is 0.000075, and for 0 only an exact match passes.
    const float d = a > b ? a - b : b - a;
    return d <= 1e-6f * (b > 0 ? b : -b);
}
// The ends are compared exactly and before the inner points, which allow for rounding. On a range
// of 0 to 100, a value of 25 gives LOW and 75 gives HIGH, while 60 gives NONE and so stops the
// build at the assertions below.
constexpr LADSPA_PortRangeHintDescriptor default_hint(float lo, float hi, float value) {
    return value == lo                                ? LADSPA_HINT_DEFAULT_MINIMUM
           : value == hi                              ? LADSPA_HINT_DEFAULT_MAXIMUM
           : close_to(value, lo * 0.75f + hi * 0.25f) ? LADSPA_HINT_DEFAULT_LOW
           : close_to(value, lo * 0.5f + hi * 0.5f)   ? LADSPA_HINT_DEFAULT_MIDDLE
           : close_to(value, lo * 0.25f + hi * 0.75f) ? LADSPA_HINT_DEFAULT_HIGH
                                                      : LADSPA_HINT_DEFAULT_NONE;
}
// An API default at or above the top of the range has already been capped to that top, so it comes
// out as MAXIMUM.
constexpr LADSPA_PortRangeHintDescriptor kAttenuationDefaultHint =
    default_hint(adn_live::kAttenuationMinDb, adn_live::kAttenuationMaxDb, adn_live::kAttenuationDefaultDb);
constexpr LADSPA_PortRangeHintDescriptor kFloorDefaultHint =
    default_hint(adn_live::kFloorMin, adn_live::kFloorMax, adn_live::kFloorDefault);
static_assert(kAttenuationDefaultHint != LADSPA_HINT_DEFAULT_NONE,
              "LADSPA cannot state the attenuation limit's default: make it 0, 25, 50, 75 or 100 dB or no limit");
static_assert(kFloorDefaultHint != LADSPA_HINT_DEFAULT_NONE,
              "LADSPA cannot state the low-band floor's default: make it an end, a quarter, a half or three "
              "quarters of the floor's range (plugins/settings.cmake)");

// One plugin's descriptor together with the arrays it points to. The descriptor holds addresses of
// this object's own members, so a copied or moved Variant would still point into the old one; keep
// each where it was built.
struct Variant {
    // Room for the stereo layout: 2 * 2 audio ports and 4 controls make 8. Mono fills the first 6.
    static constexpr unsigned long kMaxPorts = 2 * adn_live::kMaxChannels + kControlCount;
    LADSPA_PortDescriptor port_descriptors[kMaxPorts] = {};
    const char* port_names[kMaxPorts] = {};
    LADSPA_PortRangeHint hints[kMaxPorts] = {};
    LADSPA_Descriptor descriptor = {};

    unsigned channels;

    Variant(unsigned long id, const char* label, const char* name, unsigned channel_count,
            const char* const* audio_names)
        : channels(channel_count) {
        const unsigned long n = channels;
        // audio_names must hold 2 * n entries, all inputs before all outputs. The hints of audio
        // ports stay zero, which declares no range.
        for (unsigned long c = 0; c < n; ++c) {
            port_descriptors[c] = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
            port_descriptors[n + c] = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;
            port_names[c] = audio_names[c];
            port_names[n + c] = audio_names[n + c];
        }
        const unsigned long k = 2 * n;
        port_descriptors[k + kAttenuation] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
        port_names[k + kAttenuation] = "Attenuation limit (dB)";
        hints[k + kAttenuation] = {kBounded | kAttenuationDefaultHint, adn_live::kAttenuationMinDb,
                                   adn_live::kAttenuationMaxDb};
        port_descriptors[k + kFloor] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
        port_names[k + kFloor] = "Low-band floor";
        hints[k + kFloor] = {kBounded | kFloorDefaultHint, adn_live::kFloorMin, adn_live::kFloorMax};
        port_descriptors[k + kBypass] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
        port_names[k + kBypass] = "Bypass";
        // A toggled port carries no bounded flags, so hosts do not go by the 0 and 1 given here as
        // limits.
        hints[k + kBypass] = {LADSPA_HINT_TOGGLED | LADSPA_HINT_DEFAULT_0, 0.0f, 1.0f};
        // Hosts that compensate plugin delay look for an output control port named "latency".
        port_descriptors[k + kLatency] = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL;
        port_names[k + kLatency] = "latency";
        hints[k + kLatency] = {0, 0.0f, 0.0f};

        descriptor.UniqueID = id;
        descriptor.Label = label;
        // A promise to the host about run(): work added to that path must not allocate, lock or
        // block. Loading the model belongs in instantiate().
        descriptor.Properties = LADSPA_PROPERTY_HARD_RT_CAPABLE;
        descriptor.Name = name;
        descriptor.Maker = "audiodenoise";
        descriptor.Copyright = "BSD-3-Clause";
        descriptor.PortCount = k + kControlCount;
        descriptor.PortDescriptors = port_descriptors;
        descriptor.PortNames = port_names;
        descriptor.PortRangeHints = hints;
        descriptor.ImplementationData = &channels;
        // The callbacks not set here, such as deactivate and run_adding, stay null, which LADSPA
        // allows for optional ones.
        descriptor.instantiate = instantiate;
        descriptor.connect_port = connect_port;
        descriptor.activate = activate;
        descriptor.run = run;
        descriptor.cleanup = cleanup;
    }
};

// Inputs first, then outputs, as the Variant constructor indexes them.
const char* const kMonoPorts[] = {"Input", "Output"};
const char* const kStereoPorts[] = {"Input (Left)", "Input (Right)", "Output (Left)", "Output (Right)"};

}  // namespace

#ifdef _WIN32
#define ADN_LADSPA_EXPORT __declspec(dllexport)
#else
// Keeps the entry point visible to dlsym even in a build that hides symbols by default.
#define ADN_LADSPA_EXPORT __attribute__((visibility("default")))
#endif

// The statics are built on the first call and stay at a fixed address afterwards, so hosts can
// keep the returned pointers while the library is loaded. Hosts count up from 0 until they get
// null, so the indices must have no gaps.
extern "C" ADN_LADSPA_EXPORT const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
    static const Variant mono(ADN_LIVE_LADSPA_ID_MONO, "audiodenoise_mono", "audiodenoise noise suppressor (mono)", 1,
                              kMonoPorts);
    static const Variant stereo(ADN_LIVE_LADSPA_ID_STEREO, "audiodenoise_stereo",
                                "audiodenoise noise suppressor (stereo)", 2, kStereoPorts);
    switch (index) {
    case 0: return &mono.descriptor;
    case 1: return &stereo.descriptor;
    default: return nullptr;
    }
}
