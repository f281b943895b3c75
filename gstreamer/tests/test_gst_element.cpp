// SPDX-License-Identifier: BSD-3-Clause
// The audiodenoise element in a real GStreamer (the built plugin, found through
// GST_PLUGIN_PATH), held sample for sample against the streaming API: formats, rates and
// channel modes; the tail at EOS; a change of rate mid-stream; flush and discontinuity;
// controls changed while playing; non-finite input; the latency a live pipeline reports;
// a missing or broken model and caps the denoiser cannot take; and no allocation per buffer
// beyond what GStreamer makes for any in-place element.
#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audiodenoise_stream.h"
#include "heap_counter.h"

namespace {

// The demo recording (16 kHz mono speech in noise), the test's source of real audio.
const std::vector<float>& demo() {
    static const std::vector<float> samples = [] {
        SF_INFO info{};
        SNDFILE* f = sf_open(AUDIODENOISE_DEMO, SFM_READ, &info);
        std::vector<float> x;
        if (!f) return x;
        x.resize(static_cast<size_t>(info.frames));
        sf_readf_float(f, x.data(), info.frames);
        sf_close(f);
        return x;
    }();
    return samples;
}

// frames frames of channels channels at rate: the demo, stretched to the rate by holding
// each sample, the channels shifted against each other so that they differ.
std::vector<float> speech(unsigned rate, unsigned channels, size_t frames) {
    const std::vector<float>& d = demo();
    std::vector<float> x(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            x[i * channels + c] = d[(i * 16000 / rate + c * 4000) % d.size()] * (c % 2 ? -0.7f : 1.0f);
    return x;
}

struct Settings {
    int channel_mode = ADN_CHANNELS_EACH;
    // the element's defaults, the streaming API's (its no limit is the top of the range)
    float limit_db = ADN_DEFAULT_ATTENUATION_LIMIT_DB < 100.0f ? ADN_DEFAULT_ATTENUATION_LIMIT_DB : 100.0f;
    float floor = ADN_DEFAULT_LOW_BAND_FLOOR;
};

// The streaming API's answer: one denoiser over the pieces in turn, the controls of each
// piece set before it; with drain, the latency's worth of silence after the last.
class Reference {
public:
    Reference(unsigned rate, unsigned channels, const Settings& s, const char* model_file = nullptr)
        : channels_(channels) {
        adn_model* model = nullptr;
        adn_options options;
        adn_options_init(&options);
        options.channel_mode = s.channel_mode;
        if ((model_file ? adn_model_load_file(model_file, &model) : adn_model_load_default(&model)) == ADN_OK)
            adn_denoiser_create(model, rate, channels, &options, &d_);
        adn_model_free(model);
        set(s.limit_db, s.floor, false);
    }
    ~Reference() { adn_denoiser_free(d_); }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    bool ok() const { return d_ != nullptr; }
    size_t latency() const { return adn_latency(d_); }
    void set(float limit_db, float floor, bool bypass) {
        adn_set_attenuation_limit(d_, limit_db >= 100.0f ? INFINITY : limit_db);
        adn_set_low_band_floor(d_, floor);
        adn_set_bypass(d_, bypass);
    }
    std::vector<float> f32(std::vector<float> x) {
        adn_process_f32(d_, x.data(), x.data(), x.size() / channels_);
        return x;
    }
    std::vector<int16_t> s16(std::vector<int16_t> x) {
        adn_process_s16(d_, x.data(), x.data(), x.size() / channels_);
        return x;
    }
    void gate(bool on, float threshold, float hold_ms) { adn_set_gate(d_, on, threshold, hold_ms); }
    std::vector<float> tail() { return f32(std::vector<float>(latency() * channels_, 0.0f)); }

private:
    unsigned channels_;
    adn_denoiser* d_ = nullptr;
};

std::string caps_string(const char* format, unsigned rate, unsigned channels) {
    char s[160];
    std::snprintf(s, sizeof s, "audio/x-raw,format=%s,rate=%u,channels=%u,layout=interleaved%s", format, rate, channels,
                  channels > 2 ? ",channel-mask=(bitmask)0" : "");
    return s;
}

template <typename T>
GstBuffer* buffer_of(const T* x, size_t n) {
    return gst_buffer_new_memdup(x, n * sizeof(T));
}

template <typename T>
void append(GstBuffer* b, std::vector<T>& out) {
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(b, &map, GST_MAP_READ));
    const T* x = reinterpret_cast<const T*>(map.data);
    out.insert(out.end(), x, x + map.size / sizeof(T));
    gst_buffer_unmap(b, &map);
}

// Everything the harness holds, appended to out.
template <typename T>
void drain_into(GstHarness* h, std::vector<T>& out) {
    while (GstBuffer* b = gst_harness_try_pull(h)) {
        append(b, out);
        gst_buffer_unref(b);
    }
}

// Pushes x in blocks of block frames (the last one shorter), collecting the output.
template <typename T>
void push_blocks(GstHarness* h, const std::vector<T>& x, unsigned channels, size_t block, std::vector<T>& out) {
    for (size_t at = 0; at < x.size(); at += block * channels) {
        const size_t n = std::min(block * channels, x.size() - at);
        ASSERT_EQ(gst_harness_push(h, buffer_of(x.data() + at, n)), GST_FLOW_OK);
        drain_into(h, out);
    }
}

template <typename T>
void expect_same(const std::vector<T>& want, const std::vector<T>& got, const char* what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < want.size(); ++i)
        if (!(want[i] == got[i]) && differing++ == 0) first = i;
    EXPECT_EQ(differing, 0u) << what << ": first difference at sample " << first;
    double energy = 0.0;
    for (const T& v : got) energy += static_cast<double>(v) * static_cast<double>(v);
    EXPECT_GT(energy, 0.0) << what << ": silent";
}

