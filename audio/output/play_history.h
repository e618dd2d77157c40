#pragma once

// The newest frames a channel has sounded, for the spectrum, silence
// included (an underrun, a hold): written by the output thread block by
// block, read by any thread, up to 1.39 s back (what a sound server holds
// and has not played yet). The writer never waits.
// Before it overwrites anything it marks how far it is about to write
// (writing_); a reader copies, then reads that mark, and takes the copy
// again when the writer has reached into the frames just copied.
//
// Ordering: the writer stores the mark, then each sample with release; a
// reader loads each sample with acquire, then the mark. A reader that copied
// any sample of an append therefore sees that append's mark, and a copy that
// passes the check holds no sample written after `end` was read.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace audio {

class PlayHistory {
public:
    // Interleaved stereo frames kept; readers may ask for up to
    // kMaxReadFrames ending up to kMaxBackFrames before the newest.
    static constexpr std::size_t kFrames = 1 << 16;
    static constexpr std::size_t kMaxReadFrames = 2048;
    static constexpr std::size_t kMaxBackFrames = kFrames - 2 * kMaxReadFrames;

    // Output thread: appends `frames` interleaved stereo frames.
    void Append(const float *interleaved, std::size_t frames) noexcept {
        write(interleaved, frames);
        silent_ = 0;
    }

    // Output thread: appends `frames` frames of silence (nothing is heard:
    // an underrun, a hold). Once the whole history is silent, nothing
    // changes and nothing is written.
    void AppendSilence(std::size_t frames) noexcept {
        if (silent_ >= kFrames)
            return;
        write(nullptr, frames);
        silent_ += frames;
    }

    // Output thread: drops the newest `frames` frames (at most the whole
    // history), which the next appends replace.
    void Rewind(std::size_t frames) noexcept {
        const uint64_t written = written_.load(std::memory_order_relaxed);
        const uint64_t back = std::min<uint64_t>({frames, written, kFrames});
        // A reader that copied from the span gives its copy up (see Latest).
        writing_.store(written + kFrames, std::memory_order_relaxed);
        written_.store(written - back, std::memory_order_release);
        silent_ = 0;
    }

    // Any thread: `frames` (at most kMaxReadFrames) frames, oldest first,
    // interleaved, ending `back_frames` (at most kMaxBackFrames) before the
    // newest; frames before the first one played read as 0. False, with
    // `out` silent, when the writer overwrote every copy taken (a reader
    // that stalls for longer than an append, several times over).
    bool Latest(float *out, std::size_t frames, std::size_t back_frames = 0) const {
        frames = std::min(frames, kMaxReadFrames);
        const uint64_t skipped = std::min(back_frames, kMaxBackFrames);
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const uint64_t newest = written_.load(std::memory_order_acquire);
            const uint64_t end = newest > skipped ? newest - skipped : 0;
            for (std::size_t i = 0; i < frames; ++i) {
                const uint64_t back = frames - i;
                if (back > end) {
                    out[2 * i] = out[2 * i + 1] = 0.0f;
                    continue;
                }
                const std::size_t at = ((end - back) % kFrames) * 2;
                out[2 * i] = samples_[at].load(std::memory_order_acquire);
                out[2 * i + 1] = samples_[at + 1].load(std::memory_order_acquire);
            }
            // Intact unless the writer reached into the frames just copied.
            if (writing_.load(std::memory_order_relaxed) - end <= kFrames - frames)
                return true;
        }
        std::fill(out, out + 2 * frames, 0.0f);
        return false;
    }

    // Frames appended since the channel was created, silence included.
    uint64_t Written() const { return written_.load(std::memory_order_acquire); }

private:
    static constexpr int kAttempts = 4;

    // `interleaved` null: silence.
    void write(const float *interleaved, std::size_t frames) noexcept {
        uint64_t written = written_.load(std::memory_order_relaxed);
        writing_.store(written + frames, std::memory_order_relaxed);
        for (std::size_t i = 0; i < frames; ++i, ++written) {
            const std::size_t at = (written % kFrames) * 2;
            samples_[at].store(interleaved ? interleaved[2 * i] : 0.0f, std::memory_order_release);
            samples_[at + 1].store(interleaved ? interleaved[2 * i + 1] : 0.0f,
                                   std::memory_order_release);
        }
        written_.store(written, std::memory_order_release);
    }

    std::array<std::atomic<float>, kFrames * 2> samples_{};
    std::atomic<uint64_t> written_{0}; // frames whole in samples_
    std::atomic<uint64_t> writing_{0}; // frames written or being written
    std::size_t silent_ = kFrames;     // writer only: silent frames at the end
};

} // namespace audio
