// SPDX-License-Identifier: BSD-3-Clause
// SpeexDSP's preprocessor as a file denoiser: denoising only (no AGC, VAD or
// dereverberation), its default suppression, 10 ms blocks at the file's rate.
#include <speex/speex_preprocess.h>

#include "wav_io.h"

int main(int argc, char** argv) {
    peer::MonoPcm pcm;
    if (const int exitCode = peer::openPeerInput(argc, argv, pcm)) return exitCode;
    const int block = pcm.rate / 100;
    const size_t length = pcm.samples.size();
    peer::padToBlocks(pcm.samples, static_cast<size_t>(block));

    SpeexPreprocessState* st = speex_preprocess_state_init(block, pcm.rate);
    int on = 1;
    int off = 0;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, &off);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    for (size_t i = 0; i < pcm.samples.size(); i += static_cast<size_t>(block)) {
        speex_preprocess_run(st, pcm.samples.data() + i);
    }
    speex_preprocess_state_destroy(st);

    pcm.samples.resize(length);
    return peer::writeMono(argv[2], pcm) ? 0 : 1;
}
