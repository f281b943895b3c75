// SPDX-License-Identifier: BSD-3-Clause
// Container and sample formats: names, file extensions, and the output format for an input.
#ifndef AUDIODENOISE_TOOLS_FORMATS_H
#define AUDIODENOISE_TOOLS_FORMATS_H

#include <string>

namespace tool {

// libsndfile's major format (with the codec for the lossy ones) for a --format name or an
// extension ("wav", "flac", "opus", ...); 0 when unknown.
int formatForName(const std::string& name);
int formatForExtension(const std::string& path);  // 0 also when the path has no extension

// The names --format takes, for messages: "wav, wavex, ...".
std::string formatNames();

// The extensions a folder walk takes as audio.
bool hasAudioExtension(const std::string& path);

// The usual extension of a major format ("wav"); empty for none.
std::string extensionFor(int format);

// The full output format for container (a formatForName result) when the input has
// inputFormat: the input's sample format where the container allows it, else the nearest
// it has (float to 24-bit, 24 to 16-bit ...). 0 with a reason when the container cannot
// hold rate or channels.
int outputFormat(int container, int inputFormat, int rate, int channels, std::string& why);

// True for sample formats libsndfile stores as floating point.
bool isFloatingFormat(int format);

// Bits of an integer PCM sample format (8, 16, 24, 32); 0 for any other.
int pcmBits(int format);

// "WAV, 16 bit PCM" for messages.
std::string describeFormat(int format);

}  // namespace tool

#endif
