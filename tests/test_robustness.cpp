// SPDX-License-Identifier: BSD-3-Clause
// Every bad input we know of, run against the shipped library: the answer (result and
// messages) and what happened to the caller's buffer become docs/robustness.md. The
// test fails when a call answers outside 0/1/3, touches a refused block, writes outside
// the block it was given, or when the committed document no longer matches.
// AUDIODENOISE_UPDATE_DOCS=1 rewrites the committed document instead.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "audio_denoise.h"
#include "audiodenoise_stream.h"
#include "host_log.h"

#ifndef AUDIODENOISE_TEST_MODEL
#error "AUDIODENOISE_TEST_MODEL must name the pass-through model"
#endif
#ifndef AUDIODENOISE_ROBUSTNESS_DOC
#error "AUDIODENOISE_ROBUSTNESS_DOC must name the committed document"
#endif
#ifndef AUDIODENOISE_ROBUSTNESS_OUT
#error "AUDIODENOISE_ROBUSTNESS_OUT must name the generated document"
#endif

namespace {

const char* const kModel = AUDIODENOISE_TEST_MODEL;
constexpr int64_t kGuard = 64;           // samples watched on each side of a block
constexpr int16_t kGuardValue = 0x2bad;  // what they hold

// Set by the test body before document() runs. modelCases() builds its paths from it, and
// messagesOfCall() replaces it in the log text.
std::string g_scratch;  // per-run directory for the bad model files

// A file that can't be opened gives an empty string, so a missing committed document fails the
// final comparison like any other mismatch.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces an existing file. Binary mode and the string's own length keep zero bytes and line ends
// as they are, which the damaged model files need.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text,
// such as "\\|" for "|", is not replaced again without end. An empty search text would match at
// every position, hence the early return.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// The messages of one call, as a host sees them, with machine-specific parts named.
std::string messagesOfCall() {
    std::string joined;
    // Each message is copied, since it is edited. Paths are replaced before the length is
    // measured, so neither the cut nor the printed count depends on where the test runs.
    for (std::string m : hostlog::bodies()) {
        m = replaceAll(m, g_scratch, "<tmp>");
        m = replaceAll(m, kModel, "models/passthrough.tdnm");
        // Cuts off everything behind the label, because an address differs from run to run.
        const size_t handle = m.find("audioDenoiseHandle:");
        if (handle != std::string::npos) m = m.substr(0, handle) + "audioDenoiseHandle:<address>";
        // Lengths are in bytes. A message of 141 bytes is cut to its first 120 plus the count, one
        // of 140 stays whole.
        if (m.size() > 140) m = m.substr(0, 120) + "… (" + std::to_string(m.size()) + " characters)";
        if (!joined.empty()) joined += " / ";
        joined += "\"" + m + "\"";
    }
    // Empties the log, so the next call's messages start from nothing. Calling this twice for one
    // row would give "(none)" the second time.
    hostlog::clear();
    if (joined.empty()) return "(none)";
    // An unescaped bar would open a new column in the Markdown table.
    return replaceAll(joined, "|", "\\|");
}

// The integer limits are printed by name to keep the table readable. Callers pass 32-bit and
// 64-bit values alike, and the 32-bit limits keep their value when widened.
std::string number(int64_t v) {
    if (v == std::numeric_limits<int32_t>::min()) return "INT32_MIN";
    if (v == std::numeric_limits<int32_t>::max()) return "INT32_MAX";
    if (v == std::numeric_limits<int64_t>::min()) return "INT64_MIN";
    if (v == std::numeric_limits<int64_t>::max()) return "INT64_MAX";
    return std::to_string(v);
}

// NaN and the infinities are spelled out here because printf's spelling of them varies between C
// libraries. %g keeps six significant digits, so 0.95f prints as 0.95.
std::string floatText(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
}

bool resultIsDocumented(int32_t r) { return r == 0 || r == 1 || r == 3; }

// ---- engine states ------------------------------------------------------------------

enum class Engine { None, WithNetwork, WithoutNetwork, SwitchedOff };

// The words are those the document's introduction explains, so a change here needs one there. The
// switch has no default, which lets a compiler warn about a state added later.
const char* engineName(Engine e) {
    switch (e) {
    case Engine::None: return "none";
    case Engine::WithNetwork: return "ready";
    case Engine::WithoutNetwork: return "no network";
    case Engine::SwitchedOff: return "switched off";
    }
    return "";
}

// Puts the library into one known state before each row, so that rows don't depend on each other.
// The release comes first and drops whatever engine the previous row left.
void prepare(Engine e) {
    AudioDenoiseRelease();
    NET_RegisterAudioDenoiseLogCallback(&hostlog::keep);
    // Earlier rows change the mask value, so it is put back here. fromCallback() also relies on
    // its 0.5 being different from this value.
    NET_SetMaskValue(0.95f);
    // Switching off needs an engine to act on, so both states load the model first.
    if (e == Engine::WithNetwork || e == Engine::SwitchedOff) {
        EXPECT_EQ(NET_Init(kModel), 0);
    }
    if (e == Engine::WithoutNetwork) {
        // The null buffer is refused with 1, yet this is the call that gives the state its engine
        // without a network.
        EXPECT_EQ(NET_Init_By_Buffer(nullptr, 0), 1);
    }
    if (e == Engine::SwitchedOff) {
        EXPECT_EQ(NET_AudioDenoiseSwitch(0), 0);
    }
    // Drops the messages of the set-up, which would otherwise land in the row of the call under
    // test.
    hostlog::clear();
}

// ---- blocks -------------------------------------------------------------------------

struct BlockCase {
    const char* what;
    Engine engine;
    bool viaApply;  // AudioDenoiseApply (in place, length in bytes) instead of NET_Run
    int32_t rate;
    int32_t channels;
    int32_t bits;
    int64_t length;  // samples for NET_Run, bytes for AudioDenoiseApply
    int64_t backed;  // samples the buffer really holds (-1: as many as the length claims)
    // Both null flags count for NET_Run only. blockRow() passes AudioDenoiseApply the real buffer
    // whatever they say.
    bool nullInput = false;
    bool nullOutput = false;
};

// A block with kGuard watched samples on each side.
struct GuardedBlock {
    // For 160 samples the storage holds 288: 64 guards, the block at 64 to 223, 64 guards. With 0
    // samples the guards remain and data() still points into the storage, so an empty block is not
    // a null one.
    explicit GuardedBlock(int64_t samples, unsigned seed)
        : storage(static_cast<size_t>(samples + 2 * kGuard), kGuardValue), size(samples) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> dist(-12000, 12000);
        for (int64_t i = 0; i < size; ++i) data()[i] = static_cast<int16_t>(dist(rng));
    }
    int16_t* data() { return storage.data() + kGuard; }
    bool guardsIntact() const {
        // One index walks inwards from both ends. Reading from the end needs no knowledge of the
        // block's length.
        for (int64_t i = 0; i < kGuard; ++i) {
            if (storage[static_cast<size_t>(i)] != kGuardValue) return false;
            if (storage[storage.size() - 1 - static_cast<size_t>(i)] != kGuardValue) return false;
        }
        return true;
    }
    // A copy without the guards, taken before and after a call to see whether the block changed.
    std::vector<int16_t> samples() const {
        return std::vector<int16_t>(storage.begin() + kGuard, storage.end() - kGuard);
    }
    std::vector<int16_t> storage;
    int64_t size;
};

