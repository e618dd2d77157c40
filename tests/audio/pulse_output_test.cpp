// The default device on a sound server: a private PulseAudio server with a
// null sink, whose monitor shows what the library gave it. Its own program:
// the library must find the server when the device opens.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "tests/audio/stream_test_support.h"
#include "tests/support/radio_server.h"
#include "tests/support/sound_server.h"

namespace {

using namespace std::chrono_literals;
using namespace streamtest;

// The tone's level as played (the station's tone at full volume).
constexpr float kHeard = 0.2f;
constexpr float kSilent = 0.01f;

// Waits until the recording holds `seconds` more, then the peak of those.
float peakOfNext(const testsupport::SinkRecorder &recorder, double seconds) {
    const std::size_t from = recorder.Count();
    const auto wanted = from + static_cast<std::size_t>(seconds * testsupport::kSoundServerRateHz);
    EXPECT_TRUE(WaitFor([&] { return recorder.Count() >= wanted; }, 10s));
    return testsupport::PeakOf(recorder.Samples(), from);
}

TEST(PulseOutput, PlaysPausesMutesAndMovesToTheSinkChosen) {
    testsupport::SoundServer sound(
        {testsupport::SinkSpec{"velotune", ""}, {"other", "Other_Output"}});
    ASSERT_TRUE(sound.Start()) << sound.Diagnosis();
    // setenv is not thread-safe; the library has no thread of its own yet.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    ASSERT_EQ(setenv("PULSE_SERVER", sound.Address().c_str(), 1), 0);
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    ASSERT_EQ(setenv("PULSE_SINK", "velotune", 1), 0);
    testsupport::SinkRecorder recorder(sound.Address(), "velotune");

    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr)) << sound.Diagnosis();
    DeviceInfo info{};
    ASSERT_TRUE(BASS_GetDeviceInfo(1, &info));
    EXPECT_STREQ(info.driver, "pulse");

    testsupport::RadioServer radio;
    testsupport::RadioStream station;
    station.station_clock = true;
    const std::string url = radio.AddStream("/tone.mp3", station);
    const uint32_t channel = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    ASSERT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > 1.0; }, 10s));
    EXPECT_GT(peakOfNext(recorder, 0.5), kHeard);

    // A pause takes back what the server held: the position it stops at is
    // the audio heard, and it stays while paused.
    ASSERT_TRUE(BASS_ChannelPause(channel));
    const double paused = PlayedSeconds(channel);
    std::this_thread::sleep_for(1s); // longer than the server holds
    EXPECT_LT(peakOfNext(recorder, 0.5), kSilent);
    EXPECT_EQ(PlayedSeconds(channel), paused);

    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    ASSERT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > paused + 0.5; }, 10s));
    EXPECT_GT(peakOfNext(recorder, 0.5), kHeard);

    // A volume of nothing is heard as nothing, however much was held.
    ASSERT_TRUE(BASS_ChannelSetAttribute(channel, BASS_ATTRIB_VOL, 0.0f));
    std::this_thread::sleep_for(1s);
    EXPECT_LT(peakOfNext(recorder, 0.5), kSilent);
    ASSERT_TRUE(BASS_ChannelSetAttribute(channel, BASS_ATTRIB_VOL, 1.0f));

    // The server's sinks are the devices by name, and the channel moves to
    // the one chosen.
    uint32_t other = 0;
    for (uint32_t device = 2; BASS_GetDeviceInfo(device, &info); ++device) {
        EXPECT_STREQ(info.driver, "pulse");
        if (std::string(info.name) == "Other_Output")
            other = device;
    }
    ASSERT_NE(other, 0u);
    testsupport::SinkRecorder otherRecorder(sound.Address(), "other");
    ASSERT_TRUE(BASS_Init(static_cast<int>(other), 44100, 0, nullptr, nullptr));
    ASSERT_TRUE(BASS_SetDevice(other));
    EXPECT_GT(peakOfNext(otherRecorder, 1.0), kHeard);
    std::this_thread::sleep_for(1s);
    EXPECT_LT(peakOfNext(recorder, 0.5), kSilent);

    EXPECT_TRUE(BASS_StreamFree(channel));
}

} // namespace
