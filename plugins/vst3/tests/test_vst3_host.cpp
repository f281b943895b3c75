// SPDX-License-Identifier: BSD-3-Clause
// Our own host for what a stock host does not reach: bus arrangements and rates the plugin
// must refuse, parameter changes inside a block and non-numbers, states with garbage bytes,
// orders of activation, the factory's and the controller's answers. The module is the
// built one, loaded as hosts load it; every output is held against the streaming API.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "audiodenoise_stream.h"
#include "stream_reference.h"
#include "vst3_host.h"

namespace {

using namespace vst3_host;

// The tests create each plugin instance by this id, and compare it with both the id the factory
// reports and the CID text in the module info file, so the build must feed one value to all three.
constexpr Uid kClassId{{ADN_VST3_CLASS_ID}};
// These ids double as indices: the parameter test expects id i at position i of the controller's
// list, and the streaming test uses the first three as subscripts into its array of last values.
// Renumbering them breaks both.
constexpr ParamID kLimit = 0, kFloor = 1, kBypass = 2, kVoiceActivityId = 3, kGateId = 4, kGateThresholdId = 5,
                  kGateHoldId = 6;
// Used where a host passes a non-number. NaN fails all ordered comparisons, so clamping and range
// checks can't be relied on to catch it; the plugin has to test for it explicitly.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The attenuation parameter's top, 100 dB, stands for no limit; the defaults are the
// streaming API's, the limit's shown as that top when there is none.
constexpr float kLimitMaxDb = 100.0f;
// An infinite API default fails the comparison and becomes 100, the value that stream_limit turns
// back into INFINITY. A finite default below 100 passes through unchanged.
constexpr float kDefaultLimitDb =
    ADN_DEFAULT_ATTENUATION_LIMIT_DB < kLimitMaxDb ? ADN_DEFAULT_ATTENUATION_LIMIT_DB : kLimitMaxDb;
constexpr float kDefaultFloor = ADN_DEFAULT_LOW_BAND_FLOOR;
// A parameter's limit as the plugin hands it to the streaming API.
float stream_limit(float db) { return db >= kLimitMaxDb ? INFINITY : db; }

using Planar = std::vector<std::vector<float>>;

// A test signal: two tones and a little noise, different in each channel.
Planar signal(unsigned channels, size_t frames, double rate) {
    // Channel 0 carries a 220 Hz tone and channel 1 a 330 Hz one, each with its level swinging
    // between 0.2 and 1.0 of 0.3 three times a second.
    Planar x(channels, std::vector<float>(frames));
    // The generator is seeded once and runs on from one channel into the next, so the noise
    // differs between channels yet is identical on each call. That lets a test rebuild the same
    // signal for the plugin and the reference.
    uint32_t seed = 12345;
    for (unsigned c = 0; c < channels; ++c)
        for (size_t i = 0; i < frames; ++i) {
            // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
            seed = seed * 1664525u + 1013904223u;
            const double t = static_cast<double>(i) / rate;
            // The top 24 bits of the seed divided by 2^24 lie in [0, 1), so the noise stays within
            // 0.025 either way and a sample within about 0.325. The fill value 9.0 used by the
            // tests can therefore never be mistaken for signal.
            x[c][i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t) *
                                             (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t)) +
                                         0.05 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
        }
    return x;
}

// The streaming API fed the same frames, its controls set as the plugin sets them.
class Reference : public plugin_test::StreamReference {
public:
    // The defaults are set here explicitly, so a reference that is never touched again matches a
    // plugin whose parameters the host has not changed.
    Reference(unsigned channels, uint32_t rate) : StreamReference(channels, rate) {
        set(kDefaultLimitDb, kDefaultFloor, false);
    }
    // This hides the base class's set so that callers can pass the parameter's own decibel value:
    // 100 is handed on as INFINITY, while 25 stays 25.
    void set(float limit, float floor, bool bypass) { StreamReference::set(stream_limit(limit), floor, bypass); }
};

// One block of planar frames [at, at + n) through the plugin.
tresult run_block(Plugin& p, const Planar& in, Planar& out, size_t at, int32 n, IParameterChanges* changes = nullptr,
                  bool in_place = false, IParameterChanges* outputs = nullptr) {
    // The pointer arrays below hold two entries, so the input may have at most two channels. The
    // output must have at least as many channels, each reaching to frame at + n.
    const unsigned channels = static_cast<unsigned>(in.size());
    float* ip[2] = {};
    float* op[2] = {};
    for (unsigned c = 0; c < channels; ++c) {
        if (in_place)
            std::copy(in[c].begin() + static_cast<long>(at), in[c].begin() + static_cast<long>(at) + n,
                      out[c].begin() + static_cast<long>(at));
        // In place, the input was just copied into the output and both pointers name that memory,
        // so the caller's input stays untouched. Otherwise the const is cast away only because the
        // host interface takes plain float pointers.
        ip[c] = in_place ? out[c].data() + at : const_cast<float*>(in[c].data()) + at;
        op[c] = out[c].data() + at;
    }
    // The result is handed back unchecked, since some tests expect a refusal here.
    return p.run(ip, op, channels, n, changes, outputs);
}

// The shape of the first argument sets the loops, so the second must be at least as large. Callers
// compare the result with exactly 0, which allows no rounding difference between the plugin and
// the streaming API.
float max_diff(const Planar& a, const Planar& b) {
    float m = 0.0f;
    for (size_t c = 0; c < a.size(); ++c)
        for (size_t i = 0; i < a[c].size(); ++i) m = std::max(m, std::fabs(a[c][i] - b[c][i]));
    return m;
}

// Reads up to the terminating zero, so a fixed-size buffer from the plugin must be terminated.
std::u16string text(const char16* s) { return std::u16string(s); }

// The built module, or the one AUDIODENOISE_VST3_MODULE names (a packaged copy).
std::string module_path() {
    // A variable that is set but empty counts as unset and falls back to the path compiled in.
    const char* other = std::getenv("AUDIODENOISE_VST3_MODULE");
    return other && *other ? other : AUDIODENOISE_VST3_MODULE;
}

class Vst3Host : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each has its own Module. Plugin objects
    // local to a test body are destroyed before this member is, which keeps the module in place
    // while they are being released.
    Module module{module_path()};
};

// ---- Factory and module ------------------------------------------------------------------

