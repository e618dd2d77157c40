// Keeping the station's own bytes through audio.h on the null device: a
// recording "as received", one file or a file per title, and a song saved
// from the time-shift buffer after the fact, against a loopback station of
// songs (a tone for 3 s, then a second of silence) whose titles arrive 2 s
// after each silence. The files are read back with FFmpeg.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "tests/audio/decoded_file.h"
#include "tests/audio/stream_test_support.h"
#include "tests/support/encoded_audio.h"
#include "tests/support/radio_server.h"

namespace {

namespace fs = std::filesystem;
using namespace streamtest;
using audiotest::DecodedFile;
using audiotest::DecodeFile;
using testsupport::AudioCodec;
using testsupport::RadioServer;
using testsupport::RadioStream;

constexpr double kSongSeconds = 3.0;
constexpr double kCycleSeconds = 4.0; // a song and its pause
constexpr int kSongs = 4;             // in the station's clip, which repeats
constexpr std::size_t kBytesPerSecond = 16000;

// A tone for 3 s, silence for 1 s, over and over; the silence ends 2 s
// before each title block.
testsupport::Tone Songs() {
    testsupport::Tone tone;
    tone.song_s = kSongSeconds;
    tone.pause_s = kCycleSeconds - kSongSeconds;
    tone.cycle_shift_s = 2.0;
    return tone;
}

std::string ReadAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The ID3v2 tag's length at the start of `bytes`, 0 when none.
std::size_t TagBytes(const std::string &bytes) {
    if (bytes.size() < 10 || bytes.compare(0, 3, "ID3") != 0)
        return 0;
    std::size_t size = 0;
    for (int i = 6; i < 10; ++i)
        size = (size << 7) | (static_cast<unsigned char>(bytes[i]) & 0x7F);
    return 10 + size;
}

// The files in `folder`, by name.
std::map<std::string, fs::path> FilesIn(const fs::path &folder) {
    std::map<std::string, fs::path> files;
    for (const auto &entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = entry.path();
    return files;
}

// The RMS of frames [from, to) of `file`'s first channel.
double Level(const DecodedFile &file, std::size_t from, std::size_t to) {
    double sum = 0.0;
    to = std::min(to, file.Frames());
    for (std::size_t i = from; i < to; ++i) {
        const double v = file.samples[i * static_cast<std::size_t>(file.channels)];
        sum += v * v;
    }
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

class AsReceivedTest : public NullDeviceTest {
protected:
    void SetUp() override {
        NullDeviceTest::SetUp();
        root_ = fs::temp_directory_path() / ("velotune-as-received-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "songs");
        fs::create_directories(root_ / "saved");
        // No channel, whose threads may read the environment, exists here.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_TIMESHIFT_MINUTES, 5));
        RadioStream station;
        station.seconds_encoded = kCycleSeconds * kSongs;
        station.tone = Songs();
        station.station_clock = true;
        station.metaint_bytes = kBytesPerSecond / 2;
        station.blocks_per_title = 8; // a title every 4 s
        station.titles.clear();
        for (int song = 1; song <= kSongs; ++song)
            station.titles.push_back("Artist - Song " + std::to_string(song));
        clip_ = testsupport::EncodeTone(AudioCodec::Mp3, station.bitrate_kbps,
                                        station.seconds_encoded, station.tone);
        url_ = server_.AddStream("/songs.mp3", station);
    }

    void TearDown() override {
        if (channel_ != 0)
            BASS_StreamFree(channel_);
        BASS_SetConfig(BASS_CONFIG_TIMESHIFT_MINUTES, 0);
        fs::remove_all(root_);
    }

    void Open() {
        channel_ = BASS_StreamCreateURL(url_.c_str(), 0, 0, nullptr, nullptr);
        ASSERT_NE(channel_, 0u) << BASS_ErrorGetCode() << " " << BASS_ErrorGetText();
        ASSERT_TRUE(BASS_ChannelPlay(channel_, false));
    }

    // Whether `body` is a run of the station's bytes as sent.
    bool SentAsIs(const std::string &body) const {
        const std::string twice = clip_ + clip_;
        return !body.empty() && body.size() <= clip_.size() &&
               std::search(twice.begin(), twice.end(), body.begin(), body.end()) != twice.end();
    }

    fs::path root_;
    RadioServer server_;
    std::string url_;
    std::string clip_;
    uint32_t channel_ = 0;
};

TEST_F(AsReceivedTest, AFilePerTitleCutsInThePausesAndKeepsTheStationsBytes) {
    Open();
    // The pause ends 2 s before each title: the window reaches 3 s back.
    const EncodeSplit split{"Loopback Radio", 3.0f, 2.0f, true};
    const uint32_t encoder = BASS_Encode_StartSplit(channel_, (root_ / "songs" / "x.mp3").c_str(),
                                                    BASS_ENCODE_AS_RECEIVED, &split);
    ASSERT_NE(encoder, 0u) << BASS_ErrorGetCode() << " " << BASS_ErrorGetText();
    std::this_thread::sleep_for(std::chrono::milliseconds(15000));
    ASSERT_TRUE(BASS_Encode_Stop(channel_));

    const auto files = FilesIn(root_ / "songs");
    std::vector<std::string> whole;
    for (const auto &[name, path] : files) {
        SCOPED_TRACE(name);
        const std::string bytes = ReadAll(path);
        const std::string body = bytes.substr(TagBytes(bytes));
        EXPECT_TRUE(SentAsIs(body));
        const auto decoded = DecodeFile(path.string());
        ASSERT_TRUE(decoded.has_value());
        // Decodable from its first byte.
        EXPECT_EQ(decoded->decodeErrors, 0);
        EXPECT_EQ(decoded->tags.at("album"), "Loopback Radio");
        EXPECT_EQ(decoded->tags.at("artist"), "Artist");
        if (name.find("(partial)") != std::string::npos)
            continue;
        whole.push_back(name);
        EXPECT_EQ(decoded->tags.at("title") + ".mp3", name.substr(9));
        // From the middle of one pause to the middle of the next: silence
        // at both ends, one song between.
        const std::size_t rate = static_cast<std::size_t>(decoded->sampleRate);
        const std::size_t frames = decoded->Frames();
        EXPECT_NEAR(static_cast<double>(frames) / static_cast<double>(rate), kCycleSeconds, 0.1);
        EXPECT_LT(Level(*decoded, 0, rate * 3 / 10), 0.003);
        EXPECT_LT(Level(*decoded, frames - rate * 3 / 10, frames), 0.003);
        EXPECT_GT(Level(*decoded, rate, rate * 2), 0.1);
    }
    EXPECT_GE(whole.size(), 2u);
    EXPECT_EQ(files.size(), whole.size() + 2); // the first and the last partial

    // A song still in the buffer, saved after the fact, is that file.
    std::vector<KeptTitle> titles(16);
    const uint32_t count = BASS_StreamGetKeptTitles(channel_, titles.data(), 16);
    ASSERT_GE(count, 3u);
    for (uint32_t i = 0; i < std::min<uint32_t>(count, 16); ++i) {
        if (!titles[i].whole)
            continue;
        const std::string title = titles[i].text;
        const auto start = title.find("Song ");
        ASSERT_NE(start, std::string::npos);
        const std::string name = "Artist - " + title.substr(start, 6) + ".mp3";
        if (files.count(name) == 0)
            continue;
        const char *saved = BASS_StreamSaveTitle(channel_, i, (root_ / "saved").c_str(), &split);
        ASSERT_NE(saved, nullptr) << BASS_ErrorGetText();
        EXPECT_EQ(std::string(saved), name);
        EXPECT_EQ(ReadAll(root_ / "saved" / saved), ReadAll(files.at(name)));
        return;
    }
    ADD_FAILURE() << "no whole title of a file kept";
}

TEST_F(AsReceivedTest, AFolderThatWentEndsTheRecordingAtTheNextSongAndSaysWhy) {
    Open();
    const EncodeSplit split{"Loopback Radio", 3.0f, 2.0f, true};
    const uint32_t encoder = BASS_Encode_StartSplit(channel_, (root_ / "songs" / "x.mp3").c_str(),
                                                    BASS_ENCODE_AS_RECEIVED, &split);
    ASSERT_NE(encoder, 0u) << BASS_ErrorGetText();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // Moved away, its files with it: the next song's file cannot be made.
    fs::rename(root_ / "songs", root_ / "moved");
    ASSERT_TRUE(WaitFor([&] { return BASS_Encode_IsActive(encoder) == BASS_ACTIVE_STOPPED; }, 15s));
    const std::string fault = BASS_Encode_GetFault(encoder);
    EXPECT_EQ(fault.rfind("Recording stopped: Cannot create ", 0), 0u) << fault;
    EXPECT_NE(fault.find("No such file or directory"), std::string::npos) << fault;
    // The song in progress then was finished, whole up to its cut.
    const auto files = FilesIn(root_ / "moved");
    ASSERT_FALSE(files.empty());
    for (const auto &[name, path] : files) {
        SCOPED_TRACE(name);
        const auto decoded = DecodeFile(path.string());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->decodeErrors, 0);
        EXPECT_GT(decoded->Frames(), 0u);
    }
    EXPECT_TRUE(BASS_Encode_Stop(channel_));
}

TEST_F(AsReceivedTest, OneFileHoldsTheStationsBytesFromWhatWasHeard) {
    Open();
    const fs::path path = root_ / "one.mp3";
    const uint32_t encoder =
        BASS_Encode_Start(channel_, path.c_str(), BASS_ENCODE_AS_RECEIVED, nullptr, nullptr);
    ASSERT_NE(encoder, 0u) << BASS_ErrorGetCode() << " " << BASS_ErrorGetText();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_PLAYING);
    ASSERT_TRUE(BASS_Encode_Stop(channel_));
    const std::string bytes = ReadAll(path);
    EXPECT_TRUE(SentAsIs(bytes));
    const auto decoded = DecodeFile(path.string());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->decodeErrors, 0);
    EXPECT_GT(decoded->Frames(), static_cast<std::size_t>(decoded->sampleRate) * 2);
}

TEST_F(AsReceivedTest, WithoutABufferThereIsNothingToKeep) {
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_TIMESHIFT_MINUTES, 0));
    Open();
    EXPECT_EQ(BASS_Encode_Start(channel_, (root_ / "one.mp3").c_str(), BASS_ENCODE_AS_RECEIVED,
                                nullptr, nullptr),
              0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    EXPECT_FALSE(fs::exists(root_ / "one.mp3"));
    KeptTitle title;
    EXPECT_EQ(BASS_StreamGetKeptTitles(channel_, &title, 1), 0u);
    const EncodeSplit split{"Loopback Radio", 3.0f, 2.0f, true};
    EXPECT_EQ(BASS_StreamSaveTitle(channel_, 0, (root_ / "saved").c_str(), &split), nullptr);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
}

} // namespace
