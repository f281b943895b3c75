// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "crc32.h"
#include "instance.h"
#include "model_builders.h"
#include "model_file.h"
#include "model_format.h"
#include "network.h"
#include "tr_audiodenoise.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// When offsets is given it receives the byte position where each section starts, followed by one
// last entry where the sections end. The truncation test and headsBytes rely on that extra entry.
Bytes bytesOf(const tr::ModelDesc& m, std::vector<size_t>* offsets = nullptr) { return tr::serializeModel(m, offsets); }

// Stores v lowest byte first, the byte order of the file's integers: 0x00000201 becomes 01 02 00
// 00. There is no bounds check, so at + 3 must already lie inside b.
void setU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The process id keeps concurrent runs of this suite (native and sanitizer builds) off each other's files.
std::string tempPath(const std::string& name) {
#if defined(_WIN32)
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
    // Within one process the same name gives the same path, so two users of a name must not
    // overlap in time.
    return ::testing::TempDir() + "tr_model_" + std::to_string(pid) + "_" + name + ".tdnm";
}

// The ASSERT macros leave only this function when they fail, and they need it to return void. The
// caller carries on, so a failed write shows up there as a second, different failure.
void writeFile(const std::string& path, const Bytes& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // An empty vector may hand out a null data pointer, so the write is skipped. The file still
    // exists with length zero, which the "empty" case needs.
    if (!b.empty()) {
        ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    }
    std::fclose(f);
}

// Expects the image refused with `code` by the parser and by TR_Create, with no handle.
void expectRefused(const Bytes& image, tr::Status code, const std::string& text, const std::string& label) {
    tr::ModelDesc model;
    std::string error;
    // The parser sees the bytes from memory first, so a failure here but not below points at the
    // format code, and the reverse points at file loading or the create path.
    EXPECT_EQ(tr::parseModel(image.data(), image.size(), model, error), code) << label << ": " << error;
    EXPECT_NE(error.find(text), std::string::npos) << label << ": '" << error << "' lacks '" << text << "'";

    // All refused images go through this one file name. Opening with "wb" truncates it, so a short
    // image keeps no tail from a longer one before it.
    const std::string path = tempPath("refused");
    writeFile(path, image);
    const char* paths[] = {path.c_str()};
    // A non-null start value makes the check for nullptr mean something: it passes only if the
    // call itself cleared the handle. The network pointer below is set up the same way. Neither
    // value may be dereferenced.
    TR_AudioDenoiseHandle handle = reinterpret_cast<TR_AudioDenoiseHandle>(0x1);
    EXPECT_EQ(TR_Create_AudioDenoise_Cpu(&handle, 1, paths), code) << label;
    EXPECT_EQ(handle, nullptr) << label;
    // The create path keeps the same text for tools, prefixed with the file.
    tr::Network* net = reinterpret_cast<tr::Network*>(0x1);
    EXPECT_EQ(tr::createNetwork(1, paths, &net), code) << label;
    EXPECT_EQ(net, nullptr) << label;
    // The text is searched for rather than compared whole, because this message also carries the
    // file name in front.
    EXPECT_NE(std::string(tr::lastError()).find(text), std::string::npos) << label << ": " << tr::lastError();
    std::remove(path.c_str());
}

TEST(ModelCrc32, KnownVector) {
    const char* s = "123456789";
    // 0xCBF43926 is the standard check value of CRC-32 for these nine digits. The length is 9, so
    // the terminating zero of the literal stays out of the sum.
    EXPECT_EQ(tr::crc32(reinterpret_cast<const uint8_t*>(s), 9), 0xCBF43926u);
    // Length zero must give 0 without reading through the pointer, which is null here.
    EXPECT_EQ(tr::crc32(nullptr, 0), 0u);
}

// A band or bin input's transform and noise-floor parameters, read back as written.
template <typename Input>
void expectSameKind(const Input& got, const Input& want) {
    // Floats are compared exactly, since a round trip copies their bits and does no arithmetic on
    // them.
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.floorSmoothing, want.floorSmoothing);
    EXPECT_EQ(got.floorFrames, want.floorFrames);
    EXPECT_EQ(got.floorWindows, want.floorWindows);
    EXPECT_EQ(got.floorLow, want.floorLow);
    EXPECT_EQ(got.floorHigh, want.floorHigh);
}