class Harness {
public:
    explicit Harness(const char* element = "audiodenoise") : h_(gst_harness_new(element)) {}
    // An element set up before it starts (the model is read then).
    explicit Harness(GstElement* element) : h_(gst_harness_new_with_element(element, "sink", "src")) {}
    ~Harness() {
        if (h_) gst_harness_teardown(h_);
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    GstHarness* get() const { return h_; }
    GstElement* element() const { return h_->element; }
    guint latency() const {
        guint frames = 0;
        g_object_get(element(), "latency", &frames, nullptr);
        return frames;
    }

private:
    GstHarness* h_;
};

// A bus of the test's own on an element, for the messages it posts; taken off it again at
// the end of the scope, before the element's harness is torn down.
class ElementBus {
public:
    explicit ElementBus(GstElement* element) : element_(element), bus_(gst_bus_new()) {
        gst_element_set_bus(element_, bus_);
    }
    ~ElementBus() {
        gst_element_set_bus(element_, nullptr);
        gst_object_unref(bus_);
    }
    ElementBus(const ElementBus&) = delete;
    ElementBus& operator=(const ElementBus&) = delete;
    GstBus* get() const { return bus_; }

private:
    GstElement* element_;
    GstBus* bus_;
};

struct Case {
    const char* format;
    unsigned rate;
    unsigned channels;
    int channel_mode;
    size_t block;  // frames per buffer
};

class ElementCase : public testing::TestWithParam<Case> {};

// Each format, rate and mode: the output, tail included, is the streaming API's.
TEST_P(ElementCase, EqualsTheStreamingApi) {
    const Case k = GetParam();
    const bool f32 = std::strcmp(k.format, "F32LE") == 0;
    Settings s;
    s.channel_mode = k.channel_mode;
    Reference ref(k.rate, k.channels, s);
    ASSERT_TRUE(ref.ok());
    Harness h;
    g_object_set(h.element(), "channel-mode", k.channel_mode, nullptr);
    gst_harness_set_src_caps_str(h.get(), caps_string(k.format, k.rate, k.channels).c_str());
    const std::vector<float> x = speech(k.rate, k.channels, k.rate * 2 + 77);
    if (f32) {
        std::vector<float> got, want = ref.f32(x), tail = ref.tail();
        want.insert(want.end(), tail.begin(), tail.end());
        push_blocks(h.get(), x, k.channels, k.block, got);
        EXPECT_EQ(h.latency(), ref.latency());
        ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
        drain_into(h.get(), got);
        expect_same(want, got, k.format);
    } else {
        std::vector<int16_t> x16(x.size());
        for (size_t i = 0; i < x.size(); ++i) x16[i] = static_cast<int16_t>(std::lround(x[i] * 32767.0f));
        std::vector<int16_t> got, want = ref.s16(x16), tail = ref.s16(std::vector<int16_t>(ref.latency() * k.channels));
        want.insert(want.end(), tail.begin(), tail.end());
        push_blocks(h.get(), x16, k.channels, k.block, got);
        ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
        drain_into(h.get(), got);
        expect_same(want, got, k.format);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ElementCase,
    testing::Values(Case{"F32LE", 48000, 2, ADN_CHANNELS_EACH, 480}, Case{"F32LE", 48000, 2, ADN_CHANNELS_FIRST, 1024},
                    Case{"S16LE", 16000, 1, ADN_CHANNELS_EACH, 160}, Case{"S16LE", 44100, 2, ADN_CHANNELS_FIRST, 1000},
                    Case{"F32LE", 22050, 6, ADN_CHANNELS_EACH, 333}, Case{"F32LE", 8000, 1, ADN_CHANNELS_EACH, 4096}),
    [](const testing::TestParamInfo<Case>& i) {
        const Case& k = i.param;
        return std::string(k.format).substr(0, 3) + "_" + std::to_string(k.rate) + "_" + std::to_string(k.channels) +
               "ch_" + (k.channel_mode == ADN_CHANNELS_EACH ? "each" : "first") + "_" + std::to_string(k.block);
    });

// 16 kHz, then 48 kHz in the same stream: the first stream's tail goes out before the new
// caps, and the second is denoised from a fresh start, with the new latency reported.
TEST(Element, RenegotiatesTheRate) {
    Reference ref16(16000, 1, {}), ref48(48000, 1, {});
    ASSERT_TRUE(ref16.ok() && ref48.ok());
    Harness h;
    const std::vector<float> a = speech(16000, 1, 16000), b = speech(48000, 1, 48000 + 5);
    std::vector<float> got, want = ref16.f32(a), t16 = ref16.tail(), w48 = ref48.f32(b), t48 = ref48.tail();
    want.insert(want.end(), t16.begin(), t16.end());
    const size_t first_length = want.size();
    want.insert(want.end(), w48.begin(), w48.end());
    want.insert(want.end(), t48.begin(), t48.end());

    gst_harness_set_src_caps_str(h.get(), caps_string("F32LE", 16000, 1).c_str());
    push_blocks(h.get(), a, 1, 160, got);
    EXPECT_EQ(h.latency(), ref16.latency());
    gst_harness_set_src_caps_str(h.get(), caps_string("F32LE", 48000, 1).c_str());
    drain_into(h.get(), got);
    EXPECT_EQ(got.size(), first_length) << "the 16 kHz tail before the new caps";
    push_blocks(h.get(), b, 1, 480, got);
    EXPECT_EQ(h.latency(), ref48.latency());
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
    drain_into(h.get(), got);
    expect_same(want, got, "16 then 48 kHz");
}

// A flush or a buffer marked as a discontinuity starts the denoiser afresh.
TEST(Element, FlushAndDiscontinuityReset) {
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "flush" : "discont");
        Reference before(48000, 2, {}), after(48000, 2, {});
        Harness h;
        gst_harness_set_src_caps_str(h.get(), caps_string("F32LE", 48000, 2).c_str());
        const std::vector<float> a = speech(48000, 2, 24000), b = speech(48000, 2, 36000);
        std::vector<float> got_a, got_b;
        push_blocks(h.get(), a, 2, 480, got_a);
        expect_same(before.f32(a), got_a, "before");
        if (flush) {
            ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_start()));
            ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_stop(TRUE)));
            GstSegment segment;
            gst_segment_init(&segment, GST_FORMAT_TIME);
            ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_segment(&segment)));
        }
        GstBuffer* first = buffer_of(b.data(), 960);
        if (!flush) GST_BUFFER_FLAG_SET(first, GST_BUFFER_FLAG_DISCONT);
        ASSERT_EQ(gst_harness_push(h.get(), first), GST_FLOW_OK);
        drain_into(h.get(), got_b);
        push_blocks(h.get(), std::vector<float>(b.begin() + 960, b.end()), 2, 480, got_b);
        expect_same(after.f32(b), got_b, "after");
    }
}

