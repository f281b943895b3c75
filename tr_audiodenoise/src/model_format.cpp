// SPDX-License-Identifier: BSD-3-Clause
#include "model_format.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "crc32.h"
#include "tr_audiodenoise.h"

namespace tr {
namespace {

// Tags are compared and written as four raw bytes, so they don't depend on the byte order of the
// host.
constexpr uint8_t kMagic[4] = {'T', 'D', 'N', 'M'};
constexpr uint8_t kTagContract[4] = {'C', 'T', 'R', 'C'};
constexpr uint8_t kTagInput[4] = {'I', 'N', 'P', 'T'};
constexpr uint8_t kTagLayer[4] = {'L', 'A', 'Y', 'R'};
constexpr uint8_t kTagBins[4] = {'B', 'I', 'N', 'P'};
constexpr uint8_t kTagOutputs[4] = {'O', 'U', 'T', 'S'};
// This must equal the number of kinds that decodeOutputs can map to a slot. Since no kind may
// appear twice, a longer list could not be valid.
constexpr uint32_t kOutputKinds = 3;

// Bounds-checked little-endian reader over one span; every read either succeeds
// completely or leaves the position unchanged and reports false.
class Reader {
public:
    // The reader keeps only the pointer, so the bytes must outlive it and every span taken from
    // it.
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - pos_; }
    size_t position() const { return pos_; }

    // The value is put together byte by byte, lowest first, which works at any alignment and on
    // any host. For example, the bytes 10 27 00 00 (hex) give 0x2710, that is 10000.
    bool u32(uint32_t& v) {
        if (remaining() < 4) return false;
        const uint8_t* p = data_ + pos_;
        v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
            (static_cast<uint32_t>(p[3]) << 24);
        pos_ += 4;
        return true;
    }

    // The bits are taken over unchanged, so infinities and NaN get through here. It is
    // validateModel that refuses them in the fields it checks.
    bool f32(float& v) {
        uint32_t bits = 0;
        if (!u32(bits)) return false;
        std::memcpy(&v, &bits, sizeof v);
        return true;
    }