// Runs one case and returns its table row. The checks made on the way hold for all cases, so a
// wrong result code or a stray write fails the test even if the document happens to match.
std::string blockRow(const BlockCase& c) {
    prepare(c.engine);
    // AudioDenoiseApply counts bytes, so 321 bytes give 160 samples and 319 give 159. A backed
    // value of 0 or more overrides this where the claimed length can't be allocated.
    int64_t samples = c.backed >= 0 ? c.backed : (c.viaApply ? c.length / 2 : c.length);
    // A negative size would wrap to a huge one in the vector's constructor.
    if (samples < 0) samples = 0;
    GuardedBlock input(samples, 11);
    // Another seed than the input's, so a separate output starts with other noise and a block
    // copied into it shows as written.
    GuardedBlock separate(samples, 12);
    // AudioDenoiseApply works in place. Its input is therefore also the output, and both names
    // must refer to one buffer.
    GuardedBlock& output = c.viaApply ? input : separate;
    const std::vector<int16_t> inputBefore = input.samples();
    const std::vector<int16_t> outputBefore = output.samples();

    int32_t r;
    if (c.viaApply) {
        r = AudioDenoiseApply(input.data(), c.rate, c.channels, c.bits, c.length);
    } else {
        r = NET_Run(c.nullInput ? nullptr : input.data(), c.rate, c.channels, c.bits, c.length,
                    c.nullOutput ? nullptr : output.data());
    }
    // Collected straight after the call, while the log holds nothing but its messages.
    const std::string messages = messagesOfCall();
    EXPECT_TRUE(resultIsDocumented(r)) << c.what << ": " << r;
    EXPECT_TRUE(input.guardsIntact() && output.guardsIntact()) << c.what << ": wrote outside the block";
    // Left out for AudioDenoiseApply, whose input is the buffer it may write.
    if (!c.viaApply) {
        EXPECT_EQ(input.samples(), inputBefore) << c.what << ": the input changed";
    }
    const bool changed = output.samples() != outputBefore;
    // Any result other than 0 counts as a refusal, and a refusal must leave the output as it was.
    if (r != 0) {
        EXPECT_FALSE(changed) << c.what << ": a refused block was written";
    }

    std::string state = changed ? "written" : "untouched";
    // Without this a call that succeeds with denoising off would look like one that forgot its
    // output.
    if (r == 0 && !changed && c.engine == Engine::SwitchedOff) state = "untouched (denoising off)";
    std::ostringstream row;
    // The cells must follow the order of the header in blockTable(). Byte lengths get a B, as the
    // two calls count differently.
    row << "| " << c.what << " | " << engineName(c.engine) << " | " << (c.viaApply ? "AudioDenoiseApply" : "NET_Run")
        << " | " << number(c.rate) << " | " << number(c.channels) << " | " << number(c.bits) << " | "
        << number(c.length) << (c.viaApply ? " B" : "") << " | " << r << " | " << messages << " | " << state << " |\n";
    return row.str();
}

