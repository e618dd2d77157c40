#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/engine/handle_table.h"
#include "audio/output/channel_output.h"
#include "audio/output/mixer.h"

namespace {

using audio::ChannelOutput;

constexpr std::size_t kBlock = 256;

// Queues `frames` frames of a constant level on both channels.
void queue(ChannelOutput &output, std::size_t frames, float level) {
    const std::vector<float> pcm(frames * 2, level);
    const std::atomic<bool> abort{false};
    ASSERT_TRUE(output.WriteFrames(pcm.data(), frames, abort));
}

// Renders `blocks` blocks and returns the left channel of what was mixed.
std::vector<float> render(ChannelOutput &output, std::size_t blocks) {
    std::vector<float> left;
    std::vector<float> mix(kBlock * 2);
    std::vector<float> scratch(audio::kMaxRenderFrames * 2);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::fill(mix.begin(), mix.end(), 0.0f);
        output.RenderAdd(mix.data(), scratch.data(), kBlock);
        for (std::size_t i = 0; i < kBlock; ++i)
            left.push_back(mix[2 * i]);
    }
    return left;
}

float largestStep(const std::vector<float> &samples) {
    float step = 0.0f;
    for (std::size_t i = 1; i < samples.size(); ++i)
        step = std::max(step, std::abs(samples[i] - samples[i - 1]));
    return step;
}

TEST(ChannelOutput, StartsChangesVolumeAndHoldsWithoutClicks) {
    ChannelOutput output;
    queue(output, 20 * kBlock, 1.0f);
    EXPECT_EQ(output.Volume(), 1.0f);
    output.Play(false);
    std::vector<float> played = render(output, 4); // fades in from silence
    output.SetVolume(0.0f);
    const std::vector<float> down = render(output, 4);
    played.insert(played.end(), down.begin(), down.end());
    output.SetVolume(0.6f);
    const std::vector<float> up = render(output, 4);
    played.insert(played.end(), up.begin(), up.end());

    const float rampStep = 1.0f / audio::kVolumeRampFrames;
    EXPECT_LE(largestStep(played), rampStep * 1.01f);
    EXPECT_FLOAT_EQ(played[4 * kBlock - 1], 1.0f);
    EXPECT_FLOAT_EQ(played[8 * kBlock - 1], 0.0f);
    EXPECT_FLOAT_EQ(played.back(), 0.6f);

    // A hold fades out, then takes nothing more: the position stands.
    EXPECT_TRUE(output.Pause());
    EXPECT_FALSE(output.Pause()); // held already
    const std::vector<float> held = render(output, 4);
    EXPECT_LE(largestStep(held), rampStep * 1.01f);
    EXPECT_FLOAT_EQ(held.back(), 0.0f);
    EXPECT_FALSE(output.Audible());
    const uint64_t position = output.PlayedFrames();
    render(output, 4);
    EXPECT_EQ(output.PlayedFrames(), position);
    // The fade took the frames of a 0.6 to 0 glide, give or take rounding.
    EXPECT_NEAR(static_cast<double>(position), 12.0 * kBlock + 0.6 * audio::kVolumeRampFrames, 2.0);
}

TEST(ChannelOutput, AnUnderrunPlaysSilenceAndCountsOnlyRealFrames) {
    ChannelOutput output;
    queue(output, 100, 0.5f);
    output.Play(false);
    const std::vector<float> played = render(output, 2);
    EXPECT_EQ(output.PlayedFrames(), 100u);
    EXPECT_EQ(played[kBlock + 10], 0.0f);
    EXPECT_GT(played[99], 0.0f);
}

// An outage: the ring runs dry while the channel plays, then audio comes
// back. What is heard, what the taps record and what the spectrum reads.
// A tap that keeps the left channel of what it is given.
struct LeftTap final : audio::OutputTap {
    std::vector<float> left;
    void Played(const float *frames, std::size_t count) noexcept override {
        for (std::size_t i = 0; i < count; ++i)
            left.push_back(frames[2 * i]);
    }
};