    bool span(size_t n, const uint8_t*& p) {
        // Comparing n with what is left, rather than pos_ + n with size_, keeps a huge n from
        // wrapping around and passing. pos_ never exceeds size_, so the subtraction can't wrap
        // either.
        if (remaining() < n) return false;
        p = data_ + pos_;
        pos_ += n;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

bool validNameChar(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// Reads u32 length + that many name characters; `what` says whose name for the error.
bool readName(Reader& r, std::string& name, const std::string& what, std::string& error) {
    // The length is checked against its limits before the span is taken, and name is assigned only
    // once all characters have passed. On failure name keeps its old content and error says which
    // part was wrong.
    uint32_t len = 0;
    if (!r.u32(len)) {
        error = what + ": name length is cut off";
        return false;
    }
    if (len == 0 || len > kMaxNameLength) {
        error = what + ": name length " + std::to_string(len) + " outside 1.." + std::to_string(kMaxNameLength);
        return false;
    }
    const uint8_t* p = nullptr;
    if (!r.span(len, p)) {
        error = what + ": name is cut off";
        return false;
    }
    // The permitted set has no quotes, spaces or control characters, so a name that has been read
    // can be put between quotes in the later error messages.
    for (uint32_t i = 0; i < len; ++i) {
        if (!validNameChar(p[i])) {
            error = what + ": name has a character outside [A-Za-z0-9_.-]";
            return false;
        }
    }
    name.assign(reinterpret_cast<const char*>(p), len);
    return true;
}

bool readFloats(Reader& r, size_t count, std::vector<float>& out) {
    // Dividing what is left avoids the overflow that 4 * count could have, and testing before the
    // resize keeps a false count from causing a large allocation. With 10 bytes left, 10 / 4 is 2,
    // so a count of 3 is refused and nothing is consumed.
    if (r.remaining() / 4 < count) return false;
    out.resize(count);
    for (size_t i = 0; i < count; ++i) r.f32(out[i]);
    return true;
}

bool readHalves(Reader& r, size_t count, std::vector<uint16_t>& out) {
    const uint8_t* p = nullptr;
    // The division is tested first, so 2 * count can't overflow by the time span evaluates it. The
    // order of the two conditions matters.
    if (r.remaining() / 2 < count || !r.span(2 * count, p)) return false;
    out.resize(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return true;
}

bool readBytes(Reader& r, size_t count, std::vector<int8_t>& out) {
    const uint8_t* p = nullptr;
    if (!r.span(count, p)) return false;
    out.resize(count);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count != 0) std::memcpy(out.data(), p, count);
    return true;
}

// The tag comes from the file and may hold any bytes, so those outside printable ASCII turn into
// question marks before they reach an error message.
std::string tagText(const uint8_t* tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        uint8_t c = tag[i];
        s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return s;
}

Status decodeContract(Reader& r, Contract& c, std::string& error) {
    // The order of this list is the order of the fields in the file and must match the one
    // serializeModel writes. The values are only stored here; validateModel compares them with the
    // runtime's.
    uint32_t* fields[] = {&c.sampleRate, &c.fftSize, &c.windowLength, &c.windowKind, &c.hop, &c.bands, &c.frames};
    for (uint32_t* f : fields) {
        if (!r.u32(*f)) {
            error = "section CTRC: too short";
            return kErrSection;
        }
    }
    return kOk;
}

Status decodeInput(Reader& r, InputTransform& in, std::string& error) {
    if (!r.u32(in.kind) || !r.f32(in.eps) || !r.u32(in.firstFrame) || !r.u32(in.frameCount)) {
        error = "section INPT: header too short";
        return kErrSection;
    }
    // The array sizes follow from the header; refuse them before sizing anything.
    if (in.frameCount == 0 || in.frameCount > TR_CONTRACT_FRAMES) {
        error = "input transform: frame count " + std::to_string(in.frameCount) + " outside 1.." +
                std::to_string(TR_CONTRACT_FRAMES);
        return kErrInput;
    }
    // The five floor settings are in the section only for this kind. An unknown kind is read as
    // the short layout without them; if its sizes happen to fit, validateModel still refuses it by
    // its number.
    if (in.kind == static_cast<uint32_t>(InputKind::Log10Floor) &&
        (!r.f32(in.floorSmoothing) || !r.u32(in.floorFrames) || !r.u32(in.floorWindows) || !r.f32(in.floorLow) ||
         !r.f32(in.floorHigh))) {
        error = "section INPT: noise-floor settings cut off";
        return kErrSection;
    }
    // The count depends on kind and frameCount, so both must have been read by now. The file holds
    // all means first, then all standard deviations.
    const size_t n = inputFeatureCount(in);
    if (!readFloats(r, n, in.mean) || !readFloats(r, n, in.stddev)) {
        error = "section INPT: mean/stddev arrays cut off (need " + std::to_string(2 * n) + " floats)";
        return kErrSection;
    }
    return kOk;
}

Status decodeBins(Reader& r, BinInput& bins, std::string& error) {
    if (!r.u32(bins.kind) || !r.u32(bins.count) || !r.f32(bins.eps)) {
        error = "section BINP: header too short";
        return kErrSection;
    }
    // The count sizes both arrays below, so it is limited before anything is allocated. Zero is
    // refused as well, because a count of 0 in ModelDesc means that there is no bin input.
    if (bins.count == 0 || bins.count > kMaxBinInputs) {
        error = "bin input: bin count " + std::to_string(bins.count) + " outside 1.." + std::to_string(kMaxBinInputs);
        return kErrBinInput;
    }
    // The kind decides both whether floor settings follow and how wide the arrays are, so an
    // unknown one is refused before reading on.
    if (bins.kind != static_cast<uint32_t>(InputKind::Log10) &&
        bins.kind != static_cast<uint32_t>(InputKind::Log10Floor)) {
        error = "bin input: unknown kind " + std::to_string(bins.kind);
        return kErrBinInput;
    }
    if (bins.kind == static_cast<uint32_t>(InputKind::Log10Floor) &&
        (!r.f32(bins.floorSmoothing) || !r.u32(bins.floorFrames) || !r.u32(bins.floorWindows) ||
         !r.f32(bins.floorLow) || !r.f32(bins.floorHigh))) {
        error = "section BINP: noise-floor settings cut off";
        return kErrSection;
    }
    const size_t n = binInputWidth(bins);
    if (!readFloats(r, n, bins.mean) || !readFloats(r, n, bins.stddev)) {
        error = "section BINP: mean/stddev arrays cut off (need " + std::to_string(2 * n) + " floats)";
        return kErrSection;
    }
    return kOk;
}

// The noise floor's settings (of the band or the bin input): what names them in the error.
Status validateFloor(float smoothing, uint32_t frames, uint32_t windows, float low, float high, const char* what,
                     Status code, std::string& error) {
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    // Exactly 1 is allowed and exactly 0 is not.
    if (!(smoothing > 0.0f && smoothing <= 1.0f)) {
        error = std::string(what) + ": noise-floor smoothing must lie in (0, 1]";
        return code;
    }
    if (frames == 0 || frames > kMaxFloorWindowFrames || windows == 0 || windows > kMaxFloorWindows) {
        error = std::string(what) + ": noise-floor windows " + std::to_string(windows) + " of " +
                std::to_string(frames) + " frames outside 1.." + std::to_string(kMaxFloorWindows) + " of 1.." +
                std::to_string(kMaxFloorWindowFrames);
        return code;
    }
    // Equal ends are refused along with falling ones. The finite tests are needed because a range
    // such as minus infinity to 0 would pass the comparison alone.
    if (!std::isfinite(low) || !std::isfinite(high) || !(low < high)) {
        error = std::string(what) + ": noise-floor range must be finite and rising";
        return code;
    }
    return kOk;
}

Status decodeOutputs(Reader& r, OutputMap& map, std::string& error) {
    uint32_t count = 0;
    if (!r.u32(count)) {
        error = "section OUTS: entry count cut off";
        return kErrSection;
    }
    if (count == 0 || count > kOutputKinds) {
        error = "output map: entry count " + std::to_string(count) + " outside 1.." + std::to_string(kOutputKinds);
        return kErrOutputMap;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind = 0, layer = 0;
        if (!r.u32(kind) || !r.u32(layer)) {
            error = "section OUTS: entry " + std::to_string(i + 1) + " cut off";
            return kErrSection;
        }
        // Each kind leads to its own field of the map, so the entries may come in any order. An
        // unknown kind gives a null slot, which has to be caught before the slot is read below.
        uint32_t* slot = kind == static_cast<uint32_t>(OutputKind::BandGains)  ? &map.bandGains
                         : kind == static_cast<uint32_t>(OutputKind::BinGains) ? &map.binGains
                         : kind == static_cast<uint32_t>(OutputKind::Speech)   ? &map.speech
                                                                               : nullptr;
        if (slot == nullptr) {
            error = "output map: unknown output kind " + std::to_string(kind);
            return kErrOutputMap;
        }
        // A zero field means not named yet, which is how a repeated kind is noticed. This works
        // only because layer 0 is refused next: if it could be stored, a second entry of the same
        // kind would go unseen.
        if (*slot != 0) {
            error = std::string("output map: ") + outputKindName(kind) + " named twice";
            return kErrOutputMap;
        }
        if (layer == 0) {
            error = std::string("output map: ") + outputKindName(kind) + " names layer 0, which is no layer";
            return kErrOutputMap;
        }
        *slot = layer;
    }
    return kOk;
}

// Checks here cover what is needed to read on: counts, lengths and encodings. Whether the type is
// known, the inputs exist and the shapes fit is left to validateModel, which sees the whole model.
// The index is zero-based, while messages count layers from 1.
Status decodeLayer(Reader& r, uint32_t version, size_t index, LayerDesc& layer, std::string& error) {
    const std::string where = "layer " + std::to_string(index + 1);
    if (!readName(r, layer.name, where, error)) return kErrLayer;
    const std::string who = where + " '" + layer.name + "'";
    uint32_t inputCount = 0;
    if (!r.u32(layer.type) || !r.u32(layer.activation) || !r.u32(layer.units) || !r.u32(inputCount)) {
        error = who + ": header cut off";
        return kErrLayer;
    }
    // The count is limited before the resize, so a wrong one can't make the vector large.
    if (inputCount == 0 || inputCount > kMaxLayerInputs) {
        error = who + ": input count " + std::to_string(inputCount) + " outside 1.." + std::to_string(kMaxLayerInputs);
        return kErrLayer;
    }
    layer.inputs.resize(inputCount);
    for (uint32_t& id : layer.inputs) {
        if (!r.u32(id)) {
            error = who + ": input list cut off";
            return kErrLayer;
        }
    }
    uint32_t recordCount = 0;
    if (!r.u32(recordCount)) {
        error = who + ": record count cut off";
        return kErrLayer;
    }
    if (recordCount == 0 || recordCount > kMaxRecords) {
        error = who + ": record count " + std::to_string(recordCount) + " outside 1.." + std::to_string(kMaxRecords);
        return kErrLayer;
    }
    layer.records.resize(recordCount);
    for (uint32_t k = 0; k < recordCount; ++k) {
        WeightRecord& rec = layer.records[k];
        if (!readName(r, rec.name, who + " record " + std::to_string(k + 1), error)) return kErrRecord;
        if (!r.u32(rec.rows) || !r.u32(rec.cols)) {
            error = who + " record '" + rec.name + "': shape cut off";
            return kErrRecord;
        }
        // The product is formed in 64 bits because it can exceed 32: 65536 x 65536 is 2^32, which
        // would wrap to 0 and slip under the budget.
        const uint64_t count = static_cast<uint64_t>(rec.rows) * rec.cols;
        if (count > kMaxWeights) {
            error = who + " record '" + rec.name + "': " + std::to_string(rec.rows) + " x " + std::to_string(rec.cols) +
                    " exceeds the budget of " + std::to_string(kMaxWeights) + " weights";
            return kErrBudget;
        }
        const std::string what = who + " record '" + rec.name + "'";
        // The first version has no encoding field, so nothing is read for it and the record keeps
        // the encoding it was constructed with. The writer has to leave the field out in the same
        // case.
        if (version >= 2 && !r.u32(rec.encoding)) {
            error = what + ": encoding cut off";
            return kErrRecord;
        }
        const size_t n = static_cast<size_t>(count);
        bool complete = true;
        switch (static_cast<Encoding>(rec.encoding)) {
        case Encoding::F32: complete = readFloats(r, n, rec.values); break;
        case Encoding::F16: complete = readHalves(r, n, rec.half); break;
        // The scales of all rows come first, one float per row, then the weights row by row. The
        // bytes are read only if the scales were complete.
        case Encoding::I8Rows: complete = readFloats(r, rec.rows, rec.scales) && readBytes(r, n, rec.quant); break;
        default: error = what + ": unknown encoding " + std::to_string(rec.encoding); return kErrRecord;
        }
        if (!complete) {
            // The reader stays where the failed read began. For int8 with complete scales but
            // missing weights, the bytes reported as left therefore no longer include the scales.
            error = what + ": " + std::to_string(count) + " " + encodingName(rec.encoding) + " values cut off (" +
                    std::to_string(r.remaining()) + " bytes left in the section)";
            return kErrRecord;
        }
        // The other encodings also get their float values filled in, since validateModel tests
        // values whatever the encoding. The stored form stays in the record beside them.
        if (rec.encoding != static_cast<uint32_t>(Encoding::F32)) decodeRecordValues(rec);
    }
    return kOk;
}

// The pointer leads into layer.records and holds only as long as that vector is not changed. It is
// null if no record has the name.
const WeightRecord* findRecord(const LayerDesc& layer, const char* name) {
    for (const WeightRecord& rec : layer.records) {
        if (rec.name == name) return &rec;
    }
    return nullptr;
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 24));
}

// This overwrites four bytes that must already exist; it never grows the vector. It fills in
// lengths and the checksum that are known only after the data behind or before them is written.
void setU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
    out[at + 2] = static_cast<uint8_t>(v >> 16);
    out[at + 3] = static_cast<uint8_t>(v >> 24);
}

void putF32(std::vector<uint8_t>& out, float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    putU32(out, bits);
}

void putName(std::vector<uint8_t>& out, const std::string& name) {
    putU32(out, static_cast<uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
}

// Starts a section and returns the offset of its length field, filled by endSection.
size_t beginSection(std::vector<uint8_t>& out, const uint8_t* tag) {
    out.insert(out.end(), tag, tag + 4);
    // The zero holds the place of the length until endSection knows it. An offset is returned
    // rather than a pointer, because the vector may move its storage while the payload is
    // appended.
    putU32(out, 0);
    return out.size() - 4;
}

void endSection(std::vector<uint8_t>& out, size_t lengthAt) {
    // The length counts the payload only, not the tag or the length field itself. For the contract
    // section lengthAt is 20 and the size afterwards 52, so 52 - 20 - 4 = 28 bytes are stored:
    // seven fields of four.
    setU32(out, lengthAt, static_cast<uint32_t>(out.size() - lengthAt - 4));
}

// The output map of a model with heads: every output a layer of the right width, and the
// band gains computed without the bin input (the fixed interface has band energies only).
Status validateOutputs(const ModelDesc& model, std::string& error) {
    // This must run after the layer checks in validateModel. It uses input ids as indices without
    // testing them and relies on each naming an earlier layer.
    const OutputMap& map = model.outputs;
    if (map.bandGains == 0) {
        error = "output map: no band gains named";
        return kErrOutputMap;
    }
    if (map.binGains != 0 && model.bins.count == 0) {
        error = "output map: bin gains named, but the model has no bin input";
        return kErrOutputMap;
    }
    const struct {
        uint32_t kind, layer, units;
    } wanted[] = {{static_cast<uint32_t>(OutputKind::BandGains), map.bandGains, TR_OUTPUT_COUNT},
                  {static_cast<uint32_t>(OutputKind::BinGains), map.binGains, model.bins.count},
                  {static_cast<uint32_t>(OutputKind::Speech), map.speech, 1}};
    // An output with layer 0 is not in the model and is skipped; band gains can't be, as they were
    // required above. Layer numbers start at 1, hence the - 1 when indexing.
    for (const auto& w : wanted) {
        if (w.layer == 0) continue;
        const std::string what = std::string("output map: ") + outputKindName(w.kind);
        if (w.layer > model.layers.size()) {
            error = what + " names layer " + std::to_string(w.layer) + "; the model has " +
                    std::to_string(model.layers.size());
            return kErrOutputMap;
        }
        const LayerDesc& layer = model.layers[w.layer - 1];
        if (layer.units != w.units) {
            error = what + ": layer '" + layer.name + "' has " + std::to_string(layer.units) + " units, not " +
                    std::to_string(w.units);
            return kErrOutputMap;
        }
    }
    // readsBins[i]: layer i + 1 depends on the bin input, directly or through earlier layers.
    std::vector<bool> readsBins(model.layers.size(), false);
    // It serves only the error message, so that it can name the layer that reads the bins itself
    // and not merely one that depends on it.
    std::vector<uint32_t> through(model.layers.size(), 0);  // the layer it reaches the bins by
    // One forward pass is enough because inputs name only earlier layers, whose entries are
    // already final when layer i + 1 is reached.
    for (size_t i = 0; i < model.layers.size(); ++i) {
        for (uint32_t id : model.layers[i].inputs) {
            // The bin id is tested first since it is not a layer number, and 0 stands for the band
            // features; neither may be used as an index.
            if (id == kBinInputId || (id != 0 && readsBins[id - 1])) {
                readsBins[i] = true;
                // The source is passed along the chain. If layer 1 reads the bins, layer 2 reads
                // layer 1 and layer 3 reads layer 2, then through is 1 for all three and an error
                // about layer 3 names layer 1.
                through[i] = id == kBinInputId ? static_cast<uint32_t>(i + 1) : through[id - 1];
                break;
            }
        }
    }
    if (readsBins[map.bandGains - 1]) {
        error = "band gains: layer '" + model.layers[map.bandGains - 1].name + "' depends on the bin input (layer '" +
                model.layers[through[map.bandGains - 1] - 1].name + "' reads it)";
        return kErrBandPath;
    }
    return kOk;
}

}  // namespace

// These are the compile-time settings of this build. validateModel demands equality in every
// field, so changing one constant makes models stored with the old value unusable.
Contract runtimeContract() {
    Contract c;
    c.sampleRate = TR_CONTRACT_SAMPLE_RATE;
    c.fftSize = TR_CONTRACT_FFT_SIZE;
    c.windowLength = TR_CONTRACT_WINDOW;
    c.windowKind = static_cast<uint32_t>(WindowKind::PeriodicHann);
    c.hop = TR_CONTRACT_HOP;
    c.bands = TR_CONTRACT_BANDS;
    c.frames = TR_CONTRACT_FRAMES;
    return c;
}

// The argument is the raw number from a file and may match no enumerator, so the fallback after
// the switch is reachable. The int8 text differs from the enumerator's name.
const char* encodingName(uint32_t encoding) {
    switch (static_cast<Encoding>(encoding)) {
    case Encoding::F32: return "f32";
    case Encoding::F16: return "f16";
    case Encoding::I8Rows: return "int8";
    }
    return "unknown";
}

// Each half converts exactly. The sign bit is moved from bit 15 to bit 31 and joined on at the
// end, so the cases below deal with the magnitude only.
float halfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1Fu;
    const uint32_t mantissa = h & 0x3FFu;
    float magnitude;
    if (exponent == 0) {
        // A zero exponent field means no implicit leading 1, so the value is mantissa * 2^-24. A
        // mantissa of 1 gives 2^-24, about 6e-8, which is still a normal number in f32.
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);  // zero or subnormal
    } else if (exponent == 31) {
        magnitude = mantissa == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    } else {
        // 112 is the difference between the two exponent biases, 127 - 15, and the shift by 13
        // widens the mantissa from 10 to 23 bits. For 0x3C00 the exponent is 15, so 15 + 112 = 127
        // and the bits are 0x3F800000, which is 1.0.
        const uint32_t bits = ((exponent + 112u) << 23) | (mantissa << 13);
        std::memcpy(&magnitude, &bits, sizeof magnitude);
    }
    uint32_t bits = 0;
    std::memcpy(&bits, &magnitude, sizeof bits);
    // Setting the bit instead of multiplying by -1 keeps the sign of zero: 0x8000 becomes -0.0.
    bits |= sign;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// F32 records are left alone, as their values are the stored form. An int8 record whose scales or
