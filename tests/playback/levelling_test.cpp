// The player's side of loudness levelling: the bounded memory of the
// stations' loudness across runs, and the opener that
// levels each new channel from it and remembers what it measured.

#include <optional>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "audio/audio.h"
#include "playback/levelling.h"
#include "playback/stream_player.h"
#include "tests/support/current_channel.h"
#include "tests/support/qt_printers.h"
#include "tests/support/radio_server.h"

namespace {

// Each test gets a fresh temporary directory, so no memory file is left over from earlier runs.
class LoudnessMemoryTest : public ::testing::Test {
protected:
    QString file() const { return dir.filePath(QStringLiteral("velotune/loudness")); }
    static QString station(int i) { return QStringLiteral("http://radio%1.example/live").arg(i); }

    QTemporaryDir dir;
};

// Values keep one decimal, so -23.44 comes back as -23.4. The upper-case address with :80 names
// station(1), so its later -13.0 replaces -12.0. The empty address and NaN are not stored, which
// leaves 2. A new memory on the same file reads both back.
TEST_F(LoudnessMemoryTest, KeepsTheMostRecentlyPlayedAcrossRuns) {
    {
        playback::LoudnessMemory memory(file());
        EXPECT_EQ(memory.Size(), 0);
        EXPECT_FALSE(memory.Recall(station(0)));
        memory.Remember(station(0), -23.44);
        memory.Remember(QStringLiteral("HTTP://RADIO1.example:80/live"), -12.0);
        memory.Remember(station(1), -13.0); // the same station again
        memory.Remember(QString(), -20.0);
        memory.Remember(station(2), NAN);
        EXPECT_EQ(memory.Size(), 2);
    }
    playback::LoudnessMemory again(file());
    EXPECT_EQ(again.Size(), 2);
    EXPECT_EQ(again.Recall(station(0)), std::optional<double>(-23.4));
    EXPECT_EQ(again.Recall(station(1)), std::optional<double>(-13.0));
}

// Station 0 is filled in first, and Recall counts as use. The two additions therefore evict
// stations 1 and 2, while 0 and 3 stay.
TEST_F(LoudnessMemoryTest, IsBoundedAndDropsTheLeastRecentlyPlayed) {
    playback::LoudnessMemory memory(file());
    for (int i = 0; i < playback::kMaxRememberedStations; ++i)
        memory.Remember(station(i), -20.0 - i % 10);
    EXPECT_TRUE(memory.Recall(station(0))); // played again: the most recent now
    memory.Remember(station(playback::kMaxRememberedStations), -15.0);
    memory.Remember(station(playback::kMaxRememberedStations + 1), -15.0);
    EXPECT_EQ(memory.Size(), playback::kMaxRememberedStations);
    EXPECT_TRUE(memory.Recall(station(0)));
    EXPECT_FALSE(memory.Recall(station(1)));
    EXPECT_FALSE(memory.Recall(station(2)));
    EXPECT_TRUE(memory.Recall(station(3)));

    // A file grown beyond the bound by hand, with junk among its lines, is
    // read up to the bound.
    QFile grown(file());
    ASSERT_TRUE(grown.open(QIODevice::Append));
    // Lines that are malformed or empty come before 100 valid ones, and the size read back must
    // still stop at the bound.
    grown.write("junk\n-12.5\nx http://a.example:80/\n\n");
    for (int i = 0; i < 100; ++i)
        grown.write(QStringLiteral("-30 %1\n").arg(station(1000 + i)).toUtf8());
    grown.close();
    EXPECT_EQ(playback::LoudnessMemory(file()).Size(), playback::kMaxRememberedStations);
}

class LevellingOpenerTest : public ::testing::Test {
protected:
    // BASS device 0 plays no sound; ALREADY is accepted because an earlier test may have
    // initialised BASS.
    void SetUp() override {
        ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr) ||
                    BASS_ErrorGetCode() == BASS_ERROR_ALREADY);
        ASSERT_TRUE(BASS_SetDevice(0));
        testsupport::RadioStream quiet;
        quiet.tone.amplitude = 0.05; // about -26.7 LUFS
        url = QString::fromStdString(radio.AddStream("/live", quiet));
    }
    // Levelling, CurrentChannel and CurrentURL are global, so each test resets them for the next.
    void TearDown() override {
        playback::SetLevelling(false);
        testsupport::FreeCurrentChannel();
        CurrentURL.clear();
    }

    static float attribute(uint32_t attrib) {
        // Starts as NaN so that a failed read shows as NaN rather than a plausible value.
        float value = NAN;
        EXPECT_TRUE(BASS_ChannelGetAttribute(CurrentChannel, attrib, &value)) << attrib;
        return value;
    }

    testsupport::RadioServer radio;
    QString url;
};

TEST_F(LevellingOpenerTest, ANewChannelStartsFromItsStationsLoudnessAndLeavesItsOwn) {
    playback::RememberedLoudness().Remember(url, -26.7);
    playback::SetLevelling(true);
    CurrentURL = url;
    ASSERT_TRUE(testsupport::OpenCurrentStream(playback::StreamFormat::Mp3Mp4));
    ASSERT_NE(CurrentChannel, 0u);
    EXPECT_EQ(attribute(BASS_ATTRIB_LEVELLING), 1.0f);
    // With -26.7 LUFS remembered, the expected gain of about 8.7 dB lifts the channel to about -18
    // LUFS.
    EXPECT_NEAR(attribute(BASS_ATTRIB_LEVELLING_GAIN), 8.7f, 1.0f);
    EXPECT_TRUE(playback::LoudnessLine(CurrentChannel)
                    .contains(QRegularExpression(QStringLiteral(
                        "^Loudness: -2[678]\\.[0-9] LUFS, gain \\+[89]\\.[0-9] dB$"))))
        << playback::LoudnessLine(CurrentChannel).toStdString();

    // Off: the channel plays as it comes, and the line says so.
    playback::SetLevelling(false);
    EXPECT_EQ(attribute(BASS_ATTRIB_LEVELLING), 0.0f);
    EXPECT_TRUE(playback::LoudnessLine(CurrentChannel).endsWith(QStringLiteral("not levelled")));

    // The next Play remembers what this one came to.
    playback::StreamOpener opener;
    // Opening with CurrentURL cleared leaves no channel (LoudnessLine(0) is the bare label), yet
    // it stores what the previous channel measured for its station.
    CurrentURL.clear();
    opener.Open(playback::StreamFormat::Mp3Mp4);
    const std::optional<double> remembered = playback::RememberedLoudness().Recall(url);
    ASSERT_TRUE(remembered);
    EXPECT_NEAR(*remembered, -26.7, 1.0);
    EXPECT_EQ(playback::LoudnessLine(0), QStringLiteral("Loudness:"));
}

} // namespace
