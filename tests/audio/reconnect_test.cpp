// A stream channel that loses its connection: it connects again with a
// back-off, on the same handle, while it plays; through audio.h on the null
// device against the loopback radio server, which drops, refuses and comes
// back on request. Also the pure parts: the pipe's segments and the idle rule.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "audio/audio.h"
#include "audio/base/byte_pipe.h"
#include "audio/decode/stream_decoder.h"
#include "audio/net/http_stream.h"
#include "audio/net/retry_pace.h"
#include "tests/audio/decoded_file.h"
#include "tests/audio/stream_test_support.h"
#include "tests/support/encoded_audio.h"
#include "tests/support/radio_server.h"

namespace {

using namespace streamtest;
using testsupport::AudioCodec;
using testsupport::Fault;
using testsupport::RadioServer;
using testsupport::RadioStream;
using Clock = std::chrono::steady_clock;

TEST(BytePipe, HandsTheReaderEachSegmentThenItsEnd) {
    audio::BytePipe pipe(64);
    const std::vector<uint8_t> first{1, 2, 3};
    const std::vector<uint8_t> second{4, 5};
    ASSERT_TRUE(pipe.Write(first));
    pipe.EndSegment();
    pipe.EndSegment(); // nothing since the last boundary: no empty segment
    ASSERT_TRUE(pipe.Write(second));
    pipe.Close();

    std::vector<uint8_t> out(16);
    std::size_t got = 0;
    ASSERT_EQ(pipe.Read(out, got), audio::BytePipe::ReadResult::Data);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(got)), first);
    EXPECT_EQ(pipe.Read(out, got), audio::BytePipe::ReadResult::SegmentEnd);
    ASSERT_EQ(pipe.Read(out, got), audio::BytePipe::ReadResult::Data);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(got)), second);
    EXPECT_EQ(pipe.Read(out, got), audio::BytePipe::ReadResult::End);
}