// A delay line of kDelayFrames: an effect with state of its own.
constexpr std::size_t kDelayFrames = 100;
struct Delay final : audio::OutputEffect {
    std::vector<float> line = std::vector<float>(2 * kDelayFrames, 0.0f);
    std::size_t at = 0;
    void Process(float *frames, std::size_t count) noexcept override {
        for (std::size_t i = 0; i < 2 * count; ++i) {
            std::swap(frames[i], line[at]);
            at = (at + 1) % line.size();
        }
    }
};

TEST(ChannelOutput, AudioThatRunsOutFadesOutAndComesBackFadingIn) {
    LeftTap tap;
    audio::OutputChain chain{{}, {&tap}};
    ChannelOutput output;
    output.ExchangeChain(&chain);
    constexpr float kLevel = 0.5f;
    constexpr std::size_t kQueued = 4 * kBlock;
    queue(output, kQueued, kLevel);
    output.Play(false);
    const std::vector<float> out = render(output, 12);
    EXPECT_EQ(output.PlayedFrames(), kQueued); // every frame, the last faded
    EXPECT_EQ(output.QueuedFrames(), 0u);
    // Float arithmetic: a step of the ramp, give or take a little.
    const float step = 1.01f * kLevel / audio::kVolumeRampFrames;
    EXPECT_LE(largestStep(out), step);
    EXPECT_FLOAT_EQ(out[kQueued - audio::kVolumeRampFrames - 1], kLevel);
    EXPECT_LE(out[kQueued - 1], step);
    ASSERT_EQ(tap.left.size(), kQueued); // recorded as heard
    EXPECT_LE(largestStep(tap.left), step);
    EXPECT_LE(tap.left.back(), step);
    // Silence since: the spectrum reads silence.
    std::vector<float> latest(2 * audio::PlayHistory::kMaxReadFrames);
    output.History().Latest(latest.data(), audio::PlayHistory::kMaxReadFrames);
    EXPECT_EQ(*std::max_element(latest.begin(), latest.end()), 0.0f);

    queue(output, kQueued, kLevel);
    const std::vector<float> back = render(output, 4);
    EXPECT_LE(back.front(), step);
    EXPECT_LE(largestStep(back), step);
    EXPECT_FLOAT_EQ(back[audio::kVolumeRampFrames], kLevel);
    EXPECT_LE(largestStep(tap.left), step);
}

// An effect that delays the sound (as the limiter does): its tail, still
// inside it when the ring runs dry, is recorded, and the silence it holds
// when the audio comes back is not, so the recording goes from the one to
// the other.
TEST(ChannelOutput, TheTapsGetADelayingEffectsTailAndNotItsSilence) {
    Delay delay;
    LeftTap tap;
    audio::OutputChain chain{{&delay}, {&tap}, kDelayFrames};
    ChannelOutput output;
    output.ExchangeChain(&chain);
    constexpr std::size_t kQueued = 4 * kBlock;
    queue(output, kQueued, 0.5f);
    output.Play(false);
    render(output, 12);
    queue(output, kQueued, 0.5f);
    render(output, 12);
    // The delay's first frames, then both audios whole, faded at their ends.
    ASSERT_EQ(tap.left.size(), kDelayFrames + 2 * kQueued);
    EXPECT_EQ(std::count(tap.left.begin() + kDelayFrames, tap.left.end(), 0.0f), 0);
    const std::vector<float> audio(tap.left.begin() + kDelayFrames, tap.left.end());
    EXPECT_LE(largestStep(audio), 1.01f * 0.5f / audio::kVolumeRampFrames);
}

