// The equalizer, recording and stream info windows on the real audio library
// (null output) with a loopback station.

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/dsp/limiter.h"
#include "audio/dsp/peaking_eq.h"
#include "playback/equa.h"
#include "playback/rec.h"
#include "playback/stream_player.h"
#include "playback/strinfo.h"
#include "playback/timeshift.h"
#include "tests/audio/decoded_file.h"
#include "tests/support/current_channel.h"
#include "tests/support/dialogs.h"
#include "tests/support/qt_printers.h"
#include "tests/support/radio_server.h"

namespace {

using testsupport::AudioCodec;
using testsupport::RadioStream;

class PlaybackWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr) ||
                    BASS_ErrorGetCode() == BASS_ERROR_ALREADY);
        ASSERT_TRUE(BASS_SetDevice(0));
        CurrentChannel = 0;
        CurrentURL.clear();
    }
    void TearDown() override { testsupport::FreeCurrentChannel(); }

    // Plays `path` of the loopback station as the main window's Play does.
    void play(const std::string &path) {
        CurrentURL = QString::fromStdString(radio.Url(path));
        ASSERT_TRUE(testsupport::OpenCurrentStream(playback::StreamFormat::Mp3Mp4));
        ASSERT_NE(CurrentChannel, 0u);
    }

    testsupport::RadioServer radio;
};

// Runs the event loop until CurrentChannel has played `seconds` more.
bool playOn(double seconds) {
    const auto played = [] {
        return BASS_ChannelBytes2Seconds(CurrentChannel,
                                         BASS_ChannelGetPosition(CurrentChannel, BASS_POS_BYTE));
    };
    const double until = played() + seconds;
    return QTest::qWaitFor([&] { return played() >= until; }, 10000);
}

// The level of the station's 300 Hz tone as heard: its FFT magnitude (the
// bins around it) over half a second of output, once the output has played
// 0.3 s past a change (its glide and the FFT's window are far shorter).
double heardLevel() {
    EXPECT_TRUE(playOn(0.3));
    const auto bin = static_cast<std::size_t>(std::lround(300.0 / (44100.0 / 1024.0)));
    double sum = 0;
    for (int i = 0; i < 10; ++i) {
        std::array<float, 512> bins{};
        BASS_ChannelGetData(CurrentChannel, bins.data(), BASS_DATA_FFT1024);
        sum += static_cast<double>(bins[bin - 1] + bins[bin] + bins[bin + 1]);
        EXPECT_TRUE(playOn(0.05));
    }
    return sum / 10;
}

double decibels(double level, double reference) {
    return 20.0 * std::log10(level / reference);
}

TEST_F(PlaybackWindowsTest, SlidersPassTheRecordWithoutAStreamAndShowNothing) {
    const auto shown = testsupport::AnswerMessageBox();
    TForm10 form;
    for (uint32_t fx : form.Effects)
        EXPECT_EQ(fx, 0u); // created before any channel
    const std::array<platform::Slider *, 5> sliders = {
        form.JvxSlider1, form.JvxSlider2, form.JvxSlider3, form.JvxSlider4, form.JvxSlider5};
    const struct {
        float centre;
        const char *tooltip;
    } bands[] = {
        {80, "80 Hz"}, {300, "300 Hz"}, {1000, "1 kHz"}, {3500, "3.5 kHz"}, {12000, "12 kHz"}};
    for (std::size_t k = 0; k < sliders.size(); ++k) {
        platform::Slider *slider = sliders[k];
        EXPECT_EQ(slider->value(), 0);
        EXPECT_EQ(slider->toolTip(), QString::fromLatin1(bands[k].tooltip));
        EXPECT_EQ(form.ChannelLabels[k]->text(), QStringLiteral("Channel %1").arg(k + 1));
        // The value is the band's gain in dB: the top boosts, the bottom cuts.
        for (const int value : {15, -15, 7, 0}) {
            form.Params = {};
            slider->setValue(value);
            EXPECT_FLOAT_EQ(form.Params.gain, static_cast<float>(value));
            EXPECT_FLOAT_EQ(form.Params.centre, bands[k].centre);
            EXPECT_FLOAT_EQ(form.Params.bandwidth, 24.0f);
        }
    }
    // The arrow keys step by tens from the middle.
    QTest::keyClick(form.JvxSlider3, Qt::Key_Up);
    EXPECT_EQ(form.JvxSlider3->value(), 10);
    EXPECT_FLOAT_EQ(form.Params.gain, 10.0f);
    QTest::keyClick(form.JvxSlider3, Qt::Key_Up);
    EXPECT_EQ(form.JvxSlider3->value(), 15);
    EXPECT_FLOAT_EQ(form.Params.gain, 15.0f);
    QCoreApplication::processEvents(); // whatever the keys queued has run
    EXPECT_EQ(shown->count, 0);
}

