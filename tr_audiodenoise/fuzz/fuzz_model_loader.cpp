// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer driver: any byte string must be refused or accepted cleanly, and an
// accepted model must run. The first byte selects whether the checksum is checked,
// so mutations reach the section decoder instead of stopping at the CRC.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "model_format.h"
#include "network.h"
#include "tr_audiodenoise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    tr::ParseOptions options;
    options.verifyChecksum = (data[0] & 1u) != 0;
    tr::ModelDesc model;
    std::string error;
    if (tr::parseModel(data + 1, size - 1, model, error, options) != tr::kOk) return 0;
    std::unique_ptr<tr::Network> net;
    if (tr::Network::build(model, net, error) != tr::kOk) return 0;
    float features[TR_INPUT_COUNT];
    float gains[TR_OUTPUT_COUNT];
    for (int i = 0; i < TR_INPUT_COUNT; ++i) features[i] = static_cast<float>(i % 13) * 0.37f;
    for (int frame = 0; frame < 3; ++frame) net->apply(features, gains);
    net->reset();
    net->apply(features, gains);
    return 0;
}
