// Recording a file per title: the names, the tags and the cut as pure
// functions, and the splitting writer fed a signal of songs with pauses
// and titles placed on its frames, read back with FFmpeg.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/record/quiet_cut.h"
#include "audio/record/record_tags.h"
#include "audio/record/split_writer.h"
#include "audio/record/title_names.h"
#include "tests/audio/decoded_file.h"
#include "tests/audio/temp_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio::RecordFormat;
using audio::SplitOptions;
using audio::SplitWriter;
using audiotest::InChild;
using audiotest::TempDir;

// This is the frame rate of every signal built here, and times convert to frames through it; for
// example, 7 s is 308700 frames.
constexpr uint32_t kRate = 44100;

// ---------------------------------------------------------------- names

struct StemCase {
    const char *name;
    std::string title;
    std::string stem;
};

// Stems are cut to 200 bytes without splitting a UTF-8 character. For example, 199 'x' plus a
// two-byte character is 201 bytes, so the whole character goes and 199 bytes remain. Likewise, 199
// 'x' plus " y" cut at 200 ends in a blank, which is then trimmed. Leading and trailing dots and
// blanks are removed, so "..." becomes empty, and a byte that is not valid UTF-8 comes back as a
// two-byte sequence.
TEST(SplitNames, StemsHoldNothingAFileNameCannot) {
    // This is 10000 two-byte characters, or 20000 bytes, so the expected stem is its first 200
    // bytes: 100 whole characters.
    const std::string longAccents = [] {
        std::string s;
        for (int i = 0; i < 10000; ++i)
            s += "\xc3\xa9"; // é
        return s;
    }();
    const StemCase cases[] = {
        {"plain", "Artist - Song", "Artist - Song"},
        {"separators", "AC/DC - Back\\in:Black", "AC_DC - Back_in_Black"},
        {"windows reserved", "a*b?c\"d<e>f|g", "a_b_c_d_e_f_g"},
        {"control characters", "Tab\there\nand\x7f", "Tab_here_and_"},
        {"nul", std::string("nul\0byte", 8), "nul_byte"},
        {"leading dots and blanks", " ...hidden", "hidden"},
        {"trailing dots and blanks", "Song. . ", "Song"},
        {"dots only", "...", ""},
        {"blanks only", "   ", ""},
        {"empty", "", ""},
        {"latin-1 byte", "Caf\xe9", "Caf\xc3\xa9"},
        {"utf-8 kept", "\xd0\x9f\xd0\xb5\xd1\x81\xd0\xbd\xd1\x8f",
         "\xd0\x9f\xd0\xb5\xd1\x81\xd0\xbd\xd1\x8f"},
        {"ten thousand ascii", std::string(10000, 'x'), std::string(200, 'x')},
        {"ten thousand two-byte characters", longAccents, longAccents.substr(0, 200)},
        {"a character across the limit", std::string(199, 'x') + "\xc3\xa9", std::string(199, 'x')},
        {"trailing blank at the limit", std::string(199, 'x') + " y", std::string(199, 'x')},
    };
    for (const StemCase &c : cases)
        EXPECT_EQ(audio::SafeStem(c.title), c.stem) << c.name;
}

// The partial mark comes before the number, and number 1 adds nothing, so only a second or later
// file with the same stem gets a number.
TEST(SplitNames, NumbersAndPartialMarksFollowTheStem) {
    EXPECT_EQ(audio::NumberedName("A - B", false, 1, ".mp3"), "A - B.mp3");
    EXPECT_EQ(audio::NumberedName("A - B", false, 2, ".mp3"), "A - B (2).mp3");
    EXPECT_EQ(audio::NumberedName("A - B", true, 1, ".ogg"), "A - B (partial).ogg");
    EXPECT_EQ(audio::NumberedName("A - B", true, 3, ".wav"), "A - B (partial) (3).wav");
}