// What the window's five records do to the sound, computed here with the
// library's own band and room units as the output runs them.
class EqualizerSound : public ::testing::Test {
protected:
    static constexpr std::size_t kFrames = 44100;

    // The records the sliders at `values` pass.
    std::array<audio::PeakingEqParams, 5> records(const std::array<int, 5> &values) {
        const std::array<platform::Slider *, 5> sliders = {
            form.JvxSlider1, form.JvxSlider2, form.JvxSlider3, form.JvxSlider4, form.JvxSlider5};
        std::array<audio::PeakingEqParams, 5> passed;
        for (std::size_t k = 0; k < 5; ++k) {
            sliders[k]->setValue(values[k] == 0 ? 1 : 0); // so that setting it is a change
            sliders[k]->setValue(values[k]);
            passed[k] = {form.Params.centre, form.Params.bandwidth, form.Params.gain};
        }
        return passed;
    }

    static std::vector<float> tone(double hz, double amplitude) {
        std::vector<float> s(2 * kFrames);
        for (std::size_t n = 0; n < kFrames; ++n)
            s[2 * n] = s[2 * n + 1] = static_cast<float>(
                amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(n) / 44100.0));
        return s;
    }

    // Runs `s` through the bands set to `before`, switched to `after` at
    // frame `changeAt`, solved together and limited as the output path
    // does, in 20 ms buffers.
    static void play(const std::array<audio::PeakingEqParams, 5> &before,
                     const std::array<audio::PeakingEqParams, 5> &after, std::size_t changeAt,
                     std::vector<float> &s) {
        std::vector<std::unique_ptr<audio::PeakingEq>> owned;
        std::vector<audio::PeakingEq *> bands;
        audio::Limiter limiter(44100.0, 2);
        for (std::size_t k = 0; k < 5; ++k) {
            owned.push_back(std::make_unique<audio::PeakingEq>(44100.0, 2));
            bands.push_back(owned.back().get());
        }
        const auto set = [&](const std::array<audio::PeakingEqParams, 5> &records) {
            std::array<audio::PeakingEqParams, 5> filters;
            audio::SolveGraphicEq(records.data(), 5, 44100.0, filters.data());
            for (std::size_t k = 0; k < 5; ++k)
                bands[k]->SetFilter(filters[k]);
        };
        set(before);
        constexpr std::size_t kBuffer = 882;
        for (std::size_t at = 0; at < kFrames; at += kBuffer) {
            if (at == changeAt)
                set(after);
            const std::size_t n = std::min(kBuffer, kFrames - at);
            audio::PeakingEq::ProcessCascade(bands.data(), 5, s.data() + 2 * at, n);
            limiter.Process(s.data() + 2 * at, n);
        }
    }

    // The level of `hz` after the bands at `values`, against the tone as it
    // came in, in dB, over the settled second half.
    double gainDb(const std::array<int, 5> &values, double hz) {
        const auto set = records(values);
        const std::vector<float> in = tone(hz, 0.1);
        std::vector<float> out = in;
        play(set, set, kFrames, out);
        const auto rms = [](const std::vector<float> &v) {
            double sum = 0;
            for (std::size_t i = v.size() / 2; i < v.size(); ++i) {
                const double x = v[i];
                sum += x * x;
            }
            return std::sqrt(sum);
        };
        return 20.0 * std::log10(rms(out) / rms(in));
    }

    static float largestStep(const std::vector<float> &s) {
        float step = 0;
        for (std::size_t n = 2; n < s.size(); n += 2)
            step = std::max(step, std::fabs(s[n] - s[n - 2]));
        return step;
    }

    TForm10 form;
};