// A gap is silence: a short one is denoised as silence in the stream; a long one carries out
// the audio before it (the latency's worth) and goes on downstream for the rest, the
// denoiser started afresh after it.
TEST(Element, GapsAreSilence) {
    const std::vector<float> a = speech(16000, 1, 8000), b = speech(16000, 1, 8000);
    const GstClockTime a_end = GST_SECOND / 2;
    for (const GstClockTime gap : {20 * GST_MSECOND, GST_SECOND}) {
        SCOPED_TRACE(gap);
        Harness h;
        gst_harness_set_src_caps_str(h.get(), caps_string("F32LE", 16000, 1).c_str());
        std::vector<float> got;
        push_blocks(h.get(), a, 1, 160, got);
        while (GstEvent* e = gst_harness_try_pull_event(h.get())) gst_event_unref(e);  // stream-start, caps, segment
        ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_gap(a_end, gap)));
        drain_into(h.get(), got);
        GstClockTime rest_start = GST_CLOCK_TIME_NONE, rest = GST_CLOCK_TIME_NONE;
        while (GstEvent* e = gst_harness_try_pull_event(h.get())) {
            if (GST_EVENT_TYPE(e) == GST_EVENT_GAP) gst_event_parse_gap(e, &rest_start, &rest);
            gst_event_unref(e);
        }
        push_blocks(h.get(), b, 1, 160, got);

        Reference ref(16000, 1, {}), fresh(16000, 1, {});
        const size_t latency = ref.latency(), gap_frames = static_cast<size_t>(gap * 16000 / GST_SECOND);
        std::vector<float> want = ref.f32(a);
        if (gap_frames < latency) {
            EXPECT_FALSE(GST_CLOCK_TIME_IS_VALID(rest)) << "a short gap goes on as audio";
            std::vector<float> silence_then_b(gap_frames, 0.0f);
            silence_then_b.insert(silence_then_b.end(), b.begin(), b.end());
            const std::vector<float> w = ref.f32(silence_then_b);
            want.insert(want.end(), w.begin(), w.end());
        } else {
            const GstClockTime used = gst_util_uint64_scale_int_round(latency, GST_SECOND, 16000);
            EXPECT_EQ(rest_start, a_end + used);
            EXPECT_EQ(rest, gap - used);
            const std::vector<float> t = ref.tail(), w = fresh.f32(b);
            want.insert(want.end(), t.begin(), t.end());
            want.insert(want.end(), w.begin(), w.end());
        }
        expect_same(want, got, "around the gap");
    }
}