TEST(ChannelOutput, AtASpliceTheOldAudioFadesOutAndTheNewIn) {
    ChannelOutput output;
    constexpr float kLevel = 0.5f;
    constexpr std::size_t kOld = 4 * kBlock;
    queue(output, kOld, kLevel);
    output.MarkSplice();
    queue(output, 4 * kBlock, kLevel);
    output.Play(false);
    const std::vector<float> out = render(output, 6);
    const float step = 1.01f * kLevel / audio::kVolumeRampFrames;
    EXPECT_LE(largestStep(out), step);
    EXPECT_FLOAT_EQ(out[kOld - audio::kVolumeRampFrames - 1], kLevel);
    EXPECT_LE(out[kOld - 1], step);
    EXPECT_LE(out[kOld], 2 * step);
    EXPECT_FLOAT_EQ(out[kOld + audio::kVolumeRampFrames], kLevel);
}

TEST(ChannelOutput, TheHistoryFallsSilentWhileHeld) {
    ChannelOutput output;
    queue(output, 40 * kBlock, 0.5f);
    output.Play(false);
    render(output, 4);
    std::vector<float> latest(2 * audio::PlayHistory::kMaxReadFrames);
    output.History().Latest(latest.data(), audio::PlayHistory::kMaxReadFrames);
    EXPECT_EQ(latest.back(), 0.5f);
    ASSERT_TRUE(output.Pause());
    render(output, 12);
    output.History().Latest(latest.data(), audio::PlayHistory::kMaxReadFrames);
    EXPECT_EQ(*std::max_element(latest.begin(), latest.end()), 0.0f);
    EXPECT_GT(output.QueuedFrames(), 30 * kBlock); // held, not played
}

TEST(ChannelOutput, ARestartOrAPlayAfterAStopDropsTheQueuedAudio) {
    ChannelOutput output;
    queue(output, 1000, 0.5f);
    output.Play(true);
    render(output, 1);
    EXPECT_EQ(output.PlayedFrames(), 0u);
    EXPECT_EQ(output.QueuedFrames(), 0u);

    queue(output, 1000, 0.5f);
    output.Stop();
    output.Play(false);
    render(output, 1);
    EXPECT_EQ(output.QueuedFrames(), 0u);
    // A hold keeps it.
    queue(output, 1000, 0.5f);
    EXPECT_TRUE(output.Pause());
    output.Play(false);
    render(output, 1);
    EXPECT_EQ(output.QueuedFrames(), 1000u - kBlock);
}

TEST(ChannelOutput, EffectsRunInOrderBeforeTheHistoryAndTaps) {
    struct Scale final : audio::OutputEffect {
        float factor;
        explicit Scale(float f) : factor(f) {}
        void Process(float *frames, std::size_t count) noexcept override {
            for (std::size_t i = 0; i < count * 2; ++i)
                frames[i] *= factor;
        }
    };
    struct Offset final : audio::OutputEffect {
        void Process(float *frames, std::size_t count) noexcept override {
            for (std::size_t i = 0; i < count * 2; ++i)
                frames[i] += 0.25f;
        }
    };
    struct Capture final : audio::OutputTap {
        std::vector<float> seen;
        void Played(const float *frames, std::size_t count) noexcept override {
            seen.assign(frames, frames + count * 2);
        }
    };
    Scale half(0.5f);
    Offset offset;
    Capture tap;
    audio::OutputChain chain{{&half, &offset}, {&tap}};

    ChannelOutput output;
    EXPECT_EQ(output.ExchangeChain(&chain), nullptr);
    queue(output, 4 * kBlock, 1.0f); // far from running out
    output.Play(false);
    render(output, 1);
    // Scale first, then offset: 1.0 * 0.5 + 0.25.
    ASSERT_EQ(tap.seen.size(), kBlock * 2);
    EXPECT_FLOAT_EQ(tap.seen.front(), 0.75f);
    float latest[8];
    output.History().Latest(latest, 4);
    EXPECT_FLOAT_EQ(latest[7], 0.75f);
    EXPECT_EQ(output.ExchangeChain(nullptr), &chain);
}

