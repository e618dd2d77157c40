/*
 * Measures loudness with libebur128 in fixed blocks on the decode thread, turns each block's
 * blended estimate into a bounded gain step, and publishes gain and loudness through atomics.
 * Apply, on the output thread, reads the published gain and ramps linearly across each buffer. A
 * recalled loudness waits in recalled_ until the next block adopts it, and until then GainDb and
 * Loudness both answer from it. Engage leaves a flag that tells the next Apply where its ramp
 * starts.
 */
#include "audio/dsp/levelling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include <ebur128.h>

namespace audio {

namespace {

// NaN marks "no value" in the atomics, which cannot hold an optional.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
constexpr double kLowestLufs = -70.0; // R128's absolute gate

double gainOf(double db) {
    return std::pow(10.0, db / 20.0);
}

} // namespace

struct Levelling::Meter {
    Meter(uint32_t rate_hz, uint32_t channels)
        : state(ebur128_init(channels, rate_hz, EBUR128_MODE_I)) {
        if (state == nullptr)
            throw std::bad_alloc();
        // The integrated loudness is the last minute's: the history is
        // bounded however long the station plays.
        ebur128_set_max_history(state, static_cast<unsigned long>(kLevellingHistorySeconds * 1000));
    }
    ~Meter() { ebur128_destroy(&state); }
    Meter(const Meter &) = delete;
    Meter &operator=(const Meter &) = delete;
    ebur128_state *state;
};

Levelling::Levelling(uint32_t rate_hz, uint32_t channels)
    : rateHz_(rate_hz), channels_(channels),
      blockFrames_(static_cast<std::size_t>(std::lround(kLevellingBlockSeconds * rate_hz))),
      meter_(std::make_unique<Meter>(rate_hz, channels)), recalled_(kNone),
      publishedLoudness_(kNone) {}

Levelling::~Levelling() = default;

double Levelling::goalDb(double lufs) {
    return std::clamp(kLevellingTargetLufs - lufs, -kLevellingMaxCutDb, kLevellingMaxBoostDb);
}

void Levelling::Measure(const float *interleaved, std::size_t frames) {
    if (!engaged_.load(std::memory_order_relaxed))
        return;
    while (frames > 0) {
        // A call's frames are split at block ends: with 4410-frame blocks (44.1 kHz), pending_ at
        // 4000 and 1000 frames in, 410 complete a block and the other 590 start the next.
        const std::size_t n = std::min(frames, blockFrames_ - pending_);
        ebur128_add_frames_float(meter_->state, interleaved, n);
        interleaved += n * channels_;
        frames -= n;
        pending_ += n;
        if (pending_ == blockFrames_) {
            pending_ = 0;
            evaluate();
        }
    }
}

void Levelling::evaluate() {
    // A loudness recalled since the last block: the estimate starts there,
    // and so does the gain.
    double recalled = recalled_.load();
    if (!std::isnan(recalled)) {
        prior_ = recalled;
        gainDb_ = goalDb(recalled);
        publishedGainDb_.store(gainDb_);
        publishedLoudness_.store(recalled);
        // Only now that the gain in force says the same; a newer Recall stays.
        recalled_.compare_exchange_strong(recalled, kNone);
    }

    double momentary = -HUGE_VAL;
    double integrated = -HUGE_VAL;
    ebur128_loudness_momentary(meter_->state, &momentary);
    ebur128_loudness_global(meter_->state, &integrated);
    double estimate = prior_.value_or(kNone);
    // The prior weighs as kLevellingRecallSeconds against the seconds heard so far: a prior of
    // -14, and -20 measured over 10 heard seconds, give (-140 - 200) / 20 = -17 LUFS.
    if (std::isfinite(integrated)) {
        estimate = prior_ ? (*prior_ * kLevellingRecallSeconds + integrated * heardSeconds_) /
                                (kLevellingRecallSeconds + heardSeconds_)
                          : integrated;
    }
    // With no finite estimate yet, or a block below either gate, the gain and the heard time stay
    // as they are.
    const bool silent = !std::isfinite(estimate) || momentary < kLevellingGateLufs ||
                        momentary < estimate - kLevellingRelativeGateLu;
    if (silent)
        return;
    heardSeconds_ += kLevellingBlockSeconds;

    const bool settling = !prior_ && heardSeconds_ <= kLevellingSettleSeconds;
    const double step =
        (settling ? kLevellingFastDbPerSecond : kLevellingSlowDbPerSecond) * kLevellingBlockSeconds;
    // Each block moves the gain by at most 0.8 dB while settling and by at most 0.1 dB after.
    gainDb_ += std::clamp(goalDb(estimate) - gainDb_, -step, step);
    publishedGainDb_.store(gainDb_);
    // Without a prior, the loudness is published only after the settle time, so Loudness stays
    // nullopt until then.
    if (prior_ || heardSeconds_ >= kLevellingSettleSeconds)
        publishedLoudness_.store(estimate);
}

void Levelling::Recall(double lufs) {
    recalled_.store(std::clamp(lufs, kLowestLufs, 0.0));
}

void Levelling::Engage(bool glide) {
    engaged_.store(true);
    engage_.store(glide ? 2 : 1);
}

std::optional<double> Levelling::Loudness() const {
    const double recalled = recalled_.load();
    if (!std::isnan(recalled))
        return recalled;
    const double measured = publishedLoudness_.load();
    if (std::isnan(measured))
        return std::nullopt;
    return measured;
}

double Levelling::GainDb() const {
    // The decode thread publishes a recalled loudness's gain before it lets
    // go of the loudness, so one of the two is always the newest.
    const double recalled = recalled_.load();
    return std::isnan(recalled) ? publishedGainDb_.load() : goalDb(recalled);
}

void Levelling::Apply(float *interleaved, std::size_t frames) noexcept {
    if (frames == 0)
        return;
    const double target = GainDb();
    // exchange consumes Engage's request, so only the first Apply after it resets appliedDb_.
    switch (engage_.exchange(0)) {
    case 1:
        appliedDb_ = target;
        break;
    case 2:
        appliedDb_ = 0.0;
        break;
    default:
        break;
    }
    // The glide is bounded per buffer: 512 frames at 48 kHz allow 12 * 512 / 48000 = 0.128 dB.
    const double most =
        kLevellingGlideDbPerSecond * static_cast<double>(frames) / static_cast<double>(rateHz_);
    const double next = appliedDb_ + std::clamp(target - appliedDb_, -most, most);
    const double from = gainOf(appliedDb_);
    const double to = gainOf(next);
    appliedDb_ = next;
    const double slope = (to - from) / static_cast<double>(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // The gain reaches `to` exactly on the last frame (i + 1 == frames), so the next buffer
        // goes on from it without a step.
        const auto gain = static_cast<float>(from + slope * static_cast<double>(i + 1));
        float *frame = interleaved + i * channels_;
        for (std::size_t c = 0; c < channels_; ++c)
            frame[c] *= gain;
    }
}

} // namespace audio
