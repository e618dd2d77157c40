#pragma once

// A channel's side of the output: the ring of decoded PCM (decode thread in,
// output thread out), its play state, volume, position, the history of
// played frames and the chain of effects and taps the output thread runs.
//
// Output format everywhere: interleaved float stereo at kOutputRateHz.
//
// Threads: WriteFrames on the decode thread only; RenderAdd on the output
// thread only (the device that the channel is attached to, see Mixer); the
// rest from any thread. RenderAdd never allocates, locks or waits.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/base/spsc_ring.h"
#include "audio/output/play_history.h"

namespace audio {

inline constexpr uint32_t kOutputRateHz = 44100;
inline constexpr uint32_t kOutputChannels = 2;
inline constexpr uint32_t kOutputBytesPerFrame = kOutputChannels * sizeof(float);
// Decoded audio held ahead of the output, per channel (1.49 s), and behind
// it: the latest frames played stay in the ring for a rewind (1.49 s).
inline constexpr std::size_t kPcmAheadFrames = 1 << 16;
inline constexpr std::size_t kRewindFrames = 1 << 16;
// A volume change, a start and a hold glide over at most this many frames
// for a step from silence to full scale (10 ms): no clicks. The fade of
// audio that runs out, and of audio that comes back, takes as long.
inline constexpr std::size_t kVolumeRampFrames = 441;
// RenderAdd handles at most this many frames per call.
inline constexpr std::size_t kMaxRenderFrames = 4096;

// Processes played frames in place on the output thread, before the taps and
// the volume (the equalizer). Must not allocate, lock or wait.
class OutputEffect {
public:
    virtual void Process(float *interleaved, std::size_t frames) noexcept = 0;

protected:
    ~OutputEffect() = default;
};

// Receives the played frames after the effects and before the volume (the
// encoders, which hand them to their writer thread). Same rules.
class OutputTap {
public:
    virtual void Played(const float *interleaved, std::size_t frames) noexcept = 0;

protected:
    ~OutputTap() = default;
};

// What the output thread runs for a channel, immutable once published.
// Effects run in the order listed (highest priority first).
struct OutputChain {
    std::vector<OutputEffect *> effects;
    std::vector<OutputTap *> taps;
    // Frames by which the effects' output lags their input (the limiter's
    // look-ahead): when the ring runs dry, the taps get that much more of
    // what the effects play out, so that a recording ends as heard.
    std::size_t latency_frames = 0;
};

enum class RunState : int { Stopped, Playing, Paused };

class ChannelOutput {
public:
    ChannelOutput();

    ChannelOutput(const ChannelOutput &) = delete;
    ChannelOutput &operator=(const ChannelOutput &) = delete;

    // Decode thread: queues `frames` frames, waiting while the ring is full.
    // False when `abort` was set (see WakeProducer).
    bool WriteFrames(const float *interleaved, std::size_t frames, const std::atomic<bool> &abort);
    // Decode thread: the audio queued next does not go on from the audio
    // queued so far (a new connection's): the output fades that out over
    // its last frames, as when the ring runs dry, and the next in.
    void MarkSplice() { splice_.store(queuedFrames_); }
    // Decode thread: the stream's time line of the next frame queued: the
    // frames queued so far, moved by Restart.
    uint64_t Timeline() const { return queuedFrames_ + timelineShift_; }
    // Decode thread: the audio queued so far is dropped at the output's next
    // block, unheard, and the frames queued from here on are the time line's
    // from `timeline` (a seek in the time-shift buffer). The position then
    // follows: see Position.
    void Restart(uint64_t timeline);
    // Any thread: whether the output has dropped the audio before the latest
    // Restart.
    bool Restarted() const { return restarts_.load() == restartsSeen_.load(); }
    // Ends a wait in WriteFrames; call after setting its abort flag.
    void WakeProducer();
    // Frames queued and not yet played.
    std::size_t QueuedFrames() const { return pcm_.ReadAvailable() / kOutputChannels; }
    // Room for this many more frames now (the decode thread's view).
    std::size_t FreeFrames() const { return pcm_.WriteAvailable() / kOutputChannels; }

    // Starts or resumes playing. `restart`, or a Stop since the last Play,
    // first drops the queued audio (at the output's next block), so that
    // playing goes on from the newest audio.
    void Play(bool restart);
    // Fades out and stops; the position holds.
    void Stop();
    // Fades out and holds a playing channel; false, and nothing changes,
    // when it is not playing.
    bool Pause();
    RunState State() const { return static_cast<RunState>(run_.load()); }
    // 0.0..1.0, reached over kVolumeRampFrames per full step.
    void SetVolume(float volume) { volume_.store(volume); }
    float Volume() const { return volume_.load(); }
    // Frames the output has taken from the ring since creation.
    uint64_t PlayedFrames() const { return played_.load(std::memory_order_acquire); }
    // The time line's frame the output has reached: PlayedFrames, moved by
    // each Restart once the output has passed it.
    uint64_t Position() const {
        // A restart the output has not reached yet: it is where playing goes on.
        if (restarts_.load() != restartsSeen_.load())
            return restartAt_.load() + restartShift_.load();
        return PlayedFrames() + playShift_.load();
    }
    // Whether the output thread still sounds the channel (false once a
    // hold or a stop has faded out).
    bool Audible() const { return audible_.load(); }
    const PlayHistory &History() const { return history_; }

