// SPDX-License-Identifier: BSD-3-Clause
// The WebRTC audio processing module (0.3 API) with only its noise
// suppressor enabled, at the highest level, 10 ms blocks at the file's rate.
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <memory>

#include "wav_io.h"

// Denoises a mono recording in place: the input is read and its rate checked, padded to whole 10
// ms blocks, passed block by block through one reused AudioFrame, then cut back to its original
// length and written. Bad usage exits with 2, any other failure with 1, and a failed block leaves
// no output file.
int main(int argc, char** argv) {
    peer::MonoPcm pcm;
    if (const int exitCode = peer::openPeerInput(argc, argv, pcm)) return exitCode;
    const size_t block = static_cast<size_t>(pcm.rate / 100);
    const size_t length = pcm.samples.size();
    // At 16000 Hz a block is 160 samples, so 1000 samples grow to 1120 and the last copy_n stays
    // inside the vector.
    peer::padToBlocks(pcm.samples, block);

    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    if (!apm || apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh) != 0 ||
        apm->noise_suppression()->Enable(true) != 0) {
        std::fprintf(stderr, "cannot set up the noise suppressor\n");
        return 1;
    }
    webrtc::AudioFrame frame;
    for (size_t i = 0; i < pcm.samples.size(); i += block) {
        frame.sample_rate_hz_ = pcm.rate;
        frame.num_channels_ = 1;
        frame.samples_per_channel_ = block;
        std::copy_n(pcm.samples.data() + i, block, frame.data_);
        if (apm->ProcessStream(&frame) != 0) {
            std::fprintf(stderr, "ProcessStream failed at sample %zu\n", i);
            return 1;
        }
        std::copy_n(frame.data_, block, pcm.samples.data() + i);
    }

    pcm.samples.resize(length);
    return peer::writeMono(argv[2], pcm) ? 0 : 1;
}
