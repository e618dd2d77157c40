#pragma once

// Loudness levelling of one channel: every station at one loudness. The
// decode thread measures the decoded audio (EBU R128 loudness, libebur128)
// and moves a gain towards kLevellingTargetLufs; the output thread applies
// that gain as the first stage of the channel's chain, before the equalizer,
// and the path's limiter, at kLevellingCeiling while levelling, keeps a
// boosted quiet station from clipping.
//
// The gain follows the station's gated integrated loudness over the last
// kLevellingHistorySeconds, so that the music's own dynamics stay: after
// the first kLevellingSettleSeconds of sound it moves by at most
// kLevellingSlowDbPerSecond. Blocks whose momentary loudness lies below
// kLevellingGateLufs, or kLevellingRelativeGateLu below the station's
// loudness, move nothing: a pause between songs is not pumped up. A
// loudness remembered from an earlier play (Recall) is where the estimate
// starts, so that the station plays at its level at once; it weighs as
// kLevellingRecallSeconds of sound against what is measured after.
//
// Measuring costs about what decoding a 128 kbps MP3 stream does (libebur128's
// K-weighting filters every sample; see bench/README.md), so a channel that
// is not levelled disengages it.
//
// Threads: Measure on the channel's decode thread only (it allocates:
// libebur128's history); Apply on the output thread only, which never
// allocates, locks or waits, and whose state (the gain it glides) tolerates
// frames rendered twice. The rest from any thread; the figures are
// published through atomics.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace audio {

inline constexpr double kLevellingTargetLufs = -18.0;
inline constexpr double kLevellingMaxBoostDb = 12.0;
inline constexpr double kLevellingMaxCutDb = 24.0;
// The limiter's ceiling while levelling: -1 dBFS.
inline constexpr float kLevellingCeiling = 0.891f;
// The measure is taken every block of this length.
inline constexpr double kLevellingBlockSeconds = 0.1;
inline constexpr double kLevellingHistorySeconds = 60.0;
inline constexpr double kLevellingGateLufs = -50.0;
inline constexpr double kLevellingRelativeGateLu = 20.0;
// Seconds of sound over which the gain may move fast, when nothing was
// remembered, and the pace then and after.
inline constexpr double kLevellingSettleSeconds = 3.0;
inline constexpr double kLevellingFastDbPerSecond = 8.0;
inline constexpr double kLevellingSlowDbPerSecond = 1.0;
inline constexpr double kLevellingRecallSeconds = 10.0;
// The output thread's gain glides at most this fast, so that a gain
// engaged in the middle of the sound rises without a step.
inline constexpr double kLevellingGlideDbPerSecond = 12.0;

class Levelling {
public:
    // `rate_hz` and `channels` of the interleaved float frames measured and
    // processed.
    Levelling(uint32_t rate_hz, uint32_t channels);
    ~Levelling();

    Levelling(const Levelling &) = delete;
    Levelling &operator=(const Levelling &) = delete;

    // Decode thread: measures `frames` more decoded frames and moves the
    // gain; nothing while disengaged.
    void Measure(const float *interleaved, std::size_t frames);

    // Any thread: starts the estimate from `lufs` (clamped to -70..0), as
    // if that much had been heard already; the gain in force becomes that
    // loudness's at once.
    void Recall(double lufs);
    // Any thread: measuring goes on (a new Levelling is engaged), and the
    // next Apply starts from the gain in force (`glide` false: nothing has
    // been heard yet) or from unity, gliding to it.
    void Engage(bool glide);
    // Any thread: Measure does nothing until the next Engage, so that a
    // channel not levelled spends nothing on it. What was measured stays.
    void Disengage() { engaged_.store(false); }

    // Any thread: the station's loudness in LUFS once kLevellingSettleSeconds
    // of sound were measured or a loudness was recalled; nullopt before.
    std::optional<double> Loudness() const;
    // Any thread: the gain in force, dB (0 before anything was measured).
    double GainDb() const;

    // Output thread: applies the gain in force to `frames` frames in place,
    // gliding from the last buffer's gain across this one.
    void Apply(float *interleaved, std::size_t frames) noexcept;

private:
    struct Meter; // libebur128's state
    // Decode thread: one block's measure.
    void evaluate();
    // The gain that brings `lufs` to the target, within the bounds.
    static double goalDb(double lufs);

    const uint32_t rateHz_;
    const uint32_t channels_;
    const std::size_t blockFrames_;

    // Decode thread only.
    std::unique_ptr<Meter> meter_;
    std::size_t pending_ = 0;   // frames since the last block's measure
    double heardSeconds_ = 0.0; // of blocks above the gates
    std::optional<double> prior_;
    double gainDb_ = 0.0;

    // Published. recalled_ is a loudness Recall left for the decode thread
    // (NaN: none); while it is there, it decides the gain in force.
    std::atomic<double> recalled_;
    std::atomic<double> publishedGainDb_{0.0};
    std::atomic<double> publishedLoudness_;
    std::atomic<bool> engaged_{true};
    // 0: go on; 1: start at the gain in force; 2: start at unity.
    std::atomic<int> engage_{1};

    // Output thread only: the gain applied at the end of the last buffer, dB.
    double appliedDb_ = 0.0;
};

} // namespace audio