// Writes a description, parses it back, compares the two and then serialises the parsed one again.
// The last step catches differences in fields that have no comparison of their own here.
TEST(ModelFormat, RoundTripKeepsEveryField) {
    // The four descriptions cover plain floats, half floats, int8 values with scales, and the
    // noise-floor input kind.
    for (const tr::ModelDesc& m : {trtest::smallModel(), trtest::reduced(trtest::smallModel(), tr::Encoding::F16),
                                   trtest::reduced(trtest::smallModel(), tr::Encoding::I8Rows), trtest::floorModel()}) {
        const Bytes image = bytesOf(m);
        // f32 models are written as version 1, which every runtime reads.
        EXPECT_EQ(image[4], m.layers[0].records[0].encoding == 0 ? 1 : 2);
        tr::ModelDesc back;
        std::string error;
        // This has to be an ASSERT: after a refusal the contents of back mean nothing, and the
        // comparisons below would index into it.
        ASSERT_EQ(tr::parseModel(image.data(), image.size(), back, error), tr::kOk) << error;
        EXPECT_EQ(back.input.firstFrame, 6u);
        EXPECT_EQ(back.input.mean, m.input.mean);
        expectSameKind(back.input, m.input);
        // The layer and record counts are asserted before the loops, because the loops take their
        // bounds from m and use the same indices on back.
        ASSERT_EQ(back.layers.size(), m.layers.size());
        for (size_t i = 0; i < m.layers.size(); ++i) {
            EXPECT_EQ(back.layers[i].name, m.layers[i].name);
            EXPECT_EQ(back.layers[i].inputs, m.layers[i].inputs);
            ASSERT_EQ(back.layers[i].records.size(), m.layers[i].records.size());
            for (size_t k = 0; k < m.layers[i].records.size(); ++k) {
                // All the storage vectors are compared, including those the record's encoding
                // leaves unused, so a parser that filled the wrong one is caught too.
                const tr::WeightRecord &got = back.layers[i].records[k], &want = m.layers[i].records[k];
                EXPECT_EQ(got.values, want.values);
                EXPECT_EQ(got.encoding, want.encoding);
                EXPECT_EQ(got.half, want.half);
                EXPECT_EQ(got.quant, want.quant);
                EXPECT_EQ(got.scales, want.scales);
            }
        }
        // The same bytes as the Python exporter writes for the same description.
        EXPECT_EQ(tr::serializeModel(back), image);
    }
}

// Covers the parts that exist only in version 3: the per-bin input and the map that says which
// layers deliver band gains, speech probability and bin gains.
TEST(ModelFormat, HeadsRoundTripAsVersion3) {
    for (const tr::ModelDesc& m : {trtest::headsModel(), trtest::reduced(trtest::headsModel(), tr::Encoding::I8Rows),
                                   trtest::headsFloorModel()}) {
        const Bytes image = bytesOf(m);
        // Byte 4 is the low byte of the version number, which follows the four magic bytes.
        EXPECT_EQ(image[4], 3);
        tr::ModelDesc back;
        std::string error;
        ASSERT_EQ(tr::parseModel(image.data(), image.size(), back, error), tr::kOk) << error;
        EXPECT_EQ(back.bins.count, trtest::kSmallBins);
        expectSameKind(back.bins, m.bins);
        EXPECT_EQ(back.bins.eps, m.bins.eps);
        EXPECT_EQ(back.bins.mean, m.bins.mean);
        EXPECT_EQ(back.bins.stddev, m.bins.stddev);
        // Output entries are layer numbers counted from 1, with 0 for an output that is not named.
        // 3 is therefore layers[2], and 6 is layers[5], the last layer.
        EXPECT_EQ(back.outputs.bandGains, 3u);
        EXPECT_EQ(back.outputs.speech, 4u);
        EXPECT_EQ(back.outputs.binGains, 6u);
        // layers[4] is the layer that reads the bin input, so its input list also shows that the
        // special bin input id survives the round trip.
        EXPECT_EQ(back.layers[4].inputs, m.layers[4].inputs);
        EXPECT_EQ(tr::serializeModel(back), image);
    }
    // An output map alone (no bin input) is version 3 too, and the band gains need not
    // come from the last layer.
    tr::ModelDesc vadOnly = trtest::headsModel();
    // The bin input, the two layers behind it and the bin gains entry must go together. Leaving
    // one of them would make the model inconsistent, and the parser would refuse it for another
    // reason.
    vadOnly.bins = tr::BinInput();
    vadOnly.layers.resize(4);
    vadOnly.outputs.binGains = 0;
    const Bytes image = bytesOf(vadOnly);
    tr::ModelDesc back;
    std::string error;
    ASSERT_EQ(tr::parseModel(image.data(), image.size(), back, error), tr::kOk) << error;
    EXPECT_EQ(image[4], 3);
    EXPECT_EQ(back.bins.count, 0u);
    // Four layers are left and the speech layer is the last, so the answer 3 has to come from the
    // output map and not from the position in the list.
    EXPECT_EQ(tr::bandGainLayer(back), 3u);
}

// A failure is reported with EXPECT, so one bad file does not hide the state of the others.
TEST(ModelFormat, CommittedModelsLoad) {
    for (const char* path :
         {TR_MODELS_DIR "/passthrough.tdnm", TR_FIXTURE_DIR "/tiny_gru.tdnm", TR_FIXTURE_DIR "/small_mixed.tdnm"}) {
        tr::ModelDesc m;
        std::string error;
        EXPECT_EQ(tr::loadModelFile(path, m, error), tr::kOk) << path << ": " << error;
    }
}