TEST_F(Vst3Host, FactoryDescribesOneEffectClassAsTheModuleInfoFileDoes) {
    IPluginFactory* f = module.factory();
    ASSERT_NE(f, nullptr);
    PFactoryInfo info{};
    ASSERT_EQ(f->getFactoryInfo(&info), kResultOk);
    EXPECT_STREQ(info.vendor, "audiodenoise");
    // Masking with the flag lets the factory set other flags too.
    EXPECT_EQ(info.flags & PFactoryInfo::kUnicode, PFactoryInfo::kUnicode);
    ASSERT_EQ(f->countClasses(), 1);
    PClassInfo ci{};
    ASSERT_EQ(f->getClassInfo(0, &ci), kResultOk);
    EXPECT_TRUE(uid_equal(ci.cid, kClassId));
    EXPECT_STREQ(ci.category, "Audio Module Class");
    EXPECT_STREQ(ci.name, "audiodenoise");
    EXPECT_EQ(ci.cardinality, kManyInstances);
    // With one class, index 1 is the first one past the end.
    EXPECT_NE(f->getClassInfo(1, &ci), kResultOk);

    IPluginFactory2* f2 = nullptr;
    // A successful queryInterface hands over a reference, which the release further down gives
    // back. The same holds for f3.
    ASSERT_EQ(f->queryInterface(Plugin::iid_of<IPluginFactory2>(), reinterpret_cast<void**>(&f2)), kResultOk);
    PClassInfo2 c2{};
    ASSERT_EQ(f2->getClassInfo2(0, &c2), kResultOk);
    EXPECT_STREQ(c2.subCategories, "Fx|Restoration");
    EXPECT_STREQ(c2.version, ADN_VST3_VERSION);
    f2->release();
    IPluginFactory3* f3 = nullptr;
    ASSERT_EQ(f->queryInterface(Plugin::iid_of<IPluginFactory3>(), reinterpret_cast<void**>(&f3)), kResultOk);
    PClassInfoW cw{};
    ASSERT_EQ(f3->getClassInfoUnicode(0, &cw), kResultOk);
    EXPECT_EQ(text(cw.name), u"audiodenoise");
    EXPECT_EQ(f3->setHostContext(nullptr), kResultOk);
    f3->release();

    // The module info file names the same class, version and categories.
    std::ifstream file(AUDIODENOISE_VST3_MODULEINFO);
    ASSERT_TRUE(file) << AUDIODENOISE_VST3_MODULEINFO;
    std::stringstream json;
    json << file.rdbuf();
    char hex[33];
    // Four words of eight hexadecimal digits make 32 characters, and the array's 33rd takes the
    // terminator. The %08X keeps leading zeros, so a word such as 0x1F is written 0000001F.
    std::snprintf(hex, sizeof hex, "%08X%08X%08X%08X", kClassId.w[0], kClassId.w[1], kClassId.w[2], kClassId.w[3]);
    // The file is searched as text rather than parsed, so the spacing and the upper-case digits
    // matter: reformatting the JSON fails the test even if its content is the same.
    EXPECT_NE(json.str().find(std::string("\"CID\": \"") + hex + "\""), std::string::npos);
    EXPECT_NE(json.str().find("\"Version\": \"" ADN_VST3_VERSION "\""), std::string::npos);
    // The factory joins the categories with a bar while the file lists them as an array, hence the
    // two spellings in this test.
    EXPECT_NE(json.str().find("\"Sub Categories\": [\"Fx\", \"Restoration\"]"), std::string::npos);
}

TEST_F(Vst3Host, FactoryRefusesUnknownClassesAndInterfaces) {
    IPluginFactory* f = module.factory();
    ASSERT_NE(f, nullptr);
    TUID other;
    uid_bytes(Uid{{1, 2, 3, 4}}, other);
    // Any pointer that is not null will do here. A refused request must overwrite it with null,
    // which could not be seen if it started out null.
    void* obj = &obj;
    // The interface asked for is one the class does have, so the refusal can come only from the
    // unknown class id. The second request turns this round: our class id with an interface that
    // belongs to the factory.
    EXPECT_EQ(f->createInstance(reinterpret_cast<FIDString>(other),
                                reinterpret_cast<FIDString>(Plugin::iid_of<IComponent>()), &obj),
              kNoInterface);
    EXPECT_EQ(obj, nullptr);
    TUID ours;
    uid_bytes(kClassId, ours);
    // The first refusal left null here, so the pointer is set again before the next one.
    obj = &obj;
    EXPECT_EQ(f->createInstance(reinterpret_cast<FIDString>(ours),
                                reinterpret_cast<FIDString>(Plugin::iid_of<IPluginFactory>()), &obj),
              kNoInterface);
    EXPECT_EQ(obj, nullptr);
    // Missing ids are answered with a different code from unknown ones.
    EXPECT_EQ(f->createInstance(nullptr, nullptr, &obj), kInvalidArgument);

    // One object answers for the component, the processor and the controller.
    Plugin p(f, kClassId);
    ASSERT_TRUE(p.ok());
    FUnknown* a = nullptr;
    FUnknown* b = nullptr;
    ASSERT_EQ(p.processor->queryInterface(Plugin::iid_of<IComponent>(), reinterpret_cast<void**>(&a)), kResultOk);
    ASSERT_EQ(p.controller->queryInterface(Plugin::iid_of<IComponent>(), reinterpret_cast<void**>(&b)), kResultOk);
    // Asking for the same interface from two sides must give the same pointer, which is how a host
    // can tell that both belong to one object.
    EXPECT_EQ(a, b);
    a->release();
    b->release();
    // The variable still holds the old pointer from above, so the null check after this shows that
    // a failed query clears its output.
    EXPECT_EQ(p.component->queryInterface(Plugin::iid_of<IBStream>(), reinterpret_cast<void**>(&a)), kNoInterface);
    EXPECT_EQ(a, nullptr);
    TUID controller;
    EXPECT_NE(p.component->getControllerClassId(controller), kResultOk);  // its own controller
}

// ---- Buses and rates ---------------------------------------------------------------------

struct Arrangement {
    // One entry for each bus, so an empty list means no bus in that direction and two entries mean
    // two buses.
    std::vector<SpeakerArrangement> in, out;
    tresult expected;
};

TEST_F(Vst3Host, TakesMonoOrStereoInAndOutAlikeAndRefusesTheRest) {
    using namespace arrangement;
    // Stereo's two speakers plus four more bits give six channels, a layout the plugin must refuse
    // even though input and output agree.
    const SpeakerArrangement k51 = kStereo | (1 << 2) | (1 << 3) | (1 << 4) | (1 << 5);
    // The accepted cases come first, so the refusals are all tried against a plugin left in
    // stereo. The case with speaker::kL has a single channel as mono has, and shows that the
    // arrangement itself is judged and not just the channel count.
    const Arrangement cases[] = {
        {{kMono}, {kMono}, kResultOk},
        {{kStereo}, {kStereo}, kResultOk},
        {{kMono}, {kStereo}, kResultFalse},
        {{kStereo}, {kMono}, kResultFalse},
        {{k51}, {k51}, kResultFalse},
        {{kEmpty}, {kEmpty}, kResultFalse},
        {{speaker::kL}, {speaker::kL}, kResultFalse},
        {{}, {kStereo}, kResultFalse},
        {{kStereo, kStereo}, {kStereo}, kResultFalse},
        {{kStereo}, {}, kResultFalse},
    };
    Plugin p(module.factory(), kClassId);
    ASSERT_TRUE(p.ok());
    for (const Arrangement& k : cases) {
        SpeakerArrangement before = 0, after = 0;
        // Read from the input but compared with the output later. This works because an accepted
        // layout is the same on both sides.
        p.processor->getBusArrangement(kInput, 0, before);
        // The call takes pointers to non-const arrays, so it is given copies and the table stays
        // as written.
        std::vector<SpeakerArrangement> in = k.in, out = k.out;
        EXPECT_EQ(p.processor->setBusArrangements(in.data(), static_cast<int32>(in.size()), out.data(),
                                                  static_cast<int32>(out.size())),
                  k.expected)
            << in.size() << " in, " << out.size() << " out";
        p.processor->getBusArrangement(kOutput, 0, after);
        if (k.expected == kResultOk) {
            EXPECT_EQ(after, k.in[0]);
            BusInfo bus{};
            ASSERT_EQ(p.component->getBusInfo(kAudio, kInput, 0, bus), kResultOk);
            EXPECT_EQ(bus.channelCount, k.in[0] == kMono ? 1 : 2);
        } else {
            EXPECT_EQ(after, before);  // a refusal changes nothing
        }
    }
    // A bus count of one without an array is a malformed call, answered with kInvalidArgument,
    // whereas a well-formed layout that is not supported gets kResultFalse.
    EXPECT_EQ(p.processor->setBusArrangements(nullptr, 1, nullptr, 1), kInvalidArgument);
    BusInfo bus{};
    // The plugin has one audio bus each way and no event bus, so both an event bus and a second
    // audio bus are out of range.
    EXPECT_NE(p.component->getBusInfo(kEvent, kInput, 0, bus), kResultOk);
    EXPECT_NE(p.component->getBusInfo(kAudio, kInput, 1, bus), kResultOk);
    EXPECT_EQ(p.component->getBusCount(kEvent, kInput), 0);
    EXPECT_EQ(p.component->getBusCount(kAudio, kOutput), 1);
    // Not while active.
    ASSERT_TRUE(p.prepare(48000, 2));
    SpeakerArrangement mono = kMono;
    // Mono was accepted above, so the refusal here is due to the active state alone.
    EXPECT_EQ(p.processor->setBusArrangements(&mono, 1, &mono, 1), kResultFalse);
}