// weights don't fit its shape is also left alone, which avoids indexing past its arrays;
// validateModel reports the mismatch.
void decodeRecordValues(WeightRecord& rec) {
    if (rec.encoding == static_cast<uint32_t>(Encoding::F16)) {
        rec.values.resize(rec.half.size());
        for (size_t i = 0; i < rec.half.size(); ++i) rec.values[i] = halfToFloat(rec.half[i]);
    } else if (rec.encoding == static_cast<uint32_t>(Encoding::I8Rows) && rec.scales.size() == rec.rows &&
               rec.quant.size() == static_cast<size_t>(rec.rows) * rec.cols) {
        rec.values.resize(rec.quant.size());
        for (size_t r = 0; r < rec.rows; ++r) {
            for (size_t c = 0; c < rec.cols; ++c) {
                const size_t i = r * rec.cols + c;
                // Every weight is multiplied by the scale of its own row. With a scale of 0.5 in
                // row r, a stored -6 becomes -3.0.
                rec.values[i] = static_cast<float>(rec.quant[i]) * rec.scales[r];
            }
        }
    }
}

const char* outputKindName(uint32_t kind) {
    switch (static_cast<OutputKind>(kind)) {
    case OutputKind::BandGains: return "band gains";
    case OutputKind::BinGains: return "bin gains";
    case OutputKind::Speech: return "speech probability";
    }
    return "unknown output";
}

