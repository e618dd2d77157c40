/*
 * Unit and integration tests for the playback layer. Pure text helpers (entry names, failure and
 * status lines, elapsed time, bitrate, load, history) are checked against case tables. Playlist
 * files are read from and written to a temporary folder. Live opening runs against a local radio
 * server: FirstTicks checks the bitrate shown while a burst is decoded, and StreamOpenerTest
 * checks that superseded, cancelled or destroyed openings leave no channel, signal or open
 * connection behind. Both fixtures set up the BASS no-sound device, and their TearDown clears the
 * shared CurrentChannel (and, in StreamOpenerTest, CurrentURL) so no test sees another's state.
 */
#include <chrono>
#include <ostream>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "audio/audio.h"
#include "platform/error.h"
#include "playback/status_figures.h"
#include "playback/stream_player.h"
#include "tests/support/current_channel.h"
#include "tests/support/qt_printers.h"
#include "tests/support/radio_server.h"

namespace {

TEST(PlaylistEntryText, DropsTheExtensionUnlessASeparatorFollowsTheDot) {
    struct Case {
        const char *entry;
        const char *shown;
    };
    const Case cases[] = {
        {"song.mp3", "song"},
        {"C:\\Music\\song.mp3", "C:\\Music\\song"},
        {"C:\\Music.d\\song", "C:\\Music.d\\song"},
        {"/home/u/music.d/song", "/home/u/music.d/song"},
        {"http://radio.example/live.aac", "http://radio.example/live"},
        {"http://radio.example", "http://radio"},
        {"http://radio.example:8000", "http://radio.example:8000"},
        {"no extension", "no extension"},
        {".hidden", ""},
        {"a.b.c", "a.b"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        // SCOPED_TRACE puts the entry into any failure message, since the loop alone would not say
        // which case failed.
        EXPECT_EQ(playback::PlaylistEntryText(QString::fromUtf8(c.entry)),
                  QString::fromUtf8(c.shown));
    }
}

// The library's own reason text, when not empty, is shown as is. An empty reason falls back to a
// fixed line chosen by the code. A cancelled opening always yields an empty line, so callers can
// treat empty as "show nothing".
TEST(FailureLine, TheLibrarysReasonElseAShortLineForTheCode) {
    struct Case {
        int code;
        const char *text;
        const char *shown;
    };
    const Case cases[] = {
        {BASS_ERROR_HTTP, "HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found"},
        {BASS_ERROR_CONNECT, "Connection refused", "Connection refused"},
        {BASS_ERROR_CONNECT, "", "Cannot connect"},
        {BASS_ERROR_TIMEOUT, "", "No answer in time"},
        {BASS_ERROR_URL, "", "Not a stream address"},
        {BASS_ERROR_FORMAT, "", "Not audio of the chosen format"},
        {BASS_ERROR_UNKNOWN, "", "Cannot open the stream (error 99)"},
        // A cancelled opening is nothing to report, whatever the text.
        {BASS_ERROR_CANCEL, "", ""},
        {BASS_ERROR_CANCEL, "Cancelled", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " " << c.text);
        EXPECT_EQ(playback::FailureLine(c.code, QString::fromUtf8(c.text)),
                  QString::fromUtf8(c.shown));
    }
}

// The host comes from the parsed URL, so the port and path are dropped and IPv6 brackets are
// stripped. Text with no parsable host, such as "radio", is named whole.
TEST(ConnectingLine, NamesTheHostElseTheAddress) {
    EXPECT_EQ(playback::ConnectingLine(QStringLiteral("http://radio.example:8000/live")),
              QStringLiteral("Connecting to radio.example..."));
    EXPECT_EQ(playback::ConnectingLine(QStringLiteral("https://[::1]/live")),
              QStringLiteral("Connecting to ::1..."));
    EXPECT_EQ(playback::ConnectingLine(QStringLiteral("radio")),
              QStringLiteral("Connecting to radio..."));
}

// With zero tries the line is "Buffering...". Up to kQuietTries retries show no count; the table's
// "try 4" at kQuietTries + 1 pins that constant at 3. A non-zero wait is rounded up to whole
// seconds: 15001 ms shows 16 s and 1 ms shows 1 s. A non-empty reason follows after "... ".
TEST(StallLine, SaysWhenTheNextTryComesCountsTriesAfterTheFirstFewAndWhyTheLastFailed) {
    struct Case {
        uint32_t tries;
        uint32_t wait_ms;
        const char *reason;
        const char *shown;
    };
    const Case cases[] = {
        {0, 0, "", "Buffering..."},
        {1, 0, "", "Reconnecting..."},
        {playback::kQuietTries, 0, "", "Reconnecting..."},
        {playback::kQuietTries + 1, 0, "", "Reconnecting (try 4)..."},
        {2, 0, "Connection refused", "Reconnecting... Connection refused"},
        {12, 0, "HTTP/1.1 404 Not Found", "Reconnecting (try 12)... HTTP/1.1 404 Not Found"},
        // Between tries: when the next one comes, in seconds rounded up.
        {6, 16000, "Connection refused", "Reconnecting in 16 s... Connection refused"},
        {6, 15001, "Connection refused", "Reconnecting in 16 s... Connection refused"},
        {1, 1, "", "Reconnecting in 1 s..."},
        {12, 30000, "No answer from radio.example",
         "Reconnecting in 30 s... No answer from radio.example"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(playback::StallLine(c.tries, c.wait_ms, QString::fromUtf8(c.reason)),
                  QString::fromUtf8(c.shown));
    }
}

class PlaylistFileTest : public ::testing::Test {
protected:
    // Always writes the same file name, so each call replaces the previous contents. The QFile
    // closes when it goes out of scope at return, which flushes the bytes before the caller reads
    // the path.
    QString write(const QByteArray &bytes) {
        QString path = dir.filePath(QStringLiteral("list.m3u"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(PlaylistFileTest, OneEntryPerLineWhateverTheLineEnds) {
    // CR LF, a lone LF and a lone CR each end a line. Each entry also passes through the
    // entry-name rule, so extensions are dropped.
    EXPECT_EQ(playback::ReadPlaylistFile(write("one.mp3\r\ntwo.aac\nthree.pls\rfour")),
              (QStringList{"one", "two", "three", "four"}));
    // A line ending at the end of the file adds no entry, but a blank line between entries keeps
    // an empty one.
    EXPECT_EQ(playback::ReadPlaylistFile(write("a.mp3\r\n\r\nb.mp3\r\n")),
              (QStringList{"a", "", "b"}));
    EXPECT_EQ(playback::ReadPlaylistFile(write("")), QStringList{});
    // Latin-1 bytes that are not UTF-8 still read as text.
    EXPECT_EQ(playback::ReadPlaylistFile(write("caf\xe9.mp3\nna\xc3\xafve.mp3")),
              (QStringList{QStringLiteral("café"), QStringLiteral("naïve")}));
}

TEST_F(PlaylistFileTest, JunkAndHugeFilesLoad) {
    // The first byte is 0 and many later ones are not valid UTF-8, so this feeds NULs and broken
    // sequences together. The only demand is that some entries come back and nothing throws.
    QByteArray junk;
    for (int i = 0; i < 100000; ++i)
        junk.append(static_cast<char>((i * 7919) % 256));
    EXPECT_FALSE(playback::ReadPlaylistFile(write(junk)).isEmpty());

    QByteArray many;
    // About 27 MB in one million lines: every line must survive, and the last still has its
    // extension dropped.
    for (int i = 0; i < 1000000; ++i)
        many += "http://radio.example/s.mp3\n";
    const QStringList entries = playback::ReadPlaylistFile(write(many));
    EXPECT_EQ(entries.size(), 1000000);
    EXPECT_EQ(entries.back(), QStringLiteral("http://radio.example/s"));
}

TEST_F(PlaylistFileTest, AnUnreadableFileNamesItselfAndTheReason) {
    const QString missing = dir.filePath(QStringLiteral("missing.m3u"));
    // A missing file must throw platform::Error, with the quoted path followed by the system's
    // reason.
    try {
        playback::ReadPlaylistFile(missing);
        FAIL() << "no error";
    } catch (const platform::Error &e) {
        EXPECT_EQ(
            e.message(),
            QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(missing));
    }
}

TEST_F(PlaylistFileTest, StationListIsWrittenWithCrLf) {
    const QString path = dir.filePath(QStringLiteral("stations.m3u8"));
    // Every entry, the last included, ends in CR LF.
    playback::WriteStationList(path, {"http://a.example/1", "http://b.example/2"});
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "http://a.example/1\r\nhttp://b.example/2\r\n");
    file.close();
    // Writing an empty list truncates the earlier file to nothing rather than leaving it in place.
    playback::WriteStationList(path, {});
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "");
    file.close();

    // The parent "directory" here is the file just written, so the create must fail. Only the
    // prefix is checked because the reason text after it comes from the system.
    const QString blocked = path + QStringLiteral("/x.m3u8");
    try {
        playback::WriteStationList(blocked, {"x"});
        FAIL() << "no error";
    } catch (const platform::Error &e) {
        EXPECT_TRUE(
            e.message().startsWith(QStringLiteral("Cannot create file \"%1\". ").arg(blocked)))
            << e.what();
    }
}

// Fractions are cut, not rounded (59.4 gives 59 and 3599.999 gives 59:59). Hours wrap at 24, so 25
// h shows 01:00:00. A negative value shows its magnitude (-75 gives 00:01:15). NaN shows all
// zeros. The second argument is the separator placed between fields.
TEST(StatusFigures, ElapsedText) {
    struct Case {
        double seconds;
        const char *text;
    };
    const Case cases[] = {
        {0.0, "00:00:00"},
        {59.4, "00:00:59"},
        {61.0, "00:01:01"},
        {3599.999, "00:59:59"},
        {3600.0, "01:00:00"},
        {25 * 3600.0, "01:00:00"},
        {24 * 3600.0 - 1, "23:59:59"},
        {-75.0, "00:01:15"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(playback::ElapsedText(c.seconds, QStringLiteral(":")), QString::fromUtf8(c.text));
    }
    EXPECT_EQ(playback::ElapsedText(3723.0, QStringLiteral(".")), QStringLiteral("01.02.03"));
    EXPECT_EQ(playback::ElapsedText(std::numeric_limits<double>::quiet_NaN(), QStringLiteral(":")),
              QStringLiteral("00:00:00"));
}

TEST(StatusFigures, Bitrate) {
    // Computed as bytes × 8 / seconds / 1000: 160000 × 8 / 10 / 1000 = 128.
    EXPECT_EQ(playback::BitrateKbps(uint64_t{160000}, 10.0), 128);
    EXPECT_EQ(playback::BitrateKbps(uint64_t{8000}, 1.0), 64);
    EXPECT_EQ(playback::BitrateKbps(uint64_t{0}, 10.0), 0);
    // A zero, negative or NaN duration gives 0 instead of a division by zero.
    EXPECT_EQ(playback::BitrateKbps(uint64_t{1000}, 0.0), 0);
    EXPECT_EQ(playback::BitrateKbps(uint64_t{1000}, -1.0), 0);
    EXPECT_EQ(playback::BitrateKbps(uint64_t{1000}, std::numeric_limits<double>::quiet_NaN()), 0);
    // 1000 bytes over 1e-300 s would be far beyond any int, and the case shows it is reported as
    // 0.
    EXPECT_EQ(playback::BitrateKbps(uint64_t{1000}, 1e-300), 0);
    // The single-argument overload takes a channel handle; handle 0 gives 0.
    EXPECT_EQ(playback::BitrateKbps(uint32_t{0}), 0); // no channel
}

// A station whose server opens as Icecast does: 64 KB at once, from mid-frame,
// with metadata every 16000 bytes.
struct BurstStation {
    const char *name;
    testsupport::AudioCodec codec;
    int kbps;
    // The stream format the opener is told to use for this station.
    playback::StreamFormat format;
};

// gtest calls this to print a parameter in failure messages, so only the name appears and not the
// raw struct bytes.
void PrintTo(const BurstStation &station, std::ostream *os) {
    *os << station.name;
}

class FirstTicks : public ::testing::TestWithParam<BurstStation> {
protected:
    void SetUp() override {
        // Device 0 is the BASS no-sound device, so no audio hardware is needed. An earlier test
        // may already have initialised it, so BASS_ERROR_ALREADY is accepted too.
        ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr) ||
                    BASS_ErrorGetCode() == BASS_ERROR_ALREADY);
        ASSERT_TRUE(BASS_SetDevice(0));
    }
    void TearDown() override { testsupport::FreeCurrentChannel(); }

    testsupport::RadioServer radio;
};

// The first tick may come right after Play, while the decoder is still working
// through the burst: from then on the figure is the station's rate, not the
// bytes read ahead over the little decoded so far.
TEST_P(FirstTicks, ShowTheStationsBitrateFromPlayOn) {
    const BurstStation &station = GetParam();
    testsupport::RadioStream stream;
    stream.codec = station.codec;
    stream.bitrate_kbps = station.kbps;
    stream.seconds_encoded = 10.0;
    stream.burst_bytes = 64 * 1024;
    // The burst starts 10001 bytes into the encoded audio, so the decoder first meets a partial
    // frame.
    stream.start_offset_bytes = 10001;
    stream.metaint_bytes = 16000;
    // CurrentURL is the shared address that the opening helper reads.
    CurrentURL = QString::fromStdString(radio.AddStream("/live", stream));
    ASSERT_TRUE(testsupport::OpenCurrentStream(station.format));
    ASSERT_NE(CurrentChannel, 0u);

    // The allowed error is a tenth of the rate. For 128 kbps any figure from 115.2 to 140.8
    // passes.
    const double tolerance = station.kbps / 10.0;
    EXPECT_NEAR(playback::BitrateKbps(CurrentChannel), station.kbps, tolerance);
    // The playback position converted from bytes to seconds.
    const auto played = [] {
        return BASS_ChannelBytes2Seconds(CurrentChannel,
                                         BASS_ChannelGetPosition(CurrentChannel, BASS_POS_BYTE));
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 10 ms from the first moment after opening. Each tick must already show the
    // station's rate, ending once a second has played or after 5 s.
    while (played() < 1.0 && std::chrono::steady_clock::now() < deadline) {
        const int kbps = playback::BitrateKbps(CurrentChannel);
        ASSERT_NEAR(kbps, station.kbps, tolerance) << "after " << played() << " s";
        QTest::qWait(10);
    }
    // Without this, a stalled stream would leave the loop at the deadline and the test would pass
    // without checking anything.
    EXPECT_GE(played(), 1.0);
}

// The lambda names each instance after the station, so test names read
// "Stations/FirstTicks.Mp3At64Kbps/…".
INSTANTIATE_TEST_SUITE_P(
    Stations, FirstTicks,
    ::testing::Values(BurstStation{"Mp3At128Kbps", testsupport::AudioCodec::Mp3, 128,
                                   playback::StreamFormat::Mp3Mp4},
                      BurstStation{"Mp3At64Kbps", testsupport::AudioCodec::Mp3, 64,
                                   playback::StreamFormat::Mp3Mp4},
                      BurstStation{"AacAt128Kbps", testsupport::AudioCodec::AacAdts, 128,
                                   playback::StreamFormat::Aac},
                      BurstStation{"AacAt64Kbps", testsupport::AudioCodec::AacAdts, 64,
                                   playback::StreamFormat::Aac}),
    [](const auto &param) { return std::string(param.param.name); });

class StreamOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr) ||
                    BASS_ErrorGetCode() == BASS_ERROR_ALREADY);
        ASSERT_TRUE(BASS_SetDevice(0));
        testsupport::RadioStream hanging;
        // This stream never answers, so its opening stays connecting until it is cancelled or
        // superseded.
        hanging.fault = testsupport::Fault::NoAnswer;
        hang = QString::fromStdString(radio.AddStream("/hang", hanging));
        live = QString::fromStdString(radio.AddStream("/live", testsupport::RadioStream{}));
    }
    void TearDown() override {
        testsupport::FreeCurrentChannel();
        // CurrentURL is shared across tests and would otherwise carry one test's address into the
        // next.
        CurrentURL.clear();
    }

    testsupport::RadioServer radio;
    QString hang;
    QString live;
};

TEST_F(StreamOpenerTest, OnlyTheLatestOfQuickOpeningsIsShownAndTheOthersLeaveNothing) {
    playback::StreamOpener opener;
    std::vector<uint32_t> opened;
    int failed = 0;
    int announced = 0;
    QObject::connect(&opener, &playback::StreamOpener::Opened,
                     [&opened](uint32_t channel) { opened.push_back(channel); });
    QObject::connect(&opener, &playback::StreamOpener::Failed, [&failed] { ++failed; });
    // The opener is passed as the context object, so this connection ends with the opener. The
    // singleton outlives the test.
    QObject::connect(&playback::ChannelEvents::Instance(), &playback::ChannelEvents::ChannelOpened,
                     &opener, [&announced] { ++announced; });
    // Good and hanging stations in turn, with and without the event loop
    // running between them; the last one answers.
    for (int i = 0; i < 12; ++i) {
        // Even passes use the hanging station and odd passes the live one, so the twelfth and last
        // Open (pass 11) is live. Events run on passes 0, 3, 6 and 9, so some openings are
        // superseded before their worker has reported and others after.
        CurrentURL = i % 2 == 1 ? live : hang;
        // Open returns at once while the worker connects, so the previous channel is already gone
        // and CurrentChannel is 0.
        ASSERT_TRUE(opener.Open(playback::StreamFormat::Mp3Mp4));
        EXPECT_TRUE(opener.Connecting());
        EXPECT_EQ(CurrentChannel, 0u);
        if (i % 3 == 0)
            QCoreApplication::processEvents();
    }
    ASSERT_TRUE(testsupport::OpeningsEnded(opener));
    EXPECT_FALSE(opener.Connecting());
    // Exactly one Opened and no Failed: superseded openings, hanging or not, must report nothing
    // at all.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], CurrentChannel);
    EXPECT_EQ(failed, 0);
    // The channel-opened event fires once, for the winner only.
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(BASS_ChannelIsActive(CurrentChannel), BASS_ACTIVE_PLAYING);
    // Superseded channels were freed and hanging connections closed: only
    // the current stream is still served.
    EXPECT_TRUE(QTest::qWaitFor([this] { return radio.ActiveStreams() == 1; }, 5000))
        << radio.ActiveStreams();
}

TEST_F(StreamOpenerTest, CancelEndsAHangingOpeningAndShowsNothing) {
    playback::StreamOpener opener;
    int outcomes = 0;
    QObject::connect(&opener, &playback::StreamOpener::Opened, [&outcomes] { ++outcomes; });
    QObject::connect(&opener, &playback::StreamOpener::Failed, [&outcomes] { ++outcomes; });
    CurrentURL = hang;
    ASSERT_TRUE(opener.Open(playback::StreamFormat::Mp3Mp4));
    // Waiting until the server sees the connection ensures Cancel interrupts an opening that is
    // really in flight.
    ASSERT_TRUE(QTest::qWaitFor([this] { return radio.ActiveStreams() == 1; }, 5000));
    EXPECT_TRUE(opener.Cancel());
    EXPECT_FALSE(opener.Connecting());
    // Cancel returns whether there was an opening to end, so a second call returns false.
    EXPECT_FALSE(opener.Cancel()); // nothing left to cancel
    ASSERT_TRUE(testsupport::OpeningsEnded(opener));
    EXPECT_EQ(outcomes, 0);
    EXPECT_EQ(CurrentChannel, 0u);
    // The server's count falling to 0 shows the connection itself was closed, not just ignored.
    EXPECT_TRUE(QTest::qWaitFor([this] { return radio.ActiveStreams() == 0; }, 5000));
}

TEST_F(StreamOpenerTest, WithoutAnAddressNothingOpensAndTheOldChannelGoes) {
    playback::StreamOpener opener;
    CurrentURL = live;
    ASSERT_TRUE(opener.Open(playback::StreamFormat::Mp3Mp4));
    ASSERT_TRUE(testsupport::OpeningsEnded(opener));
    const uint32_t old = CurrentChannel;
    ASSERT_NE(old, 0u);
    CurrentURL.clear();
    // With an empty address Open returns false, starts no worker, and frees the channel that was
    // playing.
    EXPECT_FALSE(opener.Open(playback::StreamFormat::Mp3Mp4));
    EXPECT_EQ(CurrentChannel, 0u);
    EXPECT_FALSE(opener.Connecting());
    EXPECT_EQ(opener.Workers(), 0u);
    // Pausing the old handle fails with BASS_ERROR_HANDLE. That proves the channel was freed, not
    // merely forgotten by CurrentChannel.
    EXPECT_FALSE(BASS_ChannelPause(old));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(StreamOpenerTest, DestroyedWhileConnectingItEndsItsWorkers) {
    {
        // The opener is destroyed at the closing brace while its worker is still waiting on the
        // hanging station.
        playback::StreamOpener opener;
        CurrentURL = hang;
        ASSERT_TRUE(opener.Open(playback::StreamFormat::Mp3Mp4));
        ASSERT_TRUE(QTest::qWaitFor([this] { return radio.ActiveStreams() == 1; }, 5000));
    }
    EXPECT_EQ(CurrentChannel, 0u);
    EXPECT_TRUE(QTest::qWaitFor([this] { return radio.ActiveStreams() == 0; }, 5000));
}

TEST(StatusFigures, LoadText) {
    // The value is a fraction shown as a percent with one decimal: 0.004 gives 0.4%. Values above
    // 1 are not capped, and negatives show 0.0%.
    EXPECT_EQ(playback::LoadText(0.004f), QStringLiteral("CPU Using: 0.4%"));
    EXPECT_EQ(playback::LoadText(0.0f), QStringLiteral("CPU Using: 0.0%"));
    EXPECT_EQ(playback::LoadText(1.5f), QStringLiteral("CPU Using: 150.0%"));
    EXPECT_EQ(playback::LoadText(-1.0f), QStringLiteral("CPU Using: 0.0%"));
}

TEST(HistoryLine, DateThenAddedThenTheAddress) {
    const QDate date(2026, 12, 11);
    // The date's text form is not fixed here, so only the " Added <address>" ending and the lack
    // of a leading space are checked.
    const QString line = playback::HistoryLine(date, QStringLiteral("http://radio.example/"));
    EXPECT_TRUE(line.endsWith(QStringLiteral(" Added http://radio.example/")))
        << line.toStdString();
    EXPECT_FALSE(line.startsWith(u' '));
}

} // namespace
