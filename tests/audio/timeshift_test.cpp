// The time-shift buffer through audio.h on the null device, against a
// loopback station whose signal tells its own place: second k of the
// station sounds kBaseHz + k * kStepHz, so the stretch of stream a played
// frame comes from is read back from what the channel played.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "audio/audio.h"
#include "tests/audio/stream_test_support.h"
#include "tests/support/encoded_audio.h"
#include "tests/support/hls_server.h"
#include "tests/support/radio_server.h"

namespace {

using namespace streamtest;
using testsupport::AudioCodec;
using testsupport::HlsServer;
using testsupport::HlsStation;
using testsupport::RadioServer;
using testsupport::RadioStream;
using testsupport::SegmentKind;

// Whole hertz, none a multiple of 5 or 7: no run of MP3 frames repeats
// another byte for byte within a second (a reconnection finds its place by
// the bytes).
constexpr double kBaseHz = 401.0;
constexpr double kStepHz = 100.0;
constexpr double kClipSeconds = 64.0;
constexpr double kRate = audio::kOutputRateHz;

// A stretch of played audio that sounds one second of the station.
struct Stretch {
    int second = 0;   // of the station's clip
    double start = 0; // in seconds of what was played
    double length = 0;
};

// The stretches of `left`: each half cycle's frequency, from its zero
// crossings, names its second; stretches shorter than 20 ms (the half
// cycles that span a step, a fade's edge) join their neighbours.
std::vector<Stretch> Stretches(const std::vector<float> &left) {
    std::vector<Stretch> found;
    double lastCrossing = -1.0;
    for (std::size_t i = 1; i < left.size(); ++i) {
        if ((left[i - 1] < 0.0f) == (left[i] < 0.0f))
            continue;
        const double before = left[i - 1];
        const double after = left[i];
        const double crossing = static_cast<double>(i - 1) + before / (before - after);
        if (lastCrossing >= 0.0) {
            const double hz = kRate / (2.0 * (crossing - lastCrossing));
            const int second = static_cast<int>(std::lround((hz - kBaseHz) / kStepHz));
            const double at = lastCrossing / kRate;
            const double length = (crossing - lastCrossing) / kRate;
            if (!found.empty() && found.back().second == second)
                found.back().length = at + length - found.back().start;
            else
                found.push_back({second, at, length});
        }
        lastCrossing = crossing;
    }
    std::vector<Stretch> joined;
    for (const Stretch &stretch : found) {
        if (stretch.length < 0.02)
            continue;
        if (!joined.empty() && joined.back().second == stretch.second)
            joined.back().length = stretch.start + stretch.length - joined.back().start;
        else
            joined.push_back(stretch);
    }
    return joined;
}

// Whether the stretches from `from` to `to` (exclusive) follow one another
// second by second, each whole one lasting a second within 50 ms: nothing
// skipped or repeated.
::testing::AssertionResult Continuous(const std::vector<Stretch> &stretches, std::size_t from,
                                      std::size_t to) {
    for (std::size_t i = from + 1; i < to; ++i) {
        if (stretches[i].second != stretches[i - 1].second + 1)
            return ::testing::AssertionFailure()
                   << "second " << stretches[i - 1].second << " is followed by "
                   << stretches[i].second << " at " << stretches[i].start << " s";
        if (i + 1 < to && std::abs(stretches[i].length - 1.0) > 0.05)
            return ::testing::AssertionFailure()
                   << "second " << stretches[i].second << " lasts " << stretches[i].length << " s";
    }
    return ::testing::AssertionSuccess();
}

// The loopback HLS station serves the same eight one-second segments again
// and again, cut from a stepping tone two frames late: seconds 0 to 7 of
// the clip, then two frames of second 8, then second 0 again.
::testing::AssertionResult ContinuousHls(const std::vector<Stretch> &stretches) {
    for (std::size_t i = 1; i < stretches.size(); ++i) {
        const int before = stretches[i - 1].second;
        const int after = stretches[i].second;
        if (after != before + 1 && !(after == 0 && before >= 7))
            return ::testing::AssertionFailure() << "second " << before << " is followed by "
                                                 << after << " at " << stretches[i].start << " s";
    }
    return ::testing::AssertionSuccess();
}

double Seconds(uint64_t bytes) {
    return static_cast<double>(bytes) / (kRate * audio::kOutputBytesPerFrame);
}

uint64_t Bytes(double seconds) {
    return static_cast<uint64_t>(seconds * kRate) * audio::kOutputBytesPerFrame;
}

struct Shift {
    double oldest = 0;
    double live = 0;
    double position = 0;
    bool seekable = false;
    std::string fault;
};

Shift ShiftOf(uint32_t channel) {
    TimeShiftInfo info;
    Shift shift;
    if (BASS_StreamGetTimeShift(channel, &info)) {
        shift.oldest = Seconds(info.oldest);
        shift.live = Seconds(info.live);
        shift.seekable = info.seekable;
    }
    shift.fault = info.fault;
    shift.position = Seconds(BASS_ChannelGetPosition(channel, BASS_POS_BYTE));
    return shift;
}

// The descriptors of this process open on a file under `folder`.
int FilesOpenIn(const std::filesystem::path &folder) {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        count += !error && target.string().starts_with(folder.string());
    }
    return count;
}