TEST_F(Vst3Host, TakesEveryWholeRateTheStreamingApiTakesWithItsLatency) {
    Plugin p(module.factory(), kClassId);
    ASSERT_TRUE(p.ok());
    // Both ends of the accepted range are here, 8000 and 192000, and 37000 shows that the rate
    // need not be a customary one. The plugin is never activated in this test, so the rate can be
    // set again and again.
    for (double rate : {8000.0, 11025.0, 16000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 37000.0}) {
        ProcessSetup setup{kRealtime, kSample32, 512, rate};
        ASSERT_EQ(p.processor->setupProcessing(setup), kResultOk) << rate;
        // One channel is enough, as only the latency at this rate is compared.
        Reference ref(1, static_cast<uint32_t>(rate));
        EXPECT_EQ(p.processor->getLatencySamples(), ref.latency()) << rate;
        EXPECT_EQ(p.processor->getTailSamples(), ref.latency()) << rate;
    }
    // This is the latency for 37000 Hz, the last rate accepted, and it must survive each refusal
    // below.
    const uint32 latency = p.processor->getLatencySamples();
    // 7999 and 192001 lie one step outside the range, and 44100.5 lies inside it but is not whole.
    // NaN compares false with both bounds, so a check that only rejects values below or above them
    // would let it through.
    for (double rate : {0.0, -48000.0, 7999.0, 192001.0, 44100.5, kNaN, std::numeric_limits<double>::infinity()}) {
        ProcessSetup setup{kRealtime, kSample32, 512, rate};
        EXPECT_EQ(p.processor->setupProcessing(setup), kResultFalse) << rate;
        EXPECT_EQ(p.processor->getLatencySamples(), latency) << "a refused rate changes nothing";
    }
    // 48000 Hz was accepted above, so only the sample size can cause this refusal.
    ProcessSetup doubles{kRealtime, kSample64, 512, 48000.0};
    EXPECT_EQ(p.processor->setupProcessing(doubles), kResultFalse);
    EXPECT_EQ(p.processor->canProcessSampleSize(kSample32), kResultTrue);
    EXPECT_EQ(p.processor->canProcessSampleSize(kSample64), kResultFalse);
}

// ---- Processing --------------------------------------------------------------------------

struct Blocks {
    // One or two channels; the plugin is prepared with this count and the reference is built with
    // it.
    unsigned channels;
    double rate;
    bool in_place;
};

class Vst3Process : public Vst3Host, public testing::WithParamInterface<Blocks> {};

// Blocks of any length, parameter changes at sample offsets inside them (out of order, past
// the block's end, not numbers), a flush without audio: the same output as the streaming
// API given the same changes at the same frames.
TEST_P(Vst3Process, EqualsTheStreamingApiWithChangesInsideBlocks) {
    const Blocks k = GetParam();
    Plugin p(module.factory(), kClassId);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.prepare(k.rate, k.channels));
    // Two seconds of audio, so the length depends on the rate: 32000 frames at 16 kHz but 192000
    // at 96 kHz. At 16 kHz the changes from frame 41003 on are never reached, and the expected
    // last values follow because they are updated as changes are applied.
    const size_t total = static_cast<size_t>(k.rate) * 2;
    const Planar in = signal(k.channels, total, k.rate);
    // The fill of 9.0 lies outside the signal's range, so with separate buffers a frame the plugin
    // fails to write shows up as a difference.
    Planar out(k.channels, std::vector<float>(total, 9.0f)), expected = out;
    Reference ref(k.channels, static_cast<uint32_t>(k.rate));

    struct Change {
        // Counted from the start of the stream; the block's own offset is worked out when the
        // change is handed over.
        size_t frame;
        ParamID id;
        double normalized;
    };
    // Frames in the whole stream; the plugin gets each one in the block holding it.
    const std::vector<Change> changes = {
        {1000, kLimit, 0.06}, {1000, kFloor, 0.0},  {20011, kBypass, 1.0}, {30000, kBypass, 0.0}, {30000, kLimit, kNaN},
        {41003, kFloor, 1.0}, {52000, kLimit, 1.0}, {70000, kFloor, -3.0}, {70001, kLimit, 0.25}, {80000, kBypass, 0.7},
    };
    // The test's own version of the plugin's conversion, after clamping: 0.06 becomes a 6 dB
    // limit, a floor of 1.0 becomes 0.2, -3.0 becomes 0, and a bypass from 0.5 up is on.
    auto plain = [](ParamID id, double v) {
        v = std::min(1.0, std::max(0.0, v));
        return id == kLimit ? 100.0 * v : id == kFloor ? 0.2 * v : (v >= 0.5 ? 1.0 : 0.0);
    };
    float limit = kDefaultLimitDb, floor = kDefaultFloor;
    bool bypass = false;
    // Subscripted by parameter id. Under the conversion above, the starting values stand for 25
    // dB, 0.05 and off.
    double last[3] = {0.25, 0.25, 0.0};  // the normalised values last set, as the controller keeps them
    // The lengths mix very short, odd and long blocks, and the pattern repeats every ten. The zero
    // is the flush; since the block counter still advances there, the loop moves on although the
    // position does not.
    const int32 sizes[] = {1, 0, 7, 128, 512, 4096, 480, 333, 1024, 64};
    size_t at = 0, next_change = 0;
    for (size_t b = 0; at < total; ++b) {
        // The last block is cut to what remains. At least one frame is left whenever the loop
        // runs, so a length of zero comes only from the table.
        const int32 n = static_cast<int32>(std::min<size_t>(static_cast<size_t>(sizes[b % 10]), total - at));
        ParamChanges pc;
        // The changes for this block, last one first: the plugin applies them by offset.
        std::vector<Change> mine;
        // The block's end is exclusive: a change on the first frame of the next block waits for
        // that block. For an empty block nothing qualifies, because all changes before this
        // position have been taken already.
        while (next_change < changes.size() && changes[next_change].frame < at + static_cast<size_t>(n))
            mine.push_back(changes[next_change++]);
        // For example, frame 1000 falls in the sixth block, which starts at 1 + 0 + 7 + 128 + 512
        // = 648, so its changes are handed over at offset 352.
        for (auto it = mine.rbegin(); it != mine.rend(); ++it)
            pc.add(it->id, static_cast<int32>(it->frame - at), it->normalized);
        if (b == 5) pc.add(kFloor, n + 100, 0.5);  // past the end: in force from the next block
        if (n == 0) pc.add(kLimit, 0, 0.3);        // a flush without audio
        // The changes go in with the audio, and the block must succeed even when it is empty or
        // carries a NaN.
        ASSERT_EQ(run_block(p, in, out, at, n, &pc, k.in_place), kResultOk);

        // The reference, cut at the same frames.
        size_t done = at;
        // The position up to which the reference has been run; it moves from change to change
        // through the block.
        std::vector<Change> points = mine;
        // A stable sort keeps changes at the same frame in their listed order.
        std::stable_sort(points.begin(), points.end(),
                         [](const Change& x, const Change& y) { return x.frame < y.frame; });
        for (const Change& c : points) {
            // The stretch before the change is rendered with the old settings, so the new ones
            // hold from the change's own frame on. A second change at the same frame gives a run
            // of zero frames.
            ref.run(in, expected, done, c.frame - done);
            done = c.frame;
            // This has to come before the clamp: std::max(0.0, NaN) returns 0.0, which would turn
            // the ignored change into a real one and set the limit to 0 dB. The reference is still
            // cut here, which must not alter its output.
            if (std::isnan(c.normalized)) continue;
            // The clamped value is what the controller should report, so -3.0 is remembered as 0
            // and not as it was sent.
            last[c.id] = std::min(1.0, std::max(0.0, c.normalized));
            const double v = plain(c.id, c.normalized);
            if (c.id == kLimit) limit = static_cast<float>(v);
            if (c.id == kFloor) floor = static_cast<float>(v);
            if (c.id == kBypass) bypass = v > 0.5;
            ref.set(limit, floor, bypass);
        }
        // The rest of the block after its last change, or the whole block if there was none.
        ref.run(in, expected, done, at + static_cast<size_t>(n) - done);
        // Done after the block has been rendered, so the change past the end does not touch this
        // block's frames. The inner assignment also records 0.5 as the last value, while the floor
        // becomes 0.1.
        if (b == 5) floor = static_cast<float>(plain(kFloor, last[kFloor] = 0.5));
        // The flush has no frames of its own, so its limit of 30 dB is first heard in the next
        // block.
        if (n == 0) limit = static_cast<float>(plain(kLimit, last[kLimit] = 0.3));
        // Also called when nothing changed, in which case it sets the same values again.
        ref.set(limit, floor, bypass);
        at += static_cast<size_t>(n);
    }
    // Exact equality: applying a change even one frame early or late, or smoothing it differently
    // from the API, would show here.
    EXPECT_EQ(max_diff(out, expected), 0.0f);
    // The controller shows what the host last set.
    for (ParamID id : {kLimit, kFloor, kBypass}) EXPECT_DOUBLE_EQ(p.controller->getParamNormalized(id), last[id]) << id;
}