// tm_year counts from 1900 and tm_mon from 0, which gives 2026-12-14 08:59:07 local time. A
// tm_isdst of -1 lets mktime work out daylight saving itself.
TEST(SplitNames, UntitledFilesAreNamedAfterTheStationAndTheTime) {
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 11;
    local.tm_mday = 14;
    local.tm_hour = 8;
    local.tm_min = 59;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);
    EXPECT_EQ(audio::UntitledStem("Loopback Radio", when), "Loopback Radio 2026-12-14 08.59.07");
    // An empty station name falls back to "Radio". The station name is cleaned like a title, so
    // "a/b: c" loses its slash and colon.
    EXPECT_EQ(audio::UntitledStem("", when), "Radio 2026-12-14 08.59.07");
    EXPECT_EQ(audio::UntitledStem("a/b: c", when), "a_b_ c 2026-12-14 08.59.07");
    // A 500-byte station name is what gets shortened, not the time: the stem is exactly
    // kMaxStemBytes long and still ends with the date and time.
    const std::string longName = audio::UntitledStem(std::string(500, 'r'), when);
    EXPECT_EQ(longName.size(), audio::kMaxStemBytes);
    EXPECT_TRUE(longName.ends_with(" 2026-12-14 08.59.07"));
}

// An apostrophe inside the title does not end it, and the key matches in any case. Padding is
// trimmed, and a missing end takes the rest of the text. The 23-byte case is 20 characters plus
// three NUL bytes, which are ignored. Text without the key is used as the title as it stands.
TEST(SplitNames, TheTitleComesOutOfTheMetadataText) {
    const std::pair<std::string, std::string> cases[] = {
        {"StreamTitle='Artist - Song';StreamUrl='';", "Artist - Song"},
        {"StreamTitle='Don't Stop';", "Don't Stop"},
        {"streamtitle='  padded  ';", "padded"},
        {"StreamTitle='no end", "no end"},
        {"StreamTitle='';", ""},
        {std::string("StreamTitle='A - B';\0\0\0", 23), "A - B"},
        {"A title from Vorbis comments", "A title from Vorbis comments"},
    };
    for (const auto &[metadata, title] : cases)
        EXPECT_EQ(audio::StreamTitleOf(metadata), title) << metadata;
}

// The key ignores case, trims both ends and treats a run of blanks or a tab as one space. The
// blanks around the dash still count, so "Artist-Song" is a different title, and an all-blank
// title gives an empty key.
TEST(SplitNames, CaseAndSpacingMakeNoNewTitle) {
    EXPECT_EQ(audio::TitleKey("Artist - Song"), audio::TitleKey(" artist  -  SONG "));
    EXPECT_EQ(audio::TitleKey("Artist\t- Song"), audio::TitleKey("Artist - Song"));
    EXPECT_NE(audio::TitleKey("Artist - Song"), audio::TitleKey("Artist - Song 2"));
    EXPECT_NE(audio::TitleKey("Artist - Song"), audio::TitleKey("Artist-Song"));
    EXPECT_EQ(audio::TitleKey("   "), "");
}

// ----------------------------------------------------------------- tags

TEST(SplitTags, ArtistAndTitleSplitAtTheFirstDash) {
    const std::time_t when = 1800000000; // some day
    struct Case {
        const char *title;
        const char *artist;
        const char *song;
    };
    // The split is at the first dash with blanks around it. A hyphen inside a word does not split,
    // a later dash stays in the song title, a title with no dash has an empty artist, and both
    // halves are trimmed.
    const Case cases[] = {
        {"Artist - Song", "Artist", "Song"},
        {"No dash here", "", "No dash here"},
        {"A - B - C", "A", "B - C"},
        {"Hyphen-ated - Song", "Hyphen-ated", "Song"},
        {"  Spaced  -  Out  ", "Spaced", "Out"},
    };
    for (const Case &c : cases) {
        const audio::RecordTags tags = audio::TagsFor(c.title, "Loopback Radio", when);
        EXPECT_EQ(tags.artist, c.artist) << c.title;
        EXPECT_EQ(tags.title, c.song) << c.title;
        EXPECT_EQ(tags.album, "Loopback Radio");
    }
    // The expected date is the local day of `when` in YYYY-MM-DD form, built the same way here, so
    // the check holds in any time zone.
    std::tm local{};
    localtime_r(&when, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    EXPECT_EQ(audio::TagsFor("x", "", when).date, day);
    // A lone byte that is not valid UTF-8 in the artist comes back as a two-byte sequence, as it
    // does in stems.
    EXPECT_EQ(audio::TagsFor("Caf\xe9 - Song", "", when).artist, "Caf\xc3\xa9");
}

// ------------------------------------------------------------------ cut

// `seconds` of stereo: a tone, with stretches of other levels laid over it.
struct Stretch {
    double from_s;
    double to_s;
    double amplitude;
};

// Builds interleaved stereo of a 440 Hz tone at 0.5 amplitude. Each frame takes its amplitude from
// the last stretch that covers it, so later stretches override earlier ones. For example, 12 s is
// 529200 frames, or 1058400 floats.
std::vector<float> Signal(double seconds, const std::vector<Stretch> &stretches) {
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double amplitude = 0.5;
        for (const Stretch &s : stretches)
            if (t >= s.from_s && t < s.to_s)
                amplitude = s.amplitude;
        const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440.0 * t));
        out[2 * i] = v;
        out[2 * i + 1] = v;
    }
    return out;
}