class TimeShiftTest : public NullDeviceTest {
protected:
    void SetUp() override {
        NullDeviceTest::SetUp();
        cache_ = std::filesystem::temp_directory_path() /
                 ("velotune-timeshift-" + std::to_string(getpid()));
        std::filesystem::remove_all(cache_);
        // setenv is not thread-safe: no channel, whose threads may read the
        // environment, exists while the cases set it.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_TIMESHIFT_MINUTES, 60));
    }

    void TearDown() override {
        if (channel_ != 0)
            BASS_StreamFree(channel_);
        BASS_SetConfig(BASS_CONFIG_TIMESHIFT_MINUTES, 0);
        std::filesystem::remove_all(cache_);
    }

    // A station of stepping tones on its own clock, as Icecast sends.
    static RadioStream SteppingStation(int kbps = 128) {
        RadioStream stream;
        stream.bitrate_kbps = kbps;
        stream.seconds_encoded = kClipSeconds;
        stream.tone.hz = kBaseHz;
        stream.tone.step_hz = kStepHz;
        stream.station_clock = true;
        return stream;
    }

    // Plays on for `span`, taking what the tap caught as it goes (its ring
    // holds 11 s).
    void Listen(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                1s, end - std::chrono::steady_clock::now()));
            tap_.TakeLeft();
        }
    }

    // Opens `path` of the server, taps and plays it.
    void Open(const std::string &url) {
        channel_ = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr);
        ASSERT_NE(channel_, 0u) << BASS_ErrorGetCode();
        ASSERT_TRUE(tap_.AttachTo(channel_));
        ASSERT_TRUE(BASS_ChannelPlay(channel_, false));
    }

    std::filesystem::path cache_;
    RadioServer server_;
    CaptureTap tap_;
    uint32_t channel_ = 0;
};

TEST_F(TimeShiftTest, PlayAfterAPauseGoesOnWhereItHeldWhileTheStationWentOn) {
    Open(server_.AddStream("/steps.mp3", SteppingStation()));
    Listen(3s);
    ASSERT_TRUE(BASS_ChannelPause(channel_));
    const Shift paused = ShiftOf(channel_);
    std::this_thread::sleep_for(20s);
    const Shift held = ShiftOf(channel_);
    EXPECT_TRUE(held.fault.empty()) << held.fault;
    EXPECT_NEAR(held.position, paused.position, 0.01);
    // The buffer went on taking the station in.
    EXPECT_NEAR(held.live - held.position, 20.0, 1.5);
    ASSERT_TRUE(BASS_ChannelPlay(channel_, false));
    Listen(3s);
    const Shift after = ShiftOf(channel_);
    EXPECT_NEAR(after.live - after.position, 20.0, 1.5);

    const std::vector<Stretch> heard = Stretches(tap_.TakeLeft());
    ASSERT_GE(heard.size(), 5u);
    EXPECT_TRUE(Continuous(heard, 0, heard.size()));
}