// The network thread's rest between reads: it lasts until its deadline
// while the decoder has bytes in hand, and ends at once when the decoder
// waits for bytes (before the rest or during it) or the channel is freed.
TEST(BytePipe, ARestEndsAtItsDeadlineOrWhenTheReaderRunsDry) {
    using namespace std::chrono_literals;
    const struct {
        const char *name;
        bool readerWaits;
        bool freed;
        bool restedOn; // Rest's answer: false once aborted
    } cases[] = {
        {"the reader has bytes in hand: until the deadline", false, false, true},
        {"the reader waits for bytes: at once", true, false, true},
        {"the channel is freed: at once, aborted", false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        audio::BytePipe pipe(64);
        std::thread other;
        if (c.readerWaits)
            other = std::thread([&pipe] {
                std::vector<uint8_t> out(16);
                std::size_t got = 0;
                pipe.Read(out, got);
            });
        if (c.freed)
            other = std::thread([&pipe] {
                std::this_thread::sleep_for(20ms);
                pipe.Abort();
            });
        const bool untilDeadline = !c.readerWaits && !c.freed;
        const auto deadline = Clock::now() + (untilDeadline ? 100ms : 60s);
        auto rest = std::async(std::launch::async, [&] { return pipe.Rest(deadline); });
        const bool ended = rest.wait_for(20s) == std::future_status::ready;
        EXPECT_TRUE(ended);
        if (!ended)
            pipe.Abort();
        EXPECT_EQ(rest.get(), c.restedOn);
        if (untilDeadline) {
            EXPECT_GE(Clock::now(), deadline);
        }
        if (c.readerWaits)
            pipe.Write(std::vector<uint8_t>{1}); // what it waited for
        if (other.joinable())
            other.join();
    }
}

TEST(IdleWatch, CountsOnlyTheTimeAtTheSocket) {
    using namespace std::chrono;
    const Clock::time_point t0{};
    const auto limit = audio::kIdleTimeout;
    const struct {
        const char *name;
        bool away;     // the thread left the socket at t0 (its pipe full)
        hours awayFor; // and came back this much later
        seconds after; // asked this long after it came back (or after t0)
        bool quiet;
    } cases[] = {
        {"bytes just arrived", false, hours{0}, seconds{0}, false},
        {"quiet a little less than the limit", false, hours{0}, limit - seconds{1}, false},
        {"quiet for the limit", false, hours{0}, limit, true},
        {"held for an hour, just back", true, hours{1}, seconds{1}, false},
        {"held for an hour, then quiet for the limit", true, hours{1}, limit, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        audio::IdleWatch watch(limit);
        watch.Heard(t0);
        Clock::time_point back = t0;
        if (c.away) {
            watch.Away();
            EXPECT_FALSE(watch.Quiet(t0 + c.awayFor)); // away: never quiet
            back = t0 + c.awayFor;
            watch.Back(back);
        }
        EXPECT_EQ(watch.Quiet(back + c.after), c.quiet);
    }
}

TEST(SegmentFade, DropsTheDecodersFirstFrameAndSilenceThenRisesOverTenMilliseconds) {
    audio::SegmentFade fade;
    std::vector<float> untouched(8, 0.5f);
    EXPECT_EQ(fade.Apply(untouched).size(), 8u); // no new connection yet
    EXPECT_EQ(untouched, std::vector<float>(8, 0.5f));

    fade.Start();
    std::vector<float> warmUp(2 * 1152, 0.001f); // near silence
    EXPECT_TRUE(fade.Apply(warmUp).empty());
    constexpr std::size_t kSilent = 100;
    constexpr std::size_t kFrames = kSilent + audio::kSegmentFadeFrames + 50;
    std::vector<float> frames(2 * kFrames, 1.0f);
    std::fill(frames.begin(), frames.begin() + 2 * kSilent, 0.0f);
    // In pieces, as the decoder hands them over.
    std::vector<float> queued;
    for (std::size_t at = 0; at < frames.size(); at += 2 * 64) {
        const auto piece = fade.Apply(
            std::span(frames).subspan(at, std::min<std::size_t>(2 * 64, frames.size() - at)));
        queued.insert(queued.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(queued.size(), 2 * (kFrames - kSilent));
    for (std::size_t i = 0; i < kFrames - kSilent; ++i) {
        SCOPED_TRACE(i);
        const float expected =
            std::min(1.0f, static_cast<float>(i) / static_cast<float>(audio::kSegmentFadeFrames));
        EXPECT_FLOAT_EQ(queued[2 * i], expected);
        EXPECT_FLOAT_EQ(queued[2 * i + 1], expected);
    }

    // Silence longer than a decoder's start is the station's: it stays.
    fade.Start();
    fade.Apply(warmUp);
    std::vector<float> quiet(2 * 2 * audio::kMaxLeadingSilenceFrames, 0.0f);
    EXPECT_EQ(fade.Apply(quiet).size(), 2 * audio::kMaxLeadingSilenceFrames);
}

uint32_t open(const std::string &url) {
    return BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr);
}

uint32_t reconnects(uint32_t channel, std::string *reason = nullptr) {
    const char *text = nullptr;
    const uint32_t count = BASS_StreamGetReconnects(channel, &text);
    if (reason != nullptr)
        *reason = text != nullptr ? text : "(null)";
    return count;
}

// A station that drops every connection after `bytes` of audio (128 kbps:
// 16000 bytes a second).
RadioStream dropping(std::size_t bytes) {
    RadioStream stream;
    stream.fault = Fault::DropAfter;
    stream.fault_after_bytes = bytes;
    return stream;
}

class ReconnectTest : public streamtest::NullDeviceTest {
protected:
    std::size_t requests(const std::string &path) const { return server.RequestTimes(path).size(); }

    RadioServer server;
};

// The last half second `tap` took, on the left, is the station's tone at
// its level.
void ExpectTheToneAtTheEnd(CaptureTap &tap) {
    const std::vector<float> left = tap.TakeLeft();
    ASSERT_GT(left.size(), 22050u);
    const std::size_t from = left.size() - 22050;
    EXPECT_NEAR(Rms(left, from), testsupport::kToneAmplitude / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(ToneHz(left, from), testsupport::kToneHz, 10.0);
}

TEST_F(ReconnectTest, ADroppedStreamResumesOnTheSameHandle) {
    const uint32_t channel = open(server.AddStream("/live", dropping(32000)));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelSetAttribute(channel, BASS_ATTRIB_VOL, 0.5f));
    CaptureTap tap;
    ASSERT_TRUE(tap.AttachTo(channel));
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    // Down when the player comes back: it says why while it waits.
    server.Remove("/live");
    EXPECT_TRUE(WaitFor([&] { return BASS_ChannelIsActive(channel) == BASS_ACTIVE_STALLED; }, 10s));
    std::string reason;
    EXPECT_TRUE(WaitFor(
        [&] { return reconnects(channel, &reason) >= 1 && reason == "HTTP/1.1 404 Not Found"; }));
    const double before = PlayedSeconds(channel);

    server.AddStream("/live", RadioStream{}); // up again
    EXPECT_TRUE(WaitFor([&] { return BASS_ChannelIsActive(channel) == BASS_ACTIVE_PLAYING; }, 20s));
    EXPECT_EQ(reconnects(channel, &reason), 0u);
    EXPECT_EQ(reason, "");
    EXPECT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > before + 1.0; }));
    float volume = 0.0f;
    EXPECT_TRUE(BASS_ChannelGetAttribute(channel, BASS_ATTRIB_VOL, &volume));
    EXPECT_EQ(volume, 0.5f);
    // What plays after the outage is the station's tone again.
    ExpectTheToneAtTheEnd(tap);
    EXPECT_TRUE(BASS_StreamFree(channel));
}

