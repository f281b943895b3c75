// SPDX-License-Identifier: BSD-3-Clause
// The audiodenoise element: speech noise suppression in place on interleaved F32 or S16
// audio at any rate and channel count the streaming API takes.
//
// The denoiser is made when the caps are set (and made again when the rate or channel count
// changes), so the buffer path only reads the controls and denoises in place. The output is
// the input delayed by the denoiser's latency, which the element adds to the latency query;
// at EOS and before a change of rate or channels it pushes the delayed tail, so a file comes
// out whole, and a gap event is denoised as silence.
#include <gst/audio/audio.h>
#include <gst/audio/gstaudiofilter.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "audiodenoise_stream.h"

#ifndef ADN_GST_VERSION
#error "ADN_GST_VERSION must be defined by the build"
#endif

namespace {

// The controls' ranges, those of the LADSPA and LV2 plugins, and the streaming API's defaults,
// so a pipeline sounds as the tool and the virtual microphone do. The top of the attenuation
// range stands for no limit.
constexpr float kAttenuationMaxDb = 100.0f;
constexpr float kAttenuationDefaultDb =
    ADN_DEFAULT_ATTENUATION_LIMIT_DB < kAttenuationMaxDb ? ADN_DEFAULT_ATTENUATION_LIMIT_DB : kAttenuationMaxDb;
constexpr float kFloorDefault = ADN_DEFAULT_LOW_BAND_FLOOR;
constexpr float kFloorMax = 1.0f;

enum Property {
    kPropNone,
    kPropAttenuationLimit,
    kPropLowBandFloor,
    kPropBypass,
    kPropChannelMode,
    kPropModel,
    kPropLatency,
    kPropNonfiniteSamples,
    kPropVoiceActivityInterval,
    kPropSpeechGate,
    kPropGateThreshold,
    kPropGateHold,
};

GST_DEBUG_CATEGORY_STATIC(adn_debug);
#define GST_CAT_DEFAULT adn_debug

}  // namespace

G_BEGIN_DECLS

#define GST_TYPE_AUDIO_DENOISE (gst_audio_denoise_get_type())
#define GST_TYPE_AUDIO_DENOISE_CHANNEL_MODE (gst_audio_denoise_channel_mode_get_type())

struct GstAudioDenoise {
    GstAudioFilter parent;

    // Controls, written by any thread, read by the streaming thread before each buffer.
    std::atomic<float> attenuation_limit_db;
    std::atomic<float> low_band_floor;
    std::atomic<bool> bypass;
    std::atomic<bool> speech_gate;
    std::atomic<float> gate_threshold;
    std::atomic<float> gate_hold_ms;
    // Read when the denoiser is made; GST_OBJECT_LOCK guards both.
    gint channel_mode;
    gchar* model_path;

    // Streaming state, touched only by the streaming thread (and by start/stop, which
    // never run beside it).
    adn_model* model;
    adn_denoiser* denoiser;
    guint rate;
    guint channels;
    gint made_channel_mode;
    GstAudioFormat format;
    // The controls as last handed to the denoiser.
    float applied_limit_db;
    float applied_floor;
    bool applied_bypass;
    bool applied_gate;
    float applied_threshold;
    float applied_hold_ms;
    bool warned_gate;  // the model has no speech probability for the gate: said once
    // Frames processed since the last reset: whether there is a tail to push.
    guint64 frames_since_reset;
    // Where the stream's next buffer starts, for the tail's timestamp.
    GstClockTime next_pts;
    bool warned_nonfinite;

    std::atomic<guint> latency_frames;
    std::atomic<guint64> nonfinite_samples;

    // Voice activity: messages every voice_activity_ms (0: none), when the model gives a
    // speech probability. The interval's state is the streaming thread's.
    std::atomic<guint> voice_activity_ms;
    bool model_has_speech;
    guint64 activity_frames;  // frames denoised in the interval so far
    float activity_peak;      // the highest probability in it
};

struct GstAudioDenoiseClass {
    GstAudioFilterClass parent_class;
};

