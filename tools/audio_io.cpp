// SPDX-License-Identifier: BSD-3-Clause
#include "audio_io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "console.h"
#include "exit_codes.h"
#include "formats.h"
#include "os.h"

namespace tool {
namespace {

constexpr int kStdin = 0;

std::string directoryOf(const std::string& path) {
    const size_t slash = os::lastSeparator(path);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const size_t slash = os::lastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// libsndfile reads these containers only from a seekable file.
bool needsSeeking(const unsigned char* head, size_t n) {
    // The head can be shorter than 16 bytes on a tiny input, so n is tested before four bytes are
    // compared.
    return n >= 4 && (std::memcmp(head, "fLaC", 4) == 0 || std::memcmp(head, "caff", 4) == 0 ||
                      std::memcmp(head, "riff", 4) == 0 /* W64 */);
}

// A descriptor libsndfile can read standard input's audio from. A pipe is peeked at: the
// containers libsndfile reads from a pipe are handed a new pipe that a detached thread fills
// with the peeked bytes and the rest of the input (so the audio streams through); the others
// are first copied to an unnamed temporary file.
int standardInputForLibrary(std::string& message) {
    if (os::seekable(kStdin)) return os::duplicate(kStdin);
    unsigned char head[16];
    const int64_t n = os::readFully(kStdin, head, sizeof head);
    if (n < 0) {
        message = std::string("cannot read standard input: ") + std::strerror(errno);
        return -1;
    }
    if (needsSeeking(head, static_cast<size_t>(n))) {
        const int fd = os::anonymousTemporary();
        if (fd < 0) {
            message = std::string("cannot make a temporary file for standard input: ") + std::strerror(errno);
            return -1;
        }
        bool ok = os::writeFully(fd, head, static_cast<size_t>(n));
        std::vector<unsigned char> buf(1 << 16);
        for (int64_t k; ok && (k = os::readFully(kStdin, buf.data(), buf.size())) != 0;)
            ok = k > 0 && os::writeFully(fd, buf.data(), static_cast<size_t>(k));
        if (!ok || !os::rewind(fd)) {
            message = std::string("cannot copy standard input to a temporary file: ") + std::strerror(errno);
            os::closeFd(fd);
            return -1;
        }
        return fd;
    }
    int p[2];
    if (!os::makePipe(p)) {
        message = std::string("cannot make a pipe: ") + std::strerror(errno);
        return -1;
    }
    std::vector<unsigned char> first(head, head + n);
    std::thread([first, out = p[1]] {
        // A write fails (EPIPE; SIGPIPE is ignored) once libsndfile has closed its end.
        bool ok = os::writeFully(out, first.data(), first.size());
        std::vector<unsigned char> buf(1 << 16);
        for (int64_t k; ok && (k = os::readSome(kStdin, buf.data(), buf.size())) != 0;)
            ok = k > 0 && os::writeFully(out, buf.data(), static_cast<size_t>(k));
        os::closeFd(out);
    }).detach();
    return p[0];
}

// The mask drops the sample format and byte order, leaving the container to compare.
bool wavFamily(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
}

// Formats written to a target that cannot seek: WAV by the tool itself, the rest by libsndfile.
bool streamable(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    return wavFamily(format) || major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG || major == SF_FORMAT_AU ||
           major == SF_FORMAT_RAW;
}

bool lossyCodec(int format) {
    const int sub = format & SF_FORMAT_SUBMASK;
    return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG || sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS;
}

std::string cannotStream(int format, const std::string& name) {
    return "cannot write " + describeFormat(format) + " to " + name +
           ": it cannot seek; WAV, Ogg, Opus, MP3, AU and raw can be streamed";
}

// Why libsndfile refused bytes that could be read. Some of its texts speak of the file
// system ("File does not exist or is not a regular file") although the file was opened and
// read; the first bytes then say more.
std::string whatIsWrong(const unsigned char* head, size_t n, const std::string& libraryText) {
    const bool misleading = libraryText.rfind("File does not exist", 0) == 0;
    if (n == 0) return "it is empty";
    if (n >= 3 && std::memcmp(head, "ID3", 3) == 0) {
        return "it holds an ID3 tag but no MPEG audio that the decoder can read after it" +
               (misleading ? std::string() : " (" + libraryText + ")");
    }
    if (misleading) return "no audio that any decoder recognises";
    return libraryText;
}

// The first bytes of path, or -1 with errno when the system cannot give them.
int64_t readHead(const std::string& path, unsigned char* head, size_t size) {
    const int fd = os::openForReading(path);
    if (fd < 0) return -1;
    const int64_t got = os::readFully(fd, head, size);
    const int error = errno;
    os::closeFd(fd);
    errno = error;
    return got;
}

}  // namespace

int RawFormat::format() const {
    return SF_FORMAT_RAW | (floating ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16) | SF_ENDIAN_LITTLE;
}

void removeTemporaryOutput() { os::removeTemporary(); }

// ---- input ----------------------------------------------------------------------------

AudioInput::~AudioInput() {
    const HushLibraries hush;
    if (file_ != nullptr) sf_close(file_);
}

InputProblem AudioInput::open(const std::string& path, const RawFormat& raw, std::string& message) {
    const HushLibraries hush;
    const bool standard = path == "-";
    const std::string name = standard ? "standard input" : path;
    SF_INFO info{};
    if (raw.enabled && standard) {
        info.samplerate = raw.rate;
        info.channels = raw.channels;
        info.format = raw.format();
    }
    if (standard) {
        int fd = -1;
        if (raw.enabled)
            fd = os::duplicate(kStdin);
        else
            fd = standardInputForLibrary(message);
        if (fd < 0) {
            if (message.empty()) message = std::string("cannot read standard input: ") + std::strerror(errno);
            return InputProblem::kUnreadable;
        }
        file_ = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
        if (file_ == nullptr) {
            const bool system = sf_error(nullptr) == SF_ERR_SYSTEM;
            const std::string text = sf_strerror(nullptr);
            const unsigned char none = 0;
            message = "cannot read standard input as audio: " + (system ? text : whatIsWrong(&none, 1, text));
            return system ? InputProblem::kUnreadable : InputProblem::kUnsupported;
        }
    } else {
        const os::Kind kind = os::kindOf(path);
        if (kind == os::Kind::kMissing) {
            message = "cannot read " + path + ": " + std::strerror(errno);
            return InputProblem::kUnreadable;
        }
        if (kind == os::Kind::kDirectory) {
            message = "cannot read " + path + ": it is a directory (use --out-dir for folders)";
            return InputProblem::kUnreadable;
        }
        if (!os::readable(path)) {
            message = "cannot read " + path + ": " + std::strerror(errno);
            return InputProblem::kUnreadable;
        }
        file_ = sf_open(path.c_str(), SFM_READ, &info);
        if (file_ == nullptr) {
            const bool system = sf_error(nullptr) == SF_ERR_SYSTEM;
            const std::string text = sf_strerror(nullptr);
            if (system) {
                message = "cannot read " + path + ": " + text;
                return InputProblem::kUnreadable;
            }
            // libsndfile reports a failed read as a format it does not know; the system's
            // answer decides which it was.
            unsigned char head[16];
            const int64_t got = readHead(path, head, sizeof head);
            if (got < 0) {
                message = "cannot read " + path + ": " + std::strerror(errno);
                return InputProblem::kUnreadable;
            }
            message = "cannot read " + path + " as audio: " + whatIsWrong(head, static_cast<size_t>(got), text);
            return InputProblem::kUnsupported;
        }
    }
    if (info.channels < 1 || info.samplerate <= 0) {
        message = name + ": no channels or no sample rate in the header";
        return InputProblem::kUnsupported;
    }
    info_.rate = info.samplerate;
    info_.channels = info.channels;
    info_.format = info.format;
    // A pipe's header may hold any length (a writer that cannot seek puts a placeholder).
    const bool fromPipe = standard && !os::seekable(kStdin);
    info_.frames = fromPipe || info.frames <= 0 || info.frames >= (int64_t{1} << 50) ? -1 : info.frames;
    // Float files are read as they are; libsndfile scales integers to +-1 exactly
    // (1/32768 for 16 bits).
    return InputProblem::kNone;
}

int64_t AudioInput::read(float* samples, int64_t frames) {
    const HushLibraries hush;
    const sf_count_t got = sf_readf_float(file_, samples, frames);
    if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR) return -1;
    return got;
}

bool AudioInput::systemError() const { return file_ != nullptr && sf_error(file_) == SF_ERR_SYSTEM; }

std::string AudioInput::error() const { return file_ != nullptr ? sf_strerror(file_) : "not open"; }

// ---- output ---------------------------------------------------------------------------

AudioOutput::~AudioOutput() { discard(); }

int AudioOutput::open(const std::string& path, int stdoutFd, int format, int rate, int channels, int64_t frames,
                      std::string& message) {
    const HushLibraries hush;
    channels_ = channels;
    format_ = format;
    name_ = path == "-" ? "standard output" : path;
    int fd = -1;
    if (path == "-") {
        fd = stdoutFd;
        ownFd_ = false;
        mode_ = Mode::kDirect;
    } else {
        const os::Kind kind = os::kindOf(path);
        if (kind != os::Kind::kMissing && kind != os::Kind::kRegular) {
            if (kind == os::Kind::kDirectory) {
                message = "cannot write " + path + ": it is a directory";
                return kExitWrite;
            }
            // A device or a FIFO: written in place, never replaced. A FIFO cannot seek, which
            // is known before waiting for its reader.
            if (kind == os::Kind::kFifo && !streamable(format)) {
                message = cannotStream(format, path);
                return kExitUnsupported;
            }
            fd = os::openForWriting(path);
            if (fd < 0) {
                message = "cannot write " + path + ": " + std::strerror(errno);
                return kExitWrite;
            }
            ownFd_ = true;
            mode_ = Mode::kDirect;
        } else {
            // Through a symbolic link, the file it names is replaced, not the link.
            target_ = os::resolvedPath(path);
            const std::string temp = directoryOf(target_) + "/." + baseName(target_) + ".XXXXXX";
            std::vector<char> buf(temp.begin(), temp.end());
            buf.push_back('\0');
            fd = os::createTemporary(buf.data());
            if (fd < 0) {
                message = errno == ENAMETOOLONG ? "output path too long: " + path
                                                : "cannot create a file beside " + path + ": " + std::strerror(errno);
                return kExitWrite;
            }
            tempPath_ = buf.data();
            os::takePermissions(fd, target_);
            ownFd_ = true;
            mode_ = Mode::kTemporary;
        }
    }
    fd_ = fd;
    if (mode_ == Mode::kDirect && !os::seekable(fd_)) {
        if (!streamable(format)) {
            message = cannotStream(format, name_);
            if (ownFd_) os::closeFd(fd_);
            fd_ = -1;
            return kExitUnsupported;
        }
        if (wavFamily(format)) return openWavStream(format, rate, channels, frames, message);
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    file_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
    if (file_ == nullptr) {
        const int err = sf_error(nullptr);
        message = "cannot write " + name_ + " as " + describeFormat(format) + ": " + sf_strerror(nullptr);
        discard();
        return err == SF_ERR_SYSTEM ? kExitWrite : kExitUnsupported;
    }
    bits_ = pcmBits(format);
    if (bits_ == 0) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    lossy_ = lossyCodec(format);
    // libsndfile's PEAK chunk of float files carries the time of writing: without it the
    // same input gives the same file.
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return kExitOk;
}

// Builds the 44-byte header by hand and sends it at once, since a stream cannot go back to correct
// it. Both format_ and mode_ change here, and write follows them: a WAVEX or RF64 request is also
// written as plain WAV.
int AudioOutput::openWavStream(int format, int rate, int channels, int64_t frames, std::string& message) {
    // The header says how long the stream is when that is known, else the largest size
    // (readers then take everything up to the end).
    int sub = format & SF_FORMAT_SUBMASK;
    // Compressed sample formats, being neither integer PCM nor floating, are written as 16-bit
    // PCM.
    if (pcmBits(format) == 0 && !isFloatingFormat(format)) sub = SF_FORMAT_PCM_16;
    if (sub == SF_FORMAT_PCM_S8) sub = SF_FORMAT_PCM_U8;
    format_ = SF_FORMAT_WAV | sub;
    mode_ = Mode::kWavStream;
    const bool floating = isFloatingFormat(format_);
    const int bytes = sub == SF_FORMAT_DOUBLE ? 8 : floating ? 4 : pcmBits(format_) / 8;
    bits_ = floating ? 0 : pcmBits(format_);
    // One frame over all channels: 16-bit stereo gives 2 * 2 = 4 bytes.
    const uint32_t block = static_cast<uint32_t>(bytes * channels);
    const uint64_t data = frames >= 0 ? static_cast<uint64_t>(frames) * block : UINT64_MAX;
    // An unknown length starts as UINT64_MAX and so ends as 0xFFFFFFFF. The margin of 64 keeps
    // dataSize + 36 from overflowing 32 bits. For 48000 frames of 4 bytes, dataSize is 192000 and
    // riffSize 192036.
    const uint32_t dataSize = data > 0xFFFFFFFFull - 64 ? 0xFFFFFFFFu : static_cast<uint32_t>(data);
    const uint32_t riffSize = dataSize == 0xFFFFFFFFu ? 0xFFFFFFFFu : dataSize + 36;
    unsigned char h[44];
    // Bytes are stored lowest first, as WAV requires, whatever the byte order of the machine.
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    auto put16 = [&](int at, uint32_t v) {
        h[at] = static_cast<unsigned char>(v);
        h[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    std::memcpy(h, "RIFF", 4);
    put32(4, riffSize);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, floating ? 3 : 1);
    put16(22, static_cast<uint32_t>(channels));
    put32(24, static_cast<uint32_t>(rate));
    put32(28, static_cast<uint32_t>(rate) * block);
    put16(32, block);
    put16(34, static_cast<uint32_t>(bytes * 8));
    std::memcpy(h + 36, "data", 4);
    put32(40, dataSize);
    return writeBytes(h, sizeof h, message) ? kExitOk : kExitWrite;
}

bool AudioOutput::writeBytes(const void* data, size_t size, std::string& message) {
    errno = 0;
    if (os::writeFully(fd_, static_cast<const unsigned char*>(data), size)) return true;
    if (os::readerGone()) os::endByClosedPipe();
    message = "cannot write " + name_ + ": " + std::strerror(errno != 0 ? errno : EIO);
    return false;
}

bool AudioOutput::write(const float* samples, int64_t frames, std::string& message) {
    const HushLibraries hush;
    if (frames <= 0) return true;
    const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(channels_);
    // Integer samples are rounded here at the output's own width, the mirror of libsndfile's
    // exact scaling on reading (1/32768 for 16 bits); non-finite values become 0.
    if (bits_ > 0) {
        const double scale = std::ldexp(1.0, bits_ - 1);
        const double lo = -scale;
        const double hi = scale - 1;
        if (wide_.size() < n) wide_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const double x = std::isfinite(samples[i]) ? std::nearbyint(static_cast<double>(samples[i]) * scale) : 0.0;
            const int64_t v = static_cast<int64_t>(std::clamp(x, lo, hi));
            wide_[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v) << (32 - bits_)));
        }
    }
    if (mode_ == Mode::kWavStream) {
        const int sub = format_ & SF_FORMAT_SUBMASK;
        const int bytes = sub == SF_FORMAT_DOUBLE ? 8 : bits_ == 0 ? 4 : bits_ / 8;
        bytes_.resize(n * static_cast<size_t>(bytes));
        unsigned char* p = bytes_.data();
        for (size_t i = 0; i < n; ++i) {
            if (sub == SF_FORMAT_DOUBLE) {
                double d = std::isfinite(samples[i]) ? samples[i] : 0.0;
                uint64_t u;
                std::memcpy(&u, &d, 8);
                for (int b = 0; b < 8; ++b) *p++ = static_cast<unsigned char>(u >> (8 * b));
            } else if (bits_ == 0) {
                float f = std::isfinite(samples[i]) ? samples[i] : 0.0f;
                uint32_t u;
                std::memcpy(&u, &f, 4);
                for (int b = 0; b < 4; ++b) *p++ = static_cast<unsigned char>(u >> (8 * b));
            } else {
                uint32_t u = static_cast<uint32_t>(wide_[i]);
                if (bits_ == 8) u ^= 0x80000000u;  // 8-bit WAV is unsigned
                for (int b = 4 - bits_ / 8; b < 4; ++b) *p++ = static_cast<unsigned char>(u >> (8 * b));
            }
        }
        return writeBytes(bytes_.data(), bytes_.size(), message);
    }
    if (lossy_) {
        // The lossy encoders take full scale at most (the MP3 encoder aborts on far larger
        // samples), and nothing above it would survive their decoders' integer output.
        if (limited_.size() < n) limited_.resize(n);
        for (size_t i = 0; i < n; ++i) limited_[i] = std::clamp(samples[i], -1.0f, 1.0f);
        samples = limited_.data();
    }
    errno = 0;
    const sf_count_t put =
        bits_ > 0 ? sf_writef_int(file_, wide_.data(), frames) : sf_writef_float(file_, samples, frames);
    if (put != frames) {
        if (inPlace() && os::readerGone()) os::endByClosedPipe();
        message = "cannot write " + name_ + ": " + sf_strerror(file_);
        if (errno != 0) message += std::string(" (") + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

bool AudioOutput::commit(std::string& message) {
    const HushLibraries hush;
    // libsndfile writes the final header at close; fsync and close then report what the
    // file system could not store.
    if (file_ != nullptr) {
        errno = 0;
        const int closed = sf_close(file_);
        file_ = nullptr;
        if (closed != 0 && inPlace() && os::readerGone()) os::endByClosedPipe();
        if (closed != 0) {
            message = "cannot finish " + name_ + ": " + sf_error_number(closed);
            discard();
            return false;
        }
    }
    if (mode_ == Mode::kTemporary && !os::syncFile(fd_)) {
        message = "cannot finish " + name_ + ": " + std::strerror(errno);
        discard();
        return false;
    }
    if (ownFd_) {
        const int fd = fd_;
        fd_ = -1;
        if (os::closeFd(fd) != 0) {
            message = "cannot finish " + name_ + ": " + std::strerror(errno);
            discard();
            return false;
        }
    }
    fd_ = -1;
    if (mode_ == Mode::kTemporary) {
        if (!os::replaceFile(tempPath_, target_)) {
            message = "cannot rename the finished output to " + name_ + ": " + std::strerror(errno);
            discard();
            return false;
        }
        tempPath_.clear();
        os::forgetTemporary();
    }
    mode_ = Mode::kNone;
    return true;
}

void AudioOutput::discard() {
    const HushLibraries hush;
    if (file_ != nullptr) sf_close(file_);
    file_ = nullptr;
    if (fd_ >= 0 && ownFd_) os::closeFd(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) std::remove(tempPath_.c_str());
    tempPath_.clear();
    os::forgetTemporary();
    mode_ = Mode::kNone;
}

}  // namespace tool