// The largest magnitude of `samples` in [from, to).
float peakOf(const std::vector<float> &samples, std::size_t from, std::size_t to) {
    float peak = 0.0f;
    for (std::size_t i = from; i < to && i < samples.size(); ++i)
        peak = std::max(peak, std::abs(samples[i]));
    return peak;
}

// The longest run of digital silence in `samples` from `from` on.
std::size_t longestSilence(const std::vector<float> &samples, std::size_t from) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (std::size_t i = from; i < samples.size(); ++i) {
        run = samples[i] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Whether the spectrum of what `channel` sounds is silent.
bool spectrumSilent(uint32_t channel) {
    std::array<float, 512> bins{};
    if (BASS_ChannelGetData(channel, bins.data(), BASS_DATA_FFT1024) == 0)
        return false;
    return *std::max_element(bins.begin(), bins.end()) == 0.0f;
}

// An outage long enough for everything queued to play out.
struct SilenceCase {
    const char *name;
    RadioStream first; // the station until the outage
    bool down;         // no answer from the station during the outage
};

void PrintTo(const SilenceCase &c, std::ostream *os) {
    *os << c.name;
}

class AfterAnOutage : public ReconnectTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(AfterAnOutage, TheOldAudioFadesOutAndTheNewFadesInWithNoHole) {
    const SilenceCase &c = GetParam();
    const uint32_t channel = open(server.AddStream("/live", c.first));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    CaptureTap tap; // what the encoders record, too
    ASSERT_TRUE(tap.AttachTo(channel));
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    ASSERT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > 0.5; }));
    EXPECT_FALSE(spectrumSilent(channel));
    if (c.down)
        server.Remove("/live");
    ASSERT_TRUE(WaitFor([&] { return BASS_ChannelIsActive(channel) == BASS_ACTIVE_STALLED; }, 10s));
    // Nothing is heard, and the spectrum shows it.
    EXPECT_TRUE(WaitFor([&] { return spectrumSilent(channel); }, 1s));
    const std::size_t oldEnd = tap.TakeLeft().size();
    ASSERT_GT(oldEnd, audio::kVolumeRampFrames);

    // Up again, for the next connection (a stalled one ends once it has
    // been quiet for the idle limit).
    server.AddStream("/live", RadioStream{});
    ASSERT_TRUE(WaitFor([&] { return BASS_ChannelIsActive(channel) == BASS_ACTIVE_PLAYING; }, 20s));
    const double back = PlayedSeconds(channel);
    ASSERT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > back + 1.0; }));
    ASSERT_TRUE(BASS_StreamFree(channel));
    const std::vector<float> left = tap.TakeLeft();
    ASSERT_GT(left.size(), oldEnd + 22050);

    const auto ramp = [](std::size_t frames) {
        return 1.05f * static_cast<float>(testsupport::kToneAmplitude) *
               static_cast<float>(frames) / static_cast<float>(audio::kVolumeRampFrames);
    };
    // The old audio fades out to its last frame.
    for (std::size_t k = 0; k < audio::kVolumeRampFrames; ++k)
        ASSERT_LE(std::abs(left[oldEnd - 1 - k]), ramp(k + 1)) << k << " frames before its end";
    // The new rises from silence, at once: no snippet of the old, no hole.
    for (std::size_t k = 0; k < audio::kVolumeRampFrames; ++k)
        ASSERT_LE(std::abs(left[oldEnd + k]), ramp(k + 1)) << k << " frames after the old end";
    EXPECT_LE(longestSilence(left, 22050), 132u); // 3 ms
    // Then it sounds on, every period of the tone at its level.
    constexpr std::size_t kPeriod = 101; // a little more than 44100 / 440
    for (std::size_t at = oldEnd + 2 * audio::kVolumeRampFrames; at + kPeriod < left.size();
         at += kPeriod)
        ASSERT_GT(peakOf(left, at, at + kPeriod), 0.8 * testsupport::kToneAmplitude)
            << (at - oldEnd) << " frames after the old end";
}