// Queues `frames` frames whose value tells their place: frame i is
// (first + i) / 65536 on both channels.
void queueCounting(ChannelOutput &output, std::size_t first, std::size_t frames) {
    std::vector<float> pcm;
    for (std::size_t i = 0; i < frames; ++i)
        pcm.insert(pcm.end(), 2, static_cast<float>(first + i) / 65536.0f);
    const std::atomic<bool> abort{false};
    ASSERT_TRUE(output.WriteFrames(pcm.data(), frames, abort));
}

void rewind(ChannelOutput &output, std::size_t blocks) {
    std::vector<float> scratch(audio::kMaxRenderFrames * 2);
    ASSERT_EQ(output.Rewindable(blocks * kBlock), blocks * kBlock);
    output.Rewind(blocks * kBlock, scratch.data());
}

TEST(ChannelOutput, ARewindRendersTheSameAudioAgainWhereNothingChanged) {
    struct Case {
        const char *name;
        bool delay; // an effect whose delay line must go on from the rewind's point
    };
    for (const Case &c : {Case{"plain", false}, Case{"with a delaying effect", true}}) {
        SCOPED_TRACE(c.name);
        ChannelOutput output;
        Delay delay;
        LeftTap tap;
        audio::OutputChain chain{{}, {&tap}, 0};
        if (c.delay)
            chain.effects.push_back(&delay);
        output.ExchangeChain(&chain);
        queueCounting(output, 0, 40 * kBlock);
        output.Play(false);
        const std::vector<float> first = render(output, 12);
        rewind(output, 5);
        EXPECT_EQ(output.PlayedFrames(), 7 * kBlock);
        const std::vector<float> again = render(output, 5);
        EXPECT_TRUE(std::equal(again.begin(), again.end(), first.begin() + 7 * kBlock));
        // The taps got every frame once, in order.
        render(output, 3);
        ASSERT_EQ(tap.left.size(), 15 * kBlock);
        const std::size_t lag = c.delay ? kDelayFrames : 0;
        for (std::size_t i = lag; i < tap.left.size(); ++i)
            ASSERT_EQ(tap.left[i], static_cast<float>(i - lag) / 65536.0f) << i;
    }
}

// Plays 10 blocks of counting audio, takes the last 4 back, makes `change`
// and renders 4 blocks again: what is heard across the rewind.
std::vector<float> heardAcrossARewind(ChannelOutput &output, const std::function<void()> &change) {
    queueCounting(output, 0, 40 * kBlock);
    output.Play(false);
    std::vector<float> heard = render(output, 10);
    rewind(output, 4);
    heard.resize(6 * kBlock);
    change();
    const std::vector<float> after = render(output, 4);
    heard.insert(heard.end(), after.begin(), after.end());
    return heard;
}

TEST(ChannelOutput, WhatChangedBeforeARewindIsHeardFromItsPoint) {
    const float rampStep = 1.0f / audio::kVolumeRampFrames;
    {
        SCOPED_TRACE("a volume change glides from the rewind's point");
        ChannelOutput output;
        const std::vector<float> heard =
            heardAcrossARewind(output, [&] { output.SetVolume(0.5f); });
        EXPECT_LE(largestStep(heard), rampStep * 1.01f);
        EXPECT_FLOAT_EQ(heard.back(), 0.5f * static_cast<float>(10 * kBlock - 1) / 65536.0f);
    }
    {
        SCOPED_TRACE("a hold fades out there, and playing goes on from the frame after the fade");
        ChannelOutput output;
        const std::vector<float> heard =
            heardAcrossARewind(output, [&] { ASSERT_TRUE(output.Pause()); });
        EXPECT_LE(largestStep(heard), rampStep * 1.01f);
        EXPECT_EQ(heard.back(), 0.0f);
        const uint64_t position = output.PlayedFrames();
        EXPECT_NEAR(static_cast<double>(position), 6.0 * kBlock + audio::kVolumeRampFrames, 1.0);
        output.Play(false);
        const std::vector<float> resumed = render(output, 4);
        // Fading in from the next frame on, nothing skipped or repeated.
        EXPECT_FLOAT_EQ(resumed.back() * 65536.0f, static_cast<float>(position + 4 * kBlock - 1));
    }
}