GType gst_audio_denoise_get_type(void);
GType gst_audio_denoise_channel_mode_get_type(void);

G_END_DECLS

G_DEFINE_TYPE(GstAudioDenoise, gst_audio_denoise, GST_TYPE_AUDIO_FILTER)

GType gst_audio_denoise_channel_mode_get_type(void) {
    static gsize type = 0;
    static const GEnumValue values[] = {
        {ADN_CHANNELS_EACH, "Each channel denoised on its own", "each"},
        {ADN_CHANNELS_FIRST, "The first channel denoised, its result on every channel", "first"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("GstAudioDenoiseChannelMode", values));
    return static_cast<GType>(type);
}

namespace {

GstAudioDenoise* self_of(gpointer object) { return reinterpret_cast<GstAudioDenoise*>(object); }

GstClockTime frames_to_time(guint64 frames, guint rate) {
    return rate ? gst_util_uint64_scale_int_round(frames, GST_SECOND, static_cast<gint>(rate)) : 0;
}

void free_denoiser(GstAudioDenoise* self) {
    adn_denoiser_free(self->denoiser);
    self->denoiser = nullptr;
    self->rate = self->channels = 0;
    self->latency_frames = 0;
}

void reset_stream(GstAudioDenoise* self) {
    if (self->denoiser) adn_reset(self->denoiser);
    self->frames_since_reset = 0;
    self->next_pts = GST_CLOCK_TIME_NONE;
    self->activity_frames = 0;
    self->activity_peak = 0.0f;
}

// Hands the controls to the denoiser when they changed since the last buffer; the API
// fades each change in over the next 10 ms.
void apply_controls(GstAudioDenoise* self, bool force) {
    const float limit = self->attenuation_limit_db.load(std::memory_order_relaxed);
    const float floor = self->low_band_floor.load(std::memory_order_relaxed);
    const bool bypass = self->bypass.load(std::memory_order_relaxed);
    if (force || limit != self->applied_limit_db)
        adn_set_attenuation_limit(self->denoiser, limit >= kAttenuationMaxDb ? INFINITY : limit);
    if (force || floor != self->applied_floor) adn_set_low_band_floor(self->denoiser, floor);
    if (force || bypass != self->applied_bypass) adn_set_bypass(self->denoiser, bypass ? 1 : 0);
    self->applied_limit_db = limit;
    self->applied_floor = floor;
    self->applied_bypass = bypass;
    const bool gate = self->speech_gate.load(std::memory_order_relaxed);
    const float threshold = self->gate_threshold.load(std::memory_order_relaxed);
    const float hold = self->gate_hold_ms.load(std::memory_order_relaxed);
    if (force || gate != self->applied_gate || threshold != self->applied_threshold || hold != self->applied_hold_ms) {
        if (adn_set_gate(self->denoiser, gate ? 1 : 0, threshold, hold) == ADN_ERR_NOT_IN_MODEL && !self->warned_gate) {
            self->warned_gate = true;
            GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("The model gives no speech probability for the speech gate."),
                                ("speech-gate is on, but the output is not gated."));
        }
        self->applied_gate = gate;
        self->applied_threshold = threshold;
        self->applied_hold_ms = hold;
    }
}

// Samples in n floats that the denoiser takes as 0 (NaN, infinite, or past the magnitude it
// accepts); the count is for the user. On the bits: a float's magnitude orders as its bits
// without the sign, NaN and infinity above every finite value, so four lanes at a time
// compare as integers.
guint64 count_nonfinite(const float* x, size_t n) {
    constexpr uint32_t kLimitBits = 0x53800000u;  // 2^40
    static_assert(ADN_MAX_SAMPLE_MAGNITUDE == 1099511627776.0f, "the limit's bits are 2^40's");
    guint64 count = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i magnitude = _mm_set1_epi32(0x7fffffff), limit = _mm_set1_epi32(static_cast<int>(kLimitBits));
    while (n - i >= 4) {
        // Each lane adds 0 or -1 per step; a run of at most 2^16 steps cannot overflow.
        __m128i lanes = _mm_setzero_si128();
        const size_t end = i + std::min<size_t>((n - i) & ~size_t{3}, size_t{4} << 16);
        for (; i < end; i += 4) {
            const __m128i bits = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)), magnitude);
            lanes = _mm_add_epi32(lanes, _mm_cmpgt_epi32(bits, limit));
        }
        alignas(16) int32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), lanes);
        count += static_cast<guint64>(-(static_cast<int64_t>(sums[0]) + sums[1] + sums[2] + sums[3]));
    }