RadioStream stalling(std::size_t bytes) {
    RadioStream stream;
    stream.fault = Fault::StallAfter;
    stream.fault_after_bytes = bytes;
    return stream;
}

INSTANTIATE_TEST_SUITE_P(Kinds, AfterAnOutage,
                         ::testing::Values(SilenceCase{"station_down", dropping(24000), true},
                                           SilenceCase{"connection_stalled", stalling(24000),
                                                       false}),
                         [](const auto &c) { return std::string(c.param.name); });

TEST_F(ReconnectTest, AServerThatDropsEveryTimeIsAskedAtTheBackOffPace) {
    RadioStream flaky = dropping(8000); // half a second, then gone
    flaky.burst_bytes = 0;
    const uint32_t channel = open(server.AddStream("/flaky", flaky));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    ASSERT_TRUE(WaitFor([&] { return requests("/flaky") >= 5; }, 30s));
    const std::vector<Clock::time_point> times = server.RequestTimes("/flaky");
    for (std::size_t i = 0; i + 1 < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(times[i + 1] - times[i], audio::kRetryDelays[i]);
    }
    EXPECT_TRUE(BASS_StreamFree(channel));
}

TEST_F(ReconnectTest, APausedChannelWaitsAndItsNextPlayConnectsAgain) {
    const uint32_t channel = open(server.AddStream("/live", dropping(40000)));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    ASSERT_TRUE(BASS_ChannelPause(channel));
    ASSERT_TRUE(WaitFor([&] { return server.ActiveStreams() == 0; })); // dropped
    // Held: longer than the first two waits of the back-off, no attempt.
    EXPECT_FALSE(WaitFor([&] { return requests("/live") > 1; }, 1500ms));
    EXPECT_EQ(reconnects(channel), 0u);
    EXPECT_EQ(BASS_ChannelIsActive(channel), BASS_ACTIVE_PAUSED);

    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    EXPECT_TRUE(WaitFor([&] { return requests("/live") == 2; }));
    const double at = PlayedSeconds(channel);
    EXPECT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > at + 0.5; }));
    EXPECT_TRUE(BASS_StreamFree(channel));
}