const char* activationName(uint32_t activation) {
    switch (static_cast<Activation>(activation)) {
    case Activation::Linear: return "linear";
    case Activation::Tanh: return "tanh";
    case Activation::Sigmoid: return "sigmoid";
    case Activation::Relu: return "relu";
    }
    return "unknown";
}

// With a noise floor there are two values for each bin, so a count of 100 gives a width of 200;
// otherwise it is 100. Reading, checking and layer sizes all depend on this width.
size_t binInputWidth(const BinInput& bins) {
    return static_cast<size_t>(bins.count) * (bins.kind == static_cast<uint32_t>(InputKind::Log10Floor) ? 2 : 1);
}

// The floor counts as one more frame of bands. With frameCount 3 the result is 4 *
// TR_CONTRACT_BANDS with a floor and 3 * TR_CONTRACT_BANDS without. The mean and stddev arrays
// must have this size.
size_t inputFeatureCount(const InputTransform& in) {
    const size_t floor = in.kind == static_cast<uint32_t>(InputKind::Log10Floor) ? 1 : 0;
    return (static_cast<size_t>(in.frameCount) + floor) * TR_CONTRACT_BANDS;
}

// The ids are not checked here: each must be 0, the bin id or the number of an existing layer.
// validateModel calls this only after testing them. An input listed twice counts twice.
uint64_t layerInputSize(const ModelDesc& model, size_t layerIndex) {
    uint64_t total = 0;
    for (uint32_t id : model.layers[layerIndex].inputs) {
        total += id == 0             ? static_cast<uint64_t>(inputFeatureCount(model.input))
                 : id == kBinInputId ? binInputWidth(model.bins)
                                     : model.layers[id - 1].units;
    }
    return total;
}