#endif
    for (; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        count += (bits & 0x7fffffffu) > kLimitBits;
    }
    return count;
}

// Denoises frames interleaved frames in place; false (with the message for the bus in
// *error) on a failure of the denoiser, which leaves the buffer silent.
bool denoise(GstAudioDenoise* self, void* data, size_t frames, const char** error) {
    const size_t samples = frames * self->channels;
    if (self->format == GST_AUDIO_FORMAT_F32) {
        auto* x = static_cast<float*>(data);
        const guint64 bad = count_nonfinite(x, samples);
        if (bad) self->nonfinite_samples.fetch_add(bad, std::memory_order_relaxed);
        for (size_t at = 0; at < frames; at += ADN_MAX_FRAMES_PER_CALL) {
            const size_t n = frames - at < ADN_MAX_FRAMES_PER_CALL ? frames - at : ADN_MAX_FRAMES_PER_CALL;
            const int status = adn_process_f32(self->denoiser, x + at * self->channels, x + at * self->channels, n);
            if (status != ADN_OK && status != ADN_NONFINITE_INPUT) {
                std::memset(data, 0, samples * sizeof(float));
                *error = adn_last_error();
                return false;
            }
        }
    } else {
        auto* x = static_cast<int16_t*>(data);
        for (size_t at = 0; at < frames; at += ADN_MAX_FRAMES_PER_CALL) {
            const size_t n = frames - at < ADN_MAX_FRAMES_PER_CALL ? frames - at : ADN_MAX_FRAMES_PER_CALL;
            if (adn_process_s16(self->denoiser, x + at * self->channels, x + at * self->channels, n) != ADN_OK) {
                std::memset(data, 0, samples * sizeof(int16_t));
                *error = adn_last_error();
                return false;
            }
        }
    }
    self->frames_since_reset += frames;
    return true;
}

// Pushes the output of frames frames of silence (at most the latency's worth: what the
// denoiser still holds of the stream, then silence), stamped pts. When that was the whole
// latency the denoiser holds nothing more, and the stream starts afresh.
GstFlowReturn push_silence(GstAudioDenoise* self, guint64 frames, GstClockTime pts) {
    const guint latency = self->latency_frames.load();
    if (frames > latency) frames = latency;
    const gint bpf = GST_AUDIO_INFO_BPF(&GST_AUDIO_FILTER(self)->info);
    GstBuffer* out = gst_buffer_new_allocate(nullptr, static_cast<gsize>(frames) * static_cast<gsize>(bpf), nullptr);
    if (!out) return GST_FLOW_ERROR;
    GstMapInfo map;
    gst_buffer_map(out, &map, GST_MAP_WRITE);
    std::memset(map.data, 0, map.size);
    apply_controls(self, false);
    const char* error = nullptr;
    const bool ok = denoise(self, map.data, frames, &error);
    gst_buffer_unmap(out, &map);
    if (!ok) {
        gst_buffer_unref(out);
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Denoising failed."), ("%s", error));
        return GST_FLOW_ERROR;
    }
    const GstClockTime duration = frames_to_time(frames, self->rate);
    GST_BUFFER_PTS(out) = pts;
    GST_BUFFER_DURATION(out) = duration;
    if (frames == latency)
        reset_stream(self);
    else if (GST_CLOCK_TIME_IS_VALID(pts))
        self->next_pts = pts + duration;
    return gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), out);
}