std::string blockTable() {
    // Frames in 10 ms at 44.1 kHz. Stereo makes that 2 * 441 = 882 samples for NET_Run, or 4 * 441
    // = 1764 bytes for AudioDenoiseApply.
    const int64_t k44 = 441;
    // The order here is the order in the document, so moving a case changes the committed text
    // too. Lengths follow from the rate: 768 kHz stereo has 7680 * 2 = 15360 samples in 10 ms, and
    // 48 kHz stereo has 480 * 2 * 2 = 1920 bytes. At 11025 Hz 10 ms would be 110.25 frames, so 110
    // is only the nearest whole count.
    const BlockCase cases[] = {
        {"reference: 10 ms, 16 kHz mono", Engine::WithNetwork, false, 16000, 1, 16, 160, -1},
        {"reference: 10 ms, 44.1 kHz stereo", Engine::WithNetwork, false, 44100, 2, 16, 2 * k44, -1},
        {"reference: 40 ms at once, 8 kHz", Engine::WithNetwork, false, 8000, 1, 16, 320, -1},
        {"192 kHz", Engine::WithNetwork, false, 192000, 1, 16, 1920, -1},
        {"768 kHz, the highest rate", Engine::WithNetwork, false, 768000, 2, 16, 15360, -1},
        {"rate above 768 kHz", Engine::WithNetwork, false, 768100, 1, 16, 7681, -1},
        {"11025 Hz (no whole 10 ms block)", Engine::WithNetwork, false, 11025, 1, 16, 110, -1},
        {"22050 Hz (no whole 10 ms block)", Engine::WithNetwork, false, 22050, 2, 16, 441, -1},
        {"rate 0", Engine::WithNetwork, false, 0, 1, 16, 160, -1},
        {"negative rate", Engine::WithNetwork, false, -16000, 1, 16, 160, -1},
        {"rate INT32_MIN", Engine::WithNetwork, false, std::numeric_limits<int32_t>::min(), 1, 16, 160, -1},
        {"rate INT32_MAX", Engine::WithNetwork, false, std::numeric_limits<int32_t>::max(), 1, 16, 160, -1},
        {"0 channels", Engine::WithNetwork, false, 16000, 0, 16, 160, -1},
        {"negative channels", Engine::WithNetwork, false, 16000, -1, 16, 160, -1},
        {"3 channels", Engine::WithNetwork, false, 16000, 3, 16, 480, -1},
        {"8 channels", Engine::WithNetwork, false, 48000, 8, 16, 3840, -1},
        {"channels INT32_MIN", Engine::WithNetwork, false, 16000, std::numeric_limits<int32_t>::min(), 16, 160, -1},
        {"8 bits per sample", Engine::WithNetwork, false, 16000, 1, 8, 160, -1},
        {"24 bits per sample", Engine::WithNetwork, false, 16000, 1, 24, 160, -1},
        {"32 bits per sample", Engine::WithNetwork, false, 16000, 1, 32, 160, -1},
        {"0 bits per sample", Engine::WithNetwork, false, 16000, 1, 0, 160, -1},
        {"length 0", Engine::WithNetwork, false, 16000, 1, 16, 0, -1},
        {"negative length", Engine::WithNetwork, false, 16000, 1, 16, -160, 0},
        {"length INT64_MIN", Engine::WithNetwork, false, 16000, 1, 16, std::numeric_limits<int64_t>::min(), 0},
        {"one sample short", Engine::WithNetwork, false, 16000, 1, 16, 159, -1},
        {"one sample over", Engine::WithNetwork, false, 16000, 1, 16, 161, -1},
        {"stereo with an odd sample count", Engine::WithNetwork, false, 44100, 2, 16, 2 * k44 + 1, -1},
        {"15 ms (one and a half blocks)", Engine::WithNetwork, false, 16000, 1, 16, 240, -1},
        {"huge length, 1-sample buffer, 24 bits", Engine::WithNetwork, false, 16000, 1, 24,
         std::numeric_limits<int64_t>::max(), 1},
        {"huge length, 1-sample buffer, 3 channels", Engine::WithNetwork, false, 16000, 3, 16,
         std::numeric_limits<int64_t>::max(), 1},
        {"huge length, 1-sample buffer, not whole blocks", Engine::WithNetwork, false, 16000, 1, 16,
         std::numeric_limits<int64_t>::max(), 1},
        {"null input", Engine::WithNetwork, false, 16000, 1, 16, 160, -1, true, false},
        {"null output", Engine::WithNetwork, false, 16000, 1, 16, 160, -1, false, true},
        {"no engine", Engine::None, false, 16000, 1, 16, 160, -1},
        {"no engine, null pointers", Engine::None, false, 16000, 1, 16, 160, -1, true, true},
        {"engine without network", Engine::WithoutNetwork, false, 16000, 1, 16, 160, -1},
        {"switched off, 8 bits", Engine::SwitchedOff, false, 16000, 1, 8, 160, -1},
        {"switched off, 3 channels", Engine::SwitchedOff, false, 16000, 3, 16, 480, -1},
        {"reference: 10 ms, 48 kHz stereo", Engine::WithNetwork, true, 48000, 2, 16, 1920, -1},
        {"odd byte length (321 bytes: 160 samples)", Engine::WithNetwork, true, 16000, 1, 16, 321, -1},
        {"319 bytes (159 samples)", Engine::WithNetwork, true, 16000, 1, 16, 319, -1},
        {"1 byte", Engine::WithNetwork, true, 16000, 1, 16, 1, 0},
        {"negative byte length", Engine::WithNetwork, true, 16000, 1, 16, -320, 0},
        {"24 bits per sample", Engine::WithNetwork, true, 16000, 1, 24, 320, -1},
        {"5 channels", Engine::WithNetwork, true, 16000, 5, 16, 1600, -1},
        {"no engine", Engine::None, true, 16000, 1, 16, 320, -1},
        {"engine without network", Engine::WithoutNetwork, true, 44100, 2, 16, 4 * k44, -1},
    };
    std::string t =
        "| Case | Engine | Call | Rate | Channels | Bits | Length | Result | Messages | Output buffer |\n"
        "|---|---|---|---:|---:|---:|---:|---:|---|---|\n";
    for (const BlockCase& c : cases) t += blockRow(c);
    return t;
}