// Controls set while playing act from the next buffer, as the API's setters do between calls.
TEST(Element, ControlsChangeWhilePlaying) {
    Reference ref(48000, 1, {});
    ASSERT_TRUE(ref.ok());
    Harness h;
    gst_harness_set_src_caps_str(h.get(), caps_string("F32LE", 48000, 1).c_str());
    const std::vector<float> x = speech(48000, 1, 48000 * 3);
    const size_t third = x.size() / 3;
    const std::vector<float> parts[] = {
        {x.begin(), x.begin() + third}, {x.begin() + third, x.begin() + 2 * third}, {x.begin() + 2 * third, x.end()}};
    std::vector<float> got, want;
    push_blocks(h.get(), parts[0], 1, 1024, got);
    g_object_set(h.element(), "attenuation-limit", 6.0f, "low-band-floor", 0.2f, nullptr);
    push_blocks(h.get(), parts[1], 1, 1024, got);
    g_object_set(h.element(), "bypass", TRUE, nullptr);
    push_blocks(h.get(), parts[2], 1, 1024, got);
    for (const std::vector<float>& p : {ref.f32(parts[0])}) want.insert(want.end(), p.begin(), p.end());
    ref.set(6.0f, 0.2f, false);
    const std::vector<float> w1 = ref.f32(parts[1]);
    want.insert(want.end(), w1.begin(), w1.end());
    ref.set(6.0f, 0.2f, true);
    const std::vector<float> w2 = ref.f32(parts[2]);
    want.insert(want.end(), w2.begin(), w2.end());
    expect_same(want, got, "controls");
    float limit = 0.0f;
    gboolean bypass = FALSE;
    g_object_get(h.element(), "attenuation-limit", &limit, "bypass", &bypass, nullptr);
    EXPECT_EQ(limit, 6.0f);
    EXPECT_TRUE(bypass);
}