Status parseModel(const uint8_t* data, size_t size, ModelDesc& out, std::string& error, const ParseOptions& options) {
    // Results of an earlier parse are dropped first. After a failure out may hold the sections
    // decoded so far, so it is usable only when kOk is returned.
    out = ModelDesc();
    if (data == nullptr && size != 0) {
        error = "no data";
        return kErrArgument;
    }
    if (size > kMaxFileSize) {
        error = "file of " + std::to_string(size) + " bytes is larger than any model (" + std::to_string(kMaxFileSize) +
                ")";
        return kErrTooLarge;
    }
    // From here on the header and the checksum are known to be present, so the fixed offsets and
    // the subtraction for bodyEnd below can't leave the buffer.
    if (size < kFileHeaderSize + kChecksumSize) {
        error = "file of " + std::to_string(size) + " bytes is too short for a model header";
        return kErrTruncated;
    }
    if (std::memcmp(data, kMagic, 4) != 0) {
        error = "not a model file (bad magic)";
        return kErrMagic;
    }
    Reader header(data + 4, kFileHeaderSize - 4);
    uint32_t version = 0, storedLength = 0, sectionCount = 0;
    // The return values may be ignored because the size check above guarantees these header bytes.
    // The order is that of serializeModel: version, total length, section count.
    header.u32(version);
    header.u32(storedLength);
    header.u32(sectionCount);
    if (version != kFormatVersionF32 && version != kFormatVersion && version != kFormatVersionHeads) {
        error = "format version " + std::to_string(version) + " is not one of the supported " +
                std::to_string(kFormatVersionF32) + " to " + std::to_string(kFormatVersionHeads);
        return kErrVersion;
    }
    // A file cut short or with bytes appended is caught here and gets a clearer message than a
    // failed checksum would give.
    if (storedLength != size) {
        error = "file is " + std::to_string(size) + " bytes but its header says " + std::to_string(storedLength);
        return kErrLength;
    }
    // Everything before the trailing checksum counts as body, header included, because resealModel
    // computes the CRC over the same range.
    const size_t bodyEnd = size - kChecksumSize;
    if (options.verifyChecksum) {
        Reader tail(data + bodyEnd, kChecksumSize);
        uint32_t stored = 0;
        tail.u32(stored);
        const uint32_t actual = crc32(data, bodyEnd);
        if (stored != actual) {
            error = "checksum mismatch";
            return kErrChecksum;
        }
    }
    // Version 3 closes with the output map and may hold the bin input before the layers.
    const bool heads = version == kFormatVersionHeads;
    // The least is contract, input transform and one layer, which makes 3; the output map makes it
    // 4. The most is those first two plus kMaxLayers, and with heads two more, for the bin input
    // and the output map.
    const uint32_t fewest = heads ? 4 : 3, most = 2 + kMaxLayers + (heads ? 2 : 0);
    if (sectionCount < fewest || sectionCount > most) {
        error = "section count " + std::to_string(sectionCount) + " outside " + std::to_string(fewest) + ".." +
                std::to_string(most);
        return kErrSection;
    }

    // This reader walks over the sections and ends before the checksum, so a section length that
    // reaches into the checksum is refused as running past the end.
    Reader body(data + kFileHeaderSize, bodyEnd - kFileHeaderSize);
    for (uint32_t s = 0; s < sectionCount; ++s) {
        const uint8_t* tag = nullptr;
        uint32_t length = 0;
        const uint8_t* payload = nullptr;
        if (!body.span(4, tag) || !body.u32(length)) {
            error = "section " + std::to_string(s + 1) + " of " + std::to_string(sectionCount) + ": header cut off";
            return kErrSection;
        }
        if (!body.span(length, payload)) {
            error = "section " + std::to_string(s + 1) + " (" + tagText(tag) + "): length " + std::to_string(length) +
                    " runs past the end of the file";
            return kErrSection;
        }
        // The bin section is optional and recognized only in third place; anywhere else its tag is
        // an error. With heads there are at least four sections, so the third is never the last
        // and the two flags can't both be set.
        const bool binsHere = heads && s == 2 && std::memcmp(tag, kTagBins, 4) == 0;
        const bool last = heads && s + 1 == sectionCount;
        // The place in the file decides which tag is right, so the order is fixed. In a file with
        // heads the final section must be the output map even if it carries a layer tag.
        const uint8_t* expected = s == 0     ? kTagContract
                                  : s == 1   ? kTagInput
                                  : binsHere ? kTagBins
                                  : last     ? kTagOutputs
                                             : kTagLayer;
        if (std::memcmp(tag, expected, 4) != 0) {
            error = "section " + std::to_string(s + 1) + ": tag " + tagText(tag) + " where " + tagText(expected) +
                    " belongs";
            return kErrSection;
        }
        // Each decoder gets a reader over its own payload only, so a wrong count inside one
        // section can't make it read into the next.
        Reader r(payload, length);
        Status st = kOk;
        if (s == 0) {
            st = decodeContract(r, out.contract, error);
        } else if (s == 1) {
            st = decodeInput(r, out.input, error);
        } else if (binsHere) {
            st = decodeBins(r, out.bins, error);
        } else if (last) {
            st = decodeOutputs(r, out.outputs, error);
        } else {
            // The layer is appended before it is decoded, which is why its index is the size minus
            // 1. If decoding fails, the partly filled layer stays in out.
            out.layers.emplace_back();
            st = decodeLayer(r, version, out.layers.size() - 1, out.layers.back(), error);
        }
        if (st != kOk) return st;
        // A section must be used up exactly. Extra bytes mean that its length and its content
        // disagree, even if every field could be read.
        if (r.remaining() != 0) {
            error = "section " + std::to_string(s + 1) + " (" + tagText(tag) + "): " + std::to_string(r.remaining()) +
                    " unused bytes";
            return kErrSection;
        }
    }
    if (body.remaining() != 0) {
        error = std::to_string(body.remaining()) + " stray bytes after the last section";
        return kErrSection;
    }
    // The section count alone doesn't ensure a layer: contract, input, bin input and output map
    // are four sections that pass the loop.
    if (out.layers.empty()) {
        error = "no layer section";
        return kErrSection;
    }
    // So far each section was read by itself. The checks across sections, such as shapes against
    // input widths and outputs against layers, need the whole description.
    return validateModel(out, error);
}