INSTANTIATE_TEST_SUITE_P(Layouts, Vst3Process,
                         testing::Values(Blocks{2, 48000, false}, Blocks{2, 44100, true}, Blocks{1, 16000, false},
                                         Blocks{1, 96000, true}),
                         [](const testing::TestParamInfo<Blocks>& param_info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // name is built by hand: the second layout becomes
                             // stereo_44100_in_place.
                             return (param_info.param.channels == 1 ? std::string("mono_") : std::string("stereo_")) +
                                    std::to_string(static_cast<int>(param_info.param.rate)) +
                                    (param_info.param.in_place ? "_in_place" : "");
                         });

TEST_F(Vst3Host, RefusesBlocksItCannotProcessAndSilencesTheirOutput) {
    Plugin p(module.factory(), kClassId);
    ASSERT_TRUE(p.ok());
    // The output starts at 9.0 so that silence has to be written by the plugin; a buffer left
    // alone would fail the check.
    Planar in = signal(2, 256, 48000), out(2, std::vector<float>(256, 9.0f));
    auto silent = [&] {
        for (auto& ch : out)
            for (float s : ch)
                if (s != 0.0f) return false;
        return true;
    };
    // Before any rate, and after one the plugin refused.
    EXPECT_EQ(run_block(p, in, out, 0, 256), kNotInitialized);
    EXPECT_TRUE(silent());
    ASSERT_TRUE(p.prepare(48000, 2));
    // A block whose buses do not match the arrangement.
    float* ip[2] = {in[0].data(), in[1].data()};
    float* op[2] = {out[0].data(), out[1].data()};
    // Filled again, since the previous refusal left zeros that would make the next check pass
    // without the plugin doing anything.
    for (auto& ch : out) std::fill(ch.begin(), ch.end(), 9.0f);
    // One channel is offered to a plugin prepared for stereo. Only the first output channel
    // belongs to this call, so only that one is looked at.
    EXPECT_EQ(p.run(ip, op, 1, 256), kInvalidArgument);
    EXPECT_EQ(out[0][0], 0.0f);
    // The second input channel has no buffer. Both output channels do, and both must be silenced.
    float* missing[2] = {in[0].data(), nullptr};
    for (auto& ch : out) std::fill(ch.begin(), ch.end(), 9.0f);
    EXPECT_EQ(p.run(missing, op, 2, 256), kInvalidArgument);
    EXPECT_TRUE(silent());
    // Doubles, which it does not offer.
    AudioBusBuffers ib{}, ob{};
    // From here the block is put together by hand, because these cases need fields set to values
    // that the other calls do not use. Each step alters one thing and puts it back before the
    // next, so each refusal has a single cause.
    ib.numChannels = ob.numChannels = 2;
    ib.channelBuffers32 = ip;
    ob.channelBuffers32 = op;
    ProcessData data{};
    data.symbolicSampleSize = kSample64;
    data.numSamples = 256;
    data.numInputs = data.numOutputs = 1;
    data.inputs = &ib;
    data.outputs = &ob;
    // The block is labelled as doubles though its buffers hold floats, so the plugin has to go by
    // the label and refuse before it processes any samples.
    EXPECT_NE(p.processor->process(data), kResultOk);
    data.symbolicSampleSize = kSample32;
    data.numSamples = -1;
    EXPECT_EQ(p.processor->process(data), kInvalidArgument);
    // Bus counts without bus arrays, and a bus claiming a negative channel count.
    data.numSamples = 256;
    data.inputs = nullptr;
    EXPECT_EQ(p.processor->process(data), kInvalidArgument);
    data.inputs = &ib;
    ob.numChannels = -3;
    EXPECT_EQ(p.processor->process(data), kInvalidArgument);
    ob.numChannels = 2;
    // A block without buses carries parameter changes only.
    data.numSamples = 256;
    // With both counts at zero the block is accepted although it still states 256 frames, and the
    // bus pointers left in place are not to be used.
    data.numInputs = data.numOutputs = 0;
    EXPECT_EQ(p.processor->process(data), kResultOk);
}

// ---- Activation --------------------------------------------------------------------------