TEST_F(TimeShiftTest, ADropWhilePausedLeavesTheBufferWhole) {
    Open(server_.AddStream("/steps.mp3", SteppingStation()));
    Listen(3s);
    ASSERT_TRUE(BASS_ChannelPause(channel_));
    server_.DropConnections("/steps.mp3");
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(BASS_ChannelPlay(channel_, false));
    Listen(7s);
    // The reconnection, at once, went on where the dropped one stopped.
    EXPECT_EQ(server_.RequestTimes("/steps.mp3").size(), 2u);
    const std::vector<Stretch> heard = Stretches(tap_.TakeLeft());
    ASSERT_GE(heard.size(), 8u);
    EXPECT_TRUE(Continuous(heard, 0, heard.size()));
}

TEST_F(TimeShiftTest, AnOutageWhilePausedIsSteppedOver) {
    Open(server_.AddStream("/steps.mp3", SteppingStation()));
    Listen(3s);
    ASSERT_TRUE(BASS_ChannelPause(channel_));
    server_.SetDown("/steps.mp3", true);
    server_.DropConnections("/steps.mp3");
    std::this_thread::sleep_for(5s);
    server_.SetDown("/steps.mp3", false);
    // The retries go on while paused: the station is back within the wait.
    std::this_thread::sleep_for(9s);
    ASSERT_TRUE(BASS_ChannelPlay(channel_, false));
    Listen(8s);
    EXPECT_EQ(BASS_ChannelIsActive(channel_), BASS_ACTIVE_PLAYING);

    const std::vector<Stretch> heard = Stretches(tap_.TakeLeft());
    ASSERT_GE(heard.size(), 8u);
    // One step over what the outage lost, continuous on either side.
    std::size_t gaps = 0;
    std::size_t gap = 0;
    for (std::size_t i = 1; i < heard.size(); ++i) {
        if (heard[i].second != heard[i - 1].second + 1) {
            ++gaps;
            gap = i;
        }
    }
    ASSERT_EQ(gaps, 1u);
    EXPECT_GT(heard[gap].second - heard[gap - 1].second, 3);
    EXPECT_TRUE(Continuous(heard, 0, gap));
    EXPECT_TRUE(Continuous(heard, gap, heard.size()));
}

TEST_F(TimeShiftTest, SeekingBackReplaysWhatWasHeardAndGoingLiveReturns) {
    RadioStream station = SteppingStation();
    station.metaint_bytes = 8000; // half a second
    station.blocks_per_title = 4; // a title every two seconds
    station.titles.clear();
    for (int i = 0; i < 40; ++i)
        station.titles.push_back("Station - Song " + std::to_string(i));
    Open(server_.AddStream("/steps.mp3", station));

    // The titles as they were heard, by position.
    std::vector<std::pair<double, std::string>> titles;
    const auto listen = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            titles.emplace_back(PlayedSeconds(channel_), Meta(channel_));
            tap_.TakeLeft();
            std::this_thread::sleep_for(100ms);
        }
    };
    listen(13s);
    const std::size_t titlesBeforeSeek = titles.size();
    // Paused for the seek, so that the place it goes back from is exact.
    ASSERT_TRUE(BASS_ChannelPause(channel_));
    const Shift live = ShiftOf(channel_);
    EXPECT_TRUE(live.seekable);
    EXPECT_LT(live.live - live.position, 2.0);
    ASSERT_TRUE(BASS_ChannelSetPosition(channel_, Bytes(live.position - 10.0), BASS_POS_BYTE));
    ASSERT_TRUE(BASS_ChannelPlay(channel_, false));
    const Shift back = ShiftOf(channel_);
    EXPECT_NEAR(back.position, live.position - 10.0, 0.2);
    EXPECT_NEAR(back.live - back.position, 10.0, 1.0);
    listen(3s);
    // The title of the place played, not of what arrives: one heard near
    // that place the first time.
    const std::string replayed = Meta(channel_);
    const double replayedAt = PlayedSeconds(channel_);
    bool heardThen = false;
    for (std::size_t i = 0; i < titlesBeforeSeek; ++i)
        heardThen = heardThen ||
                    (std::abs(titles[i].first - replayedAt) < 2.0 && titles[i].second == replayed);
    EXPECT_TRUE(heardThen) << replayed;

    // Exactly ten seconds back: the second heard at the seek comes again,
    // its part before the seek's place heard again too, and on from there.
    const std::vector<Stretch> heard = Stretches(tap_.TakeLeft());
    std::size_t resumed = 1;
    while (resumed < heard.size() && heard[resumed].second == heard[resumed - 1].second + 1)
        ++resumed;
    ASSERT_LT(resumed, heard.size());
    const Stretch &atSeek = heard[resumed - 1];
    EXPECT_TRUE(Continuous(heard, 0, resumed));
    EXPECT_EQ(heard[resumed].second, atSeek.second - 10);
    EXPECT_NEAR(heard[resumed].length, 1.0 - atSeek.length, 0.05);
    EXPECT_TRUE(Continuous(heard, resumed, heard.size()));

    // Back to live, within two seconds of it.
    ASSERT_TRUE(BASS_ChannelSetPosition(channel_, Bytes(back.live + 60.0), BASS_POS_BYTE));
    std::this_thread::sleep_for(2s);
    const Shift atLive = ShiftOf(channel_);
    EXPECT_LT(atLive.live - atLive.position, 2.0);

    // Before the buffer's start: its start.
    ASSERT_TRUE(BASS_ChannelSetPosition(channel_, 0, BASS_POS_BYTE));
    const Shift start = ShiftOf(channel_);
    EXPECT_NEAR(start.position, start.oldest, 0.2);
    EXPECT_LT(start.oldest, 1.5);
}