TEST(ChannelOutput, ARewindNeverReachesPastARestartOrAMove) {
    std::vector<float> scratch(audio::kMaxRenderFrames * 2);
    ChannelOutput output;
    // Before its first render a channel sounded nothing: any amount.
    EXPECT_EQ(output.Rewindable(100 * kBlock), 100 * kBlock);
    queueCounting(output, 0, 40 * kBlock);
    output.Play(false);
    render(output, 3);
    output.Play(true); // drops what is queued, at the next render
    queueCounting(output, 0, 40 * kBlock);
    render(output, 3);
    EXPECT_EQ(output.Rewindable(100 * kBlock), 2 * kBlock);
    // Whole renders only.
    EXPECT_EQ(output.Rewindable(kBlock + kBlock / 2), kBlock);
    output.ForgetRenders();
    EXPECT_EQ(output.Rewindable(100 * kBlock), 0u);
    render(output, 1);
    EXPECT_EQ(output.Rewindable(100 * kBlock), kBlock);
}

TEST(ChannelOutput, TheDecoderWaitsForRoomAndAnAbortEndsTheWait) {
    ChannelOutput output;
    queue(output, audio::kPcmAheadFrames + audio::kRewindFrames, 0.1f); // full
    std::atomic<bool> abort{false};
    std::atomic<bool> returned{false};
    bool wrote = true;
    std::thread producer([&] {
        const std::vector<float> more(2 * 64, 0.1f);
        wrote = output.WriteFrames(more.data(), 64, abort);
        returned = true;
    });
    abort = true;
    output.WakeProducer();
    producer.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(wrote);
}

TEST(PlayHistory, KeepsTheNewestFramesOldestFirst) {
    audio::PlayHistory history;
    float out[8];
    history.Latest(out, 4);
    for (float v : out)
        EXPECT_EQ(v, 0.0f); // nothing played yet
    constexpr int kAppended = audio::PlayHistory::kFrames + 5000;
    std::vector<float> frames;
    for (int i = 0; i < kAppended; ++i) {
        frames.push_back(static_cast<float>(i));
        frames.push_back(static_cast<float>(-i));
    }
    history.Append(frames.data(), kAppended); // wraps around
    history.Latest(out, 4);
    const auto last = static_cast<float>(kAppended - 1);
    EXPECT_EQ(std::vector<float>(out, out + 8),
              (std::vector<float>{last - 3, 3 - last, last - 2, 2 - last, last - 1, 1 - last, last,
                                  -last}));
    EXPECT_EQ(history.Written(), static_cast<uint64_t>(kAppended));
    // What is heard now, with 10 frames still on their way.
    history.Latest(out, 2, 10);
    EXPECT_EQ(std::vector<float>(out, out + 4),
              (std::vector<float>{last - 11, 11 - last, last - 10, 10 - last}));
    // Before the first frame: silence.
    audio::PlayHistory young;
    young.Append(frames.data(), 3);
    young.Latest(out, 4, 2);
    EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PlayHistory, SilenceIsWrittenUntilTheWholeHistoryIsSilent) {
    audio::PlayHistory history;
    const std::vector<float> sound(2 * 100, 0.5f);
    history.Append(sound.data(), 100);
    history.AppendSilence(50);
    float out[2 * 200];
    history.Latest(out, 200);
    EXPECT_EQ(out[2 * 149], 0.5f);
    EXPECT_EQ(out[2 * 150], 0.0f);
    EXPECT_EQ(history.Written(), 150u);
    // Written while less than the whole history is silent.
    constexpr std::size_t kWrites = (audio::PlayHistory::kFrames - 50 + 999) / 1000;
    for (std::size_t i = 0; i < kWrites + 5; ++i)
        history.AppendSilence(1000);
    // Silent through: nothing more to write.
    EXPECT_EQ(history.Written(), 150u + kWrites * 1000);
    history.Append(sound.data(), 100);
    history.AppendSilence(10);
    EXPECT_EQ(history.Written(), 260u + kWrites * 1000);
}