// The check relies on the description alone and not on how it was made, so it repeats limits that
// the decoders have already applied. It stops at the first problem, and later checks use what
// earlier ones have established.
Status validateModel(const ModelDesc& model, std::string& error) {
    const Contract want = runtimeContract();
    struct Field {
        const char* name;
        uint32_t have, want;
    } fields[] = {
        {"sample rate", model.contract.sampleRate, want.sampleRate},
        {"FFT size", model.contract.fftSize, want.fftSize},
        {"window length", model.contract.windowLength, want.windowLength},
        {"window kind", model.contract.windowKind, want.windowKind},
        {"hop", model.contract.hop, want.hop},
        {"band count", model.contract.bands, want.bands},
        {"frame count", model.contract.frames, want.frames},
    };
    for (const Field& f : fields) {
        if (f.have != f.want) {
            error = std::string("contract: ") + f.name + " " + std::to_string(f.have) + " where this runtime has " +
                    std::to_string(f.want);
            return kErrContract;
        }
    }

    const InputTransform& in = model.input;
    const bool floor = in.kind == static_cast<uint32_t>(InputKind::Log10Floor);
    if (in.kind != static_cast<uint32_t>(InputKind::Log10) && !floor) {
        error = "input transform: unknown kind " + std::to_string(in.kind);
        return kErrInput;
    }
    if (floor) {
        const Status st = validateFloor(in.floorSmoothing, in.floorFrames, in.floorWindows, in.floorLow, in.floorHigh,
                                        "input transform", kErrInput, error);
        if (st != kOk) return st;
    }
    // The comparison refuses zero, negative and subnormal values. NaN would pass it, since
    // comparing with NaN is false, so the finite test is needed as well.
    if (!std::isfinite(in.eps) || in.eps < std::numeric_limits<float>::min()) {
        error = "input transform: eps must be a positive normal float";
        return kErrInput;
    }
    // The first frame is tested before the subtraction so that it can't wrap. Adding instead would
    // be wrong: 1 + 0xFFFFFFFF is 0 in 32 bits and would look like a range that fits.
    if (in.frameCount == 0 || in.firstFrame >= TR_CONTRACT_FRAMES ||
        in.frameCount > TR_CONTRACT_FRAMES - in.firstFrame) {
        error = "input transform: frames " + std::to_string(in.firstFrame) + " + " + std::to_string(in.frameCount) +
                " do not lie within the " + std::to_string(TR_CONTRACT_FRAMES) + " frames";
        return kErrInput;
    }
    const size_t featureCount = inputFeatureCount(in);
    // The loop below indexes both arrays up to featureCount, so the sizes must be right first.
    if (in.mean.size() != featureCount || in.stddev.size() != featureCount) {
        error = "input transform: mean/stddev must hold " + std::to_string(featureCount) + " values";
        return kErrInput;
    }
    for (size_t i = 0; i < featureCount; ++i) {
        if (!std::isfinite(in.mean[i]) || !std::isfinite(in.stddev[i])) {
            error = "input transform: mean/stddev value " + std::to_string(i) + " is not finite";
            return kErrNonFinite;
        }
        if (!(in.stddev[i] >= kMinStddev)) {
            error = "input transform: stddev value " + std::to_string(i) + " below " + std::to_string(kMinStddev);
            return kErrInput;
        }
    }

    const BinInput& bins = model.bins;
    // A count of 0 means that the model has no bin input; the other bin fields are then not looked
    // at.
    if (bins.count != 0) {
        if (bins.count > kMaxBinInputs) {
            error =
                "bin input: bin count " + std::to_string(bins.count) + " outside 1.." + std::to_string(kMaxBinInputs);
            return kErrBinInput;
        }
        if (bins.kind != static_cast<uint32_t>(InputKind::Log10) &&
            bins.kind != static_cast<uint32_t>(InputKind::Log10Floor)) {
            error = "bin input: unknown kind " + std::to_string(bins.kind);
            return kErrBinInput;
        }
        if (bins.kind == static_cast<uint32_t>(InputKind::Log10Floor)) {
            const Status st = validateFloor(bins.floorSmoothing, bins.floorFrames, bins.floorWindows, bins.floorLow,
                                            bins.floorHigh, "bin input", kErrBinInput, error);
            if (st != kOk) return st;
        }
        if (!std::isfinite(bins.eps) || bins.eps < std::numeric_limits<float>::min()) {
            error = "bin input: eps must be a positive normal float";
            return kErrBinInput;
        }
        // The width follows from count and kind, so both must have been checked by this point.
        const size_t width = binInputWidth(bins);
        if (bins.mean.size() != width || bins.stddev.size() != width) {
            error = "bin input: mean/stddev must hold " + std::to_string(width) + " values";
            return kErrBinInput;
        }
        for (size_t i = 0; i < width; ++i) {
            if (!std::isfinite(bins.mean[i]) || !std::isfinite(bins.stddev[i])) {
                error = "bin input: mean/stddev value " + std::to_string(i) + " is not finite";
                return kErrNonFinite;
            }
            if (!(bins.stddev[i] >= kMinStddev)) {
                error = "bin input: stddev value " + std::to_string(i) + " below " + std::to_string(kMinStddev);
                return kErrBinInput;
            }
        }
    }

    if (model.layers.empty() || model.layers.size() > kMaxLayers) {
        error = "layer count " + std::to_string(model.layers.size()) + " outside 1.." + std::to_string(kMaxLayers);
        return kErrLayer;
    }
    // The budget applies to the sum over all layers and records, biases included. decodeLayer
    // limits only each record by itself.
    uint64_t weights = 0;
    for (size_t i = 0; i < model.layers.size(); ++i) {
        const LayerDesc& layer = model.layers[i];
        const std::string who = "layer " + std::to_string(i + 1) + " '" + layer.name + "'";
        // Only earlier layers are compared, which still covers each pair once and lets the message
        // name the first user of the name.
        for (size_t j = 0; j < i; ++j) {
            if (model.layers[j].name == layer.name) {
                error = who + ": name already used by layer " + std::to_string(j + 1);
                return kErrLayer;
            }
        }
        if (layer.units == 0 || layer.units > kMaxUnits) {
            error = who + ": unit count " + std::to_string(layer.units) + " outside 1.." + std::to_string(kMaxUnits);
            return kErrLayer;
        }
        if (layer.inputs.empty() || layer.inputs.size() > kMaxLayerInputs) {
            error = who + ": input count outside 1.." + std::to_string(kMaxLayerInputs);
            return kErrLayer;
        }
        for (uint32_t id : layer.inputs) {
            // The bin id is accepted only if the model has a bin input. Otherwise it falls through
            // to the test below, whose message explains it.
            if (id == kBinInputId && bins.count != 0) continue;
            // Ids count from 1 while i counts from 0, so id i is the layer just before this one.
            // The third layer, with i = 2, may read 0 (the input features), 1 and 2, but not 3,
            // which is itself. This rules out cycles.
            if (id > i) {
                error = who + ": input " + std::to_string(id) + " is not an earlier layer" +
                        (id == kBinInputId ? " (the bin input, which this model does not have)" : "");
                return kErrLayer;
            }
        }
        // This is the earliest point where the sum may be formed, as the ids were checked just
        // above and serve as indices in it.
        const uint64_t inputs = layerInputSize(model, i);

        struct Expected {
            const char* name;
            uint64_t rows, cols;
        };
        Expected dense[] = {{"weight", layer.units, inputs}, {"bias", layer.units, 1}};
        // The factor 3 stacks three blocks of rows, one per gate set, in each matrix and bias; ull
        // keeps the product in 64 bits. A GRU with 24 units and 42 inputs needs weight_ih 72 x 42,
        // weight_hh 72 x 24 and both biases 72 x 1.
        Expected gru[] = {{"weight_ih", 3ull * layer.units, inputs},
                          {"weight_hh", 3ull * layer.units, layer.units},
                          {"bias_ih", 3ull * layer.units, 1},
                          {"bias_hh", 3ull * layer.units, 1}};
        const Expected* expected = nullptr;
        size_t expectedCount = 0;
        if (layer.type == static_cast<uint32_t>(LayerType::Dense)) {
            // The range test relies on Relu having the highest value of the enumeration. An
            // activation added behind it has to move this limit.
            if (layer.activation > static_cast<uint32_t>(Activation::Relu)) {
                error = who + ": unknown activation " + std::to_string(layer.activation);
                return kErrLayer;
            }
            expected = dense;
            expectedCount = 2;
        } else if (layer.type == static_cast<uint32_t>(LayerType::Gru)) {
            if (layer.activation != 0) {
                error = who + ": a GRU takes no activation (have " + std::to_string(layer.activation) + ")";
                return kErrLayer;
            }
            expected = gru;
            expectedCount = 4;
        } else {
            error = who + ": unknown layer type " + std::to_string(layer.type);
            return kErrLayer;
        }

        // This loop refuses unknown and repeated names, and the next one refuses missing ones.
        // Together they make the records exactly the expected set, while their order in the file
        // is free.
        for (size_t k = 0; k < layer.records.size(); ++k) {
            const WeightRecord& rec = layer.records[k];
            bool known = false;
            for (size_t e = 0; e < expectedCount; ++e) known = known || rec.name == expected[e].name;
            if (!known) {
                error = who + ": unexpected record '" + rec.name + "'";
                return kErrRecord;
            }
            for (size_t j = 0; j < k; ++j) {
                if (layer.records[j].name == rec.name) {
                    error = who + ": record '" + rec.name + "' appears twice";
                    return kErrRecord;
                }
            }
        }
        for (size_t e = 0; e < expectedCount; ++e) {
            const WeightRecord* rec = findRecord(layer, expected[e].name);
            const std::string what = who + " record '" + expected[e].name + "'";
            if (rec == nullptr) {
                error = what + ": missing";
                return kErrRecord;
            }
            if (rec->rows != expected[e].rows || rec->cols != expected[e].cols) {
                error = what + ": shape " + std::to_string(rec->rows) + " x " + std::to_string(rec->cols) +
                        ", expected " + std::to_string(expected[e].rows) + " x " + std::to_string(expected[e].cols);
                return kErrRecord;
            }
            const uint64_t count = static_cast<uint64_t>(rec->rows) * rec->cols;
            // The stored form must fit the shape, since WeightMatrix copies half, quant and scales
            // by row and column without testing their sizes. A plain f32 record must not carry
            // data of another encoding.
            const bool storedOk = rec->encoding == static_cast<uint32_t>(Encoding::F32)
                                      ? rec->half.empty() && rec->quant.empty() && rec->scales.empty()
                                  : rec->encoding == static_cast<uint32_t>(Encoding::F16) ? rec->half.size() == count
                                  : rec->encoding == static_cast<uint32_t>(Encoding::I8Rows)
                                      ? rec->quant.size() == count && rec->scales.size() == rec->rows
                                      : false;
            if (!storedOk) {
                error = what + ": stored " + encodingName(rec->encoding) + " data does not fit its shape";
                return kErrRecord;
            }
            // The values must be complete for the encoded records too, because WeightMatrix falls
            // back on them when the level lacks a kernel for the encoding.
            if (rec->values.size() != count) {
                error = what + ": holds " + std::to_string(rec->values.size()) + " values for its shape of " +
                        std::to_string(count);
                return kErrRecord;
            }
            for (size_t v = 0; v < rec->values.size(); ++v) {
                // This also covers the stored encodings, as values was computed from them. An
                // infinite row scale shows up even beside a zero weight, since infinity times 0 is
                // NaN.
                if (!std::isfinite(rec->values[v])) {
                    error = what + ": value " + std::to_string(v) + " is not finite";
                    return kErrNonFinite;
                }
            }
            weights += count;
            if (weights > kMaxWeights) {
                error = what + ": brings the model past the budget of " + std::to_string(kMaxWeights) + " weights";
                return kErrBudget;
            }
        }
    }
    // Without heads there is no output map to follow: the last layer gives the gains and must have
    // their width.
    if (!hasHeads(model)) {
        if (model.outputs.binGains != 0 || model.outputs.speech != 0) {
            error = "output map: no band gains named";
            return kErrOutputMap;
        }
        if (model.layers.back().units != TR_OUTPUT_COUNT) {
            error = "last layer '" + model.layers.back().name + "' has " + std::to_string(model.layers.back().units) +
                    " units; the gains need " + std::to_string(TR_OUTPUT_COUNT);
            return kErrLayer;
        }
        return kOk;
    }
    return validateOutputs(model, error);
}