TEST_F(TimeShiftTest, TheBufferGoesWithStopAndFreeAndLeavesNoFile) {
    Open(server_.AddStream("/steps.mp3", SteppingStation()));
    std::this_thread::sleep_for(2s);
    const std::filesystem::path folder = cache_ / "velotune";
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    // No name in the folder: a crash leaves nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(FilesOpenIn(folder), 1);
    ASSERT_TRUE(BASS_ChannelPause(channel_));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(BASS_ChannelStop(channel_));
    // What it held is given back to the disk.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error)
                .string()
                .starts_with(folder.string())) {
            struct stat info {};
            ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
            EXPECT_LE(info.st_blocks * 512, 1 << 20);
        }
    }
    ASSERT_TRUE(BASS_StreamFree(channel_));
    channel_ = 0;
    EXPECT_EQ(FilesOpenIn(folder), 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(TimeShiftTest, AFullDiskEndsTheBuffersGrowthNotThePlaying) {
    // A file size limit of 1.5 MB: the buffer's second mebibyte is refused.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit was = limit;
    limit.rlim_cur = 3 << 19;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    RadioStream station = SteppingStation(320);
    station.station_clock = false;
    station.burst_bytes = 2 << 20; // more than the limit at once
    Open(server_.AddStream("/steps.mp3", station));
    const bool stopped = WaitFor([&] { return !ShiftOf(channel_).fault.empty(); }, 10s);
    EXPECT_TRUE(stopped);
    EXPECT_NE(ShiftOf(channel_).fault.find("stopped at 1 MB"), std::string::npos)
        << ShiftOf(channel_).fault;
    const double before = PlayedSeconds(channel_);
    std::this_thread::sleep_for(2s);
    EXPECT_GT(PlayedSeconds(channel_) - before, 1.5);
    EXPECT_EQ(BASS_ChannelIsActive(channel_), BASS_ACTIVE_PLAYING);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
}

TEST_F(TimeShiftTest, AnUnwritableFolderPlaysWithoutABufferAndSaysWhy) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    setenv("XDG_CACHE_HOME", "/proc/velotune-cannot-be-made", 1);
    Open(server_.AddStream("/steps.mp3", SteppingStation()));
    TimeShiftInfo info;
    EXPECT_FALSE(BASS_StreamGetTimeShift(channel_, &info));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    EXPECT_NE(std::string(info.fault).find("/proc/velotune-cannot-be-made"), std::string::npos);
    EXPECT_FALSE(BASS_ChannelSetPosition(channel_, 0, BASS_POS_BYTE));
    EXPECT_TRUE(WaitFor([&] { return PlayedSeconds(channel_) > 1.0; }));
}

