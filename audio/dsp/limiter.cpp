#include "audio/dsp/limiter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace audio {

namespace {

constexpr double kDefaultRate = 44100.0;
constexpr int kMaxChannels = 8;
// A rising gain this close to the held need has arrived (far below what a
// float sample shows), so that the limiter comes back to exactly 1.
constexpr double kRisenWithin = 1e-9;

double sanitizeRate(double rate) {
    return std::isfinite(rate) && rate > 0 ? rate : kDefaultRate;
}

std::size_t framesOf(double seconds, double rate) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(seconds * rate)));
}

} // namespace

Limiter::Limiter(double sampleRate, int channels)
    : channels_(static_cast<std::size_t>(std::clamp(channels, 1, kMaxChannels))),
      lookAhead_(framesOf(kLimiterLookAheadSeconds, sanitizeRate(sampleRate))),
      window_(lookAhead_ + framesOf(kLimiterHoldSeconds, sanitizeRate(sampleRate))),
      release_(std::exp(-1.0 / (kLimiterReleaseSeconds * sanitizeRate(sampleRate)))),
      delay_(lookAhead_ * channels_, 0.0f), needs_(window_), needFrames_(window_),
      released_(lookAhead_, 1.0), releasedSum_(static_cast<double>(lookAhead_)),
      unityFrames_(lookAhead_) {}

void Limiter::Process(float *interleaved, std::size_t frames, float ceiling) noexcept {
    if (frames == 0)
        return;
    bool quiet = unityFrames_ >= lookAhead_;
    for (std::size_t i = 0; quiet && i < frames * channels_; ++i)
        quiet = std::fabs(interleaved[i]) <= ceiling; // false for NaN
    if (quiet)
        delayOnly(interleaved, frames);
    else
        limit(interleaved, frames, ceiling);
}

void Limiter::delayOnly(float *interleaved, std::size_t frames) noexcept {
    // Each frame trades places with the one the ring has held since
    // lookAhead_ frames ago, a run of the ring at a time.
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(frames - done, lookAhead_ - delayAt_);
        float *run = interleaved + done * channels_;
        std::swap_ranges(run, run + n * channels_, delay_.data() + delayAt_ * channels_);
        done += n;
        delayAt_ += n;
        if (delayAt_ == lookAhead_)
            delayAt_ = 0;
    }
    // Every need of the window is 1, the newest stands for them all; every
    // released gain was and is 1.
    frame_ += frames;
    needsFirst_ = 0;
    needsCount_ = 1;
    needs_[0] = 1.0;
    needFrames_[0] = frame_ - 1;
    releasedAt_ = (releasedAt_ + frames) % lookAhead_;
    releasedSum_ = static_cast<double>(lookAhead_);
    unityFrames_ += frames;
}

void Limiter::limit(float *interleaved, std::size_t frames, float ceiling) noexcept {
    const auto most = static_cast<double>(ceiling);
    for (std::size_t i = 0; i < frames; ++i, ++frame_) {
        float *frame = interleaved + i * channels_;
        float peak = 0.0f;
        for (std::size_t c = 0; c < channels_; ++c) {
            if (!std::isfinite(frame[c]))
                frame[c] = 0.0f;
            peak = std::max(peak, std::fabs(frame[c]));
        }
        const double need = peak > ceiling ? most / static_cast<double>(peak) : 1.0;

        // The lowest need of the window (this frame and the window_ - 1
        // before it): the oldest goes once it has left the window, and
        // needs that this one outdoes go at once.
        if (needsCount_ > 0 && needFrames_[needsFirst_] + window_ <= frame_) {
            if (++needsFirst_ == window_)
                needsFirst_ = 0;
            --needsCount_;
        }
        const auto at = [this](std::size_t k) {
            const std::size_t index = needsFirst_ + k;
            return index < window_ ? index : index - window_;
        };
        while (needsCount_ > 0 && needs_[at(needsCount_ - 1)] >= need)
            --needsCount_;
        needs_[at(needsCount_)] = need;
        needFrames_[at(needsCount_)] = frame_;
        ++needsCount_;
        const double held = needs_[needsFirst_];

        // Falls at once, rises over the release; never above the held need.
        gain_ = held < gain_ ? held : held - (held - gain_) * release_;
        if (held - gain_ < kRisenWithin)
            gain_ = held;
        unityFrames_ = gain_ == 1.0 ? unityFrames_ + 1 : 0;
        releasedSum_ += gain_ - released_[releasedAt_];
        released_[releasedAt_] = gain_;
        if (++releasedAt_ == lookAhead_) {
            releasedAt_ = 0;
            // Summed afresh once per look-ahead, so that rounding never
            // builds up.
            releasedSum_ = 0;
            for (const double g : released_)
                releasedSum_ += g;
        }
        const double gain = releasedSum_ / static_cast<double>(lookAhead_);

        float *delayed = delay_.data() + delayAt_ * channels_;
        for (std::size_t c = 0; c < channels_; ++c) {
            const float in = frame[c];
            frame[c] = gain == 1.0 ? delayed[c]
                                   : static_cast<float>(static_cast<double>(delayed[c]) * gain);
            delayed[c] = in;
        }
        if (++delayAt_ == lookAhead_)
            delayAt_ = 0;
    }
}

} // namespace audio
