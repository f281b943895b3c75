// SPDX-License-Identifier: BSD-3-Clause
#include "formats.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "os.h"

namespace tool {
namespace {

// Turns format names and file extensions into libsndfile format codes and back through one static
// table, and picks the full output format for an input. The lookups scan the table from the top,
// so the first matching row wins. outputFormat takes a container code, lists sample formats in
// order of preference and lets libsndfile's own check decide which one fits the rate and channel
// count. In the lookups and in outputFormat, 0 means that no format was found.
struct Named {
    const char* name;
    int format;
    const char* extensions[3];  // the first is the one outputs get
};

const std::vector<Named>& table() {
    // Lossy rows carry their codec in the subtype bits and the others leave those bits 0;
    // outputFormat branches on that. The ogg row must stay before opus, since extensionFor answers
    // a bare SF_FORMAT_OGG with the first Ogg row. Unfilled extension slots are null.
    static const std::vector<Named> formats = {
        {"wav", SF_FORMAT_WAV, {"wav", "wave"}},
        {"wavex", SF_FORMAT_WAVEX, {}},
        {"rf64", SF_FORMAT_RF64, {"rf64"}},
        {"w64", SF_FORMAT_W64, {"w64"}},
        {"flac", SF_FORMAT_FLAC, {"flac"}},
        {"aiff", SF_FORMAT_AIFF, {"aiff", "aif", "aifc"}},
        {"caf", SF_FORMAT_CAF, {"caf"}},
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, {"ogg", "oga"}},
        {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, {"opus"}},
        {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, {"mp3"}},
        {"au", SF_FORMAT_AU, {"au", "snd"}},
        {"raw", SF_FORMAT_RAW, {"raw", "pcm"}},
    };
    return formats;
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string extensionOf(const std::string& path) {
    const size_t slash = os::lastSeparator(path);
    const size_t dot = path.find_last_of('.');
    // A dot counts only inside the last path component, and neither as its first nor its last
    // character: "a.b/c", ".wav" and "take." have no extension, while "a.b/Take.WAV" gives "wav".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size() ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return std::string();
    return lower(path.substr(dot + 1));
}

// libsndfile looks up the container if its bits are set, else the subtype, so callers pass one
// part at a time; a full code would give only the container's name.
std::string formatInfoName(int format) {
    SF_FORMAT_INFO fi{};
    fi.format = format;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) != 0 || fi.name == nullptr) return "unknown";
    return fi.name;
}

bool accepted(int format, int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    return sf_format_check(&info) != 0;
}

}  // namespace

int formatForName(const std::string& name) {
    const std::string n = lower(name);
    for (const Named& f : table())
        if (n == f.name) return f.format;
    return 0;
}

int formatForExtension(const std::string& path) {
    const std::string ext = extensionOf(path);
    if (ext.empty()) return 0;
    for (const Named& f : table())
        for (const char* e : f.extensions)
            if (e != nullptr && ext == e) return f.format;
    return 0;
}

std::string formatNames() {
    std::string names;
    for (const Named& f : table()) names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

bool hasAudioExtension(const std::string& path) {
    const int f = formatForExtension(path);
    // Headerless samples do not tell their rate or channels, so raw extensions do not count as
    // audio here.
    return f != 0 && f != SF_FORMAT_RAW;
}

std::string extensionFor(int format) {
    for (const Named& f : table())
        if (f.format == format || (f.format & SF_FORMAT_TYPEMASK) == format)
            return f.extensions[0] != nullptr ? f.extensions[0] : f.name;
    return std::string();
}

bool isFloatingFormat(int format) {
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

int pcmBits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    default: return 0;
    }
}

int outputFormat(int container, int inputFormat, int rate, int channels, std::string& why) {
    const int major = container & SF_FORMAT_TYPEMASK;
    const std::string name = formatInfoName(major);
    // Checked ahead of the general test so that the message can list the usable rates: 44100 Hz
    // stops here. Ogg Vorbis has another subtype and passes.
    if (container == (SF_FORMAT_OGG | SF_FORMAT_OPUS) && rate != 8000 && rate != 12000 && rate != 16000 &&
        rate != 24000 && rate != 48000) {
        why = "Opus holds only 8, 12, 16, 24 or 48 kHz, not " + std::to_string(rate) + " Hz";
        return 0;
    }
    if (major == SF_FORMAT_MPEG) {
        static const int kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
        if (std::find(std::begin(kRates), std::end(kRates), rate) == std::end(kRates)) {
            why =
                "MP3 holds only 8, 11.025, 12, 16, 22.05, 24, 32, 44.1 or 48 kHz, not " + std::to_string(rate) + " Hz";
            return 0;
        }
        if (channels > 2) {
            why = "MP3 holds one or two channels, not " + std::to_string(channels);
            return 0;
        }
    }
    if ((container & SF_FORMAT_SUBMASK) != 0) {
        // A lossy codec: its own sample format.
        if (accepted(container, rate, channels)) return container;
    } else {
        const int sub = inputFormat & SF_FORMAT_SUBMASK;
        // A lossy codec's samples are not a sample format to keep (WAV takes MP3 data on
        // paper, but libsndfile cannot write it).
        const bool codec = sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS || sub == SF_FORMAT_MPEG_LAYER_I ||
                           sub == SF_FORMAT_MPEG_LAYER_II || sub == SF_FORMAT_MPEG_LAYER_III;
        std::vector<int> candidates;
        // From here order is preference: the input's own sample format first, then close
        // substitutes. A float input bound for FLAC tries float (twice, harmlessly), then 24 bit,
        // which FLAC takes.
        if (!codec) candidates.push_back(sub);
        if (isFloatingFormat(inputFormat))
            candidates.insert(candidates.end(), {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24});
        else if (sub == SF_FORMAT_PCM_32)
            candidates.push_back(SF_FORMAT_PCM_24);
        else if (sub == SF_FORMAT_PCM_S8)
            candidates.push_back(SF_FORMAT_PCM_U8);
        else if (sub == SF_FORMAT_PCM_U8)
            candidates.push_back(SF_FORMAT_PCM_S8);
        // The last resort for every input, and the only candidate when the input was lossy: MP3 to
        // WAV becomes 16 bit PCM.
        candidates.push_back(SF_FORMAT_PCM_16);
        for (int c : candidates)
            if (accepted(major | c, rate, channels)) return major | c;
    }
    why = name + " cannot hold " + std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz";
    return 0;
}

std::string describeFormat(int format) {
    return formatInfoName(format & SF_FORMAT_TYPEMASK) + ", " + formatInfoName(format & SF_FORMAT_SUBMASK);
}

}  // namespace tool
