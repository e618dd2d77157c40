// The player from the desktop's side: the real window set on the test's
// private session bus, driven through MPRIS by another connection while a
// loopback station plays on the null output.

#include <algorithm>

#include <QTest>
#include <gtest/gtest.h>

#include "app/main.h"
#include "app/window_set.h"
#include "audio/audio.h"
#include "platform/ini_file.h"
#include "playback/stream_player.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "tests/desktop/bus_fixtures.h"
#include "tests/support/current_channel.h"
#include "tests/support/qt_printers.h"
#include "tests/support/radio_server.h"
#include "tests/support/window_set_fixture.h"
#include "windows/links.h"

namespace {

const QString kService = QStringLiteral("org.mpris.MediaPlayer2.velotune");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");
const char *const kFirst = "Loopback Artist - First Song";
const char *const kSecond = "Loopback Artist - Second Song";

class PlayerBusTest : public testsupport::WindowSetTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(testsupport::PrivateBusAddress().isEmpty()) << "dbus-daemon did not start";
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
        ASSERT_NO_FATAL_FAILURE(WindowSetTest::SetUp());
        testsupport::RadioStream stream;
        stream.metaint_bytes = 4096; // a block every quarter second at 128 kbps
        stream.titles = {kFirst, kSecond};
        stream.blocks_per_title = 4;
        url = QString::fromStdString(radio.AddStream("/live", stream));
        ASSERT_NO_FATAL_FAILURE(start());
        Form1->show();
    }

    QVariant get(const char *property) {
        return testsupport::GetProperty(client, kService, kPlayer, QString::fromLatin1(property));
    }
    QDBusMessage call(const char *method) {
        return testsupport::Call(client, kService, QStringLiteral("/org/mpris/MediaPlayer2"),
                                 kPlayer, QString::fromLatin1(method));
    }
    // Runs the main window's refresh until `done` holds, with a deadline.
    bool refreshUntil(const std::function<bool()> &done) {
        return testsupport::WaitUntil([&] {
            Form1->JvTimer1Timer();
            return done();
        });
    }
    QString title() {
        return get("Metadata").toMap().value(QStringLiteral("xesam:title")).toString();
    }

    testsupport::RadioServer radio;
    QString url;
    QDBusConnection client = testsupport::ClientConnection(QStringLiteral("controls"));
};

TEST_F(PlayerBusTest, MediaControlsDriveThePlayersOwnButtonsAndReadItBack) {
    testsupport::PropertiesRecorder recorder(client);
    Form1->JvEdit1->setFocus();
    QTest::keyClicks(Form1->JvEdit1, url);
    EXPECT_EQ(get("PlaybackStatus").toString(), QStringLiteral("Stopped"));

    // Play: the Play button's handler, with its header line and history line.
    ASSERT_EQ(call("Play").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    EXPECT_NE(CurrentChannel, 0u);
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("HTTP/1.0 200 OK"));
    EXPECT_EQ(Form11->History().size(), 1);
    EXPECT_EQ(get("PlaybackStatus").toString(), QStringLiteral("Playing"));
    EXPECT_EQ(get("Metadata").toMap().value(QStringLiteral("xesam:url")).toString(), url);

    // The station's ICY title, as the refresh reads it.
    EXPECT_TRUE(refreshUntil([&] { return !title().isEmpty(); }));
    const QString first = title();
    EXPECT_TRUE(first == QLatin1String(kFirst) || first == QLatin1String(kSecond))
        << first.toStdString();
    EXPECT_TRUE(Form1->JvLabel6->text().contains(first));
    EXPECT_TRUE(refreshUntil([&] { return title() != first && !title().isEmpty(); }));

    // Volume both ways: the bus moves the slider, the slider moves the bus.
    ASSERT_EQ(
        testsupport::SetProperty(client, kService, kPlayer, QStringLiteral("Volume"), 0.25).type(),
        QDBusMessage::ReplyMessage);
    EXPECT_EQ(Form1->JvTrackBar1->value(), 25);
    EXPECT_EQ(Form1->VolPerLbl->text(), QStringLiteral("25%"));
    EXPECT_DOUBLE_EQ(get("Volume").toDouble(), 0.25);
    Form1->JvTrackBar1->setValue(60);
    EXPECT_DOUBLE_EQ(get("Volume").toDouble(), 0.6);

    // Pause holds the playing time, as the Pause button does.
    ASSERT_EQ(call("Pause").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(get("PlaybackStatus").toString(), QStringLiteral("Paused"));
    const qlonglong held = get("Position").toLongLong();
    EXPECT_GT(held, 0);
    ASSERT_TRUE(testsupport::ReceiveMoreOfTheStream(4000)); // a quarter second at 128 kbps
    EXPECT_EQ(get("Position").toLongLong(), held);

    // PlayPause from Paused plays again, as the Play button does: on from
    // where it was held, out of the time-shift buffer.
    const uint32_t paused = CurrentChannel;
    ASSERT_EQ(call("PlayPause").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(get("PlaybackStatus").toString(), QStringLiteral("Playing"));
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    EXPECT_EQ(CurrentChannel, paused);
    EXPECT_GE(get("Position").toLongLong(), held);

    // The buffer lets the bus move back within it, and Seeked says where to.
    testsupport::SeekedRecorder seeked(client);
    // Half a second back from more than a second in stays within the buffer.
    refreshUntil([&] { return get("CanSeek").toBool() && get("Position").toLongLong() > 1200000; });
    EXPECT_TRUE(get("CanSeek").toBool());
    const qlonglong before = get("Position").toLongLong();
    ASSERT_EQ(testsupport::Call(client, kService, QStringLiteral("/org/mpris/MediaPlayer2"),
                                kPlayer, QStringLiteral("Seek"), {qlonglong{-500000}})
                  .type(),
              QDBusMessage::ReplyMessage);
    const qlonglong after = get("Position").toLongLong();
    // Half a second back from where playing was when the call came, which
    // is a little after `before`.
    EXPECT_LT(after, before - 250000);
    EXPECT_GT(after, before - 600000);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !seeked.Positions().empty(); }));
    EXPECT_NEAR(static_cast<double>(seeked.Positions().front()), static_cast<double>(after),
                100000.0);

    ASSERT_EQ(call("Stop").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(get("PlaybackStatus").toString(), QStringLiteral("Stopped"));

    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return recorder.Values(QStringLiteral("PlaybackStatus")).size() >= 4; }));
    QStringList statuses;
    for (const QVariant &status : recorder.Values(QStringLiteral("PlaybackStatus")))
        statuses << status.toString();
    EXPECT_EQ(statuses, (QStringList{QStringLiteral("Playing"), QStringLiteral("Paused"),
                                     QStringLiteral("Playing"), QStringLiteral("Stopped")}));
    QStringList volumes;
    for (const QVariant &volume : recorder.Values(QStringLiteral("Volume")))
        volumes << QString::number(volume.toDouble());
    EXPECT_EQ(volumes, (QStringList{QStringLiteral("0.25"), QStringLiteral("0.6")}));
    bool titled = false;
    for (const QVariant &metadata : recorder.Values(QStringLiteral("Metadata")))
        titled |= metadata.toMap().value(QStringLiteral("xesam:title")).toString() == first;
    EXPECT_TRUE(titled);
}

