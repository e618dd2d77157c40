#pragma once

// A look-ahead peak limiter, the last stage of a channel's output path: it
// keeps every sample below kLimiterCeiling whatever the stages before it
// have raised (the equalizer's boosts, a levelling gain), and leaves the
// sound untouched, but for its delay, while nothing would reach the ceiling.
//
// The sound is delayed by kLimiterLookAheadSeconds. Each frame's need, the
// gain that would bring its largest sample down to the ceiling (1 when
// below it), is held at its lowest over the look-ahead and a short hold
// after it; the held gain falls at once and rises back over the release,
// and is then averaged over the look-ahead, so the gain glides down through
// the whole look-ahead before a peak (and is at or below its need when the
// peak comes out) and back up slowly after it: no sample over the ceiling
// and no click. The channels share one gain, so a stereo image holds.
//
// Threads: construction allocates (any thread); Process on the output
// thread only, never allocating, locking or waiting.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace audio {

// -0.5 dBFS: room for the encoders' taps after the limiter and for the
// peaks between samples.
inline constexpr float kLimiterCeiling = 0.944f;
inline constexpr double kLimiterLookAheadSeconds = 0.003;
// How long the gain holds after a peak before it rises (bridging the peaks
// of a bass tone's half-periods, so that it does not ripple with them), and
// the time constant it rises with.
inline constexpr double kLimiterHoldSeconds = 0.012;
inline constexpr double kLimiterReleaseSeconds = 0.15;

class Limiter {
public:
    // `sampleRate` in Hz (a rate that is not positive and finite counts as
    // 44100); `channels` from 1 to 8 (clamped).
    Limiter(double sampleRate, int channels);

    Limiter(const Limiter &) = delete;
    Limiter &operator=(const Limiter &) = delete;

    // Frames by which the output lags the input.
    std::size_t LatencyFrames() const { return lookAhead_; }

    // Output thread: limits `frames` interleaved frames in place to
    // `ceiling` (a lower one while levelling raises the sound). Samples that
    // are NaN or infinite enter as silence.
    void Process(float *interleaved, std::size_t frames, float ceiling = kLimiterCeiling) noexcept;

private:
    // While the gain has been 1 for the whole look-ahead and the frames stay
    // below the ceiling, the limiter is its delay alone.
    void delayOnly(float *interleaved, std::size_t frames) noexcept;
    void limit(float *interleaved, std::size_t frames, float ceiling) noexcept;

    const std::size_t channels_;
    const std::size_t lookAhead_; // frames of delay and of the average
    const std::size_t window_;    // frames a need is held: look-ahead and hold
    const double release_;        // share of the way left to rise, per frame

    // The delayed frames, a ring of lookAhead_ frames.
    std::vector<float> delay_;
    std::size_t delayAt_ = 0;
    // The needs of the last window_ frames that a later, lower one has not
    // outdone, oldest first: a ring of (need, frame number).
    std::vector<double> needs_;
    std::vector<uint64_t> needFrames_;
    std::size_t needsFirst_ = 0;
    std::size_t needsCount_ = 0;
    // The released gain of the last lookAhead_ frames and their sum.
    std::vector<double> released_;
    std::size_t releasedAt_ = 0;
    double releasedSum_;
    double gain_ = 1.0; // the released gain of the last frame
    // Frames in a row whose released gain was 1 (the delay's first frames,
    // silence, count as such).
    std::size_t unityFrames_;
    uint64_t frame_ = 0;
};

} // namespace audio