// What the denoiser still holds (its latency's worth of the stream's end, the output of as
// much silence), pushed downstream with the current caps; then the stream starts afresh.
GstFlowReturn push_tail(GstAudioDenoise* self) {
    if (!self->denoiser || self->frames_since_reset == 0) return GST_FLOW_OK;
    return push_silence(self, self->latency_frames.load(), self->next_pts);
}

// A gap in the input is silence: its first latency's worth carries the delayed end of the
// audio before it out; a longer gap goes on downstream, less that part, with the denoiser
// started afresh. True when the event was taken care of here.
bool handle_gap(GstAudioDenoise* self, GstEvent* event) {
    if (!self->denoiser || self->frames_since_reset == 0) return false;
    GstClockTime start = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
    gst_event_parse_gap(event, &start, &duration);
    if (!GST_CLOCK_TIME_IS_VALID(start) || !GST_CLOCK_TIME_IS_VALID(duration) || duration == 0) return false;
    const guint64 frames = gst_util_uint64_scale_int_round(duration, static_cast<gint>(self->rate), GST_SECOND);
    const guint64 taken = std::min<guint64>(frames, self->latency_frames.load());
    if (taken == 0) return false;
    push_silence(self, taken, start);
    const GstClockTime used = frames_to_time(taken, self->rate);
    if (used < duration)
        gst_pad_push_event(GST_BASE_TRANSFORM_SRC_PAD(self), gst_event_new_gap(start + used, duration - used));
    gst_event_unref(event);
    return true;
}

void gst_audio_denoise_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    GstAudioDenoise* self = self_of(object);
    switch (id) {
    case kPropAttenuationLimit: self->attenuation_limit_db = g_value_get_float(value); break;
    case kPropLowBandFloor: self->low_band_floor = g_value_get_float(value); break;
    case kPropBypass: self->bypass = g_value_get_boolean(value) != FALSE; break;
    case kPropVoiceActivityInterval: self->voice_activity_ms = g_value_get_uint(value); break;
    case kPropSpeechGate: self->speech_gate = g_value_get_boolean(value) != FALSE; break;
    case kPropGateThreshold: self->gate_threshold = g_value_get_float(value); break;
    case kPropGateHold: self->gate_hold_ms = g_value_get_float(value); break;
    case kPropChannelMode:
        GST_OBJECT_LOCK(self);
        self->channel_mode = g_value_get_enum(value);
        GST_OBJECT_UNLOCK(self);
        break;
    case kPropModel:
        GST_OBJECT_LOCK(self);
        g_free(self->model_path);
        self->model_path = g_value_dup_string(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void gst_audio_denoise_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    GstAudioDenoise* self = self_of(object);
    switch (id) {
    case kPropAttenuationLimit: g_value_set_float(value, self->attenuation_limit_db); break;
    case kPropLowBandFloor: g_value_set_float(value, self->low_band_floor); break;
    case kPropBypass: g_value_set_boolean(value, self->bypass ? TRUE : FALSE); break;
    case kPropChannelMode:
        GST_OBJECT_LOCK(self);
        g_value_set_enum(value, self->channel_mode);
        GST_OBJECT_UNLOCK(self);
        break;
    case kPropModel:
        GST_OBJECT_LOCK(self);
        g_value_set_string(value, self->model_path);
        GST_OBJECT_UNLOCK(self);
        break;
    case kPropLatency: g_value_set_uint(value, self->latency_frames); break;
    case kPropNonfiniteSamples: g_value_set_uint64(value, self->nonfinite_samples); break;
    case kPropVoiceActivityInterval: g_value_set_uint(value, self->voice_activity_ms); break;
    case kPropSpeechGate: g_value_set_boolean(value, self->speech_gate ? TRUE : FALSE); break;
    case kPropGateThreshold: g_value_set_float(value, self->gate_threshold); break;
    case kPropGateHold: g_value_set_float(value, self->gate_hold_ms); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void gst_audio_denoise_finalize(GObject* object) {
    GstAudioDenoise* self = self_of(object);
    free_denoiser(self);
    adn_model_free(self->model);
    g_free(self->model_path);
    G_OBJECT_CLASS(gst_audio_denoise_parent_class)->finalize(object);
}

// READY -> PAUSED: the model, from the file the model property names or built in.
gboolean gst_audio_denoise_start(GstBaseTransform* trans) {
    GstAudioDenoise* self = self_of(trans);
    GST_OBJECT_LOCK(self);
    gchar* path = g_strdup(self->model_path);
    GST_OBJECT_UNLOCK(self);
    adn_model_free(self->model);
    self->model = nullptr;
    const int status = path && *path ? adn_model_load_file(path, &self->model) : adn_model_load_default(&self->model);
    if (status != ADN_OK) {
        self->model = nullptr;
        if (status == ADN_ERR_IO)
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not read the model file \"%s\".", path),
                              ("%s", adn_last_error()));
        else
            GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Could not load the model \"%s\".", path ? path : "(built in)"),
                              ("%s", adn_last_error()));
        g_free(path);
        return FALSE;
    }
    g_free(path);
    self->nonfinite_samples = 0;
    self->warned_nonfinite = false;
    self->warned_gate = false;
    return TRUE;
}

