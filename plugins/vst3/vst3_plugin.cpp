// SPDX-License-Identifier: BSD-3-Clause
// The VST 3 plugin: one audio effect class, mono or stereo (each channel denoised on its
// own), whose component is its own edit controller. Parameters: attenuation limit, low-band
// floor, bypass, the speech gate (on, threshold, hold), and the voice activity as an output.
// The state is the inputs; the latency is the denoiser's.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "live_denoiser.h"
#include "vst3_interfaces.h"

#if defined(_WIN32)
#include <windows.h>
#define ADN_VST3_EXPORT  // exports.def names them
#else
#define ADN_VST3_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using namespace vst3;
using adn_live::Controls;
using adn_live::LiveDenoiser;

constexpr Uid kClassId{{ADN_VST3_CLASS_ID}};
constexpr const char* kName = "audiodenoise";
constexpr const char* kVendor = "audiodenoise";
constexpr const char* kUrl = ADN_VST3_URL;
constexpr const char* kSubCategories = "Fx|Restoration";
constexpr const char* kVersion = ADN_VST3_VERSION;
constexpr const char* kSdkVersion = "VST 3.7.5";

// ---- Parameters --------------------------------------------------------------------------

// The identifiers are part of saved sessions and automation: never renumber them. Every
// parameter but the voice-activity output is an input; the inputs make the state.
enum Param : ParamID {
    kLimit = 0,
    kFloor = 1,
    kBypass = 2,
    kVoiceActivity = 3,
    kGate = 4,
    kGateThreshold = 5,
    kGateHold = 6
};
constexpr ParamID kParamCount = 7;
constexpr ParamID kInputs[] = {kLimit, kFloor, kBypass, kGate, kGateThreshold, kGateHold};
constexpr ParamID kInputCount = sizeof kInputs / sizeof kInputs[0];

constexpr bool is_input(ParamID id) { return id < kParamCount && id != kVoiceActivity; }

struct ParamSpec {
    const char* title;
    const char* short_title;
    const char* units;
    float min, max, fallback;
    int32 steps;
    int32 flags;
};

constexpr ParamSpec kParams[kParamCount] = {
    {"Attenuation limit", "Limit", "dB", adn_live::kAttenuationMinDb, adn_live::kAttenuationMaxDb,
     adn_live::kAttenuationDefaultDb, 0, ParameterInfo::kCanAutomate},
    {"Low-band floor", "Floor", "", adn_live::kFloorMin, adn_live::kFloorMax, adn_live::kFloorDefault, 0,
     ParameterInfo::kCanAutomate},
    {"Bypass", "Bypass", "", 0.0f, 1.0f, 0.0f, 1, ParameterInfo::kCanAutomate | ParameterInfo::kIsBypass},
    // The speech probability of the block's output, 0..1 (0 with a model without one).
    {"Voice activity", "Voice", "", 0.0f, 1.0f, 0.0f, 0, ParameterInfo::kIsReadOnly},
    // The streaming API's speech gate: after the hold below the threshold the output goes
    // down to the attenuation limit. A model without a speech probability keeps it open.
    {"Speech gate", "Gate", "", 0.0f, 1.0f, 0.0f, 1, ParameterInfo::kCanAutomate},
    {"Gate threshold", "Threshold", "", 0.0f, 1.0f, adn_live::kGateThresholdDefault, 0, ParameterInfo::kCanAutomate},
    {"Gate hold", "Hold", "ms", 0.0f, adn_live::kGateHoldMaxMs, adn_live::kGateHoldDefaultMs, 0,
     ParameterInfo::kCanAutomate},
};

double to_plain(ParamID id, double normalized) {
    const ParamSpec& p = kParams[id];
    const double v = std::clamp(normalized, 0.0, 1.0);
    if (p.steps > 0) return p.min + std::round(v * p.steps) / p.steps * (p.max - p.min);
    return p.min + v * (p.max - p.min);
}

double to_normalized(ParamID id, double plain) {
    const ParamSpec& p = kParams[id];
    return std::clamp((plain - p.min) / (static_cast<double>(p.max) - p.min), 0.0, 1.0);
}

