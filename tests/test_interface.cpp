// SPDX-License-Identifier: BSD-3-Clause
// The exported interfaces as a host uses them: the shipped library, the real network
// library and the pass-through model (gains of exactly 1).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio_denoise.h"
#include "host_log.h"

#ifndef AUDIODENOISE_TEST_MODEL
#error "AUDIODENOISE_TEST_MODEL must name the pass-through model"
#endif

// Allocation failure on demand, to drive the exception guards.
namespace {
// Read by every call of the replaced operator new, on whichever thread it runs, hence atomic.
std::atomic<bool> g_failAllocations{false};
thread_local bool t_logging = false;  // the test's own log callback may allocate
}  // namespace
// Size 0 is raised to 1 because malloc(0) may return null, which would be taken for a failure
// here. The default array and nothrow forms of new end up in this function too.
void* operator new(std::size_t size) {
    if (g_failAllocations.load() && !t_logging) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // these replace the pair above
#endif
// Memory from the operator new above comes from malloc and has to go back through free. The sized
// form is replaced as well so that both forms agree.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const char* const kModel = AUDIODENOISE_TEST_MODEL;
const std::string kNotInit = "the network not init, please call NET_Init() or NET_Init_By_Buffer() at first";

std::vector<int16_t> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-9000, 9000);
    std::vector<int16_t> x(n);
    for (int16_t& v : x) v = static_cast<int16_t>(dist(rng));
    return x;
}

// The library keeps its engine, lock, callback and mask value for the whole process, so the
// fixture puts all of them into a known state around each test. The tests compare exact message
// lists and would otherwise depend on the order in which they run.
class Interface : public ::testing::Test {
protected:
    void SetUp() override {
        AudioDenoiseRelease();
        NET_SetMaskValue(0.95f);
        // Has to follow the release, which drops the callback. The clear afterwards removes what
        // the set-up calls logged, so a test starts with an empty list.
        NET_RegisterAudioDenoiseLogCallback(&hostlog::keep);
        hostlog::clear();
    }
    void TearDown() override {
        NET_UnInit();
        AudioDenoiseRelease();
        // Keeps a test that ended early from leaving allocation failures switched on for the next
        // one.
        g_failAllocations = false;
    }
    static std::vector<std::string> bodies() { return hostlog::bodies(); }
};

}  // namespace