gboolean gst_audio_denoise_stop(GstBaseTransform* trans) {
    GstAudioDenoise* self = self_of(trans);
    free_denoiser(self);
    adn_model_free(self->model);
    self->model = nullptr;
    return TRUE;
}

// New caps: a new denoiser when the rate, the channel count or the channel mode changes;
// a change of sample format alone keeps the stream going.
gboolean gst_audio_denoise_setup(GstAudioFilter* filter, const GstAudioInfo* info) {
    GstAudioDenoise* self = self_of(filter);
    const guint rate = static_cast<guint>(GST_AUDIO_INFO_RATE(info));
    const guint channels = static_cast<guint>(GST_AUDIO_INFO_CHANNELS(info));
    GST_OBJECT_LOCK(self);
    const gint mode = self->channel_mode;
    GST_OBJECT_UNLOCK(self);
    self->format = GST_AUDIO_INFO_FORMAT(info);
    if (self->denoiser && rate == self->rate && channels == self->channels && mode == self->made_channel_mode)
        return TRUE;
    if (!self->model) {
        GST_ELEMENT_ERROR(self, CORE, STATE_CHANGE, ("No model loaded."), (nullptr));
        return FALSE;
    }
    const guint old_latency = self->latency_frames;
    free_denoiser(self);
    adn_options options;
    adn_options_init(&options);
    options.channel_mode = mode;
    adn_denoiser* denoiser = nullptr;
    if (adn_denoiser_create(self->model, rate, channels, &options, &denoiser) != ADN_OK) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Cannot denoise %u Hz audio with %u channels.", rate, channels),
                          ("%s", adn_last_error()));
        return FALSE;
    }
    self->denoiser = denoiser;
    self->rate = rate;
    self->channels = channels;
    self->made_channel_mode = mode;
    self->latency_frames = static_cast<guint>(adn_latency(denoiser));
    apply_controls(self, true);
    reset_stream(self);
    // Whether the model gives a speech probability; asked for messages from a model that
    // gives none, say so once.
    float probability = 0.0f;
    self->model_has_speech = adn_speech_probability(denoiser, &probability) == ADN_OK;
    if (!self->model_has_speech && self->voice_activity_ms.load() > 0)
        GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("The model gives no speech probability."),
                            ("voice-activity-interval is set, but no voice-activity messages will come."));
    GST_INFO_OBJECT(self, "%u Hz, %u channels: latency %u frames", rate, channels, self->latency_frames.load());
    if (frames_to_time(self->latency_frames, rate) != frames_to_time(old_latency, rate) || old_latency == 0)
        gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
    return TRUE;
}