// ---- model files --------------------------------------------------------------------

struct ModelCase {
    std::string what;
    std::string path;
    // Passes a null pointer in place of path. The empty string is a case of its own.
    bool null = false;
};

// Writes the damaged files into g_scratch while it lists them, so that directory must exist by
// now. The files have to stay until modelTable() has loaded each one; the test body removes them
// at the end.
std::vector<ModelCase> modelCases() {
    const std::string model = readFile(kModel);
    std::vector<ModelCase> cases;
    cases.push_back({"the pass-through model (reference)", kModel});
    cases.push_back({"null path", "", true});
    cases.push_back({"empty string", ""});
    cases.push_back({"missing file", g_scratch + "/missing.tdnm"});
    cases.push_back({"a directory", g_scratch});
    // Opening a FIFO nobody writes to would wait forever; the loader refuses it unopened.
    if (mkfifo((g_scratch + "/fifo.tdnm").c_str(), 0600) == 0)
        cases.push_back({"a FIFO with no writer", g_scratch + "/fifo.tdnm"});

    writeFile(g_scratch + "/empty.tdnm", "");
    cases.push_back({"empty file", g_scratch + "/empty.tdnm"});

    // 10u << 20 is 10485760 bytes. The fixed seed gives the same bytes on each run, so the
    // loader's answer to them can be part of a committed document.
    std::string random(10u << 20, '\0');
    std::mt19937 rng(2024);
    for (char& ch : random) ch = static_cast<char>(rng() & 0xff);
    writeFile(g_scratch + "/random10M.tdnm", random);
    cases.push_back({"10 MB of random bytes", g_scratch + "/random10M.tdnm"});

    // The model's own header in front of random bytes: the loader gets past the magic.
    std::string forged = model.substr(0, 64) + random.substr(0, 1u << 20);
    writeFile(g_scratch + "/forged.tdnm", forged);
    cases.push_back({"model header, then 1 MB of random bytes", g_scratch + "/forged.tdnm"});

    // The start of the file is intact, only its second half is gone.
    writeFile(g_scratch + "/truncated.tdnm", model.substr(0, model.size() / 2));
    cases.push_back({"the model cut in half", g_scratch + "/truncated.tdnm"});

    // Flips one bit in the middle byte and keeps the length, so the size alone can't give the
    // damage away. The model must not be empty, or there would be no byte to flip.
    std::string flipped = model;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
    writeFile(g_scratch + "/flipped.tdnm", flipped);
    cases.push_back({"the model with one bit flipped", g_scratch + "/flipped.tdnm"});

    // Comes to exactly 4000 characters: with the 35 of the scratch directory and the slash, 3964
    // letters remain for the file name. The usual limit for one name on Linux is 255.
    cases.push_back({"path of 4000 characters", g_scratch + "/" + std::string(4000 - g_scratch.size() - 1, 'a')});
    // %s and %n are printf conversions. They would be acted on if a path ever reached a
    // printf-style call as its format, while the row should show them as plain text.
    cases.push_back({"path with %s%n, missing", g_scratch + "/%s%n/model.tdnm"});
    // An unchanged copy of the model, so only the name differs from the reference case.
    writeFile(g_scratch + "/%s%n%x.tdnm", model);
    cases.push_back({"path with %s%n, a valid model", g_scratch + "/%s%n%x.tdnm"});
    cases.push_back({"/dev/null", "/dev/null"});
    // Reading this device doesn't reach an end of file, so a loader that reads until the end would
    // not come back.
    cases.push_back({"/dev/zero (endless)", "/dev/zero"});
    return cases;
}