struct CutCase {
    const char *name;
    std::vector<Stretch> stretches;
    double change_s;
    double cut_s; // expected, within 25 ms
};

// QuietestCut takes interleaved samples, a frame count, the channel count, the rate and the frame
// of the title change, and returns the frame to cut at. A longer pause wins over a nearer short
// one: 1 s at 1–2 s beats 0.1 s at 5.9 s. Of two 1 s pauses, the one nearer the change wins: 9.5 s
// is 2.5 s from 7 s, while 1.5 s is 5.5 s away. A level of 0.003 counts as quiet but 0.05 does
// not, and with no quiet stretch the cut stays at the change.
TEST(SplitCut, TheCutGoesToTheMiddleOfTheLongestPause) {
    const CutCase cases[] = {
        {"a pause before the change", {{2.0, 3.0, 0.0}}, 4.5, 2.5},
        {"a pause after the change", {{8.0, 9.0, 0.0}}, 6.0, 8.5},
        {"no quiet moment: at the change", {}, 4.0, 4.0},
        {"loud dips only: at the change", {{3.0, 3.5, 0.05}}, 7.0, 7.0},
        {"the longer pause over a nearer dip", {{1.0, 2.0, 0.0}, {5.9, 6.0, 0.0}}, 6.0, 1.5},
        {"of two like pauses, the nearer", {{1.0, 2.0, 0.0}, {9.0, 10.0, 0.0}}, 7.0, 9.5},
        {"a quiet passage, not silence", {{4.0, 5.0, 0.003}}, 9.0, 4.5},
        {"silence at the window's end", {{11.0, 12.0, 0.0}}, 6.0, 11.5},
    };
    for (const CutCase &c : cases) {
        const std::vector<float> signal = Signal(12.0, c.stretches);
        const std::size_t cut = audio::QuietestCut(signal.data(), signal.size() / 2, 2, kRate,
                                                   static_cast<std::size_t>(c.change_s * kRate));
        EXPECT_NEAR(static_cast<double>(cut) / kRate, c.cut_s, 0.025) << c.name;
    }
    // An empty buffer gives frame 0 even when the change frame lies past its end.
    EXPECT_EQ(audio::QuietestCut(nullptr, 0, 2, kRate, 5), 0u);
}

// -------------------------------------------------------- split writer

// Songs as a station plays them: a tone for 6 s, a pause of 1 s, over and
// over; the recording joins 2 s into song 0, so song k (k >= 1) starts at
// 7k - 2 s and the pause before it lies at 7k - 3 .. 7k - 2 s. Each title
// comes 2 s after its song started.
constexpr double kCycle_s = 7.0;
constexpr double kJoined_s = 2.0;
constexpr double kTitleLate_s = 2.0;

// Adding 2 s and taking the result modulo 7 s puts the pause in the last second of each cycle. At
// t = 4 s the phase is 6, so frames from 4 s to 5 s are silent and song 1 starts at 5 s.
float SongSample(std::size_t frame) {
    const double t = static_cast<double>(frame) / kRate;
    if (std::fmod(t + kJoined_s, kCycle_s) >= 6.0)
        return 0.0f;
    return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * t));
}