TEST_F(ReconnectTest, BetweenTriesTheWaitForTheNextCountsDownAndAPauseHoldsIt) {
    const uint32_t channel = open(server.AddStream("/live", dropping(16000)));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    server.Remove("/live");
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    // Count and wait come from one reading: after the third failed try,
    // the wait before the fourth.
    uint32_t count = 0;
    uint32_t first_ms = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            count = BASS_StreamGetReconnects(channel, nullptr, &first_ms);
            return count == 3 && first_ms > 0;
        },
        15s));
    EXPECT_LE(first_ms, std::chrono::milliseconds(audio::kRetryDelays[3]).count());
    std::this_thread::sleep_for(200ms);
    uint32_t later_ms = 0;
    if (BASS_StreamGetReconnects(channel, nullptr, &later_ms) == 3) {
        EXPECT_LT(later_ms, first_ms);
        EXPECT_GT(later_ms, 0u);
    }

    // Held while paused: no wait counts down.
    ASSERT_TRUE(BASS_ChannelPause(channel));
    EXPECT_TRUE(WaitFor([&] {
        uint32_t wait_ms = 1;
        BASS_StreamGetReconnects(channel, nullptr, &wait_ms);
        return wait_ms == 0;
    }));
    EXPECT_TRUE(BASS_StreamFree(channel));
    uint32_t gone_ms = 1;
    EXPECT_EQ(BASS_StreamGetReconnects(channel, nullptr, &gone_ms), 0u);
    EXPECT_EQ(gone_ms, 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

struct AttemptCase {
    const char *name;
    const char *reason;
    // Makes `path` answer the way the case wants.
    void (*serve)(RadioServer &server, const std::string &path);
};

void PrintTo(const AttemptCase &c, std::ostream *os) {
    *os << c.name;
}

class FailedAttempts : public ReconnectTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(FailedAttempts, AreCountedWithTheirReasonAndRetried) {
    const AttemptCase &c = GetParam();
    const uint32_t channel = open(server.AddStream("/live", dropping(24000)));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    c.serve(server, "/live");
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    std::string reason;
    EXPECT_TRUE(
        WaitFor([&] { return reconnects(channel, &reason) >= 2 && reason == c.reason; }, 10s))
        << reason;
    EXPECT_TRUE(WaitFor([&] { return BASS_ChannelIsActive(channel) == BASS_ACTIVE_STALLED; }));
    EXPECT_TRUE(BASS_StreamFree(channel));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailedAttempts,
    ::testing::Values(AttemptCase{"not_found", "HTTP/1.1 404 Not Found",
                                  [](RadioServer &s, const std::string &path) {
                                      s.Remove(path);
                                  }},
                      AttemptCase{"garbage", "Not an MP3 stream",
                                  [](RadioServer &s, const std::string &path) {
                                      RadioStream garbage;
                                      garbage.fault = Fault::Garbage;
                                      s.AddStream(path, garbage);
                                  }},
                      AttemptCase{"another_format", "Not an MP3 stream",
                                  [](RadioServer &s, const std::string &path) {
                                      RadioStream ac3;
                                      ac3.codec = AudioCodec::Ac3;
                                      ac3.bitrate_kbps = 192;
                                      s.AddStream(path, ac3);
                                  }},
                      AttemptCase{
                          "redirect_to_a_dead_address", "Connection refused",
                          [](RadioServer &s, const std::string &path) {
                              uint16_t port = 0;
                              {
                                  testsupport::LoopbackServer closed(testsupport::HttpResponse{});
                                  port = closed.Port();
                              }
                              s.AddRedirect(path, "http://127.0.0.1:" + std::to_string(port) + "/");
                          }}),
    [](const auto &c) { return std::string(c.param.name); });

TEST_F(ReconnectTest, AStreamOfAnotherRateAndLayoutPlaysAfterTheReconnect) {
    const uint32_t channel = open(server.AddStream("/live", dropping(24000)));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    RadioStream mono;
    mono.bitrate_kbps = 64;
    mono.tone.rate_hz = 22050;
    mono.tone.channels = 1;
    server.AddStream("/live", mono);
    CaptureTap tap;
    ASSERT_TRUE(tap.AttachTo(channel));
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    ASSERT_TRUE(WaitFor([&] { return requests("/live") >= 2 && reconnects(channel) == 0; }, 10s));
    const double at = PlayedSeconds(channel);
    // Past what the first connection left in the buffers.
    ASSERT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > at + 3.5; }));
    // The new station's tone, at the output's rate, its one channel on both
    // sides at the level it has.
    ExpectTheToneAtTheEnd(tap);
    EXPECT_TRUE(BASS_StreamFree(channel));
}

TEST_F(ReconnectTest, ARecordingGoesOnAcrossDropsAndDecodes) {
    char folder[] = "/tmp/velotune-reconnect.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/across.mp3";
    const uint32_t channel = open(server.AddStream("/live", dropping(24000)));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    const uint32_t encoder =
        BASS_Encode_Start(channel, path.c_str(), BASS_ENCODE_MP3, nullptr, nullptr);
    ASSERT_NE(encoder, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    // Three drops, and audio after the third.
    ASSERT_TRUE(WaitFor([&] { return requests("/live") >= 4 && reconnects(channel) == 0; }, 20s));
    const double at = PlayedSeconds(channel);
    ASSERT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > at + 0.5; }));
    ASSERT_TRUE(BASS_ChannelPause(channel));
    const uint64_t taken = BASS_Encode_GetCount(encoder, BASS_ENCODE_COUNT_IN);
    // What was played, and no more: the outages (a second each) put nothing
    // in. The recording may lead by what the output held ahead of the ear
    // when the pause took it back; it is heard, not recorded again, on Play.
    const uint64_t played = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
    EXPECT_GE(taken, played);
    EXPECT_LT(BASS_ChannelBytes2Seconds(channel, taken - played), 0.2);
    EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_PLAYING);
    ASSERT_TRUE(BASS_Encode_Stop(channel));
    audiotest::ExpectRecording(
        path, {"mp3", taken / 8, 2 * 1152, {testsupport::kToneHz, testsupport::kToneHz}});
    EXPECT_TRUE(BASS_StreamFree(channel));
    std::filesystem::remove_all(folder);
}