TEST_F(TimeShiftTest, AnOggStationPausesAndResumesButDoesNotSeek) {
    RadioStream station;
    station.codec = AudioCodec::OggVorbis;
    station.station_clock = true;
    Open(server_.AddStream("/tone.ogg", station));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(BASS_ChannelPause(channel_));
    std::this_thread::sleep_for(5s);
    // Of an Ogg stream only the reading's place is known, and the network
    // reads in batches up to a second apart: roughly how far behind.
    const Shift held = ShiftOf(channel_);
    EXPECT_GT(held.live - held.position, 2.5);
    EXPECT_FALSE(held.seekable);
    EXPECT_FALSE(BASS_ChannelSetPosition(channel_, 0, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    ASSERT_TRUE(BASS_ChannelPlay(channel_, false));
    EXPECT_TRUE(WaitFor([&] { return PlayedSeconds(channel_) > 2.5; }));
}

class HlsTimeShiftTest : public TimeShiftTest, public ::testing::WithParamInterface<SegmentKind> {
protected:
    HlsServer hls_;
};

TEST_P(HlsTimeShiftTest, PausesSeeksAndGoesLive) {
    HlsStation station;
    station.kind = GetParam();
    station.tone.hz = kBaseHz;
    station.tone.step_hz = kStepHz;
    station.window = 6;
    Open(hls_.AddStation("/live", station));
    Listen(3s);
    ASSERT_TRUE(BASS_ChannelPause(channel_));
    const Shift paused = ShiftOf(channel_);
    std::this_thread::sleep_for(8s);
    const Shift held = ShiftOf(channel_);
    EXPECT_TRUE(held.seekable);
    EXPECT_TRUE(held.fault.empty()) << held.fault;
    EXPECT_NEAR(held.position, paused.position, 0.01);
    // The segments went on coming in, one a second.
    EXPECT_NEAR(held.live - held.position, 8.0, 1.5);
    ASSERT_TRUE(BASS_ChannelPlay(channel_, false));
    Listen(3s);
    EXPECT_TRUE(ContinuousHls(Stretches(tap_.TakeLeft())));

    ASSERT_TRUE(BASS_ChannelPause(channel_));
    const Shift before = ShiftOf(channel_);
    ASSERT_TRUE(BASS_ChannelSetPosition(channel_, Bytes(before.position - 5.0), BASS_POS_BYTE));
    ASSERT_TRUE(BASS_ChannelPlay(channel_, false));
    EXPECT_NEAR(ShiftOf(channel_).position, before.position - 5.0, 0.2);
    Listen(3s);
    // Five seconds back in the clip's cycle (its segments last a frame's
    // fraction less than a second), and on from there.
    std::vector<Stretch> heard = Stretches(tap_.TakeLeft());
    std::size_t resumed = 1;
    while (resumed < heard.size() && ContinuousHls({heard[resumed - 1], heard[resumed]}))
        ++resumed;
    ASSERT_LT(resumed, heard.size());
    const int back = (heard[resumed - 1].second + 8 - 5) % 8;
    const int landed = heard[resumed].second % 8;
    EXPECT_LE(std::min((landed - back + 8) % 8, (back - landed + 8) % 8), 1)
        << heard[resumed - 1].second << " to " << heard[resumed].second;
    heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(resumed));
    EXPECT_TRUE(ContinuousHls(heard));

    // Back to live, within two seconds of it.
    ASSERT_TRUE(BASS_ChannelSetPosition(channel_, Bytes(before.live + 60.0), BASS_POS_BYTE));
    std::this_thread::sleep_for(2s);
    const Shift atLive = ShiftOf(channel_);
    EXPECT_LT(atLive.live - atLive.position, 2.0);
    EXPECT_EQ(BASS_ChannelIsActive(channel_), BASS_ACTIVE_PLAYING);
}

INSTANTIATE_TEST_SUITE_P(Segments, HlsTimeShiftTest,
                         ::testing::Values(SegmentKind::AdtsAac, SegmentKind::TsAac,
                                           SegmentKind::Mp3, SegmentKind::Fmp4),
                         [](const auto &kind) {
                             switch (kind.param) {
                             case SegmentKind::AdtsAac:
                                 return "PackedAac";
                             case SegmentKind::TsAac:
                                 return "TransportStream";
                             case SegmentKind::Mp3:
                                 return "PackedMp3";
                             case SegmentKind::Fmp4:
                                 return "FragmentedMp4";
                             }
                             return "";
                         });

} // namespace