TEST_F(Vst3Host, ActivationOrdersAHostMayUse) {
    Plugin p(module.factory(), kClassId);
    ASSERT_TRUE(p.ok());
    // Activation needs a rate first, whereas the deactivation below must succeed even though
    // nothing was active.
    EXPECT_EQ(p.component->setActive(1), kNotInitialized) << "no rate yet";
    EXPECT_EQ(p.component->setActive(0), kResultOk) << "deactivating an inactive plugin";
    ASSERT_TRUE(p.prepare(48000, 2));
    EXPECT_EQ(p.component->setActive(1), kResultOk) << "activating twice";
    // The same setup is tried twice: refused here while active, and accepted near the end once the
    // plugin has been deactivated.
    ProcessSetup setup{kRealtime, kSample32, 512, 44100.0};
    EXPECT_EQ(p.processor->setupProcessing(setup), kResultFalse) << "a new rate while active";

    // A new activation starts a new stream: the output is a fresh denoiser's.
    const Planar in = signal(2, 24000, 48000);
    Planar out(2, std::vector<float>(24000)), expected = out;
    // This half only gives the first stream some history, so that a restart which failed to clear
    // it would change the second half.
    ASSERT_EQ(run_block(p, in, out, 0, 12000), kResultOk);
    EXPECT_EQ(p.processor->setProcessing(0), kResultOk);
    EXPECT_EQ(p.component->setActive(0), kResultOk);
    EXPECT_EQ(p.component->setActive(1), kResultOk);
    EXPECT_EQ(p.processor->setProcessing(1), kResultOk);
    ASSERT_EQ(run_block(p, in, out, 12000, 12000), kResultOk);
    // The reference is created new and sees only the second half, as the plugin should after its
    // restart.
    Reference ref(2, 48000);
    ref.run(in, expected, 12000, 12000);
    // The first half is blanked on both sides, since the reference never ran over it and max_diff
    // looks at all the frames.
    std::fill(out[0].begin(), out[0].begin() + 12000, 0.0f);
    std::fill(out[1].begin(), out[1].begin() + 12000, 0.0f);
    std::fill(expected[0].begin(), expected[0].begin() + 12000, 0.0f);
    std::fill(expected[1].begin(), expected[1].begin() + 12000, 0.0f);
    EXPECT_EQ(max_diff(out, expected), 0.0f);

    // Inactive again: a new rate and layout are taken, with their latency.
    EXPECT_EQ(p.component->setActive(0), kResultOk);
    EXPECT_EQ(p.processor->setupProcessing(setup), kResultOk);
    SpeakerArrangement mono = arrangement::kMono;
    EXPECT_EQ(p.processor->setBusArrangements(&mono, 1, &mono, 1), kResultOk);
    // The latency must follow both changes at once, so it is compared with that of a new mono
    // reference at 44100 Hz.
    EXPECT_EQ(p.processor->getLatencySamples(), Reference(1, 44100).latency());
    EXPECT_EQ(p.component->setActive(1), kResultOk);
}

// ---- State -------------------------------------------------------------------------------

