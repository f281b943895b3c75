// SPDX-License-Identifier: BSD-3-Clause
// The full-band path's gains for the band above 8 kHz, which the 16 kHz core cannot see.
// The band is split into 1 to 4 upper bands up to the host's Nyquist frequency (edges at
// 11, 16 and 24 kHz where they fit), each judged on the host-rate input itself: once per hop
// a window of the input a hop past the hop's output frames gives each band's energy, a
// windowed minimum of it tracks the band's noise floor, and the band's standing above that
// floor, held over the hop's window and the ones either side, says whether it carries more
// than noise. A band that does not stand out of its floor is closed, speech or not: it goes down
// to the lowest top-band gain the network gave over its last pauses (the hops in which it
// heard no speech). One that stands out opens toward the network's own top-band gain where
// the network hears no speech and toward 1 where it hears speech.
// The lowest band's gain multiplies the whole band above 8 kHz (the delayed input less what
// the converters pass, added by the mixer); each band above it is corrected by the
// difference of its gain and the one below times a linear-phase high-pass of the delayed
// input (zero in the pauses, where the bands agree). The gains ramp frame by frame in step
// with the lane's output queue: a hop's frames move from the last hop's gains to its own.
// Nothing here allocates after construction.
#ifndef AUDIODENOISE_UPPER_BAND_H
#define AUDIODENOISE_UPPER_BAND_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp_constants.h"
#include "hop_core.h"
#include "stream_bounds.h"

namespace engine {

class UpperBand {
public:
    static constexpr int32_t kMaxBands = 4;
    // The upper bands' inner edges, used up to kEdgeMargin below the Nyquist frequency;
    // with none of them (hosts below 26 kHz) the band splits at its middle if it is at least
    // kMinSplit wide.
    static constexpr float kEdges[] = {11000.0f, 16000.0f, 24000.0f};
    static constexpr float kEdgeMargin = 2000.0f;
    static constexpr float kMinSplit = 3000.0f;
    static constexpr float kLowest = 8000.0f;
    // Energy is measured from kMeasureFrom, above the converters' transition.
    static constexpr float kMeasureFrom = 8250.0f;
    // Each hop's window is about 10 ms long, two halves of a power of two transformed apart;
    // the band's energy in it is smoothed over the hops by this share of the last for the floor.
    static constexpr float kSmoothing = 0.5f;
    // The window is centred kLookAheadHops hops past the middle of the hop's frames, so that
    // the kPersistHops standings below are centred on the hop's frames, with a hop's window
    // either side. The lane's delay (the core's three hops and the queue's prefill) holds
    // the input that far ahead and more than two hops beyond, at any rate and block size;
    // were it ever short, the newest window is taken. No frame waits for it.
    static constexpr int32_t kLookAheadHops = 1;
    // The noise floor: the minimum of a band's energy over kFloorWindows windows of
    // kFloorHops hops (1.6 s), raised by kFloorBiasDb: a minimum lies below the mean, and
    // the noise alone must not open a band by chance (under speech a band opens toward 1).
    static constexpr int32_t kFloorWindows = 4;
    static constexpr int32_t kFloorHops = 40;
    static constexpr float kFloorBiasDb = 2.5f;
    // A band opens from kOpenFromDb above its floor, fully at kOpenToDb, by the lowest of its
    // kPersistHops standings (its unsmoothed energy over the floor): a click stands out for
    // a hop or two, a voice's sound for longer.
    static constexpr float kOpenFromDb = 2.0f;
    static constexpr float kOpenToDb = 7.0f;
    static constexpr int32_t kPersistHops = 3;
    // A band whose half-window standings in those hops spread by more than kSteadyFromDb
    // opens less, not at all from kSteadyToDb: a click's energy falls away within milliseconds.
    static constexpr float kSteadyFromDb = 18.0f;
    static constexpr float kSteadyToDb = 24.0f;
    // The network's speech presence (its speech probability, or HopCore::speechPresence)
    // counts from kPresenceFrom, fully at kPresenceTo,
    static constexpr float kPresenceFrom = 0.2f;
    static constexpr float kPresenceTo = 0.5f;
    // and then falls by this factor per hop.
    static constexpr float kPresenceHold = 0.95f;
    // A band's gain falls at most by this share of the way per hop (rises at once).
    static constexpr float kRelease = 0.8f;
    // The high-pass filters: at most kMaxTaps taps, about rate / 1600 (a 2.4 kHz transition).
    static constexpr int32_t kMaxTaps = 63;