    // Publishes `chain` (null: none) and returns the previous one, which the
    // caller frees once every device has passed a render boundary (see
    // mixer.h).
    const OutputChain *ExchangeChain(const OutputChain *chain) { return chain_.exchange(chain); }

    // The device number whose output thread renders this channel; -1: none.
    std::atomic<int> device{-1};

    // Output thread: adds the channel's next `frames` (<= kMaxRenderFrames)
    // frames to `mix`; `scratch` holds kMaxRenderFrames frames. When the
    // ring runs dry while it plays, or its audio reaches a splice, the last
    // kVolumeRampFrames frames fade out (before the effects, the history and
    // the taps, so a recording fades too) and the audio that comes next
    // fades in; the history gets the silence heard meanwhile, the taps only
    // the frames played.
    void RenderAdd(float *mix, float *scratch, std::size_t frames) noexcept;

    // Output thread, or any thread while no device renders the channel: how
    // many of the latest `frames` frames rendered Rewind can take back, at
    // the boundaries of whole RenderAdd calls. Everything since the
    // channel's creation when the record of the calls goes back that far;
    // never past a flush (a Play that restarts) or a move to another device.
    std::size_t Rewindable(std::size_t frames) const noexcept;
    // Takes back the latest `frames` frames rendered (as Rewindable gave):
    // the ring's audio, the position, the play state's gains and the
    // history go back to where those calls began, and the next RenderAdd
    // renders them again with the state in force now (volume, pause,
    // effects). The taps are not given what they were given once. The
    // effects' own state is prepared by running them over the audio played
    // just before that point, so that their delays and filters go on from
    // it. `scratch` holds kMaxRenderFrames frames.
    void Rewind(std::size_t frames, float *scratch) noexcept;
    // Forgets the calls made so far: a channel moving to another device
    // cannot take back what the last one rendered. While no device
    // renders it.
    void ForgetRenders() noexcept;

private:
    // The state of one RenderAdd call as it began, kept for a rewind.
    struct RenderStep {
        std::size_t frames = 0; // rendered
        std::size_t taken = 0;  // of the ring's audio
        bool flushed = false;   // the ring was flushed first: no rewind past it
        // A Restart's drop came first: the step itself may be rewound (it
        // goes on from the new place), not the steps before it.
        bool restarted = false;
        float gain = 0.0f;
        float flow = 1.0f;
        std::size_t owedToTaps = 0;
        std::size_t keptFromTaps = 0;
        uint64_t tapped = 0;
    };
    // Frames the steps record at least: as much as a sound server holds.
    static constexpr std::size_t kSteps = 128;

    void tap(const OutputChain &chain, const float *interleaved, std::size_t frames) noexcept;

    SpscRing<float> pcm_;
    std::atomic<int> run_{static_cast<int>(RunState::Stopped)};
    std::atomic<bool> restartOnPlay_{false}; // stopped since the last Play
    std::atomic<float> volume_{1.0f};
    std::atomic<bool> flush_{false};
    std::atomic<uint64_t> played_{0};
    std::atomic<bool> audible_{false};
    std::atomic<const OutputChain *> chain_{nullptr};
    // The decode thread sleeps on producerWake_ while producerWaiting_ is 1.
    std::atomic<uint32_t> producerWake_{0};
    std::atomic<uint32_t> producerWaiting_{0};
    PlayHistory history_;
    // Frames written into the ring (decode thread only) and taken from it,
    // played or dropped (output thread only), since creation; splice_ is
    // where the audio queued after a MarkSplice starts.
    uint64_t queuedFrames_ = 0;
    uint64_t takenFrames_ = 0;
    std::atomic<uint64_t> splice_{0};
    // Restart: the time line's offset from the frames queued (decode thread
    // only), and the latest restart for the output thread: the ring's frames
    // before `restartAt_` go unheard and the offset becomes
    // `restartShift_`; `restarts_` counts them, `restartsSeen_` (stored by
    // the output thread) those applied. playShift_: the offset at the
    // output.
    uint64_t timelineShift_ = 0;
    std::atomic<uint64_t> restartAt_{0};
    std::atomic<uint64_t> restartShift_{0};
    std::atomic<uint64_t> restarts_{0};
    std::atomic<uint64_t> restartsSeen_{0};
    std::atomic<uint64_t> playShift_{0};
    float gain_ = 0.0f; // output thread only: the volume now sounding
    // Output thread only: the gain of the ring's audio itself, 0 once the
    // ring has run dry or a splice has passed, rising again over
    // kVolumeRampFrames as the next audio plays (see RenderAdd).
    float flow_ = 1.0f;
    // Output thread only: frames of the ring's audio still inside the
    // effects' delay, owed to the taps once the ring has run dry; and frames
    // of the delay's silence ahead of the audio that comes back after, kept
    // from them, so that a recording goes from the one to the other.
    std::size_t owedToTaps_ = 0;
    std::size_t keptFromTaps_ = 0;
    // Output thread only: frames given to the taps, counted again from a
    // rewind's point, and the most ever given; the taps get only the frames
    // beyond the latter.
    uint64_t tapped_ = 0;
    uint64_t tappedMost_ = 0;
    // Output thread only: the latest RenderAdd calls, newest at
    // (firstStep_ + stepCount_ - 1) % kSteps; whether they go back to the
    // channel's creation.
    std::array<RenderStep, kSteps> steps_{};
    std::size_t firstStep_ = 0;
    std::size_t stepCount_ = 0;
    bool stepsFromStart_ = true;
};

} // namespace audio
