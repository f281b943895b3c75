// Streaming access to audio files as 16-bit interleaved samples, through libsndfile.
#ifndef AUDIODENOISE_TOOLS_AUDIO_IO_H
#define AUDIODENOISE_TOOLS_AUDIO_IO_H

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// Why an input could not be used; kNone when it can.
enum class InputProblem { kNone, kUnreadable, kUnsupported };

class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens path and checks that the tool can process it; the message says why not.
    InputProblem open(const std::string& path, std::string& message);

    // Reads up to frames frames, rounded to 16 bits without dither. Returns the frames read
    // (fewer only at the end), or -1 on a read error.
    int64_t read(int16_t* samples, int64_t frames);

    const SF_INFO& info() const { return info_; }
    std::string error() const;

private:
    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
    bool floating_ = false;
    std::vector<int32_t> wide_;
    std::vector<double> real_;
};

// Writes to a temporary file beside the destination and renames it into place on commit,
// so the destination never holds half a file. Anything not committed is removed.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool open(const std::string& path, const SF_INFO& format, std::string& message);
    bool write(const int16_t* samples, int64_t frames, std::string& message);
    bool commit(std::string& message);
    void discard();

private:
    std::string path_;
    std::string tempPath_;
    int fd_ = -1;
    SNDFILE* file_ = nullptr;
    int channels_ = 1;
    bool floating_ = false;
    std::vector<int32_t> wide_;
    std::vector<float> real_;
};

// True when libsndfile's sample format is stored as floating point.
bool isFloatingFormat(int format);

// A short description such as "WAV, 16-bit PCM" for messages.
std::string describeFormat(int format);

// Removes the temporary output of this process (if any); async-signal-safe.
void removeTemporaryOutput();

}  // namespace tool

#endif