TEST_F(EqualizerSound, TheMiddleIsFlatAndEachBandBoostsOrCutsItsCentre) {
    const struct {
        double hz;
        std::size_t band;
    } tones[] = {{300, 1}, {3500, 3}};
    for (const auto &t : tones) {
        SCOPED_TRACE(t.hz);
        EXPECT_NEAR(gainDb({0, 0, 0, 0, 0}, t.hz), 0.0, 0.1);
        std::array<int, 5> values{};
        values[t.band] = -15;
        EXPECT_NEAR(gainDb(values, t.hz), -15.0, 1.0);
        // At the top the band rises 15 dB and the rest of the sound stays
        // where it was.
        values[t.band] = 15;
        const double other = t.hz == 300 ? 3500 : 300;
        EXPECT_NEAR(gainDb(values, t.hz), 15.0, 1.0);
        EXPECT_NEAR(gainDb(values, other), 0.0, 1.0);
    }
}

TEST_F(EqualizerSound, AllFiveAtTheTopLeaveAHalfScaleToneBelowFullScale) {
    const auto top = records({15, 15, 15, 15, 15});
    for (const double hz : {80.0, 300.0, 1000.0, 2000.0, 3500.0, 12000.0}) {
        std::vector<float> s = tone(hz, 0.5); // -6 dBFS
        play(top, top, 0, s);
        float peak = 0;
        for (float v : s)
            peak = std::max(peak, std::fabs(v));
        EXPECT_LT(peak, 0.99f) << hz << " Hz";
    }
}

TEST_F(EqualizerSound, AGlideBackToTheMiddleHasNoJump) {
    // Quiet enough for the boost to leave it below the limiter's ceiling:
    // the steps of the tone at the top are the largest there may be.
    const std::vector<float> in = tone(300, 0.05);
    const float own = std::pow(10.0f, 15.0f / 20.0f) * largestStep(in);
    std::array<int, 5> boosted{};
    boosted[1] = 15;
    for (const auto &[before, after] :
         {std::pair{boosted, std::array<int, 5>{}}, std::pair{std::array<int, 5>{}, boosted}}) {
        std::vector<float> s = in;
        play(records(before), records(after), 20 * 882, s);
        EXPECT_LE(largestStep(s), 1.05f * own);
    }
}

TEST_F(PlaybackWindowsTest, SlidersShapeWhatIsHeardOnEveryNewChannel) {
    RadioStream stream;
    stream.tone = {300.0, 0.05};
    radio.AddStream("/tone", stream);
    TForm10 form;
    play("/tone");
    ASSERT_NE(form.Effects[1], 0u);

    // Sliders never moved leave the sound as it is.
    const double flat = heardLevel();
    ASSERT_GT(flat, 0.005);

    form.JvxSlider2->setValue(-10); // the 300 Hz band, cut by 10 dB
    EXPECT_NEAR(decibels(heardLevel(), flat), -10.0, 1.5);

    // Another station (here the same one again): a new channel, the same sound.
    play("/tone");
    EXPECT_NEAR(decibels(heardLevel(), flat), -10.0, 1.5);

    form.JvxSlider2->setValue(0);
    EXPECT_NEAR(decibels(heardLevel(), flat), 0.0, 1.0);

    // A boost far from the tone leaves the tone where it was.
    form.JvxSlider5->setValue(12);
    EXPECT_NEAR(decibels(heardLevel(), flat), 0.0, 1.0);
}

TEST_F(PlaybackWindowsTest, StreamInfoBeforeAnyStream) {
    TForm9 form;
    // The first tick comes at once; with nothing played there is no figure.
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.JvLabel1->text() == QStringLiteral("Name: "); }));
    EXPECT_EQ(form.JvLabel2->text(), QStringLiteral("Bitrate:"));
    EXPECT_EQ(form.JvLabel3->text(), QStringLiteral("Server:"));
    EXPECT_EQ(form.LoudnessLabel->text(), QStringLiteral("Loudness:"));
    EXPECT_EQ(form.ShiftLabel->text(), QStringLiteral("Time-shift:"));
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Stream info"));
}