// The field of an input parameter.
float& control_of(Controls& c, ParamID id) {
    switch (id) {
    case kLimit: return c.attenuation_limit_db;
    case kFloor: return c.low_band_floor;
    case kGate: return c.gate;
    case kGateThreshold: return c.gate_threshold;
    case kGateHold: return c.gate_hold_ms;
    default: return c.bypass;
    }
}

float control_of(const Controls& c, ParamID id) { return control_of(const_cast<Controls&>(c), id); }

Controls default_controls() {
    Controls c;
    for (ParamID id : kInputs) control_of(c, id) = kParams[id].fallback;
    return c;
}

// ---- State -------------------------------------------------------------------------------
// "ADNV", a format version, then the inputs' plain values as little-endian 32-bit floats in
// the order of kInputs. Version 1 (before the gate) holds the first three; the gate's take
// their defaults when it is restored.
constexpr char kStateMagic[4] = {'A', 'D', 'N', 'V'};
constexpr uint32 kStateVersion = 2;
constexpr int32 kStateHeader = 8;
constexpr int32 kStateSize = kStateHeader + 4 * static_cast<int32>(kInputCount);

// The inputs a state of this version holds; 0 for a version this plugin does not know.
constexpr ParamID inputs_in_version(uint32 version) {
    return version == 1 ? 3 : version == kStateVersion ? kInputCount : 0;
}