// NaN, infinity and absurd magnitudes are taken as 0 and counted; one warning goes to the bus, not one a buffer.
TEST(Element, NonFiniteSamplesAreCountedAndSilenced) {
    Harness h;
    ElementBus bus(h.element());
    gst_harness_set_src_caps_str(h.get(), caps_string("F32LE", 16000, 1).c_str());
    std::vector<float> x = speech(16000, 1, 16000), clean = x;
    const size_t bad[] = {5, 700, 701, 9000, 12000, 15999};
    for (size_t i : bad) x[i] = clean[i] = 0.0f;
    x[5] = NAN, x[700] = INFINITY, x[701] = -INFINITY, x[9000] = NAN, x[12000] = 2e12f, x[15999] = -NAN;
    x[12001] = clean[12001] = ADN_MAX_SAMPLE_MAGNITUDE;  // the largest sample taken as it is
    std::vector<float> got, want;
    push_blocks(h.get(), x, 1, 157, got);  // not a multiple of 4: the counter's tail too
    guint64 counted = 0;
    g_object_get(h.element(), "nonfinite-samples", &counted, nullptr);
    EXPECT_EQ(counted, 6u);
    Reference ref(16000, 1, {});
    expect_same(ref.f32(clean), got, "non-finite taken as 0");
    int warnings = 0;
    while (GstMessage* m = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_WARNING)) {
        ++warnings;
        gst_message_unref(m);
    }
    EXPECT_EQ(warnings, 1);
}

// The element messages and warnings the bus holds, the warnings counted.
std::vector<GstStructure*> take_activity(GstBus* bus, int* warnings) {
    std::vector<GstStructure*> found;
    while (GstMessage* m = gst_bus_pop(bus)) {
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) ++*warnings;
        const GstStructure* s = gst_message_get_structure(m);
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT && gst_structure_has_name(s, "audiodenoise-voice-activity"))
            found.push_back(gst_structure_copy(s));
        gst_message_unref(m);
    }
    return found;
}

// One second of noise at `level` dBFS per entry, 16 kHz mono.
std::vector<float> level_noise(std::initializer_list<float> levels_db) {
    unsigned seed = 7;
    std::vector<float> x;
    for (const float db : levels_db) {
        const float scale = std::pow(10.0f, db / 20.0f) * 1.7f;  // uniform noise: rms = peak / 1.7
        for (int i = 0; i < 16000; ++i) {
            seed = seed * 1664525u + 1013904223u;
            x.push_back(scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f));
        }
    }
    return x;
}

// x (16 kHz mono) in timestamped 10 ms buffers; the output appended to out.
void push_timestamped(GstHarness* h, const std::vector<float>& x, std::vector<float>& out) {
    for (size_t at = 0; at + 160 <= x.size(); at += 160) {
        GstBuffer* buffer = buffer_of(x.data() + at, 160);
        GST_BUFFER_PTS(buffer) = gst_util_uint64_scale_int(at, GST_SECOND, 16000);
        GST_BUFFER_DURATION(buffer) = 10 * GST_MSECOND;
        ASSERT_EQ(gst_harness_push(h, buffer), GST_FLOW_OK);
        drain_into(h, out);
    }
}