std::string modelTable() {
    std::string t =
        "| Model file | NET_Init | Messages | Then NET_Run (16 kHz mono) | AudioDenoiseStart |\n"
        "|---|---:|---|---:|---:|\n";
    for (const ModelCase& c : modelCases()) {
        // Points into the case, which lives as long as the list the loop runs over.
        const char* path = c.null ? nullptr : c.path.c_str();
        prepare(Engine::None);
        const int32_t init = NET_Init(path);
        // Taken before NET_Run, so the column shows the messages of NET_Init alone.
        const std::string messages = messagesOfCall();
        std::vector<int16_t> block(160, 100);
        // One 10 ms block at 16 kHz, with the same buffer as input and output.
        const int32_t run = NET_Run(block.data(), 16000, 1, 16, 160, block.data());
        hostlog::clear();
        // Starts again without an engine, so AudioDenoiseStart is not answered on top of what
        // NET_Init left.
        prepare(Engine::None);
        const int32_t start = AudioDenoiseStart(path);
        hostlog::clear();
        // Tighter than resultIsDocumented(): a load answers 0 or 1, and 3 is left to calls such as
        // the NET_Run above.
        EXPECT_TRUE(init == 0 || init == 1) << c.what << ": " << init;
        EXPECT_EQ(start, init) << c.what;
        EXPECT_EQ(run, init == 0 ? 0 : 3) << c.what << ": an engine without a network must refuse blocks";
        t += "| " + c.what + " | " + std::to_string(init) + " | " + messages + " | " + std::to_string(run) + " | " +
             std::to_string(start) + " |\n";
    }
    return t;
}

// ---- everything else ----------------------------------------------------------------

// A host callback that makes one call back into the library on the first message it gets.
int32_t (*g_callFromCallback)() = nullptr;
// -1 means the callback has not made its call. It is not a documented result, so fromCallback()
// fails when the outer call logs nothing.
int32_t g_resultInCallback = -1;
void AUDIO_DENOISE_CALL callBackIn(const char* message) {
    hostlog::keep(message);
    if (int32_t(*call)() = g_callFromCallback) {
        // Cleared before the call, not after it. The inner call may log as well and come back into
        // this function, which would then make the call again without end.
        g_callFromCallback = nullptr;
        g_resultInCallback = call();
    }
}

// Runs `outer` with `inner` made from inside the callback; answers both results and
// what the engine does afterwards.
std::string fromCallback(int32_t (*inner)(), const char* innerName, int32_t (*outer)(), const char* outerName) {
    NET_SetMaskValue(0.5f);  // the next block logs its new mask ratio
    NET_RegisterAudioDenoiseLogCallback(&callBackIn);
    g_callFromCallback = inner;
    g_resultInCallback = -1;
    const int32_t r = outer();
    // Puts the plain callback back before the block below, whose messages then go to the log
    // without passing through callBackIn().
    NET_RegisterAudioDenoiseLogCallback(&hostlog::keep);
    std::vector<int16_t> block(160, 50);
    // Must answer 0 even when the inner call was NET_UnInit or AudioDenoiseRelease. The messages
    // of this block end up in the same table row, because callTable() collects them only after the
    // whole case has run.
    const int32_t after = NET_Run(block.data(), 16000, 1, 16, 160, block.data());
    EXPECT_TRUE(resultIsDocumented(r) && resultIsDocumented(g_resultInCallback));
    EXPECT_EQ(after, 0) << "the engine must survive";
    return std::string(outerName) + " " + std::to_string(r) + "; " + innerName + " inside it " +
           std::to_string(g_resultInCallback) + "; a block afterwards " + std::to_string(after);
}

// The block is static and processed in place, so a second call gets the output of the first, not
// the value 50.
int32_t runOneBlock() {
    static std::vector<int16_t> block(160, 50);
    return NET_Run(block.data(), 16000, 1, 16, 160, block.data());
}
int32_t applyOneBlock() {
    static std::vector<int16_t> block(160, 50);
    // 320 bytes are the same 160 samples that runOneBlock() passes.
    return AudioDenoiseApply(block.data(), 16000, 1, 16, 320);
}
// This and the two below give library calls the plain signature that fromCallback() takes for its
// inner and outer call.
int32_t unInit() { return NET_UnInit(); }
int32_t release() { return AudioDenoiseRelease(); }
int32_t reset() { return NET_Reset(); }