TEST_F(PlaybackWindowsTest, StreamInfoFollowsTheTitleWhileHidden) {
    RadioStream stream;
    stream.metaint_bytes = 4000;
    stream.titles = {"Caf\xe9 Artist - First", "Caf\xe9 Artist - Second"};
    stream.blocks_per_title = 4;
    radio.AddStream("/live", stream);
    TForm9 form;
    ASSERT_FALSE(form.isVisible());
    play("/live");

    const auto waitFor = [&form](const QString &name) {
        return QTest::qWaitFor([&] { return form.JvLabel1->text() == name; }, 15000);
    };
    // Shown whole, as sent, the Latin-1 byte as its character.
    EXPECT_TRUE(waitFor(QStringLiteral("Name: StreamTitle='Café Artist - First';StreamUrl='';")))
        << form.JvLabel1->text().toStdString();
    EXPECT_TRUE(waitFor(QStringLiteral("Name: StreamTitle='Café Artist - Second';StreamUrl='';")))
        << form.JvLabel1->text().toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return form.JvLabel2->text().contains(
                QRegularExpression(QStringLiteral("^Bitrate: 1[23][0-9] kbps$")));
        },
        5000))
        << form.JvLabel2->text().toStdString();
    EXPECT_EQ(form.JvLabel3->text(), QStringLiteral("Server: Loopback Radio"));
    EXPECT_EQ(form.ShiftLabel->text(), QStringLiteral("Time-shift: off"));

    // OK hides the window and leaves playback alone.
    form.show();
    QTest::mouseClick(form.JvBitBtn1, Qt::LeftButton);
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.JvLabel1->text().contains(u"First"); }, 15000));
}

TEST_F(PlaybackWindowsTest, StreamInfoTellsWhatTheTimeShiftBufferKeepsOrWhyItHasNone) {
    radio.AddStream("/live", RadioStream{});
    const std::string cache = ::testing::TempDir() + "velotune-strinfo-cache";
    const struct {
        const char *name;
        std::string folder;
        QRegularExpression line;
    } cases[] = {
        {"kept", cache,
         QRegularExpression(QStringLiteral("^Time-shift: (?!00:00:00)\\d\\d:\\d\\d:\\d\\d kept$"))},
        {"unwritable folder", "/proc/velotune-cannot-be-made",
         QRegularExpression(QStringLiteral("^Time-shift: .*/proc/velotune-cannot-be-made"))},
    };
    TForm9 form;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FreeCurrentChannel();
        // No channel, whose threads may read the environment, exists here.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        setenv("XDG_CACHE_HOME", c.folder.c_str(), 1);
        playback::ApplyShiftMinutes(5);
        play("/live");
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return c.line.match(form.ShiftLabel->text()).hasMatch(); }, 8000))
            << form.ShiftLabel->text().toStdString();
    }
    playback::ApplyShiftMinutes(0);
    std::filesystem::remove_all(cache);
}

TEST_F(PlaybackWindowsTest, ServerLineNamesTheHostWhenTheStationHasNoName) {
    testsupport::HttpResponse plain;
    plain.headers = {{"Content-Type", "audio/mpeg"}};
    plain.body = testsupport::EncodeTone(AudioCodec::Mp3, 128, 4.0);
    radio.AddResponse("/file.mp3", plain);
    play("/file.mp3");
    EXPECT_EQ(playback::ServerText(CurrentChannel, CurrentURL),
              QStringLiteral("127.0.0.1:%1").arg(radio.Port()));
    EXPECT_EQ(playback::ServerText(0, CurrentURL), QString());
    EXPECT_EQ(playback::ServerText(CurrentChannel, QStringLiteral("https://[::1]/live")),
              QStringLiteral("[::1]:443"));
}

double recordedSeconds() {
    return BASS_ChannelBytes2Seconds(CurrentChannel,
                                     BASS_Encode_GetCount(CurrentChannel, BASS_ENCODE_COUNT_IN));
}