void push_levels(GstHarness* h, std::initializer_list<float> levels_db) {
    std::vector<float> out;
    push_timestamped(h, level_noise(levels_db), out);
}

// A model without a speech probability (the pass-through one) and messages asked for: one
// warning, no messages, and the audio as ever.
TEST(Element, VoiceActivityNeedsASpeechModel) {
    GstElement* e = gst_element_factory_make("audiodenoise", nullptr);
    g_object_set(e, "model", AUDIODENOISE_PLAIN_MODEL, "voice-activity-interval", 100u, nullptr);
    Harness h(e);
    ElementBus bus(h.element());
    gst_harness_set_src_caps_str(h.get(), caps_string("F32LE", 16000, 1).c_str());
    push_levels(h.get(), {-20.0f});
    int warnings = 0;
    EXPECT_TRUE(take_activity(bus.get(), &warnings).empty());
    EXPECT_EQ(warnings, 1);
}

// A model whose speech head answers to the level (low below -60 dBFS, high at -20): a message
// every 100 ms, its time span in the input's timestamps, so that the quiet second reads as
// no speech and the loud one as speech, and the switch falls at 1 s.
TEST(Element, VoiceActivityMessagesAtTheInterval) {
    GstElement* e = gst_element_factory_make("audiodenoise", nullptr);
    g_object_set(e, "model", AUDIODENOISE_HEADS_MODEL, "voice-activity-interval", 100u, nullptr);
    Harness h(e);
    ElementBus bus(h.element());
    gst_harness_set_src_caps_str(h.get(), caps_string("F32LE", 16000, 1).c_str());
    push_levels(h.get(), {-80.0f, -20.0f});
    int warnings = 0;
    std::vector<GstStructure*> messages = take_activity(bus.get(), &warnings);
    EXPECT_EQ(warnings, 0);
    ASSERT_EQ(messages.size(), 20u);
    GstClockTime previous = GST_CLOCK_TIME_NONE;
    for (GstStructure* m : messages) {
        guint64 timestamp = 0, duration = 0;
        gfloat probability = -1.0f;
        gboolean speech = FALSE;
        ASSERT_TRUE(gst_structure_get(m, "timestamp", G_TYPE_UINT64, &timestamp, "duration", G_TYPE_UINT64, &duration,
                                      "probability", G_TYPE_FLOAT, &probability, "speech", G_TYPE_BOOLEAN, &speech,
                                      nullptr));
        EXPECT_EQ(duration, 100 * GST_MSECOND);
        EXPECT_GE(probability, 0.0f);
        EXPECT_LE(probability, 1.0f);
        EXPECT_EQ(speech, probability >= 0.5f);
        gst_structure_free(m);
        if (!GST_CLOCK_TIME_IS_VALID(timestamp)) {  // only the first, which reaches before 0
            EXPECT_FALSE(GST_CLOCK_TIME_IS_VALID(previous));
            continue;
        }
        if (GST_CLOCK_TIME_IS_VALID(previous)) {
            EXPECT_EQ(timestamp - previous, 100 * GST_MSECOND);
        }
        previous = timestamp;
        if (timestamp + duration <= GST_SECOND) {
            EXPECT_FALSE(speech) << "at " << timestamp << " ns";
        } else if (timestamp >= GST_SECOND + 20 * GST_MSECOND) {
            EXPECT_TRUE(speech) << "at " << timestamp << " ns";
        }
    }
}

