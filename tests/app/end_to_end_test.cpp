// The player from a user's side: the real window set, the real audio library
// on the null output, a loopback station.

#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include "app/main.h"
#include "audio/audio.h"
#include "playback/stream_player.h"
#include "tests/support/current_channel.h"
#include "tests/support/dialogs.h"
#include "tests/support/qt_printers.h"
#include "tests/support/radio_server.h"
#include "tests/support/window_set_fixture.h"
#include "windows/links.h"

namespace {

class EndToEndTest : public testsupport::WindowSetTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WindowSetTest::SetUp());
        testsupport::RadioStream stream;
        stream.codec = testsupport::AudioCodec::Mp3;
        stream.bitrate_kbps = 128;
        stream.metaint_bytes = 8192;
        stream.titles = {"Loopback Artist - Loopback Song"};
        url = QString::fromStdString(radio.AddStream("/live", stream));
        ASSERT_NO_FATAL_FAILURE(start());
        Form1->show();
    }

    // Runs the refresh until `done` holds, at most `seconds` of ticks.
    template <typename Done> bool refreshUntil(Done done, int seconds = 8) {
        for (int i = 0; i < seconds * 10; ++i) {
            Form1->JvTimer1Timer();
            if (done())
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    bool anyYellow() const {
        const QImage &canvas = Form1->PaintBox1->Canvas();
        // Above the row of resting marks (five rows from the bottom).
        for (int y = 0; y < canvas.height() - 5; ++y) {
            for (int x = 0; x < canvas.width(); ++x) {
                if (canvas.pixelColor(x, y) == QColor(255, 255, 0))
                    return true;
            }
        }
        return false;
    }

    testsupport::RadioServer radio;
    QString url;
};

TEST_F(EndToEndTest, TypePlayWatchAndPause) {
    Form1->JvEdit1->setFocus();
    QTest::keyClicks(Form1->JvEdit1, url);
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("Connecting to 127.0.0.1..."));
    EXPECT_TRUE(Form11->History().isEmpty()); // the line comes with the outcome
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));

    ASSERT_NE(CurrentChannel, 0u);
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("HTTP/1.0 200 OK"));
    ASSERT_EQ(Form11->History().size(), 1);
    EXPECT_TRUE(Form11->History()[0].endsWith(QStringLiteral(" Added ") + url));

    EXPECT_TRUE(refreshUntil([&] {
        return Form1->JvLabel6->text().contains(QStringLiteral("Loopback Artist - Loopback Song"));
    })) << Form1->JvLabel6->text().toStdString();
    EXPECT_TRUE(refreshUntil([&] { return Form1->SecLbl->text() >= QStringLiteral("00:00:02"); }))
        << Form1->SecLbl->text().toStdString();
    EXPECT_TRUE(refreshUntil([&] { return anyYellow(); }));
    EXPECT_TRUE(refreshUntil([&] {
        const int kbps = Form1->JvLabel2->text().split(u' ').front().toInt();
        return kbps >= 120 && kbps <= 136;
    })) << Form1->JvLabel2->text().toStdString();
    EXPECT_TRUE(Form1->CPULabel->text().startsWith(QStringLiteral("CPU Using: ")));

    // Pause holds the elapsed time.
    QTest::mouseClick(Form1->JvBitBtn3, Qt::LeftButton);
    Form1->JvTimer1Timer();
    const QString held = Form1->SecLbl->text();
    // More than a second of the 128 kbps station: the label would have moved on.
    ASSERT_TRUE(testsupport::ReceiveMoreOfTheStream(20000));
    Form1->JvTimer1Timer();
    EXPECT_EQ(Form1->SecLbl->text(), held);

    // Stop, then a new Play starts from the beginning.
    QTest::mouseClick(Form1->JvBitBtn2, Qt::LeftButton);
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    Form1->JvTimer1Timer();
    EXPECT_LT(Form1->SecLbl->text(), QStringLiteral("00:00:02"));
    EXPECT_EQ(Form11->History().size(), 2);
}