TEST_F(PlaybackWindowsTest, EachFormatRecordsWhatPlaysToThePathAsTyped) {
    radio.AddStream("/live", RadioStream{});
    play("/live");
    QTemporaryDir dir;
    TForm3 form;
    EXPECT_TRUE(form.JvRadioButton2->isChecked()); // WAV at start
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Record Radio"));

    const struct {
        QRadioButton *button;
        const char *file; // no extension: none is added
        const char *codec;
        std::size_t slackFrames;
    } cases[] = {
        {form.JvRadioButton2, "radio wav", "pcm_s16le", 0},
        {form.JvRadioButton1, "radio.mp3", "mp3", 2 * 1152},
        {form.JvRadioButton3, "radio.ogg", "vorbis", 2048},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codec);
        const QString path = dir.filePath(QString::fromUtf8(c.file));
        c.button->click();
        form.JvFilenameEdit1->setText(QString());
        form.JvFilenameEdit1->Edit()->setFocus();
        QTest::keyClicks(form.JvFilenameEdit1->Edit(), path);
        // Paused before Start: Start plays on.
        BASS_ChannelPause(CurrentChannel);
        QTest::mouseClick(form.JvBitBtn1, Qt::LeftButton);
        ASSERT_EQ(BASS_Encode_IsActive(CurrentChannel), BASS_ACTIVE_PLAYING);
        // A second Start on the file keeps the one encoder writing it.
        QTest::mouseClick(form.JvBitBtn1, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([] { return recordedSeconds() > 1.2; }, 10000));

        // The bar is busy and, from its next tick on, tells the length and size.
        EXPECT_EQ(form.JvProgressBar1->maximum(), 0);
        const QRegularExpression lengthAndSize(
            QStringLiteral("^00:00:0[1-9] · [0-9.,]+ (bytes|kB|MB)$"));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return form.JvProgressBar1->format().contains(lengthAndSize); }, 5000))
            << form.JvProgressBar1->format().toStdString();

        // Held, nothing more is taken in: the count is the file's length.
        BASS_ChannelPause(CurrentChannel);
        const uint64_t taken = BASS_Encode_GetCount(CurrentChannel, BASS_ENCODE_COUNT_IN);
        QTest::mouseClick(form.JvBitBtn2, Qt::LeftButton);
        EXPECT_EQ(BASS_Encode_IsActive(CurrentChannel), BASS_ACTIVE_STOPPED);
        EXPECT_EQ(form.JvProgressBar1->maximum(), 1);
        EXPECT_TRUE(form.JvProgressBar1->format().isEmpty());
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(),
                  static_cast<qsizetype>(&c - cases + 1));
        audiotest::ExpectRecording(
            path.toStdString(),
            {c.codec, taken / 8, c.slackFrames, {testsupport::kToneHz, testsupport::kToneHz}});
        BASS_ChannelPlay(CurrentChannel, false);
    }
}

