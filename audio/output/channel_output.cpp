#include "audio/output/channel_output.h"

#include <algorithm>
#include <cmath>

namespace audio {

namespace {

// The decode thread sleeps until this much room is free, so it wakes a few
// times a second rather than once per output block.
constexpr std::size_t kProducerWakeFloats = kPcmAheadFrames / 4 * kOutputChannels;
constexpr float kRampStep = 1.0f / static_cast<float>(kVolumeRampFrames);

} // namespace

ChannelOutput::ChannelOutput() : pcm_((kPcmAheadFrames + kRewindFrames) * kOutputChannels) {
    pcm_.Retain(kRewindFrames * kOutputChannels);
}

bool ChannelOutput::WriteFrames(const float *interleaved, std::size_t frames,
                                const std::atomic<bool> &abort) {
    std::size_t floats = frames * kOutputChannels;
    while (floats > 0) {
        if (abort.load())
            return false;
        // Whole frames only, so the output never reads half a frame.
        const std::size_t room = pcm_.WriteAvailable() & ~std::size_t{1};
        if (room < std::min(floats, kProducerWakeFloats)) {
            const uint32_t seen = producerWake_.load();
            // Every change of producerWaiting_, here and in RenderAdd, is an
            // acq_rel read-modify-write, so they form one chain: a render
            // whose turn comes before this exchange has made its room
            // visible to the check below; one whose turn comes after it
            // reads the 1 and wakes this thread once there is room.
            producerWaiting_.exchange(1, std::memory_order_acq_rel);
            if ((pcm_.WriteAvailable() & ~std::size_t{1}) < std::min(floats, kProducerWakeFloats) &&
                !abort.load())
                producerWake_.wait(seen);
            producerWaiting_.exchange(0, std::memory_order_acq_rel);
            continue;
        }
        const std::size_t n = pcm_.Write(interleaved, std::min(room, floats));
        interleaved += n;
        floats -= n;
        queuedFrames_ += n / kOutputChannels;
    }
    return true;
}

void ChannelOutput::Restart(uint64_t timeline) {
    // Wrapping arithmetic: the offset may be "negative" after a seek back.
    timelineShift_ = timeline - queuedFrames_;
    restartShift_.store(timelineShift_);
    restartAt_.store(queuedFrames_);
    restarts_.fetch_add(1);
}

void ChannelOutput::WakeProducer() {
    producerWake_.fetch_add(1);
    producerWake_.notify_all();
}

void ChannelOutput::Play(bool restart) {
    if (restartOnPlay_.exchange(false) || restart)
        flush_.store(true);
    run_.store(static_cast<int>(RunState::Playing));
}

void ChannelOutput::Stop() {
    restartOnPlay_.store(true);
    run_.store(static_cast<int>(RunState::Stopped));
}

bool ChannelOutput::Pause() {
    int playing = static_cast<int>(RunState::Playing);
    return run_.compare_exchange_strong(playing, static_cast<int>(RunState::Paused));
}

void ChannelOutput::RenderAdd(float *mix, float *scratch, std::size_t frames) noexcept {
    if (stepCount_ == kSteps) {
        firstStep_ = (firstStep_ + 1) % kSteps;
        --stepCount_;
        stepsFromStart_ = false;
    }
    RenderStep &step = steps_[(firstStep_ + stepCount_++) % kSteps];
    step = {frames, 0, false, false, gain_, flow_, owedToTaps_, keptFromTaps_, tapped_};
    if (flush_.exchange(false)) {
        takenFrames_ += pcm_.Skip(pcm_.ReadAvailable()) / kOutputChannels;
        step.flushed = true;
    }
    if (const uint64_t restarts = restarts_.load(); restarts != restartsSeen_.load()) {
        const uint64_t at = restartAt_.load();
        if (at > takenFrames_) {
            const std::size_t drop = static_cast<std::size_t>(
                std::min<uint64_t>(at - takenFrames_, pcm_.ReadAvailable() / kOutputChannels));
            takenFrames_ += pcm_.Skip(drop * kOutputChannels) / kOutputChannels;
        }
        // The position jumps by the frames dropped and the restart's move.
        playShift_.store(restartShift_.load() + takenFrames_ - played_.load());
        restartsSeen_.store(restarts);
        step.restarted = true;
    }
    const bool playing = run_.load() == static_cast<int>(RunState::Playing);
    const float target = playing ? volume_.load() : 0.0f;
    if (!playing && gain_ <= 0.0f) {
        audible_.store(false);
        history_.AppendSilence(frames);
        return;
    }
    // A hold or a stop takes only the frames its fade-out needs.
    std::size_t want = frames;
    if (!playing)
        want = std::min(frames, static_cast<std::size_t>(std::ceil(gain_ / kRampStep)));
    const std::size_t queued = pcm_.ReadAvailable() / kOutputChannels;
    const std::size_t got =
        pcm_.Read(scratch, std::min(want, queued) * kOutputChannels) / kOutputChannels;
    std::fill(scratch + got * kOutputChannels, scratch + want * kOutputChannels, 0.0f);
    played_.fetch_add(got, std::memory_order_release);
    step.taken = got;

    // The audio fades out over its last frames when the ring runs dry (an
    // outage, a stall) or at a splice rather than stopping with a step, and
    // the audio after it fades in. Audio the decoder adds meanwhile only
    // lifts the limit, by the ramp's pace at most.
    std::size_t end = queued; // frames of the audio now playing, from the first read
    if (const uint64_t splice = splice_.load(); splice > takenFrames_)
        end = static_cast<std::size_t>(std::min<uint64_t>(end, splice - takenFrames_));
    takenFrames_ += got;
    float flow = flow_;
    if (flow < 1.0f || end < got + kVolumeRampFrames) {
        for (std::size_t i = 0; i < got; ++i) {
            // The frames left from this one on, of its audio.
            const std::size_t left = i < end ? end - i : queued - i;
            flow = std::min({1.0f, flow + kRampStep, static_cast<float>(left) * kRampStep});
            scratch[2 * i] *= flow;
            scratch[2 * i + 1] *= flow;
        }
        if (got < want)
            flow = 0.0f;
        flow_ = flow;
    }

    // seq_cst, as the render-boundary protocol needs (mixer.h).
    if (const OutputChain *chain = chain_.load(std::memory_order_seq_cst)) {
        // Over every frame sounded, the silence of a ring run dry included:
        // the effects' tails and delays play out into it instead of
        // waiting, held, for the sound to return.
        for (OutputEffect *effect : chain->effects)
            effect->Process(scratch, want);
        history_.Append(scratch, want);
        std::size_t from = 0;
        if (got > 0) {
            from = std::min(got, keptFromTaps_);
            keptFromTaps_ -= from;
            owedToTaps_ = chain->latency_frames;
        }
        const std::size_t tail = std::min(want - got, owedToTaps_);
        owedToTaps_ -= tail;
        // Once as much silence as the delay holds has gone in, it holds
        // nothing else.
        if (got < want && owedToTaps_ == 0)
            keptFromTaps_ = chain->latency_frames;
        tap(*chain, scratch + from * kOutputChannels, got + tail - from);
    } else {
        history_.Append(scratch, want);
    }
    history_.AppendSilence(frames - want);

    float gain = gain_;
    for (std::size_t i = 0; i < want; ++i) {
        if (gain < target)
            gain = std::min(target, gain + kRampStep);
        else if (gain > target)
            gain = std::max(target, gain - kRampStep);
        mix[2 * i] += scratch[2 * i] * gain;
        mix[2 * i + 1] += scratch[2 * i + 1] * gain;
    }
    gain_ = gain;
    audible_.store(playing || gain > 0.0f);

    // The room made above, released by a read-modify-write that changes
    // nothing (see WriteFrames).
    if (producerWaiting_.fetch_add(0, std::memory_order_acq_rel) != 0 &&
        pcm_.WriteAvailable() >= kProducerWakeFloats)
        WakeProducer();
}

void ChannelOutput::tap(const OutputChain &chain, const float *interleaved,
                        std::size_t frames) noexcept {
    // After a rewind, the frames the taps were given once go by.
    const auto given = static_cast<std::size_t>(
        std::min<uint64_t>(frames, tappedMost_ > tapped_ ? tappedMost_ - tapped_ : 0));
    tapped_ += frames;
    tappedMost_ = std::max(tappedMost_, tapped_);
    if (given == frames)
        return;
    for (OutputTap *each : chain.taps)
        each->Played(interleaved + given * kOutputChannels, frames - given);
}

std::size_t ChannelOutput::Rewindable(std::size_t frames) const noexcept {
    std::size_t found = 0;
    std::size_t taken = 0;
    for (std::size_t i = stepCount_; i > 0; --i) {
        const RenderStep &step = steps_[(firstStep_ + i - 1) % kSteps];
        if (found + step.frames > frames || step.flushed ||
            (taken + step.taken) * kOutputChannels > pcm_.Retained())
            return found;
        found += step.frames;
        taken += step.taken;
        if (step.restarted)
            return found;
    }
    // Before the first call the channel sounded nothing.
    return stepsFromStart_ ? frames : found;
}

void ChannelOutput::Rewind(std::size_t frames, float *scratch) noexcept {
    std::size_t undone = 0;
    std::size_t taken = 0;
    const RenderStep *oldest = nullptr;
    while (undone < frames && stepCount_ > 0) {
        const RenderStep &step = steps_[(firstStep_ + --stepCount_) % kSteps];
        undone += step.frames;
        taken += step.taken;
        oldest = &step;
    }
    if (oldest == nullptr)
        return;
    gain_ = oldest->gain;
    flow_ = oldest->flow;
    owedToTaps_ = oldest->owedToTaps;
    keptFromTaps_ = oldest->keptFromTaps;
    tapped_ = oldest->tapped;
    pcm_.Unread(taken * kOutputChannels);
    takenFrames_ -= taken;
    played_.fetch_sub(taken, std::memory_order_release);
    history_.Rewind(undone);

    // The effects go on from the audio played just before: their delay
    // lines and filters are filled with it again, and the output thrown
    // away.
    const OutputChain *chain = chain_.load(std::memory_order_seq_cst);
    if (chain == nullptr || chain->effects.empty())
        return;
    const std::size_t before = std::min(pcm_.Retained() / kOutputChannels, kMaxRenderFrames / 4);
    pcm_.Unread(before * kOutputChannels);
    const std::size_t got = pcm_.Read(scratch, before * kOutputChannels) / kOutputChannels;
    for (OutputEffect *effect : chain->effects)
        effect->Process(scratch, got);
}

void ChannelOutput::ForgetRenders() noexcept {
    stepCount_ = 0;
    stepsFromStart_ = false;
}

} // namespace audio
