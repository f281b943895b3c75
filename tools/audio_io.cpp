#include "audio_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tool {
namespace {

// The temporary output of this process, readable from a signal handler.
char g_tempPath[PATH_MAX] = {0};

constexpr int32_t kMaxRate = 768000;  // the library's upper limit

bool supportedContainer(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_AIFF:
        return true;
    default:
        return false;
    }
}

std::string formatName(int format, int command) {
    SF_FORMAT_INFO fi{};
    fi.format = format;
    if (sf_command(nullptr, command, &fi, sizeof fi) != 0 || fi.name == nullptr) return "unknown";
    return fi.name;
}

int16_t roundTo16(int32_t v) {
    // v is left-justified (16-bit sample << 16); round half up, the one overflow saturates.
    const int64_t r = (static_cast<int64_t>(v) + 0x8000) >> 16;
    return static_cast<int16_t>(std::min<int64_t>(r, INT16_MAX));
}

int16_t roundTo16(double v) {
    // The inverse of libsndfile's 16-bit to float scaling (1/32768), so 16-bit values survive.
    const double r = std::nearbyint(v * 32768.0);
    return static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0));
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isFloatingFormat(int format) {
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

std::string describeFormat(int format) {
    return formatName(format & SF_FORMAT_TYPEMASK, SFC_GET_FORMAT_INFO) + ", " +
           formatName(format & SF_FORMAT_SUBMASK, SFC_GET_FORMAT_INFO);
}

void removeTemporaryOutput() {
    if (g_tempPath[0] != '\0') unlink(g_tempPath);
}

// ---- input ----------------------------------------------------------------------------

InputFile::~InputFile() {
    if (file_ != nullptr) sf_close(file_);
}

InputProblem InputFile::open(const std::string& path, std::string& message) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        message = "cannot read " + path + ": " + std::strerror(errno);
        return InputProblem::kUnreadable;
    }
    if (S_ISDIR(st.st_mode)) {
        message = "cannot read " + path + ": it is a directory (use --out-dir for folders)";
        return InputProblem::kUnreadable;
    }
    info_ = SF_INFO{};
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) {
        const int err = sf_error(nullptr);
        if (access(path.c_str(), R_OK) != 0) {
            message = "cannot read " + path + ": " + std::strerror(errno);
            return InputProblem::kUnreadable;
        }
        message = "cannot read " + path + " as audio: " + sf_error_number(err);
        return err == SF_ERR_UNRECOGNISED_FORMAT ? InputProblem::kUnsupported : InputProblem::kUnreadable;
    }
    if (!supportedContainer(info_.format)) {
        message = path + ": unsupported file type " + formatName(info_.format & SF_FORMAT_TYPEMASK, SFC_GET_FORMAT_INFO) +
                  " (WAV or FLAC expected)";
        return InputProblem::kUnsupported;
    }
    if (info_.channels < 1 || info_.channels > 2) {
        message = path + ": " + std::to_string(info_.channels) + " channels; only mono and stereo are supported";
        return InputProblem::kUnsupported;
    }
    if (info_.samplerate <= 0 || info_.samplerate > kMaxRate || info_.samplerate % 100 != 0) {
        message = path + ": unsupported sample rate " + std::to_string(info_.samplerate) +
                  " Hz; the rate must hold a whole number of samples in 10 ms (8000, 16000, 32000, 44100, "
                  "48000 Hz...) and be at most " + std::to_string(kMaxRate) + " Hz";
        return InputProblem::kUnsupported;
    }
    SF_INFO out{};
    out.samplerate = info_.samplerate;
    out.channels = info_.channels;
    out.format = info_.format;
    if (!sf_format_check(&out)) {
        message = path + ": cannot write the output in the input's format (" + describeFormat(info_.format) + ")";
        return InputProblem::kUnsupported;
    }
    floating_ = isFloatingFormat(info_.format);
    return InputProblem::kNone;
}