// Cuts each image at many places and expects a refusal each time, first as a plain short file and
// then with length and checksum repaired.
TEST(ModelFormat, TruncationAtEverySectionBoundaryIsRefused) {
    for (const tr::ModelDesc& model : {trtest::smallModel(), trtest::headsModel()}) {
        std::vector<size_t> offsets;
        const Bytes image = bytesOf(model, &offsets);
        // The fixed cuts cover the empty file, the end of the magic at byte 4 and the start of the
        // first section at byte 16, each with a neighbour. The rest fall one byte short of the end
        // and at places unrelated to section starts.
        std::vector<size_t> cuts = {0, 3, 4, 15, 16, 17, image.size() - 1, image.size() / 3, image.size() / 2 + 5};
        for (size_t o : offsets) {
            cuts.push_back(o);
            // A section header is a four-byte tag and a four-byte length, so an offset of 6 splits
            // the length field and 12 falls four bytes into the contents.
            cuts.push_back(o + 6);   // inside a section header
            cuts.push_back(o + 12);  // inside a section's first fields
        }
        for (size_t cut : cuts) {
            // The last offset is the end of the sections, just ahead of the checksum, so adding 6
            // or 12 to it goes past the image.
            if (cut > image.size()) continue;
            const Bytes cutImage(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
            tr::ModelDesc m;
            std::string error;
            // Only the refusal is checked, not its code, since the reason depends on where the cut
            // falls.
            EXPECT_NE(tr::parseModel(cutImage.data(), cutImage.size(), m, error), tr::kOk) << cut;

            // The same cut with the length and checksum made to fit: now only the
            // section decoder stands between the damage and the network.
            if (cut < tr::kFileHeaderSize || cut == image.size() - tr::kChecksumSize) continue;
            // Cuts inside the file header are left out because there is no complete header to
            // repair. The cut right before the checksum is left out because resealing it would
            // rebuild the intact file, which is valid.
            Bytes sealed = cutImage;
            // Makes room at the end for a new checksum, which resealModel then fills in. Without
            // it the last bytes of the cut contents would be overwritten.
            sealed.resize(cut + tr::kChecksumSize);
            tr::resealModel(sealed);
            const tr::Status st = tr::parseModel(sealed.data(), sealed.size(), m, error);
            EXPECT_NE(st, tr::kOk) << "sealed cut at " << cut;
            // A checksum error here would mean the reseal did not fit the image, and the section
            // decoder would not have been tested at all.
            EXPECT_NE(st, tr::kErrChecksum) << "sealed cut at " << cut;
        }
    }
}

// One row of the table below. The image is built by calling make when the row's turn comes, so the
// large images do not all sit in memory together.
struct CorruptCase {
    const char* label;
    std::function<Bytes()> make;
    tr::Status code;
    const char* text;  // must appear in the error
};

using Edit = std::function<void(tr::ModelDesc&)>;

// Edits a description, serialises it with correct length and checksum.
Bytes editedFrom(tr::ModelDesc m, const Edit& edit) {
    // m is a copy, so the edit touches no other case. It may leave fields that contradict each
    // other, such as 9 units beside a weight record of 8 rows, and the parser is expected to
    // notice.
    edit(m);
    return bytesOf(m);
}

// The same from each of the fixtures.
Bytes edited(const Edit& edit) { return editedFrom(trtest::smallModel(), edit); }
Bytes editedFloor(const Edit& edit) { return editedFrom(trtest::floorModel(), edit); }
Bytes editedHeads(const Edit& edit) { return editedFrom(trtest::headsModel(), edit); }
Bytes editedHeadsFloor(const Edit& edit) { return editedFrom(trtest::headsFloorModel(), edit); }

// Edits the image of headsModel, given where its sections start; resealed.
Bytes headsBytes(const std::function<void(Bytes&, const std::vector<size_t>&)>& edit) {
    std::vector<size_t> at;
    Bytes b = bytesOf(trtest::headsModel(), &at);
    // Edits must leave the section starts in at valid while they use them. Contents begin 8 bytes
    // after a start: for the bin section at[2], the kind is at +8 and the bin count at +12.
    edit(b, at);
    tr::resealModel(b);
    return b;
}

Bytes editedBytes(const std::function<void(Bytes&)>& edit, bool reseal) {
    Bytes b = bytesOf(trtest::smallModel());
    edit(b);
    // Cases that aim at the checksum or the length itself pass false, so the stale values stay.
    // Others pass true, or the refusal would stop at those two checks before reaching the damage.
    if (reseal) tr::resealModel(b);
    return b;
}

// layer counts from 0, while the error texts count from 1: layer 1 here is "layer 2 'gru'" in a
// message. The reference points into m and is valid only until that record list changes.
tr::WeightRecord& rec(tr::ModelDesc& m, size_t layer, const char* name) {
    for (tr::WeightRecord& r : m.layers[layer].records) {
        if (r.name == name) return r;
    }
    // A mistyped record name ends the test with an exception, where a silent fallback would leave
    // the model undamaged.
    throw std::runtime_error("no record");
}

TEST(ModelFormat, CorruptFilesAreRefusedCleanly) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each row damages one thing and names both the error code and a piece of the text, because a
    // code alone could come from a different check than the one meant.
    const std::vector<CorruptCase> cases = {
        {"empty", [] { return Bytes(); }, tr::kErrTruncated, "too short"},
        {"header only", [] { return Bytes{'T', 'D', 'N', 'M', 1, 0, 0, 0}; }, tr::kErrTruncated, "too short"},
        {"wrong magic", [] { return editedBytes([](Bytes& b) { b[0] = 'X'; }, true); }, tr::kErrMagic, "magic"},
        {"future version", [] { return editedBytes([](Bytes& b) { setU32(b, 4, 4); }, true); }, tr::kErrVersion,
         "version 4"},
        {"version 3 header on a version 1 body", [] { return editedBytes([](Bytes& b) { setU32(b, 4, 3); }, true); },
         tr::kErrRecord, "'front'"},
        {"version 2 header on a version 1 body", [] { return editedBytes([](Bytes& b) { setU32(b, 4, 2); }, true); },
         tr::kErrRecord, "'front'"},
        {"unknown encoding",
         [] {
             // Starting from a reduced model gives a version 2 image. A plain float model would be
             // written as version 1.
             tr::ModelDesc m = trtest::reduced(trtest::smallModel(), tr::Encoding::F16);
             rec(m, 1, "weight_hh").encoding = 7;
             return bytesOf(m);
         },
         tr::kErrRecord, "'gru' record 'weight_hh': unknown encoding 7"},
        {"int8 record cut short",
         [] {
             tr::ModelDesc m = trtest::reduced(trtest::smallModel(), tr::Encoding::I8Rows);
             // Only the stored values shrink; the record still states 48 x 12, so the parser looks
             // for 576 values and finds 100.
             rec(m, 2, "weight").quant.resize(100);
             m.layers[2].records.pop_back();  // the bias: the weights now run into the section's end
             return bytesOf(m);
         },
         tr::kErrRecord, "'gains' record 'weight': 576 int8 values cut off"},
        {"int8 scale NaN",
         [] {
             tr::ModelDesc m = trtest::reduced(trtest::smallModel(), tr::Encoding::I8Rows);
             // There is one scale per row, and the message names the first value it spoils: row 3
             // of a matrix with 48 columns starts at value 3 x 48 = 144.
             rec(m, 0, "weight").scales[3] = std::numeric_limits<float>::quiet_NaN();
             return bytesOf(m);
         },
         tr::kErrNonFinite, "'front' record 'weight': value 144 is not finite"},
        {"f16 infinity",
         [] {
             tr::ModelDesc m = trtest::reduced(trtest::smallModel(), tr::Encoding::F16);
             // 0x7C00 is positive infinity as a half float: all exponent bits set, mantissa zero.
             rec(m, 1, "weight_ih").half[5] = 0x7C00;
             return bytesOf(m);
         },
         tr::kErrNonFinite, "'gru' record 'weight_ih': value 5 is not finite"},
        {"checksum mismatch", [] { return editedBytes([](Bytes& b) { b[b.size() / 2] ^= 0x40; }, false); },
         tr::kErrChecksum, "checksum"},
        {"trailing garbage", [] { return editedBytes([](Bytes& b) { b.push_back(0); }, false); }, tr::kErrLength,
         "header says"},
        {"garbage before the checksum",
         [] {
             // The five bytes go between the last section and the four checksum bytes. Resealing
             // makes the length agree, so only the walk over the sections can find them.
             return editedBytes([](Bytes& b) { b.insert(b.end() - 4, {1, 2, 3, 4, 5}); }, true);
         },
         tr::kErrSection, "stray bytes"},
        {"oversized", [] { return Bytes(tr::kMaxFileSize + 1, 0); }, tr::kErrTooLarge, "larger than"},
        {"section count too small", [] { return editedBytes([](Bytes& b) { setU32(b, 12, 2); }, true); },
         tr::kErrSection, "section count"},
        {"extra section announced", [] { return editedBytes([](Bytes& b) { setU32(b, 12, 6); }, true); },
         tr::kErrSection, "section 6"},
        {"unknown section tag", [] { return editedBytes([](Bytes& b) { b[16] = 'Q'; }, true); }, tr::kErrSection,
         "tag QTRC"},
        {"section length past the end", [] { return editedBytes([](Bytes& b) { setU32(b, 20, 0xFFFFFFF0u); }, true); },
         tr::kErrSection, "runs past"},
        {"FFT size 512", [] { return edited([](tr::ModelDesc& m) { m.contract.fftSize = 512; }); }, tr::kErrContract,
         "FFT size 512"},
        {"hop 128", [] { return edited([](tr::ModelDesc& m) { m.contract.hop = 128; }); }, tr::kErrContract, "hop"},
        {"32 bands", [] { return edited([](tr::ModelDesc& m) { m.contract.bands = 32; }); }, tr::kErrContract,
         "band count"},
        {"frames past the seventh", [] { return edited([](tr::ModelDesc& m) { m.input = trtest::plainInput(6, 2); }); },
         tr::kErrInput, "frames 6 + 2"},
        {"noise floor on a plain transform's arrays", [] { return edited([](tr::ModelDesc& m) { m.input.kind = 2; }); },
         tr::kErrSection, "cut off"},
        {"unknown input kind", [] { return edited([](tr::ModelDesc& m) { m.input.kind = 3; }); }, tr::kErrInput,
         "unknown kind 3"},
        {"noise-floor smoothing 0", [] { return editedFloor([](tr::ModelDesc& m) { m.input.floorSmoothing = 0.0f; }); },
         tr::kErrInput, "smoothing"},
        {"noise-floor smoothing NaN",
         [nan] { return editedFloor([nan](tr::ModelDesc& m) { m.input.floorSmoothing = nan; }); }, tr::kErrInput,
         "smoothing"},
        {"no noise-floor windows", [] { return editedFloor([](tr::ModelDesc& m) { m.input.floorWindows = 0; }); },
         tr::kErrInput, "noise-floor windows 0"},
        {"noise-floor windows too long",
         [] { return editedFloor([](tr::ModelDesc& m) { m.input.floorFrames = 1001; }); }, tr::kErrInput,
         "noise-floor windows"},
        {"noise-floor range falling", [] { return editedFloor([](tr::ModelDesc& m) { m.input.floorLow = 9.0f; }); },
         tr::kErrInput, "range"},
        {"noise-floor inputs without their stddev",
         [] { return editedFloor([](tr::ModelDesc& m) { m.input.stddev[60] = 0.0f; }); }, tr::kErrInput,
         "stddev value 60"},
        {"zero stddev", [] { return edited([](tr::ModelDesc& m) { m.input.stddev[5] = 0.0f; }); }, tr::kErrInput,
         "stddev value 5"},
        {"NaN mean", [] { return edited([](tr::ModelDesc& m) { m.input.mean[0] = std::nanf(""); }); },
         tr::kErrNonFinite, "not finite"},
        {"NaN weight", [nan] { return edited([nan](tr::ModelDesc& m) { rec(m, 1, "weight_hh").values[7] = nan; }); },
         tr::kErrNonFinite, "layer 2 'gru' record 'weight_hh': value 7"},
        {"Inf bias", [inf] { return edited([inf](tr::ModelDesc& m) { rec(m, 2, "bias").values[47] = -inf; }); },
         tr::kErrNonFinite, "'gains' record 'bias'"},
        {"rows x cols = 2^32",
         [] {
             // 65536 x 65536 is 2^32, which is 0 in 32-bit arithmetic. A product taken that way
             // would look like an empty record and pass the budget.
             return edited(
                 [](tr::ModelDesc& m) { rec(m, 0, "weight").rows = 65536, rec(m, 0, "weight").cols = 65536; });
         },
         tr::kErrBudget, "'front' record 'weight': 65536 x 65536"},
        {"rows x cols wraps to a small 32-bit value",
         [] {
             // 2^31 x 2 also comes to 0 in 32 bits, this time with one huge and one small
             // dimension.
             return edited(
                 [](tr::ModelDesc& m) { rec(m, 1, "bias_ih").rows = 0x80000000u, rec(m, 1, "bias_ih").cols = 2; });
         },
         tr::kErrBudget, "'bias_ih'"},
        {"record larger than the file",
         [] {
             // 1000 x 200 is 200 000 values, below the weight budget, so the record gets past that
             // check and is refused because the file does not hold that much data.
             return edited([](tr::ModelDesc& m) { rec(m, 0, "weight").rows = 1000, rec(m, 0, "weight").cols = 200; });
         },
         tr::kErrRecord, "cut off"},
        {"GRU units whose 3x overflows",
         [] { return edited([](tr::ModelDesc& m) { m.layers[1].units = 0x55555556u; }); }, tr::kErrLayer,
         "'gru': unit count"},
        {"record shape not the layer's", [] { return edited([](tr::ModelDesc& m) { m.layers[0].units = 9; }); },
         tr::kErrRecord, "'front' record 'weight': shape 8 x 48, expected 9 x 48"},
        {"missing record", [] { return edited([](tr::ModelDesc& m) { m.layers[1].records.pop_back(); }); },
         tr::kErrRecord, "'bias_hh': missing"},
        {"unknown record", [] { return edited([](tr::ModelDesc& m) { m.layers[2].records[1].name = "offset"; }); },
         tr::kErrRecord, "unexpected record 'offset'"},
        {"duplicate record",
         [] { return edited([](tr::ModelDesc& m) { m.layers[2].records[1] = m.layers[2].records[0]; }); },
         tr::kErrRecord, "appears twice"},
        {"input from a later layer", [] { return edited([](tr::ModelDesc& m) { m.layers[1].inputs = {2}; }); },
         tr::kErrLayer, "not an earlier layer"},
        {"input from itself", [] { return edited([](tr::ModelDesc& m) { m.layers[0].inputs = {1}; }); }, tr::kErrLayer,
         "layer 1 'front'"},
        {"unknown layer type", [] { return edited([](tr::ModelDesc& m) { m.layers[1].type = 3; }); }, tr::kErrLayer,
         "layer type 3"},
        {"unknown activation", [] { return edited([](tr::ModelDesc& m) { m.layers[0].activation = 9; }); },
         tr::kErrLayer, "activation 9"},
        {"47 gains",
         [] {
             return edited([](tr::ModelDesc& m) {
                 trtest::Lcg rng(3);
                 // The whole layer is rebuilt so that its records agree with 47 units. Changing
                 // the unit count alone would be refused for the record shape instead.
                 m.layers[2] = trtest::denseLayer("gains", {1, 2}, 12, 47, tr::Activation::Sigmoid, rng);
             });
         },
         tr::kErrLayer, "'gains' has 47 units"},
        {"duplicate layer name", [] { return edited([](tr::ModelDesc& m) { m.layers[1].name = "front"; }); },
         tr::kErrLayer, "already used"},
        {"bad name character", [] { return edited([](tr::ModelDesc& m) { m.layers[1].name = "gr u"; }); },
         tr::kErrLayer, "layer 2: name has a character"},
        {"more units than a layer may have",
         [] {
             return edited([](tr::ModelDesc& m) {
                 trtest::Lcg rng(4);
                 // Inserting at index 2 leaves layers 1 and 2 in place, so the inputs {1, 2} of
                 // the gains layer, now the fourth, still name the same layers.
                 m.layers.insert(m.layers.begin() + 2,
                                 trtest::denseLayer("wide", {0}, 48, 5200, tr::Activation::Relu, rng));
             });
         },
         tr::kErrLayer, "'wide': unit count"},
        {"over the weight budget in total",
         [] {
             return edited([](tr::ModelDesc& m) {
                 // Layers of 200 704 weights and biases each (inserted last to first): the fifth's
                 // biases pass the budget of a million.
                 trtest::Lcg rng(4);
                 // Each insert goes to the same index, so the order in the file is wide5 down to
                 // wide1. Four full layers make 802 816 values and the fifth's 196 608 weights
                 // bring 999 424, so it takes its 4096 biases to cross the million, even with the
                 // small layers ahead counted in.
                 for (int k = 0; k < 6; ++k) {
                     m.layers.insert(m.layers.begin() + 2, trtest::denseLayer("wide" + std::to_string(k), {0}, 48, 4096,
                                                                              tr::Activation::Relu, rng));
                 }
             });
         },
         tr::kErrBudget, "'wide1' record 'bias': brings the model past the budget"},
        {"bin count 0",
         [] { return headsBytes([](Bytes& b, const std::vector<size_t>& at) { setU32(b, at[2] + 12, 0); }); },
         tr::kErrBinInput, "bin count 0 outside 1..512"},
        {"bin input of an unknown kind",
         [] { return headsBytes([](Bytes& b, const std::vector<size_t>& at) { setU32(b, at[2] + 8, 3); }); },
         tr::kErrBinInput, "bin input: unknown kind 3"},
        {"bin noise floor on a plain bin input's arrays",
         [] { return headsBytes([](Bytes& b, const std::vector<size_t>& at) { setU32(b, at[2] + 8, 2); }); },
         tr::kErrSection, "section BINP: mean/stddev arrays cut off"},
        {"bin noise-floor windows 0",
         [] { return editedHeadsFloor([](tr::ModelDesc& m) { m.bins.floorWindows = 0; }); }, tr::kErrBinInput,
         "bin input: noise-floor windows 0"},
        {"bin noise-floor range falling",
         [] { return editedHeadsFloor([](tr::ModelDesc& m) { m.bins.floorHigh = -4.0f; }); }, tr::kErrBinInput,
         "bin input: noise-floor range"},
        {"bin floor inputs without their stddev",
         [] { return editedHeadsFloor([](tr::ModelDesc& m) { m.bins.stddev[20] = 0.0f; }); }, tr::kErrBinInput,
         "bin input: stddev value 20"},
        {"bin gains without a bin input",
         [] {
             return editedHeads([](tr::ModelDesc& m) {
                 // With the bin input gone, the layer that read it is rebuilt on layers 1 and 2, 8
                 // + 4 = 12 values wide. That leaves the bin gains entry in the output map as the
                 // only thing wrong.
                 m.bins = tr::BinInput();
                 m.layers[4].inputs = {1, 2};
                 trtest::Lcg rng(6);
                 m.layers[4] = trtest::denseLayer("bin_in", {1, 2}, 12, 6, tr::Activation::Tanh, rng);
             });
         },
         tr::kErrOutputMap, "bin gains named, but the model has no bin input"},
        {"bin count 513",
         [] {
             return editedHeads([](tr::ModelDesc& m) {
                 m.bins = trtest::binInput(513);
                 // The stated width follows the larger input, 513 bins plus 12 other values, so
                 // the bin count stays the intended error.
                 m.layers[4].records[0].cols = 513 + 12;
             });
         },
         tr::kErrBinInput, "bin count 513 outside 1..512"},
        {"bin stddev 0", [] { return editedHeads([](tr::ModelDesc& m) { m.bins.stddev[3] = 0.0f; }); },
         tr::kErrBinInput, "bin input: stddev value 3"},
        {"bin mean NaN", [nan] { return editedHeads([nan](tr::ModelDesc& m) { m.bins.mean[15] = nan; }); },
         tr::kErrNonFinite, "bin input: mean/stddev value 15"},
        {"bin eps 0", [] { return editedHeads([](tr::ModelDesc& m) { m.bins.eps = 0.0f; }); }, tr::kErrBinInput,
         "bin input: eps"},
        {"bin input read by a model without one",
         [] { return edited([](tr::ModelDesc& m) {
                  // The small model has no bin input, so the id refers to nothing and the layer's
                  // input list must be refused.
                  m.layers[2].inputs = {1, tr::kBinInputId};
              }); }, tr::kErrLayer,
         "the bin input, which this model does not have"},
        {"band gains from a layer of 16 units",
         [] { return editedHeads([](tr::ModelDesc& m) { m.outputs.bandGains = 6; }); }, tr::kErrOutputMap,
         "band gains: layer 'bin_out' has 16 units, not 48"},
        {"bin gains from a missing layer", [] { return editedHeads([](tr::ModelDesc& m) { m.outputs.binGains = 9; }); },
         tr::kErrOutputMap, "bin gains names layer 9; the model has 6"},
        {"speech probability of 48 units", [] { return editedHeads([](tr::ModelDesc& m) { m.outputs.speech = 3; }); },
         tr::kErrOutputMap, "speech probability: layer 'gains' has 48 units, not 1"},
        {"no band gains named", [] { return editedHeads([](tr::ModelDesc& m) { m.outputs.bandGains = 0; }); },
         tr::kErrOutputMap, "no band gains named"},
        {"band gains through the bin input",
         [] {
             return editedHeads([](tr::ModelDesc& m) {
                 trtest::Lcg rng(5);
                 // Layers 2 and 5 give 4 + 6 = 10 inputs. The new layer is number 7 and has the
                 // required 48 units, so the size check passes and only its path through layer 5
                 // to the bin input is wrong.
                 m.layers.push_back(trtest::denseLayer("late_gains", {2, 5}, 10, 48, tr::Activation::Sigmoid, rng));
                 m.outputs.bandGains = 7;
             });
         },
         tr::kErrBandPath, "band gains: layer 'late_gains' depends on the bin input (layer 'bin_in' reads it)"},
        {"output kind unknown",
         [] {
             // The second entry from the end of at is the start of the output map. After its
             // header come a count at +8 and then pairs of kind and layer, so +12 is the kind of
             // the first pair.
             return headsBytes([](Bytes& b, const std::vector<size_t>& at) { setU32(b, at[at.size() - 2] + 12, 7); });
         },
         tr::kErrOutputMap, "unknown output kind 7"},
        {"output kind twice",
         [] {
             // +20 is the kind of the second pair. Setting it to 1 repeats the kind of the first,
             // the band gains.
             return headsBytes([](Bytes& b, const std::vector<size_t>& at) { setU32(b, at[at.size() - 2] + 20, 1); });
         },
         tr::kErrOutputMap, "band gains named twice"},
        {"output map missing",
         [] {
             // at holds one entry more than there are sections, so size() - 2 announces one
             // section too few. The map's bytes stay in the file, but the last announced section
             // is now a layer.
             return headsBytes(
                 [](Bytes& b, const std::vector<size_t>& at) { setU32(b, 12, static_cast<uint32_t>(at.size() - 2)); });
         },
         tr::kErrSection, "tag LAYR where OUTS belongs"},
        {"bin input after a layer",
         [] {
             return headsBytes([](Bytes& b, const std::vector<size_t>& at) {
                 // The bin section moved behind the first layer section.
                 const Bytes bins(b.begin() + static_cast<std::ptrdiff_t>(at[2]),
                                  b.begin() + static_cast<std::ptrdiff_t>(at[3]));
                 // Both sections are copied out before anything is written back, since each lands
                 // on bytes of the other. They are neighbours and keep their total size, so the
                 // sections from at[4] on do not move.
                 const Bytes layer(b.begin() + static_cast<std::ptrdiff_t>(at[3]),
                                   b.begin() + static_cast<std::ptrdiff_t>(at[4]));
                 std::copy(layer.begin(), layer.end(), b.begin() + static_cast<std::ptrdiff_t>(at[2]));
                 std::copy(bins.begin(), bins.end(), b.begin() + static_cast<std::ptrdiff_t>(at[2] + layer.size()));
             });
         },
         tr::kErrSection, "tag BINP where LAYR belongs"},
    };
    // The checks do not stop at a failure, so one run reports every case that fails, each under
    // its label.
    for (const CorruptCase& c : cases) expectRefused(c.make(), c.code, c.text, c.label);
}