// After each buffer: the interval's highest speech probability, and at the interval's end a
// message "audiodenoise-voice-activity" (probability, speech, and the interval's time span in
// the input's timestamps, which lie the latency before the output that carries them). The
// message is the only allocation, made once an interval.
void track_voice_activity(GstAudioDenoise* self, size_t frames) {
    const guint interval_ms = self->voice_activity_ms.load(std::memory_order_relaxed);
    if (interval_ms == 0 || !self->model_has_speech) return;
    float p = 0.0f;
    if (adn_speech_probability(self->denoiser, &p) != ADN_OK) return;
    self->activity_peak = std::max(self->activity_peak, p);
    self->activity_frames += frames;
    const guint64 interval = static_cast<guint64>(self->rate) * interval_ms / 1000;
    if (self->activity_frames < interval) return;
    const GstClockTime span = frames_to_time(self->activity_frames, self->rate);
    const GstClockTime delay = frames_to_time(self->latency_frames, self->rate);
    GstClockTime start = GST_CLOCK_TIME_NONE, running = GST_CLOCK_TIME_NONE;
    if (GST_CLOCK_TIME_IS_VALID(self->next_pts) && self->next_pts >= span + delay) {
        start = self->next_pts - span - delay;
        running = gst_segment_to_running_time(&GST_BASE_TRANSFORM(self)->segment, GST_FORMAT_TIME, start);
    }
    GstStructure* s = gst_structure_new("audiodenoise-voice-activity", "timestamp", G_TYPE_UINT64, start,
                                        "running-time", G_TYPE_UINT64, running, "duration", G_TYPE_UINT64, span,
                                        "probability", G_TYPE_FLOAT, self->activity_peak, "speech", G_TYPE_BOOLEAN,
                                        self->activity_peak >= 0.5f ? TRUE : FALSE, nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
    self->activity_frames = 0;
    self->activity_peak = 0.0f;
}

GstFlowReturn gst_audio_denoise_transform_ip(GstBaseTransform* trans, GstBuffer* buffer) {
    GstAudioDenoise* self = self_of(trans);
    if (!self->denoiser) return GST_FLOW_NOT_NEGOTIATED;
    // A discontinuity after the stream began: what the denoiser holds belongs elsewhere.
    if (GST_BUFFER_IS_DISCONT(buffer) && self->frames_since_reset > 0) reset_stream(self);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Cannot write into the buffer."), (nullptr));
        return GST_FLOW_ERROR;
    }
    const gint bpf = GST_AUDIO_INFO_BPF(&GST_AUDIO_FILTER(self)->info);
    const size_t frames = bpf > 0 ? map.size / static_cast<size_t>(bpf) : 0;
    const guint64 nonfinite_before = self->nonfinite_samples.load(std::memory_order_relaxed);
    apply_controls(self, false);
    const char* error = nullptr;
    const bool ok = denoise(self, map.data, frames, &error);
    gst_buffer_unmap(buffer, &map);
    if (!ok) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Denoising failed."), ("%s", error));
        return GST_FLOW_ERROR;
    }
    if (GST_BUFFER_PTS_IS_VALID(buffer))
        self->next_pts = GST_BUFFER_PTS(buffer) + frames_to_time(frames, self->rate);
    else if (GST_CLOCK_TIME_IS_VALID(self->next_pts))
        self->next_pts += frames_to_time(frames, self->rate);
    track_voice_activity(self, frames);
    // Once per stream, so a source of garbage does not flood the bus; the count goes on.
    if (!self->warned_nonfinite && self->nonfinite_samples.load(std::memory_order_relaxed) != nonfinite_before) {
        self->warned_nonfinite = true;
        GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("The input holds non-finite samples (NaN or infinity)."),
                            ("They are taken as 0; the nonfinite-samples property counts them."));
    }
    return GST_FLOW_OK;
}

gboolean gst_audio_denoise_sink_event(GstBaseTransform* trans, GstEvent* event) {
    GstAudioDenoise* self = self_of(trans);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP: reset_stream(self); break;
    case GST_EVENT_EOS: push_tail(self); break;
    case GST_EVENT_GAP:
        if (handle_gap(self, event)) return TRUE;
        break;
    case GST_EVENT_CAPS: {
        // A new rate or channel count ends this stream: its tail goes out with the old caps.
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        GstAudioInfo info;
        if (self->denoiser && gst_audio_info_from_caps(&info, caps) &&
            (static_cast<guint>(GST_AUDIO_INFO_RATE(&info)) != self->rate ||
             static_cast<guint>(GST_AUDIO_INFO_CHANNELS(&info)) != self->channels))
            push_tail(self);
        break;
    }
    default: break;
    }
    return GST_BASE_TRANSFORM_CLASS(gst_audio_denoise_parent_class)->sink_event(trans, event);
}