struct OutageCase {
    const char *name;
    void (*serve)(RadioServer &server, const std::string &path);
    // Whether the channel is where the case wants it.
    bool (*ready)(RadioServer &server, uint32_t channel);
};

void PrintTo(const OutageCase &c, std::ostream *os) {
    *os << c.name;
}

class FreeDuringAnOutage : public ReconnectTest,
                           public ::testing::WithParamInterface<OutageCase> {};

TEST_P(FreeDuringAnOutage, ReturnsAtOnce) {
    const OutageCase &c = GetParam();
    const uint32_t channel = open(server.AddStream("/live", dropping(24000)));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    c.serve(server, "/live");
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    ASSERT_TRUE(WaitFor([&] { return c.ready(server, channel); }, 10s));
    auto freed = std::async(std::launch::async, [channel] { return BASS_StreamFree(channel); });
    // Far beyond a cancel, short of any wait of the back-off or time-out.
    ASSERT_EQ(freed.wait_for(audio::kRetryDelays[2] / 2), std::future_status::ready);
    EXPECT_TRUE(freed.get());
    EXPECT_TRUE(StreamThreadsEnded());
    EXPECT_TRUE(WaitFor([&] { return server.ActiveStreams() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, FreeDuringAnOutage,
    ::testing::Values(OutageCase{"waiting_to_try_again",
                                 [](RadioServer &s, const std::string &path) { s.Remove(path); },
                                 [](RadioServer &, uint32_t channel) {
                                     return reconnects(channel) >= 3;
                                 }},
                      OutageCase{"connecting_to_a_server_that_never_answers",
                                 [](RadioServer &s, const std::string &path) {
                                     RadioStream silent;
                                     silent.fault = Fault::NoAnswer;
                                     s.AddStream(path, silent);
                                 },
                                 [](RadioServer &s, uint32_t channel) {
                                     return reconnects(channel) >= 1 && s.ActiveStreams() == 1;
                                 }}),
    [](const auto &c) { return std::string(c.param.name); });

// The left channel of `clip` as FFmpeg decodes it from its start.
std::vector<float> decodedLeft(const std::string &clip) {
    char folder[] = "/tmp/velotune-clip.XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return {};
    const std::string path = std::string(folder) + "/clip.mp3";
    std::ofstream(path, std::ios::binary) << clip;
    const auto decoded = audiotest::DecodeFile(path);
    std::filesystem::remove_all(folder);
    std::vector<float> left;
    if (!decoded || decoded->channels != 2)
        return left;
    for (std::size_t i = 0; i < decoded->Frames(); ++i)
        left.push_back(decoded->samples[2 * i]);
    return left;
}

// The same decoder on the same frames gives the same samples; a stretch of
// the pure tone a whole second away differs by its coding noise, some 1e-4.
constexpr float kSameSample = 1e-6f;

// Where in `reference` the `length` samples of `played` from `from` are, to
// the sample.
std::optional<std::size_t> findIn(const std::vector<float> &reference,
                                  const std::vector<float> &played, std::size_t from,
                                  std::size_t length) {
    for (std::size_t at = 0; at + length <= reference.size(); ++at) {
        std::size_t i = 0;
        while (i < length && std::abs(reference[at + i] - played[from + i]) < kSameSample)
            ++i;
        if (i == length)
            return at;
    }
    return std::nullopt;
}

// The first sample of `played` from `from` on that is not the reference's
// from `at` on: where the played audio stops following it.
std::size_t followsUntil(const std::vector<float> &reference, std::size_t at,
                         const std::vector<float> &played, std::size_t from) {
    std::size_t i = from;
    while (i < played.size() && at + (i - from) < reference.size() &&
           std::abs(reference[at + (i - from)] - played[i]) < kSameSample)
        ++i;
    return i;
}

// A station that opens each connection with a burst of 64 KB, starting
// mid-frame, and drops it after half a second more. Its clip is long enough
// that no burst holds a stretch of it twice.
RadioStream station() {
    RadioStream stream;
    stream.seconds_encoded = 12.0;
    stream.burst_bytes = 65536;
    stream.station_clock = true;
    stream.start_offset_bytes = 70001; // the first burst starts at 4465
    stream.fault = Fault::DropAfter;
    stream.fault_after_bytes = 65536 + 8000;
    return stream;
}

TEST_F(ReconnectTest, AReconnectionThatReceivesWhatWasHeardGoesOnWhereItStopped) {
    const RadioStream stream = station();
    const std::vector<float> reference =
        decodedLeft(testsupport::EncodeTone(AudioCodec::Mp3, 128, stream.seconds_encoded));
    ASSERT_GT(reference.size(), 44100u * 10);
    const uint32_t channel = open(server.AddStream("/station", stream));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    CaptureTap tap;
    ASSERT_TRUE(tap.AttachTo(channel));
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    // The first two drops, the second after a wait of a second, are 4.6 s
    // and 5.1 s into what plays (a burst of 4 s came first).
    bool stalled = false;
    std::vector<float> left;
    ASSERT_TRUE(WaitFor(
        [&] {
            stalled = stalled || BASS_ChannelIsActive(channel) == BASS_ACTIVE_STALLED;
            left = tap.TakeLeft();
            return PlayedSeconds(channel) > 6.0;
        },
        15s));
    EXPECT_GE(requests("/station"), 3u);
    EXPECT_FALSE(stalled) << "the outages were heard";
    ASSERT_TRUE(BASS_StreamFree(channel));
    left = tap.TakeLeft();

    // Past the first frames (no bit reservoir yet), the played audio is the
    // clip's, sample for sample, across the reconnections.
    const std::size_t from = 44100;
    const auto at = findIn(reference, left, from, 1024);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(followsUntil(reference, *at, left, from), left.size());
}

TEST_F(ReconnectTest, AReconnectionThatDoesNotGoOnFadesIn) {
    RadioStream stream;
    stream.seconds_encoded = 12.0;
    stream.start_offset_bytes = 4465;
    stream.fault = Fault::DropAfter;
    // Each connection starts at the same place: what was heard last comes
    // only after seconds, too late to be waited for.
    stream.fault_after_bytes = 40000;
    const std::vector<float> reference =
        decodedLeft(testsupport::EncodeTone(AudioCodec::Mp3, 128, stream.seconds_encoded));
    const uint32_t channel = open(server.AddStream("/live", stream));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    CaptureTap tap;
    ASSERT_TRUE(tap.AttachTo(channel));
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    std::vector<float> left;
    ASSERT_TRUE(WaitFor(
        [&] {
            left = tap.TakeLeft();
            return requests("/live") >= 2 && PlayedSeconds(channel) > 4.5;
        },
        15s));
    ASSERT_TRUE(BASS_StreamFree(channel));
    left = tap.TakeLeft();

    const std::size_t from = 22050;
    const auto at = findIn(reference, left, from, 1024);
    ASSERT_TRUE(at.has_value());
    const std::size_t splice = followsUntil(reference, *at, left, from);
    ASSERT_LT(splice + 44100, left.size()) << "no second connection in what played";
    // The old audio fades out over 10 ms to its last frame, and the new
    // connection's rises from silence right after it.
    const auto ramp = [](std::size_t frames) {
        return 1.05f * static_cast<float>(testsupport::kToneAmplitude) *
               static_cast<float>(frames) / static_cast<float>(audio::kVolumeRampFrames);
    };
    const std::size_t fade = audio::kVolumeRampFrames - 1; // the first frame of it followed
    for (std::size_t k = 0; k < fade; ++k)
        ASSERT_LE(std::abs(left[splice + k]), ramp(fade - k)) << k << " frames into the fade-out";
    const std::size_t sound = splice + fade;
    for (std::size_t k = 0; k < audio::kSegmentFadeFrames; ++k)
        ASSERT_LE(std::abs(left[sound + k]), ramp(k + 1)) << k << " frames into the fade-in";
    // Then it is the clip's audio again, from where the connection started.
    const std::size_t later = splice + 8192;
    const auto again = findIn(reference, left, later, 1024);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(followsUntil(reference, *again, left, later), left.size());
}

} // namespace