int64_t InputFile::read(int16_t* samples, int64_t frames) {
    // Whole-range reads, rounded here: libsndfile truncates when it narrows to 16 bits, and
    // reads floating-point data as shorts without any scaling.
    const size_t n = static_cast<size_t>(frames * info_.channels);
    sf_count_t got = 0;
    if (floating_) {
        if (real_.size() < n) real_.resize(n);
        got = sf_readf_double(file_, real_.data(), frames);
        for (size_t i = 0; i < static_cast<size_t>(got * info_.channels); ++i) samples[i] = roundTo16(real_[i]);
    } else {
        if (wide_.size() < n) wide_.resize(n);
        got = sf_readf_int(file_, wide_.data(), frames);
        for (size_t i = 0; i < static_cast<size_t>(got * info_.channels); ++i) samples[i] = roundTo16(wide_[i]);
    }
    if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR) return -1;
    return got;
}

std::string InputFile::error() const { return file_ != nullptr ? sf_strerror(file_) : "not open"; }

// ---- output ---------------------------------------------------------------------------

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path, const SF_INFO& format, std::string& message) {
    path_ = path;
    std::string temp = directoryOf(path) + "/." + baseName(path) + ".XXXXXX";
    if (temp.size() >= sizeof g_tempPath) {
        message = "output path too long: " + path;
        return false;
    }
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    fd_ = mkstemp(name.data());
    if (fd_ < 0) {
        message = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    tempPath_ = name.data();
    channels_ = format.channels;
    floating_ = isFloatingFormat(format.format);
    std::memcpy(g_tempPath, tempPath_.c_str(), tempPath_.size() + 1);
    SF_INFO info = format;
    info.frames = 0;
    file_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
    if (file_ == nullptr) {
        message = "cannot write " + path + ": " + sf_strerror(nullptr);
        discard();
        return false;
    }
    return true;
}

bool OutputFile::write(const int16_t* samples, int64_t frames, std::string& message) {
    if (frames <= 0) return true;
    // Widened here, the mirror of read(): libsndfile stores shorts in a floating-point file
    // unscaled (32767.0), and left-justified integers convert exactly to every PCM width.
    const size_t n = static_cast<size_t>(frames * channels_);
    sf_count_t put = 0;
    errno = 0;
    if (floating_) {
        if (real_.size() < n) real_.resize(n);
        for (size_t i = 0; i < n; ++i) real_[i] = samples[i] / 32768.0f;
        put = sf_writef_float(file_, real_.data(), frames);
    } else {
        if (wide_.size() < n) wide_.resize(n);
        for (size_t i = 0; i < n; ++i) wide_[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(samples[i])) << 16);
        put = sf_writef_int(file_, wide_.data(), frames);
    }
    if (put != frames) {
        message = "cannot write " + path_ + ": " + sf_strerror(file_);
        if (errno != 0) message += std::string(" (") + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string& message) {
    // libsndfile writes the final header at close; fsync and close then report what the
    // file system could not store.
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (closed != 0) {
        message = "cannot finish " + path_ + ": " + sf_error_number(closed);
        discard();
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd_, 0666 & ~mask) != 0 || fsync(fd_) != 0) {
        message = "cannot finish " + path_ + ": " + std::strerror(errno);
        discard();
        return false;
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
        message = "cannot finish " + path_ + ": " + std::strerror(errno);
        discard();
        return false;
    }
    if (rename(tempPath_.c_str(), path_.c_str()) != 0) {
        message = "cannot rename the finished output to " + path_ + ": " + std::strerror(errno);
        discard();
        return false;
    }
    tempPath_.clear();
    g_tempPath[0] = '\0';
    return true;
}

void OutputFile::discard() {
    if (file_ != nullptr) sf_close(file_);
    file_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) unlink(tempPath_.c_str());
    tempPath_.clear();
    g_tempPath[0] = '\0';
}

}  // namespace tool