    // rate above 16 kHz; latency: the lane's delay from input to output in host frames.
    // Throws std::bad_alloc.
    UpperBand(uint32_t rate, size_t latency);

    int32_t bands() const { return bands_; }
    // Band b spans edge(b) to edge(b + 1) Hz; edge(bands()) is the Nyquist frequency.
    float edge(int32_t b) const { return edges_[b]; }

    // Forgets the input, the floors and the gains; the queue starts with silentFrames frames
    // at gain 0 (the lane's prefill).
    void clear(size_t silentFrames);

    // The step's host frames, before the hops they complete run.
    void push(const float* input, size_t frames);

    // The gains for the hop the core has just finished, whose frames will follow queued
    // frames in the output queue; returns the lowest band's (the whole band's) gain. The
    // speech presence is the network's speech probability for the hop where it has a speech
    // head, else HopCore::speechPresence; the gains are gated with the core's output.
    float hopGain(const HopCore& core, size_t queued);
    // The same from the signals the core gives: the speech presence, the network's gain for the top
    // bands (the mean of the four below the edge band, times what the refinement kept) and
    // the attenuation limit's floor.
    float hopGain(float presence, float networkGain, float floor, size_t queued);
    // This hop's gains, band by band.
    const float* gains() const { return gain_; }

    // The frames host frames of the hop just finished ramp from the last hop's gains to this one's.
    void queue(size_t frames);

    // The next frames (at most kChunk) queued frames: the lowest band's gains into gains, and
    // the corrections of the bands above it added to wet; 0 for frames past the queue.
    void take(float* gains, float* wet, size_t frames);

private:
    struct Ramp {
        uint32_t frames;
        uint32_t taken;
        float from[kMaxBands];
        float step[kMaxBands];
    };
    void measure(size_t queued);
    void highPass(int32_t band, size_t firstOutput, size_t frames, float* out) const;

    size_t latency_;
    size_t hopFrames_;  // host frames per hop
    int32_t bands_ = 1;
    float edges_[kMaxBands + 1] = {};
    // The measuring window: fftSize_ frames, Hann, and each band's bins.
    int32_t fftSize_ = 0;
    int32_t firstBin_[kMaxBands] = {}, endBin_[kMaxBands] = {};
    std::vector<float> window_, fft_, fftTable_;
    std::vector<int32_t> fftWork_;
    // The input, mirrored: sample i at (i & mask) and (i & mask) + size, so any run of up to
    // size samples is contiguous.
    std::vector<float> ring_;
    size_t ringMask_ = 0;
    uint64_t pushed_ = 0, taken_ = 0;
    // High-pass filter b (b >= 1) at edge(b): taps_ taps each.
    int32_t taps_ = 1;
    std::vector<float> highPass_;
    std::vector<float> scratch_;     // kChunk filtered frames
    std::vector<float> frameGains_;  // kMaxBands x kChunk, this take's gains per frame

    float power_[kMaxBands] = {};                     // smoothed band energy
    float level_[kMaxBands] = {};                     // dB, this hop, smoothed (the floor's)
    float rawLevel_[kMaxBands] = {};                  // and as measured (the standing's)
    float windowMin_[kMaxBands][kFloorWindows] = {};  // dB
    float currentMin_[kMaxBands] = {};
    float standings_[kMaxBands][kPersistHops] = {};          // dB above the floor, newest first
    float halfLevel_[kMaxBands][2] = {};                     // dB, this hop's two half windows
    float halfStandings_[kMaxBands][2 * kPersistHops] = {};  // their standings, newest first
    int32_t floorHop_ = 0, floorWindow_ = 0;
    // The network's lowest top-band gain in each of its last windows (each closed after
    // kFloorHops hops without speech), and in the one being filled (pauseWindow_, with
    // pauseHops_ such hops so far).
    float pauseMin_[kFloorWindows] = {};
    float pauseCurrent_ = 1.0f;
    int32_t pauseWindow_ = 0, pauseHops_ = 0;
    float speech_ = 0.0f;                        // the speech presence, held
    int32_t warmUp_ = 0;                         // hops until networkRecent_ holds only the stream's
    float networkRecent_[dsp::kFrameHops] = {};  // the network's last raw top gains, newest first
    float smooth_[kMaxBands] = {};               // each band's gain, risen at once and fallen by kRelease
    float gain_[kMaxBands] = {};                 // and as handed out, gated
    float last_[kMaxBands] = {};

    Ramp ramps_[stream::kMaxQueuedHops] = {};
    size_t head_ = 0, count_ = 0;
};

}  // namespace engine

#endif