TEST_F(PlayerBusTest, PlaybackStatusFollowsTheChannelsOwnState) {
    testsupport::RadioStream clip;
    clip.content_length = 24000; // a second and a half at 128 kbps, then the body ends
    const QString finite = QString::fromStdString(radio.AddStream("/clip", clip));
    testsupport::RadioStream stalling;
    stalling.fault = testsupport::Fault::StallAfter;
    stalling.fault_after_bytes = 32000; // two seconds, then the connection stays silent
    const QString silent = QString::fromStdString(radio.AddStream("/stall", stalling));
    const auto status = [this] {
        return get("PlaybackStatus").toString();
    };
    const auto pick = [](const QString &address) {
        Form1->JvComboBox1->addItem(address);
        Form1->JvComboBox1->setCurrentIndex(Form1->JvComboBox1->count() - 1);
        emit Form1->JvComboBox1->activated(Form1->JvComboBox1->currentIndex());
        return testsupport::OpeningsEnded(*Form1->Opener()) && CurrentChannel != 0;
    };

    // Paused and played again behind the buttons' back.
    ASSERT_TRUE(pick(finite));
    EXPECT_EQ(status(), QStringLiteral("Playing"));
    ASSERT_TRUE(BASS_ChannelPause(CurrentChannel));
    EXPECT_TRUE(refreshUntil([&] { return status() == QStringLiteral("Paused"); }));
    ASSERT_TRUE(BASS_ChannelPlay(CurrentChannel, false));
    EXPECT_TRUE(refreshUntil([&] { return status() == QStringLiteral("Playing"); }));
    // A body that ended by itself has stopped.
    EXPECT_TRUE(refreshUntil([&] { return status() == QStringLiteral("Stopped"); }));
    EXPECT_EQ(BASS_ChannelIsActive(CurrentChannel), BASS_ACTIVE_STOPPED);

    // A stalled channel still plays, and the header line says it waits:
    // the connection holds, so for its audio.
    ASSERT_TRUE(pick(silent));
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("HTTP/1.0 200 OK"));
    EXPECT_TRUE(refreshUntil([&] {
        return Form1->JvLabel1->text() == QStringLiteral("Buffering...") &&
               status() == QStringLiteral("Playing");
    })) << Form1->JvLabel1->text().toStdString();
}