void put_u32(uint8_t* at, uint32 v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32 get_u32(const uint8_t* at) {
    uint32 v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32>(at[i]) << (8 * i);
    return v;
}

tresult write_state(IBStream* stream, const Controls& c) {
    if (!stream) return kInvalidArgument;
    uint8_t bytes[kStateSize];
    std::memcpy(bytes, kStateMagic, 4);
    put_u32(bytes + 4, kStateVersion);
    for (ParamID i = 0; i < kInputCount; ++i) {
        uint32 bits;
        float v = control_of(c, kInputs[i]);
        std::memcpy(&bits, &v, 4);
        put_u32(bytes + kStateHeader + 4 * i, bits);
    }
    int32 written = 0;
    if (stream->write(bytes, kStateSize, &written) != kResultOk || written != kStateSize) return kResultFalse;
    return kResultOk;
}

// The values of a saved state, or false when the bytes are not one: a short read, another
// format, a value that is not a number or lies outside its range.
bool read_exactly(IBStream* stream, uint8_t* bytes, int32 size) {
    for (int32 have = 0; have < size;) {
        int32 got = 0;
        if (stream->read(bytes + have, size - have, &got) != kResultOk || got <= 0 || got > size - have) return false;
        have += got;
    }
    return true;
}

bool read_state(IBStream* stream, Controls& out) {
    if (!stream) return false;
    uint8_t bytes[kStateSize];
    if (!read_exactly(stream, bytes, kStateHeader) || std::memcmp(bytes, kStateMagic, 4) != 0) return false;
    const ParamID count = inputs_in_version(get_u32(bytes + 4));
    if (count == 0 || !read_exactly(stream, bytes + kStateHeader, 4 * static_cast<int32>(count))) return false;
    Controls c = default_controls();
    for (ParamID i = 0; i < count; ++i) {
        const ParamID id = kInputs[i];
        const uint32 bits = get_u32(bytes + kStateHeader + 4 * i);
        float v;
        std::memcpy(&v, &bits, 4);
        if (!(v >= kParams[id].min && v <= kParams[id].max)) return false;
        if (kParams[id].steps > 0 && v != std::round(v)) return false;
        control_of(c, id) = v;
    }
    out = c;
    return true;
}

// ---- Strings -----------------------------------------------------------------------------

template <size_t N>
void copy_ascii(char (&dst)[N], const char* src) {
    std::strncpy(dst, src, N - 1);
    dst[N - 1] = '\0';
}

void copy_utf16(char16* dst, size_t capacity, const char* src) {
    size_t i = 0;
    for (; src[i] && i + 1 < capacity; ++i) dst[i] = static_cast<char16>(static_cast<unsigned char>(src[i]));
    dst[i] = 0;
}

// ---- The plugin --------------------------------------------------------------------------

class Plugin final : public IComponent, public IAudioProcessor, public IEditController {
public:
    Plugin() {
        const Controls d = default_controls();
        for (ParamID id = 0; id < kParamCount; ++id) {
            value_[id].store(to_normalized(id, kParams[id].fallback));
        }
        current_ = d;
    }
    ~Plugin() {
        delete denoiser_;
        if (handler_) handler_->release();
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // FUnknown
    tresult VST3_API queryInterface(const TUID interface_id, void** obj) override {
        if (!obj) return kInvalidArgument;
        *obj = nullptr;
        if (uid_equal(interface_id, FUnknown::iid) || uid_equal(interface_id, IPluginBase::iid) ||
            uid_equal(interface_id, IComponent::iid))
            *obj = static_cast<IComponent*>(this);
        else if (uid_equal(interface_id, IAudioProcessor::iid))
            *obj = static_cast<IAudioProcessor*>(this);
        else if (uid_equal(interface_id, IEditController::iid))
            *obj = static_cast<IEditController*>(this);
        else
            return kNoInterface;
        addRef();
        return kResultOk;
    }
    uint32 VST3_API addRef() override { return ++refs_; }
    uint32 VST3_API release() override {
        const uint32 left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // IPluginBase, for the component and the controller alike (the host may call both).
    tresult VST3_API initialize(FUnknown*) override { return kResultOk; }
    tresult VST3_API terminate() override {
        setComponentHandler(nullptr);
        return kResultOk;
    }

    // IComponent
    tresult VST3_API getControllerClassId(TUID) override { return kNotImplemented; }  // it is its own
    tresult VST3_API setIoMode(IoMode) override { return kResultOk; }
    int32 VST3_API getBusCount(MediaType type, BusDirection dir) override {
        return type == kAudio && (dir == kInput || dir == kOutput) ? 1 : 0;
    }
    tresult VST3_API getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override {
        if (type != kAudio || (dir != kInput && dir != kOutput) || index != 0) return kInvalidArgument;
        std::memset(&bus, 0, sizeof bus);
        bus.mediaType = kAudio;
        bus.direction = dir;
        bus.channelCount = static_cast<int32>(channels_);
        copy_utf16(bus.name, 128, dir == kInput ? "Input" : "Output");
        bus.busType = kMain;
        bus.flags = BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult VST3_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
    tresult VST3_API activateBus(MediaType type, BusDirection dir, int32 index, TBool) override {
        return type == kAudio && (dir == kInput || dir == kOutput) && index == 0 ? kResultOk : kInvalidArgument;
    }
    tresult VST3_API setActive(TBool state) override {
        if (!state) {
            active_ = false;
            return kResultOk;
        }
        if (!denoiser_) return kNotInitialized;  // setupProcessing has not been given a rate we take
        if (!active_) {
            denoiser_->activate();
            reported_ = -1.0;
        }
        active_ = true;
        return kResultOk;
    }
    // IComponent and IEditController declare setState and getState alike, so one pair
    // serves both: the controller's state is the component's, the input parameters.
    tresult VST3_API setState(IBStream* state) override {
        Controls c;
        if (!read_state(state, c)) return kResultFalse;
        for (ParamID id : kInputs) value_[id].store(to_normalized(id, control_of(c, id)));
        // process() takes the restored values up at its next block.
        state_serial_.fetch_add(1, std::memory_order_release);
        return kResultOk;
    }
    // The latest value of each parameter, whoever set it: a host may save right after it
    // set a parameter, before any block carried the change to process().
    tresult VST3_API getState(IBStream* state) override {
        Controls c;
        for (ParamID id : kInputs) control_of(c, id) = static_cast<float>(to_plain(id, value_[id].load()));
        return write_state(state, c);
    }

    // IAudioProcessor
    tresult VST3_API setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                        int32 numOuts) override {
        if ((numIns > 0 && !inputs) || (numOuts > 0 && !outputs)) return kInvalidArgument;
        if (active_ || numIns != 1 || numOuts != 1 || inputs[0] != outputs[0]) return kResultFalse;
        unsigned channels;
        if (inputs[0] == arrangement::kMono)
            channels = 1;
        else if (inputs[0] == arrangement::kStereo)
            channels = 2;
        else
            return kResultFalse;
        if (channels != channels_ && rate_ != 0) {
            LiveDenoiser* d = LiveDenoiser::create(rate_, channels);
            if (!d) return kResultFalse;
            delete denoiser_;
            denoiser_ = d;
        }
        channels_ = channels;
        return kResultOk;
    }
    tresult VST3_API getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override {
        if ((dir != kInput && dir != kOutput) || index != 0) return kInvalidArgument;
        arr = channels_ == 1 ? arrangement::kMono : arrangement::kStereo;
        return kResultOk;
    }
    tresult VST3_API canProcessSampleSize(int32 size) override {
        return size == kSample32 ? kResultTrue : kResultFalse;
    }
    uint32 VST3_API getLatencySamples() override { return denoiser_ ? denoiser_->latency() : 0; }
    tresult VST3_API setupProcessing(ProcessSetup& setup) override {
        if (active_) return kResultFalse;
        if (setup.symbolicSampleSize != kSample32) return kResultFalse;
        // The streaming API takes whole rates from 8 to 192 kHz.
        const double rate = setup.sampleRate;
        if (!(rate >= 8000.0 && rate <= 192000.0) || rate != std::floor(rate)) return kResultFalse;
        const auto whole = static_cast<uint32_t>(rate);
        if (denoiser_ && whole == rate_) return kResultOk;
        LiveDenoiser* d = LiveDenoiser::create(whole, channels_);
        if (!d) return kResultFalse;  // out of memory, or a model file AUDIODENOISE_MODEL names that cannot be read
        delete denoiser_;
        denoiser_ = d;
        rate_ = whole;
        return kResultOk;
    }
    tresult VST3_API setProcessing(TBool) override { return kResultOk; }
    tresult VST3_API process(ProcessData& data) override;
    uint32 VST3_API getTailSamples() override { return getLatencySamples(); }

    // IEditController
    // The component's state handed to the controller, which is the same object.
    tresult VST3_API setComponentState(IBStream* state) override { return setState(state); }
    int32 VST3_API getParameterCount() override { return static_cast<int32>(kParamCount); }
    tresult VST3_API getParameterInfo(int32 index, ParameterInfo& info) override {
        if (index < 0 || index >= static_cast<int32>(kParamCount)) return kInvalidArgument;
        const auto id = static_cast<ParamID>(index);
        const ParamSpec& p = kParams[id];
        std::memset(&info, 0, sizeof info);
        info.id = id;
        copy_utf16(info.title, 128, p.title);
        copy_utf16(info.shortTitle, 128, p.short_title);
        copy_utf16(info.units, 128, p.units);
        info.stepCount = p.steps;
        info.defaultNormalizedValue = to_normalized(id, p.fallback);
        info.unitId = kRootUnitId;
        info.flags = p.flags;
        return kResultOk;
    }
    tresult VST3_API getParamStringByValue(ParamID id, ParamValue normalized, String128 string) override;
    tresult VST3_API getParamValueByString(ParamID id, TChar* string, ParamValue& normalized) override;
    ParamValue VST3_API normalizedParamToPlain(ParamID id, ParamValue normalized) override {
        return id < kParamCount && !std::isnan(normalized) ? to_plain(id, normalized) : 0.0;
    }
    ParamValue VST3_API plainParamToNormalized(ParamID id, ParamValue plain) override {
        return id < kParamCount && !std::isnan(plain) ? to_normalized(id, plain) : 0.0;
    }
    ParamValue VST3_API getParamNormalized(ParamID id) override { return id < kParamCount ? value_[id].load() : 0.0; }
    tresult VST3_API setParamNormalized(ParamID id, ParamValue value) override {
        if (id >= kParamCount || std::isnan(value)) return kInvalidArgument;
        // The processor follows the host's changes in process(); this value is what the
        // controller shows and what a state saved now holds.
        value_[id].store(std::clamp(value, 0.0, 1.0));
        return kResultOk;
    }
    tresult VST3_API setComponentHandler(IComponentHandler* handler) override {
        if (handler == handler_) return kResultOk;
        if (handler) handler->addRef();
        if (handler_) handler_->release();
        handler_ = handler;
        return kResultOk;
    }
    IPlugView* VST3_API createView(FIDString) override { return nullptr; }  // hosts draw their own controls

private:
    void apply_point(ParamID id, ParamValue normalized) noexcept {
        if (std::isnan(normalized)) return;  // keep the last good value
        const double v = std::clamp(normalized, 0.0, 1.0);
        control_of(current_, id) = static_cast<float>(to_plain(id, v));
        value_[id].store(v, std::memory_order_relaxed);
    }
    void run(ProcessData& data, int32 from, int32 to) noexcept;
    // The block's speech probability, to the host as the voice-activity output (at the
    // block's last frame, when it changed) and to the controller.
    void report_voice_activity(ProcessData& data) noexcept {
        const float p = denoiser_->speech_probability();
        if (p < 0.0f) return;  // a model without one
        const double v = std::min(1.0, static_cast<double>(p));
        value_[kVoiceActivity].store(v, std::memory_order_relaxed);
        if (v == reported_ || !data.outputParameterChanges) return;
        int32 index = 0;
        IParamValueQueue* q = data.outputParameterChanges->addParameterData(kVoiceActivity, index);
        if (q && q->addPoint(data.numSamples - 1, v, index) == kResultOk) reported_ = v;
    }
    static void silence(ProcessData& data) noexcept;

    std::atomic<uint32> refs_{1};
    LiveDenoiser* denoiser_ = nullptr;
    unsigned channels_ = 2;
    uint32_t rate_ = 0;
    bool active_ = false;
    IComponentHandler* handler_ = nullptr;
    // The values in force on the audio thread.
    Controls current_;
    // Each parameter's latest normalised value, from the host (setParamNormalized, or a
    // change in process()) or a restored state; the last is counted in state_serial_.
    std::atomic<double> value_[kParamCount];
    std::atomic<uint32> state_serial_{0};
    uint32 seen_serial_ = 0;
    double reported_ = -1.0;  // the voice activity last handed to the host
};

static_assert(std::atomic<double>::is_always_lock_free && std::atomic<uint32>::is_always_lock_free,
              "the audio thread shares values without locks");

void Plugin::silence(ProcessData& data) noexcept {
    if (data.numOutputs <= 0 || !data.outputs || data.numSamples <= 0) return;
    for (int32 b = 0; b < data.numOutputs; ++b) {
        AudioBusBuffers& bus = data.outputs[b];
        if (data.symbolicSampleSize != kSample32 || !bus.channelBuffers32) continue;
        for (int32 c = 0; c < bus.numChannels; ++c)
            if (bus.channelBuffers32[c])
                std::memset(bus.channelBuffers32[c], 0, sizeof(float) * static_cast<size_t>(data.numSamples));
        bus.silenceFlags = bus.numChannels >= 64 ? ~uint64{0}
                           : bus.numChannels > 0 ? (uint64{1} << bus.numChannels) - 1
                                                 : 0;
    }
}

void Plugin::run(ProcessData& data, int32 from, int32 to) noexcept {
    if (to <= from) return;
    const float* in[adn_live::kMaxChannels] = {};
    float* out[adn_live::kMaxChannels] = {};
    for (unsigned c = 0; c < channels_; ++c) {
        in[c] = data.inputs[0].channelBuffers32[c] + from;
        out[c] = data.outputs[0].channelBuffers32[c] + from;
    }
    denoiser_->run(in, out, static_cast<uint32_t>(to - from), current_);
}

tresult Plugin::process(ProcessData& data) {
    if (state_serial_.load(std::memory_order_acquire) != seen_serial_) {
        seen_serial_ = state_serial_.load(std::memory_order_acquire);
        for (ParamID id : kInputs) control_of(current_, id) = static_cast<float>(to_plain(id, value_[id].load()));
    }
    if (data.numSamples < 0) return kInvalidArgument;

    // The host's parameter changes, one cursor per parameter of ours; each point takes
    // effect at its sample offset, so the block is run in pieces between them.
    struct Cursor {
        IParamValueQueue* queue;
        ParamID id;
        int32 next, count;
    };
    Cursor cursors[kInputCount];
    ParamID n = 0;
    if (IParameterChanges* changes = data.inputParameterChanges) {
        const int32 queues = changes->getParameterCount();
        for (int32 i = 0; i < queues && n < kInputCount; ++i) {
            IParamValueQueue* q = changes->getParameterData(i);
            if (!q) continue;
            const ParamID id = q->getParameterId();
            if (is_input(id)) cursors[n++] = {q, id, 0, q->getPointCount()};
        }
    }
    // Applies every point at or before `at` (all that are left once at reaches the end) and
    // returns the offset of the earliest point still to come.
    const int32 frames = data.numSamples;
    auto advance = [&](int32 at) {
        int32 upcoming = frames;
        for (ParamID i = 0; i < n; ++i) {
            Cursor& c = cursors[i];
            while (c.next < c.count) {
                int32 offset = 0;
                ParamValue value = 0.0;
                if (c.queue->getPoint(c.next, offset, value) != kResultOk) {
                    ++c.next;
                    continue;
                }
                if (offset > at && at < frames) {
                    upcoming = std::min(upcoming, offset);
                    break;
                }
                apply_point(c.id, value);
                ++c.next;
            }
        }
        return upcoming;
    };

    const bool audio = frames > 0 && data.numInputs > 0 && data.numOutputs > 0;
    if (!audio) {  // a parameter flush, or a block without buses
        advance(frames);
        return kResultOk;
    }
    if (!denoiser_ || !active_ || data.symbolicSampleSize != kSample32) {
        advance(frames);
        silence(data);
        return denoiser_ ? kResultFalse : kNotInitialized;
    }
    if (!data.inputs || !data.outputs) {
        advance(frames);
        silence(data);
        return kInvalidArgument;
    }
    const AudioBusBuffers& in = data.inputs[0];
    const AudioBusBuffers& out = data.outputs[0];
    bool buffers = in.channelBuffers32 && out.channelBuffers32 && in.numChannels == static_cast<int32>(channels_) &&
                   out.numChannels == static_cast<int32>(channels_);
    for (unsigned c = 0; buffers && c < channels_; ++c) buffers = in.channelBuffers32[c] && out.channelBuffers32[c];
    if (!buffers) {
        advance(frames);
        silence(data);
        return kInvalidArgument;
    }

    int32 at = 0;
    while (at < frames) {
        const int32 until = advance(at);
        run(data, at, until);
        at = until;
    }
    advance(frames);
    data.outputs[0].silenceFlags = 0;
    report_voice_activity(data);
    return kResultOk;
}

tresult Plugin::getParamStringByValue(ParamID id, ParamValue normalized, String128 string) {
    if (id >= kParamCount || !string || std::isnan(normalized)) return kInvalidArgument;
    const double plain = to_plain(id, normalized);
    char text[32] = {};
    if (kParams[id].steps == 1) {  // a switch
        std::strcpy(text, plain >= 0.5 ? "On" : "Off");
    } else {
        // std::to_chars: the same text in every locale.
        const auto r = std::to_chars(text, text + sizeof text - 1, plain, std::chars_format::fixed,
                                     id == kLimit           ? 1
                                     : id == kGateHold      ? 0
                                     : id == kGateThreshold ? 2
                                                            : 3);
        if (r.ec != std::errc()) return kInternalError;
        *r.ptr = '\0';
    }
    copy_utf16(string, 128, text);
    return kResultOk;
}

tresult Plugin::getParamValueByString(ParamID id, TChar* string, ParamValue& normalized) {
    if (id >= kParamCount || !string) return kInvalidArgument;
    char text[64];
    size_t len = 0;
    for (; string[len] && len + 1 < sizeof text; ++len) {
        if (string[len] > 0x7E) return kResultFalse;
        text[len] = static_cast<char>(string[len]);
    }
    text[len] = '\0';
    const char* begin = text;
    while (*begin == ' ') ++begin;
    if (kParams[id].steps == 1) {
        if (!std::strcmp(begin, "On") || !std::strcmp(begin, "on") || !std::strcmp(begin, "1")) {
            normalized = 1.0;
            return kResultOk;
        }
        if (!std::strcmp(begin, "Off") || !std::strcmp(begin, "off") || !std::strcmp(begin, "0")) {
            normalized = 0.0;
            return kResultOk;
        }
        return kResultFalse;
    }
    double plain = 0.0;
    const auto r = std::from_chars(begin, text + len, plain);
    if (r.ec != std::errc() || !std::isfinite(plain)) return kResultFalse;
    // What may follow the number: spaces and the unit.
    const char* rest = r.ptr;
    while (*rest == ' ') ++rest;
    if (*rest && std::strcmp(rest, kParams[id].units) != 0) return kResultFalse;
    normalized = to_normalized(id, plain);
    return kResultOk;
}

// ---- Factory -----------------------------------------------------------------------------

// What each of the factory's class infos says alike: the one class, any number of
// instances, an audio effect; every other field empty until its caller fills it.
template <typename Info>
void describe_class(Info* info) {
    std::memset(info, 0, sizeof *info);
    uid_bytes(kClassId, info->cid);
    info->cardinality = kManyInstances;
    copy_ascii(info->category, kAudioEffectClass);
}

class Factory final : public IPluginFactory3 {
public:
    tresult VST3_API queryInterface(const TUID interface_id, void** obj) override {
        if (!obj) return kInvalidArgument;
        if (uid_equal(interface_id, FUnknown::iid) || uid_equal(interface_id, IPluginFactory::iid) ||
            uid_equal(interface_id, IPluginFactory2::iid) || uid_equal(interface_id, IPluginFactory3::iid)) {
            *obj = static_cast<IPluginFactory3*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // One factory for the life of the module.
    uint32 VST3_API addRef() override { return 1; }
    uint32 VST3_API release() override { return 1; }

    tresult VST3_API getFactoryInfo(PFactoryInfo* info) override {
        if (!info) return kInvalidArgument;
        std::memset(info, 0, sizeof *info);
        copy_ascii(info->vendor, kVendor);
        copy_ascii(info->url, kUrl);
        copy_ascii(info->email, "");
        info->flags = PFactoryInfo::kUnicode;
        return kResultOk;
    }
    int32 VST3_API countClasses() override { return 1; }
    tresult VST3_API getClassInfo(int32 index, PClassInfo* info) override {
        if (index != 0 || !info) return kInvalidArgument;
        describe_class(info);
        copy_ascii(info->name, kName);
        return kResultOk;
    }
    tresult VST3_API getClassInfo2(int32 index, PClassInfo2* info) override {
        if (index != 0 || !info) return kInvalidArgument;
        describe_class(info);
        copy_ascii(info->name, kName);
        info->classFlags = 0;  // the component is its own controller: not distributable
        copy_ascii(info->subCategories, kSubCategories);
        copy_ascii(info->vendor, kVendor);
        copy_ascii(info->version, kVersion);
        copy_ascii(info->sdkVersion, kSdkVersion);
        return kResultOk;
    }
    tresult VST3_API getClassInfoUnicode(int32 index, PClassInfoW* info) override {
        if (index != 0 || !info) return kInvalidArgument;
        describe_class(info);
        copy_utf16(info->name, 64, kName);
        info->classFlags = 0;
        copy_ascii(info->subCategories, kSubCategories);
        copy_utf16(info->vendor, 64, kVendor);
        copy_utf16(info->version, 64, kVersion);
        copy_utf16(info->sdkVersion, 64, kSdkVersion);
        return kResultOk;
    }
    tresult VST3_API setHostContext(FUnknown*) override { return kResultOk; }

    tresult VST3_API createInstance(FIDString cid, FIDString interface_id, void** obj) override {
        if (!obj) return kInvalidArgument;
        *obj = nullptr;
        if (!cid || !interface_id) return kInvalidArgument;
        if (!uid_equal(reinterpret_cast<const int8*>(cid), kClassId)) return kNoInterface;
        auto* plugin = new (std::nothrow) Plugin;
        if (!plugin) return kOutOfMemory;
        const tresult r = plugin->queryInterface(reinterpret_cast<const int8*>(interface_id), obj);
        plugin->release();  // the reference queryInterface took is the caller's
        return r;
    }
};

Factory g_factory;

}  // namespace

extern "C" {

ADN_VST3_EXPORT IPluginFactory* VST3_API GetPluginFactory() { return &g_factory; }

#if defined(_WIN32)
// Once loaded the module stays: threads the host started keep per-thread state of the
// library (its last error message) whose clean-up must not outlive the code.
ADN_VST3_EXPORT bool InitDll() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&g_factory), &self);
    return true;
}
ADN_VST3_EXPORT bool ExitDll() { return true; }
#else
ADN_VST3_EXPORT bool ModuleEntry(void*) { return true; }
ADN_VST3_EXPORT bool ModuleExit() { return true; }
#endif
}
