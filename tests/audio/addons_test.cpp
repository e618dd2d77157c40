// Spectrum data, equalizer effects and WAV, MP3 and Ogg encoders through
// audio.h, on the null device, against a loopback station playing a 440 Hz
// tone at half of full scale.

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "audio/audio.h"
#include "tests/audio/decoded_file.h"
#include "tests/audio/stream_test_support.h"
#include "tests/support/radio_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AudioCodec;
using testsupport::RadioServer;
using testsupport::RadioStream;

// Width of one bin of a 1024-point FFT at 44.1 kHz, about 43.07 Hz; bin i covers frequencies near
// i × kBinHz.
constexpr double kBinHz = 44100.0 / 1024.0;

// Each test starts with the library on device 0 and a channel already playing the loopback MP3
// tone for more than half a second, so spectrum and encoder data are available at once.
class AddOnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Accepting BASS_ERROR_ALREADY lets this fixture run after an earlier test in the same
        // process has already initialized the library.
        ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr) ||
                    BASS_ErrorGetCode() == BASS_ERROR_ALREADY);
        ASSERT_TRUE(BASS_SetDevice(0));
        RadioStream stream;
        stream.codec = AudioCodec::Mp3;
        url = server.AddStream("/tone", stream);
        channel = BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
        ASSERT_NE(channel, 0u);
        ASSERT_TRUE(BASS_ChannelPlay(channel, false));
        // Half a second of playback gives the 1024-sample FFT window real tone samples instead of
        // silence.
        ASSERT_TRUE(streamtest::WaitFor([&] { return streamtest::PlayedSeconds(channel) > 0.5; }));
    }
    void TearDown() override { BASS_StreamFree(channel); }

    // Returns the 512 magnitudes of a 1024-point FFT. The call's return value is expected to be
    // 1024 × 8, the byte count it reports for the window, and it is checked with EXPECT so a
    // failure still returns the zeroed array.
    std::array<float, 512> spectrum() {
        // Zeroed so that a failed read leaves all bins at 0, which then fails the level checks
        // instead of reading garbage.
        std::array<float, 512> bins{};
        EXPECT_EQ(BASS_ChannelGetData(channel, bins.data(), BASS_DATA_FFT1024), 1024u * 8);
        return bins;
    }

    // Takes the largest of the three bins around the tone. For 440 Hz, 440 / 43.07 ≈ 10.2 rounds
    // to bin 10, so bins 9, 10 and 11 are read and leakage into a neighbour does not hide the
    // tone.
    float toneLevel() {
        const auto bins = spectrum();
        const auto bin = static_cast<std::size_t>(std::lround(testsupport::kToneHz / kBinHz));
        return std::max({bins[bin - 1], bins[bin], bins[bin + 1]});
    }

    RadioServer server;
    std::string url;
    // 0 means no channel. Tests that free the channel themselves set this back to 0 so that
    // TearDown does not free the same handle again.
    uint32_t channel = 0;
};