// The latency query: upstream's answer plus the denoiser's delay.
gboolean gst_audio_denoise_query(GstBaseTransform* trans, GstPadDirection direction, GstQuery* query) {
    GstAudioDenoise* self = self_of(trans);
    if (direction != GST_PAD_SRC || GST_QUERY_TYPE(query) != GST_QUERY_LATENCY)
        return GST_BASE_TRANSFORM_CLASS(gst_audio_denoise_parent_class)->query(trans, direction, query);
    GstPad* sink = GST_BASE_TRANSFORM_SINK_PAD(trans);
    if (!gst_pad_peer_query(sink, query)) return FALSE;
    gboolean live = FALSE;
    GstClockTime min = 0, max = 0;
    gst_query_parse_latency(query, &live, &min, &max);
    const GstClockTime ours = frames_to_time(self->latency_frames, self->rate);
    GST_DEBUG_OBJECT(self, "upstream latency %" GST_TIME_FORMAT ", ours %" GST_TIME_FORMAT, GST_TIME_ARGS(min),
                     GST_TIME_ARGS(ours));
    gst_query_set_latency(query, live, min + ours, GST_CLOCK_TIME_IS_VALID(max) ? max + ours : max);
    return TRUE;
}

}  // namespace

static void gst_audio_denoise_class_init(GstAudioDenoiseClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* transform_class = GST_BASE_TRANSFORM_CLASS(klass);
    GstAudioFilterClass* filter_class = GST_AUDIO_FILTER_CLASS(klass);

    object_class->set_property = gst_audio_denoise_set_property;
    object_class->get_property = gst_audio_denoise_get_property;
    object_class->finalize = gst_audio_denoise_finalize;

    const auto controllable =
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    const auto at_ready =
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    const auto readable = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        object_class, kPropAttenuationLimit,
        g_param_spec_float("attenuation-limit", "Attenuation limit",
                           "The most the noise is turned down, in dB (0 passes everything, 100 is no limit)", 0.0f,
                           kAttenuationMaxDb, kAttenuationDefaultDb, controllable));
    g_object_class_install_property(
        object_class, kPropLowBandFloor,
        g_param_spec_float("low-band-floor", "Low-band floor",
                           "The least gain at 0 Hz, falling to none at 3 kHz: keeps voices full (0 leaves it to the "
                           "network)",
                           0.0f, kFloorMax, kFloorDefault, controllable));
    g_object_class_install_property(
        object_class, kPropBypass,
        g_param_spec_boolean("bypass", "Bypass", "Pass the input through, delayed by the same latency, cross-faded",
                             FALSE, controllable));
    g_object_class_install_property(
        object_class, kPropChannelMode,
        g_param_spec_enum("channel-mode", "Channel mode", "How the channels are denoised (taken at the next caps)",
                          GST_TYPE_AUDIO_DENOISE_CHANNEL_MODE, ADN_CHANNELS_EACH, at_ready));
    g_object_class_install_property(
        object_class, kPropModel,
        g_param_spec_string("model", "Model", "Model file (.tdnm) to load; none for the built-in default model",
                            nullptr, at_ready));
    g_object_class_install_property(
        object_class, kPropLatency,
        g_param_spec_uint("latency", "Latency", "The delay from input to output in frames (0 until the caps are set)",
                          0, G_MAXUINT, 0, readable));
    g_object_class_install_property(
        object_class, kPropNonfiniteSamples,
        g_param_spec_uint64(
            "nonfinite-samples", "Non-finite samples",
            "Input samples that were NaN, infinite or beyond 2^40, taken as 0, since the element started", 0,
            G_MAXUINT64, 0, readable));

    g_object_class_install_property(
        object_class, kPropVoiceActivityInterval,
        g_param_spec_uint("voice-activity-interval", "Voice-activity interval",
                          "Post an element message \"audiodenoise-voice-activity\" (probability, speech, timestamp, "
                          "running-time, duration) every this many milliseconds, when the model gives a speech "
                          "probability (0: none)",
                          0, 60000, 0, controllable));

    g_object_class_install_property(
        object_class, kPropSpeechGate,
        g_param_spec_boolean("speech-gate", "Speech gate",
                             "Turn the output down to the attenuation limit once the speech probability has stayed "
                             "below gate-threshold for gate-hold ms (needs a model with a speech probability)",
                             FALSE, controllable));
    g_object_class_install_property(object_class, kPropGateThreshold,
                                    g_param_spec_float("gate-threshold", "Gate threshold",
                                                       "The speech probability that opens the gate", 0.0f, 1.0f,
                                                       ADN_DEFAULT_GATE_THRESHOLD, controllable));
    g_object_class_install_property(object_class, kPropGateHold,
                                    g_param_spec_float("gate-hold", "Gate hold",
                                                       "How long the speech probability stays below the threshold "
                                                       "before the gate closes, in ms",
                                                       0.0f, 60000.0f, ADN_DEFAULT_GATE_HOLD_MS, controllable));

    GstCaps* caps = gst_caps_from_string("audio/x-raw, format = (string) { " GST_AUDIO_NE(F32) ", " GST_AUDIO_NE(
        S16) " }, "
             "rate = (int) [ 8000, 192000 ], channels = (int) [ 1, 8 ], layout = (string) interleaved");
    gst_audio_filter_class_add_pad_templates(filter_class, caps);
    gst_caps_unref(caps);
    gst_element_class_set_static_metadata(element_class, "Speech noise suppressor", "Filter/Effect/Audio",
                                          "Removes background noise from speech",
                                          "The audiodenoise developers <audiodenoise@example.org>");

    transform_class->start = gst_audio_denoise_start;
    transform_class->stop = gst_audio_denoise_stop;
    transform_class->transform_ip = gst_audio_denoise_transform_ip;
    transform_class->sink_event = gst_audio_denoise_sink_event;
    transform_class->query = gst_audio_denoise_query;
    transform_class->passthrough_on_same_caps = FALSE;
    transform_class->transform_ip_on_passthrough = FALSE;
    filter_class->setup = gst_audio_denoise_setup;

    gst_type_mark_as_plugin_api(GST_TYPE_AUDIO_DENOISE_CHANNEL_MODE, static_cast<GstPluginAPIFlags>(0));
}

