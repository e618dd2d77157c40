// Loudness levelling through audio.h, on the null device, against a
// loopback station: measured while it plays, and remembered for the next
// play of the station, which starts at its level.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "audio/audio.h"
#include "tests/audio/stream_test_support.h"
#include "tests/support/radio_server.h"

namespace {

using namespace std::chrono_literals;
using streamtest::WaitFor;
using testsupport::RadioServer;
using testsupport::RadioStream;

class LevellingStreamTest : public streamtest::NullDeviceTest {};

// The loudness of the station's tone, as libebur128 measures it.
double toneLufs(const testsupport::Tone &tone) {
    constexpr std::size_t kFrames = 44100 * 3;
    std::vector<float> s(2 * kFrames);
    for (std::size_t n = 0; n < kFrames; ++n)
        s[2 * n] = s[2 * n + 1] =
            static_cast<float>(tone.amplitude * std::sin(2 * std::numbers::pi * tone.hz *
                                                         static_cast<double>(n) / 44100.0));
    ebur128_state *meter = ebur128_init(2, 44100, EBUR128_MODE_I);
    ebur128_add_frames_float(meter, s.data(), kFrames);
    double lufs = 0;
    ebur128_loudness_global(meter, &lufs);
    ebur128_destroy(&meter);
    return lufs;
}

// Frees the channel when it goes, however the test ends: before the tap
// declared ahead of it, which the output must no longer feed.
struct Freed {
    explicit Freed(uint32_t freed) : channel(freed) {}
    ~Freed() { BASS_StreamFree(channel); }
    Freed(const Freed &) = delete;
    Freed &operator=(const Freed &) = delete;
    uint32_t channel;
};

float attribute(uint32_t channel, uint32_t attrib) {
    float value = NAN;
    EXPECT_TRUE(BASS_ChannelGetAttribute(channel, attrib, &value)) << attrib;
    return value;
}

// Plays `channel` levelled until its first measure, which `measured` gets;
// false when none came.
bool playUntilMeasured(uint32_t channel, float &measured) {
    if (!BASS_ChannelSetAttribute(channel, BASS_ATTRIB_LEVELLING, 1) ||
        !BASS_ChannelPlay(channel, false))
        return false;
    return WaitFor(
        [&] {
            return BASS_ChannelGetAttribute(channel, BASS_ATTRIB_LEVELLING_LOUDNESS, &measured);
        },
        15s);
}

TEST_F(LevellingStreamTest, MeasuresAStationAndItsNextPlayStartsAtTheTarget) {
    RadioServer server;
    RadioStream stream;
    stream.tone.amplitude = 0.05;
    const double station = toneLufs(stream.tone); // about -26.7 LUFS
    const std::string url = server.AddStream("/quiet", stream);

    const uint32_t first = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(first, 0u);
    const Freed freedFirst(first);
    float measured = NAN;
    ASSERT_TRUE(playUntilMeasured(first, measured));
    EXPECT_NEAR(measured, station, 1.0);
    EXPECT_NEAR(attribute(first, BASS_ATTRIB_LEVELLING_GAIN), -18.0 - static_cast<double>(measured),
                1.0);
    ASSERT_TRUE(BASS_StreamFree(first));

    // The next play, given what was measured, is at the target from its
    // first second.
    streamtest::CaptureTap tap;
    const uint32_t second = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(second, 0u);
    const Freed freedSecond(second);
    ASSERT_TRUE(tap.AttachTo(second));
    ASSERT_TRUE(BASS_ChannelSetAttribute(second, BASS_ATTRIB_LEVELLING_LOUDNESS, measured));
    ASSERT_TRUE(BASS_ChannelSetAttribute(second, BASS_ATTRIB_LEVELLING, 1));
    EXPECT_NEAR(attribute(second, BASS_ATTRIB_LEVELLING_GAIN),
                -18.0 - static_cast<double>(measured), 1e-4);
    ASSERT_TRUE(BASS_ChannelPlay(second, false));
    ASSERT_TRUE(WaitFor([&] { return tap.TakeLeft().size() >= 44100; }, 10s));
    std::vector<float> firstSecond = tap.TakeLeft();
    firstSecond.resize(44100);
    // The start's 10 ms fade-in aside; a sine's peak is its RMS times √2.
    const double levelDb = 20 * std::log10(streamtest::Rms(firstSecond, 441) * std::numbers::sqrt2 /
                                           stream.tone.amplitude);
    EXPECT_NEAR(station + levelDb, -18.0, 1.0);
    ASSERT_TRUE(BASS_StreamFree(second));

    EXPECT_FALSE(BASS_ChannelSetAttribute(second, BASS_ATTRIB_LEVELLING, 1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

// A dropped connection keeps the measure and the gain: the station comes
// back at its level, not from 0 dB.
TEST_F(LevellingStreamTest, AReconnectionKeepsTheGain) {
    RadioServer server;
    RadioStream stream;
    stream.tone.amplitude = 0.05;
    stream.fault = testsupport::Fault::DropAfter;
    stream.fault_after_bytes = 80000; // five seconds at 128 kbps
    const std::string url = server.AddStream("/drops", stream);
    const uint32_t channel = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(channel, 0u);
    const Freed freed(channel);
    float measured = NAN;
    ASSERT_TRUE(playUntilMeasured(channel, measured));
    const float before = attribute(channel, BASS_ATTRIB_LEVELLING_GAIN);
    stream.fault = testsupport::Fault::None;
    server.AddStream("/drops", stream);

    // Through the drop and a second of the new connection's audio.
    float lowest = before;
    ASSERT_TRUE(WaitFor(
        [&] {
            lowest = std::min(lowest, attribute(channel, BASS_ATTRIB_LEVELLING_GAIN));
            return server.RequestTimes("/drops").size() >= 2;
        },
        15s));
    const double at = streamtest::PlayedSeconds(channel);
    ASSERT_TRUE(WaitFor([&] {
        lowest = std::min(lowest, attribute(channel, BASS_ATTRIB_LEVELLING_GAIN));
        return streamtest::PlayedSeconds(channel) > at + 1.0;
    }));
    EXPECT_GT(lowest, before - 1.0f);
    EXPECT_NEAR(attribute(channel, BASS_ATTRIB_LEVELLING_LOUDNESS), measured, 1.0f);
    EXPECT_TRUE(BASS_StreamFree(channel));
}

} // namespace