// A state as the plugin writes it: version 2 holds the limit, floor, bypass, gate, gate
// threshold and gate hold; version 1, from before the gate, the first three.
std::vector<uint8_t> state_bytes(const std::vector<float>& values, uint32_t version) {
    // The four-letter tag and the version take eight bytes and each value four more, so a version
    // 1 state is 20 bytes long and a version 2 state 32.
    std::vector<uint8_t> b = {'A', 'D', 'N', 'V'};
    auto put = [&b](uint32_t v) {
        // The lowest byte goes first whatever the machine's own order is: the version 2 is written
        // as 2, 0, 0, 0.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(version);
    for (float f : values) {
        uint32_t bits;
        // Copying the bytes takes the float's bit pattern without converting its value and without
        // breaking the aliasing rules.
        std::memcpy(&bits, &f, 4);
        put(bits);
    }
    return b;
}

// The trailing defaults are the gate's own: off, a threshold of 0.5 and a hold of 300 ms. Tests
// that leave the gate alone therefore compare equal without naming them.
std::vector<uint8_t> state_of(float limit, float floor, float bypass, float gate = 0.0f, float threshold = 0.5f,
                              float hold = 300.0f) {
    return state_bytes({limit, floor, bypass, gate, threshold, hold}, 2);
}

TEST_F(Vst3Host, StateRoundTripsAndTakesEffect) {
    Plugin a(module.factory(), kClassId), b(module.factory(), kClassId);
    ASSERT_TRUE(a.ok() && b.ok());
    // Set through the controller only, as a host does just before saving.
    a.controller->setParamNormalized(kLimit, 0.12);
    a.controller->setParamNormalized(kFloor, 0.5);
    a.controller->setParamNormalized(kBypass, 1.0);
    MemoryStream saved;
    // No block has been processed, so the saved values must come from what the controller was
    // given and not from what the processor last used.
    ASSERT_EQ(a.component->getState(&saved), kResultOk);
    EXPECT_EQ(saved.data, state_of(12.0f, 0.1f, 1.0f));
    // Writing left the position at the end, so the stream is wound back before it is read.
    saved.pos = 0;
    // A read that returns fewer bytes than asked for is not the end of the stream; the plugin has
    // to go on reading until it has the whole state.
    saved.read_chunk = 3;  // a stream that hands over a few bytes at a time
    ASSERT_EQ(b.component->setState(&saved), kResultOk);
    // The state stores floats, so a normalised value comes back with a small rounding error.
    // Bypass is exactly 0 or 1 and is compared without a tolerance.
    EXPECT_NEAR(b.controller->getParamNormalized(kLimit), 0.12, 1e-7);
    EXPECT_NEAR(b.controller->getParamNormalized(kFloor), 0.5, 1e-7);
    EXPECT_EQ(b.controller->getParamNormalized(kBypass), 1.0);

    // The processor runs with the restored values from its next block; a state of the first
    // version, from before the gate, leaves the gate at its defaults.
    ASSERT_TRUE(b.prepare(16000, 1));
    // The gate is moved off its defaults first; otherwise a plugin that simply ignored the missing
    // gate values would pass as well.
    b.controller->setParamNormalized(kGateId, 1.0);
    b.controller->setParamNormalized(kGateHoldId, 0.5);
    MemoryStream state(state_bytes({6.0f, 0.2f, 0.0f}, 1));
    ASSERT_EQ(b.component->setState(&state), kResultOk);
    EXPECT_EQ(b.controller->getParamNormalized(kGateId), 0.0);
    // 0.25 is the default hold: 300 ms of a range that ends at 1200.
    EXPECT_EQ(b.controller->getParamNormalized(kGateHoldId), 0.25);
    const Planar in = signal(1, 16000, 16000);
    Planar out(1, std::vector<float>(16000)), expected = out;
    ASSERT_EQ(run_block(b, in, out, 0, 16000), kResultOk);
    Reference ref(1, 16000);
    ref.set(6.0f, 0.2f, false);
    ref.run(in, expected, 0, 16000);
    EXPECT_EQ(max_diff(out, expected), 0.0f);
    // The controller's side of the same state.
    MemoryStream again(state_of(50.0f, 0.0f, 0.0f));
    EXPECT_EQ(b.controller->setComponentState(&again), kResultOk);
    // 50 dB of 100 gives 0.5, which shows that the controller reads plain values from the
    // component's state.
    EXPECT_DOUBLE_EQ(b.controller->getParamNormalized(kLimit), 0.5);
}

TEST_F(Vst3Host, GarbageStateIsRefusedAndChangesNothing) {
    Plugin p(module.factory(), kClassId);
    ASSERT_TRUE(p.ok());
    // Values away from the defaults, so that falling back to the defaults would be noticed as well
    // as taking over the garbage.
    p.controller->setParamNormalized(kLimit, 0.4);
    p.controller->setParamNormalized(kFloor, 0.75);
    MemoryStream before;
    ASSERT_EQ(p.component->getState(&before), kResultOk);
    // The early entries are too short, carry an unknown version, or hold fewer values than their
    // version calls for. The later ones are complete but have one value that is not finite, out of
    // range, or, for bypass and gate, neither 0 nor 1. Each must be refused as a whole.
    std::vector<std::vector<uint8_t>> garbage = {
        {},
        {'A', 'D', 'N'},
        std::vector<uint8_t>(19, 0),
        state_bytes({25.0f, 0.05f, 0.0f, 0.0f, 0.5f, 300.0f}, 3),
        state_bytes({25.0f, 0.05f, 0.0f}, 2),
        state_bytes({25.0f, 0.05f}, 1),
        state_of(std::nanf(""), 0.05f, 0.0f),
        state_of(25.0f, std::numeric_limits<float>::infinity(), 0.0f),
        state_of(-1.0f, 0.05f, 0.0f),
        state_of(100.5f, 0.05f, 0.0f),
        state_of(25.0f, 0.3f, 0.0f),
        state_of(25.0f, 0.05f, 0.5f),
        state_of(25.0f, 0.05f, 0.0f, 0.5f),
        state_of(25.0f, 0.05f, 0.0f, 0.0f, 1.5f),
        state_of(25.0f, 0.05f, 0.0f, 0.0f, 0.5f, 1300.0f),
        state_of(25.0f, 0.05f, 0.0f, 0.0f, 0.5f, -1.0f),
        {'V', 'S', 'T', '3', 1, 0, 0, 0, 0, 0, 200, 65, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    // A fixed seed makes the same random states on every run, so a failure can be repeated.
    uint32_t seed = 7;
    for (int k = 0; k < 20; ++k) {  // random bytes behind a valid header
        std::vector<uint8_t> g = state_of(25.0f, 0.05f, 0.0f);
        // Bytes 0 to 7 hold the tag and the version and are kept, so these states get past the
        // header and test the checks on the values themselves.
        for (size_t i = 8; i < g.size(); ++i) g[i] = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
        garbage.push_back(g);
    }
    for (const auto& bytes : garbage) {
        MemoryStream s(bytes);
        const tresult r = p.component->setState(&s);
        MemoryStream now;
        ASSERT_EQ(p.component->getState(&now), kResultOk);
        // When such a state is accepted, the saved one is put back so that the next entry again
        // starts from the same values.
        if (r == kResultOk) {
            // Random bits that happen to be three in-range values are a state like any other.
            MemoryStream restore(before.data);
            ASSERT_EQ(p.component->setState(&restore), kResultOk);
            continue;
        }
        EXPECT_EQ(now.data, before.data) << bytes.size() << " bytes";
        // The first stream has already been read from, so the controller gets a fresh one with the
        // same bytes.
        MemoryStream c(bytes);
        EXPECT_NE(p.controller->setComponentState(&c), kResultOk);
    }
    // The content is valid, so only the failing stream can cause the refusals, first on reading
    // and then on writing.
    MemoryStream failing(state_of(25.0f, 0.05f, 0.0f));
    failing.fail = true;
    EXPECT_NE(p.component->setState(&failing), kResultOk);
    EXPECT_NE(p.component->getState(&failing), kResultOk);
    EXPECT_NE(p.component->setState(nullptr), kResultOk);
    MemoryStream now;
    ASSERT_EQ(p.component->getState(&now), kResultOk);
    EXPECT_EQ(now.data, before.data);
}

// ---- Voice activity ----------------------------------------------------------------------

// The model the plugin loads when it is given a rate: AUDIODENOISE_MODEL, or the default.
void use_model(const char* path) {
#if defined(_WIN32)
    // On Windows, giving _putenv_s an empty value removes the variable, which matches unsetenv on
    // the other branch.
    _putenv_s("AUDIODENOISE_MODEL", path ? path : "");
#else
    if (path)
        setenv("AUDIODENOISE_MODEL", path, 1);
    else
        unsetenv("AUDIODENOISE_MODEL");
#endif
}

// A model file that cannot be read: the rate is refused and the plugin stays inactive.
TEST_F(Vst3Host, AnUnreadableModelIsRefusedWithTheRate) {
    Plugin p(module.factory(), kClassId);
    ASSERT_TRUE(p.ok());
    // The variable belongs to the whole process, so each test that sets it clears it again as soon
    // as the plugin has loaded its model.
    use_model(AUDIODENOISE_VST3_MODULEINFO);  // a file, but not a model
    ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
    EXPECT_EQ(p.processor->setupProcessing(setup), kResultFalse);
    use_model(nullptr);
    // The failed setup must not count as having a rate, so activation is answered as if none had
    // been given.
    EXPECT_EQ(p.component->setActive(1), kNotInitialized);
    // The same setup succeeds once the variable is gone, which shows that the model and not the
    // rate was the reason for the refusal.
    EXPECT_EQ(p.processor->setupProcessing(setup), kResultOk);
    EXPECT_EQ(p.component->setActive(1), kResultOk);
}

// The voice-activity output is the streaming API's speech probability after each block
// (the higher of the channels'), handed to the host at the block's last frame whenever it
// changes; a model without one (the pass-through model) leaves it at 0 and reports nothing.
TEST_F(Vst3Host, VoiceActivityIsTheSpeechProbabilityAsAnOutput) {
    // Each channel gets its own reference denoiser further down, since the expected value is the
    // higher of the two probabilities.
    const unsigned channels = 2;
    const double rate = 48000;
    const Planar in = signal(channels, 48000, rate);
    for (const bool heads : {true, false}) {
        const char* model = heads ? AUDIODENOISE_HEADS_MODEL : AUDIODENOISE_PLAIN_MODEL;
        // Set before prepare, which is when the plugin gets its rate, and cleared right after it.
        use_model(model);
        Plugin p(module.factory(), kClassId);
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p.prepare(rate, channels));
        use_model(nullptr);
        adn_model* m = nullptr;
        ASSERT_EQ(adn_model_load_file(model, &m), ADN_OK);
        adn_denoiser* ref[2] = {};
        // The loop variable is a reference to the pointer, so that create stores the new denoiser
        // in the array.
        for (adn_denoiser*& d : ref) {
            ASSERT_EQ(adn_denoiser_create(m, static_cast<uint32_t>(rate), 1, nullptr, &d), ADN_OK);
            adn_set_attenuation_limit(d, stream_limit(kDefaultLimitDb));
            adn_set_low_band_floor(d, kDefaultFloor);
        }
        // Freed before the denoisers are first used, so they must not depend on this handle any
        // longer.
        adn_model_free(m);
        Planar out(channels, std::vector<float>(in[0].size())), scratch = out;
        ParamChanges outputs;
        int reports = 0;
        // No probability is negative, so the first value always differs from this. A model with a
        // speech probability must therefore report in its very first block.
        double reported = -1.0;
        size_t at = 0;
        // The lengths add up to 25725 frames, which stays within the 48000 of the signal.
        for (int32 n : {480, 1000, 7, 4096, 2048, 960, 12000, 333, 4800, 1}) {
            // Emptied before each block so that the count below covers this block alone.
            outputs.clear();
            ASSERT_EQ(run_block(p, in, out, at, n, nullptr, false, &outputs), kResultOk);
            // Stays at -1 if neither channel offers a probability, which is how the pass-through
            // model is recognised below.
            float expected = -1.0f;
            for (unsigned c = 0; c < channels; ++c) {
                adn_process_f32(ref[c], in[c].data() + at, scratch[c].data() + at, static_cast<size_t>(n));
                float pc = 0.0f;
                if (adn_speech_probability(ref[c], &pc) == ADN_OK) expected = std::max(expected, pc);
            }
            at += static_cast<size_t>(n);
            if (!heads) {
                EXPECT_EQ(expected, -1.0f) << "the pass-through model has no speech probability";
                EXPECT_EQ(outputs.count, 0u);
                EXPECT_EQ(p.controller->getParamNormalized(kVoiceActivityId), 0.0);
                continue;
            }
            // The API gives a float and the controller a double, so the value is narrowed before
            // the exact comparison.
            EXPECT_EQ(static_cast<float>(p.controller->getParamNormalized(kVoiceActivityId)), expected);
            if (outputs.count > 0) {
                ASSERT_EQ(outputs.count, 1u);
                ASSERT_EQ(outputs.queues[0].id, kVoiceActivityId);
                ASSERT_EQ(outputs.queues[0].points.size(), 1u);
                // Offsets count from zero, so a block of 480 frames reports at 479 and the block
                // of a single frame at 0.
                EXPECT_EQ(outputs.queues[0].points[0].offset, n - 1);
                EXPECT_EQ(static_cast<float>(outputs.queues[0].points[0].value), expected);
                EXPECT_NE(outputs.queues[0].points[0].value, reported) << "reported only when it changes";
                reported = outputs.queues[0].points[0].value;
                ++reports;
            } else {
                // Silence is allowed only while the value reported last is still the right one.
                EXPECT_EQ(static_cast<float>(reported), expected) << "a change that was not reported";
            }
        }
        if (heads) {
            // At least two reports are needed to show that the value moves; a single one could be
            // a constant.
            EXPECT_GT(reports, 1);
        }
        for (adn_denoiser* d : ref) adn_denoiser_free(d);
    }
}

// The speech gate's parameters reach the streaming API's gate: with a model that has a speech
// probability, the output equals the API's with the same gate, and it is quieter than
// without the gate once the gate has closed.
TEST_F(Vst3Host, SpeechGateFollowsTheStreamingApi) {
    const double rate = 48000;
    const Planar in = signal(1, 96000, rate);
    use_model(AUDIODENOISE_HEADS_MODEL);
    Plugin p(module.factory(), kClassId);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.prepare(rate, 1));
    use_model(nullptr);
    adn_model* m = nullptr;
    ASSERT_EQ(adn_model_load_file(AUDIODENOISE_HEADS_MODEL, &m), ADN_OK);
    adn_denoiser* gated = nullptr;
    adn_denoiser* open = nullptr;
    ASSERT_EQ(adn_denoiser_create(m, 48000, 1, nullptr, &gated), ADN_OK);
    // The second denoiser gets the same settings but no gate, and serves as the yardstick for how
    // loud the output would be without it.
    ASSERT_EQ(adn_denoiser_create(m, 48000, 1, nullptr, &open), ADN_OK);
    adn_model_free(m);
    for (adn_denoiser* d : {gated, open}) {
        adn_set_attenuation_limit(d, stream_limit(kDefaultLimitDb));
        adn_set_low_band_floor(d, kDefaultFloor);
    }
    // A threshold no speech reaches and a hold of 600 ms: the gate closes after the hold.
    adn_set_gate(gated, 1, 1.0f, 600.0f);
    ParamChanges changes;
    // In plain values this is the gate on, a threshold of 1.0 and a hold of 0.5 of 1200 ms, the
    // same as the reference's gate. At offset 0 of the first block they hold from the first frame,
    // as the reference's do.
    changes.add(kGateId, 0, 1.0);
    changes.add(kGateThresholdId, 0, 1.0);
    changes.add(kGateHoldId, 0, 0.5);
    Planar out(1, std::vector<float>(in[0].size())), expected = out, ungated = out;
    ASSERT_EQ(run_block(p, in, out, 0, 1024, &changes), kResultOk);
    // No changes are passed this time, so the gate has to keep its settings from one block to the
    // next.
    ASSERT_EQ(run_block(p, in, out, 1024, static_cast<int32>(in[0].size()) - 1024), kResultOk);
    // The references take the whole signal in one call while the plugin had it in two blocks; the
    // split must not affect the result.
    adn_process_f32(gated, in[0].data(), expected[0].data(), in[0].size());
    adn_process_f32(open, in[0].data(), ungated[0].data(), in[0].size());
    adn_denoiser_free(gated);
    adn_denoiser_free(open);
    EXPECT_EQ(max_diff(out, expected), 0.0f);
    double e_gated = 0.0, e_open = 0.0;
    // Only the last half second is measured. Frame 72000 is 1.5 s in, well past the hold of 0.6 s.
    for (size_t i = 72000; i < in[0].size(); ++i) {
        e_gated += static_cast<double>(out[0][i]) * out[0][i];
        e_open += static_cast<double>(ungated[0][i]) * ungated[0][i];
    }
    // A quarter of the energy is about 6 dB less, a wide enough margin that a small difference in
    // level does not count as a closed gate.
    EXPECT_LT(e_gated, 0.25 * e_open) << "the gate did not close";
}

// ---- Threads -----------------------------------------------------------------------------

// A host's interface thread sets, reads, saves and restores parameters while its audio thread
// processes: every value crosses over without a lock (the thread sanitizer's build runs this),
// and the processor ends up with the last state restored.
TEST_F(Vst3Host, ConcurrentStateAndParametersWhileProcessing) {
    Plugin p(module.factory(), kClassId);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p.prepare(48000, 2));
    const Planar in = signal(2, 128, 48000);
    // Atomic because the test's main thread sets it while the other thread reads it.
    std::atomic<bool> done{false};
    std::thread ui([&] {
        for (int i = 0; !done.load(); ++i) {
            p.controller->setParamNormalized(kLimit, (i % 100) / 100.0);
            p.controller->getParamNormalized(kVoiceActivityId);
            MemoryStream saved;
            // Saving and restoring at once can write back a floor the audio thread has replaced in
            // the meantime. The values during the loop are therefore not predictable, and nothing
            // is asserted about them here.
            p.component->getState(&saved);
            saved.pos = 0;
            p.component->setState(&saved);
        }
    });
    Planar out(2, std::vector<float>(128));
    ParamChanges changes;
    for (int b = 0; b < 2000; ++b) {
        changes.clear();
        // The offset wanders over the block and the value over seven steps, so changes land at
        // different points while the other thread writes.
        changes.add(kFloor, b % 128, (b % 7) / 7.0);
        ASSERT_EQ(run_block(p, in, out, 0, 128, &changes), kResultOk);
    }
    done = true;
    // Joined before the final state is set, so that no other thread can overwrite it afterwards.
    ui.join();
    MemoryStream last(state_of(6.0f, 0.2f, 0.0f));
    ASSERT_EQ(p.component->setState(&last), kResultOk);
    // One more block lets the processor take up the state. Reading it back afterwards shows that
    // no leftover change from the loop replaces the restored values.
    ASSERT_EQ(run_block(p, in, out, 0, 128), kResultOk);
    MemoryStream now;
    ASSERT_EQ(p.component->getState(&now), kResultOk);
    EXPECT_EQ(now.data, state_of(6.0f, 0.2f, 0.0f));
}