struct CallCase {
    const char* what;
    Engine engine;
    // Returns text because the cases differ in what they answer: a result code, a float, or
    // several results in a sentence.
    std::function<std::string()> call;  // answers the result as text
};

std::string callTable() {
    // Static, so the addresses given to NET_setAddressOfTarvo stay valid after the call returns.
    static int dummy[5];
    // Checks a result code and turns it into the cell's text. Cases that answer a float use
    // floatText() instead.
    const auto i = [](int32_t r) {
        EXPECT_TRUE(resultIsDocumented(r)) << r;
        return std::to_string(r);
    };
    // Runs a block between setting the mask and reading it, so the row shows the value in force
    // after processing. The range check also catches NaN, since both comparisons are false for it.
    const auto maskAfterBlock = [](float value) {
        NET_SetMaskValue(value);
        std::vector<int16_t> block(160, 0);
        NET_Run(block.data(), 16000, 1, 16, 160, block.data());
        const float applied = NET_GetMaskValue();
        EXPECT_TRUE(applied >= 0.0f && applied <= 1.0f) << applied;
        return "0; then after one block NET_GetMaskValue = " + floatText(applied);
    };
    // The lambdas capture by reference, so the cases can only run while callTable() is active. Row
    // order is document order here too.
    const CallCase cases[] = {
        {"NET_Reset", Engine::None, [&] { return i(NET_Reset()); }},
        {"NET_Reset_Lstm_State", Engine::None, [&] { return i(NET_Reset_Lstm_State()); }},
        {"NET_AudioDenoiseSwitch(1)", Engine::None, [&] { return i(NET_AudioDenoiseSwitch(1)); }},
        {"NET_GetMaskValue", Engine::None, [] { return floatText(NET_GetMaskValue()); }},
        {"AudioDenoiseStop", Engine::None, [&] { return i(AudioDenoiseStop()); }},
        {"GetDenoiseThr", Engine::None, [] { return floatText(GetDenoiseThr()); }},
        {"NET_UnInit", Engine::None, [&] { return i(NET_UnInit()); }},
        {"AudioDenoiseRelease", Engine::None, [&] { return i(AudioDenoiseRelease()); }},
        {"NET_Reset_Lstm_State", Engine::WithoutNetwork, [&] { return i(NET_Reset_Lstm_State()); }},
        {"NET_AudioDenoiseSwitch(INT32_MIN)", Engine::WithNetwork,
         [&] { return i(NET_AudioDenoiseSwitch(std::numeric_limits<int32_t>::min())); }},
        {"NET_Init_By_Buffer(null, -1)", Engine::None, [&] { return i(NET_Init_By_Buffer(nullptr, -1)); }},
        {"NET_Init_By_Buffer(null, 0) over a ready engine", Engine::WithNetwork,
         [&] { return i(NET_Init_By_Buffer(nullptr, 0)); }},
        {"NET_setAddressOfTarvo(null)", Engine::None, [&] { return i(NET_setAddressOfTarvo(nullptr)); }},
        {"NET_setAddressOfTarvo(table with a null entry)", Engine::None,
         [&] {
             // Only the third of the five entries is null, so a check of the first entry alone
             // would not notice it.
             void* table[5] = {&dummy[0], &dummy[1], nullptr, &dummy[3], &dummy[4]};
             return i(NET_setAddressOfTarvo(table));
         }},
        {"NET_SetMaskValue(NaN)", Engine::WithNetwork,
         [&] { return maskAfterBlock(std::numeric_limits<float>::quiet_NaN()); }},
        {"NET_SetMaskValue(+inf)", Engine::WithNetwork,
         [&] { return maskAfterBlock(std::numeric_limits<float>::infinity()); }},
        {"NET_SetMaskValue(-inf)", Engine::WithNetwork,
         [&] { return maskAfterBlock(-std::numeric_limits<float>::infinity()); }},
        {"NET_SetMaskValue(2)", Engine::WithNetwork, [&] { return maskAfterBlock(2.0f); }},
        {"NET_SetMaskValue(-1)", Engine::WithNetwork, [&] { return maskAfterBlock(-1.0f); }},
        {"SetDenoiseThr(NaN)", Engine::None, [&] { return i(SetDenoiseThr(std::numeric_limits<float>::quiet_NaN())); }},
        {"NET_UnInit from the log callback, during NET_Run", Engine::WithNetwork,
         [] { return fromCallback(&unInit, "NET_UnInit", &runOneBlock, "NET_Run"); }},
        {"AudioDenoiseRelease from the log callback, during AudioDenoiseApply", Engine::WithNetwork,
         [] { return fromCallback(&release, "AudioDenoiseRelease", &applyOneBlock, "AudioDenoiseApply"); }},
        {"NET_UnInit from the log callback, during NET_Reset", Engine::WithNetwork,
         [] { return fromCallback(&unInit, "NET_UnInit", &reset, "NET_Reset"); }},
        {"RegisterAudioDenoiseLogCallback(null)", Engine::None,
         [&] {
             const std::string r = i(RegisterAudioDenoiseLogCallback(nullptr));
             // Puts the test's callback back after the null one, before the row's messages are
             // collected.
             NET_RegisterAudioDenoiseLogCallback(&hostlog::keep);
             return r;
         }},
    };
    std::string t = "| Call | Engine | Result | Messages |\n|---|---|---|---|\n";
    for (const CallCase& c : cases) {
        prepare(c.engine);
        // Needs its own statement ahead of the row. Within one chain of + the order of evaluation
        // is open, and messagesOfCall() could empty the log before the call has run.
        const std::string result = c.call();
        t += std::string("| ") + c.what + " | " + engineName(c.engine) + " | " + result + " | " + messagesOfCall() +
             " |\n";
    }
    return t;
}

