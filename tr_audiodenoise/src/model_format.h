// SPDX-License-Identifier: BSD-3-Clause
// The model file: its in-memory description, the decoder/validator and a writer.
//
// Layout (all little-endian, see docs/model-format.md):
//   "TDNM" | u32 version | u32 file length | u32 section count | sections... | u32 CRC-32
//   section = 4-byte tag | u32 payload length | payload; order CTRC, INPT, LAYR...
//   (version 3: CTRC, INPT, optional BINP, LAYR..., OUTS)
#ifndef TR_AUDIODENOISE_MODEL_FORMAT_H
#define TR_AUDIODENOISE_MODEL_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "status.h"

namespace tr {

// Version 1 stores every record as f32; version 2 adds an encoding per record (f32, f16,
// or int8 with a scale per row); version 3 records as version 2, and besides an optional
// bin input and a map of the outputs (band gains, bin gains, speech probability). The
// writer uses the lowest version that holds the model.
constexpr uint32_t kFormatVersionF32 = 1;
constexpr uint32_t kFormatVersion = 2;
constexpr uint32_t kFormatVersionHeads = 3;
constexpr uint32_t kMaxWeights = 1000000;  // summed over every record of every layer
constexpr uint32_t kMaxLayers = 32;
constexpr uint32_t kMaxLayerInputs = 8;
constexpr uint32_t kMaxRecords = 8;
constexpr uint32_t kMaxUnits = 4096;
constexpr uint32_t kMaxNameLength = 63;
constexpr uint32_t kMaxFileSize = 8u << 20;  // well above kMaxWeights * 4 plus headers
// The layer input id of the bin input (version 3), beside 0 (the features) and 1.. (layers).
constexpr uint32_t kBinInputId = 0xFFFFFFFFu;
constexpr uint32_t kMaxBinInputs = 512;  // the bins below the Nyquist pair
constexpr float kMinStddev = 1e-6f;

constexpr size_t kFileHeaderSize = 16;  // magic, version, length, section count
constexpr size_t kChecksumSize = 4;
constexpr size_t kSectionHeaderSize = 8;

enum class LayerType : uint32_t { Dense = 1, Gru = 2 };
enum class Activation : uint32_t { Linear = 0, Tanh = 1, Sigmoid = 2, Relu = 3 };
enum class InputKind : uint32_t {
    Log10 = 1,       // log10(E + eps) of the chosen frames
    Log10Floor = 2,  // the same, then each band's standing above its noise floor (InputTransform)
};
constexpr uint32_t kMaxFloorWindowFrames = 1000;
constexpr uint32_t kMaxFloorWindows = 16;
enum class WindowKind : uint32_t { PeriodicHann = 1 };
enum class Encoding : uint32_t {
    F32 = 0,
    F16 = 1,     // IEEE half precision
    I8Rows = 2,  // value = int8 * scale of its row
};

const char* encodingName(uint32_t encoding);

struct Contract {
    uint32_t sampleRate = 0;
    uint32_t fftSize = 0;
    uint32_t windowLength = 0;
    uint32_t windowKind = 0;
    uint32_t hop = 0;
    uint32_t bands = 0;
    uint32_t frames = 0;
};

// The signal path this runtime is built for (the TR_CONTRACT_* constants).
Contract runtimeContract();

// Network input i = (transform(E[firstFrame * bands + i]) - mean[i]) / stddev[i],
// for i < frameCount * bands: the chosen frames of the 7, oldest first.
// With Log10Floor, bands more inputs follow: for each band of the newest frame, p - floor
// clamped to [floorLow, floorHigh], where p = log10(E + eps) and floor is the minimum of the
// smoothed p (s = p on the first frame after a reset, then s += floorSmoothing (p - s)) over
// the current window of floorFrames frames and the floorWindows windows before it.
struct InputTransform {
    uint32_t kind = static_cast<uint32_t>(InputKind::Log10);
    float eps = 1e-10f;
    uint32_t firstFrame = 0;
    uint32_t frameCount = 0;
    float floorSmoothing = 0.0f;  // Log10Floor only, as are the four below
    uint32_t floorFrames = 0;
    uint32_t floorWindows = 0;
    float floorLow = 0.0f;
    float floorHigh = 0.0f;
    std::vector<float> mean;
    std::vector<float> stddev;
};

// Number of network inputs the transform makes: the frames' bands, and the floor inputs.
size_t inputFeatureCount(const InputTransform& in);

// The newest frame's bin powers P[k] (re^2 + im^2 of the packed spectrum's pair k; pair 0
// holds DC and Nyquist), for k < count: x[k] = (log10(P[k] + eps) - mean[k]) / stddev[k].
// With Log10Floor, count more inputs follow: each bin's standing above its own noise floor,
// tracked as the band inputs' floor is (InputTransform), with the settings below.
// count 0: the model has no bin input.
struct BinInput {
    uint32_t kind = static_cast<uint32_t>(InputKind::Log10);
    uint32_t count = 0;
    float eps = 1e-10f;
    float floorSmoothing = 0.0f;  // Log10Floor only, as are the four below
    uint32_t floorFrames = 0;
    uint32_t floorWindows = 0;
    float floorLow = 0.0f;
    float floorHigh = 0.0f;
    std::vector<float> mean;  // binInputWidth values each
    std::vector<float> stddev;
};

// Values the bin input gives the layers that read it: count, twice that with the floor inputs.
size_t binInputWidth(const BinInput& bins);

// What a version 3 model gives, by the 1-based id of the layer that gives it (0: not given).
// bandGains 0 is the older files' rule: the last layer.
enum class OutputKind : uint32_t { BandGains = 1, BinGains = 2, Speech = 3 };
struct OutputMap {
    uint32_t bandGains = 0;  // TR_OUTPUT_COUNT units, never depending on the bin input
    uint32_t binGains = 0;   // BinInput::count units
    uint32_t speech = 0;     // 1 unit
};

struct WeightRecord {
    std::string name;
    uint32_t rows = 0;
    uint32_t cols = 0;
    std::vector<float> values;   // row-major rows x cols, the decoded value of every weight
    uint32_t encoding = 0;       // Encoding as stored; besides values, the stored form:
    std::vector<uint16_t> half;  //   F16: rows x cols half-precision bit patterns
    std::vector<int8_t> quant;   //   I8Rows: rows x cols integers
    std::vector<float> scales;   //   I8Rows: one scale per row
};

// The float a half-precision bit pattern stands for (exact, subnormals included).
float halfToFloat(uint16_t h);
// Fills values from the stored form of an F16 or I8Rows record.
void decodeRecordValues(WeightRecord& rec);

// Layer k (1-based) reads the concatenation of the outputs named by `inputs`
// (0 = the normalised features, j = layer j, j < k) and produces `units` values.
struct LayerDesc {
    std::string name;
    uint32_t type = 0;        // LayerType
    uint32_t activation = 0;  // Activation; 0 for a GRU
    uint32_t units = 0;
    std::vector<uint32_t> inputs;
    std::vector<WeightRecord> records;
};

struct ModelDesc {
    Contract contract;
    InputTransform input;
    BinInput bins;  // version 3 only
    std::vector<LayerDesc> layers;
    OutputMap outputs;  // version 3 only; all 0 in older files
};

// A model with a bin input or an output map is written, and must be read, as version 3.
inline bool hasHeads(const ModelDesc& m) { return m.bins.count != 0 || m.outputs.bandGains != 0; }

// The 1-based id of the layer giving the band gains.
inline uint32_t bandGainLayer(const ModelDesc& m) {
    return m.outputs.bandGains != 0 ? m.outputs.bandGains : static_cast<uint32_t>(m.layers.size());
}

struct ParseOptions {
    // Off only for fuzzing, so that mutated files reach the section decoder.
    bool verifyChecksum = true;
};

// Decodes and fully validates a model file image. On failure `error` names the
// section, layer or record at fault and the returned code is nonzero.
Status parseModel(const uint8_t* data, size_t size, ModelDesc& out, std::string& error,
                  const ParseOptions& options = ParseOptions());

// Checks a description's meaning: contract, input transform, topology, record
// shapes, finiteness and the weight budget. parseModel calls it.
Status validateModel(const ModelDesc& model, std::string& error);

// Number of values in the input of a layer of a validated model.
uint64_t layerInputSize(const ModelDesc& model, size_t layerIndex);

// Writes a description byte for byte as given, with correct lengths and checksum: as
// version 3 when it has heads (hasHeads), else as version 1 when every record is F32, else
// version 2; versions 2 and 3 with each record's stored form.
// Record shapes are written as declared, whatever the number of values, so that
// tests can build damaged files; sectionOffsets receives where each section starts.
std::vector<uint8_t> serializeModel(const ModelDesc& model, std::vector<size_t>* sectionOffsets = nullptr);

// Recomputes the stored length and checksum of an edited file image.
void resealModel(std::vector<uint8_t>& bytes);

const char* activationName(uint32_t activation);
const char* outputKindName(uint32_t kind);

}  // namespace tr

#endif