// The model is written as it stands, without being checked. If sectionOffsets is given, it
// receives the start of every section in file order and, as its last entry, the start of the
// checksum.
std::vector<uint8_t> serializeModel(const ModelDesc& model, std::vector<size_t>* sectionOffsets) {
    std::vector<uint8_t> out;
    std::vector<size_t> offsets;
    // True only while every record is plain f32, in which case the oldest format version can hold
    // the model if it has no heads.
    bool plain = true;
    for (const LayerDesc& layer : model.layers) {
        for (const WeightRecord& rec : layer.records) plain = plain && rec.encoding == 0;
    }
    const bool heads = hasHeads(model);
    // The encoding field must be written exactly when the version chosen below makes decodeLayer
    // read it. With heads it is therefore there even if all records are plain.
    const bool tagged = heads || !plain;
    out.insert(out.end(), kMagic, kMagic + 4);
    putU32(out, heads ? kFormatVersionHeads : plain ? kFormatVersionF32 : kFormatVersion);
    // The total length isn't known yet; resealModel fills it in at the end.
    putU32(out, 0);
    // The count is written ahead of the sections, so it must agree with the conditions under which
    // they are written below: contract and input, the layers, and the optional output map and bin
    // input.
    putU32(out, static_cast<uint32_t>(2 + model.layers.size() + (heads ? 1 : 0) + (model.bins.count != 0 ? 1 : 0)));

    offsets.push_back(out.size());
    size_t at = beginSection(out, kTagContract);
    const Contract& c = model.contract;
    for (uint32_t v : {c.sampleRate, c.fftSize, c.windowLength, c.windowKind, c.hop, c.bands, c.frames}) putU32(out, v);
    endSection(out, at);

    offsets.push_back(out.size());
    at = beginSection(out, kTagInput);
    putU32(out, model.input.kind);
    putF32(out, model.input.eps);
    putU32(out, model.input.firstFrame);
    putU32(out, model.input.frameCount);
    if (model.input.kind == static_cast<uint32_t>(InputKind::Log10Floor)) {
        putF32(out, model.input.floorSmoothing);
        putU32(out, model.input.floorFrames);
        putU32(out, model.input.floorWindows);
        putF32(out, model.input.floorLow);
        putF32(out, model.input.floorHigh);
    }
    for (float v : model.input.mean) putF32(out, v);
    for (float v : model.input.stddev) putF32(out, v);
    endSection(out, at);

    // This section has to come before the layers, because parseModel accepts it only in third
    // place.
    if (model.bins.count != 0) {
        offsets.push_back(out.size());
        at = beginSection(out, kTagBins);
        putU32(out, model.bins.kind);
        putU32(out, model.bins.count);
        putF32(out, model.bins.eps);
        if (model.bins.kind == static_cast<uint32_t>(InputKind::Log10Floor)) {
            putF32(out, model.bins.floorSmoothing);
            putU32(out, model.bins.floorFrames);
            putU32(out, model.bins.floorWindows);
            putF32(out, model.bins.floorLow);
            putF32(out, model.bins.floorHigh);
        }
        for (float v : model.bins.mean) putF32(out, v);
        for (float v : model.bins.stddev) putF32(out, v);
        endSection(out, at);
    }

    for (const LayerDesc& layer : model.layers) {
        offsets.push_back(out.size());
        at = beginSection(out, kTagLayer);
        putName(out, layer.name);
        putU32(out, layer.type);
        putU32(out, layer.activation);
        putU32(out, layer.units);
        putU32(out, static_cast<uint32_t>(layer.inputs.size()));
        for (uint32_t id : layer.inputs) putU32(out, id);
        putU32(out, static_cast<uint32_t>(layer.records.size()));
        for (const WeightRecord& rec : layer.records) {
            putName(out, rec.name);
            putU32(out, rec.rows);
            putU32(out, rec.cols);
            if (tagged) putU32(out, rec.encoding);
            // Encoded records are written from their stored form, not from values. Loading and
            // saving again thus loses nothing, but a change made only to the values of such a
            // record would not reach the file.
            switch (static_cast<Encoding>(rec.encoding)) {
            case Encoding::F16:
                for (uint16_t h : rec.half) {
                    out.push_back(static_cast<uint8_t>(h));
                    out.push_back(static_cast<uint8_t>(h >> 8));
                }
                break;
            case Encoding::I8Rows:
                for (float v : rec.scales) putF32(out, v);
                // The cast keeps the bit pattern, so -1 is written as 0xFF and readBytes copies it
                // back as -1.
                for (int8_t q : rec.quant) out.push_back(static_cast<uint8_t>(q));
                break;
            default:
                for (float v : rec.values) putF32(out, v);
                break;
            }
        }
        endSection(out, at);
    }
    if (heads) {
        offsets.push_back(out.size());
        at = beginSection(out, kTagOutputs);
        const OutputMap& map = model.outputs;
        const uint32_t entries[][2] = {{static_cast<uint32_t>(OutputKind::BandGains), map.bandGains},
                                       {static_cast<uint32_t>(OutputKind::BinGains), map.binGains},
                                       {static_cast<uint32_t>(OutputKind::Speech), map.speech}};
        uint32_t count = 0;
        // The number of entries precedes them in the section, so the named outputs are counted in
        // a pass of their own. Unnamed ones must be left out, as decodeOutputs refuses layer 0.
        for (const auto& e : entries) count += e[1] != 0 ? 1 : 0;
        putU32(out, count);
        for (const auto& e : entries) {
            if (e[1] == 0) continue;
            putU32(out, e[0]);
            putU32(out, e[1]);
        }
        endSection(out, at);
    }
    offsets.push_back(out.size());
    // These four bytes reserve the place of the checksum. They must be there before resealModel
    // runs, since it counts them in the total length and overwrites the end of the buffer.
    putU32(out, 0);
    resealModel(out);
    if (sectionOffsets != nullptr) *sectionOffsets = offsets;
    return out;
}

// It can also be called on bytes that were edited after serializing, to make length and checksum
// agree with them again. A buffer too short for header and checksum is left unchanged.
void resealModel(std::vector<uint8_t>& bytes) {
    if (bytes.size() < kFileHeaderSize + kChecksumSize) return;
    // The length goes in at offset 8, behind magic and version. It must be set before the CRC is
    // computed, because the CRC covers the header; the other way round the checksum would be out
    // of date at once.
    setU32(bytes, 8, static_cast<uint32_t>(bytes.size()));
    const size_t bodyEnd = bytes.size() - kChecksumSize;
    setU32(bytes, bodyEnd, crc32(bytes.data(), bodyEnd));
}

}  // namespace tr
