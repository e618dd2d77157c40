// A recording of a file per title through audio.h, on the null device,
// against a loopback station whose songs are tones with a second of
// silence between them and whose titles come 2 s into each song.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "audio/audio.h"
#include "tests/audio/decoded_file.h"
#include "tests/audio/stream_test_support.h"
#include "tests/support/radio_server.h"

namespace {

namespace fs = std::filesystem;
using namespace streamtest;
using testsupport::RadioServer;
using testsupport::RadioStream;

// Songs of 7 s, pauses of 1 s; ICY metadata every second (128 kbps), a
// title for 8 blocks. The station's time t: pauses at [8k + 6, 8k + 7),
// song k from 8k - 1, its title from the block at 8k + 1.
constexpr double kSong_s = 7.0;
constexpr double kPause_s = 1.0;
constexpr int kSongs = 3;
const std::vector<std::string> kTitles = {"Artist A - Song 1", "Artist B - Song 2",
                                          "Artist C - Song 3"};

// At 128 kbps the stream carries 16000 bytes a second, so a metaint of 16000 puts a metadata block
// every second. Eight blocks per title then span one 7 + 1 = 8 s song-and-pause cycle, and 3 × 8 =
// 24 s are encoded.
RadioStream SongStation() {
    RadioStream station;
    station.bitrate_kbps = 128;
    station.seconds_encoded = kSongs * (kSong_s + kPause_s);
    station.tone.song_s = kSong_s;
    station.tone.pause_s = kPause_s;
    station.tone.cycle_shift_s = 1.0;
    station.metaint_bytes = 16000;
    station.titles = kTitles;
    station.blocks_per_title = 8;
    station.icy_name = "Loopback Radio";
    return station;
}

// Only direct entries are listed, not subfolders; a set lets tests compare names regardless of
// order.
std::set<std::string> FilesIn(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Seconds of silence at the start and at the end of a decoded file.
std::pair<double, double> SilentEnds(const audiotest::DecodedFile &file) {
    // A frame counts as loud when its first channel's sample exceeds 0.01 in magnitude; the other
    // channels are not looked at.
    const auto loud = [&](std::size_t frame) {
        return std::abs(file.samples[frame * static_cast<std::size_t>(file.channels)]) > 0.01f;
    };
    std::size_t lead = 0;
    while (lead < file.Frames() && !loud(lead))
        ++lead;
    std::size_t trail = 0;
    // Counted back from the last frame. On an all-quiet file, both lead and trail equal the frame
    // count.
    while (trail < file.Frames() && !loud(file.Frames() - 1 - trail))
        ++trail;
    return {static_cast<double>(lead) / file.sampleRate,
            static_cast<double>(trail) / file.sampleRate};
}

// Each test gets a fresh folder under the temp directory, which TearDown removes with everything
// in it.
class SplitRecordingTest : public NullDeviceTest {
protected:
    void SetUp() override {
        NullDeviceTest::SetUp();
        std::string pattern = (fs::temp_directory_path() / "split_stream_test.XXXXXX").string();
        // mkdtemp fills in the XXXXXX of the pattern in place, so folder_ is read from pattern
        // only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }

    void TearDown() override {
        // Zero means no test created a channel, so there is nothing to free.
        if (channel_ != 0)
            BASS_StreamFree(channel_);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(folder_, ec);
    }

    fs::path folder_;
    RadioServer server_;
    uint32_t channel_ = 0;
};

TEST_F(SplitRecordingTest, EachSongGoesToAFileOfItsOwnFromPauseToPauseNamedAndTagged) {
    const std::string url = server_.AddStream("/songs.mp3", SongStation());
    channel_ = BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
    ASSERT_NE(channel_, 0u) << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelPlay(channel_, false));
    // Recording starts only after the channel has reported metadata.
    ASSERT_TRUE(WaitFor([&] { return !Meta(channel_).empty(); }));

    const EncodeSplit split{"Loopback Radio", 5.0f, 3.0f, true};
    const std::string named = (folder_ / "recording.wav").string();
    const uint32_t encoder =
        BASS_Encode_StartSplit(channel_, named.c_str(), BASS_ENCODE_PCM, &split);
    ASSERT_NE(encoder, 0u) << BASS_ErrorGetText();
    // Starting again on the same channel with the same arguments returns the running encoder's
    // handle rather than a second one.
    EXPECT_EQ(BASS_Encode_StartSplit(channel_, named.c_str(), BASS_ENCODE_PCM, &split), encoder);
    EXPECT_EQ(BASS_Encode_IsActive(channel_), BASS_ACTIVE_PLAYING);
    // While an encoder runs without a fault, the fault text is empty, not null. With no encoder it
    // is null, as the second test shows.
    EXPECT_STREQ(BASS_Encode_GetFault(channel_), "");
    // The third song's file begins once the window after its title has
    // played.
    const auto third = kTitles[2] + ".wav";
    ASSERT_TRUE(WaitFor([&] { return FilesIn(folder_).contains(third); }, 40s))
        << testing::PrintToString(FilesIn(folder_));
    // 8 * 44100 * 4 = 1,411,200 bytes, which is more than 8 s of 44.1 kHz frames at 4 bytes each.
    EXPECT_GT(BASS_Encode_GetCount(channel_, BASS_ENCODE_COUNT_OUT), 8 * 44100 * 4u);
    ASSERT_TRUE(BASS_Encode_Stop(channel_));
    // Stopping the encoder leaves the channel playing.
    EXPECT_EQ(BASS_ChannelIsActive(channel_), BASS_ACTIVE_PLAYING);

    // The recording joined the first title's song after it began and stopped during the third's,
    // so only the second title's file is whole. The other two carry the partial mark.
    EXPECT_EQ(FilesIn(folder_),
              (std::set<std::string>{kTitles[0] + " (partial).wav", kTitles[1] + ".wav",
                                     kTitles[2] + " (partial).wav"}));
    const auto whole = audiotest::DecodeFile((folder_ / (kTitles[1] + ".wav")).string());
    ASSERT_TRUE(whole.has_value());
    const auto [lead, trail] = SilentEnds(*whole);
    // Each cut sits in the middle of a 1 s pause, so a whole song's file opens and ends with 0.5 s
    // of silence and lasts 7 + 1 = 8 s.
    EXPECT_NEAR(lead, kPause_s / 2, 0.05);
    EXPECT_NEAR(trail, kPause_s / 2, 0.05);
    EXPECT_NEAR(static_cast<double>(whole->Frames()) / whole->sampleRate, kSong_s + kPause_s, 0.05);
    // The title "Artist B - Song 2" is split at its dash into the title and artist tags. The album
    // is the station name, and the date has ten characters.
    EXPECT_EQ(whole->tags.at("title"), "Song 2");
    EXPECT_EQ(whole->tags.at("artist"), "Artist B");
    EXPECT_EQ(whole->tags.at("album"), "Loopback Radio");
    EXPECT_EQ(whole->tags.at("date").size(), 10u);
    const auto first = audiotest::DecodeFile((folder_ / (kTitles[0] + " (partial).wav")).string());
    ASSERT_TRUE(first.has_value());
    // The first file began when recording started, so only its end lies on a cut.
    EXPECT_NEAR(SilentEnds(*first).second, kPause_s / 2, 0.05);
    EXPECT_EQ(first->tags.at("title"), "Song 1");
}

// Each refused start returns 0 and leaves its reason in BASS_ErrorGetCode, and no file is left
// behind.
TEST_F(SplitRecordingTest, StartRefusesWhatItCannotWriteAndSaysWhy) {
    channel_ = BASS_StreamCreateURL(server_.AddStream("/songs.mp3", SongStation()).c_str(), 0, 0,
                                    nullptr, nullptr);
    ASSERT_NE(channel_, 0u);
    const EncodeSplit split{"Loopback Radio", 6.0f, 6.0f, true};
    const std::string missing = (folder_ / "no" / "such" / "x.mp3").string();
    // A folder that does not exist gives BASS_ERROR_CREATE even though the split settings are
    // valid.
    EXPECT_EQ(BASS_Encode_StartSplit(channel_, missing.c_str(), BASS_ENCODE_MP3, &split), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_CREATE);
    EXPECT_NE(std::string(BASS_ErrorGetText()), "");
    const std::string named = (folder_ / "x.mp3").string();
    // A null split is an illegal parameter, as is a first window value of 61 below.
    EXPECT_EQ(BASS_Encode_StartSplit(channel_, named.c_str(), BASS_ENCODE_MP3, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    const EncodeSplit tooWide{"Loopback Radio", 61.0f, 6.0f, true};
    EXPECT_EQ(BASS_Encode_StartSplit(channel_, named.c_str(), BASS_ENCODE_MP3, &tooWide), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    // A format of 0 is refused as an illegal type, and a channel handle of 0 as a bad handle.
    EXPECT_EQ(BASS_Encode_StartSplit(channel_, named.c_str(), 0, &split), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    EXPECT_EQ(BASS_Encode_StartSplit(0, named.c_str(), BASS_ENCODE_MP3, &split), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // With no encoder on the channel, the fault text is null and the error is BASS_ERROR_NOTAVAIL.
    EXPECT_EQ(BASS_Encode_GetFault(channel_), nullptr);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    EXPECT_TRUE(fs::is_empty(folder_));
}

} // namespace