// The streaming API over hostile samples: one second at 48 kHz through the built-in model,
// the samples named put into an ordinary signal (or filling the block).
std::string streamSampleTable() {
    adn_model* model = nullptr;
    // The text goes into the document in place of the table, so a model that doesn't load shows up
    // as a mismatch.
    if (adn_model_load_default(&model) != ADN_OK) return "(the built-in model did not load)\n";
    constexpr size_t kFrames = 48000;
    const float bound = ADN_MAX_SAMPLE_MAGNITUDE;
    // The next float above the bound. At 2^40 floats are 2^17 = 131072 apart, so this is the
    // smallest value that counts as too large.
    const float past = std::nextafter(bound, INFINITY);
    // The smallest positive float. Three times that is still denormal, so the case built from it
    // holds no normal number.
    const float tiny = std::numeric_limits<float>::denorm_min();
    struct SampleCase {
        const char* what;
        std::function<void(std::vector<float>&)> put;
    };
    // Puts the values at 1000, 8919, 16838 and so on, leaving ordinary signal between them. Up to
    // six fit into 48000 frames; a seventh would land at 48514, past the end. The inner lambda
    // copies the list, since the parameter is gone once at() returns.
    auto at = [](std::vector<float> values) {
        return [values](std::vector<float>& x) {
            for (size_t k = 0; k < values.size(); ++k) x[1000 + 7919 * k] = values[k];
        };
    };
    // Odd samples get a and even ones b, so the block starts with b.
    auto fill = [](float a, float b) {
        return [a, b](std::vector<float>& x) {
            for (size_t i = 0; i < x.size(); ++i) x[i] = i % 2 != 0 ? a : b;
        };
    };
    const std::vector<SampleCase> cases = {
        {"reference: an ordinary signal", [](std::vector<float>&) {}},
        {"one NaN", at({NAN})},
        {"+inf and -inf", at({INFINITY, -INFINITY})},
        {"+-1e30", at({1e30f, -1e30f})},
        {"+-FLT_MAX", at({FLT_MAX, -FLT_MAX})},
        {"just past the bound (+-(2^40 + 1 ulp))", at({past, -past})},
        {"at the bound (+-2^40)", at({bound, -bound})},
        {"every sample alternating +-FLT_MAX", fill(FLT_MAX, -FLT_MAX)},
        {"every sample alternating +-2^40", fill(bound, -bound)},
        {"every sample a denormal", fill(tiny, -tiny * 3)},
        {"every sample alternating +-4 (12 dB over full scale)", fill(4.0f, -4.0f)},
    };
    std::string t = "| Samples | Status | Output | Taken as |\n|---|---:|---|---|\n";
    for (const SampleCase& c : cases) {
        std::vector<float> x(kFrames), cleaned;
        // A sine of about 237 Hz with amplitude 0.1. The reference case leaves it as it is.
        for (size_t i = 0; i < kFrames; ++i) x[i] = 0.1f * std::sin(0.031f * static_cast<float>(i));
        c.put(x);
        cleaned = x;
        // Builds the block as the document says it is taken. The condition is negated on purpose:
        // each comparison with NaN is false, so a plain "greater than bound" would let NaN
        // through.
        for (float& v : cleaned)
            if (!(std::fabs(v) <= bound)) v = 0.0f;
        // Two denoisers with the same settings, one for the block as given and one for the cleaned
        // copy. With a single one the second run would start from the state the first had left.
        adn_denoiser* d = nullptr;
        adn_denoiser* e = nullptr;
        adn_denoiser_create(model, 48000, 1, nullptr, &d);
        adn_denoiser_create(model, 48000, 1, nullptr, &e);
        std::vector<float> y(kFrames), z(kFrames);
        const int status = adn_process_f32(d, x.data(), y.data(), kFrames);
        adn_process_f32(e, cleaned.data(), z.data(), kFrames);
        adn_denoiser_free(d);
        adn_denoiser_free(e);
        size_t bad = 0;
        // Counts the output samples that are NaN or infinite. The row reads "finite" only when
        // there are none.
        for (float v : y) bad += std::isfinite(v) ? 0 : 1;
        // True when cleaning replaced at least one sample, as for a NaN at 1000. It stays false at
        // the bound itself, which is still within range.
        const bool asZero = cleaned != x;
        // The comparison of outputs is decided first: if y and z differ, the row says so whatever
        // asZero holds. A NaN in y makes them differ as well, because NaN does not equal itself.
        t += std::string("| ") + c.what + " | " + std::to_string(status) +
             (status == ADN_NONFINITE_INPUT ? " (ADN_NONFINITE_INPUT)"
              : status == ADN_OK            ? " (ADN_OK)"
                                            : "") +
             " | " + (bad == 0 ? "finite" : std::to_string(bad) + " samples not finite") + " | " +
             (y != z   ? "(differs from the block with them as 0)"
              : asZero ? "0, the rest as it is"
                       : "as it is") +
             " |\n";
    }
    // Freed last, after each case has freed the denoisers it made from the model.
    adn_model_free(model);
    return t;
}