// The speech gate, as the API's: with a model whose speech head answers to the level, a
// quiet second (-80 dBFS) closes it after the hold and the loud one opens it; the output is the API's
// with the same gate, and the quiet second is further down than without it (to the 100 dB
// limit).
TEST(Element, SpeechGateAsTheApi) {
    GstElement* e = gst_element_factory_make("audiodenoise", nullptr);
    g_object_set(e, "model", AUDIODENOISE_HEADS_MODEL, "speech-gate", TRUE, "gate-hold", 100.0f, "gate-threshold", 0.4f,
                 "attenuation-limit", 100.0f, nullptr);
    Harness h(e);
    gst_harness_set_src_caps_str(h.get(), caps_string("F32LE", 16000, 1).c_str());
    const std::vector<float> x = level_noise({-80.0f, -20.0f});
    std::vector<float> got;
    push_timestamped(h.get(), x, got);
    Reference gated(16000, 1, {}, AUDIODENOISE_HEADS_MODEL), open(16000, 1, {}, AUDIODENOISE_HEADS_MODEL);
    ASSERT_TRUE(gated.ok() && open.ok());
    gated.gate(true, 0.4f, 100.0f);
    gated.set(100.0f, 0.05f, false), open.set(100.0f, 0.05f, false);  // the gate goes down to the limit
    const std::vector<float> want = gated.f32(x), without = open.f32(x);
    expect_same(want, got, "gated");
    double gated_energy = 0.0, open_energy = 0.0;
    for (size_t i = 8000; i < 16000; ++i) {
        gated_energy += static_cast<double>(want[i]) * want[i];
        open_energy += static_cast<double>(without[i]) * without[i];
    }
    EXPECT_LT(gated_energy, 0.5 * open_energy) << "the gate did not close in the quiet second";
}

// Runs a pipeline until EOS or an error; the error's text, "" for a clean EOS.
std::string run_pipeline(const std::string& launch, GstClockTime* latency = nullptr) {
    GError* parse_error = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &parse_error);
    if (!pipeline) {
        std::string message = parse_error ? parse_error->message : "parse failed";
        g_clear_error(&parse_error);
        return "parse: " + message;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    std::string result = "timeout";
    const GstClockTime deadline = gst_util_get_timestamp() + 20 * GST_SECOND;
    while (gst_util_get_timestamp() < deadline) {
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, 100 * GST_MSECOND,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE));
        if (!m) continue;
        const GstMessageType type = GST_MESSAGE_TYPE(m);
        if (type == GST_MESSAGE_ASYNC_DONE && latency) {
            GstQuery* q = gst_query_new_latency();
            if (gst_element_query(pipeline, q)) gst_query_parse_latency(q, nullptr, latency, nullptr);
            gst_query_unref(q);
            result = "";
            gst_message_unref(m);
            break;
        }
        if (type == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(m, &error, &debug);
            result = std::string(error->message) + " | " + (debug ? debug : "");
            g_clear_error(&error);
            g_free(debug);
            gst_message_unref(m);
            break;
        }
        if (type == GST_MESSAGE_EOS) {
            result = "";
            gst_message_unref(m);
            break;
        }
        gst_message_unref(m);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return result;
}

// A live source: the pipeline's latency grows by exactly the denoiser's delay.
TEST(Element, LivePipelineReportsTheLatency) {
    for (const unsigned rate : {16000u, 48000u}) {
        const std::string src =
            "audiotestsrc is-live=true wave=pink-noise ! audio/x-raw,format=F32LE,rate=" + std::to_string(rate) +
            ",channels=2 ! ";
        GstClockTime plain = GST_CLOCK_TIME_NONE, denoised = GST_CLOCK_TIME_NONE;
        ASSERT_EQ(run_pipeline(src + "fakesink sync=true", &plain), "");
        ASSERT_EQ(run_pipeline(src + "audiodenoise ! fakesink sync=true", &denoised), "");
        Reference ref(rate, 2, {});
        const GstClockTime ours = gst_util_uint64_scale_int_round(ref.latency(), GST_SECOND, static_cast<gint>(rate));
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(plain) && GST_CLOCK_TIME_IS_VALID(denoised));
        EXPECT_EQ(denoised - plain, ours) << rate << " Hz: " << plain << " ns without, " << denoised << " ns with";
        EXPECT_GE(ours, 40 * GST_MSECOND);
    }
}