static void gst_audio_denoise_init(GstAudioDenoise* self) {
    new (&self->attenuation_limit_db) std::atomic<float>(kAttenuationDefaultDb);
    new (&self->low_band_floor) std::atomic<float>(kFloorDefault);
    new (&self->bypass) std::atomic<bool>(false);
    new (&self->speech_gate) std::atomic<bool>(false);
    new (&self->gate_threshold) std::atomic<float>(ADN_DEFAULT_GATE_THRESHOLD);
    new (&self->gate_hold_ms) std::atomic<float>(ADN_DEFAULT_GATE_HOLD_MS);
    new (&self->latency_frames) std::atomic<guint>(0);
    new (&self->nonfinite_samples) std::atomic<guint64>(0);
    new (&self->voice_activity_ms) std::atomic<guint>(0);
    self->channel_mode = ADN_CHANNELS_EACH;
    self->format = GST_AUDIO_FORMAT_UNKNOWN;
    self->next_pts = GST_CLOCK_TIME_NONE;
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}

static gboolean plugin_init(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(adn_debug, "audiodenoise", 0, "speech noise suppressor");
    return gst_element_register(plugin, "audiodenoise", GST_RANK_NONE, GST_TYPE_AUDIO_DENOISE);
}

#define PACKAGE "audiodenoise"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, audiodenoise, "Speech noise suppression", plugin_init,
                  ADN_GST_VERSION, "BSD", "audiodenoise", "https://example.org/audiodenoise")