// A path that cannot be opened and a null path must give different codes: the first is an I/O
// error, the second a wrong argument.
TEST(ModelFile, MissingFileAndNullPath) {
    tr::ModelDesc m;
    std::string error;
    EXPECT_EQ(tr::loadModelFile("/nonexistent/dir/none.tdnm", m, error), tr::kErrIo);
    EXPECT_NE(error.find("cannot open"), std::string::npos);
    EXPECT_EQ(tr::loadModelFile(nullptr, m, error), tr::kErrArgument);
}

#if !defined(_WIN32)
// Every file loader refuses what is not a regular file, at once: a FIFO with no writer
// used to block the open forever. Each load runs on its own thread; should one hang, a
// writer is attached and detached to release it, and the test fails instead of hanging.
TEST(ModelFile, NonRegularFilesAreRefusedWithoutBlocking) {
    // The unlink that follows clears a leftover of the same name, because mkfifo fails when the
    // path already exists.
    const std::string fifo = ::testing::TempDir() + "tr_model_fifo_" + std::to_string(::getpid());
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    using Load = std::function<tr::Status(const char*, std::string&)>;
    // Wraps the four entry points in one signature, a status plus an error text, so the loop below
    // can run each of them on each path.
    const std::pair<const char*, Load> loaders[] = {
        {"loadModelFile",
         [](const char* p, std::string& e) {
             tr::ModelDesc m;
             return tr::loadModelFile(p, m, e);
         }},
        {"loadSharedModelFile",
         [](const char* p, std::string& e) {
             std::shared_ptr<const tr::SharedModel> m;
             return tr::loadSharedModelFile(p, m, e);
         }},
        {"TR_Create_AudioDenoise_Cpu",
         [](const char* p, std::string& e) {
             TR_AudioDenoiseHandle h = reinterpret_cast<TR_AudioDenoiseHandle>(0x1);
             const char* paths[] = {p};
             const int32_t code = TR_Create_AudioDenoise_Cpu(&h, 1, paths);
             // This call hands back no text of its own, so the string reports whether the handle
             // was cleared: empty if it was.
             e = h == nullptr ? "" : "handle not cleared";
             return static_cast<tr::Status>(code);
         }},
        {"createNetwork",
         [](const char* p, std::string& e) {
             tr::Network* net = nullptr;
             const char* paths[] = {p};
             const tr::Status st = tr::createNetwork(1, paths, &net);
             // The message is fetched here, on the thread that made the call and before anything
             // else can replace it.
             e = tr::lastError();
             // After the expected refusal this deletes a null pointer, which does nothing. If the
             // load succeeds by mistake, it frees the network.
             delete net;
             return st;
         }},
    };
    // A FIFO, a directory and a character device, three different kinds of path that are not
    // regular files.
    for (const std::string& path : {fifo, std::string(TR_MODELS_DIR), std::string("/dev/null")}) {
        for (const auto& loader : loaders) {
            const std::string label = std::string(loader.first) + " on " + path;
            std::string error;
            // The async policy forces a real thread. A deferred task would not start during
            // wait_for and would be taken for a hang. The lambda holds references to path, loader
            // and error, so the task must end before this iteration does.
            std::future<tr::Status> done =
                std::async(std::launch::async, [&] { return loader.second(path.c_str(), error); });
            if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                // A non-blocking open for writing fails at once when nobody has the FIFO open for
                // reading, so the rescue cannot hang. When a reader is waiting, the open lets it
                // through, and the close then gives it end of file.
                const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) ::close(w);
                // The thread still uses locals of this iteration, so it has to finish before
                // continue destroys them.
                done.wait();
                ADD_FAILURE() << label << " blocked";
                continue;
            }
            // get() also makes the thread's write to error visible here, so error must not be read
            // before it.
            EXPECT_EQ(done.get(), tr::kErrIo) << label;
            if (std::string(loader.first) != "TR_Create_AudioDenoise_Cpu") {
                EXPECT_NE(error.find("is not a regular file"), std::string::npos) << label << ": " << error;
            } else {
                EXPECT_EQ(error, "") << label;
            }
        }
    }
    ::unlink(fifo.c_str());
}
#endif

}  // namespace