TEST_F(AddOnsTest, TheSpectrumPeaksAtTheTone) {
    const auto bins = spectrum();
    // The peak's index times the bin width gives its frequency, which must lie within one bin of
    // the tone.
    const auto peak = std::distance(bins.begin(), std::max_element(bins.begin(), bins.end()));
    EXPECT_NEAR(static_cast<double>(peak) * kBinHz, testsupport::kToneHz, kBinHz);
    // Half of full scale, spread over the bins a Hann window covers.
    EXPECT_GT(bins[static_cast<std::size_t>(peak)], 0.2f);
    EXPECT_LT(bins[static_cast<std::size_t>(peak)], 0.6f);

    // Filled with 7 so the check below can tell whether a failed call wrote into the buffer.
    std::array<float, 512> untouched;
    untouched.fill(7.0f);
    // Handle 0 is refused with BASS_ERROR_HANDLE and the buffer stays untouched; a null buffer and
    // the unknown flag 12345 are also refused with 0.
    EXPECT_EQ(BASS_ChannelGetData(0, untouched.data(), BASS_DATA_FFT1024), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(untouched[0], 7.0f);
    EXPECT_EQ(BASS_ChannelGetData(channel, nullptr, BASS_DATA_FFT1024), 0u);
    EXPECT_EQ(BASS_ChannelGetData(channel, untouched.data(), 12345), 0u);
}

TEST_F(AddOnsTest, EqualizerBandsShapeTheToneAndNeverClipIt) {
    const float before = toneLevel();
    // Two equalizer bands on the same channel: fx works on the tone itself and far on a frequency
    // three octaves above it.
    const uint32_t fx = BASS_ChannelSetFX(channel, BASS_FX_DX8_PARAMEQ, 1);
    ASSERT_NE(fx, 0u);
    const uint32_t far = BASS_ChannelSetFX(channel, BASS_FX_DX8_PARAMEQ, 1);
    ASSERT_NE(far, 0u);
    // -12 dB is a quarter.
    const ParamEq cut{440.0f, 12.0f, -12.0f};
    ASSERT_TRUE(BASS_FXSetParameters(fx, &cut));
    // A -12 dB gain scales amplitude by 10^(-12/20) ≈ 0.25, so the level must fall below 0.3 of
    // before and stay above 0.2. WaitFor is needed because already buffered audio still carries
    // the old setting.
    ASSERT_TRUE(streamtest::WaitFor([&] { return toneLevel() < before * 0.3f; }, 3s));
    EXPECT_GT(toneLevel(), before * 0.2f);
    // A boost three octaves away leaves the tone where it was.
    const ParamEq flat{440.0f, 12.0f, 0.0f};
    // 3520 Hz is 440 × 2 × 2 × 2, three octaves above the tone.
    const ParamEq farBoost{3520.0f, 12.0f, 12.0f};
    ASSERT_TRUE(BASS_FXSetParameters(fx, &flat));
    ASSERT_TRUE(BASS_FXSetParameters(far, &farBoost));
    // Within ±10% of the level before any effect.
    ASSERT_TRUE(streamtest::WaitFor(
        [&] { return toneLevel() > before * 0.9f && toneLevel() < before * 1.1f; }, 3s));
    // A boost at the tone lifts it, about half of full scale, as far as the
    // limiter lets it come to full scale (-0.5 dBFS, about twice as loud).
    const ParamEq boost{440.0f, 12.0f, 12.0f};
    const ParamEq farFlat{3520.0f, 12.0f, 0.0f};
    ASSERT_TRUE(BASS_FXSetParameters(far, &farFlat));
    ASSERT_TRUE(BASS_FXSetParameters(fx, &boost));
    // A 12 dB gain alone would be about 4× the amplitude; the accepted range of 1.7 to 2.1 times
    // the level before is what the limiter allows.
    ASSERT_TRUE(streamtest::WaitFor(
        [&] { return toneLevel() > before * 1.7f && toneLevel() < before * 2.1f; }, 3s));

    // Error cases: handle 0 gives BASS_ERROR_HANDLE, the unknown effect type 99 gives
    // BASS_ERROR_ILLTYPE, and null parameters are refused.
    EXPECT_EQ(BASS_ChannelSetFX(0, BASS_FX_DX8_PARAMEQ, 1), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelSetFX(channel, 99, 1), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    EXPECT_FALSE(BASS_FXSetParameters(fx, nullptr));

    // Freeing the channel frees its effects too, so fx becomes an invalid handle; channel is reset
    // so TearDown does not free it again.
    ASSERT_TRUE(BASS_StreamFree(channel));
    EXPECT_FALSE(BASS_FXSetParameters(fx, &boost)); // the effect went with its channel
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    channel = 0;
}

TEST_F(AddOnsTest, AnEncoderWritesAValidWaveFileOfWhatPlays) {
    // The process id in the folder name keeps concurrent runs of this test from sharing one
    // folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("velotune-encoder-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "record.wav").string();
    const uint32_t encoder =
        BASS_Encode_Start(channel, path.c_str(), BASS_ENCODE_PCM, nullptr, nullptr);
    ASSERT_NE(encoder, 0u);
    // Starting again on the same channel and path is expected to return the running encoder, not a
    // new one.
    EXPECT_EQ(BASS_Encode_Start(channel, path.c_str(), BASS_ENCODE_PCM, nullptr, nullptr), encoder);
    // Baseline so that the wait below covers a full second of playback after the encoder started.
    const double started = streamtest::PlayedSeconds(channel);
    ASSERT_TRUE(
        streamtest::WaitFor([&] { return streamtest::PlayedSeconds(channel) > started + 1.0; }));
    // The size fields checked below are read after the stop, which is expected to have written
    // them.
    ASSERT_TRUE(BASS_Encode_Stop(channel));

    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
    // In the 44-byte header read here, the RIFF size at offset 4 is the file size minus 8 and the
    // data chunk size at offset 40 is the file size minus 44.
    uint32_t riff = 0, data = 0;
    std::memcpy(&riff, bytes.data() + 4, 4);
    std::memcpy(&data, bytes.data() + 40, 4);
    EXPECT_EQ(riff, bytes.size() - 8);
    EXPECT_EQ(data, bytes.size() - 44);
    // 16-bit stereo means 2 × 2 = 4 bytes per frame.
    EXPECT_EQ(data % 4, 0u);              // whole 16-bit stereo frames
    // 44100 frames × 4 bytes × 0.9 = 158760 bytes, at least 90% of one second of audio.
    EXPECT_GE(data, 44100u * 4 * 9 / 10); // about the second that played

    // A path in a missing folder fails with BASS_ERROR_CREATE, a folder as the path is refused,
    // and handle 0 fails with BASS_ERROR_HANDLE.
    EXPECT_EQ(BASS_Encode_Start(channel, (folder / "no/such/folder.wav").c_str(), BASS_ENCODE_PCM,
                                nullptr, nullptr),
              0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_CREATE);
    EXPECT_EQ(BASS_Encode_Start(channel, folder.c_str(), BASS_ENCODE_PCM, nullptr, nullptr), 0u);
    EXPECT_EQ(BASS_Encode_Start(0, path.c_str(), BASS_ENCODE_PCM, nullptr, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    std::filesystem::remove_all(folder);
}

// A uniquely named folder that lives as long as the object; operator/ gives the path of a file
// inside it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velotune-record.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer in place, so the string must be writable and
        // afterwards holds the created folder's name.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload does not throw, so a failed removal cannot throw out of the
        // destructor.
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }
    bool Empty() const { return std::filesystem::is_empty(path_); }
    const std::filesystem::path &Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One output format: the encoder flag, the file name, the codec name the decoder is expected to
// report, and how many frames the decoded length may differ by.
struct RecordingCase {
    const char *name;
    uint32_t flag;
    const char *file;
    const char *codec;
    // For MP3 this is 2 × 1152 = 2304 frames; for Ogg 2048.
    std::size_t slackFrames; // the encoder's delay and its last frame's padding
};

void PrintTo(const RecordingCase &c, std::ostream *os) {
    *os << c.name;
}

class RecordingTest : public AddOnsTest, public testing::WithParamInterface<RecordingCase> {};

TEST_P(RecordingTest, DecodesBackToWhatPlayedAndCountsFollowStartAndStop) {
    const RecordingCase &c = GetParam();
    TempFolder folder;
    const std::string path = folder / c.file;
    const uint32_t encoder = BASS_Encode_Start(channel, path.c_str(), c.flag, nullptr, nullptr);
    ASSERT_NE(encoder, 0u) << BASS_ErrorGetCode();
    // The running encoder, not a second writer on the file.
    EXPECT_EQ(BASS_Encode_Start(channel, path.c_str(), c.flag, nullptr, nullptr), encoder);
    // Both the encoder handle and its channel's handle are accepted by IsActive, and a successful
    // query leaves BASS_OK.
    EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_PLAYING);
    EXPECT_EQ(BASS_Encode_IsActive(channel), BASS_ACTIVE_PLAYING);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);

    const uint64_t inAtStart = BASS_Encode_GetCount(encoder, BASS_ENCODE_COUNT_IN);
    // -1 as a 64-bit count is the failure value of GetCount.
    ASSERT_NE(inAtStart, static_cast<uint64_t>(-1));
    // First at least 1.5 s of input counted, then more than 10000 bytes of output, so the codec
    // has produced real data before the pause.
    ASSERT_TRUE(streamtest::WaitFor([&] {
        return BASS_ChannelBytes2Seconds(channel,
                                         BASS_Encode_GetCount(channel, BASS_ENCODE_COUNT_IN)) > 1.5;
    }));
    ASSERT_TRUE(streamtest::WaitFor(
        [&] { return BASS_Encode_GetCount(encoder, BASS_ENCODE_COUNT_OUT) > 10000; }));
    // Once paused nothing more is taken in, so the count is the file's length.
    ASSERT_TRUE(BASS_ChannelPause(channel));
    const uint64_t taken = BASS_Encode_GetCount(encoder, BASS_ENCODE_COUNT_IN);
    EXPECT_EQ(BASS_Encode_GetCount(channel, BASS_ENCODE_COUNT_IN), taken);
    // 8 bytes per frame, the same unit that turns taken into the frame count passed to
    // ExpectRecording below.
    EXPECT_EQ(taken % 8, 0u);

    ASSERT_TRUE(BASS_Encode_Stop(channel));
    // After the stop the encoder handle is invalid (BASS_ERROR_HANDLE), while the channel is still
    // valid but reports stopped with BASS_OK and has no counts (BASS_ERROR_NOTAVAIL).
    EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_Encode_IsActive(channel), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_EQ(BASS_Encode_GetCount(encoder, BASS_ENCODE_COUNT_OUT), static_cast<uint64_t>(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_Encode_GetCount(channel, BASS_ENCODE_COUNT_IN), static_cast<uint64_t>(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);

    // Checks the file's codec, that its length is taken / 8 frames within slackFrames, and the
    // tone frequency given twice.
    audiotest::ExpectRecording(
        path, {c.codec, taken / 8, c.slackFrames, {testsupport::kToneHz, testsupport::kToneHz}});
}

// Each case's name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(
    Formats, RecordingTest,
    testing::Values(RecordingCase{"Wav", BASS_ENCODE_PCM, "record.wav", "pcm_s16le", 0},
                    RecordingCase{"Mp3", BASS_ENCODE_MP3, "record.mp3", "mp3", 2 * 1152},
                    RecordingCase{"Ogg", BASS_ENCODE_OGG, "record.ogg", "vorbis", 2048}),
    [](const auto &param) { return std::string(param.param.name); });

// Two encoders run on one channel at once; freeing the channel must stop both and leave both files
// decodable.
TEST_F(AddOnsTest, FreeingTheChannelFinishesItsRecordings) {
    TempFolder folder;
    const std::string mp3 = folder / "record.mp3";
    const std::string ogg = folder / "record.ogg";
    const uint32_t first =
        BASS_Encode_Start(channel, mp3.c_str(), BASS_ENCODE_MP3, nullptr, nullptr);
    ASSERT_NE(first, 0u);
    const uint32_t newest =
        BASS_Encode_Start(channel, ogg.c_str(), BASS_ENCODE_OGG, nullptr, nullptr);
    ASSERT_NE(newest, 0u);
    EXPECT_NE(newest, first);
    // More than 8000 bytes out of the Ogg encoder before the channel's count is compared with it.
    ASSERT_TRUE(streamtest::WaitFor(
        [&] { return BASS_Encode_GetCount(newest, BASS_ENCODE_COUNT_OUT) > 8000; }));
    // The channel's count is its newest encoder's.
    EXPECT_EQ(BASS_Encode_GetCount(channel, BASS_ENCODE_COUNT_OUT),
              BASS_Encode_GetCount(newest, BASS_ENCODE_COUNT_OUT));

    ASSERT_TRUE(BASS_StreamFree(channel));
    // Freed above, so TearDown must not free it again.
    channel = 0;
    for (const uint32_t encoder : {first, newest}) {
        EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_STOPPED);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
        EXPECT_EQ(BASS_Encode_GetCount(encoder, BASS_ENCODE_COUNT_IN), static_cast<uint64_t>(-1));
    }
    for (const std::string &path : {mp3, ogg}) {
        const auto decoded = audiotest::DecodeFile(path);
        ASSERT_TRUE(decoded.has_value()) << path;
        EXPECT_EQ(decoded->decodeErrors, 0) << path;
        // More than 22050 frames, half a second at 44.1 kHz.
        EXPECT_GT(decoded->Frames(), 44100u / 2) << path;
    }
}

TEST_F(AddOnsTest, EncoderCallsRefuseBadArgumentsAndLeaveNothing) {
    TempFolder folder;
    // No format, two or three formats together, and the lone value 1 are all refused with
    // BASS_ERROR_ILLTYPE; only the single format flags are accepted further on.
    for (const uint32_t flags :
         {0u, BASS_ENCODE_PCM | BASS_ENCODE_MP3, BASS_ENCODE_MP3 | BASS_ENCODE_OGG,
          BASS_ENCODE_PCM | BASS_ENCODE_MP3 | BASS_ENCODE_OGG, 1u}) {
        EXPECT_EQ(BASS_Encode_Start(channel, (folder / "out").c_str(), flags, nullptr, nullptr), 0u)
            << flags;
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE) << flags;
    }
    // For each format, a path under a missing folder, an existing folder, and that folder with a
    // trailing slash all fail with BASS_ERROR_CREATE; an empty path gives BASS_ERROR_ILLPARAM and
    // handle 0 gives BASS_ERROR_HANDLE.
    std::filesystem::create_directory(folder / "sub");
    for (const uint32_t flag : {BASS_ENCODE_PCM, BASS_ENCODE_MP3, BASS_ENCODE_OGG}) {
        for (const std::string &path : {folder / "missing/out", folder / "sub", folder / "sub/"}) {
            EXPECT_EQ(BASS_Encode_Start(channel, path.c_str(), flag, nullptr, nullptr), 0u) << path;
            EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_CREATE) << path;
        }
        EXPECT_EQ(BASS_Encode_Start(channel, "", flag, nullptr, nullptr), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
        EXPECT_EQ(BASS_Encode_Start(0, (folder / "out").c_str(), flag, nullptr, nullptr), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    }
    // With sub removed, an empty folder shows that none of the refused calls left a file behind.
    std::filesystem::remove(folder / "sub");
    EXPECT_TRUE(folder.Empty());

    // No encoder yet: the channel is not recording and has no counts.
    EXPECT_EQ(BASS_Encode_IsActive(channel), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_EQ(BASS_Encode_GetCount(channel, BASS_ENCODE_COUNT_OUT), static_cast<uint64_t>(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    EXPECT_EQ(BASS_Encode_IsActive(0), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_Encode_GetCount(0, BASS_ENCODE_COUNT_IN), static_cast<uint64_t>(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);

    // The path is used as given: no extension is added.
    const std::string path = folder / "recording";
    const uint32_t encoder =
        BASS_Encode_Start(channel, path.c_str(), BASS_ENCODE_MP3, nullptr, nullptr);
    ASSERT_NE(encoder, 0u);
    // 2 is not a count type here and is refused with BASS_ERROR_ILLTYPE.
    EXPECT_EQ(BASS_Encode_GetCount(encoder, 2), static_cast<uint64_t>(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    // The same file under another spelling is the same recording.
    const std::string otherSpelling = folder / "sub/../recording";
    // sub must exist for sub/.. to lead back into the folder; it is created before the call that
    // uses that spelling.
    std::filesystem::create_directory(folder / "sub");
    EXPECT_EQ(BASS_Encode_Start(channel, otherSpelling.c_str(), BASS_ENCODE_MP3, nullptr, nullptr),
              encoder);
    // Another channel may not write it too.
    const uint32_t other = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(other, 0u);
    EXPECT_EQ(BASS_Encode_Start(other, path.c_str(), BASS_ENCODE_OGG, nullptr, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    // Refusing and freeing the other channel leaves the first recording running.
    EXPECT_TRUE(BASS_StreamFree(other));
    EXPECT_EQ(BASS_Encode_IsActive(encoder), BASS_ACTIVE_PLAYING);
    ASSERT_TRUE(BASS_Encode_Stop(channel));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".mp3"));
}

// Threads of this process named `name` (a file writer names its thread).
int threadsNamed(const std::string &name) {
    int count = 0;
    std::error_code ec;
    // Each entry under /proc/self/task is one thread, and its comm file holds the thread's name;
    // if the folder cannot be listed, ec is set and the count stays 0.
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // The bool adds 1 for each thread whose name matches.
        count += std::getline(comm, line) && line == name;
    }
    return count;
}

// Whether this process holds a file in `folder` open.
bool holdsOpenIn(const std::filesystem::path &folder) {
    // Canonical form, so the comparison matches the resolved targets that /proc/self/fd links
    // point to.
    const auto wanted = std::filesystem::weakly_canonical(folder);
    std::error_code ec;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code gone;
        // Each fd link points to the open file; gone is set when a descriptor closed between
        // listing and reading, and such entries are skipped.
        if (std::filesystem::read_symlink(fd.path(), gone).parent_path() == wanted && !gone)
            return true;
    }
    return false;
}

// Whether this process holds the file at `path` open.
bool holdsOpen(const std::string &path) {
    // weakly_canonical also works when the file itself no longer exists.
    const auto wanted = std::filesystem::weakly_canonical(path);
    std::error_code ec;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code gone;
        if (std::filesystem::read_symlink(fd.path(), gone) == wanted && !gone)
            return true;
    }
    return false;
}

// A call on a channel that races its free: the handle it makes, if any.
struct FreeRace {
    const char *name;
    // Returns the handle the call made, or 0 when it makes none or fails.
    uint32_t (*call)(uint32_t channel, const std::string &file);
};

void PrintTo(const FreeRace &race, std::ostream *os) {
    *os << race.name;
}

// No channel in the fixture: each round of the test creates and frees its own.
class FreeRaceTest : public testing::TestWithParam<FreeRace> {
protected:
    void SetUp() override {
        ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr) ||
                    BASS_ErrorGetCode() == BASS_ERROR_ALREADY);
        ASSERT_TRUE(BASS_SetDevice(0));
        url = server.AddStream("/tone", RadioStream{});
    }

    RadioServer server;
    std::string url;
};

// The channel records into one file while another thread changes its output
// path (a second recording, one of a file per title, an effect, a stop) just
// as the channel is freed.
// Whatever the order they meet in, the free leaves no writer thread and no
// file open, the first recording is finished, and no handle of the channel's
// outlives it.
TEST_P(FreeRaceTest, LeavesNoWriterThreadOrOpenFile) {
    // Writer threads already present before the test, so only threads left by these rounds count
    // as leaks.
    const int writersBefore = threadsNamed("audio-writer");
    // Eight rounds give the two threads several chances to meet in different orders.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        TempFolder folder;
        const std::string first = folder / "first.wav";
        const std::string second = folder / "second.wav";
        const uint32_t channel = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr);
        ASSERT_NE(channel, 0u);
        ASSERT_TRUE(BASS_ChannelPlay(channel, false));
        const uint32_t recording =
            BASS_Encode_Start(channel, first.c_str(), BASS_ENCODE_PCM, nullptr, nullptr);
        ASSERT_NE(recording, 0u);

        std::atomic<int> ready{0};
        // Each thread counts itself in and spins until both have, so the free and the racing call
        // start as close together as possible.
        const auto together = [&] {
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
        };
        // Stays 0 when the call makes no handle; read only after join, so both threads never touch
        // it at once.
        uint32_t made = 0;
        std::thread racer([&] {
            together();
            made = GetParam().call(channel, second);
        });
        together();
        EXPECT_TRUE(BASS_StreamFree(channel));
        racer.join();

        EXPECT_EQ(threadsNamed("audio-writer"), writersBefore);
        EXPECT_FALSE(holdsOpen(first));
        EXPECT_FALSE(holdsOpen(second));
        EXPECT_FALSE(holdsOpenIn(folder.Path()));
        // Handles of 0 are skipped; every other handle must be invalid once the channel is gone.
        for (const uint32_t handle : {recording, made}) {
            if (handle == 0)
                continue;
            EXPECT_EQ(BASS_Encode_IsActive(handle), BASS_ACTIVE_STOPPED);
            EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
        }
        // The first recording must decode without errors, showing the free finished it.
        const auto recorded = audiotest::DecodeFile(first);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->decodeErrors, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FreeRaceTest,
    testing::Values(FreeRace{"StartsARecording",
                             [](uint32_t channel, const std::string &file) {
                                 return BASS_Encode_Start(channel, file.c_str(), BASS_ENCODE_PCM,
                                                          nullptr, nullptr);
                             }},
                    FreeRace{"StartsARecordingPerTitle",
                             [](uint32_t channel, const std::string &file) {
                                 const EncodeSplit split{"Loopback Radio", 6.0f, 6.0f, true};
                                 return BASS_Encode_StartSplit(channel, file.c_str(),
                                                               BASS_ENCODE_MP3, &split);
                             }},
                    FreeRace{"AddsAnEffect",
                             [](uint32_t channel, const std::string &) {
                                 return BASS_ChannelSetFX(channel, BASS_FX_DX8_PARAMEQ, 1);
                             }},
                    FreeRace{"StopsTheRecordings",
                             [](uint32_t channel, const std::string &) {
                                 // Makes no handle, so it returns 0 and is skipped in the handle
                                 // checks.
                                 BASS_Encode_Stop(channel);
                                 return 0u;
                             }}),
    [](const auto &param) { return std::string(param.param.name); });

} // namespace