// ---- Parameters --------------------------------------------------------------------------

TEST_F(Vst3Host, ParametersDescribeThemselvesAndConvertTheirValues) {
    Plugin p(module.factory(), kClassId);
    ASSERT_TRUE(p.ok());
    IEditController* c = p.controller;
    ASSERT_EQ(c->getParameterCount(), 7);
    // One row per parameter, in id order; the fallback is the normalised default.
    struct Expect {
        const char16_t* title;
        const char16_t* units;
        int32 steps;
        double fallback;
        bool bypass;
        bool output;
    };
    // Defaults are given as fractions of each range: the limit's ends at 100 dB and the floor's at
    // 0.2, while the gate hold's 0.25 stands for 300 ms.
    const Expect expect[] = {{u"Attenuation limit", u"dB", 0, kDefaultLimitDb / kLimitMaxDb, false, false},
                             {u"Low-band floor", u"", 0, kDefaultFloor / 0.2f, false, false},
                             {u"Bypass", u"", 1, 0.0, true, false},
                             {u"Voice activity", u"", 0, 0.0, false, true},
                             {u"Speech gate", u"", 1, 0.0, false, false},
                             {u"Gate threshold", u"", 0, 0.5, false, false},
                             {u"Gate hold", u"ms", 0, 0.25, false, false}};
    for (int32 i = 0; i < 7; ++i) {
        ParameterInfo info{};
        ASSERT_EQ(c->getParameterInfo(i, info), kResultOk);
        EXPECT_EQ(info.id, static_cast<ParamID>(i));
        EXPECT_EQ(text(info.title), expect[i].title);
        EXPECT_EQ(text(info.units), expect[i].units);
        EXPECT_EQ(info.stepCount, expect[i].steps);
        EXPECT_DOUBLE_EQ(info.defaultNormalizedValue, expect[i].fallback);
        EXPECT_EQ((info.flags & ParameterInfo::kIsBypass) != 0, expect[i].bypass);
        // The output is read-only, the inputs automatable.
        EXPECT_EQ((info.flags & ParameterInfo::kIsReadOnly) != 0, expect[i].output);
        EXPECT_EQ((info.flags & ParameterInfo::kCanAutomate) != 0, !expect[i].output);
        // Before anything is set, the controller's current value must be the default it
        // advertises.
        EXPECT_DOUBLE_EQ(c->getParamNormalized(info.id), expect[i].fallback);
    }
    ParameterInfo info{};
    // The valid indices are 0 to 6, so 7 and -1 are the nearest ones outside on either side.
    EXPECT_EQ(c->getParameterInfo(7, info), kInvalidArgument);
    EXPECT_EQ(c->getParameterInfo(-1, info), kInvalidArgument);

    EXPECT_DOUBLE_EQ(c->normalizedParamToPlain(kLimit, 0.5), 50.0);
    EXPECT_NEAR(c->plainParamToNormalized(kFloor, 0.1), 0.5, 1e-7);
    // A switch has no values in between: 0.6 converts to a full 1.0.
    EXPECT_DOUBLE_EQ(c->normalizedParamToPlain(kBypass, 0.6), 1.0);
    // 1000 dB lies beyond the range and is clamped to its end instead of being refused.
    EXPECT_DOUBLE_EQ(c->plainParamToNormalized(kLimit, 1000.0), 1.0);

    String128 s{};
    // The number of decimals depends on the parameter: one for the limit, three for the floor, two
    // for the threshold and none for the hold, where 0.25 of 1200 ms reads 300. The unit is not
    // part of the text.
    ASSERT_EQ(c->getParamStringByValue(kLimit, 0.255, s), kResultOk);
    EXPECT_EQ(text(s), u"25.5");
    ASSERT_EQ(c->getParamStringByValue(kFloor, 0.25, s), kResultOk);
    EXPECT_EQ(text(s), u"0.050");
    ASSERT_EQ(c->getParamStringByValue(kBypass, 1.0, s), kResultOk);
    EXPECT_EQ(text(s), u"On");
    ASSERT_EQ(c->getParamStringByValue(kGateId, 0.0, s), kResultOk);
    EXPECT_EQ(text(s), u"Off");
    ASSERT_EQ(c->getParamStringByValue(kGateThresholdId, 0.5, s), kResultOk);
    EXPECT_EQ(text(s), u"0.50");
    ASSERT_EQ(c->getParamStringByValue(kGateHoldId, 0.25, s), kResultOk);
    EXPECT_EQ(text(s), u"300");
    EXPECT_NE(c->getParamStringByValue(kLimit, kNaN, s), kResultOk);
    EXPECT_NE(c->getParamStringByValue(7, 0.5, s), kResultOk);

    struct Parse {
        ParamID id;
        const char16_t* text;
        tresult result;
        double normalized;
    };
    // Spaces and the parameter's own unit are accepted and a number past the range is clamped, so
    // 250 gives 1.0. Another unit, a word, an empty text, the text nan or a character outside
    // ASCII refuses the whole entry instead of using the part that could be read.
    const Parse parses[] = {
        {kLimit, u"12.5", kResultOk, 0.125},  {kLimit, u" 40 dB", kResultOk, 0.4},
        {kLimit, u"250", kResultOk, 1.0},     {kFloor, u"0.1", kResultOk, 0.5},
        {kBypass, u"On", kResultOk, 1.0},     {kBypass, u"0", kResultOk, 0.0},
        {kGateId, u"on", kResultOk, 1.0},     {kGateHoldId, u"600 ms", kResultOk, 0.5},
        {kLimit, u"loud", kResultFalse, 0},   {kLimit, u"12 Hz", kResultFalse, 0},
        {kLimit, u"", kResultFalse, 0},       {kLimit, u"nan", kResultFalse, 0},
        {kBypass, u"maybe", kResultFalse, 0}, {kLimit, u"\u00e912", kResultFalse, 0},
    };
    for (const Parse& k : parses) {
        // The call takes a pointer to non-const characters, so it works on a copy of the literal.
        std::u16string t = k.text;
        // Starts outside the normalised range, so a success that wrote no value would fail the
        // comparison below.
        double v = -1.0;
        EXPECT_EQ(c->getParamValueByString(k.id, t.data(), v), k.result) << k.id;
        if (k.result == kResultOk) {
            EXPECT_NEAR(v, k.normalized, 1e-7);  // the floor's range ends at the float 0.2
        }
    }

    // The host's values: clamped, and a non-number refused with the value kept.
    EXPECT_EQ(c->setParamNormalized(kLimit, 0.8), kResultOk);
    // Unlike a value out of range, which is clamped and accepted, NaN has no nearest valid value
    // and is answered as an error.
    EXPECT_EQ(c->setParamNormalized(kLimit, kNaN), kInvalidArgument);
    EXPECT_DOUBLE_EQ(c->getParamNormalized(kLimit), 0.8);
    EXPECT_EQ(c->setParamNormalized(kFloor, 7.0), kResultOk);
    EXPECT_DOUBLE_EQ(c->getParamNormalized(kFloor), 1.0);
    EXPECT_EQ(c->setParamNormalized(99, 0.5), kInvalidArgument);
    // The plugin has no editor of its own, so the host gets null and has to show the parameters
    // itself.
    EXPECT_EQ(c->createView("editor"), nullptr);
}

}  // namespace