// Song 0 starts at -2 s, before the recording begins, and song 3 starts at 3 × 7 - 2 = 19 s.
double SongStart_s(int song) {
    return song * kCycle_s - kJoined_s;
}

std::string SongTitle(int song) {
    return "Artist - Song " + std::to_string(song);
}

// A title source that reads a schedule of titles by frame, and notes the
// latest count it was asked with, so a test can pace its pushes.
struct Schedule {
    // Entries must be added in rising frame order, because the source keeps the last entry at or
    // before the frame it is asked about.
    std::vector<std::pair<uint64_t, std::string>> titles; // by frame
    // The source stores this value and PushSongs' wait loop reads it, so it is atomic.
    std::atomic<uint64_t> asked{0};

    audio::TitleSource Source() {
        // Returns the latest title at or before `taken` frames, with the frame it was placed on.
        // The title is wrapped as ICY metadata text, so the writer has to extract it. The result
        // is empty until the first entry is reached. The lambda captures this, so the schedule
        // must outlive the writer.
        return [this](uint64_t taken) -> std::optional<audio::HeardTitle> {
            asked.store(taken);
            std::optional<audio::HeardTitle> heard;
            for (const auto &[frame, text] : titles)
                if (frame <= taken)
                    heard = audio::HeardTitle{"StreamTitle='" + text + "';", frame};
            return heard;
        };
    }

    void Add(double at_s, std::string title) {
        // Converts seconds to a frame by truncating; for example, 7.0 s becomes frame 308700.
        titles.emplace_back(static_cast<uint64_t>(at_s * kRate), std::move(title));
    }
};

// The titles of `songs` songs, each 2 s late.
void AddSongs(Schedule &schedule, int songs) {
    // Song 0's title is present from frame 0, since the recording joins during that song. Song k's
    // title comes at 7k - 2 + 2 = 7k s; for example, song 1's comes at 7 s.
    schedule.Add(0.0, SongTitle(0));
    for (int song = 1; song < songs; ++song)
        schedule.Add(SongStart_s(song) + kTitleLate_s, SongTitle(song));
}

SplitOptions Options(RecordFormat format, const fs::path &folder) {
    SplitOptions options;
    options.format = format;
    // Outputs land in this folder but are named from titles, or from the station, with the
    // format's own extension; the WAV test gets .wav files.
    options.path = (folder / "named in the window.mp3").string();
    options.station = "Loopback Radio";
    options.before_s = 3.0;
    options.after_s = 3.0;
    options.poll = 5ms;
    return options;
}