TEST_F(PlaybackWindowsTest, AsReceivedKeepsTheStationsBytesOrSaysWhatItNeeds) {
    radio.AddStream("/live", RadioStream{});
    QTemporaryDir dir;
    TForm3 form;
    form.AsReceivedButton->click();
    const QString path = dir.filePath(QStringLiteral("as sent.mp3"));
    form.JvFilenameEdit1->setText(path);

    // Without a time-shift buffer there is nothing to copy from.
    play("/live");
    QTest::mouseClick(form.JvBitBtn1, Qt::LeftButton);
    EXPECT_EQ(BASS_Encode_IsActive(CurrentChannel), BASS_ACTIVE_STOPPED);
    EXPECT_TRUE(form.JvProgressBar1->format().startsWith(QStringLiteral("As received needs")))
        << form.JvProgressBar1->format().toStdString();
    EXPECT_FALSE(QFileInfo::exists(path));
    testsupport::FreeCurrentChannel();

    // No channel, whose threads may read the environment, exists here.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    setenv("XDG_CACHE_HOME", dir.filePath(QStringLiteral("cache")).toLocal8Bit().constData(), 1);
    playback::ApplyShiftMinutes(5);
    play("/live");
    QTest::mouseClick(form.JvBitBtn1, Qt::LeftButton);
    ASSERT_EQ(BASS_Encode_IsActive(CurrentChannel), BASS_ACTIVE_PLAYING);
    ASSERT_TRUE(QTest::qWaitFor([] { return recordedSeconds() > 1.5; }, 10000));
    QTest::mouseClick(form.JvBitBtn2, Qt::LeftButton);
    playback::ApplyShiftMinutes(0);
    // The station's MP3 frames as sent, from the first byte.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray head = file.read(2);
    ASSERT_EQ(head.size(), 2);
    EXPECT_EQ(static_cast<unsigned char>(head[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(head[1]) & 0xE0, 0xE0);
    const auto decoded = audiotest::DecodeFile(path.toStdString());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->codec, "mp3");
    EXPECT_EQ(decoded->decodeErrors, 0);
}

TEST_F(PlaybackWindowsTest, StartAsksBeforeItReplacesAFile) {
    radio.AddStream("/live", RadioStream{});
    play("/live");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kept.wav"));
    const auto fileBytes = [&path] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("an earlier recording");
    }
    TForm3 form;
    form.JvFilenameEdit1->setText(path);

    // No, the default, starts nothing and keeps the file.
    {
        const auto asked = testsupport::AnswerMessageBox(QMessageBox::No);
        form.JvBitBtn1->click();
        EXPECT_EQ(asked->count, 1);
        EXPECT_EQ(asked->text, path + QStringLiteral(" exists. Replace it?"));
        EXPECT_EQ(asked->icon, QMessageBox::Question);
        EXPECT_EQ(asked->buttons, 2);
        EXPECT_EQ(asked->defaultButton, QMessageBox::No);
    }
    EXPECT_EQ(BASS_Encode_IsActive(CurrentChannel), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(fileBytes(), QByteArray("an earlier recording"));

    // Yes replaces it with the recording.
    {
        const auto asked = testsupport::AnswerMessageBox(QMessageBox::Yes);
        form.JvBitBtn1->click();
        EXPECT_EQ(asked->count, 1);
    }
    ASSERT_EQ(BASS_Encode_IsActive(CurrentChannel), BASS_ACTIVE_PLAYING);
    ASSERT_TRUE(QTest::qWaitFor([] { return recordedSeconds() > 0.5; }, 10000));
    EXPECT_TRUE(fileBytes().startsWith("RIFF"));

    // Start again on the file being written: that recording goes on, unasked.
    {
        const auto asked = testsupport::AnswerMessageBox(QMessageBox::No);
        const double before = recordedSeconds();
        form.JvBitBtn1->click();
        EXPECT_EQ(asked->count, 0);
        EXPECT_EQ(BASS_Encode_IsActive(CurrentChannel), BASS_ACTIVE_PLAYING);
        EXPECT_TRUE(QTest::qWaitFor([&] { return recordedSeconds() > before; }, 10000));
    }

    // Once stopped, the file is a finished recording like any other.
    form.JvBitBtn2->click();
    const QByteArray finished = fileBytes();
    {
        const auto asked = testsupport::AnswerMessageBox(QMessageBox::No);
        form.JvBitBtn1->click();
        EXPECT_EQ(asked->count, 1);
    }
    EXPECT_EQ(BASS_Encode_IsActive(CurrentChannel), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(fileBytes(), finished);
}

TEST_F(PlaybackWindowsTest, TheProgressShowsWhetherAudioReachesTheFile) {
    RadioStream stream;
    stream.fault = testsupport::Fault::DropAfter;
    stream.fault_after_bytes = 12 * 16000; // 6 s at 128 kbps
    radio.AddStream("/live", stream);
    play("/live");
    QTemporaryDir dir;
    TForm3 form;
    form.JvFilenameEdit1->setText(dir.filePath(QStringLiteral("progress.wav")));
    const auto busy = [&form] {
        return form.JvProgressBar1->maximum() == 0;
    };
    const auto paused = [&form] {
        return form.JvProgressBar1->maximum() == 1 &&
               form.JvProgressBar1->format().startsWith(QStringLiteral("Paused · 00:00:"));
    };
    form.JvBitBtn1->click();
    EXPECT_TRUE(busy());
    ASSERT_TRUE(QTest::qWaitFor([] { return recordedSeconds() > 1.0; }, 10000));
    EXPECT_TRUE(busy());

    // The main window's Pause and Stop: nothing reaches the file.
    for (const auto hold : {&BASS_ChannelPause, &BASS_ChannelStop}) {
        ASSERT_TRUE(hold(CurrentChannel));
        EXPECT_TRUE(QTest::qWaitFor(paused, 5000)) << form.JvProgressBar1->format().toStdString();
        ASSERT_TRUE(BASS_ChannelPlay(CurrentChannel, false));
        EXPECT_TRUE(QTest::qWaitFor(busy, 5000));
    }
    // The station goes away (it drops, and answers 404 when the player comes
    // back): the recording waits for audio that does not come.
    radio.Remove("/live");
    EXPECT_TRUE(QTest::qWaitFor(paused, 20000)) << form.JvProgressBar1->format().toStdString();

    // Stopped, the bar is cleared.
    form.JvBitBtn2->click();
    EXPECT_EQ(form.JvProgressBar1->maximum(), 1);
    EXPECT_TRUE(form.JvProgressBar1->format().isEmpty());
}

TEST_F(PlaybackWindowsTest, AFilePerTitleRecordsIntoTheNamedFilesFolderAndSaysWhyItStopped) {
    RadioStream stream;
    stream.metaint_bytes = 16000; // a block a second at 128 kbps
    stream.titles = {"Artist - One", "Artist - Two", "Artist - Three"};
    stream.blocks_per_title = 2;
    radio.AddStream("/live", stream);
    play("/live");
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return BASS_ChannelGetTags(CurrentChannel, BASS_TAG_META) != nullptr; }, 5000));
    QTemporaryDir dir;
    const QString iniPath = dir.filePath(QStringLiteral("rsettings.ini"));
    {
        QFile ini(iniPath);
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[record]\nCutWindow=0\n"); // cut at each change
    }
    const platform::IniFile settings(iniPath);
    TForm3 form;
    form.UseSettings(settings);
    EXPECT_FALSE(form.JvCheckBox1->isChecked());
    EXPECT_TRUE(form.JvCheckBox2->isChecked());
    EXPECT_FALSE(form.JvCheckBox2->isEnabled());
    EXPECT_EQ(form.CutWindowSeconds(), 0.0);
    form.JvCheckBox1->click();
    EXPECT_TRUE(form.JvCheckBox2->isEnabled());
    EXPECT_TRUE(settings.ReadBool(QStringLiteral("record"), QStringLiteral("PerTitle"), false));

    const QDir songs(dir.filePath(QStringLiteral("songs")));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("songs")));
    form.JvFilenameEdit1->setText(songs.filePath(QStringLiteral("named.wav")));
    form.JvBitBtn1->click();
    ASSERT_EQ(BASS_Encode_IsActive(CurrentChannel), BASS_ACTIVE_PLAYING);
    // The first song is joined mid-way; the named file itself is not made.
    const QStringList first = songs.entryList(QDir::Files);
    ASSERT_EQ(first.size(), 1);
    EXPECT_TRUE(first[0].startsWith(QStringLiteral("Artist - "))) << first[0].toStdString();
    EXPECT_TRUE(first[0].endsWith(QStringLiteral(" (partial).wav"))) << first[0].toStdString();

    // The folder goes: the next title's file cannot be made, and the bar
    // says so.
    ASSERT_TRUE(QDir(dir.path()).rename(QStringLiteral("songs"), QStringLiteral("gone")));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return form.JvProgressBar1->format().startsWith(
                QStringLiteral("Recording stopped: Cannot create Artist - "));
        },
        15000))
        << form.JvProgressBar1->format().toStdString();
    EXPECT_EQ(BASS_Encode_IsActive(CurrentChannel), BASS_ACTIVE_STOPPED);
    form.JvBitBtn2->click();
    EXPECT_TRUE(form.JvProgressBar1->format().isEmpty());
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("gone"))).entryList(QDir::Files).isEmpty());

    // The options come back with the settings.
    TForm3 again;
    again.UseSettings(settings);
    EXPECT_TRUE(again.JvCheckBox1->isChecked());
    EXPECT_TRUE(again.JvCheckBox2->isEnabled());
}

