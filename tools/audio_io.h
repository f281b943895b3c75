// SPDX-License-Identifier: BSD-3-Clause
// Audio in and out through libsndfile: files, standard input and output, raw PCM, devices.
#ifndef AUDIODENOISE_TOOLS_AUDIO_IO_H
#define AUDIODENOISE_TOOLS_AUDIO_IO_H

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// Headerless PCM on standard input and output: little-endian 16-bit, or 32-bit float.
struct RawFormat {
    bool enabled = false;
    int rate = 0;
    int channels = 0;
    bool floating = false;
    int format() const;  // libsndfile's RAW format for these samples
};

struct StreamInfo {
    int rate = 0;
    int channels = 0;
    int64_t frames = -1;  // -1 when not known in advance (a pipe)
    int format = 0;       // libsndfile's container | sample format
};

// Why an input could not be used; kNone when it can. kUnreadable: the system could not give
// its bytes (missing, a folder, no permission, an I/O error); kUnsupported: the bytes were
// read but are not audio the tool takes (no known format, damaged or cut short, or a rate,
// channel count or sample format it does not support).
enum class InputProblem { kNone, kUnreadable, kUnsupported };

class AudioInput {
public:
    AudioInput() = default;
    ~AudioInput();
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;

    // Opens path ("-": standard input, raw when raw.enabled); the message says why not.
    InputProblem open(const std::string& path, const RawFormat& raw, std::string& message);

    // Reads up to frames interleaved frames, full scale at +-1. Returns the frames read
    // (fewer only at the end), or -1 on a read error.
    int64_t read(float* samples, int64_t frames);

    const StreamInfo& info() const { return info_; }
    std::string error() const;
    bool systemError() const;  // after a failed read: the system's failure, not the data's

private:
    SNDFILE* file_ = nullptr;
    StreamInfo info_;
};

// Where an output goes and how it is written.
//  - a regular file (or a new name): written to a hidden temporary beside it, renamed into
//    place on commit, so it never holds half a file; anything not committed is removed;
//  - an existing device, FIFO or other non-regular file, and standard output: written in
//    place (there is nothing to rename), as a WAV stream or a format that needs no seeking
//    when the target cannot seek.
class AudioOutput {
public:
    AudioOutput() = default;
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // path "-" writes to stdoutFd. frames: the length when known (-1 otherwise), for the
    // header of a WAV stream. Returns 0, or the tool's exit code after filling message.
    int open(const std::string& path, int stdoutFd, int format, int rate, int channels, int64_t frames,
             std::string& message);
    bool write(const float* samples, int64_t frames, std::string& message);
    bool commit(std::string& message);
    void discard();

    int format() const { return format_; }  // as written (a stream may narrow it)
    bool inPlace() const { return mode_ == Mode::kDirect || mode_ == Mode::kWavStream; }

private:
    enum class Mode { kNone, kTemporary, kDirect, kWavStream };
    bool writeBytes(const void* data, size_t size, std::string& message);
    int openWavStream(int format, int rate, int channels, int64_t frames, std::string& message);

    Mode mode_ = Mode::kNone;
    std::string name_;    // for messages
    std::string target_;  // the file a temporary is renamed to
    std::string tempPath_;
    int fd_ = -1;
    bool ownFd_ = false;
    SNDFILE* file_ = nullptr;
    int format_ = 0;
    int channels_ = 1;
    int bits_ = 0;        // integer PCM bits written through sf_writef_int; 0: floats
    bool lossy_ = false;  // an encoder that takes samples within full scale only
    std::vector<int32_t> wide_;
    std::vector<float> limited_;
    std::vector<unsigned char> bytes_;
};

// Removes the temporary output of this process (if any); async-signal-safe.
void removeTemporaryOutput();

}  // namespace tool

#endif