// Pushes `seconds` of songs from frame `from` in quarter seconds, each once
// the writer has asked for the title after the one before: titles are seen
// as a station's would be, while their window is still held.
uint64_t PushSongs(SplitWriter &writer, const Schedule &schedule, uint64_t from, double seconds) {
    // Chunks are a quarter second, or 11025 frames. Push may accept fewer frames than offered, so
    // the rest is offered again after 1 ms. The loop then waits until the title source has been
    // asked about at least the frames pushed so far, so each title is looked up before more audio
    // arrives. Pushing ends early once the writer stops, but the return value is always from +
    // frames.
    const auto frames = static_cast<uint64_t>(seconds * kRate);
    constexpr std::size_t kChunk = kRate / 4;
    std::vector<float> chunk(2 * kChunk);
    for (uint64_t done = 0; done < frames && writer.IsWriting();) {
        const std::size_t n = std::min<uint64_t>(kChunk, frames - done);
        for (std::size_t i = 0; i < n; ++i)
            chunk[2 * i] = chunk[2 * i + 1] = SongSample(from + done + i);
        std::size_t pushed = 0;
        while (pushed < n && writer.IsWriting()) {
            pushed += writer.Push(chunk.data() + 2 * pushed, n - pushed);
            if (pushed < n)
                std::this_thread::sleep_for(1ms);
        }
        done += pushed;
        // The 5 s deadline keeps a writer that has stopped asking from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (schedule.asked.load() < from + done && writer.IsWriting() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    return from + frames;
}

std::set<std::string> FilesIn(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Seconds of silence at the start and at the end of a decoded file.
std::pair<double, double> SilentEnds(const audiotest::DecodedFile &file) {
    const auto loud = [&](std::size_t frame) {
        const auto ch = static_cast<std::size_t>(file.channels);
        return std::abs(file.samples[frame * ch]) > 0.01f;
    };
    std::size_t lead = 0;
    while (lead < file.Frames() && !loud(lead))
        ++lead;
    std::size_t trail = 0;
    while (trail < file.Frames() && !loud(file.Frames() - 1 - trail))
        ++trail;
    return {static_cast<double>(lead) / file.sampleRate,
            static_cast<double>(trail) / file.sampleRate};
}

struct FormatCase {
    const char *name;
    RecordFormat format;
    const char *extension;
    const char *codec;
};

class SplitWriterFormats : public testing::TestWithParam<FormatCase> {};

// Four songs are pushed up to 19 + 2 + 2 = 23 s. Song 3's title comes at 21 s and its window is
// not complete, so song 3 ends partial, as does song 0, which was joined 2 s in.
TEST_P(SplitWriterFormats, CutsInThePausesAndNamesAndTagsEachSong) {
    const FormatCase &c = GetParam();
    TempDir dir;
    Schedule schedule;
    AddSongs(schedule, 4);
    audio::FileOpenError error{};
    std::string fault;
    auto writer = SplitWriter::Open(Options(c.format, dir.path()), schedule.Source(), error, fault);
    ASSERT_NE(writer, nullptr) << fault;
    // Into song 3, whose window has not fully arrived when Stop comes.
    PushSongs(*writer, schedule, 0, SongStart_s(3) + kTitleLate_s + 2.0);
    writer->Close();
    EXPECT_EQ(writer->Fault(), "");

    const std::string ext = c.extension;
    const std::set<std::string> expected = {SongTitle(0) + " (partial)" + ext, SongTitle(1) + ext,
                                            SongTitle(2) + ext, SongTitle(3) + " (partial)" + ext};
    ASSERT_EQ(FilesIn(dir.path()), expected);
    uint64_t kept = 0;
    std::size_t frames = 0;
    for (const std::string &name : expected) {
        const fs::path path = dir.path() / name;
        kept += fs::file_size(path);
        const auto decoded = audiotest::DecodeFile(path.string());
        ASSERT_TRUE(decoded.has_value()) << name;
        EXPECT_EQ(decoded->codec, c.codec);
        EXPECT_EQ(decoded->decodeErrors, 0) << name;
        frames += decoded->Frames();
        // "Artist - Song " is 14 characters long, so index 14 holds the song's digit.
        const int song = name[14] - '0';
        EXPECT_EQ(decoded->tags.at("title"), "Song " + std::to_string(song)) << name;
        EXPECT_EQ(decoded->tags.at("artist"), "Artist") << name;
        EXPECT_EQ(decoded->tags.at("album"), "Loopback Radio") << name;
        EXPECT_EQ(decoded->tags.at("date").size(), 10u) << name;
        // Silence and length are checked only for WAV and only for the whole songs 1 and 2.
        if (c.format != RecordFormat::kWav || song == 0 || song == 3)
            continue;
        // A whole song: from the middle of the pause before it to the middle
        // of the pause after it.
        const auto [lead, trail] = SilentEnds(*decoded);
        EXPECT_NEAR(lead, 0.5, 0.05) << name;
        EXPECT_NEAR(trail, 0.5, 0.05) << name;
        // A file running from mid-pause to mid-pause spans one full 7 s cycle.
        EXPECT_NEAR(static_cast<double>(decoded->Frames()) / kRate, kCycle_s, 0.05) << name;
    }
    // BytesWritten must equal the total size of the files kept on disk.
    EXPECT_EQ(writer->BytesWritten(), kept);
    if (c.format == RecordFormat::kWav) {
        EXPECT_EQ(frames, writer->FramesTaken()); // nothing lost or doubled at the cuts
    }
}

// Each instantiation is named after its case's name field, such as Wav.
INSTANTIATE_TEST_SUITE_P(Formats, SplitWriterFormats,
                         testing::Values(FormatCase{"Wav", RecordFormat::kWav, ".wav", "pcm_s16le"},
                                         FormatCase{"Mp3", RecordFormat::kMp3, ".mp3", "mp3"},
                                         FormatCase{"Ogg", RecordFormat::kOgg, ".ogg", "vorbis"}),
                         [](const auto &param) { return std::string(param.param.name); });

// Threads of this process named as the writers name theirs.
int WriterThreads() {
    // Counts the Linux threads of this process whose /proc name is audio-writer; getline drops the
    // trailing newline from the name.
    int count = 0;
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "audio-writer";
    }
    return count;
}

// The titles at 0, 1 and 2 s differ only in case and spacing, so they must not cause a cut. Seven
// odd titles then follow every half second from 3 s to 6 s. Ten 1 s pushes cover 10 s, and the
// thread count sampled after each push would exceed 1 if each file got its own thread.
TEST(SplitWriter, CaseOrSpacingDoesNotCutAndEveryOtherChangeMakesOneSoundFile) {
    TempDir dir;
    Schedule schedule;
    schedule.Add(0.0, "Artist - Song");
    schedule.Add(1.0, "ARTIST - song");
    schedule.Add(2.0, "  Artist   -  Song ");
    // A change every half second, of titles no file system would take as
    // they are.
    const std::vector<std::string> odd = {"../../escape - Attempt", "Tab\there - New\nline",
                                          std::string(10000, 'x'),  "   ",
                                          "AC/DC - T.N.T.",         "...",
                                          "a:b*c?d - e<f>g|h"};
    for (std::size_t i = 0; i < odd.size(); ++i)
        schedule.Add(3.0 + 0.5 * static_cast<double>(i), odd[i]);
    audio::FileOpenError error{};
    std::string fault;
    auto writer =
        SplitWriter::Open(Options(RecordFormat::kWav, dir.path()), schedule.Source(), error, fault);
    ASSERT_NE(writer, nullptr) << fault;
    int mostThreads = 0;
    uint64_t at = 0;
    for (int step = 0; step < 10; ++step) {
        at = PushSongs(*writer, schedule, at, 1.0);
        mostThreads = std::max(mostThreads, WriterThreads());
    }
    writer->Close();
    EXPECT_EQ(writer->Fault(), "");
    EXPECT_EQ(mostThreads, 1);
    const std::set<std::string> files = FilesIn(dir.path());
    // The first title, then one file per change that is not of case or
    // spacing.
    EXPECT_EQ(files.size(), 1 + odd.size());
    EXPECT_EQ(writer->Files(), files.size());
    EXPECT_TRUE(files.contains("Artist - Song (partial).wav"));
    // The slashes in "../../escape" become underscores, and then the leading dots go:
    // ".._.._escape" becomes "_.._escape".
    EXPECT_TRUE(files.contains("_.._escape - Attempt.wav"));
    EXPECT_TRUE(files.contains("Tab_here - New_line.wav"));
    // A title of 10000 'x' is cut to the 200-byte limit.
    EXPECT_TRUE(files.contains(std::string(200, 'x') + ".wav"));
    EXPECT_TRUE(files.contains("AC_DC - T.N.T.wav"));
    // The last title's file is still growing at Close, so it is marked partial.
    EXPECT_TRUE(files.contains("a_b_c_d - e_f_g_h (partial).wav"));
    int untitled = 0;
    for (const std::string &name : files) {
        // Fourteen bytes is the length of " (partial).wav".
        EXPECT_LE(name.size(), audio::kMaxStemBytes + 14) << name;
        untitled += name.starts_with("Loopback Radio ");
        const auto decoded = audiotest::DecodeFile((dir.path() / name).string());
        ASSERT_TRUE(decoded.has_value()) << name;
        EXPECT_GT(decoded->Frames(), 0u) << name;
    }
    EXPECT_EQ(untitled, 2); // the blank title and the dots
}

// With keep_partial false, pushing to 12 + 2 + 4 = 18 s leaves no file for song 0, which was
// joined late, or for song 2, which Close cut short. Only song 1's file remains.
TEST(SplitWriter, PartialSongsAreLeftOutWhenNotKept) {
    TempDir dir;
    Schedule schedule;
    AddSongs(schedule, 3);
    SplitOptions options = Options(RecordFormat::kMp3, dir.path());
    options.keep_partial = false;
    audio::FileOpenError error{};
    std::string fault;
    auto writer = SplitWriter::Open(options, schedule.Source(), error, fault);
    ASSERT_NE(writer, nullptr) << fault;
    PushSongs(*writer, schedule, 0, SongStart_s(2) + kTitleLate_s + 4.0);
    writer->Close();
    EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{SongTitle(1) + ".mp3"});
    // BytesWritten must equal the size of the one kept file.
    EXPECT_EQ(writer->BytesWritten(), fs::file_size(dir.path() / (SongTitle(1) + ".mp3")));
}