TEST_F(PlayerBusTest, WhileTheStationIsAwayMprisSaysPlayingWithoutATitle) {
    Form1->JvComboBox1->addItem(url);
    Form1->JvComboBox1->setCurrentIndex(Form1->JvComboBox1->count() - 1);
    emit Form1->JvComboBox1->activated(Form1->JvComboBox1->currentIndex());
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    ASSERT_NE(CurrentChannel, 0u);
    ASSERT_TRUE(refreshUntil([&] { return !title().isEmpty(); }));

    // Down and refusing: the listener did not stop, but nothing is heard.
    radio.SetDown("/live", true);
    radio.DropConnections("/live");
    EXPECT_TRUE(refreshUntil([&] {
        return BASS_ChannelIsActive(CurrentChannel) == BASS_ACTIVE_STALLED && title().isEmpty() &&
               get("PlaybackStatus").toString() == QStringLiteral("Playing");
    })) << title().toStdString();

    // Back: the title it was sending is named again.
    radio.SetDown("/live", false);
    EXPECT_TRUE(refreshUntil([&] {
        return BASS_ChannelIsActive(CurrentChannel) == BASS_ACTIVE_PLAYING && !title().isEmpty();
    }));
}

TEST_F(PlayerBusTest, NewTitlesAreNotifiedWhileHiddenUntilTheDesignPageTurnsThemOff) {
    testsupport::NotificationServer server(
        testsupport::ClientConnection(QStringLiteral("notifications")));
    ASSERT_TRUE(server.Registered());
    EXPECT_TRUE(Form2->JvCheckBox9->isChecked());
    Form1->JvComboBox1->addItem(url);
    Form1->JvComboBox1->setCurrentIndex(Form1->JvComboBox1->count() - 1);
    emit Form1->JvComboBox1->activated(Form1->JvComboBox1->currentIndex());
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    ASSERT_NE(CurrentChannel, 0u);

    // Shown: the title is on the window, no notice.
    EXPECT_TRUE(refreshUntil([&] { return !title().isEmpty(); }));
    Form1->JvTimer1Timer();
    EXPECT_TRUE(server.Notices().empty());

    // Hidden: the next titles come as notices.
    Form1->hide();
    EXPECT_TRUE(refreshUntil([&] { return server.Notices().size() >= 2; }));
    for (const auto &notice : server.Notices())
        EXPECT_TRUE(notice.summary == QLatin1String(kFirst) ||
                    notice.summary == QLatin1String(kSecond))
            << notice.summary.toStdString();

    // Turned off on the Design page, stored, and no further notice.
    Form2->JvCheckBox9->click();
    EXPECT_FALSE(platform::IniFile(settings::SettingsFilePath())
                     .ReadBool(QStringLiteral("design"), QStringLiteral("titlenotices"), true));
    const std::size_t before = server.Notices().size();
    const QString now = title();
    EXPECT_TRUE(refreshUntil([&] { return title() != now; }));
    EXPECT_TRUE(refreshUntil([&] { return title() == now; }));
    EXPECT_EQ(server.Notices().size(), before);

    // The stored choice holds after a restart.
    DestroyWindowSet();
    CreateWindowSet();
    ASSERT_NE(Form1, nullptr);
    EXPECT_FALSE(Form2->JvCheckBox9->isChecked());
    EXPECT_FALSE(Form1->Desktop->TitleNotices());
}

TEST_F(PlayerBusTest, TitlesInAnEightBitCharsetReachMprisAndTheNoticesDecoded) {
    testsupport::NotificationServer server(
        testsupport::ClientConnection(QStringLiteral("notifications")));
    ASSERT_TRUE(server.Registered());
    testsupport::RadioStream stream;
    stream.metaint_bytes = 4096;
    // Windows-1251; the short one alone would read as KOI8-R's lower case.
    stream.titles = {"\xCA\xE8\xED\xEE - \xC3\xF0\xF3\xEF\xEF\xE0 \xEA\xF0\xEE\xE2\xE8",
                     "\xC4\xC4\xD2"};
    stream.blocks_per_title = 8; // the first title outlasts the opening burst
    const QString first = QStringLiteral("Кино - Группа крови");
    const QString second = QStringLiteral("ДДТ");
    Form1->hide(); // every new title is a notice
    Form1->JvComboBox1->addItem(QString::fromStdString(radio.AddStream("/cp1251", stream)));
    Form1->JvComboBox1->setCurrentIndex(Form1->JvComboBox1->count() - 1);
    emit Form1->JvComboBox1->activated(Form1->JvComboBox1->currentIndex());
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    ASSERT_NE(CurrentChannel, 0u);

    EXPECT_TRUE(refreshUntil([&] { return title() == first; })) << title().toStdString();
    EXPECT_TRUE(refreshUntil([&] { return title() == second; })) << title().toStdString();
    const auto noticed = [&](const QString &text) {
        return std::any_of(server.Notices().begin(), server.Notices().end(),
                           [&](const auto &notice) { return notice.summary == text; });
    };
    EXPECT_TRUE(refreshUntil([&] { return noticed(first) && noticed(second); }));
    for (const auto &notice : server.Notices())
        EXPECT_TRUE(notice.summary == first || notice.summary == second)
            << notice.summary.toStdString();
}

} // namespace