TEST_F(EndToEndTest, EveryNewChannelPlaysAtTheVolumeTheSliderShows) {
    const auto volume = [] {
        float value = -1.0f;
        EXPECT_TRUE(BASS_ChannelGetAttribute(CurrentChannel, BASS_ATTRIB_VOL, &value));
        return value;
    };
    // A new user: no stored volume, the slider at its top.
    EXPECT_EQ(Form1->JvTrackBar1->value(), 100);
    EXPECT_EQ(Form1->VolPerLbl->text(), QStringLiteral("100%"));
    Form1->JvComboBox1->addItem(url);
    Form1->JvComboBox1->setCurrentIndex(Form1->JvComboBox1->count() - 1);
    emit Form1->JvComboBox1->activated(Form1->JvComboBox1->currentIndex());
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    ASSERT_NE(CurrentChannel, 0u);
    EXPECT_EQ(volume(), 1.0f);

    Form1->JvTrackBar1->setValue(40);
    EXPECT_EQ(volume(), 0.4f);
    for (const int heard : {40, 0}) {
        Form1->JvTrackBar1->setValue(heard);
        const uint32_t before = CurrentChannel;
        QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
        ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
        ASSERT_NE(CurrentChannel, 0u);
        ASSERT_NE(CurrentChannel, before);
        EXPECT_EQ(volume(), static_cast<float>(heard) / 100.0f);
        EXPECT_EQ(Form1->VolPerLbl->text(), QString::number(heard) + u'%');
    }
}

TEST_F(EndToEndTest, StationSelectionOpensWithoutAHistoryLine) {
    Form1->JvComboBox1->addItem(url);
    Form1->JvComboBox1->setCurrentIndex(Form1->JvComboBox1->count() - 1);
    emit Form1->JvComboBox1->activated(Form1->JvComboBox1->currentIndex());
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    EXPECT_NE(CurrentChannel, 0u);
    EXPECT_EQ(CurrentURL, url);
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("HTTP/1.0 200 OK"));
    EXPECT_TRUE(Form11->History().isEmpty());

    // Play with the edit never typed into reopens the station.
    const uint32_t first = CurrentChannel;
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    EXPECT_NE(CurrentChannel, 0u);
    EXPECT_NE(CurrentChannel, first);
    EXPECT_TRUE(Form11->History().isEmpty());
}

TEST_F(EndToEndTest, AStationThatDropsComesBackOnTheSameChannelAndTheHeaderSaysSo) {
    testsupport::RadioStream dropping;
    dropping.fault = testsupport::Fault::DropAfter;
    dropping.fault_after_bytes = 32000; // two seconds at 128 kbps, then the server closes
    Form1->JvComboBox1->addItem(QString::fromStdString(radio.AddStream("/drops", dropping)));
    Form1->JvComboBox1->setCurrentIndex(Form1->JvComboBox1->count() - 1);
    emit Form1->JvComboBox1->activated(Form1->JvComboBox1->currentIndex());
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    const uint32_t channel = CurrentChannel;
    ASSERT_NE(channel, 0u);
    const QString header = QStringLiteral("HTTP/1.0 200 OK");
    EXPECT_EQ(Form1->JvLabel1->text(), header);

    // The station is gone when the player connects again: between the tries
    // the header line says when the next one comes and why the last failed,
    // the waits growing.
    radio.Remove("/drops");
    for (const char *line : {R"(^Reconnecting in \d s\.\.\. HTTP/1\.1 404 Not Found$)",
                             R"(^Reconnecting in 4 s\.\.\. HTTP/1\.1 404 Not Found$)"}) {
        const QRegularExpression shown(QString::fromUtf8(line));
        EXPECT_TRUE(
            refreshUntil([&] { return shown.match(Form1->JvLabel1->toolTip()).hasMatch(); }, 15))
            << Form1->JvLabel1->toolTip().toStdString();
    }
    EXPECT_LT(Form1->JvLabel1->geometry().right(), Form1->PaintBox1->x());
    const QString elapsed = Form1->SecLbl->text();

    // Back: the same channel plays on and the header line returns.
    radio.AddStream("/drops", testsupport::RadioStream{});
    EXPECT_TRUE(refreshUntil([&] { return Form1->JvLabel1->text() == header; }, 20))
        << Form1->JvLabel1->text().toStdString();
    EXPECT_EQ(CurrentChannel, channel);
    EXPECT_EQ(BASS_ChannelIsActive(CurrentChannel), BASS_ACTIVE_PLAYING);
    // The elapsed time moves on again.
    EXPECT_TRUE(refreshUntil([&] { return Form1->SecLbl->text() > elapsed; }))
        << elapsed.toStdString();
}

} // namespace