TEST(SplitWriter, NeverReplacesAFile) {
    TempDir dir;
    const fs::path existing = dir.path() / (SongTitle(1) + ".wav");
    // The names the writer would pick first for songs 0 and 1 both exist before Open.
    std::ofstream(existing) << "keep me";
    std::ofstream(dir.path() / (SongTitle(0) + " (partial).wav")) << "and me";
    Schedule schedule;
    AddSongs(schedule, 2);
    audio::FileOpenError error{};
    std::string fault;
    auto writer =
        SplitWriter::Open(Options(RecordFormat::kWav, dir.path()), schedule.Source(), error, fault);
    ASSERT_NE(writer, nullptr) << fault;
    // Pushing to 5 + 2 + 4 = 11 s completes song 0's file and starts song 1's.
    PushSongs(*writer, schedule, 0, SongStart_s(1) + kTitleLate_s + 4.0);
    writer->Close();
    std::string kept;
    std::getline(std::ifstream(existing), kept);
    EXPECT_EQ(kept, "keep me");
    // Song 1's file was "... (2)" while it grew, and Stop made it partial.
    EXPECT_EQ(
        FilesIn(dir.path()),
        (std::set<std::string>{SongTitle(0) + " (partial).wav", SongTitle(0) + " (partial) (2).wav",
                               SongTitle(1) + ".wav", SongTitle(1) + " (partial).wav"}));
}