// Builds the whole text, running the cases as it goes. The prose is compared along with the
// tables, so rewording a sentence here also means rewriting the committed document.
std::string document() {
    std::string d =
        "# Robustness: what the library answers to bad input\n\n"
        "Generated by `tests/test_robustness.cpp` against the shipped library, the real network library and\n"
        "`models/passthrough.tdnm`; ctest fails when this file no longer matches what the library does\n"
        "(`AUDIODENOISE_UPDATE_DOCS=1 ctest -R Robustness` rewrites it).\n\n"
        "Every call below answered 0, 1 or 3 without a crash; every block lay between 64 watched samples on\n"
        "each side, which no call changed; a refused block was never written, and NET_Run never wrote\n"
        "its input. \"Messages\" are the log bodies the host's callback received during that call\n"
        "(`<tmp>` is a scratch folder). Engine states: *none* (before NET_Init), *ready* (pass-through\n"
        "model loaded), *no network* (NET_Init_By_Buffer), *switched off* (NET_AudioDenoiseSwitch(0)).\n\n"
        "The fuzz drivers in `fuzz/` try the same calls with arbitrary values and in arbitrary order.\n\n"
        "## Blocks\n\n"
        "NET_Run counts its length in samples over all channels; AudioDenoiseApply counts bytes (B) and\n"
        "works in place. The buffer always holds exactly the claimed length, except where the length is\n"
        "not positive (an empty buffer) or huge (a one-sample buffer, to show that such a block is\n"
        "refused before anything is read).\n\n";
    // These sections leave engine and callback in whatever state their last row needed. That does
    // no harm to the next one, because rows that use the engine begin with prepare().
    d += blockTable();
    d += "\n## Model files\n\n"
         "NET_Init with each path on a fresh process state, then one block through NET_Run (an engine whose\n"
         "network failed to load refuses blocks with 3); AudioDenoiseStart gives the same answer.\n\n";
    d += modelTable();
    d += "\n## Other calls\n\n";
    d += callTable();
    d += "\n## Streaming API: samples\n\n"
         "adn_process_f32 on one second at 48 kHz, mono, through the built-in model: an ordinary tone with\n"
         "the samples named put into it, or a block made of them. Every float sample within\n"
         "ADN_MAX_SAMPLE_MAGNITUDE (2^40) is taken as it is; the rest, like NaN, as 0. \"Taken as\" compares\n"
         "the output with that of the same block with those samples set to 0, on a fresh denoiser.\n\n";
    d += streamSampleTable();
    return d;
}

}  // namespace

TEST(Robustness, DocumentMatchesTheLibrary) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. The name differs on each run, which is why messagesOfCall() prints it
    // as <tmp>.
    char pattern[] = "/tmp/audiodenoise-robustness-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_scratch = pattern;
    const std::string generated = document();
    // Releases the engine before the callback is taken away, so messages from the release still
    // have somewhere to go.
    AudioDenoiseRelease();
    NET_RegisterAudioDenoiseLogCallback(nullptr);
    std::filesystem::remove_all(g_scratch);

    // Written whether or not the comparison succeeds, so that a failing run leaves a file to
    // compare with the committed one.
    writeFile(AUDIODENOISE_ROBUSTNESS_OUT, generated);
    const char* update = std::getenv("AUDIODENOISE_UPDATE_DOCS");
    // Only the exact value 1 rewrites the document; any other value compares as usual. The checks
    // made while the text was built still count in this mode.
    if (update != nullptr && std::string(update) == "1") {
        writeFile(AUDIODENOISE_ROBUSTNESS_DOC, generated);
        return;
    }
    // Compares inside EXPECT_TRUE, so a mismatch prints the hint below and not two whole
    // documents.
    EXPECT_TRUE(readFile(AUDIODENOISE_ROBUSTNESS_DOC) == generated)
        << "docs/robustness.md is out of date: the library now answers differently. Compare it with "
        << AUDIODENOISE_ROBUSTNESS_OUT << ", and if the new answers are right, rerun with AUDIODENOISE_UPDATE_DOCS=1.";
}