// Whether `out` (interleaved, `frames` frames) is what a reader may see of
// a history fed frames 1, 2, 3, ... (left n, right -n): leading silence
// before frame 1, then consecutive frames.
bool wholeRun(const std::vector<float> &out, std::size_t frames) {
    std::size_t first = 0;
    while (first < frames && out[2 * first] == 0.0f && out[2 * first + 1] == 0.0f)
        ++first;
    if (first == frames)
        return true;
    if (first > 0 && out[2 * first] != 1.0f)
        return false;
    for (std::size_t i = first; i < frames; ++i) {
        const float expected = out[2 * first] + static_cast<float>(i - first);
        if (out[2 * i] != expected || out[2 * i + 1] != -expected)
            return false;
    }
    return true;
}

// Each append overwrites the whole history while readers copy from it, the
// newest frames or frames as far back as a sound server may hold. After each
// append the writer waits for one read that was not overwritten, so that
// reads keep landing both inside and between appends.
TEST(PlayHistory, ReadsRacingWholeHistoryAppendsAreNeverTorn) {
    audio::PlayHistory history;
    constexpr std::size_t kAppendFrames = audio::PlayHistory::kFrames;
    // Frame numbers stay below 2^24, where floats still count in ones.
    constexpr int kAppends = (1 << 24) / static_cast<int>(kAppendFrames) - 1;
    constexpr std::size_t kRead = audio::PlayHistory::kMaxReadFrames;
    std::atomic<int> intactReads{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> block(2 * kAppendFrames);
        float next = 1.0f;
        for (int a = 0; a < kAppends; ++a) {
            for (std::size_t i = 0; i < kAppendFrames; ++i, next += 1.0f) {
                block[2 * i] = next;
                block[2 * i + 1] = -next;
            }
            history.Append(block.data(), kAppendFrames);
            const int seen = intactReads.load();
            while (intactReads.load() == seen)
                std::this_thread::yield();
        }
        done = true;
    });
    int torn = 0;
    int silentFailures = 0;
    std::vector<float> out(2 * kRead);
    for (std::size_t reads = 0; !done; ++reads) {
        const std::size_t back = reads % 2 == 0 ? 0 : audio::PlayHistory::kMaxBackFrames;
        if (history.Latest(out.data(), kRead, back)) {
            torn += !wholeRun(out, kRead);
            ++intactReads;
        } else {
            // Given up on: silence, never a torn block.
            ++silentFailures;
            torn += std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; });
        }
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << intactReads.load() << " reads, " << silentFailures
                       << " given up";
}

TEST(Mixer, AddsTheChannelsOfItsDeviceOnly) {
    audio::Mixer mixer;
    ChannelOutput a, b, elsewhere;
    for (ChannelOutput *c : {&a, &b, &elsewhere}) {
        queue(*c, 3 * audio::kVolumeRampFrames, 0.25f); // beyond the first render's fade-out
        c->Play(false);
    }
    a.device = 3;
    b.device = 3;
    elsewhere.device = 4;
    mixer.Attach(0, &a);
    mixer.Attach(7, &b);
    mixer.Attach(9, &elsewhere);
    std::vector<float> out(2 * 2 * audio::kVolumeRampFrames);
    std::vector<float> scratch(2 * audio::kMaxRenderFrames);
    mixer.Render(3, out.data(), 2 * audio::kVolumeRampFrames, scratch.data());
    EXPECT_FLOAT_EQ(out.back(), 0.5f);
    EXPECT_EQ(elsewhere.PlayedFrames(), 0u);
    mixer.Detach(7);
    std::fill(out.begin(), out.end(), 1.0f);
    mixer.Render(3, out.data(), 2 * audio::kVolumeRampFrames, scratch.data());
    EXPECT_EQ(b.PlayedFrames(), 2 * audio::kVolumeRampFrames);
    EXPECT_EQ(out.back(), 0.0f); // `a` has run dry; the block is cleared, not added to
}