// With no title ever given, all 9 s go into one file named after the station and the start time.
// The "20" in the check is the start of the year, and Close does not mark this file partial.
TEST(SplitWriter, AStationWithoutTitlesMakesOneFileNamedAfterItAndTheTime) {
    TempDir dir;
    Schedule schedule;
    audio::FileOpenError error{};
    std::string fault;
    auto writer =
        SplitWriter::Open(Options(RecordFormat::kOgg, dir.path()), schedule.Source(), error, fault);
    ASSERT_NE(writer, nullptr) << fault;
    PushSongs(*writer, schedule, 0, 9.0);
    writer->Close();
    const std::set<std::string> files = FilesIn(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string &name = *files.begin();
    EXPECT_TRUE(name.starts_with("Loopback Radio 20")) << name;
    EXPECT_TRUE(name.ends_with(".ogg")) << name;
    EXPECT_EQ(name.find("partial"), std::string::npos) << name;
    const auto decoded = audiotest::DecodeFile((dir.path() / name).string());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_NEAR(static_cast<double>(decoded->Frames()) / kRate, 9.0, 0.1);
    EXPECT_EQ(decoded->tags.at("album"), "Loopback Radio");
}

TEST(SplitWriter, AFullDiskFinishesTheFileAndStopsTheRecordingSayingWhy) {
    TempDir dir;
    // A file size limit makes writes fail as on a full disk: song 1's file
    // reaches it after about 5 s of its 7.
    constexpr rlim_t kLimit = 900000;
    // The body's return value is the status checked below; each code from 10 to 14 marks a
    // different failed step.
    const int status = InChild([&] {
        // With SIGXFSZ ignored, a write past the size limit fails with EFBIG ("File too large")
        // instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        // The soft and hard limits are both 900000 bytes. At 44100 frames of 4 bytes, which is
        // 176400 bytes a second, that is about 5.1 s of WAV.
        const rlimit limit{kLimit, kLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 10;
        Schedule schedule;
        AddSongs(schedule, 3);
        audio::FileOpenError error{};
        std::string fault;
        auto writer = SplitWriter::Open(Options(RecordFormat::kWav, dir.path()), schedule.Source(),
                                        error, fault);
        if (!writer)
            return 11;
        // Pushing to 18 s would reach song 2, but the failed write stops the writer first.
        PushSongs(*writer, schedule, 0, SongStart_s(2) + kTitleLate_s + 4.0);
        if (writer->IsWriting())
            return 12;
        // Refused harmlessly from now on.
        const float frame[2] = {0.5f, 0.5f};
        if (writer->Push(frame, 1) != 0)
            return 13;
        writer->Close();
        // The fault names the system error and the file it happened on.
        return writer->Fault().find("File too large (" + SongTitle(1) + ".wav)") !=
                       std::string::npos
                   ? 0
                   : 14;
    });
    ASSERT_EQ(status, 0);
    // Song 0's file whole, song 1's readable up to the limit, no other.
    EXPECT_EQ(FilesIn(dir.path()),
              (std::set<std::string>{SongTitle(0) + " (partial).wav", SongTitle(1) + ".wav"}));
    const fs::path full = dir.path() / (SongTitle(1) + ".wav");
    EXPECT_LE(fs::file_size(full), kLimit);
    // The file cut short must still decode without errors, hold more than 4 s and keep its tags.
    const auto decoded = audiotest::DecodeFile(full.string());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->decodeErrors, 0);
    EXPECT_GT(static_cast<double>(decoded->Frames()) / kRate, 4.0);
    EXPECT_EQ(decoded->tags.at("title"), "Song 1");
}

TEST(SplitWriter, AFolderThatWentEndsTheRecordingAtTheNextFile) {
    TempDir dir;
    const fs::path folder = dir.path() / "songs";
    fs::create_directory(folder);
    Schedule schedule;
    AddSongs(schedule, 3);
    audio::FileOpenError error{};
    std::string fault;
    auto writer =
        SplitWriter::Open(Options(RecordFormat::kMp3, folder), schedule.Source(), error, fault);
    ASSERT_NE(writer, nullptr) << fault;
    // The folder is renamed 2 s in. The open first file goes on being written in its new place,
    // and the failure shows only when song 1's file is to be created.
    uint64_t at = PushSongs(*writer, schedule, 0, 2.0);
    // The folder goes (moved away) while its first file is written.
    const fs::path moved = dir.path() / "moved";
    fs::rename(folder, moved);
    // This pushes 2 s less than 5 + 2 + 4, so the total reaches 11 s.
    PushSongs(*writer, schedule, at, SongStart_s(1) + kTitleLate_s + 4.0 - 2.0);
    EXPECT_FALSE(writer->IsWriting());
    EXPECT_NE(writer->Fault().find("Cannot create " + SongTitle(1) + ".mp3"), std::string::npos)
        << writer->Fault();
    writer->Close();
    EXPECT_EQ(FilesIn(moved), std::set<std::string>{SongTitle(0) + " (partial).mp3"});
    const auto decoded =
        audiotest::DecodeFile((moved / (SongTitle(0) + " (partial).mp3")).string());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->decodeErrors, 0);
    // Up to the middle of the pause before song 1.
    EXPECT_NEAR(static_cast<double>(decoded->Frames()) / kRate, SongStart_s(1) - 0.5, 0.1);
    // BytesWritten must match the size of the only file made.
    EXPECT_EQ(writer->BytesWritten(), fs::file_size(moved / (SongTitle(0) + " (partial).mp3")));
}

// A missing folder is caught in Open itself: no writer is returned, the error is kNoFolder, a
// fault text is set and nothing is created in the parent folder.
TEST(SplitWriter, OpenFailsAtOnceForAMissingFolderAndLeavesNothing) {
    TempDir dir;
    Schedule schedule;
    audio::FileOpenError error{};
    std::string fault;
    auto writer = SplitWriter::Open(Options(RecordFormat::kWav, dir.path() / "no" / "such"),
                                    schedule.Source(), error, fault);
    EXPECT_EQ(writer, nullptr);
    EXPECT_EQ(error, audio::FileOpenError::kNoFolder);
    EXPECT_FALSE(fault.empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

} // namespace