// A missing engine and a null pointer both return 1, so the log text is what tells them apart. The
// log is cleared after the init so that exactly the two null-pointer calls are counted.
TEST_F(Interface, MissingEngineIsReportedBeforeNullPointers) {
    int16_t block[160] = {};
    EXPECT_EQ(NET_Run(nullptr, 16000, 1, 16, 160, nullptr), 1);
    ASSERT_EQ(NET_Init(kModel), 0);
    hostlog::clear();
    EXPECT_EQ(NET_Run(block, 16000, 1, 16, 160, nullptr), 1);
    EXPECT_EQ(NET_Run(nullptr, 16000, 1, 16, 160, block), 1);
    const std::vector<std::string> messages = hostlog::messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(hostlog::body(messages[0]), "the data pointer is null");
    // rfind with position 0 can match at index 0 alone, which makes it a prefix test. The whole
    // message is looked at here because body() strips this prefix.
    EXPECT_EQ(messages[0].rfind("[AUDIO_DENOISE] File:", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find("denoise_src"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("netwrap"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find(", Line:"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].back(), '\n');
}

// The getters answer 1.0 although SetUp stored 0.95: without an engine they report a fixed value,
// not the stored one. The expected list follows the order of the calls.
TEST_F(Interface, CallsWithoutAnEngine) {
    int16_t block[160] = {};
    EXPECT_EQ(NET_Run(block, 16000, 1, 16, 160, block), 1);
    EXPECT_EQ(NET_Reset(), 1);
    EXPECT_EQ(NET_Reset_Lstm_State(), 1);
    EXPECT_EQ(NET_AudioDenoiseSwitch(0), 1);
    EXPECT_EQ(NET_GetMaskValue(), 1.0f);
    EXPECT_EQ(GetDenoiseThr(), 1.0f);
    EXPECT_EQ(AudioDenoiseStop(), 1);
    EXPECT_EQ(AudioDenoiseApply(block, 16000, 1, 16, 320), 1);
    // A null pointer is logged but still answered with 0, unlike the calls above.
    EXPECT_EQ(NET_setAddressOfTarvo(nullptr), 0);
    const std::vector<std::string> expected = {kNotInit,
                                               kNotInit,
                                               kNotInit,
                                               kNotInit,
                                               kNotInit,
                                               kNotInit,
                                               "Create Mutex",
                                               "AudioDenoiseStop",
                                               kNotInit,
                                               kNotInit,
                                               "set function pointer is null"};
    EXPECT_EQ(bodies(), expected);
}

TEST_F(Interface, PassThroughModelDelaysTheInputByThirtyMilliseconds) {
    ASSERT_EQ(NET_Init(kModel), 0);
    const std::vector<int16_t> x = noise(160 * 12, 1);
    std::vector<int16_t> y(x.size());
    // The blocks are 10 ms long and share one engine, whose state carries over, so they have to be
    // fed in order.
    for (size_t at = 0; at < x.size(); at += 160)
        ASSERT_EQ(NET_Run(x.data() + at, 16000, 1, 16, 160, y.data() + at), 0);
    for (size_t t = 480; t < y.size(); ++t) {
        ASSERT_NEAR(y[t], static_cast<int>(x[t - 480] * 32767.0 / 32768.0), 1) << t;
    }
}

// Success does not mean that the output was written: with the switch off NET_Run returns 0 and
// leaves out at its fives. A host with separate buffers has to copy the input itself. The 8 bits
// per sample go unreported here.
TEST_F(Interface, SwitchedOffBlocksPassUntouchedAndUnchecked) {
    ASSERT_EQ(NET_Init(kModel), 0);
    ASSERT_EQ(NET_AudioDenoiseSwitch(0), 0);
    hostlog::clear();
    std::vector<int16_t> buffer = noise(160, 2);
    const std::vector<int16_t> before = buffer;
    std::vector<int16_t> out(160, 5);
    EXPECT_EQ(NET_Run(buffer.data(), 16000, 1, 8, 160, out.data()), 0);
    EXPECT_EQ(out, std::vector<int16_t>(160, 5));
    EXPECT_EQ(AudioDenoiseApply(buffer.data(), 16000, 1, 16, 320), 0);
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(bodies(), std::vector<std::string>{"Create Mutex"});
}

// There are two stages of refusal. The 24-bit block is stopped before the engine and logs one
// line. The three-channel block gets as far as the engine, which applies the pending mask value
// and then refuses it, so it logs three. Both return 3 and leave the block as it was.
TEST_F(Interface, BadBlocksAreReportedWithTheirParameters) {
    ASSERT_EQ(NET_Init(kModel), 0);
    hostlog::clear();
    std::vector<int16_t> block(882, 7);
    EXPECT_EQ(NET_Run(block.data(), 44100, 2, 24, 882, block.data()), 3);
    EXPECT_EQ(NET_Run(block.data(), 44100, 3, 16, 882, block.data()), 3);
    const std::vector<std::string> b = bodies();
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0], "input data format is wrong, data len:882, sampleRate:44100,channelCount:2, bitPerSample:24");
    // The logged ratio is the complement of the mask value: 1 - 0.95 = 0.05.
    EXPECT_EQ(b[1], "set_mask_ratio, 0.050000");  // the first block that reaches the engine
    EXPECT_EQ(b[2].rfind("block refused: channelCount:3", 0), 0u) << b[2];
    EXPECT_EQ(b[3], "run fail,parameters, data len:882, sampleRate:44100,channelCount:3,bitPerSample:16");
    EXPECT_EQ(block, std::vector<int16_t>(882, 7));
}

// The 0 returned for a path that does not exist shows that the second path is not even tried. The
// block afterwards proves that the first model still works.
TEST_F(Interface, SecondInitKeepsTheFirstModel) {
    ASSERT_EQ(NET_Init(kModel), 0);
    hostlog::clear();
    EXPECT_EQ(NET_Init("/no/such/model"), 0);
    EXPECT_EQ(bodies(), std::vector<std::string>{"net object already init"});
    std::vector<int16_t> block = noise(160, 3);
    EXPECT_EQ(NET_Run(block.data(), 16000, 1, 16, 160, block.data()), 0);
}

// A failed init leaves an engine object behind, so a later init with a good path is ignored and
// still returns 0. Blocks are then refused with 3 and left untouched until NET_UnInit removes the
// object.
TEST_F(Interface, FailedInitKeepsAnEngineWithoutNetwork) {
    EXPECT_EQ(NET_Init("/no/such/model"), 1);
    EXPECT_EQ(bodies().back(), "lipsync init failure");
    hostlog::clear();
    EXPECT_EQ(NET_Init(kModel), 0);
    EXPECT_EQ(bodies(), std::vector<std::string>{"net object already init"});
    EXPECT_EQ(NET_Reset(), 0);
    std::vector<int16_t> block = noise(160, 4);
    const std::vector<int16_t> before = block;
    hostlog::clear();
    EXPECT_EQ(NET_Run(block.data(), 16000, 1, 16, 160, block.data()), 3);
    EXPECT_EQ(block, before);
    // The mask value is applied before the network is run, so its message comes first even though
    // the block fails.
    const std::vector<std::string> expected = {
        "set_mask_ratio, 0.050000", "apply tarvo net failure.",
        "run fail,parameters, data len:160, sampleRate:16000,channelCount:1,bitPerSample:16"};
    EXPECT_EQ(bodies(), expected);
}

// The buffer holds a model file's image; the engine it makes equals one made from the file.
TEST_F(Interface, InitByBufferLoadsTheModelFromTheBytes) {
    std::vector<char> bytes;
    {
        FILE* f = std::fopen(kModel, "rb");
        ASSERT_NE(f, nullptr);
        char chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
        std::fclose(f);
    }
    // Six stereo blocks of 441 frames, 10 ms each at 44.1 kHz.
    const std::vector<int16_t> x = noise(441 * 2 * 6, 31);
    // Uses EXPECT because a fatal ASSERT needs a function returning void, and this lambda returns
    // the processed copy.
    auto runAll = [&] {
        std::vector<int16_t> y = x;
        for (size_t at = 0; at < y.size(); at += 882) {
            EXPECT_EQ(NET_Run(y.data() + at, 44100, 2, 16, 882, y.data() + at), 0);
        }
        return y;
    };
    ASSERT_EQ(NET_Init(kModel), 0);
    const std::vector<int16_t> fromFile = runAll();
    NET_UnInit();
    // NET_UnInit also dropped the callback. Without registering it again, the check of the last
    // message below would not see this engine's log.
    NET_RegisterAudioDenoiseLogCallback(&hostlog::keep);
    ASSERT_EQ(NET_Init_By_Buffer(bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    EXPECT_EQ(runAll(), fromFile);
    EXPECT_EQ(NET_Init_By_Buffer(nullptr, 0), 0);  // the engine exists: the call is ignored
    EXPECT_EQ(bodies().back(), "net object already init");
}

// Bytes that are not a model fail with a reason; the engine stays without a network.
TEST_F(Interface, InitByBufferRefusesWhatIsNotAModel) {
    const char junk[] = "not a model file at all";
    struct Case {
        const void* data;
        int32_t size;
        const char* reason;
    };
    const Case cases[] = {{nullptr, 0, "no model bytes"},
                          {junk, -5, "no model bytes"},
                          {junk, 0, "no model bytes"},
                          {junk, static_cast<int32_t>(sizeof junk), "init net by buffer failure: "}};
    // The first three cases fail on the null pointer or the size; the last has a positive size and
    // fails when the bytes are loaded. NET_UnInit comes first in each round because the failed
    // init leaves an engine object, which would turn the next init into an ignored call returning
    // 0.
    for (const Case& c : cases) {
        NET_UnInit();
        NET_RegisterAudioDenoiseLogCallback(&hostlog::keep);
        hostlog::clear();
        EXPECT_EQ(NET_Init_By_Buffer(c.data, c.size), 1) << c.size;
        const std::vector<std::string> b = bodies();
        ASSERT_GE(b.size(), 2u);
        // The specific reason is logged just before the general failure, so it is the last message
        // but one.
        EXPECT_NE(b[b.size() - 2].find(c.reason), std::string::npos) << b[b.size() - 2];
        EXPECT_EQ(b.back(), "net object init failure");
        std::vector<int16_t> block(160, 1);
        EXPECT_EQ(NET_Run(block.data(), 16000, 1, 16, 160, block.data()), 3);
        // The reset succeeds because the engine object exists; having no network does not matter
        // to it.
        EXPECT_EQ(NET_Reset_Lstm_State(), 0);
    }
}

// A value set before the init outlives it but stays pending: the new engine reports 0.95 until a
// block is processed. Values are then limited to 0..1, so 2.0 reads back as 1 and -1.0 as 0.
TEST_F(Interface, MaskValueTakesEffectWithTheNextProcessedBlock) {
    struct Case {
        float set;
        float applied;
    };
    const Case cases[] = {{0.5f, 0.5f}, {2.0f, 1.0f}, {-1.0f, 0.0f}, {0.95f, 0.95f}};
    std::vector<int16_t> block(160, 0);
    for (const Case& c : cases) {
        NET_UnInit();
        EXPECT_EQ(NET_SetMaskValue(c.set), 0);
        ASSERT_EQ(NET_Init(kModel), 0);
        EXPECT_FLOAT_EQ(NET_GetMaskValue(), 0.95f) << c.set;
        ASSERT_EQ(NET_Run(block.data(), 16000, 1, 16, 160, block.data()), 0);
        EXPECT_FLOAT_EQ(NET_GetMaskValue(), c.applied) << c.set;
    }
}

// With the callback gone, messages go to standard output as the tag, the text and a newline,
// without the file and line prefix that callbacks receive.
TEST_F(Interface, UnInitClearsTheCallbackEvenWithoutAnEngine) {
    EXPECT_EQ(NET_UnInit(), 0);
    testing::internal::CaptureStdout();
    int16_t block[160] = {};
    NET_Run(nullptr, 16000, 1, 16, 160, block);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AUDIO_DENOISE " + kNotInit + "\n");
    EXPECT_TRUE(hostlog::messages().empty());
}

// The order of the teardown shows in the log: resampler, network, engine object, then the lock.
// The callback is dropped with the engine, which is why the message about the lock reaches the
// console. "Create Mutex" comes first because NET_Init does not create the lock.
TEST_F(Interface, ReleaseLogsThroughTheCallbackThenTheConsole) {
    ASSERT_EQ(NET_Init(kModel), 0);
    hostlog::clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(AudioDenoiseRelease(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AUDIO_DENOISE destroy Mutex\n");
    const std::vector<std::string> expected = {"Create Mutex",
                                               "AudioDenoiseRelease",
                                               "release the resample start",
                                               "release the resample end",
                                               "release the tarvo start",
                                               "release the tarvo end",
                                               "release net object done"};
    EXPECT_EQ(bodies(), expected);
}

// The length is in bytes and an odd byte is dropped: 321 / 2 = 160 samples, so the 161st keeps its
// value. 322 / 2 = 161 samples are refused.
TEST_F(Interface, ApplyHalvesTheByteLength) {
    ASSERT_EQ(AudioDenoiseStart(kModel), 0);
    std::vector<int16_t> buffer = noise(161, 5);
    const int16_t last = buffer[160];
    EXPECT_EQ(AudioDenoiseApply(buffer.data(), 16000, 1, 16, 321), 0);  // 160 samples
    EXPECT_EQ(buffer[160], last);
    EXPECT_EQ(AudioDenoiseApply(buffer.data(), 16000, 1, 16, 322), 3);  // 161 samples
}

// Both runs need a fresh engine, since the state left by the first would change the second.
// NET_Run takes its length in samples, 882, and AudioDenoiseApply in bytes, 882 * 2.
TEST_F(Interface, ApplyInPlaceMatchesNetRun) {
    const std::vector<int16_t> x = noise(882 * 6, 6);
    ASSERT_EQ(NET_Init(kModel), 0);
    std::vector<int16_t> viaNet(x.size());
    for (size_t at = 0; at < x.size(); at += 882) NET_Run(x.data() + at, 44100, 2, 16, 882, viaNet.data() + at);
    NET_UnInit();
    NET_RegisterAudioDenoiseLogCallback(&hostlog::keep);
    ASSERT_EQ(AudioDenoiseStart(kModel), 0);
    std::vector<int16_t> inPlace = x;
    for (size_t at = 0; at < x.size(); at += 882) {
        ASSERT_EQ(AudioDenoiseApply(inPlace.data() + at, 44100, 2, 16, 882 * 2), 0);
    }
    EXPECT_EQ(inPlace, viaNet);
}

// A second start returns 0 and keeps the engine, but clears the buffered audio and the network
// state. The leading space in the last message is part of its text.
TEST_F(Interface, RepeatedStartOnlyResets) {
    ASSERT_EQ(AudioDenoiseStart(kModel), 0);
    hostlog::clear();
    EXPECT_EQ(AudioDenoiseStart(kModel), 0);
    const std::vector<std::string> expected = {"AudioDenoiseStart", "net object already init", "reset data buffer",
                                               "release lstm state start", " lstm state reset done"};
    EXPECT_EQ(bodies(), expected);
}

// A result of 0 from a repeated start does not prove that a model is loaded. To try another path,
// a host has to release first.
TEST_F(Interface, FailedStartIsReported) {
    EXPECT_EQ(AudioDenoiseStart("/no/such/model"), 1);
    EXPECT_EQ(bodies().back(), "init audio denosie failure");
    EXPECT_EQ(AudioDenoiseStart(kModel), 0);  // the engine without network stays: only a reset
}

TEST_F(Interface, ThresholdShowsAfterTheNextBlock) {
    ASSERT_EQ(AudioDenoiseStart(kModel), 0);
    hostlog::clear();
    EXPECT_EQ(SetDenoiseThr(0.8f), 0);
    EXPECT_EQ(bodies(), std::vector<std::string>{"SetMaskValue:0.800000"});
    EXPECT_FLOAT_EQ(GetDenoiseThr(), 0.95f);
    std::vector<int16_t> block(160, 0);
    ASSERT_EQ(AudioDenoiseApply(block.data(), 16000, 1, 16, 320), 0);
    EXPECT_FLOAT_EQ(GetDenoiseThr(), 0.8f);
}

namespace {
// The callbacks are plain functions without a context argument, so what they receive has to be
// collected in globals.
std::vector<std::string> g_first, g_second;
void AUDIO_DENOISE_CALL first(const char* m) { g_first.emplace_back(hostlog::body(m)); }
void AUDIO_DENOISE_CALL second(const char* m) { g_second.emplace_back(hostlog::body(m)); }
}  // namespace

// Each registration is logged before the pointer is exchanged: the fixture's callback sees the
// registration of first, and first sees that of second. The call to NET_Reset then gives second a
// message of its own.
TEST_F(Interface, RegistrationMessageReachesThePreviousCallback) {
    g_first.clear();
    g_second.clear();
    RegisterAudioDenoiseLogCallback(&first);
    RegisterAudioDenoiseLogCallback(&second);
    NET_Reset();
    EXPECT_EQ(g_first, std::vector<std::string>{"RegisterAudioDenoiseLogCallback"});
    EXPECT_EQ(g_second, std::vector<std::string>{kNotInit});
    EXPECT_EQ(hostlog::bodies(), std::vector<std::string>{"RegisterAudioDenoiseLogCallback"});
}

// Release destroys the lock and drops the callback. The callback has to be registered again before
// the start, or the creation of the new lock would go unseen.
TEST_F(Interface, LockIsCreatedAgainAfterRelease) {
    ASSERT_EQ(AudioDenoiseStart(kModel), 0);
    AudioDenoiseRelease();
    NET_RegisterAudioDenoiseLogCallback(&hostlog::keep);
    hostlog::clear();
    ASSERT_EQ(AudioDenoiseStart(kModel), 0);
    ASSERT_FALSE(bodies().empty());
    EXPECT_EQ(bodies()[0], "Create Mutex");
    std::vector<int16_t> block(160, 0);
    EXPECT_EQ(AudioDenoiseApply(block.data(), 16000, 1, 16, 320), 0);
}

namespace {
// Storing a message allocates. The flag exempts this thread for the duration of the callback, so
// that the failure being tested can still be recorded.
void AUDIO_DENOISE_CALL keepWhileFailing(const char* m) {
    t_logging = true;
    hostlog::keep(m);
    t_logging = false;
}
}  // namespace

// A failed allocation during the init leaves no engine behind, unlike a bad model path: the next
// init loads the model, and the block after it is processed.
TEST_F(Interface, AllocationFailuresBecomeResults) {
#if defined(_WIN32)
    GTEST_SKIP() << "a DLL carries its own operator new: the replacement above reaches only this program";
#endif
    NET_RegisterAudioDenoiseLogCallback(&keepWhileFailing);
    g_failAllocations = true;
    EXPECT_EQ(NET_Init(kModel), 1);
    g_failAllocations = false;
    EXPECT_EQ(bodies().back().rfind("create net object failure", 0), 0u) << bodies().back();

    ASSERT_EQ(NET_Init(kModel), 0);
    std::vector<int16_t> block(882, 0);
    ASSERT_EQ(AudioDenoiseApply(block.data(), 16000, 1, 16, 320), 0);  // creates the lock
    g_failAllocations = true;  // a new block size makes the engine grow its buffers
    // The results are kept in plain integers and checked once allocations work again, because the
    // test framework may allocate as well.
    const int32_t viaNet = NET_Run(block.data(), 44100, 2, 16, 882, block.data());
    const int32_t viaApply = AudioDenoiseApply(block.data(), 48000, 1, 16, 960);
    g_failAllocations = false;
    EXPECT_EQ(viaNet, 3);
    EXPECT_EQ(viaApply, 3);
    const std::vector<std::string> b = bodies();
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[b.size() - 2].rfind("run fail, the engine raised an exception", 0), 0u) << b[b.size() - 2];
    EXPECT_EQ(b.back(), "exception happend when running, skip denoise.");
    g_failAllocations = false;
    // The engine stays usable after the exceptions: the format that has just failed goes through
    // once memory is available.
    EXPECT_EQ(AudioDenoiseApply(block.data(), 44100, 2, 16, 882 * 2), 0);
}

// The log callback runs inside the lock: two callbacks running at once would mean
// two locked calls overlapped.
namespace {
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
void AUDIO_DENOISE_CALL watch(const char*) {
    // fetch_add returns the count before the addition, so anything but 0 means that another thread
    // is inside the callback. The short sleep widens the window in which an overlap would be seen.
    if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    g_inside.fetch_sub(1);
}
}  // namespace

TEST_F(Interface, LockedCallsNeverOverlap) {
    ASSERT_EQ(AudioDenoiseStart(kModel), 0);
    NET_RegisterAudioDenoiseLogCallback(&watch);
    // The three calls in the loop each log something, so each of them enters the callback. The
    // 24-bit format is chosen for its error message.
    auto hammer = [](unsigned seed) {
        std::vector<int16_t> block = noise(160, seed);
        for (int i = 0; i < 150; ++i) {
            SetDenoiseThr(0.9f);
            AudioDenoiseApply(block.data(), 16000, 1, 24, 320);  // logs the format error inside the lock
            AudioDenoiseStop();
        }
    };
    std::thread a(hammer, 1), b(hammer, 2), c(hammer, 3);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(g_overlaps.load(), 0);
}

// The reader calls functions that do not take the lock while the engine is created and destroyed
// 40 times. It may see 1.0, without an engine, or 0.95, with one, and nothing in between.
TEST_F(Interface, UnlockedCallsSurviveConcurrentStartAndRelease) {
    std::atomic<bool> done{false};
    std::thread cycler([&] {
        std::vector<int16_t> block(160, 0);
        for (int i = 0; i < 40; ++i) {
            AudioDenoiseStart(kModel);
            AudioDenoiseApply(block.data(), 16000, 1, 16, 320);
            AudioDenoiseRelease();
        }
        // Set after the last release, so the reader keeps running through all the cycles.
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            float v = GetDenoiseThr();
            EXPECT_TRUE(v == 1.0f || std::fabs(v - 0.95f) < 1e-6f) << v;
            RegisterAudioDenoiseLogCallback(&hostlog::keep);
            // Switching between a callback and null races with the release, which clears the same
            // pointer.
            RegisterAudioDenoiseLogCallback(nullptr);
        }
    });
    // Messages logged while the callback is null go to standard output; they are captured here and
    // thrown away, as their number depends on timing.
    testing::internal::CaptureStdout();
    cycler.join();
    reader.join();
    testing::internal::GetCapturedStdout();
}