TEST_F(PlaybackWindowsTest, BadStartsAndStopsCreateNothingAndShowNothing) {
    const auto shown = testsupport::AnswerMessageBox();
    QTemporaryDir dir;
    TForm3 form;
    const QString file = dir.filePath(QStringLiteral("before.wav"));
    // No stream yet.
    form.JvFilenameEdit1->setText(file);
    form.JvBitBtn1->click();
    form.JvBitBtn2->click();
    EXPECT_FALSE(QFile::exists(file));

    radio.AddStream("/live", RadioStream{});
    play("/live");
    for (const QString &path :
         {QString(), dir.filePath(QStringLiteral("no/such/folder.wav")), dir.path()}) {
        form.JvFilenameEdit1->setText(path);
        form.JvBitBtn1->click();
        EXPECT_EQ(BASS_Encode_IsActive(CurrentChannel), BASS_ACTIVE_STOPPED) << path.toStdString();
        form.ShowProgress();
        EXPECT_EQ(form.JvProgressBar1->maximum(), 1);
    }
    form.JvBitBtn2->click(); // nothing recording
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 0);

    QCoreApplication::processEvents(); // whatever the clicks queued has run
    EXPECT_EQ(shown->count, 0);
    EXPECT_TRUE(BASS_ChannelPause(CurrentChannel)); // playback went on throughout
}

} // namespace