// What a host cannot give the denoiser ends in an error message, never in a crash or a hang.
TEST(Element, BadModelsAndCapsAreErrors) {
    const std::string garbage = testing::TempDir() + "/garbage.tdnm";
    FILE* f = std::fopen(garbage.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("not a model, not even close", f);
    std::fclose(f);
    const std::string tone = "audiotestsrc num-buffers=20 ! ";
    const struct {
        std::string launch;
        const char* error;
    } cases[] = {
        {tone + "audiodenoise model=/nonexistent/x.tdnm ! fakesink", "Could not read the model file"},
        {tone + "audiodenoise model=" + garbage + " ! fakesink", "Could not load the model"},
        {tone + "audio/x-raw,rate=4000 ! audiodenoise ! fakesink", "not-linked"},
        {tone + "audio/x-raw,channels=9 ! audiodenoise ! fakesink", "not-linked"},
        {tone + "audio/x-raw,format=S32LE ! audiodenoise ! fakesink", "not-linked"},
    };
    for (const auto& k : cases) {
        const std::string got = run_pipeline(k.launch);
        EXPECT_NE(got.find(k.error), std::string::npos) << k.launch << "\n  gave: " << got;
    }
    // Caps pushed at the element regardless are refused, and so is every buffer after them.
    for (const char* caps : {"audio/x-raw,format=F32LE,rate=4000,channels=1,layout=interleaved",
                             "audio/x-raw,format=F32LE,rate=192001,channels=1,layout=interleaved",
                             "audio/x-raw,format=S16LE,rate=48000,channels=9,layout=interleaved"}) {
        Harness h;
        gst_harness_set_src_caps_str(h.get(), caps);
        const float x[64] = {};
        EXPECT_EQ(gst_harness_push(h.get(), buffer_of(x, 64)), GST_FLOW_NOT_NEGOTIATED) << caps;
    }
    EXPECT_EQ(run_pipeline(tone + "audiodenoise model=" AUDIODENOISE_MODEL " ! fakesink"), "");
}

// Allocations for a run of buffers through a harness, counted from the second buffer on.
long allocations_per_run(const char* element, const char* caps, const std::vector<float>& x, size_t block,
                         bool change_controls) {
    Harness h(element);
    gst_harness_set_src_caps_str(h.get(), caps);
    std::vector<float> out;
    out.reserve(x.size() + 48000);
    std::vector<GstBuffer*> buffers;
    for (size_t at = 0; at + block <= x.size(); at += block) buffers.push_back(buffer_of(x.data() + at, block));
    if (gst_harness_push(h.get(), buffers[0]) != GST_FLOW_OK) return -1;
    GstBuffer* b = gst_harness_pull(h.get());
    gst_buffer_unref(b);
    long count = 0;
    {
        heapcount::Scope scope;
        for (size_t i = 1; i < buffers.size(); ++i) {
            if (change_controls && i % 7 == 0) {  // the application's allocations, not the buffer path's
                heapcount::counting = false;
                g_object_set(h.element(), "attenuation-limit", static_cast<float>(i % 50), "bypass", i % 3 == 0,
                             nullptr);
                heapcount::counting = true;
            }
            gst_harness_push(h.get(), buffers[i]);
            gst_buffer_unref(gst_harness_pull(h.get()));
        }
        count = scope.count();
    }
    return count;
}

// The element's own part of a buffer's path allocates nothing: the same run of buffers makes
// no more allocations through it than through GStreamer's in-place identity element.
TEST(Element, NoAllocationPerBuffer) {
    const char* caps = "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved";
    const std::vector<float> x = speech(48000, 2, 48000 * 2);
    for (const size_t block : {size_t{960}, size_t{2048}}) {
        const long identity = allocations_per_run("identity", caps, x, block, false);
        const long ours = allocations_per_run("audiodenoise", caps, x, block, true);
        ASSERT_GE(identity, 0);
        EXPECT_LE(ours, identity) << block / 2 << "-frame buffers: identity makes " << identity << " allocations";
    }
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    testing::InitGoogleTest(&argc, argv);
    if (demo().empty()) {
        std::fprintf(stderr, "cannot read %s\n", AUDIODENOISE_DEMO);
        return 1;
    }
    return RUN_ALL_TESTS();
}