TEST(Mixer, RewindsEveryChannelOfTheDeviceByTheSameFrames) {
    audio::Mixer mixer;
    ChannelOutput a, b;
    for (ChannelOutput *c : {&a, &b}) {
        queueCounting(*c, 0, 40 * kBlock);
        c->Play(false);
        c->device = 2;
    }
    mixer.Attach(0, &a);
    std::vector<float> out(2 * kBlock);
    std::vector<float> scratch(2 * audio::kMaxRenderFrames);
    for (int i = 0; i < 4; ++i)
        mixer.Render(2, out.data(), kBlock, scratch.data());
    mixer.Attach(1, &b); // joins later: nothing of it before
    b.Play(true);
    for (int i = 0; i < 4; ++i)
        mixer.Render(2, out.data(), kBlock, scratch.data());
    b.Play(true); // a restart: `b` cannot go back past the render that drops
    for (int i = 0; i < 2; ++i)
        mixer.Render(2, out.data(), kBlock, scratch.data());
    EXPECT_EQ(mixer.Rewind(2, 6 * kBlock, scratch.data()), kBlock);
    EXPECT_EQ(a.PlayedFrames(), 9 * kBlock);
    EXPECT_EQ(mixer.Rewind(2, 6 * kBlock, scratch.data()), 0u);
}

TEST(HandleTable, HandlesAreNeverReusedAndStaleOnesFindNothing) {
    using Table = audio::HandleTable<std::unique_ptr<int>, 2>;
    Table table(1);
    Table other(2);
    std::vector<uint32_t> seen;
    for (int i = 0; i < 10; ++i) {
        auto item = std::make_unique<int>(i);
        const uint32_t handle = table.Insert(item);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), handle), seen.end());
        EXPECT_EQ(**table.Find(handle), i);
        EXPECT_EQ(other.Find(handle), nullptr); // another kind
        EXPECT_NE(table.Remove(handle), std::nullopt);
        EXPECT_EQ(table.Find(handle), nullptr);
        EXPECT_EQ(table.Remove(handle), std::nullopt);
        seen.push_back(handle);
    }
    EXPECT_EQ(table.Find(0), nullptr);

    auto a = std::make_unique<int>(1);
    auto b = std::make_unique<int>(2);
    auto c = std::make_unique<int>(3);
    EXPECT_NE(table.Insert(a), 0u);
    EXPECT_NE(table.Insert(b), 0u);
    EXPECT_EQ(table.Insert(c), 0u); // full: the caller keeps it
    EXPECT_NE(c, nullptr);
}

TEST(HandleTable, RemovesEveryValueThatMatches) {
    audio::HandleTable<int, 8> table(1);
    std::vector<uint32_t> handles;
    for (int owner : {7, 8, 7, 9, 7}) {
        handles.push_back(table.Insert(owner));
        ASSERT_NE(handles.back(), 0u);
    }
    table.RemoveIf([](int owner) { return owner == 7; });
    std::vector<int> left;
    for (uint32_t handle : handles) {
        if (const int *owner = table.Find(handle))
            left.push_back(*owner);
    }
    EXPECT_EQ(left, (std::vector<int>{8, 9}));
}

TEST(HandleTable, RetiresASlotWhoseGenerationsRunOut) {
    audio::HandleTable<int, 1> table(1);
    uint32_t last = 0;
    for (uint32_t g = 1; g <= audio::HandleTable<int, 1>::kMaxGeneration; ++g) {
        int item = 0;
        last = table.Insert(item);
        ASSERT_NE(last, 0u);
        table.Remove(last);
    }
    int item = 0;
    EXPECT_EQ(table.Insert(item), 0u);
}

} // namespace
